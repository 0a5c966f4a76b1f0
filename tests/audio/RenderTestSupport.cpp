/*
 * Builds and takes down the simulated world the render tests run in, and supplies numbered samples
 * so that a test can tell by value which queued sample was played.
 */
#include "RenderTestSupport.h"

#include <cmath>

#include "audio/endpoints/AudioEndpoints.h"
#include "core/AppConfig.h"
#include "platform/audio/AudioSim.h"
#include "tests/platform/SimTestUtil.h"

void RenderTest::SetUp() {
  DriverTest::SetUp();
  gConfig.bs = 10;
  gConfig.bc = 8;
  gConfig.d = false;
  gConfig.spkvol = 100;
  for (auto [id, name] : {std::pair{kSpeaker, L"Speakers"}, std::pair{kSpeaker2, L"Headphones"}}) {
    ASSERT_EQ(audio_sim::AddEndpoint(SimEndpoint(id, name, eRender, 16000, 1)), id);
  }
  ASSERT_EQ(gEnumerator.Create(), CVSSTATUS_SUCCESS);
  controller = std::make_shared<Controller>(nullptr, nullptr, false);
  SelectSpeaker(kSpeaker, L"Speakers");
  ASSERT_EQ(dev.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
}

void RenderTest::TearDown() {
  // The pipeline was built on the controller and dev, so it ends while dev is still open.
  render.reset();
  controller.reset();
  dev.Close();
  gConfig.d = false;
  DriverTest::TearDown();
}

void RenderTest::SelectSpeaker(const std::wstring& id, const std::wstring& name) {
  // Id and name change under one lock, so a reader holding the mutex never sees a mixed pair.
  std::lock_guard<std::mutex> lock(controller->speakerMutex);
  controller->selectedSpeaker.id = id;
  controller->selectedSpeaker.name = name;
}

std::unique_ptr<QuorvelRender> RenderTest::MakeRender() {
  auto r = std::make_unique<QuorvelRender>(controller, dev);
  r->SetWaitFunction([](uint32_t) {});
  return r;
}

std::vector<float> Numbered(size_t n, size_t first) {
  std::vector<float> v(n);
  // Dividing by a power of two only shifts the exponent, so numbers up to 2^24 stay exact: 2048
  // becomes 0.5. A first of 0 would make that sample look like silence.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(first + i) / 4096.0f;
  return v;
}

int NumberOf(float sample) { return static_cast<int>(std::lround(sample * 4096.0f)); }
