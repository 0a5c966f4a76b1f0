/*
 * Serves device enumeration from snapshots held behind handles. SetupDiGetClassDevsW filters the
 * current devices into a DeviceInfoSet, the enumeration calls fill the caller's structures from
 * it, and the detail and instance-id calls find the device again through the index kept in
 * Reserved. Every entry point first checks for an injected failure, and those taking a set then
 * resolve its handle. A caller makes a set, enumerates with rising indexes until
 * ERROR_NO_MORE_ITEMS, and destroys the set last.
 */
#include "platform/win32/SetupApi.h"

#include "platform/win32/Handles.h"
#include "platform/win32/LastError.h"
#include "platform/win32/detail/Devices.h"
#include "platform/win32/detail/Kernel.h"

#include <cstring>
#include <map>
#include <mutex>

using namespace win32_standin::detail;

namespace {

class DeviceInfoSet : public KernelObject {
 public:
  explicit DeviceInfoSet(std::vector<DeviceEntry> devices) : devices(std::move(devices)) {}
  // Being const, the list keeps its order and addresses, so an index in Reserved names the same
  // device for the set's whole life.
  const std::vector<DeviceEntry> devices;  // fixed at creation
};

std::mutex gFailureMutex;
std::map<std::string, DWORD>& Failures() {
  // Allocated once and not deleted, so no static destructor tears the map down at exit. Callers
  // hold gFailureMutex while they use it.
  static auto* failures = new std::map<std::string, DWORD>;
  return *failures;
}

// True (with the last error set) when a test made `function` fail.
bool Injected(const char* function) {
  std::lock_guard<std::mutex> lock(gFailureMutex);
  auto it = Failures().find(function);
  if (it == Failures().end()) return false;
  // The entry stays in the map, so later calls fail too until it is cleared.
  SetLastError(it->second);
  return true;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::shared_ptr<DeviceInfoSet> Lookup(HDEVINFO set) {
  if (set == nullptr || set == INVALID_HANDLE_VALUE) return nullptr;
  // The shared pointer keeps the set alive for the rest of the call, even if another thread closes
  // the handle meanwhile.
  return LookupAs<DeviceInfoSet>(set);
}

// The device a SP_DEVINFO_DATA names within its set.
const DeviceEntry* FromInfo(const DeviceInfoSet& set, const SP_DEVINFO_DATA* info) {
  // Reserved comes from the caller, so it is range-checked before it serves as an index.
  if (info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA) || info->Reserved >= set.devices.size())
    return nullptr;
  const DeviceEntry& e = set.devices[info->Reserved];
  // An index alone could stem from another set, so the id must agree too: index 1 with the id of a
  // different device gives null.
  return e.id == info->DevInst ? &e : nullptr;
}

// Writes the index and id pair that FromInfo later checks. cbSize is left as the caller set it.
void FillInfo(const DeviceEntry& e, size_t index, SP_DEVINFO_DATA* info) {
  info->ClassGuid = e.interfaceClass;
  info->DevInst = static_cast<DWORD>(e.id);
  info->Reserved = index;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR, HWND, DWORD flags) {
  if (Injected("SetupDiGetClassDevsW")) return INVALID_HANDLE_VALUE;
  // The loop below dereferences the GUID unless all classes are asked for, so null is refused
  // here.
  if (classGuid == nullptr && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<DeviceEntry> devices;
  // DIGCF_ALLCLASSES overrides a given GUID, and the other flags have no effect. If nothing
  // matches, an empty set is made and enumeration ends at index 0.
  for (auto& e : DeviceSnapshot())
    if ((flags & DIGCF_ALLCLASSES) || e.interfaceClass == *classGuid) devices.push_back(std::move(e));
  return InsertHandle(std::make_shared<DeviceInfoSet>(std::move(devices)));
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  if (Injected("SetupDiDestroyDeviceInfoList")) return FALSE;
  if (!Lookup(set)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(set);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo) {
  if (Injected("SetupDiEnumDeviceInfo")) return FALSE;
  auto s = Lookup(set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  // Checked before the index, so a wrong cbSize is not mistaken for the end of the list.
  if (deviceInfo == nullptr || deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (memberIndex >= s->devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
  FillInfo(s->devices[memberIndex], memberIndex, deviceInfo);
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID* interfaceClass,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) {
  if (Injected("SetupDiEnumDeviceInterfaces")) return FALSE;
  auto s = Lookup(set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceClass == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
    return Fail(ERROR_INVALID_USER_BUFFER);
  // The matching interfaces, in set order (of one device when given).
  DWORD seen = 0;
  for (size_t i = 0; i < s->devices.size(); ++i) {
    const DeviceEntry& e = s->devices[i];
    if (deviceInfo) {
      // FromInfo returns an address inside this same vector, so comparing pointers picks out that
      // device. It has one interface, so only memberIndex 0 can then succeed.
      const DeviceEntry* only = FromInfo(*s, deviceInfo);
      if (only == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      if (&e != only) continue;
    }
    if (!(e.interfaceClass == *interfaceClass)) continue;
    // memberIndex counts matches, not positions: with classes A, B, A, index 1 of A is the device
    // at position 2.
    if (seen++ == memberIndex) {
      interfaceData->InterfaceClassGuid = e.interfaceClass;
      interfaceData->Flags = SPINT_ACTIVE;
      // Holds the position in the set, not memberIndex, so the detail call can index the devices
      // directly.
      interfaceData->Reserved = i;
      return TRUE;
    }
  }
  return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo) {
  if (Injected("SetupDiGetDeviceInterfaceDetailW")) return FALSE;
  auto s = Lookup(set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      interfaceData->Reserved >= s->devices.size())
    return Fail(ERROR_INVALID_PARAMETER);
  const size_t index = interfaceData->Reserved;
  const DeviceEntry& e = s->devices[index];
  // Counted in bytes from the start of the structure. With a 4-byte WCHAR, a 10-character path
  // needs 4 + 11 * 4 = 48.
  const DWORD needed =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (e.path.size() + 1) * sizeof(WCHAR));
  // Written before the buffer is checked, so a call without a buffer still learns the size
  // although it returns FALSE.
  if (requiredSize) *requiredSize = needed;
  if (deviceInfo) {
    if (deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    FillInfo(e, index, deviceInfo);
  }
  // No buffer and size 0 is a size query; no buffer with a nonzero size is a contradiction and
  // gets a different error.
  if (detail == nullptr) return Fail(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, e.path.c_str(), (e.path.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PWSTR instanceId, DWORD instanceIdSize,
                                 PDWORD requiredSize) {
  if (Injected("SetupDiGetDeviceInstanceIdW")) return FALSE;
  auto s = Lookup(set);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  const DeviceEntry* e = FromInfo(*s, deviceInfo);
  if (e == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Counted in characters, unlike the byte size of the interface detail: a 5-character id needs 6.
  const DWORD needed = static_cast<DWORD>(e->instanceId.size() + 1);
  if (requiredSize) *requiredSize = needed;
  if (instanceId == nullptr || instanceIdSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(instanceId, e->instanceId.c_str(), needed * sizeof(WCHAR));
  return TRUE;
}

namespace win32_standin {
void SetSetupApiFailure(const std::string& function, DWORD error) {
  std::lock_guard<std::mutex> lock(gFailureMutex);
  // Zero must erase and not be stored, because Injected fails the call for any entry it finds.
  if (error == 0)
    Failures().erase(function);
  else
    Failures()[function] = error;
}
void ClearSetupApiFailures() {
  std::lock_guard<std::mutex> lock(gFailureMutex);
  Failures().clear();
}
}  // namespace win32_standin
