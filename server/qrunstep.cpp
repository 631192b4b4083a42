// The query runner's steps: per opcode the request a statement sends to the server itself, and
// the decoding of its operands (qrun.h). A step returns the submit result (0: nothing was sent);
// a decoding error records its message first. A step that needs no service request stores an
// empty result and submits the no-operation request, whose answer drives the run on.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbdesc.h"
#include "filtpck.h"
#include "intreq.h"
#include "kerbuild.h"
#include "keycut.h"
#include "qrun.h"
#include "qrunbuild.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvtls.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "recidx.h"
#include "thproj.h"

namespace {

enum : uint16_t { kThOnly = 0x11FF, kMainField = 0x11FE, kMaxNum = 0xFFFF, kKeyNum = 25 };
enum : int { kSortIndex = 18 };
constexpr uint8_t kDrefSep = OWN_COMMA;

const PRETER* Ut(const KERDES_CONTEXT* ctx) { return KerUt(ctx->_Kerd, ctx->_CurrentUt); }
uint16_t Hnum(const KERDES_CONTEXT* ctx) { return uint16_t(Ut(ctx)->hnum); }

int Submit(KERDES_CONTEXT* ctx, PPacket pck) {
  return pck ? X_SubmitRequest(ctx->Request, pck) : 0;
}

// A step without a service request: an empty result, then the no-operation request.
int EmptyResult(KERDES_CONTEXT* ctx) {
  ProcThNew(ctx, 0, -1, Hnum(ctx));
  return X_PutbackRequest(ctx->Request);
}

int IdxInfo(KERDES_CONTEXT* ctx, int set) {
  return QRunBuilders.IdxGetInfo ? Submit(ctx, QRunBuilders.IdxGetInfo(0, int16_t(set))) : 0;
}

// The statement's data-file list as bytes (n entries; 0 when the list is not given).
int DfList(const PRETER* u, uint8_t* out) {
  if (u->DfNum <= 0) return 0;
  for (int i = 0; i < u->DfNum; i++) out[i] = uint8_t(KerUtData(u, u->DfOff + i));
  return u->DfNum;
}

int FindKeys(KERDES_CONTEXT* ctx, int n, const int* index, const char* const* keys, int And,
             int dfnum, const uint8_t* dfs) {
  if (!QRunBuilders.FindKeyRec2) return 0;
  return Submit(ctx, QRunBuilders.FindKeyRec2(0, n, index, keys, kMaxNum, kKeyNum, 1, kThOnly, And,
                                              dfnum, dfs, NO_LOCK_REQ));
}

int Foreign(KERDES_CONTEXT* ctx, int set) {
  bool seen = false;
  for (int f : ctx->Foreign) seen = seen || f == set;
  if (!seen) ctx->Foreign.push_back(set);
  return set;
}

std::string Ascii(const std::string& own, size_t max = std::string::npos) {
  std::vector<char> buf(own.size() * 2 + 2);
  UserToAsciiN(own.c_str(), buf.data(), unsigned(buf.size()));
  std::string s = buf.data();
  if (s.size() > max) s.resize(max);
  return s;
}

bool SameNoCase(const std::string& a, const char* b) {
  if (!b || a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

}  // namespace

// ---- Operands ------------------------------------------------------------------------------------

int QRunGetStr(KERDES_CONTEXT* ctx, uint16_t op, std::string* out) {
  const TKerKerd* k = ctx->_Kerd;
  out->clear();
  if ((op & 0x500) == KOP_PAR) {
    unsigned n = op & 0xF;
    if (n < 1 || n > KER_MAXPAR) {
      KerErrStr(ctx, errInternalMem, "Q207: Érvénytelen paraméter sorszám (0x%04x)", unsigned(op));
      return -1;
    }
    const char* v = QRunGetParam(ctx->Parameters, int(n - 1), ctx->ParLen);
    if (!v || !*v) {
      KerErrStr(ctx, errParNum, "Q103: A paraméter értéke nincs megadva (%%%u)", n);
      return -1;
    }
    static const unsigned open = AsciiToUserCh('(');
    std::string t;
    if (op & KOP_PAR_BEFORE) t += char(open);
    t += v;
    if (op & KOP_PAR_AFTER) t += char(open);
    if (t.size() >= 256) {
      KerErrStr(ctx, errOther, "Q109: A megadott paraméter (%%%u) túlságosan hosszú", n);
      return -1;
    }
    if (op & KOP_LINKREF) {
      // Only a reference, as the literal @REF takes only one: any other text would reach the
      // connected index as a key text and match whatever sorts near it.
      std::string ref = Ascii(v, 512);
      STRTODREFCTX rc;
      if (ref.empty() || !StrToDref_r(ref.c_str(), &rc) || Dref2Str(&rc.Dref) != ref) {
        KerErrStr(ctx, errBadInputFormat, "Q116: A paraméter (%%%u) nem rekordhivatkozás", n);
        return -1;
      }
      t = std::string(1, char(SDREF_BEGIN_CH)) + ref;
      ctx->FunctionRes.push_back(t);
    }
    *out = t;
    return 0;
  }
  unsigned i = op & 0xFF;
  bool record = (op & KOP_RECORD) != 0;
  if (!record && (op & 0x7F00)) {
    KerErrStr(ctx, errInternalMem, "Q208: Érvénytelen token típus (0x%04x)", unsigned(op));
    return -1;
  }
  if (i >= unsigned(k->StrNum)) {
    KerErrStr(ctx, errInternalMem, "Q209: Érvénytelen token hivatkozás (0x%04x)", unsigned(op));
    return -1;
  }
  if (record && (op & 0x4000)) {
    char* res = nullptr;
    int r = QRunExecuteFunc(k, &res, op, ctx->Parameters);
    if (r < 0 || !res) {
      std::free(res);
      KerErrStr(ctx, r < 0 ? -r : errInternalMem, "Q113: Hiba a függvény végrehajtása közben");
      return -1;
    }
    ctx->FunctionRes.push_back(res);
    std::free(res);
    *out = ctx->FunctionRes.back();
    return 0;
  }
  const char* t = QRunGetToken(k, i);
  if (!t) {
    KerErrStr(ctx, errInternalMem, "Q209: Érvénytelen token hivatkozás (0x%04x)", unsigned(op));
    return -1;
  }
  *out = t;
  return 0;
}

int GetSerNum(KERDES_CONTEXT* ctx, uint16_t op) {
  unsigned n = op & 0xFF;
  switch (op & 0xFF00) {
    case KOP_SX:
      if (n >= KER_MAXSX) {
        KerErrStr(ctx, errInternalMem, "Q210: Érvénytelen SX halmaz sorszám hivatkozás (0x%04x)",
                  unsigned(op));
        return -2;
      }
      return ctx->_Sx[n];
    case KOP_TMP:
      if (n >= KER_MAXTMP) {
        KerErrStr(ctx, errInternalMem, "Q211: Érvénytelen TMP halmaz sorszám hivatkozás (0x%04x)",
                  unsigned(op));
        return -2;
      }
      return ctx->_Tmp[n];
    case KOP_PARSET: {
      if (n < 1 || n > KER_MAXPAR) {
        KerErrStr(ctx, errInternalMem, "Q207: Érvénytelen paraméter sorszám (0x%04x)",
                  unsigned(op));
        return -2;
      }
      if (ctx->DrefSerNum[n - 1] > 0) return ctx->DrefSerNum[n - 1];
      const char* v = QRunGetParam(ctx->Parameters, int(n - 1), ctx->ParLen);
      if (!v || !*v) {
        KerErrStr(ctx, errNoHx, "Q105: A halmaz paraméter nincs megadva (&%%%u)", n);
        return -2;
      }
      int set = PositiveNumber(v);
      if (set <= 0) {
        KerErrStr(ctx, errNoHx, "Q104: Érvénytelen halmaz paraméter, nem sorszám (&%%%u)", n);
        return -2;
      }
      return Foreign(ctx, set);
    }
    case KOP_NAMED: {
      const char* name = n < unsigned(ctx->_Kerd->StrNum) ? QRunGetToken(ctx->_Kerd, n) : nullptr;
      if (!name || !*name) {
        KerErrStr(ctx, errInternalMem, "Q212: Érvénytelen halmaznév token (0x%04x)", unsigned(op));
        return -2;
      }
      int set = QRunNamedSetNumber(name, ctx->SetLookup, ctx->SetLen);
      if (set <= 0) {
        if (!ctx->SetLookup)
          KerErrStr(ctx, errNoHx, "Q106: Nincsenek halmaznév megfeleltetések");
        else
          KerErrStr(ctx, errInternalMem, "Q213: Érvénytelen halmaz sorszám hivatkozás (0x%04x)",
                    unsigned(op));
        return -2;
      }
      return Foreign(ctx, set);
    }
    default:
      KerErrStr(ctx, errInternalMem, "Q213: Érvénytelen halmaz sorszám hivatkozás (0x%04x)",
                unsigned(op));
      return -2;
  }
}

// ---- Steps ---------------------------------------------------------------------------------------

namespace {

int StepCopy(KERDES_CONTEXT* ctx) {
  int a = GetSerNum(ctx, uint16_t(Ut(ctx)->op1));
  if (a == -2) return 0;
  if (a == -1) return EmptyResult(ctx);
  return IdxInfo(ctx, a);
}

int StepSetOp(KERDES_CONTEXT* ctx, unsigned code) {
  const PRETER* u = Ut(ctx);
  int a = GetSerNum(ctx, uint16_t(u->op1));
  if (a == -2) return 0;
  int b = GetSerNum(ctx, uint16_t(u->op2));
  if (b == -2) return 0;
  if (a != -1 && b != -1) {
    uint16_t op = code == ES_OPCODE ? 0 : code == VAGY_OPCODE ? 1 : 2;
    return QRunBuilders.ThThOp
               ? Submit(ctx, QRunBuilders.ThThOp(0, uint16_t(a), uint16_t(b), op, kThOnly))
               : 0;
  }
  if (a != -1) return code == ES_OPCODE ? EmptyResult(ctx) : IdxInfo(ctx, a);
  if (b != -1) return code == VAGY_OPCODE ? IdxInfo(ctx, b) : EmptyResult(ctx);
  return EmptyResult(ctx);
}

// A key term's text. A parameter value follows the rule of a term written in the question: "?"
// is the truncation mark (the key search's "("), and a value without a letter or digit is refused,
// since blanks and marks alone would match every key. An interval's end may be empty.
int KeyTerm(KERDES_CONTEXT* ctx, uint16_t op, std::string* out, bool intervalEnd) {
  if (QRunGetStr(ctx, op, out)) return -1;
  if ((op & 0x500) != KOP_PAR || (op & KOP_LINKREF)) return 0;
  static const char q = char(AsciiToUserCh('?')), open = char(AsciiToUserCh('('));
  for (size_t i = 0; i < out->size(); i++) {
    if (uint8_t((*out)[i]) == USER2_XCH) {
      i++;
      continue;
    }
    if ((*out)[i] == q) (*out)[i] = open;
  }
  if (intervalEnd && out->empty()) return 0;
  if (!KerTermHasWord(*out)) {
    KerErrStr(ctx, errBadInputFormat,
              "Q117: A paraméter (%%%u) nem tartalmaz betűt vagy számjegyet", unsigned(op & 0xF));
    return -1;
  }
  return 0;
}

// ---- Terms cut as the index cuts its keys ---------------------------------------------------------
//
// A term goes through the same cutting as the values whose keys the index holds (the index mode
// of the description entries that feed it): case, the characters a mode drops, word separators,
// the key length. So a word as the record shows it ("Danton's", a title word longer than the key
// length, an ISBN written with hyphens) finds the keys the record has. A truncation mark at the
// end stays at the end of the (last) key; a pattern with a mark inside and a reference keep the
// term as it is. A personal name in the heading form ("Downes, Olin") is the stored form
// ("Downes#Olin") on an index of names. A year index takes the years its keys are cut to; an
// index of numbers or dates takes only a number or a date: any other text would be read as 0 and
// answer without a word.

struct TermIndex {
  enum Kind { kAsIs, kText, kYears, kNumber, kDate } kind = kAsIs;
  PIndInfo km = nullptr;    // kText, kYears: the one cutting mode of the index's entries
  bool numberKeys = false;  // kYears: number keys (else texts of four digits)
  bool names = false;       // kText: keys of personal names (family name#forenames)
};

bool TurnedNames(int rt) {
  for (const int16_t* l = Dbase_SpecNdxRts(DbaseInfo); l && *l; l++)
    if ((*l & 0x3FF) == rt && (*l & 0x400)) return true;
  return false;
}

// An index whose keys are personal names: main strings of a record type whose names turn at "#"
// (connected keys), or a main field of such a record type.
bool NameIndex(int index) {
  const TDbaseInfo* d = DbaseInfo;
  for (int df = d->DfOff; df < d->DfOff + d->DfNum; df++) {
    const TInvRefList* inv = Dbase_DfInvRefs(d, df);
    if (!inv || !TurnedNames(_Dbase_DfRt(TDB_df(df)))) continue;
    for (TDB_if i : inv->If)
      if (i == index) return true;
  }
  for (int rt = d->RtOff; rt < d->RtOff + d->RtNum; rt++) {
    PRecIdxDesc rd = Dbase_RtIdxDesc(d, rt);
    const uint8_t* mains = Dbase_RtMainFlds(TDB_rt(rt));
    if (!rd || !mains || !TurnedNames(rt)) continue;
    for (const TFieldIdxDesc& e : rd->Desc)
      for (int k = 0; k < 3; k++)
        if (e.IdxFile == index && mains[k] && mains[k] == e.FieldNo) return true;
  }
  return false;
}

TermIndex TermOf(int index) {
  TermIndex t;
  PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, index);
  if (!nd) return t;
  const unsigned kt = nd->KeyType & 0x7FFF;
  // The one cutting mode of the index's entries (-1: several, or none that cuts).
  int mode = -1000;
  for (unsigned r = 0; r < DbaseInfo->RecIdxDescs.size() && mode != -1; r++) {
    PRecIdxDesc rd = DbaseInfo->RecIdxDescs[r];
    if (!rd) continue;
    for (const TFieldIdxDesc& e : rd->Desc) {
      if (e.IdxFile != index) continue;
      int m = e.IdxMode;
      if (m < -1 && (nd->Status & NDX_kapcsolodo)) m = int(int8_t(nd->DefIdxMode));  // main strings
      if (m < 0 || (mode != -1000 && mode != m)) {
        mode = -1;
        break;
      }
      mode = m;
    }
  }
  PIndInfo km = mode >= 0 ? Dbase_IndexMode(DbaseInfo, mode) : nullptr;
  if (km && !(km->cut_type & CUT_MARK) && (km->cut_type & CUT_MODE) == CUT_YEAR) {
    t.kind = TermIndex::kYears;
    t.km = km;
    t.numberKeys = kt != (CSTR_FLD & 0x7FFF);
    return t;
  }
  switch (kt) {
    case CHAR_FLD:
    case BYTE_FLD:
    case INT_FLD:
    case WORD_FLD:
    case LONG_FLD:
    case DWORD_FLD: t.kind = TermIndex::kNumber; return t;
    case DATE_FLD: t.kind = TermIndex::kDate; return t;
    default: break;
  }
  if (kt != (CSTR_FLD & 0x7FFF) || !km || (km->cut_type & CUT_MODE) == CUT_INTV ||
      (km->cut_type & CUT_MARK))
    return t;
  t.kind = TermIndex::kText;
  t.km = km;
  t.names = NameIndex(index);
  return t;
}

// The own-set text of one ASCII character (a two-byte code when the set has it so).
std::string OwnCh(char c) {
  unsigned code = AsciiToUserCh(uint8_t(c));
  return code >= 0x100 ? std::string{char(USER2_XCH), char(code & 0xFF)}
                       : std::string(1, char(code));
}

// A name in the heading form ("Downes, Olin") turned into the stored form ("Downes#Olin"): the
// first comma with the blanks around it becomes the turn mark.
std::string StoredName(const std::string& side) {
  static const std::string comma = OwnCh(','), blank = OwnCh(' '), turn = OwnCh('#');
  size_t c = std::string::npos;
  for (size_t i = 0; i < side.size(); i += (uint8_t(side[i]) == USER2_XCH ? 2 : 1))
    if (side.compare(i, comma.size(), comma) == 0) {
      c = i;
      break;
    }
  if (c == std::string::npos) return side;
  size_t a = c, z = c + comma.size();
  while (a >= blank.size() && side.compare(a - blank.size(), blank.size(), blank) == 0)
    a -= blank.size();
  while (side.compare(z, blank.size(), blank) == 0) z += blank.size();
  if (a == 0 || z >= side.size()) return side;
  return side.substr(0, a) + turn + side.substr(z);
}

int CollectKey(TKeyCutPar* kp) {
  auto* out = static_cast<std::vector<std::string>*>(kp->PPar);
  size_t n = kp->ProcKeyLen ? kp->ProcKeyLen - 1 : 0;
  out->emplace_back(kp->ProcKey, strnlen(kp->ProcKey, n));
  return 0;
}

// The keys of one side of a term (no interval mark in it). False when the side stays as it is.
bool CutSide(int index, PIndInfo km, const std::string& side, std::vector<std::string>* keys) {
  keys->clear();
  static const char mark = char(AsciiToUserCh('('));  // the truncation mark of a compiled term
  std::string body = side;
  size_t marks = 0;
  while (!body.empty() && body.back() == mark) {
    body.pop_back();
    marks++;
  }
  if (body.empty() || body.find(mark) != std::string::npos) return false;
  TKeyCutPar kp;
  kp.IdxFile = index;
  kp.ProcKey = &body[0];
  kp.ProcKeyLen = uint32_t(body.size());
  kp.CutMode = km;
  kp.PPar = keys;
  kp.KeyProcFn = CollectKey;
  kp.IsIndex = 1;
  if (it_key_cut_field(&kp) != 0 || keys->empty()) {
    keys->clear();
    return false;  // a stop word alone, say: searched as written (it finds what is keyed)
  }
  // The full mode also hands over the value without a leading stop word: the first key is the
  // value's own.
  if ((km->cut_type & CUT_MODE) == CUT_FULL) keys->resize(1);
  keys->back().append(marks, mark);
  return true;
}

// The years a side of a year term names, as (first, last): a year number ("1969", "900"), the
// first digits of a year with a truncation mark ("197?": 1970-1979), or a text the index cuts to
// years ("c1995", "[49 i.e. 1974]", "1960-1979"). False when it names none.
bool SideYears(const std::string& side, uint32_t* lo, uint32_t* hi) {
  std::string a = Ascii(side, 255);
  size_t marks = 0;
  while (!a.empty() && a.back() == '(') {
    a.pop_back();
    marks++;
  }
  bool digits = !a.empty() && a.find_first_not_of("0123456789") == std::string::npos;
  if (digits && a.size() <= 4) {
    uint32_t v = uint32_t(std::atoi(a.c_str())), scale = 1;
    for (size_t n = a.size(); marks && n < 4; n++) scale *= 10;
    *lo = v * scale;
    *hi = v * scale + scale - 1;
    return true;
  }
  if (digits) return false;
  a.append(marks, '?');
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  KeyYears(a.c_str(), &runs);
  if (runs.empty()) return false;
  *lo = runs[0].first;
  *hi = runs[0].second;
  for (const auto& r : runs) {
    *lo = std::min(*lo, r.first);
    *hi = std::max(*hi, r.second);
  }
  return true;
}

// A number or a date term side: digits (a number may have a sign; a date is the eight digits of
// year, month and day that records show, or its first digits with a truncation mark).
bool NumberSide(const std::string& side, bool date) {
  std::string a = Ascii(side, 255);
  bool trunc = date && !a.empty() && a.back() == '(';
  if (trunc) a.pop_back();
  size_t from = !date && !a.empty() && a[0] == '-' ? 1 : 0;
  if (a.size() <= from || a.find_first_not_of("0123456789", from) != std::string::npos)
    return false;
  if (!date) return a.size() - from <= 10;
  if (trunc) return a.size() <= 8;
  return a.size() == 8 && StrToDate(a.c_str()) != 0;
}

// The keys of a term on an index: one key, or (word indexes) several that a record must all
// have. -1 after the message when the term cannot be searched as its index holds keys.
int CutTerm(KERDES_CONTEXT* ctx, int index, const std::string& term,
            std::vector<std::string>* keys) {
  keys->assign(1, term);
  if (term.empty() || uint8_t(term[0]) == SDREF_BEGIN_CH) return 0;
  TermIndex ti = TermOf(index);
  if (ti.kind == TermIndex::kAsIs) return 0;
  // The interval mark, or ";;" (the interval of a quoted text).
  static const std::string semi2(2, char(AsciiToUserCh(';')));
  size_t iv = term.find(char(INTV_CH));
  size_t markLen = 1;
  if (iv == std::string::npos && (iv = term.find(semi2)) != std::string::npos) markLen = 2;
  std::vector<std::string> sides = {term};
  if (iv != std::string::npos) sides = {term.substr(0, iv), term.substr(iv + markLen)};

  if (ti.kind == TermIndex::kYears) {
    // Years as the index holds them: numbers, or texts of four digits (whose text order is the
    // years' order). A term of several years is the interval from the first to the last.
    auto key = [&](uint32_t y) {
      char b[16];
      snprintf(b, sizeof b, ti.numberKeys ? "%u" : "%04u", y);
      return std::string(b);
    };
    uint32_t lo[2] = {0, 0}, hi[2] = {0, 0};
    for (size_t i = 0; i < sides.size(); i++) {
      if (sides.size() == 2 && sides[i].empty()) continue;  // an open end
      if (!SideYears(sides[i], &lo[i], &hi[i]) || hi[i] > 9999) {
        KerErrStr(ctx, errBadInputFormat,
                  "Q120: A keresőszó nem évszám (egy év négy számjeggyel, vagy ÉV--ÉV)");
        return -1;
      }
    }
    if (sides.size() == 1) {
      keys->assign(1, lo[0] == hi[0] ? key(lo[0]) : key(lo[0]) + char(INTV_CH) + key(hi[0]));
    } else {
      std::string a = sides[0].empty() ? std::string() : key(lo[0]);
      std::string b = sides[1].empty() ? std::string() : key(hi[1]);
      keys->assign(1, a + char(INTV_CH) + b);
    }
    return 0;
  }
  if (ti.kind == TermIndex::kNumber || ti.kind == TermIndex::kDate) {
    bool date = ti.kind == TermIndex::kDate;
    for (const std::string& side : sides) {
      if (sides.size() == 2 && side.empty()) continue;
      if (!NumberSide(side, date)) {
        KerErrStr(ctx, errBadInputFormat,
                  date ? "Q122: A keresőszó nem dátum (ÉÉÉÉHHNN)"
                       : "Q121: A keresőszó nem szám (az index számokat tart)");
        return -1;
      }
    }
    return 0;
  }

  std::vector<std::string> cut;
  if (ti.names)
    for (std::string& side : sides) side = StoredName(side);
  if (sides.size() == 1) {
    keys->assign(1, sides[0]);
    if (CutSide(index, ti.km, sides[0], &cut)) *keys = cut;
    return 0;
  }
  for (std::string& side : sides) {
    if (!CutSide(index, ti.km, side, &cut)) continue;
    if (cut.size() > 1) {
      KerErrStr(ctx, errBadInputFormat, "Q118: Az intervallum határa több szóra bomlik");
      return -1;
    }
    side = cut[0];
  }
  keys->assign(1, sides[0] + term.substr(iv, markLen) + sides[1]);
  return 0;
}

// Key search (4, 5): the statement's lists, when given, become the lists in force.
int StepKey(KERDES_CONTEXT* ctx, unsigned code) {
  const PRETER* u = Ut(ctx);
  if (u->DfNum != -1) {
    ctx->_DfNum = u->DfNum < 0 ? 0 : u->DfNum;
    for (int i = 0; i < ctx->_DfNum; i++) ctx->_Dfs[i] = KerUtData(u, u->DfOff + i);
  }
  if (u->IfNum != -1 && u->IfNum > 0) ctx->_Index = KerUtData(u, u->IfOff);
  std::string key;
  if (KeyTerm(ctx, uint16_t(u->op1), &key, code == INTV_CODE)) return 0;
  if (code == INTV_CODE) {
    std::string upper;
    if (KeyTerm(ctx, uint16_t(u->op2), &upper, true)) return 0;
    key += char(INTV_CH);
    key += upper;
  }
  uint8_t dfs[KER_MAXDF];
  for (int i = 0; i < ctx->_DfNum; i++) dfs[i] = uint8_t(ctx->_Dfs[i]);
  std::vector<std::string> cut;
  if (CutTerm(ctx, ctx->_Index, key, &cut)) return 0;
  std::vector<const char*> keys;
  for (const std::string& k : cut) keys.push_back(k.c_str());
  std::vector<int> index(cut.size(), ctx->_Index);
  return FindKeys(ctx, int(keys.size()), index.data(), keys.data(), 1, ctx->_DfNum, dfs);
}

// Several keys (30 AND, 31 OR): one key per term of the search list, term i on index i.
int StepMultiKey(KERDES_CONTEXT* ctx, unsigned code) {
  const PRETER* u = Ut(ctx);
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(QRunGetToken(ctx->_Kerd, uint16_t(u->op1)));
  if (!rec) return 0;
  unsigned terms = KerWord(rec) / 3;
  if (terms == 0 || terms > unsigned(u->IfNum < 0 ? 0 : u->IfNum)) return 0;
  std::vector<std::string> keys(terms);
  std::vector<int> index(terms);
  for (unsigned t = 0; t < terms; t++) {
    uint16_t kind = KerWord(rec + 2 + 6 * t), a = KerWord(rec + 4 + 6 * t),
             b = KerWord(rec + 6 + 6 * t);
    index[t] = KerUtData(u, u->IfOff + int(t));
    std::string lo, hi;
    if (kind == INTV_CODE) {
      if (KeyTerm(ctx, a, &lo, true) || KeyTerm(ctx, b, &hi, true)) return 0;
      keys[t] = lo + char(INTV_CH) + hi;
    } else if (kind == SZOVEG_CODE) {
      if (KeyTerm(ctx, a, &lo, false)) return 0;
      keys[t] = lo;
    } else {
      return 0;
    }
  }
  // Each term cut as its index cuts keys; in an AND list the words of a term join the list, in
  // an OR list a term must stay one key (a record needs all words of the term).
  bool all = code == SZOVEG_ES_OPCODE;
  std::vector<std::string> cutKeys;
  std::vector<int> cutIndex;
  for (unsigned t = 0; t < terms; t++) {
    std::vector<std::string> cut;
    if (CutTerm(ctx, index[t], keys[t], &cut)) return 0;
    if (cut.size() > 1 && !all) {
      KerErrStr(ctx, errBadInputFormat,
                "Q119: A keresőszó több szóra bomlik; VAGY kapcsolatban ES-sel adja meg a szavait");
      return 0;
    }
    for (const std::string& k : cut) {
      cutKeys.push_back(k);
      cutIndex.push_back(index[t]);
    }
  }
  std::vector<const char*> kp;
  for (const std::string& k : cutKeys) kp.push_back(k.c_str());
  uint8_t dfs[KER_MAXDF];
  int dfnum = DfList(u, dfs);
  return FindKeys(ctx, int(kp.size()), cutIndex.data(), kp.data(), all ? 1 : 0, dfnum, dfs);
}

int StepLimit(KERDES_CONTEXT* ctx) {
  const PRETER* u = Ut(ctx);
  int a = GetSerNum(ctx, uint16_t(u->op1));
  if (a == -2) return 0;
  if (a == -1) return EmptyResult(ctx);
  int16_t dfs[KER_MAXDF];
  int n = u->DfNum < 0 ? 0 : u->DfNum;
  for (int i = 0; i < n; i++) dfs[i] = int16_t(KerUtData(u, u->DfOff + i));
  return QRunBuilders.ThLimit
             ? Submit(ctx, QRunBuilders.ThLimit(0, uint16_t(a), 0, n, dfs, kThOnly))
             : 0;
}

int StepDuplicate(KERDES_CONTEXT* ctx) {
  int a = GetSerNum(ctx, uint16_t(Ut(ctx)->op1));
  if (a == -2) return 0;
  if (a == -1) return EmptyResult(ctx);
  return QRunBuilders.DupTh ? Submit(ctx, QRunBuilders.DupTh(0, uint16_t(a))) : 0;
}

// A set of the references written in the text, made at once; its information answers the step.
int StepDref(KERDES_CONTEXT* ctx) {
  std::string text;
  if (QRunGetStr(ctx, uint16_t(Ut(ctx)->op1), &text)) return 0;
  int set = QRunNewDrefSet(ctx->Node);
  if (set <= 0) return 0;
  ctx->PendingSet = set;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = pos;
    while (end < text.size() && uint8_t(text[end]) != kDrefSep && text[end] != ' ') end++;
    if (end > pos) {
      TDref d;
      if (check_dref(text.substr(pos, end - pos).c_str(), 1, &d) != 0) {
        ctx->_KerdErrNo = errBadInputFormat;
        return 0;
      }
      if (!QRunAddDref(set, d)) return 0;
    }
    pos = end + 1;
  }
  return IdxInfo(ctx, set);
}

int StepSortRecord(KERDES_CONTEXT* ctx) {
  const PRETER* u = Ut(ctx);
  int a = GetSerNum(ctx, uint16_t(u->op1));
  if (a <= 2) return 0;
  std::string text;
  if (QRunGetStr(ctx, uint16_t(u->op2), &text)) return 0;
  TDref d;
  if (check_rendezdf(text.c_str(), &d) != 0) {
    ctx->_KerdErrNo = errBadInputFormat;
    return 0;
  }
  return QRunBuilders.ThSort ? Submit(ctx, QRunBuilders.ThSort(0, uint16_t(a), 0, &d)) : 0;
}

// Sort by name: a form or format-list name behind the own-set mark 0x03 0x33, or the name of a
// sort definition found in the sort-name index.
int StepSortName(KERDES_CONTEXT* ctx) {
  const PRETER* u = Ut(ctx);
  int a = GetSerNum(ctx, uint16_t(u->op1));
  if (a == -2) return 0;
  if (a == -1) return EmptyResult(ctx);
  if (a <= 0) return 0;
  std::string text;
  if (QRunGetStr(ctx, uint16_t(u->op2), &text)) return 0;
  if (!QRunBuilders.ThSort) return 0;
  if (text.size() > KER_MAXSORTNAME) {
    KerErrStr(ctx, errBadInputFormat, "Q114: A rendezés neve túl hosszú (%u bájt, legfeljebb %u)",
              unsigned(text.size()), KER_MAXSORTNAME);
    return 0;
  }
  if (text.size() >= 2 && uint8_t(text[0]) == USER2_XCH &&
      uint8_t(text[1]) == (OWN_NUMBER_SIGN & 0xFF)) {
    std::string name = Ascii(text.substr(2));
    int fl = -1;
    if (SameNoCase(name, "FOMEZO")) {
      fl = kMainField;
    } else if (DbaseInfo) {
      for (size_t i = 0; fl < 0 && i < DbaseInfo->FormaListNames.size(); i++)
        if (SameNoCase(name, DbaseInfo->FormaListNames[i])) fl = 0x8000 + int(i);
      for (size_t i = 0; fl < 0 && i < DbaseInfo->FormaNames.size(); i++)
        if (SameNoCase(name, DbaseInfo->FormaNames[i])) fl = int(i);
    }
    if (fl < 0) {
      KerErrStr(ctx, OTHER_NDX_ERR, "Q115: Formalista név nem található (%s)", name.c_str());
      return 0;
    }
    return Submit(ctx, QRunBuilders.ThSort(0, uint16_t(a), uint16_t(fl), nullptr));
  }
  TDref d;
  int r = QRunFindSortHook ? QRunFindSortHook(text.c_str(), &d) : OTHER_NDX_ERR;
  if (r == KEY_NOT_FOUND) {
    KerErrStr(ctx, errBadInputFormat, "Q107: A megadott nevű rendezés nem található");
    return 0;
  }
  if (r) {
    ctx->_KerdErrNo = OTHER_NDX_ERR;
    return 0;
  }
  return Submit(ctx, QRunBuilders.ThSort(0, uint16_t(a), 0, &d));
}

// The built-in default projection request.
void DefaultProj(rpThProj* p) {
  std::memset(p, 0, sizeof *p);
  p->Code = srThProj;
  p->ThNum = 0xFFFF;
  std::memset(&p->Dref, 0xFF, sizeof p->Dref);
  for (int i = 0; i < 8; i++) p->ResDfiles[i] = -1;
  for (int i = 0; i < 4; i++) p->ResRtypes[i] = -1;
  p->MaxStep = 1;
  p->ProjNum = 1;
  for (TProj& e : p->Proj) {
    e.Dfile = -1;
    e.Rtype = -1;
    e.Ifile = 0;
    std::memset(e.Fld, 0, sizeof e.Fld);
    std::memset(e.Fld, 0xFF, 4);
  }
  p->FormaList = kThOnly;
  p->MaxNum = 0xFFFF;
  p->KeyNum = 0xFFFF;
  p->Lock = NO_LOCK_REQ;
}

void ProjDfiles(rpThProj* p, const PRETER* u) {
  const int room = int(sizeof p->ResDfiles / sizeof p->ResDfiles[0]);
  int n = u->DfNum < 0 ? 0 : u->DfNum;
  for (int i = 0; i < n && i < room; i++) p->ResDfiles[i] = int16_t(KerUtData(u, u->DfOff + i));
}

int StepProjIndex(KERDES_CONTEXT* ctx) {
  const PRETER* u = Ut(ctx);
  int a = GetSerNum(ctx, uint16_t(u->op1));
  if (a == -2) return 0;
  if (a == -1) return EmptyResult(ctx);
  rpThProj p;
  DefaultProj(&p);
  p.ThNum = uint16_t(a);
  int n = u->IfNum < 0 ? 0 : u->IfNum;
  if (n > int(PROJ_MAX_STEPS)) n = PROJ_MAX_STEPS;
  p.ProjNum = uint16_t(n);
  ProjDfiles(&p, u);
  for (int i = 0; i < n; i++) p.Proj[i].Ifile = int16_t(KerUtData(u, u->IfOff + i));
  return QRunBuilders.ThProj ? Submit(ctx, QRunBuilders.ThProj(0, &p, "")) : 0;
}

// Enters field `fld` (sub-field `sub`, 0 none) of record type rt into field slot y of projection
// entry x at depth `depth`.
void AddProjField(rpThProj* p, unsigned fld, unsigned sub, int rt, unsigned x, unsigned y,
                  unsigned depth) {
  const unsigned fields = sizeof p->Proj[0].Fld;  // field slots of an entry
  if (x >= PROJ_MAX_STEPS || y >= fields) return;
  TFieldType t = Dbase_RtFldType(TDB_rt(rt), fld);
  if (!t) return;
  if (p->ProjNum < x + 1) p->ProjNum = uint16_t(x + 1);
  if (p->MaxStep < depth + 1) p->MaxStep = uint16_t(depth + 1);
  if ((t & 0x7FFF) == DREF_FLD) {
    p->Proj[x].Fld[y] = uint8_t(fld);
    return;
  }
  if ((t >> 8) != 0xD0) return;
  unsigned slot = p->ProjNum;
  if (slot >= PROJ_MAX_STEPS) return;
  p->Proj[x].Fld[y] = uint8_t(fld);
  unsigned df = t & 0xFF;
  p->Proj[slot].Dfile = int16_t(df);
  p->MaxStep++;
  p->ProjNum = uint16_t(slot + 1);
  int subrt = _Dbase_DfRt(TDB_df(df));
  unsigned entered = 0;
  if (sub) {
    AddProjField(p, sub, 0, subrt, slot, 0, depth + 1);
    entered = p->Proj[slot].Fld[0] != 0xFF && p->Proj[slot].Fld[0] != 0;
  } else if (subrt != 0xFF) {
    unsigned first = Dbase_RtFldOff(TDB_rt(subrt)), num = Dbase_RtFldNum(TDB_rt(subrt));
    for (unsigned f = first; f < first + num && entered < fields; f++) {
      TFieldType ft = Dbase_RtFldType(TDB_rt(subrt), f);
      if ((ft & 0x7FFF) == DREF_FLD) p->Proj[slot].Fld[entered++] = uint8_t(f);
    }
  }
  if (!entered) {
    p->Proj[slot].Dfile = -1;
    p->ProjNum = uint16_t(slot);
  }
}

int StepProjFields(KERDES_CONTEXT* ctx) {
  const PRETER* u = Ut(ctx);
  int a = GetSerNum(ctx, uint16_t(u->op1));
  if (a == -2) return 0;
  if (a == -1) return EmptyResult(ctx);
  rpThProj p;
  DefaultProj(&p);
  p.ThNum = uint16_t(a);
  ProjDfiles(&p, u);
  p.Proj[0].Rtype = u->RecType;
  p.ProjNum = 0;
  p.MaxStep = 1;
  for (int i = 0; i < u->FldNum; i++)
    AddProjField(&p, KerUtData(u, u->FldOff + 2 * i), KerUtData(u, u->FldOff + 2 * i + 1),
                 u->RecType, 0, unsigned(i), 0);
  return QRunBuilders.ThProj ? Submit(ctx, QRunBuilders.ThProj(0, &p, "")) : 0;
}

// ---- Record filter -----------------------------------------------------------------------------

enum : unsigned {
  kLeafRoom = 306,
  kLeafRoomNoText = 314,
  kLeafText = 302,
  kLeafHead = 14,
  kCondSize = 36,
  kMaxDepth = 8
};

TFiltOp FilterOp(unsigned filter) {
  static const TFiltOp ops[] = {foEq,        foNotEq,    foLessEq, foLess,    foGt,    foGtEq,
                                foEmpty,     foNotEmpty, foInSet,  foInSet,   foCntEq, foCntNeq,
                                foCntLessEq, foCntLess,  foCntGt,  foCntGtEq, foReEq,  foReNotEq};
  return ops[filter - _VALOGASS_FIRST_CODE];
}

bool IsDateText(const std::string& s) { return s.size() == 8 && StrToDate(s.c_str()) != 0; }

// The value of the last condition of a leaf (ValogassExFillOneFilterVal). 0, or -1 after a
// message (or with the error recorded).
int FillValue(KERDES_CONTEXT* ctx, uint8_t* block, TOneFilter* f, uint16_t arg, TFieldType ft,
              size_t* textLen) {
  *textLen = 0;
  auto putText = [&](const std::string& t) {
    std::memcpy(block + kLeafText, t.c_str(), t.size() + 1);
    f->Val._StrOffs = kLeafText;
    *textLen = t.size() + 1;
  };
  TFiltOp op = f->Op;
  if (op == foEmpty || op == foNotEmpty) return 0;
  if (op == foInSet) {
    int set = GetSerNum(ctx, arg);
    if (set == -2) return -1;
    if (set != -1 && !QRunSetExists(set)) {
      KerErrStr(ctx, INV_FILE_NO, "Q216: Nem létezik a szűrő halmaz (%u)", unsigned(set));
      return -1;
    }
    f->Val.IntFelt = int16_t(set);
    return 0;
  }
  std::string text;
  if (QRunGetStr(ctx, arg, &text)) return -1;
  if (op == foReEq || op == foReNotEq) {
    putText(text);
    return 0;
  }
  unsigned type = ft & 0x7FFF;
  if ((ft >> 8) == 0xD0)
    type = REP_SUB_FLD;
  else if ((ft & 0xFF00) == CODED_FLD || (ft & 0xFF00) == ATTR_FLD)
    type = ft & 0xFF00;
  // A count, number, date or reference is read from at most KER_MAXFILTERVALUE characters: a
  // longer value is refused, never cut (a cut value is another value). A text, a code name and a
  // date interval are taken whole.
  std::string a = Ascii(text);
  bool count = op >= foCntEq && op <= foCntGtEq;
  bool whole = type == (CSTR_FLD & 0x7FFF) || type == CODED_FLD || type == REP_SUB_FLD ||
               (type == DATE_FLD && op == foEq);
  if (a.size() > KER_MAXFILTERVALUE && (count || !whole)) {
    KerErrStr(ctx, errBadInputFormat,
              "Q225: A szűrő értéke túl hosszú (%u karakter, legfeljebb %u)", unsigned(a.size()),
              KER_MAXFILTERVALUE);
    return -1;
  }
  if (count) {
    char* end = nullptr;
    unsigned long v = a.empty() ? 0 : std::strtoul(a.c_str(), &end, 10);
    if (a.empty() || *end || a[0] == '-') {
      KerErrStr(ctx, errBadInputFormat, "Q217: Érvénytelen ismétlődésszám megadás");
      return -1;
    }
    f->Val.LongFelt = int32_t(v);
    return 0;
  }
  switch (type) {
    case CHAR_FLD:
    case BYTE_FLD: f->Val.IntFelt = int16_t(int8_t(std::atoi(a.c_str()))); return 0;
    case CODED_FLD: {
      // A code by the name users see in listings (the description's code list, compared as
      // xStrICmp compares), or by its number; any other text names no code and is refused.
      const std::vector<const char*>* l = Dbase_CodeList(DbaseInfo, int(ft & 0xFF));
      bool digits = !a.empty() && a.find_first_not_of("0123456789") == std::string::npos;
      int code = -1;
      if (digits) {
        long v = a.size() <= 3 ? std::atol(a.c_str()) : 256;
        if (v < 256 && (!l || size_t(v) < l->size())) code = int(v);
      } else if (l) {
        for (size_t i = 0; i < l->size() && code < 0; i++)
          if ((*l)[i] &&
              xStrICmp(UnicodeToVarkona(IsoToUnicode((*l)[i])).c_str(), text.c_str()) == 0)
            code = int(i);
      }
      if (code < 0) {
        KerErrStr(ctx, errBadInputFormat, "Q224: Ismeretlen kód a kódolt mezőhöz (%s)",
                  UnicodeToIso(VarkonaToUnicode(text)).c_str());
        return -1;
      }
      f->Val.IntFelt = int16_t(code);
      return 0;
    }
    case INT_FLD:
    case WORD_FLD:
    case FDREF_FLD:
    case ATTR_FLD: f->Val.IntFelt = int16_t(std::atol(a.c_str())); return 0;
    case LONG_FLD:
    case DWORD_FLD: f->Val.LongFelt = int32_t(std::strtoll(a.c_str(), nullptr, 10)); return 0;
    case DATE_FLD:
      if (op == foEq && !a.empty() && a.size() != 8) {
        // A date interval: ";;date" (upper bound only), "date;;date" (both bounds) or
        // "date;;" (lower bound only); other texts are passed on as they are.
        if (a.size() == 10 && a.compare(0, 2, ";;") == 0) {
          if (!IsDateText(a.substr(2))) {
            KerErrStr(ctx, errBadInputFormat, "Q222: Intervallum felső határa nem dátum");
            return -1;
          }
        } else if (a.size() == 18 && a.compare(8, 2, ";;") == 0) {
          if (!IsDateText(a.substr(0, 8))) {
            KerErrStr(ctx, errBadInputFormat, "Q221: Intervallum alsó határa nem dátum");
            return -1;
          }
          if (!IsDateText(a.substr(10))) {
            KerErrStr(ctx, errBadInputFormat, "Q222: Intervallum felső határa nem dátum");
            return -1;
          }
        }
        putText(text);
        f->Op = foDateEq;
        return 0;
      }
      f->Val.LongFelt = a.empty() ? 0 : StrToDate(a.c_str());
      return 0;
    case DREF_FLD: {
      if (a.empty()) {
        std::memset(&f->Val.DrefFelt, 0, sizeof f->Val.DrefFelt);
        return 0;
      }
      TDref d;
      if (check_dref(a.c_str(), 0, &d) != 0) {
        KerErrStr(ctx, errBadInputFormat,
                  "Q110: DREF mezőhöz csak DREF formátumú mezőt lehet megadni");
        return -1;
      }
      f->Val.DrefFelt = d;
      return 0;
    }
    case CSTR_FLD & 0x7FFF: putText(text); return 0;
    case REP_SUB_FLD:
      KerErrStr(ctx, errBadInputFormat, "Q218: Almező esetén csak ures/nemures támogatott");
      return -1;
    default:
      KerErrStr(ctx, errInternalMem, "Q215: Érvénytelen mezőtípus (0x%04x)", unsigned(ft));
      return -1;
  }
}

int StepFilter(KERDES_CONTEXT* ctx) {
  const PRETER* u = Ut(ctx);
  int a = GetSerNum(ctx, uint16_t(u->op1));
  if (a == -2) return 0;
  if (a == -1) return EmptyResult(ctx);
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(QRunGetToken(ctx->_Kerd, uint16_t(u->op2)));
  if (!rec) return 0;
  unsigned count = KerWord(rec + 4);
  const uint8_t* nodes = rec + sizeof(TValogatArgsHead) + 2 * count;
  // The room: the head, the offsets, 4 bytes per operator, a leaf's fixed room and its text.
  std::vector<std::string> texts(count);
  size_t size = sizeof(rpThFilterEx) + 2 * size_t(count);
  for (unsigned i = 0; i < count; i++) {
    const uint8_t* node = nodes + KerWord(rec + sizeof(TValogatArgsHead) + 2 * i);
    uint32_t code = KerDword(node);
    if ((code & VNODE_KIND) != VNODE_LEAF) {
      size += 4;
      continue;
    }
    unsigned depth = KerWord(node + 4), filter = KerWord(node + 6);
    if (depth > kMaxDepth) {
      KerErrStr(ctx, errOther, "Q108: Túl mély láncolás a mezőbejárás során");
      return 0;
    }
    // Every leaf but IN/NOTIN carries a text (empty for EMPTY/NOTEMPTY) with its zero byte.
    if (filter == VALOGASS_IN_OPCODE || filter == VALOGASS_NOTIN_OPCODE) {
      size += kLeafRoomNoText;
      continue;
    }
    if (filter != VALOGASS_EMPTY_OPCODE && filter != VALOGASS_NOTEMPTY_OPCODE &&
        QRunGetStr(ctx, KerWord(node + 8), &texts[i]))
      return 0;
    size += kLeafRoom + texts[i].size() + 1;
  }
  if (size > PACKET_MAX_LEN) {
    ctx->_KerdErrNo = errNoMem;
    return 0;
  }
  std::vector<uint8_t> body(size, 0);
  rpThFilterEx h{};
  h.Code = srThFilterEx;
  h.ThNum = uint16_t(a);
  h.NewTh = 1;
  h.Start = uint16_t(count - 1);
  h.OpCount = uint16_t(count);
  if (u->DataFile != 0 && u->DataFile != -1) h.DfFilter = uint16_t(u->DataFile);
  std::memcpy(body.data(), &h, sizeof h);
  size_t at = sizeof(rpThFilterEx) + 2 * size_t(count);
  for (unsigned i = 0; i < count; i++) {
    KerSetWord(&body[sizeof(rpThFilterEx) + 2 * i], uint16_t(at));
    const uint8_t* node = nodes + KerWord(rec + sizeof(TValogatArgsHead) + 2 * i);
    uint32_t code = KerDword(node);
    if ((code & VNODE_KIND) != VNODE_LEAF) {
      std::memcpy(&body[at], &code, 4);
      at += 4;
      continue;
    }
    unsigned depth = KerWord(node + 4), filter = KerWord(node + 6);
    uint16_t arg = KerWord(node + 8);
    uint32_t word = (code & 0xFFFF0000u) | (4 + kLeafHead + kCondSize * depth);
    std::memcpy(&body[at], &word, 4);
    uint8_t* block = &body[at + 4];
    rpThFilter fh{};
    fh.Num = 1;
    fh.Sum = uint16_t(depth);
    if (filter == VALOGASS_NOTIN_OPCODE) fh.Reverse = 1;
    std::memcpy(block, &fh, sizeof fh);
    TFieldType ft = 0;
    size_t textLen = 0;
    for (unsigned j = 0; j < depth; j++) {
      const uint8_t* sl = node + 4 + sizeof(TValogatLeaf) + sizeof(TValogatPathSlice) * j;
      TOneFilter f{};
      f.Rt = int16_t(KerWord(sl));
      f.Fld = KerWord(sl + 2);
      f._Dfs[0] = 0xFF;
      f.FldRules = 1;
      if (j + 1 < depth) {
        f.Op = foLink;
        f.Val.Link = int16_t(j + 1);
      } else {
        f.Op = FilterOp(filter);
        ft = Dbase_RtFldType(TDB_rt(f.Rt), f.Fld);
        if (FillValue(ctx, block, &f, arg, ft, &textLen)) return 0;
      }
      std::memcpy(block + kLeafHead + kCondSize * j, &f, sizeof f);
    }
    bool noText = filter == VALOGASS_IN_OPCODE || filter == VALOGASS_NOTIN_OPCODE;
    at += noText ? size_t(kLeafRoomNoText) : kLeafRoom + texts[i].size() + 1;
    (void)textLen;
  }
  PPacket pck = R_AllocPacket(body.size(), 0);
  if (!pck) {
    ctx->_KerdErrNo = errNoMem;
    return 0;
  }
  std::memcpy(pck, body.data(), body.size());
  return Submit(ctx, pck);
}

// ---- Stored query ------------------------------------------------------------------------------

enum : int { kStoredDf = 31, kStoredNotFound = 15 };

int StepExecute(KERDES_CONTEXT* ctx) {
  const PRETER* u = Ut(ctx);
  if (ctx->Level >= int(QRUN_MAXNEST)) {
    KerErrStr(ctx, errParNum, "Q223: Túl sok egymásba ágyazott tárolt kérdés (%u)",
              unsigned(QRUN_MAXNEST));
    return 0;
  }
  std::string own;
  if (QRunGetStr(ctx, uint16_t(u->op1), &own)) return 0;
  std::string name = Ascii(own);
  std::string quoted = name.size() > 2 ? name.substr(2) : "";
  TDref d;
  int r = QRunFindStoredHook ? QRunFindStoredHook(own.c_str(), name.c_str(), &d) : KEY_NOT_FOUND;
  if (r) {
    KerErrStr(ctx, kStoredNotFound, "Q220: A keresőkérdés rekordja nem található (%s)",
              name.c_str());
    return 0;
  }
  if (d.RecId.Dfile != kStoredDf) {
    KerErrStr(ctx, errBadDfile, "Q214: A keresőkérdés rekordja nem KERKERD_df-beli (%s)",
              quoted.c_str());
    return 0;
  }
  std::string text;
  r = QRunReadStoredHook ? QRunReadStoredHook(d, &text) : OTHER_NDX_ERR;
  if (r > 0) {
    KerErrStr(ctx, r, "Q215: A keresőkérdés rekordja nem olvasható (%s)", quoted.c_str());
    return 0;
  }
  if (r < 0 || text.empty()) {
    KerErrStr(ctx, errNoNames, "Q216: A keresőkérdés üres (%s)", name.c_str());
    return 0;
  }
  std::vector<uint8_t> params;
  const uint8_t* pars =
      reinterpret_cast<const uint8_t*>(QRunGetToken(ctx->_Kerd, uint16_t(u->op2)));
  unsigned count = pars ? KerWord(pars + 2) : 0;
  if (count) {
    std::vector<std::string> values(count);
    std::vector<const char*> vp(count);
    for (unsigned i = 0; i < count; i++) {
      if (QRunGetStr(ctx, KerWord(pars + 4 + 2 * i), &values[i])) return 0;
      vp[i] = values[i].c_str();
    }
    if (QRunBuilders.ParamsLayout) params = QRunBuilders.ParamsLayout(int(count), vp.data());
    if (params.empty()) {
      KerErrStr(ctx, errNoMem, "Q219: Nincs elég memória");
      return 0;
    }
  }
  size_t size = QRUN_HEAD + text.size() + 1 + params.size();
  PPacket pck = size <= PACKET_MAX_LEN ? R_AllocPacket(size, 0) : nullptr;
  if (!pck) {
    KerErrStr(ctx, errNoMem, "Q220: Nincs elég memória");
    return 0;
  }
  uint8_t* b = reinterpret_cast<uint8_t*>(pck);
  KerSetWord(b, srQCompile);
  KerSetWord(b + 2, uint16_t(1 | (params.empty() ? 0 : QRUN_PARAMS)));
  KerSetWord(b + 4, uint16_t(text.size() + 1));
  std::memcpy(b + QRUN_HEAD, text.c_str(), text.size() + 1);
  if (!params.empty()) std::memcpy(b + QRUN_HEAD + text.size() + 1, params.data(), params.size());
  return Submit(ctx, pck);
}

}  // namespace

// The sort-name lookup: 0 with the sort definition's reference, KEY_NOT_FOUND, or another error
// (the index is not open). Default: the key in the sort-name index.
int FindSortByIndex(const char* name, TDref* d) {
  // ItFindKey reads the key with its end mark and a reference's room behind it: pad the text.
  std::string key(name);
  key.append(8, '\0');
  int r = ItFindKey(kSortIndex, d, key.data());
  if (r == KEY_EXIST) return 0;
  return r == 0 ? KEY_NOT_FOUND : OTHER_NDX_ERR;
}
TQRunFindSort QRunFindSortHook = FindSortByIndex;
TQRunBuilders QRunBuilders;

int SendUt(KERDES_CONTEXT* ctx) {
  unsigned code = Ut(ctx)->code;
  switch (code) {
    case COPY_OPCODE: return StepCopy(ctx);
    case ES_OPCODE:
    case VAGY_OPCODE:
    case DENEM_OPCODE: return StepSetOp(ctx, code);
    case INTV_CODE:
    case SZOVEG_CODE: return StepKey(ctx, code);
    case SZUKITS_CODE: return StepLimit(ctx);
    case DREF_OPCODE: return StepDref(ctx);
    case RENDEZZ_OPCODE: return StepSortRecord(ctx);
    case RENDEZZ_SZOVEG_OPCODE: return StepSortName(ctx);
    case SZOVEG_ES_OPCODE:
    case SZOVEG_VAGY_OPCODE: return StepMultiKey(ctx, code);
    case VETITS_CODE: return StepProjIndex(ctx);
    case UTALJ_CODE: return StepProjFields(ctx);
    case DUPLICATE_OPCODE: return StepDuplicate(ctx);
    case VALOGASSEX_OPCODE: return StepFilter(ctx);
    case EXECUTE_KERKERD_OPCODE: return StepExecute(ctx);
    default:
      KerErrStr(ctx, errInternalMem, "Q202: Érvénytelen műveleti kód (0x%04x)", code);
      return 0;
  }
}
