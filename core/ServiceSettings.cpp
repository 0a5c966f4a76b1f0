/*
 * Fills the one global settings object from environment variables during static initialisation, so
 * later changes to the environment do not reach it. The transfer library is set up separately, on
 * the first InitializeNetworking call.
 */
#include "core/ServiceSettings.h"

#include <curl/curl.h>

#include "core/AppConfig.h"

#include <cstdlib>
#include <mutex>

namespace {

// A variable set to empty text counts as unset and gives the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

// The whole text must be a positive decimal number: "250" gives 250, while "250ms", "0" and "-5"
// give the fallback.
long EnvMs(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : fallback;
}

}  // namespace

ServiceSettings ServiceSettings::FromEnvironment() {
  ServiceSettings s;
  s.apiBaseUrl = ApiBaseUrl();
  s.geolocationBaseUrl = Env("QV_GEO_BASE", "http://geo.quorvel.invalid");
  s.updateServiceUrl = Env("QV_UPDATE_URL", "https://updates.quorvel.invalid/v1/app-version");
  s.releaseStorageUrl = Env("QV_RELEASE_BASE", "https://releases.quorvel.invalid/pc-app");
  s.caFile = Env("QV_HTTP_CA_FILE", "");
  const long connect = EnvMs("QV_HTTP_CONNECT_TIMEOUT_MS", 5000);
  s.requestTimeouts = {connect, EnvMs("QV_HTTP_TIMEOUT_MS", 15000)};
  s.uploadTimeouts = {connect, EnvMs("QV_HTTP_UPLOAD_TIMEOUT_MS", 60000)};
  return s;
}

ServiceSettings gServiceSettings = ServiceSettings::FromEnvironment();

void InitializeNetworking() {
  static std::once_flag once;
  // Threads arriving during the first call wait here until the setup has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
