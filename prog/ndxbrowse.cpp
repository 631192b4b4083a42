// Index key browsing (ndxbrowse.h): position a cursor by key or by percentage, read keys before
// it (backwards) and after it, pack them into a saExpKeys answer.
#include "ndxbrowse.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "browsetext.h"
#include "dbdesc.h"
#include "dispstr.h"
#include "hitset.h"
#include "ndx.h"
#include "packet.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "srchpck.h"

namespace {

int DefaultOwner(int th, unsigned node) {
  int e = ThOwnerError(unsigned(th), node, 0, 37, errThCheck);
  return e == 0 ? 1 : e == errBadDbase ? -1 : 0;
}

// An index call's error that says the key (or the reference) is not there; any other error is
// the index's own (a page its check refused, a chain cut short): the database is damaged, which
// must not read as "no key there".
bool NotFound(int e) { return e == KEY_NOTEX_ERR || e == DREF_NOTEX_ERR; }

int DefaultInSet(int th, const TDref* dref) {
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(th, &idx)) return ThIndexDamaged(e) ? -1 : 0;
  char key[NDX_MAX_KEYPART + 8] = {};
  std::memcpy(key, dref, sizeof *dref);
  uint8_t data[NDX_MAX_DATA] = {};
  int e = tafindkey(&idx, data, key, PONTOS);
  if (e && !NotFound(e)) return -1;
  return e == 0;
}

void DefaultKill(int th) { KillTh(th); }

// ASCII text (numbers, dates) in the own set.
std::string OwnAscii(const char* s) { return browsetext::OwnIso(s); }

// At most n own-set characters (0x03 and its byte are one character).
std::string CutChars(const std::string& s, size_t n) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    i += (uint8_t(s[i]) == 0x03 && i + 1 < s.size()) ? 2 : 1;
    chars++;
  }
  return s.substr(0, i);
}

// One listed key.
struct Rec {
  uint32_t keynr = 0;
  uint8_t dref[6] = {};
  uint8_t drefk[6] = {};
  std::string key;   // the key part as stored (for merging)
  std::string text;  // display text
};

// The parsed request.
struct Req {
  uint16_t code = 0;
  int index = 0, connth = 0, before = 0, after = 0, dupl = 0, percent = -1;
  uint16_t flist = 0;
  TDref dref{}, drefk{};
  std::string key;
  bool by_key = false;
};

template <class T>
T Get(const uint8_t* b) {
  T v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

bool KeyInside(const uint8_t* body, size_t len, size_t off) {
  return off < len && std::memchr(body + off, 0, len - off) != nullptr;
}

}  // namespace

// A browse between its slices.
class TExpRun {
 public:
  TExpRun(const Req& r, unsigned node) : r_(r), node_(node) {}
  // The checks and the position: 0, or an error code.
  int Start();
  // Reads and answers: EXP_DONE (*answer, or the error in *err) or EXP_YIELD.
  int Step(const std::function<int()>& over, std::vector<uint8_t>* answer, int* err);

 private:
  // A filter applies (a pattern, a hit set restricting a connected index): the browse may yield.
  bool Filtered() const {
    return (!mask_.empty() && uint8_t(mask_[0]) == CSONK_CH) ||
           (r_.connth && ndx_is_connected(idx_.ch) && idx_.ch.ktype == CSTR_FLD);
  }
  bool Expand() const { return r_.dupl && ndx_has_posting(idx_.ch) && !Filtered(); }
  int Posting() const { return Expand() ? 1 : 2; }
  // 1 the entry is listed, 0 it is not, -1 the hit set's index is damaged.
  int Passes(const char* key, const uint8_t* dref) const;
  std::string Display(const char* key, const uint8_t* dref) const;
  // Reads up to `want` records from cursor c in direction dir (the cursor moved first).
  // EXP_YIELD when over() stopped it (the last entry read saved in saved_key_).
  int Read(INDEXFILE* c, int dir, int want, std::vector<Rec>* out, bool* ended,
           const std::function<int()>& over);
  // The cursor of a resumed read: on the saved key, or where it would stand.
  int Replace(INDEXFILE* c, int dir, bool* go);
  int Answer(std::vector<uint8_t>* answer);
  void Add(std::vector<Rec>* out, const char* key, const uint8_t* dref, const uint8_t* raw);
  int PositionByKey(bool* at_end_none);
  int PositionByPercent();
  uint32_t Estimate();
  int PathPercent() const;

  Req r_;
  unsigned node_;
  INDEXFILE idx_;
  std::string mask_;
  // The walk.
  int before_ = 0, after_ = 0, P_ = 0;
  uint32_t est_ = 1;
  int phase_ = 0;  // 0 keys before, 1 keys after, 2 the answer
  bool resumed_ = false;
  std::string saved_key_;
  uint8_t saved_dref_[6] = {};
  std::vector<Rec> back_, fwd_;
  uint16_t pos_ = IDX_POS_NONE;
};

int TExpRun::Passes(const char* key, const uint8_t* dref) const {
  if (!mask_.empty() && uint8_t(mask_[0]) == CSONK_CH && idx_.ch.ktype == CSTR_FLD) {
    int t1 = idx_.ch.ctbl_no == -1 ? -1 : KERES_TBL;
    if (!str_match(key, mask_.c_str(), t1, idx_.ch.ctbl_no)) return 0;
  }
  if (r_.connth && ndx_is_connected(idx_.ch) && idx_.ch.ktype == CSTR_FLD) {
    TDref owner;
    std::memcpy(&owner, key + std::strlen(key) + 1, sizeof owner);
    int in = IdxInSetHook(r_.connth, &owner);
    if (in <= 0) return in < 0 ? -1 : 0;
  }
  (void)dref;
  return 1;
}

std::string TExpRun::Display(const char* key, const uint8_t* dref) const {
  uint16_t kt = idx_.ch.ktype;
  char buf[64];
  switch (kt) {
    case CHAR_FLD: snprintf(buf, sizeof buf, "%3d", int(int8_t(key[0]))); return OwnAscii(buf);
    case BYTE_FLD:
      snprintf(buf, sizeof buf, "%3u", unsigned(uint8_t(key[0])));
      return OwnAscii(buf);
    case INT_FLD:
      snprintf(buf, sizeof buf, "%5d", int(Get<int16_t>((const uint8_t*)key)));
      return OwnAscii(buf);
    case WORD_FLD:
      snprintf(buf, sizeof buf, "%5u", unsigned(Get<uint16_t>((const uint8_t*)key)));
      return OwnAscii(buf);
    case LONG_FLD:
      snprintf(buf, sizeof buf, "%10d", Get<int32_t>((const uint8_t*)key));
      return OwnAscii(buf);
    case DWORD_FLD:
      snprintf(buf, sizeof buf, "%10u", Get<uint32_t>((const uint8_t*)key));
      return OwnAscii(buf);
    case FLOAT_FLD:
      snprintf(buf, sizeof buf, "%7.2f", double(Get<float>((const uint8_t*)key)));
      return OwnAscii(buf);
    case DOUBLE_FLD:
      snprintf(buf, sizeof buf, "%7.2f", Get<double>((const uint8_t*)key));
      return OwnAscii(buf);
    case DATE_FLD: {
      DATETOSTRCTX ctx;
      const char* s = DateToStr_r(Get<int32_t>((const uint8_t*)key), &ctx);
      return browsetext::OwnIso(s);
    }
    case DREF_FLD: {
      if ((r_.flist & 0x81FF) == rfNO_NEED_FORM) return std::string();
      TDref d;
      std::memcpy(&d, key, sizeof d);
      char* s = MakeDrefFString(&d, TFormaNum(r_.flist & 0x81FF));
      std::string t = s ? CutChars(s, EXP_MAX_KEYTEXT) : std::string();
      free(s);
      return t;
    }
    case CSTR_FLD: return CutChars(key, EXP_MAX_KEYTEXT);
    default: break;
  }
  if ((kt & 0x7F00) == VBUFF_FLD) return std::string(key, kt & 0xFF);
  (void)dref;
  return OwnAscii("(((");
}

void TExpRun::Add(std::vector<Rec>* out, const char* key, const uint8_t* dref, const uint8_t* raw) {
  uint32_t n = Expand() ? 1 : chain_len(&idx_, raw);
  int kl = ndx_keypart_len(&idx_, key);
  std::string k(key, size_t(std::max(kl, 0)));
  k.resize(k.size() + 8, '\0');  // room for a connected key's owner and fixed-size compares
  k.resize(size_t(std::max(kl, 0)));
  if (!r_.dupl && !out->empty() && comp_keys(&idx_, out->back().key.c_str(), key, PONTOS) == 0) {
    out->back().keynr += n;
    return;
  }
  Rec rec;
  rec.keynr = n;
  std::memcpy(rec.dref, dref, 6);
  std::memcpy(rec.drefk, key, std::min<size_t>(6, k.size() + (idx_.ch.ktype == CSTR_FLD ? 1 : 0)));
  rec.key = k;
  rec.text = Display(key, dref);
  out->push_back(rec);
}

// Stops before the first record that would pass `want` (entries that merge into the last record
// are still taken), or at the index's end (*ended).
int TExpRun::Read(INDEXFILE* c, int dir, int want, std::vector<Rec>* out, bool* ended,
                  const std::function<int()>& over) {
  *ended = false;
  bool may_yield = over && Filtered();
  for (;;) {
    char key[NDX_MAX_KEYPART + 8] = {};
    uint8_t dref[NDX_MAX_DATA] = {}, raw[NDX_MAX_DATA] = {};
    int e = nextprev_exp(c, dref, raw, key, Posting(), dir);
    if (e == KEY_NOTEX_ERR) {
      *ended = true;
      return 0;
    }
    if (e) return errBadDbase;  // a page its check refused: not the index's end
    if (!ndx_has_posting(idx_.ch)) std::memcpy(raw, dref, sizeof raw);
    int pass = Passes(key, dref);
    if (pass < 0) return errBadDbase;
    if (pass) {
      if (int(out->size()) >= want &&
          (r_.dupl || out->empty() || comp_keys(&idx_, out->back().key.c_str(), key, PONTOS) != 0))
        return 0;
      Add(out, key, dref, raw);
    }
    if (may_yield && over()) {
      int kl = std::max(ndx_keypart_len(&idx_, key), 0);
      saved_key_.assign(key, size_t(kl));
      std::memcpy(saved_dref_, dref, sizeof saved_dref_);
      return EXP_YIELD;
    }
  }
}

int TExpRun::Replace(INDEXFILE* c, int dir, bool* go) {
  *go = true;
  clearkey(c);
  char k[NDX_MAX_KEYPART + 8] = {};
  std::memcpy(k, saved_key_.data(), std::min(saved_key_.size(), sizeof k));
  uint8_t d[NDX_MAX_DATA] = {};
  char f[NDX_MAX_KEYPART + 8];
  std::memcpy(f, k, sizeof f);
  // On the saved entry (key and reference: equal keys are entries of their own in an index
  // without postings); the read goes on past it.
  std::memcpy(d, saved_dref_, sizeof saved_dref_);
  int e = findkey(c, d, f, REC_DREF | PONTOS);
  if (e == 0) return 0;
  if (!NotFound(e)) return errBadDbase;
  clearkey(c);
  std::memcpy(f, k, sizeof f);
  std::memset(d, 0, sizeof d);
  if (ndx_has_posting(idx_.ch)) {
    e = tafindkey(c, d, f, PONTOS);
    if (e == 0) return 0;
    if (!NotFound(e)) return errBadDbase;
  }
  // The key is gone: the cursor on the first key after it (backwards: that key comes next).
  clearkey(c);
  std::memcpy(f, k, sizeof f);
  e = searchkey(c, d, f);
  if (e == KEY_NOTEX_ERR) {
    clearkey(c);
    *go = dir < 0;  // nothing after it: backwards the last key comes next
    return 0;
  }
  if (e) return errBadDbase;
  if (dir > 0) {
    INDEXFILE b = *c;
    e = nextprev_exp(&b, d, nullptr, f, 0, -1);
    if (e == 0)
      *c = b;
    else if (NotFound(e))
      clearkey(c);
    else
      return errBadDbase;
  }
  return 0;
}

uint32_t TExpRun::Estimate() {
  uint32_t n = idx_.ch.noofrefs;
  if (!(ndx_has_posting(idx_.ch) && r_.dupl)) return n;
  // The product over the levels of the leftmost path of (items + 2), at most the entry count.
  INDEXFILE c = idx_;
  clearkey(&c);
  char key[NDX_MAX_KEYPART + 8] = {};
  uint8_t d[NDX_MAX_DATA] = {};
  if (nextprev_exp(&c, d, nullptr, key, 0, 1) != 0) return n;
  uint64_t prod = 1;
  for (int i = 1; i <= c.pp; i++) {
    prod *= uint64_t(c.path[i].items) + 2;
    if (prod >= n) return n;
  }
  return uint32_t(prod);
}

int TExpRun::PathPercent() const {
  if (idx_.pp < 1) return 0;
  const SEARCHSTEP& a = idx_.path[1];
  int64_t p;
  if (idx_.pp == 1) {
    p = int64_t(a.item_no) * 10000 / (int64_t(a.items) + 1);
  } else {
    const SEARCHSTEP& b = idx_.path[2];
    int64_t den = int64_t(b.items) * (int64_t(a.items) + 1);
    p = den ? (int64_t(b.item_no) + int64_t(a.item_no) * (b.items + 1)) * 10000 / den : 0;
  }
  return int(std::min<int64_t>(std::max<int64_t>(p, 0), 10000));
}

// Places idx_ on the start key. *none: no start key (first or last key of the index).
int TExpRun::PositionByKey(bool* none) {
  *none = false;
  const bool refkeys = idx_.ch.ktype == DREF_FLD;
  std::string start;
  if (refkeys) {
    if (!IsNullDref(&r_.drefk)) start.assign(reinterpret_cast<const char*>(&r_.drefk), 6);
  } else {
    start = r_.key;
  }
  if (start.empty()) {
    *none = true;
    return 0;
  }
  if (!refkeys && start.find(char(CSONK_CH)) != std::string::npos) mask_ = start;
  char skey[NDX_MAX_KEYPART + 8] = {};
  std::string text = start;
  text.resize(text.size() + 8, '\0');
  if (!create_key(&idx_, text.c_str(), skey, mask_.empty() ? nullptr : mask_.c_str()))
    return errNoMem;
  if (!IsNullDref(&r_.dref)) {
    char k[NDX_MAX_KEYPART + 8];
    std::memcpy(k, skey, sizeof k);
    uint8_t d[NDX_MAX_DATA] = {};
    std::memcpy(d, &r_.dref, 6);
    int e = findkey(&idx_, d, k, REC_DREF | PONTOS);
    if (e == 0) return 0;
    if (!NotFound(e)) return errBadDbase;
  }
  char k[NDX_MAX_KEYPART + 8];
  std::memcpy(k, skey, sizeof k);
  uint8_t d[NDX_MAX_DATA] = {};
  int e = searchkey(&idx_, d, k);
  if (e == KEY_NOTEX_ERR) {
    clearkey(&idx_);
    e = nextprev_exp(&idx_, d, nullptr, k, 0, -1);
    return e ? errBadDbase : 0;  // the index is not empty (Start): it has a last key
  }
  if (e) return errBadDbase;
  if (IsNullDref(&r_.dref) && !refkeys && idx_.ch.ktype == CSTR_FLD && std::strlen(skey) > 1 &&
      mask_.empty()) {
    // Among the keys equal under the coarse comparison, the first one equal under the exact one.
    INDEXFILE c = idx_;
    char ck[NDX_MAX_KEYPART + 8];
    std::memcpy(ck, k, sizeof ck);
    for (int guard = 0; guard < 100000; guard++) {
      if (comp_keys(&c, ck, skey, 0) != 0) break;
      if (comp_keys(&c, ck, skey, PONTOS) == 0) {
        idx_ = c;
        break;
      }
      uint8_t dd[NDX_MAX_DATA] = {};
      if (int e2 = nextprev_exp(&c, dd, nullptr, ck, 0, 1)) {
        if (!NotFound(e2)) return errBadDbase;
        break;
      }
    }
  }
  return 0;
}

int TExpRun::PositionByPercent() {
  clearkey(&idx_);
  char k[NDX_MAX_KEYPART + 8] = {};
  uint8_t d[NDX_MAX_DATA] = {};
  int pc = std::min(std::max(r_.percent, 0), 10000);
  // The index is not empty (Start): a first and a last key are there unless it is damaged.
  if (pc == 0) return nextprev_exp(&idx_, d, nullptr, k, 0, 1) ? errBadDbase : 0;
  if (pc == 10000) return nextprev_exp(&idx_, d, nullptr, k, 0, -1) ? errBadDbase : 0;
  // Root page in items + 1 parts, then one level down with the remainder and that part size.
  int64_t rem = int64_t(pc) * 100, size = 1000000;
  uint32_t p = rpt_get(idx_.ch.root);
  for (int level = 1; level <= 2 && p; level++) {
    idx_.pp++;
    ACT_PAGE ap;
    if (readpage(&idx_, &p, &ap, nullptr, nullptr, 0) != 0) return errBadDbase;
    int items = ap.page->items;
    int64_t part = std::max<int64_t>(size / (int64_t(items) + 1), 1);
    int64_t q = std::min<int64_t>(rem / part, items);
    bool leaf = rpt_get(ap.page->back) == 0;
    if (leaf || level == 2 || items == 0) {
      int item = int(q - 1);
      if (item < 1) item = 1;
      if (item > items) item = items;
      mod_searchstep(&idx_, item, ap.page, p, 0);
      return 0;
    }
    mod_searchstep(&idx_, int(q), ap.page, p, 0);
    uint32_t child = prepare_go_ptr(&idx_, ap.page, int(q) - 1);
    rem -= q * part;
    size = part;
    p = child;
  }
  return 0;
}

int TExpRun::Start() {
  if (int e = IdxCheckOperand(r_.index, node_)) return e;
  if (r_.connth && r_.connth != r_.index)
    if (int e = IdxCheckOperand(r_.connth, node_)) return e;
  if (prepare_ndx_ptr(r_.index, &idx_) != 0) return errNoMem;
  // Limits.
  uint32_t entries = idx_.ch.noofrefs;
  int before = std::max(r_.before, 0), after = std::max(r_.after, 1);
  if (entries == 0 || rpt_get(idx_.ch.root) == 0) return KEY_NOT_FOUND;
  int budget = int(std::min<uint32_t>(entries, EXP_MAX_BUDGET));
  if (before > 0 && after > 0) budget *= 2;
  while (before + after > budget) {
    before = std::max(before - 1, 0);
    after = std::max(after - 1, 0);
  }
  before_ = before;
  after_ = after;
  est_ = std::max<uint32_t>(Estimate(), 1);

  int e;
  bool none = false;
  if (r_.by_key) {
    e = PositionByKey(&none);
    if (!e && none) {
      clearkey(&idx_);
      char k[NDX_MAX_KEYPART + 8] = {};
      uint8_t d[NDX_MAX_DATA] = {};
      e = nextprev_exp(&idx_, d, nullptr, k, 0, before > 0 ? -1 : 1) ? errBadDbase : 0;
    }
  } else {
    e = PositionByPercent();
  }
  if (e) return e;
  P_ = r_.by_key ? PathPercent() : std::min(std::max(r_.percent, 0), 10000);
  phase_ = before_ > 0 ? 0 : 1;
  return 0;
}

int TExpRun::Step(const std::function<int()>& over, std::vector<uint8_t>* answer, int* err) {
  *err = 0;
  if (resumed_ && prepare_ndx_ptr(r_.index, &idx_) != 0) {
    *err = errNoMem;
    return EXP_DONE;
  }
  bool ended = false;
  if (phase_ == 0) {
    // Keys before: backwards from the position, the position's own key excluded.
    INDEXFILE c = idx_;
    bool go = true;
    int e = resumed_ ? Replace(&c, -1, &go) : 0;
    c.pos_token = 0;
    if (!e && go) e = Read(&c, -1, before_, &back_, &ended, over);
    if (!go) ended = true;
    if (e == EXP_YIELD) {
      resumed_ = true;
      return EXP_YIELD;
    }
    if (e) {
      *err = e;
      return EXP_DONE;
    }
    pos_ = ended ? IDX_TOP : 0;
    std::reverse(back_.begin(), back_.end());
    phase_ = 1;
    resumed_ = false;
  }
  if (phase_ == 1) {
    if (after_ > 0) {
      // Keys after: from the position's key on (one step back, then forwards).
      INDEXFILE c = idx_;
      bool go = true;
      int e = 0;
      if (resumed_) {
        e = Replace(&c, 1, &go);
      } else {
        char k[NDX_MAX_KEYPART + 8] = {};
        uint8_t d[NDX_MAX_DATA] = {};
        // No key before the position: the read begins at the first key.
        int p = nextprev_exp(&c, d, nullptr, k, 0, -1);
        if (p && NotFound(p))
          clearkey(&c);
        else if (p)
          e = errBadDbase;
      }
      c.pos_token = 0;
      if (!e && go) e = Read(&c, 1, after_, &fwd_, &ended, over);
      if (!go) ended = true;
      if (e == EXP_YIELD) {
        resumed_ = true;
        return EXP_YIELD;
      }
      if (e) {
        *err = e;
        return EXP_DONE;
      }
      if (pos_ == IDX_POS_NONE) pos_ = 0;
      if (ended) pos_ |= IDX_BTM;
    }
    phase_ = 2;
    resumed_ = false;
  }
  *err = Answer(answer);
  return EXP_DONE;
}

int TExpRun::Answer(std::vector<uint8_t>* answer) {
  std::vector<Rec>& back = back_;
  std::vector<Rec>& fwd = fwd_;
  uint16_t pos = pos_;
  const int P = P_;
  const uint32_t est = est_;
  if (!back.empty() && !fwd.empty() && !r_.dupl &&
      comp_keys(&idx_, back.back().key.c_str(), fwd.front().key.c_str(), PONTOS) == 0) {
    back.back().keynr += fwd.front().keynr;
    fwd.erase(fwd.begin());
  }
  std::vector<Rec> all = back;
  all.insert(all.end(), fwd.begin(), fwd.end());
  if (all.empty()) return KEY_NOT_FOUND;

  // The answer.
  size_t head = sizeof(PExpKeys) + 2 * all.size();
  std::vector<uint8_t> v(head, 0);
  PExpKeys h;
  std::memset(&h, 0, sizeof h);
  h.Code = saExpKeys;
  h.IndexFile = int16_t(r_.index);
  const TDbaseInfo* desc = DbaseInfo;
  if (desc && r_.index < POSTING_ID && r_.index >= desc->IfOff &&
      size_t(r_.index - desc->IfOff) < desc->IfLNames.size()) {
    const char* n = desc->IfLNames[size_t(r_.index - desc->IfOff)];
    if (n) browsetext::CwiName(n, h.IfName, sizeof h.IfName);
  }
  uint64_t keynum = 0;
  for (size_t i = 0; i < all.size(); i++) {
    size_t off = v.size();
    if (off > EXP_MAX_OFFS) return errTooManyRecs;
    uint16_t o = uint16_t(off);
    std::memcpy(v.data() + sizeof h + 2 * i, &o, 2);
    TKeyInPakli kp;
    kp.keynr = all[i].keynr;
    std::memcpy(&kp.dref, all[i].dref, 6);
    std::memcpy(&kp.drefk, all[i].drefk, 6);
    const uint8_t* kb = reinterpret_cast<const uint8_t*>(&kp);
    v.insert(v.end(), kb, kb + sizeof kp);
    v.insert(v.end(), all[i].text.begin(), all[i].text.end());
    v.push_back(0);
    keynum += all[i].keynr;
  }
  if (v.size() > PACKET_MAX_LEN) return errTooManyRecs;
  h.KeyNum = uint32_t(std::min<uint64_t>(keynum, 0xFFFFFFFFu));
  h.Pos = pos;
  h.Num = uint16_t(all.size());
  h.Index = uint16_t(back.size());
  int64_t from = P - int64_t(back.size()) * 100 / est, to = P + int64_t(fwd.size()) * 100 / est;
  h.FromPerc = uint16_t(std::min<int64_t>(std::max<int64_t>(from, 0), 10000));
  h.ToPerc = uint16_t(std::min<int64_t>(std::max<int64_t>(to, 0), 10000));
  h.TotKeyNum = est;
  h.Dupl = int8_t(r_.dupl ? 1 : 0);
  std::memcpy(v.data(), &h, sizeof h);
  *answer = std::move(v);
  if ((r_.flist & rfKILLTH_BIT) && r_.index >= SPECNDX_ID) IdxKillThHook(r_.index);
  return 0;
}

TIdxThOwnerHook IdxThOwnerHook = DefaultOwner;
TIdxInSetHook IdxInSetHook = DefaultInSet;
TIdxKillThHook IdxKillThHook = DefaultKill;

void IdxBrowseReset() {
  IdxThOwnerHook = DefaultOwner;
  IdxInSetHook = DefaultInSet;
  IdxKillThHook = DefaultKill;
}

int IdxCheckOperand(int id, unsigned node) {
  if (id < POSTING_ID) {
    const TDbaseInfo* d = DbaseInfo;
    if (!d || id < int(d->IfOff) || id >= int(d->IfOff) + int(d->IfNum)) return errNoMem;
    return SecretFedIndex(id) ? SECRET_ACCESS_ERR : 0;
  }
  if (id < SPECNDX_ID) return KEY_NOT_FOUND;
  int owner = IdxThOwnerHook(id, node);
  return owner > 0 ? 0 : owner < 0 ? errBadDbase : errThCheck;
}

int ExpCheckRequest(const uint8_t* body, size_t len) {
  if (!body || len < 2) return errInvSerReq;
  switch (Get<uint16_t>(body)) {
    case srGetExpKeys:
    case xxGetProjKeys:
      return len >= sizeof(PGetExpKeys) && KeyInside(body, len, sizeof(PGetExpKeys)) ? 0
                                                                                     : errInvSerReq;
    case srGetExpConnKeys:
      return len >= sizeof(PGetExpConnKeys) && KeyInside(body, len, sizeof(PGetExpConnKeys))
                 ? 0
                 : errInvSerReq;
    case srGetExpPerc: return len >= sizeof(PGetExpPerc) ? 0 : errInvSerReq;
    case srGetExpConnPerc: return len >= sizeof(PGetExpConnPerc) ? 0 : errInvSerReq;
    default: return errInvSerReq;
  }
}

int ExpBrowseStart(const uint8_t* body, size_t len, unsigned node, TExpRunPtr* run) {
  run->reset();
  if (int e = ExpCheckRequest(body, len)) return e;
  Req r;
  r.code = Get<uint16_t>(body);
  auto key_at = [&](size_t off) {
    std::string k(reinterpret_cast<const char*>(body + off));
    return CutChars(k, EXP_MAX_KEYTEXT);
  };
  switch (r.code) {
    case srGetExpKeys:
    case xxGetProjKeys: {
      PGetExpKeys q = Get<PGetExpKeys>(body);
      r.index = q.IndexFile;
      r.before = q.Before;
      r.after = q.After;
      r.dupl = q.Dupl;
      r.flist = q.FormaLista;
      r.dref = q.Dref;
      r.drefk = q.Drefk;
      r.key = key_at(sizeof q);
      r.by_key = true;
      break;
    }
    case srGetExpConnKeys: {
      PGetExpConnKeys q = Get<PGetExpConnKeys>(body);
      r.index = q.IndexFile;
      r.connth = q.ConnTh;
      r.before = q.Before;
      r.after = q.After;
      r.dupl = q.Dupl;
      r.flist = q.FormaLista;
      r.dref = q.Dref;
      r.drefk = q.Drefk;
      r.key = key_at(sizeof q);
      r.by_key = true;
      break;
    }
    case srGetExpPerc: {
      PGetExpPerc q = Get<PGetExpPerc>(body);
      r.index = q.IndexFile;
      r.before = q.Before;
      r.after = q.After;
      r.dupl = q.Dupl;
      r.percent = q.Percent;
      r.flist = q.FormaLista;
      break;
    }
    default: {
      PGetExpConnPerc q = Get<PGetExpConnPerc>(body);
      r.index = q.IndexFile;
      r.connth = q.ConnTh;
      r.before = q.Before;
      r.after = q.After;
      r.dupl = q.Dupl;
      r.percent = q.Percent;
      r.flist = q.FormaLista;
      break;
    }
  }
  if (r.percent > 10000) r.percent = 10000;
  TExpRunPtr b(new TExpRun(r, node));
  if (int e = b->Start()) return e;
  *run = std::move(b);
  return 0;
}

int ExpBrowseStep(TExpRun* run, const std::function<int()>& over, std::vector<uint8_t>* answer,
                  int* err) {
  answer->clear();
  return run->Step(over, answer, err);
}

void TExpRunDeleter::operator()(TExpRun* r) const { delete r; }

int ExpBrowse(const uint8_t* body, size_t len, unsigned node, std::vector<uint8_t>* answer) {
  answer->clear();
  TExpRunPtr run;
  if (int e = ExpBrowseStart(body, len, node, &run)) return e;
  int err = 0;
  ExpBrowseStep(run.get(), nullptr, answer, &err);
  return err;
}
