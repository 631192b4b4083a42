// Filter expressions: programs of filter leaves joined by AND, OR and AND NOT over a book with
// repeated fields and sub-records; the validator of programs; shared operands and deep trees.
#include <chrono>

#include "filtfix.h"

using namespace filtfix;
using namespace minta;

namespace {

enum : unsigned { BOOK = 53, IMPR = 43 };
// The operation sits in bits 24 and up, clear of the node mark (0x10000) and the two operand bytes
// below it. Value 3 in the same place is what the validator test uses as an unknown operation.
enum : uint32_t { AND = 0x01000000, OR = 0x02000000, ANDNOT = 0x05000000 };

// A program: operations in index order, each a leaf body or a node word.
struct Prog {
  // Position in this vector is the operation's index, the number that nodes and start refer to.
  // Leaf and Word return it so that trees can be built bottom up.
  std::vector<std::vector<uint8_t>> ops;
  // With start left at 0 the first operation is the root, enough for a program of one leaf. A
  // dffilter of 0 puts no limit on the data file.
  uint16_t start = 0, dffilter = 0;
  // Packs the leaf word: size in the low 16 bits, mark 0x20000, depth in the top four bits, so
  // depth must stay below 16. The size counts the word itself, hence body.size() + 4. A non-zero
  // size_word replaces it, to describe a leaf whose stated size differs from its bytes.
  unsigned Leaf(const std::vector<uint8_t>& body, unsigned depth, uint16_t size_word = 0) {
    uint32_t w = 0x20000u | (size_word ? size_word : uint16_t(body.size() + 4)) | (depth << 28);
    std::vector<uint8_t> o(4);
    memcpy(o.data(), &w, 4);
    o.insert(o.end(), body.begin(), body.end());
    ops.push_back(o);
    return unsigned(ops.size() - 1);
  }
  unsigned Word(uint32_t w) {
    std::vector<uint8_t> o(4);
    memcpy(o.data(), &w, 4);
    ops.push_back(o);
    return unsigned(ops.size() - 1);
  }
  // Left index goes to bits 8-15 and right index to bits 0-7, so Node(AND, 0, 1) gives 0x01010001.
  // Indices must stay below 256: a larger one would spill into the neighbouring bits.
  unsigned Node(uint32_t op, unsigned l, unsigned r) { return Word(0x10000u | op | (l << 8) | r); }
  // Lays out the header, a table of 16-bit offsets, then the operations. Offsets count from the
  // start of the header; with one operation the table ends at 22, so its offset is 22.
  std::vector<uint8_t> Bytes() const {
    rpThFilterEx h = {};
    h.Code = 21;
    h.Start = start;
    h.DfFilter = dffilter;
    h.OpCount = uint16_t(ops.size());
    std::vector<uint8_t> b(sizeof h + 2 * ops.size());
    memcpy(b.data(), &h, sizeof h);
    for (size_t i = 0; i < ops.size(); ++i) {
      // Taken before the insert, while the end of the buffer is still where this operation will
      // begin.
      uint16_t off = uint16_t(b.size());
      memcpy(b.data() + sizeof h + 2 * i, &off, 2);
      b.insert(b.end(), ops[i].begin(), ops[i].end());
    }
    return b;
  }
};

class FilterEx : public FilterTest {
 protected:
  TDref book;
  void SetUp() override {
    FilterTest::SetUp();
    Rec r(DF_DOK, 1);
    ASSERT_EQ(1, ModCstr(r.mr(), 48, Own("ABC").c_str()));
    const char* places[][2] = {{"Budapest", "Móra"}, {"Szeged", "Európa"}};
    for (unsigned i = 0; i < 2; ++i) {
      CAutoMr s;
      ASSERT_EQ(1, NewMemRec(&s.Mr, DF_S_IMPR));
      ASSERT_EQ(1, ModCstr(&s.Mr, 48, Own(places[i][0]).c_str()));
      ASSERT_EQ(1, ModCstr(&s.Mr, 50, Own(places[i][1]).c_str()));
      ASSERT_EQ(1, ModSubR(r.mr(), 57, i, &s.Mr));
    }
    // Occurrences 0 and 2 hold 2001 and occurrence 1 holds 1995, so a match on 2001 has two places
    // and one on 1995 a single place.
    for (unsigned i = 0; i < 3; ++i)
      ASSERT_EQ(1, ModCstrR(r.mr(), 59, i, Own(i == 1 ? "1995" : "2001").c_str()));
    book = r.ref;
    r.Put(&store);
  }
  // A leaf on the imprint sub-record: field fld of an occurrence equals text.
  static std::vector<uint8_t> Impr(uint16_t fld, const char* iso) {
    TOneFilter step = Cond(BOOK, 57, foLink);
    step.Val.Link = 1;
    // Num is 1, so only the step is run at the top level; the imprint condition is reached through
    // Link, once per occurrence. Counting it in Num would test it against the book itself.
    Body b({step, Cond(IMPR, fld, foEq)}, 1, 0, 1);
    b.Text(1, Own(iso));
    return b.b;
  }
  static std::vector<uint8_t> Top(uint16_t fld, const char* iso, TFiltOp op = foEq) {
    Body b({Cond(BOOK, fld, op)});
    b.Text(0, Own(iso));
    return b.b;
  }
  // Gives the number of matching places left at the root, 0 for no match, or a negative error
  // code.
  int Run(const Prog& p, unsigned client = 1) {
    std::vector<uint8_t> b = p.Bytes();
    return DrefFilterExBody(&book, b.data(), b.size(), client);
  }
};

TEST_F(FilterEx, Combinations) {
  // Depth is how many leading path steps must agree for two places to join. Szeged and Móra are in
  // occurrences 1 and 0 of field 57: at depth 1 they differ and AND gives 0, at depth 0 nothing is
  // compared and both places are kept, giving 2. AND NOT keeps only left places, so it gives at
  // most 1 here.
  struct C { const char* name; std::vector<uint8_t> l, r; unsigned depth; uint32_t op; int want; };
  std::vector<C> cs = {
      {"two top-level fields, AND", Top(48, "abc"), Top(59, "1995"), 0, AND, 2},
      {"same occurrence, depth 1", Impr(48, "Szeged"), Impr(50, "Európa"), 1, AND, 2},
      {"different occurrences, depth 1", Impr(48, "Szeged"), Impr(50, "Móra"), 1, AND, 0},
      {"different occurrences, depth 0", Impr(48, "Szeged"), Impr(50, "Móra"), 0, AND, 2},
      {"AND with an empty side", Impr(48, "Szeged"), Impr(50, "Nincs"), 0, AND, 0},
      {"AND NOT, right side empty", Impr(48, "Szeged"), Impr(50, "Nincs"), 1, ANDNOT, 1},
      {"AND NOT, right side at the same place", Impr(48, "Szeged"), Impr(50, "Európa"), 1, ANDNOT, 0},
      {"AND NOT, right side elsewhere", Impr(48, "Szeged"), Impr(50, "Móra"), 1, ANDNOT, 1},
      {"AND NOT, left side empty", Impr(48, "Pécs"), Impr(50, "Móra"), 1, ANDNOT, 0},
      {"OR at the same place counts once", Top(59, "2001"), Top(59, "2001"), 0, OR, 2},
      {"OR of two places", Top(48, "abc"), Top(59, "1995"), 0, OR, 2},
      {"OR, both empty", Top(48, "x"), Top(59, "x"), 0, OR, 0},
  };
  for (const C& c : cs) {
    Prog p;
    unsigned a = p.Leaf(c.l, c.depth), b = p.Leaf(c.r, c.depth);
    // The node is added after its operands and has index 2; without setting start, the left leaf
    // alone would be run.
    p.start = uint16_t(p.Node(c.op, a, b));
    EXPECT_EQ(c.want, Run(p)) << c.name;
  }
  // A leaf matching two occurrences of a repeated top-level field.
  Prog one;
  one.Leaf(Top(59, "2001"), 0);
  EXPECT_EQ(2, Run(one));
  // The data-file filter decides before any leaf reads the record.
  Prog df;
  df.Leaf(Top(48, "abc"), 0);
  df.dffilter = DF_KOTET;
  store.reads = 0;
  EXPECT_EQ(0, Run(df));
  EXPECT_EQ(0, store.reads);
  df.dffilter = DF_DOK;
  EXPECT_EQ(1, Run(df));
}

// The leaf the query compiler writes: the size word says 18 + 36 x depth and the text lies at 302,
// behind that size but inside the body.
TEST_F(FilterEx, CompilerLeafWithTextBehindItsSize) {
  Body b({Cond(BOOK, 48, foEq)});
  b.b.resize(FILTER_QUERY_TEXT_OFFS, 0);
  b.Text(0, Own("ABC"));
  Prog p;
  // The stated size of 54 ends before the text, where the default would have covered it. The match
  // shows that text offsets are held to the end of the leaf's bytes in the program, not to the
  // size word.
  p.Leaf(b.b, 0, uint16_t(18 + 36));
  EXPECT_EQ(1, Run(p));
}

TEST_F(FilterEx, ReversedLeafCountsTheRecord) {
  FilterInSetHook = [](int id, const TDref* ref, unsigned) {
    return int(id == 1152 && ref->RecId.RecNo == 2);
  };
  TDref in = Ref(DF_SZEMELY, 2), out = Ref(DF_SZEMELY, 3);
  // Person 2 is in the set, so the reversed leaf fails; person 3 is not, so it passes.
  for (auto [r, want] : {std::pair<TDref, int>{in, 0}, {out, 1}}) {
    Rec x(DF_DOK, 7);
    ASSERT_EQ(1, ModDrefR(x.mr(), 70, 0, &r));
    x.Put(&store);
    Body notin({WithInt(Cond(BOOK, 70, foInSet), 1152)}, 1, 1);
    Prog p;
    // The record has no field 48, and absent text counts as different from "x", so this leaf
    // passes in both rounds and the reversed one decides.
    unsigned a = p.Leaf(notin.b, 1), t = p.Leaf(Top(48, "x", foNotEq), 1);
    p.start = uint16_t(p.Node(AND, a, t));
    std::vector<uint8_t> bytes = p.Bytes();
    // A reversed leaf that passes has no matching occurrence to name, yet it still joins at depth
    // 1: one place from each side makes 2.
    EXPECT_EQ(want ? 2 : 0, DrefFilterExBody(&x.ref, bytes.data(), bytes.size(), 1));
    Prog q;
    q.Leaf(notin.b, 0);
    bytes = q.Bytes();
    EXPECT_EQ(want, DrefFilterExBody(&x.ref, bytes.data(), bytes.size(), 1));
  }
}

TEST_F(FilterEx, Validator) {
  auto leaf = Top(48, "abc");
  struct C { const char* name; std::vector<uint8_t> bytes; int want; };
  // Operands that are missing or lead back to their own node give -209; faults in the layout, the
  // words or a leaf body give -133.
  std::vector<C> cs;
  { Prog p; p.Leaf(leaf, 0); p.start = 1; cs.push_back({"Start = OpCount", p.Bytes(), -133}); }
  { Prog p; p.Node(AND, 0, 1); p.Leaf(leaf, 0); cs.push_back({"left is the node", p.Bytes(), -209}); }
  { Prog p; p.Node(AND, 1, 0); p.Leaf(leaf, 0); cs.push_back({"right is the node", p.Bytes(), -209}); }
  { Prog p; p.Node(AND, 1, 5); p.Leaf(leaf, 0); cs.push_back({"operand missing", p.Bytes(), -209}); }
  {
    Prog p;
    p.Node(AND, 1, 2);
    p.Node(OR, 0, 2);
    p.Leaf(leaf, 0);
    cs.push_back({"cycle of two nodes", p.Bytes(), -209});
  }
  { Prog p; p.Word(0x00000001); cs.push_back({"neither leaf nor node", p.Bytes(), -133}); }
  { Prog p; p.Node(0x03000000, 1, 2); p.Leaf(leaf, 0); p.Leaf(leaf, 0); cs.push_back({"unknown op", p.Bytes(), -133}); }
  {
    Prog p;
    Body bad({Cond(0, 48, foTrue)}, 1, 0, 3);
    p.Leaf(bad.b, 0);
    cs.push_back({"leaf Num above Sum", p.Bytes(), -133});
  }
  {
    Prog p;
    p.Leaf(leaf, 0);
    auto b = p.Bytes();
    // The header takes 20 bytes and the single offset two more, so 19 cuts the header and 21 cuts
    // the offset in half.
    cs.push_back({"cut header", std::vector<uint8_t>(b.begin(), b.begin() + 19), -133});
    cs.push_back({"cut offset table", std::vector<uint8_t>(b.begin(), b.begin() + 21), -133});
    // Three bytes remain from this offset, one too few for the operation word.
    uint16_t off = uint16_t(b.size() - 3);
    memcpy(b.data() + 20, &off, 2);
    cs.push_back({"operation word past the end", b, -133});
    auto c = p.Bytes();
    // The last four bytes are "abc" and its NUL; the fifth comes off the end of the condition.
    cs.push_back({"leaf conditions cut by the body's end", std::vector<uint8_t>(c.begin(), c.end() - 5), -133});
  }
  for (C& c : cs) {
    store.reads = 0;
    EXPECT_EQ(c.want, DrefFilterExBody(&book, c.bytes.data(), c.bytes.size(), 1)) << c.name;
    // The validator alone must give the same code as the full call, which has to refuse the
    // program without reading a record.
    EXPECT_EQ(c.want, ValidateThFilterEx(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_EQ(0, store.reads) << c.name;
  }
  // This program is malformed too and would give -133, so -208 shows that the null reference is
  // checked first.
  EXPECT_EQ(-208, DrefFilterExBody(nullptr, cs[0].bytes.data(), cs[0].bytes.size(), 1));
  // Through the packet header.
  Prog ok;
  ok.Leaf(leaf, 0);
  Pck pk(ok.Bytes());
  EXPECT_EQ(1, DrefFilterEx(&book, pk.p));
}

TEST_F(FilterEx, SharedOperandsAndDepth) {
  // 60 nodes, each joining the one before it with itself: 2^60 evaluations if run.
  Prog p;
  unsigned prev = p.Leaf(Top(48, "abc"), 0);
  for (int i = 0; i < 60; ++i) prev = p.Node(AND, prev, prev);
  p.start = uint16_t(prev);
  store.reads = 0;
  EXPECT_EQ(-133, Run(p));
  EXPECT_EQ(0, store.reads);
  // Ten such nodes (2,047 evaluations) run.
  Prog q;
  prev = q.Leaf(Top(48, "abc"), 0);
  // Each OR joins a place with itself and counts it once, so the result stays 1 through all ten
  // levels.
  for (int i = 0; i < 10; ++i) prev = q.Node(OR, prev, prev);
  q.start = uint16_t(prev);
  EXPECT_EQ(1, Run(q));
  // A chain deeper than 64 levels.
  Prog d;
  prev = d.Leaf(Top(48, "abc"), 0);
  unsigned l = prev;
  // The right operand is always the same leaf, so 70 nodes need only 141 evaluations; it is the
  // depth that gets this program refused. The 60-node chain below has the same shape and stays
  // within the limit.
  for (int i = 0; i < 70; ++i) prev = d.Node(OR, prev, l);
  d.start = uint16_t(prev);
  EXPECT_EQ(-133, Run(d));
  Prog ok;
  prev = ok.Leaf(Top(48, "abc"), 0);
  l = prev;
  for (int i = 0; i < 60; ++i) prev = ok.Node(OR, prev, l);
  ok.start = uint16_t(prev);
  EXPECT_EQ(1, Run(ok));
}

}  // namespace

// A leaf with a condition on the password field refuses the whole program with the field error,
// wherever it stands in the tree and before any record is read.
TEST_F(FilterEx, SecretFieldLeafRefusesTheProgram) {
  Body secret({Cond(RT_DOLGOZO, 27, foGtEq)});
  secret.Text(0, Own("$y$"));
  for (uint32_t op : {AND, OR, ANDNOT}) {
    Prog p;
    // The book is no user record and the left leaf matches it, so neither a type mismatch nor an
    // OR already satisfied may hide the refusal.
    unsigned a = p.Leaf(Top(48, "abc"), 0), b = p.Leaf(secret.b, 0);
    p.start = uint16_t(p.Node(op, a, b));
    std::vector<uint8_t> bytes = p.Bytes();
    EXPECT_EQ(-SECRET_FIELD_ERR, ValidateThFilterEx(bytes.data(), bytes.size())) << op;
    store.reads = 0;
    EXPECT_EQ(-SECRET_FIELD_ERR, Run(p)) << op;
    EXPECT_EQ(0, store.reads);
  }
}
