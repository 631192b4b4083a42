// Built-in functions of the search language (MA, HOLNAP, TEGNAP: dates computed when a query
// runs), the checking half of compiling a call, and the checks of record references written as
// text. The function-call record is described in ker/include/kerkerd.h.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <new>

#include "dref.h"
#include "kerkerd.h"
#include "qvdate.h"
#include "qvunicode.h"
#include "qvuserstr.h"

namespace {

// The first and last day a function may give: 0001-01-01 and 9999-12-31.
TDate FirstDay() { return DateToLong(1, 1, 1); }
TDate LastDay() { return DateToLong(9999, 12, 31); }

// Takes the day as 64 bits so that a sum outside the TDate range is still compared correctly. A
// day outside FirstDay to LastDay is refused and out stays as it was.
int DayText(int64_t day, std::wstring& out) {
  if (day < FirstDay() || day > LastDay()) return -errBadInputFormat;
  DATETOSTRCTX ctx;
  const char* s = DateToStr_r(TDate(day), &ctx);
  out.assign(s, s + std::strlen(s));
  return 0;
}

// The argument is read again at run time because it may have come from a parameter, whose value
// ParseMA could not see. MA('-7') gives the day one week before the current one.
int ExecuteMA(const std::vector<std::wstring>& args, std::wstring& out) {
  int n = 0;
  if (args.empty() || GetIntArg(&n, args[0]) < 0) return -errBadInputFormat;
  // Widened before the addition: n may be as large as INT32_MAX, and a 32-bit sum with the current
  // day would overflow.
  return DayText(int64_t(CurrDate()) + n, out);
}
int ExecuteHOLNAP(const std::vector<std::wstring>&, std::wstring& out) {
  return DayText(int64_t(CurrDate()) + 1, out);
}
int ExecuteTEGNAP(const std::vector<std::wstring>&, std::wstring& out) {
  return DayText(int64_t(CurrDate()) - 1, out);
}

// Runs from ParseFuncCall after the argument count is checked. MA() is completed to MA(0), so a
// stored MA call has one argument, which QRunExecuteFunc insists on.
int ParseMA(TFunctionParams& args) {
  if (args.empty()) {
    args.push_back(FunctionArg{0, L"0"});
    return 0;
  }
  // A parameter's value is known only when the query runs; ExecuteMA checks it then.
  if (args[0].param) return 0;
  int n;
  return GetIntArg(&n, args[0].string);
}

// The last number of a row is the id written into compiled calls, not its position: HOLNAP is
// second but has id 3. The validator in kerkerd.cpp accepts ids 1 to 3, so a new row needs that
// range widened too.
const TKerFunction Functions[] = {
    {L"MA", ParseMA, ExecuteMA, 0, 1, 1},
    {L"HOLNAP", nullptr, ExecuteHOLNAP, 0, 0, 3},
    {L"TEGNAP", nullptr, ExecuteTEGNAP, 0, 0, 2},
};

const TKerFunction* FunctionById(unsigned id) {
  for (const TKerFunction& f : Functions)
    if (unsigned(f.QrunId) == id) return &f;
  return nullptr;
}

}  // namespace

const TKerFunction* KerFunctions(unsigned* count) {
  if (count) *count = sizeof Functions / sizeof Functions[0];
  return Functions;
}

std::wstring QRunGetFuncName(unsigned id) {
  const TKerFunction* f = FunctionById(id);
  return f ? std::wstring(f->FuncName) : std::wstring();
}

// Reads leading white space, one optional sign and decimal digits, and stops at the first other
// character, so "12 x" gives 12. At least one digit is required, and *value is written only on
// success.
int GetIntArg(int* value, const std::wstring& text) {
  std::string iso = UnicodeToIso(text);
  if (iso.size() > 31) return -errBadInputFormat;
  size_t i = 0;
  while (i < iso.size() && (iso[i] == ' ' || (iso[i] >= '\t' && iso[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < iso.size() && (iso[i] == '+' || iso[i] == '-')) neg = iso[i++] == '-';
  if (i >= iso.size() || iso[i] < '0' || iso[i] > '9') return -errBadInputFormat;
  int64_t v = 0;
  for (; i < iso.size() && iso[i] >= '0' && iso[i] <= '9'; ++i) {
    v = v * 10 + (iso[i] - '0');
    // Checked inside the loop so that a long run of digits cannot overflow v. The bound is one
    // above INT32_MAX to let 2147483648 through, which is needed to read -2147483648; the test
    // after the sign is applied refuses the positive one.
    if (v > int64_t(INT32_MAX) + 1) return -errBadInputFormat;
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return -errBadInputFormat;
  *value = int(v);
  return 0;
}

// Turns a call such as MA('-7') into its table row and argument list: the name is MA, the inner
// text '-7' and the single argument -7. The outputs are written only when everything has passed,
// and either may be null.
int ParseFuncCall(const char* text, const TKerFunction** row, TFunctionParams* args) {
  std::wstring s = VarkonaToUnicode(text ? text : "");
  // 1. Trimmed of blanks; three characters or fewer are refused.
  size_t b = s.find_first_not_of(L' '), e = s.find_last_not_of(L' ');
  s = b == std::wstring::npos ? std::wstring() : s.substr(b, e - b + 1);
  // The shortest call that can pass, MA(), has four characters.
  if (s.size() <= 3) return -errBadInputFormat;
  // 2. A name of two characters or more, the arguments in parentheses up to the end.
  size_t open = s.find(L'('), close = s.rfind(L')');
  // The first opening and the last closing parenthesis delimit the arguments, so parentheses
  // between them are ordinary text.
  if (open == std::wstring::npos || open < 2 || close != s.size() - 1 || close < open)
    return -errBadInputFormat;
  // 3.
  std::wstring name = s.substr(0, open);
  std::wstring inner = s.substr(open + 1, close - open - 1);
  b = inner.find_first_not_of(L" \t");
  e = inner.find_last_not_of(L" \t");
  inner = b == std::wstring::npos ? std::wstring() : inner.substr(b, e - b + 1);
  // 4. Splitting.
  TFunctionParams out;
  std::wstring cur;
  bool quoted = false;
  for (size_t i = 0; i < inner.size(); ++i) {
    wchar_t c = inner[i];
    if (c == L'\'') {
      // A closing quote ends an argument even when it is empty, so '' counts as one. Inside quotes
      // a blank, a comma or a percent sign is plain text.
      if (quoted) {
        out.push_back(FunctionArg{0, cur});
        cur.clear();
      }
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == L' ' || c == L',')) {
      // A run of blanks and commas separates once: 1, ,2 gives two arguments, not three.
      if (!cur.empty()) out.push_back(FunctionArg{0, cur});
      cur.clear();
      continue;
    }
    if (!quoted && c == L'%' && cur.empty()) {
      // A parameter is a percent sign and one digit from 1 to 9, followed by a separator or the
      // end, so %10 is refused.
      if (i + 1 >= inner.size() || inner[i + 1] < L'1' || inner[i + 1] > L'9')
        return -errBadInputFormat;
      if (i + 2 < inner.size() && inner[i + 2] != L' ' && inner[i + 2] != L',')
        return -errBadInputFormat;
      out.push_back(FunctionArg{int(KOP_PAR + (inner[i + 1] - L'0')), std::wstring()});
      ++i;
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(FunctionArg{0, cur});
  // 5.
  for (wchar_t& c : name)
    if (c >= L'a' && c <= L'z') c = wchar_t(c - L'a' + L'A');
  const TKerFunction* f = nullptr;
  for (const TKerFunction& r : Functions)
    if (name == r.FuncName) f = &r;
  if (!f) return -errBadInputFormat;
  // Counted before the Handler runs, because the Handler may add arguments of its own.
  if (int(out.size()) < f->MinArgs || int(out.size()) > f->MaxArgs) return -errParUse;
  // 6.
  if (f->Handler)
    if (int r = f->Handler(out)) return r;
  if (row) *row = f;
  if (args) *args = std::move(out);
  return 0;
}

// Runs a compiled call. On success *res is a malloc'd text that the caller must free; on failure
// it is null. Parameters may be null when no argument refers to one.
int QRunExecuteFunc(const TKerKerd* Kerd, char** res, unsigned call, const QRunParams* Parameters) {
  if (res) *res = nullptr;
  const char* rec = QRunGetToken(Kerd, call);
  if (!rec || (call & 0xF000) != KOP_FUNC) return -errInvSerReq;
  unsigned size = KerWord(rec), id = KerWord(rec + 2), count = KerWord(rec + 4);
  // 1. The row, and a record that fits it.
  const TKerFunction* f = FunctionById(id);
  // A row with a Handler stores the arguments it completed: MA always stores its one argument.
  int least = f && f->Handler ? f->MaxArgs : f ? f->MinArgs : 0;
  // The size word counts the words after itself: the id, the count and the arguments. A call of MA
  // thus has size 3, id 1 and count 1.
  if (!f || size != count + 2 || int(count) < least || int(count) > f->MaxArgs)
    return -errInvSerReq;
  try {
    // 2. The arguments' values.
    std::vector<std::wstring> args;
    for (unsigned j = 0; j < count; ++j) {
      uint16_t w = KerWord(rec + 6 + 2 * j);
      const char* value;
      if (w & KOP_PAR) {
        // Parameters are numbered from 1 in the call but from 0 in QRunGetParam.
        unsigned n = w & ~KOP_PAR & 0xFFFF;
        if (!Parameters || n < 1 || n > 9) return -errParNum;
        value = QRunGetParam(Parameters, int(n) - 1);
      } else {
        value = QRunGetToken(Kerd, w);
      }
      if (!value) return -errParNum;
      args.push_back(VarkonaToUnicode(value));
    }
    // 3.
    std::wstring out;
    int r = f->Execute(args, out);
    if (r < 0) return r;
    std::string own = UnicodeToVarkona(out);
    char* p = static_cast<char*>(std::malloc(own.size() + 1));
    if (!p) return -errNoMem;
    std::memcpy(p, own.c_str(), own.size() + 1);
    if (res)
      *res = p;
    else
      std::free(p);
    return r;
  } catch (const std::bad_alloc&) {
    return -errNoMem;
  }
}

// ---- Reference checks --------------------------------------------------------------------------
int check_dref(const char* text, int ucode, TDref* dref) {
  if (!text) return -errBadInputFormat;
  std::string iso;
  // A nonzero ucode means the text is in the own character set and must be converted first;
  // otherwise it is taken as it stands.
  if (ucode) {
    std::wstring w = VarkonaToUnicode(text);
    if (w.size() > 32) return -errBadInputFormat;
    iso = UnicodeToIso(w);
  } else {
    iso = text;
  }
  if (iso.size() > 32) return -errBadInputFormat;
  STRTODREFCTX sctx;
  // StrToDref_r takes only a text that prints back as typed.
  TDref* d = StrToDref_r(iso.c_str(), &sctx);
  if (!d) return -errBadInputFormat;
  if (dref) *dref = *d;
  return 0;
}

// Commas and blanks both separate, and empty pieces are skipped, so a null or empty list passes.
// The first bad reference ends the check with its code.
int check_drefstr(const char* list) {
  try {
    std::string iso = UnicodeToIso(VarkonaToUnicode(list ? list : ""));
    size_t i = 0;
    while (i < iso.size()) {
      size_t j = iso.find_first_of(", ", i);
      if (j == std::string::npos) j = iso.size();
      if (j > i)
        if (int r = check_dref(iso.substr(i, j - i).c_str(), 0, nullptr)) return r;
      i = j + 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return -errNoMem;
  }
}

// Like check_dref with conversion, but the length limit is 31 and only a reference into data file
// 30 is accepted.
int check_rendezdf(const char* text, TDref* dref) {
  if (!text) return -errBadInputFormat;
  std::string iso = UnicodeToIso(VarkonaToUnicode(text));
  if (iso.size() > 31) return -errBadInputFormat;
  STRTODREFCTX sctx;
  TDref* d = StrToDref_r(iso.c_str(), &sctx);
  if (!d || d->RecId.Dfile != 30) return -errBadInputFormat;
  if (dref) *dref = *d;
  return 0;
}
