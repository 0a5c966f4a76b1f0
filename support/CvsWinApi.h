// The Windows calls the support library makes (our platform stand-ins).
#pragma once

#include "platform/win32/Win32.h"
