// The import engine: field rules, comparisons, key searches, writing and placeholder references
// (see allvesz.h).
#include "allvesz.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imperr.h"
#include "impmemmap.h"
#include "imptexts.h"
#include "labchk.h"
#include "meminfo.h"
#include "qvtls.h"
#include "qvunicode.h"
#include "qvuserstr.h"

// The index engine's sort-table comparison (ndx.h; that header and qvunicode.h name the same
// character constants, so the one declaration is repeated here).
int ndxSCT(const char* a, const char* b, int t1, int t2, bool prefix);

namespace {

// BuildFieldKeys leaves out the keys of these indexes, so they take no part in a similarity
// search, however the key generator fills them.
bool IsExcludedIndex(int idx) {
  static const int excluded[] = {50,  52,  53,  54,  55,  56,  58,  81,  136, 137, 138, 139,
                                 145, 146, 147, 148, 149, 156, 157, 158, 159, 160, 161, 162};
  for (int e : excluded)
    if (e == idx) return true;
  return false;
}

// NormaliseKeyList compares the whole first word of a lower-cased title with these, so "the sea"
// loses its article while "theory" keeps its start. Entries must be lower case.
const char* const Articles[] = {"a",    "an",  "az",  "der", "die", "das", "des", "egy", "ein",
                                "eine", "el",  "gli", "het", "i",   "il",  "l",   "la",  "las",
                                "le",   "les", "lo",  "los", "the", "un",  "una", "une", "uno"};

// Gives an empty string for null, so callers can pass the address of a field that may be absent.
std::string IsoOfOwn(const char* own) {
  if (!own) return std::string();
  // Two bytes per source byte plus the terminator is the room reserved for the converted text.
  std::vector<char> buf(strlen(own) * 2 + 1);
  UserToAscii(own, buf.data());
  return buf.data();
}

// Whether the record holds the field (the description may have it while the record does not).
bool Holds(PMemRec mr, unsigned fld) { return mr && mr->DbRec && __GetIndex(mr, fld) >= 0; }

// The repetition number i counts for repeated fields alone; a single field gives its one value for
// whatever i.
const char* TextRep(PMemRec mr, unsigned fld, unsigned i) {
  TFieldType t = FLD_TYPE(mr, fld);
  return static_cast<const char*>(IsRepeatedType(t) ? GetFldAddrR(mr, fld, i)
                                                    : GetFldAddr(mr, fld));
}

// Puts single and repeated fields on one scale: a single field counts as 1 when present and 0 when
// not, so callers can compare counts without looking at the type.
unsigned Reps(PMemRec mr, unsigned fld) {
  TFieldType t = FLD_TYPE(mr, fld);
  // A field without a type in the record's description counts as absent. The test comes before the
  // type is used any further.
  if (t == 0xFFFF) return 0;
  if (IsRepeatedType(t)) return GetRepNum(mr, fld);
  return Holds(mr, fld) ? 1 : 0;
}

// A copy of a record buffer in a new handle.
bool CopyRecord(PMemRec from, PMemRec to) {
  // The old content of the target goes first, even when there is nothing to copy, so a false
  // result leaves no earlier record behind in it.
  FreeMemRec(to);
  if (!from || !from->DbRec) return false;
  SetMemRec(to, DupDbRec(from->DbRec));
  return to->DbRec != nullptr;
}

// Whether field fld of a record of data file df is a back-reference field that the record upkeep
// keeps: some record type's back-reference entry writes its references back into field fld of
// records of df (or of any data file), and the record's type holds fld as a reference field (the
// upkeep leaves other fields alone).
bool IsKeptBackField(PMemRec mr, unsigned fld) {
  // Without a database description or a record buffer no field counts as kept, and ApplyFieldRule
  // then applies the chosen action unchanged.
  if (!DbaseInfo || !mr || !mr->DbRec) return false;
  TFieldType t = FldTypeClass(FLD_TYPE(mr, fld));
  if (t != DREF_FLD && t != REP_DREF_FLD) return false;
  int df = _memrec_file(mr);
  for (unsigned i = 0; i < DbaseInfo->RtNum; i++) {
    PRecBackDesc b = Dbase_RtBackDesc(DbaseInfo, DbaseInfo->RtOff + int(i));
    // A record type may have no back-reference description; such a type is passed over.
    if (!b) continue;
    for (const TBackRefDesc& e : b->Desc)
      if (e.BackFldNo == fld && (e.Dfile == 0xFF || e.Dfile == df)) return true;
  }
  return false;
}

// A field list ends at the first zero or after IMP_KEY_FIELDS entries, whichever comes first, so a
// full list needs no terminator. A null list contains nothing.
bool InList(const uint8_t* fields, unsigned fld) {
  for (unsigned i = 0; fields && i < IMP_KEY_FIELDS && fields[i]; i++)
    if (fields[i] == fld) return true;
  return false;
}

}  // namespace

CAllVesz::CAllVesz(IHmProg* prog, uint32_t maxRecords)
    : CExchangeReader(prog), MaxRecords(maxRecords) {}

// TargetRec's record buffer belongs to this object for its whole life; the merging methods modify
// it in place.
CAllVesz::~CAllVesz() { FreeMemRec(TargetRec); }

// Zero lets the reader go on, any other value ends the reading. With MaxRecords at 100 the call
// that finds the counter at 100 raises the stop flag and refuses the next record.
int CAllVesz::NextRecordAllowed() {
  if (!Prog) return 1;
  if (*Prog->RecordCounter() >= MaxRecords) {
    Prog->SetStopFlag(true);
    return 1;
  }
  // The stop flag is read again after CheckBreak, so a stop raised during that call already counts
  // here. Even then CanStopNow decides, and a zero from it lets the reading continue.
  if (!Prog->GetStopFlag()) Prog->CheckBreak();
  return Prog->GetStopFlag() ? CanStopNow() : 0;
}

// Prepares the state that ActionOf, DropFields, ApplyFieldRule and FindByFieldKeys read, so it has
// to run for a record before any of them. A call for another data file replaces all of it.
void CAllVesz::SetRecordContext(const std::string& srcText, int df) {
  int rt = -1;
  // DfTypes is indexed from DfOff, not from zero. A file outside the table leaves rt at -1, which
  // counts as no record type in the tests below.
  if (DbaseInfo && Dbase_IsDf(DbaseInfo, df) &&
      size_t(df - DbaseInfo->DfOff) < DbaseInfo->DfTypes.size())
    rt = DbaseInfo->DfTypes[size_t(df - DbaseInfo->DfOff)];
  ActDf = int16_t(df);
  ActRt = int16_t(rt);
  SrcMarker.clear();
  // A source text that already begins with one of these two prefixes is used alone; any other gets
  // the source database's identifier in front.
  if (srcText.compare(0, 5, "MOKKA") != 0 && srcText.compare(0, 6, "bibMOK") != 0)
    SrcMarker = ImpOwnText(SrcDbId);
  SrcMarker += ImpOwnText(srcText);
  // Type 0 is treated like an unknown type: the field range becomes empty, so loops over the
  // type's own fields do nothing.
  const TRecTypeDesc* rd = rt > 0 ? _Dbase_RtDesc(TDB_rt(rt)) : nullptr;
  RtFldOff = rd ? rd->FldOff : 0;
  RtFldNum = rd ? rd->FldNum : 0;
  // A pointer into the description's own vector, valid as long as that description is; nothing
  // here frees it.
  RtFTypes = rd && !rd->FTypes.empty() ? rd->FTypes.data() : nullptr;
  // Borrowed pointers into the blocks held by DfSel and RtSel. Null means that no field selection
  // exists for this file or type, and if both are null ApplyFieldRule drops ordinary fields.
  CurDfSel = df >= 0 && df < int(SEL_BLOCKS) ? DfSel[size_t(df)].get() : nullptr;
  CurRtSel = rt > 0 && rt < int(SEL_BLOCKS) ? RtSel[size_t(rt)].get() : nullptr;
}

// The converted text is also kept in SrcMarkerAscii, which each call overwrites.
std::string CAllVesz::SrcMarkerText() {
  SrcMarkerAscii = IsoOfOwn(SrcMarker.c_str());
  return SrcMarkerAscii;
}

// The data file's block hides the record type's block completely: a 0 found there is the answer,
// and the type's block is not asked for that field.
uint8_t CAllVesz::ActionOf(unsigned fld) const {
  if (fld >= SEL_BLOCKS) return 0;
  if (CurDfSel) return (*CurDfSel)[fld];
  if (CurRtSel) return (*CurRtSel)[fld];
  return 0;
}

// Thins out the incoming record before it is used: the last-modification field goes in every case,
// all fields of both ranges go when no selection exists, and otherwise those whose action is
// IMP_ACT_ELDOB.
void CAllVesz::DropFields(PMemRec in) {
  auto drop = [&](unsigned f) {
    if (f == SYS_UTOLSOMODOSITAS || (!CurDfSel && !CurRtSel) || ActionOf(f) == IMP_ACT_ELDOB)
      DelFld(in, f);
  };
  for (unsigned f = GenFldOff; f < GenFldOff + GenFldNum; f++) drop(f);
  for (unsigned f = RtFldOff; f < RtFldOff + RtFldNum; f++) drop(f);
}

// Settles one field of TargetRec from the incoming record: it leaves early when both agree,
// chooses an action, then carries it out. Zero means nothing was done. The number is no count of
// values: a text that replaces another gives 2, 1 for the removal and 1 for the take-over.
int CAllVesz::ApplyFieldRule(PMemRec in, unsigned fld, bool takeAll) {
  unsigned cIn = Reps(in, fld), cEx = Reps(TargetRec, fld);
  if (cIn == 0 && cEx == 0) return 0;
  // Equal counts, sizes and bytes mean there is nothing to decide. Stopping here avoids deleting
  // and rewriting a value that is already right.
  if (cIn == cEx) {
    unsigned s = GetFldSize(in, fld);
    const void* a = GetFldAddr(in, fld);
    const void* b = GetFldAddr(TargetRec, fld);
    if (s == GetFldSize(TargetRec, fld) && a && b && memcmp(a, b, s) == 0) return 0;
  }
  // The order of the tests is the precedence: takeAll beats every rule, then come the system
  // fields with their fixed actions, and the configured selection is asked last.
  int action;
  if (takeAll)
    action = IMP_ACT_ATVESZ;
  else if (fld == SYS_KULSO_AZON)
    action = IMP_ACT_VEGYIT;
  else if (fld == SYS_IMPORTAZON || fld == SYS_MEGJEGYZES1 || fld == SYS_UTOLSOMODOSITAS ||
           (!CurDfSel && !CurRtSel))
    action = IMP_ACT_ELDOB;
  else
    action = ActionOf(fld);
  // For a data file marked 'Y' merging is the one action that gets through; replacing and filling
  // are ignored, even under takeAll.
  if (CelIs(_memrec_file(in), 'Y') && action != IMP_ACT_VEGYIT) return 0;
  TFieldType t = FLD_TYPE(in, fld);
  // A back-reference field that the record upkeep keeps lists the records that refer to this one;
  // the sender's record cannot know them, so a take-over never removes what is there: the incoming
  // values are merged into a repeated field and replace a single one only when given.
  if ((action == IMP_ACT_ATVESZ || action == IMP_ACT_MODOSIT) && IsKeptBackField(TargetRec, fld))
    action = IsRepeatedType(t) ? IMP_ACT_VEGYIT : IMP_ACT_MODOSIT;
  int result = 0;
  switch (action) {
    case IMP_ACT_ATVESZ:
    case IMP_ACT_MODOSIT:
      // This is the difference between the two actions: with no incoming value IMP_ACT_MODOSIT
      // leaves the target alone, while IMP_ACT_ATVESZ goes on and deletes the target's value.
      if (action == IMP_ACT_MODOSIT && cIn == 0) break;
      if (cEx > 0) {
        // Called while TargetRec still holds the old value; after DelFld the old reference could
        // no longer be read from it.
        ReleaseOldReference(in, fld);
        DelFld(TargetRec, fld);
        result += 1;
      }
      if (cIn > 0) result += TakeOverField(in, t, fld, takeAll);
      break;
    // Fills gaps only: one existing repetition in the target is enough to keep all incoming values
    // out.
    case IMP_ACT_KITOLT:
      if (cEx == 0 && cIn > 0) result += TakeOverField(in, t, fld, takeAll);
      break;
    case IMP_ACT_VEGYIT:
      // A single field cannot be merged, so under this action it keeps the target's value, or
      // stays absent if there was none.
      if (IsRepeatedType(t) && cIn > 0) result += MergeRepetitions(in, t, fld, takeAll);
      break;
    default: break;
  }
  // The record's import identifier must not stand among its external identifiers too. Either field
  // may just have changed, so the check follows both; it removes the one repetition that
  // FindCstrRep reports.
  if ((fld == SYS_KULSO_AZON || fld == SYS_IMPORTAZON) && Holds(TargetRec, SYS_IMPORTAZON)) {
    const char* id = static_cast<const char*>(GetFldAddr(TargetRec, SYS_IMPORTAZON));
    int i = id ? FindCstrRep(TargetRec, SYS_KULSO_AZON, id, false) : -1;
    if (i >= 0) DelFldR(TargetRec, SYS_KULSO_AZON, unsigned(i));
  }
  return result;
}

// Copies a field into TargetRec by its type class. The caller makes sure that the target no longer
// holds the field. The 1 says that the type is handled, and it is returned even when no value was
// written; 0 marks a type that is not copied.
int CAllVesz::TakeOverField(PMemRec in, TFieldType type, unsigned fld, bool noExclusion) {
  switch (FldTypeClass(type)) {
    case CSTR_FLD: {
      const char* s = static_cast<const char*>(GetFldAddr(in, fld));
      if (s) Room(ModCstr(TargetRec, fld, s));
      return 1;
    }
    case LONG_FLD:
    case DWORD_FLD:
    case FLOAT_FLD:
    case DATE_FLD: Room(ModLong(TargetRec, fld, GetLong(in, fld))); return 1;
    case CHAR_FLD:
    case BYTE_FLD:
    case CODED_FLD: Room(ModByte(TargetRec, fld, char(GetByte(in, fld)))); return 1;
    case WORD_FLD:
    case INT_FLD:
    case ATTR_FLD:
      if (FldTypeClass(type) == INT_FLD)
        Room(ModInt(TargetRec, fld, GetInt(in, fld)));
      else
        Room(ModWord(TargetRec, fld, GetWord(in, fld)));
      return 1;
    case DREF_FLD: {
      const void* r = GetFldAddr(in, fld);
      // A reference can be refused because TargetRec already holds the other field of an exclusive
      // pair; noExclusion skips that test.
      if (r && (noExclusion || ExclusiveAllows(in, fld))) Room(ModDref(TargetRec, fld, r));
      return 1;
    }
    case VBUFF_FLD: {
      unsigned s = GetFldSize(in, fld);
      const void* b = GetFldAddr(in, fld);
      // An empty buffer is not written, so the field stays absent instead of being stored with
      // size 0.
      if (b && s) Room(ModVarBuff(TargetRec, fld, s, b));
      return 1;
    }
    case REP_CHAR_FLD:
    case REP_BYTE_FLD:
    case REP_INT_FLD:
    case REP_WORD_FLD:
    case REP_LONG_FLD:
    case REP_DWORD_FLD:
    case REP_DATE_FLD:
    case REP_DREF_FLD:
    case REP_CSTR_FLD:
    // Repeated fields go through the merge even when the target is empty. Each value is looked up
    // in TargetRec before it is appended, so incoming 5, 5, 7 arrives as 5, 7.
    case REP_SUB_FLD: MergeRepetitions(in, type, fld, noExclusion); return 1;
    default: return 0;
  }
}

// Appends the incoming repetitions that TargetRec does not hold yet and keeps the existing ones.
// The result is a flag: 1 if at least one was added, however many there were.
int CAllVesz::MergeRepetitions(PMemRec in, TFieldType type, unsigned fld, bool noExclusion) {
  unsigned n = GetRepNum(in, fld);
  int added = 0;
  switch (FldTypeClass(type)) {
    case REP_LONG_FLD:
    case REP_DWORD_FLD:
    case REP_DATE_FLD:
      for (unsigned i = 0; i < n; i++) {
        // FindFixedValue gets only an address, so the local variable must be as wide as one
        // repetition: four bytes here, one and two bytes in the next cases.
        int32_t v = GetLongR(in, fld, i);
        if (FindFixedValue(TargetRec, fld, &v) < 0 &&
            Room(ModLongR(TargetRec, fld, IMP_REP_MERGE, v)))
          added = 1;
      }
      break;
    case REP_CHAR_FLD:
    case REP_BYTE_FLD:
      for (unsigned i = 0; i < n; i++) {
        char v = char(GetByteR(in, fld, i));
        if (FindFixedValue(TargetRec, fld, &v) < 0 &&
            Room(ModByteR(TargetRec, fld, IMP_REP_MERGE, v)))
          added = 1;
      }
      break;
    case REP_INT_FLD:
    case REP_WORD_FLD:
      for (unsigned i = 0; i < n; i++) {
        int16_t v = int16_t(GetIntR(in, fld, i));
        if (FindFixedValue(TargetRec, fld, &v) < 0 &&
            Room(ModIntR(TargetRec, fld, IMP_REP_MERGE, v)))
          added = 1;
      }
      break;
    case REP_DREF_FLD:
      for (unsigned i = 0; i < n; i++) {
        const TDref* r = static_cast<const TDref*>(GetFldAddrR(in, fld, i));
        // A reference already in the target is skipped before the exclusion test, so that test
        // decides about new references alone.
        if (!r || InDrefR(TargetRec, fld, r) >= 0) continue;
        if ((noExclusion || ExclusiveAllows(in, fld)) &&
            Room(ModDrefR(TargetRec, fld, IMP_REP_MERGE, r)))
          added = 1;
      }
      break;
    case REP_CSTR_FLD: {
      // A copy: appending to TargetRec moves its buffer.
      const char* idp = fld == SYS_KULSO_AZON
                            ? static_cast<const char*>(GetFldAddr(TargetRec, SYS_IMPORTAZON))
                            : nullptr;
      const bool hasId = idp != nullptr;
      const std::string id = hasId ? idp : "";
      for (unsigned i = 0; i < n; i++) {
        const char* s = static_cast<const char*>(GetFldAddrR(in, fld, i));
        if (!s) continue;
        if (hasId && id == s) break;
        if (FindCstrRep(TargetRec, fld, s, false) < 0 &&
            Room(ModCstrR(TargetRec, fld, IMP_REP_MERGE, s)))
          added = 1;
      }
      break;
    }
    case REP_SUB_FLD:
      for (unsigned i = 0; i < n; i++) {
        // A fresh holder for each repetition, so one round's subrecord cannot carry over into the
        // next.
        CAutoMr sub;
        if (GetSubR(in, fld, i, &sub.Mr) != 1) continue;
        // Equality of subrecords goes by their identifying keys where these are defined, so a
        // subrecord that differs in other fields can still count as present and is not added.
        if (FindEqualSubRecord(TargetRec, fld, &sub.Mr)) continue;
        // A subrecord that cannot be appended is logged and the loop goes on with the next one.
        if (Room(ModSubR(TargetRec, fld, IMP_REP_MERGE, &sub.Mr)))
          added = 1;
        else if (Prog)
          Prog->Printf("!break:%s/%u: %04x:%04x\n", "expnew/allvesz", 1u, unsigned(fld), 0u);
      }
      break;
    default: break;
  }
  return added;
}

// Two fields of a pair exclude each other within one record type. With the pair 40 and 41, field
// 40 is refused while TargetRec holds 41, and the other way round. What the incoming record itself
// holds plays no part.
int CAllVesz::ExclusiveAllows(PMemRec in, unsigned fld) {
  int rt = _memrec_rt(in);
  for (const TImpExclusivePair& p : ExclusivePairs) {
    if (p.Rt != rt) continue;
    // The test for a positive number comes before the conversion to unsigned, so an unset partner
    // is not looked up as a huge field number.
    if (int(fld) == p.Fld1 && p.Fld2 > 0 && Holds(TargetRec, unsigned(p.Fld2))) return 0;
    if (int(fld) == p.Fld2 && p.Fld1 > 0 && Holds(TargetRec, unsigned(p.Fld1))) return 0;
  }
  return 1;
}

// ---- Comparisons --------------------------------------------------------------------------------

bool CAllVesz::CompareRecords(PMemRec in, PMemRec ex, const uint8_t* key, uint8_t* results,
                              int* score) {
  // Chooses the sort table for SpecEqual. The value stays in the object, so later text comparisons
  // use it until the next CompareRecords call, including the calls made for subrecords.
  SpecEqTable = _memrec_file(in) == IMP_DF_KOZTAURUSZ ? 7 : 8;
  // The results are stored by position in the field list, not by field number: results[0] belongs
  // to key[0], or to the type's first field when no key is given.
  memset(results, 0, IMP_NUMBERS);
  std::vector<unsigned> flds;
  if (key) {
    for (unsigned i = 0; i < IMP_KEY_FIELDS && key[i]; i++) flds.push_back(key[i]);
  } else if (in && in->RDesc) {
    // Without a key all fields of the incoming record's type are compared, cut off at IMP_NUMBERS
    // because results has that many places.
    for (unsigned i = 0; i < in->RDesc->FldNum && i < IMP_NUMBERS; i++)
      flds.push_back(in->RDesc->FldOff + i);
  }
  bool all = true;
  *score = 0;
  // An equal field weighs 10000, far above the single points for the other outcomes, so candidates
  // rank by the number of equal fields first. One equal, one missing from the incoming record and
  // one different give 10000 + 1 - 1 = 10000.
  for (size_t u = 0; u < flds.size(); u++) {
    int outcome = 1;
    int r = CompareField(in, ex, flds[u], &outcome);
    results[u] = uint8_t(r);
    if (outcome == 3) *score += 10000;
    if (outcome == 2) *score += 1;
    if (outcome == 0) *score -= 1;
    // Result 2, given when neither record has the field, does not break the match; a field held by
    // one side alone does.
    if (r == 0) all = false;
  }
  return all;
}

// Returns 1 for equal, 2 for no value to compare and 0 otherwise. The outcome is finer and feeds
// the score: 3 equal, 0 different, 1 missing from ex, 2 missing from in or no common subrecord.
int CAllVesz::CompareField(PMemRec in, PMemRec ex, unsigned fld, int* outcome) {
  unsigned s1 = GetFldSize(in, fld), s2 = GetFldSize(ex, fld);
  if (s2 == 0) {
    *outcome = 1;
    return s1 > 0 ? 0 : 2;
  }
  if (s1 == 0) {
    *outcome = 2;
    return 0;
  }
  TFieldType t = FLD_TYPE(ex, fld);
  if (IsRepSubType(t)) {
    unsigned n = GetRepNum(ex, fld);
    if (n == 0) {
      *outcome = 1;
      return 2;
    }
    // One subrecord of ex found in the incoming field is enough for equality; the others are not
    // looked at.
    for (unsigned i = 0; i < n; i++) {
      CAutoMr sub;
      if (GetSubR(ex, fld, i, &sub.Mr) != 1 || FindEqualSubRecord(in, fld, &sub.Mr)) {
        *outcome = 3;
        return 1;
      }
    }
    *outcome = 2;
    return 0;
  }
  // Different sizes settle the matter at once, except with Nojel or for the IMP_DF_KOZTAURUSZ
  // file, where texts of different length may still compare equal.
  if (!(s1 == s2 || Nojel || _memrec_file(in) == IMP_DF_KOZTAURUSZ)) {
    *outcome = 0;
    return 0;
  }
  TFieldType c = FldTypeClass(t);
  if (c == DREF_FLD || c == REP_DREF_FLD) {
    // Reference fields are compared by RefFieldsEqual, because two different references can lead
    // to records with the same text.
    bool eq = RefFieldsEqual(in, ex, fld);
    *outcome = eq ? 3 : 0;
    return eq ? 1 : 0;
  }
  if (c == CSTR_FLD || c == REP_CSTR_FLD) {
    // Each matching pair lowers both counters, and the fields are equal once either reaches zero.
    // With 3 incoming and 2 existing texts, two matches leave 1 and 0, which passes; one match
    // leaves 2 and 1, which does not.
    unsigned cIn = Reps(in, fld), cEx = Reps(ex, fld);
    unsigned rIn = cIn, rEx = cEx;
    // For these two fields of a document a looser comparison by NumberKeyEqual is tried after the
    // text comparison has failed.
    bool numberKey =
        _memrec_rt(in) == IMP_RT_DOKUMENTUM && (fld == IMP_FLD_ISBN || fld == IMP_FLD_YEAR);
    for (unsigned i = 0; i < cIn; i++) {
      for (unsigned j = 0; j < cEx && rIn > 0 && rEx > 0; j++) {
        const char* a = TextRep(in, fld, i);
        const char* b = TextRep(ex, fld, j);
        if (!a || !b) continue;
        if (SpecEqual(a, b, fld, false) || (numberKey && NumberKeyEqual(a, b, fld))) {
          rIn--;
          rEx--;
        }
      }
    }
    if (rIn != 0 && rEx != 0) {
      *outcome = 0;
      return 0;
    }
    *outcome = 3;
    // Equality with different repetition counts is accepted but logged with both counts, so such a
    // match can be traced.
    if (cIn != cEx && Prog) Prog->LogPrintf(" SPECEQ:RepDiffEq:%u(%u,%u)", fld, cIn, cEx);
    return 1;
  }
  const void* a = GetFldAddr(in, fld);
  const void* b = GetFldAddr(ex, fld);
  // The sizes can differ here when the size test above was waived; then the bytes of the shorter
  // value decide.
  bool eq = a && b && memcmp(a, b, std::min(s1, s2)) == 0;
  *outcome = eq ? 3 : 0;
  return eq ? 1 : 0;
}

// Tells whether a repetition of rec's field is the same as sub. With identifying keys any one key
// whose fields all match is enough; without keys the records must be equal as a whole or in every
// field of sub's type.
bool CAllVesz::FindEqualSubRecord(PMemRec rec, unsigned fld, PMemRec sub) {
  unsigned n = GetRepNum(rec, fld);
  int df = _memrec_file(sub);
  int rt = _memrec_rt(sub);
  // The pointers only tell whether a first key exists for the file or the type. The range tests
  // keep the table lookups within IMP_NUMBERS.
  const uint8_t* dfKeys =
      df >= 0 && df < int(IMP_NUMBERS) && DfIdKeys->k[df][0][0] ? DfIdKeys->k[df][0] : nullptr;
  const uint8_t* rtKeys =
      rt > 0 && rt < int(IMP_NUMBERS) && RtIdKeys->k[rt][0][0] ? RtIdKeys->k[rt][0] : nullptr;
  uint8_t results[IMP_NUMBERS];
  int score;
  for (unsigned i = 0; i < n; i++) {
    CAutoMr have;
    if (GetSubR(rec, fld, i, &have.Mr) != 1) continue;
    if (!dfKeys && !rtKeys) {
      if (RecordsEqual(sub, &have.Mr) || CompareRecords(sub, &have.Mr, nullptr, results, &score))
        return true;
      continue;
    }
    // The type's keys are taken from the position where the file's keys ended: after two file keys
    // the loop starts with the type's key 2. IdKeyOf follows the same numbering.
    unsigned k = 0;
    if (dfKeys)
      for (; k < IMP_MAX_KEYS && DfIdKeys->k[df][k][0]; k++)
        if (CompareRecords(sub, &have.Mr, DfIdKeys->k[df][k], results, &score)) return true;
    if (rt > 0 && rt < int(IMP_NUMBERS))
      for (; k < IMP_MAX_KEYS && RtIdKeys->k[rt][k][0]; k++)
        if (CompareRecords(sub, &have.Mr, RtIdKeys->k[rt][k], results, &score)) return true;
  }
  return false;
}

// Without Nojel the texts are compared by KeyTextCompare, otherwise by sort table. A null text
// equals nothing, not even another null.
bool CAllVesz::SpecEqual(const char* t1, const char* t2, unsigned fld, bool guard) {
  if (!t1 || !t2) return false;
  // With guard set this text matches nothing, itself included, so two linked records that both
  // yield it are not taken for the same.
  if (guard && (strcmp(t1, " ((( ") == 0 || strcmp(t2, " ((( ") == 0)) return false;
  if (!Nojel) return KeyTextCompare(t1, t2) == 0;
  if (ndxSCT(t1, t2, SpecEqTable, SpecEqTable, false) == 0) return true;
  // Table 9 is a second try for the table 8 case alone. A match found only there is logged with
  // the field number.
  if (SpecEqTable == 8 && ndxSCT(t1, t2, 9, 9, false) == 0) {
    if (Prog) Prog->LogPrintf(" SPECEQ:NdxTbl9:%u ", fld);
    return true;
  }
  return false;
}

// Compares two referenced records by their display texts. Null references and texts that cannot be
// had count as different.
bool CAllVesz::LinkedRecordsEqual(const TDref* r1, const TDref* r2, unsigned fld) {
  if (!r1 || !r2 || IsNullDref(r1) || IsNullDref(r2) || !Prog) return false;
  char* a = Prog->RecordText(r1, 510);
  char* b = Prog->RecordText(r2, 510);
  bool eq = a && b && SpecEqual(a, b, fld, true);
  // The texts belong to the caller and are released with free, which accepts null, so one missing
  // text needs no separate path.
  free(a);
  free(b);
  return eq;
}

// Two reference fields are equal when as many pairs match as the shorter field has references:
// with 3 against 1, one match is enough. An empty field on either side makes them unequal.
bool CAllVesz::RefFieldsEqual(PMemRec r1, PMemRec r2, unsigned fld) {
  unsigned c1 = Reps(r1, fld), c2 = Reps(r2, fld);
  unsigned small = std::min(c1, c2);
  if (small == 0 || c1 == 0) return false;
  // The type is read from r1 and used for both records, so both must hold the field in the same
  // form.
  bool rep = IsRepeatedType(FLD_TYPE(r1, fld));
  auto ref = [&](PMemRec m, unsigned i) {
    return static_cast<const TDref*>(rep ? GetFldAddrR(m, fld, i) : GetFldAddr(m, fld));
  };
  unsigned count = 0;
  for (unsigned i = 0; i < c1; i++) {
    for (unsigned j = 0; j < c2; j++) {
      const TDref* a = ref(r1, i);
      const TDref* b = ref(r2, j);
      if (!a || !b) continue;
      // The direct comparison comes first; the linked records are fetched only for references that
      // differ.
      if (DREFEQ(a, b)) {
        count++;
      } else if (LinkedRecordsEqual(a, b, fld)) {
        if (Prog) {
          Prog->LogPrintf(" SPECEQ:Felold:%s/", Dref2Str(b).c_str());
          Prog->LogPrintf("%s ", Dref2Str(a).c_str());
        }
        count++;
      }
    }
    if (count == small) return true;
  }
  return false;
}

bool CAllVesz::NumberKeyEqual(const char* t1, const char* t2, unsigned fld) {
  if (!t1 || !t2) return false;
  if (fld == IMP_FLD_YEAR) {
    // Takes the first run of digits and hyphens: "c1998." gives 1998 and equals "1998", while
    // "1998-2000" stays whole and differs from it.
    auto run = [](const char* s) {
      // The end of the text must be tested before strchr, which would also find the terminating
      // zero in the set.
      const char* set = "0123456789-";
      while (*s && !strchr(set, *s)) s++;
      std::string r;
      while (*s && strchr(set, *s)) r += *s++;
      return r;
    };
    return run(t1) == run(t2);
  }
  if (fld == IMP_FLD_ISBN) {
    // Keeps the digits and the byte 0xF1, so hyphens and blanks do not matter.
    auto digits = [](const char* s) {
      std::string r;
      for (; *s; s++)
        if ((*s >= '0' && *s <= '9') || static_cast<unsigned char>(*s) == 0xF1) r += *s;
      return r;
    };
    std::string a = digits(t1), b = digits(t2);
    // Containment in either direction is enough: 963051 matches 978963051, so a number with extra
    // leading digits is still recognised.
    return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
  }
  return false;
}

// ---- Key searches -------------------------------------------------------------------------------

bool CAllVesz::NormaliseIsbnKey(int16_t idx, std::string* text) {
  // True tells the caller to drop the key. Keys of other indexes pass through untouched.
  if (idx != IMP_IDX_ISBN) return false;
  std::string r;
  for (char c : *text)
    if ((c >= '0' && c <= '9') || static_cast<unsigned char>(c) == 0xF1) r += c;
  // A number key with no usable character left is useless for a search. The text itself is left as
  // it was.
  if (r.empty()) return true;
  *text = r;
  return false;
}

// Brings title keys to lower case, removes one leading article and then drops titles that have
// become the same. Keys of other indexes keep their text and their duplicates.
void CAllVesz::NormaliseKeyList(TKeys* keys) {
  for (auto& k : *keys) {
    if (k.first != IMP_IDX_TITLE) continue;
    // The lower-casing works in place on a terminated buffer, so it gets a writable copy with an
    // added zero.
    std::vector<char> buf(k.second.begin(), k.second.end());
    buf.push_back(0);
    UserToLowerString(buf.data());
    std::string t = buf.data();
    // A title of a single word is left alone, so a title that consists of just an article does not
    // become empty.
    size_t blank = t.find(' ');
    if (blank != std::string::npos) {
      // Only the first word is converted, for the comparison with the article list; the key itself
      // stays in its own coding.
      std::string first = UnicodeToIso(VarkonaToUnicode(t.substr(0, blank)));
      for (const char* a : Articles) {
        if (first == a) {
          t = t.substr(blank + 1);
          break;
        }
      }
    }
    k.second = t;
  }
  // Duplicates are sought after all titles are normalised, since "The Sea" and "Sea" become equal
  // only then. The first one stays and the order is kept.
  std::vector<bool> drop(keys->size(), false);
  for (size_t i = 0; i < keys->size(); i++) {
    if ((*keys)[i].first != IMP_IDX_TITLE || drop[i]) continue;
    for (size_t j = i + 1; j < keys->size(); j++)
      if ((*keys)[j].first == IMP_IDX_TITLE && (*keys)[j].second == (*keys)[i].second)
        drop[j] = true;
  }
  TKeys kept;
  for (size_t i = 0; i < keys->size(); i++)
    if (!drop[i]) kept.push_back((*keys)[i]);
  keys->swap(kept);
}

// Reduces rec to the listed fields in place, so callers pass a copy. False means that nothing is
// left to build keys from.
bool CAllVesz::KeepListedFields(PMemRec rec, const uint8_t* fields) {
  if (!rec || !rec->DbRec) return false;
  for (unsigned f : PresentFields(rec))
    if (!InList(fields, f)) DelFld(rec, f);
  return !PresentFields(rec).empty();
}

// Lets the key generator run on a copy cut down to the listed fields, so the incoming record keeps
// its content. It returns -1 when no keys could be made; a 0 can still come with an empty list if
// every key was filtered out.
int CAllVesz::BuildFieldKeys(PMemRec in, const uint8_t* fields, bool keepLongest, TKeys* keys) {
  keys->clear();
  CAutoMr work;
  if (!CopyRecord(in, &work.Mr) || !KeepListedFields(&work.Mr, fields) || !Prog) return -1;
  TKeyList kl;
  int err = Prog->CreateKeyList(&work.Mr, &kl);
  if (err || kl.KeyNum == 0) {
    // The key list is released on the failing path as well as after the walk below.
    Prog->DelKeyList(&kl);
    return -1;
  }
  for (unsigned i = 0; i < kl.KeyNum && i < IMP_KEYS_WALKED; i++) {
    // A key entry holds the index number in bytes 0 and 1, low byte first, a length in byte 2 and
    // the text from byte 8. The length is one more than the text used, so 6 gives five characters.
    const uint8_t* k = kl.Keys + kl.KeyBegOffs[i];
    int16_t idx = int16_t(k[0] | (k[1] << 8));
    unsigned len = k[2];
    std::string text(reinterpret_cast<const char*>(k + 8), len ? len - 1 : 0);
    if (IsExcludedIndex(idx) || NormaliseIsbnKey(idx, &text)) continue;
    auto same =
        std::find_if(keys->begin(), keys->end(), [&](const auto& e) { return e.first == idx; });
    // With keepLongest each index keeps one key, the longest, and a tie keeps the earlier one.
    // Lengths are compared before articles are removed.
    if (same != keys->end() && keepLongest) {
      if (text.size() > same->second.size()) same->second = text;
      continue;
    }
    keys->emplace_back(idx, text);
  }
  Prog->DelKeyList(&kl);
  NormaliseKeyList(keys);
  return 0;
}

// Returns the number of a hit set, which the caller has to release, or -1 when there is nothing to
// search with. SetRecordContext must have run, since the search is limited to its file and type.
int CAllVesz::FindByFieldKeys(PMemRec in, const uint8_t* fields, bool keepLongest) {
  TKeys keys;
  if (BuildFieldKeys(in, fields, keepLongest, &keys) != 0 || keys.empty()) return -1;
  bool test2 = (MemInfo.ProgMode & pmTest2) != 0;
  if (test2) {
    Prog->LogPrintf("Keresett kulcsok:");
    for (const auto& k : keys)
      Prog->LogPrintf("\n        If:%d, K:%s", k.first, IsoOfOwn(k.second.c_str()).c_str());
    Prog->LogPrintf("     ");
  }
  std::vector<uint16_t> idx;
  std::vector<const void*> texts;
  for (const auto& k : keys) {
    idx.push_back(uint16_t(k.first));
    // These pointers lead into the strings of keys, so keys must stay unchanged until FindByKeys
    // has returned.
    texts.push_back(k.second.c_str());
  }
  int16_t filter[2] = {ActDf, ActRt};
  int th = Prog->FindByKeys(int(keys.size()), idx.data(), texts.data(), 1, filter);
  if (test2) Prog->LogPrintf("\n");
  return th;
}

int CAllVesz::ListSimilarRecords(PMemRec in, const uint8_t* fields, char letter, int n) {
  int th = FindByFieldKeys(in, fields, true);
  // Covers both the -1 of a search without keys and other results that are no hit set, so below
  // this line there is always a set to release.
  if (th < int(HM_FIRST_HITSET)) return 0;
  std::vector<TSimilarRec> found;
  TDref ref = {};
  char key[HM_KEYBUF_SIZE] = {};
  for (const char* k = Prog->GetThFirst(uint16_t(th), &ref, key); k;
       k = Prog->GetThNext(uint16_t(th), &ref, key, nullptr, nullptr)) {
    CAutoMr mr;
    int err = Prog->ReadRecord(&mr.Mr, &ref);
    // A read failure ends the walk but not the method: the hits found so far still go to
    // ChooseSimilar.
    if (err) {
      ReportError(IMP_ERR_READ, Dref2Str(&ref).c_str(), uint32_t(err));
      break;
    }
    std::string id = IsoOfOwn(static_cast<const char*>(GetFldAddr(&mr.Mr, SYS_IMPORTAZON)));
    // Every hit that was read is a candidate, while the log stops after IMP_SIMILAR_LOGGED of
    // them.
    found.push_back(TSimilarRec{ref, 0});
    if (found.size() == 1)
      Prog->LogPrintf(" Hason(%c%d): %s(%s)", letter, n, Dref2Str(&ref).c_str(), id.c_str());
    else if (found.size() <= IMP_SIMILAR_LOGGED)
      Prog->LogPrintf(", %s(%s)", Dref2Str(&ref).c_str(), id.c_str());
  }
  Prog->KillTh(uint16_t(th));
  return ChooseSimilar(found);
}

// Gives identifying key n, from the data file if it has one at that position and else from its
// record type. Null tells that neither defines it or that a number is out of range.
const uint8_t* CAllVesz::IdKeyOf(int df, int n) const {
  if (df < 0 || df >= int(IMP_NUMBERS) || n < 0 || n >= int(IMP_MAX_KEYS)) return nullptr;
  if (DfIdKeys->k[df][n][0]) return DfIdKeys->k[df][n];
  int rt = -1;
  if (DbaseInfo && Dbase_IsDf(DbaseInfo, df) &&
      size_t(df - DbaseInfo->DfOff) < DbaseInfo->DfTypes.size())
    rt = DbaseInfo->DfTypes[size_t(df - DbaseInfo->DfOff)];
  if (rt > 0 && rt < int(IMP_NUMBERS) && RtIdKeys->k[rt][n][0]) return RtIdKeys->k[rt][n];
  return nullptr;
}

// ---- Writing and placeholder references ---------------------------------------------------------

int CAllVesz::WriteImportedRecord(PMemRec rec, bool modify, bool report, int context) {
  // Writes the record as a change or as a new one and returns 0 or the error code. Before that it
  // takes out the placeholder note if the record has gained real content.
  if (!rec || !rec->DbRec || !Prog) return IMP_ERR_WRITE;
  const std::string note = ImpPlaceholderNote();
  unsigned reps = GetRepNum(rec, SYS_MEGJEGYZES);
  for (unsigned i = 0; i < reps; i++) {
    const char* s = static_cast<const char*>(GetFldAddrR(rec, SYS_MEGJEGYZES, i));
    if (!s || !strstr(s, note.c_str())) continue;
    // Context 2 is the one MarkRecordWithText uses. Marking a placeholder does not fill it, so its
    // note has to stay.
    if (context != 2) {
      // Counts the fields beyond the note and the bookkeeping ones. A record with note, import
      // identifier and title gives 3 - 1 - 1 = 1 and loses the note; without the title the result
      // is 0 and it stays.
      int rest = int(REC_ADDR(rec->DbRec)[1]) - 1;
      for (unsigned f : {unsigned(SYS_MEGJEGYZES1), unsigned(SYS_UTOLSOMODOSITAS),
                         unsigned(SYS_BEVITEL), unsigned(SYS_IMPORTAZON), unsigned(SYS_KULSO_AZON)})
        if (Holds(rec, f)) rest--;
      if (rest > 0) DelFldR(rec, SYS_MEGJEGYZES, i);
    }
    break;
  }
  int err = modify ? Prog->ModifyRecord(rec) : Prog->AddRecord(rec);
  if (err == 0) return 0;
  if (report) {
    // Indexed by context, so the order must follow the context numbers that callers pass. Contexts
    // 0 and 1 add no text.
    static const char* const formats[] = {"",
                                          "",
                                          "ProcNewDref: %s",
                                          "FindRecAzon",
                                          "Egyesit: %s",
                                          "ProcBackRec: %s",
                                          "RekordKiir1 %s",
                                          "RekordKiir2",
                                          "RekordKiir3"};
    std::string text;
    if (context >= 0 && context <= 8) {
      std::string f = formats[context];
      size_t at = f.find("%s");
      // A record that was to be added has no reference worth showing, so the place is left empty
      // for it.
      if (at != std::string::npos)
        f.replace(at, 2, modify ? Dref2Str(&rec->DbRec->Dref) : std::string());
      text = f;
    }
    ReportError(modify ? IMP_ERR_MODIFY : IMP_ERR_WRITE, text.c_str(), uint32_t(-err));
  } else if (modify) {
    // Without report a failed change leaves just this line in the log, and a failed addition shows
    // in the return value alone.
    Prog->LogPrintf(" Módosítás sikertelen");
  }
  return err;
}

// Adds a mark made from the source database and the text to the stored record that ref points to.
// Returns 0 or the error of the read or the write.
int CAllVesz::MarkRecordWithText(const TDref* ref, const std::string& text) {
  if (!Prog || !ref) return 1;
  CAutoMr mr;
  if (int err = Prog->ReadRecord(&mr.Mr, ref)) return err;
  std::string mark = ImpBackMark(SrcDbId, text);
  // Marking the same record twice does not repeat the mark, although the record is written again.
  if (FindCstrRep(&mr.Mr, SYS_MEGJEGYZES1, mark.c_str(), false) < 0)
    ModCstrR(&mr.Mr, SYS_MEGJEGYZES1, 999, mark.c_str());
  return WriteImportedRecord(&mr.Mr, true, true, 2);
}

// Uses CurRefText, so ProcessBackReferences must have set it to the referring record first.
int CAllVesz::MarkNewRecord(const TDref* ref) { return MarkRecordWithText(ref, CurRefText); }

// Keeps a copy of the reference and does not look for duplicates.
void CAllVesz::AddNewRef(const TDref* ref) {
  if (ref) NewRefs.push_back(*ref);
}

// Takes out the first equal entry and stops, which also keeps the erased iterator from being used
// again.
void CAllVesz::RemoveNewRef(const TDref* ref) {
  for (auto it = NewRefs.begin(); it != NewRefs.end(); ++it)
    if (DREFEQ(&*it, ref)) {
      NewRefs.erase(it);
      return;
    }
}

bool CAllVesz::IsNewRef(const TDref* ref) const {
  for (const TDref& r : NewRefs)
    if (DREFEQ(&r, ref)) return true;
  return false;
}

void CAllVesz::ReplaceReferences(PMemRec rec, const TDref* oldRef, const TDref* newRef) {
  Walk(rec, oldRef, newRef, 0);
}

// Does one of two jobs over all reference fields, subrecords included. Given both references it
// replaces the old by the new; otherwise it marks the records that rec refers to and that are
// still in NewRefs. The depth limit ends the descent into nested subrecords.
void CAllVesz::Walk(PMemRec rec, const TDref* oldRef, const TDref* newRef, int depth) {
  if (!rec || !rec->DbRec || depth > int(MAX_SUBREC_DEPTH)) return;
  bool replace = oldRef && newRef;
  for (unsigned fld : PresentFields(rec)) {
    TFieldType t = FLD_TYPE(rec, fld);
    if (FldTypeClass(t) == DREF_FLD) {
      const TDref* r = static_cast<const TDref*>(GetFldAddr(rec, fld));
      if (!r) continue;
      if (replace) {
        if (DREFEQ(r, oldRef)) ModDref(rec, fld, newRef);
      } else if (IsNewRef(r)) {
        // The copy makes the reference independent of rec's buffer while another record is read
        // and written.
        TDref copy = *r;
        MarkNewRecord(&copy);
      }
    } else if (FldTypeClass(t) == REP_DREF_FLD) {
      unsigned n = GetRepNum(rec, fld);
      if (replace) {
        // One repetition is changed, the last that equals oldRef. If newRef is already in the
        // field the old one is deleted, as replacing it would list newRef twice: A, B with A
        // replaced by B becomes just B.
        int last = -1;
        bool hasNew = false;
        for (unsigned i = 0; i < n; i++) {
          const TDref* r = static_cast<const TDref*>(GetFldAddrR(rec, fld, i));
          if (DREFEQ(r, oldRef)) last = int(i);
          if (DREFEQ(r, newRef)) hasNew = true;
        }
        if (last >= 0) {
          if (hasNew)
            DelFldR(rec, fld, unsigned(last));
          else
            ModDrefR(rec, fld, unsigned(last), newRef);
        }
      } else {
        // The references are collected before the first record is marked, so the walk over the
        // field is finished by the time records are written.
        std::vector<TDref> marks;
        for (unsigned i = 0; i < n; i++) {
          const TDref* r = static_cast<const TDref*>(GetFldAddrR(rec, fld, i));
          if (r && IsNewRef(r)) marks.push_back(*r);
        }
        for (const TDref& r : marks) MarkNewRecord(&r);
      }
    } else if (IsRepSubType(t)) {
      unsigned n = GetRepNum(rec, fld);
      for (unsigned i = 0; i < n; i++) {
        CAutoMr sub;
        if (GetSubR(rec, fld, i, &sub.Mr) != 1) continue;
        Walk(&sub.Mr, oldRef, newRef, depth + 1);
        // GetSubR gives the subrecord in a holder of its own, so changes made by the inner walk
        // reach rec only through this write.
        ModSubR(rec, fld, i, &sub.Mr);
      }
    }
  }
}

void CAllVesz::ProcessBackReferences(PMemRec rec) {
  if (!rec || !rec->DbRec) return;
  TDref own = rec->DbRec->Dref;
  // The record now exists in its own right, so it leaves the list of new references before the
  // records it refers to are marked. This also keeps a reference to itself from being marked.
  RemoveNewRef(&own);
  // Must precede the marking below, because MarkNewRecord puts this text into the marks.
  CurRefText = ImpOwnText(Dref2Str(&own));
  MarkReferencedNewRecords(rec);
}
