// The application object's update operations against its four real frames:
// called from worker threads while the frames switch and while the
// application exits (run under ThreadSanitizer too), and the frames' own
// refusal of calls that do not come from the main thread.
#include <gtest/gtest.h>

#include <wx/app.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "UiHarness.h"
#include "platform/audio/AudioSim.h"
#include "support/CvsWinCoreAudio.h"
#include "tests/ui/FrameFixture.h"
#include "ui/MainFrame.h"
#include "ui/QuorvelAiApp.h"
#include "ui/RecordingFrame.h"
#include "ui/ResultsFrame.h"
#include "ui/SettingsFrame.h"
#include "ui/ShellServices.h"
#include "tests/platform/SimTestUtil.h"

namespace {

// The frames' own switch (a protected operation of theirs).
struct SwitchAccess : BaseFrame {
  using BaseFrame::SwitchScreen;
};
void (BaseFrame::*const kSwitchScreen)(BaseFrame*) = &SwitchAccess::SwitchScreen;

std::string Utf8(const std::wstring& text) { return wxString(text).ToStdString(wxConvUTF8); }

// The four frames as start-up builds them, with their cross references.
struct Frames {
  Frames(std::shared_ptr<Controller> controller, const std::vector<VoiceType>& voices) {
    recording = new RecordingFrame(controller);
    results = new ResultsFrame(controller, voices, "accent", voices.front().name);
    main = new MainFrame(controller, wxWeakRef<BaseFrame>(results), false, voices, "accent", voices.front().name,
                         false);
    settings = new SettingsFrame(controller, wxWeakRef<BaseFrame>(main));
    recording->mainFrame = main;
    recording->resultsFrame = results;
    results->mainFrame = main;
    results->recordingFrame = recording;
  }
  std::vector<BaseFrame*> All() const { return {main, settings, results, recording}; }

  MainFrame* main;
  RecordingFrame* recording;
  ResultsFrame* results;
  SettingsFrame* settings;
};

// Frame operations reached through the application's queued calls: each does
// nothing (and says so in the log) when it is called on another thread.
struct OffThreadCase {
  const char* operation;
  std::function<void(Frames&)> call;
  std::function<std::string(Frames&)> probe;  // the state the call changes
};

class FrameThreadCheckTest : public FrameFixture {
 protected:
  FrameThreadCheckTest() : frames(controller, voices) {}
  ~FrameThreadCheckTest() override {
    for (BaseFrame* frame : frames.All()) DestroyFrame(frame);
  }
  Frames frames;
};

TEST_F(FrameThreadCheckTest, QueuedFrameOperationsRefuseOtherThreads) {
  const std::vector<AudioDeviceInfo> two = {{0, L"mic-1", L"Desk Microphone"}, {1, L"mic-2", L"Headset"}};
  const std::vector<AudioDeviceInfo> speakers = {{0, L"spk-1", L"Room Speakers"}};
  frames.settings->ShowDeviceSwitchProgress(2);
  const OffThreadCase cases[] = {
      {"BaseFrame::SetSignalStrength", [](Frames& f) { f.results->SetSignalStrength(95); },
       [](Frames& f) { return std::to_string(f.results->signalScore); }},
      {"BaseFrame::SetFeaturesState", [](Frames& f) { f.main->SetFeaturesState(0); },
       [](Frames& f) { return std::to_string(f.main->featuresState); }},
      {"MainFrame::SetMicrophoneName", [](Frames& f) { f.main->SetMicrophoneName(L"Desk Microphone"); },
       [](Frames& f) { return f.main->microphoneLabel->GetLabel().ToStdString(); }},
      {"MainFrame::SetSpeakerName", [](Frames& f) { f.main->SetSpeakerName(L"Room Speakers"); },
       [](Frames& f) { return f.main->speakerLabel->GetLabel().ToStdString(); }},
      {"RecordingFrame::FillMicrophoneList", [&](Frames& f) { f.recording->FillMicrophoneList(two, two[1]); },
       [](Frames& f) { return std::to_string(f.recording->microphones.size()); }},
      {"SettingsFrame::FillMicrophoneList", [&](Frames& f) { f.settings->FillMicrophoneList(two, two[0]); },
       [](Frames& f) { return std::to_string(f.settings->microphones.size()); }},
      {"SettingsFrame::FillSpeakerList", [&](Frames& f) { f.settings->FillSpeakerList(speakers, speakers[0]); },
       [](Frames& f) { return std::to_string(f.settings->speakers.size()); }},
      {"SettingsFrame::EndDeviceSwitchProgress", [](Frames& f) { f.settings->EndDeviceSwitchProgress(2); },
       [](Frames& f) { return std::string(f.settings->switchProgress->IsShown() ? "progress" : "device box"); }},
  };
  for (const OffThreadCase& c : cases) {
    SCOPED_TRACE(c.operation);
    const std::string before = c.probe(frames);
    const std::string refused = std::string(c.operation) + " ran off the main thread";
    std::thread worker([&] { c.call(frames); });
    worker.join();
    EXPECT_TRUE(log.Has(3, refused)) << "no refusal logged";
    EXPECT_EQ(c.probe(frames), before) << "the frame changed off the main thread";

    log.Clear();
    c.call(frames);
    EXPECT_NE(c.probe(frames), before) << "the call did nothing on the main thread";
    EXPECT_FALSE(log.Has(3, refused));
  }
}

// The application object as the program makes it, without its start-up:
// its Controller, its four frames and a simulated audio system with two
// microphones and two speakers. The object ends the process when it is
// destroyed, so each test leaks its own.
class AppUpdatesTest : public FrameFixture {
 protected:
  AppUpdatesTest() {
    audio_sim::Reset();
    gEnumerator.Create();
    for (const auto& [id, name, flow] : {std::tuple{L"mic-1", L"Desk Microphone", eCapture},
                                         std::tuple{L"mic-2", L"Headset Microphone", eCapture},
                                         std::tuple{L"spk-1", L"Room Speakers", eRender},
                                         std::tuple{L"spk-2", L"Headphones", eRender}}) {
      audio_sim::AddEndpoint(SimEndpoint(id, name, flow));
    }
    audio_sim::SetDefaultEndpoint(L"mic-1");
    audio_sim::SetDefaultEndpoint(L"spk-1");

    // Constructing an application object makes it the toolkit's instance;
    // the test program's own stays in charge of the event loop.
    wxAppConsole* running = wxApp::GetInstance();
    application = new QuorvelAiApp();
    wxApp::SetInstance(running);
    application->voiceList = QuorvelAiApp::BuiltInVoices();
    appController = std::make_shared<Controller>(application, nullptr, false);
    application->controller = appController;
    frames = std::make_unique<Frames>(appController, application->voiceList);
    application->mainFrame = frames->main;
    application->recordingFrame = frames->recording;
    application->resultsFrame = frames->results;
    application->settingsFrame = frames->settings;
    gSettingsFrame = frames->settings;

    SetMessageBoxHook([this](const wxString&, const wxString& caption, int) {
      if (caption == "Warning") ++warningsShown;
      return wxOK;
    });
  }
  ~AppUpdatesTest() override {
    StopWorkers();
    SetMessageBoxHook({});
    if (frames) {
      for (BaseFrame* frame : frames->All()) DestroyFrame(frame);
    }
    gEnumerator.Release();
    audio_sim::Reset();
  }

  // Four threads calling every update operation in a loop; a few warnings
  // among them, some of which wait until the main thread has shown them.
  void StartWorkers() {
    stop = false;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([this, t] {
        for (int i = 0; !stop.load(); ++i) {
          switch (t) {
            case 0:
              application->updateConnectionStatus((i / 20) % 2 == 0);  // a change shows a popup
              application->updateNetworkPerformanceScore(i % 101);
              break;
            case 1:
              application->updateCaptureDeviceStatus(i % 2 == 0);
              application->updateRenderDeviceStatus(i % 3 == 0);
              break;
            case 2:
              audio_sim::SetDefaultEndpoint(i % 2 ? L"mic-1" : L"mic-2");
              application->updateMicrophoneList(true, {});
              break;
            default:
              application->updateSpeakerList(i % 3 == 0, {});
              application->updateMicrophoneList(false, {});
              if (i % 40 == 0) application->showWarning("A device changed.", i % 80 == 0);
              break;
          }
          // Each round waits (a while at most: after the exit nothing runs)
          // until the main thread has reached it, so that the queue does not
          // outgrow what the main thread can run.
          auto reached = std::make_shared<std::atomic<bool>>(false);
          application->callAfter([reached] { *reached = true; });
          const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
          while (!reached->load() && !stop.load() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }
      });
    }
  }
  void StopWorkers() {
    stop = true;
    for (std::thread& w : workers) w.join();
    workers.clear();
  }
  // Pumps until every call queued so far has run on the main thread.
  bool Drain() {
    auto reached = std::make_shared<std::atomic<bool>>(false);
    application->callAfter([reached] { *reached = true; });
    return uitest::PumpUntil([&] { return reached->load(); }, 60000);
  }
  // Main, settings, recording, results and back, as the user goes round.
  void SwitchRound() {
    const std::vector<BaseFrame*> order = {frames->main, frames->settings, frames->recording, frames->results,
                                           frames->main};
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      (order[i]->*kSwitchScreen)(order[i + 1]);
      uitest::PumpFor(60);
    }
  }

  QuorvelAiApp* application = nullptr;
  std::shared_ptr<Controller> appController;
  std::unique_ptr<Frames> frames;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  std::atomic<int> warningsShown{0};
};

TEST_F(AppUpdatesTest, UpdatesFromFourThreadsWhileTheFramesSwitch) {
  ASSERT_TRUE(uitest::ShowAndWait(frames->main));
  gCurrentFrame = frames->main;
  StartWorkers();
  for (int round = 0; round < 3; ++round) SwitchRound();
  StopWorkers();
  ASSERT_TRUE(Drain());

  // The frames still follow the operations after the storm.
  std::thread last([this] {
    application->updateNetworkPerformanceScore(42);
    application->updateConnectionStatus(true);
    application->updateMicrophoneList(false, {});
    application->updateSpeakerList(false, {});
  });
  last.join();
  ASSERT_TRUE(Drain());
  for (BaseFrame* frame : frames->All()) {
    EXPECT_EQ(frame->signalScore, 42);
    EXPECT_EQ(frame->featuresState, 0);
  }
  const AudioDeviceInfo microphone = appController->getSelectedMicrophone();
  const AudioDeviceInfo speaker = appController->getSelectedSpeaker();
  EXPECT_EQ(frames->main->microphoneLabel->GetLabel().ToStdString(wxConvUTF8), Utf8(microphone.name));
  EXPECT_EQ(frames->main->speakerLabel->GetLabel().ToStdString(wxConvUTF8), Utf8(speaker.name));
  EXPECT_EQ(frames->recording->microphones.size(), 2u);
  EXPECT_EQ(frames->settings->microphones.size(), 2u);
  EXPECT_EQ(frames->settings->speakers.size(), 2u);
  EXPECT_GT(warningsShown.load(), 0);
  for (const auto& [level, line] : log.Lines()) {
    EXPECT_EQ(line.find("ran off the main thread"), std::string::npos) << line;
  }
}

// A choice in the settings starts the pipeline on the new device without a
// list update: the device's start is what names it on the main frame.
TEST_F(AppUpdatesTest, TheMainFrameNamesTheDevicesThatStarted) {
  application->updateMicrophoneList(true, {});
  application->updateSpeakerList(true, {});
  ASSERT_TRUE(Drain());
  ASSERT_EQ(frames->main->microphoneLabel->GetLabel().ToStdString(wxConvUTF8), "Desk Microphone");
  appController->selectMicrophone(frames->settings->microphones.at(1));
  {
    std::lock_guard<std::mutex> lock(appController->speakerMutex);
    appController->selectedSpeaker = frames->settings->speakers.at(1);
  }
  // The pipelines' threads report their starts.
  std::thread([this] {
    application->updateCaptureDeviceStatus(true);
    application->updateRenderDeviceStatus(true);
  }).join();
  ASSERT_TRUE(Drain());
  EXPECT_EQ(frames->main->microphoneLabel->GetLabel().ToStdString(wxConvUTF8), "Headset Microphone");
  EXPECT_EQ(frames->main->speakerLabel->GetLabel().ToStdString(wxConvUTF8), "Headphones");
}

TEST_F(AppUpdatesTest, UpdatesFromFourThreadsWhileTheApplicationExits) {
  ASSERT_TRUE(uitest::ShowAndWait(frames->main));
  gCurrentFrame = frames->main;
  StartWorkers();
  SwitchRound();
  // The frames go while the workers go on, then the application exits.
  for (BaseFrame* frame : {static_cast<BaseFrame*>(frames->settings), static_cast<BaseFrame*>(frames->results),
                           static_cast<BaseFrame*>(frames->recording), static_cast<BaseFrame*>(frames->main)}) {
    DestroyFrame(frame);
    uitest::PumpFor(60);
  }
  frames.reset();
  EXPECT_EQ(application->OnExit(), 0);
  uitest::PumpFor(200);
  StopWorkers();  // a worker waiting for its warning is released by the exit

  // After the exit the operations change nothing and queue nothing.
  EXPECT_EQ(application->controller, nullptr);
  const AudioDeviceInfo before = appController->getSelectedMicrophone();
  audio_sim::SetDefaultEndpoint(before.id == L"mic-1" ? L"mic-2" : L"mic-1");
  std::atomic<bool> ran{false};
  std::thread late([&] {
    application->updateMicrophoneList(true, {});
    application->callAfter([&] { ran = true; });
  });
  late.join();
  uitest::PumpFor(100);
  EXPECT_EQ(appController->getSelectedMicrophone().id, before.id);
  EXPECT_FALSE(ran.load());
}

}  // namespace
