/*
 * Checks the error answers to a request and the message broadcast to users. In the answer tests
 * Arrive queues a request, ReadPacket makes it the current packet, X_SendError or
 * X_SendErrorString answers it, and TakeSent takes the answer off the send queue for comparison.
 * The broadcast test needs no request: two hooks supply the tick count and the users' kept
 * packets, and the queue must then hold answers for the recently active nodes alone.
 */
#include "../ser_comm/queue_fixture.h"

#include "errans.h"
#include "run_oracle.h"

namespace {

struct Wire {
  _NHEADER_ h;
  std::string body;
};

// With nothing to send the result stays zeroed, so a header length of 0 means an empty queue.
// Header and body are copied before C_AttachSendPacket takes the block back.
Wire TakeSent() {
  Wire s{};
  PNHEADER h = C_NextSendPacket([](int) { return 1; });
  if (!h) return s;
  s.h = *h;
  s.body.assign(reinterpret_cast<char*>(h + 1), h->length);
  C_AttachSendPacket(h, 0);
  return s;
}

}  // namespace

TEST_F(QueueTest, ErrorAnswerInPlace) {
  for (uint16_t len : {uint16_t(20), uint16_t(14)}) {
    Arrive(3, 44, 0x3311, 0x0207, len);
    ASSERT_EQ(ReadPacket(), 1);
    EXPECT_EQ(X_SendError(Actual(), -12), 1);
    actual_packet = nullptr;
    Wire s = TakeSent();
    EXPECT_EQ(s.h.length, len < 16 ? 16 : len);
    EXPECT_EQ(s.h.packetid, 44);
    EXPECT_EQ(s.h.returnid, 44);
    EXPECT_EQ(s.h.error, 0x3300);
    EXPECT_EQ(s.h.link, 0u);
    // Little-endian fields: the answer 0x8FF0, the request's code 0x0207, then -12 as 0xFFF4,
    // hence F4 FF.
    const unsigned char want[12] = {0xF0, 0x8F, 0x07, 0x02, 0xF4, 0xFF, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(s.body.substr(0, 12), std::string(reinterpret_cast<const char*>(want), 12));
    // The text is empty (a client prints a non-empty text as the error message); the request's
    // own bytes stay behind its end; zeros where a short request had none.
    EXPECT_EQ(s.body[12], 0);
    // With length 14 only byte 13 keeps 0xA5, and bytes 14 and 15 are zero; with 20, bytes 13 to
    // 19 keep it.
    for (size_t i = 13; i < s.body.size(); ++i)
      EXPECT_EQ(uint8_t(s.body[i]), i < len ? 0xA5 : 0) << len << " byte " << i;
  }
}

TEST_F(QueueTest, ErrorAnswerWithText) {
  // "Hiba: ő" in ISO-8859-2; the caller's text is never written.
  char text[] = "Hiba: \xF5\xE9";
  const std::string before = text;
  Arrive(3, 45, 0, 0x0207, 30);
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(X_SendErrorString(Actual(), 201, text), 1);
  actual_packet = nullptr;
  EXPECT_EQ(std::string(text), before);
  Wire s = TakeSent();
  // 12 bytes before the text, 8 of text and a closing zero: 21, not the request's 30.
  EXPECT_EQ(s.h.length, before.size() + 13);
  EXPECT_EQ(s.h.packetid, 45);
  bool ok = false;
  std::string cwi = IconvBytes("ISO-8859-2", "CWI", before, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.body.substr(12), cwi + std::string(1, '\0'));
  EXPECT_EQ(uint16_t(uint8_t(s.body[2]) | uint8_t(s.body[3]) << 8), 0x0207);

  // An empty text: a 16-byte body with Str empty.
  Arrive(3, 46, 0, 0x0207, 30);
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(X_SendErrorString(Actual(), 201, ""), 1);
  actual_packet = nullptr;
  s = TakeSent();
  EXPECT_EQ(s.h.length, 16);
  EXPECT_EQ(s.body[12], 0);

  // Without memory for the new packet: the request itself answers, without text.
  Arrive(3, 47, 0, 0x0207, 30);
  ASSERT_EQ(ReadPacket(), 1);
  // 0 makes the next packet allocation fail and -1 lifts that again.
  PacketMemFailAfter(0);
  EXPECT_EQ(X_SendErrorString(Actual(), 201, text), 1);
  PacketMemFailAfter(-1);
  actual_packet = nullptr;
  s = TakeSent();
  EXPECT_EQ(s.h.length, 30);
  EXPECT_EQ(s.h.packetid, 47);
}

namespace {

PPacket g_kept[4];
uint32_t g_last[4];

}  // namespace

TEST_F(QueueTest, BroadcastSkipsIdleUsers) {
  for (int n = 1; n <= 3; ++n) {
    g_kept[n] = _AllocPacket(40);
    std::memset(g_kept[n], 0x11 * n, 40);
    g_kept[n]->Code = n == 2 ? 0x0104 : 0x0102;
    GetPacketMem(g_kept[n])->client = uint16_t(n);
    GetPacketMem(g_kept[n])->packetid = uint16_t(100 + n);
  }
  g_last[1] = 100000;
  g_last[2] = 100000 - 3276;  // idle 3276 ticks: skipped
  g_last[3] = 100000 - 3275;
  ServerTickHook = [] { return uint32_t(100000); };
  UserKeptPacketHook = [](int node, PPacket* p, uint32_t* last) {
    if (node < 1 || node > 3) return 0;
    *p = g_kept[node];
    *last = g_last[node];
    return 1;
  };
  std::string before[4];
  // The 16 bytes in front of the body are the header, so a change to either part of a kept packet
  // shows up.
  for (int n = 1; n <= 3; ++n)
    before[n].assign(reinterpret_cast<char*>(GetPacketMem(g_kept[n])), 16 + 40);
  EXPECT_EQ(X_broadcast(207, "Leall"), 2);
  Wire a = TakeSent(), b = TakeSent();
  EXPECT_EQ(a.h.client, 1);
  EXPECT_EQ(a.h.packetid, 101);
  EXPECT_EQ(b.h.client, 3);
  EXPECT_EQ(b.h.packetid, 103);
  EXPECT_EQ(b.body.substr(12), std::string("Leall") + '\0');
  EXPECT_EQ(TakeSent().h.length, 0);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(std::string(reinterpret_cast<char*>(GetPacketMem(g_kept[n])), 16 + 40), before[n]);
    _FreePacket(g_kept[n]);
  }
}
