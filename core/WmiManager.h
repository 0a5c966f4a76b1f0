// Runs one management query and returns one property as text.
#pragma once

#include <string>

struct IWbemLocator;
struct IWbemServices;

class IWmiManager {
 public:
  virtual ~IWmiManager() = default;
  virtual std::string query(const std::string& queryText, const std::string& property) = 0;
};

class WmiManager : public IWmiManager {
 public:
  // COM must be initialised on the calling thread. Throws std::runtime_error
  // ("Failed to create IWbemLocator object.", "Could not connect.", "Could
  // not set proxy blanket.").
  WmiManager();
  ~WmiManager() override;
  WmiManager(const WmiManager&) = delete;
  WmiManager& operator=(const WmiManager&) = delete;

  // The property of the last row whose value is a string, trimmed (a value
  // of only white space is returned unchanged). Throws "WMI query failed
  // (#1)." when the query fails and "WMI query failed (#2)." when it has no
  // row or a row lacks the property.
  std::string query(const std::string& queryText, const std::string& property) override;

 private:
  IWbemLocator* mLocator = nullptr;
  IWbemServices* mServices = nullptr;
};
