#include "child.h"
#include "commstat.h"
#include "fixedmem.h"
#include "qvcprm.h"
#include "run_oracle.h"
#include "sigcomm.h"
#include "sigprint.h"
#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Params(int ticks) {
  std::memset(&QvcParameters, 0, sizeof QvcParameters);
  QvcParameters.ticks = ticks;
  QvcParameters.membin_small = 4;
  QvcParameters.membin_big = 2;
  QvcParameters.udp_MTU = 512;
}

int g_calls[8];
int Owner(COMM* c, int reason) {
  EXPECT_EQ(reason, 1);
  EXPECT_EQ(__level__, 2);
  ++g_calls[c->port];
  return 0;
}

COMM MakeComm(int id) {
  COMM c;
  std::memset(&c, 0, sizeof c);
  c.port = id;
  c.handle = Owner;
  c.socket = -1;
  return c;
}

// One tick delivered by hand (the real period is 100 s here).
void Tick() { raise(SIGALRM); }

}  // namespace

TEST(SignalLevels, Timers) {
  RunInChild([] {
    Params(2000);
    ASSERT_EQ(S_InitSignals(), 0);
    S_EnableSignals();
    COMM a = MakeComm(1), b = MakeComm(2), c = MakeComm(3), d = MakeComm(4);
    // 0 and negative arm one tick; 20000 arms 10000.
    EXPECT_EQ(S_SetupTimer(&a, 0), -1);
    EXPECT_EQ(S_SetupTimer(&b, -5), -1);
    EXPECT_EQ(S_SetupTimer(&c, 20000), -1);
    EXPECT_EQ(c.timeout, 10000);
    Tick();
    EXPECT_EQ(S_TimerTick, 1u);
    EXPECT_EQ(g_calls[1], 1);
    EXPECT_EQ(g_calls[2], 1);
    EXPECT_EQ(g_calls[3], 0);
    // Re-arming replaces the ticks and keeps one entry: it fires once, after the new count.
    EXPECT_EQ(S_SetupTimer(&c, 3), 9999);
    EXPECT_EQ(S_SetupTimer(&c, 2), 3);
    Tick();
    EXPECT_EQ(g_calls[3], 0);
    Tick();
    EXPECT_EQ(g_calls[3], 1);
    Tick();
    Tick();
    EXPECT_EQ(g_calls[3], 1);
    // A queued expiry withdrawn by a delete: the owner is not called.
    sigset_t l2, old;
    sigemptyset(&l2);
    sigaddset(&l2, SIGRTMIN + 1);
    EXPECT_EQ(S_SetupTimer(&d, 1), -1);
    sigprocmask(SIG_BLOCK, &l2, &old);
    Tick();
    EXPECT_TRUE(d.flags & CF_NOTIFY);
    EXPECT_EQ(S_DeleteTimer(&d), 0);
    EXPECT_EQ(S_DeleteTimer(&d), -1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(g_calls[4], 0);
    // Arming a timer whose expiry is queued withdraws the notification first (result 0).
    sigprocmask(SIG_BLOCK, &l2, &old);
    EXPECT_EQ(S_SetupTimer(&d, 1), -1);
    Tick();
    EXPECT_EQ(S_SetupTimer(&d, 5), 0);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(g_calls[4], 0);
    EXPECT_EQ(S_DeleteTimer(&d), 5);
    // purge_timer discards without calling owners.
    S_SetupTimer(&a, 1);
    S_SetupTimer(&b, 7);
    purge_timer();
    EXPECT_EQ(CloseCommVan, 1);
    Tick();
    EXPECT_EQ(g_calls[1], 1);
    EXPECT_EQ(g_calls[2], 1);
    EXPECT_EQ(a.flags & CF_NOTIFY, 0);
    S_CloseSignals(0);
  });
}

TEST(SignalLevels, RealTickPeriod) {
  RunInChild([] {
    Params(1);
    EXPECT_EQ(TickMicros(1), 50000);
    EXPECT_EQ(TickMicros(20), 1000000);
    EXPECT_EQ(TickMicros(33), 1650000);
    ASSERT_EQ(S_InitSignals(), 0);
    S_EnableSignals();
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (S_TimerTick < 20) S_Sleep(nullptr);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double s = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GE(s, 0.9);  // a timer never fires early
    if (std::getenv("VK_TIMING_TESTS")) {
      EXPECT_LE(s, 3.0);
    }
    S_CloseSignals(0);
  });
}

// A parent that left the level signals blocked does not make the transport deaf.
TEST(SignalLevels, EnableUnblocksInheritedMask) {
  RunInChild([] {
    sigset_t all;
    sigemptyset(&all);
    for (int s : {SIGALRM, SIGIO, SIGHUP, SIGINT, SIGTERM, SIGUSR1}) sigaddset(&all, s);
    sigaddset(&all, SIGRTMIN);
    sigaddset(&all, SIGRTMIN + 1);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    Params(2000);
    ASSERT_EQ(S_InitSignals(), 0);
    S_EnableSignals();
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    for (int s : {SIGALRM, SIGIO, SIGHUP, SIGINT, SIGTERM}) EXPECT_FALSE(sigismember(&now, s)) << s;
    EXPECT_TRUE(sigismember(&now, SIGRTMIN))
        << "the socket signal is taken in batches, not delivered";
    EXPECT_FALSE(sigismember(&now, SIGRTMIN + 1));
    EXPECT_TRUE(sigismember(&now, SIGUSR1)) << "other signals stay as inherited";
    // SIGTERM only sets the flag; level 1 keeps working.
    raise(SIGTERM);
    EXPECT_EQ(X_quit, 1);
    Tick();
    EXPECT_EQ(S_TimerTick, 1u);
    S_CloseSignals(0);
    Tick();
    EXPECT_EQ(S_TimerTick, 1u) << "closed: ticks are ignored";
  });
}

namespace {
void* Spin(void*) {
  pause();
  return nullptr;
}
}  // namespace

TEST(SignalLevels, RefusesASecondThread) {
  RunInChild([] {
    Params(2000);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, Spin, nullptr), 0);
    EXPECT_EQ(S_InitSignals(), SIG_ERR_THREADS);
  });
}

TEST(SignalLevels, NodeQueueAndFailedRaise) {
  RunInChild([] {
    Params(2000);
    ASSERT_EQ(S_InitSignals(), 0);
    S_EnableSignals();
    NODE a{}, b{};
    EXPECT_EQ(S_AttachNodeLevUser(&a), 1);
    EXPECT_EQ(S_AttachNodeLevUser(&a), 0);
    EXPECT_EQ(S_AttachNodeLevUser(&b), 1);
    EXPECT_EQ(__level__, 4);
    EXPECT_EQ(S_DetachNode(), &a);
    EXPECT_EQ(a.flags & NF_QUEUED, 0u);
    EXPECT_EQ(S_DetachNode(), &b);
    EXPECT_EQ(S_DetachNode(), nullptr);
    // With the real-time queue full a raise fails: level 2 still runs (here, directly).
    static int served = 0;
    L_handle_usr_request_hook = [] {
      if (served++ == 0) return 1;
      return 0;
    };
    rlimit rl{0, 0};
    setrlimit(RLIMIT_SIGPENDING, &rl);
    S_RunLevel2();
    EXPECT_EQ(served, 2);
    EXPECT_EQ(__level__, 4);
    S_CloseSignals(0);
  });
}

TEST(SignalPrint, Format) {
  RunInChild([] {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    int saved = dup(2);
    dup2(sv[0], 2);
    std::string big(300, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    SignalPrintf("%s", big.c_str());
    SignalPrintf("[%x|%X|%s|%d|%u|%c|%%|%q|%5.2d]", 0xABCu, 0xABCu, static_cast<char*>(nullptr),
                 -42, 4000000000u, 'Z', 7);
    dup2(saved, 2);
    close(sv[0]);
    std::vector<std::string> writes;
    char buf[1000];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) writes.emplace_back(buf, size_t(n));
    std::string all;
    for (auto& w : writes) {
      EXPECT_LE(w.size(), 128u);
      all += w;
    }
    EXPECT_EQ(all, "\n=" + big + "\n=[00000abc|00000ABC||-42|4000000000|Z|%||7]");
    EXPECT_GE(writes.size(), 4u);
  });
}

TEST(FixedPools, AllocFreeDumpAndFailedSetUp) {
  FIXEDMEM pm;
  ASSERT_EQ(FixedMemInit(&pm, 3, 44), 1);
  void* a = _FixedMemAlloc(&pm);
  void* b = _FixedMemAlloc(&pm);
  void* c = _FixedMemAlloc(&pm);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(_FixedMemAlloc(&pm), nullptr);
  EXPECT_EQ(_FixedMemFree(&pm, b), 0);
  EXPECT_EQ(_FixedMemFree(&pm, b), 1) << "given back twice";
  EXPECT_EQ(pm.Status[1]->Status, FM_FREED);
  int x;
  EXPECT_EQ(_FixedMemFree(&pm, &x), 1);
  EXPECT_EQ(_FixedMemAlloc(&pm), b);
  EXPECT_EQ(FixedMemClose(&pm), 1);

  ASSERT_EQ(FixedMemInit(&pm, 0, 44), 1);
  EXPECT_EQ(_FixedMemAlloc(&pm), nullptr);
  testing::internal::CaptureStdout();
  FixedMemDump(&pm);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("\nmemory dump for "), 0u);
  EXPECT_NE(out.find("bsize:44 count:0\n"), std::string::npos);
  EXPECT_EQ(out.find("  0x"), std::string::npos);
  FixedMemClose(&pm);

  // Set-up failing midway: what was built is released by FixedMemClose (the sanitizer sees it).
  for (long k = 0; k < 8; ++k) {
    FixedMemFailAfter(k);
    int ok = FixedMemInit(&pm, 3, 100);
    FixedMemFailAfter(-1);
    EXPECT_EQ(ok, k >= 8 ? 1 : 0) << k;
    EXPECT_LE(pm.Count, 3u);
    FixedMemClose(&pm);
  }
}

TEST(SocketTable, TableFullAndDescriptorZero) {
  RunInChild([] {
    Params(2000);
    ClearSocketTable();
    std::vector<int> fds;
    for (int i = 0; i < QV_MAX_SOCKS; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(allocate_socket(fd, 0, 0, nullptr, 0), fd) << i;
      fds.push_back(fd);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_EQ(allocate_socket(fd, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
    EXPECT_EQ(qv_sock(-1), &failsafe);
    for (int f : fds) close(f);
    ClearSocketTable();
    // Descriptor 0 (standard input closed) is a live entry.
    close(0);
    int z = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(z, 0);
    ASSERT_EQ(allocate_socket(z, 0, 0, nullptr, 0), 0);
    QV_SOCK* ts = qv_sock_find(0);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts, &qvsocks[0]);
    int o = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(allocate_socket(o, 0, 0, nullptr, 0), o);
    EXPECT_EQ(qv_sock_find(o), &qvsocks[1]) << "entry 0 is not free";
    EXPECT_EQ(qv_sock_find(12345), nullptr) << "the lookup never hands out a free entry";
  });
}

// The lookup of an entry by descriptor answers what a walk of the table answers, through entries
// taken, freed in place (as a dropped connection frees them), taken again by other descriptors,
// a cleared table and descriptors of every size (a high one too, past any small map).
TEST(SocketTable, LookupAgreesWithTheTable) {
  RunInChild([] {
    Params(2000);
    ClearSocketTable();
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 70000);
    setrlimit(RLIMIT_NOFILE, &rl);
    auto walk = [](int fd) -> QV_SOCK* {
      for (auto& ts : qvsocks)
        if (ts.socket == fd) return &ts;
      return nullptr;
    };
    std::vector<int> live;                                     // descriptors open in this child
    std::vector<int> seen = {-1, 0, 1, 2, 4095, 4096, 65535};  // every number used, and a few
    auto check = [&](int step) {
      for (int fd : seen)
        ASSERT_EQ(qv_sock_find(fd), fd < 0 ? nullptr : walk(fd)) << "step " << step << " fd " << fd;
    };
    unsigned seed = 12345;
    auto rnd = [&](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    for (int step = 0; step < 600; ++step) {
      unsigned what = rnd(10);
      if (what < 4 || live.empty()) {  // a new socket, sometimes moved to a high number
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        if (rnd(4) == 0) {
          int high = int(4000 + rnd(unsigned(std::max<rlim_t>(rl.rlim_cur, 4101) - 4100)));
          if (dup2(fd, high) == high) {
            close(fd);
            fd = high;
          }
        }
        if (allocate_socket(fd, 0, 0, nullptr, 0) == fd) live.push_back(fd);
        if (std::find(seen.begin(), seen.end(), fd) == seen.end()) seen.push_back(fd);
      } else if (what < 7) {  // freed in place, the descriptor closed (its number comes back)
        size_t k = rnd(unsigned(live.size()));
        QV_SOCK* ts = walk(live[k]);
        if (ts) {
          ts->socket = -1;
          ts->sflags = 0;
        }
        close(live[k]);
        live.erase(live.begin() + std::ptrdiff_t(k));
      } else if (what < 9) {  // a live descriptor taken again: it keeps its entry
        int fd = live[rnd(unsigned(live.size()))];
        QV_SOCK* before = walk(fd);
        if (allocate_socket(fd, 0, 0, nullptr, 0) == fd && before) {
          EXPECT_EQ(walk(fd), before);
        }
      } else if (rnd(8) == 0) {
        ClearSocketTable();
      }
      check(step);
    }
    for (int fd : live) close(fd);
  });
}

namespace {

// A connected loopback pair: the accepted end in *server, the client end returned.
int Loopback(int* server) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  listen(l, 1);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  *server = accept(l, nullptr, nullptr);
  close(l);
  return c;
}

int g_events = 0;
int CountEvents(QV_SOCK* ts, EVENT*) {
  ts->sflags = ts->sflags & ~SF_EVENTS;
  ++g_events;
  return 1;
}

// A fresh socket table with the signals on, and a loopback pair whose server end is a TCP socket
// of the table handled by `handle`; *client is the other end. Null when the set-up failed.
QV_SOCK* SignalledTcpSocket(int (*handle)(QV_SOCK*, EVENT*), int* client) {
  ClearSocketTable();
  if (S_InitSignals() != 0) return nullptr;
  S_EnableSignals();
  int s;
  *client = Loopback(&s);
  if (allocate_socket(s, 0, 0, nullptr, 0) != s) return nullptr;
  QV_SOCK* ts = qv_sock_find(s);
  ts->sflags = SF_TCP;
  ts->ehandle = handle;
  return ts;
}

}  // namespace

// A socket signal still queued when its descriptor is closed reads nothing anywhere, and does
// not disturb a new socket that reuses the number.
TEST(SocketTable, StaleSignalAfterClose) {
  RunInChild([] {
    Params(2000);
    ClearSocketTable();
    ASSERT_EQ(S_InitSignals(), 0);  // level 1 blocked until enabled
    int s1;
    int c1 = Loopback(&s1);
    ASSERT_EQ(allocate_socket(s1, 0, 0, nullptr, 0), s1);
    QV_SOCK* ts = qv_sock_find(s1);
    ts->sflags = SF_TCP;
    ts->ehandle = CountEvents;
    char target[8];
    S_RecvTo(ts, target, sizeof target);
    ASSERT_EQ(write(c1, "12345678abc", 11), 11);
    usleep(50000);  // the signal is queued (blocked), not delivered
    int raw;
    int c2 = Loopback(&raw);
    S_ShutDown(ts);
    EXPECT_EQ(ts->socket, -1);
    // The new connection takes the same descriptor number and a target of its own.
    int s2 = dup2(raw, s1);
    close(raw);
    ASSERT_EQ(s2, s1);
    ASSERT_EQ(allocate_socket(s2, 0, 0, nullptr, 0), s2);
    QV_SOCK* t2 = qv_sock_find(s2);
    t2->sflags = SF_TCP;
    t2->ehandle = CountEvents;
    char t2buf[4];
    S_RecvTo(t2, t2buf, sizeof t2buf);
    uint32_t before = STAT_COMM_A[S_Sig_RecvErr];
    S_EnableSignals();  // the stale signal is delivered now
    usleep(20000);
    EXPECT_EQ(t2->recvfrom, 0) << "nothing was read for the new socket";
    EXPECT_EQ(g_events, 0);
    EXPECT_EQ(STAT_COMM_A[S_Sig_RecvErr], before);
    ASSERT_EQ(write(c2, "wxyz", 4), 4);
    for (int i = 0; i < 200 && g_events == 0; ++i) S_Sleep([] { return g_events; });
    EXPECT_EQ(g_events, 1);
    EXPECT_EQ(std::string(t2buf, 4), "wxyz");
    close(c1);
    close(c2);
    S_DisableSignals();
    close_sockets();
    S_CloseSignals(0);
  });
}

// Holds defer instead of masking: a tick that comes inside a level-1 hold does nothing until the
// release, which then counts it. The socket signal stays pending while the user level runs, in a
// hold or not: the bytes are read by the loop's take of the signals, which a hold puts off (it
// takes nothing) and which then reads every ready socket in one pass and runs level 2 for each.
// The signal mask is never touched on the way.
TEST(SocketTable, HoldsDeferTheLevels) {
  RunInChild([] {
    Params(2000);
    int c1;
    QV_SOCK* ts = SignalledTcpSocket(CountEvents, &c1);
    ASSERT_NE(ts, nullptr);
    sigset_t mask0;
    sigprocmask(SIG_BLOCK, nullptr, &mask0);
    g_events = 0;
    char target[4];
    S_RecvTo(ts, target, sizeof target);
    EXPECT_EQ(ts->drained, 1) << "nothing waited: the read found the socket empty";
    uint32_t t0 = S_TimerTick;

    S_Level1Hold();
    S_Level1Hold();  // nested: only the outermost release does the work
    Tick();
    ASSERT_EQ(write(c1, "abcd", 4), 4);
    usleep(50000);  // the socket signal is pending
    sigset_t inside;
    sigprocmask(SIG_BLOCK, nullptr, &inside);
    EXPECT_EQ(S_TimerTick, t0);
    EXPECT_EQ(S_TakeSocketSignals(), 0) << "a hold puts the take off";
    EXPECT_EQ(ts->recvfrom, 0);
    EXPECT_EQ(g_events, 0);
    EXPECT_EQ(sigismember(&inside, SIGRTMIN), sigismember(&mask0, SIGRTMIN)) << "no mask change";
    S_Level1Release();
    EXPECT_EQ(S_TimerTick, t0);
    S_Level1Release();
    EXPECT_EQ(S_TimerTick, t0 + 1);
    EXPECT_EQ(ts->recvfrom, 0) << "the release does not take the socket signal";
    EXPECT_EQ(S_TakeSocketSignals(), 1);
    EXPECT_EQ(ts->recvfrom, 4);
    EXPECT_EQ(std::string(target, 4), "abcd");
    EXPECT_EQ(g_events, 1) << "level 2 ran after the take";
    EXPECT_EQ(__level__, 4);

    // Several sockets ready, several frames on one: one take reads them all, one pass each.
    int s2;
    int c2 = Loopback(&s2);
    ASSERT_EQ(allocate_socket(s2, 0, 0, nullptr, 0), s2);
    QV_SOCK* t2 = qv_sock_find(s2);
    t2->sflags = SF_TCP;
    t2->ehandle = CountEvents;
    char target2[6];
    S_RecvTo(t2, target2, sizeof target2);
    int one = 1;  // each write its own segment, its own signal
    setsockopt(c1, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    S_RecvTo(ts, target, sizeof target);
    g_events = 0;
    ASSERT_EQ(write(c1, "ef", 2), 2);
    usleep(20000);
    ASSERT_EQ(write(c2, "123456", 6), 6);
    usleep(20000);
    ASSERT_EQ(write(c1, "gh", 2), 2);
    usleep(50000);
    EXPECT_GE(S_TakeSocketSignals(), 2);
    EXPECT_EQ(std::string(target, 4), "efgh");
    EXPECT_EQ(std::string(target2, 6), "123456");
    EXPECT_EQ(g_events, 2) << "each socket once";
    EXPECT_EQ(S_TakeSocketSignals(), 0);

    // A new target after the socket was found empty reads nothing until the next signal, which
    // reads into it; S_Sleep's wait delivers the signal.
    S_RecvTo(ts, target, sizeof target);
    EXPECT_EQ(ts->recvfrom, 0);
    ASSERT_EQ(write(c1, "ijkl", 4), 4);
    for (int i = 0; i < 200 && g_events < 3; ++i) S_Sleep([] { return g_events >= 3 ? 1 : 0; });
    EXPECT_EQ(g_events, 3);
    EXPECT_EQ(std::string(target, 4), "ijkl");
    close(c1);
    close(c2);
    S_DisableSignals();
    close_sockets();
    S_CloseSignals(0);
  });
}

namespace {

int g_hups = 0;
int CountHups(QV_SOCK* ts, EVENT*) {
  if (ts->sflags & SF_HUP) ++g_hups;
  if (ts->sflags & SF_READ) ++g_events;
  ts->sflags = ts->sflags & ~SF_EVENTS;
  return 1;
}

}  // namespace

// A read that returns less than it asked for leaves the socket's next read to one poll per loop
// turn. The peer's end (or reset) that came right behind the bytes, its signal taken together
// with theirs, must still be found there, by the loop's poll and by S_Sleep before it waits;
// a socket found empty waits for its next signal. Bytes that come later are read once, by their
// own signal: a read by the poll would leave that signal to read the socket again for nothing.
TEST(SocketTable, EndBehindTheLastBytesIsFoundWithoutAReadPerFrame) {
  struct Case {
    const char* name;
    int how;  // 0 shutdown for writing, 1 close, 2 close with a reset, 3 more bytes, 4 nothing
    bool bySleep;
  };
  const Case cases[] = {
      {"end, loop's poll", 0, false},        {"end, sleep", 0, true},
      {"close, loop's poll", 1, false},      {"close, sleep", 1, true},
      {"reset, loop's poll", 2, false},      {"reset, sleep", 2, true},
      {"more bytes, loop's poll", 3, false}, {"more bytes, sleep", 3, true},
      {"nothing, loop's poll", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInChild([&c] {
      Params(1);  // a 50 ms tick: a sleep that missed the end would return empty-handed
      int c1;
      QV_SOCK* ts = SignalledTcpSocket(CountHups, &c1);
      ASSERT_NE(ts, nullptr);
      g_events = g_hups = 0;
      char target[4];
      S_RecvTo(ts, target, sizeof target);
      ASSERT_EQ(write(c1, "abcd", 4), 4);
      if (c.how == 0) shutdown(c1, SHUT_WR);
      if (c.how == 2) {
        linger l{1, 0};
        setsockopt(c1, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      if (c.how == 1 || c.how == 2) close(c1);
      usleep(50000);  // the bytes and the end are in, their signals queued
      EXPECT_GE(S_TakeSocketSignals(), 1);
      EXPECT_EQ(std::string(target, 4), "abcd");
      EXPECT_EQ(g_events, 1);
      if (c.how == 0 || c.how == 1) {
        EXPECT_EQ(g_hups, 0) << "the end is still unread";
      }
      char next[4];
      S_RecvTo(ts, next, sizeof next);
      EXPECT_EQ(ts->recvfrom, 0);
      if (c.how == 3) {
        ASSERT_EQ(write(c1, "efgh", 4), 4);
        usleep(50000);
      }
      if (c.bySleep) {
        for (int i = 0; i < 40 && !g_hups && g_events < 2; ++i)
          S_Sleep([] { return (g_hups || g_events >= 2) ? 1 : 0; });
      } else {
        S_ReadEmptiedLater();
        if (c.how == 3) {
          EXPECT_EQ(g_events, 1) << "the bytes are left to their signal";
          EXPECT_GE(S_TakeSocketSignals(), 1);
        }
      }
      if (c.how <= 2) {
        EXPECT_GE(g_hups, 1) << "the end was found";
      } else if (c.how == 3) {
        EXPECT_EQ(g_hups, 0);
        EXPECT_EQ(g_events, 2);
        EXPECT_EQ(std::string(next, 4), "efgh");
        char after[4];
        S_RecvTo(ts, after, sizeof after);
        EXPECT_EQ(ts->drained, 0) << "no read came back empty";
        EXPECT_EQ(S_TakeSocketSignals(), 0) << "every signal was taken";
        EXPECT_EQ(ts->drained, 0);
      } else {
        EXPECT_EQ(g_hups, 0);
        EXPECT_EQ(ts->drained, 0) << "found empty: left to its next signal, not read";
        EXPECT_FALSE(S_ReadEmptiedLater()) << "nothing is polled twice";
        ASSERT_EQ(write(c1, "ijkl", 4), 4);
        for (int i = 0; i < 40 && g_events < 2; ++i) S_Sleep([] { return g_events >= 2 ? 1 : 0; });
        EXPECT_EQ(std::string(next, 4), "ijkl");
      }
      if (c.how != 1 && c.how != 2) close(c1);
      S_DisableSignals();
      close_sockets();
      S_CloseSignals(0);
    });
  }
}

// A socket listed for the loop's poll can be read by a signal before the poll runs: that read
// stages the frames behind the one it completes, and the poll then finds the socket itself
// empty. The staged frame is still served to the next target, with no signal to come.
TEST(SocketTable, BytesReadWhileTheLoopGoesToSleepAreServed) {
  RunInChild([] {
    Params(2000);
    int c1;
    QV_SOCK* ts = SignalledTcpSocket(CountEvents, &c1);
    ASSERT_NE(ts, nullptr);
    g_events = 0;
    char a[4], b[4], c[4];
    S_RecvTo(ts, a, sizeof a);
    ASSERT_EQ(write(c1, "abcd", 4), 4);
    usleep(50000);
    EXPECT_GE(S_TakeSocketSignals(), 1);
    EXPECT_EQ(std::string(a, 4), "abcd");
    S_RecvTo(ts, b, sizeof b);  // the last read emptied the socket: listed for the poll
    ASSERT_EQ(write(c1, "efghijkl", 8), 8);
    usleep(50000);
    EXPECT_GE(S_TakeSocketSignals(), 1);  // reads both frames, completes the first
    EXPECT_EQ(std::string(b, 4), "efgh");
    EXPECT_EQ(g_events, 2);
    S_ReadEmptiedLater();  // the listed socket is empty now: its next frame is staged
    S_RecvTo(ts, c, sizeof c);
    EXPECT_EQ(g_events, 3) << "the staged frame completes the target at once";
    EXPECT_EQ(std::string(c, 4), "ijkl");
    close(c1);
    S_DisableSignals();
    close_sockets();
    S_CloseSignals(0);
  });
}

TEST(SocketTable, OpenSockets) {
  RunInChild([] {
    Params(2000);
    ASSERT_EQ(S_InitSignals(), 0);  // level 1 stays blocked
    std::string log;
    static std::string* s_log = &log;
    CommLogHook = [](const char* t) { *s_log += t; };
    // A legacy socket without a TCP port stops the start with the first warning.
    QvcParameters.udp_ssocket = 1;
    EXPECT_EQ(open_sockets(), -1);
    EXPECT_NE(log.find("nincs a TCP protokoll"), std::string::npos);
    EXPECT_EQ(log.find("**** Tcp"), std::string::npos);
    log.clear();
    // With a port: the second warning, the banner, a listener with backlog 10.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(probe);
    for (int nodelay : {0, 1, 2}) {
      QvcParameters.tcp_socket = port;
      QvcParameters.tcp_nodelay = nodelay;
      QvcParameters.tcp_asocketno = 7;
      log.clear();
      ASSERT_EQ(open_sockets(), 0) << nodelay;
      EXPECT_NE(log.find("tobb protokoll"), std::string::npos);
      EXPECT_NE(log.find("\n**** Tcp: port=" + std::to_string(port) + ", sockets=7"),
                std::string::npos);
      QV_SOCK* ts = nullptr;
      for (auto& e : qvsocks)
        if (e.sflags & SF_LISTEN) ts = &e;
      ASSERT_NE(ts, nullptr);
      EXPECT_EQ(ts->port, port);
      int on = -1;
      len = sizeof on;
      getsockopt(ts->socket, IPPROTO_TCP, TCP_NODELAY, &on, &len);
      EXPECT_EQ(on != 0, nodelay == 1) << nodelay;
      // An accepted socket gets the setting explicitly.
      int srv;
      int c = Loopback(&srv);
      if (nodelay == 2) {
        int one = 1;
        setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      ASSERT_EQ(S_EstablishConnection(srv), 1);
      on = -1;
      getsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &on, &len);
      EXPECT_EQ(on != 0, nodelay == 1) << "accepted, nodelay " << nodelay;
      EXPECT_TRUE(fcntl(srv, F_GETFL) & O_NONBLOCK);
      EXPECT_TRUE(fcntl(srv, F_GETFL) & O_ASYNC);
      EXPECT_EQ(fcntl(srv, F_GETSIG), SIGRTMIN);
      if (nodelay == 0) {
        int st = -1;
        std::string ss = RunOracle("ss -ltn 'sport = :" + std::to_string(port) + "'", "", &st);
        if (st == 0) {
          EXPECT_NE(ss.find(" 10 "), std::string::npos) << ss;
        }
      }
      close(c);
      close(srv);
      close_sockets();
    }
    S_CloseSignals(0);
  });
}
