/*
 * Builds the web addresses, hands them to the desktop and puts up message boxes. OpenWebPage
 * reports a failure through ShowMessageBox, which tests the ended flag first, then the hook, and
 * reaches wxMessageBox when neither answers.
 */
#include "ui/ShellServices.h"

#include <wx/msgdlg.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/system/Shell.h"
#include "support/LogPrintf.h"

namespace {
std::mutex gHookMutex;
MessageBoxHook gHook;
std::atomic<bool> gBoxesEnded{false};
}  // namespace

std::string HomePageUrl() {
  const char* configured = std::getenv("QUORVEL_HOME_PAGE");
  return configured && *configured ? configured : "https://quorvel.ai";
}

std::string HelpCenterUrl() {
  // Trailing slashes are stripped so that a configured address ending in several still gets a
  // single one before help-center.
  std::string base = HomePageUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/help-center/";
}

bool OpenWebPage(const std::string& url, wxWindow* parent) {
  const auto result =
      reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOW));
  // ShellExecute's result is a status, not a real handle: success is above 32, so 32 itself is
  // still an error.
  if (result > 32) return true;
  LogPrintf(2, "Cannot open %s in a web browser (ShellExecute error %d)", url.c_str(), static_cast<int>(result));
  const wxString reason =
      result == SE_ERR_FNF ? "No program to open web pages was found." : "The web browser could not be started.";
  ShowMessageBox(reason + "\nPlease visit " + wxString::FromUTF8(url) + " in your web browser.", "Warning",
                 wxOK | wxCENTRE | wxICON_EXCLAMATION, parent);
  return false;
}

int ShowMessageBox(const wxString& message, const wxString& caption, int style, wxWindow* parent) {
  if (gBoxesEnded.load()) return (style & wxYES_NO) != 0 ? wxNO : (style & wxCANCEL) != 0 ? wxCANCEL : wxOK;
  // The hook is copied under the lock and called after its release, so a hook may call
  // SetMessageBoxHook without deadlock.
  MessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gHook;
  }
  if (hook) return hook(message, caption, style);
  return wxMessageBox(message, caption, style, parent);
}

void EndMessageBoxes() { gBoxesEnded = true; }

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gHook = std::move(hook);
}
