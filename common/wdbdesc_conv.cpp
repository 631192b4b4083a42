// The description loader's converter: from the relocated module record in the arena to the native
// description. Every pointer is checked against the arena once, here; every text is copied into
// the description's own string pool.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "qvcodepage.h"
#include "wdbdesc.h"

// ---- Arena --------------------------------------------------------------------------------------

bool TDescArena::AddRegion(uint64_t len, uint32_t* off) {
  uint64_t start = bytes.size();
  // An empty region is refused. Offsets are kept as 32-bit values, so the total must pass the
  // kMaxBytes test before the casts below.
  if (len == 0 || start + len > kMaxBytes) return false;
  try {
    // bytes, relocated and regions must grow together. If one of them runs out of memory, the
    // handler cuts the first two back to the old size. Growth can move the buffer, so code has to
    // keep offsets across a call, not pointers into bytes.
    bytes.resize(size_t(start + len), 0);
    relocated.resize(size_t(start + len), false);
    regions.push_back(Region{uint32_t(start), uint32_t(len)});
  } catch (const std::bad_alloc&) {
    bytes.resize(size_t(start));
    relocated.resize(size_t(start));
    return false;
  }
  *off = uint32_t(start);
  return true;
}

// The last region ends where bytes ends, so cutting at its start removes just that one; offsets
// into it are dead afterwards.
void TDescArena::DropLastRegion() {
  if (regions.empty()) return;
  bytes.resize(regions.back().off);
  relocated.resize(regions.back().off);
  regions.pop_back();
}

const TDescArena::Region* TDescArena::RegionOf(uint32_t off) const {
  // Regions are appended in increasing order and never overlap.
  size_t lo = 0, hi = regions.size();
  // lo ends as the number of regions that start at or before off. With starts 100 and 600, off 650
  // gives lo = 2 and the second region is tested for its end.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (regions[mid].off <= off)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return nullptr;
  const Region& r = regions[lo - 1];
  return uint64_t(off) < uint64_t(r.off) + r.len ? &r : nullptr;
}

bool TDescArena::Span(uint32_t off, uint64_t len) const {
  // Offset 0 stands for null and does not name data. The range has to fit in one region: regions
  // lie back to back, so a run from one into the next would otherwise pass.
  if (off == 0) return false;
  const Region* r = RegionOf(off);
  return r && uint64_t(off) + len <= uint64_t(r->off) + r->len;
}

// No range check here or in the three accessors below: the caller has to test Span first. memcpy
// allows odd offsets, which the packed records contain.
uint32_t TDescArena::U32(uint32_t off) const {
  uint32_t v;
  std::memcpy(&v, bytes.data() + off, 4);
  return v;
}
uint16_t TDescArena::U16(uint32_t off) const {
  uint16_t v;
  std::memcpy(&v, bytes.data() + off, 2);
  return v;
}
void TDescArena::PutU32(uint32_t off, uint32_t v) { std::memcpy(bytes.data() + off, &v, 4); }
void TDescArena::PutU16(uint32_t off, uint16_t v) { std::memcpy(bytes.data() + off, &v, 2); }

// ---- CWI to ISO-8859-2 --------------------------------------------------------------------------
std::string DbdescCwiToIso(const char* s) {
  // One byte in, at most one byte out: the text's length and the NUL are room enough.
  std::string out(std::strlen(s) + 1, '\0');
  unsigned n = ConvertString(s, out.data(), unsigned(out.size()), kkCWI, kkISO2, 0);
  out.resize(n);
  return out;
}

// Meant for one call per description, since a second would convert the texts again. IfNames,
// DfNames and the other tables not listed below are left as they are. The loops test the vector's
// size besides the count because an absent table is an empty vector while its count may be above
// 0.
void ConvertDbaseInfoStrings(PDbaseInfo d) {
  if (!d) return;
  auto conv = [d](const char*& p) {
    if (p) p = d->Str(DbdescCwiToIso(p));
  };
  // Each text is replaced by a converted copy, so a text that several tables share is converted
  // once per use and never twice.
  for (size_t i = 0; i < d->IfLNames.size() && i < d->IfNum; ++i) conv(d->IfLNames[i]);
  for (size_t i = 0; i < d->DfLNames.size() && i < d->DfNum; ++i) conv(d->DfLNames[i]);
  for (size_t i = 0; i < d->CodStrs.size() && i < d->CodNum; ++i)
    for (const char*& p : d->CodStrs[i]) conv(p);
  for (size_t i = 0; i < d->AttrStrs.size() && i < d->AttrNum; ++i)
    for (const char*& p : d->AttrStrs[i]) conv(p);
}

// ---- Converter ----------------------------------------------------------------------------------
namespace {

// Used for one Run. A failure anywhere clears ok_, which is never set again; helpers then return
// null or a partial list, and Run tests ok_ before it hands anything out.
class Converter {
 public:
  // The arena is held by reference and must outlive the object. Its whole size counts for the
  // budget, with the regions of all parts loaded so far: 100000 bytes give 8 * 100000 + 1048576 =
  // 1848576.
  Converter(const TDescArena& a, uint32_t rec, bool legacyInv, uint32_t invBody)
      : a_(a),
        rec_(rec),
        legacyInv_(legacyInv),
        invBody_(invBody),
        budget_(kBudgetPerByte * uint64_t(a.bytes.size()) + kBudgetFloor) {}

  bool Run(std::unique_ptr<TDbaseInfo>* out);

 private:
  // Record members: a member beyond the record's region (an older, shorter record) reads as 0,
  // even where another region follows.
  bool RecHas(uint32_t m, uint32_t size) const { return a_.Span(rec_, uint64_t(m) + size); }
  uint8_t R8(uint32_t m) const { return RecHas(m, 1) ? a_.bytes[rec_ + m] : 0; }
  uint16_t R16(uint32_t m) const { return RecHas(m, 2) ? a_.U16(rec_ + m) : 0; }
  uint32_t R32(uint32_t m) const { return RecHas(m, 4) ? a_.U32(rec_ + m) : 0; }
  // Not const, as a bad pointer fails the run. A member beyond a short record gives 0, which the
  // table readers take as an absent table.
  uint32_t RPtr(uint32_t m) { return RecHas(m, 4) ? Ptr(rec_ + m) : 0; }

  bool Fail() { return ok_ = false; }
  // What the native description receives is charged against a budget proportional to the
  // module's size: pointers that share one large object, or name overlapping objects or suffixes
  // of one long text, cannot make a small module expand without bound.
  enum : uint64_t { kBudgetPerByte = 8, kBudgetFloor = 1u << 20 };
  bool Charge(uint64_t n) {
    // A charge that is too large also empties the budget, so later charges fail too.
    if (n > budget_) return budget_ = 0, Fail();
    budget_ -= n;
    return true;
  }
  // The target of the pointer slot at arena offset slot (checked by the caller): 0 for null; a
  // non-null value must come from relocation and name a byte inside a region.
  uint32_t Ptr(uint32_t slot) {
    // The relocation mark is needed because a plain number could by chance equal a valid offset.
    uint32_t v = a_.U32(slot);
    if (v == 0) return 0;
    if (!a_.relocated[slot] || !a_.Span(v, 1)) {
      Fail();
      return 0;
    }
    return v;
  }
  // The pointer at slot, to an object of size bytes.
  uint32_t PtrTo(uint32_t slot, uint64_t size) {
    uint32_t p = Ptr(slot);
    if (p && !a_.Span(p, size)) {
      Fail();
      return 0;
    }
    return p;
  }
  const char* TextAt(uint32_t p);
  const char* Text(uint32_t slot) { return TextAt(Ptr(slot)); }
  std::vector<const char*> NameTable(uint32_t member, unsigned n);
  std::vector<const char*> NullTermTexts(uint32_t p);
  template <class T, class F>
  std::vector<T> PerObject(uint32_t member, unsigned n, F make);
  const TRecTypeDesc* RecTypeDesc(uint32_t p);
  const TRecIdxDesc* RecIdxDesc(uint32_t p);
  const TRecBackDesc* RecBackDesc(uint32_t p);
  const KC_T* IndexMode(uint32_t p);
  const TWordInfo* WordList(uint32_t p);
  const TForma* Forma(uint32_t p);
  const TFormaLista* FormaLista(uint32_t p);
  const TInvRefList* InvRefList(uint32_t p);
  void FieldDesc(uint32_t p, TFieldDesc* fd);
  std::vector<int16_t> ZeroTermRts(uint32_t checkMember, uint32_t check, uint32_t member);

  const TDescArena& a_;
  uint32_t rec_;
  bool legacyInv_;
  uint32_t invBody_;
  uint64_t budget_;
  bool ok_ = true;
  // The description under construction, owned by Run; set before the first text is read, since
  // texts go into its pool.
  TDbaseInfo* d_ = nullptr;
  // Arena offset to pool copy: a text that several slots name is copied and charged once.
  std::unordered_map<uint32_t, const char*> texts_;
};

const char* Converter::TextAt(uint32_t p) {
  if (!p) return nullptr;
  auto it = texts_.find(p);
  if (it != texts_.end()) return it->second;
  const TDescArena::Region* r = a_.RegionOf(p);
  const uint8_t* b = a_.bytes.data() + p;
  // The search stops at the region's end or at the budget, whichever is nearer. With no NUL found
  // in that stretch the text is refused, so it cannot run on into the next region.
  const void* nul =
      r ? std::memchr(b, 0, size_t(std::min<uint64_t>(uint64_t(r->off) + r->len - p, budget_)))
        : nullptr;
  if (!nul || !Charge(uint64_t((const uint8_t*)nul - b) + 1)) {
    Fail();
    return nullptr;
  }
  const char* s = d_->Str(std::string((const char*)b, (const uint8_t*)nul - b));
  // The key is the exact start, so a suffix of a known text counts as a new one and is charged
  // again.
  texts_.emplace(p, s);
  return s;
}

// A table of n text pointers; an absent table (null) is an empty vector.
std::vector<const char*> Converter::NameTable(uint32_t member, unsigned n) {
  std::vector<const char*> v;
  uint32_t t = RPtr(member);
  // The result is then empty although the record's count may be above 0, so readers must go by the
  // vector's size.
  if (!t || n == 0) return v;
  if (!a_.Span(t, uint64_t(n) * 4) || !Charge(uint64_t(n) * sizeof(const char*))) {
    Fail();
    return v;
  }
  v.reserve(n);
  // A null entry stays in the list as nullptr, so positions keep matching the object numbers.
  for (unsigned i = 0; i < n && ok_; ++i) v.push_back(Text(t + 4 * i));
  return v;
}

// A null-terminated array of text pointers (a code or attribute list), without its terminator.
std::vector<const char*> Converter::NullTermTexts(uint32_t p) {
  std::vector<const char*> v;
  for (uint32_t s = p;; s += 4) {
    // Without a terminator the walk ends here at the region's end and fails. p must not be null;
    // the lambda in Run sees to that.
    if (!a_.Span(s, 4)) {
      Fail();
      break;
    }
    // The raw word is tested ahead of Text, because 0 ends the list rather than naming a missing
    // text.
    if (a_.U32(s) == 0) break;
    if (!Charge(sizeof(const char*))) break;
    const char* t = Text(s);
    if (!ok_) break;
    v.push_back(t);
  }
  return v;
}

// A per-object table of n pointers, each turned into a native entry by make(target).
template <class T, class F>
std::vector<T> Converter::PerObject(uint32_t member, unsigned n, F make) {
  // make gets 0 for a null entry and has to return an empty value for it, so entry i still belongs
  // to object i. Once ok_ is false, T{} is pushed and the loop ends.
  std::vector<T> v;
  uint32_t t = RPtr(member);
  if (!t || n == 0) return v;
  if (!a_.Span(t, uint64_t(n) * 4) || !Charge(uint64_t(n) * sizeof(T))) {
    Fail();
    return v;
  }
  v.reserve(n);
  for (unsigned i = 0; i < n && ok_; ++i) {
    uint32_t p = Ptr(t + 4 * i);
    v.push_back(ok_ ? make(p) : T{});
  }
  return v;
}

const TRecTypeDesc* Converter::RecTypeDesc(uint32_t p) {
  if (!p) return nullptr;
  // Counted records are checked in two steps: the fixed head before its count is read, then the
  // whole length. Here FldNum = 10 needs 20 more bytes behind the head.
  if (!a_.Span(p, dbrec::RecTypeDescHead)) return Fail(), nullptr;
  TRecTypeDesc r;
  std::memcpy(r.Mains, &a_.bytes[p], 3);
  r.FldOff = a_.bytes[p + 3];
  r.FldNum = a_.U16(p + 4);
  if (!a_.Span(p, dbrec::RecTypeDescHead + uint64_t(r.FldNum) * 2) ||
      !Charge(sizeof r + uint64_t(r.FldNum) * sizeof(TFieldType)))
    return Fail(), nullptr;
  r.FTypes.resize(r.FldNum);
  for (unsigned i = 0; i < r.FldNum; ++i) r.FTypes[i] = a_.U16(p + 6 + 2 * i);
  return d_->Own(std::move(r));
}

const TRecIdxDesc* Converter::RecIdxDesc(uint32_t p) {
  if (!p) return nullptr;
  if (!a_.Span(p, 2)) return Fail(), nullptr;
  TRecIdxDesc r;
  r.DescNum = a_.U16(p);
  if (!a_.Span(p, 2 + uint64_t(r.DescNum) * dbrec::FieldIdxDesc) ||
      !Charge(sizeof r + uint64_t(r.DescNum) * sizeof(TFieldIdxDesc)))
    return Fail(), nullptr;
  r.Desc.resize(r.DescNum);
  for (unsigned i = 0; i < r.DescNum; ++i) {
    // Entries are packed, so the 16-bit member at e + 1 may be unaligned and is read through U16,
    // not through a struct.
    uint32_t e = p + 2 + dbrec::FieldIdxDesc * i;
    TFieldIdxDesc& f = r.Desc[i];
    f.UseDfile = a_.bytes[e];
    f.IdxFile = int16_t(a_.U16(e + 1));
    f.FieldNo = a_.bytes[e + 3];
    f.IdxMode = int16_t(a_.U16(e + 4));
  }
  return d_->Own(std::move(r));
}

const TRecBackDesc* Converter::RecBackDesc(uint32_t p) {
  if (!p) return nullptr;
  if (!a_.Span(p, 2)) return Fail(), nullptr;
  TRecBackDesc r;
  r.BackRefNum = a_.U16(p);
  if (!a_.Span(p, 2 + uint64_t(r.BackRefNum) * dbrec::BackRefDesc) ||
      !Charge(sizeof r + uint64_t(r.BackRefNum) * sizeof(TBackRefDesc)))
    return Fail(), nullptr;
  r.Desc.resize(r.BackRefNum);
  for (unsigned i = 0; i < r.BackRefNum; ++i) {
    const uint8_t* e = &a_.bytes[p + 2 + dbrec::BackRefDesc * i];
    r.Desc[i] = TBackRefDesc{e[0], e[1], e[2], e[3]};
  }
  return d_->Own(std::move(r));
}

const KC_T* Converter::IndexMode(uint32_t p) {
  if (!p) return nullptr;
  if (!a_.Span(p, dbrec::KcT) || !Charge(sizeof(KC_T))) return Fail(), nullptr;
  KC_T k;
  k.cut_type = a_.U16(p);
  k.mark_mode = a_.U16(p + 2);
  k.Subst = char(a_.bytes[p + 4]);
  // The four text slots start at 5, 9, 13 and 21. The relocation mark is kept per byte offset, so
  // unaligned slots work.
  k.begin_chs = Text(p + 5);
  k.end_chs = Text(p + 9);
  k.kill_chs = Text(p + 13);
  k.exl_words = int16_t(a_.U16(p + 17));
  k.words = int16_t(a_.U16(p + 19));
  k.sep = Text(p + 21);
  k.keylen = a_.bytes[p + 25];
  return ok_ ? d_->Own(std::move(k)) : nullptr;
}

const TWordInfo* Converter::WordList(uint32_t p) {
  if (!p) return nullptr;
  if (!a_.Span(p, 2)) return Fail(), nullptr;
  TWordInfo w;
  w.num = a_.U16(p);
  if (!a_.Span(p, 2 + uint64_t(w.num) * 4) ||
      !Charge(sizeof w + uint64_t(w.num) * sizeof(const char*)))
    return Fail(), nullptr;
  w.words.reserve(w.num);
  for (unsigned i = 0; i < w.num && ok_; ++i) w.words.push_back(Text(p + 2 + 4 * i));
  return ok_ ? d_->Own(std::move(w)) : nullptr;
}

// The 26-byte field description of a slice (p: its first byte).
void Converter::FieldDesc(uint32_t p, TFieldDesc* fd) {
  // No range check here: Forma has already tested the whole slice with PtrTo. The layout is
  // packed, and a bad text shows just in ok_.
  fd->iField = a_.bytes[p];
  fd->Len = a_.U16(p + 1);
  fd->Flag = a_.U16(p + 3);
  fd->pElotte = Text(p + 5);
  fd->pUtana = Text(p + 9);
  fd->pHelyette = Text(p + 13);
  fd->nRep = a_.bytes[p + 17];
  fd->pKozotte = Text(p + 18);
  // Egyeb: an edit mask when the slot holds a (relocated) pointer, else a form-list number.
  if (a_.relocated[p + 22] && a_.U32(p + 22) != 0)
    fd->pPicture = Text(p + 22);
  else
    fd->iFormaLista = TFormaNum(a_.U16(p + 22));
}

const TForma* Converter::Forma(uint32_t p) {
  if (!p) return nullptr;
  if (!a_.Span(p, dbrec::FormaHead)) return Fail(), nullptr;
  TForma f;
  f.RecType = int16_t(a_.U16(p));
  f.MaxStringLen = a_.U16(p + 2);
  f.nNotEmptySzelet = a_.bytes[p + 4];
  f.nSzelet = a_.bytes[p + 5];
  if (!a_.Span(p, dbrec::FormaHead + uint64_t(f.nSzelet) * 4) ||
      !Charge(sizeof f + uint64_t(f.nSzelet) * sizeof(PSzelet)))
    return Fail(), nullptr;
  for (unsigned i = 0; i < f.nSzelet && ok_; ++i) {
    // A null slice keeps its place as nullptr. PtrTo also gives 0 after a failure; the loop then
    // ends and the form is dropped at the return.
    uint32_t s = PtrTo(p + 6 + 4 * i, dbrec::Szelet);
    if (!s) {
      f.Szeletek.push_back(nullptr);
      continue;
    }
    if (!Charge(sizeof(TSzelet))) break;
    TSzelet z;
    z.DescType = a_.U16(s);
    // DescType decides how the bytes after it are read, and just the matching member of z is
    // filled. Any value not named here is read as a form number.
    switch (z.DescType) {
      case DT_CONST: z.pConst = Text(s + 2); break;
      case DT_FIELD_DESC:
      case DT_ALL_DREF: FieldDesc(s + 2, &z.FD); break;
      default: z.FormaLista = TFormaNum(a_.U16(s + 2)); break;  // DT_SAME_REC: a form number
    }
    f.Szeletek.push_back(ok_ ? d_->Own(std::move(z)) : nullptr);
  }
  return ok_ ? d_->Own(std::move(f)) : nullptr;
}

const TFormaLista* Converter::FormaLista(uint32_t p) {
  if (!p) return nullptr;
  if (!a_.Span(p, 2)) return Fail(), nullptr;
  TFormaLista l;
  l.nTag = a_.U16(p);
  if (!a_.Span(p, 2 + uint64_t(l.nTag) * dbrec::FormaListaTag) ||
      !Charge(sizeof l + uint64_t(l.nTag) * sizeof(TFormaListaTag)))
    return Fail(), nullptr;
  l.Tags.resize(l.nTag);
  for (unsigned i = 0; i < l.nTag; ++i) {
    uint32_t e = p + 2 + dbrec::FormaListaTag * i;
    l.Tags[i] = TFormaListaTag{int16_t(a_.U16(e)), int16_t(a_.U16(e + 2))};
  }
  return d_->Own(std::move(l));
}

const TInvRefList* Converter::InvRefList(uint32_t p) {
  // Unlike the readers above, this one fails on 0, as Span refuses it. Run filters out the marks
  // for no list before it calls.
  if (!a_.Span(p, 2)) return Fail(), nullptr;
  TInvRefList l;
  l.Num = a_.U16(p);
  if (!a_.Span(p, 2 + uint64_t(l.Num) * 2) || !Charge(sizeof l + uint64_t(l.Num) * sizeof(TDB_if)))
    return Fail(), nullptr;
  l.If.resize(l.Num);
  for (unsigned i = 0; i < l.Num; ++i) l.If[i] = TDB_if(a_.U16(p + 2 + 2 * i));
  // The index upkeep walks these lists in ascending order: a list that is not is sorted.
  std::sort(l.If.begin(), l.If.end());
  return d_->Own(std::move(l));
}

// A 0-terminated i16 list, read only when its validity mark holds the exact value; the native
// list keeps the terminating 0.
std::vector<int16_t> Converter::ZeroTermRts(uint32_t checkMember, uint32_t check, uint32_t member) {
  std::vector<int16_t> v;
  // Without the exact mark the pointer is not followed and the result is an empty vector, with no
  // failure. A marked list that is empty gives one element, 0; the list 5, 9, 0 gives three.
  if (R32(checkMember) != check) return v;
  uint32_t p = RPtr(member);
  if (!p) return v;
  for (uint32_t s = p;; s += 2) {
    if (!a_.Span(s, 2)) {
      Fail();
      v.clear();
      break;
    }
    if (!Charge(sizeof(int16_t))) {
      v.clear();
      break;
    }
    int16_t x = int16_t(a_.U16(s));
    v.push_back(x);
    if (x == 0) break;
  }
  return v;
}

// The order matters: counts come before the tables they size, RecTypeDescs before the field
// tables. out is emptied first and filled at the very end, so a false return leaves it null and
// holder frees the half-built description.
bool Converter::Run(std::unique_ptr<TDbaseInfo>* out) {
  out->reset();
  if (!a_.Span(rec_, dbrec::MinSize)) return false;
  auto holder = std::make_unique<TDbaseInfo>();
  TDbaseInfo& d = *holder;
  d_ = &d;
  using namespace dbrec;
  std::memcpy(d.ConfigId, &a_.bytes[rec_], sizeof d.ConfigId);
  // Counts and offsets that a short record lacks read as 0. IfNum and DrefDfsNum are 16 bits wide,
  // the other counts in this block 8.
  d.DbVer = R16(DbVer);
  d.DsNum = R8(DsNum), d.DsOff = R8(DsOff);
  d.DfNum = R8(DfNum), d.DfOff = R8(DfOff);
  d.IsNum = R8(IsNum), d.IsOff = R8(IsOff);
  d.IfNum = R16(IfNum), d.IfOff = R8(IfOff);
  d.RtNum = R8(RtNum), d.RtOff = R8(RtOff);
  d.CodNum = R8(CodNum), d.CodOff = R8(CodOff);
  d.AttrNum = R8(AttrNum), d.AttrOff = R8(AttrOff);
  d.IndNum = R8(IndNum), d.IndOff = R8(IndOff);
  d.HstNum = R8(HstNum), d.HstOff = R8(HstOff);
  d.TblNum = R8(TblNum), d.TblOff = R8(TblOff);
  d.WordsNum = R8(WordsNum), d.WordOff = R8(WordOff);
  d.DrefDfsNum = R16(DrefDfsNum), d.DrefDfsOff = R8(DrefDfsOff);
  d.SortWords = R8(SortWords), d.SortTbl = R8(SortTbl), d.FindTbl = R8(FindTbl);

  d.ThName = Text(rec_ + ThName);
  d.DsNames = NameTable(DsNames, d.DsNum);
  d.DfNames = NameTable(DfNames, d.DfNum);
  d.DfLNames = NameTable(DfLNames, d.DfNum);
  d.IsNames = NameTable(IsNames, d.IsNum);
  d.IfNames = NameTable(IfNames, d.IfNum);
  d.IfLNames = NameTable(IfLNames, d.IfNum);
  d.RtNames = NameTable(RtNames, d.RtNum);
  d.CodNames = NameTable(CodNames, d.CodNum);
  d.AttrNames = NameTable(AttrNames, d.AttrNum);
  d.IndNames = NameTable(IndNames, d.IndNum);
  d.HstNames = NameTable(HstNames, d.HstNum);
  d.TblNames = NameTable(TblNames, d.TblNum);
  d.WordsNames = NameTable(WordsNames, d.WordsNum);
  if (!ok_) return false;

  // A null entry becomes an empty list; NullTermTexts would fail on 0.
  auto lists = [this](uint32_t p) { return p ? NullTermTexts(p) : std::vector<const char*>{}; };
  d.CodStrs = PerObject<std::vector<const char*>>(CodStrs, d.CodNum, lists);
  d.AttrStrs = PerObject<std::vector<const char*>>(AttrStrs, d.AttrNum, lists);
  d.IndexModes =
      PerObject<PIndInfo>(IndexModes, d.IndNum, [this](uint32_t p) { return IndexMode(p); });
  if (!ok_) return false;

  for (auto [member, vec] :
       {std::pair<uint32_t, std::vector<uint8_t>*>{DfDsCrf, &d.DfDsCrf}, {DfTypes, &d.DfTypes}}) {
    uint32_t t = RPtr(member);
    // An absent table leaves the vector empty. A present one holds one byte for each of the DfNum
    // objects.
    if (!t || d.DfNum == 0) continue;
    if (!a_.Span(t, d.DfNum)) return false;
    vec->assign(&a_.bytes[t], &a_.bytes[t] + d.DfNum);
  }

  d.RecTypeDescs =
      PerObject<PRecTypeDesc>(RecTypeDescs, d.RtNum, [this](uint32_t p) { return RecTypeDesc(p); });
  d.RecIdxDescs =
      PerObject<PRecIdxDesc>(RecIdxDescs, d.RtNum, [this](uint32_t p) { return RecIdxDesc(p); });
  d.RecBackDescs =
      PerObject<PRecBackDesc>(RecBackDescs, d.RtNum, [this](uint32_t p) { return RecBackDesc(p); });
  if (!ok_) return false;
  // Own field names and FldHsts: one entry per own field of the record type's descriptor.
  auto fldNum = [&d](size_t i) -> unsigned {
    // 0 covers three cases: no descriptor table, a null entry, and a type without fields.
    return i < d.RecTypeDescs.size() && d.RecTypeDescs[i] ? d.RecTypeDescs[i]->FldNum : 0;
  };
  {
    uint32_t t = RPtr(FldNames);
    if (t && d.RtNum) {
      if (!a_.Span(t, uint64_t(d.RtNum) * 4)) return false;
      for (unsigned i = 0; i < d.RtNum && ok_; ++i) {
        uint32_t p = Ptr(t + 4 * i);
        // The length of these lists comes from the type's descriptor, so a list without a field
        // count is not read. nullptr is pushed to keep the index equal to the record type's.
        if (!p || !fldNum(i)) {
          d.FldNames.push_back(nullptr);
          continue;
        }
        // A type with 3 fields needs 12 bytes of slots here and 3 bytes in FldHsts.
        if (!a_.Span(p, uint64_t(fldNum(i)) * 4) ||
            !Charge(uint64_t(fldNum(i)) * sizeof(const char*)))
          return false;
        std::vector<const char*> names;
        for (unsigned k = 0; k < fldNum(i) && ok_; ++k) names.push_back(Text(p + 4 * k));
        d.FldNames.push_back(d.Own(std::move(names)));
      }
    }
    t = RPtr(FldHsts);
    if (t && d.RtNum) {
      if (!a_.Span(t, uint64_t(d.RtNum) * 4)) return false;
      for (unsigned i = 0; i < d.RtNum && ok_; ++i) {
        uint32_t p = Ptr(t + 4 * i);
        if (!p || !fldNum(i)) {
          d.FldHsts.push_back(nullptr);
          continue;
        }
        if (!a_.Span(p, fldNum(i)) || !Charge(fldNum(i))) return false;
        d.FldHsts.push_back(d.Own(std::vector<uint8_t>(&a_.bytes[p], &a_.bytes[p] + fldNum(i))));
      }
    }
    if (!ok_) return false;
  }

  if (uint32_t t = RPtr(IfDescs); t && d.IfNum) {
    // The entries lie in the table itself, not behind pointers, so one Span test covers them all.
    if (!a_.Span(t, uint64_t(d.IfNum) * NdxDesc)) return false;
    d.IfDescs.resize(d.IfNum);
    for (unsigned i = 0; i < d.IfNum; ++i) {
      uint32_t e = t + NdxDesc * i;
      TNdxDesc& n = d.IfDescs[i];
      n.NdxSet = a_.bytes[e];
      n.KeyType = a_.U16(e + 1);
      n.DefIdxMode = a_.bytes[e + 3];
      n.Table = a_.bytes[e + 4];
      n.Status = a_.bytes[e + 5];
      n.xRevIf = int16_t(a_.U16(e + 6));
    }
  }
  d.ConvTables = PerObject<PConvTable>(ConvTables, d.TblNum, [this, &d](uint32_t p) -> PConvTable {
    if (!p) return nullptr;
    if (!a_.Span(p, ConvTable) || !Charge(sizeof(TConvTable))) return Fail(), nullptr;
    TConvTable c;
    for (unsigned i = 0; i < 512; ++i) c.w[i] = a_.U16(p + 2 * i);
    return d.Own(c);
  });
  d.WordLists =
      PerObject<PWordInfo>(WordLists, d.WordsNum, [this](uint32_t p) { return WordList(p); });
  if (!ok_) return false;
  if (uint32_t t = RPtr(DrefDf); t && d.DrefDfsNum) {
    if (!a_.Span(t, uint64_t(d.DrefDfsNum) * DrefDfEntry)) return false;
    d.DrefDf.resize(d.DrefDfsNum);
    for (unsigned i = 0; i < d.DrefDfsNum; ++i) {
      const uint8_t* e = &a_.bytes[t + DrefDfEntry * i];
      d.DrefDf[i] = TDrefDf{e[0], e[1], e[2], e[3]};
    }
  }

  // Inverse references: pointers (0xFFFFFFFF = none) in compiled modules, u16 offsets from the
  // carrying part's body (0xFFFF = none) in legacy ones.
  if (uint32_t t = RPtr(InvRefs); t && d.DfNum) {
    unsigned esz = legacyInv_ ? 2 : 4;
    if (!a_.Span(t, uint64_t(d.DfNum) * esz)) return false;
    for (unsigned i = 0; i < d.DfNum && ok_; ++i) {
      uint32_t e = t + esz * i;
      if (legacyInv_) {
        // The offset is not a relocated pointer, so Ptr is passed by and InvRefList checks the
        // range: 0x0120 names invBody_ + 0x120.
        uint16_t o = a_.U16(e);
        d.InvRefs.push_back(o == 0xFFFF ? nullptr : InvRefList(invBody_ + o));
      } else {
        uint32_t v = a_.U32(e);
        // Both marks are tested on the raw value first, since 0xFFFFFFFF is a mark here and not a
        // pointer to follow.
        d.InvRefs.push_back(v == 0xFFFFFFFFu || v == 0 ? nullptr : InvRefList(Ptr(e)));
      }
    }
    if (!ok_) return false;
  }

  // A record too short for these members has both counts 0 and the form tables empty.
  d.FormaNum = R16(FormaNum);
  d.FormaListNum = R16(FormaListNum);
  d.FormaNames = NameTable(FormaNames, d.FormaNum);
  d.FormaListNames = NameTable(FormaListNames, d.FormaListNum);
  d.pFormak = PerObject<PForma>(pFormak, d.FormaNum, [this](uint32_t p) { return Forma(p); });
  d.pFormaListak = PerObject<PFormaLista>(pFormaListak, d.FormaListNum,
                                          [this](uint32_t p) { return FormaLista(p); });
  d.AllMainsCheck = R32(AllMainsCheck);
  d.AllMainsRts = ZeroTermRts(AllMainsCheck, ALL_MAINS_CHECK, AllMainsRts);
  d.SpecNdxCheck = R32(SpecNdxCheck);
  d.SpecNdxRts = ZeroTermRts(SpecNdxCheck, SPEC_NDX_CHECK, SpecNdxRts);
  if (!ok_) return false;
  *out = std::move(holder);
  return true;
}

}  // namespace

bool ConvertDbaseInfo(const TDescArena& a, uint32_t rec, bool legacyInvRefs, uint32_t invRefBody,
                      std::unique_ptr<TDbaseInfo>* out) {
  try {
    // Bad data and lack of memory both give false; the caller cannot tell them apart. On bad_alloc
    // the half-built description is freed while the exception leaves Run.
    return Converter(a, rec, legacyInvRefs, invRefBody).Run(out);
  } catch (const std::bad_alloc&) {
    out->reset();
    return false;
  }
}
