// Field values as text. See fldget.h.
//
// Paths come from clients: no walker indexes past five components, and every repetition is
// located through the record layer's checked getters.
#include "fldget.h"

#include <cstdio>
#include <cstring>

#include "labrec.h"
#include "qvdate.h"
#include "qvunicode.h"

namespace {

// Error codes are returned negated, so callers test for a result below 0 and keep 0 for success.
int Err(TErrorCode e) { return -int(e); }

enum : unsigned { kMaxSubDepth = 16 };  // the record check's nesting limit

std::wstring Num(const char* fmt, long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return IsoToUnicode(buf);
}

// The attribute text: the names of the set named bits in bit order, then the unnamed rest.
std::wstring AttrText(TFieldType t, unsigned v) {
  const std::vector<const char*>* list = Dbase_AttrList(DbaseInfo, int(FldTypeParam(t)));
  if (!list) return Num("%lld", v);
  unsigned count = list->size() < 16 ? unsigned(list->size()) : 16u;
  std::string text;
  unsigned rest = v;
  for (unsigned k = 0; k < count; ++k) {
    // A set bit without a name stays in rest. With a name "A" for bit 0 only, the value 5 gives
    // "A|0004"; the value 0 gives an empty text.
    if (!(v & (1u << k)) || !(*list)[k]) continue;
    if (!text.empty()) text += '|';
    text += (*list)[k];
    rest &= ~(1u << k);
  }
  if (rest) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x", rest);
    if (!text.empty()) text += '|';
    text += buf;
  }
  return IsoToUnicode(text);
}

std::wstring CodedText(TFieldType t, unsigned v) {
  const std::vector<const char*>* list = Dbase_CodeList(DbaseInfo, int(FldTypeParam(t)));
  // The value is the index into the list. A value past its end, or one whose entry is null, is
  // shown as its decimal number instead.
  if (list && v < list->size() && (*list)[v]) return IsoToUnicode((*list)[v]);
  return Num("%lld", v);
}

bool Held(PMemRec mr, unsigned fld) { return __GetIndex(mr, fld) >= 0; }

// Whether field fld (repetition rno of a repeated field) is present in the record.
bool Present(PMemRec mr, unsigned fld, TFieldType t, int rno) {
  // For a plain field rno is ignored; for a repeated one a negative rno counts as not present,
  // which keeps the later cast to unsigned in range.
  if (!Held(mr, fld)) return false;
  if (!IsRepeatedType(t)) return true;
  return rno >= 0 && unsigned(rno) < GetRepNum(mr, fld);
}

// Gives the text of one field. For a sub-record it calls itself on a main field one level down;
// MainFld is set only in that case and otherwise keeps the caller's value.
int FieldString(PMemRec mr, int Fld, int Rno, std::wstring& Value, TRtFld& MainFld,
                unsigned level) {
  Value.clear();
  if (!mr || !mr->DbRec || Fld <= 0 || Fld > 0xFE) return Err(errQueryRecord);
  unsigned f = unsigned(Fld);
  TFieldType t = FLD_TYPE(mr, f);
  if (t == 0xFFFF) return Err(errQueryRecord);
  // This test stands before the presence test, so a secret field gives the same mask and a success
  // result whether or not the record holds it.
  if (IsSecretField(TDB_rt(_memrec_rt(mr)), f)) {
    Value = L"<****>";
    return 0;
  }
  if (!Present(mr, f, t, Rno)) return Err(errQueryRecord);
  unsigned n = unsigned(Rno);
  bool rep = IsRepeatedType(t);
  switch (t) {
    // The cast makes the byte signed: a stored 0xFF is shown as -1.
    case CHAR_FLD: Value = Num("%lld", int8_t(GetByte(mr, f))); return 0;
    case BYTE_FLD: Value = Num("%lld", GetByte(mr, f)); return 0;
    case REP_BYTE_FLD: Value = Num("%lld", GetByteR(mr, f, n)); return 0;
    case INT_FLD: Value = Num("%lld", GetInt(mr, f)); return 0;
    case REP_INT_FLD: Value = Num("%lld", GetIntR(mr, f, n)); return 0;
    case WORD_FLD: Value = Num("%lld", GetWord(mr, f)); return 0;
    case REP_WORD_FLD: Value = Num("%lld", GetWordR(mr, f, n)); return 0;
    case LONG_FLD: Value = Num("%lld", GetLong(mr, f)); return 0;
    case REP_LONG_FLD: Value = Num("%lld", GetLongR(mr, f, n)); return 0;
    case DATE_FLD:
    case REP_DATE_FLD: {
      TDate day = rep ? GetLongR(mr, f, n) : GetLong(mr, f);
      // Day 0 counts as no date and is an error rather than a text.
      if (day == 0) return Err(errQueryRecord);
      DATETOSTRCTX ctx;
      Value = IsoToUnicode(DateToStr_r(day, &ctx));
      return 0;
    }
    case DREF_FLD:
    case REP_DREF_FLD: {
      unsigned size = 0;
      const void* a;
      if (rep) {
        a = GetAddrSizeR(mr, f, n, &size);
      } else {
        a = GetFldAddr(mr, f);
        size = GetFldSize(mr, f);
      }
      // The size must match exactly before the copy, or memcpy would read past a shorter stored
      // value.
      if (!a || size != sizeof(TDref)) return Err(errQueryRecord);
      TDref d;
      std::memcpy(&d, a, sizeof d);
      DREFTOSTRCTX ctx;
      Value = IsoToUnicode(DrefToStr_r(&d, &ctx));
      return 0;
    }
    case CSTR_FLD:
    case REP_CSTR_FLD: {
      unsigned size = 0;
      const char* a;
      if (rep) {
        a = static_cast<const char*>(GetAddrSizeR(mr, f, n, &size));
      } else {
        a = static_cast<const char*>(GetFldAddr(mr, f));
        size = GetFldSize(mr, f);
      }
      if (!a) return Err(errQueryRecord);
      // strnlen stops at the stored size, so a string held without its terminating zero is not
      // read past its end.
      Value = VarkonaToUnicode(a, unsigned(strnlen(a, size)));
      return 0;
    }
    default: break;
  }
  // Attribute, coded and sub-record types carry a parameter inside the type value, so they are
  // recognised by predicates and not by switch cases.
  if (IsAttrType(t)) {
    Value = AttrText(t, GetWord(mr, f));
    return 0;
  }
  if (IsCodedType(t)) {
    Value = CodedText(t, GetByte(mr, f));
    return 0;
  }
  if (IsRepSubType(t)) {
    if (level >= kMaxSubDepth || !Dbase_IsDf(DbaseInfo, int(FldTypeParam(t))))
      return Err(errQueryRecord);
    TMemRec sub;
    if (!GetSubR(mr, f, n, &sub)) return Err(errQueryRecord);
    TDB_rt srt = TDB_rt(_Dbase_DfRt(TDB_df(FldTypeParam(t))));
    const uint8_t* mains = Dbase_RtMainFlds(srt);
    int res = 0;
    // The first main field that the sub-record holds decides the result, even when its text fails,
    // because of the break. If none is held, the result is 0 with an empty Value.
    for (unsigned i = 0; mains && i < 3; ++i) {
      unsigned m = mains[i];
      if (m == 0 || m == 0xFF || !Dbase_CheckRtFld(srt, m) || !Held(&sub, m)) continue;
      TRtFld inner;
      res = FieldString(&sub, int(m), 0, Value, inner, level + 1);
      // MainFld names the field at this level; what a deeper sub-record reported in inner is
      // dropped.
      if (res == 0) MainFld = TRtFld(srt, m);
      break;
    }
    FreeMemRec(&sub);
    return res;
  }
  return Err(errQueryRecord);
}

}  // namespace

int GetFieldString(PMemRec MemRec, int Fld, int Rno, std::wstring& Value, TRtFld& MainFld) {
  return FieldString(MemRec, Fld, Rno, Value, MainFld, 0);
}

// Handles the component at ActDepth and calls itself on the sub-record for the next one. Texts are
// appended to Value, so clearing it is left to the caller.
int _GetSubField(PMemRec MemRec, const FIELD_PATH* Path, int ActDepth, TStringArrayW& Value,
                 TFields* MainFlds) {
  if (!MemRec || !MemRec->DbRec || !FieldPathDepthOk(Path) || ActDepth < 0 ||
      ActDepth >= int(Path->Depth))
    return Err(errInvalidParameter);
  unsigned f = Path->FLDS[ActDepth];
  int r = Path->RNOS[ActDepth];
  TFieldType t = f == 0 ? TFieldType(0xFFFF) : FLD_TYPE(MemRec, f);
  bool last = ActDepth + 1 == int(Path->Depth);
  if (last) {
    if (IsRepeatedType(t) && t != 0xFFFF) {
      unsigned c = GetRepNum(MemRec, f);
      if (r >= 0 && unsigned(r) >= c) return Err(errOutOfRange);
      if (r == FP_REP_LAST) r = int(c) - 1;
      if (r == FP_REP_NONE) {
        if (!Held(MemRec, f)) return Err(errFldEmpty);
        // Value and MainFlds grow together, one entry per repetition. An error stops the loop and
        // leaves the entries gathered so far in place.
        for (unsigned i = 0; i < c; ++i) {
          std::wstring v;
          TRtFld m;
          int res = GetFieldString(MemRec, int(f), int(i), v, m);
          if (res < 0) return res;
          Value.push_back(v);
          if (MainFlds) MainFlds->push_back(m);
        }
        return 0;
      }
      if (r < 0) return Err(errRepRequired);
    }
    if (t == 0xFFFF || !Held(MemRec, f) ||
        (IsRepeatedType(t) && unsigned(r) >= GetRepNum(MemRec, f)))
      return Err(errFldEmpty);
    std::wstring v;
    TRtFld m;
    if (GetFieldString(MemRec, int(f), r, v, m) < 0) return Err(errFldName);
    Value.push_back(v);
    if (MainFlds) MainFlds->push_back(m);
    return 0;
  }
  if (!IsRepSubType(t)) return Err(errFldType);
  unsigned c = GetRepNum(MemRec, f);
  if (r >= 0 && unsigned(r) >= c) return Err(errOutOfRange);
  // A "new" repetition becomes the index c, which the range test below refuses: reading cannot
  // create a sub-record.
  if (r == FP_REP_LAST)
    r = int(c) - 1;
  else if (r == FP_REP_NEW)
    r = int(c);
  if (r < 0 || unsigned(r) >= c) return Err(errOutOfRange);
  TMemRec sub;
  if (!Dbase_IsDf(DbaseInfo, int(FldTypeParam(t))) || !GetSubR(MemRec, f, unsigned(r), &sub))
    return Err(errOutOfRange);
  int res = _GetSubField(&sub, Path, ActDepth + 1, Value, MainFlds);
  FreeMemRec(&sub);
  return res;
}

int GetSubFieldString(PMemRec MemRec, const FIELD_PATH* Path, TStringArrayW& Value,
                      TFields* MainFlds) {
  // Cleared once here, because the recursive walk only appends.
  Value.clear();
  if (MainFlds) MainFlds->clear();
  if (!MemRec || !MemRec->DbRec || !FieldPathDepthOk(Path)) return Err(errInvalidParameter);
  return _GetSubField(MemRec, Path, 0, Value, MainFlds);
}
