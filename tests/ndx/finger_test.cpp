// Inserts through a remembered leaf: the same workload runs once with inserts allowed to go
// straight to the leaf an earlier insert reached and once with every insert descending from the
// root. Keys come in order, in reverse, near order and at random; postings grow lists with rising
// drefs and start new ones; deletes, rollbacks, new indexes, evictions from a small cache and a
// lowered depth limit come between them. Every answer, the files after every transaction and the
// checkers' verdicts must be the same both ways, and the entries must be those of a model.
#include <map>
#include <random>
#include <set>

#include "ndxtest.h"

namespace {
using namespace ndxt;

class FingerTest : public NdxFixture {
 protected:
  struct Kind {
    int id;
    uint16_t kt;
    uint8_t st;
    int ctbl;
  };
  struct Run {
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> files;  // per transaction
    std::vector<int> answers;                                                  // every addkey's
    std::map<int, std::multiset<std::pair<std::string, std::string>>> held;    // (key, dref)
    unsigned long byFinger = 0;
  };

  // The key of the op-th insert into an index of kind k, in the workload's order for that index.
  std::string Key(const Kind& k, int op, bool longTexts, std::mt19937& rng) {
    const int phase = (op / 150) % 4;  // ascending, descending, near order, random
    int32_t v;
    switch (phase) {
      case 0: v = 100000 + op; break;
      case 1: v = 90000 - op; break;
      case 2: v = 200000 + op * 4 + int32_t(rng() % 9); break;
      default: v = int32_t(rng() % 400000); break;
    }
    if (k.kt == LONG_FLD) return std::string(reinterpret_cast<char*>(&v), 4) + std::string(8, '\0');
    // Texts in the same order as the numbers (zero-padded), some long, some repeated (postings).
    char b[16];
    snprintf(b, sizeof b, "%07d", int(v));
    std::string t = std::string("k") + b;
    if (longTexts || rng() % 5 == 0) t += std::string(60 + rng() % 50, char('a' + rng() % 3));
    if ((k.st & NDX_posting) && rng() % 3 == 0) t = "w" + std::to_string(rng() % 40);
    return t + std::string(9, '\0');
  }

  void Workload(const std::string& dir, bool fingers, int depthLimit, Run* out) {
    ndx_reset_for_tests();
    FcResetForTests();
    WANTED_PGS = 128;
    KERES_TBL = RENDEZ_TBL = desc_->SortTbl;
    PRECKERES_TBL = desc_->FindTbl;
    ndx_fingers_for_tests(fingers);
    ndx_install_tr_hooks();
    mkdir(P(dir).c_str(), 0755);
    const std::string base = P(dir + "/f");
    int set = initindexfile((base + ".ndx").c_str(), NDX_KIND_TEXT, 0, 1);
    ASSERT_GE(set, 0);
    std::vector<Kind> kinds = {{1, LONG_FLD, NDX_egyedi, -1},
                               {3, LONG_FLD, 0, -1},
                               {5, CSTR_FLD, 0, desc_->SortTbl},
                               {7, CSTR_FLD, NDX_posting, -1},
                               {9, CSTR_FLD, NDX_posting, desc_->SortTbl}};
    for (auto& k : kinds)
      ASSERT_EQ(k.id, makeindex(set, k.id, k.kt, DREF_FLD, k.ctbl, 0, k.st, 0)) << MI_VAN;
    ASSERT_EQ(0, flushindexsets(-1));
    NDX_DEPTH_LIMIT = depthLimit;
    const unsigned long finger0 = NdxFingerInserts;
    std::mt19937 rng(8080);
    std::map<int, int> ops;
    uint32_t rec = 1;  // drefs rise as records are added
    for (int tx = 0; tx < 12; ++tx) {
      const bool keep = tx % 5 != 3;
      const auto before = out->held;
      const auto ndxBefore = ReadAll(base + ".ndx"), posBefore = ReadAll(base + ".pos");
      ASSERT_EQ(0, fc_begin());
      for (int op = 0; op < 400; ++op) {
        if (op == 200 && tx % 4 == 1) {
          const int id = 20 + tx;
          ASSERT_EQ(id, makeindex(set, id, LONG_FLD, DREF_FLD, -1, 0, 0, 0)) << MI_VAN;
          kinds.push_back({id, LONG_FLD, 0, -1});
        }
        const Kind& k = kinds[rng() % kinds.size()];
        auto& h = out->held[k.id];
        INDEXFILE idx;
        ASSERT_EQ(0, prepare_ndx_ptr(k.id, &idx));
        if (h.empty() || rng() % 100 < 93) {
          const std::string key = Key(k, ops[k.id]++, depthLimit < NDX_MAX_DEPTH, rng);
          const std::string d = Dref48(rng() % 8 == 0 ? 1 + rng() % rec : rec++);
          int r = addkey(&idx, reinterpret_cast<const uint8_t*>(d.data()), key.data());
          out->answers.push_back(r);
          ASSERT_TRUE(r == 0 || r == KEY_EXIST_ERR || r == DREF_EXIST_ERR || r == ITEM_NUM_ERR)
              << r;
          if (r == 0) h.insert({key.substr(0, k.kt == LONG_FLD ? 4 : key.find('\0')), d});
        } else {
          auto it = std::next(h.begin(), long(rng() % h.size()));
          std::string key = it->first + std::string(9, '\0');
          ASSERT_EQ(0, deletekey(&idx, reinterpret_cast<const uint8_t*>(it->second.data()),
                                 key.data()));
          h.erase(it);
        }
      }
      if (keep) {
        ASSERT_EQ(0, fc_end());
      } else {
        fc_cancel();
        fc_end();
        out->held = before;
        EXPECT_EQ(ndxBefore, ReadAll(base + ".ndx")) << "transaction " << tx;
        EXPECT_EQ(posBefore, ReadAll(base + ".pos")) << "transaction " << tx;
      }
      out->files.push_back({ReadAll(base + ".ndx"), ReadAll(base + ".pos")});
    }
    out->byFinger = NdxFingerInserts - finger0;
    NDX_DEPTH_LIMIT = NDX_MAX_DEPTH;
    // Every index holds what the model holds, in the model's order for the numbers.
    for (const Kind& k : kinds) {
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(k.id, &idx));
      uint32_t refs = idx.ch.noofrefs;
      EXPECT_EQ(out->held[k.id].size(), size_t(refs)) << "index " << k.id;
      if (k.kt != LONG_FLD) continue;
      std::vector<std::pair<std::string, std::string>> walked;
      char key[NDX_MAX_KEYPART + 16] = {};
      uint8_t d[NDX_MAX_DATA] = {};
      clearkey(&idx);
      while (nextprev_exp(&idx, d, nullptr, key, 1, 1) == 0)
        walked.push_back({std::string(key, 4), std::string(reinterpret_cast<char*>(d), 6)});
      std::vector<std::pair<std::string, std::string>> model(out->held[k.id].begin(),
                                                             out->held[k.id].end());
      auto num = [](const std::string& s) {
        int32_t v;
        memcpy(&v, s.data(), 4);
        return v;
      };
      std::stable_sort(model.begin(), model.end(), [&](const auto& a, const auto& b) {
        return num(a.first) < num(b.first);
      });
      ASSERT_EQ(model.size(), walked.size()) << "index " << k.id;
      for (size_t i = 0; i < model.size(); ++i)
        ASSERT_EQ(num(model[i].first), num(walked[i].first)) << "index " << k.id << " at " << i;
    }
    std::vector<std::string> problems;
    EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems)) << (problems.empty() ? "" : problems[0]);
    IDATASET* s = nullptr;
    ASSERT_EQ(0, prepare_set_ptr(set, -1, &s));
    EXPECT_EQ(0, ndx_check_set(s->pos_file, NDX_KIND_POS, &problems)) << (problems.empty() ? "" : problems[0]);
    ASSERT_EQ(0, closeindexsets(-1));
    // The independent checker, with the collation tables the text indexes sort by.
    std::string tabs;
    for (int n : {7, 8, 9}) {
      std::vector<uint8_t> w(1024);
      memcpy(w.data(), Dbase_ConvTable(desc_.get(), n)->w, 1024);
      WriteAll(P(dir + "/t" + std::to_string(n)), w);
      tabs += " --table " + std::to_string(n) + "=" + P(dir + "/t" + std::to_string(n));
    }
    int rc = 0;
    std::string said = Sh(Checker() + " --keres " + std::to_string(desc_->SortTbl) + tabs + " '" +
                              base + ".ndx' 2>&1",
                          &rc);
    EXPECT_EQ(0, rc) << said;
  }
};

TEST_F(FingerTest, InsertsThroughARememberedLeafLeaveTheFilesOfADescentFromTheRoot) {
  // The default depth, and one so low (a root and its leaves, long texts) that inserts are refused
  // once a path is full.
  for (int limit : {NDX_MAX_DEPTH, 2}) {
    SCOPED_TRACE("depth limit " + std::to_string(limit));
    Run leaf, root;
    ASSERT_NO_FATAL_FAILURE(Workload("leaf" + std::to_string(limit), true, limit, &leaf));
    ASSERT_NO_FATAL_FAILURE(Workload("root" + std::to_string(limit), false, limit, &root));
    EXPECT_GT(leaf.byFinger, 0u);
    EXPECT_EQ(0u, root.byFinger);
    EXPECT_EQ(root.answers, leaf.answers);
    if (limit < NDX_MAX_DEPTH)
      EXPECT_NE(root.answers.end(), std::find(root.answers.begin(), root.answers.end(), int(ITEM_NUM_ERR)));
    ASSERT_EQ(root.files.size(), leaf.files.size());
    for (size_t i = 0; i < leaf.files.size(); ++i) {
      EXPECT_TRUE(root.files[i].first == leaf.files[i].first) << "index file after transaction " << i;
      EXPECT_TRUE(root.files[i].second == leaf.files[i].second) << "posting file after transaction " << i;
    }
  }
}

}  // namespace
