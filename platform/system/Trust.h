// File-signature trust. A file is trusted when a detached signature of its
// whole contents, stored beside it as "<file>.sig" (at most 16 KiB), verifies
// against the one pinned public key. Without a pinned key nothing is trusted
// (fails closed). The file is read in chunks, never whole.
//
// The key is pinned through trust_standin::SetPinnedPublicKey, or read at the
// first check from the PEM file named by the environment variable
// QV_TRUST_PUBLIC_KEY_FILE. Ed25519 (and Ed448) keys sign the file's SHA-256
// digest (32 bytes); RSA and EC keys sign the file with SHA-256 as digest.
#pragma once

#include <string>

#include "platform/win32/WinTypes.h"

struct HWND__;
using HWND = HWND__*;

#define INVALID_HANDLE_VALUE_HWND (reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_REVOKE_NONE 0
#define WTD_REVOKE_WHOLECHAIN 1
#define WTD_CHOICE_FILE 1
#define WTD_STATEACTION_IGNORE 0
#define WTD_STATEACTION_VERIFY 1
#define WTD_STATEACTION_CLOSE 2

#define TRUST_E_PROVIDER_UNKNOWN static_cast<LONG>(0x800B0001)
#define TRUST_E_ACTION_UNKNOWN static_cast<LONG>(0x800B0002)
#define TRUST_E_SUBJECT_FORM_UNKNOWN static_cast<LONG>(0x800B0003)
#define TRUST_E_SUBJECT_NOT_TRUSTED static_cast<LONG>(0x800B0004)
#define TRUST_E_NOSIGNATURE static_cast<LONG>(0x800B0100)
#define TRUST_E_BAD_DIGEST static_cast<LONG>(0x80096010)
#define CRYPT_E_FILE_ERROR static_cast<LONG>(0x80092003)

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    WINTRUST_FILE_INFO* pFile;
    void* pOther;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  LPWSTR pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};

// Returns 0 when the file's signature verifies against the pinned key; with
// WTD_STATEACTION_CLOSE releases nothing and returns 0.
LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);

namespace trust_standin {
// Pins the public key (PEM text). An empty text unpins: nothing is trusted.
// Returns false (and unpins) when the text is not a public key.
bool SetPinnedPublicKey(const std::string& pem);
// The signature file checked for `path`.
std::string SignaturePathFor(const std::string& path);
}  // namespace trust_standin
