// Opening and creating the index sets of a database (from its description) and the hit-set file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dbdesc.h"
#include "ndx.h"
#include "qvdefs.h"
#include "qvfile.h"
#include "qvpath.h"

// Turns a database description into open index sets, and opens or recreates the hit-set file
// beside them. IdxSetInit walks the described sets, opening each file and then the indexes that
// belong to it, while comp_desc brings stored headers into line with the description. ThSetOpen
// runs separately: it registers the hit sets found through openqth and falls back to a fresh file.
// Errors travel mostly through the global MI_VAN, so it is cleared before steps whose outcome is
// read from it.
char* NdxDbDir = nullptr;
TThOpenInfo ThOpenInfo;

namespace {
std::string SetPath(const char* name, unsigned type) {
  char full[QV_PATH_BUF];
  MakePath(full, name, type, NdxDbDir);
  return full;
}

int16_t TableOf(uint8_t t) { return t == 255 ? int16_t(-1) : int16_t(t); }

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Closes every set opened so far (after a failed open).
void CloseAll() { closeindexsets(TH_FILE_ID); }

// Whether the file of an open set is shorter than its header counts (pages cut away: a copy or a
// file cut short). Its pages past the end would read as missing; such a set is not used.
bool CutShort(int set) {
  DATAFILE* df = prepare_datf2_ptr(set, -1);
  if (!df) return true;
  uint32_t size = file_size(df->handle);
  // The sum is done in 64 bits because numrec times the page length could wrap in 32. A file
  // longer than its header counts passes.
  return size == FILE_ERR32 ||
         uint64_t(size) < NDX_HEAD_SIZE + uint64_t(df->file_head.numrec) * NDX_RECL;
}
}  // namespace

int IdxSetOpen() { return IdxSetInit(1); }

int IdxSetCreate(int th) {
  if (th && DbaseInfo && DbaseInfo->ThName) file_delete(SetPath(DbaseInfo->ThName, ftTH).c_str());
  return IdxSetInit(0);
}

// Returns 1 when the index can be used as it stands or its header was rewritten, and 0 with MI_VAN
// set on failure. An id without a description also gives 0 but leaves MI_VAN alone, so callers
// test MI_VAN.
int comp_desc(int id) {
  const TDbaseInfo* d = DbaseInfo;
  PNdxDesc nd = d ? Dbase_NdxDesc(d, id) : nullptr;
  if (!nd) return 0;
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(id, &idx)) {
    MI_VAN = e;
    return 0;
  }
  NDX_FHD h = idx.ch;
  bool changed = false;
  uint8_t want = uint8_t(nd->Status | ((h.status & NDX_posting) ? NDX_egyedi : 0));
  // Only a stored status exactly one above the wanted value is corrected: with 4 wanted, 5 is
  // rewritten and 6 is left.
  if (want != h.status && h.status == want + 1) {
    h.status = want;
    changed = true;
  }
  uint16_t dt = (h.status & NDX_posting) ? NDX_POSTING_DTYPE : uint16_t(DREF_FLD);
  int16_t tbl = TableOf(nd->Table);
  if (h.ktype != nd->KeyType || h.dtype != dt || h.ctbl_no != tbl) {
    // Key and data types fix how existing items are laid out, so they may change only while the
    // index has no references and no root.
    if (h.noofrefs > 0 || rpt_get(h.root) != 0) {
      if (h.ktype == nd->KeyType && h.dtype == dt) return 1;  // only the table differs
      MI_VAN = DF_PAR_ERR;
      return 0;
    }
    h.ktype = nd->KeyType;
    h.ctbl_no = tbl;
    if (nd->Status & NDX_posting) {
      h.dtype = NDX_POSTING_DTYPE;
      h.status = uint8_t(nd->Status | NDX_egyedi);
    } else {
      h.dtype = DREF_FLD;
      h.status = nd->Status;
    }
    changed = true;
  }
  if (!changed) return 1;
  if (int e = update_super(&h)) {
    MI_VAN = e;
    return 0;
  }
  return 1;
}

int IdxSetInit(int mode) {
  const TDbaseInfo* d = DbaseInfo;
  MI_VAN = 0;
  if (!d) return DF_PAR_ERR;
  KERES_TBL = d->SortTbl;
  PRECKERES_TBL = d->FindTbl;
  RENDEZ_TBL = d->SortTbl;
  for (int i = 0; i < d->IsNum && i < (int)d->IsNames.size(); ++i) {
    const char* name = d->IsNames[size_t(i)];
    if (!name || !*name) continue;
    std::string path = SetPath(name, ftINDEXSET);
    int set = initindexfile(path.c_str(), NDX_KIND_TEXT, mode, 1);
    if (set < 0) {
      int e = MI_VAN ? MI_VAN : DF_OPEN_ERR;
      CloseAll();
      return e;
    }
    if (mode == 1) {
      IDATASET* s = nullptr;
      if (prepare_set_ptr(set, -1, &s) != 0 || CutShort(set) ||
          (s->pos_file >= 0 && CutShort(s->pos_file))) {
        CloseAll();
        return PAGE_NUM_ERR;
      }
    }
    for (int j = 0; j < d->IfNum && j < (int)d->IfDescs.size(); ++j) {
      const TNdxDesc& nd = d->IfDescs[size_t(j)];
      // NdxSet counts from IsOff: with IsOff 10, the set at i = 2 takes the descriptions whose
      // NdxSet is 12.
      if (nd.NdxSet != d->IsOff + i) continue;
      int id = d->IfOff + j;
      bool make = mode == 0;
      if (mode == 1) {
        if (openindex(set, id) < 0) {
          // NDX_NUM_ERR is what openindex leaves when the super index has no item for the id, so
          // the index is made now; other errors end the open.
          if (MI_VAN != NDX_NUM_ERR) break;
          make = true;
        } else {
          MI_VAN = 0;
          comp_desc(id);
        }
      }
      if (make) {
        MI_VAN = 0;
        makeindex(set, id, nd.KeyType, DREF_FLD, TableOf(nd.Table), 0, nd.Status, 0);
      }
      if (MI_VAN) break;
    }
    if (MI_VAN) {
      int e = MI_VAN;
      CloseAll();
      return e;
    }
  }
  return 0;
}

int openqth(int set, int* count) {
  *count = 0;
  IDATASET* s = nullptr;
  if (prepare_set_ptr(set, -1, &s) != 0) return NDX_NUM_ERR;
  // The walk runs on its own copy of the cursor, since openindex passes the set's shared one to
  // its lookups.
  INDEXFILE super = s->ndx;
  clearkey(&super);
  char key[NDX_MAX_KEYPART + 8];
  uint8_t dd[NDX_MAX_DATA];
  int e;
  while ((e = nextprev_exp(&super, dd, nullptr, key, 0, 1)) == 0) {
    int16_t id;
    memcpy(&id, key, 2);
    if (openindex(set, id) < 0) return MI_VAN;
    ++*count;
  }
  return e == KEY_NOTEX_ERR ? 0 : e;
}

int closeqth(int set) {
  IDATASET* s = nullptr;
  if (prepare_set_ptr(set, -1, &s) != 0 || !s) return NDX_NUM_ERR;
  // Waiting headers become items in super index pages, so they must go in before the pages are
  // written and the file closed. If either step fails, the set stays open.
  if (int e = ndx_put_pending_heads()) return e;
  if (int e = writepages()) return e;
  int e = closefile(s->dat_file, &s->ndx.ch);
  *s = IDATASET();
  if (TH_FILE_ID == set) TH_FILE_ID = -1;
  // A closed entry is dropped from the cache too: a later set may get its number.
  ndx_cache_forget_set(set);
  return e;
}

int ThSetOpen() {
  ThOpenInfo = TThOpenInfo();
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !d->ThName) return DF_PAR_ERR;
  std::string path = SetPath(d->ThName, ftTH);
  ThOpenInfo.path = path;
  bool damaged = false;
  if (Exists(path)) {
    int set = initindexfile(path.c_str(), QTH_KIND_TEXT, 1, 0);
    if (set < 0) {
      // The format refused it, or the system did (a lock held elsewhere, rights, I/O, memory).
      if (MI_VAN != DF_NOTEX_ERR && MI_VAN != NDX_NUM_ERR) return MI_VAN;
      damaged = true;
    } else {
      TH_FILE_ID = set;
      if (CutShort(set)) {
        damaged = true;
      } else {
        int count = 0;
        int e = openqth(set, &count);
        // Read, open and memory errors do not prove damage, so the file is closed and kept under
        // its name.
        if (e == DF_RD_ERR || e == DF_OPEN_ERR || e == NO_MEM_ERR) {
          closeqth(set);
          return e;
        }
        if (e) damaged = true;
        ThOpenInfo.hitsets = count;
        if (!e && count > 0) return 0;
      }
      // The set is closed before its file is deleted or renamed, so no cached page or handle still
      // refers to it when a new file takes the path.
      if (int e = closeqth(set)) return e;
      if (!damaged) file_delete(path.c_str());  // no hit set: made again
    }
    if (damaged) {
      std::string aside;
      for (int n = 1; n < 100000 && aside.empty(); ++n) {
        std::string a = path + ".bad" + std::to_string(n);
        if (!Exists(a)) aside = a;
      }
      // Every name taken: the file stays (never renamed over one set aside before).
      if (aside.empty() || rename(path.c_str(), aside.c_str()) != 0) return DF_OPEN_ERR;
      fprintf(stderr, "Damaged hit-set file set aside: %s -> %s\n", path.c_str(), aside.c_str());
      ThOpenInfo.aside = aside;
      ThOpenInfo.hitsets = 0;
    }
  }
  int set = initindexfile(path.c_str(), QTH_KIND_TEXT, 0, 0);
  if (set < 0) return MI_VAN ? MI_VAN : DF_OPEN_ERR;
  TH_FILE_ID = set;
  ThOpenInfo.created = true;
  return 0;
}
