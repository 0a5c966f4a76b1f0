// Everything the Win32 stand-in declares, for product code to include at once.
#pragma once

#include "platform/win32/WinTypes.h"
#include "platform/win32/DebugOutput.h"
#include "platform/win32/Handles.h"
#include "platform/win32/LastError.h"
#include "platform/win32/Synch.h"
#include "platform/win32/Threads.h"
#include "platform/win32/Time.h"
#include "platform/win32/Registry.h"
#include "platform/win32/DeviceIo.h"
#include "platform/win32/SetupApi.h"
#include "platform/win32/ScriptedDevice.h"
