// The HTTP(S) side of the stand-in service: one httplib server on 127.0.0.1
// with its own listening thread. Routes are registered before Start (other
// files add theirs through Get/Post or server()).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Debian builds cpp-httplib as a shared library; its pkg-config flags (TLS,
// zlib, brotli) must reach every file that includes the header.
#include <httplib.h>

namespace standin {

class HttpService {
 public:
  // Plain HTTP.
  HttpService();
  // HTTPS with the given PEM certificate and key. Throws std::runtime_error
  // when they cannot be loaded.
  HttpService(const std::string& cert_pem, const std::string& key_pem);
  ~HttpService();

  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  void Get(const std::string& pattern, httplib::Server::Handler handler);
  void Post(const std::string& pattern, httplib::Server::Handler handler);
  httplib::Server& server() { return *server_; }

  // Binds 127.0.0.1 (port 0: any free port) and serves on a thread of its own.
  bool Start(int port = 0);
  // Releases held requests, stops serving and joins the thread. Idempotent.
  void Stop();

  int port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string base_url() const;

  // For routes that must never answer: blocks the handler until Stop.
  void HoldUntilStopped();

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;
  std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  bool stopping_ = false;
};

}  // namespace standin
