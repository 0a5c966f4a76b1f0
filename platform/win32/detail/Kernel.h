// Internal machinery of the kernel-object stand-in: the handle table, the
// dispatcher lock that guards every waitable object's signal state, and the
// named-object namespace. Not for product code.
//
// Lock order: handle table or namespace lock (never both) -> dispatcher lock.
// No lock is held while calling out of the stand-in (device callbacks, hooks).
#pragma once

#include "platform/win32/WinTypes.h"
#include "platform/win32/detail/Text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace win32_standin::detail {

struct Waiter {
  std::condition_variable cv;
};

class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  virtual ~KernelObject() = default;

  // Waitable objects answer these under the dispatcher lock.
  virtual bool Waitable() const { return false; }
  virtual bool SignalledLocked(DWORD /*threadId*/) const { return false; }
  // Called when a wait is satisfied by this object (auto-reset, mutex owner).
  virtual void ConsumeLocked(DWORD /*threadId*/) {}
  // Called (without locks) when the last handle to the object is closed.
  virtual void LastHandleClosed() {}

  // Wakes every thread waiting on the object; call with the dispatcher lock held.
  void NotifyWaitersLocked();

  std::vector<Waiter*> waiters;  // guarded by the dispatcher lock
  std::atomic<int> handleCount{0};
  std::string name;  // empty for unnamed objects; fixed at creation
};

std::mutex& DispatcherLock();

class EventObject : public KernelObject {
 public:
  EventObject(bool manual, bool initial) : manual_(manual), signalled_(initial) {}
  bool Waitable() const override { return true; }
  bool SignalledLocked(DWORD) const override { return signalled_; }
  void ConsumeLocked(DWORD) override {
    if (!manual_) signalled_ = false;
  }
  void SetLocked() {
    signalled_ = true;
    NotifyWaitersLocked();
  }
  void ResetLocked() { signalled_ = false; }
  void Set() {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    SetLocked();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    ResetLocked();
  }

 private:
  const bool manual_;
  bool signalled_;  // guarded by the dispatcher lock
};

// Enters the object into the handle table and returns its new handle.
HANDLE InsertHandle(const std::shared_ptr<KernelObject>& object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Waits on one or more objects (wait-any or wait-all) with the Windows rules;
// returns WAIT_OBJECT_0 + i or WAIT_TIMEOUT.
DWORD WaitOnObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool waitAll, DWORD milliseconds);

// Named objects. Names are case-sensitive; "Global\" and "Local\" prefixes
// name the same (single-session) namespace.
std::string CanonicalObjectName(const std::string& name);
// Looks a name up; returns null when no live object carries it.
std::shared_ptr<KernelObject> FindNamedObject(const std::string& canonicalName);
// Atomically finds the named object or creates it with `make`. `created` tells which.
std::shared_ptr<KernelObject> FindOrCreateNamedObject(const std::string& canonicalName,
                                                      const std::shared_ptr<KernelObject>& fresh, bool& created);

// The calling thread's id as GetCurrentThreadId reports it.
DWORD CurrentThreadId();

}  // namespace win32_standin::detail
