// Attaching a buffer to a handle; the owning holder.
#include "labint.h"

void SetMemRec(PMemRec mr, PDbRec DbRec) {
  if (!mr || !DbRec) return;
  mr->MaxSize = uint16_t(DbRec->CurrSize + DbRecStrSize(DbRec));
  mr->Modified = 0;
  mr->DbRec = DbRec;
  mr->RDesc = _Dbase_RtDesc(_Dbase_DfRt(_dbrec_file(DbRec)));
}

CAutoMr::CAutoMr(TDbRec* dbr, bool owned) : Mr(), OwnedMemRec(owned) {
  if (dbr) SetMemRec(&Mr, dbr);
}

CAutoMr::~CAutoMr() {
  if (Mr.DbRec && OwnedMemRec) FreeMemRec(&Mr);
}
