// The voice-capture stand-in's processing: microphone and loopback streams
// from the audio stand-in, the WebRTC echo canceller on 10 ms blocks, and
// the output FIFO.
#include "platform/dmo/AecEngine.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "platform/dmo/AecControl.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/Handles.h"
#include "platform/win32/LastError.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/Synch.h"

namespace dmo_standin::detail {

namespace {

constexpr REFERENCE_TIME kStreamBufferHns = 10000000;  // 1 s

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

webrtc::EchoCancellation::SuppressionLevel SuppressionFor(LONG aes) {
  if (aes >= 2) return webrtc::EchoCancellation::kHighSuppression;
  if (aes == 1) return webrtc::EchoCancellation::kModerateSuppression;
  return webrtc::EchoCancellation::kLowSuppression;
}

}  // namespace

void AecEngine::Flow::Push(const float* samples, uint32_t n) {
  const uint32_t cap = static_cast<uint32_t>(ring.size());
  if (n > cap) {
    samples += n - cap;
    n = cap;
  }
  if (size + n > cap) Drop(size + n - cap);
  for (uint32_t i = 0; i < n; ++i) ring[(head + size + i) % cap] = samples[i];
  size += n;
}

void AecEngine::Flow::PushZeros(uint32_t n) {
  const uint32_t cap = static_cast<uint32_t>(ring.size());
  n = std::min(n, cap);
  if (size + n > cap) Drop(size + n - cap);
  for (uint32_t i = 0; i < n; ++i) ring[(head + size + i) % cap] = 0.0f;
  size += n;
}

void AecEngine::Flow::Pop(float* out, uint32_t n) {
  const uint32_t cap = static_cast<uint32_t>(ring.size());
  for (uint32_t i = 0; i < n; ++i) out[i] = ring[(head + i) % cap];
  Drop(n);
}

void AecEngine::Flow::Drop(uint32_t n) {
  n = std::min(n, size);
  head = (head + n) % static_cast<uint32_t>(ring.size());
  size -= n;
}

void AecEngine::Flow::Close() {
  if (client) client->Stop();
  if (capture) capture->Release();
  if (client) client->Release();
  capture = nullptr;
  client = nullptr;
}

AecEngine::AecEngine() = default;
AecEngine::~AecEngine() { Stop(); }

HRESULT AecEngine::OpenFlow(IMMDevice* device, DWORD flags, Flow& flow) {
  HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&flow.client));
  if (hr != S_OK) return hr;
  const WAVEFORMATEX wf = {WAVE_FORMAT_IEEE_FLOAT, 1, kRate, kRate * 4, 4, 32, 0};
  hr = flow.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM,
                               kStreamBufferHns, 0, &wf, nullptr);
  if (hr == S_OK)
    hr = flow.client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&flow.capture));
  flow.ring.assign(kRingSamples, 0.0f);
  flow.head = flow.size = 0;
  flow.gone = false;
  return hr;
}

HRESULT AecEngine::Start(IMMDevice* mic, IMMDevice* speaker, const AecSettings& settings) {
  Stop();
  webrtc::Config config;
  // Echo tails beyond the standard filter's reach take the extended filter.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(settings.echoLengthMs > 128));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  apm_.reset(webrtc::AudioProcessing::Create(config));
  if (!apm_) return E_OUTOFMEMORY;
  const webrtc::StreamConfig mono(kRate, 1);
  webrtc::ProcessingConfig pc = {{mono, mono, mono, mono}};
  if (apm_->Initialize(pc) != webrtc::AudioProcessing::kNoError) return E_FAIL;
  auto* ec = apm_->echo_cancellation();
  ec->enable_drift_compensation(false);
  ec->set_suppression_level(SuppressionFor(settings.aes));
  ec->Enable(true);
  apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
  apm_->noise_suppression()->Enable(settings.ns != 0);
  apm_->voice_detection()->Enable(settings.vad != 0);
  if (settings.agc) apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
  apm_->gain_control()->Enable(settings.agc);

  micEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HRESULT hr = (micEvent_ && stopEvent_) ? S_OK : E_OUTOFMEMORY;
  if (hr == S_OK) hr = OpenFlow(speaker, AUDCLNT_STREAMFLAGS_LOOPBACK, ref_);
  if (hr == S_OK) hr = OpenFlow(mic, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, mic_);
  if (hr == S_OK) hr = mic_.client->SetEventHandle(micEvent_);
  // The reference starts first so that it is never behind the microphone.
  if (hr == S_OK) hr = ref_.client->Start();
  if (hr == S_OK) hr = mic_.client->Start();
  if (hr == S_OK) {
    // The reference is taken as the speaker plays it; the streams' own
    // latencies are the delay the canceller is told about.
    REFERENCE_TIME micLatency = 0, refLatency = 0;
    mic_.client->GetStreamLatency(&micLatency);
    ref_.client->GetStreamLatency(&refLatency);
    streamDelayMs_ = static_cast<int>((micLatency + refLatency) / 10000);
    fifo_.assign(kFifoSamples, 0);
    fifoHead_ = fifoSize_ = 0;
    micBlock_.assign(kBlock, 0.0f);
    refBlock_.assign(kBlock, 0.0f);
    outBlock_.assign(kBlock, 0.0f);
    aligned_ = false;
    blocksSincePull_ = 0;
    primed_ = ranDry_ = referenceHeard_ = false;
    referenceOwed_ = 0;
    refMarks_.clear();
    refMarks_.reserve(128);
    try {
      worker_ = win32_standin::StartThread([this] { WorkerLoop(); });
    } catch (const std::exception&) {
      hr = E_OUTOFMEMORY;
    }
  }
  started_ = true;
  if (hr != S_OK) Stop();
  return hr;
}

void AecEngine::Stop() {
  if (!started_) return;
  if (stopEvent_) SetEvent(stopEvent_);
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(mu_);
  mic_.Close();
  ref_.Close();
  if (micEvent_) CloseHandle(micEvent_);
  if (stopEvent_) CloseHandle(stopEvent_);
  micEvent_ = stopEvent_ = nullptr;
  apm_.reset();
  fifoSize_ = 0;
  started_ = false;
}

void AecEngine::RunWorker(HANDLE stop, HANDLE wake, const std::function<void()>& work, const bool* resting) {
  const HANDLE handles[2] = {stop, wake};
  for (;;) {
    const DWORD w = resting && *resting ? WaitForSingleObject(stop, kRestingDrainMs)
                                        : WaitForMultipleObjects(2, handles, FALSE, 200);
    if (w == WAIT_OBJECT_0) return;
    if (w == WAIT_FAILED) {
      writeLog(3, ("voice-capture stand-in worker: wait failed (" + std::to_string(GetLastError()) + "), worker ends")
                      .c_str());
      return;
    }
    work();
  }
}

void AecEngine::WorkerLoop() {
  // A resting canceller needs no packet-by-packet draining: the streams hold
  // a second, and a pull drains them itself before it takes output.
  bool resting = false;
  RunWorker(
      stopEvent_, micEvent_,
      [this, &resting] {
        try {
          std::lock_guard<std::mutex> lock(mu_);
          Catchup();
          resting = blocksSincePull_ >= kIdleBlocks;
        } catch (const std::exception& e) {
          writeLog(3, (std::string("voice-capture stand-in worker: ") + e.what()).c_str());
        }
      },
      &resting);
}

void AecEngine::Catchup() {
  if (!apm_) return;
  // CPU is accounted while the canceller runs; a resting one costs little.
  const bool accounted = blocksSincePull_ < kIdleBlocks;
  const uint64_t cpu0 = accounted ? ThreadCpuNs() : 0;
  uint64_t blocks = 0, missing = 0, drops = 0, uncancelled = 0;
  DrainMic();
  DrainReference();
  while (mic_.size >= kBlock) {
    mic_.Pop(micBlock_.data(), kBlock);
    if (ref_.size >= kBlock) {
      ref_.Pop(refBlock_.data(), kBlock);
    } else {
      // What is missing is silence now and owed once the reference comes.
      const uint32_t have = ref_.size;
      ref_.Pop(refBlock_.data(), have);
      std::fill(refBlock_.begin() + have, refBlock_.end(), 0.0f);
      if (referenceHeard_) referenceOwed_ = std::min(referenceOwed_ + kBlock - have, kMaxReferenceOwed);
      ++missing;
    }
    // While nobody pulls, the canceller rests and the microphone passes
    // through unchanged; the next pull wakes it.
    if (blocksSincePull_ < kIdleBlocks) {
      ProcessBlock();
      ++blocksSincePull_;
    } else {
      std::copy(micBlock_.begin(), micBlock_.end(), outBlock_.begin());
      ++uncancelled;
    }
    ++blocks;
    if (fifoSize_ + kBlock > kFifoSamples) {
      const uint32_t drop = fifoSize_ + kBlock - kFifoSamples;
      fifoHead_ = (fifoHead_ + drop) % kFifoSamples;
      fifoSize_ -= drop;
      drops += drop;
    }
    for (uint32_t i = 0; i < kBlock; ++i) {
      const float v = std::clamp(outBlock_[i], -1.0f, 1.0f) * 32767.0f;
      fifo_[(fifoHead_ + fifoSize_ + i) % kFifoSamples] = static_cast<int16_t>(std::lround(v));
    }
    fifoSize_ += kBlock;
  }
  const uint64_t cpu = accounted ? ThreadCpuNs() - cpu0 : 0;
  Control& c = Ctl();
  std::lock_guard<std::mutex> lock(c.mu);
  c.counters.blocksProcessed += blocks;
  c.counters.blocksUncancelled += uncancelled;
  c.counters.referenceBlocksMissing += missing;
  c.counters.fifoDrops += drops;
  c.counters.processingCpuNs += cpu;
}

bool AecEngine::DrainFlow(Flow& flow, void (AecEngine::*arrived)(uint64_t qpc, uint32_t frames)) {
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 pos = 0, qpc = 0;
  for (;;) {
    HRESULT hr = flow.capture->GetBuffer(&data, &frames, &flags, &pos, &qpc);
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return true;
    if (hr != S_OK) return false;
    (this->*arrived)(qpc, frames);
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) flow.PushZeros(frames);
    else flow.Push(reinterpret_cast<const float*>(data), frames);
    flow.capture->ReleaseBuffer(frames);
  }
}

void AecEngine::MicPacketArrived(uint64_t qpc, uint32_t) {
  if (aligned_) return;
  aligned_ = true;
  // Reference audio from before the microphone's first packet pairs with nothing.
  uint32_t older = 0;
  for (auto& m : refMarks_)
    if (m.first < qpc) older += m.second;
  ref_.Drop(older);
  refMarks_.clear();
}

void AecEngine::ReferencePacketArrived(uint64_t qpc, uint32_t frames) {
  referenceHeard_ = true;
  if (aligned_) return;
  if (refMarks_.size() == refMarks_.capacity()) refMarks_.erase(refMarks_.begin());
  refMarks_.emplace_back(qpc, frames);
}

void AecEngine::DrainMic() {
  if (mic_.gone || !mic_.capture) return;
  // The microphone went away: output ends with what is held.
  if (!DrainFlow(mic_, &AecEngine::MicPacketArrived)) mic_.gone = true;
}

void AecEngine::DrainReference() {
  if (ref_.gone || !ref_.capture) return;
  if (!DrainFlow(ref_, &AecEngine::ReferencePacketArrived)) {
    ref_.gone = true;  // the speaker went away: the reference is silent from here
    ref_.size = 0;
    return;
  }
  // Late reference for blocks already processed without it: only what comes
  // beyond the microphone audio still held and one block more. Reference
  // that merely arrives a moment after its microphone block (two devices on
  // timers of their own) is current audio; dropping it would leave the
  // following blocks without their reference too.
  const uint32_t excess = ref_.size > mic_.size + kBlock ? ref_.size - mic_.size - kBlock : 0;
  const uint32_t late = std::min(referenceOwed_, excess);
  ref_.Drop(late);
  referenceOwed_ -= late;
}

void AecEngine::ProcessBlock() {
  const webrtc::StreamConfig mono(kRate, 1);
  const float* refIn[1] = {refBlock_.data()};
  float* refOut[1] = {refBlock_.data()};
  apm_->ProcessReverseStream(refIn, mono, mono, refOut);
  apm_->set_stream_delay_ms(streamDelayMs_);
  const float* micIn[1] = {micBlock_.data()};
  float* out[1] = {outBlock_.data()};
  if (apm_->ProcessStream(micIn, mono, mono, out) != webrtc::AudioProcessing::kNoError)
    std::copy(micBlock_.begin(), micBlock_.end(), outBlock_.begin());
}

void AecEngine::ShedStaleOutput() {
  const auto now = StaleFillShedder::Clock::now();
  const uint32_t stale = fifoShed_.Observe(fifoSize_, now);
  if (stale == 0) return;
  fifoHead_ = (fifoHead_ + stale) % kFifoSamples;
  fifoSize_ -= stale;
  {
    Control& c = Ctl();
    std::lock_guard<std::mutex> lock(c.mu);
    c.counters.staleDrops += stale;
  }
  if (const uint64_t logged = fifoShed_.TakeLogDue(now)) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "voice-capture stand-in: output stood beyond its cushion for a second: dropped %.0f ms (%.0f ms in "
                  "all)",
                  logged * 1000.0 / kRate, fifoShed_.Dropped() * 1000.0 / kRate);
    writeLog(2, line);
  }
}

uint32_t AecEngine::Pull(uint8_t* out, uint32_t maxBytes, bool* more) {
  std::lock_guard<std::mutex> lock(mu_);
  Catchup();
  blocksSincePull_ = 0;
  // Output that ran dry (taken to the last sample, or a stream that stalled)
  // starts again as it first started, once the cushion is held: taken up
  // again at once, it would go on with less than the cushion, and every
  // packet late by less than the cushion would leave the tick short.
  if (primed_ && fifoSize_ == 0) {
    primed_ = false;
    ranDry_ = true;
  }
  if (!primed_) {
    if (fifoSize_ < kStartCushion) {
      *more = false;
      return 0;
    }
    // A burst at the start would stay as latency for the whole call: output
    // begins with the cushion and no more. After running dry, what came
    // meanwhile is kept; the shedder takes what stands beyond the cushion.
    if (!ranDry_) {
      const uint32_t excess = fifoSize_ - kStartCushion;
      fifoHead_ = (fifoHead_ + excess) % kFifoSamples;
      fifoSize_ -= excess;
    }
    primed_ = true;
    fifoShed_.Restart();
  } else {
    ShedStaleOutput();
  }
  uint32_t n = std::min(maxBytes / 2, fifoSize_);
  for (uint32_t i = 0; i < n; ++i) {
    const int16_t v = fifo_[(fifoHead_ + i) % kFifoSamples];
    std::memcpy(out + 2 * i, &v, 2);
  }
  fifoHead_ = (fifoHead_ + n) % kFifoSamples;
  fifoSize_ -= n;
  *more = fifoSize_ > 0;
  return n * 2;
}

}  // namespace dmo_standin::detail
