// The audio endpoints as the program's device records: the active microphone
// and speaker lists (without the program's own virtual devices), finding an
// endpoint again from its record, naming endpoints for the log, and list
// comparison.
//
// Locks: gDeviceMutex, process-wide and not recursive, serialises every
// enumeration of the lists and GetWasapiDevice, and the application's choice
// and publication of a device list. None of the operations here that take it
// calls another that does. GetEndpointFriendlyName takes only a private
// mutex, around the one-time creation of its enumerator.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "media/AudioDeviceInfo.h"
#include "platform/audio/MMDeviceApi.h"
#include "support/CvsStatus.h"
#include "support/CvsWinCoreAudio.h"

extern std::mutex gDeviceMutex;

// Refilled by every GetWasapiDevice under gDeviceMutex; released at exit.
extern corvash::CvsWinCoreAudioDeviceCollection gEndpointCollection;

// The active capture (render) endpoints in enumeration order, without those
// whose name contains the brand word; each record's index is its position in
// the enumeration, the skipped endpoints counted too. An endpoint whose name
// or id cannot be read stays in the list with that field empty. Throws
// std::runtime_error "Cannot get microphone list" / "... count" / "... item"
// (speaker texts for the speaker list).
std::vector<AudioDeviceInfo> getMicrophoneList();
std::vector<AudioDeviceInfo> getSpeakerList();
// What a device of the flow is called in the log: "microphone" or "speaker".
inline const char* DeviceWord(EDataFlow flow) { return flow == eCapture ? "microphone" : "speaker"; }

// The list of the flow: microphones for eCapture, speakers for eRender.
std::vector<AudioDeviceInfo> getDeviceList(EDataFlow flow);
// The same, for a caller that holds gDeviceMutex.
std::vector<AudioDeviceInfo> GetDeviceListLocked(EDataFlow flow);

// Whether the device is in the flow's active list now; false when the list
// cannot be had. Never throws.
bool IsActiveDevice(EDataFlow flow, const AudioDeviceInfo& device);

// Whether the audio system answers: some endpoint of either flow is active,
// the program's own included. A sound server that is away (or has not
// listed its devices again yet) has none. Never throws.
bool AudioSystemAnswers();

// True when the name, lower-cased byte by byte, contains "quorvel".
bool IsOwnVirtualDevice(const char* name);

// added := the entries of newList equal to none of oldList (newList order);
// removed := the entries of oldList equal to none of newList (oldList order).
void DiffDeviceLists(const std::vector<AudioDeviceInfo>& newList, const std::vector<AudioDeviceInfo>& oldList,
                     std::vector<AudioDeviceInfo>& added, std::vector<AudioDeviceInfo>& removed);

// Opens the active endpoint of the flow whose friendly name and id equal the
// record's into `out`. CVSSTATUS_NOT_FOUND when there is none (or no active
// endpoint at all); the enumeration's status when it fails. Never throws.
CVSSTATUS GetWasapiDevice(EDataFlow flow, corvash::CvsWinCoreAudioDevice& out, const AudioDeviceInfo& wanted);

// The endpoint's friendly name in UTF-8; "" for a null or unknown id or any
// failure. Never throws or logs. Uses an enumerator of its own, created on
// first use (and again on later calls while the creation fails).
std::string GetEndpointFriendlyName(const wchar_t* id);
