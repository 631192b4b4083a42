// Value types of the typed record model (memrec.h) and its exception family.
//
//   CCoded      one entry of a code list of the description (a coded field stores its index, 1 byte)
//   CAttr       a set of attributes of an attribute list (one bit per name, a u16)
//   CDateVal    a date as a day number (0: no date)
//   CBinaryFld  an owned copy of a byte buffer, followed by one zero byte
//
// The record model reports every misuse and bad value by throwing a memrec_exception; it returns no
// error codes and catches nothing itself. Header-only: it reads the loaded description (DbaseInfo),
// so its users link the description accessors.
#pragma once
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "qvdate.h"
#include "qvunicode.h"

// ---- Exceptions ---------------------------------------------------------------------------------

struct memrec_exception : std::exception {
  ~memrec_exception() override {}
};
struct bad_coded_value : memrec_exception {};
struct bad_coded_field : memrec_exception {};
struct bad_attr_value : memrec_exception {};
struct bad_attr_field : memrec_exception {};
struct bad_date_value : memrec_exception {};
struct bad_field_type : memrec_exception {};
struct bad_memrec_rectype : memrec_exception {};
// A value that does not fit its stored form (a FLOAT value outside the i32 range of thousandths).
struct bad_float_value : memrec_exception {};
// A setter refused a value while a record was stored (the record could not hold it).
struct bad_store : memrec_exception {};
// Sub-records nested deeper than the record check allows.
struct bad_nesting : memrec_exception {};

// The readable form of a type name; the name itself when the demangler gives nothing.
inline std::string _demangle(const char* name) {
  if (!name) return std::string();
  int status = 0;
  char* s = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (!s || status != 0) {
    std::free(s);
    return name;
  }
  std::string out(s);
  std::free(s);
  return out;
}

struct bad_field_cast : memrec_exception {
  std::string name;
  explicit bad_field_cast(const char* type) : name("bad_field_cast: " + _demangle(type)) {}
  const char* what() const noexcept override { return name.c_str(); }
};
struct null_field_cast : memrec_exception {
  std::string name;
  explicit null_field_cast(const char* type) : name("null_field_cast: " + _demangle(type)) {}
  const char* what() const noexcept override { return name.c_str(); }
};

namespace qvctypes_detail {
// The texts of list Ft & 0xFF of the description's code (attr false) or attribute lists; null
// when the list number lies outside the lists.
inline const std::vector<const char*>* List(uint16_t Ft, bool attr) {
  const TDbaseInfo* d = DbaseInfo;
  unsigned n = Ft & 0xFF;
  if (!d) return nullptr;
  unsigned off = attr ? d->AttrOff : d->CodOff, num = attr ? d->AttrNum : d->CodNum;
  const auto& lists = attr ? d->AttrStrs : d->CodStrs;
  if (n < off || n >= off + num || n - off >= lists.size()) return nullptr;
  return &lists[n - off];
}
}  // namespace qvctypes_detail

// ---- CCoded -------------------------------------------------------------------------------------

class CCoded {
 public:
  uint8_t Value = 0;
  uint16_t FieldType = 0;  // 0x21nn of the bound list; 0: not bound
  uint16_t MaxNum = 0;     // number of names of the bound list
  const std::vector<const char*>* CodStrs = nullptr;

  CCoded(uint16_t ft, uint8_t val) : Value(val) {
    if (ft == 0 || ft == CODED_FLD) return;
    fill(uint16_t(ft | CODED_FLD));
    if (val >= MaxNum) throw bad_coded_value();
  }
  CCoded(const CCoded&) = default;

  void fill(uint16_t Ft) {
    if ((Ft >> 8) != 0x21) throw bad_coded_field();
    const std::vector<const char*>* l = qvctypes_detail::List(Ft, false);
    if (!l) throw bad_coded_field();
    FieldType = Ft;
    CodStrs = l;
    MaxNum = uint16_t(l->size());
  }
  bool bound() const { return FieldType != 0 && CodStrs; }

  CCoded& operator=(const CCoded& o) {
    if (FieldType != 0 && FieldType != o.FieldType) throw bad_coded_value();
    FieldType = o.FieldType;
    MaxNum = o.MaxNum;
    CodStrs = o.CodStrs;
    Value = o.Value;
    return *this;
  }
  CCoded& operator=(uint8_t val) {
    if (!bound() || val >= MaxNum) throw bad_coded_value();
    Value = val;
    return *this;
  }
  bool operator==(const CCoded& o) const { return FieldType == o.FieldType && Value == o.Value; }
  // The bound list's name; the empty text for an unbound value.
  std::wstring tostring() const {
    if (!bound() || Value >= CodStrs->size() || !(*CodStrs)[Value]) return std::wstring();
    return IsoToUnicode((*CodStrs)[Value]);
  }
  const uint8_t* operator&() const { return &Value; }
};

// ---- CAttr --------------------------------------------------------------------------------------

class CAttr {
 public:
  uint16_t Value = 0;
  uint16_t FieldType = 0;  // 0x22nn of the bound list; 0: not bound
  uint32_t MaxNum = 0;     // 2 to the number of names (at most 16 names bind bits)
  const std::vector<const char*>* AttrStrs = nullptr;

  CAttr(uint16_t ft, uint16_t val) : Value(val) {
    if (ft == 0 || ft == ATTR_FLD) return;
    fill(uint16_t(ft | ATTR_FLD));
    if (val >= MaxNum) throw bad_attr_value();
  }
  CAttr(const CAttr&) = default;

  void fill(uint16_t Ft) {
    if ((Ft >> 8) != 0x22) throw bad_attr_field();
    const std::vector<const char*>* l = qvctypes_detail::List(Ft, true);
    if (!l) throw bad_attr_field();
    FieldType = Ft;
    AttrStrs = l;
    size_t n = l->size() < 16 ? l->size() : 16;
    if (n) MaxNum = uint32_t(1) << n;
  }
  bool bound() const { return FieldType != 0 && AttrStrs; }

  CAttr& operator=(const CAttr& o) {
    if (FieldType != 0 && FieldType != o.FieldType) throw bad_attr_field();
    FieldType = o.FieldType;
    MaxNum = o.MaxNum;
    AttrStrs = o.AttrStrs;
    Value = o.Value;
    return *this;
  }
  CAttr& operator=(uint16_t val) {
    if (!bound() || val >= MaxNum) throw bad_attr_value();
    Value = val;
    return *this;
  }
  bool operator==(const CAttr& o) const { return FieldType == o.FieldType && Value == o.Value; }
  // The names of the set bits in bit order joined by "+".
  std::wstring tostring() const {
    std::wstring out;
    if (!bound()) return out;
    for (unsigned i = 0; i < 16 && (uint32_t(1) << i) < MaxNum; ++i) {
      if (!(Value & (1u << i)) || i >= AttrStrs->size() || !(*AttrStrs)[i]) continue;
      if (!out.empty()) out += L'+';
      out += IsoToUnicode((*AttrStrs)[i]);
    }
    return out;
  }
  const uint16_t* operator&() const { return &Value; }
};

// ---- CDateVal -----------------------------------------------------------------------------------

class CDateVal {
 public:
  enum : int32_t { FIRST_STORED_DAY = 364513 };  // 0999-01-01
  TDate Value = 0;

  CDateVal(TDate val = 0) : Value(val) {}
  CDateVal(const CDateVal&) = default;
  CDateVal& operator=(const CDateVal&) = default;
  CDateVal& operator=(const TDate& v) {
    Value = v;
    return *this;
  }
  operator TDate() const { return Value; }
  TDate* operator&() { return &Value; }
  const TDate* operator&() const { return &Value; }
  bool operator==(const CDateVal& o) const { return Value == o.Value; }
  void CheckDate() const {
    if (Value < FIRST_STORED_DAY) throw bad_date_value();
  }
};

// ---- CBinaryFld ---------------------------------------------------------------------------------

class CBinaryFld {
 public:
  CBinaryFld(const void* ptr = nullptr, size_t size = 0) : Size(size) {
    if (ptr) _Clone(ptr, size);
  }
  CBinaryFld(const CBinaryFld& o) { _Clone(o.Data, o.Size); }
  CBinaryFld& operator=(const CBinaryFld& o) {
    if (&o != this) _Clone(o.Data, o.Size);
    return *this;
  }
  ~CBinaryFld() { _Dispose(); }

  bool operator==(const CBinaryFld& o) const {
    if (Size == 0 && o.Size == 0) return true;
    if ((Size && !Data) || !o.Data) return false;
    return Size == o.Size && std::memcmp(Data, o.Data, Size) == 0;
  }
  size_t size() const { return Size; }
  const uint8_t* data() const { return Data; }

  void _Dispose() {
    delete[] Data;
    Data = nullptr;
    Size = 0;
  }
  void _Clone(const void* ptr, size_t size) {
    uint8_t* copy = nullptr;
    if (ptr) {
      copy = new uint8_t[size + 1];
      std::memcpy(copy, ptr, size);
      copy[size] = 0;
    }
    _Dispose();
    if (copy) {
      Data = copy;
      Size = size;
    }
  }

 private:
  uint8_t* Data = nullptr;
  size_t Size = 0;
};
