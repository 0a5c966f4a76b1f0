// streaming_bench itself, for a few seconds: the stand-in service it starts
// must live through the run (it reports its calls once a second) and every
// frame must come back.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The leading space and the '=' keep a name from matching inside a longer one. For " sent=200" the
// number starts at at + 4 + 2. A missing field gives -1, so an absent "lost" fails the comparison
// with 0.
long Field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + name.size() + 2);
}

}  // namespace

TEST(StreamingBench, AShortRunKeepsTheServiceAliveAndLosesNoFrame) {
  // The process id keeps test programs running at the same time from sharing an output file.
  const std::string out = (std::filesystem::temp_directory_path() /
                           ("qv_streaming_bench_test_" + std::to_string(getpid()) + ".txt")).string();
  std::vector<std::string> args = {QV_STREAMING_BENCH_PROGRAM, "--seconds", "4"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Waiting for the exit comes before reading, so the file holds the complete output.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);

  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  const auto at = text.find("streaming:");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  // Integer arithmetic from the left: 4 * 50 is 200, and 99 percent of that is 198 frames as the
  // least accepted.
  EXPECT_GE(Field(line, "sent"), 4 * 50 * 99 / 100) << line;
  EXPECT_EQ(Field(line, "lost"), 0) << line;
  // WEXITSTATUS has a meaning only after a normal exit, so a death by signal stops the test here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << line;
}
