// The PulseAudio backend's endpoint-volume scalar against the server's
// volume: the scalar is the amplitude others record, and every level set
// reads back as set.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/audio/pulse/PulseCore.h"

namespace {

using audio_pulse::detail::ScalarFromVolume;
using audio_pulse::detail::VolumeFromScalar;

TEST(PulseVolumeMapping, TheScalarIsTheAmplitudeOnTheServer) {
  struct Case {
    float scalar;
    double db;  // what the server applies
  };
  // The virtual microphone's default (micvol 50), the settings slider's top
  // (micvol 60), a quarter and full scale.
  for (Case c : {Case{0.5f, -6.02}, Case{0.6f, -4.44}, Case{0.25f, -12.04}, Case{1.0f, 0.0}}) {
    SCOPED_TRACE(c.scalar);
    EXPECT_NEAR(pa_sw_volume_to_dB(VolumeFromScalar(c.scalar)), c.db, 0.01);
  }
  EXPECT_EQ(VolumeFromScalar(0.0f), PA_VOLUME_MUTED);
  EXPECT_EQ(ScalarFromVolume(PA_VOLUME_MUTED), 0.0f);
}

TEST(PulseVolumeMapping, EveryLevelOfFourDecimalsReadsBackAsSet) {
  for (int k = 0; k <= 10000; ++k) {
    const float level = static_cast<float>(k / 10000.0);
    ASSERT_EQ(ScalarFromVolume(VolumeFromScalar(level)), level) << level;
  }
  for (int percent = 0; percent <= 100; ++percent) {
    const float level = static_cast<float>(percent) / 100;  // as the pinning computes a target
    ASSERT_EQ(ScalarFromVolume(VolumeFromScalar(level)), level) << percent;
  }
}

TEST(PulseVolumeMapping, AVolumeAnotherProgramSetReadsAsItsAmplitudeAndMapsBackToItself) {
  for (pa_volume_t v = 0; v < PA_VOLUME_NORM; v += 7) {
    const float level = ScalarFromVolume(v);
    ASSERT_NEAR(level, pa_sw_volume_to_linear(v), 6e-5) << v;  // four decimals, rounded
    // Setting what was read changes nothing on the server.
    ASSERT_EQ(VolumeFromScalar(level), v) << v;
  }
  EXPECT_EQ(ScalarFromVolume(PA_VOLUME_NORM), 1.0f);
  EXPECT_EQ(ScalarFromVolume(PA_VOLUME_NORM + PA_VOLUME_NORM / 2), 1.0f);  // above full scale
  EXPECT_EQ(ScalarFromVolume(PA_VOLUME_NORM / 2), 0.125f);                 // the server's 50%
}

}  // namespace
