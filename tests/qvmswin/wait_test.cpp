// Handles and the multi-object waits.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "linwhandle.h"
#include "linwindow.h"

using namespace linwapi;
using Clock = std::chrono::steady_clock;

static int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

namespace {
// An event with a handle that owns it.
struct Ev {
  TEventHandleImpl* e;
  HANDLE h;
  explicit Ev(EVENT_IMPL_TYPE t, bool init = false, DWORD access = SYNCHRONIZE)
      : e(new TEventHandleImpl(t, init)),
        h(Handle::Create(e, t == AutoResetEvent ? handle_type_enum::AUTO_RESET_EVENT
                                                : handle_type_enum::MANUAL_RESET_EVENT,
                         access)) {}
  ~Ev() { h->Release(); }
  void set() { e->Set(); }
};

class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetWindowData(); }
};
}  // namespace

TEST_F(WaitTest, SingleObjectByEventType) {
  Ev manual(ManualResetEvent, true), autoev(AutoResetEvent, true);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.h, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_EQ(WaitForSingleObject(autoev.h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoev.h, 0), WAIT_TIMEOUT);   // consumed
  auto t0 = Clock::now();
  EXPECT_EQ(WaitForSingleObject(autoev.h, 50), WAIT_TIMEOUT);
  EXPECT_GE(ms_since(t0), 49);
}

TEST_F(WaitTest, WaitForAnyReportsFirstAndConsumesOnlyIt) {
  Ev a(AutoResetEvent, true), b(AutoResetEvent, true);
  HANDLE hs[] = {a.h, b.h};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), 0u);
  EXPECT_FALSE(a.e->is_set());
  EXPECT_TRUE(b.e->is_set());  // untouched
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), 1u);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT);

  // Both signalled while the wait sleeps: the first is reported, the second keeps its signal.
  std::thread t([&] {
    Sleep(30);
    WaitForMultipleEvents& reg = WaitForMultipleEvents::Instance();
    lock_critical_section l(reg.SubscriberLock);  // both in one step
    b.set();
    a.set();
  });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 5000), 0u);
  t.join();
  EXPECT_TRUE(b.e->is_set());
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), 1u);
}

TEST_F(WaitTest, WaitForAllTimesOutWithoutConsuming) {
  Ev a(AutoResetEvent, true), b(AutoResetEvent, false);
  HANDLE hs[] = {a.h, b.h};
  auto t0 = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 100), WAIT_TIMEOUT);
  EXPECT_GE(ms_since(t0), 99);
  EXPECT_TRUE(a.e->is_set());  // auto-reset signal not consumed by a wait that did not complete

  // Completed once B comes: both consumed together.
  std::thread t([&] {
    Sleep(30);
    b.set();
  });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 5000), WAIT_OBJECT_0);
  t.join();
  EXPECT_FALSE(a.e->is_set());
  EXPECT_FALSE(b.e->is_set());
}

TEST_F(WaitTest, ZeroTimeoutAndEmptyWaits) {
  Ev a(AutoResetEvent), b(ManualResetEvent);
  HANDLE hs[] = {a.h, b.h};
  auto t0 = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_LT(ms_since(t0), 50);

  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, TRUE, INFINITE), WAIT_OBJECT_0);
  t0 = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 30), WAIT_TIMEOUT);
  EXPECT_GE(ms_since(t0), 29);
}

TEST_F(WaitTest, RefusedWaits) {
  Ev ok(ManualResetEvent, true), noaccess(ManualResetEvent, true, 0);
  std::vector<Ev*> many;
  for (int i = 0; i < 9; ++i) many.push_back(new Ev(ManualResetEvent, true));
  std::vector<HANDLE> nine;
  for (Ev* e : many) nine.push_back(e->h);

  // A released handle: its address must not be waited on.
  Ev* gone = new Ev(ManualResetEvent, true);
  HANDLE stale = gone->h;
  delete gone;

  HANDLE with_null[] = {ok.h, nullptr};
  HANDLE with_stale[] = {ok.h, stale};
  HANDLE with_noaccess[] = {ok.h, noaccess.h};
  struct Case {
    const char* what;
    DWORD n;
    const HANDLE* hs;
    int err;
  } cases[] = {
      {"nine objects", 9, nine.data(), EINVAL},
      {"null handle", 2, with_null, EINVAL},
      {"released handle", 2, with_stale, EINVAL},
      {"null array", 1, nullptr, EINVAL},
      {"no synchronize right", 2, with_noaccess, EPERM},
  };
  for (const Case& c : cases) {
    for (BOOL all : {FALSE, TRUE}) {
      SCOPED_TRACE(c.what);
      errno = 0;
      EXPECT_EQ(WaitForMultipleObjects(c.n, c.hs, all, 0), WAIT_FAILED);
      EXPECT_EQ(errno, c.err);
    }
  }
  errno = 0;
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(MsgWaitForMultipleObjects(8, nine.data(), FALSE, 0, 0), WAIT_FAILED);  // 8 + the queue
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, 0), WAIT_FAILED);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(MsgWaitForMultipleObjects(2, with_stale, FALSE, 0, 0), WAIT_FAILED);
  EXPECT_EQ(errno, EINVAL);

  // Eight is the limit, and it works.
  EXPECT_EQ(WaitForMultipleObjects(8, nine.data(), TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(8, nine.data() + 1, FALSE, 0), 0u);
  for (Ev* e : many) delete e;
}

TEST_F(WaitTest, MsgWaitReportsTheQueueAsLastObject) {
  Ev a(AutoResetEvent);
  HANDLE hs[] = {a.h};
  EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 0, 0), WAIT_TIMEOUT);
  ASSERT_EQ(PostMessageW(nullptr, 0x400, 1, 2), TRUE);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 0, 0), 1u);  // the count
  a.set();
  EXPECT_EQ(MsgWaitForMultipleObjects(1, hs, FALSE, 0, 0), 0u);  // a handle wins over the queue

  // A post from another thread wakes a sleeping wait.
  MSG m;
  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
  ASSERT_EQ(PeekMessageW(&m, nullptr, 0, 0, 0), FALSE);
  std::thread t([] {
    Sleep(30);
    PostMessageW(nullptr, 0x401, 0, 0);
  });
  // The event stays set after the last message was taken: GetMessageW clears it when it finds
  // the queue empty, so take the posted message that way.
  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.message, 0x401u);
  t.join();
}

TEST_F(WaitTest, HandleReleaseReleasesItsEvent) {
  static std::atomic<int> destroyed;
  destroyed = 0;
  struct Counted : TEventHandleImpl {
    Counted() : TEventHandleImpl(ManualResetEvent, false) {}
    ~Counted() override { ++destroyed; }
  };
  HANDLE h = Handle::Create(new Counted, handle_type_enum::MANUAL_RESET_EVENT, SYNCHRONIZE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->GetAccess(), SYNCHRONIZE);
  EXPECT_EQ(h->GetHandleType(), handle_type_enum::MANUAL_RESET_EVENT);
  EXPECT_EQ(h->AddRef(), 2);
  EXPECT_EQ(h->Release(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(h->Release(), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(WaitTest, SubscriptionsEndWithTheWait) {
  // Many timed-out waits on one event leave no subscription behind: a later Set signals only the
  // event, and a waiter that comes afterwards is still woken.
  Ev a(AutoResetEvent);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(WaitForSingleObject(a.h, 1), WAIT_TIMEOUT);
  std::atomic<DWORD> r{1};
  std::thread t([&] { r = WaitForSingleObject(a.h, 5000); });
  Sleep(20);
  a.set();
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
}

TEST_F(WaitTest, MoreThanEightWaitersOnOneObjectAreAllWoken) {
  Ev gate(ManualResetEvent);
  const int n = 12;
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&] {
      if (WaitForSingleObject(gate.h, 5000) == WAIT_OBJECT_0) ++woken;
    });
  Sleep(50);
  gate.set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), n);
}

TEST_F(WaitTest, HugeFiniteTimeoutWaitsWithoutLimit) {
  // 2^31 ms or more counts as no time limit, not as a deadline in the past.
  Ev a(AutoResetEvent), b(AutoResetEvent);
  HANDLE hs[] = {a.h, b.h};
  std::thread t([&] {
    Sleep(30);
    b.set();
  });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0xFFFFFFFEu), 1u);
  t.join();
  std::thread t2([&] {
    Sleep(30);
    a.set();
  });
  EXPECT_EQ(WaitForSingleObject(a.h, 0x80000000u), WAIT_OBJECT_0);
  t2.join();
}
