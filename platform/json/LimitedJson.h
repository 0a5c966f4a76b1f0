// Parsing of JSON text from outside the program (web service replies, files
// that the user or other programs may edit). The text is held to a size and
// a nesting depth before it becomes a value: a deeply nested text would
// otherwise exhaust the stack of every recursive operation on the value
// (copying, comparing, serialising), and a large one the memory.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

// Deepest nesting of arrays and objects a text may have.
inline constexpr int kMaxJsonDepth = 64;

// Longest text taken where nothing asks for another limit: a web reply by
// default, a registry hive.
inline constexpr std::size_t kMaxJsonTextBytes = 64u << 10;

enum class JsonTextStatus {
  Parsed,    // `value` holds the value
  NotJson,   // `value` is null: the text is not JSON
  TooDeep,   // refused: nested deeper than kMaxJsonDepth
  TooLarge,  // refused: longer than the caller's limit
};

// Parses `text` (at most `maxBytes` long) into `value`; `value` is null
// unless the result is Parsed.
JsonTextStatus parseJsonWithLimits(const std::string& text, std::size_t maxBytes, nlohmann::json& value);
