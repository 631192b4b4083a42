// Index pages, items, keys and collation (layouts in ndx/include/ndx.h).
//
// Every page that comes from a file is checked against the layout of the index that reads it
// (ndx_page_valid) before any accessor touches it; the accessors check item numbers and offsets
// again, so that no access leaves the 2047 bytes of a page.
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dbdesc.h"
#include "it_inner.h"
#include "meminfo.h"
#include "ndx.h"
#include "qvdate.h"

int KERES_TBL = -1, PRECKERES_TBL = -1, RENDEZ_TBL = -1;

namespace {
const char kUnit[] = "ndx/it_bas";

int16_t TblEntry(const NDX_STACKREC* p, int i) {
  int16_t v;
  memcpy(&v, p->pagebuf + NDX_OFF_SIZE * i, sizeof v);
  return v;
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Byte i of a stored key as unsigned.
inline unsigned U(const char* s, size_t i) { return static_cast<unsigned char>(s[i]); }

int DrefCmp(const uint8_t* a, const uint8_t* b, int n) {
  uint32_t x, y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  if (x != y) return x < y ? -1 : 1;
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The first 0 byte among the n bytes at p, or null: memchr for the short runs of one item, sixteen
// bytes at a time. The bytes from lo up to p may be read too (the rest of the page before the
// item), so that a short last run is one load ending at p + n.
inline const uint8_t* FirstZero(const uint8_t* p, size_t n, const uint8_t* lo) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    if (m) return p + i + unsigned(__builtin_ctz(m));
  }
  if (i == n) return nullptr;
  if (size_t(p + n - lo) >= 16) {
    const uint8_t* q = p + n - 16;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    m &= 0xFFFFu << (16 - (n - i));  // only the bytes from p + i on
    return m ? q + unsigned(__builtin_ctz(m)) : nullptr;
  }
  for (; i < n; ++i)
    if (p[i] == 0) return p + i;
  return nullptr;
#else
  (void)lo;
  return static_cast<const uint8_t*>(memchr(p, 0, n));
#endif
}

// Item location: start in pagebuf and length; false when out of range.
inline bool ItemSpan(const INDEXFILE* idx, const NDX_STACKREC* page, int item, int* off, int* len) {
  if (!page || item < 0 || item >= page->items || page->items > NDX_MAX_ITEMS) return false;
  if (idx->keylen) {
    int o = item * idx->keylen;
    if (o + idx->keylen > NDX_PAGEBUF) return false;
    *off = o;
    *len = idx->keylen;
    return true;
  }
  int o = TblEntry(page, item);
  int end = item == 0 ? NDX_PAGEBUF : TblEntry(page, item - 1);
  if (o < NDX_OFF_SIZE * page->items || o >= end || end > NDX_PAGEBUF) return false;
  *off = o;
  *len = end - o;
  return true;
}

// Key and data parts of an item inside its span; false when they do not fit exactly. The item
// lies in a page buffer from lo on.
bool Parts(const INDEXFILE* idx, const uint8_t* item, int len, const uint8_t* lo, int* kp,
           int* dp) {
  if (len < RPT_SIZE) return false;
  const uint8_t* k = item + RPT_SIZE;
  int room = len - RPT_SIZE;
  int ks = ndx_type_size(idx->ch.ktype);
  int klen;
  if (ks) {
    klen = ks;
  } else {
    const uint8_t* z = FirstZero(k, size_t(room), lo);
    if (!z) return false;
    klen = int(z - k) + 1;
    if (ndx_is_connected(idx->ch)) klen += 6;
  }
  if (klen > NDX_MAX_KEYPART || klen > room) return false;
  int ds = ndx_type_size(idx->ch.dtype);
  int dlen;
  if (ds) {
    dlen = ds;
  } else {
    if (klen + 7 > room) return false;
    dlen = 7 + k[klen + 6];
  }
  if (dlen > NDX_MAX_DATA || klen + dlen != room) return false;
  *kp = klen;
  *dp = dlen;
  return true;
}

const uint16_t* Table(int n) { return n < 0 ? nullptr : ndx_table(n); }

// The collation's fixed codes and weight bits.
constexpr unsigned kFirstPlainCode = 30;  // codes below are markup; from here a character weighs
constexpr unsigned kLastMarkCode = 83;    // the mark table weighs codes up to this (and from 256)
constexpr unsigned kArticleBit = 0x2000;  // weight of an article: not counted before a weighed one

// One side of the collation walk.
struct Walker {
  const unsigned char* s;
  bool nothing = true;  // nothing weighed yet
  bool ended = false;
};

struct SctState {
  const uint16_t* w;     // weight table
  const uint16_t* mark;  // replaces w for codes <= kLastMarkCode and >= 256, or null
  bool section = false;  // inside a sort section (shared by both texts)
  bool desc = false;     // direction (shared)
};

// The next weighed character of a text: its weight, or -1 when the text ended.
int NextWeight(SctState& st, Walker& t) {
  for (;;) {
    unsigned c = *t.s;
    if (c == 0) {
      t.ended = true;
      return -1;
    }
    unsigned w = 0;
    if (c == USER2_XCH) {
      // A 3 that is the last byte of a text ends the text.
      if (t.s[1] == 0) {
        t.ended = true;
        ++t.s;
        return -1;
      }
      unsigned code = 0x100 + t.s[1];
      t.s += 2;
      const uint16_t* tbl = st.mark ? st.mark : st.w;
      w = st.section ? 0 : tbl[code];
    } else {
      ++t.s;
      if (c >= kFirstPlainCode) {
        const uint16_t* tbl = (st.mark && c <= kLastMarkCode) ? st.mark : st.w;
        w = st.section ? 0 : tbl[c];
      } else if (c == FIELD_REP_CH) {
        w = 1;
      } else if (c == SORT_BEGIN_CH) {
        st.section = true;
      } else if (c == SORT_EQ_CH || c == SORT_END_CH) {
        st.section = false;
      } else if (c == SORT_A_CH) {
        st.desc = false;
      } else if (c == SORT_D_CH) {
        st.desc = true;
      } else if (c == SORT_X_CH) {
        // Weighs 1 at once: no article rule, the nothing-weighed flag stays as it is.
        return 1;
      }
    }
    if (w == 0) continue;
    if (w & kArticleBit) {
      if (t.nothing) continue;
      w &= ~kArticleBit;
      if (w == 0) continue;
    }
    t.nothing = false;
    return int(w);
  }
}

// One character of a text for the pattern match: its byte, with the next one for 1-3.
void CharText(const char* s, char out[3]) {
  unsigned c = static_cast<unsigned char>(s[0]);
  out[0] = s[0];
  out[1] = 0;
  out[2] = 0;
  if (c >= 1 && c <= 3) out[1] = s[1];
}

bool CharEq(const char* t, const char* p, int t1, int t2) {
  char a[3], b[3];
  CharText(t, a);
  CharText(p, b);
  return ndxSCT(a, b, t1, t2, false) == 0;
}
}  // namespace

const uint16_t* ndx_table(int n) {
  PConvTable t = Dbase_ConvTable(DbaseInfo, n);
  return t ? t->w : nullptr;
}

void ndx_reset_cursor(INDEXFILE* idx) {
  idx->pp = 0;
  idx->keylen = ndx_keylen(idx->ch);
  for (auto& s : idx->path) s = SEARCHSTEP();
}

int ndx_item_off(const NDX_STACKREC* page, int item) {
  if (!page || item < 0 || item >= page->items || page->items > NDX_MAX_ITEMS) return -1;
  return TblEntry(page, item);
}

int ndx_item_end(const NDX_STACKREC* page, int item) {
  if (!page || item < 0 || item >= page->items || page->items > NDX_MAX_ITEMS) return -1;
  return item == 0 ? NDX_PAGEBUF : TblEntry(page, item - 1);
}

int ndx_page_valid(const INDEXFILE* idx, const NDX_STACKREC* page) {
  if (page->items > NDX_MAX_ITEMS || page->empty > NDX_PAGEBUF) return PAGE_NUM_ERR;
  int n = page->items;
  if (idx->keylen) {
    if (idx->keylen < 4 || n * idx->keylen > NDX_PAGEBUF) return PAGE_NUM_ERR;
    if (page->empty != NDX_PAGEBUF - n * idx->keylen) return PAGE_NUM_ERR;
    return 0;
  }
  // The checks of Parts, with what the layout fixes worked out once for the page.
  const int ks = ndx_type_size(idx->ch.ktype), ds = ndx_type_size(idx->ch.dtype);
  const int connExtra = ndx_is_connected(idx->ch) ? 6 : 0;
  int prev = NDX_PAGEBUF;
  for (int i = 0; i < n; ++i) {
    int o = TblEntry(page, i);
    if (o < NDX_OFF_SIZE * n || o >= prev || prev - o > NDX_MAX_NEIGHBOUR) return PAGE_NUM_ERR;
    const uint8_t* k = page->pagebuf + o + RPT_SIZE;
    int room = prev - o - RPT_SIZE;
    if (room < 0) return KEY_PREP_ERR;
    int klen = ks;
    if (!ks) {
      const uint8_t* z = FirstZero(k, size_t(room), page->pagebuf);
      if (!z) return KEY_PREP_ERR;
      klen = int(z - k) + 1 + connExtra;
    }
    if (klen > NDX_MAX_KEYPART || klen > room) return KEY_PREP_ERR;
    int dlen = ds;
    if (!ds) {
      if (klen + 7 > room) return KEY_PREP_ERR;
      dlen = 7 + k[klen + 6];
    }
    if (dlen > NDX_MAX_DATA || klen + dlen != room) return KEY_PREP_ERR;
    prev = o;
  }
  if (page->empty != prev - NDX_OFF_SIZE * n) return PAGE_NUM_ERR;
  return 0;
}

void _check_page(const INDEXFILE* idx, const NDX_STACKREC* page) {
  if (!idx || !page) return;
  ASSERT_SET(idx->ch.azon);
  if (page->items == 0 && page->empty == NDX_PAGEBUF && rpt_get(page->back) == 0) return;
  if (page->empty > NDX_PAGEBUF) __ASSERT(kUnit, __LINE__, page->empty);
  if (page->items == 0 && page->empty == 0) __ASSERT(kUnit, __LINE__, 0);
  if (page->items > NDX_MAX_ITEMS) __ASSERT(kUnit, __LINE__, page->items);
  if (page->items > idx->ch.noofrefs && !ndx_has_posting(idx->ch) && idx->ch.azon < SUPRNDX_ID)
    __ASSERT(kUnit, __LINE__, page->items);
  if (ndx_page_valid(idx, page) != 0) __ASSERT(kUnit, __LINE__, page->items);
}

int ndx_keypart_len(const INDEXFILE* idx, const char* key) {
  int ks = ndx_type_size(idx->ch.ktype);
  if (ks) return ks;
  int n = int(strnlen(key, NDX_MAX_KEYPART)) + 1;
  if (ndx_is_connected(idx->ch)) n += 6;
  return n;
}

int ndx_data_len(const INDEXFILE* idx, const uint8_t* data) {
  int ds = ndx_type_size(idx->ch.dtype);
  return ds ? ds : 7 + data[6];
}

bool prepare_key_dref_ptr(const INDEXFILE* idx, const NDX_STACKREC* page, int item,
                          const char** key, const uint8_t** data) {
  int off, len, kp, dp;
  if (!ItemSpan(idx, page, item, &off, &len)) return false;
  const uint8_t* it = page->pagebuf + off;
  if (!Parts(idx, it, len, page->pagebuf, &kp, &dp)) return false;
  if (key) *key = reinterpret_cast<const char*>(it + RPT_SIZE);
  if (data) *data = it + RPT_SIZE + kp;
  return true;
}

int ndx_item_data8(INDEXFILE* idx, uint32_t page, int item, uint8_t out[8]) {
  ACT_PAGE ap;
  if (int e = readpage(idx, &page, &ap, nullptr, nullptr, 0)) return e;
  const uint8_t* d;
  if (!prepare_key_dref_ptr(idx, ap.page, item, nullptr, &d)) return KEY_PREP_ERR;
  memcpy(out, d, 8);
  return 0;
}

bool prepare_key_dref(const INDEXFILE* idx, const NDX_STACKREC* page, int item, char* key,
                      uint8_t* dref) {
  int off, len, kp, dp;
  if (!ItemSpan(idx, page, item, &off, &len)) return false;
  const uint8_t* it = page->pagebuf + off;
  if (!Parts(idx, it, len, page->pagebuf, &kp, &dp)) return false;
  if (key) memcpy(key, it + RPT_SIZE, size_t(kp));
  if (dref) memcpy(dref, it + RPT_SIZE + kp, size_t(dp));
  return true;
}

uint32_t prepare_go_ptr(const INDEXFILE* idx, const NDX_STACKREC* page, int item) {
  if (!page) return 0;
  if (item == -1) return rpt_get(page->back);
  int off, len;
  if (!ItemSpan(idx, page, item, &off, &len)) return 0;
  return rpt_get(page->pagebuf + off);
}

bool set_go_ptr(const INDEXFILE* idx, NDX_STACKREC* page, int item, uint32_t child) {
  if (!page) return false;
  if (item == -1) {
    rpt_set(page->back, child);
    return true;
  }
  int off, len;
  if (!ItemSpan(idx, page, item, &off, &len)) return false;
  rpt_set(page->pagebuf + off, child);
  return true;
}

int itemlen(const INDEXFILE* idx, const NDX_STACKREC* page, int item) {
  int off, len;
  if (!ItemSpan(idx, page, item, &off, &len)) return 0;
  return idx->keylen ? len : len + NDX_OFF_SIZE;
}

bool item_struct(const INDEXFILE* idx, const NDX_STACKREC* page, int item, NDX_ITEM* out) {
  int off, len;
  if (!ItemSpan(idx, page, item, &off, &len) || len - RPT_SIZE > (int)sizeof out->key) return false;
  memset(out, 0, sizeof *out);
  memcpy(out->go_ptr.b, page->pagebuf + off, RPT_SIZE);
  memcpy(out->key, page->pagebuf + off + RPT_SIZE, size_t(len - RPT_SIZE));
  out->len = uint16_t(idx->keylen ? len : len + NDX_OFF_SIZE);
  return true;
}

void fill_page(const INDEXFILE* idx, NDX_STACKREC* page) {
  int n = page->items > NDX_MAX_ITEMS ? NDX_MAX_ITEMS : page->items;
  if (idx->keylen) {
    int used = n * idx->keylen;
    if (used < NDX_PAGEBUF) memset(page->pagebuf + used, 0, size_t(NDX_PAGEBUF - used));
    return;
  }
  int last = n ? TblEntry(page, n - 1) : NDX_PAGEBUF;
  if (last > NDX_PAGEBUF) last = NDX_PAGEBUF;
  if (last > NDX_OFF_SIZE * n)
    memset(page->pagebuf + NDX_OFF_SIZE * n, 0, size_t(last - NDX_OFF_SIZE * n));
}

// ---- Keys --------------------------------------------------------------------------------------

namespace {
// The tables one collation pass weighs with: w null means byte order (strcmp).
typedef NdxCollation SctTables;

SctTables TablesOf(int t1, int t2) {
  SctTables t;
  t.w = Table(t1);
  if (t.w && t1 == KERES_TBL && t2 == NDX_MARK_TBL) t.mark = Table(NDX_MARK_TBL);
  return t;
}

// NextWeight with the common case answered in line: a plain character (code from 30, outside the
// marked range) whose weight counts, outside a sort section.
inline int NextWeightQuick(SctState& st, Walker& t) {
  unsigned c = *t.s;
  if (c >= kFirstPlainCode && !st.section && !(st.mark && c <= kLastMarkCode)) {
    unsigned w = st.w[c];
    if (w != 0 && !(w & kArticleBit)) {
      ++t.s;
      t.nothing = false;
      return int(w);
    }
  }
  return NextWeight(st, t);
}

// The walk of both texts after their common head, with each walk's nothing-weighed flag as the
// head left it.
int SctWalk(const SctTables& tb, const unsigned char* a, const unsigned char* b, bool nothing,
            bool prefix) {
  SctState st;
  st.w = tb.w;
  st.mark = tb.mark;
  Walker x{a, nothing};
  Walker y{b, nothing};
  for (;;) {
    int wa = NextWeightQuick(st, x);
    if (wa < 0 && prefix) return 0;  // a matched prefix
    int wb = NextWeightQuick(st, y);
    int d;
    if (wb < 0 && prefix)
      d = wa;  // b ended: a is longer
    else
      d = (wa < 0 ? 0 : wa) - (wb < 0 ? 0 : wb);
    if (d == 0 && !x.ended && !y.ended) continue;
    return st.desc ? -d : d;
  }
}

// The weight the head walk gives a plain character.
inline unsigned HeadWeight(const SctTables& tb, unsigned c) {
  return ((tb.mark && c <= kLastMarkCode) ? tb.mark : tb.w)[c];
}

// The answer of a walk that starts (outside a sort section, ascending) at two different plain
// characters ca and cb (codes from 30) when their weights decide it at once: both weigh plainly
// (not 0, not an article's, so neither is skipped) and differently. The walk's first step takes
// exactly these two weights and returns their difference. False when the walk must run.
inline bool FirstStep(const SctTables& tb, unsigned ca, unsigned cb, int* d) {
  const unsigned wa = HeadWeight(tb, ca), wb = HeadWeight(tb, cb);
  if (wa == 0 || wb == 0 || ((wa | wb) & kArticleBit) || wa == wb) return false;
  *d = int(wa) - int(wb);
  return true;
}

// ndxSCT with its tables looked up.
int SctWith(const SctTables& tb, const char* a, const char* b, bool prefix) {
  if (!tb.w) {
    if (prefix) return Sign(strncmp(a, b, strlen(a)));
    return Sign(strcmp(a, b));
  }
  // The common head of plain characters (codes from 30: one byte each, no markup, no escape) is
  // skipped at once: both walks weigh it alike, pair for pair, and leave the shared state as it
  // was (only markup changes it), so the walk resumes after it with the same answer. What the
  // head leaves to each walk is only its nothing-weighed flag: it is cleared by the first
  // character whose weight is neither 0 nor an article's (kArticleBit).
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  while (*p == *q && *p >= kFirstPlainCode) {
    ++p;
    ++q;
  }
  int d;
  if (*p != *q && *p >= kFirstPlainCode && *q >= kFirstPlainCode && FirstStep(tb, *p, *q, &d))
    return d;
  bool nothing = true;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(a); c < p; ++c) {
    unsigned v = HeadWeight(tb, *c);
    if (v != 0 && !(v & kArticleBit)) {
      nothing = false;
      break;
    }
  }
  return SctWalk(tb, p, q, nothing, prefix);
}

// What the head skip of SctWith needs to know of one text, worked out once for the many
// comparisons of a page search: where its plain characters end (its first code below 30, the
// terminator at the latest), and the first of them that clears the nothing-weighed flag. Byte
// order (no table) compares whole texts and skips no head: its head is left empty.
typedef NdxTextHead SctHead;

SctHead HeadOf(const SctTables& tb, const char* a) {
  SctHead h;
  if (!tb.w) return h;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(a);
  while (s[h.plain] >= kFirstPlainCode) ++h.plain;
  h.clears = h.plain;
  for (size_t i = 0; i < h.plain; ++i) {
    unsigned v = HeadWeight(tb, s[i]);
    if (v != 0 && !(v & kArticleBit)) {
      h.clears = i;
      break;
    }
  }
  return h;
}

// The first place below lim where the texts a and b differ, or lim: eight bytes at a time.
inline size_t FirstDiff(const char* a, const char* b, size_t lim) {
  size_t i = 0;
  for (; i + 8 <= lim; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return i + size_t(__builtin_ctzll(x ^ y)) / 8;  // the lowest differing byte comes first
#else
      break;
#endif
    }
  }
  while (i < lim && a[i] == b[i]) ++i;
  return i;
}

// FirstDiff for a text a that may be read eight bytes at a time from any place below lim (a
// search key's padded head) and a text b of which `room` bytes may be read (lim <= room): the
// last step below lim is one load too, its bytes from lim on masked off.
inline size_t FirstDiffPadded(const char* a, const char* b, size_t lim, size_t room) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  size_t i = 0;
  for (; i + 8 <= lim; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return i + size_t(__builtin_ctzll(x ^ y)) / 8;
  }
  if (i == lim) return lim;
  if (i + 8 <= room) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    const uint64_t m = (x ^ y) & ((uint64_t(1) << (8 * (lim - i))) - 1);  // lim - i is 1..7
    return m ? i + size_t(__builtin_ctzll(m)) / 8 : lim;
  }
  while (i < lim && a[i] == b[i]) ++i;
  return i;
#else
  (void)room;
  return FirstDiff(a, b, lim);
#endif
}

// The sign of memcmp(a, b, lim) for texts read as FirstDiffPadded reads them. Each eight bytes
// are compared as one big-endian number, whose order is that of their first differing byte; in a
// last short step both sides keep only their bytes below lim (the rest 0 on both).
inline int OrderPadded(const char* a, const char* b, size_t lim, size_t room) {
  size_t i = 0;
  uint64_t x, y;
  for (; i + 8 <= lim; i += 8) {
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  if (i == lim) return 0;
  if (i + 8 <= room) {
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    const uint64_t m = (uint64_t(1) << (8 * (lim - i))) - 1;  // lim - i is 1..7
    x &= m;
    y &= m;
    return x == y ? 0 : __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < lim; ++i)
    if (a[i] != b[i]) return U(a, i) < U(b, i) ? -1 : 1;
  return 0;
}

// SctWith(tb, a, b, prefix) for a text a of known head and a text b whose terminator is at
// b[blen]: the common head is found eight bytes at a time within both texts.
int SctWithHead(const SctTables& tb, const SctHead& ha, const char* a, const char* b, size_t blen,
                bool prefix) {
  if (!tb.w) return SctWith(tb, a, b, prefix);
  // Within lim, a's bytes are plain and b's are its own; a difference there ends the head, and
  // at lim either a's plain run ends or b ends (its 0 differs from a's plain byte).
  const size_t lim = ha.plain < blen ? ha.plain : blen;
  const size_t i = FirstDiff(a, b, lim);
  if (i < lim) {
    // The texts differ at i, where a has a plain character: when b has one too, their weights
    // may decide at once.
    const unsigned ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    int d;
    if (cb >= kFirstPlainCode && FirstStep(tb, ca, cb, &d)) return d;
  }
  return SctWalk(tb, reinterpret_cast<const unsigned char*>(a) + i,
                 reinterpret_cast<const unsigned char*>(b) + i, !(ha.clears < i), prefix);
}

// The tables of the two passes of a text key's order (comp_keys for CSTR_FLD): the search table,
// then the index's own table for keys equal under the first (looked up when first needed).
struct TextPasses {
  const NDX_FHD& h;
  SctTables first;
  SctTables second;
  bool haveSecond = false;
  explicit TextPasses(const NDX_FHD& hd)
      : h(hd), first(TablesOf(hd.ctbl_no == -1 ? -1 : KERES_TBL, hd.ctbl_no)) {}
  const SctTables& Second() {
    if (!haveSecond) {
      second = TablesOf(h.ctbl_no, h.ctbl_no);
      haveSecond = true;
    }
    return second;
  }
};

// The second pass of a search key made ready, worked out when first needed.
void NeedSecond(const NDX_FHD& h, NdxSearchKey& sk) {
  if (sk.haveSecond) return;
  sk.second = TablesOf(h.ctbl_no, h.ctbl_no);
  sk.secondHead = HeadOf(sk.second, sk.key);
  sk.haveSecond = true;
}

// The order of two connected keys equal as texts: their owners' drefs, after each text's 0 (at
// alen and blen).
int OwnerOrder(const char* a, size_t alen, const char* b, size_t blen) {
  return DrefCmp(reinterpret_cast<const uint8_t*>(a) + alen + 1,
                 reinterpret_cast<const uint8_t*>(b) + blen + 1, 6);
}

// comp_keys for text keys.
int CompText(TextPasses& tp, const char* a, const char* b, int mode) {
  const NDX_FHD& h = tp.h;
  bool prefix = (mode & CSONKA) != 0;
  int r = SctWith(tp.first, a, b, prefix);
  if (r == 0 && (mode & (OWN_DREF | PONTOS))) r = SctWith(tp.Second(), a, b, prefix);
  if (r == 0 && ndx_is_connected(h) && (mode & OWN_DREF))
    r = OwnerOrder(a, strlen(a), b, strlen(b));
  return Sign(r);
}

// comp_keys(idx, sk.key, b, sk.mode) for text keys, b's terminator at b[blen].
int CompKeyText(const NDX_FHD& h, NdxSearchKey& sk, const char* b, size_t blen) {
  const char* a = sk.key;
  const int mode = sk.mode;
  bool prefix = (mode & CSONKA) != 0;
  int r = SctWithHead(sk.first, sk.firstHead, a, b, blen, prefix);
  if (r == 0 && (mode & (OWN_DREF | PONTOS))) {
    NeedSecond(h, sk);
    r = SctWithHead(sk.second, sk.secondHead, a, b, blen, prefix);
  }
  if (r == 0 && ndx_is_connected(h) && (mode & OWN_DREF)) r = OwnerOrder(a, strlen(a), b, blen);
  return Sign(r);
}
}  // namespace

int ndxSCT(const char* a, const char* b, int t1, int t2, bool prefix) {
  return SctWith(TablesOf(t1, t2), a, b, prefix);
}

std::string ndx_key_weights(const char* text, int t1, int t2) {
  const uint16_t* w = Table(t1);
  if (!w) return std::string(text);
  SctState st;
  st.w = w;
  st.mark = nullptr;
  if (t1 == KERES_TBL && t2 == NDX_MARK_TBL) st.mark = Table(NDX_MARK_TBL);
  Walker x{reinterpret_cast<const unsigned char*>(text)};
  std::string out;
  for (int v; (v = NextWeight(st, x)) >= 0;) {
    out += char(unsigned(v) >> 8);
    out += char(unsigned(v) & 0xFF);
  }
  return out;
}

// Glob match with 26 for any run: one resume point (the last 26 met), so the time is bounded by
// text length x pattern length. Same answers as matching each 26 by trying every place of the
// text recursively: the segment after a 26 is matched at its first possible place, and any later
// place is also reachable from the next 26.
int str_match(const char* text, const char* pattern, int t1, int t2) {
  const char* t = text;
  const char* p = pattern;
  const char* star = nullptr;  // pattern position after the last run of 26s
  const char* resume = nullptr;
  for (;;) {
    if (*p == (char)CSONK_CH) {
      while (*p == (char)CSONK_CH) ++p;
      if (!*p) return 1;
      star = p;
      resume = t;
      continue;
    }
    if (*t && *p && CharEq(t, p, t1, t2)) {
      ++t;
      ++p;
      continue;
    }
    if (!*t && !*p) return 1;
    if (!*t) {
      // The text ended: the rest of the pattern must be 26s only.
      while (*p == (char)CSONK_CH) ++p;
      if (!*p) return 1;
      return 0;
    }
    if (!star) return 0;
    // Try the segment after the last 26 one place further on.
    ++resume;
    if (!*resume) return 0;
    t = resume;
    p = star;
  }
}

int comp_keys(const INDEXFILE* idx, const char* a, const char* b, int mode) {
  const NDX_FHD& h = idx->ch;
  switch (h.ktype) {
    case CHAR_FLD: return Sign(int(int8_t(a[0])) - int(int8_t(b[0])));
    case BYTE_FLD: return Sign(int(U(a, 0)) - int(U(b, 0)));
    case INT_FLD: {
      int16_t x, y;
      memcpy(&x, a, 2);
      memcpy(&y, b, 2);
      return Sign(int(x) - int(y));
    }
    case WORD_FLD: {
      uint16_t x, y;
      memcpy(&x, a, 2);
      memcpy(&y, b, 2);
      return x < y ? -1 : x > y;
    }
    case LONG_FLD: {
      // Signed 32-bit order (not the sign of the wrapped difference).
      int32_t x, y;
      memcpy(&x, a, 4);
      memcpy(&y, b, 4);
      return x < y ? -1 : x > y;
    }
    case DWORD_FLD:
    case DATE_FLD: {
      uint32_t x, y;
      memcpy(&x, a, 4);
      memcpy(&y, b, 4);
      return x < y ? -1 : x > y;
    }
    case DREF_FLD:
      return DrefCmp(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(b), 6);
    case CSTR_FLD: {
      TextPasses tp(h);
      return CompText(tp, a, b, mode);
    }
    default:
      // Coded, attribute, buffer and floating keys have no order here: equal.
      return 0;
  }
}

namespace {
// The order of dref against the data d of an item whose key equals the search key, in the given
// mode (0 when the mode leaves the drefs out).
int DrefOrder(const INDEXFILE* idx, const uint8_t* dref, const uint8_t* d, int mode) {
  if (!(mode & (REC_DREF | POS_DREF)) || !dref) return 0;
  int n = dref[3] == 0xFF ? 8 : 6;
  int dl = ndx_data_len(idx, d);
  if (n > dl) n = dl < 4 ? 4 : dl;
  return DrefCmp(dref, d, n);
}
}  // namespace

int tacompkeys(const INDEXFILE* idx, const char* key, const uint8_t* dref, const NDX_STACKREC* page,
               int item, int mode, int* err) {
  const char* k;
  const uint8_t* d;
  if (err) *err = 0;
  if (!prepare_key_dref_ptr(idx, page, item, &k, &d)) {
    if (err) *err = KEY_PREP_ERR;
    return 0;
  }
  int r = comp_keys(idx, key, k, mode);
  if (r == 0) r = DrefOrder(idx, dref, d, mode);
  return r;
}

int ndx_key_order(NdxSearchKey* sk, const INDEXFILE* idx, const char* k, const uint8_t* d) {
  // The comparisons the page search makes: a text key through its prepared heads, any other
  // through comp_keys; equal keys by their drefs.
  int r = sk->text ? CompKeyText(idx->ch, *sk, k, strlen(k)) : comp_keys(idx, sk->key, k, sk->mode);
  if (r == 0) r = DrefOrder(idx, sk->dref, d, sk->mode);
  return r;
}

namespace {
// The page search with a quick comparison of the key parts: Quick(i, &c) answers false when it
// cannot decide item i (the full comparison then runs); a quick answer of 0 is also checked by the
// full comparison, which adds the drefs and the second pass of the collation. A non-zero quick
// answer is the one comp_keys gives (or, for equal key parts, the one the drefs give, as
// tacompkeys does), and the full comparison keeps every non-zero comp_keys answer.
// Complete: the quick answers are tacompkeys' whole answer (drefs included), a quick 0 as well.
// Touch(i), when given, is told the items (0-based) that the next step may compare, before this
// step's comparison: a search of a page that is not in the processor's cache then waits for the
// next item's bytes while it compares this one, not after.
struct NoTouch {
  void operator()(int) const {}
};
template <bool Complete = false, typename QuickCmp, typename Touch = NoTouch>
int SearchWith(const INDEXFILE* idx, const NDX_STACKREC* page, const char* key, const uint8_t* dref,
               int mode, int* pos, bool* found, QuickCmp quick, Touch touch = Touch()) {
  int l = 1, r = page->items;
  while (l <= r) {
    int k = (l + r) / 2;
    if (l <= k - 1) touch((l + k - 1) / 2 - 1);
    if (k + 1 <= r) touch((k + 1 + r) / 2 - 1);
    int c = 0;
    if (!quick(k - 1, &c) || (!Complete && c == 0)) {
      int err = 0;
      c = tacompkeys(idx, key, dref, page, k - 1, mode, &err);
      if (err) return err;
    }
    if (c <= 0) r = k - 1;
    if (c >= 0) l = k + 1;
  }
  *found = l - r > 1;
  *pos = r;
  return 0;
}

template <typename T>
int CmpNum(const char* a, const uint8_t* b) {
  T x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? -1 : x > y;
}
}  // namespace

void ndx_search_key(NdxSearchKey* sk, const INDEXFILE* idx, const char* key, const uint8_t* dref,
                    int mode) {
  sk->key = key;
  sk->dref = dref;
  sk->mode = mode;
  sk->haveSecond = false;
  sk->padded = false;
  sk->bytes = false;
  sk->keyLen = 0;
  const NDX_FHD& h = idx->ch;
  sk->text = h.ktype == CSTR_FLD && !idx->keylen;
  if (!sk->text) return;
  sk->first = TablesOf(h.ctbl_no == -1 ? -1 : KERES_TBL, h.ctbl_no);
  sk->firstHead = HeadOf(sk->first, key);
  if (sk->first.w && sk->firstHead.plain <= size_t(NDX_MAX_KEYPART)) {
    memcpy(sk->pad, key, sk->firstHead.plain);
    memset(sk->pad + sk->firstHead.plain, 0, 8);
    sk->padded = true;
  } else if (!sk->first.w) {
    // Byte order compares the whole key with its terminator: measured and padded once.
    sk->keyLen = strnlen(key, NDX_MAX_KEYPART) + 1;
    if (sk->keyLen <= size_t(NDX_MAX_KEYPART)) {
      memcpy(sk->pad, key, sk->keyLen);
      memset(sk->pad + sk->keyLen, 0, 8);
      sk->padded = true;
      sk->bytes = h.ctbl_no == -1 && !(mode & CSONKA);
      sk->bytesDecide =
          !(dref && (mode & (REC_DREF | POS_DREF))) && !(ndx_is_connected(h) && (mode & OWN_DREF));
    }
  }
}

int ndx_page_search(const INDEXFILE* idx, const NDX_STACKREC* page, const char* key,
                    const uint8_t* dref, int mode, int* pos, bool* found) {
  NdxSearchKey sk;
  ndx_search_key(&sk, idx, key, dref, mode);
  return ndx_page_search(&sk, idx, page, pos, found);
}

namespace {
// Text without a collation table, for a key padded by ndx_search_key (sk.bytes): byte order up to
// the first difference (strcmp). Comparing the search key with its terminator against the item's
// bytes finds that difference; equal bytes all the way mean equal texts, which is the whole answer
// unless the drefs or a connected key's owner must order them (or the item has no terminator): the
// full path.
[[gnu::noinline]] int SearchBytes(const NdxSearchKey& sk, const INDEXFILE* idx,
                                  const NDX_STACKREC* page, int* pos, bool* found) {
  const int n = page->items;
  if (n > NDX_MAX_ITEMS) {
    auto none = [](int, int*) { return false; };
    return SearchWith(idx, page, sk.key, sk.dref, sk.mode, pos, found, none);
  }
  const uint8_t* buf = page->pagebuf;
  const size_t keyLen = sk.keyLen;
  const char* const pad = sk.pad;
  const bool textDecides = sk.bytesDecide;
  return SearchWith<true>(idx, page, sk.key, sk.dref, sk.mode, pos, found, [&](int i, int* c) {
    int16_t o, e = NDX_PAGEBUF;
    memcpy(&o, buf + NDX_OFF_SIZE * i, sizeof o);
    if (i > 0) memcpy(&e, buf + NDX_OFF_SIZE * (i - 1), sizeof e);
    if (o < NDX_OFF_SIZE * n || o >= e || e > NDX_PAGEBUF || e - o < 4) return false;
    const size_t room = size_t(e - o - RPT_SIZE);
    const char* k = reinterpret_cast<const char*>(buf + o + RPT_SIZE);
    // memcmp of the key with its terminator and the item's bytes, eight at a time.
    const size_t lim = keyLen < room ? keyLen : room;
    if (int r = OrderPadded(pad, k, lim, room)) {
      *c = r;
      return true;
    }
    if (!(textDecides && keyLen <= room)) return false;
    *c = 0;
    return true;
  });
}

// Every other search: the kind worked out from the index and the key at each page.
[[gnu::noinline]] int SearchOther(NdxSearchKey* sk, const INDEXFILE* idx, const NDX_STACKREC* page,
                                  int* pos, bool* found) {
  const char* const key = sk->key;
  const uint8_t* const dref = sk->dref;
  const int mode = sk->mode;
  const NDX_FHD& h = idx->ch;
  const int n = page->items;
  const uint8_t* buf = page->pagebuf;
  auto none = [](int, int*) { return false; };
  if (n > NDX_MAX_ITEMS) return SearchWith(idx, page, key, dref, mode, pos, found, none);
  if (idx->keylen) {
    // Fixed items: the key part starts 3 bytes into item i, i * keylen into the page.
    const int kl = idx->keylen;
    int ks = ndx_type_size(h.ktype), ds = ndx_type_size(h.dtype);
    if (ks + ds + RPT_SIZE != kl || ks > NDX_MAX_KEYPART || ds > NDX_MAX_DATA ||
        n * kl > NDX_PAGEBUF)
      return SearchWith(idx, page, key, dref, mode, pos, found, none);
    auto at = [buf, kl](int i) { return buf + size_t(i) * size_t(kl) + RPT_SIZE; };
    auto touch = [&at](int i) { __builtin_prefetch(at(i)); };
    // Equal key parts: the drefs decide, from the data part that follows the key part (what
    // tacompkeys reads for a fixed item).
    auto drefs = [&](int i) { return DrefOrder(idx, dref, at(i) + ks, mode); };
    // One search for every key type; keyOrder compares the search key with an item's key part.
    auto fixed = [&](auto keyOrder) {
      return SearchWith<true>(
          idx, page, key, dref, mode, pos, found,
          [&](int i, int* c) {
            *c = keyOrder(at(i));
            if (*c == 0) *c = drefs(i);
            return true;
          },
          touch);
    };
    switch (h.ktype) {
      case LONG_FLD: return fixed([&](const uint8_t* k) { return CmpNum<int32_t>(key, k); });
      case DWORD_FLD:
      case DATE_FLD: return fixed([&](const uint8_t* k) { return CmpNum<uint32_t>(key, k); });
      case INT_FLD: return fixed([&](const uint8_t* k) { return CmpNum<int16_t>(key, k); });
      default:
        return fixed([&](const uint8_t* k) {
          return comp_keys(idx, key, reinterpret_cast<const char*>(k), mode);
        });
    }
  }
  // The bytes of item i of a variable page on their way into the processor's cache.
  auto touchItem = [buf, n](int i) {
    int16_t o;
    memcpy(&o, buf + NDX_OFF_SIZE * i, sizeof o);
    if (o >= NDX_OFF_SIZE * n && o < NDX_PAGEBUF) __builtin_prefetch(buf + o);
  };
  if (h.ktype == CSTR_FLD && h.ctbl_no == -1 && !(mode & CSONKA))
    return SearchWith(idx, page, key, dref, mode, pos, found, none);  // a key too long to pad
  if (h.ktype == CSTR_FLD) {
    // Text with a collation table (or a prefix search): the item's key part, found within the
    // item (its terminator, and a connected key's owner after it, inside the item's bytes), goes
    // straight to comp_keys, and only equal keys need the data part for their drefs; an item
    // that does not show that shape takes the full path, which reports it.
    const int connExtra = ndx_is_connected(h) ? 6 : 0;
    if (!sk->text) return SearchWith(idx, page, key, dref, mode, pos, found, none);
    NdxSearchKey& tp = *sk;  // the collation tables and the key's heads, worked out once
    const size_t plain = tp.padded ? tp.firstHead.plain : 0;
    // A key of plain characters only (its plain head ends at its terminator) equals an item whose
    // text is the same bytes under both passes: each pass walks the same weights on both sides
    // (plain characters change no walk's state). The comparison's answer is then the drefs',
    // unless a connected key's owner orders equal texts.
    const bool allPlain = plain && key[plain] == 0 && !(ndx_is_connected(h) && (mode & OWN_DREF));
    return SearchWith<true>(
        idx, page, key, dref, mode, pos, found,
        [&](int i, int* c) {
          int16_t o, e = NDX_PAGEBUF;
          memcpy(&o, buf + NDX_OFF_SIZE * i, sizeof o);
          if (i > 0) memcpy(&e, buf + NDX_OFF_SIZE * (i - 1), sizeof e);
          if (o < NDX_OFF_SIZE * n || o >= e || e > NDX_PAGEBUF || e - o < 4) return false;
          const uint8_t* k = buf + o + RPT_SIZE;
          const size_t room = size_t(e - o - RPT_SIZE);
          size_t same = 0;  // the item's first bytes that are the key's plain head
          if (plain) {
            // The first pass decided at once, as SctWithHead decides it: the common head of the
            // key's plain run and the item's bytes, then two plain characters whose weights differ.
            // Below that place the item's bytes equal the key's plain ones, none of them 0, so the
            // item's terminator lies beyond it and the head is the one SctWithHead finds within the
            // item's text. Only the item's own bytes are read; its shape (terminator, data part) is
            // not looked for here: every page a search is given passed ndx_page_valid for this
            // index when it was read, and every change lays it out whole again.
            const size_t lim = plain < room ? plain : room;
            const size_t d = FirstDiffPadded(tp.pad, reinterpret_cast<const char*>(k), lim, room);
            int w;
            if (d < lim && k[d] >= kFirstPlainCode &&
                FirstStep(tp.first, static_cast<unsigned char>(tp.pad[d]), k[d], &w)) {
              *c = w < 0 ? -1 : 1;
              return true;
            }
            same = d;
          }
          const uint8_t* z = FirstZero(k, room, buf);
          if (!z || size_t(z - k) + 1 + size_t(connExtra) > room) return false;
          const size_t len = size_t(z - k);
          int r = allPlain && same == plain && len == plain
                      ? 0
                      : CompKeyText(h, tp, reinterpret_cast<const char*>(k), len);
          if (r == 0) {
            // Equal keys: the drefs decide, from the item's data part (the item's whole shape
            // read).
            int kp, dp;
            if (!Parts(idx, buf + o, e - o, buf, &kp, &dp)) return false;
            r = DrefOrder(idx, dref, k + kp, mode);
          }
          *c = r;
          return true;
        },
        touchItem);
  }
  return SearchWith(idx, page, key, dref, mode, pos, found, none);
}
}  // namespace

// Two searches apart, each with its own registers and set-up: the byte-order text search, which
// most look-ups are, and every other kind.
int ndx_page_search(NdxSearchKey* sk, const INDEXFILE* idx, const NDX_STACKREC* page, int* pos,
                    bool* found) {
  return sk->bytes ? SearchBytes(*sk, idx, page, pos, found)
                   : SearchOther(sk, idx, page, pos, found);
}

const char* taxkey(const INDEXFILE* idx, const char* key, char* buf) {
  if (idx->ch.ktype != CSTR_FLD || idx->keylen) return key;
  size_t n = strlen(key);
  if (ndx_is_connected(idx->ch)) {
    if (n <= size_t(NDX_MAX_CONNKEY)) return key;
    memcpy(buf, key, NDX_MAX_CONNKEY);
    buf[NDX_MAX_CONNKEY] = 0;
    memcpy(buf + NDX_MAX_CONNKEY + 1, key + n + 1, 6);
    return buf;
  }
  if (n <= size_t(NDX_MAX_TEXTKEY)) return key;
  memcpy(buf, key, NDX_MAX_TEXTKEY);
  buf[NDX_MAX_TEXTKEY] = 0;
  return buf;
}

int create_key(const INDEXFILE* idx, const char* text, char* out, const char* mask) {
  uint16_t kt = idx->ch.ktype;
  switch (kt) {
    case CHAR_FLD:
    case BYTE_FLD:
    case INT_FLD:
    case WORD_FLD: {
      int16_t v = int16_t(strtol(text, nullptr, 10));
      memcpy(out, &v, 2);
      return 1;
    }
    case LONG_FLD:
    case DWORD_FLD: {
      int32_t v = int32_t(uint32_t(strtoll(text, nullptr, 10)));
      memcpy(out, &v, 4);
      return 1;
    }
    case DATE_FLD: {
      int32_t v = StrToDate(text);
      memcpy(out, &v, 4);
      return 1;
    }
    case CSTR_FLD: {
      size_t max = ndx_is_connected(idx->ch) ? NDX_MAX_CONNKEY : NDX_MAX_TEXTKEY;
      size_t n = strnlen(text, max);
      memcpy(out, text, n);
      out[n] = 0;
      if (mask && *mask) {
        if (static_cast<unsigned char>(*mask) == CSONK_CH)
          out[0] = 0;
        else if (char* c = strchr(out, CSONK_CH))
          *c = 0;
      }
      return 1;
    }
    default: break;
  }
  if ((kt & 0xFF00) == 0x0A00 || kt == VDREF_FLD) {
    int n = ndx_type_size(idx->ch.dtype);
    if (n <= 0 || n > NDX_MAX_DATA) n = 6;
    memcpy(out, text, size_t(n));
  } else if ((kt & 0xFF00) == VBUFF_FLD) {
    memcpy(out, text, kt & 0xFF);
  }
  return 1;
}
