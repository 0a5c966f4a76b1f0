// Choosing the microphone and speaker from fresh endpoint lists, storing the
// choice in the Controller and handing it to the windows, and the reaction to
// a removed endpoint. No window is touched here: publication goes through a
// callback that only queues work, and the fatal ends and warnings go through
// the application interface.
//
// Locks: gDeviceMutex is held from the enumeration of the list to the end of
// publication, so that updates on several threads publish their lists in
// the order they took them; the Controller's microphone or speaker mutex is
// taken inside it, only to read and store the choice. The fatal end runs
// after gDeviceMutex is released, so a main thread waiting on it can still
// show the box.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/AppInterface.h"
#include "media/AudioDeviceInfo.h"
#include "platform/audio/MMDeviceApi.h"

class Controller;

// Called under gDeviceMutex with the choice and the list; must only queue.
using PublishDeviceChoice =
    std::function<void(const AudioDeviceInfo& chosen, const std::vector<AudioDeviceInfo>& list)>;

// The choice of a list update (flow eCapture: microphone; eRender: speaker):
// with `reset` the system default unless excluded or one of the program's
// own virtual devices (replaced by the equal list entry, with its index);
// without it the current choice unless excluded, kept even when it left the
// list (its pipeline's restart waits for it); then, for nothing chosen, the
// first list entry that is not excluded. Empty when nothing is usable. Logs
// a failing default query and goes on without one.
AudioDeviceInfo ChooseDevice(EDataFlow flow, bool reset, const AudioDeviceInfo& current,
                             const std::vector<AudioDeviceInfo>& list, const std::vector<AudioDeviceInfo>& excluded);

// The whole list operation: enumerate (throws std::runtime_error on failure),
// end the program through application.fatalEnd when nothing is usable or
// when the list is empty before any device was chosen (start-up), else
// store the choice and the list in the controller and publish them. A list
// found empty after a device was chosen keeps the choice and the stored
// list: the direction's pipeline waits for a device to come.
void UpdateDeviceList(IQuorvelApp& application, Controller& controller, EDataFlow flow, bool reset,
                      const std::vector<AudioDeviceInfo>& excluded, const PublishDeviceChoice& publish);

// The application's list operation of the flow (updateMicrophoneList or
// updateSpeakerList).
void UpdateList(IQuorvelApp& application, EDataFlow flow, bool reset, const std::vector<AudioDeviceInfo>& excluded);

// The chosen device of the flow is gone: the user is told that the default
// takes its place (a warning not waited for), and the list operation with
// reset chooses it.
void ResetToDefault(IQuorvelApp& application, EDataFlow flow, const std::vector<AudioDeviceInfo>& excluded);

// An endpoint left the active state: unless a user's device choice is
// pending, each direction whose chosen device left the list is reset to the
// default (ResetToDefault); the other is republished with its choice. A
// direction left with no active device at all keeps its choice and list,
// without a warning or a fatal end: its pipeline waits for a device to come
// back. Returns true.
bool onAudioDeviceDeactivated(IQuorvelApp* application, std::shared_ptr<Controller> controller);

// An endpoint became active: both lists are published again without a change
// of choice (the list operations without reset), except that a direction with
// no active device is left as it is. Returns true.
bool onAudioDeviceActivated(IQuorvelApp* application);

// "A device '<name>' has a problem and cannot be used: <what>".
std::string DeviceProblemText(const std::wstring& friendlyName, const std::string& what);
