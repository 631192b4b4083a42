// Index set files: the table of open files, the header, records and the free chain. The format is
// described in ndx/include/ndx.h.
//
// Header copies (FIX_HEAD of a DATAFILE, the super header of a set) move through these states:
//   DEAD --get_head--> ALIVE --update_*--> ALIVE|UPDATE --write_head--> ALIVE
// Inside an index transaction (__TR_NDX_WRITE = _TR) every load and change adds _TR, and a copy
// changed before the transaction is written straight to the file (bypassing the write cache)
// before it changes again; a rollback drops the _TR copies, which are read again from the file.
#include <cstring>
#include <string>
#include <vector>

#include "fab_vfile.h"
#include "meminfo.h"
#include "ndx.h"
#include "qvfile.h"
#include "qvfintent.h"

namespace {
const char kUnit[] = "ndx/it_dat";
std::vector<DATAFILE> g_files;

void Publish() {
  DBF_SET = g_files.empty() ? nullptr : g_files.data();
  DBF_NUM = int(g_files.size());
}

bool Debug() { return (MemInfo.ProgMode & pmTest2) != 0; }

void FreeEntry(int no) {
  if (no < 0 || no >= (int)g_files.size()) return;
  g_files[size_t(no)] = DATAFILE();
  bool any = false;
  for (auto& f : g_files) any = any || f.fname[0];
  if (!any) g_files.clear();
  Publish();
}

// Creates (creating) or opens a file and gives it an entry. An open file of that path is found
// among every entry.
// osname, when given, is the name the file is created under (it takes path later).
int add_new_dat(const char* path, bool creating, int* fileno, const char* osname = nullptr) {
  *fileno = -1;
  if (!path || !*path || strlen(path) >= size_t(NDX_MAXPATH)) return DF_OPEN_ERR;
  if (!creating) {
    for (size_t i = 0; i < g_files.size(); ++i)
      if (g_files[i].fname[0] && strcmp(g_files[i].fname, path) == 0) {
        *fileno = int(i);
        return 0;
      }
  }
  int h;
  if (creating)
    h = file_create2(osname ? osname : path, CR_NORMAL);
  else
    h = file_open(path, it_open_mode != voRd ? FILE_RDWR_EX : FILE_RD);
  if (h < 0) return DF_OPEN_ERR;
  file_map_reads(h);  // pages are read at random: a copy from the mapping costs less than a pread
  size_t slot = g_files.size();
  for (size_t i = 0; i < g_files.size(); ++i)
    if (!g_files[i].fname[0]) {
      slot = i;
      break;
    }
  try {
    if (slot == g_files.size()) g_files.emplace_back();
  } catch (...) {
    file_close(h);
    return NO_MEM_ERR;
  }
  DATAFILE& d = g_files[slot];
  d = DATAFILE();
  strcpy(d.fname, path);
  d.handle = h;
  Publish();
  *fileno = int(slot);
  return 0;
}

bool SuperIdOk(int id) { return id >= SUPRNDX_ID && id < SPECNDX_ID; }
}  // namespace

DATAFILE* DBF_SET = nullptr;
int DBF_NUM = 0;
int __TR_NDX_WRITE = 0;

int dat_read(DATAFILE* df, uint64_t pos, void* buf, uint32_t len) {
  if (!df || pos + len > uint64_t(FILE_MAXPOS) + 1) return DF_RD_ERR;
  if (Debug() && df->state & ALIVE &&
      pos + len > NDX_HEAD_SIZE + uint64_t(df->file_head.numrec) * NDX_RECL)
    __ASSERT(kUnit, __LINE__, int(pos / NDX_RECL));
  // One call positions and reads (the handle looked up once); it leaves the position where the
  // read ended, as a seek and a read would.
  if (file_read_at(df->handle, uint32_t(pos), buf, len) != len) return DF_RD_ERR;
  return 0;
}

int dat_write(DATAFILE* df, uint64_t pos, const void* buf, uint32_t len, int direct) {
  if (!df || pos + len > uint64_t(FILE_MAXPOS) + 1) return DF_WR_ERR;
  if (Debug() && df->state & ALIVE &&
      pos + len > NDX_HEAD_SIZE + uint64_t(df->file_head.numrec) * NDX_RECL)
    __ASSERT(kUnit, __LINE__, int(pos / NDX_RECL));
  if (file_seek(df->handle, int32_t(uint32_t(pos)), FILE_SETPOS) != uint32_t(pos)) return DF_WR_ERR;
  uint32_t n = direct ? file_write_nc(df->handle, buf, len) : file_write(df->handle, buf, len);
  if (n != len) return DF_WR_ERR;
  return 0;
}

int get_head(DATAFILE* df, NDX_FHD* super) {
  if (!df) return DF_NOTEX_ERR;
  if (!(df->state & ALIVE)) {
    FIX_HEAD fh;
    if (int e = dat_read(df, NDX_FIXHEAD_POS, &fh, sizeof fh)) return e;
    df->file_head = fh;
    df->state = ALIVE | __TR_NDX_WRITE;
  }
  if (super && !(super->wr_flag & ALIVE)) {
    NDX_FHD h;
    if (int e = dat_read(df, NDX_SUPER_POS, &h, sizeof h)) return e;
    if (!SuperIdOk(h.azon)) return NDX_NUM_ERR;
    int16_t set = super->dset_no;
    *super = h;
    super->dset_no = set;
    super->wr_flag = uint8_t(ALIVE | __TR_NDX_WRITE);
  }
  return 0;
}

int write_head(DATAFILE* df, NDX_FHD* super, int direct) {
  if (!df) return DF_NOTEX_ERR;
  if (df->state & UPDATE) {
    if (int e = dat_write(df, NDX_FIXHEAD_POS, &df->file_head, sizeof(FIX_HEAD), direct)) return e;
    df->state &= ~UPDATE;
    df->extends |= WRITTEN;
  }
  if (super && (super->wr_flag & UPDATE)) {
    if (!SuperIdOk(super->azon)) return NDX_NUM_ERR;
    NDX_FHD h = *super;
    h.wr_flag = 0;
    if (int e = dat_write(df, NDX_SUPER_POS, &h, sizeof h, direct)) return e;
    super->wr_flag &= uint8_t(~UPDATE);
    df->extends |= WRITTEN;
  }
  return 0;
}

int update_fixhead(DATAFILE* df) {
  if (!df) return DF_NOTEX_ERR;
  if (__TR_NDX_WRITE && (df->state & UPDATE) && !(df->state & _TR)) {
    if (int e = dat_write(df, NDX_FIXHEAD_POS, &df->file_head, sizeof(FIX_HEAD), 1)) return e;
    df->extends |= WRITTEN;
  }
  df->state |= UPDATE | ALIVE | __TR_NDX_WRITE;
  return 0;
}

int update_superhead(DATAFILE* df, NDX_FHD* super) {
  if (!df || !super) return DF_NOTEX_ERR;
  if (__TR_NDX_WRITE && (super->wr_flag & UPDATE) && !(super->wr_flag & _TR)) {
    if (!SuperIdOk(super->azon)) return NDX_NUM_ERR;
    NDX_FHD h = *super;
    h.wr_flag = 0;
    if (int e = dat_write(df, NDX_SUPER_POS, &h, sizeof h, 1)) return e;
    df->extends |= WRITTEN;
  }
  super->wr_flag |= uint8_t(UPDATE | ALIVE | __TR_NDX_WRITE);
  return 0;
}

uint8_t NdxNewFileStamp[32];

int makefile(const char* path, const char* kind, int dbid, int reclen, int* fileno) {
  *fileno = -1;
  if (reclen > 32000 || reclen < 0) return DF_PAR_ERR;
  int no;
  if (int e = add_new_dat(path, true, &no, (std::string(path ? path : "") + ".new").c_str()))
    return e;
  DATAFILE* df = &g_files[size_t(no)];
  df->made = true;
  SET_HEAD hd;
  memset(&hd, 0, sizeof hd);
  if (kind) strncpy(hd.type_str, kind, NDX_KINDLEN - 1);
  hd.type_end[1] = 0x1A;
  static_assert(sizeof NdxNewFileStamp <= sizeof hd.dummy, "the stamp stands at 128");
  memcpy(hd.dummy, NdxNewFileStamp, sizeof NdxNewFileStamp);
  df->file_head.free = NDX_NOREC;
  df->file_head.numberfree = 0;
  df->file_head.numrec = 0;
  df->file_head.recl = uint16_t(reclen + 1);
  df->file_head.dbid = int16_t(dbid);
  df->file_head.xwr_flag = 0;
  df->state = ALIVE | __TR_NDX_WRITE;
  // Straight to the file: nothing of it is in place before placefile.
  int e = dat_write(df, 0, &hd, sizeof hd, 1);
  if (!e) e = dat_write(df, NDX_FIXHEAD_POS, &df->file_head, sizeof(FIX_HEAD), 1);
  if (e) {
    file_close(df->handle);
    file_delete((std::string(path) + ".new").c_str());
    FreeEntry(no);
    return e;
  }
  *fileno = no;
  return 0;
}

int placefile(int fileno, NDX_FHD* super) {
  DATAFILE* df = prepare_datf_ptr(fileno);
  if (!df || !df->made || !super) return DF_NOTEX_ERR;
  df->state |= UPDATE;
  int e = write_head(df, super, 1);
  if (!e && !file_flush2_nc(df->handle, fmFullFlush)) e = DF_WR_ERR;
  if (!e && !file_rename_open(df->handle, df->fname)) e = DF_WR_ERR;
  if (e) {
    std::string made = std::string(df->fname) + ".new";
    int h = df->handle;
    FreeEntry(fileno);
    file_close(h);
    file_delete(made.c_str());
    return e;
  }
  df->made = false;
  df->extends = 0;
  return 0;
}

int openfile(const char* path, NDX_FHD* super, int* fileno) {
  *fileno = -1;
  int no;
  bool wasOpen = false;
  for (auto& f : g_files) wasOpen = wasOpen || (f.fname[0] && path && strcmp(f.fname, path) == 0);
  // A write-out of the write cache that was cut short is finished before the file is used, as the
  // data-set open does (qvfintent.h).
  if (!wasOpen && path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (FcReplayIntent(dir.c_str()) != 0) return DF_OPEN_ERR;
  }
  if (int e = add_new_dat(path, false, &no)) return e;
  if (wasOpen) {
    *fileno = no;
    return 0;
  }
  DATAFILE* df = &g_files[size_t(no)];
  // A file that is not a set file is refused before anything is used or written.
  int e = 0;
  if (file_size(df->handle) < NDX_HEAD_SIZE || file_size(df->handle) == FILE_ERR32)
    e = DF_NOTEX_ERR;
  SET_HEAD hd;
  if (!e && dat_read(df, 0, &hd, sizeof hd) != 0) e = DF_NOTEX_ERR;
  if (!e && (hd.type_end[0] != 0 || hd.type_end[1] != 0x1A || hd.type_end[2] != 0 ||
             hd.fix_hd.recl != NDX_RECL || hd.fix_hd.dbid != -1))
    e = DF_NOTEX_ERR;
  if (!e) {
    df->state = 0;
    super->wr_flag = 0;
    e = get_head(df, super);
  }
  if (e) {
    file_close(df->handle);
    FreeEntry(no);
    return e;
  }
  *fileno = no;
  return 0;
}

int flushfile(int fileno, NDX_FHD* super) {
  DATAFILE* df = prepare_datf_ptr(fileno);
  if (!df) return DF_NOTEX_ERR;
  if (int e = write_head(df, super)) return e;
  if (df->extends) {
    if (!file_flush2(df->handle, (df->extends & EXTEND) ? fmFullFlush : fmFlushBuff))
      return DF_WR_ERR;
    df->extends = 0;
  }
  return 0;
}

int closefile(int fileno, NDX_FHD* super) {
  if (fileno < 0 || fileno >= (int)g_files.size() || !g_files[size_t(fileno)].fname[0])
    return DF_NOTEX_ERR;
  DATAFILE* df = &g_files[size_t(fileno)];
  if (df->made) {  // never placed: it goes
    std::string made = std::string(df->fname) + ".new";
    int h = df->handle;
    FreeEntry(fileno);
    file_close(h);
    file_delete(made.c_str());
    return 0;
  }
  int e = (df->state & ALIVE) ? write_head(df, super) : 0;
  int h = df->handle;
  FreeEntry(fileno);
  if (!file_close(h) && !e) e = DF_CLOSE_ERR;
  return e;
}

int getrec(DATAFILE* df, uint32_t n, uint8_t* buf) {
  if (!df || n == 0 || n > df->file_head.numrec) return PAGE_NUM_ERR;
  if (int e = dat_read(df, ndx_rec_pos(n), buf, NDX_RECL)) return e;
  if (buf[0] != uint8_t(df->file_head.dbid)) {
    if (Debug() && buf[0] != NDX_FREE_TAG) __ASSERT(kUnit, __LINE__, int(n));
    return PAGE_NUM_ERR;
  }
  return 0;
}

int putrec(DATAFILE* df, uint32_t n, const uint8_t* buf, int direct) {
  if (!df || n == 0 || n > df->file_head.numrec) return PAGE_NUM_ERR;
  if (Debug() && buf[0] != 0xFF && buf[0] != NDX_FREE_TAG) __ASSERT(kUnit, __LINE__, int(n));
  return dat_write(df, ndx_rec_pos(n), buf, NDX_RECL, direct);
}

int deleterec(DATAFILE* df, uint32_t n, uint8_t* buf) {
  if (!df) return DF_PAR_ERR;
  if (int e = update_fixhead(df)) return e;
  buf[0] = NDX_FREE_TAG;
  memcpy(buf + 1, &df->file_head.free, 4);
  df->file_head.free = n;
  df->file_head.numberfree++;
  return 0;
}

int ndx_plan_newrec(DATAFILE* df, const uint8_t* cached, uint32_t* n, bool* from_chain,
                    uint32_t* next) {
  const FIX_HEAD& fh = df->file_head;
  *from_chain = false;
  *next = NDX_NOREC;
  if (fh.free != NDX_NOREC) {
    uint8_t rec[sizeof(FREE_RECORD)] = {};
    bool ok = fh.free >= 1 && fh.free <= fh.numrec;
    if (ok) {
      if (cached)
        memcpy(rec, cached, sizeof rec);
      else if (dat_read(df, ndx_rec_pos(fh.free), rec, sizeof rec) != 0)
        ok = false;
    }
    if (ok && rec[0] == NDX_FREE_TAG) {
      *from_chain = true;
      memcpy(next, rec + 1, 4);
      if (Debug() && *next != NDX_NOREC && *next > fh.numrec) __ASSERT(kUnit, __LINE__, int(*next));
      *n = fh.free;
      return 0;
    }
  }
  uint64_t end = NDX_HEAD_SIZE + (uint64_t(fh.numrec) + 1) * NDX_RECL;
  if (end > uint64_t(FILE_MAXPOS) || fh.numrec + 1 >= NDX_NOREC) return DF_WR_ERR;
  *n = fh.numrec + 1;
  return 0;
}

int ndx_take_newrec(DATAFILE* df, uint32_t n, bool from_chain, uint32_t next, uint8_t* buf) {
  if (int e = update_fixhead(df)) return e;
  FIX_HEAD& fh = df->file_head;
  if (from_chain) {
    fh.free = next;
    fh.numberfree--;
  } else {
    if (fh.free != NDX_NOREC) {  // a broken chain is given up
      fh.free = NDX_NOREC;
      fh.numberfree = 0;
    }
    fh.numrec = n;
    df->extends = EXTEND;
  }
  buf[0] = uint8_t(fh.dbid);
  return 0;
}

int newrec(DATAFILE* df, uint32_t n, uint8_t* buf, uint32_t* got) {
  if (!df) return DF_PAR_ERR;
  uint32_t rec, next;
  bool chain;
  if (int e = ndx_plan_newrec(df, n == NDX_NOREC ? buf : nullptr, &rec, &chain, &next)) return e;
  if (int e = ndx_take_newrec(df, rec, chain, next, buf)) return e;
  if (got) *got = rec;
  return 0;
}

DATAFILE* prepare_datf_ptr(int fileno) {
  if (fileno < 0 || fileno >= (int)g_files.size() || !g_files[size_t(fileno)].fname[0])
    return nullptr;
  DATAFILE* df = &g_files[size_t(fileno)];
  if (!(df->state & ALIVE) && get_head(df, nullptr) != 0) return nullptr;
  return df;
}

int it_ndxhandle(int fileno) {
  if (fileno < 0 || fileno >= (int)g_files.size() || !g_files[size_t(fileno)].fname[0]) return -1;
  return g_files[size_t(fileno)].handle;
}

// Rollback and commit of the FIX_HEAD copies.
void ndx_files_rollback() {
  for (auto& f : g_files)
    if (f.state & _TR) f.state = 0;
}
void ndx_files_commit() {
  for (auto& f : g_files) f.state &= ~_TR;
}

void ndx_files_reset_for_tests() {
  for (auto& f : g_files)
    if (f.fname[0]) file_close(f.handle);
  g_files.clear();
  Publish();
  __TR_NDX_WRITE = 0;
}
