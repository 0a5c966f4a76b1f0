/*
 * Converts between UTF-8 and wide text and prints wide text into fixed buffers. Each conversion
 * first tries a strict pass that yields nothing at the first invalid unit; the public function
 * then logs the failure and falls back to a plain element-by-element copy, so callers get a string
 * either way. The printing functions share no state with the conversions and turn the outcome of
 * vswprintf into a terminated buffer plus a status or count.
 */
#include "support/CvsString.h"

#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <optional>

#include "support/CvsLog.h"

namespace corvash {

namespace {

// Strict decoder: the lead byte gives the length, the first payload bits and the smallest value
// that length may encode. An empty input gives an empty string, not nullopt.
std::optional<std::wstring> DecodeUtf8(const std::string& in) {
  std::wstring out;
  out.reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const uint8_t b0 = static_cast<uint8_t>(in[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    // C0 and C1 are left out because they could only start overlong forms; 80 to BF are
    // continuation bytes, and F5 upwards would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // Keeps the loop below from reading past the end when a sequence is cut off. The subtraction
    // cannot wrap, as i < n here.
    if (n - i < len) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t b = static_cast<uint8_t>(in[i + k]);
      if ((b & 0xC0u) != 0x80u) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below min 0x800, and F4 90
    // 80 80 to 0x110000. Encoded surrogates are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<std::string> EncodeUtf8(const std::wstring& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = static_cast<uint32_t>(in[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A UTF-16 pair stored one unit per element.
      if (i + 1 >= in.size()) return std::nullopt;
      const uint32_t lo = static_cast<uint32_t>(in[i + 1]);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // ++i then skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return std::nullopt;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace

int CvsVsnwprintf(wchar_t* buffer, size_t sizeInChars, const wchar_t* format, va_list args) {
  if (buffer == nullptr || sizeInChars == 0 || format == nullptr) return -1;
  const int n = std::vswprintf(buffer, sizeInChars, format, args);
  // glibc leaves a cut text unterminated.
  if (n < 0) buffer[sizeInChars - 1] = L'\0';
  return n;
}

CVSSTATUS CvsStringPrintfV(wchar_t* buffer, size_t sizeInChars, const wchar_t* format, va_list args) {
  if (buffer == nullptr || sizeInChars == 0) return CVSSTATUS_INVALID_PARAMETER;
  if (format == nullptr) {
    // Even on this error the caller gets an empty string rather than old buffer contents.
    buffer[0] = L'\0';
    return CVSSTATUS_INVALID_PARAMETER;
  }
  // vswprintf returns a negative value both for a cut text and for a failed conversion; errno
  // tells them apart below, so a stale value must not survive.
  errno = 0;
  const int n = std::vswprintf(buffer, sizeInChars, format, args);
  if (n >= 0) return CVSSTATUS_SUCCESS;
  const int err = errno;
  if (err == 0 || err == E2BIG || err == EOVERFLOW) {
    // Did not fit: glibc wrote the first sizeInChars - 1 characters unterminated.
    buffer[sizeInChars - 1] = L'\0';
    return CVSSTATUS_BUFFER_TOO_SMALL;
  }
  // A conversion failed part-way: what was written is not a usable text.
  buffer[0] = L'\0';
  if (err == EINVAL) return CVSSTATUS_INVALID_PARAMETER;
  return CvsStatusFromErrno(err);
}

CVSSTATUS CvsStringPrintf(wchar_t* buffer, size_t sizeInChars, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const CVSSTATUS st = CvsStringPrintfV(buffer, sizeInChars, format, args);
  va_end(args);
  return st;
}

std::wstring CvsConvToWString(const std::string& utf8) {
  if (auto out = DecodeUtf8(utf8)) return std::move(*out);
  if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, "corvash::CvsConvToWString", "Conversion of string '{}' failed.", utf8);
  std::wstring out;
  out.reserve(utf8.size());
  // Going through uint8_t prevents sign extension where char is signed: byte 0xE9 becomes
  // character 0xE9, not a negative value.
  for (const char c : utf8) out.push_back(static_cast<wchar_t>(static_cast<uint8_t>(c)));
  return out;
}

std::string CvsConvToString(const std::wstring& wide) {
  if (auto out = EncodeUtf8(wide)) return std::move(*out);
  if (CvsLogIsEnabled(CVS_LOG_ERROR)) CvsLog(CVS_LOG_ERROR, "corvash::CvsConvToString", "Conversion of string '{}' failed.", wide);
  std::string out;
  out.reserve(wide.size());
  // Lossy above 0xFF: U+20AC is reduced to the byte 0xAC.
  for (const wchar_t c : wide) out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFFu));
  return out;
}

}  // namespace corvash
