// Field access of the sample-database maker: set a value by a path relative to a record, give a
// stored value as text, tell the secret (password) fields. One small interface, so that the
// maker's loader and listing do not depend on how paths are parsed.
//
// TSimpleFieldAccess parses the paths the catalogue uses (NAME, NAME[n], NAME[new], NAME[last],
// SUB[n|new|last].NAME) and sets values with the record layer's typed setters.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "dref.h"
#include "labrec.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvunicode.h"

// Stores text in record fields found by a name path and gives field values back as text, guided by
// the field types of the description. Set goes to SetAt, which takes one component off the path
// and either calls itself on a copy of a sub-record or lets SetLeaf parse and store the value.
// Text works the other way for a single field number. Both look up code and attribute lists
// through the global DbaseInfo, which must be set before.
class TFieldAccess {
 public:
  virtual ~TFieldAccess() = default;
  // Sets value (UTF-8; a reference as its text form, "c12") at path in mr's record. 0 changed,
  // 1 unchanged, a negative TErrorCode (the record is then unchanged).
  virtual int Set(PMemRec mr, const std::string& path, const std::string& value) = 0;
  // The text (UTF-8) of repetition rno (0 for a field that is not repeated) of field fld: 0, or
  // -150 when it is absent or has no text.
  virtual int Text(PMemRec mr, unsigned fld, int rno, std::string* text) = 0;
  // True for a field whose value is never shown (the password field).
  virtual bool Secret(TDB_rt rt, unsigned fld) = 0;
};

// Keeps no data of its own, so one object can serve different records in turn.
class TSimpleFieldAccess : public TFieldAccess {
 public:
  int Set(PMemRec mr, const std::string& path, const std::string& value) override {
    if (!mr || !mr->DbRec) return -errInvalidParameter;
    return SetAt(mr, _memrec_rt(mr), path, value);
  }

  int Text(PMemRec mr, unsigned fld, int rno, std::string* text) override {
    // Cleared first, so the early error returns leave an empty text behind.
    text->clear();
    TFieldType t = FLD_TYPE(mr, fld);
    if (!ExistMemRecField(mr, fld)) return -errQueryRecord;
    // rep chooses between the getters with and without a repetition number below. A repetition
    // outside 0 to count - 1 is refused before any getter sees it.
    bool rep = IsRepeatedType(t) && !IsRepSubType(t);
    if (rep && (rno < 0 || unsigned(rno) >= GetRepNum(mr, fld))) return -errQueryRecord;
    char buf[64];
    TFieldType base = FldTypeBase(t);
    if (IsCodedType(base)) {
      unsigned v = rep ? GetByteR(mr, fld, rno) : GetByte(mr, fld);
      const std::vector<const char*>* l = Dbase_CodeList(DbaseInfo, FldTypeParam(base));
      // The stored byte is an index into the code list. A value past the end of the list is still
      // shown, as its number.
      if (l && v < l->size()) *text = UnicodeToUtf8(IsoToUnicode((*l)[v]));
      else *text = std::to_string(v);
      return 0;
    }
    if (IsAttrType(base)) {
      unsigned v = GetWord(mr, fld);
      const std::vector<const char*>* l = Dbase_AttrList(DbaseInfo, FldTypeParam(base));
      if (!l) {
        *text = std::to_string(v);
        return 0;
      }
      unsigned rest = v;
      // Entry k of the list names bit k. With the list A, B, C the value 0x0013 gives "A|B|0010":
      // bits 0 and 1 have names, and what is left over follows in hex. The value 0 gives an empty
      // text and still returns 0.
      for (size_t k = 0; k < l->size() && k < 16; k++) {
        if (!(v & (1u << k))) continue;
        if (!text->empty()) *text += "|";
        *text += UnicodeToUtf8(IsoToUnicode((*l)[k]));
        rest &= ~(1u << k);
      }
      if (rest) {
        snprintf(buf, sizeof buf, "%04x", rest);
        if (!text->empty()) *text += "|";
        *text += buf;
      }
      return 0;
    }
    switch (base) {
      // The cast makes the byte signed, so 0xFF is shown as -1 and not as 255.
      case CHAR_FLD: *text = std::to_string(int(int8_t(rep ? GetByteR(mr, fld, rno) : GetByte(mr, fld)))); return 0;
      case BYTE_FLD: *text = std::to_string(rep ? GetByteR(mr, fld, rno) : GetByte(mr, fld)); return 0;
      case INT_FLD: *text = std::to_string(rep ? GetIntR(mr, fld, rno) : GetInt(mr, fld)); return 0;
      case WORD_FLD: *text = std::to_string(rep ? GetWordR(mr, fld, rno) : GetWord(mr, fld)); return 0;
      case LONG_FLD: *text = std::to_string(rep ? GetLongR(mr, fld, rno) : GetLong(mr, fld)); return 0;
      case DATE_FLD: {
        TDate d = rep ? GetLongR(mr, fld, rno) : GetLong(mr, fld);
        // Zero stands for no date and is reported as absent.
        if (!d) return -errQueryRecord;
        DATETOSTRCTX c;
        *text = DateToStr_r(d, &c);
        return 0;
      }
      case DREF_FLD: {
        const TDref* d = static_cast<const TDref*>(rep ? GetFldAddrR(mr, fld, rno) : GetFldAddr(mr, fld));
        if (!d) return -errQueryRecord;
        *text = Dref2Str(d);
        return 0;
      }
      case CSTR_FLD: {
        const char* s = static_cast<const char*>(rep ? GetFldAddrR(mr, fld, rno) : GetFldAddr(mr, fld));
        if (!s) return -errQueryRecord;
        *text = UnicodeToUtf8(VarkonaToUnicode(s));
        return 0;
      }
      default: return -errQueryRecord;
    }
  }

  // Only text fields can be secret. The name is compared ignoring case, and a field without a name
  // is not secret.
  bool Secret(TDB_rt rt, unsigned fld) override {
    TFieldType t = Dbase_RtFldType(rt, fld);
    if (t != CSTR_FLD && t != REP_CSTR_FLD) return false;
    const char* n = Dbase_RtFldName(rt, fld);
    return n && strcasecmp(n, "JELSZO") == 0;
  }

  // The field of record type rt named name (ignoring case), its own fields first, then the
  // system fields; 0xFF when none.
  static unsigned FieldByName(TDB_rt rt, const std::string& name) {
    // The record type's own fields are searched first, so they win over a system field of the same
    // name. Entries with type 0 or 0xFFFF are passed over.
    for (TDB_rt r : {rt, TDB_rt(47)}) {
      uint16_t off = Dbase_RtFldOff(r), num = Dbase_RtFldNum(r);
      for (unsigned f = off; f < unsigned(off) + num; f++) {
        const char* n = Dbase_RtFldName(r, f);
        if (n && *n && strcasecmp(n, name.c_str()) == 0 &&
            Dbase_RtFldType(rt, f) != 0xFFFF && Dbase_RtFldType(rt, f) != 0)
          return f;
      }
    }
    return 0xFF;
  }

 private:
  // Negative, so they cannot clash with a repetition number from a path, which is made of digits
  // only.
  enum : int { kLast = -1, kNew = -2, kNone = -3 };

  // One component: name and repetition; the rest of the path after it ("" at the end).
  static int Component(const std::string& path, std::string* name, int* rep, std::string* rest) {
    // "SUB[2].NAME" gives the name SUB, repetition 2 and the rest "NAME". Without '[' or '.' the
    // whole path is the name.
    size_t i = path.find_first_of("[.");
    *name = path.substr(0, i);
    *rep = kNone;
    rest->clear();
    if (name->empty() || name->size() >= 64) return -errBadInputFormat;
    if (i == std::string::npos) return 0;
    if (path[i] == '[') {
      size_t j = path.find(']', i);
      if (j == std::string::npos) return -errBadInputFormat;
      // Up to five digits are taken, which keeps atoi in range. Empty brackets mean repetition 0.
      std::string b = path.substr(i + 1, j - i - 1);
      if (b == "new") *rep = kNew;
      else if (b == "last") *rep = kLast;
      else if (!b.empty() && b.size() < 6 && b.find_first_not_of("0123456789") == std::string::npos)
        *rep = atoi(b.c_str());
      else if (b.empty()) *rep = 0;
      else return -errBadInputFormat;
      i = j + 1;
    }
    // After the name or the bracket only a dot with something behind it may follow, so "A[1]x" and
    // "A." are refused.
    if (i < path.size()) {
      if (path[i] != '.' || i + 1 >= path.size()) return -errBadInputFormat;
      *rest = path.substr(i + 1);
    }
    return 0;
  }

  // Turns a repetition into an index; an index equal to count means append. With count 3 and
  // adding set, new gives 3, last gives 2, 3 is accepted and 4 is out of range. A missing
  // repetition gives errRepRequired.
  static int Resolve(int rep, unsigned count, bool adding) {
    if (rep == kNew) return adding ? int(count) : -errOutOfRange;
    if (rep == kLast) return count ? int(count) - 1 : -errOutOfRange;
    if (rep < 0) return -errRepRequired;
    if (unsigned(rep) > count || (unsigned(rep) == count && !adding)) return -errOutOfRange;
    return rep;
  }

  // Maps the setters' results to those of Set: 1 (changed) becomes 0, -1 (unchanged) becomes 1,
  // and the rest become an error.
  static int Translate(int r) { return r == -1 ? 1 : r == 1 ? 0 : -errModRecord; }

  int SetAt(PMemRec mr, TDB_rt rt, const std::string& path, const std::string& value) {
    std::string name, rest;
    int rep;
    if (int e = Component(path, &name, &rep, &rest)) return e;
    unsigned fld = FieldByName(rt, name);
    if (fld == 0xFF) return -errFldName;
    TFieldType t = Dbase_RtFldType(rt, fld);
    if (IsRepSubType(t)) {
      if (rest.empty()) return -errFldType;
      int n = Resolve(rep, GetRepNum(mr, fld), true);
      if (n < 0) return n;
      TMemRec sub;
      // An index equal to the count starts a new sub-record of the type in the field type's
      // parameter; a lower one loads the existing sub-record.
      if (unsigned(n) == GetRepNum(mr, fld)) {
        if (!NewMemRec(&sub, TDB_df(FldTypeParam(t)))) return -errFldNum;
      } else if (GetSubR(mr, fld, unsigned(n), &sub) != 1 || !sub.DbRec) {
        return -errOutOfRange;
      }
      // The change is made on the copy in sub and written back only when something changed. An
      // error or an unchanged value leaves the parent as it was, and no new sub-record is added.
      int r = SetAt(&sub, _memrec_rt(&sub), rest, value);
      if (r == 0) r = Translate(ModSubR(mr, fld, unsigned(n), &sub));
      FreeMemRec(&sub);
      return r;
    }
    if (!rest.empty()) return -errBadInputFormat;
    bool repeated = IsRepeatedType(t);
    // Even [0] is refused on a field that is not repeated.
    if (!repeated && rep != kNone) return -errNotRepeatable;
    int n = 0;
    if (repeated) {
      n = Resolve(rep, GetRepNum(mr, fld), true);
      if (n < 0) return n;
    }
    return SetLeaf(mr, fld, t, repeated, unsigned(n), value);
  }

  // Eleven characters are enough for "-2147483648". Both limits are included, and *out is set only
  // on success.
  static int Number(const std::string& v, long lo, long hi, long* out) {
    if (v.empty() || v.size() > 11) return -errBadInputFormat;
    char* end = nullptr;
    long x = strtol(v.c_str(), &end, 10);
    if (*end || x < lo || x > hi) return -errBadInputFormat;
    *out = x;
    return 0;
  }

  // The text is parsed and checked in full before a setter is called, so bad input does not touch
  // the record.
  int SetLeaf(PMemRec mr, unsigned fld, TFieldType t, bool rep, unsigned n, const std::string& v) {
    TFieldType base = FldTypeBase(t);
    long x = 0;
    if (IsCodedType(base)) {
      const std::vector<const char*>* l = Dbase_CodeList(DbaseInfo, FldTypeParam(base));
      if (!l) return -errOther;
      // The value must equal a list entry exactly, case included, and the index of the first match
      // is stored. A code number is not accepted unless an entry reads the same.
      std::wstring w = Utf8ToUnicode(v);
      for (size_t k = 0; k < l->size(); k++) {
        if (IsoToUnicode((*l)[k]) == w)
          return Translate(rep ? ModByteR(mr, fld, n, char(k)) : ModByte(mr, fld, char(k)));
      }
      return -errBadInputFormat;
    }
    if (IsAttrType(base)) {
      // Attributes are set by number and not by the names Text shows: "3" sets bits 0 and 1.
      if (int e = Number(v, 0, 0xFFFF, &x)) return e;
      return Translate(ModInt(mr, fld, int(x)));
    }
    switch (base) {
      case CHAR_FLD:
      case BYTE_FLD:
        // The type decides the range: "200" is accepted for BYTE_FLD and refused for CHAR_FLD.
        if (int e = Number(v, base == CHAR_FLD ? -128 : 0, base == CHAR_FLD ? 127 : 255, &x)) return e;
        return Translate(rep ? ModByteR(mr, fld, n, char(x)) : ModByte(mr, fld, char(x)));
      case INT_FLD:
      case WORD_FLD:
        if (int e = Number(v, base == INT_FLD ? -32768 : 0, base == INT_FLD ? 32767 : 65535, &x)) return e;
        return Translate(rep ? ModIntR(mr, fld, n, int(x)) : ModInt(mr, fld, int(x)));
      case LONG_FLD:
        if (int e = Number(v, INT32_MIN, INT32_MAX, &x)) return e;
        return Translate(rep ? ModLongR(mr, fld, n, int32_t(x)) : ModLong(mr, fld, int32_t(x)));
      case DATE_FLD: {
        TDate d = v.size() == 8 ? StrToDate(v.c_str()) : 0;
        DATETOSTRCTX c;
        // The date must turn back into the very same eight characters, which refuses a text that
        // was read as some other date.
        if (!d || v != DateToStr_r(d, &c)) return -errBadInputFormat;
        return Translate(rep ? ModLongR(mr, fld, n, d) : ModLong(mr, fld, d));
      }
      case DREF_FLD: {
        STRTODREFCTX c;
        const TDref* d = StrToDref_r(v.c_str(), &c);
        // A reference to data file 0 is refused even when its text could be parsed.
        if (!d || d->RecId.Dfile == 0) return -errBadInputFormat;
        return Translate(rep ? ModDrefR(mr, fld, n, d) : ModDref(mr, fld, d));
      }
      case CSTR_FLD: {
        // The reverse of the conversion in Text. own keeps the converted bytes alive during the
        // call.
        std::string own = UnicodeToVarkona(Utf8ToUnicode(v));
        return Translate(rep ? ModCstrR(mr, fld, n, own.c_str()) : ModCstr(mr, fld, own.c_str()));
      }
      default: return -errFldType;
    }
  }
};
