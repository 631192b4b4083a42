// Win32-style event handles created by the program.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "clfixture.h"
#include "linwhandle.h"

namespace {

TEST(ClientHandle, NamedOrInheritableEventsDoNotExist) {
  errno = 0;
  EXPECT_EQ(CreateEvent(nullptr, TRUE, FALSE, L"name"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  int attrs = 0;
  errno = 0;
  EXPECT_EQ(CreateEvent(&attrs, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(ClientHandle, ManualAndAutoReset) {
  HANDLE m = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  HANDLE a = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(m && a);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(ResetEvent(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ResetEvent(m));  // not signalled: nothing changes
  EXPECT_TRUE(SetEvent(a));
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // consumed
  EXPECT_TRUE(CloseHandle(m));
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(errno, EINVAL);
}

TEST(ClientHandle, SynchronizeOnlyDuplicateWaitsButCannotSet) {
  HANDLE src = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(nullptr, src, nullptr, &dup, SYNCHRONIZE, FALSE, 0));
  ASSERT_NE(dup, src);
  errno = 0;
  EXPECT_FALSE(SetEvent(dup));
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(ResetEvent(dup));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_TIMEOUT);
  SetEvent(src);
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  // A duplicate cannot gain a right its source lacks.
  HANDLE more = nullptr;
  errno = 0;
  EXPECT_FALSE(DuplicateHandle(nullptr, dup, nullptr, &more, SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0));
  EXPECT_EQ(errno, EPERM);
  // The same-access form is the same handle with one more reference.
  HANDLE same = nullptr;
  ASSERT_TRUE(DuplicateHandle(nullptr, src, nullptr, &same, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(same, src);
  CloseHandle(same);
  CloseHandle(src);
  CloseHandle(dup);
}

TEST(ClientHandle, DuplicateOutlivesItsSource) {
  HANDLE src = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(nullptr, src, nullptr, &dup, SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0));
  EXPECT_TRUE(CloseHandle(src));
  EXPECT_FALSE(CloseHandle(src));  // already closed: refused, not released twice
  EXPECT_TRUE(SetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(dup));  // the event object goes now (ASan checks use and leak)
}

TEST(ClientHandle, SetOnAThreadHandleIsInvalid) {
  auto* e = new linwapi::TEventHandleImpl(linwapi::ManualResetEvent, false);
  HANDLE t = linwapi::Handle::Create(e, linwapi::handle_type_enum::THREAD_OBJECT, SYNCHRONIZE);
  ASSERT_NE(t, nullptr);
  errno = 0;
  EXPECT_FALSE(SetEvent(t));
  EXPECT_EQ(errno, EINVAL);
  HANDLE d = nullptr;
  EXPECT_TRUE(DuplicateHandle(nullptr, t, nullptr, &d, SYNCHRONIZE, FALSE, 0));
  CloseHandle(d);
  CloseHandle(t);
}

// Set and wait rounds between two threads, each waiting for the other's event: a lost wake-up
// would stop both (the watchdog ends the run then).
TEST(ClientHandle, PingPongNeverMissesAWakeUp) {
  Watchdog dog(60, "PingPongNeverMissesAWakeUp");
  for (BOOL manual : {FALSE, TRUE}) {
    HANDLE ping = CreateEvent(nullptr, manual, FALSE, nullptr);
    HANDLE pong = CreateEvent(nullptr, manual, FALSE, nullptr);
    const int rounds = 3000;
    std::atomic<int> bad{0};
    std::thread t([&] {
      for (int i = 0; i < rounds; ++i) {
        if (WaitForSingleObject(ping, 10000) != WAIT_OBJECT_0) ++bad;
        if (manual) ResetEvent(ping);
        SetEvent(pong);
      }
    });
    for (int i = 0; i < rounds; ++i) {
      SetEvent(ping);
      if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) ++bad;
      if (manual) ResetEvent(pong);
    }
    t.join();
    EXPECT_EQ(bad.load(), 0);
    CloseHandle(ping);
    CloseHandle(pong);
  }
}

}  // namespace
