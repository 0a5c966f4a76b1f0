/*
 * Supplies the log capture and the simulated audio system that the endpoint tests stand on. The
 * capture hooks into logging and stores each line with its level under a mutex, so lines may
 * arrive from another thread while a test counts them. The system is built in a fixed order:
 * reset, enumerator, driver, filters, and only then the endpoint ids.
 */
#include "EndpointTestSupport.h"

#include <gtest/gtest.h>

#include "audio/driver/PlxDeviceInterface.h"
#include "audio/driver/PlxWire.h"
#include "platform/driver/VirtualDriver.h"
#include "platform/logging/QuorvelLogging.h"
#include "support/CvsWinCoreAudio.h"

LogLines::LogLines() {
  logging_standin::SetCaptureHook([this](uint32_t level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.emplace_back(level, text);
  });
}

LogLines::~LogLines() { logging_standin::SetCaptureHook(nullptr); }

// A negative level matches lines of any level.
int LogLines::Count(const std::string& text, int level) const {
  std::lock_guard<std::mutex> lock(mMutex);
  int n = 0;
  for (const auto& l : mLines)
    if (l.second == text && (level < 0 || static_cast<int>(l.first) == level)) ++n;
  return n;
}

int LogLines::CountContaining(const std::string& text, int level) const {
  std::lock_guard<std::mutex> lock(mMutex);
  int n = 0;
  for (const auto& l : mLines)
    if (l.second.find(text) != std::string::npos && (level < 0 || static_cast<int>(l.first) == level)) ++n;
  return n;
}

std::string LogLines::All() const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::string s;
  for (const auto& l : mLines) s += std::to_string(l.first) + " " + l.second + "\n";
  return s;
}

void LogLines::Clear() {
  std::lock_guard<std::mutex> lock(mMutex);
  mLines.clear();
}

std::wstring AddSimEndpoint(const std::wstring& id, const std::wstring& name, EDataFlow flow, DWORD state) {
  audio_sim::EndpointDesc desc;
  desc.id = id;
  desc.name = name;
  desc.flow = flow;
  desc.state = state;
  return audio_sim::AddEndpoint(desc);
}

SimAudioSystem::SimAudioSystem() {
  audio_sim::Reset();
  gEnumerator.Create();
  // The driver makes its endpoints when the program creates its filters.
  driver_standin::Remove();
  // EXPECT is used because a fatal ASSERT returns from its function, which a constructor does not
  // permit.
  EXPECT_TRUE(driver_standin::Install());
  PlxConsDeviceInterface driver;
  EXPECT_EQ(driver.OpenDeviceInterface(), CVSSTATUS_SUCCESS);
  EXPECT_EQ(driver.CreateFilter(PlxMakeCaptureFilterDescriptor(0)), CVSSTATUS_SUCCESS);
  EXPECT_EQ(driver.CreateFilter(PlxMakeRenderFilterDescriptor(16000, 1, 0)), CVSSTATUS_SUCCESS);
  driver.Close();
  // The endpoints come into being with the filters, so their ids can be read only after both were
  // created.
  virtualMicId = driver_standin::EndpointId(PLX_DIRECTION_CAPTURE);
  virtualSpeakersId = driver_standin::EndpointId(PLX_DIRECTION_RENDER);
  // Delivers the notices of this set-up now, so that they do not mix with those a test causes.
  audio_sim::FlushNotifications();
}

SimAudioSystem::~SimAudioSystem() {
  // Pending notices go out while the driver and its endpoints still exist.
  audio_sim::FlushNotifications();
  driver_standin::Remove();
  audio_sim::Reset();
}
