// The update check at start-up, the installer download, its signature check
// and the installer start.
//
// The installer is "install/setup_update.exe" in the program's folder; its
// detached signature is downloaded beside it ("install/setup_update.exe.sig")
// and checked against the pinned key of the trust service before the prompt.
// After a Yes the installer is copied into a new private folder
// ("install/start-XXXXXX"), the copy is checked again, made executable and
// started, so the file started is the file verified.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/RemoteOps.h"
#include "platform/system/UrlMon.h"

inline constexpr const char kAppRegistryKey[] = "SOFTWARE\\Quorvel.ai\\QuorvelPcApp";
inline constexpr const char kInstallerPath[] = "install/setup_update.exe";

// True when the start-up check is to run (registry switch and the 72-hour
// rule after a declined offer).
bool updateCheckAllowed();

// The start-up check, synchronous. Never throws.
void checkForUpdates(const std::shared_ptr<IRemoteOps>& remoteOps);

// Signature check, prompt (on the main thread) and its consequences.
void onUpdateReady();

// True when the file's detached signature verifies against the pinned key.
bool verifyFileSignature(const std::string& path);

std::string toNarrow(const std::wstring& wide);

// Largest installer and detached signature the download accepts; a larger
// one (declared or received) stops its download.
inline constexpr uint64_t kMaxInstallerBytes = 512ull << 20;
inline constexpr uint64_t kMaxSignatureBytes = 16u << 10;

// The download's status callback. Runs `completion` on the download thread
// once the whole file has arrived; stops a download larger than `maxBytes`.
class DownloadManager final : public IBindStatusCallback, public std::enable_shared_from_this<DownloadManager> {
 public:
  explicit DownloadManager(std::function<void()> completion, uint64_t maxBytes = kMaxInstallerBytes)
      : mCompletion(std::move(completion)), mMaxBytes(maxBytes) {}

  // Starts the download thread (detached; it holds the manager alive).
  void startDownload(const std::string& url, const std::string& path);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT OnStartBinding(DWORD, IBinding*) override { return E_NOTIMPL; }
  HRESULT GetPriority(LONG*) override { return E_NOTIMPL; }
  HRESULT OnLowResource(DWORD) override { return E_NOTIMPL; }
  HRESULT OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode, LPCWSTR statusText) override;
  HRESULT OnStopBinding(HRESULT result, LPCWSTR error) override;
  HRESULT GetBindInfo(DWORD*, BINDINFO*) override { return E_NOTIMPL; }
  HRESULT OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override { return S_OK; }
  HRESULT OnObjectAvailable(REFIID, IUnknown*) override { return E_NOTIMPL; }

  std::atomic<bool> completed{false};

 private:
  std::function<void()> mCompletion;
  uint64_t mMaxBytes;
  std::mutex mMutex;
};

extern std::shared_ptr<DownloadManager> gDownloadManager;

namespace update_testing {
// Replaces the system time (as FILETIME, 100 ns since 1601) the 72-hour rule
// and the refusal stamp use; nullopt restores the clock.
void SetNow(std::optional<uint64_t> fileTime);
// Waits until the download thread started last has ended (tests).
bool WaitForDownloadThread(int timeoutMs);
// Replaces the size limits of the installer and signature downloads (0
// restores kMaxInstallerBytes and kMaxSignatureBytes).
void SetDownloadLimits(uint64_t installerBytes, uint64_t signatureBytes);
}  // namespace update_testing
