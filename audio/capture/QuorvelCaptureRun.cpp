// The capture run loop, the start and stop of capture on the selected
// microphone, the device-error callback and the destructor.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "audio/WaitSeam.h"
#include "audio/capture/QuorvelCapture.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "audio/driver/PlxWire.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "core/StopEvents.h"
#include "platform/audio/AudioClient.h"
#include "platform/system/SystemNames.h"
#include "platform/win32/Handles.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/Synch.h"
#include "platform/win32/Time.h"
#include "support/LogPrintf.h"

namespace {
int64_t NowPerformanceMs() {
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart > 0 ? count.QuadPart * 1000 / frequency.QuadPart : 0;
}
constexpr int kPassMs = 500;
constexpr double kLatencyWarningMs = 800.0;
}  // namespace

QuorvelCapture::~QuorvelCapture() {
  // First, so that no slider move reaches this object while it goes away
  // (clearing waits for a call in flight).
  mController->clearMicVolumeCallback();
  mRunning = false;
  if (mNotifier) mNotifier->Notify();
  if (mConnectionThread.joinable()) mConnectionThread.join();
  if (mStatusThread.joinable()) mStatusThread.join();
  if (mHealthThread.joinable()) mHealthThread.join();
  StopCapture();
  // No tick asks any more: the stops and reports asked so far are carried out.
  mStreamControl.Shutdown();
  ForgetTimerCallbacks();
  mDeviceInterface.Close();
  WSACleanup();
}

void QuorvelCapture::Run() {
  // A stop seen by an earlier run was taken by it: this run waits for its own.
  stop_events::Forget(eCapture);
  mLastLatencyLogMs = NowPerformanceMs();
  try {
    StartCapture();
  } catch (...) {
    // What the failed start began (monitor, writer, pinning, DMO) goes now,
    // so that the next Run starts afresh.
    StopCapture();
    throw;
  }
  mRunning = true;
  mConnectionThread = win32_standin::StartThread(&QuorvelCapture::ConnectionThread, this);
  mStatusThread = win32_standin::StartThread(&QuorvelCapture::StatusThread, this);

  std::exception_ptr failure;
  while (mRunning.load()) {
    if (mController->captureResetRequested.exchange(false)) {
      LogPrintf(1, "Modifications have been detected, resetting the capture.");
      StopCapture();
      try {
        StartCapture();
      } catch (...) {
        failure = std::current_exception();
        break;
      }
      mController->deviceSelectionPending = false;
    }
    // The speakers came back after this capture started without them: its
    // echo canceller is built again on them, without a restart.
    if (mController->echoCancellerRebuildRequested.exchange(false) && mController->captureWithoutEchoCanceller.load()) {
      LogPrintf(1, "The speakers are back: rebuilding the echo canceller.");
      RebuildVoiceDmo();
    }
    RetryVolumePinning();

    const DWORD passMs = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wait_seam::Real(std::chrono::milliseconds(kPassMs)))
            .count());
    const DWORD wait = stop_events::Wait(eCapture, std::max<DWORD>(passMs, 1));
    if (wait == WAIT_FAILED) wait_seam::Sleep(std::chrono::milliseconds(kPassMs));
    if (wait == WAIT_OBJECT_0) {
      LogPrintf(1, "Stopping because the event triggered (microphone).");
      mRunning = false;
      break;
    }

    const auto now = wait_seam::Now();
    if (!mLastLatencyWarning) mLastLatencyWarning = now;
    if (now - *mLastLatencyWarning >= std::chrono::seconds(60)) {
      double micInputMs = 0, accumulationMs = 0;
      {
        std::lock_guard<std::mutex> tick(mTickMutex);
        micInputMs = static_cast<double>(mMicInput.size()) * 0.0625;
        accumulationMs = static_cast<double>(mAccumulation.size()) * 0.0625;
      }
      const double playoutMs = mPlayout->GetBufferedMs();
      bool warned = false;
      if (micInputMs > kLatencyWarningMs) {
        LogPrintf(2, "WARNING! Mic input buffer audio latency: %.2f ms", micInputMs);
        warned = true;
      }
      if (playoutMs > kLatencyWarningMs) {
        LogPrintf(2, "WARNING! Mic output buffer audio latency: %.2f ms", playoutMs);
        warned = true;
      }
      if (accumulationMs > kLatencyWarningMs) {
        LogPrintf(2, "WARNING! Accumulation buffer audio latency: %.2f ms", accumulationMs);
        warned = true;
      }
      if (warned) mLastLatencyWarning = now;
    }

    LogNetworkLatency(false);
    UpdateSignalQuality();
  }

  mRunning = false;
  StopCapture();
  mNotifier->Notify();
  if (mStatusThread.joinable()) mStatusThread.join();
  if (mConnectionThread.joinable()) mConnectionThread.join();
  if (failure) std::rethrow_exception(failure);
}

void QuorvelCapture::StartCapture() {
  std::lock_guard<std::mutex> device(mDeviceMutex);
  StartCaptureLocked();
}

void QuorvelCapture::StartCaptureLocked() {
  // Counted as it begins: a start still waiting for its microphone builds its
  // echo canceller on the speaker of the moment it gets there.
  ++mController->captureStarts;
  mNetworkMonitor.Start([this](bool online) {
    LogPrintf(1, online ? "Network state: Computer is online" : "Network state: Computer is offline");
    mOnline = online;
  });
  mFrames.ResetDenoisers();

  ResetInvalidationReport();
  plx_wasapi::OpenedEndpoint opened;
  CVSSTATUS st = OpenSelectedEndpoint(eCapture, [this] { return mController->getSelectedMicrophone(); }, mRunning,
                                      opened);
  if (st != CVSSTATUS_SUCCESS) throw std::runtime_error("Failed to get the audio device (microphone).");
  LogPrintf(1, "Using audio capture endpoint with Name: %ls - ID: %ls",
            opened.nameRead ? opened.name.c_str() : L"N/A", opened.idRead ? opened.id.c_str() : L"N/A");

  st = InitWaveFormat();
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "InitWaveFormat failed, status=%X.", st);
    throw std::runtime_error("Cannot init wave format.");
  }
  AdaptFormat(eCapture);

  st = InitCaptureEngine(mEngine);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "Init capture failed, status=%X.", st);
    mEngine.Close();
    throw std::runtime_error("Init capture failed.");
  }
  const WAVEFORMATEXTENSIBLE& wf = WaveFormat();
  mNeedsConversion = !(wf.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wf.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  SetDriverSampleFormat(kSampleFormatInt32);

  st = AllocateBuffers();
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "AllocateBuffers failed, status=%X.", st);
    mEngine.Close();
    throw std::runtime_error("Cannot allocate the buffers.");
  }
  mPacketScratch.assign(std::max<uint32_t>(mEngine.GetNumBufferFrames(), kFrameSamples) * 2, 0.0f);

  mWriter = std::make_unique<DataWriter>(&mDeviceInterface, Pool(), Pool()->GetFramesPerBuffer());
  st = mWriter->Start(&QuorvelCapture::GetFilledBufferCallback, this);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "Start() failed, st=%X", st);
    mEngine.Close();
    throw std::runtime_error("Cannot start the data writer.");
  }

  BuildVoiceDmo();

  mPinning.SetTarget(static_cast<float>(gConfig.micvol.load()) / 100.0f);
  StartMonitoringDevice(kVirtualMicName);

  st = mEngine.Start(this);
  if (st != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "Start capture failed, status=%X.", st);
    mEngine.Close();
    throw std::runtime_error("Cannot start the capture.");
  }
  mController->updateCaptureDeviceStatus(true);

  LogPrintf(1, "Playout buffer, min latency : %u ms", gConfig.minb * 20);
  LogPrintf(1, "Playout buffer, target latency : %u ms", gConfig.b * 20);
  LogPrintf(1, "Playout buffer, max latency : %u ms", gConfig.maxb * 20);

  StartTimer(false);
  mCapturing = true;
  LogPrintf(1, "Capturing has been started.");
}

void QuorvelCapture::StopCapture() {
  mCapturing = false;
  mController->updateCaptureDeviceStatus(false);
  // Without any lock: a timer call or a WASAPI-driven tick may be waiting
  // for the device mutex inside the usage query.
  KillTimer();
  mEngine.Stop();
  // Pass the tick mutex once: a tick that was running has ended, and any
  // later one finds capturing clear and queues nothing.
  { std::lock_guard<std::mutex> tick(mTickMutex); }

  std::lock_guard<std::mutex> device(mDeviceMutex);
  if (mWriter) mWriter->Stop();
  mEngine.Close();
  ReturnPendingBuffers();
  mPinning.Stop();
  const CVSSTATUS st = mDeviceInterface.AbortDataPath(PLX_DIRECTION_CAPTURE);
  if (st != CVSSTATUS_SUCCESS) LogPrintf(3, "AbortCaptureStream failed, status=%X.", st);
  ReleaseDmo();  // no tick runs any more (the tick lock was passed): the DMO goes here
  mNetworkMonitor.Stop();
  LogPrintf(1, "Capturing has been stopped.");
}

void QuorvelCapture::Error(HRESULT hr) {
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
    // Once per capture: its other streams, and the ones stopped for the
    // restart asked, report the same end.
    if (mRunning.load() && FirstInvalidationReport()) {
      LogPrintf(1, "The microphone device has been invalidated, requesting capture restart.");
      mController->captureResetRequested = true;
    }
    return;
  }
  LogPrintf(3, "QuorvelCapture::Error hr=%X.", static_cast<unsigned>(hr));
}
