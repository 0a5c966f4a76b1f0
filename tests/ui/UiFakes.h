// A minimal application object for frames under test.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/frame.h>

#include "core/AppInterface.h"

class UiFakeApp : public IQuorvelApp {
 public:
  void updateNetworkPerformanceScore(int) override {}
  void updateCaptureDeviceStatus(bool) override {}
  void updateRenderDeviceStatus(bool) override {}
  void updateConnectionStatus(bool) override {}
  void updateMicrophoneList(bool, const std::vector<AudioDeviceInfo>&) override {}
  void updateSpeakerList(bool, const std::vector<AudioDeviceInfo>&) override {}
  void showWarning(const std::string&, bool) override {}
  [[noreturn]] void fatalEnd(const std::string& text) override { throw std::runtime_error(text); }
  std::vector<VoiceType> voices() const override { return {}; }
  void callAfter(std::function<void()> work) override { wxTheApp->CallAfter(std::move(work)); }
  bool isMainThread() const override { return wxIsMainThread(); }
  bool askYesNo(const std::string&, const std::string&) override { return false; }
  void exitProcess(int) override {}
};

// A plain coloured window behind what a test grabs, so that pixels outside a
// shaped window show a known colour.
inline wxFrame* MakeBackdrop(wxRect area, wxColour colour) {
  auto* backdrop = new wxFrame(nullptr, wxID_ANY, "backdrop", area.GetPosition(), area.GetSize(), wxBORDER_NONE);
  backdrop->SetBackgroundColour(colour);
  return backdrop;
}
