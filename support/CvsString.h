// Bounded wide-string printing and UTF-8/UTF-16 conversion.
//
// wchar_t is 32-bit on this platform: a std::wstring holds one code point per
// element. Conversions from wide text also accept UTF-16 surrogate pairs
// stored one unit per element.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "support/CvsStatus.h"

namespace corvash {

// Bounded wide printf: truncates to fit and always terminates the buffer.
// CVSSTATUS_BUFFER_TOO_SMALL when the text was cut, CVSSTATUS_INVALID_PARAMETER
// for a null buffer, a zero size or EINVAL, else 0xE0010000 + errno.
CVSSTATUS CvsStringPrintf(wchar_t* buffer, size_t sizeInChars, const wchar_t* format, ...);
CVSSTATUS CvsStringPrintfV(wchar_t* buffer, size_t sizeInChars, const wchar_t* format, va_list args);

// Raw variant: the number of characters written, or -1 (text cut or failed).
// The buffer is terminated whenever sizeInChars > 0.
int CvsVsnwprintf(wchar_t* buffer, size_t sizeInChars, const wchar_t* format, va_list args);

// UTF-8 to wide. Invalid UTF-8 is traced and returned byte for byte (each byte
// becomes the character of the same value, 0 to 255).
std::wstring CvsConvToWString(const std::string& utf8);
// Wide to UTF-8. Text that is not valid Unicode (an unpaired surrogate, a value
// above U+10FFFF) is traced and returned as the low byte of every character.
std::string CvsConvToString(const std::wstring& wide);

}  // namespace corvash
