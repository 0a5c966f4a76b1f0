// One selectable voice. Its label in the windows is name + " (" + qualifier + ")".
#pragma once

#include <string>

struct VoiceType {
  int order = 0;          // carried, not read
  std::string name;       // display name; also the mic check's output file name (+ ".wav")
  std::string qualifier;
  std::string model;      // model name sent to the service
};
