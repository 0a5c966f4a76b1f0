/*
 * Makes test signals and measures what came out of the audio code. Noise and speech come from
 * external programs that write raw samples into a fresh temporary directory, which are read back
 * before the directory is removed; a failing command throws. The sine is computed directly. The
 * measuring half gives energy in dB and finds the delay between two signals, either from the
 * samples themselves or from their 20 ms loudness envelopes.
 */
#include "DspTestAudio.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace dsp_test {
namespace {

std::filesystem::path TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, and tests running
  // in parallel each get their own directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-dsp-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

std::vector<int16_t> ReadRaw(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // Joins little-endian pairs: bytes 0x34 0x12 give 0x1234. Without the uint8_t casts a low byte
    // of 0x80 or more would sign-extend and overwrite the high byte. An odd last byte is dropped.
    s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return s;
}

// Makes one shell word of any text. A single quote can't be escaped inside single quotes, so it
// closes them, adds \' and reopens: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Must match what ReadRaw expects. The spaces at both ends separate it from its neighbours in the
// command line.
constexpr const char* kRaw16k = " -r 16000 -c 1 -b 16 -e signed-integer -t raw ";

}  // namespace

std::vector<int16_t> PinkNoise16k(double seconds, double volume) {
  auto dir = TempDir();
  auto raw = dir / "pink.raw";
  char args[128];
  std::snprintf(args, sizeof args, " synth %.3f pinknoise vol %.3f", seconds, volume);
  // -R makes sox use the same random numbers on each run, so the noise is repeatable.
  Run("sox -q -R -n" + std::string(kRaw16k) + Quote(raw.string()) + args);
  auto s = ReadRaw(raw);
  std::filesystem::remove_all(dir);
  return s;
}

std::vector<int16_t> Speech16k(const std::string& text) { return Speech16k(text, ""); }

std::vector<int16_t> Speech16k(const std::string& text, const std::string& voice) {
  auto dir = TempDir();
  auto wav = dir / "speech.wav";
  auto raw = dir / "speech.raw";
  Run("espeak-ng " + (voice.empty() ? std::string() : "-v " + Quote(voice) + " ") + "-w " + Quote(wav.string()) +
      " " + Quote(text));
  // espeak-ng picks its own sample rate, so sox converts the result to 16 kHz.
  Run("sox -q -R " + Quote(wav.string()) + kRaw16k + Quote(raw.string()));
  auto s = ReadRaw(raw);
  std::filesystem::remove_all(dir);
  return s;
}

std::vector<int16_t> Sine16k(double hz, double amplitude, size_t samples) {
  std::vector<int16_t> s(samples);
  for (size_t i = 0; i < samples; ++i) {
    // The amplitude must not exceed 1.0, or the rounded value no longer fits 16 bits.
    s[i] = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * i / 16000.0)));
  }
  return s;
}

double EnergyDb(const std::vector<int16_t>& s, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < s.size(); ++i) e += double(s[i]) * s[i];
  // Divides by the length asked for, so samples past the end count as silence; `to` must be
  // greater than `from`. A constant half-scale signal gives about -6 dB.
  e /= double(to - from) * 32768.0 * 32768.0;
  // The small term turns digital silence into -200 dB instead of minus infinity.
  return 10.0 * std::log10(e + 1e-20);
}

size_t BestLag(const std::vector<float>& in, const std::vector<float>& out, size_t from, size_t to, size_t maxLag,
               size_t minLag) {
  size_t best = minLag;
  double bestCorr = -1e300;
  for (size_t lag = minLag; lag <= maxLag; ++lag) {
    double c = 0;
    // A plain sum of products, not normalised, so a louder stretch of `out` can outweigh a
    // better-shaped one. On a tie the smaller lag stays.
    for (size_t i = from; i < to && i < in.size() && i + lag < out.size(); ++i) c += double(in[i]) * out[i + lag];
    if (c > bestCorr) {
      bestCorr = c;
      best = lag;
    }
  }
  return best;
}

namespace {

constexpr size_t kEnvelopeFrame = 320;  // 20 ms at 16 kHz
constexpr size_t kLagStep = 16;         // 1 ms

// Root mean square of x[at, at + n) from prefix sums of squares.
double FrameRms(const std::vector<double>& squares, size_t at, size_t n) {
  return std::sqrt((squares[at + n] - squares[at]) / static_cast<double>(n));
}

// sums[i] holds the squares of the first i samples: 1, 2, 3 give 0, 1, 5, 14. One subtraction then
// yields the energy of any frame, which keeps the search over many lags cheap.
std::vector<double> PrefixSquares(const std::vector<float>& x) {
  std::vector<double> sums(x.size() + 1, 0.0);
  for (size_t i = 0; i < x.size(); ++i) sums[i + 1] = sums[i] + static_cast<double>(x[i]) * x[i];
  return sums;
}

double Pearson(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  // A constant envelope has no variance; 0 avoids dividing by zero. Gain doesn't matter, as
  // scaling one side leaves the result unchanged.
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

}  // namespace

EnvelopeMatch MatchEnvelope(const std::vector<float>& input, const std::vector<float>& output, size_t from,
                            size_t to, size_t maxLag) {
  EnvelopeMatch best;
  if (to == 0 || to > input.size()) to = input.size();
  const size_t frames = to > from ? (to - from) / kEnvelopeFrame : 0;
  // One frame has no shape to compare. The caller then gets lag 0 with correlation -1.
  if (frames < 2 || output.size() < to) return best;
  const std::vector<double> in = PrefixSquares(input), out = PrefixSquares(output);
  std::vector<double> a(frames), b(frames);
  for (size_t f = 0; f < frames; ++f) a[f] = FrameRms(in, from + f * kEnvelopeFrame, kEnvelopeFrame);
  // The last frame must end inside `output`, which also ends the search for the default maxLag.
  // With 50 frames from 0 and 17600 output samples, lags run from 0 to 1600.
  for (size_t lag = 0; lag <= maxLag && from + lag + frames * kEnvelopeFrame <= output.size(); lag += kLagStep) {
    for (size_t f = 0; f < frames; ++f) b[f] = FrameRms(out, from + lag + f * kEnvelopeFrame, kEnvelopeFrame);
    const double c = Pearson(a, b);
    if (c > best.correlation) {
      best.correlation = c;
      best.lag = lag;
    }
  }
  return best;
}

}  // namespace dsp_test
