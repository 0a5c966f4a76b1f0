/*
 * Runs real argument lists through the option table and the parser, and checks the resulting
 * AppConfig, the status and the messages. ParseInto joins the parts: it registers the options
 * against a configuration, collects messages and parses. The tables of cases cover accepted values
 * first and then refused ones, often one step on either side of a limit. The last test swaps the
 * collecting sink for the real one and captures standard error.
 */
#include "core/CommandLineOptions.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using corvash::CvsCmdLineParser;

// Parses argv (the program path is added) into a fresh configuration, set up
// as the start-up does: wide surplus arguments into extraArguments, unknown
// options are errors, messages collected.
struct Parsed {
  CVSSTATUS status;
  std::vector<std::string> messages;
};

// The parser writes straight into config, so the caller sees the fields that were set even when
// the status is an error. The sink refers to the local r, which works because the parser does not
// outlive this call.
Parsed ParseInto(AppConfig& config, std::vector<std::string> args) {
  Parsed r;
  CvsCmdLineParser parser;
  registerCommandLineOptions(config, parser);
  // The first bare argument becomes the command and later ones land here: "run extra1 extra2"
  // gives the command "run" and two wide strings.
  parser.SetSurplusWArguments(&config.extraArguments);
  parser.SetMessageSink([&r](const char* m) { r.messages.emplace_back(m); });
  // The parser treats element 0 as the program path and not as an argument, so without this line
  // the first option of a case would be swallowed.
  args.insert(args.begin(), "quorvel_ai_app");
  r.status = parser.ParseArguments(args);
  return r;
}

TEST(OptionTableTest, TableOrderAndNames) {
  const char* shortNames[] = {"v",      "a",       "bs",   "bc",      "s",         "direct",    "to",
                              "mn",     "agc",     "vad",  "nc_pre",  "nc_post",   "agctarget", "micvol",
                              "spkvol", "b",       "maxb", "minb",    "vf",        "d",         "dropout",
                              "wav",    "disablelol", "log_file", "log_console"};
  // This has to stop the test on a mismatch, since the loop below indexes both arrays up to
  // kOptionCount.
  ASSERT_EQ(std::size(shortNames), kOptionCount);
  for (size_t i = 0; i < kOptionCount; ++i) {
    EXPECT_STREQ(kOptionTable[i].shortName, shortNames[i]);
    EXPECT_FALSE(kOptionTable[i].required);
  }
  // The positions count from 0 in the list above: 2 is bs and 20 is dropout.
  EXPECT_STREQ(kOptionTable[2].secondName, "bufferSizeInMilliSec");
  EXPECT_STREQ(kOptionTable[20].secondName,
               "Enable mic audio injection on dropout (0: disabled, 1: music, 2: tone (default), 3: comfort noise, 4: "
               "office noise)");
}

// The "-v 1" case shows that a plain switch takes no value, so the 1 becomes the command. Options
// such as -direct do consume the next argument.
TEST(OptionTableTest, BindingsReachTheirFields) {
  struct Case {
    std::vector<std::string> args;
    // Runs after a successful parse and looks only at the fields its case is about.
    std::function<void(const AppConfig&)> check;
  };
  const Case cases[] = {
      {{}, [](const AppConfig& c) { EXPECT_EQ(c.command, "wasapicapture"); EXPECT_EQ(c.bs, 10u); }},
      {{"-v"}, [](const AppConfig& c) { EXPECT_TRUE(c.v); }},
      {{"--verbose"}, [](const AppConfig& c) { EXPECT_TRUE(c.v); }},
      {{"-v", "1"}, [](const AppConfig& c) { EXPECT_TRUE(c.v); EXPECT_EQ(c.command, "1"); }},
      {{"--async"}, [](const AppConfig& c) { EXPECT_TRUE(c.a); }},
      {{"-bs", "20", "-bc", "4"}, [](const AppConfig& c) { EXPECT_EQ(c.bs, 20u); EXPECT_EQ(c.bc, 4u); }},
      {{"--bufferSizeInMilliSec", "0x10", "--bufferCount", "64"},
       [](const AppConfig& c) { EXPECT_EQ(c.bs, 16u); EXPECT_EQ(c.bc, 64u); }},
      {{"-s", "127.0.0.1:50051", "-direct", "yes"},
       [](const AppConfig& c) { EXPECT_EQ(c.s, "127.0.0.1:50051"); EXPECT_TRUE(c.direct); }},
      {{"--serverSocket", "https://h/v1/models"}, [](const AppConfig& c) { EXPECT_EQ(c.s, "https://h/v1/models"); }},
      {{"-to", "30", "-mn", "en-US"}, [](const AppConfig& c) { EXPECT_EQ(c.to, 30u); EXPECT_EQ(c.mn, "en-US"); }},
      {{"--modelName", "m"}, [](const AppConfig& c) { EXPECT_EQ(c.mn, "m"); }},
      {{"-agc", "on", "-vad", "0", "-nc_pre", "off", "-nc_post", "FALSE"},
       [](const AppConfig& c) {
         // Several spellings are accepted for a boolean value, and letter case does not matter for
         // FALSE: "on" gives true, while "0", "off" and "FALSE" give false.
         EXPECT_TRUE(c.agc);
         EXPECT_FALSE(c.vad);
         EXPECT_FALSE(c.nc_pre);
         EXPECT_FALSE(c.nc_post);
       }},
      {{"-agctarget", "-3.5"}, [](const AppConfig& c) { EXPECT_FLOAT_EQ(c.agctarget, -3.5f); }},
      {{"-micvol", "60", "-spkvol", "0"},
       [](const AppConfig& c) { EXPECT_EQ(c.micvol.load(), 60); EXPECT_EQ(c.spkvol.load(), 0); }},
      {{"-b", "6", "-maxb", "12", "-minb", "1", "-vf", "50"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.b, 6u);
         EXPECT_EQ(c.maxb, 12u);
         EXPECT_EQ(c.minb, 1u);
         EXPECT_EQ(c.vf, 50u);
       }},
      {{"-b", "3000", "-maxb", "3000", "-minb", "0", "-vf", "2147483647"},
       [](const AppConfig& c) {
         // These are the outermost accepted values. The next test refuses 3001 for -b and
         // 2147483648 for -vf, each one higher than here.
         EXPECT_EQ(c.b, 3000u);
         EXPECT_EQ(c.maxb, 3000u);
         EXPECT_EQ(c.minb, 0u);
         EXPECT_EQ(c.vf, 2147483647u);
       }},
      {{"-d", "1", "-dropout", "0", "-wav", "in put.wav", "-disablelol", "true"},
       [](const AppConfig& c) {
         EXPECT_TRUE(c.d);
         EXPECT_EQ(c.dropout, 0u);
         EXPECT_EQ(c.wav, "in put.wav");
         EXPECT_TRUE(c.disablelol);
       }},
      {{"-log_file", "1", "-log_console", "1"},
       [](const AppConfig& c) { EXPECT_TRUE(c.log_file); EXPECT_TRUE(c.log_console); }},
      {{"run", "extra1", "extra2"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.command, "run");
         EXPECT_EQ(c.extraArguments, (std::vector<std::wstring>{L"extra1", L"extra2"}));
       }},
  };
  for (const Case& c : cases) {
    // A new configuration for each case keeps values set by one case from hiding a missing binding
    // in the next.
    AppConfig config;
    const Parsed p = ParseInto(config, c.args);
    EXPECT_EQ(p.status, CVSSTATUS_SUCCESS) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(p.messages.empty()) << ::testing::PrintToString(c.args);
    c.check(config);
  }
}

// The cases separate text that is no valid value (INVALID_FORMAT) from a number outside the limits
// (OUT_OF_RANGE). 269 is included because it would turn into 13, an acceptable size, if it were
// cut to 8 bits before the check. "-5" shows that an argument starting with a dash is still taken
// as the value. Short names need a single dash and exact case, so "--vad" and "-V" are unknown.
TEST(OptionTableTest, FailuresAndRanges) {
  struct Case {
    std::vector<std::string> args;
    CVSSTATUS status;
    const char* message;
  };
  const Case cases[] = {
      {{"-vad"}, CVSSTATUS_MISSING_VALUE, "Missing value for option -vad."},
      {{"--vad", "0"}, CVSSTATUS_UNKNOWN_OPTION, "Unknown option --vad."},
      {{"-agctarget", "x"}, CVSSTATUS_INVALID_FORMAT, "Invalid value x for option -agctarget."},
      {{"-vad", "2"}, CVSSTATUS_INVALID_FORMAT, "Invalid value 2 for option -vad."},
      {{"-bs", "0"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 0 for option -bs."},
      {{"-bs", "201"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 201 for option -bs."},
      {{"-bs", "269"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 269 for option -bs."},
      {{"-bs", "-5"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value -5 for option -bs."},
      {{"-bc", "0"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 0 for option -bc."},
      {{"-bc", "65"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 65 for option -bc."},
      {{"-micvol", "61"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 61 for option -micvol."},
      {{"-micvol", "-1"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value -1 for option -micvol."},
      {{"-spkvol", "101"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 101 for option -spkvol."},
      {{"-dropout", "5"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 5 for option -dropout."},
      {{"-micvol", "9999999999"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 9999999999 for option -micvol."},
      // Playout sizes whose millisecond products wrap (maxb 214748365 x 20 is 4)
      // or whose sample counts leave 32 bits; a look-back beyond an int.
      {{"-maxb", "214748365"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 214748365 for option -maxb."},
      {{"-minb", "200000000"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 200000000 for option -minb."},
      {{"-b", "3001"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 3001 for option -b."},
      {{"-vf", "2147483648"}, CVSSTATUS_OUT_OF_RANGE, "Invalid value 2147483648 for option -vf."},
      {{"-V"}, CVSSTATUS_UNKNOWN_OPTION, "Unknown option -V."},
  };
  for (const Case& c : cases) {
    AppConfig config;
    const Parsed p = ParseInto(config, c.args);
    EXPECT_EQ(p.status, c.status) << ::testing::PrintToString(c.args);
    // Comparing the whole vector also proves that parsing stops with a single message.
    EXPECT_EQ(p.messages, std::vector<std::string>{c.message});
  }
  // A refused value leaves the field at its default.
  AppConfig config;
  ParseInto(config, {"-micvol", "61"});
  EXPECT_EQ(config.micvol.load(), 50);
  // Fields set before the failing element keep their new values.
  ParseInto(config, {"-bs", "20", "-x"});
  // Arguments take effect from left to right without a rollback: -bs is stored before the unknown
  // -x ends the parse.
  EXPECT_EQ(config.bs, 20u);
}

// The sink prints the parser's message as one error line on standard error;
// braces in a user's value are text.
TEST(OptionTableTest, MessageSinkWritesOneErrorLine) {
  // Text still buffered for the real standard error must leave before descriptor 2 is redirected,
  // or it would end up in the capture.
  fflush(stderr);
  // This duplicate is the only way back to the original standard error once dup2 has replaced
  // descriptor 2.
  const int saved = dup(2);
  FILE* capture = tmpfile();
  ASSERT_NE(capture, nullptr);
  dup2(fileno(capture), 2);

  AppConfig config;
  CvsCmdLineParser parser;
  registerCommandLineOptions(config, parser);
  parser.SetMessageSink(printCommandLineMessage);
  // If the message were used as a format string, these braces would be read as placeholders and
  // change the output or raise an error.
  const CVSSTATUS st = parser.ParseArguments({"app", "-bs", "{0}{}{:x}"});

  // The order matters: flush while descriptor 2 still points to the capture file, then restore it,
  // so that the message is in the file and later failures show up normally.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Descriptor 2 and the capture file share one file offset, which stands at the end after the
  // write, so reading has to start over from the beginning.
  rewind(capture);
  std::string bytes;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, capture)) > 0) bytes.append(buf, n);
  fclose(capture);

  EXPECT_EQ(st, CVSSTATUS_INVALID_FORMAT);
  // Standard error is a file here, so the line carries no colour codes.
  EXPECT_EQ(bytes, "ERROR: Invalid value {0}{}{:x} for option -bs.\n");
}

}  // namespace
