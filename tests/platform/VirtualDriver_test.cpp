// The virtual audio device stand-in, driven through raw device I/O as the
// driver's clients see it.
#include "platform/driver/VirtualDriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DriverTestIo.h"
#include "SimTestUtil.h"
#include "platform/audio/AudioPolicy.h"
#include "platform/audio/SimApps.h"
#include "platform/win32/Win32.h"

namespace {

using namespace driver_test;
using driver_standin::kCapture;
using driver_standin::kRender;

// Names of every endpoint of the simulated system, in any state.
std::vector<std::wstring> EndpointNames() {
  // Asks for both directions and all states, so a disabled or leftover endpoint is listed too.
  // That is what lets the tests prove that an endpoint was reconfigured and not duplicated. When
  // the enumerator cannot be created the result is an empty list.
  std::vector<std::wstring> names;
  ComRef<IMMDeviceEnumerator> e;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, e.putVoid())))
    return names;
  ComRef<IMMDeviceCollection> all;
  e->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, all.put());
  UINT n = 0;
  all->GetCount(&n);
  for (UINT i = 0; i < n; ++i) {
    ComRef<IMMDevice> d;
    all->Item(i, d.put());
    ComRef<IPropertyStore> props;
    d->OpenPropertyStore(STGM_READ, props.put());
    PROPVARIANT v;
    PropVariantInit(&v);
    props->GetValue(PKEY_Device_FriendlyName, &v);
    // The string belongs to the PROPVARIANT, so it is copied into the list before the clear below
    // frees it. An endpoint whose name is not a string is skipped.
    if (v.vt == VT_LPWSTR) names.emplace_back(v.pwszVal);
    PropVariantClear(&v);
  }
  return names;
}

// Gives each test a newly installed device with no endpoints and with request logging on. Handles
// from Open are closed by TearDown, so a test that closes one itself must also take it out of
// `handles`, or it would be closed twice.
class VirtualDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_standin::Remove();  // a fresh device, whatever an earlier test left
    audio_sim::Reset();
    driver_standin::ClearFailures();
    driver_standin::SetRequestLogging(true);
    ASSERT_TRUE(driver_standin::Install());
    // Looked up only after the install, since the device has no path before that. The tests keep
    // using this copy even after the device is removed.
    path = DevicePath();
    ASSERT_FALSE(path.empty());
  }
  void TearDown() override {
    for (HANDLE h : handles) CloseHandle(h);
    driver_standin::Remove();
    // A test that took over the clock must give it back, or simulated time would stand still for
    // whichever test runs next.
    audio_sim::SetManualClock(false);
    audio_sim::Reset();
  }
  // Overlapped mode lets reads and waits stay pending while the test goes on, and the share flags
  // allow several handles to be open side by side.
  HANDLE Open() {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    handles.push_back(h);
    return h;
  }
  uint32_t StreamState(HANDLE h, uint32_t direction, DWORD* status = nullptr) {
    return QueryStreamState(h, direction, status);
  }
  std::wstring path;
  std::vector<HANDLE> handles;
};

TEST_F(VirtualDriver, InstallListsOnePresentDeviceAndRemoveTakesItAndItsEndpointsAway) {
  // SetUp has already installed the device, so a second install has to be refused.
  EXPECT_FALSE(driver_standin::Install());
  HANDLE h = Open();
  // A create request carries a descriptor of exactly 816 bytes. The endpoint it produces is listed
  // under the descriptor's name with a device name added in parentheses.
  ASSERT_EQ(Call(h, kCreate, Descriptor(kCapture, u"Virtual Mic").data(), 816), 0u);
  ASSERT_EQ(Call(h, kCreate, Descriptor(kRender, u"Virtual Speakers").data(), 816), 0u);
  EXPECT_EQ(EndpointNames(), (std::vector<std::wstring>{L"Virtual Mic (Quorvel.ai)", L"Virtual Speakers (Quorvel.ai)"}));
  EXPECT_EQ(driver_standin::OpenHandleCount(), 1);

  ASSERT_TRUE(driver_standin::Remove());
  EXPECT_FALSE(driver_standin::Remove());
  EXPECT_TRUE(DevicePath().empty());
  EXPECT_TRUE(EndpointNames().empty());
  // `path` still holds the address of the removed device, so this shows that an old path no longer
  // opens anything.
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  // A handle that stayed open is answered, not left hanging.
  EXPECT_EQ(Call(h, kWait), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST_F(VirtualDriver, TheRequestLogKeepsTheMostRecentRequestsOnly) {
  HANDLE h = Open();
  driver_standin::ClearRequestLog();
  const size_t capacity = driver_standin::kRequestLogCapacity;
  // Fills the log to the brim, so the three requests that follow push out the three oldest. What
  // remains is capacity - 3 version requests, followed by the three filter state requests.
  for (size_t i = 0; i < capacity; ++i) Call(h, kVersion);
  for (uint32_t direction : {kCapture, kRender, kCapture}) CallDirection(h, kFilterState, direction);
  const auto log = driver_standin::RequestLog();
  ASSERT_EQ(log.size(), capacity);
  EXPECT_EQ(log.front().code, kVersion);
  std::vector<uint32_t> lastDirections;
  for (size_t i = capacity - 3; i < capacity; ++i) {
    EXPECT_EQ(log[i].code, kFilterState);
    uint32_t direction = 0;
    // The logged input is the raw request data, here the 4-byte direction, which tells the three
    // otherwise equal requests apart and proves their order.
    ASSERT_EQ(log[i].input.size(), 4u);
    std::memcpy(&direction, log[i].input.data(), 4);
    lastDirections.push_back(direction);
  }
  EXPECT_EQ(lastDirections, (std::vector<uint32_t>{kCapture, kRender, kCapture}));
  // The count covers only what the log still holds: capacity - 3 version requests are found,
  // although capacity of them were sent.
  EXPECT_TRUE(driver_standin::WaitForRequests(kVersion, capacity - 3, 0));
  EXPECT_FALSE(driver_standin::WaitForRequests(kVersion, capacity - 2, 0));
  driver_standin::ClearRequestLog();
  EXPECT_TRUE(driver_standin::RequestLog().empty());
}

TEST_F(VirtualDriver, RequestsAreNotLoggedWhileLoggingIsOff) {
  HANDLE h = Open();
  driver_standin::ClearRequestLog();
  driver_standin::SetRequestLogging(false);
  Call(h, kVersion);
  CallDirection(h, kFilterState, kCapture);
  EXPECT_TRUE(driver_standin::RequestLog().empty());
  EXPECT_FALSE(driver_standin::WaitForRequests(kVersion, 1, 0));
  driver_standin::SetRequestLogging(true);
  Call(h, kVersion);
  const auto log = driver_standin::RequestLog();
  // Exactly one entry: the requests made while logging was off are not added later when it is
  // switched on again.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, kVersion);
}

TEST_F(VirtualDriver, MalformedRequestsFailAtOnce) {
  HANDLE h = Open();
  const uint64_t one = 1, two = 2;
  const uint32_t capture = kCapture, badDirection = 3;
  const auto descriptor = Descriptor(kCapture, u"Virtual Mic");
  // Apart from the first row, each one breaks a single rule of the request format. The sizes the
  // device insists on show in the near misses: 815 bytes for a descriptor of 816, 12 for a stream
  // state of 16, 8 for a filter state of 12, and a 6-byte write that is no whole number of 4-byte
  // samples. The last row is well formed and fails only because no filter has been created, so no
  // earlier row may create one.
  struct Case {
    const char* what;
    DWORD code;
    const void* in;
    DWORD inLen;
    DWORD outLen;
    DWORD expected;
  } cases[] = {
      {"version 1", kVersion, &one, 8, 0, 0},
      {"version 2", kVersion, &two, 8, 0, ERROR_NOT_SUPPORTED},
      {"version in 4 bytes", kVersion, &one, 4, 0, ERROR_INVALID_PARAMETER},
      {"short descriptor", kCreate, descriptor.data(), 815, 0, ERROR_INVALID_PARAMETER},
      {"register without input", kRegister, nullptr, 0, 0, ERROR_INVALID_PARAMETER},
      {"enable of direction 3", kEnable, &badDirection, 4, 0, ERROR_INVALID_PARAMETER},
      {"disable with output", kDisable, &capture, 4, 4, ERROR_INVALID_PARAMETER},
      {"stream state into 12 bytes", kStreamState, &capture, 4, 12, ERROR_INVALID_PARAMETER},
      {"filter state into 8 bytes", kFilterState, nullptr, 0, 8, ERROR_INVALID_PARAMETER},
      {"read of nothing", kRead, nullptr, 0, 0, ERROR_INVALID_PARAMETER},
      {"write of 6 bytes", kWrite, nullptr, 0, 6, ERROR_INVALID_PARAMETER},
      {"unknown function", CTL_CODE(0xCCB5, 0x850, METHOD_BUFFERED, FILE_READ_ACCESS), nullptr, 0, 0,
       ERROR_INVALID_FUNCTION},
      {"stream state without a filter", kStreamState, &capture, 4, 16, ERROR_NOT_READY},
  };
  for (const Case& c : cases) {
    auto io = Submit(h, c.code, c.in, c.inLen, c.outLen);
    // Checked straight after submitting, without waiting: a refused request must not sit pending,
    // because a client could then wait for it forever.
    EXPECT_TRUE(io->Done()) << c.what;
    EXPECT_EQ(io->Result(nullptr, 0), c.expected) << c.what;
  }
}

TEST_F(VirtualDriver, CreateFilterChecksTheDescriptor) {
  HANDLE h = Open();
  // Overwrites one 4-byte field at a byte offset of an otherwise valid descriptor, so each refusal
  // can be traced to that field.
  auto with = [](size_t offset, uint32_t value) {
    auto d = Descriptor(kCapture, u"Virtual Mic");
    std::memcpy(&d[offset], &value, 4);
    return d;
  };
  auto unterminated = Descriptor(kCapture, u"Virtual Mic");
  // Fills bytes 172 to 299, the 128 bytes of the device name, with a nonzero value, so no
  // terminator can be found inside the field.
  std::fill(unterminated.begin() + 172, unterminated.begin() + 300, 0x41);
  // Two kinds of refusal are told apart. A descriptor that contradicts itself or breaks the format
  // is an invalid parameter, while one that is consistent but asks for 48 kHz is reported as not
  // supported.
  struct Case {
    const char* what;
    std::vector<uint8_t> descriptor;
    DWORD expected;
  } cases[] = {
      {"direction 3", with(0, 3), ERROR_INVALID_PARAMETER},
      {"format kind 1", with(4, 1), ERROR_INVALID_PARAMETER},
      {"2 bytes per sample", with(8, 2), ERROR_INVALID_PARAMETER},
      {"rate not in its list", with(144, 48000), ERROR_INVALID_PARAMETER},
      {"empty rate list", with(140, 0), ERROR_INVALID_PARAMETER},
      {"2 channels", with(148, 2), ERROR_INVALID_PARAMETER},
      {"device name without terminator", unterminated, ERROR_INVALID_PARAMETER},
      {"48 kHz", Descriptor(kCapture, u"Virtual Mic", 48000), ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(h, kCreate, c.descriptor.data(), 816), c.expected) << c.what;
  // A refused create must have no side effects: no endpoint appears and no descriptor is
  // remembered.
  EXPECT_TRUE(EndpointNames().empty());
  EXPECT_FALSE(driver_standin::FilterDescriptor(kCapture).has_value());
}

TEST_F(VirtualDriver, ALaterCreateReconfiguresTheEndpointInPlace) {
  HANDLE first = Open();
  HANDLE second = Open();
  ASSERT_EQ(Call(first, kCreate, Descriptor(kRender, u"Virtual Speakers").data(), 816), 0u);
  const std::wstring id = driver_standin::EndpointId(kRender);
  CloseHandle(first);  // filters belong to the device, not the handle
  // `first` was opened first and so is at the front; removing it stops TearDown from closing it a
  // second time.
  handles.erase(handles.begin());
  ASSERT_EQ(Call(second, kCreate, Descriptor(kRender, u"Virtual Speakers").data(), 816), 0u);
  // Applications remember an endpoint by its id, so creating the same filter again has to keep it.
  EXPECT_EQ(driver_standin::EndpointId(kRender), id);
  EXPECT_EQ(EndpointNames(), std::vector<std::wstring>{L"Virtual Speakers (Quorvel.ai)"});

  // A disabled endpoint comes back active under the same id, never as a second one.
  ASSERT_TRUE(audio_sim::SetEndpointState(id, DEVICE_STATE_DISABLED));
  ASSERT_EQ(Call(second, kCreate, Descriptor(kRender, u"Virtual Speakers").data(), 816), 0u);
  EXPECT_EQ(driver_standin::EndpointId(kRender), id);
  EXPECT_EQ(EndpointNames(), std::vector<std::wstring>{L"Virtual Speakers (Quorvel.ai)"});
  ComRef<IMMDeviceEnumerator> e;
  ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, e.putVoid()), S_OK);
  ComRef<IMMDevice> d;
  ASSERT_EQ(e->GetDevice(id.c_str(), d.put()), S_OK);
  DWORD state = 0;
  d->GetState(&state);
  EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
  ComRef<IAudioClient> client;
  ASSERT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.putVoid()), S_OK);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
  // The mix format follows the descriptor, which by default asks for 16 kHz mono.
  EXPECT_EQ(mix->nSamplesPerSec, 16000u);
  EXPECT_EQ(mix->nChannels, 1u);
  CoTaskMemFree(mix);
}

TEST_F(VirtualDriver, StreamStateFollowsTheApplicationOnTheEndpoint) {
  HANDLE h = Open();
  ASSERT_EQ(Call(h, kCreate, Descriptor(kCapture, u"Virtual Mic").data(), 816), 0u);
  std::vector<uint8_t> filter;
  ASSERT_EQ(Call(h, kFilterState, nullptr, 0, &filter, 12), 0u);
  uint32_t fields[3];
  std::memcpy(fields, filter.data(), 12);
  EXPECT_EQ(fields[1], 16000u);
  EXPECT_EQ(fields[2], 1u);  // capture only

  audio_sim::SimRecorder app;
  // The expected values trace one stream's life: 1 with no stream, 4 once it is open, 5 while it
  // runs, 6 when it is stopped but still open, and 1 again after it is closed.
  EXPECT_EQ(StreamState(h, kCapture), 1u);
  ASSERT_EQ(app.Open(driver_standin::EndpointId(kCapture)), S_OK);
  EXPECT_EQ(StreamState(h, kCapture), 4u);
  ASSERT_EQ(app.Start(), S_OK);
  EXPECT_EQ(StreamState(h, kCapture), 5u);
  {
    // The application's stream is a session of its own process.
    ComRef<IMMDeviceEnumerator> e;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, e.putVoid()),
              S_OK);
    ComRef<IMMDevice> d;
    ASSERT_EQ(e->GetDevice(driver_standin::EndpointId(kCapture).c_str(), d.put()), S_OK);
    ComRef<IAudioSessionManager2> manager;
    ASSERT_EQ(d->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr, manager.putVoid()), S_OK);
    ComRef<IAudioSessionEnumerator> sessions;
    ASSERT_EQ(manager->GetSessionEnumerator(sessions.put()), S_OK);
    int count = 0;
    sessions->GetCount(&count);
    ASSERT_EQ(count, 1);
    ComRef<IAudioSessionControl> control;
    ASSERT_EQ(sessions->GetSession(0, control.put()), S_OK);
    ComRef<IAudioSessionControl2> control2;
    ASSERT_EQ(control->QueryInterface(IID_IAudioSessionControl2, control2.putVoid()), S_OK);
    DWORD pid = 0;
    // Starts as expired, so a GetState call that failed to write a value could not pass for an
    // active session.
    AudioSessionState state = AudioSessionStateExpired;
    control2->GetProcessId(&pid);
    control2->GetState(&state);
    EXPECT_EQ(pid, audio_sim::kRecorderProcessId);
    EXPECT_EQ(state, AudioSessionStateActive);
  }
  ASSERT_EQ(app.Stop(), S_OK);
  EXPECT_EQ(StreamState(h, kCapture), 6u);
  app.Close();
  EXPECT_EQ(StreamState(h, kCapture), 1u);

  std::vector<uint8_t> out;
  uint32_t capture = kCapture;
  ASSERT_EQ(Call(h, kStreamState, &capture, 4, &out, 16), 0u);
  uint32_t status[4];
  std::memcpy(status, out.data(), 16);
  // At 16000 samples a second, 160 samples make a packet of 10 ms. That is also the period by
  // which the simulated clock advances in the tests below.
  EXPECT_EQ(status[1], 160u);  // sample blocks per packet

  // The injected failure is good for one request: the next query reports the error and the one
  // after it answers normally again.
  driver_standin::FailStreamState(kCapture, ERROR_GEN_FAILURE, 1);
  DWORD st = 0;
  StreamState(h, kCapture, &st);
  EXPECT_EQ(st, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(StreamState(h, kCapture), 1u);
}

TEST_F(VirtualDriver, WaitsCompleteOncePerEventAndEventsWhileNoneIsPendingMerge) {
  HANDLE h = Open();
  HANDLE other = Open();  // never registers: sees no event
  const uint32_t zero = 0;
  // Registration belongs to a handle, not to the device. `other` skips this step, so its wait
  // stays pending through every event below.
  ASSERT_EQ(Call(h, kRegister, &zero, 4), 0u);
  auto wait = Submit(h, kWait, nullptr, 0, 0);
  auto otherWait = Submit(other, kWait, nullptr, 0, 0);
  EXPECT_EQ(wait->submitError, static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_EQ(CallDirection(h, kEnable, kRender), 0u);
  EXPECT_EQ(wait->Result(), 0u);
  EXPECT_EQ(CallDirection(h, kEnable, kRender), 0u);  // no change: no event
  auto quiet = Submit(h, kWait, nullptr, 0, 0);
  // Still pending after a 50 ms wait, which proves that the repeated enable raised no event that
  // could have completed it.
  EXPECT_EQ(quiet->Result(nullptr, 50), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_EQ(CallDirection(h, kDisable, kRender), 0u);
  EXPECT_EQ(quiet->Result(), 0u);

  // Two events while nothing waits: the next wait completes at once, the one after stays.
  ASSERT_EQ(Call(h, kCreate, Descriptor(kCapture, u"Virtual Mic").data(), 816), 0u);
  ASSERT_EQ(CallDirection(h, kEnable, kCapture), 0u);
  EXPECT_EQ(Call(h, kWait), 0u);
  auto merged = Submit(h, kWait, nullptr, 0, 0);
  EXPECT_EQ(merged->Result(nullptr, 50), static_cast<DWORD>(ERROR_IO_PENDING));
  // Unregistering completes it; a wait after that stays pending until cancelled.
  ASSERT_EQ(Call(h, kUnregister), 0u);
  EXPECT_EQ(merged->Result(), 0u);
  auto late = Submit(h, kWait, nullptr, 0, 0);
  // Changes the state after the handle has unregistered, so an event does occur but must no longer
  // complete `late`.
  ASSERT_EQ(CallDirection(h, kDisable, kCapture), 0u);
  EXPECT_EQ(late->Result(nullptr, 50), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(otherWait->Result(nullptr, 0), static_cast<DWORD>(ERROR_IO_PENDING));
  // Passing the request's own OVERLAPPED cancels just this wait and leaves the one on the other
  // handle alone.
  ASSERT_TRUE(CancelIoEx(h, &late->ov));
  EXPECT_EQ(late->Result(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // Closing a handle ends its requests.
  CloseHandle(other);
  // `other` was opened second, so it is at index 1. Taking it out keeps TearDown from closing it
  // again.
  handles.erase(handles.begin() + 1);
  EXPECT_EQ(otherWait->Result(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(driver_standin::PendingCount(kWait), 0u);
}

TEST_F(VirtualDriver, WrittenSamplesFeedTheRecordingApplicationPeriodByPeriod) {
  HANDLE h = Open();
  ASSERT_EQ(Call(h, kCreate, Descriptor(kCapture, u"Virtual Mic").data(), 816), 0u);
  std::vector<std::pair<uint64_t, uint32_t>> tapped;
  // The tap notes the position and length of each write, including those whose samples are thrown
  // away. It refers to the local `tapped` and must be removed before that goes out of scope.
  const int tap = driver_standin::AddWriteTap([&](const int32_t*, uint32_t n, uint64_t pos) { tapped.emplace_back(pos, n); });
  std::vector<int32_t> samples(2000);
  // Gives each sample its own nonzero value, so silence and misplaced samples are both
  // recognisable. The largest, 2000 x 1000003 = 2000006000, still fits in an int32_t.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>((i + 1) * 1000003);
  // Without a recording application the samples are discarded.
  auto w = Submit(h, kWrite, nullptr, 0, 0);
  // The samples travel in the output buffer of the control request. The OVERLAPPED and its event
  // can be local to the lambda because a write is required to finish before DeviceIoControl
  // returns.
  auto write = [&](size_t first, size_t n) {
    OVERLAPPED ov{};
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ov.hEvent = ev;
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(h, kWrite, nullptr, 0, &samples[first], static_cast<DWORD>(n * 4), &bytes, &ov);
    CloseHandle(ev);
    EXPECT_TRUE(ok);  // completes at once with every byte
    EXPECT_EQ(bytes, n * 4);
  };
  // These samples reach nobody, yet they advance the write position: the tap sees the next write
  // at 160, not at 0.
  write(0, 160);

  // From here time moves only through AdvanceClock, so the number of samples the application takes
  // is exact and does not depend on the machine's speed.
  audio_sim::SetManualClock(true);
  audio_sim::SimRecorder app;
  ASSERT_EQ(app.Open(driver_standin::EndpointId(kCapture)), S_OK);
  ASSERT_EQ(app.Start(), S_OK);
  write(160, 320);
  // Three periods ask for 3 x 160 = 480 samples while only 320 were written, so the third period
  // finds nothing.
  audio_sim::AdvanceClock(3);  // 320 samples, then a period of silence
  ASSERT_TRUE(app.WaitForFrames(480, 5000));
  std::vector<float> got = app.Samples();
  for (size_t i = 0; i < 320; ++i)
    ASSERT_EQ(got[i], static_cast<float>(samples[160 + i] / 2147483647.0)) << i;
  for (size_t i = 320; i < 480; ++i) ASSERT_EQ(got[i], 0.0f) << i;
  auto counts = driver_standin::Counts(kCapture);
  ASSERT_EQ(counts.underflows, 1u);
  // The position is the index in the recording where the silence begins, and the length is the one
  // period that was missing.
  EXPECT_EQ(counts.underflowEvents[0].position, 320u);
  EXPECT_EQ(counts.underflowEvents[0].samples, 160u);

  // More than 100 ms: the oldest are dropped.
  write(480, 1520);
  write(0, 200);
  counts = driver_standin::Counts(kCapture);
  // 1520 + 200 = 1720 samples are waiting, but 100 ms at 16 kHz is only 1600, so the 120 oldest
  // go. These are samples 480 to 599.
  EXPECT_EQ(counts.droppedSamples, 120u);
  ASSERT_EQ(counts.dropEvents.size(), 1u);
  EXPECT_EQ(counts.dropEvents[0].position, 480u);
  audio_sim::AdvanceClock(1);
  ASSERT_TRUE(app.WaitForFrames(640, 5000));
  // The recording continues with sample 600, the first that survived the drop, which shows that
  // the oldest data was discarded and not the newest.
  EXPECT_EQ(app.Samples()[480], static_cast<float>(samples[600] / 2147483647.0));
  app.Close();
  driver_standin::RemoveWriteTap(tap);
  // Each position is the sum of the earlier lengths: 0, 160, 480, then 480 + 1520 = 2000. The
  // first entry is the empty write submitted at the start, which reaches the tap as well.
  EXPECT_EQ(tapped, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 0}, {0, 160}, {160, 320}, {480, 1520}, {2000, 200}}));
  EXPECT_EQ(w->Result(), 0u);
}

// The capture pipeline stops writing as soon as nobody records: what the
// ended recording did not take must not open the next one.
TEST_F(VirtualDriver, ARecordingThatEndedLeavesNoneOfItsAudioToTheNextOne) {
  HANDLE h = Open();
  ASSERT_EQ(Call(h, kCreate, Descriptor(kCapture, u"Virtual Mic").data(), 816), 0u);
  audio_sim::SetManualClock(true);
  audio_sim::SimRecorder app;
  ASSERT_EQ(app.Open(driver_standin::EndpointId(kCapture)), S_OK);
  ASSERT_EQ(app.Start(), S_OK);
  std::vector<int32_t> samples(480);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>((i + 1) * 1000003);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;
  ASSERT_TRUE(DeviceIoControl(h, kWrite, nullptr, 0, samples.data(), 480 * 4, &bytes, &ov));
  CloseHandle(ov.hEvent);
  audio_sim::AdvanceClock(1);
  ASSERT_TRUE(app.WaitForFrames(160, 5000));
  // Of the 480 samples written, one period of 160 has been taken. The other 320 are the leftovers
  // that must not reach the next recording.
  ASSERT_EQ(driver_standin::Counts(kCapture).held, 320u);

  ASSERT_EQ(app.Stop(), S_OK);
  // The device hears of the stop on the audio system's notification thread.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (driver_standin::Counts(kCapture).held != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above also ends when its 3 s run out, so the count is checked again to tell success
  // from a time-out.
  EXPECT_EQ(driver_standin::Counts(kCapture).held, 0u);

  ASSERT_EQ(app.Start(), S_OK);
  audio_sim::AdvanceClock(1);
  // The recorder keeps its samples across the restart, so 320 means the 160 frames of the first
  // recording plus one period of the second.
  ASSERT_TRUE(app.WaitForFrames(320, 5000));
  const std::vector<float> got = app.Samples();
  for (size_t i = 160; i < 320; ++i) ASSERT_EQ(got[i], 0.0f) << "stale sample at " << i;
  // The only underflow is the second recording's single period. The first one was fully supplied,
  // so a higher count would mean that it lost data.
  EXPECT_EQ(driver_standin::Counts(kCapture).underflows, 1u);
  app.Close();
}

TEST_F(VirtualDriver, PlayedAudioCompletesTheOldestPendingReadsWhileTheRenderPathIsEnabled) {
  HANDLE h = Open();
  HANDLE other = Open();
  ASSERT_EQ(Call(h, kCreate, Descriptor(kRender, u"Virtual Speakers").data(), 816), 0u);
  audio_sim::SetManualClock(true);
  // 3200 samples last for 20 periods and the test advances the clock by 15 in all, so the player
  // never runs out of material.
  std::vector<float> played(3200);
  // Division by 4096 is exact in a float, and the largest value, 3200 / 4096 = 0.78125, stays
  // below full scale. Each sample is different, so its place in the stream can be checked.
  for (size_t i = 0; i < played.size(); ++i) played[i] = static_cast<float>(i + 1) / 4096.0f;
  audio_sim::SimPlayer app;
  ASSERT_EQ(app.Open(driver_standin::EndpointId(kRender), 100), S_OK);
  ASSERT_EQ(app.Start(audio_sim::MakeSamplesSource(played, 16000, false)), S_OK);

  // The three reads ask for 160, 100 and 160 samples of 4 bytes. They form one queue in the order
  // they were submitted, even though the third belongs to another handle.
  auto r1 = Submit(h, kRead, nullptr, 0, 640);
  auto r2 = Submit(h, kRead, nullptr, 0, 400);
  auto r3 = Submit(other, kRead, nullptr, 0, 640);
  audio_sim::AdvanceClock(1);  // disabled: played audio is not kept
  EXPECT_EQ(r1->Result(nullptr, 20), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_EQ(CallDirection(h, kEnable, kRender), 0u);
  audio_sim::AdvanceClock(1);  // 160 samples: the oldest read takes them all
  DWORD bytes = 0;
  ASSERT_EQ(r1->Result(&bytes), 0u);
  EXPECT_EQ(bytes, 640u);
  int32_t first;
  std::memcpy(&first, r1->out.data(), 4);
  // Playback started at sample 0, but the first period was lost while the path was disabled, so
  // the first sample read is number 160.
  EXPECT_EQ(first, static_cast<int32_t>(std::lrint(played[160] * 2147483647.0)));
  audio_sim::AdvanceClock(1);  // 100 samples fill the 400-byte read, 60 go to the next one
  ASSERT_EQ(r2->Result(&bytes), 0u);
  EXPECT_EQ(bytes, 400u);
  ASSERT_EQ(r3->Result(&bytes), 0u);
  // 60 samples of 4 bytes are 240 of the 640 requested: a read completes with what the period
  // offers and does not wait to be filled.
  EXPECT_EQ(bytes, 240u);

  // ABORT completes only its handle's reads, with 0 bytes.
  auto mine = Submit(h, kRead, nullptr, 0, 640);
  auto theirs = Submit(other, kRead, nullptr, 0, 640);
  ASSERT_EQ(CallDirection(h, kAbort, kRender), 0u);
  EXPECT_EQ(mine->Result(&bytes), 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(theirs->Done());
  ASSERT_EQ(CallDirection(h, kAbort, kRender), 0u);  // also when nothing is pending
  // Clears the last pending read, so that the periods that follow really find none waiting.
  ASSERT_EQ(CallDirection(other, kAbort, kRender), 0u);
  ASSERT_EQ(theirs->Result(&bytes), 0u);

  // Periods without a pending read are underflows; more than 100 ms held drops the oldest.
  audio_sim::AdvanceClock(11);
  auto counts = driver_standin::Counts(kRender);
  // Eleven periods bring 11 x 160 = 1760 samples. The device holds at most 1600, which is 100 ms,
  // so exactly one period of 160 is dropped.
  EXPECT_EQ(counts.underflows, 11u);
  EXPECT_EQ(counts.droppedSamples, 160u);
  auto late = Submit(h, kRead, nullptr, 0, 6400);
  audio_sim::AdvanceClock(1);
  ASSERT_EQ(late->Result(&bytes), 0u);
  // 6400 bytes are 1600 samples, the whole amount the device may hold, so a single large read
  // empties the backlog instead of being limited to one period.
  EXPECT_EQ(bytes, 6400u);  // the 100 ms held
  app.Close();
}

}  // namespace
