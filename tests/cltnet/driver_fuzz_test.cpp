// A bounded fuzz run over the driver's input: a loopback server says hello and then sends random
// and mutated frames in random pieces while requests are in flight. The driver must end the
// connection or deliver well-formed packets only, never crash, and leave no packet allocated.
// VK_FUZZ_SECONDS sets the length of the run (default 2 s).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "tcpdriver.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Takes every packet; checks that a delivered packet agrees with its header.
struct StubOwner : INetworkDriverEvents {
  std::atomic<int> Errors{0}, Delivered{0};
  void OnPacketServiced(Packet* p) override {
    PNHEADER h = GetPacketMem(p);
    EXPECT_GE(h->length, PACKET_MIN_LEN);
    EXPECT_LE(h->length, PACKET_MAX_LEN);
    EXPECT_EQ(h->link, 0u);
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < h->length; ++i) sum = uint8_t(sum + reinterpret_cast<uint8_t*>(p)[i]);
    ++Delivered;
    __FreePacket(p);
  }
  void OnPacketRefused(Packet* p, int) override { __FreePacket(p); }
  void OnTimeOut(uint16_t, uint16_t, int) override {}
  void OnNetworkError(int) override { ++Errors; }
};

Bytes Control(uint16_t cmd, uint16_t node, uint16_t id, uint16_t info) {
  Bytes b(8);
  uint16_t v[4] = {cmd, node, id, info};
  std::memcpy(b.data(), v, 8);
  return b;
}

Bytes DataFrame(std::mt19937& rng, uint16_t id) {
  size_t body = 16 + rng() % 80;
  Bytes b = Control(TCP_CMD_SERVER_DATA, 5, uint16_t(0x8001 + 2 * (rng() % 8)), uint16_t(16 + body));
  _NHEADER_ h{};
  h.packetid = h.returnid = id;
  h.sender = 0x0080;
  h.length = uint16_t(body);
  h.link = rng() % 2 ? 0 : uint32_t(rng());
  const uint8_t* hb = reinterpret_cast<const uint8_t*>(&h);
  b.insert(b.end(), hb, hb + sizeof h);
  for (size_t i = 0; i < body; ++i) b.push_back(uint8_t(rng()));
  return b;
}

Bytes RandomStream(std::mt19937& rng) {
  Bytes s;
  int frames = 1 + int(rng() % 6);
  for (int i = 0; i < frames; ++i) {
    Bytes f;
    switch (rng() % 6) {
      case 0: f = Control(TCP_CMD_ARRIVED, 5, uint16_t(2 * (1 + rng() % 3)), 0); break;
      case 1: f = Control(TCP_CMD_NOMEM, 5, uint16_t(2 * (1 + rng() % 3)), 0); break;
      case 2: f = Control(uint16_t(rng()), uint16_t(rng()), uint16_t(rng()), uint16_t(rng())); break;
      default: f = DataFrame(rng, uint16_t(2 * (1 + rng() % 3))); break;
    }
    for (int k = int(rng() % 3); k > 0 && rng() % 2; --k) f[rng() % f.size()] = uint8_t(rng());
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

TEST(ClientDriverFuzz, RandomServerStreamsBounded) {
  const char* env = std::getenv("VK_FUZZ_SECONDS");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(env ? std::atoi(env) : 2);
  int L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(L, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(L, 4), 0);
  socklen_t alen = sizeof a;
  getsockname(L, reinterpret_cast<sockaddr*>(&a), &alen);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::mt19937 rng(4711);
  long live = PacketsAllocated();
  int runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    Bytes stream = RandomStream(rng);
    unsigned piece_seed = unsigned(rng());
    StubOwner owner;
    {
      CTcpNetDriver d;
      ASSERT_TRUE(d.Init(&owner, server, "any"));
      std::thread peer([&] {
        pollfd p{L, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        int c = accept(L, nullptr, nullptr);
        if (c < 0) return;
        Bytes hello = Control(TCP_CMD_HELLO, 5, TCP_MAGIC_NOARRIVED, 5);
        send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
        // Let the requests go out first, then the stream in random pieces.
        uint8_t sink[4096];
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 200) == 1) recv(c, sink, sizeof sink, MSG_DONTWAIT);
        std::mt19937 pr(piece_seed);
        for (size_t at = 0; at < stream.size();) {
          size_t n = std::min(stream.size() - at, size_t(1 + pr() % 40));
          if (send(c, stream.data() + at, n, MSG_NOSIGNAL) < 0) break;
          at += n;
        }
        // Drain what the client writes until it closes, or a short while passes.
        for (int i = 0; i < 20; ++i) {
          pollfd r{c, POLLIN, 0};
          if (poll(&r, 1, 10) == 1 && recv(c, sink, sizeof sink, MSG_DONTWAIT) == 0) break;
        }
        close(c);
      });
      if (d.Connect() == 0) {
        for (int i = 0; i < 3; ++i) {
          Packet* p = R_AllocPacket(16, 0x0080);
          p->Code = 0x010B;
          d.SendPacket(p, 0x1E11, 0, true);
        }
        if (rng() % 3 == 0) d.KillPacket(2);
      }
      peer.join();
      d.Terminate();
    }
    ++runs;
  }
  close(L);
  EXPECT_GT(runs, 0);
  EXPECT_EQ(PacketsAllocated(), live);
}

}  // namespace
