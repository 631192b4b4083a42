// Records in memory and field access.
//
// A record buffer (TDbRec) is a packet of the packet memory: a 30-byte header followed by the
// stored record body and, with CONTAINS_RECSTR, a NUL-terminated record string. The body is byte
// for byte what a data-set file stores and what a record answer carries:
//
//   0        Tmp       not interpreted here; 0 in a new record
//   1        FldNum    number of fields present
//   2        FixNum    number of fields in the fixed part (<= FldNum)
//   3        Ptrs      P u16 offset slots, P = FldNum - FixNum - 1 when FldNum > FixNum, else 0
//   3+2P     list      FldNum field numbers, in field-index order
//   D        data      fixed part (newest field first), then variable part
//
// Fixed fields (non-repeated, fixed size) sit at D plus the element sizes of the fixed fields in
// front of them; the first variable field follows the fixed part; every later variable field's
// offset is in a slot. Repeated fields start with a count (one byte 1-255, or 0 and a u16), fixed
// elements follow back to back, variable elements after count-1 u16 relative offsets.
//
// Example: a body with a byte field 17 (= 9), an integer field 18 (= 0x1234), a string field 28
// ("ab") and a buffer field 29 (AA BB), 17 bytes:
//   0   00                 Tmp
//   1   04                 FldNum: 4 fields
//   2   02                 FixNum: 2 of them fixed
//   3   0F 00              slot of the second variable field (29): offset 15 in the body
//   5   11 12 1C 1D        field numbers 17, 18, 28, 29
//   9   09                 field 17 (fixed, the newest fixed field first)
//   10  34 12              field 18 (fixed)
//   12  61 62 00           field 28: the first variable field follows the fixed part
//   15  AA BB              field 29, at its slot's offset; it ends where the body ends
//
// Results of the field functions: getters give the value, or 0 / NULL when the field is absent
// or of another type; setters 1 changed, -1 unchanged, 0 failure; deleters 1 deleted, -1 absent.
// A failing call leaves the record byte for byte as it was. Misuse prints the consistency report
// (brkLABERROR and a misuse code) and mostly sets CriticalLabError.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbdesc.h"
#include "dref.h"
#include "linwapi.h"
#include "pckcodes.h"
#include "qvdefs.h"

// ---- The record buffer ------------------------------------------------------------------------
typedef uint16_t TDbRecBit;
enum : TDbRecBit { CONTAINS_RECSTR = 0x40, PREPROCESSED_REC = 0x80 };

typedef uint16_t TThComms;
enum : TThComms {
  TH_FIRST = 1,
  TH_LAST = 2,
  TH_PREV = 4,
  TH_NEXT = 8,
  TH_SINGLE = 16,
  TH_CURR = 32
};

struct __attribute__((packed)) TDbRec {
  uint16_t Code;      // 0: packet code; 0 in a buffer made here, 0x8200 in a record answer
  uint16_t ReqComm;   // 2: request answered
  uint16_t CurrSize;  // 4: body size
  TDref Dref;         // 6: the record's reference; Dfile (offset 9) is its data file
  uint16_t LockRes;   // 12: TErrorCode of the lock request
  uint16_t LockReq;   // 14: TLockType asked for
  uint16_t Bits;      // 16: TDbRecBit
  uint32_t Empty;     // 18
  uint16_t ThNum;     // 22: hit set the record was fetched through; 0xFFFF none
  uint32_t ThSize;    // 24
  uint16_t ThComms;   // 28
};
static_assert(sizeof(TDbRec) == 30, "TDbRec header is 30 bytes");
static_assert(offsetof(TDbRec, CurrSize) == 4 && offsetof(TDbRec, Dref) == 6 &&
                  offsetof(TDbRec, LockRes) == 12 && offsetof(TDbRec, Bits) == 16 &&
                  offsetof(TDbRec, Empty) == 18 && offsetof(TDbRec, ThNum) == 22 &&
                  offsetof(TDbRec, ThSize) == 24 && offsetof(TDbRec, ThComms) == 28,
              "TDbRec offsets");
typedef TDbRec* PDbRec;

// The fixed start of a body; the rest is reached through the functions below.
struct __attribute__((packed)) TRawDbRec {
  uint8_t Tmp;
  uint8_t FldNum;
  uint8_t FixNum;
};
static_assert(sizeof(TRawDbRec) == 3, "TRawDbRec head is 3 bytes");
typedef TRawDbRec* PRawDbRec;
typedef uint16_t Optr;  // an offset slot

enum : unsigned {
  DBREC_HDR_SIZE = 30,
  EMPTY_BODY_SIZE = 3,
  DBREC_MAX_LEN = 65000,  // a record buffer is a packet: header + body + record string
  NEW_REC_ROOM = 34,
};

inline uint8_t* REC_ADDR(PDbRec dr) { return reinterpret_cast<uint8_t*>(dr) + DBREC_HDR_SIZE; }
inline const uint8_t* REC_ADDR(const TDbRec* dr) {
  return reinterpret_cast<const uint8_t*>(dr) + DBREC_HDR_SIZE;
}
inline unsigned DBREC_SIZE(const TDbRec* dr) { return unsigned(dr->CurrSize) + DBREC_HDR_SIZE; }

// ---- The record handle ------------------------------------------------------------------------
struct _tmr_ {
  uint16_t MaxSize = 0;          // room after the header for body and record string
  PDbRec DbRec = nullptr;        // owned buffer; NULL when empty
  PRecTypeDesc RDesc = nullptr;  // descriptor of the record's record type, or NULL
  int16_t Modified = 0;          // change mark of the layers above
};
typedef _tmr_ TMemRec;
// (PMemRec is declared in dbdesc.h.)

// Owning holder: frees the buffer when it dies (unless made with owned = false).
class CAutoMr : linwapi::noncopiable {
 public:
  TMemRec Mr;
  bool OwnedMemRec;
  explicit CAutoMr(TDbRec* dbr = nullptr, bool owned = true);
  ~CAutoMr();
  PMemRec operator&() { return &Mr; }
};

// ---- Globals ----------------------------------------------------------------------------------
// Code of the last misuse detected by the record layer; 0 when none. The server polls it.
extern int CriticalLabError;
// Resets CriticalLabError and the unique-number counter (tests).
void LabResetState();

// ---- Records in memory ------------------------------------------------------------------------
int NewMemRec(PMemRec mr, TDB_df Df);
int _NewMemSizedRec(PMemRec mr, TDB_df Df, unsigned size);
int NewEmptyRec(PMemRec mr, TDB_df Df);
int _NewRec(PMemRec mr, TDB_df Df, unsigned size);
PDbRec DupDbRec(const TDbRec* dr);
void SetMemRec(PMemRec mr, PDbRec DbRec);
void FreeMemRec(PMemRec mr);
void FreeDbRec(PDbRec dr);
unsigned LabGetNextUniq();
uint8_t* __GetFldNoArr(PMemRec mr);
int __ResizeMemRec(PMemRec mr, unsigned size);

// Bytes of the record string with its NUL (0 without CONTAINS_RECSTR).
unsigned DbRecStrSize(const TDbRec* dr);

// ---- Record accessors -------------------------------------------------------------------------
TDref* _dbrec_dref(PDbRec dr);
TDref* _memrec_dref(PMemRec mr);
uint8_t _dbrec_file(const TDbRec* dr);
uint8_t _memrec_file(const TMemRec* mr);
void _set_dbrec_file(PDbRec dr, unsigned x);
uint8_t _dref_file(const TDref* d);
void _set_dref_file(TDref* d, unsigned x);
uint8_t _dbrec_rt(const TDbRec* dr);
uint8_t _memrec_rt(const TMemRec* mr);
uint8_t _dref_rt(const TDref* d);
bool _is_sub_dref(const TDref* d);
// Field type of field Fld of the handle's record (0xFFFF for a NULL handle or unknown).
TFieldType FLD_TYPE(const TMemRec* Mr, unsigned Fld);

// ---- Field existence --------------------------------------------------------------------------
bool ExistDbaseField(TDB_rt rt, unsigned Fnum);
bool ExistMemRecField(const TMemRec* MemRec, unsigned Fnum);

// ---- Getters ----------------------------------------------------------------------------------
void* GetFldAddr(PMemRec MemRec, unsigned Fnum);
void* GetFldAddrR(PMemRec MemRec, unsigned Fnum, unsigned N);
unsigned GetFldSize(PMemRec MemRec, unsigned Fnum);
unsigned GetFldSizeR(PMemRec MemRec, unsigned Fnum, unsigned N);
void* GetAddrSizeR(PMemRec MemRec, unsigned Fnum, unsigned N, unsigned* pSize);
unsigned GetRepNum(PMemRec MemRec, unsigned Fnum);
int GetInt(PMemRec MemRec, unsigned Fnum);
unsigned GetWord(PMemRec MemRec, unsigned Fnum);
int GetIntR(PMemRec MemRec, unsigned Fnum, unsigned N);
unsigned GetWordR(PMemRec MemRec, unsigned Fnum, unsigned N);
unsigned GetByte(PMemRec MemRec, unsigned Fnum);
unsigned GetByteR(PMemRec MemRec, unsigned Fnum, unsigned N);
int32_t GetLong(PMemRec MemRec, unsigned Fnum);
int32_t GetLongR(PMemRec MemRec, unsigned Fnum, unsigned N);
double GetFloat(PMemRec MemRec, unsigned Fnum);
double GetUFloat(PMemRec MemRec, unsigned Fnum);
int GetSubR(PMemRec MemRec, unsigned Fnum, unsigned N, PMemRec SubMemRec);
int InDrefR(PMemRec MemRec, unsigned Fnum, const TDref* dref);

// A walk over the repetitions of one field, the field found once (a loop over GetAddrSizeR finds
// the field again for every repetition): NextRep gives repetition 0, 1, ... with the address and
// size GetAddrSizeR gives for N = 0, 1, ..., and null from the first N for which GetAddrSizeR
// gives null (a field that does not repeat has repetition 0 only). The walk reads the record's
// body as it was at StartRepWalk: no setter may run on the record during it.
struct TRepWalk {
  const uint8_t* field = nullptr;  // the field's bytes; null: the walk is over
  unsigned size = 0;               // the field's size
  TFieldType type = 0xFFFF;        // FLD_TYPE of the field, when the walk gives a repetition
  unsigned kind = 0;               // 0 one value, 1 fixed-size elements, 2 variable elements
  unsigned count = 0, clen = 0;    // repetitions and the length of their count
  unsigned elem = 0;               // element size (fixed elements) or where the values start
  unsigned next = 0;               // the repetition NextRep gives next
};
void StartRepWalk(PMemRec MemRec, unsigned Fnum, TRepWalk* w);
// The field numbers the record's body lists, as bits (field f: bit f % 64 of set[f / 64]): the
// fields __GetIndex finds; all clear without a record.
void GetFieldSet(PMemRec MemRec, uint64_t set[4]);
void* NextRep(TRepWalk* w, unsigned* pSize);

// ---- Setters ----------------------------------------------------------------------------------
int ModByte(PMemRec MemRec, unsigned Fnum, char val);
int ModByteR(PMemRec MemRec, unsigned Fnum, unsigned N, char val);
int ModInt(PMemRec MemRec, unsigned Fnum, int val);
int ModWord(PMemRec MemRec, unsigned Fnum, unsigned val);
int ModIntR(PMemRec MemRec, unsigned Fnum, unsigned N, int val);
int ModWordR(PMemRec MemRec, unsigned Fnum, unsigned N, unsigned val);
int ModLong(PMemRec MemRec, unsigned Fnum, int32_t val);
int ModLongR(PMemRec MemRec, unsigned Fnum, unsigned N, int32_t val);
int ModDref(PMemRec MemRec, unsigned Fnum, const void* dref);
int ModDrefR(PMemRec MemRec, unsigned Fnum, unsigned N, const void* dref);
int ModCstr(PMemRec MemRec, unsigned Fnum, const char* str);
int ModCstrR(PMemRec MemRec, unsigned Fnum, unsigned N, const char* str);
int _ModFixAll(PMemRec MemRec, unsigned Fnum, unsigned Size, const void* Array);
int _ModFixAllR(PMemRec MemRec, unsigned Fnum, unsigned No, unsigned Size, const void* Array);
int ModVarBuff(PMemRec MemRec, unsigned Fnum, unsigned Size, const void* buff);
int ModVarBuffR(PMemRec MemRec, unsigned Fnum, unsigned N, unsigned Size, const void* Addr);
int ModSubR(PMemRec MemRec, unsigned Fnum, unsigned N, PMemRec Sub);

// ---- Deleters ---------------------------------------------------------------------------------
int DelFld(PMemRec MemRec, unsigned Fnum);
int DelFldR(PMemRec MemRec, unsigned Fnum, unsigned N);

// ---- Directory routines -----------------------------------------------------------------------
int __GetIndex(PMemRec mr, unsigned Fnum);
unsigned __GetIndexOffs(PMemRec mr, unsigned index);
unsigned _GetOffs(PMemRec mr, unsigned Fnum);
unsigned _GetFixOffsR(PMemRec mr, unsigned Fnum, unsigned N, unsigned Size);
unsigned _GetVarOffsR(PMemRec mr, unsigned Fnum, unsigned N);
unsigned __GetNewOffs(PMemRec mr, unsigned Fnum, unsigned size, int fix);
unsigned __GetNewRepOffs(PMemRec mr, unsigned Fnum, unsigned N, unsigned Size, int* newfld);
int __MakeRoomAt(PMemRec mr, unsigned Fnum, unsigned Offs, int Diff);
void __CorrPtrs(uint8_t* Ptrs, unsigned PtrNum, unsigned LimIdx, int PreCorr, int PostCorr);

// Misuse codes of the record layer (the second code of the report).
enum : unsigned {
  labBadField = 1,
  labModByte = 2,
  labModCstr = 3,
  labModCstrR = 5,
  labModDref = 6,
  labModDrefR = 9,
  labModFixAll = 0x10,
  labModInt = 0x11,
  labModIntR = 0x12,
  labModLong = 0x13,
  labModLongR = 0x14,
  labModSubR = 0x16,
  labModVarBuff = 0x17,
  labModVarBuffR = 0x18,
  labSrcInRec = 0x20,
  labVarRNewFld = 0x48,
  labSubRecStr = 0x116,
  labSubEmpty = 0x216,
  labIdxNoDesc = 0x10,
  labIdxNoRec = 0x11,
  labBadDfBase = 0x1000,
};
