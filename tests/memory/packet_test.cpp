#include "packet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class PacketMem : public ::testing::Test {
 protected:
  void SetUp() override {
    PacketMemReset();
    live_ = PacketsAllocated();
  }
  void TearDown() override {
    PacketMemReset();
    EXPECT_EQ(PacketsAllocated(), live_) << "packets leaked";
  }
  static bool AllZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++)
      if (b[i]) return false;
    return true;
  }
  long live_ = 0;
};

}  // namespace

TEST_F(PacketMem, HeaderLayout) {
  PPacket p = R_AllocPacket(20, 0x1234);
  ASSERT_NE(p, nullptr);
  PNHEADER h = GetPacketMem(p);
  EXPECT_EQ(reinterpret_cast<char*>(p) - reinterpret_cast<char*>(h), 16);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(h);
  // link, returnid, error, client zero; sender 0x1234 at 10; packetid 0; length 20 at 14.
  const unsigned char want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0, 20, 0};
  EXPECT_EQ(0, std::memcmp(raw, want, 16));
  EXPECT_EQ(GetPacketMem(nullptr), nullptr);
  __FreePacket(p);
}

TEST_F(PacketMem, Lengths) {
  struct { size_t asked; size_t got; } cases[] = {
    {0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 17}, {1000, 1000}, {65000, 65000},
  };
  for (auto& c : cases) {
    PPacket p = R_AllocPacket(c.asked, 7);
    ASSERT_NE(p, nullptr) << c.asked;
    EXPECT_EQ(GetPacketMem(p)->length, c.got);
    EXPECT_TRUE(AllZero(p, c.got));
    std::memset(p, 0xFF, c.got);  // the whole body is ours (ASan checks the bound)
    _FreePacket(p);
  }
  EXPECT_EQ(R_AllocPacket(65001, 7), nullptr);
  EXPECT_EQ(_AllocPacket(size_t(1) << 32 | 16), nullptr);  // no wrap to a small size
  EXPECT_EQ(_AllocPacket(size_t(-1)), nullptr);

  PPacket p = _AllocPacket(100);
  EXPECT_EQ(GetPacketMem(p)->sender, 0xFFFF);
  __FreePacket(p);
}

TEST_F(PacketMem, AnswerTakesTheRequestsAddress) {
  PPacket req = R_AllocPacket(16, 0x0203);
  PNHEADER rh = GetPacketMem(req);
  rh->error = 0x0C11;
  rh->client = 17;
  rh->packetid = 0x4242;
  rh->returnid = 9;
  rh->link = 0xDEADBEEF;

  PPacket ans = X_AllocPacket(30, req);
  ASSERT_NE(ans, nullptr);
  PNHEADER ah = GetPacketMem(ans);
  EXPECT_EQ(ah->error, 0x0C11);
  EXPECT_EQ(ah->client, 17);
  EXPECT_EQ(ah->sender, 0x0203);
  EXPECT_EQ(ah->packetid, 0x4242);
  EXPECT_EQ(ah->returnid, 0);
  EXPECT_EQ(ah->link, 0u);
  EXPECT_EQ(ah->length, 30);

  PPacket own = X_AllocPacket(0, nullptr);
  EXPECT_EQ(GetPacketMem(own)->sender, 0xFFFF);
  EXPECT_EQ(GetPacketMem(own)->length, 16);
  _FreePacket(own);
  _FreePacket(ans);
  _FreePacket(req);
}

TEST_F(PacketMem, Realloc) {
  PPacket p = R_AllocPacket(20, 5);
  GetPacketMem(p)->packetid = 77;
  std::memset(p, 0xAA, 20);

  p = _ReallocPacket(p, 5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetPacketMem(p)->length, 5000);
  EXPECT_EQ(GetPacketMem(p)->packetid, 77);
  EXPECT_EQ(GetPacketMem(p)->sender, 5);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  for (int i = 0; i < 20; i++) ASSERT_EQ(b[i], 0xAA);
  EXPECT_TRUE(AllZero(b + 20, 5000 - 20));

  // Shrink, dirty, grow again: the regrown part is zero.
  p = _ReallocPacket(p, 3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetPacketMem(p)->length, 16);
  std::memset(p, 0xBB, 16);
  p = _ReallocPacket(p, 64);
  b = reinterpret_cast<const unsigned char*>(p);
  EXPECT_EQ(b[15], 0xBB);
  EXPECT_TRUE(AllZero(b + 16, 48));

  // Too long: fails and the packet is untouched.
  EXPECT_EQ(_ReallocPacket(p, 65001), nullptr);
  EXPECT_EQ(GetPacketMem(p)->length, 64);
  EXPECT_EQ(b[0], 0xBB);
  p = _ReallocPacket(p, 65000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetPacketMem(p)->length, 65000);
  _FreePacket(p);

  // A null packet allocates.
  PPacket q = _ReallocPacket(nullptr, 40);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(GetPacketMem(q)->length, 40);
  EXPECT_EQ(GetPacketMem(q)->sender, 0xFFFF);
  EXPECT_EQ(_ReallocPacket(nullptr, 70000), nullptr);
  _FreePacket(q);
}

TEST_F(PacketMem, OutOfMemoryLeavesTheOldPacket) {
  PPacket p = _AllocPacket(32);
  std::memset(p, 0x5A, 32);
  PacketMemFailAfter(0);
  EXPECT_EQ(_AllocPacket(10), nullptr);
  EXPECT_EQ(X_AllocPacket(10, p), nullptr);
  EXPECT_EQ(_ReallocPacket(p, 4000), nullptr);
  EXPECT_EQ(GetPacketMem(p)->length, 32);
  for (int i = 0; i < 32; i++) ASSERT_EQ(reinterpret_cast<unsigned char*>(p)[i], 0x5A);

  PacketMemFailAfter(1);
  PPacket q = _AllocPacket(10);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(_AllocPacket(10), nullptr);
  PacketMemFailAfter(-1);
  PPacket r = _ReallocPacket(p, 4000);
  ASSERT_NE(r, nullptr);
  _FreePacket(r);
  _FreePacket(q);
}

namespace {
std::vector<uint16_t> g_seen;
PPacket g_kept = nullptr;
int KeepCode0118(PPacket p) {
  g_seen.push_back(p->Code);
  if (p->Code == 0x0118) {
    g_kept = p;
    return 1;
  }
  return 0;
}
}  // namespace

TEST_F(PacketMem, FreeHook) {
  _FreePacket(nullptr);
  __FreePacket(nullptr);

  PPacket a = _AllocPacket(16);
  a->Code = 0x0304;
  _FreePacket(a);  // no hook: just freed

  g_seen.clear();
  g_kept = nullptr;
  FreePacketHook = KeepCode0118;
  PPacket b = _AllocPacket(16), c = _AllocPacket(16);
  b->Code = 0x0010;
  c->Code = 0x0118;
  _FreePacket(b);
  _FreePacket(c);
  _FreePacket(nullptr);
  EXPECT_EQ(g_seen, (std::vector<uint16_t>{0x0010, 0x0118}));
  ASSERT_EQ(g_kept, c);  // taken over, still alive
  EXPECT_EQ(PacketsAllocated(), live_ + 1);
  __FreePacket(g_kept);  // the raw free never calls the hook
  EXPECT_EQ(g_seen.size(), 2u);
}

TEST_F(PacketMem, OriginMark) {
  PPacket a = R_AllocPacket(20, 1), b = _AllocPacket(20), c = X_AllocPacket(20, a);
  EXPECT_EQ(PacketOrigin(a), poServer);
  EXPECT_EQ(PacketOrigin(b), poServer);
  EXPECT_EQ(PacketOrigin(c), poServer);
  EXPECT_EQ(PacketOrigin(nullptr), poServer);

  // A connection block: zero-filled, at least 32 bytes, its origin survives a resize.
  PNHEADER blk = AllocConnectionBlock(14);
  ASSERT_NE(blk, nullptr);
  EXPECT_TRUE(AllZero(blk, 32));
  std::memset(blk, 0xA5, 32);  // 32 bytes are ours (ASan checks the bound)
  blk->length = 16;
  PPacket d = reinterpret_cast<PPacket>(blk + 1);
  EXPECT_EQ(PacketOrigin(d), poConnection);
  d = _ReallocPacket(d, 4000);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(PacketOrigin(d), poConnection);
  EXPECT_EQ(AllocConnectionBlock(16 + 65001), nullptr);

  // Rebuilt packets take the model's origin; only the explicit call makes it the server's.
  PPacket e = AllocPacketOriginOf(100, d);
  EXPECT_EQ(PacketOrigin(e), poConnection);
  EXPECT_EQ(GetPacketMem(e)->length, 100);
  MarkPacketServerOwn(e);
  EXPECT_EQ(PacketOrigin(e), poServer);
  PPacket f = AllocPacketOriginOf(16, a);
  EXPECT_EQ(PacketOrigin(f), poServer);
  __FreePacket(f);
  for (PPacket p : {a, b, c, d, e}) __FreePacket(p);
}

namespace {
int g_hookCalls = 0;
int CountingHook(PPacket) {
  ++g_hookCalls;
  return 0;
}
}  // namespace

TEST_F(PacketMem, ReleaseByCodeOnlyForServerPackets) {
  FreePacketHook = CountingHook;
  g_hookCalls = 0;
  PPacket s = _AllocPacket(16);
  s->Code = 0x0304;
  _FreePacket(s);
  EXPECT_EQ(g_hookCalls, 1);
  PNHEADER blk = AllocConnectionBlock(32);
  ASSERT_NE(blk, nullptr);
  blk->length = 16;
  PPacket c = reinterpret_cast<PPacket>(blk + 1);
  c->Code = 0x0304;
  _FreePacket(c);
  EXPECT_EQ(g_hookCalls, 1);
}

// A packet to be filled by its caller: the same header, origin and length as _AllocPacket gives,
// and zeros past the bytes the caller fills (a short packet's rest up to 16 bytes), so that no
// byte of the block the caller did not write is left as the heap had it (the address checker's
// heap fills new blocks with a pattern, so a byte not cleared shows there).
TEST_F(PacketMem, AllocToFillMatchesTheClearedAllocationOutsideTheFilledBytes) {
  for (size_t len : {size_t(0), size_t(1), size_t(5), size_t(15), size_t(16), size_t(17), size_t(300),
                     size_t(PACKET_MAX_LEN)}) {
    SCOPED_TRACE(len);
    {
      // A dirty block of the same size given back first, so that the heap may hand it out again.
      void* d = std::malloc(32 + (len < 16 ? 16 : len));
      ASSERT_NE(d, nullptr);
      std::memset(d, 0xA5, 32 + (len < 16 ? 16 : len));
      std::free(d);
    }
    PPacket want = _AllocPacket(len);
    PPacket got = AllocPacketToFill(len);
    ASSERT_NE(want, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(0, std::memcmp(GetPacketMem(got), GetPacketMem(want), sizeof(_NHEADER_)));
    EXPECT_EQ(PacketOrigin(got), poServer);
    const size_t length = GetPacketMem(got)->length;
    EXPECT_EQ(length, len < PACKET_MIN_LEN ? size_t(PACKET_MIN_LEN) : len);
    EXPECT_TRUE(AllZero(reinterpret_cast<char*>(got) + len, length - len));
    std::memset(got, 0x11, len);  // every byte the caller is to fill is there to write
    _FreePacket(want);
    _FreePacket(got);
  }
  EXPECT_EQ(AllocPacketToFill(PACKET_MAX_LEN + 1), nullptr);
  PacketMemFailAfter(0);
  EXPECT_EQ(AllocPacketToFill(20), nullptr);
}
