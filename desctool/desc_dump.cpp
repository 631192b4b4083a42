// The readable listing of a description (desc_dump.h).
#include "desc_dump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "qvuserstr.h"

namespace {

// printf into a string of the length the text needs (a listing line is never cut).
std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// The first vsnprintf only measures and uses up ap, so the copy made beforehand serves the second
// call, which writes. The size passed is one more than the text, because the closing NUL lands on
// the string's own terminator. An empty result or a format error gives an empty string.
std::string Fmt(const char* f, ...) {
  va_list ap, again;
  va_start(ap, f);
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&s[0], s.size() + 1, f, again);
  va_end(again);
  return s;
}

// An ISO-8859-2 text as it is, with control bytes escaped; "-" for none.
std::string Iso(const char* s) {
  if (!s) return "-";
  std::string r;
  // Bytes are read as unsigned, because with a signed char the codes from 0x80 up would be
  // negative, pass the test below 0x20 and come out escaped instead of as letters.
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    if (*p < 0x20 || *p == 0x7F)
      r += Fmt("\\x%02X", *p);
    else
      r += char(*p);
  }
  return r;
}

// An own-set text converted to ISO-8859-2; markup and characters without an ISO form as \xNN
// (codes from 0x100 as \x03\xNN).
std::string Own(const char* s) {
  if (!s) return "-";
  std::string r;
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    unsigned code = *p;
    // Byte 3 is a prefix: 03 41 becomes code 0x141, and prints as \x03\x41 if it has no ISO form.
    // A 3 at the very end has nothing to join and prints as \x03.
    if (code == 3 && p[1]) code = 0x100 + *++p;
    unsigned iso = code >= 0x20 ? UserToAsciiCh(code) : 0;
    if (iso >= 0x20 && iso != 0x7F)
      r += char(iso);
    else if (code >= 0x100)
      r += Fmt("\\x03\\x%02X", code & 0xFF);
    else
      r += Fmt("\\x%02X", code);
  }
  return r;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
// An own-set text in quotes, or "none".
std::string OwnQ(const char* s) { return s ? Quoted(Own(s)) : std::string("none"); }

// Table lookup that accepts any index: a negative or too large one gives a null pointer, 0 or an
// empty list, depending on the element type. Counts such as d.RtNum and the sizes of the vectors
// are separate values, so the listing looks tables up through here instead of indexing them
// directly. The element is returned by value, so a whole list is copied.
template <class V>
auto At(const V& v, long i) -> typename V::value_type {
  return (i >= 0 && size_t(i) < v.size()) ? v[size_t(i)] : typename V::value_type{};
}

// Builds the listing by appending to out. The section methods read d and add their lines in the
// order they are called; the small helpers above them turn numbers into names. Numbers in a
// description start at an offset per kind, so a helper subtracts it first: with DfOff 1, data file
// 3 is entry 2 of DfNames. d is held by reference and must outlive the Dumper.
struct Dumper {
  const TDbaseInfo& d;
  std::string out;

  void Line(const std::string& s) { out += s + "\n"; }

  const char* Name(const std::vector<const char*>& names, long idx) {
    const char* n = At(names, idx);
    return n ? n : "?";
  }
  const char* DfName(int df) { return Name(d.DfNames, df - d.DfOff); }
  const char* RtName(int rt) { return Name(d.RtNames, rt - d.RtOff); }
  const char* IfName(int id) { return Name(d.IfNames, id - d.IfOff); }
  const char* IndName(int m) { return Name(d.IndNames, m - d.IndOff); }
  const TRecTypeDesc* Desc(int rt) { return At(d.RecTypeDescs, rt - d.RtOff); }
  const char* FldName(int rt, unsigned fld) {
    // Fields 1 to SYS_fldmax are described under SYS_rt whatever record type is asked for, so rt
    // is switched before the description and the name table are looked up.
    if (fld <= SYS_fldmax && fld > 0) rt = SYS_rt;
    const TRecTypeDesc* r = Desc(rt);
    const std::vector<const char*>* names = At(d.FldNames, rt - d.RtOff);
    if (fld == 0) return "(data file)";
    // Names are stored from the type's first field on: with FldOff 10, field 12 is entry 2, and a
    // number below FldOff has no entry.
    if (!r || !names || fld < r->FldOff) return "?";
    const char* n = At(*names, long(fld - r->FldOff));
    return n ? n : "?";
  }
  int DfRt(int df) {
    // Outside the range the answer must be 0xFF, the mark for no record type; At alone would give
    // 0, which reads as a type number.
    return df >= d.DfOff && df < d.DfOff + d.DfNum ? At(d.DfTypes, df - d.DfOff) : 0xFF;
  }

  // FieldTypeName already prints the parameter as a number; the lines here add its name. What the
  // parameter refers to depends on the type: a code list, an attribute list or, for a sub-record
  // field, a data file, whose record type is then looked up as well.
  std::string TypeText(TFieldType t) {
    std::string s = FieldTypeName(t);
    unsigned p = FldTypeParam(t);
    if (IsCodedType(t)) s += Fmt(" %s", Name(d.CodNames, long(p) - d.CodOff));
    if (IsAttrType(t)) s += Fmt(" %s", Name(d.AttrNames, long(p) - d.AttrOff));
    if (IsRepSubType(t)) {
      int rt = DfRt(int(p));
      s += Fmt(" %s (rt %d %s)", DfName(int(p)), rt, rt == 0xFF ? "?" : RtName(rt));
    }
    return s;
  }

  // Negative modes are marks and not entries of IndNames, so they are sorted out before the name
  // lookup; -1, for example, prints as "special -1".
  std::string ModeText(int mode) {
    if (mode == -2) return "value as is";
    if (mode == -3) return "connected";
    if (mode < 0) return Fmt("special %d", mode);
    return Fmt("mode %d %s", mode, IndName(mode));
  }

  std::string DfText(unsigned df) {
    if (df == 255) return "any";
    return Fmt("%u %s", df, DfName(int(df)));
  }

  std::string FormNumText(int n) {
    // A 16-bit number may arrive sign-extended, so it is cut back first: -32763 becomes 0x8005,
    // where bit 15 marks a form list and the rest gives list 5. The three special numbers have to
    // be tested before the last line, which would take them for ordinary forms.
    n &= 0xFFFF;
    if (n == 0x1FC) return "reference text";
    if (n == 0x1FE) return "main field";
    if (n == 0x1FF) return "fixed text";
    if (n & 0x8000) return Fmt("form list %d %s", n & 0x7FFF, Name(d.FormaListNames, n & 0x7FFF));
    return Fmt("form %d %s", n, Name(d.FormaNames, n));
  }

  void Header() {
    // The length is bounded by the array, so an id that fills ConfigId to its last byte without a
    // NUL is still read correctly.
    std::string id(d.ConfigId, strnlen(d.ConfigId, sizeof d.ConfigId));
    Line(Fmt("Description %s, version %u", Iso(id.c_str()).c_str(), d.DbVer));
    Line(Fmt("  hit-set file %s; sort words: list %u; sort table %u; exact-search table %u",
             Iso(d.ThName).c_str(), d.SortWords, d.SortTbl, d.FindTbl));
    std::string am, sn;
    if (const int16_t* l = Dbase_AllMainsRts(&d))
      for (; *l; ++l) am += Fmt(" %d %s", *l, RtName(*l));
    // The low 10 bits hold the record type and bit 0x400 adds the turned form, so 0x405 prints as
    // type 5 with (+turned); a 0 ends the list.
    if (const int16_t* l = Dbase_SpecNdxRts(&d))
      for (; *l; ++l)
        sn += Fmt(" %d %s%s", *l & 0x3FF, RtName(*l & 0x3FF), (*l & 0x400) ? " (+turned)" : "");
    // The list is asked for again, because an empty am can also mean a valid list without entries,
    // which must not be reported as lacking the mark.
    Line("  all main fields:" +
         (Dbase_AllMainsRts(&d) ? am : std::string(" none (no valid mark)")));
    Line("  special main-string indexing:" +
         (Dbase_SpecNdxRts(&d) ? sn : std::string(" none (no valid mark)")));
  }

  void DataSets() {
    Line("");
    Line(Fmt("Data sets %u..%d", d.DsOff, d.DsOff + d.DsNum - 1));
    for (int i = 0; i < d.DsNum; ++i)
      Line(Fmt("  %3d  %s", d.DsOff + i, Iso(At(d.DsNames, i)).c_str()));
  }

  void DataFiles() {
    Line("");
    Line(Fmt("Data files %u..%d", d.DfOff, d.DfOff + d.DfNum - 1));
    int unused = 0;
    for (int i = 0; i < d.DfNum; ++i) {
      int df = d.DfOff + i, rt = At(d.DfTypes, i), ds = At(d.DfDsCrf, i);
      // A number is unused only if it has neither a record type nor a data set. A record type
      // without a data set is a file of sub-records and is listed.
      if (rt == 0xFF && ds == 255) {
        ++unused;
        continue;
      }
      std::string where = ds == 255 ? "sub-records" : Fmt("data set %d", ds);
      Line(Fmt("  %3d  %-12s %-30s rt %3d %-12s %s", df, Iso(At(d.DfNames, i)).c_str(),
               Quoted(Iso(At(d.DfLNames, i))).c_str(), rt, rt == 0xFF ? "-" : RtName(rt),
               where.c_str()));
      if (const TInvRefList* inv = At(d.InvRefs, i)) {
        std::string s;
        for (TDB_if x : inv->If) s += Fmt(" %d %s", x, IfName(x));
        Line("         main keys into connected indexes:" + s);
      }
    }
    if (unused) Line(Fmt("  (%d unused numbers)", unused));
  }

  void RecordTypes() {
    Line("");
    Line(Fmt("Record types %u..%d", d.RtOff, d.RtOff + d.RtNum - 1));
    int nameOnly = 0, unused = 0;
    for (int i = 0; i < d.RtNum; ++i) {
      int rt = d.RtOff + i;
      const TRecTypeDesc* r = Desc(rt);
      const char* name = At(d.RtNames, i);
      if (!r) {
        if (name && *name)
          ++nameOnly;
        else
          ++unused;
        continue;
      }
      std::string mains;
      for (uint8_t m : r->Mains)
        if (m != 0xFF && m != 0) mains += Fmt(" %u", m);
      std::string dfs;
      for (int k = 0; k < d.DfNum; ++k)
        if (At(d.DfTypes, k) == rt) dfs += Fmt(" %d", d.DfOff + k);
      Line("");
      Line(Fmt("  rt %d %s: fields %u..%d, main fields:%s; data files:%s", rt,
               Iso(RtName(rt)).c_str(), r->FldOff, r->FldOff + r->FldNum - 1,
               mains.empty() ? " -" : mains.c_str(), dfs.empty() ? " -" : dfs.c_str()));
      const std::vector<const char*>* names = At(d.FldNames, i);
      // Placeholders (CSTR fields named X_nnn) are shown as ranges.
      int runFrom = -1, runTo = -1;
      // Ends an open run of placeholders and prints it as one line; runFrom -1 means none is open.
      // It has to run before an ordinary field is printed and once after the loop, or a run at the
      // end of the record would be lost.
      auto flush = [&]() {
        if (runFrom < 0) return;
        Line(runFrom == runTo ? Fmt("      %3d  (placeholder)", runFrom)
                              : Fmt("      %3d..%d  (placeholders)", runFrom, runTo));
        runFrom = -1;
      };
      for (unsigned k = 0; k < r->FldNum; ++k) {
        unsigned fld = r->FldOff + k;
        TFieldType t = At(r->FTypes, long(k));
        const char* fn = names ? At(*names, long(k)) : nullptr;
        // Both the type and the exact name count: field 7 is a placeholder only as a CSTR called
        // X_007. Any other field closes the run, so placeholders 12, 13 and 14 in a row print as
        // 12..14.
        if (fn && t == CSTR_FLD && Fmt("X_%03u", fld) == fn) {
          if (runFrom < 0) runFrom = int(fld);
          runTo = int(fld);
          continue;
        }
        flush();
        Line(Fmt("      %3u  %-14s %s", fld, Iso(fn).c_str(), TypeText(t).c_str()));
      }
      flush();
      if (const TRecIdxDesc* x = At(d.RecIdxDescs, i))
        for (const TFieldIdxDesc& e : x->Desc) {
          std::string only = e.UseDfile == 255 ? "" : Fmt(" (data file %u only)", e.UseDfile);
          if (e.IdxFile == -1)
            Line(Fmt("      index: %u %s -> its sub-records' entries%s", e.FieldNo,
                     FldName(rt, e.FieldNo), only.c_str()));
          else
            Line(Fmt("      index: %u %s -> %d %s, %s%s", e.FieldNo, FldName(rt, e.FieldNo),
                     e.IdxFile, IfName(e.IdxFile), ModeText(e.IdxMode).c_str(), only.c_str()));
        }
      if (const TRecBackDesc* x = At(d.RecBackDescs, i))
        for (const TBackRefDesc& e : x->Desc)
          Line(Fmt("      back reference: %u %s -> data file %s, field %u%s", e.FldNo,
                   FldName(rt, e.FldNo), DfText(e.Dfile).c_str(), e.BackFldNo,
                   e.UseDfile == 255 ? "" : Fmt(" (data file %u only)", e.UseDfile).c_str()));
    }
    Line("");
    Line(Fmt("  (%d record types with a name only, %d unused numbers)", nameOnly, unused));
  }

  void Indexes() {
    Line("");
    Line(Fmt("Index sets %u..%d", d.IsOff, d.IsOff + d.IsNum - 1));
    for (int i = 0; i < d.IsNum; ++i)
      Line(Fmt("  %3d  %s", d.IsOff + i, Iso(At(d.IsNames, i)).c_str()));
    // Which fields feed each index.
    std::map<int, std::vector<std::string>> fed;
    // fed has to be complete before the indexes are listed, because one index can be fed from
    // several record types and, in the second loop, from the main keys of data files. It is keyed
    // by index number, not by position.
    for (int i = 0; i < d.RtNum; ++i)
      if (const TRecIdxDesc* x = At(d.RecIdxDescs, i))
        for (const TFieldIdxDesc& e : x->Desc) {
          if (e.IdxFile < 0) continue;
          int rt = d.RtOff + i;
          fed[e.IdxFile].push_back(
              Fmt("rt %d %s.%u %s, %s%s", rt, RtName(rt), e.FieldNo, FldName(rt, e.FieldNo),
                  ModeText(e.IdxMode).c_str(),
                  e.UseDfile == 255 ? "" : Fmt(", data file %u only", e.UseDfile).c_str()));
        }
    for (int i = 0; i < d.DfNum; ++i)
      if (const TInvRefList* inv = At(d.InvRefs, i))
        for (TDB_if x : inv->If)
          fed[x].push_back(Fmt("main keys of data file %d %s", d.DfOff + i, DfName(d.DfOff + i)));
    Line("");
    Line(Fmt("Indexes %u..%d", d.IfOff, d.IfOff + d.IfNum - 1));
    int unused = 0;
    for (int i = 0; i < d.IfNum; ++i) {
      int id = d.IfOff + i;
      const TNdxDesc n = At(d.IfDescs, i);
      // An index without a set is still listed if something feeds it, so that such a reference
      // stays visible.
      if (n.NdxSet == 255 && !fed.count(id)) {
        ++unused;
        continue;
      }
      std::string st;
      if (n.Status & NDX_egyedi) st += " unique";
      if (n.Status & NDX_posting) st += " postings";
      if (n.Status & NDX_kapcsolodo) st += Fmt(" connected (references by mode %u)", n.DefIdxMode);
      if (n.Status & NDX_nodel) st += " searched-before-delete";
      Line(Fmt("  %3d  %-11s %-30s set %u, keys %s, table %u%s", id, Iso(At(d.IfNames, i)).c_str(),
               Quoted(Iso(At(d.IfLNames, i))).c_str(), n.NdxSet, FieldTypeName(n.KeyType).c_str(),
               n.Table, st.c_str()));
      for (const std::string& s : fed[id]) Line("         <- " + s);
    }
    if (unused) Line(Fmt("  (%d unused numbers: no index set)", unused));
  }

  void KeyCutting() {
    Line("");
    Line(Fmt("Index modes %u..%d", d.IndOff, d.IndOff + d.IndNum - 1));
    static const char* const cuts[] = {"full", "word", "interval", "year"};
    for (int i = 0; i < d.IndNum; ++i) {
      const KC_T* k = At(d.IndexModes, i);
      if (!k) continue;
      // cuts stands in the order of the CUT_MODE values, so a new mode needs its name at the
      // matching place; the two flags tested below are added to that name.
      std::string cut = cuts[k->cut_type & CUT_MODE];
      if (k->cut_type & CUT_DUP) cut += "+dup";
      if (k->cut_type & CUT_MARK) cut += "+marked";
      // Only the low byte decides whether a list is given: -1 and 255 both print as "-".
      auto list = [](int16_t w) { return (w & 0xFF) == 0xFF ? std::string("-") : Fmt("%d", w); };
      Line(Fmt(
          "  %3d  %-11s cut %s, marks %u, subst %d, begin %s, end %s, kill %s, excluded words %s, "
          "stop words %s, sep %s, key length %u",
          d.IndOff + i, Iso(At(d.IndNames, i)).c_str(), cut.c_str(), k->mark_mode, k->Subst,
          OwnQ(k->begin_chs).c_str(), OwnQ(k->end_chs).c_str(), OwnQ(k->kill_chs).c_str(),
          list(k->exl_words).c_str(), list(k->words).c_str(), OwnQ(k->sep).c_str(), k->keylen));
    }
    Line("");
    Line(Fmt("Word lists %u..%d", d.WordOff, d.WordOff + d.WordsNum - 1));
    for (int i = 0; i < d.WordsNum; ++i) {
      const TWordInfo* w = At(d.WordLists, i);
      if (!w) continue;
      std::string s;
      for (const char* x : w->words) s += " " + Own(x);
      Line(Fmt("  %3d  %-11s", d.WordOff + i, Iso(At(d.WordsNames, i)).c_str()) + s);
    }
    Line("");
    Line(Fmt("Collation tables %u..%d", d.TblOff, d.TblOff + d.TblNum - 1));
    for (int i = 0; i < d.TblNum; ++i) {
      const TConvTable* t = At(d.ConvTables, i);
      if (!t) continue;
      int weighed = 0;
      std::map<uint16_t, int> distinct;
      // Weight 0 counts as no weight. If two codes share weight 5 and a third has 6, the line says
      // 3 codes weighed and 2 distinct weights.
      for (uint16_t w : t->w)
        if (w) {
          ++weighed;
          distinct[w]++;
        }
      Line(Fmt("  %3d  %-11s %d codes weighed, %zu distinct weights", d.TblOff + i,
               Iso(At(d.TblNames, i)).c_str(), weighed, distinct.size()));
    }
  }

  void Lists() {
    auto lists = [&](const char* what, unsigned off, unsigned num,
                     const std::vector<const char*>& names,
                     const std::vector<std::vector<const char*>>& strs) {
      Line("");
      Line(Fmt("%s %u..%d", what, off, int(off + num) - 1));
      for (unsigned i = 0; i < num; ++i) {
        std::string s;
        const std::vector<const char*> items = At(strs, long(i));
        for (size_t k = 0; k < items.size(); ++k) s += Fmt(" %zu=", k) + Iso(items[k]);
        Line(Fmt("  %3u  %-11s", off + i, Iso(At(names, long(i))).c_str()) + s);
      }
    };
    lists("Code lists", d.CodOff, d.CodNum, d.CodNames, d.CodStrs);
    lists("Attribute lists (item k = bit k)", d.AttrOff, d.AttrNum, d.AttrNames, d.AttrStrs);
  }

  void References() {
    Line("");
    Line("Reference constraints (record type, referring data file, field -> data file)");
    for (const TDrefDf& e : d.DrefDf)
      Line(Fmt("  rt %u %s, from %s, field %u %s -> %s", e.Rt, RtName(e.Rt), DfText(e.Rf).c_str(),
               e.Fld, FldName(e.Rt, e.Fld), DfText(e.Df).c_str()));
  }

  void Slice(const TSzelet& s) {
    const TFieldDesc& f = s.FD;
    switch (s.DescType) {
      case DT_CONST: Line("      text " + Quoted(Own(s.pConst))); return;
      case DT_SAME_REC: Line("      same record by " + FormNumText(s.FormaLista)); return;
      default: break;
    }
    // Constant and same-record slices have returned above, so the members of FD are read only from
    // here on. A slice for all references has no single field to name, so iField is left out.
    std::string t = s.DescType == DT_ALL_DREF ? "every reference and sub-record field"
                                              : Fmt("field %u", f.iField);
    t += Fmt(", width %u, flags %u", f.Len, f.Flag);
    if (f.pElotte) t += ", before " + Quoted(Own(f.pElotte));
    if (f.pUtana) t += ", after " + Quoted(Own(f.pUtana));
    if (f.pHelyette) t += ", instead " + Quoted(Own(f.pHelyette));
    if (f.nRep) t += Fmt(", %u repetitions", f.nRep);
    if (f.pKozotte) t += ", between " + Quoted(Own(f.pKozotte));
    // A picture and a linked form share one place in the module (see ImageBuilder::Szelet), so at
    // most one of them is shown, and the picture goes first.
    if (f.pPicture)
      t += ", picture " + Quoted(Own(f.pPicture));
    else if (f.iFormaLista)
      t += ", linked by " + FormNumText(f.iFormaLista);
    Line("      " + t);
  }

  void Forms() {
    Line("");
    Line(Fmt("Forms 0..%d", d.FormaNum - 1));
    for (unsigned n = 0; n < d.FormaNum; ++n) {
      const TForma* f = At(d.pFormak, long(n));
      if (!f) continue;
      Line(Fmt("  %3u  %-11s rt %d %s, at most %u characters, stops after %u non-empty slices", n,
               Iso(At(d.FormaNames, long(n))).c_str(), f->RecType,
               f->RecType < 0 ? "(any)" : RtName(f->RecType), f->MaxStringLen, f->nNotEmptySzelet));
      for (const TSzelet* s : f->Szeletek)
        if (s) Slice(*s);
    }
    Line("");
    Line(Fmt("Form lists 0..%d", d.FormaListNum - 1));
    for (unsigned n = 0; n < d.FormaListNum; ++n) {
      const TFormaLista* l = At(d.pFormaListak, long(n));
      if (!l) continue;
      std::string s;
      for (const TFormaListaTag& t : l->Tags) s += Fmt(" %d->%d", t.RecType, t.iForma);
      Line(Fmt("  %3u  %-11s", n, Iso(At(d.FormaListNames, long(n))).c_str()) +
           (s.empty() ? std::string(" (no tags: main fields)") : s));
    }
  }
};

}  // namespace

// The types that carry a parameter are tested before the table, as their value varies with it and
// one fixed key could not match them. A type found nowhere prints as hex with at least four
// digits, so an unknown value still shows in the listing.
std::string FieldTypeName(TFieldType t) {
  static const std::map<TFieldType, const char*> names = {
      {CHAR_FLD, "CHAR"},
      {BYTE_FLD, "BYTE"},
      {INT_FLD, "INT"},
      {WORD_FLD, "WORD"},
      {LONG_FLD, "LONG"},
      {DWORD_FLD, "DWORD"},
      {FLOAT_FLD, "FLOAT"},
      {DOUBLE_FLD, "DOUBLE"},
      {DATE_FLD, "DATE"},
      {DREF_FLD, "DREF"},
      {FDREF_FLD, "FDREF"},
      {CSTR_FLD, "CSTR"},
      {VBUFF_FLD, "VBUFF"},
      {VDREF_FLD, "VDREF"},
      {REP_CHAR_FLD, "REP_CHAR"},
      {REP_BYTE_FLD, "REP_BYTE"},
      {REP_INT_FLD, "REP_INT"},
      {REP_WORD_FLD, "REP_WORD"},
      {REP_LONG_FLD, "REP_LONG"},
      {REP_DWORD_FLD, "REP_DWORD"},
      {REP_FLOAT_FLD, "REP_FLOAT"},
      {REP_DOUBLE_FLD, "REP_DOUBLE"},
      {REP_DATE_FLD, "REP_DATE"},
      {REP_DREF_FLD, "REP_DREF"},
      {REP_CSTR_FLD, "REP_CSTR"},
      {REP_VBUFF_FLD, "REP_VBUFF"},
  };
  if (IsCodedType(t)) return Fmt("CODED %u", FldTypeParam(t));
  if (IsAttrType(t)) return Fmt("ATTR %u", FldTypeParam(t));
  if (IsRepSubType(t)) return Fmt("SUB df %u", FldTypeParam(t));
  auto it = names.find(t);
  return it != names.end() ? it->second : Fmt("0x%04X", t);
}

std::string DumpDescription(const TDbaseInfo& d) {
  // The sections depend on d alone and not on one another, so the calls below only set the order
  // of the listing.
  Dumper w{d, {}};
  w.Header();
  w.DataSets();
  w.DataFiles();
  w.RecordTypes();
  w.Indexes();
  w.KeyCutting();
  w.Lists();
  w.References();
  w.Forms();
  return w.out;
}
