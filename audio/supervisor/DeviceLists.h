// Choosing the microphone and speaker from fresh endpoint lists, storing the
// choice in the Controller and handing it to the windows, and the reaction to
// a removed endpoint. No window is touched here: publication goes through a
// callback that only queues work, and the fatal ends and warnings go through
// the application interface.
//
// Locks: gDeviceMutex is held from the choice to the end of publication (not
// while the list is enumerated, which takes it itself); the Controller's
// microphone or speaker mutex is taken inside it, only for the store. The
// fatal end runs after gDeviceMutex is released, so a main thread waiting on
// it can still show the box.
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
// without it the current choice unless excluded (a microphone is kept even
// when it left the list, a speaker only when the list still holds it); then,
// for nothing chosen, the first list entry that is not excluded. Empty when
// nothing is usable. Logs a failing default query and goes on without one.
AudioDeviceInfo ChooseDevice(EDataFlow flow, bool reset, const AudioDeviceInfo& current,
                             const std::vector<AudioDeviceInfo>& list, const std::vector<AudioDeviceInfo>& excluded);

// The whole list operation: enumerate (throws std::runtime_error on failure),
// end the program through application.fatalEnd when the list is empty or
// nothing is usable, else store the choice and the list in the controller and
// publish them.
void UpdateDeviceList(IQuorvelApp& application, Controller& controller, EDataFlow flow, bool reset,
                      const std::vector<AudioDeviceInfo>& excluded, const PublishDeviceChoice& publish);

// An endpoint left the active state: unless a user's device choice is
// pending, each direction whose chosen device left the list gets a warning
// (not waited for) and is chosen again from the default; the other is
// republished with its choice. A direction left with no active device at all
// keeps its choice and list, without a warning or a fatal end: its pipeline
// waits for a device to come back. Returns true.
bool onAudioDeviceDeactivated(IQuorvelApp* application, std::shared_ptr<Controller> controller);

// An endpoint became active: both lists are published again without a change
// of choice (the list operations without reset), except that a direction with
// no active device is left as it is. Returns true.
bool onAudioDeviceActivated(IQuorvelApp* application);

// "A device '<name>' has a problem and cannot be used: <what>".
std::string DeviceProblemText(const std::wstring& friendlyName, const std::string& what);
