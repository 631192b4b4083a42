// Data-set record operations: record numbers and unique numbers, placing blocks in holes or at
// the end of the used area, moving records, freeing space, and growing the cross-reference table.
// The format and the invariants these operations keep: fab_var/include/fab_vfile.h.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "fab_vfile.h"
#include "fab_vfreg.h"
#include "qvfile.h"
#include "qvfintent.h"
#include "vfint.h"

using namespace vfint;

void* def_vrec_alloc(uint16_t size) { return malloc(size ? size : 1); }
void def_vrec_free(void* buf) { free(buf); }

VREC_ALLOC it_vrec_alloc = def_vrec_alloc;
VREC_FREE it_vrec_free = def_vrec_free;

static var_file_param* vf = nullptr;  // the current data set

void it_vfile_reset_globals() {
  it_vrec_alloc = def_vrec_alloc;
  it_vrec_free = def_vrec_free;
  it_open_mode = voRdWr;
  it_file_page_size = 1024;
  vf = nullptr;
}

// ---- Small helpers --------------------------------------------------------------------------------

static inline uint32_t id_recno(const TDref* id) { return id->RecId.RecNo; }
static inline uint8_t id_dfile(const TDref* id) { return uint8_t(id->RecId.Dfile); }
static inline uint16_t id_uniq(const TDref* id) { return id->UniqNum; }
static inline void set_id(TDref* id, uint32_t recno, uint16_t uniq) {
  id->RecId.RecNo = recno;
  id->UniqNum = uniq;
}
static inline void set_uniq(TDref* id, uint16_t uniq) { set_id(id, id_recno(id), uniq); }

static inline uint32_t need_room(uint32_t n) { return n < 2 ? 2 : n; }

static int make_current(uint8_t file_no) {
  var_file_param* p = it_get_vfile(file_no);
  if (!p) return INV_FILE_NO;
  vf = p;
  return 0;
}

static inline uint32_t xref_pos(uint32_t recno) { return vf->first_xref + VF_XREF_SIZE * recno; }

static int write_xref(uint32_t recno, const xref_rec& e) {
  // The fresh run loses the entry written: its first one keeps the rest fresh, any other not.
  if (recno >= vf->fresh_lo && recno < vf->fresh_hi) {
    if (recno == vf->fresh_lo)
      vf->fresh_lo++;
    else
      vf->fresh_lo = vf->fresh_hi = 0;
  }
  return wr(vf, xref_pos(recno), &e, sizeof e);
}

// A position where a block may start: behind the table, and its head inside the used area.
static inline bool block_pos_ok(uint32_t pos) {
  return pos >= blocks_start(vf) && uint64_t(pos) + 16 <= vf->xref_info.file_len;
}

// ---- Entries ------------------------------------------------------------------------------------

int read_xref(TDref* id, xref_rec* out) {
  uint32_t recno = id_recno(id);
  if (!vf || recno >= vf->xref_info.xref_num) return INV_REC_NUM;
  xref_rec e;
  if (rd(vf, xref_pos(recno), &e, sizeof e)) {
    set_file_error(vf, BAD_XREF_ST);
    return XREF_READ_ERR;
  }
  if (e.file_id != id_dfile(id)) return INV_REC_NUM;
  if (id_uniq(id) != 0xFFFF && e.uniq_num != id_uniq(id)) return INV_REC_NUM;
  bool looks_free =
      (e.file_pos >= 1 && e.file_pos <= vf->xref_info.xref_num) || e.file_pos == XREF_CHAIN_END;
  if (looks_free && !(recno == 0 && id_dfile(id) == 0)) {
    // A free entry names no data file; one that names the record's is damaged (no block stands
    // inside the table), and the read says so instead of "no such record".
    if (e.file_id == 0xFF) return INV_REC_NUM;
    set_file_error(vf, BAD_XREF_ST);
    return BAD_DATA_POS;
  }
  set_uniq(id, e.uniq_num);
  *out = e;
  return 0;
}

// ---- Block heads --------------------------------------------------------------------------------

// True when a record block's head may be the block of id: its stored reference agrees with id in
// the unique number or in the record number and data file. Only a head that differs in both names
// another record.
static bool head_names(const data_rec& h, const TDref* id) {
  TDref stored;
  memcpy(&stored, h.long_id, sizeof stored);
  return stored.UniqNum == id->UniqNum ||
         memcmp(&stored.RecId, &id->RecId, sizeof stored.RecId) == 0;
}

// Checks the head of the record block of id at pos (read already when `have`, else read here).
static int check_var_rec_hdr(const TDref* id, uint32_t pos, data_rec* h, bool have) {
  int err = 0;
  if (!block_pos_ok(pos)) {
    err = READ_OVER_EOF;
  } else if (!have && (err = rd(vf, pos, h, sizeof *h))) {
  } else if (h->hdr.param.rec_type != DATA_REC || h->hdr.param.rec_size < 2 ||
             h->cur_size > h->hdr.param.rec_size) {
    err = BAD_RECORD_HDR;
  } else if (!head_names(*h, id)) {
    err = BAD_RECORD_ID;
  } else if (uint64_t(pos) + VF_BLOCK_HEAD + h->hdr.param.rec_size > vf->xref_info.file_len) {
    err = READ_OVER_EOF;
  }
  if (err) set_file_error(vf, BAD_RECORD_ST);
  return err;
}

static int read_var_rec_hdr(const TDref* id, uint32_t pos, data_rec* h) {
  return check_var_rec_hdr(id, pos, h, false);
}

static int read_hole_hdr(uint32_t pos, hole_rec* h) {
  int err = 0;
  if (!block_pos_ok(pos)) {
    err = READ_OVER_EOF;
  } else if ((err = rd(vf, pos, h, sizeof *h))) {
  } else if (h->hdr.param.rec_type != HOLE_REC || h->hdr.param.rec_size < 2) {
    err = BAD_RECORD_HDR;
  } else if (uint64_t(pos) + VF_BLOCK_HEAD + h->hdr.param.rec_size > vf->xref_info.file_len) {
    err = READ_OVER_EOF;
  }
  if (err) set_file_error(vf, BAD_HOLE_ST);
  return err;
}

// ---- Holes --------------------------------------------------------------------------------------

// Sets the head of hole class cls, and its bit.
static inline void set_hole_head(unsigned cls, uint32_t pos) {
  vf->hole_tbl[cls] = pos;
  const uint64_t bit = uint64_t(1) << (cls & 63);
  if (pos)
    vf->hole_bits[cls >> 6] |= bit;
  else
    vf->hole_bits[cls >> 6] &= ~bit;
}

void vfint::hole_bits_from_table(var_file_param* p) {
  p->hole_bits[0] = p->hole_bits[1] = 0;
  for (unsigned c = 0; c < VF_HOLE_CLASSES; c++)
    if (p->hole_tbl[c]) p->hole_bits[c >> 6] |= uint64_t(1) << (c & 63);
}

// The first class from `from` on that has a hole, or VF_HOLE_CLASSES.
static unsigned next_hole_class(unsigned from) {
  for (unsigned w = from >> 6; w < 2; w++) {
    uint64_t m = vf->hole_bits[w];
    if (w == from >> 6) m &= ~uint64_t(0) << (from & 63);
    if (m) return w * 64 + unsigned(__builtin_ctzll(m));
  }
  return VF_HOLE_CLASSES;
}

// Takes the hole at pos (head h) out of its chain.
static int unlink_hole(uint32_t pos, const hole_rec& h) {
  assert(h.hdr.param.rec_type == HOLE_REC);  // read through read_hole_hdr
  unsigned cls = hole_class(h.hdr.param.rec_size);
  hole_rec ph = {}, nh = {};
  // Every link is checked before any is changed.
  if (h.prev_hole) {
    if (read_hole_hdr(h.prev_hole, &ph) || ph.next_hole != pos) {
      set_file_error(vf, BAD_HOLE_CHAIN_ST);
      return BAD_HOLE_CHAIN;
    }
  } else if (vf->hole_tbl[cls] != pos) {
    set_file_error(vf, BAD_HOLE_CHAIN_ST);
    return BAD_HOLE_CHAIN;
  }
  if (h.next_hole) {
    if (read_hole_hdr(h.next_hole, &nh) || nh.prev_hole != pos) {
      set_file_error(vf, BAD_HOLE_CHAIN_ST);
      return BAD_HOLE_CHAIN;
    }
  }
  int err;
  if (h.prev_hole) {
    if ((err = wr(vf, h.prev_hole + offsetof(hole_rec, next_hole), &h.next_hole, 4))) {
      set_file_error(vf, BAD_HOLE_CHAIN_ST);
      return err;
    }
  } else {
    set_hole_head(cls, h.next_hole);
    vf->xref_info.file_chg |= SV_HOLE_TBL;
  }
  if (h.next_hole) {
    if ((err = wr(vf, h.next_hole + offsetof(hole_rec, prev_hole), &h.prev_hole, 4))) {
      set_file_error(vf, BAD_HOLE_CHAIN_ST);
      return err;
    }
  }
  return 0;
}

// Space at pos that reaches the end of the used area: the area ends there instead.
static bool cut_end(uint32_t pos, uint32_t t) {
  uint64_t end = uint64_t(pos) + t;
  if (end < vf->xref_info.file_len) return false;
  if (end > vf->xref_info.file_len) set_file_error(vf, BAD_FILE_ST);
  vf->xref_info.file_len = pos;
  vf->xref_info.file_chg |= SV_XREF;
  return true;
}

static int add_hole_rec(uint32_t pos, uint32_t t) {
  assert(pos >= blocks_start(vf));
  if (cut_end(pos, t)) return 0;
  if (t < 16 || t - VF_BLOCK_HEAD > 0xFFFF) {
    set_file_error(vf, BAD_HOLE_ST);
    return BAD_HOLE_SIZE;
  }
  uint16_t room = uint16_t(t - VF_BLOCK_HEAD);
  unsigned cls = hole_class(room);
  uint32_t next = vf->hole_tbl[cls];
  if (next) {
    hole_rec nh;
    if (read_hole_hdr(next, &nh) || nh.prev_hole != 0 ||
        wr(vf, next + offsetof(hole_rec, prev_hole), &pos, 4)) {
      next = 0;  // the old chain is dropped
      set_file_error(vf, BAD_HOLE_ST);
    }
  }
  hole_rec h = {};
  h.hdr.param = {HOLE_REC, room};
  h.prev_hole = 0;
  h.next_hole = next;
  const rec_end tail = {HOLE_REC, room};
  int err = wr(vf, pos + VF_OWN_HEAD_POS, reinterpret_cast<const uint8_t*>(&h) + VF_OWN_HEAD_POS,
               VF_BLOCK_HEAD - VF_OWN_HEAD_POS);
  if (!err) err = wr(vf, pos + VF_BLOCK_HEAD + room, &tail, sizeof tail);
  if (err) {
    set_hole_head(cls, 0);
    vf->xref_info.file_chg |= SV_HOLE_TBL;
    set_file_error(vf, BAD_HOLE_ST);
    return err;
  }
  set_hole_head(cls, pos);
  vf->xref_info.file_chg |= SV_HOLE_TBL;
  return 0;
}

// Frees t bytes at pos. Up to 32783 bytes make one hole; more make a hole of t - 32768 bytes at
// pos and one of 32768 behind it (spans beyond 65551 bytes, which only a failed relocation
// leaves, are cut into 32768-byte holes from the front first).
static int add_hole(uint32_t pos, uint32_t t) {
  if (cut_end(pos, t)) return 0;
  int first = 0;
  while (t > 32783 + 32768) {
    int err = add_hole_rec(pos, 32768);
    if (err && !first) first = err;
    pos += 32768;
    t -= 32768;
  }
  int err;
  if (t > 32783) {
    err = add_hole_rec(pos, t - 32768);
    int e2 = add_hole_rec(pos + t - 32768, 32768);
    if (!err) err = e2;
  } else {
    err = add_hole_rec(pos, t);
  }
  return first ? first : err;
}

// Looks for a hole with room for r bytes; on success it is unlinked and *pos/*room tell where
// the new block goes and how much room it keeps.
static bool search_hole(uint32_t r, uint32_t* pos, uint32_t* room) {
  uint32_t a = r - 2;
  unsigned cls;
  if (a < 16) {
    cls = a;
  } else if (a <= 32767) {
    unsigned m = 31 - __builtin_clz(a);
    cls = 8 * (m - 2) + ((a - (1u << m)) >> (m - 3));
    if (a & ((1u << (m - 3)) - 1)) cls++;
  } else if (a == 32768) {
    cls = 119;
  } else {
    return false;
  }
  bool exact = vf->hole_tbl[cls] != 0;
  if (!exact) {
    cls = next_hole_class(cls + 1);
    if (cls >= VF_HOLE_CLASSES) return false;
  }
  uint32_t p = vf->hole_tbl[cls];
  if (p < vf->reloc_limit) return false;  // inside the region the table is taking over
  hole_rec h;
  if (read_hole_hdr(p, &h)) return false;
  if (h.hdr.param.rec_size < r) return false;
  if (unlink_hole(p, h)) return false;
  uint32_t s = h.hdr.param.rec_size;
  *pos = p;
  if (!exact && s - r > 16) {
    *room = r;
    add_hole(p + VF_BLOCK_HEAD + r, s - r);
  } else {
    *room = s;
  }
  return true;
}

// ---- Blocks -------------------------------------------------------------------------------------

// Writes a record block at pos with the given room.
static int put_block(uint32_t pos, uint32_t room, const TDref* id, uint16_t n, const void* data) {
  assert(room >= n && room <= 0xFFFF);
  const uint32_t own = VF_BLOCK_HEAD - VF_OWN_HEAD_POS;  // the head from the block's own tag on
  const rec_end tag = {DATA_REC, uint16_t(room)};
  data_rec h = {};
  h.hdr.param = tag;
  memcpy(h.long_id, id, sizeof h.long_id);
  h.cur_size = n;
  // The head, the body and (without slack) the end tag in one write; records of usual size are
  // put together on the stack.
  uint8_t local[4096];
  std::vector<uint8_t> big;
  bool whole = room == n;  // no slack: one write
  size_t total = own + n + (whole ? VF_TAG : 0);
  uint8_t* buf = local;
  if (total > sizeof local) {
    big.resize(total);
    buf = big.data();
  }
  memcpy(buf, reinterpret_cast<const uint8_t*>(&h) + VF_OWN_HEAD_POS, own);
  if (n) memcpy(buf + own, data, n);
  if (whole) memcpy(buf + own + n, &tag, VF_TAG);
  int err = wr(vf, pos + VF_OWN_HEAD_POS, buf, uint32_t(total));
  if (!err && !whole) err = wr(vf, pos + VF_BLOCK_HEAD + room, &tag, VF_TAG);
  vf->xref_info.file_chg |= FILE_CHG;
  if (err) set_file_error(vf, BAD_RECORD_ST);
  return err;
}

// Places n bytes as a new block (hole or end of the used area). n = 0: no block, position 0.
static int write_var_rec(const TDref* id, uint16_t n, const void* data, uint32_t* pos,
                         uint32_t* room_out = nullptr) {
  *pos = 0;
  if (room_out) *room_out = 0;
  if (!n) return 0;
  uint32_t r = need_room(n), p, room;
  bool in_hole = search_hole(r, &p, &room);
  uint32_t old_len = vf->xref_info.file_len;
  if (!in_hole) {
    uint64_t end = uint64_t(old_len) + r + VF_BLOCK_HEAD;
    int err = grow(vf, end + VF_TAG);
    if (err) return err;
    p = old_len;
    room = r;
    vf->xref_info.file_len = uint32_t(end);
    vf->xref_info.file_chg |= SV_XREF;
  }
  int err = put_block(p, room, id, n, data);
  if (err) {
    // Nothing refers to the block: give its space back.
    if (in_hole)
      add_hole(p, room + VF_BLOCK_HEAD);
    else
      vf->xref_info.file_len = old_len;
    return err;
  }
  *pos = p;
  if (room_out) *room_out = room;
  return 0;
}

// Takes the hole that stands right before the region at *start (*prev: the region's prev tag) out
// of its chain and adds it to the region: *start, *prev and *total (the region's size in the
// caller's measure) follow. False, with nothing changed, when the block before is no hole, when
// *total would pass `limit`, or when the hole cannot be unlinked.
static bool take_hole_before(uint32_t* start, rec_end* prev, uint32_t* total, uint64_t limit) {
  assert(start && prev && total);
  if (prev->rec_type != HOLE_REC) return false;
  uint32_t hsize = prev->rec_size + VF_BLOCK_HEAD;
  if (uint64_t(*total) + hsize > limit || hsize > *start) return false;
  uint32_t hp = *start - hsize;
  hole_rec hh;
  if (read_hole_hdr(hp, &hh) || hh.hdr.param.rec_size != prev->rec_size) return false;
  if (unlink_hole(hp, hh)) return false;
  *start = hp;
  *total += hsize;
  *prev = hh.hdr.prev;
  return true;
}

// Frees the block of a record (merged with the holes before it).
static int del_var_rec(const TDref* id, uint32_t pos) {
  if (!pos) return 0;
  data_rec h;
  int err = read_var_rec_hdr(id, pos, &h);
  if (err) return err;
  uint32_t start = pos, size = h.hdr.param.rec_size + VF_BLOCK_HEAD;
  rec_end prev = h.hdr.prev;
  // Space that reaches the end of the used area makes no hole: the area ends before it, so the
  // size limit of a merged hole does not apply and no hole is left as the last block.
  const bool at_end = uint64_t(pos) + size >= vf->xref_info.file_len;
  while (take_hole_before(&start, &prev, &size, at_end ? UINT64_MAX : 65535)) {
  }
  return add_hole(start, size);
}

// ---- Growing the cross-reference table -----------------------------------------------------------

// Moves the blocks standing in [start, start + len) out of the way.
static int free_storage(uint32_t start, uint32_t len) {
  const uint32_t region_end = start + len;
  const uint32_t end0 = vf->xref_info.file_len;
  // Copies are appended behind the region and behind what is left of its last block, so that
  // nothing moved lands inside the region; the space between becomes a hole of at least 16 bytes.
  const uint32_t append_at = std::max<uint32_t>(end0, region_end + 16);
  vf->xref_info.file_len = append_at;
  vf->reloc_limit = region_end + 16;
  int err = grow(vf, uint64_t(append_at) + VF_TAG);
  uint32_t pos = start;
  int64_t d = -int64_t(len);
  // The blocks are read kWindow bytes at a time. While they are moved the region's blocks keep
  // their places, sizes and bodies (the copies go behind reloc_limit); only the chain links in
  // the heads of its holes may change (a hole taken elsewhere is unlinked), so those are read anew.
  constexpr uint32_t kWindow = 4096;
  static std::vector<uint8_t> window;  // grows to the longest record moved
  uint32_t win_pos = 0, win_len = 0;
  int view_err = 0;
  // Bytes [p, p + n) of the used area (n <= end0 - p), read when the window does not hold them;
  // nullptr (view_err set) when that read failed.
  auto view = [&](uint32_t p, uint32_t n) -> const uint8_t* {
    if (p < win_pos || uint64_t(p) + n > uint64_t(win_pos) + win_len) {
      const uint32_t want = std::max(n, std::min(kWindow, end0 - p));
      if (window.size() < want) window.resize(want);
      win_len = 0;
      if ((view_err = rd(vf, p, window.data(), want))) return nullptr;
      win_pos = p;
      win_len = want;
    }
    return window.data() + (p - win_pos);
  };
  // The entries of the blocks moved: records written one after another stand side by side in the
  // table, so a few entries are read at once. Only write_xref below changes them meanwhile.
  constexpr uint32_t kNear = 16;
  xref_rec near[kNear];
  uint32_t near_first = 0, near_n = 0;
  auto entry = [&](uint32_t recno, xref_rec* e) {
    const uint32_t num = vf->xref_info.xref_num;
    if (recno >= num) return false;
    if (recno - near_first >= near_n) {  // below the window too (unsigned)
      const uint32_t n = std::min(kNear, num - recno);
      near_n = 0;
      if (rd(vf, xref_pos(recno), near, n * VF_XREF_SIZE)) return false;
      near_first = recno;
      near_n = n;
    }
    *e = near[recno - near_first];
    return true;
  };
  while (!err && !(d == 0 || d >= 16)) {
    if (pos >= end0) break;  // the used area ends inside the region
    if (end0 - pos < VF_BLOCK_HEAD) {
      set_file_error(vf, BAD_FILE_ST);
      err = READ_OVER_EOF;
      break;
    }
    const uint8_t* hb = view(pos, VF_BLOCK_HEAD);
    if (!hb) {
      err = view_err;
      set_file_error(vf, BAD_FILE_ST);
      break;
    }
    header_rec head;
    memcpy(&head, hb, sizeof head);
    uint8_t type = head.param.rec_type;
    uint32_t room = head.param.rec_size;
    if (uint64_t(pos) + VF_BLOCK_HEAD + room > end0) {
      set_file_error(vf, BAD_FILE_ST);
      err = READ_OVER_EOF;
      break;
    }
    if (type == HOLE_REC) {
      hole_rec h;
      if ((err = rd(vf, pos, &h, sizeof h))) {
        set_file_error(vf, BAD_FILE_ST);
        break;
      }
      if ((err = unlink_hole(pos, h))) break;
    } else if (type == DATA_REC) {
      data_rec h;
      memcpy(&h, hb, sizeof h);
      TDref id;
      memcpy(&id, h.long_id, sizeof id);
      if (h.cur_size > room) {
        set_file_error(vf, BAD_RECORD_ST);
        err = BAD_RECORD_HDR;
        break;
      }
      // Inside the used area: checked above.
      const uint8_t* whole = view(pos, VF_BLOCK_HEAD + h.cur_size);
      if (!whole) {
        err = view_err;
        set_file_error(vf, BAD_RECORD_ST);
        break;
      }
      uint32_t np, nroom;
      if ((err = write_var_rec(&id, h.cur_size, whole + VF_BLOCK_HEAD, &np, &nroom))) break;
      uint32_t recno = id_recno(&id);
      xref_rec e;
      bool named = entry(recno, &e) && e.file_pos == pos && e.size == h.cur_size;
      if (!named) {
        // No entry refers to this block: the copy is not kept.
        set_file_error(vf, LOST_RECORD_ST);
        if (np) add_hole(np, nroom + VF_BLOCK_HEAD);
      } else {
        e.file_pos = np;
        if (!np) e.size = 0;
        if ((err = write_xref(recno, e))) {
          if (np) add_hole(np, nroom + VF_BLOCK_HEAD);
          break;
        }
        if (recno - near_first < near_n) near[recno - near_first] = e;
      }
    } else {
      set_file_error(vf, BAD_FILE_ST);
      err = BAD_RECORD_ID;
      break;
    }
    pos += VF_BLOCK_HEAD + room;
    d += VF_BLOCK_HEAD + room;
  }
  vf->reloc_limit = 0;
  if (err) {
    // Leave the used area walkable: the blocks already visited (moved or unlinked) become holes,
    // and the room kept free for the copies is given back or becomes a hole.
    if (vf->xref_info.file_len == append_at)
      vf->xref_info.file_len = end0;
    else if (append_at > end0 && append_at - end0 >= 16)
      add_hole(end0, append_at - end0);
    else if (append_at > end0)
      set_file_error(vf, BAD_FILE_ST);
    if (pos > start) add_hole(start, pos - start);
    return err;
  }
  // Behind the region: what is left of the last block moved, or the gap before the copies.
  uint32_t rest_end = pos >= end0 ? append_at : pos;
  if (rest_end > region_end) return add_hole(region_end, rest_end - region_end);
  if (vf->xref_info.file_len == append_at && pos >= end0) vf->xref_info.file_len = region_end;
  return 0;
}

static int exp_xref_tbl() {
  uint32_t n = vf->xref_info.xref_num;
  if (n > VF_XREF_MAX) return XREF_TBL_BIG;
  uint32_t start = vf->first_xref + VF_XREF_SIZE * n;
  int err = free_storage(start, VF_XREF_SIZE * VF_XREF_STEP);
  if (err) return err;
  if (write_new_xrefs(vf, n)) {
    set_file_error(vf, BAD_XREF_TBL_ST);
    return XREF_EXP_ERR;
  }
  vf->fresh_lo = n;
  vf->fresh_hi = n + VF_XREF_STEP;
  vf->xref_info.free_xref = n;
  vf->xref_info.xref_num = n + VF_XREF_STEP;
  // The information record is saved at once: the blocks that stood where the new entries are
  // have moved, so the file must name the larger table from now on.
  vf->xref_info.file_chg |= SV_XREF;
  vf->xref_info.file_chg &= uint8_t(~XREF_CHG);
  if (wr(vf, VF_XREF_INFO_POS, &vf->xref_info, sizeof(xref_info_rec))) {
    vf->xref_info.file_chg |= XREF_CHG;
    set_file_error(vf, BAD_XREF_TBL_ST);
  }
  return 0;
}

// ---- Record operations ----------------------------------------------------------------------------

int it_write_vrec_id(uint8_t file_no, TDref* id, uint16_t size, const void* data,
                     it_id_regist_fn regist, void* par) {
  int err = make_current(file_no);
  if (err) return err;
  if (!writable(vf)) return ERR_WRITE_PROT;
  xref_info_rec& xi = vf->xref_info;
  uint32_t slot = 0, next = 0;
  uint16_t old_uniq = 0;
  bool have = false;
  if (xi.free_xref >= 1 && xi.free_xref == vf->fresh_lo && vf->fresh_lo < vf->fresh_hi &&
      xi.free_xref < xi.xref_num) {
    slot = xi.free_xref;
    next = slot + 1 < vf->fresh_hi ? slot + 1 : XREF_CHAIN_END;
    have = true;  // uniq 0, as the growth wrote it
  } else if (xi.free_xref >= 1 && xi.free_xref < xi.xref_num) {
    xref_rec e;
    if (rd(vf, xref_pos(xi.free_xref), &e, sizeof e)) {
      set_file_error(vf, BAD_XREF_ST);
      return XREF_READ_ERR;
    }
    bool next_ok = (e.file_pos >= 1 && e.file_pos <= xi.xref_num) || e.file_pos == XREF_CHAIN_END;
    if (e.file_id != 0xFF) {
      set_file_error(vf, BAD_XREF_CHAIN_ST);  // the chain leads to a slot in use
    } else if (!next_ok) {
      set_file_error(vf, BAD_REC_INFO_ST);
    } else {
      slot = xi.free_xref;
      next = e.file_pos;
      old_uniq = e.uniq_num;
      have = true;
    }
  }
  if (!have) {
    if ((err = exp_xref_tbl())) return err;
    slot = xi.free_xref;
    next = slot + 1;
    old_uniq = 0;
  }
  uint16_t uniq = uint16_t(old_uniq + 1);
  if (uniq == 0xFFFF) uniq = 0;
  set_id(id, slot, uniq);
  if (regist) {
    var_file_param* self = vf;
    err = regist(id, par);
    vf = self;
    if (err) return err;
  }
  uint32_t pos, room;
  if ((err = write_var_rec(id, size, data, &pos, &room))) return err;
  xref_rec e = {id_dfile(id), uniq, size, pos};
  if (write_xref(slot, e)) {
    if (pos) add_hole(pos, room + VF_BLOCK_HEAD);
    return XREF_WRITE_ERR;
  }
  xi.free_xref = next;
  xi.rec_num++;
  xi.file_chg |= SV_XREF;
  return 0;
}

int it_read_vrec(uint8_t file_no, TDref* id, uint16_t* size, void** data) {
  int err = make_current(file_no);
  if (err) return err;
  uint16_t prefix = *size;
  *data = nullptr;
  xref_rec e;
  if ((err = read_xref(id, &e))) return err;
  if (e.file_pos == 0 || e.size == 0) {
    *size = 0;
    return 0;
  }
  data_rec h;
  // The usual case in one transfer: head and body together, when the entry's size keeps them
  // inside the used area; the head is checked as read_var_rec_hdr does.
  const uint32_t span = VF_BLOCK_HEAD + e.size;
  if (uint32_t(prefix) + e.size <= 0xFFFF && block_pos_ok(e.file_pos) &&
      uint64_t(e.file_pos) + span <= vf->xref_info.file_len) {
    static std::vector<uint8_t> scratch;  // grows to the largest record once
    if (scratch.size() < span) scratch.resize(span);
    if ((err = rd(vf, e.file_pos, scratch.data(), span))) {
      set_file_error(vf, BAD_RECORD_ST);
      return err;
    }
    memcpy(&h, scratch.data(), sizeof h);
    if ((err = check_var_rec_hdr(id, e.file_pos, &h, true))) return err;
    if (h.cur_size == e.size) {
      void* buf = it_vrec_alloc(uint16_t(prefix + e.size));
      if (!buf) return NO_MEM;
      memset(buf, 0, prefix);
      memcpy(static_cast<uint8_t*>(buf) + prefix, scratch.data() + VF_BLOCK_HEAD, e.size);
      *size = uint16_t(prefix + e.size);
      *data = buf;
      return 0;
    }
  }
  if ((err = read_var_rec_hdr(id, e.file_pos, &h))) return err;
  uint32_t total = uint32_t(prefix) + h.cur_size;
  if (total > 0xFFFF) return NO_MEM;
  void* buf = it_vrec_alloc(uint16_t(total));
  if (!buf) return NO_MEM;
  memset(buf, 0, prefix);
  if (h.cur_size &&
      (err = rd(vf, e.file_pos + VF_BLOCK_HEAD, static_cast<uint8_t*>(buf) + prefix, h.cur_size))) {
    set_file_error(vf, BAD_RECORD_ST);
    it_vrec_free(buf);
    return err;
  }
  if (h.cur_size != e.size) {
    set_file_error(vf, BAD_REC_INFO_ST);
    it_vrec_free(buf);
    return XREF_DIFF_HDR;
  }
  *size = uint16_t(total);
  *data = buf;
  return 0;
}

int it_put_vrec(uint8_t file_no, TDref* id, uint16_t size, const void* data) {
  int err = make_current(file_no);
  if (err) return err;
  if (!writable(vf)) return ERR_WRITE_PROT;
  xref_rec e;
  if ((err = read_xref(id, &e))) return err;
  uint32_t recno = id_recno(id);
  uint32_t p = e.file_pos;
  uint32_t r = need_room(size);

  if (p == 0) {
    uint32_t np;
    if ((err = write_var_rec(id, size, data, &np))) return err;
    xref_rec ne = {e.file_id, e.uniq_num, size, np};
    if (write_xref(recno, ne)) {
      if (np) del_var_rec(id, np);
      return XREF_WRITE_ERR;
    }
    return 0;
  }

  data_rec h;
  if ((err = read_var_rec_hdr(id, p, &h))) return err;
  TDref lid;
  memcpy(&lid, h.long_id, sizeof lid);
  uint32_t s = h.hdr.param.rec_size;
  auto new_entry = [&](uint32_t np) {
    xref_rec ne = {id_dfile(&lid), id_uniq(&lid), uint16_t(np ? size : 0), np};
    return write_xref(recno, ne);
  };

  if (size == 0) {
    // An empty record keeps no block.
    if (new_entry(0)) return XREF_WRITE_ERR;
    return del_var_rec(id, p);
  }

  if (r <= s) {
    uint32_t room = s - r > 15 ? r : s;
    if ((err = put_block(p, room, &lid, size, data))) return err;
    if (room != s && (err = add_hole(p + VF_BLOCK_HEAD + room, s - room))) return err;
    if (new_entry(p)) {
      set_file_error(vf, BAD_XREF_ST);
      return XREF_WRITE_ERR;
    }
    return 0;
  }

  // Gather the holes before the block while the region is too small.
  uint32_t start = p, gathered = s;
  rec_end prev = h.hdr.prev;
  bool took = false;
  while (gathered < r && take_hole_before(&start, &prev, &gathered, 0xFFFF)) took = true;

  if (took && gathered >= r) {
    uint32_t left = gathered - r;
    uint32_t room = left < 17 ? gathered : r;
    if ((err = put_block(start, room, &lid, size, data))) {
      add_hole(start,
               gathered + VF_BLOCK_HEAD);  // the old block is partly overwritten: nothing to keep
      set_file_error(vf, BAD_XREF_ST);
      return err;
    }
    if (new_entry(start)) {
      set_file_error(vf, BAD_XREF_ST);
      return XREF_WRITE_ERR;
    }
    if (room != gathered) return add_hole(start + VF_BLOCK_HEAD + room, gathered - room);
    return 0;
  }

  uint32_t np, nroom;
  if ((err = write_var_rec(&lid, size, data, &np, &nroom))) {
    if (took) add_hole(start, p - start);  // the holes taken go back
    return err;
  }
  if (new_entry(np)) {
    add_hole(np, nroom + VF_BLOCK_HEAD);
    if (took) add_hole(start, p - start);
    return XREF_WRITE_ERR;
  }
  if (took) return add_hole(start, gathered + VF_BLOCK_HEAD);
  return del_var_rec(&lid, p);
}

int it_change_vrec(uint8_t file_no, TDref* id, uint16_t prefix, uint16_t size, void* data,
                   it_rec_proc_fn proc) {
  int err = make_current(file_no);
  if (err) return err;
  if (!writable(vf)) return ERR_WRITE_PROT;
  var_file_param* self = vf;
  uint16_t old_size = prefix;
  void* old_buf = nullptr;
  if ((err = it_read_vrec(file_no, id, &old_size, &old_buf))) return err;
  xref_rec old_e;
  if ((err = read_xref(id, &old_e))) {
    if (old_buf) it_vrec_free(old_buf);
    return err;
  }
  uint8_t* new_data = static_cast<uint8_t*>(data) + prefix;
  uint32_t np, nroom;
  if ((err = write_var_rec(id, size, new_data, &np, &nroom))) {
    if (old_buf) it_vrec_free(old_buf);
    return err;
  }
  uint32_t recno = id_recno(id);
  bool called = false;
  uint16_t old_body = old_buf ? uint16_t(old_size - prefix) : 0;
  if (old_buf && proc) {
    err = proc(id, old_body, old_buf, size, data);
    vf = self;
    called = true;
    if (!err) err = read_xref(id, &old_e);
  }
  if (!err) {
    xref_rec ne = {old_e.file_id, old_e.uniq_num, size, np};
    if (write_xref(recno, ne)) {
      err = XREF_WRITE_ERR;
      write_xref(recno, old_e);
      if (called) {
        proc(id, size, data, old_body, old_buf);
        vf = self;
      }
    }
  }
  if (err) {
    if (np) add_hole(np, nroom + VF_BLOCK_HEAD);
  } else if (old_e.file_pos) {
    err = del_var_rec(id, old_e.file_pos);
  }
  if (old_buf) it_vrec_free(old_buf);
  return err;
}

int it_del_vrec(uint8_t file_no, TDref* id, bool rest_uniq) {
  int err = make_current(file_no);
  if (err) return err;
  if (!writable(vf)) return ERR_WRITE_PROT;
  if (id_uniq(id) == 0xFFFF) return INV_REC_NUM;
  xref_rec e;
  if ((err = read_xref(id, &e))) return err;
  uint32_t recno = id_recno(id);
  uint16_t u = rest_uniq ? uint16_t(e.uniq_num - 1) : e.uniq_num;
  xref_rec fe;
  if (recno == 0) {
    fe = {e.file_id, e.uniq_num, 0, 0};  // the system slot is emptied, never chained
  } else {
    fe = {0xFF, u, 0, vf->xref_info.free_xref};
  }
  if (write_xref(recno, fe)) return XREF_FREE_ERR;
  if (recno != 0) {
    vf->xref_info.free_xref = recno;
    vf->xref_info.file_chg |= SV_XREF;
  }
  err = del_var_rec(id, e.file_pos);
  if (!err && recno != 0) {
    vf->xref_info.rec_num--;
    vf->xref_info.file_chg |= SV_XREF;
  }
  return err;
}

// ---- Rebuilding the bookkeeping -------------------------------------------------------------------

// One walk of the blocks after an unclean close (see fab_var/README.md, "What survives a kill").
// A block is whole when its head, tags and room agree. Where the walk meets a block that is not
// whole, it goes on at the next whole block that an entry names (the bytes between form a damaged
// region: neither a hole nor a record, never reused); the used area ends behind the last whole
// block. An entry in use whose block is not its own keeps its entry (a read answers the block's
// error, with its damage bit) and records LOST_RECORD_ST; record blocks that no entry names and
// all holes outside damaged regions are gathered into holes again; the free chain links every
// free entry in ascending order; rec_num counts the entries in use. Then everything is saved and
// the damage found is noted (RecoveryNote).
int vfint::rebuild_bookkeeping(var_file_param* p) {
  vf = p;
  xref_info_rec& xi = vf->xref_info;
  const uint32_t first = uint32_t(blocks_start(vf));
  const uint32_t phys_end = vf->file_size;
  const uint32_t old_len = xi.file_len;
  struct TBlock {
    uint32_t pos;
    uint8_t type;
    uint16_t room;
    TDref id;
    uint16_t cur;
  };
  // The entries, read and written whole.
  vf->fresh_lo = vf->fresh_hi = 0;
  const uint32_t n = xi.xref_num;
  std::vector<xref_rec> e(n);
  if (int err = rd(vf, vf->first_xref, e.data(), n * VF_XREF_SIZE)) return err;
  // Where the entries in use say blocks start: the places the walk may go on after damage.
  std::vector<uint32_t> named_pos;
  for (uint32_t i = 0; i < n; i++)
    if ((e[i].file_id != 0xFF || i == 0) && e[i].size) {
      const uint32_t at = e[i].file_pos;  // a packed field: copied, never bound
      named_pos.push_back(at);
    }
  std::sort(named_pos.begin(), named_pos.end());
  // The block at pos when it is whole (its prev tag checked when `prev` is given).
  auto whole = [&](uint32_t pos, const rec_end* prev, TBlock* b) {
    if (uint64_t(pos) + VF_BLOCK_HEAD + VF_TAG > phys_end || pos >= old_len || pos < first)
      return false;
    data_rec h;
    if (rd(vf, pos, &h, sizeof h)) return false;
    const rec_end& t = h.hdr.param;
    if (prev && memcmp(&h.hdr.prev, prev, sizeof *prev) != 0) return false;
    if ((t.rec_type != DATA_REC && t.rec_type != HOLE_REC) || t.rec_size < 2) return false;
    uint64_t end = uint64_t(pos) + VF_BLOCK_HEAD + t.rec_size;
    if (end + VF_TAG > phys_end || end > old_len) return false;
    rec_end tail;
    if (rd(vf, uint32_t(end), &tail, sizeof tail) || memcmp(&tail, &t, sizeof t) != 0) return false;
    if (t.rec_type == DATA_REC && h.cur_size > t.rec_size) return false;
    *b = {pos, t.rec_type, t.rec_size, {}, h.cur_size};
    memcpy(&b->id, h.long_id, sizeof b->id);
    return true;
  };
  std::vector<TBlock> blocks;
  uint32_t damaged_regions = 0;
  uint64_t damaged_bytes = 0;
  rec_end prev = {XREF_TBL, 0};
  bool check_prev = true;
  uint32_t pos = first;
  while (uint64_t(pos) + VF_BLOCK_HEAD + VF_TAG <= phys_end && pos < old_len) {
    TBlock b;
    if (!whole(pos, check_prev ? &prev : nullptr, &b)) {
      // Damage: on at the next whole block an entry names.
      auto at = std::upper_bound(named_pos.begin(), named_pos.end(), pos);
      while (at != named_pos.end() && !whole(*at, nullptr, &b)) ++at;
      if (at == named_pos.end()) break;
      damaged_regions++;
      damaged_bytes += *at - pos;
      set_file_error(vf, LOST_RECORD_ST);
    }
    blocks.push_back(b);
    prev = {b.type, b.room};
    check_prev = true;
    pos = b.pos + VF_BLOCK_HEAD + b.room;
  }
  // What follows the last whole block is not counted: after a kill it is mostly the file's growth
  // (the used area was moved to the physical end); a torn last record shows as a damaged record.
  xi.file_len = pos;  // the last whole block's end tag

  std::vector<bool> named(blocks.size(), false);
  auto find = [&](uint32_t p) -> long {
    size_t lo = 0, hi = blocks.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (blocks[mid].pos < p)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < blocks.size() && blocks[lo].pos == p ? long(lo) : -1;
  };
  uint32_t used = 0, free_head = XREF_CHAIN_END, damaged_records = 0;
  xref_rec* last_free = nullptr;
  for (uint32_t i = 0; i < n; i++) {
    xref_rec& x = e[i];
    if (x.file_id == 0xFF && i != 0) {
      x.size = 0;
      x.file_pos = XREF_CHAIN_END;
      if (last_free)
        last_free->file_pos = i;
      else
        free_head = i;
      last_free = &x;
      continue;
    }
    if (x.size) {
      long b = find(x.file_pos);
      const TBlock* blk = b >= 0 ? &blocks[size_t(b)] : nullptr;
      if (!blk || blk->type != DATA_REC || named[size_t(b)] || blk->cur != x.size ||
          blk->id.RecId.RecNo != i || blk->id.RecId.Dfile != x.file_id ||
          blk->id.UniqNum != x.uniq_num) {
        // The record's block is damaged or gone: the entry stays, so that reading the record
        // answers the block's error instead of an empty record.
        set_file_error(vf, LOST_RECORD_ST);
        damaged_records++;
      } else {
        named[size_t(b)] = true;
      }
    } else {
      x.file_pos = 0;
    }
    if (i) used++;
  }
  xi.rec_num = used;
  xi.free_xref = free_head;
  if (int err = wr(vf, vf->first_xref, e.data(), n * VF_XREF_SIZE)) return err;

  // Holes: the chains are made anew from every run of blocks that no entry names.
  memset(vf->hole_tbl, 0, VF_HOLE_TBL_SIZE);
  hole_bits_from_table(vf);
  xi.file_chg |= SV_HOLE_TBL | SV_XREF;
  int result = 0;
  for (size_t i = blocks.size(); i-- > 0;) {
    if (blocks[i].type == DATA_REC && named[i]) continue;
    size_t j = i;
    // A run of free blocks never spans a damaged region (the blocks around it do not meet).
    while (j > 0 && !(blocks[j - 1].type == DATA_REC && named[j - 1]) &&
           blocks[j - 1].pos + VF_BLOCK_HEAD + blocks[j - 1].room == blocks[j].pos)
      j--;
    uint32_t start = blocks[j].pos;
    uint32_t end = blocks[i].pos + VF_BLOCK_HEAD + blocks[i].room;
    if (int err = add_hole(start, end - start)) result = result ? result : err;
    i = j;
  }
  char name[16];
  _get_fhandle_name(vf->data_hnd, name, sizeof name);
  if (damaged_records || damaged_regions)
    RecoveryNote(
        "data set %s: not closed cleanly; %u records kept, %u damaged (their reads are "
        "refused), %u damaged regions (%llu bytes) left unused",
        name, unsigned(used - damaged_records), unsigned(damaged_records),
        unsigned(damaged_regions), (unsigned long long)damaged_bytes);
  if (result) return result;
  vf->xref_info.file_check &= uint8_t(~BAD_EOF);  // the used area ends where its blocks end
  return flush_vfile(vf);
}
