// Test support of the client runtime (clfixture.h).
#include "clfixture.h"

#include "clmanager.h"
#include "linwhandle.h"
#include "linwindow.h"

namespace {
// Peeks before each GetMessageW, so an empty queue ends the loop instead of blocking it. The peek
// leaves the message in place for GetMessageW to take.
bool DispatchQueued(int* quit) {
  bool any = false;
  MSG m;
  // Bounded, so that producers that post without pause cannot keep the caller here.
  for (int n = 0; n < 2000 && PeekMessageW(&m, nullptr, 0, 0, 0); ++n) {
    if (GetMessageW(&m, nullptr, 0, 0) == 0) {
      if (quit) ++*quit;
    } else {
      DispatchMessageW(&m);
    }
    any = true;
  }
  return any;
}
}  // namespace

bool PumpUntil(const std::function<bool()>& cond, int timeout_ms, int* quit) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Never signalled: it only gives the wait below a handle.
  HANDLE idle = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  bool ok = false;
  for (;;) {
    DispatchQueued(quit);
    if (cond()) {
      ok = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    linwapi::TEventHandleImpl* qe = linwapi::GetMsgQueueEvent();
    // The reset must come before the peek: a message posted earlier is found by the peek, and a
    // later one sets the event again.
    if (qe) qe->Reset();
    MSG m;
    if (PeekMessageW(&m, nullptr, 0, 0, 0)) {
      if (qe) qe->Set();  // GetMessageW waits for the event first
      continue;
    }
    // The 20 ms limit lets cond() be checked again when another thread changes its result without
    // posting a message.
    MsgWaitForMultipleObjects(1, &idle, FALSE, 20, 0);
  }
  CloseHandle(idle);
  return ok;
}

void PumpPending() { DispatchQueued(nullptr); }

void ClientRuntime::SetUp() {
  SetLogLevel(6);
  SetLogChannels(0xFFFFFFFFu);
  ResetAddressPool();
  ResetObjectSerials();
  ResetTimerIds();
  SetTimerClock(nullptr);
  ASSERT_EQ(InitObjects(nullptr, nullptr, 0, 0), 1);
  ASSERT_EQ(InitEvents(nullptr, nullptr, nullptr, nullptr), 1);
}

void ClientRuntime::TearDown() {
  ShutdownEvents();
  SetTimerClock(nullptr);
  SetLogLevel(3);
  EXPECT_EQ(ObjectCount(), 0u);
}
