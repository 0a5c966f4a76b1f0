// The backend seam: the enumerator class follows the backend in use, and the
// start-up choice follows QV_AUDIO_BACKEND.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "SimTestUtil.h"
#include "platform/audio/AudioBackend.h"
#include "platform/logging/QuorvelLogging.h"

namespace {

TEST(AudioBackend, TheSimulationServesEnumeratorsUnlessAnotherBackendIsChosen) {
  EXPECT_EQ(audio_backend::Backend::Sim, audio_backend::CurrentBackend());
  EXPECT_STREQ("sim", audio_backend::BackendName(audio_backend::Backend::Sim));
  EXPECT_STREQ("pulse", audio_backend::BackendName(audio_backend::Backend::Pulse));
  audio_sim::Reset();
  ASSERT_FALSE(audio_sim::AddEndpoint(SimEndpoint(L"sim-mic", L"Sim Mic", eCapture)).empty());
  ComRef<IMMDeviceEnumerator> e;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   e.putVoid()));
  ComRef<IMMDevice> d;
  EXPECT_EQ(S_OK, e->GetDevice(L"sim-mic", d.put()));
  audio_sim::Reset();
}

// The choice is made before a program starts its log: it says nothing until
// asked to, then once.
TEST(AudioBackend, TheVariableDecidesWithoutAProbeAndTheChoiceIsLoggedOnceWhenAsked) {
  std::vector<std::string> lines;
  logging_standin::SetCaptureHook([&](uint32_t, const std::string& text) {
    if (text.rfind("audio backend:", 0) == 0) lines.push_back(text);
  });
  setenv("QV_AUDIO_BACKEND", "sim", 1);
  EXPECT_EQ(audio_backend::Backend::Sim, audio_backend::ChooseAtStartup());
  setenv("QV_AUDIO_BACKEND", "pulse", 1);
  EXPECT_EQ(audio_backend::Backend::Sim, audio_backend::ChooseAtStartup());  // decided once per process
  unsetenv("QV_AUDIO_BACKEND");
  EXPECT_TRUE(lines.empty());
  audio_backend::LogChoice();
  audio_backend::LogChoice();
  logging_standin::SetCaptureHook(nullptr);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("audio backend: sim (QV_AUDIO_BACKEND)", lines[0]);
}

}  // namespace
