// Data-set files: create, open, flush, close, reset, end-of-area check and growth.
// The format and its invariants: fab_var/include/fab_vfile.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fab_vfile.h"
#include "fab_vfreg.h"
#include "qvfile.h"
#include "qvfintent.h"
#include "vfint.h"

TVfileOpenMode it_open_mode = voRdWr;
uint32_t it_file_page_size = 1024;

namespace vfint {

static int raw_rd(int h, uint32_t pos, void* buf, uint32_t n) {
  zfile_errno = 0;
  uint32_t got = file_read_at(h, pos, buf, n);
  if (got == n) return 0;
  return zfile_errno ? zfile_errno : READ_OVER_EOF;
}

static int raw_wr(int h, uint32_t pos, const void* buf, uint32_t n) {
  zfile_errno = 0;
  uint32_t put = file_write_at(h, pos, buf, n);
  if (put == n) return 0;
  return zfile_errno ? zfile_errno : QVFILE_WRITE_ERR;
}

int rd(const var_file_param* vf, uint32_t pos, void* buf, uint32_t n) {
  if (cache_read(vf, pos, buf, n)) return 0;
  int err = raw_rd(vf->data_hnd, pos, buf, n);
  if (err) cache_clear(vf);
  return err;
}

// A write of the data set's file, and the cached copies after it.
static int cached_wr(const var_file_param* vf, uint32_t pos, const void* buf, uint32_t n) {
  int err = raw_wr(vf->data_hnd, pos, buf, n);
  if (err) {
    cache_clear(vf);  // what reached the file is not known
    return err;
  }
  cache_written(vf, pos, buf, n);
  return 0;
}

int wr(const var_file_param* vf, uint32_t pos, const void* buf, uint32_t n) {
  // The open mark: before the first change after an open, the information record goes to disk
  // with FILE_OPEN in file_chg, and stays so until the clean close writes it without. So the next
  // open knows when the hole table, the free chain and the record count on disk may be stale. An
  // unchanged data set is not written at all.
  if (!vf->open_marked && pos != VF_XREF_INFO_POS) {
    int err = cached_wr(vf, VF_XREF_INFO_POS, &vf->xref_info, sizeof(xref_info_rec));
    if (err) return err;
    vf->open_marked = true;
  }
  return cached_wr(vf, pos, buf, n);
}

void set_file_error(var_file_param* vf, uint8_t bit) {
  vf->xref_info.file_check |= bit;
  vf->xref_info.file_chg |= SV_XREF;
}

int flush_vfile(var_file_param* vf) {
  if (!writable(vf)) return 0;  // a read-only file keeps its changes in memory
  int err = 0;
  if (vf->xref_info.file_chg & HOLE_TBL_CHG) {
    int e = wr(vf, vf->hole_tbl_pos, vf->hole_tbl, vf->hole_tbl_size);
    if (e) {
      set_file_error(vf, BAD_HOLE_TBL_ST);
      err = e;
    } else {
      vf->xref_info.file_chg &= uint8_t(~HOLE_TBL_CHG);
    }
  }
  if (vf->xref_info.file_chg & XREF_CHG) {
    vf->xref_info.file_chg &= uint8_t(~XREF_CHG);
    int e = wr(vf, VF_XREF_INFO_POS, &vf->xref_info, sizeof(xref_info_rec));
    if (e) {
      vf->xref_info.file_chg |= SV_XREF;
      if (!err) err = e;
    }
  }
  return err;
}

int grow(var_file_param* vf, uint64_t need) {
  if (vf->file_size >= need) return 0;
  if (need > VF_MAX_FILE_SIZE) return errDiskFull;  // the file would pass 4 GiB
  uint64_t page = vf->page_size ? vf->page_size : 1;
  uint64_t ns = uint64_t(vf->file_size) + VF_GROW_STEP;
  ns = (ns + page - 1) / page * page;
  if (ns > VF_MAX_FILE_SIZE) ns = VF_MAX_FILE_SIZE;
  if (ns < need) ns = need;
  zfile_errno = 0;
  // The cached blocks stay: the bytes the growth adds lie behind the bytes each block knows.
  if (!file_new_size(vf->data_hnd, uint32_t(ns)))
    return zfile_errno ? zfile_errno : QVFILE_WRITE_ERR;
  if (!file_flush(vf->data_hnd)) vf->xref_info.file_chg |= SV_SIZE;
  vf->file_size = uint32_t(ns);
  vf->xref_info.file_chg |= SV_XREF;
  return 0;
}

int write_new_xrefs(var_file_param* vf, uint32_t first) {
  uint8_t buf[VF_XREF_SIZE * VF_XREF_STEP + VF_TAG];
  for (uint32_t i = 0; i < VF_XREF_STEP; i++) {
    xref_rec e;
    e.file_id = 0xFF;
    e.uniq_num = 0;
    e.size = 0;
    e.file_pos = i + 1 < VF_XREF_STEP ? first + i + 1 : XREF_CHAIN_END;
    memcpy(buf + VF_XREF_SIZE * i, &e, sizeof e);
  }
  const rec_end end = {XREF_TBL, 0};
  memcpy(buf + VF_XREF_SIZE * VF_XREF_STEP, &end, sizeof end);
  return wr(vf, vf->first_xref + VF_XREF_SIZE * first, buf, sizeof buf);
}

}  // namespace vfint

using namespace vfint;

static var_file_param* new_param() {
  var_file_param* vf = new (std::nothrow) var_file_param;
  if (!vf) return nullptr;
  vf->hole_tbl = new (std::nothrow) uint32_t[VF_HOLE_CLASSES]();
  if (!vf->hole_tbl) {
    delete vf;
    return nullptr;
  }
  return vf;
}

static void free_param(var_file_param* vf) {
  if (!vf) return;
  cache_detach(vf);
  delete[] vf->hole_tbl;
  delete vf;
}

int it_get_vhandle(uint8_t file_no) {
  var_file_param* vf = it_get_vfile(file_no);
  return vf ? vf->data_hnd : -1;
}

unsigned hole_class(uint32_t room) {
  uint32_t a = room > 2 ? room - 2 : 0;
  if (a < 16) return a;
  if (a <= 32767) {
    unsigned m = 31 - __builtin_clz(a);
    return 8 * (m - 2) + ((a - (1u << m)) >> (m - 3));
  }
  return 119;
}

int it_create_vfile(const char* path, uint8_t* file_no, const void* header, uint8_t header_len) {
  zfile_errno = 0;
  int h = file_create2(path, CR_NORMAL);
  if (h < 0) return zfile_errno ? zfile_errno : QVFILE_NO_HANDLE;

  uint8_t no = 0xFF;
  var_file_param* vf = nullptr;
  int err = 0;
  do {
    uint8_t head[VF_HEADER_SIZE] = {};
    unsigned n = header_len >= 128 ? 127 : header_len;
    if (header && n) memcpy(head, header, n);
    if ((err = raw_wr(h, 0, head, sizeof head))) break;

    vf = new_param();
    if (!vf) {
      err = NO_MEM;
      break;
    }
    vf->xref_hnd = vf->data_hnd = int16_t(h);
    vf->write_enable = voRdWr;
    vf->page_size = 1;
    vf->file_size = VF_HEADER_SIZE;
    vf->xref_info.file_chg = FILE_OPEN;
    if ((err = file_regist(&no, vf))) break;
    cache_attach(vf);

    // The hole table: its head (a zero prev tag, its type and size), 120 empty chains, its end tag.
    uint8_t holes[sizeof(header_rec) + VF_HOLE_TBL_SIZE + VF_TAG] = {};
    const rec_end htag = {HOLE_TBL, uint16_t(VF_HOLE_TBL_SIZE)};
    memcpy(holes + offsetof(header_rec, param), &htag, sizeof htag);
    memcpy(holes + sizeof(header_rec) + VF_HOLE_TBL_SIZE, &htag, sizeof htag);
    if ((err = wr(vf, VF_HOLE_HDR_POS, holes, sizeof holes))) break;

    const rec_end xhead = {XREF_TBL, 0};
    if ((err = wr(vf, VF_XREF_HDR_POS, &xhead, sizeof xhead))) break;
    vf->xref_info.file_len = VF_FIRST_XREF + VF_XREF_SIZE * VF_XREF_STEP;
    if ((err = write_new_xrefs(vf, 0))) break;
    vf->xref_info.free_xref = 0;
    vf->xref_info.xref_num = VF_XREF_STEP;
    vf->xref_info.file_chg |= SV_XREF;
    if ((err = flush_vfile(vf))) break;
    vf->xref_info.free_xref = 1;
    xref_rec sys = {0, 1, 0, 0};
    if ((err = wr(vf, VF_FIRST_XREF, &sys, sizeof sys))) break;
    vf->file_size = VF_NEW_FILE_SIZE;
    vf->xref_info.file_chg |= SV_XREF;
  } while (false);

  if (err) {
    if (no != 0xFF) file_unregist(no);
    free_param(vf);
    file_close(h);
    file_delete(path);
    return err;
  }
  *file_no = no;
  return 0;
}

// End-of-area check: the used area against the physical size.
static int size_corr(var_file_param* vf, bool cut) {
  int64_t d = int64_t(vf->xref_info.file_len) + VF_TAG - int64_t(vf->file_size);
  if (d > 0) {
    set_file_error(vf, BAD_FILE_ST);
  } else if (d < 0 && vf->write_enable == voRdWr && !cut) {
    set_file_error(vf, BAD_EOF);
    uint32_t end = vf->file_size;
    if (uint64_t(end) + VF_TAG > VF_MAX_FILE_SIZE) {
      set_file_error(vf, BAD_FILE_ST);
    } else {
      const rec_end dummy = {DUMMY, 0};
      int err = wr(vf, end, &dummy, sizeof dummy);
      if (err) return err;
      vf->xref_info.file_len = end;
      vf->file_size = end + VF_TAG;
    }
  }
  return (vf->xref_info.file_check & FATAL_ERR) && writable(vf) ? BAD_VFILE : 0;
}

static bool g_left_open = false;  // set by read_tables

// Checks what the head of a data set holds against the format's rules and the file's length, so
// that a damaged head refuses the file instead of serving wrong answers: the header's zero bytes,
// the information record, and, in a data set closed cleanly (its tables are as the close wrote
// them), the table's end tag, the hole chains' heads and the entries in the first KiB. Damage in
// the information record, the header or the entries records a fatal bit (a writable open gives
// BAD_VFILE, size_corr); a damaged hole table gives BAD_HOLE_TBL to any open that may write.
static int check_head(var_file_param* vf, bool left_open) {
  const xref_info_rec& xi = vf->xref_info;
  const uint64_t xref_end = VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * xi.xref_num;
  uint8_t head[1024];
  zfile_errno = 0;
  const uint32_t size = file_size(vf->data_hnd);
  if (size == FILE_ERR32) return zfile_errno ? zfile_errno : QVFILE_READ_ERR;
  const uint32_t n = size < sizeof head ? size : uint32_t(sizeof head);
  if (int err = rd(vf, 0, head, n)) return err;
  bool bad_info = false;
  // The header text ends in a zero byte, and zeros fill the rest of its 128 bytes.
  const uint8_t* text_end = static_cast<const uint8_t*>(memchr(head, 0, 128));
  bad_info = !text_end || std::any_of(text_end, static_cast<const uint8_t*>(head) + 128,
                                      [](uint8_t b) { return b != 0; });
  for (uint32_t i = VF_STAMP_RESERVED_POS; i < VF_HOLE_HDR_POS && !bad_info; i++)
    bad_info = head[i] != 0;  // the stamp's reserved bytes and the zeros behind it
  // A table that does not fit before the used area's end cannot be trusted.
  if (xi.xref_num == 0 || xi.xref_num % VF_XREF_STEP || xi.xref_num > VF_XREF_MAX + VF_XREF_STEP ||
      xref_end > xi.file_len || xi.file_len > VF_MAX_FILE_SIZE - VF_TAG ||
      xi.rec_num >= xi.xref_num || xi.reserved)
    bad_info = true;
  if (bad_info) {
    set_file_error(vf, BAD_XREF_TBL_ST);
    return 0;
  }
  static const uint8_t kHoleHead[6] = {0, 0, 0, HOLE_TBL, 0xE0, 0x01};
  bool bad_holes = memcmp(head + VF_HOLE_HDR_POS, kHoleHead, 3) != 0 ||
                   memcmp(head + VF_HOLE_END_POS, kHoleHead + 3, 3) != 0;
  if (!left_open) {
    // The table's end tag, where the first block's prev tag stands (a file too short to hold it
    // is shorter than its used area: the end-of-area check says so).
    static const uint8_t kXrefTag[3] = {XREF_TBL, 0, 0};
    uint8_t tag[VF_TAG];
    if (xref_end + VF_TAG <= size &&
        (rd(vf, uint32_t(xref_end), tag, sizeof tag) || memcmp(tag, kXrefTag, sizeof tag))) {
      set_file_error(vf, BAD_XREF_TBL_ST);
      return 0;
    }
    // Each chain's head is a hole of its class, first on its chain, inside the used area (the
    // last block is never a hole); classes 104-118 stay empty.
    for (unsigned k = 0; k < VF_HOLE_CLASSES && !bad_holes; k++) {
      const uint32_t p = vf->hole_tbl[k];
      if (!p) continue;
      hole_rec h;
      bad_holes = (k >= 104 && k <= 118) || p < xref_end ||
                  uint64_t(p) + VF_BLOCK_HEAD + 2 > xi.file_len || rd(vf, p, &h, sizeof h) != 0 ||
                  h.hdr.param.rec_type != HOLE_REC || h.hdr.param.rec_size < 2 ||
                  uint64_t(p) + VF_BLOCK_HEAD + h.hdr.param.rec_size >= xi.file_len ||
                  hole_class(h.hdr.param.rec_size) != k || h.prev_hole != 0;
    }
    // The entries in the first KiB: entry 0 is the system entry (data file 0, unique number 1);
    // a free entry is empty and links to an entry or the chain's end; an entry in use names a
    // record block of its size inside the used area that names it back, or none when it is
    // empty; the free chain's head is free.
    bool bad_entries = false;
    for (uint32_t i = 0; i < xi.xref_num && !bad_entries; i++) {
      const uint64_t at = VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * i;
      if (at + VF_XREF_SIZE > n) break;
      xref_rec e;
      memcpy(&e, head + at, sizeof e);
      if (e.file_id == 0xFF && i != 0) {
        bad_entries = e.size != 0 || !((e.file_pos >= 1 && e.file_pos <= xi.xref_num) ||
                                       e.file_pos == XREF_CHAIN_END);
        continue;
      }
      if (i != 0 && i == xi.free_xref) bad_entries = true;
      if (i == 0 && (e.file_id != 0 || e.uniq_num != 1)) bad_entries = true;
      if (e.uniq_num == 0xFFFF) bad_entries = true;
      if (e.size == 0 ? e.file_pos != 0
                      : e.file_pos < xref_end ||
                            uint64_t(e.file_pos) + VF_BLOCK_HEAD + e.size > xi.file_len)
        bad_entries = true;
      if (bad_entries || e.size == 0) continue;
      // Its block is a record block of that size, and names the entry's record.
      data_rec h;
      const uint8_t id[6] = {uint8_t(i), uint8_t(i >> 8),     uint8_t(i >> 16),
                             e.file_id,  uint8_t(e.uniq_num), uint8_t(e.uniq_num >> 8)};
      bad_entries = rd(vf, e.file_pos, &h, sizeof h) != 0 || h.hdr.param.rec_type != DATA_REC ||
                    h.cur_size != e.size || h.hdr.param.rec_size < e.size ||
                    uint64_t(e.file_pos) + VF_BLOCK_HEAD + h.hdr.param.rec_size > xi.file_len ||
                    memcmp(h.long_id, id, sizeof id) != 0;
    }
    if (bad_entries) {
      set_file_error(vf, BAD_XREF_ST);
      return 0;
    }
  }
  if (bad_holes) {
    set_file_error(vf, BAD_HOLE_TBL_ST);
    if (vf->write_enable != voRd) return BAD_HOLE_TBL;
  }
  return 0;
}

// Reads the hole table and the information record (open and reset).
static int read_tables(var_file_param* vf) {
  header_rec head;
  int err = rd(vf, VF_HOLE_HDR_POS, &head, sizeof head);
  if (err) {
    set_file_error(vf, BAD_HOLE_TBL_ST);
    return err;
  }
  if (head.param.rec_type != HOLE_TBL || head.param.rec_size != VF_HOLE_TBL_SIZE) {
    set_file_error(vf, BAD_HOLE_TBL_ST);
    return BAD_HOLE_TBL;
  }
  if ((err = rd(vf, VF_HOLE_TBL_POS, vf->hole_tbl, VF_HOLE_TBL_SIZE))) {
    set_file_error(vf, BAD_HOLE_TBL_ST);
    return err;
  }
  hole_bits_from_table(vf);
  vf->fresh_lo = vf->fresh_hi = 0;
  // The hole table's end tag, the cross-reference head and the information record.
  uint8_t xr[sizeof(header_rec) + sizeof(xref_info_rec)];
  if ((err = rd(vf, VF_HOLE_END_POS, xr, sizeof xr))) return err;
  header_rec xhead;
  memcpy(&xhead, xr, sizeof xhead);
  if (xhead.param.rec_type != XREF_TBL || xhead.param.rec_size != 0) return XREF_NOT_FOUND;
  uint8_t check = vf->xref_info.file_check;
  memcpy(&vf->xref_info, xr + sizeof xhead, sizeof(xref_info_rec));
  // A data set that was saved while open for writing and not closed since shows it here.
  g_left_open = (vf->xref_info.file_chg & (FILE_OPEN | FILE_CHG)) != 0;
  vf->xref_info.file_chg = FILE_OPEN;
  if (check & ~vf->xref_info.file_check) set_file_error(vf, check);  // damage never shrinks
  return check_head(vf, g_left_open);
}

int it_open_vfile(const char* path, uint8_t* file_no) {
  // A write-out of the write cache that was cut short is finished first (qvfintent.h).
  if (path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (int err = FcReplayIntent(dir.c_str())) return err;
  }
  zfile_errno = 0;
  int h = file_open(path, it_open_mode != voRd ? FILE_RDWR_EX : FILE_RD);
  if (h < 0) return zfile_errno ? zfile_errno : QVFILE_NO_FILE;
  var_file_param* vf = new_param();
  if (!vf) {
    file_close(h);
    return NO_MEM;
  }
  vf->xref_hnd = vf->data_hnd = int16_t(h);
  vf->write_enable = it_open_mode;
  cache_clear_all();  // the replay above may have written into files this process has open
  if (it_open_mode != voRd) cache_attach(vf);  // the handle holds the write lock
  uint8_t no = 0xFF;
  int err = file_regist(&no, vf);
  if (!err) err = read_tables(vf);
  if (!err) {
    vf->page_size = uint16_t(it_file_page_size);
    zfile_errno = 0;
    uint32_t sz = file_size(h);
    if (sz == FILE_ERR32)
      err = zfile_errno ? zfile_errno : QVFILE_READ_ERR;
    else
      vf->file_size = sz;
  }
  if (!err) {
    const bool left_open = g_left_open;
    const uint8_t check = vf->xref_info.file_check;
    err = size_corr(vf, false);
    // Not closed cleanly: the hole table, the free chain and the record count on disk are those
    // of the last save. They are made anew before the first write.
    if (!err && writable(vf) && !(vf->xref_info.file_check & FATAL_ERR) &&
        (left_open || (~check & vf->xref_info.file_check & BAD_EOF)))
      err = rebuild_bookkeeping(vf);
    else if (!err && !writable(vf))
      vf->rebuild_owed = left_open;
  }
  if (err) {
    if (no != 0xFF) file_unregist(no);
    free_param(vf);
    file_close(h);
    return err;
  }
  *file_no = no;
  return 0;
}

int it_flush_vfile(uint8_t file_no) {
  var_file_param* vf = it_get_vfile(file_no);
  if (!vf) return INV_FILE_NO;
  int err = flush_vfile(vf);
  if (err) return err;
  if ((vf->xref_info.file_chg & _FILE_CHG) && writable(vf)) {
    zfile_errno = 0;
    if (!file_flush2(vf->data_hnd, (vf->xref_info.file_chg & SIZE_CHG) ? fmFullFlush : fmFlushBuff))
      return zfile_errno ? zfile_errno : QVFILE_WRITE_ERR;
    vf->xref_info.file_chg &= uint8_t(~(_FILE_CHG | SIZE_CHG));
  }
  return 0;
}

int it_release_vfile(uint8_t file_no) {
  var_file_param* vf = it_get_vfile(file_no);
  if (!vf) return INV_FILE_NO;
  bool fatal = vf->xref_info.file_check & FATAL_ERR;
  file_close(vf->data_hnd);
  file_unregist(file_no);
  free_param(vf);
  return fatal ? BAD_VFILE : 0;
}

int it_close_vfile(uint8_t file_no) {
  var_file_param* vf = it_get_vfile(file_no);
  if (!vf) return INV_FILE_NO;
  if ((vf->xref_info.file_chg & FILE_CHG) && writable(vf)) {
    zfile_errno = 0;
    int cut_err = 0;
    uint32_t end = vf->xref_info.file_len + VF_TAG;
    // With fatal damage the used area's end is not known: the file keeps its length (a damaged
    // file_len would cut records away or grow the file by gigabytes).
    const bool fatal = (vf->xref_info.file_check & FATAL_ERR) != 0;
    cache_clear(vf);  // the cut takes bytes away
    if (!fatal) {
      if (file_new_size(vf->data_hnd, end))
        vf->file_size = end;
      else
        cut_err = zfile_errno ? zfile_errno : QVFILE_WRITE_ERR;
    }
    // The information record is saved without the change bits and the open mark (a clean
    // close); they come back when the save fails. A data set with damage recorded keeps its open
    // mark: it is not closed clean.
    constexpr uint8_t kOpenBits = _FILE_CHG | FILE_OPEN | FILE_MOD | SIZE_CHG;
    vf->xref_info.file_chg = uint8_t((vf->xref_info.file_chg & ~kOpenBits) | XREF_CHG |
                                     (vf->xref_info.file_check ? FILE_OPEN : 0));
    int err = flush_vfile(vf);
    if (err) {
      vf->xref_info.file_chg |= kOpenBits;
      return err;  // the file stays open and registered: the close may be tried again
    }
    if (cut_err) {
      vf->xref_info.file_chg |= FILE_CHG;  // still owed: the next close cuts again
      return cut_err;
    }
  }
  return it_release_vfile(file_no);
}

int it_reset_vfile(uint8_t file_no) {
  var_file_param* vf = it_get_vfile(file_no);
  if (!vf) return INV_FILE_NO;
  if (vf->xref_info.file_check & FATAL_ERR) return BAD_VFILE;
  cache_clear(vf);  // a dropped transaction took back writes the cache saw
  int err = read_tables(vf);
  if (err) return err;
  vf->xref_info.file_chg |= FILE_CHG;
  vf->reloc_limit = 0;
  vf->open_marked = g_left_open;  // a dropped transaction may have held the mark
  zfile_errno = 0;
  uint32_t sz = file_size(vf->data_hnd);  // size changes held in a dropped transaction are gone
  if (sz != FILE_ERR32) vf->file_size = sz;
  return 0;
}

int it_vsize_corr(uint8_t file_no, bool cut) {
  var_file_param* vf = it_get_vfile(file_no);
  if (!vf) return INV_FILE_NO;
  if (vf->write_enable != voRdWr && it_open_mode == voRdWr) {
    vf->write_enable = voRdWr;
    const uint8_t check = vf->xref_info.file_check;
    int err = size_corr(vf, cut);
    // Made writable: a file left open gets the rebuild that its open could not do (the identity
    // data set is opened for reading first).
    if (!err && !(vf->xref_info.file_check & FATAL_ERR) &&
        (vf->rebuild_owed || (~check & vf->xref_info.file_check & BAD_EOF)))
      err = rebuild_bookkeeping(vf);
    vf->rebuild_owed = false;
    return err;
  }
  return 0;
}
