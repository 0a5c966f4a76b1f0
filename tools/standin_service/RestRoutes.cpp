/*
 * Answers the REST routes with stored or computed replies that can be changed while the server
 * runs. Every handler first calls Intercept, which records the request and applies the knobs; the
 * route builds its own answer only when that returns false. mMutex guards the recorded requests,
 * knobs and replies, because handlers run on server threads while setters are called from
 * elsewhere. Held requests sleep on mReleased until ReleaseHeld or ResumeHeld changes the state
 * they wait for.
 */
#include "tools/standin_service/RestRoutes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace standin {

namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can have.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The tags sit at offsets 0 and 8 with a four-byte size between them, so 12 bytes is the least
// that can hold both.
bool LooksLikeWav(const std::string& body) {
  return body.size() >= 12 && body.compare(0, 4, "RIFF") == 0 && body.compare(8, 4, "WAVE") == 0;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) return v;
  return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) return true;
  return false;
}

// The handlers capture this, so the object must outlive any request the server may still dispatch
// to them.
RestRoutes::RestRoutes(httplib::Server& server) {
  SetLatestBuild(156, "QuorvelAiSetup.exe");
  mGeoReply = {{"status", "success"}, {"country", "Germany"}, {"countryCode", "DE"}, {"query", "127.0.0.1"}};

  server.Post(R"(/speaker_embedding/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Knobs come first, so a configured status or body is returned even for an upload that is not
    // WAV.
    if (Intercept("speaker_embedding", req, res, req.matches[1])) return;
    if (!LooksLikeWav(req.body)) {
      res.status = 400;
      res.set_content("expected a WAV body", "text/plain");
      return;
    }
    res.set_content(EmbeddingFor(req.body), "application/octet-stream");
  });
  server.Post(R"(/process/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (Intercept("process", req, res, req.matches[1])) return;
    if (!LooksLikeWav(req.body)) {
      res.status = 400;
      res.set_content("expected a WAV body", "text/plain");
      return;
    }
    // The voice conversion of this stand-in returns the recording as it came.
    res.set_content(req.body, "audio/vnd.wave");
  });
  server.Get("/v1/app-version", [this](const httplib::Request& req, httplib::Response& res) {
    if (Intercept("update", req, res)) return;
    std::lock_guard<std::mutex> lock(mMutex);
    res.set_content(mUpdateReply.dump(), "application/json");
  });
  server.Get(R"(/releases/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // No detail is passed, so knobs set for "releases" apply to every file name alike.
    if (Intercept("releases", req, res)) return;
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mReleaseFiles.find(req.matches[1]);
    if (it == mReleaseFiles.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  server.Post(R"(/api/([0-9]+)/crash-report)", [this](const httplib::Request& req, httplib::Response& res) {
    if (Intercept("crash_report", req, res, req.matches[1])) return;
    res.set_content(R"({"status":"received"})", "application/json");
  });
  server.Get("/json/", [this](const httplib::Request& req, httplib::Response& res) {
    if (Intercept("geolocation", req, res)) return;
    std::lock_guard<std::mutex> lock(mMutex);
    res.set_content(mGeoReply.dump(), "application/json");
  });
}

RestRoutes::~RestRoutes() { ReleaseHeld(); }

// Recording comes before any hold or delay, so a waiting request is already visible through
// Requests().
bool RestRoutes::Intercept(const std::string& route, const httplib::Request& req, httplib::Response& res,
                           const std::string& detail) {
  RouteKnobs knobs;
  uint64_t resumes = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    RecordedRequest r;
    r.route = route;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.headers.insert(req.headers.begin(), req.headers.end());
    // params is a plain map, so emplace keeps the first value of a repeated parameter and ignores
    // the rest.
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    r.body = req.body;
    mRequests.push_back(std::move(r));
    // The narrower key wins: for model "a", "process/a" is tried before "process". The entry is
    // copied, so later SetKnobs calls do not alter a request in progress.
    auto it = detail.empty() ? mKnobs.end() : mKnobs.find(route + "/" + detail);
    if (it == mKnobs.end()) it = mKnobs.find(route);
    if (it != mKnobs.end()) knobs = it->second;
    // Read in the same locked section that records the request, so a ResumeHeld made after the
    // request becomes visible counts even if this thread is not waiting yet. A request that saw 3
    // goes on once the count is 4; one arriving later sees 4 and waits for the next call.
    resumes = mResumes;
  }
  if (knobs.holdAnswer) {
    std::unique_lock<std::mutex> lock(mMutex);
    mReleased.wait(lock, [&] { return mReleasing || mResumes != resumes; });
    if (mReleasing) {
      res.status = 503;
      return true;
    }
  }
  if (knobs.neverAnswer) {
    std::unique_lock<std::mutex> lock(mMutex);
    mReleased.wait(lock, [this] { return mReleasing; });
    res.status = 503;
    return true;
  }
  if (knobs.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(knobs.delayMs));
  // A delay or a finished hold alone falls through to the route's own answer. A body without a
  // status is sent with 200; a status without a body gets the JSON error text.
  if (knobs.status == 0 && !knobs.body) return false;
  res.status = knobs.status ? knobs.status : 200;
  res.set_content(knobs.body ? *knobs.body : std::string("{\"error\":\"stand-in status\"}"),
                  knobs.body ? "application/octet-stream" : "application/json");
  return true;
}

void RestRoutes::SetKnobs(const std::string& route, RouteKnobs knobs) {
  std::lock_guard<std::mutex> lock(mMutex);
  mKnobs[route] = std::move(knobs);
}

void RestRoutes::ClearKnobs() {
  std::lock_guard<std::mutex> lock(mMutex);
  mKnobs.clear();
}

void RestRoutes::SetLatestBuild(int64_t latestNum, const std::string& fileName) {
  // Brace pairs that start with a string become JSON objects, so the fields end up under
  // data.checkAppVersion.
  SetUpdateReply({{"data", {{"checkAppVersion", {{"status", "success"}, {"latestNum", latestNum}, {"fileName", fileName}}}}}});
}

void RestRoutes::SetUpdateReply(const nlohmann::json& reply) {
  std::lock_guard<std::mutex> lock(mMutex);
  mUpdateReply = reply;
}

void RestRoutes::SetReleaseFile(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> lock(mMutex);
  mReleaseFiles[name] = std::move(bytes);
}

void RestRoutes::SetGeolocationReply(const nlohmann::json& reply) {
  std::lock_guard<std::mutex> lock(mMutex);
  mGeoReply = reply;
}

std::vector<RecordedRequest> RestRoutes::Requests() const {
  std::lock_guard<std::mutex> lock(mMutex);
  // Returns a copy made under the lock, so the caller can walk it while handlers add more
  // requests.
  return mRequests;
}

std::vector<RecordedRequest> RestRoutes::Requests(const std::string& route) const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : mRequests)
    if (r.route == route) out.push_back(r);
  return out;
}

void RestRoutes::ClearRequests() {
  std::lock_guard<std::mutex> lock(mMutex);
  mRequests.clear();
}

void RestRoutes::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Never reset, so a request that would be held after this point gets 503 at once.
    mReleasing = true;
  }
  mReleased.notify_all();
}

void RestRoutes::ResumeHeld() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mResumes;
  }
  mReleased.notify_all();
}

std::string RestRoutes::EmbeddingFor(const std::string& wav) {
  // 192 floats in [-1, 1) from a simple hash walk over the upload.
  uint64_t h = 1469598103934665603ull;
  // Unsigned arithmetic wraps, so the result depends only on the bytes and their order.
  for (unsigned char c : wav) h = (h ^ c) * 1099511628211ull;
  std::string out(768, '\0');
  for (int i = 0; i < 192; ++i) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    // The shift keeps the top 24 bits, 0 to 16777215, which a float can represent exactly after
    // the offset. For example, 12582912 - 8388608 = 4194304, and divided by 8388608 that gives
    // 0.5.
    const float v = static_cast<float>(static_cast<int64_t>(h >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
    std::memcpy(&out[static_cast<size_t>(i) * 4], &v, 4);
  }
  return out;
}

}  // namespace standin
