#include "support/CvsFormatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/win32/DebugOutput.h"
#include "support/CvsDebug.h"

namespace {

using corvash::CvsFormatArg;
using corvash::CvsFormatterT;
using corvash::CvsFormatToString;
using corvash::CvsStatusArg;

// Collects the debugger output (the formatter's diagnostics).
class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_output::SetHook([this](const std::string& text) { diagnostics.push_back(text); });
  }
  // The hook refers to this fixture, so it is removed before the object goes away.
  void TearDown() override { debug_output::SetHook(nullptr); }
  std::vector<std::string> diagnostics;
};

struct Case {
  std::string actual;
  const char* expected;
};

TEST_F(FormatterTest, FieldRules) {
  // With "#" and no width, hexadecimal is padded to the size of the type, two digits per byte, so
  // 255 in 32 bits gives 0x and eight digits. An explicit width counts the prefix: "{:#010x}" also
  // ends up with eight digits.
  const uint32_t u255 = 255;
  // Numbers and text are both right-aligned by default. "=" puts the fill between sign and digits,
  // so -5 in width 6 gets four stars after the minus. Centering gives the odd fill character to
  // the right: width 7 leaves 5, split into 2 and 3.
  const int32_t minus5 = -5, plus5 = 5, seven = 7;
  const uint32_t million = 1234567;
  // The magnitude of this value is one more than the largest int64_t, so negating it as a signed
  // number would overflow.
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  // The separator in hexadecimal splits a number at half its type's width: after four digits from
  // the right for 32 bits, after eight for 64 bits. Decimal groups are three digits.
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  const uint16_t u16 = 0xBEEF;
  // Cutting to one byte gives 0xff; plain promotion to int would show ffffffff.
  const int8_t i8 = -1;
  // An explicit index also moves the position for the next empty field: "{1}{}" prints arguments 1
  // and 2, and "{2}{0}{}" prints 2, 0 and 1. A null string prints its marker without padding,
  // whatever the width. Wide characters up to 0xFF are kept as one byte and others become "?", so
  // one wide character always fills one column.
  const Case cases[] = {
      {CvsFormatToString("plain text"), "plain text"},
      {CvsFormatToString("{{}}"), "{}"},
      {CvsFormatToString("{{{}}}", 1), "{1}"},
      {CvsFormatToString("{:#x}", u255), "0x000000ff"},
      {CvsFormatToString("{:08x}", u255), "000000ff"},
      {CvsFormatToString("{:x}", u255), "ff"},
      {CvsFormatToString("{:X}", u255), "FF"},
      {CvsFormatToString("{:#X}", u255), "0x000000FF"},
      {CvsFormatToString("{:#010x}", 1u), "0x00000001"},
      {CvsFormatToString("{:x}", int32_t{-1}), "ffffffff"},   // cut to the type's size, no sign
      {CvsFormatToString("{:x}", u16), "beef"},
      {CvsFormatToString("{:#x}", i8), "0xff"},
      {CvsFormatToString("{:_x}", 0x12345678u), "1234_5678"},
      {CvsFormatToString("{:#_x}", uint64_t{0xABCDEF0123}), "0x000000ab_cdef0123"},
      {CvsFormatToString("{:'x}", uint64_t{0x123456789}), "1'23456789"},
      {CvsFormatToString("{:,}", million), "1,234,567"},
      {CvsFormatToString("{:_}", 999u), "999"},
      {CvsFormatToString("{:+}", minus5), "-5"},
      {CvsFormatToString("{:+}", plus5), "+5"},
      {CvsFormatToString("{: }", plus5), " 5"},
      {CvsFormatToString("{:-}", plus5), "5"},
      {CvsFormatToString("{:+}", 5u), "+5"},
      {CvsFormatToString("{}", i64min), "-9223372036854775808"},
      {CvsFormatToString("{:,}", u64max), "18,446,744,073,709,551,615"},
      {CvsFormatToString("{:04}", seven), "0007"},
      {CvsFormatToString("{:05}", minus5), "-0005"},
      {CvsFormatToString("{:5}", minus5), "   -5"},
      {CvsFormatToString("{:<5}|", minus5), "-5   |"},
      {CvsFormatToString("{:*=6}", minus5), "-****5"},
      {CvsFormatToString("{:*^7}", minus5), "**-5***"},
      {CvsFormatToString("{:>4}", 12), "  12"},
      {CvsFormatToString("{:d}", 12), "12"},
      {CvsFormatToString("{:#d}", CvsStatusArg{0xEE000003u}), "3992977411(CVSSTATUS_TIMEOUT)"},
      {CvsFormatToString("{:^6}", "ab"), "  ab  "},
      {CvsFormatToString("{:^5}", "ab"), " ab  "},
      {CvsFormatToString("{:6}", "ab"), "    ab"},
      {CvsFormatToString("{:<6}|", "ab"), "ab    |"},
      {CvsFormatToString("{:=6}", "ab"), "    ab"},
      {CvsFormatToString("{:-^8}", std::string("mid")), "--mid---"},
      {CvsFormatToString("{:2}", "longer"), "longer"},
      {CvsFormatToString("{:20}", static_cast<const char*>(nullptr)), "<<nullptr>>"},
      {CvsFormatToString("{:<20}", nullptr), "<<nullptr>>"},
      {CvsFormatToString("{:c}", 10), "\\x0a"},
      {CvsFormatToString("{:c}", 65), "A"},
      {CvsFormatToString("{:c}", 0), "\\0"},
      {CvsFormatToString("{:c}", 200u), "\\xc8"},
      {CvsFormatToString("{:>3c}", 66), "  B"},
      {CvsFormatToString("{}", 'Z'), "Z"},
      {CvsFormatToString("{} {}", true, false), "true false"},
      {CvsFormatToString("{:>6}", true), "  true"},
      {CvsFormatToString("{}", u"wide\u00e9\u4e2d"), "wide\xe9?"},
      {CvsFormatToString("{:>6}", L"w\u20ac"), "    w?"},
      {CvsFormatToString("{}", std::wstring(L"abc")), "abc"},
      {CvsFormatToString("{}", static_cast<const char16_t*>(nullptr)), "<<nullptr>>"},
      {CvsFormatToString("{1}{}", 10, 11, 12), "1112"},
      {CvsFormatToString("{2}{0}{}", 10, 11, 12), "121011"},
      {CvsFormatToString("{ 1 }", 10, 11), "11"},
      {CvsFormatToString("{}", CvsStatusArg{0}), "0x00000000(ERROR_SUCCESS)"},
      {CvsFormatToString("{:X}", CvsStatusArg{0xEE000003u}), "0xEE000003(CVSSTATUS_TIMEOUT)"},
      {CvsFormatToString("{}", reinterpret_cast<void*>(0x1234)), "0x0000000000001234"},
      {CvsFormatToString("{:x}", reinterpret_cast<int*>(0xabc)), "0x0000000000000abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
  // The rows were formatted while the table was built, after SetUp had installed the hook, so this
  // one check covers them all.
  EXPECT_THAT(diagnostics, ::testing::IsEmpty());
}

TEST_F(FormatterTest, GuidForms) {
  const GUID g{0x21D614F9, 0xE307, 0x4819, {0x8C, 0x4E, 0x44, 0xB6, 0xDD, 0x51, 0xA5, 0xC3}};
  EXPECT_EQ(CvsFormatToString("{}", g), "{21d614f9-e307-4819-8c4e-44b6dd51a5c3}");
  EXPECT_EQ(CvsFormatToString("{:X}", g), "{21D614F9-E307-4819-8C4E-44B6DD51A5C3}");
  // The text is 36 characters plus two braces, so a width of 40 adds two blanks.
  EXPECT_EQ(CvsFormatToString("{:>40}", g), "  {21d614f9-e307-4819-8c4e-44b6dd51a5c3}");
}

TEST_F(FormatterTest, FloatingPoint) {
  const double d = 3.14159265;
  const float f = 2.5f;
  // Output is in fixed notation even with "e", with six decimals unless a precision is given.
  // Rounding is away from zero at the half and carries into the whole part: 9.96 is 99.6 tenths,
  // rounds to 100 and prints 10.0. 9.0e18 is still written while 9.1e18 gives the overflow text,
  // although both lie below 2^63, about 9.22e18. In the last row 13 digits, the point and 17
  // decimals make 31 characters, so one of the 18 decimals is lost.
  const Case cases[] = {
      {CvsFormatToString("{}", d), "3.141593"},
      {CvsFormatToString("{:.2f}", d), "3.14"},
      {CvsFormatToString("{:.0}", 2.5), "3"},       // half up
      {CvsFormatToString("{:.0}", 2.4), "2"},
      {CvsFormatToString("{:.3e}", -0.0005), "-0.001"},
      {CvsFormatToString("{}", 0.9999996), "1.000000"},
      {CvsFormatToString("{:.1}", 9.96), "10.0"},
      {CvsFormatToString("{}", -0.0), "0.000000"},  // negative zero writes no sign
      {CvsFormatToString("{}", -1.5), "-1.500000"},
      {CvsFormatToString("{:,.1}", 1234567.25), "1,234,567.3"},  // 2.5 tenths round half up
      {CvsFormatToString("{:010.2}", -3.5), "-000003.50"},
      {CvsFormatToString("{:>8.1}", 1.25), "     1.3"},
      {CvsFormatToString("{:<8.1}|", 1.25), "1.3     |"},
      {CvsFormatToString("{}", f), "2.500000"},
      {CvsFormatToString("{:.4}", 0.1f), "0.1000"},
      {CvsFormatToString("{}", std::nan("")), "nan"},
      {CvsFormatToString("{}", -INFINITY), "-inf"},
      {CvsFormatToString("{}", INFINITY), "inf"},
      {CvsFormatToString("{}", 9.1e18), "<<overflow>>"},
      {CvsFormatToString("{}", -1e300), "<<overflow>>"},
      {CvsFormatToString("{:.0}", 9.0e18), "9000000000000000000"},
      {CvsFormatToString("{}", 1.0L), "1.000000"},
      // Precision above 18 is clamped to 18 (the fraction's integer scaling).
      {CvsFormatToString("{:.30}", 0.5), "0.500000000000000000"},
      {CvsFormatToString("{:.65535}", 0.25), "0.250000000000000000"},
      // At most 31 characters of the number are kept.
      {CvsFormatToString("{:.18}", 1234567890123.0), "1234567890123.00000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST_F(FormatterTest, MeasuringPassAndWindowCut) {
  const char* format = "0123456789{}abcdefghij";
  const char* arg = "XYZ--";  // 25 characters in all
  const CvsFormatArg args[] = {CvsFormatArg(arg)};

  // Without a buffer nothing is stored and only the length is counted: 10 + 5 + 10 = 25. A caller
  // can size its buffer this way, adding one for the terminator.
  CvsFormatterT<char> measure(nullptr, nullptr);
  EXPECT_EQ(measure.FormatArgs(format, args, 1), 25u);

  char buffer[16];
  // The filler makes a write past the window visible.
  memset(buffer, '#', sizeof buffer);
  // The end pointer is where the terminator goes, so the buffer must have one element beyond the
  // ten characters. The returned length is still the full 25, which tells a caller that the text
  // was cut.
  CvsFormatterT<char> cut(buffer, buffer + 10);
  EXPECT_EQ(cut.FormatArgs(format, args, 1), 25u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(buffer[10], '\0');  // the terminator at the end position
  EXPECT_EQ(buffer[11], '#');   // nothing beyond it

  // 25 characters plus the terminator at exact + 25 is the smallest array that holds the whole
  // text.
  char exact[26];
  CvsFormatterT<char> fits(exact, exact + 25);
  EXPECT_EQ(fits.FormatArgs(format, args, 1), 25u);
  EXPECT_STREQ(exact, "0123456789XYZ--abcdefghij");

  // Padding that falls beyond the window is counted, not stored.
  char small[5];
  // The field is 99 blanks and then the digit. Only the first four blanks fit, so the 1 is never
  // stored.
  CvsFormatterT<char> pad(small, small + 4);
  const int v = 1;
  const CvsFormatArg one[] = {CvsFormatArg(v)};
  EXPECT_EQ(pad.FormatArgs("{:>100}", one, 1), 100u);
  EXPECT_STREQ(small, "    ");
}

// Problems are reported with the program name, the function name, the
// numbers named and the argument count, followed by the format itself.
TEST_F(FormatterTest, DiagnosticsKeepFormatting) {
  struct DiagCase {
    const char* format;
    int argCount;
    const char* output;
    std::vector<std::string> reports;  // the first line of each report
  };
  // The reports begin with a colon because the program name is empty here, which is why the test
  // that sets a name clears it again.
  const std::string f = ": corvash::CvsFormatterT<char>::FormatArgs: ";
  // A bad index falls back to the current one, so "{5}{}" prints arguments 0 and 1. 4294967296
  // would wrap to 0 in 32 bits and pass as valid; saturated, it is reported and argument 0 is
  // printed as the fallback. Characters are reported by their code, 113 for "q" and 63 for "?".
  // The argument count is judged by the highest position reached, so "{1}" with three arguments is
  // an error but "{1}{}" is not.
  const DiagCase cases[] = {
      {"a}b", 0, "ab", {": WARNING" + f + "Discarding unexpected closing bracket }. FormatString follows, 0 arguments.\n"}},
      {"{} {}", 1, "10 ", {": ERROR" + f + "No argument for {} replacement field. FormatString follows, 1 arguments.\n"}},
      {"{1}{}", 3, "1112", {}},
      {"{1}", 3, "11", {": ERROR" + f + "More arguments than {} replacement fields. FormatString follows, 3 arguments.\n"}},
      {"{}", 2, "10", {": ERROR" + f + "More arguments than {} replacement fields. FormatString follows, 2 arguments.\n"}},
      // An invalid index leaves the current index where it was.
      {"{5}{}", 2, "1011",
       {": ERROR" + f + "Index=5 is an invalid index specification. FormatString follows, 2 arguments.\n"}},
      // Index digits saturate instead of wrapping back into range.
      {"{4294967296}", 1, "10",
       {": ERROR" + f + "Index=4294967295 is an invalid index specification. FormatString follows, 1 arguments.\n"}},
      {"{4294967296}{}", 1, "10",
       {": ERROR" + f + "Index=4294967295 is an invalid index specification. FormatString follows, 1 arguments.\n",
        ": ERROR" + f + "No argument for {} replacement field. FormatString follows, 1 arguments.\n"}},
      {"{:q}", 1, "10",
       {": WARNING" + f + "Ignoring unsupported format specifier 113. FormatString follows, 1 arguments.\n"}},
      {"{:x?}", 1, "a",
       {": WARNING" + f + "Ignoring unexpected character 63 within {} replacement field. FormatString follows, 1 "
                          "arguments.\n"}},
      {"x{:5", 1, "x",
       {": ERROR" + f + "Incomplete format specification. FormatString follows, 1 arguments.\n",
        ": ERROR" + f + "More arguments than {} replacement fields. FormatString follows, 1 arguments.\n",
        ": ERROR" + f + "Missing closing bracket }. FormatString follows, 1 arguments.\n"}},
      {"{", 0, "", {": ERROR" + f + "Missing closing bracket }. FormatString follows, 0 arguments.\n"}},
  };
  const int values[] = {10, 11, 12};
  const CvsFormatArg args[] = {CvsFormatArg(values[0]), CvsFormatArg(values[1]), CvsFormatArg(values[2])};
  for (const DiagCase& c : cases) {
    diagnostics.clear();
    EXPECT_EQ(corvash::CvsFormatArgsToString(c.format, args, c.argCount), c.output) << c.format;
    std::vector<std::string> firstLines;
    // Each problem produces two outputs, the report and then the format, so the loop steps by two.
    // The assertion on the size comes before the access to the second one, in case the count is
    // odd.
    for (size_t i = 0; i < diagnostics.size(); i += 2) {
      firstLines.push_back(diagnostics[i]);
      ASSERT_LT(i + 1, diagnostics.size());
      EXPECT_EQ(diagnostics[i + 1], std::string(c.format) + "\n");  // the format follows
    }
    EXPECT_EQ(firstLines, c.reports) << c.format;
  }
}

TEST_F(FormatterTest, FailedConversionIsReportedAndFormattingGoesOn) {
  // A lambda without captures can serve as the conversion function of an argument. Its non-zero
  // result means failure, and the argument then adds no text.
  auto failing = [](corvash::CvsFormatContext&, const void*) { return 7; };
  const int v = 3;
  const CvsFormatArg args[] = {CvsFormatArg(&v, failing), CvsFormatArg(v)};
  // The failed field still uses up its argument, so the second field prints 3 from argument 1.
  EXPECT_EQ(corvash::CvsFormatArgsToString("[{}][{}]", args, 2), "[][3]");
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0],
            ": ERROR: corvash::CvsFormatterT<char>::FormatArgs: Conversion of argument 0 failed. FormatString follows, "
            "2 arguments.\n");
}

TEST_F(FormatterTest, DebugPrintBeginsWithProgramNameAndCutsAt511) {
  corvash::CvsSetProgramName("quorvel_ai_app");
  // A lone closing bracket is the shortest format that provokes a warning, which then shows the
  // program name at its start.
  EXPECT_EQ(CvsFormatToString("}"), "");
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_EQ(diagnostics[0].rfind("quorvel_ai_app: WARNING: corvash::CvsFormatterT<char>::FormatArgs: ", 0), 0u);
  // The name outlives the test, so it is cleared again for tests that expect reports to begin with
  // the colon.
  corvash::CvsSetProgramName("");

  diagnostics.clear();
  const std::string longText(600, 'y');
  corvash::CvsDebugPrint("%s", longText.c_str());
  ASSERT_EQ(diagnostics.size(), 1u);
  // The last 89 of the 600 characters are dropped, with no sign in the text that it was cut.
  EXPECT_EQ(diagnostics[0], longText.substr(0, 511));
}

}  // namespace
