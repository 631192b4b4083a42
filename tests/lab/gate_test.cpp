// Changes to bodies that came from outside: every body FullRecCheck accepts must take any setter or
// deleter and come out well formed, with the changed field reading back what was set and every
// other field unchanged.
#include <chrono>
#include <map>
#include <random>

#include "labchk.h"
#include "labfix.h"

using namespace labtest;

#ifndef GATE_SECS
// The least time to run, in seconds; it can be defined from outside for a longer search. The loop
// also asks for 3000 runs, so a small value does not make the test empty.
#define GATE_SECS 2
#endif

namespace {

typedef std::vector<uint8_t> Bytes;
// A field is present only if at least one repetition was read, so an absent field and an empty map
// entry cannot be confused when two of these are compared.
typedef std::map<unsigned, std::vector<Bytes>> Fields;  // field number -> repetitions

// Puts a raw body into a record handle without any setter, so bodies that the setters would not
// build can be tried as well.
struct BodyRec {
  CAutoMr h;
  explicit BodyRec(const Bytes& body) {
    PDbRec dr = reinterpret_cast<PDbRec>(_AllocPacket(DBREC_HDR_SIZE + body.size()));
    dr->CurrSize = uint16_t(body.size());
    // Makes it a DF_MAIN record, the type to which the F_ fields used below belong.
    dr->Dref = MkDref(DF_MAIN, 1);
    // An empty vector may give a null pointer, which memcpy must not get even for 0 bytes.
    if (!body.empty()) std::memcpy(REC_ADDR(dr), body.data(), body.size());
    SetMemRec(&h.Mr, dr);
  }
};

// Reads through the public access functions, so two results compare what a caller sees and not how
// the body is laid out.
Fields Read(PMemRec mr) {
  Fields out;
  for (unsigned f = 1; f < 256; ++f) {
    unsigned n = GetRepNum(mr, f);
    for (unsigned i = 0; i < n; ++i) {
      unsigned size = 0;
      const uint8_t* a = static_cast<const uint8_t*>(GetAddrSizeR(mr, f, i, &size));
      if (!a) break;
      out[f].push_back(Bytes(a, a + size));
    }
  }
  return out;
}

// Low byte first, as values stand in the body: Le(0x0102, 2) is 02 01. n may be at most 8.
Bytes Le(uint64_t v, unsigned n) {
  Bytes b(n);
  for (unsigned i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}

}  // namespace

TEST_F(LabTest, ChangesToAcceptedBodiesKeepThemWellFormed) {
  // The seed is constant, so the sequence of bodies is the same in each run; only how far it gets
  // depends on the time.
  std::mt19937 rng(11);
  // A body starts with 0, the number of fields and the number of fixed ones. The third seed uses
  // the long count form for just two elements. In the fourth, slot 8 is where F_CSTR starts: 3 + 2
  // for the slot + 2 numbers + 1 byte of F_VBUFF.
  std::vector<Bytes> seeds = {
      {0, 0, 0},
      {0, 1, 1, F_WORD, 1, 2},
      {0, 1, 0, F_RBYTE, 0, 2, 0, 7, 8},
      {0, 2, 0, 8, 0, F_VBUFF, F_CSTR, 0xAA, 'a', 0},
  };
  {
    CAutoMr h;
    ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
    TDref d = MkDref(DF_OTHER, 3);
    ModInt(&h, F_INT, 300), ModByte(&h, F_CODED, 1), ModDref(&h, F_DREF, &d);
    ModCstr(&h, F_CSTR, "abc"), ModCstrR(&h, F_RCSTR, 0, "a"), ModCstrR(&h, F_RCSTR, 1, "bc");
    ModWordR(&h, F_RWORD, 0, 9), ModVarBuffR(&h, F_RVBUFF, 0, 3, "xyz");
    // Taken before the sub-records are added, so there is one seed without them and one with them.
    seeds.push_back(BodyOf(h.Mr));
    CAutoMr s;
    ASSERT_EQ(NewMemRec(&s, DF_SUB), 1);
    ModCstr(&s, 16, "al"), ModWord(&s, 17, 4);
    ModSubR(&h, F_RSUB, 0, &s), ModSubR(&h, F_RSUB, 1, &s), ModLong(&h, F_LONG, 77);
    ModVarBuffR(&h, F_RVBUFF, 1, 1, "w");
    seeds.push_back(BodyOf(h.Mr));
  }
  unsigned accepted = 0, runs = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(GATE_SECS) || runs < 3000) {
    ++runs;
    Bytes b = seeds[rng() % seeds.size()];
    for (unsigned k = 0, n = rng() % 3; k < n; ++k) {
      switch (rng() % 3) {
        case 0:
          // The three leading bytes are left alone, and the size test keeps the modulo from being
          // 0. Half of the new bytes are 0 to 3, close to real counts and offsets.
          if (b.size() > 3) b[3 + rng() % (b.size() - 3)] = uint8_t(rng() % 2 ? rng() : rng() % 4);
          break;
        case 1:
          b.push_back(uint8_t(rng() % 4));
          break;
        case 2:
          if (b.size() > 3) b.pop_back();
          break;
      }
    }
    BodyRec r(b);
    // A refused body promises nothing about the setters, so it is skipped.
    if (FullRecCheck(&r.h.Mr) != 0) continue;
    ++accepted;
    Fields before = Read(&r.h.Mr);
    unsigned f = 0;
    Bytes want;  // the value the target reads back; empty: the target is gone or unchanged
    int res = 0;
    bool repOp = false;
    // Often beyond the repetitions present, so that appending is tried too.
    unsigned N = rng() % 3;
    switch (rng() % 13) {
      case 0:
        f = F_CSTR;
        res = ModCstr(&r.h.Mr, f, "qq");
        want = {'q', 'q', 0};
        break;
      case 1:
        f = F_VBUFF;
        res = ModVarBuff(&r.h.Mr, f, 2, "\x05\x06");
        want = {5, 6};
        break;
      case 2:
        f = F_WORD;
        res = ModWord(&r.h.Mr, f, 0x0102);
        want = Le(0x0102, 2);
        break;
      case 3:
        f = F_RWORD;
        repOp = true;
        res = ModWordR(&r.h.Mr, f, N, 0x0304);
        want = Le(0x0304, 2);
        break;
      case 4:
        f = F_RCSTR;
        repOp = true;
        res = ModCstrR(&r.h.Mr, f, N, "zz");
        want = {'z', 'z', 0};
        break;
      case 5:
        f = F_RBYTE;
        repOp = true;
        res = ModByteR(&r.h.Mr, f, N, 9);
        want = {9};
        break;
      case 6: {
        auto it = before.begin();
        // There is nothing to delete, and the modulo below would be by 0.
        if (before.empty()) continue;
        std::advance(it, rng() % before.size());
        f = it->first;
        res = DelFld(&r.h.Mr, f);
        EXPECT_EQ(res, 1);
        break;
      }
      case 7: {
        if (before.empty()) continue;
        auto it = before.begin();
        std::advance(it, rng() % before.size());
        f = it->first;
        repOp = true;
        // Deleting needs an existing repetition, so N is drawn again within the count.
        N = rng() % unsigned(it->second.size());
        res = DelFldR(&r.h.Mr, f, N);
        EXPECT_EQ(res, 1);
        break;
      }
      case 8:
        f = F_INT;
        res = ModInt(&r.h.Mr, f, 0x0506);
        want = Le(0x0506, 2);
        break;
      case 9:
        f = F_RVBUFF;
        repOp = true;
        res = ModVarBuffR(&r.h.Mr, f, N, 3, "\x01\x02\x03");
        want = {1, 2, 3};
        break;
      case 10: {
        f = F_RWORD;
        uint16_t arr[3] = {7, 8, 9};
        // want stays empty because it holds a single repetition; this case checks the result, the
        // form of the body and the other fields.
        res = _ModFixAllR(&r.h.Mr, f, 3, 2, arr);
        EXPECT_EQ(res, 1);
        break;
      }
      case 11: {
        f = F_RSUB;
        repOp = true;
        CAutoMr s;
        ASSERT_EQ(NewMemRec(&s, DF_SUB), 1);
        ModWord(&s, 17, 4);
        res = ModSubR(&r.h.Mr, f, N, &s);
        want = BodyOf(s.Mr);
        break;
      }
      case 12:
        f = F_DREF;
        {
          TDref d = MkDref(DF_OTHER, 5);
          res = ModDref(&r.h.Mr, f, &d);
          want = Bytes(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 6);
        }
        break;
    }
    // Checked whatever the setter answered, so a call that failed or changed nothing must leave a
    // good body too. The printed body is the input, for repeating the case by hand.
    ASSERT_EQ(FullRecCheck(&r.h.Mr), 0) << Hex(b) << " field " << f << " checkX " << checkX;
    Fields after = Read(&r.h.Mr);
    Fields other = after, was = before;
    other.erase(f);
    was.erase(f);
    ASSERT_EQ(other, was) << Hex(b) << " field " << f;
    if (!want.empty()) {
      // -1 is accepted here: the value may have been there already.
      ASSERT_NE(res, 0) << Hex(b) << " field " << f;
      ASSERT_TRUE(after.count(f)) << Hex(b) << " field " << f;
      const auto& reps = after[f];
      // An index past the end was appended and is now the last one: with one repetition before and
      // N = 2, the value is at index 1.
      unsigned at = repOp ? std::min<unsigned>(N, unsigned(reps.size()) - 1) : 0;
      ASSERT_EQ(reps[at], want) << Hex(b) << " field " << f << " -> " << Hex(BodyOf(r.h.Mr));
    }
  }
  // If nearly all bodies were refused, the checks above would pass without having tested much.
  EXPECT_GT(accepted, 100u);
  EXPECT_EQ(CriticalLabError, 0);
}
