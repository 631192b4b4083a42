// Raw record access and field paths over a body.
#include <chrono>
#include <random>

#include "labchk.h"
#include "labfix.h"
#include "labraw.h"

using namespace labtest;

namespace {

// Each pair is a field number and a repetition. Clearing the structure first sets Depth to 0,
// which then serves as the write index. The number of pairs is not checked; the tests pass five at
// most.
FIELD_PATH Path(std::initializer_list<std::pair<unsigned, int>> comps) {
  FIELD_PATH p;
  std::memset(&p, 0, sizeof p);
  p.Dref = MkDref(DF_MAIN, 1);
  for (auto& c : comps) {
    p.FLDS[p.Depth] = uint8_t(c.first);
    p.RNOS[p.Depth] = int16_t(c.second);
    ++p.Depth;
  }
  return p;
}

// Callers wrap this in ASSERT_NO_FATAL_FAILURE, since a failed ASSERT here leaves only the helper.
// F_CSTR has to stay the last field set: the path test relies on it ending the body.
void BuildSample(PMemRec m) {
  ASSERT_EQ(NewMemRec(m, DF_MAIN), 1);
  ASSERT_EQ(ModInt(m, F_INT, 7), 1);
  ASSERT_EQ(ModLong(m, F_LONG, 70000), 1);
  ASSERT_EQ(ModCstrR(m, F_RCSTR, 0, "egy"), 1);
  ASSERT_EQ(ModCstrR(m, F_RCSTR, 1, "ketto"), 1);
  for (unsigned i = 0; i < 2; ++i) {
    CAutoMr s;
    ASSERT_EQ(NewMemRec(&s, DF_SUB), 1);
    // Field 17 gets 40 and 41, and field 18 below gets "a" and "b", so a path that lands in the
    // wrong repetition shows up in the value.
    ASSERT_EQ(ModWord(&s, 17, 40 + i), 1);
    ASSERT_EQ(ModCstrR(&s, 18, 0, i ? "b" : "a"), 1);
    ASSERT_EQ(ModSubR(m, F_RSUB, i, &s), 1);
  }
  ASSERT_EQ(ModWordR(m, F_RWORD, 0, 1), 1);
  ASSERT_EQ(ModWordR(m, F_RWORD, 1, 2), 1);
  ASSERT_EQ(ModCstr(m, F_CSTR, "utolso"), 1);
}

}  // namespace

TEST_F(LabTest, RawAccessAgreesWithTheHandle) {
  CAutoMr h;
  ASSERT_NO_FATAL_FAILURE(BuildSample(&h));
  PMemRec m = &h;
  const TRawDbRec* body = RawGetDbRec(m);
  ASSERT_EQ(reinterpret_cast<const uint8_t*>(body), REC_ADDR(m->DbRec));
  unsigned size = m->DbRec->CurrSize;
  // Covers absent fields and numbers unknown to the type too, where both ways of access must give
  // the same answer. Field 0 is left out and checked separately below, because a bare body has no
  // header to take it from.
  for (unsigned f = 1; f < 256; ++f) {
    EXPECT_EQ(RawGetIndex(body, f), __GetIndex(m, f)) << f;
    EXPECT_EQ(RawGetOffs(body, 20, f), _GetOffs(m, f)) << f;
    EXPECT_EQ(RawGetFldAddr(body, 20, f), GetFldAddr(m, f)) << f;
    EXPECT_EQ(RawGetFldSize(body, size, 20, f), GetFldSize(m, f)) << f;
    EXPECT_EQ(RawGetRepNum(body, 20, f, nullptr), GetRepNum(m, f)) << f;
    for (unsigned n = 0; n < 3; ++n) {
      // Both sizes start from the same odd value, so a function that leaves its size unset while
      // the other one writes it is noticed.
      unsigned s1 = 99, s2 = 99;
      EXPECT_EQ(RawGetAddrSizeR(body, size, 20, f, n, &s1), GetAddrSizeR(m, f, n, &s2));
      EXPECT_EQ(s1, s2) << f << "/" << n;
    }
  }
  EXPECT_EQ(RawGetVarOffsR(body, 20, F_RCSTR, 1), _GetVarOffsR(m, F_RCSTR, 1));
  // F_RCSTR has repetitions 0 and 1; the offset of a missing one is given as 0xFFFF.
  EXPECT_EQ(RawGetVarOffsR(body, 20, F_RCSTR, 2), 0xFFFFu);
  EXPECT_EQ(RawGetFixOffsR(body, 20, F_RWORD, 1, 2), _GetFixOffsR(m, F_RWORD, 1, 2));
  EXPECT_EQ(RawGetFixOffsR(body, 20, F_RWORD, 2, 2), 0xFFFFu);
  EXPECT_EQ(RawGetIndexOffs(body, 20, 200), 0xFFFFu);
  void* data = nullptr;
  EXPECT_EQ(RawGetRepNum(body, 20, F_RWORD, &data), 2u);
  // A repeated field of fixed-size elements begins with a count byte, so its data starts one byte
  // in. F_INT below has no count, and its data is the field address itself.
  EXPECT_EQ(data, static_cast<uint8_t*>(GetFldAddr(m, F_RWORD)) + 1);
  EXPECT_EQ(RawGetRepNum(body, 20, F_INT, &data), 1u);
  EXPECT_EQ(data, GetFldAddr(m, F_INT));
  // Field 0 counts as one repetition but has no data in the body, which is why it gives 1 even for
  // a null body further down.
  EXPECT_EQ(RawGetRepNum(body, 20, 0, &data), 1u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(RawGetRepNum(nullptr, 20, F_INT, nullptr), 0u);
  EXPECT_EQ(RawGetRepNum(nullptr, 20, 0, nullptr), 1u);
  EXPECT_EQ(RawGetIndex(nullptr, 16), -1);
  EXPECT_EQ(RawAccessData(nullptr, 20, F_INT, nullptr), 0u);
  EXPECT_EQ(RawGetDbRec(nullptr), nullptr);
}

TEST_F(LabTest, FieldPathsAddressExactlyTheirBytes) {
  CAutoMr h;
  ASSERT_NO_FATAL_FAILURE(BuildSample(&h));
  PMemRec m = &h;
  char* a = nullptr;
  unsigned n = 0;
  // The last field: its size is measured to the end of the body.
  FIELD_PATH p = Path({{F_CSTR, 0}});
  ASSERT_EQ(GetDbrecData(m, &p, &a, &n), 0);
  EXPECT_EQ(a, GetFldAddr(m, F_CSTR));
  EXPECT_EQ(n, m->DbRec->CurrSize - _GetOffs(m, F_CSTR));
  EXPECT_STREQ(a, "utolso");
  p = Path({{F_RCSTR, 1}});
  ASSERT_EQ(GetDbrecData(m, &p, &a, &n), 0);
  EXPECT_STREQ(a, "ketto");
  // Five letters and the terminator; the neighbouring strings are not included.
  EXPECT_EQ(n, 6u);
  p = Path({{F_RCSTR, 2}});
  // On an error the address and the size are cleared, so values from the previous call do not
  // survive.
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errFldEmpty);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(n, 0u);
  p = Path({{F_RCSTR, FP_REP_NONE}});
  ASSERT_EQ(GetDbrecData(m, &p, &a, &n), 0);
  EXPECT_EQ(a, GetFldAddr(m, F_RCSTR));  // the whole field, its count included
  EXPECT_EQ(n, GetFldSize(m, F_RCSTR));
  // On a repeated field these special values name no existing repetition for reading, so the
  // answer is "empty", not a bad format.
  for (int special : {FP_REP_LAST, FP_REP_NEW, FP_REP_STAR}) {
    p = Path({{F_RCSTR, special}});
    EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errFldEmpty) << special;
  }
  // Repetition 1 of a field that does not repeat is a format error, while FP_REP_LAST is accepted
  // there and gives the field itself.
  p = Path({{F_INT, 1}});
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errBadInputFormat);
  p = Path({{F_INT, FP_REP_LAST}});
  ASSERT_EQ(GetDbrecData(m, &p, &a, &n), 0);
  EXPECT_EQ(n, 2u);
  // F_DATE is described but not set, so it is empty; 44 is not described at all, so its name is
  // refused.
  p = Path({{F_DATE, 0}});
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errFldEmpty);
  p = Path({{44, 0}});
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errFldName);
  // Through a sub-record: the address lies inside repetition 1, the size is measured in it.
  p = Path({{F_RSUB, 1}, {18, 0}});
  ASSERT_EQ(GetDbrecData(m, &p, &a, &n), 0);
  EXPECT_STREQ(a, "b");
  EXPECT_EQ(n, 2u);
  unsigned subSize;
  char* sub = static_cast<char*>(GetAddrSizeR(m, F_RSUB, 1, &subSize));
  EXPECT_GE(a, sub);
  EXPECT_LE(a + n, sub + subSize);
  p = Path({{F_RSUB, 1}, {17, 0}});
  ASSERT_EQ(GetDbrecData(m, &p, &a, &n), 0);
  uint16_t w;
  std::memcpy(&w, a, 2);
  // Repetition 1 was built with 40 + 1.
  EXPECT_EQ(w, 41);
  // A missing repetition on the way down gives the same error as an empty last field.
  p = Path({{F_RSUB, 2}, {17, 0}});
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errFldEmpty);
  p = Path({{F_RSUB, 0}, {F_CSTR, 0}});  // field 28 is no field of the sub-record type
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errFldName);
  // A component of another kind before the last leaves the position where it is.
  p = Path({{F_INT, 0}, {F_LONG, 0}});
  ASSERT_EQ(GetDbrecData(m, &p, &a, &n), 0);
  EXPECT_EQ(a, GetFldAddr(m, F_LONG));
  // Depth 0 and above 5 are refused.
  p = Path({});
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errFldName);
  // Five components are the most allowed. The first four are plain integers and do not move the
  // position, so the path still finds F_INT.
  p = Path({{F_INT, 0}, {F_INT, 0}, {F_INT, 0}, {F_INT, 0}, {F_INT, 0}});
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), 0);
  p.Depth = 6;
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errFldName);
  p.Depth = 0xFFFF;
  EXPECT_EQ(GetDbrecData(m, &p, &a, &n), errFldName);
  EXPECT_EQ(GetDbrecData(m, nullptr, &a, &n), errFldName);
}

TEST_F(LabTest, RawCreateDbRecMakesARecordAnswer) {
  CAutoMr h;
  ASSERT_NO_FATAL_FAILURE(BuildSample(&h));
  unsigned size = h.Mr.DbRec->CurrSize;
  // The source is only a body, so the header of the new record is built afresh, with a unique
  // number of its own.
  PDbRec dr = RawCreateDbRec(RawGetDbRec(&h), size, DF_OTHER);
  ASSERT_NE(dr, nullptr);
  // The handle takes ownership at once, so the record is freed even if a later ASSERT ends the
  // test.
  CAutoMr c(dr, true);
  EXPECT_EQ(dr->Code, 0x8200);
  EXPECT_EQ(dr->ReqComm, 0x0202);
  EXPECT_EQ(dr->CurrSize, size);
  EXPECT_EQ(dr->ThNum, 0xFFFF);
  EXPECT_EQ(dr->Bits, 0);
  EXPECT_EQ(dr->Dref.RecId.RecNo, 0xFFFFFFu);
  EXPECT_EQ(_dbrec_file(dr), DF_OTHER);
  EXPECT_NE(dr->Dref.UniqNum, h.Mr.DbRec->Dref.UniqNum);
  EXPECT_EQ(BodyOf(c.Mr), BodyOf(h.Mr));
  EXPECT_EQ(FullRecCheck(&c), 0);
  EXPECT_EQ(RawCreateDbRec(nullptr, 5, DF_MAIN), nullptr);
  // 65000 bytes of body plus the 30-byte header pass the packet limit. The refusal has to come
  // before any copying, since the source body is far shorter.
  EXPECT_EQ(RawCreateDbRec(RawGetDbRec(&h), 65000, DF_MAIN), nullptr);
}

TEST_F(LabTest, FieldPathsOverDamagedBodiesStayInside) {
  // Bodies that no check has seen, each in a packet of exactly its size.
  CAutoMr h;
  ASSERT_NO_FATAL_FAILURE(BuildSample(&h));
  std::vector<uint8_t> seed = BodyOf(h.Mr);
  std::mt19937 rng(11);
  auto start = std::chrono::steady_clock::now();
  unsigned found = 0, runs = 0;
  // Runs for at least a second and at least 2000 bodies. The seed is fixed, but the number of runs
  // depends on the speed of the machine.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1) || runs < 2000) {
    ++runs;
    std::vector<uint8_t> b = seed;
    // One to three damages for each body: a third cut it short, possibly to nothing, and the
    // others overwrite one byte, mostly with a value below 64. Once the body is empty nothing more
    // is done, which also avoids a remainder by zero.
    for (unsigned k = 1 + rng() % 3; k; --k) {
      if (rng() % 3 == 0 && !b.empty())
        b.resize(rng() % b.size());
      else if (!b.empty())
        b[rng() % b.size()] = uint8_t(rng() % 3 ? rng() % 64 : rng());
    }
    PDbRec dr = reinterpret_cast<PDbRec>(_AllocPacket(DBREC_HDR_SIZE + b.size()));
    dr->CurrSize = uint16_t(b.size());
    dr->Dref = MkDref(DF_MAIN, 1);
    if (!b.empty()) std::memcpy(REC_ADDR(dr), b.data(), b.size());
    CAutoMr r(dr, true);
    // 17 and 18 are fields of the sub-record type as well, so a path can go on below F_RSUB.
    static const unsigned flds[] = {F_INT, F_LONG, F_RCSTR, F_RSUB, F_RWORD, F_CSTR, 17, 18};
    for (unsigned q = 0; q < 8; ++q) {
      FIELD_PATH p = Path({});
      p.Depth = uint16_t(1 + rng() % 3);
      for (unsigned i = 0; i < p.Depth; ++i) {
        p.FLDS[i] = uint8_t(flds[rng() % 8]);
        // Repetitions from -3 to 1, so negative values are tried along with real indexes.
        p.RNOS[i] = int16_t(int(rng() % 5) - 3);
      }
      char* a;
      unsigned n;
      // Any error is an acceptable answer for a damaged body; only a success must point inside it.
      if (GetDbrecData(&r, &p, &a, &n) == 0) {
        ++found;
        ASSERT_GE(a, reinterpret_cast<char*>(REC_ADDR(dr)));
        ASSERT_LE(a + n, reinterpret_cast<char*>(REC_ADDR(dr)) + b.size());
      }
      unsigned s;
      // The results are dropped: these calls are made for the reads they do on the damaged body.
      RawGetAddrSizeR(RawGetDbRec(&r), unsigned(b.size()), 20, p.FLDS[0], rng() % 3, &s);
      RawGetFldSize(RawGetDbRec(&r), unsigned(b.size()), 20, p.FLDS[0]);
    }
  }
  EXPECT_GT(found, 100u);
}
