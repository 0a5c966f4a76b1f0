// The two long-lived threads that own the audio pipelines. Each opens its own
// handle on the virtual audio driver and builds its pipeline once; when the
// pipeline throws because of a device that is there and fails, the device is
// excluded, the user is warned (the thread waits for the box), and after
// 500 ms the application chooses another device and the pipeline runs
// again. A device that is away instead (unplugged, or gone with the sound
// server, also while it was being set up) is waited for and, when it does
// not come back, replaced by the default, with a warning not waited for. A
// direction without any device waits for one. Both end after their stop
// event (core/StopEvents.h), abort their data path and close the driver
// handle.
//
// Every exception derived from std::exception ends in the thread: one from a
// pipeline's construction or from a device-list update in recovery is logged
// (level 3) and ends that direction the way a failed driver open does; one
// from a device-list update on the notification thread is logged there.
#pragma once

#include <cstdint>
#include <memory>

#include "core/AppInterface.h"

class Controller;

// Capture supervisor: also subscribes the endpoint notifications (device
// added: both lists republished; device removed: onAudioDeviceDeactivated).
// Returns 0, the driver open's status, or a failed unregistration's status.
uint32_t CmdWasapiCapture(IQuorvelApp* application, std::shared_ptr<Controller> controller);
// Render supervisor: starts rendering, restarts it once per pass when a reset
// was requested, and polls its stop event every 500 ms. Returns 0 or the
// driver open's status.
uint32_t CmdWasapiRender(IQuorvelApp* application, std::shared_ptr<Controller> controller);
