// The field-number list of a body.
#include "labint.h"

uint8_t* __GetFldNoArr(PMemRec mr) {
  if (!mr || !mr->DbRec) return nullptr;
  lab::Dir d = lab::DirOf(lab::Body(mr), lab::CurSize(mr));
  return d.b + d.listAt;
}
