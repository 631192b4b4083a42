// A write to a pipe or FIFO read by a child process that may have ended (killed by the test, or
// failed): the writer gets EPIPE instead of being ended by SIGPIPE. Sockets take MSG_NOSIGNAL on
// send(); a pipe has no such flag, so SIGPIPE is blocked in the calling thread for the write and a
// SIGPIPE it raised is taken back before the mask is restored. The signal's disposition is left
// alone: programs the test starts inherit the default.
#pragma once
#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

inline ssize_t PipeWrite(int fd, const void* data, size_t n) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A SIGPIPE already pending for the thread is not ours to take back.
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  ssize_t w = write(fd, data, n);
  int e = errno;
  if (w < 0 && e == EPIPE && !was_pending) {
    timespec zero = {0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}
