// The program's simulated world as the program itself meets it: scenarios
// it must refuse with a reason, and the recording command's WAV written
// only where it may be.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "ProgramRun.h"
#include "SimControl.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a directory of its own, named after the process and the test so that runs side
// by side do not meet.
class SimWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("qv-sim-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process may have had the same id and left its files here.
    fs::remove_all(home);
    fs::create_directories(home);
  }
  // Links inside are removed as links; remove_all does not follow them to their targets.
  void TearDown() override { fs::remove_all(home); }
  fs::path home;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The extra text is put in right after the name, inside the object, so it has to be empty or begin
// with a comma. With , "default": "yes" the object ends in "name": "Mic One", "default": "yes"}.
std::string Microphone(const std::string& extra) {
  return R"({"microphones": [{"id": "mic-1", "name": "Mic One")" + extra + "}]}";
}

TEST_F(SimWorldTest, BadScenariosEndWithCodeTwoAndTheReason) {
  const fs::path fifo = home / "speech.fifo";
  // Nothing ever writes to this FIFO, so a program that opened it for plain reading before
  // checking its kind would hang and fail the wait below.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = home / "large.wav";
  std::ofstream(large).close();
  // The limit is 64 * 1048576 = 67108864, the number quoted in the expected reason, which makes
  // this the smallest file that must be refused.
  fs::resize_file(large, (64u << 20) + 1);  // sparse: one byte past the limit
  // Deep enough to exhaust the stack of a recursive parser that does not count its levels, so the
  // limit has to apply while parsing, not after it.
  const std::string deep = "{\"microphones\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  struct Case {
    const char* what;
    std::string scenario;
    std::string reason;
  } cases[] = {
      {"a number for an endpoint", R"({"microphones": [1]})", "scenario: microphones[0] must be an object"},
      {"a string for a flag", Microphone(R"(, "default": "yes")"),
       "scenario: microphones[0].default must be true or false"},
      {"a number for the list", R"({"speakers": 5})", "scenario: speakers must be a list"},
      {"a string for a count", R"({"failures": [{"op": "Start", "times": "twice"}]})",
       "scenario: failures[0].times must be a whole number"},
      {"a list for a flag", R"({"answer_boxes": [true]})", "scenario: answer_boxes must be true or false"},
      {"200,000 levels of nesting", deep, "scenario is nested deeper than 64 levels"},
      {"a FIFO as the WAV", Microphone(R"(, "wav": ")" + fifo.string() + "\""),
       "WAV cannot be read: " + fifo.string() + " (not a regular file)"},
      {"a device as the WAV", Microphone(R"(, "wav": "/dev/zero")"),
       "WAV cannot be read: /dev/zero (not a regular file)"},
      {"a WAV past the size limit", Microphone(R"(, "wav": ")" + large.string() + "\""),
       "WAV cannot be read: " + large.string() + " (larger than 67108864 bytes)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run(home, c.scenario, "run" + std::to_string(n++));
    ASSERT_GT(run.pid(), 0);
    // An empty optional fails this comparison just as a wrong exit code does.
    EXPECT_EQ(run.Wait(30s), std::optional<int>(2));
    const std::string out = run.Output();
    // Searched for as a part of the output, so other lines may stand around the reason.
    EXPECT_NE(out.find("ERROR: " + c.reason), std::string::npos) << out;
  }
}

// What a path holds: its kind, owner and bytes (or where a link points).
struct Entry {
  bool exists = false;
  bool link = false;
  // Means something only when exists is true, since 0 is also root's id.
  uid_t owner = 0;
  std::string content;
};

Entry Look(const fs::path& path) {
  Entry e;
  struct stat st {};
  // lstat describes a link itself instead of its target, so a link that points to nothing still
  // counts as existing.
  if (lstat(path.c_str(), &st) != 0) return e;
  e.exists = true;
  e.link = S_ISLNK(st.st_mode);
  e.owner = st.st_uid;
  // Only regular files are read: reading a folder gives nothing useful and reading a FIFO could
  // block.
  e.content = e.link ? fs::read_symlink(path).string() : S_ISREG(st.st_mode) ? ReadAll(path) : "<not a file>";
  return e;
}

TEST_F(SimWorldTest, RecordStopWritesNeitherThroughALinkNorIntoAnotherUsersFile) {
  const std::string control = (home / "control.sock").string();
  ProgramRun run(home, R"({"answer_boxes": true})", "run", control);
  // Recording commands are sent once the output shows that capture is running.
  ASSERT_TRUE(run.WaitForOutput("Capturing has been started.", 30s)) << run.Output();

  const fs::path victim = home / "victim.txt";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, home / "link.wav");
  // The target does not exist, so a plain open with creation would make it through the link; the
  // end of the test checks that it has not appeared.
  fs::create_symlink(home / "created-through-link.txt", home / "dangling.wav");
  std::ofstream(home / "theirs.wav") << "their recording";
  const bool root = geteuid() == 0;
  // Only root may give a file away. For other users the file stays their own, and its case is
  // skipped in the loop.
  if (root) {
    ASSERT_EQ(chown((home / "theirs.wav").c_str(), 65534, 65534), 0);
  }
  fs::create_directory(home / "folder.wav");
  std::ofstream(home / "mine.wav") << "an older recording";

  struct Case {
    const char* what;
    const char* name;
    bool refused;
  } cases[] = {
      {"a link to a file", "link.wav", true},
      {"a link to nothing yet", "dangling.wav", true},
      {"a folder", "folder.wav", true},
      {"another user's file", "theirs.wav", true},
      {"a file of this user's", "mine.wav", false},
      {"a new name", "new.wav", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.name) == "theirs.wav" && !root) continue;  // a file of another user needs root to make
    const fs::path path = home / c.name;
    const Entry before = Look(path);
    // Each case starts a new recording, so a refused record-stop must also leave the program ready
    // to record again.
    ASSERT_EQ(uitest::SimCommand(control, "record-start"), "ok");
    // Leaves time for some sound to be captured, which the size check on a written file relies on.
    std::this_thread::sleep_for(200ms);
    const std::string answer = uitest::SimCommand(control, "record-stop " + path.string());
    if (c.refused) {
      EXPECT_EQ(answer, "error: " + path.string() + " exists and is not a regular file of this user's");
      const Entry after = Look(path);
      EXPECT_EQ(after.link, before.link);
      EXPECT_EQ(after.owner, before.owner);
      // Compared inside EXPECT_TRUE so that a failure reports the two sizes instead of printing
      // whole files.
      EXPECT_TRUE(after.content == before.content)
          << "changed from " << before.content.size() << " to " << after.content.size() << " bytes";
    } else {
      EXPECT_EQ(answer, "ok");
      const Entry after = Look(path);
      ASSERT_TRUE(after.exists);
      EXPECT_FALSE(after.link);
      EXPECT_EQ(after.owner, geteuid());
      // A plain WAV header takes 44 bytes, so anything longer holds sound. For mine.wav it also
      // shows that the 18 bytes of old text were replaced.
      EXPECT_GT(after.content.size(), 44u);
      EXPECT_EQ(after.content.substr(0, 4), "RIFF");
    }
  }
  // For link.wav, Look compared only where the link points, so the bytes of its target are checked
  // here.
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_FALSE(fs::exists(home / "created-through-link.txt"));
  // No temporary file is left beside the recordings.
  for (const auto& entry : fs::directory_iterator(home))
    EXPECT_NE(entry.path().filename().string().rfind(".", 0), 0u) << entry.path();
}

}  // namespace
