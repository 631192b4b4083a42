// The image of a description inside a module (desc_image.h). The record's members and the sizes of
// the tables it points to are the module layout that the loader reads (wdbdesc.h, namespace dbrec).
#include "desc_image.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "wdbdesc.h"

namespace {

// Lays the description out as a flat run of bytes. Build reserves the record first; the methods
// for single tables and texts write their data behind it and return its offset, or 0 for a null
// source, and Build puts the offsets into the record. Offsets count from the start of the
// container, base included. They stay valid while the image grows, unlike pointers into it.
class ImageBuilder {
 public:
  ImageBuilder(const TDbaseInfo& d, const TDescImageOptions& o) : d_(d), o_(o) {
    img_.base = o.base;
  }
  TDescImage Build();

 private:
  // Appends n zero bytes, without alignment. The buffer may move, so a pointer from At must not be
  // kept across a call. The zeros matter: null pointers, the NUL of a text and the closing entry
  // of a list are not written separately.
  uint32_t Alloc(size_t n) {
    uint32_t off = img_.End();
    img_.bytes.resize(img_.bytes.size() + n, 0);
    return off;
  }
  // With base 16, offset 20 is byte 4 of the buffer.
  uint8_t* At(uint32_t off) { return img_.bytes.data() + (off - img_.base); }
  void P8(uint32_t off, unsigned v) { *At(off) = uint8_t(v); }
  void P16(uint32_t off, unsigned v) {
    uint16_t x = uint16_t(v);
    std::memcpy(At(off), &x, 2);
  }
  void P32(uint32_t off, uint32_t v) { std::memcpy(At(off), &v, 4); }
  // Writes a pointer as an offset and notes its place in slots, from which EmitDescCSource makes
  // pointer members. Target 0 means null: the zeros stay as they are and no slot is noted. The
  // record comes first and nothing in the image points to it, so no real target has offset 0.
  void Ptr(uint32_t slot, uint32_t target) {
    if (!target) return;
    P32(slot, target);
    img_.slots.emplace_back(slot, target);
  }
  uint32_t Text(const char* s, bool convert = false);
  uint32_t Texts(const std::vector<const char*>& v, bool convert = false, bool nullTerm = false);
  uint32_t Bytes(const std::vector<uint8_t>& v);
  uint32_t RecType(const TRecTypeDesc* r);
  uint32_t RecIdx(const TRecIdxDesc* r);
  uint32_t RecBack(const TRecBackDesc* r);
  uint32_t Kc(const KC_T* k);
  uint32_t Words(const TWordInfo* w);
  uint32_t Forma(const TForma* f);
  uint32_t Szelet(const TSzelet* z);
  uint32_t FormaLista(const TFormaLista* l);
  uint32_t Rts(const std::vector<int16_t>& v);
  template <class T, class F>
  uint32_t PtrTable(const std::vector<T>& v, F emit) {
    if (v.empty()) return 0;
    std::vector<uint32_t> targets;
    // An element for which emit returns 0 keeps its place as a null entry, so positions still
    // match the numbers. The targets are collected before the table is allocated, which puts newly
    // written elements ahead of it in the image.
    for (const T& e : v) targets.push_back(emit(e));
    uint32_t t = Alloc(4 * v.size());
    for (size_t i = 0; i < v.size(); ++i) Ptr(t + 4 * uint32_t(i), targets[i]);
    return t;
  }

  const TDbaseInfo& d_;
  const TDescImageOptions& o_;
  TDescImage img_;
  std::map<std::string, uint32_t> texts_;
};

// Equal texts are stored once. The lookup uses the bytes after conversion, so a converted and an
// unconverted text share a place only if they come out the same. An empty text still takes one
// byte and a real offset, which keeps it apart from null.
uint32_t ImageBuilder::Text(const char* s, bool convert) {
  if (!s) return 0;
  std::string t = convert && o_.convertText ? o_.convertText(s) : std::string(s);
  auto it = texts_.find(t);
  if (it != texts_.end()) return it->second;
  uint32_t off = Alloc(t.size() + 1);
  std::memcpy(At(off), t.data(), t.size());
  texts_.emplace(t, off);
  return off;
}

// With nullTerm the table gets one more entry that stays zero: 3 texts take 16 bytes, and an empty
// list still becomes a table with just the closing null. Without it an empty list gives 0.
uint32_t ImageBuilder::Texts(const std::vector<const char*>& v, bool convert, bool nullTerm) {
  if (v.empty() && !nullTerm) return 0;
  std::vector<uint32_t> t;
  for (const char* s : v) t.push_back(Text(s, convert));
  uint32_t off = Alloc(4 * (v.size() + (nullTerm ? 1 : 0)));
  for (size_t i = 0; i < t.size(); ++i) Ptr(off + 4 * uint32_t(i), t[i]);
  return off;
}

uint32_t ImageBuilder::Bytes(const std::vector<uint8_t>& v) {
  if (v.empty()) return 0;
  uint32_t off = Alloc(v.size());
  std::memcpy(At(off), v.data(), v.size());
  return off;
}

// The block is sized by FTypes but the count comes from FldNum, so the two must agree. The same
// holds for the methods below that write a count ahead of their entries.
uint32_t ImageBuilder::RecType(const TRecTypeDesc* r) {
  if (!r) return 0;
  uint32_t off = Alloc(dbrec::RecTypeDescHead + 2 * r->FTypes.size());
  for (int i = 0; i < 3; ++i) P8(off + i, r->Mains[i]);
  P8(off + 3, r->FldOff);
  P16(off + 4, r->FldNum);
  for (size_t i = 0; i < r->FTypes.size(); ++i)
    P16(off + dbrec::RecTypeDescHead + 2 * uint32_t(i), r->FTypes[i]);
  return off;
}

uint32_t ImageBuilder::RecIdx(const TRecIdxDesc* r) {
  if (!r) return 0;
  uint32_t off = Alloc(2 + dbrec::FieldIdxDesc * r->Desc.size());
  P16(off, r->DescNum);
  for (size_t i = 0; i < r->Desc.size(); ++i) {
    // Fields lie packed in the entry: byte 0, bytes 1-2, byte 3 and bytes 4-5. Negative numbers
    // keep their low 16 bits, so the index number -1 for sub-records becomes 0xFFFF.
    uint32_t e = off + 2 + dbrec::FieldIdxDesc * uint32_t(i);
    P8(e, r->Desc[i].UseDfile);
    P16(e + 1, uint16_t(r->Desc[i].IdxFile));
    P8(e + 3, r->Desc[i].FieldNo);
    P16(e + 4, uint16_t(r->Desc[i].IdxMode));
  }
  return off;
}

uint32_t ImageBuilder::RecBack(const TRecBackDesc* r) {
  if (!r) return 0;
  uint32_t off = Alloc(2 + dbrec::BackRefDesc * r->Desc.size());
  P16(off, r->BackRefNum);
  for (size_t i = 0; i < r->Desc.size(); ++i) {
    const TBackRefDesc& b = r->Desc[i];
    uint32_t e = off + 2 + dbrec::BackRefDesc * uint32_t(i);
    P8(e, b.UseDfile), P8(e + 1, b.FldNo), P8(e + 2, b.Dfile), P8(e + 3, b.BackFldNo);
  }
  return off;
}

uint32_t ImageBuilder::Kc(const KC_T* k) {
  if (!k) return 0;
  uint32_t b = Text(k->begin_chs), e = Text(k->end_chs), kill = Text(k->kill_chs),
           sep = Text(k->sep);
  uint32_t off = Alloc(dbrec::KcT);
  P16(off, k->cut_type);
  P16(off + 2, k->mark_mode);
  P8(off + 4, uint8_t(k->Subst));
  // Without padding the pointers land on odd offsets: Subst is one byte at 4, so the first pointer
  // starts at 5 and the next ones at 9 and 13.
  Ptr(off + 5, b), Ptr(off + 9, e), Ptr(off + 13, kill);
  P16(off + 17, uint16_t(k->exl_words));
  P16(off + 19, uint16_t(k->words));
  Ptr(off + 21, sep);
  P8(off + 25, k->keylen);
  return off;
}

uint32_t ImageBuilder::Words(const TWordInfo* w) {
  if (!w) return 0;
  std::vector<uint32_t> t;
  for (const char* s : w->words) t.push_back(Text(s));
  uint32_t off = Alloc(2 + 4 * t.size());
  P16(off, w->num);
  for (size_t i = 0; i < t.size(); ++i) Ptr(off + 2 + 4 * uint32_t(i), t[i]);
  return off;
}

uint32_t ImageBuilder::Szelet(const TSzelet* z) {
  if (!z) return 0;
  const TFieldDesc& fd = z->FD;
  // What follows DescType depends on it: a text pointer, a field description or a form number.
  // Only texts that belong to the kind at hand are written.
  bool isFd = z->DescType == DT_FIELD_DESC || z->DescType == DT_ALL_DREF;
  uint32_t c = z->DescType == DT_CONST ? Text(z->pConst) : 0;
  uint32_t t[5] = {};
  if (isFd) {
    t[0] = Text(fd.pElotte), t[1] = Text(fd.pUtana), t[2] = Text(fd.pHelyette);
    t[3] = Text(fd.pKozotte), t[4] = Text(fd.pPicture);
  }
  uint32_t off = Alloc(dbrec::Szelet);
  P16(off, z->DescType);
  uint32_t u = off + 2;
  if (z->DescType == DT_CONST) {
    Ptr(u, c);
  } else if (isFd) {
    P8(u, fd.iField);
    P16(u + 1, fd.Len);
    P16(u + 3, fd.Flag);
    Ptr(u + 5, t[0]), Ptr(u + 9, t[1]), Ptr(u + 13, t[2]);
    P8(u + 17, fd.nRep);
    Ptr(u + 18, t[3]);
    // The picture and the form number share the place at 22. A picture takes 4 bytes and wins;
    // without one only the first 2 are filled and no slot is noted.
    if (t[4])
      Ptr(u + 22, t[4]);
    else
      P16(u + 22, uint16_t(fd.iFormaLista));
  } else {
    P16(u, uint16_t(z->FormaLista));
  }
  return off;
}

uint32_t ImageBuilder::Forma(const TForma* f) {
  if (!f) return 0;
  std::vector<uint32_t> s;
  for (const TSzelet* z : f->Szeletek) s.push_back(Szelet(z));
  uint32_t off = Alloc(dbrec::FormaHead + 4 * s.size());
  P16(off, uint16_t(f->RecType));
  P16(off + 2, f->MaxStringLen);
  P8(off + 4, f->nNotEmptySzelet);
  P8(off + 5, f->nSzelet);
  for (size_t i = 0; i < s.size(); ++i) Ptr(off + dbrec::FormaHead + 4 * uint32_t(i), s[i]);
  return off;
}

uint32_t ImageBuilder::FormaLista(const TFormaLista* l) {
  if (!l) return 0;
  uint32_t off = Alloc(2 + dbrec::FormaListaTag * l->Tags.size());
  P16(off, l->nTag);
  for (size_t i = 0; i < l->Tags.size(); ++i) {
    uint32_t e = off + 2 + dbrec::FormaListaTag * uint32_t(i);
    P16(e, uint16_t(l->Tags[i].RecType));
    P16(e + 2, uint16_t(l->Tags[i].iForma));
  }
  return off;
}

// Copied as given: no closing 0 is added, so a reader that stops at a 0 needs it in v already.
uint32_t ImageBuilder::Rts(const std::vector<int16_t>& v) {
  if (v.empty()) return 0;
  uint32_t off = Alloc(2 * v.size());
  for (size_t i = 0; i < v.size(); ++i) P16(off + 2 * uint32_t(i), uint16_t(v[i]));
  return off;
}

TDescImage ImageBuilder::Build() {
  using namespace dbrec;
  const TDbaseInfo& d = d_;
  uint32_t rec = Alloc(Size);
  img_.record = rec;
  // Without a filter all tables are written. m is the member's offset in the record; a table left
  // out keeps a null pointer, although its count is still written below.
  auto inc = [this](uint32_t m) { return !o_.include || o_.include(m); };
  auto put = [&](uint32_t m, uint32_t target) {
    if (inc(m)) Ptr(rec + m, target);
  };

  std::memcpy(At(rec), d.ConfigId, sizeof d.ConfigId);
  P16(rec + DbVer, d.DbVer);
  const std::pair<uint32_t, unsigned> bytes8[] = {
      {DsNum, d.DsNum},           {DsOff, d.DsOff},         {DfNum, d.DfNum},
      {DfOff, d.DfOff},           {IsNum, d.IsNum},         {IsOff, d.IsOff},
      {IfOff, d.IfOff},           {RtNum, d.RtNum},         {RtOff, d.RtOff},
      {CodNum, d.CodNum},         {CodOff, d.CodOff},       {AttrNum, d.AttrNum},
      {AttrOff, d.AttrOff},       {IndNum, d.IndNum},       {IndOff, d.IndOff},
      {HstNum, d.HstNum},         {HstOff, d.HstOff},       {TblNum, d.TblNum},
      {TblOff, d.TblOff},         {WordsNum, d.WordsNum},   {WordOff, d.WordOff},
      {DrefDfsOff, d.DrefDfsOff}, {SortWords, d.SortWords}, {SortTbl, d.SortTbl},
      {FindTbl, d.FindTbl}};
  for (auto [m, v] : bytes8) P8(rec + m, v);
  P16(rec + IfNum, d.IfNum);
  P16(rec + DrefDfsNum, d.DrefDfsNum);
  P16(rec + FormaNum, d.FormaNum);
  P16(rec + FormaListNum, d.FormaListNum);
  P32(rec + AllMainsCheck, d.AllMainsCheck);
  P32(rec + SpecNdxCheck, d.SpecNdxCheck);

  // put tests inc too, but its argument is worked out first; the outer test keeps texts and tables
  // that nothing points to out of the image.
  if (inc(ThName)) put(ThName, Text(d.ThName));
  const std::pair<uint32_t, const std::vector<const char*>*> names[] = {
      {DsNames, &d.DsNames},
      {DfNames, &d.DfNames},
      {IsNames, &d.IsNames},
      {IfNames, &d.IfNames},
      {RtNames, &d.RtNames},
      {CodNames, &d.CodNames},
      {AttrNames, &d.AttrNames},
      {IndNames, &d.IndNames},
      {HstNames, &d.HstNames},
      {TblNames, &d.TblNames},
      {WordsNames, &d.WordsNames},
      {FormaNames, &d.FormaNames},
      {FormaListNames, &d.FormaListNames}};
  for (auto [m, v] : names)
    if (inc(m)) put(m, Texts(*v));
  // The long names and the list items below pass through convertText; the short names above go out
  // unchanged.
  if (inc(DfLNames)) put(DfLNames, Texts(d.DfLNames, true));
  if (inc(IfLNames)) put(IfLNames, Texts(d.IfLNames, true));
  auto lists = [this](const std::vector<const char*>& l) { return Texts(l, true, true); };
  if (inc(CodStrs)) put(CodStrs, PtrTable(d.CodStrs, lists));
  if (inc(AttrStrs)) put(AttrStrs, PtrTable(d.AttrStrs, lists));
  if (inc(IndexModes))
    put(IndexModes, PtrTable(d.IndexModes, [this](PIndInfo k) { return Kc(k); }));
  if (inc(DfDsCrf)) put(DfDsCrf, Bytes(d.DfDsCrf));
  if (inc(DfTypes)) put(DfTypes, Bytes(d.DfTypes));
  if (inc(FldNames))
    put(FldNames, PtrTable(d.FldNames, [this](const std::vector<const char*>* v) {
          return v ? Texts(*v) : 0u;
        }));
  if (inc(FldHsts))
    put(FldHsts,
        PtrTable(d.FldHsts, [this](const std::vector<uint8_t>* v) { return v ? Bytes(*v) : 0u; }));
  if (inc(RecTypeDescs))
    put(RecTypeDescs, PtrTable(d.RecTypeDescs, [this](PRecTypeDesc r) { return RecType(r); }));
  if (inc(RecIdxDescs))
    put(RecIdxDescs, PtrTable(d.RecIdxDescs, [this](PRecIdxDesc r) { return RecIdx(r); }));
  if (inc(RecBackDescs))
    put(RecBackDescs, PtrTable(d.RecBackDescs, [this](PRecBackDesc r) { return RecBack(r); }));
  // Index descriptions lie side by side in one block, with 8 bytes of fields each, instead of
  // behind a table of pointers.
  if (inc(IfDescs) && !d.IfDescs.empty()) {
    uint32_t t = Alloc(dbrec::NdxDesc * d.IfDescs.size());
    for (size_t i = 0; i < d.IfDescs.size(); ++i) {
      const TNdxDesc& n = d.IfDescs[i];
      uint32_t e = t + dbrec::NdxDesc * uint32_t(i);
      P8(e, n.NdxSet), P16(e + 1, n.KeyType), P8(e + 3, n.DefIdxMode), P8(e + 4, n.Table);
      P8(e + 5, n.Status), P16(e + 6, uint16_t(n.xRevIf));
    }
    put(IfDescs, t);
  }
  if (inc(ConvTables))
    put(ConvTables, PtrTable(d.ConvTables, [this](PConvTable c) -> uint32_t {
          if (!c) return 0;
          uint32_t off = Alloc(dbrec::ConvTable);
          for (unsigned i = 0; i < dbrec::ConvTable / 2; ++i) P16(off + 2 * i, c->w[i]);
          return off;
        }));
  if (inc(WordLists))
    put(WordLists, PtrTable(d.WordLists, [this](PWordInfo w) { return Words(w); }));
  if (inc(DrefDf) && !d.DrefDf.empty()) {
    uint32_t t = Alloc(dbrec::DrefDfEntry * d.DrefDf.size());
    for (size_t i = 0; i < d.DrefDf.size(); ++i) {
      const TDrefDf& e = d.DrefDf[i];
      uint32_t o = t + dbrec::DrefDfEntry * uint32_t(i);
      P8(o, e.Rt), P8(o + 1, e.Rf), P8(o + 2, e.Fld), P8(o + 3, e.Df);
    }
    put(DrefDf, t);
  }
  if (inc(InvRefs) && !d.InvRefs.empty()) {
    std::vector<uint32_t> lists;
    for (const TInvRefList* l : d.InvRefs) {
      if (!l) {
        lists.push_back(0);
        continue;
      }
      uint32_t off = Alloc(2 + 2 * l->If.size());
      P16(off, l->Num);
      for (size_t i = 0; i < l->If.size(); ++i) P16(off + 2 + 2 * uint32_t(i), uint16_t(l->If[i]));
      lists.push_back(off);
    }
    // In the legacy form entries are 16-bit offsets, not noted in slots, and 0xFFFF means no list,
    // so the largest offset allowed is 0xFFFE. Otherwise they are pointers and the mark is
    // 0xFFFFFFFF, written with P32 because Ptr would note it as an address.
    uint32_t esz = o_.legacyInvRefs ? 2 : 4;
    uint32_t t = Alloc(esz * lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      uint32_t e = t + esz * uint32_t(i);
      if (o_.legacyInvRefs) {
        if (lists[i] > 0xFFFE) throw std::runtime_error("legacy InvRefs offset beyond 64 KB");
        P16(e, lists[i] ? lists[i] : 0xFFFF);
      } else if (lists[i]) {
        Ptr(e, lists[i]);
      } else {
        P32(e, 0xFFFFFFFFu);
      }
    }
    put(InvRefs, t);
  }
  if (inc(pFormak)) put(pFormak, PtrTable(d.pFormak, [this](PForma f) { return Forma(f); }));
  if (inc(pFormaListak))
    put(pFormaListak, PtrTable(d.pFormaListak, [this](PFormaLista l) { return FormaLista(l); }));
  if (inc(AllMainsRts)) put(AllMainsRts, Rts(d.AllMainsRts));
  if (inc(SpecNdxRts)) put(SpecNdxRts, Rts(d.SpecNdxRts));

  // The description's own id is already in place here, so clearing the array first keeps the tail
  // of a longer old id from showing behind a shorter new one.
  if (o_.configId) {
    std::memset(At(rec), 0, sizeof d.ConfigId);  // a NUL always ends it
    std::memcpy(At(rec), o_.configId,
                std::min<size_t>(sizeof d.ConfigId - 1, std::strlen(o_.configId)));
  }
  // A negative dbVer keeps the version copied from d.
  if (o_.dbVer >= 0) P16(rec + DbVer, unsigned(o_.dbVer));
  // img_ is a member and would be copied without the explicit move; the builder gives its image
  // away here, so Build serves for one call.
  return std::move(img_);
}

}  // namespace

TDescImage BuildDescImage(const TDbaseInfo& d, const TDescImageOptions& o) {
  return ImageBuilder(d, o).Build();
}
