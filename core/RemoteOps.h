// The update service's client: is a newer build available, and where is its
// installer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/WebRequest.h"

struct UpdateInfo {
  std::string status;
  int32_t latestNum = 0;
  std::string fileName;
};

class IRemoteOps {
 public:
  virtual ~IRemoteOps() = default;
  virtual bool checkForUpdates(std::string& downloadUrl, std::unique_ptr<IWebRequest> request = nullptr) = 0;
};

class RemoteOps : public IRemoteOps {
 public:
  static constexpr int32_t kBuildNumber = 156;

  RemoteOps(std::string environment, int32_t buildNumber, std::string machineId);

  // True when the service reports a build newer than ours; `downloadUrl` then
  // holds the installer's address. A non-200 status or a malformed reply
  // gives false; transfer failures are thrown (std::runtime_error). Without
  // `request` a GET request for the query URL is made.
  bool checkForUpdates(std::string& downloadUrl, std::unique_ptr<IWebRequest> request = nullptr) override;

  // The query URL ("environment" and "machine_id" parameters).
  std::string queryUrl() const;

 private:
  std::string mEnvironment;
  int32_t mBuildNumber;
  std::string mMachineId;
};
