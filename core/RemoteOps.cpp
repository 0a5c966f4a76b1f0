#include "core/RemoteOps.h"

#include "support/LogPrintf.h"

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
    info.latestNum = version.at("latestNum").get<int32_t>();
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
