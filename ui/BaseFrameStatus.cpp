// The status icons of the common frame: signal strength, features readiness
// and their tooltip contents, and what happens when a frame is shown.
#include <algorithm>
#include <vector>

#include "core/Controller.h"
#include "ui/BaseFrame.h"
#include "ui/Colours.h"
#include "ui/FrameHelpers.h"

namespace {
const wxColour kBlack(0, 0, 0);
const wxColour kAmber(255, 165, 0);
// Room the features popup leaves to the frame's edges and to a switch.
constexpr int kPopupClearance = 8;

// The screen rectangles of the shown switches under `parent`.
void CollectSwitches(wxWindow* parent, std::vector<wxRect>& rects) {
  for (wxWindow* child : parent->GetChildren()) {
    if (!child->IsShown()) continue;
    if (dynamic_cast<SwitchCtrl*>(child)) rects.push_back(child->GetScreenRect());
    CollectSwitches(child, rects);
  }
}

wxColour ScoreColour(int score) {
  if (score >= 90) return kGreen;
  if (score >= 70) return kOrange;
  if (score >= 40) return kAmber;
  return kRed;
}
}  // namespace

wxString BaseFrame::FeaturesText(bool ready) {
  return wxString("`#1Features `#2") + (ready ? "READY" : "NOT READY") + " `#1to use";
}

void BaseFrame::SetSignalStrength(int score) {
  if (!frame_helpers::OnMainThread("BaseFrame::SetSignalStrength")) return;
  if (score < 0) {
    signalIcon->SetBitmap(window_standin::LoadPngResource("IDP_SIGNAL_NOINFO"));
    signalIcon->Hide();
  } else {
    const char* name = score >= 90   ? "IDP_SIGNAL_GREEN"
                       : score >= 70 ? "IDP_SIGNAL_YELLOW"
                       : score >= 40 ? "IDP_SIGNAL_ORANGE"
                                     : "IDP_SIGNAL_RED";
    signalIcon->SetBitmap(window_standin::LoadPngResource(name));
    signalIcon->Show();
  }
  signalScore = score;
}

void BaseFrame::SetFeaturesState(int notReady) {
  if (!frame_helpers::OnMainThread("BaseFrame::SetFeaturesState")) return;
  int previous = featuresState;
  featuresState = notReady;
  bool off = notReady == 1 && !denoiseOnly;
  featuresIcon->SetBitmap(window_standin::LoadPngResource(off ? "IDP_FEATURES_OFF" : "IDP_FEATURES_ON"));
  featuresIcon->Refresh();
  featuresIcon->Update();
  featuresIcon->Show();
  // Every frame hears of the change; only the one on screen tells the user:
  // a hidden frame's popup, or that of a frame being switched away from,
  // would stand over the frame the user sees.
  if (previous != notReady && shown && IsShown() && gCurrentFrame.load() == this) ShowFeaturesPopup();
}

void BaseFrame::ShowFeaturesPopup() {
  // A hover in progress must not replace this popup.
  featuresTooltip->timer.Stop();
  featuresTooltip->pending = false;
  if (featuresPopupTimer.IsRunning()) featuresPopupTimer.Stop();
  tooltipPopup->Move(FeaturesPopupPoint());
  FillFeatures(tooltipPopup);
  tooltipPopup->Show(true);
  featuresPopupTimer.StartOnce(2500);
}

// This popup comes up on its own, after a change of mode while the user is
// still at the switches. Its tip points at the features icon, as the icon's
// tooltip does, moved left as far as needed to keep the bubble inside the
// frame and off every switch; it keeps the icon's height. A frame too narrow
// for that keeps the bubble inside on the left, over a switch if it must.
wxPoint BaseFrame::FeaturesPopupPoint() const {
  wxPoint tip = featuresIcon->GetParent()->ClientToScreen(featuresIcon->GetPosition());
  const wxRect bubble = tooltipPopup->bubbleRect;
  const wxPoint tipInPopup(TooltipPopupFrame::kTipX, TooltipPopupFrame::kTipY);
  auto bubbleAt = [&](wxPoint at) { return wxRect(at - tipInPopup + bubble.GetTopLeft(), bubble.GetSize()); };
  const wxRect inside = GetScreenRect().Deflate(kPopupClearance, kPopupClearance);
  std::vector<wxRect> keepClear;
  CollectSwitches(contentPanel, keepClear);

  tip.x -= std::max(0, bubbleAt(tip).GetRight() - inside.GetRight());
  // Each move only goes left, so a switch passed once is never met again.
  for (bool moved = true; moved;) {
    moved = false;
    for (const wxRect& s : keepClear) {
      const wxRect around = s.Inflate(kPopupClearance, kPopupClearance);
      const wxRect now = bubbleAt(tip);
      if (!now.Intersects(around)) continue;
      tip.x -= now.GetRight() - around.GetLeft() + 1;
      moved = true;
    }
  }
  tip.x += std::max(0, inside.GetLeft() - bubbleAt(tip).GetLeft());
  tip.y -= std::max(0, bubbleAt(tip).GetBottom() - inside.GetBottom());
  return tip;
}

void BaseFrame::OnFeaturesPopupTimer(wxTimerEvent&) {
  featuresPopupTimer.Stop();
  tooltipPopup->Hide();
}

void BaseFrame::FillFeatures(TooltipPopupFrame* popup) {
  bool ready = featuresState != 1 || denoiseOnly;
  popup->SetColours(kBlack, ready ? kGreen : kRed, kBlack);
  popup->SetText(FeaturesText(ready));
}

bool BaseFrame::FeaturesContent(TooltipPopupFrame* popup) {
  popup->Move(featuresIcon->GetParent()->ClientToScreen(featuresIcon->GetPosition()));
  FillFeatures(popup);
  return true;
}

bool BaseFrame::SignalContent(TooltipPopupFrame* popup) {
  popup->Move(signalIcon->GetScreenPosition());
  if (signalScore < 0) {
    popup->SetColours(kBlack, kGreen, kOrange);
    popup->SetText("`#1Analyzing signal...");
  } else {
    popup->SetColours(kBlack, ScoreColour(signalScore), kBlack);
    popup->SetText("`#1Signal strength: `#2" + wxString::Format("%d%%", signalScore));
  }
  return true;
}

bool BaseFrame::SettingsContent(TooltipPopupFrame* popup) {
  popup->Move(settingsIcon->GetScreenPosition());
  popup->SetColours(kBlack, kBlack, kBlack);
  popup->SetText("`#1Adjust sound settings");
  return true;
}

void BaseFrame::DismissTooltips() {
  featuresPopupTimer.Stop();
  for (HoverTooltip* tooltip : {featuresTooltip.get(), signalTooltip.get(), settingsTooltip.get()})
    if (tooltip) tooltip->Dismiss();
}

void BaseFrame::OnShow(wxShowEvent& event) {
  // The popup is a window of its own: it would stay over whatever shows
  // next, and a show waiting on a timer would put it there later.
  if (!event.IsShown()) {
    DismissTooltips();
    return;
  }
  shown = true;
  gCurrentFrame.exchange(this);
  settingsIcon->Show();
  SetSignalStrength(controller ? controller->networkPerformanceScore.load() : -1);
  Raise();
}

void BaseFrame::OnFeaturesClick(wxMouseEvent&) { featuresTooltip->ShowNow(); }
void BaseFrame::OnSignalClick(wxMouseEvent&) { signalTooltip->ShowNow(); }
