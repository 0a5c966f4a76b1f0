// Internal to the voice-capture stand-in: the two endpoint streams, the
// echo canceller and the output FIFO of one object.
//
// Lock order: the engine's mutex, then the control state's mutex (counters);
// the audio stand-in's own lock is taken inside both through its calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioClient.h"
#include "platform/audio/MMDeviceApi.h"
#include "platform/audio/StaleFill.h"

namespace webrtc {
class AudioProcessing;
}

namespace dmo_standin::detail {

// What the properties asked for.
struct AecSettings {
  LONG echoLengthMs = 256;
  LONG aes = 0;  // 0 off, 1 moderate, 2 aggressive residual suppression
  LONG ns = 0;   // 0 off, 1 on
  LONG vad = 0;  // 0 off, else on
  bool agc = false;
};

class AecEngine {
 public:
  static constexpr uint32_t kRate = 16000;
  static constexpr uint32_t kBlock = 160;          // 10 ms
  static constexpr uint32_t kFifoSamples = kRate;  // 1 s of output
  static constexpr uint32_t kRingSamples = kRate;  // 1 s of pending input per flow
  // Blocks after the last pull from which on the canceller rests: the
  // microphone then goes to the FIFO as it is, until the next pull.
  static constexpr uint32_t kIdleBlocks = 25;  // 250 ms
  // How often the worker drains the streams while the canceller rests.
  static constexpr DWORD kRestingDrainMs = 100;
  // Output starts once this much is held (anything more held then is
  // dropped): the streams deliver 10 ms packets on the device's clock, with
  // no fixed phase to the capture tick that takes 20 ms at fixed times, so
  // the fill before a pull moves by a packet either way as the phase slips;
  // the cushion still leaves a packet 10 ms of lateness before the tick
  // comes short. (30 ms left none at times on a quiet machine.)
  static constexpr uint32_t kStartCushion = 4 * kBlock;  // 40 ms
  // Reference owed to microphone blocks that went without it, at most: a
  // reference that comes late after a stall is dropped up to this much, so
  // that the two flows stay paired by time. A longer silence of the
  // reference is taken as audio that will never come.
  static constexpr uint32_t kMaxReferenceOwed = 20 * kBlock;  // 200 ms

  AecEngine();
  AecEngine(const AecEngine&) = delete;
  AecEngine& operator=(const AecEngine&) = delete;
  ~AecEngine();

  // Opens and starts both streams and the worker. On failure nothing is left open.
  HRESULT Start(IMMDevice* mic, IMMDevice* speaker, const AecSettings& settings);
  // Stops the worker and closes both streams at once. Idempotent.
  void Stop();

  // Processes every block delivered so far, then moves up to `maxBytes` (even)
  // of output into `out`. `more` tells whether output is still held. Blocks
  // that arrive more than kIdleBlocks after the last pull are not cancelled.
  uint32_t Pull(uint8_t* out, uint32_t maxBytes, bool* more);

  // The worker's wait: runs `work` each time `wake` is set or 200 ms pass,
  // until `stop` is set; while `*resting` holds, every kRestingDrainMs
  // instead, whatever `wake` does. A failed wait (a handle no longer valid) is
  // logged and ends the loop, as it would fail again at once; pulls still
  // process what has arrived.
  static void RunWorker(HANDLE stop, HANDLE wake, const std::function<void()>& work,
                        const bool* resting = nullptr);

 private:
  struct Flow {
    IAudioClient* client = nullptr;
    IAudioCaptureClient* capture = nullptr;
    std::vector<float> ring;  // kRingSamples, a circular queue
    uint32_t head = 0;
    uint32_t size = 0;
    bool gone = false;
    void Push(const float* samples, uint32_t n);
    void PushZeros(uint32_t n);
    void Pop(float* out, uint32_t n);
    void Drop(uint32_t n);
    void Close();
  };

  HRESULT OpenFlow(IMMDevice* device, DWORD flags, Flow& flow);
  void WorkerLoop();
  // Both expect mu_ held.
  void Catchup();
  void DrainMic();
  void DrainReference();
  // Moves every packet the flow's stream holds into its ring, telling
  // `arrived` of each first; false when the stream failed.
  bool DrainFlow(Flow& flow, void (AecEngine::*arrived)(uint64_t qpc, uint32_t frames));
  void MicPacketArrived(uint64_t qpc, uint32_t frames);
  void ReferencePacketArrived(uint64_t qpc, uint32_t frames);
  void ProcessBlock();
  // Before a pull takes output: sheds what a burst left beyond the cushion.
  void ShedStaleOutput();

  std::mutex mu_;
  Flow mic_;
  Flow ref_;
  HANDLE micEvent_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  std::thread worker_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  int streamDelayMs_ = 0;
  // Alignment: reference packets older than the microphone's first packet
  // are dropped; afterwards the two flows pair block by block.
  bool aligned_ = false;
  std::vector<std::pair<uint64_t, uint32_t>> refMarks_;  // (qpc, frames) before alignment
  // Output FIFO of 16-bit samples.
  std::vector<int16_t> fifo_;
  uint32_t fifoHead_ = 0;
  uint32_t fifoSize_ = 0;
  // Scratch of one block.
  std::vector<float> micBlock_;
  std::vector<float> refBlock_;
  std::vector<float> outBlock_;
  uint32_t blocksSincePull_ = 0;
  bool primed_ = false;        // the start cushion has been reached
  bool ranDry_ = false;        // a pull found the primed output empty
  // The FIFO seen before each pull once primed: the cushion is its nominal fill.
  StaleFillShedder fifoShed_{kStartCushion, kBlock, 0};
  bool referenceHeard_ = false;  // a reference packet has arrived
  uint32_t referenceOwed_ = 0;
  bool started_ = false;
};

}  // namespace dmo_standin::detail
