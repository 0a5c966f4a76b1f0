// The mic check through the four frames by simulated clicks, against the
// stand-in service's REST routes on loopback, with espeak-ng speech fed to
// the recorders as the capture pipeline does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "UiHarness.h"
#include "media/WavPlayer.h"
#include "platform/window/Window.h"
#include "tests/ui/FrameFixture.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"
#include "ui/MainFrame.h"
#include "ui/RecordingFrame.h"
#include "ui/ResultsFrame.h"
#include "ui/SettingsFrame.h"
#include "ui/Tray.h"

namespace {

class MicCheckFlowTest : public FrameFixture {
 protected:
  void SetUp() override {
    // Speech at 16 kHz mono.
    ASSERT_EQ(std::system("espeak-ng -w speech-22k.wav 'Thank you for calling, my name is Alex, and I will be "
                          "assisting you today.' && sox speech-22k.wav -r 16000 -c 1 -b 16 speech.wav"),
              0);
    ASSERT_TRUE(speech.LoadFile("speech.wav"));
    ASSERT_GT(speech.Samples().size(), 16000u);

    results = new ResultsFrame(controller, voices, "accent", "");
    main = new MainFrame(controller, results, false, voices, "accent", "", false);
    settings = new SettingsFrame(controller, main);
    recording = new RecordingFrame(controller);
    recording->mainFrame = main;
    recording->resultsFrame = results;
    results->mainFrame = main;
    results->recordingFrame = recording;
    trayHost = uitest::StartTrayHost();
    tray = std::make_shared<Tray>(recording->GetHWND(), nullptr, true);
    for (BaseFrame* f : std::initializer_list<BaseFrame*>{main, settings, recording, results}) f->SetTray(tray);
    recording->FillMicrophoneList({{0, L"{mic}", L"Headset Microphone"}}, {0, L"{mic}", L"Headset Microphone"});
    // The start-up's model choice for the saved accent mode.
    controller->setModelType(1);
    controller->setModelName("cedar_model");
    controller->micCheckTailFirst = std::chrono::milliseconds(100);
    controller->micCheckTailSecond = std::chrono::milliseconds(100);

    // The capture tick: 20 ms of speech to both recorders while capturing.
    feeder = std::thread([this] {
      size_t at = 0;
      const auto& s = speech.Samples();
      while (!stopFeeding) {
        if (controller->micCheckCapturing) {
          std::vector<float> frame(320);
          for (float& v : frame) v = s[at++ % s.size()];
          controller->micCheckRawRecorder.Append(frame);
          controller->micCheckProcessedRecorder.Append(frame);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    tray->AddIcon();
    ASSERT_TRUE(uitest::ShowAndWait(recording));
  }
  void TearDown() override {
    stopFeeding = true;
    feeder.join();
    server.Routes().ClearKnobs();
    server.Routes().ReleaseHeld();
    // Let processing threads end before the working directory goes.
    uitest::PumpUntil([&] { return log.Count(1, "Mic check recording stopped") >= stopsExpected; }, 30000);
    for (wxWindow* f : std::initializer_list<wxWindow*>{recording, settings, main, results}) DestroyFrame(f);
    tray.reset();
    if (trayHost) uitest::StopProcess(trayHost);
  }
  void Click(wxWindow* window, wxPoint at) { ClickOn(window, at); }
  void ClickButton(RoundedPanel* b) { ClickMiddle(b); }
  bool TrayOn(BaseFrame* f) { return tray->window == f->GetHWND(); }

  // Start, countdown (real ticks or fired), speech for a while, stop.
  void RecordOnce(bool realCountdown) {
    ClickButton(recording->startButton);
    ASSERT_TRUE(recording->countdownButton->IsShown());
    if (realCountdown) {
      ASSERT_TRUE(uitest::PumpUntil([&] { return recording->stopButton->IsShown(); }, 15000));
    } else {
      for (int i = 0; i < 3; ++i) uitest::FireTimer(recording->countdownTimer);
    }
    ASSERT_TRUE(controller->micCheckCapturing.load());
    ASSERT_TRUE(uitest::PumpUntil([&] { return controller->micCheckRawRecorder.SampleCount() >= 16000; }));
    uitest::FireTimer(recording->recordingTimer);  // the 10 s are not waited for here
    ASSERT_TRUE(recording->stopEnabled);
    ClickButton(recording->stopButton);
    ++stopsExpected;
    ASSERT_TRUE(uitest::PumpUntil([&] { return results->IsShown() && !recording->IsShown(); }));
  }

  WavPlayer speech;
  std::atomic<bool> stopFeeding{false};
  std::thread feeder;
  pid_t trayHost = 0;
  std::shared_ptr<Tray> tray;
  MainFrame* main = nullptr;
  SettingsFrame* settings = nullptr;
  RecordingFrame* recording = nullptr;
  ResultsFrame* results = nullptr;
  int stopsExpected = 0;
};

TEST_F(MicCheckFlowTest, RecordListenAndSaveThroughTheFrames) {
  // The service keeps its conversions back until the wait was seen.
  standin::RouteKnobs held;
  held.holdAnswer = true;
  server.Routes().SetKnobs("process", held);
  Click(recording->wiredSetupCheckBox->checkBox, {6, 6});
  ASSERT_TRUE(recording->startEnabled);
  RecordOnce(true);
  EXPECT_TRUE(TrayOn(results));
  ASSERT_TRUE(uitest::PumpUntil([&] { return server.Routes().Requests("process").size() == 3; }, 20000));
  EXPECT_FALSE(results->resultsPanel->IsShown());
  EXPECT_TRUE(results->waitText->IsShown());

  // The three conversions come in from the service.
  server.Routes().ClearKnobs();
  server.Routes().ResumeHeld();
  ASSERT_TRUE(uitest::PumpUntil([&] { return results->resultsPanel->IsShown(); }, 30000));
  EXPECT_FALSE(results->waitText->IsShown());
  const std::string pre = ReadFileBytes("recording-pre.wav");
  EXPECT_EQ(ReadFileBytes("Maple.wav"), pre);  // the stand-in answers with the upload
  EXPECT_EQ(server.Routes().Requests("process").size(), 3u);
  EXPECT_EQ(ReadFileBytes("embedding.dat"), standin::RestRoutes::EmbeddingFor(pre));

  // "Original Recording" plays while a render thread pulls the player.
  std::atomic<int> finished{0};
  WavPlayer expected;
  ASSERT_TRUE(expected.LoadFile("recording-pre.wav"));
  const wxRect play = results->originalRow->playButtonRect;
  Click(results->originalRow, {play.x + play.width / 2, play.y + play.height / 2});
  ASSERT_TRUE(results->originalRow->playing);
  std::vector<float> played;
  std::thread render([&] {
    std::vector<float> block(320);
    while (!controller->micCheckPlaybackFinished) {
      controller->renderMicCheckPlayback(block.data(), block.size());
      played.insert(played.end(), block.begin(), block.end());
    }
    // The end is reported once; later buffers report nothing more.
    for (int i = 0; i < 5; ++i) controller->renderMicCheckPlayback(block.data(), block.size());
  });
  render.join();
  ASSERT_TRUE(uitest::PumpUntil([&] { return !results->originalRow->playing; }));
  const auto& want = expected.Samples();
  ASSERT_GE(played.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), played.begin()));
  EXPECT_GT(want.size(), 16000u);

  // Pick "Marble" and save it as the default.
  Click(results->rows[2], {200, 35});
  EXPECT_TRUE(results->rows[2]->selected);
  EXPECT_FALSE(results->rows[0]->selected);
  ClickButton(results->saveDefaultButton);
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->IsShown() && !results->IsShown(); }));
  EXPECT_TRUE(TrayOn(main));
  EXPECT_TRUE(main->accentSwitch->value);
  EXPECT_EQ(main->voiceCombo->selection, 2);
  EXPECT_EQ(controller->modelName, "marble_model");
  EXPECT_EQ(controller->getModelType(), 1);
  EXPECT_EQ(RegString("SelectedMode"), "accent");
  EXPECT_EQ(RegString("SelectedVoice"), "Marble");
}

TEST_F(MicCheckFlowTest, ASecondRecordingWaitsForTheFirstsUploads) {
  server.Routes().SetKnobs("process", {0, std::nullopt, 0, true});  // uploads held
  Click(recording->wiredSetupCheckBox->checkBox, {6, 6});
  RecordOnce(false);
  ASSERT_TRUE(uitest::PumpUntil([&] { return server.Routes().Requests("process").size() == 3; }, 20000));
  const std::string first = ReadFileBytes("recording-pre.wav");

  // "Record Again" while the first is still uploading.
  ClickButton(results->recordAgainButton);
  ASSERT_TRUE(uitest::PumpUntil([&] { return recording->IsShown() && !results->IsShown(); }));
  EXPECT_TRUE(TrayOn(recording));
  RecordOnce(false);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !controller->micCheckCapturing.load(); }));
  uitest::PumpFor(300);
  EXPECT_EQ(ReadFileBytes("recording-pre.wav"), first);
  EXPECT_EQ(server.Routes().Requests("speaker_embedding").size(), 1u);

  server.Routes().ClearKnobs();
  server.Routes().ReleaseHeld();
  ASSERT_TRUE(uitest::PumpUntil([&] { return log.Count(1, "Mic check recording stopped") == 2; }, 30000));
  const auto embeddings = server.Routes().Requests("speaker_embedding");
  ASSERT_EQ(embeddings.size(), 2u);
  EXPECT_EQ(embeddings[0].body, first);
  EXPECT_EQ(embeddings[1].body, ReadFileBytes("recording-pre.wav"));
  EXPECT_NE(embeddings[1].body, first);
  ASSERT_TRUE(uitest::PumpUntil([&] { return results->resultsPanel->IsShown(); }));
}

// The first mic check's conversions end while a second one waits to upload:
// their reports belong to the first and do not open the second's list.
TEST_F(MicCheckFlowTest, AnEarlierChecksResultsDoNotOpenTheNextList) {
  standin::RouteKnobs held;
  held.holdAnswer = true;
  server.Routes().SetKnobs("process", held);
  Click(recording->wiredSetupCheckBox->checkBox, {6, 6});
  RecordOnce(false);
  ASSERT_TRUE(uitest::PumpUntil([&] { return server.Routes().Requests("process").size() == 3; }, 20000));
  ClickButton(results->recordAgainButton);
  ASSERT_TRUE(uitest::PumpUntil([&] { return recording->IsShown() && !results->IsShown(); }));
  RecordOnce(false);
  EXPECT_FALSE(results->resultsPanel->IsShown());

  // The first check's three conversions answer; the second's uploads follow
  // and are held in turn.
  server.Routes().ResumeHeld();
  ASSERT_TRUE(uitest::PumpUntil([&] { return server.Routes().Requests("process").size() == 6; }, 20000));
  uitest::PumpFor(300);
  EXPECT_FALSE(results->resultsPanel->IsShown());
  EXPECT_TRUE(results->waitText->IsShown());

  server.Routes().ClearKnobs();
  server.Routes().ResumeHeld();
  ASSERT_TRUE(uitest::PumpUntil([&] { return results->resultsPanel->IsShown(); }, 30000));
  EXPECT_FALSE(results->waitText->IsShown());
  const auto process = server.Routes().Requests("process");
  EXPECT_TRUE(ReadFileBytes("Maple.wav") == process.back().body);  // the second check's sample
  EXPECT_TRUE(ReadFileBytes("recording-pre.wav") == process.back().body);
}

class MicCheckFlowFourVoicesTest : public MicCheckFlowTest {
 protected:
  MicCheckFlowFourVoicesTest() {
    voices.push_back({4, "Birch", "CA", "birch_model"});
    app.voiceList = voices;
    gServiceSettings.uploadTimeouts = {2000, 3000};
  }
};

// One of four voices never gets its reply: once its upload has timed out the
// list opens with the three that converted.
TEST_F(MicCheckFlowFourVoicesTest, OneFailingVoiceStillOpensTheList) {
  server.Routes().SetKnobs("process/maple_model", {0, std::nullopt, 0, true});  // never answers
  Click(recording->wiredSetupCheckBox->checkBox, {6, 6});
  RecordOnce(false);
  ASSERT_TRUE(uitest::PumpUntil([&] { return server.Routes().Requests("process").size() == 4; }, 20000));
  ASSERT_TRUE(uitest::PumpUntil([&] { return results->resultsPanel->IsShown(); }, 30000));
  EXPECT_FALSE(results->waitText->IsShown());
  EXPECT_FALSE(results->waitSpinner->IsShown());
  EXPECT_TRUE(log.Has(3, "Voice conversion failed for model: maple_model. Output file: Maple.wav. Error: Networking "
                         "error: Timeout was reached"));
  ASSERT_EQ(results->rows.size(), 5u);
  for (size_t i = 0; i < results->rows.size(); ++i)
    EXPECT_EQ(results->rows[i]->playable, i != 1) << results->rows[i]->GetLabel();
  uitest::PumpFor(100);
  const wxImage shot = uitest::Screenshot(results, "results_one_of_four_failed");
  // The failed row shows no play button: its place is the row's fill.
  SpecialRadioButton* failed = results->rows[1];
  SpecialRadioButton* converted = results->rows[0];
  const wxRect play = failed->playButtonRect;
  const wxPoint centre(play.x + play.width / 2, play.y + play.height / 2);
  const wxColour fill(250, 250, 250);
  EXPECT_EQ(uitest::Pixel(shot, InFrame(failed, centre).x, InFrame(failed, centre).y).GetRGB(), fill.GetRGB());
  EXPECT_NE(uitest::Pixel(shot, InFrame(converted, centre).x, InFrame(converted, centre).y).GetRGB(), fill.GetRGB());
  RecordProperty("results_one_of_four_failed", DescribeTexts(results));

  // A click where its play button would be plays nothing; the others play.
  Click(failed, centre);
  uitest::PumpFor(100);
  EXPECT_FALSE(failed->playing);
  EXPECT_EQ(results->playingRow, nullptr);
  Click(converted, centre);
  ASSERT_TRUE(uitest::PumpUntil([&] { return converted->playing; }));
  EXPECT_FALSE(controller->micCheckPlaybackFinished.load());
}

}  // namespace
