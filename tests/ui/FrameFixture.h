// Shared set-up of the frame tests: a Controller over the fake application
// object, a fresh working directory and registry, captured log lines, the
// test voices, and probes of drawn colours and text widgets.
#pragma once

#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/stattext.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Controller.h"
#include "core/ServiceSettings.h"
#include "tests/core/FakeApp.h"
#include "tests/core/RestServer.h"
#include "tests/core/TestSupport.h"

class wxWindow;

class FrameFixture : public ::testing::Test {
 protected:
  FrameFixture();
  ~FrameFixture() override;

  // Destroys a frame and pumps until it is gone.
  static void DestroyFrame(wxWindow* frame);

  std::vector<VoiceType> voices;
  std::filesystem::path registryFolder;
  RestServer server;  // the processing service's REST routes on loopback
  ServiceSettings savedSettings;
  ScopedWorkDir dir;
  LogCapture log;
  FakeApp app;
  std::shared_ptr<Controller> controller;
};

// Registry values under the application's key ("<missing>" / -1 when absent).
std::string RegString(const char* name);
long RegDword(const char* name);

// One expected colour at a point of a screenshot (window coordinates).
struct ColourProbe {
  const char* what;
  wxPoint at;
  wxColour colour;
};
void ExpectColours(const wxImage& image, const std::vector<ColourProbe>& probes, const std::string& shot);

// One text widget: its label and its rectangle in its parent.
struct TextProbe {
  wxWindow* widget;
  wxString label;
  wxPoint position;
};
void ExpectTexts(const std::vector<TextProbe>& probes, const std::string& shot);

// Every shown text of `root` (static and mark-up texts, recursively) shows
// all of itself: it is at least its best size, lies inside its parent, and
// overlaps no shown sibling.
void ExpectTextsFit(wxWindow* root, const std::string& shot);

// Every static text child of `parent` (recursively) with its label and
// rectangle, for the record of a screenshot.
std::string DescribeTexts(wxWindow* parent);

// Clicks `window` at a point of its own: the pointer first leaves the spot,
// so that the widget under it sees the pointer arrive (GTK ignores a click
// on a widget that was re-enabled or re-shown under a pointer that has not
// moved since).
void ClickOn(wxWindow* window, wxPoint at);
// Clicks the middle of a button panel.
void ClickMiddle(wxWindow* button);

// A window-relative point of `child` converted to coordinates of the
// top-level window that holds it.
wxPoint InFrame(wxWindow* child, wxPoint point);
