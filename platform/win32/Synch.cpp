/*
 * Turns Windows handles into shared kernel objects and runs the event, mutex and wait calls on
 * them. Create and open calls narrow their name to UTF-8 and share two templates that look it up
 * and check the object's type, while the wait calls resolve every handle first and leave the
 * blocking to WaitOnObjects. Mutex ownership changes under the dispatcher lock, the same lock
 * under which waiters are notified. Critical sections use no handles: each is a heap-allocated
 * recursive mutex that must be initialized before it is entered and deleted last.
 */
#include "platform/win32/Synch.h"

#include "platform/win32/LastError.h"
#include "platform/win32/detail/Kernel.h"

#include <thread>

using namespace win32_standin::detail;

namespace {

// Owner 0 means free, and owner_ is 0 exactly when count_ is 0. ConsumeLocked overwrites owner_
// unchecked, so it may run only after SignalledLocked returned true for the same thread under the
// same hold of the lock.
class MutexObject : public KernelObject {
 public:
  explicit MutexObject(DWORD owner) : owner_(owner), count_(owner ? 1 : 0) {}
  bool Waitable() const override { return true; }
  // The owner sees its own mutex as signalled, so waiting on it again succeeds at once instead of
  // deadlocking the thread.
  bool SignalledLocked(DWORD self) const override { return owner_ == 0 || owner_ == self; }
  void ConsumeLocked(DWORD self) override {
    owner_ = self;
    // Counts nested acquisitions: a mutex created with an initial owner starts at 1, one more wait
    // by that thread makes it 2, and two releases are then needed to free it.
    ++count_;
  }
  // Returns false when the caller does not own the mutex.
  bool Release(DWORD self) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    if (owner_ != self || count_ == 0) return false;
    // Inner releases change nothing for other threads, so waiters are notified only when the last
    // one frees the mutex.
    if (--count_ == 0) {
      owner_ = 0;
      NotifyWaitersLocked();
    }
    return true;
  }

 private:
  DWORD owner_;  // guarded by the dispatcher lock
  DWORD count_;
};

// A null name and an empty one both become an empty string, which CreateOrOpen takes as "unnamed"
// and OpenNamed rejects.
std::string NarrowName(LPCSTR name) { return name ? std::string(name) : std::string(); }
std::string NarrowName(LPCWSTR name) { return name ? WideToUtf8(name) : std::string(); }

// Creates an unnamed object, or finds/creates a named one of type T.
template <class T>
HANDLE CreateOrOpen(const std::string& rawName, const std::shared_ptr<T>& fresh, bool& created) {
  created = true;
  if (rawName.empty()) {
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(fresh);
  }
  auto object = FindOrCreateNamedObject(CanonicalObjectName(rawName), fresh, created);
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) {
    // The name belongs to an object of another type.
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE h = InsertHandle(typed);
  // The last error is written on success too: a valid handle with ERROR_ALREADY_EXISTS is how the
  // caller learns that it opened an existing object. It is set after InsertHandle so that nothing
  // done there can replace it.
  SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return h;
}

// Opens without ever creating: an unknown name fails with ERROR_FILE_NOT_FOUND, and a name held by
// another type of object with ERROR_INVALID_HANDLE.
template <class T>
HANDLE OpenNamed(const std::string& rawName) {
  if (rawName.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = FindNamedObject(CanonicalObjectName(rawName));
  if (!object) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return InsertHandle(typed);
}

template <class Name>
HANDLE CreateEventImpl(BOOL manualReset, BOOL initialState, Name name) {
  bool created = false;
  return CreateOrOpen(NarrowName(name), std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE),
                      created);
}

template <class Name>
HANDLE CreateMutexImpl(BOOL initialOwner, Name name) {
  // A new mutex is owned before anyone can see it; opening an existing one
  // ignores the initial-owner request.
  bool created = false;
  return CreateOrOpen(NarrowName(name), std::make_shared<MutexObject>(initialOwner ? CurrentThreadId() : 0), created);
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return CreateEventImpl(manualReset, initialState, name);
}
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return CreateEventImpl(manualReset, initialState, name);
}
HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) { return OpenNamed<EventObject>(NarrowName(name)); }
HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) { return OpenNamed<EventObject>(NarrowName(name)); }

BOOL SetEvent(HANDLE event) {
  auto e = LookupAs<EventObject>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = LookupAs<EventObject>(event);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  return CreateMutexImpl(initialOwner, name);
}
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  return CreateMutexImpl(initialOwner, name);
}
HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) { return OpenNamed<MutexObject>(NarrowName(name)); }

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = LookupAs<MutexObject>(mutex);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!m->Release(CurrentThreadId())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = LookupHandle(handle);
  if (!object || !object->Waitable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WaitOnObjects({object}, false, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    // All handles are resolved before the wait begins, so one bad handle fails the call with no
    // object consumed. The collected pointers also keep the objects alive if another thread closes
    // a handle meanwhile.
    auto object = LookupHandle(handles[i]);
    if (!object || !object->Waitable()) {
      // ERROR_INVALID_HANDLE (6) could read as a valid index with more than six
      // handles; ERROR_INVALID_PARAMETER (87) is above any allowed count.
      SetLastError(count > ERROR_INVALID_HANDLE ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (waitAll) {
      // Compares objects, not handle values, because two different handles can refer to the same
      // named object. A wait-any accepts such duplicates.
      for (const auto& o : objects) {
        if (o == object) {  // one object twice in a wait-all
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
      }
    }
    objects.push_back(std::move(object));
  }
  return WaitOnObjects(objects, waitAll != FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  // INFINITE taken as a number of milliseconds would end after about 49.7 days, so it gets a loop
  // that never returns.
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void InitializeCriticalSection(LPCRITICAL_SECTION section) { section->impl = new std::recursive_mutex; }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}

// The section must not be held by any thread here, since destroying a locked mutex is undefined
// behaviour.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  delete static_cast<std::recursive_mutex*>(section->impl);
  section->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { static_cast<std::recursive_mutex*>(section->impl)->lock(); }

// Succeeds again for the thread that already holds the section; each success needs its own
// LeaveCriticalSection.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  return static_cast<std::recursive_mutex*>(section->impl)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { static_cast<std::recursive_mutex*>(section->impl)->unlock(); }
