/*
 * Holds an endpoint at its target by comparing reported levels with it and writing the target back
 * through the notifier. Start publishes the notifier, corrects the volume once and registers the
 * callback that leads through OnVolumeChanged to EnforceVolume. A correction causes a notification
 * of its own, which then lies within the tolerance and ends the cycle.
 */
#include "audio/volume/VolumePinning.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "support/LogPrintf.h"

VolumePinning::VolumePinning(Pipeline pipeline) : mPipeline(pipeline) {}

VolumePinning::~VolumePinning() { Stop(); }

std::shared_ptr<AudioVolumeNotifier> VolumePinning::CurrentNotifier() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNotifier;
}

std::string VolumePinning::MonitoredName() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMonitoredName;
}

// A notification in flight may be waiting for mMutex in OnVolumeChanged while the unregistration
// waits for it, so holding the mutex here would deadlock.
void VolumePinning::Retire(std::shared_ptr<AudioVolumeNotifier> notifier) {
  if (!notifier) return;
  notifier->UnregisterVolumeCallback();
  notifier.reset();
}

bool VolumePinning::StartMonitoringDevice(const std::string& friendlyName) { return Start(friendlyName, true); }

bool VolumePinning::RetryMonitoring(const std::string& friendlyName) {
  // Testing the flag first keeps a pass that is already watching from printing Start's "already"
  // message.
  return mMonitoring.load() || Start(friendlyName, false);
}

bool VolumePinning::Start(const std::string& friendlyName, bool logFailure) {
  const bool capture = mPipeline == Pipeline::Capture;
  if (mMonitoring.load()) {
    if (capture) {
      std::puts("[Manager] Already monitoring. Stop current monitoring first.");
      std::fflush(stdout);
    } else {
      LogPrintf(2, "Virtual speaker volume control already running.");
    }
    return false;
  }
  try {
    std::shared_ptr<AudioVolumeNotifier> notifier =
        AudioVolumeNotifier::EnumerateAudioEndpointsInternal(friendlyName, true, capture ? eCapture : eRender);
    std::shared_ptr<AudioVolumeNotifier> previous;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // Published before the correction and the registration, because EnforceVolume fetches the
      // notifier from the member and OnVolumeChanged compares with the stored name.
      previous = std::exchange(mNotifier, notifier);
      mMonitoredName = notifier->FriendlyName();
    }
    Retire(std::move(previous));
    EnforceVolume(notifier->GetCurrentVolume());
    notifier->RegisterVolumeCallback(
        [this](const std::string& changedName, float level) { OnVolumeChanged(changedName, level); });
  } catch (const std::exception&) {
    // The failure may come before or after publishing, so whatever the member holds is taken out.
    // mMonitoring is still false, which lets RetryMonitoring try again.
    std::shared_ptr<AudioVolumeNotifier> failed;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      failed = std::move(mNotifier);
      mMonitoredName.clear();
    }
    Retire(std::move(failed));
    if (logFailure)
      LogPrintf(3, capture ? "Failed to create volume control" : "Failed to create volume control for speaker");
    return false;
  }
  mMonitoring.store(true);
  LogPrintf(1, capture ? "Virtual microphone volume control enabled" : "Virtual speaker volume control enabled");
  return true;
}

void VolumePinning::OnVolumeChanged(const std::string& changedName, float level) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Stop and a failed start clear the name, so a late notification ends here.
    if (changedName != mMonitoredName) return;
  }
  if (mPipeline == Pipeline::Render) LogPrintf(1, "Virtual speaker volume changed.");
  EnforceVolume(level);
}

void VolumePinning::EnforceVolume(float observed) {
  std::shared_ptr<AudioVolumeNotifier> notifier = CurrentNotifier();
  if (!notifier) return;
  const float target = mTarget.load();
  // With a target of 0.5, an observed 0.505 is left alone and 0.55 is set back. A NaN also returns
  // here.
  if (!(std::fabs(observed - target) > kTolerance)) return;
  try {
    notifier->SetVolume(target);
  } catch (const std::exception&) {
    // A failed correction is ignored; the next change tries again.
  }
}

void VolumePinning::SetVolumePercent(int percent) {
  std::shared_ptr<AudioVolumeNotifier> notifier = CurrentNotifier();
  if (!notifier) return;
  // 75 becomes 0.75. A percent of 130 becomes 1.3, which SetVolume rejects, and the handler below
  // restores the previous target.
  const float level = static_cast<float>(percent) / 100.0f;
  // The new target is in place before the endpoint changes, so the change's
  // own notification does not set the old target back.
  const float previous = mTarget.exchange(level);
  try {
    notifier->SetVolume(level);
  } catch (const std::exception& e) {
    mTarget.store(previous);
    LogPrintf(3,
              mPipeline == Pipeline::Capture ? "Failed to set virtual mic volume immediately: %s"
                                             : "Failed to set virtual speaker volume immediately: %s",
              e.what());
  }
}

// Members are emptied before the callback is unregistered, so a notification still running finds
// no name to match. A second call, such as the destructor's, finds no notifier to retire.
void VolumePinning::Stop() {
  std::shared_ptr<AudioVolumeNotifier> notifier;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    notifier = std::move(mNotifier);
    mMonitoredName.clear();
  }
  mMonitoring.store(false);
  Retire(std::move(notifier));
}
