#include "core/RemoteOps.h"

#include <cstdint>

#include "support/LogPrintf.h"

namespace {

// "latestNum" as the 32-bit number it is compared as. The library's own
// conversion takes a boolean as 0 or 1 and cuts a wider number down to its
// low 32 bits (a floating-point one beyond the range has no defined
// conversion at all), so such a value could read as our own build, an older
// or a newer one: it is refused like a wrong type, and so is a boolean.
int32_t ReadBuildNumber(const nlohmann::json& value) {
  using json = nlohmann::json;
  if (value.is_boolean()) throw json::type_error::create(302, "type must be number, but is boolean", &value);
  if (!value.is_number()) return value.get<int32_t>();  // the library's type error
  constexpr int64_t kLowest = INT32_MIN, kHighest = UINT32_MAX;
  int64_t whole = 0;
  bool inRange = false;
  if (value.is_number_unsigned()) {
    inRange = value.get<uint64_t>() <= static_cast<uint64_t>(kHighest);
    if (inRange) whole = static_cast<int64_t>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    whole = value.get<int64_t>();
    inRange = whole >= kLowest && whole <= kHighest;
  } else {
    const double d = value.get<double>();
    inRange = d > static_cast<double>(kLowest - 1) && d < static_cast<double>(kHighest + 1);
    if (inRange) whole = static_cast<int64_t>(d);  // toward zero, as the library does
  }
  if (!inRange) throw json::out_of_range::create(406, "number overflow: latestNum is " + value.dump(), &value);
  return static_cast<int32_t>(static_cast<uint32_t>(whole));
}

}  // namespace

RemoteOps::RemoteOps(std::string environment, int32_t buildNumber, std::string machineId)
    : mEnvironment(std::move(environment)), mBuildNumber(buildNumber), mMachineId(std::move(machineId)) {}

std::string RemoteOps::queryUrl() const {
  const nlohmann::json parameters{{"environment", mEnvironment}, {"machine_id", mMachineId}};
  return buildUrlWithQuery(gServiceSettings.updateServiceUrl, parameters);
}

bool RemoteOps::checkForUpdates(std::string& downloadUrl, std::unique_ptr<IWebRequest> request) {
  LogPrintf(0, "Start checking for updates.");
  if (!request) request = std::make_unique<WebRequest>(queryUrl(), WebRequest::Get);
  const WebResponse response = request->performJson(nullptr);
  if (response.code != 200) {
    LogPrintf(0, "Web request failure, code: %ld for update-check.", static_cast<long>(response.code));
    return false;
  }
  try {
    const auto& version = response.body.at("data").at("checkAppVersion");
    UpdateInfo info;
    info.status = version.at("status").get<std::string>();
    info.latestNum = ReadBuildNumber(version.at("latestNum"));
    info.fileName = version.at("fileName").get<std::string>();
    if (static_cast<uint32_t>(info.latestNum) > static_cast<uint32_t>(mBuildNumber)) {
      downloadUrl = gServiceSettings.releaseStorageUrl + "/" + info.fileName;
      return true;
    }
    return false;
  } catch (const nlohmann::json::exception& e) {
    LogPrintf(0, "Invalid response format for the update-check request: %s", e.what());
    return false;
  }
}
