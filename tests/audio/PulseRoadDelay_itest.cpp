// The delay of the capture road on a private PulseAudio daemon across a stop
// of the server: what the stop left queued on the road is shed, and the road
// is back to its delay of before.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "DspTestAudio.h"
#include "PulseRoadSupport.h"
#include "platform/audio/SimApps.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/driver/VirtualDriver.h"
#include "tests/platform/RecordingLines.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr size_t kRate = 16000;
// What the road may keep after a hiccup is less than a frame (less than a
// period in each of the two queues a stop fills); on a real server the lag
// measured without any hiccup already moves by up to 15 ms between
// windows, so the bound leaves a frame for that.
constexpr long kStandingBound = 2 * 320;

class PulseRoadDelay : public PulseRoadTest {};

// The road's delay (the lag at which the 20 ms envelope of what the virtual
// microphone gave matches that of what the test microphone gave, both placed
// by arrival) over `span` samples from sample `at` on: the least of its 1 s
// windows, a quarter second apart, so that a hiccup of a loaded machine
// within the span (which only ever adds delay for a moment) does not count
// as standing delay. -1 when no window matched.
long LagAt(const std::vector<float>& mic, const std::vector<float>& out, size_t at, size_t span) {
  constexpr size_t kMaxLag = kRate * 6 / 10;
  constexpr size_t kWindow = kRate;
  long least = -1;
  for (size_t start = at; start + kWindow <= at + span; start += kRate / 4) {
    const size_t from = start > kMaxLag ? start - kMaxLag : 0;
    if (from + kWindow + kMaxLag > out.size()) break;
    // Lags up to kMaxLag only (the speech is looped).
    const std::vector<float> reach(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(from + kWindow + kMaxLag));
    const EnvelopeMatch m = MatchEnvelope(mic, reach, from, from + kWindow);
    if (m.correlation < 0.6) continue;
    if (least < 0 || static_cast<long>(m.lag) < least) least = static_cast<long>(m.lag);
  }
  return least;
}

// Waits until the last second the recorder got carries speech.
bool WaitSpeechHeard(const audio_sim::SimRecorder& recorder, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    const auto samples = recorder.Samples();
    if (samples.size() > 2 * kRate) {
      double energy = 0;
      for (size_t i = samples.size() - kRate; i < samples.size(); ++i) energy += samples[i] * samples[i];
      if (energy / kRate > 1e-3) return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// A program records the virtual microphone while speech plays into the test
// microphone; the server stops for 400 ms (SIGSTOP) and runs on. From two
// seconds later on the road's delay is within a frame of what it was before
// the stop. It is looked for over 4 s: what a hiccup adds stands for the
// second the road takes to see it standing, so on a loaded machine, where
// another hiccup may come at any time, a span of 2 s can hold no window
// clear of one.
TEST_F(PulseRoadDelay, AStoppedServerLeavesNoStandingDelay) {
  StartCapture();
  const std::vector<float> speech = SpeechSamples(
      "Every good boy deserves fudge, and the rain in Spain stays mainly in the plain. A journey of a thousand miles "
      "begins with a single step.");
  ASSERT_GT(speech.size(), 3 * kRate);
  std::vector<float> loop;
  while (loop.size() < 50 * kRate) loop.insert(loop.end(), speech.begin(), speech.end());
  const pid_t player = Play("test_mic_feed", WriteS16("speech.raw", loop));
  ASSERT_GT(player, 0);
  audio_sim::SimRecorder reference(41004), recorder;
  ASSERT_EQ(S_OK, reference.Open(L"test_microphone"));
  ASSERT_EQ(S_OK, reference.Start());
  ASSERT_EQ(S_OK, recorder.Open(driver_standin::EndpointId(driver_standin::kCapture)));
  ASSERT_EQ(S_OK, recorder.Start());
  ASSERT_TRUE(WaitLog("Virtual mic is being used (by another application).")) << LogText();
  ASSERT_TRUE(WaitSpeechHeard(recorder, 30s)) << "the speech never came through the road";
  std::this_thread::sleep_for(4s);
  const auto beforeAt = Clock::now() - 2500ms;
  const auto shedBefore = dmo_standin::GetCounters().staleDrops + driver_standin::Counts(driver_standin::kCapture).staleSamples;
  kill(server.Pid(), SIGSTOP);
  std::this_thread::sleep_for(400ms);
  kill(server.Pid(), SIGCONT);
  std::this_thread::sleep_for(2s);
  const auto afterAt = Clock::now();
  std::this_thread::sleep_for(5s);
  const auto shed =
      dmo_standin::GetCounters().staleDrops + driver_standin::Counts(driver_standin::kCapture).staleSamples - shedBefore;
  recorder.Stop();
  reference.Stop();
  kill(player, SIGTERM);
  WaitProgram(player, 10s);

  auto [refSamples, refPackets] = recording_lines::At16k(reference);
  auto [outSamples, outPackets] = recording_lines::At16k(recorder);
  ASSERT_FALSE(refPackets.empty());
  ASSERT_FALSE(outPackets.empty());
  const Clock::time_point t0 = refPackets.front().arrival;
  const size_t length = static_cast<size_t>(
      std::chrono::duration<double>(outPackets.back().arrival - t0).count() * kRate + outPackets.back().frames);
  const auto mic = recording_lines::ByArrival(refSamples, refPackets, t0, length);
  const auto out = recording_lines::ByArrival(outSamples, outPackets, t0, length);
  const auto index = [&](Clock::time_point t) {
    return static_cast<size_t>(std::chrono::duration<double>(t - t0).count() * kRate);
  };
  const long before = LagAt(mic, out, index(beforeAt), 2 * kRate);
  const long after = LagAt(mic, out, index(afterAt), 4 * kRate);
  ASSERT_GE(before, 0) << "the speech before the stop was not found in the recording";
  ASSERT_GE(after, 0) << "the speech after the stop was not found in the recording";
  std::printf("server stopped 400 ms: delay %.1f ms before, %.1f ms after; shed %.1f ms\n", before / 16.0,
              after / 16.0, static_cast<double>(shed) / 16.0);
  RecordProperty("delay_ms_before", std::to_string(before / 16.0));
  RecordProperty("delay_ms_after", std::to_string(after / 16.0));
  // Back to its delay before, give or take what the rule lets stand: less
  // than a period in each of the two queues a stop fills (the voice-capture
  // object's output, the virtual microphone's ring).
  EXPECT_LE(after - before, kStandingBound) << "before " << before / 16.0 << " ms, after " << after / 16.0 << " ms";
}

}  // namespace
