/*
 * Decides whether an update check is due, asks the service for a newer version, fetches the
 * installer and starts it once its signature verifies and the user agrees. An installer already on
 * disk and a finished download both lead to onUpdateReady, which verifies on the calling thread
 * and moves the question to the main thread. A Yes starts a verified private copy and exits; a No
 * stores a time stamp that updateCheckAllowed reads later. Paths are built from ProgramFolder, and
 * Downloads counts the detached threads still running.
 */
#include "core/Updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/AppInterface.h"
#include "platform/system/Shell.h"
#include "platform/system/Trust.h"
#include "platform/win32/Registry.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/TextConv.h"
#include "platform/win32/Time.h"
#include "support/LogPrintf.h"

std::shared_ptr<DownloadManager> gDownloadManager;

namespace {

std::mutex gClockMutex;
std::optional<uint64_t> gNow;
// Atomic because the signature limit is read on the download thread, while SetDownloadLimits may
// run on another.
std::atomic<uint64_t> gInstallerLimit{kMaxInstallerBytes};
std::atomic<uint64_t> gSignatureLimit{kMaxSignatureBytes};

// Download threads are detached and may still be ending while the process
// exits, so their bookkeeping is never destroyed.
struct DownloadThreads {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};
DownloadThreads& Downloads() {
  static auto* threads = new DownloadThreads;
  return *threads;
}

// A time set by SetNow wins over the system clock. Otherwise the two 32-bit halves of the FILETIME
// are joined into one count of 100 ns units.
uint64_t NowFileTime() {
  {
    std::lock_guard<std::mutex> lock(gClockMutex);
    if (gNow) return *gNow;
  }
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// False when the key or the value is missing or is not a DWORD; updateCheckAllowed takes that as
// "not disabled".
bool ReadDword(HKEY root, DWORD& value) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, kAppRegistryKey, 0, KEY_READ, &key) != 0) return false;
  DWORD size = sizeof value;
  const bool ok = RegGetValueA(key, nullptr, "DisableUpdateCheck", RRF_RT_REG_DWORD, nullptr, &value, &size) == 0;
  RegCloseKey(key);
  return ok;
}

// The program's folder (the working directory when it is not known), so
// that the file checked, offered and started is always the same one.
std::string ProgramFolder() {
  std::string folder = toNarrow(gProgramFolder);
  if (folder.empty()) {
    std::error_code ec;
    folder = std::filesystem::current_path(ec).string();
  }
  return folder;
}

std::string InstallerFile() { return ProgramFolder() + "/" + kInstallerPath; }

// Copies of the installer made to start it ("install/start-XXXXXX").
constexpr const char kStartFolderPrefix[] = "start-";

void DeleteInstaller() {
  std::error_code ec;
  const std::string installer = InstallerFile();
  std::filesystem::remove(installer, ec);
  std::filesystem::remove(trust_standin::SignaturePathFor(installer), ec);
  const std::filesystem::path folder = std::filesystem::path(installer).parent_path();
  // A missing folder sets `ec` and ends the loop at once. Later, increment overwrites `ec`, so one
  // failed removal does not stop the scan.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory follows links, so the separate symlink test is what keeps a link with a
    // matching name out of the removal.
    if (it->path().filename().string().rfind(kStartFolderPrefix, 0) == 0 && it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::remove_all(it->path(), ec);
  }
}

bool CopyDescriptor(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A write may take less than it was given: if 65536 bytes were read and 40000 written, the
    // next write starts at offset 40000 with the remaining 25536. A result of zero counts as
    // failure, so the loop cannot spin.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Copies `from` (opened once, without following a link; a regular file of
// this user) to `to`, created new with `mode`.
bool CopyOwnFile(const std::string& from, const std::string& to, mode_t mode) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type and owner are then checked on this
  // descriptor, not on the path, so the file checked is the file read.
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (ok) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    ok = out >= 0 && CopyDescriptor(in, out);
    // A late write error may show up only at close, so a failed close also fails the copy. A
    // partial target is left for the caller to remove.
    if (out >= 0 && ::close(out) != 0) ok = false;
  }
  ::close(in);
  return ok;
}

// The installer as it will be started: a copy in a new folder only this
// user can enter, whose signature is checked on the copy itself and which
// only then gets the owner's execute bit. Whatever happens to the
// downloaded file afterwards cannot change what starts. Empty when the
// installer is not a regular file of this user or the copy does not verify.
std::string VerifiedInstallerCopy() {
  const std::string installer = InstallerFile();
  std::string folder = std::filesystem::path(installer).parent_path().string() + "/" + kStartFolderPrefix + "XXXXXX";
  // mkdtemp replaces the six X characters inside `folder` itself, so the string holds the real
  // name afterwards, and it creates the folder with mode 0700.
  if (!::mkdtemp(folder.data())) return {};
  const std::string copy = folder + "/" + std::filesystem::path(installer).filename().string();
  // The order matters: the signature must sit beside the copy before the check runs, and chmod
  // comes last, so a copy that fails any step never becomes executable.
  if (CopyOwnFile(installer, copy, 0600) &&
      CopyOwnFile(trust_standin::SignaturePathFor(installer), trust_standin::SignaturePathFor(copy), 0600) &&
      verifyFileSignature(copy) && ::chmod(copy.c_str(), 0700) == 0)
    return copy;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return {};
}

const char kPromptText[] =
    "A new version of Quorvel.ai PC App is available. It is recommended for the latest enhancements. Do you want to "
    "update now?\n\n(If admin privileges are needed to reinstall, contact your IT department.)";

const char kBadSignature[] = "An update has been downloaded but its signature couldn't be verified, deleting it.";

// On the main thread: the question and what follows from the answer.
void AskAndAct() {
  IQuorvelApp* app = gApplication;
  if (!app) return;
  if (app->askYesNo("Update", kPromptText)) {
    // The file may have changed while the question was open.
    const std::string command = VerifiedInstallerCopy();
    if (command.empty()) {
      LogPrintf(3, "%s", kBadSignature);
      DeleteInstaller();
      return;
    }
    const std::string folder = ProgramFolder();
    const HINSTANCE result = ShellExecuteA(nullptr, "open", command.c_str(), nullptr, folder.c_str(), SW_RESTORE);
    // ShellExecuteA reports success with a value above 32; smaller values are error codes.
    if (reinterpret_cast<intptr_t>(result) <= 32) LogPrintf(3, "Run installer command failed.");
    LogPrintf(1, "Application exiting intentionally.");
    app->exitProcess(0);
    return;
  }
  // Reached only after a No. The stamp written below is what delays the next offer.
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kAppRegistryKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != 0)
    return;
  // The stamp is stored in microseconds: 100 ns units divided by 10. updateCheckAllowed divides it
  // by 1000 to get milliseconds, so the two must change together.
  const uint64_t stamp = NowFileTime() / 10;
  RegSetValueExA(key, "LastUpdateCheck", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&stamp), sizeof stamp);
  RegCloseKey(key);
}

}  // namespace

namespace update_testing {
void SetNow(std::optional<uint64_t> fileTime) {
  std::lock_guard<std::mutex> lock(gClockMutex);
  gNow = fileTime;
}
// Waits until no download thread at all is running, and returns true at once when none was
// started. False means the time ran out first.
bool WaitForDownloadThread(int timeoutMs) {
  DownloadThreads& threads = Downloads();
  std::unique_lock<std::mutex> lock(threads.mutex);
  return threads.done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return threads.running == 0; });
}
void SetDownloadLimits(uint64_t installerBytes, uint64_t signatureBytes) {
  gInstallerLimit = installerBytes ? installerBytes : kMaxInstallerBytes;
  gSignatureLimit = signatureBytes ? signatureBytes : kMaxSignatureBytes;
}
}  // namespace update_testing

bool updateCheckAllowed() {
  DWORD disabled = 0;
  // A nonzero switch in either hive turns the check off, so a user's zero cannot override the
  // machine's setting.
  if (ReadDword(HKEY_LOCAL_MACHINE, disabled) && disabled != 0) return false;
  disabled = 0;
  if (ReadDword(HKEY_CURRENT_USER, disabled) && disabled != 0) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kAppRegistryKey, 0, KEY_READ, &key) != 0) return true;
  uint64_t stored = 0;
  DWORD size = sizeof stored;
  const bool read = RegGetValueA(key, nullptr, "LastUpdateCheck", RRF_RT_REG_QWORD, nullptr, &stored, &size) == 0;
  RegCloseKey(key);
  if (!read) return true;
  const uint64_t nowMs = NowFileTime() / 10000;
  const uint64_t storedMs = stored / 1000;
  // A stamp later than now, as after the clock was set back, lets the check run and keeps the
  // unsigned subtraction below from wrapping.
  if (storedMs > nowMs) return true;
  // True from exactly 72 hours on, which is 259200000 ms. With a stamp at 5000 ms, a check at
  // 259205000 ms gives 259200000 and runs; one millisecond earlier gives 259199999 and does not.
  return nowMs - storedMs > 259199999ull;
}

void checkForUpdates(const std::shared_ptr<IRemoteOps>& remoteOps) {
  try {
    std::string url;
    const bool newer = remoteOps->checkForUpdates(url, nullptr);
    if (!newer) {
      LogPrintf(1, "The app is up to date.");
      DeleteInstaller();
      return;
    }
    const std::string installer = InstallerFile();
    std::error_code ec;
    // symlink_status looks at the entry itself, so even a dangling link counts as present. If the
    // entry does not verify, onUpdateReady deletes it, and a later check can download afresh.
    if (std::filesystem::exists(std::filesystem::symlink_status(installer, ec))) {
      onUpdateReady();
      return;
    }
    LogPrintf(1, "A new update has been released and will be downloaded.");
    const std::string folder = std::filesystem::path(installer).parent_path().string();
    if (!std::filesystem::is_directory(folder, ec)) {
      if (::mkdir(folder.c_str(), 0755) != 0) LogPrintf(3, "Error creating directory. Error code: %d", errno);
    }
    // No installer exists here, but an old signature or leftover start folders may, and they must
    // not be mixed with the new download.
    DeleteInstaller();
    // startDownload calls shared_from_this, so the manager has to be owned by a shared_ptr.
    // Replacing an earlier manager here does not end its download, because that thread holds its
    // own reference.
    gDownloadManager = std::make_shared<DownloadManager>([] { onUpdateReady(); }, gInstallerLimit.load());
    gDownloadManager->startDownload(url, installer);
  } catch (const std::exception& e) {
    LogPrintf(3, "Update check failed: %s", e.what());
  }
}

void onUpdateReady() {
  if (!verifyFileSignature(InstallerFile())) {
    LogPrintf(3, "%s", kBadSignature);
    DeleteInstaller();
    return;
  }
  IQuorvelApp* app = gApplication;
  if (!app) return;
  // A finished download arrives here on its own thread, which must not show the prompt, so
  // AskAndAct is then passed to callAfter.
  if (app->isMainThread())
    AskAndAct();
  else
    app->callAfter(&AskAndAct);
}

bool verifyFileSignature(const std::string& path) {
  // Each wide character uses up at least one byte of the path, so size + 1 leaves room for the
  // terminator. A path invalid in the current locale counts as unverified.
  std::wstring wide(path.size() + 1, L'\0');
  const size_t n = std::mbstowcs(wide.data(), path.c_str(), wide.size());
  if (n == static_cast<size_t>(-1)) return false;
  wide.resize(n);
  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), wide.c_str(), nullptr, nullptr};
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(INVALID_HANDLE_VALUE_HWND, &action, &data);
  // The CLOSE call releases the state that VERIFY set up, and is made whatever the outcome. The
  // result comes from the first call alone, and `wide` must outlive both.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(INVALID_HANDLE_VALUE_HWND, &action, &data);
  return status == 0;
}

std::string toNarrow(const std::wstring& wide) {
  // With a length of -1 the count includes the terminator: L"abc" gives 4, and the result is cut
  // to 3. A count of 0 is a failure and 1 an empty text; both return an empty string.
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

HRESULT DownloadManager::QueryInterface(REFIID, void** ppv) {
  if (ppv) *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT DownloadManager::OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode, LPCWSTR) {
  // Both the received and the announced size are tested, so a download announced as 600000000
  // bytes stops at its first report under the default limit of 536870912.
  if (progress > mMaxBytes || progressMax > mMaxBytes) return E_ABORT;  // stops the transfer
  if (statusCode == BINDSTATUS_ENDDOWNLOADDATA && progress == progressMax) completed.store(true);
  return S_OK;
}

// The completion runs inside the URLDownloadToFileA call, on the download thread, and only if
// OnProgress has seen the transfer end with its full size.
HRESULT DownloadManager::OnStopBinding(HRESULT, LPCWSTR) {
  if (completed.load() && mCompletion) mCompletion();
  return S_OK;
}

void DownloadManager::startDownload(const std::string& url, const std::string& path) {
  std::lock_guard<std::mutex> lock(mMutex);
  completed.store(false);
  {
    std::lock_guard<std::mutex> threads(Downloads().mutex);
    // Counted before the thread starts, so WaitForDownloadThread cannot see zero in the gap before
    // the thread runs.
    ++Downloads().running;
  }
  win32_standin::StartThread([self = shared_from_this(), url, path] {
    try {
      // The detached signature first, so that it is in place when the
      // installer's completion runs the check.
      DownloadManager signature(nullptr, gSignatureLimit.load());
      URLDownloadToFileA(nullptr, (url + ".sig").c_str(), trust_standin::SignaturePathFor(path).c_str(), 0,
                         &signature);
      URLDownloadToFileA(nullptr, url.c_str(), path.c_str(), 0, self.get());
    } catch (const std::exception& e) {
      LogPrintf(3, "Update download failed: %s", e.what());
    }
    // Outside the try block, so a download that threw is also counted as ended.
    DownloadThreads& threads = Downloads();
    std::lock_guard<std::mutex> lock(threads.mutex);
    --threads.running;
    threads.done.notify_all();
  }).detach();
}
