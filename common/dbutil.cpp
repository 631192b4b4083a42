// Accessors of the database description.
#include <cstring>
#include <mutex>

#include "dbdesc.h"
#include "qvuserstr.h"

PDbaseInfo DbaseInfo = nullptr;
char _DbExt[DB_NAME_MAX + 2] = "";
char* DbExt = _DbExt;

const char* TDbaseInfo::Str(const std::string& s) {
  strings_.push_back(s);
  return strings_.back().c_str();
}

bool Dbase_IsDf(const TDbaseInfo* d, int df) {
  return d && df >= d->DfOff && df < int(d->DfOff) + int(d->DfNum);
}

bool Dbase_IsRt(const TDbaseInfo* d, int rt) {
  return d && rt >= d->RtOff && rt < int(d->RtOff) + int(d->RtNum);
}

uint8_t _Dbase_DfRt(TDB_df df) {
  const TDbaseInfo* d = DbaseInfo;
  if (df == 0xFF || !Dbase_IsDf(d, df)) return 0xFF;
  size_t i = size_t(df - d->DfOff);
  return i < d->DfTypes.size() ? d->DfTypes[i] : 0xFF;
}

PRecTypeDesc _Dbase_RtDesc(TDB_rt type) {
  const TDbaseInfo* d = DbaseInfo;
  if (type == 0xFF || !Dbase_IsRt(d, type)) return nullptr;
  size_t i = size_t(type - d->RtOff);
  return i < d->RecTypeDescs.size() ? d->RecTypeDescs[i] : nullptr;
}

static TFieldType OwnFldType(PRecTypeDesc desc, unsigned fld) {
  if (fld < desc->FldOff) return 0xFFFF;
  unsigned i = fld - desc->FldOff;
  if (i >= desc->FldNum || i >= desc->FTypes.size()) return 0xFFFF;
  return desc->FTypes[i];
}

TFieldType DESC_FLD_TYPE(PRecTypeDesc Desc, unsigned Fld) {
  if (!Desc) return 0xFFFF;
  if (Fld == 0) return INT_FLD;
  if (Fld <= SYS_fldmax) {
    PRecTypeDesc sys = _Dbase_RtDesc(SYS_rt);
    if (!sys) {
      linux_break_point(0, 0, "common/fld_type", __LINE__);
      return 0xFFFF;
    }
    return OwnFldType(sys, Fld);
  }
  return OwnFldType(Desc, Fld);
}

TFieldType Dbase_RtFldType(TDB_rt rt, unsigned Fld) {
  return DESC_FLD_TYPE(_Dbase_RtDesc(rt), Fld);
}

uint16_t Dbase_RtFldOff(TDB_rt rt) {
  PRecTypeDesc d = _Dbase_RtDesc(rt);
  return d ? d->FldOff : 0xFFFF;
}

uint16_t Dbase_RtFldNum(TDB_rt rt) {
  PRecTypeDesc d = _Dbase_RtDesc(rt);
  return d ? d->FldNum : 0xFFFF;
}

const uint8_t* Dbase_RtMainFlds(TDB_rt rt) {
  PRecTypeDesc d = _Dbase_RtDesc(rt);
  return d ? d->Mains : nullptr;
}

// A field of an unknown record type is no field, not even a system field.
bool Dbase_CheckRtFld(TDB_rt rt, unsigned Fld) {
  if (!_Dbase_RtDesc(rt)) return false;
  PRecTypeDesc d = Fld <= SYS_fldmax ? _Dbase_RtDesc(SYS_rt) : _Dbase_RtDesc(rt);
  if (!d) return false;
  return Fld >= d->FldOff && Fld - d->FldOff < d->FldNum;
}

// The own name of field Fld in the description desc of record type owner (desc not null).
static const char* OwnFldName(const TDbaseInfo* d, TDB_rt owner, PRecTypeDesc desc, unsigned Fld) {
  if (Fld < desc->FldOff || Fld - desc->FldOff >= desc->FldNum) return nullptr;
  size_t i = size_t(owner - d->RtOff);
  if (i >= d->FldNames.size() || !d->FldNames[i]) return nullptr;
  const std::vector<const char*>& names = *d->FldNames[i];
  size_t k = Fld - desc->FldOff;
  return k < names.size() ? names[k] : nullptr;
}

const char* Dbase_RtFldName(TDB_rt rt, unsigned Fld) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !_Dbase_RtDesc(rt)) return nullptr;
  TDB_rt owner = Fld <= SYS_fldmax ? TDB_rt(SYS_rt) : rt;
  PRecTypeDesc desc = _Dbase_RtDesc(owner);
  return desc ? OwnFldName(d, owner, desc, Fld) : nullptr;
}

// The reference constraints that count: DrefDfsNum entries, never more than the table holds.
static size_t DrefDfCount(const TDbaseInfo* d) {
  return d->DrefDf.size() < d->DrefDfsNum ? d->DrefDf.size() : d->DrefDfsNum;
}

bool Dbase_HasDfileConstraint(TDB_rt rt, unsigned fld) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return false;
  for (size_t i = 0, n = DrefDfCount(d); i < n; ++i)
    if (d->DrefDf[i].Rt == rt && d->DrefDf[i].Fld == fld) return true;
  return false;
}

bool Dbase_IsDfileConstraintEnforced(TDB_rt rt, unsigned fld, unsigned df, unsigned rf) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return true;
  bool constrained = false;
  for (size_t i = 0, n = DrefDfCount(d); i < n; ++i) {
    const TDrefDf& e = d->DrefDf[i];
    if (e.Rt != rt || e.Fld != fld) continue;
    if (e.Df == df && (rf == 255 || e.Rf == 255 || e.Rf == rf)) return true;
    constrained = true;
  }
  return !constrained;
}

uint8_t Dbase_FindDrefRefDf(TDB_rt rt, unsigned fld) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return 255;
  for (size_t i = 0, n = DrefDfCount(d); i < n; ++i)
    if (d->DrefDf[i].Rt == rt && d->DrefDf[i].Fld == fld) return d->DrefDf[i].Df;
  return 255;
}

// A list is walked up to its 0: one without a 0 inside its storage counts as absent.
static const int16_t* TerminatedList(const std::vector<int16_t>& v) {
  for (int16_t x : v)
    if (x == 0) return v.data();
  return nullptr;
}

const int16_t* Dbase_AllMainsRts(const TDbaseInfo* d) {
  if (!d || d->AllMainsCheck != ALL_MAINS_CHECK) return nullptr;
  return TerminatedList(d->AllMainsRts);
}

const int16_t* Dbase_SpecNdxRts(const TDbaseInfo* d) {
  if (!d || d->SpecNdxCheck != SPEC_NDX_CHECK) return nullptr;
  return TerminatedList(d->SpecNdxRts);
}

// ---- Checked lookups by absolute number ----

// Index of number n in a table of kind (off, count) that holds size entries, or -1.
static long Slot(int n, unsigned off, unsigned count, size_t size) {
  if (n < int(off) || n >= int(off + count)) return -1;
  size_t i = size_t(n - int(off));
  return i < size ? long(i) : -1;
}

template <class V>
static typename V::value_type Entry(const V& v, long i) {
  return i >= 0 ? v[size_t(i)] : typename V::value_type{};
}

uint8_t Dbase_DfDataSet(const TDbaseInfo* d, int df) {
  if (!d) return 255;
  long i = Slot(df, d->DfOff, d->DfNum, d->DfDsCrf.size());
  return i >= 0 ? d->DfDsCrf[size_t(i)] : 255;
}

const TInvRefList* Dbase_DfInvRefs(const TDbaseInfo* d, int df) {
  return d ? Entry(d->InvRefs, Slot(df, d->DfOff, d->DfNum, d->InvRefs.size())) : nullptr;
}

PRecIdxDesc Dbase_RtIdxDesc(const TDbaseInfo* d, int rt) {
  return d ? Entry(d->RecIdxDescs, Slot(rt, d->RtOff, d->RtNum, d->RecIdxDescs.size())) : nullptr;
}

PRecBackDesc Dbase_RtBackDesc(const TDbaseInfo* d, int rt) {
  return d ? Entry(d->RecBackDescs, Slot(rt, d->RtOff, d->RtNum, d->RecBackDescs.size())) : nullptr;
}

PNdxDesc Dbase_NdxDesc(const TDbaseInfo* d, int idxFile) {
  if (!d) return nullptr;
  long i = Slot(idxFile, d->IfOff, d->IfNum, d->IfDescs.size());
  return i >= 0 ? &d->IfDescs[size_t(i)] : nullptr;
}

PIndInfo Dbase_IndexMode(const TDbaseInfo* d, int mode) {
  return d ? Entry(d->IndexModes, Slot(mode, d->IndOff, 0xFFFF, d->IndexModes.size())) : nullptr;
}

PConvTable Dbase_ConvTable(const TDbaseInfo* d, int table) {
  return d ? Entry(d->ConvTables, Slot(table, d->TblOff, 0xFFFF, d->ConvTables.size())) : nullptr;
}

PWordInfo Dbase_WordList(const TDbaseInfo* d, int list) {
  if (!d || (list & 0xFF) == 0xFF) return nullptr;
  return Entry(d->WordLists, Slot(list, d->WordOff, 0xFFFF, d->WordLists.size()));
}

const std::vector<const char*>* Dbase_CodeList(const TDbaseInfo* d, int list) {
  if (!d || list == 0) return nullptr;
  long i = Slot(list, d->CodOff, d->CodNum, d->CodStrs.size());
  return i >= 0 ? &d->CodStrs[size_t(i)] : nullptr;
}

const std::vector<const char*>* Dbase_AttrList(const TDbaseInfo* d, int list) {
  if (!d || list == 0) return nullptr;
  long i = Slot(list, d->AttrOff, d->AttrNum, d->AttrStrs.size());
  return i >= 0 ? &d->AttrStrs[size_t(i)] : nullptr;
}

PForma Dbase_Forma(const TDbaseInfo* d, int form) {
  return d ? Entry(d->pFormak, Slot(form, 0, d->FormaNum, d->pFormak.size())) : nullptr;
}

PFormaLista Dbase_FormaLista(const TDbaseInfo* d, int list) {
  return d ? Entry(d->pFormaListak, Slot(list, 0, d->FormaListNum, d->pFormaListak.size()))
           : nullptr;
}

// The name is compared in the own character set, so the result does not depend on the C locale.
// Asked for every field a record's keys are made from: the record type's description is looked
// up once for the type and the name (Dbase_RtFldType, then Dbase_RtFldName's steps).
bool IsSecretField(TDB_rt rt, unsigned fld) {
  PRecTypeDesc rd = _Dbase_RtDesc(rt);
  TFieldType t = DESC_FLD_TYPE(rd, fld);
  if (t != CSTR_FLD && t != REP_CSTR_FLD) return false;
  // A text type: rt has a description (so there is a description at all).
  TDB_rt owner = fld <= SYS_fldmax ? TDB_rt(SYS_rt) : rt;
  PRecTypeDesc od = owner == rt ? rd : _Dbase_RtDesc(owner);
  const char* name = od ? OwnFldName(DbaseInfo, owner, od, fld) : nullptr;
  if (!name) return false;
  static const char kSecret[] = "JELSZO";
  size_t n = std::strlen(name);
  if (n != sizeof kSecret - 1) return false;
  struct Own {
    char s[2 * sizeof kSecret + 1];
  };
  static const Own secret = [] {  // the name in the own set, made once
    Own o;
    AsciiToUser(kSecret, o.s);
    return o;
  }();
  char a[2 * sizeof kSecret + 1];
  AsciiToUser(name, a);
  return xStrICmp(a, secret.s) == 0;
}

bool SecretFieldNamed(int rt, unsigned fld) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return false;
  if (rt > 0 && Dbase_IsRt(d, rt)) return IsSecretField(TDB_rt(rt), fld);
  for (int r = d->RtOff; r < int(d->RtOff) + int(d->RtNum); ++r)
    if (_Dbase_RtDesc(TDB_rt(r)) && IsSecretField(TDB_rt(r), fld)) return true;
  return false;
}

namespace {

// The secret fields of the description d (the current one), worked out again when a table they
// come from has been replaced. Sub-record entries of an index list (index -1) hand their fields
// to the sub-record's own record type, whose list is walked as well, so every record type is
// looked at once. The caller holds g_secretsLock (a client's threads may ask together).
std::mutex g_secretsLock;
const TDbaseInfo::SecretMemo& Secrets(const TDbaseInfo* d) {
  TDbaseInfo::SecretMemo* m = d->Secrets.get();
  if (m && m->idx == d->RecIdxDescs && m->types == d->RecTypeDescs && m->names == d->FldNames)
    return *m;
  auto fresh = std::make_unique<TDbaseInfo::SecretMemo>();
  fresh->idx = d->RecIdxDescs;
  fresh->types = d->RecTypeDescs;
  fresh->names = d->FldNames;
  fresh->first.assign(d->RtNum, 0);
  for (int r = d->RtOff; r < int(d->RtOff) + int(d->RtNum); ++r) {
    if (_Dbase_RtDesc(TDB_rt(r)))
      for (unsigned f = 1; f < 256; ++f)
        if (IsSecretField(TDB_rt(r), f)) {
          fresh->first[size_t(r - d->RtOff)] = uint8_t(f);
          break;
        }
    PRecIdxDesc desc = Dbase_RtIdxDesc(d, r);
    if (!desc) continue;
    for (const TFieldIdxDesc& e : desc->Desc) {
      if (e.IdxFile < 0) continue;
      size_t i = size_t(e.IdxFile);
      if (i >= fresh->feeders.size()) fresh->feeders.resize(i + 1);
      std::vector<uint8_t>& from = fresh->feeders[i];
      if (from.empty() || from.back() != uint8_t(r - d->RtOff))
        from.push_back(uint8_t(r - d->RtOff));
      if (i < fresh->fed.size() && fresh->fed[i]) continue;
      if (r == SYS_rt ? SecretFieldNamed(0, e.FieldNo) : IsSecretField(TDB_rt(r), e.FieldNo)) {
        if (i >= fresh->fed.size()) fresh->fed.resize(i + 1, false);
        fresh->fed[i] = true;
      }
    }
  }
  d->Secrets = std::move(fresh);
  return *d->Secrets;
}

}  // namespace

namespace {

// Whether record type slot k has the description and field names the memo was worked out from.
bool SameType(const TDbaseInfo::SecretMemo& m, const TDbaseInfo* d, size_t k) {
  return (k >= m.types.size() || m.types[k] == d->RecTypeDescs[k]) &&
         (k >= m.names.size() || m.names[k] == d->FldNames[k]);
}

// Whether the memo's first secret field of record type slot i still holds: it was worked out from
// that type's description and field names and from those of the system record type (fields 1-15),
// so only these entries are compared, not every table of the description (asked on every record
// read).
bool FirstStillHolds(const TDbaseInfo::SecretMemo& m, const TDbaseInfo* d, size_t i) {
  if (m.types.size() != d->RecTypeDescs.size() || m.names.size() != d->FldNames.size())
    return false;
  return SameType(m, d, i) && SameType(m, d, size_t(SYS_rt - d->RtOff));
}

// Whether the memo's answer for index ifile still holds (asked on every key search): it was
// worked out from every index list (any of them may name the index) and from the description
// and names of each record type whose list names it and of the system record type. A field the
// system record type's own list cuts into the index is secret when it is in any record type, so
// then every type is compared.
bool FedStillHolds(const TDbaseInfo::SecretMemo& m, const TDbaseInfo* d, size_t ifile) {
  if (m.types.size() != d->RecTypeDescs.size() || m.names.size() != d->FldNames.size() ||
      m.idx != d->RecIdxDescs)
    return false;
  if (ifile >= m.feeders.size() || m.feeders[ifile].empty()) return true;
  const size_t sys = size_t(SYS_rt - d->RtOff);
  for (uint8_t k : m.feeders[ifile]) {
    if (k == sys) return m.types == d->RecTypeDescs && m.names == d->FldNames;
    if (!SameType(m, d, k)) return false;
  }
  return SameType(m, d, sys);
}

}  // namespace

unsigned Dbase_RtSecretField(TDB_rt rt) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !_Dbase_RtDesc(rt)) return 0;
  std::lock_guard<std::mutex> hold(g_secretsLock);
  size_t i = size_t(rt - d->RtOff);
  const TDbaseInfo::SecretMemo* m = d->Secrets.get();
  if (!m || !FirstStillHolds(*m, d, i)) m = &Secrets(d);
  return i < m->first.size() ? m->first[i] : 0;
}

// Asked on every key search, so the answer for every index file is worked out in one walk and
// kept with the description.
bool SecretFedIndex(int ifile) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || ifile < 0) return false;
  std::lock_guard<std::mutex> hold(g_secretsLock);
  const TDbaseInfo::SecretMemo* m = d->Secrets.get();
  if (!m || !FedStillHolds(*m, d, size_t(ifile))) m = &Secrets(d);
  return size_t(ifile) < m->fed.size() && m->fed[size_t(ifile)];
}
