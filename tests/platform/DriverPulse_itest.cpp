// The virtual audio device on a private PulseAudio daemon: its two devices
// loaded through the module API, the stream-state query following other
// programs, both data paths, left-overs of a dead run, and unloading.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "DriverPulseFixture.h"

namespace {

using namespace driver_test;
using driver_standin::kCapture;
using driver_standin::kRender;

TEST_F(DriverOnPulse, FiltersLoadTheTwoDevicesAndRemoveUnloadsThem) {
  CreateFilters();
  EXPECT_EQ(L"quorvel_virtual_mic", driver_standin::EndpointId(kCapture));
  EXPECT_EQ(L"quorvel_virtual_speakers", driver_standin::EndpointId(kRender));
  EXPECT_EQ(L"Virtual Mic (Quorvel.ai)", FriendlyName(Device(L"quorvel_virtual_mic").get()));
  EXPECT_EQ(L"Virtual Speakers (Quorvel.ai)", FriendlyName(Device(L"quorvel_virtual_speakers").get()));
  // The sink behind the microphone is no endpoint of ours.
  auto render = Ids(eRender, DEVICE_STATEMASK_ALL);
  EXPECT_EQ(render.end(), std::find(render.begin(), render.end(), L"quorvel_virtual_mic_feed"));
  EXPECT_EQ(3, WaitMarkedModules(3));  // the server lists a module a moment after loading it
  // Another program sees the microphone under its name.
  std::string sources;
  ASSERT_EQ(0, PulseTestServer::Pactl("list sources", &sources));
  EXPECT_NE(std::string::npos, sources.find("Description: Virtual Mic (Quorvel.ai)"));

  // A second filter of a direction renames the device in place.
  ASSERT_EQ(0u, Call(handle, kCreate, Descriptor(kCapture, u"Other Mic").data(), 816));
  EXPECT_EQ(L"Other Mic (Quorvel.ai)", FriendlyName(Device(L"quorvel_virtual_mic").get()));
  EXPECT_EQ(3, WaitMarkedModules(3));  // the server lists a module a moment after loading it

  CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(driver_standin::Remove());
  EXPECT_EQ(0, WaitMarkedModules(0));
  // The endpoints are gone from our lists too.
  auto capture = Ids(eCapture, DEVICE_STATEMASK_ALL);
  EXPECT_EQ(capture.end(), std::find(capture.begin(), capture.end(), L"quorvel_virtual_mic"));
}

TEST_F(DriverOnPulse, DevicesLeftByADeadRunAreRemovedSoThereIsOneMicrophone) {
  // What a run killed with SIGKILL leaves on the server.
  ASSERT_TRUE(driver_standin::Remove());
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-null-sink sink_name=quorvel_virtual_mic_feed "
                                      "sink_properties=quorvel.virtual=mic-feed"));
  ASSERT_EQ(0, PulseTestServer::Pactl("load-module module-remap-source source_name=quorvel_virtual_mic "
                                      "master=quorvel_virtual_mic_feed.monitor source_properties=quorvel.virtual=mic"));
  ASSERT_EQ(2, MarkedModules());
  CloseHandle(handle);
  ASSERT_TRUE(driver_standin::Install());
  handle = CreateFileW(DevicePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  CreateFilters();
  EXPECT_EQ(3, MarkedModules());
  std::string sources;
  ASSERT_EQ(0, PulseTestServer::Run("pactl list short sources | grep -c 'quorvel_virtual_mic\\s'", &sources));
  EXPECT_EQ("1\n", sources);
}

TEST_F(DriverOnPulse, StreamStateFollowsOtherProgramsOnTheDevices) {
  CreateFilters();
  EXPECT_EQ(1u, StreamState(kCapture));
  EXPECT_EQ(1u, StreamState(kRender));
  pid_t recorder = SpawnProgram({"parecord", "--raw", "-d", "quorvel_virtual_mic", "/dev/null"});
  ASSERT_GT(recorder, 0);
  EXPECT_TRUE(WaitState(kCapture, 5));
  kill(recorder, SIGTERM);
  WaitProgram(recorder, 10s);
  EXPECT_TRUE(WaitState(kCapture, 1));

  // A recorder that pauses (corks) its stream.
  ComRef<IAudioClient> app;
  ASSERT_EQ(S_OK, Device(L"quorvel_virtual_mic")->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, app.putVoid()));
  WAVEFORMATEX wf{WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 64000, 4, 32, 0};
  ASSERT_EQ(S_OK, app->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000000, 0, &wf, nullptr));
  EXPECT_TRUE(WaitState(kCapture, 6));
  ASSERT_EQ(S_OK, app->Start());
  EXPECT_TRUE(WaitState(kCapture, 5));
  ASSERT_EQ(S_OK, app->Stop());
  EXPECT_TRUE(WaitState(kCapture, 6));
  app.reset();
  EXPECT_TRUE(WaitState(kCapture, 1));

  std::string tone = WriteToneFile(server.Dir() + "/tone.raw", 300, 30);
  pid_t player = SpawnProgram({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d",
                               "quorvel_virtual_speakers", tone});
  EXPECT_TRUE(WaitState(kRender, 5));
  kill(player, SIGTERM);
  WaitProgram(player, 10s);
  EXPECT_TRUE(WaitState(kRender, 1));

  // Without the server the query fails.
  server.Kill();
  DWORD status = 0;
  for (int i = 0; i < 500 && status == 0; ++i) {
    StreamState(kCapture, &status);
    if (status == 0) usleep(20000);
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), status);
}

TEST_F(DriverOnPulse, WrittenSamplesReachAProgramRecordingTheVirtualMicrophone) {
  CreateFilters();
  std::string recorded = server.Dir() + "/mic.raw";
  // A recording program that asks for short fragments, as one in a call would.
  pid_t recorder = SpawnProgram({"parecord", "--raw", "--latency-msec=20", "--format=s16le", "--rate=16000",
                                 "--channels=1", "-d", "quorvel_virtual_mic", recorded});
  ASSERT_GT(recorder, 0);
  ASSERT_TRUE(WaitState(kCapture, 5));
  // 2 s of a 440 Hz tone, written period by period in real time.
  std::vector<int32_t> period(160);
  const uint64_t underflowsBefore = driver_standin::Counts(kCapture).underflows;
  auto next = std::chrono::steady_clock::now();
  for (int p = 0; p < 200; ++p) {
    for (int i = 0; i < 160; ++i)
      period[i] = static_cast<int32_t>(0.5 * 2147483647.0 * std::sin(2 * M_PI * 440.0 * (p * 160 + i) / 16000.0));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(handle, kWrite, nullptr, 0, period.data(), 640, &bytes, &ov));
    CloseHandle(ov.hEvent);
    // A writer 40 ms ahead of the clock, as a real-time source with a little slack.
    if (p >= 4) {
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }
  // The ring never ran dry while the writer kept ahead. This writer is a test
  // thread, not a real-time one: on a loaded machine it can wake more than
  // 40 ms late a few times in 200 periods.
  EXPECT_LE(driver_standin::Counts(kCapture).underflows - underflowsBefore, 10u);
  usleep(300000);
  kill(recorder, SIGTERM);
  WaitProgram(recorder, 10s);
  ToneFigures f = Analyse(ReadS16File(recorded), 16000);
  EXPECT_NEAR(440.0, f.hz, 15.0);
  EXPECT_NEAR(0.5 / std::sqrt(2.0), f.rms, 0.1);
  EXPECT_LT(f.gapFraction, 0.1) << "the audio came with gaps";
  // The recording runs from its start: none of the tone goes missing while it gets going.
  EXPECT_GT(f.seconds, 1.8) << "the recording heard only part of the 2 s written";
}

// The server takes nothing for a while (a new recording of its remapped
// source waits a second or two; then the server stops for 400 ms) while the
// writer goes on: the ring fills up, and what it holds beyond its cushion is
// shed once the server runs again, rather than kept as latency for good.
TEST_F(DriverOnPulse, AStalledServerLeavesNoStandingLatency) {
  CreateFilters();
  OpenStream recorder;
  ASSERT_EQ(S_OK, recorder.Open(Device(L"quorvel_virtual_mic").get(), eCapture, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32)));
  ASSERT_TRUE(WaitState(kCapture, 5));
  PositionWriter writer(handle);
  ASSERT_TRUE(writer.WaitRunning(recorder)) << "nothing written arrived";
  writer.Latency(recorder, 500ms);
  const double before = writer.Latency(recorder, 1000ms);
  kill(server.Pid(), SIGSTOP);
  std::this_thread::sleep_for(400ms);
  kill(server.Pid(), SIGCONT);
  writer.Latency(recorder, 2000ms);
  const double after = writer.Latency(recorder, 1000ms);
  // The least the ring held over 200 ms: the writer's phase; a ring left
  // full by the stall holds 80 ms or more throughout.
  uint32_t held = UINT32_MAX;
  for (int i = 0; i < 40; ++i) {
    held = std::min(held, driver_standin::Counts(kCapture).held);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(held, 800u);
  ASSERT_GT(before, 0.0) << "nothing written arrived";
  ASSERT_GT(after, 0.0) << "nothing written arrived after the stall";
  // The latency itself moves with the machine's load; what the ring holds
  // tells the stall's share.
  RecordProperty("latency_before_ms", std::to_string(before));
  RecordProperty("latency_after_ms", std::to_string(after));
}

// A writer that stops for longer than the server's cushion leaves the
// server dry: the gap is counted, and the silence that filled it stays as a
// larger cushion, so that the writer, going on from its later schedule,
// does not leave the server dry again at every small delay. That cushion
// goes again, a period at a time, once the server has gone a while without
// running dry: one late write does not stay as delay for the rest of the
// recording.
TEST_F(DriverOnPulse, AWriterLaterThanTheCushionLeavesOneGapNotMany) {
  CreateFilters();
  OpenStream recorder;
  ASSERT_EQ(S_OK, recorder.Open(Device(L"quorvel_virtual_mic").get(), eCapture, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32)));
  ASSERT_TRUE(WaitState(kCapture, 5));
  std::atomic<uint32_t> pauseAt{UINT32_MAX};
  PositionWriter writer(handle, [&](uint32_t p) { return p == pauseAt.load() ? 60ms : 0ms; });
  ASSERT_TRUE(writer.WaitRunning(recorder)) << "nothing written arrived";
  writer.Latency(recorder, 1000ms);
  const double before = writer.Latency(recorder, 1000ms);
  const uint64_t gapsBefore = driver_standin::Counts(kCapture).underflows;
  const uint32_t cushionBefore = driver_standin::Counts(kCapture).cushion;
  ASSERT_GT(cushionBefore, 0u);
  pauseAt = writer.Written() + 5;
  writer.Latency(recorder, 500ms);
  const uint64_t gapsAtPause = driver_standin::Counts(kCapture).underflows;
  const uint32_t grown = driver_standin::Counts(kCapture).cushion;
  const double after = writer.Latency(recorder, 2000ms);
  const uint64_t gapsAfter = driver_standin::Counts(kCapture).underflows;
  EXPECT_GT(gapsAtPause, gapsBefore) << "a 60 ms pause left the server's queue full";
  // The writer goes on from its later schedule without the server running
  // dry again and again; a stall of the whole machine may cost one or two.
  EXPECT_LE(gapsAfter - gapsAtPause, 2u) << "the server ran dry again and again after the pause";
  ASSERT_GT(before, 0.0);
  ASSERT_GT(after, 0.0);
  // The larger cushion: a period or two, not the pause.
  EXPECT_LT(after - before, 40.0);
  RecordProperty("latency_before_ms", std::to_string(before));
  RecordProperty("latency_after_ms", std::to_string(after));
  ASSERT_GT(grown, cushionBefore) << "a 60 ms pause left the cushion as it was";
  // A period back each 5 s the server stays fed; a stall of the machine
  // meanwhile starts that count again.
  uint32_t cushion = driver_standin::Counts(kCapture).cushion;
  for (int i = 0; i < 400 && cushion > cushionBefore; ++i) {
    writer.Latency(recorder, 100ms);
    cushion = driver_standin::Counts(kCapture).cushion;
  }
  EXPECT_LE(cushion, cushionBefore);
  RecordProperty("cushion_samples", std::to_string(cushionBefore) + " " + std::to_string(grown));
}

TEST_F(DriverOnPulse, AudioPlayedIntoTheVirtualSpeakersCompletesReads) {
  CreateFilters();
  ASSERT_EQ(0u, CallDirection(handle, kEnable, kRender));
  std::string tone = WriteToneFile(server.Dir() + "/tone.raw", 500, 30);
  pid_t player = SpawnProgram({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d",
                               "quorvel_virtual_speakers", tone});
  ASSERT_GT(player, 0);
  std::vector<float> got = ReadSpeakers(16000);
  kill(player, SIGTERM);
  WaitProgram(player, 10s);
  ASSERT_GE(got.size(), 16000u);
  ToneFigures f = Analyse(got, 16000);
  EXPECT_NEAR(500.0, f.hz, 15.0);
  EXPECT_NEAR(0.5 / std::sqrt(2.0), f.rms, 0.1);
  EXPECT_LT(f.gapFraction, 0.1) << "the audio came with gaps";
}

// Reads of the speakers get what a program plays while it plays, and nothing
// else: not the silence of the idle device (a pipeline would keep that
// pending as audio until the next use), and not what the last use left in
// the ring when its program stopped.
TEST_F(DriverOnPulse, SpeakerReadsGetOnlyWhatAProgramPlaysWhileItPlays) {
  CreateFilters();
  ASSERT_EQ(0u, CallDirection(handle, kEnable, kRender));
  auto loudest = [](const Io& io, DWORD bytes) {
    float peak = 0.0f;
    for (DWORD i = 0; i + 4 <= bytes; i += 4) {
      int32_t v;
      std::memcpy(&v, &io.out[i], 4);
      peak = std::max(peak, static_cast<float>(std::fabs(v / 2147483648.0)));
    }
    return peak;
  };
  auto read = Submit(handle, kRead, nullptr, 0, 640);
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), read->Result(nullptr, 500)) << "a read completed while nobody played";

  std::string tone = WriteToneFile(server.Dir() + "/tone.raw", 500, 30);
  pid_t player = SpawnProgram({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d",
                               "quorvel_virtual_speakers", tone});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(WaitState(kRender, 5));
  // Reads that complete before the tone reaches the device carry the start of the stream.
  DWORD bytes = 0;
  float peak = 0.0f;
  for (int i = 0; i < 100 && peak < 0.2f; ++i) {
    ASSERT_EQ(0u, read->Result(&bytes)) << i;
    peak = loudest(*read, bytes);
    read = Submit(handle, kRead, nullptr, 0, 640);
  }
  EXPECT_GE(peak, 0.2f) << "the tone did not reach the reads";
  usleep(300000);  // no read takes what plays now: it stays in the device's ring
  kill(player, SIGTERM);
  WaitProgram(player, 10s);
  ASSERT_TRUE(WaitState(kRender, 1));
  (void)read->Result(&bytes, 1000);  // the read pending while the tone played
  read = Submit(handle, kRead, nullptr, 0, 640);
  EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), read->Result(nullptr, 500))
      << "a read completed after the program stopped";

  const std::string silence = server.Dir() + "/silence.raw";
  {
    std::ofstream out(silence, std::ios::binary);
    const std::vector<char> zeros(32000, 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  player = SpawnProgram({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d",
                         "quorvel_virtual_speakers", silence});
  ASSERT_GT(player, 0);
  ASSERT_EQ(0u, read->Result(&bytes, 10000));
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(loudest(*read, bytes), 0.01f) << "the next use began with the last one's tone";
  WaitProgram(player, 10s);
}

}  // namespace

namespace {

TEST_F(DriverOnPulse, AfterTheServerRestartsTheDevicesComeBackAndCarryAudioAgain) {
  CreateFilters();
  NotificationLog log;
  ASSERT_EQ(S_OK, log.Register(enumerator.get()));
  server.Kill();
  ASSERT_TRUE(log.WaitFor("removed quorvel_virtual_mic"));
  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  // The data paths load their devices again on the new server.
  ASSERT_TRUE(log.WaitFor("added quorvel_virtual_mic", 20s));
  ASSERT_TRUE(log.WaitFor("added quorvel_virtual_speakers", 20s));
  EXPECT_EQ(L"Virtual Mic (Quorvel.ai)", FriendlyName(Device(L"quorvel_virtual_mic").get()));
  std::string modules;
  EXPECT_EQ(3, WaitMarkedModules(3)) << (PulseTestServer::Pactl("list short modules", &modules), modules);

  ASSERT_EQ(0u, CallDirection(handle, kEnable, kRender));
  std::string tone = WriteToneFile(server.Dir() + "/tone.raw", 700, 30);
  pid_t player = SpawnProgram({"paplay", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "-d",
                               "quorvel_virtual_speakers", tone});
  ASSERT_GT(player, 0);
  const size_t loud = ReadSpeakers(8000).size();
  kill(player, SIGTERM);
  WaitProgram(player, 10s);
  EXPECT_GE(loud, 8000u);
  EXPECT_EQ(S_OK, log.Unregister());
}


// A pipeline that starts again while the server is gone creates its filter
// again: the device cannot be loaded then, but the microphone's data path
// loads it once the server is back, and what is written reaches a recording.
TEST_F(DriverOnPulse, AFilterCreatedWhileTheServerIsGoneStillCarriesAudioOnceItIsBack) {
  CreateFilters();
  const std::wstring id = driver_standin::EndpointId(kCapture);
  ASSERT_FALSE(id.empty());
  NotificationLog log;
  ASSERT_EQ(S_OK, log.Register(enumerator.get()));
  server.Kill();
  ASSERT_TRUE(log.WaitFor("removed quorvel_virtual_mic"));
  ASSERT_EQ(0u, Call(handle, kCreate, Descriptor(kCapture, u"Virtual Mic").data(), 816));
  std::string error;
  ASSERT_TRUE(server.Restart(&error)) << error;
  ASSERT_TRUE(log.WaitFor("added quorvel_virtual_mic", 20s));
  EXPECT_EQ(id, driver_standin::EndpointId(kCapture));

  OpenStream recorder;
  ASSERT_EQ(S_OK, recorder.Open(Device(L"quorvel_virtual_mic").get(), eCapture, Format16k(WAVE_FORMAT_IEEE_FLOAT, 32)));
  ASSERT_TRUE(WaitState(kCapture, 5));
  PositionWriter writer(handle);
  EXPECT_TRUE(writer.WaitRunning(recorder)) << "nothing written arrived";
  EXPECT_EQ(S_OK, log.Unregister());
}

}  // namespace

namespace {

// A process that loaded the two devices is killed with SIGKILL, so it
// unloads nothing; the next start finds its devices and there is still one
// virtual microphone. The first run is a child of this test, forked while
// the test process has no other thread (a fork copies only the caller).
TEST(DriverOnPulseRestart, ASecondStartAfterAKilledRunHasOneVirtualMicrophone) {
  PulseTestServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << "the private PulseAudio daemon did not start: " << error;
  ASSERT_EQ(1u, static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator{})))
      << "the test must fork before any thread runs";
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    close(ready[0]);
    audio_backend::UseBackend(audio_backend::Backend::Pulse);
    bool ok = audio_pulse::WaitConnected(20s) && driver_standin::Install();
    HANDLE h = ok ? CreateFileW(DevicePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr)
                  : INVALID_HANDLE_VALUE;
    ok = h != INVALID_HANDLE_VALUE && Call(h, kCreate, Descriptor(kCapture, u"Virtual Mic").data(), 816) == 0 &&
         Call(h, kCreate, Descriptor(kRender, u"Virtual Speakers").data(), 816) == 0;
    const char answer = ok ? '1' : '0';
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    for (;;) pause();  // until SIGKILL
  }
  close(ready[1]);
  char answer = 0;
  const bool loaded = read(ready[0], &answer, 1) == 1 && answer == '1';
  close(ready[0]);
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  ASSERT_TRUE(loaded) << "the first run did not load its devices";
  ASSERT_EQ(1, SourcesNamed("quorvel_virtual_mic"));
  ASSERT_EQ(3, WaitMarkedModules(3)) << "the killed run's devices should still be loaded";

  // The second start, in this process.
  audio_backend::UseBackend(audio_backend::Backend::Pulse);
  ASSERT_TRUE(audio_pulse::WaitConnected(20s));
  ASSERT_TRUE(driver_standin::Install());
  HANDLE h = CreateFileW(DevicePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(0u, Call(h, kCreate, Descriptor(kCapture, u"Virtual Mic").data(), 816));
  EXPECT_EQ(0u, Call(h, kCreate, Descriptor(kRender, u"Virtual Speakers").data(), 816));
  EXPECT_EQ(1, SourcesNamed("quorvel_virtual_mic"));
  EXPECT_EQ(3, WaitMarkedModules(3));
  // And it works: a recorder on the microphone is seen.
  const pid_t recorder = SpawnProgram({"parecord", "--raw", "-d", "quorvel_virtual_mic", "/dev/null"});
  ASSERT_GT(recorder, 0);
  bool streaming = false;
  for (int i = 0; i < 1000 && !streaming; ++i) {
    streaming = QueryStreamState(h, kCapture) == 5;
    if (!streaming) usleep(20000);
  }
  EXPECT_TRUE(streaming);
  kill(recorder, SIGTERM);
  WaitProgram(recorder, 10s);
  CloseHandle(h);
  EXPECT_TRUE(driver_standin::Remove());
  EXPECT_EQ(0, WaitMarkedModules(0));
}

}  // namespace
