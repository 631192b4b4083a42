// The import descriptor (see impconfig.h for the calling order, the tables and the error codes).
#include "impconfig.h"

#include <strings.h>
#include <cstring>
#include <new>

#include "impmemmap.h"

// Turns the text of an import descriptor into settings, per-field actions and key tables.
// ParseDescriptorText checks the signature line and hands each further line to ParseLine, which
// branches on the key that begins it. A section line sets ActDf and ActRt, and the field and key
// lines after it write into the block or table row which those two select. The parse loop stops
// once ErrCode is set, and EndParse runs only after an error-free parse. The query methods at the
// end then resolve a data file's settings from the filled tables.
const char IMP_DESC_SIGNATURE[] = "Varkona Import leiro file - Pelmaro 1995";

namespace qvimport {
// The position of a text here is the number ParseLine switches on, so the order has to agree with
// the icl constants. IsAction also needs the keys from iclAtvesz to iclEldob to stay next to each
// other.
const char* const ImpKeys[iclCount] = {
    "!@#$",           "Cel:",         "Kodkeszlet:",      "&d ",         "&r ",
    "Atvesz:",        "Modosit:",     "Kitolt:",          "Vegyit:",     "Eldob:",
    "Elotte:",        "Utana:",       "Kizaro:",          "Azonosito:",  "AzonositoX:",
    "Hasonlo:",       "Teljesmezo:",  "Rekordazonosito:", "Importazon:", "Nojel:",
    "Sorozatrekord:", "Kistersegbe:", "Adatforras:",      "Targyszo:",   "MeglevotKihagy:",
};
}  // namespace qvimport

using namespace qvimport;

namespace {
// RecTypeDescs is indexed from RtOff, not by the type number itself. With no database description,
// a number that is no record type or a list that is too short the answer is null, so callers test
// it.
const TRecTypeDesc* RtDesc(int rt) {
  if (!DbaseInfo || !Dbase_IsRt(DbaseInfo, rt)) return nullptr;
  size_t i = size_t(rt - DbaseInfo->RtOff);
  return i < DbaseInfo->RecTypeDescs.size() ? DbaseInfo->RecTypeDescs[i] : nullptr;
}
const std::vector<const char*>* FldNames(int rt) {
  if (!DbaseInfo || !Dbase_IsRt(DbaseInfo, rt)) return nullptr;
  size_t i = size_t(rt - DbaseInfo->RtOff);
  return i < DbaseInfo->FldNames.size() ? DbaseInfo->FldNames[i] : nullptr;
}
bool IsAction(int key) { return key >= iclAtvesz && key <= iclEldob; }
bool IsSpecial(int key) { return key == iclElotte || key == iclUtana; }
}  // namespace

// Runs of blanks and tabs give no empty words, so callers may read w[0] unchecked. A null text
// gives an empty list. Quotes have no meaning here: a blank inside a quoted text splits it.
std::vector<std::string> SplitWords(const char* text) {
  std::vector<std::string> words;
  std::string cur;
  for (const char* p = text ? text : ""; *p; p++) {
    if (*p == ' ' || *p == '\t') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// ---- TActData -----------------------------------------------------------------------------------

TActData::TActData() { Init(); }

void TActData::Init() {
  ActDf = ActRt = -1;
  CurFld = 0;
  RtFTypes = nullptr;
  SrcDbId.clear();
  // The general fields are those of SYS_rt. Without a database description they stay zero and
  // null, and ParseLine fills in the names and the range later.
  const TRecTypeDesc* g = RtDesc(SYS_rt);
  GenFldOff = g ? g->FldOff : 0;
  GenFldNum = g ? g->FldNum : 0;
  GenFTypes = g && !g->FTypes.empty() ? g->FTypes.data() : nullptr;
  GenFldNames = FldNames(SYS_rt);
  DfCel.fill(0);
  RtCel.fill(0);
  DfIdKeys.reset(new TImpKeyTable());
  DfIdKeySplit.reset(new TImpSplitTable());
  RtIdKeys.reset(new TImpKeyTable());
  RtIdKeySplit.reset(new TImpSplitTable());
  DfSimKeys.reset(new TImpKeyTable());
  RtSimKeys.reset(new TImpKeyTable());
  CurDfSel = CurRtSel = nullptr;
  SrcMarker.clear();
  SrcMarkerAscii.clear();
}

// ---- CImpConfig ---------------------------------------------------------------------------------

CImpConfig::CImpConfig() {
  CodePage = kk852;
  ErrCode = 0;
  LineNo = 0;
  ValuePos = nullptr;
  BeginParse();
}

// ErrCode is not cleared here, so an earlier error keeps ParseDescriptorText from going past the
// signature line.
void CImpConfig::BeginParse() {
  ActDf = ActRt = -1;
  CodePage = kk852;
  LineNo = 0;
  Line.clear();
  ValuePos = nullptr;
  IdKeyCountDf = IdKeyCountRt = SimKeyCountDf = SimKeyCountRt = 0;
  // Each of the three lists starts with one blank entry, the open one. The parsers fill back() and
  // then append the next blank, so back() is valid throughout the parse.
  SpecialTexts.assign(1, TImpSpecialText());
  ExclusivePairs.assign(1, TImpExclusivePair());
  ExtendedKeys.assign(1, TImpExtendedKey());
}

void CImpConfig::EndParse() {
  // A size of 1 means that only the blank entry is there, so the list becomes empty. A list with
  // real entries keeps its blank at the end: one finished pair leaves a size of 2.
  if (SpecialTexts.size() == 1) SpecialTexts.clear();
  if (ExclusivePairs.size() == 1) ExclusivePairs.clear();
  if (ExtendedKeys.size() == 1) ExtendedKeys.clear();
  // Keeps the descriptor's own letter apart from Cel: NamesDelete and DescriptorCelT go by this
  // copy, EffectiveCel by Cel.
  DescCel = Cel;
}

// An opened section has to name at least one field. This can be judged only when the section is
// over, so OpenSection asks before it starts the next one and ParseDescriptorText asks after the
// last line.
int CImpConfig::CheckSection() {
  if ((ActDf != -1 || ActRt != -1) && SelCount == 0) {
    Error(IMP_ERR_NONAME, Line.c_str(), LineNo - 1);
    SelCount = 0;
    return 0;
  }
  return 1;
}

TSelBlock* CImpConfig::CurrentBlock() {
  // ActDf is tested first because a data file section sets ActRt as well, to the file's record
  // type. The other order would answer with the block of the type. Number 0 has no block.
  if (ActDf > 0 && ActDf < int(SEL_BLOCKS)) return DfSel[size_t(ActDf)].get();
  if (ActRt > 0 && ActRt < int(SEL_BLOCKS)) return RtSel[size_t(ActRt)].get();
  return nullptr;
}

void CImpConfig::ParseLine() {
  // Init may have run before the database description was there, so the names of the general
  // fields are looked up once more at the first line.
  if (!genLoaded_) {
    genLoaded_ = true;
    if (!GenFldNames) {
      GenFldNames = FldNames(SYS_rt);
      const TRecTypeDesc* g = RtDesc(SYS_rt);
      GenFldOff = g ? g->FldOff : 0;
    }
  }
  int k = MatchKey(ImpKeys, iclCount);
  // Read only after MatchKey: BeginParse leaves ValuePos null, and the cases below dereference it.
  const char* v = ValuePos;
  switch (k) {
    case iclCel: {
      // strchr also finds the terminating NUL, so an empty value passes the first test and needs
      // the second.
      if (!strchr("BMQTXY", v[0]) || v[0] == 0) {
        Error(IMP_ERR_CEL, v, LineNo);
        return;
      }
      // Before the first section the letter is the general one; inside a section it applies to
      // that data file or record type alone.
      if (ActDf == -1 && ActRt == -1)
        Cel = v[0];
      else if (ActDf > 0)
        DfCel[size_t(ActDf)] = uint8_t(v[0]);
      else if (ActRt > 0)
        RtCel[size_t(ActRt)] = uint8_t(v[0]);
      else
        Error(IMP_ERR_LINE, Line.c_str(), LineNo);
      return;
    }
    case iclKodkeszlet: {
      TCodePage cp = CodePageByName(v);
      if (cp == kkINVALID)
        Error(IMP_ERR_KODKESZLET, v, LineNo);
      else
        CodePage = cp;
      return;
    }
    case iclDfSection: OpenSection(true); return;
    case iclRtSection: OpenSection(false); return;
    case iclAtvesz:
    case iclModosit:
    case iclKitolt:
    case iclVegyit:
    case iclEldob:
    case iclElotte:
    case iclUtana:
    case iclKizaro: {
      TSelBlock* blk = CurrentBlock();
      if (!blk) {
        Error(IMP_ERR_LINE, Line.c_str(), LineNo);
        return;
      }
      ParseFieldList(v, blk, k);
      return;
    }
    case iclAzonosito:
    case iclAzonositoX:
    case iclHasonlo: KeyLine(k); return;
    case iclTeljesmezo:
      if (v[0] == 'N')
        Teljesmezo = 1;
      else if (v[0] == 'I')
        Teljesmezo = 0;
      else
        Error(IMP_ERR_TELJESMEZO, v, LineNo);
      return;
    case iclRekordazonosito:
      // Values other than N are passed over without an error and leave the setting as it was.
      if (v[0] == 'N') Rekordazonosito = 0;
      return;
    case iclImportazon: Importazon = v[0]; return;
    case iclNojel:
      if (v[0] == 'I') Nojel = 1;
      return;
    case iclSorozatrekord:
      if (v[0] == 'N') Sorozatrekord = 0;
      return;
    case iclKistersegbe: ParseKistersegbe(v); return;
    case iclAdatforras: {
      static const char* const names[] = {"Valmor", "Ostep", "Drunel", "Varkona", "Harsk"};
      // The number stored is the place in the list counted from 1, so the third name gives 3. An
      // unknown name leaves 0 and is no error.
      Adatforras = 0;
      for (int i = 0; i < 5; i++)
        if (strcasecmp(v, names[i]) == 0) Adatforras = i + 1;
      return;
    }
    case iclTargyszo:
      if (v[0] == 'I')
        Targyszo = 1;
      else if (v[0] == 'N')
        Targyszo = 0;
      return;
    case iclMeglevotKihagy:
      if (v[0] == 'I')
        MeglevotKihagy = 1;
      else if (v[0] == 'N')
        MeglevotKihagy = 0;
      return;
    default:  // the header marker and lines without a key
      Error(IMP_ERR_LINE, Line.c_str(), LineNo);
      return;
  }
}

void CImpConfig::OpenSection(bool df) {
  if (!CheckSection()) return;
  // The counters serve KeyLine as row numbers within the section, so each section starts again
  // from 0.
  IdKeyCountDf = IdKeyCountRt = SimKeyCountDf = SimKeyCountRt = 0;
  SelCount = 0;
  const TDbaseInfo* d = DbaseInfo;
  int i = -1;
  if (d)
    i = df ? FindStrInList(this, &d->DfNames, ValuePos, d->DfNum)
           : FindStrInList(this, &d->RtNames, ValuePos, d->RtNum);
  if (i < 0) {
    ActDf = ActRt = -1;
    Error(IMP_ERR_DESC, "", LineNo);
    return;
  }
  int rt, num;
  // A data file takes its number from DfOff and its record type from DfTypes: i = 1 with a DfOff
  // of 200 is file 201. For a record type section both numbers are the same.
  if (df) {
    rt = size_t(i) < d->DfTypes.size() ? d->DfTypes[size_t(i)] : -1;
    num = i + d->DfOff;
  } else {
    rt = i + d->RtOff;
    num = rt;
  }
  const TRecTypeDesc* rd = RtDesc(rt);
  RtFldOff = rd ? rd->FldOff : 0;
  RtFldNum = rd ? rd->FldNum : 0;
  RtFldNames = FldNames(rt);
  // ActDf stays -1 in a record type section; this is how the later lines tell the two kinds apart.
  ActDf = df ? int16_t(num) : int16_t(-1);
  ActRt = int16_t(rt);
  if (df && num == 0) {
    // Data file 0 has no section of its own: its field lists would go to a block that no section
    // set up.
    ActDf = ActRt = -1;
    Error(IMP_ERR_TWICE, "", LineNo);
    return;
  }
  // No block is made for such a type, so CurrentBlock answers null and the next field line is
  // refused there.
  if (!df && num < 1) return;
  if (num >= int(SEL_BLOCKS)) {
    ActDf = ActRt = -1;
    Error(IMP_ERR_FIELD, ValuePos, LineNo);
    return;
  }
  auto& slot = df ? DfSel[size_t(num)] : RtSel[size_t(num)];
  // A block that already exists means that the section was opened before; its actions are left as
  // they are.
  if (slot) {
    Error(IMP_ERR_TWICE, "", LineNo);
    return;
  }
  slot.reset(new (std::nothrow) TSelBlock());
  if (!slot) {
    Error(IMP_ERR_MEMORY, "", 0);
    return;
  }
  // Zero stands for a field without an action; ParseFieldList writes the number of the action key
  // over it.
  slot->fill(0);
  Sections.emplace_back(df, num);
}

// Takes a line word by word into the open entry: a null word starts the line, a field name sets
// Fld, and a quoted text completes the entry and opens the next. The field therefore has to come
// before its text. Returns 0 for a word that does not fit, including a quoted text under any other
// key.
int CImpConfig::ParseSpecialText(int key, int fld, const std::string* word) {
  if (!IsSpecial(key)) return word && (*word)[0] == '"' ? 0 : 1;
  TImpSpecialText& open = SpecialTexts.back();
  if (!word) {  // the start of a line
    open.Fld = -1;
    return 1;
  }
  if ((*word)[0] == '"') {
    size_t close = word->find('"', 1);
    // The closing quote has to be the last character. "abc" has it at 4 with a size of 5, and
    // substr(1, 3) gives abc; "ab"c is refused.
    if (close == std::string::npos || close + 1 != word->size()) return 0;
    open.Before = key == iclElotte ? 1 : 0;
    open.Rt = ActRt;
    open.Text = word->substr(1, close - 1);
    SpecialTexts.emplace_back();
    return 1;
  }
  // A second field name before the text is refused, as an entry has room for one field.
  if (!open.Text.empty() || open.Fld != -1) return 0;
  open.Fld = fld;
  return 1;
}

// Returns -1 when the field begins a pair, 1 when it completes one and 0 when it is refused; the
// caller treats only 0 as a failure. Relies on a new pair starting with both fields at -1.
int CImpConfig::AddExclusiveField(int key, int rt, int fld) {
  if (key != iclKizaro) return 0;
  TImpExclusivePair& open = ExclusivePairs.back();
  if (open.Fld1 == -1) {
    open.Rt = rt;
    open.Fld1 = fld;
    return -1;
  }
  if (open.Fld2 == -1) {
    open.Fld2 = fld;
    ExclusivePairs.emplace_back();
    return 1;
  }
  return 0;
}

void CImpConfig::ParseFieldList(const char* value, TSelBlock* blk, int key) {
  if (IsSpecial(key) && !strchr(value, '"')) {
    Error(IMP_ERR_FIELD, value, LineNo);
    return;
  }
  // Drops a field name that an earlier line left in the open entry, so that it cannot join a text
  // of this line.
  ParseSpecialText(key, -1, nullptr);
  TImpExclusivePair& pair = ExclusivePairs.back();
  // A Kizaro line with an odd number of fields leaves its last pair half filled, and the next
  // field line is refused here.
  if (pair.Fld1 >= 0 && pair.Fld2 == -1) {
    Error(IMP_ERR_FIELD, value, LineNo);
    return;
  }
  if (key == iclKizaro) pair.Fld1 = pair.Fld2 = -1;
  bool failed = false;
  for (const std::string& w : SplitWords(value)) {
    failed = false;
    if (w[0] == '/') {
      if (IsSpecial(key) || key == iclKizaro) {
        Error(IMP_ERR_FIELD, w.c_str(), LineNo);
        return;
      }
      const char* g = w.c_str() + 1;
      if (strcasecmp(g, "MIND") == 0) {
        // The whole range has to fit the block before the loop writes to it. An offset of 16 with
        // 40 fields would fill 16 to 55.
        if (RtFldOff + RtFldNum > SEL_BLOCKS) {
          Error(IMP_ERR_FIELD, w.c_str(), LineNo);
          return;
        }
        for (uint32_t f = RtFldOff; f < RtFldOff + RtFldNum; f++) (*blk)[f] = uint8_t(key);
        SelCount += RtFldNum;
      } else if (strcasecmp(g, "RENDSZER") == 0) {
        for (unsigned f = 0; f < 16; f++) (*blk)[f] = uint8_t(key);
        SelCount = 16;
      } else {
        Error(IMP_ERR_FIELD, w.c_str(), LineNo);
        return;
      }
      continue;
    }
    if (w[0] == '"') {
      if (!ParseSpecialText(key, -1, &w)) {
        Error(IMP_ERR_FIELD, w.c_str(), LineNo);
        return;
      }
      continue;
    }
    int f = FindFldByName(w.c_str());
    if (f < 0 || f >= int(SEL_BLOCKS)) {
      Error(IMP_ERR_FIELD, w.c_str(), LineNo);
      return;
    }
    // Fields of Elotte, Utana and Kizaro lines count too, so a section holding only such lines
    // passes CheckSection.
    SelCount++;
    if (IsSpecial(key)) {
      if (!ParseSpecialText(key, f, &w)) failed = true;
    } else if (key == iclKizaro) {
      if (AddExclusiveField(key, ActRt, f) == 0) failed = true;
    } else if (IsAction(key)) {
      (*blk)[size_t(f)] = uint8_t(key);
    }
  }
  if (failed) Error(IMP_ERR_FIELD, value, LineNo);
}

// Stores the field numbers in entry, closed by a 0, and in split how many of them stand before the
// slash. "A B / C" gives three fields and a split of 2; without a slash split is the number of all
// fields. Keys of Hasonlo lines pass a null split, and a slash is then looked up like a field
// name.
void CImpConfig::ParseKeyDefinition(const char* value, uint8_t* entry, uint8_t* split) {
  if (split) *split = 0;
  std::vector<std::string> words = SplitWords(value);
  unsigned n = 0;
  bool mark = false;
  for (const std::string& w : words) {
    if (split && w[0] == '/') {
      if (n == 0) {
        Error(IMP_ERR_OTHER, "Elsőnek / ?", LineNo);
        return;
      }
      *split = uint8_t(n);
      mark = true;
      continue;
    }
    int f = FindFldByName(w.c_str());
    if (f < 0 || f > 255) {  // a key holds each field in one byte
      Error(IMP_ERR_FIELD, w.c_str(), LineNo);
      return;
    }
    if (n >= IMP_KEY_FIELDS) {
      Error(IMP_ERR_KEY_FIELDS, "", LineNo);
      return;
    }
    entry[n++] = uint8_t(f);
  }
  // n can be as high as IMP_KEY_FIELDS here, so an entry needs one byte more than that for the
  // closing 0.
  entry[n] = 0;
  if (split && !mark) *split = uint8_t(n);
  // One field with an index file is enough, or failing that one with a back reference. A key
  // without fields falls through to the error.
  for (unsigned i = 0; i < n; i++)
    if (Dbase_FindFldIdxFile(this, entry[i]) != 0) return;
  for (unsigned i = 0; i < n; i++)
    if (Dbase_FindBackRef(this, entry[i]) != 0) return;
  Error(IMP_ERR_KEY_INDEX, "", LineNo);
}

void CImpConfig::KeyLine(int key) {
  const char* v = ValuePos;
  bool similar = key == iclHasonlo;
  // Azonosito and AzonositoX share one counter and one table, while Hasonlo has its own. The
  // references let the code below advance whichever applies.
  int& cdf = similar ? SimKeyCountDf : IdKeyCountDf;
  int& crt = similar ? SimKeyCountRt : IdKeyCountRt;
  if (cdf >= int(IMP_MAX_KEYS) || crt >= int(IMP_MAX_KEYS)) {
    Error(IMP_ERR_KEY_LINES, "", LineNo);
    return;
  }
  if (ActDf > 0 && ActDf < int(IMP_NUMBERS)) {
    int n = cdf;
    if (similar) {
      cdf++;
      ParseKeyDefinition(v, DfSimKeys->k[ActDf][n], nullptr);
      return;
    }
    ParseKeyDefinition(v, DfIdKeys->k[ActDf][n], &DfIdKeySplit->s[ActDf][n]);
    if (key == iclAzonositoX) {
      // Key numbers count from 1 over both kinds of line: an AzonositoX after one Azonosito is
      // number 2. IsExtendedKey expects the same count.
      ExtendedKeys.back() = TImpExtendedKey{ActDf, -1, n + 1};
      ExtendedKeys.emplace_back();
    }
    cdf++;
  } else if (ActRt > 0 && ActRt < int(IMP_NUMBERS)) {
    int n = crt;
    if (similar) {
      crt++;
      ParseKeyDefinition(v, RtSimKeys->k[ActRt][n], nullptr);
      return;
    }
    ParseKeyDefinition(v, RtIdKeys->k[ActRt][n], &RtIdKeySplit->s[ActRt][n]);
    if (key == iclAzonositoX) {
      ExtendedKeys.back() = TImpExtendedKey{-1, ActRt, n + 1};
      ExtendedKeys.emplace_back();
    }
    crt++;
  } else {
    Error(IMP_ERR_LINE, Line.c_str(), LineNo);
  }
}

// Splits the value at commas into two references and an optional text, without trimming blanks;
// items past the third are ignored. The first reference has to lie in data file 201 and the second
// in 200. Both are stored or both are cleared, so a half-set pair cannot remain.
void CImpConfig::ParseKistersegbe(const char* value) {
  std::vector<std::string> items;
  std::string cur;
  for (const char* p = value; *p; p++) {
    if (*p == ',') {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  // The last item has no comma after it. An empty value thus gives one empty item and fails the
  // test for two.
  items.push_back(cur);
  KistersegText = items.size() >= 3 ? items[2] : std::string();
  CDref a, b;
  bool ok = items.size() >= 2 && a.StrToDref(items[0]) && b.StrToDref(items[1]) &&
            a.GetDfile() == 201 && b.GetDfile() == 200;
  if (ok) {
    KistersegTelepules = a;
    KistersegKisterseg = b;
    return;
  }
  KistersegTelepules = CDref();
  KistersegKisterseg = CDref();
  Error(IMP_ERR_KISTERSEG, value, LineNo);
}

// The narrowest setting wins: the data file's own letter, then that of its record type, then Cel.
// A stored 0 means not set, so a file without a letter whose type has T answers T.
char CImpConfig::EffectiveCel(int df) const {
  if (df >= 0 && df < int(IMP_NUMBERS) && DfCel[size_t(df)]) return char(DfCel[size_t(df)]);
  if (DbaseInfo && Dbase_IsDf(DbaseInfo, df)) {
    size_t i = size_t(df - DbaseInfo->DfOff);
    int rt = i < DbaseInfo->DfTypes.size() ? DbaseInfo->DfTypes[i] : -1;
    if (rt > 0 && rt < int(IMP_NUMBERS) && RtCel[size_t(rt)]) return char(RtCel[size_t(rt)]);
  }
  return Cel;
}

// Looks at the tables as well as DescCel, since a single section with T is enough. DescCel is set
// by EndParse, so ask after a completed parse.
bool CImpConfig::NamesDelete() const {
  if (DescCel == 'T') return true;
  for (uint8_t c : DfCel)
    if (c == 'T') return true;
  for (uint8_t c : RtCel)
    if (c == 'T') return true;
  return false;
}

// Follows the same order as EffectiveCel but ends at DescCel, so a change made to Cel after the
// parse does not count.
bool CImpConfig::DescriptorCelT(int df) const {
  if (df >= 0 && df < int(IMP_NUMBERS) && DfCel[size_t(df)]) return DfCel[size_t(df)] == 'T';
  if (DbaseInfo && Dbase_IsDf(DbaseInfo, df)) {
    size_t i = size_t(df - DbaseInfo->DfOff);
    int rt = i < DbaseInfo->DfTypes.size() ? DbaseInfo->DfTypes[i] : -1;
    if (rt > 0 && rt < int(IMP_NUMBERS) && RtCel[size_t(rt)]) return RtCel[size_t(rt)] == 'T';
  }
  return DescCel == 'T';
}

// For kind 'd' the entry has to name the data file, for other kinds the file's record type. The -1
// in the other member keeps the two sorts of entry apart.
bool CImpConfig::IsExtendedKey(const TDref* ref, char kind, int keyNo) const {
  if (!ref) return false;
  int df = ref->RecId.Dfile;
  int rt = -1;
  if (DbaseInfo && Dbase_IsDf(DbaseInfo, df)) {
    size_t i = size_t(df - DbaseInfo->DfOff);
    rt = i < DbaseInfo->DfTypes.size() ? DbaseInfo->DfTypes[i] : -1;
  }
  for (const TImpExtendedKey& e : ExtendedKeys) {
    if (e.KeyNo != keyNo) continue;
    if (kind == 'd' ? (e.Df == df && e.Rt == -1) : (e.Rt == rt && e.Df == -1)) return true;
  }
  return false;
}

uint32_t CImpConfig::ParseDescriptorText(const char* data, size_t len) {
  MapCursor cur{data, data, len};
  BeginParse();
  bool tooLong = false;
  if (!ReadTextLine(cur, false, &Line, &LineNo, &tooLong) ||
      Line.compare(0, strlen(IMP_DESC_SIGNATURE), IMP_DESC_SIGNATURE) != 0) {
    Error(IMP_ERR_DESC, "BUILTIN", 1);
    return ErrCode;
  }
  bool nul = false;
  // ErrCode is tested before the read, so Line and LineNo still belong to the failing line when
  // the loop ends.
  while (!ErrCode && ReadTextLine(cur, false, &Line, &LineNo, &tooLong, &nul)) {
    if (tooLong) {
      Error(IMP_ERR_LONGLINE, Line.c_str(), LineNo);
      break;
    }
    // A line is ASCII text: a NUL byte (where the line was cut) is none either.
    bool ascii = !nul;
    for (unsigned char c : Line)
      if (c > 127) ascii = false;
    if (!ascii) {
      Error(IMP_ERR_FIELD, Line.c_str(), LineNo);
      break;
    }
    ParseLine();
  }
  // No further heading follows the last section, so its check is made here.
  if (!ErrCode) CheckSection();
  if (!ErrCode) EndParse();
  return ErrCode;
}
