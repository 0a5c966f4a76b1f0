#include "support/CvsWinUserModeCrashDump.h"

#include "platform/crashreport/CrashReport.h"
#include "platform/win32/Shell.h"
#include "platform/win32/Threads.h"
#include "tests/platform/CrashCases.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvash::CvsWinUserModeCrashDump;

// Recurses until the stack ends.
volatile const int kNever = -1;
int Overflow(volatile char* previous, int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  frame[4095] = previous ? previous[0] : 0;
  if (depth == kNever) return 0;  // never: the stack ends first
  return Overflow(frame, depth + 1) + frame[100];
}
DWORD OverflowRoutine(LPVOID) { return static_cast<DWORD>(Overflow(nullptr, 0)); }

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LocalStamp(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

// Runs body in a forked child with the default signal actions; returns the
// wait status.
template <class F>
int InChild(F body) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(s, SIG_DFL);
    body();
    _exit(0);  // not reached when the body crashes
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

class CrashDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_crash_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
  std::string root;
};

TEST_F(CrashDumpTest, SegmentationFaultWritesADumpIntoACreatedFolderAndDiesBySignal) {
  // %TEMP% expands to a folder whose last levels do not exist yet.
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  const time_t before = time(nullptr);
  // The child writes to an inaccessible page (not through a null pointer,
  // which the undefined-behaviour sanitizer would stop before the fault).
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const int status = InChild([page] {
    CvsWinUserModeCrashDump::Init(L"quorvel_ai_pc_app", L"%TEMP%/dumps/", CvsWinUserModeCrashDump::kNoSpecialFolder);
    volatile int* volatile p = static_cast<int*>(page);
    *p = 42;
  });
  munmap(page, 4096);
  const time_t after = time(nullptr);
  unsetenv("TMPDIR");

  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  const auto files = ListDir(root + "/tmp/dumps");
  ASSERT_EQ(files.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(files[0], m, std::regex("quorvel_ai_pc_app_(\\d{14})_(\\d+)\\.dmp"))) << files[0];
  EXPECT_GE(m[1].str(), LocalStamp(before));  // the local time of the crash
  EXPECT_LE(m[1].str(), LocalStamp(after));

  const std::string dump = ReadFile(root + "/tmp/dumps/" + files[0]);
  EXPECT_THAT(dump, ::testing::HasSubstr("signal: 11 (SIGSEGV)"));
  char address[40];
  snprintf(address, sizeof address, "address: 0x%016lx\n", reinterpret_cast<unsigned long>(page));
  EXPECT_THAT(dump, ::testing::HasSubstr(address));
  EXPECT_THAT(dump, ::testing::HasSubstr("registers:\n"));
  EXPECT_THAT(dump, ::testing::HasSubstr("backtrace:\n"));
  EXPECT_THAT(dump, ::testing::HasSubstr("memory map:\n"));
  EXPECT_THAT(dump, ::testing::HasSubstr("[stack]"));  // a line of the memory map
}

// Links planted under every name the dump could take, for the seconds
// around now: the old name and the name with this process's id.
void PlantLinks(const std::string& folder, const std::string& target) {
  const time_t now = time(nullptr);
  for (time_t t = now - 2; t <= now + 5; ++t) {
    const std::string stem = folder + "/quorvel_ai_pc_app_" + LocalStamp(t);
    for (const std::string& name : {stem + ".dmp", stem + "_" + std::to_string(getpid()) + ".dmp"})
      if (symlink(target.c_str(), name.c_str()) != 0) _exit(4);
  }
}

// Another local user plants links where the dump will be written: no link is
// followed, and in a folder everybody may write to the dumps go to a
// private folder of this user.
TEST_F(CrashDumpTest, PlantedLinksAreNeverFollowed) {
  const std::string victim = root + "/victim";
  std::ofstream(victim) << "precious";
  struct Case {
    const char* what;
    std::string folder;
    mode_t mode;
    std::string dumps;  // where the dump must land
  };
  const std::string uid = std::to_string(geteuid());
  for (const Case& c : {Case{"shared folder", root + "/shared", 01777, root + "/shared/quorvel_ai_pc_app-" + uid},
                        Case{"own folder", root + "/own", 0700, root + "/own"}}) {
    ASSERT_EQ(mkdir(c.folder.c_str(), c.mode), 0);
    ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
    const int status = InChild([&] {
      PlantLinks(c.folder, victim);
      const std::wstring folder(c.folder.begin(), c.folder.end());
      CvsWinUserModeCrashDump::Init(L"quorvel_ai_pc_app", folder.c_str(), CvsWinUserModeCrashDump::kNoSpecialFolder);
      raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << c.what << ": status " << status;
    EXPECT_EQ(ReadFile(victim), "precious") << c.what;
    struct stat st {};
    ASSERT_EQ(lstat(c.dumps.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u) << c.what;
    int dumps = 0;
    for (const std::string& name : ListDir(c.dumps)) {
      struct stat f {};
      ASSERT_EQ(lstat((c.dumps + "/" + name).c_str(), &f), 0);
      if (S_ISREG(f.st_mode)) {
        ++dumps;
        EXPECT_THAT(ReadFile(c.dumps + "/" + name), ::testing::HasSubstr("signal: 11 (SIGSEGV)")) << c.what;
      }
    }
    EXPECT_EQ(dumps, 1) << c.what;
  }
}

// A private folder that is a planted link, or open to others, is refused:
// no dump is written rather than one in a place others control.
TEST_F(CrashDumpTest, PlantedPrivateFolderIsRefused) {
  const std::string shared = root + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string elsewhere = root + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string planted = shared + "/quorvel_ai_pc_app-" + std::to_string(geteuid());
  for (const bool asLink : {true, false}) {
    std::system(("rm -rf '" + planted + "'").c_str());
    if (asLink) {
      ASSERT_EQ(symlink(elsewhere.c_str(), planted.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
      ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
    }
    const int status = InChild([&] {
      const std::wstring folder(shared.begin(), shared.end());
      CvsWinUserModeCrashDump::Init(L"quorvel_ai_pc_app", folder.c_str(), CvsWinUserModeCrashDump::kNoSpecialFolder);
      if (!CvsWinUserModeCrashDump::GetDumpFolder().empty()) _exit(3);
      raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_TRUE(ListDir(elsewhere).empty());
    EXPECT_TRUE(ListDir(planted).empty());
  }
}

TEST_F(CrashDumpTest, AbortIsDumpedAndSecondInitKeepsTheFirstConfiguration) {
  const std::string first = root + "/first";
  const std::string second = root + "/second";
  const int status = InChild([&] {
    const std::wstring a(first.begin(), first.end()), b(second.begin(), second.end());
    CvsWinUserModeCrashDump::Init(L"one", a.c_str(), CvsWinUserModeCrashDump::kNoSpecialFolder);
    CvsWinUserModeCrashDump::Init(L"two", b.c_str(), CvsWinUserModeCrashDump::kNoSpecialFolder);
    if (CvsWinUserModeCrashDump::GetDumpFolder() != first) _exit(3);
    abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const auto files = ListDir(first);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("one_", 0), 0u);
  EXPECT_THAT(ReadFile(first + "/" + files[0]), ::testing::HasSubstr("signal: 6 (SIGABRT)"));
  EXPECT_TRUE(ListDir(second).empty());
}

namespace {
int gMarkerFd = -1;
void PreviousHandler(int) {
  (void)!write(gMarkerFd, "previous", 8);
  _exit(7);
}
}  // namespace

// A crash that leaves the stack pointers wild (a smashed stack): the walk for
// the backtrace faults inside the handler. The handler does not end the
// process there: the dump is finished without the frames, and the handler
// installed before Init (the crash reporter's, in the program) still runs.
TEST_F(CrashDumpTest, AWreckedStackStillGivesTheWholeDumpAndThePreviousHandler) {
#if defined(__x86_64__)
  const std::string folder = root + "/dumps";
  const std::string marker = root + "/marker";
  const int status = InChild([&] {
    gMarkerFd = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
    // On the signal stack, as the crash reporter's: the thread's own stack is gone.
    struct sigaction previous {};
    previous.sa_handler = &PreviousHandler;
    previous.sa_flags = SA_ONSTACK;
    sigaction(SIGSEGV, &previous, nullptr);
    const std::wstring w(folder.begin(), folder.end());
    CvsWinUserModeCrashDump::Init(L"quorvel_ai_pc_app", w.c_str(), CvsWinUserModeCrashDump::kNoSpecialFolder);
    // Both stack pointers into the unmapped first page, then a push there.
    asm volatile("mov $0x1000, %%rbp\n\tmov $0x1000, %%rsp\n\tpush %%rax" ::: "memory");
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(ReadFile(marker), "previous");
  const auto files = ListDir(folder);
  ASSERT_EQ(files.size(), 1u);
  const std::string dump = ReadFile(folder + "/" + files[0]);
  EXPECT_THAT(dump, ::testing::HasSubstr("signal: 11 (SIGSEGV)"));
  EXPECT_THAT(dump, ::testing::HasSubstr("rsp: 0x0000000000001000"));
  EXPECT_THAT(dump, ::testing::HasSubstr("\nmemory map:\n"));
#else
  GTEST_SKIP() << "the wrecked stack is made with x86-64 instructions";
#endif
}

// In the program the crash reporter's handler is installed before this one,
// so it runs after the dump. Here the program's name in the dynamic linker's
// list is unreadable memory: the dump faults when it names the frames'
// modules, and the reporter's read of the module names faults too. A fault
// while the dump is written must not end the process, nor by that fault's
// signal: the reporter still runs for the signal the dump was for, and the
// process ends by that signal with one dump and one report that is valid JSON.
TEST_F(CrashDumpTest, AFaultInBothCrashHandlersStillEndsByTheFirstSignalWithOneDumpAndOneReport) {
  const crashtest::UnreadablePage page;
  ASSERT_TRUE(page.Mapped());
  for (const auto& c : crashtest::kCrashes) {
    const std::string dumps = root + "/dumps-" + c.name;
    const std::string reports = root + "/reports-" + c.name;
    const int status = InChild([&] {
      if (!crashreport::Init({"https://00112233445566778899aabbccddeeff@127.0.0.1:1/42", reports, "r", "Production"}))
        _exit(3);
      const std::wstring w(dumps.begin(), dumps.end());
      CvsWinUserModeCrashDump::Init(L"quorvel_ai_pc_app", w.c_str(), CvsWinUserModeCrashDump::kNoSpecialFolder);
      _r_debug.r_map->l_name = page.Address();
      c.make(page);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    EXPECT_EQ(ListDir(dumps).size(), 1u) << c.name;
    const auto names = ListDir(reports);
    ASSERT_EQ(names.size(), 1u) << c.name;
    const auto report = nlohmann::json::parse(ReadFile(reports + "/" + names[0]), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << names[0] << ": " << ReadFile(reports + "/" + names[0]);
    EXPECT_EQ(report.value("signal_name", ""), c.name);
  }
}

TEST_F(CrashDumpTest, SpecialFolderWithSubFolder) {
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  const int status = InChild([] {
    CvsWinUserModeCrashDump::Init(L"quorvel_ai_pc_app", L"crash/dumps", CSIDL_LOCAL_APPDATA);
    raise(SIGBUS);
  });
  unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
  const auto files = ListDir(root + "/data/crash/dumps");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(ReadFile(root + "/data/crash/dumps/" + files[0]), ::testing::HasSubstr("signal: 7 (SIGBUS)"));
}

TEST_F(CrashDumpTest, StackOverflowIsHandledOnTheAlternateStack) {
  const std::string folder = root + "/overflow";
  const int status = InChild([&] {
    const std::wstring w(folder.begin(), folder.end());
    CvsWinUserModeCrashDump::Init(L"deep", w.c_str(), CvsWinUserModeCrashDump::kNoSpecialFolder);
    Overflow(nullptr, 0);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(ListDir(folder).size(), 1u);
}

// A thread started by the program has a signal stack of its own, so its
// overflow is dumped as the first thread's is.
TEST_F(CrashDumpTest, StackOverflowOnASecondThreadIsDumped) {
  const std::string folder = root + "/thread";
  const int status = InChild([&] {
    const std::wstring w(folder.begin(), folder.end());
    CvsWinUserModeCrashDump::Init(L"deep", w.c_str(), CvsWinUserModeCrashDump::kNoSpecialFolder);
    CreateThread(nullptr, 256 * 1024, &OverflowRoutine, nullptr, 0, nullptr);
    sleep(60);  // the crash ends the process first
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(ListDir(folder).size(), 1u);
}

}  // namespace
