// Multimedia class scheduler registration of a thread. Best effort: the task
// name must be one of the known tasks, and the thread's scheduling priority is
// raised when the process may do so; lacking that privilege never fails the
// call. The returned handle is reverted on the same thread.
#pragma once

#include "platform/win32/WinTypes.h"

// Known tasks: "Audio", "Capture", "Distribution", "Games", "Playback",
// "Pro Audio", "Window Manager" (case-insensitive); others fail with
// ERROR_INVALID_TASK_NAME. A null task index fails with ERROR_INVALID_PARAMETER.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
HANDLE AvSetMmThreadCharacteristicsA(LPCSTR taskName, LPDWORD taskIndex);
// Restores the thread's previous priority and releases the handle.
BOOL AvRevertMmThreadCharacteristics(HANDLE avrtHandle);
