// Key cutting by the index modes of the description.
//
// Working texts are std::strings holding the value up to its first 0. Positions always lie on
// character starts: a two-byte code (3 and its byte) is stepped over as one character.
#include "keycut.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "qvdate.h"
#include "qvdefs.h"
#include "qvuserstr.h"

bool g_KeyCutFastPaths = true;

namespace {

typedef std::string Text;

inline uint8_t B(const Text& s, size_t i) { return uint8_t(s[i]); }

// Length of the character at i (1, or 2 for an escaped pair).
inline size_t ChLen(const Text& s, size_t i) {
  return (B(s, i) == USER2_XCH && i + 1 < s.size()) ? 2 : 1;
}

inline bool IsKill(const Text& s, size_t i) {
  return ChLen(s, i) == 1 && B(s, i) >= __FIRST_KEYKILL_CH && B(s, i) <= __LAST_KEYKILL_CH;
}

// Whether the character at i of s is one of the characters of the own-set text chs.
bool InSet(const Text& s, size_t i, const char* chs) {
  if (!chs) return false;
  size_t n = ChLen(s, i);
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(chs); *p;) {
    size_t m = (p[0] == USER2_XCH && p[1]) ? 2 : 1;
    if (m == n && memcmp(p, s.data() + i, n) == 0) return true;
    p += m;
  }
  return false;
}

// A character set of a mode (separators, characters to drop or trim): its single-byte members in
// a table, two-byte ones looked up in the text as InSet does.
class TCharSet {
 public:
  TCharSet() = default;
  explicit TCharSet(const char* chs) : chs_(chs) {
    if (!chs) return;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(chs); *p;) {
      if (p[0] == USER2_XCH && p[1]) {
        pairs_ = true;
        p += 2;
        continue;
      }
      bits_[p[0] >> 6] |= uint64_t(1) << (p[0] & 63);
      p++;
    }
  }
  bool Has(const Text& s, size_t i) const {
    if (ChLen(s, i) == 1) {
      uint8_t c = B(s, i);
      return (bits_[c >> 6] >> (c & 63)) & 1;
    }
    return pairs_ && InSet(s, i, chs_);
  }
  bool Empty() const { return !chs_ || !*chs_; }
  // A one-byte character c (not USER2_XCH) in the set.
  bool HasByte(uint8_t c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

 private:
  const char* chs_ = nullptr;
  uint64_t bits_[4] = {};
  bool pairs_ = false;
};

// The character sets of a mode: separators, characters to drop, to trim at the start, at the end.
struct TModeSets {
  TCharSet sep, kill, begin, end;
};

// The sets of mode m: made once and kept in a small per-thread cache keyed by the mode's address
// and checked against the set texts, their addresses and their contents (a description freed and
// another made at the same address with other sets gets new sets).
const TModeSets& SetsOf(const KC_T& m) {
  struct Slot {
    const KC_T* mode = nullptr;
    const char* texts[4] = {};
    std::string copies[4];  // the texts' contents when the sets were made
    TModeSets sets;
  };
  enum { kSlots = 64 };
  thread_local Slot slots[kSlots];
  thread_local unsigned turn = 0;
  const char* texts[4] = {m.sep, m.kill_chs, m.begin_chs, m.end_chs};
  auto same = [&](const Slot& s) {
    if (s.mode != &m) return false;
    for (int i = 0; i < 4; i++)
      if (s.texts[i] != texts[i] || (texts[i] && strcmp(s.copies[i].c_str(), texts[i]) != 0))
        return false;
    return true;
  };
  // Two places per mode: its hash and the next one.
  unsigned k = unsigned((uint64_t(reinterpret_cast<uintptr_t>(&m)) * 0x9E3779B97F4A7C15ull) >> 58);
  for (unsigned j : {k, (k + 1) % kSlots})
    if (same(slots[j])) return slots[j].sets;
  if (slots[k].mode && (!slots[(k + 1) % kSlots].mode || (turn++ & 1))) k = (k + 1) % kSlots;
  Slot& s = slots[k];
  s.mode = nullptr;
  for (int i = 0; i < 4; i++) {
    s.texts[i] = texts[i];
    s.copies[i].assign(texts[i] ? texts[i] : "");
  }
  s.sets =
      TModeSets{TCharSet(m.sep), TCharSet(m.kill_chs), TCharSet(m.begin_chs), TCharSet(m.end_chs)};
  s.mode = &m;
  return s.sets;
}

// The position of the next single-byte code c from i on (npos when none).
size_t FindCode(const Text& s, size_t i, uint8_t c) {
  // Without the byte anywhere from i on there is no such character either: most texts hold no
  // codes, and memchr tells that without the character walk.
  if (i >= s.size() || !memchr(s.data() + i, c, s.size() - i)) return Text::npos;
  for (; i < s.size(); i += ChLen(s, i))
    if (ChLen(s, i) == 1 && B(s, i) == c) return i;
  return Text::npos;
}

// Removes every character for which drop(i) holds, in place (the text stays as it is when none
// does). Removing whole characters keeps the others' boundaries: a dropped character is never the
// second byte of a pair.
template <class F>
void RemoveIf(Text& s, F drop) {
  size_t first = 0;
  while (first < s.size() && !drop(first)) first += ChLen(s, first);
  if (first >= s.size()) return;
  size_t out = first;
  for (size_t i = first; i < s.size();) {
    size_t n = ChLen(s, i);
    if (!drop(i)) {
      for (size_t k = 0; k < n; k++) s[out + k] = s[i + k];
      out += n;
    }
    i += n;
  }
  s.resize(out);
}

// The start of the last whole character that ends at or before byte len.
size_t WholeCut(const Text& s, size_t len) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = ChLen(s, i);
    if (i + n > len) break;
    i += n;
  }
  return i;
}

// A list's word equal to w by the own set's case-blind order (the list is sorted by it).
bool InWordList(PWordInfo list, const char* w) {
  if (!list) return false;
  const uint8_t y = uint8_t(w[0]);
  for (const char* t : list->words) {
    if (!t) continue;
    // The first step of xStrICmp's byte walk, done here: most words differ from w in their first
    // byte, and then its answer is the difference of the two bytes (two bytes from 84 up that
    // differ in the lowest bit only are the same letter and go on to the full comparison).
    const uint8_t x = uint8_t(t[0]);
    if (x != y && !(x >= 84 && (x ^ y) == 1)) {
      if (x > y) return false;
      continue;
    }
    int c = xStrICmp(t, w);
    if (c == 0) return true;
    if (c > 0) return false;
  }
  return false;
}

// The working texts of one cut, kept per thread from call to call so that their memory is
// reused; one set per nesting level (a callback may cut again), a local set past the kept ones.
struct TScratch {
  Text value, key;
};
class TScratchLease {
 public:
  TScratchLease()
      : s_(depth_ < kKept ? &kept_[depth_] : (local_ = std::make_unique<TScratch>()).get()) {
    depth_++;
  }
  ~TScratchLease() {
    depth_--;
    // A rare huge value does not stay pinned.
    for (Text* t : {&s_->value, &s_->key})
      if (t->capacity() > 4096) Text().swap(*t);
  }
  TScratch& operator*() { return *s_; }

 private:
  enum { kKept = 4 };
  static thread_local int depth_;
  static thread_local TScratch kept_[kKept];
  std::unique_ptr<TScratch> local_;  // made only past the kept sets
  TScratch* s_;
};
thread_local int TScratchLease::depth_ = 0;
thread_local TScratch TScratchLease::kept_[kKept];

struct Cutter {
  Cutter(TKeyCutPar* p, const KC_T& mode, const TModeSets& sets, Text& scratch)
      : kp(p),
        m(mode),
        sepSet(sets.sep),
        killSet(sets.kill),
        beginSet(sets.begin),
        endSet(sets.end),
        stopList(KeyCutWordList(mode.words)),
        work(scratch) {}
  TKeyCutPar* kp;
  const KC_T& m;
  const TCharSet sepSet, killSet, beginSet, endSet;
  const PWordInfo stopList;  // null: no stop words
  Text& work;                // the key being finished, reused from key to key

  bool HasStopList() const { return stopList != nullptr; }

  // The end of the last character (from the second on) that is not an end character: the
  // length the end trimming leaves (the first character always stays).
  size_t EndTrimmed(const Text& k) const {
    if (k.empty()) return 0;
    size_t first = ChLen(k, 0), stop = first;
    for (size_t i = first; i < k.size();) {
      size_t n = ChLen(k, i);
      if (!endSet.Has(k, i)) stop = i + n;
      i += n;
    }
    return stop;
  }

  // process_key, in place: the finished key (may be empty). True when the key was cut to the key
  // length or lost a final lone escape byte: only then would a second finishing change it again
  // (without either, finishing a finished key leaves it as it is).
  bool Finish(Text& k) const {
    if (g_KeyCutFastPaths && AllPlain(k)) return FinishPlain(k);
    RemoveIf(k, [&](size_t i) { return IsKill(k, i); });
    if (k.empty()) return false;
    if (!killSet.Empty()) {
      RemoveIf(k, [&](size_t i) { return killSet.Has(k, i); });
      if (k.empty()) return false;
    }
    if (!beginSet.Empty()) {
      size_t i = 0;
      while (i < k.size() && beginSet.Has(k, i)) i += ChLen(k, i);
      k.erase(0, i);
      if (k.empty()) return false;
    }
    if (!endSet.Empty()) k.resize(EndTrimmed(k));
    bool changed = false;
    if (k.size() > m.keylen) {
      k.resize(WholeCut(k, m.keylen));
      changed = true;
    }
    // An escape byte without its second byte would make the collation read past the key.
    if (!k.empty() && B(k, k.size() - 1) == USER2_XCH) {
      size_t last = 0;
      for (size_t i = 0; i < k.size(); i += ChLen(k, i)) last = i;
      if (last == k.size() - 1) {
        k.pop_back();
        changed = true;
      }
    }
    return changed;
  }

  // Whether every byte of k is a one-byte character that is no kill code (no escape, no code
  // below 32): then each byte is a character and the finishing needs no character walk.
  static bool AllPlain(const Text& k) { return AllPlain(k.data(), k.size()); }
  static bool AllPlain(const char* p, size_t n) {
    // Eight bytes at a time: (x - 0x20 in every byte) & ~x & 0x80 in every byte is not zero
    // exactly when some byte of x is below 0x20. Without such a byte nothing borrows, a byte
    // from 0x20 to 0x9F keeps its top bit clear and one from 0xA0 up has it cleared by ~x; with
    // one, the lowest of them borrows and wraps to 0xE0 or more, its top bit set in both.
    const uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      memcpy(&x, p + i, 8);
      if ((x - ones * 0x20) & ~x & tops) return false;
    }
    for (; i < n; i++)
      if (uint8_t(p[i]) < 32) return false;
    return true;
  }

  // Finish for a text of plain bytes only (AllPlain): the same steps byte by byte.
  bool FinishPlain(Text& k) const {
    if (k.empty()) return false;
    if (!killSet.Empty()) {
      size_t out = 0;
      for (size_t i = 0; i < k.size(); i++)
        if (!killSet.HasByte(uint8_t(k[i]))) k[out++] = k[i];
      k.resize(out);
      if (k.empty()) return false;
    }
    if (!beginSet.Empty()) {
      size_t i = 0;
      while (i < k.size() && beginSet.HasByte(uint8_t(k[i]))) i++;
      k.erase(0, i);
      if (k.empty()) return false;
    }
    if (!endSet.Empty()) {
      size_t stop = k.size();
      while (stop > 1 && endSet.HasByte(uint8_t(k[stop - 1]))) stop--;
      k.resize(stop);
    }
    if (k.size() > m.keylen) {
      k.resize(m.keylen);
      return true;
    }
    return false;
  }

  // Hands the finished key k over (with its terminator) when it is not empty.
  int Give(Text& k) {
    if (k.empty()) return 0;
    k.push_back('\0');
    kp->ProcKey = &k[0];
    kp->ProcKeyLen = uint32_t(k.size());
    int r = kp->KeyProcFn(kp);
    k.pop_back();
    return r;
  }

  // make_key: finishes the key k (a working copy) and hands it over when it is not empty.
  int Make(Text& k) {
    Finish(k);
    return Give(k);
  }

  // SearchWord: the next word from pos; false when none. *end is where the word ends (the
  // separator, the closing 13, or the text's end).
  bool Word(const Text& s, size_t pos, size_t* beg, size_t* end) const {
    size_t i = pos;
    while (i < s.size()) {
      size_t n = ChLen(s, i);
      if (n == 1) {
        uint8_t c = B(s, i);
        if (c == KEY_CUT_WORD1_CH) break;
        if (!sepSet.Has(s, i) && !(c >= __FIRST_KEYKILL_CH && c <= __LAST_KEYKILL_CH)) break;
      } else if (!sepSet.Has(s, i)) {
        break;
      }
      i += n;
    }
    if (i >= s.size()) return false;
    *beg = i;
    if (ChLen(s, i) == 1 && B(s, i) == KEY_CUT_WORD1_CH) {
      size_t e = FindCode(s, i + 1, KEY_CUT_WORD2_CH);
      *end = e == Text::npos ? s.size() : e;
      return true;
    }
    while (i < s.size() && !sepSet.Has(s, i)) i += ChLen(s, i);
    *end = i;
    return true;
  }

  bool StopWord(const Text& w) const { return InWordList(stopList, w.c_str()); }

  int Full(const Text& s) {
    bool second = false;
    size_t b, e;
    if (HasStopList() && Word(s, 0, &b, &e)) second = B(s, b) != KEY_CUT_WORD1_CH && e < s.size();
    return FullKey(s.data(), s.size(), second);
  }

  // The next word of a text of plain bytes (AllPlain) from *pos on, by a byte walk over the
  // separator table: false when only separators are left; else the word is [*b, *pos).
  bool PlainWord(const char* p, size_t n, size_t* pos, size_t* b) const {
    size_t i = *pos;
    while (i < n && sepSet.HasByte(uint8_t(p[i]))) i++;
    if (i >= n) return false;
    *b = i;
    while (i < n && !sepSet.HasByte(uint8_t(p[i]))) i++;
    *pos = i;
    return true;
  }

  // Full for a value of plain bytes (AllPlain) read where it lies: its first word found by
  // PlainWord (never forced), then the same steps.
  int FullPlain(const char* p, size_t n) {
    bool second = false;
    size_t pos = 0, b;
    if (HasStopList() && PlainWord(p, n, &pos, &b)) second = pos < n;
    return FullKey(p, n, second);
  }

  // The rest of Full: the whole value p[0, n) as a key, and with second (its first word is no
  // forced one and more follows) the value without its first word when that word is a stop word.
  int FullKey(const char* p, size_t n, bool second) {
    size_t b, e;
    Text& key = work;
    key.assign(p, n);
    Finish(key);
    if (int r = Give(key)) return r;
    if (!second || key.empty()) return 0;
    if (!Word(key, 0, &b, &e) || e >= key.size()) return 0;
    Text w = key.substr(b, e - b);
    if (!endSet.Empty()) w.resize(EndTrimmed(w));
    if (!StopWord(w)) return 0;
    size_t r = e + ChLen(key, e);
    while (r < key.size() && beginSet.Has(key, r)) r += ChLen(key, r);
    if (r >= key.size()) return 0;
    Text rest = key.substr(r);
    return Make(rest);
  }

  int WordMode(const Text& s) {
    if (g_KeyCutFastPaths && AllPlain(s)) return WordModePlain(s.data(), s.size());
    size_t pos = 0, b, e;
    Text& k = work;
    while (pos < s.size() && Word(s, pos, &b, &e)) {
      bool forced = B(s, b) == KEY_CUT_WORD1_CH;
      k.assign(s, b + forced, e - b - forced);
      bool again = Finish(k);
      if (!k.empty() && (forced || !HasStopList() || !StopWord(k))) {
        if (again) Finish(k);
        if (int r = Give(k)) return r;
      }
      if (e >= s.size()) break;
      pos = e + ChLen(s, e);
    }
    return 0;
  }

  // WordMode for a text of plain bytes only (AllPlain): every byte is a character of its own, and
  // none is a kill code or the forced-word mark (both lie below 32), so Word's character walk is a
  // byte walk over the separator table, a word is never forced, and each word is plain for Finish.
  // The same words, finished the same way, in the same order as WordMode gives.
  int WordModePlain(const char* p, const size_t n) {
    Text& k = work;
    size_t pos = 0, b;
    while (PlainWord(p, n, &pos, &b)) {
      k.assign(p + b, pos - b);
      bool again = FinishPlain(k);
      if (!k.empty() && (!HasStopList() || !StopWord(k))) {
        if (again) FinishPlain(k);
        if (int r = Give(k)) return r;
      }
    }
    return 0;
  }

  // The number at the first digit from i on: NUM_NONE when there is no digit, NUM_LONG when the
  // run of digits passes 2^32 - 1 (an ISBN, a barcode: such a number names no interval, and a
  // saturated value would give unrelated records one shared key).
  enum NumRes { NUM_NONE, NUM_OK, NUM_LONG };
  static NumRes Number(const Text& s, size_t i, uint32_t* v) {
    while (i < s.size() && !(ChLen(s, i) == 1 && s[i] >= '0' && s[i] <= '9')) i += ChLen(s, i);
    if (i >= s.size()) return NUM_NONE;
    uint64_t x = 0;
    bool over = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      x = x * 10 + unsigned(s[i] - '0');
      if (x > 0xFFFFFFFFu) {
        over = true;
        x = 0xFFFFFFFFu;
      }
    }
    *v = uint32_t(x);
    return over ? NUM_LONG : NUM_OK;
  }

  bool NumberKeys() const {
    if (kp->KeyKind == kckText) return false;
    if (kp->KeyKind == kckNumber) return true;
    PNdxDesc d = Dbase_NdxDesc(DbaseInfo, kp->IdxFile);
    return d && FldTypeBase(TFieldType(d->KeyType & 0x7FFF)) != CSTR_FLD;
  }

  int Interval(Text s) {
    uint32_t step = 1;
    size_t sm = FindCode(s, 0, KEY_CUT_INTVAL_STEP_CH);
    bool conv = sm != Text::npos;
    if (conv) {
      uint32_t x;
      if (Number(s, sm + 1, &x) != NUM_NONE && x) step = x;  // an over-long step: one key
      s.resize(sm);
    }
    size_t im = FindCode(s, 0, KEY_CUT_INTVAL_CH);
    if (im != Text::npos) conv = true;
    bool num = NumberKeys();
    if (!num && !conv) return Make(s);
    uint32_t from = 0, to = 0;
    NumRes f = Number(s, 0, &from);
    bool hasFrom = f == NUM_OK, hasTo = false;
    if (f == NUM_LONG) return 0;
    if (im != Text::npos) {
      hasTo = true;
      NumRes t = Number(s, im + 1, &to);
      if (t == NUM_LONG) return 0;
      if (t == NUM_NONE) {
        unsigned y = 0, mo, d;
        LongToDate(CurrDate(), &y, &mo, &d);
        to = y;
      }
    }
    if (!hasFrom && !hasTo) return 0;
    if (!hasTo) to = from;
    if (!hasFrom) from = to;
    if (from > to) std::swap(from, to);
    char buf[12];
    uint32_t v = from;
    for (int n = 0; n < 20; n++) {
      if (num) {
        for (int k = 0; k < 4; k++) buf[k] = char((v >> (8 * k)) & 0xFF);
        kp->ProcKeyLen = 4;
      } else {
        int len = snprintf(buf, sizeof buf, "%u", v);
        kp->ProcKeyLen = uint32_t(len + 1);
      }
      kp->ProcKey = buf;
      if (int r = kp->KeyProcFn(kp)) return r;
      if (to - v < step) break;
      v += step;
    }
    return 0;
  }

  // The years of a date text as a cataloguer reads them (KeyYears), each as a key of the
  // index's kind: a number, or its text of four digits (so that text order is number order).
  // The commonest text, a year of four digits and nothing else, is that year without KeyYears'
  // reading.
  int Years(const Text& s) {
    char ascii[512];
    UserToAsciiN(s.c_str(), ascii, sizeof ascii);
    const bool num = NumberKeys();
    auto keys = [&](uint32_t from, uint32_t to) {
      char buf[12];
      for (uint32_t v = from; v <= to; v++) {
        if (num) {
          for (int k = 0; k < 4; k++) buf[k] = char((v >> (8 * k)) & 0xFF);
          kp->ProcKeyLen = 4;
        } else if (v <= 9999) {  // every year KeyYears reads: "%04u" without the formatter
          for (uint32_t k = 4, x = v; k-- > 0; x /= 10) buf[k] = char('0' + x % 10);
          buf[4] = 0;
          kp->ProcKeyLen = 5;
        } else {
          kp->ProcKeyLen = uint32_t(snprintf(buf, sizeof buf, "%04u", v) + 1);
        }
        kp->ProcKey = buf;
        if (int r = kp->KeyProcFn(kp)) return r;
      }
      return 0;
    };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(ascii[0]) && digit(ascii[1]) && digit(ascii[2]) && digit(ascii[3]) && !ascii[4]) {
      uint32_t y = 0;
      for (int k = 0; k < 4; k++) y = y * 10 + uint32_t(ascii[k] - '0');
      return keys(y, y);
    }
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    KeyYears(ascii, &runs);
    for (const auto& run : runs)
      if (int r = keys(run.first, run.second)) return r;
    return 0;
  }

  int Base(const Text& s) {
    switch (m.cut_type & CUT_MODE) {
      case CUT_WORD: return WordMode(s);
      case CUT_INTV: return Interval(s);
      case CUT_YEAR: return Years(s);
      default: return Full(s);
    }
  }

  int Marked(Text s) {
    static const uint8_t pairs[4][2] = {{INDEX1_BEGIN_CH, INDEX1_END_CH},
                                        {INDEX2_BEGIN_CH, INDEX2_END_CH},
                                        {INDEX3_BEGIN_CH, INDEX3_END_CH},
                                        {0, 0}};
    const uint8_t* mk = pairs[m.mark_mode < 4 ? m.mark_mode : 3];
    size_t b = mk[0] ? FindCode(s, 0, mk[0]) : Text::npos;
    bool dup = (m.cut_type & CUT_DUP) != 0;
    if (b == Text::npos) return dup ? Base(s) : 0;
    if (dup)
      if (int r = Base(s)) return r;
    while (b != Text::npos) {
      size_t start = b + 1;
      size_t e = FindCode(s, start, mk[1]);
      Text part = s.substr(start, e == Text::npos ? Text::npos : e - start);
      if (int r = Base(part)) return r;
      if (e == Text::npos) break;
      s[e] = char(KEY_CUT_DUMMY_CH);
      b = FindCode(s, start, mk[0]);
    }
    return 0;
  }

  int Cut(const Text& s) { return (m.cut_type & CUT_MARK) ? Marked(s) : Base(s); }
};

// helyettesit: mode 1 keeps the shown text, mode 2 the substitute. Returns whether a 16 was met.
bool Substitute(Text& s, int mode) {
  bool any15 = false, any16 = false;
  size_t i = 0;
  for (;;) {
    size_t a = FindCode(s, i, SORT_BEGIN_CH);
    if (a == Text::npos) break;
    any15 = true;
    s[a] = char(KEY_CUT_DUMMY_CH);
    size_t c = a + 1;
    for (; c < s.size(); c += ChLen(s, c))
      if (ChLen(s, c) == 1 && (B(s, c) == SORT_EQ_CH || B(s, c) == SORT_END_CH)) break;
    if (c >= s.size()) break;
    bool eq = B(s, c) == SORT_EQ_CH;
    s[c] = char(KEY_CUT_DUMMY_CH);
    if (!eq) {
      if (mode == 2)
        for (size_t k = a + 1; k < c; k++) s[k] = char(KEY_CUT_DUMMY_CH);
      i = c + 1;
      continue;
    }
    any16 = true;
    size_t e = FindCode(s, c + 1, SORT_END_CH);
    if (e == Text::npos) {
      // No closing 17: the substitute form keeps the rest as the substitute, the shown form
      // keeps both texts.
      if (mode == 2)
        for (size_t k = a + 1; k < c; k++) s[k] = char(KEY_CUT_DUMMY_CH);
      break;
    }
    s[e] = char(KEY_CUT_DUMMY_CH);
    if (mode == 1)
      for (size_t k = c + 1; k < e; k++) s[k] = char(KEY_CUT_DUMMY_CH);
    else
      for (size_t k = a + 1; k < c; k++) s[k] = char(KEY_CUT_DUMMY_CH);
    i = e + 1;
  }
  if (any15) RemoveIf(s, [&](size_t k) { return ChLen(s, k) == 1 && B(s, k) == KEY_CUT_DUMMY_CH; });
  return any16;
}

// FiltExlStr: every occurrence of a text of the list (last to first) becomes blanks. Matches
// start on character starts only.
void Exclude(Text& s, int16_t list) {
  PWordInfo w = KeyCutWordList(list);
  if (!w) return;
  for (size_t n = w->words.size(); n-- > 0;) {
    const char* t = w->words[n];
    size_t len = t ? strlen(t) : 0;
    if (!len) continue;
    for (size_t i = 0; i + len <= s.size();) {
      if (memcmp(s.data() + i, t, len) == 0) {
        memset(&s[i], KEY_CUT_DUMMY_CH, len);
        i += len;
      } else {
        i += ChLen(s, i);
      }
    }
  }
}

}  // namespace

void KeyYears(const char* text, std::vector<std::pair<uint32_t, uint32_t>>* runs) {
  runs->clear();
  std::string t;
  for (const char* p = text; p && *p; p++)
    t += (*p >= 'A' && *p <= 'Z') ? char(*p - 'A' + 'a') : *p;
  size_t ie = t.rfind("i.e.");
  if (ie != std::string::npos) t.erase(0, ie + 4);
  const bool between = t.find("between") != std::string::npos;
  auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  struct Found {
    uint32_t lo, hi;
    size_t b, e;  // the digits' place
  };
  std::vector<Found> found;
  for (size_t i = 0; i < t.size();) {
    if (!digit(i)) {
      i++;
      continue;
    }
    size_t j = i;
    uint32_t v = 0;
    for (; digit(j); j++)
      if (j - i < 5) v = v * 10 + uint32_t(t[j] - '0');
    if (j - i == 4) found.push_back({v, v, i, j});
    if (j - i == 3 && j < t.size() && t[j] == '-' && !digit(j + 1) &&
        !(j + 1 < t.size() && t[j + 1] == '-'))
      found.push_back({v * 10, v * 10 + 9, i, j});
    i = j;
  }
  for (size_t k = 0; k < found.size(); k++) {
    Found f = found[k];
    if (k + 1 < found.size() && f.lo == f.hi && found[k + 1].lo == found[k + 1].hi) {
      const Found& g = found[k + 1];
      std::string link = t.substr(f.e, g.b - f.e);
      bool digits = false;
      for (char c : link) digits = digits || (c >= '0' && c <= '9');
      size_t a = link.find_first_not_of(' '), z = link.find_last_not_of(' ');
      bool joined =
          !digits && (link.find('-') != std::string::npos ||
                      (between && a != std::string::npos && link.substr(a, z - a + 1) == "and"));
      uint32_t lo = std::min(f.lo, g.lo), hi = std::max(f.hi, g.hi);
      if (joined && hi - lo < 20) {
        runs->push_back({lo, hi});
        k++;
        continue;
      }
    }
    runs->push_back({f.lo, f.hi});
  }
}

PWordInfo KeyCutWordList(int16_t words) {
  if ((words & 0xFF) == 0xFF) return nullptr;
  return Dbase_WordList(DbaseInfo, uint16_t(words));
}

int is_stopword(TKeyCutPar* kp) {
  if (!kp || !kp->CutMode || !kp->ProcKey) return 0;
  return InWordList(KeyCutWordList(kp->CutMode->words), kp->ProcKey) ? 1 : 0;
}

int StrFilter(char* Str) {
  if (!Str) return 0;
  Text s(Str);
  Substitute(s, 1);
  RemoveIf(s, [&](size_t i) { return IsKill(s, i); });
  memcpy(Str, s.c_str(), s.size() + 1);
  return int(s.size());
}

int it_key_cut_field(TKeyCutPar* kp) {
  try {
    TScratchLease lease;
    Text& s = (*lease).value;
    size_t len = kp->ProcKey ? kp->ProcKeyLen : 0;
    if (const void* z = len ? memchr(kp->ProcKey, 0, len) : nullptr)
      len = size_t(static_cast<const char*>(z) - kp->ProcKey);
    const KC_T* mode = kp->CutMode;
    // A value of plain bytes cut by words, with no strings to exclude and no marked parts, is
    // read where it lies: the working copy serves only the steps that change the text (the
    // exclusions, the 16 that becomes a separator, the marked parts), and none of them applies.
    // The same holds for the full mode (substitution markup starts with a 15, no plain byte).
    const unsigned cut = mode ? (mode->cut_type & CUT_MODE) : 0;
    if (mode && g_KeyCutFastPaths && (cut == CUT_FULL || cut == CUT_WORD) &&
        !(mode->cut_type & CUT_MARK) && !KeyCutWordList(mode->exl_words) &&
        Cutter::AllPlain(kp->ProcKey, len)) {
      const char* value = kp->ProcKey;  // Give points ProcKey at each key
      Cutter c(kp, *mode, SetsOf(*mode), (*lease).key);
      return cut == CUT_WORD ? c.WordModePlain(value, len) : c.FullPlain(value, len);
    }
    s.assign(kp->ProcKey ? kp->ProcKey : "", len);
    if (!kp->CutMode) {
      if (s.empty()) return 0;
      s.push_back('\0');
      kp->ProcKey = &s[0];
      kp->ProcKeyLen = uint32_t(s.size());
      return kp->KeyProcFn(kp);
    }
    const KC_T& m = *kp->CutMode;
    Cutter c(kp, m, SetsOf(m), (*lease).key);
    Exclude(s, m.exl_words);
    if ((m.cut_type & CUT_MODE) == CUT_WORD) {
      char sep0 = (m.sep && *m.sep) ? m.sep[0] : ' ';
      if (memchr(s.data(), SORT_EQ_CH, s.size()))
        for (size_t i = 0; i < s.size(); i += ChLen(s, i))
          if (ChLen(s, i) == 1 && B(s, i) == SORT_EQ_CH) s[i] = sep0;
      return c.Cut(s);
    }
    if (m.Subst && FindCode(s, 0, SORT_BEGIN_CH) != Text::npos) {
      Text second = s;
      if (Substitute(s, 2))
        if (int r = c.Cut(s)) return r;
      Substitute(second, 1);
      return c.Cut(second);
    }
    return c.Cut(s);
  } catch (const std::bad_alloc&) {
    return erMEM_ALLOC;
  }
}
