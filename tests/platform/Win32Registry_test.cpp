/*
 * Drives registry calls whose hives are stored as JSON files, checking the status codes, sizes and
 * data a caller gets and what ends up on disk. The fixture points the registry at a folder of its
 * own for each test, then takes the setting, the injected failures and the folder away again.
 * Tests mostly write through Create and SetString, then read back through the registry calls or
 * look at the raw hive with ReadFile; others plant a damaged or hostile hive first and check that
 * it survives. The folder setting, failure list, debug hook and environment are shared by the
 * whole process, so two tests must not run at once in one process, and whatever a test changes has
 * to be put back.
 */
#include "platform/win32/Win32.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/LimitedJson.h"

namespace {

namespace fs = std::filesystem;
const char* const kApp = "SOFTWARE\\Quorvel.ai\\QuorvelPcApp";

class Win32Registry : public ::testing::Test {
 protected:
  // The process id and test name in the path keep test processes that run side by side out of each
  // other's hives. The folder is removed here but not created, so a test that plants a file before
  // its first registry write has to create it.
  void SetUp() override {
    folder = fs::temp_directory_path() / ("qv_registry_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    win32_standin::SetRegistryFolder(folder.string());
  }
  // Injected failures live outside the fixture object and would carry over into the next test, so
  // they are cleared here. The registry is pointed elsewhere before the folder is deleted.
  void TearDown() override {
    win32_standin::ClearRegistryFailures();
    win32_standin::SetRegistryFolder("");
    fs::remove_all(folder);
  }
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // A failed create therefore marks the test as failed but lets it run on with whatever handle was
  // stored, null at the start. The caller closes the key.
  HKEY Create(HKEY root, const char* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    return key;
  }
  // The size passed counts the terminator, which c_str() guarantees is there: "denoise" is stored
  // as 7 + 1 = 8 bytes. Returns the status unchecked so that tests can expect failures as well.
  LSTATUS SetString(HKEY key, const char* name, const std::string& value) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
  }
  // Reads the raw bytes behind the registry's back. A file that is missing gives an empty string,
  // not an error, so comparing with the expected text also catches a hive that was deleted.
  std::string ReadFile(const std::string& name) {
    std::ifstream in(folder / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path folder;
};

TEST_F(Win32Registry, TypedValuesRoundTripThroughEveryReadCall) {
  HKEY key = Create(HKEY_CURRENT_USER, kApp);
  const DWORD dword = 0xDEADBEEF;
  const uint64_t qword = 0x0123456789ABCDEFull;
  ASSERT_EQ(SetString(key, "SelectedMode", "denoise"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "CustomerDenoise", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword), 4),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "LastUpdateCheck", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qword), 8),
            ERROR_SUCCESS);
  // Mixes ASCII, a two-byte and a four-byte UTF-8 character to exercise each conversion length.
  // The emoji is outside the 16-bit range; with a four-byte wchar_t the text is 10 characters, so
  // 44 bytes with the terminator, and 15 bytes plus terminator in UTF-8.
  const std::wstring wideText = L"Voix \u00e9t\u00e9 \U0001F600";
  ASSERT_EQ(RegSetValueExW(key, L"SelectedVoice", 0, REG_SZ, reinterpret_cast<const BYTE*>(wideText.c_str()),
                           static_cast<DWORD>((wideText.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);

  // Narrow query.
  HKEY ro = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kApp, 0, KEY_READ, &ro), ERROR_SUCCESS);
  char text[256] = {};
  // The size goes in as the buffer's capacity and comes back as the bytes used, so it must be set
  // again before each read. Left at the 8 returned for "denoise", it would make the next, longer
  // string fail to fit.
  DWORD type = 0, size = sizeof(text);
  ASSERT_EQ(RegQueryValueExA(ro, "SelectedMode", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 8u);
  EXPECT_STREQ(text, "denoise");
  // The wide text reads back in UTF-8 through the narrow call.
  size = sizeof(text);
  // The value was written as "SelectedVoice"; the lower-case spelling checks that value names are
  // matched without regard to case.
  ASSERT_EQ(RegQueryValueExA(ro, "selectedvoice", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, "Voix \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");

  DWORD d = 0;
  size = sizeof(d);
  // With a null subkey the value is read from the open key itself. The next read passes a root and
  // a path instead, which needs no key opened beforehand.
  ASSERT_EQ(RegGetValueA(ro, nullptr, "CustomerDenoise", RRF_RT_REG_DWORD, &type, &d, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(d, dword);
  uint64_t q = 0;
  size = sizeof(q);
  ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, kApp, "LastUpdateCheck", RRF_RT_REG_QWORD, &type, &q, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_QWORD);
  EXPECT_EQ(q, qword);

  // Wide reads count wide characters of the caller.
  wchar_t wbuf[64] = {};
  size = sizeof(wbuf);
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"software\\quorvel.ai\\quorvelpcapp", L"SelectedVoice", RRF_RT_REG_SZ,
                         &type, wbuf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(wbuf), wideText);
  // The size is in bytes even for the wide call, and includes the terminator.
  EXPECT_EQ(size, (wideText.size() + 1) * sizeof(wchar_t));
  RegCloseKey(ro);
}

TEST_F(Win32Registry, MissingKeysValuesAndWrongTypes) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kApp, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  DWORD d = 0, size = sizeof(d);
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kApp, "DisableUpdateCheck", RRF_RT_REG_DWORD, nullptr, &d, &size),
            ERROR_FILE_NOT_FOUND);

  key = Create(HKEY_CURRENT_USER, kApp);
  ASSERT_EQ(SetString(key, "SelectedMode", "accent"), ERROR_SUCCESS);
  size = sizeof(d);
  EXPECT_EQ(RegQueryValueExA(key, "Nope", nullptr, nullptr, reinterpret_cast<BYTE*>(&d), &size),
            ERROR_FILE_NOT_FOUND);
  size = sizeof(d);
  // A value other than zero, so that the check below can tell a cleared output from one that was
  // left alone.
  d = 77;
  EXPECT_EQ(RegGetValueA(key, nullptr, "SelectedMode", RRF_RT_REG_DWORD | RRF_ZEROONFAILURE, nullptr, &d, &size),
            ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(d, 0u);
  // Unsupported value types and wrong sizes are refused.
  DWORD small = 1;
  // A REG_QWORD needs 8 bytes, so 4 are refused. REG_BINARY is refused for its type, whatever its
  // size.
  EXPECT_EQ(RegSetValueExA(key, "X", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&small), 4),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExA(key, "X", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&small), 4),
            ERROR_INVALID_PARAMETER);
  // HKLM is a separate hive.
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kApp, "SelectedMode", RRF_RT_REG_SZ, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Closing does not change the caller's variable. The stale handle has to be recognised and
  // refused, both by a second close and by a query.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExA(key, "SelectedMode", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

// Checks the edge of a fixed buffer. A string of 255 characters needs 256 bytes and just fits; one
// of 256 needs 257 and gives ERROR_MORE_DATA with the needed size, so that a caller can allocate
// and try again.
TEST_F(Win32Registry, StringsInA256ByteBuffer) {
  HKEY key = Create(HKEY_CURRENT_USER, kApp);
  struct Case {
    size_t length;
    LSTATUS expected;
  } cases[] = {{0, ERROR_SUCCESS}, {255, ERROR_SUCCESS}, {256, ERROR_MORE_DATA}, {1000, ERROR_MORE_DATA}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string value(c.length, 'v');
    ASSERT_EQ(SetString(key, "SelectedVoice", value), ERROR_SUCCESS);
    for (bool getValue : {false, true}) {
      char buffer[256];
      // Filling the buffer with a non-zero byte exposes a missing terminator, or a first byte that
      // was not cleared on failure. On a zeroed buffer both mistakes would pass.
      std::memset(buffer, 'x', sizeof(buffer));
      DWORD size = sizeof(buffer);
      LSTATUS st = getValue ? RegGetValueA(HKEY_CURRENT_USER, kApp, "SelectedVoice",
                                           RRF_RT_REG_SZ | RRF_ZEROONFAILURE, nullptr, buffer, &size)
                            : RegQueryValueExA(key, "SelectedVoice", nullptr, nullptr,
                                               reinterpret_cast<BYTE*>(buffer), &size);
      EXPECT_EQ(st, c.expected);
      EXPECT_EQ(size, c.length + 1);  // the needed size, terminator included
      if (st == ERROR_SUCCESS) {
        EXPECT_EQ(std::string(buffer), value);
      } else if (getValue) {
        EXPECT_EQ(buffer[0], 0);  // zeroed on failure
      }
    }
  }
  // Size query without a buffer.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "SelectedVoice", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // The value is still the one from the last case, 1000 characters plus the terminator, so this
  // number changes if the cases are reordered.
  EXPECT_EQ(size, 1001u);
  RegCloseKey(key);
}

// Rights belong to the handle, not to the key: two handles on one key are opened with different
// access, and each is refused what the other may do.
TEST_F(Win32Registry, AccessRightsOfTheOpenedKey) {
  HKEY created = Create(HKEY_CURRENT_USER, kApp);
  RegCloseKey(created);
  HKEY ro = nullptr, wo = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kApp, 0, KEY_READ, &ro), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kApp, 0, KEY_WRITE, &wo), ERROR_SUCCESS);
  EXPECT_EQ(SetString(ro, "SelectedMode", "accent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetString(wo, "SelectedMode", "accent"), ERROR_SUCCESS);
  DWORD size = 0;
  // Asking for the size alone still counts as reading, so the write-only handle is denied. The
  // read-only handle then finds the value although it was written through the other one, which
  // shows that handles share the stored data.
  EXPECT_EQ(RegQueryValueExA(wo, "SelectedMode", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegQueryValueExA(ro, "SelectedMode", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(wo, "SelectedMode"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(wo, "SelectedMode"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(ro);
  RegCloseKey(wo);
}

TEST_F(Win32Registry, CreateReportsDispositionAndMakesIntermediateKeys) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kApp, 0, nullptr, 0, KEY_WRITE, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  // The same path in another case must open the existing key. If case mattered, a second key would
  // be created and the disposition would say so.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "software\\QUORVEL.AI\\quorvelpcapp", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
  HKEY parent = nullptr;
  // Nobody created this parent explicitly; it exists because creating the full path made each
  // level on the way.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quorvel.ai", 0, KEY_READ, &parent), ERROR_SUCCESS);
  // A key opened without create rights cannot make subkeys.
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExA(parent, "Other", 0, nullptr, 0, KEY_WRITE, nullptr, &child, nullptr),
            ERROR_ACCESS_DENIED);
  HKEY relative = nullptr;
  EXPECT_EQ(RegOpenKeyExA(parent, "QuorvelPcApp", 0, KEY_READ, &relative), ERROR_SUCCESS);
  RegCloseKey(relative);
  RegCloseKey(parent);
  // A path that starts with a backslash is malformed, which is reported differently from a key
  // that is not there.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "\\Software", 0, KEY_READ, &parent), ERROR_BAD_PATHNAME);
}

TEST_F(Win32Registry, HivesPersistAsJsonAndWritesLeaveNoTemporaryFiles) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kApp);
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key, "DisableUpdateCheck", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
  auto hive = nlohmann::json::parse(ReadFile("HKLM.json"));
  // Each key holds its subkeys under "keys" and its values under "values", and each value has its
  // "data". The parsed object is not const, so a missing level reads as null and fails the
  // comparison instead of throwing.
  EXPECT_EQ(hive["keys"]["SOFTWARE"]["keys"]["Quorvel.ai"]["keys"]["QuorvelPcApp"]["values"]["DisableUpdateCheck"]
                ["data"],
            1);
  // Writing to one hive must not bring the other hive's file into being.
  EXPECT_FALSE(fs::exists(folder / "HKCU.json"));
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(Win32Registry, CorruptHiveIsReportedAndNeverOverwritten) {
  // The folder does not exist yet because no registry call has written to it. The hive is written
  // through a temporary stream, which is flushed and closed at the end of the statement, before
  // the first registry call reads the file.
  fs::create_directories(folder);
  { std::ofstream(folder / "HKCU.json") << "{\"keys\": {\"SOFT"; }
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kApp, 0, KEY_READ, &key), ERROR_BADDB);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kApp, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_BADDB);
  EXPECT_EQ(ReadFile("HKCU.json"), "{\"keys\": {\"SOFT");
}

// Hives that parse but do not have the shape of a hive (edited by hand, say):
// the calls that meet the bad part report the hive as bad and leave it as it was.
TEST_F(Win32Registry, MisshapenHiveIsReportedAndNeverOverwritten) {
  struct Case {
    const char* what;
    std::string hive;
    LSTATUS create;  // of the application's key
  };
  // This prefix leaves six objects open, so each text added to it must close its own objects and
  // then these six. With one brace too few the hive would not parse, and the test would be
  // checking a corrupt file instead of a misshapen one.
  const std::string app = R"({"keys": {"SOFTWARE": {"keys": {"Quorvel.ai": {"keys": {"QuorvelPcApp": )";
  for (const Case& c :
       {Case{"a key that is text", R"({"keys": {"SOFTWARE": "oops"}})", ERROR_BADDB},
        Case{"a value type that is a number", app + R"({"values": {"Mode": {"type": 1, "data": "x"}}}}}}}}})",
             ERROR_SUCCESS}}) {
    fs::create_directories(folder);
    { std::ofstream(folder / "HKCU.json") << c.hive; }
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kApp, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), c.create)
        << c.what;
    if (c.create == ERROR_SUCCESS) RegCloseKey(key);
    DWORD size = 0;
    // RRF_RT_ANY accepts any value type, so the error has to come from the shape of the hive and
    // not from the type filter.
    EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, kApp, "Mode", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_BADDB)
        << c.what;
    EXPECT_EQ(ReadFile("HKCU.json"), c.hive) << c.what;
  }
}

// Hives past the limits that JSON from outside the program is held to (too
// deep for the recursive writer, or too large): refused as a bad hive by
// every call, reported on the debug channel, and left as they are.
TEST_F(Win32Registry, HiveBeyondTheJsonLimitsIsABadHiveAndNeverOverwritten) {
  struct Case {
    const char* what;
    std::string hive;
  };
  const std::string app = R"({"keys": {"SOFTWARE": {"keys": {"Quorvel.ai": {"keys": {"QuorvelPcApp": )";
  const int levels = 100000;
  // The arrays are balanced, so this is valid JSON and depth is the one thing wrong with it.
  const std::string deep = app + R"({"values": {"Deep": {"type": "REG_SZ", "data": )" + std::string(levels, '[') +
                           std::string(levels, ']') + "}}}}}}}}}";
  // The string alone already has as many bytes as the limit, so the text around it takes the hive
  // past it.
  const std::string large = app + R"({"values": {"Big": {"type": "REG_SZ", "data": ")" +
                            std::string(kMaxJsonTextBytes, 'a') + "\"}}}}}}}}}";
  std::vector<std::string> debugLines;
  // The hook keeps a reference to the local debugLines, so it has to be removed before that vector
  // goes out of scope.
  debug_output::SetHook([&](const std::string& text) { debugLines.push_back(text); });
  for (const Case& c : {Case{"100,000 levels of arrays", deep}, Case{"larger than the limit", large}}) {
    SCOPED_TRACE(c.what);
    debugLines.clear();
    fs::create_directories(folder);
    { std::ofstream(folder / "HKCU.json") << c.hive; }
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kApp, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BADDB);
    if (key) {
      // What a settings save does with the key it opened.
      EXPECT_EQ(SetString(key, "SelectedMode", "accent"), ERROR_BADDB);
      RegCloseKey(key);
    }
    DWORD size = 0;
    EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, kApp, "SelectedMode", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_BADDB);
    // Compared with == inside EXPECT_TRUE so that a failure prints a short message and not two
    // huge hives.
    EXPECT_TRUE(ReadFile("HKCU.json") == c.hive) << "the hive was changed";
    ASSERT_FALSE(debugLines.empty());
    EXPECT_NE(debugLines.front().find("HKCU.json"), std::string::npos) << debugLines.front();
  }
  debug_output::SetHook(nullptr);
  // Within the limits, the same hive shape is read as ever.
  { std::ofstream(folder / "HKCU.json") << app + R"({"values": {"Deep": {"type": "REG_SZ", "data": "x"}}}}}}}}})"; }
  // The counterpart to the refusals: the same nesting with ordinary data opens and accepts a
  // write, so the limits and not the layout caused the errors above.
  HKEY key = Create(HKEY_CURRENT_USER, kApp);
  EXPECT_EQ(SetString(key, "SelectedMode", "accent"), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Win32Registry, ReadersNeverSeeAHalfWrittenHive) {
  // Another process reads the hive file while this one rewrites it: every
  // read must find a complete hive.
  HKEY key = Create(HKEY_CURRENT_USER, kApp);
  // Written before the thread starts, so the reader finds a file with the value in it from its
  // first pass.
  ASSERT_EQ(SetString(key, "Big", std::string(60000, 'a')), ERROR_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Exceptions are turned off for the parse: a cut-off file gives a discarded value that is
      // counted, where an exception leaving the thread would end the whole program.
      auto hive = nlohmann::json::parse(ReadFile("HKCU.json"), nullptr, false);
      if (hive.is_discarded() ||
          hive["keys"]["SOFTWARE"]["keys"]["Quorvel.ai"]["keys"]["QuorvelPcApp"]["values"]["Big"]["data"]
                  .get<std::string>()
                  .size() != 60000)
        badReads.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // Each rewrite keeps the length at 60000 and changes the letter, from 'a' to 't' over the 20
  // rounds. The reader can thus check for a complete value without knowing which round it met.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(SetString(key, "Big", std::string(60000, static_cast<char>('a' + i % 26))), ERROR_SUCCESS);
  while (reads.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stopping after at least ten reads keeps the test from passing merely because the reader hardly
  // ran. The join comes before the count is checked and before the locals the thread refers to are
  // destroyed.
  stop = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
  RegCloseKey(key);
}

TEST_F(Win32Registry, InjectedOpenFailureHitsOnlyThatKey) {
  HKEY key = Create(HKEY_CURRENT_USER, kApp);
  ASSERT_EQ(SetString(key, "SelectedMode", "accent"), ERROR_SUCCESS);
  RegCloseKey(key);
  // The path is spelled "Software" here and "SOFTWARE" in the calls below, so the injected failure
  // must match without regard to case.
  win32_standin::SetRegistryOpenFailure(HKEY_CURRENT_USER, "Software\\Quorvel.ai\\QuorvelPcApp", ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kApp, 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kApp, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  DWORD size = 0;
  EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, kApp, "SelectedMode", RRF_RT_REG_SZ, nullptr, nullptr, &size),
            ERROR_ACCESS_DENIED);
  // The same path in the other hive, and its parent, still open.
  HKEY other = Create(HKEY_LOCAL_MACHINE, kApp);
  RegCloseKey(other);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Quorvel.ai", 0, KEY_READ, &other), ERROR_SUCCESS);
  // Opening it relative to its parent is the same key.
  HKEY child = nullptr;
  // The failure is tied to the full path, so a handle on the parent gives no way around it.
  EXPECT_EQ(RegOpenKeyExA(other, "QuorvelPcApp", 0, KEY_READ, &child), ERROR_ACCESS_DENIED);
  RegCloseKey(other);
  win32_standin::ClearRegistryFailures();
  // Clearing takes effect at once, and the key created before the failure is still there.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kApp, 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : mName(name) {
    // Copied because a later setenv or unsetenv may invalidate the pointer from getenv. An empty
    // mOld means the variable was not set, which is different from being set to an empty text, and
    // the destructor unsets it in that case.
    if (const char* v = std::getenv(name)) mOld = v;
  }
  ~ScopedEnv() {
    if (mOld)
      ::setenv(mName, mOld->c_str(), 1);
    else
      ::unsetenv(mName);
  }

 private:
  // Holds the pointer without copying the name, so the name must outlive the object. String
  // literals do.
  const char* mName;
  std::optional<std::string> mOld;
};

TEST_F(Win32Registry, WithoutHomeTheHivesStayInTheUsersOwnHome) {
  // Both are saved before the variables are unset, and restored when the test body ends, which is
  // before TearDown runs.
  ScopedEnv xdg("XDG_CONFIG_HOME"), home("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  win32_standin::SetRegistryFolder("");
  // Takes the home directory from the account database for the effective user, the expected
  // fallback when HOME is missing. The test asks for the path alone and opens no key, since the
  // folder would be in the real home.
  const passwd* pw = getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(win32_standin::RegistryFolder(), std::string(pw->pw_dir) + "/.config/win32-registry");
}

// A hive folder that others may write to (or that is another user's) is
// refused: its hives are neither read nor written.
TEST_F(Win32Registry, HiveFolderOpenToOthersIsRefusedAndLeftAlone) {
  const std::string planted = R"({"keys":{"SOFTWARE":{"keys":{"Quorvel.ai":{"keys":{"QuorvelPcApp":{"values":)"
                              R"({"DisableUpdateCheck":{"type":4,"data":1}}}}}}}}})";
  // Write access for everyone and for the group alone are tried separately, as either must be
  // enough for a refusal. The owner keeps full access in both, so the hive can still be read back
  // and the folder removed.
  for (const fs::perms mode : {fs::perms::all, fs::perms::owner_all | fs::perms::group_all}) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "HKLM.json") << planted;
    fs::permissions(folder, mode);
    std::vector<std::string> messages;
    debug_output::SetHook([&](const std::string& text) { messages.push_back(text); });
    HKEY key = nullptr;
    // The read is tried on the hive that exists and the create on the one that does not. A success
    // would mean that planted settings were believed, or that a new file was put in a folder
    // others control.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApp, 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kApp, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    debug_output::SetHook(nullptr);
    EXPECT_EQ(ReadFile("HKLM.json"), planted);
    EXPECT_FALSE(fs::exists(folder / "HKCU.json"));
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages[0].find("refusing the hive folder " + folder.string()), std::string::npos) << messages[0];
  }
  // A link in place of the folder is refused too.
  fs::remove_all(folder);
  // Lies beside the test folder and not in it, so TearDown does not reach it and the test removes
  // it itself.
  const fs::path target = folder.string() + "_target";
  fs::create_directories(target);
  fs::create_directory_symlink(target, folder);
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kApp, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  // Still empty, so the refused create left nothing behind the link.
  EXPECT_TRUE(fs::is_empty(target));
  fs::remove_all(target);
}

// Links planted under the temporary names a save could use are never
// followed: the file they point to keeps its content.
TEST_F(Win32Registry, SaveNeverWritesThroughAPlantedTemporaryName) {
  HKEY key = Create(HKEY_CURRENT_USER, kApp);
  const fs::path victim = folder.string() + "_victim";
  std::ofstream(victim) << "precious";
  // Planted after Create, which made the folder. The names follow the pattern of hive file,
  // process id and counter, and 200 of them leave a wide margin over the five saves below.
  for (int n = 0; n < 200; ++n)
    fs::create_symlink(victim, folder / ("HKCU.json.tmp." + std::to_string(::getpid()) + "." + std::to_string(n)));
  // The saves have to succeed although those names are taken. Failing would protect the linked
  // file too, but would let planted links block every save.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SetString(key, "Name", "value " + std::to_string(i)), ERROR_SUCCESS);
  RegCloseKey(key);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_NE(ReadFile("HKCU.json").find("value 4"), std::string::npos);
  // Masks out the owner's bits and requires the rest to be zero: 0600 passes, while 0644 leaves
  // the read bits of group and others and fails.
  EXPECT_EQ(fs::status(folder / "HKCU.json").permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  fs::remove(victim);
}

TEST_F(Win32Registry, DefaultFolderFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the old pointer. From then on the pointer is tested
  // for null and not read, to choose between restoring and unsetting.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  win32_standin::SetRegistryFolder("");
  // The variable names the base folder, and the hives go in a subfolder of it. Since the base is
  // the fixture's folder, TearDown removes them with the rest.
  EXPECT_EQ(win32_standin::RegistryFolder(), folder.string() + "/win32-registry");
  HKEY key = Create(HKEY_CURRENT_USER, kApp);
  RegCloseKey(key);
  EXPECT_TRUE(fs::exists(folder / "win32-registry" / "HKCU.json"));
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
