/*
 * Drives CvsLogTargetEtw through its unregistered and registered states and checks the exact
 * events it emits. The fixture installs a hook that copies each ETW write into a vector, so
 * provider, descriptor and payload can be compared afterwards. Lines go straight to Write with a
 * hand-made message and stamp instead of passing through a logger's level filter. The hooks, the
 * forced registration result and the program name are shared by the whole process, so TearDown
 * puts them back for later tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/DebugOutput.h"
#include "platform/win32/Win32.h"
#include "support/CvsDebug.h"
#include "support/CvsLogTarget.h"

namespace corvash {
namespace {

struct Event {
  GUID provider;
  EVENT_DESCRIPTOR descriptor;
  std::vector<std::string> data;
};

class EtwTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = CvsGetProgramName();
    CvsSetProgramName("quorvel_ai_app");
    win32_standin::SetEtwHook([this](const GUID& p, const EVENT_DESCRIPTOR& d, const std::vector<std::string>& data) {
      events.push_back({p, d, data});
    });
  }
  void TearDown() override {
    win32_standin::SetEtwHook(nullptr);
    win32_standin::SetEtwRegisterFailure(0);
    debug_output::SetHook(nullptr);
    CvsSetProgramName(saved.c_str());
  }
  // The stamp must be valid, since an invalid one yields an empty prefix, and textEnd must point
  // at the terminating null. The copy has no length check, so texts have to fit the message.
  void WriteLine(CvsLogTarget& target, const char* text, int32_t level) {
    CvsLogMessage message;
    std::memset(&message, 0, sizeof message);
    std::strcpy(message.text, text);
    message.textEnd = message.text + std::strlen(text);
    CvsLogTimeStamp stamp;
    stamp.level = level;
    stamp.valid = true;
    target.Write(&message, &CvsGlobalLogger(), stamp);
  }
  std::string saved;
  std::vector<Event> events;
};

TEST_F(EtwTargetTest, WritesOneEventPerLineWhileRegistered) {
  CvsLogTargetEtw target;
  EXPECT_STREQ(target.GetName(), "EventTracing");
  WriteLine(target, "before registration", CVS_LOG_ERROR);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(target.IsRegistered());
  EXPECT_EQ(target.StartTarget(nullptr), CVSSTATUS_SUCCESS);  // already registered
  WriteLine(target, "corvash::X::Y: text", CVS_LOG_WARN);
  WriteLine(target, "", CVS_LOG_ERROR);
  ASSERT_EQ(events.size(), 2u);
  const GUID provider = {0x21D614F9, 0xE307, 0x4819, {0x8C, 0x4E, 0x44, 0xB6, 0xDD, 0x51, 0xA5, 0xC3}};
  EXPECT_TRUE(std::memcmp(&events[0].provider, &provider, sizeof provider) == 0);
  const EVENT_DESCRIPTOR& d = events[0].descriptor;
  EXPECT_EQ(d.Id, 1);
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(d.Channel, 0);
  // The descriptor says 4 although this line was traced as a warning, level 3; the severity is
  // carried in the text.
  EXPECT_EQ(d.Level, 4);
  EXPECT_EQ(d.Opcode, 0);
  EXPECT_EQ(d.Task, 0);
  EXPECT_EQ(d.Keyword, 0u);
  ASSERT_EQ(events[0].data.size(), 1u);
  // Prefix and text as one string, with its terminating null.
  EXPECT_EQ(events[0].data[0], std::string("quorvel_ai_app: WARN: corvash::X::Y: text") + '\0');
  // An empty text still produces an event, but the level name is left out of its prefix.
  EXPECT_EQ(events[1].data[0], std::string("quorvel_ai_app: ") + '\0');
  target.StopTarget();
  EXPECT_FALSE(target.IsRegistered());
  WriteLine(target, "after", CVS_LOG_ERROR);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(EtwTargetTest, RegistrationFailureIsReportedAndReturned) {
  std::vector<std::string> reports;
  debug_output::SetHook([&](const std::string& text) { reports.push_back(text); });
  win32_standin::SetEtwRegisterFailure(ERROR_ACCESS_DENIED);
  CvsLogTargetEtw target;
  // The Win32 error code comes back unchanged as the status, here 5, the same value as in the
  // report below.
  EXPECT_EQ(target.StartTarget(nullptr), static_cast<CVSSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(target.IsRegistered());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "quorvel_ai_app: ERROR: corvash::CvsLogTargetEtw::StartTarget: EtwRegister failed, st=0x00000005\n");
}

}  // namespace
}  // namespace corvash
