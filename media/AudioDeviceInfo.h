// One audio endpoint as the program's device lists hold it.
#pragma once

#include <cstdint>
#include <string>

struct AudioDeviceInfo {
  // Position in the enumeration of active endpoints of its direction (the
  // skipped virtual endpoints counted too); 0 when not taken from a list.
  uint64_t index = 0;
  std::wstring id;    // endpoint id string
  std::wstring name;  // friendly name

  // Equal when id and name are equal; the index is not compared.
  bool operator==(const AudioDeviceInfo& other) const { return id == other.id && name == other.name; }
  bool operator!=(const AudioDeviceInfo& other) const { return !(*this == other); }

  // A record with an empty id and name stands for no device.
  bool empty() const { return id.empty() && name.empty(); }
};
