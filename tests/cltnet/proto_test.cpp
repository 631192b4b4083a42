// The client's frame protocol: hello, receipts, data frames split and joined, hostile frames,
// no-memory retry, and a bounded fuzz run over the parser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tcpproto.h"

namespace {

// Drives CTcpProtocol without a socket: bytes go in through Feed, Parse takes the complete frames
// out of them, and the results show in the Owner's records or in Output. Hello and Answer build
// what the server would send. The tests begin with a hello, because it brings the connection up
// and supplies the node number for outgoing frames. Parse returns OK even with half a frame left
// over, RETRY when a packet could not be allocated, and ERROR for input that ends the connection.
typedef std::vector<uint8_t> Bytes;

// Records the protocol's callbacks and owns the packets passed to OnPacket, which its destructor
// frees. The tests declare it before the CTcpProtocol built on it, so it is destroyed later.
// Setting NoMemory makes AllocReceive fail.
struct Owner : ITcpProtocolEvents {
  std::vector<uint16_t> Hellos, NoMem;
  std::vector<Packet*> Packets;
  bool NoMemory = false;
  void OnHello(uint16_t node, uint16_t) override { Hellos.push_back(node); }
  void OnNoMemory(uint16_t id) override { NoMem.push_back(id); }
  void OnPacket(Packet* p) override { Packets.push_back(p); }
  Packet* AllocReceive(size_t n) override { return NoMemory ? nullptr : _AllocPacket(n); }
  ~Owner() override {
    for (Packet* p : Packets) __FreePacket(p);
  }
};

Bytes Hello(uint16_t node, uint16_t magic = TCP_MAGIC_NOARRIVED) {
  Bytes b;
  PutControl(b, TCP_CMD_HELLO, node, magic, node);
  return b;
}

// The frame id 0x8001 differs from the packet's id, so a test that finds id in a packet knows it
// came from the packet header. Body byte i holds i mod 256, which makes a lost or shifted byte
// visible.
Bytes Answer(uint16_t id, size_t body, uint32_t link = 0) {
  Bytes b;
  PutControl(b, TCP_CMD_SERVER_DATA, 5, 0x8001, uint16_t(16 + body));
  _NHEADER_ h{};
  h.link = link;
  h.packetid = id;
  h.returnid = id;
  h.sender = 0x81;
  h.length = uint16_t(body);
  const uint8_t* hb = reinterpret_cast<const uint8_t*>(&h);
  b.insert(b.end(), hb, hb + sizeof h);
  for (size_t i = 0; i < body; ++i) b.push_back(uint8_t(i));
  return b;
}

TEST(ClientDriverProto, HelloIsAnsweredOnce) {
  Owner o;
  CTcpProtocol t(o);
  Bytes h = Hello(5);
  t.Feed(h.data(), h.size());
  EXPECT_EQ(t.Parse(), CTcpProtocol::PARSE_OK);
  EXPECT_TRUE(t.Up());
  EXPECT_EQ(t.Output(), (Bytes{0x0C, 0, 5, 0, 0xAB, 0xBA, 5, 0}));
  t.Feed(h.data(), h.size());  // a second hello on an up connection
  EXPECT_EQ(t.Parse(), CTcpProtocol::PARSE_ERROR);
  for (uint16_t bad : {uint16_t(0), uint16_t(0xFFFF)}) {
    // Each bad node number needs a fresh protocol: on t, already up, any further hello would fail
    // whatever its node.
    CTcpProtocol u(o);
    Bytes b = Hello(bad);
    u.Feed(b.data(), b.size());
    EXPECT_EQ(u.Parse(), CTcpProtocol::PARSE_ERROR) << bad;
    EXPECT_FALSE(u.Up());
  }
}

TEST(ClientDriverProto, SplitAndJoinedFrames) {
  Owner o;
  CTcpProtocol t(o);
  Bytes all = Hello(5);
  Bytes a1 = Answer(2, 20, 0xDEADBEEF), a2 = Answer(4, 16);
  Bytes receipt;
  PutControl(receipt, TCP_CMD_ARRIVED, 5, 2, 5);
  all.insert(all.end(), receipt.begin(), receipt.end());
  all.insert(all.end(), a1.begin(), a1.end());
  all.insert(all.end(), a2.begin(), a2.end());
  // One byte at a time: a frame is taken only when complete.
  for (uint8_t b : all) {
    t.Feed(&b, 1);
    // Runs after each of 100 bytes: 8 for the hello, 8 for the receipt, 44 and 40 for the answers.
    // OK therefore does not mean that a frame was taken.
    ASSERT_EQ(t.Parse(), CTcpProtocol::PARSE_OK);
  }
  ASSERT_EQ(o.Packets.size(), 2u);
  EXPECT_EQ(GetPacketMem(o.Packets[0])->packetid, 2);
  EXPECT_EQ(GetPacketMem(o.Packets[0])->link, 0u);  // the forged link is not kept
  EXPECT_EQ(GetPacketMem(o.Packets[0])->length, 20);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(o.Packets[0])[19], 19);
  EXPECT_EQ(t.InputLength(), 0u);
  // All in one read.
  Owner o2;
  CTcpProtocol u(o2);
  u.Feed(all.data(), all.size());
  EXPECT_EQ(u.Parse(), CTcpProtocol::PARSE_OK);
  EXPECT_EQ(o2.Packets.size(), 2u);
}

TEST(ClientDriverProto, HostileFramesEndTheConnection) {
  struct Case {
    // The info and unknown-command cases are bare 8-byte control parts, so the error must come
    // without waiting for a body. In the length case, 8 + 14 is the low byte of the header's
    // length field: 17, while info 32 leaves 16.
    Bytes frame;
    const char* why;
  } cases[] = {
      {[] { Bytes b; PutControl(b, TCP_CMD_SERVER_DATA, 5, 2, 0); return b; }(), "info 0"},
      {[] { Bytes b; PutControl(b, TCP_CMD_SERVER_DATA, 5, 2, 31); return b; }(), "info 31"},
      {[] { Bytes b; PutControl(b, TCP_CMD_SERVER_DATA, 5, 2, 65017); return b; }(), "info 65017"},
      {[] { Bytes b; PutControl(b, TCP_CMD_SERVER_DATA, 5, 2, 65281); return b; }(), "info 65281"},
      {[] { Bytes b = Answer(2, 16); b[8 + 14] = 17; return b; }(), "length != info - 16"},
      {[] { Bytes b; PutControl(b, 0x77, 5, 2, 5); return b; }(), "unknown command"},
  };
  for (auto& c : cases) {
    Owner o;
    CTcpProtocol t(o);
    Bytes all = Hello(5);
    all.insert(all.end(), c.frame.begin(), c.frame.end());
    t.Feed(all.data(), all.size());
    EXPECT_EQ(t.Parse(), CTcpProtocol::PARSE_ERROR) << c.why;
    EXPECT_TRUE(o.Packets.empty()) << c.why;
  }
}

TEST(ClientDriverProto, NoMemoryKeepsTheFrameForARetry) {
  Owner o;
  CTcpProtocol t(o);
  Bytes all = Hello(5), a = Answer(6, 30);
  all.insert(all.end(), a.begin(), a.end());
  o.NoMemory = true;
  t.Feed(all.data(), all.size());
  EXPECT_EQ(t.Parse(), CTcpProtocol::PARSE_RETRY);
  // The hello is gone from the input, but all 54 bytes of the answer (8 + 16 + 30) stay, so the
  // next Parse can deliver it without another Feed.
  EXPECT_EQ(t.InputLength(), a.size());
  o.NoMemory = false;
  EXPECT_EQ(t.Parse(), CTcpProtocol::PARSE_OK);
  EXPECT_EQ(o.Packets.size(), 1u);
  Bytes refusal;
  PutControl(refusal, TCP_CMD_NOMEM, 5, 8, 5);
  t.Feed(refusal.data(), refusal.size());
  EXPECT_EQ(t.Parse(), CTcpProtocol::PARSE_OK);
  // Holds only the id from the server's refusal; the failed allocation above did not call
  // OnNoMemory.
  EXPECT_EQ(o.NoMem, std::vector<uint16_t>{8});
}

TEST(ClientDriverProto, CloseIsTheLastFrame) {
  Owner o;
  CTcpProtocol t(o);
  Bytes h = Hello(0x12);
  t.Feed(h.data(), h.size());
  t.Parse();
  // Drops the hello reply, so the size check below counts only the 40-byte data frame and the
  // 8-byte close.
  t.Output().clear();
  PPacket p = R_AllocPacket(16, 0x81);
  GetPacketMem(p)->packetid = 2;
  EXPECT_TRUE(t.QueueFrame(p));
  t.QueueClose();
  // A frame refused after the close adds no bytes. The packet stays the caller's whether it was
  // queued or not, hence the free at the end.
  EXPECT_FALSE(t.QueueFrame(p));
  Bytes& out = t.Output();
  ASSERT_EQ(out.size(), 40u + 8u);
  EXPECT_EQ(Bytes(out.end() - 8, out.end()), (Bytes{0x0F, 0, 0x12, 0, 0xBA, 0xAB, 0x12, 0}));
  __FreePacket(p);
}

// Random byte streams after a hello: no crash, no read past a buffer, no leak (sanitizers).
TEST(ClientDriverProto, FuzzBounded) {
  const char* env = std::getenv("VK_FUZZ_SECONDS");
  // A VK_FUZZ_SECONDS that is not a number reads as 0, and then no stream is tried.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(env ? std::atoi(env) : 2);
  std::mt19937 rng(77);
  while (std::chrono::steady_clock::now() < end) {
    Owner o;
    CTcpProtocol t(o);
    Bytes s = Hello(5);
    int frames = 1 + int(rng() % 4);
    for (int i = 0; i < frames; ++i) {
      // Bodies of 0 to 63 bytes put info on both sides of the step from 31, which is refused, to
      // 32, which is accepted.
      Bytes f = Answer(uint16_t(rng()), rng() % 64);
      for (int k = int(rng() % 3); k > 0; --k) f[rng() % f.size()] = uint8_t(rng());
      s.insert(s.end(), f.begin(), f.end());
    }
    size_t at = 0;
    while (at < s.size()) {
      // Pieces of 1 to 50 bytes ignore the frame borders, so parsing also has to resume in the
      // middle of a header.
      size_t n = std::min(s.size() - at, size_t(1 + rng() % 50));
      t.Feed(s.data() + at, n);
      at += n;
      if (t.Parse() == CTcpProtocol::PARSE_ERROR) break;
    }
  }
}

}  // namespace
