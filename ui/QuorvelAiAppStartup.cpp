// Start-up pieces of the application object: crash reporting and the early
// initialisation (log targets, crash dumps, endpoint enumerator, command
// line, logging start).
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/AppConfig.h"
#include "core/CommandLineOptions.h"
#include "core/ComputerInfo.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/AudioPulse.h"
#include "platform/crashreport/CrashReport.h"
#include "platform/logging/QuorvelLogging.h"
#include "platform/win32/detail/Text.h"
#include "support/CvsCmdLineParser.h"
#include "support/CvsLog.h"
#include "support/CvsLogTarget.h"
#include "support/CvsWinCoreAudio.h"
#include "support/CvsWinUserModeCrashDump.h"
#include "support/LogPrintf.h"
#include "ui/QuorvelAiApp.h"

namespace {

// Placeholder report service (".invalid" never resolves); deployments and
// local runs set QV_CRASH_REPORT_DSN.
constexpr const char* kDefaultCrashReportDsn = "https://00000000000000000000000000000000@crash-reports.quorvel.invalid/1";

// A variable that is set but empty counts as unset. The result is a string of its own, so it
// doesn't depend on the environment's buffer staying unchanged.
std::string CrashReportDsn() {
  const char* dsn = std::getenv("QV_CRASH_REPORT_DSN");
  return dsn && *dsn ? dsn : kDefaultCrashReportDsn;
}

// Walks the library's linked list of targets and compares names by content. Null when no target is
// called "File", so callers test the result.
corvash::CvsLogTarget* FileTarget() {
  for (corvash::CvsLogTarget* t = corvash::CvsLogTarget::GetFirst(); t; t = t->GetNext()) {
    if (std::string(t->GetName()) == "File") return t;
  }
  return nullptr;
}

// Surplus command-line arguments (kept for the parser).
std::vector<std::string> gSurplusArguments;

}  // namespace

// Returns at once for any backend but Pulse. Otherwise it blocks the main thread for up to five
// seconds, before OnInit asks for the device lists; fatalEnd does not return, so start-up goes no
// further without a server.
void QuorvelAiApp::EndWhenNoSoundServer() {
  if (audio_backend::CurrentBackend() != audio_backend::Backend::Pulse) return;
  // Generous: a server that answers at all lists its devices well within this.
  if (audio_pulse::WaitConnected(std::chrono::seconds(5))) return;
  LogPrintf(3, "No sound server answered.");
  fatalEnd("Failed to run the application because no sound server answered.");
}

void QuorvelAiApp::StartCrashReporting() {
  crashreport::Options options;
  options.dsn = CrashReportDsn();
  const std::string folder = win32_standin::detail::WideToUtf8(gProgramFolder);
  options.databasePath = folder.empty() ? ".appdb" : folder + "/.appdb";
  options.release = "quorvelai-pc-app@" + version;
  options.environment = "Production";
  crashreport::Init(options);
}

// Runs after OnInit has read the machine id, which is logged here, and before it reads gConfig.mn,
// which parsing fills. A failed enumerator or parse returns early, ahead of the logging start; a
// failed COM set-up is only logged.
CVSSTATUS initApplication(int argc, wchar_t** argv, bool comInitFailed) {
  for (corvash::CvsLogger* logger = corvash::CvsLogger::GetFirst(); logger; logger = logger->GetNext()) {
    logger->SetLevel(4);
    if (corvash::CvsLogTarget* file = FileTarget()) logger->AttachTarget(file);
  }
  corvash::CvsWinUserModeCrashDump::Init(L"quorvel_ai_pc_app", L"%TEMP%",
                                         corvash::CvsWinUserModeCrashDump::kNoSpecialFolder);

  gEnumerator.Release();
  const CVSSTATUS created = gEnumerator.Create();
  if (created != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "gEnumerator.Create failed hr=%X", created);
    return CVSSTATUS_INTERNAL_ERROR;
  }

  // The options are bound to gConfig before Parse runs, so the settings read below already hold
  // the command line's values. The surplus list has file scope and outlives this local parser.
  corvash::CvsCmdLineParser parser;
  registerCommandLineOptions(gConfig, parser);
  parser.SetSurplusArguments(&gSurplusArguments);
  parser.SetMessageSink(printCommandLineMessage);
  const CVSSTATUS parsed = parser.Parse(argc, argv);
  if (parsed != CVSSTATUS_SUCCESS) {
    LogPrintf(3, "Failed to parse command line args.");
    return parsed;
  }
  // The flag is known only after parsing, hence a second pass over the loggers to raise level 4 to
  // 5.
  if (gConfig.v) {
    for (corvash::CvsLogger* logger = corvash::CvsLogger::GetFirst(); logger; logger = logger->GetNext()) {
      logger->SetLevel(5);
    }
  }
  corvash::CvsStartLogging();
  enableConsoleLogging(gConfig.log_console);
  enableFileLogging(gConfig.log_file);
  LogPrintf(1, "%s v%u.%u-%s (%s) is starting...", kProductTitle, 3u, 24u, "build21", "Production");
  LogPrintf(1, "Machine id: %s", gMachineId.c_str());
  audio_backend::LogChoice();
  if (comInitFailed) LogPrintf(2, "Failed to initialize COM.");
  return CVSSTATUS_SUCCESS;
}
