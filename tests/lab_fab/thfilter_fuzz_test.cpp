// Bounded fuzz runs of the filter requests: random bodies and mutations of valid ones (counts at
// their limits, offsets at the body's edges, indexes turned into cycles, deep and shared trees)
// against a few stored records. Nothing may crash, leak or read outside the body (the sanitizers
// watch); every answer is a verdict or an error code. FILTER_FUZZ_SECONDS sets a longer run.
#include <chrono>
#include <cstdlib>
#include <random>

#include "filtfix.h"

using namespace filtfix;
using namespace minta;

namespace {

// Text that is not a number gives 0 from atof; the test then still does its minimum of 200 runs.
double Seconds() {
  const char* e = getenv("FILTER_FUZZ_SECONDS");
  return e ? atof(e) : 1.5;
}

// Stores a person, a book and a volume. The book names the volume in field 87 and the volume names
// the book in field 89, so a filter that follows references can go round in a circle.
class FilterFuzz : public FilterTest {
 protected:
  std::vector<TDref> refs;
  void SetUp() override {
    FilterTest::SetUp();
    InitRegExp();
    Rec p(DF_SZEMELY, 1);
    ASSERT_EQ(1, ModCstr(p.mr(), 48, Own("Kovács").c_str()));
    p.Put(&store);
    Rec b(DF_DOK, 1);
    Rec v(DF_KOTET, 1);
    ASSERT_EQ(1, ModCstr(b.mr(), 48, Own("ABC").c_str()));
    // Five repetitions of one field, all naming the same person, give repeated conditions
    // something to step through.
    for (unsigned i = 0; i < 5; ++i) ASSERT_EQ(1, ModDrefR(b.mr(), 70, i, &p.ref));
    ASSERT_EQ(1, ModDrefR(b.mr(), 87, 0, &v.ref));
    CAutoMr s;
    ASSERT_EQ(1, NewMemRec(&s.Mr, DF_S_IMPR));
    ASSERT_EQ(1, ModCstr(&s.Mr, 48, Own("Szeged").c_str()));
    ASSERT_EQ(1, ModSubR(b.mr(), 57, 0, &s.Mr));
    ASSERT_EQ(1, ModByte(b.mr(), 4, 7));
    ASSERT_EQ(1, ModLong(b.mr(), 7, 700000));
    ASSERT_EQ(1, ModDref(v.mr(), 89, &b.ref));
    b.Put(&store);
    v.Put(&store);
    refs = {b.ref, v.ref, p.ref};
    // Answers 1 to every set query, so such conditions need no real set.
    FilterInSetHook = [](int, const TDref*, unsigned) { return 1; };
  }
};

// Mixes fields that the stored records have with ones they lack. This table and kEdges hold 13
// entries each, and the draws use a literal 13, so a change of length must be followed there.
const uint16_t kFields[] = {4, 7, 48, 50, 57, 59, 66, 70, 87, 89, 102, 0, 255};
const int16_t kEdges[] = {0, 1, -1, 2, 7, 8, 15, 16, 17, 32767, -32768, 302, 14};

// Builds 0 to 9 conditions, so a body without any is among the cases.
std::vector<uint8_t> RandomFilter(std::mt19937& g) {
  std::uniform_int_distribution<int> n(0, 9);
  unsigned sum = unsigned(n(g));
  std::vector<TOneFilter> cs;
  for (unsigned i = 0; i < sum; ++i) {
    TOneFilter f = Cond(int16_t(g() % 3 ? 0 : 53), kFields[g() % 13], TFiltOp(g() % 22),
                        int16_t(g() % 4));
    f.AndRep = int16_t(g() % 2);
    f.AndRule = int16_t(g() % 2);
    // Two times in three the index lies in 0 to sum, otherwise it is an edge value. It may point
    // backwards or to the condition itself, and the + 1 keeps the divisor above zero.
    f.ContRule = int16_t(g() % 3 ? g() % (sum + 1) : kEdges[g() % 13]);
    if (g() % 2) f.Val.Link = int16_t(g() % (sum + 1));
    else f.Val.IntFelt = kEdges[g() % 13];
    if (g() % 5 == 0) f._Dfs[0] = uint8_t(g());
    cs.push_back(f);
  }
  Body b(cs, int16_t(g() % 2), int16_t(g() % 2), int(g() % (sum + 2)));
  for (unsigned i = 0; i < sum; ++i) {
    if (g() % 2) {
      std::string t;
      unsigned k = g() % 20;
      // Gives bytes 0x25 to 0x84, so some lie beyond ASCII.
      for (unsigned j = 0; j < k; ++j) t.push_back(char(0x25 + g() % 0x60));
      b.Text(i, t);
    }
  }
  return b.b;
}

void Mutate(std::mt19937& g, std::vector<uint8_t>* b) {
  unsigned k = 1 + g() % 4;
  // The size is checked before each change because case 2 can cut the body to nothing, and the
  // draws below would then divide by zero.
  for (unsigned i = 0; i < k && !b->empty(); ++i) {
    switch (g() % 5) {
      case 0: (*b)[g() % b->size()] = uint8_t(g()); break;
      case 1: {
        size_t at = g() % b->size();
        int16_t v = kEdges[g() % 13];
        // Skips a two-byte write that would pass the end: with 10 bytes, position 9 is left alone.
        if (at + 2 <= b->size()) memcpy(b->data() + at, &v, 2);
        break;
      }
      case 2: b->resize(g() % (b->size() + 1)); break;
      case 3: b->push_back(uint8_t(g())); break;
      default: {
        // A value at or just before the body's end: 98 to 100 for 100 bytes. For a single byte, 1
        // - 2 wraps to 65535.
        uint16_t v = uint16_t(b->size() - g() % 3);
        size_t at = g() % b->size();
        if (at + 2 <= b->size()) memcpy(b->data() + at, &v, 2);
      }
    }
  }
}

std::vector<uint8_t> RandomProgram(std::mt19937& g) {
  unsigned n = 1 + g() % 12;
  std::vector<std::vector<uint8_t>> ops;
  for (unsigned i = 0; i < n; ++i) {
    std::vector<uint8_t> o(4);
    uint32_t w;
    if (g() % 2) {
      std::vector<uint8_t> leaf = RandomFilter(g);
      // The low 16 bits hold the operation's length, including the 4 bytes of this word.
      w = 0x20000u | uint16_t(leaf.size() + 4) | ((g() % 4) << 28);
      o.insert(o.end(), leaf.begin(), leaf.end());
    } else {
      static const uint32_t kOps[] = {0x01000000, 0x02000000, 0x05000000, 0x03000000};
      // Two operand indexes from 0 to n, one per byte. Operations occupy 0 to n - 1, so n points
      // past the last; equal or backward indexes make shared branches and cycles.
      w = 0x10000u | kOps[g() % 4] | ((g() % (n + 1)) << 8) | (g() % (n + 1));
    }
    memcpy(o.data(), &w, 4);
    ops.push_back(o);
  }
  rpThFilterEx h = {};
  h.Code = 21;
  h.Start = uint16_t(g() % (n + 1));
  h.DfFilter = uint16_t(g() % 4 ? 0 : DF_DOK);
  h.OpCount = uint16_t(n);
  // The header is followed by n two-byte offsets and then the operations. Each offset is the
  // body's size just before its operation is appended, so the first is sizeof h + 2 * n.
  std::vector<uint8_t> b(sizeof h + 2 * n);
  memcpy(b.data(), &h, sizeof h);
  for (unsigned i = 0; i < n; ++i) {
    uint16_t off = uint16_t(b.size());
    memcpy(b.data() + sizeof h + 2 * i, &off, 2);
    b.insert(b.end(), ops[i].begin(), ops[i].end());
  }
  return b;
}

// Accepts any verdict from 0 up and just these four error codes; another negative value fails the
// test.
bool Known(int v) { return v >= 0 || v == -133 || v == -209 || v == -201 || v == -208; }

TEST_F(FilterFuzz, RandomAndMutatedBodies) {
  // The fixed seed makes a failing run repeatable with the same build.
  std::mt19937 g(12345);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds());
  long runs = 0;
  // At least 200 runs are done even if the time is already up.
  while (std::chrono::steady_clock::now() < end || runs < 200) {
    std::vector<uint8_t> f = RandomFilter(g);
    if (g() % 2) Mutate(g, &f);
    std::vector<uint8_t> p = RandomProgram(g);
    if (g() % 2) Mutate(g, &p);
    for (const TDref& d : refs) {
      ThFilterResultSet all;
      int v = DrefFilterBody(&d, f.data(), f.size(), 1, g() % 2 ? &all : nullptr);
      ASSERT_TRUE(Known(v)) << v;
      v = DrefFilterExBody(&d, p.data(), p.size(), 1);
      ASSERT_TRUE(Known(v)) << v;
    }
    ++runs;
  }
  RecordProperty("runs", int(runs));
}

}  // namespace
