// Index transactions through the write cache's hooks: a rollback leaves the files byte for byte as
// they were at its start, earlier changes still in the cache survive it, a commit keeps exactly
// the changes.
#include "ndxtest.h"

namespace {
using namespace ndxt;

class TransactionTest : public NdxFixture {
 protected:
  int set_ = -1;
  INDEXFILE idx_;
  void Open(const std::string& dir) {
    mkdir(P(dir).c_str(), 0755);
    set_ = initindexfile(P(dir + "/t.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
    ASSERT_GE(set_, 0);
    ASSERT_EQ(3, makeindex(set_, 3, CSTR_FLD, DREF_FLD, -1, 0, NDX_posting, 0));
    ASSERT_EQ(4, makeindex(set_, 4, LONG_FLD, DREF_FLD, -1, 0, 0, 0));
    ASSERT_EQ(0, flushindexsets(-1));
  }
  void Add(int id, int from, int to) {
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx_));
    for (int i = from; i < to; ++i) {
      uint8_t d[8] = {uint8_t(i), uint8_t(i >> 8), 0, 48, 1, 0};
      std::string key;
      if (id == 3) {
        key = "key-" + std::to_string(i % 700) + std::string(size_t(i % 60), 'x');
      } else {
        int32_t v = i * 7919;
        key.assign(reinterpret_cast<char*>(&v), 4);
      }
      key.resize(key.size() + 8, '\0');
      ASSERT_EQ(0, addkey(&idx_, d, key.data())) << i;
    }
  }
  size_t Count(int id) {
    INDEXFILE idx;
    EXPECT_EQ(0, prepare_ndx_ptr(id, &idx));
    char key[160];
    uint8_t d[40];
    size_t n = 0;
    while (nextprev_exp(&idx, d, nullptr, key, 1, 1) == 0) ++n;
    return n;
  }
  std::vector<uint8_t> Bytes(const std::string& dir, const char* ext) {
    return ReadAll(P(dir + "/t." + ext));
  }
};

TEST_F(TransactionTest, ARolledBackTransactionLeavesTheFilesAsTheyWere) {
  ndx_install_tr_hooks();
  Open("a");
  Add(3, 0, 300);
  Add(4, 0, 300);
  ASSERT_EQ(0, flushindexsets(-1));
  auto ndx = Bytes("a", "ndx"), pos = Bytes("a", "pos");
  ASSERT_EQ(0, fc_begin());
  EXPECT_EQ(_TR, __TR_NDX_WRITE);
  Add(3, 300, 3000);  // far more pages than the cache holds: evictions inside the transaction
  Add(4, 300, 3000);
  fc_cancel();
  fc_end();
  EXPECT_EQ(0, __TR_NDX_WRITE);
  EXPECT_EQ(ndx, Bytes("a", "ndx"));
  EXPECT_EQ(pos, Bytes("a", "pos"));
  EXPECT_EQ(300u, Count(3));
  EXPECT_EQ(300u, Count(4));
  ASSERT_EQ(0, flushindexsets(-1));
  EXPECT_EQ(ndx, Bytes("a", "ndx"));
  EXPECT_EQ(pos, Bytes("a", "pos"));
}

TEST_F(TransactionTest, EarlierChangesSurviveARollbackAndACommitKeepsTheChanges) {
  // Reference: only the earlier changes, and the earlier plus the committed ones.
  Open("ref1");
  Add(3, 0, 400);
  ASSERT_EQ(0, closeindexsets(-1));
  Open("ref2");
  Add(3, 0, 400);
  Add(4, 0, 900);
  ASSERT_EQ(0, closeindexsets(-1));

  ndx_install_tr_hooks();
  Open("b");
  Add(3, 0, 400);  // earlier changes, still in the cache
  ASSERT_EQ(0, fc_begin());
  Add(3, 400, 1500);
  Add(4, 0, 500);
  fc_cancel();
  fc_end();
  EXPECT_EQ(400u, Count(3));
  EXPECT_EQ(0u, Count(4));
  ASSERT_EQ(0, flushindexsets(-1));
  EXPECT_EQ(Bytes("ref1", "ndx"), Bytes("b", "ndx"));
  EXPECT_EQ(Bytes("ref1", "pos"), Bytes("b", "pos"));

  ASSERT_EQ(0, fc_begin());
  Add(4, 0, 900);
  ASSERT_EQ(0, fc_end());  // the end hook flushes into the write-out
  EXPECT_EQ(Bytes("ref2", "ndx"), Bytes("b", "ndx"));
  EXPECT_EQ(Bytes("ref2", "pos"), Bytes("b", "pos"));
  ASSERT_EQ(0, closeindexsets(-1));
  EXPECT_EQ(Bytes("ref2", "ndx"), Bytes("b", "ndx"));
  int rc;
  std::string err = Sh(Checker() + " '" + P("b/t.ndx") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc) << err;
}
}  // namespace
