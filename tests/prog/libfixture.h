// Library contexts over an in-memory record store: the host functions read records from a map,
// with the sample description in place. Shared by the library-context and record-conversion tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "labrec.h"
#include "libparams.h"
#include "packet.h"
#include "sample_desc.h"

namespace libfix {

inline std::string Key(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), sizeof d); }

// The stored records: reference -> whole record buffer (header and body).
struct Store {
  std::map<std::string, std::vector<uint8_t>> recs;
  std::map<unsigned, unsigned> next;  // next record number per data file
  std::map<std::string, int> fail;    // references whose read fails with a code
  std::vector<std::string> log;
  bool no_first = false;              // the index search finds nothing

  TDref Put(PMemRec mr) {
    unsigned df = _memrec_file(mr);
    unsigned& n = next[df];
    TDref d{};
    d.RecId.RecNo = ++n;
    d.RecId.Dfile = df;
    d.UniqNum = 1;
    mr->DbRec->Dref = d;
    Save(mr);
    return d;
  }
  void Save(PMemRec mr) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(mr->DbRec);
    recs[Key(mr->DbRec->Dref)] = std::vector<uint8_t>(p, p + DBREC_SIZE(mr->DbRec));
  }
};

inline Store*& CurrentStore() {
  static Store* s = nullptr;
  return s;
}

inline int FakeRead(PMemRec mr, const TDref* ref) {
  Store* s = CurrentStore();
  if (!ref || !s) return 1;
  auto f = s->fail.find(Key(*ref));
  if (f != s->fail.end()) return f->second;
  auto it = s->recs.find(Key(*ref));
  if (it == s->recs.end()) return 7;
  PDbRec dr = DupDbRec(reinterpret_cast<const TDbRec*>(it->second.data()));
  if (!dr) return 8;
  SetMemRec(mr, dr);
  return 0;
}

inline int FakeFirst(unsigned, TDref* out, unsigned df) {
  Store* s = CurrentStore();
  if (!s || s->no_first) return 201;
  const TDref* best = nullptr;
  for (auto& e : s->recs) {
    const TDref* d = reinterpret_cast<const TDref*>(e.first.data());
    if (d->RecId.Dfile == df && (!best || d->RecId.RecNo < best->RecId.RecNo)) best = d;
  }
  if (!best) return 201;
  *out = *best;
  return 0;
}

inline void FakeLog(const char* text) {
  if (CurrentStore()) CurrentStore()->log.push_back(text);
}

// A record of a data file, filled by fn, stored; its reference.
struct Rec {
  CAutoMr h;
  explicit Rec(unsigned df) { EXPECT_EQ(1, NewMemRec(&h.Mr, TDB_df(df))); }
  PMemRec mr() { return &h.Mr; }
};

class LibFixture : public ::testing::Test {
 protected:
  static TDbaseInfo* Desc() {
    static std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
    return d.get();
  }
  void SetUp() override {
    saved_ = DbaseInfo;
    DbaseInfo = Desc();
    LabResetState();
    CurrentStore() = &store_;
    LibraryHost h;
    h.ReadLinkedRecord = FakeRead;
    h.GetFirstRecDref = FakeFirst;
    h.Log = FakeLog;
    h.Threaded = threaded_;
    SetLibraryHost(h);
    ResetLibraries();
    packets_ = PacketsAllocated();
  }
  void TearDown() override {
    ResetLibraries();
    EXPECT_EQ(packets_, PacketsAllocated()) << "record buffers left behind";
    SetLibraryHost(LibraryHost());
    CurrentStore() = nullptr;
    DbaseInfo = saved_;
    LabResetState();
  }

  // Stores a new record of df filled by fn.
  TDref Add(unsigned df, const std::function<void(PMemRec)>& fn = nullptr) {
    Rec r(df);
    if (fn) fn(r.mr());
    return store_.Put(r.mr());
  }
  // Changes a stored record.
  void Change(const TDref& ref, const std::function<void(PMemRec)>& fn) {
    CAutoMr h;
    ASSERT_EQ(0, FakeRead(&h.Mr, &ref));
    fn(&h.Mr);
    store_.Save(&h.Mr);
  }

  static void AddRef(PMemRec mr, unsigned fld, const TDref& d) {
    ASSERT_NE(0, ModDrefR(mr, fld, GetRepNum(mr, fld), &d));
  }
  // An own parameter block (a list entry keyed by ref) in field 64.
  static void OwnBlock(PMemRec mr, const TDref& key) {
    TFieldType t = FLD_TYPE(mr, 64);
    CAutoMr sub;
    ASSERT_EQ(1, NewMemRec(&sub.Mr, TDB_df(FldTypeParam(t))));
    ModDref(&sub.Mr, 48, &key);
    ASSERT_NE(0, ModSubR(mr, 64, 0, &sub.Mr));
  }

  Store store_;
  bool threaded_ = false;
  PDbaseInfo saved_ = nullptr;
  long packets_ = 0;
};

}  // namespace libfix
