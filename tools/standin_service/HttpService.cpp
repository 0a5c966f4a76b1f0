/*
 * Runs one httplib server, plain or TLS, on a loopback port with its own listening thread. Start
 * binds on the calling thread, so the port is settled before the listener runs, then waits for the
 * server to report that it is running. Stop wakes the handlers parked in HoldUntilStopped before
 * it stops and joins, since the join would otherwise wait for them.
 */
#include "tools/standin_service/HttpService.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <chrono>
#include <stdexcept>

namespace standin {
namespace {

X509* LoadCert(const std::string& pem) {
  // The BIO reads the bytes of pem in place and is freed before returning. Text that does not
  // parse gives null, which the constructor checks.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return cert;
}

EVP_PKEY* LoadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return key;
}

}  // namespace

HttpService::HttpService() : server_(std::make_unique<httplib::Server>()) {}

HttpService::HttpService(const std::string& cert_pem, const std::string& key_pem) : tls_(true) {
  X509* cert = LoadCert(cert_pem);
  EVP_PKEY* key = LoadKey(key_pem);
  if (cert == nullptr || key == nullptr) {
    // Both free functions accept null, so this also covers only one of the two having loaded.
    X509_free(cert);
    EVP_PKEY_free(key);
    throw std::runtime_error("HttpService: cannot load the certificate or key");
  }
  auto server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server context holds its own references.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server->is_valid()) throw std::runtime_error("HttpService: TLS context not valid");
  server_ = std::move(server);
}

HttpService::~HttpService() { Stop(); }

void HttpService::Get(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Get(pattern, std::move(handler));
}

void HttpService::Post(const std::string& pattern, httplib::Server::Handler handler) {
  server_->Post(pattern, std::move(handler));
}

bool HttpService::Start(int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return false;
  thread_ = std::thread([this] {
    try {
      server_->listen_after_bind();
    } catch (const std::exception&) {
      // The server ends; Stop joins the thread.
    }
  });
  // listen_after_bind blocks its own thread, so readiness is polled from here: at most 500 waits
  // of 2 ms, about one second.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return server_->is_running();
}

void HttpService::Stop() {
  {
    std::lock_guard<std::mutex> lock(hold_mutex_);
    // Set under the mutex so that a handler between testing stopping_ and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  hold_cv_.notify_all();
  // After the first Stop the thread is no longer joinable, so a repeated call skips the shutdown.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpService::base_url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void HttpService::HoldUntilStopped() {
  std::unique_lock<std::mutex> lock(hold_mutex_);
  hold_cv_.wait(lock, [this] { return stopping_; });
}

}  // namespace standin
