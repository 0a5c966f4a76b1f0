/*
 * Converts text between UTF-8, 32-bit wide characters and UTF-16. The two Windows calls work in
 * the same order: check the arguments, settle the input length, convert everything into a
 * temporary string, then report an error, return the count or copy. The caller's text buffer is
 * therefore written only once the whole result is known to fit. The UTF-16 helpers at the end
 * report through their results and set no last error.
 */
#include "platform/win32/TextConv.h"

#include "platform/win32/LastError.h"
#include "platform/win32/detail/Text.h"

#include <cstring>

using namespace win32_standin::detail;

namespace {

bool SupportedCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_UTF8; }

// Decodes wide text into code points; false when something was invalid.
bool WideToUtf8Checked(const wchar_t* text, size_t length, std::string& out) {
  bool valid = true;
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
      uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries 10 bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        // The extra increment below skips the low half just used.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // Runs after the pairing step, so a surrogate still seen here is unpaired. A negative wchar_t
    // became a huge value in the unsigned cast and is caught by the upper limit.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      valid = false;
      c = 0xFFFD;
    }
    AppendUtf8(out, static_cast<char32_t>(c));
  }
  return valid;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength) {
  if (!SupportedCodePage(codePage) || multiByte == nullptr || multiByteLength == 0 || multiByteLength < -1 ||
      wideLength < 0 || (wide == nullptr && wideLength != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted like any other character; with an explicit
  // length the output is terminated only if the input included a terminator.
  size_t length = multiByteLength == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteLength);
  std::wstring out;
  bool valid = Utf8ToWide(std::string(multiByte, length), out);
  // Checked before the size query, so a strict caller gets the error even when it only asks for
  // the count.
  if (!valid && (flags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (wideLength == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(wideLength)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * sizeof(wchar_t));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (!SupportedCodePage(codePage) || wide == nullptr || wideLength == 0 || wideLength < -1 ||
      multiByteLength < 0 || (multiByte == nullptr && multiByteLength != 0) ||
      (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = wideLength == -1 ? std::wcslen(wide) + 1 : static_cast<size_t>(wideLength);
  std::string out;
  bool valid = WideToUtf8Checked(wide, length, out);
  if (!valid && (flags & WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // Invalid input is replaced by U+FFFD and not by defaultChar, so the caller's default character
  // is never used.
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  if (multiByteLength == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(multiByteLength)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(multiByte, out.data(), out.size());
  return static_cast<int>(out.size());
}

namespace win32_standin {

// Matches the size of ToUtf16's result: a value above 0x10FFFF counts 1 because it is written
// there as the single unit U+FFFD.
size_t Utf16Length(const std::wstring& text) {
  size_t n = 0;
  for (wchar_t c : text) n += static_cast<uint32_t>(c) > 0xFFFF && static_cast<uint32_t>(c) <= 0x10FFFF ? 2 : 1;
  return n;
}

std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      // Splits the 20 bits left after the subtraction: 0x1F600 becomes 0xF600, whose upper part
      // 0x3D gives 0xD83D and lower part 0x200 gives 0xDE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

bool FromUtf16(const std::u16string& text, std::wstring& out) {
  // Replaces whatever the caller's string held, whereas WideToUtf8Checked appends to its output.
  out.clear();
  bool valid = true;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
      valid = false;
    }
    out += static_cast<wchar_t>(c);
  }
  return valid;
}

}  // namespace win32_standin
