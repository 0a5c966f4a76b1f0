#include "core/ModelChoice.h"

#include <optional>

#include <gtest/gtest.h>

#include "core/Controller.h"
#include "platform/win32/Registry.h"
#include "tests/core/FakeApp.h"
#include "tests/core/TestSupport.h"

namespace {

constexpr const char* kKey = "SOFTWARE\\Quorvel.ai\\QuorvelPcApp";

const std::vector<VoiceType> kVoices = {
    {1, "Cedar", "US", "model.cedar"}, {2, "Maple", "UK", "model.maple"}, {3, "Marble", "AU", "model.marble"}};

// An empty optional leaves the registry value unwritten, which is not the same as an empty string.
// With the voice unset the case expects the defaults "accent" and "Cedar"; with "" it expects the
// name to stay "" while the model is still model.cedar.
struct Stored {
  std::optional<std::string> mode, voice;
  std::optional<uint32_t> customerDenoise;
};

struct Case {
  const char* what;
  Stored stored;
  std::string commandLine;
  std::vector<VoiceType> voices;
  int32_t type;
  std::string model;
  std::string modeText;
  std::string voiceName;
  bool incomingNoise;
};

class ModelChoiceTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { win32_standin::SetRegistryFolder((dir.path() / "registry").string()); }
  void TearDown() override { win32_standin::SetRegistryFolder(""); }

  void Store(const Stored& s) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
    auto text = [&](const char* name, const std::string& v) {
      // The size counts the terminating zero, as REG_SZ data should, so an empty string is stored
      // as one byte and not as none.
      RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>(v.size() + 1));
    };
    if (s.mode) text("SelectedMode", *s.mode);
    if (s.voice) text("SelectedVoice", *s.voice);
    if (s.customerDenoise) {
      const DWORD v = *s.customerDenoise;
      RegSetValueExA(key, "CustomerDenoise", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    RegCloseKey(key);
  }

  ScopedWorkDir dir;
  FakeApp app;
  LogCapture log;
};

TEST_P(ModelChoiceTest, ChoosesTypeModelAndFrameInputs) {
  const Case& c = GetParam();
  Store(c.stored);
  Controller controller(&app, nullptr, !c.commandLine.empty());
  // No case expects type 7, so a ChooseModel that left the type untouched would fail.
  controller.setModelType(7);
  const ModelChoice choice = ChooseModel(controller, c.voices, c.commandLine);
  EXPECT_EQ(controller.getModelType(), c.type);
  EXPECT_EQ(controller.modelName, c.model);
  EXPECT_EQ(choice.modeText, c.modeText);
  EXPECT_EQ(choice.voiceName, c.voiceName);
  EXPECT_EQ(choice.incomingNoise, c.incomingNoise);
  EXPECT_TRUE(log.Has(1, "Model name changed to: " + c.model));
}

// A mode of this length counts as missing, and the case that uses it expects the defaults although
// Maple and a denoise value of 1 are stored too.
const std::string kLong(300, 'x');

// A stored voice is matched as a prefix in list order: "Ma" fits both Maple and Marble and gets
// model.maple, while the returned name stays "Ma". "Marblehead" is a prefix of no name and falls
// back to the first voice's model.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelChoiceTest,
    ::testing::Values(
        Case{"nothing stored", {}, "", kVoices, 1, "model.cedar", "accent", "Cedar", false},
        Case{"denoise mode", {"denoise", "Maple", 1}, "", kVoices, 0, "", "denoise", "Maple", true},
        Case{"Denoise is not denoise", {"Denoise", "Maple", {}}, "", kVoices, 1, "model.maple", "Denoise", "Maple", false},
        Case{"voice missing: all ignored", {"denoise", {}, 1}, "", kVoices, 1, "model.cedar", "accent", "Cedar", false},
        Case{"prefix picks Maple", {"accent", "Ma", {}}, "", kVoices, 1, "model.maple", "accent", "Ma", false},
        Case{"longer than every name", {"accent", "Marblehead", {}}, "", kVoices, 1, "model.cedar", "accent",
             "Marblehead", false},
        Case{"empty voice name is the first", {"accent", "", {}}, "", kVoices, 1, "model.cedar", "accent", "", false},
        Case{"CustomerDenoise 2 is not set", {"accent", "Marble", 2}, "", kVoices, 1, "model.marble", "accent",
             "Marble", false},
        Case{"too long mode is missing", {kLong, "Maple", 1}, "", kVoices, 1, "model.cedar", "accent", "Cedar", false},
        Case{"command line wins", {"accent", "Maple", 1}, "my.model", kVoices, 0, "my.model", "accent", "Cedar",
             false},
        Case{"empty voice list", {}, "", {}, 1, "", "accent", "", false}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores here and needs unique names.
      // "voice missing: all ignored" becomes "voice_missing__all_ignored", so two texts that
      // differ only in punctuation would clash.
      std::string name = info.param.what;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

}  // namespace
