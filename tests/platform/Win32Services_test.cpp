/*
 * Exercises Win32 calls on a POSIX system: modules, COM start-up and security, the working
 * directory, MMCSS, shell folders, environment expansion, ETW and text conversion. The tests make
 * the calls a Windows program would make and check the result together with GetLastError, which is
 * set to 0 first where a stale code could pass for a fresh one. Settings that outlive a call, such
 * as environment variables, the working directory, COM security and the ETW hook, belong to the
 * process, so a test that changes one puts it back. The win32_standin functions force failures or
 * expose counts that the Win32 calls don't show.
 */
#include "platform/win32/Win32.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and restores it after.
class EnvVar {
 public:
  // A null value unsets the variable for the scope; name itself must not be null, because it is
  // copied into name_.
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Tells an unset variable from one set to empty text, so that the destructor unsets the first
    // and restores the second.
    had_ = old != nullptr;
    // Copied before the change below, since setenv or unsetenv may invalidate the pointer that
    // getenv returned.
    if (had_) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Locals are destroyed in reverse order, so two objects for one name unwind correctly: in
  // ExpandEnvironmentStrings, noTmp first puts the scratch path back into TMPDIR, then tmp
  // restores the value from before the test.
  ~EnvVar() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// ---- modules ----

TEST(Win32Modules, LoadResolveAndFree) {
  // The name of glibc's maths library, so this test needs a glibc system.
  HMODULE m = LoadLibraryW(L"libm.so.6");
  ASSERT_NE(m, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(reinterpret_cast<void*>(GetProcAddress(m, "cos")));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  // Cleared so that the code read below has to come from the failed lookup.
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(m, "no_such_symbol_here"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  wchar_t path[1024];
  ASSERT_GT(GetModuleFileNameW(m, path, 1024), 0u);
  EXPECT_NE(std::wstring(path).find(L"libm"), std::wstring::npos);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_FALSE(FreeLibrary(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A symbol that was found before now gives ERROR_INVALID_HANDLE, not ERROR_PROC_NOT_FOUND: the
  // handle is checked ahead of the name.
  EXPECT_EQ(GetProcAddress(m, "cos"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("no_such_library_xyz.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Win32Modules, ProgramFileNameAndTruncation) {
  char expected[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the zero stored at expected[n].
  ssize_t n = ::readlink("/proc/self/exe", expected, sizeof(expected) - 1);
  ASSERT_GT(n, 0);
  expected[n] = 0;
  char narrow[2048];
  EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, 2048), static_cast<DWORD>(n));
  EXPECT_STREQ(narrow, expected);
  wchar_t wide[2048];
  // The program's own module handle has to name the same file as a null handle does.
  EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), wide, 2048), static_cast<DWORD>(n));
  EXPECT_EQ(wide[0], L'/');

  SetLastError(0);
  // Room for 5 characters takes 4 of the path and the terminator. The result is the buffer size,
  // 5, and not the 4 characters copied, so the error code is what marks the path as cut.
  EXPECT_EQ(GetModuleFileNameW(nullptr, wide, 5), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(wide).size(), 4u);
}

// ---- COM start-up ----

TEST(Win32ComInit, ResultsPerThreadAndBalance) {
  // COM start-up state belongs to a thread, so a new thread begins at depth 0 whatever the main
  // thread has done, and its state ends with it.
  std::thread t([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A repeat with the same model counts as success and adds to the depth, so it needs a
    // CoUninitialize of its own.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // The refused change of model adds nothing: S_OK, S_FALSE and this failure leave the depth at
    // 2.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(win32_standin::ComInitDepth(), 2);
    // S_OK for the other model, while the outer thread is multithreaded, shows that the model is
    // kept per thread.
    std::thread other([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); CoUninitialize(); });
    other.join();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(win32_standin::ComInitDepth(), 0);
    CoUninitialize();  // unbalanced: ignored
    // Back at depth 0 the thread may pick a different model, and S_OK shows that the extra
    // CoUninitialize left no trace.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
    // The first argument is reserved and must be null.
    EXPECT_EQ(CoInitializeEx(reinterpret_cast<LPVOID>(1), COINIT_MULTITHREADED), E_INVALIDARG);
  });
  t.join();
}

TEST(Win32ComInit, SecurityIsSetOnceAndAForcedFailureIsReported) {
  // Security can be set once per process, so an earlier success would turn the S_OK below into
  // RPC_E_TOO_LATE. The reset at the end does the same service for later tests.
  win32_standin::ResetComSecurity();
  const auto setUp = [] {
    return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                nullptr, EOAC_NONE, nullptr);
  };
  win32_standin::ForceComSecurityFailure(E_ACCESSDENIED);
  EXPECT_EQ(setUp(), E_ACCESSDENIED);
  EXPECT_EQ(setUp(), S_OK);  // the forced failure was one call only, and set nothing up
  EXPECT_EQ(setUp(), RPC_E_TOO_LATE);
  win32_standin::ResetComSecurity();
}

TEST(Win32Directory, SetCurrentDirectoryChangesTheWorkingFolderOrReportsWhy) {
  namespace fs = std::filesystem;
  // Restored before remove_all below, so that the process is not left in a deleted folder.
  const fs::path before = fs::current_path();
  // The accented letter makes the path depend on real UTF-8 conversion, and the process id keeps
  // parallel runs apart.
  const fs::path folder = fs::temp_directory_path() / ("qv_cwd_\u00e9_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // Wide text from UTF-8 as the program makes it (the test's locale is "C").
  const auto wide = [](const fs::path& p) {
    // UTF-8 text has at least as many bytes as wide characters, so its byte count plus one for the
    // terminator is room enough. With -1 the returned count includes the terminator, which the - 1
    // takes off again.
    std::wstring out(p.string().size() + 1, L'\0');
    out.resize(MultiByteToWideChar(CP_UTF8, 0, p.c_str(), -1, out.data(), static_cast<int>(out.size())) - 1);
    return out;
  };
  EXPECT_TRUE(SetCurrentDirectoryW(wide(folder).c_str()));
  EXPECT_EQ(fs::current_path(), folder);

  EXPECT_FALSE(SetCurrentDirectoryW(wide(folder / "missing").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  std::ofstream((folder / "file").string()) << "x";
  // A path that exists but is no folder gives the same error as a missing one.
  EXPECT_FALSE(SetCurrentDirectoryW(wide(folder / "file").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(SetCurrentDirectoryW(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The three refused calls must have left the working directory alone.
  EXPECT_EQ(fs::current_path(), folder);

  fs::current_path(before);
  fs::remove_all(folder);
}

// ---- MMCSS ----

TEST(Win32Mmcss, KnownTasksRegisterAndRevertOnTheirThread) {
  // Starts at 0 so that a nonzero value proves the call wrote it.
  DWORD index = 0;
  HANDLE h = AvSetMmThreadCharacteristicsW(L"Pro Audio", &index);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(index, 0u);
  std::atomic<DWORD> otherError{0};
  // The last error is kept per thread, so the other thread has to read its own and hand it over.
  std::thread other([&] { otherError = AvRevertMmThreadCharacteristics(h) ? 0u : GetLastError(); });
  other.join();
  EXPECT_EQ(otherError.load(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The refused attempt left the registration in place; the first revert on the owning thread ends
  // it, and the second finds nothing to end.
  EXPECT_TRUE(AvRevertMmThreadCharacteristics(h));
  EXPECT_FALSE(AvRevertMmThreadCharacteristics(h));

  DWORD again = 0;
  // The lower-case spelling is accepted, so task names are matched without regard to case.
  h = AvSetMmThreadCharacteristicsA("audio", &again);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(AvRevertMmThreadCharacteristics(h));

  SetLastError(0);
  EXPECT_EQ(AvSetMmThreadCharacteristicsW(L"Karaoke", &index), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));
  // The task name is a known one, so the null index alone causes this refusal.
  EXPECT_EQ(AvSetMmThreadCharacteristicsW(L"Pro Audio", nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- special folders and environment ----

class Win32Shell : public ::testing::Test {
 protected:
  // Clears what an earlier run with the same process id may have left, since a test checks that a
  // folder does not exist yet.
  void SetUp() override {
    root = fs::temp_directory_path() / ("qv_shell_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // Scratch folder that the tests point HOME, XDG_CONFIG_HOME or TMPDIR at, which keeps the user's
  // real folders out of it.
  fs::path root;
};

TEST_F(Win32Shell, SpecialFoldersFollowXdgAndCanBeCreated) {
  // One XDG variable is set and the other unset to cover both paths: APPDATA takes XDG_CONFIG_HOME
  // as given, while LOCAL_APPDATA falls back to .local/share under HOME.
  EnvVar config("XDG_CONFIG_HOME", (root / "cfg").c_str());
  EnvVar home("HOME", root.c_str());
  EnvVar data("XDG_DATA_HOME", nullptr);
  struct Case {
    int csidl;
    fs::path expected;
  } cases[] = {{CSIDL_APPDATA, root / "cfg"},
               {CSIDL_LOCAL_APPDATA, root / ".local/share"},
               {CSIDL_PROFILE, root},
               {CSIDL_PERSONAL, root / "Documents"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csidl);
    // The call takes no buffer size; it expects room for MAX_PATH characters.
    wchar_t path[MAX_PATH];
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, c.csidl, FALSE));
    EXPECT_EQ(fs::path(path), c.expected);
  }
  wchar_t path[MAX_PATH];
  // The lookups above passed FALSE and must not have created the folder; the TRUE below does.
  EXPECT_FALSE(fs::exists(root / "cfg"));
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_APPDATA, TRUE));
  EXPECT_TRUE(fs::is_directory(root / "cfg"));
  EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, 0x7777, FALSE));
}

TEST_F(Win32Shell, ExpandEnvironmentStrings) {
  // %TEMP% and %TMP% are answered from TMPDIR, and %USERPROFILE% from HOME.
  EnvVar tmp("TMPDIR", root.c_str());
  EnvVar custom("QV_SHELL_TEST_VAR", "value");
  EnvVar home("HOME", "/home/someone");
  struct Case {
    const wchar_t* in;
    std::wstring out;
  } cases[] = {
      {L"%TEMP%", root.wstring()},
      {L"%tmp%\\dumps", root.wstring() + L"\\dumps"},
      {L"%QV_SHELL_TEST_VAR%-%qv_shell_test_var%", L"value-value"},  // names ignore case
      {L"%USERPROFILE%", L"/home/someone"},
      {L"%NO_SUCH_VARIABLE_XYZ%x", L"%NO_SUCH_VARIABLE_XYZ%x"},
      {L"100% sure", L"100% sure"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    wchar_t out[260];
    DWORD n = ExpandEnvironmentStringsW(c.in, out, 260);
    // The count includes the terminator: empty input gives 1, and "100% sure", whose percent sign
    // has no partner, comes back unchanged as 9 + 1 = 10.
    EXPECT_EQ(n, c.out.size() + 1);
    EXPECT_EQ(std::wstring(out), c.out);
  }
  // Too small: the needed size comes back.
  wchar_t small[3];
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%TEMP%", small, 3), root.wstring().size() + 1);
  // Without TMPDIR the folder is /tmp, so "/tmp/x" needs 6 characters and the terminator, 7 in
  // all.
  EnvVar noTmp("TMPDIR", nullptr);
  char narrow[64];
  EXPECT_EQ(ExpandEnvironmentStringsA("%TEMP%/x", narrow, 64), 7u);
  EXPECT_STREQ(narrow, "/tmp/x");
}

// ---- ETW ----

TEST(Win32Etw, WritesReachTheHookWhileRegistered) {
  const GUID provider = {0x21D614F9, 0xE307, 0x4819, {0x8C, 0x4E, 0x44, 0xB6, 0xDD, 0x51, 0xA5, 0xC3}};
  std::vector<std::string> seen;
  USHORT seenId = 0;
  // The hook holds references to locals of this test, so it has to be removed before they go out
  // of scope.
  win32_standin::SetEtwHook([&](const GUID& g, const EVENT_DESCRIPTOR& d, const std::vector<std::string>& data) {
    EXPECT_TRUE(g == provider);
    seenId = d.Id;
    seen = data;
  });
  REGHANDLE h = 0;
  ASSERT_EQ(EventRegister(&provider, nullptr, nullptr, &h), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_NE(h, 0u);
  EVENT_DESCRIPTOR d{1, 1, 0, 4, 0, 0, 0};
  const char text[] = "hello";
  EVENT_DATA_DESCRIPTOR item;
  // The descriptor keeps the address of text, which must stay alive until EventWrite returns.
  // sizeof counts the terminator: 5 + 1 = 6 bytes.
  EventDataDescCreate(&item, text, sizeof(text));
  EXPECT_EQ(EventWrite(h, &d, 1, &item), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(seenId, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::string("hello", 6));  // the terminator travels too
  EXPECT_EQ(EventUnregister(h), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(EventWrite(h, &d, 1, &item), static_cast<ULONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(EventUnregister(h), static_cast<ULONG>(ERROR_INVALID_HANDLE));

  win32_standin::SetEtwRegisterFailure(ERROR_ACCESS_DENIED);
  EXPECT_EQ(EventRegister(&provider, nullptr, nullptr, &h), static_cast<ULONG>(ERROR_ACCESS_DENIED));
  // Zero clears the forced code, so that it can't reach a registration made by another test.
  win32_standin::SetEtwRegisterFailure(0);
  win32_standin::SetEtwHook(nullptr);
}

// ---- text conversions ----

TEST(Win32Text, MultiByteToWideChar) {
  // result is the expected count of wide characters, with the terminator included when inLength is
  // -1; 0 means failure, with the reason in error.
  struct Case {
    const char* what;
    std::string in;
    int inLength;
    DWORD flags;
    int result;
    DWORD error;
    std::wstring out;
  } cases[] = {
      {"ascii", "abc", 3, 0, 3, 0, L"abc"},
      {"terminator counted with -1", "abc", -1, 0, 4, 0, std::wstring(L"abc\0", 4)},
      {"two-byte and four-byte", "\xc3\xa9\xf0\x9f\x98\x80", 6, 0, 2, 0, L"\u00e9\U0001F600"},
      {"invalid replaced", "A\xe9", 2, 0, 2, 0, L"A\uFFFD"},
      {"invalid refused", "A\xe9", 2, MB_ERR_INVALID_CHARS, 0, ERROR_NO_UNICODE_TRANSLATION, L""},
      {"zero length refused", "A", 0, 0, 0, ERROR_INVALID_PARAMETER, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    // A null buffer of size 0 asks for the needed size, which must equal what the real conversion
    // returns.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, c.flags, c.in.c_str(), c.inLength, nullptr, 0), c.result);
    wchar_t out[16] = {};
    SetLastError(0);
    int n = MultiByteToWideChar(CP_UTF8, c.flags, c.in.c_str(), c.inLength, out, 16);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(GetLastError(), c.error);
    // Built from n and not up to the first zero, so that the terminator of the -1 case is compared
    // too. In the mixed case 2 bytes and then 4 bytes become one wchar_t each, as wchar_t holds a
    // whole code point here.
    EXPECT_EQ(std::wstring(out, static_cast<size_t>(n)), c.out);
  }
  // "abc" and its terminator need 4 characters, so 2 must fail.
  wchar_t two[2];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, two, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The buffer is too small here as well, yet the error names the parameter: the code page is
  // checked first.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, two, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Win32Text, WideCharToMultiByte) {
  // result counts bytes: the pair D83D DE00 joins into U+1F600, 4 bytes, while "a" and an unpaired
  // surrogate give 1 + 3, the 3 being U+FFFD.
  struct Case {
    const char* what;
    std::wstring in;
    DWORD flags;
    int result;
    std::string out;
  } cases[] = {
      {"ascii", L"abc", 0, 3, "abc"},
      {"non-ascii", L"\u00e9\U0001F600", 0, 6, "\xc3\xa9\xf0\x9f\x98\x80"},
      {"surrogate pair joined", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, 0, 4, "\xf0\x9f\x98\x80"},
      {"unpaired surrogate replaced", std::wstring{L'a', wchar_t(0xD800)}, 0, 4, "a\xef\xbf\xbd"},
      {"unpaired surrogate refused", std::wstring{L'a', wchar_t(0xD800)}, WC_ERR_INVALID_CHARS, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char out[16] = {};
    int n = WideCharToMultiByte(CP_UTF8, c.flags, c.in.data(), static_cast<int>(c.in.size()), out, 16, nullptr,
                                nullptr);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out);
  }
  // Left by the last case, the refused surrogate; a case that fails differently must not be added
  // after it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  // Length query with the terminator, then the text (the narrowing pattern).
  int needed = WideCharToMultiByte(CP_ACP, 0, L"Speakers", -1, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(needed, 9);
  std::string text(static_cast<size_t>(needed), '\0');
  // Starts as TRUE so that FALSE afterwards proves the call wrote it.
  BOOL usedDefault = TRUE;
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"Speakers", -1, text.data(), needed, nullptr, &usedDefault), 9);
  EXPECT_FALSE(usedDefault);
  EXPECT_STREQ(text.c_str(), "Speakers");
  BOOL flag;
  // The flag that CP_ACP accepted above is refused with CP_UTF8.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"x", -1, nullptr, 0, nullptr, &flag), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Win32Text, Utf16Counting) {
  const std::wstring name = L"Mic \U0001F3A4 (\u00e9)";
  // Nine code points; U+1F3A4 lies above U+FFFF and takes two UTF-16 units, hence 10 below.
  EXPECT_EQ(name.size(), 9u);
  EXPECT_EQ(win32_standin::Utf16Length(name), 10u);
  std::u16string u16 = win32_standin::ToUtf16(name);
  EXPECT_EQ(u16.size(), 10u);
  std::wstring back;
  EXPECT_TRUE(win32_standin::FromUtf16(u16, back));
  EXPECT_EQ(back, name);
  // A lone low surrogate makes the result false, yet back is still filled, with U+FFFD in its
  // place.
  EXPECT_FALSE(win32_standin::FromUtf16(std::u16string{u'a', char16_t(0xDC00)}, back));
  EXPECT_EQ(back, std::wstring(L"a\uFFFD"));
}

}  // namespace
