// The level of the virtual microphone on a private sound server: speech
// played into the test microphone goes through the capture pipeline, and
// what another program (parecord) records from the virtual microphone is
// compared with what the pipeline wrote into the device (the driver
// stand-in's write tap). The pinned level is the amplitude others record:
// the default (micvol 50) halves it, the settings slider's top (micvol 60)
// gives 0.6 of it and its bottom silence. Runs against PulseAudio and, where
// it can be started here, PipeWire's PulseAudio server.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "PulseRoadSupport.h"
#include "core/AppConfig.h"
#include "platform/driver/VirtualDriver.h"

using namespace std::chrono_literals;

namespace {

double Energy(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

double Db(double energy, double reference) { return 10.0 * std::log10(energy / reference); }

// What the capture pipeline writes into the device, as floats.
class WrittenSamples {
 public:
  WrittenSamples()
      : token_(driver_standin::AddWriteTap([this](const int32_t* samples, uint32_t count, uint64_t) {
          std::lock_guard<std::mutex> lock(mutex_);
          for (uint32_t i = 0; i < count; ++i) samples_.push_back(static_cast<float>(samples[i] / 2147483648.0));
        })) {}
  ~WrittenSamples() { driver_standin::RemoveWriteTap(token_); }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }
  double Energy(size_t from, size_t to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ::Energy(samples_, from, to);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  int token_;
};

class PulseMicLevel : public PulseRoadTest, public ::testing::WithParamInterface<PulseTestServer::Kind> {
 protected:
  PulseTestServer::Kind ServerKind() const override { return GetParam(); }
};

TEST_P(PulseMicLevel, OtherProgramsRecordWhatWasWrittenAtTheLevelTheSettingsGive) {
  gConfig.micvol = 50;  // the default
  WrittenSamples written;
  StartCapture();
  const std::string virtualFile = server.Dir() + "/virtual_mic.raw";
  const std::string realFile = server.Dir() + "/real_mic.raw";
  const pid_t virtualRecorder = Record("quorvel_virtual_mic", virtualFile);
  const pid_t realRecorder = Record("test_microphone", realFile);
  ASSERT_GT(virtualRecorder, 0);
  ASSERT_GT(realRecorder, 0);
  ASSERT_TRUE(WaitLog("Virtual mic is being used (by another application).")) << LogText();
  ASSERT_TRUE(WaitMicrophoneHeard(virtualFile, 10s)) << LogText();
  usleep(1000000);
  const std::vector<float> speech = SpeechSamples("The other program hears every word at the level it was set.");
  const std::string speechFile = WriteS16("speech.raw", speech);

  struct Window {
    size_t written[2], recorded[2], real[2];
  };
  struct Case {
    int micvol;  // as the settings frame stores and applies it
    double db;   // recorded against written; NAN: silence
  };
  const Case cases[] = {{50, -6.02}, {60, -4.44}, {0, NAN}};
  std::vector<Window> windows;
  for (const Case& c : cases) {
    if (c.micvol != gConfig.micvol) {
      gConfig.micvol = c.micvol;
      ASSERT_TRUE(controller->callMicVolumeCallback(c.micvol));
      usleep(300000);  // what the recorder holds from before the change
    }
    Window w{};
    w.written[0] = written.Size();
    w.recorded[0] = RecordedSamples(virtualFile);
    w.real[0] = RecordedSamples(realFile);
    const pid_t player = Play("test_mic_feed", speechFile);
    ASSERT_GT(player, 0);
    ASSERT_EQ(0, WaitProgram(player, 60s));
    usleep(1500000);  // the pipeline's and the recorder's delay
    w.written[1] = written.Size();
    w.recorded[1] = RecordedSamples(virtualFile);
    w.real[1] = RecordedSamples(realFile);
    windows.push_back(w);
  }
  const std::vector<float> recorded = FinishRecording(virtualRecorder, virtualFile);
  const std::vector<float> real = FinishRecording(realRecorder, realFile);

  for (size_t i = 0; i < windows.size(); ++i) {
    const Case& c = cases[i];
    const Window& w = windows[i];
    SCOPED_TRACE("micvol " + std::to_string(c.micvol));
    const double wrote = written.Energy(w.written[0], w.written[1]);
    const double got = Energy(recorded, w.recorded[0], w.recorded[1]);
    ASSERT_GT(wrote, 0.0) << "the pipeline wrote nothing";
    const double level = Db(got, wrote);
    RecordProperty("virtual_against_written_db_micvol_" + std::to_string(c.micvol), std::to_string(level));
    std::printf("micvol %d: the virtual microphone records %.2f dB against what was written\n", c.micvol, level);
    if (std::isnan(c.db)) {
      EXPECT_LT(level, -60.0) << "the slider's bottom is not silence";
      continue;
    }
    EXPECT_NEAR(level, c.db, 0.5);
    if (c.micvol == 50) {
      EXPECT_GE(level, -7.0) << "the default level is more than 7 dB below what was written";
      // What the issue measures: the virtual microphone against the real one,
      // both recorded by another program.
      const double against = Db(got, Energy(real, w.real[0], w.real[1]));
      RecordProperty("virtual_against_real_db", std::to_string(against));
      std::printf("default settings: the virtual microphone records %.2f dB against the real one\n", against);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseMicLevel,
                         ::testing::Values(PulseTestServer::Kind::PulseAudio, PulseTestServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PulseTestServer::Kind>& info) {
                           return info.param == PulseTestServer::Kind::PipeWire ? "PipeWire" : "PulseAudio";
                         });

}  // namespace
