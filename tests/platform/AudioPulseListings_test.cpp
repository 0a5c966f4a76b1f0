// A listing the server fails to give (an error reply, or no answer in time)
// tells nothing of the devices: the endpoints, the streams on them and the
// stream use stay as the last complete listing left them. A failure cannot be
// provoked on a test server in reasonable time, so these run on the backend's
// data structures without a server.
#include <gtest/gtest.h>

#include <algorithm>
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

pa_server_info Defaults(const char* sink, const char* source) {
  pa_server_info info{};
  info.default_sink_name = sink;
  info.default_source_name = source;
  return info;
}

DeviceInfo Source(const std::string& name, uint32_t index) { return Sink(name, index); }

// A new connection's first listing is its sinks, its sources and the
// server's defaults. Whatever order the replies come in, and whatever other
// requests answer meanwhile (a device event asks for the defaults again),
// the listing is whole, and its news told, only once all three are in.
TEST(AudioPulseListings, AConnectionsFirstListingIsWholeOnlyWithItsSinksSourcesAndDefaults) {
  auto* core = new Core;  // never freed, as above
  NotificationLog log;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    core->clients.emplace_back(&log, ++core->registrationCounter);
    core->holdNotices = true;
  }
  core->listingAwaited = Core::kSinksListed | Core::kSourcesListed | Core::kDefaultsRead;
  auto whole = [core] {
    std::lock_guard<std::mutex> lock(core->mu);
    return core->connected;
  };
  const pa_server_info defaults = Defaults("headset", "usb_mic");
  core->ApplyServerInfo(&defaults);
  core->ApplyServerInfo(&defaults);  // the answer to a device event's request
  core->scratch[eRender] = {Sink("headset", 3)};
  core->EndList(eRender, true);
  EXPECT_FALSE(whole()) << "the sources are not listed yet";
  EXPECT_TRUE(log.Lines().empty());
  core->scratch[eCapture] = {Source("usb_mic", 4)};
  core->EndList(eCapture, true);
  EXPECT_TRUE(whole());
  core->Flush();
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "added usb_mic"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "added headset"), lines.end());
  std::lock_guard<std::mutex> lock(core->mu);
  EXPECT_EQ(L"headset", core->defaults[eRender]);
  EXPECT_EQ(L"usb_mic", core->defaults[eCapture]);
  core->clients.clear();
}

// The server may name as its default a device that no listing of ours
// brings (a monitor, our hidden feed sink): that is no default, not the
// last one kept. A default not listed yet while a listing is on its way
// waits for it.
TEST(AudioPulseListings, ADefaultThatNoListingBringsIsNoDefault) {
  auto* core = new Core;  // never freed, as above
  core->scratch[eRender] = {Sink("headset", 3)};
  core->EndList(eRender, true);
  const pa_server_info headset = Defaults("headset", nullptr);
  core->ApplyServerInfo(&headset);
  auto defaultSink = [core] {
    std::lock_guard<std::mutex> lock(core->mu);
    return core->defaults[eRender];
  };
  ASSERT_EQ(L"headset", defaultSink());

  const pa_server_info unlisted = Defaults(audio_pulse::detail::kVirtualMicFeedSink, nullptr);
  core->ApplyServerInfo(&unlisted);
  EXPECT_EQ(L"", defaultSink());

  core->sinkListBusy = true;  // a listing is on its way
  const pa_server_info coming = Defaults("usb_speakers", nullptr);
  core->ApplyServerInfo(&coming);
  EXPECT_EQ(L"", defaultSink()) << "unchanged until the listing brings it";
  core->scratch[eRender] = {Sink("headset", 3), Sink("usb_speakers", 5)};
  core->EndList(eRender, true);
  EXPECT_EQ(L"usb_speakers", defaultSink());
}

}  // namespace
