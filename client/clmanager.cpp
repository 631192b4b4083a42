// Manager threads, queues and waits (clmanager.h).
#include "clmanager.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <new>
#include <string>

#include "clcatalog.h"
#include "clexcept.h"
#include "cllog.h"
#include "qvtls.h"

#define MGRLOG(flags, ...) UnitLog(LOGCH_MANAGER, "MANAGER", (flags), __VA_ARGS__)

namespace {

// The message procedure of every manager: the event goes into the queue with a reference of its
// own.
void ManagerMessageProc(TClientObject* obj, _tevent_* ev) {
  TManager* m = AsManager(obj);
  if (!ev || !m || !m->Queue) {
    MGRLOG(1, "Invalid arguments for manager event handler pobj:%p pevent:%p\n",
           static_cast<void*>(obj), static_cast<void*>(ev));
    return;
  }
  ev->RefCount.fetch_add(1);
  if (!m->Queue->Put(ev)) {
    MGRLOG(1, "Queue operation failed pobj:%p command:%u pevent:%p\n", static_cast<void*>(obj),
           ev->Command, static_cast<void*>(ev));
    ReleaseEvent(ev);
  }
}

void TManager_Cleanup(TClientObject* obj) {
  TManager* m = static_cast<TManager*>(obj);
  MGRLOG(5, "TManager_Cleanup(%p) running:%d\n", static_cast<void*>(m), int(m->Running.load()));
  if (m->Running.load()) {
    if (m->StartupEvent) SetEvent(m->StartupEvent);
    if (m->Queue) {
      MGRLOG(5, "TManager_Cleanup(%p) breaking message loop\n", static_cast<void*>(m));
      m->Queue->Put(nullptr);
    }
  }
}

void TManager_Done(TClientObject* obj) {
  TManager* m = static_cast<TManager*>(obj);
  MGRLOG(5, "TManager_Done(%p) running:%d\n", static_cast<void*>(m), int(m->Running.load()));
  int32_t one = 1;
  if (m->Running.compare_exchange_strong(one, 0)) {
    pthread_t t = m->Thread.load();
    MGRLOG(5, "Waiting for end thread %p\n", reinterpret_cast<void*>(t));
    if (pthread_equal(t, pthread_self())) {
      // The manager's own thread dropped the last reference without a message window.
      pthread_detach(t);
    } else {
      void* status = nullptr;
      int err = pthread_join(t, &status);
      MGRLOG(5, "pthread_join(%p): err:%d status:%d\n", reinterpret_cast<void*>(t), err,
             int(reinterpret_cast<intptr_t>(status)));
    }
  }
  if (m->Address != NO_ADDRESS) {
    CheckOutServer(m, m->Address);
    m->Address = NO_ADDRESS;
  }
  CallObjectDestroyHook(m, true);
  if (m->Queue) {
    TEventCheck check = GetEventCheck();
    for (;;) {
      _tevent_* ev = nullptr;
      int code = m->Queue->Get(&ev, 0, nullptr, true);
      if (code != QGET_OK && code != QGET_NULL) break;
      if (!ev) continue;
      if ((ev->Command == cmRefused || ev->Command == cmServiced) && check)
        check(nullptr, nullptr, reinterpret_cast<Packet*>(ev->Param4));
      const char* name = FindCommandName(ev->Command);
      MGRLOG(5, "TManager_Done(%p) Dropping event [%s]\n", static_cast<void*>(m),
             name ? name : std::to_string(ev->Command).c_str());
      ReleaseEvent(ev);
    }
    delete m->Queue;
    m->Queue = nullptr;
  }
  ReleaseEvent(m->CurrentEvent);
  m->CurrentEvent = nullptr;
  if (m->StartupEvent) CloseHandle(m->StartupEvent);
  if (m->EndEvent) CloseHandle(m->EndEvent);
  m->StartupEvent = m->EndEvent = nullptr;
}

void* ManagerThreadMain(void* arg) {
  TManager* m = static_cast<TManager*>(arg);
  m->Thread.store(pthread_self());
  // The end event outlives the manager record: this thread sets it after its last reference is
  // gone.
  HANDLE end = nullptr;
  DuplicateHandle(nullptr, m->EndEvent, nullptr, &end, 0, FALSE, DUPLICATE_SAME_ACCESS);
  SetThrowFlag(m->ThrowOnSignal != 0);
  bool started = true;
  try {
    if (m->StartupEvent && WaitForSingleObject(m->StartupEvent, INFINITE) != 0) started = false;
  } catch (...) {
    ReportCurrentException(LOGCH_MANAGER, "MANAGER");
    started = false;
  }
  if (started) {
    try {
      m->ManagerProc(m);
    } catch (...) {
      ReportCurrentException(LOGCH_MANAGER, "MANAGER");
    }
  }
  MGRLOG(5, "Manager function executed (%p)\n", static_cast<void*>(m));
  DestroyObject(m);
  _TlsCommonSetup(TLS_THREAD_END);
  if (end) {
    SetEvent(end);
    CloseHandle(end);
  }
  return nullptr;
}

}  // namespace

TManager* CreateManager(uint32_t module, uint32_t flags, TManagerProc proc, void* data) {
  TClientObject* obj =
      CreateObject(module, nullptr, ManagerMessageProc, TManager_Done, sizeof(TManager), otManager);
  if (!obj) return nullptr;
  TManager* m = static_cast<TManager*>(obj);
  m->ThrowOnSignal = (flags & MGR_THROW_ON_SIGNAL) ? 1 : 0;
  m->NoThread = (flags & MGR_NO_THREAD) ? 1 : 0;
  m->CreateFlags = flags & MGR_FLAGS_MASK;
  m->ManagerProc = proc;
  m->OnCleanup = TManager_Cleanup;
  m->Address = NO_ADDRESS;
  m->Data = data;
  bool thread_ref = false;
  int err = 0;

  auto fail = [&]() -> TManager* {
    MGRLOG(1, "Cannot create manager thread (0x%08x)\n", unsigned(err));
    if (m->Address != NO_ADDRESS) {
      CheckOutServer(m, m->Address);
      m->Address = NO_ADDRESS;
    }
    DestroyObject(m);
    if (thread_ref) UnlockObject(m);
    return nullptr;
  };

  if (!(flags & MGR_NO_ADDRESS)) {
    int a = CheckIntoServer(m);
    if (a < 0) return fail();
    m->Address = uint16_t(a);
  }
  TQueue<_tevent_>* q;
  try {
    q = new (std::nothrow) TQueue<_tevent_>();
  } catch (...) {
    err = errno;
    fail();
    throw;
  }
  if (!q) {
    MGRLOG(1, "Cannot create manager queue\n");
    return fail();
  }
  if (flags & MGR_STARTUP_EVENT) {
    m->StartupEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!m->StartupEvent) {
      err = errno;
      delete q;
      MGRLOG(1, "Cannot create manager startup event\n");
      return fail();
    }
  }
  m->Queue = q;
  if (module) MGRLOG(5, "Binding to module %d\n", int(module));
  CallObjectCreateHook(m, true);
  if (m->NoThread) {
    m->Running.store(0);
    return m;
  }

  LockObject(m, 1);
  thread_ref = true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  // The priority goes into the attributes; inherited scheduling (the default) stays, so the
  // thread starts under the creator's policy whatever the value.
  sched_param sp;
  pthread_attr_getschedparam(&attr, &sp);
  sp.sched_priority = int((flags >> 22) & 0x3F);
  pthread_attr_setschedparam(&attr, &sp);
  m->Running.store(1);
  m->EndEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!m->EndEvent) {
    err = errno;
    m->Running.store(0);
  } else {
    pthread_t t;
    err = pthread_create(&t, &attr, ManagerThreadMain, m);
    if (err == 0)
      m->Thread.store(t);
    else
      m->Running.store(0);
  }
  pthread_attr_destroy(&attr);
  if ((flags & MGR_STARTUP_EVENT) || m->Running.load() == 1) return m;
  return fail();
}

namespace {

// Connection numbers: NoteConnectionUp counts the connections; an abort carries the number of the
// connection whose end it reports.
std::atomic<uint32_t> g_connection{0};
const uintptr_t kConnectionAbortMark = 0x4B4E4F43;  // 'CONK'

// One wait; a stale connection abort is dropped (*stale set, null returned).
_tevent_* WaitEventStep(TManager* m, int32_t timeout, bool* stale) {
  _tevent_* result = nullptr;
  bool locked = false;
  bool taken = false;  // the event was removed from the queue
  bool counted = false;
  struct Exit {
    TManager* m;
    bool& locked;
    bool& counted;
    ~Exit() {
      if (counted) m->Consumers.fetch_sub(1);
      if (locked) UnlockObject(m);
    }
  } exit_guard{m, locked, counted};

  // The thread check comes before the consumer count, so that a wait from a wrong thread never
  // makes the rightful consumer's wait fail.
  bool failed = true;
  // The manager's own thread holds a reference of its own for as long as it runs, and the record
  // lives until the destruction has joined that thread: its wait takes no reference. Were it to
  // take one, a last release from outside that met it would leave the final release (and the
  // destroy message) to this thread, after a shutdown may already have closed the message loop.
  bool own =
      GetObjectFlags(m) != 0 && !m->NoThread && pthread_equal(m->Thread.load(), pthread_self());
  if (own ? !(GetObjectFlags(m) & 2) : !LockObject(m, 2)) {
    MGRLOG(5, "WaitEventEx: object:%p is not valid timeout:%d\n", static_cast<void*>(m), timeout);
  } else {
    locked = !own;
    if (!m->NoThread && !own) {
      MGRLOG(1, "WaitEventEx: object:%p is not attached timeout:%d\n", static_cast<void*>(m),
             timeout);
    } else if (counted = true, m->Consumers.fetch_add(1) != 0) {
      MGRLOG(1, "Only one consumer allowed for manager pobj:%p\n", static_cast<void*>(m));
    } else if (!m->Queue) {
      MGRLOG(5, "WaitEventEx: object:%p has no queue timeout:%d\n", static_cast<void*>(m), timeout);
    } else {
      failed = false;
    }
  }

  if (!failed) {
    _tevent_* ev = nullptr;
    if (timeout != 0) {
      int r = 0;
      if (IsObjectManagerThread()) {
        r = ExecuteMessageLoop(m->Queue->Handle());
        if (r != 0)
          MGRLOG(5, "WaitEventEx: object:%p ExecuteMessageLoop returned %d\n",
                 static_cast<void*>(m), r);
      }
      if (r == 0) {
        int code = m->Queue->Get(&ev, timeout, nullptr, true);
        if (code == QGET_OK) {
          result = ev;
          taken = true;
        } else if (code == QGET_TIMEOUT) {
          result = WAIT_EVENT_TIMEOUT;
        }
      }
    } else {
      int code = m->Queue->Get(&ev, 0, nullptr, false);
      if (code == QGET_OK)
        result = ev;
      else if (code == QGET_EMPTY)
        result = WAIT_EVENT_EMPTY;
    }
    if (result && result != WAIT_EVENT_TIMEOUT && result != WAIT_EVENT_EMPTY) {
      ev = result;
      TDispatchFilter f = GetDispatchFilter();
      if ((ev->Flags & EVF_MANAGER) && f) f(m, ev);
      if (IsStaleConnectionAbort(ev)) {
        MGRLOG(5, "WaitEventEx: object:%p stale connection abort dropped\n", static_cast<void*>(m));
        if (!taken) {
          // Peeked: it is taken out of the queue now (one consumer, so it is still the first).
          _tevent_* first = nullptr;
          if (m->Queue->Get(&first, 0, nullptr, true) == QGET_OK)
            ev = first;
          else
            ev = nullptr;
        }
        if (ev) ReleaseEvent(ev);
        *stale = true;
        return nullptr;
      }
      if (m->ThrowOnSignal && ev->Command == cmSignal && !IsObjectManagerThread()) {
        // A peeked event stays queued: CurrentEvent takes a reference of its own.
        if (!taken) ev->RefCount.fetch_add(1);
        ReleaseEvent(m->CurrentEvent);
        m->CurrentEvent = ev;
        throw signal_exception(int32_t(intptr_t(ev->Param1)));
      }
    }
  }
  if (failed || !result) {
    if (m->ThrowOnSignal) throw break_exception();
    return nullptr;
  }
  if (timeout == -1 && (result == WAIT_EVENT_TIMEOUT || result == WAIT_EVENT_EMPTY)) return nullptr;
  if (taken) {
    ReleaseEvent(m->CurrentEvent);
    m->CurrentEvent = result;
  }
  return result;
}

}  // namespace

void NoteConnectionUp() { g_connection.fetch_add(1); }

int AbortConnectionWaits() {
  return AbortManagerObjects(2, g_connection.load(), kConnectionAbortMark);
}

bool IsStaleConnectionAbort(const _tevent_* ev) {
  return ev && ev->Command == cmSignal && ev->Param3 == kConnectionAbortMark &&
         ev->Param2 != g_connection.load();
}

// A stale connection abort does not end the wait: it is dropped and the wait starts again (with
// the whole time-out once more).
_tevent_* WaitEventEx(TManager* m, int32_t timeout) {
  for (;;) {
    bool stale = false;
    _tevent_* ev = WaitEventStep(m, timeout, &stale);
    if (!stale) return ev;
  }
}

HANDLE ManagerEndHandle(TManager* m) {
  if (!LockObject(m, 1)) return nullptr;
  HANDLE dup = nullptr;
  if (!m->NoThread && m->EndEvent && !pthread_equal(m->Thread.load(), pthread_self()) &&
      !DuplicateHandle(nullptr, m->EndEvent, nullptr, &dup, SYNCHRONIZE, FALSE, 0))
    dup = nullptr;
  UnlockObject(m);
  return dup;
}

void WaitManagerEnd(TManager* m) {
  if (!LockObject(m, 1)) return;
  if (!m->NoThread && m->EndEvent && !pthread_equal(m->Thread.load(), pthread_self())) {
    HANDLE dup = nullptr;
    if (DuplicateHandle(nullptr, m->EndEvent, nullptr, &dup, SYNCHRONIZE, FALSE, 0)) {
      WaitForSingleObject(dup, INFINITE);
      CloseHandle(dup);
    }
  }
  UnlockObject(m);
}
