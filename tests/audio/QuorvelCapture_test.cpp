// The capture pipeline on the simulated audio system: construction, the
// sample conversion, the start failures, the frame road in the local modes
// and call tracking with a simulated recording application.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "CaptureTestSupport.h"
#include "audio/WaitSeam.h"
#include "core/AppConfig.h"
#include "platform/dmo/AecDmoStandin.h"
#include "platform/system/MmTimer.h"
#include "platform/system/WinInet.h"
#include "platform/win32/Synch.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes16(std::initializer_list<int16_t> values) {
  std::vector<uint8_t> out(values.size() * 2);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(ConvertToFloatTest, FormatsRatesAndChannels) {
  // 16-bit stereo at 32 kHz to mono float at 16 kHz: every second frame,
  // first channel (sample and hold).
  {
    const auto src = Bytes16({32767, 1, -32767, 2, 16384, 3, 0, 4});
    float dst[2] = {9, 9};
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(32000, 2, 2, 16000, 1, 4, src.data(), 16, dst, 8), 8);
    EXPECT_FLOAT_EQ(dst[0], 1.0f);
    EXPECT_FLOAT_EQ(dst[1], static_cast<float>(16384 / 32767.0));
  }
  // 32-bit integer, mono to stereo: the missing channel is 0.
  {
    const int32_t src[2] = {2147483647, -1073741824};
    float dst[4];
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(16000, 1, 3, 16000, 2, 4, reinterpret_cast<const uint8_t*>(src), 8,
                                             dst, 16),
              16);
    EXPECT_FLOAT_EQ(dst[0], 1.0f);
    EXPECT_FLOAT_EQ(dst[1], 0.0f);
    EXPECT_NEAR(dst[2], -0.5f, 1e-6);
  }
  // Float: limited beyond 1.0001.
  {
    const float src[3] = {1.5f, -2.0f, 0.25f};
    float dst[3];
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(16000, 1, 9, 16000, 1, 4, reinterpret_cast<const uint8_t*>(src), 12,
                                             dst, 12),
              12);
    EXPECT_EQ(dst[0], 1.0f);
    EXPECT_EQ(dst[1], -1.0f);
    EXPECT_EQ(dst[2], 0.25f);
  }
  // An unknown code zeroes and returns 0; a size mismatch zeroes and returns -1.
  {
    const float src[2] = {0.5f, 0.5f};
    float dst[2] = {7, 7};
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(16000, 1, 5, 16000, 1, 4, reinterpret_cast<const uint8_t*>(src), 8,
                                             dst, 8),
              0);
    EXPECT_EQ(dst[0], 0.0f);
    dst[0] = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(QuorvelCapture::ConvertToFloat(16000, 1, 4, 16000, 1, 4, reinterpret_cast<const uint8_t*>(src), 4,
                                             dst, 8),
              -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dst[0], 0.0f);
    EXPECT_EQ(out,
              "ERR dest_buffer_size=8 req_dest_bytes_count=8 src_buffer_size=4 req_src_bytes_count=8 srcf=2 dstf=2 "
              "sc=1 dc=1\n");
  }
}

TEST_F(CaptureTest, RefusedFilterLeavesNoVolumeSlot) {
  driver_standin::RefuseCode(IOCTL_PLX_CREATE_FILTER, ERROR_INVALID_PARAMETER, 1);
  try {
    QuorvelCapture c(controller, dev);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot create the filter.");
  }
  EXPECT_TRUE(log.StartingWith("CreateFilter failed, status=").size() == 1);
  EXPECT_FALSE(controller->callMicVolumeCallback(40));
  // Built once more, the slot holds the pipeline; gone with it.
  {
    QuorvelCapture c(controller, dev);
    EXPECT_TRUE(controller->callMicVolumeCallback(40));
  }
  EXPECT_FALSE(controller->callMicVolumeCallback(40));
}

TEST_F(CaptureTest, StartFailuresThrowTheirTextsAndRunAgainWorks) {
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  SelectMicrophone(L"{0.0.1.00000000}.{gone}", L"Gone");
  StartRun();
  ASSERT_TRUE(WaitUntil([this] { return RunEnded(); }, 10000));
  runThread.join();
  EXPECT_EQ(failure, "Failed to get the audio device (microphone).");
  EXPECT_EQ(log.StartingWith("GetWasapiDevice(Gone) failed with st=").size(), 1u);
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
  EXPECT_EQ(dmo_standin::LiveObjects(), 0);

  SelectMicrophone(kMic, L"Microphone");
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  EXPECT_TRUE(StopRun());
  EXPECT_EQ(failure, "");
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
}

TEST_F(CaptureTest, LocalDenoiseCallReachesTheRecorderAndEnds) {
  controller->setModelType(0);
  capture = std::make_unique<QuorvelCapture>(controller, dev);
  StartRun();
  ASSERT_TRUE(log.WaitFor("Capturing has been started.", 10s));
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 1u);
  StartRecorder();
  ASSERT_TRUE(log.WaitFor("Virtual mic is being used (by another application).", 5s));
  ASSERT_TRUE(recorder->WaitForFrames(16000, 10000));
  // The tone comes through the DMO and the denoiser: the recorder hears it.
  const auto samples = recorder->Samples();
  double energy = 0;
  for (size_t i = samples.size() - 8000; i < samples.size(); ++i) energy += samples[i] * samples[i];
  EXPECT_GT(energy / 8000, 1e-4);

  StopRecorder();
  ASSERT_TRUE(log.WaitFor("Virtual mic is no longer used (by another application).", 5s));
  EXPECT_TRUE(WaitUntil([this] { return log.StartingWith("Call duration: ").size() == 1; }));
  // No writes once the call has ended.
  std::this_thread::sleep_for(100ms);
  const size_t writes = CountRequests(IOCTL_PLX_WRITE_DATA);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CountRequests(IOCTL_PLX_WRITE_DATA), writes);

  EXPECT_TRUE(StopRun());
  EXPECT_TRUE(log.Has(1, "Stopping because the event triggered (microphone)."));
  EXPECT_EQ(mmtimer_standin::LiveTimers(), 0u);
}

}  // namespace
