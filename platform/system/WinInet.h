// The connected-state query: whether the computer has a network connection.
#pragma once

#include <optional>

#include "platform/win32/WinTypes.h"

#define INTERNET_CONNECTION_MODEM 0x01
#define INTERNET_CONNECTION_LAN 0x02
#define INTERNET_CONNECTION_PROXY 0x04
#define INTERNET_CONNECTION_OFFLINE 0x20
#define INTERNET_CONNECTION_CONFIGURED 0x40

// TRUE, with INTERNET_CONNECTION_LAN in `flags`, when a non-loopback interface
// is up and carries a default route (IPv4 or IPv6); FALSE with 0 otherwise.
// Answers at once from the kernel's tables. `reserved` must be 0.
BOOL InternetGetConnectedState(LPDWORD flags, DWORD reserved);

namespace wininet_standin {
// Forces the answer (true online, false offline); nullopt returns to the
// machine's real state.
void ForceConnectedState(std::optional<bool> online);
// Queries answered so far.
unsigned long QueryCount();
}  // namespace wininet_standin
