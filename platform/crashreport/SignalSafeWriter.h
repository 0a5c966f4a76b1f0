// A fixed-size text buffer for signal handlers: no allocation, no locale, no
// stdio. Text past the capacity is dropped (and remembered, so WriteTo can
// tell a cut report from a whole one).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace crashreport {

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
  // `s` as the inside of a JSON string: quotes, backslashes and control
  // characters escaped, other bytes as they are.
  SignalSafeWriter& JsonText(const char* s) {
    for (; *s; ++s) {
      const auto c = static_cast<unsigned char>(*s);
      if (c == '"' || c == '\\') {
        Put('\\');
        Put(static_cast<char>(c));
      } else if (c < 0x20) {
        Str("\\u00");
        Put("0123456789abcdef"[c >> 4]);
        Put("0123456789abcdef"[c & 0xf]);
      } else {
        Put(static_cast<char>(c));
      }
    }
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
