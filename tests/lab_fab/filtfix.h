// Fixture of the record-filter tests: the sample description, records kept in memory behind the
// filter's record reader (counting the reads), and builders of filter request bodies.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fab_dbrec.h"
#include "labrec.h"
#include "packet.h"
#include "qvunicode.h"
#include "sample_desc.h"
#include "thfilter.h"

namespace filtfix {

// The own-set form of an ISO-8859-2 text (narrow literals are ISO-8859-2).
inline std::string Own(const std::string& iso) {
  std::wstring w;
  for (unsigned char c : iso) w.push_back(wchar_t(IsoToUnicodeCh(c)));
  return UnicodeToVarkona(w.c_str());
}

inline TDref Ref(unsigned df, unsigned no, unsigned uniq = 1) {
  TDref d;
  memset(&d, 0, sizeof d);
  d.RecId.RecNo = no;
  d.RecId.Dfile = uint8_t(df);
  d.UniqNum = uint16_t(uniq);
  return d;
}

inline uint64_t Key(const TDref& d) {
  uint64_t k = 0;
  memcpy(&k, &d, sizeof d);
  return k;
}

// Stored records by reference; reads go through FilterReadRecHook.
struct Store {
  std::map<uint64_t, std::vector<uint8_t>> recs;
  long reads = 0;
};
inline Store*& TheStore() {
  static Store* s = nullptr;
  return s;
}
inline int ReadHook(PMemRec mr, PDref ref) {
  Store* s = TheStore();
  ++s->reads;
  auto it = s->recs.find(Key(*ref));
  if (it == s->recs.end()) return 1;
  PDbRec dr = DupDbRec(reinterpret_cast<const TDbRec*>(it->second.data()));
  if (!dr) return 1;
  SetMemRec(mr, dr);
  return 0;
}

// A record being built; Put stores it.
struct Rec {
  CAutoMr h;
  TDref ref;
  Rec(unsigned df, unsigned no) : ref(Ref(df, no)) {
    EXPECT_EQ(1, NewMemRec(&h.Mr, TDB_df(df)));
    *_memrec_dref(&h.Mr) = ref;
  }
  PMemRec mr() { return &h.Mr; }
  void Put(Store* s) {
    const TDbRec* r = h.Mr.DbRec;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
    s->recs[Key(ref)] = std::vector<uint8_t>(p, p + DBREC_SIZE(r));
  }
};

// One condition: any data file, the given field and operator.
inline TOneFilter Cond(int16_t rt, uint16_t fld, TFiltOp op, int16_t fldrules = 1) {
  TOneFilter f;
  memset(&f, 0, sizeof f);
  f.Rt = rt;
  memset(f._Dfs, 0xFF, sizeof f._Dfs);
  f.Fld = fld;
  f.FldRules = fldrules;
  f.Op = op;
  return f;
}
inline TOneFilter WithInt(TOneFilter f, int16_t v) { f.Val.IntFelt = v; return f; }
inline TOneFilter WithLong(TOneFilter f, int32_t v) { f.Val.LongFelt = v; return f; }
inline TOneFilter WithDref(TOneFilter f, TDref d) { f.Val.DrefFelt = d; return f; }

// An rpThFilter body: header, conditions, then texts appended behind them.
struct Body {
  std::vector<uint8_t> b;
  Body(std::vector<TOneFilter> conds, int16_t And = 1, int16_t Reverse = 0, int Num = -1) {
    rpThFilter h = {};
    h.Code = 18;
    h.NewTh = 1;
    h.Reverse = Reverse;
    h.And = And;
    h.Sum = uint16_t(conds.size());
    h.Num = uint16_t(Num < 0 ? conds.size() : unsigned(Num));
    b.resize(sizeof h + conds.size() * sizeof(TOneFilter));
    memcpy(b.data(), &h, sizeof h);
    for (size_t i = 0; i < conds.size(); ++i)
      memcpy(b.data() + sizeof h + i * sizeof(TOneFilter), &conds[i], sizeof(TOneFilter));
  }
  // Appends an own-set text and points condition i at it.
  Body& Text(unsigned i, const std::string& own) {
    uint16_t off = uint16_t(b.size());
    b.insert(b.end(), own.begin(), own.end());
    b.push_back(0);
    memcpy(b.data() + sizeof(rpThFilter) + i * sizeof(TOneFilter) + offsetof(TOneFilter, Val), &off, 2);
    return *this;
  }
  TOneFilter Get(unsigned i) const {
    TOneFilter f;
    memcpy(&f, b.data() + sizeof(rpThFilter) + i * sizeof(TOneFilter), sizeof f);
    return f;
  }
  void Set(unsigned i, const TOneFilter& f) {
    memcpy(b.data() + sizeof(rpThFilter) + i * sizeof(TOneFilter), &f, sizeof f);
  }
};

// The body in a packet of exactly its length with the given client.
struct Pck {
  PPacket p = nullptr;
  Pck(const std::vector<uint8_t>& body, unsigned client = 1) {
    p = _AllocPacket(body.size());
    memcpy(p, body.data(), body.size());
    GetPacketMem(p)->client = uint16_t(client);
    GetPacketMem(p)->length = uint16_t(body.size());
  }
  ~Pck() { __FreePacket(p); }
};

class FilterTest : public ::testing::Test {
 protected:
  Store store;
  PDbaseInfo saved = nullptr;
  static TDbaseInfo* Sample() {
    static std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
    return d.get();
  }
  void SetUp() override {
    saved = DbaseInfo;
    DbaseInfo = Sample();
    LabResetState();
    PacketMemReset();
    FilterResetForTests();
    TheStore() = &store;
    FilterReadRecHook = ReadHook;
  }
  void TearDown() override {
    FilterResetForTests();
    TheStore() = nullptr;
    PacketMemReset();
    DbaseInfo = saved;
    LabResetState();
  }
  int Run(const Body& body, const TDref& d, ThFilterResultSet* all = nullptr, unsigned client = 1) {
    return DrefFilterBody(&d, body.b.data(), body.b.size(), client, all);
  }
};

}  // namespace filtfix
