// Which applications use an endpoint: finding an active endpoint by its
// friendly name and logging the processes of its audio sessions.
#pragma once

#include <string>

#include "platform/audio/MMDeviceApi.h"

// The first active endpoint of the flow whose friendly name, in the ANSI code
// page, equals `name` byte for byte (an empty name matches an empty friendly
// name); null when there is none or the enumeration fails (logged). The
// caller releases the device.
IMMDevice* FindEndpointByFriendlyName(EDataFlow flow, const std::string& name);

// Logs one line per audio session of the device (level 1): "Device: %s,
// Session %d -> PID: %lu, Process: %s" with the executable's path, or
// "Unknown" when the process cannot be opened. A null device logs "Could not
// find any applications using %s".
void LogAudioSessions(IMMDevice* device, const std::string& name);
