/*
 * Builds the stage for tests that run the capture and render pipelines against a private sound
 * server. SetUp goes from the server outwards: daemon, backend, virtual device, settings,
 * Controller and device choice, then a noise player into the test microphone. Tests start a
 * supervisor on its own thread and learn from the log that its pipeline runs. Audio then passes
 * through raw files in the server's folder, which paplay and parecord read and write as separate
 * processes. TearDown ends threads and player before it resets the process-wide state they use.
 * The free functions make test signals and find or remove runs of exact zeros.
 */
#include "PulseRoadSupport.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "CaptureTestSupport.h"
#include "DspTestAudio.h"
#include "audio/supervisor/DeviceLists.h"
#include "audio/supervisor/Supervisors.h"
#include "core/AppConfig.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioPulse.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/driver/VirtualDriver.h"
#include "platform/system/WinInet.h"
#include "platform/win32/Synch.h"
#include "support/CvsWinCoreAudio.h"

using namespace std::chrono_literals;

namespace {


}  // namespace

void PulseRoadTest::SetUp() {
  std::string error;
  // Both exits below return from SetUp with no controller made; GoogleTest then leaves out the
  // test body but still runs TearDown.
  if (!server.Start(&error, ServerKind())) {
    // PipeWire is the second server the roads are tried on: where it cannot
    // run (a container without what it needs), the test says why and skips.
    if (ServerKind() == PulseTestServer::Kind::PipeWire)
      GTEST_SKIP() << "PipeWire with its PulseAudio server could not be started here: " << error;
    FAIL() << "the private PulseAudio daemon did not start: " << error;
  }
  audio_backend::UseBackend(audio_backend::Backend::Pulse);
  ASSERT_TRUE(audio_pulse::WaitConnected(20s)) << "the backend did not connect to " << server.Socket();
  driver_standin::Remove();
  ASSERT_TRUE(driver_standin::Install());
  UseCaptureTestSettings();
  gConfig.micvol = 100;
  gConfig.s = "http://127.0.0.1:9/v1/models";  // nothing listens: the pipeline stays local
  ASSERT_EQ(gEnumerator.Create(), CVSSTATUS_SUCCESS);
  gApplication = &app;
  controller = std::make_shared<Controller>(&app, nullptr, false);
  controller->setModelType(0);
  // The application's own choice: the server's defaults.
  app.listUpdateHook = [this](const FakeApp::ListUpdate& u) {
    // Lists refreshed later go through the same call as the two first fills below, so a device
    // change during a test is handled alike.
    UpdateDeviceList(app, *controller, u.microphone ? eCapture : eRender, u.reset, u.excluded, nullptr);
  };
  UpdateDeviceList(app, *controller, eCapture, true, {}, nullptr);
  UpdateDeviceList(app, *controller, eRender, true, {}, nullptr);
  ASSERT_EQ(L"Test Microphone", controller->getSelectedMicrophone().name);
  ASSERT_EQ(L"Test Speakers", controller->getSelectedSpeaker().name);

  // The file is not looped: the noise floor lasts 60 s from here.
  const std::vector<float> noise = NoiseSamples(60, -45);
  noisePlayer = Play("test_mic_feed", WriteS16("noise.raw", noise));
  ASSERT_GT(noisePlayer, 0);
}

void PulseRoadTest::TearDown() {
  // Null when SetUp ended early; no supervisor can have been started then.
  if (controller) {
    // EXPECT, not ASSERT: a supervisor that does not end must not keep the rest of the cleanup
    // from running.
    EXPECT_TRUE(StopSupervisor(controller->stopCaptureEvent, captureThread, captureResult)) << LogText();
    EXPECT_TRUE(StopSupervisor(controller->stopRenderEvent, renderThread, renderResult)) << LogText();
  }
  if (noisePlayer > 0) {
    kill(noisePlayer, SIGTERM);
    WaitProgram(noisePlayer, 10s);
  }
  controller.reset();
  gApplication = nullptr;
  wininet_standin::ForceConnectedState(std::nullopt);
  dmo_standin::Reset();
  driver_standin::Remove();
  audio_backend::UseBackend(audio_backend::Backend::Sim);
}

void PulseRoadTest::StartSupervisor(Routine routine, std::thread& thread, std::future<uint32_t>& result) {
  // The future gives StopSupervisor a wait with a time limit, which std::thread::join lacks. The
  // thread's lambda shares ownership of the task, so the task outlives this call.
  auto task = std::make_shared<std::packaged_task<uint32_t()>>([this, routine] { return routine(&app, controller); });
  result = task->get_future();
  thread = std::thread([task] { (*task)(); });
}

bool PulseRoadTest::StopSupervisor(HANDLE event, std::thread& thread, std::future<uint32_t>& result) {
  // Never started, or already stopped by the test: TearDown can call this for both roads whatever
  // the test used.
  if (!thread.joinable()) return true;
  SetEvent(event);
  const bool ended = result.wait_for(20s) == std::future_status::ready;
  if (ended) {
    thread.join();
  } else {
    // Joining could block forever, and destroying a thread that is still joinable would terminate
    // the whole test program.
    thread.detach();
  }
  return ended;
}

void PulseRoadTest::StartCapture() {
  StartSupervisor(CmdWasapiCapture, captureThread, captureResult);
  ASSERT_TRUE(WaitLog("Capturing has been started.")) << LogText();
}

void PulseRoadTest::StartRender() {
  StartSupervisor(CmdWasapiRender, renderThread, renderResult);
  ASSERT_TRUE(WaitLog("Running the render...")) << LogText();
}

std::string PulseRoadTest::LogText() const {
  std::string all;
  for (const auto& [level, text] : log.Lines()) all += std::to_string(level) + " " + text + "\n";
  return all;
}

std::string PulseRoadTest::WriteS16(const std::string& name, const std::vector<float>& samples) const {
  const std::string path = server.Dir() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  for (float x : samples) {
    // Clamped first, as a value beyond full scale would not fit 16 bits: 1.5 becomes 32767 and
    // -1.5 becomes -32767. The bytes go out in the machine's order, which matches paplay's s16le
    // on a little-endian one.
    const auto s = static_cast<int16_t>(std::lrint(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
  return path;
}

pid_t PulseRoadTest::Play(const std::string& sink, const std::string& file) {
  return SpawnProgram(
      {"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d", sink, file});
}

pid_t PulseRoadTest::Record(const std::string& source, const std::string& file) {
  // Small fragments: what the server still holds when the recorder ends is lost.
  return SpawnProgram({"parecord", "--raw", "--format=float32le", "--rate=16000", "--channels=1",
                       "--latency-msec=20", "-d", source, file});
}

std::vector<float> PulseRoadTest::FinishRecording(pid_t recorder, const std::string& file) {
  kill(recorder, SIGTERM);
  // The file is read only after the wait, since the recorder may still be writing its last samples
  // when the signal arrives.
  WaitProgram(recorder, 10s);
  std::ifstream in(file, std::ios::binary);
  std::vector<float> out;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) out.push_back(x);
  return out;
}

size_t PulseRoadTest::RecordedSamples(const std::string& file) {
  std::error_code error;
  const auto bytes = std::filesystem::file_size(file, error);
  // A file that does not exist yet counts as 0 samples; a sample only partly written is left out
  // by the division.
  return error ? 0 : static_cast<size_t>(bytes / sizeof(float));
}

bool PulseRoadTest::WaitMicrophoneHeard(const std::string& file, std::chrono::seconds deadline, size_t from) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // A byte offset: from = 16000 starts at byte 64000. It moves past each zero sample read, so the
  // next pass reads only what is new, and a half-written sample is read again whole.
  auto checked = static_cast<std::streamoff>(from * sizeof(float));
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(checked);
    float x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) {
      if (x != 0.0f) return true;
      checked += sizeof x;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<float> SpeechSamples(const std::string& text) {
  const std::vector<int16_t> pcm = dsp_test::Speech16k(text);
  std::vector<float> out(pcm.size());
  // Divides by 32768 while WriteS16 multiplies by 32767, so a full-scale 32767 comes back as
  // 32766.
  for (size_t i = 0; i < pcm.size(); ++i) out[i] = pcm[i] / 32768.0f;
  return out;
}

std::vector<float> NoiseSamples(double seconds, double levelDb) {
  // The fixed seed gives the same noise in every run. The level sets the standard deviation: -45
  // dB gives 10^(-45/20), about 0.0056, or some 184 steps of 16 bits.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, static_cast<float>(std::pow(10.0, levelDb / 20.0)));
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (float& x : out) x = normal(rng);
  return out;
}

std::vector<size_t> ZeroRuns(const std::vector<float>& output, size_t from, size_t to, size_t run) {
  std::vector<size_t> runs;
  size_t zeros = 0;
  to = std::min(to, output.size());
  // The extra pass at i == to closes a run that reaches the end. With run = 3, the samples 0, 0,
  // 0.5, 0, 0, 0 give one length, 3; the first two zeros are too few.
  for (size_t i = from; i <= to; ++i) {
    if (i < to && output[i] == 0.0f) {
      ++zeros;
      continue;
    }
    if (zeros >= run) runs.push_back(zeros);
    zeros = 0;
  }
  return runs;
}

std::vector<float> WithoutZeroRuns(const std::vector<float>& output, size_t run, size_t* runs) {
  std::vector<float> out;
  out.reserve(output.size());
  size_t zeros = 0;
  *runs = 0;
  for (size_t i = 0; i <= output.size(); ++i) {
    if (i < output.size() && output[i] == 0.0f) {
      ++zeros;
      continue;
    }
    if (zeros >= run) {
      ++*runs;
    } else {
      // A run too short to count is put back, so only long ones shorten the result: with run = 2,
      // 0.5, 0, 0.2, 0, 0, 0.3 becomes 0.5, 0, 0.2, 0.3 and *runs is 1.
      out.insert(out.end(), zeros, 0.0f);
    }
    zeros = 0;
    if (i < output.size()) out.push_back(output[i]);
  }
  return out;
}
