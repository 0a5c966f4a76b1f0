/*
 * Feeds bench::ChildEnvironment a made-up parent environment and a list of overriding entries,
 * then examines the merged list in two ways. Lookup takes the first match, as a started program
 * would, and a count over the whole list shows that an overridden name leaves no second entry.
 */
#include "bench/ChildEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What getenv in the started program answers: the first entry of that name.
std::string Lookup(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& entry : env) {
    // The extra 1 steps over the '=': for HOME in "HOME=/tmp/bench" the value starts at index 5.
    if (bench::VariableName(entry) == name) return entry.substr(name.size() + 1);
  }
  return "(unset)";
}

}  // namespace

TEST(ChildEnvironment, TheBenchsVariablesWinAndTheRestIsInherited) {
  // XDG_RUNTIME_DIR_EXTRA begins with an overridden name, so matching by prefix would wrongly drop
  // it.
  std::vector<std::string> parent = {"HOME=/home/user", "XDG_RUNTIME_DIR=/run/user/1000",
                                     "XDG_RUNTIME_DIR_EXTRA=/keep", "PATH=/usr/bin", "XDG_CONFIG_HOME=/home/user/.config"};
  std::vector<char*> inherited;
  // The pointers refer to the strings inside parent, which must stay unchanged while inherited is
  // in use.
  for (auto& entry : parent) inherited.push_back(entry.data());
  inherited.push_back(nullptr);
  const std::vector<std::string> own = {"HOME=/tmp/bench", "XDG_RUNTIME_DIR=/tmp/bench/run",
                                        "XDG_CONFIG_HOME=/tmp/bench/config", "DISPLAY=:321"};

  const auto env = bench::ChildEnvironment(inherited.data(), own);

  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"HOME", "/tmp/bench"},          {"XDG_RUNTIME_DIR", "/tmp/bench/run"}, {"XDG_CONFIG_HOME", "/tmp/bench/config"},
      {"DISPLAY", ":321"},             {"PATH", "/usr/bin"},                  {"XDG_RUNTIME_DIR_EXTRA", "/keep"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(env, c.name), c.expected) << c.name;
  // No second value left behind for a program that scans the whole list.
  for (const auto& c : cases) {
    int count = 0;
    for (const auto& entry : env) count += bench::VariableName(entry) == c.name;
    EXPECT_EQ(count, 1) << c.name;
  }
}
