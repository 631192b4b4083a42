// Soak of the signal levels: loopback connections read at level 2 through receive targets of
// random sizes while a writer process sends random-size pieces. Every byte is checked. Runs
// plain, with the level signals blocked in the inherited mask, with RLIMIT_SIGPENDING 2 (queue
// overflow, SIGIO, failing raises) and with a 10-second tick (no piece may wait for a tick).
// VK_SOAK_BYTES sets the bytes per connection (default 20000).
#include "child.h"
#include "commstat.h"
#include "qvcprm.h"
#include "sigcomm.h"
#include "transport.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kConns = 50;

// The i >> 8 term shifts the pattern after every 256 bytes, so a block of 256 lost or repeated
// bytes still shows. For connection 1, byte 0 is 131 while byte 256 is 132.
uint8_t Expected(int conn, uint32_t i) { return uint8_t(conn * 131 + i * 7 + (i >> 8)); }

// got is the stream position of buf[0], so each byte is checked against its place in the whole
// stream and not in the target.
struct Conn {
  QV_SOCK* ts;
  char buf[4096];
  uint32_t got;
  uint32_t bad;
  int done;
};
Conn g_conn[kConns];
uint32_t g_rng = 12345;
volatile int g_done = 0;

// The state must not be zero, since the shifts and XORs would then return zero for ever.
uint32_t Next() {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 17;
  g_rng ^= g_rng << 5;
  return g_rng;
}

void Consume(Conn& c, int idx, int n) {
  for (int k = 0; k < n; ++k)
    if (uint8_t(c.buf[k]) != Expected(idx, c.got + uint32_t(k))) ++c.bad;
  c.got += uint32_t(n);
}

// A new target of 1..4096 bytes (often tiny).
void NewTarget(QV_SOCK* ts, Conn& c) {
  uint32_t r = Next();
  // One target in four is 1 to 3 bytes long; the others reach 4096, the full size of buf.
  int len = (r & 3) == 0 ? 1 + int(r >> 8) % 3 : 1 + int(r >> 8) % 4096;
  S_RecvTo(ts, c.buf, len);
}

int SoakHandler(QV_SOCK* ts, EVENT*) {
  uint32_t ev;
  {
    sigset_t old;
    // Level 1 is blocked so that reading and clearing the flags is one step. An event set between
    // the two would otherwise be cleared unseen.
    sigprocmask(SIG_BLOCK, &Level1_signals, &old);
    ev = ts->sflags & SF_EVENTS;
    ts->sflags = ts->sflags & ~SF_EVENTS;
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  int idx = ts->port;
  Conn& c = g_conn[idx];
  // A finished connection is counted once in g_done, even if its handler is called again.
  if (c.done) return 1;
  // Full targets are consumed one after another (S_RecvTo reads what already waits).
  while ((ev & SF_READ) && ts->recvlen > 0 && ts->recvfrom == ts->recvlen) {
    Consume(c, idx, ts->recvlen);
    ev &= ~SF_READ;
    NewTarget(ts, c);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &Level1_signals, &old);
    // S_RecvTo may have filled the new target at once. Taking its flag here keeps the loop going,
    // and a hangup found on the way is kept in ev for the test below.
    if (ts->sflags & SF_READ) ev |= SF_READ;
    if (ts->sflags & SF_HUP) ev |= SF_HUP;
    ts->sflags = ts->sflags & ~(SF_READ | SF_HUP);
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  if (ev & SF_HUP) {
    Consume(c, idx, ts->recvfrom);  // the last, partly filled target
    c.done = 1;
    ++g_done;
    S_ShutDown(ts);
  }
  return 1;
}

int AllDone() { return g_done == kConns; }

// Runs in the forked process and leaves only through _exit: 3 for a failed connect, 4 for a failed
// send, 0 when all bytes are sent.
void Writer(int port, uint32_t bytes) {
  int fds[kConns];
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  for (int i = 0; i < kConns; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting one at a time sets the accept order, which gives both sides the same index for a
    // connection and so the same byte pattern.
    if (connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
  }
  uint32_t sent[kConns] = {};
  uint32_t rng = 777;
  std::vector<uint8_t> piece(5000);
  int left = kConns;
  while (left) {
    left = 0;
    for (int i = 0; i < kConns; ++i) {
      if (sent[i] >= bytes) continue;
      ++left;
      rng = rng * 1103515245u + 12345u;
      uint32_t r = rng >> 8;
      // Four pieces in ten are 1 byte, three are 2 to 64 and three are 65 to 4064, within the 5000
      // bytes of piece. With r = 1234567, r % 10 is 7 and n is 65 + 2567 = 2632.
      uint32_t n = r % 10 < 4 ? 1 : r % 10 < 7 ? 2 + r % 63 : 65 + r % 4000;
      if (n > bytes - sent[i]) n = bytes - sent[i];
      for (uint32_t k = 0; k < n; ++k) piece[k] = Expected(i, sent[i] + k);
      uint32_t off = 0;
      while (off < n) {
        ssize_t w = send(fds[i], piece.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) _exit(4);
        off += uint32_t(w);
      }
      sent[i] += n;
    }
  }
  for (int i = 0; i < kConns; ++i) close(fds[i]);
  _exit(0);
}

enum Variant { kPlain, kMasked, kSigPending, kLongTick };

void Soak(Variant v) {
  const char* env = std::getenv("VK_SOAK_BYTES");
  const uint32_t bytes = env ? uint32_t(std::atol(env)) : 20000;
  RunInChild(
      [v, bytes] {
        std::memset(&QvcParameters, 0, sizeof QvcParameters);
        // A tick unit is 50 ms, so 200 gives 10 seconds and 20 gives one.
        QvcParameters.ticks = v == kLongTick ? 200 : 20;
        QvcParameters.membin_small = 2;
        ClearSocketTable();
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        // The backlog exceeds kConns, so all the writer's connections fit in the queue before the
        // first accept.
        ASSERT_EQ(listen(l, 64), 0);
        if (v == kMasked) {
          sigset_t m;
          sigemptyset(&m);
          for (int s : {SIGALRM, SIGIO}) sigaddset(&m, s);
          sigaddset(&m, SIGRTMIN);
          sigaddset(&m, SIGRTMIN + 1);
          sigprocmask(SIG_BLOCK, &m, nullptr);
        }
        if (v == kSigPending) {
          rlimit rl{2, 2};
          ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &rl), 0);
        }
        ASSERT_EQ(S_InitSignals(), 0);
        pid_t w = fork();
        ASSERT_GE(w, 0);
        if (w == 0) Writer(ntohs(a.sin_port), bytes);
        for (int i = 0; i < kConns; ++i) {
          int fd = accept(l, nullptr, nullptr);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(allocate_socket(fd, 0, 0, nullptr, 0), fd);
          QV_SOCK* ts = qv_sock_find(fd);
          ts->sflags = SF_TCP;
          ts->ehandle = SoakHandler;
          ts->port = i;
          g_conn[i].ts = ts;
        }
        close(l);
        // Each connection has its handler, index and target before signals are enabled, so no
        // handler meets a half-prepared entry.
        for (int i = 0; i < kConns; ++i) NewTarget(g_conn[i].ts, g_conn[i]);
        S_EnableSignals();
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        while (!AllDone()) {
          S_Sleep(AllDone);
          timespec t1;
          clock_gettime(CLOCK_MONOTONIC, &t1);
          // S_Sleep can return before all are done, hence the loop; the 45-second limit ends it if
          // a connection stalls.
          if (t1.tv_sec - t0.tv_sec > 45) break;  // reported below
        }
        int st = 0;
        waitpid(w, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer status " << st;
        EXPECT_EQ(g_done, kConns) << "connections finished";
        for (int i = 0; i < kConns; ++i) {
          // The right count with no bad byte means that nothing was lost, repeated or reordered.
          EXPECT_EQ(g_conn[i].got, bytes) << "connection " << i;
          EXPECT_EQ(g_conn[i].bad, 0u) << "connection " << i;
        }
        // With a 10-second tick the whole soak ends before the first tick: nothing waited.
        if (v == kLongTick) {
          EXPECT_EQ(S_TimerTick, 0u);
        }
        S_DisableSignals();
        close_sockets();
        S_CloseSignals(0);
      },
      90);
}

}  // namespace

TEST(SignalSoak, Plain) { Soak(kPlain); }
TEST(SignalSoak, LevelSignalsBlockedByParent) { Soak(kMasked); }
TEST(SignalSoak, SigPendingLimitTwo) { Soak(kSigPending); }
TEST(SignalSoak, TenSecondTick) { Soak(kLongTick); }
