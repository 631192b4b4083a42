// Request builders of the index and hit-set services: the find request with its keys, and the
// set-operation, duplicate, projection, limit, sort, new-set and index-information requests, plus
// the packed parameter block of a query run. Shared by the server's query runner (address 0) and
// the client (its own network address).
//
// Every builder has two forms: a layout form that returns the request body as bytes (from its
// code word on, exactly the layout's size) and a packet form that copies those bytes into a new
// packet of R_AllocPacket (packet.h; bodies shorter than 16 bytes are padded with zeros there).
//
// Errors: the find-request builder's `build` throws std::length_error for more than 255 keys or
// a body over 65000 bytes and std::bad_alloc when no packet can be had; every plain builder
// returns null (its layout form an empty vector) when it refuses or cannot allocate, and lets no
// exception out. `key_entry::set_dref` throws std::logic_error for an index that takes no
// reference.
//
// Index kinds (which keys are references): an index number from the description's first index
// id up to that plus its index count, and below the first hit set (1152, SPECNDX_ID), is "indexed";
// an indexed index whose keys are DREF_FLD is a reference index; one with NDX_kapcsolodo in its
// status is a connected index. The description is the one installed with
// find_key_rec::UseDescription, else the process's DbaseInfo; without one no index is indexed.
//
// Key texts are in the own character set, except a reference key: the byte 0x0F (FK_DREF_MARK)
// followed by the reference's plain ASCII text ("a2"), the one form that the compiled question,
// the query runner, this builder and the key search all write and read.
//
// Layout of the find request (srchpck.h, TFindKeyRec), one example: an AND search on index 50
// for the own-set text "ab" with the defaults:
//   01 03 00 00 | ff 11 | 04 00 | ff ff | 01 | 01 | ff ff | 00 00 00 00 | 00 00 00 00 |
//   Code 769      FormaList LockReq MaxNum  Num  NeedTh ResTh  Ptr           Ptr2
//   ff 00 .. 00 (38 bytes: no data file, 255 ends the list) | 19 00 | 32 00 | 50 52 00
//   Dfile                                                    KeyNum  IndexFile  the key
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "packet.h"
#include "qvcdref.h"
#include "qvdefs.h"
#include "qvunicode.h"

struct rpThProj;    // thproj.h
struct QRunParams;  // the block head of srchpck.h / kerkerd.h

namespace find_key_rec {

namespace flags {
enum SearchType : uint8_t { And = 0, Or = 1, CountAnd = 2, CountOr = 3 };
}

// Request codes of the find request, by search type.
enum : uint16_t { FK_AND = 769, FK_OR = 773, FK_COUNT_AND = 787, FK_COUNT_OR = 788 };
enum : uint16_t {
  FK_DEFAULT_MAXNUM = 0xFFFF,
  FK_DEFAULT_KEYNUM = 25,
  FK_DEFAULT_FLIST = 0x11FF
};  // rfTHONLY_BIT | rfNO_NEED
enum : unsigned { FK_MAX_KEYS = 255, FK_DFILES = 38 };
// The own set's special codes (qvunicode.h) under the names of the find request: the truncation
// mark, the interval mark and the mark of a reference key.
enum : uint8_t { FK_TRUNC_CH = CSONK_CH, FK_INTV_CH = INTV_CH, FK_DREF_MARK = SDREF_BEGIN_CH };

// The description the index kinds are read from (null: the process's DbaseInfo).
void UseDescription(const TDbaseInfo* d);
const TDbaseInfo* Description();

// Index kinds of an index number (see the head comment).
bool IsIndexed(int index);
bool IsDrefIndex(int index);
bool IsConnectedIndex(int index);

// One key of a find request.
class key_entry {
 public:
  key_entry();
  key_entry(int index, const std::string& key);

  // -1 clears Index and Trunc; else Index = the low 15 bits and Trunc = bit 15.
  void set_index(int index);
  // Index with bit 15 set when Trunc: the word of the request's index list.
  uint16_t get_index_entry() const;

  // The text as it is, not a reference.
  void set_string_raw(const std::string& text);
  // set_string_raw, then check_dref_key; when the key did not become a reference,
  // transform_string_key.
  void set_string(const std::string& text);
  // True when the key became a reference (see the implementation for the rules).
  bool check_dref_key();
  // The user's search-text conventions: spaces trimmed, ",text," unwrapped, '(' as truncation
  // and pattern mark, ";;" as the interval separator.
  void transform_string_key();
  // The key as a record reference; throws std::logic_error for an indexed index that is neither
  // a reference nor a connected index.
  void set_dref(const CDref& dref);

  // Size and bytes of the key in the request.
  size_t key_size() const;
  size_t output(uint8_t* buf) const;

  int16_t Index = -1;
  bool Trunc = false;
  std::string Key;
  CDref Dref;
  bool IsDref = false;

 private:
  friend class find_key_rec_builder;
  bool ref_key() const;  // written as six bytes
  // The text given to set_string and the index word given last, so that push_back can cut a
  // repeated-field key into keys made as key_entry(index, piece) would make them.
  std::string source_;
  int index_word_ = -1;
  bool has_source_ = false;
};

class find_key_rec_builder {
 public:
  explicit find_key_rec_builder(size_t n = 0, flags::SearchType type = flags::And);

  find_key_rec_builder& set_type(flags::SearchType t) {
    _Type = t;
    return *this;
  }
  find_key_rec_builder& set_needth(int v) {
    _NeedTh = v;
    return *this;
  }
  find_key_rec_builder& set_keynum(uint16_t v) {
    _KeyNum = v;
    return *this;
  }
  find_key_rec_builder& set_maxnum(uint16_t v) {
    _MaxNum = v;
    return *this;
  }
  find_key_rec_builder& set_lock(uint16_t v) {
    _Lock = v;
    return *this;
  }
  find_key_rec_builder& set_flist(uint16_t v) {
    _FormaLista = v;
    return *this;
  }

  // Adds a data file unless it is 0xFF.
  find_key_rec_builder& filter(unsigned df);
  find_key_rec_builder& filter(const uint8_t* dfs, size_t n);

  // A key holding FIELD_REP_CH is cut there; each non-empty piece becomes its own key on the
  // same index. Other keys are appended as they are.
  find_key_rec_builder& push_back(const key_entry& e);
  void resize(size_t n);

  // The request body (throws std::length_error, see the head comment).
  std::vector<uint8_t> bytes() const;
  // The request as a packet from `Addr` (throws std::length_error or std::bad_alloc).
  PPacket build(ADDRESS Addr) const;

  flags::SearchType _Type;
  std::vector<key_entry> _Pars;
  std::set<uint8_t> _Dfs;
  uint16_t _MaxNum = FK_DEFAULT_MAXNUM;
  uint16_t _KeyNum = FK_DEFAULT_KEYNUM;
  int _NeedTh = 1;
  uint16_t _FormaLista = FK_DEFAULT_FLIST;
  uint16_t _Lock = NO_LOCK_REQ;
};

}  // namespace find_key_rec

// ---- Plain builders: layout form (empty on refusal) and packet form (null) ------------------

// The builder _Build_FindKeyRec2 builds: `And` 0 an OR search, any other an AND search; with
// 0x10 added a count (CountAnd when other bits are set, CountOr for 0x10 alone). Key i goes on
// index i through push_back. Throws what push_back throws.
find_key_rec::find_key_rec_builder FindKeyRec2Builder(int num, const int* index,
                                                      const char* const* key, uint16_t MaxNum,
                                                      uint16_t KeyNum, int NeedTh,
                                                      uint16_t FormaList, int And, int DfNum,
                                                      const uint8_t* dfiles, uint16_t lock);
std::vector<uint8_t> Layout_FindKeyRec2(int num, const int* index, const char* const* key,
                                        uint16_t MaxNum, uint16_t KeyNum, int NeedTh,
                                        uint16_t FormaList, int And, int DfNum,
                                        const uint8_t* dfiles, uint16_t lock);
PPacket _Build_FindKeyRec2(ADDRESS address, int num, const int* index, const char* const* key,
                           uint16_t MaxNum, uint16_t KeyNum, int NeedTh, uint16_t FormaList,
                           int And, int DfNum, const uint8_t* dfiles, uint16_t lock);

std::vector<uint8_t> Layout_IdxGetInfo(int16_t Index);
PPacket _Build_IdxGetInfo(ADDRESS address, int16_t Index);

std::vector<uint8_t> Layout_ThThOp(uint16_t Th1, uint16_t Th2, uint16_t op, uint16_t fl);
PPacket _Build_ThThOp(ADDRESS address, uint16_t Th1, uint16_t Th2, uint16_t op, uint16_t fl);

std::vector<uint8_t> Layout_DupTh(uint16_t Th1);
PPacket _Build_DupTh(ADDRESS address, uint16_t Th1);

// The caller's key text is never written. A null key is empty.
std::vector<uint8_t> Layout_ThProj(const rpThProj* pd, const char* key);
PPacket _Build_ThProj(ADDRESS address, const rpThProj* pd, const char* key);

// More than 255 data files are refused.
std::vector<uint8_t> Layout_ThLimit(uint16_t Th, uint8_t mode, int num, const int16_t* dfs,
                                    uint16_t fl);
PPacket _Build_ThLimit(ADDRESS address, uint16_t Th, uint8_t mode, int num, const int16_t* dfs,
                       uint16_t fl);

// A null dref sends the null reference.
std::vector<uint8_t> Layout_ThSort(uint16_t ThNum, uint16_t fl, const TDref* dref);
PPacket _Build_ThSort(ADDRESS address, uint16_t ThNum, uint16_t fl, const TDref* dref);

// More references than a 65000-byte body holds are refused.
std::vector<uint8_t> Layout_ThNew(int num, const TDref* drefs, uint16_t fl);
PPacket _Build_ThNew(ADDRESS address, int num, const TDref* drefs, uint16_t fl);

// The parameter block of a query run (srchpck.h QRunParams and its texts), or null / empty when
// n is 0, params is null, or the block would pass 65000 bytes. A null string counts as empty.
std::vector<uint8_t> Layout_QRunParams(int n, const char* const* params);
QRunParams* QRunPackParams(int n, const char* const* params);
// Frees a block of QRunPackParams.
void QRunFreeParams(QRunParams* p);
