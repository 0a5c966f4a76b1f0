// The report service's address: parsing and the report URL.
#include <regex>

#include "platform/crashreport/CrashReport.h"

namespace crashreport {

namespace {

// The longest host name there is (a DNS name has at most 253 characters).
constexpr size_t kMaxHostChars = 253;
// "https://" + key + "@" + host + ":65535" + "/" + project + "/".
constexpr size_t kMaxDsnChars = 8 + 32 + 1 + kMaxHostChars + 6 + 1 + 18 + 1;

}  // namespace

std::string Dsn::ReportUrl() const {
  return "https://" + host + ":" + std::to_string(port) + "/api/" + project + "/crash-report";
}

std::optional<Dsn> ParseDsn(const std::string& dsn) {
  // Measured before matching: std::regex_match recurses once per character,
  // so a long enough text would exhaust the stack.
  if (dsn.size() > kMaxDsnChars) return std::nullopt;
  static const std::regex form(R"(^https://([0-9a-fA-F]{32})@([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?/([0-9]{1,18})/?$)");
  std::smatch m;
  if (!std::regex_match(dsn, m, form)) return std::nullopt;
  Dsn out;
  out.publicKey = m[1];
  out.host = m[2];
  if (out.host.size() > kMaxHostChars) return std::nullopt;
  if (m[3].matched) {
    out.port = std::stoi(m[3]);
    if (out.port < 1 || out.port > 65535) return std::nullopt;
  }
  out.project = m[4];
  return out;
}

}  // namespace crashreport
