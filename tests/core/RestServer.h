// A stand-in service with the REST routes on 127.0.0.1 (any free port),
// served on its own thread for the duration of a test.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "tools/standin_service/RestRoutes.h"

class RestServer {
 public:
  RestServer();
  ~RestServer();
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(mPort); }
  int Port() const { return mPort; }
  standin::RestRoutes& Routes() { return *mRoutes; }
  httplib::Server& Server() { return mServer; }
  void Stop();

 private:
  httplib::Server mServer;
  std::unique_ptr<standin::RestRoutes> mRoutes;
  std::thread mThread;
  int mPort = 0;
  bool mStopped = false;
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
int RefusedPort();
