/*
 * Gives the colours declared extern in Colours.h their single definition.
 */
#include "ui/Colours.h"

const wxColour kGreen(0, 189, 80);
const wxColour kRed(244, 54, 63);
const wxColour kOrange(255, 140, 20);
