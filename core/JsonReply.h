// Parsing of the JSON replies of the web services. A reply comes from the
// network, so it is held to a size and a nesting depth before it becomes a
// value: a deeply nested reply would otherwise exhaust the stack of every
// recursive operation on the value, and a large one the memory.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

// Deepest nesting of arrays and objects a reply may have.
inline constexpr int kMaxJsonReplyDepth = 64;

enum class JsonReplyStatus {
  Parsed,    // `body` holds the value
  NotJson,   // `body` is null: the text is not JSON
  TooDeep,   // refused: nested deeper than kMaxJsonReplyDepth
  TooLarge,  // refused: longer than the caller's limit
};

// Parses `text` (at most `maxBytes` long) into `body`; `body` is null unless
// the result is Parsed.
JsonReplyStatus parseJsonReply(const std::string& text, size_t maxBytes, nlohmann::json& body);
