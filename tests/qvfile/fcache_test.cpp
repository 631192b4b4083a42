// Write cache and file-cache transactions, checked against a byte model of the files.
#include <signal.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <tuple>

#include "file_fault.h"
#include "qvfintent.h"
#include "qvfile_fixture.h"

namespace {

std::vector<std::string> g_calls;
int g_beforeWrResult = 0;
int g_endResult = 0;
bool g_cancelInEnd = false;
int Begin() { g_calls.push_back("begin"); return 0; }
int End() {
  g_calls.push_back("end");
  if (g_cancelInEnd) fc_cancel();
  return g_endResult;
}
int BeforeWr() { g_calls.push_back("beforewr"); return g_beforeWrResult; }
int Back() { g_calls.push_back("back"); return 0; }
void Abort() { g_calls.push_back("abort"); }
void After() { g_calls.push_back("after"); }

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

}  // namespace

class FcacheTest : public FileDirTest {
 protected:
  void SetUp() override {
    FileDirTest::SetUp();
    g_calls.clear();
    g_beforeWrResult = g_endResult = 0;
    g_cancelInEnd = false;
    FcBeginF = Begin;
    FcEndF = End;
    FcBackF = Back;
    FcAbortF = Abort;
    FcAfter = After;
  }
  // A data file with known contents, opened for writing.
  int Make(const std::string& name, const std::vector<uint8_t>& bytes) {
    WriteFileBytes(Path(name), bytes);
    int h = file_open(Path(name).c_str(), FILE_RDWR_EX);
    EXPECT_GE(h, 3);
    return h;
  }
  void WriteAt(int h, uint32_t pos, const std::vector<uint8_t>& b) {
    ASSERT_EQ(file_seek(h, (int32_t)pos, FILE_SETPOS), pos);
    ASSERT_EQ(file_write(h, b.data(), (uint32_t)b.size()), b.size());
    ASSERT_EQ(file_tell(h), pos + b.size());
  }
};

TEST_F(FcacheTest, OverlappingWritesGrowTheHeldItemAndReadsMergeWithTheFile) {
  auto file = Pattern(200, 1);
  int h = Make("a", file);
  ASSERT_EQ(fc_begin(), 0);
  auto w1 = Pattern(10, 100), w2 = Pattern(10, 50);
  WriteAt(h, 100, w1);
  WriteAt(h, 105, w2);
  ASSERT_EQ(FcItemCount(), 1);  // the part past the item continues it
  EXPECT_EQ(FcItem(0)->Pos, 100u);
  EXPECT_EQ(FcItem(0)->Len, 15u);
  std::vector<uint8_t> want(file.begin() + 100, file.begin() + 120);
  std::copy(w1.begin(), w1.end(), want.begin());
  std::copy(w2.begin(), w2.end(), want.begin() + 5);
  EXPECT_EQ(ReadAt(h, 100, 20), want);
  EXPECT_EQ(file_tell(h), 120u);
  EXPECT_EQ(ReadFileBytes(Path("a")), file);  // nothing reached the file yet
  EXPECT_EQ(file_size(h), 200u);
  ASSERT_EQ(fc_end(), 0);
  std::copy(want.begin(), want.end(), file.begin() + 100);
  EXPECT_EQ(ReadFileBytes(Path("a")), file);
}

TEST_F(FcacheTest, SizeChangeCutsHeldData) {
  int h = Make("a", Pattern(100, 3));
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 40, Pattern(20, 9));
  WriteAt(h, 62, Pattern(8, 9));
  ASSERT_EQ(FcItemCount(), 2);
  ASSERT_EQ(file_new_size(h, 50), 1);
  ASSERT_EQ(FcItemCount(), 2);  // the size item, then 40-49
  EXPECT_EQ(FcItem(0)->Type, citSetFileSize);
  EXPECT_EQ(FcItem(0)->Pos, 50u);
  EXPECT_EQ(FcItem(1)->Pos, 40u);
  EXPECT_EQ(FcItem(1)->Len, 10u);
  EXPECT_EQ(ReadAt(h, 45, 20).size(), 5u);  // the file ends at 50 now
  ASSERT_EQ(fc_end(), 0);
  auto want = Pattern(100, 3);
  want.resize(50);
  auto w = Pattern(20, 9);
  std::copy(w.begin(), w.begin() + 10, want.begin() + 40);
  EXPECT_EQ(ReadFileBytes(Path("a")), want);
}

// Random writes, size changes and reads on three files; reads inside the transaction and the
// files after fc_end must equal a plain byte model; after fc_cancel the files are unchanged.
TEST_F(FcacheTest, RandomTransactionsMatchAByteModel) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    bool cancel = round % 4 == 3;
    std::vector<std::vector<uint8_t>> model(3);
    std::vector<int> hs;
    for (int f = 0; f < 3; ++f) {
      model[f] = Pattern(rng() % 3000, (uint8_t)(round + f));
      hs.push_back(Make("f" + std::to_string(f), model[f]));
    }
    auto before = model;
    ASSERT_EQ(fc_begin(), 0);
    int ops = 5 + rng() % 60;
    for (int k = 0; k < ops; ++k) {
      int f = rng() % 3;
      int h = hs[f];
      auto& m = model[f];
      int what = rng() % 10;
      if (what < 6) {
        uint32_t pos = rng() % 4000, n = 1 + rng() % 300;
        auto b = Pattern(n, (uint8_t)rng());
        WriteAt(h, pos, b);
        if (m.size() < pos + n) m.resize(pos + n, 0);
        std::copy(b.begin(), b.end(), m.begin() + pos);
      } else if (what < 8) {
        uint32_t s = rng() % 4200;
        ASSERT_EQ(file_new_size(h, s), 1);
        m.resize(s, 0);
      } else {
        uint32_t pos = rng() % 4200, n = rng() % 500;
        std::vector<uint8_t> want;
        if (pos < m.size()) want.assign(m.begin() + pos, m.begin() + std::min<size_t>(m.size(), pos + n));
        ASSERT_EQ(ReadAt(h, pos, n), want) << "read " << pos << "+" << n;
      }
    }
    if (cancel) {
      EXPECT_EQ(fc_cancel(), errCacheErr);
      EXPECT_EQ(fc_end(), errCacheErr);
    } else {
      ASSERT_EQ(fc_end(), 0);
    }
    for (int f = 0; f < 3; ++f) {
      EXPECT_EQ(ReadFileBytes(Path("f" + std::to_string(f))), cancel ? before[f] : model[f]) << f;
      file_close(hs[f]);
    }
    EXPECT_EQ(MaxCacheItemNum, 200);
  }
}

TEST_F(FcacheTest, HooksRunInOrderOnSuccess) {
  int h = Make("a", Pattern(10, 0));
  FcBeforeWrF = BeforeWr;
  ASSERT_EQ(fc_begin(), 0);
  EXPECT_EQ(fc_state, (TFCState)fcsWRDIS);
  WriteAt(h, 2, {1, 2});
  EXPECT_EQ(file_flush(h), 1);  // only owed inside a transaction
  EXPECT_EQ(ResetFFlushState(h, true), 1);
  ASSERT_EQ(fc_end(), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "beforewr", "after"}));
  EXPECT_EQ(FcBeforeWrF, nullptr);  // cleared once it ran
  EXPECT_EQ(ResetFFlushState(h, false), 0);  // the owed flush was done
  EXPECT_TRUE(fc_state & fcsOFF);
}

TEST_F(FcacheTest, CancelDropsEverythingAndRollsBackOnce) {
  auto file = Pattern(50, 2);
  int h = Make("a", file);
  FcBeforeWrF = BeforeWr;
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 10, {7, 7, 7});
  ASSERT_EQ(file_new_size(h, 20), 1);
  EXPECT_EQ(fc_cancel(), errCacheErr);
  // The rest of the transaction transfers nothing.
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(file_write(h, b, 4), 0u);
  EXPECT_EQ(file_read(h, b, 4), 0u);
  EXPECT_EQ(file_new_size(h, 5), 0);
  EXPECT_EQ(zfile_errno, errCacheErr);
  EXPECT_EQ(file_flush(h), 0);
  EXPECT_EQ(zfile_errno, errCacheErr);
  EXPECT_EQ(fc_cancel(), errCacheErr);  // a second cancel does not roll back again
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "back"}));
  EXPECT_EQ(ReadFileBytes(Path("a")), file);
  EXPECT_NE(FcBeforeWrF, nullptr);  // still pending: the owner runs it in its rollback
}

TEST_F(FcacheTest, RollbackHookWorksOnTheFilesDirectly) {
  static int h;
  h = Make("a", Pattern(10, 0));
  FcBackF = [] {
    g_calls.push_back("back");
    uint8_t b[3];
    file_seek(h, 0, FILE_SETPOS);
    if (file_read(h, b, 3) != 3 || b[0] != Pattern(1, 0)[0]) return 1;  // sees the file, not the held data
    file_seek(h, 0, FILE_SETPOS);
    if (file_write(h, "W", 1) != 1) return 1;
    return file_flush(h) == 1 ? 0 : 1;  // owed, done at the end
  };
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, {0xEE, 0xEE});
  EXPECT_EQ(fc_cancel(), errCacheErr);
  EXPECT_EQ(ResetFFlushState(h, true), 1);
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "back"}));  // not fatal: no abort
  EXPECT_EQ(ReadFileBytes(Path("a"))[0], 'W');
}

TEST_F(FcacheTest, CancelWithoutWriteDisableAnswers137) {
  fc_mode = fcmMinMem;
  int h = Make("a", Pattern(5, 0));
  ASSERT_EQ(fc_begin(), 0);
  EXPECT_EQ(fc_state, (TFCState)fcsON);
  WriteAt(h, 0, {1});
  EXPECT_EQ(fc_cancel(), errCacheCanceled);
  EXPECT_EQ(fc_end(), errCacheCanceled);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "back"}));
  EXPECT_EQ(ReadFileBytes(Path("a")), Pattern(5, 0));
}

TEST_F(FcacheTest, CancelFromTheEndHookEndsTheSameWay) {
  int h = Make("a", Pattern(5, 0));
  g_cancelInEnd = true;
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, {1});
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "back"}));
  EXPECT_EQ(ReadFileBytes(Path("a")), Pattern(5, 0));
}

TEST_F(FcacheTest, NestedTransactionsActOnlyAtTheOutermostLevel) {
  int h = Make("a", Pattern(5, 0));
  ASSERT_EQ(fc_begin(), 0);
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, {9});
  EXPECT_EQ(fc_end(), 0);
  EXPECT_EQ(ReadFileBytes(Path("a")), Pattern(5, 0));
  EXPECT_EQ(fc_deep, 1);
  ASSERT_EQ(fc_end(), 0);
  EXPECT_EQ(ReadFileBytes(Path("a"))[0], 9);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "after"}));

  // An inner cancel ends the whole transaction at once.
  g_calls.clear();
  ASSERT_EQ(fc_begin(), 0);
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 1, {9});
  EXPECT_EQ(fc_cancel(), errCacheErr);
  EXPECT_EQ(fc_end(), 0);  // inner
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(ReadFileBytes(Path("a"))[1], Pattern(5, 0)[1]);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "back"}));

  EXPECT_EQ(fc_end(), errCacheErr);  // an end without a begin
  EXPECT_EQ(fc_deep, 0);
}

TEST_F(FcacheTest, FailedDataWriteIsFatalAndAbortsOnce) {
  int h = Make("a", Pattern(20, 0));
  int h2 = Make("b", Pattern(20, 0));
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, {5, 5});
  WriteAt(h2, 5000, {1, 2, 3});
  // The second file's write fails (the intent file is the first write): the disk is full from
  // then on.
  int r;
  {
    TFileFault full(TFileOp::Write, 3, ENOSPC, TFileFault::kFromThenOn);
    r = fc_end();
    EXPECT_TRUE(full.Fired());
  }
  EXPECT_EQ(r, errCacheErr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "abort", "back"}));
  EXPECT_EQ(fc_state & fcsFATAL, (TFCState)fcsFATAL);
  EXPECT_EQ(ReadFileBytes(Path("a"))[0], 5);  // part of the transaction reached the files
  EXPECT_EQ(ReadFileBytes(Path("b")), Pattern(20, 0));
  // The intent file stayed: the replay finishes the write-out, and goes.
  file_close(h);
  file_close(h2);
  ASSERT_EQ(access(Path(FcIntentFileName()).c_str(), F_OK), 0);
  ASSERT_EQ(FcReplayIntent(dir_.c_str()), 0);
  EXPECT_NE(access(Path(FcIntentFileName()).c_str(), F_OK), 0);
  std::vector<uint8_t> b = ReadFileBytes(Path("b"));
  ASSERT_EQ(b.size(), 5003u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 5000, b.end()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(ReadFileBytes(Path("a"))[1], 5);
}

TEST_F(FcacheTest, RefusalBeforeTheFirstWriteAndFailedSizesAreNotFatal) {
  int h = Make("a", Pattern(20, 0));
  FcBeforeWrF = BeforeWr;
  g_beforeWrResult = errJournal;
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, {5, 5});
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "beforewr", "back"}));
  EXPECT_EQ(ReadFileBytes(Path("a")), Pattern(20, 0));

  // A size change that the OS refuses, every time it is tried.
  g_calls.clear();
  int h2 = Make("b", Pattern(20, 0));
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, {5, 5});
  ASSERT_EQ(file_new_size(h2, 10), 1);
  {
    TFileFault refused(TFileOp::Size, 1, EPERM, TFileFault::kFromThenOn);
    EXPECT_EQ(fc_end(), errCacheErr);
    EXPECT_TRUE(refused.Fired());
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "back"}));
  EXPECT_EQ(ReadFileBytes(Path("a")), Pattern(20, 0));
  EXPECT_EQ(ReadFileBytes(Path("b")), Pattern(20, 0));
}

TEST_F(FcacheTest, FailedBeginHoldsNothingAndWritesNothing) {
  int h = Make("a", Pattern(5, 0));
  FcBeginF = [] { g_calls.push_back("begin"); return (int)OTHER_NDX_ERR; };
  EXPECT_EQ(fc_begin(), OTHER_NDX_ERR);
  EXPECT_EQ(file_write(h, "xx", 2), 0u);
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin"}));
  EXPECT_EQ(ReadFileBytes(Path("a")), Pattern(5, 0));
}

TEST_F(FcacheTest, RunningOutOfCacheMemoryFailsTheTransaction) {
  int h = Make("a", Pattern(5, 0));
  FcHeldLimit = 100;
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, Pattern(60, 1));
  EXPECT_EQ(file_write(h, Pattern(60, 2).data(), 60), 0u);
  EXPECT_EQ(zfile_errno, errCacheErr);
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "back"}));
  EXPECT_EQ(ReadFileBytes(Path("a")), Pattern(5, 0));

  // Without the write-disable mode the held data are written out and the rest goes direct.
  g_calls.clear();
  fc_mode = fcmMinMem;
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, Pattern(60, 1));
  WriteAt(h, 100, Pattern(60, 2));
  EXPECT_EQ(fc_end(), 0);
  auto want = Pattern(160, 0);
  auto a = Pattern(60, 1), b = Pattern(60, 2);
  std::fill(want.begin() + 60, want.begin() + 100, 0);
  std::copy(a.begin(), a.end(), want.begin());
  std::copy(b.begin(), b.end(), want.begin() + 100);
  EXPECT_EQ(ReadFileBytes(Path("a")), want);
}

TEST_F(FcacheTest, TableGrowsPast200ItemsAndShrinksBack) {
  int h = Make("a", {});
  ASSERT_EQ(fc_begin(), 0);
  for (uint32_t i = 0; i < 450; ++i) WriteAt(h, i * 4, {(uint8_t)i, 0xAA});
  EXPECT_EQ(FcItemCount(), 450);
  EXPECT_EQ(MaxCacheItemNum, 600);
  ASSERT_EQ(fc_end(), 0);
  EXPECT_EQ(MaxCacheItemNum, 200);
  auto got = ReadFileBytes(Path("a"));
  ASSERT_EQ(got.size(), 449u * 4 + 2);
  for (uint32_t i = 0; i < 450; ++i) EXPECT_EQ(got[i * 4], (uint8_t)i);
}

// Many items on two files, continuing each other: the table is walked the same in any order of
// asking, and the write-out needs a transfer per run of items, not one per item.
TEST_F(FcacheTest, ItemsThatContinueEachOtherGoOutInFewTransfers) {
  std::vector<uint8_t> a = Pattern(100, 1), b = Pattern(50, 2);
  int ha = Make("a", a), hb = Make("b", b);
  ASSERT_EQ(fc_begin(), 0);
  // In a: 300 pieces of 8 bytes from 1000 on, the even ones first from the back (so that new
  // items land before held ones), then the odd ones, each of which continues the item before it
  // (150 items of 16 bytes, each ending where the next begins); in b: a cut, then a write past
  // the new end.
  a.resize(1000 + 300 * 8, 0);
  for (int k : {0, 1}) {
    for (uint32_t j = 0; j < 150; ++j) {
      uint32_t i = k == 0 ? 2 * (149 - j) : 2 * j + 1;
      auto piece = Pattern(8, (uint8_t)i);
      WriteAt(ha, 1000 + i * 8, piece);
      std::copy(piece.begin(), piece.end(), a.begin() + 1000 + i * 8);
    }
  }
  WriteAt(ha, 10, {9, 9, 9});
  std::fill(a.begin() + 10, a.begin() + 13, 9);
  ASSERT_EQ(file_new_size(hb, 20), 1);
  WriteAt(hb, 30, {7, 7});
  b.resize(32, 0);
  std::fill(b.begin() + 20, b.end(), 0);
  b[30] = b[31] = 7;
  ASSERT_EQ(FcItemCount(), 150 + 1 + 2);
  std::vector<const TCacheItem*> forward, backward(FcItemCount());
  for (int i = 0; i < FcItemCount(); ++i) forward.push_back(FcItem(i));
  for (int i = FcItemCount() - 1; i >= 0; --i) backward[i] = FcItem(i);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(FcItem(FcItemCount()), nullptr);
  EXPECT_EQ(FcItem(-1), nullptr);
  EXPECT_EQ(forward[0]->Pos, 10u);
  for (int i = 1; i < 151; ++i) {
    EXPECT_EQ(forward[i]->Pos, 1000u + (i - 1) * 16);
    EXPECT_EQ(forward[i]->Len, 16u);
  }
  EXPECT_EQ(forward[151]->Type, citSetFileSize);
  EXPECT_EQ(forward[152]->Pos, 30u);
  EXPECT_EQ(ReadAt(ha, 990, 40), std::vector<uint8_t>(a.begin() + 990, a.begin() + 1030));
  TFileOpCounter writes(TFileOp::Write);
  ASSERT_EQ(fc_end(), 0);
  EXPECT_LT(writes.Calls(), 10);  // the intent file, then a few runs
  EXPECT_EQ(ReadFileBytes(Path("a")), a);
  EXPECT_EQ(ReadFileBytes(Path("b")), b);
  file_close(ha);
  file_close(hb);
}

// A write that begins where a held item ends continues that item instead of making a new one:
// in place when the item's bytes are the last ones taken, by a copy when the item is small
// beside the write; never a cut item, a large one, or one that would be copied for a much
// shorter write. Each case: the data items after its writes, reads and the file after fc_end.
TEST_F(FcacheTest, AWriteThatContinuesAnItemGrowsIt) {
  struct TCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // position, length; length 0: size 50
    std::vector<std::pair<uint32_t, uint32_t>> items;   // the data items then
  };
  const std::vector<TCase> cases = {
      {"appended pieces grow in place", {{0, 10}, {10, 20}, {30, 1}}, {{0, 31}}},
      {"a small older item is copied", {{100, 8}, {200, 8}, {108, 8}}, {{100, 16}, {200, 8}}},
      {"overlap and beyond", {{100, 10}, {105, 15}}, {{100, 20}}},
      {"grown up to the next item", {{100, 10}, {120, 10}, {110, 15}}, {{100, 20}, {120, 10}}},
      {"not copied for a short write", {{100, 40}, {2000, 8}, {140, 10}}, {{100, 40}, {140, 10}, {2000, 8}}},
      {"a large item is not copied", {{100, 600}, {2000, 8}, {700, 8}}, {{100, 600}, {700, 8}, {2000, 8}}},
      {"a large item grows in place", {{100, 600}, {700, 8}}, {{100, 608}}},
      {"a cut item is not grown", {{40, 20}, {0, 0}, {50, 5}}, {{40, 10}, {50, 5}}},
      {"not an item before", {{100, 8}, {92, 8}}, {{92, 8}, {100, 8}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = Pattern(3000, 4);
    int h = Make("c", f);
    ASSERT_EQ(fc_begin(), 0);
    uint8_t seed = 20;
    for (auto [pos, len] : c.writes) {
      if (len == 0) {
        ASSERT_EQ(file_new_size(h, 50), 1);
        f.resize(50);
        continue;
      }
      auto b = Pattern(len, seed += 13);
      WriteAt(h, pos, b);
      if (f.size() < pos + len) f.resize(pos + len, 0);
      std::copy(b.begin(), b.end(), f.begin() + pos);
    }
    std::vector<std::pair<uint32_t, uint32_t>> items;
    for (int i = 0; i < FcItemCount(); ++i)
      if (FcItem(i)->Type == citInConvMem) items.emplace_back(FcItem(i)->Pos, FcItem(i)->Len);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(ReadAt(h, 0, 3000), f);
    ASSERT_EQ(fc_end(), 0);
    EXPECT_EQ(ReadFileBytes(Path("c")), f);
    file_close(h);
  }
}

// Random transactions whose writes mostly continue earlier ones (appends, entries written one
// after another, the end of an older item overwritten and gone past), with reads, size changes
// and a cap on the held bytes: the reads and the files after fc_end equal a byte model, the
// table stays ordered and without overlaps, and a write-out cut short after its intent image is
// finished by the replay to the same files.
TEST_F(FcacheTest, ContinuingWritesMatchAByteModelAndReplay) {
  // Files are never cut below the bytes a replay checks (its stamp at 128..159): a file cut
  // there is not replayed but set aside, as after an unclean close.
  constexpr uint32_t kStampEnd = 160;
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const bool cut = round % 3 == 2;
    bool cutShort = false;
    FcHeldLimit = round % 5 == 4 ? 6000 : 0;
    std::vector<std::vector<uint8_t>> model(2);
    std::vector<int> hs;
    for (int f = 0; f < 2; ++f) {
      model[f] = Pattern(kStampEnd + rng() % 5000, (uint8_t)(round + f));
      hs.push_back(Make("g" + std::to_string(f), model[f]));
    }
    const auto before = model;
    g_calls.clear();
    ASSERT_EQ(fc_begin(), 0);
    std::vector<std::pair<uint32_t, uint32_t>> done;  // writes so far (file 0 and 1 alike)
    bool failed = false;
    const int ops = 20 + rng() % 200;
    for (int k = 0; k < ops && !failed; ++k) {
      const int f = rng() % 2;
      auto& m = model[f];
      const int what = rng() % 20;
      if (what < 15) {
        uint32_t pos, n = 1 + (rng() % 4 == 0 ? rng() % 700 : rng() % 24);
        if (done.empty() || what < 3) {
          pos = rng() % 6000;
        } else {
          auto [p, l] = what < 9 ? done.back() : done[rng() % done.size()];
          pos = what < 13 ? p + l : p + l - std::min<uint32_t>(l, 1 + rng() % 4);  // after or over its end
        }
        auto b = Pattern(n, (uint8_t)rng());
        ASSERT_EQ(file_seek(hs[f], (int32_t)pos, FILE_SETPOS), pos);
        if (file_write(hs[f], b.data(), n) != n) {
          failed = true;  // over the cap: the transaction has failed
          break;
        }
        done.emplace_back(pos, n);
        if (m.size() < pos + n) m.resize(pos + n, 0);
        std::copy(b.begin(), b.end(), m.begin() + pos);
      } else if (what < 16) {
        uint32_t s = kStampEnd + rng() % 7000;
        ASSERT_EQ(file_new_size(hs[f], s), 1);
        m.resize(s, 0);
      } else {
        uint32_t pos = rng() % 7000, n = rng() % 800;
        std::vector<uint8_t> want;
        if (pos < m.size()) want.assign(m.begin() + pos, m.begin() + std::min<size_t>(m.size(), pos + n));
        ASSERT_EQ(ReadAt(hs[f], pos, n), want) << "read " << pos << "+" << n;
      }
    }
    // The table: per file ascending, no data item empty or overlapping the one before.
    int lastHandle = -1;
    uint64_t end = 0;
    for (int i = 0; i < FcItemCount() && !failed; ++i) {
      const TCacheItem* it = FcItem(i);
      if (it->Handle != lastHandle) end = 0;
      lastHandle = it->Handle;
      if (it->Type == citSetFileSize) continue;
      ASSERT_GT(it->Len, 0u) << i;
      ASSERT_GE(it->Pos, end) << i;
      end = (uint64_t)it->Pos + it->Len;
    }
    if (failed) {
      EXPECT_EQ(fc_end(), errCacheErr);
      model = before;
    } else if (cut) {
      // The intent image is the first write; the second, the first of the files, fails (none
      // comes when no data are held).
      TFileFault stop(TFileOp::Write, 2, ENOSPC);
      int r = fc_end();
      cutShort = stop.Fired();
      EXPECT_EQ(r, cutShort ? errCacheErr : 0);
    } else {
      ASSERT_EQ(fc_end(), 0);
    }
    for (int f = 0; f < 2; ++f) file_close(hs[f]);
    if (cutShort) {
      ASSERT_EQ(FcReplayIntent(dir_.c_str()), 0);
    }
    for (int f = 0; f < 2; ++f) EXPECT_EQ(ReadFileBytes(Path("g" + std::to_string(f))), model[f]) << f;
  }
  FcHeldLimit = 0;
}

// Small items scattered over a table (entries a few bytes apart) go out as one span over the
// file's own bytes; an item a whole untouched page away goes alone; a span that passes the file's
// end goes item by item (the bytes between stay a hole of zeros). The files equal a byte model.
TEST_F(FcacheTest, ScatteredSmallItemsGoOutAsOneSpanOverTheFilesBytes) {
  std::vector<uint8_t> f = Pattern(40000, 5);
  int h = Make("s", f);
  ASSERT_EQ(fc_begin(), 0);
  auto put = [&](uint32_t pos, const std::vector<uint8_t>& b) {
    WriteAt(h, pos, b);
    if (f.size() < pos + b.size()) f.resize(pos + b.size(), 0);
    std::copy(b.begin(), b.end(), f.begin() + pos);
  };
  for (uint32_t i = 0; i < 200; ++i) put(1000 + 40 * (199 - i), Pattern(9, uint8_t(i)));  // 31-byte gaps
  put(30000, Pattern(9, 77));                                                           // pages away
  for (uint32_t pos : {39995u, 40100u, 40200u, 40300u}) put(pos, Pattern(9, uint8_t(pos)));  // past the end
  ASSERT_EQ(FcItemCount(), 205);
  TFileOpCounter writes(TFileOp::Write);
  ASSERT_EQ(fc_end(), 0);
  EXPECT_LE(writes.Calls(), 2 + 1 + 1 + 4 + 2);  // the image and its emptying, the span, the lone item, 4
  EXPECT_EQ(ReadFileBytes(Path("s")), f);
  file_close(h);
}

// Runs of items go out from the intent image's records (in pieces of at most 1 MB), or, when the
// image was too large to be kept (over 32 MB), put together from the items: the same bytes.
TEST_F(FcacheTest, LongRunsGoOutWhetherTheImageIsKeptOrNot) {
  for (uint32_t total : {uint32_t(2) << 20, uint32_t(33) << 20}) {
    SCOPED_TRACE(total);
    int h = Make("r", {});
    std::vector<uint8_t> want(total);
    ASSERT_EQ(fc_begin(), 0);
    for (uint32_t at = 0; at < total; at += 4000) {
      auto piece = Pattern(std::min<uint32_t>(4000, total - at), uint8_t(at / 4000));
      WriteAt(h, at, piece);
      std::copy(piece.begin(), piece.end(), want.begin() + at);
    }
    TFileOpCounter writes(TFileOp::Write);
    ASSERT_EQ(fc_end(), 0);
    EXPECT_LE(writes.Calls(), 2 + int(total >> 20) + 2);  // the image and its emptying, pieces of ~1 MB
    EXPECT_EQ(ReadFileBytes(Path("r")), want);
    file_close(h);
  }
}

// A write-out cut short by a full disk keeps its image for the replay: a later transaction of the
// same process (the disk has room again) writes nothing out, since its image would take the cut
// one's place and the replay would leave the files torn. After the replay the process writes out
// again.
TEST_F(FcacheTest, AWriteOutCutShortKeepsItsImageFromLaterTransactions) {
  int h = Make("a", Pattern(20, 0));
  int h2 = Make("b", Pattern(20, 0));
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, {5, 5});
  WriteAt(h2, 5000, {1, 2, 3});
  {
    TFileFault full(TFileOp::Write, 3, ENOSPC, TFileFault::kFromThenOn);
    ASSERT_EQ(fc_end(), errCacheErr);
    ASSERT_TRUE(full.Fired());
  }
  ASSERT_EQ(fc_state & fcsFATAL, (TFCState)fcsFATAL);
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 10, {9, 9});
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(ReadFileBytes(Path("a"))[10], Pattern(20, 0)[10]) << "a later transaction wrote out";
  file_close(h);
  file_close(h2);
  ASSERT_EQ(FcReplayIntent(dir_.c_str()), 0);
  std::vector<uint8_t> b = ReadFileBytes(Path("b"));
  ASSERT_EQ(b.size(), 5003u) << "the replay did not finish the cut write-out";
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 5000, b.end()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(ReadFileBytes(Path("a"))[1], 5);
  // Replayed: the next transaction writes out.
  h = file_open(Path("a").c_str(), FILE_RDWR_EX);
  ASSERT_GE(h, 3);
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 10, {9, 9});
  EXPECT_EQ(fc_end(), 0);
  EXPECT_EQ(ReadFileBytes(Path("a"))[10], 9);
  file_close(h);
}

// A write that fails inside a run of items is fatal like any failed data write; the replay
// finishes the run.
TEST_F(FcacheTest, FailedWriteOfARunIsFatalAndTheReplayFinishesIt) {
  int h = Make("a", Pattern(20, 0));
  std::vector<uint8_t> want = Pattern(20, 0);
  ASSERT_EQ(fc_begin(), 0);
  want.resize(20 + 64 * 1000, 0);
  for (uint32_t i = 0; i < 64; ++i) {
    auto piece = Pattern(1000, (uint8_t)(i + 3));
    WriteAt(h, 20 + i * 1000, piece);
    std::copy(piece.begin(), piece.end(), want.begin() + 20 + i * 1000);
  }
  int r;
  {
    TFileFault full(TFileOp::Write, 2, ENOSPC);  // the intent file is the first write
    r = fc_end();
    EXPECT_TRUE(full.Fired());
  }
  EXPECT_EQ(r, errCacheErr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "abort", "back"}));
  EXPECT_EQ(ReadFileBytes(Path("a")), Pattern(20, 0));
  file_close(h);
  ASSERT_EQ(FcReplayIntent(dir_.c_str()), 0);
  EXPECT_EQ(ReadFileBytes(Path("a")), want);
}

TEST_F(FcacheTest, NoSysFlushLeavesTheFlushesOwed) {
  fc_mode = fcmUserCache | fcmNoSysFlush;
  int h = Make("a", Pattern(5, 0));
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, {1});
  ASSERT_EQ(fc_end(), 0);
  EXPECT_EQ(g_calls.back(), "after");
  EXPECT_EQ(ResetFFlushState(h, true), 1);
  EXPECT_EQ(ExecAllSuspendFlush(), 0);
  EXPECT_EQ(ResetFFlushState(h, false), 0);
  EXPECT_EQ(CloseFileCache(), 0);
  ASSERT_EQ(fc_begin(), 0);
  EXPECT_EQ(CloseFileCache(), errCacheRunning);
  EXPECT_EQ(fc_end(), 0);
}

// A file closed while the transaction holds changes for it: its handle number goes to the next
// open, so those changes can never be written out; the transaction fails and no file is touched.
// Closing a file with nothing held leaves the transaction alone.
TEST_F(FcacheTest, ClosingAFileWithHeldChangesFailsTheTransaction) {
  int h = Make("a", Pattern(20, 0));
  WriteFileBytes(Path("r"), Pattern(8, 4));
  ASSERT_EQ(fc_begin(), 0);
  int r = file_open(Path("r").c_str(), FILE_RD);
  ASSERT_GE(r, 3);
  EXPECT_EQ(ReadAt(r, 0, 8), Pattern(8, 4));
  ASSERT_EQ(file_close(r), 1);
  WriteAt(h, 0, {5, 5});
  ASSERT_EQ(fc_end(), 0);
  EXPECT_EQ(ReadFileBytes(Path("a"))[0], 5);

  for (bool sizeOnly : {false, true}) {
    SCOPED_TRACE(sizeOnly);
    g_calls.clear();
    WriteFileBytes(Path("a"), Pattern(20, 0));
    ASSERT_EQ(fc_begin(), 0);
    if (sizeOnly) {
      ASSERT_EQ(file_new_size(h, 3), 1);
    } else
      WriteAt(h, 0, {5, 5});
    ASSERT_EQ(file_close(h), 1);
    int h2 = Make("b", Pattern(20, 1));
    ASSERT_EQ(h2, h);  // the closed handle's number, now another file
    EXPECT_EQ(fc_end(), errCacheErr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "back"}));
    EXPECT_EQ(ReadFileBytes(Path("a")), Pattern(20, 0));
    EXPECT_EQ(ReadFileBytes(Path("b")), Pattern(20, 1));
    file_close(h2);
    h = file_open(Path("a").c_str(), FILE_RDWR_EX);
  }
}

// The size items are set before the data. When one of them, or the step before the first data
// write, fails after a file has already been cut, the rollback cannot bring the lost bytes back:
// the failure is fatal. A failure after growing files only stays an ordinary one.
TEST_F(FcacheTest, FailedSizeChangeAfterAFileWasCutIsFatal) {
  for (uint32_t newSize : {10u, 500u}) {
    SCOPED_TRACE(newSize);
    g_calls.clear();
    int h = Make("a", Pattern(100, 0));
    int h2 = Make("b", Pattern(100, 0));
    ASSERT_EQ(fc_begin(), 0);
    ASSERT_EQ(file_new_size(h, newSize), 1);
    ASSERT_EQ(file_new_size(h2, 10), 1);
    {
      // The second file's size change fails, and so does the cache's second try.
      TFileFault fail(TFileOp::Size, 2, EIO, TFileFault::kFromThenOn);
      EXPECT_EQ(fc_end(), errCacheErr);
      EXPECT_TRUE(fail.Fired());
    }
    if (newSize < 100) {
      EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "abort", "back"}));
      EXPECT_EQ(fc_state & fcsFATAL, (TFCState)fcsFATAL);
    } else {
      EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "back"}));
      EXPECT_EQ(fc_state & fcs_FATAL, 0u);
    }
    file_close(h2);
    file_close(h);
    // A write-out cut short is finished before this process writes out again.
    if (newSize < 100) { ASSERT_EQ(FcReplayIntent(dir_.c_str()), 0); }
  }
}

TEST_F(FcacheTest, RefusalBeforeTheFirstWriteAfterAFileWasCutIsFatal) {
  int h = Make("a", Pattern(100, 0));
  FcBeforeWrF = BeforeWr;
  g_beforeWrResult = errJournal;
  ASSERT_EQ(fc_begin(), 0);
  ASSERT_EQ(file_new_size(h, 10), 1);
  WriteAt(h, 0, {5, 5});
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"begin", "end", "beforewr", "abort", "back"}));
  EXPECT_EQ(ReadFileBytes(Path("a")).size(), 10u);
}

// The intent file stays open between transactions and is written in place; it still is the file
// under its name that a transaction writes when the name was removed (by a replay) or replaced
// in between: a write-out cut short is then finished by the replay of that name.
TEST_F(FcacheTest, IntentFileFollowsItsNameBetweenTransactions) {
  enum { kKept, kRemoved, kReplaced };
  for (int change : {kKept, kRemoved, kReplaced}) {
    SCOPED_TRACE(change);
    FcResetForTests();  // the previous round ended fatal
    FcBeginF = Begin;
    FcEndF = End;
    FcBackF = Back;
    FcAbortF = Abort;
    FcAfter = After;
    const std::string intent = Path(FcIntentFileName());
    int h = Make("a", Pattern(20, 0));
    int h2 = Make("b", Pattern(20, 0));
    ASSERT_EQ(fc_begin(), 0);
    WriteAt(h, 0, {1});
    ASSERT_EQ(fc_end(), 0);
    // Emptied: the name stays, and the file holds no run (its first magic is cleared).
    std::vector<uint8_t> left = ReadFileBytes(intent);
    EXPECT_TRUE(left.size() < 8 || std::memcmp(left.data(), "VKFCINT", 7) != 0);
    {
      // A second transaction opens nothing of its own.
      TFileOpCounter opens(TFileOp::Open);
      ASSERT_EQ(fc_begin(), 0);
      WriteAt(h, 1, {2});
      ASSERT_EQ(fc_end(), 0);
      EXPECT_EQ(opens.Calls(), 0);
    }
    if (change == kRemoved) {
      ASSERT_EQ(unlink(intent.c_str()), 0);
    }
    if (change == kReplaced) {
      // Another file of the same name, longer than the next transaction's intent.
      WriteFileBytes(Path("other"), Pattern(4000, 9));
      ASSERT_EQ(rename(Path("other").c_str(), intent.c_str()), 0);
    }
    ASSERT_EQ(fc_begin(), 0);
    WriteAt(h, 0, {5, 5});
    WriteAt(h2, 100, {1, 2, 3});
    {
      TFileFault full(TFileOp::Write, 3, ENOSPC, TFileFault::kFromThenOn);
      EXPECT_EQ(fc_end(), errCacheErr);
      EXPECT_TRUE(full.Fired());
    }
    EXPECT_EQ(fc_state & fcsFATAL, (TFCState)fcsFATAL);
    file_close(h);
    file_close(h2);
    EXPECT_EQ(ReadFileBytes(Path("b")), Pattern(20, 0));
    ASSERT_EQ(FcReplayIntent(dir_.c_str()), 0);
    EXPECT_NE(access(intent.c_str(), F_OK), 0);
    std::vector<uint8_t> b = ReadFileBytes(Path("b"));
    ASSERT_EQ(b.size(), 103u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 100, b.end()), (std::vector<uint8_t>{1, 2, 3}));
    std::vector<uint8_t> a = ReadFileBytes(Path("a"));
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(a[1], 5);
  }
}

// A process that has ended but is not reaped yet (a zombie) has closed its files: the intent file
// it left is replayed, as that of a process that is gone.
TEST_F(FcacheTest, IntentFileOfAnEndedUnreapedProcessIsReplayed) {
  int h = Make("a", Pattern(20, 0));
  int h2 = Make("b", Pattern(20, 0));
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 0, {5, 5});
  WriteAt(h2, 100, {1, 2, 3});
  {
    TFileFault full(TFileOp::Write, 3, ENOSPC, TFileFault::kFromThenOn);
    EXPECT_EQ(fc_end(), errCacheErr);
  }
  file_close(h);
  file_close(h2);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  // Wait (bounded) until the child has ended; it stays unreaped.
  std::string state;
  for (int i = 0; i < 400 && state != "Z"; i++) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = all.rfind(')');
    state = p != std::string::npos && p + 2 < all.size() ? all.substr(p + 2, 1) : "";
    if (state != "Z") usleep(5000);
  }
  const std::string theirs = Path("fcintent-" + std::to_string(pid) + ".fci");
  ASSERT_EQ(rename(Path(FcIntentFileName()).c_str(), theirs.c_str()), 0);
  EXPECT_EQ(state, "Z");
  EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
  EXPECT_NE(access(theirs.c_str(), F_OK), 0);
  EXPECT_EQ(ReadFileBytes(Path("b")).size(), 103u);
  int status = 0;
  waitpid(pid, &status, 0);
}

namespace {

// The name an intent file of a process that is gone would have: a child that ended and was reaped.
std::string GoneIntentName() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return "fcintent-" + std::to_string(pid) + ".fci";
}

}  // namespace

class IntentRunTest : public FcacheTest {
 protected:
  void SetUp() override {
    FcacheTest::SetUp();
    zfile_sync = 1;
    fc_mode |= fcmNoSysFlush;  // the server's delayed flushing
  }
  // What a power loss could leave when nothing was forced since `before`: the data file as it was
  // and the intent file as it is now (taken over by a process that is gone). Replays that and
  // returns the data file's bytes; the intent file itself stays as it is.
  std::vector<uint8_t> ReplayOver(const std::string& name, const std::vector<uint8_t>& before) {
    std::vector<uint8_t> now = ReadFileBytes(Path(name));
    WriteFileBytes(Path(name), before);
    WriteFileBytes(Path(GoneIntentName()), ReadFileBytes(Path(FcIntentFileName())));
    EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
    std::vector<uint8_t> got = ReadFileBytes(Path(name));
    WriteFileBytes(Path(name), now);
    return got;
  }
  void Tx(int h, uint32_t pos, const std::vector<uint8_t>& b) {
    ASSERT_EQ(fc_begin(), 0);
    WriteAt(h, pos, b);
    ASSERT_EQ(fc_end(), 0);
  }
};

// Without a forcing at each transaction's end the run keeps every transaction's image until the
// owner's flush has forced the files: replayed over the files as they were, it gives the files
// after the last transaction, whatever bytes the transactions wrote over each other.
TEST_F(IntentRunTest, EveryTransactionStaysInTheRunUntilTheFilesAreForced) {
  const std::vector<uint8_t> before = Pattern(40, 0);
  int h = Make("a", before);
  Tx(h, 0, {1, 1, 1});
  Tx(h, 0, {2, 2});
  Tx(h, 50, {7});  // grows the file
  Tx(h, 0, {3});
  std::vector<uint8_t> after = before;
  after.resize(51, 0);
  after[0] = 3, after[1] = 2, after[2] = 1, after[50] = 7;
  ASSERT_EQ(ReadFileBytes(Path("a")), after);
  EXPECT_EQ(ReplayOver("a", before), after);
  // This process's own pending run is no failed write-out: a replay of the directory leaves it.
  EXPECT_EQ(access(Path(FcIntentFileName()).c_str(), F_OK), 0);

  {
    TFileOpCounter syncs(TFileOp::Sync);
    ASSERT_EQ(ExecAllSuspendFlush(), 0);
    EXPECT_EQ(syncs.Calls(), 2);  // the data file, then the emptied run
  }
  // The files are forced: the run is gone, a replay changes nothing.
  EXPECT_EQ(ReplayOver("a", before), before);
  // The next run starts over at the file's start, from the file as the flush forced it.
  const std::vector<uint8_t> forced = after;
  Tx(h, 1, {4});
  after[1] = 4;
  EXPECT_EQ(ReplayOver("a", forced), after);
  file_close(h);
}

// An image of an earlier, longer run that stands where the next image of a new run would start is
// no part of the new run: the run value and the numbers tell.
TEST_F(IntentRunTest, ImagesOfAnEarlierRunAreNotReplayed) {
  const std::vector<uint8_t> before = Pattern(40, 0);
  int h = Make("a", before);
  Tx(h, 0, {1, 1});
  Tx(h, 10, {2, 2});
  Tx(h, 20, {3, 3});
  ASSERT_EQ(ExecAllSuspendFlush(), 0);
  Tx(h, 0, {5, 5});  // an image of the same size as the first one of the earlier run
  std::vector<uint8_t> want = before;
  want[0] = want[1] = 5;
  EXPECT_EQ(ReplayOver("a", before), want);
  file_close(h);
}

// A file of the run that is closed before the owner's flush is forced at its close (the flush
// can no longer reach it); the close of the run's last open file empties the run, so that what a
// close writes of the file's own state is never taken back by a replay. A close that cannot force
// its file keeps the run for the replay.
TEST_F(IntentRunTest, FilesOfTheRunAreForcedAtTheirCloseAndTheLastCloseEmptiesIt) {
  const std::vector<uint8_t> before = Pattern(40, 0);
  int h = Make("a", before);
  int h2 = Make("b", before);
  Tx(h, 0, {1});
  Tx(h2, 0, {2});
  {
    TFileOpCounter syncs(TFileOp::Sync);
    file_close(h);
    EXPECT_EQ(syncs.Calls(), 1);
  }
  std::vector<uint8_t> want = before;
  want[0] = 2;
  EXPECT_EQ(ReplayOver("b", before), want);  // "b" still open: the run stays
  file_close(h2);
  EXPECT_EQ(ReplayOver("b", before), before);
  EXPECT_EQ(ReplayOver("a", before), before);

  h = file_open(Path("a").c_str(), FILE_RDWR_EX);
  ASSERT_GE(h, 3);
  Tx(h, 5, {9});
  {
    TFileFault eio(TFileOp::Sync, 1, EIO);
    file_close(h);
    EXPECT_TRUE(eio.Fired());
  }
  EXPECT_NE(ExecAllSuspendFlush(), 0);  // the run cannot be settled
  // No transaction writes out until the replay.
  h2 = Make("c", before);
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h2, 0, {7});
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(ReadFileBytes(Path("c")), before);
  file_close(h2);
  std::vector<uint8_t> forced = ReadFileBytes(Path("a"));
  forced[5] = 5 * 7;  // as "a" was before the last transaction
  WriteFileBytes(Path("a"), forced);
  EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);  // this process's own run, kept for the replay
  EXPECT_EQ(ReadFileBytes(Path("a"))[5], 9);
  EXPECT_NE(access(Path(FcIntentFileName()).c_str(), F_OK), 0);
}

// A write-out refused before any byte reached a file takes only its own image out of the run.
TEST_F(IntentRunTest, ARefusedWriteOutLeavesTheEarlierImages) {
  const std::vector<uint8_t> before = Pattern(40, 0);
  int h = Make("a", before);
  Tx(h, 0, {1});
  Tx(h, 1, {2});
  FcBeforeWrF = BeforeWr;
  g_beforeWrResult = 1;
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 2, {3});
  EXPECT_NE(fc_end(), 0);
  std::vector<uint8_t> want = before;
  want[0] = 1, want[1] = 2;
  EXPECT_EQ(ReadFileBytes(Path("a")), want);
  EXPECT_EQ(ReplayOver("a", before), want);
  file_close(h);
}

// A run that reaches its limit is settled at once: the files are forced and the run starts over,
// so the intent file stays near the limit whatever the owner does.
TEST_F(IntentRunTest, ARunAtItsLimitIsSettledByTheWriteCache) {
  int h = Make("a", {});
  std::vector<uint8_t> big(1 << 20, 0x5A);
  for (uint32_t i = 0; i < kIntentRunLimit / big.size() + 2; i++) Tx(h, i * uint32_t(big.size()), big);
  struct stat st;
  ASSERT_EQ(stat(Path(FcIntentFileName()).c_str(), &st), 0);
  EXPECT_LE(st.st_size, off_t(kIntentRunLimit + 2 * big.size()));
  // The run holds only the transactions since it started over (the settling after the eighth
  // image, when the file had 8 MB): replayed over the file as it was then, with its first bytes
  // (before the stamp) zeroed, it gives the whole file and leaves those bytes alone.
  std::vector<uint8_t> then = ReadFileBytes(Path("a"));
  ASSERT_EQ(then.size(), 10u << 20);
  then.resize(8u << 20);
  std::fill(then.begin(), then.begin() + 128, 0);
  std::vector<uint8_t> got = ReplayOver("a", then);
  ASSERT_EQ(got.size(), ReadFileBytes(Path("a")).size());
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 0x5A);
  file_close(h);
}

// The intent file's name led to another file by the owner's flush (a copy of it put in its place):
// the settling empties the run of the file under the name, so a later open replays nothing.
TEST_F(IntentRunTest, SettlingEmptiesTheRunOfAReplacedIntentFile) {
  const std::vector<uint8_t> before = Pattern(40, 0);
  int h = Make("a", before);
  Tx(h, 0, {1, 1});
  Tx(h, 10, {2});
  const std::string intent = Path(FcIntentFileName());
  WriteFileBytes(intent + ".copy", ReadFileBytes(intent));
  ASSERT_EQ(rename((intent + ".copy").c_str(), intent.c_str()), 0);
  ASSERT_EQ(ExecAllSuspendFlush(), 0);
  const std::vector<uint8_t> f = ReadFileBytes(intent);
  ASSERT_GE(f.size(), 8u);
  EXPECT_TRUE(std::all_of(f.begin(), f.begin() + 8, [](uint8_t b) { return b == 0; }))
      << "the run under the name emptied";
  EXPECT_EQ(ReplayOver("a", before), before);
  file_close(h);
}

// The settling forced the files but could not clear the run (its forcing failed after the magic
// was cleared): no later transaction writes out behind the cleared magic, where no replay would
// find its image; the replay then clears the run and the writes go on.
TEST_F(IntentRunTest, ARunWhoseClearingFailedTakesNoMoreImages) {
  const std::vector<uint8_t> before = Pattern(40, 0);
  int h = Make("a", before);
  Tx(h, 0, {1});
  Tx(h, 1, {2});
  {
    TFileFault eio(TFileOp::Sync, 2, EIO);  // the data file's forcing passes, the run's fails
    EXPECT_NE(ExecAllSuspendFlush(), 0);
    EXPECT_TRUE(eio.Fired());
  }
  const std::vector<uint8_t> forced = ReadFileBytes(Path("a"));
  ASSERT_EQ(fc_begin(), 0);
  WriteAt(h, 5, {9});
  EXPECT_EQ(fc_end(), errCacheErr);
  EXPECT_EQ(ReadFileBytes(Path("a")), forced);
  file_close(h);
  EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
  EXPECT_EQ(ReadFileBytes(Path("a")), forced);
  h = file_open(Path("a").c_str(), FILE_RDWR_EX);
  ASSERT_GE(h, 3);
  Tx(h, 5, {9});
  std::vector<uint8_t> want = forced;
  want[5] = 9;
  EXPECT_EQ(ReplayOver("a", forced), want);
  file_close(h);
}

namespace {

// CRC-32C bit by bit, the oracle of the intent file's checksum.
uint32_t BitwiseCrc32c(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

}  // namespace

// Both ways of computing the checksum agree with the oracle and with the check value of CRC-32C,
// at every length around the 8-byte steps, and taken in pieces.
TEST(IntentCrc, BothWaysAgreeWithTheBitwiseOracle) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(BitwiseCrc32c(check, sizeof check), 0xE3069283u);
  std::vector<uint8_t> b = Pattern(300, 11);
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 299, 300}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(FcCrc32c(b.data(), n), BitwiseCrc32c(b.data(), n));
    EXPECT_EQ(FcCrc32c(b.data(), n, true), BitwiseCrc32c(b.data(), n));
    EXPECT_EQ(FcCrc32c(b.data() + 3, n > 3 ? n - 3 : 0), BitwiseCrc32c(b.data() + 3, n > 3 ? n - 3 : 0));
  }
  // Taken piece by piece (each piece's CRC from the one before), at random cuts: the CRC of the
  // whole, both ways.
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    size_t at = 0;
    uint32_t c = 0, p = 0;
    while (at < b.size()) {
      size_t n = std::min(b.size() - at, size_t(rng() % 40));
      c = FcCrc32c(b.data() + at, n, false, c);
      p = FcCrc32c(b.data() + at, n, true, p);
      at += n;
    }
    ASSERT_EQ(c, BitwiseCrc32c(b.data(), b.size()));
    ASSERT_EQ(p, c);
  }
}

// The image of the layout's example: a size change, then two held writes that continue each other
// (one record), the file table (the path relative to the intent file's directory, the length and
// stamp the file had), then the CRC and the end mark.
TEST_F(FcacheTest, IntentImageIsLaidOutAsDocumented) {
  zfile_sync = 1;
  fc_mode |= fcmNoSysFlush;  // the image stays in the file after the transaction
  std::vector<uint8_t> before = Pattern(2048, 0);
  int h = Make("a.dbf", before);
  ASSERT_EQ(fc_begin(), 0);
  ASSERT_EQ(file_new_size(h, 4096), 1);
  WriteAt(h, 1670, {'a', 'b'});
  WriteAt(h, 1672, {'c'});
  ASSERT_EQ(fc_end(), 0);
  auto u32 = [](std::vector<uint8_t>* v, uint32_t x) {
    for (int i = 0; i < 4; i++) v->push_back(uint8_t(x >> (8 * i)));
  };
  std::vector<uint8_t> want = {'V', 'K', 'F', 'C', 'I', 'N', 'T', '3', 0, 0, 0, 0, 0, 0, 0, 0};
  u32(&want, 1);  // the first image of its run
  u32(&want, 2);  // two records
  want.resize(want.size() + 24);  // the writer's boot and start time, checked below
  u32(&want, uint32_t(getpid()));
  u32(&want, 0);
  want.insert(want.end(), {1, 0, 0});
  u32(&want, 4096);  // the smallest size set in the transaction
  u32(&want, 4096);
  want.insert(want.end(), {2, 0, 0});
  u32(&want, 1670);
  u32(&want, 3);
  want.insert(want.end(), {'a', 'b', 'c'});
  want.insert(want.end(), {1, 0, 5, 0, 'a', '.', 'd', 'b', 'f'});
  u32(&want, 2048);
  want.insert(want.end(), before.begin() + 128, before.begin() + 160);
  std::vector<uint8_t> got = ReadFileBytes(Path(FcIntentFileName()));
  ASSERT_EQ(got.size(), want.size() + 12);
  std::copy(got.begin() + 8, got.begin() + 16, want.begin() + 8);  // the run value
  std::copy(got.begin() + 24, got.begin() + 48, want.begin() + 24);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + long(want.size())), want);
  // The writer: this boot's id and this process's start time (field 22 of its stat line).
  std::ifstream bootf("/proc/sys/kernel/random/boot_id");
  std::string boot;
  bootf >> boot;
  std::string hex;
  for (int i = 24; i < 40; i++) {
    char x[3];
    std::snprintf(x, sizeof x, "%02x", got[size_t(i)]);
    hex += x;
    if (hex.size() == 8 || hex.size() == 13 || hex.size() == 18 || hex.size() == 23) hex += '-';
  }
  EXPECT_EQ(hex, boot);
  std::ifstream statf("/proc/self/stat");
  std::string line((std::istreambuf_iterator<char>(statf)), std::istreambuf_iterator<char>());
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22; i++) fields >> f;
  uint64_t start = 0;
  for (int i = 7; i >= 0; i--) start = start << 8 | got[size_t(40 + i)];
  EXPECT_EQ(std::to_string(start), f);
  uint32_t crc = BitwiseCrc32c(got.data(), want.size());
  std::vector<uint8_t> tail;
  u32(&tail, crc);
  tail.insert(tail.end(), {'V', 'K', 'F', 'C', 'E', 'N', 'D', '1'});
  EXPECT_EQ(std::vector<uint8_t>(got.end() - 12, got.end()), tail);
  file_close(h);
}

// An image of many items (short ones copied into it, long ones written from where they are held,
// more than one write takes as pieces) against a model of the layout built here from what the
// transaction wrote: sizes first, then per file (in handle order) records of data that continue
// each other joined, the file table in the order the files are met, the CRC and the end mark.
// The files after the write-out equal byte models.
TEST_F(FcacheTest, IntentImageOfManyItemsMatchesAModelOfTheLayout) {
  zfile_sync = 1;
  fc_mode |= fcmNoSysFlush;  // the image stays in the file after the transaction
  std::mt19937 rng(777);
  // Written in file order (items held one after another, records apart) and in no order; each
  // transaction in a directory of its own (its own intent file).
  for (const char* sub : {"inorder", "shuffled"}) {
    SCOPED_TRACE(sub);
    ASSERT_EQ(mkdir(Path(sub).c_str(), 0700), 0);
    auto name = [&](const char* n) { return std::string(sub) + "/" + n; };
    std::vector<uint8_t> a = Pattern(400000, 3), b = Pattern(5000, 4);
    const std::vector<uint8_t> a0 = a, b0 = b;
    int ha = Make(name("a.dbf"), a), hb = Make(name("b.ndx"), b);
    ASSERT_LT(ha, hb);
    struct TPieceW {
      int h;
      uint32_t pos;
      std::vector<uint8_t> bytes;
    };
    std::vector<TPieceW> pieces;
    for (uint32_t pos = 0, i = 0; i < 1500; ++i) {
      uint32_t gap = rng() % 3 == 0 ? 0 : 1 + rng() % 50;
      uint32_t len = rng() % 2 ? 1 + rng() % 40 : 256 + rng() % 600;
      pieces.push_back({ha, pos + gap, Pattern(len, uint8_t(rng()))});
      pos += gap + len;
    }
    for (uint32_t at : {6000u, 6100u, 7000u})
      pieces.push_back({hb, at, Pattern(at == 6000 ? 100 : 300, uint8_t(at))});
    if (sub[0] == 's') std::shuffle(pieces.begin(), pieces.end(), rng);
    ASSERT_EQ(fc_begin(), 0);
    ASSERT_EQ(file_new_size(hb, 8000), 1);
    b.resize(8000, 0);
    for (const TPieceW& p : pieces) {
      WriteAt(p.h, p.pos, p.bytes);
      std::vector<uint8_t>& m = p.h == ha ? a : b;
      if (m.size() < p.pos + p.bytes.size()) m.resize(p.pos + p.bytes.size(), 0);
      std::copy(p.bytes.begin(), p.bytes.end(), m.begin() + p.pos);
    }
    ASSERT_EQ(fc_end(), 0);
    EXPECT_EQ(ReadFileBytes(Path(name("a.dbf"))), a);
    EXPECT_EQ(ReadFileBytes(Path(name("b.ndx"))), b);

    auto u32 = [](std::vector<uint8_t>* v, uint32_t x) {
      for (int i = 0; i < 4; i++) v->push_back(uint8_t(x >> (8 * i)));
    };
    std::vector<uint8_t> recs;
    uint32_t nrec = 1;
    recs.insert(recs.end(), {1, 0, 0});  // b.ndx is met first (its size item), as file 0
    u32(&recs, 8000);
    u32(&recs, 8000);
    std::sort(pieces.begin(), pieces.end(), [](const TPieceW& x, const TPieceW& y) {
      return x.h != y.h ? x.h < y.h : x.pos < y.pos;
    });
    for (size_t i = 0; i < pieces.size();) {
      size_t k = i + 1;
      uint32_t end = pieces[i].pos + uint32_t(pieces[i].bytes.size());
      while (k < pieces.size() && pieces[k].h == pieces[i].h && pieces[k].pos == end)
        end += uint32_t(pieces[k++].bytes.size());
      recs.insert(recs.end(), {2, uint8_t(pieces[i].h == ha ? 1 : 0), 0});
      u32(&recs, pieces[i].pos);
      u32(&recs, end - pieces[i].pos);
      for (; i < k; ++i) recs.insert(recs.end(), pieces[i].bytes.begin(), pieces[i].bytes.end());
      ++nrec;
    }
    std::vector<uint8_t> got = ReadFileBytes(Path(name(FcIntentFileName())));
    ASSERT_GT(got.size(), 56u);
    std::vector<uint8_t> want = {'V', 'K', 'F', 'C', 'I', 'N', 'T', '3'};
    want.insert(want.end(), got.begin() + 8, got.begin() + 16);  // the run value
    u32(&want, 1);
    u32(&want, nrec);
    want.insert(want.end(), got.begin() + 24, got.begin() + 48);  // the writer's boot and start
    u32(&want, uint32_t(getpid()));
    u32(&want, 0);
    want.insert(want.end(), recs.begin(), recs.end());
    want.insert(want.end(), {2, 0});
    for (const char* name : {"b.ndx", "a.dbf"}) {
      const std::vector<uint8_t>& before = name[0] == 'a' ? a0 : b0;
      want.insert(want.end(), {5, 0});
      want.insert(want.end(), name, name + 5);
      u32(&want, uint32_t(before.size()));
      want.insert(want.end(), before.begin() + 128, before.begin() + 160);
    }
    u32(&want, BitwiseCrc32c(want.data(), want.size()));
    want.insert(want.end(), {'V', 'K', 'F', 'C', 'E', 'N', 'D', '1'});
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the image differs from the model";
    file_close(ha);
    file_close(hb);
  }
}

namespace {

// A write-out cut short: two files of dir, each 200 bytes with a stamp at 128, a transaction that
// changes both (and the stamp region of none), the write to the second failing; the intent file
// is then renamed to that of a process that is gone. Returns the intent file's path.
std::string CutShortWriteOut(
    FcacheTest* t, const std::string& dir,
    const std::function<int(const std::string&, const std::vector<uint8_t>&)>& make,
    const std::function<void(int, uint32_t, const std::vector<uint8_t>&)>& write) {
  (void)t;
  int h = make("a.dbf", Pattern(200, 1));
  int h2 = make("b.ndx", Pattern(200, 2));
  EXPECT_EQ(fc_begin(), 0);
  write(h, 10, {5, 5});
  write(h2, 190, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // grows b.ndx to 202 bytes
  {
    TFileFault full(TFileOp::Write, 3, ENOSPC, TFileFault::kFromThenOn);
    EXPECT_EQ(fc_end(), errCacheErr);
  }
  file_close(h);
  file_close(h2);
  std::string gone = dir + "/" + GoneIntentName();
  EXPECT_EQ(rename((dir + "/" + FcIntentFileName()).c_str(), gone.c_str()), 0);
  return gone;
}

}  // namespace

class IntentIdentityTest : public FcacheTest {
 protected:
  std::string CutShort() {
    return CutShortWriteOut(
        this, dir_, [this](const std::string& n, const std::vector<uint8_t>& b) { return Make(n, b); },
        [this](int h, uint32_t pos, const std::vector<uint8_t>& b) { WriteAt(h, pos, b); });
  }
  // The second file as the finished write-out leaves it.
  static std::vector<uint8_t> Finished() {
    std::vector<uint8_t> b = Pattern(200, 2);
    b.resize(202);
    for (int i = 0; i < 12; i++) b[size_t(190 + i)] = uint8_t(i + 1);
    return b;
  }
  // Rewrites the writer fields of the intent file's first image (and its CRC).
  void SetWriter(const std::string& intent, pid_t pid, uint64_t start, bool otherBoot) {
    std::vector<uint8_t> f = ReadFileBytes(intent);
    ASSERT_GE(f.size(), 68u);
    for (int i = 0; i < 8; i++) f[size_t(40 + i)] = uint8_t(start >> (8 * i));
    for (int i = 0; i < 4; i++) f[size_t(48 + i)] = uint8_t(uint32_t(pid) >> (8 * i));
    if (otherBoot) f[24] ^= 0xFF;
    size_t body = f.size() - 12;
    uint32_t crc = FcCrc32c(f.data(), body);
    for (int i = 0; i < 4; i++) f[body + size_t(i)] = uint8_t(crc >> (8 * i));
    WriteFileBytes(intent, f);
  }
  static uint64_t StartTime(pid_t pid) {
    std::ifstream statf("/proc/" + std::to_string(pid) + "/stat");
    std::string line((std::istreambuf_iterator<char>(statf)), std::istreambuf_iterator<char>());
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 22; i++) fields >> f;
    return std::stoull(f);
  }
  static std::string Notes() {
    std::string all;
    for (const std::string& n : TakeRecoveryNotes()) all += n + "\n";
    return all;
  }
};

// The pid in an intent file's name belongs to a live process, but not to the writer (another
// start time, another boot): the run is replayed. The writer itself, alive, is left alone.
TEST_F(IntentIdentityTest, AReusedPidDoesNotHideADeadWritersRun) {
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
  const uint64_t otherStart = StartTime(other);
  struct TCase {
    const char* what;
    uint64_t start;
    bool otherBoot;
    bool replayed;
  } cases[] = {
      {"the writer itself, alive", otherStart, false, false},
      {"another start time", otherStart + 1, false, true},
      {"an earlier boot", otherStart, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string gone = CutShort();
    std::string theirs = Path("fcintent-" + std::to_string(other) + ".fci");
    ASSERT_EQ(rename(gone.c_str(), theirs.c_str()), 0);
    SetWriter(theirs, other, c.start, c.otherBoot);
    EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
    EXPECT_EQ(access(theirs.c_str(), F_OK) == 0, !c.replayed);
    EXPECT_EQ(ReadFileBytes(Path("b.ndx")) == Finished(), c.replayed);
    unlink(theirs.c_str());
    TakeRecoveryNotes();
  }
  kill(other, SIGKILL);
  int status = 0;
  waitpid(other, &status, 0);
}

// A crashed database copied (cp -a) or moved with its intent file recovers in its new place; the
// original is not touched by the copy's replay.
TEST_F(IntentIdentityTest, ACopiedOrMovedDirectoryRecoversInItsNewPlace) {
  std::string gone = CutShort();
  const std::string name = gone.substr(gone.rfind('/') + 1);
  const std::vector<uint8_t> torn = ReadFileBytes(Path("b.ndx"));
  ASSERT_NE(torn, Finished());
  const std::string copy = dir_ + "/copy", moved = dir_ + "/moved";
  ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/orig").c_str(), 0700), 0);
  for (const char* f : {"a.dbf", "b.ndx"})
    ASSERT_EQ(rename(Path(f).c_str(), (dir_ + "/orig/" + f).c_str()), 0);
  ASSERT_EQ(rename(gone.c_str(), (dir_ + "/orig/" + name).c_str()), 0);
  ASSERT_EQ(Run("cp -a '" + dir_ + "/orig/.' '" + copy + "'"), 0);
  ASSERT_EQ(FcReplayIntent(copy.c_str()), 0);
  EXPECT_EQ(ReadFileBytes(copy + "/b.ndx"), Finished());
  EXPECT_NE(access((copy + "/" + name).c_str(), F_OK), 0);
  EXPECT_EQ(ReadFileBytes(dir_ + "/orig/b.ndx"), torn) << "the original is not the copy";
  ASSERT_EQ(rename((dir_ + "/orig").c_str(), moved.c_str()), 0);
  ASSERT_EQ(FcReplayIntent(moved.c_str()), 0);
  EXPECT_EQ(ReadFileBytes(moved + "/b.ndx"), Finished());
  EXPECT_EQ(ReadFileBytes(moved + "/a.dbf")[10], 5);
  EXPECT_NE(access((moved + "/" + name).c_str(), F_OK), 0);
  TakeRecoveryNotes();
}

// A file restored from a backup (another stamp, another length), a file of another database and a
// missing file: nothing of the run is applied; the intent file is set aside and the open reports it.
TEST_F(IntentIdentityTest, ARunIsNeverAppliedToFilesItWasNotWrittenFor) {
  struct TCase {
    const char* what;
    std::function<void(const std::string&)> change;  // applied to b.ndx
  } cases[] = {
      {"another stamp",
       [](const std::string& p) {
         std::vector<uint8_t> b = ReadFileBytes(p);
         b[140] ^= 1;
         WriteFileBytes(p, b);
       }},
      {"another length",
       [](const std::string& p) {
         std::vector<uint8_t> b = ReadFileBytes(p);
         b.resize(4096);
         WriteFileBytes(p, b);
       }},
      {"missing", [](const std::string& p) { unlink(p.c_str()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string gone = CutShort();
    c.change(Path("b.ndx"));
    const std::vector<uint8_t> a = ReadFileBytes(Path("a.dbf"));
    const std::vector<uint8_t> b = ReadFileBytes(Path("b.ndx"));
    TakeRecoveryNotes();
    EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(Path("a.dbf")), a) << "nothing applied";
    EXPECT_EQ(ReadFileBytes(Path("b.ndx")), b);
    EXPECT_NE(access(gone.c_str(), F_OK), 0);
    EXPECT_EQ(access((gone + ".unmatched").c_str(), F_OK), 0);
    std::string notes = Notes();
    EXPECT_NE(notes.find("b.ndx"), std::string::npos) << notes;
    EXPECT_NE(notes.find("set aside as"), std::string::npos) << notes;
    // Set aside for good: a later open does not take it up again.
    EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(Path("a.dbf")), a);
    unlink((gone + ".unmatched").c_str());
  }
}

// The lengths a run accepts for a file it names: those the write-out started from or set, and those
// a data write cut short leaves past the old end; never a length inside bytes rewritten within the
// old end (a copy restored from before the run, cut there by chance). b.ndx was 200 bytes and takes
// 12 bytes at 190: 190-199 rewritten, 200-201 added.
TEST_F(IntentIdentityTest, ARestoredLengthMustLieInBytesAddedPastTheOldEnd) {
  struct TCase {
    uint32_t length;
    bool replayed;
  } cases[] = {
      {150, false},  // before every rewritten range
      {190, false},  // at the start of the rewritten range
      {191, false},  // inside the rewritten range, within the old end
      {199, false},
      {200, true},   // the old end: the length the write-out started from
      {201, true},   // inside the bytes added past the old end
      {202, true},   // the end of the write
      {203, false},  // past every write
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.length);
    std::string gone = CutShort();
    std::vector<uint8_t> b = ReadFileBytes(Path("b.ndx"));
    b.resize(c.length, 0xEE);  // the stamp at 128 stays
    WriteFileBytes(Path("b.ndx"), b);
    TakeRecoveryNotes();
    EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
    std::string notes = Notes();
    if (c.replayed) {
      EXPECT_EQ(ReadFileBytes(Path("b.ndx")), Finished());
      EXPECT_EQ(ReadFileBytes(Path("a.dbf"))[10], 5);
      EXPECT_NE(access((gone + ".unmatched").c_str(), F_OK), 0) << notes;
    } else {
      EXPECT_EQ(ReadFileBytes(Path("b.ndx")), b) << "nothing applied";
      EXPECT_EQ(access((gone + ".unmatched").c_str(), F_OK), 0);
      EXPECT_NE(notes.find("its length " + std::to_string(c.length)), std::string::npos) << notes;
    }
    EXPECT_NE(access(gone.c_str(), F_OK), 0);
    unlink((gone + ".unmatched").c_str());
  }
}

namespace {

// The regions of the image at `at` of an intent file, walked by the layout as qvfintent.h gives it:
// [begin, end) and the region's name; the image's end in *end.
struct TRegion {
  size_t begin, end;
  std::string name;
};
std::vector<TRegion> ImageRegions(const std::vector<uint8_t>& f, size_t at, size_t* end) {
  auto u16 = [&](size_t p) { return size_t(f[p] | f[p + 1] << 8); };
  auto u32 = [&](size_t p) {
    return size_t(f[p] | f[p + 1] << 8 | f[p + 2] << 16 | f[p + 3] << 24);
  };
  std::vector<TRegion> r = {{at, at + 8, "magic"},
                            {at + 8, at + 16, "run"},
                            {at + 16, at + 20, "number"},
                            {at + 20, at + 24, "record count"},
                            {at + 24, at + 56, "writer"}};
  size_t p = at + 56;
  for (size_t i = 0, n = u32(at + 20); i < n; i++) {
    const bool data = f[p] == 2;
    const size_t len = u32(p + 7);
    r.insert(r.end(), {{p, p + 1, "record kind"},
                       {p + 1, p + 3, "record file"},
                       {p + 3, p + 7, "record position"},
                       {p + 7, p + 11, "record length"}});
    p += 11;
    if (data) r.push_back({p, p + len, "record data"});
    if (data) p += len;
  }
  r.push_back({p, p + 2, "file count"});
  const size_t files = u16(p);
  p += 2;
  for (size_t i = 0; i < files; i++) {
    const size_t len = u16(p);
    r.insert(r.end(), {{p, p + 2, "path length"},
                       {p + 2, p + 2 + len, "path"},
                       {p + 2 + len, p + 6 + len, "file length"},
                       {p + 6 + len, p + 38 + len, "file stamp"}});
    p += 38 + len;
  }
  r.insert(r.end(), {{p, p + 4, "check sum"}, {p + 4, p + 12, "end mark"}});
  *end = p + 12;
  return r;
}

}  // namespace

// An intent file cut at any point is a write cut short (rule 2: nothing of it reached a file): it
// is dropped. One written whole with a byte changed anywhere (its lengths and end mark too) was
// changed afterwards: the write-out it carries may have begun, so the open is refused (BAD_VFILE,
// the file named) and the file stays as it is; the repair's replay sets it aside as
// NAME.unreadable1.
TEST_F(IntentIdentityTest, AnIntentFileCutIsDroppedOneDamagedWholeIsKept) {
  std::string gone = CutShort();
  const std::vector<uint8_t> intent = ReadFileBytes(gone);
  size_t end = 0;
  const std::vector<TRegion> regions = ImageRegions(intent, 0, &end);
  ASSERT_EQ(end, intent.size()) << "one image, nothing behind it";
  unlink(gone.c_str());
  const std::vector<uint8_t> a = ReadFileBytes(Path("a.dbf")), b = ReadFileBytes(Path("b.ndx"));
  // Each case: the intent file's bytes; true when it is damage, false when it is a write cut short.
  std::vector<std::tuple<std::string, std::vector<uint8_t>, bool>> cases;
  for (size_t n = 0; n < intent.size(); n++)
    cases.emplace_back("cut at " + std::to_string(n),
                       std::vector<uint8_t>(intent.begin(), intent.begin() + long(n)), false);
  for (const TRegion& g : regions)
    for (size_t at : {g.begin, g.end - 1}) {
      std::vector<uint8_t> f = intent;
      f[at] ^= 0x5A;
      cases.emplace_back(g.name + " flipped at " + std::to_string(at), f, true);
    }
  // A byte of the magic changed to zero after a byte of the magic is no cleared magic: the tail
  // stands where the lengths lead. Zeros from its start are a clearing cut short (the first byte),
  // or done (the whole magic) before the tail was cleared: dropped.
  for (size_t at = 0; at < 8; at++) {
    std::vector<uint8_t> f = intent;
    f[at] = 0;
    cases.emplace_back("magic byte " + std::to_string(at) + " zero", f, at > 0);
  }
  std::vector<uint8_t> cleared = intent;
  std::fill(cleared.begin(), cleared.begin() + 8, 0);
  cases.emplace_back("magic cleared, the tail standing", cleared, false);
  for (const auto& [what, bytes, damage] : cases) {
    SCOPED_TRACE(what);
    WriteFileBytes(Path("a.dbf"), a);
    WriteFileBytes(Path("b.ndx"), b);
    WriteFileBytes(gone, bytes);
    TakeRecoveryNotes();
    const std::string aside = gone + ".unreadable1";
    if (!damage) {
      EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
      EXPECT_NE(access(gone.c_str(), F_OK), 0) << "dropped";
    } else {
      EXPECT_EQ(FcReplayIntent(dir_.c_str()), BAD_VFILE);
      EXPECT_EQ(ReadFileBytes(gone), bytes) << "kept as it is";
      std::string notes = Notes();
      EXPECT_NE(notes.find(gone.substr(gone.rfind('/') + 1) + ": an intent file of the write "
                                                              "cache is damaged"),
                std::string::npos)
          << notes;
      // Refused again at the next open, until the repair's replay sets it aside.
      EXPECT_EQ(FcReplayIntent(dir_.c_str()), BAD_VFILE);
      EXPECT_EQ(FcReplayIntent(dir_.c_str(), true), 0);
      EXPECT_NE(access(gone.c_str(), F_OK), 0);
      EXPECT_EQ(ReadFileBytes(aside), bytes);
      notes = Notes();
      EXPECT_NE(notes.find("set aside as " + aside.substr(aside.rfind('/') + 1)), std::string::npos)
          << notes;
      EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0) << "set aside for good";
      unlink(aside.c_str());
    }
    EXPECT_EQ(ReadFileBytes(Path("a.dbf")), a) << "nothing applied";
    EXPECT_EQ(ReadFileBytes(Path("b.ndx")), b);
  }
}

// In a run of images the damaged one is refused with the run: the open changes nothing. The
// repair's replay applies the images before it and sets the file aside; an image cut short ends
// the run as before (the images before it are replayed, the file removed).
TEST_F(IntentRunTest, ADamagedImageInARunIsKeptTheImagesBeforeItAreReplayedByTheRepair) {
  const std::vector<uint8_t> before = Pattern(40, 0);
  int h = Make("a", before);
  Tx(h, 0, {1, 1});
  Tx(h, 10, {2, 2});
  Tx(h, 20, {3, 3});
  const std::vector<uint8_t> run = ReadFileBytes(Path(FcIntentFileName()));
  size_t end1 = 0, end2 = 0, end3 = 0;
  ImageRegions(run, 0, &end1);
  const std::vector<TRegion> second = ImageRegions(run, end1, &end2);
  ImageRegions(run, end2, &end3);
  ASSERT_LE(end3, run.size());
  std::vector<uint8_t> afterFirst = before;
  afterFirst[0] = afterFirst[1] = 1;
  std::vector<uint8_t> afterSecond = afterFirst;
  afterSecond[10] = afterSecond[11] = 2;
  const std::string gone = Path(GoneIntentName());
  for (const char* region : {"number", "record data", "check sum"}) {
    SCOPED_TRACE(region);
    std::vector<uint8_t> f = run;
    for (const TRegion& g : second)
      if (g.name == region) f[g.begin] ^= 0x5A;
    WriteFileBytes(Path("a"), before);
    WriteFileBytes(gone, f);
    EXPECT_EQ(FcReplayIntent(dir_.c_str()), BAD_VFILE);
    EXPECT_EQ(ReadFileBytes(Path("a")), before) << "the open changes nothing";
    EXPECT_EQ(FcReplayIntent(dir_.c_str(), true), 0);
    EXPECT_EQ(ReadFileBytes(Path("a")), afterFirst);
    EXPECT_EQ(ReadFileBytes(gone + ".unreadable1"), f);
    unlink((gone + ".unreadable1").c_str());
    TakeRecoveryNotes();
  }
  // The third image cut short: the first two are replayed.
  WriteFileBytes(Path("a"), before);
  WriteFileBytes(gone, std::vector<uint8_t>(run.begin(), run.begin() + long(end3 - 5)));
  EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
  EXPECT_EQ(ReadFileBytes(Path("a")), afterSecond);
  EXPECT_NE(access(gone.c_str(), F_OK), 0);
  TakeRecoveryNotes();
  file_close(h);
}

namespace {

const uint8_t kEndMark[8] = {'V', 'K', 'F', 'C', 'E', 'N', 'D', '1'};

// An image built byte by byte from the layout in qvfintent.h (not by the code under test): data
// records into the one file "a" (the bytes `a` it holds before the image), written by pid, the
// writer's boot and start time unknown (zero).
struct TModelWrite {
  uint32_t pos;
  std::vector<uint8_t> bytes;
};
std::vector<uint8_t> ModelImage(uint64_t run, uint32_t number, uint32_t pid,
                                const std::vector<TModelWrite>& writes,
                                const std::vector<uint8_t>& a) {
  std::vector<uint8_t> v = {'V', 'K', 'F', 'C', 'I', 'N', 'T', '3'};
  auto put = [&v](uint64_t x, int n) {
    for (int i = 0; i < n; i++) v.push_back(uint8_t(x >> (8 * i)));
  };
  put(run, 8);
  put(number, 4);
  put(writes.size(), 4);
  v.resize(v.size() + 24);
  put(pid, 4);
  put(0, 4);
  for (const TModelWrite& w : writes) {
    v.push_back(2);
    put(0, 2);
    put(w.pos, 4);
    put(w.bytes.size(), 4);
    v.insert(v.end(), w.bytes.begin(), w.bytes.end());
  }
  put(1, 2);
  put(1, 2);
  v.push_back('a');
  put(a.size(), 4);
  v.insert(v.end(), a.begin() + 128, a.begin() + 160);
  put(BitwiseCrc32c(v.data(), v.size()), 4);
  v.insert(v.end(), kEndMark, kEndMark + sizeof kEndMark);
  return v;
}

std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> images) {
  std::vector<uint8_t> v;
  for (const auto& i : images) v.insert(v.end(), i.begin(), i.end());
  return v;
}

// A run as the writer leaves it once emptied: its first magic and the tail (check sum and end
// mark) of each image cleared.
std::vector<uint8_t> Emptied(const std::vector<std::vector<uint8_t>>& images) {
  std::vector<uint8_t> v = Join(images);
  std::fill(v.begin(), v.begin() + 8, 0);
  size_t end = 0;
  for (const auto& i : images) {
    end += i.size();
    std::fill(v.begin() + long(end - 12), v.begin() + long(end), 0);
  }
  return v;
}

// `newer` written over `older` from the file's start.
std::vector<uint8_t> Over(std::vector<uint8_t> older, const std::vector<uint8_t>& newer) {
  if (older.size() < newer.size()) older.resize(newer.size());
  std::copy(newer.begin(), newer.end(), older.begin());
  return older;
}

bool HasEndMark(const std::vector<uint8_t>& f) {
  return std::search(f.begin(), f.end(), kEndMark, kEndMark + sizeof kEndMark) != f.end();
}

}  // namespace

// Intent files built byte by byte: whole runs, a write cut short at each byte of the last image
// (with nothing after it, and written in place over the bytes an emptied older run left: one of
// the same layout and a longer one), and a byte changed in each field of an image written whole
// (the last or an earlier one, with nothing after it or over an older run's bytes). A write cut
// short is dropped quietly, the images before it replayed; a changed image is refused with the
// file kept (nothing replayed), and the repair's replay applies the images before it and sets the
// file aside.
TEST_F(IntentIdentityTest, AWriteCutShortIsDroppedQuietlyAChangedImageIsRefused) {
  const std::string gone = Path(GoneIntentName());
  const uint32_t pid = uint32_t(std::stoul(gone.substr(gone.rfind('-') + 1)));
  const std::vector<uint8_t> a0 = Pattern(400, 3);
  const TModelWrite x1 = {10, Pattern(20, 100)}, x2 = {50, Pattern(30, 150)},
                    x3 = {300, Pattern(5, 200)};
  // The newest run: two images.
  const std::vector<uint8_t> n1 = ModelImage(0x1111, 1, pid, {x1}, a0),
                             n2 = ModelImage(0x1111, 2, pid, {x2, x3}, a0);
  // Older runs the file was written over: one whose images have the layouts of n1 and a longer
  // one's, and one of a single image longer than n1.
  const std::vector<uint8_t> same =
      Emptied({ModelImage(0x0F0F, 1, pid, {{10, Pattern(20, 9)}}, a0),
               ModelImage(0x0F0F, 2, pid, {{200, Pattern(90, 7)}}, a0),
               ModelImage(0x0F0F, 3, pid, {{60, Pattern(9, 5)}}, a0)});
  const std::vector<uint8_t> longer =
      Emptied({ModelImage(0x0E0E, 1, pid, {{10, Pattern(150, 1)}}, a0)});
  ASSERT_LT(n1.size() + n2.size(), same.size());
  ASSERT_LT(n1.size(), longer.size());
  auto apply = [](std::vector<uint8_t> f, const std::vector<TModelWrite>& ws) {
    for (const TModelWrite& w : ws) std::copy(w.bytes.begin(), w.bytes.end(), f.begin() + w.pos);
    return f;
  };
  const std::vector<uint8_t> a1 = apply(a0, {x1}), a12 = apply(a0, {x1, x2, x3});

  struct TCase {
    std::string what;
    std::vector<uint8_t> bytes;
    bool damage;
    std::vector<uint8_t> after;  // "a" after the open (a write cut short) or the repair (damage)
  };
  std::vector<TCase> cases = {
      {"one whole image", n1, false, a1},
      {"two whole images", Join({n1, n2}), false, a12},
      {"two whole images over an older run", Over(same, Join({n1, n2})), false, a12},
      {"an emptied run", Emptied({n1, n2}), false, a0},
  };
  // A write of the last image cut at byte c, over `older` (empty: the file ends there).
  auto cuts = [&](const std::string& what, const std::vector<uint8_t>& before,
                  const std::vector<uint8_t>& last, const std::vector<uint8_t>& older,
                  const std::vector<uint8_t>& after) {
    for (size_t c = 0; c < last.size(); c++) {
      std::vector<uint8_t> written =
          Join({before, std::vector<uint8_t>(last.begin(), last.begin() + long(c))});
      std::vector<uint8_t> f = Over(older, written);
      // A cut inside the end mark leaves its first bytes and the older bytes under the rest: over
      // a cleared tail (zeros) that is a cut, over other bytes it is what a changed end mark
      // leaves, and taken for one.
      const size_t mark = before.size() + last.size() - 8;
      bool damage = false;
      if (c >= last.size() - 8 && f.size() > mark + 7) {
        damage = !std::all_of(f.begin() + long(before.size() + c), f.begin() + long(mark + 8),
                              [](uint8_t b) { return b == 0; });
      }
      cases.push_back({what + " cut at " + std::to_string(c), f, damage, after});
    }
  };
  cuts("the only image", {}, n1, {}, a0);
  cuts("the second image", n1, n2, {}, a1);
  cuts("the only image over an older one of its layout", {}, n1, same, a0);
  cuts("the second image over an older, longer one", n1, n2, same, a1);
  cuts("the only image over an older, longer one", {}, n1, longer, a0);
  // A byte changed in each field of an image written whole.
  auto flips = [&](const std::string& what, const std::vector<uint8_t>& f, size_t at,
                   const std::vector<uint8_t>& after) {
    size_t end = 0;
    for (const TRegion& g : ImageRegions(f, at, &end))
      for (size_t i : {g.begin, g.end - 1}) {
        std::vector<uint8_t> bad = f;
        bad[i] ^= 0x5A;
        cases.push_back(
            {what + ": " + g.name + " changed at " + std::to_string(i), bad, true, after});
      }
  };
  flips("the only image", n1, 0, a0);
  flips("the second image", Join({n1, n2}), n1.size(), a1);
  flips("the second image over an older run", Over(same, Join({n1, n2})), n1.size(), a1);
  flips("the first image of two", Join({n1, n2}), 0, a0);
  flips("the only image over an older, longer one", Over(longer, n1), 0, a0);
  // The magic with a zero after one of its bytes (changed, or its clearing torn by a power loss
  // before the tail was cleared) under a tail where the lengths lead: damage. Zeros from its start
  // are its clearing cut short, the whole magic zero an image dropped or a run emptied whose tails
  // were not cleared yet: the run ends before it.
  auto zeroed = [&](const std::string& what, const std::vector<uint8_t>& f, size_t at,
                    const std::vector<uint8_t>& after) {
    for (size_t i = 0; i < 8; i++) {
      std::vector<uint8_t> bad = f;
      bad[at + i] = 0;
      cases.push_back({what + ": magic byte " + std::to_string(i) + " zero", bad, i > 0, after});
    }
    std::vector<uint8_t> cut = f, torn = f;
    std::fill(cut.begin() + long(at), cut.begin() + long(at + 4), 0);
    cases.push_back({what + ": the magic's first half zero", cut, false, after});
    std::fill(torn.begin() + long(at + 4), torn.begin() + long(at + 8), 0);
    cases.push_back({what + ": the magic's last half zero", torn, true, after});
    std::vector<uint8_t> cleared = f;
    std::fill(cleared.begin() + long(at), cleared.begin() + long(at + 8), 0);
    cases.push_back({what + ": the magic zero, the tail standing", cleared, false, after});
  };
  zeroed("the only image", n1, 0, a0);
  zeroed("the second image", Join({n1, n2}), n1.size(), a1);
  zeroed("the first image of two", Join({n1, n2}), 0, a0);

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("a"), a0);
    WriteFileBytes(gone, c.bytes);
    TakeRecoveryNotes();
    if (!c.damage) {
      EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
      EXPECT_NE(access(gone.c_str(), F_OK), 0) << "dropped";
      EXPECT_EQ(Notes().find("damaged"), std::string::npos);
      EXPECT_EQ(ReadFileBytes(Path("a")), c.after);
      continue;
    }
    EXPECT_EQ(FcReplayIntent(dir_.c_str()), BAD_VFILE);
    EXPECT_EQ(ReadFileBytes(gone), c.bytes) << "kept as it is";
    EXPECT_EQ(ReadFileBytes(Path("a")), a0) << "nothing replayed";
    EXPECT_NE(Notes().find("is damaged"), std::string::npos);
    EXPECT_EQ(FcReplayIntent(dir_.c_str(), true), 0);
    EXPECT_EQ(ReadFileBytes(gone + ".unreadable1"), c.bytes);
    EXPECT_EQ(ReadFileBytes(Path("a")), c.after);
    unlink((gone + ".unreadable1").c_str());
  }
}

// The intent file is written in place: a kill inside the write of an image leaves its first part
// and, after it, the bytes the file held: those of an emptied run's image of the same layout or a
// longer one, or of an image dropped when its write-out was refused. None of them holds an end
// mark any more, and the cut image is dropped quietly at the next open.
TEST_F(IntentRunTest, AKillInsideAnImageWrittenOverAnOlderOneIsAWriteCutShort) {
  struct TCase {
    const char* what;
    uint32_t older;  // bytes the older transaction writes (the cut one writes 20)
    bool delayed;    // fcmNoSysFlush: the run emptied by the owner's flush
    bool refused;    // the older transaction's write-out refused (its image dropped)
  } cases[] = {
      {"an emptied image of the same layout", 20, false, false},
      {"an emptied, longer image", 600, false, false},
      {"the second image of an emptied run of the same layout", 20, true, false},
      {"a dropped image of the same layout", 20, false, true},
  };
  const std::vector<uint8_t> before = Pattern(1000, 5);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(Path("a"), before);
    std::vector<uint8_t> after = before;
    const std::vector<uint8_t> older(c.older, 0x11), newer(20, 0x22);
    pid_t pid = fork();
    if (pid == 0) {
      if (!c.delayed) fc_mode &= ~fcmNoSysFlush;
      int h = file_open(Path("a").c_str(), FILE_RDWR_EX);
      auto tx = [h](uint32_t pos, const std::vector<uint8_t>& b) {
        return fc_begin() == 0 && file_write_at(h, pos, b.data(), uint32_t(b.size())) == b.size() &&
               fc_end() == 0;
      };
      if (h < 3 || (c.delayed && !tx(0, {1}))) _exit(10);
      if (c.refused) {
        FcBeforeWrF = BeforeWr;
        g_beforeWrResult = 1;
      }
      if (tx(100, older) == c.refused) _exit(11);
      FcBeforeWrF = nullptr;
      if (c.delayed && ExecAllSuspendFlush() != 0) _exit(12);
      if (c.delayed && !tx(0, {1})) _exit(13);
      WriteFileBytes(Path("left"), ReadFileBytes(Path(FcIntentFileName())));
      if (fc_begin() != 0 || file_write_at(h, 100, newer.data(), 20) != 20) _exit(14);
      TFileFault kill(TFileOp::Write, 1, 0, TFileFault::kCutThenExit);
      fc_end();
      _exit(15);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(WEXITSTATUS(st), 3) << "the cut did not come";
    // What the cut image was written over: no end mark but the new run's first image's.
    EXPECT_EQ(HasEndMark(ReadFileBytes(Path("left"))), c.delayed);
    if (c.delayed) after[0] = 1;
    if (!c.refused) std::copy(older.begin(), older.end(), after.begin() + 100);
    ASSERT_EQ(ReadFileBytes(Path("a")), after);
    const std::string intent = Path("fcintent-" + std::to_string(pid) + ".fci");
    ASSERT_EQ(access(intent.c_str(), F_OK), 0);
    TakeRecoveryNotes();
    EXPECT_EQ(FcReplayIntent(dir_.c_str()), 0);
    EXPECT_NE(access(intent.c_str(), F_OK), 0) << "dropped";
    const std::vector<std::string> notes = TakeRecoveryNotes();
    for (const std::string& n : notes) EXPECT_EQ(n.find("damaged"), std::string::npos) << n;
    EXPECT_EQ(ReadFileBytes(Path("a")), after);
  }
}

// The memory a transaction's held bytes and tables took stays for the next transaction (up to a
// bound), so that transactions of one size make no new memory the system has to fault in; a
// smaller transaction gives back what it did not use, down to a floor.
TEST_F(FcacheTest, HeldMemoryStaysForTheNextTransaction) {
  const size_t kPage = 2048, kPages = 1024;  // 2 MiB in 2 KiB items, as index pages go
  int h = Make("a.ndx", {});
  auto transaction = [&](size_t pages) {
    ASSERT_EQ(fc_begin(), 0);
    for (size_t i = 0; i < pages; i++) WriteAt(h, uint32_t(i * kPage), Pattern(kPage, uint8_t(i)));
    ASSERT_EQ(FcHeldBytes(), pages * kPage);
    ASSERT_EQ(fc_end(), 0);
  };
  transaction(kPages);
  const size_t kept = FcKeptBytes();
  EXPECT_GE(kept, kPages * kPage) << "the held bytes' memory was given back at the end";
  transaction(kPages);
  EXPECT_EQ(FcKeptBytes(), kept) << "a transaction of the same size took new memory";
  // An empty transaction (its table is emptied at begin and end all the same) keeps it.
  ASSERT_EQ(fc_begin(), 0);
  ASSERT_EQ(fc_end(), 0);
  EXPECT_EQ(FcKeptBytes(), kept);
  // A small one gives the rest back, but not below the floor.
  transaction(4);
  EXPECT_LT(FcKeptBytes(), kept / 2);
  EXPECT_GT(FcKeptBytes(), 0u);
  EXPECT_EQ(ReadFileBytes(Path("a.ndx")).size(), kPages * kPage);
  file_close(h);
}

namespace {

// The data-file writes of a write-out (the intent file's are left out): where and how many.
struct TWriteSeen {
  int fd;
  off_t pos;
  size_t n;
};
std::vector<TWriteSeen> g_writesSeen;
int g_watchFd = -1;
int g_gathersSeen = 0;  // writes of several pieces
ssize_t WatchPwrite(int fd, const void* buf, size_t n, off_t pos) {
  if (fd == g_watchFd) g_writesSeen.push_back({fd, pos, n});
  return zfile_os_default.pwrite(fd, buf, n, pos);
}
ssize_t WatchPwritev(int fd, const struct iovec* iov, int k, off_t pos) {
  size_t n = 0;
  for (int i = 0; i < k; i++) n += iov[i].iov_len;
  if (fd == g_watchFd) {
    g_writesSeen.push_back({fd, pos, n});
    g_gathersSeen += k > 1;
  }
  return zfile_os_default.pwritev(fd, iov, k, pos);
}

}  // namespace

// Large random layouts of held data (runs of whole 2 KiB pages, scattered small entries, long
// gaps) against a byte model, and against the write-out's rules checked from outside: the writes
// go in ascending order without overlap, every byte written is either held or the file's own
// byte (a span's gap), and no write covers a whole 4 KiB page that no held byte touches.
TEST_F(FcacheTest, WriteOutTransfersOfLargeLayoutsKeepTheirRules) {
  std::mt19937 rng(4242);
  g_gathersSeen = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const uint32_t size = (1u << 20) + rng() % (2u << 20);
    std::vector<uint8_t> model = Pattern(size, uint8_t(round));
    const std::vector<uint8_t> before = model;
    std::vector<bool> held(size);
    int h = Make("big", model);
    ASSERT_EQ(fc_begin(), 0);
    for (int k = 0, ops = 200 + int(rng() % 600); k < ops; ++k) {
      uint32_t pos, n;
      switch (rng() % 3) {
        case 0:  // a run of index pages
          pos = (rng() % (size / 2048)) * 2048;
          n = 2048 * (1 + rng() % 200);
          break;
        case 1:  // a small entry near the last one
          pos = rng() % size;
          n = 1 + rng() % 12;
          break;
        default:  // anywhere, any length
          pos = rng() % size;
          n = 1 + rng() % 9000;
      }
      n = std::min(n, size - pos);
      auto b = Pattern(n, uint8_t(rng()));
      WriteAt(h, pos, b);
      std::copy(b.begin(), b.end(), model.begin() + pos);
      std::fill(held.begin() + pos, held.begin() + pos + n, true);
    }
    g_writesSeen.clear();
    g_watchFd = int(_get_fhandle(h));
    zfile_os.pwrite = WatchPwrite;
    zfile_os.pwritev = WatchPwritev;
    ASSERT_EQ(fc_end(), 0);
    zfile_os.pwrite = zfile_os_default.pwrite;
    zfile_os.pwritev = zfile_os_default.pwritev;
    EXPECT_EQ(ReadFileBytes(Path("big")), model);
    off_t last = 0;
    for (const TWriteSeen& w : g_writesSeen) {
      EXPECT_GE(w.pos, last) << "writes out of order or overlapping";
      last = w.pos + off_t(w.n);
      for (size_t i = size_t(w.pos); i < size_t(w.pos) + w.n; i++)
        if (!held[i]) {
          ASSERT_EQ(model[i], before[i]) << "a gap byte at " << i;
        }
      for (size_t page = (size_t(w.pos) + 4095) / 4096; (page + 1) * 4096 <= size_t(w.pos) + w.n; page++)
        EXPECT_TRUE(std::find(held.begin() + long(page * 4096), held.begin() + long(page * 4096 + 4096), true) !=
                    held.begin() + long(page * 4096 + 4096))
            << "a write covers page " << page << " that nothing held touches";
    }
    file_close(h);
  }
  EXPECT_GT(g_gathersSeen, 0) << "no write went out from its pieces";
}
