/*
 * Chooses the server a stream connects to. RouteToEndpoint builds a routing table, either from one
 * given address or from a JSON list that FetchServerList downloads and ParseServerList filters,
 * stores it through the caller's pointer and turns its first record into an endpoint. One invalid
 * entry among those that match the request fails the whole list, and a failed fetch leaves the
 * caller's table as it was.
 */
#include "streaming/RoutingTable.h"

#include <curl/curl.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/LogPrintf.h"

namespace quorvel_streamer {
namespace {

using nlohmann::json;

// A server list is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

struct BodySink {
  std::string body;
};

// libcurl calls this once per received chunk, so the limit is checked against the sum so far.
// Returning fewer bytes than offered makes the transfer fail, and FetchServerList then sees status
// 0.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (sink->body.size() + bytes > kMaxBodyBytes) return 0;  // aborts the transfer
  sink->body.append(data, bytes);
  return bytes;
}

// A JSON number or boolean as a model delay: fractions cut off, values
// outside [0, kMaxModelDelayMs] clamped (the reply comes from the network).
int ModelDelayFrom(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested before the signed case, because the library also reports unsigned numbers as integers;
  // a value above the int64_t range would be misread there.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    return v > static_cast<uint64_t>(kMaxModelDelayMs) ? kMaxModelDelayMs : static_cast<int>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v < 0) return 0;
    return v > kMaxModelDelayMs ? kMaxModelDelayMs : static_cast<int>(v);
  }
  // The range is checked while the value is still a double, since converting an out-of-range
  // double to int is undefined. Both 0.9 and -0.5 become 0.
  const double v = std::trunc(value.get<double>());
  if (!(v > 0)) return 0;  // negative, zero (and NaN, which JSON cannot carry)
  if (v > kMaxModelDelayMs) return kMaxModelDelayMs;
  return static_cast<int>(v);
}

// One entry; false when it breaks the list's rules (the whole fetch fails).
bool TakeEntry(const json& entry, const std::string& model_type, const std::string& model,
               std::vector<RouterRecord>& out) {
  if (entry.is_null()) return true;
  if (!entry.is_object()) return false;
  const auto type_it = entry.find("model_type");
  // Returning true without adding a record skips the entry. Entries of another type are skipped
  // before their remaining fields are checked, so a malformed one among them does not fail the
  // list.
  if (type_it == entry.end() || !type_it->is_string() || type_it->get<std::string>() != model_type) return true;
  const auto model_it = entry.find("model");
  // Accent entries must also name the requested model; for other types an entry with any model
  // name is taken.
  if (model_type == "accent" &&
      (model_it == entry.end() || !model_it->is_string() || model_it->get<std::string>() != model)) {
    return true;
  }
  // From here on the entry matches the request, so a missing or mistyped address or model is an
  // error, not a reason to skip.
  const auto address_it = entry.find("address");
  if (address_it == entry.end() || !address_it->is_string()) return false;
  if (model_it == entry.end() || !model_it->is_string()) return false;
  RouterRecord record;
  record.address = address_it->get<std::string>();
  record.model = model_it->get<std::string>();
  if (const auto it = entry.find("speaker_embedding"); it != entry.end()) {
    if (!it->is_string()) return false;
    record.speaker_embedding = it->get<std::string>();
  }
  if (const auto it = entry.find("model_delay_ms"); it != entry.end()) {
    if (!it->is_number() && !it->is_boolean()) return false;
    record.model_delay_ms = ModelDelayFrom(*it);
  }
  out.push_back(std::move(record));
  return true;
}

}  // namespace

// Records are keyed by address, so a later record with the same address replaces the earlier one.
void RoutingTable::AddRouterRecord(const std::string& address, const std::string& record_model,
                                   const std::string& speaker_embedding, int model_delay_ms) {
  LogPrintf(1, "Adding router record: %s", address.c_str());
  records[address] = RouterRecord{address, record_model, speaker_embedding, model_delay_ms};
}

// An empty vector means a valid list without a match, and also results from a JSON null; nullopt
// means the text could not be used as a list.
std::optional<std::vector<RouterRecord>> ParseServerList(const std::string& body, const std::string& model_type,
                                                         const std::string& model) {
  const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  std::vector<RouterRecord> records;
  if (parsed.is_null()) return records;
  if (!parsed.is_array() && !parsed.is_object()) return std::nullopt;
  // An object's values are walked in key order, as if they were an array.
  for (const json& entry : parsed) {
    if (!TakeEntry(entry, model_type, model, records)) return std::nullopt;
  }
  return records;
}

std::optional<std::vector<RouterRecord>> FetchServerList(const RoutingTable& request,
                                                         const ServerListTimeouts& timeouts,
                                                         const std::string& ca_file) {
  long status = 0;
  BodySink sink;
  CURL* curl = curl_easy_init();
  if (curl != nullptr) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeouts.total_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    // The status is read only after a complete transfer. A missing handle, a timeout or an
    // oversized body therefore leaves it at 0, and a partial body is not parsed even if the server
    // had answered 200.
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_easy_cleanup(curl);
  }
  if (status != 200) {
    LogPrintf(3, "Unable to fetch server ip list. Status: %ld", status);
    return std::nullopt;
  }
  return ParseServerList(sink.body, request.model_type, request.model);
}

// Returns nullopt when no server can be chosen. A failed fetch keeps the old table, but a list
// without matches replaces it with an empty one before nullopt is returned.
std::optional<StreamEndpoint> RouteToEndpoint(const RouteRequest& request, std::shared_ptr<RoutingTable>& table,
                                              const EmbeddingLoader& load_embedding) {
  const std::string model_type = request.accent_mode ? "accent" : "denoise";
  if (request.direct) {
    LogPrintf(1, "Connect to %s", request.server_socket.c_str());
    auto direct = std::make_shared<RoutingTable>("", model_type, request.model_name);
    direct->AddRouterRecord(request.server_socket, request.model_name, "", 0);
    table = std::move(direct);
  } else {
    LogPrintf(1, "Fetching audio servers from %s", request.server_socket.c_str());
    const RoutingTable query(request.server_socket, model_type, request.model_name);
    std::optional<std::vector<RouterRecord>> list = FetchServerList(query, request.timeouts, request.ca_file);
    if (!list) {
      LogPrintf(3, "Failed to fetch servers, not updating routing table");
      return std::nullopt;
    }
    // Filled completely before it is assigned to `table`, so other holders of the old shared
    // pointer keep an unchanged table.
    auto fresh = std::make_shared<RoutingTable>(request.server_socket, model_type, request.model_name);
    for (const RouterRecord& record : *list) {
      fresh->AddRouterRecord(record.address, record.model, record.speaker_embedding, record.model_delay_ms);
    }
    table = std::move(fresh);
  }
  if (!table || table->records.empty()) return std::nullopt;
  const RouterRecord& first = table->records.begin()->second;
  StreamEndpoint endpoint;
  endpoint.address = first.address;
  // A model name in the request wins over the one in the record.
  endpoint.model = request.model_name.empty() ? first.model : request.model_name;
  endpoint.model_delay_ms = first.model_delay_ms;
  // The record's string only tells whether an embedding is wanted; the values come from the
  // loader. Without a loader the endpoint's embedding is left as constructed.
  if (!first.speaker_embedding.empty() && load_embedding) endpoint.speaker_embedding = load_embedding();
  LogPrintf(1, "Model name: %s", endpoint.model.c_str());
  return endpoint;
}

}  // namespace quorvel_streamer
