// Sorted (value, name) tables behind the status-name lookups. The Win32,
// NTSTATUS and audio-client tables are generated at build time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvash::status_tables {

struct CvsStatusNameEntry {
  uint32_t value;
  const char* name;
};

extern const CvsStatusNameEntry kWin32Names[];
extern const size_t kWin32NamesCount;
extern const CvsStatusNameEntry kNtStatusNames[];
extern const size_t kNtStatusNamesCount;
extern const CvsStatusNameEntry kAudioClientNames[];
extern const size_t kAudioClientNamesCount;

}  // namespace corvash::status_tables
