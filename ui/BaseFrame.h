// The common frame of the four application frames: a borderless rounded
// window with a black title strip (minimise and close glyphs), a white
// content area with the logo, the beta marker and the status icons with
// their tooltips, a green bottom strip with the help link, dragging, the
// notification-area menu and window procedure, and the switch between frames.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/generic/statbmpg.h>
#include <wx/generic/stattextg.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "platform/window/Window.h"
#include "ui/Tooltip.h"
#include "ui/Tray.h"
#include "ui/controls/OwnerDrawn.h"

class Controller;

enum {
  ID_TRAY_QUIT = 5001,
  ID_TRAY_MINIMIZE = 5205,
  ID_FEATURES_POPUP_TIMER = 6001,
};

// The title of every frame.
extern const wxString kWindowTitle;

// GTK's native static bitmap and text have no window of their own and get no
// mouse events: everything the user points at or clicks is a generic one.
using HeaderBitmap = wxGenericStaticBitmap;
using ClickableText = wxGenericStaticText;

class BaseFrame : public wxFrame {
 public:
  explicit BaseFrame(std::shared_ptr<Controller> controller);
  ~BaseFrame() override;

  virtual void SetSignalStrength(int score);
  virtual void SetFeaturesState(int notReady);
  virtual void Activate(const std::vector<std::string>& args);
  virtual void OnShow(wxShowEvent& event);

  void SetTray(std::shared_ptr<Tray> tray);
  // The exit command once confirmed: flushes the logs, sets both stop
  // events, gives the supervisors a second and closes this frame, which ends
  // the main loop.
  void ExitApplication();
  // The window procedure: messages posted to this frame's handle arrive
  // here on the main thread.
  virtual LRESULT MSWWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  HWND GetHWND() const { return hwnd; }

  // The features text and its state colour ("READY" green or "NOT READY" red).
  static wxString FeaturesText(bool ready);

  std::shared_ptr<Controller> controller;
  std::shared_ptr<Tray> tray;
  bool denoiseOnly = false;
  wxPoint dragOrigin;
  RoundedPanel* titleBarPanel = nullptr;
  RoundedPanel* contentPanel = nullptr;
  int signalScore = -1;
  int featuresState = 1;
  HeaderBitmap* featuresIcon = nullptr;
  HeaderBitmap* logo = nullptr;
  wxStaticBitmap* betaMarker = nullptr;
  HeaderBitmap* notificationsIcon = nullptr;
  HeaderBitmap* settingsIcon = nullptr;
  wxStaticBitmap* infoIcon = nullptr;
  HeaderBitmap* signalIcon = nullptr;
  TooltipPopupFrame* tooltipPopup = nullptr;
  std::unique_ptr<HoverTooltip> signalTooltip;
  std::unique_ptr<HoverTooltip> settingsTooltip;
  std::unique_ptr<HoverTooltip> featuresTooltip;
  ClickableText* minimizeGlyph = nullptr;
  ClickableText* closeGlyph = nullptr;
  ClickableText* helpLink = nullptr;
  ColoredLine* separatorLine = nullptr;
  wxFont fontGlyphs;
  wxFont fontBold14;
  wxFont fontBold11;
  wxFont fontRegular12;
  wxFont fontRegular10;
  wxFont fontBold10;
  wxFont fontItalic13;
  wxFont fontBold13;
  wxFont fontRegular9;
  wxFont fontBold9;
  wxFont fontBold12;
  wxTimer featuresPopupTimer;
  bool shown = false;
  wxMenu trayMenu;
  std::optional<UINT> taskbarCreatedMessage;
  const unsigned char* progressAnimationData = nullptr;
  size_t progressAnimationSize = 0;
  std::unique_ptr<wxMemoryInputStream> progressAnimationStream;

  // Where the header icon of size w x h in slot i (0-3) goes.
  static wxPoint HeaderIconPosition(int slot, wxSize size);
  // The frame's window shape: 450x745 with rounded corners.
  static wxRegion CreateRoundedShape();

 protected:
  void SwitchScreen(BaseFrame* next);

  void OnTitleLeftDown(wxMouseEvent& event);
  void OnTitleLeftUp(wxMouseEvent& event);
  void OnTitleMotion(wxMouseEvent& event);
  void OnGlyphClick(wxMouseEvent& event);
  void OnLogoClick(wxMouseEvent& event);
  void OnHelpClick(wxMouseEvent& event);
  void OnFeaturesClick(wxMouseEvent& event);
  void OnSignalClick(wxMouseEvent& event);
  void OnSettingsClick(wxMouseEvent& event);
  void OnFeaturesPopupTimer(wxTimerEvent& event);
  void OnMenu(wxCommandEvent& event);

 private:
  void PlaceHeaderIcon(wxWindow* icon, int slot);
  void ShowFeaturesPopup();
  // Where the features popup's tip goes (screen coordinates).
  wxPoint FeaturesPopupPoint() const;
  // Takes this frame's popup off the screen at once and stops every timer
  // that would show or hide it later.
  void DismissTooltips();
  bool SignalContent(TooltipPopupFrame* popup);
  bool SettingsContent(TooltipPopupFrame* popup);
  bool FeaturesContent(TooltipPopupFrame* popup);
  void FillFeatures(TooltipPopupFrame* popup);

  HWND hwnd = nullptr;
};

// The frame shown last (restored from the notification area).
extern std::atomic<BaseFrame*> gCurrentFrame;
extern wxWeakRef<BaseFrame> gSettingsFrame;
