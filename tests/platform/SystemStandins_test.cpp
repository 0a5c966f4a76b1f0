#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Shell.h"
#include "platform/system/SystemNames.h"
#include "platform/system/Trust.h"
#include "platform/win32/LastError.h"
#include "tests/platform/TestSigningKey.h"

namespace fs = std::filesystem;

namespace {

// A directory of its own for each object: the process id separates test processes running at once,
// the counter separates objects within one process. It is removed with its contents when the
// object goes, so paths from File must not outlive it.
class TempDir {
 public:
  TempDir() : path(fs::temp_directory_path() / ("qv_sys_" + std::to_string(::getpid()) + "_" + std::to_string(counter++))) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned.
  std::string File(const std::string& name, const std::string& content) const {
    const auto p = (path / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path path;
  static inline int counter = 0;
};

// Writes by length, so zero bytes inside a binary signature are kept.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the verdict on one file. Verify and close are a pair on the same data, and the close has
// to succeed whatever the verdict was, so the result is kept before the second call. The path is
// widened byte by byte, which suits ASCII paths.
LONG Check(const std::string& path) {
  const std::wstring wide(path.begin(), path.end());
  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), wide.c_str(), nullptr, nullptr};
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = WinVerifyTrust(INVALID_HANDLE_VALUE_HWND, &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  EXPECT_EQ(WinVerifyTrust(INVALID_HANDLE_VALUE_HWND, &action, &data), 0);
  return result;
}

// A large file is checked through the digest in chunks: its check takes
// no memory in proportion to its size.
TEST(TrustTest, LargeFileIsCheckedInConstantMemory) {
  TempDir dir;
  TestSigningKey pinned;
  const std::string big = (dir.path / "big.exe").string();
  constexpr off_t kBytes = off_t{128} << 20;
  {
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(fileno(f), kBytes), 0);  // sparse: no disk used
    std::fclose(f);
  }
  // The digest of 128 MiB of zeros, computed here in chunks too.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // One block of 1 MiB fed 128 times. It is allocated before the first memory reading, so it does
  // not count as growth during the check.
  const std::string zeros(1 << 20, '\0');
  for (off_t done = 0; done < kBytes; done += static_cast<off_t>(zeros.size()))
    EVP_DigestUpdate(ctx, zeros.data(), zeros.size());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, sum, &n);
  EVP_MD_CTX_free(ctx);
  // Signs the finished digest, so the test never holds the whole file in memory either.
  WriteBytes(trust_standin::SignaturePathFor(big), pinned.SignRaw(std::string(reinterpret_cast<char*>(sum), n)));
  ASSERT_TRUE(trust_standin::SetPinnedPublicKey(pinned.PublicPem()));
  // The peak never falls, so the difference between the two readings is how far Check raised it.
  // Linux counts it in KiB: 32 * 1024 is 32 MiB, a quarter of the file.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(Check(big), 0);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB more at the peak";
  // The key is shared by the process; an empty text leaves none pinned for later tests.
  trust_standin::SetPinnedPublicKey("");
}

TEST(TrustTest, DetachedSignatureAgainstPinnedKey) {
  TempDir dir;
  TestSigningKey pinned, other, rsa(EVP_PKEY_RSA);
  const std::string content = "installer bytes \x01\x02";
  const auto good = dir.File("good.exe", content);
  WriteBytes(trust_standin::SignaturePathFor(good), pinned.Sign(content));
  // Its content has one byte more than what was signed.
  const auto tampered = dir.File("tampered.exe", content + "x");
  WriteBytes(trust_standin::SignaturePathFor(tampered), pinned.Sign(content));
  const auto unsignedFile = dir.File("unsigned.exe", content);
  const auto foreign = dir.File("foreign.exe", content);
  WriteBytes(trust_standin::SignaturePathFor(foreign), other.Sign(content));
  const auto rsaSigned = dir.File("rsa.exe", content);
  WriteBytes(trust_standin::SignaturePathFor(rsaSigned), rsa.Sign(content));

  // Nothing pinned: nothing is trusted.
  ASSERT_TRUE(trust_standin::SetPinnedPublicKey(""));
  EXPECT_EQ(Check(good), TRUST_E_SUBJECT_NOT_TRUSTED);

  ASSERT_TRUE(trust_standin::SetPinnedPublicKey(pinned.PublicPem()));
  struct Case {
    std::string path;
    LONG expected;
  };
  // The verdicts tell apart a file without a signature, a signature that does not match and a file
  // that cannot be read. The foreign and RSA signatures do fit their content, but come from keys
  // other than the pinned one, and give the same code as a changed file.
  for (const Case& c : {Case{good, 0}, Case{tampered, TRUST_E_BAD_DIGEST}, Case{unsignedFile, TRUST_E_NOSIGNATURE},
                        Case{foreign, TRUST_E_BAD_DIGEST}, Case{rsaSigned, TRUST_E_BAD_DIGEST},
                        Case{(dir.path / "missing.exe").string(), CRYPT_E_FILE_ERROR}}) {
    EXPECT_EQ(Check(c.path), c.expected) << c.path;
  }
  // An RSA key signs the SHA-256 digest.
  ASSERT_TRUE(trust_standin::SetPinnedPublicKey(rsa.PublicPem()));
  EXPECT_EQ(Check(rsaSigned), 0);
  // This file passed under the earlier key: pinning replaces the key and does not add to it.
  EXPECT_EQ(Check(good), TRUST_E_BAD_DIGEST);

  // A text that is no key unpins and fails closed.
  EXPECT_FALSE(trust_standin::SetPinnedPublicKey("not a key"));
  // The same file passed just before, so the rejected text must have removed the RSA key too.
  EXPECT_EQ(Check(rsaSigned), TRUST_E_SUBJECT_NOT_TRUSTED);

  // A signature file longer than any signature is not read as one.
  ASSERT_TRUE(trust_standin::SetPinnedPublicKey(pinned.PublicPem()));
  // The file begins with a valid signature, so only the 16 KiB of spaces after it can cause the
  // refusal. The verdict is the same as for no signature at all.
  WriteBytes(trust_standin::SignaturePathFor(good), pinned.Sign(content) + std::string(16 * 1024, ' '));
  EXPECT_EQ(Check(good), TRUST_E_NOSIGNATURE);

  GUID otherAction = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // The data pointer is null, so the action has to be refused before the data is looked at.
  EXPECT_EQ(WinVerifyTrust(nullptr, &otherAction, nullptr), TRUST_E_ACTION_UNKNOWN);
  trust_standin::SetPinnedPublicKey("");
}

TEST(ShellTest, HookRecordsLaunches) {
  std::vector<shell_standin::Launch> launches;
  // The hook's return value becomes the result of the call. ShellExecute reports success by a
  // value above 32, so 42 stands for a start.
  shell_standin::SetLaunchHook([&](const shell_standin::Launch& l) {
    launches.push_back(l);
    return intptr_t{42};
  });
  const HINSTANCE r = ShellExecuteA(nullptr, "open", "/opt/app/install/setup_update.exe", nullptr, "/opt/app", SW_RESTORE);
  // Cleared before launches goes out of scope, because the hook holds a reference to it.
  shell_standin::SetLaunchHook(nullptr);
  EXPECT_EQ(reinterpret_cast<intptr_t>(r), 42);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].verb, "open");
  EXPECT_EQ(launches[0].file, "/opt/app/install/setup_update.exe");
  // Null parameters reach the hook as an empty text.
  EXPECT_EQ(launches[0].parameters, "");
  EXPECT_EQ(launches[0].directory, "/opt/app");
  EXPECT_EQ(launches[0].show, SW_RESTORE);
}

TEST(ShellTest, StartsProgramsWithoutAShell) {
  TempDir dir;
  // Parameters are arguments, not shell text: the ';' and '$' reach the program.
  const auto r = ShellExecuteA(nullptr, "open", "/usr/bin/touch", "\"a b\" c;d $HOME", dir.path.c_str(), SW_HIDE);
  EXPECT_GT(reinterpret_cast<intptr_t>(r), 32);
  // The call does not wait for the program, so this polls for up to 2 seconds. touch works through
  // its arguments in order, so once the last file is there the other two are as well.
  for (int i = 0; i < 200 && !fs::exists(dir.path / "$HOME"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(dir.path / "a b"));
  EXPECT_TRUE(fs::exists(dir.path / "c;d"));
  EXPECT_TRUE(fs::exists(dir.path / "$HOME"));

  // Created as an ordinary file without execute permission, so it is found but cannot be started.
  const auto script = dir.File("not_executable.exe", "MZ");
  struct Case {
    const char* verb;
    std::string file;
    intptr_t expected;
  };
  for (const Case& c : {Case{"open", (dir.path / "missing").string(), SE_ERR_FNF},
                        Case{"open", script, SE_ERR_ACCESSDENIED}, Case{"print", "/usr/bin/true", SE_ERR_NOASSOC},
                        Case{"open", "", SE_ERR_FNF}}) {
    EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, c.verb, c.file.c_str(), nullptr, nullptr, SW_HIDE)), c.expected)
        << c.file;
  }
}

// A web address goes to the desktop's opener wherever the PATH finds it;
// with none installed the call says the file was not found.
TEST(ShellTest, WebAddressesGoToTheOpenerOnThePath) {
  TempDir dir;
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  const fs::path opened = dir.path / "opened";
  const std::string opener = (bin / "xdg-open").string();
  // The script writes its first argument without a newline, so the file can be compared with the
  // address exactly. It names /bin/sh by full path and needs no other program, so it runs with the
  // narrowed PATH.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  const fs::path empty = dir.path / "empty";
  fs::create_directories(empty);
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Case {
    const char* name;
    fs::path path;
    intptr_t expected;  // 42 for a start
  };
  for (const Case& c : {Case{"installed", bin, 42}, Case{"none installed", empty, SE_ERR_FNF}}) {
    SCOPED_TRACE(c.name);
    fs::remove(opened);
    // PATH holds just the one directory during the call, so an opener installed on the machine
    // cannot answer. It is put back before the checks.
    setenv("PATH", c.path.c_str(), 1);
    const auto r = reinterpret_cast<intptr_t>(
        ShellExecuteA(nullptr, "open", "https://example.test/help-center/", nullptr, nullptr, SW_SHOW));
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(r, c.expected);
    if (r <= 32) continue;
    const std::string address = "https://example.test/help-center/";
    auto read = [&] {
      std::ifstream in(opened);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string given;
    // The shell creates the file before printf fills it, so this waits for the full address, not
    // for the file to exist, up to 5 seconds.
    for (int i = 0; i < 500 && (given = read()) != address; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(given, address) << "what the opener was given";
  }
}

// A started program gets the standard streams and no other descriptor of
// this process (a log file the program holds open, say), as a program that
// the shell starts on Windows inherits none of its starter's handles.
TEST(ShellTest, StartedProgramsInheritNoOtherDescriptors) {
  TempDir dir;
  const auto held = dir.File("held.log", "held open by the caller\n");
  // Opened as fopen and the file streams open: without close-on-exec.
  const int opened = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  // Moved above anything cp opens for itself.
  const int heldFd = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(heldFd, 200);
  const auto marker = dir.File("marker", "done");
  const fs::path out = dir.path / "out";
  fs::create_directories(out);
  // cp copies its sources in order: the held descriptor, then the marker.
  const std::string parameters =
      "/proc/self/fd/" + std::to_string(heldFd) + " \"" + marker + "\" \"" + out.string() + "\"";
  // In cp, /proc/self means cp itself, so the first source opens only if the descriptor was
  // inherited. If it is missing, cp reports that and goes on to the marker, whose arrival shows
  // that the first source has been tried.
  const auto r = ShellExecuteA(nullptr, "open", "/usr/bin/cp", parameters.c_str(), nullptr, SW_HIDE);
  EXPECT_GT(reinterpret_cast<intptr_t>(r), 32);
  for (int i = 0; i < 1000 && !fs::exists(out / "marker"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(heldFd);
  ASSERT_TRUE(fs::exists(out / "marker")) << "the program did not run";
  EXPECT_FALSE(fs::exists(out / std::to_string(heldFd))) << "the program could read a descriptor of ours";
}

TEST(SystemNamesTest, ComputerAndUserName) {
  system_names_standin::SetComputerName("WORKSTATION-7");
  // Room for 15 characters and the terminator, the Windows limit for a computer name.
  char buf[16];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_STREQ(buf, "WORKSTATION-7");
  // On success the size leaves out the terminator: 13 characters give 13. On failure it is the
  // room needed with the terminator: 16 characters give 17.
  EXPECT_EQ(size, 13u);
  system_names_standin::SetComputerName("SIXTEEN-CHARS-NM");
  size = sizeof buf;
  EXPECT_FALSE(GetComputerNameA(buf, &size));
  EXPECT_EQ(size, 17u);
  EXPECT_EQ(GetLastError(), 111u);  // ERROR_BUFFER_OVERFLOW
  system_names_standin::SetComputerName(std::nullopt);
  size = sizeof buf;
  char big[256];
  size = sizeof big;
  ASSERT_TRUE(GetComputerNameA(big, &size));
  // The name is a plain host name, without a domain after it.
  EXPECT_EQ(std::string(big).find('.'), std::string::npos);

  system_names_standin::SetUserName("alice");
  char user[257];
  DWORD usize = sizeof user;
  ASSERT_TRUE(GetUserNameA(user, &usize));
  EXPECT_STREQ(user, "alice");
  // Unlike the computer name, the user name's size counts the terminator on success too: 5 letters
  // give 6, the same as the room asked for when the buffer is too small.
  EXPECT_EQ(usize, 6u);
  usize = 3;
  EXPECT_FALSE(GetUserNameA(user, &usize));
  EXPECT_EQ(usize, 6u);
  EXPECT_EQ(GetLastError(), 122u);  // ERROR_INSUFFICIENT_BUFFER
  system_names_standin::SetUserName(std::nullopt);
  usize = sizeof user;
  EXPECT_TRUE(GetUserNameA(user, &usize));
}

TEST(SystemNamesTest, GeoNameFromLocale) {
  const char* saved[3];
  const char* vars[3] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::string keep[3];
  for (int i = 0; i < 3; ++i) {
    saved[i] = std::getenv(vars[i]);
    // Copied because a later setenv or unsetenv may invalidate the pointer from getenv. From then
    // on saved only tells whether the variable was set.
    if (saved[i]) keep[i] = saved[i];
  }
  struct Case {
    const char* lcAll;
    const char* lang;
    const wchar_t* expected;  // null: no region
  };
  // LC_ALL wins over LANG, even when it names no region: C.UTF-8 with fr_FR gives none. The
  // encoding and the @ part are ignored, and a lower-case region comes back in capitals, at as AT.
  for (const Case& c : {Case{"en_GB.UTF-8", "de_DE.UTF-8", L"GB"}, Case{nullptr, "de_at.UTF-8@euro", L"AT"},
                        Case{"C.UTF-8", "fr_FR", nullptr}, Case{nullptr, "POSIX", nullptr}, Case{nullptr, nullptr, nullptr}}) {
    ::unsetenv("LC_CTYPE");
    c.lcAll ? ::setenv("LC_ALL", c.lcAll, 1) : ::unsetenv("LC_ALL");
    c.lang ? ::setenv("LANG", c.lang, 1) : ::unsetenv("LANG");
    wchar_t buf[16] = L"?";
    const int n = GetUserDefaultGeoName(buf, 16);
    if (c.expected) {
      // Two letters and the terminator. A null buffer of length 0 asks for that length, and a
      // buffer of 2 is too short and gives 0.
      EXPECT_EQ(n, 3);
      EXPECT_EQ(std::wstring(buf), c.expected);
      EXPECT_EQ(GetUserDefaultGeoName(nullptr, 0), 3);
      EXPECT_EQ(GetUserDefaultGeoName(buf, 2), 0);
    } else {
      EXPECT_EQ(n, 0) << (c.lcAll ? c.lcAll : "") << "/" << (c.lang ? c.lang : "");
    }
  }
  // A variable that was unset before is unset again, not left empty.
  for (int i = 0; i < 3; ++i) saved[i] ? ::setenv(vars[i], keep[i].c_str(), 1) : ::unsetenv(vars[i]);
}

TEST(WinsockTest, StartupAndCleanupPair) {
  // The count belongs to the process, so the test compares with its value at the start.
  const int before = winsock_standin::StartupCount();
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAVERNOTSUPPORTED);
  // The refused version 1.1 is not counted, so one cleanup is owed.
  EXPECT_EQ(winsock_standin::StartupCount(), before + 1);
  // Applies to the next startup, which fails with this code and adds nothing to the count. The
  // single cleanup below therefore brings it back to the start.
  winsock_standin::FailNextStartup(WSASYSNOTREADY);
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), WSASYSNOTREADY);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(winsock_standin::StartupCount(), before);
  // A further cleanup fails only when no startup is outstanding; with others still open it would
  // take one of theirs away.
  if (before == 0) {
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  }
}

}  // namespace
