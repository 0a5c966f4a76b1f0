// The status icons of the common frame: signal strength, features readiness
// and their tooltip contents, and what happens when a frame is shown.
#include "core/Controller.h"
#include "ui/BaseFrame.h"
#include "ui/Colours.h"
#include "ui/FrameHelpers.h"

namespace {
const wxColour kBlack(0, 0, 0);
const wxColour kAmber(255, 165, 0);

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
  if (previous != notReady && shown) ShowFeaturesPopup();
}

void BaseFrame::ShowFeaturesPopup() {
  // A hover in progress must not replace this popup.
  featuresTooltip->timer.Stop();
  featuresTooltip->pending = false;
  if (featuresPopupTimer.IsRunning()) featuresPopupTimer.Stop();
  tooltipPopup->Move(featuresIcon->GetParent()->ClientToScreen(featuresIcon->GetPosition()));
  FillFeatures(tooltipPopup);
  tooltipPopup->Show(true);
  featuresPopupTimer.StartOnce(2500);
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
