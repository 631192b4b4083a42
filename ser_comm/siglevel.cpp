// Signal levels, timers, socket input and the hand-over queues (rules: transport.h).
#include "transport.h"

#include "commstat.h"
#include "connguard.h"
#include "fixedmem.h"
#include "qvcprm.h"
#include "sigcomm.h"
#include "sigprint.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

volatile sig_atomic_t __level__ = 4;
sigset_t Level1_signals, Level2_signals, HSS;
volatile sig_atomic_t CloseCommVan = 0;

namespace {

// Queues shared with level 1.
QV_SOCK* ts_queue_head = nullptr;
QV_SOCK* ts_queue_tail = nullptr;
EVENT* event_queue_head = nullptr;
EVENT* event_queue_tail = nullptr;
COMM* timer_head = nullptr;
COMM* tnotify_head = nullptr;
COMM* tnotify_tail = nullptr;
// Node queue, shared between level 2 and the user level.
NODE* n_head = nullptr;
NODE* n_tail = nullptr;

// Takes x out of a queue linked through its `link` member wherever it stands (nothing when it is
// not there); x's own link is cleared.
template <class T>
void Unlink(T* x, T*& head, T*& tail, T* T::*link) {
  T* prev = nullptr;
  for (T* s = head; s; prev = s, s = s->*link) {
    if (s != x) continue;
    if (prev)
      prev->*link = s->*link;
    else
      head = s->*link;
    if (tail == s) tail = prev;
    break;
  }
  x->*link = nullptr;
}

char tcp_buff[2048];
FIXEDMEM MemSmall, MemBig;
bool g_pools = false;
// Level 1 works from S_InitSignals until S_CloseSignals.
volatile sig_atomic_t g_commOpen = 0;
volatile uint32_t g_lastSigioTick = 0xFFFFFFFFu;

int NoUserRequest() { return 0; }

// Holds and the work they defer (see transport.h). Readiness codes per socket-table entry:
enum : uint8_t { kIn = 1, kOut = 2, kMsg = 4, kErr = 8, kHup = 16, kOther = 32 };
volatile sig_atomic_t g_hold1 = 0;     // level-1 holds taken (level 1 and level 2 wait)
volatile sig_atomic_t g_hold2 = 0;     // level-2 holds taken, level 2 running among them
volatile sig_atomic_t g_want2 = 0;     // level 2 has work
volatile sig_atomic_t g_deferred = 0;  // level-1 work waits for the release of the hold
volatile sig_atomic_t g_deferTicks = 0;
volatile sig_atomic_t g_deferPoll = 0;  // a SIGIO came while held
uint8_t g_deferCodes[QV_MAX_SOCKS];
volatile sig_atomic_t g_inHandler = 0;    // a level-1 signal handler runs
volatile sig_atomic_t g_interrupted = 4;  // the level that handler interrupted
volatile sig_atomic_t g_sleeping = 0;     // S_Sleep is between its last look and its wait
pid_t g_pid = 0, g_tid = 0;
// The socket signal: blocked, and taken through this descriptor by S_TakeSocketSignals, which
// S_Sleep's wait watches (-1: none could be made; the signal is then delivered at every level).
int g_sigfd = -1;
uint8_t g_takeCodes[QV_MAX_SOCKS];
// The sockets whose next read waits for S_ReadEmptiedLater (indices into qvsocks).
int g_later[QV_MAX_SOCKS];
int g_nLater = 0;
// S_Sleep's wait also watches this counter: a handler that runs between the sleep's last look for
// work and its wait writes it, so that what the handler did is not left until the next signal.
int g_wakefd = -1;
volatile sig_atomic_t g_woken = 0;  // written during this sleep
// S_Sleep has just taken the socket signals: the loop's next look would find only what came in
// the few instructions since, and is left out once.
bool g_freshTake = false;

// Every handler ends here: a sleep about to wait is woken (one write per sleep).
void WakeSleeper() {
  if (!g_sleeping || g_woken || g_wakefd < 0) return;
  g_woken = 1;
  uint64_t one = 1;
  ssize_t w = write(g_wakefd, &one, sizeof one);
  (void)w;  // a counter that cannot take more is already readable
}

inline void Fence() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// The signals the user level opens for waiting and S_EnableSignals unblocks.
sigset_t OpenSet() {
  sigset_t s = Level1_signals;
  sigaddset(&s, SIGHUP);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

using Level1Block = S_Level1Section;

// Level 2 is wanted. Only a level-1 handler that interrupted the user level outside every hold
// and outside S_Sleep needs the signal (it arrives when the handler returns, SIGRTMIN+1 being in
// the handler's mask); everywhere else the running level 2, the release of a hold or S_Sleep
// looks at g_want2. A raise that fails is made up by the tick.
void Raise2() {
  g_want2 = 1;
  if (g_inHandler && g_interrupted == 4 && !g_hold2 && !g_sleeping)
    syscall(SYS_tgkill, g_pid, g_tid, SIGRTMIN + 1);
}

// ---- level 1: socket input ----------------------------------------------------------------

bool IsTcpConn(const QV_SOCK* ts) { return (ts->sflags & SF_TCP) && !(ts->sflags & SF_LISTEN); }

bool HupErrno(int e) {
  switch (e) {
    case ENFILE:
    case EMFILE:
    case EPIPE:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOBUFS:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH: return true;
    default: return false;
  }
}

// Moves staged bytes into the receive target (or drops them for a discarding target); true when
// the target is complete.
bool FromStage(QV_SOCK* ts) {
  int want = ts->recvlen - ts->recvfrom;
  int have = int(ts->stage_end) - int(ts->stage_at);
  int k = want < have ? want : have;
  if (k > 0) {
    if (ts->recvto) std::memcpy(ts->recvto + ts->recvfrom, ts->stage + ts->stage_at, size_t(k));
    ts->recvfrom += k;
    ts->stage_at = uint16_t(ts->stage_at + k);
  }
  if (ts->stage_at == ts->stage_end) ts->stage_at = ts->stage_end = 0;
  return ts->recvfrom >= ts->recvlen;
}

// Lists a socket whose last read emptied it for S_ReadEmptiedLater; false when the list is full
// (the socket is then read at once).
bool ReadLater(QV_SOCK* ts) {
  if (ts->verify) return true;
  if (g_nLater >= QV_MAX_SOCKS || g_sigfd < 0) return false;
  ts->verify = 1;
  g_later[g_nLater++] = int(ts - qvsocks);
  return true;
}

// One step of reading into the current target: 1 read again, 0 done for now (the target is
// complete and signalled, the socket is empty or its read is left for later, or the stream ended
// or failed).
int recvtcp(QV_SOCK* ts) {
  if (ts->recvlen - ts->recvfrom <= 0) return 0;
  if (ts->stage_end > ts->stage_at && FromStage(ts)) {
    signal_sock(ts, SF_READ);
    return 0;
  }
  if (ts->emptied && ReadLater(ts)) return 0;
  int want = ts->recvlen - ts->recvfrom;
  // A target smaller than the stage is filled through it: one read takes the frame header with
  // the body behind it, and whatever else the socket holds.
  const bool staged = want < int(sizeof ts->stage);
  char* target;
  if (staged) {
    target = ts->stage;
    want = int(sizeof ts->stage);
  } else if (ts->recvto) {
    target = ts->recvto + ts->recvfrom;
  } else {
    target = tcp_buff;
    if (want > int(sizeof tcp_buff)) want = int(sizeof tcp_buff);
  }
  ssize_t n = recv(ts->socket, target, size_t(want), MSG_DONTWAIT | MSG_NOSIGNAL);
  ts->drained = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  ts->emptied = staged && n > 0 && n < want;
  if (n == 0) {
    signal_sock(ts, SF_HUP);
    return 0;
  }
  if (n > 0) {
    if (staged) {
      ts->stage_at = 0;
      ts->stage_end = uint16_t(n);
      if (FromStage(ts)) {
        // Complete. Bytes left in the stage wait for the next target, which reads the socket
        // again once they are used up: the end of the stream behind them is seen then.
        signal_sock(ts, SF_READ);
        return 0;
      }
      return 1;  // the stage held less than the target: the socket is read again
    }
    ts->recvfrom += int(n);
    // A short read still reads again: the end of the stream (or an error) behind the last bytes
    // shows only on the next call, and its signal may have come before these bytes were read.
    if (n < want) return 1;
    if (ts->recvfrom >= ts->recvlen) {
      signal_sock(ts, SF_READ);
      return 0;
    }
    return 1;  // discarded a scratch-full; more is wanted
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  // A pending socket error comes back here as well: the ones that end the connection are a
  // hang-up, as when the error signal drains them.
  int e = errno;
  ++STAT_COMM_A[S_Sig_RecvErr];
  SignalPrintf("TcpRecv, socket=%d, errno=%d", ts->socket, e);
  if (HupErrno(e)) signal_sock(ts, SF_HUP);
  return 0;
}

int getsockerror(int sock, int* hup) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    ++STAT_COMM_A[S_Sig_GetsockErr];
    return 0;
  }
  if (err < 0) err = -err;
  if (!err) return 0;
  if (HupErrno(err)) *hup = 1;
  if (!ConnGuardPeerGone(err)) SignalPrintf("Sockerror, sock=%d, err=%d", sock, err);
  return 1;
}

void DrainErrors(QV_SOCK* ts) {
  int hup = 0;
  while (getsockerror(ts->socket, &hup)) {
  }
  if (hup) signal_sock(ts, SF_HUP);
}

// What level 1 does for a socket that is readable (listener or connection).
void Readable(QV_SOCK* ts) {
  if (ts->sflags & SF_LISTEN) {
    signal_sock(ts, SF_READ);
  } else if (IsTcpConn(ts)) {
    ts->drained = 0;
    ts->emptied = 0;  // a signal came: read now
    while (recvtcp(ts)) {
    }
  }
}

bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

uint8_t CodeBit(int si_code) {
  switch (si_code) {
    case POLL_IN:
    case POLL_PRI: return kIn;
    case POLL_OUT: return kOut;
    case POLL_MSG: return kMsg;
    case POLL_ERR: return kErr;
    case POLL_HUP: return kHup;
    default: return kOther;
  }
}

// Level 1's work for a socket's readiness codes (from the signal, or deferred and joined).
void SocketWork(QV_SOCK* ts, uint8_t codes) {
  if (codes & kErr) DrainErrors(ts);
  if (codes & kIn) Readable(ts);
  if (codes & kOut) signal_sock(ts, SF_WRITE);
  if (codes & kMsg) {
    ++STAT_COMM_A[S_Sig_MsgInfo];
    signal_sock(ts, SF_MSG);
  }
  if (codes & kHup) {
    // A signal can outlive its descriptor, and the number may belong to a new socket by now:
    // only a socket that really is hung up is told so.
    if ((ts->sflags & SF_TCP) && HungUp(ts->socket))
      signal_sock(ts, SF_HUP);
    else
      ++STAT_COMM_A[S_Sig_PollErr];
  }
  if (codes & kOther) ++STAT_COMM_A[S_Sig_PollErr];
}

// A level-1 handler's frame: errno kept, and nothing done while communication is closed.
struct Level1Entry {
  int saved = errno;
  ~Level1Entry() {
    WakeSleeper();
    errno = saved;
  }
  bool open() const { return g_commOpen != 0; }
};

// Runs a level-1 handler's work at level 1; the level it interrupted is kept for Raise2.
template <class Work>
void AtLevel1(Work work) {
  sig_atomic_t lev = __level__;
  __level__ = 1;
  g_interrupted = lev;
  g_inHandler = 1;
  work();
  g_inHandler = 0;
  __level__ = lev;
}

void comm_signal(int, siginfo_t* info, void*) {
  Level1Entry entry;
  if (!entry.open()) return;
  QV_SOCK* ts = qv_sock_find(info->si_fd);
  if (!ts || !(ts->sflags & SF_KINDS) || info->si_code <= 0) {
    ++STAT_COMM_A[S_Sig_PollErr];
  } else if (g_hold1) {
    __atomic_fetch_or(&g_deferCodes[ts - qvsocks], CodeBit(info->si_code), __ATOMIC_SEQ_CST);
    g_deferred = 1;
  } else {
    AtLevel1([ts, info] { SocketWork(ts, CodeBit(info->si_code)); });
  }
}

// The real-time queue overflowed: the kernel sent SIGIO in place of socket signals that were
// lost. Poll every socket of the table and feed the same paths.
void PollAll() {
  if (g_lastSigioTick != S_TimerTick) {
    g_lastSigioTick = S_TimerTick;
    SignalPrintf("^SIGIO");
  }
  pollfd fds[QV_MAX_SOCKS];
  int idx[QV_MAX_SOCKS];
  int n = 0;
  for (int i = 0; i < QV_MAX_SOCKS; ++i) {
    QV_SOCK* ts = &qvsocks[i];
    if (ts->socket < 0 || !(ts->sflags & SF_KINDS)) continue;
    fds[n].fd = ts->socket;
    fds[n].events = POLLIN | POLLPRI | POLLOUT;
    fds[n].revents = 0;
    idx[n++] = i;
  }
  if (n > 0 && poll(fds, nfds_t(n), 0) > 0) {
    for (int k = 0; k < n; ++k) {
      QV_SOCK* ts = &qvsocks[idx[k]];
      short r = fds[k].revents;
      if (!r || ts->socket != fds[k].fd) continue;
      if (r & POLLERR) DrainErrors(ts);
      if (r & (POLLIN | POLLPRI | POLLHUP)) Readable(ts);
      if ((r & POLLOUT) && ts->cq) signal_sock(ts, SF_WRITE);
      if ((r & POLLHUP) && (ts->sflags & SF_TCP) && !(ts->sflags & SF_LISTEN))
        signal_sock(ts, SF_HUP);
    }
  }
  if (ts_queue_head) Raise2();
}

void sigio_signal(int) {
  Level1Entry entry;
  if (!entry.open()) return;
  if (g_hold1) {
    g_deferPoll = 1;
    g_deferred = 1;
    return;
  }
  AtLevel1(PollAll);
}

// ---- level 1: ticks -------------------------------------------------------------------------

void TickWork() {
  S_TimerTick = S_TimerTick + 1;
  COMM** pp = &timer_head;
  while (COMM* c = *pp) {
    if (c->timeout > 0) c->timeout = c->timeout - 1;
    if (c->timeout <= 0) {
      c->timeout = 0;
      *pp = c->timer;
      c->timer = nullptr;
      c->flags = uint16_t(c->flags | CF_NOTIFY);
      c->req = nullptr;
      if (tnotify_tail)
        tnotify_tail->req = c;
      else
        tnotify_head = c;
      tnotify_tail = c;
    } else {
      pp = &c->timer;
    }
  }
  // Raised again on every tick while work waits: a raise that failed earlier is made up here.
  if (tnotify_head || ts_queue_head || event_queue_head) Raise2();
}

void timer_signal(int) {
  Level1Entry entry;
  if (!entry.open()) return;
  if (g_hold1) {
    g_deferTicks = g_deferTicks + 1;
    g_deferred = 1;
    return;
  }
  AtLevel1(TickWork);
}

// The level-1 work that came while a level-1 hold was taken, done at level 1 by the code that
// let go of the outermost hold (g_hold1 is 0 on entry and on return). A handler that comes
// meanwhile finds the hold taken again and adds to the deferred work, which the loop then takes.
void RunDeferred() {
  while (g_deferred) {
    g_hold1 = 1;
    Fence();
    g_deferred = 0;
    sig_atomic_t lev = __level__;
    __level__ = 1;
    for (sig_atomic_t t = __atomic_exchange_n(&g_deferTicks, 0, __ATOMIC_SEQ_CST); t > 0; --t)
      TickWork();
    if (__atomic_exchange_n(&g_deferPoll, 0, __ATOMIC_SEQ_CST)) PollAll();
    for (int i = 0; i < QV_MAX_SOCKS; ++i) {
      if (!g_deferCodes[i]) continue;
      uint8_t codes = __atomic_exchange_n(&g_deferCodes[i], uint8_t(0), __ATOMIC_SEQ_CST);
      QV_SOCK* ts = &qvsocks[i];
      if (codes && ts->socket >= 0 && (ts->sflags & SF_KINDS)) SocketWork(ts, codes);
    }
    __level__ = lev;
    Fence();
    g_hold1 = 0;
  }
}

// ---- level 2 --------------------------------------------------------------------------------

// Unlinks a notification; true when comm was in the notify list.
bool WithdrawNotify(COMM* comm) {
  if (!(comm->flags & CF_NOTIFY)) return false;
  Unlink(comm, tnotify_head, tnotify_tail, &COMM::req);
  comm->flags = uint16_t(comm->flags & ~CF_NOTIFY);
  return true;
}

void level2_body() {
  for (;;) {
    bool did = false;
    // 1. Events (datagram path).
    for (;;) {
      EVENT* ev;
      {
        Level1Block b;
        ev = event_queue_head;
        if (ev) {
          event_queue_head = ev->next;
          if (!event_queue_head) event_queue_tail = nullptr;
        }
      }
      if (!ev) break;
      did = true;
      QV_SOCK* ts = ev->ts;
      if (!ts || !ts->ehandle || ts->ehandle(ts, ev)) QvcFree(ev);
    }
    if (did) continue;
    // 2. One socket.
    QV_SOCK* ts;
    {
      Level1Block b;
      ts = ts_queue_head;
      if (ts) {
        ts_queue_head = ts->req;
        if (!ts_queue_head) ts_queue_tail = nullptr;
        ts->req = nullptr;
        ts->sflags = ts->sflags & ~SF_QUEUED;
      }
    }
    if (ts) {
      if (ts->ehandle) ts->ehandle(ts, nullptr);
      continue;
    }
    // 3. One expired timer.
    COMM* c;
    {
      Level1Block b;
      c = tnotify_head;
      if (c) {
        tnotify_head = c->req;
        if (!tnotify_head) tnotify_tail = nullptr;
        c->req = nullptr;
        c->flags = uint16_t(c->flags & ~CF_NOTIFY);
      }
    }
    if (c) {
      if (!CloseCommVan && c->handle) c->handle(c, COMM_TIMER);
      continue;
    }
    // 4. The user level's request.
    if (L_handle_usr_request_hook && L_handle_usr_request_hook()) continue;
    break;
  }
}

void level2(int) {
  int saved = errno;
  if (g_hold1 || g_hold2)
    g_want2 = 1;  // the release of the hold runs it
  else
    S_RunLevel2();
  WakeSleeper();
  errno = saved;
}

void hup_signal(int) {
  int saved = errno;
  X_hup = 1;
  WakeSleeper();
  errno = saved;
}
void quit_signal(int) {
  int saved = errno;
  X_quit = 1;
  WakeSleeper();
  errno = saved;
}

int Install(int sig, void (*h)(int), const sigset_t* mask, int flags) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = h;
  if (mask)
    sa.sa_mask = *mask;
  else
    sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  return sigaction(sig, &sa, nullptr);
}

int ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

}  // namespace

int (*L_handle_usr_request_hook)() = NoUserRequest;

long TickMicros(int ticks) { return long(ticks / 20) * 1000000L + long(ticks % 20) * 50000L; }

int S_InitSignals() {
  if (ThreadCount() > 1) return SIG_ERR_THREADS;
  // 1. Event block pools.
  int mtu =
      QvcParameters.udp_MTU > QvcParameters.ipx_MTU ? QvcParameters.udp_MTU : QvcParameters.ipx_MTU;
  if (mtu < 100) mtu = 100;
  const uint32_t head = uint32_t(sizeof(EVENT)) + 12;
  if (g_pools) {
    FixedMemClose(&MemSmall);
    FixedMemClose(&MemBig);
    g_pools = false;
  }
  std::memset(&MemBig, 0, sizeof MemBig);
  g_pools = true;
  if (!FixedMemInit(&MemSmall, uint32_t(QvcParameters.membin_small), head)) return SIG_ERR_MEM;
  if (QvcParameters.membin_big > 0 &&
      !FixedMemInit(&MemBig, uint32_t(QvcParameters.membin_big), uint32_t(mtu) + head))
    return SIG_ERR_MEM;
  // 2. State and signal sets.
  S_TimerTick = 0;
  ts_queue_head = ts_queue_tail = nullptr;
  event_queue_head = event_queue_tail = nullptr;
  timer_head = tnotify_head = tnotify_tail = nullptr;
  n_head = n_tail = nullptr;
  CloseCommVan = 0;
  Mem_small = Mem_big = max_Mem_small = max_Mem_big = 0;
  sigemptyset(&Level1_signals);
  sigaddset(&Level1_signals, SIGALRM);
  sigaddset(&Level1_signals, SIGRTMIN);
  sigaddset(&Level1_signals, SIGRTMIN + 1);
  sigaddset(&Level1_signals, SIGIO);
  sigemptyset(&Level2_signals);
  sigaddset(&Level2_signals, SIGRTMIN + 1);
  // 3. Handlers.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = comm_signal;
  sa.sa_mask = Level1_signals;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigaction(SIGRTMIN, &sa, nullptr)) return -1;
  if (Install(SIGRTMIN + 1, level2, nullptr, SA_RESTART)) return -1;
  if (Install(SIGURG, SIG_IGN, nullptr, 0)) return -14;
  if (Install(SIGPIPE, SIG_IGN, nullptr, 0)) return -15;
  if (Install(SIGQUIT, SIG_IGN, nullptr, 0)) return -16;
  if (Install(SIGHUP, hup_signal, nullptr, SA_RESTART)) return -17;
  if (Install(SIGINT, quit_signal, nullptr, SA_RESTART)) return -18;
  if (Install(SIGTERM, quit_signal, nullptr, SA_RESTART)) return -10;
  if (Install(SIGALRM, timer_signal, &Level1_signals, SA_RESTART)) return -22;
  if (Install(SIGIO, sigio_signal, &Level1_signals, SA_RESTART)) return -24;
  // 5 before 4: level 1 stays blocked until the sockets are open (S_EnableSignals).
  sigprocmask(SIG_BLOCK, &Level1_signals, &HSS);
  g_pid = getpid();
  g_tid = pid_t(syscall(SYS_gettid));
  g_hold1 = g_hold2 = g_want2 = g_deferred = g_deferTicks = g_deferPoll = 0;
  g_inHandler = g_sleeping = 0;
  std::memset(g_deferCodes, 0, sizeof g_deferCodes);
  // The socket signal is taken in batches while the user level runs (S_TakeSocketSignals).
  if (g_sigfd >= 0) close(g_sigfd);
  sigset_t rt;
  sigemptyset(&rt);
  sigaddset(&rt, SIGRTMIN);
  g_sigfd = signalfd(-1, &rt, SFD_NONBLOCK | SFD_CLOEXEC);
  std::memset(g_takeCodes, 0, sizeof g_takeCodes);
  if (g_wakefd >= 0) close(g_wakefd);
  g_wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  g_woken = 0;
  g_freshTake = false;
  g_commOpen = 1;
  // 4. The tick.
  int ticks = QvcParameters.ticks > 0 ? QvcParameters.ticks : 1;
  long us = TickMicros(ticks);
  itimerval it;
  it.it_value.tv_sec = us / 1000000L;
  it.it_value.tv_usec = us % 1000000L;
  it.it_interval = it.it_value;
  if (setitimer(ITIMER_REAL, &it, nullptr)) return -23;
  return 0;
}

void S_EnableSignals() {
  sigset_t m = HSS, open = OpenSet();
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&open, s)) sigdelset(&m, s);
  if (g_sigfd >= 0) sigaddset(&m, SIGRTMIN);  // taken only through the descriptor
  sigprocmask(SIG_SETMASK, &m, nullptr);
}

void S_DisableSignals() { sigprocmask(SIG_BLOCK, &Level1_signals, &HSS); }

void S_CloseSignals(int test_mode) {
  purge_timer();
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  g_commOpen = 0;
  if (g_sigfd >= 0) {
    close(g_sigfd);
    g_sigfd = -1;
  }
  if (g_wakefd >= 0) {
    close(g_wakefd);
    g_wakefd = -1;
  }
  if (g_pools) {
    if (test_mode) {
      FixedMemDump(&MemSmall);
      FixedMemDump(&MemBig);
    }
    FixedMemClose(&MemSmall);
    FixedMemClose(&MemBig);
    g_pools = false;
  }
}

int S_SetupTimer(COMM* comm, int ticks) {
  if (ticks <= 0) ticks = 1;
  if (ticks > 10000) ticks = 10000;
  Level1Block b;
  int result;
  if (comm->timeout > 0) {
    result = comm->timeout;
    comm->timeout = ticks;
    return result;
  }
  result = WithdrawNotify(comm) ? 0 : -1;
  comm->timeout = ticks;
  comm->timer = timer_head;
  timer_head = comm;
  return result;
}

int S_DeleteTimer(COMM* comm) {
  Level1Block b;
  if (comm->timeout > 0) {
    int left = comm->timeout;
    for (COMM** pp = &timer_head; *pp; pp = &(*pp)->timer) {
      if (*pp == comm) {
        *pp = comm->timer;
        break;
      }
    }
    comm->timer = nullptr;
    comm->timeout = 0;
    return left;
  }
  return WithdrawNotify(comm) ? 0 : -1;
}

void purge_timer() {
  {
    Level1Block b;
    while (COMM* c = timer_head) {
      timer_head = c->timer;
      c->timer = nullptr;
      c->timeout = 0;
      if (c->flags & CF_NOTIFY) continue;
      c->flags = uint16_t(c->flags | CF_NOTIFY);
      c->req = nullptr;
      if (tnotify_tail)
        tnotify_tail->req = c;
      else
        tnotify_head = c;
      tnotify_tail = c;
    }
    CloseCommVan = 1;
  }
  S_RunLevel2();
}

void signal_sock(QV_SOCK* ts, uint32_t bits) {
  bool queued = false;
  {
    Level1Block b;
    ts->sflags = ts->sflags | bits;
    if (!(ts->sflags & SF_QUEUED)) {
      ts->sflags = ts->sflags | SF_QUEUED;
      ts->req = nullptr;
      if (ts_queue_tail)
        ts_queue_tail->req = ts;
      else
        ts_queue_head = ts;
      ts_queue_tail = ts;
      queued = true;
    }
  }
  if (queued) Raise2();
}

void S_DetachTs(QV_SOCK* ts) {
  Level1Block b;
  if (!(ts->sflags & SF_QUEUED)) return;
  Unlink(ts, ts_queue_head, ts_queue_tail, &QV_SOCK::req);
  ts->sflags = ts->sflags & ~SF_QUEUED;
}

void S_RecvTo(QV_SOCK* ts, char* to, int len) {
  if (!IsTcpConn(ts)) return;
  Level1Block b;
  if (to == S_RECV_STOP && len == 0) {
    ts->recvto = nullptr;
    ts->recvlen = 0;
    ts->recvfrom = 0;
    ts->stage_at = ts->stage_end = 0;
    return;
  }
  if (!to && len == 0) {
    ts->recvto = reinterpret_cast<char*>(&ts->c);
    ts->recvlen = int(sizeof ts->c);
  } else {
    ts->recvto = to;
    ts->recvlen = len;
  }
  ts->recvfrom = 0;
  // Bytes already waiting (staged, or in the socket) are taken at once. The socket itself is
  // not read when the last read found it empty and no signal came since (the next one reads
  // into this target); staged bytes are served whatever that mark says. A pending socket error
  // needs no look of its own: the error signal drains it, and the read returns it (a hang-up).
  if (!ts->drained || ts->stage_end > ts->stage_at)
    while (recvtcp(ts)) {
    }
}

void S_LinkToSocket(COMM* comm) {
  if (comm->flags & CF_LINKED) return;
  QV_SOCK* ts = qv_sock_find(comm->socket);
  if (!ts) return;
  comm->poll = nullptr;
  COMM** pp = &ts->cq;
  while (*pp) pp = &(*pp)->poll;
  *pp = comm;
  comm->flags = uint16_t(comm->flags | CF_LINKED);
}

void S_FreeFromSocket(COMM* comm) {
  if (!(comm->flags & CF_LINKED)) return;
  comm->flags = uint16_t(comm->flags & ~CF_LINKED);
  QV_SOCK* ts = qv_sock_find(comm->socket);
  if (!ts) return;
  for (COMM** pp = &ts->cq; *pp; pp = &(*pp)->poll) {
    if (*pp == comm) {
      *pp = comm->poll;
      break;
    }
  }
  comm->poll = nullptr;
}

int S_AttachNode(NODE* n) {
  if (n->flags & NF_QUEUED) return 0;
  n->flags = n->flags | NF_QUEUED;
  n->next = nullptr;
  if (n_tail)
    n_tail->next = n;
  else
    n_head = n;
  n_tail = n;
  return 1;
}

int S_AttachNodeLevUser(NODE* n) {
  S_Level2Section hold;
  __level__ = __level__ ^ 6;
  int r = S_AttachNode(n);
  __level__ = __level__ ^ 6;
  return r;
}

NODE* S_DetachNode() {
  if (!n_head) return nullptr;  // a word read: level 2 only ever adds, and is looked at again
  S_Level2Section hold;
  NODE* n = n_head;
  if (n) {
    n_head = n->next;
    if (!n_head) n_tail = nullptr;
    n->next = nullptr;
    n->flags = n->flags & ~NF_QUEUED;
  }
  return n;
}

void S_UnlinkNode(NODE* n) {
  if (!(n->flags & NF_QUEUED)) return;
  Unlink(n, n_head, n_tail, &NODE::next);
  n->flags = n->flags & ~NF_QUEUED;
}

void S_RunLevel2() {
  // The same as raising SIGRTMIN+1 from the user level and having it delivered at once, without
  // the signal's round trip through the kernel (and it cannot fail on a full real-time queue).
  // A want that comes after the last look but before the hold is let go is taken by the look
  // after the release; one after that finds no hold and raises the signal.
  do {
    S_Level2Hold();
    do {
      g_want2 = 0;
      sig_atomic_t lev = __level__;
      __level__ = 2;
      level2_body();
      __level__ = lev;
    } while (g_want2);
    Fence();
    g_hold2 = g_hold2 - 1;  // not S_Level2Release: the loop is the release's run of level 2
    Fence();
  } while (g_want2 && !g_hold2 && !g_hold1);
}

void S_Level1Hold() {
  g_hold1 = g_hold1 + 1;
  Fence();
}

void S_Level1Release() {
  Fence();
  g_hold1 = g_hold1 - 1;
  if (g_hold1) return;
  Fence();
  if (g_deferred) RunDeferred();
  // The user level outside a level-2 hold gives level 2 its turn, as the unblocked signal would.
  if (g_want2 && !g_hold2 && !g_inHandler && __level__ == 4) S_RunLevel2();
}

void S_Level2Hold() {
  g_hold2 = g_hold2 + 1;
  Fence();
}

void S_Level2Release() {
  Fence();
  g_hold2 = g_hold2 - 1;
  if (g_hold2) return;
  Fence();
  if (g_want2 && !g_hold1 && !g_inHandler && __level__ == 4) S_RunLevel2();
}

int S_TakeSocketSignals() {
  if (g_sigfd < 0 || !g_commOpen || g_hold1 || g_hold2 || __level__ != 4) return 0;
  signalfd_siginfo si[64];
  int touched[QV_MAX_SOCKS];
  int nt = 0, taken = 0;
  for (;;) {
    ssize_t n = read(g_sigfd, si, sizeof si);
    if (n < ssize_t(sizeof si[0])) break;  // none left (EAGAIN), or interrupted
    int k = int(size_t(n) / sizeof si[0]);
    for (int i = 0; i < k; ++i) {
      QV_SOCK* ts = qv_sock_find(int(si[i].ssi_fd));
      if (!ts || !(ts->sflags & SF_KINDS) || si[i].ssi_code <= 0) {
        ++STAT_COMM_A[S_Sig_PollErr];
        continue;
      }
      int x = int(ts - qvsocks);
      if (!g_takeCodes[x]) touched[nt++] = x;
      g_takeCodes[x] = uint8_t(g_takeCodes[x] | CodeBit(si[i].ssi_code));
    }
    taken += k;
    if (k < int(sizeof si / sizeof si[0])) break;
  }
  if (!nt) return taken;
  // Level 1's work for each socket once, its codes joined, as the handler would have done it.
  S_Level1Hold();
  sig_atomic_t lev = __level__;
  __level__ = 1;
  for (int i = 0; i < nt; ++i) {
    uint8_t codes = g_takeCodes[touched[i]];
    g_takeCodes[touched[i]] = 0;
    QV_SOCK* ts = &qvsocks[touched[i]];
    if (ts->socket >= 0 && (ts->sflags & SF_KINDS)) SocketWork(ts, codes);
  }
  __level__ = lev;
  S_Level1Release();  // the deferred ticks, then level 2 for what was queued
  return taken;
}

bool Level2Work() { return g_want2 || ts_queue_head || event_queue_head || tnotify_head; }

namespace {

// The listed sockets as poll entries from fds[0] on (their table indices in idx); the list is
// emptied. Answers the number of entries. The poll looks for an end of the stream (a hang-up or
// an error comes whatever it asks): bytes that came behind the last read bring their own signal,
// and a read here would leave that signal to read the socket again for nothing.
int CollectLater(pollfd* fds, int* idx) {
  int n = 0;
  for (int i = 0; i < g_nLater; ++i) {
    QV_SOCK* ts = &qvsocks[g_later[i]];
    if (!ts->verify) continue;  // the entry was cleared and taken again meanwhile
    ts->verify = 0;
    if (ts->socket < 0 || !IsTcpConn(ts)) continue;
    fds[n] = pollfd{ts->socket, POLLRDHUP, 0};
    idx[n++] = g_later[i];
  }
  g_nLater = 0;
  return n;
}

// Level 1's work for the polled sockets (polled: false when the poll failed), inside a level-1
// hold; its release runs level 2 for what the reads queued.
void SettleLater(const pollfd* fds, const int* idx, int n, bool polled) {
  if (!n) return;
  S_Level1Hold();
  sig_atomic_t lev = __level__;
  __level__ = 1;
  for (int k = 0; k < n; ++k) {
    QV_SOCK* ts = &qvsocks[idx[k]];
    if (ts->socket != fds[k].fd || !IsTcpConn(ts)) continue;
    short r = polled ? fds[k].revents : POLLRDHUP;  // no answer: read each
    if (r & POLLERR) DrainErrors(ts);
    // No end: the socket waits for its next signal (frames a signal has staged since the last
    // read are served to the next target whatever the marks say).
    if (r & (POLLRDHUP | POLLHUP | POLLERR)) Readable(ts);
  }
  __level__ = lev;
  S_Level1Release();
}

}  // namespace

namespace {

bool SleepOver(int (*ready)()) { return n_head || X_quit || X_hup || (ready && ready()); }

// The wait with the level signals blocked, for a process without the signal descriptor: the
// socket signal is delivered in sigsuspend and its handler reads the socket.
void SleepInSigsuspend(int (*ready)()) {
  sigset_t levels = OpenSet(), old;
  for (;;) {
    if (Level2Work()) {
      S_RunLevel2();
      continue;
    }
    if (S_ReadEmptiedLater()) continue;
    sigprocmask(SIG_BLOCK, &levels, &old);
    if (Level2Work()) {
      sigprocmask(SIG_SETMASK, &old, nullptr);
      continue;
    }
    if (SleepOver(ready)) {
      sigprocmask(SIG_SETMASK, &old, nullptr);
      return;
    }
    sigset_t wait = old;
    for (int s = 1; s < NSIG; ++s)
      if (sigismember(&levels, s)) sigdelset(&wait, s);
    g_sleeping = 1;
    Fence();
    sigsuspend(&wait);
    Fence();
    g_sleeping = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (Level2Work()) S_RunLevel2();
    return;
  }
}

}  // namespace

void S_Sleep(int (*ready)()) {
  if (g_sigfd < 0 || g_wakefd < 0 || !g_commOpen) {
    SleepInSigsuspend(ready);
    return;
  }
  // The socket signals wait in their descriptor, so the sleep needs no change of the signal
  // mask: it marks itself sleeping, looks for work, and waits for the descriptor to be readable.
  // A handler that runs after the mark (a tick, SIGTERM, SIGIO) writes the wake counter, so the
  // wait returns at once when it came before the wait began.
  for (;;) {
    if (Level2Work()) {
      S_RunLevel2();
      continue;
    }
    g_woken = 0;
    g_sleeping = 1;
    Fence();
    if (Level2Work() || SleepOver(ready)) {
      g_sleeping = 0;
      Fence();
      if (g_woken) {
        uint64_t v;
        ssize_t r = read(g_wakefd, &v, sizeof v);
        (void)r;
      }
      if (Level2Work()) continue;
      return;
    }
    // The sockets whose next read was left for later are watched as well: an end of the stream
    // that came behind their last bytes ends the wait at once.
    pollfd fds[2 + QV_MAX_SOCKS];
    int idx[QV_MAX_SOCKS];
    fds[0] = pollfd{g_sigfd, POLLIN, 0};
    fds[1] = pollfd{g_wakefd, POLLIN, 0};
    int n = CollectLater(fds + 2, idx);
    bool polled = poll(fds, nfds_t(2 + n), -1) > 0;  // returns early on a handler (EINTR) too
    Fence();
    g_sleeping = 0;
    Fence();
    if (g_woken) {
      uint64_t v;
      ssize_t r = read(g_wakefd, &v, sizeof v);
      (void)r;
    }
    if (polled || n) SettleLater(fds + 2, idx, n, polled);
    if (S_TakeSocketSignals() > 0) g_freshTake = true;
    if (Level2Work()) S_RunLevel2();
    return;
  }
}

bool S_ReadEmptiedLater() {
  if (!g_nLater || g_hold1 || g_hold2 || __level__ != 4) return false;
  pollfd fds[QV_MAX_SOCKS];
  int idx[QV_MAX_SOCKS];
  int n = CollectLater(fds, idx);
  SettleLater(fds, idx, n, n > 0 && poll(fds, nfds_t(n), 0) >= 0);
  return true;
}

bool S_SocketSignalsFresh() {
  bool f = g_freshTake;
  g_freshTake = false;
  return f;
}

void* QvcAlloc(int big) {
  FIXEDMEM* pool = big ? &MemBig : &MemSmall;
  void* b = g_pools ? _FixedMemAlloc(pool) : nullptr;
  if (!b) {
    ++STAT_COMM_A[S_Mem_OutofmemErr];
    return nullptr;
  }
  if (big) {
    if (++Mem_big > max_Mem_big) max_Mem_big = Mem_big;
  } else {
    if (++Mem_small > max_Mem_small) max_Mem_small = Mem_small;
  }
  return b;
}

void QvcFree(void* block) {
  if (!block) return;
  if (_FixedMemFree(&MemSmall, block) == 0) {
    --Mem_small;
    return;
  }
  if (_FixedMemFree(&MemBig, block) == 0) {
    --Mem_big;
    return;
  }
  SignalPrintf("Assert failed, file=%s, line=%d\n", "ser_comm/siglevel", __LINE__);
}

int QvcIsBigMem(void* block) {
  for (uint32_t i = 0; i < MemBig.Count; ++i)
    if (MemBig.Blocks[i] == block) return 1;
  return 0;
}
