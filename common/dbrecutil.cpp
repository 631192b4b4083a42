// Record accessors: the reference, data file and record type of a record buffer or handle, and
// the field type of a handle's field.
#include "labrec.h"

TDref* _dbrec_dref(PDbRec dr) { return dr ? &dr->Dref : nullptr; }

TDref* _memrec_dref(PMemRec mr) { return mr && mr->DbRec ? &mr->DbRec->Dref : nullptr; }

uint8_t _dref_file(const TDref* d) { return d ? uint8_t(d->RecId.Dfile) : 0xFF; }

void _set_dref_file(TDref* d, unsigned x) {
  if (d) d->RecId.Dfile = uint8_t(x);
}

uint8_t _dbrec_file(const TDbRec* dr) { return dr ? uint8_t(dr->Dref.RecId.Dfile) : 0xFF; }

uint8_t _memrec_file(const TMemRec* mr) { return mr ? _dbrec_file(mr->DbRec) : 0xFF; }

void _set_dbrec_file(PDbRec dr, unsigned x) {
  if (dr) dr->Dref.RecId.Dfile = uint8_t(x);
}

uint8_t _dref_rt(const TDref* d) { return d ? _Dbase_DfRt(_dref_file(d)) : 0xFF; }

uint8_t _dbrec_rt(const TDbRec* dr) { return dr ? _Dbase_DfRt(_dbrec_file(dr)) : 0xFF; }

uint8_t _memrec_rt(const TMemRec* mr) { return mr ? _dbrec_rt(mr->DbRec) : 0xFF; }

bool _is_sub_dref(const TDref* d) { return d && d->UniqNum == 0xFFFF; }

TFieldType FLD_TYPE(const TMemRec* Mr, unsigned Fld) {
  return Mr ? DESC_FLD_TYPE(Mr->RDesc, Fld) : TFieldType(0xFFFF);
}
