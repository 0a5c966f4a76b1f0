/*
 * Checks, without any network, how a server-list body becomes records and how a routing table
 * stores them. The parse cases sit in one table and run through a single loop, each giving a body,
 * the wanted model type and model, and the expected outcome. A body that is refused yields no
 * result at all, which is kept apart from a valid body in which nothing matches. The table test
 * then adds records directly and checks their order and replacement by address.
 */
#include "streaming/RoutingTable.h"

#include <gtest/gtest.h>

namespace {

using quorvel_streamer::ParseServerList;
using quorvel_streamer::RouterRecord;
using quorvel_streamer::RoutingTable;

struct ParseCase {
  const char* name;
  const char* body;
  const char* model_type;
  const char* model;
  // False means that no result is returned; `records` is then not compared.
  bool ok;
  // Compared in order, so a case also fixes the sequence of the records.
  std::vector<RouterRecord> records;
};

TEST(ServerListTest, ParseTable) {
  const ParseCase cases[] = {
      {"empty array", "[]", "accent", "x", true, {}},
      {"null body", "null", "accent", "x", true, {}},
      {"not json", "[{", "accent", "x", false, {}},
      {"top-level string", "\"a\"", "accent", "x", false, {}},
      {"denoise matches any model", R"([{"model_type":"denoise","model":"any","address":"d:1"}])", "denoise", "x",
       true, {{"d:1", "any", "", 0}}},
      {"accent needs the model", R"([{"model_type":"accent","model":"a1","address":"a:1"},
                                     {"model_type":"accent","model":"a2","address":"a:2","model_delay_ms":120,
                                      "speaker_embedding":"titanet"}])",
       "accent", "a2", true, {{"a:2", "a2", "titanet", 120}}},
      {"other types skipped", R"([{"model_type":"denoise","model":"d","address":"d:1"},{"model":"m"},null])",
       "accent", "m", true, {}},
      {"object values in key order", R"({"z":{"model_type":"denoise","model":"m","address":"z:1"},
                                         "a":{"model_type":"denoise","model":"m","address":"a:1"}})",
       "denoise", "", true, {{"a:1", "m", "", 0}, {"z:1", "m", "", 0}}},
      {"fraction cut off", R"([{"model_type":"denoise","model":"m","address":"a:1","model_delay_ms":40.9}])",
       "denoise", "", true, {{"a:1", "m", "", 40}}},
      {"boolean delay", R"([{"model_type":"denoise","model":"m","address":"a:1","model_delay_ms":true}])", "denoise",
       "", true, {{"a:1", "m", "", 1}}},
      {"negative delay clamped", R"([{"model_type":"denoise","model":"m","address":"a:1","model_delay_ms":-5}])",
       "denoise", "", true, {{"a:1", "m", "", 0}}},
      {"negative fraction clamped", R"([{"model_type":"denoise","model":"m","address":"a:1","model_delay_ms":-0.5}])",
       "denoise", "", true, {{"a:1", "m", "", 0}}},
      {"huge delay clamped", R"([{"model_type":"denoise","model":"m","address":"a:1","model_delay_ms":1e300}])",
       "denoise", "", true, {{"a:1", "m", "", quorvel_streamer::kMaxModelDelayMs}}},
      {"huge integer clamped",
       R"([{"model_type":"denoise","model":"m","address":"a:1","model_delay_ms":18446744073709551615}])", "denoise",
       "", true, {{"a:1", "m", "", quorvel_streamer::kMaxModelDelayMs}}},
      {"string delay fails", R"([{"model_type":"denoise","model":"m","address":"a:1","model_delay_ms":"40"}])",
       "denoise", "", false, {}},
      {"numeric embedding fails", R"([{"model_type":"denoise","model":"m","address":"a:1","speaker_embedding":3}])",
       "denoise", "", false, {}},
      {"missing address fails", R"([{"model_type":"denoise","model":"m"}])", "denoise", "", false, {}},
      {"numeric model fails", R"([{"model_type":"denoise","model":5,"address":"a:1"}])", "denoise", "", false, {}},
      {"non-object entry fails", R"([1])", "denoise", "", false, {}},
  };
  for (const ParseCase& c : cases) {
    const auto result = ParseServerList(c.body, c.model_type, c.model);
    // Fatal, so the first case with the wrong outcome ends the test and the cases after it do not
    // run.
    ASSERT_EQ(result.has_value(), c.ok) << c.name;
    if (result) {
      EXPECT_EQ(*result, c.records) << c.name;
    }
  }
}

// The address is the key. Adding "b:1" again replaces its model, embedding and delay together,
// leaving two records, and "a:2" comes first although it was added second.
TEST(RoutingTableTest, RecordsAreOrderedByAddressAndOverwritten) {
  RoutingTable table("", "denoise", "");
  table.AddRouterRecord("b:1", "m1", "", 10);
  table.AddRouterRecord("a:2", "m2", "", 20);
  table.AddRouterRecord("b:1", "m3", "e", 30);
  ASSERT_EQ(table.records.size(), 2u);
  EXPECT_EQ(table.records.begin()->first, "a:2");
  EXPECT_EQ(table.records.at("b:1"), (RouterRecord{"b:1", "m3", "e", 30}));
}

}  // namespace
