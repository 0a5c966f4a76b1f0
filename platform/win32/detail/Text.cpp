/*
 * Converts between UTF-8 and wide text that holds one code point per wchar_t. Encoding goes
 * character by character through AppendUtf8, and decoding checks each sequence before accepting
 * it. Bad input does not stop either direction: it is replaced, and only the two-argument decoder
 * reports it.
 */
#include "platform/win32/detail/Text.h"

#include <cstdint>

namespace win32_standin::detail {

// The lead byte carries the length and the top bits, each later byte six more: U+20AC becomes E2
// 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text; ++text) AppendUtf8(out, static_cast<char32_t>(static_cast<uint32_t>(*text)));
  return out;
}

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(static_cast<uint32_t>(c)));
  return out;
}

bool Utf8ToWide(const std::string& text, std::wstring& out) {
  out.clear();
  bool valid = true;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    char32_t c;
    size_t len;
    // Smallest code point that needs this length; it rejects overlong forms such as C0 80, which
    // decodes to 0, below 0x80.
    char32_t min;
    if (b < 0x80) {
      out += static_cast<wchar_t>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, len = 4, min = 0x10000;
    } else {
      out += L'\xFFFD';
      valid = false;
      ++i;
      continue;
    }
    size_t k = 1;
    // Stops at the first byte that is no continuation, so that byte is decoded afresh: E2 82 41
    // gives one U+FFFD and then "A".
    for (; k < len && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += L'\xFFFD';
      valid = false;
      i += k;  // skip the lead byte and the continuation bytes it took
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += len;
  }
  return valid;
}

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  Utf8ToWide(text, out);
  return out;
}

}  // namespace win32_standin::detail
