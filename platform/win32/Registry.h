// The registry: HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, each kept as one
// JSON file ("HKCU.json", "HKLM.json") in the folder "win32-registry" under
// $XDG_CONFIG_HOME (or ~/.config). Every change is written to a temporary
// file that then replaces the hive, so a crash never leaves a half-written
// hive. Key and value names are case-insensitive, as on Windows.
//
// Value types: REG_SZ (narrow calls take and return UTF-8, wide calls wide
// text; sizes are in bytes of the caller's characters, terminator included),
// REG_DWORD (4 bytes) and REG_QWORD (8 bytes). Other types are refused with
// ERROR_INVALID_PARAMETER.
//
// Calls return ERROR_SUCCESS or a Win32 error: ERROR_FILE_NOT_FOUND for a
// missing key or value, ERROR_MORE_DATA when the buffer is too small (the
// needed size is returned), ERROR_UNSUPPORTED_TYPE when RegGetValue's type
// filter does not admit the value, ERROR_ACCESS_DENIED when the key was not
// opened with the needed access, ERROR_INVALID_HANDLE for a bad key,
// ERROR_BADDB when a hive file cannot be parsed, is larger than
// kMaxJsonTextBytes or nested deeper than kMaxJsonDepth (the limits of
// platform/json/LimitedJson.h), or, where a call reads it, is not shaped as a
// hive; such a hive is reported on the debug channel and never overwritten.
// ERROR_CANTWRITE when a hive cannot be written or would exceed that size.
#pragma once

#include "platform/win32/WinTypes.h"

#include <string>

#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define RRF_RT_REG_NONE 0x00000001u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_EXPAND_SZ 0x00000004u
#define RRF_RT_REG_BINARY 0x00000008u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_REG_MULTI_SZ 0x00000020u
#define RRF_RT_REG_QWORD 0x00000040u
#define RRF_RT_DWORD 0x00000018u
#define RRF_RT_QWORD 0x00000048u
#define RRF_RT_ANY 0x0000FFFFu
#define RRF_NOEXPAND 0x10000000u
#define RRF_ZEROONFAILURE 0x20000000u

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);
LSTATUS RegCloseKey(HKEY key);

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataBytes);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataBytes);
LSTATUS RegGetValueA(HKEY key, LPCSTR subKey, LPCSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD dataBytes);
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD dataBytes);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD dataBytes);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

namespace win32_standin {
// Folder that holds the hive files; empty restores the default
// ($XDG_CONFIG_HOME or ~/.config, then "win32-registry").
void SetRegistryFolder(const std::string& folder);
std::string RegistryFolder();
// Makes every open or create of `root`\`subKey` (case-insensitive, the path
// as the caller spells it relative to the hive) fail with `error`.
void SetRegistryOpenFailure(HKEY root, const std::string& subKey, LSTATUS error);
void ClearRegistryFailures();
}  // namespace win32_standin
