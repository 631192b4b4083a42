// The engine's consistency check of a set file, read from the file (ndx.h, invariants 1-6).
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ndx.h"
#include "qvfile.h"

namespace {

// Checks an index set file by walking every tree it can reach and noting which index claims each
// record. The super tree is walked first, because its items are the headers of the other trees,
// which are then walked one by one. All walks of one run share the Checker's owner table, so a
// page reached from two places shows up whichever trees are involved. The full check also marks
// the free chain in that table before any tree, then looks for records that nobody claimed.
struct Page {
  uint8_t buf[NDX_RECL];
  const NDX_STACKREC* p() const { return reinterpret_cast<const NDX_STACKREC*>(buf + 1); }
};

// The three arguments always go out as long, so a format may use only %ld or %lx, at most three of
// them; text past 255 characters is cut.
std::string Fmt(const char* f, long a = 0, long b = 0, long c = 0) {
  char t[256];
  snprintf(t, sizeof t, f, a, b, c);
  return t;
}

// An exclusive limit for the items of a subtree; set == false leaves that side open, as at the
// root.
struct Bound {
  bool set = false;
  std::string key;
  std::string data;
};

// Problems are counted even when out is null, so callers can ask for a verdict without the texts.
// The owner table is indexed by record number and needs one slot more than there are records, slot
// 0 being no record.
struct Checker {
  DATAFILE* df;
  std::vector<std::string>* out;
  std::vector<int> owner;  // per record: index id that reached it, or -2 (free), -1 none
  int problems = 0;

  void Problem(const std::string& s) {
    ++problems;
    if (out) out->push_back(s);
  }

  bool Read(uint32_t n, Page* pg) { return dat_read(df, ndx_rec_pos(n), pg->buf, NDX_RECL) == 0; }

  // Order of two items: key by comp_keys (full order), then the data for non-unique indexes.
  int Order(const INDEXFILE& idx, const std::string& ka, const std::string& da,
            const std::string& kb, const std::string& db) {
    int r = comp_keys(&idx, ka.data(), kb.data(), PONTOS | OWN_DREF);
    if (r != 0 || (idx.ch.status & NDX_egyedi)) return r;
    size_t n = da.size() < db.size() ? da.size() : db.size();
    // Only the first 8 data bytes take part; items equal in key and in these bytes compare as 0,
    // which Walk reports as out of order.
    if (n > 8) n = 8;
    uint32_t x = 0, y = 0;
    if (n >= 4) {
      // The first four bytes compare as a number in host byte order, not bytewise: on a
      // little-endian host 1 is 01 00 00 00 and 256 is 00 01 00 00, which memcmp would put the
      // wrong way round.
      memcpy(&x, da.data(), 4);
      memcpy(&y, db.data(), 4);
      if (x != y) return x < y ? -1 : 1;
    }
    int c = memcmp(da.data(), db.data(), n);
    return c < 0 ? -1 : c > 0;
  }

  // Walks one tree; returns its drefs; leaf depth in *leaf (-1 unknown).
  uint64_t Walk(const INDEXFILE& idx, uint32_t n, int depth, const Bound& lo, const Bound& hi,
                int* leaf, std::vector<NDX_FHD>* items) {
    int id = idx.ch.azon;
    // The owner table already stops cycles; this bounds the recursion on a long chain of distinct
    // pages.
    if (depth > 64) {
      Problem(Fmt("index %ld: tree deeper than 64 levels", id));
      return 0;
    }
    if (n == 0 || n >= owner.size()) {
      Problem(Fmt("index %ld: page %ld out of range", id, n));
      return 0;
    }
    // An owner of -2 in this message means the page is also on the free chain.
    if (owner[n] != -1) {
      Problem(Fmt("index %ld: page %ld reached twice (first by %ld)", id, n, owner[n]));
      return 0;
    }
    // Marked before the read, so a page that turns out bad is not reported a second time as
    // unclaimed. Its children are not visited, though, and may be.
    owner[n] = id;
    Page pg;
    if (!Read(n, &pg)) {
      Problem(Fmt("index %ld: page %ld unreadable", id, n));
      return 0;
    }
    if (pg.buf[0] != 0xFF) {
      Problem(Fmt("index %ld: page %ld has tag 0x%02lx", id, n, pg.buf[0]));
      return 0;
    }
    const NDX_STACKREC* p = pg.p();
    // Must come before the item count and offsets are used below.
    if (int e = ndx_page_valid(&idx, p)) {
      Problem(Fmt("index %ld: page %ld layout refused (%ld)", id, n, e));
      return 0;
    }
    // Unused bytes must be 0.
    {
      int used_from, used_to;
      // Fixed-length items fill the buffer from the front: 3 items of length 20 leave everything
      // from byte 60 on to be 0. Otherwise the offsets grow from the front and the items from the
      // end, so the gap lies between the last offset and the last item.
      if (idx.keylen) {
        used_from = p->items * idx.keylen;
        used_to = NDX_PAGEBUF;
      } else {
        used_from = NDX_OFF_SIZE * p->items;
        used_to = p->items ? ndx_item_off(p, p->items - 1) : NDX_PAGEBUF;
      }
      for (int i = used_from; i < used_to; ++i)
        if (p->pagebuf[i]) {
          Problem(Fmt("index %ld: page %ld unused byte %ld not 0", id, n, i));
          break;
        }
    }
    // Only a root that is also a leaf may be empty.
    if (p->items == 0 && !(depth == 1 && rpt_get(p->back) == 0))
      Problem(Fmt("index %ld: page %ld has no items", id, n));
    bool isLeaf = rpt_get(p->back) == 0;
    std::vector<std::string> keys, datas;
    uint64_t refs = 0;
    for (int i = 0; i < p->items; ++i) {
      const char* k;
      const uint8_t* d;
      if (!prepare_key_dref_ptr(&idx, p, i, &k, &d)) {
        Problem(Fmt("index %ld: page %ld item %ld unreadable", id, n, i));
        return refs;
      }
      int kl = ndx_keypart_len(&idx, k), dl = ndx_data_len(&idx, d);
      keys.emplace_back(k, size_t(kl));
      datas.emplace_back(reinterpret_cast<const char*>(d), size_t(dl));
      uint32_t child = prepare_go_ptr(&idx, p, i);
      if ((child == 0) != isLeaf)
        Problem(Fmt("index %ld: page %ld mixes leaf and inner items", id, n));
      // With postings, 0xFF in byte 3 marks a list reference whose low three bytes hold the count:
      // 2C 01 00 FF stands for 300 drefs. Any other data counts as one.
      if (ndx_has_posting(idx.ch) && d[3] == 0xFF)
        refs += uint32_t(d[0] | (d[1] << 8) | (d[2] << 16));
      else
        refs += 1;
      // Given only for the super tree, where the data of an item is the header of another index.
      if (items) {
        NDX_FHD h;
        ndx_super_data_get(d, &h);
        int16_t kid;
        memcpy(&kid, k, 2);
        if (kid != h.azon)
          Problem(Fmt("super index: item key %ld differs from its header's id %ld", kid, h.azon));
        SUPER_ITEM_DATA sd;
        memcpy(&sd, d, sizeof sd);
        bool padOk = sd.zero == 0;
        for (uint8_t b : sd.pad) padOk = padOk && b == 0;
        if (!padOk || sd.keylen != ndx_keylen(h))
          Problem(Fmt("super index: item %ld data bytes 25-39 wrong", h.azon));
        // A page's own items come before those of its children, so the headers of a tree with
        // several levels are not in id order.
        items->push_back(h);
      }
    }
    for (int i = 0; i < p->items; ++i) {
      // Equality is refused too, so duplicates count as out of order.
      if (i > 0 && Order(idx, keys[i - 1], datas[i - 1], keys[i], datas[i]) >= 0)
        Problem(Fmt("index %ld: page %ld items %ld and the next out of order", id, n, i - 1));
      if (lo.set && Order(idx, lo.key, lo.data, keys[i], datas[i]) >= 0)
        Problem(Fmt("index %ld: page %ld item %ld below its range", id, n, i));
      if (hi.set && Order(idx, keys[i], datas[i], hi.key, hi.data) >= 0)
        Problem(Fmt("index %ld: page %ld item %ld above its range", id, n, i));
    }
    if (isLeaf) {
      // The first leaf reached sets the depth that the others must have.
      if (*leaf < 0)
        *leaf = depth;
      else if (*leaf != depth)
        Problem(Fmt("index %ld: leaf page %ld at depth %ld", id, n, depth));
      return refs;
    }
    // Children: back below item 0, child i between item i and item i + 1.
    std::vector<uint32_t> kids;
    kids.push_back(rpt_get(p->back));
    for (int i = 0; i < p->items; ++i) kids.push_back(prepare_go_ptr(&idx, p, i));
    for (size_t c = 0; c < kids.size(); ++c) {
      // With items 10 and 20 the three children must lie below 10, between 10 and 20, and above
      // 20; the outer two keep the limits inherited from the parent.
      Bound l = lo, h = hi;
      if (c > 0) {
        l.set = true;
        l.key = keys[c - 1];
        l.data = datas[c - 1];
      }
      if (c < keys.size()) {
        h.set = true;
        h.key = keys[c];
        h.data = datas[c];
      }
      refs += Walk(idx, kids[c], depth + 1, l, h, leaf, items);
    }
    return refs;
  }

  void Tree(const NDX_FHD& h, std::vector<NDX_FHD>* items) {
    INDEXFILE idx;
    idx.ch = h;
    ndx_reset_cursor(&idx);
    uint32_t root = rpt_get(h.root);
    if (root == 0) {
      if (h.noofrefs != 0) Problem(Fmt("index %ld: empty but noofrefs %ld", h.azon, h.noofrefs));
      return;
    }
    int leaf = -1;
    uint64_t refs = Walk(idx, root, 1, Bound(), Bound(), &leaf, items);
    // The count is not compared for the super tree. A walk cut short by a bad page returns fewer
    // drefs, so this message can follow from an earlier one.
    if (!items && refs != h.noofrefs)
      Problem(Fmt("index %ld: noofrefs %ld, drefs %ld", h.azon, h.noofrefs, long(refs)));
  }
};

bool Begin(int set, IDATASET** s, DATAFILE** df) {
  if (prepare_set_ptr(set, -1, s) != 0 || !*s) return false;
  *df = prepare_datf_ptr((*s)->dat_file);
  return *df != nullptr;
}

// The records a walk may visit: numrec, but never more than the file holds.
uint32_t Records(DATAFILE* df) {
  uint32_t size = file_size(df->handle);
  // A partial record at the end is dropped by the division. With numrec 10 but room for 7 records
  // the answer is 7, which also keeps a damaged numrec from sizing the owner table.
  uint32_t held =
      (size == FILE_ERR32 || size < NDX_HEAD_SIZE) ? 0 : (size - NDX_HEAD_SIZE) / NDX_RECL;
  return df->file_head.numrec < held ? df->file_head.numrec : held;
}

// Reads the super header as it is on file.
bool FileSuper(DATAFILE* df, NDX_FHD* h) { return dat_read(df, NDX_SUPER_POS, h, sizeof *h) == 0; }
}  // namespace

// On PAGE_NUM_ERR the headers collected up to then are still in the vector.
int ndx_super_items(int set, std::vector<NDX_FHD>* headers) {
  IDATASET* s;
  DATAFILE* df;
  headers->clear();
  if (!Begin(set, &s, &df)) return DF_NOTEX_ERR;
  Checker c{df, nullptr, std::vector<int>(size_t(Records(df)) + 1, -1)};
  NDX_FHD sh;
  if (!FileSuper(df, &sh)) return DF_RD_ERR;
  c.Tree(sh, headers);
  return c.problems ? PAGE_NUM_ERR : 0;
}

// Problems found on the way do not change the answer. The free chain is not followed, so free
// records stay at -1 just like lost ones.
int ndx_page_owners(int set, std::vector<int>* owner, std::vector<NDX_FHD>* headers) {
  IDATASET* s;
  DATAFILE* df;
  if (!Begin(set, &s, &df)) return DF_NOTEX_ERR;
  Checker c{df, nullptr, std::vector<int>(size_t(Records(df)) + 1, -1)};
  NDX_FHD sh;
  if (!FileSuper(df, &sh)) return DF_RD_ERR;
  std::vector<NDX_FHD> items;
  c.Tree(sh, &items);
  for (auto& h : items) c.Tree(h, nullptr);
  *owner = c.owner;
  if (headers) *headers = items;
  return 0;
}

// Answers the number of problems, 0 for none; problems may be null.
int ndx_check_set(int set, int kind, std::vector<std::string>* problems) {
  IDATASET* s;
  DATAFILE* df;
  if (!Begin(set, &s, &df)) {
    if (problems) problems->push_back(Fmt("set %ld is not open", set));
    return 1;
  }
  // This is the copy in memory, while hd and the super header below are read from the file.
  const FIX_HEAD& fh = df->file_head;
  Checker c{df, problems, std::vector<int>(size_t(Records(df)) + 1, -1)};
  const uint32_t recs = Records(df);
  uint32_t size = file_size(df->handle);
  // Computed in 64 bits so that a large numrec cannot wrap round to a matching size.
  if (uint64_t(size) != NDX_HEAD_SIZE + uint64_t(fh.numrec) * NDX_RECL)
    c.Problem(Fmt("file size %ld, header says %ld records", long(size), long(fh.numrec)));
  SET_HEAD hd;
  if (dat_read(df, 0, &hd, sizeof hd) != 0) {
    c.Problem("header unreadable");
    return c.problems;
  }
  if (hd.type_str[NDX_KINDLEN - 1] != 0 || hd.type_end[0] || hd.type_end[1] != 0x1A ||
      hd.type_end[2])
    c.Problem("header bytes 124-127 wrong");
  {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&hd);
    const void* z = memchr(b, 0, NDX_KINDLEN);
    // Everything after the first 0 must be 0 as well; without any 0 the loop has nothing to test.
    size_t from = z ? size_t(static_cast<const uint8_t*>(z) - b) : NDX_KINDLEN;
    bool zero = true;
    for (size_t i = from; i < NDX_KINDLEN; ++i) zero = zero && b[i] == 0;
    if (!zero) c.Problem("kind text not 0-padded");
    zero = true;
    // Starts at 160 because makefile puts its 32-byte stamp at 128.
    for (size_t i = 160; i < NDX_FIXHEAD_POS; ++i) zero = zero && b[i] == 0;
    for (size_t i = NDX_FIXHEAD_POS + sizeof(FIX_HEAD); i < NDX_SUPER_POS; ++i)
      zero = zero && b[i] == 0;
    for (size_t i = NDX_SUPER_POS + sizeof(NDX_FHD); i < NDX_HEAD_SIZE; ++i)
      zero = zero && b[i] == 0;
    if (!zero) c.Problem("header bytes that must be 0 are not");
  }
  if (fh.recl != NDX_RECL || fh.dbid != -1 || fh.xwr_flag)
    c.Problem("FIX_HEAD recl, dbid or xwr_flag wrong");
  // Free chain.
  uint32_t count = 0;
  // The step to the next link is the memcpy at the end of the body. Leaving the loop early usually
  // brings the numberfree message too.
  for (uint32_t f = fh.free; f != NDX_NOREC;) {
    if (f == 0 || f > recs) {
      c.Problem(Fmt("free chain link %ld out of range", long(f)));
      break;
    }
    if (c.owner[f] == -2) {
      c.Problem(Fmt("free chain cycle at %ld", long(f)));
      break;
    }
    // Done before the trees are walked, so that Walk notices a page that is both free and in use.
    c.owner[f] = -2;
    ++count;
    uint8_t rec[NDX_RECL];
    if (dat_read(df, ndx_rec_pos(f), rec, NDX_RECL) != 0) {
      c.Problem(Fmt("free record %ld unreadable", long(f)));
      break;
    }
    if (rec[0] != NDX_FREE_TAG) {
      c.Problem(Fmt("free record %ld has tag 0x%02lx", long(f), rec[0]));
      break;
    }
    for (uint32_t i = sizeof(FREE_RECORD); i < NDX_RECL; ++i)
      if (rec[i]) {
        c.Problem(Fmt("free record %ld not 0 after its link", long(f)));
        break;
      }
    memcpy(&f, rec + 1, 4);
  }
  if (count != fh.numberfree)
    c.Problem(
        Fmt("free chain holds %ld records, numberfree %ld", long(count), long(fh.numberfree)));
  NDX_FHD sh;
  if (!FileSuper(df, &sh)) {
    c.Problem("super header unreadable");
    return c.problems;
  }
  if (sh.azon < SUPRNDX_ID || sh.azon >= SPECNDX_ID)
    c.Problem(Fmt("super id %ld out of range", sh.azon));
  // The flag holds the state of a copy in memory; write_head clears it in what it writes.
  if (sh.wr_flag) c.Problem("super header byte 24 not 0");
  std::vector<NDX_FHD> items;
  c.Tree(sh, &items);
  for (auto& h : items) {
    bool ok = kind == NDX_KIND_SET   ? (h.azon >= 0 && h.azon < POSTING_ID)
              : kind == NDX_KIND_POS ? (h.azon >= POSTING_ID && h.azon < SUPRNDX_ID)
                                     : (h.azon >= SPECNDX_ID && h.azon <= SPECNDX_MAX);
    if (!ok) c.Problem(Fmt("index id %ld does not belong in this kind of file", h.azon));
    // An index with a wrong id is walked all the same, otherwise its pages would be reported as
    // unclaimed.
    c.Tree(h, nullptr);
  }
  for (uint32_t n = 1; n <= recs; ++n)
    if (c.owner[n] == -1) c.Problem(Fmt("record %ld is neither in a tree nor free", long(n)));
  return c.problems;
}
