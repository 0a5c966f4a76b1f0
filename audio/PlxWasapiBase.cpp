// The base's operations: the start steps of audio/wasapi/EndpointSetup.h on
// the base's own endpoint device, format, buffer time and pool.
#include "audio/PlxWasapiBase.h"

#include "audio/driver/BufferPool.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "audio/driver/PlxWire.h"
#include "core/AppConfig.h"
#include "support/LogPrintf.h"

PlxWasapiBase::PlxWasapiBase(PlxConsDeviceInterface& deviceInterface)
    : mDeviceInterface(deviceInterface), mBufferTime(gConfig.bs * 1000) {}

PlxWasapiBase::~PlxWasapiBase() {
  mBufferPool.reset();
  mWaveFormat = {};
  mDevice.Release();
}

CVSSTATUS PlxWasapiBase::InitWaveFormat() { return plx_wasapi::ReadMixFormat(mDevice, mWaveFormat); }

// Rewrites mWaveFormat in place, so InitWaveFormat has to come first; AllocateBuffers and the
// engine set-up come after, since they use the result.
void PlxWasapiBase::AdaptFormat(EDataFlow flow) { plx_wasapi::AdaptFormat(mWaveFormat, flow); }

CVSSTATUS PlxWasapiBase::AllocateBuffers() {
  mBufferPool.reset();  // waits until every entry of the previous start is back
  // Without the reset above, the new pool would be built while the old one still existed, because
  // the right-hand side is evaluated before the assignment.
  mBufferPool = std::make_unique<BufferPool>(
      mWaveFormat.Format.nChannels, PLX_BYTES_PER_SAMPLE,
      plx_wasapi::FramesPerBuffer(mBufferTime, mWaveFormat.Format.nSamplesPerSec));
  // A failure leaves mBufferPool non-null, so callers have to go by the returned status and not by
  // Pool().
  const CVSSTATUS st = mBufferPool->AllocateBuffers(gConfig.bc);
  if (st != CVSSTATUS_SUCCESS) LogPrintf(3, "AllocateBuffers() failed, st=%X", st);
  return st;
}

// The byte count is that of the float source, at 4 bytes a sample: 320 samples are 1280 bytes,
// whatever the driver's own format takes.
void PlxWasapiBase::ConvertToDriverFormat(uint8_t* destination, const float* source, uint32_t bytes) const {
  plx_wasapi::ConvertToDriverFormat(mDriverSampleFormat, destination, source, bytes);
}

void PlxWasapiBase::ConvertFromDriverFormat(uint8_t* buffer, uint32_t bytes) const {
  plx_wasapi::ConvertFromDriverFormat(buffer, bytes);
}

CVSSTATUS PlxWasapiBase::OpenSelectedEndpoint(EDataFlow flow, const std::function<AudioDeviceInfo()>& selection,
                                              const std::atomic<bool>& running, plx_wasapi::OpenedEndpoint& opened) {
  return plx_wasapi::OpenSelectedEndpoint(flow, mDevice, selection, running, mWait, opened);
}

CVSSTATUS PlxWasapiBase::InitRenderEngine(corvash::CvsWinCoreAudioRender& engine) {
  // The lambda is the single attempt that the retry rule repeats; it borrows the engine, and mWait
  // supplies the pauses.
  return plx_wasapi::InitWithRetry(
      plx_wasapi::RetryRule::Render, [&] { return engine.Init(mDevice, &mWaveFormat, mBufferTime); }, mWait);
}

CVSSTATUS PlxWasapiBase::InitCaptureEngine(corvash::CvsWinCoreAudioCapture& engine) {
  return plx_wasapi::InitWithRetry(
      plx_wasapi::RetryRule::Capture, [&] { return engine.Init(mDevice, &mWaveFormat, mBufferTime); }, mWait);
}
