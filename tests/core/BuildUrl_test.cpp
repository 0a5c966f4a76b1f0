/*
 * Checks how buildUrlWithQuery turns a JSON object into a query string, including escaping, empty
 * input and parameters of the wrong JSON type.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/WebRequest.h"

namespace {

// Strings and integers keep their values, while booleans, fractions, null, arrays and objects
// leave only "key=". UTF-8 is escaped byte by byte, so C3 A4 becomes %C3%A4. An empty object or a
// null adds no '?'.
TEST(BuildUrlWithQueryTest, KeysSortedAndEscaped) {
  using nlohmann::json;
  struct Case {
    json params;
    std::string expected;
  };
  const Case cases[] = {
      {json{{"machine_id", "BFEB-AMI"}, {"environment", "Production"}},
       "https://u.test/q?environment=Production&machine_id=BFEB-AMI"},
      {json{{"a", "x y"}, {"b&c", "1=2/3"}}, "https://u.test/q?a=x%20y&b%26c=1%3D2%2F3"},
      {json{{"n", 156}, {"neg", -3}, {"u", 4294967295u}}, "https://u.test/q?n=156&neg=-3&u=4294967295"},
      {json{{"b", true}, {"f", 1.5}, {"z", nullptr}, {"arr", json::array({1})}, {"obj", json::object()}},
       "https://u.test/q?arr=&b=&f=&obj=&z="},
      {json{{"machine_id", ""}}, "https://u.test/q?machine_id="},
      {json::object(), "https://u.test/q"},
      {json(nullptr), "https://u.test/q"},
      {json{{"k", "\xC3\xA4"}}, "https://u.test/q?k=%C3%A4"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildUrlWithQuery("https://u.test/q", c.params), c.expected) << c.params.dump();
}

// Unlike null, which counts as no parameters, an array or a string has no keys to iterate and
// throws.
TEST(BuildUrlWithQueryTest, NonObjectParametersRaiseTheIteratorError) {
  EXPECT_THROW(buildUrlWithQuery("https://u.test/q", nlohmann::json::array({1, 2})), nlohmann::json::invalid_iterator);
  EXPECT_THROW(buildUrlWithQuery("https://u.test/q", nlohmann::json("text")), nlohmann::json::invalid_iterator);
}

}  // namespace
