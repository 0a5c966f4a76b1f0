// Shared pieces of the endpoint, set-up and volume tests: a log capture and
// the simulated audio system with the program's two virtual endpoints.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/AudioSim.h"

// Captures LogPrintf lines while it lives.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Lines equal to `text` (at `level` when given).
  int Count(const std::string& text, int level = -1) const;
  // Lines containing `text`.
  int CountContaining(const std::string& text, int level = -1) const;
  std::string All() const;
  void Clear();

 private:
  mutable std::mutex mMutex;
  std::vector<std::pair<uint32_t, std::string>> mLines;
};

inline constexpr const wchar_t kVirtualMicName[] = L"Virtual Mic (Quorvel.ai)";
inline constexpr const wchar_t kVirtualSpeakersName[] = L"Virtual Speakers (Quorvel.ai)";

// Resets the simulated system, creates gEnumerator and installs the virtual
// device stand-in with its two endpoints, made by creating both filters as
// the pipelines do; their ids are kept.
struct SimAudioSystem {
  SimAudioSystem();
  ~SimAudioSystem();
  std::wstring virtualMicId;
  std::wstring virtualSpeakersId;
};

// An active endpoint of the flow with that id and name.
std::wstring AddSimEndpoint(const std::wstring& id, const std::wstring& name, EDataFlow flow,
                            DWORD state = DEVICE_STATE_ACTIVE);
