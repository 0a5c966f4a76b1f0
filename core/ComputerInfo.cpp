/*
 * Collects identifying strings from WMI and the system, and turns a failed name call into
 * std::runtime_error. Winsock is held from constructor to destructor, so it is available to
 * getHostName for the object's whole life.
 */
#include "core/ComputerInfo.h"

#include <unistd.h>

#include <stdexcept>

#include "platform/system/SystemNames.h"

std::string gMachineId;

// When WSAStartup fails the destructor does not run, so WSACleanup is not called without a
// matching start; mWmi is still freed.
ComputerInfo::ComputerInfo(IWmiManager* wmi) : mWmi(wmi) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("Cannot initialize networking.");
}

ComputerInfo::~ComputerInfo() { WSACleanup(); }

std::string ComputerInfo::getMachineId() {
  const std::string biosManufacturer = mWmi->query("SELECT Manufacturer FROM Win32_BIOS", "Manufacturer");
  const std::string biosVersion = mWmi->query("SELECT SMBIOSBIOSVersion FROM Win32_BIOS", "SMBIOSBIOSVersion");
  const std::string biosSerial = mWmi->query("SELECT SerialNumber FROM Win32_BIOS", "SerialNumber");
  std::string processor = mWmi->query("SELECT ProcessorId FROM Win32_Processor", "ProcessorId");
  // If both processor queries give nothing the id starts with "Generic-". Empty BIOS parts stay
  // empty but keep their hyphens.
  if (processor.empty()) processor = mWmi->query("SELECT Manufacturer FROM Win32_Processor", "Manufacturer");
  if (processor.empty()) processor = "Generic";
  return processor + "-" + biosManufacturer + "-" + biosVersion + "-" + biosSerial;
}

std::string ComputerInfo::getComputerName() {
  char name[16];
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) throw std::runtime_error("Cannot retrieve computer name.");
  // On success size holds the length without the terminator.
  return std::string(name, size);
}

std::string ComputerInfo::getHostName() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) throw std::runtime_error("Cannot retrieve host name.");
  // A truncated name may arrive unterminated.
  name[sizeof name - 1] = '\0';
  return name;
}

std::string ComputerInfo::getUserName() {
  char name[257];
  DWORD size = sizeof name;
  if (!GetUserNameA(name, &size)) throw std::runtime_error("Cannot retrieve Windows user name.");
  // Here size would count the terminator, so the name is read as a C string.
  return name;
}
