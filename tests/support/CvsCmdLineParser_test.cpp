/*
 * Tests the command line parser from single number and boolean conversions up to whole command
 * lines. Targets are bound to the parser first, then ParseArguments or Parse writes them, returns
 * a status and sends any message to the sink. Table rows pair input with status and text, while
 * the later tests look at the bound variables, including what they hold after a failure. The
 * fixture offers a fully configured parser; tests that need other rules build their own.
 */
#include "support/CvsCmdLineParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using corvash::CvsCmdLineParser;
using corvash::CvsParseInt32;
using corvash::CvsParseUInt32;

TEST(CvsParseNumberTest, Int32) {
  struct Case {
    const char* text;
    CVSSTATUS status;
    int32_t value;  // when successful
  };
  // The accepted range is that of a 32-bit signed number: 2147483647 passes and 2147483648 does
  // not, while one step further down, -2147483648, still passes. A prefix without digits, such as
  // "0x", is a format error rather than zero.
  const Case cases[] = {
      {"42", CVSSTATUS_SUCCESS, 42},
      {"  \t-17", CVSSTATUS_SUCCESS, -17},
      {"+8", CVSSTATUS_SUCCESS, 8},
      {"0x1F", CVSSTATUS_SUCCESS, 31},
      {"0X7fffffff", CVSSTATUS_SUCCESS, 2147483647},
      {"010", CVSSTATUS_SUCCESS, 10},  // no octal
      {"12 abc", CVSSTATUS_SUCCESS, 12},  // nothing after a blank is looked at
      {"-2147483648", CVSSTATUS_SUCCESS, INT32_MIN},
      {"2147483648", CVSSTATUS_OUT_OF_RANGE, 0},  // beyond a 32-bit long even though the host's long holds it
      {"-2147483649", CVSSTATUS_OUT_OF_RANGE, 0},
      {"99999999999", CVSSTATUS_OUT_OF_RANGE, 0},
      {"99999999999999999999999", CVSSTATUS_OUT_OF_RANGE, 0},
      {"0x", CVSSTATUS_INVALID_FORMAT, 0},
      {"", CVSSTATUS_INVALID_FORMAT, 0},
      {"abc", CVSSTATUS_INVALID_FORMAT, 0},
      {"12abc", CVSSTATUS_INVALID_FORMAT, 0},
      {"1.5", CVSSTATUS_INVALID_FORMAT, 0},
      {"-0x10", CVSSTATUS_INVALID_FORMAT, 0},  // hexadecimal only right at the start
  };
  for (const Case& c : cases) {
    // 555 appears in no row as a result, so a write on failure cannot go unnoticed.
    int32_t target = 555;
    EXPECT_EQ(CvsParseInt32(target, c.text), c.status) << c.text;
    EXPECT_EQ(target, c.status == CVSSTATUS_SUCCESS ? c.value : 555) << c.text;  // written only on success
  }
}

TEST(CvsParseNumberTest, UInt32WithThirtyTwoBitLongSemantics) {
  struct Case {
    const char* text;
    CVSSTATUS status;
    uint32_t value;
  };
  // The range check applies to the magnitude before the sign: -5 becomes 4294967296 - 5 =
  // 4294967291, but -4294967296 is refused. The row -18446744073709551615 matters because a 64-bit
  // unsigned conversion would wrap it to 1 and make it look valid.
  const Case cases[] = {
      {"4294967295", CVSSTATUS_SUCCESS, 4294967295u},
      {"0xFFFFFFFF", CVSSTATUS_SUCCESS, 4294967295u},
      {"-5", CVSSTATUS_SUCCESS, 4294967291u},  // wraps as the 32-bit unsigned conversion does
      {"-4294967295", CVSSTATUS_SUCCESS, 1u},
      {"4294967296", CVSSTATUS_OUT_OF_RANGE, 0},
      {"-4294967296", CVSSTATUS_OUT_OF_RANGE, 0},
      {"-18446744073709551615", CVSSTATUS_OUT_OF_RANGE, 0},
      {"18446744073709551616", CVSSTATUS_OUT_OF_RANGE, 0},
      {"7\n", CVSSTATUS_SUCCESS, 7},
      {"7x", CVSSTATUS_INVALID_FORMAT, 0},
      {"-", CVSSTATUS_INVALID_FORMAT, 0},
  };
  for (const Case& c : cases) {
    uint32_t target = 555;
    EXPECT_EQ(CvsParseUInt32(target, c.text), c.status) << c.text;
    EXPECT_EQ(target, c.status == CVSSTATUS_SUCCESS ? c.value : 555u) << c.text;
  }
}

// A parser with one positional argument and one option of each kind, its
// messages collected.
class ParserTest : public ::testing::Test {
 protected:
  // The parser writes into the fixture's own members, so a test reads results straight from them
  // after Run. The last value in each option's braces says whether the option is required. With a
  // surplus list set, positional arguments after the first are collected instead of rejected.
  void SetUp() override {
    parser.AddArgument(command);
    parser.AddSwitchOption(verbose, {"v", "verbose", nullptr, false});
    parser.AddSwitchOption(async, {"a", "async", nullptr, false});
    parser.AddOption(bs, {"bs", "bufferSizeInMilliSec", nullptr, false});
    parser.AddOption(number, {"n", "a sentence as long name", nullptr, false});
    parser.AddOption(ratio, {"f", "", nullptr, false});
    parser.AddOption(flag, {"vad", "", nullptr, false});
    parser.AddOption(text, {"s", "server", nullptr, false});
    parser.AddOption(ranged, {"r", "", nullptr, false}).SetRange(0, 60);
    parser.SetSurplusWArguments(&extra);
    parser.SetMessageSink([this](const char* m) { messages.emplace_back(m); });
  }
  CVSSTATUS Run(std::vector<std::string> args) {
    // The first element is taken as the program name and not parsed, so tests can list only the
    // real arguments.
    args.insert(args.begin(), "/opt/quorvel/quorvel_ai_app");
    return parser.ParseArguments(args);
  }

  CvsCmdLineParser parser;
  std::string command = "default";
  // flag starts as true so that "-vad Off" has to change it.
  bool verbose = false, async = false, flag = true;
  uint32_t bs = 10;
  int32_t number = 0;
  float ratio = 0;
  std::string text;
  std::atomic<int32_t> ranged{50};
  std::vector<std::wstring> extra;
  std::vector<std::string> messages;
};

TEST_F(ParserTest, StatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    CVSSTATUS status;
    std::vector<std::string> messages;
  };
  // A short name needs one dash and a long name two, so "-async" and "--a" both fail although the
  // option exists. An option that takes a value consumes the next token even if it begins with a
  // dash: "-r -1" reaches the range check and fails there, not as an unknown option.
  const Case cases[] = {
      {{}, CVSSTATUS_SUCCESS, {}},
      {{"-v"}, CVSSTATUS_SUCCESS, {}},
      {{"-bs"}, CVSSTATUS_MISSING_VALUE, {"Missing value for option -bs."}},
      {{"-bs", "12abc"}, CVSSTATUS_INVALID_FORMAT, {"Invalid value 12abc for option -bs."}},
      {{"-bs", "99999999999"}, CVSSTATUS_OUT_OF_RANGE, {"Invalid value 99999999999 for option -bs."}},
      {{"-x"}, CVSSTATUS_UNKNOWN_OPTION, {"Unknown option -x."}},
      {{"--async"}, CVSSTATUS_SUCCESS, {}},
      {{"--a"}, CVSSTATUS_UNKNOWN_OPTION, {"Unknown option --a."}},
      {{"-async"}, CVSSTATUS_UNKNOWN_OPTION, {"Unknown option -async."}},
      {{"-V"}, CVSSTATUS_UNKNOWN_OPTION, {"Unknown option -V."}},  // names are compared with case
      {{"--vad"}, CVSSTATUS_UNKNOWN_OPTION, {"Unknown option --vad."}},  // an empty long name never matches
      {{"-vad", "2"}, CVSSTATUS_INVALID_FORMAT, {"Invalid value 2 for option -vad."}},
      {{"-f", "x"}, CVSSTATUS_INVALID_FORMAT, {"Invalid value x for option -f."}},
      {{"-r", "61"}, CVSSTATUS_OUT_OF_RANGE, {"Invalid value 61 for option -r."}},
      {{"-r", "-1"}, CVSSTATUS_OUT_OF_RANGE, {"Invalid value -1 for option -r."}},
      // A "{" in a value is text, not a field of the message.
      {{"-bs", "{}{0}"}, CVSSTATUS_INVALID_FORMAT, {"Invalid value {}{0} for option -bs."}},
      // "-", "--" and "-5" are positional tokens.
      {{"-", "--", "-5"}, CVSSTATUS_SUCCESS, {}},
      // The first error ends the parse.
      {{"-x", "-y"}, CVSSTATUS_UNKNOWN_OPTION, {"Unknown option -x."}},
  };
  for (const Case& c : cases) {
    messages.clear();
    // A new parser and new targets for each row keep values and settings from leaking between
    // cases. Only the message list is shared with the fixture, hence the clear above.
    CvsCmdLineParser p;
    std::string cmd;
    bool v = false, a = false, vad = false;
    uint32_t b = 0;
    float f = 0;
    std::atomic<int32_t> r{0};
    std::vector<std::wstring> surplus;
    p.AddArgument(cmd);
    p.AddSwitchOption(v, {"v", "verbose", nullptr, false});
    p.AddSwitchOption(a, {"a", "async", nullptr, false});
    p.AddOption(b, {"bs", "bufferSizeInMilliSec", nullptr, false});
    p.AddOption(vad, {"vad", "", nullptr, false});
    p.AddOption(f, {"f", "", nullptr, false});
    p.AddOption(r, {"r", "", nullptr, false}).SetRange(0, 60);
    p.SetSurplusWArguments(&surplus);
    p.SetMessageSink([this](const char* m) { messages.emplace_back(m); });
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "prog");
    EXPECT_EQ(p.ParseArguments(args), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(messages, c.messages) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ParserTest, ValuesReachTheirTargets) {
  // Tokens are consumed from left to right: "-bs" takes "-5", and "-s" takes "-x", which would be
  // an unknown option by itself. Of the tokens left over, "first" fills the single positional
  // argument and the other two go to the surplus list, converted to wide text.
  ASSERT_EQ(Run({"-v", "-bs", "-5", "-n", "0x1F", "-f", "-3.5e0kg", "-vad", "Off", "-s", "-x", "first", "second",
                 "dritte \u00e4", "-r", "60"}),
            CVSSTATUS_SUCCESS);
  EXPECT_TRUE(verbose);
  EXPECT_FALSE(async);
  EXPECT_EQ(bs, 4294967291u);  // "-5" is the value, not an option
  EXPECT_EQ(number, 31);
  EXPECT_FLOAT_EQ(ratio, -3.5f);  // text after the number is ignored
  EXPECT_FALSE(flag);
  EXPECT_EQ(text, "-x");
  EXPECT_EQ(command, "first");
  EXPECT_EQ(extra, (std::vector<std::wstring>{L"second", L"dritte \u00e4"}));
  EXPECT_EQ(ranged.load(), 60);
  EXPECT_EQ(parser.GetProgramName(), "/opt/quorvel/quorvel_ai_app");
  EXPECT_THAT(messages, ::testing::IsEmpty());
}

TEST_F(ParserTest, LastValueWinsAndFailuresKeepEarlierValues) {
  // Values are stored as they are read and are not rolled back, so a failed parse leaves the
  // targets partly updated: here bs has already gone from 10 to 20 to 30.
  EXPECT_EQ(Run({"-bs", "20", "-bs", "30", "-n", "7", "-n", "x"}), CVSSTATUS_INVALID_FORMAT);
  EXPECT_EQ(bs, 30u);
  EXPECT_EQ(number, 7);  // the failing value did not overwrite it
}

TEST_F(ParserTest, BooleanWords) {
  struct Case {
    const char* word;
    CVSSTATUS status;
    bool value;
  };
  // Case is ignored, but the whole word must match: unlike the numbers, "true " with a trailing
  // blank is refused.
  const Case cases[] = {{"1", 0, true},   {"TRUE", 0, true},   {"Yes", 0, true},  {"On", 0, true},
                        {"0", 0, false},  {"false", 0, false}, {"NO", 0, false},  {"off", 0, false},
                        {"2", CVSSTATUS_INVALID_FORMAT, true}, {"tru", CVSSTATUS_INVALID_FORMAT, true},
                        {"true ", CVSSTATUS_INVALID_FORMAT, true}, {"", CVSSTATUS_INVALID_FORMAT, true}};
  for (const Case& c : cases) {
    // A valid word starts from the opposite value, so success needs a real write. An invalid word
    // starts from true, the value its row expects, so any write of false would show.
    bool target = !c.value;
    if (c.status != 0) target = true;
    using BoolHandler = corvash::CvsCmdLineArgHandler<std::string, bool>;
    EXPECT_EQ(BoolHandler::ProcessValue(target, c.word), c.status) << c.word;
    EXPECT_EQ(target, c.value) << c.word;
  }
}

// GTK may switch the process to the user's locale; a decimal comma must not
// change how "-agctarget 2.25" reads.
TEST_F(ParserTest, FloatsIgnoreTheProcessLocale) {
  char dir[] = "/tmp/qv_locale_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string cmd =
      std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  // The locale is built in a private folder, so the test does not depend on those installed. If
  // that fails, the folder is removed and the test skipped, not failed.
  if (std::system(cmd.c_str()) != 0) {
    std::system((std::string("rm -rf ") + dir).c_str());
    GTEST_SKIP() << "localedef or the de_DE source is missing";
  }
  // LOCPATH has to be set before setlocale, which looks there for the compiled locale.
  setenv("LOCPATH", dir, 1);
  // The name is copied into a string because a later setlocale call may overwrite the returned
  // buffer.
  const std::string saved = setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  // Without an active decimal comma the test would prove nothing. A parser that followed the
  // locale would stop at the point and read 2 instead of 2.25.
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  const CVSSTATUS st = Run({"-f", "2.25"});
  // The locale is restored before the result is judged, so a failed expectation does not leave the
  // comma in force for later tests.
  setlocale(LC_NUMERIC, saved.c_str());
  unsetenv("LOCPATH");
  std::system((std::string("rm -rf ") + dir).c_str());
  EXPECT_EQ(st, CVSSTATUS_SUCCESS);
  EXPECT_FLOAT_EQ(ratio, 2.25f);
}

TEST_F(ParserTest, SurplusAndRequiredRules) {
  CvsCmdLineParser p;
  std::string first, second;
  uint32_t must = 0;
  p.AddArgument(first, true);
  p.AddArgument(second, true);
  p.AddOption(must, {"m", "must", nullptr, true});
  p.SetMessageSink([this](const char* m) { messages.emplace_back(m); });

  // "one" fills the first argument and the second stays empty. The required option is absent too,
  // but only the argument is reported, so arguments are checked first.
  EXPECT_EQ(p.ParseArguments({"prog", "one"}), CVSSTATUS_MISSING_ARGUMENT);
  EXPECT_EQ(messages, std::vector<std::string>{"Missing argument."});
  messages.clear();

  CvsCmdLineParser q;
  q.AddArgument(first, false);
  q.AddOption(must, {"m", "must", nullptr, true});
  q.SetMessageSink([this](const char* m) { messages.emplace_back(m); });
  // With neither a surplus list nor the ignore setting, a second positional token ends the parse
  // before the required option is looked for.
  EXPECT_EQ(q.ParseArguments({"prog", "one", "two"}), CVSSTATUS_PARAMETER_REJECTED);
  EXPECT_EQ(messages, std::vector<std::string>{"Unexpected argument two."});
  messages.clear();
  // The same parser is used again. Its argument is optional, so this time the missing option is
  // what fails.
  EXPECT_EQ(q.ParseArguments({"prog"}), CVSSTATUS_MISSING_OPTION);
  EXPECT_EQ(messages, std::vector<std::string>{"Missing required option m (must)."});
  messages.clear();

  CvsCmdLineParser lenient;
  std::vector<std::string> narrow;
  lenient.SetIgnoreUnknownOptions(true);
  lenient.SetIgnoreUnexpectedArguments(true);
  lenient.SetMessageSink([this](const char* m) { messages.emplace_back(m); });
  // Only the ignored option leaves a message; the ignored argument is dropped silently.
  EXPECT_EQ(lenient.ParseArguments({"prog", "-zz", "drop"}), CVSSTATUS_SUCCESS);
  EXPECT_EQ(messages, std::vector<std::string>{"Ignoring unknown option -zz."});
  // A surplus list takes precedence over ignoring: "keep" is collected although unexpected
  // arguments are still allowed.
  lenient.SetSurplusArguments(&narrow);
  EXPECT_EQ(lenient.ParseArguments({"prog", "keep"}), CVSSTATUS_SUCCESS);
  EXPECT_EQ(narrow, std::vector<std::string>{"keep"});

  CvsCmdLineParser silent;  // no sink: nothing is printed, the status still says it
  EXPECT_EQ(silent.ParseArguments({"prog", "-q"}), CVSSTATUS_UNKNOWN_OPTION);
}

TEST_F(ParserTest, WideCommandLine) {
  // Wide input is converted to UTF-8 for the narrow targets and the program name, while the wide
  // surplus list gets the original characters back.
  const wchar_t* argv[] = {L"C:\\prog.exe", L"-s", L"h\u00f6st:443", L"cmd", L"\u4e2d"};
  ASSERT_EQ(parser.Parse(5, argv), CVSSTATUS_SUCCESS);
  EXPECT_EQ(text, "h\u00f6st:443");
  EXPECT_EQ(command, "cmd");
  EXPECT_EQ(extra, std::vector<std::wstring>{L"\u4e2d"});
  EXPECT_EQ(parser.GetProgramName(), "C:\\prog.exe");
}

}  // namespace
