#include "ui/OpenBoxes.h"

#include <gtk/gtk.h>

#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <algorithm>
#include <vector>

namespace open_boxes {

namespace {

class Tracker : public wxModalDialogHook {
 public:
  std::vector<wxDialog*> open;

 protected:
  int Enter(wxDialog* dialog) override {
    open.push_back(dialog);
    return wxID_NONE;  // the box goes on as usual
  }
  void Exit(wxDialog* dialog) override {
    // Boxes end innermost first; the last entry for this one goes.
    auto it = std::find(open.rbegin(), open.rend(), dialog);
    if (it != open.rend()) open.erase(std::next(it).base());
  }
};

Tracker& TheTracker() {
  static Tracker* tracker = new Tracker;  // registered for the process's life
  return *tracker;
}

}  // namespace

void Track() {
  static const bool registered = [] {
    TheTracker().Register();
    return true;
  }();
  (void)registered;
}

bool DismissAll() {
  const std::vector<wxDialog*> open = TheTracker().open;
  for (wxDialog* dialog : open) {
    // A native message box runs the toolkit's own dialog loop and knows
    // nothing of EndModal; it ends on a response.
    GtkWidget* widget = static_cast<GtkWidget*>(dialog->GetHandle());
    if (widget && GTK_IS_DIALOG(widget)) {
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
    } else if (dialog->IsModal()) {
      dialog->EndModal(wxID_CANCEL);
    }
  }
  return !open.empty();
}

size_t Count() { return TheTracker().open.size(); }

bool SetMessage(size_t place, const wxString& text) {
  const std::vector<wxDialog*>& open = TheTracker().open;
  if (place >= open.size()) return false;
  GtkWidget* widget = static_cast<GtkWidget*>(open[place]->GetHandle());
  if (!widget || !GTK_IS_MESSAGE_DIALOG(widget)) return false;
  g_object_set(G_OBJECT(widget), "text", text.utf8_str().data(), nullptr);
  return true;
}

}  // namespace open_boxes
