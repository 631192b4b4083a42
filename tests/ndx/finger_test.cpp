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
          ASSERT_EQ(
              0, deletekey(&idx, reinterpret_cast<const uint8_t*>(it->second.data()), key.data()));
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
      std::stable_sort(model.begin(), model.end(),
                       [&](const auto& a, const auto& b) { return num(a.first) < num(b.first); });
      ASSERT_EQ(model.size(), walked.size()) << "index " << k.id;
      for (size_t i = 0; i < model.size(); ++i)
        ASSERT_EQ(num(model[i].first), num(walked[i].first)) << "index " << k.id << " at " << i;
    }
    std::vector<std::string> problems;
    EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems))
        << (problems.empty() ? "" : problems[0]);
    IDATASET* s = nullptr;
    ASSERT_EQ(0, prepare_set_ptr(set, -1, &s));
    EXPECT_EQ(0, ndx_check_set(s->pos_file, NDX_KIND_POS, &problems))
        << (problems.empty() ? "" : problems[0]);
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
    if (limit < NDX_MAX_DEPTH) {
      EXPECT_NE(root.answers.end(),
                std::find(root.answers.begin(), root.answers.end(), int(ITEM_NUM_ERR)));
    }
    ASSERT_EQ(root.files.size(), leaf.files.size());
    for (size_t i = 0; i < leaf.files.size(); ++i) {
      EXPECT_TRUE(root.files[i].first == leaf.files[i].first)
          << "index file after transaction " << i;
      EXPECT_TRUE(root.files[i].second == leaf.files[i].second)
          << "posting file after transaction " << i;
    }
  }
}

// Batches of keys given to addkeys at once, as a hit set is filled: rising runs (with repeated
// keys and keys the caller leaves out), runs that fall between keys already held, falling runs,
// and enough keys to split leaves again and again, into a reference set and into an index whose
// equal keys are ordered by their drefs. A rising run goes on at the end of the leaf the last
// insert reached; every batch must leave the files, the answers and the finger inserts of the
// same keys given to addkey one at a time, and the files of inserts that all descend from the
// root.
TEST_F(FingerTest, BatchesOfRisingKeysLeaveTheFilesOfOneInsertAtATime) {
  struct Key {
    std::string key, dref;
  };
  // The batches, the same each way.
  std::mt19937 rng(4242);
  std::vector<std::vector<Key>> batches;
  auto refKey = [](uint32_t rec) { return Dref48(rec) + std::string(10, '\0'); };
  auto longKey = [](int32_t v) {
    return std::string(reinterpret_cast<char*>(&v), 4) + std::string(12, '\0');
  };
  for (int b = 0; b < 14; ++b) {
    std::vector<Key> batch;
    const int n = 50 + int(rng() % 400);
    const uint32_t start = 1 + uint32_t(rng() % 5000);
    for (int i = 0; i < n; ++i) {
      uint32_t rec;
      switch (b % 4) {
        case 0: rec = start + uint32_t(i) * (1 + rng() % 3) / 2; break;  // rising, some repeated
        case 1: rec = start + uint32_t(i) * 7; break;                    // between earlier keys
        case 2: rec = start + 3000 - uint32_t(i); break;                 // falling
        default: rec = 20000 + uint32_t(b) * 1000 + uint32_t(i); break;  // past every key
      }
      if (b == 13) rec = start + uint32_t(i) / 3;  // the same key thrice
      batch.push_back({refKey(rec), Dref48(rec)});
    }
    if (b == 5)
      std::sort(batch.begin(), batch.end(),
                [](const Key& x, const Key& y) { return x.key < y.key; });
    batches.push_back(batch);
  }
  struct Way {
    std::vector<std::vector<uint8_t>> files;
    std::vector<int> answers;
    unsigned long byFinger = 0;
  };
  enum { kBatches, kOneByOne, kFromTheRoot };
  auto run = [&](int how, Way* out) {
    ndx_reset_for_tests();
    FcResetForTests();
    WANTED_PGS = 128;
    ndx_fingers_for_tests(how != kFromTheRoot);
    const std::string base = P("w" + std::to_string(how));
    int set = initindexfile((base + ".ndx").c_str(), NDX_KIND_TEXT, 0, 0);
    ASSERT_GE(set, 0);
    ASSERT_EQ(11, makeindex(set, 11, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0)) << MI_VAN;
    ASSERT_EQ(13, makeindex(set, 13, LONG_FLD, DREF_FLD, -1, 0, 0, 0)) << MI_VAN;
    const unsigned long finger0 = NdxFingerInserts;
    for (size_t b = 0; b < batches.size(); ++b) {
      for (int id : {11, 13}) {
        INDEXFILE idx;
        ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
        std::vector<Key> keys = batches[b];
        if (id == 13)  // numbers from the references' record numbers: equal keys, other drefs
          for (Key& k : keys)
            k.key = longKey(int32_t(uint8_t(k.dref[0]) | uint8_t(k.dref[1]) << 8) / 4);
        auto given = [&](size_t i, uint8_t* d, char* k) {
          if (i % 17 == 16) return false;  // left out by the caller
          memcpy(d, keys[i].dref.data(), 6);
          memcpy(k, keys[i].key.data(), keys[i].key.size());
          return true;
        };
        if (how == kOneByOne) {
          for (size_t i = 0; i < keys.size(); ++i) {
            uint8_t d[NDX_MAX_DATA] = {};
            char k[NDX_MAX_KEYPART + 8] = {};
            if (!given(i, d, k)) continue;
            int e = addkey(&idx, d, k);
            ASSERT_TRUE(e == 0 || e == KEY_EXIST_ERR || e == DREF_EXIST_ERR) << e;
          }
          out->answers.push_back(0);
        } else {
          out->answers.push_back(addkeys(&idx, keys.size(), given));
        }
      }
      ASSERT_EQ(0, flushindexsets(-1));
      out->files.push_back(ReadAll(base + ".ndx"));
    }
    out->byFinger = NdxFingerInserts - finger0;
    std::vector<std::string> problems;
    EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems))
        << (problems.empty() ? "" : problems[0]);
    ASSERT_EQ(0, closeindexsets(-1));
  };
  Way batch, single, root;
  ASSERT_NO_FATAL_FAILURE(run(kBatches, &batch));
  ASSERT_NO_FATAL_FAILURE(run(kOneByOne, &single));
  ASSERT_NO_FATAL_FAILURE(run(kFromTheRoot, &root));
  EXPECT_GT(batch.byFinger, 1000u);
  EXPECT_EQ(single.byFinger, batch.byFinger);
  EXPECT_EQ(root.answers, batch.answers);
  ASSERT_EQ(single.files.size(), batch.files.size());
  for (size_t i = 0; i < batch.files.size(); ++i) {
    EXPECT_TRUE(single.files[i] == batch.files[i]) << "after batch " << i << " (one by one)";
    EXPECT_TRUE(root.files[i] == batch.files[i]) << "after batch " << i << " (from the root)";
  }
  ndx_fingers_for_tests(true);
}

}  // namespace
