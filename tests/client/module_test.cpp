// The description module download: chunk sequences as a table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clmodule.h"
#include "srvpck.h"

namespace {

// One row of a download: the first four members are the values written to the chunk's header, true
// or not, and Extra sets how far the real body departs from Size.
struct Chunk {
  uint16_t Num, SumNum, Size;
  uint32_t SumSize;
  int Extra;  // body bytes beyond Size (negative: a body cut short)
};

// Builds a packet whose header claims c.Size body bytes while the body really has c.Size +
// c.Extra. With Size 60 and Extra -10 the header says 60 and 50 bytes follow. The caller owns the
// packet.
Packet* MakeChunk(const Chunk& c, uint8_t fill) {
  size_t len = sizeof(apWinModule) + size_t(int(c.Size) + c.Extra);
  Packet* p = R_AllocPacket(len, 1);
  apWinModule h{};
  h.Code = 0x8110;
  h.Num = c.Num;
  h.SumNum = c.SumNum;
  h.Size = c.Size;
  h.SumSize = c.SumSize;
  std::memcpy(p, &h, sizeof h);
  std::memset(reinterpret_cast<uint8_t*>(p) + sizeof h, fill, len - sizeof h);
  // The recorded length follows the real body, not the claimed Size, but is never set below 16.
  GetPacketMem(p)->length = uint16_t(std::max<size_t>(len, 16));
  return p;
}

TEST(CoreSessionModule, ChunkSequences) {
  // Each chunk before the last must give MORE, so a failing row fails exactly at its last chunk.
  // In "size past the buffer" 60 + 60 is more than the 100 announced; in "last chunk short" 50 +
  // 30 is less. The row above 64 MiB announces 67108865 bytes, one over the limit.
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    int last;             // result of the last chunk
    const char* failure;  // expected text when it fails
  } cases[] = {
      {"one chunk", {{0, 1, 100, 100, 0}}, CModuleDownload::DONE, nullptr},
      {"three chunks", {{0, 3, 40, 100, 0}, {1, 3, 40, 100, 0}, {2, 3, 20, 100, 0}}, CModuleDownload::DONE, nullptr},
      {"out of order", {{0, 3, 40, 100, 0}, {2, 3, 40, 100, 0}}, CModuleDownload::FAILED, "DbDescWaiting != ap->Num"},
      {"first chunk missing", {{1, 3, 40, 100, 0}}, CModuleDownload::FAILED, "DbDescWaiting != ap->Num"},
      {"size past the packet", {{0, 2, 60, 100, -10}}, CModuleDownload::FAILED, "bad module data"},
      {"size past the buffer", {{0, 2, 60, 100, 0}, {1, 2, 60, 100, 0}}, CModuleDownload::FAILED, "bad module data"},
      {"SumSize changes", {{0, 2, 50, 100, 0}, {1, 2, 50, 120, 0}}, CModuleDownload::FAILED, "bad module data"},
      {"SumNum changes", {{0, 2, 50, 100, 0}, {1, 3, 50, 100, 0}}, CModuleDownload::FAILED, "bad module data"},
      {"last chunk short", {{0, 2, 50, 100, 0}, {1, 2, 30, 100, 0}}, CModuleDownload::FAILED, "bad module data"},
      {"SumSize 0", {{0, 1, 0, 0, 0}}, CModuleDownload::FAILED, "bad module data"},
      {"SumSize above 64 MiB", {{0, 2, 10, (64u << 20) + 1, 0}}, CModuleDownload::FAILED, "bad module data"},
      {"SumNum 0", {{0, 0, 10, 10, 0}}, CModuleDownload::FAILED, "bad module data"},
  };
  for (auto& c : cases) {
    // A new download for each row, because a failure is kept.
    CModuleDownload d;
    std::string failure;
    int r = CModuleDownload::MORE;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      Packet* p = MakeChunk(c.chunks[i], uint8_t(i + 1));
      r = d.Add(p, &failure);
      // Freed straight after Add, so the download must have copied what it needs.
      __FreePacket(p);
      if (i + 1 < c.chunks.size()) {
        ASSERT_EQ(r, CModuleDownload::MORE) << c.what << " chunk " << i;
      }
    }
    EXPECT_EQ(r, c.last) << c.what;
    if (c.failure) {
      EXPECT_EQ(failure, c.failure) << c.what;
    }
  }
  // The pieces land in order.
  CModuleDownload d;
  std::string failure;
  Packet* a = MakeChunk({0, 2, 3, 5, 0}, 0xAA);
  Packet* b = MakeChunk({1, 2, 2, 5, 0}, 0xBB);
  EXPECT_EQ(d.Add(a, &failure), CModuleDownload::MORE);
  EXPECT_EQ(d.Add(b, &failure), CModuleDownload::DONE);
  // Each chunk has its own fill byte, so the order is visible: three bytes of the first, then two
  // of the second, which make up the announced 5.
  EXPECT_EQ(d.Buffer(), (std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xBB, 0xBB}));
  // A failed download stays failed.
  EXPECT_EQ(d.Add(a, &failure), CModuleDownload::FAILED);
  __FreePacket(a);
  __FreePacket(b);
}

}  // namespace
