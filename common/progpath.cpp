// Directories and file paths.
#include "qvpath.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbdesc.h"
#include "qvargs.h"
#include "qvdefs.h"
#include "qvfile.h"

namespace {

constexpr size_t kMaxText = QV_PATH_BUF - 1;
const char kDefDbPath[] = "/var/lib/varkona";
const char kDefLogPath[] = "/var/log/varkona";
const char kDefPidPath[] = "/home/varkona/.varkona";
const char kShareDir[] = "/usr/share/varkona";

char _DbPath[QV_PATH_BUF] = "/var/lib/varkona";
char _LogPath[QV_PATH_BUF] = "/var/log/varkona";
char _PidPath[QV_PATH_BUF] = "/home/varkona/.varkona";
char _ExePath[QV_PATH_BUF] = "";
char _QvmFPath[QV_PATH_BUF] = "";
char _WqmFPath[QV_PATH_BUF] = "";
char _PrintFPath[QV_PATH_BUF] = "";

bool g_pathsDone = false;
bool g_jrnSubDirOff = false;

// Copies s into a QV_PATH_BUF buffer, cut at kMaxText characters.
void Put(char* buf, const std::string& s) {
  size_t n = s.size() < kMaxText ? s.size() : kMaxText;
  std::memmove(buf, s.data(), n);
  buf[n] = 0;
}

// The first directory text that did not fit its buffer (empty: none); see PathTooLong.
std::string g_tooLong;

// Sets a directory variable's buffer to s. A text longer than kMaxText is not cut (a cut path can
// name another directory): the buffer keeps what it held and the text is remembered.
void PutDir(char* buf, const std::string& s) {
  if (s.size() > kMaxText) {
    if (g_tooLong.empty()) g_tooLong = s;
    return;
  }
  Put(buf, s);
}

std::string Concat(std::string path, const char* part) {
  if (!part) return path;
  while (*part == '/' && !path.empty()) ++part;
  if (!*part) return path;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + part;
}

std::string BuildPath(const char* name, unsigned type, const char* spath) {
  unsigned base = type & ~(unsigned)_ftNO_EXT;
  if (!name) name = "";
  const char* ext = base < _ftTYPE_NUM ? FileTypeExt[base] : "";
  std::string full = spath ? spath : (base == ftPID ? PidPath : "");
  // A drive prefix ("c:") is followed by the sub-directory without a '/'.
  if (full.size() >= 2 && full[1] == ':')
    full = full.substr(0, 2) + Concat(full.substr(2), FileSubDir(base));
  else
    full = Concat(full, FileSubDir(base));
  size_t nl = std::strlen(name), el = std::strlen(ext);
  bool addExt = !(type & _ftNO_EXT) && !(nl > el && std::strcmp(name + nl - el, ext) == 0);
  if (base == ftPID) {
    full += '/';
    full += name;
    full += DbExt;
  } else {
    full = Concat(full, name);
  }
  if (base == ftCFG && addExt) full += DbExt;
  if (addExt) full += ext;
  return full;
}

// The first candidate that holds the sub-directory becomes the variable.
void FindDir(const std::string* cands, int n, const char* sub, char* buf, char** var) {
  std::string s = sub;
  for (int i = 0; i < n; ++i) {
    std::string c = cands[i];
    if (GoodXlmDir(&c[0], &s[0], buf, var)) return;
  }
}

}  // namespace

char* DbPath = _DbPath;
char* JournalPath = nullptr;
char* LogPath = _LogPath;
char* PidPath = _PidPath;
char* ExePath = _ExePath;
char* BaseFPath = nullptr;
char* QvmFPath = _QvmFPath;
char* WqmFPath = _WqmFPath;
char* PrintFPath = _PrintFPath;

const char* FileSubDir(unsigned type) {
  type &= ~(unsigned)_ftNO_EXT;
  if (type >= _ftTYPE_NUM) return "";
  if (type == ftJRN && g_jrnSubDirOff) return "";
  return FileTypeSubDir[type];
}

char* PathConcat(char* Path, const char* Part) {
  if (!Path) return Path;
  Put(Path, Concat(Path, Part));
  return Path;
}

char* MakePath(char* full, const char* name, unsigned type, char* spath) {
  if (!full) return full;
  std::string s = BuildPath(name, type, spath);
  if (s.size() > kMaxText) s.clear();  // a cut name would be another file
  Put(full, s);
  return full;
}

char* GetPath(char* full, char* name, unsigned type, char* spath) {
  if (!full) return full;
  if (name && std::strchr(name, '/')) {
    std::string s = name;
    if (s.size() > kMaxText) s.clear();
    Put(full, s);
    return full;
  }
  return MakePath(full, name, type, spath);
}

char* MakeOutsidePath(char* full, const char* name, unsigned type, char* spath) {
  if (!full) return nullptr;
  full[0] = 0;
  if (!IsBareFileName(name)) return nullptr;
  MakePath(full, name, type, spath);
  return full[0] ? full : nullptr;
}

int GoodXlmDir(char* tst, char* dirname, char* _Path, char** Path) {
  if (!tst || !*tst || !_Path) return 0;
  std::string base = std::string(tst) + (dirname ? dirname : "");
  std::string withExt = base + DbExt;
  for (const std::string& c : {withExt, base}) {
    if (c.size() > kMaxText) continue;  // cut, it would name another directory
    if (file_attr(c.c_str(), faDir) == 0) {
      PutDir(_Path, c);
      if (Path) *Path = _Path;
      return 1;
    }
  }
  return 0;
}

void SetProgPath() {
  if (g_pathsDone) return;
  g_pathsDone = true;

  // 1. The directory of the running program.
  std::string argv0;
  if (_dos_argv && _dos_argc > 0 && _dos_argv[0] && std::strchr(_dos_argv[0], '/'))
    argv0 = _dos_argv[0];
  if (argv0.empty()) {
    char buf[RESOLVE_PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) argv0.assign(buf, (size_t)n);
  }
  char resolved[RESOLVE_PATH_MAX];
  if (!argv0.empty() && ResolvePath(argv0.c_str(), resolved) == 0) {
    std::string r = resolved;
    size_t slash = r.rfind('/');
    PutDir(_ExePath,
           slash == std::string::npos ? std::string() : r.substr(0, slash == 0 ? 1 : slash));
    ExePath = _ExePath;
  }

  // 2. The base directory, without a last component "exe" or "exe.200".
  std::string base = BaseFPath ? BaseFPath : ExePath;
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) {
    const char* last = base.c_str() + slash;
    if (!strcasecmp(last, "/exe") || !strcasecmp(last, "/exe.200")) base.erase(slash);
  }

  // 3. Module and print-template directories.
  std::string configured = QvmFPath ? QvmFPath : "";
  const std::string qvm[] = {configured, base, kShareDir};
  FindDir(configured.empty() ? qvm + 1 : qvm, configured.empty() ? 2 : 3, "/qvm", _QvmFPath,
          &QvmFPath);
  const std::string wqm[] = {base, kShareDir};
  FindDir(wqm, 2, "/wqm", _WqmFPath, &WqmFPath);
  FindDir(wqm, 2, "/printer", _PrintFPath, &PrintFPath);

  // 4. The database directory carries the instance extension.
  std::string db = DbPath ? DbPath : kDefDbPath;
  if (DbExt[0]) {
    size_t dot = db.rfind('.');
    bool has = dot != std::string::npos && db.find('/', dot) == std::string::npos &&
               db.compare(dot, std::string::npos, DbExt) == 0;
    if (!has) db += DbExt;
  }
  PutDir(_DbPath, db);
  DbPath = _DbPath;

  // 5. Journal files go to DbPath/ment unless a journal directory is configured.
  if (JournalPath && *JournalPath)
    g_jrnSubDirOff = true;
  else
    JournalPath = DbPath;

  // 6. The log directory of an instance.
  if (DbExt[0]) {
    PutDir(_LogPath, std::string(kDefLogPath) + DbExt);
    LogPath = _LogPath;
  }
}

void SetPathsFromEnvironment() {
  if (const char* e = getenv("VARKONA_LOGPATH"); e && *e) PutDir(LogPath, e);
  if (const char* e = getenv("VARKONA_PIDPATH"); e && *e) PutDir(PidPath, e);
}

const char* PathTooLong() { return g_tooLong.empty() ? nullptr : g_tooLong.c_str(); }

void ResetProgPathForTests() {
  g_pathsDone = false;
  g_tooLong.clear();
  g_jrnSubDirOff = false;
  Put(_DbPath, kDefDbPath);
  Put(_LogPath, kDefLogPath);
  Put(_PidPath, kDefPidPath);
  _ExePath[0] = _QvmFPath[0] = _WqmFPath[0] = _PrintFPath[0] = 0;
  DbPath = _DbPath;
  JournalPath = nullptr;
  LogPath = _LogPath;
  PidPath = _PidPath;
  ExePath = _ExePath;
  BaseFPath = nullptr;
  QvmFPath = _QvmFPath;
  WqmFPath = _WqmFPath;
  PrintFPath = _PrintFPath;
}

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one: the lower ones are open by now.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) close(got);
  }
}
