// Call tracking of the capture pipeline: the start and end of a call with
// its statistics, the buffer reset and the WAV dumps of a call.
#include <algorithm>
#include <string>
#include <utility>

#include "audio/capture/QuorvelCapture.h"
#include "audio/dmo/VoiceDMO.h"
#include "audio/endpoints/AudioSessions.h"
#include "core/AppConfig.h"
#include "core/Controller.h"
#include "support/LogPrintf.h"

// Turns two usage flags, another application on the virtual microphone and the mic check, into
// call starts and ends by comparing each with its previous value. A start asks for the stream,
// empties the buffers, arms the recorders and takes the time; an end asks for the stream's stop,
// logs the playout figures, saves the dumps and works out the duration. The buffers and per-call
// flags used here belong to the tick thread under mTickMutex, while the network statistics run
// later on the stream control thread. A requested reset or a return of the network also empties
// the buffers, in or out of a call.
void QuorvelCapture::OnVirtualMicUsageChanged(bool inUse) {
  const bool micCheck = mController->micCheckCapturing.load();
  // Each exchange stores the new state and yields the old one in a single step, so a change is
  // seen once and a repeat with the same values does nothing.
  const bool wasInUse = mVirtualMicInUse.exchange(inUse);
  const bool wasRecording = mMicCheckRecording.exchange(micCheck);
  const bool appStarted = inUse && !wasInUse;
  const bool checkStarted = micCheck && !wasRecording;
  const bool appEnded = wasInUse && !inUse;
  const bool checkEnded = wasRecording && !micCheck;

  // Ends are handled before starts. If the application leaves in the pass where a mic check
  // begins, CallEnded(false) closes the first call and CallStarted(true) opens the next.
  if (appEnded || checkEnded) {
    CallEnded(checkEnded && !appEnded);
    // The other use goes on: it is a call of its own from here.
    if (inUse || micCheck) CallStarted(micCheck && !inUse ? true : checkStarted);
  } else if (appStarted || checkStarted) {
    CallStarted(checkStarted);
  }

  // Tested after the call handling because a call start has already reset the buffers and cleared
  // this flag, which spares a second reset.
  if (mResetRequested.load()) ResetBuffers();
  const bool online = mOnline.load();
  if (online != mPreviousOnline.load() && online) {
    LogPrintf(1, "Network connection recovered. Resetting buffers...");
    ResetBuffers();
  }
  mPreviousOnline = online;
}

void QuorvelCapture::CallStarted(bool byMicCheck) {
  std::shared_ptr<quorvel_streamer::AudioStreamer> client = Client();
  // Only model type 1 opens a stream; the request goes to the stream control thread, so the tick
  // does not wait on the network.
  if (mController->getModelType() == 1) mStreamControl.Start(client);
  mWatchedClient = nullptr;  // a new stream: the reply watch begins again
  mCallStreamed = false;
  LogPrintf(1, byMicCheck ? "Virtual mic is being used (mic test recording started)."
                          : "Virtual mic is being used (by another application).");
  LogPrintf(1, "Searching for applications that are using: %s", kVirtualMicName);
  IMMDevice* device = FindEndpointByFriendlyName(eCapture, kVirtualMicName);
  LogAudioSessions(device, kVirtualMicName);
  if (device) device->Release();
  ResetBuffers();
  if (gConfig.d) {
    LogPrintf(1, "Recording of sent and received audio has been started");
    mMicRecorder.Start();
    mSentRecorder.Start();
    mReceivedRecorder.Start();
  }
  // Taken after the session search and the reset, so their time is not counted in the call's
  // duration.
  mCallStart = std::chrono::steady_clock::now();
  mVoiceTime = 0;
}

void QuorvelCapture::CallEnded(bool byMicCheck) {
  // The stop waits for the client's worker, which may wait on the network:
  // the stream control thread does it, and then reports the network
  // statistics of a call that streamed (other calls have none).
  const bool streamed = std::exchange(mCallStreamed, false);
  StreamControl::AfterStop report;
  // The callback keeps a bare this, so the pipeline must still exist when the stop has finished.
  if (streamed) report = [this](quorvel_streamer::AudioStreamer& client) { ReportNetworkStats(client); };
  mStreamControl.Stop(Client(), std::move(report));
  mInputPlayer.Rewind();
  mFirstPacketSent = false;
  mActive = false;
  LogPrintf(1, byMicCheck ? "Virtual mic is no longer used (mic test recording stopped)."
                          : "Virtual mic is no longer used (by another application).");

  LogPrintf(1, "--- Latency Statistics ---");
  // Statistics and histogram are read before the Reset below, which prepares the buffer for the
  // next call.
  const SmartAudioBuffer::LatencyStats stats = mPlayout->GetLatencyStats();
  LogPrintf(1, "Playout Min Latency: %.2f ms", static_cast<double>(static_cast<float>(stats.minMs)));
  LogPrintf(1, "Playout Max Latency: %.2f ms", static_cast<double>(static_cast<float>(stats.maxMs)));
  LogPrintf(1, "Playout Average Latency: %.2f ms", static_cast<double>(static_cast<float>(stats.meanMs)));
  LogPrintf(1, "Playout Std Dev Latency: %.2f ms", static_cast<double>(static_cast<float>(stats.stddevMs)));
  LogPrintf(1, "--- Playout Latency Histogram ---");
  std::string histogram;
  mPlayout->GetHistogramReport(histogram);
  LogPrintf(1, "%s", histogram.c_str());
  mPlayout->Reset();

  if (!streamed) LogPrintf(1, "No network stats for microphone path");

  SaveDumps();
  mFrames.UpdateHangover(true);  // back to the full hangover (option vf)

  mCallEnd = std::chrono::steady_clock::now();
  const float duration = std::chrono::duration<float>(mCallEnd - mCallStart).count();
  LogPrintf(1, "Call duration: %.2f seconds", static_cast<double>(duration));
  // Guards the division. With 30 s of voice in a 120 s call the log shows 25.00; the cap holds the
  // figure at 100.
  if (duration > 0) {
    LogPrintf(1, "Agent voice activity: %.2f",
              static_cast<double>(std::min(100.0f, mVoiceTime * 100.0f / duration)));
  }
}

// Works on the client that was stopped, since a reconnect may have swapped the current one by now.
void QuorvelCapture::ReportNetworkStats(quorvel_streamer::AudioStreamer& client) {
  const char* rule = "====================================================";
  LogPrintf(1, "%s", rule);
  LogPrintf(1, "======= TX Network Stats for Microphone Path =======");
  LogPrintf(1, "%s", rule);
  client.LogTxNetworkStats();
  LogPrintf(1, "%s", rule);
  LogPrintf(1, "======= RX Network Stats for Microphone Path =======");
  LogPrintf(1, "%s", rule);
  client.LogRxNetworkStats();
  UpdateSignalQuality();
}

void QuorvelCapture::ResetBuffers() {
  // At 0.0625 ms a sample, a 320-sample frame left here counts as 20 ms of delay.
  if (!mAccumulation.empty()) {
    LogPrintf(1, "Clearing accumulation buffer. Current audio latency: %.2f ms",
              static_cast<double>(mAccumulation.size()) * 0.0625);
    mAccumulation.clear();
    mAccumulationShed.Restart();
  }
  if (!mMicInput.empty()) {
    LogPrintf(1, "Clearing mic input buffer. Current audio latency: %.2f ms",
              static_cast<double>(mMicInput.size()) * 0.0625);
    mMicInput.clear();
  }
  mPlayout->Reset();
  ReturnPendingBuffers();
  if (std::shared_ptr<VoiceDMO> dmo = CurrentDmo()) {
    uint64_t samples = 0;
    // Pulls until the DMO has nothing left, so old audio does not open the next call. Lengths are
    // bytes of 16-bit samples: 640 bytes add 320 samples, or 20 ms.
    for (;;) {
      BYTE* data = nullptr;
      DWORD length = 0;
      dmo->ProcessOutput(data, length);
      if (data == nullptr || length == 0) break;
      samples += length / 2;
    }
    if (samples > 0) {
      LogPrintf(1, "Clearing DMO buffer. Current audio latency: %.2f ms", static_cast<double>(samples) * 0.0625);
    }
  }
  mResetRequested = false;
}

void QuorvelCapture::SaveDumps() {
  if (!gConfig.d) return;
  LogPrintf(1, "Recording of sent and received audio has been stopped");
  // All three recorders are switched off before the first file is written, so the recordings end
  // together.
  mMicRecorder.recording = false;
  mSentRecorder.recording = false;
  mReceivedRecorder.recording = false;
  mMicRecorder.Save(WavRecorder::TimeStampedName("microphone.wav"), true);
  mSentRecorder.Save(WavRecorder::TimeStampedName("txaudio.wav"), true);
  mReceivedRecorder.Save(WavRecorder::TimeStampedName("rxaudio.wav"), true);
}
