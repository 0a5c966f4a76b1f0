// Common base of the capture and render pipelines: what both hold between a
// real endpoint and the virtual driver. The endpoint device, the endpoint's
// mix format adapted to 16000 Hz mono, the driver's sample format, the buffer
// time and the transfer-buffer pool; the steps that open the endpoint and
// initialise the WASAPI engine on it; the sample conversions of the data path.
//
// The set-up operations run on the thread that starts the pipeline, under the
// pipeline's own lock. ConvertToDriverFormat runs on the capture tick's
// thread, ConvertFromDriverFormat on the render data path's reader thread.
// The waits of the start steps (250 ms between engine attempts, 10 ms in the
// endpoint-name wait) go through a replaceable wait function.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/wasapi/EndpointSetup.h"
#include "media/AudioDeviceInfo.h"
#include "platform/audio/WaveFormat.h"
#include "support/CvsStatus.h"
#include "support/CvsWinCoreAudio.h"
#include "support/CvsWinCoreAudioCapture.h"
#include "support/CvsWinCoreAudioRender.h"

class PlxConsDeviceInterface;
class BufferPool;

class PlxWasapiBase {
 public:
  static constexpr uint32_t kSampleFormatInt16 = plx_wasapi::kDriverInt16;
  static constexpr uint32_t kSampleFormatInt32 = plx_wasapi::kDriverInt32;
  static constexpr uint32_t kSampleFormatFloat32 = plx_wasapi::kDriverFloat32;

  // Buffer time from option bs (milliseconds) x 1000.
  explicit PlxWasapiBase(PlxConsDeviceInterface& deviceInterface);
  // Deletes the pool (waits until none of its buffers is lent out), zeroes
  // the format and releases the endpoint device.
  virtual ~PlxWasapiBase();
  PlxWasapiBase(const PlxWasapiBase&) = delete;
  PlxWasapiBase& operator=(const PlxWasapiBase&) = delete;

  // Reads the endpoint's mix format into the wave format.
  CVSSTATUS InitWaveFormat();
  // Rewrites the wave format to 16000 Hz mono; eRender also clears the
  // channel mask of an extensible format, eCapture keeps it.
  void AdaptFormat(EDataFlow flow);
  // Replaces the pool by one for the current format and buffer time, filled
  // with option bc buffers. On failure the pool is empty ("AllocateBuffers()
  // failed, st=%X" logged).
  CVSSTATUS AllocateBuffers();

  // Float samples to the driver sample format (`bytes` of float input).
  void ConvertToDriverFormat(uint8_t* destination, const float* source, uint32_t bytes) const;
  // The driver's 32-bit samples to float, in place.
  void ConvertFromDriverFormat(uint8_t* buffer, uint32_t bytes) const;

  // Opens the selected endpoint into the endpoint device, waiting while
  // `running` is set for the selection to be active and for it not to be one
  // of the program's own (see plx_wasapi::OpenSelectedEndpoint). A failed
  // open is logged with the selection's name.
  CVSSTATUS OpenSelectedEndpoint(EDataFlow flow, const std::function<AudioDeviceInfo()>& selection,
                                 const std::atomic<bool>& running, plx_wasapi::OpenedEndpoint& opened);
  // The engine on the endpoint device with the adapted format and the buffer
  // time, under the render or the capture retry rule; an endpoint that has
  // left is not tried again.
  CVSSTATUS InitRenderEngine(corvash::CvsWinCoreAudioRender& engine);
  CVSSTATUS InitCaptureEngine(corvash::CvsWinCoreAudioCapture& engine);

  // Why the last start failed, for its supervisor: the restart's wait for
  // the selected device ran out (SelectionWaitedOut), or the endpoint it
  // opened has left since (EndpointLeft): the device is away, not at fault.
  bool SelectionWaitedOut() const { return mSelectionWaitedOut; }
  bool EndpointLeft() { return mDevice.Get() != nullptr && !plx_wasapi::EndpointActive(mDevice); }

  // The first report of a lost device in this start (the device's streams
  // each report the end); ResetInvalidationReport at each start.
  bool FirstInvalidationReport() { return !mInvalidationReported.exchange(true); }
  void ResetInvalidationReport() { mInvalidationReported = false; }

  // Replaces the waits of the start steps (tests).
  void SetWaitFunction(plx_wasapi::WaitFunction wait) { mWait = std::move(wait); }

  const WAVEFORMATEXTENSIBLE& WaveFormat() const { return mWaveFormat; }
  uint32_t DriverSampleFormat() const { return mDriverSampleFormat; }
  void SetDriverSampleFormat(uint32_t format) { mDriverSampleFormat = format; }
  uint32_t BufferTime() const { return mBufferTime; }
  BufferPool* Pool() const { return mBufferPool.get(); }
  corvash::CvsWinCoreAudioDevice& Device() { return mDevice; }

 protected:
  corvash::CvsWinCoreAudioDevice mDevice;
  PlxConsDeviceInterface& mDeviceInterface;
  WAVEFORMATEXTENSIBLE mWaveFormat{};
  uint32_t mDriverSampleFormat = 0;
  uint32_t mBufferTime = 0;  // microseconds
  std::unique_ptr<BufferPool> mBufferPool;
  plx_wasapi::WaitFunction mWait = plx_wasapi::SystemWait;
  bool mSelectionWaitedOut = false;
  std::atomic<bool> mInvalidationReported{false};
};
