// A fixed-size text buffer for signal handlers: no allocation, no locale, no
// stdio. Text past the capacity is dropped (and remembered, so WriteTo can
// tell a cut report from a whole one).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crashreport {

// Bytes of the well-formed UTF-8 sequence that starts `s` (`n` bytes left),
// 0 when there is none there (a stray continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF, a cut sequence).
inline size_t Utf8SequenceBytes(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t bytes = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    bytes = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    bytes = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    bytes = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (n < bytes || s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < bytes; ++i)
    if (s[i] < 0x80 || s[i] > 0xbf) return 0;
  return bytes;
}

// Passes to `put`, one character at a time, the inside of a JSON string
// holding the `n` bytes at `text`: quotes and backslashes escaped, control
// characters as \u00XX, well-formed UTF-8 as it is. A byte that is not part
// of well-formed UTF-8 (a file name need not be) becomes the four characters
// \xNN, its value in lower-case hexadecimal (written "\\xNN" in the JSON),
// so that the text stays valid JSON and still shows which byte it was.
// Async-signal-safe.
template <class Put>
void EscapeJsonText(const char* text, size_t n, Put put) {
  constexpr const char* kHex = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    const size_t bytes = Utf8SequenceBytes(s + i, n - i);
    if (bytes == 0) {
      for (const char e : {'\\', '\\', 'x', kHex[c >> 4], kHex[c & 0xf]}) put(e);
    } else if (c == '"' || c == '\\') {
      put('\\');
      put(static_cast<char>(c));
    } else if (c < 0x20) {
      for (const char e : {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]}) put(e);
    } else {
      for (size_t k = 0; k < bytes; ++k) put(static_cast<char>(s[i + k]));
    }
    i += bytes == 0 ? 1 : bytes;
  }
}

template <size_t Capacity>
class SignalSafeWriter {
 public:
  SignalSafeWriter& Str(const char* s) {
    while (*s) Put(*s++);
    return *this;
  }
  SignalSafeWriter& Num(long long v) {
    char digits[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) Put('-');
    while (n) Put(digits[--n]);
    return *this;
  }
  SignalSafeWriter& Hex(uintptr_t v) {
    Str("0x");
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v);
    while (n) Put(digits[--n]);
    return *this;
  }
  // `s` as the inside of a JSON string (see EscapeJsonText).
  SignalSafeWriter& JsonText(const char* s) {
    EscapeJsonText(s, std::strlen(s), [this](char c) { Put(c); });
    return *this;
  }
  // `count` bytes as two lower-case hexadecimal digits each.
  SignalSafeWriter& HexBytes(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      Put("0123456789abcdef"[bytes[i] >> 4]);
      Put("0123456789abcdef"[bytes[i] & 0xf]);
    }
    return *this;
  }
  const char* c_str() const { return mText; }
  // Writes everything held; false when a write failed or text was dropped.
  bool WriteTo(int fd) const {
    size_t done = 0;
    while (done < mLength) {
      const ssize_t n = write(fd, mText + done, mLength - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return !mCut;
  }

 private:
  void Put(char c) {
    if (mLength + 1 < sizeof mText) {
      mText[mLength++] = c;
      mText[mLength] = 0;
    } else {
      mCut = true;
    }
  }
  char mText[Capacity] = {};
  size_t mLength = 0;
  bool mCut = false;
};

}  // namespace crashreport
