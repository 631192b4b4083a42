// The dependent main-key steps of the upkeep, on a variant of the sample description in which the
// persons' main strings follow references: every main field of a person counts (its name 48, the
// single reference 49 and the repeated references 50), and back-reference entries mirror them
// (49 <-> 49 single, 50 <-> 50 repeated), so that a person's main string depends on the persons it
// names and they name it back. Books hold the persons' main keys as connected keys (field 70 into
// the connected index 57). Random changes of names and references are compared, after every
// operation, with a rebuild of every index from the stored records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
#include "ndxwalk.h"
#include "packet.h"
#include "qvfcache.h"
#include "qvpath.h"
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

// The variant: persons with reference main fields and the back-reference entries that make the
// dependency visible to the upkeep.
void MakeVariant(TDbaseInfo* d) {
  size_t rt = size_t(RT_SZEMELY - d->RtOff);
  TRecTypeDesc t = *d->RecTypeDescs[rt];
  t.FTypes[49 - t.FldOff] = DREF_FLD;
  t.Mains[0] = 48;
  t.Mains[1] = 49;
  t.Mains[2] = 50;
  d->RecTypeDescs[rt] = d->Own(std::move(t));
  TRecBackDesc b;
  for (unsigned f : {49u, 50u}) {
    TBackRefDesc e;
    e.UseDfile = 255;
    e.FldNo = uint8_t(f);
    e.Dfile = uint8_t(DF_SZEMELY);
    e.BackFldNo = uint8_t(f);
    b.Desc.push_back(e);
  }
  b.BackRefNum = uint16_t(b.Desc.size());
  d->RecBackDescs[rt] = d->Own(std::move(b));
  std::vector<int16_t> all;
  for (int16_t x : d->AllMainsRts)
    if (x) all.push_back(x);
  all.push_back(int16_t(RT_SZEMELY));
  all.push_back(0);
  d->AllMainsRts = all;
}

class RecIdxMainRef : public ::testing::Test {
 protected:
  void SetUp() override {
    vft::ResetAll();
    LabResetState();
    PacketMemReset();
    RecIdxResetHooks();
    FcResetForTests();
    desc_ = MakeSampleDescription();
    MakeVariant(desc_.get());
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
  template <class F>
  int Tr(F fn) {
    int e = fc_begin();
    if (e) return e;
    e = fn();
    if (e) fc_cancel();
    int x = fc_end();
    return e ? e : x;
  }
  std::string Add(int df, const std::function<void(PMemRec)>& fill) {
    TMemRec m;
    EXPECT_TRUE(NewMemRec(&m, TDB_df(df)));
    fill(&m);
    std::string ref;
    int e = Tr([&] {
      TDref id = vft::Ref(0, uint8_t(df), 0);
      int r = it_write_vrec_id(FileNo(uint8_t(df)), &id, m.DbRec->CurrSize, REC_ADDR(m.DbRec), nullptr, nullptr);
      if (r) return r;
      m.DbRec->Dref = id;
      ref = S(id);
      return NewRecIdx(&m);
    });
    FreeMemRec(&m);
    EXPECT_EQ(0, e);
    return e ? "" : ref;
  }
  int Change(const std::string& ref, const std::function<void(PMemRec)>& edit) {
    TMemRec m;
    TDref d = D(ref);
    if (int e = ReadDbRec(&m, &d)) return e;
    edit(&m);
    int e = Tr([&] { return ChangeDbRec(&m); });
    FreeMemRec(&m);
    return e;
  }
  std::vector<std::string> Refs(const std::string& ref, unsigned f) {
    TMemRec m;
    TDref d = D(ref);
    std::vector<std::string> v;
    if (ReadDbRec(&m, &d)) return v;
    unsigned size;
    for (unsigned n = 0; const void* p = GetAddrSizeR(&m, f, n, &size); n++)
      v.push_back(std::string(static_cast<const char*>(p), 6));
    FreeMemRec(&m);
    return v;
  }
  // The index entries a rebuild from the stored records gives, and those the indexes hold.
  void Compare(const std::vector<std::string>& live, const std::string& what) {
    std::set<ndxwalk::Entry> walked, expect;
    std::string err;
    ASSERT_TRUE(ndxwalk::WalkAll(&walked, &err)) << err;
    for (auto& r : live) {
      TMemRec m;
      TDref d = D(r);
      ASSERT_EQ(0, ReadDbRec(&m, &d));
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
    auto who = [&](const std::string& r) {
      for (size_t i = 0; i < live.size(); i++)
        if (live[i] == r) return "#" + std::to_string(i);
      return std::string("?");
    };
    auto show = [&](const ndxwalk::Entry& e) {
      const std::string& k = std::get<1>(e);
      size_t z = k.find('\0');
      std::string owner = z != std::string::npos && k.size() >= z + 7 ? who(k.substr(z + 1, 6)) : "-";
      return std::to_string(std::get<0>(e)) + " rec " + who(std::get<2>(e)) + " owner " + owner;
    };
    std::string diff;
    for (auto& e : walked)
      if (!expect.count(e)) diff += "\n stale " + show(e);
    for (auto& e : expect)
      if (!walked.count(e)) diff += "\n missing " + show(e);
    EXPECT_TRUE(diff.empty()) << what << ":" << diff;
  }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::string dir_;
  char* old_dbpath_ = nullptr;
};

void Name(PMemRec m, const char* s) { ModCstr(m, 48, OwnText(s).c_str()); }
void Ref(PMemRec m, unsigned f, const std::string& r) {
  TDref d = D(r);
  ModDref(m, f, &d);
}
void RepRef(PMemRec m, unsigned f, const std::string& r) {
  TDref d = D(r);
  ModDrefR(m, f, GetRepNum(m, f), &d);
}

}  // namespace

// A person's name reaches the connected keys of the books that name another person whose main
// string leads to it, through a repeated and through a single reference main field.
TEST_F(RecIdxMainRef, NameChangeMovesTheKeysOfDependentPersons) {
  std::string q = Add(DF_SZEMELY, [](PMemRec m) { Name(m, "Nagy Eva"); });
  std::string p = Add(DF_SZEMELY, [&](PMemRec m) {
    Name(m, "Kovacs Janos");
    RepRef(m, 50, q);
  });
  std::string b = Add(DF_DOK, [&](PMemRec m) {
    ModCstr(m, 48, OwnText("A ko").c_str());
    RepRef(m, 70, p);
  });
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(Refs(q, 50), std::vector<std::string>{p}) << "the back reference";
  Compare({q, p, b}, "after the adds");
  ASSERT_EQ(0, Change(q, [](PMemRec m) { Name(m, "Szabo Anna"); }));
  Compare({q, p, b}, "after q's new name");
  // A single reference main field taken over: r takes q, whose 49 named s, so s loses it (the
  // implicit list) and its main string changes.
  std::string s = Add(DF_SZEMELY, [&](PMemRec m) {
    Name(m, "Toth Bela");
    Ref(m, 49, q);
  });
  EXPECT_EQ(Refs(q, 49), std::vector<std::string>{s});
  std::string c = Add(DF_DOK, [&](PMemRec m) {
    ModCstr(m, 48, OwnText("Hajnal").c_str());
    RepRef(m, 70, s);
  });
  Compare({q, p, b, s, c}, "after s");
  std::string r = Add(DF_SZEMELY, [&](PMemRec m) {
    Name(m, "Kiss Peter");
    Ref(m, 49, q);
  });
  EXPECT_EQ(Refs(q, 49), std::vector<std::string>{r});
  EXPECT_TRUE(Refs(s, 49).empty()) << "s lost its back reference";
  Compare({q, p, b, s, c, r}, "after r took q");
  EXPECT_EQ(0, CriticalLabError);
}

// Random names and references among persons and books: after every operation the indexes equal
// a rebuild, and the references mirror each other.
TEST_F(RecIdxMainRef, RandomChangesEqualARebuild) {
  const char* names[] = {"Kovacs Janos", "Nagy Eva", "Szabo Anna", "Toth Bela", "Kiss Peter", "Varga Ede"};
  std::mt19937 rng(99);
  auto R = [&](unsigned n) { return unsigned(rng() % n); };
  std::vector<std::string> persons, books;
  for (int i = 0; i < 4; i++) persons.push_back(Add(DF_SZEMELY, [&](PMemRec m) { Name(m, names[R(6)]); }));
  int ops = getenv("RECIDX_SOAK") ? 400 : 80;
  std::string prevState;
  for (int op = 0; op < ops && !HasFailure(); op++) {
    unsigned k = R(8);
    std::string what;
    auto other = [&](const std::string& self) {
      std::string x = persons[R(unsigned(persons.size()))];
      return x == self ? std::string() : x;
    };
    if (k == 0) {
      persons.push_back(Add(DF_SZEMELY, [&](PMemRec m) {
        Name(m, names[R(6)]);
        if (R(2)) Ref(m, 49, persons[R(unsigned(persons.size()))]);
      }));
      what = "new person";
    } else if (k == 1) {
      books.push_back(Add(DF_DOK, [&](PMemRec m) {
        ModCstr(m, 48, OwnText("Cim").c_str());
        std::set<std::string> authors;
        for (unsigned i = 0, n = 1 + R(2); i < n; i++) authors.insert(persons[R(unsigned(persons.size()))]);
        for (auto& a : authors) RepRef(m, 70, a);
      }));
      what = "new book";
    } else {
      std::string p = persons[R(unsigned(persons.size()))];
      int e = Change(p, [&](PMemRec m) {
        if (k == 2) {
          Name(m, names[R(6)]);
          what = "name";
        } else if (k <= 4) {
          std::string x = other(p);
          if (x.empty() || R(4) == 0) DelFld(m, 49);
          else Ref(m, 49, x);
          what = "single reference";
        } else {
          std::string x = other(p);
          if (R(3) == 0 || x.empty()) DelFld(m, 50);
          else if (TDref dx = D(x); InDrefR(m, 50, &dx) < 0) RepRef(m, 50, x);  // no repeated value
          what = "repeated reference";
        }
      });
      ASSERT_EQ(0, e) << what << " op " << op << " state " << prevState;
      for (size_t i = 0; i < persons.size(); i++)
        if (persons[i] == p) what += " of #" + std::to_string(i);
    }
    std::vector<std::string> live = persons;
    live.insert(live.end(), books.begin(), books.end());
    Compare(live, "op " + std::to_string(op) + " (" + what + ")");
    {
      auto idx = [&](const std::string& r) {
        for (size_t i = 0; i < live.size(); i++)
          if (live[i] == r) return "#" + std::to_string(i);
        return std::string("?");
      };
      std::string st;
      for (auto& r : live) {
        st += "\n" + idx(r) + ":";
        for (unsigned f : {49u, 50u, 70u})
          for (auto& x : Refs(r, f)) st += " " + std::to_string(f) + "=" + idx(x);
      }
      if (HasFailure()) ADD_FAILURE() << "state before:" << prevState << "\nstate:" << st;
      prevState = st;
    }
    for (auto& p : persons) {
      for (auto& x : Refs(p, 49)) EXPECT_EQ(Refs(x, 49), std::vector<std::string>{p}) << "op " << op;
      for (auto& x : Refs(p, 50)) {
        auto v = Refs(x, 50);
        EXPECT_EQ(1, std::count(v.begin(), v.end(), p)) << "op " << op;
      }
    }
    ASSERT_EQ(0, CriticalLabError);
  }
}
