// B-tree insert, postings, making indexes and writing index headers into super indexes.
//
// Insert: a recursive descent from the root; an item that does not fit its page splits it and the
// middle item moves up (a full leaf of text keys first shares its items with a neighbour when one
// has room); a split of the root gives a new root with one item. Keys with postings
// keep one item per key: a second dref moves the key's drefs into a posting list in the posting
// index (id + 512), keyed by (list number, dref).
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "it_inner.h"
#include "ndx.h"

namespace {
const char kUnit[] = "ndx/it_add";
uint32_t g_pos_token = 0;
uint32_t g_pos_owner = 0;
const uint8_t kZero[NDX_MAX_DATA] = {};

bool IsPostingId(int id) { return id >= POSTING_ID && id < SUPRNDX_ID; }
bool IsSuperId(int id) { return id >= SUPRNDX_ID && id < SPECNDX_ID; }
bool IsListRef(const uint8_t* d) { return d[3] == 0xFF; }
uint32_t ListCount(const uint8_t* d) { return d[0] | (d[1] << 8) | (uint32_t(d[2]) << 16); }
int32_t ListNum(const uint8_t* d) {
  int32_t n;
  memcpy(&n, d + 4, 4);
  return n;
}

// Where the running insert put its new item, when it went into a leaf without a split or became
// a new tree's only item: its page and its number there (page 0: not known).
struct Landing {
  uint32_t page = 0;
  int item = 0;
};
Landing g_landing;

// The list reference the running insert left on its key's item in an index with postings: a new
// connected key's list, or the list of a key that took another dref (valid: one was left).
struct ListRefLeft {
  bool valid = false;
  uint8_t data[8];
};
ListRefLeft g_listRefLeft;

void NoteListRefLeft(const uint8_t* data) {
  g_listRefLeft.valid = true;
  memcpy(g_listRefLeft.data, data, 8);
}

void PutListRef(uint8_t* d, uint32_t count, int32_t num) {
  d[0] = uint8_t(count);
  d[1] = uint8_t(count >> 8);
  d[2] = uint8_t(count >> 16);
  d[3] = 0xFF;
  memcpy(d + 4, &num, 4);
}

// The item bytes (child, key part, data part) of an NDX_ITEM and their stored length.
int Stored(const INDEXFILE* idx, const NDX_ITEM* it) {
  return idx->keylen ? idx->keylen : it->len - NDX_OFF_SIZE;
}

int SuperLookupItem(INDEXFILE* super, int id, uint32_t* page, int* item, ACT_PAGE* ap = nullptr,
                    const uint8_t** data = nullptr);

// Makes the posting cursor the posting index of idx (loaded from the posting file's super index).
int EnsureActpos(INDEXFILE* idx) {
  int pid = idx->ch.azon + POSTING_ID;
  if (ACTPOS_NDX.ch.azon == pid) return 0;
  IDATASET* ps = nullptr;
  if (prepare_set_ptr(-1, pid, &ps) != 0 || !ps) return NDX_NUM_ERR;
  // Through ndx_super_header: a header changed in the running transaction may still wait to be
  // put into its item.
  NDX_FHD h;
  if (int e = ndx_super_header(&ps->ndx, pid, &h)) return e;
  ACTPOS_NDX = INDEXFILE();
  memcpy(&ACTPOS_NDX.ch, &h, sizeof h);  // every byte as in the item
  ACTPOS_NDX.ch.dset_no = int16_t(ps - MAIN_SET.sets);
  ACTPOS_NDX.ch.wr_flag = ALIVE;
  clearkey(&ACTPOS_NDX);
  return 0;
}

// Where the item of an index was last found in its super index (every insert writes the index's
// header there). A place is used only while its generations are unchanged (NdxSuperGen, and
// NdxThSuperGen for a hit set or a place in the hit-set file) and the page still holds that id at
// that item; otherwise the super index is searched again. `held` is the header that mod_super
// last left in the item (while `known`): the same header again needs no visit.
struct SuperPlace {
  int id = -1;
  int set = -1;
  uint32_t page = 0;
  int item = 0;
  uint32_t gen = 0;
  bool known = false;
  NDX_FHD held{};
  bool th = false;  // ndx_th_side(id, set): thgen counts too
  uint32_t thgen = 0;
};
SuperPlace g_places[64];
// An index and its posting index (id + 512) get different places. Hit sets have places of their
// own (32 to 63): a set made and killed for a search does not push out the index searched.
SuperPlace& PlaceOf(int id) {
  return g_places[((unsigned(id) ^ (unsigned(id) >> 5)) & 31) | (id >= SPECNDX_ID ? 32u : 0u)];
}

// A place of id in the super index of set, found now.
SuperPlace NewPlace(int id, int set, uint32_t page, int item) {
  SuperPlace pl;
  pl.id = id;
  pl.set = set;
  pl.page = page;
  pl.item = item;
  pl.gen = NdxSuperGen;
  pl.th = ndx_th_side(id, set);
  pl.thgen = NdxThSuperGen;
  return pl;
}

// The generations a place was found under still hold.
bool Current(const SuperPlace& pl) {
  return pl.gen == NdxSuperGen && (!pl.th || pl.thgen == NdxThSuperGen);
}

bool RememberedItem(INDEXFILE* super, int id, uint32_t* page, int* item, ACT_PAGE* out,
                    const uint8_t** data) {
  const SuperPlace& pl = PlaceOf(id);
  if (pl.id != id || pl.set != super->ch.dset_no || !Current(pl)) return false;
  super->keylen = ndx_keylen(super->ch);  // as clearkey sets it: the layout of the items
  uint32_t p = pl.page;
  ACT_PAGE ap;
  if (readpage(super, &p, &ap, nullptr, nullptr, 0) != 0) return false;
  const char* k;
  const uint8_t* d;
  if (!prepare_key_dref_ptr(super, ap.page, pl.item, &k, &d)) return false;
  int16_t got;
  memcpy(&got, k, 2);
  if (got != int16_t(id)) return false;
  *page = pl.page;
  *item = pl.item;
  if (out) *out = ap;
  if (data) *data = d;
  return true;
}

// Exact search of a super index for an id: the page and item (0-based) found; ap (optional)
// gets the page, data (optional) the item's data part when the remembered place answered (else
// it is left as it was).
int SuperLookupItem(INDEXFILE* super, int id, uint32_t* page, int* item, ACT_PAGE* ap,
                    const uint8_t** dataOut) {
  if (RememberedItem(super, id, page, item, ap, dataOut)) return 0;
  INDEXFILE cur = *super;
  char key[NDX_MAX_KEYPART + 8] = {};
  int16_t k = int16_t(id);
  memcpy(key, &k, 2);
  uint8_t data[NDX_MAX_DATA];
  if (int e = tafindkey(&cur, data, key, PONTOS)) return e;
  *page = cur.path[cur.pp].pptr;
  *item = cur.path[cur.pp].item_no - 1;
  PlaceOf(id) = NewPlace(id, super->ch.dset_no, *page, *item);
  if (ap) return readpage(super, page, ap, nullptr, nullptr, 0);
  return 0;
}

struct Trail;
int ShareWithNeighbour(INDEXFILE* idx, const Trail& tr, uint32_t leaf, int r, const NDX_ITEM* item,
                       bool* shared);
int Search(INDEXFILE* idx, NdxSearchKey* sk, uint32_t p, NDX_ITEM* item, bool* up, int depth,
           bool* counted, bool allFull, Trail* tr);

// Headers changed inside the running index transaction and not yet put into their super items
// (ordinary and posting indexes only). An index's first change in a transaction is written at
// once (so that a missing item or set fails the change itself, as outside a transaction); later
// ones only replace `h` here. The item gets the last header before anything reads or writes it
// from outside the engine's header path:
//  1. ndx_super_header (and so prepare_ndx_ptr, openindex, check_super, EnsureActpos) answers
//     the waiting header; the places' `held` keep describing the item's bytes.
//  2. ndx_put_pending_heads puts every waiting header in before the sets' pages are written
//     (flushindexsets, closeindexsets, closeqth) and before endndxtr commits.
//  3. A rollback drops them with the rest of the transaction (ndx_drop_pending_heads).
//  4. A header for another set than the one waiting (the index moved) puts the waiting one in
//     first, so every set's item ends with the last header meant for it.
// The item's final bytes are therefore those the immediate writes would have left: the last
// header of the transaction, byte for byte (copied with memcpy, padding included).
struct PendingHead {
  bool on = false;
  bool listed = false;  // in g_pendingIds
  int16_t set = -1;     // the set whose super index holds the item
  NDX_FHD h{};
};
PendingHead g_pending[SUPRNDX_ID];
int16_t g_pendingIds[SUPRNDX_ID];
int g_pendingNum = 0;

bool g_deferHeads = true;  // off: every header written at once (tests compare the two)

bool Deferrable(int id) { return g_deferHeads && id >= 0 && id < SUPRNDX_ID; }

// Writes h into its item in the super index of s (no write when the item holds it already).
int WriteSuperItem(IDATASET* s, const NDX_FHD* h) {
  SuperPlace* pl = &PlaceOf(h->azon);
  uint32_t page;
  int item;
  ACT_PAGE ap;
  const uint8_t* d = nullptr;
  if (int e = SuperLookupItem(&s->ndx, h->azon, &page, &item, &ap, &d)) return e;
  if (!d && !prepare_key_dref_ptr(&s->ndx, ap.page, item, nullptr, &d)) return KEY_PREP_ERR;
  if (memcmp(d, h, sizeof(NDX_FHD)) != 0) {
    uint8_t data[NDX_MAX_DATA];
    ndx_super_data_put(data, *h);
    memcpy(const_cast<uint8_t*>(d), data, NDX_MAX_DATA);
    updatepage_assert(ap.st_no, &s->ndx, ap.page);
  }
  if (pl->id == h->azon && pl->set == s->ndx.ch.dset_no && Current(*pl)) {
    pl->known = true;
    pl->held = *h;
  }
  return 0;
}

// Puts one waiting header into its item and forgets it.
int PutPending(PendingHead* p) {
  p->on = false;
  IDATASET* s = nullptr;
  if (prepare_set_ptr(p->set, -1, &s) != 0 || !s) return NDX_NUM_ERR;
  return WriteSuperItem(s, &p->h);
}

// The new item of an insert, made at the level below a leaf (depth): refused when the path above
// is full and as deep as allowed.
int NewItem(INDEXFILE* idx, const uint8_t* dref, const char* key, NDX_ITEM* item, int depth,
            bool* counted, bool allFull) {
  if (depth >= NDX_DEPTH_LIMIT && allFull) return ITEM_NUM_ERR;
  if (int e = fill_item(idx, item, key, dref, 0, 1)) return e;
  idx->ch.noofrefs++;
  *counted = true;
  return 0;
}

int InsertFirstDref(INDEXFILE* idx, const uint8_t* newd, uint8_t* old, int count);

// Adds a dref to the key at item `item` of page p (postings).
int AddPosting(INDEXFILE* idx, uint32_t p, int item, const uint8_t* dref) {
  g_pos_owner = ++g_pos_token;  // the posting cursor moves: no walk owns it any more
  uint8_t data[8];
  if (int e = ndx_item_data8(idx, p, item, data)) return e;
  if (int e = EnsureActpos(idx)) return e;
  if (IsListRef(data)) {
    char key[8] = {};
    int32_t num = ListNum(data);
    memcpy(key, &num, 4);
    if (int e = addkey(&ACTPOS_NDX, dref, key)) return e;
    PutListRef(data, ListCount(data) + 1, num);
  } else {
    if (int e = InsertFirstDref(idx, dref, data, 2)) return e;
  }
  idx->ch.noofrefs++;
  ACT_PAGE ap;
  if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) return e;
  const uint8_t* d2;
  if (!prepare_key_dref_ptr(idx, ap.page, item, nullptr, &d2)) return KEY_PREP_ERR;
  memcpy(const_cast<uint8_t*>(d2), data, 8);
  updatepage_assert(ap.st_no, idx, ap.page);
  NoteListRefLeft(data);
  return 0;
}

// ---- Leaf fingers ---------------------------------------------------------------------------
// Keys often come in order, or near it (record numbers, dates, a posting list's drefs as records
// are added), so an insert remembers the leaf it reached: its page, its depth and the two items
// that bound its range, the nearest ones of its ancestors left and right of the path (none at an
// edge of the tree). A key strictly between the bounds is equal to no item above the leaf and
// lies in the leaf's range at every level, so a descent from the root would end in that leaf; the
// insert goes there at once and does what the descent would have done there. Each index has one
// finger (its last leaf; in a posting index the rightmost leaf, where new lists start), and each
// posting list one more (the leaf of its last dref).
//
// A finger holds while:
//  1. the index has the same root (no root split: the leaf's depth is the same),
//  2. NdxTreeGen has not moved (no delete, freed page, rollback, set closed or cache released),
//  3. the leaf has not split since (its split stamp): a split moves its upper part, and so its
//     upper bound, to another page; a leaf that shares items with a neighbour (ShareLeaves) takes
//     a stamp too, as its bound between them moves. Other inserts leave both bounds as they were.
// The insert takes the finger only when the leaf can take the item without a split and the depth
// is below the limit, so the page it changes and the bytes it writes are those of the descent.
namespace fingers {
template <int KCap>
struct Bound {
  bool on = false;
  char key[KCap + 1];
  uint8_t data[NDX_MAX_DATA];
};
template <int KCap>
struct Finger {
  int id = -1;
  int set = -1;
  int32_t list = 0;
  uint32_t root = 0, page = 0, stamp = 0, treeGen = 0;
  int depth = 0;
  Bound<KCap> lo, hi;
};
constexpr int kPostingKey = 4;  // a posting index's key: the list number
Finger<NDX_MAX_KEYPART> g_last[64];
Finger<kPostingKey> g_lists[4096];
bool g_on = true;

// Split stamps of the pages of each set: the clock's value at the page's last split (or sharing
// of items with a neighbour), 0 never.
std::vector<uint32_t> g_splits[NDX_MAX_SETS];
uint32_t g_clock = 0;

uint32_t Stamp(int set, uint32_t page) {
  if (set < 0 || set >= NDX_MAX_SETS) return 0;
  const std::vector<uint32_t>& v = g_splits[set];
  return page < v.size() ? v[page] : 0;
}
void NoteSplit(int set, uint32_t page) {
  if (set < 0 || set >= NDX_MAX_SETS) return;
  std::vector<uint32_t>& v = g_splits[set];
  try {
    if (page >= v.size()) v.resize(size_t(page) + 1 + v.size() / 2);
  } catch (...) {
    ++NdxTreeGen;  // no room for the stamp: every finger is dropped instead
    return;
  }
  v[page] = ++g_clock;
}

bool Eligible(const INDEXFILE* idx) {
  const int id = idx->ch.azon;
  return g_on && id >= 0 && !IsSuperId(id) &&
         !(ndx_has_posting(idx->ch) && ndx_is_connected(idx->ch));
}
// A posting index's list fingers: fixed items whose key is the 4-byte list number.
bool HasLists(const INDEXFILE* idx) {
  return IsPostingId(idx->ch.azon) && idx->keylen && idx->ch.ktype == LONG_FLD;
}
int32_t ListOf(const char* key) {
  int32_t n;
  memcpy(&n, key, 4);
  return n;
}
Finger<NDX_MAX_KEYPART>& LastOf(int id) { return g_last[(uint32_t(id) * 2654435761u) >> 26]; }
Finger<kPostingKey>& ListFinger(int id, int32_t list) {
  return g_lists[((uint32_t(id) << 20) ^ (uint32_t(list) * 2654435761u)) >> 20];
}

template <int K>
bool Holds(const Finger<K>& f, const INDEXFILE* idx) {
  return f.id == idx->ch.azon && f.set == idx->ch.dset_no && f.root == rpt_get(idx->ch.root) &&
         f.treeGen == NdxTreeGen && f.depth + 1 < NDX_DEPTH_LIMIT &&
         Stamp(f.set, f.page) == f.stamp;
}

// Whether the key lies strictly between the finger's bounds.
template <int K>
bool Within(const Finger<K>& f, NdxSearchKey* sk, const INDEXFILE* idx) {
  if (f.lo.on && ndx_key_order(sk, idx, f.lo.key, f.lo.data) <= 0) return false;
  if (f.hi.on && ndx_key_order(sk, idx, f.hi.key, f.hi.data) >= 0) return false;
  return true;
}

// The item `item` of page `page` of idx as a bound; false when it does not fit one.
template <int K>
bool Take(INDEXFILE* idx, uint32_t page, int item, Bound<K>* b) {
  ACT_PAGE ap;
  if (readpage(idx, &page, &ap, nullptr, nullptr, 0) != 0) return false;
  const char* k;
  const uint8_t* d;
  if (!prepare_key_dref_ptr(idx, ap.page, item, &k, &d)) return false;
  const int kl = ndx_keypart_len(idx, k), dl = ndx_data_len(idx, d);
  if (kl < 1 || kl > K + 1 || dl < 0 || dl > NDX_MAX_DATA) return false;
  memset(b->key, 0, sizeof b->key);
  memset(b->data, 0, sizeof b->data);
  memcpy(b->key, k, size_t(kl));
  memcpy(b->data, d, size_t(dl));
  b->on = true;
  return true;
}
}  // namespace fingers

// The ancestors' items next to the path of a descent (page and item; item -1: none yet), the
// nearest ones last: a leaf's bounds. `parent` and `parentPos` are the last page noted and the
// child position taken there (at a leaf: its parent; page 0 while the descent is at the root).
struct Trail {
  uint32_t loPage = 0, hiPage = 0;
  int loItem = -1, hiItem = -1;
  uint32_t parent = 0;
  int parentPos = 0;
  void Note(uint32_t page, int pos, int items) {
    parent = page;
    parentPos = pos;
    if (pos > 0) {
      loPage = page;
      loItem = pos - 1;
    }
    if (pos < items) {
      hiPage = page;
      hiItem = pos;
    }
  }
};

namespace fingers {
template <int K>
bool Fill(Finger<K>* f, INDEXFILE* idx, const Trail& tr, uint32_t leaf, int depth) {
  f->id = -1;
  f->lo.on = f->hi.on = false;
  if (tr.loItem >= 0 && !Take(idx, tr.loPage, tr.loItem, &f->lo)) return false;
  if (tr.hiItem >= 0 && !Take(idx, tr.hiPage, tr.hiItem, &f->hi)) return false;
  f->set = idx->ch.dset_no;
  f->root = rpt_get(idx->ch.root);
  f->page = leaf;
  f->stamp = Stamp(f->set, leaf);
  f->treeGen = NdxTreeGen;
  f->depth = depth;
  f->id = idx->ch.azon;
  return true;
}

// Remembers the leaf (at depth) that an insert of sk's key reached through a descent.
void Remember(INDEXFILE* idx, NdxSearchKey* sk, const Trail& tr, uint32_t leaf, int depth) {
  if (!Eligible(idx)) return;
  if (HasLists(idx)) {
    const int32_t list = ListOf(sk->key);
    Finger<kPostingKey>& f = ListFinger(idx->ch.azon, list);
    if (Fill(&f, idx, tr, leaf, depth)) f.list = list;
    if (tr.hiItem >= 0) return;  // not the rightmost leaf
  }
  Fill(&LastOf(idx->ch.azon), idx, tr, leaf, depth);
}
}  // namespace fingers

int InsertFirstDref(INDEXFILE* idx, const uint8_t* newd, uint8_t* old, int count) {
  if (count == 2 && memcmp(newd, old, 6) == 0) return DREF_EXIST_ERR;
  if (int e = EnsureActpos(idx)) return e;
  g_pos_owner = ++g_pos_token;
  int32_t num = 1;
  if (rpt_get(ACTPOS_NDX.ch.root) != 0) {
    clearkey(&ACTPOS_NDX);
    char key[NDX_MAX_KEYPART + 8] = {};
    uint8_t d[NDX_MAX_DATA];
    if (int e = nextprev_exp(&ACTPOS_NDX, d, nullptr, key, 0, -1)) return e;
    int32_t last;
    memcpy(&last, key, 4);
    if (last == -2 || last == INT32_MAX) return POST_NUM_ERR;
    num = last < 0 ? 1 : last + 1;
    if (last < 0) return POST_NUM_ERR;  // a list number below 1 cannot be followed safely
  }
  char key[8] = {};
  memcpy(key, &num, 4);
  uint8_t nd[8] = {};
  memcpy(nd, newd, 6);
  if (int e = addkey(&ACTPOS_NDX, nd, key)) return e;
  int got = 1;
  int err = 0;
  if (count == 2) {
    uint8_t od[8] = {};
    memcpy(od, old, 6);
    err = addkey(&ACTPOS_NDX, od, key);
    if (!err) got = 2;
  }
  PutListRef(old, uint32_t(got), num);
  return err;
}

// allFull: every page above p is too full to take the largest item, so that a split below may
// run up through all of them. The insert is refused, before anything changes, when such a path is
// as deep as allowed (its root split would pass the limit).
// sk: the key, its dref and mode, made ready for this index.
int Search(INDEXFILE* idx, NdxSearchKey* sk, uint32_t p, NDX_ITEM* item, bool* up, int depth,
           bool* counted, bool allFull, Trail* tr) {
  const uint8_t* const dref = sk->dref;
  const char* const key = sk->key;
  *up = false;
  if (p == 0) {
    if (int e = NewItem(idx, dref, key, item, depth, counted, allFull)) return e;
    *up = true;
    return 0;
  }
  if (depth >= NDX_DEPTH_LIMIT) return PAGE_NUM_ERR;
  ACT_PAGE ap;
  if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) return e;
  int r;
  bool found;
  if (int e = ndx_page_search(sk, idx, ap.page, &r, &found)) return e;
  if (found) {  // found at item r
    if (ndx_has_posting(idx->ch)) {
      const bool leaf = rpt_get(ap.page->back) == 0;
      if (int e = AddPosting(idx, p, r, dref)) return e;
      if (leaf) fingers::Remember(idx, sk, *tr, p, depth);
      return 0;
    }
    return (idx->ch.status & NDX_egyedi) ? KEY_EXIST_ERR : DREF_EXIST_ERR;
  }
  uint32_t child = prepare_go_ptr(idx, ap.page, r - 1);
  bool childUp = false;
  bool full = allFull && (ap.page->empty < NDX_MAX_ITEMLEN + 3 || ap.page->items >= NDX_MAX_ITEMS);
  if (child == 0 && !(ndx_has_posting(idx->ch) && ndx_is_connected(idx->ch))) {
    // A leaf: the new item is made here (what the call for page 0 does) and goes into this page
    // as read; making it touches no page (only a connected key with postings starts a posting
    // list, and takes the full path).
    if (int e = NewItem(idx, dref, key, item, depth + 1, counted, full)) return e;
  } else {
    if (child) tr->Note(p, r, ap.page->items);
    if (int e = Search(idx, sk, child, item, &childUp, depth + 1, counted, full, tr)) return e;
    if (!childUp) return 0;
    if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) return e;
  }
  // A page splits when the item's bytes do not fit it or it holds as many items as a page may
  // (small items fill the count before the bytes).
  if (ap.page->empty < item->len || ap.page->items >= NDX_MAX_ITEMS) {
    if (child == 0) {  // a full leaf: a neighbour may take some of its items instead of a split
      bool shared = false;
      if (int e = ShareWithNeighbour(idx, *tr, p, r, item, &shared)) return e;
      if (shared) return 0;
      if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) return e;
    }
    fingers::NoteSplit(idx->ch.dset_no, p);
    uint32_t np = 0;
    ACT_PAGE nap;
    if (int e = readpage(idx, &np, &nap, &ap, nullptr, 1)) return e;
    NDX_ITEM in = *item;
    if (int e = insert_ndx_item(idx, ap.page, nap.page, r, &in)) return e;
    // `in` is now the middle item: its child becomes the new page's back.
    rpt_set(nap.page->back, rpt_get(in.go_ptr));
    rpt_set(in.go_ptr, np);
    *item = in;
    updatepage_assert(ap.st_no, idx, ap.page);
    updatepage_assert(nap.st_no, idx, nap.page);
    *up = true;
    return 0;
  }
  if (int e = insert_ndx_item(idx, ap.page, nullptr, r, item)) return e;
  updatepage_assert(ap.st_no, idx, ap.page);
  if (child == 0) {
    fingers::Remember(idx, sk, *tr, p, depth);
    g_landing = Landing{p, r};
  }
  return 0;
}

// The insert of sk's key (its item `len` bytes) through a finger, when one places the key in a
// leaf that takes it without a split: true with the insert's result in *e (what the descent
// would have answered), false when the descent must run (nothing changed).
template <int K>
bool ByFinger(const fingers::Finger<K>& f, INDEXFILE* idx, NdxSearchKey* sk, int len,
              NDX_ITEM* item, bool* counted, int* e) {
  if (!fingers::Holds(f, idx) || !fingers::Within(f, sk, idx)) return false;
  uint32_t p = f.page;
  ACT_PAGE ap;
  if (readpage(idx, &p, &ap, nullptr, nullptr, 0) != 0) return false;
  if (rpt_get(ap.page->back) != 0 || ap.page->items == 0) return false;
  int r = ap.page->items;
  bool found = false;
  // Keys in rising order (a hit set being filled, a list's new drefs) go after the leaf's last
  // item: one comparison with that item gives what the page search would.
  const char* lk;
  const uint8_t* ld;
  if (!prepare_key_dref_ptr(idx, ap.page, r - 1, &lk, &ld) || ndx_key_order(sk, idx, lk, ld) <= 0) {
    if (ndx_page_search(sk, idx, ap.page, &r, &found) != 0) return false;
  }
  if (found) {
    if (ndx_has_posting(idx->ch))
      *e = AddPosting(idx, p, r, sk->dref);
    else
      *e = (idx->ch.status & NDX_egyedi) ? KEY_EXIST_ERR : DREF_EXIST_ERR;
    return true;
  }
  if (prepare_go_ptr(idx, ap.page, r - 1) != 0) return false;
  if (ap.page->empty < len || ap.page->items >= NDX_MAX_ITEMS) return false;
  ++NdxFingerInserts;
  if ((*e = NewItem(idx, sk->dref, sk->key, item, f.depth + 1, counted, false)) != 0) return true;
  if ((*e = insert_ndx_item(idx, ap.page, nullptr, r, item)) != 0) return true;
  updatepage_assert(ap.st_no, idx, ap.page);
  g_landing = Landing{p, r};
  return true;
}

bool InsertByFinger(INDEXFILE* idx, NdxSearchKey* sk, int len, NDX_ITEM* item, bool* counted,
                    int* e) {
  if (!fingers::Eligible(idx) || rpt_get(idx->ch.root) == 0) return false;
  if (fingers::HasLists(idx)) {
    const int32_t list = fingers::ListOf(sk->key);
    const fingers::Finger<fingers::kPostingKey>& f = fingers::ListFinger(idx->ch.azon, list);
    if (f.list == list && ByFinger(f, idx, sk, len, item, counted, e)) return true;
  }
  return ByFinger(fingers::LastOf(idx->ch.azon), idx, sk, len, item, counted, e);
}

// One item's bytes (go pointer and key part, as stored) during a split.
struct Span {
  const uint8_t* p;
  int len;
};

// Lays out items (whole item bytes) on a page of an index.
void LayOut(const INDEXFILE* idx, NDX_STACKREC* page, const Span* items, int n) {
  memset(page->pagebuf, 0, NDX_PAGEBUF);
  page->items = uint16_t(n);
  if (idx->keylen) {
    for (int i = 0; i < n; ++i)
      memcpy(page->pagebuf + size_t(i) * size_t(idx->keylen), items[i].p, size_t(idx->keylen));
    page->empty = uint16_t(NDX_PAGEBUF - n * idx->keylen);
    return;
  }
  int end = NDX_PAGEBUF;
  for (int i = 0; i < n; ++i) {
    end -= items[i].len;
    memcpy(page->pagebuf + end, items[i].p, size_t(items[i].len));
    int16_t o = int16_t(end);
    memcpy(page->pagebuf + NDX_OFF_SIZE * i, &o, sizeof o);
  }
  page->empty = uint16_t(end - NDX_OFF_SIZE * n);
}

// The items of a page as spans over `copy`, a copy of its item area; their number.
int PageSpans(const INDEXFILE* idx, const NDX_STACKREC* page, const uint8_t* copy, Span* out) {
  for (int i = 0; i < page->items; ++i) {
    if (idx->keylen) {
      out[i] = Span{copy + i * idx->keylen, idx->keylen};
    } else {
      const int off = ndx_item_off(page, i);
      out[i] = Span{copy + off, ndx_item_end(page, i) - off};
    }
  }
  return page->items;
}

// The bytes an item takes on a page: its own, and its offset-table entry for variable items.
int PageBytes(const INDEXFILE* idx, const Span& s) {
  return idx->keylen ? idx->keylen : s.len + NDX_OFF_SIZE;
}

// ---- Sharing a full leaf with a neighbour ----------------------------------------------------
// Keys in random order leave pages that split at their half about two thirds full. A leaf of
// variable items (text keys) that cannot take an insert's item first offers items to its right
// neighbour under the same parent, then to its left one: the two leaves' items, the new item and
// the parent's item between them (the separator) are laid out again as two leaves and a new
// separator, cut at the item that leaves the two leaves' bytes closest, provided both leaves and
// the parent (whose separator may grow) take them. Nothing splits, the tree keeps its depth, and
// the three pages change through the write cache as a split's pages do. The keys between the old
// and the new separator change leaf, so both leaves take a split stamp (their fingers are dropped),
// and the new item's place is not noted (g_landing stays unknown). Indexes of fixed items (record
// numbers, hit sets, posting lists) take their keys mostly in rising order into the rightmost leaf,
// whose left neighbour would be evened out again every few inserts: they split as before.

// Shares the items of leaves lo and hi, separated by item `sep` of page `parent`, with the new
// item going in at place r of the leaf `into` (lo or hi); *shared: done (else nothing changed).
int ShareLeaves(INDEXFILE* idx, uint32_t parent, int sep, uint32_t lo, uint32_t hi, uint32_t into,
                int r, const NDX_ITEM* item, bool* shared) {
  if (lo == hi || lo == parent || hi == parent) return 0;  // not a parent and two leaves
  ACT_PAGE pap, lap, hap;
  if (int e = readpage(idx, &parent, &pap, nullptr, nullptr, 0)) return e;
  if (int e = readpage(idx, &lo, &lap, &pap, nullptr, 0)) return e;
  if (int e = readpage(idx, &hi, &hap, &pap, &lap, 0)) return e;
  NDX_STACKREC* const pp = pap.page;
  NDX_STACKREC* const lp = lap.page;
  NDX_STACKREC* const hp = hap.page;
  if (rpt_get(lp->back) != 0 || rpt_get(hp->back) != 0) return 0;  // not two leaves
  if (lp->empty + hp->empty < item->len) return 0;                 // no room for the item
  const int stored = Stored(idx, item);
  uint8_t ni[NDX_MAX_ITEMLEN], down[NDX_MAX_ITEMLEN], up[NDX_MAX_ITEMLEN];
  if (stored < RPT_SIZE || stored > int(sizeof ni)) return ITEM_NUM_ERR;
  memcpy(ni, &item->go_ptr, RPT_SIZE);
  memcpy(ni + RPT_SIZE, item->key, size_t(stored - RPT_SIZE));

  // The items in order: lo's, the separator (as a leaf item: no child), hi's; the new one at r.
  uint8_t pcopy[NDX_PAGEBUF], lcopy[NDX_PAGEBUF], hcopy[NDX_PAGEBUF];
  memcpy(pcopy, pp->pagebuf, NDX_PAGEBUF);
  memcpy(lcopy, lp->pagebuf, NDX_PAGEBUF);
  memcpy(hcopy, hp->pagebuf, NDX_PAGEBUF);
  Span pitems[NDX_MAX_ITEMS];
  Span seq[2 * NDX_MAX_ITEMS + 2];
  if (pp->items > NDX_MAX_ITEMS || lp->items > NDX_MAX_ITEMS || hp->items > NDX_MAX_ITEMS)
    return ITEM_NUM_ERR;
  const int pn = PageSpans(idx, pp, pcopy, pitems);
  if (sep < 0 || sep >= pn) return 0;
  const Span old = pitems[sep];
  if (old.len > int(sizeof down)) return ITEM_NUM_ERR;
  memcpy(down, old.p, size_t(old.len));
  rpt_set(down, 0);
  int t = PageSpans(idx, lp, lcopy, seq);
  seq[t++] = Span{down, old.len};
  t += PageSpans(idx, hp, hcopy, seq + t);
  const int at = r + (into == lo ? 0 : lp->items + 1);
  memmove(seq + at + 1, seq + at, sizeof(Span) * size_t(t - at));
  seq[at] = Span{ni, stored};
  ++t;

  // The cut m (the new separator): both leaves and the parent fit, the leaves' bytes closest.
  int total = 0;
  for (int i = 0; i < t; ++i) total += PageBytes(idx, seq[i]);
  int best = -1, bestGap = 0, left = 0;
  for (int m = 0; m < t - 1; ++m) {
    const int right = total - left - PageBytes(idx, seq[m]);
    const bool fit = m >= 1 && m <= NDX_MAX_ITEMS && t - m - 1 <= NDX_MAX_ITEMS &&
                     left <= NDX_PAGEBUF && right <= NDX_PAGEBUF &&
                     pp->empty + old.len >= seq[m].len;
    const int gap = left > right ? left - right : right - left;
    if (fit && (best < 0 || gap < bestGap)) best = m, bestGap = gap;
    left += PageBytes(idx, seq[m]);
  }
  if (best < 0) return 0;
  if (seq[best].len > int(sizeof up)) return ITEM_NUM_ERR;
  memcpy(up, seq[best].p, size_t(seq[best].len));
  rpt_set(up, hi);
  pitems[sep] = Span{up, seq[best].len};
  LayOut(idx, lp, seq, best);
  LayOut(idx, hp, seq + best + 1, t - best - 1);
  LayOut(idx, pp, pitems, pn);
  updatepage_assert(lap.st_no, idx, lp);
  updatepage_assert(hap.st_no, idx, hp);
  updatepage_assert(pap.st_no, idx, pp);
  fingers::NoteSplit(idx->ch.dset_no, lo);
  fingers::NoteSplit(idx->ch.dset_no, hi);
  *shared = true;
  return 0;
}

// The full leaf `leaf`, reached through tr, and the new item for its place r: shared with its
// right neighbour or else its left one when either can (*shared), else nothing changed.
int ShareWithNeighbour(INDEXFILE* idx, const Trail& tr, uint32_t leaf, int r, const NDX_ITEM* item,
                       bool* shared) {
  *shared = false;
  if (idx->keylen || tr.parent == 0) return 0;  // fixed items, or the leaf is the root
  uint32_t parent = tr.parent;
  const int pos = tr.parentPos;  // the leaf's child position in its parent
  ACT_PAGE pap;
  if (int e = readpage(idx, &parent, &pap, nullptr, nullptr, 0)) return e;
  const int items = pap.page->items;
  if (pos < 0 || pos > items || prepare_go_ptr(idx, pap.page, pos - 1) != leaf) return 0;
  const uint32_t right = pos < items ? prepare_go_ptr(idx, pap.page, pos) : 0;
  const uint32_t left = pos > 0 ? prepare_go_ptr(idx, pap.page, pos - 2) : 0;
  if (right != 0) {
    if (int e = ShareLeaves(idx, parent, pos, leaf, right, leaf, r, item, shared)) return e;
    if (*shared) return 0;
  }
  if (left != 0) return ShareLeaves(idx, parent, pos - 1, left, leaf, leaf, r, item, shared);
  return 0;
}

}  // namespace

unsigned long NdxFingerInserts = 0;

void ndx_fingers_for_tests(bool on) {
  fingers::g_on = on;
  for (auto& f : fingers::g_last) f.id = -1;
  for (auto& f : fingers::g_lists) f.id = -1;
  for (auto& v : fingers::g_splits) std::vector<uint32_t>().swap(v);
}

int fill_item(const INDEXFILE* idx, NDX_ITEM* item, const char* key, const uint8_t* dref,
              uint32_t child, int add) {
  uint8_t data[NDX_MAX_DATA];
  int dl = ndx_type_size(idx->ch.dtype);
  if (dl == 0) dl = 7 + dref[6];
  if (dl > NDX_MAX_DATA) return ITEM_NUM_ERR;
  memcpy(data, dref, size_t(dl));
  if (add && ndx_has_posting(idx->ch) && ndx_is_connected(idx->ch)) {
    memset(data, 0, sizeof data);
    memcpy(data, dref, 6);
    if (int e = InsertFirstDref(const_cast<INDEXFILE*>(idx), dref, data, 1)) return e;
    NoteListRefLeft(data);
  }
  int kl = ndx_keypart_len(idx, key);
  if (kl > NDX_MAX_KEYPART || kl + dl > int(sizeof item->key)) return ITEM_NUM_ERR;
  memset(item, 0, sizeof *item);
  rpt_set(item->go_ptr, child);
  memcpy(item->key, key, size_t(kl));
  memcpy(item->key + kl, data, size_t(dl));
  item->len = uint16_t(idx->keylen ? idx->keylen : kl + dl + 5);
  return 0;
}

int fill_rate(const INDEXFILE* idx, const NDX_STACKREC* page, int* percent) {
  int fill = (204000 - page->empty * 100) / NDX_PAGEBUF;
  int pc = *percent;
  if (pc < 1 || pc > 99) {
    *percent = -1;
    return fill;
  }
  int m = -1;
  if (idx->keylen) {
    m = pc * NDX_PAGEBUF / idx->keylen / 100;
  } else {
    for (int i = 0; i < page->items; ++i) {
      int off = ndx_item_off(page, i);
      if ((NDX_PAGEBUF - off + NDX_OFF_SIZE * i) * 100 / NDX_PAGEBUF > pc) {
        m = i;
        break;
      }
    }
  }
  if (m >= page->items) m = -1;
  *percent = m;
  return fill;
}

int insert_ndx_item(INDEXFILE* idx, NDX_STACKREC* page, NDX_STACKREC* newpage, int pos,
                    NDX_ITEM* item) {
  int len = item->len;
  if (len > NDX_MAX_ITEMLEN || pos < 0 || pos > page->items) return ITEM_NUM_ERR;
  int stored = Stored(idx, item);
  if (!newpage) {
    if (page->empty < len || page->items >= NDX_MAX_ITEMS) return ITEM_NUM_ERR;
    if (idx->keylen) {
      uint8_t* at = page->pagebuf + pos * idx->keylen;
      memmove(at + idx->keylen, at, size_t((page->items - pos) * idx->keylen));
      memcpy(at, &item->go_ptr, RPT_SIZE);
      memcpy(at + RPT_SIZE, item->key, size_t(idx->keylen - RPT_SIZE));
      page->items++;
      page->empty = uint16_t(page->empty - idx->keylen);
      return 0;
    }
    int n = page->items;
    int last = n ? ndx_item_off(page, n - 1) : NDX_PAGEBUF;
    int endpos = pos == 0 ? NDX_PAGEBUF : ndx_item_off(page, pos - 1);
    memmove(page->pagebuf + last - stored, page->pagebuf + last, size_t(endpos - last));
    for (int i = n - 1; i >= pos; --i) {
      int16_t o;
      memcpy(&o, page->pagebuf + NDX_OFF_SIZE * i, sizeof o);
      o = int16_t(o - stored);
      memcpy(page->pagebuf + NDX_OFF_SIZE * (i + 1), &o, sizeof o);
    }
    int16_t no = int16_t(endpos - stored);
    memcpy(page->pagebuf + NDX_OFF_SIZE * pos, &no, sizeof no);
    memcpy(page->pagebuf + no, &item->go_ptr, RPT_SIZE);
    memcpy(page->pagebuf + no + RPT_SIZE, item->key, size_t(stored - RPT_SIZE));
    page->items++;
    page->empty = uint16_t(page->empty - len);
    fill_page(idx, page);
    return 0;
  }
  // Split: the items (the new one in its place) as spans over a copy of the page, so that the
  // two halves are laid out without allocating.
  if (page->empty > len && page->items < NDX_MAX_ITEMS) return ITEM_NUM_ERR;
  if (page->items <= (NDX_PAGE_SIZE - len) / NDX_MAX_ITEMLEN) return ITEM_NUM_ERR;
  uint8_t old[NDX_PAGEBUF];
  memcpy(old, page->pagebuf, NDX_PAGEBUF);
  uint8_t ni[NDX_MAX_ITEMLEN + NDX_MAX_KEYPART + NDX_MAX_DATA + 8];
  if (stored < RPT_SIZE || size_t(stored) > sizeof ni) return ITEM_NUM_ERR;
  memcpy(ni, &item->go_ptr, RPT_SIZE);
  memcpy(ni + RPT_SIZE, item->key, size_t(stored - RPT_SIZE));
  Span items[NDX_MAX_ITEMS + 1];
  if (page->items > NDX_MAX_ITEMS) return ITEM_NUM_ERR;
  const int n = PageSpans(idx, page, old, items);
  memmove(items + pos + 1, items + pos, sizeof(Span) * size_t(n - pos));
  items[pos] = Span{ni, stored};
  const int total = n + 1;
  int m;
  if (idx->keylen) {
    m = n / 2;
  } else {
    m = -1;
    int sum = 0;
    for (int i = 0; i < total; ++i) {
      sum += items[i].len;
      if ((sum + NDX_OFF_SIZE * i) * 100 / NDX_PAGEBUF > 50) {
        m = i;
        break;
      }
    }
  }
  if (m < 1 || m >= total - 1) return ITEM_NUM_ERR;
  const Span mid = items[m];
  NDX_ITEM out;
  memset(&out, 0, sizeof out);
  memcpy(&out.go_ptr, mid.p, RPT_SIZE);
  memcpy(out.key, mid.p + RPT_SIZE, size_t(mid.len - RPT_SIZE));
  out.len = uint16_t(idx->keylen ? idx->keylen : mid.len + NDX_OFF_SIZE);
  LayOut(idx, page, items, m);
  RPT back = newpage->back;
  LayOut(idx, newpage, items + m + 1, total - m - 1);
  newpage->back = back;
  *item = out;
  return 0;
}

int addkey(INDEXFILE* idx, const uint8_t* dref, const char* key) {
  g_listRefLeft.valid = false;  // an empty text adds nothing, and leaves no list reference
  if (idx->ch.ktype == CSTR_FLD && key[0] == 0) return 0;
  clearkey(idx);
  return ndx_addkey_cleared(idx, dref, key);
}

namespace {

// addkey's work on a cleared cursor, the header left in idx->ch (not put into its super item).
// *added: the tree was searched (the header may have changed).
int AddCleared(INDEXFILE* idx, const uint8_t* dref, const char* key, bool* added) {
  *added = false;
  g_landing = Landing();
  g_listRefLeft.valid = false;
  if (idx->ch.ktype == CSTR_FLD && key[0] == 0) return 0;
  if (IsSuperId(idx->ch.azon)) ndx_super_changed(idx->ch.dset_no);
  int mode = ndx_is_connected(idx->ch)       ? (PONTOS | OWN_DREF)
             : (idx->ch.status & NDX_egyedi) ? PONTOS
                                             : (PONTOS | REC_DREF);
  char buf[NDX_MAX_KEYPART + 8];
  const char* k = taxkey(idx, key, buf);
  uint8_t d[NDX_MAX_DATA] = {};
  int dl = ndx_type_size(idx->ch.dtype);
  if (dl == 0) dl = 7 + dref[6];
  if (dl > NDX_MAX_DATA) return ITEM_NUM_ERR;
  memcpy(d, dref, size_t(dl));
  if (ndx_has_posting(idx->ch)) {
    memset(d + 6, 0, 2);
    if (d[3] == 0xFF) return NDX_PAR_ERR;  // would read as a list reference
  }
  int kl = ndx_keypart_len(idx, k);
  int len = idx->keylen ? idx->keylen : kl + dl + 5;
  if (kl > NDX_MAX_KEYPART || len > NDX_MAX_ITEMLEN) return ITEM_NUM_ERR;
  NDX_ITEM item;
  memset(&item, 0, sizeof item);
  item.len = 65000;
  bool up = false, counted = false;
  uint32_t root = rpt_get(idx->ch.root);
  NdxSearchKey sk;
  ndx_search_key(&sk, idx, k, d, mode);
  int e = 0;
  if (!InsertByFinger(idx, &sk, len, &item, &counted, &e)) {
    Trail tr;
    e = Search(idx, &sk, root, &item, &up, 0, &counted, true, &tr);
  }
  if (!e && up) {
    uint32_t np = 0;
    ACT_PAGE ap;
    e = readpage(idx, &np, &ap, nullptr, nullptr, 1);
    if (!e) {
      rpt_set(ap.page->back, root);
      e = insert_ndx_item(idx, ap.page, nullptr, 0, &item);
      if (!e) {
        updatepage_assert(ap.st_no, idx, ap.page);
        rpt_set(idx->ch.root, np);
        if (root == 0) g_landing = Landing{np, 0};
      }
    }
  }
  if (e) {
    if (counted) idx->ch.noofrefs--;
    ASSERT_SET(idx->ch.azon);
    if (e != KEY_EXIST_ERR && e != DREF_EXIST_ERR) __ASSERT(kUnit, __LINE__, e);
    return e;
  }
  *added = true;
  return 0;
}

}  // namespace

bool ndx_list_ref_left(uint8_t* data) {
  if (!g_listRefLeft.valid) return false;
  memcpy(data, g_listRefLeft.data, 8);
  return true;
}

int ndx_addkey_cleared(INDEXFILE* idx, const uint8_t* dref, const char* key) {
  bool added = false;
  if (int e = AddCleared(idx, dref, key, &added)) return e;
  return added ? update_super(&idx->ch) : 0;
}

namespace {

// Keys in rising order into an index of fixed items without postings (a reference set being
// filled): once an insert has put its item at the end of the leaf its finger holds, each next key
// that goes after that item and below the finger's upper bound goes at the end of the same leaf
// while the leaf has room. That is what the finger's insert (ByFinger) would do with it, byte for
// byte; the run knows the leaf and its last item (the one it put there), so it needs neither the
// look at that item nor the insert's set-up for each key. Nor does it read the leaf again: nothing
// between two appends of one addkeys reads a page (its item callback touches no index), so the
// page stays in the cache slot where the run found it.
struct AppendRun {
  bool on = false;
  uint32_t page = 0;
  ACT_PAGE ap;                    // the leaf in the cache
  int items = 0;                  // the leaf's items, its last one the run's
  char key[NDX_MAX_KEYPART + 8];  // that item's key part and data part
  uint8_t data[NDX_MAX_DATA];
};

bool RunsOn(const INDEXFILE* idx) {
  return idx->keylen && fingers::Eligible(idx) && !IsPostingId(idx->ch.azon) &&
         !ndx_has_posting(idx->ch) && !ndx_is_connected(idx->ch);
}

// After an insert that added its key: a run from the item it put at the end of its finger's leaf,
// else none.
void StartRun(INDEXFILE* idx, AppendRun* run) {
  run->on = false;
  const fingers::Finger<NDX_MAX_KEYPART>& f = fingers::LastOf(idx->ch.azon);
  if (!RunsOn(idx) || g_landing.page == 0 || !fingers::Holds(f, idx) || f.page != g_landing.page)
    return;
  uint32_t p = f.page;
  ACT_PAGE ap;
  if (readpage(idx, &p, &ap, nullptr, nullptr, 0) != 0) return;
  const char* k;
  const uint8_t* d;
  if (rpt_get(ap.page->back) != 0 || g_landing.item != ap.page->items - 1 ||
      !prepare_key_dref_ptr(idx, ap.page, g_landing.item, &k, &d))
    return;
  memset(run->key, 0, sizeof run->key);
  memset(run->data, 0, sizeof run->data);
  memcpy(run->key, k, size_t(ndx_keypart_len(idx, k)));
  memcpy(run->data, d, size_t(ndx_data_len(idx, d)));
  run->page = p;
  run->ap = ap;
  run->items = ap.page->items;
  run->on = true;
}

// The insert of (dref, key) at the end of the run's leaf: true with its result in *e, false when
// the key does not go there (nothing changed; the full insert decides).
bool AppendToRun(INDEXFILE* idx, AppendRun* run, const uint8_t* dref, const char* key, int* e) {
  const fingers::Finger<NDX_MAX_KEYPART>& f = fingers::LastOf(idx->ch.azon);
  if (!fingers::Holds(f, idx) || f.page != run->page) return false;
  uint8_t d[NDX_MAX_DATA] = {};
  memcpy(d, dref, size_t(ndx_type_size(idx->ch.dtype)));
  NdxSearchKey sk;
  ndx_search_key(&sk, idx, key, d, (idx->ch.status & NDX_egyedi) ? PONTOS : (PONTOS | REC_DREF));
  if (ndx_key_order(&sk, idx, run->key, run->data) <= 0) return false;
  if (f.hi.on && ndx_key_order(&sk, idx, f.hi.key, f.hi.data) >= 0) return false;
  NDX_STACKREC* page = run->ap.page;
  if (page->items != run->items || rpt_get(page->back) != 0 || page->empty < idx->keylen ||
      page->items >= NDX_MAX_ITEMS)
    return false;
  ++NdxFingerInserts;
  g_landing = Landing();
  NDX_ITEM item;
  bool counted = false;
  *e = NewItem(idx, d, key, &item, f.depth + 1, &counted, false);
  if (!*e) *e = insert_ndx_item(idx, page, nullptr, run->items, &item);
  if (*e) {  // as AddCleared answers a failed insert
    if (counted) idx->ch.noofrefs--;
    ASSERT_SET(idx->ch.azon);
    __ASSERT(kUnit, __LINE__, *e);
    run->on = false;
    return true;
  }
  updatepage_assert(run->ap.st_no, idx, page);
  g_landing = Landing{run->page, run->items};
  run->items++;
  memset(run->key, 0, sizeof run->key);
  memcpy(run->key, key, size_t(ndx_keypart_len(idx, key)));
  memcpy(run->data, d, sizeof run->data);
  return true;
}

}  // namespace

int addkeys(INDEXFILE* idx, size_t n, const std::function<bool(size_t, uint8_t*, char*)>& item) {
  int first = 0;
  bool any = false;
  AppendRun run;
  bool landed = false;  // the last full insert added its key: a run may start from its item
  for (size_t i = 0; i < n && !first; i++) {
    uint8_t d[NDX_MAX_DATA] = {};
    char k[NDX_MAX_KEYPART + 8] = {};
    if (!item(i, d, k)) continue;
    if (idx->ch.ktype == CSTR_FLD && k[0] == 0) continue;
    if (landed) StartRun(idx, &run);  // once a next key comes: a set of one needs no run
    landed = false;
    int e = 0;
    if (run.on && AppendToRun(idx, &run, d, k, &e)) {
      any = any || !e;
    } else {
      clearkey(idx);
      bool added = false;
      e = AddCleared(idx, d, k, &added);
      any = any || added;
      run.on = false;
      landed = added;
    }
    if (e && e != KEY_EXIST_ERR && e != DREF_EXIST_ERR) first = e;
  }
  if (!any) return first;
  int h = update_super(&idx->ch);
  return first ? first : h;
}

int ndx_super_header(INDEXFILE* super, int id, NDX_FHD* h) {
  uint32_t page;
  int item;
  ACT_PAGE ap;
  super->keylen = ndx_keylen(super->ch);  // as clearkey sets it: the layout of the items
  // A header changed in the running transaction and not yet put into the item.
  if (id >= 0 && id < SUPRNDX_ID && g_pending[id].on && g_pending[id].set == super->ch.dset_no) {
    memcpy(h, &g_pending[id].h, sizeof *h);
    return 0;
  }
  // The header mod_super last left in the item, while the place holds (the generation unchanged:
  // no item of a super index moved, no rollback, no set dropped): the item's bytes are that
  // header, as mod_super relies on when it leaves the same header out.
  const SuperPlace& pl = PlaceOf(id);
  if (pl.known && pl.id == id && pl.set == super->ch.dset_no && Current(pl)) {
    *h = pl.held;
    return 0;
  }
  if (int e = SuperLookupItem(super, id, &page, &item, &ap)) return e;
  const uint8_t* d;
  if (!prepare_key_dref_ptr(super, ap.page, item, nullptr, &d)) return KEY_PREP_ERR;
  ndx_super_data_get(d, h);
  return 0;
}

int ndx_set_of(int id, IDATASET** s) {
  const SuperPlace& pl = PlaceOf(id);
  if (pl.id == id && Current(pl) && pl.set >= 0 && pl.set < MAIN_SET.ndx_num && MAIN_SET.sets &&
      MAIN_SET.sets[pl.set].dat_file >= 0)
    return prepare_set_ptr(pl.set, -1, s);
  return prepare_set_ptr(-1, id, s);
}

// Writes h into its item now.
static int WriteHeadNow(const NDX_FHD* h, int16_t* set) {
  SuperPlace* pl = &PlaceOf(h->azon);
  // Whether the item, in the super index of set, holds this header already.
  auto holds = [&](int st) {
    return pl->known && pl->id == h->azon && pl->set == st && Current(*pl) &&
           memcmp(&pl->held, h, sizeof(NDX_FHD)) == 0;
  };
  // The header itself names the set (dset_no) whose super index the place is in, so no set
  // lookup is needed to know it.
  if (holds(h->dset_no)) {
    *set = h->dset_no;
    return 0;
  }
  // While the generation holds, the id map has not changed since the place was found: the
  // place's set is the id's set, found without the map.
  IDATASET* s = nullptr;
  if (ndx_set_of(h->azon, &s) != 0 || !s) return NDX_NUM_ERR;
  *set = s->ndx.ch.dset_no;
  if (holds(s->ndx.ch.dset_no)) return 0;
  return WriteSuperItem(s, h);
}

int mod_super(const NDX_FHD* h) {
  if (IsSuperId(h->azon)) return 0;
  if (!__TR_NDX_WRITE || !Deferrable(h->azon)) {
    int16_t set;
    return WriteHeadNow(h, &set);
  }
  PendingHead* p = &g_pending[h->azon];
  if (p->on && p->set == h->dset_no) {
    memcpy(&p->h, h, sizeof(NDX_FHD));
    return 0;
  }
  if (p->on) {
    if (int e = PutPending(p)) return e;
  }
  int16_t set;
  if (int e = WriteHeadNow(h, &set)) return e;
  if (!p->listed) g_pendingIds[g_pendingNum++] = int16_t(h->azon);
  p->listed = p->on = true;
  p->set = set;
  memcpy(&p->h, h, sizeof(NDX_FHD));
  return 0;
}

int ndx_put_pending_heads() {
  int first = 0;
  for (int i = 0; i < g_pendingNum; ++i) {
    PendingHead* p = &g_pending[g_pendingIds[i]];
    p->listed = false;
    if (!p->on) continue;
    if (int e = PutPending(p); e && !first) first = e;
  }
  g_pendingNum = 0;
  return first;
}

void ndx_defer_heads_for_tests(bool on) {
  ndx_put_pending_heads();
  g_deferHeads = on;
}

void ndx_drop_pending_heads() {
  for (int i = 0; i < g_pendingNum; ++i) g_pending[g_pendingIds[i]] = PendingHead();
  g_pendingNum = 0;
}

int update_super(const NDX_FHD* h) {
  if (IsPostingId(h->azon)) return 0;
  if (int e = mod_super(h)) return e;
  if (h->azon >= 0 && h->azon < POSTING_ID && ACTPOS_NDX.ch.azon == h->azon + POSTING_ID)
    return mod_super(&ACTPOS_NDX.ch);
  return 0;
}

int makeindex(int set, int id, uint16_t ktype, uint16_t dtype, int table, uint16_t flista,
              uint8_t status, uint16_t user, NDX_FHD* made) {
  MI_VAN = 0;
  if ((ktype & 0xFF00) == VBUFF_FLD &&
      (ktype & 0xFF) > ((status & NDX_kapcsolodo) ? NDX_MAX_KEYPART - 6 : NDX_MAX_KEYPART)) {
    MI_VAN = NDX_PAR_ERR;
    return -1;
  }
  if (ktype == FLOAT_FLD || ktype == DOUBLE_FLD) {
    MI_VAN = NDX_PAR_ERR;
    return -1;
  }
  IDATASET* s = nullptr;
  if (prepare_set_ptr(set, -1, &s) != 0 || !s) {
    MI_VAN = NDX_NUM_ERR;
    return -1;
  }
  int newid;
  if (int e = check_super(set, id, &newid, nullptr)) {
    MI_VAN = e;
    return -1;
  }
  id = newid;
  NDX_FHD h{};
  h.azon = int16_t(id);
  h.status = status;
  h.ktype = ktype;
  h.dtype = dtype;
  if (status & NDX_posting) {
    h.dtype = NDX_POSTING_DTYPE;
    h.status |= NDX_egyedi;
  }
  h.user = user;
  h.ctbl_no = int16_t(table);
  h.flista = flista;
  h.dset_no = int16_t(set);
  h.wr_flag = uint8_t(ALIVE | __TR_NDX_WRITE);
  if (IsPostingId(id)) {
    ACTPOS_NDX = INDEXFILE();
    ACTPOS_NDX.ch = h;
    clearkey(&ACTPOS_NDX);
  } else if (id < POSTING_ID) {
    ACTPOS_NDX = INDEXFILE();
    ACTPOS_NDX.ch.azon = -1;
  }
  if (int e = inc_id_arr(id, set)) {
    MI_VAN = e;
    return -1;
  }
  if (id >= 0 && id < POSTING_ID && s->pos_file >= 0) {
    if (makeindex(s->pos_file, id + POSTING_ID, LONG_FLD, dtype, -1, 0, 0, user) < 0) return -1;
    if (prepare_set_ptr(set, -1, &s) != 0) {
      MI_VAN = NDX_NUM_ERR;
      return -1;
    }
  }
  DATAFILE* df = prepare_datf_ptr(s->dat_file);
  if (!df) {
    MI_VAN = DF_NOTEX_ERR;
    return -1;
  }
  if (IsSuperId(id)) {
    s->ndx.ch = h;
    clearkey(&s->ndx);
  } else {
    char key[8] = {};
    int16_t k = int16_t(id);
    memcpy(key, &k, 2);
    uint8_t data[NDX_MAX_DATA];
    ndx_super_data_put(data, h);
    if (int e = addkey(&s->ndx, data, key)) {
      MI_VAN = e;
      return -1;
    }
  }
  if (int e = update_superhead(df, &s->ndx.ch)) {
    MI_VAN = e;
    return -1;
  }
  if (!IsSuperId(id) && g_landing.page != 0) {
    // The new item's place and header are known: the first uses of the index (a hit set's
    // fill, its header put back after it) need no search of the super index.
    SuperPlace& pl = PlaceOf(id);
    pl = NewPlace(id, s->ndx.ch.dset_no, g_landing.page, g_landing.item);
    pl.known = true;
    pl.held = h;
  }
  if (made) *made = h;
  return id;
}

// ---- Postings ----------------------------------------------------------------------------------

uint32_t chain_len(const INDEXFILE* idx, const uint8_t* dref) {
  if (IsPostingId(idx->ch.azon)) return 0;
  if (ndx_has_posting(idx->ch) && IsListRef(dref)) return ListCount(dref);
  return 1;
}

int find_posting(INDEXFILE* idx, const uint8_t* data, uint8_t* dref, int mode) {
  if (!ndx_has_posting(idx->ch)) return 0;
  if (!IsListRef(data)) {
    if ((mode & (TMP_DREF | POS_DREF)) && memcmp(data, dref, 6) != 0) return DREF_NOTEX_ERR;
    memcpy(dref, data, 6);
    memset(dref + 6, 0, 2);
    return 0;
  }
  if (int e = EnsureActpos(idx)) return e;
  char key[NDX_MAX_KEYPART + 8] = {};
  int32_t num = ListNum(data);
  memcpy(key, &num, 4);
  uint8_t d[NDX_MAX_DATA] = {};
  if (mode & (TMP_DREF | POS_DREF)) {
    memcpy(d, dref, 6);
    if (tafindkey(&ACTPOS_NDX, d, key, PONTOS | REC_DREF) != 0) return KEY_NOTEX_ERR;
  } else {
    if (searchkey(&ACTPOS_NDX, d, key) != 0) return KEY_NOTEX_ERR;
    int32_t got;
    memcpy(&got, key, 4);
    if (got != num) return KEY_NOTEX_ERR;
  }
  memcpy(dref, d, 6);
  memset(dref + 6, 0, 2);
  idx->pos_token = g_pos_owner = ++g_pos_token;
  return 0;
}

namespace {
// A step in the posting index that found no entry ends the list (KEY_NOTEX_ERR); any other error
// (a page its check refused) is the index's own and goes to the caller as it is: a damaged list
// must not read as a shorter one.
int ListEnd(int e) { return e == DREF_NOTEX_ERR ? KEY_NOTEX_ERR : e; }
bool NotFound(int e) { return e == KEY_NOTEX_ERR || e == DREF_NOTEX_ERR; }
}  // namespace

int change_posting_dr(INDEXFILE* idx, uint8_t* dref, int dir, int list) {
  if (idx->pp == 0) return KEY_NOTEX_ERR;
  if (IsPostingId(idx->ch.azon)) return 0;
  if (list) dir = 1;
  bool null = memcmp(dref, kZero, 6) == 0;
  if (!null && !IsListRef(dref)) {
    set_undefined_posting(idx);
    return 0;
  }
  char key[NDX_MAX_KEYPART + 8] = {};
  uint8_t d[NDX_MAX_DATA] = {};
  int32_t num;
  if (dir == 0 || null) {
    // Continue from the posting cursor's current entry: it must still be this cursor's.
    if (ACTPOS_NDX.ch.azon != idx->ch.azon + POSTING_ID || idx->pos_token != g_pos_owner ||
        ACTPOS_NDX.pp == 0)
      return INACTIVE_NDX_ERR;
    if (dir == 0) {
      if (int e = actkey(&ACTPOS_NDX, d, nullptr, key, 0, 0)) return e;
      memcpy(&num, key, 4);
    } else {
      // A step reads the current entry's list number alone (what actkey would copy it out with)
      // and leaves the copy of the entry to the step.
      const SEARCHSTEP& st = ACTPOS_NDX.path[ACTPOS_NDX.pp];
      uint32_t p = st.pptr;
      ACT_PAGE ap;
      if (readpage(&ACTPOS_NDX, &p, &ap, nullptr, nullptr, 0) != 0) return PAGE_NUM_ERR;
      const char* k;
      if (!prepare_key_dref_ptr(&ACTPOS_NDX, ap.page, st.item_no - 1, &k, nullptr))
        return KEY_PREP_ERR;
      memcpy(&num, k, 4);
      if (int e = nextprev_exp(&ACTPOS_NDX, d, nullptr, key, 0, dir)) return ListEnd(e);
    }
  } else {
    if (int e = EnsureActpos(idx)) return e;
    num = ListNum(dref);
    int32_t from = dir > 0 ? num : num + 1;
    memcpy(key, &from, 4);
    int e = (dir < 0 && num == INT32_MAX) ? KEY_NOTEX_ERR : searchkey(&ACTPOS_NDX, d, key);
    if (e && !NotFound(e)) return e;
    if (dir > 0) {
      if (e) return KEY_NOTEX_ERR;
    } else {
      if (e) clearkey(&ACTPOS_NDX);
      if (int e2 = nextprev_exp(&ACTPOS_NDX, d, nullptr, key, 0, -1)) return ListEnd(e2);
    }
    idx->pos_token = g_pos_owner = ++g_pos_token;
  }
  int32_t got;
  memcpy(&got, key, 4);
  if (got != num) return KEY_NOTEX_ERR;
  memcpy(dref, d, 6);
  memset(dref + 6, 0, 2);
  return 0;
}
