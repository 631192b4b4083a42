// Creating and duplicating record buffers; unique numbers for unsaved records.
#include <cstring>

#include "labint.h"
#include "packet.h"

// Allocates record buffers as packets and fills in their headers. NewMemRec goes through
// _NewMemSizedRec, which checks the data file and sets RDesc, and then through _NewRec;
// NewEmptyRec calls _NewRec directly. New buffers are numbered from the shared counter g_uniq,
// while DupDbRec copies a buffer with its reference unchanged.
static const char kUnit[] = "lab/lr_new";

int CriticalLabError = 0;
static unsigned g_uniq = 1;

void LabResetState() {
  CriticalLabError = 0;
  g_uniq = 1;
}

unsigned LabGetNextUniq() {
  ++g_uniq;
  // From 0xFFFE the step gives 0xFFFF, so a second one moves on to 0x10000; UniqNum keeps only the
  // low 16 bits, here 0.
  if ((g_uniq & 0xFFFF) == 0xFFFF) ++g_uniq;  // 0xFFFF marks a sub-record reference
  return g_uniq;
}

int _NewRec(PMemRec mr, TDB_df Df, unsigned size) {
  if (!mr) return 0;
  unsigned uniq = LabGetNextUniq();
  if (size > DBREC_MAX_LEN - DBREC_HDR_SIZE - EMPTY_BODY_SIZE) return 0;
  PDbRec dr = reinterpret_cast<PDbRec>(_AllocPacket(size + DBREC_HDR_SIZE + EMPTY_BODY_SIZE));
  if (!dr) return 0;
  // Only the header and the first EMPTY_BODY_SIZE bytes are cleared; the rest of the body is not
  // touched here.
  std::memset(dr, 0, DBREC_HDR_SIZE + EMPTY_BODY_SIZE);
  dr->CurrSize = uint16_t(size);
  dr->LockReq = 0;
  dr->LockRes = 0;
  dr->ThNum = 0xFFFF;
  dr->Empty = 0;
  dr->Bits = uint16_t(dr->Bits & ~CONTAINS_RECSTR);
  TDref d;
  std::memset(&d, 0, sizeof d);
  MakeNullDref(&d);
  d.UniqNum = uint16_t(uniq);
  d.RecId.Dfile = uint8_t(Df);
  dr->Dref = d;
  mr->DbRec = dr;
  mr->MaxSize = uint16_t(size);
  mr->Modified = 0;
  return 1;
}

int _NewMemSizedRec(PMemRec mr, TDB_df Df, unsigned size) {
  // The data files are DfOff .. DfOff + DfNum - 1; the one past the end has no record type.
  if (!Dbase_IsDf(DbaseInfo, Df)) {
    LAB_MISUSE(unsigned(Df) + labBadDfBase, true);
    return 0;
  }
  if (!mr) return 0;
  PRecTypeDesc desc = _Dbase_RtDesc(_Dbase_DfRt(Df));
  if (!_NewRec(mr, Df, size)) return 0;
  mr->RDesc = desc;
  return 1;
}

int NewMemRec(PMemRec mr, TDB_df Df) {
  if (!_NewMemSizedRec(mr, Df, NEW_REC_ROOM)) return 0;
  // MaxSize stays at NEW_REC_ROOM, so the record starts empty with room to grow.
  mr->DbRec->CurrSize = EMPTY_BODY_SIZE;
  return 1;
}

int NewEmptyRec(PMemRec mr, TDB_df Df) { return _NewRec(mr, Df, EMPTY_BODY_SIZE); }

PDbRec DupDbRec(const TDbRec* dr) {
  if (!dr) return nullptr;
  unsigned rs = DbRecStrSize(dr);
  unsigned len = DBREC_SIZE(dr) + rs;
  PDbRec copy = reinterpret_cast<PDbRec>(_AllocPacket(len));
  if (!copy) return nullptr;
  std::memcpy(copy, dr, len);
  // A record string holding no more than its terminator counts as none, so the copy drops the
  // flag.
  if ((copy->Bits & CONTAINS_RECSTR) && (rs <= 1 || REC_ADDR(copy)[copy->CurrSize] == 0))
    copy->Bits = uint16_t(copy->Bits & ~CONTAINS_RECSTR);
  return copy;
}
