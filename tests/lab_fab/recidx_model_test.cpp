// Random add, change and delete of sample records through the upkeep, checked against a full
// rebuild of every index and against the references they mirror. The title, subtitle and title-part
// vocabularies share words, repeat values and spell words in several cases that the collation makes
// equal, so that a change often removes a value whose keys another value still gives.
// RECIDX_SOAK=N runs N batches of 25 operations, each checked closely (files compared around every
// operation); RECIDX_OPS=N runs N operations (10000 is the long form), the indexes compared with
// the rebuild every 250 operations and at the end.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../fab_var/vftest.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "file_fault.h"
#include "ndxwalk.h"
#include "packet.h"
#include "qvfcache.h"
#include "qvpath.h"
#include "qvuserstr.h"
#include "recidx.h"
#include "sample_desc.h"
#include "sample_ownset.h"
#include "scratch.h"

using namespace minta;

namespace {

std::string S(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }
TDref D(const std::string& s) {
  TDref d;
  memcpy(&d, s.data(), 6);
  return d;
}

class RecIdxModel : public ::testing::Test {
 protected:
  void SetUp() override {
    vft::ResetAll();
    LabResetState();
    PacketMemReset();
    RecIdxResetHooks();
    FcResetForTests();
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = desc_.get();
    ndxwalk::InstallAndReset();
    dir_ = MakeScratchDir("tmp_lab_fab", VK_BINARY_DIR);
    old_dbpath_ = DbPath;
    DbPath = const_cast<char*>(dir_.c_str());
    ASSERT_EQ(0, DbDatCreate());
    ASSERT_EQ(0, ndxwalk::CreateSets(dir_.c_str()));
    ASSERT_EQ(0, ndxwalk::FlushSets());
    ASSERT_EQ(0, it_flush_dbfiles());
    ASSERT_EQ(0, InitFileCache());
    RecIdxInstall();
    RecIdxInstallTrHooks();
  }
  void TearDown() override {
    RecIdxUninstall();
    RecIdxResetHooks();
    ndxwalk::CloseSets();
    ndxwalk::ResetEngine();
    it_close_log_dat();
    FcResetForTests();
    vft::ResetAll();
    DbPath = old_dbpath_;
    RemoveTree(dir_);
    DbaseInfo = saved_;
    PacketMemReset();
  }
  static uint8_t FileNo(uint8_t df) {
    uint8_t no = 0xFF;
    EXPECT_EQ(0, it_get_file_no(df, &no));
    return no;
  }
  std::string Files() {
    std::string all;
    DIR* d = opendir(dir_.c_str());
    std::vector<std::string> names;
    while (dirent* e = d ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n.size() > 4 && (n.substr(n.size() - 4) == ".ndx" || n.substr(n.size() - 4) == ".pos" ||
                           n.substr(n.size() - 4) == ".dbf"))
        names.push_back(n);
    }
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
      std::ifstream in(dir_ + "/" + n, std::ios::binary);
      all += n + ":" + std::string(std::istreambuf_iterator<char>(in), {}) + "|";
    }
    return all;
  }
  template <class F>
  int Tr(F fn, bool fault) {
    std::unique_ptr<TFileFault> f;
    int e = fc_begin();
    if (e) return e;
    e = fn();
    if (e) {
      fc_cancel();
      fc_end();
      return e;
    }
    if (fault) f.reset(new TFileFault(TFileOp::Write, 1, ENOSPC));
    e = fc_end();
    return e;
  }
  // Reads a stored record into a fresh handle (0 on success).
  int Read(TDref d, TMemRec* m) { return ReadDbRec(m, &d); }
  std::vector<std::string> Refs(TDref d, unsigned f) {
    TMemRec m;
    std::vector<std::string> v;
    if (Read(d, &m)) return v;
    unsigned size;
    for (unsigned n = 0; const void* p = GetAddrSizeR(&m, f, n, &size); n++)
      v.push_back(std::string(static_cast<const char*>(p), 6));
    FreeMemRec(&m);
    return v;
  }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::string dir_;
  char* old_dbpath_ = nullptr;
};

const char* kNames[] = {"Kovacs Janos", "Nagy Eva", "Szabo Anna", "Toth Bela", "Kiss Peter"};
// Shared words: ko, ut, stone, delta, hobbit, in several cases (the index collation folds case).
const char* kTitles[] = {"A ko", "Az ut", "Stone delta", "Hobbit STONE", "Tel es tavasz", "ut es Ko"};
const char* kSubs[] = {"regeny", "hobbit stone", "Stone", "masodik resz", "ko", "DELTA ut"};
const char* kYears[] = {"1999", "2001", "1975-1980", "2010"};
const char* kCodes[] = {"L-1", "L-2", "L-3", "L-4", "L-5", "L-6"};

}  // namespace

TEST_F(RecIdxModel, RandomOperationsKeepIndexesAndBackReferences) {
  int batches = 10, every = 1;
  const char* soak = getenv("RECIDX_SOAK");
  if (soak) batches = atoi(soak);
  bool many = false;
  if (const char* n = getenv("RECIDX_OPS")) {
    batches = (atoi(n) + 24) / 25;
    every = 10;
    many = true;
  }
  std::mt19937 rng(12345);
  auto R = [&](unsigned n) { return unsigned(rng() % n); };
  std::map<std::string, int> live;  // reference -> data file
  std::vector<std::string> dead;
  auto Pick = [&](int df) -> std::string {
    std::vector<std::string> v;
    for (auto& [r, f] : live)
      if (f == df) v.push_back(r);
    if (v.empty()) return "";
    return v[R(unsigned(v.size()))];
  };
  auto SetRef = [&](PMemRec m, unsigned f, int df, bool rep) {
    std::vector<std::string> gone;
    for (auto& x : dead)
      if (uint8_t(x[3]) == df) gone.push_back(x);
    std::string r = (R(6) == 0 && !gone.empty()) ? gone[R(unsigned(gone.size()))] : Pick(df);
    if (r.empty()) return;
    TDref d = D(r);
    if (rep)
      ModDrefR(m, f, GetRepNum(m, f), &d);
    else
      ModDref(m, f, &d);
  };
  // Fills or changes one field of a record of data file df (all when all is set).
  auto Fill = [&](PMemRec m, int df, bool all) {
    unsigned what = R(7);
    if (df == DF_SZEMELY) {
      ModCstr(m, 48, OwnText(kNames[R(5)]).c_str());
      return;
    }
    if (df == DF_PELDANY) {
      if (all || what < 3) ModCstr(m, 48, OwnText(kCodes[R(6)]).c_str());
      if (all || what >= 3) {
        int target = R(4) == 0 ? DF_SZEMELY : (R(2) ? DF_DOK : DF_KOTET);
        SetRef(m, 53, target, false);
      }
      return;
    }
    if (all || what == 0) ModCstr(m, 48, OwnText(kTitles[R(6)]).c_str());
    if (all || what == 1) {
      if (R(2)) DelFld(m, 49);
      unsigned n = R(4);
      const char* s = kSubs[R(6)];
      for (unsigned i = 0; i < n; i++) ModCstrR(m, 49, i, OwnText(R(2) ? s : kSubs[R(6)]).c_str());
    }
    if (all || what == 6) {
      // Title parts: sub-records whose words go into the same word index.
      if (R(2)) DelFld(m, 143);
      for (unsigned i = 0, n = R(3); i < n; i++) {
        TMemRec sub;
        NewMemRec(&sub, DF_S_CIMRESZ);
        ModCstr(&sub, 48, OwnText(R(2) ? kSubs[R(6)] : kTitles[R(6)]).c_str());
        ModSubR(m, 143, i, &sub);
        FreeMemRec(&sub);
      }
    }
    if (all || what == 2) ModCstrR(m, 59, 0, OwnText(kYears[R(4)]).c_str());
    if (all || what == 3) {
      DelFld(m, 70);
      for (unsigned i = 0, n = R(3); i < n; i++) {
        std::string p = Pick(DF_SZEMELY);
        if (p.empty()) break;
        TDref d = D(p);
        ModDrefR(m, 70, GetRepNum(m, 70), &d);
      }
    }
    if (all || what == 4) {
      if (df == DF_DOK) {
        DelFld(m, 87);
        if (R(2)) SetRef(m, 87, DF_KOTET, true);
      } else {
        DelFld(m, 89);
        if (R(2)) SetRef(m, 89, DF_DOK, false);
      }
    }
    if (all || what == 5) ModCstrR(m, 10, 0, OwnText(kSubs[R(6)]).c_str());
  };

  auto CheckBackRefs = [&] {
    // Back references mirror their references.
    for (auto& [r, f] : live) {
      if (f == DF_PELDANY)
        for (auto& b : Refs(D(r), 53)) {
          auto it = live.find(b);
          if (it == live.end() || (it->second != DF_DOK && it->second != DF_KOTET)) continue;
          auto back = Refs(D(b), 90);
          EXPECT_EQ(1, std::count(back.begin(), back.end(), r)) << "copy in its book";
        }
      if (f == DF_DOK || f == DF_KOTET)
        for (auto& c : Refs(D(r), 90)) {
          EXPECT_TRUE(live.count(c)) << "field 90 names a deleted copy";
          EXPECT_EQ(Refs(D(c), 53), std::vector<std::string>{r});
        }
      if (f == DF_DOK)
        for (auto& k : Refs(D(r), 87)) {
          EXPECT_TRUE(live.count(k)) << "field 87 names a deleted volume";
          EXPECT_EQ(Refs(D(k), 89), std::vector<std::string>{r});
        }
      if (f == DF_KOTET)
        for (auto& a : Refs(D(r), 89)) {
          EXPECT_TRUE(live.count(a)) << "field 89 names a deleted book";
          auto v = Refs(D(a), 87);
          EXPECT_EQ(1, std::count(v.begin(), v.end(), r));
        }
    }
  };
  int ops = 0, failed = 0;
  for (int batch = 0; batch < batches; batch++) {
    for (int step = 0; step < 25; step++, ops++) {
      // The files are compared around one operation in four (the data set is large).
      bool snap = soak || (many ? R(40) == 0 : R(4) == 0);
      std::string before = snap ? Files() : std::string();
      bool fault = R(25) == 0;
      unsigned op = R(10);
      int dfs[] = {DF_SZEMELY, DF_DOK, DF_KOTET, DF_PELDANY};
      int e = 0;
      std::string ref;
      int df = 0;
      bool del = false;
      if (op < 4 || live.size() < 4) {
        df = dfs[R(4)];
        TMemRec m;
        ASSERT_TRUE(NewMemRec(&m, TDB_df(df)));
        Fill(&m, df, true);
        e = Tr([&] {
          TDref id = vft::Ref(0, uint8_t(df), 0);
          int r = it_write_vrec_id(FileNo(uint8_t(df)), &id, m.DbRec->CurrSize, REC_ADDR(m.DbRec), nullptr,
                                   nullptr);
          if (r) return r;
          m.DbRec->Dref = id;
          ref = S(id);
          return NewRecIdx(&m);
        }, fault);
        FreeMemRec(&m);
      } else {
        std::vector<std::string> all;
        for (auto& kv : live) all.push_back(kv.first);
        ref = all[R(unsigned(all.size()))];
        df = live[ref];
        TMemRec m;
        ASSERT_EQ(0, Read(D(ref), &m));
        if (op < 8) {
          Fill(&m, df, false);
          bool put = op == 7;
          e = Tr([&] { return put ? PutDbRec(&m) : ChangeDbRec(&m); }, fault);
        } else {
          // Deletes only what nothing depends on through connected or no-delete indexes, as the
          // data service asks; the model must agree.
          TRecConn q = rcRefConn | rcIdxConn;
          RecConnSearch(&m, &q);
          int c = q;
          bool held = false;
          for (auto& [r, f] : live) {
            if (f == DF_DOK || f == DF_KOTET)
              for (auto& a : Refs(D(r), 70)) held |= a == ref;
            if (f == DF_PELDANY)
              for (auto& a : Refs(D(r), 53)) held |= a == ref;
          }
          EXPECT_EQ(held, c != 0) << "conn " << c << " mask " << q;
          if (!c) {
            del = true;
            e = Tr([&] { return DelDbRec(&m); }, fault);
          }
        }
        FreeMemRec(&m);
      }
      if (e) {
        failed++;
        if (snap) { ASSERT_EQ(before, Files()) << "op " << op << " answered " << e; }
      } else if (op < 4 || live.size() < 4) {
        if (!ref.empty()) live[ref] = df;
      } else if (del) {
        live.erase(ref);
        dead.push_back(ref);
      }
      ASSERT_EQ(0, CriticalLabError);
      if (soak) CheckBackRefs();
      ASSERT_FALSE(HasFailure()) << "after op " << op << " on " << df << " answered " << e;
    }
    if ((batch + 1) % every != 0 && batch + 1 != batches) continue;
    // Every index holds exactly what a rebuild from the stored records gives.
    std::set<ndxwalk::Entry> walked, expect;
    std::string err;
    ASSERT_TRUE(ndxwalk::WalkAll(&walked, &err)) << err;
    for (auto& [r, f] : live) {
      TMemRec m;
      ASSERT_EQ(0, Read(D(r), &m));
      TKeyList l;
      ASSERT_EQ(0, CreateKeyList(&m, &l));
      for (unsigned i = 0; i < l.KeyNum; i++) {
        const TKeyItem* it = KeyListItem(&l, i);
        std::string k;
        if (it->DrefLen) {
          const char* t = KeyItemKey(it);
          k = std::string(t, strnlen(t, it->KeyLen)) + '\0' +
              std::string(reinterpret_cast<const char*>(KeyItemExtra(it)), 6);
          k = ndxwalk::Canon(int(it->IdxFile), k.data(), unsigned(k.size()));
        } else {
          k = ndxwalk::Canon(int(it->IdxFile), KeyItemKey(it), it->KeyLen);
        }
        expect.insert(ndxwalk::Entry(int(it->IdxFile), k, r));
      }
      _DelKeyList(&l);
      FreeMemRec(&m);
    }
    // Keys equal by the collation (here: case folded) are one entry of the index, spelt as first
    // added: compare with the case folded, and make sure no index holds two such entries.
    auto fold = [](const std::set<ndxwalk::Entry>& in) {
      std::set<ndxwalk::Entry> out;
      for (const ndxwalk::Entry& e : in) {
        PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, std::get<0>(e));
        std::string k = std::get<1>(e);
        if (nd && nd->KeyType == CSTR_FLD) {
          std::string head = k.c_str();
          UserToLowerString(&head[0]);
          k.replace(0, head.size(), head);
        }
        out.insert(ndxwalk::Entry(std::get<0>(e), k, std::get<2>(e)));
      }
      return out;
    };
    std::set<ndxwalk::Entry> fw = fold(walked), fe = fold(expect);
    ASSERT_EQ(fw.size(), walked.size()) << "batch " << batch << ": collation-equal keys held twice";
    ASSERT_TRUE(fw == fe) << "batch " << batch << ": " << walked.size() << " entries, rebuild "
                          << expect.size();
    CheckBackRefs();
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(ops - failed, ops / 3);
  // The engine's independent checker accepts the flushed index files, the data sets' checker the
  // flushed data sets (still open: longer than their used area).
  ASSERT_EQ(0, ndxwalk::FlushSets());
  ASSERT_EQ(0, it_flush_dbfiles());
  for (const char* f : {"qvkatx.ndx", "qvkatx.pos", "qvsysx.ndx", "qvsysx.pos"}) {
    std::string cmd = "python3 " + std::string(VK_SOURCE_DIR) + "/tools/check/ndxcheck.py '" + dir_ + "/" + f + "' >/dev/null 2>&1";
    EXPECT_EQ(0, system(cmd.c_str())) << f;
  }
  for (const char* f : {"qvsys.dbf", "qvkat.dbf"}) {
    std::string err;
    EXPECT_EQ(0, vft::RunChecker(dir_ + "/" + f, "--open", nullptr, &err)) << f << ":\n" << err;
  }
}
