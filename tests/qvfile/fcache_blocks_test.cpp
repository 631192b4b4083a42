// The write cache under block-sized work, as an index set gives it: many items, most transfers
// starting where a held item starts, size cuts in between; reads must equal a byte model and the
// item table must stay ascending without overlaps.
#include <random>

#include "qvfcache.h"
#include "qvfile_fixture.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i * 13);
  return v;
}

class FcacheBlocks : public FileDirTest {
 protected:
  void SetUp() override {
    FileDirTest::SetUp();
    FcBeginF = nullptr;
    FcEndF = nullptr;
    FcBackF = nullptr;
    FcBeforeWrF = nullptr;
  }
  int Make(const std::vector<uint8_t>& bytes) {
    WriteFileBytes(Path("b"), bytes);
    int h = file_open(Path("b").c_str(), FILE_RDWR_EX);
    EXPECT_GE(h, 3);
    return h;
  }
  void WriteAt(int h, uint32_t pos, const std::vector<uint8_t>& b, std::vector<uint8_t>* model) {
    ASSERT_EQ(file_seek(h, (int32_t)pos, FILE_SETPOS), pos);
    ASSERT_EQ(file_write(h, b.data(), (uint32_t)b.size()), b.size());
    if (model->size() < pos + b.size()) model->resize(pos + b.size(), 0);
    std::copy(b.begin(), b.end(), model->begin() + pos);
  }
  static void ExpectOrderedTable() {
    uint64_t end = 0;
    for (int i = 0; i < FcItemCount(); ++i) {
      const TCacheItem* it = FcItem(i);
      if (it->Type == citSetFileSize) continue;
      ASSERT_GT(it->Len, 0u) << i;
      ASSERT_GE(it->Pos, end) << i;
      end = (uint64_t)it->Pos + it->Len;
    }
  }
};

TEST_F(FcacheBlocks, BlockTransfersAndCutsMatchAByteModel) {
  constexpr uint32_t kBlock = 64;
  std::mt19937 rng(4711);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    bool cancel = round % 4 == 3;
    std::vector<uint8_t> model = Bytes(kBlock * (20 + rng() % 200), (uint8_t)round);
    const std::vector<uint8_t> before = model;
    int h = Make(model);
    ASSERT_EQ(fc_begin(), 0);
    // Up to about 1,000 items, so the tables grow several times in one transaction.
    int ops = 200 + (int)(rng() % 3000);
    for (int k = 0; k < ops; ++k) {
      uint32_t block = rng() % 900;
      int what = rng() % 20;
      if (what < 9) {  // a whole block, or two
        WriteAt(h, block * kBlock, Bytes(kBlock * (1 + (what == 0)), (uint8_t)rng()), &model);
      } else if (what < 11) {  // part of a block: items that start inside blocks
        WriteAt(h, block * kBlock + 16 + rng() % 16, Bytes(1 + rng() % 40, (uint8_t)rng()), &model);
      } else if (what == 11) {  // a size cut, at a block start or inside one
        uint32_t s = (rng() % 900) * kBlock + (rng() % 2 ? 0 : rng() % kBlock);
        ASSERT_EQ(file_new_size(h, s), 1);
        model.resize(s, 0);
      } else {  // a read at a block start (or just after it)
        uint32_t pos = block * kBlock + (what == 12 ? 1 + rng() % 20 : 0);
        uint32_t n = what == 13 ? 200 : kBlock;
        std::vector<uint8_t> want;
        if (pos < model.size())
          want.assign(model.begin() + pos, model.begin() + std::min<size_t>(model.size(), pos + n));
        ASSERT_EQ(ReadAt(h, pos, n), want) << "read " << pos << "+" << n << " op " << k;
      }
      if (k % 97 == 0) ExpectOrderedTable();
    }
    ExpectOrderedTable();
    if (cancel) {
      EXPECT_EQ(fc_cancel(), errCacheErr);
      EXPECT_EQ(fc_end(), errCacheErr);
    } else {
      ASSERT_EQ(fc_end(), 0);
    }
    EXPECT_EQ(ReadFileBytes(Path("b")), cancel ? before : model);
    file_close(h);
  }
}

}  // namespace
