// Record checks: one malformed body per reason; sub-records; a bounded fuzz run over bodies that
// reads every accepted one through the getters and the field texts.
#include <chrono>
#include <random>

#include "labchk.h"
#include "labfix.h"

using namespace labtest;

namespace {

// A handle attached to a packet holding exactly this body.
struct BodyRec {
  // The handle is a member, so the pointer from mr() is valid only while this BodyRec lives.
  CAutoMr h;
  BodyRec(const std::vector<uint8_t>& body, unsigned df = DF_MAIN) {
    // The body's exact size is allocated, with no slack, so a read one byte too far leaves the
    // allocation.
    PDbRec dr = reinterpret_cast<PDbRec>(_AllocPacket(DBREC_HDR_SIZE + body.size()));
    // The cast keeps 16 bits, so a body over 65535 bytes would be recorded as shorter than it is;
    // the bodies built here are far smaller.
    dr->CurrSize = uint16_t(body.size());
    // The data file travels in the Dref rather than in the body, which is how a case can pair a
    // harmless body with a data file out of range.
    dr->Dref = MkDref(df, 1);
    // An empty vector may return null from data(), which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) std::memcpy(REC_ADDR(dr), body.data(), body.size());
    SetMemRec(&h.Mr, dr);
  }
  PMemRec mr() { return &h.Mr; }
};

std::vector<uint8_t> Sub(std::vector<uint8_t> inner) {
  // A nesting record (data file 51) whose field 16 holds `inner` as its one sub-record.
  std::vector<uint8_t> b = {0, 1, 0, 16, 1};
  // A count of 1 needs no offset table, so the sub-record runs to the end of the body and no
  // length has to be written for it.
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

}  // namespace

// Both checks must name the same reason for each body. A new case should hold one fault only,
// since a second one could be reported in place of the intended reason.
TEST_F(LabTest, EachCheckReasonIsRefused) {
  struct Case {
    unsigned reason;
    const char* what;
    std::vector<uint8_t> body;
    unsigned df;
  };
  // Body layout: byte 0, the field count, the fixed field count, a two-byte slot (low byte first)
  // for each variable field after the first, the field numbers, then the data with fixed fields
  // first. Slots count from the body's start. In the first reason 3 case the head takes 3 + 2 + 2
  // = 7 bytes, the text fills 7 and 8, and slot 9 equals the body size, so field 29 would have no
  // bytes.
  const std::vector<Case> cases = {
      {1, "data file past the last", {0, 0, 0}, DF_END},
      {1, "data file below the first", {0, 0, 0}, 47},
      {2, "FixNum above FldNum", {0, 0, 1}, DF_MAIN},
      {3, "second field at the body's end", {0, 2, 0, 9, 0, 28, 29, 'a', 0}, DF_MAIN},
      {4, "field outside the record type", {0, 1, 0, 44, 'a', 0}, DF_MAIN},
      {4, "sub-record type's field of the main type", {0, 1, 0, 19, 1, 0}, DF_SUB},
      {5, "fixed field in the variable part", {0, 1, 0, F_INT, 0x34, 0x12}, DF_MAIN},
      {6, "text in the fixed part", {0, 1, 1, F_CSTR, 'a', 0}, DF_MAIN},
      {7, "repetition count 0", {0, 1, 0, F_RBYTE, 0, 0, 0}, DF_MAIN},
      {8, "fixed elements past the body", {0, 1, 0, F_RBYTE, 5, 1, 2}, DF_MAIN},
      {9, "offset table past the body", {0, 1, 0, F_RCSTR, 3, 2}, DF_MAIN},
      {9, "element past the body", {0, 1, 0, F_RCSTR, 2, 0x40, 0, 'a', 0}, DF_MAIN},
      {9, "text element without its NUL", {0, 1, 0, F_RCSTR, 2, 2, 0, 'a', 'b', 'c', 0}, DF_MAIN},
      {10, "text without NUL", {0, 1, 0, F_CSTR, 'a', 'b'}, DF_MAIN},
      {10, "last text element without NUL", {0, 1, 0, F_RCSTR, 2, 2, 0, 'a', 0, 'c'}, DF_MAIN},
      {11, "body shorter than its head", {0, 0}, DF_MAIN},
      {11, "directory past the body", {0, 5, 0, F_CSTR}, DF_MAIN},
      {12, "slots out of order",
       {0, 3, 0, 12, 0, 11, 0, 28, 29, 43, 'a', 0, 'x', 'y', 'z', 'z'}, DF_MAIN},
      {12, "slot past the body", {0, 2, 0, 0xFF, 0, 28, 29, 'a', 0}, DF_MAIN},
      {13, "field number twice", {0, 2, 0, 9, 0, 28, 28, 'a', 0, 'b', 0}, DF_MAIN},
      {13, "field number 0", {0, 1, 1, 0, 1, 2}, DF_MAIN},
      {14, "fixed field past the body", {0, 1, 1, F_LONG, 1, 2}, DF_MAIN},
      {14, "bytes after the last fixed field", {0, 1, 1, F_WORD, 1, 2, 3}, DF_MAIN},
      {14, "long count past the body", {0, 1, 0, F_RBYTE, 0, 1}, DF_MAIN},
      {14, "bytes after a body without fields", {0, 0, 0, 1}, DF_MAIN},
      {15, "empty text field", {0, 2, 0, 7, 0, 28, 29, 0xAA}, DF_MAIN},
      {15, "empty text element", {0, 1, 0, F_RCSTR, 2, 2, 0, 'a', 0}, DF_MAIN},
      // Deleting the text after it would leave an empty last field, which reason 3 refuses.
      {15, "empty buffer in the middle", {0, 2, 0, 7, 0, F_VBUFF, F_CSTR, 'a', 0}, DF_MAIN},
      {16, "bytes after fixed elements", {0, 2, 0, 10, 0, F_RBYTE, 28, 1, 5, 9, 'a', 0}, DF_MAIN},
      {16, "relative offsets out of order",
       {0, 1, 0, F_RVBUFF, 3, 4, 0, 2, 0, 1, 2, 3, 4}, DF_MAIN},
      {16, "offset table past its field",
       {0, 2, 0, 8, 0, F_RVBUFF, 28, 3, 'a', 'b', 'c', 'd', 'e', 'f', 0}, DF_MAIN},
      {17, "field without a type", {0, 1, 1, 1, 0}, DF_MAIN},
  };
  for (const Case& c : cases) {
    BodyRec r(c.body, c.df);
    checkX = 0;
    EXPECT_EQ(CheckRecord2(r.mr()), errBadRecord) << c.what;
    EXPECT_EQ(checkX, int(c.reason)) << c.what;
    // Reset again, or the value left by CheckRecord2 would satisfy the comparison even if
    // FullRecCheck set nothing.
    checkX = 0;
    EXPECT_EQ(FullRecCheck(r.mr()), errBadRecord) << c.what;
    EXPECT_EQ(checkX, int(c.reason)) << c.what;
  }
  // A malformed body is an ordinary refusal and must not raise the critical error.
  EXPECT_EQ(CriticalLabError, 0);
}

TEST_F(LabTest, WellFormedBodiesPass) {
  // A repeated field starts with its count, then, for elements of varying size, one offset for
  // each element after the first, relative to the first element. In the RCSTR body, count 3 and
  // offsets 2 and 5 give "a" at 0, "bc" at 2 and "def" at 5. A count byte of 0 announces a
  // two-byte count, as in the RBYTE body: 0, then 2, then elements 7 and 8.
  const std::vector<std::vector<uint8_t>> good = {
      {0, 0, 0},
      {0, 1, 0, F_CSTR, 'a', 0},
      {0, 2, 0, 0x0A, 0, 0x1C, 0x1D, 0x61, 0x62, 0x00, 0xAA, 0xBB},
      {0, 3, 1, 0x0D, 0, 0x12, 0x1C, 0x1D, 0x34, 0x12, 0x61, 0x62, 0, 0xAA, 0xBB},
      {0, 1, 0, F_RCSTR, 3, 2, 0, 5, 0, 'a', 0, 'b', 'c', 0, 'd', 'e', 'f', 0},
      {0, 1, 0, F_RBYTE, 0, 2, 0, 7, 8},  // long form below 256
      {0, 1, 0, F_VBUFF, 1},
      {0, 1, 1, SYS_SPEC, 1, 2},
  };
  for (const auto& b : good) {
    BodyRec r(b);
    EXPECT_EQ(CheckRecord2(r.mr()), 0) << Hex(b);
    EXPECT_EQ(FullRecCheck(r.mr()), 0) << Hex(b);
  }
  // Everything the setters build passes.
  CAutoMr h;
  ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
  ASSERT_EQ(ModInt(&h, F_INT, 5), 1);
  ASSERT_EQ(ModCstrR(&h, F_RCSTR, 0, "x"), 1);
  CAutoMr s;
  ASSERT_EQ(NewMemRec(&s, DF_SUB), 1);
  ASSERT_EQ(ModCstrR(&s, 18, 0, "al"), 1);
  ASSERT_EQ(ModSubR(&h, F_RSUB, 0, &s), 1);
  EXPECT_EQ(FullRecCheck(&h), 0);
}

// CheckRecord2 judges only the outer body and treats a sub-record as plain bytes; FullRecCheck
// also goes into it, and checkX then holds the reason found inside.
TEST_F(LabTest, MalformedSubRecordFailsOnlyTheFullCheck) {
  // Field 41 holds one sub-record of data file 50 whose text field 16 lacks its NUL.
  std::vector<uint8_t> b = {0, 1, 0, F_RSUB, 1, 0, 1, 0, 16, 'a', 'b'};
  BodyRec r(b);
  EXPECT_EQ(CheckRecord2(r.mr()), 0);
  EXPECT_EQ(FullRecCheck(r.mr()), errBadRecord);
  EXPECT_EQ(checkX, 10);
  // A sub-record too short to be a body.
  BodyRec r2({0, 1, 0, F_RSUB, 1, 0, 0});
  EXPECT_EQ(FullRecCheck(r2.mr()), errBadRecord);
  EXPECT_EQ(checkX, 11);
}

TEST_F(LabTest, SubRecordNestingIsBounded) {
  std::vector<uint8_t> body = {0, 1, 1, 17, 1, 0};  // innermost: field 17 (WORD) = 1
  // Each pass adds one level around the last body, so the result has MAX_SUBREC_DEPTH levels above
  // the innermost record, the deepest nesting still accepted.
  for (unsigned d = 0; d < MAX_SUBREC_DEPTH; ++d) body = Sub(body);
  BodyRec ok(body, DF_NEST);
  EXPECT_EQ(FullRecCheck(ok.mr()), 0);
  // One more level is refused with reason 18. The outer body by itself is well formed, so
  // CheckRecord2 still passes it.
  BodyRec deep(Sub(body), DF_NEST);
  EXPECT_EQ(CheckRecord2(deep.mr()), 0);
  EXPECT_EQ(FullRecCheck(deep.mr()), errBadRecord);
  EXPECT_EQ(checkX, 18);
}

TEST_F(LabTest, BodyLongerThanItsPacketIsRefused) {
  BodyRec r({0, 1, 0, F_CSTR, 'a', 0});
  // Both sizes now claim 200 while the packet was allocated for a 6-byte body, so the check cannot
  // rely on either of them to bound its reads.
  r.mr()->DbRec->CurrSize = 200;  // what a client may claim
  r.mr()->MaxSize = 200;
  EXPECT_EQ(FullRecCheck(r.mr()), errBadRecord);
  EXPECT_EQ(checkX, 11);
}

TEST_F(LabTest, NoHandleOrBufferIsRefused) {
  EXPECT_EQ(CheckRecord2(nullptr), errBadRecord);
  // This handle never went through SetMemRec, so it has no record to check.
  TMemRec empty;
  EXPECT_EQ(FullRecCheck(&empty), errBadRecord);
}

namespace {

// Reads everything an accepted body offers; ASan watches the reads.
void ReadAll(PMemRec mr) {
  char text[64];
  // Every possible field number is tried, including those absent from the body or without a type,
  // and each getter is called whatever the field's type, so mismatched calls are exercised too.
  for (unsigned f = 0; f < 256; ++f) {
    TFieldType t = FLD_TYPE(mr, f);
    unsigned n = GetRepNum(mr, f);
    (void)GetInt(mr, f), (void)GetWord(mr, f), (void)GetByte(mr, f), (void)GetLong(mr, f);
    (void)GetFloat(mr, f), (void)GetFldSize(mr, f);
    if (void* a = GetFldAddr(mr, f)) FieldToStr(a, t, nullptr, text, sizeof text);
    // The bound n + 1 asks for one repetition past the last; the cap of 300 keeps a large count
    // from slowing the run.
    for (unsigned i = 0; i < n + 1 && i < 300; ++i) {
      unsigned size;
      void* a = GetAddrSizeR(mr, f, i, &size);
      (void)GetIntR(mr, f, i), (void)GetByteR(mr, f, i), (void)GetLongR(mr, f, i);
      (void)GetFldSizeR(mr, f, i);
      // The buffer size given cycles from 1 to 64 with i, so the text is also cut at very small
      // sizes.
      if (a && !IsRepeatedType(t)) FieldToStr(a, t, nullptr, text, 1 + i % sizeof text);
      if (IsRepSubType(t) && i < n) {
        CAutoMr s;
        // The recursion ends because FullRecCheck has already limited the nesting of an accepted
        // body.
        if (GetSubR(mr, f, i, &s)) ReadAll(&s);
      }
    }
    TDref d = MkDref(DF_MAIN, 1);
    (void)InDrefR(mr, f, &d);
    // The one-pass walk over the repetitions gives what GetAddrSizeR gives, up to its first null.
    TRepWalk w;
    StartRepWalk(mr, f, &w);
    for (unsigned i = 0;; ++i) {
      // Both sizes start at the same nonzero value, so if only one function sets the size to 0 on
      // a null result, the comparison shows it.
      unsigned ws = 1, gs = 1;
      void* wa = NextRep(&w, &ws);
      void* ga = GetAddrSizeR(mr, f, i, &gs);
      ASSERT_EQ(wa, ga) << "field " << f << " rep " << i;
      ASSERT_EQ(ws, gs) << "field " << f << " rep " << i;
      if (!wa) break;
    }
    // Once the walk has ended it must keep returning null, and it must accept a null size pointer.
    ASSERT_EQ(NextRep(&w, nullptr), nullptr);
  }
}

}  // namespace

TEST_F(LabTest, FuzzedBodiesAreRefusedOrReadSafely) {
  // Seeds: bodies built by the setters. Mutations: flipped bytes, cut or grown ends, spliced
  // pieces. Every body goes into a packet of exactly its size, so ASan sees any read past it.
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> seeds;
  {
    CAutoMr h;
    ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
    TDref d = MkDref(DF_OTHER, 3);
    ModInt(&h, F_INT, 300), ModByte(&h, F_CODED, 1), ModLong(&h, F_FLOAT, 1995);
    ModLong(&h, F_DATE, 738000), ModDref(&h, F_DREF, &d), ModWord(&h, F_ATTR, 5);
    ModCstr(&h, F_CSTR, "szöveg"), ModCstrR(&h, F_RCSTR, 0, "a"), ModCstrR(&h, F_RCSTR, 1, "bc");
    ModByteR(&h, F_RCODED, 0, 2), ModWordR(&h, F_RWORD, 0, 9), ModDrefR(&h, F_RDREF, 0, &d);
    ModVarBuffR(&h, F_RVBUFF, 0, 3, "xyz"), ModVarBuffR(&h, F_RVBUFF, 1, 1, "w");
    // The body is stored before the sub-records are added, so the first seed lacks them and the
    // second has two.
    seeds.push_back(BodyOf(h.Mr));
    CAutoMr s;
    ASSERT_EQ(NewMemRec(&s, DF_SUB), 1);
    ModCstr(&s, 16, "al"), ModCstrR(&s, 18, 0, "x"), ModWord(&s, 17, 4);
    ModSubR(&h, F_RSUB, 0, &s), ModSubR(&h, F_RSUB, 1, &s);
    seeds.push_back(BodyOf(h.Mr));
  }
  seeds.push_back(Sub(Sub({0, 1, 1, 17, 1, 0})));
  auto start = std::chrono::steady_clock::now();
  unsigned accepted = 0, runs = 0;
  // The run lasts at least two seconds and at least 2000 bodies, whichever takes longer.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2) || runs < 2000) {
    ++runs;
    unsigned which = rng() % seeds.size();
    std::vector<uint8_t> b = seeds[which];
    unsigned muts = 1 + rng() % 4;
    for (unsigned k = 0; k < muts; ++k) {
      switch (rng() % 5) {
        case 0: case 1:
          // Three times in four the new byte is 0 to 7, which suits counts and offsets and so gets
          // past the early checks more often than a random byte.
          if (!b.empty()) b[rng() % b.size()] = uint8_t(rng() % 4 == 0 ? rng() : rng() % 8);
          break;
        case 2:
          // The new size is below the old one and may be 0, which is why the other steps must cope
          // with an empty body.
          if (!b.empty()) b.resize(rng() % b.size());
          break;
        case 3:
          b.push_back(uint8_t(rng()));
          break;
        case 4: {
          const auto& o = seeds[rng() % seeds.size()];
          // The insertion point may be the very end, and the piece has 0 to 7 bytes, clipped at
          // the end of its seed.
          size_t at = rng() % (b.size() + 1), from = rng() % o.size(), n = rng() % 8;
          b.insert(b.begin() + at, o.begin() + from, o.begin() + std::min(o.size(), from + n));
          break;
        }
      }
    }
    // The data file follows the starting seed, even if pieces of another seed were spliced in.
    BodyRec r(b, which == 2 ? DF_NEST : DF_MAIN);
    if (FullRecCheck(r.mr()) == 0) {
      ++accepted;
      ReadAll(r.mr());
    } else {
      ASSERT_GE(checkX, 1);
      ASSERT_LE(checkX, 18);
    }
  }
  // Without a minimum, a check that refused nearly everything would pass while ReadAll was hardly
  // run.
  EXPECT_GT(accepted, 50u);
  EXPECT_EQ(CriticalLabError, 0);
}
