// The virtual device's names and owners on a sound server: devices of its
// names that another client made, another running instance's devices, and a
// server that will not load the devices for a while.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DriverPulseFixture.h"
#include "platform/logging/QuorvelLogging.h"

namespace {

using namespace driver_test;
using driver_standin::kCapture;
using driver_standin::kRender;
using Kind = PulseTestServer::Kind;

std::string Short(const std::string& what) {
  std::string out;
  PulseTestServer::Pactl("list short " + what, &out);
  return out;
}

// The index of the sink, source or module whose line names it (a module's
// arguments, a device's name as the second field); "" when there is none.
std::string IndexOf(const std::string& what, const std::string& name) {
  std::istringstream lines(Short(what));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, second;
    fields >> index >> second;
    if (what == "modules" ? line.find(name) != std::string::npos : second == name) return index;
  }
  return "";
}

bool WaitListed(const std::string& what, const std::string& name) {
  for (int i = 0; i < 500; ++i) {
    if (!IndexOf(what, name).empty()) return true;
    usleep(20000);
  }
  return false;
}

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Records our microphone and writes into it until what is written arrives.
bool WrittenAudioArrives(HANDLE handle, IMMDevice* microphone) {
  OpenStream recorder;
  if (recorder.Open(microphone, eCapture, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32)) != S_OK) return false;
  PositionWriter writer(handle);
  return writer.WaitRunning(recorder);
}

// Devices of the driver's names that another client made before it (any
// client can): the driver's load beside them under names of their own, carry
// what is written and follow their own use, and the others stay.
TEST_P(DriverPulseServer, DevicesOfOurNamesFromAnotherClientLeaveOursWorking) {
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=quorvel_virtual_speakers"));
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=other_feed"));
  ASSERT_EQ(0, PulseTestServer::Pactl(
                   "load-module module-remap-source source_name=quorvel_virtual_mic master=other_feed.monitor"));
  ASSERT_TRUE(WaitListed("sinks", "quorvel_virtual_speakers") && WaitListed("sources", "quorvel_virtual_mic"));
  CreateFilters();
  EXPECT_EQ(L"quorvel_virtual_mic.2", driver_standin::EndpointId(kCapture));
  EXPECT_EQ(L"quorvel_virtual_speakers.2", driver_standin::EndpointId(kRender));
  EXPECT_EQ(L"Virtual Mic (Quorvel.ai)", FriendlyName(Device(L"quorvel_virtual_mic.2").get()));
  EXPECT_EQ(L"Virtual Speakers (Quorvel.ai)", FriendlyName(Device(L"quorvel_virtual_speakers.2").get()));
  EXPECT_EQ(3, WaitMarkedModules(3)) << Short("modules");

  // A recording of the other microphone is no use of ours.
  const pid_t other = SpawnProgram({"parecord", "--raw", "-d", "quorvel_virtual_mic", "/dev/null"});
  ASSERT_GT(other, 0);
  for (int i = 0; i < 500 && Short("source-outputs").empty(); ++i) usleep(20000);
  usleep(300000);
  EXPECT_EQ(1u, StreamState(kCapture));
  kill(other, SIGTERM);
  WaitProgram(other, 10s);
  EXPECT_TRUE(WrittenAudioArrives(handle, Device(L"quorvel_virtual_mic.2").get()));

  CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(driver_standin::Remove());
  EXPECT_EQ(0, WaitMarkedModules(0));
  EXPECT_NE("", IndexOf("sinks", "quorvel_virtual_speakers")) << Short("sinks");
  EXPECT_NE("", IndexOf("sources", "quorvel_virtual_mic")) << Short("sources");
}

// The sweep of leftovers: the marked devices of a run that still goes (an
// instance with another home on the same server) stay; those of a run that
// ended, of an earlier boot, or of an older run that named no owner go. Each
// instance feeds its own microphone only.
TEST_P(DriverPulseServer, TheSweepRemovesOnlyDevicesWhoseOwnerIsGone) {
  const pid_t live = SpawnProgram({"sleep", "600"});
  const pid_t ended = SpawnProgram({"true"});
  ASSERT_GT(live, 0);
  ASSERT_GT(ended, 0);
  WaitProgram(ended, 10s);
  const std::string boot = BootId();
  const std::string running = std::to_string(live) + "@" + boot;
  auto load = [](const std::string& module, const std::string& args, const std::string& mark,
                 const std::string& owner) {
    const std::string properties = module == "module-null-sink" ? "sink_properties" : "source_properties";
    return PulseTestServer::Pactl("load-module " + module + " " + args + " \"" + properties + "='quorvel.virtual=" +
                                  mark + (owner.empty() ? "" : " quorvel.owner=" + owner) + "'\"") == 0;
  };
  // The running instance's three devices.
  ASSERT_TRUE(load("module-null-sink", "sink_name=quorvel_virtual_mic_feed", "mic-feed", running));
  ASSERT_TRUE(load("module-remap-source", "source_name=quorvel_virtual_mic master=quorvel_virtual_mic_feed.monitor",
                   "mic", running));
  ASSERT_TRUE(load("module-null-sink", "sink_name=quorvel_virtual_speakers", "speakers", running));
  // Leftovers.
  struct Leftover {
    const char* sink;
    std::string owner;
  };
  const std::string anotherBoot = "00000000-0000-0000-0000-000000000000";
  const Leftover leftovers[] = {{"left_by_an_ended_run", std::to_string(ended) + "@" + boot},
                                {"left_before_a_reboot", std::to_string(live) + "@" + anotherBoot},
                                {"left_by_an_older_run", ""}};
  for (const Leftover& l : leftovers)
    ASSERT_TRUE(load("module-null-sink", std::string("sink_name=") + l.sink, "speakers", l.owner));
  ASSERT_TRUE(WaitListed("sources", "quorvel_virtual_mic")) << Short("sources");

  CreateFilters();
  EXPECT_EQ(6, WaitMarkedModules(6)) << Short("modules");
  for (const char* name : {"sink_name=quorvel_virtual_mic_feed ", "source_name=quorvel_virtual_mic ",
                           "sink_name=quorvel_virtual_speakers "})
    EXPECT_NE("", IndexOf("modules", name)) << name << " went\n" << Short("modules");
  for (const Leftover& l : leftovers) EXPECT_EQ("", IndexOf("sinks", l.sink)) << l.sink << " stayed";
  EXPECT_EQ(L"quorvel_virtual_mic.2", driver_standin::EndpointId(kCapture));
  EXPECT_TRUE(WrittenAudioArrives(handle, Device(L"quorvel_virtual_mic.2").get()));
  EXPECT_EQ(1, PulseTestServer::StreamsInto("quorvel_virtual_mic_feed.2")) << Short("sink-inputs");
  EXPECT_EQ(0, PulseTestServer::StreamsInto("quorvel_virtual_mic_feed")) << Short("sink-inputs");
  kill(live, SIGTERM);
  WaitProgram(live, 10s);
}

INSTANTIATE_TEST_SUITE_P(Servers, DriverPulseServer, ::testing::Values(Kind::PulseAudio, Kind::PipeWire), ServerName);

// A PulseAudio daemon that refuses to load modules until it is restarted.
class DriverOnLockedPulse : public DriverPulseServer {
 protected:
  DriverOnLockedPulse() { server.RefuseModuleLoading(true); }
};

// A server that will not load the devices: each is told once as a problem
// and logged once, the driver goes on trying, and once the server loads them
// they are there and carry audio, which is told too.
TEST_P(DriverOnLockedPulse, ADeviceTheServerWillNotLoadIsToldOnceAndComesOnceItLoads) {
  std::mutex mu;
  std::vector<std::pair<std::wstring, std::string>> told;
  int missingLines = 0;
  driver_standin::SetProblemObserver([&](const std::wstring& name, const std::string& problem) {
    std::lock_guard<std::mutex> lock(mu);
    told.emplace_back(name, problem);
  });
  logging_standin::SetCaptureHook([&](uint32_t level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    missingLines += level == 3 && text.find("is missing: the sound server did not load it") != std::string::npos;
  });
  auto toldCount = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return told.size();
  };
  CreateFilters();
  EXPECT_EQ(L"", driver_standin::EndpointId(kCapture));
  std::this_thread::sleep_for(2s);  // a few more attempts
  {
    std::lock_guard<std::mutex> lock(mu);
    const std::vector<std::pair<std::wstring, std::string>> expected = {
        {L"Virtual Mic (Quorvel.ai)", "the sound server did not load it"},
        {L"Virtual Speakers (Quorvel.ai)", "the sound server did not load it"}};
    EXPECT_EQ(expected, told);
    EXPECT_EQ(2, missingLines);
  }
  EXPECT_EQ(0, MarkedModules());

  server.RefuseModuleLoading(false);
  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  for (int i = 0; i < 1000 && toldCount() < 4; ++i) usleep(20000);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(4u, told.size());
    EXPECT_EQ("", told[2].second);
    EXPECT_EQ("", told[3].second);
  }
  EXPECT_EQ(L"quorvel_virtual_mic", driver_standin::EndpointId(kCapture));
  EXPECT_EQ(3, WaitMarkedModules(3));
  EXPECT_TRUE(WrittenAudioArrives(handle, Device(L"quorvel_virtual_mic").get()));
  driver_standin::SetProblemObserver(nullptr);
  logging_standin::SetCaptureHook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Server, DriverOnLockedPulse, ::testing::Values(Kind::PulseAudio), ServerName);

}  // namespace
