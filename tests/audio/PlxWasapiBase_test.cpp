// The pipelines' common base on the simulated audio system with the virtual
// device stand-in: endpoint set-up through to the transfer-buffer pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "EndpointTestSupport.h"
#include "audio/PlxWasapiBase.h"
#include "audio/driver/BufferPool.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "core/AppConfig.h"

namespace {

AudioDeviceInfo Record(const std::wstring& id, const std::wstring& name) {
  AudioDeviceInfo d;
  d.id = id;
  d.name = name;
  return d;
}

class PlxWasapiBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are global, so a changed value would carry over into the next test.
    savedBs = gConfig.bs;
    savedBc = gConfig.bc;
    AddSimEndpoint(L"spk", L"Speakers", eRender);  // 48 kHz stereo float, mask 3
    AddSimEndpoint(L"mic", L"Microphone", eCapture);
  }
  void TearDown() override {
    gConfig.bs = savedBs;
    gConfig.bc = savedBc;
  }
  // Members are destroyed from the last to the first, so the driver interface goes while the
  // simulated audio system still exists.
  SimAudioSystem sim;
  LogLines log;
  PlxConsDeviceInterface driver;
  uint32_t savedBs = 0, savedBc = 0;
};

TEST_F(PlxWasapiBaseTest, RenderStartStepsWithTheDefaults) {
  PlxWasapiBase base(driver);
  int pauses = 0;
  // Replaces the real sleep, so pauses are counted and cost no time.
  base.SetWaitFunction([&](uint32_t) { ++pauses; });
  EXPECT_EQ(base.BufferTime(), 10000u);
  std::atomic<bool> running{false};
  plx_wasapi::OpenedEndpoint opened;
  ASSERT_EQ(base.OpenSelectedEndpoint(eRender, [] { return Record(L"spk", L"Speakers"); }, running, opened),
            CVSSTATUS_SUCCESS);
  EXPECT_EQ(opened.name, L"Speakers");
  EXPECT_EQ(opened.id, L"spk");

  ASSERT_EQ(base.InitWaveFormat(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(base.WaveFormat().Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(base.WaveFormat().dwChannelMask, 3u);
  // The endpoint's 48 kHz stereo becomes the driver's 16 kHz mono: 1 channel of 4 bytes gives
  // block align 4, and 16000 x 4 gives 64000 bytes a second. A render format also loses its mask.
  base.AdaptFormat(eRender);
  EXPECT_EQ(base.WaveFormat().Format.nSamplesPerSec, 16000u);
  EXPECT_EQ(base.WaveFormat().Format.nChannels, 1u);
  EXPECT_EQ(base.WaveFormat().Format.nBlockAlign, 4u);
  EXPECT_EQ(base.WaveFormat().Format.nAvgBytesPerSec, 64000u);
  EXPECT_EQ(base.WaveFormat().dwChannelMask, 0u);

  corvash::CvsWinCoreAudioRender render;
  EXPECT_EQ(base.InitRenderEngine(render), CVSSTATUS_SUCCESS);
  EXPECT_EQ(pauses, 1) << "a render start pauses once after a first success";
  render.Close();

  // The buffer time of 10000 microseconds at 16000 frames a second gives 160 frames, and 160 x 4
  // bytes gives 640.
  ASSERT_EQ(base.AllocateBuffers(), CVSSTATUS_SUCCESS);
  ASSERT_NE(base.Pool(), nullptr);
  EXPECT_EQ(base.Pool()->GetChannels(), 1u);
  EXPECT_EQ(base.Pool()->GetBytesPerSample(), 4u);
  EXPECT_EQ(base.Pool()->GetFramesPerBuffer(), 160u);
  EXPECT_EQ(base.Pool()->GetBytesPerBuffer(), 640u);
  EXPECT_EQ(base.Pool()->GetEntryCount(), 8u);
}

TEST_F(PlxWasapiBaseTest, CaptureKeepsTheMaskAndRetriesOnlyInvalidation) {
  gConfig.bs = 3;
  gConfig.bc = 5;
  PlxWasapiBase base(driver);
  int pauses = 0;
  base.SetWaitFunction([&](uint32_t ms) {
    EXPECT_EQ(ms, 250u);
    ++pauses;
  });
  std::atomic<bool> running{true};
  plx_wasapi::OpenedEndpoint opened;
  ASSERT_EQ(base.OpenSelectedEndpoint(eCapture, [] { return Record(L"mic", L"Microphone"); }, running, opened),
            CVSSTATUS_SUCCESS);
  ASSERT_EQ(base.InitWaveFormat(), CVSSTATUS_SUCCESS);
  // Unlike a render format, a capture format keeps the endpoint's mask 3.
  base.AdaptFormat(eCapture);
  EXPECT_EQ(base.WaveFormat().dwChannelMask, 3u);

  corvash::CvsWinCoreAudioCapture capture;
  // Three failures and then a success: one 250 ms pause after each failure, none after the
  // success, unlike a render start.
  audio_sim::InjectFailure(audio_sim::Op::Initialize, AUDCLNT_E_DEVICE_INVALIDATED, L"mic", 3);
  EXPECT_EQ(base.InitCaptureEngine(capture), CVSSTATUS_SUCCESS);
  EXPECT_EQ(pauses, 3);
  capture.Close();

  ASSERT_EQ(base.AllocateBuffers(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(base.Pool()->GetFramesPerBuffer(), 48u);
  EXPECT_EQ(base.Pool()->GetEntryCount(), 5u);
}

TEST_F(PlxWasapiBaseTest, RestartingPipelineWaitsWhileItsOwnDeviceIsSelected) {
  PlxWasapiBase base(driver);
  // True marks a restart, in which the selection may still name the program's own virtual device.
  std::atomic<bool> running{true};
  int passes = 0;
  int waits = 0;
  base.SetWaitFunction([&](uint32_t ms) {
    EXPECT_EQ(ms, 10u);
    ++waits;
  });
  // The selection still names the virtual speakers for two more passes.
  auto selection = [&] {
    // The counter is tested before it grows, so calls 1 to 3 (values 0, 1, 2) name the virtual
    // device and call 4 the real one, which makes three waits.
    return passes++ < 3 ? Record(sim.virtualSpeakersId, kVirtualSpeakersName) : Record(L"spk", L"Speakers");
  };
  plx_wasapi::OpenedEndpoint opened;
  ASSERT_EQ(base.OpenSelectedEndpoint(eRender, selection, running, opened), CVSSTATUS_SUCCESS);
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(opened.id, L"spk");
}

TEST_F(PlxWasapiBaseTest, ConversionsFollowTheDriverSampleFormat) {
  PlxWasapiBase base(driver);
  const float in[4] = {1.0f, -1.0f, 0.5f, 1.5f};
  // The 7s show whether anything was written.
  int32_t out[4] = {7, 7, 7, 7};
  base.ConvertToDriverFormat(reinterpret_cast<uint8_t*>(out), in, sizeof in);
  EXPECT_EQ(out[0], 7) << "no format set yet: nothing written";
  base.SetDriverSampleFormat(PlxWasapiBase::kSampleFormatInt32);
  base.ConvertToDriverFormat(reinterpret_cast<uint8_t*>(out), in, sizeof in);
  // Full scale is 2147483647 in both directions, so -1.0 does not reach the lowest int32. 0.5
  // gives 1073741823.5, cut to 1073741823, and 1.5 is held at full scale.
  EXPECT_EQ(out[0], 2147483647);
  EXPECT_EQ(out[1], -2147483647);
  EXPECT_EQ(out[2], 1073741823);
  EXPECT_EQ(out[3], 2147483647);
  // Converts in place: a sample has 4 bytes in either form. 1073741823 / 2147483647 is so close to
  // 0.5 that the nearest float is exactly 0.5.
  base.ConvertFromDriverFormat(reinterpret_cast<uint8_t*>(out), sizeof out);
  const float* back = reinterpret_cast<const float*>(out);
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[1], -1.0f);
  EXPECT_EQ(back[2], 0.5f);
}

TEST_F(PlxWasapiBaseTest, ANewPoolReplacesTheOldOnceItsBuffersAreBack) {
  PlxWasapiBase base(driver);
  std::atomic<bool> running{false};
  plx_wasapi::OpenedEndpoint opened;
  ASSERT_EQ(base.OpenSelectedEndpoint(eRender, [] { return Record(L"spk", L"Speakers"); }, running, opened),
            CVSSTATUS_SUCCESS);
  ASSERT_EQ(base.InitWaveFormat(), CVSSTATUS_SUCCESS);
  base.AdaptFormat(eRender);
  ASSERT_EQ(base.AllocateBuffers(), CVSSTATUS_SUCCESS);
  BufferPool* first = base.Pool();
  TransferEntry* lent = first->GetBuffer();
  ASSERT_NE(lent, nullptr);
  std::atomic<bool> returned{false};
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the return, because AllocateBuffers may go on, and the check below run, as soon
    // as the buffer is back.
    returned = true;
    first->ReturnBuffer(lent);
  });
  // Blocks until the lent entry is back. EXPECT rather than ASSERT, as leaving here with the
  // thread unjoined would end the program.
  EXPECT_EQ(base.AllocateBuffers(), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(returned.load()) << "the old pool was deleted only after its buffer came back";
  giver.join();
  EXPECT_EQ(base.Pool()->GetEntryCount(), 8u);
  EXPECT_EQ(base.Pool()->GetLentOutCount(), 0);
}

TEST_F(PlxWasapiBaseTest, FailuresOfTheStartSteps) {
  PlxWasapiBase base(driver);
  base.SetWaitFunction([](uint32_t) {});
  EXPECT_NE(base.InitWaveFormat(), CVSSTATUS_SUCCESS) << "no endpoint opened";
  std::atomic<bool> running{false};
  plx_wasapi::OpenedEndpoint opened;
  EXPECT_EQ(base.OpenSelectedEndpoint(eRender, [] { return Record(L"gone", L"Gone"); }, running, opened),
            CVSSTATUS_NOT_FOUND);
  // The selection is filled in even when opening fails, so a caller can name the missing device.
  EXPECT_EQ(opened.selected.name, L"Gone");

  ASSERT_EQ(base.OpenSelectedEndpoint(eRender, [] { return Record(L"spk", L"Speakers"); }, running, opened),
            CVSSTATUS_SUCCESS);
  ASSERT_EQ(base.InitWaveFormat(), CVSSTATUS_SUCCESS);
  base.AdaptFormat(eRender);
  corvash::CvsWinCoreAudioRender render;
  // Failing without end checks that the retries are limited: the error comes back as the status
  // instead of a loop that never ends.
  audio_sim::InjectFailure(audio_sim::Op::Initialize, AUDCLNT_E_DEVICE_INVALIDATED, L"spk", -1);
  EXPECT_EQ(base.InitRenderEngine(render), static_cast<CVSSTATUS>(AUDCLNT_E_DEVICE_INVALIDATED));
  audio_sim::ClearFailures();
}

}  // namespace
