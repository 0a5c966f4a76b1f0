// The shared colours of the windows.
#pragma once

#include <wx/colour.h>

extern const wxColour kGreen;   // 0,189,80
extern const wxColour kRed;     // 244,54,63
extern const wxColour kOrange;  // 255,140,20
