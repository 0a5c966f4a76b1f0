// The application's REST client: one libcurl easy handle per object, JSON,
// multipart or raw WAV bodies, and the reply as a status code with a JSON
// body. One object serves one request at a time and is not shared between
// threads.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ServiceSettings.h"
#include "platform/json/LimitedJson.h"

using FileMap = std::map<std::string, std::vector<uint8_t>>;

struct WebResponse {
  WebResponse(int32_t code, nlohmann::json body) : code(code), body(std::move(body)) {}
  int32_t code;         // HTTP status; 0 when the transfer gave none
  nlohmann::json body;  // null unless the status is 200 and the reply is JSON
};

class IWebRequest {
 public:
  virtual ~IWebRequest() = default;
  virtual bool postFiles(const nlohmann::json& body, const FileMap& files) = 0;
  virtual bool postJson(const nlohmann::json& body) = 0;
  virtual bool probe() = 0;
  virtual WebResponse perform(const nlohmann::json& body, const FileMap& files) = 0;
  virtual WebResponse performJson(const nlohmann::json& body) = 0;
  virtual void setBearerToken(const std::string& token) = 0;
  virtual WebResponse getCountry() = 0;
};

class WebRequest : public IWebRequest {
 public:
  enum Mode : int32_t { Get = 0, PostJson = 1, PostMultipart = 2 };

  // Replies larger than the request's limit fail the transfer (they would
  // otherwise grow without bound in memory or on disk). The default suits
  // the small JSON replies of the update query and the country lookup.
  static constexpr size_t kDefaultMaxReplyBytes = kMaxJsonTextBytes;

  // Throws std::runtime_error "Network initialization error." when no
  // transfer handle can be made. Time-outs default to the request settings.
  WebRequest(const std::string& url, int32_t mode);
  WebRequest(const std::string& url, int32_t mode, HttpTimeouts timeouts);
  ~WebRequest() override;
  WebRequest(const WebRequest&) = delete;
  WebRequest& operator=(const WebRequest&) = delete;

  bool postFiles(const nlohmann::json& body, const FileMap& files) override;
  bool postJson(const nlohmann::json& body) override;
  bool probe() override;
  // Throws std::runtime_error "Networking error." when the transfer fails,
  // or when a 200 reply is larger than the limit or nested too deeply.
  WebResponse perform(const nlohmann::json& body, const FileMap& files) override;
  WebResponse performJson(const nlohmann::json& body) override;
  void setBearerToken(const std::string& token) override;
  // GET of the geolocation service's "/json/"; throws "Networking error
  // during country code lookup: <reason>" when the transfer fails or the
  // reply is refused as in `perform`.
  WebResponse getCountry() override;

  // Uploads a WAV file ("Content-Type: audio/vnd.wave") and writes the reply
  // body to `outputPath` (mode 0600) whatever the status; calls `onResult`
  // (output path, status) once the transfer has completed. Throws
  // std::runtime_error on file and transfer failures; a failed transfer (a
  // reply larger than the limit, cut off or timed out) removes its output
  // file and throws "Networking error: <reason>".
  void postWavForProcessing(WebResponse& response, const std::string& inputPath, const std::string& outputPath,
                            const std::function<void(const std::string&, long)>& onResult);
  void postWavForSpeakerEmbedding(WebResponse& response, const std::string& inputPath, const std::string& outputPath);

  // The largest reply body this request accepts, in memory or written to
  // its output file.
  void setMaxReplyBytes(size_t bytes) { mMaxReplyBytes = bytes; }

  const std::string& responseText() const { return mResponseText; }

 private:
  void postWav(WebResponse& response, const std::string& inputPath, const std::string& outputPath,
               const char* openOutputFailure, const std::function<void(const std::string&, long)>* onResult);
  void applyCommonOptions();
  static size_t appendToText(char* data, size_t size, size_t count, void* self);
  static size_t writeToFile(char* data, size_t size, size_t count, void* self);

  void* mCurl = nullptr;
  std::string mUrl;
  int32_t mMode;
  std::string mResponseText;
  std::string mBearerToken;
  FILE* mOutputFile = nullptr;
  size_t mWrittenBytes = 0;  // of the reply written to mOutputFile
  size_t mMaxReplyBytes = kDefaultMaxReplyBytes;
  bool mReplyTooLarge = false;  // the last transfer stopped at the limit
  HttpTimeouts mTimeouts;
};

// `base` followed by "?k=v&k=v" for the members of `parameters` in key
// order, keys and values percent-escaped; strings and integers give their
// text, other values an empty one. A null `parameters` gives `base`.
std::string buildUrlWithQuery(const std::string& base, const nlohmann::json& parameters);
