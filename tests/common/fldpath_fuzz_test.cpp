// Bounded mutation runs over the field-path parsers, the value checks and the walkers of client
// paths: every input gets an answer, the record layer never reports misuse, records stay valid,
// and the sanitizers watch every access. VK_FUZZ_SECONDS sets the time per run (default 1).
#include <chrono>
#include <cstdlib>
#include <random>

#include "fldpath_fixture.h"
#include "labchk.h"

namespace {

using namespace fptest;
using namespace minta;

// Feeds damaged and random input to the path parsers, the value checks and the calls that walk raw
// paths over records, under a time limit read from the environment; a missing, unreadable or
// non-positive setting means one second. Each run has a fixed seed, so its inputs come in the same
// order every time, and only the number reached depends on the clock. Most results are discarded:
// what counts is that calls return, that accepted paths have a usable depth and that records still
// pass FullRecCheck.
double FuzzSeconds() {
  const char* s = std::getenv("VK_FUZZ_SECONDS");
  double v = s ? std::atof(s) : 1.0;
  return v > 0 ? v : 1.0;
}

// Lets a run go on until its time is up, but not before 200 iterations, so a slow machine or a
// tiny limit still gives a minimum of coverage. The clock starts at construction.
class Deadline {
 public:
  Deadline()
      : end_(std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(FuzzSeconds()))) {}
  bool More(long iter) const { return iter < 200 || std::chrono::steady_clock::now() < end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Some of these are accepted only with certain option bits: [last] needs 1, [new] 2, a cast in
// parentheses 4 and [*] 8.
const char* const kPaths[] = {
    "a1.ISBN", "a1.CIM", "a1.5.CIM", "a1.IMPRESSZUM[0].HELY", "a1.MUVEK[1].RESZCIMEK[last].ALCIM[new]",
    "a1.SZERZOK.NEV", "a1.SZERZOK.(KONYVTAR)NEV", "a1.FODOK.FODOK.FODOK.FODOK.FODOK",
    "bq17.3.TAGOK[*]", "c12.LATDMEG[2]", "a1.MUVEK[0].SZEREPEK[0].SZEMELYEK[last]",
    "a1.KTNEZET[0].KONYVTAR.(DOLGOZO)JELSZO", "a1.ISBN[]", "a1.GYUJTOHIV[0].BEAGYAZOTT[0].KULCS",
};

std::string MutateText(std::string s, std::mt19937& rng) {
  static const char pieces[] = ".[]()=*0123456789lastnewALCIM\x03\xff";
  int n = 1 + int(rng() % 4);
  for (int i = 0; i < n; ++i) {
    // pos may equal the length, which suits an insertion at the end; overwriting and erasing
    // therefore test it first.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0: if (pos < s.size()) s[pos] = char(rng()); break;
      case 1: s.insert(pos, 1, pieces[rng() % (sizeof pieces - 1)]); break;
      case 2: if (pos < s.size()) s.erase(pos, 1 + rng() % 4); break;
      // Runs of up to 79 equal characters get past the 63 characters that a name may have.
      case 3: s.insert(pos, std::string(rng() % 80, pieces[rng() % (sizeof pieces - 1)])); break;
      case 4: s.insert(pos, ".FODOK"); break;
      // The numbers go from -3 to 69996 and so cross 32767, the highest repetition a path accepts.
      case 5: s.insert(pos, "[" + std::to_string(int(rng() % 70000) - 3) + "]"); break;
    }
  }
  return s;
}

class FldPathMutation : public DescTest {};

TEST_F(FldPathMutation, ParsersEveryOption) {
  std::mt19937 rng(2024);
  Deadline dl;
  long iter = 0;
  for (; dl.More(iter); ++iter) {
    std::string text = kPaths[rng() % (sizeof kPaths / sizeof kPaths[0])];
    if (rng() % 8 == 0) {
      text.clear();
      for (size_t n = rng() % 40; n; --n) text += char(rng());
    } else {
      text = MutateText(text, rng);
    }
    // The options cycle through all 16 combinations, so even the minimum of 200 iterations tries
    // each at least 12 times.
    unsigned opts = unsigned(iter % 16);
    FIELD_PATH p;
    TDB_rt casts[5];
    // About one call in four passes no cast array; together with the cast option that is a refused
    // argument, not a crash.
    int r = ParseFieldPathEx(text.c_str(), &p, (rng() & 3) ? casts : nullptr, opts);
    if (r == 0) {
      ASSERT_TRUE(FieldPathDepthOk(&p)) << text;
      GetFieldPath(&p);
      PathLeafFieldType(&p);
      PathLeafRecType(&p);
    } else {
      ASSERT_LT(r, 0);
    }
    TDref d = NullRef(DF_DOK);
    // The second parser gets its reference from d, so the text up to the first dot is dropped.
    size_t dot = text.find('.');
    std::string rest = dot == std::string::npos ? text : text.substr(dot + 1);
    r = ParseFieldPathDrefEx(&d, rest.c_str(), &p, casts, opts);
    if (r == 0) {
      ASSERT_TRUE(FieldPathDepthOk(&p)) << rest;
    }
  }
  EXPECT_EQ(0, CriticalLabError);
  RecordProperty("iterations", int(iter));
}

class ValueCheckMutation : public DescTest {};

TEST_F(ValueCheckMutation, EveryType) {
  std::vector<TFieldType> types = {CHAR_FLD, BYTE_FLD, INT_FLD, WORD_FLD, LONG_FLD, DWORD_FLD,
                                   FLOAT_FLD, DOUBLE_FLD, DATE_FLD, DREF_FLD, FDREF_FLD, CSTR_FLD,
                                   VBUFF_FLD, VDREF_FLD, 0, 0xFFFF};
  // The loop walks a copy, because push_back on the vector being walked could invalidate its
  // iterators.
  for (TFieldType t : std::vector<TFieldType>(types)) types.push_back(TFieldType(t | 0x8000));
  // The low byte carries the list or data file number, so all 256 values are tried, including
  // numbers the description lacks.
  for (unsigned l = 0; l < 256; l += 1) {
    types.push_back(TFieldType(CODED_FLD | l));
    types.push_back(TFieldType(ATTR_FLD | l));
    types.push_back(TFieldType(REP_SUB_FLD | l));
  }
  const char* seeds[] = {"12", "-128", "4294967295", "20240229", "a1", "bq17.3", "olvas:admin",
                         "kötött", "olvas|ír", "  +7"};
  std::mt19937 rng(5);
  Deadline dl;
  long iter = 0;
  for (; dl.More(iter); ++iter) {
    std::string text;
    if (rng() % 3 == 0) {
      // Bytes run from 1 to 255, as a NUL would end the text early.
      for (size_t n = rng() % 48; n; --n) text += char(1 + rng() % 255);
    } else {
      text = MutateText(seeds[rng() % 10], rng);
      text = text.c_str();  // up to a NUL the mutation put in
    }
    TFieldType t = types[rng() % types.size()];
    int r = fld_check_field(t, text.c_str(), int(rng() & 1));
    ASSERT_GE(r, -221) << text;
  }
  RecordProperty("iterations", int(iter));
}

class FieldStringMutation : public DescTest {};

// A record of the document data file with random fields set through paths.
void RandomDocument(PMemRec mr, std::mt19937& rng) {
  // A path with [last] works only if an earlier pick created the repetition, and many values do
  // not suit their field. Such calls are simply refused, so their results are ignored.
  static const char* const paths[] = {
      "CIM", "ALCIM[new]", "ISBN[new]", "DOKTIPUS", "KOTES", "SZERZOK[new]", "FODOK",
      "IMPRESSZUM[new].HELY", "IMPRESSZUM[last].KIADO", "MUVEK[new].CIM",
      "MUVEK[last].RESZCIMEK[new].ALCIM[new]", "MUVEK[last].SZERZOK[new]", "DISSZDATUM",
      "BEVITEL", "MEGJEGYZES[new]", "XKAPCS[new]", "GYUJTOHIV[new].BEAGYAZOTT[new].KULCS",
      "GYUJTOHIV[last].HIVATKOZASOK[new]", "SZEREPEK[new].SZEREPEK[new]", "ELLENORZES"};
  static const char* const values[] = {"1", "20240101", "a7", "bq17.3", "szöveg", "kötött", "2",
                                       "", "255"};
  for (int n = int(rng() % 25); n; --n)
    Set(mr, paths[rng() % (sizeof paths / sizeof paths[0])], values[rng() % 9]);
}

TEST_F(FieldStringMutation, ClientPathsOverRecords) {
  std::mt19937 rng(31337);
  Deadline dl;
  long iter = 0;
  for (; dl.More(iter); ++iter) {
    Rec r(DF_DOK);
    RandomDocument(r.mr(), rng);
    // Checked before any raw path is used, so that a later failure points to the calls in the loop
    // below.
    ASSERT_EQ(0u, FullRecCheck(r.mr()));
    std::vector<unsigned> present;
    const uint8_t* body = REC_ADDR(r.mr()->DbRec);
    for (unsigned f = 1; f < 255; ++f)
      if (__GetIndex(r.mr(), f) >= 0) present.push_back(f);
    (void)body;
    for (int k = 0; k < 20; ++k) {
      FIELD_PATH p;
      uint8_t* raw = reinterpret_cast<uint8_t*>(&p);
      // The whole structure starts as random bytes, and one path in four stays that way; the
      // others are made plausible enough to get deeper into the walk.
      for (size_t i = 0; i < sizeof p; ++i) raw[i] = uint8_t(rng());
      if (rng() % 4) {
        p.Dref = NullRef(DF_DOK);
        // Depths 0 to 7 include the invalid 0, 6 and 7.
        p.Depth = uint16_t(rng() % 8);
        for (unsigned i = 0; i < 5; ++i) {
          if (!present.empty() && rng() % 3) p.FLDS[i] = uint8_t(present[rng() % present.size()]);
          if (rng() % 2) p.FLDS[i] = uint8_t(rng() % 3 ? 48 + rng() % 3 : rng());
          // Values -4 to 3 cover the special repetitions (-1 last, -2 new, -3 all, -4 for [*]) and
          // small real indexes.
          p.RNOS[i] = int16_t(int(rng() % 8) - 4);
        }
      }
      TStringArrayW v;
      TFields m;
      GetSubFieldString(r.mr(), &p, v, (rng() & 1) ? &m : nullptr);
      PathLeafFieldType(&p);
      PathLeafRecType(&p);
      GetFieldPath(&p);
      // Setting and deleting through a client path keeps a valid record.
      static const char* const vals[] = {"x", "1", "a5", "20240101", "kötött"};
      // The second entry is null three times in four, which gives one value; otherwise there are
      // two. The third entry always ends the list.
      const char* list[3] = {vals[rng() % 5], (rng() % 4) ? nullptr : "2", nullptr};
      ModifySubFieldEx(r.mr(), &p, int(rng() % 3 == 0), list, int(rng() & 1));
      // Checked after every call, since the next one works on the record this one left.
      ASSERT_EQ(0u, FullRecCheck(r.mr()));
    }
    ASSERT_EQ(0, CriticalLabError);
  }
  RecordProperty("iterations", int(iter));
}

}  // namespace
