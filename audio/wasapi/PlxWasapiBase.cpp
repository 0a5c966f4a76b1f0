/*
 * Binds the endpoint set-up steps to the state a pipeline keeps: device, wave format, buffer time,
 * pool and wait function. Opening fills mDevice, from which InitWaveFormat reads the format, and
 * AdaptFormat rewrites that format in place. The pool is sized from the result and the engine is
 * initialised with it, so the open and the format steps come first.
 */
#include "audio/PlxWasapiBase.h"

#include <cstring>

#include "audio/driver/BufferPool.h"
#include "core/AppConfig.h"
#include "support/LogPrintf.h"

PlxWasapiBase::PlxWasapiBase(PlxConsDeviceInterface& deviceInterface)
    : mDeviceInterface(deviceInterface), mBufferTime(gConfig.bs * 1000u) {}

PlxWasapiBase::~PlxWasapiBase() {
  // Members are destroyed only after this body, so the pool is dropped explicitly to go before the
  // device is released.
  mBufferPool.reset();
  std::memset(&mWaveFormat, 0, sizeof mWaveFormat);
  mDevice.Release();
}

CVSSTATUS PlxWasapiBase::InitWaveFormat() { return plx_wasapi::ReadMixFormat(mDevice, mWaveFormat); }

void PlxWasapiBase::AdaptFormat(EDataFlow flow) { plx_wasapi::AdaptFormat(mWaveFormat, flow); }

CVSSTATUS PlxWasapiBase::AllocateBuffers() {
  const uint32_t channels = mWaveFormat.Format.nChannels;
  // A block align of 4 with one channel gives 4 bytes per sample; a zeroed format gives 0 instead
  // of dividing by zero.
  const uint32_t bytesPerSample = channels != 0 ? mWaveFormat.Format.nBlockAlign / channels : 0;
  const uint32_t frames = plx_wasapi::FramesPerBuffer(mBufferTime, mWaveFormat.Format.nSamplesPerSec);
  // The previous pool goes once all of its buffers are back.
  mBufferPool = std::make_unique<BufferPool>(channels, bytesPerSample, frames);
  const CVSSTATUS st = mBufferPool->AllocateBuffers(gConfig.bc);
  if (st != CVSSTATUS_SUCCESS) LogPrintf(3, "AllocateBuffers() failed, st=%X", st);
  return st;
}

void PlxWasapiBase::ConvertToDriverFormat(uint8_t* destination, const float* source, uint32_t bytes) const {
  plx_wasapi::ConvertToDriverFormat(mDriverSampleFormat, destination, source, bytes);
}

void PlxWasapiBase::ConvertFromDriverFormat(uint8_t* buffer, uint32_t bytes) const {
  plx_wasapi::ConvertFromDriverFormat(buffer, bytes);
}

CVSSTATUS PlxWasapiBase::OpenSelectedEndpoint(EDataFlow flow, const std::function<AudioDeviceInfo()>& selection,
                                              const std::atomic<bool>& running, plx_wasapi::OpenedEndpoint& opened) {
  const CVSSTATUS st = plx_wasapi::OpenSelectedEndpoint(flow, mDevice, selection, running, mWait, opened);
  // Written on every open, so a later open that finds the device clears the mark of an earlier
  // wait.
  mSelectionWaitedOut = opened.absent;
  // A device that stayed away was said by the wait; no open was tried.
  if (st != CVSSTATUS_SUCCESS && !opened.absent)
    LogPrintf(3, "GetWasapiDevice(%ls) failed with st=%X", opened.selected.name.c_str(), st);
  return st;
}

// With 40 pauses of 250 ms between 41 attempts, an endpoint that stays invalidated holds the
// caller for about 10 s, unless EndpointLeft ends the retries sooner.
CVSSTATUS PlxWasapiBase::InitRenderEngine(corvash::CvsWinCoreAudioRender& engine) {
  return plx_wasapi::InitWithRetry(
      plx_wasapi::RetryRule::Render, [&] { return engine.Init(mDevice, &mWaveFormat, mBufferTime); }, mWait,
      [this] { return EndpointLeft(); });
}

CVSSTATUS PlxWasapiBase::InitCaptureEngine(corvash::CvsWinCoreAudioCapture& engine) {
  return plx_wasapi::InitWithRetry(
      plx_wasapi::RetryRule::Capture, [&] { return engine.Init(mDevice, &mWaveFormat, mBufferTime); }, mWait,
      [this] { return EndpointLeft(); });
}
