/*
 * Expands a format string with replacement fields into a counted output window. FormatArgs walks
 * the format once: plain characters go straight out, and each field fills one shared field format,
 * first from the argument type's default flags and then from the field's own text, before the
 * argument's callback converts the value. Callbacks reach the output only through the formatter in
 * the context, where the numeric and text writers build their pieces in small stack buffers and
 * end in the same counting Put. Problems in a format are reported to the debugger output, and the
 * walk goes on with the next character. CvsFormatArgsToString runs the walk twice with unchanged
 * arguments, once to measure and once to fill.
 */
#include "support/CvsFormatter.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/CvsDebug.h"

namespace corvash {
namespace {

constexpr const char* kFormatArgsName = "corvash::CvsFormatterT<char>::FormatArgs";
// Written for a null string pointer of any character width, without the padding or alignment of
// the field.
constexpr const char* kNullText = "<<nullptr>>";

// Plain comparisons keep these tests independent of the locale and valid for negative char values,
// which the <cctype> functions do not accept.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlign(char c) { return c == '<' || c == '=' || c == '>' || c == '^'; }

// Decimal digits with saturation at max (an index or width never wraps).
uint32_t ParseDecimal(const char*& p, uint32_t max) {
  uint32_t v = 0;
  while (IsDigit(*p)) {
    const uint32_t d = static_cast<uint32_t>(*p - '0');
    // The test runs before the multiplication, so v * 10 + d cannot pass max. With max 65535,
    // "70000" reaches v = 7000 and d = 0; 7000 > 6553, so v becomes 65535 and stays there. The
    // remaining digits are still consumed, which leaves p behind the whole number.
    v = (v > (max - d) / 10) ? max : v * 10 + d;
    ++p;
  }
  return v;
}

// Parses one field format at p (just after ":"). Returns 0, 1 (unsupported type
// character, its code in *bad) or 2 (the format ended inside the field format).
int ParseFormatSpec(const char*& p, CvsFormatSpec& fieldFormat, int* bad) {
  // Fill and align.
  if (p[0] != '\0' && IsAlign(p[1])) {
    // The second character is tested first, so an alignment character can itself be the fill:
    // "=>8" means fill '=' and align '>'. The test for the terminator keeps p[1] inside the
    // string.
    fieldFormat.fill = p[0];
    fieldFormat.align = p[1];
    p += 2;
  } else if (IsAlign(p[0])) {
    fieldFormat.fill = ' ';
    fieldFormat.align = p[0];
    ++p;
  }
  // Sign.
  if (*p == ' ' || *p == '+' || *p == '-') fieldFormat.sign = *p++;
  // Alternate form.
  if (*p == '#') {
    fieldFormat.flags |= kCvsFmtAlternate;
    ++p;
  }
  // Zero padding.
  if (*p == '0') {
    // A zero replaces an explicit fill but keeps an explicit alignment. Without one, '=' puts the
    // zeros between sign and digits: "{:05}" writes -42 as "-0042", while "{:<05}" writes 42 as
    // "42000".
    fieldFormat.fill = '0';
    if (fieldFormat.align == 0) fieldFormat.align = '=';
    ++p;
  }
  // Width.
  if (IsDigit(*p)) fieldFormat.width = static_cast<uint16_t>(ParseDecimal(p, 0xFFFF));
  // Grouping.
  if (*p == '\'' || *p == ',' || *p == '_') fieldFormat.grouping = *p++;
  // Precision.
  if (*p == '.') {
    // A point without digits means precision 0. The flag is what tells that apart from no
    // precision at all, for which FormatFloating uses six digits.
    ++p;
    fieldFormat.precision = static_cast<uint16_t>(ParseDecimal(p, 0xFFFF));
    fieldFormat.flags |= kCvsFmtPrecision;
  }
  // Type.
  const char t = *p;
  switch (t) {
    case '\0':
      return 2;
    // Neither character is consumed: FormatArgs must see the '}' itself to close the field, and it
    // skips blanks.
    case '}':
    case ' ':
      return 0;
    case 'x':
      // With '#', hex is also padded to the full width of the type, so "{:#x}" writes a 4-byte 255
      // as 0x000000ff and "{:x}" writes it as ff.
      fieldFormat.flags |= kCvsFmtHex;
      if (fieldFormat.flags & kCvsFmtAlternate) fieldFormat.flags |= kCvsFmtFullWidth;
      break;
    case 'X':
      fieldFormat.flags |= kCvsFmtHex | kCvsFmtUpper;
      if (fieldFormat.flags & kCvsFmtAlternate) fieldFormat.flags |= kCvsFmtFullWidth;
      break;
    case 'd':
    case 'n':
      // Removes the hex default that a status or handle callback set earlier. The alternate and
      // full-width flags may stay, since the decimal branch of FormatInteger does not look at
      // them.
      fieldFormat.flags &= static_cast<uint16_t>(~kCvsFmtHex);
      break;
    case 'c':
      fieldFormat.flags |= kCvsFmtChar;
      break;
    case 's':
      fieldFormat.flags |= kCvsFmtString;
      break;
    case 'e':
    case 'f':
    case 'g':
    case 'E':
    case 'F':
    case 'G':
      break;
    default:
      // The character is consumed, so the caller continues behind it and the field can still be
      // closed and converted.
      ++p;
      *bad = static_cast<unsigned char>(t);
      return 1;
  }
  ++p;
  return 0;
}

// Digits of an unsigned decimal number, right to left, with a separator
// every three digits; returns the first character.
char* DecimalDigits(uint64_t v, char* end, char grouping) {
  // The caller provides the room: 20 digits and 6 separators at most for 64 bits. No terminator is
  // stored; the length is end minus the result. The loop body runs at least once, so 0 gives "0".
  char* p = end;
  unsigned n = 0;
  do {
    // The separator goes in just before a further digit is written, so none can lead the number:
    // 1234567 with ',' gives "1,234,567".
    if (grouping && n > 0 && n % 3 == 0) *--p = grouping;
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
    ++n;
  } while (v != 0);
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers

void CvsFormatterImplT<char>::Pad(const char* prefix, size_t prefixLen, const char* body, size_t bodyLen,
                                  const CvsFormatSpec& fieldFormat, bool numeric) {
  const size_t total = prefixLen + bodyLen;
  // A text longer than the width is written whole; the width is a minimum and cuts nothing. The
  // test also keeps the unsigned subtraction from wrapping.
  const size_t diff = fieldFormat.width > total ? fieldFormat.width - total : 0;
  const char fill = fieldFormat.fill ? fieldFormat.fill : ' ';
  char align = fieldFormat.align;
  // Text has no sign to pad behind, so '=' is treated as right alignment.
  if (!numeric && align == '=') align = '>';
  switch (align) {
    case '<':
      PutRange(prefix, prefixLen);
      PutRange(body, bodyLen);
      PutN(fill, diff);
      break;
    case '=':
      PutRange(prefix, prefixLen);
      PutN(fill, diff);
      PutRange(body, bodyLen);
      break;
    case '^':
      // An odd remainder goes to the right: a difference of 5 puts 2 fill characters before the
      // text and 3 after it.
      PutN(fill, diff / 2);
      PutRange(prefix, prefixLen);
      PutRange(body, bodyLen);
      PutN(fill, diff - diff / 2);
      break;
    // Covers '>' and no alignment, so strings as well as numbers are right-aligned unless the
    // field says otherwise.
    default:
      PutN(fill, diff);
      PutRange(prefix, prefixLen);
      PutRange(body, bodyLen);
      break;
  }
}

void CvsFormatterImplT<char>::PutString(const char* text) {
  if (text == nullptr) text = kNullText;
  for (; *text; ++text) Put(*text);
}

void CvsFormatterImplT<char>::FormatString(const char* text, const CvsFormatSpec& fieldFormat) {
  if (text == nullptr) {
    PutString(kNullText);
    return;
  }
  Pad("", 0, text, strlen(text), fieldFormat, false);
}

template <class C>
void CvsFormatterImplT<char>::FormatWide(const C* text, const CvsFormatSpec& fieldFormat) {
  if (text == nullptr) {
    PutString(kNullText);
    return;
  }
  size_t len = 0;
  while (text[len]) ++len;
  const size_t diff = fieldFormat.width > len ? fieldFormat.width - len : 0;
  const char fill = fieldFormat.fill ? fieldFormat.fill : ' ';
  // Follows the rules of Pad for text: right-aligned by default and for '=', with the odd fill
  // character on the right when centred. Pad itself takes only char bodies.
  size_t before = diff, after = 0;
  if (fieldFormat.align == '<') {
    before = 0;
    after = diff;
  } else if (fieldFormat.align == '^') {
    before = diff / 2;
    after = diff - before;
  }
  PutN(fill, before);
  for (size_t i = 0; i < len; ++i) {
    // Widening to unsigned first turns a negative wchar_t into a large number, which then becomes
    // '?'. Codes 128 to 255 are stored as one byte each.
    const auto c = static_cast<uint32_t>(text[i]);
    Put(c > 255 ? '?' : static_cast<char>(c));
  }
  PutN(fill, after);
}

void CvsFormatterImplT<char>::FormatWString(const char16_t* text, const CvsFormatSpec& fieldFormat) {
  FormatWide(text, fieldFormat);
}

void CvsFormatterImplT<char>::FormatWString(const wchar_t* text, const CvsFormatSpec& fieldFormat) {
  FormatWide(text, fieldFormat);
}

void CvsFormatterImplT<char>::FormatInteger(const CvsFormatInteger& value, const CvsFormatSpec& fieldFormat) {
  // Digits are built from the end backwards. The longest case is decimal, 20 digits with 6
  // separators; hex needs at most 16 digits and a few separators. Sign or "0x" is kept apart so
  // that Pad can put fill between it and the digits.
  char buffer[32];
  char* const end = buffer + sizeof buffer;
  char* p = end;
  char prefix[2];
  size_t prefixLen = 0;
  // Keeps the size within 1 to 8, which the mask shift and the digit count below rely on.
  const unsigned size = value.size == 0 ? 1 : (value.size > 8 ? 8 : value.size);

  if (fieldFormat.flags & kCvsFmtHex) {
    // Signed values arrive sign-extended to 64 bits, so the upper part is cut to the type's size:
    // a 2-byte -1 prints as ffff. Size 8 is handled apart because a shift by 64 is undefined.
    const uint64_t mask = size >= 8 ? ~0ull : ((1ull << (size * 8)) - 1);
    uint64_t x = value.value & mask;
    const char* digits = (fieldFormat.flags & kCvsFmtUpper) ? "0123456789ABCDEF" : "0123456789abcdef";
    // Groups are four digits for types up to 4 bytes and eight for 8-byte types: 0x12345678 in 4
    // bytes with '_' gives 1234_5678.
    const unsigned group = size < 4 ? 4 : size;
    const unsigned minDigits = (fieldFormat.flags & kCvsFmtFullWidth) ? size * 2 : 1;
    unsigned n = 0;
    do {
      if (fieldFormat.grouping && n > 0 && n % group == 0) *--p = fieldFormat.grouping;
      *--p = digits[x & 0xF];
      x >>= 4;
      ++n;
    } while (x != 0 || n < minDigits);
    if (fieldFormat.flags & kCvsFmtAlternate) {
      // The prefix stays lower-case for type 'X' too; only the digits change case.
      prefix[0] = '0';
      prefix[1] = 'x';
      prefixLen = 2;
    }
  } else {
    const bool negative = value.isSigned && static_cast<int64_t>(value.value) < 0;
    // Unsigned negation is defined for every value, including the smallest int64_t, whose
    // magnitude 9223372036854775808 has no signed counterpart.
    const uint64_t magnitude = negative ? (0 - value.value) : value.value;
    p = DecimalDigits(magnitude, end, fieldFormat.grouping);
    if (negative) {
      prefix[0] = '-';
      prefixLen = 1;
    } else if (fieldFormat.sign == '+' || fieldFormat.sign == ' ') {
      prefix[0] = fieldFormat.sign;
      prefixLen = 1;
    }
  }
  Pad(prefix, prefixLen, p, static_cast<size_t>(end - p), fieldFormat, true);
}

template <class T>
void CvsFormatterImplT<char>::FormatFloating(T value, const CvsFormatSpec& fieldFormat) {
  if (std::isnan(value)) {
    Pad("", 0, "nan", 3, fieldFormat, true);
    return;
  }
  if (std::isinf(value)) {
    Pad(value < 0 ? "-" : "", value < 0 ? 1 : 0, "inf", 3, fieldFormat, true);
    return;
  }
  const T magnitude = value < 0 ? -value : value;
  // Bounds the magnitude before the conversion to uint64_t, which is undefined for values out of
  // range, and leaves room for the carry that rounding may add. The replacement text carries
  // neither sign nor padding.
  if (magnitude > static_cast<T>(9.0e18f)) {
    PutString("<<overflow>>");
    return;
  }
  // Decided before rounding, so -0.001 with precision 2 prints as "-0.00".
  const bool negative = value < 0;  // negative zero writes no sign

  uint64_t integer = static_cast<uint64_t>(magnitude);
  const T fraction = magnitude - static_cast<T>(integer);
  unsigned precision = (fieldFormat.flags & kCvsFmtPrecision) ? fieldFormat.precision : 6;
  // The cap keeps unit and digits within 64 bits and also bounds the frac array below.
  if (precision > kCvsFmtMaxPrecision) precision = kCvsFmtMaxPrecision;

  T scaled = fraction;
  uint64_t unit = 1;
  unsigned k = precision;
  // Steps of 1000 need fewer multiplications, and so fewer floating-point roundings, than steps of
  // 10. Afterwards unit is 10 to the power of precision; precision 7 takes two steps of 1000 and
  // one of 10.
  for (; k >= 3; k -= 3) {
    scaled *= static_cast<T>(1000);
    unit *= 1000;
  }
  for (; k > 0; --k) {
    scaled *= static_cast<T>(10);
    unit *= 10;
  }
  uint64_t digits = static_cast<uint64_t>(scaled + static_cast<T>(0.5));
  // Without the carry, 0.999 with precision 2 would break: 99.9 + 0.5 truncates to 100, which does
  // not fit two digits. It becomes integer 1 and digits 0, giving "1.00". With precision 0, unit
  // is 1, so 2.5 becomes 3 here.
  if (digits >= unit) {  // rounding reached a whole unit
    ++integer;
    digits = 0;
  }

  // At most 31 characters of the text are kept (sign included).
  char text[31];
  size_t len = 0;
  auto append = [&](char c) {
    // Characters beyond the buffer are dropped, so a very long number loses its last fraction
    // digits without being rounded again.
    if (len < sizeof text) text[len++] = c;
  };
  char number[32];
  char* const numberEnd = number + sizeof number;
  const char* q = DecimalDigits(integer, numberEnd, fieldFormat.grouping);
  for (; q < numberEnd; ++q) append(*q);
  if (precision > 0) {
    append('.');
    char frac[kCvsFmtMaxPrecision];
    // Filling from the right over the full precision keeps leading zeros: 1.05 with precision 2
    // has digits = 5 and writes "05".
    for (unsigned i = precision; i > 0; --i) {
      frac[i - 1] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    for (unsigned i = 0; i < precision; ++i) append(frac[i]);
  }
  const size_t signLen = negative ? 1 : 0;
  // The sign is not in text but counts towards the limit, so a negative number keeps at most 30
  // other characters.
  if (signLen + len > sizeof text) len = sizeof text - signLen;
  Pad("-", signLen, text, len, fieldFormat, true);
}

void CvsFormatterImplT<char>::FormatLongDouble(long double value, const CvsFormatSpec& fieldFormat) {
  // Takes the double path, so any precision a long double has beyond double is dropped.
  FormatFloating<double>(static_cast<double>(value), fieldFormat);
}

void CvsFormatterImplT<char>::FormatDouble(double value, const CvsFormatSpec& fieldFormat) {
  FormatFloating<double>(value, fieldFormat);
}

void CvsFormatterImplT<char>::FormatFloat(float value, const CvsFormatSpec& fieldFormat) {
  // Scales in float arithmetic, so later fraction digits can differ from those of the same value
  // passed as a double.
  FormatFloating<float>(value, fieldFormat);
}

// ---------------------------------------------------------------------------
// FormatArgs

uint64_t CvsFormatterT<char>::FormatArgs(const char* format, const CvsFormatArg* args, uint32_t count) {
  if (format == nullptr) format = "";
  // Without an argument array the count must be zero, because every access to args below is
  // guarded by count alone.
  if (args == nullptr) count = 0;
  const char* prog = CvsGetProgramName();
  const bool report = report_;

  // current is the argument the next field takes; highest is one more than the largest index
  // handled so far.
  uint32_t current = 0;
  uint32_t highest = 0;
  bool inField = false;
  bool defaultsApplied = false;
  CvsFormatSpec fieldFormat;
  CvsFormatContext context{this, &fieldFormat};

  auto applyDefaults = [&]() {
    // Defaults must be in place before the field's text is parsed, so that 'd' can take the hex
    // flag off again. They run once per field: a second call at the closing bracket would OR that
    // flag back in.
    if (!defaultsApplied && current < count && args[current].callback) {
      args[current].callback(context, nullptr);
      defaultsApplied = true;
    }
  };

  const char* p = format;
  while (*p) {
    const char c = *p;
    if (!inField) {
      if (c == '{') {
        // Doubled brackets are literals only outside a field; inside one, '{' is reported as an
        // unexpected character.
        if (p[1] == '{') {
          Put('{');
          p += 2;
          continue;
        }
        inField = true;
        // Starts each field from a clean format, so nothing carries over from the previous one.
        fieldFormat = CvsFormatSpec{};
        defaultsApplied = false;
        ++p;
      } else if (c == '}') {
        if (p[1] == '}') {
          Put('}');
          p += 2;
          continue;
        }
        if (report) {
          CvsDebugPrint("%s: WARNING: %s: Discarding unexpected closing bracket }. FormatString follows, %u arguments.\n",
                        prog, kFormatArgsName, count);
          // The format string goes out in a call of its own, because each call is cut at 511
          // characters, and as a "%s" argument, so percent signs in it are not interpreted.
          CvsDebugPrint("%s\n", format);
        }
        ++p;
      } else {
        Put(c);
        ++p;
      }
      continue;
    }

    // Inside a replacement field.
    if (IsBlank(c)) {
      ++p;
    } else if (IsDigit(c)) {
      // A number too large for 32 bits saturates at UINT32_MAX, which cannot be below count and so
      // is handled as invalid.
      const uint32_t index = ParseDecimal(p, UINT32_MAX);
      if (index < count) {
        // An explicit index also moves the sequence: in "{1}{}" the second field takes argument 2.
        // An invalid index leaves current alone, so "{7}" as the first of two arguments' fields
        // writes argument 0.
        current = index;
      } else if (report) {
        CvsDebugPrint("%s: ERROR: %s: Index=%u is an invalid index specification. FormatString follows, %u arguments.\n",
                      prog, kFormatArgsName, index, count);
        CvsDebugPrint("%s\n", format);
      }
    } else if (c == ':') {
      ++p;
      applyDefaults();
      // "{:}" behaves like "{}", with the type's defaults only.
      if (*p != '}') {
        int bad = 0;
        // For result 2, p stands on the terminator: the loop ends with the field still open, its
        // argument is not written, and the missing bracket is reported as well.
        const int r = ParseFormatSpec(p, fieldFormat, &bad);
        if (r == 1 && report) {
          CvsDebugPrint("%s: WARNING: %s: Ignoring unsupported format specifier %d. FormatString follows, %u arguments.\n",
                        prog, kFormatArgsName, bad, count);
          CvsDebugPrint("%s\n", format);
        } else if (r == 2 && report) {
          CvsDebugPrint("%s: ERROR: %s: Incomplete format specification. FormatString follows, %u arguments.\n", prog,
                        kFormatArgsName, count);
          CvsDebugPrint("%s\n", format);
        }
      }
    } else if (c == '}') {
      ++p;
      inField = false;
      if (current < count) {
        // Has an effect only for a field without ':', where the defaults have not been applied
        // yet.
        applyDefaults();
        const int r = args[current].callback ? args[current].callback(context, args[current].value) : 1;
        if (r != 0 && report) {
          CvsDebugPrint("%s: ERROR: %s: Conversion of argument %u failed. FormatString follows, %u arguments.\n", prog,
                        kFormatArgsName, current, count);
          CvsDebugPrint("%s\n", format);
        }
        // The argument counts as used even when its conversion failed, so later fields stay in
        // step with their arguments.
        ++current;
        if (current > highest) highest = current;
      } else if (report) {
        CvsDebugPrint("%s: ERROR: %s: No argument for {} replacement field. FormatString follows, %u arguments.\n",
                      prog, kFormatArgsName, count);
        CvsDebugPrint("%s\n", format);
      }
    } else {
      if (report) {
        CvsDebugPrint(
            "%s: WARNING: %s: Ignoring unexpected character %d within {} replacement field. FormatString follows, %u "
            "arguments.\n",
            prog, kFormatArgsName, static_cast<unsigned char>(c), count);
        CvsDebugPrint("%s\n", format);
      }
      ++p;
    }
  }

  // The terminator is not part of the count. In a measuring pass the cursor is null and nothing is
  // stored.
  if (cursor_ != nullptr) *cursor_ = '\0';
  // Compares positions, not the number of arguments used: "{2}" with three arguments reports
  // nothing, although 0 and 1 were never written.
  if (highest < count && report) {
    CvsDebugPrint("%s: ERROR: %s: More arguments than {} replacement fields. FormatString follows, %u arguments.\n",
                  prog, kFormatArgsName, count);
    CvsDebugPrint("%s\n", format);
  }
  if (inField && report) {
    CvsDebugPrint("%s: ERROR: %s: Missing closing bracket }. FormatString follows, %u arguments.\n", prog,
                  kFormatArgsName, count);
    CvsDebugPrint("%s\n", format);
  }
  // The count runs on from the last Reset or construction, so a formatter used for several calls
  // returns the sum of their lengths.
  return count_;
}

uint64_t FormatArgs(CvsFormatterT<char>& formatter, const char* format, const CvsFormatArg* args, uint32_t count) {
  return formatter.FormatArgs(format, args, count);
}

std::string CvsFormatArgsToString(const char* format, const CvsFormatArg* args, uint32_t count) {
  CvsFormatterT<char> formatter(nullptr, nullptr);
  const uint64_t length = formatter.FormatArgs(format, args, count);
  // The string's own terminator behind its last character is the extra byte in which FormatArgs
  // stores its null. If an argument grew between the passes, the text would be cut at this length,
  // not overrun.
  std::string text(static_cast<size_t>(length), '\0');
  // The second pass writes the same text; its problems were reported by the first.
  formatter.Reset(text.data(), text.data() + text.size());
  formatter.SetReportProblems(false);
  formatter.FormatArgs(format, args, count);
  return text;
}

// ---------------------------------------------------------------------------
// Argument callbacks

void FormatIntegerArg(CvsFormatContext& context, const CvsFormatInteger& value) {
  if (context.fieldFormat->flags & kCvsFmtChar) {
    char text[5];
    // Only the low byte is used, whatever the integer's size. It is unsigned so that the shift
    // below yields an index from 0 to 15.
    const auto b = static_cast<unsigned char>(value.value & 0xFF);
    if (b == 0) {
      // The text is passed on as a C string, so a raw zero byte would end it and print nothing.
      text[0] = '\\';
      text[1] = '0';
      text[2] = '\0';
    } else if (b < 32 || b > 127) {
      static const char kHex[] = "0123456789abcdef";
      // A newline (10) comes out as \x0a. With the terminator this is the longest form and fills
      // all five bytes.
      text[0] = '\\';
      text[1] = 'x';
      text[2] = kHex[b >> 4];
      text[3] = kHex[b & 0xF];
      text[4] = '\0';
    } else {
      text[0] = static_cast<char>(b);
      text[1] = '\0';
    }
    context.formatter->FormatString(text, *context.fieldFormat);
    return;
  }
  context.formatter->FormatInteger(value, *context.fieldFormat);
}

int CvsFormatArgStatus(CvsFormatContext& context, const void* value) {
  if (value == nullptr) {
    // Makes hex with "0x" and all digits the default for "{}". The field's own text is parsed
    // afterwards and can still change it.
    context.fieldFormat->flags |= kCvsFmtHex | kCvsFmtFullWidth | kCvsFmtAlternate;
    return 0;
  }
  const CVSSTATUS status = *static_cast<const CVSSTATUS*>(value);
  // The field format applies to the number alone; the name follows unpadded. "{:12}" puts two
  // blanks before the ten characters of 0xee000003.
  FormatIntegerArg(context, CvsFormatInteger{status, 4, false});
  context.formatter->PutChar('(');
  context.formatter->PutString(CvsStatusToName(status));
  context.formatter->PutChar(')');
  return 0;
}

int CvsFormatArgHandle(CvsFormatContext& context, const void* value) {
  if (value == nullptr) {
    context.fieldFormat->flags |= kCvsFmtHex | kCvsFmtFullWidth | kCvsFmtAlternate;
    return 0;
  }
  uintptr_t bits = 0;
  // Copying the bytes avoids reading a pointer object through an unrelated integer type, which the
  // aliasing rules forbid.
  memcpy(&bits, value, sizeof bits);  // the value is a pointer object of any pointer type
  context.formatter->FormatInteger(CvsFormatInteger{bits, sizeof(void*), false}, *context.fieldFormat);
  return 0;
}

int CvsFormatArgUInt32(CvsFormatContext& context, const void* value) {
  // Like the three functions below, this leaves the null query to the template, which sets no
  // default flags for these types, so "{}" prints decimal.
  return CvsFormatArgIntegerT<uint32_t>(context, value);
}
int CvsFormatArgInt32(CvsFormatContext& context, const void* value) {
  return CvsFormatArgIntegerT<int32_t>(context, value);
}
int CvsFormatArgInt64(CvsFormatContext& context, const void* value) {
  return CvsFormatArgIntegerT<int64_t>(context, value);
}
int CvsFormatArgUInt64(CvsFormatContext& context, const void* value) {
  return CvsFormatArgIntegerT<uint64_t>(context, value);
}

int CvsFormatArgBool(CvsFormatContext& context, const void* value) {
  // A null value only asks for default flags, and this type has none. The callbacks below answer
  // in the same way.
  if (value == nullptr) return 0;
  context.formatter->FormatString(*static_cast<const bool*>(value) ? "true" : "false", *context.fieldFormat);
  return 0;
}

int CvsFormatArgString(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  const char* text;
  // value is the address of the caller's pointer, so the text is one level further away. In the
  // array callbacks value already is the text.
  memcpy(&text, value, sizeof text);  // a char* or const char* object
  context.formatter->FormatString(text, *context.fieldFormat);
  return 0;
}

int CvsFormatArgStdString(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  // Passing c_str() means that output stops at the first null character inside the string. The
  // wide string callbacks share this limit.
  context.formatter->FormatString(static_cast<const std::string*>(value)->c_str(), *context.fieldFormat);
  return 0;
}

int CvsFormatArgWString(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  const char16_t* text;
  memcpy(&text, value, sizeof text);
  context.formatter->FormatWString(text, *context.fieldFormat);
  return 0;
}

int CvsFormatArgWideString(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  const wchar_t* text;
  memcpy(&text, value, sizeof text);
  context.formatter->FormatWString(text, *context.fieldFormat);
  return 0;
}

int CvsFormatArgStdWString(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  context.formatter->FormatWString(static_cast<const std::wstring*>(value)->c_str(), *context.fieldFormat);
  return 0;
}

int CvsFormatArgStdU16String(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  context.formatter->FormatWString(static_cast<const std::u16string*>(value)->c_str(), *context.fieldFormat);
  return 0;
}

int CvsFormatArgCharArray(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  // Reads up to the first null, not to the array's declared length, so the array must contain a
  // terminator.
  context.formatter->FormatString(static_cast<const char*>(value), *context.fieldFormat);
  return 0;
}

int CvsFormatArgWCharArray(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  context.formatter->FormatWString(static_cast<const wchar_t*>(value), *context.fieldFormat);
  return 0;
}

int CvsFormatArgChar16Array(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  context.formatter->FormatWString(static_cast<const char16_t*>(value), *context.fieldFormat);
  return 0;
}

int CvsFormatArgGuid(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  const GUID& g = *static_cast<const GUID*>(value);
  // The braced text has 38 characters: 32 hex digits, four hyphens and two braces, plus the
  // terminator.
  char text[40];
  // Widened to unsigned so that the arguments match the %X and %x conversions whatever integer
  // types the GUID fields have.
  const unsigned d1 = g.Data1, d2 = g.Data2, d3 = g.Data3;
  const uint8_t* b = g.Data4;
  if (context.fieldFormat->flags & kCvsFmtUpper) {
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2, d3, b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7]);
  } else {
    snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", d1, d2, d3, b[0], b[1], b[2],
             b[3], b[4], b[5], b[6], b[7]);
  }
  // The text is written as an argument, not parsed as a format, so its braces need no doubling.
  // Width and alignment apply to the whole GUID.
  context.formatter->FormatString(text, *context.fieldFormat);
  return 0;
}

int CvsFormatArgFloat(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  context.formatter->FormatFloat(*static_cast<const float*>(value), *context.fieldFormat);
  return 0;
}

int CvsFormatArgDouble(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  context.formatter->FormatDouble(*static_cast<const double*>(value), *context.fieldFormat);
  return 0;
}

int CvsFormatArgLongDouble(CvsFormatContext& context, const void* value) {
  if (value == nullptr) return 0;
  context.formatter->FormatLongDouble(*static_cast<const long double*>(value), *context.fieldFormat);
  return 0;
}

}  // namespace corvash
