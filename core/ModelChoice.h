// The voice model chosen at start-up: from the command line's model name, or
// from the choices the windows stored in the registry, or the first voice.
#pragma once

#include <string>
#include <vector>

#include "core/VoiceType.h"

class Controller;

// What the frames are built with after the choice.
struct ModelChoice {
  std::string modeText = "accent";
  std::string voiceName;     // the first voice's name unless the registry names one
  bool incomingNoise = false;
};

// The model of the first voice whose name begins with `voiceName` (an empty
// name matches the first voice); the first voice's model when none does; ""
// for an empty list.
std::string ModelForVoice(const std::vector<VoiceType>& voices, const std::string& voiceName);

// A non-empty `commandLineModel` sets the denoise type with that model name and
// leaves the registry unread. Otherwise HKEY_CURRENT_USER's application key
// is read: "SelectedMode", then (only when read) "SelectedVoice"; only when
// both are read do they and "CustomerDenoise" (exactly 1) count. Mode
// "denoise" sets the denoise type with an empty model name; anything else sets
// the accent type with the named voice's model.
ModelChoice ChooseModel(Controller& controller, const std::vector<VoiceType>& voices,
                        const std::string& commandLineModel);
