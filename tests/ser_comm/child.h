// Runs a test body in a forked child (process-wide signal state, masks, timers and the socket
// table stay out of the test runner). The child's gtest failures become its exit status; the
// parent waits at most `limit_s` seconds and kills a child that overruns.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

inline void RunInChild(const std::function<void()>& body, int limit_s = 60) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > limit_s) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child did not finish within " << limit_s << " s";
      return;
    }
    usleep(10000);
  }
  EXPECT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
  }
}
