// Descriptor reader frame, description lookups, export descriptor and export options.
// See expconfig.h for the calling order, the selection blocks and the error codes.
#include "expconfig.h"

#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "hmprog.h"
#include "labrec.h"
#include "qvdefs.h"

// ---- Description lookups ----------------------------------------------------------------------

int FindStrInList(const TActDataBase*, const std::vector<const char*>* list, const char* text,
                  int count) {
  if (!list || !text || count <= 0) return -1;
  // The caller's count may exceed the list, as MAX_FLD_NAMES usually would, so the shorter of the
  // two bounds the loop.
  int n = std::min<int>(count, int(list->size()));
  for (int i = 0; i < n; i++) {
    const char* e = (*list)[i];
    // A null entry ends the list; names after it are not looked at.
    if (!e) break;
    if (strcasecmp(e, text) == 0) return i;
  }
  return -1;
}

namespace {
const TRecTypeDesc* RtDescOf(int rt) {
  if (!DbaseInfo || !Dbase_IsRt(DbaseInfo, rt)) return nullptr;
  // Record types are numbered from RtOff while the table starts at 0: with RtOff 40, type 47 is
  // entry 7. FldNamesOf uses the same shift.
  size_t i = size_t(rt - DbaseInfo->RtOff);
  return i < DbaseInfo->RecTypeDescs.size() ? DbaseInfo->RecTypeDescs[i] : nullptr;
}
const std::vector<const char*>* FldNamesOf(int rt) {
  if (!DbaseInfo || !Dbase_IsRt(DbaseInfo, rt)) return nullptr;
  size_t i = size_t(rt - DbaseInfo->RtOff);
  return i < DbaseInfo->FldNames.size() ? DbaseInfo->FldNames[i] : nullptr;
}
enum : int { REC_TYPE_SYS = 47, MAX_FLD_NAMES = 1000 };
}  // namespace

// Takes the first entry for the field that suits the active data file. UseDfile 255 suits every
// data file, and with ActDf at -1 (a record type section) the entry's file is not compared at all.
const TBackRefDesc* Dbase_FindBackRefEntry(const TActDataBase* ad, int fld) {
  PRecBackDesc b = ad ? Dbase_RtBackDesc(DbaseInfo, ad->ActRt) : nullptr;
  if (!b) return nullptr;
  for (unsigned i = 0; i < b->BackRefNum && i < b->Desc.size(); i++) {
    const TBackRefDesc& e = b->Desc[i];
    if (e.FldNo == fld && (e.UseDfile == 255 || e.UseDfile == ad->ActDf || ad->ActDf == -1))
      return &e;
  }
  return nullptr;
}

int Dbase_FindBackRef(const TActDataBase* ad, int fld) {
  const TBackRefDesc* e = Dbase_FindBackRefEntry(ad, fld);
  return e ? e->BackFldNo : 0;
}

// Follows the same data file rule as Dbase_FindBackRefEntry, but an entry whose IdxFile is -1 is
// passed over, so a later entry for the same field can still answer. The result is 0 when none
// fits.
int Dbase_FindFldIdxFile(const TActDataBase* ad, int fld) {
  PRecIdxDesc x = ad ? Dbase_RtIdxDesc(DbaseInfo, ad->ActRt) : nullptr;
  if (!x) return 0;
  for (unsigned i = 0; i < x->DescNum && i < x->Desc.size(); i++) {
    const TFieldIdxDesc& e = x->Desc[i];
    if (e.FieldNo == fld && e.IdxFile != -1 &&
        (ad->ActDf == -1 || e.UseDfile == 255 || e.UseDfile == ad->ActDf))
      return e.IdxFile;
  }
  return 0;
}

// The active record type's own names are searched before the general ones, so a name present in
// both means the type's own field. The result is a field number, not a list position: with
// RtFldOff 100, the fourth name gives 103. A missing list counts as no match.
int TActDataBase::FindFldByName(const char* name) const {
  int i = FindStrInList(this, RtFldNames, name, MAX_FLD_NAMES);
  if (i >= 0) return int(RtFldOff) + i;
  i = FindStrInList(this, GenFldNames, name, MAX_FLD_NAMES);
  if (i >= 0) return int(GenFldOff) + i;
  return -1;
}

TCodePage CodePageByNameTable(const char* name) {
  static const struct {
    const char* name;
    TCodePage cp;
  } names[] = {
      {"invalid", kkINVALID}, {"CWI", kkCWI},     {"MNBCD", kk852},   {"OSZK1", kkANSEL},
      {"OSZK2", kk852},       {"ISO2", kkISO2},   {"ALA", kkANSEL},   {"ANSEL", kkANSEL},
      {"852", kk852},         {"LATIN2", kkISO2}, {"8859-2", kkISO2}, {"Utf8", kkUTF8},
      {"Utf-8", kkUTF8},      {"AUTO", kkAUTO},
  };
  // A null name, an unknown name and the entry "invalid" all give the same result, so the caller
  // cannot tell them apart.
  if (!name) return kkINVALID;
  for (const auto& n : names)
    if (strcasecmp(n.name, name) == 0) return n.cp;
  return kkINVALID;
}

// ---- Export options -----------------------------------------------------------------------------

const TExpOptionDef ExpOptionDefs[] = {
    {"ExportChildren", 0x100, &TExpConfigData::ExportChildren},
    {"ExportParents", 0x200, &TExpConfigData::ExportParents},
    {"Szabvanytalan", 0x80, &TExpConfigData::Szabvanytalan},
    {"PeldanytIs", 0x01, &TExpConfigData::PeldanytIs},
    {"SajatPld", 0x02, &TExpConfigData::SajatPld},
    {"KszrPeldany", 0x04, &TExpConfigData::KszrPeldany},
    {"DefPeldany", 0x08, &TExpConfigData::DefPeldany},
    {"Specpeldany", 0x10, &TExpConfigData::Specpeldany},
    {"MokkaExport", 0x20, &TExpConfigData::MokkaExport},
    {"HarskPeldany", 0x40, &TExpConfigData::HarskPeldany},
    {"Abazon", 0x400, &TExpConfigData::Abazon},
    {"Miszje", 0x2000, &TExpConfigData::Miszje},
    {"AltLibId", 0x800, &TExpConfigData::AltLibId},
    {"RecAzon", 0x1000, &TExpConfigData::RecAzon},
    {"Marc21", 0x4040, &TExpConfigData::Marc21},
};
const unsigned ExpOptionDefCount = sizeof ExpOptionDefs / sizeof ExpOptionDefs[0];

// ParseLine has no key for AltLibId and can only switch Abazon on, so these defaults last until
// EndParse or SetOptions changes them.
CExpConfig::CExpConfig() {
  Abazon = 1;
  AltLibId = 1;
}

// Sets the export flags from an option word instead of a descriptor, overwriting the constructor's
// defaults as well. Each field receives the masked bits, not 1: option 0x100 leaves ExportChildren
// at 0x100. Test these fields for non-zero, not for equality with 1.
void CExpConfig::SetOptions(TCodePage cp, uint32_t options, IHmProg* prog) {
  ExpCodePage = cp;
  for (unsigned i = 0; i < ExpOptionDefCount; i++)
    this->*(ExpOptionDefs[i].Field) = int32_t(options & ExpOptionDefs[i].Bit);
  LibIdText.clear();
  AltLibIdText.clear();
  // The flags must already be set here, because they decide which identity texts are fetched.
  // Without a program object both texts stay empty, even when the flags are on.
  if (AltLibId && prog) AltLibIdText = IsoToInternalString(prog->GetLibraryAltId());
  if (Abazon && prog) LibIdText = IsoToInternalString(prog->GetLibraryId());
}

// ---- Export descriptor --------------------------------------------------------------------------

namespace {
// The position of a key in this table is the value that the switch in ParseLine compares with the
// ecl constants, so the order must follow that enum. A key added here needs a constant at the same
// place.
const char* const ExpKeys[qvexport::eclCount] = {
    "!@#$%^&*",     "Hivatkozott:", "Cel:",           "Megjegyzes:",  "Kodkeszlet:",
    "&d ",          "&r ",          "Szabvanytalan:", "PeldanytIs:",  "SajatPld:",
    "KszrPeldany:", "DefPeldany",   "Specpeldany:",   "MokkaExport:", "HarskPeldany:",
    "Abazon:",      "RecAzon:",     "Miszje:",        "MarcTipus:",
};
}  // namespace

// A section that is open but selected no field is an error. OpenSection notices this only on
// reaching the next header, hence the report one line back.
int CExpConfig::CheckSection() {
  if ((ActDf != -1 || ActRt != -1) && SelCount == 0) {
    Error(DESC_ERR_EMPTY_SECTION, "", LineNo - 1);
    SelCount = 0;
    return 0;
  }
  return 1;
}

void CExpConfig::ParseLine() {
  using namespace qvexport;
  // The general field names are fetched once, at the first line parsed, and kept for all sections.
  // FindFldByName falls back on them.
  if (!genLoaded_) {
    genLoaded_ = true;
    GenFldNames = FldNamesOf(REC_TYPE_SYS);
    const TRecTypeDesc* g = RtDescOf(REC_TYPE_SYS);
    GenFldOff = g ? g->FldOff : 0;
  }
  int k = MatchKey(ExpKeys, eclCount);
  const char* v = ValuePos;
  int32_t* flag = nullptr;
  switch (k) {
    case eclHivatkozott:
      // One key drives both link directions together. A value that is neither yes nor no is
      // reported and leaves both flags as they were.
      if (IsYes(v)) {
        ExportChildren = ExportParents = 1;
      } else if (v[0] == 'N' || v[0] == 'n') {
        ExportChildren = ExportParents = 0;
      } else {
        Error(DESC_ERR_LINK_VALUE, v, LineNo);
      }
      return;
    case eclCel:
    case eclMegjegyzes: return;
    case eclKodkeszlet: {
      TCodePage cp = CodePageByName(v);
      if (cp == kkINVALID)
        Error(DESC_ERR_CODEPAGE, v, LineNo);
      else
        CodePage = cp;
      return;
    }
    case eclDfSection: OpenSection(true); return;
    case eclRtSection: OpenSection(false); return;
    case eclSzabvanytalan: flag = &Szabvanytalan; break;
    case eclPeldanytIs: flag = &PeldanytIs; break;
    case eclSajatPld: flag = &SajatPld; break;
    case eclKszrPeldany: flag = &KszrPeldany; break;
    case eclSpecpeldany: flag = &Specpeldany; break;
    case eclMokkaExport: flag = &MokkaExport; break;
    case eclHarskPeldany: flag = &HarskPeldany; break;
    case eclAbazon: flag = &Abazon; break;
    case eclRecAzon: flag = &RecAzon; break;
    case eclMiszje: flag = &Miszje; break;
    case eclDefPeldany: {
      if (IsYes(v)) DefPeldany = 1;
      if (const char* comma = std::strchr(v, ',')) {
        // strtol stops at the comma, so a value starting with "12," gives field 12; the reference
        // is read from the text after the comma.
        DefPeldanyFld = int32_t(std::strtol(v, nullptr, 10));
        // strtol would also accept a leading blank or sign, so a value that does not start with a
        // digit is turned into field 0 here.
        if (!(v[0] >= '0' && v[0] <= '9')) DefPeldanyFld = 0;
        STRTODREFCTX ctx;
        if (TDref* r = StrToDref_r(comma + 1, &ctx)) DefPeldanyRef = *r;
      }
      // The flag cannot stay on without a field number, even when the value says yes. The number
      // may have come from an earlier line with this key.
      if (DefPeldanyFld == 0) DefPeldany = 0;
      return;
    }
    case eclMarcTipus: Marc21 = strcasecmp(v, "21") == 0 ? 1 : 0; return;
    default: FieldList(); return;  // the header marker and lines without a key
  }
  // A flag key can only switch on. Any value but yes leaves the flag as it was, so it does not
  // undo an earlier line or a default.
  if (IsYes(v)) *flag = 1;
}

// Closes the previous section and opens the one named in ValuePos. A data file header also sets
// ActRt to the type of that file: its field names are resolved through the type, while the
// selection goes into the file's own block.
void CExpConfig::OpenSection(bool df) {
  if (!CheckSection()) return;
  // Counting starts again so that CheckSection judges the new section by its own fields.
  SelCount = 0;
  if (df)
    ActRt = -1;
  else
    ActDf = -1;
  const TDbaseInfo* d = DbaseInfo;
  int i = -1;
  if (d)
    i = df ? FindStrInList(this, &d->DfNames, ValuePos, d->DfNum)
           : FindStrInList(this, &d->RtNames, ValuePos, d->RtNum);
  if (i < 0) {  // not in the description: no section, the field lists after it fail with 314
    ActDf = ActRt = -1;
    return;
  }
  int rt, num;
  if (df) {
    rt = size_t(i) < d->DfTypes.size() ? d->DfTypes[i] : -1;
    num = i + d->DfOff;
    ActDf = int16_t(num);
    ActRt = int16_t(rt);
  } else {
    rt = i + d->RtOff;
    num = rt;
    ActRt = int16_t(rt);
  }
  const TRecTypeDesc* rd = RtDescOf(rt);
  // A type without a description gets an empty range and no names, so only general field names can
  // be found in its section.
  RtFldOff = rd ? rd->FldOff : 0;
  RtFldNum = rd ? rd->FldNum : 0;
  RtFldNames = FldNamesOf(rt);
  if (num <= 0) return;
  if (num >= int(SEL_BLOCKS)) {  // no block for it: refused, and no section is open
    ActDf = ActRt = -1;
    Error(DESC_ERR_FIELD, ValuePos, LineNo);
    return;
  }
  auto& slot = df ? DfSel[size_t(num)] : RtSel[size_t(num)];
  // A repeated header for the same file or type drops the earlier selection and starts over. The
  // nothrow form returns null on lack of memory, which the test below turns into a descriptor
  // error.
  slot.reset(new (std::nothrow) TSelBlock());
  if (!slot) {
    Error(DESC_ERR_ALLOC, "", 0);
    return;
  }
  // Zero stands for a field the section does not mention; FieldList writes 1 or 0xFF.
  slot->fill(0);
}

void CExpConfig::FieldList() {
  TSelBlock* blk = nullptr;
  // The data file is tested first because its section has ActRt set too; the other order would
  // write the marks into the type's block.
  if (ActDf > 0 && ActDf < int(SEL_BLOCKS))
    blk = DfSel[size_t(ActDf)].get();
  else if (ActRt > 0 && ActRt < int(SEL_BLOCKS))
    blk = RtSel[size_t(ActRt)].get();
  if (!blk) {
    Error(DESC_ERR_NO_SECTION, Line.c_str(), LineNo);
    return;
  }
  std::vector<std::string> tokens;
  std::string cur;
  for (size_t i = 0; i < Line.size(); i++) {
    char c = Line[i];
    if (c == ' ' || c == '\t') {
      tokens.push_back(cur);
      cur.clear();
    } else {
      cur += c;
      // The last name on a line has no blank after it, so it is stored when its final character is
      // reached.
      if (i + 1 == Line.size()) tokens.push_back(cur);
    }
  }
  for (const std::string& tok : tokens) {
    // A plain name is marked 1, and one with a leading minus 0xFF. Tokens are applied from left to
    // right and later ones overwrite earlier ones, so "/MIND -X" marks all fields of the type with
    // 1 and then X with 0xFF.
    uint8_t mark = 1;
    const char* t = tok.c_str();
    if (*t == '-') {
      mark = 0xFF;
      t++;
    }
    if (*t == '/') {
      const char* w = t + 1;
      if (strcasecmp(w, "MIND") == 0) {
        // The whole range is checked before the loop, so no mark is written past the block when a
        // type's fields reach beyond it.
        if (RtFldOff + RtFldNum > SEL_BLOCKS) {
          Error(DESC_ERR_FIELD, w, LineNo);
          return;
        }
        for (uint32_t f = RtFldOff; f < RtFldOff + RtFldNum; f++) (*blk)[f] = mark;
        SelCount += RtFldNum;
      } else if (strcasecmp(w, "RENDSZER") == 0) {
        for (unsigned f = 0; f < 16; f++) (*blk)[f] = mark;
        SelCount = 16;
      } else {
        Error(DESC_ERR_FIELD, w, LineNo);
        return;
      }
      continue;
    }
    int f = FindFldByName(t);
    // The rest of the line is dropped at the first bad name, but marks already set by earlier
    // tokens remain.
    if (f < 0 || f >= int(SEL_BLOCKS)) {
      Error(DESC_ERR_FIELD, t, LineNo);
      return;
    }
    (*blk)[size_t(f)] = mark;
    // A name given twice is counted twice. That does no harm in CheckSection, which only asks
    // whether the count is zero.
    SelCount++;
  }
}

// Turns the flags read from the descriptor into one consistent set, so it has to run after the
// last line. The first mode that is on decides: Miszje, then MokkaExport, then Marc21, then
// DefPeldany, then the three copy flags together. With MokkaExport and Marc21 both on, the Mokka
// branch applies and clears Marc21. DefPeldany has an empty branch on purpose of order: it keeps
// the flags as read and shuts out the last branch. SajatPld alone reaches that last branch, which
// switches PeldanytIs and both link flags on and AltLibId off.
void CExpConfig::EndParse() {
  auto set = [this](std::initializer_list<int32_t TExpConfigData::*> on,
                    std::initializer_list<int32_t TExpConfigData::*> off) {
    for (auto f : on) this->*f = 1;
    for (auto f : off) this->*f = 0;
  };
  typedef TExpConfigData D;
  if (Miszje) {
    set({}, {&D::ExportChildren, &D::ExportParents, &D::Szabvanytalan, &D::PeldanytIs, &D::AltLibId,
             &D::Abazon, &D::RecAzon, &D::Marc21, &D::DefPeldanyFld});
  } else if (MokkaExport) {
    set({&D::ExportChildren, &D::ExportParents, &D::PeldanytIs, &D::SajatPld, &D::MokkaExport,
         &D::AltLibId},
        {&D::Szabvanytalan, &D::KszrPeldany, &D::DefPeldany, &D::Specpeldany, &D::HarskPeldany,
         &D::Abazon, &D::RecAzon, &D::DefPeldanyFld, &D::Marc21});
  } else if (Marc21) {
    set({&D::PeldanytIs, &D::SajatPld, &D::HarskPeldany},
        {&D::ExportChildren, &D::ExportParents, &D::Szabvanytalan, &D::KszrPeldany, &D::DefPeldany,
         &D::Specpeldany, &D::MokkaExport, &D::AltLibId, &D::Abazon, &D::RecAzon,
         &D::DefPeldanyFld});
  } else if (DefPeldany) {
  } else if (PeldanytIs || SajatPld || KszrPeldany) {
    set({&D::ExportChildren, &D::ExportParents, &D::Szabvanytalan, &D::PeldanytIs, &D::Specpeldany},
        {&D::MokkaExport, &D::HarskPeldany, &D::AltLibId, &D::Marc21});
  }
}

namespace {
// Whether the stored text (size bytes, its NUL within them or not) equals text byte for byte.
bool StoredTextEquals(const void* data, unsigned size, const char* text) {
  if (!data) return false;
  const char* s = static_cast<const char*>(data);
  size_t n = strnlen(s, size);
  return n == std::strlen(text) && std::memcmp(s, text, n) == 0;
}
}  // namespace

// Tells whether a text field holds exactly this text; case matters here, unlike in the name
// lookups. In a repeated field one equal occurrence is enough. Other field types, an absent field
// and a negative field number all give 0.
int CstrFldHasValue(const TActDataBase*, PMemRec mr, int fld, const char* text) {
  if (!mr || !mr->DbRec || !text || fld < 0) return 0;
  unsigned f = unsigned(fld);
  unsigned reps = GetRepNum(mr, f);
  if (reps == 0) return 0;
  switch (FLD_TYPE(mr, f)) {
    case CSTR_FLD: return StoredTextEquals(GetFldAddr(mr, f), GetFldSize(mr, f), text) ? 1 : 0;
    case REP_CSTR_FLD:
      for (unsigned i = 0; i < reps; i++)
        if (StoredTextEquals(GetFldAddrR(mr, f, i), GetFldSizeR(mr, f, i), text)) return 1;
      return 0;
    default: return 0;
  }
}
