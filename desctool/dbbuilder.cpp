// The description builder (dbbuilder.h).
#include "dbbuilder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace {

// Ends a failed check by throwing std::logic_error. It never returns, so the setters can carry on
// after a check without an else branch, knowing the value passed.
[[noreturn]] void Fail(const std::string& what) { throw std::logic_error("DbBuilder: " + what); }

std::string Num(unsigned n) { return std::to_string(n); }

// v in the stored field type T, or a failed build naming what and the field's limits: a value
// that does not fit is never written cut.
template <class T, class V>
T Narrow(V v, const std::string& what) {
  // Both sides must be integers, because the checks below compare them as 64-bit integers and the
  // message prints them with std::to_string.
  static_assert(std::is_integral<T>::value && std::is_integral<V>::value, "integers only");
  typedef std::numeric_limits<T> Limits;
  // Correct as it stands for an unsigned or non-negative v. A negative v wraps to a huge number
  // here, so the signed branch below decides that case again.
  bool fits = uint64_t(v) <= uint64_t(Limits::max());
  // Compiled only for a signed V. A negative v is held against the minimum of T: -1 into uint16_t
  // fails because -1 < 0, while -1 into a signed T passes.
  if constexpr (std::is_signed<V>::value)
    fits = v < 0 ? int64_t(v) >= int64_t(Limits::min()) : fits;
  if (!fits)
    Fail(what + " " + std::to_string(v) + " is outside " + std::to_string(int64_t(Limits::min())) +
         ".." + std::to_string(uint64_t(Limits::max())));
  // The cast cannot change the value any more, since both limits of T were checked above.
  return T(v);
}

// A 16-bit slot the description keeps as a word (a form-list number carries a flag in its high
// bit): any value 16 bits can carry, -0x8000..0xFFFF, kept as its bit pattern; a failed build for
// any other, never a cut value.
int16_t Slot16(int v, const std::string& what) {
  // The accepted span is wider than either 16-bit type alone, so callers may write a word as
  // signed or unsigned: -1 and 0xFFFF both pass, 0x10000 and -0x8001 fail.
  if (v < INT16_MIN || v > UINT16_MAX)
    Fail(what + " " + std::to_string(v) + " is outside " + std::to_string(INT16_MIN) + ".." +
         std::to_string(UINT16_MAX));
  // Going through uint16_t reduces the value modulo 65536, which keeps the low 16 bits. 0x8003
  // (32771) is stored as -32765, and -1 and 0xFFFF end up as the same slot.
  return int16_t(uint16_t(v));
}

// Makes the name of an undeclared number from a printf format whose only argument is the unsigned
// n: "Unused %u" with 7 gives "Unused 7". An empty format gives an empty name.
std::string FormatNo(const std::string& fmt, unsigned n) {
  if (fmt.empty()) return std::string();
  char buf[128];
  // snprintf stops at the buffer size and still terminates the text, so a long name is cut to 127
  // characters.
  std::snprintf(buf, sizeof buf, fmt.c_str(), n);
  return buf;
}

const char* KindName(DbObj k) {
  // Indexed by the numeric value of DbObj, so the order here must follow that enum. A new kind
  // needs its name at the matching place.
  static const char* const names[] = {
      "data set",  "data file",      "index set",  "index file",      "record type",
      "code list", "attribute list", "index mode", "collation table", "word list"};
  return names[size_t(k)];
}

}  // namespace

// ---- Record types -----------------------------------------------------------------------------

RtBuilder& RtBuilder::Field(unsigned no, const std::string& name, TFieldType type) {
  // Build keeps the field offset and the main fields as bytes, so a higher number could not be
  // stored.
  if (no > 255) Fail("field " + Num(no) + " of " + name_ + ": field numbers are bytes");
  // emplace leaves an existing entry alone, so a duplicate is caught without overwriting the first
  // declaration.
  if (!fields_.emplace(no, std::make_pair(name, type)).second)
    Fail("field " + Num(no) + " of " + name_ + " declared twice");
  return *this;
}

// Fixes the first field number and the field count by hand; without it Build takes the lowest to
// the highest declared field. Declared fields are compared with the range only in Build, so this
// may be called before or after Field.
RtBuilder& RtBuilder::Range(unsigned fldOff, unsigned fldNum) {
  if (fldOff > 255 || fldNum > 0xFFFF) Fail("field range of " + name_);
  range_ = std::make_pair(fldOff, fldNum);
  return *this;
}

// Sets what Build writes for numbers inside the field range that were never declared: their type,
// and a name made by FormatNo from the field number.
RtBuilder& RtBuilder::Gaps(TFieldType type, const std::string& nameFmt) {
  gapType_ = type;
  gapFmt_ = nameFmt;
  return *this;
}

// Takes up to three main fields in order and replaces any set before. Places left over are filled
// with 0xFF: {1, 4} is stored as 1, 4, 0xFF, and an empty list as three 0xFF.
RtBuilder& RtBuilder::Mains(std::initializer_list<unsigned> flds) {
  if (flds.size() > 3) Fail("more than three main fields in " + name_);
  size_t i = 0;
  for (unsigned f : flds) {
    if (f > 255) Fail("main field " + Num(f) + " of " + name_);
    mains_[i++] = uint8_t(f);
  }
  for (; i < 3; ++i) mains_[i] = 0xFF;
  return *this;
}

// Stores the three bytes exactly as given, with no filling of unused places.
RtBuilder& RtBuilder::MainsRaw(uint8_t a, uint8_t b, uint8_t c) {
  mains_[0] = a;
  mains_[1] = b;
  mains_[2] = c;
  return *this;
}

// Appends one index entry; the order of the calls is the order in the built table, and repeated
// entries are kept. The index file and mode are signed 16-bit numbers, so negative values are
// accepted. Nothing here checks that they are declared.
RtBuilder& RtBuilder::Index(int idxFile, unsigned field, int idxMode, unsigned useDfile) {
  if (field > 255 || useDfile > 255 || idxFile < INT16_MIN || idxFile > INT16_MAX ||
      idxMode < INT16_MIN || idxMode > INT16_MAX)
    Fail("index entry of " + name_);
  TFieldIdxDesc e;
  e.UseDfile = uint8_t(useDfile);
  e.IdxFile = int16_t(idxFile);
  e.FieldNo = uint8_t(field);
  e.IdxMode = int16_t(idxMode);
  idx_.push_back(e);
  return *this;
}

// Appends one back reference in call order. The four numbers must fit in bytes; whether the data
// file or the fields exist is not checked.
RtBuilder& RtBuilder::BackRef(unsigned fld, unsigned dfile, unsigned backFld, unsigned useDfile) {
  if (fld > 255 || dfile > 255 || backFld > 255 || useDfile > 255)
    Fail("back reference of " + name_);
  TBackRefDesc e;
  e.UseDfile = uint8_t(useDfile);
  e.FldNo = uint8_t(fld);
  e.Dfile = uint8_t(dfile);
  e.BackFldNo = uint8_t(backFld);
  back_.push_back(e);
  return *this;
}

// Build then stores a null name table for this record type, while the field types are still
// written.
RtBuilder& RtBuilder::NoFieldNames() {
  names_ = false;
  return *this;
}

// ---- Index files ------------------------------------------------------------------------------

IfBuilder& IfBuilder::Set(unsigned ndxSet) {
  // Only the byte range is tested, so the index set may be declared later than the index file.
  if (ndxSet > 255) Fail("index set " + Num(ndxSet) + " of " + name_);
  d_.NdxSet = uint8_t(ndxSet);
  return *this;
}
IfBuilder& IfBuilder::Key(TFieldType keyType) {
  d_.KeyType = keyType;
  return *this;
}
IfBuilder& IfBuilder::Table(unsigned table) {
  if (table > 255) Fail("table of " + name_);
  d_.Table = uint8_t(table);
  return *this;
}
IfBuilder& IfBuilder::Status(unsigned bits) {
  if (bits > 255) Fail("status of " + name_);
  d_.Status = uint8_t(bits);
  return *this;
}
IfBuilder& IfBuilder::DefMode(unsigned defIdxMode) {
  if (defIdxMode > 255) Fail("default index mode of " + name_);
  d_.DefIdxMode = uint8_t(defIdxMode);
  return *this;
}
// Goes through Slot16, so the number may be written as a signed value or as a raw 16-bit word with
// its high bit set.
IfBuilder& IfBuilder::RevIf(int xRevIf) {
  d_.xRevIf = Slot16(xRevIf, "reverse index file of " + name_);
  return *this;
}

// ---- Index modes ------------------------------------------------------------------------------

KcBuilder& KcBuilder::Cut(CUT_T cut) {
  kc_.cut_type = cut;
  return *this;
}
KcBuilder& KcBuilder::Mark(MARK_T mark) {
  kc_.mark_mode = mark;
  return *this;
}
KcBuilder& KcBuilder::Subst(char c) {
  kc_.Subst = c;
  return *this;
}
// Keeps null and "" apart: null clears the option and Build writes a null pointer, while "" is
// stored and Build writes a pointer to an empty string. The text is copied into the std::string,
// so the caller's buffer need not outlive the call.
static void SetOpt(std::optional<std::string>& o, const char* s) {
  if (s)
    o = s;
  else
    o.reset();
}
KcBuilder& KcBuilder::Begin(const char* chs) {
  SetOpt(begin_, chs);
  return *this;
}
KcBuilder& KcBuilder::End(const char* chs) {
  SetOpt(end_, chs);
  return *this;
}
KcBuilder& KcBuilder::Kill(const char* chs) {
  SetOpt(kill_, chs);
  return *this;
}
KcBuilder& KcBuilder::ExlWords(int16_t list) {
  kc_.exl_words = list;
  return *this;
}
KcBuilder& KcBuilder::Words(int16_t list) {
  kc_.words = list;
  return *this;
}
KcBuilder& KcBuilder::Sep(const char* sep) {
  SetOpt(sep_, sep);
  return *this;
}
KcBuilder& KcBuilder::KeyLen(unsigned len) {
  if (len > 255) Fail("key length of index mode " + name_);
  kc_.keylen = uint8_t(len);
  return *this;
}

// ---- Forms ------------------------------------------------------------------------------------

FormBuilder::Slice& FormBuilder::Last() {
  // The modifiers below act on the slice added last, so they must follow Field or AllDref
  // directly. After Const or SameRec, or on a form with no slices, the build fails instead of
  // changing an earlier slice.
  if (slices_.empty() ||
      (slices_.back().type != DT_FIELD_DESC && slices_.back().type != DT_ALL_DREF))
    Fail("form " + name_ + ": a field-description modifier without a field slice");
  return slices_.back();
}

// The text stays in the slice until Build, which turns it into a pointer only for DT_CONST slices.
FormBuilder& FormBuilder::Const(const std::string& text) {
  Slice s;
  s.type = DT_CONST;
  s.constText = text;
  slices_.push_back(s);
  return *this;
}
FormBuilder& FormBuilder::SameRec(int formNum) {
  Slice s;
  s.type = DT_SAME_REC;
  s.formaLista = Slot16(formNum, "form " + name_ + ": same-record form");
  slices_.push_back(s);
  return *this;
}
FormBuilder& FormBuilder::Field(unsigned fld) {
  if (fld > 255) Fail("form " + name_ + ": field " + Num(fld));
  Slice s;
  s.type = DT_FIELD_DESC;
  s.fd.iField = uint8_t(fld);
  slices_.push_back(s);
  return *this;
}
// Carries no field number of its own, but takes the same modifiers as a Field slice, as Last
// allows both types.
FormBuilder& FormBuilder::AllDref() {
  Slice s;
  s.type = DT_ALL_DREF;
  slices_.push_back(s);
  return *this;
}
FormBuilder& FormBuilder::Len(unsigned len) {
  // A length above 65535 fails here instead of being cut: 70000 would otherwise become 4464.
  Last().fd.Len = Narrow<uint16_t>(len, "form " + name_ + ": length");
  return *this;
}
FormBuilder& FormBuilder::Flag(unsigned flag) {
  // Assigns the flag word and does not add to it, so a second call replaces the first. Several
  // bits have to be combined in one call.
  Last().fd.Flag = Narrow<TFieldFlag>(flag, "form " + name_ + ": flag");
  return *this;
}
FormBuilder& FormBuilder::Before(const std::string& text) {
  Last().before = text;
  return *this;
}
FormBuilder& FormBuilder::After(const std::string& text) {
  Last().after = text;
  return *this;
}
FormBuilder& FormBuilder::Instead(const std::string& text) {
  Last().instead = text;
  return *this;
}
FormBuilder& FormBuilder::Rep(unsigned nRep) {
  if (nRep > 255) Fail("form " + name_ + ": repetitions");
  Last().fd.nRep = uint8_t(nRep);
  return *this;
}
FormBuilder& FormBuilder::Between(const std::string& text) {
  Last().between = text;
  return *this;
}
FormBuilder& FormBuilder::FormList(int num) {
  // Slot16 lets the flag in the high bit through, so list 3 with that bit set can be given as
  // 0x8003.
  Last().fd.iFormaLista = Slot16(num, "form " + name_ + ": form list");
  return *this;
}
FormBuilder& FormBuilder::Picture(const std::string& mask) {
  Last().picture = mask;
  return *this;
}
// Overrides the count that Build would otherwise take from the number of slices. An explicit 0
// counts as set and is written as 0.
FormBuilder& FormBuilder::NotEmpty(unsigned n) {
  if (n > 255) Fail("form " + name_ + ": non-empty slice count");
  notEmpty_ = n;
  return *this;
}

// Tags are kept in call order, and equal record types are not rejected. Both numbers are 16-bit
// words under the rules of Slot16.
FormListBuilder& FormListBuilder::Tag(int rt, int form) {
  tags_.push_back(TFormaListaTag{Slot16(rt, "form list " + name_ + ": record type"),
                                 Slot16(form, "form list " + name_ + ": form")});
  return *this;
}

// ---- The description --------------------------------------------------------------------------

DbBuilder::DbBuilder() {
  // The limit is exclusive: 256 allows the numbers 0..255.
  for (Kind& k : kinds_) k.limit = 256;
  K(DbObj::If).limit = 512;  // ordinary index ids are below 512
  // The descriptor Build writes for index numbers inside the span that were never declared, unless
  // UnusedIndex replaces it.
  unusedIf_.NdxSet = 255;
  unusedIf_.KeyType = CSTR_FLD;
}

// Refuses a number that its kind cannot hold or that lies outside an explicit range. The range is
// tested only if it was set before the object is declared, so Range calls belong ahead of the
// declarations.
void DbBuilder::CheckNo(DbObj k, unsigned n, const char* what) const {
  const Kind& kd = K(k);
  if (n >= kd.limit)
    Fail(std::string(what) + " " + Num(n) + " is out of the " + KindName(k) + " numbers");
  // The range is half open: offset 10 with 3 numbers accepts 10, 11 and 12. A range of zero
  // numbers accepts none.
  if (kd.range && (n < kd.range->first || n >= kd.range->first + kd.range->second))
    Fail(std::string(what) + " " + Num(n) + " is outside the " + KindName(k) + " range");
}

DbBuilder& DbBuilder::ConfigId(const std::string& id) {
  // Build copies this text with memcpy by its own length and does not check it again, so this
  // limit is what bounds that copy.
  if (id.size() > 9) Fail("ConfigId longer than 9 characters");
  configId_ = id;
  return *this;
}
DbBuilder& DbBuilder::DbVer(unsigned ver) {
  // Like the other limits in these setters, this is what lets Build cast to the stored width
  // without losing bits.
  if (ver > 0xFFFF) Fail("DbVer");
  dbVer_ = ver;
  return *this;
}
DbBuilder& DbBuilder::ThName(const std::string& name) {
  thName_ = name;
  return *this;
}
DbBuilder& DbBuilder::SortWords(unsigned list) {
  if (list > 255) Fail("SortWords");
  sortWords_ = list;
  return *this;
}
DbBuilder& DbBuilder::SortTbl(unsigned table) {
  if (table > 255) Fail("SortTbl");
  sortTbl_ = table;
  return *this;
}
DbBuilder& DbBuilder::FindTbl(unsigned table) {
  if (table > 255) Fail("FindTbl");
  findTbl_ = table;
  return *this;
}
DbBuilder& DbBuilder::DrefDfsOff(unsigned off) {
  if (off > 255) Fail("DrefDfsOff");
  drefDfsOff_ = off;
  return *this;
}

// Fixes the first number and the count of a kind, which otherwise follow from the declared
// numbers. It also makes CheckNo stricter for later declarations.
DbBuilder& DbBuilder::Range(DbObj kind, unsigned off, unsigned num) {
  Kind& k = K(kind);
  // The count of index files is stored in 16 bits, that of the other kinds in one byte.
  unsigned maxNum = kind == DbObj::If ? 0xFFFF : 255;
  // The last number must stay below the kind's limit. For a byte-numbered kind, offset 250 with 6
  // numbers ends at 255 and passes, and with 7 it ends at 256 and fails. The test for num > 0
  // keeps num - 1 from wrapping when both are zero.
  if (off > 255 || num > maxNum || (num > 0 && off + num - 1 >= k.limit))
    Fail(std::string("range of ") + KindName(kind));
  k.range = std::make_pair(off, num);
  return *this;
}

// The format is passed to printf with the unused number as its one argument. A kind without a
// format gets empty names for its gaps.
DbBuilder& DbBuilder::UnusedName(DbObj kind, const std::string& fmt) {
  K(kind).unusedFmt = fmt;
  return *this;
}

DbBuilder& DbBuilder::UnusedIndex(const TNdxDesc& d) {
  unusedIf_ = d;
  return *this;
}

DbBuilder& DbBuilder::DataSet(unsigned ds, const std::string& name) {
  CheckNo(DbObj::Ds, ds, "data set");
  if (!ds_.emplace(ds, DsSpec{name}).second) Fail("data set " + Num(ds) + " declared twice");
  return *this;
}

// The record type and data set are tested only for fitting a byte, not for being declared, so the
// order of declarations is free.
DbBuilder& DbBuilder::DataFile(unsigned df, const std::string& name, const std::string& lname,
                               unsigned rt, unsigned ds) {
  CheckNo(DbObj::Df, df, "data file");
  if (rt > 255 || ds > 255) Fail("data file " + Num(df) + ": record type and data set are bytes");
  if (!df_.emplace(df, DfSpec{name, lname, rt, ds}).second)
    Fail("data file " + Num(df) + " declared twice");
  return *this;
}

DbBuilder& DbBuilder::IndexSet(unsigned is, const std::string& name) {
  CheckNo(DbObj::Is, is, "index set");
  if (!is_.emplace(is, name).second) Fail("index set " + Num(is) + " declared twice");
  return *this;
}

// Returns the entry stored in the map, so settings chained onto it are what Build reads later.
IfBuilder& DbBuilder::IndexFile(unsigned id, const std::string& name, const std::string& lname) {
  CheckNo(DbObj::If, id, "index file");
  auto r = if_.emplace(id, IfBuilder());
  if (!r.second) Fail("index file " + Num(id) + " declared twice");
  r.first->second.name_ = name;
  r.first->second.lname_ = lname;
  return r.first->second;
}

RtBuilder& DbBuilder::RecType(unsigned rt, const std::string& name) {
  CheckNo(DbObj::Rt, rt, "record type");
  // Record type numbers are shared between rt_ and rtNames_. A number may be in one of them only,
  // and RtName makes the same test from its side.
  if (rtNames_.count(rt)) Fail("record type " + Num(rt) + " declared twice");
  auto r = rt_.emplace(rt, RtBuilder());
  if (!r.second) Fail("record type " + Num(rt) + " declared twice");
  r.first->second.name_ = name;
  return r.first->second;
}

// Declares a record type by name alone. Build gives it the name and null descriptors, without
// fields or index entries.
DbBuilder& DbBuilder::RtName(unsigned rt, const std::string& name) {
  CheckNo(DbObj::Rt, rt, "record type");
  // The count is tested first, so nothing is added to rtNames_ when the number already has a full
  // record type.
  if (rt_.count(rt) || !rtNames_.emplace(rt, name).second)
    Fail("record type " + Num(rt) + " declared twice");
  return *this;
}

DbBuilder& DbBuilder::CodeList(unsigned n, const std::string& name,
                               const std::vector<std::string>& items) {
  CheckNo(DbObj::Cod, n, "code list");
  // 256 items use up the codes 0..255, which is as many as one byte can tell apart.
  if (items.size() > 256) Fail("code list " + name + ": a stored code is one byte");
  if (!cod_.emplace(n, ListSpec{name, items}).second)
    Fail("code list " + Num(n) + " declared twice");
  return *this;
}

DbBuilder& DbBuilder::AttrList(unsigned n, const std::string& name,
                               const std::vector<std::string>& items) {
  CheckNo(DbObj::Attr, n, "attribute list");
  if (items.size() > 16) Fail("attribute list " + name + ": at most 16 items");
  if (!attr_.emplace(n, ListSpec{name, items}).second)
    Fail("attribute list " + Num(n) + " declared twice");
  return *this;
}

KcBuilder& DbBuilder::IndexMode(unsigned n, const std::string& name) {
  CheckNo(DbObj::Ind, n, "index mode");
  auto r = ind_.emplace(n, KcBuilder());
  if (!r.second) Fail("index mode " + Num(n) + " declared twice");
  r.first->second.name_ = name;
  return r.first->second;
}

DbBuilder& DbBuilder::CollTable(unsigned n, const std::string& name, const TConvTable& t) {
  CheckNo(DbObj::Tbl, n, "collation table");
  if (!tbl_.emplace(n, TblSpec{name, t}).second)
    Fail("collation table " + Num(n) + " declared twice");
  return *this;
}

DbBuilder& DbBuilder::WordList(unsigned n, const std::string& name,
                               const std::vector<std::string>& words) {
  CheckNo(DbObj::Word, n, "word list");
  // Build casts the word count to 16 bits without a further check, relying on this limit.
  if (words.size() > 0xFFFF) Fail("word list " + name);
  if (!words_.emplace(n, ListSpec{name, words}).second)
    Fail("word list " + Num(n) + " declared twice");
  return *this;
}

// Appends one constraint in call order. It is checked only for byte size, not against the declared
// objects.
DbBuilder& DbBuilder::DrefDf(unsigned rt, unsigned rf, unsigned fld, unsigned df) {
  if (rt > 255 || rf > 255 || fld > 255 || df > 255) Fail("reference constraint: bytes only");
  drefDf_.push_back(TDrefDf{uint8_t(rt), uint8_t(rf), uint8_t(fld), uint8_t(df)});
  return *this;
}

// Calls for the same data file add to one list. The file need not be declared itself, but its
// number then widens the data file span in Build. An empty list still makes an entry, so Build
// writes a list of length 0 and not null.
DbBuilder& DbBuilder::InvRef(unsigned df, const std::vector<int>& ifs) {
  CheckNo(DbObj::Df, df, "data file");
  std::vector<TDB_if>& v = invRefs_[df];
  for (int i : ifs) {
    if (i < INT16_MIN || i > INT16_MAX) Fail("inverse reference of data file " + Num(df));
    v.push_back(TDB_if(i));
  }
  return *this;
}

FormBuilder& DbBuilder::Form(unsigned n, const std::string& name, int rt, unsigned maxLen) {
  // Form numbers stay within 15 bits because the high bit of a form reference can carry a flag.
  if (n > 0x7FFF) Fail("form number " + Num(n));
  auto r = forms_.emplace(n, FormBuilder());
  if (!r.second) Fail("form " + Num(n) + " declared twice");
  r.first->second.name_ = name;
  r.first->second.rt_ = Slot16(rt, "form " + name + ": record type");
  r.first->second.maxLen_ = Narrow<uint16_t>(maxLen, "form " + name + ": MaxStringLen");
  return r.first->second;
}

FormListBuilder& DbBuilder::FormList(unsigned n, const std::string& name) {
  if (n > 0x7FFF) Fail("form list number " + Num(n));
  auto r = formLists_.emplace(n, FormListBuilder());
  if (!r.second) Fail("form list " + Num(n) + " declared twice");
  r.first->second.name_ = name;
  return r.first->second;
}

// Replaces the list and sets its check word. The closing 0 is added here, so the caller leaves it
// out: {3, 5} is stored as 3, 5, 0.
DbBuilder& DbBuilder::AllMains(const std::vector<int16_t>& rts) {
  allMainsCheck_ = ALL_MAINS_CHECK;
  allMains_ = rts;
  allMains_.push_back(0);
  return *this;
}
// Takes the check word and the list as they are; no closing 0 is added, so the caller supplies it
// if the list needs one.
DbBuilder& DbBuilder::AllMainsRaw(uint32_t check, const std::vector<int16_t>& list) {
  allMainsCheck_ = check;
  allMains_ = list;
  return *this;
}
// Works like AllMains with its own check word: the closing 0 is added here.
DbBuilder& DbBuilder::SpecNdx(const std::vector<int16_t>& entries) {
  specNdxCheck_ = SPEC_NDX_CHECK;
  specNdx_ = entries;
  specNdx_.push_back(0);
  return *this;
}
DbBuilder& DbBuilder::SpecNdxRaw(uint32_t check, const std::vector<int16_t>& list) {
  specNdxCheck_ = check;
  specNdx_ = list;
  return *this;
}

// ---- Build ------------------------------------------------------------------------------------

namespace {

// Off and Num of a kind: the explicit range, or lowest..highest declared number.
template <class... Maps>
std::pair<unsigned, unsigned> SpanOf(const std::optional<std::pair<unsigned, unsigned>>& range,
                                     unsigned maxNum, const char* what, const Maps&... maps) {
  // An explicit range wins without a look at the declared numbers.
  if (range) return *range;
  bool any = false;
  unsigned lo = 0, hi = 0;
  // The maps are ordered by number, so the first and last keys are the lowest and highest. An
  // empty map adds nothing, which keeps a false 0 out of the minimum.
  auto take = [&](const auto& m) {
    if (m.empty()) return;
    unsigned a = m.begin()->first, b = m.rbegin()->first;
    if (!any) {
      lo = a;
      hi = b;
      any = true;
    }
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  };
  (take(maps), ...);
  // With nothing declared and no range, the kind gets offset 0 and count 0.
  if (!any) return {0, 0};
  // The offset is stored in a byte, and the count must fit its own field. Declaring both 0 and 255
  // of a byte-counted kind spans 256 numbers and fails, as 255 is the highest count.
  if (lo > 255 || hi - lo + 1 > maxNum) Fail(std::string(what) + " numbers span too far");
  // Several maps give one joint span: record types 2 and 5 with a bare name at 7 give offset 2 and
  // count 6.
  return {lo, hi - lo + 1};
}

}  // namespace

// Lays the declarations out as dense tables, where the entry of number n stands at n minus the
// offset of its kind. Each number in a span therefore gets an entry, with a filler or null for
// gaps, or later entries would shift. The builder is not changed, so Build can be called again for
// a separate result.
std::unique_ptr<TDbaseInfo> DbBuilder::Build() const {
  auto d = std::make_unique<TDbaseInfo>();
  TDbaseInfo& D = *d;
  std::memcpy(D.ConfigId, configId_.data(), configId_.size());
  D.DbVer = uint16_t(dbVer_);
  D.SortWords = uint8_t(sortWords_);
  D.SortTbl = uint8_t(sortTbl_);
  D.FindTbl = uint8_t(findTbl_);
  D.DrefDfsOff = uint8_t(drefDfsOff_);
  D.ThName = thName_ ? D.Str(*thName_) : nullptr;

  // Goes through D.Str even for an empty text, so a gap's name is written as a string and not as a
  // null pointer.
  auto unusedName = [&](DbObj k, unsigned n) { return D.Str(FormatNo(K(k).unusedFmt, n)); };

  // Data sets.
  auto ds = SpanOf(K(DbObj::Ds).range, 255, "data set", ds_);
  D.DsOff = uint8_t(ds.first);
  D.DsNum = uint8_t(ds.second);
  // When only a range was given, the offset and count are still written but the name table stays
  // empty. The other numbered kinds below do the same.
  if (!ds_.empty())
    for (unsigned n = ds.first; n < ds.first + ds.second; ++n) {
      auto it = ds_.find(n);
      D.DsNames.push_back(it != ds_.end() ? D.Str(it->second.name) : unusedName(DbObj::Ds, n));
    }

  // Data files.
  auto df = SpanOf(K(DbObj::Df).range, 255, "data file", df_, invRefs_);
  D.DfOff = uint8_t(df.first);
  D.DfNum = uint8_t(df.second);
  if (!df_.empty())
    for (unsigned n = df.first; n < df.first + df.second; ++n) {
      auto it = df_.find(n);
      // The four data file tables run in parallel, so both branches must push exactly one entry to
      // each.
      if (it != df_.end()) {
        D.DfNames.push_back(D.Str(it->second.name));
        D.DfLNames.push_back(D.Str(it->second.lname));
        D.DfTypes.push_back(uint8_t(it->second.rt));
        D.DfDsCrf.push_back(uint8_t(it->second.ds));
      } else {
        D.DfNames.push_back(unusedName(DbObj::Df, n));
        D.DfLNames.push_back(D.Str(""));
        // A gap is marked by 0xFF as record type and 255 as data set.
        D.DfTypes.push_back(0xFF);
        D.DfDsCrf.push_back(255);
      }
    }
  if (!invRefs_.empty())
    for (unsigned n = df.first; n < df.first + df.second; ++n) {
      auto it = invRefs_.find(n);
      if (it == invRefs_.end()) {
        // A data file without a list gets null, which keeps InvRefs in step with the data file
        // numbers.
        D.InvRefs.push_back(nullptr);
      } else {
        TInvRefList l;
        l.Num =
            Narrow<uint16_t>(it->second.size(), "inverse references of data file " + Num(n) + ":");
        // The list is copied because Build must leave the builder as it is; the sort below works
        // on the copy.
        l.If = it->second;
        // The index upkeep walks these lists in ascending order.
        std::sort(l.If.begin(), l.If.end());
        D.InvRefs.push_back(D.Own(std::move(l)));
      }
    }

  // Index sets and index files.
  auto is = SpanOf(K(DbObj::Is).range, 255, "index set", is_);
  D.IsOff = uint8_t(is.first);
  D.IsNum = uint8_t(is.second);
  if (!is_.empty())
    for (unsigned n = is.first; n < is.first + is.second; ++n) {
      auto it = is_.find(n);
      D.IsNames.push_back(it != is_.end() ? D.Str(it->second) : unusedName(DbObj::Is, n));
    }
  auto ifs = SpanOf(K(DbObj::If).range, 0xFFFF, "index file", if_);
  D.IfOff = uint8_t(ifs.first);
  D.IfNum = uint16_t(ifs.second);
  if (!if_.empty())
    for (unsigned n = ifs.first; n < ifs.first + ifs.second; ++n) {
      auto it = if_.find(n);
      if (it != if_.end()) {
        D.IfNames.push_back(D.Str(it->second.name_));
        D.IfLNames.push_back(D.Str(it->second.lname_));
        D.IfDescs.push_back(it->second.d_);
      } else {
        D.IfNames.push_back(unusedName(DbObj::If, n));
        D.IfLNames.push_back(D.Str(""));
        D.IfDescs.push_back(unusedIf_);
      }
    }

  // Record types.
  auto rt = SpanOf(K(DbObj::Rt).range, 255, "record type", rt_, rtNames_);
  D.RtOff = uint8_t(rt.first);
  D.RtNum = uint8_t(rt.second);
  bool anyRt = !rt_.empty() || !rtNames_.empty();
  // These tell whether the index and back reference tables are needed. If no record type has such
  // entries, the table stays empty; if one has, each number in the span gets a place in it.
  bool anyIdx = false, anyBack = false;
  for (const auto& r : rt_) {
    anyIdx = anyIdx || !r.second.idx_.empty();
    anyBack = anyBack || !r.second.back_.empty();
  }
  if (anyRt)
    for (unsigned n = rt.first; n < rt.first + rt.second; ++n) {
      auto it = rt_.find(n);
      // Covers both a bare name and an undeclared number. The pushes here must match those made
      // for a full record type below, under the same conditions.
      if (it == rt_.end()) {
        auto nt = rtNames_.find(n);
        D.RtNames.push_back(nt != rtNames_.end() ? D.Str(nt->second) : unusedName(DbObj::Rt, n));
        D.FldNames.push_back(nullptr);
        D.RecTypeDescs.push_back(nullptr);
        if (anyIdx) D.RecIdxDescs.push_back(nullptr);
        if (anyBack) D.RecBackDescs.push_back(nullptr);
        continue;
      }
      const RtBuilder& R = it->second;
      D.RtNames.push_back(D.Str(R.name_));
      unsigned off = 0, num = 0;
      // With an explicit range a field outside it fails the build, since the loop below would pass
      // over it and its declaration would be lost.
      if (R.range_) {
        off = R.range_->first;
        num = R.range_->second;
        for (const auto& f : R.fields_)
          if (f.first < off || f.first >= off + num)
            Fail("field " + Num(f.first) + " of " + R.name_ + " is outside its range");
      } else if (!R.fields_.empty()) {
        // The map is ordered, so this runs from the lowest to the highest field. With neither
        // range nor fields, both stay 0 and the descriptor has no fields.
        off = R.fields_.begin()->first;
        num = R.fields_.rbegin()->first - off + 1;
      }
      TRecTypeDesc desc;
      std::memcpy(desc.Mains, R.mains_, 3);
      desc.FldOff = uint8_t(off);
      desc.FldNum = uint16_t(num);
      std::vector<const char*> names;
      // Fills one type and one name per number. Fields 1 and 4 give offset 1 and count 4, and
      // numbers 2 and 3 take the gap type and a name from gapFmt_.
      for (unsigned f = off; f < off + num; ++f) {
        auto fi = R.fields_.find(f);
        if (fi != R.fields_.end()) {
          desc.FTypes.push_back(fi->second.second);
          names.push_back(D.Str(fi->second.first));
        } else {
          desc.FTypes.push_back(R.gapType_);
          names.push_back(D.Str(FormatNo(R.gapFmt_, f)));
        }
      }
      D.RecTypeDescs.push_back(D.Own(std::move(desc)));
      D.FldNames.push_back(R.names_ ? D.Own(std::move(names)) : nullptr);
      if (anyIdx) {
        // Null stands for no entries; a descriptor with a count of 0 is not written.
        if (R.idx_.empty()) {
          D.RecIdxDescs.push_back(nullptr);
        } else {
          TRecIdxDesc x;
          x.DescNum = Narrow<uint16_t>(R.idx_.size(), "index entries of " + R.name_ + ":");
          x.Desc = R.idx_;
          D.RecIdxDescs.push_back(D.Own(std::move(x)));
        }
      }
      if (anyBack) {
        if (R.back_.empty()) {
          D.RecBackDescs.push_back(nullptr);
        } else {
          TRecBackDesc x;
          x.BackRefNum = Narrow<uint16_t>(R.back_.size(), "back references of " + R.name_ + ":");
          x.Desc = R.back_;
          D.RecBackDescs.push_back(D.Own(std::move(x)));
        }
      }
    }

  // Code and attribute lists.
  auto cod = SpanOf(K(DbObj::Cod).range, 255, "code list", cod_);
  D.CodOff = uint8_t(cod.first);
  D.CodNum = uint8_t(cod.second);
  auto attr = SpanOf(K(DbObj::Attr).range, 255, "attribute list", attr_);
  D.AttrOff = uint8_t(attr.first);
  D.AttrNum = uint8_t(attr.second);
  // Shared by code and attribute lists, which differ only in their target tables. A gap gets its
  // unused name and an empty item list, so names and strs stay equally long.
  auto lists = [&](DbObj k, const std::map<unsigned, ListSpec>& m,
                   std::pair<unsigned, unsigned> span, std::vector<const char*>& names,
                   std::vector<std::vector<const char*>>& strs) {
    if (m.empty()) return;
    for (unsigned n = span.first; n < span.first + span.second; ++n) {
      auto it = m.find(n);
      std::vector<const char*> items;
      if (it != m.end()) {
        names.push_back(D.Str(it->second.name));
        for (const std::string& s : it->second.items) items.push_back(D.Str(s));
      } else {
        names.push_back(unusedName(k, n));
      }
      strs.push_back(std::move(items));
    }
  };
  lists(DbObj::Cod, cod_, cod, D.CodNames, D.CodStrs);
  lists(DbObj::Attr, attr_, attr, D.AttrNames, D.AttrStrs);

  // Index modes.
  auto ind = SpanOf(K(DbObj::Ind).range, 255, "index mode", ind_);
  D.IndOff = uint8_t(ind.first);
  D.IndNum = uint8_t(ind.second);
  if (!ind_.empty())
    for (unsigned n = ind.first; n < ind.first + ind.second; ++n) {
      auto it = ind_.find(n);
      if (it == ind_.end()) {
        D.IndNames.push_back(unusedName(DbObj::Ind, n));
        D.IndexModes.push_back(nullptr);
        continue;
      }
      const KcBuilder& B = it->second;
      // Works on a copy, so the string pointers set below belong to this result and the builder's
      // own kc_ stays untouched.
      KC_T kc = B.kc_;
      // An option that was never set, or was cleared with null, becomes a null pointer; an empty
      // string stays a string.
      auto str = [&](const std::optional<std::string>& o) { return o ? D.Str(*o) : nullptr; };
      kc.begin_chs = str(B.begin_);
      kc.end_chs = str(B.end_);
      kc.kill_chs = str(B.kill_);
      kc.sep = str(B.sep_);
      D.IndNames.push_back(D.Str(B.name_));
      D.IndexModes.push_back(D.Own(std::move(kc)));
    }

  // Collation tables and word lists.
  auto tbl = SpanOf(K(DbObj::Tbl).range, 255, "collation table", tbl_);
  D.TblOff = uint8_t(tbl.first);
  D.TblNum = uint8_t(tbl.second);
  if (!tbl_.empty())
    for (unsigned n = tbl.first; n < tbl.first + tbl.second; ++n) {
      auto it = tbl_.find(n);
      if (it == tbl_.end()) {
        D.TblNames.push_back(unusedName(DbObj::Tbl, n));
        D.ConvTables.push_back(nullptr);
      } else {
        D.TblNames.push_back(D.Str(it->second.name));
        D.ConvTables.push_back(D.Own(it->second.t));
      }
    }
  auto wl = SpanOf(K(DbObj::Word).range, 255, "word list", words_);
  D.WordOff = uint8_t(wl.first);
  D.WordsNum = uint8_t(wl.second);
  if (!words_.empty())
    for (unsigned n = wl.first; n < wl.first + wl.second; ++n) {
      auto it = words_.find(n);
      if (it == words_.end()) {
        D.WordsNames.push_back(unusedName(DbObj::Word, n));
        D.WordLists.push_back(nullptr);
      } else {
        TWordInfo w;
        // WordList already refused more than 65535 words, so the cast keeps the full count.
        w.num = uint16_t(it->second.items.size());
        for (const std::string& s : it->second.items) w.words.push_back(D.Str(s));
        D.WordsNames.push_back(D.Str(it->second.name));
        D.WordLists.push_back(D.Own(std::move(w)));
      }
    }

  // Reference constraints.
  if (drefDf_.size() > 0xFFFF) Fail("too many reference constraints");
  // The check above makes this cast exact. The constraints keep the order in which they were
  // declared.
  D.DrefDfsNum = uint16_t(drefDf_.size());
  D.DrefDf = drefDf_;

  // Forms and form lists, numbered from 0.
  if (!forms_.empty()) {
    // Forms have no offset: the table starts at 0 and ends at the highest number. Forms 0 and 3
    // give 4 entries, with an empty name and a null form at 1 and 2. Numbers stop at 0x7FFF, so
    // the count is at most 0x8000 and fits.
    D.FormaNum = uint16_t(forms_.rbegin()->first + 1);
    for (unsigned n = 0; n < D.FormaNum; ++n) {
      auto it = forms_.find(n);
      if (it == forms_.end()) {
        D.FormaNames.push_back(D.Str(""));
        D.pFormak.push_back(nullptr);
        continue;
      }
      const FormBuilder& F = it->second;
      if (F.slices_.size() > 255) Fail("form " + F.name_ + ": more than 255 slices");
      TForma f;
      f.RecType = F.rt_;
      f.MaxStringLen = F.maxLen_;
      f.nSzelet = uint8_t(F.slices_.size());
      // Without a NotEmpty call the number of slices is used. Either value is at most 255, through
      // the check in NotEmpty or the one above.
      f.nNotEmptySzelet = uint8_t(F.notEmpty_ ? *F.notEmpty_ : F.slices_.size());
      for (const FormBuilder::Slice& s : F.slices_) {
        TSzelet z;
        z.DescType = s.type;
        if (s.type == DT_CONST) z.pConst = D.Str(s.constText);
        z.FormaLista = s.formaLista;
        // This copies the whole field description, so it has to come before the text pointers are
        // set, or it would overwrite them.
        z.FD = s.fd;
        auto str = [&](const std::optional<std::string>& o) { return o ? D.Str(*o) : nullptr; };
        // Texts that were not given become null pointers, which keeps them distinct from texts
        // given as empty.
        z.FD.pElotte = str(s.before);
        z.FD.pUtana = str(s.after);
        z.FD.pHelyette = str(s.instead);
        z.FD.pKozotte = str(s.between);
        z.FD.pPicture = str(s.picture);
        f.Szeletek.push_back(D.Own(std::move(z)));
      }
      D.FormaNames.push_back(D.Str(F.name_));
      D.pFormak.push_back(D.Own(std::move(f)));
    }
  }
  if (!formLists_.empty()) {
    // Numbered from 0 like the forms: the count is the highest number plus one, and gaps get an
    // empty name and a null list.
    D.FormaListNum = uint16_t(formLists_.rbegin()->first + 1);
    for (unsigned n = 0; n < D.FormaListNum; ++n) {
      auto it = formLists_.find(n);
      if (it == formLists_.end()) {
        D.FormaListNames.push_back(D.Str(""));
        D.pFormaListak.push_back(nullptr);
        continue;
      }
      TFormaLista l;
      l.nTag =
          Narrow<uint16_t>(it->second.tags_.size(), "tags of form list " + it->second.name_ + ":");
      l.Tags = it->second.tags_;
      D.FormaListNames.push_back(D.Str(it->second.name_));
      D.pFormaListak.push_back(D.Own(std::move(l)));
    }
  }

  // Copied as they stand, with whatever check word and closing entry AllMains, SpecNdx or their
  // raw forms left; nothing is added here.
  D.AllMainsCheck = allMainsCheck_;
  D.AllMainsRts = allMains_;
  D.SpecNdxCheck = specNdxCheck_;
  D.SpecNdxRts = specNdx_;
  return d;
}
