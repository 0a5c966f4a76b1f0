// The machine identity and the computer's names.
#pragma once

#include <memory>
#include <string>

#include "core/WmiManager.h"

class IComputerInfo {
 public:
  virtual ~IComputerInfo() = default;
  virtual std::string getMachineId() = 0;
  virtual std::string getComputerName() = 0;
  virtual std::string getHostName() = 0;
  virtual std::string getUserName() = 0;
};

class ComputerInfo : public IComputerInfo {
 public:
  // Takes ownership of `wmi`, then starts Winsock 2.2 (throws
  // std::runtime_error "Cannot initialize networking." when it cannot).
  explicit ComputerInfo(IWmiManager* wmi);
  ~ComputerInfo() override;
  ComputerInfo(const ComputerInfo&) = delete;
  ComputerInfo& operator=(const ComputerInfo&) = delete;

  // "<processor>-<BIOS manufacturer>-<BIOS version>-<BIOS serial>"; the
  // processor part is the ProcessorId, else the processor's manufacturer,
  // else "Generic". Throws the query's errors.
  std::string getMachineId() override;
  std::string getComputerName() override;
  std::string getHostName() override;
  std::string getUserName() override;

 private:
  std::unique_ptr<IWmiManager> mWmi;
};

// The machine id read at start-up (empty until then, or when reading failed).
extern std::string gMachineId;
