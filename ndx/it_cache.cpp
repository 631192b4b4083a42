// The page cache: page buffers found by open-addressing hashing of (page, set) with a bounded
// probe; the oldest slot within the probe window gives way, written back first when changed.
//
// Size: WANTED_PGS pages ("maxpgs:N" of the server, the same setting of ostrana and the tools)
// rounded down to a power of two within 8..kMaxPages; 0 (not given) means kDefaultPages, 32 MiB
// of buffers, which holds the upper levels and most leaves of every index of a catalogue of
// 10^5-10^6 records. Buffers are taken from the system untouched in one mapping for huge pages
// (BigAlloc) and handed out from its start, so a cache larger than what a process reads costs
// address space, not memory: only the pages read, and at most 2 MiB past them, are resident.
//
// A read looks first at the slot its page was last seen in (a hint per page, checked against the
// slot), and probes only when the hint does not hold; a hit at the hinted slot that needs neither
// a check nor a write is answered without the rest of the read.
//
// Slot states (NDX_MEMREC::status), with the call that moves a slot:
//   empty (0) --readpage--> ALIVE --updatepage_assert--> ALIVE|UPDATE --putpage--> ALIVE
//   ALIVE[|UPDATE] --returnpage--> UPDATE (a freed page not yet written) --putpage--> 0
// Any state may carry _TR (read or changed inside the running index transaction); a rollback
// empties every _TR slot, a commit clears _TR.
//
// Write order inside an index transaction:
//  1. A slot changed before the transaction (UPDATE without _TR) is written straight to its file,
//     bypassing the write cache, before the transaction reads it again or evicts it.
//  2. Every other write (eviction of a _TR slot, writepages) goes through the write cache.
//  3. writepages writes every changed slot, those changed before the transaction too (hit-set
//     work runs outside any transaction): the index flush that ends a transaction writes the
//     sets' headers, and a header must never reach a file without the pages it counts. Such a
//     slot is noted as handed over; a rollback gives it back its UPDATE (the cancelled write-out
//     never wrote it), a commit forgets the note.
// So the files hold every change made before the transaction, and a rollback of the cache with
// the cancel of the write-cache transaction gives back the state at its start.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bigmem.h"
#include "it_inner.h"
#include "meminfo.h"
#include "ndx.h"
#include "openhash.h"
#include "qvfcache.h"

NDX_SET MAIN_SET;
unsigned WANTED_LEP = 0;
unsigned WANTED_PGS = 0;
uint32_t NdxSuperGen = 1;
uint32_t NdxThSuperGen = 1;
uint32_t NdxTreeGen = 1;

namespace {
const char kUnit[] = "ndx/it_bas";
// The slots' buffers (NDX_RECL bytes each, the tag byte first). A slot gets its buffer when it
// first holds a page, the next one in order: the memory a run touches is as much as it uses and
// lies together, however the hash scatters the slots (each first touch of a huge page is one fault
// and 2 MiB cleared). A look-up's pages lie anywhere in the block: with 4 KiB pages nearly every
// page it reads would cost an address-translation miss once the block outgrows the processor's
// translation cache (8 MiB).
uint8_t* g_block = nullptr;
unsigned g_blockUsed = 0;  // buffers handed out
size_t g_blockBytes = 0;   // the size g_block was taken with

// Pages an index transaction handed to the write cache from a slot checked against an index:
// (set, page) -> that index's id. Read back, such a page is the held copy (memory of this
// process), and needs no second check against the same index. Every page write goes through
// putpage, which records the slot's state (unchecked after a free; nothing trusted for a write
// that goes to the file); the table is dropped at each index-transaction commit and rollback,
// when a set closes and when the cache is released, so bytes from a file are always checked.
// Memory only.
class TWrittenPages {
 public:
  void Note(int set, uint32_t page, int checked) {
    uint64_t key = Key(set, page);
    if (int* v = table_.Find(key)) {
      *v = checked;
      return;
    }
    if (checked < 0) return;   // nothing to trust: no entry needed
    table_.Put(key, checked);  // left out when the table cannot grow: checked on load
  }
  // The index a page's bytes were checked against when this process wrote them, or -32768.
  int Checked(int set, uint32_t page) const {
    const int* v = table_.Find(Key(set, page));
    return v ? *v : -32768;
  }
  void Clear() { table_.Clear(); }

 private:
  static uint64_t Key(int set, uint32_t page) { return (uint64_t(uint32_t(set)) << 32) | page; }
  // Kept up to 65536 slots (1 MiB): a transaction writes hundreds of pages of an index, and a
  // table given back at every commit is grown again, slot array by slot array, by the next one.
  TOpenHash<uint64_t, int, 65536> table_;
};
TWrittenPages g_written;

// Slots changed before the running index transaction that writepages handed to its write-out
// (rule 3): (slot, set, page), checked against the slot before the UPDATE is given back.
struct THandedOver {
  unsigned slot;
  int set;
  uint32_t page;
};
std::vector<THandedOver> g_handed;

// The slot where each page was last placed or found, by a cheap mix of (page, set): a hint that a
// lookup checks against the slot (a slot names the one page of one set it holds; a page is in at
// most one slot) before it trusts it, so it needs no clearing; a miss or a stale hint falls back to
// the hashed probe. Saves the hash and the probe on the hits that make most reads. Memory only.
// Four times the default cache's slots: with fewer, the leaves read by look-ups among 10^5-10^6
// keys keep taking the hints of the upper levels' pages, whose reads then probe (at 10^5 keys one
// read in seven did with 4096 hints, none with these).
constexpr unsigned kHints = 65536;
uint32_t g_hint[kHints];
unsigned HintOf(uint32_t page, int set) { return (page ^ (uint32_t(set) << 9)) & (kHints - 1); }

// A page handed out again within this many reads is taken to be still in the processor's cache
// (the upper levels of every descent are); an older one is sent there whole as it is handed out:
// its reader's search steps would otherwise each wait for the item they compare, one memory
// latency after the other. Unrolled: one prefetch instruction a line, no loop around each.
constexpr unsigned kWarmReads = 32;
void Prefetch(const NDX_STACKREC* page) {
#pragma GCC unroll 32
  for (size_t off = 0; off < sizeof(NDX_STACKREC); off += 64)
    __builtin_prefetch(reinterpret_cast<const char*>(page) + off);
}

bool Debug() { return (MemInfo.ProgMode & pmTest2) != 0; }
// The page of a slot (its buffer taken when the slot has none yet).
NDX_STACKREC* SlotPage(int slot) {
  NDX_STACKREC*& p = MAIN_SET.mrec[slot].page;
  if (!p) p = reinterpret_cast<NDX_STACKREC*>(g_block + size_t(g_blockUsed++) * NDX_RECL + 1);
  return p;
}
uint8_t* Buf(int slot) { return reinterpret_cast<uint8_t*>(SlotPage(slot)) - 1; }

bool Held(int s, const ACT_PAGE* h1, const ACT_PAGE* h2) {
  return (h1 && h1->page && int(h1->st_no) == s) || (h2 && h2->page && int(h2->st_no) == s);
}

enum ProbeKind { kFound, kFree, kVictim };

// Looks for (page, set) or, in new-page mode, a slot without a valid page; else the oldest
// examined slot that is not held.
ProbeKind Probe(uint32_t page, int set, bool lookup, const ACT_PAGE* h1, const ACT_PAGE* h2,
                int* slot) {
  if (lookup) {
    const uint32_t h = g_hint[HintOf(page, set)];
    if (h < MAIN_SET.psize && MAIN_SET.mrec[h].own_ptr == page &&
        MAIN_SET.mrec[h].set_azon == set) {
      *slot = int(h);
      return kFound;
    }
  }
  unsigned mask = MAIN_SET.psize - 1;
  unsigned s = ndx_page_hash(page, set) & mask;
  // One pass over the window: a look-up stops at its page, and the oldest slot before it is then
  // not used; a look-up that misses has the victim at hand without going over the window again.
  int victim = -1;
  unsigned oldest = 0;
  const int held1 = (h1 && h1->page) ? int(h1->st_no) : -1,
            held2 = (h2 && h2->page) ? int(h2->st_no) : -1;
  for (unsigned k = 0; k < MAIN_SET.maxlepes; ++k, s = (s + 1) & mask) {
    NDX_MEMREC& d = MAIN_SET.mrec[s];
    if (lookup && d.own_ptr == page && d.set_azon == set) {
      *slot = int(s);
      return kFound;
    }
    bool held = int(s) == held1 || int(s) == held2;
    if (!lookup && !held && !(d.status & ALIVE)) {
      *slot = int(s);
      return (d.status & UPDATE) ? kVictim : kFree;
    }
    if (held) continue;
    unsigned age = MAIN_SET.act_age - d.age;
    if (victim < 0 || age > oldest) {
      oldest = age;
      victim = int(s);
    }
  }
  if (victim < 0) return kVictim;  // every examined slot held: cannot happen with two held
  *slot = victim;
  return kVictim;
}

// The file of a set as prepare_datf2_ptr finds it, without the call into the id map for a set
// that is open and whose super header is in memory (the common case of every page read).
DATAFILE* SetFile(int set, int id) {
  if (set >= 0 && set < MAIN_SET.ndx_num && MAIN_SET.sets) {
    const IDATASET& s = MAIN_SET.sets[set];
    if (s.dat_file >= 0 && (s.ndx.ch.wr_flag & ALIVE)) return prepare_datf_ptr(s.dat_file);
  }
  return prepare_datf2_ptr(set, id);
}

int DirectFor(const NDX_MEMREC& d) { return (__TR_NDX_WRITE && !(d.status & _TR)) ? 1 : 0; }

void Forget(int slot) {
  NDX_MEMREC& d = MAIN_SET.mrec[slot];
  d.set_azon = -1;
  d.own_ptr = 0;
  d.status = 0;
  d.checked = -32768;
}
}  // namespace

unsigned get_hash_pagenum(unsigned n) {
  unsigned p = 8;
  while (p * 2 <= n && p * 2 != 0) p *= 2;
  return p;
}

// Not given, the probe limit is pages / 64, at most 64: a miss examines the window twice, and a
// wider window buys a closer copy of least-recently-used order at the price of every miss.
unsigned get_hash_maxlepes(unsigned pages, unsigned wanted) {
  if (wanted == 0) wanted = pages / 64 < 64 ? pages / 64 : 64;
  if (wanted >= pages / 2) wanted = pages / 2;
  if (pages <= 32) return 32;
  return wanted < 10 ? 10 : wanted;
}

// One-at-a-time over the page's three low bytes and the set's low byte, written out step by step
// (a loop over a byte array costs a probe twice as much).
uint32_t ndx_page_hash(uint32_t page, int set) {
  uint32_t h = 0;
  auto mix = [&h](uint32_t b) {
    h += b;
    h += h << 10;
    h ^= h >> 6;
  };
  mix(page & 0xFFu);
  mix((page >> 8) & 0xFFu);
  mix((page >> 16) & 0xFFu);
  mix(uint32_t(set) & 0xFFu);
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

unsigned ndx_cache_pages() {
  unsigned want = WANTED_PGS ? WANTED_PGS : kNdxDefaultPages;
  if (want > kNdxMaxPages) want = kNdxMaxPages;
  return get_hash_pagenum(want);
}

int mem_for_pagestack() {
  free_pagestack_mem();
  MAIN_SET.psize = ndx_cache_pages();
  MAIN_SET.maxlepes = get_hash_maxlepes(MAIN_SET.psize, WANTED_LEP);
  if (Debug()) fprintf(stderr, "pgs: %u, maxlep:%u\n", MAIN_SET.psize, MAIN_SET.maxlepes);
  g_blockBytes = size_t(MAIN_SET.psize) * NDX_RECL;
  g_block = static_cast<uint8_t*>(BigAlloc(g_blockBytes));
  MAIN_SET.mrec = new (std::nothrow) NDX_MEMREC[MAIN_SET.psize];
  if (!g_block || !MAIN_SET.mrec) {
    free_pagestack_mem();
    MI_VAN = NO_MEM_ERR;
    return NO_MEM_ERR;
  }
  // A slot's buffer is taken when the slot first holds a page (read or taken), which writes the
  // tag byte; the buffers stay untouched until then.
  g_blockUsed = 0;
  return 0;
}

void free_pagestack_mem() {
  ++NdxSuperGen;
  ++NdxTreeGen;
  g_written.Clear();
  g_handed.clear();
  BigFree(g_block, g_blockBytes);
  g_block = nullptr;
  g_blockBytes = 0;
  g_blockUsed = 0;
  delete[] MAIN_SET.mrec;
  MAIN_SET.mrec = nullptr;
  MAIN_SET.act_age = 0;
}

size_t ndx_cache_bytes() {
  if (!MAIN_SET.mrec) return 0;
  return size_t(MAIN_SET.psize) * (NDX_RECL + sizeof(NDX_MEMREC)) + sizeof g_hint;
}

uint8_t* ndx_slot_buffer(int slot) {
  if (!MAIN_SET.mrec || slot < 0 || slot >= (int)MAIN_SET.psize) return nullptr;
  return Buf(slot);
}

int putpage(NDX_MEMREC* d, ACT_PAGE* ap, int slot, int direct) {
  (void)ap;
  if (!MAIN_SET.mrec || slot < 0 || slot >= (int)MAIN_SET.psize) return PAGE_NUM_ERR;
  uint8_t* buf = Buf(slot);
  const NDX_STACKREC* page = SlotPage(slot);
  if (Debug() && (!(d->status & ALIVE) || page->items == 0) && buf[0] != NDX_FREE_TAG &&
      !(page->items == 0 && d->status & ALIVE))
    __ASSERT(kUnit, __LINE__, int(d->own_ptr));
  // A freed page leaves as a free record: its link, then zeros. returnpage leaves the rest of the
  // buffer as it was: a page taken again before it is written (a hit set killed, then another
  // made) is cleared whole when it is taken.
  if (!(d->status & ALIVE)) memset(buf + sizeof(FREE_RECORD), 0, NDX_RECL - sizeof(FREE_RECORD));
  IDATASET* set = nullptr;
  if (prepare_set_ptr(d->set_azon, -1, &set) != 0) return DF_NOTEX_ERR;
  DATAFILE* df = prepare_datf_ptr(set->dat_file);
  if (!df) return DF_NOTEX_ERR;
  if (int e = putrec(df, d->own_ptr, buf, direct)) {
    g_written.Note(d->set_azon, d->own_ptr, -32768);  // what reached the file is not known
    return e;
  }
  const bool held = __TR_NDX_WRITE && !direct &&
                    (fc_state & (fcsFILEIO | fcsCANCEL | fcsFATAL | fcsCLEARED)) == 0;
  g_written.Note(d->set_azon, d->own_ptr, held ? MAIN_SET.mrec[slot].checked : -32768);
  df->extends |= WRITTEN;
  d->status &= ~UPDATE;
  return 0;
}

unsigned long NdxReadpageCalls = 0;
unsigned long NdxFileReads = 0;
unsigned long NdxPagesDirtied = 0;

namespace {
// readpage after the file checks: the probe, a read from the file or a new page, and the slot's
// bookkeeping.
[[gnu::noinline]] int ReadSlow(INDEXFILE* idx, DATAFILE* df, int set, uint32_t* pnum, ACT_PAGE* out,
                               const ACT_PAGE* held1, const ACT_PAGE* held2, int newpage) {
  int slot = -1;
  ProbeKind kind;
  uint32_t n = *pnum;
  bool chain = false;
  uint32_t next = NDX_NOREC;
  if (!newpage) {
    if (n == 0 || n > df->file_head.numrec) return PAGE_NUM_ERR;
    kind = Probe(n, set, true, held1, held2, &slot);
    if (kind == kFound && !(MAIN_SET.mrec[slot].status & ALIVE)) return PAGE_NUM_ERR;  // freed
  } else {
    kind = kVictim;
    if (df->file_head.free != NDX_NOREC) {
      int s;
      if (Probe(df->file_head.free, set, true, held1, held2, &s) == kFound &&
          !Held(s, held1, held2) && Buf(s)[0] == NDX_FREE_TAG) {
        slot = s;
        kind = kFound;
      }
    }
    if (int e = ndx_plan_newrec(df, kind == kFound ? Buf(slot) : nullptr, &n, &chain, &next))
      return e;
    if (kind == kFound && n != df->file_head.free) kind = kVictim;  // broken chain: appended
    if (kind != kFound) kind = Probe(n, set, false, held1, held2, &slot);
  }
  if (slot < 0) return PAGE_NUM_ERR;
  NDX_MEMREC& d = MAIN_SET.mrec[slot];
  NDX_STACKREC* page = SlotPage(slot);
  uint8_t* buf = Buf(slot);
  if (kind != kFound || (__TR_NDX_WRITE && (d.status & UPDATE) && !(d.status & _TR))) {
    if (d.status & UPDATE) {
      if (int e = putpage(&d, nullptr, slot, DirectFor(d))) return e;
    }
  }
  if (!newpage) {
    if (kind != kFound) {
      Forget(slot);
      ++NdxFileReads;
      if (int e = getrec(df, n, buf)) return e;
      if (Debug() && (page->items < 1 || page->items > NDX_MAX_ITEMS)) {
        ASSERT_SET(idx->ch.azon);
        __ASSERT(kUnit, __LINE__, int(n));
      }
      if (g_written.Checked(set, n) != idx->ch.azon) {
        if (int e = ndx_page_valid(idx, page)) return e;
      }
      d.checked = idx->ch.azon;
      d.status = ALIVE | __TR_NDX_WRITE;
    } else if (d.checked != idx->ch.azon) {
      if (int e = ndx_page_valid(idx, page)) return e;
      d.checked = idx->ch.azon;
    }
  } else {
    if (kind != kFound) Forget(slot);
    if (int e = ndx_take_newrec(df, n, chain, next, buf)) return e;
    d.status = ALIVE | __TR_NDX_WRITE;
    memset(page, 0, NDX_PAGE_SIZE);
    page->empty = NDX_PAGEBUF;
    d.checked = idx->ch.azon;
    *pnum = n;
  }
  d.set_azon = set;
  d.own_ptr = n;
  if (kind == kFound && !newpage && MAIN_SET.act_age - d.age > kWarmReads) Prefetch(page);
  d.age = MAIN_SET.act_age++;
  g_hint[HintOf(n, set)] = uint32_t(slot);
  out->page = page;
  out->st_no = uint32_t(slot);
  return 0;
}

// The file of a set that is open with its super header and file header in memory, as SetFile
// and prepare_datf_ptr find it, or null: without a call, for the hit that most reads are.
DATAFILE* LoadedFile(int set) {
  if (set < 0 || set >= MAIN_SET.ndx_num || !MAIN_SET.sets) return nullptr;
  const IDATASET& s = MAIN_SET.sets[set];
  if (s.dat_file < 0 || s.dat_file >= DBF_NUM || !(s.ndx.ch.wr_flag & ALIVE)) return nullptr;
  DATAFILE* df = &DBF_SET[s.dat_file];
  return df->fname[0] && (df->state & ALIVE) ? df : nullptr;
}

// readpage past the hit at the hinted slot.
[[gnu::noinline]] int ReadFull(INDEXFILE* idx, uint32_t* pnum, ACT_PAGE* out, const ACT_PAGE* held1,
                               const ACT_PAGE* held2, int newpage) {
  if (!MAIN_SET.mrec) return PAGE_NUM_ERR;
  const int set = idx->ch.dset_no;
  DATAFILE* df = SetFile(set, idx->ch.azon);
  if (!df) return DF_NOTEX_ERR;
  return ReadSlow(idx, df, set, pnum, out, held1, held2, newpage);
}
}  // namespace

int readpage(INDEXFILE* idx, uint32_t* pnum, ACT_PAGE* out, const ACT_PAGE* held1,
             const ACT_PAGE* held2, int newpage) {
  ++NdxReadpageCalls;
  // The hit that most reads are: the page at its hinted slot, alive, already checked against
  // this index, and with no write owed before the running transaction may use it. Everything
  // the full path would do for it is then to age the slot and hand it out (the slot already
  // names the page and the hint already points to it), so it is done here alone, without a call.
  const int set = idx->ch.dset_no;
  const uint32_t n = *pnum;
  const DATAFILE* df = newpage || !MAIN_SET.mrec ? nullptr : LoadedFile(set);
  if (df && n != 0 && n <= df->file_head.numrec) {
    const uint32_t h = g_hint[HintOf(n, set)];
    if (h < MAIN_SET.psize) {
      NDX_MEMREC& d = MAIN_SET.mrec[h];
      if (d.own_ptr == n && d.set_azon == set && (d.status & ALIVE) && d.checked == idx->ch.azon &&
          !(__TR_NDX_WRITE && (d.status & UPDATE) && !(d.status & _TR)) && d.page) {
        if (MAIN_SET.act_age - d.age > kWarmReads) Prefetch(d.page);
        d.age = MAIN_SET.act_age++;
        out->page = d.page;
        out->st_no = h;
        return 0;
      }
    }
  }
  return ReadFull(idx, pnum, out, held1, held2, newpage);
}

void updatepage_assert(int slot, INDEXFILE* idx, NDX_STACKREC* page) {
  if (!MAIN_SET.mrec || slot < 0 || slot >= (int)MAIN_SET.psize) return;
  if (!(MAIN_SET.mrec[slot].status & UPDATE)) ++NdxPagesDirtied;
  MAIN_SET.mrec[slot].status |= UPDATE | __TR_NDX_WRITE;
  MAIN_SET.mrec[slot].checked = idx ? idx->ch.azon : -32768;
  if (Debug()) _check_page(idx, page);
}

int writepages() {
  if (!MAIN_SET.mrec) return 0;
  for (unsigned s = 0; s < MAIN_SET.psize; ++s) {
    NDX_MEMREC& d = MAIN_SET.mrec[s];
    if (!(d.status & UPDATE)) continue;
    const bool before = __TR_NDX_WRITE && !(d.status & _TR);
    if (before) {
      try {
        g_handed.push_back({s, d.set_azon, d.own_ptr});
      } catch (...) {
        return NO_MEM_ERR;
      }
    }
    if (int e = putpage(&d, nullptr, int(s), 0)) return e;
  }
  return 0;
}

int returnpage(INDEXFILE* idx, ACT_PAGE* ap) {
  if (!MAIN_SET.mrec || !ap || !ap->page) return PAGE_NUM_ERR;
  int slot = ap->st_no;
  NDX_MEMREC& d = MAIN_SET.mrec[slot];
  DATAFILE* df = prepare_datf2_ptr(idx->ch.dset_no, idx->ch.azon);
  if (!df) return DF_NOTEX_ERR;
  ++NdxTreeGen;
  uint8_t* buf = Buf(slot);
  if (int e = deleterec(df, d.own_ptr, buf))
    return e;  // the rest is cleared when written (putpage)
  if (!(d.status & UPDATE)) ++NdxPagesDirtied;
  d.status = UPDATE | __TR_NDX_WRITE;
  d.checked = -32768;
  return 0;
}

void ndx_cache_rollback() {
  ++NdxSuperGen;
  ++NdxTreeGen;
  g_written.Clear();
  if (!MAIN_SET.mrec) {
    g_handed.clear();
    return;
  }
  for (unsigned s = 0; s < MAIN_SET.psize; ++s)
    if (MAIN_SET.mrec[s].status & _TR) Forget(int(s));
  // Changes made before the transaction stay; the write-out that was to write them did not.
  for (const THandedOver& h : g_handed) {
    NDX_MEMREC& d = MAIN_SET.mrec[h.slot];
    if (d.set_azon == h.set && d.own_ptr == h.page && !(d.status & _TR) && !(d.status & UPDATE)) {
      ++NdxPagesDirtied;
      d.status |= UPDATE;
    }
  }
  g_handed.clear();
}

void ndx_cache_commit() {
  g_written.Clear();
  g_handed.clear();
  if (!MAIN_SET.mrec) return;
  for (unsigned s = 0; s < MAIN_SET.psize; ++s) MAIN_SET.mrec[s].status &= ~_TR;
}

void ndx_cache_forget_set(int set) {
  ++NdxSuperGen;
  ++NdxTreeGen;
  g_written.Clear();
  if (!MAIN_SET.mrec) return;
  for (unsigned s = 0; s < MAIN_SET.psize; ++s)
    if (MAIN_SET.mrec[s].set_azon == set) Forget(int(s));
}
