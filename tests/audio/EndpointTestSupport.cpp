#include "EndpointTestSupport.h"

#include <thread>

#include "platform/logging/QuorvelLogging.h"
#include "support/CvsWinCoreAudio.h"

LogLines::LogLines() {
  logging_standin::SetCaptureHook([this](uint32_t level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.emplace_back(level, text);
  });
}

LogLines::~LogLines() { logging_standin::SetCaptureHook(nullptr); }

int LogLines::Count(const std::string& text, int level) const {
  std::lock_guard<std::mutex> lock(mMutex);
  int n = 0;
  for (const auto& l : mLines)
    if (l.second == text && (level < 0 || static_cast<int>(l.first) == level)) ++n;
  return n;
}

int LogLines::CountContaining(const std::string& text, int level) const {
  std::lock_guard<std::mutex> lock(mMutex);
  int n = 0;
  for (const auto& l : mLines)
    if (l.second.find(text) != std::string::npos && (level < 0 || static_cast<int>(l.first) == level)) ++n;
  return n;
}

std::string LogLines::All() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::string s;
  for (const auto& l : mLines) s += std::to_string(l.first) + " " + l.second + "\n";
  return s;
}

void LogLines::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mLines.clear();
}

std::wstring AddSimEndpoint(const std::wstring& id, const std::wstring& name, EDataFlow flow, DWORD state) {
  audio_sim::EndpointSpec spec;
  spec.id = id;
  spec.name = name;
  spec.flow = flow;
  spec.state = state;
  return audio_sim::AddEndpoint(spec);
}

SimAudioSystem::SimAudioSystem() {
  audio_sim::Reset();
  gEnumerator.Create();
  virtualMicId = AddSimEndpoint(L"virtual-mic", kVirtualMicName, eCapture);
  virtualSpeakersId = AddSimEndpoint(L"virtual-speakers", kVirtualSpeakersName, eRender);
}

SimAudioSystem::~SimAudioSystem() {
  audio_sim::FlushNotifications();
  audio_sim::Reset();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
