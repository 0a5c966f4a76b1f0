// fuzz-deps: nlohmann_json::nlohmann_json
// fuzz-sources: platform/json/LimitedJson.cpp
// Feeds arbitrary reply texts to the JSON reply parser of the web requests,
// with a size limit taken from the input: a reply is either refused (too
// large, too deep, not JSON) or parsed into a value that is no deeper than
// the limit and that survives serialisation, copying and destruction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json/LimitedJson.h"

namespace {

int Depth(const nlohmann::json& v) {
  // The value is at most kMaxJsonDepth deep, so recursion is bounded.
  int deepest = 0;
  if (v.is_array() || v.is_object())
    for (const auto& child : v) deepest = std::max(deepest, Depth(child));
  return (v.is_array() || v.is_object()) ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the size limit (up to 64 KiB).
  const size_t limit = (static_cast<size_t>(data[0]) << 8 | data[1]) + 1;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  nlohmann::json body = 42;
  const JsonTextStatus status = parseJsonWithLimits(text, limit, body);
  if (status != JsonTextStatus::Parsed) {
    if (!body.is_null()) std::abort();
    if (status == JsonTextStatus::TooLarge && text.size() <= limit) std::abort();
    return 0;
  }
  if (text.size() > limit) std::abort();
  if (Depth(body) > kMaxJsonDepth) std::abort();
  const std::string again = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json copy = body;
  if (copy != body) {
    // NaN cannot appear in parsed JSON, so a copy always compares equal.
    std::abort();
  }
  (void)again;
  return 0;
}
