/*
 * Checks which text and level LogPrintf hands to the log and where it cuts long text. The
 * fixture's hook collects each line as a level and text pair, which the tests then compare.
 */
#include "support/LogPrintf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/logging/QuorvelLogging.h"

namespace {

class LogPrintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging_standin::Reset();
    // The hook keeps a raw pointer to this fixture, so it must not run once the fixture is gone.
    logging_standin::SetCaptureHook([this](uint32_t level, const std::string& text) { lines.emplace_back(level, text); });
  }
  void TearDown() override { logging_standin::Reset(); }
  std::vector<std::pair<uint32_t, std::string>> lines;
};

TEST_F(LogPrintfTest, CutsAfter4095Characters) {
  struct Case {
    size_t length;
    size_t expected;
  };
  // 4095 is the longest text kept whole; 4096 loses one character and 10000 loses 5905.
  for (const Case c : {Case{0, 0}, Case{4094, 4094}, Case{4095, 4095}, Case{4096, 4095}, Case{10000, 4095}}) {
    lines.clear();
    const std::string text(c.length, 'x');
    LogPrintf(2, "%s", text.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 2u);
    EXPECT_EQ(lines[0].second, text.substr(0, c.expected)) << "length " << c.length;
  }
}

TEST_F(LogPrintfTest, PassesTextUnchanged) {
  LogPrintf(1, "plain text");
  LogPrintf(0, "%s", "");
  // The percent signs sit in the argument, so they must come out as they are; formatting the
  // result a second time would break them.
  LogPrintf(3, "%s", "100% done %d %s");
  LogPrintf(1, "%ls=%d %X", L"Mikrofon (\u00e9\u4e2d)", -4, 0x88890004u);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::make_pair(1u, std::string("plain text")));
  EXPECT_EQ(lines[1], std::make_pair(0u, std::string()));
  EXPECT_EQ(lines[2], std::make_pair(3u, std::string("100% done %d %s")));
  EXPECT_EQ(lines[3].second, "Mikrofon (\u00e9\u4e2d)=-4 88890004");
}

}  // namespace
