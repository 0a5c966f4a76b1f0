// The program's log call: printf-style text handed to the logging library's
// writeLog with its level (0 debug, 1 info, 2 warning, 3 error).
#pragma once

#include <cstdint>

// Formats into a 4096-byte stack buffer (text beyond 4095 characters is cut)
// and calls writeLog once. Holds no lock and allocates nothing. Text from
// outside the program is passed as an argument ("%s"), never as the format.
void LogPrintf(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
