#include "core/JsonReply.h"

namespace {
struct NestedTooDeep {};
}  // namespace

JsonReplyStatus parseJsonReply(const std::string& text, size_t maxBytes, nlohmann::json& body) {
  body = nullptr;
  if (text.size() > maxBytes) return JsonReplyStatus::TooLarge;
  // The callback sees every array and object as it opens; `depth` counts the
  // levels around it. Throwing ends the parse at once, so a refused reply
  // never builds more than kMaxJsonReplyDepth levels.
  const nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxJsonReplyDepth)
      throw NestedTooDeep{};
    return true;
  };
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text, limitDepth, /*allow_exceptions=*/false);
  } catch (const NestedTooDeep&) {
    return JsonReplyStatus::TooDeep;
  }
  if (parsed.is_discarded()) return JsonReplyStatus::NotJson;
  body = std::move(parsed);
  return JsonReplyStatus::Parsed;
}
