// Which field numbers a record may hold.
#include "labint.h"

static bool InRange(PRecTypeDesc desc, unsigned Fnum) {
  if (!desc) return false;
  if (Fnum >= SYS_fldmin && Fnum <= 17) return true;  // the range every record type shares
  return Fnum >= desc->FldOff && Fnum - desc->FldOff < desc->FldNum;
}

bool ExistDbaseField(TDB_rt rt, unsigned Fnum) { return InRange(_Dbase_RtDesc(rt), Fnum); }

bool ExistMemRecField(const TMemRec* MemRec, unsigned Fnum) {
  return MemRec && InRange(MemRec->RDesc, Fnum);
}
