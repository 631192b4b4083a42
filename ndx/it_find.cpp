// Search and cursors: an INDEXFILE is an index header and the path from the root to the current
// item (ndx.h). Every walk down stops at NDX_DEPTH_LIMIT levels with PAGE_NUM_ERR, so a damaged
// file whose child pointers loop cannot run past the path.
#include <cstring>
#include <utility>

#include "it_inner.h"
#include "ndx.h"

INDEXFILE ACTPOS_NDX = [] {
  INDEXFILE i;
  i.ch.azon = -1;
  return i;
}();
int NDX_DEPTH_LIMIT = NDX_MAX_DEPTH;

namespace {
const uint8_t kZeroDref[NDX_MAX_DATA] = {};

bool IsPosting(const NDX_FHD& h) { return h.azon >= POSTING_ID && h.azon < SUPRNDX_ID; }
bool IsSuper(const NDX_FHD& h) { return h.azon >= SUPRNDX_ID && h.azon < SPECNDX_ID; }

// The item's key and data parts, each at most NDX_MAX_KEYPART and NDX_MAX_DATA bytes (as the
// item's layout check measured them).
int CopyOut(const INDEXFILE* idx, const NDX_STACKREC* page, int item, char* key, uint8_t* dref) {
  return prepare_key_dref(idx, page, item, key, dref) ? 0 : KEY_PREP_ERR;
}
}  // namespace

void set_undefined_posting(INDEXFILE* idx) {
  if (ndx_has_posting(idx->ch) && ACTPOS_NDX.ch.azon == idx->ch.azon + POSTING_ID)
    clearkey(&ACTPOS_NDX);
}

namespace {
// The path of a cleared cursor, made once and copied whole.
struct TClearedPath {
  SEARCHSTEP path[NDX_PATH_LEN];
  constexpr TClearedPath() {
    for (auto& s : path) {
      s = SEARCHSTEP();
      s.item_no = -1;
    }
    path[0].items = 1;
    path[0].tree = 1;
    path[0].item_no = 0;
  }
};
constexpr TClearedPath kClearedPath;
static_assert(sizeof kClearedPath.path == sizeof INDEXFILE().path, "the path of a cursor");

// Copies the path in 16-byte pieces, each its own fixed-size copy (a few vector moves): one copy
// of the whole path is compiled to a string instruction whose start costs more than the copy,
// and a cursor is cleared some twenty times in one key search.
constexpr size_t kPiece = 16;
template <size_t... I>
inline void CopyPieces(char* d, const char* s, std::index_sequence<I...>) {
  (memcpy(d + I * kPiece, s + I * kPiece, kPiece), ...);
}
}  // namespace

void clearkey(INDEXFILE* idx) {
  idx->pp = 0;
  idx->pos_token = 0;
  idx->keylen = ndx_keylen(idx->ch);
  constexpr size_t n = sizeof idx->path;
  static_assert(n >= kPiece, "the path of a cursor");
  char* d = reinterpret_cast<char*>(idx->path);
  const char* s = reinterpret_cast<const char*>(kClearedPath.path);
  CopyPieces(d, s, std::make_index_sequence<n / kPiece>());
  memcpy(d + n - kPiece, s + n - kPiece, kPiece);  // the rest (overlapping)
}

namespace {
// mod_searchstep, with the subtree estimates worked out from level `from` down (the levels above
// keep theirs): a descent that set every level above in the same call, with the same noofrefs,
// passes its own level, the estimates above being the ones it left there. In line: it runs at
// every level of every descent.
[[gnu::always_inline]] inline void SearchStep(INDEXFILE* idx, int pos, const NDX_STACKREC* page,
                                              uint32_t pnum, int flags, int from) {
  SEARCHSTEP& st = idx->path[idx->pp];
  if (flags != 1000) st.item_pos = flags & (POST_BEG | POST_END);
  if (idx->pp > 0 && page) {
    st.items = page->items;
    uint64_t prod = 1;
    for (int i = 1; i <= idx->pp; ++i) {
      prod *= uint64_t(idx->path[i].items) + 1;
      if (i >= from)
        idx->path[i].tree = idx->ch.noofrefs < prod ? 1 : uint32_t(idx->ch.noofrefs / prod);
    }
  }
  if (pnum) st.pptr = pnum;
  if (pos != st.item_no) {
    st.item_pos |= POST_BEG | POST_END;
    st.item_no = pos < st.items ? pos : st.items;
  }
  if (IsPosting(idx->ch) || IsSuper(idx->ch) || !page) return;
  bool post = ndx_has_posting(idx->ch);
  bool leaf = rpt_get(page->back) == 0;
  bool first = leaf;
  for (int i = 1; i <= idx->pp && first; ++i) {
    int want = i == idx->pp ? 1 : 0;
    if (idx->path[i].item_no != want) first = false;
    if (post && !(idx->path[i].item_pos & POST_BEG)) first = false;
  }
  if (first) {
    st.item_pos |= NDX_FIRST;
    return;
  }
  bool last = st.item_no == st.items && (!post || (st.item_pos & POST_END));
  for (int i = 1; i < idx->pp && last; ++i) {
    if (!(idx->path[i].item_pos & NDX_SEMILAST)) last = false;
    if (post && !(idx->path[i].item_pos & POST_END)) last = false;
  }
  st.item_pos |= last ? (leaf ? NDX_LAST : NDX_SEMILAST) : NDX_MID;
}
}  // namespace

void mod_searchstep(INDEXFILE* idx, int pos, const NDX_STACKREC* page, uint32_t pnum, int flags) {
  SearchStep(idx, pos, page, pnum, flags, 1);
}

int tafindkey(INDEXFILE* idx, uint8_t* dref, char* key, int mode) {
  clearkey(idx);
  const uint8_t* d = dref ? dref : kZeroDref;
  uint32_t p = rpt_get(idx->ch.root);
  NdxSearchKey sk;
  ndx_search_key(&sk, idx, key, d, mode);
  while (p) {
    if (idx->pp >= NDX_DEPTH_LIMIT) {
      clearkey(idx);
      return PAGE_NUM_ERR;
    }
    idx->pp++;
    ACT_PAGE ap;
    if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) {
      clearkey(idx);
      return e;
    }
    int pos;
    bool found;
    if (int e = ndx_page_search(&sk, idx, ap.page, &pos, &found)) {
      clearkey(idx);
      return e;
    }
    if (found) {
      SearchStep(idx, pos + 1, ap.page, p, 0, idx->pp);
      uint8_t wanted[8] = {};
      if (dref) memcpy(wanted, dref, 8);
      if (int e = CopyOut(idx, ap.page, pos, key, dref)) return e;
      if (ndx_has_posting(idx->ch) && dref) {
        uint8_t data[8];
        memcpy(data, dref, 8);
        memcpy(dref, wanted, 8);
        return find_posting(idx, data, dref, mode);
      }
      return 0;
    }
    SearchStep(idx, pos, ap.page, p, 0, idx->pp);
    p = prepare_go_ptr(idx, ap.page, pos - 1);
  }
  // Not found: back to the deepest level with a position before the key. The item there was
  // not entered, so its list is not this cursor's.
  idx->pos_token = 0;
  while (idx->pp > 0 && idx->path[idx->pp].item_no == 0) idx->pp--;
  return KEY_NOTEX_ERR;
}

int findkey(INDEXFILE* idx, uint8_t* dref, char* key, int mode) {
  if (idx->ch.ktype == CSTR_FLD && key[0] == 0) {
    clearkey(idx);
    return KEY_NOTEX_ERR;
  }
  char buf[NDX_MAX_KEYPART + 8];
  char work[NDX_MAX_KEYPART + 8];
  const char* k = taxkey(idx, key, buf);
  int kl = ndx_keypart_len(idx, k);
  memset(work, 0, sizeof work);
  memcpy(work, k, size_t(kl));
  if (ndx_has_posting(idx->ch) && (mode & REC_DREF)) mode = (mode & ~REC_DREF) | TMP_DREF;
  uint8_t d[NDX_MAX_DATA] = {};
  bool withDref = (mode & (REC_DREF | POS_DREF | TMP_DREF)) != 0;
  if (withDref) {
    int dl = ndx_type_size(idx->ch.dtype);
    if (dl <= 0 || dl > NDX_MAX_DATA) dl = 6;
    memcpy(d, dref, size_t(dl));
  } else if (ndx_is_connected(idx->ch) && !(mode & OWN_DREF) && idx->ch.ktype == CSTR_FLD) {
    memset(work + strlen(work) + 1, 0, 6);
  }
  char found[NDX_MAX_KEYPART + 8];
  memcpy(found, work, sizeof found);
  int e = tafindkey(idx, d, found, mode & ~TMP_DREF ? mode : mode);
  if ((e == KEY_NOTEX_ERR || e == DREF_NOTEX_ERR) && !withDref) {
    e = nextprev_exp(idx, d, nullptr, found, 1, 1);
    if (e == 0 && comp_keys(idx, found, work, mode) != 0) e = KEY_NOTEX_ERR;
  }
  if (e) {
    clearkey(idx);
    return e;
  }
  memcpy(key, found, size_t(ndx_keypart_len(idx, found)));
  int dl = ndx_data_len(idx, d);
  if (ndx_has_posting(idx->ch)) dl = 6;
  memcpy(dref, d, size_t(dl > NDX_MAX_DATA ? NDX_MAX_DATA : dl));
  return 0;
}

int searchkey(INDEXFILE* idx, uint8_t* dref, char* key) {
  char buf[NDX_MAX_KEYPART + 8];
  char work[NDX_MAX_KEYPART + 8];
  const char* k = taxkey(idx, key, buf);
  memset(work, 0, sizeof work);
  memcpy(work, k, size_t(ndx_keypart_len(idx, k)));
  if (ndx_is_connected(idx->ch) && idx->ch.ktype == CSTR_FLD) memset(work + strlen(work) + 1, 0, 6);
  uint8_t d[NDX_MAX_DATA] = {};
  int e = tafindkey(idx, d, work, PONTOS | REC_DREF);
  if (e == KEY_NOTEX_ERR || e == DREF_NOTEX_ERR) e = nextprev_exp(idx, d, nullptr, work, 1, 1);
  if (e) return e;
  memcpy(key, work, size_t(ndx_keypart_len(idx, work)));
  int dl = ndx_has_posting(idx->ch) ? 6 : ndx_data_len(idx, d);
  memcpy(dref, d, size_t(dl > NDX_MAX_DATA ? NDX_MAX_DATA : dl));
  return 0;
}

int actkey(INDEXFILE* idx, uint8_t* dref, uint8_t* dref2, char* key, int posting, int list) {
  if (idx->pp == 0) return INACTIVE_NDX_ERR;
  SEARCHSTEP& st = idx->path[idx->pp];
  uint32_t p = st.pptr;
  ACT_PAGE ap;
  if (readpage(idx, &p, &ap, nullptr, nullptr, 0) != 0) return PAGE_NUM_ERR;
  uint8_t data[NDX_MAX_DATA];
  if (CopyOut(idx, ap.page, st.item_no - 1, key, data) != 0) return KEY_PREP_ERR;
  if (list && dref2) memcpy(dref2, data, 8);
  int dl = ndx_data_len(idx, data);
  memcpy(dref, data, size_t(dl > NDX_MAX_DATA ? NDX_MAX_DATA : dl));
  if ((posting || list) && ndx_has_posting(idx->ch) && data[3] == 0xFF) {
    if (int e = change_posting_dr(idx, dref, 0, 0)) return e;
  }
  return 0;
}

int nextprev_exp(INDEXFILE* idx, uint8_t* dref, uint8_t* dref2, char* key, int posting, int dir) {
  bool post = ndx_has_posting(idx->ch);
  bool list = false;
  if (posting == 2 && post && dref2) {
    list = true;
    posting = 0;
  }
  bool expand = posting == 1 && post;
  if (dir == 0) return actkey(idx, dref, dref2, key, expand ? 1 : 0, list ? 1 : 0);
  if (expand && idx->pp > 0) {
    // Within the current key's list first; the B-tree position stays.
    SEARCHSTEP& st = idx->path[idx->pp];
    uint32_t p = st.pptr;
    ACT_PAGE ap;
    uint8_t data[NDX_MAX_DATA];
    if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) return e;
    if (int e = CopyOut(idx, ap.page, st.item_no - 1, key, data)) return e;
    if (data[3] == 0xFF && idx->pos_token != 0) {
      uint8_t d[NDX_MAX_DATA] = {};
      int e = change_posting_dr(idx, d, dir, 0);
      if (e == 0) {
        memcpy(dref, d, 6);
        memset(dref + 6, 0, 2);
        return 0;
      }
      if (e != KEY_NOTEX_ERR) return e;  // the posting cursor was taken by another cursor
    }
  }
  // The entry at the cursor's place on page ap (number p) becomes the current one.
  auto take = [&](SEARCHSTEP& st, ACT_PAGE& ap, uint32_t p) {
    mod_searchstep(idx, st.item_no, ap.page, p, 1000);
    uint8_t data[NDX_MAX_DATA];
    if (int e = CopyOut(idx, ap.page, st.item_no - 1, key, data)) {
      clearkey(idx);
      return e;
    }
    if (list && dref2) memcpy(dref2, data, 8);
    int dl = ndx_data_len(idx, data);
    memcpy(dref, data, size_t(dl > NDX_MAX_DATA ? NDX_MAX_DATA : dl));
    if ((expand || list) && post && data[3] == 0xFF) {
      // Enter the list at its first (next) or last (previous) dref.
      int e = (dir > 0 || list) ? change_posting_dr(idx, dref, 1, 1)
                                : change_posting_dr(idx, dref, -1, 0);
      if (e) {
        clearkey(idx);
        return e;
      }
    } else if (post) {
      set_undefined_posting(idx);
    }
    return 0;
  };
  uint32_t child;
  if (idx->pp > 0) {
    SEARCHSTEP& st = idx->path[idx->pp];
    uint32_t p = st.pptr;
    ACT_PAGE ap;
    if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) {
      clearkey(idx);
      return e;
    }
    int pos = st.item_no;
    if (pos < 0) pos = 0;
    if (pos > ap.page->items) pos = ap.page->items;
    if (dir < 0 && pos > 0) pos--;
    child = prepare_go_ptr(idx, ap.page, pos - 1);
    if (dir > 0 && !child && pos == st.item_no && pos < ap.page->items) {
      // The next entry on the same leaf: the walk below would neither descend nor climb, and it
      // would read this page again.
      st.item_no++;
      return take(st, ap, p);
    }
    mod_searchstep(idx, pos, ap.page, p, 1000);
  } else {
    child = rpt_get(idx->ch.root);
    if (expand) idx->path[0].item_pos = dir < 0 ? POST_BEG : POST_END;
  }
  // Down to a leaf: next through the first child pointers, previous through the last.
  while (child) {
    if (idx->pp >= NDX_DEPTH_LIMIT) {
      clearkey(idx);
      return PAGE_NUM_ERR;
    }
    idx->pp++;
    ACT_PAGE ap;
    if (int e = readpage(idx, &child, &ap, nullptr, nullptr, 0)) {
      clearkey(idx);
      return e;
    }
    int pos = dir > 0 ? 0 : ap.page->items;
    idx->path[idx->pp].item_no = -1;
    mod_searchstep(idx, pos, ap.page, child, 0);
    child = prepare_go_ptr(idx, ap.page, pos - 1);
  }
  // Up while standing at the edge in the direction of travel.
  while (idx->pp > 1) {
    SEARCHSTEP& st = idx->path[idx->pp];
    bool edge = dir > 0 ? st.item_no >= st.items : st.item_no <= 0;
    if (!edge) break;
    idx->pp--;
  }
  if (idx->pp == 0) {
    clearkey(idx);
    return KEY_NOTEX_ERR;
  }
  SEARCHSTEP& st = idx->path[idx->pp];
  bool ahead = dir > 0 ? st.item_no < st.items : st.item_no > 0;
  if (!ahead) {
    clearkey(idx);
    return KEY_NOTEX_ERR;
  }
  if (dir > 0) st.item_no++;
  uint32_t p = st.pptr;
  ACT_PAGE ap;
  if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) {
    clearkey(idx);
    return e;
  }
  return take(st, ap, p);
}

// ---- Filling cursors ---------------------------------------------------------------------------

int prepare_superndx_ptr(int set, int id, INDEXFILE** out) {
  IDATASET* s = nullptr;
  *out = nullptr;
  if (int e = prepare_set_ptr(set, id, &s)) return e;
  clearkey(&s->ndx);
  *out = &s->ndx;
  return 0;
}

// Looks an id up in a super index: the header of the item found.
static int SuperLookup(INDEXFILE* super, int id, NDX_FHD* h) {
  return ndx_super_header(super, id, h);
}

// The same by a search of the super index, remembering nothing (ids that are only probed). An
// empty super index (no root: the hit-set file between searches) holds no id, as the search would
// find.
static int SuperProbe(INDEXFILE* super, int id, NDX_FHD* h) {
  if (rpt_get(super->ch.root) == 0) return KEY_NOTEX_ERR;
  INDEXFILE cur = *super;
  char key[NDX_MAX_KEYPART + 8] = {};
  int16_t k = int16_t(id);
  memcpy(key, &k, 2);
  uint8_t data[NDX_MAX_DATA] = {};
  int e = tafindkey(&cur, data, key, PONTOS);
  if (e) return e;
  ndx_super_data_get(data, h);
  return 0;
}

// A header read from a file describes items the engine can hold.
static bool HeaderUsable(const NDX_FHD& h) {
  int ks = ndx_type_size(h.ktype), ds = ndx_type_size(h.dtype);
  if (ks > NDX_MAX_KEYPART || ds > NDX_MAX_DATA) return false;
  return !(ks && ds) || ks + ds + RPT_SIZE <= NDX_MAX_ITEMLEN;
}

// The sets of an ordinary index and of its posting index as prepare_ndx_ptr last found them, and
// the NdxSuperGen of then. Every change of the id map advances the generation, so while it holds
// ndx_set_of answers these same sets; a set is taken from here only while it is open with its
// super header loaded (ALIVE: else prepare_set_ptr would read it again from its file).
struct HandleSets {
  uint32_t gen = 0;
  int16_t set = -1, pset = -1;
};
static HandleSets g_handleSets[POSTING_ID];

static IDATASET* LoadedSet(int set) {
  if (set < 0 || set >= MAIN_SET.ndx_num || !MAIN_SET.sets) return nullptr;
  IDATASET* s = &MAIN_SET.sets[set];
  return s->dat_file >= 0 && (s->ndx.ch.wr_flag & ALIVE) ? s : nullptr;
}

int prepare_ndx_ptr(int id, INDEXFILE* idx) {
  if (id == -1) return NDX_NUM_ERR;
  IDATASET* s = nullptr;
  IDATASET* ps = nullptr;
  bool known = false;  // both sets from g_handleSets
  if (id >= 0 && id < POSTING_ID && g_handleSets[id].gen == NdxSuperGen) {
    s = LoadedSet(g_handleSets[id].set);
    ps = LoadedSet(g_handleSets[id].pset);
    known = s && ps;
  }
  if (!known && (ndx_set_of(id, &s) != 0 || !s)) return NDX_NUM_ERR;
  int set = int(s - MAIN_SET.sets);
  if (id >= SUPRNDX_ID && id < SPECNDX_ID) {
    *idx = s->ndx;
    clearkey(idx);
    return 0;
  }
  NDX_FHD h;
  if (int e = SuperLookup(&s->ndx, id, &h)) return e == KEY_NOTEX_ERR ? KEY_NOTEX_ERR : e;
  if (!HeaderUsable(h)) return NDX_PAR_ERR;
  // clearkey sets every field of a cursor but its header.
  idx->ch = h;
  idx->ch.dset_no = int16_t(set);
  idx->ch.wr_flag = ALIVE;
  clearkey(idx);
  if (id < POSTING_ID) {
    ACTPOS_NDX.ch = NDX_FHD{};
    ACTPOS_NDX.ch.azon = -1;
    if (!known && (ndx_set_of(id + POSTING_ID, &ps) != 0 || !ps)) ps = nullptr;
    NDX_FHD ph;
    if (ps && SuperLookup(&ps->ndx, id + POSTING_ID, &ph) == 0) {
      ACTPOS_NDX.ch = ph;
      ACTPOS_NDX.ch.dset_no = int16_t(ps - MAIN_SET.sets);
      ACTPOS_NDX.ch.wr_flag = ALIVE;
      if (!known) g_handleSets[id] = HandleSets{NdxSuperGen, int16_t(set), ACTPOS_NDX.ch.dset_no};
    }
    clearkey(&ACTPOS_NDX);
  }
  return 0;
}

int it_findkey(int id, uint8_t* dref, char* key) {
  INDEXFILE idx;
  if (prepare_ndx_ptr(id, &idx) != 0) return NDX_NUM_ERR;
  return findkey(&idx, dref, key, OWN_DREF);
}

int NdxKeyCmp(int id, const char* a, const char* b) {
  INDEXFILE idx;
  if (prepare_ndx_ptr(id, &idx) != 0) return -1;
  return comp_keys(&idx, a, b, PONTOS);
}

int check_super(int set, int id, int* outid, NDX_FHD* hdr) {
  *outid = -1;
  IDATASET* s = nullptr;
  if (prepare_set_ptr(set, -1, &s) != 0 || !s) return NDX_NUM_ERR;
  if (id >= SUPRNDX_ID && id < SPECNDX_ID) {
    if (s->ndx.ch.azon == id) return KEY_EXIST_ERR;
    *outid = id;
    return 0;
  }
  NDX_FHD h;
  if (id == -1) {
    for (int tried = 0; tried <= SPECNDX_MAX - SPECNDX_ID; ++tried) {
      if (QTH_MAXAZON > SPECNDX_MAX || QTH_MAXAZON < SPECNDX_ID) QTH_MAXAZON = SPECNDX_ID;
      int cand = QTH_MAXAZON++;
      int e = SuperProbe(&s->ndx, cand, &h);
      if (e == KEY_NOTEX_ERR) {
        *outid = cand;
        return 0;
      }
      if (e) return e;
    }
    return KEY_EXIST_ERR;
  }
  int e = SuperLookup(&s->ndx, id, &h);
  if (e == 0) {
    if (hdr) *hdr = h;
    *outid = id;
    return KEY_EXIST_ERR;
  }
  if (e != KEY_NOTEX_ERR) return e;
  *outid = id;
  return 0;
}

int openindex(int set, int id) {
  MI_VAN = 0;
  IDATASET* s = nullptr;
  if (prepare_set_ptr(set, -1, &s) != 0 || !s) {
    MI_VAN = NDX_NUM_ERR;
    return -1;
  }
  NDX_FHD h;
  int e = SuperLookup(&s->ndx, id, &h);
  if (e) {
    MI_VAN = e == KEY_NOTEX_ERR ? NDX_NUM_ERR : e;
    return -1;
  }
  if (!HeaderUsable(h)) {
    MI_VAN = NDX_PAR_ERR;
    return -1;
  }
  bool moved = h.dset_no != set;
  h.dset_no = int16_t(set);
  h.wr_flag = ALIVE;
  if (int r = inc_id_arr(id, set)) {
    MI_VAN = r;
    return -1;
  }
  if (id < POSTING_ID && s->pos_file >= 0) {
    if (openindex(s->pos_file, id + POSTING_ID) < 0) {
      // An index without its posting index stays usable when it has no postings.
      if (h.status & NDX_posting) return -1;
      MI_VAN = 0;
    }
  }
  if (moved) {
    if (int r = update_super(&h)) {
      MI_VAN = r;
      return -1;
    }
  }
  return id;
}
