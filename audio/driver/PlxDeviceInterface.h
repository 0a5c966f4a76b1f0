// Access to the virtual audio device: one open handle with its control
// codes, its notification channel and the wait for data transfers.
//
// Pelmor::PlxDeviceInterface is the control object of one handle;
// PlxConsDeviceInterface adds the program's opening sequence and its
// notification handler, which prints the stream states on the console.
//
// Threads and locks:
// - every control code runs under the object's (re-entrant) critical
//   section, the one of its CvsWinDeviceInterfaceSync; Open and
//   RegisterNotification hold it for their whole run, Close while it closes
//   the handle;
// - the notification thread (one per registration) issues its wait request
//   and calls the callback without the lock; the callback may send control
//   codes. UnregisterNotification_internal and Close must therefore not be
//   called with the critical section held, nor from the callback;
// - the data transfers of DataReader and DataWriter use their own
//   OVERLAPPED structures and are issued without the lock, so they can be in
//   flight while control codes run. The handle must stay open while a reader
//   or writer runs (the pipelines stop them before Close).
// The object is neither copyable nor movable.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "audio/driver/PlxWire.h"
#include "support/CvsStatus.h"
#include "support/CvsWinDevice.h"
#include "support/CvsWinSync.h"
#include "support/CvsWinThread.h"

class TransferEntry;

namespace Pelmor {

class PlxDeviceInterface {
 public:
  // Called on the notification thread once per completed wait request.
  using NotificationCallbackFunction = void (*)(void* user);

  PlxDeviceInterface();
  virtual ~PlxDeviceInterface();
  PlxDeviceInterface(const PlxDeviceInterface&) = delete;
  PlxDeviceInterface& operator=(const PlxDeviceInterface&) = delete;

  // Opens the first device of the list and sets the interface version.
  CVSSTATUS Open(corvash::CvsWinDeviceInfoList& list);
  // Unregisters notifications and closes the handle; safe when not open.
  CVSSTATUS Close();

  CVSSTATUS SetInterfaceVersion();
  CVSSTATUS CreateFilter(const PlxFilterDescriptor& descriptor);
  CVSSTATUS EnableDataPath(uint32_t direction);
  CVSSTATUS DisableDataPath(uint32_t direction);
  CVSSTATUS AbortDataPath(uint32_t direction);
  CVSSTATUS GetFilterState(PlxFilterState* state);
  CVSSTATUS GetStreamState(uint32_t direction, PlxStreamStatus* status);

  // At most one registration at a time (a second one: CVSSTATUS_REJECTED).
  CVSSTATUS RegisterNotification(NotificationCallbackFunction callback, void* user);
  // Sends the unregister request (also without a registration), ends the
  // notification thread and clears the registration. Always succeeds.
  CVSSTATUS UnregisterNotification_internal();

  // Waits for one data transfer (negative timeout = infinite): 0 when it
  // completed, ERROR_IO_PENDING (997) while it is still pending after the
  // timeout, CVSSTATUS_INVALID_PARAMETER for an entry without event,
  // CVSSTATUS_NOT_OPENED on a closed interface, or the transfer's error.
  CVSSTATUS WaitForDataBufferCompletion(TransferEntry* entry, int32_t timeoutMs);

  bool IsOpen();
  // The handle's file, for the data requests issued outside the lock.
  corvash::CvsWinFileHandle& GetFileHandle() { return mDeviceInterface.GetDeviceInterface().GetDevice(); }
  corvash::CvsWinDeviceInterfaceSync& GetDeviceInterface() { return mDeviceInterface; }
  std::wstring GetDeviceInstanceId();
  bool IsNotificationRegistered();

 protected:
  CVSSTATUS RegisterNotification_impl(NotificationCallbackFunction callback, void* user);

 private:
  static unsigned NotificationThreadRoutine(void* argument);
  void NotificationLoop();
  // Sends a control code; a failure is traced as "mDeviceInterface.ExecuteIoControl(<name>) failed".
  CVSSTATUS Execute(const char* function, uint32_t code, const void* in, uint32_t inLength, void* out,
                    uint32_t outLength);
  // Ends the notification thread after the unregister request: the wait
  // request is cancelled before each join attempt, so a wait issued after
  // the unregister request cannot keep the thread alive.
  void EndNotificationThread();

  corvash::CvsWinDeviceInterfaceSync mDeviceInterface;
  std::wstring mDeviceInstanceId;
  corvash::CvsWinThread mNotificationThread;
  corvash::CvsWinOverlapped mNotificationTransfer;
  bool mRegistered = false;
  std::atomic<bool> mStop{false};
  std::atomic<NotificationCallbackFunction> mCallback{nullptr};
  std::atomic<void*> mCallbackUser{nullptr};
};

}  // namespace Pelmor

class PlxConsDeviceInterface : public Pelmor::PlxDeviceInterface {
 public:
  PlxConsDeviceInterface() = default;
  ~PlxConsDeviceInterface() override;

  // Finds the driver's device interface, opens the first device, logs
  // "Driver opened." (information) and registers NotificationCallback with
  // this object.
  // CVSSTATUS_NOT_FOUND after "No device found." when no device is present.
  CVSSTATUS OpenDeviceInterface();

  // Logs (information) the CAPTURE and RENDER stream-state lines of the
  // streams the filter state flags.
  static void NotificationCallback(void* user);
};
