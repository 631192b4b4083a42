// Critical sections, thread-local slots, timeval_time, Sleep and the event object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "linwapi.h"
#include "qvlock.h"

using namespace linwapi;
using Clock = std::chrono::steady_clock;

// The result is cut down to whole milliseconds, so 29.9 ms counts as 29. That is why the lower
// limits in the tests sit one below the time asked for.
static int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(CriticalSection, RecursiveEnterNeedsEveryLeave) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_EQ(TryEnterCriticalSection(&cs), TRUE);  // the owner may enter again
  LeaveCriticalSection(&cs);

  // The try has to run in a second thread, because the owner would simply enter again. A
  // successful try is left at once in that same thread, so the section is free when it is deleted.
  auto other_try = [&] {
    BOOL got = FALSE;
    std::thread t([&] {
      got = TryEnterCriticalSection(&cs);
      if (got) LeaveCriticalSection(&cs);
    });
    t.join();
    return got;
  };
  LeaveCriticalSection(&cs);
  EXPECT_EQ(other_try(), FALSE);  // still held once
  LeaveCriticalSection(&cs);
  EXPECT_EQ(other_try(), TRUE);
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, GuardClassesSerializeThreads) {
  CAutoCriticalSection cs;
  int counter = 0;  // guarded by cs only: a data race here shows under ThreadSanitizer
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      CCriticalSection lock(cs);
      CCriticalSection again(cs);  // recursive
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);

  // Both threads have ended, so this thread enters twice without contention and needs two releases
  // to match.
  cs.Acquire();
  EXPECT_EQ(cs.TryEnter(), TRUE);
  cs.Release();
  cs.Release();
}

TEST(ThreadLocalSlots, PerThreadValues) {
  DWORD k = TlsAlloc();
  ASSERT_NE(k, TLS_OUT_OF_INDEXES);
  EXPECT_EQ(TlsGetValue(k), nullptr);
  int a = 1, b = 2;
  EXPECT_EQ(TlsSetValue(k, &a), TRUE);
  // The start values are the opposite of what is expected, so a read that never happened cannot
  // pass.
  void* seen_fresh = &b;
  void* seen_after = nullptr;
  std::thread t([&] {
    seen_fresh = TlsGetValue(k);
    TlsSetValue(k, &b);
    seen_after = TlsGetValue(k);
  });
  t.join();
  EXPECT_EQ(seen_fresh, nullptr);
  EXPECT_EQ(seen_after, &b);
  EXPECT_EQ(TlsGetValue(k), &a);
  TlsFree(k);

  EXPECT_EQ(TlsSetValue(TLS_OUT_OF_INDEXES, &a), FALSE);
  EXPECT_EQ(TlsGetValue(TLS_OUT_OF_INDEXES), nullptr);
  TlsFree(TLS_OUT_OF_INDEXES);  // ignored
}

TEST(TimevalTime, Arithmetic) {
  timeval_time t;
  // 1999 ms splits into 1 s and 999000 us. One more millisecond makes 1000000 us, which must carry
  // into the seconds.
  t.fill_ms(1999);
  EXPECT_EQ(t.Time.tv_sec, 1);
  EXPECT_EQ(t.Time.tv_usec, 999000);
  t += 1;
  EXPECT_EQ(t.Time.tv_sec, 2);
  EXPECT_EQ(t.Time.tv_usec, 0);
  t.add(2500);
  EXPECT_EQ(t.duration(), 4500);

  // A deadline 0.3 s ahead: 300 ms remain; the other way round the normalized difference is
  // -1 s + 0.7 s and counts as -300 ms.
  timeval now_tv{100, 800000}, deadline_tv{101, 100000};
  timeval_time now(now_tv), deadline(deadline_tv);
  EXPECT_EQ((deadline - now).duration(), 300);
  // Seconds give 100 - 101 = -1 and microseconds 800000 - 100000 = 700000. The microseconds stay
  // non-negative, and -1000 + 700 gives -300 ms.
  timeval_time back = now - deadline;
  EXPECT_EQ(back.Time.tv_sec, -1);
  EXPECT_EQ(back.Time.tv_usec, 700000);
  EXPECT_EQ(back.duration(), -300);

  timespec ts;
  deadline.fill_timespec(ts);
  EXPECT_EQ(ts.tv_sec, 101);
  EXPECT_EQ(ts.tv_nsec, 100000000);
}

TEST(Sleep, ZeroReturnsAtOnceAndShortSleepWaits) {
  auto t0 = Clock::now();
  Sleep(0);
  EXPECT_LT(ms_since(t0), 50);
  t0 = Clock::now();
  Sleep(30);
  EXPECT_GE(ms_since(t0), 29);
}

TEST(Event, WaitAndSignalledByType) {
  struct Case {
    EVENT_IMPL_TYPE type;
    bool set_after_wait;       // Wait leaves the signal
    bool set_after_signalled;  // signalled() leaves the signal
  } cases[] = {
      {AutoResetEvent, true, false},
      {ManualResetEvent, true, true},
      {SpecialEvent, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    TEventHandleImpl e(c.type, false);
    auto t0 = Clock::now();
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(e.Wait(20), WAIT_TIMEOUT);
    EXPECT_GE(ms_since(t0), 19);
    EXPECT_FALSE(e.signalled());

    e.Set();
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.is_set(), c.set_after_wait);
    // Wait has already used up the signal of a SpecialEvent, so it is set again for all types. The
    // first signalled() must then succeed, and the second shows whether the first consumed the
    // signal.
    e.Set();
    EXPECT_TRUE(e.signalled());
    EXPECT_EQ(e.signalled(), c.set_after_signalled);
    e.Reset();
    EXPECT_FALSE(e.is_set());
  }
}

TEST(Event, InitialStateAndHugeTimeoutIsInfinite) {
  TEventHandleImpl on(ManualResetEvent, true);
  EXPECT_EQ(on.Wait(0), WAIT_OBJECT_0);
  TEventHandleImpl e(AutoResetEvent, false);
  std::thread t([&] {
    Sleep(20);
    e.Set();
  });
  // 2^31 ms or more must not become an invalid (past) deadline.
  EXPECT_EQ(e.Wait(0x80000000u), WAIT_OBJECT_0);
  t.join();
}

TEST(Event, SetWakesWaiterInAnotherThread) {
  TEventHandleImpl e(ManualResetEvent, false);
  // The start value differs from WAIT_OBJECT_0, so a result that was never stored fails the test.
  std::atomic<DWORD> r{12345};
  std::thread t([&] { r = e.Wait(5000); });
  // The pause makes it likely, not certain, that the thread is already waiting. Either order
  // passes, since a manual-reset event stays set.
  Sleep(20);
  e.Set();
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
}

TEST(Event, SetSignalsEverySubscriberAlsoBeyondEight) {
  WaitForMultipleEvents& reg = WaitForMultipleEvents::Instance();
  TEventHandleImpl source(AutoResetEvent, false);
  std::vector<std::unique_ptr<TEventHandleImpl>> subs;
  {
    // Subscriptions are changed with SubscriberLock held. The block ends before Set, so this
    // thread does not hold the lock while signalling.
    lock_critical_section l(reg.SubscriberLock);
    for (int i = 0; i < 10; ++i) {
      subs.emplace_back(new TEventHandleImpl(ManualResetEvent, false));
      source.subscribe(subs.back().get());
    }
  }
  source.Set();
  EXPECT_TRUE(source.is_set());
  for (auto& s : subs) EXPECT_TRUE(s->is_set());  // the ninth and tenth too

  // Unsubscribed events are not signalled any more; a subscriber's own subscribers are.
  TEventHandleImpl grand(ManualResetEvent, false);
  {
    // This leaves one chain, source to subs[0] to grand, so a single Set on source has to travel
    // two steps.
    lock_critical_section l(reg.SubscriberLock);
    for (auto& s : subs) source.unsubscribe(s.get());
    source.subscribe(subs[0].get());
    subs[0]->subscribe(&grand);
  }
  // The subscribers are manual-reset and still set from the first round. Without this, subs[9]
  // would look signalled even though it is unsubscribed.
  for (auto& s : subs) s->Reset();
  source.Set();
  EXPECT_TRUE(subs[0]->is_set());
  EXPECT_TRUE(grand.is_set());
  EXPECT_FALSE(subs[9]->is_set());
  {
    // The links are undone while all the events still exist, as grand and subs are destroyed
    // before source.
    lock_critical_section l(reg.SubscriberLock);
    source.unsubscribe(subs[0].get());
    subs[0]->unsubscribe(&grand);
  }
}

TEST(Event, ReferenceCountDeletesAtZero) {
  // A local class cannot use automatic variables of its function, so the counter is static and is
  // zeroed for each run.
  static std::atomic<int> destroyed;
  destroyed = 0;
  struct Counted : TEventHandleImpl {
    Counted() : TEventHandleImpl(ManualResetEvent, false) {}
    ~Counted() override { ++destroyed; }
  };
  Counted* e = new Counted;
  EXPECT_EQ(e->addref(), 2);
  EXPECT_EQ(e->release(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  // A new event starts with one reference, so the count went 1, 2, 1 and this call drops the last.
  // The event is deleted here and e must not be used again.
  WaitForMultipleEvents::Instance().release_event(e);
  EXPECT_EQ(destroyed.load(), 1);
}
