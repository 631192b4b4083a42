// The frame of the benchmarks' peer servers (tcpecho, sqlserver): the port argument, the loopback
// listener that announces itself, and the single-threaded epoll loop that accepts connections and
// hands every other event to the server. Each server keeps its own protocol and connection state.
//   ParsePort   the PORT argument: 0-65535 (0: a free port), else -1.
//   Listen      a non-blocking listener on 127.0.0.1:PORT; SIGTERM and SIGINT stop Serve, SIGPIPE
//               is ignored; prints "READY <port>" (flushed) once connections are taken.
//   Serve       the loop until SIGTERM or SIGINT (seen within 200 ms); returns 0 then.
//   Watch       epoll_ctl of one connection with the events it waits for.
// Errors: ParsePort and Listen answer -1, Listen after a message on stderr. The loop checks
// nothing: epoll_ctl and setsockopt do not fail on sound descriptors, and accepting stops at
// accept4's first failure (EAGAIN once no connection waits; after EMFILE the listener stays
// readable and is tried again at the next turn).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace peer {

inline volatile sig_atomic_t g_stop = 0;
inline void OnStop(int) { g_stop = 1; }

inline long ParsePort(const char* text) {
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  return end == text || *end || port < 0 || port > 65535 ? -1 : port;
}

// The listening socket, or -1 after "name: <reason>" on stderr.
inline int Listen(long port, const char* name) {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (l < 0) {
    std::perror(name);
    return -1;
  }
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  a.sin_port = htons(uint16_t(port));
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(l, 128) ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len)) {
    std::perror(name);
    close(l);
    return -1;
  }
  std::printf("READY %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  return l;
}

inline void Watch(int ep, int op, int fd, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  epoll_ctl(ep, op, fd, &e);
}

// Level-triggered. Each new connection of l is made non-blocking with TCP_NODELAY, watched for
// EPOLLIN and handed to on_accept(ep, fd); every event of another descriptor goes to
// on_event(ep, fd, events). The callbacks own their descriptors from then on (Watch, close).
template <class OnAccept, class OnEvent>
int Serve(int l, OnAccept on_accept, OnEvent on_event) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  Watch(ep, EPOLL_CTL_ADD, l, EPOLLIN);
  int one = 1;
  epoll_event evs[64];
  while (!g_stop) {
    int n = epoll_wait(ep, evs, 64, 200);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd != l) {
        on_event(ep, fd, evs[i].events);
        continue;
      }
      int c;
      while ((c = accept4(l, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Watch(ep, EPOLL_CTL_ADD, c, EPOLLIN);
        on_accept(ep, c);
      }
    }
  }
  close(ep);
  return 0;
}

}  // namespace peer
