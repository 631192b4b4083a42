// Key search, index information and index browsing in the real dorvik over loopback, on a sample
// database loaded with the sample catalogue and with generated books of the test's own (loaded
// through the storage engine before the server starts). Every result set is read back (browsing
// the set) and compared with a model evaluated here over the records' fields as `sampledb list`
// prints them: the keys are cut as the sample's cutting modes say (words, whole values, ISBN,
// years, numbers) and compared with the weights of the sample's collation tables as
// `ndxtool ctbl` writes them.
#include "run_fixture.h"

#include <algorithm>
#include <cwctype>
#include <map>
#include <random>
#include <set>

#include "dref.h"
#include "findkeyrec.h"
#include "hitset.h"
#include "idxservice.h"
#include "keysearch.h"
#include "ndxbrowse.h"
#include "qvdefs.h"
#include "qvunicode.h"
#include "sample_desc.h"
#include "srchpck.h"

namespace fk = find_key_rec;
using fk::find_key_rec_builder;
using fk::key_entry;

namespace {

typedef std::vector<uint8_t> Bytes;

void Add16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
uint16_t W(const Bytes& b, size_t at) { return b.size() >= at + 2 ? uint16_t(b[at] | b[at + 1] << 8) : 0; }
int32_t L(const Bytes& b, size_t at) {
  int32_t v = 0;
  if (b.size() >= at + 4) memcpy(&v, &b[at], 4);
  return v;
}

enum : int { PLDDOK = 37, SZEMNEV = 38, EV = 49, SZAVAK = 50, EVSZAM = 52, SZERZO = 57, ISBN = 62 };
enum : unsigned { DOK = 48, KOTET = 49, SZEMELY = 53, PELDANY = 63 };
enum : uint16_t { ERR_ANSWER = 0x8FF0 };

std::string Hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02x", c);
    s += t;
  }
  return s;
}

std::string OwnUtf8(const std::string& utf8) { return UnicodeToVarkona(Utf8ToUnicode(utf8)); }

// An ASCII text in the own set, keeping the pattern character 0x1A.
std::string OwnPattern(const std::string& ascii) {
  std::string o;
  size_t b = 0;
  for (size_t i = 0; i <= ascii.size(); ++i)
    if (i == ascii.size() || ascii[i] == char(CSONK_CH)) {
      o += Own(ascii.substr(b, i - b));
      if (i < ascii.size()) o += char(CSONK_CH);
      b = i + 1;
    }
  return o;
}

bool Less(const TDref& a, const TDref& b) { return memcmp(&a, &b, 6) < 0; }
struct RefLess {
  bool operator()(const TDref& a, const TDref& b) const { return Less(a, b); }
};
typedef std::set<TDref, RefLess> RefSet;

std::string RefText(const TDref& d) { return Dref2Str(&d); }
std::string Show(const RefSet& s) {
  std::string o;
  for (auto& d : s) o += RefText(d) + " ";
  return o;
}

// ---- The model -----------------------------------------------------------------------------------

// A record as `sampledb list` prints it: its reference, data file and field values (own set), by
// field name without the repetition index.
struct MRec {
  TDref ref{};
  unsigned df = 0;
  std::map<std::string, std::vector<std::string>> f, raw;  // own set; as printed (UTF-8)
  const std::vector<std::string>& Get(const std::string& n) const {
    static const std::vector<std::string> none;
    auto it = f.find(n);
    return it == f.end() ? none : it->second;
  }
  // A reference field's values.
  std::vector<TDref> Refs(const std::string& n) const;
};

TDref ParseRef(const std::string& text) {
  STRTODREFCTX ctx;
  TDref* d = StrToDref_r(text.c_str(), &ctx);
  EXPECT_NE(d, nullptr) << text;
  return d ? *d : TDref{};
}

std::vector<TDref> MRec::Refs(const std::string& n) const {
  std::vector<TDref> v;
  auto it = raw.find(n);
  if (it != raw.end())
    for (auto& t : it->second) v.push_back(ParseRef(t));
  return v;
}

// The collation weights of a text (own set): zero weights are skipped, a weight with 0x2000 is
// skipped before the first weighed character and counts without that bit after it; an escaped
// pair (3, c) weighs as code 0x100 + c.
std::vector<uint16_t> Weights(const std::string& t, const std::vector<uint16_t>& tbl) {
  std::vector<uint16_t> w;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned c = uint8_t(t[i]), x = 0;
    if (c == 0) break;
    if (c == 3 && i + 1 < t.size()) {
      x = tbl[0x100 + uint8_t(t[++i])];
    } else if (c >= 30) {
      x = tbl[c];
    } else {
      continue;
    }
    if (x == 0) continue;
    if (x & 0x2000) {
      if (w.empty()) continue;
      x &= ~0x2000u;
      if (!x) continue;
    }
    w.push_back(uint16_t(x));
  }
  return w;
}

// The sample's key cutting for the indexes the test searches, on own-set texts (the own set is
// not ASCII: the mode's characters are converted first).
struct Cutting {
  static size_t ChLen(const std::string& s, size_t i) { return (uint8_t(s[i]) == 3 && i + 1 < s.size()) ? 2 : 1; }
  static bool In(const std::string& s, size_t i, const std::string& set) {
    size_t n = ChLen(s, i);
    for (size_t j = 0; j < set.size(); j += ChLen(set, j))
      if (ChLen(set, j) == n && set.compare(j, n, s, i, n) == 0) return true;
    return false;
  }
  static std::string Lower(const std::string& own) {
    std::wstring w = VarkonaToUnicode(own);
    for (auto& c : w) c = wchar_t(towlower(wint_t(c)));
    return UnicodeToUtf8(w);
  }

  // Word mode: words are split at " -/,.;:" and the apostrophes ' and U+2019 (a hyphen
  // separates the halves of a word, an apostrophe "l'absolutisme" into "l" and "absolutisme"), the
  // characters "?!()[] are removed, ".,;:" trimmed from the end, the key cut to 40 bytes, stop
  // words dropped (compared without case).
  static std::vector<std::string> Words(const std::string& text) {
    static const char* stop[] = {"a", "az", "egy", "es", "the", "der", "die", "das"};
    const std::string sep = Own(" -/,.;:'") + UnicodeToVarkona(L"\u2019"), kill = Own("\"?!()[]"),
                      endc = Own(".,;:");
    const std::string& s = text;
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && In(s, i, sep)) ++i;
      if (i >= s.size()) break;
      std::string w;
      for (; i < s.size() && !In(s, i, sep); i += ChLen(s, i))
        if (!In(s, i, kill)) w += s.substr(i, ChLen(s, i));
      while (w.size() > 1 && endc.find(w.back()) != std::string::npos) w.pop_back();
      w = Whole(w, 40);
      if (w.empty()) continue;
      std::string low = Lower(w);
      bool isStop = false;
      for (const char* st : stop) isStop = isStop || low == st;
      if (!isStop) out.push_back(w);
    }
    return out;
  }
  static std::string Whole(const std::string& s, size_t n) {
    size_t i = 0;
    while (i < s.size()) {
      size_t l = ChLen(s, i);
      if (i + l > n) break;
      i += l;
    }
    return s.substr(0, i);
  }
  // ISBN mode: "-" and blanks removed, at most 20 bytes.
  static std::string Isbn(const std::string& s) {
    const std::string kill = Own("- ");
    std::string o;
    for (size_t i = 0; i < s.size(); i += ChLen(s, i))
      if (!In(s, i, kill)) o += s.substr(i, ChLen(s, i));
    return Whole(o, 20);
  }
  // Years as text keys: the value as it is, at most 10 bytes.
  // The years a cataloguer reads in a year text, each a key of both year indexes: every 4-digit
  // year; after "i.e." only the corrected one; a decade written "197-" (its ten years); two years
  // joined by "-" (or "between A and B") the run between them when it is under 20 years.
  static std::set<int64_t> Years(const std::string& own) {
    std::string t;
    for (char ch : UnicodeToUtf8(VarkonaToUnicode(own))) t += char(tolower(uint8_t(ch)));
    if (size_t ie = t.rfind("i.e."); ie != std::string::npos) t = t.substr(ie + 4);
    struct Found {
      int64_t lo, hi;
      size_t at, end;
    };
    std::vector<Found> f;
    auto digit = [&](size_t i) { return i < t.size() && isdigit(uint8_t(t[i])); };
    for (size_t i = 0; i < t.size();) {
      if (!digit(i)) { ++i; continue; }
      size_t j = i;
      while (digit(j)) ++j;
      int64_t d = std::stoll(t.substr(i, std::min<size_t>(j - i, 9)));
      if (j - i == 4) f.push_back({d, d, i, j});
      else if (j - i == 3 && j < t.size() && t[j] == '-' && !digit(j + 1) && (j + 1 >= t.size() || t[j + 1] != '-'))
        f.push_back({d * 10, d * 10 + 9, i, j});
      i = j;
    }
    std::set<int64_t> out;
    for (size_t k = 0; k < f.size();) {
      const Found& a = f[k];
      if (k + 1 < f.size() && a.lo == a.hi && f[k + 1].lo == f[k + 1].hi) {
        const Found& b = f[k + 1];
        std::string link = t.substr(a.end, b.at - a.end);
        std::string bare = link;
        bare.erase(0, bare.find_first_not_of(' '));
        bare.erase(bare.find_last_not_of(' ') + 1);
        bool joined = link.find_first_of("0123456789") == std::string::npos &&
                      (link.find('-') != std::string::npos || (t.find("between") != std::string::npos && bare == "and"));
        int64_t lo = std::min(a.lo, b.lo), hi = std::max(a.lo, b.lo);
        if (joined && hi - lo < 20) {
          for (int64_t y = lo; y <= hi; ++y) out.insert(y);
          k += 2;
          continue;
        }
      }
      for (int64_t y = a.lo; y <= a.hi; ++y) out.insert(y);
      ++k;
    }
    return out;
  }
  // The text key of a year: its four digits.
  static std::string YearKey(int64_t y) {
    char b[16];
    snprintf(b, sizeof b, "%04lld", (long long)y);
    return Whole(b, 10);
  }
};

// One key of a query, as the model matches it.
struct MKey {
  enum Kind { Exact, Prefix, Pattern, Interval, Number, Ref } kind = Exact;
  int index = 0;
  std::string lo, hi;  // own set; hi empty: open
  int64_t nlo = 0, nhi = 0;
  TDref ref{};
};

class Model {
 public:
  std::vector<MRec> recs;
  std::vector<uint16_t> coarse, fine;  // the search table and the precise table

  int Cmp(const std::string& a, const std::string& b, const std::vector<uint16_t>& t) const {
    auto x = Weights(a, t), y = Weights(b, t);
    return x < y ? -1 : x == y ? 0 : 1;
  }
  bool PrefixOf(const std::string& p, const std::string& s, const std::vector<uint16_t>& t) const {
    auto x = Weights(p, t), y = Weights(s, t);
    return x.size() <= y.size() && std::equal(x.begin(), x.end(), y.begin());
  }
  bool Glob(const std::string& p, size_t i, const std::string& s, size_t j) const {
    if (i == p.size()) return j == s.size();
    if (p[i] == char(CSONK_CH)) {
      for (size_t k = j; k <= s.size(); ++k)
        if (Glob(p, i + 1, s, k)) return true;
      return false;
    }
    if (j == s.size()) return false;
    if (Cmp(p.substr(i, 1), s.substr(j, 1), fine) != 0) return false;
    return Glob(p, i + 1, s, j + 1);
  }
  bool TextMatch(const MKey& k, const std::string& key) const {
    switch (k.kind) {
      case MKey::Exact:
        return Cmp(k.lo, key, coarse) == 0 && Cmp(k.lo, key, fine) == 0;
      case MKey::Prefix:
        return PrefixOf(k.lo, key, coarse) && PrefixOf(k.lo, key, fine);
      case MKey::Pattern:
        return Glob(k.lo, 0, key, 0);
      case MKey::Interval:
        return Cmp(k.lo, key, fine) <= 0 && (k.hi.empty() || Cmp(key, k.hi, fine) <= 0);
      default:
        return false;
    }
  }

  // The index's postings of a record: its keys (texts) in a text index.
  std::vector<std::string> TextKeys(const MRec& r, int index) const {
    std::vector<std::string> out;
    bool doc = r.df == DOK || r.df == KOTET;
    if (index == SZAVAK && doc) {
      for (const char* f : {"CIM", "ALCIM"})
        for (auto& v : r.Get(f))
          for (auto& w : Cutting::Words(v)) out.push_back(w);
    } else if (index == ISBN && doc) {
      for (auto& v : r.Get("ISBN")) out.push_back(Cutting::Isbn(v));
    } else if (index == EV && doc) {
      for (auto& v : r.Get("EVSZAM"))
        for (int64_t y : Cutting::Years(v)) out.push_back(Cutting::YearKey(y));
    }
    return out;
  }

  bool Matches(const MRec& r, const MKey& k) const {
    switch (k.kind) {
      case MKey::Ref:
        if (k.index == PLDDOK && r.df == PELDANY)
          for (auto& d : r.Refs("DOKUMENTUM"))
            if (memcmp(&k.ref, &d, 6) == 0) return true;
        if (k.index == SZERZO && (r.df == DOK || r.df == KOTET))
          for (auto& d : r.Refs("SZERZOK"))
            if (memcmp(&k.ref, &d, 6) == 0) return true;
        return false;
      case MKey::Number:
        if (r.df != DOK && r.df != KOTET) return false;
        for (auto& v : r.Get("EVSZAM"))
          for (int64_t y : Cutting::Years(v))
            if (y >= k.nlo && y <= k.nhi) return true;
        return false;
      default:
        for (auto& key : TextKeys(r, k.index))
          if (TextMatch(k, key)) return true;
        return false;
    }
  }
  // Postings a key matches in one record (a record holds a key once).
  RefSet Hits(const MKey& k, const std::set<unsigned>& dfs = {}) const {
    RefSet s;
    for (auto& r : recs)
      if ((dfs.empty() || dfs.count(r.df)) && Matches(r, k)) s.insert(r.ref);
    return s;
  }
  RefSet And(const std::vector<MKey>& ks, const std::set<unsigned>& dfs = {}) const {
    RefSet s = Hits(ks[0], dfs);
    for (size_t i = 1; i < ks.size(); ++i) {
      RefSet t = Hits(ks[i], dfs), u;
      for (auto& d : s)
        if (t.count(d)) u.insert(d);
      s = u;
    }
    return s;
  }
  RefSet Or(const std::vector<MKey>& ks, const std::set<unsigned>& dfs = {}) const {
    RefSet s;
    for (auto& k : ks)
      for (auto& d : Hits(k, dfs)) s.insert(d);
    return s;
  }
  // The distinct keys of a text index in the index's order (the precise table), each with the
  // number of records holding it.
  std::vector<std::pair<std::string, size_t>> Keys(int index) const {
    std::vector<std::pair<std::vector<uint16_t>, std::string>> all;
    std::map<std::vector<uint16_t>, std::set<std::string>> holders;
    for (auto& r : recs)
      for (auto& k : TextKeys(r, index)) {
        auto w = Weights(k, fine);
        if (!holders.count(w)) all.push_back({w, k});
        holders[w].insert(RefText(r.ref));
      }
    std::sort(all.begin(), all.end());
    std::vector<std::pair<std::string, size_t>> out;
    for (auto& a : all) out.push_back({a.second, holders[a.first].size()});
    return out;
  }

  // The postings a key matches (an entry per distinct key of a record; a reference key matches
  // one entry per record).
  size_t Count(const MKey& k, const std::set<unsigned>& dfs = {}) const {
    size_t n = 0;
    for (auto& r : recs) {
      if (!dfs.empty() && !dfs.count(r.df)) continue;
      if (k.kind == MKey::Ref || k.kind == MKey::Number) {
        n += Matches(r, k);
        continue;
      }
      std::set<std::vector<uint16_t>> seen;
      for (auto& key : TextKeys(r, k.index))
        if (TextMatch(k, key)) seen.insert(Weights(key, fine));
      n += seen.size();
    }
    return n;
  }
};

// ---- Requests and answers ------------------------------------------------------------------------

Bytes ExpPerc(int16_t index, int16_t before, int16_t after, int8_t dupl, int16_t perc,
              uint16_t flist = rfNO_NEED_FORM) {
  PGetExpPerc q{};
  q.Code = srGetExpPerc;
  q.IndexFile = index;
  q.Before = before;
  q.After = after;
  q.Dupl = dupl;
  q.Percent = perc;
  q.FormaLista = flist;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&q);
  return Bytes(p, p + sizeof q);
}
Bytes ExpKeys(int16_t index, int16_t before, int16_t after, int8_t dupl, const std::string& key,
              uint16_t flist = rfNO_NEED_FORM) {
  PGetExpKeys q{};
  q.Code = srGetExpKeys;
  q.IndexFile = index;
  q.Before = before;
  q.After = after;
  q.Dupl = dupl;
  q.FormaLista = flist;
  MakeNullDref(&q.Dref);
  MakeNullDref(&q.Drefk);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&q);
  Bytes b(p, p + sizeof q);
  b.insert(b.end(), key.begin(), key.end());
  b.push_back(0);
  return b;
}
Bytes ExpConnPerc(int16_t index, int16_t th, int16_t after) {
  PGetExpConnPerc q{};
  q.Code = srGetExpConnPerc;
  q.IndexFile = index;
  q.ConnTh = th;
  q.After = after;
  q.FormaLista = rfNO_NEED_FORM;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&q);
  return Bytes(p, p + sizeof q);
}
Bytes IdxInfo(int16_t index) {
  Bytes b;
  Add16(b, srIdxInfo);
  Add16(b, uint16_t(index));
  return b;
}

struct Listed {
  uint32_t keynr;
  TDref dref;
  std::string text;
};
struct ExpAnswer {
  PExpKeys h{};
  std::vector<Listed> keys;
  bool ok = false;
};
ExpAnswer ParseExp(const Bytes& v) {
  ExpAnswer a;
  if (v.size() < sizeof(PExpKeys) || W(v, 0) != saExpKeys) return a;
  memcpy(&a.h, v.data(), sizeof a.h);
  a.ok = true;
  for (unsigned i = 0; i < a.h.Num; i++) {
    uint16_t off = W(v, sizeof a.h + 2 * i);
    if (size_t(off) + sizeof(TKeyInPakli) > v.size()) {
      a.ok = false;
      break;
    }
    TKeyInPakli k;
    memcpy(&k, v.data() + off, sizeof k);
    const char* t = reinterpret_cast<const char*>(v.data() + off + sizeof k);
    a.keys.push_back({k.keynr, k.dref, std::string(t, strnlen(t, v.size() - off - sizeof k))});
  }
  return a;
}

TDref RefAt(const Bytes& b, size_t at) {
  TDref d{};
  if (b.size() >= at + 6) memcpy(&d, b.data() + at, 6);
  return d;
}

}  // namespace

class KeySearchTcp : public DorvikRunTest {
 protected:
  std::unique_ptr<TDbaseInfo> desc = MakeSampleDescription();
  Model model;
  uint16_t pid = 100;
  std::vector<TDref> books, persons;  // the generated ones, in order
  std::map<std::string, TDref> byLabel;

  void SetUp() override {
    DorvikRunTest::SetUp();
    DbaseInfo = desc.get();
    fk::UseDescription(desc.get());
    ASSERT_EQ(Sh(bin + "/sampledb load " + db.string() + " " + VK_SOURCE_DIR +
                 "/tools/sample/catalogue.txt >/dev/null 2>&1"),
              0);
    ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " bela --password-file " + (dir / "pw").string() +
                 " >/dev/null"),
              0);
    ASSERT_NO_FATAL_FAILURE(LoadBooks());
    ASSERT_NO_FATAL_FAILURE(ReadModel());
  }
  void TearDown() override {
    // The server (a sanitizer build like the test) reported nothing.
    Stop();
    std::string t = Texts();
    EXPECT_EQ(t.find("Sanitizer"), std::string::npos) << t;
    EXPECT_EQ(t.find("runtime error"), std::string::npos) << t;
    fk::UseDescription(nullptr);
    DbaseInfo = nullptr;
    DorvikRunTest::TearDown();
  }

  // Generated books: titles from a small vocabulary (one upper-case word, one hyphenated pair, a
  // stop word), years 2051-2062, ISBNs with hyphens, authors, copies; a few in data file KOTET.
  std::string books_text;
  void LoadBooks() {
    static const char* vocab[] = {"vkqalma", "vkqbarack", "vkqcitrom", "vkqdinnye",
                                  "vkqeper", "vkqfuge",   "vkqhagyma", "vkqbanan"};
    std::mt19937 rng(20261215);
    std::string t;
    for (int p = 0; p < 3; ++p) t += "@SZEMELY vp" + std::to_string(p) + "\nNEV Vkqszerzo#" + char('A' + p) + "\n\n";
    for (int i = 0; i < 30; ++i) {
      t += std::string(i % 5 == 4 ? "@KOTET" : "@DOK") + " vb" + std::to_string(i) + "\n";
      std::string title;
      int n = 1 + int(rng() % 3);
      for (int w = 0; w < n; ++w) title += std::string(w ? " " : "") + vocab[rng() % 8];
      if (i == 3) title += " VKQALMA";
      if (i == 7) title = "the vkqeper-vkqfuge " + title;
      t += "CIM " + title + "\n";
      if (i % 4 == 1) t += std::string("ALCIM[new] ") + vocab[rng() % 8] + ", " + vocab[rng() % 8] + "\n";
      t += "EVSZAM[new] " + std::to_string(2051 + i % 12) + "\n";
      char isbn[40];
      snprintf(isbn, sizeof isbn, "978-9-0000-%04d-1", i);
      t += std::string("ISBN[new] ") + isbn + "\n";
      if (i % 6 == 0) {
        snprintf(isbn, sizeof isbn, "979 8 7777 %04d", i);
        t += std::string("ISBN[new] ") + isbn + "\n";
      }
      if (i % 3 != 2) t += "SZERZOK[new] @vp" + std::to_string(i % 3) + "\n";
      if (i % 7 == 0) t += "SZERZOK[new] @vp2\n";
      t += "\n";
      for (int c = 0; c < (i % 4 == 0 ? 2 : i % 4 == 3 ? 0 : 1); ++c)
        t += "@PELDANY vc" + std::to_string(i) + "_" + std::to_string(c) + "\nLELTARI VKQ-" + std::to_string(i) +
             "-" + std::to_string(c) + "\nDOKUMENTUM @vb" + std::to_string(i) + "\n\n";
    }
    books_text = t;
    fs::path f = dir / "books.txt";
    std::ofstream(f) << t;
    ASSERT_EQ(Sh(bin + "/sampledb load " + db.string() + " " + f.string() + " >/dev/null"), 0);
  }

  // The records as `sampledb list` prints them, and the collation tables as `ndxtool ctbl`
  // writes them.
  void ReadModel() {
    fs::path out = dir / "list.txt";
    ASSERT_EQ(Sh(bin + "/sampledb list " + db.string() + " >" + out.string()), 0);
    std::istringstream in(ReadAllText(out));
    std::string line;
    std::map<std::string, unsigned> dfs = {{"DOK", DOK}, {"KOTET", KOTET}, {"SZEMELY", SZEMELY}, {"PELDANY", PELDANY}};
    while (std::getline(in, line)) {
      if (line.compare(0, 7, "record ") == 0) {
        std::istringstream f(line.substr(7));
        std::string ref, df;
        f >> ref >> df;
        MRec r;
        r.ref = ParseRef(ref);
        r.df = dfs.count(df) ? dfs[df] : 0;
        model.recs.push_back(r);
      } else if (line.compare(0, 2, "  ") == 0 && !model.recs.empty()) {
        size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string name = line.substr(2, eq - 2);
        if (name.find('.') != std::string::npos) continue;  // sub-record fields
        name = name.substr(0, name.find('['));
        model.recs.back().f[name].push_back(OwnUtf8(line.substr(eq + 3)));
        model.recs.back().raw[name].push_back(line.substr(eq + 3));
      }
    }
    ASSERT_EQ(Own("0123456789"), "0123456789");
    // The generated records, by label: the loader writes them in order after the catalogue's.
    std::map<unsigned, std::vector<TDref>> mine;
    for (auto& r : model.recs)
      for (auto& c : r.Get("CIM"))
        if (c.find(Own("vkq")) != std::string::npos || c.find(Own("VKQ")) != std::string::npos) mine[r.df].push_back(r.ref);
    for (auto& r : model.recs) {
      auto n = r.Get("NEV");
      if (r.df == SZEMELY && !n.empty() && n[0].compare(0, 3, Own("Vkq")) == 0) persons.push_back(r.ref);
    }
    ASSERT_EQ(persons.size(), 3u);
    for (auto& v : mine) std::sort(v.second.begin(), v.second.end(), [](const TDref& a, const TDref& b) {
      return a.RecId.RecNo < b.RecId.RecNo;
    });
    size_t d = 0, k = 0;
    for (int i = 0; i < 30; ++i) books.push_back(i % 5 == 4 ? mine[KOTET].at(k++) : mine[DOK].at(d++));
    ASSERT_EQ(d, mine[DOK].size());
    ASSERT_EQ(k, mine[KOTET].size());
    // Every generated book's fields are in the model as written.
    for (int i = 0; i < 30; ++i) {
      const MRec* r = Rec(books[size_t(i)]);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Get("EVSZAM").at(0), Own(std::to_string(2051 + i % 12)));
    }
    // No sub-record titles feed the word index in this database.
    for (auto& r : model.recs) ASSERT_TRUE(r.Get("CIMRESZEK").empty());
    for (int n : {8, 9}) {
      fs::path tf = dir / ("ctbl" + std::to_string(n));
      ASSERT_EQ(Sh(bin + "/ndxtool ctbl " + std::to_string(n) + " " + tf.string()), 0);
      std::string raw = ReadAllText(tf);
      ASSERT_EQ(raw.size(), 1024u);
      std::vector<uint16_t> w(512);
      memcpy(w.data(), raw.data(), 1024);
      (n == 8 ? model.coarse : model.fine) = w;
    }
  }
  const MRec* Rec(const TDref& d) const {
    for (auto& r : model.recs)
      if (memcmp(&r.ref, &d, 6) == 0) return &r;
    return nullptr;
  }

  bool LogIn(Conn* c, const std::string& who) {
    if (!c->fd || c->fd < 0) return false;
    if (W(c->Ask(Reg(), ++pid), 0) != 0x810C) return false;
    return W(c->Ask(::Login(who, pw), ++pid), 0) == 0x8202;
  }

  // One request, its final answer (progress answers of a running search are passed over). A
  // body shorter than 16 bytes goes out padded with zeros (the transport's least packet).
  Bytes Ask(Conn& c, const Bytes& body) {
    uint16_t id = ++pid;
    Bytes b = body;
    if (b.size() < 16) b.resize(16, 0);
    uint16_t len = uint16_t(b.size());
    Bytes p(16, 0);
    uint16_t hdr[6] = {0, 0, 0, 0x1234, id, len};
    memcpy(p.data() + 4, hdr, 12);
    p.insert(p.end(), b.begin(), b.end());
    uint16_t fh[4] = {0x0D, c.node, id, uint16_t(p.size())};
    send(c.fd, fh, 8, MSG_NOSIGNAL);
    send(c.fd, p.data(), p.size(), MSG_NOSIGNAL);
    for (;;) {
      uint16_t h[4];
      if (!c.Header(h)) return {};
      if (h[0] != 0x8D) continue;
      if (!c.Fill(h[3]) || h[3] < 16) return {};
      size_t n = std::min<size_t>(c.buf[14] | c.buf[15] << 8, h[3] - 16);
      uint16_t apid = uint16_t(c.buf[12] | c.buf[13] << 8);
      Bytes a(c.buf.begin() + 16, c.buf.begin() + 16 + n);
      c.buf.erase(c.buf.begin(), c.buf.begin() + h[3]);
      if (apid != id || W(a, 0) == saWorkSt) continue;
      return a;
    }
  }

  // The members of a hit set, read back by browsing it from its start.
  RefSet Members(Conn& c, uint16_t th, size_t* listed = nullptr) {
    Bytes ans = Ask(c, ExpPerc(int16_t(th), 0, 1000, 0, 0));
    ExpAnswer e = ParseExp(ans);
    EXPECT_TRUE(e.ok) << "set " << th << " error " << Err(ans) << " code " << std::hex << W(ans, 0) << Texts();
    RefSet s;
    for (auto& k : e.keys) s.insert(k.dref);
    if (listed) *listed = e.keys.size();
    return s;
  }

  // A search that answers a new set (rfTHONLY_BIT): the set's members, checked against its size.
  RefSet Found(Conn& c, const Bytes& req, uint16_t* th = nullptr) {
    Bytes a = Ask(c, req);
    if (Err(a) == KEY_NOT_FOUND) return {};
    EXPECT_EQ(W(a, 0), saThNew) << "error " << Err(a) << " code " << std::hex << W(a, 0);
    if (W(a, 0) != saThNew) return {};
    size_t listed = 0;
    RefSet s = Members(c, W(a, 2), &listed);
    EXPECT_EQ(size_t(L(a, 4)), listed);
    EXPECT_EQ(listed, s.size());
    if (th) *th = W(a, 2);
    return s;
  }

  // A search of the generated authors by name (a prefix of the name index).
  static Bytes ByName() {
    find_key_rec_builder b(0, fk::flags::And);
    b.push_back(key_entry(SZEMNEV, Own("Vkqszerzo(")));
    return b.bytes();
  }

  static MKey Text(int index, const std::string& ascii, MKey::Kind k = MKey::Exact, const std::string& hi = "") {
    MKey m;
    m.kind = k;
    m.index = index;
    m.lo = OwnPattern(ascii);
    m.hi = Own(hi);
    return m;
  }
  static MKey RefKey(int index, const TDref& d) {
    MKey m;
    m.kind = MKey::Ref;
    m.index = index;
    m.ref = d;
    return m;
  }
};

// Exact, truncated, pattern and interval searches in the word, year, number and ISBN indexes,
// over the catalogue's and the generated records, each compared with the model; the keys are built
// with the request builders from the user's search texts.
TEST_F(KeySearchTcp, SingleKeySearchesMatchTheModel) {
  Conn a;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &a)) << Texts();
  ASSERT_TRUE(LogIn(&a, "bela")) << Texts();

  struct Case {
    int index;
    const char* text;  // the user's search text (builder conventions)
    MKey key;
  };
  MKey num;
  num.kind = MKey::Number;
  num.index = EVSZAM;
  num.nlo = 1950;
  num.nhi = 1999;
  MKey numOpen = num;
  numOpen.nlo = 2058;
  numOpen.nhi = 0xFFFFFFFFll;
  const Case cases[] = {
      {SZAVAK, "vkqalma", Text(SZAVAK, "vkqalma")},
      {SZAVAK, "VkqBarack", Text(SZAVAK, "VkqBarack")},
      {SZAVAK, "vkqepervkqfuge", Text(SZAVAK, "vkqepervkqfuge")},
      {SZAVAK, "opera", Text(SZAVAK, "opera")},
      {SZAVAK, "the", Text(SZAVAK, "the")},
      {SZAVAK, "vkqb(", Text(SZAVAK, "vkqb", MKey::Prefix)},
      {SZAVAK, "oper(", Text(SZAVAK, "oper", MKey::Prefix)},
      {SZAVAK, "vkq(a", Text(SZAVAK, "vkq\x1A" "a", MKey::Pattern)},
      {SZAVAK, "(ma", Text(SZAVAK, "\x1Ama", MKey::Pattern)},
      {SZAVAK, "vkqzzz", Text(SZAVAK, "vkqzzz")},
      {EV, "2053;;2057", Text(EV, "2053", MKey::Interval, "2057")},
      {EV, "2060;;", Text(EV, "2060", MKey::Interval)},
      {EV, "1990;;2000", Text(EV, "1990", MKey::Interval, "2000")},
      {EVSZAM, "1950;;1999", num},
      {EVSZAM, "2058;;", numOpen},
      {ISBN, "9789000000121", Text(ISBN, "9789000000121")},
      {ISBN, "97987777(", Text(ISBN, "97987777", MKey::Prefix)},
      {ISBN, "8203180566", Text(ISBN, "8203180566")},
  };
  size_t nonEmpty = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + c.text);
    find_key_rec_builder b(0, fk::flags::And);
    b.push_back(key_entry(c.index, Own(c.text)));
    RefSet want = model.Hits(c.key);
    RefSet got = Found(a, b.bytes());
    EXPECT_EQ(Show(got), Show(want));
    nonEmpty += !want.empty();
  }
  EXPECT_GE(nonEmpty, 14u) << "the cases should find something";

  // Catalogue words with accents, in other cases and without them: matched as the collation
  // tables weigh them.
  // (UTF-8: "vitéz", "VITÉZ", "vitez", "jános(", "JANOS(", "følgesvenn", "folgesvenn")
  const char* accented[] = {"vit\xc3\xa9z", "VIT\xc3\x89Z",   "vitez",     "j\xc3\xa1nos(",
                            "JANOS(",      "f\xc3\xb8lgesvenn", "folgesvenn"};
  for (size_t i = 0; i < 7; ++i) {
    const char* t = accented[i];
    SCOPED_TRACE(t);
    std::string text = t;
    MKey k;
    k.index = SZAVAK;
    if (text.back() == '(') {
      k.kind = MKey::Prefix;
      text.pop_back();
    }
    k.lo = OwnUtf8(text);
    find_key_rec_builder b(0, fk::flags::And);
    b.push_back(key_entry(SZAVAK, OwnUtf8(t)));
    RefSet want = model.Hits(k);
    EXPECT_EQ(Show(Found(a, b.bytes())), Show(want));
    if (i == 0 || i == 3 || i == 5) {
      EXPECT_FALSE(want.empty());
    }
  }

  // The same prefix by bit 15 of the index number: the same set.
  find_key_rec_builder b(0, fk::flags::And);
  b.push_back(key_entry(SZAVAK | 0x8000, Own("vkqb")));
  EXPECT_EQ(Show(Found(a, b.bytes())), Show(model.Hits(Text(SZAVAK, "vkqb", MKey::Prefix))));
}

// AND and OR over several indexes, data-file filters, counts, the reference index and the
// connected index by reference, compared with the model.
TEST_F(KeySearchTcp, SeveralKeysFiltersCountsAndReferences) {
  Conn a;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &a)) << Texts();
  ASSERT_TRUE(LogIn(&a, "bela")) << Texts();
  auto run = [&](fk::flags::SearchType t, const std::vector<std::pair<int, std::string>>& keys,
                 std::set<unsigned> dfs = {}) {
    find_key_rec_builder b(0, t);
    for (auto& k : keys) b.push_back(key_entry(k.first, Own(k.second)));
    for (unsigned d : dfs) b.filter(d);
    return b.bytes();
  };
  const MKey alma = Text(SZAVAK, "vkqalma"), bar = Text(SZAVAK, "vkqb", MKey::Prefix),
             years = Text(EV, "2051", MKey::Interval, "2056"), cit = Text(SZAVAK, "vkqcitrom"),
             isbn = Text(ISBN, "9789000000221"), y62 = Text(EV, "2062");
  struct Case {
    const char* what;
    fk::flags::SearchType t;
    std::vector<std::pair<int, std::string>> keys;
    std::vector<MKey> mk;
    std::set<unsigned> dfs;
  };
  const Case cases[] = {
      {"and words+years", fk::flags::And, {{SZAVAK, "vkqalma"}, {EV, "2051;;2056"}}, {alma, years}, {}},
      {"and three indexes", fk::flags::And, {{SZAVAK, "vkqb("}, {EV, "2051;;2056"}, {SZAVAK, "vkqalma"}},
       {bar, years, alma}, {}},
      {"and with a missing key", fk::flags::And, {{SZAVAK, "vkqalma"}, {SZAVAK, "vkqzzz"}, {EV, "2051;;2056"}},
       {alma, Text(SZAVAK, "vkqzzz"), years}, {}},
      {"or three indexes", fk::flags::Or, {{SZAVAK, "vkqcitrom"}, {ISBN, "9789000000221"}, {EV, "2062"}},
       {cit, isbn, y62}, {}},
      {"and, volumes only", fk::flags::And, {{SZAVAK, "vkqb("}, {EV, "2051;;2056"}}, {bar, years}, {KOTET}},
      {"or, books only", fk::flags::Or, {{SZAVAK, "vkqalma"}, {SZAVAK, "vkqcitrom"}}, {alma, cit}, {DOK}},
      {"or, copies only", fk::flags::Or, {{SZAVAK, "vkqalma"}}, {alma}, {PELDANY}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefSet want = c.t == fk::flags::And ? model.And(c.mk, c.dfs) : model.Or(c.mk, c.dfs);
    EXPECT_EQ(Show(Found(a, run(c.t, c.keys, c.dfs))), Show(want));
  }

  // Counts: an AND counts the smallest per-key count, an OR the largest (postings matched).
  {
    size_t na = model.Count(alma), nb = model.Count(bar), nk = model.Count(bar, {KOTET}),
           nak = model.Count(alma, {KOTET});
    ASSERT_GT(na, 0u);
    Bytes r = Ask(a, run(fk::flags::CountAnd, {{SZAVAK, "vkqalma"}, {SZAVAK, "vkqb("}}));
    EXPECT_EQ(W(r, 0), saCountKeys) << Err(r);
    EXPECT_EQ(uint32_t(L(r, 2)), std::min(na, nb));
    r = Ask(a, run(fk::flags::CountOr, {{SZAVAK, "vkqalma"}, {SZAVAK, "vkqb("}}));
    EXPECT_EQ(W(r, 0), saCountKeys) << Err(r);
    EXPECT_EQ(uint32_t(L(r, 2)), std::max(na, nb));
    r = Ask(a, run(fk::flags::CountOr, {{SZAVAK, "vkqalma"}, {SZAVAK, "vkqb("}}, {KOTET}));
    EXPECT_EQ(uint32_t(L(r, 2)), std::max(nak, nk));
    r = Ask(a, run(fk::flags::CountAnd, {{SZAVAK, "vkqzzz"}}));
    EXPECT_EQ(W(r, 0), saCountKeys) << Err(r);
    EXPECT_EQ(L(r, 2), 0);
  }

  // The reference index 37: the copies of a book; OR over two books; AND with a data file that
  // holds no copies.
  for (int i : {0, 1, 3, 4}) {
    SCOPED_TRACE("copies of book " + std::to_string(i));
    find_key_rec_builder b(0, fk::flags::And);
    key_entry e(PLDDOK, "");
    e.set_dref(CDref(books[size_t(i)]));
    b.push_back(e);
    RefSet want = model.Hits(RefKey(PLDDOK, books[size_t(i)]));
    EXPECT_EQ(want.size(), size_t(i % 4 == 0 ? 2 : i % 4 == 3 ? 0 : 1));
    EXPECT_EQ(Show(Found(a, b.bytes())), Show(want));
  }
  {
    find_key_rec_builder b(0, fk::flags::Or);
    for (int i : {0, 1}) {
      key_entry e(PLDDOK, "");
      e.set_dref(CDref(books[size_t(i)]));
      b.push_back(e);
    }
    EXPECT_EQ(Show(Found(a, b.bytes())),
              Show(model.Or({RefKey(PLDDOK, books[0]), RefKey(PLDDOK, books[1])})));
    b.filter(DOK);
    EXPECT_EQ(Show(Found(a, b.bytes())), "");
  }

  // The connected index 57 by reference: 778 and 779 carry 6-byte references; the builder's
  // reference key of a connected index (0x0F and the reference text) in a plain AND or OR.
  auto conn = [&](uint16_t code, const std::vector<int>& who) {
    find_key_rec_builder b(0, code == srFindKapcsRec || code == srFindKeyRec ? fk::flags::And : fk::flags::Or);
    for (int p : who) {
      key_entry e(SZERZO, "");
      e.set_dref(CDref(persons[size_t(p)]));
      b.push_back(e);
    }
    Bytes req = b.bytes();
    if (code == srFindKeyRec || code == srOrFindKeyRec) return req;
    req.resize(FIND_HEAD + 2 * who.size());
    req[0] = uint8_t(code), req[1] = uint8_t(code >> 8);
    for (int p : who) {
      const uint8_t* d = reinterpret_cast<const uint8_t*>(&persons[size_t(p)]);
      req.insert(req.end(), d, d + 6);
    }
    return req;
  };
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE("author " + std::to_string(p));
    RefSet want = model.Hits(RefKey(SZERZO, persons[size_t(p)]));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Show(Found(a, conn(srFindKapcsRec, {p}))), Show(want));
    EXPECT_EQ(Show(Found(a, conn(srFindKeyRec, {p}))), Show(want));
  }
  const std::vector<MKey> p01 = {RefKey(SZERZO, persons[0]), RefKey(SZERZO, persons[1])},
                          p02 = {RefKey(SZERZO, persons[0]), RefKey(SZERZO, persons[2])};
  EXPECT_EQ(Show(Found(a, conn(srOrFindKapcsRec, {0, 1}))), Show(model.Or(p01)));
  EXPECT_EQ(Show(Found(a, conn(srOrFindKeyRec, {0, 1}))), Show(model.Or(p01)));
  EXPECT_FALSE(model.And(p02).empty());
  EXPECT_EQ(Show(Found(a, conn(srFindKapcsRec, {0, 2}))), Show(model.And(p02)));
  EXPECT_EQ(Show(Found(a, conn(srFindKeyRec, {0, 2}))), Show(model.And(p02)));
}

// The answers by the format word and the limit: the first page of the set's keys
// (rfFULLTH_BIT), the new set alone (rfTHONLY_BIT), the first record with the set's number and
// size, the single record of a one-hit search without a set, "many" for a single key whose
// estimate reaches MaxNum (not for two keys), and a search of the user's own set by reference.
TEST_F(KeySearchTcp, AnswersByFormatWordAndLimit) {
  Conn a;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &a)) << Texts();
  ASSERT_TRUE(LogIn(&a, "bela")) << Texts();
  const MKey alma = Text(SZAVAK, "vkqalma");
  const RefSet want = model.Hits(alma);
  ASSERT_GE(want.size(), 5u);
  auto req = [&](uint16_t flist, uint16_t keynum, int needth, uint16_t maxnum = 0xFFFF) {
    find_key_rec_builder b(0, fk::flags::And);
    b.set_flist(flist).set_keynum(keynum).set_needth(needth).set_maxnum(maxnum);
    b.push_back(key_entry(SZAVAK, Own("vkqalma")));
    return b;
  };

  // rfFULLTH_BIT: the set's keys, all of them while the set is within MaxNum; KeyNum of them
  // (the first page) when it is larger (two keys, so that MaxNum does not refuse the search).
  Bytes r = Ask(a, req(rfFULLTH_BIT | rfNO_NEED_FORM, 3, 1).bytes());
  ExpAnswer full = ParseExp(r);
  ASSERT_TRUE(full.ok) << Err(r);
  EXPECT_GE(uint16_t(full.h.IndexFile), 1152);
  RefSet listed;
  for (auto& k : full.keys) listed.insert(k.dref);
  EXPECT_EQ(Show(listed), Show(want));
  EXPECT_EQ(full.keys.size(), want.size());
  EXPECT_EQ(Show(Members(a, uint16_t(full.h.IndexFile))), Show(want)) << "the set stays";
  find_key_rec_builder pq = req(rfFULLTH_BIT | rfNO_NEED_FORM, 3, 1, 5);
  pq.push_back(key_entry(EV, Own("2051;;2062")));
  r = Ask(a, pq.bytes());
  ExpAnswer page = ParseExp(r);
  ASSERT_TRUE(page.ok) << Err(r) << " " << std::hex << W(r, 0);
  ASSERT_EQ(page.keys.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(RefText(page.keys[i].dref), RefText(full.keys[i].dref)) << i;

  // rfTHONLY_BIT: the set and its size.
  r = Ask(a, req(rfTHONLY_BIT | rfNO_NEED_FORM, 25, 1).bytes());
  ASSERT_EQ(W(r, 0), saThNew) << Err(r);
  EXPECT_EQ(size_t(L(r, 4)), want.size());
  const uint16_t mine = W(r, 2);

  // A plain format word: the first record of the new set, with its number, size and "more".
  r = Ask(a, req(rfNO_NEED_FORM, 25, 1).bytes());
  ASSERT_EQ(W(r, 0), saRecord) << Err(r);
  const uint16_t th = W(r, 22);
  EXPECT_GE(th, 1152);
  EXPECT_EQ(size_t(L(r, 24)), want.size());
  EXPECT_TRUE(W(r, 28) & TH_NEXT) << W(r, 28);
  ExpAnswer first = ParseExp(Ask(a, ExpPerc(int16_t(th), 0, 0, 0, 0)));
  ASSERT_TRUE(first.ok);
  ASSERT_FALSE(first.keys.empty());
  EXPECT_EQ(RefText(RefAt(r, 6)), RefText(first.keys[0].dref));
  EXPECT_EQ(Show(Members(a, th)), Show(want));

  // One hit, NeedTh 0: the record itself, no set; NeedTh 1: a set of one.
  const TDref b12 = books[12];
  find_key_rec_builder one(0, fk::flags::And);
  one.set_flist(rfNO_NEED_FORM).set_needth(0);
  one.push_back(key_entry(ISBN, Own("9789000000121")));
  ASSERT_EQ(Show(model.Hits(Text(ISBN, "9789000000121"))), Show(RefSet{b12}));
  r = Ask(a, one.bytes());
  ASSERT_EQ(W(r, 0), saRecord) << Err(r);
  EXPECT_EQ(RefText(RefAt(r, 6)), RefText(b12));
  EXPECT_TRUE(W(r, 22) < 1152 || W(r, 22) == 0xFFFF) << "no set: " << W(r, 22);
  EXPECT_GT(W(r, 4), 0) << "the record's body";
  one.set_needth(1).set_flist(rfTHONLY_BIT | rfNO_NEED_FORM);
  r = Ask(a, one.bytes());
  ASSERT_EQ(W(r, 0), saThNew) << Err(r);
  EXPECT_EQ(L(r, 4), 1);
  EXPECT_EQ(Show(Members(a, W(r, 2))), Show(RefSet{b12}));

  // "Many": one key whose estimate reaches MaxNum answers the estimate with the request's code
  // and cleared slots; two keys lift MaxNum and run; an OR whose largest estimate reaches it is
  // refused.
  Bytes many = req(rfTHONLY_BIT | rfNO_NEED_FORM, 25, 1, 3).bytes();
  many[14] = 0x11, many[18] = 0x22;  // slots a client may not set
  r = Ask(a, many);
  ASSERT_EQ(W(r, 0), saManyRecs) << Err(r);
  EXPECT_EQ(W(r, 2), srFindKeyRec);
  EXPECT_GE(W(r, 8), 3);
  EXPECT_EQ(L(r, 14), 0);
  EXPECT_EQ(L(r, 18), 0);
  find_key_rec_builder two = req(rfTHONLY_BIT | rfNO_NEED_FORM, 25, 1, 3);
  two.push_back(key_entry(EV, Own("2051;;2062")));
  EXPECT_EQ(Show(Found(a, two.bytes())), Show(model.And({alma, Text(EV, "2051", MKey::Interval, "2062")})));
  find_key_rec_builder orq(0, fk::flags::Or);
  orq.set_maxnum(3).push_back(key_entry(SZAVAK, Own("vkqalma")));
  orq.push_back(key_entry(ISBN, Own("9789000000121")));
  r = Ask(a, orq.bytes());
  EXPECT_EQ(W(r, 0), saManyRecs) << Err(r);
  EXPECT_EQ(W(r, 2), srOrFindKeyRec);

  // The user's own set as an index: a search by a member's reference finds it; by another
  // reference nothing.
  for (bool member : {true, false}) {
    find_key_rec_builder s(0, fk::flags::And);
    key_entry e(mine, "");
    e.set_dref(CDref(member ? *want.begin() : b12));
    s.push_back(e);
    Bytes q = s.bytes();
    ASSERT_EQ(q.size(), FIND_HEAD + 2u + 6u);
    if (member) {
      EXPECT_EQ(Show(Found(a, q)), Show(RefSet{*want.begin()}));
    } else {
      EXPECT_EQ(Err(Ask(a, q)), KEY_NOT_FOUND);
    }
  }
}

// Browsing an index by key and by percentage, with the keys and posting counts of the model;
// browsing the index restricted to a set; index information of indexes and sets.
TEST_F(KeySearchTcp, BrowsingAndIndexInformation) {
  Conn a;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &a)) << Texts();
  ASSERT_TRUE(LogIn(&a, "bela")) << Texts();
  auto same = [&](const std::string& x, const std::string& y) { return Weights(x, model.fine) == Weights(y, model.fine); };

  // By key: one key before "vkqalma", then four from it on, each with the number of records
  // holding it.
  auto keys = model.Keys(SZAVAK);
  size_t at = 0;
  while (at < keys.size() && !same(keys[at].first, Own("vkqalma"))) ++at;
  ASSERT_LT(at, keys.size());
  ASSERT_GE(at, 1u);
  ASSERT_LE(at + 4, keys.size());
  Bytes r = Ask(a, ExpKeys(SZAVAK, 1, 4, 0, Own("vkqalma")));
  ExpAnswer e = ParseExp(r);
  ASSERT_TRUE(e.ok) << Err(r);
  EXPECT_EQ(e.h.IndexFile, SZAVAK);
  ASSERT_EQ(e.keys.size(), 5u);
  EXPECT_EQ(e.h.Index, 1);
  for (size_t i = 0; i < 5; ++i) {
    auto& m = keys[at - 1 + i];
    EXPECT_TRUE(same(e.keys[i].text, m.first)) << i;
    EXPECT_EQ(e.keys[i].keynr, m.second) << i;
  }
  // The same key's postings one by one: its records.
  r = Ask(a, ExpKeys(SZAVAK, 0, 30, 1, Own("vkqalma")));
  e = ParseExp(r);
  ASSERT_TRUE(e.ok) << Err(r);
  RefSet posted;
  for (auto& k : e.keys)
    if (same(k.text, Own("vkqalma"))) posted.insert(k.dref);
  EXPECT_EQ(Show(posted), Show(model.Hits(Text(SZAVAK, "vkqalma"))));

  // By percentage 0: the first keys of the ISBN index (a number held by two records merged).
  auto isbn = model.Keys(ISBN);
  ASSERT_GE(isbn.size(), 8u);
  r = Ask(a, ExpPerc(ISBN, 0, 8, 0, 0));
  e = ParseExp(r);
  ASSERT_TRUE(e.ok) << Err(r);
  ASSERT_EQ(e.keys.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(same(e.keys[i].text, isbn[i].first)) << i;
    EXPECT_EQ(e.keys[i].keynr, isbn[i].second) << i;
  }
  // At 100 percent: the last key is among those listed.
  e = ParseExp(Ask(a, ExpPerc(ISBN, 3, 3, 0, 10000)));
  ASSERT_TRUE(e.ok);
  ASSERT_FALSE(e.keys.empty());
  EXPECT_TRUE(e.h.Pos & IDX_BTM);
  EXPECT_TRUE(same(e.keys.back().text, isbn.back().first));

  // The connected index restricted to a set of linked records (the generated authors, found by
  // name): each author's keys (the name "x#y" also as "y x"), in order, each with the number of
  // records that name the author.
  uint16_t th = 0;
  RefSet set = Found(a, ByName(), &th);
  EXPECT_EQ(Show(set), Show(RefSet(persons.begin(), persons.end())));
  std::vector<std::pair<std::string, size_t>> counts, listed;
  for (auto& p : persons) {
    std::string name = Rec(p)->raw.at("NEV").at(0);
    size_t h = name.find('#');
    ASSERT_NE(h, std::string::npos);
    size_t n = model.Count(RefKey(SZERZO, p));
    counts.push_back({name, n});
    counts.push_back({name.substr(h + 1) + " " + name.substr(0, h), n});
  }
  r = Ask(a, ExpConnPerc(SZERZO, int16_t(th), 50));
  e = ParseExp(r);
  ASSERT_TRUE(e.ok) << Err(r);
  for (auto& k : e.keys) listed.push_back({UnicodeToUtf8(VarkonaToUnicode(k.text)), k.keynr});
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(listed, counts);

  // Index information: entries, key type and name of an index; a set's size; refusals.
  size_t entries = 0;
  for (auto& r2 : model.recs) {
    std::set<std::vector<uint16_t>> ks;
    for (auto& k : model.TextKeys(r2, ISBN)) ks.insert(Weights(k, model.fine));
    entries += ks.size();
  }
  r = Ask(a, IdxInfo(ISBN));
  ASSERT_EQ(W(r, 0), saIdxInfo) << Err(r);
  EXPECT_EQ(W(r, 2), ISBN);
  EXPECT_EQ(W(r, 4), CSTR_FLD);
  EXPECT_EQ(size_t(L(r, 6)), entries);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[10])), "ISBN");
  r = Ask(a, IdxInfo(int16_t(th)));
  ASSERT_EQ(W(r, 0), saIdxInfo) << Err(r);
  EXPECT_EQ(size_t(L(r, 6)), set.size());
  EXPECT_EQ(r[10], 0) << "a set has no name";
  for (int16_t bad : {600, 1100, 300, 511})
    EXPECT_EQ(Err(Ask(a, IdxInfo(bad))), KEY_NOT_FOUND) << bad;
}

// Another user's set is neither searched by reference, browsed, used to restrict a browse nor
// described (152), while its owner does all of these; posting and super indexes are refused.
TEST_F(KeySearchTcp, AnotherUsersSetIsRefused) {
  Conn a, b;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &a)) << Texts();
  ASSERT_TRUE(LogIn(&a, "bela")) << Texts();
  ASSERT_TRUE(b.Connect(port));
  ASSERT_TRUE(LogIn(&b, "anna")) << Texts();
  uint16_t th = 0;
  const RefSet set = Found(a, ByName(), &th);
  ASSERT_EQ(set.size(), 3u);
  find_key_rec_builder byRef(0, fk::flags::And);
  key_entry e(th, "");
  e.set_dref(CDref(*set.begin()));
  byRef.push_back(e);
  const Bytes reqs[] = {byRef.bytes(), ExpPerc(int16_t(th), 0, 10, 0, 0), ExpKeys(int16_t(th), 0, 10, 0, ""),
                        ExpConnPerc(SZERZO, int16_t(th), 10), IdxInfo(int16_t(th))};
  for (const Bytes& q : reqs) {
    SCOPED_TRACE(W(q, 0));
    Bytes r = Ask(b, q);
    EXPECT_EQ(Err(r), errThCheck) << std::hex << W(r, 0);
    r = Ask(a, q);
    EXPECT_EQ(Err(r), 0) << std::hex << W(r, 0);
  }
  EXPECT_EQ(Show(Members(a, th)), Show(set)) << "the set is unchanged";
  // The other user's own search runs.
  EXPECT_EQ(Show(Found(b, ByName())), Show(set));
  // Posting and super indexes (512-1151) as search or browse operands.
  for (int idx : {600, 1100}) {
    find_key_rec_builder q(0, fk::flags::Or);
    key_entry k(idx, "");
    k.set_dref(CDref(*set.begin()));
    q.push_back(k);
    EXPECT_EQ(Err(Ask(a, q.bytes())), KEY_NOT_FOUND) << idx;
    EXPECT_EQ(Err(Ask(a, ExpPerc(int16_t(idx), 0, 5, 0, 0))), KEY_NOT_FOUND) << idx;
  }
}

// Malformed group-3 requests are each answered 133 and the server goes on serving; internal
// codes from a connection are refused the same way.
TEST_F(KeySearchTcp, MalformedRequestsAnswered133) {
  Conn a;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &a)) << Texts();
  ASSERT_TRUE(LogIn(&a, "bela")) << Texts();
  find_key_rec_builder ok(0, fk::flags::And);
  ok.push_back(key_entry(SZAVAK, Own("vkqalma")));
  const Bytes good = ok.bytes();
  const RefSet want = model.Hits(Text(SZAVAK, "vkqalma"));

  auto with = [&](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [&](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  Bytes refKey = cut(good, FIND_HEAD + 2);
  refKey[FIND_HEAD] = PLDDOK;
  refKey.insert(refKey.end(), {1, 2, 3, 4});  // a reference key needs 6 bytes
  Bytes conn = with(refKey, 0, uint8_t(srFindKapcsRec));
  conn[FIND_HEAD] = SZERZO;
  Bytes twoKeys = with(good, 10, 2);  // the second index word is missing
  Bytes noZero = good;
  noZero.back() = Own("x")[0];  // the key runs to the end without its zero
  Bytes exp = ExpKeys(SZAVAK, 0, 5, 0, Own("vkqalma"));
  exp.back() = Own("x")[0];
  Bytes conn785 = ExpKeys(SZAVAK, 0, 5, 0, "");
  conn785[0] = uint8_t(srGetExpConnKeys);
  conn785.resize(24);  // one short of the fixed part
  Bytes big(40, 0);
  big[0] = 0x5A;
  struct Case {
    const char* what;
    Bytes body;
  } cases[] = {
      {"no keys", with(good, 10, 0)},
      {"index list past the end", with(good, 10, 40)},
      {"second key missing", twoKeys},
      {"text key without its zero", noZero},
      {"short reference key", refKey},
      {"short connected reference", conn},
      {"browse key without its zero", exp},
      {"short connected browse", conn785},
      {"continuation of a search", with(good, 0, uint8_t(xxContSearch))},
      {"internal browse", with(exp, 0, uint8_t(xxGetProjKeys))},
      {"projection search", with(good, 0, uint8_t(xxFindProjRec))},
      {"projection level search", with(good, 0, uint8_t(xxFindKeyRec))},
      {"projection connected search", with(good, 0, uint8_t(xxFindKapcsRec))},
      {"browse continuation", with(exp, 0, uint8_t(xxContExp))},
      {"obsolete code 770", with(good, 0, 0x02)},
      {"obsolete code 777", with(good, 0, 0x09)},
      {"no such code", with(big, 1, 0x03)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes r = Ask(a, c.body);
    EXPECT_EQ(Err(r), errInvSerReq) << std::hex << W(r, 0);
  }
  // Still serving, with the right answer.
  EXPECT_EQ(Show(Found(a, good)), Show(want));
  Conn c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(LogIn(&c, "anna"));
}

// The request builders' bytes: a find request laid out field by field, and the request tool's
// output for the same and for a request with data files, limits and an interval.
TEST_F(KeySearchTcp, BuilderBytesMatchTheLayoutAndTheTool) {
  std::string own = Own("vkqalma");
  Bytes layout = {0x01, 0x03, 0x00, 0x00, 0xFF, 0x11, 0x04, 0x00, 0xFF, 0xFF, 0x01, 0x01, 0xFF, 0xFF};
  layout.resize(22, 0);                     // Ptr, Ptr2
  layout.push_back(0xFF);                   // no data file
  layout.resize(60, 0);                     // the rest of the data-file list
  layout.insert(layout.end(), {0x19, 0x00, 0x32, 0x00});  // KeyNum 25, index 50
  layout.insert(layout.end(), own.begin(), own.end());
  layout.push_back(0);
  find_key_rec_builder b(0, fk::flags::And);
  b.push_back(key_entry(SZAVAK, own));
  EXPECT_EQ(Hex(b.bytes()), Hex(layout));
  auto tool = [&](const std::string& args) {
    fs::path out = dir / "req.txt";
    EXPECT_EQ(Sh(bin + "/reqbuild --wqm " + (db / "wqm" / "dbdescx.wqm").string() + " " + args + " >" +
                 out.string()),
              0)
        << args;
    std::string s = ReadAllText(out);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  EXPECT_EQ(tool("find and 50:vkqalma"), Hex(layout));
  find_key_rec_builder c(0, fk::flags::CountOr);
  c.set_maxnum(10).filter(KOTET).filter(DOK);
  c.push_back(key_entry(SZAVAK | 0x8000, Own("vkqb")));
  c.push_back(key_entry(EV, Own("2051;;2056")));
  c.push_back(key_entry(ISBN, Own("978-9-0000-0012-1")));
  EXPECT_EQ(tool("find countor --maxnum 10 --df 49 --df 48 32818:vkqb '49:2051;;2056' 62:978-9-0000-0012-1"),
            Hex(c.bytes()));
  Bytes cb = c.bytes();
  EXPECT_EQ(W(cb, 0), srOrCountKeys);
  EXPECT_EQ(W(cb, 8), 10);
  EXPECT_EQ(cb[10], 3);
  EXPECT_EQ(cb[22], DOK);  // the data files in ascending order, then 255
  EXPECT_EQ(cb[23], KOTET);
  EXPECT_EQ(cb[24], 0xFF);
  EXPECT_EQ(W(cb, FIND_HEAD), SZAVAK | 0x8000);
  EXPECT_EQ(W(cb, FIND_HEAD + 2), EV);
  EXPECT_EQ(W(cb, FIND_HEAD + 4), ISBN);
}

// Searches that walk much of an index while another client keeps the server busy: whether the
// server runs them in one go or in slices (progress answers first), each answers the model's set.
TEST_F(KeySearchTcp, LongSearchesBesideAnotherClient) {
  Conn a, b;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &a)) << Texts();
  ASSERT_TRUE(LogIn(&a, "bela")) << Texts();
  ASSERT_TRUE(b.Connect(port));
  ASSERT_TRUE(LogIn(&b, "anna")) << Texts();
  struct Case {
    fk::flags::SearchType t;
    std::vector<std::string> keys;  // word-index search texts
    std::vector<MKey> mk;
  } cases[] = {
      {fk::flags::And, {"(a("}, {Text(SZAVAK, "\x1A" "a\x1A", MKey::Pattern)}},
      {fk::flags::Or, {"(e(", "vkq("}, {Text(SZAVAK, "\x1A" "e\x1A", MKey::Pattern), Text(SZAVAK, "vkq", MKey::Prefix)}},
      {fk::flags::And, {"(o(", "(n("}, {Text(SZAVAK, "\x1A" "o\x1A", MKey::Pattern), Text(SZAVAK, "\x1A" "n\x1A", MKey::Pattern)}},
  };
  int progress = 0;
  for (auto& c : cases) {
    find_key_rec_builder q(0, c.t);
    for (auto& k : c.keys) q.push_back(key_entry(SZAVAK, Own(k)));
    // The request goes out, then the other client's requests, then the answers are read.
    uint16_t id = ++pid;
    Bytes body = q.bytes();
    Bytes p(16, 0);
    uint16_t hdr[6] = {0, 0, 0, 0x1234, id, uint16_t(body.size())};
    memcpy(p.data() + 4, hdr, 12);
    p.insert(p.end(), body.begin(), body.end());
    uint16_t fh[4] = {0x0D, a.node, id, uint16_t(p.size())};
    send(a.fd, fh, 8, MSG_NOSIGNAL);
    send(a.fd, p.data(), p.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(W(Ask(b, IdxInfo(SZAVAK)), 0), saIdxInfo);
    Bytes ans;
    for (;;) {
      uint16_t h[4];
      ASSERT_TRUE(a.Header(h));
      if (h[0] != 0x8D) continue;
      ASSERT_TRUE(a.Fill(h[3]));
      size_t n = std::min<size_t>(a.buf[14] | a.buf[15] << 8, h[3] - 16);
      Bytes x(a.buf.begin() + 16, a.buf.begin() + 16 + n);
      a.buf.erase(a.buf.begin(), a.buf.begin() + h[3]);
      if (W(x, 0) == saWorkSt) {
        ++progress;
        continue;
      }
      ans = x;
      break;
    }
    ASSERT_EQ(W(ans, 0), saThNew) << Err(ans);
    RefSet want = c.t == fk::flags::And ? model.And(c.mk) : model.Or(c.mk);
    EXPECT_GT(want.size(), 10u);
    EXPECT_EQ(size_t(L(ans, 4)), want.size());
    EXPECT_EQ(Show(Members(a, W(ans, 2))), Show(want));
  }
  RecordProperty("progress_answers", progress);
}
