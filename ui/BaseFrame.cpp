// Construction of the common frame, its shape and the header layout.
#include "ui/BaseFrame.h"

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/region.h>

#include "core/Controller.h"
#include "ui/Colours.h"

const wxString kWindowTitle = "Quorvel.ai PC App";
// Does not own the frame. The destructor clears it, but only while it still points at the frame
// being destroyed.
std::atomic<BaseFrame*> gCurrentFrame{nullptr};
// Becomes null by itself when the frame it refers to is destroyed.
wxWeakRef<BaseFrame> gSettingsFrame;

namespace {
// The title panel covers the upper 695 of the 745 pixels; the remaining 50 show the frame's green
// background with the help link.
constexpr int kWidth = 450, kHeight = 745;
const wxColour kWhite(255, 255, 255);
const wxColour kBlack(0, 0, 0);
}  // namespace

// Widgets made with plain new belong to their parent window, which deletes them; only the stream
// and the tooltips are held by unique_ptr.
BaseFrame::BaseFrame(std::shared_ptr<Controller> controller_)
    : wxFrame(nullptr, wxID_ANY, kWindowTitle, wxDefaultPosition, wxSize(kWidth, kHeight),
              wxBORDER_NONE | wxFRAME_SHAPED | wxFRAME_TOOL_WINDOW | wxFRAME_NO_TASKBAR),
      controller(std::move(controller_)) {
  using window_standin::MakeFont;
  fontGlyphs = MakeFont("Segoe MDL2 Assets", 9, false, 400);
  fontBold14 = MakeFont("Satoshi Regular", 14, false, 700);
  fontBold11 = MakeFont("Satoshi Regular", 11, false, 700);
  fontRegular12 = MakeFont("Satoshi Regular", 12, false, 400);
  fontRegular10 = MakeFont("Satoshi Regular", 10, false, 400);
  fontBold10 = MakeFont("Satoshi Regular", 10, false, 700);
  fontItalic13 = MakeFont("Satoshi Regular", 13, true, 400);
  fontBold13 = MakeFont("Satoshi Regular", 13, false, 700);
  fontRegular9 = MakeFont("Satoshi Regular", 9, false, 400);
  fontBold9 = MakeFont("Satoshi Regular", 9, false, 700);
  fontBold12 = MakeFont("Satoshi Regular", 12, false, 700);
  // Explorer broadcasts this message when the taskbar is created again, after which tray icons
  // have to be added anew. Registration returns 0 on failure, and the member then keeps its value.
  if (UINT id = RegisterWindowMessageW(L"TaskbarCreated")) taskbarCreatedMessage = id;
  hwnd = window_standin::AttachWindow(this, [this](UINT m, WPARAM w, LPARAM l) { return MSWWindowProc(m, w, l); });

  window_standin::ResourceBytes progress = window_standin::LoadRcData("IDG_PROGRESS");
  progressAnimationData = progress.data;
  progressAnimationSize = progress.size;
  // The stream reads the resource bytes in place without copying them, so they must stay valid as
  // long as it does.
  progressAnimationStream = std::make_unique<wxMemoryInputStream>(progressAnimationData, progressAnimationSize);

  SetShape(CreateRoundedShape());
  SetBackgroundColour(kGreen);

  titleBarPanel = new RoundedPanel(this, wxID_ANY, wxPoint(0, 0), wxSize(kWidth, 695));
  titleBarPanel->SetBackgroundColour(kWhite);
  titleBarPanel->fillColour = kBlack;
  // wxBORDER_NONE leaves no native caption, so the panel handles these mouse events itself.
  titleBarPanel->Bind(wxEVT_LEFT_DOWN, &BaseFrame::OnTitleLeftDown, this);
  titleBarPanel->Bind(wxEVT_LEFT_UP, &BaseFrame::OnTitleLeftUp, this);
  titleBarPanel->Bind(wxEVT_MOTION, &BaseFrame::OnTitleMotion, this);
  // wxWidgets asserts when a window loses the mouse capture without handling this event, so even
  // an empty handler is needed.
  titleBarPanel->Bind(wxEVT_MOUSE_CAPTURE_LOST, [](wxMouseCaptureLostEvent&) {});

  auto makeGlyph = [this](wchar_t glyph, wxPoint at) {
    auto* text = new ClickableText(titleBarPanel, wxID_ANY, window_standin::GlyphText(glyph), at);
    text->SetFont(fontGlyphs);
    text->SetBackgroundColour(kBlack);
    text->SetForegroundColour(kWhite);
    text->Bind(wxEVT_LEFT_DOWN, &BaseFrame::OnGlyphClick, this);
    return text;
  };
  minimizeGlyph = makeGlyph(0xEF2D, wxPoint(400, 7));
  closeGlyph = makeGlyph(0xEF2C, wxPoint(425, 7));

  // Starts 25 pixels down and is 670 high, ending level with its parent at 695. The black strip
  // above holds the two glyphs.
  contentPanel = new RoundedPanel(titleBarPanel, wxID_ANY, wxPoint(0, 25), wxSize(kWidth, 670));
  contentPanel->cornerBands = true;
  contentPanel->topBandColour = kBlack;
  contentPanel->bottomBandColour = kGreen;
  contentPanel->fillColour = kWhite;
  contentPanel->SetBackgroundColour(kWhite);

  using window_standin::LoadPngResource;
  logo = new HeaderBitmap(contentPanel, wxID_ANY, LoadPngResource("IDP_QUORVEL_AI_LOGO"), wxPoint(34, 36));
  logo->SetBackgroundColour(kWhite);
  logo->Bind(wxEVT_LEFT_DOWN, &BaseFrame::OnLogoClick, this);
  betaMarker = new wxStaticBitmap(contentPanel, wxID_ANY, LoadPngResource("IDP_BETA_MARKER"), wxPoint(176, 45));
  betaMarker->SetBackgroundColour(kWhite);

  featuresIcon = new HeaderBitmap(contentPanel, wxID_ANY, LoadPngResource("IDP_FEATURES_OFF"));
  featuresIcon->SetBackgroundColour(kWhite);
  featuresIcon->Bind(wxEVT_LEFT_DOWN, &BaseFrame::OnFeaturesClick, this);
  PlaceHeaderIcon(featuresIcon, 2);

  notificationsIcon = new HeaderBitmap(contentPanel, wxID_ANY, LoadPngResource("IDP_NOTIFICATIONS"));
  notificationsIcon->SetBackgroundColour(kWhite);
  notificationsIcon->Hide();
  // Hidden icons keep their slots, so showing one later does not move the others.
  PlaceHeaderIcon(notificationsIcon, 0);

  signalIcon = new HeaderBitmap(contentPanel, wxID_ANY, LoadPngResource("IDP_SIGNAL_NOINFO"));
  PlaceHeaderIcon(signalIcon, 1);
  signalIcon->SetBackgroundColour(kWhite);
  signalIcon->Bind(wxEVT_LEFT_DOWN, &BaseFrame::OnSignalClick, this);
  signalIcon->Hide();

  settingsIcon = new HeaderBitmap(contentPanel, wxID_ANY, LoadPngResource("IDP_SETTINGS"));
  PlaceHeaderIcon(settingsIcon, 3);
  settingsIcon->SetBackgroundColour(kWhite);
  settingsIcon->Bind(wxEVT_LEFT_DOWN, &BaseFrame::OnSettingsClick, this);

  separatorLine = new ColoredLine(contentPanel, wxID_ANY, wxPoint(33, 96), wxSize(384, 1));
  separatorLine->SetBackgroundColour(wxColour(230, 230, 230));

  // A child of the frame rather than of the panels, since y = 708 lies below their lower edge at
  // 695.
  infoIcon = new wxStaticBitmap(this, wxID_ANY, LoadPngResource("IDP_INFO"), wxPoint(128, 708));
  helpLink = new ClickableText(this, wxID_ANY, "Visit the Help Center", wxPoint(159, 711));
  helpLink->SetFont(fontBold12);
  helpLink->SetForegroundColour(kWhite);
  helpLink->SetBackgroundColour(kGreen);
  helpLink->Bind(wxEVT_LEFT_DOWN, &BaseFrame::OnHelpClick, this);

  // The three tooltips share this popup, so it must exist before they are built; each brings its
  // own content callback.
  tooltipPopup = new TooltipPopupFrame(this);
  featuresTooltip = std::make_unique<HoverTooltip>(
      featuresIcon, [this](TooltipPopupFrame* p) { return FeaturesContent(p); }, tooltipPopup);
  signalTooltip = std::make_unique<HoverTooltip>(
      signalIcon, [this](TooltipPopupFrame* p) { return SignalContent(p); }, tooltipPopup);
  settingsTooltip = std::make_unique<HoverTooltip>(
      settingsIcon, [this](TooltipPopupFrame* p) { return SettingsContent(p); }, tooltipPopup);

  trayMenu.Append(ID_TRAY_MINIMIZE, "&Minimize", wxString(), wxITEM_NORMAL);
  trayMenu.Append(ID_TRAY_QUIT, "&Quit Quorvel.ai", wxString(), wxITEM_NORMAL);

  // The same ID is given to Bind below, so that only this timer's events reach the handler.
  featuresPopupTimer.SetOwner(this, ID_FEATURES_POPUP_TIMER);
  Bind(wxEVT_TIMER, &BaseFrame::OnFeaturesPopupTimer, this, ID_FEATURES_POPUP_TIMER);
  Bind(wxEVT_SHOW, [this](wxShowEvent& event) { OnShow(event); });
  Bind(wxEVT_MENU, &BaseFrame::OnMenu, this);
}

BaseFrame::~BaseFrame() {
  // Stopped first, so that no timer event is sent to a frame being torn down.
  featuresPopupTimer.Stop();
  BaseFrame* self = this;
  // On a mismatch the exchange overwrites `self`, hence the local copy; a newer frame's pointer
  // stays in place.
  gCurrentFrame.compare_exchange_strong(self, nullptr);
  // Destroying the frame ends the main loop. wxTheApp is null when the application object is
  // already gone.
  if (wxTheApp) wxTheApp->ExitMainLoop();
}

wxRegion BaseFrame::CreateRoundedShape() { return RoundedRegion(kWidth, kHeight, 10, false); }

// Centres an icon on x = 300 + 38 * slot, in a 26-pixel row starting at y = 35. A 24x20 icon in
// slot 2 gets x = 76 - 12 + 300 = 364 and y = 3 + 35 = 38.
wxPoint BaseFrame::HeaderIconPosition(int slot, wxSize size) {
  return wxPoint(slot * 38 - size.x / 2 + 300, (26 - size.y) / 2 + 35);
}

void BaseFrame::PlaceHeaderIcon(wxWindow* icon, int slot) {
  wxSize size = icon->GetBestSize();
  // The bitmap's own size is preferred when there is one. Calling this again after setting a
  // bitmap of another size keeps the icon centred in its slot.
  if (auto* bitmap = dynamic_cast<HeaderBitmap*>(icon); bitmap && bitmap->GetBitmap().IsOk())
    size = bitmap->GetBitmap().GetSize();
  icon->SetSize(wxRect(HeaderIconPosition(slot, size), size));
}

void BaseFrame::SetTray(std::shared_ptr<Tray> tray_) { tray = std::move(tray_); }

// The argument is not used. Showing a hidden frame raises wxEVT_SHOW, which the constructor routes
// to OnShow.
void BaseFrame::Activate(const std::vector<std::string>&) { Show(true); }
