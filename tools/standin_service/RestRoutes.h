// The stand-in service's REST routes used by the application core:
//   POST /speaker_embedding/<model>   a WAV body -> 768 bytes (192 floats)
//   POST /process/<model>             a WAV body -> the processed WAV
//   GET  /v1/app-version              the update query -> JSON
//   GET  /releases/<file>             installer downloads (and "<file>.sig")
//   GET  /json/                       geolocation -> JSON
//   POST /api/<project>/crash-report  a crash report (JSON) -> JSON
// Each route has knobs (status, body, delay, never answering), and every
// request is recorded for tests.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct RecordedRequest {
  std::string route;  // "speaker_embedding", "process", "update", "releases", "geolocation",
                      // "crash_report"
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> headers;
  std::map<std::string, std::string> params;
  std::string body;
  std::string Header(const std::string& name) const;  // first value, case-insensitive name; "" when absent
  bool HasHeader(const std::string& name) const;
};

struct RouteKnobs {
  int status = 0;                   // 0: the route's normal answer
  std::optional<std::string> body;  // replaces the body (any status)
  int delayMs = 0;                  // before answering
  bool neverAnswer = false;         // holds the request until ReleaseHeld
  bool holdAnswer = false;          // holds the request until ResumeHeld, then answers as set
};

class RestRoutes {
 public:
  // Registers the routes on `server` (plain or TLS).
  explicit RestRoutes(httplib::Server& server);
  ~RestRoutes();
  RestRoutes(const RestRoutes&) = delete;
  RestRoutes& operator=(const RestRoutes&) = delete;

  // `route` is a route name, or "process/<model>" / "speaker_embedding/<model>"
  // for one model only (taking precedence over the route's knobs).
  void SetKnobs(const std::string& route, RouteKnobs knobs);
  void ClearKnobs();

  // The update query's reply: latestNum and fileName (status "success").
  void SetLatestBuild(int64_t latestNum, const std::string& fileName);
  // Replaces the whole update reply.
  void SetUpdateReply(const nlohmann::json& reply);
  // A file served under /releases/ (an installer, its signature).
  void SetReleaseFile(const std::string& name, std::string bytes);
  // The geolocation reply.
  void SetGeolocationReply(const nlohmann::json& reply);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& route) const;
  void ClearRequests();

  // Lets every held request go (answering 503); call before stopping the server.
  void ReleaseHeld();
  // Lets the requests held by `holdAnswer` so far go on to their answers.
  void ResumeHeld();

  // The embedding the service derives from an upload (deterministic).
  static std::string EmbeddingFor(const std::string& wav);

 private:
  // Records the request and applies the knobs. Returns true when the knobs
  // answered (the route's own answer is then skipped).
  bool Intercept(const std::string& route, const httplib::Request& req, httplib::Response& res,
                 const std::string& detail = {});

  mutable std::mutex mMutex;
  std::condition_variable mReleased;
  bool mReleasing = false;
  uint64_t mResumes = 0;  // ResumeHeld calls so far
  std::map<std::string, RouteKnobs> mKnobs;
  std::vector<RecordedRequest> mRequests;
  nlohmann::json mUpdateReply;
  nlohmann::json mGeoReply;
  std::map<std::string, std::string> mReleaseFiles;
};

}  // namespace standin
