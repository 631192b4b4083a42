// Data-set files (".dbf"): on-disk layout, the state of an open data set, and the file-level and
// record-level operations on it.
//
// Layout of a data set (all integers little-endian, unaligned; positions are u32 file offsets):
//   0     128  header text (creator's), zero padded
//   128   32   version stamp (TDbVersion, dbtime.h)
//   160   96   zero
//   256   6    head of the hole table: 00 00 00 81 E0 01
//   262   480  hole table: 120 u32 chain heads
//   742   3    end tag of the hole table: 81 E0 01
//   745   3    head of the cross-reference table: 82 00 00
//   748   22   xref_info_rec
//   770   9*n  xref_rec entries
//   then       end tag 82 00 00, then record blocks and holes up to file_len, then the last end
//   tag.
//
// A block (record or hole) at position p: the end tag of the block before it (3 bytes), its own
// type and room (3), 8 bytes of its kind (data_rec: the record's TDref and its stored size;
// hole_rec: the chain links), `room` bytes, and its end tag (type and room again) at p + 14 + room,
// which is the next block's first field. A reference names a block by p, the position of the tag
// before it. Sizes are named from the structs below (VF_BLOCK_HEAD, VF_TAG, VF_XREF_SIZE).
//
// Example: a new data set after one record "abc" (data file 50) was written and the file closed,
// 1690 bytes:
//   745:  82 00 00                            head of the cross-reference table
//   748:  64 00 00 00                         xref_num 100
//         00 00                               file_chg, file_check (no damage)
//         02 00 00 00                         free_xref: entry 2 is the first free one
//         97 06 00 00                         file_len 1687
//         01 00 00 00  00 00 00 00            rec_num 1, reserved
//   770:  00 01 00  00 00  00 00 00 00        entry 0, the system entry (file 0, uniq 1, empty)
//   779:  32 01 00  03 00  86 06 00 00        entry 1: file 50, uniq 1, 3 bytes, block at 1670
//   788:  ff 00 00  00 00  03 00 00 00        entry 2: free (file 0xFF), next free entry 3
//   ...
//   1670: 82 00 00                            end tag of the table = prev tag of the first block
//   1673: 83 03 00                            DATA_REC, room 3
//   1676: 01 00 00 32  01 00                  TDref: record 1, data file 50, uniq 1
//   1682: 03 00                               cur_size 3
//   1684: 61 62 63                            "abc"
//   1687: 83 03 00                            end tag (at file_len: the last tag of the file)
//
// Invariants of a cleanly closed data set (tests/fab_var/check_dbf.py checks each of them; the
// record operations keep them at every return, and a flush or close writes them out):
//   1. The fixed tables stand at their places: the hole table's head and end tag (256, 742), the
//      cross-reference head (745); bytes 160-255 and the reserved stamp bytes are zero.
//   2. file_check is 0 (damage bits only ever grow; a damaged data set says so).
//   3. xref_num is a positive multiple of 100; the table's end tag stands at
//      770 + 9 * xref_num, and file_len lies at or behind it.
//   4. The file is file_len + 3 bytes long (while open or after a kill: at least that long).
//   5. From the table's end tag to file_len, blocks follow each other without a gap: each
//      block's prev tag equals the end tag of the block before, its end tag equals its own
//      type and room, room >= 2, and a walk backwards from file_len visits the same blocks.
//   6. The last block is not a hole.
//   7. Every hole is on exactly one chain, the chain of its size class (hole_class); prev_hole
//      is the hole before it on the chain (0 for the head); classes 104-118 stay empty.
//   8. Every record block is named by its entry: the entry of the block's record number holds
//      the block's data file, unique number, stored size (cur_size <= room) and position; every
//      entry with a size names such a block, an entry of size 0 has position 0.
//   9. Free entries (file 0xFF) have size 0 and form one chain from free_xref (entry 0, the
//      system entry, is never free); the chain holds every free entry once and ends in
//      0xFFFFFFFF or an index outside the table.
//  10. rec_num is the number of entries in use other than entry 0; no entry in use has unique
//      number 0xFFFF.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dref.h"
#include "qvdefs.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the data-set layouts are little-endian");

// The version stamp at 128 (TDbVersion) is read and written by the database open (dbtime.h).

// ---- Block types, change bits, damage bits ------------------------------------------------------
enum : uint8_t {
  DUMMY = 0,
  INFO_TBL = 1,
  HOLE_REC = 0x80,
  HOLE_TBL = 0x81,
  XREF_TBL = 0x82,
  DATA_REC = 0x83,
};

// file_chg
enum : uint8_t {
  HOLE_TBL_CHG = 1,
  XREF_CHG = 2,
  SIZE_CHG = 4,
  FILE_MOD = 0x20,
  FILE_OPEN = 0x40,
  _FILE_CHG = 0x80,
  FILE_CHG = 0xA0,
  SV_HOLE_TBL = 0xA1,
  SV_XREF = 0xA2,
  SV_SIZE = 0xA4,
};

// file_check (damage bits; they only ever grow)
enum : uint8_t {
  BAD_HOLE_ST = 1,
  BAD_HOLE_CHAIN_ST = 2,
  BAD_HOLE_TBL_ST = 2,
  LOST_RECORD_ST = 2,
  BAD_REC_INFO_ST = 2,
  BAD_RECORD_ST = 4,
  BAD_FILE_ST = 8,
  BAD_XREF_ST = 16,
  BAD_XREF_CHAIN_ST = 32,
  BAD_XREF_TBL_ST = 64,
  BAD_EOF = 128,
  FATAL_ERR = 0x5C,
};

typedef uint8_t TVfileOpenMode;
enum : TVfileOpenMode { voRd = 0, voRdWr = 2, voPseRd = 4 };

// ---- On-disk records ----------------------------------------------------------------------------
#pragma pack(push, 1)
struct rec_end {  // end tag of a block (and the param of a block head)
  uint8_t rec_type;
  uint16_t rec_size;  // room: bytes after the 14-byte head
};
typedef rec_end rec_par;

struct header_rec {
  rec_end prev;   // end tag of the block before
  rec_par param;  // this block's type and room
};

struct data_rec {
  header_rec hdr;
  uint8_t long_id[6];  // the record's TDref
  uint16_t cur_size;   // bytes of record data
};

struct hole_rec {
  header_rec hdr;
  uint32_t prev_hole;
  uint32_t next_hole;
};

struct xref_info_rec {
  uint32_t xref_num;
  uint8_t file_chg;
  uint8_t file_check;
  uint32_t free_xref;
  uint32_t file_len;
  uint32_t rec_num;
  uint32_t reserved;
};

struct xref_rec {
  uint8_t file_id;
  uint16_t uniq_num;
  uint16_t size;
  uint32_t file_pos;
};

struct hole_cast_rec {
  uint32_t hole_chain;
};
#pragma pack(pop)

static_assert(sizeof(rec_end) == 3, "rec_end");
static_assert(sizeof(header_rec) == 6, "header_rec");
static_assert(sizeof(data_rec) == 14, "data_rec");
static_assert(offsetof(data_rec, long_id) == 6 && offsetof(data_rec, cur_size) == 12, "data_rec");
static_assert(sizeof(hole_rec) == 14, "hole_rec");
static_assert(offsetof(hole_rec, prev_hole) == 6 && offsetof(hole_rec, next_hole) == 10,
              "hole_rec");
static_assert(sizeof(xref_info_rec) == 22, "xref_info_rec");
static_assert(offsetof(xref_info_rec, file_chg) == 4 && offsetof(xref_info_rec, free_xref) == 6 &&
                  offsetof(xref_info_rec, file_len) == 10 && offsetof(xref_info_rec, rec_num) == 14,
              "xref_info_rec");
static_assert(sizeof(xref_rec) == 9, "xref_rec");
static_assert(offsetof(xref_rec, size) == 3 && offsetof(xref_rec, file_pos) == 5, "xref_rec");
static_assert(sizeof(hole_cast_rec) == 4, "hole_cast_rec");

// Sizes named from the structs.
constexpr uint32_t VF_BLOCK_HEAD = sizeof(data_rec);  // prev tag, type and room, 8 bytes of kind
constexpr uint32_t VF_TAG = sizeof(rec_end);          // a type-and-room tag
constexpr uint32_t VF_XREF_SIZE = sizeof(xref_rec);   // one cross-reference entry
static_assert(sizeof(hole_rec) == VF_BLOCK_HEAD, "record and hole blocks share the head size");
// The part of a block head that a block writes itself (the prev tag belongs to the block before).
constexpr uint32_t VF_OWN_HEAD_POS = offsetof(header_rec, param);
static_assert(VF_OWN_HEAD_POS == VF_TAG, "the own head follows the prev tag");

// Fixed places in a data set.
enum : uint32_t {
  VF_HEADER_SIZE = 256,         // header text, version stamp, zeros
  VF_VERSION_POS = 128,         // TDbVersion
  VF_STAMP_RESERVED_POS = 152,  // its 8 reserved bytes (zero), then zeros up to 256
  VF_HOLE_HDR_POS = 256,        // head of the hole table
  VF_HOLE_TBL_POS = 262,        // the 120 chain heads
  VF_HOLE_CLASSES = 120,
  VF_HOLE_TBL_SIZE = 480,
  VF_HOLE_END_POS = 742,           // end tag of the hole table
  VF_XREF_HDR_POS = 745,           // type and size of the cross-reference table
  VF_XREF_INFO_POS = 748,          // xref_info_rec
  VF_FIRST_XREF = 770,             // entry 0
  VF_XREF_STEP = 100,              // entries added at a time
  VF_XREF_MAX = 0xFFFF9B,          // a larger table does not grow
  VF_NEW_FILE_LEN = 1670,          // file_len of a new data set
  VF_NEW_FILE_SIZE = 1673,         // its size after the first close
  VF_GROW_STEP = 1048576,          // physical growth step
  VF_MAX_FILE_SIZE = 0xFFFFFC00u,  // no data set grows beyond this (positions stay below 2^32 - 1)
};

// The header text at 0 of the data sets this system makes (with its zero byte).
constexpr char VF_HEADER_TEXT[] = "Varkona adat";

// Free-entry markers.
enum : uint32_t { XREF_CHAIN_END = 0xFFFFFFFFu };

// ---- Open data set in memory --------------------------------------------------------------------
struct vf_block_cache;
struct var_file_param {
  int16_t xref_hnd = -1;  // file-layer handle
  int16_t data_hnd = -1;  // the same handle
  uint32_t hole_tbl_pos = VF_HOLE_TBL_POS;
  uint32_t* hole_tbl = nullptr;  // copy of the 120 chain heads, owned
  uint64_t hole_bits[2] = {};    // memory only: bit c set when hole_tbl[c] is not 0
  uint16_t hole_tbl_size = VF_HOLE_TBL_SIZE;
  uint32_t first_xref = VF_FIRST_XREF;
  xref_info_rec xref_info = {};
  uint32_t file_size = 0;  // physical size as last set or measured
  uint16_t page_size = 1;  // growth rounding
  uint8_t write_enable = voRd;
  // While the cross-reference table grows: holes starting below this position are not reused.
  uint32_t reloc_limit = 0;
  // The information record on disk shows FILE_OPEN (written before the first change).
  mutable bool open_marked = false;
  // Memory only: found not closed cleanly by an open that could not write; the bookkeeping is
  // rebuilt when the file is made writable (it_vsize_corr).
  bool rebuild_owed = false;
  // Memory only: entries fresh_lo..fresh_hi-1 still hold the free chain that the last growth of
  // the table wrote (each names the next, the last the chain end), so taking the first of them
  // needs no read. Emptied whenever the tables are read or rebuilt, or another write lands inside.
  uint32_t fresh_lo = 0, fresh_hi = 0;
  // Memory only: the block cache of a data set open for writing (fab_var/vcache.cpp), or null.
  vf_block_cache* cache = nullptr;
};
typedef var_file_param* pvar_file_param;

// ---- Globals ------------------------------------------------------------------------------------
extern TVfileOpenMode it_open_mode;  // mode of the next opens
extern uint32_t it_file_page_size;   // 1024
// Blocks of 4 KiB the cache of each data set open for writing may hold (default 8192: 32 MiB);
// 0: no cache. Read at the open.
extern uint32_t it_vfile_cache_blocks;

typedef void* (*VREC_ALLOC)(uint16_t size);
typedef void (*VREC_FREE)(void* buf);
extern VREC_ALLOC it_vrec_alloc;  // record-memory hooks (default: plain heap)
extern VREC_FREE it_vrec_free;
void* def_vrec_alloc(uint16_t size);
void def_vrec_free(void* buf);

typedef int (*it_id_regist_fn)(TDref* id, void* par);
typedef int (*it_rec_proc_fn)(TDref* id, uint16_t old_size, void* old_data, uint16_t new_size,
                              void* new_data);
typedef int (*write_xref_fn)(TDref* id, uint32_t pos, uint16_t size);
typedef int (*write_xref_fn2)(TDref* id, uint32_t old_pos, uint32_t new_pos, uint16_t size);

// ---- File-level operations ----------------------------------------------------------------------
int it_create_vfile(const char* path, uint8_t* file_no, const void* header, uint8_t header_len);
int it_open_vfile(const char* path, uint8_t* file_no);
int it_flush_vfile(uint8_t file_no);
int it_close_vfile(uint8_t file_no);
int it_reset_vfile(uint8_t file_no);
int it_get_vhandle(uint8_t file_no);
int it_vsize_corr(uint8_t file_no, bool cut);
// Closes the file whatever its state (after a failed it_close_vfile): the handle is closed, the
// structure unregistered and released. The in-memory changes that could not be saved are lost.
// Result: the error that made the close fail is not known here; 0, or 64 for fatal damage.
int it_release_vfile(uint8_t file_no);

// The in-memory state of an open data set, or null.
pvar_file_param it_get_vfile(uint8_t file_no);
// Size class of a hole with the given room.
unsigned hole_class(uint32_t room);

// ---- Record operations --------------------------------------------------------------------------
int it_write_vrec_id(uint8_t file_no, TDref* id, uint16_t size, const void* data,
                     it_id_regist_fn regist, void* par);
// Reads the record of id into a new buffer from it_vrec_alloc (*data; null for an empty record):
// *size on entry is the room to leave before the record (cleared to zero), on return the
// buffer's size. Every byte of the buffer is written, so the allocator need not clear it.
int it_read_vrec(uint8_t file_no, TDref* id, uint16_t* size, void** data);
int it_put_vrec(uint8_t file_no, TDref* id, uint16_t size, const void* data);
int it_change_vrec(uint8_t file_no, TDref* id, uint16_t prefix, uint16_t size, void* data,
                   it_rec_proc_fn proc);
int it_del_vrec(uint8_t file_no, TDref* id, bool rest_uniq);
// Finds the entry of id in the current data set (set by the record operations).
int read_xref(TDref* id, xref_rec* out);

// Resets every global of this unit (tests): closes nothing, forgets the hooks.
void it_vfile_reset_globals();
