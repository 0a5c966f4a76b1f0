// Computer and user name, the user's geographical name, and Winsock
// start-up.
#pragma once

#include <optional>
#include <string>

#include "platform/win32/WinTypes.h"

#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256

// The host name up to its first dot, in capitals. `size` holds the buffer's
// length in characters; on success it receives the name's length (without
// the terminating zero). When the buffer is too small it receives the length
// needed (terminator included), the last error ERROR_BUFFER_OVERFLOW, and
// FALSE is returned.
BOOL GetComputerNameA(LPSTR buffer, DWORD* size);

// The login name of the process's user. `size` holds the buffer's length and
// receives the length written, terminator included (or needed, on failure).
BOOL GetUserNameA(LPSTR buffer, DWORD* size);

// The two-letter region of the user's locale (LC_ALL, else LC_CTYPE, else
// LANG; "en_GB.UTF-8" gives "GB"). Returns the characters written with the
// terminator, the size needed when `count` is 0, and 0 when no region is set
// or the buffer is too small.
int GetUserDefaultGeoName(LPWSTR geoName, int count);

// ---- Winsock start-up ----------------------------------------------------------
#define MAKEWORD(low, high) (static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSASYSNOTREADY 10091
#define SOCKET_ERROR (-1)

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

// Counts start-ups; versions below 2.0 are refused. Returns 0 or an error.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// Returns 0, or SOCKET_ERROR without a matching start-up.
int WSACleanup();
int WSAGetLastError();

namespace system_names_standin {
// Replace the names the calls report (nullopt: the real ones).
void SetComputerName(std::optional<std::string> name);
void SetUserName(std::optional<std::string> name);
}  // namespace system_names_standin

namespace winsock_standin {
// Start-ups not yet cleaned up.
int StartupCount();
// The next WSAStartup fails with this error (0: none).
void FailNextStartup(int error);
}  // namespace winsock_standin
