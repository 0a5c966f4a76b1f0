// Small services of the shell: the web addresses the frames open and the
// message box (with a hook so that tests can answer it).
#pragma once

#include <functional>
#include <string>

#include <wx/string.h>

class wxWindow;

// The maker's home page: $QUORVEL_HOME_PAGE, or the built-in address.
std::string HomePageUrl();
// The help centre page of the same site.
std::string HelpCenterUrl();

// Opens `url` in the desktop's browser. When nothing can open it (no opener
// for web pages installed), logs why and tells the user in a warning box
// over `parent`, with the address to visit. True when it was opened.
bool OpenWebPage(const std::string& url, wxWindow* parent);

// wxMessageBox through a hook: when one is set it answers instead. Once
// EndMessageBoxes has been called it shows nothing and answers at once: No
// to a question, Cancel where it can be cancelled, else OK.
int ShowMessageBox(const wxString& message, const wxString& caption, int style, wxWindow* parent);
// The program is ending: no box is shown from now on. Any thread.
void EndMessageBoxes();
using MessageBoxHook = std::function<int(const wxString& message, const wxString& caption, int style)>;
void SetMessageBoxHook(MessageBoxHook hook);
