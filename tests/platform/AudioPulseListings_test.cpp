// A listing the server fails to give (an error reply, or no answer in time)
// tells nothing of the devices: the endpoints, the streams on them and the
// stream use stay as the last complete listing left them. A failure cannot be
// provoked on a test server in reasonable time, so these run on the backend's
// data structures without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PulseTestUtil.h"
#include "platform/audio/pulse/PulseCore.h"
#include "platform/audio/pulse/PulseStream.h"

namespace {

using audio_pulse::detail::Core;
using audio_pulse::detail::DeviceInfo;
using audio_pulse::detail::Stream;
using audio_pulse::detail::StreamUse;

DeviceInfo Sink(const std::string& name, uint32_t index) {
  DeviceInfo d;
  d.name = name;
  d.index = index;
  d.description = win32_standin::detail::Utf8ToWide(name);
  return d;
}

TEST(AudioPulseListings, AFailedListingLeavesTheEndpointsAndTheirStreamsAsTheyWere) {
  auto* core = new Core;  // never freed: the dispatcher thread it starts keeps running
  NotificationLog log;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    core->clients.emplace_back(&log, ++core->registrationCounter);
  }
  core->scratch[eRender].push_back(Sink("headset", 3));
  core->EndList(eRender, true);
  std::shared_ptr<audio_pulse::detail::Endpoint> headset;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    ASSERT_EQ(1u, core->endpoints.size());
    headset = core->endpoints[0];
  }
  Stream stream(*core, headset);
  core->streams.push_back(&stream);

  struct Case {
    const char* what;
    std::vector<DeviceInfo> before;  // what arrived before the listing failed
  };
  const Case cases[] = {
      {"failed before any sink arrived", {}},
      {"failed after another sink arrived", {Sink("usb_speakers", 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core->scratch[eRender] = c.before;
    core->EndList(eRender, false);
    core->Flush();
    EXPECT_EQ((std::vector<std::string>{"added headset", "state headset 1"}), log.Lines());
    EXPECT_FALSE(stream.invalidated.load());
    std::lock_guard<std::mutex> lock(core->mu);
    ASSERT_EQ(1u, core->endpoints.size());
    EXPECT_EQ(headset, core->endpoints[0]);
    EXPECT_TRUE(headset->present);
  }
  // The next complete listing is applied as usual.
  core->scratch[eRender] = {Sink("headset", 3), Sink("usb_speakers", 5)};
  core->EndList(eRender, true);
  core->Flush();
  EXPECT_EQ((std::vector<std::string>{"added headset", "state headset 1", "added usb_speakers", "state usb_speakers 1"}),
            log.Lines());

  core->streams.clear();
  std::lock_guard<std::mutex> lock(core->mu);
  core->clients.clear();
}

TEST(AudioPulseListings, AFailedStreamListingLeavesTheUseOfTheVirtualDevicesAsItWas) {
  auto* core = new Core;  // never freed, as above
  core->scratch[eRender].push_back(Sink(audio_pulse::detail::kVirtualSpeakersSink, 7));
  core->EndList(eRender, true);
  core->useScratch[eRender] = {{7, false}};  // another program plays into the virtual speakers
  core->EndUses(true);
  ASSERT_EQ(static_cast<int>(StreamUse::Running), core->virtualUse[1].load());

  core->useScratch[eRender].clear();  // the next stream listing fails before any stream arrived
  core->EndUses(false);
  EXPECT_EQ(static_cast<int>(StreamUse::Running), core->virtualUse[1].load());
}

}  // namespace
