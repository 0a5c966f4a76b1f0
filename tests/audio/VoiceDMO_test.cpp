/*
 * Runs VoiceDMO against a simulated audio system and a simulated DMO, checking which properties
 * and format reach the object, which streams start, and what pulling output returns. Both
 * simulators are process-wide state, so the fixture resets them around each test and adds the
 * endpoints before anything is constructed. Failures are injected into the simulators first, then
 * construction or a pull runs, then the log, the streams and the count of live objects are
 * compared. The last test needs no simulator: it checks the media buffer's length limits and
 * reference counting directly.
 */
#include "audio/dmo/VoiceDMO.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/audio/AudioSim.h"
#include "platform/dmo/AecDmoStandin.h"
#include "tests/audio/DmoTestSupport.h"
#include "tests/core/TestSupport.h"

namespace {

using namespace dmo_test;

class VoiceDmoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_sim::Reset();
    dmo_standin::Reset();
    AddEndpoints();
    // With the manual clock, recorded audio grows only through AdvanceClock, which is what makes
    // the exact byte counts in the pull test repeatable.
    audio_sim::SetManualClock(true);
  }
  // Objects local to a test body are already destroyed here, so the reset does not pull the
  // simulators from under a living VoiceDMO.
  void TearDown() override {
    audio_sim::Reset();
    dmo_standin::Reset();
  }
  // Constructs and expects the failure with its texts, nothing left alive.
  void ExpectConstructionFails(const std::wstring& mic, const std::wstring& speaker,
                               const std::vector<std::string>& texts) {
    try {
      // When a constructor throws, the destructor of that object does not run. Whatever was
      // created before the failing step must therefore be released by the construction itself,
      // which the live object count below checks.
      VoiceDMO dmo(mic, speaker);
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to initialize DMO");
    }
    // The exception carries only the general text; which step failed can be told from the level 3
    // log lines alone.
    for (const auto& t : texts) EXPECT_TRUE(log.Has(3, t)) << t;
    EXPECT_TRUE(log.Has(3, "Failed to initialize DMO"));
    EXPECT_EQ(dmo_standin::LiveObjects(), 0);
  }
  LogCapture log;
};

// One LONG holds both kinds of value. VARIANT_TRUE is the 16-bit value -1 and widens to -1, so a
// boolean compares correctly with boolVal after the same widening.
struct Expected {
  DWORD pid;
  VARTYPE vt;
  LONG value;
};

TEST_F(VoiceDmoTest, ConfiguresTheObjectForTheChosenPair) {
  testing::internal::CaptureStdout();
  auto dmo = std::make_unique<VoiceDMO>(kMicB, kSpeakers);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(dmo->IsInitialized());
  EXPECT_EQ(out, "Iterating through capture devices:\nIterating through playback devices:\n");
  EXPECT_TRUE(log.Has(1, "Selected DMO microphone: Mic B"));
  EXPECT_TRUE(log.Has(1, "Selected DMO speaker: Speakers"));

  // The eleven properties in order, then the device indexes: capture index 2
  // (the virtual microphone counts), render index 1.
  const Expected expected[] = {
      {2, VT_I4, 0},   {3, VT_BOOL, VARIANT_TRUE},   {5, VT_BOOL, VARIANT_TRUE},  {7, VT_I4, 512},
      {11, VT_I4, 1},  {10, VT_I4, 2},               {21, VT_BOOL, VARIANT_FALSE}, {8, VT_I4, 1},
      {9, VT_BOOL, VARIANT_FALSE}, {12, VT_BOOL, VARIANT_TRUE}, {13, VT_BOOL, VARIANT_TRUE},
      {4, VT_I4, 0x00010002},
  };
  auto got = dmo_standin::ReceivedProperties();
  // Must be an ASSERT: the loop indexes the expected table by the received count, and a longer
  // list would read past its end. In the last entry, 0x00010002 is render index 1 in the high 16
  // bits and capture index 2 in the low 16 bits.
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key.fmtid, MFPKEY_WMAAECMA_SET) << i;
    EXPECT_EQ(got[i].key.pid, expected[i].pid) << i;
    EXPECT_EQ(got[i].vt, expected[i].vt) << i;
    EXPECT_EQ(got[i].vt == VT_I4 ? got[i].lVal : got[i].boolVal, expected[i].value) << i;
    EXPECT_EQ(got[i].result, S_OK) << i;
  }
  // Checks the packed indexes from the other side: the simulated DMO turns them back into endpoint
  // ids. Counting the devices in another order than the system would open the wrong pair here.
  auto resolved = dmo_standin::LastResolvedEndpoints();
  EXPECT_EQ(resolved.capture, kMicB);
  EXPECT_EQ(resolved.render, kSpeakers);
  const uint8_t format[18] = {1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 0, 0};
  EXPECT_EQ(dmo_standin::OutputTypeBytes(), std::vector<uint8_t>(format, format + 18));
  EXPECT_EQ(audio_sim::StartedStreamCount(kMicB), 1);
  EXPECT_EQ(audio_sim::StartedStreamCount(kSpeakers), 1);  // the loopback stream
  EXPECT_EQ(dmo_standin::LiveObjects(), 1);

  dmo.reset();  // releases the object, which closes both streams at once
  EXPECT_EQ(dmo_standin::LiveObjects(), 0);
  EXPECT_EQ(audio_sim::StartedStreamCount(kMicB), 0);
  EXPECT_EQ(audio_sim::StartedStreamCount(kSpeakers), 0);
}

TEST_F(VoiceDmoTest, UnknownMicrophoneFailsConstruction) {
  ExpectConstructionFails(L"{0.0.1.00000000}.{gone}", kSpeakers,
                          {"Selected device index not found", "Failed to get selected device index"});
  // An unknown id must not fall back to another microphone.
  EXPECT_EQ(audio_sim::StartedStreamCount(kMicA), 0);
}

// A failure at each step the stand-ins can fail: its texts, and nothing left alive.
TEST_F(VoiceDmoTest, FailureAtEachStepLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void()> inject;
    std::wstring mic;
    std::vector<std::string> texts;
  };
  // The property numbers refer to the order table in the first test: 7 is a LONG, 9 a boolean and
  // 4 the device indexes. The last of these has its own summary text because it is set separately
  // from the eleven others.
  const std::vector<Case> cases = {
      {"creation", [] { dmo_standin::FailCreation(E_OUTOFMEMORY); }, kMicA,
       {"Failed to create WMAudioAEC DMO instance"}},
      {"capture list", [] { audio_sim::InjectFailure(audio_sim::Op::EnumAudioEndpoints, E_FAIL, L"", 1); }, kMicA,
       {"Failed to enumerate audio endpoints", "Failed to refresh capture device list"}},
      {"render list",
       [] {
         // Injecting S_OK uses up the first enumeration, the one for capture devices, so that
         // E_FAIL meets the second one, for render devices.
         audio_sim::InjectFailure(audio_sim::Op::EnumAudioEndpoints, S_OK, L"", 1);
         audio_sim::InjectFailure(audio_sim::Op::EnumAudioEndpoints, E_FAIL, L"", 1);
       },
       kMicA, {"Failed to enumerate audio endpoints", "Failed to refresh render device list"}},
      {"long property", [] { dmo_standin::FailSetValue(7, E_FAIL); }, kMicA,
       {"Failed to set LONG property", "Failed to set one or more DMO properties"}},
      {"boolean property", [] { dmo_standin::FailSetValue(9, E_FAIL); }, kMicA,
       {"Failed to set boolean property", "Failed to set one or more DMO properties"}},
      {"device indexes", [] { dmo_standin::FailSetValue(4, E_FAIL); }, kMicA,
       {"Failed to set LONG property", "Failed to set device indexes property"}},
      {"friendly name", [] { audio_sim::InjectFailure(audio_sim::Op::GetValue, E_FAIL, kMicA, 1); }, kMicA,
       {"Failed to get device name", "Failed to get selected device index"}},
      {"property store", [] { audio_sim::InjectFailure(audio_sim::Op::OpenPropertyStore, E_FAIL, L"", 1); }, kMicA,
       {"Failed to open property store", "Failed to get device name"}},
      {"id too long", [] {}, std::wstring(260, L'x'),
       {"Length of selected device ID string is too long", "Failed to get selected device index"}},
      {"output type", [] { dmo_standin::FailSetOutputType(E_FAIL); }, kMicA, {"Failed to set output type of DMO"}},
      {"streaming resources", [] { dmo_standin::FailAllocate(E_OUTOFMEMORY); }, kMicA,
       {"Failed to allocate streaming resources for DMO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the clear, a text logged by an earlier case could satisfy this one. On the audio
    // side only the failures are dropped, since the endpoints added in SetUp are still needed.
    log.Clear();
    dmo_standin::Reset();
    audio_sim::ClearFailures();
    c.inject();
    testing::internal::CaptureStdout();
    ExpectConstructionFails(c.mic, kSpeakers, c.texts);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(audio_sim::StartedStreamCount(kMicA), 0);
  }
}

// One failed property still lets the other ten be set.
TEST_F(VoiceDmoTest, FailedPropertyDoesNotStopTheRest) {
  dmo_standin::FailSetValue(10, E_FAIL);
  ExpectConstructionFails(kMicA, kSpeakers, {"Failed to set LONG property"});
  auto got = dmo_standin::ReceivedProperties();
  // Eleven, not twelve: the device indexes are not sent once a property has failed. Property 10 is
  // the sixth in order, hence index 5 below.
  ASSERT_EQ(got.size(), 11u);
  int failed = 0;
  for (auto& p : got) failed += p.result != S_OK;
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(got[5].key.pid, 10u);
  EXPECT_EQ(got[5].result, E_FAIL);
}

TEST_F(VoiceDmoTest, PullsDeliverWhatTheMicrophoneRecorded) {
  audio_sim::SetCaptureSource(kMicA, audio_sim::MakeToneSource(440.0, 0.3f));
  testing::internal::CaptureStdout();
  VoiceDMO dmo(kMicA, kSpeakers);
  testing::internal::GetCapturedStdout();
  // A bogus pointer and length show that a pull without data overwrites both outputs instead of
  // leaving the caller's old values.
  BYTE* data = reinterpret_cast<BYTE*>(1);
  DWORD length = 99;
  dmo.ProcessOutput(data, length);  // nothing recorded yet: S_FALSE, silent
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);

  audio_sim::AdvanceClock(4);  // 640 samples: output starts
  dmo.ProcessOutput(data, length);
  ASSERT_EQ(length, 640u);
  ASSERT_NE(data, nullptr);
  dmo.ProcessOutput(data, length);
  EXPECT_EQ(length, 640u);
  audio_sim::AdvanceClock(1);
  dmo.ProcessOutput(data, length);
  EXPECT_EQ(length, 320u);
  dmo.ProcessOutput(data, length);
  EXPECT_EQ(length, 0u);
  // Four ticks gave 640 samples, so one tick is 160 and five ticks are 800. The pulls returned 640
  // + 640 + 320 = 1600 bytes, two per sample, which makes five blocks of 160 samples.
  EXPECT_EQ(dmo_standin::GetCounters().blocksProcessed, 5u);

  // Each failure the capture tick names, with its text; the next pull works again.
  const std::pair<HRESULT, const char*> failures[] = {
      {E_FAIL, "Failed to get buffer data (E_FAIL)"},
      {E_INVALIDARG, "Failed to get buffer data (E_INVALIDARG)"},
      {E_POINTER, "Failed to get buffer data (E_POINTER)"},
  };
  for (auto& f : failures) {
    log.Clear();
    dmo_standin::FailProcessOutput(f.first);
    audio_sim::AdvanceClock(4);  // output that ran dry starts again with its cushion
    dmo.ProcessOutput(data, length);
    EXPECT_EQ(length, 0u) << f.second;
    EXPECT_TRUE(log.Has(3, f.second));
    // The failed pull must not consume audio: the 640 samples of these four ticks still arrive as
    // two full pulls of 640 bytes. That also drains the output, ready for the next case.
    for (int pull = 0; pull < 2; ++pull) {
      dmo.ProcessOutput(data, length);
      EXPECT_EQ(length, 640u) << f.second;
    }
  }
  log.Clear();
  dmo.ProcessOutput(data, length);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(log.Lines().empty());  // S_FALSE logs nothing
}

TEST_F(VoiceDmoTest, ReleaseTwiceIsHarmless) {
  testing::internal::CaptureStdout();
  VoiceDMO dmo(kMicA, kSpeakers);
  testing::internal::GetCapturedStdout();
  dmo.Release();
  EXPECT_FALSE(dmo.IsInitialized());
  EXPECT_EQ(dmo_standin::LiveObjects(), 0);
  // After the first release, a second one, a pull and finally the destructor all meet an object
  // that holds nothing. The pull must still set the length to 0.
  dmo.Release();
  BYTE* data = nullptr;
  DWORD length = 1;
  dmo.ProcessOutput(data, length);
  EXPECT_EQ(length, 0u);
}

TEST(CMediaBufferTest, LengthRulesAndReferences) {
  auto* buffer = new CMediaBuffer(640);
  DWORD max = 0;
  EXPECT_EQ(buffer->GetMaxLength(&max), S_OK);
  EXPECT_EQ(max, 640u);
  BYTE* data = nullptr;
  DWORD length = 99;
  EXPECT_EQ(buffer->GetBufferAndLength(&data, &length), S_OK);
  EXPECT_EQ(length, 0u);
  for (DWORD i = 0; i < 640; ++i) ASSERT_EQ(data[i], 0) << i;
  EXPECT_EQ(buffer->SetLength(100), S_OK);
  // The capacity is inclusive, so 640 is accepted and 641 refused. The refused call leaves the
  // earlier length of 100, read back next with a null data pointer, which is allowed when only the
  // length is wanted.
  EXPECT_EQ(buffer->SetLength(641), E_INVALIDARG);
  EXPECT_EQ(buffer->GetBufferAndLength(nullptr, &length), S_OK);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(buffer->SetLength(640), S_OK);

  IUnknown* unk = nullptr;
  EXPECT_EQ(buffer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  IMediaBuffer* mb = nullptr;
  EXPECT_EQ(buffer->QueryInterface(IID_IMediaBuffer, reinterpret_cast<void**>(&mb)), S_OK);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(buffer->QueryInterface(IID_IMediaObject, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // The new buffer starts with one reference and the two successful queries add one each, making
  // three. The refused query adds none, so the releases count 2, 1, 0.
  EXPECT_EQ(unk->Release(), 2u);
  EXPECT_EQ(mb->Release(), 1u);
  EXPECT_EQ(buffer->Release(), 0u);
}

}  // namespace
