// Handles over events and the multi-object waits of the event registry.
#include <cerrno>
#include <exception>
#include <mutex>
#include <new>
#include <unordered_set>

#include "linwhandle.h"
#include "linwindow.h"

namespace linwapi {

// ---- Live handles -----------------------------------------------------------------------------

namespace {
// Pointers to the handles Create has handed out and Release has not yet retired. AddRefLive looks
// a pointer up here before touching the object behind it, so a stale value can be refused without
// being dereferenced.
struct LiveHandles {
  std::mutex lock;
  std::unordered_set<Handle*> set;
};
// Never destroyed: handles may be released by static destructors of other units.
LiveHandles& live() {
  static LiveHandles* p = new LiveHandles;
  return *p;
}
}  // namespace

Handle* Handle::Create(TEventHandleImpl* Event, handle_type_enum::THandleType Type,
                       DWORD AccessMask) {
  Handle* h = new (std::nothrow) Handle(Event, Type, AccessMask);
  if (!h) {
    errno = ENOMEM;
    return nullptr;
  }
  // A handle missing from the set would be refused by AddRefLive, so a failed insertion deletes it
  // instead of returning it.
  try {
    std::lock_guard<std::mutex> l(live().lock);
    live().set.insert(h);
  } catch (const std::exception&) {
    delete h;
    errno = ENOMEM;
    return nullptr;
  }
  return h;
}

int32_t Handle::Release() {
  int32_t n = --RefCnt;
  // The order matters: erasing needs the lock AddRefLive holds while it reads the count, so the
  // object cannot be deleted under that read. After the erase the pointer is no longer found.
  if (n == 0) {
    {
      std::lock_guard<std::mutex> l(live().lock);
      live().set.erase(this);
    }
    if (Event) WaitForMultipleEvents::Instance().release_event(Event);
    delete this;
  }
  return n;
}

bool Handle::AddRefLive(Handle* h) {
  if (!h) return false;
  std::lock_guard<std::mutex> l(live().lock);
  if (live().set.find(h) == live().set.end()) return false;
  // A count already at 0 belongs to a handle being deleted right now.
  int32_t c = h->RefCnt.load();
  // A plain increment could raise a count of 0 back to 1. If c was read as 1 and another thread
  // drops it to 0, the exchange fails, c is reloaded as 0 and the handle is refused.
  do {
    if (c <= 0) return false;
  } while (!h->RefCnt.compare_exchange_weak(c, c + 1));
  return true;
}

// Takes one reference per entry, duplicates included, or none at all. An empty list is valid even
// with a null pointer.
TReferenceHandles::TReferenceHandles(UINT n, const HANDLE* handles) {
  if (n > WaitForMultipleEvents::MaxObjects || (n && !handles)) return;
  for (UINT i = 0; i < n; ++i) {
    // If handles[2] is dead, entries 1 and 0 are given back and nHandles ends at 0, so the
    // destructor releases nothing twice.
    if (!Handle::AddRefLive(handles[i])) {
      while (nHandles) Handles[--nHandles]->Release();
      return;
    }
    Handles[nHandles++] = handles[i];
  }
  ok = true;
}

TReferenceHandles::~TReferenceHandles() {
  while (nHandles) Handles[--nHandles]->Release();
}

// ---- The event wait ---------------------------------------------------------------------------

DWORD WaitForMultipleEvents::check(DWORD count, const HANDLE* handles, TEventHandleImpl** objects) {
  // This bound also protects the caller's objects array, which is filled below without a further
  // test.
  if (count > MaxObjects || (count && !handles)) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (!handles[i] || !handles[i]->GetEvent()) {
      errno = EINVAL;
      return WAIT_FAILED;
    }
    if (!(handles[i]->GetAccess() & SYNCHRONIZE)) {
      errno = EPERM;
      return WAIT_FAILED;
    }
    objects[i] = handles[i]->GetEvent();
  }
  return 0;
}

DWORD WaitForMultipleEvents::wait(DWORD count, const HANDLE* handles, BOOL WaitAll, DWORD TimeOut) {
  TEventHandleImpl* objects[MaxObjects];
  if (check(count, handles, objects) != 0) return WAIT_FAILED;
  return wait(count, objects, WaitAll, TimeOut);
}

namespace {
// Tries to end the wait; the caller holds SubscriberLock. Waiting for any: the first signalled
// object, whose auto-reset signal alone is consumed. Waiting for all: only when every object is
// signalled at once, and then all their auto-reset signals are consumed.
bool try_acquire(DWORD count, TEventHandleImpl* const* events, bool all, DWORD& result) {
  if (!all) {
    for (DWORD i = 0; i < count; ++i)
      if (events[i]->signalled()) {
        // The lowest signalled index wins. WAIT_OBJECT_0 is 0, so the bare index is already the
        // API's return value.
        result = i;
        return true;
      }
    return false;
  }
  // Two passes, because is_set leaves the signal in place: when the third of three objects is
  // unset, the first two keep their signals for other waiters.
  for (DWORD i = 0; i < count; ++i)
    if (!events[i]->is_set()) return false;
  for (DWORD i = 0; i < count; ++i) events[i]->signalled();
  result = WAIT_OBJECT_0;
  return true;
}

// Milliseconds left until the deadline, 0 when it has passed.
DWORD remaining_ms(const timeval_time& deadline) {
  timeval_time now;
  now.now();
  int64_t ms = (deadline - now).duration();
  // The clamp comes before the cast, since -5 as a DWORD would be a wait of 4294967291 ms.
  return ms > 0 ? DWORD(ms) : 0;
}
}  // namespace

DWORD WaitForMultipleEvents::wait(DWORD count, TEventHandleImpl* const* events, BOOL WaitAll,
                                  DWORD TimeOut) {
  if (count > MaxObjects || (count && !events)) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i)
    if (!events[i]) {
      errno = EINVAL;
      return WAIT_FAILED;
    }
  // Waiting for all of nothing succeeds at once. Waiting for any of nothing goes on and can end
  // only by timeout or failure.
  if (WaitAll && count == 0) return WAIT_OBJECT_0;
  TimeOut = normalize_timeout(TimeOut);
  const bool all = WaitAll && count > 1;
  TEventHandleImpl waiter(SpecialEvent, false);
  timeval_time deadline;
  // A fixed deadline keeps fruitless wakeups from prolonging the wait: with 1000 ms, one at 400 ms
  // leaves about 600.
  if (TimeOut != INFINITE) deadline.now() += TimeOut;

  DWORD result = WAIT_FAILED;
  DWORD state[MaxObjects] = {};
  {
    // The first test and the subscriptions share one hold of the lock, so no other holder can
    // change the events between them.
    lock_critical_section l(SubscriberLock);
    if (try_acquire(count, events, all, result)) return result;
    if (TimeOut == 0) return WAIT_TIMEOUT;
    try {
      for (DWORD i = 0; i < count; ++i) {
        events[i]->subscribe(&waiter);
        state[i] = OBJ_SUBSCRIBED;
      }
    } catch (const std::bad_alloc&) {
      // state tells which subscriptions succeeded. They must be undone here because waiter lives
      // on this stack frame.
      for (DWORD i = 0; i < count; ++i)
        if (state[i] & OBJ_SUBSCRIBED) events[i]->unsubscribe(&waiter);
      errno = ENOMEM;
      return WAIT_FAILED;
    }
  }

  DWORD left = TimeOut;
  for (;;) {
    DWORD r = waiter.Wait(left);
    if (r == WAIT_FAILED) {
      result = WAIT_FAILED;
      break;
    }
    if (r == WAIT_OBJECT_0) {
      lock_critical_section l(SubscriberLock);
      // A wakeup is only a hint: another waiter may have consumed the signal, or a wait for all
      // may still lack an object. The loop then sleeps again.
      if (try_acquire(count, events, all, result)) break;
    }
    if (TimeOut != INFINITE) {
      // Also reached when the waiter itself timed out; the clock, not that result, decides whether
      // the time is up.
      left = remaining_ms(deadline);
      if (left == 0) {
        // A last look: a signal that came with the deadline still counts.
        lock_critical_section l(SubscriberLock);
        if (!try_acquire(count, events, all, result)) result = WAIT_TIMEOUT;
        break;
      }
    }
  }

  // Every exit from the loop comes through here, so no event keeps a pointer to waiter after it is
  // destroyed.
  lock_critical_section l(SubscriberLock);
  for (DWORD i = 0; i < count; ++i)
    if (state[i] & OBJ_SUBSCRIBED) events[i]->unsubscribe(&waiter);
  return result;
}

}  // namespace linwapi

using namespace linwapi;

extern "C" DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                        DWORD dwMilliSeconds) {
  try {
    if (nCount > WaitForMultipleEvents::MaxObjects || (nCount && !pHandles)) {
      errno = EINVAL;
      return WAIT_FAILED;
    }
    // These references keep the handles alive for the whole wait, even if another thread releases
    // its own meanwhile.
    TReferenceHandles refs(nCount, pHandles);
    if (!refs.valid()) {
      errno = EINVAL;
      return WAIT_FAILED;
    }
    return WaitForMultipleEvents::Instance().wait(nCount, pHandles, fWaitAll, dwMilliSeconds);
  } catch (const std::exception&) {
    errno = ENOMEM;
    return WAIT_FAILED;
  }
}

extern "C" DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  // TRUE makes no difference for a single object: wait treats it as a wait for any, and success
  // returns 0.
  return WaitForMultipleObjects(1, &hHandle, TRUE, dwMilliseconds);
}

extern "C" DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                           DWORD dwMilliseconds, DWORD /*dwWakeMask*/) {
  try {
    // One of the MaxObjects places is kept for the queue event.
    if (nCount == 0 || nCount > WaitForMultipleEvents::MaxObjects - 1 || !pHandles) {
      errno = EINVAL;
      return WAIT_FAILED;
    }
    TEventHandleImpl* queue_event = GetMsgQueueEvent();
    if (!queue_event) {
      errno = ENOMEM;
      return WAIT_FAILED;
    }
    TReferenceHandles refs(nCount, pHandles);
    if (!refs.valid()) {
      errno = EINVAL;
      return WAIT_FAILED;
    }
    WaitForMultipleEvents& reg = WaitForMultipleEvents::Instance();
    TEventHandleImpl* objects[WaitForMultipleEvents::MaxObjects];
    if (reg.check(nCount, pHandles, objects) != 0) return WAIT_FAILED;
    // The queue event goes last so the caller's indices stay unchanged. With three handles, a wait
    // for any returns 3 when the queue event ends it; a wait for all needs the queue event
    // signalled too.
    objects[nCount] = queue_event;
    return reg.wait(nCount + 1, objects, fWaitAll, dwMilliseconds);
  } catch (const std::exception&) {
    errno = ENOMEM;
    return WAIT_FAILED;
  }
}
