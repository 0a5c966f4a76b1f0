// The render pipeline's data path: the reader's consumer, the fill of each
// device buffer with use detection, and the engine's error report.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "audio/driver/PlxDeviceInterface.h"
#include "audio/driver/PlxWire.h"
#include "audio/endpoints/AudioSessions.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "platform/audio/AudioClient.h"
#include "audio/render/QuorvelRender.h"
#include "support/LogPrintf.h"

void QuorvelRender::OnDataReaderBuffer(TransferEntry* entry) {
  if (!mRenderStarted) {
    Pool()->ReturnBuffer(entry);
    return;
  }
  corvash::CvsWinCriticalSectionLock lock(&mRenderLock);
  mPendingList.Append(entry);
  uint8_t* bytes = entry->GetBuffer().GetData();
  const uint32_t length = entry->GetBytesTransferred() & ~3u;
  ConvertFromDriverFormat(bytes, length);
  // The rings were sized for every entry the pool holds, so this always fits.
  mAccumulator.Push(reinterpret_cast<const float*>(bytes), length / sizeof(float));
  const bool denoise = mController->speakerProcessingEnabled.load();
  while (mAccumulator.count >= kPieceSamples) {
    mAccumulator.Pop(mPiece.data(), kPieceSamples);
    if (denoise) {
      for (uint32_t i = 0; i < kPieceSamples; ++i)
        mPiece16[i] = static_cast<int16_t>(static_cast<double>(mPiece[i]) * 32767.0);
      mDenoiser.Process(mPiece16.data(), mPiece16.data());
      for (uint32_t i = 0; i < kPieceSamples; ++i)
        mPiece[i] = static_cast<float>(static_cast<double>(mPiece16[i]) / 32767.0);
    }
    mStream->Write(mPiece);
  }
}

void QuorvelRender::ReturnHeadPending() {
  if (TransferEntry* head = mPendingList.PopHead()) Pool()->ReturnBuffer(head);
}

void QuorvelRender::ReturnAllPending() {
  while (TransferEntry* head = mPendingList.PopHead()) Pool()->ReturnBuffer(head);
}

void QuorvelRender::SpeakerUseStarted() {
  LogPrintf(1, "Virtual spk is being used.");
  LogPrintf(1, "Searching for applications that are using: %s", kVirtualSpeakersName);
  IMMDevice* device = FindEndpointByFriendlyName(eRender, kVirtualSpeakersName);
  LogAudioSessions(device, kVirtualSpeakersName);
  if (device) device->Release();
  if (gConfig.d) {
    LogPrintf(1, "Recording of speaker audio started");
    mSpeakerRecorder.Start();
  }
}

void QuorvelRender::SpeakerUseEnded() {
  LogPrintf(1, "Virtual spk is no longer used.");
  if (gConfig.d) {
    LogPrintf(1, "Recording of speaker audio has been stopped");
    mSpeakerRecorder.recording = false;
    mSpeakerRecorder.Save(WavRecorder::TimeStampedName("loudspeaker.wav"), true);
  }
  mStream->Clear();
  mAccumulator.Clear();
  mBlockQueue.Clear();
  mReadOffset = 0;
  mPlayedSamples = 0;
  ReturnAllPending();
}

void QuorvelRender::Fill(BYTE* data, uint32_t bytes) {
  uint32_t remaining = bytes;
  BYTE* out = data;
  while (remaining > 0) {
    while (mStream->Available() >= kBlockSamples) {
      std::vector<float>* block = mBlockQueue.PushSlot();
      if (block == nullptr) break;  // the queue holds all the pool can feed
      mStream->Read(*block);
    }
    if (mBlockQueue.count == 0) {
      ReturnHeadPending();
      std::memset(out, 0, remaining);
      return;
    }
    const size_t size = kBlockSamples * sizeof(float);
    const size_t available = mReadOffset < size ? size - mReadOffset : size;
    const size_t from = mReadOffset < size ? mReadOffset : 0;
    const size_t n = std::min<size_t>(remaining, available);
    std::memcpy(out, reinterpret_cast<const BYTE*>(mBlockQueue.Front().data()) + from, n);
    mReadOffset = from + n;
    mPlayedSamples += n / 4;
    // Each entry goes back once as many samples as it brought have been
    // played: 160 with the default 10 ms buffers, fewer with shorter buffers
    // or reads the device completed with less. Counted in fixed 160-sample
    // steps, smaller entries would go back more slowly than they are played
    // and the reader would run dry. Without a pending entry the count goes
    // on in 160-sample steps.
    for (;;) {
      const TransferEntry* head = mPendingList.Head();
      const uint64_t worth = head != nullptr ? head->GetBytesTransferred() / sizeof(float) : kPieceSamples;
      if (mPlayedSamples < worth) break;
      ReturnHeadPending();
      mPlayedSamples -= worth;
    }
    if (n == available) {
      mBlockQueue.PopFront();
      mReadOffset = 0;
    }
    out += n;
    remaining -= static_cast<uint32_t>(n);
  }
}

void QuorvelRender::FillBuffer(BYTE* data, uint32_t frames) {
  corvash::CvsWinCriticalSectionLock lock(&mRenderLock);
  const uint32_t bytes = frames * WaveFormat().Format.nBlockAlign;
  PlxStreamStatus status{};
  const bool inUse = mDeviceInterface.GetStreamState(PLX_DIRECTION_RENDER, &status) != CVSSTATUS_SUCCESS ||
                     status.streamState == static_cast<uint32_t>(PlxStreamState::Streaming);
  const bool wasInUse = mSpeakerInUse.load();
  if (!wasInUse && inUse) {
    SpeakerUseStarted();
    mSpeakerInUse = true;
  } else if (wasInUse && !inUse) {
    SpeakerUseEnded();
    mSpeakerInUse = false;
  } else {
    mSpeakerInUse = inUse;
  }
  if (!inUse) {
    // An entry the reader hands over after the use ended (its read completed
    // just before) would otherwise wait for the next use: nothing plays it.
    ReturnAllPending();
    std::memset(data, 0, static_cast<size_t>(frames) * 4);
    mController->renderMicCheckPlayback(reinterpret_cast<float*>(data), frames);
    return;
  }
  Fill(data, bytes);
  mController->renderMicCheckPlayback(reinterpret_cast<float*>(data), frames);
  if (gConfig.d) {
    const float* samples = reinterpret_cast<const float*>(data);
    mDumpCopy.assign(samples, samples + frames);
    mSpeakerRecorder.Append(mDumpCopy);
  }
}

void QuorvelRender::Error(HRESULT hr) {
  if (hr != AUDCLNT_E_DEVICE_INVALIDATED) {
    LogPrintf(3, "QuorvelRender::Error hr=%X.", static_cast<unsigned>(hr));
    return;
  }
  // Once per start: the streams of this render, and of one being stopped
  // for the restart asked, report the same end.
  if (!mRunning || !FirstInvalidationReport()) return;
  LogPrintf(1, "The speaker device has been invalidated, requesting render restart.");
  // The echo canceller's reference went with the speaker: the capture starts
  // again once the render has a speaker again (StartLocked), unless a capture
  // start has begun since by itself. Noted before the restart is asked, so
  // that the start it leads to finds the loss whole.
  mCaptureStartsAtLoss = mController->captureStarts.load();
  mReferenceLost = true;
  mController->renderResetRequested.exchange(true);
}
