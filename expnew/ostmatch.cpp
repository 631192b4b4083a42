// The matching of incoming records beyond the first search (see ostrana.h): candidates through a
// back reference, series of records, the 'B' reconciliation, records set aside until the record
// they refer to exists, placeholders merged into the record they stood for, dropped-reference
// marks, self-references and the library fields of a record.
//
// Texts written into field 3 (SYS_MEGJEGYZES1) here, all in the own character set:
//   dropped-reference mark   0x14 0x03 0x33 '&' "%04u" (the back field) '&' reference text 0x15
//   parking note             "//%03u//%s" (field number, reference text), repetition 0
#include <algorithm>
#include <cstring>

#include "dbase.h"
#include "impmemmap.h"
#include "imptexts.h"
#include "labchk.h"
#include "libparams.h"
#include "mintanum.h"
#include "ostrana.h"
#include "qvuserstr.h"

namespace {

std::string IsoText(const char* own) {
  if (!own) return std::string();
  std::vector<char> buf(strlen(own) * 2 + 1);
  UserToAscii(own, buf.data());
  return buf.data();
}

const char DROPPED_LEAD[] = "\x14\x03\x33";

std::string DroppedMark(unsigned backFld, const std::string& refOwn) {
  char num[16];
  snprintf(num, sizeof num, "&%04u&", backFld % 10000);
  return std::string(DROPPED_LEAD) + ImpOwnText(num) + refOwn + "\x15";
}

// Field number and reference of a dropped-reference mark; false for any other text.
bool ParseDroppedMark(const char* text, unsigned* fld, TDref* ref) {
  if (!text || strncmp(text, DROPPED_LEAD, 3) != 0) return false;
  const char* end = strchr(text + 3, '\x15');
  if (!end) return false;
  std::string iso = IsoText(std::string(text + 3, end).c_str());
  unsigned f = 0;
  char refText[64] = {};
  if (sscanf(iso.c_str(), "&%4u&%63s", &f, refText) != 2) return false;
  CDref r;
  if (!r.StrToDref(refText)) return false;
  *fld = f;
  *ref = r;
  return true;
}

// The sequence number of a series marker (own set): the number after its double quote (0 without
// one); *name: the marker before the double quote, own set.
int SeriesNumber(const std::string& marker, std::string* name) {
  std::string iso = IsoText(marker.c_str());
  size_t q = iso.find('"');
  if (name) *name = q == std::string::npos ? marker : ImpOwnText(iso.substr(0, q));
  if (q == std::string::npos) return 0;
  return atoi(iso.c_str() + q + 1);
}

void CleanSelfRefs(PMemRec rec, const TDref& own, int depth) {
  if (!rec || !rec->DbRec || depth > int(MAX_SUBREC_DEPTH)) return;
  for (unsigned fld : PresentFields(rec)) {
    TFieldType t = FLD_TYPE(rec, fld);
    if (FldTypeClass(t) == DREF_FLD) {
      const TDref* r = static_cast<const TDref*>(GetFldAddr(rec, fld));
      if (r && DREFEQ(r, &own)) DelFld(rec, fld);
    } else if (FldTypeClass(t) == REP_DREF_FLD) {
      for (unsigned i = GetRepNum(rec, fld); i-- > 0;) {
        const TDref* r = static_cast<const TDref*>(GetFldAddrR(rec, fld, i));
        if (r && DREFEQ(r, &own)) DelFldR(rec, fld, i);
      }
    } else if (IsRepSubType(t)) {
      for (unsigned i = GetRepNum(rec, fld); i-- > 0;) {
        CAutoMr sub;
        if (GetSubR(rec, fld, i, &sub.Mr) != 1) continue;
        CleanSelfRefs(&sub.Mr, own, depth + 1);
        if (!sub.Mr.DbRec || REC_ADDR(sub.Mr.DbRec)[1] == 0)
          DelFldR(rec, fld, i);
        else
          ModSubR(rec, fld, i, &sub.Mr);
      }
    }
  }
}

void SetRefIfMissing(PMemRec rec, unsigned fld, const TDref& ref) {
  if (GetFldSize(rec, fld) == 0) ModDref(rec, fld, &ref);
}

// Whether the record upkeep keeps the back field of entry e in the linked record: it mirrors a
// reference only into the entry's data file, and only in a record whose type holds the back field
// as a reference field (lab_fab/recref.cpp). A record of another kind keeps no back reference, and
// a field of its own under the same number means something else.
bool KeepsBackRef(const TBackRefDesc& e, PMemRec linked) {
  if (e.Dfile != 0xFF && _memrec_file(linked) != e.Dfile) return false;
  TFieldType t = FldTypeClass(FLD_TYPE(linked, e.BackFldNo));
  return ExistMemRecField(linked, e.BackFldNo) && (t == DREF_FLD || t == REP_DREF_FLD);
}

}  // namespace

// ---- Candidates through a back reference -----------------------------------------------------------

int COstrana::CandidatesByBackRef(PMemRec mr, const uint8_t* key, bool fromRunSet) {
  if (!key || !key[0]) return 0;
  unsigned fld = key[0];
  const TBackRefDesc* entry = Dbase_FindBackRefEntry(this, int(fld));
  if (!entry || FldTypeClass(FLD_TYPE(mr, fld)) != DREF_FLD) return 0;
  const TDref* r = static_cast<const TDref*>(GetFldAddr(mr, fld));
  if (!r) return 0;
  TDref ref = *r;
  CAutoMr linked;
  if (Prog->ReadRecord(&linked.Mr, &ref) != 0 || !KeepsBackRef(*entry, &linked.Mr)) return 0;
  const unsigned back = entry->BackFldNo;
  int th;
  if (fromRunSet) {
    if (!RunSet) return 0;
    const TDref* refs[1] = {&ref};
    uint16_t idx[1] = {RunSet};
    int16_t filter[1] = {ActDf};
    th = Prog->FindByRefs(1, idx, refs, 1, filter);
  } else {
    th = Prog->NewTh(511, false, 0xFFFF);
    if (th >= int(HM_FIRST_HITSET)) {
      unsigned n = GetRepNum(&linked.Mr, back);
      if (FldTypeClass(FLD_TYPE(&linked.Mr, back)) == DREF_FLD) {
        if (const TDref* b = static_cast<const TDref*>(GetFldAddr(&linked.Mr, back)))
          Local->Hits.Add(uint16_t(th), *b);
      } else {
        for (unsigned i = 0; i < n; i++)
          if (const TDref* b = static_cast<const TDref*>(GetFldAddrR(&linked.Mr, back, i)))
            Local->Hits.Add(uint16_t(th), *b);
      }
    }
  }
  if (th < int(HM_FIRST_HITSET)) return 0;
  const std::vector<TDref>* set = Local->Hits.Find(uint16_t(th));
  if (!set || set->empty()) {
    Prog->KillTh(uint16_t(th));
    return 0;
  }
  return th;
}

// ---- Series ----------------------------------------------------------------------------------

int COstrana::SeriesSearch(const TDref* found, PMemRec mr) {
  if (SeriesSet) Prog->KillTh(SeriesSet);
  SeriesSet = 0;
  std::string name;
  SeqLimit = SeriesNumber(SrcMarker, &name);
  if (SeqLimit < 2) return SeqLimit;
  // Every stored member of the series: its name alone, and the name with any number; only records
  // of the incoming record's type (one of another type that carries such an identifier as an
  // external one is no member, and must not be deleted as an older one).
  const int rt = _memrec_rt(mr);
  std::vector<TDref> members;
  auto add = [&](const TDref& d) {
    if (_Dbase_DfRt(TDB_df(d.RecId.Dfile)) != rt) return;
    if (std::none_of(members.begin(), members.end(),
                     [&](const TDref& m) { return DREFEQ(&m, &d); }))
      members.push_back(d);
  };
  TDref first;
  if (Prog->FindKey(minta::IF_KULSOAZON, &first, name.c_str()) == 0) {
    if (_Dbase_DfRt(TDB_df(first.RecId.Dfile)) != rt)
      FindKeyIn(minta::IF_KULSOAZON, name, _memrec_file(mr), &first);
    add(first);
  }
  int th = Local->FindIdentifierPrefix(name + ImpOwnText("\""));
  if (th >= int(HM_FIRST_HITSET)) {
    if (const std::vector<TDref>* s = Local->Hits.Find(uint16_t(th)))
      for (const TDref& d : *s) add(d);
    Prog->KillTh(uint16_t(th));
  }
  if (found)
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const TDref& m) { return DREFEQ(&m, found); }),
                  members.end());
  if (!members.empty()) SeriesSet = Local->Hits.Make(std::move(members));
  return SeqLimit;
}

void COstrana::PurgeOlderSeries() {
  if (!SeriesSet) return;
  const std::vector<TDref>* s = Local->Hits.Find(SeriesSet);
  std::vector<TDref> members = s ? *s : std::vector<TDref>();
  for (const TDref& d : members) {
    CAutoMr rec;
    if (Prog->ReadRecord(&rec.Mr, &d) != 0) continue;
    const char* id = static_cast<const char*>(GetFldAddr(&rec.Mr, SYS_IMPORTAZON));
    if (!id) {
      Prog->LogPrintf("\n!!! Nincs ImportAzon: %s", Dref2Str(&d).c_str());
      continue;
    }
    if (SeriesNumber(id, nullptr) < SeqLimit)
      DeleteImported(&rec.Mr, true);
    else
      Prog->LogPrintf("\n!!! Nagyobb dref: %s (%s)", Dref2Str(&d).c_str(), IsoText(id).c_str());
  }
  Prog->KillTh(SeriesSet);
  SeriesSet = 0;
}

// ---- Identity only ('B') -------------------------------------------------------------------------

int COstrana::MarkImportId() {
  if (SpecialProcessing) return 0;
  const char* id = static_cast<const char*>(GetFldAddr(TargetRec, SYS_IMPORTAZON));
  if ((id && SrcMarker == id) ||
      FindCstrRep(TargetRec, SYS_KULSO_AZON, SrcMarker.c_str(), false) >= 0)
    return 0;
  if (!id)
    Room(ModCstr(TargetRec, SYS_IMPORTAZON, SrcMarker.c_str()));
  else
    Room(ModCstrR(TargetRec, SYS_KULSO_AZON, IMP_REP_APPEND, SrcMarker.c_str()));
  return 0x1000;
}

// ---- Placeholders --------------------------------------------------------------------------------

bool COstrana::IsOwnPlaceholder(PMemRec rec) {
  if (!rec || !rec->DbRec) return false;
  if (IsNewRef(&rec->DbRec->Dref)) return true;
  const char* n = static_cast<const char*>(GetFldAddrR(rec, SYS_MEGJEGYZES, 0));
  std::string head = ImpPlaceholderNote() + ImportMark;
  return n && strncmp(n, head.c_str(), head.size()) == 0;
}

void COstrana::MergePlaceholder(PMemRec found, PMemRec placeholder) {
  TDref ph = placeholder->DbRec->Dref, to = found->DbRec->Dref;
  RemoveNewRef(&ph);
  ReplaceWaitingReferences(&ph, &to);
  const std::string back = ImpBackMarkText();
  for (unsigned i = 0; i < GetRepNum(placeholder, SYS_MEGJEGYZES1); i++) {
    const char* t = static_cast<const char*>(GetFldAddrR(placeholder, SYS_MEGJEGYZES1, i));
    if (!t) continue;
    if (uint8_t(t[0]) == IMP_BACK_MARK_LEAD) t++;
    if (strlen(t) < back.size() || xStrICmp(std::string(t, back.size()).c_str(), back.c_str()) != 0)
      continue;
    // The rest of the mark is the sending identifier and the reference (in this database) of
    // the record that refers to the placeholder.
    std::string rest(t + back.size());
    size_t end = rest.find('\x15');
    if (end != std::string::npos) rest.erase(end);
    std::string id = ImpOwnText(SrcDbId);
    if (rest.compare(0, id.size(), id) != 0) continue;
    CDref ref;
    if (!ref.StrToDref(IsoText(rest.substr(id.size()).c_str()))) continue;
    TDref marked = ref;
    CAutoMr rec;
    if (int e = Prog->ReadRecord(&rec.Mr, &marked)) {
      ReportError(IMP_ERR_READ, ("egyesit:" + Dref2Str(&marked)).c_str(), uint32_t(-e));
      continue;
    }
    ReplaceReferences(&rec.Mr, &ph, &to);
    if (WriteImportedRecord(&rec.Mr, true, true, 4) != 0) WriteErrors++;
  }
}

// ---- Records set aside ---------------------------------------------------------------------------

void COstrana::SetAsideRecord(PMemRec mr) {
  Prog->LogPrintf("\n  %s :", SrcMarkerText().c_str());
  SetAsideFlag = false;
  for (auto& slot : SetAside) {
    if (slot) continue;
    slot.reset(new CAutoMr);
    SetAsideHeld++;
    slot->Mr = *mr;
    mr->DbRec = nullptr;
    mr->RDesc = nullptr;
    mr->MaxSize = 0;
    Prog->LogPrintf(" Felretett ");
    return;
  }
  // The table is full: this record is lost for the run, which then ends with an error.
  char text[24];
  snprintf(text, sizeof text, "Félre:%u", unsigned(IMP_SET_ASIDE));
  ReportError(IMP_ERR_MEMORY, text, RecordLine);
  SetAsideLost++;
}

bool COstrana::SetAsidePending() const { return SetAsideHeld != 0; }

void COstrana::RetrySetAside(PMemRec written) {
  if (!written || !written->DbRec || !SetAsidePending()) return;
  // The reference text of the written record as the sender named it.
  std::string sent =
      SrcMarkerAscii.size() >= SrcDbId.size() ? SrcMarkerAscii.substr(SrcDbId.size()) : "";
  TDref ref = written->DbRec->Dref;
  for (auto& slot : SetAside) {
    if (!slot) continue;
    const char* note = static_cast<const char*>(GetFldAddrR(&slot->Mr, SYS_MEGJEGYZES1, 0));
    std::string iso = IsoText(note);
    if (iso.size() < 8 || iso.compare(7, std::string::npos, sent) != 0) continue;
    std::unique_ptr<CAutoMr> rec = std::move(slot);
    SetAsideHeld--;
    DelFld(&rec->Mr, SYS_MEGJEGYZES1);
    ReimportSetAside(&rec->Mr, iso, ref);
  }
}

void COstrana::ReimportSetAside(PMemRec mr, const std::string& note, const TDref& ref) {
  // The record's own section and source marker come back from its reference.
  std::string savedNote = RecordNote;
  const char* id = static_cast<const char*>(GetFldAddr(mr, SYS_IMPORTAZON));
  std::string marker = IsoText(id);
  std::string refText =
      marker.compare(0, SrcDbId.size(), SrcDbId) == 0 ? marker.substr(SrcDbId.size()) : marker;
  unsigned fld = 0;
  char text[256] = {};
  if (sscanf(note.c_str(), "//%03u//%255s", &fld, text) < 2) {
    ReportError(IMP_ERR_OTHER, "sscanf/mjstr", 0);
    return;
  }
  // The outer record's context comes back after this one (its series purge is still to come).
  std::string savedText = RecordSrcText;
  uint16_t savedSeries = SeriesSet;
  int savedLimit = SeqLimit, savedDf = ActDf;
  SeriesSet = 0;
  RecordSrcText = refText;
  SetRecordContext(refText, _memrec_file(mr));
  if (IsFieldOf(mr, fld)) {
    TFieldType t = FLD_TYPE(mr, fld);
    if (FldTypeClass(t) == REP_DREF_FLD)
      ModDrefR(mr, fld, IMP_REP_APPEND_DREF, &ref);
    else if (FldTypeClass(t) == DREF_FLD)
      ModDref(mr, fld, &ref);
  }
  CAutoMr target;  // the outer record's target stays as it was
  target.Mr = *TargetRec;
  TargetRec->DbRec = nullptr;
  TargetRec->RDesc = nullptr;
  TargetRec->MaxSize = 0;
  ImportRecord(mr);
  FreeMemRec(TargetRec);
  *TargetRec = target.Mr;
  target.Mr.DbRec = nullptr;
  target.Mr.RDesc = nullptr;
  target.Mr.MaxSize = 0;
  RecordSrcText = savedText;
  SetRecordContext(savedText, savedDf);
  SeriesSet = savedSeries;
  SeqLimit = savedLimit;
  RecordNote = savedNote;
}

// ---- Dropped references --------------------------------------------------------------------------

void COstrana::ReleaseOldReference(PMemRec in, unsigned fld) {
  if (!TargetRec->DbRec) return;
  const TBackRefDesc* entry = Dbase_FindBackRefEntry(this, int(fld));
  if (!entry) return;
  TFieldType t = FLD_TYPE(TargetRec, fld);
  auto held = [&](const TDref& r) {
    if (FldTypeClass(t) == DREF_FLD) {
      const TDref* x = static_cast<const TDref*>(GetFldAddr(in, fld));
      return x && DREFEQ(x, &r);
    }
    for (unsigned i = 0; i < GetRepNum(in, fld); i++) {
      const TDref* x = static_cast<const TDref*>(GetFldAddrR(in, fld, i));
      if (x && DREFEQ(x, &r)) return true;
    }
    return false;
  };
  std::vector<TDref> old;
  if (FldTypeClass(t) == DREF_FLD) {
    if (const TDref* r = static_cast<const TDref*>(GetFldAddr(TargetRec, fld))) old.push_back(*r);
  } else if (FldTypeClass(t) == REP_DREF_FLD) {
    for (unsigned i = 0; i < GetRepNum(TargetRec, fld); i++)
      if (const TDref* r = static_cast<const TDref*>(GetFldAddrR(TargetRec, fld, i)))
        old.push_back(*r);
  }
  for (const TDref& r : old)
    if (!IsNullDref(&r) && !held(r)) MarkDroppedReference(*entry, r);
}

int COstrana::MarkDroppedReference(const TBackRefDesc& entry, const TDref& ref) {
  TDref target = TargetRec->DbRec->Dref;
  CAutoMr rec;
  if (int e = Prog->ReadRecord(&rec.Mr, &ref)) return e;
  if (!KeepsBackRef(entry, &rec.Mr)) return 0;  // no back reference was kept there to drop
  if (RunSet) Local->AddPair(RunSet, target, ref);
  ModCstrR(&rec.Mr, SYS_MEGJEGYZES1, IMP_REP_APPEND,
           DroppedMark(entry.BackFldNo, ImpOwnText(Dref2Str(&target))).c_str());
  if (WriteImportedRecord(&rec.Mr, true, true, 5) != 0) WriteErrors++;
  return 0;
}

bool COstrana::RestoreMarkedReference(PMemRec cand) {
  for (unsigned i = 0; i < GetRepNum(cand, SYS_MEGJEGYZES1); i++) {
    unsigned fld;
    TDref ref;
    if (!ParseDroppedMark(static_cast<const char*>(GetFldAddrR(cand, SYS_MEGJEGYZES1, i)), &fld,
                          &ref))
      continue;
    if (!IsFieldOf(cand, fld)) return false;
    if (FldTypeClass(FLD_TYPE(cand, fld)) == REP_DREF_FLD)
      ModDrefR(cand, fld, IMP_REP_APPEND_DREF, &ref);
    else if (FldTypeClass(FLD_TYPE(cand, fld)) == DREF_FLD)
      ModDref(cand, fld, &ref);
    return true;
  }
  return false;
}

// ---- Self-references and library fields ----------------------------------------------------------

void COstrana::RemoveSelfReferences(PMemRec rec) {
  if (!rec || !rec->DbRec) return;
  CleanSelfRefs(rec, rec->DbRec->Dref, 0);
}

bool COstrana::IsFieldOf(PMemRec rec, unsigned fld) const { return ExistMemRecField(rec, fld); }

void COstrana::FillLibraryFields(PMemRec mr) {
  using namespace minta;
  LibraryContext* lib = MainLibrary();
  int rt = _memrec_rt(mr), df = _memrec_file(mr);
  CDref libRef = Prog->GetLibraryDref();
  if (lib && lib->HasField93) {
    if (rt == RT_FIOK && !libRef.IsNullDref() && IsFieldOf(mr, FIOK_KONYVTAR))
      SetRefIfMissing(mr, FIOK_KONYVTAR, static_cast<const TDref&>(libRef));
    CDref glob = Prog->GetGlobDataDref();
    if (df == DF_GLOBDATA_FIOK && !glob.IsNullDref() && IsFieldOf(mr, FGLOB_GLOBDATA))
      SetRefIfMissing(mr, FGLOB_GLOBDATA, static_cast<const TDref&>(glob));
  }
  if (!lib || !lib->Shared) return;
  TDref ref;
  if (!KistersegTelepules.IsNullDref())
    ref = static_cast<const TDref&>(KistersegTelepules);
  else if (!libRef.IsNullDref())
    ref = static_cast<const TDref&>(libRef);
  else
    return;
  auto set = [&](unsigned fld) {
    if (IsFieldOf(mr, fld)) SetRefIfMissing(mr, fld, ref);
  };
  auto has = [&](unsigned fld) { return GetFldSize(mr, fld) != 0; };
  switch (rt) {
    case RT_PELDANY:
      if (!has(PELDANY_KONYVTAR2)) {
        set(PELDANY_TULAJDONOS);
        set(PELDANY_KONYVTAR2);
      } else if (df == DF_DOLG) {
        set(DOLGOZO_KONYVTAR);
      }
      break;
    case 59:
    case 98: set(54); break;
    case 60: set(57); break;
    case 61: set(67); break;
    case 66:
      if (has(49)) set(82);
      set(83);
      break;
    case 67:
      if (has(48)) set(72);
      set(73);
      break;
    case 69: set(56); break;
    case 79:
      if (has(48)) set(78);
      set(79);
      break;
    case 95: set(111); break;
    case 103: set(61); break;
    case 108: {
      const uint8_t* k = static_cast<const uint8_t*>(GetFldAddr(mr, 53));
      if (!k || *k != 3) set(58);
      set(59);
      break;
    }
    default:
      if (df == DF_DOLG) set(DOLGOZO_KONYVTAR);
  }
}

void COstrana::ReplaceWaitingReferences(const TDref* oldRef, const TDref* newRef) {
  ForEachWaiting([&](PMemRec r) { ReplaceReferences(r, oldRef, newRef); });
}

const char* COstrana::FieldName(unsigned fld) const {
  auto pick = [&](int rt, unsigned off) -> const char* {
    if (!DbaseInfo || !Dbase_IsRt(DbaseInfo, rt)) return nullptr;
    size_t i = size_t(rt - DbaseInfo->RtOff);
    if (i >= DbaseInfo->FldNames.size() || !DbaseInfo->FldNames[i]) return nullptr;
    const auto& v = *DbaseInfo->FldNames[i];
    return fld >= off && fld - off < v.size() ? v[fld - off] : nullptr;
  };
  if (const char* n = pick(ActRt, RtFldOff)) return n;
  return pick(SYS_rt, GenFldOff);
}
