// The "{}" formatter: a format string with replacement fields ("{}", "{1}",
// "{:08x}") expanded against an array of typed argument records into a
// caller-provided window that is never overrun. No heap use, no exceptions.
// Text that does not fit is counted but not stored, so a caller can measure
// first (null window) and fill second. Problems in a format string go to the
// debugger output (CvsDebugPrint) and formatting goes on.
//
// Field syntax: "{" [index] [":" field-format] "}", "{{" and "}}" for literal braces.
// Field format: [[fill]align][sign]["#"]["0"][width][grouping]["." precision][type]
//   align "<" "=" ">" "^"; sign " " "+" "-"; grouping "'" "," "_";
//   type x X d n c s (e f g E F G accepted, floats are always fixed-point).
//
// Arguments are CvsFormatArg records {pointer to the value, callback}. The
// converting constructors below point at the caller's object, so a record is
// only valid while that object lives (for a call's arguments: until the end
// of the full expression).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/win32/WinTypes.h"
#include "support/CvsStatus.h"

namespace corvash {

// Field-format flags.
inline constexpr uint16_t kCvsFmtHex = 0x01;
inline constexpr uint16_t kCvsFmtUpper = 0x02;
inline constexpr uint16_t kCvsFmtFullWidth = 0x04;  // hex zero-padded to the type's full width
inline constexpr uint16_t kCvsFmtAlternate = 0x10;  // "0x" prefix
inline constexpr uint16_t kCvsFmtChar = 0x20;
inline constexpr uint16_t kCvsFmtString = 0x40;
inline constexpr uint16_t kCvsFmtPrecision = 0x80;

// Floating-point fractions are written with at most this many digits: the
// fraction is scaled in a 64-bit integer, and 10^19 would not fit.
inline constexpr uint16_t kCvsFmtMaxPrecision = 18;

struct CvsFormatSpec {
  uint16_t flags = 0;
  uint16_t width = 0;
  uint16_t precision = 0;
  char fill = 0;      // 0: blank
  char align = 0;     // 0, '<', '=', '>', '^'
  char sign = 0;      // 0, ' ', '+', '-'
  char grouping = 0;  // 0, '\'', ',', '_'
};

// An integer argument: the value sign-extended (signed types) or
// zero-extended, the type's size in bytes (1, 2, 4 or 8) and signedness.
struct CvsFormatInteger {
  uint64_t value = 0;
  uint8_t size = 4;
  bool isSigned = false;
};

class CvsFormatterBase {
 public:
  virtual ~CvsFormatterBase() = default;
  virtual void FormatWString(const char16_t* text, const CvsFormatSpec& fieldFormat) = 0;
  // The platform's wide characters (32-bit here), with the same behaviour.
  virtual void FormatWString(const wchar_t* text, const CvsFormatSpec& fieldFormat) = 0;
  virtual void FormatString(const char* text, const CvsFormatSpec& fieldFormat) = 0;
  virtual void PutString(const char* text) = 0;
  virtual void PutChar(char c) = 0;
  virtual void FormatInteger(const CvsFormatInteger& value, const CvsFormatSpec& fieldFormat) = 0;
  virtual void FormatLongDouble(long double value, const CvsFormatSpec& fieldFormat) = 0;
  virtual void FormatDouble(double value, const CvsFormatSpec& fieldFormat) = 0;
  virtual void FormatFloat(float value, const CvsFormatSpec& fieldFormat) = 0;
};

struct CvsFormatContext {
  CvsFormatterBase* formatter;
  CvsFormatSpec* fieldFormat;
};

// Called with a null value: ORs the type's default flags into the field format and
// returns 0. Called with the value: writes it and returns 0, or non-zero when
// the conversion failed.
using CvsFormatCallback = int (*)(CvsFormatContext& context, const void* value);

// Integers of any callback: the character type (type "c") writes the low byte
// as a character ("\0" for 0, "\xhh" below 32 and above 127), else FormatInteger.
void FormatIntegerArg(CvsFormatContext& context, const CvsFormatInteger& value);

// A status argument prints as "0x", eight lower-case hex digits and its name
// in parentheses: 0xee000003(CVSSTATUS_TIMEOUT).
struct CvsStatusArg {
  constexpr explicit CvsStatusArg(CVSSTATUS v) : value(v) {}
  CVSSTATUS value;
};

int CvsFormatArgStatus(CvsFormatContext& context, const void* value);  // value: CVSSTATUS
int CvsFormatArgHandle(CvsFormatContext& context, const void* value);  // value: a pointer object
int CvsFormatArgUInt32(CvsFormatContext& context, const void* value);
int CvsFormatArgInt32(CvsFormatContext& context, const void* value);
int CvsFormatArgInt64(CvsFormatContext& context, const void* value);
int CvsFormatArgUInt64(CvsFormatContext& context, const void* value);
int CvsFormatArgBool(CvsFormatContext& context, const void* value);
int CvsFormatArgString(CvsFormatContext& context, const void* value);     // value: const char* object
int CvsFormatArgStdString(CvsFormatContext& context, const void* value);  // value: std::string
int CvsFormatArgWString(CvsFormatContext& context, const void* value);    // value: const char16_t* object
int CvsFormatArgWideString(CvsFormatContext& context, const void* value);  // value: const wchar_t* object
int CvsFormatArgStdWString(CvsFormatContext& context, const void* value);  // value: std::wstring
int CvsFormatArgStdU16String(CvsFormatContext& context, const void* value);  // value: std::u16string
int CvsFormatArgGuid(CvsFormatContext& context, const void* value);
int CvsFormatArgFloat(CvsFormatContext& context, const void* value);
int CvsFormatArgDouble(CvsFormatContext& context, const void* value);
int CvsFormatArgLongDouble(CvsFormatContext& context, const void* value);
// The characters of an array (a string literal); value: its first character.
int CvsFormatArgCharArray(CvsFormatContext& context, const void* value);
int CvsFormatArgWCharArray(CvsFormatContext& context, const void* value);
int CvsFormatArgChar16Array(CvsFormatContext& context, const void* value);

template <class T>
int CvsFormatArgIntegerT(CvsFormatContext& context, const void* value) {
  if (value == nullptr) {
    if constexpr (std::is_same_v<T, char>) context.fieldFormat->flags |= kCvsFmtChar;
    return 0;
  }
  const T v = *static_cast<const T*>(value);
  CvsFormatInteger rec;
  rec.size = sizeof(T);
  rec.isSigned = std::is_signed_v<T>;
  rec.value = rec.isSigned ? static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
  FormatIntegerArg(context, rec);
  return 0;
}

struct CvsFormatArg {
  const void* value = nullptr;
  CvsFormatCallback callback = nullptr;

  constexpr CvsFormatArg() = default;
  constexpr CvsFormatArg(const void* v, CvsFormatCallback cb) : value(v), callback(cb) {}

  CvsFormatArg(const CvsStatusArg& s) : value(&s.value), callback(CvsFormatArgStatus) {}
  CvsFormatArg(const bool& b) : value(&b), callback(CvsFormatArgBool) {}
  CvsFormatArg(const float& f) : value(&f), callback(CvsFormatArgFloat) {}
  CvsFormatArg(const double& d) : value(&d), callback(CvsFormatArgDouble) {}
  CvsFormatArg(const long double& d) : value(&d), callback(CvsFormatArgLongDouble) {}
  CvsFormatArg(const std::string& s) : value(&s), callback(CvsFormatArgStdString) {}
  CvsFormatArg(const std::wstring& s) : value(&s), callback(CvsFormatArgStdWString) {}
  CvsFormatArg(const std::u16string& s) : value(&s), callback(CvsFormatArgStdU16String) {}
  CvsFormatArg(const GUID& g) : value(&g), callback(CvsFormatArgGuid) {}
  CvsFormatArg(const std::nullptr_t&) : value(&kNullString), callback(CvsFormatArgString) {}

  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  CvsFormatArg(const T& v) : value(&v), callback(IntegerCallback<T>()) {}

  // Pointers: character pointers are strings, every other pointer a handle.
  template <class T>
  CvsFormatArg(T* const& p) : value(&p), callback(PointerCallback<T>()) {}

  template <size_t N>
  CvsFormatArg(const char (&s)[N]) : value(s), callback(CvsFormatArgCharArray) {}
  template <size_t N>
  CvsFormatArg(const wchar_t (&s)[N]) : value(s), callback(CvsFormatArgWCharArray) {}
  template <size_t N>
  CvsFormatArg(const char16_t (&s)[N]) : value(s), callback(CvsFormatArgChar16Array) {}

 private:
  static inline const char* const kNullString = nullptr;

  template <class T>
  static constexpr CvsFormatCallback IntegerCallback() {
    if constexpr (std::is_same_v<T, int32_t>) return CvsFormatArgInt32;
    else if constexpr (std::is_same_v<T, uint32_t>) return CvsFormatArgUInt32;
    else if constexpr (std::is_same_v<T, int64_t>) return CvsFormatArgInt64;
    else if constexpr (std::is_same_v<T, uint64_t>) return CvsFormatArgUInt64;
    else return CvsFormatArgIntegerT<T>;
  }
  template <class T>
  static constexpr CvsFormatCallback PointerCallback() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, char>) return CvsFormatArgString;
    else if constexpr (std::is_same_v<U, char16_t>) return CvsFormatArgWString;
    else if constexpr (std::is_same_v<U, wchar_t>) return CvsFormatArgWideString;
    else return CvsFormatArgHandle;
  }
};

template <class CharT>
class CvsFormatterImplT;

// The output window {cursor, end, count}: every produced character counts;
// it is stored only while cursor < end. A null cursor and end make a
// measuring pass.
template <>
class CvsFormatterImplT<char> : public CvsFormatterBase {
 public:
  CvsFormatterImplT(char* cursor, char* end) : cursor_(cursor), end_(end) {}

  // Starts a new window with a zero count.
  void Reset(char* cursor, char* end) {
    cursor_ = cursor;
    end_ = end;
    count_ = 0;
  }
  uint64_t Count() const { return count_; }
  char* Cursor() const { return cursor_; }

  void FormatWString(const char16_t* text, const CvsFormatSpec& fieldFormat) override;
  void FormatWString(const wchar_t* text, const CvsFormatSpec& fieldFormat) override;
  void FormatString(const char* text, const CvsFormatSpec& fieldFormat) override;
  void PutString(const char* text) override;
  void PutChar(char c) override { Put(c); }
  void FormatInteger(const CvsFormatInteger& value, const CvsFormatSpec& fieldFormat) override;
  void FormatLongDouble(long double value, const CvsFormatSpec& fieldFormat) override;
  void FormatDouble(double value, const CvsFormatSpec& fieldFormat) override;
  void FormatFloat(float value, const CvsFormatSpec& fieldFormat) override;

 protected:
  void Put(char c) {
    ++count_;
    if (cursor_ < end_) *cursor_++ = c;
  }
  void PutN(char c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  void PutRange(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
  // Writes prefix (sign or "0x") and body padded to the field format's width.
  void Pad(const char* prefix, size_t prefixLen, const char* body, size_t bodyLen, const CvsFormatSpec& fieldFormat,
           bool numeric);
  template <class T>
  void FormatFloating(T value, const CvsFormatSpec& fieldFormat);
  template <class C>
  void FormatWide(const C* text, const CvsFormatSpec& fieldFormat);

  char* cursor_ = nullptr;
  char* end_ = nullptr;
  uint64_t count_ = 0;
};

template <class CharT>
class CvsFormatterT;

template <>
class CvsFormatterT<char> final : public CvsFormatterImplT<char> {
 public:
  using CvsFormatterImplT<char>::CvsFormatterImplT;

  // Expands format against args into the window and returns the length of
  // the full text (also when it was cut). Stores one terminating null at the
  // cursor when the cursor is not null, without testing it against end: the
  // caller leaves one byte behind end.
  uint64_t FormatArgs(const char* format, const CvsFormatArg* args, uint32_t count);

  // Whether problems in the format are reported (on by default).
  void SetReportProblems(bool on) { report_ = on; }

 private:
  bool report_ = true;
};

uint64_t FormatArgs(CvsFormatterT<char>& formatter, const char* format, const CvsFormatArg* args, uint32_t count);

// Two passes over one formatter: measure, size the string, fill it.
std::string CvsFormatArgsToString(const char* format, const CvsFormatArg* args, uint32_t count);

template <class... A>
std::string CvsFormatToString(const char* format, const A&... args) {
  const std::array<CvsFormatArg, sizeof...(A)> list{CvsFormatArg(args)...};
  return CvsFormatArgsToString(format, list.data(), static_cast<uint32_t>(list.size()));
}

// Formats into a fixed formatter window; returns the full length.
template <class... A>
uint64_t CvsFormat(CvsFormatterT<char>& formatter, const char* format, const A&... args) {
  const std::array<CvsFormatArg, sizeof...(A)> list{CvsFormatArg(args)...};
  return formatter.FormatArgs(format, list.data(), static_cast<uint32_t>(list.size()));
}

}  // namespace corvash
