/*
 * Decides whether a file is trusted by checking its detached signature against one pinned public
 * key. WinVerifyTrust validates the request, converts the path to UTF-8 and passes it to Verify,
 * which takes its own reference to the key, opens the file, reads the signature and runs the
 * OpenSSL check. The pinned key and the flag for the environment lookup are shared between threads
 * under gMutex. The lock is not held during verification, so checks can run in parallel.
 */
#include "platform/system/Trust.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kMaxSignatureBytes = 16 * 1024;
constexpr size_t kChunkBytes = 64 * 1024;

std::mutex gMutex;
EVP_PKEY* gKey = nullptr;  // guarded by gMutex
// Set by the first lookup, even a failed one, and by SetPinnedPublicKey; after that the
// environment is not consulted again.
bool gEnvChecked = false;

// The BIO reads `pem` in place, so the text must live until parsing ends. The caller owns the
// returned key; null means the text did not parse.
EVP_PKEY* ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

bool ReadFile(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Encodes each wide character as one code point of one to four UTF-8 bytes. U+00E9 takes the
// second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9. The input must not be null.
std::string Narrow(LPCWSTR w) {
  std::string s;
  for (; *w; ++w) {
    const uint32_t c = static_cast<uint32_t>(*w);
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

// Takes a reference to the pinned key (loading it from the environment once).
EVP_PKEY* PinnedKey() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gKey && !gEnvChecked) {
    gEnvChecked = true;
    if (const char* file = std::getenv("QV_TRUST_PUBLIC_KEY_FILE")) {
      std::vector<unsigned char> pem;
      if (ReadFile(file, pem)) gKey = ParseKey(std::string(pem.begin(), pem.end()));
    }
  }
  // The extra reference is taken under the lock, so the key survives a SetPinnedPublicKey on
  // another thread. The caller must free it.
  if (gKey) EVP_PKEY_up_ref(gKey);
  return gKey;
}

// The signature file, refused when empty or longer than any signature is.
bool ReadSignature(const std::string& path, std::vector<unsigned char>& out) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return false;
  // One byte more than the limit is requested, so an oversized file shows up as a size above the
  // limit without being read whole.
  out.resize(kMaxSignatureBytes + 1);
  out.resize(std::fread(out.data(), 1, out.size(), file.get()));
  return !std::ferror(file.get()) && !out.empty() && out.size() <= kMaxSignatureBytes;
}

// Feeds the file to `update` in chunks, so that a file of any size is
// checked in constant memory.
template <class Update>
bool StreamFile(FILE* file, Update update) {
  std::vector<unsigned char> chunk(kChunkBytes);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
    if (n > 0 && !update(chunk.data(), n)) return false;
    // A short read means the end of the file or an error; ferror tells them apart. An empty file
    // succeeds without a call to `update`.
    if (n < chunk.size()) return !std::ferror(file);
  }
}

// Ed25519 and Ed448 keys sign the file's SHA-256 digest; RSA and EC keys
// sign the file with SHA-256 as their digest.
LONG VerifyWithKey(EVP_PKEY* key, FILE* path, const std::vector<unsigned char>& signature) {
  // OpenSSL verifies these two key types only in one shot, not in streamed updates, so the file is
  // first reduced to a digest that fits in memory.
  const bool rawKey = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 || EVP_PKEY_get_id(key) == EVP_PKEY_ED448;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || !digest) return TRUST_E_BAD_DIGEST;
  if (rawKey) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sumBytes = 0;
    if (EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return TRUST_E_BAD_DIGEST;
    if (!StreamFile(path, [&](const unsigned char* p, size_t n) { return EVP_DigestUpdate(digest.get(), p, n) == 1; }))
      return CRYPT_E_FILE_ERROR;
    const bool ok = EVP_DigestFinal_ex(digest.get(), sum, &sumBytes) == 1 &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), sum, sumBytes) == 1;
    return ok ? 0 : TRUST_E_BAD_DIGEST;
  }
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return TRUST_E_BAD_DIGEST;
  if (!StreamFile(path, [&](const unsigned char* p, size_t n) { return EVP_DigestVerifyUpdate(ctx.get(), p, n) == 1; }))
    return CRYPT_E_FILE_ERROR;
  // Only 1 means a valid signature; 0 and negative values both count as failure.
  return EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) == 1 ? 0 : TRUST_E_BAD_DIGEST;
}

// Every path after the key is obtained must reach the EVP_PKEY_free below. An unreadable file is
// reported ahead of a missing signature.
LONG Verify(const std::string& path) {
  EVP_PKEY* key = PinnedKey();
  if (!key) return TRUST_E_SUBJECT_NOT_TRUSTED;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  std::vector<unsigned char> signature;
  LONG result = 0;
  if (!file)
    result = CRYPT_E_FILE_ERROR;
  else if (!ReadSignature(trust_standin::SignaturePathFor(path), signature))
    result = TRUST_E_NOSIGNATURE;
  else
    result = VerifyWithKey(key, file.get(), signature);
  EVP_PKEY_free(key);
  return result;
}

}  // namespace

namespace trust_standin {
bool SetPinnedPublicKey(const std::string& pem) {
  EVP_PKEY* key = pem.empty() ? nullptr : ParseKey(pem);
  std::lock_guard<std::mutex> lock(gMutex);
  // Keeps a later check from loading the environment's key over this choice, including a
  // deliberate unpin.
  gEnvChecked = true;
  // Drops only this module's reference; a verification in progress still holds its own.
  if (gKey) EVP_PKEY_free(gKey);
  gKey = key;
  return pem.empty() || key != nullptr;
}
std::string SignaturePathFor(const std::string& path) { return path + ".sig"; }
}  // namespace trust_standin

LONG WinVerifyTrust(HWND, GUID* action, LPVOID data) {
  if (!action || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return TRUST_E_ACTION_UNKNOWN;
  auto* wt = static_cast<WINTRUST_DATA*>(data);
  if (!wt) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  // Tested before the file fields, so a close request succeeds without naming a file.
  if (wt->dwStateAction == WTD_STATEACTION_CLOSE) return 0;
  if (wt->dwUnionChoice != WTD_CHOICE_FILE || !wt->pFile || !wt->pFile->pcwszFilePath)
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  return Verify(Narrow(wt->pFile->pcwszFilePath));
}
