// The render pipeline on the simulated audio system with the virtual-device
// stand-in installed: a 16 kHz mono speaker (so nothing is converted), a
// second speaker, a Controller that selects the first, and an open device
// interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DriverTestSupport.h"
#include "audio/driver/PlxDeviceInterface.h"
#include "audio/render/QuorvelRender.h"
#include "core/Controller.h"
#include "tests/core/TestSupport.h"

class RenderTest : public DriverTest {
 protected:
  static inline const std::wstring kSpeaker = L"{0.0.0.00000000}.{render-speaker}";
  static inline const std::wstring kSpeaker2 = L"{0.0.0.00000000}.{render-headphones}";

  void SetUp() override;
  void TearDown() override;

 public:
  void SelectSpeaker(const std::wstring& id, const std::wstring& name);
  // A pipeline whose start steps do not pause.
  std::unique_ptr<QuorvelRender> MakeRender();

  std::shared_ptr<Controller> controller;
  PlxConsDeviceInterface dev;
  std::unique_ptr<QuorvelRender> render;
  LogCapture log;
};

// n samples numbered from `first` (sample k is k / 4096), exact in float.
std::vector<float> Numbered(size_t n, size_t first);
// The number of a sample (0 for silence).
int NumberOf(float sample);
