// The typed record model: typed fields (IField, TField) and MemRec, the typed view of one record.
//
// A MemRec holds one typed field per field of its record type (the system fields 1-15 of record
// type 47 first, then the type's own fields), keyed by field number and always walked in ascending
// order. It is filled from a record in memory (a TMemRec handle, labrec.h), printed as an indented
// text, compared, copied deeply, and written back into a fresh record packet. A repeated
// sub-record field holds one MemRec per repetition.
//
// Text layout of tostring(0):
//
//   a12                              <- the reference, when the record has one
//     CIM: Egri csillagok            <- two spaces, name, "*" when dirty, ": ", value
//     ALCIM: egy ; kettő             <- repetitions joined by " ; "
//     MUVEK:                         <- a sub-record field: its sub-records follow,
//       1.CIM: első                     each labelled "1.", "2.", ... before its first field
//       2.CIM: második
//     JELSZO: <****>                 <- the password field is never shown
//
// Every failure is a memrec_exception (qvctypes.h). Header-only: it calls the record layer and the
// description accessors, so it stands above them; its users link those libraries.
//
// Stored forms that differ from the plain value types:
//   - FLOAT_FLD / REP_FLOAT_FLD hold the stored i32 count of thousandths (CFloatVal) and store the
//     same i32 back; the text is "%f" of count / 1000.
//   - A DATE_FLD day 0 loads as "no date": it prints as the empty text and stores back as 0. Other
//     days before 0999-01-01 throw bad_date_value.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbdesc.h"
#include "labrec.h"
#include "packet.h"
#include "qvcdref.h"
#include "qvctypes.h"
#include "qvdate.h"
#include "qvtls.h"
#include "qvunicode.h"
#include "stdstr.h"

// A FLOAT field's value: the stored signed count of thousandths.
class CFloatVal {
 public:
  int32_t Count = 0;
  CFloatVal(int32_t count = 0) : Count(count) {}
  double value() const { return Count / 1000.0; }
  // Sets the value in thousandths (rounded); outside the i32 range: bad_float_value.
  CFloatVal& set(double v) {
    double t = v * 1000.0;
    t = t < 0 ? t - 0.5 : t + 0.5;
    if (!(t > -2147483649.0 && t < 2147483648.0)) throw bad_float_value();
    Count = int32_t(t);
    return *this;
  }
  bool operator==(const CFloatVal& o) const { return Count == o.Count; }
};

class MemRec;

// ---- The field interface ------------------------------------------------------------------------

class IField {
 public:
  virtual uint16_t type() const = 0;
  virtual size_t size() const = 0;
  virtual bool dirty() const = 0;
  virtual bool clean() = 0;
  virtual void clear() = 0;
  virtual bool compare(const IField* o) const = 0;
  virtual void load(PMemRec mr, uint16_t fld) = 0;
  virtual void store(PMemRec mr, uint16_t fld) const = 0;
  // The text of repetition index, or of every value for -1.
  virtual std::wstring tostring(int index) const = 0;
  virtual ~IField() {}
  virtual IField* clone() const = 0;
  virtual IField* copy(const IField* o) = 0;
};

// ---- MemRec -------------------------------------------------------------------------------------

class MemRec {
 public:
  typedef std::map<unsigned, std::pair<uint16_t, IField*>> TFieldMap;

  // A constructor that throws gives its field objects up before the exception leaves it.
  explicit MemRec(TDB_df df) {
    try {
      Build(df);
    } catch (...) {
      _DisposeFields();
      throw;
    }
  }
  explicit MemRec(PMemRec mr) {
    try {
      Fill(mr);
    } catch (...) {
      _DisposeFields();
      throw;
    }
  }
  MemRec(const MemRec& o) : Fields(o.Fields), RecType(o.RecType), Dref(o.Dref) { _Clone(); }
  MemRec(MemRec&& o) noexcept : Fields(std::move(o.Fields)), RecType(o.RecType), Dref(o.Dref) {
    o.Fields.clear();
  }
  MemRec& operator=(const MemRec& o) {
    if (&o != this) {
      _DisposeFields();
      Fields = o.Fields;
      RecType = o.RecType;
      Dref = o.Dref;
      _Clone();
    }
    return *this;
  }
  virtual ~MemRec() { _DisposeFields(); }

  CDref RecDref() const { return Dref; }
  uint8_t GetRecType() const { return RecType; }
  size_t fldno() const { return Fields.size(); }
  const TFieldMap& fields() const { return Fields; }
  // The typed field of field number fld, or null.
  IField* field(unsigned fld) const {
    auto it = Fields.find(fld);
    return it == Fields.end() ? nullptr : it->second.second;
  }

  bool operator==(const MemRec& o) const;
  bool operator!=(const MemRec& o) const { return !(*this == o); }
  MemRec& Build(TDB_df df);
  void Fill(PMemRec mr);
  bool Store(PMemRec mr) const;
  std::wstring tostring(int depth) const;
  std::wstring fldname(uint16_t fld) const {
    const char* n = Dbase_RtFldName(RecType, fld);
    return n ? IsoToUnicode(n) : std::wstring();
  }
  void clean(uint16_t fld) {
    if (fld) {
      if (IField* f = field(fld)) f->clean();
      return;
    }
    for (auto& e : Fields) e.second.second->clean();
  }

  virtual IField* create_field(uint16_t ft);
  virtual void destroy_field(IField* p) { delete p; }
  virtual IField* clone_field(uint16_t fld, IField* p) {
    (void)fld;
    return p ? p->clone() : nullptr;
  }

 protected:
  TFieldMap Fields;
  uint8_t RecType = 0xFF;
  CDref Dref;

 private:
  void _DisposeFields() {
    for (auto& e : Fields) destroy_field(e.second.second);
    Fields.clear();
  }
  // Replaces every field object by its copy; on failure the copies made so far are destroyed and
  // the originals (owned by the source) are left alone.
  void _Clone() {
    auto it = Fields.begin();
    try {
      for (; it != Fields.end(); ++it)
        it->second.second = clone_field(uint16_t(it->first), it->second.second);
    } catch (...) {
      for (; it != Fields.end(); ++it) it->second.second = nullptr;
      _DisposeFields();
      throw;
    }
  }
  void _BuildFromRdesc(PRecTypeDesc rd) {
    if (!rd) return;
    for (unsigned i = 0; i < rd->FldNum && i < rd->FTypes.size(); ++i) {
      uint16_t ft = rd->FTypes[i];
      unsigned fld = uint16_t(rd->FldOff + i);
      IField* p = create_field(ft);
      if (!p) continue;
      auto it = Fields.find(fld);
      if (it != Fields.end()) {
        destroy_field(it->second.second);
        it->second = std::make_pair(ft, p);
      } else {
        Fields.emplace(fld, std::make_pair(ft, p));
      }
    }
  }
  void _Build(PRecTypeDesc rd) {
    _DisposeFields();
    _BuildFromRdesc(_Dbase_RtDesc(SYS_rt));
    _BuildFromRdesc(rd);
  }
};

// ---- Value conversions ----------------------------------------------------------------------------

namespace memrec_detail {

enum : unsigned { kMaxNesting = 16 };  // sub-record levels below a record, as the record check

inline std::wstring Num(long long v, bool sign) {
  wchar_t buf[16];
  if (sign)
    _snwprintf(buf, 16, L"%d", int32_t(v));
  else
    _snwprintf(buf, 16, L"%u", uint32_t(v));
  return buf;
}

// Per value type: the default, bytes -> value, value -> bytes, text, equality.
template <class T, uint16_t Code>
struct Value;

template <class T, uint16_t Code>
struct IntValue {
  static constexpr bool fixed = true;
  static T Default(uint16_t) { return T(0); }
  static void Load(T& v, const uint8_t* p, unsigned n) {
    T x{};
    std::memcpy(&x, p, n < sizeof x ? n : sizeof x);
    v = x;
  }
  static void Bytes(const T& v, std::string& out) {
    out.assign(reinterpret_cast<const char*>(&v), sizeof v);
  }
  static std::wstring Text(const T& v) { return Num((long long)v, std::is_signed<T>::value); }
  static bool Eq(const T& a, const T& b) { return a == b; }
};
template <uint16_t C> struct Value<int8_t, C> : IntValue<int8_t, C> {};
template <uint16_t C> struct Value<uint8_t, C> : IntValue<uint8_t, C> {};
template <uint16_t C> struct Value<int16_t, C> : IntValue<int16_t, C> {};
template <uint16_t C> struct Value<uint16_t, C> : IntValue<uint16_t, C> {};
template <uint16_t C> struct Value<int32_t, C> : IntValue<int32_t, C> {};
template <uint16_t C> struct Value<uint32_t, C> : IntValue<uint32_t, C> {};

template <uint16_t C>
struct Value<CFloatVal, C> {
  static constexpr bool fixed = true;
  static CFloatVal Default(uint16_t) { return CFloatVal(0); }
  static void Load(CFloatVal& v, const uint8_t* p, unsigned n) {
    int32_t x = 0;
    std::memcpy(&x, p, n < 4 ? n : 4);
    v.Count = x;
  }
  static void Bytes(const CFloatVal& v, std::string& out) {
    out.assign(reinterpret_cast<const char*>(&v.Count), 4);
  }
  static std::wstring Text(const CFloatVal& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v.value());
    return IsoToUnicode(buf);
  }
  static bool Eq(const CFloatVal& a, const CFloatVal& b) { return a == b; }
};

template <uint16_t C>
struct Value<CDateVal, C> {
  static constexpr bool fixed = true;
  static CDateVal Default(uint16_t) { return CDateVal(0); }
  static void Load(CDateVal& v, const uint8_t* p, unsigned n) {
    TDate x = 0;
    std::memcpy(&x, p, n < 4 ? n : 4);
    v = x;
    if (x != 0) v.CheckDate();  // day 0 is "no date"
  }
  static void Bytes(const CDateVal& v, std::string& out) {
    out.assign(reinterpret_cast<const char*>(&v.Value), 4);
  }
  static std::wstring Text(const CDateVal& v) {
    if (v.Value == 0) return std::wstring();
    return IsoToUnicode(DateToStr(v.Value));
  }
  static bool Eq(const CDateVal& a, const CDateVal& b) { return a.Value == b.Value; }
};

template <uint16_t C>
struct Value<CDref, C> {
  static constexpr bool fixed = true;
  static CDref Default(uint16_t) { return CDref(); }
  static void Load(CDref& v, const uint8_t* p, unsigned n) {
    TDref d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(&d, p, n < sizeof d ? n : sizeof d);
    v = d;
  }
  static void Bytes(const CDref& v, std::string& out) {
    const TDref& d = v;  // an empty reference throws std::logic_error
    out.assign(reinterpret_cast<const char*>(&d), sizeof d);
  }
  static std::wstring Text(const CDref& v) {
    if (v.IsNull()) return std::wstring();
    const TDref& d = v;
    return Dref2Wstr(&d);
  }
  static bool Eq(const CDref& a, const CDref& b) { return a == b; }
};

template <uint16_t C>
struct Value<CCoded, C> {
  static constexpr bool fixed = true;
  // Bound to the field's list with code 0, also when the list has no names (a record type with
  // such a field can still be built; a stored code then throws when it is loaded).
  static CCoded Default(uint16_t ft) {
    CCoded c(0, 0);
    if ((ft & 0xFF) != 0) c.fill(uint16_t(ft | CODED_FLD));
    return c;
  }
  static void Load(CCoded& v, const uint8_t* p, unsigned) { v = uint8_t(p[0]); }
  static void Bytes(const CCoded& v, std::string& out) { out.assign(1, char(v.Value)); }
  static std::wstring Text(const CCoded& v) { return v.tostring(); }
  static bool Eq(const CCoded& a, const CCoded& b) { return a == b; }
};

template <uint16_t C>
struct Value<CAttr, C> {
  static constexpr bool fixed = true;
  static CAttr Default(uint16_t ft) {
    CAttr a(0, 0);
    if ((ft & 0xFF) != 0) a.fill(uint16_t(ft | ATTR_FLD));
    return a;
  }
  static void Load(CAttr& v, const uint8_t* p, unsigned n) {
    uint16_t x = uint16_t(p[0] | (n > 1 ? p[1] << 8 : 0));
    v = x;
  }
  static void Bytes(const CAttr& v, std::string& out) {
    out.assign(reinterpret_cast<const char*>(&v.Value), 2);
  }
  static std::wstring Text(const CAttr& v) { return v.tostring(); }
  static bool Eq(const CAttr& a, const CAttr& b) { return a == b; }
};

template <uint16_t C>
struct Value<std::string, C> {
  static constexpr bool fixed = false;
  static std::string Default(uint16_t) { return std::string(); }
  static void Load(std::string& v, const uint8_t* p, unsigned n) {
    v.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
  }
  static void Bytes(const std::string& v, std::string& out) {
    out.assign(v.c_str(), std::strlen(v.c_str()) + 1);
  }
  static std::wstring Text(const std::string& v) { return VarkonaToUnicode(v.c_str()); }
  static bool Eq(const std::string& a, const std::string& b) { return a == b; }
};

template <uint16_t C>
struct Value<CBinaryFld, C> {
  static constexpr bool fixed = false;
  static CBinaryFld Default(uint16_t) { return CBinaryFld(); }
  static void Load(CBinaryFld& v, const uint8_t* p, unsigned n) { v = CBinaryFld(p, n); }
  static void Bytes(const CBinaryFld& v, std::string& out) {
    if (v.data())
      out.assign(reinterpret_cast<const char*>(v.data()), v.size());
    else
      out.clear();
  }
  static std::wstring Text(const CBinaryFld& v) {
    return L"BLOB(" + std::to_wstring(v.size()) + L")";
  }
  static bool Eq(const CBinaryFld& a, const CBinaryFld& b) { return a == b; }
};

template <uint16_t C>
struct Value<MemRec, C> {
  static constexpr bool fixed = false;
  static MemRec Default(uint16_t ft) { return MemRec(TDB_df(ft & 0xFF)); }
  // Fills the sub-record from its stored body through a temporary record packet.
  static void Load(MemRec& v, const uint8_t* p, unsigned n) {
    PDbRec dr = reinterpret_cast<PDbRec>(_AllocPacket(DBREC_HDR_SIZE + n));
    if (!dr) throw std::bad_alloc();
    std::memset(dr, 0, DBREC_HDR_SIZE);
    std::memcpy(REC_ADDR(dr), p, n);
    dr->CurrSize = uint16_t(n);
    TDref d;
    std::memset(&d, 0, sizeof d);
    MakeNullDref(&d);
    d.RecId.Dfile = uint8_t(v.RecDref().GetDfile());
    dr->Dref = d;
    TMemRec h;
    SetMemRec(&h, dr);
    try {
      v.Fill(&h);
    } catch (...) {
      _FreePacket(reinterpret_cast<PPacket>(dr));
      throw;
    }
    _FreePacket(reinterpret_cast<PPacket>(dr));
  }
  // The stored body of the sub-record; empty when it stored no field.
  static void Bytes(const MemRec& v, std::string& out) {
    TMemRec h;
    out.clear();
    bool wrote = false;
    try {
      wrote = v.Store(&h);
    } catch (...) {
      FreeMemRec(&h);
      throw;
    }
    if (wrote && h.DbRec)
      out.assign(reinterpret_cast<const char*>(REC_ADDR(h.DbRec)), h.DbRec->CurrSize);
    FreeMemRec(&h);
  }
  static std::wstring Text(const MemRec& v) { return v.tostring(0); }
  static bool Eq(const MemRec& a, const MemRec& b) { return a == b; }
};

// The text of a repeated sub-record field: "\n", then every sub-record's lines with its label.
inline std::wstring SubRecordsText(const std::vector<MemRec>& v) {
  std::wstring out;
  if (!v.empty()) out = L"\n";
  for (size_t i = 0; i < v.size(); ++i) {
    std::wstring label = std::to_wstring(i + 1) + L".";
    std::wstring s = v[i].tostring(0);
    if (s.empty()) {  // nothing to carry the label: it stands alone, where a field line would
      out += L"  " + label + L"\n";
      continue;
    }
    size_t p = s.find_first_not_of(L' ');
    if (p == std::wstring::npos) p = 0;
    s = indent(s, int(label.size()));
    for (size_t k = 0; k < label.size() && p + k < s.size(); ++k) s[p + k] = label[k];
    out += s;
  }
  return out;
}

}  // namespace memrec_detail

// ---- Typed fields ---------------------------------------------------------------------------------

template <class Target>
Target* checked_field_cast(const IField* field) {
  if (!field) throw null_field_cast(typeid(Target).name());
  uint16_t ft = field->type(), FT = Target::Code;
  unsigned a = ft >> 8, b = FT >> 8;
  bool ok = ft == FT || (a == b && (a == 0xD0 || a == 0x22 || a == 0x21));
  if (!ok) throw bad_field_cast(typeid(Target).name());
  Target* t = dynamic_cast<Target*>(const_cast<IField*>(field));
  if (!t) throw bad_field_cast(typeid(Target).name());
  return t;
}

// A scalar field: one value or none.
template <class T, uint16_t CodeV>
class TFieldScalar : public IField {
  typedef memrec_detail::Value<T, CodeV> V;

 public:
  static constexpr uint16_t Code = CodeV;
  typedef T value_type;

  explicit TFieldScalar(uint16_t ft) : _RealFldType(ft), _Value(V::Default(ft)) {}
  TFieldScalar(const TFieldScalar&) = default;
  TFieldScalar& operator=(const TFieldScalar& o) {
    if (&o != this) {
      _Value = o._Value;
      _HasValue = o._HasValue;
      _IsDirty = o._IsDirty;
    }
    return *this;
  }
  static IField* create(uint16_t ft) { return new TFieldScalar(ft); }
  static TFieldScalar* checked_cast(const IField* f) { return checked_field_cast<TFieldScalar>(f); }

  const T& value() const { return _Value; }
  bool has_value() const { return _HasValue; }
  void set(const T& v) {
    _Value = v;
    _HasValue = true;
    _IsDirty = true;
  }

  uint16_t type() const override { return _RealFldType; }
  size_t size() const override { return _HasValue ? 1 : 0; }
  bool dirty() const override { return _IsDirty; }
  bool clean() override {
    bool d = _IsDirty;
    _IsDirty = false;
    return d;
  }
  void clear() override {
    _IsDirty = _IsDirty || _HasValue;
    _HasValue = false;
    _Value = V::Default(_RealFldType);
  }
  bool compare(const IField* o) const override {
    if (!o || o->type() != type()) return false;
    const TFieldScalar* t = checked_cast(o);
    if (!_HasValue && !t->_HasValue) return true;
    if (_HasValue != t->_HasValue) return false;
    return V::Eq(_Value, t->_Value);
  }
  void load(PMemRec mr, uint16_t fld) override {
    const uint8_t* addr = static_cast<const uint8_t*>(GetFldAddr(mr, fld));
    unsigned n = GetFldSize(mr, fld);
    if (addr && n) {
      V::Load(_Value, addr, n);
      _HasValue = true;
    } else {
      _HasValue = false;
    }
    _IsDirty = false;
  }
  void store(PMemRec mr, uint16_t fld) const override {
    if (!_HasValue) {
      DelFld(mr, fld);
      return;
    }
    std::string b;
    V::Bytes(_Value, b);
    int r = V::fixed ? _ModFixAll(mr, fld, unsigned(b.size()), b.data())
                     : ModVarBuff(mr, fld, unsigned(b.size()), b.data());
    if (r == 0) throw bad_store();
  }
  std::wstring tostring(int) const override { return _HasValue ? V::Text(_Value) : std::wstring(); }
  IField* clone() const override { return new TFieldScalar(*this); }
  IField* copy(const IField* o) override {
    *this = *checked_cast(o);
    return this;
  }

 private:
  uint16_t _RealFldType;
  bool _HasValue = false;
  T _Value;
  bool _IsDirty = false;
};

// A repeated field: the repetitions in their stored order.
template <class T, uint16_t CodeV>
class TFieldRep : public IField {
  typedef memrec_detail::Value<T, CodeV> V;

 public:
  static constexpr uint16_t Code = CodeV;
  typedef T value_type;

  explicit TFieldRep(uint16_t ft) : _RealFldType(ft) {}
  TFieldRep(const TFieldRep&) = default;
  TFieldRep& operator=(const TFieldRep& o) {
    if (&o != this) {
      _Value = o._Value;
      _RealFldType = o._RealFldType;
      _IsDirty = o._IsDirty;
    }
    return *this;
  }
  static IField* create(uint16_t ft) { return new TFieldRep(ft); }
  static TFieldRep* checked_cast(const IField* f) { return checked_field_cast<TFieldRep>(f); }

  const std::vector<T>& values() const { return _Value; }
  std::vector<T>& values() { return _Value; }
  // A new repetition at its default (a sub-record built for the field's data file).
  T& append() {
    _Value.push_back(V::Default(_RealFldType));
    _IsDirty = true;
    return _Value.back();
  }

  uint16_t type() const override { return _RealFldType; }
  size_t size() const override { return _Value.size(); }
  bool dirty() const override { return _IsDirty; }
  bool clean() override {
    bool d = _IsDirty;
    _IsDirty = false;
    return d;
  }
  void clear() override {
    _IsDirty = !_Value.empty();
    _Value.clear();
  }
  bool compare(const IField* o) const override {
    if (!o || o->type() != type()) return false;
    const TFieldRep* t = checked_cast(o);
    if (_Value.size() != t->_Value.size()) return false;
    for (size_t i = 0; i < _Value.size(); ++i)
      if (!V::Eq(_Value[i], t->_Value[i])) return false;
    return true;
  }
  void load(PMemRec mr, uint16_t fld) override {
    unsigned n = GetRepNum(mr, fld);
    _Value.clear();
    _Value.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      _Value.push_back(V::Default(_RealFldType));
      const uint8_t* addr = static_cast<const uint8_t*>(GetFldAddrR(mr, fld, i));
      unsigned size = GetFldSizeR(mr, fld, i);
      if (addr && size) V::Load(_Value.back(), addr, size);
    }
    _IsDirty = false;
  }
  void store(PMemRec mr, uint16_t fld) const override {
    std::string b;
    if (V::fixed) {
      // All repetitions in one setter call.
      std::string all;
      unsigned elem = 0;
      for (const T& v : _Value) {
        V::Bytes(v, b);
        elem = unsigned(b.size());
        all += b;
      }
      if (_Value.empty()) {
        DelFld(mr, fld);
        return;
      }
      if (_ModFixAllR(mr, fld, unsigned(_Value.size()), elem, all.data()) == 0) throw bad_store();
      return;
    }
    unsigned r = 0;
    for (const T& v : _Value) {
      V::Bytes(v, b);
      if (b.empty()) continue;  // a sub-record that stored nothing
      if (ModVarBuffR(mr, fld, r, unsigned(b.size()), b.data()) == 0) throw bad_store();
      ++r;
    }
  }
  std::wstring tostring(int index) const override {
    if (index != -1) {
      if (index < 0 || size_t(index) >= _Value.size()) return std::wstring();
      return V::Text(_Value[size_t(index)]);
    }
    if (std::is_same<T, MemRec>::value) return SubText();
    std::wstring out;
    for (size_t i = 0; i < _Value.size(); ++i) {
      if (i) out += L" ; ";
      out += V::Text(_Value[i]);
    }
    return out;
  }
  IField* clone() const override { return new TFieldRep(*this); }
  IField* copy(const IField* o) override {
    *this = *checked_cast(o);
    return this;
  }

 private:
  template <class U = T>
  typename std::enable_if<std::is_same<U, MemRec>::value, std::wstring>::type SubText() const {
    return memrec_detail::SubRecordsText(_Value);
  }
  template <class U = T>
  typename std::enable_if<!std::is_same<U, MemRec>::value, std::wstring>::type SubText() const {
    return std::wstring();
  }

  std::vector<T> _Value;
  uint16_t _RealFldType;
  bool _IsDirty = false;
};

// The 24 field classes.
typedef TFieldScalar<int8_t, CHAR_FLD> TCharField;
typedef TFieldScalar<uint8_t, BYTE_FLD> TByteField;
typedef TFieldScalar<int16_t, INT_FLD> TIntField;
typedef TFieldScalar<uint16_t, WORD_FLD> TWordField;
typedef TFieldScalar<int32_t, LONG_FLD> TLongField;
typedef TFieldScalar<uint32_t, DWORD_FLD> TDwordField;
typedef TFieldScalar<CFloatVal, FLOAT_FLD> TFloatField;
typedef TFieldScalar<CDateVal, DATE_FLD> TDateField;
typedef TFieldScalar<CDref, DREF_FLD> TDrefField;
typedef TFieldScalar<CCoded, CODED_FLD> TCodedField;
typedef TFieldScalar<CAttr, ATTR_FLD> TAttrField;
typedef TFieldScalar<std::string, CSTR_FLD> TCstrField;
typedef TFieldScalar<CBinaryFld, VBUFF_FLD> TVbuffField;
typedef TFieldRep<int8_t, REP_CHAR_FLD> TRepCharField;
typedef TFieldRep<uint8_t, REP_BYTE_FLD> TRepByteField;
typedef TFieldRep<int16_t, REP_INT_FLD> TRepIntField;
typedef TFieldRep<uint16_t, REP_WORD_FLD> TRepWordField;
typedef TFieldRep<int32_t, REP_LONG_FLD> TRepLongField;
typedef TFieldRep<uint32_t, REP_DWORD_FLD> TRepDwordField;
typedef TFieldRep<CFloatVal, REP_FLOAT_FLD> TRepFloatField;
typedef TFieldRep<CDateVal, REP_DATE_FLD> TRepDateField;
typedef TFieldRep<CDref, REP_DREF_FLD> TRepDrefField;
typedef TFieldRep<std::string, REP_CSTR_FLD> TRepCstrField;
typedef TFieldRep<MemRec, REP_SUB_FLD> TSubField;

// ---- MemRec members -------------------------------------------------------------------------------

inline IField* MemRec::create_field(uint16_t ft) {
  switch (ft >> 8) {
    case 0x22: return TAttrField::create(ft);
    case 0x21: return TCodedField::create(ft);
    case 0xD0: return TSubField::create(ft);
    default: break;
  }
  switch (ft) {
    case CHAR_FLD: return TCharField::create(ft);
    case BYTE_FLD: return TByteField::create(ft);
    case INT_FLD: return TIntField::create(ft);
    case WORD_FLD: return TWordField::create(ft);
    case LONG_FLD: return TLongField::create(ft);
    case DWORD_FLD: return TDwordField::create(ft);
    case FLOAT_FLD: return TFloatField::create(ft);
    case DATE_FLD: return TDateField::create(ft);
    case DREF_FLD: return TDrefField::create(ft);
    case CSTR_FLD: return TCstrField::create(ft);
    case VBUFF_FLD: return TVbuffField::create(ft);
    case REP_CHAR_FLD: return TRepCharField::create(ft);
    case REP_BYTE_FLD: return TRepByteField::create(ft);
    case REP_INT_FLD: return TRepIntField::create(ft);
    case REP_WORD_FLD: return TRepWordField::create(ft);
    case REP_LONG_FLD: return TRepLongField::create(ft);
    case REP_DWORD_FLD: return TRepDwordField::create(ft);
    case REP_FLOAT_FLD: return TRepFloatField::create(ft);
    case REP_DATE_FLD: return TRepDateField::create(ft);
    case REP_DREF_FLD: return TRepDrefField::create(ft);
    case REP_CSTR_FLD: return TRepCstrField::create(ft);
    default: throw bad_field_type();
  }
}

inline MemRec& MemRec::Build(TDB_df df) {
  Dref = CDref(short(df));
  RecType = _Dbase_DfRt(df);
  if (RecType != 0xFF) _Build(_Dbase_RtDesc(RecType));
  return *this;
}

inline void MemRec::Fill(PMemRec mr) {
  // Sub-record fills recurse once per level: bodies read from files are not all record-checked.
  static thread_local unsigned nesting = 0;
  struct Level {
    Level() {
      if (++nesting > memrec_detail::kMaxNesting + 1) {
        --nesting;
        throw bad_nesting();
      }
    }
    ~Level() { --nesting; }
  } level;
  bool has = mr && mr->DbRec;
  if (has && RecType != 0xFF && _memrec_rt(mr) != RecType) throw bad_memrec_rectype();
  TDB_df df = has ? TDB_df(_memrec_file(mr)) : TDB_df(0xFF);
  if (!Fields.empty()) {
    RecType = has ? _Dbase_DfRt(df) : RecType;
    clean(0);
  } else if (has) {
    Build(df);
  }
  // The reference of the record in the handle (a sub-record's is the null reference of its file).
  if (has)
    Dref = *_memrec_dref(mr);
  else
    Dref.MakeNull();
  for (auto& e : Fields) e.second.second->load(mr, uint16_t(e.first));
}

inline bool MemRec::Store(PMemRec mr) const {
  FreeMemRec(mr);
  // A data file the description lacks gives no record (asked of the description first, so that
  // the record layer reports no misuse).
  TDB_df df = TDB_df(Dref.GetDfile());
  if (!Dbase_IsDf(DbaseInfo, df) || !NewMemRec(mr, df)) return false;
  const TDref& d = Dref;  // an empty reference throws std::logic_error
  mr->DbRec->Dref = d;
  bool wrote = false;
  for (const auto& e : Fields) {
    const IField* f = e.second.second;
    if (f->size() == 0) continue;
    f->store(mr, uint16_t(e.first));
    wrote = true;
  }
  return wrote;
}

inline bool MemRec::operator==(const MemRec& o) const {
  if (RecType != o.RecType || Fields.size() != o.Fields.size()) return false;
  for (const auto& e : Fields) {
    IField* of = o.field(e.first);
    if (!of || !e.second.second->compare(of)) return false;
  }
  return true;
}

inline std::wstring MemRec::tostring(int depth) const {
  std::wstring out;
  if (!Dref.IsNullDref()) {
    const TDref& d = Dref;
    out = Dref2Wstr(&d) + L"\n";
  }
  for (const auto& e : Fields) {
    const IField* f = e.second.second;
    if (f->size() == 0 && !f->dirty()) continue;
    std::wstring line = fldname(uint16_t(e.first));
    if (f->dirty()) line += L"*";
    line += L": ";
    if (f->size() == 0)
      line += L"<deleted>";
    else if (IsSecretField(RecType, e.first))
      line += L"<****>";
    else
      line += f->tostring(-1);
    out += indent(line, depth + 2);
  }
  return out;
}
