// Owning wrappers of Win32-style handles.
//
// CHandleT closes its handle at destruction when it owns it and the handle is neither 0 nor the
// invalid value (all bits set). CEvent and CManualResetEvent create a manual-reset event, not
// signalled; their Set, Reset and Wait throw runtime_exception with errno on failure.
// CDoubleEventImpl keeps two manual-reset events in opposite states, switched together under a
// mutex, so that a thread can wait for either state.
#pragma once
#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "linwhandle.h"
#include "vkexcept.h"

template <class H>
class CHandleT : linwapi::noncopiable {
 public:
  CHandleT() = default;
  CHandleT(H h, bool owns) : Handle_(h), Owns(owns) {}
  virtual ~CHandleT() {
    if (Owns && Handle_ && Handle_ != reinterpret_cast<H>(intptr_t(-1))) CloseHandle(Handle_);
    Handle_ = nullptr;
    Owns = false;
  }
  H Handle() const { return Handle_; }

 protected:
  H Handle_ = nullptr;
  bool Owns = false;
};

class CEvent : public CHandleT<HANDLE> {
 public:
  CEvent() : CHandleT<HANDLE>(CreateEvent(nullptr, TRUE, FALSE, nullptr), true) {
    if (!Handle_) throw runtime_exception(errno, "client/clhandles", __LINE__);
  }
  void Set() {
    if (!SetEvent(Handle_)) throw runtime_exception(errno, "client/clhandles", __LINE__);
  }
  void Reset() {
    if (!ResetEvent(Handle_)) throw runtime_exception(errno, "client/clhandles", __LINE__);
  }
  // The wait result (0 signalled, 258 time-out); timeout_ms -1 waits without limit.
  DWORD Wait(int32_t timeout_ms) {
    DWORD r = WaitForSingleObject(Handle_, timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
    if (r == WAIT_FAILED) throw runtime_exception(errno, "client/clhandles", __LINE__);
    return r;
  }
};

class CManualResetEvent : public CEvent {};

class CDoubleEventImpl : public CManualResetEvent {
 public:
  // The first event reset, the second set.
  CDoubleEventImpl() {
    pthread_mutex_init(&Mutex, nullptr);
    SetSecond();
  }
  ~CDoubleEventImpl() override { pthread_mutex_destroy(&Mutex); }
  // First set and second reset, or the other way round, under the mutex.
  void SetFirst() { Switch(true); }
  void SetSecond() { Switch(false); }
  CManualResetEvent& First() { return *this; }
  CManualResetEvent& Second() { return Other; }

 private:
  void Switch(bool first) {
    pthread_mutex_lock(&Mutex);
    try {
      if (first) {
        Other.Reset();
        Set();
      } else {
        Reset();
        Other.Set();
      }
    } catch (...) {
      pthread_mutex_unlock(&Mutex);
      throw;
    }
    pthread_mutex_unlock(&Mutex);
  }
  CManualResetEvent Other;
  pthread_mutex_t Mutex;
};
