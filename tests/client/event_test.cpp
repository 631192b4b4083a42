// Events, the event pool and message dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "clcatalog.h"
#include "clfixture.h"
#include "clmanager.h"
#include "vkexcept.h"

namespace {

// The values of an event, copied while its procedure runs, so that a test can look at them after
// the runtime is done with the event itself.
struct EventCopy {
  uint32_t Kind, Serial, Command, Flags;
  TClientObject* Target;
  uintptr_t Param1, Param2, Param3, Param4, Param5;
};
// Events and OnOm grow together: entry i of OnOm tells whether event i was handled on the object
// manager's thread. Lock guards both while procedures may still run; tests index them without it
// once the expected number has arrived.
struct Received {
  std::mutex Lock;
  std::vector<EventCopy> Events;
  std::vector<bool> OnOm;
};
// The procedure gets only the object and the event, so it finds the current fixture's store
// through this pointer, which is set from SetUp to TearDown.
Received* g_rx = nullptr;

// The procedure of the test objects. It stores the event first and throws last, so an event whose
// handling ends in an exception is still counted; the lock is released as the exception leaves.
void Record(TClientObject*, _tevent_* ev) {
  std::lock_guard<std::mutex> l(g_rx->Lock);
  g_rx->Events.emplace_back();
  EventCopy& c = g_rx->Events.back();
  c.Kind = ev->Kind;
  c.Target = ev->Target;
  c.Serial = ev->Serial;
  c.Command = ev->Command;
  c.Param1 = ev->Param1;
  c.Param2 = ev->Param2;
  c.Param3 = ev->Param3;
  c.Param4 = ev->Param4;
  c.Param5 = ev->Param5;
  c.Flags = ev->Flags;
  g_rx->OnOm.push_back(IsObjectManagerThread());
  // Twice Param1, so a synchronous caller can tell the procedure's result from a default: 21 gives
  // 42.
  ev->Result = int32_t(ev->Param1 * 2);
  if (ev->Command == 1001) throw varkona_exception(216, 0x1234, nullptr, 0);
  if (ev->Command == 1002) throw break_exception();
  if (ev->Command == 1003) throw signal_exception(2);
  if (ev->Command == 1004) throw std::logic_error("logic fault");
}

class ClientEventTest : public ClientRuntime {
 protected:
  void SetUp() override {
    ClientRuntime::SetUp();
    g_rx = &Rx;
  }
  // The base goes first, so a procedure called during its shutdown still finds a store to write
  // to.
  void TearDown() override {
    ClientRuntime::TearDown();
    g_rx = nullptr;
  }
  // A non-null rec is the storage the object is built in, which lets a test place two objects at
  // one address in turn.
  TClientObject* New(void* rec = nullptr) {
    return CreateObject(0, rec, Record, nullptr, sizeof(TClientObject), otObj);
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(Rx.Lock);
    return Rx.Events.size();
  }
  Received Rx;
};

TEST_F(ClientEventTest, PostedEventsReachTheProcedureOnTheLoopThread) {
  TClientObject* o = New();
  int x = 0;
  EXPECT_EQ(PostMessage(o, cmInit, 1, 2, 3, reinterpret_cast<uintptr_t>(&x), 5), 1);
  // Joined before the loop is pumped, so this event is surely the second one in the queue.
  std::thread([o] { EXPECT_EQ(PostMessage(o, cmExit, 9, 0, 0, 0, 0), 1); }).join();
  ASSERT_TRUE(PumpUntil([&] { return Count() == 2; }));
  EXPECT_EQ(Rx.Events[0].Command, cmInit);
  EXPECT_EQ(Rx.Events[0].Kind, EVENT_KIND_MESSAGE);
  EXPECT_EQ(Rx.Events[0].Serial, o->Serial);
  EXPECT_EQ(Rx.Events[0].Param4, reinterpret_cast<uintptr_t>(&x));  // a pointer travels whole
  EXPECT_EQ(Rx.Events[0].Param5, 5u);
  EXPECT_EQ(Rx.Events[1].Param1, 9u);
  EXPECT_TRUE(Rx.OnOm[0] && Rx.OnOm[1]);
  DestroyObject(o);
}

TEST_F(ClientEventTest, PostToDestroyedObjectFailsSilently) {
  TClientObject* o = New();
  DestroyObject(o);
  Log.Clear();
  // The stale pointer serves only to name the target. PostMessage refuses it without a log line,
  // whereas PutEvent and Message report it.
  EXPECT_EQ(PostMessage(o, cmInit, 0, 0, 0, 0, 0), -1);
  EXPECT_TRUE(Log.Lines().empty());
  // PutEvent of a prepared event names the invalid target.
  _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, cmInit, 0, 0, 0, 0, 0);
  ev->Target = o;
  EXPECT_EQ(PutEvent(ev), -1);
  EXPECT_EQ(Log.Count("is not valid, command:6"), 1);
  // A refused PutEvent leaves the event with the caller, who has to release it.
  ReleaseEvent(ev);
  EXPECT_EQ(PutEvent(nullptr), -1);
  EXPECT_EQ(Log.Count("PutEvent() failed: event:"), 1);
}

TEST_F(ClientEventTest, NewObjectAtTheSameAddressRefusesTheOldSerial) {
  alignas(TClientObject) unsigned char rec[sizeof(TClientObject)];
  TClientObject* first = New(rec);
  // Read while the object is alive; after the second creation the same address shows the new
  // serial.
  uint32_t old_serial = first->Serial;
  // One event already on its way, one prepared for later.
  ASSERT_EQ(PostMessage(first, cmInit, 1, 0, 0, 0, 0), 1);
  _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, cmInit, 2, 0, 0, 0, 0);
  ev->Target = first;
  // Set by hand, since MakeEvent takes no serial. This is what marks the event as meant for the
  // first object.
  ev->Serial = old_serial;
  DestroyObject(first);
  TClientObject* second = New(rec);
  // Without the same address the refusal below would prove nothing about serials.
  ASSERT_EQ(second, first);
  ASSERT_NE(second->Serial, old_serial);
  Log.Clear();
  EXPECT_EQ(PutEvent(ev), -1);
  EXPECT_EQ(Log.Count("ONUM"), 1);
  ReleaseEvent(ev);
  PumpPending();
  // The event queued for the first object was valid when posted, so the serial has to be compared
  // again at dispatch; otherwise the second object would receive it.
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Log.Count("Posted message not handled"), 1);
  DestroyObject(second);
}

TEST_F(ClientEventTest, MessageRunsSynchronouslyAndReturnsTheResult) {
  TClientObject* o = New();
  int32_t r = 0;
  std::thread([&] { r = Message(o, cmStart, 21, 0, 0, 0, 0); }).join();
  EXPECT_EQ(r, 42);
  ASSERT_EQ(Count(), 1u);
  // Message calls the procedure on the calling thread, here the helper thread, without passing
  // through the loop.
  EXPECT_FALSE(Rx.OnOm[0]);
  DestroyObject(o);
  Log.Clear();
  // For a destroyed target the result is 0 and a line is logged. The procedure would have returned
  // 42, so 0 shows that it did not run.
  EXPECT_EQ(Message(o, cmStart, 21, 0, 0, 0, 0), 0);
  EXPECT_EQ(Log.Count("Message: object:"), 1);
  EXPECT_EQ(Log.Count("command:[cmStart]"), 1);
}

TEST_F(ClientEventTest, ExceptionsInProceduresAreReportedAndTheLoopGoesOn) {
  TClientObject* o = New();
  // The plain cmInit comes last: its arrival as the fifth event shows that the loop survived the
  // four exceptions before it.
  for (uint32_t cmd : {1001u, 1002u, 1003u, 1004u, uint32_t(cmInit)}) ASSERT_EQ(PostMessage(o, cmd, 0, 0, 0, 0, 0), 1);
  ASSERT_TRUE(PumpUntil([&] { return Count() == 5; }));
  auto lines = Log.Lines();
  std::vector<std::string> reports;
  for (auto& s : lines)
    if (s.find("Az üzenet kivételt váltott ki: ") != std::string::npos) reports.push_back(s);
  ASSERT_EQ(reports.size(), 2u);  // varkona_exception and logic_error; break and signal are silent
  // The report carries the exception's type, its text with the code 0x1234, and the command in
  // brackets, as a number because 1001 has no name.
  EXPECT_NE(reports[0].find("EVENTS: Az üzenet kivételt váltott ki: varkona_exception [Érvénytelen pakli (0x1234)] ([1001])"),
            std::string::npos)
      << reports[0];
  EXPECT_NE(reports[1].find("logic fault ([1004])"), std::string::npos) << reports[1];
  DestroyObject(o);
}

TEST_F(ClientEventTest, AfterShutdownNothingCanBePosted) {
  TClientObject* o = New();
  DestroyObject(o);
  TClientObject* keep = New();
  ShutdownEvents();
  // Flags of 0 mean that the pointer no longer names a living object.
  EXPECT_EQ(GetObjectFlags(keep), 0u);  // destroyed by the shutdown
  EXPECT_EQ(AllocEvent(), nullptr);
  EXPECT_EQ(PostMessage(keep, cmInit, 0, 0, 0, 0, 0), -1);
  // A new runtime in the same process works again.
  ASSERT_EQ(InitObjects(nullptr, nullptr, 0, 0), 1);
  ASSERT_EQ(InitEvents(nullptr, nullptr, nullptr, nullptr), 1);
  TClientObject* again = New();
  EXPECT_EQ(PostMessage(again, cmInit, 0, 0, 0, 0, 0), 1);
  EXPECT_TRUE(PumpUntil([&] { return Count() == 1; }));
  DestroyObject(again);
}

TEST_F(ClientEventTest, MainLoopEndsWithTheQuitCode) {
  Watchdog dog(20, "MainLoopEndsWithTheQuitCode");
  TClientObject* o = New();
  PostMessage(o, cmInit, 0, 0, 0, 0, 0);
  // The quit is requested before the loop starts and from another thread, so it has to be
  // remembered. The event posted earlier is still handled before the loop returns 37.
  std::thread([] { PostQuit(37); }).join();
  EXPECT_EQ(ExecuteMessageLoop(nullptr), 37);
  EXPECT_EQ(Count(), 1u);
  DestroyObject(o);
}

TEST_F(ClientEventTest, QuitDuringANestedWaitStillEndsTheOuterLoop) {
  Watchdog dog(20, "QuitDuringANestedWaitStillEndsTheOuterLoop");
  for (uint32_t flags : {0u, uint32_t(MGR_THROW_ON_SIGNAL)}) {
    TManager* m = CreateManager(0, MGR_NO_THREAD | MGR_NO_ADDRESS | flags, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    // The quit is already pending when the wait below begins, and the wait's time limit of -1
    // would not end it by itself.
    PostQuit(5);
    if (flags) {
      EXPECT_THROW(WaitEventEx(m, -1), break_exception);
    } else {
      EXPECT_EQ(WaitEventEx(m, -1), nullptr);
    }
    // The log is not cleared between the rounds, so the second round, the one with the flag, sees
    // 2 lines.
    EXPECT_EQ(Log.Count("ExecuteMessageLoop returned 258"), flags ? 2 : 1);
    // The nested wait must not use up the quit: the outer loop still returns its code 5.
    EXPECT_EQ(ExecuteMessageLoop(nullptr), 5);
    DestroyObject(m);
  }
}

TEST_F(ClientEventTest, EventsFromSeveralProducersKeepTheirOrder) {
  Watchdog dog(60, "EventsFromSeveralProducersKeepTheirOrder");
  TClientObject* o = New();
  const int producers = 4, per = 500;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int p = 0; p < producers; ++p)
    ts.emplace_back([&, p] {
      for (int i = 0; i < per; ++i)
        if (PostMessage(o, uint32_t(cmStart), uintptr_t(p), uintptr_t(i), 0, 0, 0) != 1) ++failed;
    });
  bool done = PumpUntil([&] { return Count() == size_t(producers * per); }, 30000);
  // Joined before the assertion on done, because a failed ASSERT leaves the function and
  // destroying a joinable std::thread ends the process.
  for (auto& t : ts) t.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(failed.load(), 0);
  // next[p] is the number expected next from producer p. Only the order within one producer is
  // checked; events of different producers may mix freely.
  std::vector<int> next(producers, 0);
  for (auto& e : Rx.Events) {
    ASSERT_EQ(int(e.Param2), next[e.Param1]) << "producer " << e.Param1;
    ++next[e.Param1];
  }
  DestroyObject(o);
}

TEST_F(ClientEventTest, PoolKeepsAtMost256FreeRecords) {
  std::vector<_tevent_*> evs;
  for (int i = 0; i < 600; ++i) evs.push_back(AllocEvent());
  EXPECT_EQ(EventPoolFreeCount(), 0u);
  EXPECT_EQ(EventRecordsOnHeap(), 600);
  for (auto* e : evs) ReleaseEvent(e);
  // Of the 600 released records 256 stay in the pool and the other 344 go back to the heap.
  EXPECT_EQ(EventPoolFreeCount(), 256u);
  EXPECT_EQ(EventRecordsOnHeap(), 256);
}

// The event check decides what a posted packet event whose target died means: marked killed, the
// check frees the packet, exactly once.
int g_freed = 0;
// Called in two ways. With an event it marks a cmServiced one as killed and returns 1 to let it go
// on to dispatch; with a null event it is handed just the packet of an undelivered event and frees
// it.
int KillingCheck(_tevent_* ev, int* killed, Packet* pck) {
  if (!ev) {
    ++g_freed;
    __FreePacket(pck);
    return 1;
  }
  if (ev->Command == cmServiced) *killed = 1;
  return 1;
}

TEST_F(ClientEventTest, KilledPacketOfAnUnhandledEventGoesToTheCheck) {
  // The check is given to InitEvents, so the runtime is restarted to install it. The shutdown
  // destroys living objects, hence the test's object is created afterwards.
  ShutdownEvents();
  ASSERT_EQ(InitEvents(nullptr, nullptr, nullptr, KillingCheck), 1);
  g_freed = 0;
  TClientObject* o = New();
  PPacket p = _AllocPacket(20);
  ASSERT_EQ(PostMessage(o, cmServiced, 0x8202, 36, 2, reinterpret_cast<uintptr_t>(p), 0), 1);
  PPacket q = _AllocPacket(20);
  ASSERT_EQ(PostMessage(o, cmServiced, 0x8202, 36, 4, reinterpret_cast<uintptr_t>(q), 0), 1);
  // Both events are still in the queue here, so they lose their target between posting and
  // dispatch.
  DestroyObject(o);
  // The target is gone: neither is handled, and the check frees both packets.
  PumpPending();
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(Count(), 0u);
  // A handled event keeps its packet with the procedure.
  TClientObject* o2 = New();
  PPacket r = _AllocPacket(20);
  ASSERT_EQ(PostMessage(o2, cmServiced, 0x8202, 36, 6, reinterpret_cast<uintptr_t>(r), 0), 1);
  PumpPending();
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(Count(), 1u);
  // Record does not free packets, so the test does it for the delivered one, while g_freed stays
  // at 2.
  __FreePacket(r);
  DestroyObject(o2);
}

}  // namespace

namespace {

// Trace lines name the answer code of a packet event and the target's object type from the
// protocol's name tables; other commands show Param1 in hex.
TEST_F(ClientEventTest, TraceLinesNameAnswerCodesAndObjectTypes) {
  TClientObject* o = New();
  Log.Clear();
  ASSERT_EQ(PostMessage(o, cmServiced, 0x010B, 0, 0, 0, 0), 1);
  // Same Param1 as above, so only the command decides between the name srTest and the bare hex
  // 10b.
  ASSERT_EQ(PostMessage(o, cmInit, 0x010B, 0, 0, 0, 0), 1);
  ASSERT_TRUE(PumpUntil([&] { return Count() == 2; }));
  EXPECT_GE(Log.Count("[cmServiced] [srTest 0"), 1);
  // Lower bounds, so an event may be traced more than once; each of the two events must name the
  // object type.
  EXPECT_GE(Log.Count("[otObj/"), 2);
  EXPECT_GE(Log.Count("[cmInit] [10b 0"), 1);
  EXPECT_EQ(Log.Count("0x010b"), 0);
  DestroyObject(o);
}

}  // namespace
