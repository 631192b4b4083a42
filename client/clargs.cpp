// The command line, the common options and the configuration files (clargs.h).
#include "clargs.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "clconsole.h"
#include "cllog.h"
#include "cltexts.h"
#include "dbdesc.h"
#include "qvargs.h"
#include "qvunicode.h"
#include "vkexcept.h"

// Turns the command line and the .cfg files into two separate maps of TClientContext:
// CommandLineMap for options, ConfigMap for file keys. SetProgramArguments must come first, then
// ApplyCommonOptions, which parses the arguments and adds the instance name to the file names,
// then ReadLogSettings, which loads the files, opens the log and fills in the login. Option and
// key names are lower-cased both when stored and when looked up. An argument error is printed
// where it is found and travels as a quiet exception to ApplyCommonOptions, which turns it into
// ctx.CommandLineError.
#define CFGLOG(flags, ...) UnitLog(LOGCH_APP, "CONFIG", (flags), __VA_ARGS__)

namespace {

const char kArgsUnit[] = "client/clargs";
int g_argc = 0;
// Only the pointer is kept, so the caller's argument vector must outlive every later use here.
char** g_argv = nullptr;

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which accented bytes are
  // where char is signed.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s, const char* chars) {
  size_t a = s.find_first_not_of(chars);
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(chars);
  return s.substr(a, b - a + 1);
}

// The exception of a command-line error whose "HIBA" line is already on standard error: quiet, so
// that the line is not followed by the exception's text (a source position is no user message).
runtime_exception CommandLineRefusal() {
  runtime_exception e(EINVAL);
  e.SetQuiet(true);
  return e;
}

// Callers rely on this not returning: ParseClientCommandLine goes straight on to Accept the value
// after its check.
[[noreturn]] void BadValue(const std::string& name, const std::string& value,
                           const std::string& message) {
  ConFPrintf(stderr, "\nHIBA: Érvénytelen paraméter: '--%s %s' (%s)\n\n", name.c_str(),
             value.c_str(), message.c_str());
  throw CommandLineRefusal();
}

// The instance name ("[name]" or --config) names the configuration and, by DbExt, the
// directories: the common rule of instance names (ValidDbName), never cut.
void CheckInstanceName(const std::string& value) {
  if (value.size() > DB_NAME_MAX)
    BadValue("config", value, "legfeljebb " + std::to_string(DB_NAME_MAX) + " bájt lehet");
  if (!ValidDbName(value)) BadValue("config", value, "nem fájlnév: betű, számjegy, _ és - lehet");
}

}  // namespace

void SetProgramArguments(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}
int ProgramArgCount() { return g_argc; }
char** ProgramArgVector() { return g_argv; }

// Each character of separators splits on its own. Empty items inside are kept, but a separator at
// the end adds none: "a::b:" split at ":" gives "a", "", "b". As out is cleared first, text must
// not be one of its elements.
void SplitString(std::vector<std::string>& out, const std::string& text,
                 const std::string& separators) {
  out.clear();
  if (text.empty()) return;
  std::string item;
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (separators.find(text.back()) == std::string::npos) out.push_back(item);
}

// An unknown character set and a failed conversion both give an empty string, the same as empty
// input, so a caller that cares must test for it. The result is cut at the first zero byte, which
// suits byte-oriented targets only.
std::string IconvConvert(const std::string& target, const std::string& source, const char* text) {
  if (!text) return std::string();
  iconv_t cd = iconv_open(target.c_str(), source.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
  std::string out;
  try {
    // The length includes the terminating NUL; it is converted with the text and cut off below.
    out = IconvConvert(cd, text, std::strlen(text) + 1);
  } catch (const std::exception&) {
    out.clear();
  }
  iconv_close(cd);
  size_t z = out.find('\0');
  if (z != std::string::npos) out.resize(z);
  return out;
}

std::string LoadTextFile(const std::string& path, bool throw_on_error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (throw_on_error) throw runtime_exception(errno ? errno : ENOENT, kArgsUnit, __LINE__);
    return std::string();
  }
  // Each line gets a "\n" back, so a last line without one gains it. The file is read as binary,
  // so a "\r" before the line end stays in the text.
  std::string text, line;
  while (std::getline(f, line)) text += line + "\n";
  return text;
}

void SetLocaleCharset(std::string& text) {
  // A bare character set borrows the language part of LANG: with LANG=hu_HU.UTF-8, "ISO-8859-2"
  // becomes "hu_HU.ISO-8859-2". The text is changed in place because the caller stores the
  // completed name.
  const char* lang = std::getenv("LANG");
  if (text.find('.') == std::string::npos && lang) {
    std::string l = lang;
    text = l.substr(0, l.find('.')) + "." + text;
  }
  size_t dot = text.find('.');
  std::string set =
      (dot != std::string::npos && dot + 1 < text.size()) ? text.substr(dot + 1) : text;
  // Opened only to learn whether iconv knows the set. This happens before setenv, so a refused
  // name leaves LANG as it was.
  iconv_t cd = iconv_open(set.c_str(), "WCHAR_T");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ConFPrintf(stderr, "\nHIBA: A megadott locale ervenytelen (%s)\n\n", text.c_str());
    throw CommandLineRefusal();
  }
  iconv_close(cd);
  setenv("LANG", text.c_str(), 1);
}

bool ParseClientCommandLine(std::map<std::string, std::string>& map, char** argv, int argc,
                            TOptionRow* table, int rows) {
  // These validators live on the stack and belong to the common rows; only those of the caller's
  // table are deleted at the end.
  NotEmptyValidator not_empty_config, not_empty_locale, not_empty_charset;
  RangeValidator level_range(1, 6);
  TOptionRow common[] = {
      {"config", &not_empty_config},
      {"locale", &not_empty_locale},
      {"charset", &not_empty_charset},
      {"nopid", nullptr},
      {"nohome", nullptr},
      {"usehome", nullptr},
      {"stderr", nullptr},
      {"loglevel", &level_range},
      {"teszt2", nullptr},
      {"teszt", nullptr},
  };
  std::map<std::string, ArgumentValidator*> known;
  for (int i = 0; i < rows; ++i)
    if (table[i].Name) known[Lower(table[i].Name)] = table[i].Validator;
  // Written after the program's rows, so a common option wins over a program row of the same name.
  // These names are not passed through Lower and must be in lower case in the table.
  for (const TOptionRow& r : common) known[r.Name] = r.Validator;

  std::string free_text;
  bool locale_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i] ? argv[i] : "";
    // The bracket form counts only as the first argument: "[test]" stores config = test and sets
    // DbExt to ".test". Anywhere else it is free text.
    if (i == 1 && arg.size() >= 2 && arg.front() == '[' && arg.back() == ']') {
      std::string x = arg.substr(1, arg.size() - 2);
      CheckInstanceName(x);
      map["config"] = x;
      std::snprintf(_DbExt, sizeof _DbExt, ".%s", x.c_str());
      DbExt = _DbExt;
      continue;
    }
    // One or two hyphens mean the same. A lone "-" is too short to be an option and goes to the
    // free text.
    if (arg.size() >= 2 && arg[0] == '-') {
      std::string name = (arg.size() > 2 && arg[1] == '-') ? arg.substr(2) : arg.substr(1);
      name = Lower(name);
      // Help ends the parse at once: later arguments are not looked at, and the free text is not
      // stored.
      if (name == "help") return true;
      auto it = known.find(name);
      if (it == known.end() || name.empty()) {
        // Named as typed: "-h" is not shown as "--h", nor "--Foo" as "--foo".
        ConFPrintf(stderr, "\nHIBA: Érvénytelen kapcsoló: '%s'\n\n", arg.c_str());
        throw CommandLineRefusal();
      }
      std::string value;
      // A validator is what marks an option as taking a value. The next argument is then consumed
      // even if it starts with "-"; at the end of the line the value stays empty and Check
      // decides. An option without a validator is a plain switch stored with an empty value.
      if (it->second) {
        if (i + 1 < argc) value = argv[++i] ? argv[i] : "";
      }
      value = Trim(value, " \"");
      if (it->second) {
        std::string message;
        if (!it->second->Check(value, message)) BadValue(name, value, message);
        it->second->Accept(value);
      }
      if (name == "config") CheckInstanceName(value);
      // Both options end up under "locale", so when both are given the later one holds.
      if (name == "locale" || name == "charset") {
        SetLocaleCharset(value);
        name = "locale";
        locale_given = true;
      }
      map[name] = value;
      continue;
    }
    // Words are joined by one space. When only options follow the last word, a space is left at
    // the end, which the trimming below removes.
    free_text += arg;
    if (i + 1 < argc) free_text += ' ';
  }

  CConsoleConverter& conv = CConsoleConverter::get();
  // The converter may already have been built from the old LANG, for instance by an earlier
  // message, so it is given the new value explicitly.
  if (locale_given) {
    const char* lang = std::getenv("LANG");
    conv.SetConsoleCharset(lang ? lang : "");
  }

  // A question quoted whole, such as "who wrote it" with its quotes, loses its first quote here;
  // one quote remains, an odd count, so the closing one goes below.
  size_t first = free_text.find_first_not_of(" \"");
  free_text = first == std::string::npos ? std::string() : free_text.substr(first);
  // One double quote at the end goes only when it has no partner: the one the front trim took away,
  // as in a question quoted whole by a shell that keeps the quotes. A closing quote of a quoted
  // term (SZAVAK="opera") stays.
  if (!free_text.empty() && free_text.back() == '"' &&
      std::count(free_text.begin(), free_text.end(), '"') % 2 == 1)
    free_text.pop_back();
  while (!free_text.empty() && (free_text.back() == ' ' || free_text.back() == '\t'))
    free_text.pop_back();

  // "@file:charset" takes the free text from a file. The name is split at every colon, so the path
  // cannot contain one, and items after the second are ignored. Without a charset the bytes are
  // taken as they are and "@utf8" is not set.
  if (!free_text.empty() && free_text[0] == '@') {
    std::vector<std::string> items;
    SplitString(items, free_text.substr(1), ":");
    std::string file = items.empty() ? std::string() : items[0];
    std::string text;
    try {
      text = LoadTextFile(file, true);
    } catch (const runtime_exception& e) {
      ConFPrintf(stderr, "\nHIBA: A listafájl nem betölthető (%s)\n\n",
                 ErrnoText(int(e.Code())).c_str());
      throw CommandLineRefusal();
    }
    if (items.size() > 1) {
      // Into UTF-8 without transliteration, so that no letter of the file is lost on the way
      // (the console's set may lack it); "@utf8" tells the program the text's set.
      text = IconvConvert("UTF-8", items[1], text.c_str());
      map["@utf8"] = "1";
      // IconvConvert reports failure only as an empty result.
      if (text.empty()) {
        ConFPrintf(stderr, "\nHIBA: A listafájl nem konvertálható '%s' karakterkészlettel\n\n",
                   items[1].c_str());
        throw CommandLineRefusal();
      }
    }
    // The file's text replaces the free text after the trimming above, so its blanks, quotes and
    // line ends reach the validator and the map unchanged.
    map["@"] = text;
    free_text = text;
  }

  // A program row named "" carries the validator of the free text. It runs even when no text was
  // given, which is how a missing mandatory argument is reported.
  auto fr = known.find("");
  if (fr != known.end() && fr->second) {
    std::string message;
    if (!fr->second->Check(free_text, message)) {
      ConFPrintf(stderr, "\nHIBA: Kötelező argumentum érvénytelen (%s)\n\n", message.c_str());
      throw CommandLineRefusal();
    }
    fr->second->Accept(free_text);
  }
  map[""] = free_text;
  // The parser owns the table's validators, so they must come from new. Clearing the pointers
  // keeps the caller from using deleted objects.
  for (int i = 0; i < rows; ++i) {
    delete table[i].Validator;
    table[i].Validator = nullptr;
  }
  return false;
}

void ApplyCommonOptions(TClientContext& ctx, TOptionRow* table, int rows) {
  // ShortName is filled before the instance name is added below: with ConfigBaseName "opac" and
  // --config test, ShortName stays "opac" while ConfigBaseName becomes "opac.test". A second call
  // would add the suffix again.
  if (ctx.ShortName.empty()) ctx.ShortName = ctx.ConfigBaseName;
  if (ctx.DisplayName.empty()) ctx.DisplayName = "Varkona " + ctx.ShortName;
  try {
    ctx.HelpRequested = ParseClientCommandLine(ctx.CommandLineMap, g_argv, g_argc, table, rows);
    if (ctx.HelpRequested) return;
    std::string x = GetParamString(ctx, "config");
    if (HasParam(ctx, "config") && !x.empty()) {
      ctx.GatewayName += "." + x;
      ctx.ConfigBaseName += "." + x;
    }
    if (HasParam(ctx, "nopid")) ctx.Flags &= ~uint32_t(CF_PIDFILE);
    if (ctx.Flags & CF_HOME_ALLOWED) {
      // When both switches are given, nohome wins because it is applied last. Without
      // CF_HOME_ALLOWED neither has an effect.
      if (HasParam(ctx, "usehome")) ctx.Flags &= ~uint32_t(CF_NO_HOME_CONFIG);
      if (HasParam(ctx, "nohome")) ctx.Flags |= CF_NO_HOME_CONFIG;
    }
  } catch (const runtime_exception& e) {
    // A quiet exception has already had its message printed by the parser.
    if (!e.Quiet()) ConFPrintf(stderr, "%s\n", e.what());
    ctx.CommandLineError = true;
  } catch (const std::exception&) {
    ConFPrintf(stderr, "A parancssor feldolgozása sikertelen.\n");
    ctx.CommandLineError = true;
  }
}

// ---- Option stores --------------------------------------------------------------------------

std::string GetParamString(const TClientContext& ctx, const std::string& name) {
  // A missing option and a switch without a value both give an empty string; HasParam tells them
  // apart.
  auto it = ctx.CommandLineMap.find(Lower(name));
  return it == ctx.CommandLineMap.end() ? std::string() : it->second;
}

long GetParamInt(const TClientContext& ctx, const std::string& name) {
  std::string v = GetParamString(ctx, name);
  return v.empty() ? 0 : std::strtol(v.c_str(), nullptr, 10);
}

bool HasParam(const TClientContext& ctx, const std::string& name) {
  return ctx.CommandLineMap.count(Lower(name)) != 0;
}

std::string GetParamStringDef(const TClientContext& ctx, const std::string& name,
                              const std::string& def) {
  // Unlike GetParamString, the functions with a default read the configuration files, not the
  // command line. The default applies only when the key is missing: "logpath=" gives an empty
  // string.
  auto it = ctx.ConfigMap.find(Lower(name));
  return it == ctx.ConfigMap.end() ? def : it->second;
}

long GetParamIntDef(const TClientContext& ctx, const std::string& name, long def) {
  auto it = ctx.ConfigMap.find(Lower(name));
  // Here an empty value also means the default, unlike in GetParamStringDef. "0x10" gives 16, but
  // "010" is read as decimal 10, and text that is no number gives 0.
  if (it == ctx.ConfigMap.end() || it->second.empty()) return def;
  const std::string& v = it->second;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    unsigned x;
    return std::sscanf(v.c_str(), "%x", &x) == 1 ? long(x) : def;
  }
  return std::strtol(v.c_str(), nullptr, 10);
}

long GetParamIntRange(const TClientContext& ctx, const std::string& name, long def, long minimum,
                      long maximum) {
  // The default is clamped too, so it should lie within the range to be returned unchanged.
  long v = GetParamIntDef(ctx, name, def);
  if (v < minimum) v = minimum;
  if (v > maximum) v = maximum;
  return v;
}

// ---- Configuration files --------------------------------------------------------------------

bool LoadConfigFile(std::map<std::string, std::string>& map, const std::string& path) {
  try {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::string line;
    while (std::getline(f, line)) {
      // A comment is recognised only by "#" in the first column, and a line without "=" is skipped
      // silently.
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // Only the first "=" splits the line, so a value may contain more of them. A key that occurs
      // again overwrites the earlier value.
      std::string key = Trim(line.substr(0, eq), " \t");
      std::string value = Trim(line.substr(eq + 1), " \t\r");
      // Quotes are removed after the blanks, so blanks inside them survive: " x " in quotes keeps
      // both spaces.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = Trim(value, "\"");
      // Lower-casing comes before the log line, so that "Password" is masked there as well.
      key = Lower(key);
      map[key] = value;
      CFGLOG(5, "'%s' = '%s'\n", key.c_str(),
             key.find("password") != std::string::npos ? "****" : value.c_str());
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {
// Loads one file that exists; an unreadable one counts as not loaded (one level-1 line).
bool LoadExisting(TClientContext& ctx, const std::string& path) {
  if (access(path.c_str(), R_OK) != 0) {
    CFGLOG(1, "cfg: %s nem olvasható [%s]\n", path.c_str(), ErrnoText(errno).c_str());
    return false;
  }
  // The file is read into a map of its own, so ctx.ConfigMap changes only after a successful load
  // and the password check below concerns this file alone.
  std::map<std::string, std::string> keys;
  if (!LoadConfigFile(keys, path)) {
    CFGLOG(1, "cfg: %s nem olvasható [%s]\n", path.c_str(), ErrnoText(errno).c_str());
    return false;
  }
  struct stat st;
  // Any permission bit of group or others triggers the warning: mode 0640 does (0640 & 077 = 040),
  // 0600 does not. The file is still used.
  if (keys.count("password") && stat(path.c_str(), &st) == 0 && (st.st_mode & 077)) {
    // In the log and on standard error: the person who runs the program must see it.
    CFGLOG(1, "cfg: %s: a jelszót tartalmazó fájlt más is olvashatja\n", path.c_str());
    ConFPrintf(stderr,
               "FIGYELEM: %s: a jelszót tartalmazó fájlt más is olvashatja (chmod 600 %s)\n",
               path.c_str(), path.c_str());
  }
  // Keys of a file loaded later replace earlier ones, so the home file overrides the one in the
  // program directory.
  for (auto& e : keys) ctx.ConfigMap[e.first] = e.second;
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
}  // namespace

bool FindConfigFiles(TClientContext& ctx) {
  char buf[256];
  if (GetExePath(nullptr, buf, sizeof buf) > 0) {
    StripFileName(buf);
    ctx.ProgramDirectory = buf;
    CFGLOG(5, "defdir = %s\n", buf);
  } else {
    ctx.ProgramDirectory = "/usr/share/" + ctx.ShortName;
    CFGLOG(1, "Cannot query /proc/self/exe defaulting to %s [%s]\n", ctx.ProgramDirectory.c_str(),
           ErrnoText(errno).c_str());
  }
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
  bool quiet = (ctx.Flags & CF_QUIET) != 0;
  bool loaded = false;

  std::string file1 = ctx.ProgramDirectory + "/" + ctx.ConfigBaseName + ".cfg";
  if (Exists(file1)) {
    bool ok = LoadExisting(ctx, file1);
    loaded = loaded || ok;
    if (!quiet) CFGLOG(3, "cfg: %s [%s]\n", file1.c_str(), ok ? "betöltve" : "nincs");
  } else if (!quiet) {
    CFGLOG(3, "cfg: %s [%s]\n", file1.c_str(), "nincs");
  }
  // This must stand between the two loads: userconfig can then come only from the program
  // directory's file, and a value of 0 shuts out the home file even when --usehome was given.
  if ((ctx.Flags & CF_HOME_ALLOWED) && GetParamIntDef(ctx, "userconfig", 1) == 0)
    ctx.Flags |= CF_NO_HOME_CONFIG;
  bool home_ok = !home.empty() && (ctx.Flags & CF_HOME_ALLOWED) && !(ctx.Flags & CF_NO_HOME_CONFIG);
  if (home_ok) {
    std::string file2 = home + "/" + ctx.ConfigBaseName + ".cfg";
    bool ok = false;
    if (Exists(file2)) {
      ok = LoadExisting(ctx, file2);
      loaded = loaded || ok;
    }
    if (!quiet) CFGLOG(3, "cfg: %s [%s]\n", file2.c_str(), ok ? "betöltve" : "nincs");
  }
  if (!loaded) {
    CFGLOG(1, "cfg nem található (%s)\n", ctx.ConfigBaseName.c_str());
    return false;
  }
  // The gateway file is only located here, the home directory first. GatewayName changes from a
  // bare name to the full path when a file is found and stays bare otherwise.
  std::string gw;
  if (home_ok && Exists(home + "/" + ctx.GatewayName + ".cfg"))
    gw = home + "/" + ctx.GatewayName + ".cfg";
  else if (Exists(ctx.ProgramDirectory + "/" + ctx.GatewayName + ".cfg"))
    gw = ctx.ProgramDirectory + "/" + ctx.GatewayName + ".cfg";
  if (!gw.empty()) {
    ctx.GatewayName = gw;
    if (!quiet) CFGLOG(3, "cfg: %s [%s]\n", gw.c_str(), "betöltve");
  }
  return true;
}

std::string SetupLogFile(TClientContext& ctx) {
  std::string base = ctx.LogName.empty() ? ctx.ShortName : ctx.LogName;
  // A logfile key is taken as it stands; the instance name is not added to it.
  std::string file = GetParamStringDef(ctx, "logfile", "");
  if (!file.empty()) return file;
  std::string path = GetParamStringDef(ctx, "logpath", "stderr");
  if (path == "stderr") return path;
  // Trailing slashes go first so that the instance name joins the directory name: "/var/log/opac/"
  // with --config test and base "opac" gives "/var/log/opac.test/opac.log".
  if (path.empty()) path = "/var/log/" + ctx.ShortName;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (HasParam(ctx, "config")) {
    path += "." + GetParamString(ctx, "config");
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  return path + "/" + base + ".log";
}

// Needs ApplyCommonOptions to have run, since the instance name and the home flags select the
// files. When no configuration is found it returns false before the log is opened or the login
// set.
bool ReadLogSettings(TClientContext& ctx) {
  // A level given on the command line holds already while the files are read, so that their
  // trace can be seen.
  if (HasParam(ctx, "loglevel")) SetLogLevel(int(GetParamInt(ctx, "loglevel")));
  if (!FindConfigFiles(ctx)) return false;
  std::string dest = SetupLogFile(ctx);
  if (HasParam(ctx, "stderr")) dest = "stderr";
  // The command-line level was checked by its validator during parsing; a level from the files is
  // clamped to 0..5, with 1 as the default.
  int level = HasParam(ctx, "loglevel") ? int(GetParamInt(ctx, "loglevel"))
                                        : int(GetParamIntRange(ctx, "loglevel", 1, 0, 5));
  uint32_t channels = uint32_t(GetParamIntDef(ctx, "logchannels", 0x10100100));
  OpenLogFile(level, dest.c_str(), channels, ctx.LogFlags & ~uint32_t(LOGF_KEEP));
  if (!(ctx.Flags & CF_QUIET)) {
    std::string args;
    for (int i = 0; i < g_argc; ++i) {
      if (i) args += ' ';
      args += g_argv[i] ? g_argv[i] : "";
    }
    CFGLOG(0, "Program: '%s'\n", args.c_str());
    if (dest != "stderr") CFGLOG(0, "Log file: %s\n", dest.c_str());
  }
  if (!(ctx.Flags & CF_NO_CONFIG_LOGIN)) {
    // The configured user and password are read in the console's character set, so a --locale
    // option must have been applied by now.
    CConsoleConverter& conv = CConsoleConverter::get();
    std::string user = GetParamStringDef(ctx, "user", "dbclient");
    std::string password = GetParamStringDef(ctx, "password", "");
    ctx.UserName = UnicodeToVarkona(conv.ConsoleToUnicode(user.c_str()));
    // The password travels as UTF-8 (the bytes the server's hash was made of).
    ctx.Password = UnicodeToUtf8(conv.ConsoleToUnicode(password.c_str()));
  }
  return true;
}
