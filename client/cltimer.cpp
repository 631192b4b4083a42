// One-shot event timers (cltimer.h).
#include "cltimer.h"

#include <time.h>

#include <exception>
#include <map>
#include <vector>

#include "clevent.h"
#include "clexcept.h"
#include "cllog.h"
#include "linwapi.h"

namespace {

// Keeps one-shot timers in a locked table, each owning a ready-made event until it fires or is
// killed. SetTimer builds the event and files it under a new id; FireTimers takes out the entries
// that are due and posts them, so it must be called regularly. Whoever removes an entry under the
// lock becomes the event's owner and must post or release it.
int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::atomic<TTimerClock> g_clock{nullptr};

struct TimerEntry {
  uint32_t Id;
  int64_t Due;  // nanoseconds on the timer clock
  _tevent_* Event;
};

struct CTimerObject {
  linwapi::auto_critical_section Lock;
  uint32_t NextId = 1;
  std::map<uint32_t, TimerEntry> Table;
};

// Never destroyed: the table is emptied by ShutdownEvents, the object itself lives on so that a
// later runtime in the same process finds it.
CTimerObject& timers() {
  static CTimerObject* p = new CTimerObject;
  return *p;
}

}  // namespace

void SetTimerClock(TTimerClock clock) { g_clock.store(clock); }

int64_t TimerNow() {
  TTimerClock c = g_clock.load();
  return c ? c() : MonotonicNs();
}

uint32_t SetTimer(TClientObject* obj, uint32_t ms, uint32_t command, uintptr_t p1, uintptr_t p2,
                  uintptr_t p3, uintptr_t pck, uintptr_t p5) {
  if (GetObjectFlags(obj) == 0) return 0;
  _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, command, p1, p2, p3, pck, p5);
  if (!ev) return 0;
  ev->Target = obj;
  ev->Serial = obj->Serial;
  try {
    CTimerObject& t = timers();
    linwapi::lock_critical_section l(t.Lock);
    uint32_t id = t.NextId;
    // Steps of 2 from 1 keep ids odd even after wrap-around, so no id equals the failure result 0.
    t.NextId += 2;
    // Widened before multiplying: 5000 ms is 5000000000 ns, too large for 32 bits.
    int64_t due = TimerNow() + int64_t(ms) * 1000000;
    if (!t.Table.emplace(id, TimerEntry{id, due, ev}).second) {
      ReleaseEvent(ev);
      return 0;
    }
    return id;
  } catch (...) {
    ReportCurrentException(LOGCH_EVENTS, "EVENTS");
    ReleaseEvent(ev);
    return 0;
  }
}

// Returns 0 also for a timer that has already fired; its event may then still be queued.
int KillTimer(uint32_t id) {
  _tevent_* ev = nullptr;
  {
    CTimerObject& t = timers();
    linwapi::lock_critical_section l(t.Lock);
    auto it = t.Table.find(id);
    if (it == t.Table.end()) return 0;
    ev = it->second.Event;
    t.Table.erase(it);
  }
  ReleaseEvent(ev);
  return 1;
}

void FireTimers() {
  std::vector<TimerEntry> due;
  try {
    CTimerObject& t = timers();
    linwapi::lock_critical_section l(t.Lock);
    int64_t now = TimerNow();
    for (auto& e : t.Table)
      if (e.second.Due < now) due.push_back(e.second);
    // Erased in a second pass, because push_back can throw and the table must still own every
    // event then.
    for (auto& e : due) t.Table.erase(e.Id);
  } catch (...) {
    ReportCurrentException(LOGCH_EVENTS, "EVENTS");
    // Entries copied but not yet erased are still in the table; none has been posted.
    return;
  }
  // Posted after the lock is released, in id order rather than by due time. An event that PutEvent
  // does not accept is still owned here.
  for (auto& e : due)
    if (PutEvent(e.Event) <= 0) ReleaseEvent(e.Event);
}

void KillObjectTimers(TClientObject* obj) {
  std::vector<_tevent_*> gone;
  {
    CTimerObject& t = timers();
    linwapi::lock_critical_section l(t.Lock);
    for (auto it = t.Table.begin(); it != t.Table.end();) {
      if (it->second.Event->Target == obj) {
        gone.push_back(it->second.Event);
        it = t.Table.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (_tevent_* ev : gone) ReleaseEvent(ev);
}

void ClearTimers() {
  std::vector<_tevent_*> gone;
  {
    CTimerObject& t = timers();
    linwapi::lock_critical_section l(t.Lock);
    for (auto& e : t.Table) gone.push_back(e.second.Event);
    t.Table.clear();
  }
  for (_tevent_* ev : gone) ReleaseEvent(ev);
}

size_t TimerCount() {
  CTimerObject& t = timers();
  linwapi::lock_critical_section l(t.Lock);
  return t.Table.size();
}

// Meant for an empty table: if timer 1 still exists, the next SetTimer collides with it and
// returns 0.
void ResetTimerIds() {
  CTimerObject& t = timers();
  linwapi::lock_critical_section l(t.Lock);
  t.NextId = 1;
}
