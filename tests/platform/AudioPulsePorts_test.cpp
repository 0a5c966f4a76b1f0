// The PulseAudio backend's endpoint state from a sink's or source's ports, and
// how a relisting with a changed state reaches notification clients. The
// integration server has only null sinks, which have no ports, so these run
// on the server's data structures without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PulseTestUtil.h"
#include "platform/audio/pulse/PulseCore.h"

namespace {

using audio_pulse::detail::Core;
using audio_pulse::detail::DeviceInfo;
using audio_pulse::detail::StateFromPorts;

constexpr int kNullEntry = -1;

// Builds a sink or source info whose port table holds one port per entry of
// `available` (a pa_port_available value, or kNullEntry for a null pointer),
// ended by a null pointer as the client library delivers it, and maps it.
template <class Info, class Port>
DWORD StateOf(const std::vector<int>& available) {
  std::vector<Port> ports(available.size());
  std::vector<std::string> names;
  std::vector<Port*> table;
  for (size_t i = 0; i < available.size(); ++i) names.push_back("port-" + std::to_string(i));
  for (size_t i = 0; i < available.size(); ++i) {
    ports[i].name = names[i].c_str();
    ports[i].description = names[i].c_str();
    ports[i].priority = 100;
    ports[i].available = available[i] == kNullEntry ? PA_PORT_AVAILABLE_UNKNOWN : available[i];
    table.push_back(available[i] == kNullEntry ? nullptr : &ports[i]);
  }
  table.push_back(nullptr);
  Info info{};
  info.name = "device";
  info.n_ports = static_cast<uint32_t>(available.size());
  info.ports = available.empty() ? nullptr : table.data();
  info.active_port = nullptr;
  return StateFromPorts(info.ports, info.n_ports);
}

TEST(AudioPulsePorts, StateFollowsTheAvailabilityOfEveryPort) {
  constexpr int kYes = PA_PORT_AVAILABLE_YES;
  constexpr int kNo = PA_PORT_AVAILABLE_NO;
  constexpr int kUnknown = PA_PORT_AVAILABLE_UNKNOWN;
  struct Case {
    const char* what;
    std::vector<int> ports;
    DWORD state;
  };
  const Case cases[] = {
      {"no ports", {}, DEVICE_STATE_ACTIVE},
      {"one available port", {kYes}, DEVICE_STATE_ACTIVE},
      {"availability unknown", {kUnknown}, DEVICE_STATE_ACTIVE},
      {"one unavailable port", {kNo}, DEVICE_STATE_UNPLUGGED},
      {"every port unavailable", {kNo, kNo, kNo}, DEVICE_STATE_UNPLUGGED},
      {"unavailable, then available", {kNo, kYes}, DEVICE_STATE_ACTIVE},
      {"available, then unavailable", {kYes, kNo}, DEVICE_STATE_ACTIVE},
      {"unavailable and unknown", {kNo, kUnknown, kNo}, DEVICE_STATE_ACTIVE},
      {"null entry and unavailable ports", {kNo, kNullEntry, kNo}, DEVICE_STATE_UNPLUGGED},
      {"null entry and an available port", {kNullEntry, kYes}, DEVICE_STATE_ACTIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.state, (StateOf<pa_sink_info, pa_sink_port_info>(c.ports))) << "sink";
    EXPECT_EQ(c.state, (StateOf<pa_source_info, pa_source_port_info>(c.ports))) << "source";
  }
}

// The server answers a port's availability change with a change event of its
// sink, which relists the sinks; this drives the relisting's application.
TEST(AudioPulsePorts, ARelistedSinkThatLostItsPortsIsUnpluggedAndNoLongerTheDefault) {
  auto* core = new Core;  // never freed: the dispatcher thread it starts keeps running
  NotificationLog log;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    core->clients.emplace_back(&log, ++core->registrationCounter);
    core->serverDefault[eRender] = "headset";
  }
  auto defaultsTo = [](const std::string& id) {
    std::vector<std::string> lines;
    for (int role = 0; role < ERole_enum_count; ++role) lines.push_back("default 0 " + std::to_string(role) + " " + id);
    return lines;
  };
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string unplugged = "state headset " + std::to_string(DEVICE_STATE_UNPLUGGED);
  const std::string active = "state headset " + std::to_string(DEVICE_STATE_ACTIVE);
  struct Step {
    const char* what;
    std::vector<int> ports;
    std::vector<std::string> heard;  // the notifications this relisting sends
  };
  const Step steps[] = {
      {"first listing, one port available", {PA_PORT_AVAILABLE_NO, PA_PORT_AVAILABLE_YES},
       plus({"added headset", active}, defaultsTo("headset"))},
      {"every port unavailable", {PA_PORT_AVAILABLE_NO, PA_PORT_AVAILABLE_NO}, plus({unplugged}, defaultsTo("(none)"))},
      {"a change that leaves the ports as they were", {PA_PORT_AVAILABLE_NO, PA_PORT_AVAILABLE_NO}, {}},
      {"a port available again", {PA_PORT_AVAILABLE_YES, PA_PORT_AVAILABLE_NO}, plus({active}, defaultsTo("headset"))},
  };
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    DeviceInfo d;
    d.name = "headset";
    d.index = 3;
    d.description = L"Headset";
    d.state = StateOf<pa_sink_info, pa_sink_port_info>(step.ports);
    core->scratch[eRender].push_back(d);
    core->ApplyList(eRender);
    core->Flush();
    expected = plus(expected, step.heard);
    EXPECT_EQ(expected, log.Lines());
    std::lock_guard<std::mutex> lock(core->mu);
    ASSERT_EQ(1u, core->endpoints.size());
    EXPECT_EQ(d.state, core->endpoints[0]->state);
    EXPECT_TRUE(core->endpoints[0]->present);
  }

  std::lock_guard<std::mutex> lock(core->mu);
  core->clients.clear();
}

}  // namespace
