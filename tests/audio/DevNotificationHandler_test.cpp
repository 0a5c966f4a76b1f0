// The endpoint-notification handler under the simulated system's real
// notifications, delivered on its dispatcher thread.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "EndpointTestSupport.h"
#include "audio/endpoints/DevNotificationHandler.h"

namespace {

// Records what the handler answered to each state change.
class RecordingHandler : public DevNotificationHandler {
 public:
  // The base call runs before the lock is taken: its callbacks go through Record, which locks this
  // same mutex, and std::mutex is not recursive, so holding it across the call would deadlock.
  HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    const HRESULT hr = DevNotificationHandler::OnDeviceStateChanged(id, state);
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(hr);
    return hr;
  }
  // Guards results here and also the fixture's activated and deactivated lists, which the
  // dispatcher thread fills while the test thread reads them.
  std::mutex mutex;
  std::vector<HRESULT> results;
};

class DevNotificationTest : public ::testing::Test {
 protected:
  // The callbacks are in place before the client is registered, because notifications can arrive
  // on the dispatcher thread from then on.
  void SetUp() override {
    AddSimEndpoint(L"mic", L"Desk Mic", eCapture);
    handler.activatedCallback = [this](const std::wstring& id) { return Record(activated, id); };
    handler.deactivatedCallback = [this](const std::wstring& id) { return Record(deactivated, id); };
    client.SetCallbackInterface(&handler);
    ASSERT_EQ(gEnumerator.RegisterEndpointNotification(&client), CVSSTATUS_SUCCESS);
  }
  // Unregistering here, before the fixture's members are destroyed, keeps the enumerator from
  // holding a pointer to a client that no longer exists.
  void TearDown() override { gEnumerator.UnregisterEndpointNotification(&client); }

  bool Record(std::vector<std::wstring>& calls, const std::wstring& id) {
    std::lock_guard<std::mutex> lock(handler.mutex);
    calls.push_back(id);
    return answer;
  }
  // The two counts are totals since the fixture was set up, while `last` is compared with the
  // newest result only. The check for an empty list must come before back(), which has no defined
  // result on an empty vector.
  void Expect(size_t activatedCalls, size_t deactivatedCalls, HRESULT last, const std::string& what) {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(activated.size(), activatedCalls) << what;
    EXPECT_EQ(deactivated.size(), deactivatedCalls) << what;
    ASSERT_FALSE(handler.results.empty()) << what;
    EXPECT_EQ(handler.results.back(), last) << what;
    for (const auto& id : activated) EXPECT_EQ(id, L"mic") << what;
    for (const auto& id : deactivated) EXPECT_EQ(id, L"mic") << what;
  }

  SimAudioSystem sim;
  LogLines log;
  RecordingHandler handler;
  corvash::CvsWinCoreAudioNotificationClient client;
  std::vector<std::wstring> activated, deactivated;
  bool answer = true;
};

TEST_F(DevNotificationTest, StateChangesReachTheirCallback) {
  struct Case {
    DWORD state;
    size_t activated, deactivated;
    bool answer;
    HRESULT result;
  };
  // Each row goes on from the previous state; the counts add up.
  const Case cases[] = {
      {DEVICE_STATE_NOTPRESENT, 0, 1, true, S_OK}, {DEVICE_STATE_ACTIVE, 1, 1, true, S_OK},
      {DEVICE_STATE_DISABLED, 1, 2, true, S_OK},   {DEVICE_STATE_UNPLUGGED, 1, 3, true, S_OK},
      {DEVICE_STATE_ACTIVE, 2, 3, false, S_FALSE}, {DEVICE_STATE_DISABLED, 2, 4, false, S_FALSE},
  };
  for (const Case& c : cases) {
    // Set before the state change, because Record reads it while that change is being delivered.
    answer = c.answer;
    ASSERT_TRUE(audio_sim::SetEndpointState(L"mic", c.state));
    // Delivery happens on another thread, so without the flush the counts could be read too early.
    audio_sim::FlushNotifications();
    Expect(c.activated, c.deactivated, c.result, "state " + std::to_string(c.state));
  }
  // A state value no row names (3: active and disabled at once) calls nothing.
  EXPECT_EQ(client.OnDeviceStateChanged(L"mic", 3), S_FALSE);
  // Both totals stay at the 2 and 4 of the last row, and the S_FALSE comes from no callback having
  // been called.
  Expect(2, 4, S_FALSE, "state 3");
}

TEST_F(DevNotificationTest, WithoutCallbacksAStateChangeAnswersFalse) {
  // Clearing both callbacks leaves the handler nothing to ask, so even the null id in the second
  // call is answered with S_FALSE.
  handler.activatedCallback = nullptr;
  handler.deactivatedCallback = nullptr;
  EXPECT_EQ(handler.OnDeviceStateChanged(L"mic", DEVICE_STATE_ACTIVE), S_FALSE);
  EXPECT_EQ(handler.OnDeviceStateChanged(nullptr, DEVICE_STATE_DISABLED), S_FALSE);
}

TEST_F(DevNotificationTest, AddedRemovedAndDefaultChangesAreLoggedWithTheName) {
  AddSimEndpoint(L"usb", L"USB Mic", eCapture);
  audio_sim::SetDefaultEndpoint(L"usb");
  audio_sim::FlushNotifications();
  EXPECT_EQ(log.Count("Device added: USB Mic", 1), 1) << log.All();
  // A lower bound, since one change of default can be notified once for each role.
  EXPECT_GE(log.Count("Device changed: USB Mic", 1), 1) << log.All();
  audio_sim::RemoveEndpoint(L"usb");
  audio_sim::FlushNotifications();
  // Once removed the endpoint has no name to show.
  EXPECT_EQ(log.Count("Device removed: ", 1), 1) << log.All();
  EXPECT_EQ(handler.OnPropertyValueChanged(L"mic", PKEY_Device_FriendlyName), S_OK);
}

}  // namespace
