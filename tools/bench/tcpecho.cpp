// tcpecho: a plain epoll echo server, the baseline of the transport benchmark.
//   tcpecho PORT      (0 = a free port) prints "READY <port>"; SIGTERM ends it with 0.
// Each turn of a connection reads what it sent (until a short read) and writes each piece back
// at once. A connection has two states, and its epoll watch changes only when it moves:
//   READING --(a write falls short: the rest is kept) [Echo]--> WAITING (watch EPOLLOUT only)
//   WAITING --(the rest written) [Echo]--> READING (watch EPOLLIN)
// While its output waits a connection is not read, so what it holds is at most one read's worth
// and a client that stops reading stops itself (as TCP's own flow control would).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "peerlisten.h"

namespace {

struct Conn {
  std::string out;  // bytes read and not yet written back: empty while READING
  size_t out_at = 0;
  bool waiting = false;  // WAITING: watched for EPOLLOUT only
};

bool Retry() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Writes what c.out holds; false when the connection is gone.
bool Flush(int fd, Conn& c) {
  while (c.out_at < c.out.size()) {
    ssize_t w = send(fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
    if (w < 0) return Retry();
    c.out_at += size_t(w);
  }
  c.out.clear();
  c.out_at = 0;
  return true;
}

// One turn of a connection: the waiting output written, then what it sent echoed until a short
// read or until a write falls short. False when the connection is gone.
bool Echo(int fd, Conn& c, char* buf, size_t cap) {
  if (!Flush(fd, c)) return false;
  while (c.out.empty()) {
    ssize_t r = recv(fd, buf, cap, 0);
    if (r == 0) return false;
    if (r < 0) return Retry();
    ssize_t w = send(fd, buf, size_t(r), MSG_NOSIGNAL);
    if (w < 0 && !Retry()) return false;
    if (w < r) c.out.assign(buf + (w > 0 ? w : 0), buf + r);
    if (size_t(r) < cap) break;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long port = argc == 2 ? peer::ParsePort(argv[1]) : -1;
  if (port < 0) {
    std::fprintf(stderr, "usage: tcpecho PORT\n");
    return 2;
  }
  int l = peer::Listen(port, "tcpecho");
  if (l < 0) return 3;
  std::unordered_map<int, Conn> conns;
  char buf[65536];
  int rc = peer::Serve(
      l, [&](int, int fd) { conns[fd] = Conn{}; },
      [&](int ep, int fd, uint32_t) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        Conn& c = it->second;
        if (!Echo(fd, c, buf, sizeof buf)) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          close(fd);
          conns.erase(it);
          return;
        }
        bool wait = !c.out.empty();
        if (wait == c.waiting) return;
        peer::Watch(ep, EPOLL_CTL_MOD, fd, wait ? EPOLLOUT : EPOLLIN);
        c.waiting = wait;
      });
  for (auto& c : conns) close(c.first);
  close(l);
  return rc;
}
