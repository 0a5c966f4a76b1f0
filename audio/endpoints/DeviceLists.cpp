/*
 * Builds the endpoint lists and reopens an endpoint from its record. The public list functions
 * lead to GetEndpointList, which reads gEnumerator afresh on each call, so a record is a snapshot
 * and can outlive its device. GetWasapiDevice therefore matches by name and id instead of by the
 * stored index. gDeviceMutex is taken at the outer functions, and GetDeviceListLocked serves
 * callers that already hold it.
 */
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "audio/endpoints/AudioEndpoints.h"
#include "audio/endpoints/EndpointText.h"
#include "support/LogPrintf.h"

std::mutex gDeviceMutex;
corvash::CvsWinCoreAudioDeviceCollection gEndpointCollection;

namespace {

// Exception messages for the three enumeration steps, one set per flow, so that a failure names
// the kind of device.
struct ListTexts {
  const char* list;
  const char* count;
  const char* item;
};

const ListTexts kMicrophoneListTexts{"Cannot get microphone list", "Cannot get microphone count",
                                     "Cannot get microphone item"};
const ListTexts kSpeakerListTexts{"Cannot get speaker list", "Cannot get speaker count", "Cannot get speaker item"};

// gDeviceMutex held.
std::vector<AudioDeviceInfo> GetEndpointList(EDataFlow flow, const ListTexts& texts) {
  corvash::CvsWinCoreAudioDeviceCollection collection;
  if (gEnumerator.EnumAudioEndpoints(flow, collection) != CVSSTATUS_SUCCESS) throw std::runtime_error(texts.list);
  UINT count = 0;
  if (collection.GetCount(&count) != CVSSTATUS_SUCCESS) throw std::runtime_error(texts.count);
  std::vector<AudioDeviceInfo> list;
  for (UINT i = 0; i < count; ++i) {
    corvash::CvsWinCoreAudioDevice device;
    if (collection.Item(i, device) != CVSSTATUS_SUCCESS) throw std::runtime_error(texts.item);
    AudioDeviceInfo info;
    // Set before the filter below: if the endpoint at position 1 of three is the program's own,
    // the records returned carry 0 and 2.
    info.index = i;
    CVSSTATUS st = device.GetPropertyValue(info.name);
    if (st != CVSSTATUS_SUCCESS) {
      LogPrintf(2, "GetFriendlyName failed with status=%X", st);
      // Drops whatever a failed read may have left, so the field is reliably empty.
      info.name.clear();
    }
    st = device.GetId(info.id);
    if (st != CVSSTATUS_SUCCESS) {
      LogPrintf(2, "GetId failed with status=%X", st);
      info.id.clear();
    }
    // An empty name narrows to "" and does not contain the brand word, so an endpoint with an
    // unreadable name is kept.
    if (IsOwnVirtualDevice(endpoint_text::Narrow(CP_ACP, info.name.c_str()).c_str())) continue;
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace

std::vector<AudioDeviceInfo> getMicrophoneList() { return getDeviceList(eCapture); }

std::vector<AudioDeviceInfo> getSpeakerList() { return getDeviceList(eRender); }

std::vector<AudioDeviceInfo> getDeviceList(EDataFlow flow) {
  // The mutex is not recursive: a caller that already holds it must use GetDeviceListLocked, or it
  // would lock it twice.
  std::lock_guard<std::mutex> lock(gDeviceMutex);
  return GetDeviceListLocked(flow);
}

std::vector<AudioDeviceInfo> GetDeviceListLocked(EDataFlow flow) {
  return GetEndpointList(flow, flow == eCapture ? kMicrophoneListTexts : kSpeakerListTexts);
}

bool IsActiveDevice(EDataFlow flow, const AudioDeviceInfo& device) {
  try {
    // Takes gDeviceMutex inside, so this must not be called with the mutex held.
    const std::vector<AudioDeviceInfo> list = getDeviceList(flow);
    return std::find(list.begin(), list.end(), device) != list.end();
  } catch (const std::exception&) {
    return false;
  }
}

bool AudioSystemAnswers() {
  std::lock_guard<std::mutex> lock(gDeviceMutex);
  for (EDataFlow flow : {eCapture, eRender}) {
    corvash::CvsWinCoreAudioDeviceCollection collection;
    UINT count = 0;
    // Counts the raw collection without the name filter, which is why the program's own endpoints
    // are enough for a true. A flow that fails to enumerate counts as empty and the next one is
    // still tried.
    if (gEnumerator.EnumAudioEndpoints(flow, collection) == CVSSTATUS_SUCCESS &&
        collection.GetCount(&count) == CVSSTATUS_SUCCESS && count > 0)
      return true;
  }
  return false;
}

bool IsOwnVirtualDevice(const char* name) {
  if (name == nullptr) return false;
  std::string lower(name);
  // std::tolower is undefined for negative values other than EOF, and bytes above 127 may be
  // negative as plain char; the cast avoids that.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("quorvel") != std::string::npos;
}

void DiffDeviceLists(const std::vector<AudioDeviceInfo>& newList, const std::vector<AudioDeviceInfo>& oldList,
                     std::vector<AudioDeviceInfo>& added, std::vector<AudioDeviceInfo>& removed) {
  // The outputs are emptied before the inputs are read, so neither may be the same vector as an
  // input.
  added.clear();
  removed.clear();
  // Tests presence only, not how often an entry occurs: with A in oldList and A, A in newList,
  // nothing is added. Each entry is compared with the whole other list, which suits short lists.
  auto contains = [](const std::vector<AudioDeviceInfo>& list, const AudioDeviceInfo& d) {
    for (const AudioDeviceInfo& e : list)
      if (e == d) return true;
    return false;
  };
  for (const AudioDeviceInfo& d : newList)
    if (!contains(oldList, d)) added.push_back(d);
  for (const AudioDeviceInfo& d : oldList)
    if (!contains(newList, d)) removed.push_back(d);
}

CVSSTATUS GetWasapiDevice(EDataFlow flow, corvash::CvsWinCoreAudioDevice& out, const AudioDeviceInfo& wanted) {
  std::lock_guard<std::mutex> lock(gDeviceMutex);
  CVSSTATUS st = gEnumerator.EnumAudioEndpoints(flow, gEndpointCollection);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "EnumAudioEndpoints failed with status=%X", st);
    return st;
  }
  UINT count = 0;
  st = gEndpointCollection.GetCount(&count);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "GetCount failed with status=%X", st);
    return st;
  }
  if (count == 0) {
    LogPrintf(3, "No devices found.");
    return CVSSTATUS_NOT_FOUND;
  }
  for (UINT i = 0; i < count; ++i) {
    corvash::CvsWinCoreAudioDevice device;
    // One unreadable endpoint does not end the search, unlike in GetEndpointList, where a failed
    // Item throws.
    if (gEndpointCollection.Item(i, device) != CVSSTATUS_SUCCESS) continue;
    std::wstring id, name;
    // Both texts must be readable now, so a record whose name or id was left empty by a failed
    // read does not match while that read still fails.
    if (device.GetId(id) != CVSSTATUS_SUCCESS || device.GetPropertyValue(name) != CVSSTATUS_SUCCESS) continue;
    if (name == wanted.name && id == wanted.id) {
      out.Assign(device.Get());
      return CVSSTATUS_SUCCESS;
    }
  }
  LogPrintf(2, "Device not found: %ls", wanted.name.c_str());
  return CVSSTATUS_NOT_FOUND;
}
