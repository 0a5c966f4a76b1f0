#include "ui/ShellServices.h"

#include <wx/msgdlg.h>

#include <cstdlib>
#include <mutex>

namespace {
std::mutex gHookMutex;
MessageBoxHook gHook;
}  // namespace

std::string HomePageUrl() {
  const char* configured = std::getenv("QUORVEL_HOME_PAGE");
  return configured && *configured ? configured : "https://quorvel.ai";
}

std::string HelpCenterUrl() {
  std::string base = HomePageUrl();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/help-center/";
}

int ShowMessageBox(const wxString& message, const wxString& caption, int style, wxWindow* parent) {
  MessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gHook;
  }
  if (hook) return hook(message, caption, style);
  return wxMessageBox(message, caption, style, parent);
}

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gHook = std::move(hook);
}
