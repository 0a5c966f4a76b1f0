#include <gtest/gtest.h>

#include <cstdlib>

#include "core/Controller.h"
#include "core/ServiceSettings.h"
#include "tests/core/RestServer.h"
#include "tests/core/TestSupport.h"

namespace {

class CountryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = gServiceSettings;
    gServiceSettings.geolocationBaseUrl = server.BaseUrl();
    // Besides the time-outs, the locale is pinned here: LC_ALL and LC_CTYPE would take precedence
    // over LANG, so they are removed before fr_CH can make the fallback CH.
    gServiceSettings.requestTimeouts = {1000, 1000};
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_CTYPE");
    ::setenv("LANG", "fr_CH.UTF-8", 1);
  }
  void TearDown() override { gServiceSettings = saved; }
  LogCapture log;
  RestServer server;
  ServiceSettings saved;
};

TEST_F(CountryTest, ReplyTable) {
  using nlohmann::json;
  const std::string invalid = "Country code API did not return a valid 'countryCode'. Using locale as fallback.";
  const std::string refused = "Exception occurred while fetching country code: Networking error during country code "
                              "lookup: ";
  // At 60,000 bytes this stays under 64 KiB (65,536), so it is refused for its depth and not for
  // its size.
  const std::string nested = std::string(30000, '[') + std::string(30000, ']');
  // Apart from its length of over 70,000 bytes this is a good reply, so getting CH instead of DE
  // proves that it was refused.
  const std::string large = R"({"status":"success","countryCode":"DE","pad":")" + std::string(70000, 'x') + R"("})";
  struct Case {
    const char* what;
    int status;        // 0: the route's own answer
    const char* body;  // null: the route's own body
    json reply;
    std::string expected;
    uint32_t level;
    std::string line;  // "" for none
  };
  // Level 2 is expected where a reply arrives but is unusable, level 3 where handling it throws.
  // The "not json" row gets as far as value() on a null json, hence a type error and not a parse
  // error.
  const std::vector<Case> cases = {
      {"success", 0, nullptr, json{{"status", "success"}, {"countryCode", "DE"}}, "DE", 0, ""},
      {"fail status", 0, nullptr, json{{"status", "fail"}, {"countryCode", "DE"}}, "CH", 2, invalid},
      {"status case", 0, nullptr, json{{"status", "Success"}, {"countryCode", "DE"}}, "CH", 2, invalid},
      {"empty code", 0, nullptr, json{{"status", "success"}, {"countryCode", ""}}, "CH", 2, invalid},
      {"missing code", 0, nullptr, json{{"status", "success"}}, "CH", 2, invalid},
      {"missing status", 0, nullptr, json{{"countryCode", "DE"}}, "CH", 2, invalid},
      {"404", 404, nullptr, json{}, "CH", 2,
       "Failed to get country code, HTTP status: 404. Using locale as fallback."},
      {"not json", 200, "<html>", json{}, "CH", 3,
       "Exception occurred while fetching country code: [json.exception.type_error.306] cannot use value() with null. "
       "Using locale as fallback."},
      {"status not text", 0, nullptr, json{{"status", 1}, {"countryCode", "DE"}}, "CH", 3,
       "Exception occurred while fetching country code: [json.exception.type_error.302] type must be string, but is "
       "number. Using locale as fallback."},
      {"nested too deeply", 200, nested.c_str(), json{}, "CH", 3,
       refused + "reply nested too deeply. Using locale as fallback."},
      {"larger than 64 KiB", 200, large.c_str(), json{}, "CH", 3,
       refused + "reply too large. Using locale as fallback."},
  };
  for (const auto& c : cases) {
    // Several rows expect the same text, so a line left by an earlier row could let a later one
    // pass.
    log.Clear();
    standin::RouteKnobs knobs;
    knobs.status = c.status;
    if (c.body) knobs.body = c.body;
    server.Routes().SetKnobs("geolocation", knobs);
    server.Routes().SetGeolocationReply(c.reply);
    EXPECT_EQ(Controller::getCountryCode(), c.expected) << c.what;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(c.level, c.line)) << c.what << ": " << (log.Lines().empty() ? "" : log.Lines().back().second);
    }
  }
}

TEST_F(CountryTest, TransferFailuresFallBackToTheLocale) {
  // The route leaves the request unanswered, so it ends through the time-outs set in SetUp.
  server.Routes().SetKnobs("geolocation", {0, std::nullopt, 0, true});
  EXPECT_EQ(Controller::getCountryCode(), "CH");
  EXPECT_TRUE(log.Has(3, "Exception occurred while fetching country code: Networking error during country code lookup: "
                         "Timeout was reached. Using locale as fallback."));
  // This failure comes while connecting. The log still holds the first failure's line, but the two
  // texts differ.
  gServiceSettings.geolocationBaseUrl = "http://127.0.0.1:" + std::to_string(RefusedPort());
  ::setenv("LANG", "C.UTF-8", 1);  // no region: the result is empty
  EXPECT_EQ(Controller::getCountryCode(), "");
  EXPECT_TRUE(log.Has(3, "Exception occurred while fetching country code: Networking error during country code lookup: "
                         "Couldn't connect to server. Using locale as fallback."));
}

}  // namespace
