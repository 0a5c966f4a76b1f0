// The two builds of the RNNoise module side by side: the same output, and
// what each does with an access out of bounds inside the module.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "DspTestAudio.h"
#include "platform/crashreport/CrashReport.h"
#include "third_party/rnnoise/RnnoiseModule.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kFrame = QV_RNNOISE_FRAME_SIZE;

// Speech after half a second of quiet, over pink noise, at 48 kHz (each
// 16 kHz sample held for three): a fixed input that moves the voice
// probability from low to high.
std::vector<float> NoisySpeech48k() {
  std::vector<int16_t> speech(8000, 0);
  const auto words = dsp_test::Speech16k("The quick brown fox jumps over the lazy dog.");
  speech.insert(speech.end(), words.begin(), words.end());
  const auto noise = dsp_test::PinkNoise16k(static_cast<double>(speech.size()) / 16000.0 + 0.1, 0.05);
  std::vector<float> out;
  for (size_t i = 0; i < speech.size() && i < noise.size(); ++i) {
    out.insert(out.end(), 3, static_cast<float>(speech[i]) + static_cast<float>(noise[i]));
  }
  out.resize(out.size() / kFrame * kFrame);
  return out;
}

struct Denoised {
  std::vector<float> samples;
  std::vector<float> probabilities;
};

Denoised Denoise(const QvRnnoiseVariant& variant, const std::vector<float>& input) {
  Denoised run{input, {}};
  QvRnnoise* rn = variant.create();
  if (rn == nullptr) {
    ADD_FAILURE() << variant.name << ": no instance";
    return run;
  }
  for (size_t i = 0; i < run.samples.size(); i += kFrame) {
    run.probabilities.push_back(variant.process_frame(rn, &run.samples[i]));
  }
  variant.destroy(rn);
  return run;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(RnnoiseVariants, BothBuildsGiveBitIdenticalFramesAndVoiceProbabilities) {
  const auto input = NoisySpeech48k();
  ASSERT_GE(input.size(), 100 * kFrame);
  const Denoised checked = Denoise(qv_rnnoise_checked, input);
  const Denoised guarded = Denoise(qv_rnnoise_guarded, input);
  ASSERT_EQ(checked.probabilities.size(), input.size() / kFrame);
  ASSERT_EQ(guarded.probabilities.size(), checked.probabilities.size());

  // Bit for bit, frame by frame (the first differing frame is named).
  for (size_t f = 0; f < checked.probabilities.size(); ++f) {
    ASSERT_EQ(std::memcmp(&checked.samples[f * kFrame], &guarded.samples[f * kFrame], kFrame * sizeof(float)), 0)
        << "frame " << f;
    ASSERT_EQ(std::memcmp(&checked.probabilities[f], &guarded.probabilities[f], sizeof(float)), 0)
        << "frame " << f << ": " << checked.probabilities[f] << " vs " << guarded.probabilities[f];
  }
  // And the module did work: it changed the audio, and heard the quiet start
  // and the speech apart.
  EXPECT_NE(std::memcmp(checked.samples.data(), input.data(), input.size() * sizeof(float)), 0);
  float quiet = 0, loudest = 0;
  for (size_t f = 0; f < 40; ++f) quiet = std::max(quiet, checked.probabilities[f]);
  for (float p : checked.probabilities) loudest = std::max(loudest, p);
  EXPECT_LT(quiet, 0.5f);
  EXPECT_GT(loudest, 0.9f);
}

TEST(RnnoiseVariants, AnAccessOutOfBoundsTrapsWhenCheckedAndReachesTheCrashHandlerWhenGuarded) {
  char tmpl[] = "/tmp/qv_rnnoise_fault_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  // Far past the end of the linear memory (16 MiB at the start).
  constexpr uint32_t kWildState = 0xF0000000u;
  struct Case {
    const QvRnnoiseVariant* variant;
    bool crashes;
  };
  const Case cases[] = {{&qv_rnnoise_checked, false}, {&qv_rnnoise_guarded, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant->name);
    const fs::path folder = root / c.variant->name;
    const pid_t pid = fork();
    if (pid == 0) {
      const crashreport::Options options{"https://0123456789abcdef0123456789abcdef@127.0.0.1:1/42", folder.string(),
                                         "quorvelai-pc-app@3.24.0-build21", "Production"};
      if (!crashreport::Init(options)) _exit(3);
      QvRnnoise* rn = c.variant->create();
      if (rn == nullptr) _exit(4);
      std::vector<float> frame(kFrame, 100.0f);
      const std::vector<float> before = frame;
      // A trap is reported, leaves the frame alone and sticks.
      if (c.variant->process_frame_with_state(rn, kWildState, frame.data()) >= 0.0f) _exit(5);
      if (frame != before) _exit(6);
      if (c.variant->process_frame(rn, frame.data()) >= 0.0f) _exit(7);
      c.variant->destroy(rn);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!c.crashes) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
      continue;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The crash handler passes the fault on to AddressSanitizer's handler,
    // which ends the process with its exit code instead.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 1)) << status;
#else
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#endif
    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(folder)) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u);
    const auto report = nlohmann::json::parse(ReadFile(reports[0]));
    EXPECT_EQ(report.at("signal_name"), "SIGSEGV");
    EXPECT_FALSE(report.at("backtrace").empty());
  }
  fs::remove_all(root);
}
