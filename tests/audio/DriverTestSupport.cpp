#include "DriverTestSupport.h"

#include <cstring>

void DriverTest::SetUp() {
  driver_standin::Remove();  // a fresh device, whatever an earlier test left
  audio_sim::Reset();
  // Must precede Install, which a failure left over from an earlier test could otherwise break.
  driver_standin::ClearFailures();
  ASSERT_TRUE(driver_standin::Install());
}

void DriverTest::TearDown() {
  driver_standin::SetRequestHook(nullptr);
  driver_standin::Remove();
  driver_standin::ClearFailures();
  audio_sim::Reset();
}

size_t CountRequests(uint32_t code) {
  size_t n = 0;
  for (const auto& r : driver_standin::RequestLog()) n += r.code == code ? 1 : 0;
  return n;
}

size_t CountRequests(uint32_t code, uint32_t direction) {
  size_t n = 0;
  for (const auto& r : driver_standin::RequestLog()) {
    // Only an input of exactly 4 bytes can be a direction; memcpy reads it without relying on
    // alignment.
    if (r.code != code || r.input.size() != 4) continue;
    uint32_t d;
    std::memcpy(&d, r.input.data(), 4);
    n += d == direction ? 1 : 0;
  }
  return n;
}

std::vector<uint32_t> LoggedCodes() {
  std::vector<uint32_t> codes;
  for (const auto& r : driver_standin::RequestLog())
    if (r.code != IOCTL_PLX_GET_STREAM_STATE && r.code != IOCTL_PLX_GET_FILTER_STATE) codes.push_back(r.code);
  return codes;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
