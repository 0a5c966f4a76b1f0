// UTF-8 and wide (UTF-32 here) text conversions used inside the stand-in.
#pragma once

#include <string>

namespace win32_standin::detail {

// Wide text to UTF-8; unpaired surrogates and out-of-range values become U+FFFD.
std::string WideToUtf8(const wchar_t* text);
std::string WideToUtf8(const std::wstring& text);

// UTF-8 to wide text. Returns false when the input is not valid UTF-8 (the
// output then holds U+FFFD for every invalid sequence).
bool Utf8ToWide(const std::string& text, std::wstring& out);
std::wstring Utf8ToWide(const std::string& text);

// Encodes one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace win32_standin::detail
