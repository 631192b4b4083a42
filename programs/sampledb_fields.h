// Field access of the sample-database maker: set a value by a path relative to a record, give a
// stored value as text, tell the secret (password) fields. One small interface, so that the
// maker's loader and listing do not depend on how paths are parsed.
//
// TPathFieldAccess uses the field-path parser and setters of common/ (fldpath.h) and the field
// texts of fldget.h.
#pragma once
#include <string>

#include "dbdesc.h"
#include "dref.h"
#include "fldget.h"
#include "fldpath.h"
#include "labrec.h"
#include "qvdefs.h"
#include "qvunicode.h"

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

class TPathFieldAccess : public TFieldAccess {
 public:
  int Set(PMemRec mr, const std::string& path, const std::string& value) override {
    if (!mr || !mr->DbRec) return -errInvalidParameter;
    TDref d;
    MakeNullDref(&d);
    d.RecId.Dfile = _memrec_file(mr);
    FIELD_PATH p;
    // The catalogue's paths are ASCII, so they are their own ISO-8859-2 form.
    int r = ParseFieldPathDrefEx(&d, path.c_str(), &p, nullptr, PFP_DEFAULT);
    if (r) return r < 0 ? r : -r;
    std::string own = UnicodeToVarkona(Utf8ToUnicode(value));
    const char* v[] = {own.c_str(), nullptr};
    return ModifySubFieldEx(mr, &p, 0, v, 1);
  }

  int Text(PMemRec mr, unsigned fld, int rno, std::string* text) override {
    text->clear();
    std::wstring w;
    TRtFld m;
    int r = GetFieldString(mr, int(fld), rno, w, m);
    if (r) return r;
    *text = UnicodeToUtf8(w);
    return 0;
  }

  bool Secret(TDB_rt rt, unsigned fld) override { return IsSecretField(rt, fld); }
};
