// Random write/put/change/delete runs against a model, checked by the independent checker, and
// the same runs killed half way.
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>

#include "vftest.h"

using namespace vft;

namespace {

struct Rec {
  uint8_t dfile;
  uint16_t uniq;
  std::vector<uint8_t> data;
};
typedef std::map<uint32_t, Rec> Model;

class Soak {
 public:
  Soak(const std::string& path, uint32_t seed) : path_(path), rng_(seed) {}

  uint8_t Open() {
    it_open_mode = voRdWr;
    uint8_t no = 0xFF;
    int err = it_open_vfile(path_.c_str(), &no);
    if (err) ADD_FAILURE() << "open " << err;
    return no;
  }

  size_t Size() {
    unsigned k = rng_() % 100;
    if (k < 45) return rng_() % 60;
    if (k < 75) return 60 + rng_() % 600;
    if (k < 95) return 600 + rng_() % 5000;
    if (k < 99) return 5000 + rng_() % 30000;
    return 35000 + rng_() % 30536;
  }
  std::vector<uint8_t> Data(size_t n) {
    std::vector<uint8_t> v(n);
    uint8_t x = uint8_t(rng_());
    for (auto& b : v) b = x += 13;
    return v;
  }
  uint32_t Pick() {
    auto it = model_.begin();
    std::advance(it, rng_() % model_.size());
    return it->first;
  }
  TDref Id(uint32_t recno) { return Ref(recno, model_[recno].dfile, model_[recno].uniq); }

  static int Proc(TDref*, uint16_t old_size, void* old_data, uint16_t, void*) {
    // The old version handed to the callback is the stored one.
    const std::vector<uint8_t>& want = *expected_old_;
    if (old_size != want.size() ||
        memcmp(static_cast<uint8_t*>(old_data) + 30, want.data(), old_size) != 0)
      ++proc_mismatch_;
    return 0;
  }

  // The memory-only set of hole classes in use agrees with the chain heads.
  static bool HoleBitsAgree(uint8_t no) {
    const var_file_param* p = it_get_vfile(no);
    uint64_t bits[2] = {0, 0};
    for (unsigned c = 0; c < VF_HOLE_CLASSES; c++)
      if (p->hole_tbl[c]) bits[c / 64] |= uint64_t(1) << (c % 64);
    return bits[0] == p->hole_bits[0] && bits[1] == p->hole_bits[1];
  }

  // One random operation; false on an unexpected result.
  bool Step(uint8_t no) {
    if (!HoleBitsAgree(no)) return Fail("the hole classes in use disagree with the chain heads", 0);
    unsigned k = rng_() % 100;
    if (model_.empty() || k < 35) {
      uint8_t dfile = uint8_t(48 + rng_() % 3);
      std::vector<uint8_t> d = Data(Size());
      TDref id = Ref(0, dfile, 0);
      int err = it_write_vrec_id(no, &id, uint16_t(d.size()), d.data(), nullptr, nullptr);
      if (err) return Fail("write", err);
      if (model_.count(id.RecId.RecNo)) return Fail("write reused a live slot", 0);
      model_[id.RecId.RecNo] = Rec{dfile, id.UniqNum, d};
    } else if (k < 55) {
      uint32_t r = Pick();
      TDref id = Id(r);
      std::vector<uint8_t> d = Data(Size());
      int err = it_put_vrec(no, &id, uint16_t(d.size()), d.data());
      if (err) return Fail("put", err);
      model_[r].data = d;
    } else if (k < 75) {
      uint32_t r = Pick();
      TDref id = Id(r);
      std::vector<uint8_t> d = Data(Size());
      std::vector<uint8_t> pk(30, 0xA5);
      pk.insert(pk.end(), d.begin(), d.end());
      expected_old_ = &model_[r].data;
      int err = it_change_vrec(no, &id, 30, uint16_t(d.size()), pk.data(), rng_() % 2 ? Proc : nullptr);
      if (err) return Fail("change", err);
      model_[r].data = d;
    } else if (k < 95) {
      uint32_t r = Pick();
      TDref id = Id(r);
      int err = it_del_vrec(no, &id, rng_() % 4 == 0);
      if (err) return Fail("delete", err);
      model_.erase(r);
    } else {
      uint32_t r = Pick();
      TDref id = Ref(r, model_[r].dfile, rng_() % 2 ? model_[r].uniq : 0xFFFF);
      std::vector<uint8_t> got;
      int err = ReadRec(no, &id, &got);
      if (err) return Fail("read", err);
      if (got != model_[r].data || id.UniqNum != model_[r].uniq) return Fail("read back differs", 0);
    }
    return true;
  }

  bool Fail(const char* what, int err) {
    ADD_FAILURE() << what << " failed with " << err;
    return false;
  }

  // Everything the model holds, as the checker prints it.
  std::string Dump() const {
    std::string s;
    static const char* hex = "0123456789abcdef";
    for (const auto& [recno, rec] : model_) {
      s += std::to_string(recno) + " " + std::to_string(rec.dfile) + " " + std::to_string(rec.uniq) + " ";
      if (rec.data.empty()) s += "-";
      for (uint8_t b : rec.data) {
        s += hex[b >> 4];
        s += hex[b & 15];
      }
      s += "\n";
    }
    return s;
  }

  const Model& model() const { return model_; }
  static const std::vector<uint8_t>* expected_old_;
  static int proc_mismatch_;

 private:
  std::string path_;
  std::mt19937 rng_;
  Model model_;
};
const std::vector<uint8_t>* Soak::expected_old_ = nullptr;
int Soak::proc_mismatch_ = 0;

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    dir_ = MakeScratchDir("tmp_fab_var", VK_BINARY_DIR);
    path_ = dir_ + "/soak.dbf";
    uint8_t no;
    ASSERT_EQ(0, it_create_vfile(path_.c_str(), &no, "Varkona adat", 13));
    ASSERT_EQ(0, it_close_vfile(no));
  }
  void TearDown() override {
    FcResetForTests();
    ResetAll();
    RemoveTree(dir_);
  }
  std::string dir_, path_;
};

TEST_F(SoakTest, TenThousandRandomOperationsAgainstAModel) {
  Soak s(path_, 20261214);
  Soak::proc_mismatch_ = 0;
  uint8_t no = s.Open();
  for (int i = 0; i < 10000; i++) {
    ASSERT_TRUE(s.Step(no)) << "step " << i;
    if (i % 500 == 499) {
      ASSERT_EQ(0, it_flush_vfile(no));
    }
    if (i % 2500 == 2499) {
      ASSERT_EQ(0, it_close_vfile(no));
      ASSERT_EQ(0, RunChecker(path_, "")) << "after step " << i;
      no = s.Open();
    }
  }
  EXPECT_EQ(0, Soak::proc_mismatch_);
  EXPECT_EQ(s.model().size(), size_t(uint32_t(it_get_vfile(no)->xref_info.rec_num)));
  ASSERT_EQ(0, it_close_vfile(no));

  std::string dump;
  ASSERT_EQ(0, RunChecker(path_, "--dump", &dump));
  EXPECT_TRUE(dump == s.Dump()) << "the checker reads other records than the model holds";

  it_open_mode = voRd;
  ASSERT_EQ(0, it_open_vfile(path_.c_str(), &no));
  for (const auto& [recno, rec] : s.model()) {
    TDref id = Ref(recno, rec.dfile, rec.uniq);
    std::vector<uint8_t> got;
    ASSERT_EQ(0, ReadRec(no, &id, &got)) << recno;
    ASSERT_TRUE(got == rec.data) << recno;
  }
  ASSERT_EQ(0, it_close_vfile(no));
}

// A writer killed at a random moment leaves a file that is either consistent or reported as
// damaged when it is opened again.
TEST_F(SoakTest, KilledWriterLeavesNoSilentDamage) {
  std::mt19937 rng(77);
  int accepted = 0, reported = 0;
  for (int round = 0; round < 4; round++) {
    ResetAll();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Soak s(path_, 1000 + uint32_t(round));
      uint8_t no = s.Open();
      for (int i = 0;; i++) {
        if (!s.Step(no)) _exit(3);
        if (round % 2 == 0 || i % 50 == 49) it_flush_vfile(no);
      }
    }
    usleep(useconds_t(40000 + rng() % 250000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    std::string dump, err;
    if (RunChecker(path_, "--open --dump", &dump, &err) == 0) {
      accepted++;
      // The engine reads what the checker reads.
      it_open_mode = voRd;
      uint8_t no;
      ASSERT_EQ(0, it_open_vfile(path_.c_str(), &no));
      std::istringstream in(dump);
      uint32_t recno;
      unsigned dfile, uniq;
      std::string hex;
      while (in >> recno >> dfile >> uniq >> hex) {
        TDref id = Ref(recno, uint8_t(dfile), uint16_t(uniq));
        std::vector<uint8_t> got;
        ASSERT_EQ(0, ReadRec(no, &id, &got)) << recno;
        std::string h;
        static const char* x = "0123456789abcdef";
        for (uint8_t b : got) (h += x[b >> 4]) += x[b & 15];
        ASSERT_EQ(hex == "-" ? "" : hex, h) << recno;
      }
      ASSERT_EQ(0, it_close_vfile(no));
    } else {
      reported++;
      it_open_mode = voRdWr;
      uint8_t no = 0xFF;
      int e = it_open_vfile(path_.c_str(), &no);
      if (e == 0) {
        // The writable open makes the bookkeeping anew: the damage is mended or reported.
        bool damaged = uint32_t(it_get_vfile(no)->xref_info.file_check) != 0;
        if (damaged) {
          it_release_vfile(no);
        } else {
          ASSERT_EQ(0, it_close_vfile(no));
          std::string after;
          EXPECT_EQ(0, RunChecker(path_, "", nullptr, &after))
              << "the checker found " << err << "and after the open " << after;
        }
      } else {
        EXPECT_EQ(BAD_VFILE, e) << err;
      }
    }
    // The next round starts from a clean, new data set.
    ResetAll();
    uint8_t no;
    ASSERT_EQ(0, it_create_vfile(path_.c_str(), &no, "Varkona adat", 13));
    ASSERT_EQ(0, it_close_vfile(no));
  }
  std::printf("killed writers: %d files consistent, %d reported damaged\n", accepted, reported);
  RecordProperty("accepted", accepted);
  RecordProperty("reported", reported);
}

// Damaged files (random bytes changed in a valid one) are opened, read and written: errors are
// fine, crashes and reads or writes outside the file's structure are not (the sanitizers watch).
TEST_F(SoakTest, DamagedFilesAreHandledWithoutCrashing) {
  {
    Soak s(path_, 99);
    uint8_t no = s.Open();
    for (int i = 0; i < 400; i++) ASSERT_TRUE(s.Step(no));
    ASSERT_EQ(0, it_close_vfile(no));
  }
  const std::vector<uint8_t> good = ReadFileBytes(path_);
  std::mt19937 rng(4242);
  std::string p = dir_ + "/fuzz.dbf";
  for (int round = 0; round < 300; round++) {
    std::vector<uint8_t> b = good;
    int n = 1 + int(rng() % 6);
    for (int k = 0; k < n; k++) {
      size_t pos = rng() % 4 ? 250 + rng() % 1700 : rng() % b.size();  // mostly the tables
      b[pos] = uint8_t(rng() % 3 ? rng() : b[pos] ^ (1u << (rng() % 8)));
    }
    {
      FILE* f = fopen(p.c_str(), "wb");
      fwrite(b.data(), 1, b.size(), f);
      fclose(f);
    }
    for (TVfileOpenMode mode : {voRd, voRdWr}) {
      ResetAll();
      it_open_mode = mode;
      uint8_t no;
      if (it_open_vfile(p.c_str(), &no)) continue;
      pvar_file_param vf = it_get_vfile(no);
      uint32_t xn = vf->xref_info.xref_num;
      for (uint32_t r = 0; r < std::min<uint32_t>(xn, 200); r++) {
        TDref id = Ref(r, b[770 + 9 * r], 0xFFFF);
        std::vector<uint8_t> got;
        ReadRec(no, &id, &got);
      }
      if (mode == voRdWr) {
        for (int k = 0; k < 30; k++) {
          TDref id = Ref(1 + rng() % std::max<uint32_t>(1, std::min<uint32_t>(xn, 200)), uint8_t(48 + rng() % 3), 0xFFFF);
          std::vector<uint8_t> d(rng() % 300, uint8_t(k));
          switch (rng() % 4) {
            case 0: it_write_vrec_id(no, &id, uint16_t(d.size()), d.data(), nullptr, nullptr); break;
            case 1: it_put_vrec(no, &id, uint16_t(d.size()), d.data()); break;
            case 2: {
              std::vector<uint8_t> pk(30);
              pk.insert(pk.end(), d.begin(), d.end());
              it_change_vrec(no, &id, 30, uint16_t(d.size()), pk.data(), nullptr);
              break;
            }
            default: {
              std::vector<uint8_t> got;
              if (ReadRec(no, &id, &got) == 0) it_del_vrec(no, &id, false);
            }
          }
        }
      }
      if (it_close_vfile(no) && it_get_vfile(no)) it_release_vfile(no);
      ASSERT_EQ(0, phis_file_no);
    }
  }
}

// The server's way: every operation in a file-cache transaction whose end flushes the data set;
// a cancelled one leaves file and tables as they were (the rollback re-reads the tables).
TEST_F(SoakTest, TransactionsThatAreCancelledLeaveNoTrace) {
  Soak s(path_, 555);
  uint8_t no = s.Open();
  static uint8_t g_no;
  g_no = no;
  FcEndF = [] { return it_flush_vfile(g_no); };
  FcBackF = [] { return it_reset_vfile(g_no); };
  std::mt19937 rng(8);
  int cancelled = 0;
  for (int i = 0; i < 2000; i++) {
    Soak trial = s;  // the model as it would be after the operation
    ASSERT_EQ(0, fc_begin());
    ASSERT_TRUE(trial.Step(no)) << "step " << i;
    if (rng() % 100 < 15) {
      fc_cancel();
      EXPECT_EQ(errCacheErr, fc_end());
      cancelled++;
    } else {
      ASSERT_EQ(0, fc_end()) << "step " << i;
      s = trial;
    }
  }
  FcEndF = nullptr;
  FcBackF = nullptr;
  EXPECT_GT(cancelled, 200);
  ASSERT_EQ(0, it_close_vfile(no));
  std::string dump;
  ASSERT_EQ(0, RunChecker(path_, "--dump", &dump));
  EXPECT_TRUE(dump == s.Dump()) << "the file holds other records than the committed ones";
}

// The block cache against the model and the checker, at sizes that evict at nearly every step (1
// and 3 blocks) and at the default that holds the whole file: random operations in transactions,
// some cancelled (the rollback resets the data set), every live record read back now and then,
// and the file after the close dumped by the checker, which reads no cache.
TEST_F(SoakTest, CachedReadsFollowWritesEvictionsAndCancelledTransactions) {
  const uint32_t saved = it_vfile_cache_blocks;
  for (uint32_t blocks : {1u, 3u, saved}) {
    SCOPED_TRACE("cache blocks " + std::to_string(blocks));
    it_vfile_cache_blocks = blocks;
    Soak s(path_, 900 + blocks);
    uint8_t no = s.Open();
    static uint8_t g_no;
    g_no = no;
    FcEndF = [] { return it_flush_vfile(g_no); };
    FcBackF = [] { return it_reset_vfile(g_no); };
    std::mt19937 rng(blocks);
    for (int i = 0; i < 600 && !HasFailure(); i++) {
      Soak trial = s;
      ASSERT_EQ(0, fc_begin());
      for (int k = 0; k < 3; k++) ASSERT_TRUE(trial.Step(no)) << "step " << i;
      if (rng() % 100 < 20) {
        fc_cancel();
        EXPECT_EQ(errCacheErr, fc_end());
      } else {
        ASSERT_EQ(0, fc_end()) << "step " << i;
        s = trial;
      }
      if (i % 50 != 49) continue;
      for (const auto& [recno, rec] : s.model()) {
        TDref id = Ref(recno, rec.dfile, rec.uniq);
        std::vector<uint8_t> got;
        ASSERT_EQ(0, ReadRec(no, &id, &got)) << "record " << recno;
        ASSERT_TRUE(got == rec.data) << "record " << recno << " after step " << i;
      }
    }
    FcEndF = nullptr;
    FcBackF = nullptr;
    ASSERT_EQ(0, it_close_vfile(no));
    std::string dump;
    ASSERT_EQ(0, RunChecker(path_, "--dump", &dump));
    EXPECT_TRUE(dump == s.Dump()) << "the file holds other records than the committed ones";
    uint8_t fresh;
    unlink(path_.c_str());
    ASSERT_EQ(0, it_create_vfile(path_.c_str(), &fresh, "Varkona adat", 13));
    ASSERT_EQ(0, it_close_vfile(fresh));
  }
  it_vfile_cache_blocks = saved;
}

// Two handles of one file in this process share the cache: a change made through one is what the
// other reads, though the other had the block cached before.
TEST_F(SoakTest, HandlesOfOneFileSeeEachOthersWrites) {
  Soak s(path_, 3);
  uint8_t a = s.Open();
  std::vector<uint8_t> v1(40, 'a'), v2(40, 'b');
  TDref id = Ref(0, 48, 0);
  ASSERT_EQ(0, it_write_vrec_id(a, &id, uint16_t(v1.size()), v1.data(), nullptr, nullptr));
  ASSERT_EQ(0, it_flush_vfile(a));
  uint8_t b = s.Open();
  std::vector<uint8_t> got;
  TDref rd = id;
  ASSERT_EQ(0, ReadRec(b, &rd, &got));
  ASSERT_TRUE(got == v1);
  ASSERT_EQ(0, it_put_vrec(a, &id, uint16_t(v2.size()), v2.data()));
  rd = id;
  ASSERT_EQ(0, ReadRec(b, &rd, &got));
  EXPECT_TRUE(got == v2) << "the second handle read a stale copy";
  ASSERT_EQ(0, it_close_vfile(b));
  ASSERT_EQ(0, it_close_vfile(a));
}

}  // namespace
