// Field values as text: one field repetition of a record as a wide text, and the texts of what a
// FIELD_PATH addresses, as the server answers field queries.
//
// Results are 0 or a negated TErrorCode: -120 errFldName, -129 errFldType, -147 errRepRequired,
// -148 errOutOfRange, -149 errFldEmpty, -150 errQueryRecord, -221 errInvalidParameter.
// The password field (IsSecretField) always gives the text "<****>".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "fldpath.h"

// The field that supplied a text: (-1, -1) means the field's own text; otherwise a main field of
// the sub-record shown.
struct TRtFld {
  uint16_t Fld;
  TDB_rt Rt;
  TRtFld() : Fld(0xFFFF), Rt(-1) {}
  TRtFld(TDB_rt rt, unsigned fld) : Fld(uint16_t(fld)), Rt(rt) {}
  bool IsOwn() const { return Fld == 0xFFFF && Rt == -1; }
};

typedef std::vector<std::wstring> TStringArrayW;
typedef std::vector<TRtFld> TFields;

// The text of field Fld, repetition Rno (ignored for a non-repeated field): 0 with Value set, or
// -150 when the field or repetition is absent or its type has no text. A sub-record shows the
// first of its record type's main fields that it holds (MainFld names it); nesting deeper than
// 16 levels gives -150.
int GetFieldString(PMemRec MemRec, int Fld, int Rno, std::wstring& Value, TRtFld& MainFld);
// Clears Value (and MainFlds), then appends one text per addressed repetition. A path without
// components or deeper than five gives -221. Texts gathered before an error stay in Value.
int GetSubFieldString(PMemRec MemRec, const FIELD_PATH* Path, TStringArrayW& Value,
                      TFields* MainFlds);
int _GetSubField(PMemRec MemRec, const FIELD_PATH* Path, int ActDepth, TStringArrayW& Value,
                 TFields* MainFlds);
