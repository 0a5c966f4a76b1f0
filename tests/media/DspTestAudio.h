// Test audio for the DSP tests, made at test time with Debian's sox and
// espeak-ng: 16 kHz mono 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dsp_test {

// Pink noise of the given length and peak-ish amplitude (sox "synth pinknoise").
std::vector<int16_t> PinkNoise16k(double seconds, double volume);
// The text spoken by espeak-ng, converted to 16 kHz.
std::vector<int16_t> Speech16k(const std::string& text);
// The same with an espeak-ng voice (for example "en-us+f3").
std::vector<int16_t> Speech16k(const std::string& text, const std::string& voice);
// A sine of the given frequency and amplitude (full scale = 1.0).
std::vector<int16_t> Sine16k(double hz, double amplitude, size_t samples);

// Mean energy in dB (re full scale) of samples [from, to).
double EnergyDb(const std::vector<int16_t>& s, size_t from, size_t to);

// The lag (minLag to maxLag samples) at which `out` correlates best with
// `in` over in's samples [from, to).
size_t BestLag(const std::vector<float>& in, const std::vector<float>& out, size_t from, size_t to, size_t maxLag,
               size_t minLag = 0);

// Where input[from, to) is found in `output`: the lag (output position minus
// input position, in samples, in 1 ms steps up to maxLag) at which the 20 ms
// energy envelopes of the two correlate best, and that correlation. `to` 0
// means the end of the input. Unlike the samples' own correlation, which
// voiced speech gives a peak at every pitch period, the envelopes have one.
struct EnvelopeMatch {
  size_t lag = 0;
  double correlation = -1;
};
EnvelopeMatch MatchEnvelope(const std::vector<float>& input, const std::vector<float>& output, size_t from = 0,
                            size_t to = 0, size_t maxLag = SIZE_MAX);

}  // namespace dsp_test
