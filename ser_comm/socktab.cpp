// The socket table and the listening socket (see transport.h).
#include "transport.h"

#include "qvcprm.h"
#include "sigprint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps the table of sockets and opens, configures and closes the descriptors in it. open_sockets
// clears the table, sets up the TCP listener and allocates S_BUFFER; S_EstablishConnection sends
// an accepted descriptor through the same allocate_socket path. An entry with socket -1 is free,
// and the kind bits in sflags put a taken one into service. S_ShutDown retires one connection,
// close_sockets everything in service.
QV_SOCK qvsocks[QV_MAX_SOCKS];
QV_SOCK failsafe;
char* S_BUFFER = nullptr;

namespace {

// Descriptor -> table entry, so that level 1 finds a socket's entry without a walk of the table.
// A slot is a hint: it is written when an entry takes a descriptor and read only as far as the
// entry it names still holds that descriptor (entries are freed in several places, the map need
// not follow them). Descriptors past the map are looked for in the table.
enum : int { SOCK_MAP_SIZE = 4096 };
int16_t g_sockMap[SOCK_MAP_SIZE];

// The slot stores an index, so ts must point into qvsocks, never at failsafe.
void MapSocket(int fd, const QV_SOCK* ts) {
  if (fd >= 0 && fd < SOCK_MAP_SIZE) g_sockMap[fd] = int16_t(ts - qvsocks);
}

int NoListen(QV_SOCK* ts, EVENT*) {
  ts->sflags = ts->sflags & ~SF_EVENTS;
  return 1;
}

void LogStderr(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void ClearEntry(QV_SOCK* ts) {
  std::memset(ts, 0, sizeof *ts);
  // memset leaves 0, which is a valid descriptor, so the free mark has to follow it.
  ts->socket = -1;
}

// The table starts cleared to -1 (descriptor 0 is a socket like any other).
struct TableInit {
  TableInit() {
    ClearSocketTable();
    // failsafe lies outside qvsocks, so ClearSocketTable does not reach it.
    ClearEntry(&failsafe);
  }
} g_tableInit;

void SetNoDelay(int fd, int on) { setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); }

}  // namespace

TEHandle Tcp_listen_hook = NoListen;
void (*CommLogHook)(const char*) = LogStderr;

// Only forgets the entries; descriptors still held in them are not closed.
void ClearSocketTable() {
  for (auto& ts : qvsocks) ClearEntry(&ts);
  for (int16_t& m : g_sockMap) m = -1;
}

QV_SOCK* qv_sock_find(int handle) {
  if (handle < 0) return nullptr;
  if (handle < SOCK_MAP_SIZE) {
    // A miss here is final, with no scan of the table, so an entry taking a descriptor below 4096
    // must also go through MapSocket.
    int i = g_sockMap[handle];
    return i >= 0 && qvsocks[i].socket == handle ? &qvsocks[i] : nullptr;
  }
  for (auto& ts : qvsocks)
    if (ts.socket == handle) return &ts;
  return nullptr;
}

// Returns the entry holding handle, else the first free one, else &failsafe, but never null. A
// free entry is not claimed here: the caller has to store the descriptor in it.
QV_SOCK* qv_sock(int handle) {
  if (handle < 0) {
    SignalPrintf("ERROR: qv_sock(-1) called\n");
    return &failsafe;
  }
  if (QV_SOCK* ts = qv_sock_find(handle)) return ts;
  for (auto& ts : qvsocks)
    if (ts.socket == -1) return &ts;
  SignalPrintf("ERROR: out of free sockets (handle=%d)\n", handle);
  return &failsafe;
}

// Takes over sock: when setup fails, the descriptor is closed here and the caller must not close
// it again. Sizes of 0 or less keep the system's buffer sizes, and a null addr skips bind.
int allocate_socket(int sock, int recvsize, int sendsize, const sockaddr* addr, socklen_t addrlen) {
  if (sock < 0) return -1;
  QV_SOCK* ts = qv_sock(sock);
  if (ts == &failsafe) {
    SignalPrintf("Out of free socket handles in allocate_socket()\n");
    close(sock);
    errno = ENOMEM;
    return -1;
  }
  ClearEntry(ts);
  ts->socket = sock;  // taken; level 1 ignores it until a kind bit is set
  MapSocket(sock, ts);
  int one = 1;
  // Owner and signal are set before O_ASYNC below, so the first readiness signal already reaches
  // this process as SIGRTMIN instead of the default SIGIO.
  bool ok = fcntl(sock, F_SETOWN, getpid()) == 0 && fcntl(sock, F_SETSIG, SIGRTMIN) == 0;
  if (ok) {
    int fl = fcntl(sock, F_GETFL);
    ok = fl != -1 && fcntl(sock, F_SETFL, fl | O_NONBLOCK | O_ASYNC) == 0;
  }
  ok = ok && setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  if (ok && recvsize > 0)
    ok = setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recvsize, sizeof recvsize) == 0;
  if (ok && sendsize > 0)
    ok = setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendsize, sizeof sendsize) == 0;
  if (ok && addr) ok = bind(sock, addr, addrlen) == 0;
  if (!ok) {
    // close may change errno, and the callers print it, so the cause is kept across the cleanup.
    int e = errno;
    ClearEntry(ts);
    close(sock);
    errno = e;
    return -1;
  }
  return sock;
}

int allocate_tcp_socket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  return allocate_socket(fd, 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int S_EstablishConnection(int fd) {
  if (fd < 0) return 0;
  if (allocate_socket(fd, 0, 0, nullptr, 0) < 0) {
    SignalPrintf("Cannot set flags for node=%d, errno=%d\n", fd, errno);
    return 0;
  }
  // Set explicitly on every accepted socket, whatever it inherited.
  if (QvcParameters.tcp_nodelay) SetNoDelay(fd, QvcParameters.tcp_nodelay == 1);
  return 1;
}

// Turning TCP_NODELAY on pushes out data held back by Nagle's algorithm; turning it off lets the
// next small writes be gathered again. tcp_send calls this at the end of a frame when tcp_nodelay
// is 0.
void S_FlushTcp(int sock) {
  SetNoDelay(sock, 1);
  SetNoDelay(sock, 0);
}

// Returns 0 on success, -1 for an unusable configuration or a listener that failed, and -47 when
// S_BUFFER cannot be allocated.
int open_sockets() {
  ClearSocketTable();
  const QVC_PRM& p = QvcParameters;
  if (p.udp_ssocket || p.ipx_ssocket) {
    if (!p.tcp_socket) {
      CommLogHook(
          "FIGYELEM: A DORVIK jelenleg nincs a TCP protokoll hasznalatara konfiguralva.\n"
          "Allitsa be a szerver konfiguracios beallitasai kozott a TCP protokoll\n"
          "hasznalatat. A szerver most kilep.\n");
      return -1;
    }
    CommLogHook(
        "FIGYELEM: A DORVIK jelenleg tobb protokoll kiszolgalasara is be van allitva,\n"
        "de mar csak a TCP protokollt tamogatja. A szerver elindul, de csak TCP\n"
        "protokollon szolgaltat. Ha nem szeretne latni ezt az uzenetet a szerver\n"
        "inditasakor, akkor tiltsa le az IPX es az UDP protokollt a szerver qvcomm.cfg\n"
        "konfiguracios allomanyaban.\n");
  }
  if (p.tcp_socket) {
    char banner[200];
    std::snprintf(banner, sizeof banner,
                  "\n**** Tcp: port=%d, sockets=%d, signal:%d nodelay:%d skiparrived:%d",
                  p.tcp_socket, p.tcp_asocketno, int(SIGRTMIN), p.tcp_nodelay, p.tcp_skiparrived);
    CommLogHook(banner);
    int fd = allocate_tcp_socket(p.tcp_socket);
    if (fd < 0) {
      SignalPrintf("Tcp port(%d) allokalas, errno=%d\n", p.tcp_socket, errno);
      return -1;
    }
    // 1 switches the option on, another nonzero value switches it off, and 0 leaves the system
    // default.
    if (p.tcp_nodelay) SetNoDelay(fd, p.tcp_nodelay == 1);
    QV_SOCK* ts = qv_sock_find(fd);
    ts->port = p.tcp_socket;
    // The hook is copied, so a handler assigned to Tcp_listen_hook later does not reach this
    // entry.
    ts->ehandle = Tcp_listen_hook;
    if (listen(fd, 10) != 0) {
      SignalPrintf("Tcp port(%d) figyeles, errno=%d\n", p.tcp_socket, errno);
      ClearEntry(ts);
      close(fd);
      return -1;
    }
    // Set last, so level 1 starts on the entry only once its port, handler and backlog are in
    // place.
    ts->sflags = SF_TCP | SF_LISTEN;
  }
  // The larger MTU decides: 1400 and 576 give a buffer of 1430 bytes.
  int mtu = p.udp_MTU > p.ipx_MTU ? p.udp_MTU : p.ipx_MTU;
  if (mtu < 0) mtu = 0;
  std::free(S_BUFFER);
  S_BUFFER = static_cast<char*>(std::malloc(size_t(mtu) + 30));
  if (!S_BUFFER) {
    SignalPrintf(" INIT4 ");
    return -47;
  }
  return 0;
}

// Leaves null, the listener and entries already shut down untouched, so a second call does
// nothing.
void S_ShutDown(QV_SOCK* ts) {
  if (!ts || !(ts->sflags & SF_TCP) || (ts->sflags & SF_LISTEN) || ts->socket < 0) return;
  S_DetachTs(ts);
  int fd;
  {
    S_Level1Section hold;
    ts->sflags = ts->sflags & ~SF_KINDS;
    ts->ehandle = nullptr;
    fd = ts->socket;
    // The entry lets go of the number before close, after which the kernel may give the same
    // number to a new socket.
    ts->socket = -1;
    ts->cq = nullptr;
    ts->recvto = nullptr;
    ts->recvlen = ts->recvfrom = 0;
    ts->stage_at = ts->stage_end = 0;
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void close_sockets() {
  // The level 1 signals stay blocked for the whole walk, so their handler cannot meet a
  // half-cleared entry.
  sigset_t old;
  sigprocmask(SIG_BLOCK, &Level1_signals, &old);
  for (auto& ts : qvsocks) {
    ts.ehandle = nullptr;
    if (ts.sflags & SF_KINDS) {
      if ((ts.sflags & SF_TCP) && !(ts.sflags & SF_LISTEN)) shutdown(ts.socket, SHUT_RDWR);
      ts.sflags = ts.sflags & ~SF_KINDS;
      close(ts.socket);
      ClearEntry(&ts);
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  std::free(S_BUFFER);
  S_BUFFER = nullptr;
}
