// Construction, destruction, start and stop of the render pipeline, and its
// volume pinning.
#include "audio/render/QuorvelRender.h"

#include <stdexcept>

#include "audio/driver/PlxDeviceInterface.h"
#include "audio/driver/PlxWire.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "support/LogPrintf.h"

QuorvelRender::QuorvelRender(std::shared_ptr<Controller> controller, PlxConsDeviceInterface& deviceInterface)
    : PlxWasapiBase(deviceInterface),
      mController(std::move(controller)),
      mPiece(kPieceSamples),
      mPiece16(kPieceSamples) {
  mDenoiser.Create();
  mPinning.SetTarget(0.5f);
  mController->setSpeakerVolumeCallback([this](int percent) { SetVirtualSpeakerVolume(percent); });
  mStream = std::make_shared<quorvel::DynamicQueueIOStream>();
}

QuorvelRender::~QuorvelRender() {
  // First, so that no slider move reaches this object while it goes away
  // (clearing waits for a call in flight).
  mController->clearSpeakerVolumeCallback();
  StopRender();
  mPinning.Stop();
  mDenoiser.Destroy();
}

void QuorvelRender::SampleRing::Reset(size_t capacity) {
  data.assign(capacity, 0.0f);
  head = count = 0;
}

bool QuorvelRender::SampleRing::Push(const float* samples, size_t n) {
  if (count + n > data.size()) return false;
  const size_t capacity = data.size();
  size_t at = (head + count) % capacity;
  for (size_t i = 0; i < n; ++i) {
    data[at] = samples[i];
    if (++at == capacity) at = 0;
  }
  count += n;
  return true;
}

void QuorvelRender::SampleRing::Pop(float* out, size_t n) {
  const size_t capacity = data.size();
  for (size_t i = 0; i < n; ++i) {
    out[i] = data[head];
    if (++head == capacity) head = 0;
  }
  count -= n;
}

void QuorvelRender::BlockRing::Reset(size_t capacity) {
  blocks.assign(capacity, std::vector<float>(kBlockSamples, 0.0f));
  head = count = 0;
}

std::vector<float>* QuorvelRender::BlockRing::PushSlot() {
  if (count == blocks.size()) return nullptr;
  std::vector<float>* slot = &blocks[(head + count) % blocks.size()];
  ++count;
  return slot;
}

void QuorvelRender::BlockRing::PopFront() {
  head = (head + 1) % blocks.size();
  --count;
}

void QuorvelRender::ReaderConsumer(void* user, TransferEntry* entry, CVSSTATUS status) {
  auto* self = static_cast<QuorvelRender*>(user);
  if (status != CVSSTATUS_SUCCESS) {
    self->Pool()->ReturnBuffer(entry);
    return;
  }
  self->OnDataReaderBuffer(entry);
}

void QuorvelRender::StartRender() {
  mRenderLock.Enter();
  const char* failure = nullptr;
  try {
    failure = StartLocked();
  } catch (...) {
    mRenderLock.Leave();
    UndoFailedStart();
    throw;
  }
  mRenderLock.Leave();
  if (failure == nullptr) return;
  UndoFailedStart();
  throw std::runtime_error(failure);
}

const char* QuorvelRender::StartLocked() {
  mDenoiser.Reset();

  ResetInvalidationReport();
  plx_wasapi::OpenedEndpoint opened;
  CVSSTATUS st = OpenSelectedEndpoint(eRender, [this] { return mController->getSelectedSpeaker(); }, mRunning,
                                      opened);
  if (st != CVSSTATUS_SUCCESS) return "Failed to get the audio device (speaker).";
  LogPrintf(1, "Using audio render endpoint with Name: %ls - ID: %ls", opened.nameRead ? opened.name.c_str() : L"N/A",
            opened.idRead ? opened.id.c_str() : L"N/A");

  st = InitWaveFormat();
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "InitWaveFormat failed, status=%X.", st);
    return "Cannot init wave format.";
  }
  AdaptFormat(eRender);

  st = InitRenderEngine(mEngine);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "Init render failed, status=%X.", st);
    return "Init render failed.";
  }
  SetDriverSampleFormat(kSampleFormatInt32);

  const WAVEFORMATEXTENSIBLE& wf = WaveFormat();
  const PlxFilterDescriptor descriptor = PlxMakeRenderFilterDescriptor(
      wf.Format.nSamplesPerSec, wf.Format.nChannels, PlxChannelMaskOf(&wf.Format));
  st = mDeviceInterface.CreateFilter(descriptor);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "CreateFilter failed, status=%X.", st);
    return "Cannot create the filter.";
  }

  st = AllocateBuffers();
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "AllocateBuffers failed, status=%X.", st);
    return "Cannot allocate the buffers.";
  }
  BufferPool* pool = Pool();
  // Everything the reader can have in flight, as samples: the rings never overflow.
  const size_t poolSamples = pool->GetEntryCount() * pool->GetFramesPerBuffer() * pool->GetChannels();
  mAccumulator.Reset(poolSamples + kPieceSamples);
  mBlockQueue.Reset(poolSamples / kBlockSamples + 2);

  auto reader = std::make_unique<DataReader>(&mDeviceInterface, pool, pool->GetFramesPerBuffer());
  mDataReader = std::move(reader);  // the previous reader was stopped by StopRender
  mReadOffset = 0;
  mPlayedSamples = 0;
  st = mDataReader->Start(&QuorvelRender::ReaderConsumer, this);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "Start() failed, st=%X", st);
    return "Cannot start the data reader.";
  }

  st = mEngine.Start(this);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "Start render failed, status=%X.", st);
    mEngine.Close();
    return "Cannot start the render.";
  }

  mController->updateRenderDeviceStatus(true);
  mPinning.SetTarget(static_cast<float>(gConfig.spkvol.load()) / 100.0f);
  StartMonitoringDevice(kVirtualSpeakersName);
  mRenderStarted = true;
  LogPrintf(1, "Rendering has been started.");
  if (mReferenceLost.exchange(false)) {
    if (mController->captureStarts.load() == mCaptureStartsAtLoss) {
      mController->captureResetRequested.exchange(true);
    } else if (mController->captureWithoutEchoCanceller.load()) {
      // A capture start since the loss found no speaker for its echo canceller.
      mController->echoCancellerRebuildRequested.exchange(true);
    }
  }
  return nullptr;
}

void QuorvelRender::UndoFailedStart() {
  mEngine.Stop();
  if (mDataReader) mDataReader->Stop();
  corvash::CvsWinCriticalSectionLock lock(&mRenderLock);
  mEngine.Close();
  ReturnAllPending();
}

void QuorvelRender::StopRender() {
  mRenderStarted = false;
  mController->updateRenderDeviceStatus(false);
  mEngine.Stop();
  // The reader may be waiting for the render lock in OnDataReaderBuffer:
  // it is stopped (and joined) before the lock is taken.
  if (mDataReader) mDataReader->Stop();
  corvash::CvsWinCriticalSectionLock lock(&mRenderLock);
  mEngine.Close();
  ReturnAllPending();
  // What the reader queued after the speaker stopped playing (a lost device
  // stops it at once, the restart comes at the supervisor's next pass) was
  // never heard: the next start plays what the virtual speakers play then,
  // not that backlog, which would also stay on as added delay.
  mStream->Clear();
  mPinning.Stop();
  CVSSTATUS st = mDeviceInterface.AbortDataPath(PLX_DIRECTION_RENDER);
  if (st != CVSSTATUS_SUCCESS) LogPrintf(3, "AbortRenderStream failed, status=%X.", st);
  mDeviceInterface.Close();
  st = mDeviceInterface.OpenDeviceInterface();
  if (st != CVSSTATUS_SUCCESS) LogPrintf(3, "OpenDeviceInterface failed, status=%X.", st);
  LogPrintf(1, "Rendering has been stopped.");
}

size_t QuorvelRender::PendingEntryCount() {
  corvash::CvsWinCriticalSectionLock lock(&mRenderLock);
  return mPendingList.Count();
}

bool QuorvelRender::StartMonitoringDevice(const std::string& friendlyName) {
  return mPinning.StartMonitoringDevice(friendlyName);
}

void QuorvelRender::RetryVolumePinning() {
  // Not under the render lock, which the audio callbacks take: the caller's
  // thread is the one that starts and stops the render.
  if (mRenderStarted.load()) mPinning.RetryMonitoring(kVirtualSpeakersName);
}

void QuorvelRender::SetVirtualSpeakerVolume(int percent) { mPinning.SetVolumePercent(percent); }

void QuorvelRender::EnforceVolume(float level) { mPinning.EnforceVolume(level); }
