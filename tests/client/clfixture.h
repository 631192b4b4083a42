// Test support of the client runtime: a log capture, a bounded message pump, a watchdog and a
// fixture that starts and ends one runtime.
//
// A runtime ends with ShutdownEvents, which releases each registered object once: an object that
// a test still holds with an extra reference would then never be destroyed (LeakSanitizer
// reports it). Tests therefore release their own objects and references before TearDown.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clevent.h"
#include "cllog.h"
#include "clobject.h"
#include "cltimer.h"

// Collects every written log line as "TAG: text".
class LogCapture {
 public:
  LogCapture() { SetLogSink(&LogCapture::Sink, this); }
  ~LogCapture() { SetLogSink(nullptr, nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(Lock);
    return Items;
  }
  // Lines containing text.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> l(Lock);
    int n = 0;
    for (auto& s : Items)
      if (s.find(text) != std::string::npos) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(Lock);
    Items.clear();
  }

 private:
  static void Sink(uint32_t, const char* tag, const std::string& text, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> l(self->Lock);
    self->Items.push_back(std::string(tag) + ": " + text);
  }
  std::mutex Lock;
  std::vector<std::string> Items;
};

// Ends the process with a message when a bounded section does not finish in time, so that a
// hang fails the run instead of stalling it.
class Watchdog {
 public:
  explicit Watchdog(int seconds, const char* what = "test") : What(what) {
    T = std::thread([this, seconds] {
      std::unique_lock<std::mutex> l(M);
      if (!C.wait_for(l, std::chrono::seconds(seconds), [this] { return Done; })) {
        std::fprintf(stderr, "watchdog: %s did not finish in %d s\n", What, seconds);
        std::_Exit(124);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(M);
      Done = true;
    }
    C.notify_all();
    T.join();
  }

 private:
  const char* What;
  std::mutex M;
  std::condition_variable C;
  bool Done = false;
  std::thread T;
};

// Dispatches window messages on the calling thread until cond() holds or timeout_ms pass.
// Returns cond()'s last value. A WM_QUIT met on the way is counted in *quit (when given) and dropped.
bool PumpUntil(const std::function<bool()>& cond, int timeout_ms = 5000, int* quit = nullptr);
// Dispatches whatever is queued now (and what that posts), then returns.
void PumpPending();

class ClientRuntime : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  LogCapture Log;
};
