// The program's entry: toolkit assertions do nothing, the toolkit's log
// level is Info, and the toolkit runs the application object.
#include <wx/app.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/QuorvelAiApp.h"
#include "ui/SimWorld.h"

wxIMPLEMENT_APP_NO_MAIN(QuorvelAiApp);

int main(int argc, char** argv) {
  // The audio system of this platform is the simulated one: its world comes
  // from $QV_SIM_SCENARIO and is steered through $QV_SIM_CONTROL.
  const char* scenario = std::getenv("QV_SIM_SCENARIO");
  std::string error;
  if (!sim_world::Build(scenario ? scenario : "", error)) {
    std::fprintf(stderr, "ERROR: %s\n", error.c_str());
    return 2;
  }
  if (const char* control = std::getenv("QV_SIM_CONTROL"); control && *control && !sim_world::StartControl(control)) {
    std::fprintf(stderr, "ERROR: the control socket %s cannot be made\n", control);
    return 2;
  }
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
