/*
 * Checks when updateCheckAllowed lets an update check run, and that toNarrow produces UTF-8. The
 * gate depends on a disable value under the machine and user roots and on the time of the last
 * check. The fixture replaces both the registry and the clock, and TearDown puts them back.
 */
#include "core/Updater.h"

#include <gtest/gtest.h>

#include "platform/win32/Registry.h"
#include "tests/core/TestSupport.h"

namespace {

// FILETIME of a fixed "now".
constexpr uint64_t kNow = 133500000000000000ull;
constexpr uint64_t kMsPerHour = 3600000ull;

class UpdateGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32_standin::SetRegistryFolder((dir.path() / "registry").string());
    update_testing::SetNow(kNow);
  }
  void TearDown() override {
    update_testing::SetNow(std::nullopt);
    win32_standin::SetRegistryFolder("");
  }
  void SetDword(HKEY root, DWORD value) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(root, kAppRegistryKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
    RegSetValueExA(key, "DisableUpdateCheck", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  // LastUpdateCheck so many milliseconds before now (negative: in the future).
  void SetLastCheckAgo(int64_t ms) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kAppRegistryKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
    // FILETIME counts units of 100 ns: dividing by 10000 gives milliseconds, and multiplying by
    // 1000 gives the microseconds that are stored. With ms = 0 the result is kNow / 10. A negative
    // ms wraps when cast, and the unsigned subtraction wraps back, so -60000 gives a stamp one
    // minute ahead.
    const uint64_t value = (kNow / 10000 - static_cast<uint64_t>(ms)) * 1000;
    RegSetValueExA(key, "LastUpdateCheck", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  ScopedWorkDir dir;
};

TEST_F(UpdateGateTest, RegistryAndThe72HourRule) {
  struct Case {
    const char* what;
    std::optional<DWORD> machineDisable;
    std::optional<DWORD> userDisable;
    std::optional<int64_t> lastCheckAgoMs;
    bool allowed;
  };
  const int64_t h72 = 72 * static_cast<int64_t>(kMsPerHour);
  // A machine value of 1 blocks even when the user value is 0, while a machine value of 0 leaves
  // the decision to the user value. A stamp blocks up to 259199999 ms of age and no longer at
  // 259200000 ms, which is 72 hours.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, true},
      {"machine disables", 1, 0, std::nullopt, false},
      {"machine disables, user enables", 1, 0, h72 * 2, false},
      {"machine 0 falls through to user", 0, 5, std::nullopt, false},
      {"user 0", 0, 0, std::nullopt, true},
      {"declined 71h59m ago", std::nullopt, std::nullopt, h72 - 60000, false},
      {"declined 1 ms short of 72h", std::nullopt, std::nullopt, h72 - 1, false},
      {"declined exactly 72h ago", std::nullopt, std::nullopt, h72, true},
      {"declined a week ago", std::nullopt, std::nullopt, h72 * 3, true},
      {"declined just now", std::nullopt, std::nullopt, 0, false},
      {"stamp in the future", std::nullopt, std::nullopt, -60000, true},
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so a disable value left by an earlier row would decide the later
    // ones.
    std::filesystem::remove_all(dir.path() / "registry");
    if (c.machineDisable) SetDword(HKEY_LOCAL_MACHINE, *c.machineDisable);
    if (c.userDisable) SetDword(HKEY_CURRENT_USER, *c.userDisable);
    if (c.lastCheckAgoMs) SetLastCheckAgo(*c.lastCheckAgoMs);
    EXPECT_EQ(updateCheckAllowed(), c.allowed) << c.what;
  }
}

TEST_F(UpdateGateTest, UnreadableKeysCountAsMissing) {
  SetLastCheckAgo(0);
  // The stamp just written would block the check, but a key that fails to open is treated as
  // absent. Once the failure is cleared the same stamp blocks again, which shows that it was there
  // all along.
  win32_standin::SetRegistryOpenFailure(HKEY_CURRENT_USER, kAppRegistryKey, 5 /* access denied */);
  EXPECT_TRUE(updateCheckAllowed());
  win32_standin::ClearRegistryFailures();
  EXPECT_FALSE(updateCheckAllowed());
}

TEST(ToNarrowTest, Utf8Text) {
  EXPECT_EQ(toNarrow(L"C:/Program Files/Quorvel"), "C:/Program Files/Quorvel");
  // U+00FC takes two bytes in UTF-8, C3 BC.
  EXPECT_EQ(toNarrow(L"/home/j\u00fcrgen"), "/home/j\xC3\xBCrgen");
  EXPECT_EQ(toNarrow(L""), "");
}

}  // namespace
