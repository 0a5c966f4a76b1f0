/*
 * Downloads a URL to a file with libcurl while reporting progress to an optional callback, which
 * can cancel by returning E_ABORT. Data is written to a ".part" file beside the target and renamed
 * only after the transfer, status and length checks pass. One Transfer on the caller's stack links
 * the blocking call with the curl callbacks. Once OnStartBinding has been sent, every return goes
 * through `stop`, so OnStopBinding follows.
 */
#include "platform/system/UrlMon.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::atomic<long> gConnectMs{10000};
std::atomic<long> gStallSeconds{30};

struct Transfer {
  IBindStatusCallback* callback = nullptr;
  FILE* file = nullptr;
  uint64_t received = 0;
  uint64_t expected = 0;
  bool began = false;
  bool aborted = false;
  bool writeFailed = false;
};

// Progress values are 32 bits wide, so a count of 5 GiB is reported as 4294967295.
ULONG Clamp(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(v); }

// Returns false once the callback asks to cancel, and records it in `aborted`. Until the total is
// known, the received count stands in for the maximum.
bool Report(Transfer& t, ULONG status) {
  if (!t.callback) return true;
  const uint64_t max = t.expected ? t.expected : t.received;
  if (t.callback->OnProgress(Clamp(t.received), Clamp(max), status, nullptr) == E_ABORT) {
    t.aborted = true;
    return false;
  }
  return true;
}

// Returning a count other than `n` makes curl end the transfer with a write error; `aborted` and
// `writeFailed` keep the real cause.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.began) {
    t.began = true;
    if (!Report(t, BINDSTATUS_BEGINDOWNLOADDATA)) return 0;
  }
  if (std::fwrite(data, 1, n, t.file) != n) {
    t.writeFailed = true;
    return 0;
  }
  t.received += n;
  if (!Report(t, BINDSTATUS_DOWNLOADINGDATA)) return 0;
  return n;
}

// Picks up the total once curl knows it; zero means unknown. A nonzero return stops the transfer.
int OnProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (dltotal > 0) t.expected = static_cast<uint64_t>(dltotal);
  return t.aborted ? 1 : 0;
}

void EnsureCurl() {
  // A function-local static is initialised once even when several threads arrive together.
  static const bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)once;
}

}  // namespace

namespace urlmon_standin {
void SetTimeouts(long connectMs, long stallSeconds) {
  gConnectMs.store(connectMs);
  gStallSeconds.store(stallSeconds);
}
}  // namespace urlmon_standin

HRESULT URLDownloadToFileA(LPUNKNOWN, LPCSTR url, LPCSTR fileName, DWORD, LPBINDSTATUSCALLBACK callback) {
  if (!url || !fileName) return E_INVALIDARG;
  EnsureCurl();
  Transfer t;
  t.callback = callback;
  if (callback) callback->OnStartBinding(0, nullptr);

  auto stop = [&](HRESULT hr) {
    if (callback) callback->OnStopBinding(hr, nullptr);
    return hr;
  };

  const std::string part = std::string(fileName) + ".part";
  t.file = std::fopen(part.c_str(), "wb");
  if (!t.file) return stop(E_ACCESSDENIED);
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(t.file);
    std::remove(part.c_str());
    return stop(E_OUTOFMEMORY);
  }
  if (!Report(t, BINDSTATUS_CONNECTING)) {
    curl_easy_cleanup(curl);
    std::fclose(t.file);
    std::remove(part.c_str());
    return stop(E_ABORT);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps curl from using signals for timeouts, which would be unsafe in a multithreaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, gConnectMs.load());
  // Less than 1 byte per second for the whole stall time ends the transfer as a timeout; total
  // duration is not limited.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, gStallSeconds.load());
  if (const char* ca = std::getenv("QV_HTTP_CA_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only when this option is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Stays negative when the server declared no length; the length check is then skipped.
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(curl);
  // Buffered data may fail to reach the disk only at the close, so its result counts as part of
  // the download.
  const bool closed = std::fclose(t.file) == 0;

  HRESULT hr = S_OK;
  // Tested first because a cancel also makes curl return an error, which would otherwise be
  // reported as a download failure.
  if (t.aborted) {
    hr = E_ABORT;
  } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
    hr = INET_E_CANNOT_CONNECT;
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    hr = INET_E_CONNECTION_TIMEOUT;
  } else if (rc != CURLE_OK || t.writeFailed || !closed) {
    hr = INET_E_DOWNLOAD_FAILURE;
  } else if (status == 404 || status == 410) {
    hr = INET_E_RESOURCE_NOT_FOUND;
  } else if (status >= 400) {
    hr = INET_E_DOWNLOAD_FAILURE;
  } else if (length >= 0 && static_cast<uint64_t>(length) != t.received) {
    hr = INET_E_DOWNLOAD_FAILURE;  // the body ended short of its declared length
  }
  if (hr == S_OK) {
    t.expected = t.received;
    // An empty body can finish without OnData having run, so the begin report is sent here to keep
    // the sequence complete.
    if (!t.began && !Report(t, BINDSTATUS_BEGINDOWNLOADDATA)) hr = E_ABORT;
    // The file is put in place before the end is reported: a caller that
    // takes the end report as "the file is there" is never told so falsely.
    if (hr == S_OK && std::rename(part.c_str(), fileName) != 0) hr = E_ACCESSDENIED;
    // A cancel at this last report still counts, so the file already put in place is removed
    // again.
    if (hr == S_OK && !Report(t, BINDSTATUS_ENDDOWNLOADDATA)) {
      hr = E_ABORT;
      std::remove(fileName);
    }
  }
  if (hr != S_OK) std::remove(part.c_str());
  return stop(hr);
}
