// The stand-in service's HTTP side with the REST routes, on 127.0.0.1 (any
// free port), plain or TLS with the shared test certificates, for the
// duration of a test.
#pragma once

#include <memory>
#include <string>

#include "tools/standin_service/HttpService.h"
#include "tools/standin_service/RestRoutes.h"

class RestServer {
 public:
  explicit RestServer(bool tls = false);
  ~RestServer();
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string BaseUrl() const { return mHttp->base_url(); }
  standin::RestRoutes& Routes() { return *mRoutes; }
  httplib::Server& Server() { return mHttp->server(); }
  void Stop();

 private:
  std::unique_ptr<standin::HttpService> mHttp;
  std::unique_ptr<standin::RestRoutes> mRoutes;
  bool mStopped = false;
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
int RefusedPort();

// Writes the test CA to a file and returns its path (one per process).
std::string TestCaFile();
