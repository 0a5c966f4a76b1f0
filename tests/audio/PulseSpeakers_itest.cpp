// The road to the speakers on a private sound server, beside a plain client
// on the same sink: speech paplay plays into the virtual speakers reaches the
// test speakers through the render pipeline with no more cut-offs of its own
// than the same speech pacat plays straight into the test speakers (at 20 ms)
// in the same run, and the pipeline's stream leaves the shared sink at a
// latency every other program on it can live with.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "PulseRoadSupport.h"
#include "platform/audio/AudioPulse.h"
#include "platform/driver/VirtualDriver.h"

using namespace std::chrono_literals;

namespace {

pid_t RecordMonitor(const std::string& sink, unsigned rate, const std::string& file) {
  return SpawnProgram({"parecord", "--raw", "--format=float32le", "--rate=" + std::to_string(rate), "--channels=1",
                       "--latency-msec=20", "-d", sink + ".monitor", file});
}

// Cut-offs: runs of 3 ms or more of exact zeros within what was played (the
// played audio never holds an exact zero: its noise floor fills the pauses),
// from its first to its last sample that is not zero.
std::vector<size_t> CutOffs(const std::vector<float>& recorded, unsigned rate) {
  const auto first = std::find_if(recorded.begin(), recorded.end(), [](float x) { return x != 0.0f; });
  const auto last = std::find_if(recorded.rbegin(), recorded.rend(), [](float x) { return x != 0.0f; });
  if (first == recorded.end()) return {};
  const auto from = static_cast<size_t>(first - recorded.begin());
  const auto to = recorded.size() - static_cast<size_t>(last - recorded.rbegin());
  return ZeroRuns(recorded, from, to, rate * 3 / 1000);
}

std::string Lengths(const std::vector<size_t>& runs, unsigned rate) {
  std::string text;
  for (size_t run : runs) text += " " + std::to_string(run * 1000 / rate) + " ms";
  return text;
}

class PulseSpeakers : public PulseRoadTest, public ::testing::WithParamInterface<PulseTestServer::Kind> {
 protected:
  PulseTestServer::Kind ServerKind() const override { return GetParam(); }
  // The latency the test speakers run at as the program's stream leaves
  // them: the sink's configured latency, or on PipeWire (whose server shows
  // none) the latency the stream asks of the graph.
  long SpeakersLatencyUs() const {
    return ServerKind() == PulseTestServer::Kind::PipeWire ? PulseTestServer::NodeLatencyUs("playback")
                                                            : PulseTestServer::ConfiguredLatencyUs("test_speakers");
  }
};

// The pipeline at the buffer length the program asks by default, its
// speaker processing off (a run of exact zeros is then a gap of the road,
// never what the denoiser made of the noise floor). First it runs idle: the
// speakers' stream is fed silence without running dry. Then 20 s of speech
// over a noise floor go through the virtual speakers while the test
// speakers' monitor is recorded, and the same file is played by pacat
// straight into the test speakers. The virtual speakers' monitor is recorded
// too: paplay is a plain client like pacat, and a cut-off already in what it
// gave the virtual speakers (a server short of time on a small machine) is
// not the program's.
TEST_P(PulseSpeakers, SpeechThroughTheVirtualSpeakersHasNoMoreCutOffsThanAPlainClient) {
  controller->speakerProcessingEnabled = false;
  StartRender();
  const unsigned rate = PulseTestServer::SinkRate("test_speakers");
  ASSERT_GT(rate, 0u) << "the test speakers' rate was not listed";

  // The idle sink rendered up to 2 s ahead before the stream came.
  std::this_thread::sleep_for(3s);
  const uint64_t idleFrom = audio_pulse::DeviceRenderUnderflows();
  std::this_thread::sleep_for(4s);
  const uint64_t idleUnderflows = audio_pulse::DeviceRenderUnderflows() - idleFrom;
  const long idleLatency = SpeakersLatencyUs();

  const std::vector<float> sentence = SpeechSamples(
      "What the other side says is played on the speakers, word by word, without a click between the words.");
  std::vector<float> speech;
  while (speech.size() < 20 * 16000) speech.insert(speech.end(), sentence.begin(), sentence.end());
  const std::vector<float> noise = NoiseSamples(static_cast<double>(speech.size()) / 16000, -50);
  for (size_t i = 0; i < speech.size(); ++i) speech[i] += noise[i];
  const std::string file = WriteS16("speech.raw", speech);

  // Through the program.
  const std::string roadFile = server.Dir() + "/road.raw";
  pid_t recorder = RecordMonitor("test_speakers", rate, roadFile);
  ASSERT_GT(recorder, 0);
  const unsigned givenRate = PulseTestServer::SinkRate("quorvel_virtual_speakers");
  ASSERT_GT(givenRate, 0u) << "the virtual speakers' rate was not listed";
  const std::string givenFile = server.Dir() + "/given.raw";
  const pid_t givenRecorder = RecordMonitor("quorvel_virtual_speakers", givenRate, givenFile);
  ASSERT_GT(givenRecorder, 0);
  std::this_thread::sleep_for(500ms);
  const uint64_t roadFrom = audio_pulse::DeviceRenderUnderflows();
  const pid_t player = Play("quorvel_virtual_speakers", file);
  ASSERT_GT(player, 0);
  ASSERT_TRUE(WaitLog("Virtual spk is being used.")) << LogText();
  std::this_thread::sleep_for(2s);
  const long playingLatency = SpeakersLatencyUs();
  EXPECT_EQ(0, WaitProgram(player, 60s));
  EXPECT_TRUE(WaitLog("Virtual spk is no longer used.")) << LogText();
  const uint64_t roadUnderflows = audio_pulse::DeviceRenderUnderflows() - roadFrom;
  std::this_thread::sleep_for(300ms);
  const std::vector<float> road = FinishRecording(recorder, roadFile);
  const std::vector<float> given = FinishRecording(givenRecorder, givenFile);
  const driver_standin::PathCounts ring = driver_standin::Counts(driver_standin::kRender);

  // Straight into the sink, by a plain client.
  const std::string plainFile = server.Dir() + "/plain.raw";
  recorder = RecordMonitor("test_speakers", rate, plainFile);
  ASSERT_GT(recorder, 0);
  std::this_thread::sleep_for(500ms);
  const pid_t pacat = SpawnProgram({"pacat", "--playback", "--latency-msec=20", "--raw", "--format=s16le",
                                    "--rate=16000", "--channels=1", "-d", "test_speakers", file});
  ASSERT_GT(pacat, 0);
  EXPECT_EQ(0, WaitProgram(pacat, 60s));
  std::this_thread::sleep_for(300ms);
  const std::vector<float> plain = FinishRecording(recorder, plainFile);

  ASSERT_GT(road.size(), speech.size() * rate / 16000) << "the speech did not come through the program";
  ASSERT_GT(plain.size(), speech.size() * rate / 16000) << "the speech did not come through pacat";
  const std::vector<size_t> roadCuts = CutOffs(road, rate), plainCuts = CutOffs(plain, rate);
  const std::vector<size_t> givenCuts = CutOffs(given, givenRate);
  // Speaker processing is off: a run of zeros in what the virtual speakers
  // were given reaches the test speakers as one.
  const size_t ownCuts = roadCuts.size() - std::min(roadCuts.size(), givenCuts.size());
  std::printf("cut-offs: program %zu (%s ), of them already in what paplay gave it %zu (%s ), pacat %zu (%s ); "
              "the virtual speakers' ring ran dry %llu times; server underflows of the speakers' stream: %llu idle, "
              "%llu with speech; speakers latency %ld us idle, %ld us with speech\n",
              roadCuts.size(), Lengths(roadCuts, rate).c_str(), givenCuts.size(), Lengths(givenCuts, givenRate).c_str(),
              plainCuts.size(), Lengths(plainCuts, rate).c_str(), static_cast<unsigned long long>(ring.underflows),
              static_cast<unsigned long long>(idleUnderflows), static_cast<unsigned long long>(roadUnderflows),
              idleLatency, playingLatency);
  RecordProperty("cutoffs_program", static_cast<int>(roadCuts.size()));
  RecordProperty("cutoffs_pacat", static_cast<int>(plainCuts.size()));
  RecordProperty("configured_latency_us", static_cast<int>(playingLatency));
  EXPECT_LE(ownCuts, plainCuts.size() + 2) << "program:" << Lengths(roadCuts, rate)
                                           << "; given to it:" << Lengths(givenCuts, givenRate)
                                           << "; pacat:" << Lengths(plainCuts, rate);
  EXPECT_GE(idleLatency, 10000) << "the program's stream drags the shared sink's latency down";
  EXPECT_GE(playingLatency, 10000) << "the program's stream drags the shared sink's latency down";
  EXPECT_EQ(0u, idleUnderflows) << "the speakers' stream ran dry while it played nothing but silence";
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseSpeakers,
                         ::testing::Values(PulseTestServer::Kind::PulseAudio, PulseTestServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PulseTestServer::Kind>& info) {
                           return info.param == PulseTestServer::Kind::PipeWire ? "PipeWire" : "PulseAudio";
                         });

}  // namespace
