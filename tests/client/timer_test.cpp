// Event timers under a fake monotonic clock.
#include <gtest/gtest.h>

#include "clcatalog.h"
#include "clfixture.h"

namespace {

// The clock counts nanoseconds, hence the factor of 1000000 in Advance. It is atomic because some
// tests call FireTimers from another thread.
std::atomic<int64_t> g_now{1000000000000};
int64_t FakeClock() { return g_now.load(); }
void Advance(int64_t ms) { g_now.fetch_add(ms * 1000000); }

// OnTimer is a plain function and cannot reach the fixture, so the running test's Fired vector is
// published here.
std::vector<uintptr_t>* g_fired = nullptr;
void OnTimer(TClientObject* obj, _tevent_* ev) {
  // The fourth argument of SetTimer arrives as Param1 and the fifth as Param2; the tests use the
  // first as a label and the second to choose the branch below.
  g_fired->push_back(ev->Param1);
  // Arming and killing from a handler must not deadlock against FireTimers.
  if (ev->Param2 == 1) {
    // Timer 99 is killed at once and must not turn up in Fired, while 100 stays armed for a later
    // FireTimers.
    uint32_t id = SetTimer(obj, 10, cmTimeOut, 99, 0, 0, 0, 0);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(KillTimer(id), 1);
    SetTimer(obj, 0, cmTimeOut, 100, 0, 0, 0, 0);
  }
}

class ClientTimerTest : public ClientRuntime {
 protected:
  void SetUp() override {
    ClientRuntime::SetUp();
    SetTimerClock(FakeClock);
    g_fired = &Fired;
  }
  void TearDown() override {
    // The base teardown goes first, so g_fired is still set should a handler run during it.
    ClientRuntime::TearDown();
    g_fired = nullptr;
  }
  TClientObject* New() { return CreateObject(0, nullptr, OnTimer, nullptr, sizeof(TClientObject), otObj); }
  std::vector<uintptr_t> Fired;
};

// Ids go up in steps of two, 1 and then 3. At 1499 ms nothing is due; at 1501 ms the 1500 ms timer
// fires and its id is used up, so KillTimer returns 0 for it but 1 for the one still pending.
TEST_F(ClientTimerTest, IdsAndDueTime) {
  TClientObject* o = New();
  EXPECT_EQ(SetTimer(o, 1500, cmTimeOut, 1, 0, 0, 0, 0), 1u);
  EXPECT_EQ(SetTimer(o, 5000, cmTimeOut, 2, 0, 0, 0, 0), 3u);
  Advance(1499);
  FireTimers();
  PumpPending();
  EXPECT_TRUE(Fired.empty());
  Advance(2);
  FireTimers();
  PumpPending();
  EXPECT_EQ(Fired, std::vector<uintptr_t>{1});
  EXPECT_EQ(KillTimer(1), 0);  // already fired
  EXPECT_EQ(KillTimer(3), 1);
  EXPECT_EQ(TimerCount(), 0u);
  DestroyObject(o);
}

// A timer is due only when the clock is past its time, not equal to it, so a delay of 0 still
// needs the clock to move.
TEST_F(ClientTimerTest, ZeroMillisecondsFiresOnTheNextLaterClock) {
  TClientObject* o = New();
  SetTimer(o, 0, cmTimeOut, 7, 0, 0, 0, 0);
  FireTimers();  // same clock reading: not yet
  PumpPending();
  EXPECT_TRUE(Fired.empty());
  Advance(1);
  FireTimers();
  PumpPending();
  EXPECT_EQ(Fired, std::vector<uintptr_t>{7});
  DestroyObject(o);
}

// By due time the order would be 2, 3, 1; the handlers must still see 1, 2, 3.
TEST_F(ClientTimerTest, DueTimersArePostedInIdOrder) {
  TClientObject* o = New();
  SetTimer(o, 300, cmTimeOut, 1, 0, 0, 0, 0);
  SetTimer(o, 100, cmTimeOut, 2, 0, 0, 0, 0);
  SetTimer(o, 200, cmTimeOut, 3, 0, 0, 0, 0);
  Advance(400);
  FireTimers();
  PumpPending();
  EXPECT_EQ(Fired, (std::vector<uintptr_t>{1, 2, 3}));
  DestroyObject(o);
}

TEST_F(ClientTimerTest, DestroyingTheTargetDropsItsTimersWithoutPosting) {
  TClientObject* o = New();
  TClientObject* other = New();
  SetTimer(o, 10, cmTimeOut, 1, 0, 0, 0, 0);
  SetTimer(o, 20, cmTimeOut, 2, 0, 0, 0, 0);
  SetTimer(other, 10, cmTimeOut, 3, 0, 0, 0, 0);
  DestroyObject(o);
  EXPECT_EQ(TimerCount(), 1u);
  Advance(100);
  FireTimers();
  PumpPending();
  EXPECT_EQ(Fired, std::vector<uintptr_t>{3});
  EXPECT_EQ(SetTimer(o, 10, cmTimeOut, 1, 0, 0, 0, 0), 0u);  // not registered
  DestroyObject(other);
}

TEST_F(ClientTimerTest, HandlersMayArmAndKillTimers) {
  Watchdog dog(20, "HandlersMayArmAndKillTimers");
  TClientObject* o = New();
  SetTimer(o, 5, cmTimeOut, 50, 1, 0, 0, 0);
  Advance(10);
  // FireTimers from another thread while the loop runs the handlers.
  std::thread t([] { FireTimers(); });
  t.join();
  ASSERT_TRUE(PumpUntil([&] { return Fired.size() == 1; }));
  // Timer 100 was armed by the handler with a delay of 0, so the clock has to move before it can
  // fire.
  Advance(1);
  std::thread([] { FireTimers(); }).join();
  ASSERT_TRUE(PumpUntil([&] { return Fired.size() == 2; }));
  EXPECT_EQ(Fired, (std::vector<uintptr_t>{50, 100}));
  DestroyObject(o);
}

TEST_F(ClientTimerTest, ShutdownReleasesPendingTimers) {
  TClientObject* o = New();
  SetTimer(o, 1000, cmTimeOut, 1, 0, 0, 0, 0);
  SetTimer(o, 2000, cmTimeOut, 2, 0, 0, 0, 0);
  DestroyObject(o);
  TClientObject* keep = New();
  SetTimer(keep, 1000, cmTimeOut, 1, 0, 0, 0, 0);
  ShutdownEvents();
  EXPECT_EQ(TimerCount(), 0u);
  // Events are started again so that the fixture's teardown finds them initialised, as after
  // SetUp.
  ASSERT_EQ(InitEvents(nullptr, nullptr, nullptr, nullptr), 1);
}

TEST_F(ClientTimerTest, RealClockIsMonotonic) {
  SetTimerClock(nullptr);
  int64_t a = TimerNow();
  int64_t b = TimerNow();
  // Two readings may be equal when taken close together, so only going backwards is an error.
  EXPECT_LE(a, b);
}

}  // namespace
