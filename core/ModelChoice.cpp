/*
 * Settles the start-up model by trying the command line, then the registry, then the first voice.
 * Each way out of ChooseModel sets both the controller's type and its model name, so neither keeps
 * an earlier value.
 */
#include "core/ModelChoice.h"

#include "core/Controller.h"
#include "platform/win32/Registry.h"

namespace {

constexpr const char* kAppKey = "SOFTWARE\\Quorvel.ai\\QuorvelPcApp";
constexpr int32_t kDenoiseType = 0;
constexpr int32_t kAccentType = 1;

// A REG_SZ value of at most 255 characters; false when missing, longer or unreadable.
bool ReadText(const char* name, std::string& out) {
  char buffer[256] = {};
  DWORD size = sizeof(buffer);
  if (RegGetValueA(HKEY_CURRENT_USER, kAppKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return false;
  }
  // RegGetValueA ends the text with a null within the buffer, so a plain C-string copy is enough.
  out.assign(buffer);
  return true;
}

bool ReadDwordIsOne(const char* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  return RegGetValueA(HKEY_CURRENT_USER, kAppKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
         value == 1;
}

}  // namespace

std::string ModelForVoice(const std::vector<VoiceType>& voices, const std::string& voiceName) {
  if (voices.empty()) return "";
  for (const VoiceType& voice : voices) {
    // List order decides between matches: "Ann" picks "Anna" if she stands before "Ann".
    if (voice.name.compare(0, voiceName.size(), voiceName) == 0 && voice.name.size() >= voiceName.size()) {
      return voice.model;
    }
  }
  return voices.front().model;
}

ModelChoice ChooseModel(Controller& controller, const std::vector<VoiceType>& voices,
                        const std::string& commandLineModel) {
  ModelChoice choice;
  if (!voices.empty()) choice.voiceName = voices.front().name;
  if (!commandLineModel.empty()) {
    controller.setModelType(kDenoiseType);
    controller.setModelName(commandLineModel);
    return choice;
  }
  std::string mode, voice;
  // With "SelectedMode" holding "denoise" but no "SelectedVoice", the block is skipped: modeText
  // stays "accent" and the first voice is used.
  if (ReadText("SelectedMode", mode) && ReadText("SelectedVoice", voice)) {
    choice.modeText = mode;
    choice.voiceName = voice;
    choice.incomingNoise = ReadDwordIsOne("CustomerDenoise");
    if (mode == "denoise") {
      controller.setModelType(kDenoiseType);
      controller.setModelName("");
      return choice;
    }
  }
  controller.setModelType(kAccentType);
  // A stored name that matches no voice gets the first voice's model, while choice.voiceName keeps
  // the stored name.
  controller.setModelName(ModelForVoice(voices, choice.voiceName));
  return choice;
}
