// fuzz-deps: none
// fuzz-sources: platform/crashreport/Dsn.cpp
// Feeds arbitrary texts to the crash-report address parser: whatever the
// text (any length), it must be refused or give a key of 32 hexadecimal
// digits, a host of at most 253 characters, a port from 1 to 65535 and a
// decimal project, and the address rebuilt from those parts must parse to
// the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/crashreport/CrashReport.h"

namespace {

bool AllOf(const std::string& text, const char* allowed) {
  return text.find_first_not_of(allowed) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto dsn = crashreport::ParseDsn(text);
  if (!dsn) return 0;
  if (dsn->publicKey.size() != 32 || !AllOf(dsn->publicKey, "0123456789abcdefABCDEF")) std::abort();
  if (dsn->host.empty() || dsn->host.size() > 253) std::abort();
  if (dsn->port < 1 || dsn->port > 65535) std::abort();
  if (dsn->project.empty() || dsn->project.size() > 18 || !AllOf(dsn->project, "0123456789")) std::abort();
  const std::string rebuilt =
      "https://" + dsn->publicKey + "@" + dsn->host + ":" + std::to_string(dsn->port) + "/" + dsn->project;
  const auto again = crashreport::ParseDsn(rebuilt);
  if (!again || again->publicKey != dsn->publicKey || again->host != dsn->host || again->port != dsn->port ||
      again->project != dsn->project)
    std::abort();
  if (again->ReportUrl() != "https://" + dsn->host + ":" + std::to_string(dsn->port) + "/api/" + dsn->project +
                                "/crash-report")
    std::abort();
  return 0;
}
