// Certificates for local TLS servers in tests and local runs: a fresh CA and a
// server certificate it signs, valid for "localhost" and 127.0.0.1.
#pragma once

#include <string>

namespace standin {

struct TestCerts {
  std::string ca_cert_pem;      // what clients trust
  std::string server_cert_pem;  // presented by servers
  std::string server_key_pem;   // PKCS#8 private key of the server certificate
};

// Generates a new CA and server certificate (EC P-256 keys, valid from one
// hour ago for ten years). Throws std::runtime_error when OpenSSL fails.
TestCerts GenerateTestCerts();

// One set per process, generated on first use (thread-safe).
const TestCerts& SharedTestCerts();

// Writes `text` to `path`, creating its parent folders. Throws std::runtime_error.
void WriteTextFile(const std::string& path, const std::string& text);

// The set kept in `file` (PEM: CA certificate, server certificate, server
// key) when it holds a valid one, else a new set, kept there for the next
// caller. Services started one after another on the same file present the
// same certificates, so that a second start leaves the clients of a first
// one trusting it. Throws std::runtime_error.
TestCerts KeptTestCerts(const std::string& file);

// Writes the CA to "<folder>/certs/combined.pem", the root bundle the
// streaming client reads from its working folder: replaced whole (a new file
// renamed over it), and left alone when it already holds that CA.
void WriteClientRootBundle(const std::string& folder, const TestCerts& certs);

}  // namespace standin
