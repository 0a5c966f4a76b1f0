// The product's endpoint-notification handler and volume pinning on a private
// PulseAudio daemon, against changes another program (pactl) makes.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../platform/PulseTestServer.h"
#include "audio/endpoints/DevNotificationHandler.h"
#include "audio/volume/VolumePinning.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioPulse.h"
#include "platform/logging/QuorvelLogging.h"

using namespace std::chrono_literals;

namespace {

class PulseEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << "the private PulseAudio daemon did not start: " << error;
    audio_backend::UseBackend(audio_backend::Backend::Pulse);
    ASSERT_TRUE(audio_pulse::WaitConnected(10s));
    logging_standin::SetCaptureHook([this](uint32_t, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(text);
    });
  }
  void TearDown() override { logging_standin::SetCaptureHook(nullptr); }
  bool WaitLine(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& l : lines)
          if (l == line) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static bool WaitVolume(const std::string& source, const std::string& percent) {
    for (int i = 0; i < 500; ++i) {
      std::string out;
      if (PulseTestServer::Pactl("get-source-volume " + source, &out) == 0 && out.find(" " + percent + " ") != std::string::npos)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  PulseTestServer server;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(PulseEndpoints, PinningSetsBackAVolumeAnotherProgramMoved) {
  VolumePinning pinning(VolumePinning::Pipeline::Capture);
  pinning.SetTarget(1.0f);
  ASSERT_EQ(0, PulseTestServer::Pactl("set-source-volume test_microphone 40%"));
  ASSERT_TRUE(pinning.StartMonitoringDevice("Test Microphone"));
  EXPECT_TRUE(WaitVolume("test_microphone", "100%")) << "the first correction did not reach the server";
  ASSERT_EQ(0, PulseTestServer::Pactl("set-source-volume test_microphone 20%"));
  EXPECT_TRUE(WaitVolume("test_microphone", "100%")) << "the moved volume was not set back";
  // Half the amplitude is the server's 79% (its percent is cubic).
  pinning.SetVolumePercent(50);
  EXPECT_TRUE(WaitVolume("test_microphone", "79%"));
  ASSERT_EQ(0, PulseTestServer::Pactl("set-source-volume test_microphone 90%"));
  EXPECT_TRUE(WaitVolume("test_microphone", "79%")) << "the new target is not kept";
  pinning.Stop();
}

TEST_F(PulseEndpoints, TheHandlerLogsDevicesAnotherProgramAddsAndRemoves) {
  DevNotificationHandler handler;
  corvash::CvsWinCoreAudioNotificationClient client;
  client.SetCallbackInterface(&handler);
  corvash::CvsWinCoreAudioDeviceEnumerator enumerator;
  ASSERT_EQ(CVSSTATUS_SUCCESS, enumerator.Create());
  ASSERT_EQ(CVSSTATUS_SUCCESS, enumerator.RegisterEndpointNotification(&client));
  std::string module;
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=usb_headset "
                                      "sink_properties=device.description=USB-Headset", &module));
  EXPECT_TRUE(WaitLine("Device added: USB-Headset"));
  ASSERT_EQ(0, PulseTestServer::Pactl("set-default-sink usb_headset"));
  EXPECT_TRUE(WaitLine("Device changed: USB-Headset"));
  ASSERT_EQ(0, PulseTestServer::Pactl("unload-module " + module.substr(0, module.find('\n'))));
  EXPECT_TRUE(WaitLine("Device removed: "));
  enumerator.UnregisterEndpointNotification(&client);
}

}  // namespace
