// The product's pipelines under their supervisor threads on a private sound
// server (a PulseAudio daemon, or PipeWire with its PulseAudio server): the
// virtual device installed on it, a Controller that chose the server's default
// microphone and speaker the way the application does, the capture pipeline
// in local denoise mode with no processing service, and helpers that play
// into and record from the server's devices with paplay and parecord.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DspTestAudio.h"
#include "core/Controller.h"
#include "tests/core/FakeApp.h"
#include "tests/platform/PulseTestServer.h"
#include "tests/streaming/StreamingTestSupport.h"

class PulseRoadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The server the test runs against; PulseAudio unless a fixture says otherwise.
  virtual PulseTestServer::Kind ServerKind() const { return PulseTestServer::Kind::PulseAudio; }

  using Routine = uint32_t (*)(IQuorvelApp*, std::shared_ptr<Controller>);
  // Runs a supervisor on a thread of its own.
  void StartSupervisor(Routine routine, std::thread& thread, std::future<uint32_t>& result);
  // Signals the stop event and joins; false when the thread did not end in 20 s.
  bool StopSupervisor(HANDLE event, std::thread& thread, std::future<uint32_t>& result);
  // The capture supervisor running with its pipeline started.
  void StartCapture();
  // The render supervisor running with its pipeline started.
  void StartRender();

  // Every captured log line, for the message of a failed wait.
  std::string LogText() const;
  // Waits for a log line; generous, for a loaded machine.
  bool WaitLog(const std::string& line, std::chrono::seconds deadline = std::chrono::seconds(20)) const {
    return log.WaitFor(line, deadline);
  }

  // A file of the server folder with these samples as 16-bit mono 16 kHz PCM.
  std::string WriteS16(const std::string& name, const std::vector<float>& samples) const;
  // paplay of a 16-bit mono 16 kHz file into a sink; the player's pid.
  static pid_t Play(const std::string& sink, const std::string& file);
  // parecord of a source into a float mono 16 kHz file; the recorder's pid.
  static pid_t Record(const std::string& source, const std::string& file);
  // Ends a recorder (it writes what it has) and reads its file.
  static std::vector<float> FinishRecording(pid_t recorder, const std::string& file);
  // Waits until the recording `file` holds a sample that is not zero at or
  // after sample `from`: a microphone's noise floor has come through the
  // whole road.
  static bool WaitMicrophoneHeard(const std::string& file, std::chrono::seconds deadline, size_t from = 0);
  // How many samples the recording `file` holds so far.
  static size_t RecordedSamples(const std::string& file);

  PulseTestServer server;
  streaming_test::LogCapture log;
  FakeApp app;
  std::shared_ptr<Controller> controller;
  std::thread captureThread, renderThread;
  std::future<uint32_t> captureResult, renderResult;
  // A quiet noise floor played into the test microphone for the whole test,
  // so that a run of exact zeros in what the pipeline writes is a gap of its
  // own, never silence it was given.
  pid_t noisePlayer = -1;
};

// Speech made with espeak-ng, as floats at 16 kHz.
std::vector<float> SpeechSamples(const std::string& text);
// Noise at about the given level (dB re full scale), as floats at 16 kHz.
std::vector<float> NoiseSamples(double seconds, double levelDb);

using dsp_test::EnvelopeMatch;
using dsp_test::MatchEnvelope;

// The samples without the runs of at least `run` exact zeros (silence a
// late wake-up inserted), and how many such runs there were.
std::vector<float> WithoutZeroRuns(const std::vector<float>& output, size_t run, size_t* runs);

// The lengths of the runs of at least `run` exact zeros in output[from, to).
std::vector<size_t> ZeroRuns(const std::vector<float>& output, size_t from, size_t to, size_t run);
