// Recordings of simulated programs laid on a time line of 16 kHz samples,
// for measuring how late a road delivers what it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/audio/SimApps.h"

namespace recording_lines {

inline constexpr int kRate = 16000;
using Clock = std::chrono::steady_clock;

// The recording at its stream positions (packets the recorder missed stay silent).
inline std::vector<float> AtPositions(const audio_sim::SimRecorder& recorder) {
  const auto samples = recorder.Samples();
  const auto packets = recorder.Packets();
  const uint64_t end = packets.empty() ? 0 : packets.back().position + packets.back().frames;
  std::vector<float> line(end, 0.0f);
  size_t index = 0;
  for (const auto& p : packets)
    for (uint32_t k = 0; k < p.frames && index < samples.size(); ++k) line[p.position + k] = samples[index++];
  return line;
}

// Samples placed on a time line by their packets' arrival (sample index =
// 16 kHz ticks since t0); for a server whose periods the bench cannot see.
inline std::vector<float> ByArrival(const std::vector<float>& samples, const std::vector<audio_sim::SimRecorder::Packet>& packets,
                             Clock::time_point t0, size_t length) {
  std::vector<float> line(length, 0.0f);
  size_t index = 0;
  for (const auto& p : packets) {
    const double at = std::chrono::duration<double>(p.arrival - t0).count() * kRate;
    for (uint32_t k = 0; k < p.frames && index < samples.size(); ++k, ++index) {
      if (at < 0) continue;
      const size_t i = static_cast<size_t>(at) + k;
      if (i < length) line[i] = samples[index];
    }
  }
  return line;
}

// A recording at 16 kHz (the server records at its device rate): samples
// interpolated linearly, each packet's frames counted at 16 kHz.
inline std::pair<std::vector<float>, std::vector<audio_sim::SimRecorder::Packet>> At16k(const audio_sim::SimRecorder& r) {
  std::vector<float> samples = r.Samples();
  std::vector<audio_sim::SimRecorder::Packet> packets = r.Packets();
  const uint32_t rate = r.SampleRate();
  if (rate == 0 || rate == static_cast<uint32_t>(kRate)) return {samples, packets};
  std::vector<float> out(samples.size() * kRate / rate);
  for (size_t j = 0; j < out.size(); ++j) {
    const double t = static_cast<double>(j) * rate / kRate;
    const size_t i = static_cast<size_t>(t);
    const double f = t - static_cast<double>(i);
    const float next = i + 1 < samples.size() ? samples[i + 1] : samples[i];
    out[j] = static_cast<float>(samples[i] * (1 - f) + next * f);
  }
  uint64_t in = 0, done = 0;
  for (auto& p : packets) {
    in += p.frames;
    const uint64_t upTo = in * kRate / rate;
    p.frames = static_cast<uint32_t>(upTo - done);
    done = upTo;
  }
  return {out, packets};
}

}  // namespace recording_lines
