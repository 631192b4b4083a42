// Data-set files: the layout of a new data set, opening checks, record operations and their edge
// cases, each checked against the independent checker of the format.
#include <fcntl.h>

#include <map>
#include <memory>
#include <random>

#include "fab_vsalvage.h"
#include "file_fault.h"
#include "qvfintent.h"
#include "vftest.h"

using namespace vft;

namespace {

class VfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    FcResetForTests();
    dir_ = MakeScratchDir("tmp_fab_var", VK_BINARY_DIR);
    path_ = dir_ + "/t.dbf";
  }
  void TearDown() override {
    FcResetForTests();
    ResetAll();
    RemoveTree(dir_);
  }
  // Creates a new data set and closes it.
  void CreateClosed() {
    uint8_t no;
    ASSERT_EQ(0, it_create_vfile(path_.c_str(), &no, "Varkona adat", 13));
    ASSERT_EQ(0, it_close_vfile(no));
  }
  // Forgets every open data set and starts over with a new empty one, closed.
  void StartAfresh() {
    ResetAll();
    unlink(path_.c_str());
    CreateClosed();
  }
  uint8_t Open(TVfileOpenMode mode = voRdWr) {
    it_open_mode = mode;
    uint8_t no = 0xFF;
    EXPECT_EQ(0, it_open_vfile(path_.c_str(), &no));
    return no;
  }
  TDref Write(uint8_t no, const std::vector<uint8_t>& data, uint8_t dfile = 50) {
    TDref id = Ref(0, dfile, 0);
    EXPECT_EQ(0, it_write_vrec_id(no, &id, uint16_t(data.size()), data.data(), nullptr, nullptr));
    return id;
  }
  // The closed data set passes the checker and holds exactly the records of model (by number).
  void ExpectModel(const std::map<uint32_t, std::vector<uint8_t>>& model) {
    ASSERT_EQ(0, RunChecker(path_, ""));
    uint8_t no = Open();
    for (auto& [recno, data] : model) {
      TDref id = Ref(recno, 50, 0xFFFF);
      std::vector<uint8_t> got;
      ASSERT_EQ(0, ReadRec(no, &id, &got)) << recno;
      ASSERT_EQ(data, got) << recno;
    }
    ASSERT_EQ(0, it_close_vfile(no));
  }
  // A closed data set of eight records, the third and the sixth deleted, that the checker takes:
  // its bytes, and the place of the first hole of its hole table.
  void EightWithTwoHoles(std::vector<uint8_t>* good, uint32_t* hole);
  xref_rec Entry(uint8_t no, uint32_t recno) {
    xref_rec e = {};
    std::vector<uint8_t> b = ReadFileBytes(path_);
    (void)no;
    memcpy(&e, b.data() + 770 + 9 * recno, 9);
    return e;
  }
  std::string dir_, path_;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
  return v;
}

void VfileTest::EightWithTwoHoles(std::vector<uint8_t>* good, uint32_t* hole) {
  CreateClosed();
  uint8_t no = Open();
  std::vector<TDref> ids;
  for (int i = 0; i < 8; i++) ids.push_back(Write(no, Bytes(30 + 10 * i, uint8_t(i))));
  ASSERT_EQ(0, it_del_vrec(no, &ids[2], false));
  ASSERT_EQ(0, it_del_vrec(no, &ids[5], false));
  ASSERT_EQ(0, it_close_vfile(no));
  ASSERT_EQ(0, RunChecker(path_, ""));
  *good = ReadFileBytes(path_);
  *hole = 0;
  for (int k = 0; k < 120 && !*hole; k++) *hole = U32(*good, 262 + 4 * k);
  ASSERT_NE(0u, *hole);
}

TEST_F(VfileTest, NewDataSetHasTheExactLayout) {
  CreateClosed();
  std::vector<uint8_t> b = ReadFileBytes(path_);
  ASSERT_EQ(1673u, b.size());
  EXPECT_EQ(0, memcmp(b.data(), "Varkona adat\0", 13));
  for (int i = 13; i < 256; i++) ASSERT_EQ(0, b[i]) << i;  // stamp at 128 is zero
  EXPECT_EQ(0x81, b[259]);
  EXPECT_EQ(0xE0, b[260]);
  EXPECT_EQ(0x01, b[261]);
  EXPECT_EQ(0x82, b[745]);
  EXPECT_EQ(100u, U32(b, 748));   // xref_num
  EXPECT_EQ(1u, U32(b, 754));     // free_xref
  EXPECT_EQ(1670u, U32(b, 758));  // file_len
  EXPECT_EQ(0x82, b[1670]);
  EXPECT_EQ(0, RunChecker(path_, "--new"));
}

TEST_F(VfileTest, LongHeaderIsCutTo127Bytes) {
  std::vector<uint8_t> head(200, 'x');
  uint8_t no;
  ASSERT_EQ(0, it_create_vfile(path_.c_str(), &no, head.data(), 200));
  ASSERT_EQ(0, it_close_vfile(no));
  std::vector<uint8_t> b = ReadFileBytes(path_);
  EXPECT_EQ('x', b[126]);
  EXPECT_EQ(0, b[127]);
  EXPECT_EQ(0, RunChecker(path_, ""));
}

TEST_F(VfileTest, FirstRecordIsAppendedAt1670AndTheFileGrowsOneStep) {
  CreateClosed();
  uint8_t no = Open();
  TDref id = Write(no, Bytes(40, 1));
  EXPECT_EQ(1u, id.RecId.RecNo);
  EXPECT_EQ(1, id.UniqNum);
  EXPECT_EQ(1050624, FileSize(path_));  // 1673 + 1 MiB, rounded up to 1024
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(1670u, uint32_t(Entry(no, 1).file_pos));
  EXPECT_EQ(1670 + 14 + 40 + 3, FileSize(path_));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

TEST_F(VfileTest, OpenRefusesABrokenTableHead) {
  struct Case {
    long pos;
    int err;
  } cases[] = {{259, BAD_HOLE_TBL}, {260, BAD_HOLE_TBL}, {745, XREF_NOT_FOUND}};
  for (const Case& c : cases) {
    CreateClosed();
    uint8_t bad = 0x55;
    Patch(path_, c.pos, &bad, 1);
    for (TVfileOpenMode mode : {voRdWr, voRd}) {
      it_open_mode = mode;
      uint8_t no = 0xFF;
      EXPECT_EQ(c.err, it_open_vfile(path_.c_str(), &no)) << c.pos;
      EXPECT_EQ(0, phis_file_no) << "a failed open stays registered";
    }
  }
}

// A file longer than its used area was not closed cleanly: a writable open walks the blocks,
// ends the used area behind the last whole block and makes the bookkeeping anew; the close cuts.
// The same holds on both roads to a writable file: opened writable, or opened with the end
// correction put off (as the identity data set is) and made writable by it_vsize_corr; and for a
// file cleanly closed but longer as for one left open with records in it.
TEST_F(VfileTest, LongerFileOpenedWritableIsMendedByOneWalk) {
  for (bool put_off : {false, true}) {
    for (bool left_open : {false, true}) {
      SCOPED_TRACE(std::string(put_off ? "put-off open" : "writable open") + (left_open ? ", left open" : ""));
      StartAfresh();
      std::vector<TDref> ids;
      long used = 1673;
      if (left_open) {
        uint8_t no = Open();
        for (int i = 0; i < 30; i++) ids.push_back(Write(no, Bytes(size_t(20 + i), uint8_t(i))));
        ASSERT_EQ(0, it_flush_vfile(no));
        ASSERT_EQ(0, it_release_vfile(no));  // as a killed writer leaves it: no clean close
        used = FileSize(path_);
      }
      ASSERT_EQ(0, truncate(path_.c_str(), used + 2000));
      uint8_t no = Open(voRd);
      ASSERT_EQ(0, it_close_vfile(no));
      EXPECT_EQ(used + 2000, FileSize(path_)) << "a read-only open changes nothing";

      no = Open(put_off ? voPseRd : voRdWr);
      if (put_off) {
        it_open_mode = voRdWr;
        ASSERT_EQ(0, it_vsize_corr(no, false));
      }
      pvar_file_param vf = it_get_vfile(no);
      ASSERT_TRUE(vf);
      EXPECT_EQ(0u, uint32_t(vf->xref_info.file_check));
      if (!left_open) { EXPECT_EQ(1670u, uint32_t(vf->xref_info.file_len)); }
      const uint32_t recs = vf->xref_info.rec_num;  // a packed field: copied, never bound
      EXPECT_EQ(uint32_t(ids.size()), recs);
      for (size_t i = 0; i < ids.size(); i++) {
        TDref id = ids[i];
        std::vector<uint8_t> got;
        EXPECT_EQ(0, ReadRec(no, &id, &got)) << i;
        EXPECT_EQ(Bytes(size_t(20 + i), uint8_t(i)), got) << i;
      }
      Write(no, Bytes(50, 0xEE));  // a write after the mend lands inside the used area
      ASSERT_EQ(0, it_close_vfile(no));
      EXPECT_EQ(0, RunChecker(path_, ""));
      if (!left_open) { EXPECT_LT(FileSize(path_), 2000) << "the close cuts the growth"; }
    }
  }
}

TEST_F(VfileTest, ShorterFileOpensOnlyReadOnly) {
  CreateClosed();
  ASSERT_EQ(0, truncate(path_.c_str(), 1672));
  it_open_mode = voRdWr;
  uint8_t no = 0xFF;
  EXPECT_EQ(BAD_VFILE, it_open_vfile(path_.c_str(), &no));
  no = Open(voRd);
  EXPECT_EQ(BAD_FILE_ST, uint32_t(it_get_vfile(no)->xref_info.file_check));
  EXPECT_EQ(BAD_VFILE, it_close_vfile(no)) << "closed, with the damage reported";
  EXPECT_EQ(0, phis_file_no);
}

TEST_F(VfileTest, UnchangedFileIsNotWrittenAtClose) {
  CreateClosed();
  struct stat before, after;
  ASSERT_EQ(0, stat(path_.c_str(), &before));
  std::vector<uint8_t> b0 = ReadFileBytes(path_);
  uint8_t no = Open();
  ASSERT_EQ(0, it_close_vfile(no));
  ASSERT_EQ(0, stat(path_.c_str(), &after));
  EXPECT_EQ(b0, ReadFileBytes(path_));
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(VfileTest, UniqueNumbers) {
  CreateClosed();
  uint8_t no = Open();
  std::vector<uint8_t> d = Bytes(10, 3);
  TDref a = Write(no, d);
  ASSERT_EQ(1u, a.RecId.RecNo);

  // Any unique number: the record is found and the real number comes back.
  TDref any = Ref(1, 50, 0xFFFF);
  std::vector<uint8_t> got;
  ASSERT_EQ(0, ReadRec(no, &any, &got));
  EXPECT_EQ(d, got);
  EXPECT_EQ(1, any.UniqNum);
  TDref wrong = Ref(1, 50, 2), otherfile = Ref(1, 51, 1), beyond = Ref(100, 50, 1);
  EXPECT_EQ(INV_REC_NUM, ReadRec(no, &wrong, &got));
  EXPECT_EQ(INV_REC_NUM, ReadRec(no, &otherfile, &got));
  EXPECT_EQ(INV_REC_NUM, ReadRec(no, &beyond, &got));
  TDref free2 = Ref(2, 0xFF, 0);
  EXPECT_EQ(INV_REC_NUM, ReadRec(no, &free2, &got)) << "a free slot is not a record";

  any = Ref(1, 50, 0xFFFF);
  EXPECT_EQ(INV_REC_NUM, it_del_vrec(no, &any, false));

  // Delete with RestUniq: the slot gives the same unique number again.
  a = Ref(1, 50, 1);
  ASSERT_EQ(0, it_del_vrec(no, &a, true));
  TDref b = Write(no, d);
  EXPECT_EQ(1u, b.RecId.RecNo);
  EXPECT_EQ(1, b.UniqNum);
  // Without RestUniq the next one gets 2.
  ASSERT_EQ(0, it_del_vrec(no, &b, false));
  TDref c = Write(no, d);
  EXPECT_EQ(1u, c.RecId.RecNo);
  EXPECT_EQ(2, c.UniqNum);
  ASSERT_EQ(0, it_close_vfile(no));

  // A slot whose stored number is 0xFFFE gives 0 next (0xFFFF is never handed out).
  no = Open();
  ASSERT_EQ(0, it_del_vrec(no, &c, false));
  ASSERT_EQ(0, it_close_vfile(no));
  uint16_t u = 0xFFFE;
  Patch(path_, 770 + 9 * 1 + 1, &u, 2);
  no = Open();
  TDref z = Write(no, d);
  EXPECT_EQ(1u, z.RecId.RecNo);
  EXPECT_EQ(0, z.UniqNum);
  // ... and deleting that one with RestUniq stores 0xFFFF, after which 0 comes again.
  ASSERT_EQ(0, it_del_vrec(no, &z, true));
  TDref z2 = Write(no, d);
  EXPECT_EQ(0, z2.UniqNum);
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

TEST_F(VfileTest, EmptyRecordHasASlotButNoBlock) {
  CreateClosed();
  uint8_t no = Open();
  TDref e = Write(no, {});
  EXPECT_EQ(1u, e.RecId.RecNo);
  uint16_t size = 0;
  void* data = reinterpret_cast<void*>(1);
  ASSERT_EQ(0, it_read_vrec(no, &e, &size, &data));
  EXPECT_EQ(0, size);
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(1670u, uint32_t(it_get_vfile(no)->xref_info.file_len));
  EXPECT_EQ(1u, uint32_t(it_get_vfile(no)->xref_info.rec_num));
  ASSERT_EQ(0, it_del_vrec(no, &e, false));
  EXPECT_EQ(0u, uint32_t(it_get_vfile(no)->xref_info.rec_num));
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
  EXPECT_EQ(1673, FileSize(path_));
}

TEST_F(VfileTest, DeletingTheLastBlocksPullsTheEndBack) {
  CreateClosed();
  uint8_t no = Open();
  TDref a = Write(no, Bytes(20, 1));
  TDref b = Write(no, Bytes(30, 2));
  TDref c = Write(no, Bytes(40, 3));
  pvar_file_param vf = it_get_vfile(no);
  ASSERT_EQ(0, it_del_vrec(no, &b, false));  // a hole between a and c
  EXPECT_EQ(1670u + 34 + 44 + 54, uint32_t(vf->xref_info.file_len));
  ASSERT_EQ(0, it_del_vrec(no, &c, false));  // c and the hole before it go
  EXPECT_EQ(1670u + 34, uint32_t(vf->xref_info.file_len));
  for (uint32_t h = 0; h < 120; h++) EXPECT_EQ(0u, vf->hole_tbl[h]) << h;
  ASSERT_EQ(0, it_del_vrec(no, &a, false));
  EXPECT_EQ(1670u, uint32_t(vf->xref_info.file_len));
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

// A large last block with a large hole before it: together they pass the size of one hole, but
// no hole is made at the end, so both leave the used area (a hole is never the last block).
TEST_F(VfileTest, DeletingALargeLastBlockDropsTheLargeHoleBeforeIt) {
  CreateClosed();
  uint8_t no = Open();
  TDref x = Write(no, Bytes(10, 1));
  TDref y = Write(no, Bytes(20000, 2));
  TDref b = Write(no, Bytes(60000, 3));
  pvar_file_param vf = it_get_vfile(no);
  ASSERT_EQ(0, it_del_vrec(no, &y, false));  // a hole of 20014 bytes at 1694
  ASSERT_EQ(0, it_del_vrec(no, &b, false));  // 60014 more bytes behind it, at the end
  EXPECT_EQ(1694u, uint32_t(vf->xref_info.file_len));
  for (uint32_t h = 0; h < 120; h++) EXPECT_EQ(0u, vf->hole_tbl[h]) << h;
  EXPECT_EQ(0u, uint32_t(vf->xref_info.file_check));
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(1694 + 3, FileSize(path_));
  EXPECT_EQ(0, RunChecker(path_, ""));
  no = Open();
  std::vector<uint8_t> got;
  ASSERT_EQ(0, ReadRec(no, &x, &got));
  EXPECT_EQ(Bytes(10, 1), got);
  ASSERT_EQ(0, it_close_vfile(no));
}

TEST_F(VfileTest, RewritingInPlace) {
  CreateClosed();
  uint8_t no = Open();
  TDref a = Write(no, Bytes(100, 1));
  TDref b = Write(no, Bytes(50, 2));
  pvar_file_param vf = it_get_vfile(no);
  // 20 bytes shorter: same place, a 20-byte hole behind it.
  ASSERT_EQ(0, it_put_vrec(no, &a, 80, Bytes(80, 9).data()));
  EXPECT_EQ(1670u + 14 + 80, vf->hole_tbl[hole_class(6)]);
  // 10 bytes shorter than that: the room stays.
  TDref b2 = b;
  ASSERT_EQ(0, it_put_vrec(no, &b2, 40, Bytes(40, 8).data()));
  ASSERT_EQ(0, it_close_vfile(no));
  std::vector<uint8_t> f = ReadFileBytes(path_);
  EXPECT_EQ(1670u, U32(f, 770 + 9 + 5));
  uint32_t bpos = U32(f, 770 + 18 + 5);
  EXPECT_EQ(1670u + 114, bpos);
  EXPECT_EQ(50, f[bpos + 4]) << "room kept";
  EXPECT_EQ(40, f[bpos + 12]) << "cur_size";
  EXPECT_EQ(0, RunChecker(path_, ""));

  no = Open();
  std::vector<uint8_t> got;
  ASSERT_EQ(0, ReadRec(no, &a, &got));
  EXPECT_EQ(Bytes(80, 9), got);
  ASSERT_EQ(0, ReadRec(no, &b, &got));
  EXPECT_EQ(Bytes(40, 8), got);
  // Growing a record whose neighbour before it is a hole: it moves into the hole and its space.
  ASSERT_EQ(0, it_put_vrec(no, &b, 60, Bytes(60, 7).data()));
  EXPECT_EQ(1764u, uint32_t(Entry(no, 2).file_pos)) << "moved into the hole before it";
  EXPECT_EQ(1848u, uint32_t(it_get_vfile(no)->xref_info.file_len));
  ASSERT_EQ(0, ReadRec(no, &b, &got));
  EXPECT_EQ(Bytes(60, 7), got);
  // Growing beyond everything: it moves to the end.
  ASSERT_EQ(0, it_put_vrec(no, &a, 3000, Bytes(3000, 6).data()));
  ASSERT_EQ(0, ReadRec(no, &a, &got));
  EXPECT_EQ(Bytes(3000, 6), got);
  // Emptied: no block.
  ASSERT_EQ(0, it_put_vrec(no, &b, 0, nullptr));
  ASSERT_EQ(0, ReadRec(no, &b, &got));
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

TEST_F(VfileTest, TableGrowsAtTheHundredthRecord) {
  CreateClosed();
  uint8_t no = Open();
  std::vector<TDref> ids;
  for (int i = 1; i <= 99; i++) {
    ids.push_back(Write(no, Bytes(5 + i % 23, uint8_t(i))));
    ASSERT_EQ(uint32_t(i), ids.back().RecId.RecNo);
  }
  ASSERT_EQ(100u, uint32_t(it_get_vfile(no)->xref_info.xref_num));
  ids.push_back(Write(no, Bytes(77, 100)));
  EXPECT_EQ(100u, ids.back().RecId.RecNo);
  EXPECT_EQ(1, ids.back().UniqNum);
  EXPECT_EQ(200u, uint32_t(it_get_vfile(no)->xref_info.xref_num));
  ASSERT_EQ(0, it_close_vfile(no));
  std::vector<uint8_t> f = ReadFileBytes(path_);
  EXPECT_EQ(0x82, f[2570]);
  EXPECT_EQ(0, f[2571] | f[2572]);
  EXPECT_EQ(0, RunChecker(path_, ""));
  no = Open();
  for (size_t i = 0; i < ids.size(); i++) {
    std::vector<uint8_t> got;
    ASSERT_EQ(0, ReadRec(no, &ids[i], &got)) << i;
    EXPECT_EQ(i < 99 ? Bytes(5 + (i + 1) % 23, uint8_t(i + 1)) : Bytes(77, 100), got) << i;
  }
  ASSERT_EQ(0, it_close_vfile(no));
}

TEST_F(VfileTest, TableGrowthMovesLargeAndStraddlingBlocks) {
  // Blocks of every size around the 900 bytes the table takes, holes among them.
  for (unsigned first : {880u, 886u, 890u, 900u, 2000u, 40000u}) {
    CreateClosed();
    uint8_t no = Open();
    std::map<uint32_t, std::vector<uint8_t>> model;
    TDref big = Write(no, Bytes(first, 1));
    model[big.RecId.RecNo] = Bytes(first, 1);
    std::vector<TDref> ids;
    for (int i = 2; i <= 99; i++) {
      ids.push_back(Write(no, Bytes(3 + i, uint8_t(i))));
      model[ids.back().RecId.RecNo] = Bytes(3 + i, uint8_t(i));
    }
    for (size_t i = 0; i < ids.size(); i += 3) {
      ASSERT_EQ(0, it_del_vrec(no, &ids[i], false));
      model.erase(ids[i].RecId.RecNo);
    }
    // Refill the free slots, then one more grows the table.
    for (size_t i = 0; i < ids.size(); i += 3) {
      TDref id = Write(no, Bytes(9, 0x33));
      model[id.RecId.RecNo] = Bytes(9, 0x33);
    }
    TDref last = Write(no, Bytes(12, 0x44));
    EXPECT_EQ(100u, last.RecId.RecNo);
    model[last.RecId.RecNo] = Bytes(12, 0x44);
    ASSERT_EQ(0, it_close_vfile(no));
    SCOPED_TRACE(first);
    ExpectModel(model);
  }
}

// A hole in the way of the table shares its chain with a hole further on that the first moved
// block takes: the links of the first hole change while the blocks are moved.
TEST_F(VfileTest, TableGrowthUnlinksAHoleWhoseChainChangedMeanwhile) {
  CreateClosed();
  uint8_t no = Open();
  std::map<uint32_t, std::vector<uint8_t>> model;
  std::vector<TDref> ids;
  for (int i = 1; i <= 99; i++) {
    size_t n = i == 1 || i == 3 ? 50 : i == 2 || i == 60 ? 200 : 20;
    ids.push_back(Write(no, Bytes(n, uint8_t(i))));
    model[ids.back().RecId.RecNo] = Bytes(n, uint8_t(i));
  }
  // Grown records move to the end and leave holes of one class: one in the way of the table,
  // one far behind it.
  for (int i : {2, 60}) {
    std::vector<uint8_t> big = Bytes(400, uint8_t(i + 1));
    ASSERT_EQ(0, it_change_vrec(no, &ids[size_t(i - 1)], 0, uint16_t(big.size()), big.data(), nullptr));
    model[uint32_t(i)] = big;
  }
  TDref last = Write(no, Bytes(12, 0x44));
  ASSERT_EQ(100u, last.RecId.RecNo);
  model[last.RecId.RecNo] = Bytes(12, 0x44);
  ASSERT_EQ(0, it_close_vfile(no));
  ExpectModel(model);
}

TEST_F(VfileTest, WritesNeedAWritableOpen) {
  CreateClosed();
  uint8_t no = Open(voRd);
  TDref id = Ref(0, 50, 0);
  EXPECT_EQ(ERR_WRITE_PROT, it_write_vrec_id(no, &id, 3, "abc", nullptr, nullptr));
  id = Ref(1, 50, 1);
  EXPECT_EQ(ERR_WRITE_PROT, it_put_vrec(no, &id, 3, "abc"));
  EXPECT_EQ(ERR_WRITE_PROT, it_del_vrec(no, &id, false));
  EXPECT_EQ(INV_FILE_NO, it_del_vrec(uint8_t(no + 1), &id, false));
  ASSERT_EQ(0, it_close_vfile(no));
}

TEST_F(VfileTest, RegistrationCallbackCanStopTheWrite) {
  CreateClosed();
  uint8_t no = Open();
  TDref seen = {};
  auto refuse = [](TDref* id, void* par) -> int {
    *static_cast<TDref*>(par) = *id;
    return 79;
  };
  TDref id = Ref(0, 50, 0);
  EXPECT_EQ(79, it_write_vrec_id(no, &id, 3, "abc", refuse, &seen));
  EXPECT_EQ(1u, seen.RecId.RecNo);
  EXPECT_EQ(1, seen.UniqNum);
  EXPECT_EQ(0u, uint32_t(it_get_vfile(no)->xref_info.rec_num));
  TDref ok = Write(no, Bytes(3, 1));
  EXPECT_EQ(1u, ok.RecId.RecNo) << "the slot stayed free";
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

// The change callback sees the old and the new version; a refusal leaves the record as it was.
int g_calls = 0, g_refuse = 0;
std::vector<uint8_t> g_old, g_new;
int ChangeProc(TDref*, uint16_t old_size, void* old_data, uint16_t new_size, void* new_data) {
  g_calls++;
  g_old.assign(static_cast<uint8_t*>(old_data) + 30, static_cast<uint8_t*>(old_data) + 30 + old_size);
  g_new.assign(static_cast<uint8_t*>(new_data) + 30, static_cast<uint8_t*>(new_data) + 30 + new_size);
  return g_refuse;
}

TEST_F(VfileTest, ChangeKeepsTheOldVersionUntilTheNewOneIsReferenced) {
  CreateClosed();
  uint8_t no = Open();
  TDref a = Write(no, Bytes(50, 1));
  std::vector<uint8_t> pk(30, 0xEE);
  std::vector<uint8_t> body = Bytes(70, 2);
  pk.insert(pk.end(), body.begin(), body.end());
  g_calls = 0;
  g_refuse = 85;
  EXPECT_EQ(85, it_change_vrec(no, &a, 30, 70, pk.data(), ChangeProc));
  EXPECT_EQ(1, g_calls);
  EXPECT_EQ(Bytes(50, 1), g_old);
  EXPECT_EQ(body, g_new);
  std::vector<uint8_t> got;
  ASSERT_EQ(0, ReadRec(no, &a, &got));
  EXPECT_EQ(Bytes(50, 1), got);
  g_refuse = 0;
  ASSERT_EQ(0, it_change_vrec(no, &a, 30, 70, pk.data(), ChangeProc));
  ASSERT_EQ(0, ReadRec(no, &a, &got));
  EXPECT_EQ(body, got);
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

TEST_F(VfileTest, GrowthNearFourGibIsRefusedAndNothingIsLost) {
  CreateClosed();
  uint8_t no = Open();
  TDref a = Write(no, Bytes(100, 1));
  ASSERT_EQ(0, it_close_vfile(no));
  // Move the end of the used area close to 4 GiB (the file is sparse).
  uint32_t len = 0xFFFFF000u;
  Patch(path_, 758, &len, 4);
  ASSERT_EQ(0, truncate(path_.c_str(), off_t(len) + 3));
  no = Open();
  ASSERT_EQ(0, uint32_t(it_get_vfile(no)->xref_info.file_check));
  TDref b = Write(no, Bytes(1000, 2));  // fits below the limit: the growth stops at the limit
  EXPECT_EQ(long(VF_MAX_FILE_SIZE), FileSize(path_));
  TDref c = Ref(0, 50, 0);
  std::vector<uint8_t> big = Bytes(3000, 3);
  EXPECT_EQ(errDiskFull, it_write_vrec_id(no, &c, 3000, big.data(), nullptr, nullptr));
  EXPECT_EQ(long(VF_MAX_FILE_SIZE), FileSize(path_)) << "the file is never cut";
  EXPECT_EQ(errDiskFull, it_put_vrec(no, &b, 3000, big.data()));
  std::vector<uint8_t> got;
  ASSERT_EQ(0, ReadRec(no, &a, &got));
  EXPECT_EQ(Bytes(100, 1), got);
  ASSERT_EQ(0, ReadRec(no, &b, &got));
  EXPECT_EQ(Bytes(1000, 2), got);
  EXPECT_EQ(2u, uint32_t(it_get_vfile(no)->xref_info.rec_num));
  ASSERT_EQ(0, it_close_vfile(no));
  unlink(path_.c_str());
}

TEST_F(VfileTest, FailedCloseKeepsTheFileRegistered) {
  CreateClosed();
  uint8_t no = Open();
  Write(no, Bytes(10, 1));
  // Inside a cancelled file-cache transaction nothing can be written: the close fails.
  ASSERT_EQ(0, fc_begin());
  fc_cancel();
  EXPECT_NE(0, it_close_vfile(no));
  EXPECT_TRUE(it_get_vfile(no)) << "still open and registered";
  EXPECT_EQ(1, phis_file_no);
  fc_end();
  EXPECT_EQ(0, it_close_vfile(no)) << "the close can be tried again";
  EXPECT_EQ(0, phis_file_no);
  EXPECT_EQ(0, RunChecker(path_, ""));
}

// The cut of a close fails while the tables are saved: the close fails and, tried again once the
// obstacle is gone, cuts the file (a file left longer than its used area is damaged at its next
// writable open).
TEST_F(VfileTest, CloseWhoseCutFailedCutsWhenTriedAgain) {
  CreateClosed();
  uint8_t no = Open();
  Write(no, Bytes(10, 1));
  ASSERT_EQ(0, it_flush_vfile(no));
  {
    TFileFault refused(TFileOp::Size, 1, EPERM, TFileFault::kFromThenOn);  // the file cannot be cut
    EXPECT_NE(0, it_close_vfile(no));
    EXPECT_TRUE(refused.Fired());
  }
  ASSERT_TRUE(it_get_vfile(no)) << "still open";
  // The obstacle is gone.
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(1670 + 24 + 3, FileSize(path_));
  EXPECT_EQ(0, RunChecker(path_, ""));
  no = Open();
  EXPECT_EQ(0u, uint32_t(it_get_vfile(no)->xref_info.file_check));
  ASSERT_EQ(0, it_close_vfile(no));
}

TEST_F(VfileTest, ResetDropsWhatADroppedTransactionChanged) {
  CreateClosed();
  uint8_t no = Open();
  TDref a = Write(no, Bytes(10, 1));
  ASSERT_EQ(0, it_flush_vfile(no));
  FcBackF = [] { return it_reset_vfile(0); };
  ASSERT_EQ(0, fc_begin());
  TDref b = Write(no, Bytes(20, 2));
  ASSERT_EQ(0, it_del_vrec(no, &a, false));
  fc_cancel();
  fc_end();
  FcBackF = nullptr;
  EXPECT_EQ(1u, uint32_t(it_get_vfile(no)->xref_info.rec_num));
  std::vector<uint8_t> got;
  ASSERT_EQ(0, ReadRec(no, &a, &got));
  EXPECT_EQ(Bytes(10, 1), got);
  EXPECT_EQ(INV_REC_NUM, ReadRec(no, &b, &got));
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

// New entries are handed out without reading them back; what a dropped transaction grew, a freed
// slot and a reopen must all still decide which slot comes next.
TEST_F(VfileTest, SlotsAfterATableGrowthFollowTheFileNotMemory) {
  CreateClosed();
  uint8_t no = Open();
  for (int i = 1; i <= 99; i++) Write(no, Bytes(7 + i % 5, uint8_t(i)));
  ASSERT_EQ(0, it_flush_vfile(no));
  FcBackF = [] { return it_reset_vfile(0); };
  ASSERT_EQ(0, fc_begin());
  EXPECT_EQ(100u, Write(no, Bytes(30, 1)).RecId.RecNo);
  EXPECT_EQ(101u, Write(no, Bytes(30, 2)).RecId.RecNo);
  fc_cancel();
  fc_end();
  FcBackF = nullptr;
  ASSERT_EQ(100u, uint32_t(it_get_vfile(no)->xref_info.xref_num));

  std::map<uint32_t, std::vector<uint8_t>> model;
  auto put = [&](uint32_t want, uint8_t seed) {
    TDref id = Write(no, Bytes(40, seed));
    EXPECT_EQ(want, id.RecId.RecNo);
    model[id.RecId.RecNo] = Bytes(40, seed);
  };
  put(100, 3);
  put(101, 4);
  TDref fifty = Ref(50, 50, 1);
  ASSERT_EQ(0, it_del_vrec(no, &fifty, false));
  put(50, 5);   // the freed slot first
  put(102, 6);  // then the new run goes on
  ASSERT_EQ(0, it_close_vfile(no));
  no = Open();
  put(103, 7);
  ASSERT_EQ(0, it_close_vfile(no));
  ExpectModel(model);
}

TEST_F(VfileTest, DamagedEntryIsReportedNotTrusted) {
  CreateClosed();
  uint8_t no = Open();
  std::vector<TDref> ids;
  for (int i = 0; i < 40; i++) ids.push_back(Write(no, Bytes(10, uint8_t(i))));
  ASSERT_EQ(0, it_close_vfile(no));
  const std::vector<uint8_t> good = ReadFileBytes(path_);
  // An entry in the first KiB that points into the cross-reference table: the open refuses it.
  uint32_t pos = 800;
  Patch(path_, 770 + 9 + 5, &pos, 4);
  it_open_mode = voRdWr;
  EXPECT_EQ(BAD_VFILE, it_open_vfile(path_.c_str(), &no));
  // The same behind the first KiB: found at the read.
  Patch(path_, 770 + 9 + 5, good.data() + 770 + 9 + 5, 4);
  Patch(path_, 770 + 9 * 35 + 5, &pos, 4);
  TDref a = ids[34];
  ASSERT_EQ(35u, uint32_t(a.RecId.RecNo));
  no = Open();
  std::vector<uint8_t> got;
  EXPECT_EQ(READ_OVER_EOF, ReadRec(no, &a, &got));
  EXPECT_TRUE(uint32_t(it_get_vfile(no)->xref_info.file_check) & BAD_RECORD_ST);
  EXPECT_NE(0, it_del_vrec(no, &a, false));
  EXPECT_EQ(BAD_VFILE, it_close_vfile(no));
  it_open_mode = voRdWr;
  EXPECT_EQ(BAD_VFILE, it_open_vfile(path_.c_str(), &no)) << "fatal damage refuses writers";
}

}  // namespace

namespace {

// The checker itself must see damage: every mutation of a valid file is refused.
TEST_F(VfileTest, CheckerRefusesDamagedFiles) {
  std::vector<uint8_t> good;
  uint32_t hole;
  ASSERT_NO_FATAL_FAILURE(EightWithTwoHoles(&good, &hole));
  uint32_t rec1 = U32(good, 770 + 9 + 5);
  struct Mut {
    const char* what;
    long pos;
    int delta;
  } muts[] = {
      {"rec_num", 748 + 14, 1},
      {"free_xref to an entry in use", 748 + 6, -2},
      {"entry size", 770 + 9 + 3, 1},
      {"entry uniq", 770 + 9 + 1, 1},
      {"entry position", 770 + 9 + 5, 1},
      {"block type", long(rec1) + 3, 1},
      {"block room", long(rec1) + 4, 2},
      {"end tag", long(rec1) + 14 + 30, 1},
      {"record id", long(rec1) + 6, 1},
      {"hole link", long(hole) + 10, 1},
      {"hole prev", long(hole) + 6, 1},
      {"hole chain head", 262 + 4 * long(hole_class(good[hole + 4] | good[hole + 5] << 8)), 1},
      {"damage bits", 748 + 5, 4},
      {"table end tag", 1670, 1},
      {"file_len", 748 + 10, 1},
      {"header text without its end", 127, 1},
      {"reserved bytes of the version stamp", 152, 1},
      {"system entry marked free", 770, 0xFF},
  };
  std::string files;
  int n = 0;
  for (const Mut& m : muts) {
    std::vector<uint8_t> b = good;
    b[m.pos] = uint8_t(b[m.pos] + m.delta);
    std::string p = dir_ + "/mut" + std::to_string(n++) + ".dbf";
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    files += " '" + p + "'";
  }
  std::string out, err;
  std::string last = files.substr(files.rfind(" '") + 2);
  last.pop_back();
  EXPECT_EQ(1, RunChecker(last, "--each" + files.substr(0, files.rfind(" '")), &out, &err));
  std::istringstream in(out);
  std::string verdict, path;
  n = 0;
  while (in >> verdict >> path) {
    EXPECT_EQ("BAD", verdict) << muts[n].what;
    n++;
  }
  EXPECT_EQ(int(sizeof muts / sizeof muts[0]), n);
}

}  // namespace

namespace {

// A data set closed cleanly whose head (its first KiB and the table's end tag) breaks a rule of
// the format is refused by a writable open, and the failed open leaves the file as it was. Each
// damage is confirmed by the independent checker first; where the open took these files, their
// records were served and a damaged entry read as "no such record".
TEST_F(VfileTest, OpenRefusesADamagedHead) {
  std::vector<uint8_t> good;
  uint32_t hole;
  ASSERT_NO_FATAL_FAILURE(EightWithTwoHoles(&good, &hole));
  ASSERT_EQ(0xFF, good[770 + 9 * 3]) << "entry 3 is free";
  struct Mut {
    const char* what;
    long pos;
    int delta;
  } muts[] = {
      {"header text not zero behind its end", 100, 1},
      {"header text without its end", 127, 1},
      {"reserved bytes of the version stamp", 152, 1},
      {"zeros behind the stamp", 200, 1},
      {"hole table head's prev tag", 256, 1},
      {"hole table end tag", 742, 1},
      {"cross-reference head's size", 746, 1},
      {"xref_num", 748, 1},
      {"damage bits", 748 + 5, 4},
      {"free_xref to an entry in use", 748 + 6, -2},
      {"file_len", 748 + 10, 1},
      {"rec_num past the table", 748 + 15, 1},
      {"reserved word", 748 + 18, 1},
      {"system entry marked free", 770, 0xFF},
      {"entry data file", 770 + 9, 1},
      {"entry uniq", 770 + 9 + 1, 1},
      {"entry size", 770 + 9 + 3, 1},
      {"entry position", 770 + 9 + 5, 1},
      {"free entry with a size", 770 + 9 * 3 + 3, 1},
      {"free entry linking outside the table", 770 + 9 * 3 + 8, 1},
      {"hole chain head", 262 + 4 * long(hole_class(good[hole + 4] | good[hole + 5] << 8)), 1},
      {"hole chain head in an empty class", 262 + 4 * 110, 1},
      {"table end tag", 1670, 1},
  };
  for (const Mut& m : muts) {
    SCOPED_TRACE(m.what);
    std::vector<uint8_t> b = good;
    b[m.pos] = uint8_t(b[m.pos] + m.delta);
    FILE* f = fopen(path_.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    std::string err;
    ASSERT_EQ(1, RunChecker(path_, "", nullptr, &err)) << "the checker takes it";
    it_open_mode = voRdWr;
    uint8_t no = 0xFF;
    const int got = it_open_vfile(path_.c_str(), &no);
    EXPECT_TRUE(got == BAD_VFILE || got == BAD_HOLE_TBL || got == XREF_NOT_FOUND) << got;
    if (!got) it_release_vfile(no);
    EXPECT_EQ(0, phis_file_no);
    EXPECT_TRUE(ReadFileBytes(path_) == b) << "a refused open writes nothing";
  }
  // The same bytes undamaged open.
  FILE* f = fopen(path_.c_str(), "wb");
  fwrite(good.data(), 1, good.size(), f);
  fclose(f);
  ASSERT_EQ(0, it_close_vfile(Open()));
}

// An entry behind the first KiB is checked when it is read: one that names the record's data file
// but points into the table reads as damage, not as "no such record"; the damage keeps the file's
// open mark at the close, and a data set with fatal damage is not cut to its (untrusted) used area.
TEST_F(VfileTest, DamageMetWhileOpenIsKeptAtTheClose) {
  CreateClosed();
  uint8_t no = Open();
  std::vector<TDref> ids;
  for (int i = 0; i < 40; i++) ids.push_back(Write(no, Bytes(20, uint8_t(i))));
  ASSERT_EQ(0, it_close_vfile(no));
  const uint32_t recno = 35;  // its entry lies behind the first KiB
  uint32_t pos = 5;
  Patch(path_, 770 + 9 * recno + 5, &pos, 4);
  no = Open();
  TDref id = ids[recno - 1];
  ASSERT_EQ(recno, uint32_t(id.RecId.RecNo));
  std::vector<uint8_t> got;
  EXPECT_EQ(BAD_DATA_POS, ReadRec(no, &id, &got));
  TDref other = Ref(recno, 51, 0xFFFF);
  EXPECT_EQ(INV_REC_NUM, ReadRec(no, &other, &got)) << "another data file's reference is none";
  const long size = FileSize(path_);
  EXPECT_EQ(BAD_VFILE, it_close_vfile(no));
  std::vector<uint8_t> b = ReadFileBytes(path_);
  EXPECT_TRUE(b[748 + 5] & BAD_XREF_ST);
  EXPECT_TRUE(b[748 + 4] & FILE_OPEN) << "a damaged file is not marked closed";
  EXPECT_EQ(size, FileSize(path_));

  // A used area's end past the file: the open that makes the file writable refuses it, and the
  // close neither grows the file to that end nor changes its bytes beyond the damage bits.
  CreateClosed();
  no = Open();
  Write(no, Bytes(20, 1));
  ASSERT_EQ(0, it_close_vfile(no));
  uint32_t far_end = 0x70000000;
  Patch(path_, 748 + 10, &far_end, 4);
  const long before = FileSize(path_);
  no = Open(voPseRd);
  it_open_mode = voRdWr;
  EXPECT_EQ(BAD_VFILE, it_vsize_corr(no, false));
  EXPECT_EQ(BAD_VFILE, it_close_vfile(no));
  EXPECT_EQ(before, FileSize(path_));
}

// A block that no entry names is met while the table grows: it is not copied to a new home
// where nothing would refer to it.
TEST_F(VfileTest, RelocationDropsTheCopyOfAnUnreferencedBlock) {
  CreateClosed();
  uint8_t no = Open();
  for (int i = 1; i <= 99; i++) Write(no, Bytes(20, uint8_t(i)));
  ASSERT_EQ(0, it_close_vfile(no));
  // Entry 1 becomes a free slot: the block at 1670 is left without a reference.
  xref_rec fe = {0xFF, 1, 0, 0xFFFFFFFFu};
  Patch(path_, 770 + 9, &fe, 9);
  uint32_t free_xref = 1, rec_num = 98;
  Patch(path_, 748 + 6, &free_xref, 4);
  Patch(path_, 748 + 14, &rec_num, 4);
  std::string err;
  ASSERT_EQ(1, RunChecker(path_, "", nullptr, &err));

  no = Open();
  TDref a = Write(no, Bytes(30, 0x61));  // takes slot 1
  EXPECT_EQ(1u, a.RecId.RecNo);
  TDref b = Write(no, Bytes(30, 0x62));  // grows the table over the block at 1670
  EXPECT_EQ(100u, b.RecId.RecNo);
  EXPECT_EQ(LOST_RECORD_ST, uint32_t(it_get_vfile(no)->xref_info.file_check));
  ASSERT_EQ(0, it_close_vfile(no));
  // Apart from the recorded damage the file is sound: no stray copy of the lost block.
  uint8_t zero = 0;
  Patch(path_, 748 + 5, &zero, 1);
  EXPECT_EQ(0, RunChecker(path_, ""));
}

}  // namespace

namespace {

TEST_F(VfileTest, PutOffEndCorrection) {
  CreateClosed();
  ASSERT_EQ(0, truncate(path_.c_str(), 3000));
  // Opened with the correction put off: nothing happens yet, and nothing may be written.
  uint8_t no = Open(voPseRd);
  pvar_file_param vf = it_get_vfile(no);
  EXPECT_EQ(0u, uint32_t(vf->xref_info.file_check));
  TDref id = Ref(0, 50, 0);
  EXPECT_EQ(ERR_WRITE_PROT, it_write_vrec_id(no, &id, 3, "abc", nullptr, nullptr));
  // Cut = yes (the database was closed cleanly): writable, no damage; the close cuts the file.
  it_open_mode = voRdWr;
  ASSERT_EQ(0, it_vsize_corr(no, true));
  EXPECT_EQ(0u, uint32_t(vf->xref_info.file_check));
  EXPECT_EQ(0, it_write_vrec_id(no, &id, 3, "abc", nullptr, nullptr));
  EXPECT_EQ(0, it_vsize_corr(no, false)) << "only once";
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

}  // namespace

namespace {

// The callback takes write access away (every write fails from then on): the new entry cannot be
// written, so the callback hears of the change being undone and the old record stays.
std::vector<std::pair<uint16_t, uint16_t>> g_proc_sizes;
std::unique_ptr<TFileFault> g_fault;
int ReadOnlyProc(TDref*, uint16_t old_size, void*, uint16_t new_size, void*) {
  g_proc_sizes.push_back({old_size, new_size});
  if (g_proc_sizes.size() == 1)
    g_fault.reset(new TFileFault(TFileOp::Write, 1, EBADF, TFileFault::kFromThenOn));
  return 0;
}

TEST_F(VfileTest, FailedEntryWriteUndoesTheChange) {
  CreateClosed();
  uint8_t no = Open();
  TDref a = Write(no, Bytes(40, 1));
  std::vector<uint8_t> pk(30 + 90, 0x5A);
  g_proc_sizes.clear();
  EXPECT_EQ(XREF_WRITE_ERR, it_change_vrec(no, &a, 30, 90, pk.data(), ReadOnlyProc));
  ASSERT_TRUE(g_fault && g_fault->Fired());
  g_fault.reset();
  ASSERT_EQ(2u, g_proc_sizes.size());
  EXPECT_EQ(std::make_pair(uint16_t(40), uint16_t(90)), g_proc_sizes[0]);
  EXPECT_EQ(std::make_pair(uint16_t(90), uint16_t(40)), g_proc_sizes[1]) << "undone, old and new swapped";
  std::vector<uint8_t> got;
  ASSERT_EQ(0, ReadRec(no, &a, &got));
  EXPECT_EQ(Bytes(40, 1), got);
  EXPECT_EQ(0u, uint32_t(it_get_vfile(no)->xref_info.file_check));
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

TEST_F(VfileTest, RegistryHoldsAtMost255DataSets) {
  std::vector<var_file_param> dummies(256);
  uint8_t no;
  for (int i = 0; i < 255; i++) {
    ASSERT_EQ(0, file_regist(&no, &dummies[i]));
    ASSERT_EQ(i, no);
  }
  EXPECT_EQ(TOO_MANY_FILES, file_regist(&no, &dummies[255]));
  ASSERT_EQ(0, file_unregist(7));
  ASSERT_EQ(0, file_regist(&no, &dummies[255]));
  EXPECT_EQ(7, no) << "the lowest empty slot";
  EXPECT_EQ(INV_FILE_NO, file_unregist(255));
  for (int i = 0; i < 255; i++) ASSERT_EQ(0, file_unregist(uint8_t(i)));
  EXPECT_EQ(0, phis_par_tbl_size);
  EXPECT_EQ(nullptr, phis_par_tbl);
}

}  // namespace

namespace {

// A record block's head names its record: a read takes the block when the stored reference agrees
// with the record's in the unique number or in the record number and data file, and refuses it
// (BAD_RECORD_ID, damage bit BAD_RECORD_ST) only when both differ. The record is far enough into
// the table that the open's check of the first entries does not look at it.
TEST_F(VfileTest, BlockHeadNamesItsRecordByUniqueNumberOrRecordNumber) {
  struct TCase {
    const char* what;
    bool recno_differs, uniq_differs;
  } cases[] = {{"unique number differs", false, true},
               {"record number differs", true, false},
               {"both differ", true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    uint8_t no = Open();
    std::vector<TDref> ids;
    for (int i = 0; i < 40; i++) ids.push_back(Write(no, Bytes(20, uint8_t(i))));
    ASSERT_EQ(0, it_close_vfile(no));
    const TDref& id = ids[35];
    const long head = long(Entry(no, id.RecId.RecNo).file_pos) + long(offsetof(data_rec, long_id));
    TDref stored = id;
    if (c.recno_differs) stored.RecId.RecNo = id.RecId.RecNo + 1;
    if (c.uniq_differs) stored.UniqNum = uint16_t(id.UniqNum + 7);
    Patch(path_, head, &stored, sizeof stored);

    no = Open();
    ASSERT_NE(0xFF, no);
    TDref read_id = id;
    std::vector<uint8_t> got;
    const int err = ReadRec(no, &read_id, &got);
    const bool refused = c.recno_differs && c.uniq_differs;
    EXPECT_EQ(refused ? int(BAD_RECORD_ID) : 0, err);
    EXPECT_EQ(refused ? std::vector<uint8_t>() : Bytes(20, 35), got);
    EXPECT_EQ(refused, (it_get_vfile(no)->xref_info.file_check & BAD_RECORD_ST) != 0);
    it_release_vfile(no);
  }
}

// A data set left open (its open mark on disk) with one byte of the 11th record block zeroed (its
// end tag, or its type in the head): the rebuild at the next writable open keeps every record whose
// block is whole (all behind the damage too), cuts off nothing, never turns the damaged record
// into an empty one (a damaged head answers its read error with its damage bit), and reports what
// it found. A record written afterwards lands on no named block.
TEST_F(VfileTest, RebuildAfterAnUncleanCloseKeepsEveryWholeRecord) {
  struct TCase {
    const char* what;
    long offset;  // from the block's position; -1: its end tag
    bool refused;  // the damaged record's read is refused
  } cases[] = {{"end tag", -1, false}, {"block type", 3, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    uint8_t no = Open();
    std::vector<TDref> ids;
    std::vector<std::vector<uint8_t>> data;
    for (int i = 0; i < 203; i++) {
      data.push_back(Bytes(size_t(40 + i % 70), uint8_t(i)));
      ids.push_back(Write(no, data.back()));
    }
    ASSERT_EQ(0, it_flush_vfile(no));
    ASSERT_EQ(0, it_release_vfile(no));  // as a killed writer leaves it: no clean close
    const long size = FileSize(path_);
    xref_rec e = Entry(no, ids[10].RecId.RecNo);
    const long pos = long(e.file_pos);
    const long at = c.offset < 0 ? pos + 14 + long(e.size) : pos + c.offset;  // room = size here
    uint8_t zero = 0;
    Patch(path_, at, &zero, 1);
    TakeRecoveryNotes();

    no = Open();
    ASSERT_NE(0xFF, no);
    EXPECT_GE(FileSize(path_), size) << "nothing cut off";
    for (size_t i = 0; i < ids.size(); i++) {
      TDref id = ids[i];
      std::vector<uint8_t> got;
      int err = ReadRec(no, &id, &got);
      if (i == 10 && c.refused) {
        EXPECT_EQ(BAD_RECORD_HDR, err);
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(it_get_vfile(no)->xref_info.file_check & BAD_RECORD_ST);
      } else {
        ASSERT_EQ(0, err) << i;
        EXPECT_EQ(data[i], got) << i;
      }
    }
    EXPECT_TRUE(it_get_vfile(no)->xref_info.file_check & LOST_RECORD_ST);
    const uint32_t recs = it_get_vfile(no)->xref_info.rec_num;
    EXPECT_EQ(203u, recs);
    std::vector<std::string> notes = TakeRecoveryNotes();
    ASSERT_EQ(1u, notes.size());
    EXPECT_NE(std::string::npos, notes[0].find("202 records kept, 1 damaged")) << notes[0];
    if (c.refused) {
      it_release_vfile(no);
      continue;
    }
    // New records go to fresh space, never onto a block an entry names.
    std::vector<TDref> more;
    for (int i = 0; i < 20; i++) more.push_back(Write(no, Bytes(300, uint8_t(100 + i))));
    for (size_t i = 0; i < ids.size(); i++) {
      TDref id = ids[i];
      std::vector<uint8_t> got;
      ASSERT_EQ(0, ReadRec(no, &id, &got)) << i;
      EXPECT_EQ(data[i], got) << i;
    }
    for (int i = 0; i < 20; i++) {
      std::vector<uint8_t> got;
      ASSERT_EQ(0, ReadRec(no, &more[size_t(i)], &got));
      EXPECT_EQ(Bytes(300, uint8_t(100 + i)), got);
    }
    it_release_vfile(no);
    TakeRecoveryNotes();
  }
}

}  // namespace

// A record read writes every byte of its buffer: the room asked for before the record is
// cleared and the record follows, whatever the allocator left in the memory (the packet
// allocator of the server does not clear it).
namespace {
void* DirtyAlloc(uint16_t size) {
  void* p = malloc(size ? size : 1);
  if (p) memset(p, 0xC3, size);
  return p;
}
}  // namespace

TEST_F(VfileTest, ReadFillsTheWholeBufferWhateverTheAllocatorLeft) {
  CreateClosed();
  uint8_t no = Open();
  const std::vector<uint8_t> body = Bytes(300, 9);
  TDref a = Write(no, body);
  it_vrec_alloc = DirtyAlloc;
  for (uint16_t prefix : {uint16_t(0), uint16_t(1), uint16_t(16), uint16_t(4000)}) {
    SCOPED_TRACE(prefix);
    uint16_t size = prefix;
    void* data = nullptr;
    ASSERT_EQ(0, it_read_vrec(no, &a, &size, &data));
    ASSERT_NE(nullptr, data);
    ASSERT_EQ(prefix + body.size(), size);
    const uint8_t* b = static_cast<const uint8_t*>(data);
    EXPECT_EQ(std::vector<uint8_t>(prefix, 0), std::vector<uint8_t>(b, b + prefix));
    EXPECT_EQ(body, std::vector<uint8_t>(b + prefix, b + size));
    it_vrec_free(data);
  }
  it_vrec_alloc = def_vrec_alloc;
  ASSERT_EQ(0, it_close_vfile(no));
}

// A salvage that loses records keeps the old file as NAME.damagedN, N the first free number; with
// every name taken it fails and changes nothing: the old file is never written over without its
// copy, and nothing of the new one is left.
TEST_F(VfileTest, SalvageWithEveryAsideNameTakenFailsAndChangesNothing) {
  CreateClosed();
  uint8_t no = Open();
  for (int i = 0; i < 8; i++) Write(no, Bytes(30 + 10 * i, uint8_t(i)));
  ASSERT_EQ(0, it_close_vfile(no));
  ASSERT_EQ(0, truncate(path_.c_str(), FileSize(path_) - 40));  // the last record cut
  const std::vector<uint8_t> damaged = ReadFileBytes(path_);
  // The names as links to a few files (a file takes at most 65000 links on ext4).
  for (int k = 1; k < kSalvageAsideMax; k++) {
    const std::string taken = dir_ + "/taken" + std::to_string(k / 50000);
    if (k % 50000 == 0 || k == 1) ASSERT_TRUE(WriteFileBytes(taken, {1}));
    ASSERT_EQ(0, link(taken.c_str(), (path_ + ".damaged" + std::to_string(k)).c_str())) << k;
  }
  bool ok[256] = {};
  ok[50] = true;
  TVfSalvage s;
  EXPECT_EQ(QVFILE_WRITE_ERR, it_salvage_vfile(path_.c_str(), ok, &s));
  EXPECT_EQ(damaged, ReadFileBytes(path_));
  EXPECT_TRUE(s.aside.empty());
  EXPECT_NE(0, access((path_ + ".salvage").c_str(), F_OK));
  EXPECT_EQ(std::vector<uint8_t>{1}, ReadFileBytes(path_ + ".damaged" + std::to_string(kSalvageAsideMax - 1)));

  // One name free: the old file is kept under it.
  const std::string free_name = path_ + ".damaged777";
  ASSERT_EQ(0, unlink(free_name.c_str()));
  TVfSalvage t;
  ASSERT_EQ(0, it_salvage_vfile(path_.c_str(), ok, &t));
  EXPECT_FALSE(t.lost.empty());
  EXPECT_EQ(free_name, t.aside);
  EXPECT_EQ(damaged, ReadFileBytes(free_name));
  EXPECT_EQ(0, RunChecker(path_, ""));
}
