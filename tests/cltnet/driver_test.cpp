// The TCP driver against a small scripted server on the loopback interface. Every wait is
// bounded; a hang ends the run through the watchdog.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tcpdriver.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Ends the whole process with status 124 unless it is destroyed in time. Tests declare it first,
// so it is destroyed last and also covers a hang in the destructors of the driver and the server.
// _Exit skips destructors and exit handlers, which could block on the same stuck threads.
class Watchdog {
 public:
  explicit Watchdog(int seconds) {
    T = std::thread([this, seconds] {
      std::unique_lock<std::mutex> l(M);
      // The predicate makes the wait ignore spurious wakeups and also catches a Done set before
      // the wait began; the result is false only when the time ran out with Done still false.
      if (!C.wait_for(l, std::chrono::seconds(seconds), [this] { return Done; })) {
        std::fprintf(stderr, "watchdog: driver test did not finish\n");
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
  std::mutex M;
  std::condition_variable C;
  bool Done = false;
  std::thread T;
};

// A listening socket on 127.0.0.1 and one accepted connection, driven by the test.
class FakeServer {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. Once listen has been called a client can connect, even if Accept is never called.
  FakeServer() {
    L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(L, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(L, 4);
    socklen_t len = sizeof a;
    getsockname(L, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  ~FakeServer() {
    if (C >= 0) close(C);
    if (L >= 0) close(L);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port); }
  bool Accept(int ms = 5000) {
    pollfd p{L, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    C = accept(L, nullptr, nullptr);
    return C >= 0;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed check here; without it SIGPIPE
  // would end the process.
  void Send(const Bytes& b) { ASSERT_EQ(send(C, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Reads exactly n bytes (false on time-out or end of stream).
  bool Read(Bytes& out, size_t n, int ms = 5000) {
    out.clear();
    // The deadline is fixed once, so data that trickles in cannot stretch the wait beyond ms.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0) return false;
      pollfd p{C, POLLIN, 0};
      if (poll(&p, 1, left) != 1) return false;
      uint8_t buf[4096];
      // No more than the missing bytes are taken, which leaves the start of the next frame in the
      // socket for the next Read.
      ssize_t r = recv(C, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) return false;
      out.insert(out.end(), buf, buf + r);
    }
    return true;
  }
  // True when the client closed its side (end of stream) within ms.
  bool Eof(int ms = 5000) {
    // Unread data also makes this false, since recv then returns 1. Whatever the client sent
    // before closing has to be read first.
    pollfd p{C, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    uint8_t b;
    return recv(C, &b, 1, 0) == 0;
  }
  int L = -1, C = -1;
  uint16_t Port = 0;
};

// Records the driver's callbacks under M and wakes the waiting test. It takes over the packets it
// is given and frees them at the end, so it must be declared before the driver: the driver is then
// destroyed first and cannot call into a dead owner.
struct Owner : INetworkDriverEvents {
  std::mutex M;
  std::condition_variable Cv;
  std::vector<Packet*> Serviced, Refused;
  std::vector<uint16_t> TimedOut;
  std::vector<int> Errors;
  void OnPacketServiced(Packet* p) override {
    std::lock_guard<std::mutex> l(M);
    Serviced.push_back(p);
    Cv.notify_all();
  }
  void OnPacketRefused(Packet* p, int) override {
    std::lock_guard<std::mutex> l(M);
    Refused.push_back(p);
    Cv.notify_all();
  }
  void OnTimeOut(uint16_t id, uint16_t, int) override {
    std::lock_guard<std::mutex> l(M);
    TimedOut.push_back(id);
    Cv.notify_all();
  }
  void OnNetworkError(int err) override {
    std::lock_guard<std::mutex> l(M);
    Errors.push_back(err);
    Cv.notify_all();
  }
  // cond is run with M held, so it may look at the vectors directly but must not lock M itself.
  // The result is false when cond is still false after ms.
  template <class F>
  bool WaitFor(F cond, int ms = 5000) {
    std::unique_lock<std::mutex> l(M);
    return Cv.wait_for(l, std::chrono::milliseconds(ms), cond);
  }
  ~Owner() override {
    for (Packet* p : Serviced) __FreePacket(p);
    for (Packet* p : Refused) __FreePacket(p);
  }
};

Bytes Control(uint16_t cmd, uint16_t node, uint16_t id, uint16_t info) {
  Bytes b;
  PutControl(b, cmd, node, id, info);
  return b;
}

// Builds a server data frame: 8 control bytes, the 16-byte header and the body. The control word
// info counts what follows it, so a body of 20 gives info 36 and a frame of 44 bytes. The body
// starts with 0x8202, low byte first, and must be at least 2 bytes long.
Bytes Answer(uint16_t frame_id, uint16_t id, size_t body) {
  Bytes b = Control(TCP_CMD_SERVER_DATA, 5, frame_id, uint16_t(16 + body));
  _NHEADER_ h{};
  h.packetid = h.returnid = id;
  h.length = uint16_t(body);
  // A nonzero link on the wire lets the tests see that the driver clears the field before it
  // delivers the packet.
  h.link = 0x12345678;
  const uint8_t* hb = reinterpret_cast<const uint8_t*>(&h);
  b.insert(b.end(), hb, hb + sizeof h);
  b.push_back(0x02);
  b.push_back(0x82);
  b.resize(b.size() + body - 2, 0);
  return b;
}

// Connects a driver to the fake server through the hello exchange.
void Up(CTcpNetDriver& d, FakeServer& s, Owner& o) {
  ASSERT_TRUE(d.Init(&o, s.Address(), "any"));
  int rc = -1;
  // Connect does not return until the hello exchange is done, so it needs a thread of its own
  // while this one plays the server. rc may be read only after the join.
  std::thread t([&] { rc = d.Connect(); });
  ASSERT_TRUE(s.Accept());
  s.Send(Control(TCP_CMD_HELLO, 5, TCP_MAGIC_NOARRIVED, 5));
  Bytes reply;
  ASSERT_TRUE(s.Read(reply, 8));
  // The client answers with the node number 5 and the same magic value that the server's hello
  // carried.
  EXPECT_EQ(reply, Control(TCP_CMD_HELLO_REPLY, 5, TCP_MAGIC_NOARRIVED, 5));
  t.join();
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(d.IsConnected());
}

// The smallest request used here: a 16-byte body that starts with code 0x010B, low byte first. On
// the wire it is a frame of 8 + 16 + 16 = 40 bytes.
Packet* Request(uint16_t sender = 0x81) {
  Packet* p = R_AllocPacket(16, sender);
  reinterpret_cast<uint8_t*>(p)[0] = 0x0B;
  reinterpret_cast<uint8_t*>(p)[1] = 0x01;
  return p;
}

TEST(ClientDriverNet, RoundTripsAndCloseFrame) {
  Watchdog dog(60);
  long live = PacketsAllocated();
  {
    FakeServer s;
    Owner o;
    CTcpNetDriver d;
    Up(d, s, o);
    EXPECT_EQ(d.SendPacket(Request(), 0x1E11, 0, true), 2);
    EXPECT_EQ(d.SendPacket(Request(), 0x1E11, 0, true), 4);
    Bytes f;
    // The client numbers its packets 2, 4 and so on. The header must carry the node number from
    // the hello as client, and the second argument of SendPacket as error.
    for (uint16_t id : {uint16_t(2), uint16_t(4)}) {
      ASSERT_TRUE(s.Read(f, 40));
      EXPECT_EQ(GetControl(f.data()).cmd, TCP_CMD_DATA);
      EXPECT_EQ(GetControl(f.data()).packetid, id);
      _NHEADER_ h;
      std::memcpy(&h, f.data() + 8, sizeof h);
      EXPECT_EQ(h.link, 0u);
      EXPECT_EQ(h.packetid, id);
      EXPECT_EQ(h.client, 5);
      EXPECT_EQ(h.sender, 0x81);
      EXPECT_EQ(h.error, 0x1E11);
      s.Send(Control(TCP_CMD_ARRIVED, 5, id, 5));
      // The server's own frame ids are 0x8003 and 0x8005, apart from the client's small even ones;
      // the request is matched through the id inside the header.
      s.Send(Answer(uint16_t(0x8001 + id), id, 20));
    }
    ASSERT_TRUE(o.WaitFor([&] { return o.Serviced.size() == 2; }));
    EXPECT_EQ(GetPacketMem(o.Serviced[1])->packetid, 4);
    EXPECT_EQ(GetPacketMem(o.Serviced[1])->link, 0u);
    d.Disconnect();
    // Disconnect announces itself with a close frame before the socket is closed. The frame has to
    // be read here, or Eof would find its bytes instead of the end of the stream.
    ASSERT_TRUE(s.Read(f, 8));
    EXPECT_EQ(f, Control(TCP_CMD_CLOSE, 5, TCP_MAGIC, 5));
    EXPECT_TRUE(s.Eof());
  }
  EXPECT_EQ(PacketsAllocated(), live);
}

TEST(ClientDriverNet, RefusedPortAndSilentListener) {
  Watchdog dog(60);
  {
    int port;
    {
      // The listener is destroyed at the end of this block, leaving a port number on which a
      // connection is refused.
      FakeServer closed;
      port = closed.Port;
    }
    Owner o;
    CTcpNetDriver d;
    ASSERT_TRUE(d.Init(&o, "127.0.0.1:" + std::to_string(port), "any"));
    EXPECT_EQ(d.Connect(), -30);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  {
    FakeServer silent;  // accepts (backlog) but never says hello
    Owner o;
    CTcpNetDriver d;
    ASSERT_TRUE(d.Init(&o, silent.Address(), "any"));
    // The kernel completes the TCP connection by itself, so only the missing hello makes this
    // fail. The return value is the same -30 as for a refused port; errno tells the two apart.
    EXPECT_EQ(d.Connect(), -30);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_FALSE(d.IsConnected());
  }
  {
    Owner o;
    CTcpNetDriver d;
    // 99999 is above the highest port, 65535. Init still accepts the text, and it is Connect that
    // reports the error, as 3.
    ASSERT_TRUE(d.Init(&o, "127.0.0.1:99999", "any"));
    EXPECT_EQ(d.Connect(), 3);
  }
}

TEST(ClientDriverNet, HostileFrameEndsTheConnection) {
  Watchdog dog(60);
  long live = PacketsAllocated();
  {
    FakeServer s;
    Owner o;
    CTcpNetDriver d;
    Up(d, s, o);
    // 31 bytes would be the 16-byte header and a body of 15, one less than the smallest answer
    // used here. None of those bytes are sent, so the driver has to give up on the control words
    // alone.
    s.Send(Control(TCP_CMD_SERVER_DATA, 5, 0x8001, 31));
    ASSERT_TRUE(o.WaitFor([&] { return !o.Errors.empty(); }));
    EXPECT_EQ(o.Errors[0], 22);
    EXPECT_TRUE(o.Serviced.empty());
    EXPECT_TRUE(s.Eof());
  }
  EXPECT_EQ(PacketsAllocated(), live);
}

// A server that sends without end: frames are taken as they come, however long the stream; when
// they cannot be taken (no packet memory) the client holds no more than about one frame and
// ends the connection as for a broken stream (22), where it would otherwise grow without bound.
TEST(ClientDriverNet, EndlessStreamIsBounded) {
  Watchdog dog(60);
  long live = PacketsAllocated();
  {
    FakeServer s;
    Owner o;
    CTcpNetDriver d;
    Up(d, s, o);
    std::atomic<bool> stop{false};
    std::thread server([&] {
      Bytes frames;
      // Each frame is 8 + 16 + 1000 = 1024 bytes, so one batch of 64 makes 65536 bytes.
      for (uint16_t k = 0; k < 64; ++k) {
        Bytes a = Answer(uint16_t(0x8001 + 2 * k), uint16_t(2 + 2 * k), 1000);
        frames.insert(frames.end(), a.begin(), a.end());
      }
      while (!stop.load()) {
        pollfd p{s.C, POLLOUT, 0};
        // The short poll lets the loop look at stop again even when the client has stopped reading
        // and the socket stays full.
        if (poll(&p, 1, 100) != 1) continue;
        if (send(s.C, frames.data(), frames.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN)
          break;  // the client has closed
      }
    });
    // 200 packets are more than three batches of 64, so the stream has been running for a while
    // without an error before memory is taken away.
    ASSERT_TRUE(o.WaitFor([&] { return o.Serviced.size() >= 200; }));
    EXPECT_TRUE(o.Errors.empty());
    // From here on packet allocation fails, until the call with -1 puts it back. That has to
    // happen before the test can return, or later tests would run without packet memory.
    PacketMemFailAfter(0);
    bool ended = o.WaitFor([&] { return !o.Errors.empty(); }, 20000);
    PacketMemFailAfter(-1);
    stop = true;
    server.join();
    // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the program.
    ASSERT_TRUE(ended);
    EXPECT_EQ(o.Errors[0], 22);
    EXPECT_FALSE(d.IsConnected());
  }
  EXPECT_EQ(PacketsAllocated(), live);
}

TEST(ClientDriverNet, RefusalIsSentAgainWithTheSameId) {
  Watchdog dog(60);
  FakeServer s;
  Owner o;
  CTcpNetDriver d;
  Up(d, s, o);
  uint16_t id = d.SendPacket(Request(), 0x1E11, 0, true);
  Bytes f, again;
  ASSERT_TRUE(s.Read(f, 40));
  s.Send(Control(TCP_CMD_NOMEM, 5, id, 5));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.Read(again, 40));
  // The driver must wait before it repeats a refused request. The bound is a lower one only;
  // Read's own time limit of 5 seconds is the upper one.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(again, f);
  // The answer settles the request under its first id, although the frame went out twice.
  s.Send(Answer(0x8003, id, 16));
  ASSERT_TRUE(o.WaitFor([&] { return o.Serviced.size() == 1; }));
}

// A clock in milliseconds that moves only when the test moves it; atomic, as the driver may read
// it from another thread.
std::atomic<int64_t> g_fake_ms{1000};
int64_t FakeMs() { return g_fake_ms.load(); }

TEST(ClientDriverNet, ReplyDeadlineAndKill) {
  Watchdog dog(60);
  long live = PacketsAllocated();
  {
    FakeServer s;
    Owner o;
    CTcpNetDriver d;
    Up(d, s, o);
    // The clock is swapped only after the hello exchange, which therefore runs on real time. The
    // setting is static and outlives this driver, so it is reset at the end of the block.
    CTcpNetDriver::SetClock(FakeMs);
    uint16_t id = d.SendPacket(Request(), 0x0311, 0, true);  // reply deadline 3850 ms
    Bytes f;
    ASSERT_TRUE(s.Read(f, 40));
    g_fake_ms += 3849;
    // Real time has to pass so that the driver gets to look at the fake clock. At 3849 ms it must
    // stay quiet; with 2 ms more, 3851 is past the deadline of 3850.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(o.TimedOut.empty());
    g_fake_ms += 2;
    ASSERT_TRUE(o.WaitFor([&] { return o.TimedOut.size() == 1; }));
    EXPECT_EQ(o.TimedOut[0], id);
    // A request whose kept copy is gone is cancelled at the server with a 4-byte kill packet.
    d.KillPacket(id);
    EXPECT_TRUE(d.IsKilled(id));
    ASSERT_TRUE(s.Read(f, 8 + 16 + 16));
    _NHEADER_ h;
    std::memcpy(&h, f.data() + 8, sizeof h);
    EXPECT_EQ(h.error, 0x1F07);
    EXPECT_EQ(h.sender, 0xFFFF);
    // Byte 24 is the start of the body, after 8 control and 16 header bytes: code 0x0110 and then
    // the id of the request to cancel, both low byte first.
    EXPECT_EQ(f[24], 0x10);
    EXPECT_EQ(f[25], 0x01);
    EXPECT_EQ(f[26] | (f[27] << 8), id);
    CTcpNetDriver::SetClock(nullptr);
  }
  EXPECT_EQ(PacketsAllocated(), live);
}

}  // namespace

namespace {

// Several threads send and kill while the server answers every frame it reads.
TEST(ClientDriverNet, ConcurrentSendAndKillWhileFramesArrive) {
  Watchdog dog(90);
  long live = PacketsAllocated();
  {
    FakeServer s;
    Owner o;
    CTcpNetDriver d;
    Up(d, s, o);
    std::atomic<bool> stop{false};
    std::thread server([&] {
      Bytes f;
      uint16_t frame = 0x8001;
      while (!stop.load()) {
        // The 200 ms limit brings the loop back to stop when no frame arrives. The control words
        // are read first because info says how many bytes follow.
        if (!s.Read(f, 8, 200)) continue;
        TCP_CONT_HEADER c = GetControl(f.data());
        Bytes rest;
        if (c.cmd != TCP_CMD_DATA || !s.Read(rest, c.info, 2000)) break;
        _NHEADER_ h;
        std::memcpy(&h, rest.data(), sizeof h);
        // Client ids are even, so those divisible by 3 are 6, 12, 18 and so on. The other requests
        // stay unanswered and are left for Disconnect or the driver's destructor to clean up.
        if (h.packetid % 3 == 0) s.Send(Answer(frame += 2, h.packetid, 16));  // some are answered
      }
    });
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int t = 0; t < 3; ++t)
      senders.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          uint16_t id = d.SendPacket(Request(), 0x1E11, 0, i % 2 == 0);
          if (id) ++sent;
          // Each thread kills 40 of its 200 requests, some of which may already have been
          // answered, so a kill can meet an arriving answer.
          if (id && i % 5 == 0) d.KillPacket(id);
          // The id looked up may belong to another thread's request or to none yet; only the
          // concurrent access matters, so the result is dropped.
          if (i % 7 == 0) d.IsKilled(uint16_t(id + 2));
        }
      });
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    // The server thread ends before Disconnect, so it does not try to send on a connection that is
    // being closed.
    server.join();
    d.Disconnect();
    // Three threads with 200 requests each: every SendPacket must have returned a nonzero id, also
    // while others were being killed.
    EXPECT_EQ(sent.load(), 600);
  }
  EXPECT_EQ(PacketsAllocated(), live);  // answers, kept copies and kill packets all freed
}

}  // namespace
