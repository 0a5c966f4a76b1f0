// Parsing of the JSON replies of the web services: a reply comes from the
// network, so it is held to a size and a nesting depth before it becomes a
// value (platform/json/LimitedJson.h, shared with the other readers of JSON
// from outside the program).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/LimitedJson.h"

// Deepest nesting of arrays and objects a reply may have.
inline constexpr int kMaxJsonReplyDepth = kMaxJsonDepth;

using JsonReplyStatus = JsonTextStatus;

// Parses `text` (at most `maxBytes` long) into `body`; `body` is null unless
// the result is Parsed.
inline JsonReplyStatus parseJsonReply(const std::string& text, size_t maxBytes, nlohmann::json& body) {
  return parseJsonWithLimits(text, maxBytes, body);
}
