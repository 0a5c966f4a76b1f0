// Device lists, list comparison, opening an endpoint from its record and
// endpoint names, on the simulated audio system.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "EndpointTestSupport.h"
#include "audio/endpoints/AudioEndpoints.h"
#include "platform/com/ComBase.h"

namespace {

// The cast is needed because the literal has its top bit set and does not fit the signed HRESULT.
// That bit also makes it a failure code. The logs print it in hex, so the tests look for
// "status=80070015".
constexpr HRESULT kFailure = static_cast<HRESULT>(0x80070015);  // "device not ready"

// Builds the record a test expects or asks for. Comparing two records covers id and name but not
// the index, so a test that cares about the index checks it separately.
AudioDeviceInfo Info(uint64_t index, const std::wstring& id, const std::wstring& name) {
  AudioDeviceInfo d;
  d.index = index;
  d.id = id;
  d.name = name;
  return d;
}

// Each test starts with a fresh simulated system that already holds the program's own virtual
// microphone, and with an empty record of log lines. Log checks pass the level too: 2 for a
// warning, 3 for an error.
class DeviceListTest : public ::testing::Test {
 protected:
  SimAudioSystem sim;
  LogLines log;
};

TEST_F(DeviceListTest, OwnDevicesAreLeftOutWhileLaterIndexesCountThem) {
  // Enumeration order, active ones only: the virtual microphone came first.
  AddSimEndpoint(L"m1", L"Headset Mic", eCapture);
  AddSimEndpoint(L"m2", L"QUORVEL x", eCapture);
  // A disabled endpoint is not enumerated, so it uses up no index: m2 takes 2 although it is left
  // out, and m3 follows with 3, not 4.
  AddSimEndpoint(L"off", L"Disabled Mic", eCapture, DEVICE_STATE_DISABLED);
  AddSimEndpoint(L"m3", L"USB Mic", eCapture);
  AddSimEndpoint(L"m4", L"qUoRvEl", eCapture);
  AddSimEndpoint(L"m5", L"Mikrofon \u00c4", eCapture);
  AddSimEndpoint(L"s1", L"Speakers", eRender);
  AddSimEndpoint(L"s2", L"quorvel speakers", eRender);
  AddSimEndpoint(L"s3", L"Headphones", eRender);

  const std::vector<AudioDeviceInfo> mics = getMicrophoneList();
  const std::vector<AudioDeviceInfo> expectedMics = {Info(1, L"m1", L"Headset Mic"), Info(3, L"m3", L"USB Mic"),
                                                     Info(5, L"m5", L"Mikrofon \u00c4")};
  ASSERT_EQ(mics.size(), expectedMics.size());
  for (size_t i = 0; i < mics.size(); ++i) {
    EXPECT_EQ(mics[i], expectedMics[i]) << i;
    // Checked apart from the line above, whose comparison would pass with a wrong index.
    EXPECT_EQ(mics[i].index, expectedMics[i].index) << i;
  }

  const std::vector<AudioDeviceInfo> speakers = getSpeakerList();
  ASSERT_EQ(speakers.size(), 2u);
  // The 0 given here plays no part in the comparison; the real index is 1. The left-out s2 takes
  // 2, which puts s3 at 3.
  EXPECT_EQ(speakers[0], Info(0, L"s1", L"Speakers"));
  EXPECT_EQ(speakers[0].index, 1u);
  EXPECT_EQ(speakers[1], Info(0, L"s3", L"Headphones"));
  EXPECT_EQ(speakers[1].index, 3u);
}

TEST_F(DeviceListTest, UnreadableNameOrIdStaysWithAnEmptyField) {
  AddSimEndpoint(L"m1", L"Name Unreadable", eCapture);
  AddSimEndpoint(L"m2", L"Id Unreadable", eCapture);
  // The failure hits the named endpoint once. An endpoint that cannot be read fully must keep its
  // place in the list and its index, with a warning for the field that stayed empty.
  audio_sim::InjectFailure(audio_sim::Op::GetValue, kFailure, L"m1", 1);
  audio_sim::InjectFailure(audio_sim::Op::GetId, kFailure, L"m2", 1);

  const std::vector<AudioDeviceInfo> mics = getMicrophoneList();
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(mics[0].id, L"m1");
  EXPECT_EQ(mics[0].name, L"");
  EXPECT_EQ(mics[0].index, 1u);
  EXPECT_EQ(mics[1].id, L"");
  EXPECT_EQ(mics[1].name, L"Id Unreadable");
  EXPECT_EQ(mics[1].index, 2u);
  EXPECT_EQ(log.Count("GetFriendlyName failed with status=80070015", 2), 1) << log.All();
  EXPECT_EQ(log.Count("GetId failed with status=80070015", 2), 1) << log.All();
}

TEST_F(DeviceListTest, NoMicrophoneGivesAnEmptyList) {
  // Reset also removes the virtual microphone, so no capture endpoint remains. That gives an empty
  // list, not an exception.
  audio_sim::Reset();
  AddSimEndpoint(L"s1", L"Speakers", eRender);
  EXPECT_TRUE(getMicrophoneList().empty());
  sim.virtualMicId.clear();
  audio_sim::Reset();
  EXPECT_TRUE(getSpeakerList().empty());
}

TEST_F(DeviceListTest, FailuresThrowTheirTextsAndReleaseTheMutex) {
  AddSimEndpoint(L"m1", L"Mic", eCapture);
  AddSimEndpoint(L"s1", L"Speakers", eRender);
  struct Case {
    audio_sim::Op op;
    std::wstring id;
    const char* microphone;
    const char* speaker;
  };
  const Case cases[] = {
      {audio_sim::Op::EnumAudioEndpoints, L"", "Cannot get microphone list", "Cannot get speaker list"},
      {audio_sim::Op::GetCount, L"", "Cannot get microphone count", "Cannot get speaker count"},
      {audio_sim::Op::Item, L"", "Cannot get microphone item", "Cannot get speaker item"},
  };
  // Every failure is tried on both lists, as each list has its own text for the same failing call.
  for (const Case& c : cases) {
    for (bool speakers : {false, true}) {
      audio_sim::InjectFailure(c.op, kFailure, c.id, 1);
      std::string text;
      try {
        // If nothing is thrown, the text stays empty and the comparison below fails.
        speakers ? getSpeakerList() : getMicrophoneList();
      } catch (const std::runtime_error& e) {
        text = e.what();
      }
      EXPECT_EQ(text, speakers ? c.speaker : c.microphone);
      // The throw must leave the mutex free. It is unlocked again at once because the list call
      // that follows has to run normally.
      ASSERT_TRUE(gDeviceMutex.try_lock());
      gDeviceMutex.unlock();
      EXPECT_EQ((speakers ? getSpeakerList() : getMicrophoneList()).size(), 1u) << "failure consumed";
    }
  }
}

TEST(OwnVirtualDevice, BrandWordInAnyCase) {
  struct Case {
    const char* name;
    bool own;
  };
  // The word may stand anywhere in the name and in any mix of cases, but it must be whole:
  // "Quorve" is one letter short and does not match.
  const Case cases[] = {{"Virtual Mic (Quorvel.ai)", true}, {"QUORVEL x", true}, {"qUoRvEl", true},
                        {"Quorve", false},                  {"", false},          {"Microphone", false}};
  for (const Case& c : cases) EXPECT_EQ(IsOwnVirtualDevice(c.name), c.own) << c.name;
  EXPECT_FALSE(IsOwnVirtualDevice(nullptr));
}

TEST(DiffDeviceLists, AddedAndRemovedKeepTheirListsOrder) {
  const AudioDeviceInfo a = Info(0, L"a", L"A"), b = Info(1, L"b", L"B"), c = Info(2, L"c", L"C");
  // A new name under the same id makes a different record, so a rename shows up as one device
  // added and one removed.
  const AudioDeviceInfo bRenamed = Info(1, L"b", L"B (2)");
  const AudioDeviceInfo aMoved = Info(5, L"a", L"A");  // index not compared
  struct Case {
    const char* what;
    std::vector<AudioDeviceInfo> now, before, added, removed;
  };
  const Case cases[] = {
      {"identical", {a, b, c}, {a, b, c}, {}, {}},
      {"index differs only", {aMoved}, {a}, {}, {}},
      {"renamed endpoint in both", {a, bRenamed, c}, {a, b, c}, {bRenamed}, {b}},
      {"added and removed", {c, a}, {b, a}, {c}, {b}},
      {"from empty", {b, a}, {}, {b, a}, {}},
      {"to empty", {}, {c, a}, {}, {c, a}},
  };
  for (const Case& k : cases) {
    // Both outputs start with a leftover entry, so a version that only appended would fail even on
    // the identical lists.
    std::vector<AudioDeviceInfo> added = {c}, removed = {c};  // outputs are cleared first
    DiffDeviceLists(k.now, k.before, added, removed);
    EXPECT_EQ(added, k.added) << k.what;
    EXPECT_EQ(removed, k.removed) << k.what;
  }
}

class WasapiDeviceTest : public DeviceListTest {};

TEST_F(WasapiDeviceTest, OpensTheEndpointWhoseNameAndIdMatch) {
  AddSimEndpoint(L"m1", L"Headset", eCapture);
  AddSimEndpoint(L"m2", L"Headset", eCapture);  // same name, told apart by the id
  AddSimEndpoint(L"m3", L"Unplugged Mic", eCapture);
  // The endpoint still exists with a matching name and id, but only active endpoints can be
  // opened.
  audio_sim::SetEndpointState(L"m3", DEVICE_STATE_UNPLUGGED);

  struct Case {
    const char* what;
    AudioDeviceInfo wanted;
    CVSSTATUS status;
    std::wstring openedId;
    const char* logLine;
  };
  // All wanted records carry index 0, though the endpoints sit at different positions, so a match
  // can only come from name and id together.
  const Case cases[] = {
      {"second of two equal names", Info(0, L"m2", L"Headset"), CVSSTATUS_SUCCESS, L"m2", nullptr},
      {"first of two equal names", Info(0, L"m1", L"Headset"), CVSSTATUS_SUCCESS, L"m1", nullptr},
      {"same name, other id", Info(0, L"m9", L"Headset"), CVSSTATUS_NOT_FOUND, L"", "Device not found: Headset"},
      {"same id, other name", Info(0, L"m1", L"Headset 2"), CVSSTATUS_NOT_FOUND, L"",
       "Device not found: Headset 2"},
      {"unplugged", Info(0, L"m3", L"Unplugged Mic"), CVSSTATUS_NOT_FOUND, L"", "Device not found: Unplugged Mic"},
  };
  for (const Case& c : cases) {
    log.Clear();
    // A new device for each row, so that one opened by an earlier row cannot make a failed lookup
    // look valid.
    corvash::CvsWinCoreAudioDevice device;
    EXPECT_EQ(GetWasapiDevice(eCapture, device, c.wanted), c.status) << c.what;
    if (c.status == CVSSTATUS_SUCCESS) {
      std::wstring id;
      ASSERT_EQ(device.GetId(id), CVSSTATUS_SUCCESS) << c.what;
      EXPECT_EQ(id, c.openedId) << c.what;
    } else {
      EXPECT_FALSE(device.IsValid()) << c.what;
      EXPECT_EQ(log.Count(c.logLine, 2), 1) << c.what << "\n" << log.All();
    }
  }
}

TEST_F(WasapiDeviceTest, NoActiveEndpointAndFailedEnumeration) {
  // With no endpoint at all the status is the same as for an unmatched record, but the log line
  // differs and is an error instead of a warning.
  audio_sim::Reset();
  corvash::CvsWinCoreAudioDevice device;
  EXPECT_EQ(GetWasapiDevice(eRender, device, Info(0, L"s", L"S")), CVSSTATUS_NOT_FOUND);
  EXPECT_EQ(log.Count("No devices found.", 3), 1) << log.All();

  AddSimEndpoint(L"s", L"S", eRender);
  audio_sim::InjectFailure(audio_sim::Op::EnumAudioEndpoints, kFailure, L"", 1);
  // The failing call's HRESULT comes back unchanged as the status, so a caller can tell it from
  // CVSSTATUS_NOT_FOUND.
  EXPECT_EQ(GetWasapiDevice(eRender, device, Info(0, L"s", L"S")), static_cast<CVSSTATUS>(kFailure));
  EXPECT_EQ(log.Count("EnumAudioEndpoints failed with status=80070015", 3), 1) << log.All();

  audio_sim::InjectFailure(audio_sim::Op::GetCount, kFailure, L"", 1);
  EXPECT_EQ(GetWasapiDevice(eRender, device, Info(0, L"s", L"S")), static_cast<CVSSTATUS>(kFailure));
  EXPECT_EQ(log.Count("GetCount failed with status=80070015", 3), 1) << log.All();

  // An unreadable item is skipped, not fatal.
  AddSimEndpoint(L"s2", L"S2", eRender);
  // Only the item for "s" fails, and the search must go on to reach "s2".
  audio_sim::InjectFailure(audio_sim::Op::Item, kFailure, L"s", 1);
  EXPECT_EQ(GetWasapiDevice(eRender, device, Info(0, L"s2", L"S2")), CVSSTATUS_SUCCESS);
  ASSERT_TRUE(gDeviceMutex.try_lock());
  gDeviceMutex.unlock();
}

TEST_F(DeviceListTest, FriendlyNameOfAnId) {
  AddSimEndpoint(L"m1", L"Mikrofon \u00c4", eCapture);
  EXPECT_EQ(GetEndpointFriendlyName(nullptr), "");
  EXPECT_EQ(GetEndpointFriendlyName(L"no-such-endpoint"), "");
  // The name comes back as UTF-8, where the one wide character U+00C4 becomes the two bytes C3 84.
  EXPECT_EQ(GetEndpointFriendlyName(L"m1"), "Mikrofon \xc3\x84");
  // The same id was read successfully just before, so the empty result shows that the name is read
  // anew on each call.
  audio_sim::InjectFailure(audio_sim::Op::GetValue, kFailure, L"m1", 1);
  EXPECT_EQ(GetEndpointFriendlyName(L"m1"), "");
  EXPECT_EQ(log.All(), "") << "never logs";
}

// The name enumerator is created once per process; the check runs in a
// fresh process so that its first creation is the one that fails.
TEST(EndpointFriendlyNameDeathTest, FirstEnumeratorCreationFailsThenSucceeds) {
  // The threadsafe style starts the test program again for the child. A plain fork would inherit
  // an enumerator that an earlier test had already created.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An enumerator is saved before the class is unregistered, so the factory registered later can
  // hand it out. The child exits with 0 only if the first lookup gave an empty name and the second
  // the real one, which means a failed creation must be tried again.
  EXPECT_EXIT(
      {
        SimAudioSystem sim;
        IMMDeviceEnumerator* saved = nullptr;
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         reinterpret_cast<void**>(&saved));
        com_standin::UnregisterClassFactory(CLSID_MMDeviceEnumerator);
        const bool failed = GetEndpointFriendlyName(sim.virtualMicId.c_str()).empty();
        com_standin::RegisterClassFactory(CLSID_MMDeviceEnumerator,
                                          [saved](REFIID riid, void** ppv) { return saved->QueryInterface(riid, ppv); });
        const bool named = GetEndpointFriendlyName(sim.virtualMicId.c_str()) == "Virtual Mic (Quorvel.ai)";
        std::_Exit(failed && named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
