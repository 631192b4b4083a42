// Record building of the MARC export filler, the walks over related records and the driver.
#include "marcfillhun.h"

#include <cstring>
#include <exception>

#include "dbdesc.h"
#include "imperr.h"
#include "labrec.h"
#include "marcmaps.h"
#include "mintanum.h"
#include "qvdefs.h"
#include "qvtls.h"
#include "qvuserstr.h"
#include "vkexcept.h"

// The catalogue's data files, record types and fields that the filler tells apart.
using namespace minta;

namespace {
typedef std::string S;

bool HasF(PMemRec mr, unsigned fld) { return mr && GetFldAddrR(mr, fld, 0) != nullptr; }
// Counts by asking for one repetition after another until there is none; a null record counts as
// 0.
unsigned RepsF(PMemRec mr, unsigned fld) {
  unsigned n = 0;
  while (mr && GetFldAddrR(mr, fld, n)) n++;
  return n;
}
// False for an absent, too short or null reference. In the null case out has already been
// overwritten, so callers must go by the result and not by the content.
bool RefAt(PMemRec mr, unsigned fld, unsigned rep, TDref* out) {
  const void* a = GetFldAddrR(mr, fld, rep);
  if (!a || GetFldSizeR(mr, fld, rep) < sizeof(TDref)) return false;
  std::memcpy(out, a, sizeof *out);
  return !IsNullDref(out);
}
S RefText(const TDref& ref) {
  const char* t = DrefToStr(&ref);
  return t ? t : "";
}
// Gives eight characters in each case, since 005 and 008 are built by position. A zero date, or
// one that formats to another length, becomes 19950101.
S DateText8(int32_t d) {
  const char* t = d ? DateToStr(d) : nullptr;
  S s = t ? t : "";
  return s.size() == 8 ? s : S("19950101");
}

// The indicator rule tables; '*' values are set per record by Classify.
const TIndRule kT1[] = {
    {100, 48, 63, 0, 2, '0', 0}, {110, 48, 57, 0, 2, '0', 0},  {700, 48, 63, 0, 2, '0', 0},
    {710, 48, 57, 0, 2, '0', 0}, {245, 48, 53, 1, 1, '*', 0},  {245, 48, 93, 1, 1, '*', 0},
    {741, 48, 93, 1, 2, '*', 0}, {240, 110, 53, 0, 1, '1', 0}, {241, 144, 53, 0, 1, '1', 0}};
// Appended to kT1 for classes 4 and 7. Indicators stops at the first match, so the kT1 rows take
// precedence over these.
const TIndRule kT2Tail[] = {{740, 48, 82, 0, 2, '2', 1},
                            {741, 48, 93, 0, 2, '2', 1},
                            {730, 52, 82, 0, 2, '2', 1},
                            {731, 56, 82, 0, 2, '2', 1}};
const TIndRule kT3[] = {
    {700, 48, 63, 0, 2, '2', 1},  {710, 48, 57, 0, 2, '0', 1}, {245, 48, 53, 0, 1, '0', 0},
    {245, 48, 93, 0, 1, '0', 0},  {741, 48, 93, 0, 2, '0', 0}, {130, 110, 53, 0, 2, '0', 0},
    {131, 144, 53, 0, 2, '0', 0}, {740, 48, 82, 0, 2, '2', 1}, {741, 48, 93, 0, 2, '2', 1},
    {730, 52, 82, 0, 2, '2', 1},  {731, 56, 82, 0, 2, '2', 1}};
// Classify changes the row at index 2, the one for 700, when it picks class 9, so that row has to
// keep its place.
const TIndRule kT4[] = {
    {100, 48, 63, 0, 2, '0', 0}, {110, 48, 57, 0, 2, '0', 0}, {700, 48, 63, 0, 2, '0', 2},
    {710, 48, 57, 0, 2, '0', 2}, {245, 48, 82, 1, 1, '*', 0}, {245, 48, 93, 1, 1, '*', 0},
    {741, 48, 93, 1, 2, '*', 0}, {240, 52, 82, 0, 1, '1', 0}, {241, 56, 82, 0, 1, '1', 0},
    {740, 48, 82, 0, 2, '1', 2}, {741, 48, 93, 0, 2, '1', 2}, {730, 52, 82, 0, 2, '1', 2},
    {731, 56, 82, 0, 2, '1', 2}};
const TIndRule kT6[] = {
    {100, 48, 63, 0, 2, '0', 0}, {110, 48, 57, 0, 2, '0', 0}, {700, 48, 63, 0, 2, '0', 0},
    {710, 48, 57, 0, 2, '0', 0}, {245, 48, 82, 1, 1, '*', 0}, {245, 48, 93, 1, 1, '*', 0},
    {741, 48, 93, 1, 2, '*', 0}, {130, 52, 82, 0, 2, '0', 0}, {131, 56, 82, 0, 2, '0', 0},
    {740, 48, 82, 0, 2, '1', 2}, {741, 48, 93, 0, 2, '1', 2}, {730, 52, 82, 0, 2, '1', 2},
    {731, 56, 82, 0, 2, '1', 2}};

// One row covers a pair of files, with the number given twice where there is only one. A zero l7
// leaves leader/07 as FillRecord worked it out from the record.
struct TKind {
  unsigned df[2];
  const char* f007;
  char l6, l7, l18;  // 0: step-4 rule for leader/07
};
const TKind kKinds[] = {
    {{48, 49}, "ta", 'a', 0, 'i'},    {{57, 58}, "s", 'g', 0, 'i'},
    {{61, 61}, "", 'a', 's', 'i'},    {{96, 97}, "a", 'e', 0, 'i'},
    {{102, 103}, "", 'a', 'm', 'i'},  {{106, 107}, "", 'c', 0, 'i'},
    {{116, 117}, "c", 'p', 0, 'i'},   {{119, 120}, "c", 'l', 0, 'i'},
    {{122, 123}, "", 'b', 0, 'i'},    {{127, 127}, "ta", 'a', 'a', 'i'},
    {{128, 128}, "s", 'g', 'a', 'i'}, {{129, 130}, "", 'a', 'b', 'i'},
    {{131, 131}, "a", 'e', 'a', 'i'}, {{132, 132}, "", 'c', 'a', 'i'},
    {{135, 135}, "c", 'p', 'a', 'i'}, {{136, 136}, "c", 'l', 'a', 'i'},
};
}  // namespace

// Has the signature of the pred argument of ExportRecordHunMarc. It is wider than kKinds: 108, for
// example, is accepted here but has no row there.
bool IsHunMarkDf(int df) {
  switch (df) {
    case 48:
    case 49:
    case 57:
    case 58:
    case 61:
    case 96:
    case 97:
    case 102:
    case 103:
    case 116:
    case 117:
    case 119:
    case 120:
    case 122:
    case 123:
    case 125: return true;
    default: return (df >= 106 && df <= 110) || (df >= 127 && df <= 136);
  }
}

CFillHun::CFillHun(IHmProg* prog) : CMarcFillEngine(prog) {}
CFillHun::~CFillHun() { FreeMemRec(&Lib_); }

std::string CFillHun::ExportCharset(const std::string& own) {
  // Characters that cannot be printed are removed while the text is still in the own set, before
  // the base class converts it to the export code page.
  std::vector<char> buf(own.size() + 2);
  KillNonPrintableUserChars(buf.data(), unsigned(buf.size()), own.c_str());
  return CMarcFillEngine::ExportCharset(std::string(buf.data(), strnlen(buf.data(), buf.size())));
}

// Says whether a link with this map code is worth reading. Codes above 1000 are followed, as are
// the few listed ones; a code up to 255 is otherwise taken as a file number and judged by the
// record type of that file. So 1015 is followed and 300 is not.
bool CFillHun::FollowLink(int code) {
  if (code == 255 || code <= 0) return false;
  if (code > 1000) return true;
  switch (code) {
    case 22:
    case 56:
    case 64:
    case 66:
    case 68:
    case 80: return true;
  }
  if (code > 255) return false;
  switch (_Dbase_DfRt(TDB_df(code))) {
    case 51:
    case 52:
    case 53:
    case 54:
    case 57:
    case 62:
    case 63:
    case 65:
    case 92: return true;
    default: return false;
  }
}

// Filters records of type 54 only; others pass at once. Ownership is checked first, by comparing
// field 92 with the program's library, then the DefPeldany condition. A record without an owner
// passes the first check and counts as not foreign.
bool CFillHun::AcceptLinked(PMemRec mr) {
  if (!mr || _memrec_rt(mr) != 54) return true;
  if (!PeldanytIs) return false;
  CDref libRef = Prog ? Prog->GetLibraryDref() : CDref();
  TDref lib;
  std::memset(&lib, 0, sizeof lib);
  if (!libRef.IsNullDref())
    lib = static_cast<const TDref&>(libRef);
  else
    lib.RecId.RecNo = 0xFFFFFF;
  if (MokkaExport && !LibRead_) {
    // Set before the read, so a failed read is not tried again for each further record; Lib_ is
    // then freed and the test of Lib_.DbRec below fails.
    LibRead_ = true;
    if (Prog && !IsNullDref(&lib) && Prog->ReadRecord(&Lib_, &lib) != 0) FreeMemRec(&Lib_);
  }
  TDref owner;
  bool foreign = false;
  if (RefAt(mr, 92, 0, &owner)) {
    if (DREFEQ(&owner, &lib)) {
      if (MokkaExport) {
        TDref k, c;
        bool kept = Lib_.DbRec && RefAt(&Lib_, 146, 0, &k);
        // For MokkaExport an own record is kept only if its field 89 equals field 146 of the
        // library record. SajatPld is not consulted in that case.
        if (!kept || !RefAt(mr, 89, 0, &c) || !DREFEQ(&k, &c)) return false;
      } else if (!SajatPld) {
        return false;
      }
    } else {
      if (!KszrPeldany) return false;
      foreign = true;
    }
  }
  if (DefPeldany) {
    // With both switches on, only foreign records must match DefPeldanyRef; with just one on, each
    // record that got this far must; with both off, none is checked.
    bool check = (SajatPld && KszrPeldany && foreign) || (bool(SajatPld) != bool(KszrPeldany));
    if (check) {
      TDref v;
      return RefAt(mr, unsigned(DefPeldanyFld), 0, &v) && DREFEQ(&v, &DefPeldanyRef);
    }
  }
  // A field 66 that exists in the record type but is empty gets the value 0, so that a map entry
  // for it finds something to convert. Only the copy in memory changes.
  if (!HasF(mr, 66) && FLD_TYPE(mr, 66) != 0xFFFF && FLD_TYPE(mr, 66) != 0) ModByte(mr, 66, 0);
  return true;
}

// Overwrites bytes 6 to 16 of 008 with one letter, two four-character years and "hu", 11 bytes in
// all, so the length stays 40. "1987" gives c19871987hu, and "1987" followed by byte 0x3B gives
// m19879999hu. Text without a digit gives the year 0000.
void CFillHun::SetDates008(const std::string& own, std::string& f008) {
  if (own.empty() || f008.size() != 40) return;
  size_t d = 0;
  while (d < own.size() && !(own[d] >= '0' && own[d] <= '9')) d++;
  unsigned long v = 0;
  size_t p = d;
  for (; p < own.size() && own[p] >= '0' && own[p] <= '9'; p++)
    v = v > 99999 ? v : v * 10 + unsigned(own[p] - '0');
  // The field holds four digits: a larger value is written as blanks, never wider.
  char y[5];
  if (v <= 9999)
    snprintf(y, sizeof y, "%04lu", v);
  else
    std::memcpy(y, "    ", 5);
  std::string tail = d < own.size() ? own.substr(d) : std::string();
  if (tail.find('\x3B') != std::string::npos) {
    f008.replace(6, 11, std::string("m") + y + "9999hu");
  } else {
    f008.replace(6, 11, std::string("c") + y + y + "hu");
  }
}

// Puts default texts into empty imprint fields before the maps read them. It changes the record it
// is given, which is why FillMarcRecord passes a duplicate.
void CFillHun::FixImprint(PMemRec mr) {
  static const S kPlace("\x56\xC4\x20\xA8\x7A\x9E\x9C\xE6\x9E");
  static const S kMarkA("\x42\xCB\x22\x9E\x22\x43");
  static const S kMarkB("\x42\xCA\x22\xA8\x22\x43");
  if (!HasF(mr, 67) && FLD_TYPE(mr, 67) == CSTR_FLD) ModCstr(mr, 67, kPlace.c_str());
  for (unsigned fld : {57u, 58u}) {
    if (FLD_TYPE(mr, fld) == 0xFFFF || FLD_TYPE(mr, fld) == 0) continue;
    unsigned n = GetRepNum(mr, fld);
    TFieldType t = FLD_TYPE(mr, fld);
    // Only field 57 gets a new repetition when it has none; an empty field 58 stays empty. The
    // type parameter must name a known file before a sub-record can be made from it.
    if (fld == 57 && n == 0 && IsRepSubType(t) && Dbase_IsDf(DbaseInfo, int(FldTypeParam(t)))) {
      // No imprint yet: one repetition holding only both marks.
      TMemRec sub;
      if (NewMemRec(&sub, TDB_df(FldTypeParam(t))) && FLD_TYPE(&sub, 52) == CSTR_FLD &&
          ModCstr(&sub, 52, (kMarkA + kMarkB).c_str()))
        ModSubR(mr, fld, 0, &sub);
      FreeMemRec(&sub);
      continue;
    }
    for (unsigned i = 0; i < n; i++) {
      TMemRec sub;
      if (GetSubR(mr, fld, i, &sub)) {
        bool nameSide = HasF(&sub, 48) || HasF(&sub, 49);
        bool otherSide = HasF(&sub, 50) || HasF(&sub, 51);
        // A mark is written when just one side is filled: kMarkB if only 48 or 49 is there, kMarkA
        // if only 50 or 51 is. With both sides or neither, field 52 is left alone.
        const S* mark = nameSide && !otherSide   ? &kMarkB
                        : !nameSide && otherSide ? &kMarkA
                                                 : nullptr;
        // sub is a separate record in memory, so the change counts only once ModSubR has put it
        // back.
        if (mark && ModCstr(&sub, 52, mark->c_str())) ModSubR(mr, fld, i, &sub);
      }
      FreeMemRec(&sub);
    }
  }
}

// Sorts the record into a class that decides which maps run: 0 for no export, 13 for authority
// records, 1 to 11 for the rest. On the way it sets AuthRec, fills IndRules for Indicators and
// counts the links that later set the LDR_LINKED byte.
int CFillHun::Classify(PMemRec mr, int* linked) {
  AuthRec = false;
  IndRules.clear();
  *linked = 0;
  unsigned df = _memrec_file(mr);
  if (df == 50 || df == 55 || df == 99) {
    AuthRec = true;
    return 13;
  }
  if (df == 52 || df == 53 || df == 67 || df == 94) {
    // In these four files a record with field 49 gets no MARC record at all; FillRecord reports it
    // as empty.
    if (HasF(mr, 49)) return 0;
    AuthRec = true;
    return 13;
  }
  unsigned authors = RepsF(mr, 70);
  bool has48 = HasF(mr, 48) || HasF(mr, 143);
  *linked = int(RepsF(mr, 89) + RepsF(mr, 87) + RepsF(mr, 68) + RepsF(mr, 115) + RepsF(mr, 116));
  auto use = [&](const TIndRule* t, size_t n) { IndRules.assign(t, t + n); };
  int c = 0;
  bool t5 = false;
  bool viaAuthors = false;
  if (!HasF(mr, 52)) {
    use(kT1, 9);
    // Without field 52 the number of field 70 repetitions decides: one gives class 1, more give 2,
    // none gives 3.
    c = authors == 1 ? 1 : authors > 1 ? 2 : 3;
  } else {
    // sum counts the field 59 entries in all sub-records, and matched the sub-records whose first
    // field 59 equals one of the record's own field 70 values.
    unsigned sum = 0, matched = 0, n = GetRepNum(mr, 52);
    for (unsigned i = 0; i < n; i++) {
      TMemRec sub;
      if (GetSubR(mr, 52, i, &sub)) {
        sum += RepsF(&sub, 59);
        const void* v = GetFldAddrR(&sub, 59, 0);
        for (unsigned a = 0; v && a < authors; a++) {
          const void* w = GetFldAddrR(mr, 70, a);
          unsigned sz = GetFldSizeR(&sub, 59, 0);
          if (w && sz == GetFldSizeR(mr, 70, a) && std::memcmp(v, w, sz) == 0) {
            matched++;
            break;
          }
        }
      }
      FreeMemRec(&sub);
    }
    // With two sub-records that both match the single author, matched and n are 2 and the record
    // goes on to class 4 or 8. If one of them does not match, or there are two authors, it becomes
    // class 5 or 9.
    if (sum != 0 && !(matched == n && authors == 1)) {
      if (has48) {
        use(kT3, 11);
        c = 5;
      } else {
        use(kT4, 13);
        IndRules[2].Value = '1';  // T5: T4 with 700 second indicator "1"
        t5 = true;
        c = 9;
      }
    } else {
      viaAuthors = true;
    }
  }
  if (viaAuthors) {
    // Having no authors here implies that no sub-record has a field 59 either, as that case was
    // taken by the branch above.
    if (authors) {
      if (has48) {
        use(kT1, 9);
        IndRules.insert(IndRules.end(), kT2Tail, kT2Tail + 4);
        c = 4;
      } else {
        use(kT4, 13);
        c = 8;
      }
    } else if (has48) {
      use(kT1, 9);
      IndRules.insert(IndRules.end(), kT2Tail, kT2Tail + 4);
      c = 7;
    } else {
      use(kT6, 13);
      c = 11;
    }
  }
  // Runs after the table is chosen, so that each '*' is replaced before Indicators can copy it
  // into a field.
  for (TIndRule& r : IndRules)
    if (r.Flag) r.Value = (t5 || authors) ? '1' : '0';
  return c;
}

int CFillHun::FillRecordHun(PMemRec mr, const std::string& f007, int* linked) {
  int c = Classify(mr, linked);
  if (c == 0) return 0;
  // Indexed by class; 0 means that the class has no map of its own. Class 4, for instance, runs
  // 1201, then the map of its file, then 1015.
  static const int kByClass[14] = {0,    1198, 1199, 1200, 1201, 1202, 0,
                                   1203, 1204, 1205, 0,    1206, 0,    0};
  int df = _memrec_file(mr);
  unsigned n = 0;
  if (c == 13) {
    n = FillByCodeHun(mr, df);
  } else {
    if (kByClass[c]) n += FillByCodeHun(mr, kByClass[c]);
    n += FillByCodeHun(mr, df);
    n += FillByCodeHun(mr, 1015);
  }
  if (n == 0) return 0;
  if ((df == 48 || df == 49 || df == 127) && !f007.empty()) AddControl(7, f007);
  // Bytes 35 to 37 of 008 hold "hun" until a three-letter language replaces them. FillRecord adds
  // the field only after this.
  if (Lang.size() == 3) Out008.replace(35, 3, Lang);
  return int(n);
}

// Like FillRecordHun, but the file's map comes first and the class only switches shared maps on or
// off. Records of a type other than 53 stop after the first map and get no 007.
int CFillHun::FillRecord21(PMemRec mr, const std::string& f007, int* linked) {
  int c = Classify(mr, linked);
  if (c == 0) return 0;
  int df = _memrec_file(mr);
  unsigned n = FillByCode21(mr, df);
  if (_memrec_rt(mr) != 53) return int(n);
  n += FillByCode21(mr, 1044);
  // Class 5 without field 143 gets 1042 but not 1039, class 8 the other way round, and class 1
  // without field 143 gets both.
  if (c <= 7 && !HasF(mr, 143)) n += FillByCode21(mr, 1042);
  if (c != 5) n += FillByCode21(mr, 1039);
  n += FillByCode21(mr, 1015);
  if (n == 0) return 0;
  if ((df == 48 || df == 49 || df == 127) && !f007.empty()) AddControl(7, f007);
  if (Lang.size() == 3) Out008.replace(35, 3, Lang);
  return int(n);
}

// Builds the fixed parts, lets the maps fill the rest, and completes the leader, 005 and 008 only
// if the maps gave something. Returns 0 on success and an error code for a file it cannot handle
// or a record without content.
int CFillHun::FillRecord(PMemRec mr) {
  unsigned df = _memrec_file(mr), rt = _memrec_rt(mr);
  if (df == 51) return IMP_ERR_EMPTY_REC;
  const TKind* kind = nullptr;
  for (const TKind& k : kKinds)
    if (df == k.df[0] || df == k.df[1]) kind = &k;
  bool authFile = df == 50 || df == 52 || df == 53 || df == 55 || df == 67 || df == 94 || df == 99;
  // A file accepted by IsHunMarkDf can still be refused here, such as 108. ExportChildRecords can
  // nevertheless go on to the records below it.
  if (!kind && !authFile) return IMP_ERR_BAD_REF;
  Held.clear();
  BracketNext = SwitchRec = false;
  PendInd[0] = PendInd[1] = 0;
  int32_t d15 = HasF(mr, 15) ? GetLong(mr, 15) : 0;
  int32_t d7 = HasF(mr, 7) ? GetLong(mr, 7) : 0;
  // Field 15 is preferred to field 7. The time part is fixed, so the result has 16 characters,
  // such as 20030512120000.0.
  std::string f005 = DateText8(d15 ? d15 : d7) + "120000.0";
  std::string f007(22, ' ');
  // The parts add up to 40 bytes: 6 for the date, 1, 8 blanks, "hu" at 15, 18 blanks and "hun 1"
  // from 35. SetDates008, the language and the single-byte changes below depend on these
  // positions.
  Out008 =
      DateText8(d7).substr(2) + "n" + std::string(8, ' ') + "hu" + std::string(18, ' ') + "hun 1";
  if (HasF(mr, 59)) {
    const char* t = static_cast<const char*>(GetFldAddrR(mr, 59, 0));
    SetDates008(std::string(t, strnlen(t, GetFldSizeR(mr, 59, 0))), Out008);
  }
  if (HasF(mr, 13)) Out008[39] = '0';
  if (Prog) ++*Prog->RecordCounter();
  ClearPending(-1);
  char l6 = 'a', l7 = 'a', l18 = 'i';
  if (rt == RT_DOKUMENTUM) l7 = (HasF(mr, DOK_FODOK) || HasF(mr, DOK_KOTETJEL)) ? 'd' : 'm';
  if (authFile) {
    l6 = 'z';
    l7 = l18 = ' ';
  } else {
    l6 = kind->l6;
    // A value in the table overrides the 'd' or 'm' worked out from the record just above.
    if (kind->l7) l7 = kind->l7;
    l18 = kind->l18;
    std::string v = kind->f007;
    f007.replace(0, v.size(), v);
    if (df == DF_IDOSZAM) Out008[21] = 'p';
  }
  Lang.clear();
  // Must come before the filling, because the maps would otherwise read the imprint fields while
  // they are still empty.
  if (df == DF_DOK || df == DF_KOTET) FixImprint(mr);
  int linked = 0;
  int n = Marc21 ? FillRecord21(mr, f007, &linked) : FillRecordHun(mr, f007, &linked);
  int rc = IMP_ERR_EMPTY_REC;
  if (n > 0) {
    Rec.leader[LDR_TYPE] = l6;
    Rec.leader[LDR_BIB_LEVEL] = l7;
    if (!Marc21) Rec.leader[LDR_CATALOGUING_FORM] = l18;
    Rec.leader[LDR_LINKED] = linked ? 'r' : ' ';
    // A record written in UTF-8 says so in either flavour: readers take a blank leader/09 for
    // MARC-8 and would garble every accented letter.
    if (ExpCodePage == kkUTF8) Rec.leader[LDR_CODING] = 'a';
    AddControl(5, f005);
    // Added last because the maps and the language step may still change Out008 while the record
    // is being filled.
    AddControl(8, Out008);
    rc = 0;
  }
  // Pending subfields whose tag never came up are dropped here, so they cannot slip into the next
  // record.
  ClearPending(-1);
  FreeMemRec(&HeldRec);
  Work.clear();
  Out.clear();
  Held.clear();
  return rc;
}

// Makes one finished ISO 2709 text from a record. The caller's record is not changed, and out
// stays empty when the record has no content or is of a kind that FillRecord refuses.
int CFillHun::FillMarcRecord(std::string& out, PMemRec mr) {
  out.clear();
  if (!mr || !mr->DbRec) return IMP_ERR_MEMORY;
  BeginRecord();
  Lang.clear();
  TMemRec copy;
  SetMemRec(&copy, DupDbRec(mr->DbRec));
  if (!copy.DbRec) return IMP_ERR_MEMORY;
  const TDref* ref = _memrec_dref(mr);
  if (ref) AddControl(1, RefText(*ref));
  // Abazon takes precedence over AltLibId. With neither, 040 has only its $b.
  std::string lib = Abazon ? LibIdText : AltLibId ? AltLibIdText : std::string();
  TMarcField f040;
  f040.text = "  ";
  if ((Abazon || AltLibId) && !lib.empty()) f040.AddSubfield('a', ExportCharset(lib));
  f040.AddSubfield('b', "hun");
  Rec.FieldList(40).push_back(f040);
  LastWriterStatus = MARC_OK;
  int rc = FillRecord(&copy);
  if (rc == 0) {
    Rec.SortSubfields();
    // LastWriterStatus keeps the writer's own reason, while the return code only says that it
    // refused; RecordReady stores both.
    if ((LastWriterStatus = Rec.ToIso2709(out)) != MARC_OK) {
      Note(RefText(ref ? *ref : TDref{}) + ": record too large - skipped");
      rc = MARC_REFUSED_CODE;
    }
  }
  FreeMemRec(&copy);
  return rc;
}

// Reads a record unless its reference is already in seen. The reference is entered before the
// read, so one that cannot be read is not tried twice either.
bool CFillHun::ReadOnce(const TDref& ref, PMemRec mr, std::set<std::string>& seen) {
  std::string key(reinterpret_cast<const char*>(&ref), sizeof ref);
  if (!seen.insert(key).second) {
    Note(RefText(ref) + ": link met again, skipped");
    return false;
  }
  return Prog && Prog->ReadRecord(mr, &ref) == 0;
}

// Goes down depth first and hands over each child before its own children. A file 48 record with
// two 49 children, each with one 127 part, gives 49, 127, 49, 127 after the 48 itself. The shared
// seen set ends the recursion when links form a circle.
void CFillHun::ExportChildRecords(PMemRec mr, std::set<std::string>& seen) {
  unsigned d = _memrec_file(mr);
  auto walk = [&](unsigned fld, std::initializer_list<unsigned> dfs, bool deep) {
    unsigned n = RepsF(mr, fld);
    for (unsigned i = 0; i < n; i++) {
      TDref ref;
      if (!RefAt(mr, fld, i, &ref)) continue;
      // A link into a file not listed for this walk is passed over without being entered in seen,
      // so another walk can still reach it.
      bool ok = false;
      for (unsigned x : dfs) ok |= ref.RecId.Dfile == x;
      if (!ok) continue;
      TMemRec child;
      if (ReadOnce(ref, &child, seen)) {
        RecordReady(&child);
        if (deep) ExportChildRecords(&child, seen);
      }
      FreeMemRec(&child);
    }
  };
  static const unsigned kTop[9][2] = {{48, 49},   {57, 58},   {96, 97},   {102, 103}, {106, 107},
                                      {108, 109}, {119, 120}, {122, 123}, {130, 129}};
  for (const auto& p : kTop)
    if (d == p[0]) walk(87, {p[1]}, true);
  // The second number is the file of the parts reached through field 115; 0 means that there is no
  // such walk.
  static const unsigned kParts[8][2] = {{49, 127},  {58, 128}, {97, 131},  {103, 0},
                                        {107, 132}, {109, 0},  {120, 136}, {123, 0}};
  for (const auto& p : kParts)
    if (d == p[0]) {
      if (d == 49) walk(169, {49}, true);
      if (p[1]) walk(115, {p[1]}, false);
    }
  if (d == 62) walk(55, {128, 129, 131, 132, 133, 134, 135, 136}, false);
}

// Hands over the requested record, then its children, then the chain of parents, as the options
// ask. All three share one seen set. The result is 0 even if nothing could be read; what came of
// it shows in what RecordReady collected.
int CFillHun::PrepareExportRecord(const TDref* ref) {
  BeginRecord();
  Lang.clear();
  if (!ref || !Prog) return 0;
  std::set<std::string> seen;
  TMemRec rec;
  if (!ReadOnce(*ref, &rec, seen)) {
    FreeMemRec(&rec);
    return 0;
  }
  if (Miszje) {
    static const unsigned kDf[] = {49, 58, 61, 97, 103, 107, 109, 110, 117, 120, 123, 125};
    unsigned d = _memrec_file(&rec);
    bool in = false;
    for (unsigned x : kDf) in |= d == x;
    TDref up;
    // Under Miszje a record with none of the fields 48, 52 and 143 is replaced by the record that
    // its field 89 points to, and the export starts there.
    if (in && !HasF(&rec, 48) && !HasF(&rec, 52) && !HasF(&rec, 143) && RefAt(&rec, 89, 0, &up)) {
      if (!ReadOnce(up, &rec, seen)) {
        FreeMemRec(&rec);
        return 0;
      }
    }
  }
  RecordReady(&rec);
  if (ExportChildren) ExportChildRecords(&rec, seen);
  if (ExportParents) {
    for (;;) {
      // The climb ends at a record of another type, at a file without a case below, at an absent
      // link or at a parent already met. Children of the parents are not exported.
      if (_memrec_rt(&rec) != 53) break;
      unsigned d = _memrec_file(&rec);
      TDref up;
      bool found = false;
      switch (d) {
        case 49:
        case 58:
        case 97:
        case 103:
        case 107:
        case 109:
        case 120:
        // Field 170 is tried first; field 89 counts only if 170 holds no usable reference.
        case 123: found = RefAt(&rec, 170, 0, &up) || RefAt(&rec, 89, 0, &up); break;
        case 129: found = RefAt(&rec, 89, 0, &up) || RefAt(&rec, 116, 0, &up); break;
        case 127:
        case 128:
        case 131:
        case 132:
        case 133:
        case 134:
        case 135:
        case 136: found = RefAt(&rec, 116, 0, &up); break;
      }
      TMemRec parent;
      if (!found || !ReadOnce(up, &parent, seen)) {
        FreeMemRec(&parent);
        break;
      }
      RecordReady(&parent);
      FreeMemRec(&rec);
      // rec takes over the parent's content, so parent is not freed on this path; the next round
      // or the final FreeMemRec does it.
      rec = parent;
    }
  }
  FreeMemRec(&rec);
  return 0;
}

// Sorts each result into one of two lists: finished texts, or skipped records with their reference
// and code. A refusal does not stop the walk over the related records.
void CClientFillHun::RecordReady(PMemRec mr) {
  std::string text;
  int rc = FillMarcRecord(text, mr);
  if (rc == 0) {
    Texts.push_back(text);
    return;
  }
  TMarcSkipped s;
  std::memset(&s.ref, 0, sizeof s.ref);
  if (const TDref* r = mr ? _memrec_dref(mr) : nullptr) s.ref = *r;
  s.code = rc;
  // The writer's status says something about this record only if the writer was the one to refuse
  // it.
  s.why = rc == MARC_REFUSED_CODE ? LastWriterStatus : MARC_OK;
  Skipped.push_back(s);
}

std::string MarcSkippedReason(const TMarcSkipped& s) {
  // Has to come before the general test for the same code, which would otherwise call a malformed
  // record too large.
  if (s.code == MARC_REFUSED_CODE && s.why == MARC_ERR_MALFORMED)
    return "a rekord nem írható ISO 2709 formában "
           "(címke 999 fölött vagy elválasztó bájt a szövegben)";
  if (s.code == MARC_REFUSED_CODE)
    return "a rekord túl nagy az ISO 2709 formához (mező 9999, rekord 99999 bájt fölött)";
  if (s.code == IMP_ERR_EMPTY_REC) return "a rekordnak nincs MARC mezője";
  return "a MARC rekord nem készült el";
}

// Runs one export and turns exceptions into return codes. Records that could not be made do not
// make the call fail: they go to the log and to skipped, and the result is still 0. A file
// rejected by pred also gives 0, with out empty.
int ExportRecordHunMarc(std::vector<std::string>& out, IHmProg* client, const TDref* ref,
                        TCodePage cp, uint32_t options, bool (*pred)(int),
                        const std::function<void(const std::string&)>& log,
                        std::vector<TMarcSkipped>* skipped) {
  out.clear();
  if (skipped) skipped->clear();
  if (!ref || IsNullDref(ref)) return errOther;
  std::string rt = RefText(*ref);
  if (!DbaseInfo) return IMP_ERR_MEMORY;
  auto say = [&](const std::string& s) {
    // log may be empty, and calling an empty std::function throws.
    if (log) log(s);
  };
  int df = ref->RecId.Dfile;
  if (pred && !pred(df)) {
    say(rt + ": IS_HUNMARK(" + std::to_string(df) + ") returned false");
    return 0;
  }
  try {
    CClientFillHun fill(client);
    fill.Log = log;
    fill.SetOptions(cp, options, client);
    int rc = fill.PrepareExportRecord(ref);
    if (rc != 0) {
      say(rt + ": unexpected error (" + std::to_string(rc) + ")");
      return rc;
    }
    // Copied only after the whole walk has succeeded, so an exception on the way leaves out empty
    // and not half filled.
    out = fill.Texts;
    for (const TMarcSkipped& k : fill.Skipped) {
      if (k.code != MARC_REFUSED_CODE)  // the filler logged the writer's refusals itself
        say(RefText(k.ref) + ": no MARC record (" + std::to_string(k.code) + ")");
    }
    if (skipped) *skipped = fill.Skipped;
    return 0;
  } catch (const varkona_exception& e) {
    say(rt + ": " + e.what());
    return int(e.Code());
  } catch (const std::exception&) {
    say(rt + ": std::exception occured");
    return IMP_ERR_MEMORY;
  }
}

int ExportRecordHunMarcText(std::string& out, IHmProg* client, const TDref* ref, TCodePage cp,
                            uint32_t options, bool (*pred)(int)) {
  out.clear();
  std::vector<std::string> v;
  int rc = ExportRecordHunMarc(v, client, ref, cp, options, pred);
  // Takes the first finished record: the requested one, or the one Miszje put in its place, unless
  // that was refused and a related record came first. The others are dropped.
  if (!v.empty()) out = v[0];
  return rc;
}
