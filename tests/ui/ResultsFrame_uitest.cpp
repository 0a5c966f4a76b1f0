// The results frame: layout of the rows, the wait for the conversions,
// playback through the Controller's player, Save Default, and reports that
// arrive after the frame is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "UiHarness.h"
#include "media/WavPlayer.h"
#include "media/WavRecorder.h"
#include "platform/win32/Registry.h"
#include "platform/win32/WinError.h"
#include "tests/ui/FrameFixture.h"
#include "ui/AppRegistry.h"
#include "ui/controls/OwnerDrawn.h"
#include "ui/controls/Special.h"
#include "ui/MainFrame.h"
#include "ui/ResultsFrame.h"

namespace {

void WriteWav(const std::string& name, size_t samples, float value) {
  WavRecorder r;
  r.Start();
  r.Append(std::vector<float>(samples, value));
  r.recording = false;
  ASSERT_TRUE(r.Save(name, false));
}

class ResultsFrameTest : public FrameFixture {
 protected:
  ResultsFrameTest() {
    voices[2].name = "Zo\u00eb";  // a non-ASCII voice name
    frame = new ResultsFrame(controller, voices, "accent", "Maple");
  }
  ~ResultsFrameTest() override {
    DestroyFrame(main);
    DestroyFrame(frame);
  }
  void Play(SpecialRadioButton* row) {
    wxCommandEvent e(EVT_RADIO_PLAY_CLICKED, row->GetId());
    e.SetEventObject(row);
    row->ProcessWindowEvent(e);
  }
  // Pulls the player as the render thread does; returns the samples until
  // the end of the playback.
  std::vector<float> Render(int maxBlocks) {
    std::vector<float> all, block(320);
    for (int i = 0; i < maxBlocks && !controller->micCheckPlaybackFinished; ++i) {
      controller->renderMicCheckPlayback(block.data(), block.size());
      all.insert(all.end(), block.begin(), block.end());
    }
    return all;
  }
  ResultsFrame* frame;
  MainFrame* main = nullptr;
};

TEST_F(ResultsFrameTest, RowsAndScrollFromMeasuredHeaders) {
  const int hA = frame->accentHeader->GetSize().y;
  const int hD = frame->denoiseHeader->GetSize().y;
  ASSERT_GT(hA, 0);
  ASSERT_EQ(frame->rows.size(), 4u);
  EXPECT_EQ(frame->entryCount.load(), 4);
  EXPECT_EQ(frame->accentHeader->GetParent(), frame->resultsPanel);
  EXPECT_EQ(frame->accentHeader->GetPosition(), wxPoint(34, 0));
  int y = hA + 10;
  for (size_t i = 0; i < 3; ++i, y += 80) EXPECT_EQ(frame->rows[i]->GetPosition(), wxPoint(34, y)) << i;
  EXPECT_EQ(frame->denoiseHeader->GetPosition(), wxPoint(34, y));
  EXPECT_EQ(frame->rows[3]->GetPosition(), wxPoint(34, y + hD + 10));
  EXPECT_EQ(frame->rows[3]->GetLabel(), "Noise Cancellation");
  EXPECT_EQ(frame->rows[2]->GetLabel(), wxString::FromUTF8("Zo\u00eb"));
  EXPECT_EQ(frame->rows[0]->subtitle, "US");
  const int content = hA + hD + 80 * 4 + 29;
  EXPECT_EQ(frame->resultsPanel->contentSize.y, content);
  EXPECT_DOUBLE_EQ(frame->resultsPanel->scrollRatio, std::max(1.0, (content - 257) / 227.0));
  // The saved voice is matched exactly: "Maple" is row 1.
  EXPECT_TRUE(frame->rows[1]->selected);
  EXPECT_FALSE(frame->rows[0]->selected);
  EXPECT_FALSE(frame->originalRow->modified);
}

// The list opens once every voice of the awaited mic check has reported,
// converted or not, from any thread. Reports of an earlier check do not
// count, and a voice that did not convert is not offered for playing.
TEST_F(ResultsFrameTest, WaitEndsWhenEveryVoiceOfTheCheckHasReported) {
  const int earlier = controller->beginMicCheck();
  const int check = controller->beginMicCheck();
  frame->Activate({"NewRecording"});
  EXPECT_TRUE(frame->IsShown());
  EXPECT_FALSE(frame->resultsPanel->IsShown());
  EXPECT_TRUE(frame->waitText->IsShown());
  EXPECT_TRUE(frame->waitSpinner->IsShown());
  EXPECT_TRUE(frame->waitSpinner->IsPlaying());
  auto report = [this](int from, size_t voice, long code) {
    frame->OnVoiceConversionResult({from, voice, voices[voice].name + ".wav", code});
  };
  auto reportAll = [&](std::vector<std::pair<size_t, long>> voiceCodes, int from) {
    std::vector<std::thread> reporters;
    for (const auto& [voice, code] : voiceCodes)
      reporters.emplace_back([&report, from, voice = voice, code = code] { report(from, voice, code); });
    for (auto& t : reporters) t.join();
  };
  // The earlier check's three voices end while this one waits.
  reportAll({{0, 200}, {1, 200}, {2, 200}}, earlier);
  uitest::PumpFor(100);
  EXPECT_FALSE(frame->resultsPanel->IsShown());
  // This check's: one converted, one answered 500.
  reportAll({{0, 200}, {1, 500}}, check);
  uitest::PumpFor(100);
  EXPECT_FALSE(frame->resultsPanel->IsShown());
  // The last one got no reply at all.
  reportAll({{2, 0}}, check);
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->resultsPanel->IsShown(); }));
  EXPECT_FALSE(frame->waitText->IsShown());
  EXPECT_FALSE(frame->waitSpinner->IsShown());
  EXPECT_FALSE(frame->waitSpinner->IsPlaying());
  EXPECT_TRUE(frame->rows[0]->playable);
  EXPECT_FALSE(frame->rows[1]->playable);
  EXPECT_FALSE(frame->rows[2]->playable);
  EXPECT_TRUE(frame->rows[3]->playable);
  EXPECT_TRUE(frame->originalRow->playable);

  // A play click on a voice that did not convert plays nothing.
  Play(frame->rows[1]);
  EXPECT_FALSE(frame->rows[1]->playing);
  EXPECT_EQ(frame->playingRow, nullptr);
  EXPECT_TRUE(controller->micCheckPlaybackFinished.load());
  EXPECT_FALSE(log.Has(1, "User requested to replay mic check recording"));

  // The next recording's reports set the rows again.
  const int next = controller->beginMicCheck();
  frame->Activate({"NewRecording"});
  EXPECT_FALSE(frame->resultsPanel->IsShown());
  reportAll({{0, 200}, {1, 200}, {2, 200}}, next);
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->resultsPanel->IsShown(); }));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(frame->rows[i]->playable) << i;
}

TEST_F(ResultsFrameTest, PlaybackFollowsTheRows) {
  WriteWav("recording-pre.wav", 1000, 0.5f);
  WriteWav("Maple.wav", 700, 0.25f);
  WriteWav("Zo\u00eb.wav", 500, -0.25f);
  // The report the Controller gives once before any playback changes nothing.
  Render(1);
  uitest::PumpFor(30);
  EXPECT_EQ(frame->playingRow, nullptr);

  Play(frame->originalRow);
  EXPECT_TRUE(frame->originalRow->playing);
  EXPECT_TRUE(log.Has(1, "User requested to replay mic check recording"));
  // Another row's play switches the playback.
  Play(frame->rows[2]);
  EXPECT_FALSE(frame->originalRow->playing);
  EXPECT_TRUE(frame->rows[2]->playing);
  std::vector<float> played = Render(1);
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played[0], -0.25f);  // from "Zoë.wav"
  // The same row again stops it, without a finished report.
  Play(frame->rows[2]);
  EXPECT_FALSE(frame->rows[2]->playing);
  EXPECT_TRUE(log.Has(1, "User requested to stop mic check playback"));
  EXPECT_TRUE(controller->micCheckPlaybackFinished.load());
  EXPECT_FALSE(controller->micCheckPlaybackNotify.load());

  // A playback that runs to its end turns the row off through one report.
  Play(frame->rows[1]);
  played = Render(100);
  EXPECT_EQ(played.size(), 3u * 320u);
  EXPECT_EQ(played[699], 0.25f);
  EXPECT_EQ(played[700], 0.0f);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !frame->rows[1]->playing; }));

  // A missing file ends at once ("Noise Cancellation" before any recording).
  Play(frame->rows[3]);
  EXPECT_TRUE(frame->rows[3]->playing);
  Render(2);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !frame->rows[3]->playing; }));
}

TEST_F(ResultsFrameTest, SaveDefaultLeadsTheMainFrame) {
  main = new MainFrame(controller, frame, false, voices, "accent", "Cedar", false);
  frame->mainFrame = main;
  struct Case {
    int row;
    bool unopenable;
    std::string mode, voice;  // stored (unchanged when unopenable)
    bool accent, denoise;
    std::string model;
  };
  const Case cases[] = {
      {3, false, "denoise", "Noise Cancellation", false, true, ""},
      {2, false, "accent", "Zo\u00eb", true, false, "marble_model"},
      {3, true, "accent", "Zo\u00eb", false, true, ""},
      {0, true, "accent", "Zo\u00eb", true, false, "cedar_model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_TRUE(uitest::ShowAndWait(frame));
    for (auto* r : frame->rows) r->selected = false;
    frame->rows[c.row]->selected = true;
    if (c.unopenable)
      win32_standin::SetRegistryOpenFailure(HKEY_CURRENT_USER, app_registry::kAppKey, ERROR_ACCESS_DENIED);
    ClickMiddle(frame->saveDefaultButton);
    ASSERT_TRUE(uitest::PumpUntil([&] { return main->IsShown() && !frame->IsShown(); }));
    win32_standin::ClearRegistryFailures();
    EXPECT_EQ(RegString("SelectedMode"), c.mode);
    EXPECT_EQ(RegString("SelectedVoice"), c.voice);
    EXPECT_EQ(main->accentSwitch->value, c.accent);
    EXPECT_EQ(main->denoiseOnlySwitch->value, c.denoise);
    EXPECT_EQ(controller->modelName, c.model);
    EXPECT_EQ(main->GetPosition(), frame->GetPosition());
    main->Hide();
  }
}

// The user changes the voice or the mode in the main frame after start-up,
// then opens the results: the list marks what is in use now, so that "Save
// Default" without another choice keeps it.
TEST_F(ResultsFrameTest, ShownFromAnotherFrameItMarksTheOptionInUse) {
  // Started with "Maple" saved, as the application object sets it up.
  controller->setModelType(1);
  controller->setModelName("maple_model");
  main = new MainFrame(controller, frame, false, voices, "accent", "Maple", false);
  frame->mainFrame = main;
  auto pickVoice = [&](int index) {
    main->voiceCombo->SetSelection(index);
    wxCommandEvent selected(wxEVT_COMBOBOX, main->voiceCombo->GetId());
    selected.SetInt(index);
    selected.SetEventObject(main->voiceCombo);
    main->voiceCombo->ProcessWindowEvent(selected);
  };
  auto selectedRows = [&] {
    std::string out;
    for (auto* r : frame->rows)
      if (r->selected) out += (out.empty() ? "" : ",") + r->GetLabel().ToStdString(wxConvUTF8);
    return out;
  };
  struct Case {
    const char* name;
    std::function<void()> inMain;
    std::string marked;  // and what "Save Default" stores
    std::string mode;
  };
  const Case cases[] = {
      {"another voice", [&] { pickVoice(2); }, "Zo\u00eb", "accent"},
      {"denoise only", [&] { ClickMiddle(main->denoiseOnlySwitch); }, "Noise Cancellation", "denoise"},
      // The accent switch takes the stored voice, here "Noise Cancellation",
      // which names no voice: the first voice.
      {"back to accent", [&] { ClickMiddle(main->accentSwitch); }, "Cedar", "accent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(uitest::ShowAndWait(main));
    c.inMain();
    uitest::PumpFor(50);
    ClickMiddle(main->compareVoicesButton);
    ASSERT_TRUE(uitest::PumpUntil([&] { return frame->IsShown() && !main->IsShown(); }));
    EXPECT_EQ(selectedRows(), c.marked);
    ClickMiddle(frame->saveDefaultButton);
    ASSERT_TRUE(uitest::PumpUntil([&] { return main->IsShown() && !frame->IsShown(); }));
    EXPECT_EQ(RegString("SelectedMode"), c.mode);
    EXPECT_EQ(RegString("SelectedVoice"), c.marked);
    main->Hide();
  }

  // Hidden to the notification area and brought back, the frame keeps the
  // row the user selected.
  ASSERT_TRUE(uitest::ShowAndWait(main));
  ClickMiddle(main->compareVoicesButton);
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->IsShown() && !main->IsShown(); }));
  ClickOn(frame->rows[0], {200, 35});
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->rows[0]->selected; }));
  frame->Hide();
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  EXPECT_EQ(selectedRows(), "Cedar");
  uitest::Screenshot(frame, "results_option_in_use");
}

TEST_F(ResultsFrameTest, ReportsAfterTheFrameIsGoneAreHarmless) {
  // Render and conversion reports keep coming from other threads while the
  // frame is destroyed; none may reach it afterwards.
  WriteWav("recording-pre.wav", 320, 0.5f);
  std::atomic<bool> stop{false};
  std::thread render([&] {
    std::vector<float> block(320);
    while (!stop) {
      controller->renderMicCheckPlayback(block.data(), block.size());
      controller->startMicCheckPlayback("recording-pre.wav");
    }
  });
  std::thread conversions([&] {
    while (!stop) {
      // What a conversion task does: it reaches the slot through the Controller.
      controller->sendMicCheckRecording("recording-pre.wav", controller->latestMicCheck());
    }
  });
  uitest::PumpFor(200);
  frame->Destroy();
  uitest::PumpFor(200);
  frame = nullptr;
  stop = true;
  render.join();
  conversions.join();
}

TEST_F(ResultsFrameTest, Screenshots) {
  WriteWav("recording-pre.wav", 16000, 0.1f);
  frame->Activate({"NewRecording"});
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  uitest::PumpFor(200);
  const wxImage waiting = uitest::Screenshot(frame, "results_waiting");
  const std::vector<ColourProbe> common = {
      {"record again", InFrame(frame->recordAgainButton, {75, 4}), wxColour(244, 54, 63)},
      {"save default", InFrame(frame->saveDefaultButton, {10, 27}), wxColour(42, 115, 255)},
      {"original row", InFrame(frame->originalRow, {200, 8}), wxColour(250, 250, 250)},
  };
  ExpectColours(waiting, common, "results_waiting");
  ExpectTexts({{frame->waitText, "Please Wait...", frame->waitText->GetPosition()},
               {frame->stepCaption, "Step 2", {34, 120}}},
              "results_waiting");
  EXPECT_EQ(frame->waitText->GetPosition().x, 225 - frame->waitText->GetSize().x / 2);
  RecordProperty("results_waiting", DescribeTexts(frame));
  ExpectTextsFit(frame, "results_waiting");

  for (size_t i = 0; i < 3; ++i) frame->OnVoiceConversionResult({0, i, voices[i].name + ".wav", 200});
  ASSERT_TRUE(uitest::PumpUntil([&] { return frame->resultsPanel->IsShown(); }));
  uitest::PumpFor(100);
  const wxImage listing = uitest::Screenshot(frame, "results_listing");
  ExpectColours(listing, common, "results_listing");
  ExpectColours(listing,
                {{"first row", InFrame(frame->rows[0], {200, 8}), wxColour(250, 250, 250)},
                 {"scroll thumb", InFrame(frame->resultsPanel, {445, 10}), wxColour(0, 189, 80)}},
                "results_listing");
  ExpectTexts({{frame->accentHeader, "SOFTEN ACCENT && DENOISE", {34, 0}}}, "results_listing");
  RecordProperty("results_listing", DescribeTexts(frame));
  ExpectTextsFit(frame, "results_listing");

  Play(frame->originalRow);
  uitest::PumpFor(100);
  const wxImage playing = uitest::Screenshot(frame, "results_playing");
  ExpectColours(playing, common, "results_playing");
  EXPECT_TRUE(frame->originalRow->playing);
  Play(frame->originalRow);
}

// The list is taller than its panel: "Noise Cancellation" starts below the
// fold. The wheel brings it into view, over the panel's margin as over the
// rows, and takes the list back to its recorded top.
TEST_F(ResultsFrameTest, WheelScrollsTheListToItsLastRowAndBack) {
  SpecialScrollBar* list = frame->resultsPanel;
  auto contentOffset = [list] { return static_cast<int>(std::ceil(list->thumbY * list->scrollRatio)); };
  SpecialRadioButton* last = frame->rows.back();
  ASSERT_EQ(last->GetLabel(), "Noise Cancellation");
  const wxPoint lastOrigin = last->GetPosition();
  const wxPoint firstOrigin = frame->rows[0]->GetPosition();
  const int H = list->GetSize().y;
  ASSERT_GT(lastOrigin.y + last->GetSize().y, H) << "the last row starts out below the fold";
  ASSERT_TRUE(uitest::ShowAndWait(frame));
  uitest::PumpFor(100);
  uitest::Screenshot(frame, "results_wheel_top");

  // Towards the user, over the left margin of the panel (no row there).
  const wxPoint margin = uitest::ScreenPoint(list, wxPoint(10, 120));
  auto lastInView = [&] {
    const int top = last->GetPosition().y;
    return top >= 0 && top + last->GetSize().y <= H;
  };
  int notches = 0;
  while (!lastInView() && notches < 10) {
    uitest::Wheel(margin, -1);
    ++notches;
    ASSERT_TRUE(uitest::PumpUntil([&] { return list->thumbY > 0; }, 3000)) << "the first notch moves the list";
  }
  EXPECT_TRUE(lastInView()) << "after " << notches << " notches the last row is at " << last->GetPosition().y;
  EXPECT_LE(notches, 4);
  const int offset = contentOffset();
  EXPECT_EQ(last->GetPosition(), lastOrigin - wxPoint(0, offset));
  EXPECT_EQ(frame->rows[0]->GetPosition(), firstOrigin - wxPoint(0, offset));
  // Further notches stop where the content ends.
  uitest::Wheel(margin, -3);
  EXPECT_LE(contentOffset(), std::max(offset, list->contentSize.y - H));
  EXPECT_TRUE(lastInView());
  uitest::PumpFor(100);
  const wxImage scrolled = uitest::Screenshot(frame, "results_wheel_last_row");
  ExpectColours(scrolled,
                {{"last row", InFrame(last, {200, 8}), wxColour(250, 250, 250)},
                 {"last row's foot", InFrame(last, {200, 66}), wxColour(250, 250, 250)},
                 {"thumb moved down", InFrame(list, {445, list->thumbY + 15}), wxColour(0, 189, 80)},
                 {"thumb's old place", InFrame(list, {445, 5}), wxColour(255, 255, 255)}},
                "results_wheel_last_row");

  // Away from the user, over a row: back to the top.
  const wxPoint overRow = uitest::ScreenPoint(last, wxPoint(200, 35));
  uitest::Wheel(overRow, 10);
  ASSERT_TRUE(uitest::PumpUntil([&] { return list->thumbY == 0; }, 3000)) << list->thumbY;
  EXPECT_EQ(last->GetPosition(), lastOrigin);
  EXPECT_EQ(frame->rows[0]->GetPosition(), firstOrigin);
  uitest::PumpFor(100);
  const wxImage back = uitest::Screenshot(frame, "results_wheel_back_at_top");
  ExpectColours(back, {{"thumb at the top", InFrame(list, {445, 5}), wxColour(0, 189, 80)}},
                "results_wheel_back_at_top");
}

}  // namespace
