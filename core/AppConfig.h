// The run-time configuration: every option value with its default. One global
// instance, gConfig, filled with the defaults at static initialisation and
// overwritten once from the command line at start-up, on the main thread,
// before any worker thread starts. Afterwards only the settings frame writes
// to it, and only micvol and spkvol, which are therefore atomics (relaxed
// loads and stores suffice). No lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Built-in base address of the processing service's REST interface.
inline constexpr const char kDefaultApiBaseUrl[] = "https://api.quorvel.example";
// Environment variable that replaces the base address (tests point it at 127.0.0.1).
inline constexpr const char kApiBaseEnvVar[] = "QUORVEL_API_BASE";

// The API base URL: QUORVEL_API_BASE when set and not empty, else the
// built-in address. No trailing slash is added or removed.
std::string ApiBaseUrl();

struct AppConfig {
  std::string command = "wasapicapture";  // positional argument
  bool v = false;                         // verbose support-library traces
  bool a = false;
  uint32_t bs = 10;    // WASAPI buffer length, milliseconds
  uint32_t bc = 8;     // transfer buffers of the driver data path
  uint32_t minb = 2;   // playout buffer minimum, 20 ms chunks
  uint32_t b = 5;      // playout buffer target, 20 ms chunks
  uint32_t maxb = 8;   // playout buffer maximum, 20 ms chunks
  std::string s = ApiBaseUrl() + "/v1/models";  // server-list URL, or with direct the server address
  bool direct = false;
  uint32_t to = 0;
  std::string mn;      // model name fixed at start-up when not empty
  uint32_t vf = 75;    // voice-activity look-back, frames
  uint32_t dropout = 2;  // injection sound: 0 none, 1 music, 2 tone, 3 comfort noise, 4 office noise
  bool nc_pre = true;
  bool nc_post = true;
  bool vad = true;
  bool agc = false;
  float agctarget = -7.0f;  // dBFS
  std::atomic<int32_t> micvol{50};   // virtual-microphone target level, 0..60
  std::atomic<int32_t> spkvol{100};  // virtual-speaker target level, 0..100
  bool d = false;                    // WAV dumps
  std::string wav;                   // capture-path file input
  bool disablelol = false;
  bool log_file = false;
  bool log_console = false;
  std::vector<std::wstring> extraArguments;  // surplus positional arguments
};

extern AppConfig gConfig;
