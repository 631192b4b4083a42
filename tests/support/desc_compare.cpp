/*
 * Walks two TDbaseInfo descriptions side by side and returns one text line for the first place
 * where they differ, or an empty string. A single Cmp object carries the state: its checks write
 * the difference into diff, and once that is set they do nothing more, so the long runs of calls
 * need no tests between them. Header numbers come first because later labels add the offsets of a
 * to indexes. Sizes and null pointers are then checked before elements are read, and nested tables
 * pass their label down as the prefix for the next level.
 */
#include "desc_compare.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Turns a C string into one printable line. A null pointer gives NULL without quotes, so it can't
// be mistaken for the text "NULL", which keeps its quotes. Bytes outside printable ASCII become
// hex escapes: the byte 0xE1 prints as \xE1, which makes accented text readable whatever its
// encoding.
std::string Quote(const char* s) {
  if (!s) return "NULL";
  std::string r = "\"";
  // The unsigned cast matters where char is signed: a byte such as 0xE1 would otherwise be
  // negative and print as a sign-extended value.
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      r += '\\';
      r += char(*p);
    } else if (*p < 0x20 || *p >= 0x7F) {
      // An escape takes four characters and the terminator, so eight bytes are enough.
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", *p);
      r += b;
    } else {
      r += char(*p);
    }
  }
  return r + "\"";
}

// Collects the first difference; every check after it is a no-op.
struct Cmp {
  // Serves as both the result and the stop flag: empty means no difference so far.
  std::string diff;
  bool Done() const { return !diff.empty(); }

  // Both values must have the same type, since T is deduced from the two of them. The unary plus
  // promotes small integers to int before printing; without it a uint8_t of 65 would appear as the
  // letter A.
  template <class T>
  void Num(const std::string& what, T a, T b) {
    if (Done() || a == b) return;
    std::ostringstream o;
    o << what << ": " << +a << " vs " << +b;
    diff = o.str();
  }
  void Text(const std::string& what, const char* a, const char* b) {
    if (Done()) return;
    // Equal pointers end the check early, and this also covers two nulls. A null against an empty
    // string does count as a difference and is reported as NULL vs "".
    if (a == b) return;
    if (a && b && std::strcmp(a, b) == 0) return;
    diff = what + ": " + Quote(a) + " vs " + Quote(b);
  }
  // Both present or both absent; true when both are present (the contents are to be compared).
  bool Both(const std::string& what, const void* a, const void* b) {
    // False has three meanings here: an earlier difference, both absent, or just one absent.
    // Callers needn't tell them apart, because in none of these cases may they dereference the
    // pointers.
    if (Done()) return false;
    if (!a && !b) return false;
    if (!a || !b) {
      diff = what + ": " + (a ? "present" : "NULL") + " vs " + (b ? "present" : "NULL");
      return false;
    }
    return true;
  }
  // A true result is what allows callers to index both containers with one loop counter. After an
  // earlier difference it returns false even for equal sizes, so the element loops are not
  // entered.
  bool Size(const std::string& what, size_t a, size_t b) {
    if (Done()) return false;
    if (a != b) {
      std::ostringstream o;
      o << what << ": " << a << " entries vs " << b;
      diff = o.str();
      return false;
    }
    return true;
  }
};

// Builds the label of one table entry. With a kind, it adds the entry's number, which is the index
// plus the table's offset: table DfNames, index 3, kind "data file" and offset 21 give "DfNames[3]
// (data file 24)". Without a kind, only the index is shown and off has no effect.
std::string At(const std::string& table, size_t i, const char* kind = nullptr, unsigned off = 0) {
  std::ostringstream o;
  o << table << "[" << i << "]";
  if (kind) o << " (" << kind << " " << (i + off) << ")";
  return o.str();
}

// Compares two lists of texts by position, so the same names in another order are a difference.
// The label is built for each pair visited, equal or not; testing Done in the loop condition
// avoids that work once a difference is known.
void Names(Cmp& c, const std::string& what, const std::vector<const char*>& a,
           const std::vector<const char*>& b, const char* kind = nullptr, unsigned off = 0) {
  if (!c.Size(what, a.size(), b.size())) return;
  for (size_t i = 0; i < a.size() && !c.Done(); ++i) c.Text(At(what, i, kind, off), a[i], b[i]);
}

// The caller passes the full path of the enclosing entry as w, so a difference deep inside a form
// still says where it is. The texts may be null on either side; Text handles that.
void FieldDesc(Cmp& c, const std::string& w, const TFieldDesc& a, const TFieldDesc& b) {
  c.Num(w + ".iField", a.iField, b.iField);
  c.Num(w + ".Len", a.Len, b.Len);
  c.Num(w + ".Flag", a.Flag, b.Flag);
  c.Text(w + ".pElotte", a.pElotte, b.pElotte);
  c.Text(w + ".pUtana", a.pUtana, b.pUtana);
  c.Text(w + ".pHelyette", a.pHelyette, b.pHelyette);
  c.Num(w + ".nRep", a.nRep, b.nRep);
  c.Text(w + ".pKozotte", a.pKozotte, b.pKozotte);
  c.Num(w + ".iFormaLista", a.iFormaLista, b.iFormaLista);
  c.Text(w + ".pPicture", a.pPicture, b.pPicture);
}

}  // namespace

// In the result, the value from a stands before "vs" and the value from b after it. The returns
// between sections only save building labels that would be thrown away, except the one after the
// header, which also guarantees equal offsets for the labels below.
std::string CompareDescriptions(const TDbaseInfo& a, const TDbaseInfo& b) {
  Cmp c;
  // Header.
  if (std::memcmp(a.ConfigId, b.ConfigId, sizeof a.ConfigId) != 0) {
    // The copies are bounded by the array size and add a terminator, so an id that fills its whole
    // array can still be handed to Quote. Quote stops at the first zero byte, so two ids that
    // differ only after it print alike; the note at the end of the message explains such a line.
    std::string x(a.ConfigId, sizeof a.ConfigId), y(b.ConfigId, sizeof b.ConfigId);
    c.diff = "ConfigId: " + Quote(x.c_str()) + " vs " + Quote(y.c_str()) + " (all 10 bytes compared)";
    return c.diff;
  }
  c.Num("DbVer", a.DbVer, b.DbVer);
  c.Num("DsNum", a.DsNum, b.DsNum);
  c.Num("DsOff", a.DsOff, b.DsOff);
  c.Num("DfNum", a.DfNum, b.DfNum);
  c.Num("DfOff", a.DfOff, b.DfOff);
  c.Num("IsNum", a.IsNum, b.IsNum);
  c.Num("IsOff", a.IsOff, b.IsOff);
  c.Num("IfNum", a.IfNum, b.IfNum);
  c.Num("IfOff", a.IfOff, b.IfOff);
  c.Num("RtNum", a.RtNum, b.RtNum);
  c.Num("RtOff", a.RtOff, b.RtOff);
  c.Num("CodNum", a.CodNum, b.CodNum);
  c.Num("CodOff", a.CodOff, b.CodOff);
  c.Num("AttrNum", a.AttrNum, b.AttrNum);
  c.Num("AttrOff", a.AttrOff, b.AttrOff);
  c.Num("IndNum", a.IndNum, b.IndNum);
  c.Num("IndOff", a.IndOff, b.IndOff);
  c.Num("HstNum", a.HstNum, b.HstNum);
  c.Num("HstOff", a.HstOff, b.HstOff);
  c.Num("TblNum", a.TblNum, b.TblNum);
  c.Num("TblOff", a.TblOff, b.TblOff);
  c.Num("WordsNum", a.WordsNum, b.WordsNum);
  c.Num("WordOff", a.WordOff, b.WordOff);
  c.Num("DrefDfsNum", a.DrefDfsNum, b.DrefDfsNum);
  c.Num("DrefDfsOff", a.DrefDfsOff, b.DrefDfsOff);
  c.Num("SortWords", a.SortWords, b.SortWords);
  c.Num("SortTbl", a.SortTbl, b.SortTbl);
  c.Num("FindTbl", a.FindTbl, b.FindTbl);
  c.Text("ThName", a.ThName, b.ThName);
  // Past this point the offsets of a and b are equal, so labels can use those of a for both sides.
  if (c.Done()) return c.diff;

  // Name tables.
  Names(c, "DsNames", a.DsNames, b.DsNames, "data set", a.DsOff);
  Names(c, "DfNames", a.DfNames, b.DfNames, "data file", a.DfOff);
  // DfNames and DfLNames are parallel to the same numbering, so both take DfOff; IfNames and
  // IfLNames share IfOff in the same way.
  Names(c, "DfLNames", a.DfLNames, b.DfLNames, "data file", a.DfOff);
  Names(c, "IsNames", a.IsNames, b.IsNames, "index set", a.IsOff);
  Names(c, "IfNames", a.IfNames, b.IfNames, "index file", a.IfOff);
  Names(c, "IfLNames", a.IfLNames, b.IfLNames, "index file", a.IfOff);
  Names(c, "RtNames", a.RtNames, b.RtNames, "record type", a.RtOff);
  Names(c, "CodNames", a.CodNames, b.CodNames, "code list", a.CodOff);
  Names(c, "AttrNames", a.AttrNames, b.AttrNames, "attribute list", a.AttrOff);
  Names(c, "IndNames", a.IndNames, b.IndNames, "index mode", a.IndOff);
  Names(c, "HstNames", a.HstNames, b.HstNames, "entry", a.HstOff);
  Names(c, "TblNames", a.TblNames, b.TblNames, "collation table", a.TblOff);
  Names(c, "WordsNames", a.WordsNames, b.WordsNames, "word list", a.WordOff);
  if (c.Done()) return c.diff;

  // Code and attribute lists.
  auto lists = [&](const char* what, const char* kind, unsigned off,
                   const std::vector<std::vector<const char*>>& x,
                   const std::vector<std::vector<const char*>>& y) {
    // Compares a list of lists. The outer label becomes the table name of the inner one: with an
    // offset of 5, the first text of outer entry 2 is labelled "CodStrs[2] (code list 7)[0]".
    if (!c.Size(what, x.size(), y.size())) return;
    for (size_t i = 0; i < x.size() && !c.Done(); ++i) Names(c, At(what, i, kind, off), x[i], y[i]);
  };
  lists("CodStrs", "code list", a.CodOff, a.CodStrs, b.CodStrs);
  lists("AttrStrs", "attribute list", a.AttrOff, a.AttrStrs, b.AttrStrs);

  // Index modes.
  if (c.Size("IndexModes", a.IndexModes.size(), b.IndexModes.size()))
    for (size_t i = 0; i < a.IndexModes.size() && !c.Done(); ++i) {
      std::string w = At("IndexModes", i, "index mode", a.IndOff);
      const KC_T *x = a.IndexModes[i], *y = b.IndexModes[i];
      // Two absent entries are equal, so the loop goes on to the next index. When only one is
      // absent, Both has recorded it and the loop condition ends the loop.
      if (!c.Both(w, x, y)) continue;
      c.Num(w + ".cut_type", x->cut_type, y->cut_type);
      c.Num(w + ".mark_mode", x->mark_mode, y->mark_mode);
      c.Num(w + ".Subst", x->Subst, y->Subst);
      c.Text(w + ".begin_chs", x->begin_chs, y->begin_chs);
      c.Text(w + ".end_chs", x->end_chs, y->end_chs);
      c.Text(w + ".kill_chs", x->kill_chs, y->kill_chs);
      c.Num(w + ".exl_words", x->exl_words, y->exl_words);
      c.Num(w + ".words", x->words, y->words);
      c.Text(w + ".sep", x->sep, y->sep);
      c.Num(w + ".keylen", x->keylen, y->keylen);
    }

  // Data files.
  auto bytes = [&](const char* what, const char* kind, unsigned off, const std::vector<uint8_t>& x,
                   const std::vector<uint8_t>& y) {
    // The elements are uint8_t, and Num prints them as numbers.
    if (!c.Size(what, x.size(), y.size())) return;
    for (size_t i = 0; i < x.size() && !c.Done(); ++i) c.Num(At(what, i, kind, off), x[i], y[i]);
  };
  bytes("DfDsCrf", "data file", a.DfOff, a.DfDsCrf, b.DfDsCrf);
  bytes("DfTypes", "data file", a.DfOff, a.DfTypes, b.DfTypes);
  if (c.Done()) return c.diff;

  // Record types.
  if (c.Size("FldNames", a.FldNames.size(), b.FldNames.size()))
    for (size_t i = 0; i < a.FldNames.size() && !c.Done(); ++i) {
      std::string w = At("FldNames", i, "record type", a.RtOff);
      // The entries are pointers to lists, so they may be dereferenced only after Both has
      // returned true.
      if (c.Both(w, a.FldNames[i], b.FldNames[i])) Names(c, w, *a.FldNames[i], *b.FldNames[i]);
    }
  if (c.Size("FldHsts", a.FldHsts.size(), b.FldHsts.size()))
    for (size_t i = 0; i < a.FldHsts.size() && !c.Done(); ++i) {
      std::string w = At("FldHsts", i, "record type", a.RtOff);
      // The label already holds the record type, so the inner call passes no kind and only adds
      // the position, as in "FldHsts[1] (record type 11)[4]". The pointer from c_str stays valid
      // because w outlives the call.
      if (c.Both(w, a.FldHsts[i], b.FldHsts[i])) bytes(w.c_str(), nullptr, 0, *a.FldHsts[i], *b.FldHsts[i]);
    }
  if (c.Size("RecTypeDescs", a.RecTypeDescs.size(), b.RecTypeDescs.size()))
    for (size_t i = 0; i < a.RecTypeDescs.size() && !c.Done(); ++i) {
      std::string w = At("RecTypeDescs", i, "record type", a.RtOff);
      const TRecTypeDesc *x = a.RecTypeDescs[i], *y = b.RecTypeDescs[i];
      if (!c.Both(w, x, y)) continue;
      for (int k = 0; k < 3; ++k) c.Num(w + ".Mains[" + std::to_string(k) + "]", x->Mains[k], y->Mains[k]);
      c.Num(w + ".FldOff", x->FldOff, y->FldOff);
      c.Num(w + ".FldNum", x->FldNum, y->FldNum);
      // FldOff was compared just above, and a mismatch there makes Size return false. The field
      // numbers in these labels therefore hold for both sides: with FldOff 40, entry 2 is labelled
      // "field 42".
      if (c.Size(w + ".FTypes", x->FTypes.size(), y->FTypes.size()))
        for (size_t k = 0; k < x->FTypes.size() && !c.Done(); ++k)
          c.Num(At(w + ".FTypes", k, "field", x->FldOff), x->FTypes[k], y->FTypes[k]);
    }
  if (c.Size("RecIdxDescs", a.RecIdxDescs.size(), b.RecIdxDescs.size()))
    for (size_t i = 0; i < a.RecIdxDescs.size() && !c.Done(); ++i) {
      std::string w = At("RecIdxDescs", i, "record type", a.RtOff);
      const TRecIdxDesc *x = a.RecIdxDescs[i], *y = b.RecIdxDescs[i];
      if (!c.Both(w, x, y)) continue;
      // The stored count and the real length of Desc are compared separately, so a count that
      // differs is reported even where the vectors match.
      c.Num(w + ".DescNum", x->DescNum, y->DescNum);
      if (c.Size(w + ".Desc", x->Desc.size(), y->Desc.size()))
        for (size_t k = 0; k < x->Desc.size() && !c.Done(); ++k) {
          std::string e = At(w + ".Desc", k);
          c.Num(e + ".UseDfile", x->Desc[k].UseDfile, y->Desc[k].UseDfile);
          c.Num(e + ".IdxFile", x->Desc[k].IdxFile, y->Desc[k].IdxFile);
          c.Num(e + ".FieldNo", x->Desc[k].FieldNo, y->Desc[k].FieldNo);
          c.Num(e + ".IdxMode", x->Desc[k].IdxMode, y->Desc[k].IdxMode);
        }
    }
  if (c.Size("RecBackDescs", a.RecBackDescs.size(), b.RecBackDescs.size()))
    for (size_t i = 0; i < a.RecBackDescs.size() && !c.Done(); ++i) {
      std::string w = At("RecBackDescs", i, "record type", a.RtOff);
      const TRecBackDesc *x = a.RecBackDescs[i], *y = b.RecBackDescs[i];
      if (!c.Both(w, x, y)) continue;
      c.Num(w + ".BackRefNum", x->BackRefNum, y->BackRefNum);
      if (c.Size(w + ".Desc", x->Desc.size(), y->Desc.size()))
        for (size_t k = 0; k < x->Desc.size() && !c.Done(); ++k) {
          // These entries have no numbering of their own, so the label shows just the position
          // within the record type's list.
          std::string e = At(w + ".Desc", k);
          c.Num(e + ".UseDfile", x->Desc[k].UseDfile, y->Desc[k].UseDfile);
          c.Num(e + ".FldNo", x->Desc[k].FldNo, y->Desc[k].FldNo);
          c.Num(e + ".Dfile", x->Desc[k].Dfile, y->Desc[k].Dfile);
          c.Num(e + ".BackFldNo", x->Desc[k].BackFldNo, y->Desc[k].BackFldNo);
        }
    }
  if (c.Done()) return c.diff;

  // Index files.
  if (c.Size("IfDescs", a.IfDescs.size(), b.IfDescs.size()))
    for (size_t i = 0; i < a.IfDescs.size() && !c.Done(); ++i) {
      std::string w = At("IfDescs", i, "index file", a.IfOff);
      // The entries are held by value, so no null check is needed, unlike in the tables of
      // pointers.
      const TNdxDesc &x = a.IfDescs[i], &y = b.IfDescs[i];
      c.Num(w + ".NdxSet", x.NdxSet, y.NdxSet);
      c.Num(w + ".KeyType", x.KeyType, y.KeyType);
      c.Num(w + ".DefIdxMode", x.DefIdxMode, y.DefIdxMode);
      c.Num(w + ".Table", x.Table, y.Table);
      c.Num(w + ".Status", x.Status, y.Status);
      c.Num(w + ".xRevIf", x.xRevIf, y.xRevIf);
    }

  // Collation tables and word lists.
  if (c.Size("ConvTables", a.ConvTables.size(), b.ConvTables.size()))
    for (size_t i = 0; i < a.ConvTables.size() && !c.Done(); ++i) {
      std::string w = At("ConvTables", i, "collation table", a.TblOff);
      if (!c.Both(w, a.ConvTables[i], b.ConvTables[i])) continue;
      // The bound is a fixed 512 entries of w, not a stored size. Stopping at the first mismatch
      // matters most here, as each step builds a label.
      for (size_t k = 0; k < 512 && !c.Done(); ++k)
        c.Num(At(w + ".w", k), a.ConvTables[i]->w[k], b.ConvTables[i]->w[k]);
    }
  if (c.Size("WordLists", a.WordLists.size(), b.WordLists.size()))
    for (size_t i = 0; i < a.WordLists.size() && !c.Done(); ++i) {
      std::string w = At("WordLists", i, "word list", a.WordOff);
      if (!c.Both(w, a.WordLists[i], b.WordLists[i])) continue;
      c.Num(w + ".num", a.WordLists[i]->num, b.WordLists[i]->num);
      Names(c, w + ".words", a.WordLists[i]->words, b.WordLists[i]->words);
    }

  // Reference constraints and inverse references.
  if (c.Size("DrefDf", a.DrefDf.size(), b.DrefDf.size()))
    for (size_t i = 0; i < a.DrefDf.size() && !c.Done(); ++i) {
      // With no kind given, a constraint is identified by its index alone.
      std::string w = At("DrefDf", i);
      c.Num(w + ".Rt", a.DrefDf[i].Rt, b.DrefDf[i].Rt);
      c.Num(w + ".Rf", a.DrefDf[i].Rf, b.DrefDf[i].Rf);
      c.Num(w + ".Fld", a.DrefDf[i].Fld, b.DrefDf[i].Fld);
      c.Num(w + ".Df", a.DrefDf[i].Df, b.DrefDf[i].Df);
    }
  if (c.Size("InvRefs", a.InvRefs.size(), b.InvRefs.size()))
    for (size_t i = 0; i < a.InvRefs.size() && !c.Done(); ++i) {
      std::string w = At("InvRefs", i, "data file", a.DfOff);
      const TInvRefList *x = a.InvRefs[i], *y = b.InvRefs[i];
      // A data file without a list on either side counts as equal, while a missing list against an
      // empty one is a difference.
      if (!c.Both(w, x, y)) continue;
      c.Num(w + ".Num", x->Num, y->Num);
      if (c.Size(w + ".If", x->If.size(), y->If.size()))
        for (size_t k = 0; k < x->If.size() && !c.Done(); ++k) c.Num(At(w + ".If", k), x->If[k], y->If[k]);
    }
  if (c.Done()) return c.diff;

  // Forms and form lists.
  c.Num("FormaNum", a.FormaNum, b.FormaNum);
  c.Num("FormaListNum", a.FormaListNum, b.FormaListNum);
  // The offset is 0, so the form number in the label equals the index.
  Names(c, "FormaNames", a.FormaNames, b.FormaNames, "form", 0);
  Names(c, "FormaListNames", a.FormaListNames, b.FormaListNames, "form list", 0);
  if (c.Size("pFormak", a.pFormak.size(), b.pFormak.size()))
    for (size_t i = 0; i < a.pFormak.size() && !c.Done(); ++i) {
      std::string w = At("pFormak", i, "form", 0);
      const TForma *x = a.pFormak[i], *y = b.pFormak[i];
      if (!c.Both(w, x, y)) continue;
      c.Num(w + ".RecType", x->RecType, y->RecType);
      c.Num(w + ".MaxStringLen", x->MaxStringLen, y->MaxStringLen);
      c.Num(w + ".nNotEmptySzelet", x->nNotEmptySzelet, y->nNotEmptySzelet);
      c.Num(w + ".nSzelet", x->nSzelet, y->nSzelet);
      // On unequal lengths the difference is already recorded, so this continue leads straight to
      // the end of the loop.
      if (!c.Size(w + ".Szeletek", x->Szeletek.size(), y->Szeletek.size())) continue;
      for (size_t k = 0; k < x->Szeletek.size() && !c.Done(); ++k) {
        std::string s = At(w + ".Szeletek", k);
        const TSzelet *p = x->Szeletek[k], *q = y->Szeletek[k];
        if (!c.Both(s, p, q)) continue;
        // The members below are compared whatever DescType holds, so a difference in any of them
        // counts for every kind of entry.
        c.Num(s + ".DescType", p->DescType, q->DescType);
        c.Text(s + ".pConst", p->pConst, q->pConst);
        c.Num(s + ".FormaLista", p->FormaLista, q->FormaLista);
        // FD is embedded by value and needs no null check. A difference in it reads like
        // "pFormak[2] (form 2).Szeletek[0].FD.Len: 3 vs 4".
        FieldDesc(c, s + ".FD", p->FD, q->FD);
      }
    }
  if (c.Size("pFormaListak", a.pFormaListak.size(), b.pFormaListak.size()))
    for (size_t i = 0; i < a.pFormaListak.size() && !c.Done(); ++i) {
      std::string w = At("pFormaListak", i, "form list", 0);
      const TFormaLista *x = a.pFormaListak[i], *y = b.pFormaListak[i];
      if (!c.Both(w, x, y)) continue;
      c.Num(w + ".nTag", x->nTag, y->nTag);
      if (c.Size(w + ".Tags", x->Tags.size(), y->Tags.size()))
        for (size_t k = 0; k < x->Tags.size() && !c.Done(); ++k) {
          // The order of the tags counts, as they are paired by position.
          c.Num(At(w + ".Tags", k) + ".RecType", x->Tags[k].RecType, y->Tags[k].RecType);
          c.Num(At(w + ".Tags", k) + ".iForma", x->Tags[k].iForma, y->Tags[k].iForma);
        }
    }

  // All-main-fields and special-index lists.
  c.Num("AllMainsCheck", a.AllMainsCheck, b.AllMainsCheck);
  if (c.Size("AllMainsRts", a.AllMainsRts.size(), b.AllMainsRts.size()))
    for (size_t i = 0; i < a.AllMainsRts.size() && !c.Done(); ++i)
      c.Num(At("AllMainsRts", i), a.AllMainsRts[i], b.AllMainsRts[i]);
  c.Num("SpecNdxCheck", a.SpecNdxCheck, b.SpecNdxCheck);
  if (c.Size("SpecNdxRts", a.SpecNdxRts.size(), b.SpecNdxRts.size()))
    for (size_t i = 0; i < a.SpecNdxRts.size() && !c.Done(); ++i)
      c.Num(At("SpecNdxRts", i), a.SpecNdxRts[i], b.SpecNdxRts[i]);
  // Still empty here if no check found a difference, which is the answer for equal descriptions.
  return c.diff;
}
