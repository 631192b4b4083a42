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
//   then       end tag 82 00 00, then record blocks and holes up to file_len, then the last end tag.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dref.h"
#include "qvdefs.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the data-set layouts are little-endian");

// The version stamp at 128 (TDbVersion) is read and written by the database open (dbtime.h).

// ---- Block types, change bits, damage bits ------------------------------------------------------
enum : uint8_t {
  DUMMY = 0, INFO_TBL = 1,
  HOLE_REC = 0x80, HOLE_TBL = 0x81, XREF_TBL = 0x82, DATA_REC = 0x83,
};

// file_chg
enum : uint8_t {
  HOLE_TBL_CHG = 1, XREF_CHG = 2, SIZE_CHG = 4, FILE_MOD = 0x20, FILE_OPEN = 0x40, _FILE_CHG = 0x80,
  FILE_CHG = 0xA0, SV_HOLE_TBL = 0xA1, SV_XREF = 0xA2, SV_SIZE = 0xA4,
};

// file_check (damage bits; they only ever grow)
enum : uint8_t {
  BAD_HOLE_ST = 1,
  BAD_HOLE_CHAIN_ST = 2, BAD_HOLE_TBL_ST = 2, LOST_RECORD_ST = 2, BAD_REC_INFO_ST = 2,
  BAD_RECORD_ST = 4, BAD_FILE_ST = 8, BAD_XREF_ST = 16, BAD_XREF_CHAIN_ST = 32,
  BAD_XREF_TBL_ST = 64, BAD_EOF = 128,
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
static_assert(offsetof(hole_rec, prev_hole) == 6 && offsetof(hole_rec, next_hole) == 10, "hole_rec");
static_assert(sizeof(xref_info_rec) == 22, "xref_info_rec");
static_assert(offsetof(xref_info_rec, file_chg) == 4 && offsetof(xref_info_rec, free_xref) == 6 &&
                  offsetof(xref_info_rec, file_len) == 10 && offsetof(xref_info_rec, rec_num) == 14,
              "xref_info_rec");
static_assert(sizeof(xref_rec) == 9, "xref_rec");
static_assert(offsetof(xref_rec, size) == 3 && offsetof(xref_rec, file_pos) == 5, "xref_rec");
static_assert(sizeof(hole_cast_rec) == 4, "hole_cast_rec");

// Fixed places in a data set.
enum : uint32_t {
  VF_HEADER_SIZE = 256,        // header text, version stamp, zeros
  VF_VERSION_POS = 128,        // TDbVersion
  VF_HOLE_HDR_POS = 256,       // head of the hole table
  VF_HOLE_TBL_POS = 262,       // the 120 chain heads
  VF_HOLE_CLASSES = 120,
  VF_HOLE_TBL_SIZE = 480,
  VF_HOLE_END_POS = 742,       // end tag of the hole table
  VF_XREF_HDR_POS = 745,       // type and size of the cross-reference table
  VF_XREF_INFO_POS = 748,      // xref_info_rec
  VF_FIRST_XREF = 770,         // entry 0
  VF_XREF_STEP = 100,          // entries added at a time
  VF_XREF_MAX = 0xFFFF9B,      // a larger table does not grow
  VF_NEW_FILE_LEN = 1670,      // file_len of a new data set
  VF_NEW_FILE_SIZE = 1673,     // its size after the first close
  VF_GROW_STEP = 1048576,      // physical growth step
  VF_MAX_FILE_SIZE = 0xFFFFFC00u,  // no data set grows beyond this (positions stay below 2^32 - 1)
};

// Free-entry markers.
enum : uint32_t { XREF_CHAIN_END = 0xFFFFFFFFu };

// ---- Open data set in memory --------------------------------------------------------------------
struct var_file_param {
  int16_t xref_hnd = -1;  // file-layer handle
  int16_t data_hnd = -1;  // the same handle
  uint32_t hole_tbl_pos = VF_HOLE_TBL_POS;
  uint32_t* hole_tbl = nullptr;  // copy of the 120 chain heads, owned
  uint16_t hole_tbl_size = VF_HOLE_TBL_SIZE;
  uint32_t first_xref = VF_FIRST_XREF;
  xref_info_rec xref_info = {};
  uint32_t file_size = 0;     // physical size as last set or measured
  uint16_t page_size = 1;     // growth rounding
  uint8_t write_enable = voRd;
  // While the cross-reference table grows: holes starting below this position are not reused.
  uint32_t reloc_limit = 0;
};
typedef var_file_param* pvar_file_param;

// ---- Globals ------------------------------------------------------------------------------------
extern TVfileOpenMode it_open_mode;  // mode of the next opens
extern uint32_t it_file_page_size;   // 1024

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
int it_read_vrec(uint8_t file_no, TDref* id, uint16_t* size, void** data);
int it_put_vrec(uint8_t file_no, TDref* id, uint16_t size, const void* data);
int it_change_vrec(uint8_t file_no, TDref* id, uint16_t prefix, uint16_t size, void* data,
                   it_rec_proc_fn proc);
int it_del_vrec(uint8_t file_no, TDref* id, bool rest_uniq);
// Finds the entry of id in the current data set (set by the record operations).
int read_xref(TDref* id, xref_rec* out);

// Resets every global of this unit (tests): closes nothing, forgets the hooks.
void it_vfile_reset_globals();
