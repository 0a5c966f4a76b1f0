// The product's endpoint-notification handler and volume pinning on a private
// PulseAudio daemon, against changes another program (pactl) makes.
#include <gtest/gtest.h>

#include <algorithm>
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

// Checks how two consumers of the audio backend react when pactl changes the server underneath
// them: volume pinning, and the endpoint notifications with the log lines they cause. Setup starts
// the server, switches the backend to it and waits for the connection before a hook begins
// collecting log text. Changes are made synchronously through pactl, but reactions arrive later on
// other threads, so the tests poll, and the log lines and callback notes share one mutex. The
// derived fixture adds the registered handler on top and must unregister it before this teardown
// runs.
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
  // The hook holds a pointer to this fixture, so it has to be cleared before the members it writes
  // to are destroyed.
  void TearDown() override { logging_standin::SetCaptureHook(nullptr); }
  // Polls for up to about 10 s (500 tries, 20 ms apart) for a whole-line match. Lines are never
  // cleared, so one logged before the call also counts.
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
  // A failed pactl call is just another try. The spaces around the percentage keep "20%" from
  // matching inside "120%", and one channel at that value is enough.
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
  // Moved away from the target before monitoring starts, so that reaching 100% proves a correction
  // was made.
  ASSERT_EQ(0, PulseTestServer::Pactl("set-source-volume test_microphone 40%"));
  ASSERT_TRUE(pinning.StartMonitoringDevice("Test Microphone"));
  EXPECT_TRUE(WaitVolume("test_microphone", "100%")) << "the first correction did not reach the server";
  ASSERT_EQ(0, PulseTestServer::Pactl("set-source-volume test_microphone 20%"));
  EXPECT_TRUE(WaitVolume("test_microphone", "100%")) << "the moved volume was not set back";
  // Half the amplitude is the server's 79% (its percent is cubic).
  pinning.SetVolumePercent(50);
  // The cube root of 0.5 is about 0.794, hence 79%.
  EXPECT_TRUE(WaitVolume("test_microphone", "79%"));
  ASSERT_EQ(0, PulseTestServer::Pactl("set-source-volume test_microphone 90%"));
  EXPECT_TRUE(WaitVolume("test_microphone", "79%")) << "the new target is not kept";
  pinning.Stop();
}

// The handler as the capture supervisor registers it, its callbacks noting
// which endpoint they heard of and how many devices the enumerator lists then.
class PulseHandler : public PulseEndpoints {
 protected:
  void SetUp() override {
    PulseEndpoints::SetUp();
    // A failed ASSERT in the base setup returns only from that function, so without this check the
    // setup would go on with no server.
    if (HasFatalFailure()) return;
    ASSERT_EQ(CVSSTATUS_SUCCESS, enumerator.Create());
    // Builds a callback that records its prefix, the endpoint and the counts at that moment, such
    // as "gone usb_headset with 1 microphones, 2 speakers". Listed takes no lock itself, so it can
    // run while the mutex is held. Copying the id character by character suits ASCII names only.
    auto note = [this](const char* what) {
      return [this, what](const std::wstring& id) {
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(what + std::string(id.begin(), id.end()) + " with " + std::to_string(Listed(eCapture)) +
                        " microphones, " + std::to_string(Listed(eRender)) + " speakers");
        return true;
      };
    };
    handler.activatedCallback = note("active ");
    handler.deactivatedCallback = note("gone ");
    // The callbacks are in place before registration, so the first notification already finds
    // them.
    client.SetCallbackInterface(&handler);
    ASSERT_EQ(CVSSTATUS_SUCCESS, enumerator.RegisterEndpointNotification(&client));
  }
  void TearDown() override {
    // Comes first because the callbacks use the enumerator and the list of notes, which are
    // destroyed before the handler.
    enumerator.UnregisterEndpointNotification(&client);
    PulseEndpoints::TearDown();
  }
  // A failed enumeration counts as 0, the same as an empty list.
  size_t Listed(EDataFlow flow) {
    corvash::CvsWinCoreAudioDeviceCollection collection;
    UINT count = 0;
    if (enumerator.EnumAudioEndpoints(flow, collection) != CVSSTATUS_SUCCESS) return 0;
    collection.GetCount(&count);
    return count;
  }
  // Matches by prefix: "active usb_headset" accepts any counts, while a longer text pins them too.
  bool WaitHeard(const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& h : heard)
          if (h.rfind(what, 0) == 0) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Returns a copy, so callers can print or loop over it without holding the lock while callbacks
  // add more.
  std::vector<std::string> Heard() {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }
  size_t LinesEqual(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  DevNotificationHandler handler;
  corvash::CvsWinCoreAudioNotificationClient client;
  corvash::CvsWinCoreAudioDeviceEnumerator enumerator;
  std::vector<std::string> heard;
};

// A device another program adds and removes is named in the log, reaches the
// state callbacks (not present before removed), and a new default is logged
// once although the server's default serves all three roles.
TEST_F(PulseHandler, DevicesAnotherProgramAddsAndRemovesReachTheLogAndTheCallbacks) {
  std::string module;
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=usb_headset "
                                      "sink_properties=device.description=USB-Headset", &module));
  EXPECT_TRUE(WaitLine("Device added: USB-Headset"));
  EXPECT_TRUE(WaitHeard("active usb_headset")) << testing::PrintToString(Heard());
  ASSERT_EQ(0, PulseTestServer::Pactl("set-default-sink usb_headset"));
  EXPECT_TRUE(WaitLine("Device changed: USB-Headset"));
  // pactl prints the new module's index followed by a newline, which is cut off here.
  ASSERT_EQ(0, PulseTestServer::Pactl("unload-module " + module.substr(0, module.find('\n'))));
  EXPECT_TRUE(WaitLine("Device removed: USB-Headset"));
  // The two speakers left are test_speakers and test_mic_feed, the sink that feeds the microphone.
  EXPECT_TRUE(WaitHeard("gone usb_headset with 1 microphones, 2 speakers")) << testing::PrintToString(Heard());
  // The default went back to the test speakers with the removal.
  EXPECT_TRUE(WaitLine("Device changed: Test Speakers"));
  // The waits above guarantee at least one of each line, so these counts catch a repeat for
  // another role.
  EXPECT_EQ(1u, LinesEqual("Device changed: USB-Headset"));
  EXPECT_EQ(1u, LinesEqual("Device changed: Test Speakers"));
}

// A server that goes away is every device gone; the one started again brings
// them back, and the first device heard of finds the others already listed.
TEST_F(PulseHandler, AServerRestartIsEveryDeviceGoneAndBack) {
  server.Kill();
  // Zero counts in both notes mean the whole list was emptied before the first device was reported
  // gone.
  EXPECT_TRUE(WaitHeard("gone test_microphone with 0 microphones, 0 speakers")) << testing::PrintToString(Heard());
  EXPECT_TRUE(WaitHeard("gone test_speakers with 0 microphones, 0 speakers")) << testing::PrintToString(Heard());
  EXPECT_TRUE(WaitLine("Device removed: Test Microphone"));
  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  EXPECT_TRUE(WaitHeard("active test_microphone with 1 microphones, 2 speakers")) << testing::PrintToString(Heard());
  EXPECT_TRUE(WaitHeard("active test_speakers with 1 microphones, 2 speakers")) << testing::PrintToString(Heard());
  // The waits above accept one matching note per device; this loop also rejects any arrival noted
  // with a partial list.
  for (const std::string& h : Heard())
    if (h.rfind("active", 0) == 0) {
      EXPECT_NE(h.find("with 1 microphones, 2 speakers"), std::string::npos) << h;
    }
}

}  // namespace
