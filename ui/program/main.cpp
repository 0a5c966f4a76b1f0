// The program's entry: the audio world, lean start-up settings (malloc
// arenas, no GL in GTK, no driver request log), toolkit assertions do
// nothing, the toolkit's log level is Info, and the toolkit runs the
// application object.
#include <wx/app.h>
#include <wx/log.h>
#include <wx/module.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/audio/AudioBackend.h"
#include "platform/driver/VirtualDriver.h"
#include "ui/QuorvelAiApp.h"
#include "ui/SimWorld.h"

wxIMPLEMENT_APP_NO_MAIN(QuorvelAiApp);

namespace {

bool gGlSettingOurs = false;

// Runs once the toolkit is up: programs started from here see the
// environment as it was.
class ToolkitEnvironment : public wxModule {
 public:
  bool OnInit() override {
    if (gGlSettingOurs) unsetenv("GDK_GL");
    return true;
  }
  void OnExit() override {}

 private:
  wxDECLARE_DYNAMIC_CLASS(ToolkitEnvironment);
};

wxIMPLEMENT_DYNAMIC_CLASS(ToolkitEnvironment, wxModule);

}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas: with the default of up to eight per core, the threads
  // of an idle run (a health check every 30 s, stream workers) spread their
  // allocations over arenas whose freed pages stay resident, and the
  // resident size keeps creeping up.
  mallopt(M_ARENA_MAX, 2);
  // The audio system: the desktop's sound server, or the simulated one whose
  // world comes from $QV_SIM_SCENARIO and is steered through $QV_SIM_CONTROL.
  if (audio_backend::ChooseAtStartup() == audio_backend::Backend::Sim) {
    const char* scenario = std::getenv("QV_SIM_SCENARIO");
    std::string error;
    if (!sim_world::Build(scenario ? scenario : "", error)) {
      std::fprintf(stderr, "ERROR: %s\n", error.c_str());
      return 2;
    }
    const char* control = std::getenv("QV_SIM_CONTROL");
    if (control && *control && !sim_world::StartControl(control, error)) {
      std::fprintf(stderr, "ERROR: the control socket %s cannot be made: %s\n", control, error.c_str());
      return 2;
    }
  } else {
    driver_standin::Install();
  }
  // The driver stand-in's request log is for tests; nothing here reads it.
  driver_standin::SetRequestLogging(false);
  // Nothing here draws with OpenGL; without this GTK loads a GL driver at
  // start-up to choose visuals for it (with a software renderer, tens of MB).
  // A value the user set is kept; ours goes once the toolkit has read it.
  if (std::getenv("GDK_GL") == nullptr) {
    setenv("GDK_GL", "disable", 1);
    gGlSettingOurs = true;
  }
  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
