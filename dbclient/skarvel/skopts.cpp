// skarvel's option table, validators and option helpers (skopts.h).
#include "skopts.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clconsole.h"

#include "dref.h"
#include "qvunicode.h"

// Holds the option table, the checks attached to its entries and some small text helpers. A static
// object runs InitDumpOptions before main, which gives the entries their validators; the table
// owns them until FreeOptionValidators deletes them. Checking is not always passive: the
// validators of "par" and "set" also store the accepted values in the two lists here.
std::vector<std::string> ParValues;
std::vector<std::string> SetValues;

OptionDesc DumpOptions[DUMP_OPTION_COUNT] = {
    {"par", nullptr},     {"set", nullptr},      {"max", nullptr},         {"skip", nullptr},
    {"dep", nullptr},     {"cols", nullptr},     {"dref", nullptr},        {"expand", nullptr},
    {"hunmarc", nullptr}, {"hunfile", nullptr},  {"hunchset", nullptr},    {"save", nullptr},
    {"append", nullptr},  {"explain", nullptr},  {"profile", nullptr},     {"runtime", nullptr},
    {"sysall", nullptr},  {"drefonly", nullptr}, {"megj", nullptr},        {"count", nullptr},
    {"nocount", nullptr}, {"php", nullptr},      {"noopt", nullptr},       {"kvt", nullptr},
    {"fileprt", nullptr}, {"showpass", nullptr}, {"compression", nullptr}, {"", nullptr},
};

// Acceptance stores the value, so calling this twice for one argument would record it twice. A
// full list is left unchanged.
bool CollectValidator::Check(const std::string& value, std::string& message) {
  if (Target->size() >= MAX_COLLECTED) {
    message = "Túl sok argumentum";
    return false;
  }
  Target->push_back(value);
  return true;
}

bool DrefValidator::Check(const std::string& value, std::string& message) {
  // The reference texts are lower case; letter case of the value does not count.
  STRTODREFCTX in;
  const TDref* d = StrToDref_r(LowerStr(value).c_str(), &in);
  if (d) {
    // Parsing alone is not enough: the reference is turned back into text and must equal the
    // input, so a spelling that parses but is not the standard one is refused.
    DREFTOSTRCTX out;
    const char* back = DrefToStr_r(d, &out);
    if (LowerStr(back) == LowerStr(value)) return true;
  }
  message = "Hibás dataref formátum";
  return false;
}

bool ChoiceValidator::Check(const std::string& value, std::string& message) {
  std::string list;
  for (const std::string& n : Names) {
    // Only the value is lowered, so Names must be given in lower case: "UTF8" matches "utf8".
    if (LowerStr(value) == n) return true;
    list += (list.empty() ? "" : "/") + n;
  }
  message = "Ismeretlen név, választható: " + list;
  return false;
}

bool DirectoryValidator::Check(const std::string& value, std::string& message) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory passes. Any stat failure gets the same
  // message as a missing directory.
  if (!value.empty() && stat(value.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  message = value.empty() ? "Az argumentum nem lehet üres" : "Nem létező könyvtár";
  return false;
}

bool RefuseOptionCombination(const TClientContext& ctx) {
  long skip = HasParam(ctx, "skip") ? GetParamInt(ctx, "skip") : 0;
  long max = HasParam(ctx, "max") ? GetParamInt(ctx, "max") : 0;
  // Zero stands for an absent option here. Skip 5 with max 5 is refused, skip 4 with max 5 passes.
  if (skip && max && skip >= max) {
    ConFPrintf(
        stderr,
        "HIBA: A --skip paraméter értéke kisebb kell, hogy legyen a --max paraméter értékénél\n");
    return true;
  }
  return false;
}

// Old validators and collected values go first, so a repeated call neither leaks nor mixes two
// runs.
void InitDumpOptions() {
  FreeOptionValidators(DumpOptions, DUMP_OPTION_COUNT);
  ParValues.clear();
  SetValues.clear();
  // The table takes ownership. Names must be unique in it, or two entries would share one
  // validator and it would be deleted twice.
  auto set = [](const char* name, ArgumentValidator* v) {
    for (OptionDesc& d : DumpOptions)
      if (std::strcmp(d.Name, name) == 0) d.Validator = v;
  };
  set("par", new CollectValidator(&ParValues));
  set("set", new CollectValidator(&SetValues));
  set("max", new RangeValidator(1, 0));
  set("skip", new RangeValidator(0, 0));
  set("dep", new RangeValidator(1, 3));
  set("cols", new RangeValidator(16, 65535));
  set("hunmarc", new DirectoryValidator);
  set("hunfile", new NotEmptyValidator);
  set("hunchset", new ChoiceValidator({"iso2", "utf8", "852", "cwi"}));
  set("save", new DirectoryValidator);
  set("kvt", new DrefValidator);
  set("fileprt", new NotEmptyValidator);
  set("compression", new RangeValidator(0, 2));
  set("", new NotEmptyValidator);
}

namespace {
// Must stay below the lists and the table: objects in one source file are initialised in order of
// definition.
struct InitAtStart {
  InitAtStart() { InitDumpOptions(); }
} g_init_dump_options;
}  // namespace

// "--max" gives 2 and "-m" gives 1; a bare "--" is too short for the first test and gives 1, a
// lone "-" gives 0.
int OptionPrefixLength(const std::string& arg) {
  if (arg.size() >= 3 && arg[0] == '-' && arg[1] == '-') return 2;
  if (arg.size() >= 2 && arg[0] == '-') return 1;
  return 0;
}

void FreeOptionValidators(OptionDesc* table, unsigned count) {
  if (!table || count == 0) return;
  for (unsigned i = 0; i < count; ++i) {
    delete table[i].Validator;
    // The null makes a second call harmless.
    table[i].Validator = nullptr;
  }
}

std::string FormatText(const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the writing pass needs its own copy.
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  va_end(ap);
  return text;
}

std::string HexWordStr(unsigned value) {
  static const char digits[] = "0123456789abcdef";
  std::string s(4, '0');
  // Fills from the right and keeps the low 16 bits: 0xC23 gives "0c23", 0x12345 gives "2345".
  for (int i = 3; i >= 0; --i, value >>= 4) s[size_t(i)] = digits[value & 0xF];
  return s;
}

std::string LowerStr(const std::string& s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the unsigned char cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// chars is a set, not a suffix: with "\\/" the path "out//" becomes "out", and "/" becomes empty.
std::string TrimEndStr(const std::string& s, const char* chars) {
  size_t end = s.find_last_not_of(chars);
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::wstring IsoToWide(const std::string& s) { return IsoToUnicode(s); }
