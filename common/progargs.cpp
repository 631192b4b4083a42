// Program arguments: QVPARAM and the command line, tokenised once, matched against option tables.
#include "qvargs.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "qvcodepage.h"

char* ProgArgs = nullptr;
char** _dos_argv = nullptr;
int _dos_argc = 0;

namespace {

constexpr int kMaxArgs = 1025;     // entries of the argument vector
constexpr int kMaxChars = 0x4000;  // characters read by the tokeniser, in all (one more is read)
// A descriptor's kind (atLog or atPath) without its modifier bits atNoPerCh and atMultiArg.
constexpr unsigned kKindMask = atTypeMask & ~unsigned(atNoPerCh | atMultiArg);

struct TArgState {
  bool Built = false;              // ProgArgs made
  bool Tokenised = false;          // the vector made (first GetArgs)
  bool Converted = false;          // left-over command-line arguments converted
  std::deque<std::string> Tokens;  // stable storage: pointers into it stay valid
  std::vector<char*> Vec;          // the argument vector
  int EnvCount = 0;                // tokens that came from QVPARAM
  int Chars = 0;                   // characters read by the tokeniser
};
TArgState S;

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
    if (!strncasecmp(at, "utf8", 4)) return kkUTF8;
    if (!strncasecmp(at, "iso2", 4)) return kkISO2;
    if (!strncasecmp(at, "852", 3)) return kk852;
    if (!strncasecmp(at, "cwi", 3)) return kkCWI;
    return 0;
  }
  return 0;
}

}  // namespace

void ConvertArgInPlace(char* arg) {
  if (!arg || !*arg) return;
  if (!PrintCodePageSet) SetPrintCodePage();
  if (PrintCodePage == kkISO2) return;
  // From any console page the ISO-8859-2 text is never longer: it fits in place.
  size_t n = std::strlen(arg);
  std::vector<char> out(n + 1);
  ConvertString(arg, out.data(), (unsigned)out.size(), PrintCodePage, kkISO2, 0);
  std::memcpy(arg, out.data(), n + 1);
}

void ParseCommandLine(const char* cmd, int skipfirst) { Tokenise(cmd, skipfirst); }

int InitProgArgsFrom(int argc, const char* const* argv) {
  if (S.Built) return 1;
  S.Built = true;
  std::string joined = JoinArgs(argc, argv);
  ProgArgs = (char*)std::malloc(joined.size() + 1);
  if (!ProgArgs) {  // out of memory: no program arguments
    SetPrintCodePage();
    return 1;
  }
  std::memcpy(ProgArgs, joined.c_str(), joined.size() + 1);
  if (unsigned cp = CodePageOption(ProgArgs)) CodePagePar = cp;
  SetPrintCodePage();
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
  for (size_t i = 0; i < raw.size(); i += std::strlen(raw.c_str() + i) + 1)
    argv.push_back(raw.c_str() + i);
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
      if ((type & kKindMask) == atLog) {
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
}

int ProgArgCount() { return (int)S.Vec.size(); }
const char* ProgArg(int i) { return i >= 0 && i < ProgArgCount() ? S.Vec[i] : nullptr; }
