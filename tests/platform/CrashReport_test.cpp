#include "platform/crashreport/CrashReport.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/Threads.h"
#include "tests/platform/CrashCases.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using crashreport::Options;

namespace {

const std::string kKey = "0123456789abcdef0123456789ABCDEF";

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv_crashreport_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    crashreport::Close();
    fs::remove_all(root);
  }
  Options MakeOptions(const std::string& folder) const {
    return {"https://" + kKey + "@127.0.0.1:1/42", folder, "quorvelai-pc-app@3.24.0-build21", "Production"};
  }
  std::vector<fs::path> Reports(const std::string& folder) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
  }
  std::string root;
};

// Runs `body` in a forked child with the default actions for the fatal
// signals (a sanitizer's handler would otherwise take over after the report)
// and returns its wait status.
int InChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) signal(s, SIG_DFL);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(CrashReportDsn, ParsesOnlyTheSecureFormWithKeyHostAndProject) {
  struct Case {
    std::string dsn;
    bool valid;
    std::string host;
    int port;
    std::string project;
  };
  const Case cases[] = {
      {"https://" + kKey + "@reports.example.com/17", true, "reports.example.com", 443, "17"},
      {"https://" + kKey + "@localhost:8443/4", true, "localhost", 8443, "4"},
      {"https://" + kKey + "@127.0.0.1:65535/123456/", true, "127.0.0.1", 65535, "123456"},
      {"http://" + kKey + "@reports.example.com/17", false, "", 0, ""},    // not the secure scheme
      {"https://" + kKey.substr(1) + "@host/17", false, "", 0, ""},        // 31 digits
      {"https://" + kKey + "0@host/17", false, "", 0, ""},                  // 33 digits
      {"https://0123456789abcdef0123456789abcdeg@host/17", false, "", 0, ""},  // not hexadecimal
      {"https://" + kKey + "@host/", false, "", 0, ""},                     // no project
      {"https://" + kKey + "@host/abc", false, "", 0, ""},                  // project not a number
      {"https://" + kKey + "@host:0/1", false, "", 0, ""},                  // port out of range
      {"https://" + kKey + "@host:70000/1", false, "", 0, ""},
      {"https://" + kKey + "@host/1?x=/etc", false, "", 0, ""},
      {"https://@host/1", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const auto dsn = crashreport::ParseDsn(c.dsn);
    ASSERT_EQ(dsn.has_value(), c.valid) << c.dsn;
    if (!dsn) continue;
    EXPECT_EQ(dsn->host, c.host) << c.dsn;
    EXPECT_EQ(dsn->port, c.port) << c.dsn;
    EXPECT_EQ(dsn->project, c.project) << c.dsn;
    EXPECT_EQ(dsn->ReportUrl(), "https://" + c.host + ":" + std::to_string(c.port) + "/api/" + c.project + "/crash-report");
  }
}

// std::regex_match recurses once per character: an address this long used
// to exhaust the stack (in a child, so that such a crash fails only this test).
TEST_F(CrashReportTest, AVeryLongAddressIsRefusedAndTurnsReportingOffWithItsLogLine) {
  const std::string longHost(100000, 'a');
  const std::string dsns[] = {
      "https://" + kKey + "@" + longHost + "/42",
      "https://" + kKey + "@" + longHost.substr(0, 254) + "/42",  // one past the longest host name
      "https://" + kKey + "@reports.example.com/" + std::string(100000, '1'),
  };
  for (const auto& dsn : dsns) {
    const int status = InChild([&] {
      std::vector<std::string> lines;
      logging_standin::SetCaptureHook([&](uint32_t, const std::string& text) { lines.push_back(text); });
      if (crashreport::ParseDsn(dsn)) _exit(3);
      Options options = MakeOptions(root + "/db");
      options.dsn = dsn;
      if (crashreport::Init(options)) _exit(4);
      logging_standin::SetCaptureHook(nullptr);
      const bool logged =
          std::count(lines.begin(), lines.end(),
                     "Crash reporting: the report address is not valid; crash reporting is off") == 1;
      _exit(logged ? 0 : 5);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " for " << dsn.size() << " characters";
  }
  EXPECT_FALSE(fs::exists(root + "/db"));
  // The longest host name a DNS name can have still parses.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  ASSERT_EQ(longest.size(), 253u);
  const auto dsn = crashreport::ParseDsn("https://" + kKey + "@" + longest + ":8443/42");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->host, longest);
}

// Report names (crash times, process ids) are for this user alone, whatever
// the umask.
TEST_F(CrashReportTest, TheReportFolderIsCreatedPrivate) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    const std::string parent = root + "/umask" + std::to_string(mask);
    fs::create_directory(parent);
    const std::string folder = parent + "/.appdb";
    const mode_t previous = umask(mask);
    const bool on = crashreport::Init(MakeOptions(folder));
    umask(previous);
    crashreport::Close();
    ASSERT_TRUE(on) << "umask " << std::oct << mask;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "umask " << std::oct << mask;
  }
}

TEST_F(CrashReportTest, BadDsnOrUnsafeFolderTurnsReportingOffAndInstallsNothing) {
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);

  Options bad = MakeOptions(root + "/db");
  bad.dsn = "https://not-a-key@host/1";
  EXPECT_FALSE(crashreport::Init(bad));
  EXPECT_FALSE(fs::exists(root + "/db"));

  // A folder others may write to is refused.
  const std::string shared = root + "/shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 0777);
  EXPECT_FALSE(crashreport::Init(MakeOptions(shared)));

  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
}

TEST_F(CrashReportTest, ACrashLeavesOneJsonReportAndTheProcessStillDiesBySignal) {
  const crashtest::UnreadablePage page;
  ASSERT_TRUE(page.Mapped());
  for (const auto& c : crashtest::kCrashes) {
    const std::string folder = root + "/" + c.name;
    const time_t before = time(nullptr);
    const int status = InChild([&] {
      if (!crashreport::Init(MakeOptions(folder))) _exit(3);
      c.make(page);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const auto reports = Reports(folder);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].extension(), ".json");
    struct stat st {};
    ASSERT_EQ(stat(reports[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto report = nlohmann::json::parse(ReadFile(reports[0]));
    EXPECT_EQ(report.at("release"), "quorvelai-pc-app@3.24.0-build21");
    EXPECT_EQ(report.at("environment"), "Production");
    EXPECT_EQ(report.at("signal"), c.signal);
    EXPECT_EQ(report.at("signal_name"), c.name);
    EXPECT_GE(report.at("time").get<long long>(), before);
    EXPECT_LE(report.at("time").get<long long>(), time(nullptr));
    EXPECT_FALSE(report.at("backtrace").empty());
  }
}

namespace {

// The build id `readelf -n` reads from the ELF file's note, in hexadecimal.
std::string ReadelfBuildId(const std::string& path) {
  std::string out;
  if (FILE* pipe = popen(("readelf -n '" + path + "' 2>/dev/null").c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
      const std::string text = line;
      const auto at = text.find("Build ID: ");
      if (at != std::string::npos) out = text.substr(at + 10, text.find_first_of(" \n", at + 10) - at - 10);
    }
    pclose(pipe);
  }
  return out;
}

// Where the kernel mapped the start of `path` (its ELF header) in this
// process, from /proc/self/maps; the program is position independent, so
// that is its load address.
uintptr_t MappedStart(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, file;
    fields >> range >> perms >> offset >> device >> inode >> file;
    if (file == path && std::stoull(offset, nullptr, 16) == 0) return std::stoull(range, nullptr, 16);
  }
  return 0;
}

}  // namespace

// The frames of a report are addresses of a program loaded at a random
// place: the report lists every loaded module with its path, load address,
// size and build id, so that each frame can be found in its module's code.
TEST_F(CrashReportTest, TheReportListsTheLoadedModulesThatItsFramesFallIn) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const std::string folder = root + "/db";
  const int status = InChild([&] {
    if (!crashreport::Init(MakeOptions(folder))) _exit(3);
    volatile int* volatile p = static_cast<int*>(page);
    *p = 42;
  });
  munmap(page, 4096);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  const auto reports = Reports(folder);
  ASSERT_EQ(reports.size(), 1u);
  const auto report = nlohmann::json::parse(ReadFile(reports[0]), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << ReadFile(reports[0]);
  ASSERT_TRUE(report.contains("modules")) << report.dump();

  const std::string program = fs::canonical("/proc/self/exe").string();
  const std::string buildId = ReadelfBuildId(program);
  ASSERT_FALSE(buildId.empty()) << "readelf -n shows no build id for " << program;
  const auto hex = [](const nlohmann::json& text) { return std::stoull(text.get<std::string>(), nullptr, 16); };
  const nlohmann::json* main = nullptr;
  for (const auto& m : report.at("modules")) {
    ASSERT_TRUE(m.contains("path") && m.contains("base") && m.contains("size")) << m.dump();
    if (m.at("path") == program) main = &m;
  }
  ASSERT_NE(main, nullptr) << "no module for " << program << " in " << report.at("modules").dump();
  EXPECT_EQ(main->value("build_id", ""), buildId);
  EXPECT_EQ(hex(main->at("base")), MappedStart(program));
  const auto libc = std::find_if(report.at("modules").begin(), report.at("modules").end(), [](const auto& m) {
    return m.at("path").template get<std::string>().find("/libc.so") != std::string::npos;
  });
  ASSERT_NE(libc, report.at("modules").end()) << "the C library is not listed";
  EXPECT_EQ(libc->value("build_id", ""), ReadelfBuildId(libc->at("path")));

  // The faulting function is in the program: one frame falls within it.
  int inProgram = 0;
  for (const auto& frame : report.at("backtrace")) {
    const uintptr_t at = hex(frame);
    if (at >= hex(main->at("base")) && at < hex(main->at("base")) + hex(main->at("size"))) ++inProgram;
  }
  EXPECT_GT(inProgram, 0) << report.at("backtrace").dump() << " base " << main->at("base") << " size "
                          << main->at("size");
}

// A crash that leaves the stack pointers wild (a smashed stack): walking
// that stack for the backtrace faults inside the handler, which ends the
// process there and then. The report is still written, without the frames
// that could not be walked.
TEST_F(CrashReportTest, ACrashOnAWreckedStackStillLeavesAReport) {
#if defined(__x86_64__)
  const std::string folder = root + "/db";
  const int status = InChild([&] {
    if (!crashreport::Init(MakeOptions(folder))) _exit(3);
    // Both stack pointers into the unmapped first page, then a push there.
    asm volatile("mov $0x1000, %%rbp\n\tmov $0x1000, %%rsp\n\tpush %%rax" ::: "memory");
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const auto reports = Reports(folder);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].extension(), ".json") << reports[0];
  const auto report = nlohmann::json::parse(ReadFile(reports[0]), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << ReadFile(reports[0]);
  EXPECT_EQ(report.value("signal_name", ""), "SIGSEGV");
  EXPECT_EQ(report.value("release", ""), "quorvelai-pc-app@3.24.0-build21");
  EXPECT_TRUE(report.contains("backtrace"));
#else
  GTEST_SKIP() << "the wrecked stack is made with x86-64 instructions";
#endif
}

namespace {
int gMarkerFd = -1;
void PreviousHandler(int) {
  (void)!write(gMarkerFd, "previous", 8);
  _exit(7);
}
}  // namespace

TEST_F(CrashReportTest, TheHandlerInstalledBeforeInitRunsAfterTheReport) {
  const std::string folder = root + "/db";
  const std::string marker = root + "/marker";
  const int status = InChild([&] {
    gMarkerFd = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
    signal(SIGABRT, &PreviousHandler);
    if (!crashreport::Init(MakeOptions(folder))) _exit(3);
    raise(SIGABRT);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(ReadFile(marker), "previous");
  EXPECT_EQ(Reports(folder).size(), 1u);
}

namespace {
volatile const int kNever = -1;
// Recurses until the stack ends.
int Overflow(volatile char* previous, int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  frame[4095] = previous ? previous[0] : 0;
  if (depth == kNever) return 0;
  return Overflow(frame, depth + 1) + frame[100];
}
DWORD OverflowRoutine(LPVOID) { return static_cast<DWORD>(Overflow(nullptr, 0)); }
}  // namespace

// The kernel keeps one signal stack per thread and a new thread has none: the
// program's own threads get theirs, so that an overflow there still runs the
// handler and leaves a report.
TEST_F(CrashReportTest, AStackOverflowOnASecondThreadLeavesOneReport) {
  struct Case {
    const char* name;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"CreateThread", [] { CreateThread(nullptr, 256 * 1024, &OverflowRoutine, nullptr, 0, nullptr); }},
      {"StartThread", [] { win32_standin::StartThread([] { OverflowRoutine(nullptr); }).detach(); }},
  };
  for (const auto& c : cases) {
    const std::string folder = root + "/" + c.name;
    const int status = InChild([&] {
      if (!crashreport::Init(MakeOptions(folder))) _exit(3);
      c.start();
      sleep(60);
      _exit(4);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV) << c.name;
    const auto reports = Reports(folder);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    const auto report = nlohmann::json::parse(ReadFile(reports[0]));
    EXPECT_EQ(report.at("signal_name"), "SIGSEGV") << c.name;
  }
}

namespace {

// Loads a copy of a system library (zlib, on every Debian system) from
// `path`: another file, so the dynamic linker lists it as a module of its
// own. Null when that fails.
void* LoadLibraryCopy(const std::string& path) {
  link_map* original = nullptr;
  void* handle = dlopen("libz.so.1", RTLD_NOW);
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &original) != 0) return nullptr;
  std::error_code ec;
  fs::copy_file(original->l_name, path, ec);
  return ec ? nullptr : dlopen(path.c_str(), RTLD_NOW);
}

std::vector<fs::path> WithExtension(const std::vector<fs::path>& files, const std::string& extension) {
  std::vector<fs::path> out;
  std::copy_if(files.begin(), files.end(), std::back_inserter(out),
               [&](const fs::path& p) { return p.extension() == extension; });
  return out;
}

}  // namespace

// The handler reads the dynamic linker's list of the modules loaded since
// Init without its lock, and a list changed under it can make that read
// fault (here an entry's name is unreadable memory). A fault inside the
// handler ends the process at once by the signal being reported and leaves
// one report, the one written whole before the read; the ".tmp" of the
// report it was writing is deleted by the next start.
TEST_F(CrashReportTest, AFaultInsideTheHandlerEndsByTheFirstSignalWithOneReport) {
  const crashtest::UnreadablePage page;
  ASSERT_TRUE(page.Mapped());
  for (const auto& c : crashtest::kCrashes) {
    const std::string folder = root + "/" + c.name;
    const int status = InChild([&] {
      if (!crashreport::Init(MakeOptions(folder))) _exit(3);
      void* library = LoadLibraryCopy(root + "/" + c.name + "-libz.so");
      link_map* entry = nullptr;
      if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &entry) != 0) _exit(4);
      entry->l_name = page.Address();
      c.make(page);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;

    const auto reports = WithExtension(Reports(folder), ".json");
    ASSERT_EQ(reports.size(), 1u) << c.name;
    const auto report = nlohmann::json::parse(ReadFile(reports[0]), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << ReadFile(reports[0]);
    EXPECT_EQ(report.value("signal_name", ""), c.name);
    EXPECT_FALSE(report.value("backtrace", nlohmann::json::array()).empty()) << report.dump();
    ASSERT_EQ(WithExtension(Reports(folder), ".tmp").size(), 1u) << c.name << ": the fault was not in the handler";

    // The next start deletes the partial report, but not those that a
    // running process may still be writing (this one's own among them: a
    // crash on another thread).
    const pid_t running = fork();
    if (running == 0) {
      pause();
      _exit(0);
    }
    std::vector<fs::path> inTheMaking;
    for (const pid_t writer : {running, getpid()}) {
      inTheMaking.push_back(folder + "/report-1-" + std::to_string(writer) + "-0.tmp");
      std::ofstream(inTheMaking.back()) << "{";
    }
    ASSERT_TRUE(crashreport::Init(MakeOptions(folder)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (crashreport::SendingPending() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    crashreport::Close();
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    auto partial = WithExtension(Reports(folder), ".tmp");
    std::sort(partial.begin(), partial.end());
    std::sort(inTheMaking.begin(), inTheMaking.end());
    EXPECT_EQ(partial, inTheMaking) << c.name;
    EXPECT_EQ(WithExtension(Reports(folder), ".json"), reports) << c.name;  // not sent: the service is unreachable
  }
}

// A module's path is a file name, which need not be UTF-8, and so may the
// release text be: the report stays valid JSON and shows each byte that is
// not UTF-8 as the text \xNN. Modules loaded before Init are read then,
// those loaded since in the handler.
TEST_F(CrashReportTest, TextThatIsNotUtf8KeepsTheReportValidJson) {
  const crashtest::UnreadablePage page;
  ASSERT_TRUE(page.Mapped());
  // A stray byte, a stray continuation byte, an overlong form, a surrogate, a
  // value past U+10FFFF and a cut sequence; a quote, a control character and
  // well-formed characters of two and four bytes.
  const std::string fileName =
      "lib\xff-\x80-\xc0\xaf-\xed\xa0\x80-\xf4\x90\x80\x80-"
      "\"\t-\xc3\xa9\xf0\x9f\x8e\xa4-\xe2\x82";
  const std::string shown =
      "lib\\xff-\\x80-\\xc0\\xaf-\\xed\\xa0\\x80-\\xf4\\x90\\x80\\x80-"
      "\"\t-\xc3\xa9\xf0\x9f\x8e\xa4-\\xe2\\x82";
  for (const bool beforeInit : {true, false}) {
    const char* when = beforeInit ? "loaded before Init" : "loaded after Init";
    const std::string folder = root + (beforeInit ? "/before" : "/after");
    fs::create_directories(folder + "/lib");
    const int status = InChild([&] {
      Options options = MakeOptions(folder + "/db");
      options.release = "quorvelai-pc-app@3.24\xff";
      if (beforeInit && !LoadLibraryCopy(folder + "/lib/" + fileName)) _exit(4);
      if (!crashreport::Init(options)) _exit(3);
      if (!beforeInit && !LoadLibraryCopy(folder + "/lib/" + fileName)) _exit(4);
      page.Write();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << when << ": status " << status;
    const auto reports = Reports(folder + "/db");
    ASSERT_EQ(reports.size(), 1u) << when;
    const auto report = nlohmann::json::parse(ReadFile(reports[0]), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << ReadFile(reports[0]);
    EXPECT_EQ(report.value("release", ""), "quorvelai-pc-app@3.24\\xff");
    const auto& modules = report.at("modules");
    EXPECT_EQ(std::count_if(modules.begin(), modules.end(),
                            [&](const auto& m) { return m.value("path", "") == folder + "/lib/" + shown; }),
              1)
        << when << ": " << modules.dump();
  }
}
