// Data-set record operations in file-cache transactions under file-layer faults, and the data
// sets after a writer stopped half way: for every k, the k-th write (full disk, one refused
// write) or the k-th forcing of a transaction fails. The file must reopen whole, as before the
// transaction or as after it, and the independent checker must accept it.
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>

#include <map>
#include <set>
#include <sstream>

#include "file_fault.h"
#include "qvfintent.h"
#include "vftest.h"

using namespace vft;

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 13);
  return v;
}

// Record number -> contents.
typedef std::map<uint32_t, std::vector<uint8_t>> TModel;

// The references of the records the fixture makes: a (100 bytes), b (3000 bytes, deleted: its
// block is a hole), c (50 bytes).
TDref g_a, g_c;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    FcResetForTests();
    dir_ = MakeScratchDir("tmp_fab_var", VK_BINARY_DIR);
    path_ = dir_ + "/t.dbf";
    uint8_t no;
    ASSERT_EQ(0, it_create_vfile(path_.c_str(), &no, "Varkona adat", 13));
    TDref ids[3];
    const size_t sizes[3] = {100, 3000, 50};
    for (int i = 0; i < 3; i++) {
      ids[i] = Ref(0, 50, 0);
      std::vector<uint8_t> b = Bytes(sizes[i], uint8_t(i + 1));
      ASSERT_EQ(0, it_write_vrec_id(no, &ids[i], uint16_t(b.size()), b.data(), nullptr, nullptr));
      base_[ids[i].RecId.RecNo] = b;
    }
    ASSERT_EQ(0, it_del_vrec(no, &ids[1], false));
    base_.erase(ids[1].RecId.RecNo);
    g_a = ids[0];
    g_c = ids[2];
    ASSERT_EQ(0, it_close_vfile(no));
    bytes_ = ReadFileBytes(path_);
  }
  void TearDown() override {
    FcResetForTests();
    ResetAll();
    RemoveTree(dir_);
  }
  void Restore() {
    ASSERT_TRUE(WriteFileBytes(path_, bytes_));
    unlink((dir_ + "/" + FcIntentFileName()).c_str());
  }
  uint8_t Open() {
    it_open_mode = voRdWr;
    uint8_t no = 0xFF;
    EXPECT_EQ(0, it_open_vfile(path_.c_str(), &no));
    return no;
  }
  // Closes the data set and checks it: the checker must accept the closed file; the records it
  // lists are read back through the engine (opened read-only) and returned.
  void CloseAndCheck(uint8_t no, TModel* out) {
    out->clear();
    ASSERT_EQ(0, it_close_vfile(no));
    std::string dump;
    ASSERT_EQ(0, RunChecker(path_, "--dump", &dump));
    it_open_mode = voRd;
    no = 0xFF;
    ASSERT_EQ(0, it_open_vfile(path_.c_str(), &no));
    std::istringstream in(dump);
    unsigned recno, dfile, uniq;
    std::string hex;
    while (in >> recno >> dfile >> uniq >> hex) {
      std::vector<uint8_t> want;
      for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
        want.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
      TDref id = Ref(recno, uint8_t(dfile), uint16_t(uniq));
      std::vector<uint8_t> got;
      ASSERT_EQ(0, ReadRec(no, &id, &got)) << recno;
      EXPECT_EQ(want, got) << "the engine and the checker disagree on record " << recno;
      (*out)[recno] = got;
    }
    EXPECT_EQ(out->size(), size_t(uint32_t(it_get_vfile(no)->xref_info.rec_num)));
    ASSERT_EQ(0, it_close_vfile(no));
  }
  std::string dir_, path_;
  std::vector<uint8_t> bytes_;
  TModel base_;
};

struct TOp {
  const char* name;
  int (*run)(uint8_t no, TModel* after);  // the operation, and the model after it on success
};

int WriteNew(uint8_t no, TModel* m, size_t size, uint8_t seed) {
  std::vector<uint8_t> b = Bytes(size, seed);
  TDref id = Ref(0, 50, 0);
  int err = it_write_vrec_id(no, &id, uint16_t(b.size()), b.data(), nullptr, nullptr);
  if (!err) (*m)[id.RecId.RecNo] = b;
  return err;
}
int NewLarge(uint8_t no, TModel* m) { return WriteNew(no, m, 20000, 9); }
int NewIntoHole(uint8_t no, TModel* m) { return WriteNew(no, m, 2000, 8); }
int Change(uint8_t no, TModel* m, size_t size, uint8_t seed) {
  TDref id = g_a;
  std::vector<uint8_t> b = Bytes(size, seed);
  (*m)[id.RecId.RecNo] = b;
  return it_change_vrec(no, &id, 0, uint16_t(b.size()), b.data(), nullptr);
}
int Grow(uint8_t no, TModel* m) { return Change(no, m, 5000, 7); }
int Shrink(uint8_t no, TModel* m) { return Change(no, m, 10, 6); }
int Delete(uint8_t no, TModel* m) {
  TDref id = g_c;
  m->erase(id.RecId.RecNo);
  return it_del_vrec(no, &id, false);
}
int Several(uint8_t no, TModel* m) {
  int err = NewLarge(no, m);
  if (!err) err = Grow(no, m);
  if (!err) err = Delete(no, m);
  return err;
}

const TOp kOps[] = {
  {"new 20000-byte record", NewLarge}, {"new record into a hole", NewIntoHole},
  {"record grows", Grow}, {"record shrinks", Shrink}, {"record deleted", Delete},
  {"three operations", Several},
};

struct TFaultCase {
  TFileOp op;
  int err;
  TFileFault::TSpan span;
  int sync;  // sync mode
  const char* name;
};

const TFaultCase kCases[] = {
  {TFileOp::Write, ENOSPC, TFileFault::kFromThenOn, 1, "full disk"},
  {TFileOp::Write, ENOSPC, TFileFault::kOnce, 1, "one write refused"},
  {TFileOp::Write, ENOSPC, TFileFault::kFromThenOn, 2, "full disk, sync mode 2"},
  {TFileOp::Sync, EIO, TFileFault::kOnce, 0, "failed forcing, sync mode 0"},
  {TFileOp::Size, EIO, TFileFault::kFromThenOn, 0, "failed size change"},
};

TEST_F(FaultTest, EveryFailingCallOfATransactionLeavesTheDataSetWholeOldOrWholeNew) {
  int faults = 0, kept = 0;
  for (const TFaultCase& c : kCases) {
    for (const TOp& op : kOps) {
      SCOPED_TRACE(std::string(c.name) + ": " + op.name);
      TModel after;
      // How many calls of the kind the transaction makes (without the close).
      int calls;
      {
        Restore();
        zfile_sync = c.sync;
        uint8_t no = Open();
        after = base_;
        TFileOpCounter count(c.op);
        ASSERT_EQ(0, fc_begin());
        ASSERT_EQ(0, op.run(no, &after));
        ASSERT_EQ(0, fc_end());
        calls = count.Calls();
        ASSERT_EQ(0, it_close_vfile(no));
      }
      for (int k = 1; k <= calls; k++) {
        SCOPED_TRACE(k);
        Restore();
        zfile_sync = c.sync;
        uint8_t no = Open();
        TModel want = base_;
        int err;
        {
          TFileFault fault(c.op, k, c.err, c.span);
          ASSERT_EQ(0, fc_begin());
          err = op.run(no, &want);
          int end = fc_end();
          if (!err) err = end;
          ASSERT_TRUE(fault.Fired());
        }
        // The writer gives up here (as its abort hook would): what it held in memory is lost.
        it_release_vfile(no);
        faults++;
        no = Open();
        ASSERT_NE(0xFF, no);
        EXPECT_EQ(0u, uint32_t(it_get_vfile(no)->xref_info.file_check));
        TModel now;
        ASSERT_NO_FATAL_FAILURE(CloseAndCheck(no, &now));
        if (err == 0) {
          EXPECT_TRUE(now == after) << "a reported success is kept";
        } else {
          EXPECT_TRUE(now == base_ || now == after) << "whole old or whole new";
          kept += now == after;
        }
      }
    }
  }
  EXPECT_GT(faults, 0);
  std::printf("failing calls: %d; finished by the replay after a failure: %d\n", faults, kept);
}

// A new 20000-byte record whose block the file-size limit cuts: the write-out stops inside the
// block; the next open finishes it from the intent file.
TEST_F(FaultTest, FileSizeLimitInsideTheBlockOfANewRecord) {
  Restore();
  uint8_t no = Open();
  // Room before the new block: the intent file (about 20 kB) stays below the limit.
  for (int i = 0; i < 3; i++) {
    TDref id = Ref(0, 50, 0);
    std::vector<uint8_t> b = Bytes(10000, uint8_t(20 + i));
    ASSERT_EQ(0, it_write_vrec_id(no, &id, uint16_t(b.size()), b.data(), nullptr, nullptr));
    base_[id.RecId.RecNo] = b;
  }
  // The file has grown past the new block already: the block's bytes are the first to meet the
  // limit, part way through.
  const long at = long(it_get_vfile(no)->xref_info.file_len);
  ASSERT_GT(long(it_get_vfile(no)->file_size), at + 30000);
  TModel after = base_;
  ASSERT_EQ(0, fc_begin());
  ASSERT_EQ(0, NewLarge(no, &after));
  struct rlimit old, lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  lim = old;
  lim.rlim_cur = rlim_t(at + 8092);
  auto oldsig = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  int r = fc_end();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldsig);
  EXPECT_NE(0, r);
  it_release_vfile(no);
  no = Open();
  EXPECT_EQ(0u, uint32_t(it_get_vfile(no)->xref_info.file_check));
  TModel now;
  ASSERT_NO_FATAL_FAILURE(CloseAndCheck(no, &now));
  EXPECT_TRUE(now == after) << "the replay finished the record";
}

// An intent file cut anywhere short of its end mark is dropped: nothing of its transaction is
// applied. One whole with a byte changed is kept for the repair.
TEST_F(FaultTest, IncompleteIntentFileIsDroppedADamagedOneKept) {
  Restore();
  uint8_t no = Open();
  TModel after = base_;
  ASSERT_EQ(0, fc_begin());
  ASSERT_EQ(0, NewIntoHole(no, &after));
  {
    // Every data write fails: the intent file is complete, nothing else is written.
    TFileFault full(TFileOp::Write, 2, ENOSPC, TFileFault::kFromThenOn);
    EXPECT_NE(0, fc_end());
  }
  it_release_vfile(no);
  const std::string ipath = dir_ + "/" + FcIntentFileName();
  const std::vector<uint8_t> intent = ReadFileBytes(ipath);
  ASSERT_GT(intent.size(), 2000u);
  const std::vector<uint8_t> file = ReadFileBytes(path_);
  for (size_t cut : {size_t(0), size_t(7), size_t(12), size_t(40), intent.size() / 2,
                     intent.size() - 9, intent.size() - 1}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> bad = intent;
    bad.resize(cut);
    ASSERT_TRUE(WriteFileBytes(ipath, bad));
    ASSERT_TRUE(WriteFileBytes(path_, file));
    no = Open();
    EXPECT_NE(0, access(ipath.c_str(), F_OK)) << "dropped";
    TModel now;
    ASSERT_NO_FATAL_FAILURE(CloseAndCheck(no, &now));
    EXPECT_TRUE(now == base_);
  }
  // One byte changed in a whole intent file (the CRC does not match) is damage, not a write cut
  // short: the open is refused and the file kept; the repair's replay sets it aside.
  {
    std::vector<uint8_t> bad = intent;
    bad[intent.size() / 2] ^= 1;
    ASSERT_TRUE(WriteFileBytes(ipath, bad));
    ASSERT_TRUE(WriteFileBytes(path_, file));
    it_open_mode = voRdWr;
    uint8_t refused = 0xFF;
    EXPECT_EQ(BAD_VFILE, it_open_vfile(path_.c_str(), &refused));
    EXPECT_EQ(ReadFileBytes(ipath), bad) << "kept";
    EXPECT_EQ(0, FcReplayIntent(dir_.c_str(), true));
    EXPECT_NE(0, access(ipath.c_str(), F_OK));
    EXPECT_EQ(ReadFileBytes(ipath + ".unreadable1"), bad);
    unlink((ipath + ".unreadable1").c_str());
    TakeRecoveryNotes();
    no = Open();
    TModel now;
    ASSERT_NO_FATAL_FAILURE(CloseAndCheck(no, &now));
    EXPECT_TRUE(now == base_);
  }
  // The whole intent file is replayed.
  ASSERT_TRUE(WriteFileBytes(ipath, intent));
  ASSERT_TRUE(WriteFileBytes(path_, file));
  no = Open();
  TModel now;
  ASSERT_NO_FATAL_FAILURE(CloseAndCheck(no, &now));
  EXPECT_TRUE(now == after);
}

// Two processes may write different data sets of one directory: each has its own intent file,
// and an open replays only those of processes that are gone.
TEST_F(FaultTest, IntentFileOfALiveProcessIsLeftAlone) {
  Restore();
  uint8_t no = Open();
  TModel after = base_;
  ASSERT_EQ(0, fc_begin());
  ASSERT_EQ(0, NewIntoHole(no, &after));
  {
    TFileFault full(TFileOp::Write, 2, ENOSPC, TFileFault::kFromThenOn);
    EXPECT_NE(0, fc_end());
  }
  it_release_vfile(no);
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
  // The complete intent file now belongs to the other, live process.
  const std::string theirs = dir_ + "/fcintent-" + std::to_string(other) + ".fci";
  ASSERT_EQ(0, rename((dir_ + "/" + FcIntentFileName()).c_str(), theirs.c_str()));
  no = Open();
  EXPECT_EQ(0, access(theirs.c_str(), F_OK)) << "left alone";
  it_release_vfile(no);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  no = Open();
  EXPECT_NE(0, access(theirs.c_str(), F_OK)) << "replayed once its process is gone";
  TModel now;
  ASSERT_NO_FATAL_FAILURE(CloseAndCheck(no, &now));
  EXPECT_TRUE(now == after);
}

// A writer that stops without closing (as a killed one) after freeing records: at the next open
// the freed space and entries are found again and reused; the file does not grow for them.
TEST_F(FaultTest, SpaceFreedSinceTheLastSaveIsReusedAfterAStop) {
  Restore();
  uint8_t no = Open();
  std::vector<TDref> ids;
  for (int i = 0; i < 20; i++) {
    TDref id = Ref(0, 50, 0);
    std::vector<uint8_t> b = Bytes(1000, uint8_t(i));
    ASSERT_EQ(0, it_write_vrec_id(no, &id, uint16_t(b.size()), b.data(), nullptr, nullptr));
    ids.push_back(id);
  }
  TDref tail = Ref(0, 50, 0);  // keeps the freed blocks inside the used area
  ASSERT_EQ(0, it_write_vrec_id(no, &tail, 5, "tail!", nullptr, nullptr));
  ASSERT_EQ(0, it_close_vfile(no));
  no = Open();
  const uint32_t len = it_get_vfile(no)->xref_info.file_len;
  const uint32_t count = it_get_vfile(no)->xref_info.rec_num;
  ASSERT_EQ(0, it_flush_vfile(no));  // saved while open: the next open sees it was left open
  std::set<uint32_t> freed;
  for (int i = 0; i < 20; i += 2) {
    ASSERT_EQ(0, it_del_vrec(no, &ids[size_t(i)], false));
    freed.insert(ids[size_t(i)].RecId.RecNo);
  }
  it_release_vfile(no);  // the stop: the deletions' bookkeeping never reached the file

  no = Open();
  EXPECT_EQ(count - 10, uint32_t(it_get_vfile(no)->xref_info.rec_num));
  EXPECT_EQ(0u, uint32_t(it_get_vfile(no)->xref_info.file_check));
  for (int i = 0; i < 10; i++) {
    TDref id = Ref(0, 50, 0);
    std::vector<uint8_t> b = Bytes(500, uint8_t(100 + i));  // fits the holes' size class
    ASSERT_EQ(0, it_write_vrec_id(no, &id, uint16_t(b.size()), b.data(), nullptr, nullptr));
    EXPECT_EQ(1u, freed.count(id.RecId.RecNo)) << "a freed entry is reused";
  }
  EXPECT_EQ(len, uint32_t(it_get_vfile(no)->xref_info.file_len)) << "freed blocks are reused";
  EXPECT_EQ(count, uint32_t(it_get_vfile(no)->xref_info.rec_num));
  ASSERT_EQ(0, it_close_vfile(no));
  EXPECT_EQ(0, RunChecker(path_, ""));
}

}  // namespace
