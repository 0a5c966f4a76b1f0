// Construction of the capture pipeline and its frame tick in both drive
// modes, from the microphone to the virtual microphone's pending buffers.
#include "audio/capture/QuorvelCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include "audio/WaitSeam.h"
#include "audio/dmo/VoiceDMO.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "audio/driver/PlxWire.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "media/FrameConversions.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/system/SystemNames.h"
#include "support/CvsLog.h"
#include "support/LogPrintf.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Pipelines a timer callback may still reach. A timer's call can be under
// way when the timer is killed; the destructor takes the pipeline out of
// this set (waiting for a callback inside it), so a late call finds nothing.
std::shared_mutex gLiveLock;
// Allocated once and never deleted, so the set is not torn down with the static objects at exit.
std::set<const QuorvelCapture*>& LivePipelines() {
  static auto* live = new std::set<const QuorvelCapture*>;
  return *live;
}

// Least time between two reports of one kind in ReportDue, measured on the wait seam's clock.
constexpr auto kReportGap = std::chrono::seconds(60);

}  // namespace

QuorvelCapture::QuorvelCapture(std::shared_ptr<Controller> controller, PlxConsDeviceInterface& deviceInterface,
                               const std::string& /*serverListUrl*/)
    : PlxWasapiBase(deviceInterface),
      mController(std::move(controller)),
      mFrames(mController),
      mPullScratch(kFrameSamples),
      mReceiveScratch(kFrameSamples),
      mFrameScratch(kFrameSamples) {
  mNotifier = std::make_shared<Notifier>();

  WSADATA wsa{};
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("Cannot initialize networking.");

  const PlxFilterDescriptor descriptor = PlxMakeCaptureFilterDescriptor(0);
  const CVSSTATUS st = mDeviceInterface.CreateFilter(descriptor);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "CreateFilter failed, status=%X.", st);
    mEngine.Close();
    // The destructor does not run for a constructor that throws, so WSAStartup is balanced here by
    // hand.
    WSACleanup();
    throw std::runtime_error("Cannot create the filter.");
  }

  try {
    // The options count 20 ms frames: b at 5 gives a target of 100 ms.
    const float minMs = static_cast<float>(gConfig.minb * 20);
    const float targetMs = static_cast<float>(gConfig.b * 20);
    const float maxMs = static_cast<float>(gConfig.maxb * 20);
    LogPrintf(1, "Min allowed target latency: %0.2fms", static_cast<double>(minMs));
    LogPrintf(1, "Target allowed target latency: %0.2fms", static_cast<double>(targetMs));
    LogPrintf(1, "Max allowed target latency: %0.2fms", static_cast<double>(maxMs));
    SmartAudioBuffer::Config config;
    config.initialTargetMs = targetMs;
    config.minTargetMs = minMs;
    config.maxTargetMs = maxMs;
    mPlayout = std::make_unique<SmartAudioBuffer>(config);
    mPlayout->Reset();
  } catch (const std::exception& e) {
    LogPrintf(3, "FATAL ERROR: Unexpected exception creating SmartAudioBuffer: %s", e.what());
    WSACleanup();
    throw;
  }

  mFrames.ApplyOptions();

  // A configured file stands in for the microphone: Tick reads from it until mInputFinished is
  // set, then turns to the live source.
  if (!gConfig.wav.empty()) {
    mInputPlayer = WavPlayer();
    mInputPlayer.LoadFile(gConfig.wav);
    mInputFinished = false;
  }

  mDropout = static_cast<int>(gConfig.dropout);
  // Values 1 to 4 load resources 103 to 106, so 2 loads 104; other values load nothing.
  if (mDropout >= 1 && mDropout <= 4) mInjectionPlayer.LoadResource(102 + mDropout);

  mRoutingTable = std::make_shared<quorvel_streamer::RoutingTable>();
  mStreamer = std::make_shared<quorvel_streamer::AudioStreamer>(kDefaultStreamingEndpoint, mModelName, 0,
                                                                mSpeakerEmbedding,
                                                                quorvel_streamer::EndpointLookup::kLeftToGrpc);

  const std::string country = Controller::getCountryCode();
  LogPrintf(1, "Country: %s", country.c_str());
  setCountry(country.c_str());

  {
    // From here on TimerCallback accepts this object, until ForgetTimerCallbacks takes it out
    // again.
    std::unique_lock<std::shared_mutex> lock(gLiveLock);
    LivePipelines().insert(this);
  }
  // Last: nothing above can throw after the slot holds this object.
  mController->setMicVolumeCallback([this](int level) { SetVirtualMicVolume(level); });
}

// Hands out a shared reference, so a tick can go on using the object after ReleaseDmo has taken it
// out of mDmo.
std::shared_ptr<VoiceDMO> QuorvelCapture::CurrentDmo() {
  std::lock_guard<std::mutex> lock(mTimerLock);
  return mDmo;
}

// The tick keeps this reference for its whole run, so mConnectMutex is held only for the copy and
// a change of mStreamer does not pull the client away from under it.
std::shared_ptr<quorvel_streamer::AudioStreamer> QuorvelCapture::Client() {
  std::lock_guard<std::mutex> lock(mConnectMutex);
  return mStreamer;
}

void QuorvelCapture::BuildVoiceDmo() {
  if (CurrentDmo()) return;
  const AudioDeviceInfo microphone = mController->getSelectedMicrophone();
  const AudioDeviceInfo speaker = mController->getSelectedSpeaker();
  if (microphone.id.empty() || speaker.id.empty()) {
    mController->captureWithoutEchoCanceller = true;
    return;
  }
  std::shared_ptr<VoiceDMO> dmo;
  try {
    // Built without holding mTimerLock, because a tick needs that lock in CurrentDmo and would be
    // held up by a slow construction.
    dmo = std::make_shared<VoiceDMO>(microphone.id, speaker.id);
  } catch (const std::exception&) {
    dmo.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mTimerLock);
    // This pair chooses the drive mode: with a DMO the timer callback runs the ticks, without one
    // the WASAPI packets do. TimerCallback and CompleteBuffer test the flag in opposite ways, so
    // only one of them gets through.
    mDmo = dmo;
    mWasapiDriven = dmo == nullptr;
  }
  mController->captureWithoutEchoCanceller = dmo == nullptr;
  if (!dmo) LogPrintf(3, "Failed to create DMO. Echo issues might occur during calls.");
}

void QuorvelCapture::RebuildVoiceDmo() {
  // The timer and the DMO restart only while capturing; the timer's set
  // checks the flag again under its lock, so a stop in between wins.
  std::shared_ptr<VoiceDMO> previousDmo;
  {
    std::lock_guard<std::mutex> device(mDeviceMutex);
    if (mCapturing.load()) {
      KillTimer();
      // The old object is only taken out here and let go after mDeviceMutex is free. A running
      // tick takes that mutex in IsVirtualMicInUse, so waiting for ticks while holding it could
      // deadlock.
      previousDmo = ReleaseDmo();
      BuildVoiceDmo();
      StartTimer(true);
    }
  }
  // Its teardown joins the object's worker and closes its streams.
  ReleaseAfterTicks(previousDmo);
}

// Empties mDmo under the lock and passes the reference to the caller, so the object's teardown
// does not run with mTimerLock held.
std::shared_ptr<VoiceDMO> QuorvelCapture::ReleaseDmo() {
  std::shared_ptr<VoiceDMO> old;
  std::lock_guard<std::mutex> lock(mTimerLock);
  old.swap(mDmo);
  return old;
}

void QuorvelCapture::StartTimer(bool requireCapturing) {
  std::lock_guard<std::mutex> lock(mTimerLock);
  if (mTimerId != 0) return;  // one timer at most
  if (requireCapturing && !mCapturing.load()) return;
  // The timer carries a bare pointer to this object, which does not keep it alive; TimerCallback
  // therefore looks it up in LivePipelines before touching it.
  const UINT id = timeSetEvent(kTimerPeriodMs, 1, &QuorvelCapture::TimerCallback, reinterpret_cast<DWORD_PTR>(this),
                               TIME_PERIODIC);
  // mTimerId stays 0 on failure, so a later StartTimer can try again.
  if (id == 0) {
    LogPrintf(1, "Failed to set up multimedia timer");
    return;
  }
  mTimerId = id;
  mTimerRunning = true;
}

void QuorvelCapture::KillTimer() {
  std::lock_guard<std::mutex> lock(mTimerLock);
  if (mTimerId == 0) return;
  const MMRESULT result = timeKillEvent(mTimerId);
  // The id is forgotten even when the kill reports an error; otherwise StartTimer would take the
  // old timer as still running and set no new one.
  mTimerId = 0;
  mTimerRunning = false;
  if (result != 0) LogPrintf(3, "Failed to stop the multimedia timer. Error code: %X", result);
}

void CALLBACK QuorvelCapture::TimerCallback(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* self = reinterpret_cast<QuorvelCapture*>(user);
  // Held for the whole tick, which is what makes ForgetTimerCallbacks wait for a callback already
  // under way.
  std::shared_lock<std::shared_mutex> live(gLiveLock);
  if (LivePipelines().count(self) == 0) return;
  if (!self->mTimerRunning.load()) return;
  float buffer[kFrameSamples] = {};
  std::lock_guard<std::mutex> tick(self->mTickMutex);
  // Tested only once mTickMutex is held, since the drive mode may have changed or the capture
  // stopped while this call waited for it.
  if (self->mWasapiDriven.load() || !self->mCapturing.load()) return;
  // The buffer goes in as silence: in timer mode the samples come from the DMO or the input file,
  // not from the caller.
  self->Tick(buffer, kFrameSamples, true);
}

void QuorvelCapture::CompleteBuffer(const BYTE* data, uint32_t frames, uint32_t /*flags*/) {
  // In timer mode the packets are dropped here, as the DMO supplies the microphone audio instead.
  if (!mWasapiDriven.load() || !mCapturing.load() || frames == 0) return;
  // The packet as floats in a scratch array sized at start (grown only for
  // an unexpectedly large packet).
  if (mPacketScratch.size() < frames) mPacketScratch.resize(frames);
  // The scratch array is filled before mTickMutex is taken, so packets must be delivered one at a
  // time.
  float* samples = mPacketScratch.data();
  const WAVEFORMATEX& wf = WaveFormat().Format;
  if (mNeedsConversion.load()) {
    // These are ConvertToFloat's own format codes: 2 reads 16-bit integers, 3 reads 32-bit
    // integers. Rate and channel count are the same on both sides, so only the sample type
    // changes. The target has room for one float per frame, which relies on the mono format that
    // AdaptFormat sets.
    const uint32_t srcFormat = wf.wBitsPerSample == 16 ? 2 : 3;
    ConvertToFloat(wf.nSamplesPerSec, wf.nChannels, srcFormat, wf.nSamplesPerSec, wf.nChannels, 4, data,
                   frames * wf.nBlockAlign, samples, frames * static_cast<uint32_t>(sizeof(float)));
  } else {
    std::memcpy(samples, data, frames * sizeof(float));
  }
  std::lock_guard<std::mutex> tick(mTickMutex);
  // The capture may have been stopped while this call waited for the tick in progress.
  if (!mCapturing.load()) return;
  Tick(samples, frames, false);
}

// One tick, run with mTickMutex held. It picks a source, moves n samples through mAccumulation
// into io, has ProcessTick replace them with the playout's samples, and hands those to the driver.
// So io is the input at the start and the output at the end.
void QuorvelCapture::Tick(float* io, unsigned n, bool timerDriven) {
  const bool useInputFile = !gConfig.wav.empty() && !mInputFinished.load();
  std::shared_ptr<VoiceDMO> dmo = CurrentDmo();
  const bool useDmo = dmo != nullptr && !useInputFile;

  size_t bytes = 0;
  // Also sets bytes, the size of this tick's output, which WriteToDriver needs at the end.
  const bool inUse = IsVirtualMicInUse(bytes, n);
  OnVirtualMicUsageChanged(inUse);
  // Nothing is read or sent unless an application uses the virtual microphone or a mic check
  // records, and the network is online.
  if (!((mMicCheckRecording.load() || inUse) && mOnline.load())) return;

  const auto now = SteadyClock::now();
  if (!mActive.exchange(true)) mFirstActiveTick = now;

  bool haveSource = true;
  if (!timerDriven && !dmo && ReportDue(mLastDmoDisabledReport)) {
    LogPrintf(1, "DMO disabled while capturing audio. Echo issues might occur while DMO isn't active.");
  }
  if (useDmo) {
    PullDmoOutput(n);
  } else if (useInputFile) {
    // Read returns true once the file has ended, so from the next tick on the live source takes
    // over.
    mInputFinished = mInputPlayer.Read(io, n, false);
  } else if (timerDriven) {
    haveSource = false;
    LogPrintf(0, "Unexpected error. No DMO object. Unable to process microphone audio.");
    if (ReportDue(mLastMissingDmoReport)) {
      LogPrintf(3, "Unable to provide microphone audio. DMO object does not exist.");
    }
  } else {
    for (unsigned i = 0; i < n; ++i) mAccumulation.push_back(frame_conv::FloatToInt16(io[i]));
  }

  // When too few samples are queued, io keeps what it held. That is the file's frame if one is
  // being read; in a timer tick without a file it is the caller's silence, which is counted as a
  // gap.
  if (!TakeAccumulatedSamples(io, n) && timerDriven && !useInputFile) haveSource = false;
  // Comes after the take, so only what this tick left over is judged as standing surplus.
  ShedStandingAccumulation();
  if (gConfig.d) AppendFrameToRecorders(mMicRecorder, io, n);
  ProcessTick(io, n);
  NoteGap(!haveSource || mPlayoutShort, n);
  WriteToDriver(io, bytes);
}

// For a condition seen in every tick from 0 s on, the answer is false until 60 s, true then, and
// false again until 120 s. The count is not cleared when the condition goes away, so one that
// returns after more than a minute is reported at once.
bool QuorvelCapture::ReportDue(std::optional<wait_seam::Clock::time_point>& last) {
  // The first occurrence only starts the count: its report comes a minute later.
  const auto now = wait_seam::Now();
  if (!last) {
    last = now;
    return false;
  }
  if (now - *last < kReportGap) return false;
  last = now;
  return true;
}

// mFrameScratch is reused to spare an allocation per frame. ProcessTick writes to it as well, so
// calls belong inside the tick.
void QuorvelCapture::AppendFrameToRecorders(WavRecorder& recorder, const float* frame, size_t n) {
  mFrameScratch.assign(frame, frame + n);
  recorder.Append(mFrameScratch);
}

void QuorvelCapture::PullDmoOutput(unsigned n) {
  const size_t before = mAccumulation.size();
  // Stops at n samples or as soon as the DMO has nothing to give. The object is fetched anew in
  // each round, so a release in between ends the loop.
  while (mAccumulation.size() < n) {
    std::shared_ptr<VoiceDMO> dmo = CurrentDmo();
    if (!dmo) break;
    BYTE* data = nullptr;
    DWORD length = 0;
    dmo->ProcessOutput(data, length);
    if (data == nullptr || length == 0) break;
    const auto* samples = reinterpret_cast<const int16_t*>(data);
    // The length is in bytes, two per sample. The mask clears the lowest bit, which makes each
    // value even: 5 becomes 4 and -3 becomes -4.
    for (DWORD i = 0; i < length / 2; ++i) mAccumulation.push_back(static_cast<int16_t>(samples[i] & ~1));
  }
  // One sample at 16000 Hz lasts 0.0625 ms, so the warning starts at 480 samples of growth. The
  // std::min keeps the unsigned subtraction from wrapping.
  const double grownMs = static_cast<double>(mAccumulation.size() - std::min(before, mAccumulation.size())) * 0.0625;
  if (mAccumulation.size() > before && grownMs >= 30) LogPrintf(2, "Accumulation buffer grew by %.2f ms", grownMs);
}

// All or nothing: with fewer than n samples queued it takes none and leaves the output untouched,
// so the rest can add up for a later tick.
bool QuorvelCapture::TakeAccumulatedSamples(float* out, unsigned n) {
  if (mAccumulation.size() < n) {
    LogPrintf(0, "Not enough samples available in buffer! Processing raw mic audio instead.");
    return false;
  }
  for (unsigned i = 0; i < n; ++i) {
    // Full scale is 32767, so -32768 comes out slightly below -1.
    out[i] = static_cast<float>(mAccumulation.front() / 32767.0);
    mAccumulation.pop_front();
  }
  return true;
}

void QuorvelCapture::ShedStandingAccumulation() {
  const auto now = SteadyClock::now();
  const uint32_t stale = mAccumulationShed.Observe(static_cast<uint32_t>(mAccumulation.size()), now);
  if (stale == 0) return;
  // Drops the oldest samples, which brings the microphone's delay down: 1600 dropped samples
  // shorten it by 100 ms. The count from Observe must not exceed the queue's size.
  mAccumulation.erase(mAccumulation.begin(), mAccumulation.begin() + stale);
  mAccumulationDrops += stale;
  if (const uint64_t logged = mAccumulationShed.TakeLogDue(now))
    LogPrintf(2, "Accumulation buffer stood for a second: dropped %.2f ms", static_cast<double>(logged) * 0.0625);
}

bool QuorvelCapture::IsVirtualMicInUse(size_t& bytesPerTick, unsigned n) {
  // Ticks take this mutex while holding mTickMutex, so code that holds mDeviceMutex must not wait
  // for mTickMutex.
  std::lock_guard<std::mutex> lock(mDeviceMutex);
  bytesPerTick = static_cast<size_t>(n) * WaveFormat().Format.nBlockAlign;
  PlxStreamStatus status{};
  const CVSSTATUS st = mDeviceInterface.GetStreamState(PLX_DIRECTION_CAPTURE, &status);
  // A failed status query counts as in use, so the audio keeps flowing when the driver cannot
  // answer.
  return st != CVSSTATUS_SUCCESS || status.streamState == static_cast<uint32_t>(PlxStreamState::Streaming);
}

// Tells whether frames may go to the service at all, whether or not it replies. A null client
// gives false, and callers rely on that before they dereference it.
bool QuorvelCapture::ServiceRoadOpen(const std::shared_ptr<quorvel_streamer::AudioStreamer>& client) const {
  if (!mConnected.load() || mLoopbackOnLatency.load()) return false;
  return client && client->GetStreamerState() != quorvel_streamer::StreamerState::ERROR;
}

bool QuorvelCapture::RepliesFlowing(const quorvel_streamer::AudioStreamer& client) {
  // A service that accepts frames but answers none: once frames have gone
  // out for the reply window, a reply must have come within it.
  if (&client != mWatchedClient) return true;
  // Nothing has been sent to this client yet, so no reply is due.
  if (mSendingSince == SteadyClock::time_point{}) return true;
  const auto now = SteadyClock::now();
  // Replies counted by the client's receiver (bypass frames are not replies).
  const uint64_t replies = client.rx_packet_count();
  // The time noted is that of the tick which notices the higher count, not that of the reply's
  // arrival.
  if (replies != mRepliesSeen) {
    mRepliesSeen = replies;
    mLastReply = now;
  }
  const auto window = std::chrono::milliseconds(mReplyWindowMs.load());
  if (now - mSendingSince < window) return true;
  // With a window of 2 s and sending since 0 s, silence turns the result false at 2 s. A reply
  // noticed at 5 s makes it true again until 7 s.
  const auto lastSign = std::max(mLastReply, mSendingSince);
  return now - lastSign < window;
}

bool QuorvelCapture::IsLive(const std::shared_ptr<quorvel_streamer::AudioStreamer>& client) {
  // The order matters: ServiceRoadOpen rejects a null client before it is dereferenced.
  return ServiceRoadOpen(client) && RepliesFlowing(*client);
}

void QuorvelCapture::OfferToService(quorvel_streamer::AudioStreamer& client, const float* frame) {
  // A Send into a full queue would hold the tick for the client's wait
  // slice, so only a few frames go ahead of what the sender has written: a
  // service that reads again drains them at once, one that reads nothing
  // no longer gets any. The queue may also be full already (frames of the
  // live road that a long reply window let pile up): then nothing is offered.
  const uint64_t written = client.tx_packet_count();
  // Any movement of the written count restores the whole allowance, not just as many frames as
  // were written.
  if (written != mOfferWrittenSeen) {
    mOfferWrittenSeen = written;
    mOffersAhead = 0;
  }
  if (mOffersAhead >= kOffersAhead || client.SendQueueFull()) return;
  // A frame that Send refuses uses up none of the allowance.
  if (client.Send(quorvel_streamer::FrameView(frame, kFrameSamples))) {
    ++mOffersAhead;
    mCallStreamed = true;
  }
}

// Queues the tick's input, sends its whole frames by one of four routes, collects what the client
// has received into mPlayout, and fills io from there. The input therefore does not reach the
// output directly; it comes back by way of the client and the playout buffer.
void QuorvelCapture::ProcessTick(float* io, size_t n) {
  const bool p = mController->microphoneProcessingEnabled.load();
  const int32_t modelType = mController->getModelType();
  std::shared_ptr<quorvel_streamer::AudioStreamer> client = Client();
  const bool connected = mConnected.load();
  const bool loopback = mLoopbackOnLatency.load();
  // More than a query: it can also note new replies in mRepliesSeen and mLastReply. It is
  // evaluated once so that the log and the choice of route below agree.
  const bool live = IsLive(client);

  if (p != mLastProcessing || loopback != mLastLoopback || connected != mLastConnected || live != mLastLive) {
    LogPrintf(1, "State change detected...");
    LogPrintf(1, connected ? "Server connected: YES" : "Server connected: NO");
    LogPrintf(1, mOnline.load() ? "Network status: ONLINE" : "Network status: OFFLINE");
    if (!p) {
      LogPrintf(1, "Audio Processing: LOOPBACK (pass-thru)");
    } else if (modelType == 0) {
      LogPrintf(1, "Audio Processing: LOCAL DENOISING");
    } else if (live) {
      LogPrintf(1, "Audio Processing: ACCENT CONVERSION");
    } else {
      LogPrintf(1, "Audio Processing: LOCAL DENOISING or AUDIO INJECTION (no server connection)");
    }
    mLastProcessing = p;
    mLastLoopback = loopback;
    mLastConnected = connected;
    mLastLive = live;
  }

  const auto now = SteadyClock::now();
  // The first tick only starts the 10 s count.
  if (!mLastPlayoutCheck) mLastPlayoutCheck = now;
  if (now - *mLastPlayoutCheck >= std::chrono::seconds(10)) {
    const float latency = static_cast<float>(mPlayout->GetBufferedMs());
    if (latency != mLastLoggedPlayoutLatency) {
      char text[64];
      if (latency < 0) {
        std::snprintf(text, sizeof text, "not measured");
      } else {
        std::snprintf(text, sizeof text, "%f ms", static_cast<double>(latency));
      }
      LogPrintf(1, "Playout buffer latency: %s", text);
      mLastLoggedPlayoutLatency = latency;
    }
    mLastPlayoutCheck = now;
  }

  // Packets need not be whole frames, so a remainder of under 320 samples waits here. Two ticks of
  // 480 samples send one frame and keep 160, then send two frames and keep none.
  mMicInput.insert(mMicInput.end(), io, io + n);
  std::fill(io, io + n, 0.0f);

  TickMode mode;
  size_t offset = 0;
  if (!p) {
    mode = TickMode::PassThrough;
    Controller& c = *mController;
    for (; offset + kFrameSamples <= mMicInput.size(); offset += kFrameSamples) {
      const float* frame = mMicInput.data() + offset;
      // Pass-through frames go out as they are, without denoiser, detector or gain control.
      client->SendBypassServer(quorvel_streamer::FrameView(frame, kFrameSamples));
      // One frame of 320 samples at 16000 Hz is 0.02 s.
      if (mFrames.Hangover() > 0) mVoiceTime += 0.02f;
      if (gConfig.d) AppendFrameToRecorders(mSentRecorder, frame, kFrameSamples);
      // The mic check records in pass-through too: raw and "processed" alike.
      if (c.micCheckCapturing.load()) {
        mFrameScratch.assign(frame, frame + kFrameSamples);
        c.micCheckRawRecorder.Append(mFrameScratch);
        c.micCheckProcessedRecorder.Append(mFrameScratch);
      }
    }
    // The sent frames are removed in one step after the loop, since erasing inside it would shift
    // the samples that offset counts on.
    mMicInput.erase(mMicInput.begin(), mMicInput.begin() + static_cast<std::ptrdiff_t>(offset));
  } else if (modelType == 0) {
    mode = TickMode::Local;
    ProcessLocalOnly(client, false);
  } else if (live) {
    mode = TickMode::Accent;
    // A new client starts with fresh books. Its current counts become the baseline, so packets it
    // handled earlier are not taken for replies or for progress on offered frames.
    if (client.get() != mWatchedClient) {
      mWatchedClient = client.get();
      mSendingSince = SteadyClock::time_point{};
      mLastReply = SteadyClock::time_point{};
      mRepliesSeen = client->rx_packet_count();
      mOfferWrittenSeen = client->tx_packet_count();
      mOffersAhead = 0;
    }
    for (; offset + kFrameSamples <= mMicInput.size(); offset += kFrameSamples) {
      float* frame = mMicInput.data() + offset;
      // The frame is cleaned in place first, so the service and the recorder get the processed
      // samples, and the counter is up to date for the voice time below.
      mFrames.UpdateHangover(mFrames.ProcessFrameLocally(frame));
      if (client->Send(quorvel_streamer::FrameView(frame, kFrameSamples))) mCallStreamed = true;
      // Starts the reply window at the first frame, which RepliesFlowing measures from.
      if (mSendingSince == SteadyClock::time_point{}) mSendingSince = SteadyClock::now();
      // The exchange lets only the first frame through; the delay is counted from the first active
      // tick.
      if (!mFirstPacketSent.exchange(true)) {
        mFirstPacketTime = SteadyClock::now();
        LogPrintf(1, "Delay in sending first packet to server: %.2f ms",
                  static_cast<double>(
                      std::chrono::duration<float, std::milli>(mFirstPacketTime - mFirstActiveTick).count()));
      }
      if (mFrames.Hangover() > 0) mVoiceTime += 0.02f;
      if (gConfig.d) AppendFrameToRecorders(mSentRecorder, frame, kFrameSamples);
    }
    mMicInput.erase(mMicInput.begin(), mMicInput.begin() + static_cast<std::ptrdiff_t>(offset));
  } else {
    mode = TickMode::Fallback;
    // With the road open the service has only gone silent: it is offered the
    // frames still, so that its first reply brings the call back.
    ProcessLocalOnly(client, ServiceRoadOpen(client));
  }

  mLastMode = mode;
  // Comes before the pull, so frames that have just arrived can already be played in this tick.
  ReceiveFromStreamer(p, client);

  // Has to be measured before Pull takes samples out. At 16 samples per ms, 19.9 ms gives 318.9
  // with the half-sample allowance and is short of 320, while 19.98 ms gives 320.18 and is not.
  mPlayoutShort = mPlayout->GetBufferedMs() * 16.0 + 0.5 < static_cast<double>(n);
  mPlayout->Pull(mPullScratch, n);
  std::copy(mPullScratch.begin(), mPullScratch.begin() + static_cast<std::ptrdiff_t>(n), io);

  // Comes last, as the copy from the playout would overwrite injected audio.
  if (mode == TickMode::Fallback && mDropout != 0) mInjectionPlayer.Read(io, n, true);
}

void QuorvelCapture::ProcessLocalOnly(const std::shared_ptr<quorvel_streamer::AudioStreamer>& client,
                                      bool offerToService) {
  size_t offset = 0;
  for (; offset + kFrameSamples <= mMicInput.size(); offset += kFrameSamples) {
    float* frame = mMicInput.data() + offset;
    // Works in place, so the bypass, the offer and the recorder below all get the processed frame.
    mFrames.UpdateHangover(mFrames.ProcessFrameLocally(frame));
    client->SendBypassServer(quorvel_streamer::FrameView(frame, kFrameSamples));
    // Comes on top of the bypass send, so the caller hears the local sound whether or not the
    // service takes the frame.
    if (offerToService) OfferToService(*client, frame);
    if (mFrames.Hangover() > 0) mVoiceTime += 0.02f;
    if (gConfig.d) AppendFrameToRecorders(mSentRecorder, frame, kFrameSamples);
  }
  mMicInput.erase(mMicInput.begin(), mMicInput.begin() + static_cast<std::ptrdiff_t>(offset));
}

void QuorvelCapture::ReceiveFromStreamer(bool processingEnabled,
                                         const std::shared_ptr<quorvel_streamer::AudioStreamer>& client) {
  // Empties the client's queue in each tick; frames left there would add to the delay.
  while (client->Recv(quorvel_streamer::FrameOutput(mReceiveScratch.data(), kFrameSamples))) {
    // PostDenoiserEnabled stands last because its first call fixes the switch for good, and that
    // should wait for a frame that could use it.
    if (processingEnabled && mController->getModelType() == 1 && mFrames.PostDenoiserEnabled()) {
      mFrames.PostDenoise(mReceiveScratch.data());
    }
    if (gConfig.d) mReceivedRecorder.Append(mReceiveScratch);
    mPlayout->Push(mReceiveScratch);
  }
}

void QuorvelCapture::WriteToDriver(const float* samples, size_t bytes) {
  BufferPool* pool = Pool();
  size_t remaining = bytes;
  const auto* source = reinterpret_cast<const uint8_t*>(samples);
  // Spreads the samples over as many pool buffers as needed: 1280 bytes at a capacity of 512 go
  // out as 512, 512 and 256. If the pool runs dry the rest is dropped, so that the tick does not
  // wait for the driver.
  while (remaining != 0 && pool != nullptr) {
    TransferEntry* entry = pool->GetBuffer();
    if (entry == nullptr) break;
    const size_t capacity = entry->GetBuffer().GetCapacity();
    const uint32_t length = static_cast<uint32_t>(std::min(remaining, capacity));
    uint8_t* data = entry->GetBuffer().GetData();
    ConvertToDriverFormat(data, reinterpret_cast<const float*>(source), length);
    entry->SetTransferRange(data, length);
    {
      // Held only for the append, because the writer's side takes entries under the same lock in
      // GetFilledBuffer.
      corvash::CvsWinCriticalSectionLock lock(&mPendingLock);
      mPending.Append(entry);
    }
    source += length;
    remaining -= length;
    if (remaining == 0) LogPrintf(0, "All WASAPI samples have been copied");
  }
  {
    std::lock_guard<std::mutex> lock(mGapMutex);
    // Counts only what found a buffer, at 4 bytes per float sample.
    mGaps.samplesWritten += (bytes - remaining) / 4;
  }
  // Triggered after the entries are queued, so the writer finds them when it asks.
  if (mWriter) mWriter->TriggerTransfer();
}

// The user pointer has to be the pipeline itself, since it is cast back unchecked.
TransferEntry* QuorvelCapture::GetFilledBufferCallback(void* user) {
  return static_cast<QuorvelCapture*>(user)->GetFilledBuffer();
}

// The entry leaves the queue and is then the receiver's to return to the pool; AllocateBuffers
// waits until every entry is back.
TransferEntry* QuorvelCapture::GetFilledBuffer() {
  corvash::CvsWinCriticalSectionLock lock(&mPendingLock);
  return mPending.PopHead();
}

// Gives back entries the writer has not fetched; left in the queue, they would keep the pool's
// reset waiting.
void QuorvelCapture::ReturnPendingBuffers() {
  corvash::CvsWinCriticalSectionLock lock(&mPendingLock);
  BufferPool* pool = Pool();
  while (TransferEntry* entry = mPending.PopHead()) {
    if (pool) pool->ReturnBuffer(entry);
  }
}

void QuorvelCapture::NoteGap(bool shortTick, unsigned n) {
  std::lock_guard<std::mutex> lock(mGapMutex);
  ++mGaps.roads[static_cast<int>(mLastMode)];
  // Consecutive short ticks form one gap: two short ticks of 320 samples followed by a full one
  // make a single gap of length 640. The position is the sample count before this tick's output,
  // because WriteToDriver runs after this.
  if (shortTick && !mInGap) {
    ++mGaps.gaps;
    if (mGaps.positions.size() < kGapPositionsKept) {
      mGaps.positions.push_back(mGaps.samplesWritten);
      mGaps.lengths.push_back(0);
    }
  }
  // The sizes match only while each gap has its entry. Past kGapPositionsKept gaps are still
  // counted, but the last stored length no longer grows.
  if (shortTick && mGaps.lengths.size() == mGaps.gaps) mGaps.lengths.back() += n;
  mInGap = shortTick;
}

QuorvelCapture::GapStats QuorvelCapture::Gaps() {
  GapStats stats;
  {
    std::lock_guard<std::mutex> lock(mGapMutex);
    // Copied as one under the lock, so the fields fit together; the two drop counters below are
    // read separately and may be slightly newer.
    stats = mGaps;
  }
  stats.playoutDrops = mPlayout->GetDroppedFrames();
  stats.accumulationDrops = mAccumulationDrops.load();
  return stats;
}

// Picks the nearest earlier source frame for each output frame, without interpolation. Returns the
// bytes written, 0 for an unsupported format or a zero channel count or target rate, and -1 when
// the source size does not match.
int64_t QuorvelCapture::ConvertToFloat(uint32_t srcRate, uint32_t srcChannels, uint32_t srcFormat, uint32_t dstRate,
                                       uint32_t dstChannels, uint32_t /*dstFormat*/, const uint8_t* src,
                                       uint32_t srcBytes, float* dst, uint32_t dstBytes) {
  uint32_t sampleBytes = 0;
  if (srcFormat == 2 || srcFormat == 7) {
    sampleBytes = 2;
  } else if (srcFormat == 3 || srcFormat == 8 || srcFormat == 4 || srcFormat == 9) {
    sampleBytes = 4;
  }
  // Cleared up front, so the early returns leave silence rather than old samples.
  if (dst != nullptr) std::memset(dst, 0, dstBytes);
  if (sampleBytes == 0 || dstChannels == 0 || srcChannels == 0 || dstRate == 0) return 0;
  const uint32_t dstFrames = dstBytes / (dstChannels * 4);
  // The target size sets the length: 320 frames at 16000 Hz need 960 source frames at 48000 Hz,
  // and srcBytes must match that exactly.
  const uint32_t srcFrames =
      static_cast<uint32_t>(std::lround(static_cast<double>(srcRate) / dstRate * dstFrames));
  const uint64_t requiredSrc = static_cast<uint64_t>(sampleBytes) * srcFrames * srcChannels;
  const uint64_t requiredDst = static_cast<uint64_t>(dstFrames) * dstChannels * 4;
  if (dstBytes < requiredDst || srcBytes != requiredSrc) {
    std::printf("ERR dest_buffer_size=%d req_dest_bytes_count=%d src_buffer_size=%d req_src_bytes_count=%d "
                "srcf=%d dstf=%d sc=%d dc=%d\n",
                static_cast<int>(dstBytes), static_cast<int>(requiredDst), static_cast<int>(srcBytes),
                static_cast<int>(requiredSrc), static_cast<int>(srcFrames), static_cast<int>(dstFrames),
                static_cast<int>(srcChannels), static_cast<int>(dstChannels));
    return -1;
  }
  for (uint32_t i = 0; i < dstFrames; ++i) {
    // The last source frame whose time is not after i / dstRate.
    uint64_t s = static_cast<uint64_t>(i) * srcRate / dstRate;
    // Rounding can leave the source one frame short. From 3200 to 16000 Hz, six output frames use
    // one source frame, yet i = 5 asks for frame 1 and gets frame 0.
    if (s >= srcFrames) s = srcFrames ? srcFrames - 1 : 0;
    for (uint32_t k = 0; k < dstChannels; ++k) {
      float value = 0.0f;
      // Target channels the source does not have stay silent.
      if (k < srcChannels && srcFrames > 0) {
        const uint8_t* at = src + (s * srcChannels + k) * sampleBytes;
        if (sampleBytes == 2) {
          int16_t v;
          std::memcpy(&v, at, 2);
          value = static_cast<float>(v / 32767.0);
        } else if (srcFormat == 3 || srcFormat == 8) {
          int32_t v;
          std::memcpy(&v, at, 4);
          double d = v / 2147483647.0;
          if (d > 1.1) d = 1.0;
          value = static_cast<float>(d);
        } else {
          float v;
          std::memcpy(&v, at, 4);
          // Values up to 1.0001 pass unchanged as rounding noise; 1.5 is cut to 1.
          if (v > 1.0001f) v = 1.0f;
          if (v < -1.0001f) v = -1.0f;
          value = v;
        }
      }
      dst[i * dstChannels + k] = value;
    }
  }
  return static_cast<int64_t>(requiredDst);
}

void QuorvelCapture::SetVirtualMicVolume(int percent) {
  corvash::CvsWinCriticalSectionLock lock(&mPendingLock);
  mPinning.SetVolumePercent(percent);
}

bool QuorvelCapture::StartMonitoringDevice(const std::string& friendlyName) {
  return mPinning.StartMonitoringDevice(friendlyName);
}

void QuorvelCapture::RetryVolumePinning() {
  // The run's own thread starts and stops the capture: no lock is needed
  // against them, and none is held while the endpoints are searched.
  if (mCapturing.load()) mPinning.RetryMonitoring(kVirtualMicName);
}

void QuorvelCapture::ForgetTimerCallbacks() {
  // The exclusive lock is granted only when no callback is inside its tick. The caller must not
  // hold mTickMutex, or a callback waiting for it would never let go of gLiveLock.
  std::unique_lock<std::shared_mutex> lock(gLiveLock);
  LivePipelines().erase(this);
}
