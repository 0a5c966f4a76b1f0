// The whole program end to end, as a user meets it: started through
// scripts/launch on a simulated world whose microphone speaks, driven only by
// clicks on the display, answered boxes and the world's control socket. The
// mic check records and saves a voice, the voice streams through the stand-in
// service into the virtual microphone, an unplugged microphone is replaced,
// and the tray menu ends the program.
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/colour.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ProgramRun.h"
#include "ScreenWindows.h"
#include "SimControl.h"
#include "UiHarness.h"

// Xlib last: its macros (None, Status) clash with the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace screen;

constexpr char kTitle[] = "Quorvel.ai PC App";
constexpr int kFrameWidth = 450, kFrameHeight = 745;
constexpr int kContentTop = 25;  // the content panel's top inside the frame

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

wxColour ScreenPixel(wxPoint p) { return uitest::Pixel(uitest::GrabScreen(wxRect(p, wxSize(1, 1))), 0, 0); }

// Right end of the dark (text) pixels in a rectangle of the screen; -1 for none.
int TextRight(const wxRect& area) {
  const wxImage image = uitest::GrabScreen(area);
  int right = -1;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x)
      if (image.GetRed(x, y) < 110 && image.GetGreen(x, y) < 110 && image.GetBlue(x, y) < 110)
        right = std::max(right, x);
  return right;
}

// The frames the stand-in service received so far, from its last report
// line ("... frames_received=N ..."); 0 before the first.
int64_t FramesReceived(const std::string& serviceLog) {
  const size_t at = serviceLog.rfind("frames_received=");
  return at == std::string::npos ? 0 : std::atoll(serviceLog.c_str() + at + 16);
}

// ---- audio ------------------------------------------------------------------

struct Pcm {
  uint32_t rate = 0;
  std::vector<float> samples;
};

// 16-bit mono PCM WAV.
Pcm ReadWav(const fs::path& path) {
  const std::string bytes = ReadAll(path);
  Pcm pcm;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return pcm;
  uint16_t channels = 0, bits = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const size_t size = std::min<size_t>(u32(at + 4), bytes.size() - at - 8);
    if (id == "fmt " && size >= 16) {
      channels = u16(at + 10);
      pcm.rate = u32(at + 12);
      bits = u16(at + 22);
    } else if (id == "data" && channels == 1 && bits == 16) {
      for (size_t i = 0; i + 1 < size; i += 2) {
        int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + i, 2);
        pcm.samples.push_back(s / 32768.0f);
      }
    }
    at += 8 + size + (size & 1);
  }
  return pcm;
}

// Level in dBFS of each 20 ms frame (floor -100).
std::vector<double> Envelope(const std::vector<float>& s, uint32_t rate) {
  const size_t frame = rate / 50;
  std::vector<double> out;
  for (size_t at = 0; at + frame <= s.size(); at += frame) {
    double energy = 0;
    for (size_t i = at; i < at + frame; ++i) energy += double(s[i]) * s[i];
    out.push_back(std::max(-100.0, 10 * std::log10(energy / frame + 1e-20)));
  }
  return out;
}

double Correlation(const std::vector<double>& a, const std::vector<double>& b, size_t offset, size_t n) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[offset + i];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[offset + i] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

double Rms(const std::vector<float>& s, size_t from, size_t n) {
  double energy = 0;
  for (size_t i = from; i < from + n; ++i) energy += double(s[i]) * s[i];
  return std::sqrt(energy / std::max<size_t>(n, 1));
}

struct Comparison {
  double correlation = 0;
  double levelDb = 0;              // recording against input, at the best lag
  double silentWhileSpeaking = 1;  // share of speaking input frames the recording left silent
  size_t speakingFrames = 0;
};

// The recording (its first `skipSeconds` left out) against the looped input:
// the lag where the 20 ms envelopes agree best, first in frames, then to the
// millisecond around it.
Comparison Compare(const Pcm& input, const Pcm& recording, double skipSeconds) {
  Comparison result;
  const size_t skip = static_cast<size_t>(skipSeconds * recording.rate);
  const size_t frame = recording.rate / 50, step = recording.rate / 1000;
  if (input.rate != recording.rate || recording.samples.size() <= skip + recording.rate) return result;
  const std::vector<float> recorded(recording.samples.begin() + skip, recording.samples.end());
  std::vector<float> looped;
  while (looped.size() < recorded.size() + 2 * input.samples.size() + frame)
    looped.insert(looped.end(), input.samples.begin(), input.samples.end());
  const std::vector<double> rec = Envelope(recorded, recording.rate);
  const std::vector<double> in = Envelope(looped, input.rate);
  const size_t loopFrames = input.samples.size() / frame + 1;
  size_t coarse = 0;
  double best = -2;
  for (size_t lag = 0; lag <= loopFrames && lag + rec.size() <= in.size(); ++lag) {
    const double c = Correlation(rec, in, lag, rec.size());
    if (c > best) best = c;
    if (c == best) coarse = lag;
  }
  size_t offset = coarse * frame;
  std::vector<double> aligned(in.begin() + coarse, in.begin() + coarse + rec.size());
  for (size_t at = coarse * frame > frame ? coarse * frame - frame : 0; at <= coarse * frame + frame; at += step) {
    std::vector<double> e = Envelope(std::vector<float>(looped.begin() + at, looped.begin() + at + rec.size() * frame),
                                     input.rate);
    const double c = Correlation(rec, e, 0, rec.size());
    if (c > best) {
      best = c;
      offset = at;
      aligned = std::move(e);
    }
  }
  result.correlation = best;
  result.levelDb = 20 * std::log10(Rms(recorded, 0, rec.size() * frame) / Rms(looped, offset, rec.size() * frame));
  // The input speaks where it is within 30 dB of its loudest frame, here
  // and for 40 ms either side (so that an onset or an end a few
  // milliseconds apart is not taken for a gap); the recording is silent
  // below -60 dBFS.
  const double peak = *std::max_element(aligned.begin(), aligned.end());
  size_t silent = 0;
  for (size_t i = 2; i + 2 < rec.size(); ++i) {
    bool speaking = true;
    for (size_t j = i - 2; j <= i + 2; ++j) speaking = speaking && aligned[j] >= peak - 30;
    if (!speaking) continue;
    ++result.speakingFrames;
    if (rec[i] < -60) ++silent;
  }
  result.silentWhileSpeaking = result.speakingFrames ? double(silent) / result.speakingFrames : 1;
  return result;
}

// ---- the test ---------------------------------------------------------------

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(QV_E2E_WORK_DIR) / std::to_string(getpid());
    fs::remove_all(root);
    fs::create_directories(root / "build" / "ui");
    fs::create_directories(root / "build" / "tools");
    // A program folder of the test's own: the mic check writes its files
    // ("embedding.dat", the recordings, the voices) there.
    std::error_code ec;
    fs::create_hard_link(QV_APP_PROGRAM, root / "build" / "ui" / "quorvel_ai_app", ec);
    if (ec) fs::copy_file(QV_APP_PROGRAM, root / "build" / "ui" / "quorvel_ai_app");
    fs::create_symlink(QV_STANDIN_SERVICE_PROGRAM, root / "build" / "tools" / "standin_service");
    home = root / "home";
    fs::create_directories(home / ".config");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root);
  }

  wxPoint Content(int x, int y) const { return frame + wxPoint(x, kContentTop + y); }
  // The frame shown now (all four share the title; one is viewable).
  std::optional<TopWindow> ShownFrame(int timeoutMs = 30000) {
    return WaitForWindow([](const TopWindow& w) { return w.name == kTitle && w.rect.width == kFrameWidth; },
                         timeoutMs);
  }
  void Shot(const std::string& name) { SaveScreen(wxRect(frame, wxSize(kFrameWidth, kFrameHeight)), name); }
  bool WaitForPixel(wxPoint p, int r, int g, int b, int timeoutMs) {
    return uitest::PumpUntil([&] { return Near(ScreenPixel(p), r, g, b); }, timeoutMs);
  }

  fs::path root, home;
  wxPoint frame;
};

TEST_F(EndToEnd, MicCheckSavesAVoiceThatStreamsThenADeviceChangeAndTrayQuit) {
  // The microphone's speech, made now, 16 kHz mono with a pause at its end.
  const fs::path speech = root / "speech.wav";
  const std::string make = "espeak-ng -v en-us -s 150 -w '" + (root / "raw.wav").string() +
                           "' 'Thank you for calling, my name is Alex, and I will be assisting you today.' &&"
                           " sox '" + (root / "raw.wav").string() + "' -r 16000 -c 1 -b 16 '" + speech.string() +
                           "' pad 0 0.4";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const Pcm input = ReadWav(speech);
  ASSERT_EQ(input.rate, 16000u);
  ASSERT_GT(input.samples.size(), 16000u * 3);

  const std::string scenario =
      nlohmann::json{{"microphones",
                      {{{"id", "mic-desk"}, {"name", "Desk Mic"}, {"wav", speech.string()}, {"default", true}},
                       {{"id", "mic-usb"}, {"name", "USB Headset Microphone"}, {"tone_hz", 300}}}},
                     {"speakers", {{{"id", "spk-1"}, {"name", "Speakers"}, {"default", true}}}}}
          .dump();
  ASSERT_FALSE(fs::exists(root / "build" / "ui" / "embedding.dat"));

  const pid_t trayHost = uitest::StartTrayHost();
  ASSERT_NE(trayHost, 0) << "trayer did not start";
  const std::string control = (root / "run" / "world.sock").string();
  ProgramRun::Options launch;
  launch.program = QV_LAUNCH_SCRIPT;
  launch.control = control;
  launch.terminateFirst = true;
  launch.env = {"BUILD_DIR=" + (root / "build").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
                "QV_LAUNCH_LOG=" + (root / "service.log").string()};
  ProgramRun program(home, scenario, "program.log", launch);
  ASSERT_GT(program.pid(), 0);

  // The first frame is the recording frame (no embedding yet), centred on
  // the work area by the tray icon's first add.
  ASSERT_TRUE(program.WaitForOutput("Capturing has been started.", std::chrono::seconds(60))) << program.Output();
  std::optional<TopWindow> shown = ShownFrame();
  ASSERT_TRUE(shown) << program.Output();
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const wxSize screen(DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display)));
  frame = shown->rect.GetPosition();
  EXPECT_EQ(frame, wxPoint(screen.x / 2 - kFrameWidth / 2, screen.y / 2 - kFrameHeight / 2));
  uitest::PumpFor(300);
  Shot("e2e_1_recording_frame");

  // Step 1: confirm the set-up, start, wait through the countdown and ten
  // seconds of speech, stop.
  const wxPoint start = Content(34 + 20, 332 + 26);
  uitest::Click(Content(34 + 12, 208 + 17));
  ASSERT_TRUE(WaitForPixel(start, 0, 189, 80, 10000)) << "the start button turns green once the box is checked";
  uitest::Click(start);
  ASSERT_TRUE(program.WaitForOutput("User started mic check", std::chrono::seconds(15))) << program.Output();
  ASSERT_TRUE(WaitForPixel(start, 252, 134, 140, 5000)) << "recording, not yet stoppable";
  Shot("e2e_2_recording");
  ASSERT_TRUE(WaitForPixel(start, 244, 54, 63, 30000)) << "stoppable after ten seconds";
  uitest::Click(start);
  ASSERT_TRUE(program.WaitForOutput("Mic check recording stopped", std::chrono::seconds(15))) << program.Output();

  // Step 2: the results list once every voice came back; the second voice
  // is chosen and saved.
  const int column = 34 + 300;  // inside every row, clear of its texts and marks
  int firstRow = -1;
  ASSERT_TRUE(uitest::PumpUntil(
      [&] {
        const wxImage strip = uitest::GrabScreen(wxRect(Content(column, 318), wxSize(1, 120)));
        for (int y = 0; y < strip.GetHeight(); ++y)
          if (Near(uitest::Pixel(strip, 0, y), 250, 250, 250, 1)) return (firstRow = 318 + y) >= 0;
        return false;
      },
      60000))
      << "the results list shows\n"
      << program.Output();
  uitest::PumpFor(300);
  Shot("e2e_3_results");
  EXPECT_TRUE(fs::exists(root / "build" / "ui" / "embedding.dat"));
  uitest::Click(Content(34 + 200, firstRow + 80 + 30));  // the second voice row
  uitest::PumpFor(200);
  Shot("e2e_4_results_second_voice");
  uitest::Click(Content(34 + 191, 590 + 27));  // "Save Default"
  ASSERT_TRUE(WaitForPixel(Content(34 + 20, 575 + 27), 42, 115, 255, 15000)) << "the main frame shows";
  const std::string registry = ReadAll(home / ".config" / "win32-registry" / "HKCU.json");
  EXPECT_NE(registry.find("Oliver"), std::string::npos) << registry;
  EXPECT_TRUE(program.WaitForOutput("Model name changed to: accent-en-gb", std::chrono::seconds(10)))
      << program.Output();

  // The recording application starts on the virtual microphone: the voice
  // streams through the service, the features are ready, a signal icon shows.
  const int64_t framesBefore = FramesReceived(ReadAll(root / "service.log"));
  ASSERT_EQ(uitest::SimCommand(control, "record-start"), "ok");
  const auto recordingStarted = Clock::now();
  const wxPoint featuresIcon = Content(361 + 4, 33 + 15);
  // A second of the stream (50 frames) has reached the service.
  EXPECT_TRUE(
      uitest::PumpUntil([&] { return FramesReceived(ReadAll(root / "service.log")) >= framesBefore + 50; }, 30000))
      << "the service receives the stream\n" << ReadAll(root / "service.log");
  const double streamingAfter = std::chrono::duration<double>(Clock::now() - recordingStarted).count();
  const std::string log = program.Output();
  const size_t connection = log.rfind("Server connected: ");
  ASSERT_NE(connection, std::string::npos) << log;
  EXPECT_EQ(log.compare(connection, 21, "Server connected: YES"), 0) << "the program is connected";
  // The features icon shows its READY look (green), a signal icon shows.
  EXPECT_TRUE(WaitForPixel(featuresIcon, 0, 189, 80, 30000)) << "the features icon is on";
  EXPECT_TRUE(uitest::PumpUntil(
      [&] {
        const wxColour bar = ScreenPixel(Content(325 + 16, 35 + 20));
        return Near(bar, 0, 189, 80) || Near(bar, 255, 140, 20) || Near(bar, 255, 165, 0) || Near(bar, 244, 54, 63);
      },
      30000))
      << "a signal icon shows";
  uitest::PumpFor(300);
  Shot("e2e_5_main_frame_streaming");
  // Ten seconds of the streamed voice heard on the virtual microphone,
  // compared from one second after the service had received a second of
  // it (past the buffer resets that follow a connection).
  uitest::PumpFor(10000);
  const fs::path recorded = root / "recorded.wav";
  ASSERT_EQ(uitest::SimCommand(control, "record-stop " + recorded.string()), "ok");
  const Comparison c = Compare(input, ReadWav(recorded), streamingAfter + 1.0);
  RecordProperty("envelope_correlation", std::to_string(c.correlation));
  RecordProperty("level_db", std::to_string(c.levelDb));
  RecordProperty("silent_while_speaking", std::to_string(c.silentWhileSpeaking));
  std::printf("e2e: streaming_after_s=%.2f envelope_correlation=%.3f level_db=%.2f silent_while_speaking=%.4f "
              "speaking_frames=%zu\n",
              streamingAfter, c.correlation, c.levelDb, c.silentWhileSpeaking, c.speakingFrames);
  EXPECT_GE(c.correlation, 0.8);
  EXPECT_LE(std::abs(c.levelDb), 10.0);
  EXPECT_LT(c.silentWhileSpeaking, 0.02);
  EXPECT_GT(c.speakingFrames, 100u);
  EXPECT_GT(FramesReceived(ReadAll(root / "service.log")), framesBefore + 200) << "the service received ten seconds";

  // The chosen microphone is unplugged: the warning, and once it is
  // answered the other microphone's name on the main frame.
  const wxRect label(Content(34, 528), wxSize(195, 20));
  const int nameBefore = TextRight(label);
  ASSERT_EQ(uitest::SimCommand(control, "unplug mic-desk"), "ok");
  std::optional<TopWindow> warning = WaitForWindow(Named("Warning"), 30000);
  ASSERT_TRUE(warning) << program.Output();
  uitest::PumpFor(300);
  SaveScreen(warning->rect, "e2e_7_device_change_warning");
  AnswerBox(*warning);
  ASSERT_TRUE(uitest::PumpUntil([] { return !FindViewable(Named("Warning")); }, 10000)) << "the warning is answered";
  EXPECT_TRUE(uitest::PumpUntil([&] { return TextRight(label) > nameBefore + 40; }, 15000))
      << "the longer name of the other microphone shows: " << nameBefore << " -> " << TextRight(label);
  EXPECT_TRUE(program.WaitForOutput("Using audio capture endpoint with Name: USB Headset Microphone",
                                    std::chrono::seconds(15)));
  uitest::PumpFor(300);
  Shot("e2e_8_main_frame_new_microphone");

  // Quit from the tray menu, confirmed: the program ends with code 0.
  std::string why;
  ASSERT_TRUE(QuitFromTray("e2e_9", &why)) << why << "\n" << program.Output();
  const auto answered = Clock::now();
  const std::optional<int> code = program.Wait(std::chrono::seconds(15));
  const double seconds = std::chrono::duration<double>(Clock::now() - answered).count();
  std::printf("e2e: quit_seconds=%.2f\n", seconds);
  EXPECT_EQ(code, std::optional<int>(0)) << program.Output();
  EXPECT_LE(seconds, 3.0);
  EXPECT_NE(program.Output().find("*** User requested to exit the application ***"), std::string::npos);
  uitest::StopProcess(trayHost);

}

}  // namespace
