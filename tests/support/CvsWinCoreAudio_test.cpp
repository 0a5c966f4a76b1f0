/*
 * Checks that thin wrappers around the Core Audio COM interfaces hand back the right status and
 * write the right trace line, using a simulated audio system. Most tests are tables: each row
 * holds a call with its expected status and trace, and a loop clears the recorder first so that a
 * count belongs to one row. Wrappers are filled in a chain, enumerator to device to client to
 * capture or render service, so a test has to obtain them in that order. Rows of a table may share
 * these wrappers, which makes row order matter. Format adaptation and the notification client's
 * own methods are tested without any endpoint.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioSim.h"
#include "support/CvsWinCoreAudio.h"
#include "tests/platform/SimTestUtil.h"
#include "tests/support/TraceRecorder.h"

using namespace corvash;

namespace {

// The wrappers return HRESULTs by value as CVSSTATUS, so a table can name the HRESULT it expects
// and needs only this cast to compare.
constexpr CVSSTATUS St(HRESULT hr) { return static_cast<CVSSTATUS>(hr); }

// One endpoint per direction means the default device is "mic" for eCapture and "spk" for eRender.
// Injected failures and property writes in the tests address the endpoints by these ids.
class CoreAudioWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulation is driven through free functions and not owned by the fixture, so each test
    // starts by emptying it.
    audio_sim::Reset();
    audio_sim::AddEndpoint(SimEndpoint(L"mic", L"Mic", eCapture));
    audio_sim::AddEndpoint(SimEndpoint(L"spk", L"Speaker", eRender));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
    // enumerator without checking it again.
    ASSERT_EQ(enumerator.Create(), CVSSTATUS_SUCCESS);
  }
  void TearDown() override { audio_sim::Reset(); }

  // A failed ASSERT leaves this helper only, not the calling test. The test would then go on with
  // an unfilled wrapper, whose calls answer E_FAIL.
  void OpenDevice(EDataFlow flow, CvsWinCoreAudioDevice& device) {
    ASSERT_EQ(enumerator.GetDefaultAudioEndpoint(flow, device), CVSSTATUS_SUCCESS);
  }
  // Walks the chain from default endpoint to activated client and, on request, initialises it. The
  // device wrapper is local and goes away on return; the client holds its own COM reference and
  // stays usable.
  void OpenClient(EDataFlow flow, CvsWinCoreAudioClient& client, bool initialise) {
    CvsWinCoreAudioDevice device;
    OpenDevice(flow, device);
    ASSERT_EQ(device.ActivateInterface(client), CVSSTATUS_SUCCESS);
    if (!initialise) return;
    WAVEFORMATEXTENSIBLE wf{};
    ASSERT_EQ(client.GetMixFormat(&wf), CVSSTATUS_SUCCESS);
    // The client runs on the adapted format, not on the mix format itself. A 48 kHz stereo float
    // format first becomes 16000 Hz with 128000 bytes per second, then mono with block align 4 and
    // 64000 bytes per second, the values AdaptTable checks.
    ASSERT_TRUE(CvsWinWaveFormat::AdaptSampleRate(&wf));
    ASSERT_TRUE(CvsWinWaveFormat::AdaptChannels(&wf));
    // The duration is in units of 100 ns, so 100000 asks for 10 ms, and the period is 0 as shared
    // mode requires. No event handle is set here, which is why a later Start answers
    // AUDCLNT_E_EVENTHANDLE_NOT_SET.
    ASSERT_EQ(client.Initialize(AUDCLNT_SHAREMODE_SHARED, 0x880C0000, 100000, 0, &wf.Format), CVSSTATUS_SUCCESS);
  }

  // Lives for the whole test; MixFormatCopyLengths goes on using it after it has reset the
  // simulation and put in other endpoints.
  CvsWinCoreAudioDeviceEnumerator enumerator;
};

// No fixture is needed because the wrappers are default-constructed and hold no interface. Every
// table row must come back with E_FAIL and one error trace that names the function called.
TEST(CoreAudioWrapperNull, EveryOperationOfAnEmptyWrapperFails) {
  TraceRecorder traces;
  CvsWinCoreAudioDeviceEnumerator e;
  CvsWinCoreAudioDeviceCollection col;
  CvsWinCoreAudioDevice dev;
  CvsWinCoreAudioClient client;
  CvsWinCoreAudioCaptureClient cap;
  CvsWinCoreAudioRenderClient ren;
  CvsWinShellPropertyStore store;
  // The test passes only the addresses of these output variables and never reads them, so the
  // plain ones can stay uninitialised.
  UINT count;
  UINT32 frames;
  std::wstring text;
  WAVEFORMATEXTENSIBLE wf;
  BYTE* data;
  DWORD flags;
  PROPVARIANT pv;
  // Unlike the outputs above, pv is also an input, to SetValue further down, so it needs a defined
  // state. VT_EMPTY owns no memory and needs no PropVariantClear.
  PropVariantInit(&pv);
  // The function name serves twice, as the start of the expected trace line and as the label of a
  // failed check.
  struct Case {
    const char* function;
    std::function<CVSSTATUS()> call;
  };
  // The missing interface has to be noticed before the arguments are looked at.
  // SetEventHandle(nullptr) shows the difference: E_FAIL here, but E_INVALIDARG on a live client
  // in the next test.
  const Case cases[] = {
      {"corvash::CvsWinCoreAudioDeviceEnumerator::EnumAudioEndpoints", [&] { return e.EnumAudioEndpoints(eCapture, col); }},
      {"corvash::CvsWinCoreAudioDeviceEnumerator::GetDefaultAudioEndpoint",
       [&] { return e.GetDefaultAudioEndpoint(eRender, dev); }},
      {"corvash::CvsWinCoreAudioDeviceEnumerator::RegisterEndpointNotification",
       [&] { return e.RegisterEndpointNotification(nullptr); }},
      {"corvash::CvsWinCoreAudioDeviceCollection::GetCount", [&] { return col.GetCount(&count); }},
      {"corvash::CvsWinCoreAudioDeviceCollection::Item", [&] { return col.Item(0, dev); }},
      {"corvash::CvsWinCoreAudioDevice::ActivateInterface", [&] { return dev.ActivateInterface(client); }},
      {"corvash::CvsWinCoreAudioDevice::GetId", [&] { return dev.GetId(text); }},
      {"corvash::CvsWinCoreAudioDevice::OpenPropertyStore", [&] { return dev.OpenPropertyStore(store); }},
      {"corvash::CvsWinCoreAudioDevice::GetPropertyValue", [&] { return dev.GetPropertyValue(text); }},
      {"corvash::CvsWinCoreAudioDevice::SetPropertyValue", [&] { return dev.SetPropertyValue(); }},
      {"corvash::CvsWinCoreAudioClient::Initialize",
       [&] { return client.Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &wf.Format); }},
      {"corvash::CvsWinCoreAudioClient::GetBufferSize", [&] { return client.GetBufferSize(&frames); }},
      {"corvash::CvsWinCoreAudioClient::Start", [&] { return client.Start(); }},
      {"corvash::CvsWinCoreAudioClient::Stop", [&] { return client.Stop(); }},
      {"corvash::CvsWinCoreAudioClient::GetCurrentPadding", [&] { return client.GetCurrentPadding(&frames); }},
      {"corvash::CvsWinCoreAudioClient::GetMixFormat", [&] { return client.GetMixFormat(&wf); }},
      {"corvash::CvsWinCoreAudioClient::GetService", [&] { return client.GetService(IID_IAudioCaptureClient, cap); }},
      {"corvash::CvsWinCoreAudioClient::SetEventHandle", [&] { return client.SetEventHandle(nullptr); }},
      {"corvash::CvsWinCoreAudioCaptureClient::GetBuffer",
       [&] { return cap.GetBuffer(&data, &frames, &flags, nullptr, nullptr); }},
      {"corvash::CvsWinCoreAudioCaptureClient::ReleaseBuffer", [&] { return cap.ReleaseBuffer(0); }},
      {"corvash::CvsWinCoreAudioRenderClient::GetBuffer", [&] { return ren.GetBuffer(1, &data); }},
      {"corvash::CvsWinCoreAudioRenderClient::ReleaseBuffer", [&] { return ren.ReleaseBuffer(1, 0); }},
  };
  for (const Case& c : cases) {
    traces.Clear();
    EXPECT_EQ(c.call(), St(E_FAIL)) << c.function;
    // For Start the line looked for is "corvash::CvsWinCoreAudioClient::Start: mInterface
    // invalid", at error level and exactly once.
    EXPECT_EQ(traces.Count(std::string(c.function) + ": mInterface invalid", CVS_LOG_ERROR), 1)
        << c.function << "\n" << traces.All();
  }
  // The property store names its own missing interface.
  traces.Clear();
  EXPECT_EQ(store.GetValue(PKEY_Device_FriendlyName, &pv), St(E_FAIL));
  EXPECT_EQ(store.SetValue(PKEY_Device_FriendlyName, pv), St(E_FAIL));
  // Each message carries its own function name, so one Clear serves both calls and neither count
  // sees the other's line.
  EXPECT_EQ(traces.Count("corvash::CvsWinShellPropertyStore::GetValue: No property store attached."), 1);
  EXPECT_EQ(traces.Count("corvash::CvsWinShellPropertyStore::SetValue: No property store attached."), 1);
  // Unregistering without an enumerator has nothing to undo.
  traces.Clear();
  // Registering with the same null argument failed above with E_FAIL and a trace. This direction
  // succeeds silently, so cleanup can call it on an enumerator that was never created.
  EXPECT_EQ(e.UnregisterEndpointNotification(nullptr), CVSSTATUS_SUCCESS);
  EXPECT_TRUE(traces.Lines().empty());
}

// Sends calls through to live simulated interfaces. Rows build on each other: "enumeration" fills
// col for "item out of range", "activation refused" fills dev for "client not initialised", and
// that row leaves fresh activated for "mix format refused". Moving a row can therefore change the
// result of another.
TEST_F(CoreAudioWrapperTest, ResultsPassThroughTheWrappers) {
  TraceRecorder traces;
  CvsWinCoreAudioClient capture, render;
  OpenClient(eCapture, capture, true);
  OpenClient(eRender, render, true);
  CvsWinCoreAudioCaptureClient cap;
  // Core Audio hands out services only from an initialised client, so this has to follow
  // OpenClient with initialisation.
  ASSERT_EQ(capture.GetService(IID_IAudioCaptureClient, cap), CVSSTATUS_SUCCESS);
  CvsWinCoreAudioRenderClient ren;
  ASSERT_EQ(render.GetService(IID_IAudioRenderClient, ren), CVSSTATUS_SUCCESS);
  CvsWinCoreAudioDeviceCollection col;
  CvsWinCoreAudioDevice dev;
  CvsWinCoreAudioClient fresh;
  UINT32 frames = 0;
  BYTE* data = nullptr;
  DWORD flags = 0;
  WAVEFORMATEXTENSIBLE wf{};
  // Never gets registered: its one attempt is refused by an injected failure, so the later
  // unregistering must answer E_NOTFOUND.
  CvsWinCoreAudioNotificationClient stranger;
  CvsWinCoreAudioRenderClient wrongService;

  // A row first runs arrange, which injects a failure or does nothing, and then call. When trace
  // is null the level is not looked at, and such rows carry 0.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<CVSSTATUS()> call;
    CVSSTATUS expected;
    const char* trace;  // expected trace line (substring), or null for none
    int32_t level;
  };
  // Success codes are judged per call. S_FALSE from Start counts as a failure and is traced as an
  // error, stopping a stopped stream gives CVSSTATUS_SUCCESS with an info line, and
  // AUDCLNT_S_BUFFER_EMPTY is handed on unchanged without a trace, since a drained capture is
  // normal. Failures injected for "mic" hit capture, dev and fresh, as all three come from that
  // endpoint.
  const Case cases[] = {
      {"enumeration fails", [] { audio_sim::InjectFailure(audio_sim::Op::EnumAudioEndpoints, E_OUTOFMEMORY, L"", 1); },
       [&] { return enumerator.EnumAudioEndpoints(eCapture, col); }, St(E_OUTOFMEMORY),
       "corvash::CvsWinCoreAudioDeviceEnumerator::EnumAudioEndpoints: EnumAudioEndpoints failed with "
       "hr=0x8007000e(E_OUTOFMEMORY)",
       CVS_LOG_ERROR},
      {"enumeration", [] {}, [&] { return enumerator.EnumAudioEndpoints(eCapture, col); }, CVSSTATUS_SUCCESS, nullptr, 0},
      {"item out of range", [] {}, [&] { return col.Item(5, dev); }, St(E_INVALIDARG),
       "corvash::CvsWinCoreAudioDeviceCollection::Item: Item failed with hr=0x80070057", CVS_LOG_ERROR},
      {"activation refused",
       [] { audio_sim::InjectFailure(audio_sim::Op::Activate, AUDCLNT_E_DEVICE_INVALIDATED, L"mic", 1); },
       [&] {
         // Leaves dev holding "mic" for the next row too, which activates it again once the
         // injected failure has been cleared.
         enumerator.GetDefaultAudioEndpoint(eCapture, dev);
         return dev.ActivateInterface(fresh);
       },
       St(AUDCLNT_E_DEVICE_INVALIDATED), "corvash::CvsWinCoreAudioDevice::Activate: Activate failed with hr=0x88890004",
       CVS_LOG_ERROR},
      {"client not initialised", [] {}, [&] {
         // The client is activated but not initialised, so the refusal 0x88890001 comes from the
         // interface behind it and not from the wrapper's check for a missing one.
         dev.ActivateInterface(fresh);
         return fresh.GetBufferSize(&frames);
       },
       St(AUDCLNT_E_NOT_INITIALIZED), "GetBufferSize failed with hr=0x88890001", CVS_LOG_ERROR},
      {"mix format refused", [] { audio_sim::InjectFailure(audio_sim::Op::GetMixFormat, E_OUTOFMEMORY, L"mic", 1); },
       [&] { return fresh.GetMixFormat(&wf); }, St(E_OUTOFMEMORY), "GetMixFormat failed with hr=0x8007000e",
       CVS_LOG_ERROR},
      {"stop while stopped is success", [] {}, [&] { return capture.Stop(); }, CVSSTATUS_SUCCESS,
       "corvash::CvsWinCoreAudioClient::Stop: Stream was not running.", CVS_LOG_INFO},
      {"start refused", [] { audio_sim::InjectFailure(audio_sim::Op::Start, E_OUTOFMEMORY, L"mic", 1); },
       [&] { return capture.Start(); }, St(E_OUTOFMEMORY), "Start failed with hr=0x8007000e", CVS_LOG_ERROR},
      {"another success code is a failure", [] { audio_sim::InjectFailure(audio_sim::Op::Start, S_FALSE, L"mic", 1); },
       [&] { return capture.Start(); }, St(S_FALSE), "Start failed with hr=0x00000001", CVS_LOG_ERROR},
      {"start without event", [] {}, [&] { return capture.Start(); }, St(AUDCLNT_E_EVENTHANDLE_NOT_SET),
       "Start failed with hr=0x88890014", CVS_LOG_ERROR},
      {"event handle refused", [] {}, [&] { return capture.SetEventHandle(nullptr); }, St(E_INVALIDARG),
       "SetEventHandle failed with hr=0x80070057", CVS_LOG_ERROR},
      {"wrong service", [] {}, [&] { return capture.GetService(IID_IAudioRenderClient, wrongService); }, St(E_NOINTERFACE),
       "GetService failed with hr=0x80004002", CVS_LOG_ERROR},
      {"padding refused", [] { audio_sim::InjectFailure(audio_sim::Op::GetCurrentPadding, E_FAIL, L"mic", 1); },
       [&] { return capture.GetCurrentPadding(&frames); }, St(E_FAIL), "GetCurrentPadding failed with hr=0x80004005",
       CVS_LOG_ERROR},
      {"drained capture is no error", [] {}, [&] { return cap.GetBuffer(&data, &frames, &flags, nullptr, nullptr); },
       St(AUDCLNT_S_BUFFER_EMPTY), nullptr, 0},
      {"release out of order", [] {}, [&] { return cap.ReleaseBuffer(0); }, St(AUDCLNT_E_OUT_OF_ORDER),
       "corvash::CvsWinCoreAudioCaptureClient::ReleaseBuffer: ReleaseBuffert failed with hr=0x88890007",
       CVS_LOG_ERROR},
      {"capture buffer refused", [] { audio_sim::InjectFailure(audio_sim::Op::GetBuffer, AUDCLNT_E_BUFFER_ERROR, L"mic", 1); },
       [&] { return cap.GetBuffer(&data, &frames, &flags, nullptr, nullptr); }, St(AUDCLNT_E_BUFFER_ERROR),
       "corvash::CvsWinCoreAudioCaptureClient::GetBuffer: GetBuffer failed with hr=0x88890018", CVS_LOG_ERROR},
      {"render buffer too large", [] {}, [&] { return ren.GetBuffer(100000, &data); }, St(AUDCLNT_E_BUFFER_TOO_LARGE),
       "corvash::CvsWinCoreAudioRenderClient::GetBuffer: GetBuffer failed with hr=0x88890006", CVS_LOG_ERROR},
      {"render release without buffer", [] {}, [&] { return ren.ReleaseBuffer(10, 0); }, St(AUDCLNT_E_OUT_OF_ORDER),
       "corvash::CvsWinCoreAudioRenderClient::ReleaseBuffer: ReleaseBuffer failed with hr=0x88890007", CVS_LOG_ERROR},
      {"render buffer", [] {}, [&] {
         // Both halves share a row because a buffer has to be given back before the next can be
         // taken. 160 frames are 10 ms at the adapted 16000 Hz, and the silent flag lets the test
         // leave data unwritten. The first status that is not success is the one returned.
         CVSSTATUS st = ren.GetBuffer(160, &data);
         return st == CVSSTATUS_SUCCESS ? ren.ReleaseBuffer(160, AUDCLNT_BUFFERFLAGS_SILENT) : st;
       },
       CVSSTATUS_SUCCESS, nullptr, 0},
      {"registration refused",
       [] { audio_sim::InjectFailure(audio_sim::Op::RegisterEndpointNotification, E_OUTOFMEMORY, L"", 1); },
       [&] { return enumerator.RegisterEndpointNotification(&stranger); }, St(E_OUTOFMEMORY),
       "RegisterEndpointNotificationCallback failed with hr=0x8007000e", CVS_LOG_ERROR},
      {"unregistering a stranger", [] {}, [&] { return enumerator.UnregisterEndpointNotification(&stranger); },
       St(E_NOTFOUND), "UnregisterEndpointNotificationCallback failed with hr=0x80070490", CVS_LOG_ERROR},
  };
  for (const Case& c : cases) {
    traces.Clear();
    c.arrange();
    EXPECT_EQ(c.call(), c.expected) << c.what;
    if (c.trace) {
      // The substring must pick out a single line. A refused activation is traced by Activate and
      // again by ActivateInterface, but only the first matches "CvsWinCoreAudioDevice::Activate:
      // ", because the colon has to follow the name directly.
      EXPECT_EQ(traces.Count(c.trace, c.level), 1) << c.what << "\n" << traces.All();
    } else {
      // A row without a trace demands silence at every recorded level, not just the absence of
      // errors.
      EXPECT_TRUE(traces.Lines().empty()) << c.what << "\n" << traces.All();
    }
    // Keeps an injected failure that the call did not use up from striking the next row.
    audio_sim::ClearFailures();
  }
}

// One failed activation passes through two wrapper functions and each reports it, so a log shows
// two lines for one cause. The function name in front tells them apart.
TEST_F(CoreAudioWrapperTest, ActivationFailureIsTracedTwice) {
  TraceRecorder traces;
  CvsWinCoreAudioDevice dev;
  OpenDevice(eCapture, dev);
  // Has to come after OpenDevice: the case needs a device wrapper that already holds its interface
  // when the endpoint goes away.
  audio_sim::SetEndpointState(L"mic", DEVICE_STATE_UNPLUGGED);
  CvsWinCoreAudioClient client;
  EXPECT_EQ(dev.ActivateInterface(client), St(AUDCLNT_E_DEVICE_INVALIDATED));
  // A refused activation must leave the client wrapper empty, so later calls on it fail with
  // E_FAIL as in the first test.
  EXPECT_FALSE(client.IsValid());
  EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioDevice::Activate: Activate failed with hr=0x88890004"), 1);
  EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioDevice::ActivateInterface: Activate failed with hr=0x88890004"), 1);
}

// GetPropertyValue accepts nothing but a non-empty string as friendly name. The rows store values
// of other types, or make a step of the read fail, and check that the name then stays empty.
TEST_F(CoreAudioWrapperTest, FriendlyNameTypes) {
  TraceRecorder traces;
  CvsWinCoreAudioDevice dev;
  OpenDevice(eCapture, dev);
  std::wstring id;
  ASSERT_EQ(dev.GetId(id), CVSSTATUS_SUCCESS);
  EXPECT_EQ(id, L"mic");

  PROPVARIANT text, number, empty;
  InitPropVariantFromString(L"Mikrofon \u00e9", &text);
  InitPropVariantFromUInt32(7, &number);
  PropVariantInit(&empty);
  // For traces, each listed substring must occur exactly once, while further lines are not looked
  // for. An empty list therefore checks nothing about the log.
  struct Case {
    const char* what;
    const PROPVARIANT* value;
    std::function<void()> arrange;
    CVSSTATUS expected;
    std::wstring name;
    std::vector<std::string> traces;
  };
  // INPLACE_S_TRUNCATED is a success code, so the property store accepts the read with a trace;
  // the value is empty all the same, and the device layer turns that into E_FAIL. A read that
  // really fails is traced by both layers with the same code, 0x80070005, which is also what the
  // caller gets.
  const Case cases[] = {
      {"text", &text, [] {}, CVSSTATUS_SUCCESS, L"Mikrofon \u00e9", {}},
      {"empty", &empty, [] {}, St(E_FAIL), L"", {"corvash::CvsWinCoreAudioDevice::GetPropertyValue: Property value is empty"}},
      {"number", &number, [] {}, St(E_FAIL), L"",
       {"corvash::CvsWinCoreAudioDevice::GetPropertyValue: Property value has not the expected format."}},
      {"truncated read is accepted", &text,
       [] { audio_sim::InjectFailure(audio_sim::Op::GetValue, INPLACE_S_TRUNCATED, L"mic", 1); }, St(E_FAIL), L"",
       {"corvash::CvsWinShellPropertyStore::GetValue: GetValue returned with INPLACE_S_TRUNCATED.",
        "Property value is empty"}},
      {"read fails", &text, [] { audio_sim::InjectFailure(audio_sim::Op::GetValue, E_ACCESSDENIED, L"mic", 1); },
       St(E_ACCESSDENIED), L"",
       {"corvash::CvsWinShellPropertyStore::GetValue: GetValue failed with hr=0x80070005",
        "corvash::CvsWinCoreAudioDevice::GetPropertyValue: GetValue failed with hr=0x80070005"}},
      {"store does not open", &text,
       [] { audio_sim::InjectFailure(audio_sim::Op::OpenPropertyStore, E_ACCESSDENIED, L"mic", 1); },
       St(E_ACCESSDENIED), L"",
       {"corvash::CvsWinCoreAudioDevice::GetPropertyValue: OpenPropertyStore failed with hr=0x80070005"}},
  };
  for (const Case& c : cases) {
    traces.Clear();
    // Written straight into the simulation, because a write through the wrappers is refused, as
    // the next test shows. It comes before arrange, so the injected failure meets only the read.
    audio_sim::SetProperty(L"mic", PKEY_Device_FriendlyName, *c.value);
    c.arrange();
    std::wstring name;
    EXPECT_EQ(dev.GetPropertyValue(name), c.expected) << c.what;
    EXPECT_EQ(name, c.name) << c.what;
    for (const std::string& t : c.traces) EXPECT_EQ(traces.Count(t), 1) << c.what << ": " << t << "\n" << traces.All();
    audio_sim::ClearFailures();
  }
  // InitPropVariantFromString allocated a copy of the string, which has to be freed. The number
  // and the empty value own no memory.
  PropVariantClear(&text);
}

// The refusal starts at the property store and passes through two wrapper layers. Both trace it,
// and the status reaches the caller unchanged as STG_E_ACCESSDENIED, 0x80030005.
TEST_F(CoreAudioWrapperTest, SystemEffectsWriteIsRefusedByTheReadOnlyStore) {
  TraceRecorder traces;
  CvsWinCoreAudioDevice dev;
  OpenDevice(eCapture, dev);
  EXPECT_EQ(dev.SetPropertyValue(), St(STG_E_ACCESSDENIED));
  EXPECT_EQ(traces.Count("corvash::CvsWinShellPropertyStore::SetValue: SetValue failed with hr=0x80030005"), 1)
      << traces.All();
  EXPECT_EQ(traces.Count("corvash::CvsWinCoreAudioDevice::SetPropertyValue: SetValue failed with hr=0x80030005"), 1);
}

// The copy takes 18 + cbSize bytes of the mix format, at most 40; the blocks
// here are exactly as long as they say, so a longer read shows under ASan.
TEST_F(CoreAudioWrapperTest, MixFormatCopyLengths) {
  struct Case {
    WORD cbSize;
    size_t blockBytes;
    size_t copied;
  };
  // Traced by rule: cbSize 0 gives 18 + 0 = 18 bytes, 22 gives exactly 40, 40 would give 58 and is
  // cut to 40, and 10 gives 28, which leaves 12 bytes of the target to be zeroed.
  const Case cases[] = {{0, 18, 18}, {22, 40, 40}, {40, 58, 40}, {10, 28, 28}};
  for (const Case& c : cases) {
    // Drops "mic" and "spk" and the endpoint of the row before, so "odd" is the only capture
    // endpoint and becomes the default.
    audio_sim::Reset();
    std::vector<uint8_t> block(c.blockBytes);
    // Gives every byte its own non-zero value, up to 0xD9 in the 58-byte block, so shifted, short
    // or zeroed copies all differ from the source.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xA0 + i);
    // The numbers agree with each other: 2 channels of 16 bits make a block of 4 bytes, and 48000
    // times 4 is 192000. Copied over the first 18 bytes, the header leaves the pattern only in
    // what follows it.
    WAVEFORMATEX head = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, c.cbSize};
    std::memcpy(block.data(), &head, sizeof head);
    auto odd = SimEndpoint(L"odd", L"Odd", eCapture);
    odd.mixFormat = block;
    audio_sim::AddEndpoint(odd);
    CvsWinCoreAudioDevice dev;
    ASSERT_EQ(enumerator.GetDefaultAudioEndpoint(eCapture, dev), CVSSTATUS_SUCCESS);
    CvsWinCoreAudioClient client;
    ASSERT_EQ(dev.ActivateInterface(client), CVSSTATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE wf;
    // Filled with a value that is neither zero nor in the pattern, so zeros found behind the
    // copied part prove that GetMixFormat wrote them.
    std::memset(&wf, 0x5A, sizeof wf);
    ASSERT_EQ(client.GetMixFormat(&wf), CVSSTATUS_SUCCESS);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&wf);
    EXPECT_EQ(std::memcmp(bytes, block.data(), c.copied), 0) << c.cbSize;
    // With cbSize 0 this checks bytes 18 to 39. With 22 and 40 the copy fills the whole structure
    // and the loop does not run.
    for (size_t i = c.copied; i < sizeof wf; ++i) ASSERT_EQ(bytes[i], 0) << "cbSize " << c.cbSize << " byte " << i;
  }
}

// The three adapt functions change a format in place and judge it by tag and sub-format. Supported
// formats end as 16000 Hz mono; others must keep their values and get a "Not implemented." trace.
TEST(CoreAudioWaveFormat, AdaptTable) {
  TraceRecorder traces;
  // Derives block align and byte rate from the other values so that each input is consistent: 2
  // channels at 32 bits and 48000 Hz give 8 and 384000. The 22 is cbSize, the 40 bytes of the
  // extended structure minus the 18 of the basic one.
  auto ext = [](WORD channels, DWORD rate, WORD bits, const GUID& sub, DWORD mask) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format = {WAVE_FORMAT_EXTENSIBLE, channels, rate, rate * channels * bits / 8u,
                static_cast<WORD>(channels * bits / 8), bits, 22};
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = mask;
    f.SubFormat = sub;
    return f;
  };
  auto plain = [](WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format = {tag, channels, rate, rate * channels * bits / 8u, static_cast<WORD>(channels * bits / 8), bits, 0};
    return f;
  };
  const GUID unknownSub = {0x12345678, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};
  // Apart from the two flags, the values are those after all three calls. adapted is the answer
  // expected from both the rate and the channel step; maskCleared is separate because plain PCM is
  // adapted and yet has no channel mask to clear.
  struct Case {
    const char* what;
    WAVEFORMATEXTENSIBLE in;
    bool adapted;
    WORD channels;
    WORD blockAlign;
    DWORD rate;
    DWORD byteRate;
    DWORD mask;
    bool maskCleared;
  };
  // In the 44.1 kHz row, 16 bits mono give block align 2, so 16000 Hz gives 32000 bytes per
  // second. The unknown sub-format keeps everything, its mask of 3 included.
  const Case cases[] = {
      {"48 kHz stereo float", ext(2, 48000, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 3), true, 1, 4, 16000, 64000, 0, true},
      {"44.1 kHz stereo 16-bit", ext(2, 44100, 16, KSDATAFORMAT_SUBTYPE_PCM, 3), true, 1, 2, 16000, 32000, 0, true},
      {"plain PCM", plain(WAVE_FORMAT_PCM, 2, 48000, 16), true, 1, 2, 16000, 32000, 0, false},
      {"plain float", plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), false, 2, 8, 48000, 384000, 0, false},
      {"unknown sub-format", ext(2, 48000, 32, unknownSub, 3), false, 2, 8, 48000, 384000, 3, false},
  };
  for (const Case& c : cases) {
    WAVEFORMATEXTENSIBLE f = c.in;
    traces.Clear();
    EXPECT_EQ(CvsWinWaveFormat::AdaptSampleRate(&f), c.adapted) << c.what;
    // Looks between the two steps for one row. The rate step computes the byte rate from the
    // stereo block, 16000 times 8, so the channel step has to correct both values afterwards.
    if (std::string(c.what) == "48 kHz stereo float") {
      EXPECT_EQ(f.Format.nSamplesPerSec, 16000u);
      EXPECT_EQ(f.Format.nAvgBytesPerSec, 128000u);  // block align still 8
      EXPECT_EQ(f.Format.nBlockAlign, 8);
    }
    EXPECT_EQ(CvsWinWaveFormat::AdaptChannels(&f), c.adapted) << c.what;
    EXPECT_EQ(CvsWinWaveFormat::AdaptChannelMask(&f), c.maskCleared) << c.what;
    EXPECT_EQ(f.Format.nChannels, c.channels) << c.what;
    EXPECT_EQ(f.Format.nBlockAlign, c.blockAlign) << c.what;
    EXPECT_EQ(f.Format.nSamplesPerSec, c.rate) << c.what;
    EXPECT_EQ(f.Format.nAvgBytesPerSec, c.byteRate) << c.what;
    EXPECT_EQ(f.dwChannelMask, c.mask) << c.what;
    if (!c.adapted) {
      EXPECT_EQ(traces.Count("corvash::CvsWinWaveFormat::AdaptSampleRate: Not implemented."), 1) << c.what;
      EXPECT_EQ(traces.Count("corvash::CvsWinWaveFormat::AdaptChannels: Not implemented."), 1) << c.what;
    }
    // Not the same condition as above: plain PCM gets no refusal from the first two steps but does
    // get one here.
    if (!c.maskCleared) {
      EXPECT_EQ(traces.Count("corvash::CvsWinWaveFormat::AdaptChannelMask: Not implemented.", CVS_LOG_ERROR), 1)
          << c.what;
    }
  }
}

// Plays the owner of a notification client. Each event becomes one line of text, and the answer is
// whatever the test put into result, so arguments and return value can both be checked.
class RecordingCallback : public CvsWinCoreAudioDeviceCallbackInterface {
 public:
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    // The id can be null when no default device is left, and building a std::wstring from null is
    // undefined behaviour, hence the replacement text.
    return Note(L"default " + std::to_wstring(flow) + L" " + std::to_wstring(role) + L" " + (id ? id : L"(null)"));
  }
  HRESULT OnDeviceAdded(LPCWSTR id) override { return Note(L"added " + std::wstring(id)); }
  HRESULT OnDeviceRemoved(LPCWSTR id) override { return Note(L"removed " + std::wstring(id)); }
  HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    return Note(L"state " + std::wstring(id) + L" " + std::to_wstring(state));
  }
  HRESULT OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override {
    lastKey = key;
    return Note(L"property " + std::wstring(id));
  }
  // Takes the lock because notifications can arrive on another thread than the test's; the
  // registration test reads events under the same mutex.
  HRESULT Note(const std::wstring& s) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(s);
    return result;
  }
  std::mutex mu;
  std::vector<std::wstring> events;
  PROPERTYKEY lastKey{};
  HRESULT result = S_OK;
};

TEST(CoreAudioNotificationClient, TracesNamesAndForwards) {
  // Property changes are traced at verbose level, so the recorder has to be opened that low to see
  // the last row.
  TraceRecorder traces(CVS_LOG_VERBOSE);
  RecordingCallback cb;
  // Differs from the S_OK a client without a callback gives, so a matching answer shows that the
  // callback's result was passed on.
  cb.result = S_FALSE;
  CvsWinCoreAudioNotificationClient client(&cb);
  struct Case {
    std::function<HRESULT()> call;
    const char* trace;
    int32_t level;
  };
  const PROPERTYKEY key = {{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
  // Values outside the enumerations, flow 5 and role 7, must be traced as "unknown" and still be
  // forwarded. States are single bits, so 3 combines two of them and is no known state.
  const Case cases[] = {
      {[&] { return client.OnDefaultDeviceChanged(eRender, eConsole, L"a"); },
       "OnDefaultDeviceChanged: default Device(a) changed flow=eRender role=eConsole", CVS_LOG_INFO},
      {[&] { return client.OnDefaultDeviceChanged(eCapture, eMultimedia, L"b"); },
       "default Device(b) changed flow=eCapture role=eMultimedia", CVS_LOG_INFO},
      {[&] { return client.OnDefaultDeviceChanged(eAll, eCommunications, L"c"); },
       "default Device(c) changed flow=eAll role=eCommunications", CVS_LOG_INFO},
      {[&] { return client.OnDefaultDeviceChanged(static_cast<EDataFlow>(5), static_cast<ERole>(7), L"d"); },
       "default Device(d) changed flow=unknown role=unknown", CVS_LOG_INFO},
      {[&] { return client.OnDeviceAdded(L"e"); }, "OnDeviceAdded: Device(e) added", CVS_LOG_INFO},
      {[&] { return client.OnDeviceRemoved(L"f"); }, "OnDeviceRemoved: Device(f) removed", CVS_LOG_INFO},
      {[&] { return client.OnDeviceStateChanged(L"g", 1); }, "Device(g) changed to ACTIVE", CVS_LOG_INFO},
      {[&] { return client.OnDeviceStateChanged(L"g", 2); }, "Device(g) changed to DISABLED", CVS_LOG_INFO},
      {[&] { return client.OnDeviceStateChanged(L"g", 4); }, "Device(g) changed to NOT PRESENT", CVS_LOG_INFO},
      {[&] { return client.OnDeviceStateChanged(L"g", 8); }, "Device(g) changed to UNPLUGGED", CVS_LOG_INFO},
      {[&] { return client.OnDeviceStateChanged(L"g", 3); }, "Device(g) changed to unknown", CVS_LOG_INFO},
      {[&] { return client.OnPropertyValueChanged(L"h", key); },
       "OnPropertyValueChanged: Device(h) property changed pid=14 guid=", CVS_LOG_VERBOSE},
  };
  for (const Case& c : cases) {
    traces.Clear();
    EXPECT_EQ(c.call(), S_FALSE) << c.trace;  // the callback's own answer
    // Together with the next check: exactly one line from the class at this level, and that line
    // has the expected content.
    EXPECT_EQ(traces.Count(std::string("corvash::CvsWinCoreAudioNotificationClient::"), c.level), 1) << c.trace;
    EXPECT_EQ(traces.Count(c.trace, c.level), 1) << c.trace << "\n" << traces.All();
  }
  EXPECT_EQ(cb.events.size(), std::size(cases));
  EXPECT_EQ(cb.lastKey, key);

  CvsWinCoreAudioNotificationClient alone;
  EXPECT_EQ(alone.OnDeviceAdded(L"x"), S_OK);  // no callback interface

  // QueryInterface answers IUnknown and IMMNotificationClient only.
  void* p = nullptr;
  EXPECT_EQ(client.QueryInterface(IID_IMMNotificationClient, &p), S_OK);
  EXPECT_EQ(p, static_cast<IMMNotificationClient*>(&client));
  EXPECT_EQ(client.QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(client.QueryInterface(IID_IMMDevice, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  // One reference from construction and one for each of the two successful queries. The refused
  // one adds none and sets the pointer to null.
  EXPECT_EQ(client.GetRefCount(), 3u);
  // Gives back just the two references from the queries. The count stops at 1, because the release
  // that reaches 0 deletes the object and this one is on the stack.
  client.Release();
  client.Release();
}

// The client starts with its creator's reference: registering and
// unregistering never drop it to 0, so a client on the owner's stack survives.
TEST_F(CoreAudioWrapperTest, NotificationClientSurvivesRegistrationAndDelivers) {
  TraceRecorder traces;
  RecordingCallback cb;
  // On the heap, because the last release of this test deletes it.
  auto* heapClient = new CvsWinCoreAudioNotificationClient(&cb);
  EXPECT_EQ(heapClient->GetRefCount(), 1u);
  ASSERT_EQ(enumerator.RegisterEndpointNotification(heapClient), CVSSTATUS_SUCCESS);
  EXPECT_EQ(heapClient->GetRefCount(), 2u);
  audio_sim::AddEndpoint(SimEndpoint(L"new", L"New Mic", eCapture));
  // Delivers waiting notifications while the client is still registered; the checks on events
  // below depend on it.
  audio_sim::FlushNotifications();
  ASSERT_EQ(enumerator.UnregisterEndpointNotification(heapClient), CVSSTATUS_SUCCESS);
  EXPECT_EQ(heapClient->GetRefCount(), 1u);  // still alive after the system let go
  {
    std::lock_guard<std::mutex> lock(cb.mu);
    ASSERT_FALSE(cb.events.empty());
    // Only the first event is fixed; others may follow the added endpoint.
    EXPECT_EQ(cb.events.front(), L"added new");
  }
  EXPECT_EQ(traces.Count("Device(new) added", CVS_LOG_INFO), 1);
  EXPECT_EQ(heapClient->Release(), 0u);  // the creator's release deletes it
}

}  // namespace
