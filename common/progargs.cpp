// Program arguments: QVPARAM and the command line, tokenised once, matched against option tables.
#include "qvargs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <strings.h>
#include <vector>

#include "dbdesc.h"

char* ProgArgs = nullptr;
char** _dos_argv = nullptr;
int _dos_argc = 0;

namespace {

constexpr int kMaxArgs = 1025;      // entries of the argument vector
constexpr int kMaxChars = 0x4000;   // characters read by the tokeniser, in all (one more is read)

struct TArgState {
  bool Built = false;               // ProgArgs made
  bool Tokenised = false;           // the vector made (first GetArgs)
  bool Converted = false;           // left-over command-line arguments converted
  std::deque<std::string> Tokens;   // stable storage: pointers into it stay valid
  std::vector<char*> Vec;           // the argument vector
  int EnvCount = 0;                 // tokens that came from QVPARAM
  int Chars = 0;                    // characters read by the tokeniser
};
TArgState S;

// ---- Console code page --------------------------------------------------------------------------
// The argument module's view of the console code page. The code-page unit owns the process-wide
// setting; until it is wired in, this keeps its own copy with the same rules.
enum : unsigned { kkINVALID_ = 0, kkCWI_ = 1, kkISO2_ = 2, kk852_ = 3, kkUTF8_ = 4 };
unsigned g_argCodePagePar = 0;
unsigned g_argPrintCodePage = kkISO2_;

bool NamesUtf8(const char* v) { return v && (std::strstr(v, ".UTF-8") || std::strstr(v, ".utf8")); }

void ArgSetConsoleCodePage(unsigned par) {
  if (par) g_argCodePagePar = par;
  if (g_argCodePagePar)
    g_argPrintCodePage = g_argCodePagePar;
  else
    g_argPrintCodePage = (NamesUtf8(getenv("LC_CTYPE")) || NamesUtf8(getenv("LANG"))) ? kkUTF8_ : kkISO2_;
}

// The Hungarian letters of the console code pages, in one order.
const unsigned char kCwi[] = {0xC4, 0x8F, 0xA0, 0x90, 0x82, 0x8D, 0xA1, 0x95, 0xA2, 0x99, 0x94,
                              0xA7, 0x93, 0x97, 0xA3, 0x9A, 0x81, 0x98, 0x96, 0x84, 0x83, 0x8C};
const unsigned char kIso2[] = {0x2D, 0xC1, 0xE1, 0xC9, 0xE9, 0xCD, 0xED, 0xD3, 0xF3, 0xD6, 0xF6,
                               0xD5, 0xF5, 0xDA, 0xFA, 0xDC, 0xFC, 0xDB, 0xFB, 0xE4, 0xE2, 0xEE};
const unsigned char k852[] = {0x2D, 0xB5, 0xA0, 0x90, 0x82, 0xD6, 0xA1, 0xE0, 0xA2, 0x99, 0x94,
                              0x8A, 0x8B, 0xE9, 0xA3, 0x9A, 0x81, 0xEB, 0xFB, 0x84, 0x83, 0x8C};
const uint16_t kUtf8[] = {0x0000, 0x81C3, 0xA1C3, 0x89C3, 0xA9C3, 0x8DC3, 0xADC3, 0x93C3,
                          0xB3C3, 0x96C3, 0xB6C3, 0x90C5, 0x91C5, 0x9AC3, 0xBAC3, 0x9CC3,
                          0xBCC3, 0xB0C5, 0xB1C5, 0xA4C3, 0xA2C3, 0xAEC3};
constexpr int kLetters = 22;

// Converts in place from the console code page to ISO-8859-2 (the result is never longer).
void ArgConsoleToIso2(char* arg) {
  unsigned cp = g_argPrintCodePage;
  if (cp == kkISO2_ || cp < kkCWI_ || cp > kkUTF8_) return;
  unsigned char* in = (unsigned char*)arg;
  unsigned char* out = in;
  while (*in) {
    unsigned char c = *in;
    if (c < 0x80) {
      *out++ = *in++;
      continue;
    }
    if (cp == kkUTF8_) {
      int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      int have = 1;
      while (have < n && (in[have] & 0xC0) == 0x80) ++have;
      if (n == 2 && have == 2) {
        uint16_t v = (uint16_t)(in[0] | in[1] << 8);
        int k = 1;
        while (k < kLetters && kUtf8[k] != v) ++k;
        if (k < kLetters) {
          *out++ = kIso2[k];
        } else {  // not a letter of the table: passed through
          *out++ = in[0];
          *out++ = in[1];
        }
        in += 2;
      } else {
        in += have;  // a bad or long sequence is left out
      }
      continue;
    }
    const unsigned char* from = cp == kkCWI_ ? kCwi : k852;
    int k = 0;
    while (k < kLetters && from[k] != c) ++k;
    if (k < kLetters) *out++ = kIso2[k];
    ++in;
  }
  *out = 0;
}

// ---- Tokeniser ----------------------------------------------------------------------------------

void AddToken(std::string& tok) {
  size_t b = tok.find_first_not_of(' ');
  if (b != std::string::npos && (int)S.Vec.size() < kMaxArgs) {
    S.Tokens.push_back(tok.substr(b));
    S.Vec.push_back(&S.Tokens.back()[0]);
  }
  tok.clear();
}

void Tokenise(const char* cmd, int skipfirst) {
  if (S.Vec.capacity() < (size_t)kMaxArgs) S.Vec.reserve(kMaxArgs);  // never moves afterwards
  if (!cmd) return;
  size_t before = S.Vec.size();
  bool quoted = false;
  std::string tok;
  const unsigned char* p = (const unsigned char*)cmd;
  while (*p && S.Chars <= kMaxChars && (int)S.Vec.size() < kMaxArgs) {
    unsigned char c = *p++;
    ++S.Chars;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    bool sep = c == ' ' || c == '\n' || c == ',';
    if (sep && !quoted) {
      AddToken(tok);
      continue;
    }
    if (!sep && c < 0x20) continue;  // tabs and other control characters are dropped
    tok.push_back((char)c);
  }
  // The end of the text closes the last token, also one left inside an open double quote.
  AddToken(tok);
  if (skipfirst && S.Vec.size() > before) {
    S.Vec.erase(S.Vec.begin() + before);
  }
}

std::string JoinArgs(int argc, const char* const* argv) {
  std::string s;
  for (int i = 0; i < argc; ++i) {
    if (!argv[i]) break;
    if (std::strchr(argv[i], ' ')) {
      s += '"';
      s += argv[i];
      s += "\" ";
    } else {
      s += argv[i];
      s += ' ';
    }
  }
  return s;
}

// The code page named by the console option in the joined text, or 0.
unsigned CodePageOption(const char* text) {
  static const char* const kPats[] = {"/c:", "/C:", "-c:", "-C:"};
  for (const char* pat : kPats) {
    const char* at = std::strstr(text, pat);
    if (!at) continue;
    at += 3;
    if (!strncasecmp(at, "utf8", 4)) return kkUTF8_;
    if (!strncasecmp(at, "iso2", 4)) return kkISO2_;
    if (!strncasecmp(at, "852", 3)) return kk852_;
    if (!strncasecmp(at, "cwi", 3)) return kkCWI_;
    return 0;
  }
  return 0;
}

}  // namespace

void ConvertArgInPlace(char* arg) {
  if (arg) ArgConsoleToIso2(arg);
}

void ParseCommandLine(const char* cmd, int skipfirst) { Tokenise(cmd, skipfirst); }

int InitProgArgsFrom(int argc, const char* const* argv) {
  if (S.Built) return 1;
  S.Built = true;
  std::string joined = JoinArgs(argc, argv);
  ProgArgs = (char*)std::malloc(joined.size() + 1);
  if (!ProgArgs) return 1;  // out of memory: no program arguments
  std::memcpy(ProgArgs, joined.c_str(), joined.size() + 1);
  ArgSetConsoleCodePage(CodePageOption(ProgArgs));
  return 1;
}

int InitProgArgs() {
  if (S.Built) return 1;
  // The process's own argument vector, as the kernel keeps it.
  std::string raw;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) raw.append(buf, (size_t)n);
    close(fd);
  }
  std::vector<const char*> argv;
  for (size_t i = 0; i < raw.size(); i += std::strlen(raw.c_str() + i) + 1) argv.push_back(raw.c_str() + i);
  return InitProgArgsFrom((int)argv.size(), argv.data());
}

int GetArgs(PArgTypeDesc ArgTypeDesc) {
  if (!S.Tokenised) {
    S.Tokenised = true;
    Tokenise(getenv("QVPARAM"), 0);
    S.EnvCount = (int)S.Vec.size();
    Tokenise(ProgArgs, 0);
    _dos_argv = S.Vec.data() + S.EnvCount;
    _dos_argc = (int)S.Vec.size() - S.EnvCount;
  }
  GetDbName(_dos_argc, _dos_argv);

  int entries = (int)S.Vec.size();
  int positional = 0;
  int unmatched = 0;
  for (int i = 0; i < entries; ++i) {
    char* arg = S.Vec[i];
    if (i == S.EnvCount || !arg || !*arg) continue;  // the program name, consumed entries
    const TArgTypeDesc* last = nullptr;
    for (PArgTypeDesc d = ArgTypeDesc; d && (d->ArgType & atTypeMask) != atEndArgs; ++d) {
      unsigned type = d->ArgType & atTypeMask;
      const char* s = arg;
      if (!(type & atNoPerCh)) {
        if (arg[0] != '/' && arg[0] != '-') continue;
        s = arg + 1;
      }
      const char* pat = d->Pattern ? d->Pattern : "";
      size_t plen = std::strlen(pat);
      if (strncasecmp(s, pat, plen) != 0) continue;
      if ((type & 0x3F) == atLog) {
        if (d->Dest) {
          uint16_t* w = static_cast<uint16_t*>(d->Dest);
          *w = (uint16_t)((*w & ~d->BitMask) | d->BitSet);
        }
      } else {
        unsigned pos = (d->ArgType & atParMask) >> 8;
        if ((type & atNoPerCh) && pos != 0 && pos != (unsigned)positional) continue;
        if (d->Dest) *static_cast<char**>(d->Dest) = const_cast<char*>(s + plen);
      }
      last = d;
      if (!(type & atMultiArg)) break;
    }
    if (last && ((last->ArgType & atTypeMask) & ~atMultiArg) != atName) {
      arg[0] = 0;  // consumed; pointers stored above stay valid
    } else {
      ++positional;
      if (!last && i > S.EnvCount) ++unmatched;
    }
  }

  if (!S.Converted) {
    S.Converted = true;
    for (int i = 1; i < _dos_argc; ++i)
      if (_dos_argv[i] && *_dos_argv[i]) ConvertArgInPlace(_dos_argv[i]);
  }
  return unmatched;
}

void FreeProgArgs() {
  std::free(ProgArgs);
  ProgArgs = nullptr;
  _dos_argv = nullptr;
  _dos_argc = 0;
  S.Tokens.clear();
  S.Vec.clear();
  S.Built = S.Tokenised = S.Converted = false;
  S.EnvCount = 0;
  S.Chars = 0;
  g_argCodePagePar = 0;
  g_argPrintCodePage = kkISO2_;
}

int ProgArgCount() { return (int)S.Vec.size(); }
const char* ProgArg(int i) { return i >= 0 && i < ProgArgCount() ? S.Vec[i] : nullptr; }
