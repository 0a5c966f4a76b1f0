/*
 * Sets up the surroundings of a frame test and gives the tests their probes, clicks and registry
 * reads. The constructor redirects the registry and the service settings before it creates the
 * Controller, and the destructor puts those process-wide parts back. The Expect helpers report
 * through gtest and carry the screenshot's name in their messages, so one test can check several
 * screenshots. Pointer input and event pumping go through uitest, since a window reacts only while
 * events are handled.
 */
#include "tests/ui/FrameFixture.h"

#include <wx/toplevel.h>
#include <wx/window.h>

#include <sstream>

#include "UiHarness.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"
#include "platform/win32/Registry.h"
#include "platform/win32/WinError.h"
#include "ui/AppRegistry.h"

FrameFixture::FrameFixture() {
  // Static, because gtest builds a new fixture for each test: the folders run registry-0,
  // registry-1 and so on within one process.
  static int counter = 0;
  registryFolder = dir.path() / ("registry-" + std::to_string(counter++));
  win32_standin::SetRegistryFolder(registryFolder.string());
  voices = {{1, "Cedar", "US", "cedar_model"}, {2, "Maple", "UK", "maple_model"}, {3, "Marble", "AU", "marble_model"}};
  app.voiceList = voices;
  // Copied before the next lines overwrite it: the settings are global and outlive the fixture.
  savedSettings = gServiceSettings;
  gServiceSettings.apiBaseUrl = server.BaseUrl();
  gServiceSettings.uploadTimeouts = {5000, 10000};
  controller = std::make_shared<Controller>(&app, nullptr, false);
}

FrameFixture::~FrameFixture() {
  // This runs while the members still exist. They go after the body in reverse order of
  // declaration, controller first and server later.
  server.Routes().ReleaseHeld();
  gServiceSettings = savedSettings;
  win32_standin::ClearRegistryFailures();
  win32_standin::SetRegistryFolder("");
}

std::string RegString(const char* name) {
  char buffer[512] = {};
  // In bytes: the buffer's capacity going in. A value too long for it ends as "<missing>" too,
  // like every other error.
  DWORD size = sizeof buffer;
  if (RegGetValueA(HKEY_CURRENT_USER, app_registry::kAppKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS)
    return "<missing>";
  return buffer;
}

long RegDword(const char* name) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueA(HKEY_CURRENT_USER, app_registry::kAppKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS)
    return -1;
  return static_cast<long>(value);
}

void FrameFixture::DestroyFrame(wxWindow* frame) {
  if (!frame) return;
  // wxWidgets deletes a top-level window later, from the event loop, hence the pumping. The
  // caller's pointer dangles afterwards and must be reset if it is used again.
  frame->Destroy();
  uitest::PumpFor(20);
}

void ExpectColours(const wxImage& image, const std::vector<ColourProbe>& probes, const std::string& shot) {
  for (const ColourProbe& p : probes) {
    const wxColour got = uitest::Pixel(image, p.at.x, p.at.y);
    // Exact match of red, green and blue, with no tolerance; alpha is left out.
    EXPECT_EQ(got.GetRGB(), p.colour.GetRGB())
        << shot << ": " << p.what << " at " << p.at.x << "," << p.at.y << " is " << got.GetAsString(wxC2S_CSS_SYNTAX)
        << ", expected " << p.colour.GetAsString(wxC2S_CSS_SYNTAX);
  }
}

void ExpectTexts(const std::vector<TextProbe>& probes, const std::string& shot) {
  for (const TextProbe& p : probes) {
    // A null widget ends this function only: later probes go unchecked, but the calling test runs
    // on.
    ASSERT_NE(p.widget, nullptr) << shot;
    EXPECT_EQ(p.widget->GetLabel(), p.label) << shot;
    EXPECT_EQ(p.widget->GetPosition(), p.position) << shot << ": " << p.label;
    EXPECT_TRUE(p.widget->IsShown()) << shot << ": " << p.label;
    const wxSize size = p.widget->GetSize();
    EXPECT_GT(size.x, 0) << shot << ": " << p.label;
    EXPECT_GT(size.y, 0) << shot << ": " << p.label;
  }
}

void ExpectTextsFit(wxWindow* root, const std::string& shot) {
  for (wxWindow* child : root->GetChildren()) {
    const bool isText = dynamic_cast<wxStaticTextBase*>(child) || dynamic_cast<StyledStaticText*>(child);
    if (isText && child->IsShown()) {
      const std::string what = shot + ": \"" + child->GetLabel().ToStdString(wxConvUTF8) + "\"";
      const wxRect rect = child->GetRect();
      const wxSize best = child->GetBestSize();
      EXPECT_GE(rect.width, best.x) << what;
      EXPECT_GE(rect.height, best.y) << what;
      // A scrolled parent holds its children in its whole content area.
      wxSize area = root->GetClientSize();
      // Takes the larger value per axis: a 200x100 client area with 180x400 content becomes
      // 200x400.
      if (auto* scrolled = dynamic_cast<SpecialScrollBar*>(root)) area.IncTo(scrolled->contentSize);
      EXPECT_TRUE(wxRect(area).Contains(rect)) << what << " at " << rect.x << "," << rect.y << " " << rect.width
                                                << "x" << rect.height << " in " << area.x << "x" << area.y;
      for (wxWindow* sibling : root->GetChildren()) {
        // Rectangles that merely touch pass: x 0 width 10 beside x 10 share no pixel. Two
        // overlapping texts are reported twice, once from each side.
        if (sibling == child || !sibling->IsShown() || !sibling->GetRect().Intersects(rect)) continue;
        const wxRect other = sibling->GetRect();
        ADD_FAILURE() << what << " overlaps \"" << sibling->GetLabel().ToStdString(wxConvUTF8) << "\" at " << other.x
                      << "," << other.y << " " << other.width << "x" << other.height;
      }
    }
    // Hidden children are not entered, so texts inside a hidden panel are not checked.
    if (child->IsShown()) ExpectTextsFit(child, shot);
  }
}

std::string DescribeTexts(wxWindow* parent) {
  std::ostringstream out;
  for (wxWindow* child : parent->GetChildren()) {
    if (auto* text = dynamic_cast<wxStaticTextBase*>(child)) {
      const wxRect r = text->GetRect();
      out << (text->IsShown() ? "" : "(hidden) ") << '"' << text->GetLabel().ToStdString(wxConvUTF8) << "\" " << r.x
          << "," << r.y << " " << r.width << "x" << r.height << "\n";
    }
    // Hidden parents are entered as well; the "(hidden)" mark reflects the text's own flag, not
    // its parent's.
    out << DescribeTexts(child);
  }
  return out.str();
}

wxPoint InFrame(wxWindow* child, wxPoint point) {
  wxWindow* top = wxGetTopLevelParent(child);
  return top->ScreenToClient(child->ClientToScreen(point));
}

void ClickOn(wxWindow* window, wxPoint at) {
  const wxPoint target = uitest::ScreenPoint(window, at);
  // Moves away vertically, towards the side with room: a target at y 400 is approached from 150,
  // one at y 200 from 450.
  uitest::MoveMouse(target + wxPoint(0, target.y > 300 ? -250 : 250));
  uitest::Click(target);
  uitest::PumpFor(30);
}

void ClickMiddle(wxWindow* button) { ClickOn(button, {button->GetSize().x / 2, button->GetSize().y / 2}); }
