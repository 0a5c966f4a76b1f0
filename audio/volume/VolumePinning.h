// Keeps a virtual endpoint's master volume at a target level while a pipeline
// runs: every change that moves it more than 0.01 from the target is set back.
// Each pipeline owns one and calls it from its start, its stop and its volume
// callback; the texts and the "already monitoring" reaction are the
// pipeline's own.
//
// Threads: StartMonitoringDevice, RetryMonitoring and Stop run on the
// pipeline's starting and stopping thread; EnforceVolume on the system's notification thread;
// SetVolumePercent on the settings thread under the pipeline's lock.
//
// Locks: mMutex guards the notifier reference and the monitored name and is
// innermost: it is never held while the notifier is used. Every user takes
// its own reference to the notifier under mMutex and uses it after releasing
// it. Stop takes the notifier out under mMutex and, after releasing it,
// unregisters the change callback (which waits for a notification in flight)
// and drops its reference; the last reference destroys the notifier. So
// after Stop returns no change callback is running and none will arrive.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "audio/volume/AudioVolumeNotifier.h"

class VolumePinning {
 public:
  enum class Pipeline { Capture, Render };

  static constexpr float kTolerance = 0.01f;

  explicit VolumePinning(Pipeline pipeline);
  ~VolumePinning();  // stops
  VolumePinning(const VolumePinning&) = delete;
  VolumePinning& operator=(const VolumePinning&) = delete;

  // The pipeline's start sets the target from its option (percent / 100).
  void SetTarget(float level) { mTarget.store(level); }
  float Target() const { return mTarget.load(); }

  // Finds the endpoint by its exact name (capture flow for the capture
  // pipeline, render flow for the render one), corrects its volume once and
  // watches it. False when already monitoring or when the endpoint cannot be
  // watched (logged); the pipeline goes on either way.
  bool StartMonitoringDevice(const std::string& friendlyName);
  // The same for a running pipeline whose start found nothing to watch (the
  // program's own devices come back a moment after a sound server that was
  // away): tried at each of the pipeline's passes, so a failure is not
  // logged again. True once watching.
  bool RetryMonitoring(const std::string& friendlyName);
  // Sets the target back when `observed` is more than the tolerance away.
  // Failed corrections are ignored.
  void EnforceVolume(float observed);
  // The pipeline's volume callback (percent 0 to 100): sets the endpoint to
  // percent / 100 and makes that the target; a failure is logged and keeps
  // the target. Without a watched endpoint nothing changes.
  void SetVolumePercent(int percent);
  // Stops watching; the monitored name is cleared.
  void Stop();

  bool IsMonitoring() const { return mMonitoring.load(); }
  std::string MonitoredName() const;

 private:
  std::shared_ptr<AudioVolumeNotifier> CurrentNotifier() const;
  // StartMonitoringDevice, with its failure logged or not.
  bool Start(const std::string& friendlyName, bool logFailure);
  void OnVolumeChanged(const std::string& changedName, float level);
  // Unregisters the callback of a notifier taken out of mNotifier and drops
  // this reference to it; call without mMutex.
  static void Retire(std::shared_ptr<AudioVolumeNotifier> notifier);

  const Pipeline mPipeline;
  mutable std::mutex mMutex;
  std::shared_ptr<AudioVolumeNotifier> mNotifier;  // guarded by mMutex
  std::string mMonitoredName;                      // guarded by mMutex
  std::atomic<float> mTarget{0.5f};
  std::atomic<bool> mMonitoring{false};
};
