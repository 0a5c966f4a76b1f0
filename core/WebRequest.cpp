/*
 * Runs HTTP requests on one reusable libcurl handle and turns each outcome into a WebResponse or
 * an exception. perform, getCountry and postWav share a pattern: reset the handle, set the
 * options, run the transfer, then read the status. JSON replies gather in mResponseText and go
 * through ParseBody, while WAV uploads stream their reply to mOutputFile. Both write callbacks
 * enforce mMaxReplyBytes by failing the transfer and setting mReplyTooLarge, which must be cleared
 * before each run. The remaining request methods are thin wrappers around perform or postWav.
 */
#include "core/WebRequest.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

#include "platform/json/LimitedJson.h"
#include "platform/win32/PrivateFile.h"

namespace {

CURL* Handle(void* p) { return static_cast<CURL*>(p); }

// curl_slist_append copies its text, so the temporary bearer string may go. The caller owns the
// list and must keep it until the transfer ends.
curl_slist* BaseHeaders(const char* contentType, const std::string& bearer) {
  curl_slist* headers = curl_slist_append(nullptr, contentType);
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  return headers;
}

long ResponseCode(CURL* curl) {
  long code = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
  return code;
}

// The body of a reply: null unless the status is 200 and the text is JSON.
// A reply that is too large or nested too deeply is refused: the reason is
// returned and the body stays null.
const char* ParseBody(long code, const std::string& text, size_t maxBytes, nlohmann::json& body) {
  body = nullptr;
  if (code != 200) return nullptr;
  switch (parseJsonWithLimits(text, maxBytes, body)) {
    case JsonTextStatus::TooDeep:
      return "reply nested too deeply";
    case JsonTextStatus::TooLarge:
      return "reply too large";
    // Text that is not JSON gives no refusal reason, so callers do not throw for it.
    default:
      return nullptr;
  }
}

}  // namespace

// The time-outs are copied from the settings now; later changes to the settings do not reach this
// object.
WebRequest::WebRequest(const std::string& url, int32_t mode) : WebRequest(url, mode, gServiceSettings.requestTimeouts) {}

WebRequest::WebRequest(const std::string& url, int32_t mode, HttpTimeouts timeouts)
    : mUrl(url), mMode(mode), mTimeouts(timeouts) {
  InitializeNetworking();
  mCurl = curl_easy_init();
  if (!mCurl) throw std::runtime_error("Network initialization error.");
}

WebRequest::~WebRequest() {
  // postWav sets the pointer back to null after closing the file, so it is not closed twice.
  if (mOutputFile) std::fclose(mOutputFile);
  curl_easy_cleanup(Handle(mCurl));
}

void WebRequest::setBearerToken(const std::string& token) { mBearerToken = token; }

// Must run before a request sets its own options, since the reset would wipe them. It keeps live
// connections, so a reused object can still reuse its connection.
void WebRequest::applyCommonOptions() {
  CURL* curl = Handle(mCurl);
  // Every option of an earlier request (header lists, bodies) is dropped.
  curl_easy_reset(curl);
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, mTimeouts.connectMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, mTimeouts.totalMs);
  // Certificates are always verified; a configured bundle is an addition for local services.
  if (!gServiceSettings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, gServiceSettings.caFile.c_str());
}

size_t WebRequest::appendToText(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<WebRequest*>(self);
  const size_t n = size * count;
  // A reply of exactly the limit passes: with a limit of 100 and 90 bytes held, a chunk of 10 is
  // kept and one of 11 fails the transfer.
  if (request->mResponseText.size() + n > request->mMaxReplyBytes) {
    request->mReplyTooLarge = true;
    return 0;  // fails the transfer
  }
  request->mResponseText.append(data, n);
  return n;
}

size_t WebRequest::writeToFile(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<WebRequest*>(self);
  const size_t n = size * count;
  if (request->mWrittenBytes + n > request->mMaxReplyBytes) {
    request->mReplyTooLarge = true;
    return 0;  // fails the transfer
  }
  // A short write also fails the transfer but leaves mReplyTooLarge unset, so postWav reports
  // libcurl's own error text instead of the size limit.
  if (request->mOutputFile && std::fwrite(data, 1, n, request->mOutputFile) != n) return 0;
  request->mWrittenBytes += n;
  return n;
}

WebResponse WebRequest::perform(const nlohmann::json& body, const FileMap& files) {
  CURL* curl = Handle(mCurl);
  applyCommonOptions();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      BaseHeaders(mMode == PostMultipart ? "Content-Type: multipart/form-data" : "Content-Type: application/json",
                  mBearerToken),
      &curl_slist_free_all);
  // libcurl keeps only a pointer to POSTFIELDS data, so this string has to live until the transfer
  // is over.
  const std::string text = body.dump();
  // In Get mode no body option is set, so libcurl sends a plain GET and `body` is ignored.
  if (mMode == PostJson || mMode == PostMultipart) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_URL, mUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WebRequest::appendToText);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, &curl_mime_free);
  if (mMode == PostMultipart && !files.empty()) {
    mime.reset(curl_mime_init(curl));
    for (const auto& [name, bytes] : files) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      // curl_mime_data copies the bytes and takes their length, so zero bytes inside a file are
      // kept.
      curl_mime_data(part, reinterpret_cast<const char*>(bytes.data()), bytes.size());
      curl_mime_name(part, name.c_str());
      curl_mime_filename(part, name.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
  }
  // The callback measures the limit against what this string already holds, so text left from an
  // earlier request would count against the new reply.
  mResponseText.clear();
  mReplyTooLarge = false;
  const CURLcode rc = curl_easy_perform(curl);
  const long code = ResponseCode(curl);
  curl_easy_reset(curl);  // no pointer into the freed lists stays behind
  if (rc != CURLE_OK) throw std::runtime_error("Networking error.");
  nlohmann::json reply;
  // The reason from ParseBody is dropped here, whereas getCountry puts it into its message.
  if (ParseBody(code, mResponseText, mMaxReplyBytes, reply)) throw std::runtime_error("Networking error.");
  return WebResponse(static_cast<int32_t>(code), std::move(reply));
}

WebResponse WebRequest::performJson(const nlohmann::json& body) { return perform(body, FileMap{}); }

// False means a status other than 200. A failed transfer or a refused reply throws instead, and
// the same holds for postJson and probe.
bool WebRequest::postFiles(const nlohmann::json& body, const FileMap& files) { return perform(body, files).code == 200; }

bool WebRequest::postJson(const nlohmann::json& body) { return performJson(body).code == 200; }

bool WebRequest::probe() { return performJson(nullptr).code == 200; }

// Takes its address from the settings and ignores the object's own URL, mode and bearer token.
WebResponse WebRequest::getCountry() {
  CURL* curl = Handle(mCurl);
  applyCommonOptions();
  const std::string url = gServiceSettings.geolocationBaseUrl + "/json/";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WebRequest::appendToText);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  mResponseText.clear();
  mReplyTooLarge = false;
  const CURLcode rc = curl_easy_perform(curl);
  const std::string failure = "Networking error during country code lookup: ";
  // A reply stopped by the callback would appear in libcurl's text only as a write error, so the
  // flag is asked first.
  if (rc != CURLE_OK) throw std::runtime_error(failure + (mReplyTooLarge ? "reply too large" : curl_easy_strerror(rc)));
  const long code = ResponseCode(curl);
  nlohmann::json body;
  if (const char* refused = ParseBody(code, mResponseText, mMaxReplyBytes, body))
    throw std::runtime_error(failure + refused);
  return WebResponse(static_cast<int32_t>(code), std::move(body));
}

void WebRequest::postWavForProcessing(WebResponse& response, const std::string& inputPath, const std::string& outputPath,
                                      const std::function<void(const std::string&, long)>& onResult) {
  // An empty function is passed on as null, so postWav makes no call for it.
  postWav(response, inputPath, outputPath, "Failed to open output WAV file", onResult ? &onResult : nullptr);
}

void WebRequest::postWavForSpeakerEmbedding(WebResponse& response, const std::string& inputPath,
                                            const std::string& outputPath) {
  postWav(response, inputPath, outputPath, "Failed to open speaker embedding file for writing", nullptr);
}

// The whole input is read and checked before the output is opened, so an unreadable or empty input
// does not touch the output path.
void WebRequest::postWav(WebResponse& response, const std::string& inputPath, const std::string& outputPath,
                         const char* openOutputFailure, const std::function<void(const std::string&, long)>* onResult) {
  CURL* curl = Handle(mCurl);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      BaseHeaders("Content-Type: audio/vnd.wave", mBearerToken), &curl_slist_free_all);

  std::unique_ptr<FILE, int (*)(FILE*)> input(std::fopen(inputPath.c_str(), "rb"), &std::fclose);
  if (!input) throw std::runtime_error("Failed to open input WAV file");
  // The size stays -1 when the seek fails, and ftell also returns -1 on error, so both cases end
  // in the "empty" exception.
  long size = -1;
  if (std::fseek(input.get(), 0, SEEK_END) == 0) size = std::ftell(input.get());
  std::rewind(input.get());
  if (size <= 0) throw std::runtime_error("Input WAV file is empty");
  std::vector<char> buffer(static_cast<size_t>(size));
  size_t got = 0;
  while (got < buffer.size()) {
    const size_t n = std::fread(buffer.data() + got, 1, buffer.size() - got, input.get());
    if (n == 0) {
      if (std::ferror(input.get())) throw std::runtime_error("Error reading input WAV file");
      break;
    }
    got += n;
  }
  input.reset();
  // Reached with too few bytes when the file shrank after its size was taken; a shortened upload
  // is not sent.
  if (got < buffer.size()) throw std::runtime_error("Failed to read the complete input WAV file");

  mOutputFile = OpenPrivateFile(outputPath);
  if (!mOutputFile) throw std::runtime_error(openOutputFailure);
  mWrittenBytes = 0;
  mReplyTooLarge = false;

  applyCommonOptions();
  curl_easy_setopt(curl, CURLOPT_URL, mUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, buffer.data());
  // The _LARGE option takes a curl_off_t, so the size is not limited by a 32-bit long. `buffer` is
  // not copied and must outlive the transfer.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(buffer.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WebRequest::writeToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  const CURLcode rc = curl_easy_perform(curl);
  const long code = ResponseCode(curl);
  curl_easy_reset(curl);
  headers.reset();
  // fclose flushes the last buffered bytes, so a full disk may show up only here. A failed close
  // is handled like a failed transfer.
  const bool closed = std::fclose(mOutputFile) == 0;
  mOutputFile = nullptr;
  if (rc != CURLE_OK || !closed) {
    // Over the limit, cut off or timed out: no partial reply stays behind.
    std::remove(outputPath.c_str());
    // If the transfer itself succeeded, only the close can have failed. Otherwise the limit flag
    // is asked before libcurl's generic text.
    const char* reason = rc == CURLE_OK ? "output file could not be written"
                         : mReplyTooLarge ? "reply too large"
                                          : curl_easy_strerror(rc);
    throw std::runtime_error(std::string("Networking error: ") + reason);
  }
  // An HTTP error such as 404 is still a completed transfer, so the callback must look at the
  // code. The file is closed by now, and if the callback throws, `response` keeps its old value.
  if (onResult && *onResult) (*onResult)(outputPath, code);
  response = WebResponse(static_cast<int32_t>(code), nullptr);
}

// For example, base "u" with {"b": "x y", "a": 5} gives "u?a=5&b=x%20y". The first separator is a
// "?" regardless of the base, so `base` must not already carry a query.
std::string buildUrlWithQuery(const std::string& base, const nlohmann::json& parameters) {
  std::string url = base;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  auto escape = [&](const std::string& s) {
    std::string out;
    if (char* e = curl_easy_escape(curl.get(), s.c_str(), static_cast<int>(s.size()))) {
      out = e;
      curl_free(e);
    }
    return out;
  };
  bool first = true;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    const std::string key = it.key();  // throws for anything but an object
    std::string value;
    if (it->is_string())
      value = it->get<std::string>();
    else if (it->is_number_unsigned())
      value = std::to_string(it->get<uint64_t>());
    else if (it->is_number_integer())
      value = std::to_string(it->get<int64_t>());
    url += first ? "?" : "&";
    first = false;
    url += escape(key) + "=" + escape(value);
  }
  return url;
}
