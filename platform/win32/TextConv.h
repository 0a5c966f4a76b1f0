// Code-page conversions. Narrow text is UTF-8 for every supported code page
// (CP_ACP, CP_OEMCP, CP_UTF8); wide text is wchar_t, which is 32-bit here:
// counts of wide characters are code points, not UTF-16 units. Code that
// must measure or store UTF-16 uses the helpers in win32_standin below.
//
// Windows rules kept: a length of -1 means "up to and including the
// terminator"; a zero output size asks for the needed count; too small an
// output fails with ERROR_INSUFFICIENT_BUFFER; invalid input fails with
// ERROR_NO_UNICODE_TRANSLATION when MB_ERR_INVALID_CHARS/WC_ERR_INVALID_CHARS
// is given, else becomes U+FFFD. A UTF-16 surrogate pair inside wide text is
// taken as the one character it encodes.
#pragma once

#include "platform/win32/WinTypes.h"

#include <string>

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, LPBOOL usedDefaultChar);

namespace win32_standin {
// Number of UTF-16 code units the wide text takes (characters above U+FFFF count 2).
size_t Utf16Length(const std::wstring& text);
// Wide text as UTF-16 (invalid code points become U+FFFD).
std::u16string ToUtf16(const std::wstring& text);
// UTF-16 as wide text; false when an unpaired surrogate was met (it becomes U+FFFD).
bool FromUtf16(const std::u16string& text, std::wstring& out);
}  // namespace win32_standin
