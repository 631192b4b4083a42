// The statement builder: string table, statements, registers and parameters, name resolution,
// the final checks and the layout of the finished block (ker/include/kerbuild.h; the block's
// layout is in ker/include/kerkerd.h).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "dbdesc.h"
#include "kerbuild.h"
#include "kerbuild_int.h"
#include "qvunicode.h"

// Collects the query being compiled in one process-wide state and lays it out as a finished block.
// After init_comp clears that state, the name functions and operand setters fill g_ker.curr;
// set_utcode closes it into the statement list and answers the register of its result, which
// set_halmaz can then replace. Texts and records go to the string table, and operand words name
// them by index, so an index once handed out must keep its entry. check_all computes the parameter
// counts that MakeKerd copies into the header, so it has to run first. Failures travel as negated
// error codes.
KerState g_ker;

namespace {

// Both hooks are null until KerSetLexHooks is called, and their callers test for that, so the
// builder also runs without a scanner.
TKerClearKeress g_clearKeress = nullptr;
TKerTokenPlace g_tokenPlace = nullptr;

// ISO-8859-2 text of an own-set name, whole.
std::string IsoOf(const char* own) { return UnicodeToIso(VarkonaToUnicode(own ? own : "")); }

// Folds case and the Hungarian accented vowels of ISO-8859-2 to a plain lower-case letter, so
// 0xF6, 0xD5 and 'O' all give 'o'. Bytes outside the table and A-Z come back unchanged and
// therefore match only themselves.
unsigned char Fold(unsigned char c) {
  switch (c) {
    case 0xF6:
    case 0xD6:
    case 0xF5:
    case 0xD5:
    case 0xF3:
    case 0xD3:
    case 'O': return 'o';
    case 0xE1:
    case 0xC1:
    case 'A': return 'a';
    case 0xFC:
    case 0xDC:
    case 0xFB:
    case 0xDB:
    case 0xFA:
    case 0xDA:
    case 'U': return 'u';
    case 0xE9:
    case 0xC9:
    case 'E': return 'e';
    case 0xED:
    case 0xCD:
    case 'I': return 'i';
    default: break;
  }
  if (c >= 'A' && c <= 'Z') return (unsigned char)(c - 'A' + 'a');
  return c;
}

struct Group {
  const char* name;  // ISO-8859-2
  std::vector<int> members;
};
// Member order matters: DataFileNum appends the members in this order and answers the first one.
// HunMarc has 21 members, so listing it twice in one statement needs 42 places and is refused by
// the limit of 40.
const std::vector<Group>& Groups() {
  // A hex escape takes in every hex digit that follows it, so a c or b right after an accented
  // letter is itself written as an escape (\x63, \x62).
  static const std::vector<Group> g = {
      {"K\xF6nyv", {DOK_df, KOTET_df}},
      {"Tanulm\xE1ny", {KONYVANAL_df}},
      {"Id\xF5szaki", {IDOKOTET_df, IDOSZAM_df}},
      {"Cikk", {IDOANAL_df, IDOKANAL_df}},
      {"AudioVizu\xE1lis", {AUDIODOK_df, AUDIOKOTET_df, AUDIOANAL_df}},
      {"T\xE9rk\xE9p", {KARTDOK_df, KARTKOTET_df, KARTANAL_df}},
      {"Disszert\xE1\x63i\xF3", {DISZDOK_df, DISZKOTET_df}},
      {"Kotta", {KOTTADOK_df, KOTTAKOTET_df, KOTTAANAL_df}},
      {"Szabadalom", {SZABKOTET_df, SZABANAL_df}},
      {"Szabv\xE1ny", {SZBVKOTET_df, SZBVANAL_df}},
      {"Kutat\xE1sjelent\xE9s", {KUTJDOK_df, KUTJKOTET_df}},
      {"Egy\xE9\x62_dokumentum", {GYARTDOK_df, GYARTKOTET_df, GYARTANAL_df}},
      {"Program", {PROGDOK_df, PROGKOTET_df, PROGANAL_df}},
      {"K\xE9zirat", {KEZIDOK_df, KEZIKOTET_df}},
      {"Sorozat", {SOROZAT_df}},
      {"M\xFB", {MU_df}},
      {"HunMarc",
       {DOK_df,      KOTET_df,      KONYVANAL_df, IDOKOTET_df, IDOANAL_df,    IDOKANAL_df,
        AUDIODOK_df, AUDIOKOTET_df, AUDIOANAL_df, KARTDOK_df,  KARTKOTET_df,  KARTANAL_df,
        KOTTADOK_df, KOTTAKOTET_df, KOTTAANAL_df, GYARTDOK_df, GYARTKOTET_df, GYARTANAL_df,
        PROGDOK_df,  PROGKOTET_df,  PROGANAL_df}},
  };
  return g;
}

// The number of the name in a name table (first + index), or -1.
int FindName(const std::vector<const char*>& table, int first, int count, const std::string& iso) {
  // The search is bounded by the table as well as by count, and null slots are skipped, so a name
  // table shorter than its description just finds nothing.
  for (int i = 0; i < count && size_t(i) < table.size(); ++i)
    if (table[size_t(i)] && StringEq(table[size_t(i)], iso.c_str())) return first + i;
  return -1;
}

// Results such as indexes and operand words are zero or positive, so a negated code can share the
// same int return value.
int Fail(int code) { return -code; }

// Accepts any operand word: string entries, S registers, parameters and KOP_NONE fall outside
// 0x200..0x218 and are ignored, so callers need not test what an operand is.
void FreeTemp(unsigned w) {
  w &= 0xFFFF;
  if (w >= KOP_TMP && w < KOP_TMP + KER_MAXTMP) g_ker.tmpBusy[w - KOP_TMP] = false;
}

}  // namespace

// ---- Compilation and statement group ---------------------------------------------------------
void KerSetLexHooks(TKerClearKeress clear, TKerTokenPlace place) {
  g_clearKeress = clear;
  g_tokenPlace = place;
}

void KerCurrClear(bool inherit) {
  KerUtBuild& c = g_ker.curr;
  c = KerUtBuild();
  // A count of -1 says that the statement has no list of its own, which differs from an empty list
  // with count 0. Appending a data file or an index turns -1 into a real count.
  if (inherit) c.dfNum = c.ifNum = -1;
}

void init_comp(bool optimise) {
  valogat_free_context();
  g_ker = KerState();
  // The flag is stored after the reset because assigning a fresh KerState would wipe it.
  g_ker.optimise = optimise;
  init_ut();
}

bool ker_optimise() { return g_ker.optimise; }

// Starts a new statement group: the search seen so far and the properties of its index are
// forgotten, while strings, finished statements, registers and parameters stay.
void init_ut() {
  KerCurrClear(false);
  g_ker.hasSearch = false;
  g_ker.firstSearch = -1;
  g_ker.refKeys = g_ker.linked = false;
  g_ker.fieldType = 0;
  if (g_clearKeress) g_clearKeress();
  ptree_reset();
}

// ---- Error text ---------------------------------------------------------------------------------
void set_errtxt(const char* text, int user) {
  // With user set, the text is in the own character set and is converted; otherwise it is taken as
  // ISO-8859-2 already. The cut to 127 bytes leaves room for the zero byte in the result's 128.
  std::string s = user ? IsoOf(text) : std::string(text ? text : "");
  if (s.size() > 127) s.resize(127);
  g_ker.errText = s;
  g_ker.hasErr = true;
}

void ker_error(const char* text) {
  int line = 1, col = 1, pos = 0;
  if (g_tokenPlace && !g_tokenPlace(&line, &col, &pos)) line = col = 1;
  // The message fits the result's 128 bytes with its NUL; a long text (an overlong token, a long
  // name) is cut so that the place always stays at its end.
  char place[48];
  std::snprintf(place, sizeof place, " at line %u col %u", unsigned(line), unsigned(col));
  std::string s = std::string(text ? text : "");
  const size_t room = 127 - std::strlen(place);
  if (s.size() > room) s.resize(room);
  s += place;
  s.erase(0, s.find_first_not_of(' '));  // recorded without a leading blank
  g_ker.errText = s;
  g_ker.hasErr = true;
}

const char* ker_errtext() { return g_ker.hasErr ? g_ker.errText.c_str() : nullptr; }

// Compares byte by byte and folds only where the bytes differ. The texts are equal only if both
// end at the same position, so a prefix does not match. Neither pointer may be null.
int StringEq(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    if (!*x || !*y) return *x == *y;
    if (*x != *y && Fold(*x) != Fold(*y)) return 0;
  }
}

// ---- String table -------------------------------------------------------------------------------
int KerAddEntry(const std::string& bytes, bool record) {
  // Equal texts are not merged: each call takes a new place out of 256. KerTermTruncation relies
  // on this when it edits an entry in place.
  if (g_ker.strs.size() >= KER_MAXSTR) return Fail(errNoMem);
  // The extra byte is the zero that MakeKerd writes after each entry.
  if (g_ker.strBytes + bytes.size() + 1 > KER_STRDATA) return Fail(errNoMem);
  g_ker.strs.push_back(bytes);
  g_ker.strBytes += bytes.size() + 1;
  int i = int(g_ker.strs.size() - 1);
  // Entry 3 is answered as 3 for a text and as 0x1003 for a record.
  return record ? int(KOP_RECORD) + i : i;
}

// A lone "?" becomes the own-set "(", while a "?" inside a longer text is refused. Any other text
// must pass check_dref and is stored in ISO-8859-2 behind SDREF_BEGIN_CH, the mark by which
// KerTermTruncation knows to leave it alone.
static int RefKeyEntry(const char* str) {
  std::string iso = IsoOf(str);
  if (iso.find('?') != std::string::npos) {
    if (iso != "?") return Fail(errBadInputFormat);
    return KerAddEntry(UnicodeToVarkona(L"("), false);
  }
  if (int r = check_dref(iso.c_str(), 0, nullptr)) return r;
  return KerAddEntry(std::string(1, char(SDREF_BEGIN_CH)) + iso, false);
}

// A negative len means a zero-terminated text; otherwise str is a record of exactly len bytes,
// which may contain zeros, and the answer carries KOP_RECORD.
int _set_puff(const char* str, int sdref, int len) {
  try {
    if (len < 0) {
      // Tested before the reference is parsed, so a full table is reported as errNoMem even when
      // the reference is malformed too.
      if (g_ker.strs.size() >= KER_MAXSTR) return Fail(errNoMem);
      if (sdref && g_ker.refKeys) return RefKeyEntry(str);
      return KerAddEntry(std::string(str ? str : ""), false);
    }
    return KerAddEntry(std::string(str, size_t(len)), true);
  } catch (const std::bad_alloc&) {
    return Fail(errNoMem);
  }
}

bool KerTermHasWord(const std::string& own) {
  for (size_t i = 0; i < own.size(); i++) {
    unsigned code = uint8_t(own[i]);
    // USER2_XCH opens a two-byte character whose code is 0x100 plus the second byte. As the very
    // last byte it has no partner and is looked up as a code of its own.
    if (code == USER2_XCH && i + 1 < own.size()) code = 0x100 + uint8_t(own[++i]);
    unsigned u = VarkonaToUnicodeChar(code);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
    // Letters beyond ASCII: Latin-1 to Cyrillic, without the two signs and the modifier marks.
    if (u >= 0xC0 && u < 0x530 && u != 0xD7 && u != 0xF7 && !(u >= 0x2B0 && u < 0x370)) return true;
  }
  return false;
}

int KerTermTruncation(int entry) {
  // Negative error codes and words that are not a plain entry index, such as 0x101 for %1, pass
  // through untouched, so a caller can hand over an operand without sorting it first.
  if (entry < 0 || unsigned(entry) >= g_ker.strs.size() || (unsigned(entry) & 0xFF00)) return entry;
  std::string& s = g_ker.strs[size_t(entry)];
  if (!s.empty() && uint8_t(s[0]) == SDREF_BEGIN_CH) return entry;
  // On an index of reference keys a lone "?" (every reference) was taken by RefKeyEntry.
  if (!g_ker.refKeys && !KerTermHasWord(s)) {
    ker_error("search term without a letter or digit");
    return Fail(errBadInputFormat);
  }
  static const std::string q = UnicodeToVarkona(L"?"), open = UnicodeToVarkona(L"(");
  for (size_t i = 0; i < s.size(); i++) {
    // The second byte of a two-byte character may equal the code of "?", so both bytes are skipped
    // together.
    if (uint8_t(s[i]) == USER2_XCH) {
      i++;
      continue;
    }
    if (s[i] == q[0]) s[i] = open[0];
  }
  return entry;
}

// On an index of reference keys this gives a plain entry. On a linked index refKeys is switched on
// just for the call, so that _set_puff takes the reference path, and entry 4 comes back as 0x8004.
// _set_puff turns a memory failure into a code, so the flag is restored then too.
int set_puff_dref_kapcs(const char* text) {
  if (g_ker.refKeys) return _set_puff(text, 1, -1);
  if (!g_ker.linked) return Fail(errBadInputFormat);
  g_ker.refKeys = true;
  int r = _set_puff(text, 1, -1);
  g_ker.refKeys = false;
  return r < 0 ? r : int(KOP_LINKREF) + r;
}

int KerDrefParCheck() { return g_ker.refKeys || g_ker.linked ? 0 : Fail(errBadInputFormat); }

static int SortNameTooLong() {
  ker_error("sort name longer than 127 bytes");
  return Fail(errBadInputFormat);
}

int set_rendezazon(const char* name) {
  try {
    std::string s = UnicodeToVarkona(L"#") + std::string(name ? name : "");
    // The leading "#" counts towards the limit of 127 bytes.
    if (s.size() > KER_MAXSORTNAME) return SortNameTooLong();
    return KerAddEntry(s, false);
  } catch (const std::bad_alloc&) {
    return Fail(errNoMem);
  }
}

// Only a plain entry index is measured; error codes and other operand words are handed back as
// they came.
int KerSortNameCheck(int entry) {
  if (entry < 0 || unsigned(entry) >= g_ker.strs.size()) return entry;
  return g_ker.strs[size_t(entry)].size() > KER_MAXSORTNAME ? SortNameTooLong() : entry;
}

// Parses the call, turns each argument into an operand word (a parameter word or a new text entry)
// and stores the words as a record. The argument texts therefore come before the record in the
// string table.
int set_func(const char* text) {
  try {
    const TKerFunction* row = nullptr;
    TFunctionParams args;
    if (int r = ParseFuncCall(text, &row, &args)) return r;
    std::vector<uint16_t> words;
    KerState saved = g_ker;  // a refused call leaves the builder as it was
    auto undo = [&](int r) {
      g_ker = saved;
      return r;
    };
    for (const FunctionArg& a : args) {
      if (a.param) {
        int r = check_op(unsigned(a.param));
        // check_op answers -1 for an accepted operand, so anything else is the error to pass on.
        if (r != -1) return undo(r);
        r = set_partype_fld(unsigned(a.param), INT_FLD, 0);
        if (r < 0) return undo(r);
        words.push_back(uint16_t(a.param));
      } else {
        int e = KerAddEntry(UnicodeToVarkona(a.string), false);
        if (e < 0) return undo(e);
        words.push_back(uint16_t(e));
      }
    }
    // The record's first word is the argument count plus 2: a call with two arguments starts with
    // 4, the function's id, 2.
    std::vector<uint16_t> rec{uint16_t(words.size() + 2), uint16_t(row->QrunId),
                              uint16_t(words.size())};
    rec.insert(rec.end(), words.begin(), words.end());
    std::string bytesOf;
    for (uint16_t w : rec) {
      bytesOf += char(w & 0xFF);
      bytesOf += char(w >> 8);
    }
    int e = KerAddEntry(bytesOf, true);
    if (e < 0) return undo(e);
    // KerAddEntry answered 0x1000 + i and a call is written 0x5000 + i, so 0x1006 becomes 0x5006.
    return e - KOP_RECORD + KOP_FUNC;
  } catch (const std::bad_alloc&) {
    return Fail(errNoMem);
  }
}

// ---- Registers, parameters, statements -----------------------------------------------------------
int check_op(unsigned x) {
  // Checks an operand and records that it is used, which check_all and set_halmaz rely on later.
  // The answer is -1 when accepted, otherwise a negated error code.
  x &= 0xFFFF;
  if (x == KOP_NONE) return -1;
  if ((x & 0xFF00) == KOP_SX) {
    unsigned n = x & 0xFF;
    // A set register can be read only after set_halmaz has defined it.
    if (n > 9 || !g_ker.sxDefined[n]) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "S%u", n);
      ker_error(buf);
      return Fail(errSxNoDef);
    }
    g_ker.sxUsed[n] = true;
    return -1;
  }
  if (x & KOP_PAR) {
    // The number is in the low four bits, so truncation marks do not disturb it: 0x131 is still
    // %1. A set parameter has KOP_NAMED as well, so 0x503 marks %3 as used and as a set.
    unsigned n = x & 0xF;
    if (n >= 1 && n <= 9) {
      g_ker.parUsed[n] = true;
      if (x & KOP_NAMED) g_ker.parSet[n] = true;
    }
  }
  return -1;
}

int set_op1(unsigned x) {
  int r = check_op(x);
  if (r != -1) return r;
  g_ker.curr.op1 = uint16_t(x);
  return 0;
}

int set_op2(unsigned x) {
  int r = check_op(x);
  if (r != -1) return r;
  g_ker.curr.op2 = uint16_t(x);
  return 0;
}

// Gives the lowest free temporary. It stays taken until a statement reads it as an operand or
// set_halmaz replaces it, so the limit of 25 is on results waiting at one time, not on the whole
// query.
int th_new_temp() {
  for (unsigned t = 0; t < KER_MAXTMP; ++t)
    if (!g_ker.tmpBusy[t]) {
      g_ker.tmpBusy[t] = true;
      return int(KOP_TMP + t);
    }
  return Fail(errTooMany);
}

// The statement's bytes: the head, then the lists in the order they were first filled.
static std::string UtBytes(const KerUtBuild& u) {
  std::vector<int16_t> data;
  int16_t offs[3] = {0, 0, 0};  // df, if, fld
  for (int which : u.order) {
    // Offsets count words from the start of Data. With one index noted first and one data file
    // second, IfOff is 0 and DfOff is 1.
    offs[which] = int16_t(data.size());
    const std::vector<int16_t>& l = which == 0 ? u.dfs : which == 1 ? u.ifs : u.flds;
    data.insert(data.end(), l.begin(), l.end());
  }
  PRETER h{};
  h.code = u.code;
  // Fits the signed byte because the functions that add to a list refuse to go beyond KER_MAXDATA,
  // 127 words.
  h.Size = int8_t(data.size());
  h.DfNum = int8_t(u.dfNum < 0 ? -1 : int(u.dfs.size()));
  h.IfNum = int8_t(u.ifNum < 0 ? -1 : int(u.ifs.size()));
  // A field entry is two words, the field and its subfield.
  h.FldNum = int8_t(u.flds.size() / 2);
  h.hnum = int16_t(u.hnum);
  h.op1 = int16_t(u.op1);
  h.op2 = int16_t(u.op2);
  h.RecType = u.RecType;
  h.DataFile = u.DataFile;
  h.DfOff = offs[0];
  h.IfOff = offs[1];
  h.FldOff = offs[2];
  std::string s(reinterpret_cast<const char*>(&h), sizeof h);
  for (int16_t w : data) {
    s += char(uint16_t(w) & 0xFF);
    s += char(uint16_t(w) >> 8);
  }
  return s;
}

int KerCloseStatement(KerUtBuild& u) {
  if (g_ker.uts.size() >= KER_MAXUT) return Fail(errNoMem);
  size_t bytes = KER_UTHEAD + 2 * u.words();
  if (g_ker.utBytes + bytes > KER_UTDATA) return Fail(errNoMem);
  // An hnum of 0 means that no register was chosen. The temporary is taken before the operands are
  // released, so a result never shares a register with its own inputs: reading TMP0 and TMP1 with
  // nothing else taken gives TMP2, and only then are 0 and 1 free again.
  if (u.hnum == 0) {
    int t = th_new_temp();
    if (t < 0) return t;
    u.hnum = uint16_t(t);
  }
  g_ker.uts.push_back(u);
  g_ker.utBytes += bytes;
  FreeTemp(u.op1);
  FreeTemp(u.op2);
  // An execute statement also reads the temporaries passed as arguments, and those stand in the
  // record named by op2: the count at byte 2, the words from byte 4.
  if (u.code == EXECUTE_KERKERD_OPCODE) {
    unsigned e = u.op2 & 0xFF;
    if (e < g_ker.strs.size() && g_ker.strs[e].size() >= sizeof(QExecutePars)) {
      const std::string& r = g_ker.strs[e];
      for (unsigned j = 0, n = KerWord(r.data() + 2); j < n && j < 9; ++j)
        FreeTemp(KerWord(r.data() + 4 + 2 * j));
    }
  }
  return u.hnum;
}

int set_utcode(unsigned code) {
  if (g_ker.uts.size() >= KER_MAXUT) return Fail(errNoMem);
  // Works on a copy, so a refused statement leaves g_ker.curr as it was.
  KerUtBuild u = g_ker.curr;
  u.code = uint16_t(code);
  int r = KerCloseStatement(u);
  if (r < 0) return r;
  // Only the first search of a group is remembered. From then on, each new statement starts with
  // list counts of -1.
  if ((code == INTV_CODE || code == SZOVEG_CODE) && !g_ker.hasSearch) {
    g_ker.hasSearch = true;
    g_ker.firstSearch = int(g_ker.uts.size() - 1);
  }
  KerCurrClear(g_ker.hasSearch);
  return r;
}

int set_halmaz(unsigned h) {
  h &= 0xFFFF;
  if ((h & 0xFF00) == KOP_SX) {
    unsigned n = h & 0xFF;
    if (n > 9) return Fail(errInvSerReq);
    // Defining a set again before anything has read the earlier one is an error, since its value
    // would be lost.
    if (g_ker.sxDefined[n] && !g_ker.sxUsed[n]) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "S%u", n);
      ker_error(buf);
      return Fail(errSxKill);
    }
    g_ker.sxDefined[n] = true;
    g_ker.sxUsed[n] = false;
  }
  if (g_ker.uts.empty()) return Fail(errOther);
  // Renames the result of the last closed statement, so the call must come before another
  // statement is closed. The temporary it held becomes free.
  KerUtBuild& p = g_ker.uts.back();
  FreeTemp(p.hnum);
  p.hnum = uint16_t(h);
  return 0;
}

int set_pardata(unsigned par, int name, int index) {
  // Slot 0 cannot be set here; MakeKerd uses ParIfs[0] for the parameter-information record.
  unsigned n = par & 0xF;
  if (n < 1 || n > 9) return Fail(errParNum);
  g_ker.parNames[n] = int16_t(name);
  g_ker.parIfs[n] = int16_t(index);
  return 0;
}

int set_hname(unsigned word) {
  // A set name that is already listed is accepted without taking another of the 53 places.
  for (uint16_t w : g_ker.hnames)
    if (w == uint16_t(word)) return 0;
  if (g_ker.hnames.size() >= KER_MAXHALMAZ) return Fail(errNoMem);
  g_ker.hnames.push_back(uint16_t(word));
  return 0;
}

int set_fldtype(unsigned t) {
  // Answers the previous type so that a caller can put it back.
  int prev = int(g_ker.fieldType);
  g_ker.fieldType = uint16_t(t);
  return prev;
}

int set_partype(unsigned par) { return set_partype_fld(par, g_ker.fieldType, 0); }

int set_partype_fld(unsigned par, unsigned type, int force) {
  unsigned n = par & 0xF;
  if (n < 1 || n > 9) return Fail(errParNum);
  uint16_t& rec = g_ker.parType[n - 1];
  // A recorded type may be replaced when it is unset, equal to the new one, or equal to the type
  // of the current field. With force, a reference type also gives way while the current field is
  // text; bit 15 is ignored in that last test. Any other change is a conflicting use of the
  // parameter.
  if (rec == 0 || rec == uint16_t(type) || rec == g_ker.fieldType ||
      (force && (g_ker.fieldType & 0x7FFF) == CSTR_FLD && (rec & 0x7FFF) == DREF_FLD)) {
    rec = uint16_t(type);
    return 0;
  }
  return Fail(errParUse);
}

// Stricter than set_partype_fld: the current field plays no part, so once a type is recorded only
// the same type is accepted.
int KerSetParType(unsigned par, unsigned type) {
  unsigned n = par & 0xF;
  if (n < 1 || n > 9) return Fail(errParNum);
  uint16_t& rec = g_ker.parType[n - 1];
  if (rec != 0 && rec != uint16_t(type)) return Fail(errParUse);
  rec = uint16_t(type);
  return 0;
}

// Calls form a stack at most 10 deep, so an argument can itself be a call; the other qrun_par
// functions work on the innermost one.
int qrun_par_enter(unsigned entry) {
  if (g_ker.calls.size() >= 10) return Fail(errParNum);
  KerCall c;
  c.entry = uint16_t(entry);
  g_ker.calls.push_back(c);
  return 0;
}

int qrun_par_add(unsigned word, unsigned type) {
  if (g_ker.calls.empty()) return Fail(errParNum);
  KerCall& c = g_ker.calls.back();
  if (c.count >= KER_MAXEXECPAR) return Fail(errParNum);
  c.tokens[c.count++] = uint16_t(word);
  if (word & KOP_PAR) {
    unsigned n = word & 0xF;
    if (n >= 1 && n <= 9) g_ker.parType[n - 1] = uint16_t(type);
  }
  return 0;
}

int qrun_par_get_token() {
  if (g_ker.calls.empty()) return Fail(errParNum);
  return g_ker.calls.back().entry;
}

int qrun_par_leave() {
  if (g_ker.calls.empty()) return Fail(errParNum);
  KerCall c = g_ker.calls.back();
  std::string s;
  auto put = [&s](uint16_t w) {
    s += char(w & 0xFF);
    s += char(w >> 8);
  };
  // Writes the fixed 22-byte record: the size word 10, the count, and all nine argument words
  // however many are in use.
  put(10);
  put(c.count);
  for (int j = 0; j < 9; ++j) put(c.tokens[j]);
  int e = _set_puff(s.data(), 0, int(s.size()));
  if (e < 0) return e;
  // The call leaves the stack only after its record is stored.
  g_ker.calls.pop_back();
  return e;
}

// ---- Names ------------------------------------------------------------------------------------------
// The own fields of a record type: the absolute number of the field named `iso`, or -1.
static int FindField(int rt, const std::string& iso) {
  const TDbaseInfo* d = DbaseInfo;
  if (!Dbase_IsRt(d, rt)) return -1;
  size_t i = size_t(rt - d->RtOff);
  PRecTypeDesc desc = _Dbase_RtDesc(TDB_rt(rt));
  if (!desc || i >= d->FldNames.size() || !d->FldNames[i]) return -1;
  const std::vector<const char*>& names = *d->FldNames[i];
  // The position in the name list is also the position in the record type, so the answer is FldOff
  // plus that position. The loop stops at the shorter of the two.
  for (size_t k = 0; k < names.size() && k < desc->FldNum; ++k)
    if (names[k] && StringEq(names[k], iso.c_str())) return int(desc->FldOff + k);
  return -1;
}

// A field of the record type itself wins over a system field of the same name.
int KerFieldNamed(int rt, const std::string& iso) {
  int fld = FindField(rt, iso);
  return fld >= 0 ? fld : FindField(SYS_rt, iso);
}

static int AppendDf(int df) {
  KerUtBuild& c = g_ker.curr;
  // Both limits apply: 40 data files, and 127 words for the three lists of the statement together.
  if (c.dfs.size() >= KER_MAXDF || c.words() + 1 > KER_MAXDATA) return Fail(errTooMany);
  // Notes when this list was first filled, because UtBytes lays the lists out in that order.
  c.note(0);
  if (c.dfNum < 0) c.dfNum = 0;
  c.dfs.push_back(int16_t(df));
  return df;
}

int DataFileNum(const char* df, int elvi) {
  const TDbaseInfo* d = DbaseInfo;
  std::string iso = IsoOf(df);
  size_t blank = iso.find(' ');
  // Only the part before the first blank is the name, provided that blank lies within the first 63
  // characters.
  if (blank != std::string::npos && blank < 63) iso.resize(blank);
  if (!d || d->DfNames.empty()) return Fail(errNoNames);
  KerUtBuild& c = g_ker.curr;
  if (c.dfs.size() >= KER_MAXDF) return Fail(errTooMany);
  int n = FindName(d->DfNames, d->DfOff, d->DfNum, iso);
  if (n >= 0) return AppendDf(n);
  // Groups are tried only when elvi allows them and no data file has the name, so a data file wins
  // over a group called the same.
  if (!elvi) return Fail(errDfName);
  for (const Group& g : Groups()) {
    if (!StringEq(g.name, iso.c_str())) continue;
    // Room for the whole group is checked before anything is appended, so a refused group leaves
    // no partial list.
    if (c.dfs.size() + g.members.size() > KER_MAXDF || c.words() + g.members.size() > KER_MAXDATA)
      return Fail(errTooMany);
    for (int m : g.members) AppendDf(m);
    return g.members.front();
  }
  return Fail(errDfName);
}

int IndexFileNum(const char* ifs, int sorba) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || d->IfNames.empty() || d->IfDescs.empty()) return Fail(errNoNames);
  KerUtBuild& c = g_ker.curr;
  if (c.ifs.size() >= KER_MAXIF) return Fail(errTooMany);
  int n = FindName(d->IfNames, d->IfOff, d->IfNum, IsoOf(ifs));
  if (n < 0) return Fail(errIfName);
  // Without sorba the index replaces the current list and sets the key type, refKeys and linked,
  // which decide how later terms are read. With sorba it is only appended, and those properties
  // stay as they were.
  if (!sorba) {
    PNdxDesc nd = Dbase_NdxDesc(d, n);
    g_ker.fieldType = nd ? nd->KeyType : 0;
    g_ker.refKeys = nd && nd->KeyType == DREF_FLD;
    g_ker.linked = nd && (nd->Status & NDX_kapcsolodo);
    c.ifs.clear();
  }
  if (c.words() + 1 > KER_MAXDATA) return Fail(errTooMany);
  c.note(1);
  if (c.ifNum < 0) c.ifNum = 0;
  c.ifs.push_back(int16_t(n));
  return n;
}

int KerRecTypeLookup(const char* rt) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || d->RtNames.empty()) return Fail(errNoNames);
  int n = FindName(d->RtNames, d->RtOff, d->RtNum, IsoOf(rt));
  return n < 0 ? Fail(errRtName) : n;
}

int RecTypeNum(const char* rt, int setcurr) {
  int n = KerRecTypeLookup(rt);
  if (n >= 0 && setcurr) g_ker.curr.RecType = int16_t(n);
  return n;
}

// The record type in which a subfield of the statement's last listed field is looked up, or the
// negated error.
static int SubRecType() {
  const KerUtBuild& c = g_ker.curr;
  if (c.flds.empty()) return Fail(errFldName);
  // Fields are stored in pairs, so the second word from the end is the field of the last pair.
  TFieldType t = Dbase_RtFldType(c.RecType, unsigned(uint16_t(c.flds[c.flds.size() - 2])));
  if (!IsRepSubType(t)) return Fail(errFldName);
  // For such a field, the low byte of the type is a data file number, and the subfield is looked
  // up in the record type of that file; 0xFF means there is none.
  uint8_t rt = _Dbase_DfRt(TDB_df(t & 0xFF));
  if (rt == 0xFF) return Fail(errFldName);
  return rt;
}

int FieldNum(const char* fld, int almezo) {
  const TDbaseInfo* d = DbaseInfo;
  KerUtBuild& c = g_ker.curr;
  if (c.flds.size() / 2 >= KER_MAXFLD) return Fail(errTooMany);
  // Field names have meaning only within a record type, so RecType has to be set first.
  if (c.RecType == 0) return Fail(errOther);
  if (!d || d->FldNames.empty()) return Fail(errNoNames);
  int rt = c.RecType;
  if (almezo) {
    rt = SubRecType();
    if (rt < 0) return rt;
  }
  std::string iso = IsoOf(fld);
  int n = KerFieldNamed(rt, iso);
  if (n < 0) return Fail(errFldName);
  if (IsSecretField(TDB_rt(rt), unsigned(n))) return Fail(SECRET_FIELD_ERR);
  if (almezo) {
    // A subfield fills the second word of the last pair instead of adding a new one: field 20 is
    // stored as 20, 0 and with subfield 31 becomes 20, 31.
    c.flds.back() = int16_t(n);
    return n;
  }
  if (c.words() + 2 > KER_MAXDATA) return Fail(errTooMany);
  c.note(2);
  c.flds.push_back(int16_t(n));
  c.flds.push_back(0);
  return n;
}

// Whether fld is a field of rt, a number below 16 meaning a system field.
bool KerFieldInRange(int rt, int fld) {
  if (fld < 0) return false;
  // Numbers below 16 are measured against the system record type, but rt must still be a record
  // type that exists.
  PRecTypeDesc desc = _Dbase_RtDesc(TDB_rt(fld < 16 ? int(SYS_rt) : rt));
  if (!desc || !_Dbase_RtDesc(TDB_rt(rt))) return false;
  return fld >= desc->FldOff && fld - desc->FldOff < desc->FldNum;
}

int FieldHes(int fnum, int almezo) {
  KerUtBuild& c = g_ker.curr;
  if (c.flds.size() / 2 >= KER_MAXFLD) return Fail(errTooMany);
  if (c.RecType == 0) return Fail(errOther);
  int rt = c.RecType;
  if (almezo) {
    rt = SubRecType();
    if (rt < 0) return rt;
  }
  // A secret field by its number answers as a number that names no field.
  if (!KerFieldInRange(rt, fnum) || IsSecretField(TDB_rt(rt), unsigned(fnum)))
    return Fail(errFldNum);
  // Stores the number in the same pairs as FieldNum, after the range check, so a refused number
  // changes nothing.
  if (almezo) {
    c.flds.back() = int16_t(fnum);
    return fnum;
  }
  if (c.words() + 2 > KER_MAXDATA) return Fail(errTooMany);
  c.note(2);
  c.flds.push_back(int16_t(fnum));
  c.flds.push_back(0);
  return fnum;
}

// ---- End of the program -----------------------------------------------------------------------------
int check_all() {
  std::string sx, par;
  // S0 is left out because it holds the result and need not be read by another statement.
  for (int n = 1; n <= 9; ++n)
    if (g_ker.sxDefined[n] && !g_ker.sxUsed[n]) sx += " S" + std::to_string(n);
  // ParNum is the length of the unbroken run from %1. With %1, %2 and %4 used it is 2, and %4 is
  // reported as an error because of the gap.
  int lead = 0;
  while (lead < 9 && g_ker.parUsed[lead + 1]) ++lead;
  g_ker.parNum = uint8_t(lead);
  int hnum = 0;
  for (int n = 1; n <= lead; ++n) hnum += g_ker.parSet[n];
  g_ker.parHNum = uint8_t(hnum);
  // Starts at lead + 2 because %(lead + 1) is the unused one that ended the run.
  for (int n = lead + 2; n <= 9; ++n)
    if (g_ker.parUsed[n]) par += " %" + std::to_string(n);
  if (sx.empty() && par.empty()) return 0;
  std::string all = (sx + par).substr(1);
  set_errtxt(all.c_str(), 0);
  // The text lists both kinds of problem, but the parameter error decides the code when both
  // occur.
  return par.empty() ? Fail(errSxNoUse) : Fail(errParUse);
}

TKerKerd* MakeKerd() {
  try {
    // The parameter-information record.
    std::string info;
    auto put = [&info](uint16_t w) {
      info += char(w & 0xFF);
      info += char(w >> 8);
    };
    put(uint16_t(g_ker.hnames.size()));
    for (int i = 0; i < 9; ++i) put(g_ker.parType[i]);
    for (uint16_t w : g_ker.hnames) put(w);
    // The record has to be in the table before the offset table is sized. It takes one of the 256
    // entries, so a query that has filled them all fails here, and each call adds another record.
    int e = KerAddEntry(info, true);
    if (e < 0) return nullptr;
    // The header's bytes are reserved first and filled at the end, when the sizes and offsets are
    // known.
    std::string b(KER_HEADSIZE, '\0');
    for (const KerUtBuild& u : g_ker.uts) b += UtBytes(u);
    size_t tab = b.size();
    b.resize(tab + 2 * g_ker.strs.size());
    for (size_t i = 0; i < g_ker.strs.size(); ++i) {
      // The current length is the offset of the entry about to be appended. One statement with two
      // words of Data ends at 126, two offsets follow, and entry 0 starts at 130.
      KerSetWord(&b[tab + 2 * i], uint16_t(b.size()));
      b += g_ker.strs[i];
      b += '\0';
    }
    b += char(KER_GUARD);
    b.append(9, '\0');
    // Size is a signed 16-bit field. The builder's own limits stay below this: 100 + 14560 + 512 +
    // 6144 + 10 = 21326 bytes.
    if (b.size() > 0x7FFF) return nullptr;
    TKerKerd h{};
    h.Verzio = KERD_VERSION;
    h.Size = int16_t(b.size());
    h.StrNum = int16_t(g_ker.strs.size());
    h._StrOffOff = int16_t(tab);
    h.UtNum = int16_t(g_ker.uts.size());
    h.ParNum = g_ker.parNum;
    h.ParHNum = g_ker.parHNum;
    for (int i = 0; i < 10; ++i) {
      h.ParNames[i] = g_ker.parNames[i];
      h.ParIfs[i] = g_ker.parIfs[i];
      h.__ParOffs[i] = 0xFFFF;
    }
    h.ParNames[0] = -1;
    h.ParIfs[0] = int16_t(e);
    std::memcpy(&b[0], &h, sizeof h);
    // The block is one malloc'd piece that the caller releases with free.
    TKerKerd* k = static_cast<TKerKerd*>(std::malloc(b.size()));
    if (!k) return nullptr;
    std::memcpy(k, b.data(), b.size());
    return k;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// ---- Views ----------------------------------------------------------------------------------------
TKerCurrView KerCurr() {
  // The view points into the lists of the current statement, so it holds only until that statement
  // is changed or closed.
  const KerUtBuild& c = g_ker.curr;
  return TKerCurrView{c.dfNum < 0 ? -1 : int(c.dfs.size()),
                      c.ifNum < 0 ? -1 : int(c.ifs.size()),
                      int(c.flds.size() / 2),
                      c.RecType,
                      c.dfs.data(),
                      c.ifs.data(),
                      c.flds.data()};
}
unsigned KerFieldType() { return g_ker.fieldType; }
bool KerRefKeys() { return g_ker.refKeys; }
bool KerLinked() { return g_ker.linked; }
unsigned KerStrNum() { return unsigned(g_ker.strs.size()); }
// The length matters for records, whose bytes may include zeros. The pointer is good only while
// the string table is unchanged.
const char* KerStrEntry(unsigned i, unsigned* len) {
  if (i >= g_ker.strs.size()) return nullptr;
  if (len) *len = unsigned(g_ker.strs[i].size());
  return g_ker.strs[i].c_str();
}
unsigned KerUtCount() { return unsigned(g_ker.uts.size()); }
// Types are stored from index 0, so %1 is parType[0]; a number outside 1..9 answers 0, the same as
// a parameter without a type.
unsigned KerParType(unsigned n) { return n >= 1 && n <= 9 ? g_ker.parType[n - 1] : 0; }
