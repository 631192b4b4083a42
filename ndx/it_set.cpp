// Opening, creating, flushing and closing index sets, and making indexes.
#include <cstring>
#include <string>
#include <vector>

#include "ndx.h"

int MI_VAN = 0;
int TH_FILE_ID = -1;
int QTH_MAXAZON = SPECNDX_ID;
const char NDX_KIND_TEXT[] = "Varkona indexfile";
const char QTH_KIND_TEXT[] = "Varkona találati halmaz";

void ndx_maps_reset_for_tests();
void ndx_files_reset_for_tests();
void ndx_files_rollback();
void ndx_files_commit();

namespace {
std::vector<IDATASET> g_sets;

// Headers changed before the running index transaction that flushindexsets handed to its
// write-out (the hit-set file's, changed outside any transaction): set number, and which of the
// two (FIX_HEAD, super header). A rollback gives them back their UPDATE, a commit forgets them.
struct THandedHead {
  int set;
  bool fix, super;
};
std::vector<THandedHead> g_handedHeads;

void Publish() {
  MAIN_SET.sets = g_sets.empty() ? nullptr : g_sets.data();
  MAIN_SET.ndx_num = int(g_sets.size());
}

bool Open(int i) { return i >= 0 && i < (int)g_sets.size() && g_sets[size_t(i)].dat_file >= 0; }

// The super index of a set file is keyed by index id (INT_FLD); its fixed data part is the
// header of that index (SUPER_ITEM_DATA).
constexpr uint16_t kSuperDataType = uint16_t(FDREF_FLD | sizeof(SUPER_ITEM_DATA));
static_assert(kSuperDataType == 0x0A28, "the super index's data type as files hold it");
}  // namespace

void ndx_super_data_put(uint8_t* data, const NDX_FHD& h) {
  SUPER_ITEM_DATA d;
  memset(&d, 0, sizeof d);
  d.hd = h;
  d.zero = 0;
  d.keylen = ndx_keylen(h);
  memcpy(data, &d, sizeof d);
}

void ndx_super_data_get(const uint8_t* data, NDX_FHD* h) { memcpy(h, data, sizeof(NDX_FHD)); }

bool make_post_name(const char* path, std::string* out, int posting) {
  out->clear();
  if (!posting || !path) return false;
  std::string p = path;
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  *out = p.substr(0, dot + 1) + "pos";
  return true;
}

int add_new_set(const char* path, const char* kind, int mode, int* setno, int posset) {
  if (!path || !*path) return 0;
  if (int e = _fls_init(4)) return e;
  for (size_t i = 0; i < g_sets.size(); ++i) {
    if (g_sets[i].dat_file < 0) continue;
    DATAFILE* df = prepare_datf_ptr(g_sets[i].dat_file);
    if (df && strcmp(df->fname, path) == 0) {
      *setno = int(i);
      return 0;
    }
  }
  NDX_FHD super{};
  int fno = -1;
  int e =
      mode == 1 ? openfile(path, &super, &fno) : makefile(path, kind, -1, int(NDX_RECL) - 1, &fno);
  if (e) return e;
  if (fno >= NDX_MAX_SETS) {
    closefile(fno, nullptr);
    return NO_MEM_ERR;
  }
  try {
    if ((int)g_sets.size() <= fno) g_sets.resize(size_t(fno) + 1);
  } catch (...) {
    closefile(fno, nullptr);
    return NO_MEM_ERR;
  }
  Publish();
  IDATASET& s = g_sets[size_t(fno)];
  s = IDATASET();
  s.dat_file = int16_t(fno);
  s.pos_file = int16_t(posset);
  s.ndx.ch.azon = -1;
  s.ndx.ch.dset_no = int16_t(fno);
  s.ndx.ch.wr_flag = ALIVE;
  if (mode != 1) {
    int id = SUPRNDX_ID + fno;
    if (makeindex(fno, id, INT_FLD, kSuperDataType, -1, 0, NDX_egyedi, 0) != id) {
      int err = MI_VAN ? MI_VAN : NDX_NUM_ERR;
      closefile(fno, nullptr);
      g_sets[size_t(fno)] = IDATASET();
      return err;
    }
    // The file takes its path only with its whole header (super header included).
    if (int err = placefile(fno, &s.ndx.ch)) {
      del_id_arr(id);
      g_sets[size_t(fno)] = IDATASET();
      return err;
    }
  } else {
    s.ndx.ch = super;
    s.ndx.ch.dset_no = int16_t(fno);
    // A stored super id that another open set already has is raised until it is unique.
    bool clash = true;
    while (clash) {
      clash = false;
      for (size_t i = 0; i < g_sets.size(); ++i)
        if (int(i) != fno && g_sets[i].dat_file >= 0 && g_sets[i].ndx.ch.azon == s.ndx.ch.azon)
          clash = true;
      if (clash) {
        if (s.ndx.ch.azon + 1 >= SPECNDX_ID) {
          closefile(fno, nullptr);
          g_sets[size_t(fno)] = IDATASET();
          return NDX_NUM_ERR;
        }
        s.ndx.ch.azon++;
      }
    }
    if (int err = inc_id_arr(s.ndx.ch.azon, fno)) {
      closefile(fno, nullptr);
      g_sets[size_t(fno)] = IDATASET();
      return err;
    }
    ndx_reset_cursor(&s.ndx);
  }
  *setno = fno;
  return 0;
}

int initindexfile(const char* path, const char* kind, int mode, int posting) {
  MI_VAN = 0;
  if (!MAIN_SET.mrec && mem_for_pagestack() != 0) {
    MI_VAN = NO_MEM_ERR;
    return -1;
  }
  int posset = -1;
  std::string pos;
  if (make_post_name(path, &pos, posting)) {
    if (int e = add_new_set(pos.c_str(), kind, mode, &posset, -1)) {
      MI_VAN = e;
      return -1;
    }
  }
  int set = -1;
  if (int e = add_new_set(path, kind, mode, &set, posset)) {
    MI_VAN = e;
    return -1;
  }
  return set;
}

int flushindexsets(int skip) {
  // Every changed page first (those changed outside the running transaction too), then the
  // headers that count them: the two go out together, inside the caller's write-cache bracket
  // when there is one, so that a write-out cut short is finished by the replay. The index
  // headers still waiting for their super items go into those pages first.
  if (int e = ndx_put_pending_heads()) return e;
  if (int e = writepages()) return e;
  for (size_t i = 0; i < g_sets.size(); ++i) {
    if (g_sets[i].dat_file < 0) continue;
    // The set named is not forced here, but its headers are written with its pages (inside the
    // caller's write-cache bracket when there is one): a file whose pages are written while its
    // FIX_HEAD and super header wait for the close is unreadable after a crash.
    DATAFILE* df = prepare_datf_ptr(g_sets[i].dat_file);
    if (!df) return DF_NOTEX_ERR;
    const NDX_FHD& ch = g_sets[i].ndx.ch;
    THandedHead handed{int(i), __TR_NDX_WRITE && (df->state & UPDATE) && !(df->state & _TR),
                       __TR_NDX_WRITE && (ch.wr_flag & UPDATE) && !(ch.wr_flag & _TR)};
    if (handed.fix || handed.super) {
      try {
        g_handedHeads.push_back(handed);
      } catch (...) {
        return NO_MEM_ERR;
      }
    }
    int e = int(i) == skip ? write_head(df, &g_sets[i].ndx.ch)
                           : flushfile(g_sets[i].dat_file, &g_sets[i].ndx.ch);
    if (e) return e;
  }
  return 0;
}

int closeindexsets(int thset) {
  // The waiting index headers into their super items before the walk below and the write-out.
  int pending = ndx_put_pending_heads();
  // Temporary hit sets go first, each to its end (the time slice is not asked). The ids are
  // collected before any is removed.
  if (thset >= 0 && thset < (int)g_sets.size() && g_sets[size_t(thset)].dat_file >= 0) {
    std::vector<int> ids;
    INDEXFILE super = g_sets[size_t(thset)].ndx;
    clearkey(&super);
    char key[NDX_MAX_KEYPART + 8];
    uint8_t d[NDX_MAX_DATA];
    while (nextprev_exp(&super, d, nullptr, key, 0, 1) == 0) {
      NDX_FHD h;
      ndx_super_data_get(d, &h);
      if (h.status & NDX_life) ids.push_back(h.azon);
    }
    TPckTimeOver saved = X_PckTimeOver;
    X_PckTimeOver = [] { return 0; };
    for (int id : ids) {
      INDEXFILE idx;
      if (prepare_ndx_ptr(id, &idx) != 0 &&
          (openindex(thset, id) < 0 || prepare_ndx_ptr(id, &idx) != 0))
        continue;
      deleteindex(&idx, 0);
    }
    X_PckTimeOver = saved;
  }
  if (int e = writepages()) return e;
  int first = 0;
  for (size_t i = 0; i < g_sets.size(); ++i) {
    if (g_sets[i].dat_file < 0) continue;
    int e = closefile(g_sets[i].dat_file, &g_sets[i].ndx.ch);
    if (e && !first) first = e;
    g_sets[i] = IDATASET();
  }
  g_sets.clear();
  g_handedHeads.clear();
  Publish();
  free_pagestack_mem();
  TH_FILE_ID = -1;
  return pending ? pending : first;
}

void ndx_sets_rollback() {
  ndx_drop_pending_heads();
  for (auto& s : g_sets)
    if (s.dat_file >= 0 && (s.ndx.ch.wr_flag & _TR)) s.ndx.ch.wr_flag = 0;
  // Headers changed before the transaction keep their change: the cancelled write-out did not
  // write it (ndx_files_rollback has dropped only the transaction's own FIX_HEAD copies).
  for (const THandedHead& h : g_handedHeads) {
    if (!Open(h.set)) continue;
    IDATASET& s = g_sets[size_t(h.set)];
    if (h.super && !(s.ndx.ch.wr_flag & _TR) && (s.ndx.ch.wr_flag & ALIVE))
      s.ndx.ch.wr_flag |= UPDATE;
    DATAFILE* df = h.fix ? prepare_datf_ptr(s.dat_file) : nullptr;
    if (df && !(df->state & _TR)) df->state |= UPDATE;
  }
  g_handedHeads.clear();
}

void ndx_sets_commit() {
  for (auto& s : g_sets) s.ndx.ch.wr_flag &= uint8_t(~_TR);
  g_handedHeads.clear();
}

void ndx_state_rollback() {
  ndx_cache_rollback();
  ndx_files_rollback();
  ndx_sets_rollback();
}

void ndx_state_commit() {
  ndx_cache_commit();
  ndx_files_commit();
  ndx_sets_commit();
}

void ndx_reset_for_tests() {
  ndx_drop_pending_heads();
  ndx_defer_heads_for_tests(true);
  ndx_fingers_for_tests(true);
  g_sets.clear();
  g_handedHeads.clear();
  Publish();
  ndx_files_reset_for_tests();
  free_pagestack_mem();
  ndx_maps_reset_for_tests();
  MI_VAN = 0;
  TH_FILE_ID = -1;
  QTH_MAXAZON = SPECNDX_ID;
  KERES_TBL = PRECKERES_TBL = RENDEZ_TBL = -1;
  WANTED_LEP = 0;
  WANTED_PGS = 0;
  __TR_NDX_WRITE = 0;
}
