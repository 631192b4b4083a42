// Random set and delete operations on every field kind, checked against a plain model of the
// record after every step. A call that fails (no memory, no room, misuse) must leave header, body
// and record string byte for byte as they were.
#include <random>

#include "labchk.h"
#include "labfix.h"

using namespace labtest;

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<Bytes> Reps;  // a non-repeated field has one

// Indexed directly by field number; the 64 slots cover 16 to 43. Presence is not stored
// separately, so clearing the list or erasing its last repetition makes the field absent.
struct Model {
  Reps f[64];  // by field number; empty = absent
  int Present(unsigned n) const { return f[n].empty() ? 0 : 1; }
  unsigned Count(unsigned n) const { return unsigned(f[n].size()); }
};

class Runner {
 public:
  // The caller passes a fixed seed, so a failing step number can be reached again by rerunning the
  // test.
  Runner(unsigned seed) : rng_(seed) {}

  std::mt19937 rng_;
  // Gives 0 to n - 1. For n = 0 it gives 0 without drawing a number, which also avoids a division
  // by zero.
  unsigned R(unsigned n) { return n ? unsigned(rng_() % n) : 0; }

  Bytes RandBytes(unsigned n) {
    Bytes b(n);
    for (auto& c : b) c = uint8_t(R(3));  // few values: equal values come up often
    return b;
  }
  std::string RandText() {
    // One text in eight is empty, which the setters treat as a deletion. The others have 1 to 6
    // letters, or about once in fifty 1 to 3000, to force the buffer to grow.
    unsigned n = R(8) == 0 ? 0 : 1 + R(R(50) == 0 ? 3000 : 6);
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += char('a' + R(2));
    return s;
  }
  Bytes RandVar() {
    // One value in ten is empty; the rest have 1 to 8 bytes, or rarely up to 3000.
    unsigned n = R(10) == 0 ? 0 : 1 + R(R(150) == 0 ? 3000 : 8);
    return RandBytes(n);
  }
};

// Expected result of setting repetition N (or the field) in the model, applying it.
int SetFixModel(Model& m, unsigned f, const Bytes& v) {
  // The model functions return what the real call should: 1 for a change, -1 when nothing had to
  // change. Refusal (0) is not modelled here; the test loop handles it by restoring the field.
  if (!m.Present(f)) {
    m.f[f] = {v};
    return 1;
  }
  if (m.f[f][0] == v) return -1;
  m.f[f][0] = v;
  return 1;
}
// An N at or past the end appends and leaves no gap: with two repetitions, N = 3 stores the value
// as repetition 2.
int SetRepModel(Model& m, unsigned f, unsigned N, const Bytes& v) {
  Reps& r = m.f[f];
  if (N < r.size()) {
    if (r[N] == v) return -1;
    r[N] = v;
    return 1;
  }
  r.push_back(v);
  return 1;
}
int DelModel(Model& m, unsigned f) {
  if (!m.Present(f)) return -1;
  m.f[f].clear();
  return 1;
}
// A field that does not repeat counts as having repetition 0 only, so any other N changes nothing.
// Erasing the sole repetition of a repeated field leaves it absent.
int DelRepModel(Model& m, unsigned f, unsigned N, bool repeated) {
  if (!m.Present(f)) return -1;
  Reps& r = m.f[f];
  if (!repeated) return N == 0 ? DelModel(m, f) : -1;
  if (N >= r.size()) return -1;
  r.erase(r.begin() + N);
  return 1;
}

bool Repeated(unsigned f) { return IsRepeatedType(MainType(f)); }

// Every field's count, first and last repetition; all repetitions of `full` (0: of every field).
void CheckAgainst(PMemRec mr, const Model& m, const char* recstr, unsigned full) {
  for (unsigned f = 16; f <= F_VDREF; ++f) {
    unsigned n = m.Count(f);
    ASSERT_EQ(GetRepNum(mr, f), n) << "field " << f;
    for (unsigned i = 0; i < n; ++i) {
      // Fields other than `full` are checked only at their first and last repetition, which keeps
      // the cost of a step down when fields have hundreds of them.
      if (full && f != full && i != 0 && i + 1 != n) continue;
      unsigned size = 0;
      const uint8_t* p = static_cast<const uint8_t*>(GetAddrSizeR(mr, f, i, &size));
      ASSERT_NE(p, nullptr) << "field " << f << " rep " << i;
      ASSERT_EQ(Bytes(p, p + size), m.f[f][i]) << "field " << f << " rep " << i;
    }
    // The index just past the last repetition must give null; for an absent field that is index 0.
    ASSERT_EQ(GetAddrSizeR(mr, f, n, nullptr), nullptr);
    // The one-pass walk gives the same repetitions and ends with them.
    TRepWalk w;
    // The walk has to go through each repetition in turn, so nothing is skipped in this loop.
    StartRepWalk(mr, f, &w);
    for (unsigned i = 0; i < n; ++i) {
      unsigned size = 0;
      const uint8_t* p = static_cast<const uint8_t*>(NextRep(&w, &size));
      ASSERT_NE(p, nullptr) << "walk: field " << f << " rep " << i;
      ASSERT_EQ(Bytes(p, p + size), m.f[f][i]) << "walk: field " << f << " rep " << i;
    }
    ASSERT_EQ(NextRep(&w, nullptr), nullptr) << "walk: field " << f;
  }
  // The record string starts right behind the body, so it must have moved along with every change
  // of CurrSize.
  ASSERT_STREQ(reinterpret_cast<char*>(REC_ADDR(mr->DbRec)) + mr->DbRec->CurrSize, recstr);
}

}  // namespace

TEST_F(LabTest, RandomOperationsAgreeWithAModel) {
  const char* recstr = "megjelenítés";
  // A fresh record now and then, so that its buffer has to grow again.
  auto fresh = [&]() {
    // Room for the header, a three-byte empty body and the string with its terminator, and nothing
    // more, so the first added field already needs a larger buffer.
    size_t n = DBREC_HDR_SIZE + 3 + std::strlen(recstr) + 1;
    PDbRec dr = reinterpret_cast<PDbRec>(_AllocPacket(n));
    dr->CurrSize = 3;
    dr->Dref = MkDref(DF_MAIN, 1);
    dr->Bits = CONTAINS_RECSTR;
    std::strcpy(reinterpret_cast<char*>(REC_ADDR(dr)) + 3, recstr);
    return dr;
  };
  CAutoMr h(fresh(), true);
  PMemRec mr = &h;
  // Being static, the model would keep its contents if the test were repeated in one process, so
  // it is cleared before use.
  static Model m;
  for (auto& r : m.f) r.clear();
  Runner rr(20261214);
  unsigned fails = 0, misuses = 0, unchanged = 0;

  for (int step = 0; step < 100000; ++step) {
    // The handle stays the same and only its buffer is replaced. The model has to be cleared with
    // it, or the next comparison would look for fields of the old record.
    if (step % 500 == 0) {
      FreeMemRec(mr);
      SetMemRec(mr, fresh());
      for (auto& r : m.f) r.clear();
    }
    unsigned f = 16 + rr.R(F_VDREF - 16 + 1);
    TFieldType t = MainType(f);
    // Runs from 0 to the count plus one, so it reaches existing repetitions, the place to append
    // and one index beyond that.
    unsigned N = rr.R(m.Count(f) + 2);
    Bytes before = ImageOf(h.Mr);
    // The model is updated before the outcome of the call is known, so the old value is needed to
    // undo the update after a refusal.
    Reps saved = m.f[f];
    int expect = 0, got = 0;
    bool oom = rr.R(20) == 0;
    unsigned op = rr.R(100);
    if (oom) {
      // Makes the next packet allocation fail. An operation that fits into the present buffer
      // needs none and still succeeds, so an injected failure does not always lead to a refusal.
      PacketMemFailAfter(0);
      // The misuse branch (op below 3) captures output itself, and googletest allows only one
      // capture of stdout at a time.
      if (op >= 3) testing::internal::CaptureStdout();  // reports of refused additions
    }

    if (op < 3) {
      // Misuse: a setter of the wrong kind, or a repetition source inside the record.
      CriticalLabError = 0;
      testing::internal::CaptureStdout();
      unsigned code;
      // Which misuse is tried depends on the state: an integer setter on a string field, else a
      // string source taken from the record itself if F_CSTR is present, else a string setter on a
      // word field.
      if (t == CSTR_FLD) {
        got = ModInt(mr, f, 1), code = labModInt;
      } else if (void* in = GetFldAddr(mr, F_CSTR)) {
        got = ModCstrR(mr, F_RCSTR, 0, static_cast<char*>(in)), code = labSrcInRec;
      } else {
        got = ModCstr(mr, F_WORD, "x"), code = labModCstr;
      }
      std::string out = testing::internal::GetCapturedStdout();
      ASSERT_EQ(got, 0);
      ASSERT_EQ(CriticalLabError, int(code));
      ASSERT_NE(out.find("!break:lab/"), std::string::npos);
      // Misuse sets this global, and the check at the end of every step expects 0, so it has to be
      // cleared here.
      CriticalLabError = 0;
      ++misuses;
      expect = 0;
    } else if (op < 20) {
      expect = DelModel(m, f);
      got = DelFld(mr, f);
    } else if (op < 35) {
      expect = DelRepModel(m, f, N, Repeated(f));
      got = DelFldR(mr, f, N);
    } else if (op < 40 && f == F_VBUFF && m.Present(F_CSTR)) {
      // The source lies inside the record itself.
      Bytes v = m.f[F_CSTR][0];
      // Unlike the string setter in the misuse branch, this call accepts a source inside the
      // record. v is copied out beforehand, since the call may move the bytes it came from.
      expect = m.Present(F_VBUFF) && m.f[F_VBUFF][0] == v ? -1 : 1;
      m.f[F_VBUFF] = {v};
      got = ModVarBuff(mr, F_VBUFF, unsigned(v.size()), GetFldAddr(mr, F_CSTR));
    } else if (op < 40 && f == F_RDREF && m.Present(F_DREF)) {
      expect = SetRepModel(m, f, N, m.f[F_DREF][0]);
      got = ModDrefR(mr, f, N, GetFldAddr(mr, F_DREF));
    } else if (op < 45 && (IsRepeatedType(t) && !IsVarLenType(t))) {
      unsigned es = FldElemSize(t);
      // Usually 0 to 4 elements, and about once in a hundred 250 to 269.
      unsigned no = rr.R(100) == 0 ? 250 + rr.R(20) : rr.R(5);
      Bytes arr = rr.RandBytes(no * es);
      // Now and then the new elements come from the field's own old ones.
      const void* src = arr.data();
      // Taken only if the old elements hold at least as many bytes as the new ones need. With five
      // old words and no = 3, the first 6 old bytes become both the expected value and, in place,
      // the source.
      if (m.Present(f) && m.Count(f) * es >= arr.size() && rr.R(2)) {
        Bytes all;
        for (auto& e : m.f[f]) all.insert(all.end(), e.begin(), e.end());
        arr.assign(all.begin(), all.begin() + arr.size());
        unsigned sz;
        const uint8_t* p = static_cast<const uint8_t*>(GetAddrSizeR(mr, f, 0, &sz));
        src = p;
      }
      if (no == 0) {
        // Setting zero elements is the same as deleting the field, and gives -1 if it was absent.
        expect = DelModel(m, f);
      } else {
        Reps r;
        for (unsigned i = 0; i < no; ++i) r.emplace_back(arr.begin() + i * es, arr.begin() + (i + 1) * es);
        m.f[f] = r;
        expect = 1;
      }
      got = _ModFixAllR(mr, f, no, es, src);
    } else {
      // The field's own setter with a random value.
      switch (t) {
        case CHAR_FLD: case BYTE_FLD: case CODED_FLD | 1: {
          Bytes v = rr.RandBytes(1);
          expect = SetFixModel(m, f, v), got = ModByte(mr, f, char(v[0]));
          break;
        }
        case INT_FLD: case WORD_FLD: case ATTR_FLD | 1: {
          Bytes v = rr.RandBytes(2);
          expect = SetFixModel(m, f, v);
          // The low byte comes first, so the number is stored as the same two bytes that the model
          // holds: {2, 1} becomes 0x0102 and is stored as 02 01.
          got = t == WORD_FLD ? ModWord(mr, f, v[0] | v[1] << 8) : ModInt(mr, f, int16_t(v[0] | v[1] << 8));
          break;
        }
        case LONG_FLD: case DWORD_FLD: case FLOAT_FLD: case DATE_FLD: {
          Bytes v = rr.RandBytes(4);
          int32_t x;
          // The four bytes are passed on as a bit pattern. Float and date fields also go through
          // ModLong this way, without any numeric conversion.
          std::memcpy(&x, v.data(), 4);
          expect = SetFixModel(m, f, v), got = ModLong(mr, f, x);
          break;
        }
        case DOUBLE_FLD: {
          Bytes v = rr.RandBytes(8);
          expect = SetFixModel(m, f, v), got = _ModFixAll(mr, f, 8, v.data());
          break;
        }
        case DREF_FLD: {
          Bytes v = rr.RandBytes(6);
          // Byte 3 of a reference is its data file. The random values 0 to 2 name no file of the
          // description, so 48 or 49 is put there.
          v[3] = uint8_t(DF_MAIN + rr.R(2));
          expect = SetFixModel(m, f, v), got = ModDref(mr, f, v.data());
          break;
        }
        case CSTR_FLD: {
          std::string s = rr.RandText();
          Bytes v(s.begin(), s.end());
          // The terminator is stored as part of the value, so the model has to hold it as well.
          v.push_back(0);
          expect = s.empty() ? DelModel(m, f) : SetFixModel(m, f, v);
          got = ModCstr(mr, f, s.c_str());
          break;
        }
        case VBUFF_FLD: case VDREF_FLD: {
          Bytes v = rr.RandVar();
          expect = v.empty() ? DelModel(m, f) : SetFixModel(m, f, v);
          got = ModVarBuff(mr, f, unsigned(v.size()), v.data());
          break;
        }
        case REP_CHAR_FLD: case REP_BYTE_FLD: case 0xA101: {
          Bytes v = rr.RandBytes(1);
          expect = SetRepModel(m, f, N, v), got = ModByteR(mr, f, N, char(v[0]));
          break;
        }
        case REP_INT_FLD: case REP_WORD_FLD: {
          Bytes v = rr.RandBytes(2);
          expect = SetRepModel(m, f, N, v);
          got = t == REP_WORD_FLD ? ModWordR(mr, f, N, v[0] | v[1] << 8)
                                  : ModIntR(mr, f, N, int16_t(v[0] | v[1] << 8));
          break;
        }
        case REP_LONG_FLD: case REP_DATE_FLD: case REP_FLOAT_FLD: {
          Bytes v = rr.RandBytes(4);
          int32_t x;
          std::memcpy(&x, v.data(), 4);
          expect = SetRepModel(m, f, N, v), got = ModLongR(mr, f, N, x);
          break;
        }
        case REP_DREF_FLD: {
          Bytes v = rr.RandBytes(6);
          v[3] = uint8_t(DF_MAIN);
          expect = SetRepModel(m, f, N, v), got = ModDrefR(mr, f, N, v.data());
          break;
        }
        case REP_CSTR_FLD: {
          std::string s = rr.RandText();
          Bytes v(s.begin(), s.end());
          v.push_back(0);
          // An empty text removes repetition N, and the result is -1 when there is no such
          // repetition.
          expect = s.empty() ? DelRepModel(m, f, N, true) : SetRepModel(m, f, N, v);
          got = ModCstrR(mr, f, N, s.c_str());
          break;
        }
        case REP_VBUFF_FLD: {
          Bytes v = rr.RandVar();
          expect = v.empty() ? DelRepModel(m, f, N, true) : SetRepModel(m, f, N, v);
          got = ModVarBuffR(mr, f, N, unsigned(v.size()), v.data());
          break;
        }
        case REP_SUB_FLD | DF_SUB: {
          // The sub-record is built with allocation working; failure is armed again just before
          // ModSubR, so that only that call meets it.
          PacketMemFailAfter(-1);
          TMemRec sub;
          ASSERT_EQ(NewMemRec(&sub, DF_SUB), 1);
          if (rr.R(4)) ModCstr(&sub, 16, rr.RandText().c_str());
          if (rr.R(2)) ModWord(&sub, 17, rr.R(3));
          Bytes v = BodyOf(sub);
          if (oom) PacketMemFailAfter(0);
          // Byte 1 of the body is 0 in an empty record (00 00 00) and 1 once it has one field (00
          // 01 01 13 EF BE). Storing an empty sub-record removes the repetition.
          expect = v[1] == 0 ? DelRepModel(m, f, N, true) : SetRepModel(m, f, N, v);
          got = ModSubR(mr, f, N, &sub);
          PacketMemFailAfter(-1);
          FreeMemRec(&sub);
          break;
        }
        // No call is made here, so the step only confirms that the record is unchanged, and it
        // counts towards `unchanged`.
        default:  // repeated attribute: only the whole-field setter serves it
          expect = -1;
          got = -1;
          break;
      }
    }
    // Injection and capture both end before the checks, whatever branch ran.
    PacketMemFailAfter(-1);
    if (oom && op >= 3) testing::internal::GetCapturedStdout();
    if (got == 0) {
      // Refused: not a byte moved, the model goes back.
      ASSERT_EQ(ImageOf(h.Mr), before) << "step " << step << " field " << f;
      m.f[f] = saved;
      // Misuse steps expect 0 and are left out, so this counts refusals for lack of memory or
      // room.
      if (expect != 0) ++fails;
    } else {
      ASSERT_EQ(got, expect) << "step " << step << " field " << f << " N " << N << " op " << op << " oom " << oom << " cnt " << GetRepNum(mr, f);
      if (got == -1) {
        ASSERT_EQ(ImageOf(h.Mr), before) << "step " << step;
        ++unchanged;
      }
    }
    // Running out of memory or room is an ordinary refusal and must not be reported as a critical
    // error.
    ASSERT_EQ(CriticalLabError, 0) << "step " << step;
    // Every 64th step passes 0 and compares all repetitions of all fields. The wrapper is needed
    // because a failed ASSERT in the helper returns only from the helper.
    ASSERT_NO_FATAL_FAILURE(CheckAgainst(mr, m, recstr, step % 64 ? f : 0)) << "step " << step;
    // Header, body and string together may never exceed the packet limit.
    ASSERT_LE(DBREC_SIZE(h.Mr.DbRec) + DbRecStrSize(h.Mr.DbRec), 65000u);
    ASSERT_EQ(FullRecCheck(mr), 0) << "step " << step << " reason " << checkX;
  }
  // The run went through every path.
  EXPECT_GT(fails, 30u);
  EXPECT_GT(misuses, 100u);
  EXPECT_GT(unchanged, 1000u);
}
