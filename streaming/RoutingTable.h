// The server list of the processing API, the routing table built from it, and
// the choice of the endpoint a new stream connects to.
//
// Nothing here reads the configuration: callers pass the server-list URL, the
// direct mode, the model type and name and the embedding loader.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_streamer {

struct RouterRecord {
  std::string address;            // host:port of a model server
  std::string model;
  std::string speaker_embedding;  // non-empty: the server wants the user's embedding
  int model_delay_ms = 0;

  bool operator==(const RouterRecord&) const = default;
};

// Largest model delay taken from a server list; values outside [0, this] are clamped.
inline constexpr int kMaxModelDelayMs = 60000;

class RoutingTable {
 public:
  RoutingTable() = default;
  RoutingTable(std::string url, std::string model_type, std::string model)
      : url(std::move(url)), model_type(std::move(model_type)), model(std::move(model)) {}

  // Inserts the record under its address, or overwrites the one already there.
  void AddRouterRecord(const std::string& address, const std::string& model, const std::string& speaker_embedding,
                       int model_delay_ms);

  std::string url;         // empty for a direct endpoint
  std::string model_type;  // "accent" or "denoise"
  std::string model;
  std::map<std::string, RouterRecord> records;  // byte-wise ascending by address
};

// Limits of the server-list GET, so that a silent server cannot hold the
// caller (which holds a lock the frame tick needs).
struct ServerListTimeouts {
  long connect_ms = 3000;
  long total_ms = 5000;
};

// Parses a server-list body for the request's model type and model. No result
// when the body is not a usable list; a (possibly empty) list otherwise.
std::optional<std::vector<RouterRecord>> ParseServerList(const std::string& body, const std::string& model_type,
                                                         const std::string& model);

// GET of the request's url, then ParseServerList. No result on a status other
// than 200 (0 when no response came), or an unusable body. A non-empty
// `ca_file` (PEM) is trusted besides the system's certificate store.
std::optional<std::vector<RouterRecord>> FetchServerList(const RoutingTable& request,
                                                         const ServerListTimeouts& timeouts = {},
                                                         const std::string& ca_file = "");

// What a new stream is created with.
struct StreamEndpoint {
  std::string address;
  std::string model;
  int model_delay_ms = 0;
  std::vector<float> speaker_embedding;
};

struct RouteRequest {
  std::string server_socket;  // the server-list URL, or with `direct` the endpoint itself
  bool direct = false;
  bool accent_mode = false;
  std::string model_name;  // the configured model (may be empty)
  ServerListTimeouts timeouts;
  std::string ca_file;  // trusted for the server-list GET (empty: the system's store only)
};

// Loads the stored speaker embedding (192 values), or nothing.
using EmbeddingLoader = std::function<std::vector<float>()>;

// The routing steps of one connection attempt. `table` is the caller's current
// table: replaced when a new list was obtained (or in direct mode), left as it
// was when the fetch failed. Returns the endpoint to connect to, or nothing
// when the fetch failed or the table is empty.
std::optional<StreamEndpoint> RouteToEndpoint(const RouteRequest& request, std::shared_ptr<RoutingTable>& table,
                                              const EmbeddingLoader& load_embedding);

}  // namespace quorvel_streamer
