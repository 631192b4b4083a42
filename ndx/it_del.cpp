// B-tree delete. A recursive descent keeps the path on the stack: each level knows its page and
// the position taken in it. A page that falls below half full (fill_rate below 50) is merged with
// or borrows from a neighbour (the right one, or the left one for the last child); a separator put
// back into a parent may overflow it, which then splits like an insert and passes its middle item
// up. An empty root gives way to its only child. Pages are handled as runs of whole items.
#include <cstring>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "it_inner.h"
#include "ndx.h"

namespace {
// The delete takes pages apart into items and lays them again when it merges or balances pages.
// An item is its child pointer (a value) and its key and data bytes, which never change once
// read: they are copied from the page, a whole item area at a time, into an arena of this thread
// that each deletekey call gives back, to the point where it began, when it returns (a nested
// call, the posting index's delete, gives back only its own). Items are then copied and moved as
// three words. Under the address checker every copy is its own allocation, freed when given back,
// so that the checker sees every use of bytes given back.
struct Item {
  uint32_t child = 0;
  const uint8_t* rest = nullptr;  // the key and data parts
  uint16_t len = 0;               // their length: the stored item is 3 + len bytes
};

class TItemArena {
 public:
  struct Mark {
    size_t chunk, used;
  };
  Mark Here() const { return Mark{cur_, used_}; }
  uint8_t* Take(size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    chunks_.emplace_back(new uint8_t[n]);
    cur_ = chunks_.size();
    return chunks_.back().get();
#else
    if (n > kChunk) return nullptr;
    if (chunks_.empty()) chunks_.emplace_back(new uint8_t[kChunk]);
    if (used_ + n > kChunk) {  // the next chunk, kept from an earlier call or made
      ++cur_;
      used_ = 0;
      if (cur_ == chunks_.size()) chunks_.emplace_back(new uint8_t[kChunk]);
    }
    uint8_t* p = chunks_[cur_].get() + used_;
    used_ += n;
    return p;
#endif
  }
  void Release(Mark m) {
#if defined(__SANITIZE_ADDRESS__)
    chunks_.resize(m.chunk);
    cur_ = m.chunk;
#else
    cur_ = m.chunk;
    used_ = m.used;
#endif
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  size_t cur_ = 0;   // the chunk being filled
  size_t used_ = 0;  // bytes taken from it
};
TItemArena& Arena() {
  thread_local TItemArena a;
  return a;
}
// Gives back what a deletekey call took, however it returns.
struct TArenaScope {
  TItemArena::Mark m = Arena().Here();
  ~TArenaScope() { Arena().Release(m); }
};

#if defined(__SANITIZE_ADDRESS__)
typedef std::vector<Item> Items;
#else
std::pmr::memory_resource* ItemPool() {
  thread_local std::pmr::unsynchronized_pool_resource pool;
  return &pool;
}
template <class T>
struct TPoolAlloc {
  typedef T value_type;
  TPoolAlloc() = default;
  template <class U>
  TPoolAlloc(const TPoolAlloc<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(ItemPool()->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) { ItemPool()->deallocate(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const TPoolAlloc<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const TPoolAlloc<U>&) const {
    return false;
  }
};
typedef std::vector<Item, TPoolAlloc<Item>> Items;  // whole items, in page order
#endif

int Size(const Item& it) { return RPT_SIZE + it.len; }

int Len(const INDEXFILE* idx, const Item& it) {
  return idx->keylen ? idx->keylen : Size(it) + NDX_OFF_SIZE;
}

// The items of a page into *v; their bytes are copied (the item area at once) out of the page,
// which a later Lay or read may overwrite.
int Read(const INDEXFILE* idx, const NDX_STACKREC* p, Items* out) {
  uint8_t* copy = Arena().Take(NDX_PAGEBUF);
  if (!copy) return NO_MEM_ERR;
  memcpy(copy, p->pagebuf, NDX_PAGEBUF);
  Items& v = *out;
  v.clear();
  v.reserve(p->items);
  // Item i ends where item i - 1 begins (item 0 at the end of the item area): the offsets
  // ndx_item_off and ndx_item_end give, read from the table in one pass.
  int prev = NDX_PAGEBUF;
  for (int i = 0; i < p->items; ++i) {
    int off, end;
    if (idx->keylen) {
      off = i * idx->keylen;
      end = off + idx->keylen;
    } else {
      int16_t o;
      memcpy(&o, p->pagebuf + NDX_OFF_SIZE * i, sizeof o);
      off = o;
      end = prev;
      prev = o;
    }
    Item it;
    it.child = rpt_get(copy + off);
    it.rest = copy + off + RPT_SIZE;
    it.len = uint16_t(end - off - RPT_SIZE);
    v.push_back(it);
  }
  return 0;
}

// The bytes of an item as stored at `at`.
void Put(uint8_t* at, const Item& it) {
  rpt_set(at, it.child);
  memcpy(at + RPT_SIZE, it.rest, it.len);
}

int Used(const INDEXFILE* idx, const Items& v) {
  if (idx->keylen) return int(v.size()) * idx->keylen;  // Len is keylen for every item
  int u = 0;
  for (auto& s : v) u += Len(idx, s);
  return u;
}

bool Fits(const INDEXFILE* idx, const Items& v) {
  return int(v.size()) <= NDX_MAX_ITEMS && Used(idx, v) <= NDX_PAGEBUF;
}

int Fill(const INDEXFILE* idx, const Items& v) {
  int empty = NDX_PAGEBUF - Used(idx, v);
  return (204000 - empty * 100) / NDX_PAGEBUF;
}

void Lay(const INDEXFILE* idx, NDX_STACKREC* p, const Items& v) {
  memset(p->pagebuf, 0, NDX_PAGEBUF);
  p->items = uint16_t(v.size());
  if (idx->keylen) {
    // Items read from one page lie side by side in its copy, each stored item (child pointer,
    // then its key and data) keylen bytes from the one before: such a run is copied at once, and
    // then every child pointer is written, the run's own or one changed since it was read.
    const size_t kl = size_t(idx->keylen), n = v.size();
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && v[j].rest == v[j - 1].rest + kl && v[j].len == v[i].len) ++j;
      if (v[i].len + 3u == kl)
        memcpy(p->pagebuf + i * kl, v[i].rest - 3, (j - i) * kl);
      else
        for (size_t t = i; t < j; ++t) Put(p->pagebuf + t * kl, v[t]);
      for (size_t t = i; t < j; ++t) rpt_set(p->pagebuf + t * kl, v[t].child);
      i = j;
    }
    p->empty = uint16_t(NDX_PAGEBUF - int(n) * idx->keylen);
    return;
  }
  int end = NDX_PAGEBUF;
  for (size_t i = 0; i < v.size(); ++i) {
    end -= Size(v[i]);
    Put(p->pagebuf + end, v[i]);
    int16_t o = int16_t(end);
    memcpy(p->pagebuf + NDX_OFF_SIZE * i, &o, sizeof o);
  }
  p->empty = uint16_t(end - NDX_OFF_SIZE * int(v.size()));
}

// Removes item k of a page in place. Pages are always laid compactly (item 0 ending at the end of
// the item area, each next one where the one before begins, every unused byte 0), so the result
// is the page Lay gives for the remaining items, without taking the page apart.
void RemoveItem(const INDEXFILE* idx, NDX_STACKREC* p, int k) {
  int n = p->items;
  if (idx->keylen) {
    int kl = idx->keylen;
    memmove(p->pagebuf + k * kl, p->pagebuf + (k + 1) * kl, size_t((n - k - 1) * kl));
    memset(p->pagebuf + (n - 1) * kl, 0, size_t(kl));
    p->items = uint16_t(n - 1);
    p->empty = uint16_t(NDX_PAGEBUF - (n - 1) * kl);
    return;
  }
  int off = ndx_item_off(p, k), len = ndx_item_end(p, k) - off, low = ndx_item_off(p, n - 1);
  memmove(p->pagebuf + low + len, p->pagebuf + low, size_t(off - low));
  memset(p->pagebuf + low, 0, size_t(len));
  for (int i = k + 1; i < n; ++i) {
    int16_t o;
    memcpy(&o, p->pagebuf + NDX_OFF_SIZE * i, sizeof o);
    o = int16_t(o + len);
    memcpy(p->pagebuf + NDX_OFF_SIZE * (i - 1), &o, sizeof o);
  }
  memset(p->pagebuf + NDX_OFF_SIZE * (n - 1), 0, NDX_OFF_SIZE);
  p->items = uint16_t(n - 1);
  p->empty = uint16_t((n > 1 ? low + len : NDX_PAGEBUF) - NDX_OFF_SIZE * (n - 1));
}

// Fill of a page as Fill gives it for its items: the used bytes are those the layout leaves (a
// page the cache hands out is laid compactly: its check on reading, and every change keeps it so).
int PageFillOf(const NDX_STACKREC* p) { return (204000 - int(p->empty) * 100) / NDX_PAGEBUF; }

uint32_t Child(const Item& it) { return it.child; }
void SetChild(Item& it, uint32_t c) { it.child = c; }

// A page of the tree as items, with its back pointer.
struct Node {
  uint32_t no = 0;
  uint32_t back = 0;
  Items items;
};

// *page, when given, receives the page as read: it is valid until the next page is read.
int Load(INDEXFILE* idx, uint32_t no, Node* n, const NDX_STACKREC** page = nullptr) {
  ACT_PAGE ap;
  if (int e = readpage(idx, &no, &ap, nullptr, nullptr, 0)) return e;
  n->no = no;
  n->back = rpt_get(ap.page->back);
  if (page) *page = ap.page;
  return Read(idx, ap.page, &n->items);
}

// Writes a node back; when it does not fit, it splits (as an insert does) and *up receives the
// middle item, pointing to the new page.
int Store(INDEXFILE* idx, const Node& n, Item* up, bool* hasUp) {
  *hasUp = false;
  uint32_t no = n.no;
  ACT_PAGE ap;
  if (int e = readpage(idx, &no, &ap, nullptr, nullptr, 0)) return e;
  if (Fits(idx, n.items)) {
    Lay(idx, ap.page, n.items);
    rpt_set(ap.page->back, n.back);
    updatepage_assert(ap.st_no, idx, ap.page);
    return 0;
  }
  int m = -1;
  if (idx->keylen) {
    m = int(n.items.size() - 1) / 2;
  } else {
    int sum = 0;
    for (size_t i = 0; i < n.items.size(); ++i) {
      sum += Size(n.items[i]);
      if ((sum + NDX_OFF_SIZE * int(i)) * 100 / NDX_PAGEBUF > 50) {
        m = int(i);
        break;
      }
    }
  }
  if (m < 1 || m >= int(n.items.size()) - 1) return ITEM_NUM_ERR;
  Items left(n.items.begin(), n.items.begin() + m), right(n.items.begin() + m + 1, n.items.end());
  if (!Fits(idx, left) || !Fits(idx, right)) return PAGE_SIZE_ERR;
  uint32_t np = 0;
  ACT_PAGE nap;
  if (int e = readpage(idx, &np, &nap, &ap, nullptr, 1)) return e;
  Item mid = n.items[size_t(m)];
  Lay(idx, ap.page, left);
  rpt_set(ap.page->back, n.back);
  Lay(idx, nap.page, right);
  rpt_set(nap.page->back, Child(mid));
  SetChild(mid, np);
  updatepage_assert(ap.st_no, idx, ap.page);
  updatepage_assert(nap.st_no, idx, nap.page);
  *up = mid;
  *hasUp = true;
  return 0;
}

int Free(INDEXFILE* idx, uint32_t no) {
  ACT_PAGE ap;
  if (int e = readpage(idx, &no, &ap, nullptr, nullptr, 0)) return e;
  return returnpage(idx, &ap);
}

// Position of a key in a node: found (item *k) or the child position *k (0 = back), whose page
// *child receives; the page itself is read in place, not taken apart into items, and *ap holds it
// until the next page is read.
int Locate(const INDEXFILE* idx, uint32_t no, NdxSearchKey* sk, bool* found, int* k,
           uint32_t* child, ACT_PAGE* ap) {
  if (int e = readpage(const_cast<INDEXFILE*>(idx), &no, ap, nullptr, nullptr, 0)) return e;
  if (int e = ndx_page_search(sk, idx, ap->page, k, found)) return e;
  *child = *found ? 0 : prepare_go_ptr(idx, ap->page, *k - 1);
  return 0;
}

uint32_t ChildAt(const Node& n, int pos) {
  return pos == 0 ? n.back : Child(n.items[size_t(pos - 1)]);
}

// Repairs the too-small child at position r of node f (f is changed in memory only; the caller
// stores it). *small: f itself is now below half full.
int Underflow(INDEXFILE* idx, Node* f, int r, bool* small) {
  *small = false;
  int nItems = int(f->items.size());
  Node c, b;
  if (int e = Load(idx, ChildAt(*f, r), &c)) return e;
  bool up = false;
  Item upItem;
  if (r < nItems) {  // the right neighbour
    const NDX_STACKREC* bp;
    if (int e = Load(idx, Child(f->items[size_t(r)]), &b, &bp)) return e;
    Item sep = f->items[size_t(r)];
    // Both fill rates from b's page as read: a page is laid compactly, so it is the page Lay
    // gives for b's items, and fill_rate reads only its counts and item table.
    int pct = 50;
    fill_rate(idx, bp, &pct);
    int k = pct;
    int m = (1020 - (NDX_PAGEBUF - Used(idx, b.items))) * 100 / 4080;
    fill_rate(idx, bp, &m);
    if (k <= 0) {
      Items merged = c.items;
      SetChild(sep, b.back);
      merged.push_back(sep);
      merged.insert(merged.end(), b.items.begin(), b.items.end());
      if (!Fits(idx, merged)) return 0;  // no room: the page stays below half full
      c.items = merged;
      if (int e = Store(idx, c, &upItem, &up)) return e;
      if (int e = Free(idx, b.no)) return e;
      f->items.erase(f->items.begin() + r);
      *small = Fill(idx, f->items) < 50;
      return 0;
    }
    SetChild(sep, b.back);
    c.items.push_back(sep);
    if (m > 1) {
      c.items.insert(c.items.end(), b.items.begin(), b.items.begin() + (m - 1));
      b.items.erase(b.items.begin(), b.items.begin() + (m - 1));
    }
    if (b.items.empty() || !Fits(idx, c.items)) return PAGE_SIZE_ERR;
    Item x = b.items.front();
    b.items.erase(b.items.begin());
    b.back = Child(x);
    SetChild(x, b.no);
    if (int e = Store(idx, c, &upItem, &up)) return e;
    if (up) return PAGE_SIZE_ERR;
    if (int e = Store(idx, b, &upItem, &up)) return e;
    f->items[size_t(r)] = x;
  } else {  // the last child: the left neighbour
    if (r == 0) return 0;
    const NDX_STACKREC* bp;
    if (int e = Load(idx, ChildAt(*f, r - 1), &b, &bp)) return e;
    Item sep = f->items[size_t(r - 1)];
    int pct = 50;
    fill_rate(idx, bp, &pct);  // from b's page as read, as above
    int k = pct;
    if (k <= 0) {
      Items merged = b.items;
      SetChild(sep, c.back);
      merged.push_back(sep);
      merged.insert(merged.end(), c.items.begin(), c.items.end());
      if (!Fits(idx, merged)) return 0;
      b.items = merged;
      if (int e = Store(idx, b, &upItem, &up)) return e;
      if (int e = Free(idx, c.no)) return e;
      f->items.erase(f->items.begin() + (r - 1));
      *small = Fill(idx, f->items) < 50;
      return 0;
    }
    int t = (int(b.items.size()) - k + 1) / 2;
    SetChild(sep, c.back);
    Items front;
    if (t > 1) {
      front.assign(b.items.end() - (t - 1), b.items.end());
      b.items.erase(b.items.end() - (t - 1), b.items.end());
    }
    front.push_back(sep);
    c.items.insert(c.items.begin(), front.begin(), front.end());
    if (b.items.empty() || !Fits(idx, c.items)) return PAGE_SIZE_ERR;
    Item x = b.items.back();
    b.items.pop_back();
    c.back = Child(x);
    SetChild(x, c.no);
    if (int e = Store(idx, c, &upItem, &up)) return e;
    if (up) return PAGE_SIZE_ERR;
    if (int e = Store(idx, b, &upItem, &up)) return e;
    f->items[size_t(r - 1)] = x;
  }
  if (up) return PAGE_SIZE_ERR;
  *small = Fill(idx, f->items) < 50;
  return 0;
}

// After a child at position r changed: inserts an item it passed up, or repairs it when too small.
int AfterChild(INDEXFILE* idx, Node* n, int r, bool childSmall, bool childUp, const Item& up) {
  if (childUp) {
    n->items.insert(n->items.begin() + r, up);
    return 0;
  }
  if (childSmall) {
    bool s;
    return Underflow(idx, n, r, &s);
  }
  return 0;
}

// Removes the greatest item of the subtree at page no: *out receives it.
int RemoveMax(INDEXFILE* idx, uint32_t no, int depth, Item* out, bool* small, Item* up,
              bool* hasUp) {
  if (depth >= NDX_DEPTH_LIMIT) return KEY_NOTEX_ERR;
  Node n;
  if (int e = Load(idx, no, &n)) return e;
  if (n.items.empty()) return PAGE_NUM_ERR;
  int r = int(n.items.size());
  uint32_t child = ChildAt(n, r);
  if (child == 0) {
    *out = n.items.back();
    n.items.pop_back();
  } else {
    bool cs = false, cu = false;
    Item ci;
    if (int e = RemoveMax(idx, child, depth + 1, out, &cs, &ci, &cu)) return e;
    if (int e = Load(idx, no, &n)) return e;
    if (int e = AfterChild(idx, &n, r, cs, cu, ci)) return e;
  }
  if (int e = Store(idx, n, up, hasUp)) return e;
  *small = !*hasUp && Fill(idx, n.items) < 50;
  return 0;
}

int DelPostingAt(INDEXFILE* idx, uint32_t page, int item, const uint8_t* data, const uint8_t* dref,
                 int* fill);

// sk: the key, its dref and mode, made ready for this index.
int Del(INDEXFILE* idx, uint32_t no, NdxSearchKey* sk, int depth, bool* small, Item* up,
        bool* hasUp) {
  const uint8_t* const dref = sk->dref;
  *small = false;
  *hasUp = false;
  if (no == 0 || depth >= NDX_DEPTH_LIMIT) return KEY_NOTEX_ERR;
  bool found;
  int k;
  uint32_t child;
  ACT_PAGE at;  // the page no, until another page is read
  if (int e = Locate(idx, no, sk, &found, &k, &child, &at)) return e;
  Node n;
  if (!found) {
    bool cs, cu;
    Item ci;
    if (int e = Del(idx, child, sk, depth + 1, &cs, &ci, &cu)) return e;
    if (!cs && !cu) return 0;
    if (int e = Load(idx, no, &n)) return e;
    if (int e = AfterChild(idx, &n, k, cs, cu, ci)) return e;
    if (int e = Store(idx, n, up, hasUp)) return e;
    *small = !*hasUp && Fill(idx, n.items) < 50;
    return 0;
  }
  // Found at item k (0-based).
  bool plain = !ndx_has_posting(idx->ch) && !ndx_is_connected(idx->ch) &&
               !(idx->ch.azon >= SUPRNDX_ID && idx->ch.azon < SPECNDX_ID);
  uint8_t data[8];  // a posting index's data part as found (eight bytes)
  {
    const uint8_t* d;
    if (!prepare_key_dref_ptr(idx, at.page, k, nullptr, &d)) return KEY_PREP_ERR;
    // Another record's entry: the dref's first six bytes differ from the data part (from all of
    // a shorter one, which holds as many bytes of the dref as it has).
    const int dl = ndx_data_len(idx, d);
    if (plain && memcmp(d, dref, size_t(dl < 6 ? dl : 6)) != 0) return KEY_NOTEX_ERR;
    if (ndx_has_posting(idx->ch)) memcpy(data, d, 8);
  }
  if (ndx_has_posting(idx->ch)) {
    at.page = nullptr;  // the posting index's pages may take its slot
    int fill;
    int e = DelPostingAt(idx, no, k, data, dref, &fill);
    if (e == 0) {
      idx->ch.noofrefs--;
      *small = fill < 50;
      return 0;
    }
    if (e != DREF_LAST) return e;
  }
  idx->ch.noofrefs--;
  uint32_t left;
  {
    ACT_PAGE ap = at;
    uint32_t p = no;
    if (!ap.page)
      if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) return e;
    if (k < 0 || k >= ap.page->items) return ITEM_NUM_ERR;
    left = prepare_go_ptr(idx, ap.page, k - 1);
    if (left == 0) {  // a leaf: the item leaves the page in place
      RemoveItem(idx, ap.page, k);
      updatepage_assert(ap.st_no, idx, ap.page);
      *small = PageFillOf(ap.page) < 50;
      return 0;
    }
  }
  if (int e = Load(idx, no, &n)) return e;
  // Inner item: replaced by the greatest item of its left subtree.
  Item removed = n.items[size_t(k)];
  Item repl, ci;
  bool cs = false, cu = false;
  if (int e = RemoveMax(idx, left, depth + 1, &repl, &cs, &ci, &cu)) return e;
  if (int e = Load(idx, no, &n)) return e;
  SetChild(repl, Child(removed));
  n.items[size_t(k)] = repl;
  if (int e = AfterChild(idx, &n, k, cs, cu, ci)) return e;
  if (int e = Store(idx, n, up, hasUp)) return e;
  *small = !*hasUp && Fill(idx, n.items) < 50;
  return 0;
}
}  // namespace

namespace {
// del_posting for item `item` of page `page` whose data part's first eight bytes the caller has
// read (data); on success *fill receives the page's fill rate after the change (the change
// rewrites the data part in place: the page's layout stays).
int DelPostingAt(INDEXFILE* idx, uint32_t page, int item, const uint8_t* data, const uint8_t* dref,
                 int* fill) {
  if (data[3] != 0xFF) return memcmp(data, dref, 6) == 0 ? DREF_LAST : KEY_NOTEX_ERR;
  if (prepare_ndx_ptr(idx->ch.azon + POSTING_ID, &ACTPOS_NDX) != 0) return NDX_NUM_ERR;
  int32_t num;
  memcpy(&num, data + 4, 4);
  uint32_t count = data[0] | (data[1] << 8) | (uint32_t(data[2]) << 16);
  char key[NDX_MAX_KEYPART + 8] = {};
  memcpy(key, &num, 4);
  uint8_t pd[8] = {};
  memcpy(pd, dref, 6);
  if (int e = ndx_deletekey_cleared(&ACTPOS_NDX, pd, key)) return e;  // just prepared
  if (count <= 1) return DREF_LAST;
  uint8_t nd[8];
  if (count == 2 && !ndx_is_connected(idx->ch)) {
    char k2[NDX_MAX_KEYPART + 8] = {};
    memcpy(k2, &num, 4);
    uint8_t rest[NDX_MAX_DATA] = {};
    if (int e = searchkey(&ACTPOS_NDX, rest, k2)) return e;
    int32_t got;
    memcpy(&got, k2, 4);
    if (got != num) return KEY_NOTEX_ERR;
    memset(nd, 0, 8);
    memcpy(nd, rest, 6);
    if (int e = deletekey(&ACTPOS_NDX, rest, k2)) return e;
  } else {
    memcpy(nd, data, 8);
    uint32_t c = count - 1;
    nd[0] = uint8_t(c);
    nd[1] = uint8_t(c >> 8);
    nd[2] = uint8_t(c >> 16);
  }
  ACT_PAGE ap;
  if (int e = readpage(idx, &page, &ap, nullptr, nullptr, 0)) return e;
  const uint8_t* d;
  if (!prepare_key_dref_ptr(idx, ap.page, item, nullptr, &d)) return KEY_PREP_ERR;
  memcpy(const_cast<uint8_t*>(d), nd, 8);
  updatepage_assert(ap.st_no, idx, ap.page);
  *fill = PageFillOf(ap.page);
  return 0;
}
}  // namespace

int del_posting(INDEXFILE* idx, uint32_t page, int item, const uint8_t* dref) {
  ++NdxTreeGen;
  uint8_t data[8];
  if (int e = ndx_item_data8(idx, page, item, data)) return e;
  int fill;
  return DelPostingAt(idx, page, item, data, dref, &fill);
}

int deletekey(INDEXFILE* idx, const uint8_t* dref, const char* key) {
  if (idx->ch.noofrefs == 0 || rpt_get(idx->ch.root) == 0) return KEY_NOTEX_ERR;
  clearkey(idx);
  return ndx_deletekey_cleared(idx, dref, key);
}

int ndx_deletekey_cleared(INDEXFILE* idx, const uint8_t* dref, const char* key) {
  TArenaScope items;
  if (idx->ch.noofrefs == 0 || rpt_get(idx->ch.root) == 0) return KEY_NOTEX_ERR;
  ++NdxTreeGen;
  if (idx->ch.azon >= SUPRNDX_ID && idx->ch.azon < SPECNDX_ID) ndx_super_changed(idx->ch.dset_no);
  char buf[NDX_MAX_KEYPART + 8];
  const char* k = taxkey(idx, key, buf);
  int mode = PONTOS;
  if (idx->ch.azon >= POSTING_ID && idx->ch.azon < SUPRNDX_ID)
    mode |= POS_DREF;
  else if (ndx_is_connected(idx->ch))
    mode |= OWN_DREF;
  else if (!(idx->ch.status & NDX_egyedi))
    mode |= REC_DREF;
  uint8_t d[NDX_MAX_DATA] = {};
  int dl = ndx_type_size(idx->ch.dtype);
  if (dl <= 0 || dl > NDX_MAX_DATA) dl = 6;
  memcpy(d, dref, size_t(dl));
  if (ndx_has_posting(idx->ch)) memset(d + 6, 0, 2);
  uint32_t root = rpt_get(idx->ch.root);
  bool small = false, hasUp = false;
  Item up;
  uint32_t refs = idx->ch.noofrefs;
  NdxSearchKey sk;
  ndx_search_key(&sk, idx, k, d, mode);
  int e = Del(idx, root, &sk, 0, &small, &up, &hasUp);
  if (e) {
    if (e == KEY_NOTEX_ERR || e == DREF_NOTEX_ERR) idx->ch.noofrefs = refs;
    return e;
  }
  if (hasUp) {
    uint32_t np = 0;
    ACT_PAGE ap;
    if (int e2 = readpage(idx, &np, &ap, nullptr, nullptr, 1)) return e2;
    Lay(idx, ap.page, Items{up});
    rpt_set(ap.page->back, root);
    updatepage_assert(ap.st_no, idx, ap.page);
    rpt_set(idx->ch.root, np);
  } else if (small) {
    // Only a root below half full can have been emptied; it gives way to its only child.
    ACT_PAGE ap;
    uint32_t no = root;
    if (int e2 = readpage(idx, &no, &ap, nullptr, nullptr, 0)) return e2;
    if (ap.page->items == 0) {
      rpt_set(idx->ch.root, rpt_get(ap.page->back));
      if (int e2 = returnpage(idx, &ap)) return e2;
    }
  }
  return update_super(&idx->ch);
}

// ---- Freeing whole indexes ---------------------------------------------------------------------

static int NoTimeOver() { return 0; }
TPckTimeOver X_PckTimeOver = NoTimeOver;

// Pages read by one call: a tree never holds more pages than its file, so a damaged file whose
// pointers loop stops there.
static uint64_t g_visits = 0, g_visit_limit = 0;

static int DelPage(INDEXFILE* idx, uint32_t no, int depth) {
  if (no == 0) return 0;
  if (X_PckTimeOver() != 0) return NDX_SLICE_OVER;
  if (depth >= NDX_DEPTH_LIMIT || ++g_visits > g_visit_limit) return PAGE_NUM_ERR;
  ACT_PAGE ap;
  if (int e = readpage(idx, &no, &ap, nullptr, nullptr, 0)) return e;
  int n = ap.page->items;
  for (int i = -1; i < n; ++i) {
    uint32_t c = prepare_go_ptr(idx, ap.page, i);
    if (c == 0) continue;
    if (int r = DelPage(idx, c, depth + 1)) return r;
    if (int e = readpage(idx, &no, &ap, nullptr, nullptr, 0)) return e;
    set_go_ptr(idx, ap.page, i, 0);  // a resumed walk skips it
    updatepage_assert(ap.st_no, idx, ap.page);
  }
  return returnpage(idx, &ap);
}

int del_page(INDEXFILE* idx, uint32_t page, int mode) {
  (void)mode;
  ++NdxTreeGen;
  DATAFILE* df = prepare_datf2_ptr(idx->ch.dset_no, idx->ch.azon);
  if (!df) return DF_NOTEX_ERR;
  g_visits = 0;
  g_visit_limit = 2 * uint64_t(df->file_head.numrec) + 2;
  return DelPage(idx, page, 0);
}

int deleteindex(INDEXFILE* idx, int mode) {
  int id = idx->ch.azon;
  IDATASET* s = nullptr;
  if ((mode == 0 && id < SPECNDX_ID) || prepare_set_ptr(-1, id, &s) != 0) return 0;
  if (mode != 0 && ndx_has_posting(idx->ch) && id < POSTING_ID) {
    // The lists go with their keys: the posting index is emptied first.
    INDEXFILE pos;
    if (prepare_ndx_ptr(id + POSTING_ID, &pos) == 0) {
      if (int r = del_page(&pos, rpt_get(pos.ch.root), 0)) return r;
      if (rpt_get(pos.ch.root) != 0 || pos.ch.noofrefs != 0) {
        rpt_set(pos.ch.root, 0);
        pos.ch.noofrefs = 0;
        if (int e = mod_super(&pos.ch)) return e;  // a resumed call must not meet the freed root
        ACTPOS_NDX = pos;
        clearkey(&ACTPOS_NDX);
      }
    }
  }
  if (int r = del_page(idx, rpt_get(idx->ch.root), 0)) return r;
  rpt_set(idx->ch.root, 0);
  idx->ch.noofrefs = 0;
  clearkey(idx);
  if (mode != 0) {
    if (id >= POSTING_ID && id < SUPRNDX_ID) return mod_super(&idx->ch);
    return update_super(&idx->ch);
  }
  // A hit set: its item leaves the super index and its id the map.
  char key[8] = {};
  int16_t k = int16_t(id);
  memcpy(key, &k, 2);
  uint8_t d[NDX_MAX_DATA] = {};
  if (int e = deletekey(&s->ndx, d, key)) return e;
  DATAFILE* df = prepare_datf_ptr(s->dat_file);
  if (!df) return DF_NOTEX_ERR;
  if (int e = update_superhead(df, &s->ndx.ch)) return e;
  del_id_arr(id);
  return 0;
}

int it_deleteindex(int id, int mode) {
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(id, &idx)) return e;
  return deleteindex(&idx, mode);
}

// ---- Index-set API: single operations by id, emptying a hit set ---------------------------------

TNewTh NewTh = nullptr;

int add_or_del(int id, const uint8_t* dref, const char* key, int add) {
  INDEXFILE idx;
  if (prepare_ndx_ptr(id, &idx) != 0) return NDX_NUM_ERR;
  // prepare_ndx_ptr hands out a cleared cursor.
  return add ? ndx_addkey_cleared(&idx, dref, key) : ndx_deletekey_cleared(&idx, dref, key);
}

int UresCsere(int id) {
  INDEXFILE old;
  if (prepare_ndx_ptr(id, &old) != 0 || !NewTh) return -1;
  int nid = NewTh(old.ch.flista, (old.ch.status & QTH_sorted) != 0, old.ch.user);
  if (nid < 0) return -1;
  INDEXFILE neu;
  IDATASET* s = nullptr;
  if (prepare_ndx_ptr(nid, &neu) != 0 || prepare_set_ptr(-1, id, &s) != 0) return -1;
  uint8_t zero[NDX_MAX_DATA] = {};
  char ko[8] = {}, kn[8] = {};
  int16_t a = int16_t(id), b = int16_t(nid);
  memcpy(ko, &a, 2);
  memcpy(kn, &b, 2);
  if (deletekey(&s->ndx, zero, ko) != 0 || deletekey(&s->ndx, zero, kn) != 0) return -1;
  NDX_FHD ho = neu.ch, hn = old.ch;  // exchanged
  ho.azon = a;
  hn.azon = b;
  uint8_t d[NDX_MAX_DATA];
  ndx_super_data_put(d, ho);
  if (addkey(&s->ndx, d, ko) != 0) return -1;
  ndx_super_data_put(d, hn);
  if (addkey(&s->ndx, d, kn) != 0) return -1;
  DATAFILE* df = prepare_datf_ptr(s->dat_file);
  if (!df || update_superhead(df, &s->ndx.ch) != 0) return -1;
  return nid;
}
