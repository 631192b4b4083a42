// The request builders: key entries, the find request and the plain builders, checked against
// the byte layouts written out here by offset, and the reqbuild tool against the library.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "findkeyrec.h"
#include "packet.h"
#include "qvunicode.h"
#include "run_oracle.h"
#include "sample_desc.h"
#include "scratch.h"
#include "thproj.h"

using find_key_rec::find_key_rec_builder;
using find_key_rec::key_entry;
namespace fk = find_key_rec;

namespace {

// Own-set text of a wide literal.
std::string Own(const wchar_t* w) { return UnicodeToVarkona(std::wstring(w)); }

// Two lower-case digits a byte, high nibble first, so 0x3F gives "3f". Comparing hex instead of
// raw strings keeps failure messages readable when keys hold control bytes or zeros.
std::string Hex(const std::vector<uint8_t>& v) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += x[b >> 4];
    s += x[b & 15];
  }
  return s;
}
// Goes through uint8_t because a plain char may be signed: a byte of 0x80 or above would then give
// a negative value and index outside the digit table.
std::string Hex(const std::string& t) { return Hex(std::vector<uint8_t>(t.begin(), t.end())); }

// Reads a little-endian word: bytes 01 03 give 0x0301, which is 769. Nothing checks the range, so
// callers first assert that the vector reaches off + 1.
unsigned U16(const std::vector<uint8_t>& v, size_t off) { return v[off] | v[off + 1] << 8; }

// The sample description's indexes the tests use: a word index (50), the reference index (37),
// the connected index (57); 2000 is no index of the description.
enum { WORDS = 50, REFNDX = 37, CONNNDX = 57, NOINDEX = 2000 };

// Gives each test a fresh sample description, which the library consults to tell text, reference
// and connected indexes apart.
class RequestBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    desc_ = MakeSampleDescription();
    // Only the raw pointer is handed over. The fixture stays the owner, so desc_ must live until
    // TearDown takes the pointer back.
    fk::UseDescription(desc_.get());
  }
  void TearDown() override {
    // Detaches the description while it still exists; desc_ is destroyed later, with the fixture
    // object.
    fk::UseDescription(nullptr);
    PacketMemReset();
  }
  std::unique_ptr<TDbaseInfo> desc_;
};

}  // namespace

// The three questions are separate: the word index is indexed but neither a reference nor a
// connected index. An unknown number and -1 both count as not indexed.
TEST_F(RequestBuilder, IndexKindsOfTheSample) {
  EXPECT_TRUE(fk::IsIndexed(WORDS));
  EXPECT_FALSE(fk::IsDrefIndex(WORDS));
  EXPECT_FALSE(fk::IsConnectedIndex(WORDS));
  EXPECT_TRUE(fk::IsDrefIndex(REFNDX));
  EXPECT_TRUE(fk::IsConnectedIndex(CONNNDX));
  EXPECT_FALSE(fk::IsIndexed(NOINDEX));
  EXPECT_FALSE(fk::IsIndexed(-1));
}

// Each row builds one key_entry from an index and a text, then checks the index, the truncation
// flag, the reference flag and the remaining key. The index word that goes into a request is
// checked as well.
TEST_F(RequestBuilder, KeyEntryTransformations) {
  // The pattern and interval marks are single bytes, made into strings here so that they can be
  // joined to converted text in the rows below.
  const std::string intv(1, char(fk::FK_INTV_CH)), tr(1, char(fk::FK_TRUNC_CH));
  struct Case {
    int index;
    std::string in;
    int want_index;
    bool trunc, isdref;
    std::string key;
  } cases[] = {
      // a final '(' is dropped and truncates; '(' inside makes a pattern
      {WORDS, Own(L"abc("), WORDS, true, false, Own(L"abc")},
      {WORDS, Own(L"ab(c"), WORDS, false, false, Own(L"ab") + tr + Own(L"c")},
      {WORDS, Own(L"ab(c("), WORDS, false, false, Own(L"ab") + tr + Own(L"c") + tr},
      // spaces trimmed, then ",text," unwrapped; a lone comma stays
      {WORDS, Own(L"  ,abc,  "), WORDS, false, false, Own(L"abc")},
      {WORDS, Own(L","), WORDS, false, false, Own(L",")},
      // intervals
      {WORDS, Own(L"1990;;2000"), WORDS, false, false, Own(L"1990") + intv + Own(L"2000")},
      // an empty key and a lone '(' truncate (the whole index)
      {WORDS, "", WORDS, true, false, ""},
      {WORDS, Own(L"("), WORDS, true, false, ""},
      // bit 15 of the index word truncates too
      {WORDS | 0x8000, Own(L"abc"), WORDS, true, false, Own(L"abc")},
      // a final raw truncation byte without a pattern mark is dropped as well
      {WORDS, Own(L"abc") + tr, WORDS, true, false, Own(L"abc")},
      // a two-byte own code whose second byte is 0x40 is no '('
      {WORDS, Own(L"ab") + "\x03\x40", WORDS, false, false, Own(L"ab") + "\x03\x40"},
      // reference index: empty, '(' or truncation first mean the null reference
      {REFNDX, "", REFNDX, true, true, ""},
      {REFNDX, Own(L"(abc"), REFNDX, true, true, ""},
      {NOINDEX, tr, NOINDEX, true, true, ""},
      // 0x0F and a reference text that writes back identically: a reference
      {REFNDX, std::string("\x0F" "c12"), REFNDX, false, true, ""},
      {CONNNDX, std::string("\x0F" "c12"), CONNNDX, false, true, ""},
      // ... one that does not write back identically stays a text key
      {CONNNDX, std::string("\x0F" "c012"), CONNNDX, false, false, std::string("\x0F" "c012")},
      // a connected index takes no null reference from '('
      {CONNNDX, Own(L"("), CONNNDX, true, false, ""},
      // a text index never takes a reference
      {WORDS, std::string("\x0F" "c12"), WORDS, false, false, std::string("\x0F" "c12")},
      // -1: no index
      {-1, Own(L"x"), -1, false, false, Own(L"x")},
  };
  for (const Case& c : cases) {
    key_entry e(c.index, c.in);
    SCOPED_TRACE(Hex(c.in) + " on " + std::to_string(c.index));
    EXPECT_EQ(c.want_index, e.Index);
    EXPECT_EQ(c.trunc, e.Trunc);
    EXPECT_EQ(c.isdref, e.IsDref);
    EXPECT_EQ(Hex(c.key), Hex(e.Key));
    // Row -1 is left out because -1 as a 16-bit word is 0xFFFF, where bit 15 is already set and
    // cannot show truncation. For the word index with truncation the value is 50 | 0x8000 = 32818.
    if (c.want_index != -1) {
      EXPECT_EQ(uint16_t(c.want_index | (c.trunc ? 0x8000 : 0)), e.get_index_entry());
    }
  }
  // The parsed reference is the one of the text.
  key_entry r(REFNDX, std::string("\x0F" "c12"));
  // The rows above see only the flag and an empty Key for a reference, so the parsed value is
  // checked here by writing it back as text.
  EXPECT_EQ("c12", r.Dref.DrefToStr());
}

// The index kind decides the form of the key in a request. A reference index takes six raw bytes,
// a connected index takes the reference as text after 0x0F, and text keys end with a zero byte.
TEST_F(RequestBuilder, KeyBytesByIndexKind) {
  CDref ref;
  ASSERT_TRUE(ref.StrToDref("c12"));
  // Slices the CDref down to its TDref base, whose bytes are what a reference index sends.
  TDref raw = static_cast<const TDref&>(ref);
  std::string refbytes(reinterpret_cast<const char*>(&raw), sizeof raw);
  struct Case {
    int index;
    bool setref;  // set_dref(ref) instead of a text
    std::string text;
    std::string bytes;
  } cases[] = {
      {WORDS, false, Own(L"ab"), Own(L"ab") + std::string(1, '\0')},
      {REFNDX, true, "", refbytes},
      {REFNDX, false, "", std::string(6, '\0')},                      // the null reference
      {REFNDX, false, Own(L"notaref"), std::string(6, '\0')},         // a text on a reference index
      {NOINDEX, true, "", refbytes},
      {NOINDEX, false, Own(L"ab"), Own(L"ab") + std::string(1, '\0')},  // not indexed, a text
      {CONNNDX, true, "", std::string("\x0F" "c12") + std::string(1, '\0')},
      {CONNNDX, false, Own(L"ab"), Own(L"ab") + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    key_entry e(c.index, c.text);
    // Replaces whatever the constructor made of the empty text, which on a reference index was the
    // null reference.
    if (c.setref) e.set_dref(ref);
    SCOPED_TRACE(std::to_string(c.index) + " " + Hex(c.text));
    // Must stop the test on a mismatch, because the buffer below is sized by key_size() and then
    // read by the expected length.
    ASSERT_EQ(c.bytes.size(), e.key_size());
    // Four spare bytes of 0xEE follow the key, so that an output() running past its announced size
    // changes the first of them.
    std::vector<uint8_t> buf(e.key_size() + 4, 0xEE);
    EXPECT_EQ(c.bytes.size(), e.output(buf.data()));
    EXPECT_EQ(Hex(c.bytes), Hex(std::string(buf.begin(), buf.begin() + c.bytes.size())));
    EXPECT_EQ(0xEE, buf[c.bytes.size()]);  // nothing written past the key
  }
}

// set_dref refuses a text index with an exception, but accepts reference and connected indexes and
// also numbers that are not indexed, such as 2000 and -1.
TEST_F(RequestBuilder, SetDrefRules) {
  key_entry t(WORDS, Own(L"x"));
  try {
    t.set_dref(CDref(50));
    ADD_FAILURE() << "set_dref on a text index";
  } catch (const std::logic_error& e) {
    // The message is compared word for word, so rewording it in the library breaks this test.
    EXPECT_STREQ("set_dref csak DREF vagy KAPCSOLODO indexekre hivhato.", e.what());
  }
  // The int casts are needed because a braced list in a range-for must have one element type, and
  // the enumerators are not of type int.
  for (int index : {int(REFNDX), int(CONNNDX), int(NOINDEX), -1}) {
    key_entry e(index, Own(L"x"));
    CDref d;
    ASSERT_TRUE(d.StrToDref("c5"));
    e.set_dref(d);
    EXPECT_TRUE(e.IsDref);
    EXPECT_FALSE(e.Trunc);
    EXPECT_TRUE(e.Key.empty());
    CDref n;
    n.MakeNull();
    // The same entry is used again, so this also shows that a second set_dref updates the Trunc
    // that the first one left false.
    e.set_dref(n);
    EXPECT_TRUE(e.Trunc) << index;  // the null reference searches the whole index
  }
}

// A request is a fixed head of 62 bytes, then one 16-bit index word per key, then the key bytes in
// the same order. The offsets below are written out by hand, so any change of the layout shows
// here.
TEST_F(RequestBuilder, FindRequestLayout) {
  find_key_rec_builder b(0, fk::flags::And);
  // set_needth is given 5 on purpose: the request carries only 0 or 1, and byte 11 is expected to
  // be 1.
  b.set_maxnum(100).set_keynum(7).set_needth(5).set_flist(0x1234).set_lock(2);
  // The files are given out of order, yet bytes 22 to 24 must read 48, 63, 255.
  b.filter(63).filter(48).filter(0xFF);
  b.push_back(key_entry(WORDS, Own(L"ab(")));
  CDref ref;
  ASSERT_TRUE(ref.StrToDref("c12"));
  key_entry r;
  // The index is set before the reference because set_dref accepts or refuses according to the
  // index kind.
  r.set_index(REFNDX);
  r.set_dref(ref);
  b.push_back(r);
  std::vector<uint8_t> v = b.bytes();
  // 62 for the head, 4 for two index words, 3 for "ab" with its zero byte and 6 for the reference
  // make 75 bytes. The fixed offsets below rely on this size.
  ASSERT_EQ(62u + 2 * 2 + 3 + 6, v.size());
  EXPECT_EQ(769u, U16(v, 0));
  EXPECT_EQ(0u, U16(v, 2));
  EXPECT_EQ(0x1234u, U16(v, 4));   // FormaList
  EXPECT_EQ(2u, U16(v, 6));        // LockReq
  EXPECT_EQ(100u, U16(v, 8));      // MaxNum
  EXPECT_EQ(2u, v[10]);            // Num
  EXPECT_EQ(1u, v[11]);            // NeedTh, 0 or 1
  EXPECT_EQ(0xFFFFu, U16(v, 12));  // ResTh
  for (int i = 14; i < 22; i++) EXPECT_EQ(0u, v[i]) << i;  // Ptr, Ptr2
  EXPECT_EQ(48u, v[22]);           // data files ascending, then 255
  EXPECT_EQ(63u, v[23]);
  EXPECT_EQ(255u, v[24]);
  EXPECT_EQ(7u, U16(v, 60));       // KeyNum
  // The final '(' of the first key survives only as bit 15 of its index word: 50 | 0x8000.
  EXPECT_EQ(WORDS | 0x8000u, U16(v, 62));
  EXPECT_EQ(unsigned(REFNDX), U16(v, 64));
  // Keys start at 62 + 2 * 2 = 66. The text takes bytes 66 to 68, which puts the reference at 69
  // to 74.
  EXPECT_EQ(Hex(Own(L"ab") + std::string(1, '\0')), Hex(std::vector<uint8_t>(v.begin() + 66, v.begin() + 69)));
  EXPECT_EQ(0, std::memcmp(v.data() + 69, &static_cast<const TDref&>(ref), 6));

  // The codes of the four types, and the packet form with its sender.
  struct {
    fk::flags::SearchType t;
    unsigned code;
  } types[] = {{fk::flags::And, 769}, {fk::flags::Or, 773}, {fk::flags::CountAnd, 787},
               {fk::flags::CountOr, 788}};
  // One builder serves all four types: build() leaves its keys and settings in place, so only the
  // code differs and the length stays the same.
  for (auto& t : types) {
    b.set_type(t.t);
    PPacket p = b.build(0x1234);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(t.code, p->Code);
    EXPECT_EQ(0x1234u, GetPacketMem(p)->sender);
    EXPECT_EQ(v.size(), GetPacketMem(p)->length);
    _FreePacket(p);
  }
}

// The list has 38 one-byte places, from byte 22 up to KeyNum at byte 60. With 37 files the end
// mark takes the last place; with 38 there is no room for it, and of 40 files the lowest 38 are
// kept.
TEST_F(RequestBuilder, DataFileList) {
  struct Case {
    int n;           // data files 1..n
    int listed;      // how many appear
    bool endmark;    // 255 after them
  } cases[] = {{0, 0, true}, {37, 37, true}, {38, 38, false}, {40, 38, false}};
  for (const Case& c : cases) {
    find_key_rec_builder b;
    // Descending order makes sure that the ascending result comes from the builder and not from
    // the calls.
    for (int df = c.n; df >= 1; df--) b.filter(unsigned(df));  // given descending
    b.push_back(key_entry(WORDS, Own(L"a")));
    std::vector<uint8_t> v = b.bytes();
    for (int i = 0; i < c.listed; i++) EXPECT_EQ(unsigned(i + 1), v[22 + i]) << c.n;
    if (c.endmark) {
      EXPECT_EQ(255u, v[22 + c.listed]) << c.n;
      // Places after the end mark must be zero; with no files that is bytes 23 to 59.
      for (int i = c.listed + 1; i < 38; i++) EXPECT_EQ(0u, v[22 + i]) << c.n;
    }
  }
}

// One text holding several repeated fields becomes several keys on the same index. Each piece is
// trimmed and truncated by itself, and empty pieces give no key, so a lone separator adds nothing.
TEST_F(RequestBuilder, RepeatedFieldKeysAreCut) {
  const std::string rep(1, char(FIELD_REP_CH));
  struct Case {
    std::string text;
    std::vector<std::string> keys;  // own-set texts of the keys made
    std::vector<bool> trunc;
  } cases[] = {
      {Own(L"a") + rep + rep + Own(L"b"), {Own(L"a"), Own(L"b")}, {false, false}},
      {Own(L"a") + rep + Own(L"b("), {Own(L"a"), Own(L"b")}, {false, true}},
      {Own(L"a(") + rep + Own(L" b "), {Own(L"a"), Own(L"b")}, {true, false}},
      {rep, {}, {}},
  };
  for (const Case& c : cases) {
    find_key_rec_builder b;
    b.push_back(key_entry(WORDS, c.text));
    SCOPED_TRACE(Hex(c.text));
    // Stops on a wrong count, since the loop indexes _Pars by the expected number of keys.
    ASSERT_EQ(c.keys.size(), b._Pars.size());
    for (size_t i = 0; i < c.keys.size(); i++) {
      EXPECT_EQ(Hex(c.keys[i]), Hex(b._Pars[i].Key));
      EXPECT_EQ(c.trunc[i], b._Pars[i].Trunc);
      EXPECT_EQ(WORDS, b._Pars[i].Index);
    }
  }
  // A raw key is cut as it is.
  find_key_rec_builder b;
  key_entry raw;
  raw.set_index(WORDS);
  // set_string_raw skips the usual transformations: the text is still cut at the separator, but
  // the '(' stays in the first key.
  raw.set_string_raw(Own(L"a(") + rep + Own(L"b"));
  b.push_back(raw);
  ASSERT_EQ(2u, b._Pars.size());
  EXPECT_EQ(Hex(Own(L"a(")), Hex(b._Pars[0].Key));
}

// The key count is stored in one byte, which is why 255 is the most. Going over a limit is
// reported when the request is made, not when a key is added.
TEST_F(RequestBuilder, FindRequestLimits) {
  // 255 keys fit; 256 do not; nor a body over 65000 bytes.
  find_key_rec_builder b;
  for (int i = 0; i < 255; i++) b.push_back(key_entry(WORDS, Own(L"k")));
  // Each key costs 2 bytes for the index word and 2 for "k" with its zero byte, so the size is 62
  // + 510 + 510 = 1082.
  EXPECT_EQ(62u + 255 * 2 + 255 * 2, b.bytes().size());
  b.push_back(key_entry(WORDS, Own(L"k")));
  try {
    b.bytes();
    ADD_FAILURE();
  } catch (const std::length_error& e) {
    EXPECT_STREQ("too many keys", e.what());
  }
  find_key_rec_builder big;
  std::string longkey(300, char(0x60));
  // 220 keys stay under the count limit, but at 2 + 301 bytes each they need over 66000 bytes, so
  // the size limit is the one that is met.
  for (int i = 0; i < 220; i++) big.push_back(key_entry(WORDS, longkey));
  try {
    big.build(0);
    ADD_FAILURE();
  } catch (const std::length_error& e) {
    EXPECT_STREQ("too large", e.what());
  }
  // The plain builder returns null for both, and for many keys made by one repeated field.
  std::string many;
  // The caller passes one key, but the separators turn it into 300, so the count limit has to be
  // applied after the cutting.
  for (int i = 0; i < 300; i++) many += Own(L"k") + std::string(1, char(FIELD_REP_CH));
  int idx = WORDS;
  const char* key = many.c_str();
  EXPECT_EQ(nullptr, _Build_FindKeyRec2(0, 1, &idx, &key, 0xFFFF, 25, 1, 0x11FF, 1, 0, nullptr,
                                        NO_LOCK_REQ));
  // Without packet memory: bad_alloc from build, null from the plain builder.
  find_key_rec_builder one;
  one.push_back(key_entry(WORDS, Own(L"k")));
  // From here packet allocation fails for both calls below; the setting of -1 at the end lifts
  // this again.
  PacketMemFailAfter(0);
  EXPECT_THROW(one.build(0), std::bad_alloc);
  std::string k = Own(L"k");
  key = k.c_str();
  EXPECT_EQ(nullptr, _Build_FindKeyRec2(0, 1, &idx, &key, 0xFFFF, 25, 1, 0x11FF, 1, 0, nullptr,
                                        NO_LOCK_REQ));
  PacketMemFailAfter(-1);
}

// In these rows 0x10 selects the counting codes, and a rest other than zero selects And. So 0x30
// leaves 0x20 and gives 787, while 0x10 leaves nothing and gives 788.
TEST_F(RequestBuilder, FindKeyRec2Types) {
  struct {
    int And;
    unsigned code;
  } cases[] = {{0, 773}, {1, 769}, {5, 769}, {0x10, 788}, {0x11, 787}, {0x30, 787}};
  // The second index word comes with bit 15 already set, and it must reach the request unchanged,
  // at byte 64.
  int idx[2] = {WORDS, WORDS | 0x8000};
  std::string a = Own(L"a"), b = Own(L"b");
  const char* keys[2] = {a.c_str(), b.c_str()};
  uint8_t dfs[3] = {63, 48, 0xFF};
  for (auto& c : cases) {
    PPacket p = _Build_FindKeyRec2(7, 2, idx, keys, 10, 20, 0, 0x11FF, c.And, 3, dfs, 2);
    ASSERT_NE(nullptr, p);
    // Copies the packet body into a vector so that the same offset helpers can read it.
    std::vector<uint8_t> v(reinterpret_cast<uint8_t*>(p),
                           reinterpret_cast<uint8_t*>(p) + GetPacketMem(p)->length);
    EXPECT_EQ(c.code, U16(v, 0)) << c.And;
    EXPECT_EQ(10u, U16(v, 8));
    EXPECT_EQ(0u, v[11]);
    EXPECT_EQ(20u, U16(v, 60));
    EXPECT_EQ(48u, v[22]);
    EXPECT_EQ(63u, v[23]);
    EXPECT_EQ(255u, v[24]);
    EXPECT_EQ(WORDS | 0x8000u, U16(v, 64));
    EXPECT_EQ(7u, GetPacketMem(p)->sender);
    _FreePacket(p);
  }
}

// Compares the smaller requests with hand-written hex, where words are little-endian: 600 is
// 0x0258 and appears as 5802. The limits and the packet forms follow.
TEST_F(RequestBuilder, PlainBuilderLayouts) {
  TDref d5;
  CDref c5;
  ASSERT_TRUE(c5.StrToDref("c5"));
  d5 = static_cast<const TDref&>(c5);
  TDref two[2] = {d5, d5};
  // The limit request writes each data file as two bytes, 48 as 3000, unlike the one-byte list of
  // the find request.
  int16_t dfs[2] = {48, 63};
  // The null in the middle must be sent as an empty string, a single zero byte, so that the later
  // parameters keep their positions.
  const char* params[3] = {"ab", nullptr, "c"};
  struct Case {
    const char* what;
    std::vector<uint8_t> got;
    const char* hex;
  } cases[] = {
      {"idxinfo", Layout_IdxGetInfo(600), "06035802"},
      {"thop", Layout_ThThOp(1200, 1201, 2, 0x11FF), "0400b0040200ff1101000100b104"},
      {"dupth", Layout_DupTh(1200), "0400b00400000080010000000000"},
      {"thlimit", Layout_ThLimit(1200, 1, 2, dfs, 7), "0600b0040700" "0102" "30003f00"},
      {"thsort", Layout_ThSort(1200, 3, &d5), "0f000300" "050000320100" "b004"},
      {"thsort null", Layout_ThSort(1200, 3, nullptr), "0f000300" "ffffffff0000" "b004"},
      {"thnew", Layout_ThNew(2, two, 9), "0500" "0900" "0200" "050000320100" "050000320100"},
      {"qparams", Layout_QRunParams(3, params), "0a00" "0300" "616200" "00" "6300"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hex, Hex(c.got)) << c.what;

  // Refusals.
  std::vector<int16_t> many(256, 48);
  EXPECT_TRUE(Layout_ThLimit(1200, 1, 256, many.data(), 0).empty());
  // The number of files is one byte at offset 7, so 255 is the most that fits.
  EXPECT_EQ(8u + 2 * 255, Layout_ThLimit(1200, 1, 255, many.data(), 0).size());
  // One reference too many: 6 + 6 * 10833 = 65004 is over 65000, while 10832 references give
  // 64998.
  std::vector<TDref> refs(10833, d5);
  EXPECT_TRUE(Layout_ThNew(10833, refs.data(), 0).empty());
  EXPECT_EQ(6u + 6 * 10832, Layout_ThNew(10832, refs.data(), 0).size());
  EXPECT_EQ(nullptr, QRunPackParams(0, params));
  EXPECT_EQ(nullptr, QRunPackParams(2, nullptr));
  // With its zero byte and the 4-byte head this parameter takes 64995 bytes, which still fits; the
  // 11 bytes of the second one go over the limit.
  std::string huge(64990, 'x');
  const char* hp[2] = {huge.c_str(), "0123456789"};
  EXPECT_EQ(nullptr, QRunPackParams(2, hp));
  QRunParams* q = QRunPackParams(3, params);
  ASSERT_NE(nullptr, q);
  // The literal is split before "ab" because those letters are hex digits and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(0, std::memcmp(q, "\x0a\x00\x03\x00" "ab\0\0c\0", 10));
  QRunFreeParams(q);

  // Packet forms: short bodies are padded to 16 bytes, the sender is the address.
  PPacket p = _Build_IdxGetInfo(3, 1152);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(774u, p->Code);
  EXPECT_EQ(16u, GetPacketMem(p)->length);
  EXPECT_EQ(3u, GetPacketMem(p)->sender);
  _FreePacket(p);
  EXPECT_EQ(nullptr, _Build_ThLimit(0, 1200, 1, 256, many.data(), 0));
}

// The request is 338 fixed bytes and then the key text with its zero byte. Key rules differ from
// key_entry here: a lone comma is sent as empty, and an empty key does not truncate.
TEST_F(RequestBuilder, ProjectionRequestKeepsTheCallersText) {
  rpThProj pd;
  // A filler other than zero makes bytes that were not copied from the structure show up in the
  // comparison below.
  std::memset(&pd, 0x5A, sizeof pd);
  pd.ThNum = 1200;
  struct Case {
    std::string key;
    bool trunc;
    std::string sent;
  } cases[] = {
      {Own(L"abc"), false, Own(L"abc")},
      {Own(L"abc("), true, Own(L"abc")},
      {Own(L"abc") + "\x1A", true, Own(L"abc")},
      {Own(L",abc,"), false, Own(L"abc")},
      {Own(L",abc,("), true, Own(L"abc")},
      {Own(L","), false, ""},
      {"", false, ""},
      {Own(L"ab") + "\x03\x40", false, Own(L"ab") + "\x03\x40"},  // a two-byte code, no '('
  };
  for (const Case& c : cases) {
    // The builder takes a writable char pointer, so the text goes into its own buffer, and a copy
    // of it proves that nothing was changed.
    std::vector<char> text(c.key.begin(), c.key.end());
    text.push_back('\0');
    std::vector<char> before = text;
    PPacket p = _Build_ThProj(0, &pd, text.data());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(before, text);  // never written
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    EXPECT_EQ(338u + c.sent.size() + 1, GetPacketMem(p)->length) << Hex(c.key);
    EXPECT_EQ(13u, p->Code);
    // Truncation is carried in bit 15 of the set number: 1200 is 0x04B0 and becomes 0x84B0.
    EXPECT_EQ(1200u | (c.trunc ? 0x8000u : 0), unsigned(b[2] | b[3] << 8)) << Hex(c.key);
    // Starts at byte 4 because the code and the set number before it are written by the builder; 4
    // + 334 reaches the key at 338.
    EXPECT_EQ(0, std::memcmp(b + 4, reinterpret_cast<const uint8_t*>(&pd) + 4, 334));
    EXPECT_EQ(Hex(c.sent + std::string(1, '\0')),
              Hex(std::string(reinterpret_cast<const char*>(b) + 338, c.sent.size() + 1)));
    _FreePacket(p);
  }
  // A null text counts as an empty one, leaving just the zero byte after the 338.
  PPacket p = _Build_ThProj(0, &pd, nullptr);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(339u, GetPacketMem(p)->length);
  _FreePacket(p);
}

// The tool prints what the library builds, on the written sample module.
TEST_F(RequestBuilder, ToolMatchesTheLibrary) {
  TScratchDir dir("reqbuild");
  const std::string bin = VK_BINARY_DIR;
  int st = -1;
  // Writes the description module that every later call loads through --wqm, so a failure here has
  // to end the test.
  RunCommand(bin + "/mkdbdesc " + dir.path() + "/dbdescx.wqm", &st);
  ASSERT_EQ(0, st);
  const std::string tool = bin + "/reqbuild --wqm " + dir.path() + "/dbdescx.wqm ";

  find_key_rec_builder b(0, fk::flags::CountOr);
  // The data files are given here in the opposite order to the command line, which makes no
  // difference because the list is sorted.
  b.set_maxnum(9).set_keynum(3).set_needth(0).set_flist(0x11).set_lock(1).filter(48).filter(63);
  b.push_back(key_entry(WORDS | 0x8000, Own(L"árvíztűrő(")));
  key_entry r;
  r.set_index(REFNDX);
  CDref c12;
  ASSERT_TRUE(c12.StrToDref("c12"));
  r.set_dref(c12);
  b.push_back(r);
  // Numbers are given in both bases, 0x3 and 17 for 0x11, and 32818 is 50 | 0x8000. The single
  // quotes keep the shell from acting on the '('.
  std::string out = RunCommand(tool + "find countor --maxnum 9 --keynum 0x3 --needth 0 --flist 17 "
                                      "--lock 1 --df 63 --df 48 '32818:" +
                                      UnicodeToUtf8(L"árvíztűrő(") + "' 37@c12",
                         &st);
  EXPECT_EQ(0, st);
  EXPECT_EQ(Hex(b.bytes()) + "\n", out);

  int idx[2] = {WORDS, 49};
  std::string k1 = Own(L"a b"), k2 = Own(L"1990;;2000");
  const char* keys[2] = {k1.c_str(), k2.c_str()};
  uint8_t dfs[1] = {48};
  out = RunCommand(tool + "find2 1 100 25 1 0x11ff 4 48 '50:a b' '49:1990;;2000'", &st);
  EXPECT_EQ(0, st);
  // The lock request, 4, is the last argument of the call but stands before the data file on the
  // command line.
  EXPECT_EQ(Hex(Layout_FindKeyRec2(2, idx, keys, 100, 25, 1, 0x11FF, 1, 1, dfs, 4)) + "\n", out);

  // The tool receives \x0fc12 and takes two hex digits for the escape, leaving "c12" as the
  // reference text.
  out = RunCommand(tool + "entry 57 '\\x0fc12'", &st);
  EXPECT_EQ("index 57 trunc 0 isdref 1 key \n", out);
  // After C++ and the shell the tool sees two backslashes and '('. The pair stands for one
  // backslash, which stays in the key, and the '(' truncates.
  out = RunCommand(tool + "entry 50 'ab\\\\('", &st);
  EXPECT_EQ("index 50 trunc 1 isdref 0 key " + Hex(Own(L"ab\\")) + "\n", out);

  // Status 1 goes with requests that the library refuses, status 2 with command lines that the
  // tool cannot read.
  struct {
    std::string args;
    int status;
  } exits[] = {
      {"find and 50@c12", 1},            // set_dref on a text index
      {"thlimit 1200 1 0 " + [] {
         // Produces 256 data files, one more than the limit request can count.
         std::string s;
         for (int i = 0; i < 256; i++) s += "48 ";
         return s;
       }(), 1},
      {"qparams", 1},
      {"find and", 2},
      {"find bogus 50:a", 2},
      {"idxinfo", 2},
      {"entry 50 'a\\q'", 2},
      {"nosuch 1", 2},
  };
  for (auto& e : exits) {
    RunCommand(tool + e.args + " 2>/dev/null", &st);
    EXPECT_EQ(e.status, st) << e.args;
  }
  // idxinfo has its argument this time, but --wqm is left out, and that too must end with 2.
  RunCommand(bin + "/reqbuild idxinfo 1 2>/dev/null", &st);
  EXPECT_EQ(2, st);
}
