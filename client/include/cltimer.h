// One-shot event timers of the client runtime.
//
// A timer owns a prepared event (one reference) and posts it with PutEvent when FireTimers finds
// it due. Ids are 1, 3, 5, ...; timers found due by one FireTimers call are posted in id order,
// after the timer lock is released, so a procedure may arm or kill timers from its handler.
// Due times are on the monotonic clock in nanoseconds; the clock can be replaced for tests.
#pragma once
#include <cstdint>

#include "clobject.h"

// Current time in nanoseconds on a monotonic clock.
typedef int64_t (*TTimerClock)();
// Null restores CLOCK_MONOTONIC.
void SetTimerClock(TTimerClock clock);
int64_t TimerNow();

// Timer id, or 0 when the object is not registered or there is no event record.
uint32_t SetTimer(TClientObject* obj, uint32_t ms, uint32_t command, uintptr_t p1, uintptr_t p2,
                  uintptr_t p3, uintptr_t pck, uintptr_t p5);
// 1 when the timer was found and removed (its event released), else 0.
int KillTimer(uint32_t id);
// Posts the events of every timer whose due time lies before now.
void FireTimers();
// Removes every timer whose event targets obj, without posting.
void KillObjectTimers(TClientObject* obj);
// Releases every timer event and empties the table.
void ClearTimers();
// Number of armed timers (tests).
size_t TimerCount();
// Starts the ids at 1 again (tests; the table must be empty).
void ResetTimerIds();
