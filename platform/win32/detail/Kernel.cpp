/*
 * Maps opaque handle values to shared kernel objects, lets threads block on those objects, and
 * lets objects be found again by name. The handle table owns its objects through shared pointers,
 * while the name map holds weak ones, so a name does not keep its object alive. The count of open
 * handles, kept apart from the shared pointers, decides when an object is closed for good. Signal
 * state and waiter lists are guarded by one dispatcher lock, which a waiting thread gives up only
 * while it sleeps.
 */
#include "platform/win32/detail/Kernel.h"

#include "platform/win32/Handles.h"
#include "platform/win32/LastError.h"
#include "platform/win32/Synch.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace win32_standin::detail {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> entries;
  // Values rise by 4 and are not reused after a close, so a stale handle fails its lookup instead
  // of reaching a newer object.
  uintptr_t next = 0x1000;
};

// Never destroyed: detached threads may close handles while the process exits.
HandleTable& Table() {
  static auto* table = new HandleTable;
  return *table;
}

struct Namespace {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<KernelObject>> objects;
};

Namespace& Names() {
  static auto* names = new Namespace;
  return *names;
}

// A pseudo handle that has no table entry: CloseHandle accepts it without doing anything, and
// DuplicateHandle accepts no other value for its two processes.
constexpr uintptr_t kCurrentProcess = static_cast<uintptr_t>(-1);

}  // namespace

// One notify per entry is enough, since a Waiter lives on the stack of a single waiting thread.
// The woken thread tests the objects again, as another thread may have consumed the signal first.
void KernelObject::NotifyWaitersLocked() {
  for (Waiter* w : waiters) w->cv.notify_one();
}

std::mutex& DispatcherLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// The count goes up before the entry becomes visible, so closing the new handle cannot bring the
// count down too early.
HANDLE InsertHandle(const std::shared_ptr<KernelObject>& object) {
  HandleTable& table = Table();
  object->handleCount.fetch_add(1);
  std::lock_guard<std::mutex> lock(table.mutex);
  uintptr_t value = table.next;
  table.next += 4;
  table.entries.emplace(value, object);
  return reinterpret_cast<HANDLE>(value);
}

// The caller gets shared ownership, so the object stays alive even if another thread closes the
// handle meanwhile.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.entries.end() ? nullptr : it->second;
}

// Each pass tests the objects, then the deadline, and only then sleeps. A timeout of 0 is
// therefore a poll: it can still succeed, and otherwise returns WAIT_TIMEOUT without registering.
// The pointers must not be null.
DWORD WaitOnObjects(const std::vector<std::shared_ptr<KernelObject>>& objects, bool waitAll, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const bool infinite = milliseconds == INFINITE;
  // Fixed once, so wakeups that satisfy nothing do not lengthen the wait.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
  const DWORD self = CurrentThreadId();

  Waiter waiter;
  bool registered = false;
  std::unique_lock<std::mutex> lock(DispatcherLock());
  // Must run before every return, because the objects hold a pointer to a waiter on this stack
  // frame. It removes all matches, which covers an object listed twice.
  auto unregister = [&] {
    if (!registered) return;
    for (const auto& o : objects) {
      auto& w = o->waiters;
      w.erase(std::remove(w.begin(), w.end(), &waiter), w.end());
    }
  };
  for (;;) {
    if (waitAll) {
      bool all = std::all_of(objects.begin(), objects.end(),
                             [&](const std::shared_ptr<KernelObject>& o) { return o->SignalledLocked(self); });
      // Nothing is consumed until all objects are signalled at the same moment, so a wait-all that
      // times out leaves them untouched.
      if (all) {
        for (const auto& o : objects) o->ConsumeLocked(self);
        unregister();
        return WAIT_OBJECT_0;
      }
    } else {
      // The lowest signalled index wins: with objects 1 and 2 signalled, the result is
      // WAIT_OBJECT_0 + 1 and object 2 stays signalled.
      for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->SignalledLocked(self)) {
          objects[i]->ConsumeLocked(self);
          unregister();
          return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
      }
    }
    if (!infinite && Clock::now() >= deadline) {
      unregister();
      return WAIT_TIMEOUT;
    }
    // The lock is held from the test above until the wait releases it, so a signal cannot slip in
    // between unnoticed.
    if (!registered) {
      for (const auto& o : objects) o->waiters.push_back(&waiter);
      registered = true;
    }
    if (infinite)
      waiter.cv.wait(lock);
    else
      waiter.cv.wait_until(lock, deadline);
  }
}

// Strips one prefix at most: "Global\Local\x" becomes "Local\x".
std::string CanonicalObjectName(const std::string& name) {
  for (const char* prefix : {"Global\\", "Local\\"}) {
    std::string p(prefix);
    if (name.compare(0, p.size(), p) == 0) return name.substr(p.size());
  }
  return name;
}

std::shared_ptr<KernelObject> FindNamedObject(const std::string& canonicalName) {
  Namespace& ns = Names();
  std::lock_guard<std::mutex> lock(ns.mutex);
  auto it = ns.objects.find(canonicalName);
  if (it == ns.objects.end()) return nullptr;
  auto object = it->second.lock();
  // An object whose handles are all closed is gone, even while a wait still holds it.
  if (!object || object->handleCount.load() == 0) return nullptr;
  return object;
}

// The object found may be of another type than `fresh`, so the caller has to check. In that case
// `fresh` stays unnamed.
std::shared_ptr<KernelObject> FindOrCreateNamedObject(const std::string& canonicalName,
                                                      const std::shared_ptr<KernelObject>& fresh, bool& created) {
  Namespace& ns = Names();
  std::lock_guard<std::mutex> lock(ns.mutex);
  auto it = ns.objects.find(canonicalName);
  if (it != ns.objects.end()) {
    auto object = it->second.lock();
    if (object && object->handleCount.load() > 0) {
      created = false;
      return object;
    }
  }
  // Drop names whose objects are gone so the map does not grow without bound.
  for (auto i = ns.objects.begin(); i != ns.objects.end();) {
    if (i->second.expired())
      i = ns.objects.erase(i);
    else
      ++i;
  }
  fresh->name = canonicalName;
  ns.objects[canonicalName] = fresh;
  created = true;
  return fresh;
}

}  // namespace win32_standin::detail

using namespace win32_standin::detail;

// The entry is moved out under the table lock, but the count, LastHandleClosed and a possible
// destructor run after its release, so they may use handles themselves.
BOOL CloseHandle(HANDLE handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value == kCurrentProcess) return TRUE;
  std::shared_ptr<KernelObject> object;
  {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.entries.find(value);
    if (it != table.entries.end()) {
      object = std::move(it->second);
      table.entries.erase(it);
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // fetch_sub returns the previous count, so 1 means this was the last handle.
  if (object->handleCount.fetch_sub(1) == 1) object->LastHandleClosed();
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(kCurrentProcess); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, LPHANDLE targetHandle,
                     DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD options) {
  if (reinterpret_cast<uintptr_t>(sourceProcess) != kCurrentProcess ||
      reinterpret_cast<uintptr_t>(targetProcess) != kCurrentProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto object = LookupHandle(sourceHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  HANDLE copy = InsertHandle(object);
  if (targetHandle != nullptr) {
    *targetHandle = copy;
  } else {
    CloseHandle(copy);
  }
  // Closing the source after the copy exists takes the count from 1 to 2 and back to 1, so
  // LastHandleClosed does not run.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(sourceHandle);
  return TRUE;
}

namespace win32_standin {
size_t OpenHandleCount() {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.entries.size();
}
}  // namespace win32_standin
