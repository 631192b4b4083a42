// Field paths: parsing path texts into FIELD_PATH, naming a path, the description lookups by name,
// value checks of field texts, and setting fields from text along a path. See fldpath.h.
//
// Path texts come from clients and print templates: every name, bracket and number is bounded
// before it is used, and nothing here indexes past the five components of a FIELD_PATH.
#include "fldpath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "labrec.h"
#include "qvdate.h"
#include "qvunicode.h"
#include "qvuserstr.h"

namespace {

enum : size_t { kMaxName = 64 };  // names, casts and brackets must be shorter

int Err(TErrorCode e) { return -int(e); }

// ISO-8859-2 -> own set, sized to the text.
std::string IsoToOwn(const char* iso, size_t len) {
  std::string in(iso, len);
  // A character may become a two-byte escaped code, hence twice the length plus the terminating
  // zero. The resize then trims the buffer to what was written.
  std::string out(2 * len + 1, '\0');
  AsciiToUser(in.c_str(), &out[0]);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string IsoToOwn(const char* iso) { return IsoToOwn(iso, std::strlen(iso)); }

// Own set -> ISO-8859-2, sized to the text.
std::string OwnToIso(const char* own) {
  std::string out(std::strlen(own) + 1, '\0');
  UserToAscii(own, &out[0]);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A value text in both forms.
std::string AsIso(const char* txt, int ucode) { return ucode ? OwnToIso(txt) : std::string(txt); }
std::string AsOwn(const char* txt, int ucode) { return ucode ? std::string(txt) : IsoToOwn(txt); }

// Names of the description (ISO-8859-2) compared ignoring case in the own set.
bool NameEq(const char* descName, const std::string& ownName) {
  if (!descName) return false;
  std::string d = IsoToOwn(descName);
  // The lengths are compared first; without that, the length-limited comparison would accept a
  // name that merely begins with the other.
  return d.size() == ownName.size() &&
         xStrNICmp(d.c_str(), ownName.c_str(), unsigned(d.size())) == 0;
}

// Own-set upper case: the capital of a case pair is the odd code (from 0x54 up, as the folding of
// xStrNICmp); the second byte of an escaped code follows the same rule.
std::string OwnUpper(std::string s) {
  for (char& c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    // Setting the lowest bit picks the odd code of the pair: 0x54 becomes 0x55, and 0x55 stays as
    // it is.
    if (b >= 84) c = char(b | 1);
  }
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal digits of s (all of them, at least one) into *v, false on overflow of max.
bool ReadDigits(const char* s, size_t n, unsigned long long max, unsigned long long* v) {
  if (n == 0) return false;
  unsigned long long x = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[i])) return false;
    unsigned d = unsigned(s[i] - '0');
    // Tests for overflow before multiplying. With max 255 and x 25, the digit 5 passes since 250 /
    // 10 is 25, while 6 fails since 249 / 10 is 24. max must be at least 9, or max - d could wrap.
    if (x > (max - d) / 10) return false;
    x = x * 10 + d;
  }
  *v = x;
  return true;
}

// The mask drops the top bit, which marks repetition, so single and repeated references both
// match.
bool IsRefType(TFieldType t) { return TFieldType(t & 0x7FFF) == DREF_FLD; }

// Number of names of an attribute list that bind bits (an attribute value is 16 bits).
unsigned AttrCount(const std::vector<const char*>* list) {
  if (!list) return 0;
  return list->size() < 16 ? unsigned(list->size()) : 16u;
}

}  // namespace

// ---- Description lookups ----------------------------------------------------------------------

int FindRecType(const char* rectype) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !rectype) return -1;
  std::string own = IsoToOwn(rectype);
  // The list index counts from RtOff, so the offset is added to get the record type. A name whose
  // type has no description is passed over.
  for (size_t i = 0; i < d->RtNames.size() && i < d->RtNum; ++i)
    if (NameEq(d->RtNames[i], own) && _Dbase_RtDesc(TDB_rt(d->RtOff + i))) return int(d->RtOff + i);
  return -1;
}

// Returns the field number, or 0xFF when the name is unknown; ptr and ft may be null and are
// written only on success.
uint8_t GetFldByName(TDB_rt rt, const char* name, const char** ptr, TFieldType* ft) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !name || !_Dbase_RtDesc(rt)) return 0xFF;
  std::string own = IsoToOwn(name);
  // The record type's own fields first (fields 1-15 are record type 47's), then record type 47's.
  const TDB_rt order[2] = {rt, TDB_rt(SYS_rt)};
  for (int pass = 0; pass < 2; ++pass) {
    TDB_rt r = order[pass];
    PRecTypeDesc desc = _Dbase_RtDesc(r);
    if (!desc) continue;
    for (unsigned k = 0; k < desc->FldNum; ++k) {
      unsigned fld = desc->FldOff + k;
      if (fld > 0xFE) break;
      // Pass 0 takes only fields above SYS_fldmax and pass 1 only those up to it, so no field is
      // considered in both passes.
      if ((pass == 0) != (fld > SYS_fldmax)) continue;
      // Name and type are asked for under rt in both passes; r only supplies the range of numbers
      // to try.
      const char* n = Dbase_RtFldName(rt, fld);
      if (!NameEq(n, own)) continue;
      if (ptr) *ptr = n;
      if (ft) *ft = Dbase_RtFldType(rt, fld);
      return uint8_t(fld);
    }
  }
  return 0xFF;
}

uint8_t GetFldByFieldNumber(TDB_rt rt, unsigned fld, const char** ptr, TFieldType* ft) {
  // 0xFF is the failure result, so 0xFE is the highest number that can be returned.
  if (fld > 0xFE || !Dbase_CheckRtFld(rt, fld)) return 0xFF;
  if (ptr) *ptr = Dbase_RtFldName(rt, fld);
  if (ft) *ft = Dbase_RtFldType(rt, fld);
  return uint8_t(fld);
}

const std::vector<const char*>* GetCodedStrs(TFieldType Ft) {
  // The mask ignores the low byte and the top bit: 0x2105 and 0xA105 both pass, 0x2205 does not.
  if ((Ft & 0x7F00) != 0x2100) return nullptr;
  return Dbase_CodeList(DbaseInfo, int(FldTypeParam(Ft)));
}

const std::vector<const char*>* GetAttrStrs(TFieldType Ft) {
  if ((Ft & 0x7F00) != 0x2200) return nullptr;
  return Dbase_AttrList(DbaseInfo, int(FldTypeParam(Ft)));
}

// Returns the bit mask of the item, not its index, or -1. The text must be in the own set, and at
// most N characters of it count.
int FindAttrItem(TFieldType Ft, const char* buff, int N) {
  const std::vector<const char*>* list = GetAttrStrs(Ft);
  if (!list || !buff || N < 0) return -1;
  size_t n = std::strlen(buff);
  if (size_t(N) < n) n = size_t(N);
  for (unsigned k = 0, c = AttrCount(list); k < c; ++k) {
    if (!(*list)[k]) continue;
    std::string name = IsoToOwn((*list)[k]);
    // A prefix is enough and the first match wins: with the names READ and RESET at bits 0 and 1,
    // "RE" gives 1 and "RES" gives 2.
    if (name.size() >= n && xStrNICmp(name.c_str(), buff, unsigned(n)) == 0) return 1 << k;
  }
  return -1;
}

// ---- Parsing ----------------------------------------------------------------------------------

namespace {

// A cast "(NAME)" at the start of a component's name: true with the cast's name and the rest.
bool SplitCast(const std::string& name, std::string* cast, std::string* rest) {
  // On false neither output is touched, so the caller's copy of the full name stays in use.
  if (name.empty() || name[0] != '(') return false;
  size_t close = name.find(')');
  if (close == std::string::npos) return false;
  *cast = name.substr(1, close - 1);
  *rest = name.substr(close + 1);
  return true;
}

// The end of the name that starts at p: the first "[", "." or "=", or the end.
const char* NameEnd(const char* p) {
  while (*p && *p != '[' && *p != '.' && *p != '=') ++p;
  return p;
}

// The first data file (from DfOff up) whose record type is rt; 255 when none.
unsigned FirstDfOfRt(int rt) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return 255;
  for (unsigned i = 0; i < d->DfNum; ++i)
    if (_Dbase_DfRt(TDB_df(d->DfOff + i)) == rt) return d->DfOff + i;
  return 255;
}

}  // namespace

// Each round of the loop reads one component, looks its name up in the record type of data file
// df, and then sets df for the next one from the sub-record type, the reference target or a cast.
// On an error RecPos may be partly filled, so its contents count only when 0 is returned.
int ParseFieldPathDrefEx(const TDref* dref, const char* str, PFIELD_PATH RecPos,
                         TDB_rt* RecTypeOverride, unsigned PfpFlags) {
  if (!dref || !str || !RecPos) return Err(errInvalidParameter);
  // With PFP_CAST the caller must supply an array of FIELD_PATH_MAX_DEPTH entries, since all of
  // them are initialised below.
  if ((PfpFlags & PFP_CAST) && !RecTypeOverride) return Err(errInvalidParameter);
  const TDbaseInfo* d = DbaseInfo;
  bool names = false;
  // One name anywhere in the description is enough to go on; the loop stops at the first one
  // found.
  for (size_t i = 0; d && i < d->FldNames.size() && !names; ++i) names = d->FldNames[i] != nullptr;
  if (!names) return Err(errNoNames);
  std::memset(RecPos, 0, sizeof *RecPos);
  if (PfpFlags & PFP_CAST)
    for (unsigned i = 0; i < FIELD_PATH_MAX_DEPTH; ++i) RecTypeOverride[i] = -1;
  unsigned df = dref->RecId.Dfile;
  if (df == 0 || df == 0xFF) return Err(errBadDfile);
  RecPos->Dref = *dref;

  const char* p = str;
  bool pendingRef = false;  // the previous component is a reference field being followed
  unsigned refDf = 255;     // the data file it points into (255: the description names none)
  for (unsigned depth = 0;; ++depth) {
    if (depth == 0) {
      if (*p == '.') ++p;
    } else {
      // This must come before the component is parsed, because depth indexes FLDS, RNOS and
      // RecTypeOverride further down.
      if (depth >= FIELD_PATH_MAX_DEPTH) return Err(errNoMem);
      // After a sub-record, p stands behind its closing bracket, so "A[0].B" finds the "." here.
      // With "A.B" the "." is already consumed and the path is refused.
      if (*p != '.') return Err(errBadInputFormat);
      ++p;
    }
    // The name and how it ends.
    const char* ne = NameEnd(p);
    if (size_t(ne - p) >= kMaxName) return Err(errNoMem);
    std::string name(p, size_t(ne - p));
    int rep = FP_REP_NONE;
    bool bracket = false, atEnd = false;
    const char* next = ne;
    if (*ne == '[') {
      const char* b = ne + 1;
      const char* close = std::strchr(b, ']');
      size_t len = close ? size_t(close - b) : std::strlen(b);
      if (len >= kMaxName) return Err(errNoMem);
      if (!close) return Err(errBadInputFormat);
      std::string c(b, len);
      unsigned long long v = 0;
      // Each keyword counts only when its flag is set. Otherwise it falls through to the digit
      // test and is refused as bad format.
      if (c == "last" && (PfpFlags & PFP_LAST))
        rep = FP_REP_LAST;
      else if (c == "new" && (PfpFlags & PFP_NEW))
        rep = FP_REP_NEW;
      else if (c == "*" && (PfpFlags & PFP_STAR))
        rep = FP_REP_STAR;
      else if (c.empty())
        rep = 0;
      else {
        // Non-digits are sorted out first so that a failure of ReadDigits can only mean a number
        // too large: "x1" is a format error, 40000 gives errRepRequired. The limit 0x7FFF is what
        // the int16_t in RNOS can hold.
        for (char ch : c)
          if (!IsDigit(ch)) return Err(errBadInputFormat);
        if (!ReadDigits(c.data(), c.size(), 0x7FFF, &v)) return Err(errRepRequired);
        rep = int(v);
      }
      bracket = true;
      next = close + 1;
      atEnd = *next == 0;
    } else if (*ne == '.') {
      next = ne + 1;
    } else if (*ne == '=') {
      return Err(errBadInputFormat);
    } else {
      atEnd = true;
    }

    // A cast names the record type of the record a reference points to.
    std::string cast, fname = name;
    bool hasCast = (PfpFlags & PFP_CAST) && SplitCast(name, &cast, &fname);
    if (hasCast) {
      // A cast is accepted only directly after a reference field, whose target record it
      // describes.
      if (depth == 0 || !pendingRef) return Err(errFldType);
      int crt = FindRecType(cast.c_str());
      if (crt < 0) return Err(errRtName);
      // If the cast names the type the reference points to anyway, its own data file is kept and
      // no override is recorded. Otherwise the first data file of the cast type stands in. The
      // override is stored at depth - 1, the component of the reference itself.
      if (refDf != 255 && crt == _Dbase_DfRt(TDB_df(refDf))) {
        df = refDf;
        RecTypeOverride[depth - 1] = -1;
      } else {
        df = FirstDfOfRt(crt);
        if (df == 255) return Err(errBadInputFormat);
        RecTypeOverride[depth - 1] = TDB_rt(crt);
      }
    } else if (pendingRef) {
      // Without a cast, the description must name the target data file, or the type of the next
      // record is unknown.
      if (refDf == 255) return Err(errBadInputFormat);
      df = refDf;
    }
    pendingRef = false;

    TDB_rt rt = _Dbase_DfRt(TDB_df(df));
    if (!_Dbase_RtDesc(rt)) return Err(errBadDfile);
    TFieldType ft = 0;
    uint8_t fld = GetFldByName(rt, fname.c_str(), nullptr, &ft);
    if (fld == 0xFF) return Err(errFldName);
    if (bracket && !IsRepeatedType(ft)) return Err(errNotRepeatable);
    RecPos->FLDS[depth] = fld;
    // A missing bracket means "no repetition given" on the last component and repetition 0 on an
    // earlier one.
    RecPos->RNOS[depth] = int16_t(bracket ? rep : (atEnd ? FP_REP_NONE : 0));

    if (IsRepSubType(ft)) {
      df = FldTypeParam(ft);
      if (df == 0xFF) return Err(errBadDfile);
      // Depth is set before the next component is read, so it counts the components stored so far.
      RecPos->Depth = uint16_t(depth + 1);
      if (atEnd) return 0;
      p = next;  // a name ended by "." leaves the next component without its "."
      continue;
    }
    if (atEnd) {
      RecPos->Depth = uint16_t(depth + 1);
      return 0;
    }
    if (IsRefType(ft)) {
      // A reference can be followed only without brackets, so a repetition of a repeated reference
      // field cannot lead further.
      if (bracket) return Err(errBadInputFormat);
      refDf = Dbase_FindDrefRefDf(rt, fld);
      pendingRef = true;
      RecPos->Depth = uint16_t(depth + 1);
      p = ne;  // the next component starts at the "." that ended this name
      continue;
    }
    // Any other field type has nothing below it, so text after it is an error.
    return Err(errBadInputFormat);
  }
}

int ParseFieldPathDref(const TDref* dref, const char* str, PFIELD_PATH RecPos) {
  // No override array is passed, so PFP_DEFAULT must not contain PFP_CAST, or every call would
  // fail the parameter check.
  return ParseFieldPathDrefEx(dref, str, RecPos, nullptr, PFP_DEFAULT);
}

int ParseFieldPathEx(const char* str, PFIELD_PATH RecPos, TDB_rt* RecTypeOverride,
                     unsigned PfpFlags) {
  if (!str || !RecPos) return Err(errInvalidParameter);
  const char* dot = std::strchr(str, '.');
  if (!dot) return Err(errBadInputFormat);
  // A digit after the first "." means that the reference goes on to the next one: "1.25.NAME"
  // splits into "1.25" and "NAME", while "X.NAME" splits at its only ".".
  if (IsDigit(dot[1])) {  // the reference text has its own "." (a unique number)
    dot = std::strchr(dot + 1, '.');
    if (!dot) return Err(errBadInputFormat);
  }
  size_t len = size_t(dot - str);
  if (len >= kMaxName) return Err(errNoMem);
  std::string ref(str, len);
  STRTODREFCTX ctx;
  if (!StrToDref_r(ref.c_str(), &ctx)) return Err(errBadInputFormat);
  TDref dref = ctx.Dref;
  return ParseFieldPathDrefEx(&dref, dot + 1, RecPos, RecTypeOverride, PfpFlags);
}

int ParseFieldPath(const char* str, PFIELD_PATH RecPos) {
  return ParseFieldPathEx(str, RecPos, nullptr, PFP_DEFAULT);
}

// ---- Leaf and text form -----------------------------------------------------------------------

namespace {

// Walks the components: the record type the last component's field lies in, and that field's
// type. False for a path that cannot be walked.
bool WalkLeaf(const FIELD_PATH* Path, uint8_t* leafRt, TFieldType* leafType) {
  if (!FieldPathDepthOk(Path)) return false;
  uint8_t rt = _Dbase_DfRt(TDB_df(Path->Dref.RecId.Dfile));
  TFieldType t = 0;
  for (unsigned i = 0; i < Path->Depth; ++i) {
    // The type is read before the loop ends, so for the last component rt is still the record type
    // that contains the field.
    t = Dbase_RtFldType(rt, Path->FLDS[i]);
    if (i + 1 == Path->Depth) break;
    if (IsRepSubType(t)) rt = _Dbase_DfRt(TDB_df(FldTypeParam(t)));
  }
  *leafRt = rt;
  *leafType = t;
  return true;
}

}  // namespace

TFieldType PathLeafFieldType(const FIELD_PATH* Path) {
  uint8_t rt;
  TFieldType t;
  return WalkLeaf(Path, &rt, &t) ? t : TFieldType(0);
}

uint8_t PathLeafRecType(const FIELD_PATH* Path) {
  uint8_t rt;
  TFieldType t;
  return WalkLeaf(Path, &rt, &t) ? rt : uint8_t(0xFF);
}

std::wstring GetFieldPath(const FIELD_PATH* Path) {
  if (!Path) return std::wstring();
  TDref dref = Path->Dref;
  DREFTOSTRCTX ctx;
  std::string text = DrefToStr_r(&dref, &ctx);
  // With a depth out of range the components cannot be read, so the reference alone is returned.
  if (Path->Depth == 0 || Path->Depth > FIELD_PATH_MAX_DEPTH) return IsoToUnicode(text);
  text += '.';
  uint8_t rt = _Dbase_DfRt(TDB_df(dref.RecId.Dfile));
  for (unsigned i = 0; i < Path->Depth; ++i) {
    unsigned fld = Path->FLDS[i];
    const char* name = Dbase_RtFldName(rt, fld);
    // The case rule exists in the own set only, so the name is converted there, raised, and
    // converted back.
    if (name) text += OwnToIso(OwnUpper(IsoToOwn(name)).c_str());
    TFieldType t = Dbase_RtFldType(rt, fld);
    bool last = i + 1 == Path->Depth;
    // A component before the last always gets its repetition in brackets; the last gets one only
    // if its field is repeated. 0xFFFF, an unknown type, is excluded explicitly.
    if (!last || (t != 0xFFFF && IsRepeatedType(t))) {
      int r = Path->RNOS[i];
      text += '[';
      if (r == FP_REP_NEW)
        text += "new";
      else if (r == FP_REP_LAST)
        text += "last";
      else if (r == FP_REP_NONE)
        text += "all";
      else
        text += std::to_string(r);
      text += ']';
    }
    if (last) break;
    text += '.';
    if (IsRepSubType(t)) {
      rt = _Dbase_DfRt(TDB_df(FldTypeParam(t)));
    } else if (IsRefType(t)) {
      uint8_t to = Dbase_FindDrefRefDf(rt, fld);
      // When the description names no target, rt stays as it was and the following names are
      // looked up in it.
      if (to != 255) rt = _Dbase_DfRt(TDB_df(to));
    }
  }
  return IsoToUnicode(text);
}

// ---- Value checks -----------------------------------------------------------------------------

int fld_check_numeric(const char* txt, int ucode, unsigned bits, unsigned sign) {
  if (!txt || bits == 0 || bits > 32) return Err(errBadInputFormat);
  std::string s = AsIso(txt, ucode);
  if (s.size() > 31) return Err(errBadInputFormat);
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool neg = false;
  // A "-" is consumed only for signed fields. For unsigned ones it stays in the text and
  // ReadDigits refuses it, as it does trailing blanks.
  if (i < s.size() && (s[i] == '+' || (sign && s[i] == '-'))) neg = s[i++] == '-';
  unsigned long long v = 0;
  if (!ReadDigits(s.data() + i, s.size() - i, ~0ull, &v)) return Err(errBadInputFormat);
  // For 8 bits the range is -128 to 127 signed and 0 to 255 unsigned. The 64-bit shifts keep the
  // calculation valid for 32 bits, and the negative limit is one larger than the positive.
  unsigned long long maxPos = sign ? (1ull << (bits - 1)) - 1 : (1ull << bits) - 1;
  unsigned long long maxNeg = sign ? (1ull << (bits - 1)) : 0;
  if (neg ? v > maxNeg : v > maxPos) return Err(errBadInputFormat);
  return 0;
}

int fld_check_dref(const char* token, int ucode, PDref pdref) {
  if (!token) return Err(errBadInputFormat);
  std::string s = AsIso(token, ucode);
  if (s.size() < 2 || s.size() > 32 || !IsDigit(s.back())) return Err(errBadInputFormat);
  // StrToDref_r takes only a text that prints back as typed.
  STRTODREFCTX ctx;
  if (!StrToDref_r(s.c_str(), &ctx)) return Err(errBadInputFormat);
  TDref d = ctx.Dref;
  // Data file 0 is no data file: a setter would take it as misuse.
  if (d.RecId.Dfile == 0) return Err(errBadInputFormat);
  // pdref is written only after all checks have passed, and may be null when just the check is
  // wanted.
  if (pdref) *pdref = d;
  return 0;
}

int fld_check_date(const char* txt) {
  if (!txt) return Err(errBadInputFormat);
  TDate day = StrToDate(txt);
  if (day == 0) return Err(errBadInputFormat);
  // The canonical text of the day, as DateToStr_r writes it (without its report on early dates).
  unsigned y, m, dd;
  LongToDate(day, &y, &m, &dd);
  char canon[32];
  // Comparing with the printed form allows one spelling per day: for 5 March 2024 that is
  // "20240305", and any other text that StrToDate might take is refused.
  std::snprintf(canon, sizeof canon, "%4.4u%02u%02u", y, m, dd);
  if (std::strcmp(canon, txt) != 0) return Err(errBadInputFormat);
  return 0;
}

// Returns the code itself, 0 or more, or a negative error. A text that reads as a number is taken
// as the code; only other texts are compared with the names.
int fld_check_coded(TFieldType Ft, const char* txt, int ucode) {
  const std::vector<const char*>* list = GetCodedStrs(Ft);
  if (!list) return Err(errOther);
  if (!txt) return Err(errBadInputFormat);
  if (fld_check_numeric(txt, ucode, 8, 0) == 0) {
    std::string s = AsIso(txt, ucode);
    // The numeric check has already found a digit, so the search cannot come back empty.
    size_t i = s.find_first_not_of(" +");
    unsigned long long v = 0;
    ReadDigits(s.data() + i, s.size() - i, 0xFF, &v);
    return v < list->size() ? int(v) : Err(errOutOfRange);
  }
  std::string own = AsOwn(txt, ucode);
  for (size_t k = 0; k < list->size(); ++k)
    if (NameEq((*list)[k], own)) return int(k);
  return Err(errBadInputFormat);
}

int fld_check_attr(TFieldType Ft, const char* txt, int ucode) {
  if (!txt) return Err(errBadInputFormat);
  const std::vector<const char*>* list = GetAttrStrs(Ft);
  if (fld_check_numeric(txt, ucode, 16, 0) == 0) {
    std::string s = AsIso(txt, ucode);
    size_t i = s.find_first_not_of(" +");
    unsigned long long v = 0;
    ReadDigits(s.data() + i, s.size() - i, 0xFFFF, &v);
    // One bit per list entry: three names give the mask 7, so 8 is out of range. Without a list
    // the mask is 0 and only the value 0 passes.
    uint32_t mask = (uint32_t(1) << AttrCount(list)) - 1u;
    return v <= mask ? int(v) : Err(errOutOfRange);
  }
  // Names in the own set, separated by ":" or by the own "|" (a two-byte code).
  std::string own = AsOwn(txt, ucode);
  const char colon = char(AsciiToUserCh(':'));
  int bits = 0;
  size_t start = 0;
  for (size_t i = 0;;) {
    bool end = i >= own.size();
    size_t sepLen = 0;
    if (!end) {
      if (own[i] == USER2_XCH && i + 1 < own.size()) {
        if (static_cast<unsigned char>(own[i + 1]) == (OWN_VERTICAL_LINE & 0xFF))
          sepLen = 2;
        else {
          // Both bytes of any other escaped code are skipped together, so its second byte is not
          // mistaken for a colon.
          i += 2;
          continue;
        }
      } else if (own[i] == colon) {
        sepLen = 1;
      }
    }
    if (end || sepLen) {
      std::string piece = own.substr(start, i - start);
      // The end of the text closes a piece just as a separator does, so an empty text and a
      // leading, doubled or trailing separator all end here.
      if (piece.empty()) return Err(errBadInputFormat);
      int m = FindAttrItem(Ft, piece.c_str(), int(piece.size()));
      if (m < 0) return Err(errBadInputFormat);
      // Naming the same item twice sets the same bit, so duplicates do no harm.
      bits |= m;
      if (end) break;
      i += sepLen;
      start = i;
      continue;
    }
    ++i;
  }
  return bits;
}

// A negative result is an error. Coded and attribute types return the parsed value, which
// ModifyField stores; the others return 0.
int fld_check_field(TFieldType Ft, const char* txt, int ucode) {
  if (!txt) return Err(errFldEmpty);
  // Tested on the full type before the top bit is dropped. A text is not checked for a sub-record
  // here; ModifyField refuses to set one.
  if (IsRepSubType(Ft)) return 0;
  TFieldType t = TFieldType(Ft & 0x7FFF);
  switch (t) {
    case CHAR_FLD: return fld_check_numeric(txt, ucode, 8, 1);
    case BYTE_FLD: return fld_check_numeric(txt, ucode, 8, 0);
    case INT_FLD: return fld_check_numeric(txt, ucode, 16, 1);
    case WORD_FLD: return fld_check_numeric(txt, ucode, 16, 0);
    case LONG_FLD: return fld_check_numeric(txt, ucode, 32, 1);
    case DWORD_FLD: return fld_check_numeric(txt, ucode, 32, 0);
    case DATE_FLD: return fld_check_date(AsIso(txt, ucode).c_str());
    case DREF_FLD: return fld_check_dref(txt, ucode, nullptr);
    case CSTR_FLD: return 0;
    default: break;
  }
  if (IsCodedType(t)) return fld_check_coded(Ft, txt, ucode);
  if (IsAttrType(t)) return fld_check_attr(Ft, txt, ucode);
  return Err(errFldType);
}

// ---- Setting from text ------------------------------------------------------------------------

int TranslateRetval(int Status) {
  // Maps the setters' results: 1 (changed) becomes 0, -1 (nothing changed) becomes 1, and anything
  // else is an error.
  if (Status == -1) return 1;
  if (Status == 1) return 0;
  return Err(errModRecord);
}

int ModifyField(PMemRec MemRec, int Fld, int Rno, const char* StrArg, int ucode) {
  if (!MemRec || !MemRec->DbRec || Fld < 0 || Fld > 0xFE) return Err(errInvalidParameter);
  // Field 0 stands for the data-file number: it is never stored.
  TFieldType t = Fld == 0 ? TFieldType(0xFFFF) : FLD_TYPE(MemRec, unsigned(Fld));
  if (t == 0xFFFF) return Err(errFldType);
  unsigned f = unsigned(Fld);
  // A null text deletes: one repetition for the types listed, the whole field for the rest.
  if (!StrArg) {
    switch (t) {
      case REP_BYTE_FLD:
      case REP_INT_FLD:
      case REP_WORD_FLD:
      case REP_LONG_FLD:
      case REP_DATE_FLD:
      case REP_DREF_FLD:
      case REP_CSTR_FLD: return TranslateRetval(DelFldR(MemRec, f, unsigned(Rno)));
      default: return TranslateRetval(DelFld(MemRec, f));
    }
  }
  // This check must stay ahead of the setters, because the conversions below do not report errors.
  // chk also holds the value for coded and attribute fields.
  int chk = fld_check_field(t, StrArg, ucode);
  if (chk < 0) return chk;
  // Both forms are sized to the text: only the record's own limit applies.
  std::string iso = AsIso(StrArg, ucode);
  std::string own = AsOwn(StrArg, ucode);
  unsigned n = unsigned(Rno);
  auto num = [&]() -> long long {
    size_t i = iso.find_first_not_of(' ');
    return std::strtoll(iso.c_str() + (i == std::string::npos ? iso.size() : i), nullptr, 10);
  };
  int r;
  switch (t) {
    case CHAR_FLD:
    case BYTE_FLD: r = ModByte(MemRec, f, char(num())); break;
    case INT_FLD:
    case WORD_FLD: r = ModInt(MemRec, f, int(num())); break;
    case LONG_FLD: r = ModLong(MemRec, f, int32_t(num())); break;
    case DATE_FLD: r = ModLong(MemRec, f, StrToDate(iso.c_str())); break;
    case DREF_FLD: {
      TDref d;
      // The result can be ignored, since the same text has passed this check above and d is
      // therefore filled.
      fld_check_dref(iso.c_str(), 0, &d);
      r = ModDref(MemRec, f, &d);
      break;
    }
    // Strings are stored in the own set, whereas numbers, dates and references are parsed from the
    // ISO form.
    case CSTR_FLD: r = ModCstr(MemRec, f, own.c_str()); break;
    case REP_BYTE_FLD: r = ModByteR(MemRec, f, n, char(num())); break;
    case REP_INT_FLD:
    case REP_WORD_FLD: r = ModIntR(MemRec, f, n, int(num())); break;
    case REP_LONG_FLD: r = ModLongR(MemRec, f, n, int32_t(num())); break;
    case REP_DATE_FLD: r = ModLongR(MemRec, f, n, StrToDate(iso.c_str())); break;
    case REP_DREF_FLD: {
      TDref d;
      fld_check_dref(iso.c_str(), 0, &d);
      r = ModDrefR(MemRec, f, n, &d);
      break;
    }
    case REP_CSTR_FLD: r = ModCstrR(MemRec, f, n, own.c_str()); break;
    default:
      if (IsAttrType(t))
        r = ModInt(MemRec, f, chk);
      else if (IsCodedType(t))
        r = ModByte(MemRec, f, char(chk));
      else
        return Err(errFldType);
  }
  return TranslateRetval(r);
}

namespace {

// Resolves a repetition against a count: the index, or a negative error. allowNone keeps -3.
int ResolveRep(int r, unsigned count, bool deleting, bool allowNone) {
  if (r >= 0) return unsigned(r) >= count ? Err(errOutOfRange) : r;
  if (r == FP_REP_LAST) return count ? int(count) - 1 : Err(errOutOfRange);
  // The index one past the last stands for a new repetition. It is refused when deleting, as there
  // is nothing to delete.
  if (r == FP_REP_NEW && !deleting) return int(count);
  if (r == FP_REP_NONE && allowNone) return FP_REP_NONE;
  return Err(errOutOfRange);
}

}  // namespace

// Works down the path one sub-record per call, changes the last component's field, and stores each
// sub-record back into its parent on the way up. Returns 0 when something changed, 1 when nothing
// did, or a negative error.
int _ModifySubField(PMemRec MemRec, const FIELD_PATH* Path, int ActDepth, int delfld,
                    const char* const* StrArg, int ucode) {
  if (!MemRec || !MemRec->DbRec || !FieldPathDepthOk(Path) || ActDepth < 0 ||
      ActDepth >= int(Path->Depth))
    return Err(errInvalidParameter);
  unsigned fld = Path->FLDS[ActDepth];
  int r = Path->RNOS[ActDepth];
  TFieldType t = fld == 0 ? TFieldType(0xFFFF) : FLD_TYPE(MemRec, fld);
  if (t == 0xFFFF) return Err(errFldType);
  bool last = ActDepth + 1 == int(Path->Depth);

  if (last) {
    bool rep = IsRepeatedType(t);
    if (rep) {
      unsigned count = GetRepNum(MemRec, fld);
      r = ResolveRep(r, count, delfld != 0, true);
      // Error codes and FP_REP_NONE are both negative, so the one value allowed through has to be
      // named.
      if (r < 0 && r != FP_REP_NONE) return r;
    }
    if (delfld) {
      if (rep && r != FP_REP_NONE) return TranslateRetval(DelFldR(MemRec, fld, unsigned(r)));
      return TranslateRetval(DelFld(MemRec, fld));
    }
    if (!StrArg || !StrArg[0]) return Err(errOther);
    // Two or more values replace the whole repeated field; the repetition given in the path does
    // not select anything here.
    if (StrArg[1]) {
      if (!rep) return Err(errNotRepeatable);
      // Work on a copy so that a value refused half-way leaves the record as it was.
      PDbRec copy = DupDbRec(MemRec->DbRec);
      if (!copy) return Err(errNoMem);
      TMemRec work = *MemRec;
      work.DbRec = copy;
      // DbRec and MaxSize belong together: the limit must describe the copy, not the record that
      // MemRec still holds.
      work.MaxSize = uint16_t(DBREC_SIZE(copy) + DbRecStrSize(copy) - DBREC_HDR_SIZE);
      bool changed = false;
      unsigned k = 0;
      for (; StrArg[k]; ++k) {
        int res = ModifyField(&work, int(fld), int(k), StrArg[k], ucode);
        if (res < 0) {
          FreeMemRec(&work);
          return res;
        }
        if (res == 0) changed = true;
      }
      // Surplus repetitions are removed at the fixed index k, as the later ones move down. With 5
      // held and 3 values given, index 3 is deleted twice. The break prevents an endless loop if a
      // deletion fails.
      while (GetRepNum(&work, fld) > k) {
        if (DelFldR(&work, fld, k) != 1) break;
        changed = true;
      }
      if (changed) {
        // MemRec takes over the copy, so work must not be freed on this path. Pointers into the
        // old record are invalid once it is freed.
        PDbRec old = MemRec->DbRec;
        MemRec->DbRec = work.DbRec;
        MemRec->MaxSize = work.MaxSize;
        FreeDbRec(old);
      } else {
        FreeMemRec(&work);
      }
      return changed ? 0 : 1;
    }
    if (rep && r == FP_REP_NONE) return Err(errRepRequired);
    return ModifyField(MemRec, int(fld), r, StrArg[0], ucode);
  }

  if (!IsRepSubType(t)) return Err(errModRecord);
  unsigned count = GetRepNum(MemRec, fld);
  r = ResolveRep(r, count, delfld != 0, false);
  if (r < 0) return r;
  if (!Dbase_IsDf(DbaseInfo, int(FldTypeParam(t)))) return Err(errFldNum);
  TMemRec sub;
  // r equals count only for a "new" repetition, since ResolveRep refuses explicit numbers that
  // high; an empty sub-record is then started instead of fetching one.
  int ok = unsigned(r) == count ? NewMemRec(&sub, TDB_df(FldTypeParam(t)))
                                : GetSubR(MemRec, fld, unsigned(r), &sub);
  if (!ok) return Err(errFldNum);
  int res = _ModifySubField(&sub, Path, ActDepth + 1, delfld, StrArg, ucode);
  // The parent is written only after a real change. On an error or an unchanged result (1) it is
  // left alone, so a failure deep in the path does not reach the upper records.
  if (res == 0) {
    int st = ModSubR(MemRec, fld, unsigned(r), &sub);
    if (st != 1 && st != -1) res = Err(errModRecord);
  }
  FreeMemRec(&sub);
  return res;
}

int ModifySubFieldEx(PMemRec MemRec, const FIELD_PATH* Path, int delfld, const char* const* StrArg,
                     int ucode) {
  if (!MemRec || !MemRec->DbRec || !FieldPathDepthOk(Path)) return Err(errInvalidParameter);
  if (!delfld) {
    if (!StrArg || !StrArg[0]) return Err(errOther);
    TFieldType leaf = PathLeafFieldType(Path);
    // All values are checked before the first one is stored, so a badly formed text is refused
    // while the record is still untouched.
    for (unsigned i = 0; StrArg[i]; ++i) {
      int c = fld_check_field(leaf, StrArg[i], ucode);
      if (c < 0) return c;
    }
  }
  return _ModifySubField(MemRec, Path, 0, delfld, StrArg, ucode);
}

int ModifySubField(PMemRec MemRec, const FIELD_PATH* Path, int delfld, const char* StrArg,
                   int ucode) {
  // The list ends with a null entry. A null StrArg without delfld makes it empty, which is refused
  // with errOther and not taken as a deletion.
  const char* list[2] = {StrArg, nullptr};
  return ModifySubFieldEx(MemRec, Path, delfld, delfld ? nullptr : list, ucode);
}
