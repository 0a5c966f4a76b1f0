// The render pipeline: what other programs play into the virtual speakers is
// read from the driver, converted to float, optionally denoised in 10 ms
// pieces, queued in a DynamicQueueIOStream and played on the user's speaker
// by the WASAPI render engine, which calls FillBuffer for every device
// buffer. FillBuffer also notices when the virtual speakers start or stop
// being used, reports the applications using them, records the speaker dump
// (option d) and lets the mic check play on the real speaker.
//
// Threads: the render supervisor (construction, StartRender, StopRender,
// destruction, mRunning), the engine's worker (FillBuffer, Error), the
// DataReader thread (OnDataReaderBuffer), the settings frame's thread (the
// speaker-volume slot, which goes to the pinning unit under its own lock).
//
// Lock order: the render lock, then the buffer pool's lock (returning
// entries), then the stream's mutex. StopRender stops the engine's worker
// and the reader before it takes the render lock: both may be waiting for it.
//
// Steady state allocates nothing on the worker or the reader: the sample
// accumulator and the block queue are rings sized at StartRender, and the
// stream grows only past its high-water mark (the speaker dump excepted).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/PlxWasapiBase.h"
#include "audio/driver/BufferPool.h"
#include "audio/driver/DataReader.h"
#include "audio/render/DynamicQueueIOStream.h"
#include "audio/volume/VolumePinning.h"
#include "media/Denoiser.h"
#include "media/WavRecorder.h"
#include "support/CvsWinCoreAudioRender.h"
#include "support/CvsWinSync.h"

class Controller;
class PlxConsDeviceInterface;

class QuorvelRender : public PlxWasapiBase, public corvash::CvsWinCoreAudioRenderCallbackInterface {
 public:
  static constexpr uint32_t kPieceSamples = 160;  // denoised and written to the stream at once
  static constexpr uint32_t kBlockSamples = 320;  // taken from the stream at once
  static constexpr const char* kVirtualSpeakersName = "Virtual Speakers (Quorvel.ai)";

  QuorvelRender(std::shared_ptr<Controller> controller, PlxConsDeviceInterface& deviceInterface);
  ~QuorvelRender() override;
  QuorvelRender(const QuorvelRender&) = delete;
  QuorvelRender& operator=(const QuorvelRender&) = delete;

  // Throws std::runtime_error with the failed step's text; a failed start
  // leaves nothing running (reader stopped, its entries back, engine closed).
  void StartRender();
  // Never throws; its two failures are logged.
  void StopRender();

  // Render engine callbacks (worker thread).
  void FillBuffer(BYTE* data, uint32_t frames) override;
  void Error(HRESULT hr) override;
  // The DataReader's consumer (reader thread).
  void OnDataReaderBuffer(TransferEntry* entry);

  // Volume pinning of the virtual speakers.
  bool StartMonitoringDevice(const std::string& friendlyName);
  void SetVirtualSpeakerVolume(int percent);
  void EnforceVolume(float level);
  // A render whose start found no virtual speakers to pin (they come back a
  // moment after a sound server that was away) pins them once they are
  // there. The supervisor's thread, which starts and stops the render.
  void RetryVolumePinning();

  // Set by the render supervisor after the first successful start and
  // cleared before its final stop.
  std::atomic<bool> mRunning{false};

  // For tests and the supervisor's reports.
  bool IsStarted() const { return mRenderStarted.load(); }
  bool IsSpeakerInUse() const { return mSpeakerInUse.load(); }
  size_t PendingEntryCount();
  std::shared_ptr<quorvel::DynamicQueueIOStream> Stream() const { return mStream; }

 private:
  // A ring of float samples with a fixed capacity (no allocation once sized).
  struct SampleRing {
    std::vector<float> data;
    size_t head = 0;
    size_t count = 0;
    void Reset(size_t capacity);
    bool Push(const float* samples, size_t n);  // false (nothing pushed) when it would overflow
    void Pop(float* out, size_t n);
    void Clear() { head = count = 0; }
  };
  // A ring of 320-sample blocks.
  struct BlockRing {
    std::vector<std::vector<float>> blocks;
    size_t head = 0;
    size_t count = 0;
    void Reset(size_t capacity);
    std::vector<float>* PushSlot();  // null when full
    std::vector<float>& Front() { return blocks[head]; }
    void PopFront();
    void Clear() { head = count = 0; }
  };

  static void ReaderConsumer(void* user, TransferEntry* entry, CVSSTATUS status);
  // Steps of StartRender under the render lock: null on success, else the
  // text to throw (the failure is logged).
  const char* StartLocked();
  // Undoes what a failed start began: engine worker and reader stopped
  // (without the render lock, which they may wait for), then the engine
  // closed and every pending entry back in the pool.
  void UndoFailedStart();
  // Expect the render lock held.
  void ReturnHeadPending();
  void ReturnAllPending();
  void SpeakerUseStarted();
  void SpeakerUseEnded();
  void Fill(BYTE* data, uint32_t bytes);

  corvash::CvsWinCoreAudioRender mEngine;
  std::unique_ptr<DataReader> mDataReader;
  corvash::CvsWinCriticalSection mRenderLock;
  PendingList mPendingList;
  SampleRing mAccumulator;
  BlockRing mBlockQueue;
  size_t mReadOffset = 0;       // bytes of the front block already played
  uint64_t mPlayedSamples = 0;  // samples played since the last pending entry went back
  std::atomic<bool> mSpeakerInUse{false};
  std::atomic<bool> mRenderStarted{false};
  // The speaker went since the last start: the capture's echo reference with it.
  std::atomic<bool> mReferenceLost{false};
  std::atomic<uint64_t> mCaptureStartsAtLoss{0};
  std::shared_ptr<Controller> mController;
  std::shared_ptr<quorvel::DynamicQueueIOStream> mStream;
  Denoiser mDenoiser;
  WavRecorder mSpeakerRecorder;
  VolumePinning mPinning{VolumePinning::Pipeline::Render};
  // Scratch of the reader and the worker, sized once.
  std::vector<float> mPiece;
  std::vector<int16_t> mPiece16;
  std::vector<float> mDumpCopy;
};
