// Many threads setting and waiting at once: no wake-up may be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "linwhandle.h"

using namespace linwapi;

namespace {
HANDLE NewEvent(EVENT_IMPL_TYPE t) {
  return Handle::Create(new TEventHandleImpl(t, false),
                        t == AutoResetEvent ? handle_type_enum::AUTO_RESET_EVENT
                                            : handle_type_enum::MANUAL_RESET_EVENT,
                        SYNCHRONIZE);
}
}  // namespace

// Eight threads in four ping-pong pairs, 10^4 set/wait rounds each. Every wait must end with its
// own object: a lost wake-up shows as a time-out. Half of the waits go through a wait for any with
// a never-signalled second object, the rest through a wait for all with an always-signalled one,
// so subscriptions are made and dropped all the time; a shared manual-reset event that every
// thread keeps setting adds traffic on a common object.
TEST(WaitStress, EightThreadsTenThousandRounds) {
  const int pairs = 4, rounds = 10000;
  const DWORD limit = 10000;  // a lost wake-up fails the test instead of hanging it
  HANDLE idle = NewEvent(ManualResetEvent);
  HANDLE busy = NewEvent(ManualResetEvent);
  busy->GetEvent()->Set();
  HANDLE noise = NewEvent(ManualResetEvent);
  std::atomic<int> failures{0};

  std::vector<std::thread> ts;
  std::vector<HANDLE> events;
  for (int p = 0; p < pairs; ++p) {
    HANDLE ping = NewEvent(AutoResetEvent), pong = NewEvent(AutoResetEvent);
    events.push_back(ping);
    events.push_back(pong);
    auto player = [&, p](HANDLE mine, HANDLE theirs, bool first) {
      for (int i = 0; i < rounds; ++i) {
        if (first || i > 0) theirs->GetEvent()->Set();
        noise->GetEvent()->Set();
        DWORD r;
        if ((i + p) % 2) {
          HANDLE hs[] = {mine, idle};
          r = WaitForMultipleObjects(2, hs, FALSE, limit);
        } else {
          HANDLE hs[] = {busy, mine, noise};
          r = WaitForMultipleObjects(3, hs, TRUE, limit);
        }
        if (r != 0) {
          ++failures;
          return;
        }
      }
      if (!first) theirs->GetEvent()->Set();  // the last pong
    };
    ts.emplace_back(player, ping, pong, true);
    ts.emplace_back(player, pong, ping, false);
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (HANDLE h : events) h->Release();
  idle->Release();
  busy->Release();
  noise->Release();
}
