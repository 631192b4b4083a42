// The server's message printer and log file; see srvlog.h.
#include "srvlog.h"

#include "meminfo.h"
#include "qvcodepage.h"
#include "qvdefs.h"
#include "qvfile.h"
#include "qvpath.h"
#include "srvloop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Formats server messages and sends them to the console, to an append-only log file or to both,
// and keeps recent log text in memory. Callers go through the PrintErrorF pointer; its default
// target filters by program mode, adds an optional time and request stamp, and hands each piece to
// the console and to LogPrintf. LogPrintf opens the file on first use and adds to the memory tail
// before writing to disk. All state is in globals and static buffers with no locking, so one
// thread at a time must print.
TPrintErrorF PrintErrorF = MyPrintErrorF;
FILE* outfile = nullptr;
int ControlConsole = 0;
char LOGFILE[250];
// Holds the descriptor plus one, so descriptor 3 is stored as 4. 0 means not opened yet, and -1
// means the open failed and is not tried again until LogProc(0).
int logfile = 0;
char LogBuffer[LOG_TAIL + 2];
int LogOffset = 0;

namespace {

char g_hanyora[40];
char g_lasttime[40];  // written whole before it is used; read by the fault handler
bool g_logOpenReported = false;
int g_debugNesting = 0;

FILE* Console() { return outfile ? outfile : stdout; }

int WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

}  // namespace

// Returns a static buffer that the next call overwrites. 5 March, 9:07:02 gives "03.05  9:07:02";
// a nonzero cr puts a line break in front.
char* HanyOra(int cr) {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char body[32];
  snprintf(body, sizeof body, "%02u.%02u %2u:%02u:%02u", unsigned(lt.tm_mon + 1),
           unsigned(lt.tm_mday), unsigned(lt.tm_hour), unsigned(lt.tm_min), unsigned(lt.tm_sec));
  memcpy(g_lasttime, body, sizeof body);
  snprintf(g_hanyora, sizeof g_hanyora, "%s%s", cr ? "\r\n" : "", body);
  return g_hanyora;
}

// Reads no clock: it gives the time of the last HanyOra call, so the fault handler can use it
// without calling localtime_r.
const char* LastTimeText() { return g_lasttime; }

void mygettime(int* ora, int* perc, int* sec) {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  if (ora) *ora = lt.tm_hour;
  if (perc) *perc = lt.tm_min;
  if (sec) *sec = lt.tm_sec;
}

void AddToLogBuffer(const char* str, int len) {
  if (len <= 0) return;
  // A text longer than the whole tail replaces it, and only its first LOG_TAIL bytes are kept.
  if (len > LOG_TAIL) {
    LogOffset = 0;
    len = LOG_TAIL;
  }
  // Drops whole lines from the front until the text fits: "ab\ncd\n" has cut 3 and leaves "cd\n"
  // with LogOffset 3. Without a newline the whole tail goes.
  while (LogOffset + len > LOG_TAIL) {
    char* nl = static_cast<char*>(memchr(LogBuffer, '\n', size_t(LogOffset)));
    if (!nl) {
      LogOffset = 0;
      break;
    }
    int cut = int(nl - LogBuffer) + 1;
    memmove(LogBuffer, LogBuffer + cut, size_t(LogOffset - cut));
    LogOffset -= cut;
  }
  memcpy(LogBuffer + LogOffset, str, size_t(len));
  LogOffset += len;
  LogBuffer[LogOffset] = 0;
}

int LogProc(int logopen) {
  if (!logopen) {
    if (logfile > 0) close(logfile - 1);
    logfile = 0;
    return 1;
  }
  if (logfile > 0) return 1;
  if (logfile < 0) return 0;
  if (!LOGFILE[0]) {
    char name[] = "dorvik.log";
    GetPath(LOGFILE, name, ftLOG | _ftNO_EXT, LogPath);
  }
  int fd = open(LOGFILE, O_WRONLY | O_APPEND | O_CLOEXEC);
  // Creates the file only when the plain open failed; O_EXCL makes this fail if the name exists
  // after all.
  if (fd < 0) fd = open(LOGFILE, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (fd < 0) {
    int e = errno;
    logfile = -1;
    if (!g_logOpenReported) {
      g_logOpenReported = true;
      Cwifprintf(Console(), "Logfile nyitas hiba %d: %.80s,", e, FileNameText(LOGFILE).c_str());
      fflush(Console());
    }
    return 0;
  }
  lseek(fd, 0, SEEK_END);
  set_file_group(LOGFILE, VARKONA_GROUP);
  fchmod(fd, 0664);
  logfile = fd + 1;
  return 1;
}

int LogFileDescriptor() { return logfile > 0 ? logfile - 1 : -1; }

static int VLogPrintf(const char* fmt, va_list ap) {
  if (logfile <= 0 && !LogProc(1)) return 0;
  char sor[1026];
  va_list cp;
  va_copy(cp, ap);
  int n = vsnprintf(sor, 1024, fmt, cp);
  va_end(cp);
  if (n < 0) {
    perror("LogPrintf");
    return 0;
  }
  // vsnprintf returns the full length even when it cuts the text, so n may exceed what sor holds;
  // n = 1500 gives kept = 1023.
  int kept = n > 1023 ? 1023 : n;
  if (kept > 0) AddToLogBuffer(sor, kept);
  if (n > 512) {
    Cwifprintf(Console(), "Log hosszu: %d, %.60s...\n", n, sor);
    fflush(Console());
  }
  char* conv = PrintCodePage != kkISO2 && kept > 0
                   ? ConvertStringMalloc(sor, kkISO2, PrintCodePage, 0)
                   : nullptr;
  // The tail keeps the text as formatted; only the file gets the converted copy. Without a
  // conversion the original bytes are written.
  if (conv) {
    WriteAll(logfile - 1, conv, strlen(conv));
    free(conv);
  } else {
    WriteAll(logfile - 1, sor, size_t(kept));
  }
  return n;
}

int LogPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = VLogPrintf(fmt, ap);
  va_end(ap);
  return n;
}

namespace {

void Emit(int log, const char* text) {
  if (log != 2) Cwifprintf(Console(), "%s", text);
  if (log != 0) LogPrintf("%s", text);
}

}  // namespace

// log 0 is console only, 1 both, 2 file only. teszt -1 needs pmTest2 and a positive teszt needs
// pmTest; a message filtered out returns 0.
int MyPrintErrorF(int log, int ora, int teszt, const char* form, ...) {
  if (log > 2 || teszt > 10) {
    log = 1;
    teszt = 0;
  }
  // With no terminal and no ControlConsole, a message meant for both goes to the file only; log 0
  // still reaches the console.
  if (log == 1 && !ControlConsole && !isatty(fileno(Console()))) log = 2;
  if (teszt == -1 && !(MemInfo.ProgMode & pmTest2)) return 0;
  if (teszt > 0 && !(MemInfo.ProgMode & pmTest)) return 0;
  if (ora) {
    char pre[80];
    snprintf(pre, sizeof pre, "%s [%02hu%c%04hx] ", HanyOra(1), ClientNode(ActNode),
             ActSpec ? ':' : '/', uint16_t(SavedActualCode));
    Emit(log, pre);
  }
  char msg[1024];
  va_list ap;
  va_start(ap, form);
  vsnprintf(msg, sizeof msg, form, ap);
  va_end(ap);
  Emit(log, msg);
  if (log != 2) fflush(Console());
  fflush(stdout);
  return 1;
}

void PrintDebugInfo(const char* str, ...) {
  // A call made while another is still printing is dropped, which stops recursion through
  // PrintErrorF.
  if (g_debugNesting) return;
  ++g_debugNesting;
  char buf[1024];
  va_list ap;
  va_start(ap, str);
  vsnprintf(buf, sizeof buf, str, ap);
  va_end(ap);
  PrintErrorF(1, 1, 0, "%s", buf);
  --g_debugNesting;
}

// The caller must free the returned copy; a tail that is empty or only blanks gives "UresLog".
char* GetSrvLogText() {
  const char* p = LogBuffer;
  while (*p == ' ' || *p == '\n' || *p == '\r') ++p;
  return strdup(*p ? p : "UresLog");
}

// Sets logfile back to 0, so a later logged message would open the file again.
void DoneSrvLog() { LogProc(0); }

void ResetServerLogForTests() {
  LogProc(0);
  LOGFILE[0] = 0;
  g_logOpenReported = false;
  LogOffset = 0;
  LogBuffer[0] = 0;
  outfile = nullptr;
  ControlConsole = 0;
  PrintErrorF = MyPrintErrorF;
}
