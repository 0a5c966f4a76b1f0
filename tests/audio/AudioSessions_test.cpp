// Which applications use an endpoint: the endpoint found by its name and the
// processes of its sessions.
#include <gtest/gtest.h>

#include <string>

#include "EndpointTestSupport.h"
#include "audio/endpoints/AudioSessions.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Modules.h"

namespace {

class AudioSessionsTest : public ::testing::Test {
 protected:
  SimAudioSystem sim;
  LogLines log;
};

TEST_F(AudioSessionsTest, FindsOnlyActiveEndpointsByTheirExactName) {
  // The disabled endpoint shares its name with the active one and is added first, so a lookup that
  // took the first name match without checking the state would return "off" instead of "on".
  AddSimEndpoint(L"off", L"Headphones", eRender, DEVICE_STATE_DISABLED);
  AddSimEndpoint(L"on", L"Headphones", eRender);
  AddSimEndpoint(L"blank", L"", eRender);
  struct Case {
    EDataFlow flow;
    std::string name;
    std::wstring id;  // "" when nothing is found
  };
  // The near misses pin the comparison down: "headphones" fails on case, "Headphone" fails as a
  // prefix, and the speakers' name fails when asked for as a capture endpoint. An empty name is
  // compared like any other and finds the endpoint whose name is empty.
  const Case cases[] = {
      {eRender, "Virtual Speakers (Quorvel.ai)", sim.virtualSpeakersId},
      {eRender, "Headphones", L"on"},
      {eRender, "headphones", L""},
      {eRender, "Headphone", L""},
      {eCapture, "Virtual Speakers (Quorvel.ai)", L""},
      {eCapture, "Virtual Mic (Quorvel.ai)", sim.virtualMicId},
      {eRender, "", L"blank"},
  };
  for (const Case& c : cases) {
    IMMDevice* device = FindEndpointByFriendlyName(c.flow, c.name);
    if (c.id.empty()) {
      EXPECT_EQ(device, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(device, nullptr) << c.name;
    LPWSTR id = nullptr;
    ASSERT_EQ(device->GetId(&id), S_OK);
    EXPECT_EQ(std::wstring(id), c.id) << c.name;
    // GetId allocates the string with the COM task allocator, so the caller frees it; the device
    // reference is the caller's to release too.
    CoTaskMemFree(id);
    device->Release();
  }
  // "Headphones" was found above, so a null result here comes from the failed enumeration.
  audio_sim::InjectFailure(audio_sim::Op::EnumAudioEndpoints, E_FAIL, L"", 1);
  EXPECT_EQ(FindEndpointByFriendlyName(eRender, "Headphones"), nullptr);
  EXPECT_EQ(log.Count("Failed to enumerate audio endpoints", 3), 1) << log.All();
}

TEST_F(AudioSessionsTest, LogsEachSessionsProcess) {
  const DWORD self = GetCurrentProcessId();
  const DWORD unknown = 2147483000u;  // beyond any process id the system hands out
  ASSERT_TRUE(audio_sim::AddSession(sim.virtualSpeakersId, self));
  ASSERT_TRUE(audio_sim::AddSession(sim.virtualSpeakersId, unknown));
  char image[4096];
  ASSERT_GT(GetModuleFileNameA(nullptr, image, sizeof image), 0u);

  // Taken before the lookup, so a process handle left open while naming the sessions would make
  // the final count differ.
  const size_t handles = win32_standin::OpenHandleCount();
  IMMDevice* device = FindEndpointByFriendlyName(eRender, "Virtual Speakers (Quorvel.ai)");
  ASSERT_NE(device, nullptr);
  LogAudioSessions(device, "Virtual Speakers (Quorvel.ai)");
  device->Release();

  const std::string prefix = "Device: Virtual Speakers (Quorvel.ai), Session ";
  EXPECT_EQ(log.Count(prefix + "0 -> PID: " + std::to_string(self) + ", Process: " + image, 1), 1) << log.All();
  EXPECT_EQ(log.Count(prefix + "1 -> PID: " + std::to_string(unknown) + ", Process: Unknown", 1), 1) << log.All();
  EXPECT_EQ(win32_standin::OpenHandleCount(), handles) << "process handles are closed";
}

TEST_F(AudioSessionsTest, NoDeviceAndAnEndpointWithoutSessions) {
  // A failed lookup may be passed straight on: a null device is reported in the log, not
  // dereferenced.
  LogAudioSessions(FindEndpointByFriendlyName(eRender, "Nobody's Speakers"), "Nobody's Speakers");
  EXPECT_EQ(log.Count("Could not find any applications using Nobody's Speakers", 1), 1) << log.All();

  IMMDevice* device = FindEndpointByFriendlyName(eCapture, "Virtual Mic (Quorvel.ai)");
  ASSERT_NE(device, nullptr);
  // Emptied so that the next check sees just this call: an endpoint with no sessions logs nothing.
  log.Clear();
  LogAudioSessions(device, "Virtual Mic (Quorvel.ai)");
  EXPECT_EQ(log.All(), "");
  audio_sim::InjectFailure(audio_sim::Op::Activate, E_FAIL, sim.virtualMicId, 1);
  LogAudioSessions(device, "Virtual Mic (Quorvel.ai)");
  EXPECT_EQ(log.Count("Failed to activate session manager", 3), 1) << log.All();
  device->Release();
}

}  // namespace
