/*
 * Holds the state shared between the application's windows and its audio and upload threads, and
 * runs the mic check. A mic check lets the recorders run on briefly, saves two WAV files, fetches
 * a speaker embedding and then uploads the raw recording once for each accepted voice, in
 * parallel. Results travel back through callback slots, which can be emptied safely while other
 * threads are calling them. Selections, player and slots each have their own mutex, and callbacks
 * run with none of these held, only a shared guard.
 */
#include "core/Controller.h"

#include <set>

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/ServiceSettings.h"
#include "core/StopEvents.h"
#include "core/WebRequest.h"
#include "platform/system/SystemNames.h"
#include "platform/win32/Handles.h"
#include "platform/win32/LastError.h"
#include "platform/win32/SignalStack.h"
#include "platform/win32/Synch.h"
#include "platform/win32/TextConv.h"
#include "support/LogPrintf.h"

IQuorvelApp* gApplication = nullptr;
std::wstring gProgramFolder;

namespace {

// The largest replies written to disk: a voice's processed WAV sample, and
// the embedding (768 bytes; anything much longer is not one).
constexpr size_t kMaxVoiceReplyBytes = 16u << 20;
constexpr size_t kMaxEmbeddingReplyBytes = 768 + 256;

// A name that may be used as a file name in the working directory: no
// folder part, no parent reference, no control characters.
bool IsPlainFileName(const std::string& name) {
  // "Anna" passes; "../x" fails on the slash and "C:x" on the colon.
  if (name.empty() || name == "." || name == "..") return false;
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and be
  // refused as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

// File names compared as a case-insensitive file system does.
std::string FoldCase(std::string name) {
  // Only ASCII letters are folded; other bytes, UTF-8 sequences included, are compared exactly.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// Percent-encodes text so that it stays one path segment: "a/b c" becomes "a%2Fb%20c". Each call
// uses its own curl handle, so voice tasks running in parallel share none. If the escape itself
// fails, the result is empty.
std::string EscapePathPart(const std::string& text) {
  std::string out;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("Network initialization error.");
  if (char* e = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()))) {
    out = e;
    curl_free(e);
  }
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace

// Both events are auto-reset and start unsignalled, so one signal releases one waiter. The error
// code is read right after a failed call, before logging can change it.
Controller::Controller(IQuorvelApp* application, HINSTANCE instance, bool modelFromCommandLine)
    : mApplication(application), mInstance(instance), mModelFromCommandLine(modelFromCommandLine) {
  stop_events::Forget();
  stopCaptureEvent = CreateEventA(nullptr, FALSE, FALSE, stop_events::kCaptureName);
  if (!stopCaptureEvent) {
    const DWORD error = GetLastError();
    LogPrintf(3, "Failed to create stop capture event. Error code: %lu", static_cast<unsigned long>(error));
    throw std::runtime_error("Failed to create stop capture event. Error code: " + std::to_string(error));
  }
  stopRenderEvent = CreateEventA(nullptr, FALSE, FALSE, stop_events::kRenderName);
  if (!stopRenderEvent) {
    const DWORD error = GetLastError();
    // A constructor that throws gets no destructor call, so the first event has to be closed here.
    CloseHandle(stopCaptureEvent);
    stopCaptureEvent = nullptr;
    LogPrintf(3, "Failed to create stop render event. Error code: %lu", static_cast<unsigned long>(error));
    throw std::runtime_error("Failed to create stop render event. Error code: " + std::to_string(error));
  }
}

Controller::~Controller() {
  if (stopCaptureEvent) CloseHandle(stopCaptureEvent);
  if (stopRenderEvent) CloseHandle(stopRenderEvent);
}

void Controller::setModelName(const std::string& name) {
  std::lock_guard<std::mutex> lock(modelNameMutex);
  modelName = name;
  LogPrintf(1, "Model name changed to: %s", name.c_str());
}

void Controller::setModelType(int32_t type) {
  std::lock_guard<std::mutex> lock(modelTypeMutex);
  modelType = type;
}

int32_t Controller::getModelType() {
  std::lock_guard<std::mutex> lock(modelTypeMutex);
  return modelType;
}

// The pending flag is raised while the mutex is held. A thread that sees it and then calls
// getSelectedMicrophone waits for the mutex and so gets the new device, not the previous one.
void Controller::selectMicrophone(const AudioDeviceInfo& device) {
  std::lock_guard<std::mutex> lock(microphoneMutex);
  deviceSelectionPending.store(true);
  selectedMicrophone = device;
  LogPrintf(1, "User selected microphone: %ls", device.name.c_str());
}

AudioDeviceInfo Controller::getSelectedMicrophone() {
  std::lock_guard<std::mutex> lock(microphoneMutex);
  return selectedMicrophone;
}

AudioDeviceInfo Controller::getSelectedSpeaker() {
  std::lock_guard<std::mutex> lock(speakerMutex);
  return selectedSpeaker;
}

// The score is stored before the application is told. The application pointer may be null, in
// which case only the store happens.
void Controller::setNetworkPerformanceScore(int score) {
  networkPerformanceScore.store(score);
  if (mApplication) mApplication->updateNetworkPerformanceScore(score);
}

void Controller::updateCaptureDeviceStatus(bool started) {
  if (mApplication) mApplication->updateCaptureDeviceStatus(started);
}

void Controller::updateRenderDeviceStatus(bool started) {
  if (mApplication) mApplication->updateRenderDeviceStatus(started);
}

// ---- callbacks ------------------------------------------------------------------

template <typename F>
void Controller::setSlot(F& slot, F callback) {
  // Must be read before the move below, which leaves callback in an unspecified state.
  const bool clearing = !callback;
  {
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    slot = std::move(callback);
  }
  // A slot being emptied: wait until no call that copied it is still running.
  if (clearing) std::unique_lock<std::shared_mutex> wait(mCallGuard);
}

// Copies the callback so that it can be called without mCallbackMutex. The caller must already
// hold mCallGuard shared: if it copied first, a clearing could finish between the copy and the
// call, and the callback would run after its owner believed it gone.
template <typename F>
F Controller::copySlot(const F& slot) {
  std::lock_guard<std::mutex> lock(mCallbackMutex);
  return slot;
}

void Controller::setMicVolumeCallback(std::function<void(int)> callback) { setSlot(micVolumeCallback, std::move(callback)); }
void Controller::setSpeakerVolumeCallback(std::function<void(int)> callback) {
  setSlot(speakerVolumeCallback, std::move(callback));
}
void Controller::setMicCheckPlaybackDoneCallback(std::function<void()> callback) {
  setSlot(micCheckPlaybackDoneCallback, std::move(callback));
}
void Controller::setVoiceConversionResultCallback(std::function<void(const VoiceConversionResult&)> callback) {
  setSlot(voiceConversionResultCallback, std::move(callback));
}
// Once this returns, neither mic-check callback is running, and neither is called again until a
// new one is set. It must not be called from a callback.
void Controller::clearMicCheckCallbacks() {
  setMicCheckPlaybackDoneCallback(nullptr);
  setVoiceConversionResultCallback(nullptr);
}

// Returns false when no callback is set, so the caller can tell that the level went nowhere.
bool Controller::callMicVolumeCallback(int level) {
  std::shared_lock<std::shared_mutex> calling(mCallGuard);
  const auto callback = copySlot(micVolumeCallback);
  if (!callback) return false;
  callback(level);
  return true;
}

bool Controller::callSpeakerVolumeCallback(int level) {
  std::shared_lock<std::shared_mutex> calling(mCallGuard);
  const auto callback = copySlot(speakerVolumeCallback);
  if (!callback) return false;
  callback(level);
  return true;
}

// ---- mic-check playback ----------------------------------------------------------

void Controller::renderMicCheckPlayback(float* output, size_t count) {
  bool report = false;
  {
    // The end is decided under the player mutex, so a playback started in
    // between cannot lose its own end report.
    std::lock_guard<std::mutex> lock(micCheckPlayerMutex);
    if (!micCheckPlaybackFinished.load()) micCheckPlaybackFinished.store(micCheckPlayer.Read(output, count, false));
    if (micCheckPlaybackFinished.load() && micCheckPlaybackNotify.load()) {
      micCheckPlaybackNotify.store(false);
      report = true;
    }
  }
  // The callback runs after the player mutex is released, so it may itself start or stop a
  // playback without deadlock.
  if (!report) return;
  std::shared_lock<std::shared_mutex> calling(mCallGuard);
  const auto callback = copySlot(micCheckPlaybackDoneCallback);
  if (callback) callback();
}

bool Controller::startMicCheckPlayback(const std::string& file) {
  // Load into a player of our own first: the render thread takes the player
  // mutex on every buffer and must not wait while the file is read.
  WavPlayer loaded;
  const bool ok = loaded.LoadFile(file);
  {
    // Player, position and both flags change in one hold of the mutex, so the render thread cannot
    // see new samples with the old finished state. This also happens when loading failed; only the
    // return value tells the caller.
    std::lock_guard<std::mutex> lock(micCheckPlayerMutex);
    std::swap(micCheckPlayer, loaded);
    micCheckPlayer.Rewind();
    micCheckPlaybackFinished.store(false);
    micCheckPlaybackNotify.store(true);
  }
  return ok;  // the previous samples are freed here, outside the mutex
}

// Clearing the notify flag means a stopped playback gives no end report, unlike one that runs out.
// A report already decided by the render thread can still arrive.
void Controller::stopMicCheckPlayback() {
  std::lock_guard<std::mutex> lock(micCheckPlayerMutex);
  micCheckPlayer.Rewind();
  micCheckPlaybackFinished.store(true);
  micCheckPlaybackNotify.store(false);
}

// ---- mic check -------------------------------------------------------------------

void Controller::processMicCheckRecording(int check) {
  try {
    // The recorders stay on during both waits to catch the end of the speech. The second deadline
    // is taken after the first wait, so the two times add up.
    auto deadline = std::chrono::steady_clock::now() + micCheckTailFirst;
    std::this_thread::sleep_until(deadline);
    deadline = std::chrono::steady_clock::now() + micCheckTailSecond;
    std::this_thread::sleep_until(deadline);
    micCheckCapturing.store(false);
    micCheckRawRecorder.recording.store(false);
    micCheckProcessedRecorder.recording.store(false);
    // An earlier mic check may still be uploading: wait for it before this
    // one overwrites the recordings and the files its uploads write.
    std::lock_guard<std::mutex> oneAtATime(micCheckProcessingMutex);
    auto save = [](WavRecorder& recorder, const char* file) {
      if (recorder.Save(file, false)) return true;
      // What is left under that name is an earlier mic check's recording:
      // it must not pass for this one's.
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      return false;
    };
    // Both saves run before either result is tested. A short-circuited test would skip the second
    // save after a failed first one and leave an older file under that name.
    const bool rawSaved = save(micCheckRawRecorder, "recording-pre.wav");
    const bool processedSaved = save(micCheckProcessedRecorder, "recording-post.wav");
    if (rawSaved && processedSaved) {
      // The embedding request ends before the uploads start, and an ordinary failure in it is only
      // logged, so the voices are still converted.
      requestSpeakerEmbedding("recording-pre.wav");
      sendMicCheckRecording("recording-pre.wav", check);
    } else {
      LogPrintf(3, "Mic check failed: the recording could not be saved; nothing was uploaded");
      // Each voice gets a result with code 0, so a listener counting results is not left short.
      const std::vector<VoiceType> voices = mApplication ? mApplication->voices() : std::vector<VoiceType>{};
      for (size_t i = 0; i < voices.size(); ++i) reportVoiceConversion({check, i, voices[i].name + ".wav", 0});
    }
    LogPrintf(1, "Mic check recording stopped");
  } catch (const std::exception& e) {
    LogPrintf(3, "Mic check failed: %s", e.what());
  }
}

void Controller::requestSpeakerEmbedding(const std::string& recordingPath) {
  // The reply goes to a temporary file first: the stored embedding is
  // replaced only by a 200 reply of exactly 192 floats.
  const std::string temporary = std::string(kEmbeddingFile) + ".download";
  try {
    const std::string url = gServiceSettings.apiBaseUrl + "/speaker_embedding/" + EscapePathPart(kSpeakerEmbeddingModel);
    WebRequest request(url, WebRequest::PostJson, gServiceSettings.uploadTimeouts);
    LogPrintf(1, "Speaker embedding data request. Model: %s", kSpeakerEmbeddingModel);
    request.setMaxReplyBytes(kMaxEmbeddingReplyBytes);
    WebResponse response(0, nullptr);
    request.postWavForSpeakerEmbedding(response, recordingPath, temporary);
    std::error_code ec;
    // The exact size is 192 floats of 4 bytes, 768 bytes. When file_size fails it returns the
    // largest value of its type, which also differs from 768.
    if (response.code != 200) {
      LogPrintf(3, "Request failed with HTTP return code: %ld", static_cast<long>(response.code));
    } else if (std::filesystem::file_size(temporary, ec) != 768 || ec) {
      LogPrintf(3, "Speaker embedding reply does not contain 192 32-bit floats");
    } else {
      // The rename replaces the old embedding in one step, so a reader does not find it half
      // written.
      std::filesystem::rename(temporary, kEmbeddingFile, ec);
      if (ec) LogPrintf(3, "Failed to store speaker embedding file: %s", ec.message().c_str());
    }
  } catch (const std::runtime_error& e) {
    LogPrintf(3, "Request failed with error: %s", e.what());
  }
  // Runs on success too, where the rename has already taken the file away; that error is ignored.
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
}

void Controller::sendMicCheckRecording(const std::string& recordingPath, int check) {
  const std::vector<VoiceType> voices = mApplication ? mApplication->voices() : std::vector<VoiceType>{};
  // Each voice writes "<name>.wav": a name that is one of the mic check's own
  // files (the recording being uploaded, say) or another voice's would
  // overwrite it while the other uploads read or write it. Such a voice is
  // refused; the first voice of a name keeps it.
  std::set<std::string> taken = {FoldCase(std::filesystem::path(recordingPath).filename().string()),
                                 FoldCase("recording-pre.wav"), FoldCase("recording-post.wav"),
                                 FoldCase(kEmbeddingFile), FoldCase(std::string(kEmbeddingFile) + ".download")};
  std::vector<std::future<void>> tasks;
  tasks.reserve(voices.size());
  for (size_t i = 0; i < voices.size(); ++i) {
    const VoiceType& voice = voices[i];
    // With voices "Anna" and "anna" the second insert fails, because both would write the same
    // file where case is ignored. The refused voice is still reported, with code 0.
    if (!taken.insert(FoldCase(voice.name + ".wav")).second) {
      const char* why = "Voice file name is already used by the mic check or another voice";
      LogPrintf(3, "Request failed with error: %s", why);
      voiceNotConverted(check, i, voice, why);
      continue;
    }
    // The voice, path and numbers are captured by value, so a task does not depend on the loop's
    // variables. Only the controller is shared, and the wait below keeps this call from returning
    // while a task uses it.
    tasks.push_back(std::async(std::launch::async, [this, check, i, voice, recordingPath] {
      win32_standin::SignalStack signalStack;  // a thread of its own: see SignalStack.h
      micCheckVoiceTask(check, i, voice, recordingPath);
    }));
  }
  // Waiting here also keeps the caller's micCheckProcessingMutex locked until the last upload has
  // ended.
  for (auto& task : tasks) task.get();
}

void Controller::micCheckVoiceTask(int check, size_t index, const VoiceType& voice, const std::string& recordingPath) {
  // The voice reports its end exactly once: from the completion when the
  // transfer completed, otherwise below with the reason it failed.
  bool reported = false;
  std::string failure = "unknown error";
  try {
    // The voice name becomes a file name and the model a URL path part.
    if (!IsPlainFileName(voice.name)) throw std::runtime_error("Voice name is not a plain file name");
    if (voice.model.empty()) throw std::runtime_error("Voice model is empty");
    const std::string url = gServiceSettings.apiBaseUrl + "/process/" + EscapePathPart(voice.model);
    const std::string output = voice.name + ".wav";
    WebRequest request(url, WebRequest::PostJson, gServiceSettings.uploadTimeouts);
    LogPrintf(1, "Mic Check Request. Model: %s", voice.model.c_str());
    request.setMaxReplyBytes(kMaxVoiceReplyBytes);
    WebResponse response(0, nullptr);
    request.postWavForProcessing(response, recordingPath, output, [&](const std::string& path, long code) {
      if (code == 200)
        LogPrintf(1, "Voice conversion completed for model: %s. Output file: %s. Code: %ld", voice.model.c_str(),
                  path.c_str(), code);
      else
        LogPrintf(3, "Voice conversion failed for model: %s. Output file: %s. Code: %ld", voice.model.c_str(),
                  path.c_str(), code);
      // Set before the callback is called: if that throws, the catch below logs it and the voice
      // is not reported a second time.
      reported = true;
      reportVoiceConversion({check, index, path, code});
    });
    if (response.code != 200) LogPrintf(3, "Request failed with HTTP return code: %ld", static_cast<long>(response.code));
  } catch (const std::exception& e) {
    LogPrintf(3, "Request failed with error: %s", e.what());
    failure = e.what();
  }
  // Reached without a report when a check above or the transfer threw, or when the request
  // returned without calling the completion. A completed transfer with, say, code 500 was already
  // reported with that code.
  if (!reported) voiceNotConverted(check, index, voice, failure);
}

// The code 0 stands for "no HTTP reply", which no real status uses, so a listener can tell it from
// a server's refusal.
void Controller::voiceNotConverted(int check, size_t index, const VoiceType& voice, const std::string& why) {
  const std::string output = voice.name + ".wav";
  LogPrintf(3, "Voice conversion failed for model: %s. Output file: %s. Error: %s", voice.model.c_str(), output.c_str(),
            why.c_str());
  reportVoiceConversion({check, index, output, 0});
}

void Controller::reportVoiceConversion(const VoiceConversionResult& result) {
  std::shared_lock<std::shared_mutex> calling(mCallGuard);
  const auto callback = copySlot(voiceConversionResultCallback);
  if (callback) callback(result);
}

// The return value is true on failure and false on success. After a failure out is empty, never
// partly filled, because the values are read into a local vector first.
bool Controller::loadSpeakerEmbedding(std::vector<float>& out) {
  out.clear();
  // Closes the file on every return path; a null pointer is not passed to fclose.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(kEmbeddingFile, "rb"), &std::fclose);
  if (!file) {
    LogPrintf(3, "Failed to open speaker embedding file: %s", kEmbeddingFile);
    return true;
  }
  // Stays -1 when the seek fails, and ftell also gives -1 on error, so one test covers both.
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || size % 4 != 0) {
    LogPrintf(3, "Size of speaker embedding file is not valid (not a multiple of the size of a 32-bit float)");
    return true;
  }
  if (size != 768) {
    LogPrintf(3, "Speaker embedding file does not contain 192 32-bit floats");
    return true;
  }
  std::rewind(file.get());
  std::vector<float> values(192);
  if (std::fread(values.data(), sizeof(float), values.size(), file.get()) != values.size()) {
    LogPrintf(3, "Error reading speaker embedding file");
    return true;
  }
  out = std::move(values);
  return false;
}

// Looks at the name only, not the content: a file of the wrong size counts, and so does a symbolic
// link whose target is missing. An error while looking counts as absent.
bool Controller::embeddingExists() {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(kEmbeddingFile, ec)) && !ec;
}

// ---- country -----------------------------------------------------------------------

std::string Controller::getCountryCode() {
  try {
    WebRequest request("", WebRequest::Get);
    const WebResponse response = request.getCountry();
    if (response.code == 200) {
      const std::string status = response.body.value("status", std::string());
      if (status == "success") {
        const std::string code = response.body.value("countryCode", std::string());
        if (!code.empty()) return code;
      }
      LogPrintf(2, "Country code API did not return a valid 'countryCode'. Using locale as fallback.");
      return getLocaleCountryCode();
    }
    LogPrintf(2, "Failed to get country code, HTTP status: %ld. Using locale as fallback.",
              static_cast<long>(response.code));
    return getLocaleCountryCode();
  } catch (const std::exception& e) {
    LogPrintf(3, "Exception occurred while fetching country code: %s. Using locale as fallback.", e.what());
    return getLocaleCountryCode();
  }
}

std::string Controller::getLocaleCountryCode() {
  wchar_t geo[16] = {};
  if (GetUserDefaultGeoName(geo, 16) == 0) return {};
  // The length -1 makes the count include the terminator: "DE" gives 3. So 1 means an empty name
  // and 0 a failed conversion, and both return an empty string.
  const int length = WideCharToMultiByte(CP_UTF8, 0, geo, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, geo, -1, out.data(), length, nullptr, nullptr);
  // Drops the terminator that the conversion wrote, leaving 2 characters for "DE".
  out.resize(static_cast<size_t>(length - 1));
  return out;
}
