// The state shared by the user interface and the audio threads.
//
// Locks: the microphone, speaker, model-name and model-type mutexes, the
// mic-check player mutex and the callback mutex are each taken alone, never
// two at once; no callback or forwarded call runs while one is held (the log
// lines of setModelName and selectMicrophone excepted). Callbacks are copied
// under the callback mutex and called after it is released.
//
// micCheckProcessingMutex is outermost: processMicCheckRecording holds it
// from saving the recordings to the end of the uploads (one processing at a
// time), and the voice-conversion callbacks run under it; nothing that runs
// under it takes it again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "media/AudioDeviceInfo.h"
#include "media/WavPlayer.h"
#include "media/WavRecorder.h"
#include "core/AppInterface.h"
#include "platform/win32/WinTypes.h"

// One voice's end in a mic check, reported whether it converted or not.
struct VoiceConversionResult {
  int check = 0;      // the mic check's number (Controller::beginMicCheck)
  size_t voice = 0;   // the voice's place in the voice list
  std::string file;   // its sample: the voice's name followed by ".wav"
  long code = 0;      // the reply's HTTP status; 0 when no reply came
  bool converted() const { return code == 200; }
};

class Controller {
 public:
  // Creates the named auto-reset stop events (core/StopEvents.h); an existing
  // event of that name is opened.
  // Throws std::runtime_error when one cannot be created.
  Controller(IQuorvelApp* application, HINSTANCE instance, bool modelFromCommandLine);
  virtual ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  void setModelName(const std::string& name);
  void setModelType(int32_t type);
  int32_t getModelType();

  void selectMicrophone(const AudioDeviceInfo& device);
  AudioDeviceInfo getSelectedMicrophone();
  AudioDeviceInfo getSelectedSpeaker();

  void setNetworkPerformanceScore(int score);
  void updateCaptureDeviceStatus(bool started);
  void updateRenderDeviceStatus(bool started);

  // Render thread, once per buffer: plays the mic-check player while a
  // playback runs and reports its end once.
  void renderMicCheckPlayback(float* output, size_t count);
  // Results frame: load `file` and start playing it / stop the playback
  // (a stopped playback is not reported). The file is read before the player
  // mutex is taken, so the render thread never waits on the disk.
  bool startMicCheckPlayback(const std::string& file);
  void stopMicCheckPlayback();

  // Mic check (on threads of their own; see the mic-check notes).
  // beginMicCheck numbers a new mic check (the recording frame, when the
  // user stops the recording, before the processing starts); the reports of
  // its voices carry the number, so that a later check can tell them from
  // its own. latestMicCheck is the newest number (0 before the first).
  int beginMicCheck() { return ++mMicCheckNumber; }
  int latestMicCheck() const { return mMicCheckNumber.load(); }
  // Saves the recordings and uploads them. Every voice reports its end once
  // through the voice-conversion callback, converted or not; a recording
  // that cannot be saved ends the check there (nothing is uploaded).
  void processMicCheckRecording(int check);
  void requestSpeakerEmbedding(const std::string& recordingPath);
  void sendMicCheckRecording(const std::string& recordingPath, int check);
  // True means failure; `out` is then empty.
  static bool loadSpeakerEmbedding(std::vector<float>& out);
  static bool embeddingExists();

  // Country lookup: never fails; worst result an empty string.
  static std::string getCountryCode();
  static std::string getLocaleCountryCode();

  // Callback slots. Each owner fills its slot and clears it when it goes
  // away; clearing waits until no call of that slot is running.
  void setMicVolumeCallback(std::function<void(int)> callback);
  void setSpeakerVolumeCallback(std::function<void(int)> callback);
  void setMicCheckPlaybackDoneCallback(std::function<void()> callback);
  void setVoiceConversionResultCallback(std::function<void(const VoiceConversionResult&)> callback);
  void clearMicVolumeCallback() { setMicVolumeCallback(nullptr); }
  void clearSpeakerVolumeCallback() { setSpeakerVolumeCallback(nullptr); }
  void clearMicCheckCallbacks();
  // Call a slot when filled (returns whether it was).
  bool callMicVolumeCallback(int level);
  bool callSpeakerVolumeCallback(int level);

  // Fields (see the state notes for who writes each).
  std::mutex microphoneMutex;
  std::vector<AudioDeviceInfo> microphones;
  AudioDeviceInfo selectedMicrophone;
  std::mutex speakerMutex;
  std::vector<AudioDeviceInfo> speakers;
  AudioDeviceInfo selectedSpeaker;
  std::mutex modelNameMutex;
  std::string modelName;
  std::mutex modelTypeMutex;
  int32_t modelType = 0;  // 0 denoise, 1 accent

  HANDLE stopCaptureEvent = nullptr;
  HANDLE stopRenderEvent = nullptr;

  std::atomic<bool> applicationReady{false};
  std::atomic<bool> captureResetRequested{false};
  std::atomic<bool> renderResetRequested{false};
  // Capture starts begun so far: the render asks for a capture restart after
  // its speaker went only when no capture start has begun since (one that
  // has takes the speaker of its time as its echo reference).
  std::atomic<uint64_t> captureStarts{0};
  // The capture runs without its echo canceller (it could not be built: its
  // speaker was away, for one); the render, back on a speaker, then asks for
  // the canceller to be built again rather than for a capture restart.
  std::atomic<bool> captureWithoutEchoCanceller{false};
  std::atomic<bool> echoCancellerRebuildRequested{false};
  std::atomic<bool> serverChangeRequested{false};
  std::atomic<bool> microphoneProcessingEnabled{true};
  std::atomic<bool> speakerProcessingEnabled{true};
  std::atomic<bool> micCheckCapturing{false};
  std::atomic<bool> deviceSelectionPending{false};
  std::atomic<int32_t> networkPerformanceScore{-1};
  std::atomic<bool> micCheckPlaybackFinished{true};
  std::atomic<bool> micCheckPlaybackNotify{true};

  WavRecorder micCheckRawRecorder;
  WavRecorder micCheckProcessedRecorder;
  std::mutex micCheckPlayerMutex;
  WavPlayer micCheckPlayer;
  // Held by processMicCheckRecording from saving the recordings to the end
  // of the uploads: a second mic check stopped meanwhile waits, so two never
  // write the recordings, "embedding.dat" or a voice's file at once.
  std::mutex micCheckProcessingMutex;

  // The mic check's tail after the stop request (0.6 s, then 1.0 s more).
  std::chrono::milliseconds micCheckTailFirst{600};
  std::chrono::milliseconds micCheckTailSecond{1000};

  bool modelFromCommandLine() const { return mModelFromCommandLine; }
  HINSTANCE instance() const { return mInstance; }

  static constexpr const char* kSpeakerEmbeddingModel = "wav2spk.speaker.titanet";
  static constexpr const char* kEmbeddingFile = "embedding.dat";

 private:
  void micCheckVoiceTask(int check, size_t index, const VoiceType& voice, const std::string& recordingPath);
  // Logs why a voice did not convert and reports it.
  void voiceNotConverted(int check, size_t index, const VoiceType& voice, const std::string& why);
  void reportVoiceConversion(const VoiceConversionResult& result);
  template <typename F>
  void setSlot(F& slot, F callback);
  template <typename F>
  F copySlot(const F& slot);

  IQuorvelApp* mApplication;
  HINSTANCE mInstance;
  bool mModelFromCommandLine;

  std::mutex mCallbackMutex;
  std::shared_mutex mCallGuard;  // shared while a callback runs; unique while a slot is cleared
  std::function<void(int)> micVolumeCallback;
  std::function<void(int)> speakerVolumeCallback;
  std::function<void()> micCheckPlaybackDoneCallback;
  std::function<void(const VoiceConversionResult&)> voiceConversionResultCallback;
  std::atomic<int> mMicCheckNumber{0};
};
