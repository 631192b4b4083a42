// Manager threads, their queues and waits.
#include <gtest/gtest.h>

#include <random>

#include "clcatalog.h"
#include "clfixture.h"
#include "clmanager.h"
#include "vkexcept.h"

namespace {

class ClientManagerTest : public ClientRuntime {};

// Gives a manager with neither a thread nor a network address, so a test can drive its queue from
// whichever thread it likes.
TManager* NoThreadManager(uint32_t extra = 0) {
  return CreateManager(0, MGR_NO_THREAD | MGR_NO_ADDRESS | extra, nullptr, nullptr);
}

// The first address handed out in a fresh runtime is 0x80. It belongs to the manager until its
// destruction, while a manager made with MGR_NO_ADDRESS holds NO_ADDRESS and takes nothing from
// the pool.
TEST_F(ClientManagerTest, AddressUnlessAskedNotTo) {
  TManager* a = CreateManager(0, MGR_NO_THREAD, nullptr, nullptr);
  TManager* b = NoThreadManager();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Address, 0x80);
  EXPECT_EQ(FindAddressOwner(0x80), a);
  EXPECT_EQ(b->Address, NO_ADDRESS);
  EXPECT_EQ(a->Type, otManager);
  EXPECT_EQ(a->CreateFlags, uint32_t(MGR_NO_THREAD));
  DestroyObject(a);
  EXPECT_EQ(FindAddressOwner(0x80), nullptr);  // given back at destruction
  DestroyObject(b);
}

TEST_F(ClientManagerTest, WaitsOnAManagerWithoutThread) {
  Watchdog dog(20, "WaitsOnAManagerWithoutThread");
  TManager* m = NoThreadManager();
  // With timeout 0 an empty queue gives WAIT_EVENT_EMPTY, which differs both from the time-out
  // result below and from the null of a refused wait.
  EXPECT_EQ(WaitEventEx(m, 0), WAIT_EVENT_EMPTY);
  ASSERT_EQ(PostMessage(m, cmInit, 11, 0, 0, 0, 0), 1);
  // On the loop thread the wait dispatches window messages itself.
  _tevent_* ev = WaitEventEx(m, -1);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Param1, 11u);
  EXPECT_EQ(m->CurrentEvent, ev);
  // Timeout 0 shows the first queued event without taking it.
  ASSERT_EQ(PostMessage(m, cmExit, 12, 0, 0, 0, 0), 1);
  // Delivers the posted message into the manager's queue, so that the wait with timeout 0 has
  // something to show.
  PumpPending();
  _tevent_* peek = WaitEventEx(m, 0);
  ASSERT_NE(peek, nullptr);
  EXPECT_EQ(peek->Param1, 12u);
  // Peeking leaves CurrentEvent at the event taken before; only a wait that takes an event moves
  // it on.
  EXPECT_EQ(m->CurrentEvent, ev);
  // Any thread may wait on it; a time limit that passes gives the time-out result.
  _tevent_* got = nullptr;
  _tevent_* timed = nullptr;
  // The first wait takes the very event that was peeked at, hence the equal pointers. The queue is
  // then empty, so the second wait runs through its 30 ms. The join comes before the manager is
  // destroyed.
  std::thread([&] {
    got = WaitEventEx(m, 1000);
    timed = WaitEventEx(m, 30);
  }).join();
  EXPECT_EQ(got, peek);
  EXPECT_EQ(timed, WAIT_EVENT_TIMEOUT);
  DestroyObject(m);
}

TEST_F(ClientManagerTest, SecondConsumerIsRefusedAtOnce) {
  Watchdog dog(20, "SecondConsumerIsRefusedAtOnce");
  TManager* m = NoThreadManager();
  _tevent_* got = nullptr;
  std::thread t([&] { got = WaitEventEx(m, 10000); });
  // Consumers becomes 1 once the other thread has entered its wait. The loop polls for about two
  // seconds at most, so a thread that never gets there fails the test and does not hang it.
  for (int i = 0; i < 2000 && m->Consumers.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(m->Consumers.load(), 1);
  // The refusal is a null result and a log line. It comes at once and leaves the first consumer
  // waiting undisturbed.
  EXPECT_EQ(WaitEventEx(m, 0), nullptr);
  EXPECT_EQ(Log.Count("Only one consumer allowed for manager"), 1);
  PostMessage(m, cmInit, 1, 0, 0, 0, 0);
  // The message is delivered by the loop on this thread, so the test has to pump before it joins.
  // Joining first would keep the event from the waiting thread until its own 10 second limit.
  ASSERT_TRUE(PumpUntil([&] { return m->Consumers.load() == 0; }));
  t.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Command, cmInit);
  DestroyObject(m);
}

// Shared by a worker and the test that started it. The test polls the atomic members; the plain
// ones are written before Done is set and must be read only after Done was seen as true. The
// worker holds a pointer to this record, so a test has to see the worker end before the record
// goes out of scope.
struct WorkerState {
  std::atomic<bool> Waiting{false};
  std::atomic<bool> Done{false};
  std::atomic<int> Events{0};
  std::string What;
  uint32_t CurrentCommand = 0;
  uintptr_t CurrentParam = 0;
  bool Broke = false;
  int Signal = 0;
};

// Waits until the wait fails; a signal or a break ends it too.
void WorkerLoop(TManager* m) {
  auto* st = static_cast<WorkerState*>(m->Data);
  try {
    for (;;) {
      // Set before the wait, so it tells that the procedure is running, not that the thread is
      // already blocked.
      st->Waiting = true;
      _tevent_* ev = WaitEvent(m);
      // A null event is how a manager without MGR_THROW_ON_SIGNAL learns that its wait has failed.
      if (!ev) break;
      ++st->Events;
    }
  } catch (const signal_exception& e) {
    st->What = e.what();
    st->Signal = e.Code();
    // The signal event is still the current one when the exception arrives, so its command and
    // parameter can be read here.
    if (m->CurrentEvent) {
      st->CurrentCommand = m->CurrentEvent->Command;
      st->CurrentParam = m->CurrentEvent->Param1;
    }
  } catch (const break_exception&) {
    st->Broke = true;
  }
  // Stored last, because it publishes the plain members written above to the thread that polls it.
  st->Done = true;
}

// A manager with a thread of its own refuses a wait from another thread. With MGR_THROW_ON_SIGNAL
// the refusal is a break_exception, otherwise a null result, and both log the same line. The
// second half shows how each kind handles cmSignal.
TEST_F(ClientManagerTest, OnlyItsOwnThreadMayWait) {
  Watchdog dog(20, "OnlyItsOwnThreadMayWait");
  for (uint32_t flags : {0u, uint32_t(MGR_THROW_ON_SIGNAL)}) {
    WorkerState st;
    TManager* m = CreateManager(0, MGR_NO_ADDRESS | flags, WorkerLoop, &st);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return st.Waiting.load(); }));
    // Lines from the creation or from the round before must not enter the count below.
    Log.Clear();
    if (flags) {
      EXPECT_THROW(WaitEventEx(m, 0), break_exception);
    } else {
      EXPECT_EQ(WaitEventEx(m, 0), nullptr);
    }
    EXPECT_EQ(Log.Count("is not attached"), 1);
    ASSERT_EQ(PostMessage(m, cmSignal, 15, 0, 0, 0, 0), 1);
    if (flags) {
      // The signal ends the throwing worker by itself, so the test waits for the thread and then
      // drops the creator's reference.
      ASSERT_TRUE(PumpUntil([&] { return st.Done.load(); }));
      WaitManagerEnd(m);
      DestroyObject(m);
    } else {
      // A plain manager takes cmSignal like any event and goes on waiting.
      ASSERT_TRUE(PumpUntil([&] { return st.Events.load() == 1; }));
      EXPECT_FALSE(st.Done.load());
      // DestroyObject drops the creator's reference and UnlockObject the one held for the thread.
      // With both gone the worker's wait fails and its loop ends.
      DestroyObject(m);
      UnlockObject(m);
    }
    // The final destruction needs the message loop, so the test pumps. It must see the worker done
    // before the round ends, since st is destroyed there.
    ASSERT_TRUE(PumpUntil([&] { return ObjectCount() == 0 && st.Done.load(); }));
    if (flags) {
      EXPECT_EQ(st.Signal, 15);
      EXPECT_EQ(st.What, "signal_exception [15]");
      EXPECT_EQ(st.CurrentCommand, cmSignal);
      EXPECT_EQ(st.CurrentParam, 15u);
    }
  }
}

// A manager with a thread has two references, the creator's and the thread's. The first can go
// without the worker noticing; losing the second ends its wait, with a break_exception in a
// throwing manager and with null in a plain one.
TEST_F(ClientManagerTest, LastReferenceDroppedWhileTheThreadWaits) {
  Watchdog dog(20, "LastReferenceDroppedWhileTheThreadWaits");
  for (uint32_t flags : {0u, uint32_t(MGR_THROW_ON_SIGNAL)}) {
    WorkerState st;
    TManager* m = CreateManager(0, flags, WorkerLoop, &st);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return st.Waiting.load(); }));
    DestroyObject(m);  // the creator lets go: nothing changes for the thread
    // The pointer is still good after DestroyObject, because the thread's reference keeps the
    // manager alive.
    PostMessage(m, cmInit, 0, 0, 0, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return st.Events.load() == 1; }));
    EXPECT_FALSE(st.Done.load());
    // Drop the thread's own reference from outside, as the shutdown does.
    UnlockObject(m);
    ASSERT_TRUE(PumpUntil([&] { return ObjectCount() == 0 && st.Done.load(); }));
    // The destroy message joined the thread before freeing the record.
    PumpPending();
    EXPECT_EQ(st.Broke, flags != 0);
    EXPECT_EQ(FindAddressOwner(0x80), nullptr);
  }
}

TEST_F(ClientManagerTest, ShutdownEndsAWaitingManager) {
  Watchdog dog(20, "ShutdownEndsAWaitingManager");
  WorkerState st;
  TManager* m = CreateManager(0, MGR_THROW_ON_SIGNAL, WorkerLoop, &st);
  ASSERT_TRUE(PumpUntil([&] { return st.Waiting.load(); }));
  DestroyObject(m);
  // Done is checked without pumping, so the shutdown must have ended the worker by the time it
  // returns. The creator's reference went before, which leaves the thread's own for the shutdown
  // to drop.
  ShutdownEvents();
  EXPECT_TRUE(st.Done.load());
  EXPECT_TRUE(st.Broke);
  ASSERT_EQ(InitEvents(nullptr, nullptr, nullptr, nullptr), 1);
}

int g_checked = 0;
// With an event it accepts the delivery by returning 1. With a null event it is handed a packet
// left over from a destroyed queue, and it owns that packet and has to free it. The counter is
// global because the hook is a plain function pointer.
int CountingCheck(_tevent_* ev, int*, Packet* pck) {
  if (ev) return 1;
  ++g_checked;
  __FreePacket(pck);
  return 1;
}

TEST_F(ClientManagerTest, QueuedPacketEventsGoToTheCheckAtDestruction) {
  ShutdownEvents();
  // The check can be given only at initialisation, so events are shut down and started again with
  // it as the fourth argument.
  ASSERT_EQ(InitEvents(nullptr, nullptr, nullptr, CountingCheck), 1);
  g_checked = 0;
  TManager* m = NoThreadManager();
  for (int i = 0; i < 3; ++i)
    PostMessage(m, i == 1 ? cmRefused : cmServiced, 0x8202, 32, 2, reinterpret_cast<uintptr_t>(_AllocPacket(16)), 0);
  PostMessage(m, cmInit, 0, 0, 0, 0, 0);
  // Moves the four posted messages into the queue. Nobody takes them, so they are still there when
  // the manager is destroyed. The three with packets go to the check: two cmServiced and, for i
  // equal to 1, one cmRefused. The cmInit event carries no packet and is just dropped with a log
  // line.
  PumpPending();
  EXPECT_EQ(m->Queue->Size(), 4u);
  DestroyObject(m);
  EXPECT_EQ(g_checked, 3);
  EXPECT_EQ(Log.Count("Dropping event [cmServiced]"), 2);
  EXPECT_EQ(Log.Count("Dropping event [cmInit]"), 1);
}

TEST_F(ClientManagerTest, AbortPostsTheSignalToManagers) {
  Watchdog dog(20, "AbortPostsTheSignalToManagers");
  WorkerState a, b;
  TManager* ma = CreateManager(0, MGR_THROW_ON_SIGNAL | MGR_NO_ADDRESS, WorkerLoop, &a);
  TManager* mb = CreateManager(0, MGR_THROW_ON_SIGNAL | MGR_NO_ADDRESS, WorkerLoop, &b);
  // Takes this manager out of the abort, so the result is 1 and only the other one gets signal 2.
  // A signal posted to it directly still works, and that is how the test ends it.
  mb->NoAbort.store(1);
  EXPECT_EQ(AbortManagerObjects(2), 1);
  ASSERT_TRUE(PumpUntil([&] { return a.Done.load(); }));
  EXPECT_EQ(a.Signal, 2);
  EXPECT_FALSE(b.Done.load());
  PostMessage(mb, cmSignal, 9, 0, 0, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return b.Done.load(); }));
  for (TManager* m : {ma, mb}) {
    WaitManagerEnd(m);
    DestroyObject(m);
  }
  ASSERT_TRUE(PumpUntil([&] { return ObjectCount() == 0; }));
}

TEST_F(ClientManagerTest, StartupEventHoldsTheProcedure) {
  Watchdog dog(20, "StartupEventHoldsTheProcedure");
  WorkerState st;
  TManager* m = CreateManager(0, MGR_STARTUP_EVENT | MGR_THROW_ON_SIGNAL | MGR_NO_ADDRESS, WorkerLoop, &st);
  ASSERT_NE(m, nullptr);
  // Gives the new thread time to reach its procedure if nothing were holding it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(st.Waiting.load());
  // Releases the thread; from here on it behaves like any throwing worker.
  SetEvent(m->StartupEvent);
  ASSERT_TRUE(PumpUntil([&] { return st.Waiting.load(); }));
  PostMessage(m, cmSignal, 1, 0, 0, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return st.Done.load(); }));
  WaitManagerEnd(m);
  DestroyObject(m);
  ASSERT_TRUE(PumpUntil([&] { return ObjectCount() == 0; }));
}

// Several managers, producers posting to them and owners letting go in random order.
TEST_F(ClientManagerTest, StressProducersAndOwners) {
  Watchdog dog(90, "StressProducersAndOwners");
  const int n = 6;
  // Sized once and never resized, because each worker keeps a pointer to its element.
  std::vector<WorkerState> st(n);
  std::vector<TManager*> ms;
  for (int i = 0; i < n; ++i) {
    // Odd indexes throw on a signal, even ones do not, so both ways of ending run side by side.
    ms.push_back(CreateManager(0, (i % 2) ? uint32_t(MGR_THROW_ON_SIGNAL) : 0u, WorkerLoop, &st[i]));
    ASSERT_NE(ms.back(), nullptr);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&, p] {
      // Each producer has its own generator with a fixed seed. They share ms without a lock, since
      // it does not change once they have started.
      std::mt19937 rng(p + 1);
      while (!stop.load()) {
        PostMessage(ms[rng() % n], cmInit, 0, 0, 0, 0, 0);  // fails once the manager is gone
        if (rng() % 64 == 0) std::this_thread::yield();
      }
    });
  std::mt19937 rng(99);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  // A predicate that is never true makes this a plain run of the message loop for the given time,
  // here to let traffic build up before the first owner lets go.
  PumpUntil([] { return false; }, 150);
  for (int i : order) {
    TManager* m = ms[i];
    // Even managers always take the second path, as a signal would not end them. Odd ones take
    // either path at random.
    if ((i % 2) && rng() % 2) {
      // A throwing worker ends on a signal; its owner waits for the end and lets go.
      PostMessage(m, cmSignal, 15, 0, 0, 0, 0);
      EXPECT_TRUE(PumpUntil([&] { return st[i].Done.load(); }, 10000));
      WaitManagerEnd(m);
      DestroyObject(m);
    } else {
      // The owner lets go first; then the thread's reference goes as at shutdown.
      DestroyObject(m);
      UnlockObject(m);
    }
    PumpUntil([] { return false; }, 20);
  }
  // The producers use stop and ms by reference, so they are joined before anything else is
  // checked. After that no new messages come in and the loop can work off what is left.
  stop = true;
  for (auto& t : producers) t.join();
  ASSERT_TRUE(PumpUntil([&] { return ObjectCount() == 0; }, 20000));
  for (auto& s : st) EXPECT_TRUE(s.Done.load());
}

}  // namespace
