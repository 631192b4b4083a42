// The MARC record analyser (see marcanalyser.h): one run, the leader and code-page steps, the
// field checks against the tag tables, the content rules, ISBN/ISSN and the authorship classes.
//
// Texts of the record are in its exchange code page; the checks compare ASCII punctuation,
// digits and codes only, and convert a text into the own set where a coded value is looked up.
#include "marcanalyser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "marccharset.h"
#include "marcrecord.h"
#include "qvunicode.h"

// ---- Object ----------------------------------------------------------------------------------------
CMarcAnalyser::CMarcAnalyser(const CMarcAnalyser& o)
    : cpAnsel(o.cpAnsel),
      cpUtf8(o.cpUtf8),
      cpIso(o.cpIso),
      cp852(o.cp852),
      hostItem(o.hostItem),
      commonRecord(o.commonRecord),
      titleMainEntry(o.titleMainEntry),
      count740(o.count740),
      maxLinkNumber(o.maxLinkNumber),
      prevCodePage(o.prevCodePage),
      record(o.record),
      infoLines(o.infoLines) {}

CMarcAnalyser& CMarcAnalyser::operator=(const CMarcAnalyser& o) {
  if (this == &o) return *this;
  cpAnsel = o.cpAnsel;
  cpUtf8 = o.cpUtf8;
  cpIso = o.cpIso;
  cp852 = o.cp852;
  hostItem = o.hostItem;
  commonRecord = o.commonRecord;
  titleMainEntry = o.titleMainEntry;
  count740 = o.count740;
  maxLinkNumber = o.maxLinkNumber;
  prevCodePage = o.prevCodePage;
  if (record && o.record && record != o.record) *record = *o.record;  // the record assignment
  infoLines = o.infoLines;
  return *this;
}

const char* MarcCodePageName(int cp) {
  static const char* const names[8] = {"ismeretlen", "CWI",   "ISO2", "852",
                                       "UTF8",       "Ansel", "Auto", "nincs"};
  if (cp < 0) return "SetNincs";
  return cp < 8 ? names[cp] : "ismeretlen";
}

namespace {
typedef std::vector<TMarcField> Occs;

const Occs* OccsOf(const CHunMarcRecord& r, unsigned tag) {
  const Occs* o = r.Find(tag);
  return o && !o->empty() ? o : nullptr;
}
bool HasSub(const TMarcField& f, char code) {
  for (const TMarcSubfield& s : f.subfields)
    if (s.code == code) return true;
  return false;
}
const std::string* FirstSub(const TMarcField& f, char code) {
  for (const TMarcSubfield& s : f.subfields)
    if (s.code == code) return &s.text;
  return nullptr;
}
char At(const std::string& s, size_t i) { return i < s.size() ? s[i] : '\0'; }
bool InList(const char* list, char c) { return c != 0 && std::strchr(list, c) != nullptr; }
bool EqualNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
// strtol of a text, bounded to int.
int ToInt(const std::string& s) {
  errno = 0;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}
bool IsAuthorityType(unsigned t) {
  return t == 50 || t == 52 || t == 53 || t == 54 || t == 55 || t == 67 || t == 94 || t == 100;
}
bool IsLeaderAuthorityType(unsigned t) {
  return t == 50 || t == 52 || t == 53 || t == 67 || t == 94 || t == 100;
}
bool IsCommonType(unsigned t) {
  return t == 48 || t == 57 || t == 96 || t == 102 || t == 106 || t == 108 || t == 116 ||
         t == 119 || t == 122 || t == 130;
}
bool LanguageKnown(const std::string& code3) {
  for (unsigned i = 0; i < g_marcLanguageCount; ++i)
    if (code3.compare(0, 3, g_marcLanguages[i].code, 3) == 0 && code3.size() >= 3) return true;
  return false;
}
}  // namespace

const TMarcTagDef* CMarcAnalyser::ActiveTable(unsigned* count) const {
  return MarcTagTable(record->flavour == 2 ? MARC_TABLE_21 : MARC_TABLE_HUN, count);
}

// ---- The run -----------------------------------------------------------------------------------------
int CMarcAnalyser::AnalyseWithOptions(unsigned type, TMarcAnalyseOptions& o) {
  o.result = AnalyseRecord(type, &o.parallelTitle, &o.codePage, &o.addedEntryKind, &o.links,
                           &o.noHost, o.statistics);
  return o.result;
}

namespace {
struct AuthorityKind {
  unsigned type;
  const char* name;
  int cell;
};
const AuthorityKind kAuthorityKinds[] = {
    {53, "Alkotó", 44},   {52, "Testület", 45},  {94, "Rendezvény", 46},  {50, "Mű", 47},
    {67, "Földrajz", 48}, {55, "Tezaurusz", 49}, {100, "Köztaurusz", 50}, {54, "ETO", 51},
};
}  // namespace

int CMarcAnalyser::AnalyseRecord(unsigned type, int* parallel, int* codePage, int* kind,
                                 std::vector<std::string>* links, int* noHost, int* statistics) {
  CHunMarcRecord& rec = *record;
  if (type == 255) {
    AddMessage(33);
    return 0;
  }
  cpAnsel = cpUtf8 = cpIso = cp852 = 0;
  count740 = 0;
  maxLinkNumber = 0;
  DescribeLeader(type);
  int detected;
  const bool authority = IsAuthorityType(type);
  if (authority) {
    for (const AuthorityKind& k : kAuthorityKinds) {
      if (k.type != type) continue;
      AddMessage(14, {MText(k.name)});
      if (statistics) ++statistics[k.cell];
    }
    detected = type == 54 ? int(AnalyseUdcRecord()) : int(kkANSEL);
  } else {
    if (statistics) ++statistics[52];
    detected = int(CheckFields(links));
  }
  int inForce = detected;
  if (codePage) {
    int c = *codePage;
    if (c == detected || c <= 0) {
      inForce = c;
    } else if (c <= 5) {
      AddMessage(71, {MText(MarcCodePageName(c)), MText(MarcCodePageName(detected))});
      inForce = c;
    } else if (c == 6) {
      inForce = detected;
    } else {
      inForce = c;
    }
    *codePage = inForce;
  }
  rec.codePage = TCodePage(inForce);
  if (authority) return 13;

  hostItem = CheckHostItem(type, links, &commonRecord);
  DescribeRecordKind(type, statistics);
  CheckNameForms();
  CheckResponsibility();
  CheckSubfieldA();
  if (OccsOf(rec, 243) && !HasAuthorEntry(100)) AddMessage(70);
  CheckNonfiling();
  CheckStandardNumbers();
  CheckLibraryCode(850);
  CheckLibraryCode(852);
  CheckCodedSubfields(TCodePage(inForce));
  CheckDigitSubfields();
  CheckSubjectSource();
  if (type != 51) {
    if (OccsOf(rec, 760)) AddMessage(103, {MNum(760)});
    if (OccsOf(rec, 762)) AddMessage(103, {MNum(762)});
  }
  for (unsigned tag :
       {760u, 761u, 762u, 765u, 767u, 770u, 772u, 773u, 774u, 775u, 780u, 785u, 787u}) {
    const Occs* o = OccsOf(rec, tag);
    if (o && HasSub((*o)[0], 'w') && rec.leader[LDR_LINKED] != 'r')
      AddMessage(102, {MNum(int32_t(tag))});
  }
  const int k = ClassifyAddedEntries();
  if (kind) *kind = k;
  const int par = HasParallelTitle();
  if (parallel) *parallel = par;
  if (noHost) *noHost = hostItem == 0;

  // Authorship classification.
  titleMainEntry = CheckEntryGroup(245, 1, '0', false);
  CheckEntryGroup(700, 6, '1', true);
  if (type == 51) return 12;
  const bool has1xx = HasAuthorEntry(100) != 0;
  int cls, t;
  if (!OccsOf(rec, 740)) {
    CheckEntryGroup(730, 5, '0', true);
    if (!has1xx) {
      CheckEntryGroup(245, 1, '0', true);
      if (HasAuthorEntry(700)) CheckEntryGroup(700, 2, '1', true);
      cls = 3;
    } else {
      CheckEntryGroup(245, 1, '1', true);
      cls = HasAuthorEntry(700) ? 2 : 1;
    }
    t = 0;
  } else if (HasAuthorEntry(700) && (k == 1 || k == 2)) {
    if (has1xx || titleMainEntry == 0) {
      CheckEntryGroup(245, 1, '1', true);
      if (k == 1) CheckEntryGroup(700, 2, '1', true);
      cls = 9;
      t = 1;
      CheckEntryGroup(730, 2, '1', true);
      CheckEntryGroup(740, 2, '1', true);
    } else {
      cls = 5;
      t = 0;
      CheckEntryGroup(245, 1, '0', true);
      CheckEntryGroup(700, 2, '2', true);
      CheckEntryGroup(730, 2, '2', true);
      CheckEntryGroup(740, 2, '2', true);
    }
  } else {
    CheckEntryGroup(245, 1, has1xx ? '1' : '0', true);
    if (CheckEntryGroup(740, 2, '1', false) == 1) {
      cls = has1xx ? 8 : 11;
      t = 1;
      CheckEntryGroup(730, 2, '1', true);
    } else {
      cls = has1xx ? 4 : 7;
      t = 0;
      CheckEntryGroup(730, 2, '2', true);
      CheckEntryGroup(740, 2, '2', true);
    }
  }
  CheckLinkNumbers(cls);
  if (count740 != 0 && maxLinkNumber > count740 + t)
    AddMessage(56, {MNum(maxLinkNumber), MNum(count740)});
  const char* form = "";
  const char* word = "";
  switch (cls) {
    case 1:
      form = "egy mű %s szerzőtől";
      word = "egy";
      break;
    case 2:
      form = "egy mű %s szerzőtől";
      word = "több";
      break;
    case 3:
      form = "egy mű %s szerzőtől";
      word = "ismeretlen";
      break;
    case 4:
      form = "közös főcímes %s gyűjtemény";
      word = "szerzői";
      break;
    case 5:
      form = "közös főcímes %s gyűjtemény";
      word = "vegyes";
      break;
    case 7:
      form = "közös főcímes %s gyűjtemény";
      word = "ismeretlen szerzőjű";
      break;
    case 8:
      form = "közös főcím nélküli %s gyűjtemény";
      word = "szerzői";
      break;
    case 9:
      form = "közös főcím nélküli %s gyűjtemény";
      word = "vegyes";
      break;
    case 11:
      form = "közös főcím nélküli %s gyűjtemény";
      word = "ismeretlen szerzőjű";
      break;
  }
  AddMessage(27, {MText(par ? "párhuzamos címes - " : ""), MText(k > 1 ? "társszerzős - " : ""),
                  MText(FormatMarcText(form, {MText(word)}))});
  return cls;
}

// ---- Leader, record kind, code page ------------------------------------------------------------------
namespace {
const char kStatusSet[] = "acdnp";
const char* const kStatusNames[] = {"előzetes", "javított", "törölt", "új", "előzetes CIP"};
const char kTypeSet[] = "z0abcdefgijklmnopr";
const char* const kTypeNames[] = {
    "besorolási rekord",        "ETO rekord",        "nyomtatott nyelvi",
    "kéziratos nyelvi",         "nyomtatott zenemű", "kéziratos zenemű",
    "nyomtatott térkép",        "kéziratos térkép",  "audiovizuális",
    "nem zenei hangzó",         "zenei hangzó",      "két-dimenziós ábrázálások",
    "számítógépes anyag",       "multimédia",        "különleges oktató anyag",
    "vegyes dokumentum csomag", "vegyes anyag",      "három-dimenziós alkotások"};
const char kLevelSet[] = " 0abcdms";
const char* const kLevelNames[] = {"besorolási rekord",
                                   "ETO",
                                   "analitikus, monografikusé",
                                   "analitikus, időszakié",
                                   "gyűjteményes",
                                   "alárendelt (kötet)",
                                   "monografikus",
                                   "összefoglaló (időszaki)"};
const char kUnknownName[] = "-- ismeretlen --";

// Position of c in set, -1 when absent (a NUL is never found).
int SetPos(const char* set, char c) {
  const char* p = c ? std::strchr(set, c) : nullptr;
  return p ? int(p - set) : -1;
}
bool Accepted(const char* set, char c) {
  return static_cast<unsigned char>(c) > 31 && SetPos(set, c) >= 0;
}
}  // namespace

void CMarcAnalyser::DescribeLeader(unsigned type) {
  const char* l = record->leader;
  const char st = l[5], ty = l[6], lv = l[7];
  const bool la = IsLeaderAuthorityType(type);
  const char* stName =
      Accepted(kStatusSet, st) ? kStatusNames[SetPos(kStatusSet, st)] : kUnknownName;
  if (!Accepted(kStatusSet, st)) AddMessage(164);
  const char* tyName = kUnknownName;
  if (!Accepted(kTypeSet, ty) || (la && ty != 'z'))
    AddMessage(165);
  else
    tyName = kTypeNames[SetPos(kTypeSet, ty)];
  const char* lvName = kUnknownName;
  if (!Accepted(kLevelSet, lv) || (la && lv != ' '))
    AddMessage(166);
  else
    lvName = kLevelNames[SetPos(kLevelSet, lv)];
  infoLines.clear();
  auto shown = [](char c) { return c ? c : ' '; };
  infoLines.push_back(
      FormatMarcText("Rekord állapota: '%c' %s", {MChar(shown(st)), MText(stName)}));
  infoLines.push_back(
      FormatMarcText("Dokumentum jellege: '%c' %s", {MChar(shown(ty)), MText(tyName)}));
  const std::string from6(l + 6, 18), from10(l + 10, 14), from20(l + 20, 4);
  if (la) {
    if (std::memcmp(l + 6, "z   ", 4) != 0) AddMessage(86, {MText(from6)});
    if (st != 'n') AddMessage(83, {MChar(st)});
  } else {
    infoLines.push_back(
        FormatMarcText("Bibliográfia szint: '%c' %s", {MChar(shown(lv)), MText(lvName)}));
    if (type == 54) return;
    if (ty && SetPos(kTypeSet, ty) < 0) AddMessage(84, {MChar(ty)});
    if (lv && SetPos(kLevelSet, lv) < 0) AddMessage(85, {MChar(lv)});
    if (type == 51 && lv != 's') AddMessage(100);
    if (st && SetPos(kStatusSet, st) < 0) AddMessage(83, {MChar(st)});
  }
  if (l[10] != '2' || l[11] != '2') AddMessage(87, {MText(from10)});
  if (std::memcmp(l + 20, "4500", 4) != 0) AddMessage(73, {MText(from20)});
}

std::string CMarcAnalyser::DescribeRecordType(int type, std::string* kindName,
                                              std::string* levelName, std::string* third,
                                              int* levelIndex, int* kindIndex) {
  const unsigned t = type < 0 ? record->marcType : unsigned(type);
  static const struct {
    const char* name;
    unsigned types[4];
  } kinds[] = {{"könyv", {48, 49, 127}},     {"audiovizuális", {57, 58, 128}},
               {"disszertáció", {102, 103}}, {"időszaki", {61, 62, 129, 130}},
               {"térkép", {96, 97, 131}},    {"kézirat", {122, 123}},
               {"kotta", {106, 107, 132}},   {"kutatási jelentés", {108, 109}},
               {"program", {119, 120, 136}}, {"sorozat", {51}}};
  int k = 10;
  const char* kn = "ismeretlen típusú";
  for (int i = 0; i < 10 && k == 10; ++i)
    for (unsigned x : kinds[i].types)
      if (x && x == t) {
        k = i;
        kn = kinds[i].name;
      }
  int lvl = 3;
  const char* ln = "ismeretlen bibl. szintű";
  switch (t) {
    case 48:
    case 57:
    case 96:
    case 102:
    case 106:
    case 108:
    case 116:
    case 119:
    case 122:
      lvl = 0;
      ln = "közös";
      break;
    case 130:
      lvl = 0;
      ln = "analitika közös";
      break;
    case 49:
    case 58:
    case 61:
    case 62:
    case 97:
    case 103:
    case 107:
    case 109:
    case 110:
    case 117:
    case 120:
    case 123:
    case 125:
      lvl = 1;
      ln = "kötet";
      break;
    case 127:
    case 128:
    case 129:
    case 131:
    case 132:
    case 136:
      lvl = 2;
      ln = "analitika";
      break;
    case 51:
      lvl = 3;
      ln = "";
      break;
    default: break;
  }
  std::string th;
  if (lvl == 1 && CheckHostItem(record->marcType, nullptr, nullptr) != 0)
    th = " - többkötetes kötete";
  if (kindName) *kindName = kn;
  if (levelName) *levelName = ln;
  if (third) *third = th;
  if (levelIndex) *levelIndex = lvl;
  if (kindIndex) *kindIndex = k;
  return std::string(kn) + " " + ln + " rekord " + th;
}

void CMarcAnalyser::DescribeRecordKind(unsigned type, int* statistics) {
  std::string kn, ln, th;
  int l = 0, k = 0;
  DescribeRecordType(int(type), &kn, &ln, &th, &l, &k);
  if (statistics) ++statistics[l * 11 + k];
  AddMessage(15, {MText(kn), MText(ln), MText(th)});
}

void CMarcAnalyser::CountCodePageLetters(const std::string& text) {
  if (text.find("\xE4"
                "A") != std::string::npos) {
    cpAnsel = cpUtf8 = cpIso = cp852 = -1;
    return;
  }
  std::string scratch;
  auto add = [](int& counter, int n) {
    if (n == -1)
      counter = -1;
    else if (counter != -1)
      counter += n;
  };
  add(cpAnsel, AnselToInternal(text, scratch));
  add(cpIso, IsoToInternal(text, scratch));
  add(cpUtf8, Utf8ToInternal(text, scratch));
  add(cp852, Cp852ToInternal(text, scratch));
}

TCodePage CMarcAnalyser::DecideCodePage() {
  const int A = cpAnsel, U = cpUtf8, I = cpIso, P = cp852;
  int cand, cnt;
  if (U > 0) {
    cand = kkUTF8;
    cnt = U;
  } else {
    if (A > 0) {
      cand = kkANSEL;
      cnt = A;
    } else {
      cand = kkISO2;
      cnt = 0;
    }
    if (P > cnt) {
      cand = kk852;
      cnt = P;
    }
    if (I > cnt) {
      cand = kkISO2;
      cnt = I;
    }
  }
  if (A == -1 && U == -1 && I == -1 && P == -1) cand = 0;
  if (A == 0 && U == 0 && I == 0 && P == 0) cand = kk852;
  AddMessage(10, {MNum(A), MNum(U), MNum(I), MNum(P)});
  if (P != I || (cand != kkISO2 && cand != kk852)) {
    AddMessage(13, {MText(MarcCodePageName(cand)), MNum(cnt)});
    prevCodePage = cand;
    return TCodePage(cand);
  }
  if (prevCodePage) {
    AddMessage(12, {MText(MarcCodePageName(prevCodePage))});
    return TCodePage(prevCodePage);
  }
  AddMessage(11, {MNum(P)});
  return kkISO2;
}

TCodePage CMarcAnalyser::AnalyseUdcRecord() {
  unsigned n = 0;
  const TMarcTagDef* table = MarcTagTable(MARC_TABLE_UDC, &n);
  CheckMandatoryFields(table, n);
  for (const auto& kv : record->fields) {
    if (kv.second.empty()) continue;
    int d = CheckFieldDefinition(table, n, kv.first, nullptr);
    if (d >= 0) CheckOccurrences(kv.first, table[d], true);
  }
  return DecideCodePage();
}

// ---- Fields against the tag definitions --------------------------------------------------------------
TCodePage CMarcAnalyser::CheckFields(std::vector<std::string>* links) {
  unsigned n = 0;
  const TMarcTagDef* table = ActiveTable(&n);
  CheckMandatoryFields(table, n);
  static const struct {
    unsigned tags[4];
    unsigned count;
    int32_t message;
  } groups[7] = {{{100, 110, 111, 130}, 4, 25},
                 {{130, 240, 243}, 3, 42},
                 {{760, 762}, 2, 43},
                 {{765, 767}, 2, 43},
                 {{770, 772}, 2, 43},
                 {{773, 774}, 2, 43},
                 {{780, 785}, 2, 43}};
  int counts[7] = {};
  for (const auto& kv : record->fields) {
    const unsigned tag = kv.first;
    if (kv.second.empty()) continue;
    int d = CheckFieldDefinition(table, n, tag, links);
    if (d < 0) continue;
    CheckOccurrences(tag, table[d], false);
    const size_t L = kv.second[0].text.size();
    if (tag == 5 && L != 16) AddMessage(115, {MNum(16), MNum(int32_t(L)), MNum(5)});
    if (tag == 7 && L != 22) AddMessage(115, {MNum(22), MNum(int32_t(L)), MNum(7)});
    if (tag == 8) {
      CheckFixedField(8, L);
      if (L != 40) AddMessage(115, {MNum(40), MNum(int32_t(L)), MNum(8)});
    }
    for (int g = 0; g < 7; ++g)
      for (unsigned i = 0; i < groups[g].count; ++i)
        if (groups[g].tags[i] == tag) ++counts[g];
  }
  for (int g = 0; g < 7; ++g) {
    if (counts[g] <= 1) continue;
    std::vector<TMarcMsgParam> p;
    for (unsigned i = 0; i < groups[g].count; ++i) p.push_back(MNum(int32_t(groups[g].tags[i])));
    AddMessage(groups[g].message, p);
  }
  return DecideCodePage();
}

void CMarcAnalyser::CheckMandatoryFields(const TMarcTagDef* table, unsigned count) {
  for (unsigned i = 0; i < count; ++i)
    if ((table[i].flags & MARC_TAG_MANDATORY) && !OccsOf(*record, unsigned(table[i].tag)))
      AddMessage(1, {MNum(table[i].tag)});
}

int CMarcAnalyser::CheckFieldDefinition(const TMarcTagDef* table, unsigned count, unsigned tag,
                                        std::vector<std::string>* links) {
  const Occs* o = OccsOf(*record, tag);
  if (!o) return -1;
  if (tag == 1 && links) links->push_back((*o)[0].text);
  int d = -1;
  for (unsigned i = 0; i < count && d < 0; ++i)
    if (unsigned(table[i].tag) == tag) d = int(i);
  if (d < 0) {
    AddMessage(3, {MNum(int32_t(tag))});
    return -1;
  }
  if (!(table[d].flags & MARC_TAG_REPEATABLE) && o->size() >= 2) {
    bool exempt = false;
    if (tag == 22 || tag == 210 || tag == 222) {
      const Occs* f8 = OccsOf(*record, 8);
      exempt = f8 && (*f8)[0].text.size() > 34 && (*f8)[0].text[34] == '1';
    }
    if (!exempt) AddMessage(2, {MNum(int32_t(tag))});
  }
  if (table[d].flags & MARC_TAG_OBSOLETE) AddMessage(98, {MNum(int32_t(tag))});
  return d;
}

void CMarcAnalyser::CheckOccurrences(unsigned tag, const TMarcTagDef& def, bool udc) {
  const Occs* o = OccsOf(*record, tag);
  if (!o) return;
  if (tag == 740) count740 = int(o->size());
  const bool counted = udc || tag > 8;
  for (size_t k = 0; k < o->size(); ++k) {
    const TMarcField& f = (*o)[k];
    const int32_t i = int32_t(k + 1);
    if (def.ind1 && *def.ind1 && !InList(def.ind1, At(f.text, 0)))
      AddMessage(4, {MChar(At(f.text, 0)), MNum(int32_t(tag)), MNum(i)});
    if (def.ind2 && *def.ind2 && !InList(def.ind2, At(f.text, 1)))
      AddMessage(5, {MChar(At(f.text, 1)), MNum(int32_t(tag)), MNum(i)});
    if (counted && f.subfields.empty()) CountCodePageLetters(f.text);
    std::set<char> seen;
    for (const TMarcSubfield& s : f.subfields) {
      if (counted) CountCodePageLetters(s.text);
      if (!def.codes) continue;  // no constraint on the subfields
      if (seen.count(s.code)) AddMessage(6, {MChar(s.code), MNum(int32_t(tag)), MNum(i)});
      const char* pos = s.code ? std::strchr(def.codes, s.code) : nullptr;
      if (pos) {
        size_t x = size_t(pos - def.codes);
        if (s.code == '8') {
          int v = ToInt(s.text);
          if (v < 1) AddMessage(36, {MNum(v), MNum(int32_t(tag)), MNum(i)});
          if (v > maxLinkNumber) maxLinkNumber = v;
        }
        if (def.obsolete && *def.obsolete && def.obsolete[x] == '1')
          AddMessage(8, {MChar(s.code), MNum(int32_t(tag)), MNum(i)});
        if (def.repeat && def.repeat[x] == '0') seen.insert(s.code);
      } else {
        AddMessage(7, {MChar(s.code), MNum(int32_t(tag)), MNum(i)});
      }
    }
  }
}

void CMarcAnalyser::CheckFixedField(unsigned tag, size_t len) {
  const Occs* o = OccsOf(*record, tag);
  const std::string text = o ? (*o)[0].text : std::string();
  for (size_t p = 0; p < len && p < 40 && p < text.size(); ++p) {
    const char c = text[p];
    bool ok = true;
    auto inList = [c](const char* list) { return c == 0 || std::strchr(list, c) != nullptr; };
    if (p <= 5)
      ok = c >= '0' && c <= '9';
    else if (p == 6)
      ok = inList("cdikmnpqrsu");
    else if (p <= 14)
      ok = (c >= '0' && c <= '9') || c == ' ';
    else if (p == 17)
      ok = c == ' ';
    else if (p == 35) {
      if (!LanguageKnown(text.substr(35, 3)))
        AddMessage(90, {MNum(3), MText(text.substr(35)), MNum(int32_t(tag)), MNum(35)});
    } else if (p == 38)
      ok = inList(" dorsx");
    else if (p == 39)
      ok = inList("01");
    if (!ok) AddMessage(9, {MChar(c), MNum(int32_t(tag)), MNum(int32_t(p + 1))});
  }
}

// ---- Content rules -----------------------------------------------------------------------------------
int CMarcAnalyser::HasParallelTitle() const {
  const Occs* t = OccsOf(*record, 245);
  if (t && HasSub((*t)[0], 'A')) return 1;
  return OccsOf(*record, 741) ? 1 : 0;
}

int CMarcAnalyser::CheckHostItem(unsigned type, std::vector<std::string>* links, int* common) {
  CHunMarcRecord& rec = *record;
  int c = 0;
  if (common) *common = 0;
  if (IsAuthorityType(type)) return 2;
  if (IsCommonType(type)) {
    c = 1;
    if (OccsOf(rec, 852)) AddMessage(16);
  }
  if (common) *common = c;
  unsigned H = 787;
  char V = 'v';
  if (rec.flavour == 2) {
    H = c ? 774 : 773;
    V = 'g';
  }
  const Occs* o = OccsOf(rec, H);
  if (!o) {
    if (links) links->clear();
    if (c) AddMessage(39, {MNum(int32_t(H))});
    return 0;
  }
  unsigned n = 0;
  const TMarcTagDef* table = ActiveTable(&n);
  int d = -1;
  for (unsigned i = 0; i < n && d < 0; ++i)
    if (unsigned(table[i].tag) == H) d = int(i);
  if (d < 0 || !table[d].codes) return 0;
  int volumes = 0, linked = 0;
  size_t k = 1;
  for (;; ++k) {
    const TMarcField* f = k <= o->size() ? &(*o)[k - 1] : nullptr;
    const bool hasV = f && HasSub(*f, V);
    const bool hasW = f && HasSub(*f, 'w');
    if (hasV) ++volumes;
    if (hasW) {
      ++linked;
      if (links) links->push_back(*FirstSub(*f, 'w'));
      continue;
    }
    if (hasV) {
      AddMessage(34, {MNum(int32_t(H)), MNum(int32_t(k))});
      continue;
    }
    bool any = false;
    for (const char* p = table[d].codes; f && *p && !any; ++p) any = HasSub(*f, *p);
    if (!any) break;
    AddMessage(35, {MNum(int32_t(H)), MChar(V), MNum(int32_t(H)), MNum(int32_t(k))});
  }
  const size_t passed = k - 1;
  if ((volumes || linked) && c == 0) {
    if (passed >= 2) AddMessage(37, {MNum(int32_t(H))});
    if (volumes == 0)
      AddMessage(38, {MNum(int32_t(H))});
    else if (volumes > 1)
      AddMessage(72, {MNum(int32_t(H))});
    return 1;
  }
  return 0;
}

void CMarcAnalyser::CheckSubjectSource() {
  static const char* const codes[] = {"internet",  "doktip", "feor", "video", "geo", "ikr",
                                      "isco",      "klte",   "ktt",  "altm",  "mnb", "omikk",
                                      "taxaurusz", "tankv",  "oszk", "oszta", "szte"};
  for (unsigned tag : {650u, 655u}) {
    const Occs* o = OccsOf(*record, tag);
    for (size_t k = 0; o && k < o->size(); ++k) {
      const TMarcField& f = (*o)[k];
      const int32_t i = int32_t(k + 1);
      const std::string* s2 = FirstSub(f, '2');
      if (HasSub(f, 'a') && s2) {
        bool known = false;
        for (const char* c : codes) known |= EqualNoCase(*s2, c);
        if (!known) AddMessage(114, {MText(*s2), MNum(int32_t(tag)), MNum(i)});
        if (At(f.text, 1) != '7') AddMessage(112, {MNum(int32_t(tag)), MNum(i)});
      }
      if (!s2 && At(f.text, 1) == '7') AddMessage(113, {MNum(int32_t(tag)), MNum(i)});
    }
  }
}

void CMarcAnalyser::CheckLibraryCode(unsigned tag) {
  static const char* const codes[] = {"Bcs1", "B503", "B12", "B11",  "D1",  "B2",   "B10", "Szl1",
                                      "Gy1",  "B9",   "B3",  "M1",   "B8",  "B14",  "B7",  "B1",
                                      "P1",   "B13",  "Sz1", "G1",   "Sz4", "Szo1", "H1",  "B1700",
                                      "St1",  "B419", "M2",  "B646", "S1",  "Szk1", "D10", "B1091"};
  const Occs* o = OccsOf(*record, tag);
  for (size_t k = 0; o && k < o->size(); ++k) {
    const std::string* a = FirstSub((*o)[k], 'a');
    if (!a) break;
    bool known = false;
    for (const char* c : codes) known |= EqualNoCase(*a, c);
    if (!known) AddMessage(101, {MText(*a), MNum(int32_t(tag)), MNum(int32_t(k + 1))});
  }
}

void CMarcAnalyser::CheckDigitSubfields() {
  static const struct {
    unsigned tag;
    char code;
  } pairs[] = {{110, 'n'}, {610, 'n'}, {710, 'n'}, {250, 'a'}, {787, 'v'},
               {440, 'v'}, {490, 'v'}, {260, 'c'}, {300, 'a'}, {300, 'c'}};
  for (const auto& pr : pairs) {
    const Occs* o = OccsOf(*record, pr.tag);
    for (size_t k = 0; o && k < o->size(); ++k) {
      int32_t j = 0;
      for (const TMarcSubfield& s : (*o)[k].subfields) {
        if (s.code != pr.code) continue;
        ++j;
        if (s.text.find_first_of("0123456789") == std::string::npos)
          AddMessage(104, {MNum(int32_t(pr.tag)), MNum(int32_t(k + 1)), MChar(pr.code), MNum(j)});
      }
    }
  }
}

void CMarcAnalyser::CheckCodedSubfields(TCodePage cp) {
  for (unsigned tag : {20u, 22u, 35u, 41u, 72u, 245u, 852u}) CheckCodedSubfield(tag, cp);
}

void CMarcAnalyser::CheckCodedSubfield(unsigned tag, TCodePage cp) {
  const Occs* o = OccsOf(*record, tag);
  if (!o) return;
  const TMarcField& f = (*o)[0];
  std::string codes;
  if (tag == 20 || tag == 22 || tag == 35) {
    codes = "j";
  } else if (tag == 41) {
    unsigned n = 0;
    const TMarcTagDef* table = ActiveTable(&n);
    for (unsigned i = 0; i < n; ++i)
      if (table[i].tag == 41 && table[i].codes) codes = table[i].codes;
  } else if (tag == 72) {
    codes = "a";
  } else if (tag == 245) {
    codes = "h";
  } else if (tag == 852) {
    codes = "2k";
  }
  for (char code : codes) {
    const std::string* text = FirstSub(f, code);
    if (!text) continue;
    if (tag == 41) {
      for (size_t g = 0; g + 3 <= text->size(); g += 3)
        if (!LanguageKnown(text->substr(g, 3)))
          AddMessage(81, {MNum(3), MText(text->substr(g)), MNum(41), MChar(code)});
    } else if (tag == 72) {
      for (size_t w = 0; w < text->size(); ++w)
        if (!InList("ABCDEFGHJKLMNPQRSTUVWXYZ1234567", (*text)[w]))
          AddMessage(82, {MChar((*text)[w]), MNum(72), MNum(int32_t(w + 1))});
    } else {
      const unsigned row = tag == 245 ? 1 : tag == 852 ? (code == '2' ? 2 : 4) : 0;
      std::string own = *text;
      if (cp != kkAUTO && cp != kkISO2 && cp != kk852 && cp != kkUTF8 && cp != kkANSEL)
        ConvertMarcCharset(kkCWI, kkINVALID, own);  // through Unicode and back to CWI
      else
        ConvertMarcCharset(cp, kkINVALID, own);  // into the own set
      if (CodedValueOfText(&own[0], row) < 0 || own.empty())
        AddMessage(80, {MText(*text), MNum(int32_t(tag)), MChar(code)});
    }
  }
}

void CMarcAnalyser::CheckSubfieldA() {
  static const unsigned tags[] = {100, 110, 111, 130, 210, 222, 240, 243, 245, 440, 600,
                                  610, 611, 630, 650, 651, 653, 655, 700, 710, 711, 730,
                                  740, 741, 742, 743, 744, 745, 746, 747, 748, 749};
  const Occs* f787 = OccsOf(*record, 787);
  for (unsigned tag : tags) {
    const Occs* o = OccsOf(*record, tag);
    for (size_t k = 0; o && k < o->size(); ++k) {
      if (tag == 245 && f787 && k < f787->size() && HasSub((*f787)[k], 'v')) continue;
      if (!HasSub((*o)[k], 'a')) AddMessage(69, {MNum(int32_t(tag)), MNum(int32_t(k + 1))});
    }
  }
}

void CMarcAnalyser::CheckNameForms() {
  if (record->flavour == 2) return;
  for (unsigned tag : {100u, 600u, 700u}) {
    const Occs* o = OccsOf(*record, tag);
    for (size_t k = 0; o && k < o->size(); ++k) {
      const std::string* a = FirstSub((*o)[k], 'a');
      if (!a) continue;
      const bool sep = a->find_first_of(" -") != std::string::npos;
      const char ind1 = At((*o)[k].text, 0);
      if (sep && a->find(',') == std::string::npos && ind1 == '1')
        AddMessage(49, {MNum(int32_t(tag)), MNum(int32_t(k + 1))});
      if (!sep && ind1 == '2') AddMessage(50, {MNum(int32_t(tag)), MNum(int32_t(k + 1))});
    }
  }
}

void CMarcAnalyser::CheckResponsibility() {
  static const struct {
    unsigned tag;
    char first, second;
    int32_t message;
  } rows[] = {{110, 'a', 'b', 54}, {610, 'a', 'b', 54}, {710, 'a', 'b', 54}, {111, 'a', 'b', 54},
              {611, 'a', 'b', 54}, {711, 'a', 'b', 54}, {245, 'c', 'e', 53}};
  for (const auto& r : rows) {
    const Occs* o = OccsOf(*record, r.tag);
    for (size_t k = 0; o && k < o->size(); ++k) {
      const bool h1 = HasSub((*o)[k], r.first), h2 = HasSub((*o)[k], r.second);
      if (h2 && !h1) AddMessage(r.message, {MNum(int32_t(r.tag)), MNum(int32_t(k + 1))});
      if (!h1 && !h2) break;
    }
  }
}

void CMarcAnalyser::CheckNonfiling() {
  static const struct {
    unsigned tag;
    int ind;
  } titles[] = {{130, 0}, {222, 1}, {240, 1}, {245, 1}, {440, 1}, {630, 0},
                {730, 0}, {740, 0}, {741, 0}, {742, 0}, {743, 0}, {744, 0},
                {745, 0}, {746, 0}, {747, 0}, {748, 0}, {749, 0}};
  static const char S1[] = "\"'-;[(!)] ";
  static const char S2[] = "\"'-;[(! ";
  static const char* const words[] = {"cele ", "eine ", "einen ", "with "};
  for (const auto& tt : titles) {
    const Occs* o = OccsOf(*record, tt.tag);
    for (size_t k = 0; o && k < o->size(); ++k) {
      const std::string* ap = FirstSub((*o)[k], 'a');
      if (!ap) continue;
      const std::string& a = *ap;
      const int32_t i = int32_t(k + 1);
      const char c = At((*o)[k].text, size_t(tt.ind));
      if (c < '0' || c > '9') {
        AddMessage(105, {MNum(int32_t(tt.tag)), MNum(i)});
        continue;
      }
      const int n = c - '0';
      if (n == 0) continue;
      // Positions past the end of the text count as its end, which counts as an S1 character.
      auto isS1 = [&](size_t p) { return p >= a.size() || InList(S1, a[p]); };
      if (isS1(size_t(n - 1)) && !isS1(size_t(n))) continue;
      size_t j = 0;
      while (j < a.size()) {
        const unsigned char ch = static_cast<unsigned char>(a[j]);
        if (!((ch >= 0x01 && ch <= 0x2F) || (ch >= 0x3A && ch <= 0x40) ||
              (ch >= 0x5B && ch <= 0x60)))
          break;
        ++j;
      }
      const int r = n - int(j);
      if (r == 0) continue;
      if (r < 0) {
        AddMessage(51, {MNum(n), MNum(int32_t(tt.tag)), MNum(i)});
        continue;
      }
      bool fits = false;
      for (size_t d = 0; d <= 4 && j + d < a.size(); ++d) {
        if (!InList(S2, a[j + d])) continue;
        size_t L = d + 1 + j;
        for (size_t q = j + d + 1; q < a.size() && InList(S1, a[q]); ++q) ++L;
        fits = L == size_t(n);
        break;
      }
      if (fits) continue;
      bool word = false;
      for (const char* w : words) {
        size_t wl = std::strlen(w);
        word |= a.size() - j >= wl && EqualNoCase(a.substr(j, wl), w);
      }
      if (word) continue;
      AddMessage(52, {MNum(n), MNum(int32_t(tt.tag)), MNum(i)});
    }
  }
}

// ---- ISBN and ISSN -----------------------------------------------------------------------------------
void CMarcAnalyser::CheckStandardNumbers() {
  CheckIsbnIssn(20, 'a', true);
  CheckIsbnIssn(22, 'a', false);
  CheckIsbnIssn(440, 'x', false);
  CheckIsbnIssn(490, 'x', false);
  CheckIsbnIssn(761, 'x', false);
  CheckIsbnIssn(761, 'z', false);
}

void CMarcAnalyser::CheckIsbnIssn(unsigned tag, char code, bool isbn) {
  const Occs* o = OccsOf(*record, tag);
  for (size_t k = 0; o && k < o->size(); ++k) {
    int32_t j = 0;
    for (const TMarcSubfield& sf : (*o)[k].subfields) {
      if (sf.code != code) continue;
      ++j;
      const int32_t i = int32_t(k + 1);
      std::string s = sf.text;
      const char* prefix = isbn ? "ISBN " : "ISSN ";
      if (s.compare(0, 5, prefix) == 0) s.erase(0, 5);
      size_t end = s.size();
      if (tag == 20 || tag == 22) {
        size_t q = s.find(" (");
        if (q != std::string::npos && s.find(')', q + 2) != std::string::npos) end = q;
      }
      int n = 0, w = 10, W10 = 0, W13 = 0, xIndex = -1;
      char last = 0;
      for (size_t p = 0; p < end; ++p) {
        const char ch = s[p];
        if (!InList(" -0123456789X", ch))
          AddMessage(88, {MChar(ch), MNum(int32_t(tag)), MNum(i), MChar(code), MNum(j)});
        if (isbn && InList("0123456789X", ch)) {
          if (ch == 'X') xIndex = n;
          if (ch != 'X') {
            const int dgt = ch - '0';
            if (n <= 8) W10 += dgt * w--;
            if (n <= 11) W13 += n % 2 == 0 ? dgt : 3 * dgt;
          }
          ++n;
        }
        last = ch;
      }
      if (!isbn) continue;
      char correct = 0;
      if (n == 10) {
        if (xIndex == 9) xIndex = -1;
        const int r = W10 % 11;
        correct = r == 0 ? '0' : r == 1 ? 'X' : char('0' + 11 - r);
      } else if (n == 13) {
        if (xIndex == 12) xIndex = -1;
        const int r = W13 % 10;
        correct = r == 0 ? '0' : char('0' + 10 - r);
      }
      if (n == 10 || n == 13) {
        if (last != correct)
          AddMessage(
              89, {MChar(last), MNum(int32_t(tag)), MNum(i), MChar(code), MNum(j), MChar(correct)});
      } else {
        AddMessage(96, {MNum(n), MNum(int32_t(tag)), MNum(i), MChar(code), MNum(j)});
      }
      if (xIndex >= 0) AddMessage(97, {MNum(int32_t(tag)), MNum(i), MChar(code), MNum(j)});
    }
  }
}

// ---- Authorship and collection classes ---------------------------------------------------------------
namespace {
bool Contributor(const TMarcField& f) { return HasSub(f, '4') || HasSub(f, 'x'); }
const char* EntryName(char e) { return e == '0' ? "fő" : e == '1' ? "mellék" : "analitikus "; }
}  // namespace

int CMarcAnalyser::HasAuthorEntry(unsigned base) const {
  if (base == 100)
    return OccsOf(*record, 100) || OccsOf(*record, 110) || OccsOf(*record, 111) ? 1 : 0;
  for (unsigned tag : {700u, 710u, 711u}) {
    const Occs* o = OccsOf(*record, tag);
    for (size_t k = 0; o && k < o->size(); ++k) {
      if (!HasSub((*o)[k], 'a')) break;
      if (!Contributor((*o)[k])) return 1;
    }
  }
  return 0;
}

int CMarcAnalyser::ClassifyAddedEntries() {
  int total = 0, main = 0, linked = 0;
  const bool has1xx = HasAuthorEntry(100) != 0;
  const bool has740 = OccsOf(*record, 740) != nullptr;
  for (unsigned tag : {700u, 710u, 711u}) {
    const Occs* o = OccsOf(*record, tag);
    for (size_t k = 0; o && k < o->size(); ++k) {
      const TMarcField& f = (*o)[k];
      if (Contributor(f)) continue;
      ++total;
      const int32_t i = int32_t(k + 1);
      if (At(f.text, 1) == '0') {
        if (const std::string* s8 = FirstSub(f, '8')) {
          ++linked;
          if (ToInt(*s8) > 1)
            AddMessage(41, {MNum(int32_t(tag)), MNum(i)});
          else
            ++main;
        } else {
          ++main;
        }
        if (!has1xx) AddMessage(66, {MNum(int32_t(tag)), MNum(i)});
      } else if (has1xx && !has740) {
        AddMessage(57, {MNum(int32_t(tag)), MNum(i)});
      }
    }
  }
  if (total == 0) return 0;
  if (main == 0) return 1;
  if (main == total) return linked == total ? 5 : 3;
  return linked > 0 ? 4 : 2;
}

// The check of an entry group, as a state table:
//   WALK      for each present tag of the group, its occurrences (mode 1: the first only):
//               match          -> mode 1: RESULT 1; else go on
//               mode 2 no match -> EVALUATE with the mismatch flag set
//             end of the walk   -> mode 2 with a match: RESULT 1; else EVALUATE (mismatch = mode 2)
//             mode 5, a tag present -> EVALUATE
//   EVALUATE  mode 6 and every contributor matched -> 1; report off -> 0;
//             found: messages 22/24 (mode 1 / mismatch), 99 (mode 5), 48 (mode 6, title main entry)
//             none found: modes 5, 6 -> 1; else message 21 for the group's last tag (245 only
//             without a host item; 730 with the mismatch flag: nothing) -> 0
int CMarcAnalyser::CheckEntryGroup(unsigned base, int mode, char expected, bool report) {
  std::vector<unsigned> group;
  if (base == 100)
    group = {100, 110, 111};
  else if (base == 700)
    group = {700, 710, 711};
  else
    group = {base};
  enum State { kWalk, kEvaluate } state = kWalk;
  int found = 0, match = 0, relCount = 0;
  bool mismatch = false;
  for (size_t g = 0; g < group.size() && state == kWalk; ++g) {
    const Occs* o = OccsOf(*record, group[g]);
    if (!o) continue;
    ++found;
    if (mode == 5) {
      state = kEvaluate;
      break;
    }
    const size_t count = mode == 1 ? 1 : o->size();
    for (size_t k = 0; k < count; ++k) {
      const TMarcField& f = (*o)[k];
      const bool rel = Contributor(f);
      if (mode == 6) {
        if (!rel) continue;
        ++relCount;
      } else {
        match = 0;
      }
      const char ind = At(f.text, base == 245 ? 0 : 1);
      if (ind == expected || (mode == 2 && base == 700 && rel)) {
        ++match;
        if (mode == 1) return 1;
      } else if (match == 0 && mode == 2) {
        mismatch = true;
        state = kEvaluate;
        break;
      }
    }
  }
  if (state == kWalk) {
    if (mode == 2 && match > 0) return 1;
    mismatch = mode == 2;
  }
  // kEvaluate
  if (match == relCount && mode == 6) return 1;
  if (!report) return 0;
  if (found > 0) {
    if (mode == 1) AddMessage(22, {MText(EntryName(expected)), MNum(int32_t(base))});
    if (mismatch) AddMessage(24, {MText(EntryName(expected)), MNum(int32_t(base))});
    if (mode == 5) AddMessage(99, {MNum(0)});
    if (mode == 6 && titleMainEntry)
      AddMessage(48, {MText(EntryName(expected)), MNum(int32_t(base))});
    return 0;
  }
  if (mode == 5 || mode == 6) return 1;
  const unsigned last = group.back();
  if (last == 245) {
    if (hostItem == 0) AddMessage(21, {MNum(245)});
  } else if (!(last == 730 && mismatch)) {
    AddMessage(21, {MNum(int32_t(last))});
  }
  return 0;
}

void CMarcAnalyser::CheckLinkNumbers(int cls) {
  const Occs* f730 = OccsOf(*record, 730);
  const Occs* f740 = OccsOf(*record, 740);
  const size_t c = f730 ? f730->size() : 0, n = f740 ? f740->size() : 0;
  if (c >= 2)
    for (size_t k = 0; k < c; ++k)
      if (!HasSub((*f730)[k], '8')) AddMessage(65, {MNum(730), MNum(int32_t(k + 1))});
  if (n >= 2) {
    size_t with8 = 0;
    for (size_t k = 0; k < n; ++k) {
      if (HasSub((*f740)[k], '8')) {
        ++with8;
        continue;
      }
      if (cls == 5 || cls == 9) AddMessage(64, {MNum(740), MNum(int32_t(k + 1))});
      if (c > 0) AddMessage(67, {MNum(740), MNum(int32_t(k + 1))});
    }
    if (with8 > 0 && with8 < n) AddMessage(68, {MNum(0)});
  }
  if (n < c) AddMessage(55, {MNum(0)});
}
