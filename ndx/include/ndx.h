// The index engine: index set files, the page cache, index pages, keys and collation, the id maps
// and the engine's assertions. The B-tree algorithms are described in ndx/README.md.
//
// Results: the engine's own codes NDX_ERROR (0 = done), separate from TErrorCode. Operations that
// answer an index id answer -1 on failure and leave the reason in MI_VAN.
//
// ---- Set file format (index sets ".ndx", posting files ".pos", the hit-set file ".qth") ------
// All integers little-endian, structures byte-packed. A file is a 1024-byte header (SET_HEAD)
// followed by 2048-byte records; record n (1..numrec) starts at 1024 + (n - 1) * 2048, its first
// byte is the tag: 0xFF a page in use (the 2047 bytes after it are one NDX_STACKREC), 0xFE a free
// record (FREE_RECORD: the u32 number of the next free record, 0xFFFFFF at the end; the rest 0).
//
//   offset  width  SET_HEAD
//   0       125    kind text, NUL padded (at most 124 characters, byte 124 always 0)
//   125     3      00 1A 00
//   128     32     database version stamp (TDbVersion), 0 at creation
//   160     3      0
//   163     17     FIX_HEAD: free u32, numberfree u32, numrec u32, recl u16 (2048),
//                  dbid i16 (-1), xwr_flag u8 (0)
//   180     83     0
//   263     25     NDX_FHD of the file's super index (wr_flag written as 0)
//   288     736    0
//
// Example, a new index set as it is made (super index 1025 of set 1, empty):
//   0000  56 61 72 6b 6f 6e 61 20 69 6e 64 65 78 66 69 6c 65 00 ..   "Varkona indexfile"
//   0070  00 00 00 00 00 00 00 00 00 00 00 00 00 00 1a 00            bytes 125-127: 00 1a 00
//   00a3  ff ff ff 00  00 00 00 00  00 00 00 00  00 08  ff ff  00   FIX_HEAD: free 0xFFFFFF,
//                                                                   numberfree 0, numrec 0,
//                                                                   recl 2048, dbid -1
//   0107  01 04  01  02 03  28 0a  00 00  00 00  ff ff  00 00  00 00 00  00 00 00 00  01 00  00
//         azon 1025, status 1, ktype 0x0302, dtype 0x0a28, user 0, rtbl 0, ctbl -1, flista 0,
//         root 0, noofrefs 0, dset_no 1, wr_flag 0
//
// Page (NDX_STACKREC, 2047 bytes): items u16, empty u16, back RPT (3 bytes), pagebuf[2040].
// Fixed items (keylen = ksize + dsize + 3 when both sizes are non-zero): item i at
// pagebuf[i * keylen]; empty = 2040 - items * keylen. Variable items: an i16 offset table at the
// front of pagebuf, item 0 ending at 2040 and each next item ending where the one before begins;
// empty = offset of the last item - 2 * items. An item is: child RPT, key part, data part.
//
// Invariants that tools/check/ndxcheck.py verifies:
//  1. The file is exactly 1024 + numrec * 2048 bytes; recl 2048, dbid -1, bytes 125-127 00 1A 00.
//  2. The free chain starts at `free`, links through records tagged 0xFE, ends with 0xFFFFFF,
//     has no cycle and holds exactly `numberfree` records; a freed record is 0 after its link.
//  3. Every record is either on the free chain or a page (tag 0xFF) reached exactly once from the
//     root of one index (the super index or an index whose header is one of its items).
//  4. Pages: items <= 204, empty <= 2040 and equal to the space the layout leaves, variable
//     offsets strictly decreasing within the page, every unused byte 0.
//  5. Keys ascend by comp_keys within a page and the subtrees between two items lie between
//     them; every leaf is at the same depth; noofrefs is the number of drefs in the index.
//  6. Super-index items: key = the header's azon; data bytes 25-39 = i32 0, i32 the fixed item
//     length, 7 zero bytes; ids below 512 in index sets, 512-1023 in posting files, 1152-32752 in
//     the hit-set file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "dbdesc.h"
#include "dref.h"
#include "qvdefs.h"
#include "qvunicode.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the index layouts are little-endian");

// ---- Result codes ------------------------------------------------------------------------------
enum NDX_ERROR : int {
  NDX_OK = 0,
  NO_MEM_ERR = 1,
  DF_OPEN_ERR = 2,
  DF_CLOSE_ERR = 3,
  DF_PAR_ERR = 4,
  DF_WR_ERR = 5,
  DF_RD_ERR = 6,
  DF_NOTEX_ERR = 7,
  NDX_ERR_8 = 8,
  NDX_NUM_ERR = 9,
  NDX_PAR_ERR = 10,
  PAGE_NUM_ERR = 11,
  PAGE_SIZE_ERR = 12,
  KEY_PREP_ERR = 13,
  KEY_EXIST_ERR = 14,
  KEY_NOTEX_ERR = 15,
  NDX_ERR_16 = 16,
  DREF_EXIST_ERR = 17,
  DREF_NOTEX_ERR = 18,
  DREF_LAST = 19,
  POST_NUM_ERR = 20,
  INACTIVE_NDX_ERR = 21,
  ITEM_NUM_ERR = 22,
};
// Whether e, an index call's answer, is a page it could not use: refused by the page's layout
// check (or a path deeper than any walk follows) or a read that failed. The database is damaged;
// the call changed nothing.
inline bool ndx_page_refused(int e) { return e == PAGE_NUM_ERR || e == DF_RD_ERR; }

// ---- Sizes -------------------------------------------------------------------------------------
constexpr uint32_t NDX_HEAD_SIZE = 1024;  // the file header
constexpr uint32_t NDX_RECL = 2048;       // a record: tag byte and page
constexpr uint32_t NDX_PAGE_SIZE = 2047;  // a page
constexpr int NDX_PAGEBUF = 2040;         // the item area of a page
constexpr int NDX_MAX_ITEMS = 204;        // items on one page at most
constexpr int NDX_MAX_ITEMLEN = 171;      // an item as the B-tree counts it
constexpr int NDX_MAX_KEYPART = 128;      // a key part (text, 0, connected dref)
constexpr int NDX_MAX_DATA = 40;          // a data part
constexpr int NDX_MAX_TEXTKEY = 127;      // characters of a plain text key
constexpr int NDX_MAX_CONNKEY = 121;      // characters of a connected key
constexpr int NDX_MAX_NEIGHBOUR = 173;    // variable items: neighbouring offsets differ by this
constexpr uint32_t NDX_NOREC = 0xFFFFFF;  // end of the free chain
constexpr uint8_t NDX_FREE_TAG = 0xFE;    // the tag byte of a free record (FREE_RECORD)
constexpr int NDX_KINDLEN = 125;
constexpr int NDX_MAXPATH = 250;   // fname of a DATAFILE, with its NUL
constexpr int NDX_MAX_SETS = 128;  // super ids 1024-1151
// The deepest tree any walk follows: cursor paths, the delete path and every descent stop here (in
// memory only, never stored). An insert whose root split would pass it is refused.
constexpr int NDX_MAX_DEPTH = 16;
constexpr int NDX_PATH_LEN = NDX_MAX_DEPTH + 1;  // entries of a cursor path (0 is the start entry)

extern const char NDX_KIND_TEXT[];  // "Varkona indexfile"
extern const char QTH_KIND_TEXT[];  // the hit-set file's kind text

// ---- Index ids ---------------------------------------------------------------------------------
enum TNdxIdRange : int {
  POSTING_ID = 512,
  SUPRNDX_ID = 1024,
  SPECNDX_ID = 1152,
  SPECNDX_MAX = 32752,
};

// Search modes (TFindKeyMode bits).
enum : int {
  IGNORE_DR = 1,
  OWN_DREF = 2,
  REC_DREF = 4,
  POS_DREF = 8,
  TMP_DREF = 16,
  PONTOS = 32,
  CSONKA = 64,
};

// The special bytes of stored texts that the collation reads (USER2_XCH, FIELD_REP_CH, the sort
// marks, CSONK_CH) are the own set's control codes of qvunicode.h.
// The table that replaces the search table for the codes up to 83 and from 256 (ndxSCT).
constexpr int NDX_MARK_TBL = 7;

// Status bits of an index (NDX_egyedi, NDX_posting, NDX_kapcsolodo, NDX_nodel come with the
// description, dbdesc.h).
enum : uint8_t { NDX_life = 8, QTH_sorted = 16 };

// States of a header copy, a cached page, the wr_flag and __TR_NDX_WRITE.
enum TNdxSt : int { DEAD = 0, UPDATE = 1, ALIVE = 2, _TR = 4, TRUPDATE = 5, TRALIVE = 6 };

// Bits of DATAFILE::extends.
enum : int { WRITTEN = 1, EXTEND = 2 };

// ---- On-disk structures ------------------------------------------------------------------------
#pragma pack(push, 1)
struct RPT {
  uint8_t b[3];
};

struct FIX_HEAD {
  uint32_t free;        // first free record; 0xFFFFFF for an empty chain
  uint32_t numberfree;  // records on the chain
  uint32_t numrec;      // records in the file
  uint16_t recl;        // 2048
  int16_t dbid;         // -1: the tag of a page in use is 0xFF
  uint8_t xwr_flag;     // 0
};

struct NDX_FHD {
  int16_t azon;       // index id
  uint8_t status;     // NDX_* bits
  uint16_t ktype;     // key field type
  uint16_t dtype;     // data field type
  uint16_t user;      // owner of a hit set
  int16_t rtbl_no;    // 0
  int16_t ctbl_no;    // collation table, -1 none
  uint16_t flista;    // form list of a hit set
  RPT root;           // root page, 0 when empty
  uint32_t noofrefs;  // drefs in the index
  int16_t dset_no;    // set that holds the index
  uint8_t wr_flag;    // in memory: TNdxSt of the header
};

struct SET_HEAD {
  char type_str[NDX_KINDLEN];
  uint8_t type_end[3];
  uint8_t dummy[35];
  FIX_HEAD fix_hd;
  uint8_t dummy0[83];
  NDX_FHD super;
  uint8_t dummy1[736];
};

struct NDX_PAGEHD {
  uint16_t items;
  uint16_t empty;
  RPT back;
};

struct NDX_STACKREC {
  uint16_t items;
  uint16_t empty;
  RPT back;
  uint8_t pagebuf[NDX_PAGEBUF];
};

struct FREE_RECORD {
  uint8_t delsign;    // NDX_FREE_TAG
  uint32_t nextfree;  // the next free record, 0xFFFFFF at the end
};

// The 40 data bytes of a super-index item.
struct SUPER_ITEM_DATA {
  NDX_FHD hd;
  int32_t zero;
  int32_t keylen;
  uint8_t pad[7];
};
#pragma pack(pop)

static_assert(sizeof(RPT) == 3, "RPT");
// The child pointer at the head of every stored item (bytes), as an int for item arithmetic.
enum : int { RPT_SIZE = int(sizeof(RPT)) };
// Variable items: one entry of the offset table at the front of pagebuf (where the item begins).
// An item's length in transit (NDX_ITEM.len) counts its entry.
typedef int16_t NDX_OFF;
enum : int { NDX_OFF_SIZE = int(sizeof(NDX_OFF)) };
static_assert(NDX_OFF_SIZE == 2, "an offset-table entry is 2 bytes");
static_assert(sizeof(FIX_HEAD) == 17, "FIX_HEAD");
static_assert(sizeof(NDX_FHD) == 25, "NDX_FHD");
static_assert(offsetof(NDX_FHD, root) == 15 && offsetof(NDX_FHD, noofrefs) == 18 &&
                  offsetof(NDX_FHD, dset_no) == 22 && offsetof(NDX_FHD, wr_flag) == 24,
              "NDX_FHD offsets");
static_assert(sizeof(SET_HEAD) == NDX_HEAD_SIZE, "SET_HEAD");
static_assert(offsetof(SET_HEAD, type_end) == 125 && offsetof(SET_HEAD, dummy) == 128 &&
                  offsetof(SET_HEAD, fix_hd) == 163 && offsetof(SET_HEAD, super) == 263,
              "SET_HEAD offsets");
static_assert(sizeof(NDX_STACKREC) == NDX_PAGE_SIZE, "NDX_STACKREC");
static_assert(sizeof(NDX_PAGEHD) == offsetof(NDX_STACKREC, pagebuf), "NDX_PAGEHD");
static_assert(sizeof(FREE_RECORD) == 5, "FREE_RECORD");
static_assert(sizeof(SUPER_ITEM_DATA) == NDX_MAX_DATA, "SUPER_ITEM_DATA");

constexpr uint32_t NDX_FIXHEAD_POS = offsetof(SET_HEAD, fix_hd);
constexpr uint32_t NDX_SUPER_POS = offsetof(SET_HEAD, super);
constexpr int NDX_SUPER_ITEMLEN = 3 + 2 + (int)sizeof(SUPER_ITEM_DATA);  // 45

inline uint32_t rpt_get(const RPT& r) { return r.b[0] | (r.b[1] << 8) | (uint32_t(r.b[2]) << 16); }
inline void rpt_set(RPT& r, uint32_t v) {
  r.b[0] = uint8_t(v);
  r.b[1] = uint8_t(v >> 8);
  r.b[2] = uint8_t(v >> 16);
}
inline uint32_t rpt_get(const uint8_t* p) { return p[0] | (p[1] << 8) | (uint32_t(p[2]) << 16); }
inline void rpt_set(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}
// File offset of record n (64-bit: never wraps).
inline uint64_t ndx_rec_pos(uint32_t n) { return NDX_HEAD_SIZE + uint64_t(n - 1) * NDX_RECL; }

// ---- In-memory structures ----------------------------------------------------------------------
struct SEARCHSTEP {
  uint32_t pptr = 0;  // the page
  int items = 0;
  int item_no = 0;  // 1-based position on the page
  int item_pos = 0;
  uint32_t tree = 0;
};

struct INDEXFILE {
  NDX_FHD ch{};    // the header
  int pp = 0;      // current level of the path
  int keylen = 0;  // fixed item length, 0 for variable items
  SEARCHSTEP path[NDX_PATH_LEN];
  uint32_t pos_token = 0;  // which positioning of the posting cursor this cursor owns
};

struct DATAFILE {
  char fname[NDX_MAXPATH] = {};  // full path; empty = a free entry
  int handle = -1;               // file-layer handle
  int state = 0;                 // TNdxSt of the FIX_HEAD copy
  int extends = 0;               // WRITTEN, EXTEND
  FIX_HEAD file_head{};
  bool made = false;  // made by makefile under fname + ".new", not yet in place
};

struct IDATASET {
  int16_t dat_file = -1;  // its DATAFILE; -1 = a free entry
  int16_t pos_file = -1;  // set number of its posting file
  INDEXFILE ndx;          // the super index
};

// A cache slot: the page it holds and everything a read of it looks at, together in one half of a
// processor cache line (a read that hits touches this record, its hint and the page).
struct alignas(32) NDX_MEMREC {
  int set_azon = -1;
  uint32_t own_ptr = 0;
  int status = 0;
  unsigned age = 0xFFFFFFFFu;
  int checked = -32768;          // the id of the index the page was last checked against
  NDX_STACKREC* page = nullptr;  // the slot's buffer, past its tag byte; taken at first use
};
static_assert(sizeof(NDX_MEMREC) == 32, "two slots a processor cache line");

struct ACT_PAGE {
  NDX_STACKREC* page = nullptr;
  uint32_t st_no = 0;  // the cache slot (up to kNdxMaxPages)
};

struct NDX_SET {
  int ndx_num = 0;  // entries of sets
  IDATASET* sets = nullptr;
  unsigned psize = 0;     // cache slots
  unsigned maxlepes = 0;  // probe limit
  unsigned act_age = 0;
  unsigned bl_pgs = 8;
  uint16_t* tokens = nullptr;
  NDX_MEMREC* mrec = nullptr;  // the slots
};

// An item in transit between pages.
struct NDX_ITEM {
  RPT go_ptr;
  char key[168];
  char _empty;
  uint16_t len;
};

// ---- Globals -----------------------------------------------------------------------------------
extern NDX_SET MAIN_SET;
extern DATAFILE* DBF_SET;
extern int DBF_NUM;
extern int __TR_NDX_WRITE;
extern int MI_VAN;
extern int TH_FILE_ID;
// The version stamp (the 32 bytes at 128) a set file gets when it is made; zero until the database
// open sets it to the database's current stamp (so that a file made while the database is open
// belongs to it: the open's stamp check refuses files of another database).
extern uint8_t NdxNewFileStamp[32];
extern int KERES_TBL, PRECKERES_TBL, RENDEZ_TBL;
// it_open_mode (fab_vfile.h) chooses how existing set files open: voRd read-only.
// WANTED_LEP: the probe limit ("maxlep:"); WANTED_PGS: the page cache's pages ("maxpgs:", ostrana's
// "/maxpgs:", the tools' --pages; 0: the default), both read when the cache is set up.
extern unsigned WANTED_LEP, WANTED_PGS;
extern int QTH_MAXAZON;
extern int __ASSERT_VAL;

// ---- Assertions --------------------------------------------------------------------------------
// Fault path of a failed check in test mode (set by the server); null: abort().
typedef void (*TNdxFaultHook)(const char* path, int line);
extern TNdxFaultHook NdxFaultHook;
int ASSERT_SET(int value);
void __ASSERT(const char* path, int line, int value);

// ---- Id maps -----------------------------------------------------------------------------------
int _fls_init(int n);
int _fls_add_entry(int cls, int id, int set);
int _fls_remove_entry(int cls, int id);
int _fls_find_conv(int cls, int id, int* set);
int _fls_free();
int ndx_id_class(int id);
int inc_id_arr(int id, int set);
int del_id_arr(int id);
int prepare_set_ptr(int set, int id, IDATASET** out);
DATAFILE* prepare_datf2_ptr(int set, int id);

// ---- Set files ---------------------------------------------------------------------------------
// A new set file is made in two steps, so that no process ever finds one at its path without its
// whole header: makefile writes the header block under the path + ".new" (an older file at the
// path stays as it is), placefile writes the super header, forces the file and renames it over
// the path. closefile of a file that was never placed removes it.
int makefile(const char* path, const char* kind, int dbid, int reclen, int* fileno);
int placefile(int fileno, NDX_FHD* super);
int openfile(const char* path, NDX_FHD* super, int* fileno);
int flushfile(int fileno, NDX_FHD* super);
int closefile(int fileno, NDX_FHD* super);
int getrec(DATAFILE* df, uint32_t n, uint8_t* buf);
int putrec(DATAFILE* df, uint32_t n, const uint8_t* buf, int direct);
int deleterec(DATAFILE* df, uint32_t n, uint8_t* buf);
int newrec(DATAFILE* df, uint32_t n, uint8_t* buf, uint32_t* got);
DATAFILE* prepare_datf_ptr(int fileno);
int it_ndxhandle(int fileno);
int update_fixhead(DATAFILE* df);
int update_superhead(DATAFILE* df, NDX_FHD* super);
int get_head(DATAFILE* df, NDX_FHD* super);
int write_head(DATAFILE* df, NDX_FHD* super, int direct = 0);
// The number the next new page of a set file would get, without changing anything; also checks
// the file layer's limit (DF_WR_ERR) and reads the chain head from the file, or from cached (a
// freed page's buffer, tag first) when given; a broken chain plans an appended record.
int ndx_plan_newrec(DATAFILE* df, const uint8_t* cached, uint32_t* n, bool* from_chain,
                    uint32_t* next);
// Applies a planned allocation: the header changes of newrec and the tag of buf.
int ndx_take_newrec(DATAFILE* df, uint32_t n, bool from_chain, uint32_t next, uint8_t* buf);
// Absolute reads and writes of a set file (64-bit positions checked against the file layer).
int dat_read(DATAFILE* df, uint64_t pos, void* buf, uint32_t len);
int dat_write(DATAFILE* df, uint64_t pos, const void* buf, uint32_t len, int direct);

// ---- Page cache --------------------------------------------------------------------------------
int mem_for_pagestack();
void free_pagestack_mem();
unsigned get_hash_pagenum(unsigned n);
// The page cache's size: WANTED_PGS (0: kNdxDefaultPages, at most kNdxMaxPages) rounded down to
// a power of two, at least 8. Read when the cache is set up (the first index set opened).
enum : unsigned { kNdxDefaultPages = 16384, kNdxMaxPages = 1u << 20 };
unsigned ndx_cache_pages();
unsigned get_hash_maxlepes(unsigned pages, unsigned wanted);
uint32_t ndx_page_hash(uint32_t page, int set);
int readpage(INDEXFILE* idx, uint32_t* pnum, ACT_PAGE* out, const ACT_PAGE* held1,
             const ACT_PAGE* held2, int newpage);
extern unsigned long NdxReadpageCalls;  // readpage calls so far (for measurements)
extern unsigned long NdxFileReads;      // pages read from their files so far (for measurements)
// The memory the page cache takes (buffers, slot records and hints) in bytes; 0 when not set up.
size_t ndx_cache_bytes();
// Cache slots that went from written to changed so far (it only grows): the pages changed since a
// moment are at most its growth since then.
extern unsigned long NdxPagesDirtied;
int putpage(NDX_MEMREC* d, ACT_PAGE* ap, int slot, int direct);
void updatepage_assert(int slot, INDEXFILE* idx, NDX_STACKREC* page);
int writepages();
int returnpage(INDEXFILE* idx, ACT_PAGE* ap);
void ndx_cache_rollback();
void ndx_cache_commit();
// Rollback and commit of everything an index transaction touched: cache slots, FIX_HEAD copies
// and super headers (the state part of resetndxtr and endndxtr).
void ndx_state_rollback();
void ndx_state_commit();
uint8_t* ndx_slot_buffer(int slot);  // the 2048-byte buffer (tag first), null out of range

// ---- Pages, items and keys ---------------------------------------------------------------------
// Field sizes as the engine counts them (in line: every page search and item access asks).
inline int ndx_type_size(uint16_t type) {
  if (type & 0x2000) {
    if ((type & 0xFF00) == CODED_FLD) return 1;
    if ((type & 0xFF00) == ATTR_FLD) return 2;
  }
  return type & 0xFF;
}
inline int ndx_keylen(const NDX_FHD& h) {  // fixed item length or 0
  int ks = ndx_type_size(h.ktype), ds = ndx_type_size(h.dtype);
  return (ks && ds) ? ks + ds + 3 : 0;
}
void ndx_reset_cursor(INDEXFILE* idx);
inline bool ndx_is_connected(const NDX_FHD& h) { return (h.status & NDX_kapcsolodo) != 0; }
inline bool ndx_has_posting(const NDX_FHD& h) { return (h.status & NDX_posting) != 0; }
// The data type of an index with postings: 8 data bytes per key (its one dref, or the reference of
// its list in the posting index).
constexpr uint16_t NDX_POSTING_DTYPE = uint16_t(FDREF_FLD | 8);
// The structural check of a page against an index's layout (every access relies on it).
int ndx_page_valid(const INDEXFILE* idx, const NDX_STACKREC* page);
void _check_page(const INDEXFILE* idx, const NDX_STACKREC* page);

int comp_keys(const INDEXFILE* idx, const char* a, const char* b, int mode);
int tacompkeys(const INDEXFILE* idx, const char* key, const uint8_t* dref, const NDX_STACKREC* page,
               int item, int mode, int* err = nullptr);
int ndxSCT(const char* a, const char* b, int t1, int t2, bool prefix);
int str_match(const char* text, const char* pattern, int t1, int t2);
// The weights ndxSCT(text, other, t1, t2, prefix) walks for text, each written as two big-endian
// bytes (no table: the text's own bytes). For texts without sort sections and direction marks
// (bytes 15, 16, 17, 27 and 28, whose state ndxSCT shares between its two texts): memcmp order of
// two such byte strings, a shorter one first when it begins the other, is the sign of
// ndxSCT(a, b, t1, t2, false), and a's string begins b's exactly when ndxSCT(a, b, t1, t2, true)
// is 0. So a text index's entries order as the pair (weights under KERES_TBL and the index's table
// ctbl_no, weights under ctbl_no) for comp_keys, which lets another engine sort and compare keys
// as this one does.
std::string ndx_key_weights(const char* text, int t1, int t2);
int create_key(const INDEXFILE* idx, const char* text, char* out, const char* mask);
const char* taxkey(const INDEXFILE* idx, const char* key, char* buf);
bool prepare_key_dref(const INDEXFILE* idx, const NDX_STACKREC* page, int item, char* key,
                      uint8_t* dref);
bool prepare_key_dref_ptr(const INDEXFILE* idx, const NDX_STACKREC* page, int item,
                          const char** key, const uint8_t** data);
uint32_t prepare_go_ptr(const INDEXFILE* idx, const NDX_STACKREC* page, int item);
bool set_go_ptr(const INDEXFILE* idx, NDX_STACKREC* page, int item, uint32_t child);
int itemlen(const INDEXFILE* idx, const NDX_STACKREC* page, int item);
bool item_struct(const INDEXFILE* idx, const NDX_STACKREC* page, int item, NDX_ITEM* out);
void fill_page(const INDEXFILE* idx, NDX_STACKREC* page);
// Length of the key part and of the data part of an index's items for a given key.
int ndx_keypart_len(const INDEXFILE* idx, const char* key);
int ndx_data_len(const INDEXFILE* idx, const uint8_t* data);
// The collation table n of the description (null: none).
const uint16_t* ndx_table(int n);
// Item offset accessors of the variable layout (checked: -1 when out of range).
int ndx_item_off(const NDX_STACKREC* page, int item);
int ndx_item_end(const NDX_STACKREC* page, int item);

// ---- Set API (the part built so far) -----------------------------------------------------------
bool make_post_name(const char* path, std::string* out, int posting);
int add_new_set(const char* path, const char* kind, int mode, int* setno, int posset);
int initindexfile(const char* path, const char* kind, int mode, int posting);
// made, when given, receives the new index's header as its super item holds it.
int makeindex(int set, int id, uint16_t ktype, uint16_t dtype, int table, uint16_t flista,
              uint8_t status, uint16_t user, NDX_FHD* made = nullptr);
// Writes every changed page and header of every set, then forces every set file but skip's (its
// pages and headers are written, only the forcing waits for the close).
int flushindexsets(int skip);
int closeindexsets(int thset);
// Fills a super-index item's data bytes from a header (field by field) and back.
void ndx_super_data_put(uint8_t* data, const NDX_FHD& h);
void ndx_super_data_get(const uint8_t* data, NDX_FHD* h);

// ---- B-tree insert, search and cursors ---------------------------------------------------------
enum : int {
  NDX_UNDEF = 0,
  NDX_FIRST = 1,
  NDX_LAST = 2,
  NDX_MID = 4,
  NDX_SEMILAST = 8,
  POST_BEG = 16,
  POST_END = 32
};
extern INDEXFILE ACTPOS_NDX;  // the posting cursor (azon -1: none)
extern int NDX_DEPTH_LIMIT;   // NDX_MAX_DEPTH; tests may lower it
// dref: the index's data length (at most 40 bytes); key: a key part (at most 128 bytes).
int addkey(INDEXFILE* idx, const uint8_t* dref, const char* key);
// The 8 data bytes the last addkey left on its key's item in an index with postings, when it made
// a connected key (its new list) or added a dref to a key (the key's list reference): false when
// it left none (an insert that failed or did nothing, or one into an index without postings).
bool ndx_list_ref_left(uint8_t* data);
// n adds as addkey would make them one after another, the index's header put into its super item
// once, after the last: item(i, dref, key) fills add i's data and key part into zeroed buffers
// (NDX_MAX_DATA and NDX_MAX_KEYPART + 8 bytes) and answers false to leave it out; it must not
// read or change any index (the adds keep a leaf of the page cache from one add to the next). An
// entry that is there already (KEY_EXIST_ERR, DREF_EXIST_ERR) is passed over; any other error ends
// the adds (those before it stay, the header is still put in). 0 or that error.
int addkeys(INDEXFILE* idx, size_t n, const std::function<bool(size_t, uint8_t*, char*)>& item);
int fill_item(const INDEXFILE* idx, NDX_ITEM* item, const char* key, const uint8_t* dref,
              uint32_t child, int add);
int insert_ndx_item(INDEXFILE* idx, NDX_STACKREC* page, NDX_STACKREC* newpage, int pos,
                    NDX_ITEM* item);
int fill_rate(const INDEXFILE* idx, const NDX_STACKREC* page, int* percent);
// update_super and mod_super write an index's header into its item in the super index. Inside an
// index transaction the item of an index already written in it gets later headers only when
// something may read or write it: ndx_put_pending_heads puts them in (flushindexsets,
// closeindexsets, closeqth and endndxtr call it; 0 or the first error), ndx_drop_pending_heads
// forgets them (rollback). Readers through ndx_super_header see the waiting header.
int update_super(const NDX_FHD* h);
int mod_super(const NDX_FHD* h);
int ndx_put_pending_heads();
void ndx_drop_pending_heads();
void clearkey(INDEXFILE* idx);
int findkey(INDEXFILE* idx, uint8_t* dref, char* key, int mode);
int tafindkey(INDEXFILE* idx, uint8_t* dref, char* key, int mode);
int searchkey(INDEXFILE* idx, uint8_t* dref, char* key);
int nextprev_exp(INDEXFILE* idx, uint8_t* dref, uint8_t* dref2, char* key, int posting, int dir);
int actkey(INDEXFILE* idx, uint8_t* dref, uint8_t* dref2, char* key, int posting, int list);
void mod_searchstep(INDEXFILE* idx, int pos, const NDX_STACKREC* page, uint32_t pnum, int flags);
int prepare_ndx_ptr(int id, INDEXFILE* idx);
int prepare_superndx_ptr(int set, int id, INDEXFILE** out);
int it_findkey(int id, uint8_t* dref, char* key);
int NdxKeyCmp(int id, const char* a, const char* b);
int openindex(int set, int id);
int check_super(int set, int id, int* outid, NDX_FHD* hdr);
// Postings.
int find_posting(INDEXFILE* idx, const uint8_t* data, uint8_t* dref, int mode);
int change_posting_dr(INDEXFILE* idx, uint8_t* dref, int dir, int list);
void set_undefined_posting(INDEXFILE* idx);
uint32_t chain_len(const INDEXFILE* idx, const uint8_t* dref);

// For tests: closes every set without writing, frees the cache and sets every global of the
// engine back to its start value (the id maps emptied, the assertion counter cleared).
void ndx_reset_for_tests();
// For tests: whether index headers may wait for their super items inside a transaction (on after
// ndx_reset_for_tests); off writes each at once.
void ndx_defer_heads_for_tests(bool on);
// For tests: whether inserts may go straight to a remembered leaf (on after ndx_reset_for_tests);
// off, every insert descends from the root. Either way forgets every remembered leaf.
void ndx_fingers_for_tests(bool on);
// Inserts that went straight to a remembered leaf so far (for measurements and tests).
extern unsigned long NdxFingerInserts;
int ndx_assert_count();

// ---- Consistency check -------------------------------------------------------------------------
// Checks an open set file as it is on file (flush first): the header, the free chain, every
// record reached exactly once by one tree or on the chain, page layouts, key order, child ranges,
// equal leaf depth, noofrefs, the super-index items (kind: 0 index set, 1 posting file, 2 hit-set
// file). Each problem is one line in *problems. Answers the number of problems.
enum : int { NDX_KIND_SET = 0, NDX_KIND_POS = 1, NDX_KIND_QTH = 2 };
#include <vector>
int ndx_check_set(int set, int kind, std::vector<std::string>* problems);
// The owner of every page in use of a set file (index id per record; -1 none), read from file.
int ndx_page_owners(int set, std::vector<int>* owner, std::vector<NDX_FHD>* headers);
// The headers of the indexes kept in a set's super index, in id order, read from file.
int ndx_super_items(int set, std::vector<NDX_FHD>* headers);

// ---- Index transactions ------------------------------------------------------------------------
// States: no transaction (__TR_NDX_WRITE 0) --startndxtr--> running (_TR) --endndxtr--> committed
// (changes stay in the cache) | --resetndxtr--> rolled back (everything the transaction touched
// dropped and read again from the files).
int startndxtr();
void endndxtr();
void resetndxtr();
int IdxSetFlush();
int IdxSetClose();
// The index part of the transaction hooks of the write cache, as the server and the importer
// install them: begin starts the index transaction (OTHER_NDX_ERR when it cannot), end flushes the
// index sets into the write cache (a failure cancels the transaction), rollback resets the index
// transaction, after commits it. ndx_install_tr_hooks sets FcBeginF, FcEndF, FcBackF and FcAfter.
int NdxTrBegin();
int NdxTrEnd();
int NdxTrBack();
void NdxTrAfter();
void ndx_install_tr_hooks();

// ---- B-tree delete -----------------------------------------------------------------------------
// Removes one (key, dref) pair (with postings: the dref from the key's list, the key with its last
// dref). KEY_NOTEX_ERR 15 when the pair is absent (nothing changes); in an index that is neither
// connected nor a super index an entry whose dref differs from the given one is absent too.
int deletekey(INDEXFILE* idx, const uint8_t* dref, const char* key);
int del_posting(INDEXFILE* idx, uint32_t page, int item, const uint8_t* dref);
// The server's yield test for long work (0 go on; non-zero: stop and be called again). Answers 0
// until the server sets it.
typedef int (*TPckTimeOver)();
extern TPckTimeOver X_PckTimeOver;
int del_page(INDEXFILE* idx, uint32_t page, int mode);
// Mode 0 removes a hit set; any other mode empties the index (an index with postings: its posting
// index too). 0 done, NDX_SLICE_OVER the time slice is over (call again), else the error of the
// call that failed: a page refused (ndx_page_refused; also a tree deeper than the file's pages
// allow), a write or a memory failure. The walk opens no file, so DF_OPEN_ERR, the code that
// shares NDX_SLICE_OVER's value, never comes from it. it_deleteindex: the same, or the error of
// opening the index by its id.
enum : int { NDX_SLICE_OVER = 2 };
int deleteindex(INDEXFILE* idx, int mode);
int it_deleteindex(int id, int mode);

// ---- Opening the index sets of a database and its hit-set file --------------------------------
// The directory of the set files (null: the database directory of MakePath).
extern char* NdxDbDir;
int IdxSetOpen();
int IdxSetCreate(int th);
int IdxSetInit(int mode);
int comp_desc(int id);
// What the last ThSetOpen did (for tools and logs).
struct TThOpenInfo {
  std::string path;      // the hit-set file
  int hitsets = 0;       // hit sets opened
  std::string aside;     // where a damaged file was set aside, or empty
  bool created = false;  // a new file was made
};
extern TThOpenInfo ThOpenInfo;
int ThSetOpen();
int openqth(int set, int* count);
int closeqth(int set);
// Empties every cache slot of a set (after the set is closed).
void ndx_cache_forget_set(int set);
// addkey or deletekey on the index with that id; NDX_NUM_ERR for an unknown id.
int add_or_del(int id, const uint8_t* dref, const char* key, int add);
// The search engine's maker of an empty hit set (form list, sort flag, owner) -> id or -1; null
// until the search engine sets it.
typedef int (*TNewTh)(uint16_t flista, int sorted, uint16_t user);
extern TNewTh NewTh;
// Empties a hit set at once: the old id names a new empty hit set, the returned id the old
// contents (to be deleted later); -1 on failure.
int UresCsere(int id);

// ---- Connected-key indexes ---------------------------------------------------------------------
// Keys are (text, owner): the first 121 characters, a 0 and the owner's 6 bytes. A key group's
// first key leads: with postings it owns the list and the others hold copies of its reference.
// Group operations answer 0, errBadDbase when a page of the index was refused by its check (or
// could not be read: the database is damaged), else KEY_PROC_ERR.
#include <vector>
std::string connected_key(const char* text, const uint8_t* owner);
int it_caddkey(int id, const uint8_t* dref, const std::vector<std::string>& group);
int it_cdeletekey(int id, const uint8_t* dref, const std::vector<std::string>& group);
// old / new: null for none (an empty vector is an empty list).
int it_connkey(int id, const char* lead, const std::vector<std::string>* old,
               const std::vector<std::string>* neu, const uint8_t* owner);
int set_postlen(INDEXFILE* idx, const char* key, const uint8_t* head, int change);
