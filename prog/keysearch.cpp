// Key search (keysearch.h): request check, key preparation, estimates and the walk of each key's
// postings over the index engine.
#include "keysearch.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>

#include "browsetext.h"
#include "dbdesc.h"
#include "dispstr.h"
#include "drefkey.h"
#include "ndx.h"
#include "ndxbrowse.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvunicode.h"
#include "srchpck.h"

namespace {

enum : int { WALK_YIELD = -1 };
enum : int { CK_PAST = 0, CK_MATCH = 1, CK_SKIP = 2 };
constexpr int RF_MAIN_FIELD = 510;

bool IsRefType(uint16_t kt) { return (kt & 0x7F00) == 0x0A00 || kt == VDREF_FLD; }

// The key type of an index number: the description's for indexes, the set header's for hit sets;
// 0 when neither is known.
uint16_t KeyTypeOf(int id) {
  if (id < POSTING_ID) {
    PNdxDesc n = Dbase_NdxDesc(DbaseInfo, id);
    return n ? n->KeyType : 0;
  }
  if (id >= SPECNDX_ID) {
    INDEXFILE idx;
    if (prepare_ndx_ptr(id, &idx) == 0) return idx.ch.ktype;
  }
  return 0;
}

bool IsConnectedId(int id) {
  if (id >= POSTING_ID) return false;
  PNdxDesc n = Dbase_NdxDesc(DbaseInfo, id);
  return n && (n->Status & NDX_kapcsolodo);
}

bool ConnCommand(uint16_t code) { return code == srFindKapcsRec || code == srOrFindKapcsRec; }

// At most n own-set characters (0x03 and its byte are one character).
std::string CutChars(const std::string& s, size_t n) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    i += (uint8_t(s[i]) == 0x03 && i + 1 < s.size()) ? 2 : 1;
    chars++;
  }
  return s.substr(0, i);
}

// The connected-index key of a linked record: its main-field text (121 characters at most), a
// zero and its reference.
std::string ConnectedKey(const TDref& d) {
  char* s = MakeDrefFString(&d, TFormaNum(RF_MAIN_FIELD));
  std::string t = s ? CutChars(s, NDX_MAX_CONNKEY) : std::string();
  free(s);
  t.push_back('\0');
  t.append(reinterpret_cast<const char*>(&d), sizeof d);
  return t;
}

// ---- Request reading ----------------------------------------------------------------------------

bool ClientCode(uint16_t code) {
  return code == srFindKeyRec || code == srOrFindKeyRec || code == srFindKapcsRec ||
         code == srOrFindKapcsRec || code == srCountKeys || code == srOrCountKeys;
}

// Whether key `word` of a request of `code` is a 6-byte reference (on the wire) rather than a text.
bool RefKeyOf(uint16_t code, uint16_t word) {
  return ConnCommand(code) || IsRefType(KeyTypeOf(word & 0x7FFF));
}

int ParseAs(const uint8_t* body, size_t len, uint16_t code, TFindRequest* q) {
  if (!body || len < FIND_HEAD || !ClientCode(code)) return errInvSerReq;
  TFindKeyRec h;
  std::memcpy(&h, body, sizeof h);
  unsigned num = h.Num;
  if (num < 1 || FIND_HEAD + 2 * size_t(num) > len) return errInvSerReq;
  q->code = code;
  q->maxnum = h.MaxNum;
  std::memcpy(q->dfile, h.Dfile, sizeof q->dfile);
  q->keys.resize(num);
  size_t off = FIND_HEAD + 2 * size_t(num);
  for (unsigned i = 0; i < num; i++) {
    TFindReqKey& k = q->keys[i];
    std::memcpy(&k.index, body + FIND_HEAD + 2 * i, 2);
    k.is_ref = RefKeyOf(code, k.index);
    if (k.is_ref) {
      if (off + sizeof(TDref) > len) return errInvSerReq;
      std::memcpy(&k.ref, body + off, sizeof(TDref));
      k.text.clear();
      off += sizeof(TDref);
    } else {
      if (off >= len) return errInvSerReq;
      const void* z = std::memchr(body + off, 0, len - off);
      if (!z) return errInvSerReq;
      size_t l = size_t(static_cast<const uint8_t*>(z) - (body + off));
      k.text.assign(reinterpret_cast<const char*>(body + off), l);
      off += l + 1;
    }
  }
  return 0;
}

// The checks of a typed request: what its wire form could not carry is refused as that form's
// reader refuses a body it cannot read.
int CheckRequest(const TFindRequest& q) {
  if (!ClientCode(q.code) || q.keys.empty() || q.keys.size() > 255) return errInvSerReq;
  for (const TFindReqKey& k : q.keys) {
    if (k.is_ref != RefKeyOf(q.code, k.index)) return errInvSerReq;
    if (!k.is_ref && k.text.find('\0') != std::string::npos) return errInvSerReq;
  }
  return 0;
}

// Prepares a key: its kind and bounds, references turned into connected keys.
void Prepare(uint16_t code, const TFindReqKey& rk, TFindKey* k) {
  uint16_t w = rk.index;
  k->index = w & 0x7FFF;
  k->trunc = (w & 0x8000) != 0;
  k->connected = IsConnectedId(k->index) || ConnCommand(code);
  if (rk.is_ref) {
    if (ConnCommand(code) && IsConnectedId(k->index)) {
      k->lo = ConnectedKey(rk.ref);
    } else {
      k->refkey = true;
      k->lo.assign(reinterpret_cast<const char*>(&rk.ref), sizeof rk.ref);
    }
    return;
  }
  const std::string& raw = rk.text;
  if (k->connected && !raw.empty() && uint8_t(raw[0]) == SDREF_BEGIN_CH) {
    TDref d;
    if (DrefOfKeyText(raw.substr(1), &d)) {
      k->lo = ConnectedKey(d);
      return;
    }
  }
  size_t iv = raw.find(char(INTV_CH));
  size_t tr = raw.find(char(CSONK_CH));
  size_t first_end = iv == std::string::npos ? raw.size() : iv;
  if (tr != std::string::npos && tr < first_end && tr + 1 != first_end) {
    k->mode = 2;
    k->lo = raw;
    return;
  }
  if (iv != std::string::npos) {
    k->mode = 1;
    k->lo = raw.substr(0, iv);
    k->hi = raw.substr(iv + 1);
    k->has_hi = !k->hi.empty();
    if (!k->lo.empty() && uint8_t(k->lo.back()) == CSONK_CH) {
      k->lo.pop_back();
      k->trunc = true;
    }
    return;
  }
  k->lo = raw;
  if (!k->lo.empty() && uint8_t(k->lo.back()) == CSONK_CH) {
    k->lo.pop_back();
    k->trunc = true;
  }
}

// The position of a walk between slices: the key part of the last entry and how many entries of
// that key part the walk has passed; on a resumption, the entries to pass over again.
struct TWalkPos {
  std::string last_key;
  uint32_t same = 0;
  std::string resume_key;
  uint32_t resume_skip = 0;
  bool seen_resume = false;
};

// ---- Comparison ---------------------------------------------------------------------------------

class KeyWalk {
 public:
  explicit KeyWalk(const TFindKey& k) : k_(k) {}
  // Opens the index; false when it cannot be, with damage() set when the page that holds its
  // header was refused (no keys to answer "no hits" with).
  bool Open() {
    int e = prepare_ndx_ptr(k_.index, &idx_);
    if (ndx_page_refused(e)) damage_ = e;
    return e == 0;
  }
  INDEXFILE& idx() { return idx_; }
  uint16_t ktype() const { return idx_.ch.ktype; }
  bool AllKeys() const;
  // Places the cursor on the first candidate, whose entry the walk takes first (false: no
  // candidate, or damage()); with CountLists, just before it.
  bool Position();
  // Places the cursor just before the first candidate (false: no candidate).
  bool PositionBefore();
  // Places the cursor for a walk that yielded after the entries st counted (false: none left, or
  // damage()).
  bool Resume(TWalkPos* st);
  // The index's error that stopped a positioning (a page refused by its layout check, a chain
  // cut short): not "no candidate", which would answer an empty result over a damaged index.
  int damage() const { return damage_; }
  void MakeKeys();
  int Comp(const char* key) const;
  // Whether the walk may hand over each key's postings as one count (CountLists).
  bool ListsCountable() const { return ndx_has_posting(idx_.ch) && !ndx_is_connected(idx_.ch); }
  // The walk visits the key items alone and hands each over with its count of postings (a list's
  // count, or 1), for a count that reads no posting's reference; set before it is positioned,
  // which is then PositionBefore (or Resume).
  void CountLists() { lists_ = true; }
  // Collects the matching postings (data-file filter applied by the caller): take(dref, n) with
  // n 1, or a whole list's count (CountLists; the dref is then not a posting's). over() is asked
  // after every entry: non-zero ends the slice (WALK_YIELD, the position kept in st).
  template <class F>
  int Walk(F take, const std::function<int()>& over, TWalkPos* st);

 private:
  bool Seek(char* k, uint8_t* d, bool* at);
  // Keeps e, an index call's error, as the walk's damage unless it says the keys end there.
  void Note(int e) {
    if (e != KEY_NOTEX_ERR && e != DREF_NOTEX_ERR) damage_ = e;
  }
  std::string Text(const char* key) const;
  int CompText(const char* key) const;
  int CompValue(const char* key) const;

  const TFindKey& k_;
  INDEXFILE idx_;
  char lokey_[NDX_MAX_KEYPART + 8] = {};
  char hikey_[NDX_MAX_KEYPART + 8] = {};
  bool lists_ = false;  // CountLists
  int damage_ = 0;
  // The entry the cursor stands on that the walk has not taken yet (Position).
  bool held_ = false;
  char held_key_[NDX_MAX_KEYPART + 8] = {};
  uint8_t held_d_[NDX_MAX_DATA] = {};
};

bool KeyWalk::AllKeys() const {
  uint16_t kt = ktype();
  bool textlike = kt == CSTR_FLD || (kt & 0x7F00) == VBUFF_FLD || kt == DATE_FLD;
  if (k_.trunc && !textlike) return true;
  if (k_.mode == 2 && !k_.lo.empty() && uint8_t(k_.lo[0]) == CSONK_CH) return true;
  if (k_.trunc && k_.lo.empty() && !k_.has_hi) return true;
  return false;
}

std::string KeyWalk::Text(const char* key) const {
  if (ktype() == DATE_FLD) {
    int32_t v;
    std::memcpy(&v, key, 4);
    DATETOSTRCTX ctx;
    return browsetext::OwnIso(DateToStr_r(v, &ctx));
  }
  return std::string(key);
}

// Whether text key is the search text s byte for byte, every byte a plain character (code from
// 30). The comparison weighs such a character by its table alone, the same in both texts, so the
// two are equal under every table, whole or as a prefix.
bool SamePlainText(const std::string& s, const char* key) {
  for (size_t i = 0; i < s.size(); i++)
    if (key[i] != s[i] || uint8_t(s[i]) < 30) return false;
  return key[s.size()] == 0;
}

int KeyWalk::CompText(const char* key) const {
  if (k_.mode == 0 && ktype() == CSTR_FLD && SamePlainText(k_.lo, key)) return CK_MATCH;
  std::string date;  // a date key's text
  if (ktype() == DATE_FLD) date = Text(key);
  const char* s = ktype() == DATE_FLD ? date.c_str() : key;
  int ct = idx_.ch.ctbl_no;
  int coarse = ct == -1 ? -1 : KERES_TBL;
  int fine = ct == -1 ? -1 : PRECKERES_TBL;
  auto cmp = [&](const std::string& a, int tbl, bool prefix) {
    return ndxSCT(a.c_str(), s, tbl, ct, prefix);
  };
  switch (k_.mode) {
    case 0:
      if (cmp(k_.lo, coarse, k_.trunc) != 0) return CK_PAST;
      if (ct == -1 || cmp(k_.lo, fine, k_.trunc) == 0) return CK_MATCH;
      return CK_SKIP;
    case 1: {
      if (cmp(k_.lo, coarse, false) > 0) return CK_SKIP;  // below the lower bound
      if (k_.has_hi && cmp(k_.hi, coarse, k_.trunc) < 0) return CK_PAST;
      bool in = cmp(k_.lo, fine, false) <= 0 && (!k_.has_hi || cmp(k_.hi, fine, k_.trunc) >= 0);
      return ct == -1 || in ? CK_MATCH : CK_SKIP;
    }
    default: {
      if (str_match(s, k_.lo.c_str(), fine, ct)) return CK_MATCH;
      std::string head = k_.lo.substr(0, k_.lo.find(char(CSONK_CH)));
      if (!head.empty() && cmp(head, coarse, true) < 0) return CK_PAST;
      return CK_SKIP;
    }
  }
}

int KeyWalk::CompValue(const char* key) const {
  int lo = comp_keys(&idx_, key, lokey_, 0);
  if (k_.mode == 0) return lo == 0 ? CK_MATCH : (lo > 0 ? CK_PAST : CK_SKIP);
  if (lo < 0) return CK_SKIP;
  if (k_.has_hi && comp_keys(&idx_, key, hikey_, 0) > 0) return CK_PAST;
  return CK_MATCH;
}

int KeyWalk::Comp(const char* key) const {
  if (AllKeys() && k_.mode != 2) return CK_MATCH;
  uint16_t kt = ktype();
  if (k_.connected && kt == CSTR_FLD && !k_.lo.empty() && k_.lo.find('\0') != std::string::npos) {
    // (text, 0, reference): the same text and the same reference.
    // (Entries of the same text and other owners come first: skipped.)
    size_t tl = std::strlen(key);
    if (k_.lo.size() != tl + 1 + 6 || std::memcmp(key, k_.lo.data(), tl) != 0) return CK_PAST;
    return std::memcmp(key + tl + 1, k_.lo.data() + tl + 1, 6) == 0 ? CK_MATCH : CK_SKIP;
  }
  if (kt == CSTR_FLD || kt == DATE_FLD) return CompText(key);
  if (IsRefType(kt)) {
    int lo = std::memcmp(key, k_.lo.data(), 6);
    if (k_.mode == 0) return lo == 0 ? CK_MATCH : CK_PAST;
    return CompValue(key);
  }
  switch (kt) {
    case BYTE_FLD:
    case CHAR_FLD:
    case INT_FLD:
    case WORD_FLD:
    case LONG_FLD:
    case DWORD_FLD: return CompValue(key);
    case FLOAT_FLD:
    case DOUBLE_FLD: return CK_PAST;
    default: break;
  }
  if ((kt & 0x7F00) == VBUFF_FLD) {
    size_t n = kt & 0xFF;
    size_t l = std::min(n, k_.lo.size());
    return std::memcmp(key, k_.lo.data(), l) == 0 ? CK_MATCH : CK_PAST;
  }
  return CK_MATCH;
}

// The search keys of the comparisons (the lower and upper bound as the index stores keys).
void KeyWalk::MakeKeys() {
  uint16_t kt = ktype();
  // The text followed by 16 zero bytes, as the key maker reads it (on the stack when it fits).
  char small[NDX_MAX_KEYPART + 32] = {};
  std::string large;
  const char* text = small;
  if (k_.lo.size() + 16 <= sizeof small) {
    std::memcpy(small, k_.lo.data(), k_.lo.size());
  } else {
    large = k_.lo;
    large.resize(large.size() + 16, '\0');
    text = large.c_str();
  }
  if (k_.connected && kt == CSTR_FLD && k_.lo.find('\0') != std::string::npos) {
    std::memcpy(lokey_, k_.lo.data(), std::min<size_t>(k_.lo.size(), sizeof lokey_));
  } else if (IsRefType(kt) || kt == CSTR_FLD || (kt & 0x7F00) == VBUFF_FLD) {
    const char* mask = k_.mode == 2 ? k_.lo.c_str() : nullptr;
    create_key(&idx_, text, lokey_, mask);
  } else {
    // Numbers and dates are written in the own set: read them as ISO-8859-2 digits.
    std::string l = browsetext::IsoOfOwn(k_.lo), h = browsetext::IsoOfOwn(k_.hi);
    l.resize(l.size() + 16, '\0');
    h.resize(h.size() + 16, '\0');
    create_key(&idx_, l.c_str(), lokey_, nullptr);
    if (k_.has_hi) create_key(&idx_, h.c_str(), hikey_, nullptr);
  }
}

// A number search text (ISO-8859-2 digits, an optional sign) that the key type can hold. A
// longer number names no key: read as the index reads it, it would wrap to an unrelated value.
bool NumberFits(const std::string& iso, uint16_t kt) {
  size_t i = 0;
  while (i < iso.size() && iso[i] == ' ') i++;
  bool neg = i < iso.size() && (iso[i] == '-' || iso[i] == '+') && iso[i++] == '-';
  uint64_t v = 0;
  for (; i < iso.size() && iso[i] >= '0' && iso[i] <= '9'; i++) {
    v = v * 10 + unsigned(iso[i] - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  bool wide = kt == LONG_FLD || kt == DWORD_FLD;
  return neg ? v <= (wide ? 0x80000000ull : 0x8000ull) : v <= (wide ? 0xFFFFFFFFull : 0xFFFFull);
}

// Finds the first candidate (false: none). *at: the cursor stands on it and k and d hold its key
// part and data; else the cursor is cleared and the walk begins at the very first entry.
bool KeyWalk::Seek(char* k, uint8_t* d, bool* at) {
  clearkey(&idx_);
  *at = false;
  uint16_t kt = ktype();
  if (AllKeys() || (k_.refkey && k_.trunc)) return true;  // from the very first entry
  switch (kt) {
    case BYTE_FLD:
    case CHAR_FLD:
    case INT_FLD:
    case WORD_FLD:
    case LONG_FLD:
    case DWORD_FLD:
      if (!NumberFits(browsetext::IsoOfOwn(k_.lo), kt) ||
          (k_.has_hi && !NumberFits(browsetext::IsoOfOwn(k_.hi), kt)))
        return false;
      break;
    default: break;
  }
  MakeKeys();
  if (kt == CSTR_FLD && lokey_[0] == 0 && !(k_.connected && k_.lo.find('\0') != std::string::npos))
    return true;  // an empty search text: from the first entry
  std::memcpy(k, lokey_, sizeof lokey_);
  if (int e = searchkey(&idx_, d, k)) {
    Note(e);
    return false;
  }
  *at = true;
  return true;
}

bool KeyWalk::Position() {
  char k[NDX_MAX_KEYPART + 8];
  uint8_t d[NDX_MAX_DATA] = {};
  bool at = false;
  held_ = false;
  // With CountLists the entry found is a posting: the walk steps onto its key item instead.
  if (lists_) return PositionBefore();
  if (!Seek(k, d, &at)) return false;
  if (at) {
    // The walk takes the found entry as a step onto it would give it: the key part alone.
    held_ = true;
    std::memset(held_key_, 0, sizeof held_key_);
    std::memcpy(held_key_, k, size_t(std::max(ndx_keypart_len(&idx_, k), 0)));
    std::memcpy(held_d_, d, sizeof held_d_);
  }
  return true;
}

bool KeyWalk::PositionBefore() {
  char k[NDX_MAX_KEYPART + 8];
  uint8_t d[NDX_MAX_DATA] = {};
  bool at = false;
  if (!Seek(k, d, &at)) return false;
  if (!at) return true;
  // One step back, so that a step forward lands on the found entry (none before it: the walk
  // begins at the very first entry).
  INDEXFILE c = idx_;
  if (int e = nextprev_exp(&c, d, nullptr, k, 0, -1)) {
    Note(e);
    clearkey(&idx_);
  } else {
    idx_ = c;
  }
  idx_.pos_token = 0;
  return damage_ == 0;
}

bool KeyWalk::Resume(TWalkPos* st) {
  if (!(AllKeys() || (k_.refkey && k_.trunc))) MakeKeys();
  st->resume_key = st->last_key;
  st->resume_skip = st->same;
  st->last_key.clear();
  st->same = 0;
  st->seen_resume = false;
  clearkey(&idx_);
  char k[NDX_MAX_KEYPART + 8] = {};
  std::memcpy(k, st->resume_key.data(), std::min(st->resume_key.size(), sizeof k));
  uint8_t d[NDX_MAX_DATA] = {};
  if (int e = searchkey(&idx_, d, k)) {
    Note(e);
    return false;
  }
  INDEXFILE c = idx_;
  if (int e = nextprev_exp(&c, d, nullptr, k, 0, -1)) {
    Note(e);
    clearkey(&idx_);
  } else {
    idx_ = c;
  }
  idx_.pos_token = 0;
  return damage_ == 0;
}

// The key part of the entry a step forward would take when that entry is the next item of the
// cursor's leaf (the step's own shortcut: no child to descend into, no edge to climb from), read
// in the page without moving the cursor; null when the step must find it. Not for an index with
// postings, whose step goes on within the current key's list first.
const char* NextOnLeaf(INDEXFILE* idx) {
  if (idx->pp <= 0 || ndx_has_posting(idx->ch)) return nullptr;
  const SEARCHSTEP& st = idx->path[idx->pp];
  uint32_t p = st.pptr;
  ACT_PAGE ap;
  if (readpage(idx, &p, &ap, nullptr, nullptr, 0) != 0) return nullptr;
  if (st.item_no < 1 || st.item_no >= ap.page->items ||
      prepare_go_ptr(idx, ap.page, st.item_no - 1) != 0)
    return nullptr;
  const char* k;
  return prepare_key_dref_ptr(idx, ap.page, st.item_no, &k, nullptr) ? k : nullptr;
}

template <class F>
int KeyWalk::Walk(F take, const std::function<int()>& over, TWalkPos* st) {
  bool comp_known = false;
  int comp = CK_SKIP;
  bool after_held = false;
  for (;;) {
    char key[NDX_MAX_KEYPART + 8] = {};
    uint8_t d[NDX_MAX_DATA] = {};
    if (held_) {
      held_ = false;
      after_held = true;
      std::memcpy(key, held_key_, sizeof key);
      std::memcpy(d, held_d_, sizeof d);
    } else {
      // After the entry the positioning found, the next one is first looked at where it lies: a
      // key with one entry (an identifier) then ends its walk without a step.
      if (after_held) {
        after_held = false;
        const char* next = NextOnLeaf(&idx_);
        if (next && Comp(next) == CK_PAST) return 0;
      }
      int e = nextprev_exp(&idx_, d, nullptr, key, lists_ ? 0 : 1, 1);
      if (e == KEY_NOTEX_ERR) return 0;
      if (e) return e;
    }
    // The entries of one key part are counted, so that a resumed walk passes over those an
    // earlier slice took (they stand first among the entries of that key part).
    int kl = std::max(ndx_keypart_len(&idx_, key), 0);
    if (st->last_key.size() == size_t(kl) &&
        std::memcmp(st->last_key.data(), key, size_t(kl)) == 0) {
      st->same++;
    } else {
      st->last_key.assign(key, size_t(kl));
      st->same = 1;
      comp_known = false;
    }
    bool at_resume = st->resume_skip && st->last_key == st->resume_key;
    if (at_resume) st->seen_resume = true;
    if (at_resume && st->same <= st->resume_skip) continue;  // taken before the yield
    // The comparison reads the key part alone: the entries of one key part share its outcome.
    if (!comp_known) {
      comp = Comp(key);
      comp_known = true;
    }
    int c = comp;
    if (c == CK_PAST) return 0;
    if (c == CK_MATCH) {
      TDref r;
      std::memcpy(&r, d, sizeof r);
      if (!take(r, lists_ ? chain_len(&idx_, d) : 1u)) return 0;
    }
    // A resumed walk yields again only once it is past its saved position (entries before it,
    // which a connected index's positioning revisits, would place it there again).
    bool may_yield = !st->resume_skip || st->seen_resume;
    if (may_yield && over && over()) return WALK_YIELD;
  }
}

}  // namespace

bool SzamolosMuvelet(uint16_t c) { return c == srCountKeys || c == srOrCountKeys; }
bool EseltMuvelet(uint16_t c) {
  return c == srFindKeyRec || c == xxFindProjRec || c == srFindKapcsRec || c == srCountKeys;
}
bool VagyoltMuvelet(uint16_t c) {
  return c == srOrFindKeyRec || c == srOrFindKapcsRec || c == xxFindKeyRec || c == xxFindKapcsRec ||
         c == srOrCountKeys;
}

int FindParseRequest(const uint8_t* body, size_t len, TFindRequest* out) {
  if (!body || len < FIND_HEAD) return errInvSerReq;
  uint16_t code;
  std::memcpy(&code, body, 2);
  return ParseAs(body, len, code, out);
}

int FindParseRequestAs(const uint8_t* body, size_t len, uint16_t code, TFindRequest* out) {
  return ParseAs(body, len, code, out);
}

bool FindKeyIsRef(uint16_t code, uint16_t index) {
  return ClientCode(code) && RefKeyOf(code, index);
}

uint64_t SimilarTo(const TFindKey& k) {
  KeyWalk w(k);
  if (!w.Open()) return 0;
  INDEXFILE& idx = w.idx();
  if (w.AllKeys() || (k.refkey && k.trunc)) return idx.ch.noofrefs;
  if (!w.PositionBefore()) return 0;
  // The cursor on the first candidate.
  {
    char key[NDX_MAX_KEYPART + 8] = {};
    uint8_t d[NDX_MAX_DATA] = {};
    if (nextprev_exp(&idx, d, nullptr, key, 0, 1) != 0) return 0;
    if (w.Comp(key) == CK_PAST) return 0;
  }
  uint64_t sum = 0;
  int depth = idx.pp;
  bool both = ndx_has_posting(idx.ch) && ndx_is_connected(idx.ch);
  for (int i = depth; i >= 1; i--) {
    bool B = depth - i > 1;
    const SEARCHSTEP& st = idx.path[i];
    uint32_t p = st.pptr;
    ACT_PAGE ap;
    if (readpage(&idx, &p, &ap, nullptr, nullptr, 0) != 0) break;
    int items = ap.page->items;
    for (int j = std::max(st.item_no, 0); j <= items; j++) {
      int item = i == depth ? j - 1 : j;
      if (item < 0) continue;
      if (item >= items) break;
      const char* key;
      const uint8_t* data;
      if (!prepare_key_dref_ptr(&idx, ap.page, item, &key, &data)) break;
      if (idx.ch.ktype == CSTR_FLD && key[0] == 0) break;
      int c = w.Comp(key);
      if (c == CK_PAST) break;
      if (c == CK_MATCH) {
        uint64_t n = chain_len(&idx, data);
        if (!both) {
          if (i < depth && j == st.item_no) sum = 0;
          n = std::max<uint64_t>(n, B ? uint64_t(st.tree) : n);
        }
        sum += n;
      }
      B = true;
    }
  }
  return sum;
}

namespace {

// A reference packed into an integer whose order is a reference set's key order (the first four
// bytes read as a little-endian number, then the last two bytes): the hits come out in the order
// in which a hit set takes them, one after the other, without a sort.
typedef uint64_t TRefKey;
static_assert(sizeof(TDref) == 6, "a reference is 6 bytes");

inline TRefKey PackRef(const TDref& d) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&d);
  uint32_t head;
  std::memcpy(&head, b, sizeof head);
  return (uint64_t(head) << 16) | (uint64_t(b[4]) << 8) | uint64_t(b[5]);
}

inline TDref UnpackRef(TRefKey k) {
  uint8_t b[sizeof(TDref)];
  uint32_t head = uint32_t(k >> 16);
  std::memcpy(b, &head, sizeof head);
  b[4] = uint8_t(k >> 8);
  b[5] = uint8_t(k);
  TDref d;
  std::memcpy(&d, b, sizeof d);
  return d;
}

// A set of references: a vector kept sorted and unique up to `sorted`, appended to after it.
struct TRefSet {
  std::vector<TRefKey> v;
  size_t sorted = 0;
  void Add(TRefKey k) { v.push_back(k); }
  // Sorted and unique as a whole.
  void Normalize() {
    if (sorted == v.size()) return;
    auto mid = v.begin() + std::ptrdiff_t(sorted);
    if (!std::is_sorted(mid, v.end())) std::sort(mid, v.end());
    std::inplace_merge(v.begin(), mid, v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    sorted = v.size();
  }
  bool Has(TRefKey k) const {
    return std::binary_search(v.begin(), v.begin() + std::ptrdiff_t(sorted), k);
  }
  size_t size() const { return v.size(); }
  bool empty() const { return v.empty(); }
  void clear() {
    v.clear();
    sorted = 0;
  }
  void swap(TRefSet& o) {
    v.swap(o.v);
    std::swap(sorted, o.sorted);
  }
  // Adds (the union with) another normalized set.
  void Merge(const TRefSet& o) {
    std::vector<TRefKey> u;
    u.reserve(v.size() + o.v.size());
    std::set_union(v.begin(), v.end(), o.v.begin(), o.v.end(), std::back_inserter(u));
    v.swap(u);
    sorted = v.size();
  }
};

}  // namespace

// One key of a running search.
struct TRunKey {
  TFindKey key;
  uint64_t est = 0;  // its estimate (0 where none was walked)
  bool open = true;  // its index may be searched
};

// The state of a running search, kept between slices.
struct TFindRun {
  bool counting = false, and_kind = false;
  uint32_t maxnum = 0;
  std::vector<TRunKey> keys;         // in the request's order
  std::array<uint8_t, 255> order{};  // the search order of the keys (a request has at most 255)
  bool any_df = true;                // no data-file filter
  std::array<bool, 256> df_ok{};     // the filter's data files
  // The walk.
  size_t step = 0;      // position in order
  bool in_key = false;  // the key at step has been positioned (a resumption goes on)
  bool walked = false;  // the key at step could be walked
  bool any_walked = false;
  TWalkPos pos;
  TRefSet found, mine;         // normalized between keys; mine is normalized at a yield
  uint64_t n = 0, result = 0;  // counts: the key's count, the count so far
  uint32_t passed = 0;

  // Back to the state of a new run, keeping the memory of its vectors.
  void Reset() {
    std::vector<TRunKey> k = std::move(keys);
    std::vector<TRefKey> f = std::move(found.v), m = std::move(mine.v);
    k.clear();
    f.clear();
    m.clear();
    *this = TFindRun();
    keys = std::move(k);
    found.v = std::move(f);
    mine.v = std::move(m);
  }
};

namespace {
// The run of the last search that ended, kept for the next one: most searches are one short
// walk, whose run, key list and reference sets are then not allocated again. A run whose sets grew
// large is freed instead.
thread_local std::unique_ptr<TFindRun> g_spareRun;
constexpr size_t kSpareRefs = 4096;

TFindRun* NewRun() { return g_spareRun ? g_spareRun.release() : new TFindRun; }
}  // namespace

void TFindRunDeleter::operator()(TFindRun* r) const {
  if (g_spareRun || r->found.v.capacity() > kSpareRefs || r->mine.v.capacity() > kSpareRefs) {
    delete r;
    return;
  }
  r->Reset();
  g_spareRun.reset(r);
}

namespace {

// FindKeyStart's work. checked: the caller has checked the index operands (below POSTING_ID)
// against this description.
int StartSearch(const TFindRequest& q, unsigned node, bool checked, TFindRunPtr* run,
                TFindResult* out) {
  *out = TFindResult();
  run->reset();
  if (int e = CheckRequest(q)) return e;
  TFindRunPtr r(NewRun());
  const uint16_t code = q.code;
  r->counting = SzamolosMuvelet(code);
  r->and_kind = EseltMuvelet(code);
  unsigned num = unsigned(q.keys.size());

  // Operands.
  r->keys.resize(num);
  for (unsigned i = 0; i < num; i++) {
    int id = q.keys[i].index & 0x7FFF;
    if (checked && id < POSTING_ID) continue;
    int e = IdxCheckOperand(id, node);
    if (e == KEY_NOT_FOUND || e == errThCheck || e == SECRET_ACCESS_ERR || e == errBadDbase)
      return e;
    if (e) r->keys[i].open = false;
  }

  // Keys and estimates.
  // An estimate is walked where it can answer "many" (MaxNum below 0xFFFF) or orders the keys of
  // an AND; elsewhere it would change nothing.
  bool estimate_keys = q.maxnum != 0xFFFF || (r->and_kind && num > 1);
  for (unsigned i = 0; i < num; i++) {
    TRunKey& k = r->keys[i];
    Prepare(code, q.keys[i], &k.key);
    if (!r->counting && k.open && estimate_keys) k.est = SimilarTo(k.key);
  }
  r->maxnum = q.maxnum;
  uint64_t estimate;
  for (unsigned i = 0; i < num; i++) r->order[i] = uint8_t(i);
  if (r->and_kind) {
    estimate = 1000000;
    for (const TRunKey& k : r->keys) estimate = std::min(estimate, k.est);
    if (!r->counting) {
      const std::vector<TRunKey>& keys = r->keys;
      if (num > 1)
        std::stable_sort(r->order.begin(), r->order.begin() + num,
                         [&](uint8_t a, uint8_t b) { return keys[a].est < keys[b].est; });
      if (num > 1) r->maxnum = 0xFFFF;
    }
  } else {
    estimate = 0;
    for (const TRunKey& k : r->keys) estimate = std::max(estimate, k.est);
  }
  if (!r->counting && r->maxnum != 0xFFFF && estimate >= r->maxnum) {
    out->kind = TFindResult::Many;
    out->estimate = uint32_t(std::min<uint64_t>(estimate, FIND_MANY_MAX));
    return 0;
  }
  // The data-file filter: the bytes up to the first 255.
  for (unsigned i = 0; i < FIND_DFILES && q.dfile[i] != 0xFF; i++) {
    r->df_ok[q.dfile[i]] = true;
    r->any_df = false;
  }
  r->result = r->and_kind ? r->maxnum : 0;
  *run = std::move(r);
  return 0;
}

}  // namespace

int FindKeyStart(const TFindRequest& q, unsigned node, TFindRunPtr* run, TFindResult* out) {
  return StartSearch(q, node, false, run, out);
}

int FindKeyStart(const uint8_t* body, size_t len, unsigned node, TFindRunPtr* run,
                 TFindResult* out) {
  TFindRequest q;
  if (int e = FindParseRequest(body, len, &q)) {
    *out = TFindResult();
    run->reset();
    return e;
  }
  return FindKeyStart(q, node, run, out);
}

int FindKeyStep(TFindRun* r, const std::function<int()>& over, TFindResult* out, int* err) {
  *err = 0;
  auto allowed = [&](const TDref& d) { return r->any_df || r->df_ok[d.RecId.Dfile]; };
  const bool and_kind = r->and_kind;
  const uint32_t maxnum = r->maxnum;
  while (r->step < r->keys.size()) {
    unsigned i = r->order[r->step];
    int w = 0;
    if (!r->in_key) {
      r->pos = TWalkPos();
      r->walked = false;
    }
    if (r->keys[i].open) {
      KeyWalk kw(r->keys[i].key);
      bool placed = false;
      if (kw.Open()) {
        // A count without a data-file filter needs no posting's reference: each key's list
        // count stands for its postings.
        if (r->counting && r->any_df && kw.ListsCountable()) kw.CountLists();
        if (!r->in_key) {
          placed = kw.Position();
          r->walked = placed;
        } else {
          placed = r->walked && kw.Resume(&r->pos);
        }
      }
      r->in_key = true;
      if (kw.damage()) {
        *err = errBadDbase;
        return FIND_DONE;
      }
      if (placed) {
        if (r->counting) {
          // Each key counts its matches up to where a walk one posting at a time stops: AND at
          // the smallest count so far (the first key MaxNum; at least the first match), OR above
          // MaxNum. A list's count is taken up to that point.
          const uint64_t stop = and_kind ? std::max<uint64_t>(r->result, 1) : uint64_t(maxnum) + 1;
          w = kw.Walk(
              [&](const TDref& d, uint32_t postings) {
                uint64_t n = std::min<uint64_t>(postings, stop - r->n);
                r->passed += uint32_t(n);
                if (allowed(d)) r->n += n;
                return r->n < stop;
              },
              over, &r->pos);
        } else {
          size_t step = r->step;
          w = kw.Walk(
              [&](const TDref& d, uint32_t) {
                r->passed++;
                if (!allowed(d)) return true;
                TRefKey k = PackRef(d);
                if (!and_kind || step == 0 || r->found.Has(k)) r->mine.Add(k);
                return true;
              },
              over, &r->pos);
        }
      }
    }
    if (w == WALK_YIELD) {
      r->mine.Normalize();  // the progress counts distinct references
      return FIND_YIELD;
    }
    if (w != 0) {  // the index's error: a page its check refused, a chain cut short
      *err = errBadDbase;
      return FIND_DONE;
    }
    // The key is done.
    r->in_key = false;
    r->step++;
    if (r->counting) {
      if (and_kind) {
        r->result = std::min(r->result, r->n);
        r->n = 0;
        if (r->result == 0) break;
      } else {
        r->result = std::max(r->result, r->n);
        r->n = 0;
      }
      continue;
    }
    r->mine.Normalize();
    if (and_kind) {
      if (!r->walked || r->mine.empty()) {
        *err = KEY_NOT_FOUND;
        return FIND_DONE;
      }
      r->found.swap(r->mine);
      r->mine.clear();
    } else {
      r->any_walked = r->any_walked || r->walked;
      if (r->found.empty())
        r->found.swap(r->mine);
      else
        r->found.Merge(r->mine);
      r->mine.clear();
    }
  }
  *out = TFindResult();
  if (r->counting) {
    out->kind = TFindResult::Count;
    out->count = (!and_kind && r->result > maxnum) ? 0xFFFFFFFFu : uint32_t(r->result);
    return FIND_DONE;
  }
  if (r->found.empty()) {
    *err = KEY_NOT_FOUND;
    return FIND_DONE;
  }
  out->kind = TFindResult::Hits;
  out->hits.reserve(r->found.size());
  for (TRefKey k : r->found.v) out->hits.push_back(UnpackRef(k));
  return FIND_DONE;
}

uint32_t FindKeyPassed(const TFindRun* r) { return r ? r->passed : 0; }
std::vector<uint64_t> FindKeyEstimates(const TFindRun* r) {
  std::vector<uint64_t> v;
  for (size_t s = 0; r && s < r->keys.size(); s++) v.push_back(r->keys[r->order[s]].est);
  return v;
}
uint32_t FindKeyFound(const TFindRun* r) {
  return r ? uint32_t(r->counting ? r->n : r->found.size() + r->mine.size()) : 0;
}

int FindKeySearch(const TFindRequest& q, unsigned node, TFindResult* out) {
  TFindRunPtr run;
  if (int e = FindKeyStart(q, node, &run, out)) return e;
  if (!run) return 0;  // "many"
  int err = 0;
  FindKeyStep(run.get(), nullptr, out, &err);
  return err;
}

int FindKeyHits(const TFindRequest& q, unsigned node, bool checked, TFindResult* out) {
  TFindRunPtr run;
  if (int e = StartSearch(q, node, checked, &run, out)) return e;
  if (!run) return 0;  // "many"
  int err = 0;
  FindKeyStep(run.get(), nullptr, out, &err);
  return err;
}

int FindKeySearch(const uint8_t* body, size_t len, unsigned node, TFindResult* out) {
  TFindRequest q;
  if (int e = FindParseRequest(body, len, &q)) {
    *out = TFindResult();
    return e;
  }
  return FindKeySearch(q, node, out);
}

int FindKeyHits(const uint8_t* body, size_t len, unsigned node, bool checked, TFindResult* out) {
  TFindRequest q;
  if (int e = FindParseRequest(body, len, &q)) {
    *out = TFindResult();
    return e;
  }
  return FindKeyHits(q, node, checked, out);
}
