#include "platform/json/LimitedJson.h"

namespace {
struct NestedTooDeep {};
}  // namespace

JsonTextStatus parseJsonWithLimits(const std::string& text, std::size_t maxBytes, nlohmann::json& value) {
  value = nullptr;
  if (text.size() > maxBytes) return JsonTextStatus::TooLarge;
  // The callback sees every array and object as it opens; `depth` counts the
  // levels around it. Throwing ends the parse at once, so a refused text
  // never builds more than kMaxJsonDepth levels.
  const nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth)
      throw NestedTooDeep{};
    return true;
  };
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text, limitDepth, /*allow_exceptions=*/false);
  } catch (const NestedTooDeep&) {
    return JsonTextStatus::TooDeep;
  }
  if (parsed.is_discarded()) return JsonTextStatus::NotJson;
  value = std::move(parsed);
  return JsonTextStatus::Parsed;
}
