// Index headers inside transactions: the header of an index changed by each key waits in memory
// and reaches its super item once, before the transaction's pages are written. The same fixed
// workload (keys added and deleted through the per-key handle, postings grown and shrunk, new
// indexes that move super items, evictions from a small cache, transactions kept and rolled
// back) runs once with the headers waiting and once with every header written at once: the
// files after each transaction must be the same byte for byte, every header the engine answers
// inside a transaction must count the entries a plain model holds, and a rollback must leave the
// files as they were before it.
#include <random>

#include "ndxtest.h"

namespace {
using namespace ndxt;

class WaitingHeadsTest : public NdxFixture {
 protected:
  struct Entry {
    std::string key, dref;
  };
  // The files of a directory after each transaction.
  using Snapshots = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

  void Workload(const std::string& dir, bool defer, Snapshots* out) {
    ndx_reset_for_tests();
    FcResetForTests();
    WANTED_PGS = 128;
    ndx_defer_heads_for_tests(defer);
    ndx_install_tr_hooks();
    mkdir(P(dir).c_str(), 0755);
    const std::string base = P(dir + "/w");
    int set = initindexfile((base + ".ndx").c_str(), NDX_KIND_TEXT, 0, 1);
    ASSERT_GE(set, 0);
    struct Kind {
      int id;
      uint16_t kt;
      uint8_t st;
    };
    std::vector<Kind> kinds = {{1, CSTR_FLD, NDX_egyedi}, {3, LONG_FLD, 0}, {7, CSTR_FLD, NDX_posting},
                               {9, CSTR_FLD, NDX_posting}};
    for (auto& k : kinds) ASSERT_EQ(k.id, makeindex(set, k.id, k.kt, DREF_FLD, -1, 0, k.st, 0));
    ASSERT_EQ(0, flushindexsets(-1));
    std::mt19937 rng(6161);
    auto key = [&](uint16_t kt) {
      if (kt == LONG_FLD) {
        int32_t v = int32_t(rng() % 5000);
        return std::string(reinterpret_cast<char*>(&v), 4) + std::string(8, '\0');
      }
      std::string k = "w" + std::to_string(rng() % 60);
      if (rng() % 3 == 0) k += std::string(40 + rng() % 60, char('a' + rng() % 3));
      return k + std::string(9, '\0');
    };
    std::map<int, std::vector<Entry>> held;
    int nextId = 20;
    for (int tx = 0; tx < 14; ++tx) {
      const bool keep = tx % 4 != 2;
      const auto before = held;
      const auto ndxBefore = ReadAll(base + ".ndx"), posBefore = ReadAll(base + ".pos");
      const size_t kindsBefore = kinds.size();
      ASSERT_EQ(0, fc_begin());
      for (int op = 0; op < 350; ++op) {
        if (op % 120 == 60) {
          // A new index: its item goes into the super index, moving the items after it.
          int id = nextId % 2 ? nextId : 300 - nextId;
          ++nextId;
          ASSERT_EQ(id, makeindex(set, id, CSTR_FLD, DREF_FLD, -1, 0, 0, 0)) << MI_VAN;
          kinds.push_back({id, CSTR_FLD, 0});
        }
        const Kind& k = kinds[rng() % kinds.size()];
        auto& h = held[k.id];
        INDEXFILE idx;  // a fresh handle per key, as the record indexes take it
        ASSERT_EQ(0, prepare_ndx_ptr(k.id, &idx));
        uint32_t refs = idx.ch.noofrefs;  // a packed field: by value
        ASSERT_EQ(h.size(), size_t(refs)) << "transaction " << tx << " op " << op << " index " << k.id;
        if (h.empty() || rng() % 100 < 65) {
          Entry e{key(k.kt), Dref48(1 + rng() % 2000)};
          int r = addkey(&idx, reinterpret_cast<const uint8_t*>(e.dref.data()), e.key.data());
          ASSERT_TRUE(r == 0 || r == KEY_EXIST_ERR || r == DREF_EXIST_ERR) << r;
          if (r == 0) h.push_back(e);
        } else {
          size_t at = rng() % h.size();
          ASSERT_EQ(0, deletekey(&idx, reinterpret_cast<const uint8_t*>(h[at].dref.data()),
                                 h[at].key.data()));
          h[at] = h.back();
          h.pop_back();
        }
      }
      if (keep) {
        ASSERT_EQ(0, fc_end());
      } else {
        fc_cancel();
        fc_end();
        held = before;
        kinds.resize(kindsBefore);
        EXPECT_EQ(ndxBefore, ReadAll(base + ".ndx")) << "transaction " << tx;
        EXPECT_EQ(posBefore, ReadAll(base + ".pos")) << "transaction " << tx;
      }
      out->push_back({ReadAll(base + ".ndx"), ReadAll(base + ".pos")});
    }
    // After the last transaction, every header as a fresh open of the files reads it.
    ASSERT_EQ(0, closeindexsets(-1));
    set = initindexfile((base + ".ndx").c_str(), NDX_KIND_TEXT, 1, 1);
    ASSERT_GE(set, 0);
    for (const Kind& k : kinds) {
      ASSERT_EQ(k.id, openindex(set, k.id)) << MI_VAN;
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(k.id, &idx));
      uint32_t refs = idx.ch.noofrefs;
      EXPECT_EQ(held[k.id].size(), size_t(refs)) << "index " << k.id;
    }
    std::vector<std::string> problems;
    EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems)) << (problems.empty() ? "" : problems[0]);
    ASSERT_EQ(0, closeindexsets(-1));
  }
};

TEST_F(WaitingHeadsTest, FilesAfterEachTransactionAreThoseOfHeadersWrittenAtOnce) {
  Snapshots waiting, atOnce;
  ASSERT_NO_FATAL_FAILURE(Workload("waiting", true, &waiting));
  ASSERT_NO_FATAL_FAILURE(Workload("at-once", false, &atOnce));
  ASSERT_EQ(atOnce.size(), waiting.size());
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_TRUE(atOnce[i].first == waiting[i].first) << "index file after transaction " << i;
    EXPECT_TRUE(atOnce[i].second == waiting[i].second) << "posting file after transaction " << i;
  }
}

}  // namespace
