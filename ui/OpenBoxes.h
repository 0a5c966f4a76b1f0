// The modal boxes open right now (message boxes and dialogs), so that an end
// requested from outside (a stop signal) can dismiss them first: a box runs
// its own event loop, and closing a frame under it would destroy the box's
// parent, and the caller still waiting for its answer, while both are in use.
#pragma once

#include <cstddef>

#include <wx/string.h>

namespace open_boxes {

// Starts tracking; call once on the main thread before the main loop runs.
void Track();
// Answers every open box as dismissed (Cancel, or the window's close
// button); each returns to its caller once its loop has ended. True when
// some box was open. Main thread only.
bool DismissAll();
// How many boxes are open; a box keeps its place (0 the first opened) while
// it is open, as boxes end innermost first. Main thread only.
size_t Count();
// Shows this text in the message box at that place; false when no message
// box is there. Main thread only.
bool SetMessage(size_t place, const wxString& text);

}  // namespace open_boxes
