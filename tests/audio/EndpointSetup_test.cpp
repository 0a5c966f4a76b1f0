// The endpoint set-up steps of both pipelines and the driver sample
// conversions, on the simulated audio system.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "EndpointTestSupport.h"
#include "audio/endpoints/AudioEndpoints.h"
#include "audio/wasapi/EndpointSetup.h"
#include "core/StopEvents.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Synch.h"
#include "support/CvsWinCoreAudioCapture.h"
#include "support/CvsWinCoreAudioRender.h"
#include "tests/support/TraceRecorder.h"

using namespace plx_wasapi;

namespace {

// The set-up steps hand an HRESULT back unchanged as their status, so the expected values are
// plain casts.
constexpr CVSSTATUS kInvalidated = static_cast<CVSSTATUS>(AUDCLNT_E_DEVICE_INVALIDATED);
constexpr CVSSTATUS kFailed = static_cast<CVSSTATUS>(E_FAIL);

// Builds a consistent extensible format. Stereo 32-bit at 48000 Hz gives a block of 2 * 32 / 8 = 8
// bytes and 48000 * 8 = 384000 bytes per second.
WAVEFORMATEXTENSIBLE Extensible(uint32_t rate, uint16_t channels, const GUID& sub, uint16_t bits, DWORD mask) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  // An extensible format adds 22 bytes after the 18-byte WAVEFORMATEX, 40 in total.
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = mask;
  f.SubFormat = sub;
  return f;
}

TEST(AdaptFormat, RenderClearsTheMaskCaptureKeepsIt) {
  const WAVEFORMATEXTENSIBLE floatStereo = Extensible(48000, 2, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 3);
  WAVEFORMATEXTENSIBLE plainFloat{};
  // This format has a bare float tag and no subformat. Its rate and channel count are expected to
  // stay as they are, with "Not implemented." traced three times for render and twice for capture.
  plainFloat.Format = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  struct Case {
    const char* what;
    WAVEFORMATEXTENSIBLE in;
    EDataFlow flow;
    uint32_t rate, channels, blockAlign, byteRate, mask;
    int notImplemented;
  };
  // The extensible cases become 16 kHz mono but keep their sample width: float gives 4-byte blocks
  // and 64000 bytes per second, 16-bit PCM gives 2-byte blocks and 32000.
  const Case cases[] = {
      {"float render", floatStereo, eRender, 16000, 1, 4, 64000, 0, 0},
      {"float capture", floatStereo, eCapture, 16000, 1, 4, 64000, 3, 0},
      {"pcm16 render", Extensible(44100, 6, KSDATAFORMAT_SUBTYPE_PCM, 16, 0x3F), eRender, 16000, 1, 2, 32000, 0, 0},
      {"plain float render", plainFloat, eRender, 48000, 2, 8, 384000, 0, 3},
      {"plain float capture", plainFloat, eCapture, 48000, 2, 8, 384000, 0, 2},
  };
  for (const Case& c : cases) {
    // A recorder made inside the loop keeps the trace count of one case out of the next.
    TraceRecorder traces;
    WAVEFORMATEXTENSIBLE f = c.in;
    AdaptFormat(f, c.flow);
    EXPECT_EQ(f.Format.nSamplesPerSec, c.rate) << c.what;
    EXPECT_EQ(f.Format.nChannels, c.channels) << c.what;
    EXPECT_EQ(f.Format.nBlockAlign, c.blockAlign) << c.what;
    EXPECT_EQ(f.Format.nAvgBytesPerSec, c.byteRate) << c.what;
    EXPECT_EQ(f.dwChannelMask, c.mask) << c.what;
    EXPECT_EQ(traces.Count("Not implemented."), c.notImplemented) << c.what << "\n" << traces.All();
  }
}

// Members are built in order and destroyed in reverse, so the log capture starts once the
// simulated system stands and lets go of its hook before that system is torn down.
class SetupTest : public ::testing::Test {
 protected:
  // The endpoint must already exist in the simulated system. A failed ASSERT leaves only this
  // helper, so the calling test runs on with a device that was not opened.
  void Open(const std::wstring& id, const std::wstring& name, EDataFlow flow, corvash::CvsWinCoreAudioDevice& d) {
    AudioDeviceInfo info;
    info.id = id;
    info.name = name;
    ASSERT_EQ(GetWasapiDevice(flow, d, info), CVSSTATUS_SUCCESS);
  }
  SimAudioSystem sim;
  LogLines log;
};

TEST_F(SetupTest, MixFormatCopiesAtMostFortyBytes) {
  // cbSize 40 claims more than the 40 bytes kept; cbSize 0 is a bare 18-byte format.
  std::vector<uint8_t> big(18 + 40);
  // The filler runs from 0x40 to 0x79 and has no zero byte, so copied bytes cannot be mistaken for
  // cleared ones. The header then overwrites the first 18.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(0x40 + i);
  WAVEFORMATEX head = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 384000, 8, 32, 40};
  std::memcpy(big.data(), &head, sizeof head);
  std::vector<uint8_t> bare(18);
  WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
  // This relies on WAVEFORMATEX being packed to 18 bytes; a padded struct would overrun the
  // vector.
  std::memcpy(bare.data(), &pcm, sizeof pcm);

  struct Case {
    const char* what;
    std::vector<uint8_t> mix;
    size_t copied;
  };
  const Case cases[] = {{"cbSize 40", big, 40}, {"cbSize 0", bare, 18}};
  for (const Case& c : cases) {
    audio_sim::EndpointDesc desc;
    desc.id = L"fmt";
    desc.name = L"Format Mic";
    desc.flow = eCapture;
    desc.mixFormat = c.mix;
    // Both cases use the same id, so the endpoint of the previous case has to go before its
    // successor is added.
    audio_sim::RemoveEndpoint(L"fmt");
    ASSERT_EQ(audio_sim::AddEndpoint(desc), L"fmt");
    corvash::CvsWinCoreAudioDevice device;
    Open(L"fmt", L"Format Mic", eCapture, device);
    WAVEFORMATEXTENSIBLE f;
    // Prefilling with 0xEE proves that the zeros checked below were written by ReadMixFormat and
    // were not there before.
    std::memset(&f, 0xEE, sizeof f);
    ASSERT_EQ(ReadMixFormat(device, f), CVSSTATUS_SUCCESS) << c.what;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&f);
    EXPECT_EQ(std::memcmp(bytes, c.mix.data(), c.copied), 0) << c.what;
    // For the bare format, bytes 18 to 39 must be zero. For cbSize 40 the copy fills the whole
    // struct and this loop has nothing to check.
    for (size_t i = c.copied; i < sizeof f; ++i) EXPECT_EQ(bytes[i], 0) << c.what << " byte " << i;
  }
}

TEST_F(SetupTest, MixFormatFailuresAreLogged) {
  AddSimEndpoint(L"m", L"Mic", eCapture);
  corvash::CvsWinCoreAudioDevice device;
  Open(L"m", L"Mic", eCapture, device);
  WAVEFORMATEXTENSIBLE f{};

  // The final argument limits the failure to one call, so the next step meets only the failure it
  // injects itself.
  audio_sim::InjectFailure(audio_sim::Op::GetMixFormat, E_OUTOFMEMORY, L"m", 1);
  EXPECT_EQ(ReadMixFormat(device, f), static_cast<CVSSTATUS>(E_OUTOFMEMORY));
  EXPECT_EQ(log.Count("GetMixFormat failed, status=8007000E.", 3), 1) << log.All();

  audio_sim::InjectFailure(audio_sim::Op::Activate, E_ACCESSDENIED, L"m", 1);
  EXPECT_EQ(ReadMixFormat(device, f), static_cast<CVSSTATUS>(E_ACCESSDENIED));
  EXPECT_EQ(log.Count("ActivateAudioClient failed, status=80070005.", 3), 1) << log.All();

  // Nothing is injected here: the disabled state alone must give the invalidated status, with a
  // log line of its own.
  audio_sim::SetEndpointState(L"m", DEVICE_STATE_DISABLED);
  EXPECT_EQ(ReadMixFormat(device, f), kInvalidated);
  EXPECT_EQ(log.Count("Device is currently disabled.", 3), 1) << log.All();
}

// The buffer time is in microseconds: 10000 * 16000 / 1000000 = 160 frames. Fractions are cut off,
// so 1 microsecond at 16000 Hz, 0.016 of a frame, gives 0.
TEST(FramesPerBuffer, BufferTimeTimesRate) {
  EXPECT_EQ(FramesPerBuffer(10000, 16000), 160u);
  EXPECT_EQ(FramesPerBuffer(3000, 16000), 48u);
  EXPECT_EQ(FramesPerBuffer(10000, 44100), 441u);
  EXPECT_EQ(FramesPerBuffer(1, 16000), 0u);
  // The product before the division is 768,000,000,000, far beyond 32 bits, though the result fits
  // easily.
  EXPECT_EQ(FramesPerBuffer(4000000, 192000), 768000u) << "no 32-bit overflow";
}

TEST(DriverSampleFormat, ConversionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scale is the largest positive integer and the result is cut toward zero: 0.5 * 2147483647
  // = 1073741823.5 becomes 1073741823. Thus -1.0 gives -2147483647, and only inputs further below
  // reach INT32_MIN. NaN becomes 0.
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, 1.5f, -7.0f, nan, 0.0f, -0.5f, 20.0f};
  const std::vector<int32_t> int32 = {2147483647, -2147483647, 1073741823, 2147483647, INT32_MIN,
                                      0,          0,           -1073741823, 2147483647};
  const std::vector<int16_t> int16 = {32767, -32767, 16383, 32767, -32768, 0, 0, -16383, 32767};
  // The length counts the float input, not the output: nine samples are 36 bytes, of which the
  // 16-bit format fills only 18.
  const uint32_t bytes = static_cast<uint32_t>(in.size() * 4);

  // Eight extra bytes behind the data act as a guard that shows a write past the end.
  std::vector<uint8_t> out(bytes + 8, 0xCC);
  ConvertToDriverFormat(kDriverInt32, out.data(), in.data(), bytes);
  for (size_t i = 0; i < in.size(); ++i) {
    int32_t v;
    std::memcpy(&v, out.data() + 4 * i, 4);
    EXPECT_EQ(v, int32[i]) << "format 4, input " << in[i];
  }
  EXPECT_EQ(out[bytes], 0xCC) << "nothing written beyond";

  // The buffer is refilled because the 32-bit pass wrote over the bytes that the 16-bit pass must
  // leave alone.
  std::fill(out.begin(), out.end(), 0xCC);
  ConvertToDriverFormat(kDriverInt16, out.data(), in.data(), bytes);
  for (size_t i = 0; i < in.size(); ++i) {
    int16_t v;
    std::memcpy(&v, out.data() + 2 * i, 2);
    EXPECT_EQ(v, int16[i]) << "format 1, input " << in[i];
  }
  EXPECT_EQ(out[bytes / 2], 0xCC) << "16-bit output takes half the bytes";

  ConvertToDriverFormat(kDriverFloat32, out.data(), in.data(), bytes);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), bytes), 0) << "format 5 copies";

  std::fill(out.begin(), out.end(), 0xCC);
  // Format 3 is not among the handled ones; the check covers the whole buffer, data and guard
  // alike.
  ConvertToDriverFormat(3, out.data(), in.data(), bytes);
  for (uint8_t b : out) EXPECT_EQ(b, 0xCC) << "an unknown format writes nothing";
}

TEST(DriverSampleFormat, FromDriverInPlace) {
  const std::vector<int32_t> in = {2147483647, INT32_MIN, 0, 1073741823, -1, 5};
  // INT32_MIN / 2147483647.0 lies a hair below -1, and rounding to float makes it exactly -1.0f,
  // so no clamp is needed in this direction.
  const std::vector<float> expected = {1.0f, -1.0f, 0.0f, static_cast<float>(1073741823 / 2147483647.0),
                                       static_cast<float>(-1 / 2147483647.0), static_cast<float>(5 / 2147483647.0)};
  std::vector<uint8_t> buffer(in.size() * 4 + 4, 0xCC);
  std::memcpy(buffer.data(), in.data(), in.size() * 4);
  // Input and output samples are both 4 bytes wide, which lets each float take the place of the
  // integer it came from.
  ConvertFromDriverFormat(buffer.data(), static_cast<uint32_t>(in.size() * 4));
  for (size_t i = 0; i < in.size(); ++i) {
    float f;
    std::memcpy(&f, buffer.data() + 4 * i, 4);
    EXPECT_EQ(f, expected[i]) << in[i];
  }
  EXPECT_EQ(buffer[in.size() * 4], 0xCC);
}

// The conversions against the plain double arithmetic they stand for, over a
// spread of the whole input range and lengths that leave a remainder.
TEST(DriverSampleFormat, MatchesDoubleArithmeticEverywhere) {
  std::vector<int32_t> ints;
  // The counter is 64-bit because adding 1021 near INT32_MAX would overflow a 32-bit one before
  // the loop could end. The step yields about 4.2 million values.
  for (int64_t v = INT32_MIN; v <= INT32_MAX; v += 1021) ints.push_back(static_cast<int32_t>(v));
  ints.push_back(INT32_MAX);
  ints.push_back(INT32_MAX - 1);
  ints.push_back(INT32_MIN + 1);
  // Rounding down to a multiple of four and adding three never shortens the list, so the edge
  // values just appended stay in; any added places are zeros.
  ints.resize(ints.size() - ints.size() % 4 + 3);  // a remainder of three
  // The conversion overwrites its buffer, so the integers are kept apart for the comparison.
  std::vector<int32_t> buffer = ints;
  ConvertFromDriverFormat(reinterpret_cast<uint8_t*>(buffer.data()), static_cast<uint32_t>(buffer.size() * 4));
  size_t mismatches = 0;
  for (size_t i = 0; i < ints.size(); ++i) {
    float f;
    std::memcpy(&f, &buffer[i], 4);
    // The reference divides in double and rounds to float once. Equality is exact, so a conversion
    // that divides in float, where 2147483647 rounds up to 2147483648, could show up here.
    mismatches += f != static_cast<float>(static_cast<double>(ints[i]) / 2147483647.0);
  }
  EXPECT_EQ(mismatches, 0u);

  std::vector<float> floats;
  // Steps of 0.000007 from -3 to 3 cross both clamping limits; the loop below adds magnitudes from
  // 1e-30 up to 30 in both signs.
  for (int i = -3000000; i <= 3000000; i += 7) floats.push_back(static_cast<float>(i) * 1e-6f);
  for (float f = 1e-30f; f < 30.0f; f *= 1.7f) {
    floats.push_back(f);
    floats.push_back(-f);
  }
  // A remainder of one this time. Up to two values at the end may be dropped, unlike above.
  floats.resize(floats.size() - floats.size() % 4 + 1);
  std::vector<int32_t> out(floats.size());
  ConvertToDriverFormat(kDriverInt32, reinterpret_cast<uint8_t*>(out.data()), floats.data(),
                        static_cast<uint32_t>(floats.size() * 4));
  mismatches = 0;
  for (size_t i = 0; i < floats.size(); ++i) {
    // The clamp must come before the cast, since casting a double outside the int32 range is
    // undefined. An input of 1.5 gives about 3221225470 and is held at 2147483647.
    const double v = std::clamp(static_cast<double>(floats[i]) * 2147483647.0, -2147483648.0, 2147483647.0);
    mismatches += out[i] != static_cast<int32_t>(v);
  }
  EXPECT_EQ(mismatches, 0u);
}

// Scripted engine attempts: each answers the next status of its list.
struct Attempts {
  std::vector<CVSSTATUS> script;
  int made = 0;
  int pauses = 0;
  // The last entry repeats without end, so a one-entry script stands for a condition that does not
  // change. The script must not be empty. Calls go on being counted past its end.
  CVSSTATUS Next() { return script[std::min<size_t>(made++, script.size() - 1)]; }
};

TEST(InitWithRetry, RenderAndCaptureRules) {
  struct Case {
    const char* what;
    RetryRule rule;
    std::vector<CVSSTATUS> script;
    CVSSTATUS result;
    int attempts, pauses;
    bool endpointLeft = false;
  };
  // Both rules stop at 41 attempts, the first and 40 retries, and retry only on the invalidated
  // status. Render pauses after each attempt, even a success, except the 41st; capture pauses only
  // when another attempt follows. Two invalidated answers and a success thus cost render 3 pauses,
  // while three and a success cost capture 3.
  const Case cases[] = {
      {"render: first success still pauses", RetryRule::Render, {0}, 0, 1, 1},
      {"render: 2 invalidated then success", RetryRule::Render, {kInvalidated, kInvalidated, 0}, 0, 3, 3},
      {"render: always invalidated", RetryRule::Render, {kInvalidated}, kInvalidated, 41, 40},
      {"render: other failure", RetryRule::Render, {kFailed}, kFailed, 1, 1},
      {"capture: first success", RetryRule::Capture, {0}, 0, 1, 0},
      {"capture: 3 invalidated then success", RetryRule::Capture, {kInvalidated, kInvalidated, kInvalidated, 0}, 0, 4,
       3},
      {"capture: always invalidated", RetryRule::Capture, {kInvalidated}, kInvalidated, 41, 40},
      {"capture: invalidated then other", RetryRule::Capture, {kInvalidated, kFailed}, kFailed,
       2, 1},
      // An endpoint that has left (gone with the sound server) never comes
      // back: the device may, under a new endpoint, for the next start.
      {"render: invalidated on an endpoint that left", RetryRule::Render, {kInvalidated}, kInvalidated, 1, 1, true},
      {"capture: invalidated on an endpoint that left", RetryRule::Capture, {kInvalidated}, kInvalidated, 1, 0,
       true},
  };
  for (const Case& c : cases) {
    Attempts a{c.script};
    const CVSSTATUS st = InitWithRetry(
        c.rule, [&] { return a.Next(); },
        [&](uint32_t ms) {
          // Forty pauses of 250 ms make 10 seconds the longest total pause.
          EXPECT_EQ(ms, 250u);
          ++a.pauses;
        },
        [&] { return c.endpointLeft; });
    EXPECT_EQ(st, c.result) << c.what;
    EXPECT_EQ(a.made, c.attempts) << c.what;
    EXPECT_EQ(a.pauses, c.pauses) << c.what;
  }
}

TEST_F(SetupTest, RetryWithRealEnginesAndInjectedInvalidation) {
  AddSimEndpoint(L"spk", L"Speakers", eRender);
  AddSimEndpoint(L"mic", L"Mic", eCapture);
  int pauses = 0;
  auto wait = [&](uint32_t) { ++pauses; };

  corvash::CvsWinCoreAudioDevice speaker;
  Open(L"spk", L"Speakers", eRender, speaker);
  WAVEFORMATEXTENSIBLE format{};
  ASSERT_EQ(ReadMixFormat(speaker, format), CVSSTATUS_SUCCESS);
  AdaptFormat(format, eRender);
  {
    corvash::CvsWinCoreAudioRender render;
    int attempts = 0;
    // The 41 injected failures are exactly used up by the 41 attempts, so the second run further
    // down meets an Initialize that works.
    audio_sim::InjectFailure(audio_sim::Op::Initialize, AUDCLNT_E_DEVICE_INVALIDATED, L"spk", 41);
    EXPECT_EQ(InitWithRetry(
                  RetryRule::Render, [&] { return ++attempts, render.Init(speaker, &format, 10000); }, wait),
              kInvalidated);
    EXPECT_EQ(attempts, 41);
    EXPECT_EQ(pauses, 40);
    // After the failed run the same object must be left uninitialised but usable, because the next
    // run calls Init on it again.
    EXPECT_FALSE(render.IsInitialized());
    pauses = 0;
    EXPECT_EQ(InitWithRetry(RetryRule::Render, [&] { return render.Init(speaker, &format, 10000); }, wait),
              CVSSTATUS_SUCCESS);
    // A first success still costs the render side its one pause.
    EXPECT_EQ(pauses, 1);
    render.Close();
  }

  corvash::CvsWinCoreAudioDevice mic;
  Open(L"mic", L"Mic", eCapture, mic);
  // The format was adapted in place for the speakers, so it is read afresh from the microphone
  // before being adapted for capture.
  ASSERT_EQ(ReadMixFormat(mic, format), CVSSTATUS_SUCCESS);
  AdaptFormat(format, eCapture);
  corvash::CvsWinCoreAudioCapture capture;
  int attempts = 0;
  pauses = 0;
  // Three failures and then a real success: four attempts with a pause between each two.
  audio_sim::InjectFailure(audio_sim::Op::Initialize, AUDCLNT_E_DEVICE_INVALIDATED, L"mic", 3);
  EXPECT_EQ(InitWithRetry(
                RetryRule::Capture, [&] { return ++attempts, capture.Init(mic, &format, 10000); }, wait),
            CVSSTATUS_SUCCESS);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(pauses, 3);
  EXPECT_TRUE(capture.IsInitialized());
  capture.Close();
}

// The capture side asks for the microphone's system effects on each open;
// the store it opens is read-only, so the write is refused and traced, and
// the open goes on. The render side does not ask.
TEST_F(SetupTest, CaptureOpenAsksForSystemEffectsAndGoesOnWhenRefused) {
  AddSimEndpoint(L"mic", L"Mic", eCapture);
  AddSimEndpoint(L"spk", L"Speakers", eRender);
  struct Case {
    EDataFlow flow;
    std::wstring id, name;
    int writes;
  };
  const Case cases[] = {{eCapture, L"mic", L"Mic", 1}, {eRender, L"spk", L"Speakers", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow);
    TraceRecorder traces;
    AudioDeviceInfo info;
    info.id = c.id;
    info.name = c.name;
    // With running false the open makes no wait for a selection, so the empty wait callback is
    // enough.
    std::atomic<bool> running{false};
    corvash::CvsWinCoreAudioDevice device;
    OpenedEndpoint opened;
    ASSERT_EQ(OpenSelectedEndpoint(c.flow, device, [&] { return info; }, running, [](uint32_t) {}, opened),
              CVSSTATUS_SUCCESS);
    EXPECT_EQ(opened.name, c.name);
    EXPECT_TRUE(opened.idRead);
    EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioDevice::SetPropertyValue: SetValue failed with hr=0x80030005"),
              c.writes)
        << traces.All();
  }
}

TEST_F(SetupTest, NameWaitWhileRunningAndTheSelectionIsOwnDevice) {
  AddSimEndpoint(L"spk", L"Speakers", eRender);
  AudioDeviceInfo own, real;
  own.id = sim.virtualSpeakersId;
  own.name = kVirtualSpeakersName;
  real.id = L"spk";
  real.name = L"Speakers";

  struct Case {
    const char* what;
    bool running;
    int ownPasses;  // passes that still find the virtual endpoint selected
    int waits;
    std::wstring openedName;
  };
  const Case cases[] = {
      {"not running: no wait", false, 3, 0, kVirtualSpeakersName},
      {"running: waits until another endpoint is selected", true, 3, 3, L"Speakers"},
      {"running, real endpoint at once", true, 0, 0, L"Speakers"},
  };
  for (const Case& c : cases) {
    std::atomic<bool> running{c.running};
    int passes = 0, waits = 0;
    // The counter moves on with each look. With ownPasses 3, looks 0 to 2 return the virtual
    // speakers and look 3 the real ones, hence three waits.
    auto selection = [&] { return passes++ < c.ownPasses ? own : real; };
    corvash::CvsWinCoreAudioDevice device;
    OpenedEndpoint opened;
    ASSERT_EQ(OpenSelectedEndpoint(eRender, device, selection, running,
                                   [&](uint32_t ms) {
                                     // The pause between two looks at the selection is 10 ms, not
                                     // the 250 ms of the engine retry.
                                     EXPECT_EQ(ms, 10u);
                                     ++waits;
                                   },
                                   opened),
              CVSSTATUS_SUCCESS)
        << c.what;
    EXPECT_EQ(waits, c.waits) << c.what;
    EXPECT_EQ(opened.name, c.openedName) << c.what;
    EXPECT_TRUE(opened.nameRead && opened.idRead) << c.what;
    std::wstring id;
    // The device object is reused from pass to pass, so its id must belong to the endpoint opened
    // last, not to the virtual one of an earlier pass.
    ASSERT_EQ(device.GetId(id), CVSSTATUS_SUCCESS);
    EXPECT_EQ(id, opened.id) << c.what;
  }

  // An open failure at a later pass ends the wait with its status.
  std::atomic<bool> running{true};
  int passes = 0;
  AudioDeviceInfo gone;
  gone.id = L"gone";
  gone.name = L"Gone";
  corvash::CvsWinCoreAudioDevice device;
  OpenedEndpoint opened;
  // The first look finds the virtual endpoint and waits; the second selects an id that was not
  // added to the system.
  EXPECT_EQ(OpenSelectedEndpoint(
                eRender, device, [&] { return passes++ == 0 ? own : gone; }, running, [](uint32_t) {}, opened),
            CVSSTATUS_NOT_FOUND);
  // The result must name the selection that failed, not the one opened a pass earlier.
  EXPECT_EQ(opened.selected, gone);

}

// A restart's wait for its selected device. The waits advance a clock of
// the test's own, and the world changes at the times of the script: the
// wait counts only while the audio system answers, so a device that comes
// back a moment after a sound server that was away is still waited for, and
// a device that stays away gives way at once to one that arrives after its
// time ran out.
TEST(SelectionWait, TheRestartWaitsForItsDeviceFromWhenTheSystemAnswers) {
  enum Event { AllAway, OthersBack, MicABack, MicAAway, MicBArrives, Stop };
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, Event>> script;  // (ms, event); 0 runs before the first look
    bool micBPresent;
    Selection result;
    uint32_t waitedMs;
  };
  // The 3 seconds start when other devices answer: back at 5000, the limit is 8000, and a return
  // at 6500 is in time. With no other microphone the wait outlasts its limit until one arrives at
  // 8000. The virtual microphone stays active in that case and does not count as another.
  const Case cases[] = {
      {"the device is there", {}, true, Selection::Ready, 0},
      {"away while another is there: 3 s", {{0, MicAAway}}, true, Selection::Absent, 3000},
      {"server away 5 s, its devices back, the one in use 1.5 s later",
       {{0, AllAway}, {5000, OthersBack}, {6500, MicABack}}, true, Selection::Ready, 6500},
      {"server away 5 s, the one in use does not come back",
       {{0, AllAway}, {5000, OthersBack}}, true, Selection::Absent, 8000},
      {"the only microphone unplugged, another plugged in 8 s later",
       {{0, MicAAway}, {8000, MicBArrives}}, false, Selection::Absent, 8000},
      {"the stop while waiting", {{0, MicAAway}, {1000, Stop}}, false, Selection::Stopped, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimAudioSystem world;
    LogLines log;
    AddSimEndpoint(L"mic-a", L"Mic A", eCapture);
    if (c.micBPresent) AddSimEndpoint(L"mic-b", L"Mic B", eCapture);
    AddSimEndpoint(L"spk", L"Speakers", eRender);
    // The event is not handed to AwaitSelection; its name is the only link between SetEvent in the
    // script and the wait.
    HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, stop_events::kCaptureName);
    stop_events::Forget();
    // Scripts that take the whole system away run only in cases where mic-b was added, so each id
    // listed here exists by then.
    const std::vector<std::wstring> all = {L"mic-a", L"mic-b", L"spk", world.virtualMicId, world.virtualSpeakersId};
    auto state = [](const std::wstring& id, DWORD s) { audio_sim::SetEndpointState(id, s); };
    auto apply = [&](Event e) {
      switch (e) {
        case AllAway:
          for (const auto& id : all) state(id, DEVICE_STATE_NOTPRESENT);
          break;
        case OthersBack:
          for (const auto& id : all)
            if (id != L"mic-a") state(id, DEVICE_STATE_ACTIVE);
          break;
        case MicABack: state(L"mic-a", DEVICE_STATE_ACTIVE); break;
        case MicAAway: state(L"mic-a", DEVICE_STATE_NOTPRESENT); break;
        case MicBArrives: AddSimEndpoint(L"mic-b", L"Mic B", eCapture); break;
        case Stop: SetEvent(stop); break;
      }
    };
    uint32_t now = 0;
    size_t next = 0;
    auto runDue = [&] {
      // The position is kept between calls, so each event is applied once. Scripts must be in time
      // order: the loop stops at the first event that is not yet due.
      for (; next < c.script.size() && c.script[next].first <= now; ++next) apply(c.script[next].second);
    };
    // Events at 0 ms have to take effect before the wait looks at the system for the first time.
    runDue();
    AudioDeviceInfo selected;
    // The selection stays Mic A throughout; only the state of the endpoints changes around it.
    const Selection got = AwaitSelection(
        eCapture, [] { return AudioDeviceInfo{0, L"mic-a", L"Mic A"}; },
        [&](uint32_t ms) {
          ASSERT_LT(now, 60000u) << "no end to the wait";
          // Time moves only by the pauses asked for, so the expected wait is exact and no real
          // time is spent.
          now += ms;
          runDue();
        },
        selected);
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(now, c.waitedMs);
    // The selection is reported for each outcome, also when it is absent or the wait was stopped.
    EXPECT_EQ(selected.name, L"Mic A");
    // CreateEventA with a name still in use opens the existing event, so each case gives up its
    // handle before the next one makes its own.
    CloseHandle(stop);
  }
}

// The restart's open: a selection that stays away is not opened, and the
// caller learns that the wait ran out (the device is away, not at fault); a
// first start does not wait.
TEST_F(SetupTest, TheRestartOpensWhatTheWaitFound) {
  // Another microphone has to be present: it shows that the audio system answers, which lets the
  // 3-second limit run out.
  AddSimEndpoint(L"mic-b", L"Mic B", eCapture);
  stop_events::Forget();
  const AudioDeviceInfo away{0, L"mic-a", L"Mic A"};
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "first start");
    // The running flag is what tells a restart from a first start.
    std::atomic<bool> running{restart};
    uint32_t waited = 0;
    corvash::CvsWinCoreAudioDevice device;
    OpenedEndpoint opened;
    EXPECT_EQ(OpenSelectedEndpoint(eCapture, device, [&] { return away; }, running,
                                   [&](uint32_t ms) { waited += ms; }, opened),
              CVSSTATUS_NOT_FOUND);
    // Both passes return the same status, so this flag is the only way for a caller to tell a wait
    // that ran out from a plain missing device.
    EXPECT_EQ(opened.absent, restart);
    EXPECT_EQ(waited, restart ? 3000u : 0u);
    EXPECT_EQ(opened.selected, away);
  }
}

}  // namespace
