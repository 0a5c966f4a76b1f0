// What the tests of the virtual device on a sound server share: a writer
// that stamps each sample with its position, and a fixture with the device
// installed and open on a private server of either kind.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverTestIo.h"
#include "PulseTestUtil.h"

namespace driver_test {

// The sources named `name` on the server.
inline int SourcesNamed(const std::string& name) {
  std::string out;
  if (PulseTestServer::Pactl("list short sources", &out) != 0) return -1;
  int n = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, source;
    fields >> index >> source;
    n += source == name;
  }
  return n;
}

// Writes one period every 10 ms on a clock of its own, each sample carrying
// its write position, so that each packet a recording gets tells how long
// after its writing it arrived. `pause(p)` is how long the writer stops
// before period p (it goes on from there on the later schedule).
class PositionWriter {
 public:
  using Clock = std::chrono::steady_clock;
  PositionWriter(HANDLE handle, std::function<std::chrono::milliseconds(uint32_t)> pause = nullptr)
      : handle_(handle), pause_(std::move(pause)), thread_([this] { Run(); }) {}
  ~PositionWriter() {
    writing_ = false;
    thread_.join();
  }
  uint32_t Written() const { return written_.load(); }

  // The median latency of the packets `recorder` gets over `span`, in ms; -1 when none came.
  double Latency(OpenStream& recorder, std::chrono::milliseconds span) {
    std::vector<double> latencies;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      WaitForSingleObject(recorder.event, 50);
      BYTE* data = nullptr;
      UINT32 n = 0;
      DWORD flags = 0;
      while (recorder.capture->GetBuffer(&data, &n, &flags, nullptr, nullptr) == S_OK) {
        const auto arrived = Clock::now();
        const float first = reinterpret_cast<const float*>(data)[0];
        const auto position = static_cast<uint32_t>(std::lround(first * 2097152.0));
        const uint32_t p = position / 160;
        if (first > 0.0f && p < written_.load())
          latencies.push_back(std::chrono::duration<double, std::milli>(arrived - writtenAt_[p]).count());
        recorder.capture->ReleaseBuffer(n);
      }
    }
    if (latencies.empty()) return -1.0;
    std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
    return latencies[latencies.size() / 2];
  }

  // Measures until the server runs the recording (a new recording of its
  // remapped source can take a second or two to run).
  bool WaitRunning(OpenStream& recorder) {
    for (int i = 0; i < 20; ++i)
      if (Latency(recorder, 500ms) >= 0.0) return true;
    return false;
  }

 private:
  void Run() {
    std::vector<int32_t> period(160);
    auto next = Clock::now();
    for (uint32_t p = 0; writing_.load() && p < writtenAt_.size(); ++p) {
      if (pause_) {
        const auto pause = pause_(p);
        std::this_thread::sleep_for(pause);
        next += pause;
      }
      for (uint32_t i = 0; i < 160; ++i) period[i] = static_cast<int32_t>((p * 160 + i) << 10);  // position / 2^21
      writtenAt_[p] = Clock::now();
      written_.store(p + 1);
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      DWORD bytes = 0;
      DeviceIoControl(handle_, kWrite, nullptr, 0, period.data(), 640, &bytes, &ov);
      CloseHandle(ov.hEvent);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  static constexpr uint32_t kPositions = 1u << 20;
  const HANDLE handle_;
  const std::function<std::chrono::milliseconds(uint32_t)> pause_;
  std::vector<Clock::time_point> writtenAt_ = std::vector<Clock::time_point>(kPositions / 160);
  std::atomic<uint32_t> written_{0};
  std::atomic<bool> writing_{true};
  std::thread thread_;
};

// The device installed and a handle on it open, on a private PulseAudio daemon.
class DriverOnPulse : public PulseFixture {
 protected:
  void SetUp() override {
    PulseFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(driver_standin::Install());
    handle = CreateFileW(DevicePath().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  }
  void TearDown() override {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    driver_standin::Remove();
  }
  void CreateFilters() {
    ASSERT_EQ(0u, Call(handle, kCreate, Descriptor(driver_standin::kCapture, u"Virtual Mic").data(), 816));
    ASSERT_EQ(0u, Call(handle, kCreate, Descriptor(driver_standin::kRender, u"Virtual Speakers").data(), 816));
  }
  uint32_t StreamState(uint32_t direction, DWORD* status = nullptr) {
    return QueryStreamState(handle, direction, status);
  }
  bool WaitState(uint32_t direction, uint32_t state) {
    for (int i = 0; i < 500; ++i) {
      if (StreamState(direction) == state) return true;
      usleep(20000);
    }
    return false;
  }
  // Reads what the virtual speakers play, from its first loud sample on,
  // until `samples` arrived or 20 s passed.
  std::vector<float> ReadSpeakers(size_t samples) {
    std::vector<float> got;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (got.size() < samples && std::chrono::steady_clock::now() < end) {
      auto io = Submit(handle, kRead, nullptr, 0, 640);
      DWORD bytes = 0;
      if (io->Result(&bytes, 5000) != 0) continue;
      for (DWORD i = 0; i + 4 <= bytes; i += 4) {
        int32_t v;
        std::memcpy(&v, &io->out[i], 4);
        const float f = static_cast<float>(v / 2147483648.0);
        if (std::fabs(f) > 0.02f || !got.empty()) got.push_back(f);
      }
    }
    return got;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// The same on a private server of the parameter's kind.
class DriverPulseServer : public DriverOnPulse, public ::testing::WithParamInterface<PulseTestServer::Kind> {
 protected:
  PulseTestServer::Kind ServerKind() const override { return GetParam(); }
};

// The name a test on either server carries.
inline std::string ServerName(const ::testing::TestParamInfo<PulseTestServer::Kind>& info) {
  return info.param == PulseTestServer::Kind::PipeWire ? "PipeWire" : "PulseAudio";
}

}  // namespace driver_test
