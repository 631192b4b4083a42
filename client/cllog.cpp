// The client log writer (cllog.h).
//
// Line road: UnitLog (level test) -> LogWrite (level and channel filter, time stamp, tag, message
// in ISO-8859-2, converted to the console code set) -> pending text (before set-up or with
// LOGF_KEEP) or the log file; important lines echoed to the console. One mutex guards the pending
// text, the mode switch and the stream writes, so every line is written whole.
#include "cllog.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "clconsole.h"
#include "qvunicode.h"

namespace {

const uint32_t kDefaultChannels = 0x10100100u;
const size_t kLineMax = 1024;

std::atomic<int> g_level{3};
std::atomic<int> g_saved_level{3};
std::atomic<uint32_t> g_channels{0xFFFFFFFFu};
std::atomic<uint32_t> g_logflags{0};

std::mutex& Lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Guarded by Lock().
FILE* g_file = stderr;
std::string g_pending;
bool g_direct = false;
ILogConsole* g_console = nullptr;
TLogSink g_sink = nullptr;
void* g_sink_user = nullptr;

// ISO-8859-2 text in the console code set; the bytes as they are when no converter can be had.
std::string ToConsole(const std::string& iso) {
  try {
    std::wstring w = IsoToUnicode(iso);
    return CConsoleConverter::get().UnicodeToConsole(w.c_str(), int(w.size()));
  } catch (...) {
    return iso;
  }
}

void WriteEcho(const std::string& line) {
  if (g_console) {
    g_console->Print(line.c_str());
    g_console->Flush();
  } else {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

bool CheckLogLevel(uint32_t flags) { return g_level.load() >= LogLevelOf(flags); }

int SetLogLevel(int level) {
  if (level == 0) level = g_saved_level.load();
  if (level > 6) level = 6;
  if (level < 0) level = 0;
  g_level.store(level);
  return level;
}

int GetLogLevel() { return g_level.load(); }
void SetLogChannels(uint32_t mask) { g_channels.store(mask); }
uint32_t GetLogChannels() { return g_channels.load(); }

void SetLogSink(TLogSink sink, void* user) {
  std::lock_guard<std::mutex> l(Lock());
  g_sink = sink;
  g_sink_user = user;
}

void SetLogConsole(ILogConsole* sink) {
  std::lock_guard<std::mutex> l(Lock());
  g_console = sink;
}

void LogWrite(uint32_t flags, const char* tag, const char* format, va_list ap) {
  int level = LogLevelOf(flags);
  if (level > 1 && (g_level.load() < level || (flags & g_channels.load()) == 0)) return;
  char msg[kLineMax];
  va_list cp;
  va_copy(cp, ap);
  int n = std::vsnprintf(msg, sizeof msg, format, cp);
  va_end(cp);
  if (n < 0) return;
  std::string text(msg, size_t(n) < sizeof msg ? size_t(n) : sizeof msg - 1);
  {
    std::lock_guard<std::mutex> l(Lock());
    if (g_sink) {
      std::string t = text;
      while (!t.empty() && t.back() == '\n') t.pop_back();
      g_sink(flags, tag ? tag : "", t, g_sink_user);
      return;
    }
  }
  std::string line;
  uint32_t lf = g_logflags.load();
  if (!(lf & LOGF_NO_TIME) && !(flags & LOGM_NO_TIME)) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char ts[32];
    std::snprintf(ts, sizeof ts, "[%02d-%02d %02d:%02d:%02d] ", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    line = ts;
  }
  if (g_level.load() > 4 && !(flags & LOGM_NO_TAG) && tag && *tag) {
    line += tag;
    line += ": ";
  }
  line += text;
  if (line.size() > kLineMax - 1) line.resize(kLineMax - 1);
  line = ToConsole(line);

  std::lock_guard<std::mutex> l(Lock());
  if (g_direct)
    std::fputs(line.c_str(), g_file);
  else
    g_pending += line;
  if (((lf & LOGF_ECHO) || (flags & LOGM_ECHO)) && !(flags & LOGM_NO_ECHO) && level <= 1 &&
      g_file != stderr)
    WriteEcho(line);
  std::fflush(g_file);
}

void UnitLog(uint32_t channel, const char* tag, uint32_t flags, const char* format, ...) {
  flags = (flags & 0x040440FFu) | channel;
  if (!CheckLogLevel(flags)) return;
  va_list ap;
  va_start(ap, format);
  LogWrite(flags, tag, format, ap);
  va_end(ap);
}

int GroupIdByName(const char* name) {
  if (!name) return -1;
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf;
  try {
    buf.resize(size_t(size));
  } catch (...) {
    return -1;
  }
  struct group g, *res = nullptr;
  int err = getgrnam_r(name, &g, buf.data(), buf.size(), &res);
  if (err) {
    errno = err;
    std::perror("getgrnam_r");
    return -1;
  }
  return res ? int(res->gr_gid) : -1;
}

static void FlushPendingLocked() {
  if (g_pending.empty()) return;
  if ((g_logflags.load() & LOGF_ECHO) && g_file != stderr) std::fputs(g_pending.c_str(), stderr);
  std::fputs(g_pending.c_str(), g_file);
  std::fflush(g_file);
  g_pending.clear();
}

void OpenLogFile(int level, const char* path, uint32_t channels, uint32_t logflags) {
  if (level > 6) level = 6;
  if (level < 0) level = 0;
  g_level.store(level);
  g_saved_level.store(level);
  g_logflags.store(logflags);
  FILE* opened = nullptr;
  bool use_stderr = (logflags & LOGF_STDERR) != 0;
  if (!use_stderr && path && std::string(path) != "stderr") {
    // The run that makes the file gives it the group and the mode 0660 (whatever the umask);
    // later runs append to it as it is, with the group and mode its owner gave it (the group's
    // look-up loads the name service's modules, half a millisecond of every start).
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0660);
    const bool made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(path, flags | O_CREAT, 0660);
    if (fd >= 0) {
      opened = fdopen(fd, "a");
      if (!opened) {
        int e = errno;
        close(fd);
        if (made) unlink(path);  // the empty file this run made is not left behind
        errno = e;
      }
    }
    if (!opened) {
      ConFPrintf(stderr,
                 "A '%s' log file megnyitása sikertelen, a program az stderr-re naplóz a "
                 "továbbiakban (%d).\n",
                 path, errno);
      use_stderr = true;
    } else {
      int gid = made ? GroupIdByName("varkona") : -1;
      if (gid > 0 && fchown(fileno(opened), uid_t(-1), gid_t(gid)) != 0) {
        // The file keeps its group.
      }
      if (made) fchmod(fileno(opened), 0660);
    }
  }
  g_channels.store(channels ? (channels | 0x100u) : kDefaultChannels);
  std::lock_guard<std::mutex> l(Lock());
  if (opened || use_stderr) {
    if (g_file != stderr) std::fclose(g_file);
    g_file = opened ? opened : stderr;
  }
  if (!(logflags & LOGF_KEEP)) g_direct = true;
  FlushPendingLocked();
}

bool LogIsStderr() {
  std::lock_guard<std::mutex> l(Lock());
  return g_file == stderr && !g_sink;
}

void FlushPendingLog() {
  std::lock_guard<std::mutex> l(Lock());
  FlushPendingLocked();
}

void CloseLogFile() {
  std::lock_guard<std::mutex> l(Lock());
  if (g_file == stderr) return;
  std::fflush(g_file);
  struct stat st;
  if (fstat(fileno(g_file), &st) == 0 && st.st_size > 0) std::fputs("\n", g_file);
  FlushPendingLocked();
  std::fclose(g_file);
  g_file = stderr;
}

std::string PendingLogText() {
  std::lock_guard<std::mutex> l(Lock());
  return g_pending;
}

void ResetLog() {
  std::lock_guard<std::mutex> l(Lock());
  if (g_file != stderr) std::fclose(g_file);
  g_file = stderr;
  g_pending.clear();
  g_direct = false;
  g_console = nullptr;
  g_level.store(3);
  g_saved_level.store(3);
  g_channels.store(0xFFFFFFFFu);
  g_logflags.store(0);
}
