// Shared set-up for the tests of the driver access and data path: the
// virtual-device stand-in installed on a fresh simulated audio system.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/driver/PlxWire.h"
#include "platform/audio/AudioSim.h"
#include "platform/driver/VirtualDriver.h"

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// How many logged requests carry the code (and, when given, this 4-byte direction input).
size_t CountRequests(uint32_t code);
size_t CountRequests(uint32_t code, uint32_t direction);
// The logged codes in order, without the stream-state and filter-state queries.
std::vector<uint32_t> LoggedCodes();

// Polls `done` every millisecond until it holds; false after the timeout.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// The sample a 32-bit integer sample becomes in the simulated audio system.
inline float IntToFloat(int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483647.0); }
