// The environment a bench gives a program it starts: its own variables, then
// the inherited ones it does not set. A program that looks a variable up takes
// the first match, so the bench's values must come first; dropping the
// inherited duplicates leaves no second value for anyone to find.
#pragma once

#include <string>
#include <vector>

namespace bench {

inline std::string VariableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

inline std::vector<std::string> ChildEnvironment(char* const* inherited, const std::vector<std::string>& own) {
  std::vector<std::string> env = own;
  for (char* const* e = inherited; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    bool overridden = false;
    for (const auto& mine : own) overridden = overridden || VariableName(mine) == VariableName(entry);
    if (!overridden) env.push_back(entry);
  }
  return env;
}

}  // namespace bench
