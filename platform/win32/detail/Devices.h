// The in-process device registry shared by device I/O and SetupAPI.
#pragma once

#include "platform/win32/DeviceIo.h"

#include <memory>
#include <string>
#include <vector>

namespace win32_standin::detail {

struct DeviceEntry {
  uint64_t id;
  GUID interfaceClass;
  std::wstring instanceId;
  std::wstring path;
  std::shared_ptr<Device> device;
};

// Registered devices in registration order.
std::vector<DeviceEntry> DeviceSnapshot();

}  // namespace win32_standin::detail
