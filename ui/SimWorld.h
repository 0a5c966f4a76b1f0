// The program's simulated world: endpoints, defaults and microphone sources
// from a JSON scenario, the virtual device installed, and a control socket
// taking line commands while the program runs.
//
// Scenario (all keys optional):
//   {"microphones": [{"id": "...", "name": "...", "wav": "speech.wav",
//                     "tone_hz": 440, "default": true}],
//    "speakers":    [{"id": "...", "name": "...", "default": true}],
//    "virtual_driver": true,
//    "failures": [{"op": "Initialize", "id": "mic-1", "times": -1}],
//    "answer_boxes": false}
// answer_boxes: every message box is written to standard error as
// "BOX <title>: <text>" and answered with its first button (unattended runs).
// A missing list means one microphone ("mic-1", "Microphone", a 440 Hz tone)
// or one speaker ("spk-1", "Speakers"); the virtual device is installed
// unless "virtual_driver" is false. A scenario or WAV that is not a regular
// file, is too large, nests too deep or has a key of the wrong kind is
// refused with the reason.
//
// Control commands (one per line; each answered "ok" or "error: <why>"):
//   unplug <id> | plug <id> | remove <id> | default <id>
//   fail <operation> <id|*> <times> | clear-failures
//   record-start | record-stop <wav path>   (the recording application on the
//                                            virtual microphone; the WAV
//                                            replaces only a regular file of
//                                            this user's, never a link)
//   throw <text>                            (a std::runtime_error with <text>
//                                            thrown by the main loop)
// The socket is made with mode 0600 and serves only peers of this user, one
// connection at a time, each for at most 60 s.
#pragma once

#include <string>

namespace sim_world {

// Builds the world; false with a reason when the scenario cannot be used.
bool Build(const std::string& scenarioPath, std::string& error);
// A control connection lasts at most this long.
constexpr int kControlConnectionSeconds = 60;
// Starts serving control commands on `socketPath`; false with the reason
// when it cannot (a file that is not this user's socket is never replaced).
bool StartControl(const std::string& socketPath, std::string& error);
void StopControl();
// Runs one command line and returns the answer (without a trailing newline).
std::string RunCommand(const std::string& line);

}  // namespace sim_world
