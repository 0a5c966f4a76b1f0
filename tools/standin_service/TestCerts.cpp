/*
 * Builds a throwaway CA and a server certificate with OpenSSL and keeps the set in one PEM file
 * for later starts. A kept file is parsed and verified first; only when that fails is a new set
 * generated, written to a temporary file in the same folder, and linked or renamed into place, so
 * a reader of the kept file never meets half a set. OpenSSL objects live in unique_ptr wrappers,
 * which free them when a failed check throws. Callers get only PEM strings.
 */
#include "tools/standin_service/TestCerts.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace standin {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Callers turn OpenSSL's result into a bool themselves, because success differs: 1 for most
// setters, a non-null pointer for constructors, a length above 0 for X509_sign.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

PkeyPtr NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key generation");
  return key;
}

// `value` is in OpenSSL's configuration syntax. The context supplies both certificates, since
// "hash" reads the subject's public key and "keyid" the issuer's key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  // Position -1 appends. X509_add_ext stores a copy, so the extension is freed here either way,
  // before Check can throw.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  Check(ok == 1, "adding an extension");
}

// The result has no issuer, extensions or signature yet. Callers add the first two and sign last,
// because the signature covers everything before it.
X509Ptr NewCert(EVP_PKEY* key, const char* common_name, long serial) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  Check(X509_set_version(cert.get(), 2) == 1, "certificate version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial number");
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity start");
  // 10 * 365 * 24 * 3600 is 315,360,000 seconds, which still fits a 32-bit long.
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr, "validity end");
  Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  // This points into the certificate, so the entries added below change it directly and nothing is
  // freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvel test"), -1,
                                   -1, 0) == 1,
        "subject");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0) == 1,
        "subject");
  return cert;
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, without a terminating zero; it is copied by length
  // before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so ParseKept can read it back
  // without a prompt.
  Check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A missing file reads as an empty string, which ParseKept rejects like any damaged file.
std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// X509_cmp_current_time gives 0 for a date it cannot read, so such a certificate counts as
// expired.
bool StillValid(const X509* cert) { return X509_cmp_current_time(X509_get0_notAfter(cert)) > 0; }

// The set in `text` (CA certificate, server certificate, server key, in that
// order) when the server certificate is the CA's, the key is its key and
// neither certificate has expired.
std::optional<TestCerts> ParseKept(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  // Each read continues where the last one stopped, hence the fixed order. After a failed read the
  // later pointers stay null.
  X509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  X509Ptr server(ca ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  PkeyPtr key(server ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A non-null key implies that both certificates were read. X509_verify checks only the
  // signature, so the dates are tested separately.
  if (!key || X509_check_private_key(server.get(), key.get()) != 1 ||
      X509_verify(server.get(), X509_get0_pubkey(ca.get())) != 1 || !StillValid(ca.get()) || !StillValid(server.get()))
    return std::nullopt;
  return TestCerts{CertPem(ca.get()), CertPem(server.get()), KeyPem(key.get())};
}

// A new file (0600) beside `path` holding `text`; its name, or throws.
std::string WriteTemporaryBeside(const std::string& path, const std::string& text) {
  // mkstemp replaces the six X's in place. Staying in the same folder keeps the file on one file
  // system, which link and rename need.
  std::string temp = path + ".tmp.XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error("cannot create a file beside " + path);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so both are checked before the name is
  // handed out.
  if (close(fd) != 0 || done < text.size()) {
    unlink(temp.c_str());
    throw std::runtime_error("cannot write " + temp);
  }
  return temp;
}

}  // namespace

// The CA's private key is never returned and is freed at the end, so nothing more can be signed by
// this CA.
TestCerts GenerateTestCerts() {
  PkeyPtr ca_key = NewKey();
  X509Ptr ca = NewCert(ca_key.get(), "Quorvel test CA", 1);
  Check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "CA issuer");
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must precede the server's authority key identifier below, which copies this value from the CA.
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  PkeyPtr server_key = NewKey();
  X509Ptr server = NewCert(server_key.get(), "localhost", 2);
  Check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1, "server issuer");
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  return TestCerts{CertPem(ca.get()), CertPem(server.get()), KeyPem(server_key.get())};
}

const TestCerts& SharedTestCerts() {
  // Concurrent first callers wait for one initialization; if it throws, the next call tries again.
  static const TestCerts certs = GenerateTestCerts();
  return certs;
}

void WriteTextFile(const std::string& path, const std::string& text) {
  const std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also catches errors that appear only then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

TestCerts KeptTestCerts(const std::string& file) {
  if (auto kept = ParseKept(ReadTextFile(file))) return *kept;
  const std::filesystem::path path(file);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const TestCerts fresh = GenerateTestCerts();
  // The order must match the reads in ParseKept.
  const std::string temp = WriteTemporaryBeside(file, fresh.ca_cert_pem + fresh.server_cert_pem + fresh.server_key_pem);
  // A link never replaces a file: of starts racing here, one set is kept.
  if (link(temp.c_str(), file.c_str()) == 0) {
    unlink(temp.c_str());
    return fresh;
  }
  const int error = errno;
  if (error == EEXIST) {
    // Another start put its file there first: its set is used and the fresh one dropped, so both
    // present the same certificates.
    if (auto kept = ParseKept(ReadTextFile(file))) {
      unlink(temp.c_str());
      return *kept;
    }
    // Damaged or expired: replaced.
    if (rename(temp.c_str(), file.c_str()) == 0) return fresh;
  }
  unlink(temp.c_str());
  throw std::runtime_error("cannot keep the test certificates in " + file);
}

void WriteClientRootBundle(const std::string& folder, const TestCerts& certs) {
  const std::string bundle = (std::filesystem::path(folder) / "certs" / "combined.pem").string();
  // A bundle that already holds this CA is left alone: a client reading it
  // now reads it whole.
  if (ReadTextFile(bundle) == certs.ca_cert_pem) return;
  std::filesystem::create_directories(std::filesystem::path(bundle).parent_path());
  const std::string temp = WriteTemporaryBeside(bundle, certs.ca_cert_pem);
  if (rename(temp.c_str(), bundle.c_str()) != 0) {
    unlink(temp.c_str());
    throw std::runtime_error("cannot write " + bundle);
  }
  // mkstemp made the file 0600; the CA certificate is public, and other accounts may need to read
  // it.
  chmod(bundle.c_str(), 0644);
}

}  // namespace standin
