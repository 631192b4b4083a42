// CDref: a record reference as a value (map keys, the typed record model).
//
// The six bytes and the "empty" flag are independent: a default-constructed CDref holds the null
// reference of data file 255 with its flag clear; an empty CDref (MakeNull, or assigned a NULL
// pointer) has its flag set and all six bytes zero.
#pragma once
#include "dref.h"

#include <cstring>
#include <stdexcept>
#include <string>

class CDref {
 public:
  CDref() : dref_(), null_(false) { MakeNullDref(short(255)); }
  CDref(short df) : dref_(), null_(false) { MakeNullDref(df); }
  CDref(int df) : CDref(short(df)) {}  // keeps CDref(0) from meaning a NULL pointer
  CDref(const TDref& d) : dref_(d), null_(false) {}
  CDref(TDref* d) : dref_(), null_(false) { Assign(d); }
  CDref(const CDref&) = default;
  CDref& operator=(const CDref&) = default;

  CDref& operator=(const TDref& d) {
    dref_ = d;
    null_ = false;
    return *this;
  }
  CDref& operator=(TDref* d) { return Assign(d); }
  CDref& Assign(TDref* const& d) {
    if (!d) {
      MakeNull();
    } else {
      dref_ = *d;
      null_ = false;
    }
    return *this;
  }

  // Empty: all six bytes zero, flag set.
  void MakeNull() {
    std::memset(&dref_, 0, sizeof dref_);
    null_ = true;
  }
  // The null reference of data file df, flag clear.
  void MakeNullDref(short df) {
    ::MakeNullDref(&dref_);
    null_ = false;
    dref_.RecId.Dfile = uint8_t(df);
  }

  bool IsNull() const { return null_; }
  bool IsNullDref() const { return null_ || ::IsNullDref(&dref_); }
  bool IsValid() const { return !IsNullDref(); }

  // NULL when empty. (So `if (cd)` asks only for the flag; IsValid also asks for a real record.)
  operator TDref*() { return null_ ? nullptr : &dref_; }
  operator const TDref&() const { return Checked(); }
  operator TDref&() { return const_cast<TDref&>(Checked()); }

  // The data-file byte, writable; throws when empty.
  uint8_t& dfile() {
    Checked();
    return reinterpret_cast<uint8_t*>(&dref_)[3];
  }
  unsigned GetDfile() const { return null_ ? 0 : dref_.RecId.Dfile; }
  unsigned recno() const { return dref_.RecId.RecNo; }
  unsigned uniqnum() const { return dref_.UniqNum; }

  bool operator==(const CDref& o) const {
    return null_ == o.null_ && std::memcmp(&dref_, &o.dref_, sizeof dref_) == 0;
  }
  bool operator!=(const CDref& o) const { return !(*this == o); }
  // A NULL pointer stands for an empty CDref, as in Assign.
  bool operator==(TDref* d) const { return *this == CDref(d); }
  bool operator!=(TDref* d) const { return !(*this == d); }

  // Data file, then record number, then UniqNum; the flag is not looked at.
  bool operator<(const CDref& o) const {
    if (dref_.RecId.Dfile != o.dref_.RecId.Dfile) return dref_.RecId.Dfile < o.dref_.RecId.Dfile;
    if (dref_.RecId.RecNo != o.dref_.RecId.RecNo) return dref_.RecId.RecNo < o.dref_.RecId.RecNo;
    return dref_.UniqNum < o.dref_.UniqNum;
  }

  // The text form; the empty text when empty.
  std::string DrefToStr() const { return null_ ? std::string() : Dref2Str(&dref_); }
  // Parses a reference text; on refusal the object is left unchanged and false is returned.
  bool StrToDref(const char* s) {
    STRTODREFCTX ctx;
    if (!StrToDref_r(s, &ctx)) return false;
    *this = ctx.Dref;
    return true;
  }
  bool StrToDref(const std::string& s) { return StrToDref(s.c_str()); }

  static const CDref NULL_DREF;  // the default-constructed value

 private:
  const TDref& Checked() const {
    if (null_) throw std::logic_error("CDref: DREF shouldn't be NULL");
    return dref_;
  }

  TDref dref_;
  bool null_;
};

inline const CDref CDref::NULL_DREF{};

// A plain reference is never empty, so it never equals an empty CDref.
inline bool operator==(const TDref& d, const CDref& c) { return CDref(d) == c; }
inline bool operator!=(const TDref& d, const CDref& c) { return !(d == c); }
