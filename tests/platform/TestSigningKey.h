// A freshly generated key pair for signing test files (Ed25519 by default,
// or RSA-2048 with SHA-256).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

struct TestSigningKey {
  explicit TestSigningKey(int type = EVP_PKEY_ED25519) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
    EVP_PKEY_keygen_init(ctx);
    if (type == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestSigningKey() { EVP_PKEY_free(key); }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  std::string PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    std::string pem(p, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
  }

  // The detached signature of `content`, as raw bytes: an Ed25519 key signs
  // the content's SHA-256 digest, an RSA key the content with SHA-256.
  std::string Sign(const std::string& content) const {
    if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) return SignRaw(Sha256(content));
    return DigestSign(EVP_sha256(), content);
  }

  // Ed25519 only: the signature of the message as given.
  std::string SignRaw(const std::string& message) const { return DigestSign(nullptr, message); }

  std::string DigestSign(const EVP_MD* md, const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
    size_t len = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    EVP_DigestSign(ctx, nullptr, &len, bytes, message.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, bytes, message.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }

  static std::string Sha256(const std::string& content) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(content.data(), content.size(), sum, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(sum), n);
  }

  EVP_PKEY* key = nullptr;
};
