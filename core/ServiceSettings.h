// Addresses and time-outs of the web services the application calls. The
// built-in hosts are placeholders under ".invalid" (they never resolve);
// deployments and tests set the real ones through the environment:
//   QUORVEL_API_BASE         processing service REST base (mic check; see AppConfig)
//   QV_GEO_BASE              geolocation service base ("/json/" is appended)
//   QV_UPDATE_URL            update query URL
//   QV_RELEASE_BASE          release storage base (installer downloads)
//   QV_HTTP_CA_FILE          extra CA bundle (PEM) that HTTPS servers may chain to
//                            (local runs against the stand-in service)
//   QV_HTTP_CONNECT_TIMEOUT_MS, QV_HTTP_TIMEOUT_MS, QV_HTTP_UPLOAD_TIMEOUT_MS
//
// Read at static initialisation; written only before worker threads start
// (start-up, tests).
#pragma once

#include <string>

struct HttpTimeouts {
  long connectMs;  // establishing the connection
  long totalMs;    // the whole request
};

struct ServiceSettings {
  std::string apiBaseUrl;
  std::string geolocationBaseUrl;
  std::string updateServiceUrl;
  std::string releaseStorageUrl;
  std::string caFile;  // empty: the system's certificate store only
  HttpTimeouts requestTimeouts;  // JSON queries (update check, country)
  HttpTimeouts uploadTimeouts;   // WAV uploads of the mic check

  // Defaults, then the environment's overrides.
  static ServiceSettings FromEnvironment();
};

extern ServiceSettings gServiceSettings;

// Sets up the transfer library once per process (thread-safe; later calls do
// nothing). Called at start-up and by every request object.
void InitializeNetworking();
