// The batch program frame (see batchrt.h for the run states and the break requests).
#include "batchrt.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dbdesc.h"
#include "imperr.h"
#include "qvcodepage.h"
#include "qvdefs.h"
#include "qvpath.h"

// Set by the signal handlers and polled by the program, hence the volatile signal-safe type. Zero
// means no request, values from 100 up mean an unconditional end, and anything between leads to
// the question in BatchAskStop.
volatile sig_atomic_t BreakFlag = 0;
// An interrupt is noted only while this is non-zero; with 0 the handler's OR leaves BreakFlag as
// it was.
volatile sig_atomic_t BreakArmed = 0;
int StopFlag = 0;
uint32_t RecordCount = 0;
// Records counted up to here are left out of the speed shown by BatchProgressText.
uint32_t RecordBaseline = 0;
uint32_t ErrorCount = 0;
uint16_t LastError = 0;
FILE* BatchInput = nullptr;
FILE* BatchConsole = nullptr;
uint16_t BatchHelpFlag = 0;

namespace {
// Null means that no log is open; the log printers test this instead of keeping a separate flag.
FILE* ProgramLog = nullptr;
std::string LogFilePath;
std::string PidFilePath;
struct timeval RunStart = {0, 0};
bool ClockStarted = false;

FILE* Console() { return BatchConsole ? BatchConsole : stdout; }

// The position is the code minus 300, so a new text belongs at the place of its code. The
// assertion after the table checks the number of texts, not their order.
const char* const ErrorTexts[] = {
    ".",  // 300
    "Nincs elég memória",
    "Nincs AB szerkezet leírás",
    "Adatbázis lezárási hiba",
    "LOG file megnyitási hiba",
    "LOG lezárási hiba",
    "Rekord írás hiba",
    "Rekord módosítás hiba",
    "Rossz paraméterzés",
    "T.halmaz megnyitási hiba",
    ".",  // 310
    "Ismeretlen mezőnév",
    "História írási hiba",
    "Rossz leíró file",
    "Rossz sor",
    "Túl hosszú sor",
    "Input file megnyitási hiba",
    "Rossz 'Hivatkozott:' sor",
    "Rossz 'Kodkeszlet:' sor",
    "Rossz 'Cel:' sor",
    "Rossz mező",  // 320
    "Rossz 'Rekord:' sor",
    "Nincs Adatbázis Azonosító",
    "Rossz input file",
    "Nincs rekord az input file-ban",
    "Üres rekord",
    "Rossz rekordazonosító",
    "Rossz kódolt-mező érték",
    "Nem szöveges hosszú mező",
    "Definiálatlan almező hivatkozás",
    "Túl sok azonosító mező (max 10)",  // 330
    "Túl sok azonosito sor (max 22)",
    "Nem adott meg indexelt mezőt",
    "Sok hasonló rekord",
    "Másodszori definíció",
    "Rekord olvasás",
    "Más csere fájlt adott meg",
    "Rekordot nem találom",
    "Üres mező",
    "Rossz rekord méret",
    "Elcsúszott rekord",  // 340
    "Vége az input fájlnak",
    "Túl nagy rekord - átlépve",
    "Óriási rekord - leállás",
    "Rossz 'Teljesmezo:' sor",
    "Ismeretlen dokumentumtípus",
    "Ismeretlen karakterkészlet",
    "Rossz 'Kistersegbe' sor",
    "Nem kisterseges adatbazis!",
    "Rossz tetelhosszak",
    "Nincs MEZOJEL a tetelleiro utan",  // 350
    "Tul hosszu mezo",
    "Egyéb hiba",
    "Nincs ilyen dolgozó-azonosító",
    "Nincs ilyen halmaz",
    "Output file létezik",
    "Output írási hiba",
    ".",  // 357
};
static_assert(sizeof ErrorTexts / sizeof ErrorTexts[0] == 58, "texts of 300-357");

// The printers' texts are ISO-8859-2. A console code page asked for with "/c:" (CWI, 852, UTF-8)
// converts console and log output on the way out; ANSEL has no converter and prints ISO-8859-2.
int VPrint(FILE* f, const char* fmt, va_list ap) {
  if (!f) return 0;
  // The log is written in ISO-8859-2 whatever the console uses, so one log stays in one coding
  // across runs.
  unsigned cp = f == ProgramLog ? unsigned(kkISO2) : BatchOutputCodePage();
  if (cp == kkISO2) return vfprintf(f, fmt, ap);
  va_list ap2;
  // A va_list can be walked once. The copy serves the measuring pass, and the original is left for
  // the real formatting.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n <= 0) return n;
  std::string text(size_t(n), '\0');
  // The size includes the terminating zero, which falls on the string's own terminator.
  vsnprintf(&text[0], size_t(n) + 1, fmt, ap);
  char* conv = ConvertStringMalloc(text.c_str(), kkISO2, cp, CONV_MARK_UNKNOWN);
  // If the conversion fails the unconverted text is printed, so a message is not lost.
  if (!conv) return fputs(text.c_str(), f) < 0 ? -1 : n;
  // The length is that of the converted text, which can differ from n when a character takes more
  // bytes.
  int r = fputs(conv, f) < 0 ? -1 : int(strlen(conv));
  free(conv);
  return r;
}
}  // namespace

int BatchConsolePrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = VPrint(Console(), fmt, ap);
  va_end(ap);
  return n;
}

// Records that a question met the end of the input or a failed read, which a plain 0 from
// BatchAskWord cannot tell from a "no".
bool BatchNoAnswer = false;

unsigned BatchOutputCodePage() {
  // A code page given as a parameter outranks the locale; the environment is read only when none
  // of these values is set.
  switch (CodePagePar) {
    case kkCWI:
    case kk852:
    case kkUTF8: return CodePagePar;
    case kkISO2:
    case kkANSEL: return kkISO2;
    default: break;
  }
  // The locale's character set: the first of LC_ALL, LC_CTYPE and LANG that is set decides.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = getenv(name);
    // An empty variable counts as not set. With LC_ALL=C and LANG=hu_HU.UTF-8 the first decides,
    // and the output is ISO-8859-2.
    if (!v || !*v) continue;
    return strcasestr(v, "UTF-8") || strcasestr(v, "UTF8") ? unsigned(kkUTF8) : unsigned(kkISO2);
  }
  return kkISO2;
}

// Returns static text that must not be freed, or null for a code without a text.
const char* BatchErrorText(unsigned code) {
  if (code == 0) return "Rendben";
  if (code >= 300 && code <= 357) return ErrorTexts[code - 300];
  return nullptr;
}

// Codes without a text, negative ones among them, are shown by number: 299 gives "Hiba:299".
std::string BatchErrorMessage(int code) {
  if (code >= 0)
    if (const char* t = BatchErrorText(unsigned(code))) return t;
  char buf[32];
  snprintf(buf, sizeof buf, "Hiba:%d", code);
  return buf;
}

int BatchErrorLevel(int result) {
  unsigned level = unsigned(result) & 0xFFFF;
  // An exit status has room for one byte, so larger codes are reduced to their high byte: 305 is
  // 0x0131 and becomes 1.
  if (level > 255) level >>= 8;
  if (level == BATCH_USAGE_SHOWN) level = 0;
  return int(level);
}

// ---- Signals and the stop prompt ----------------------------------------------------------------

void OnInterruptSignal(int) { BreakFlag = BreakFlag | BreakArmed; }
// Adding 111 lifts the flag over 100 from any earlier request, so the program ends without a
// question.
void OnTerminateSignal(int) { BreakFlag = BreakFlag + 111; }

void InstallBatchSignals() {
  struct sigaction sa;
  // Clearing the structure leaves SA_RESTART off, so a signal interrupts a waiting read and
  // BatchAskWord can react to it.
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterruptSignal;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnTerminateSignal;
  sigaction(SIGTERM, &sa, nullptr);
  // A closed output pipe thus raises a stop request instead of killing the process on the spot,
  // and the normal closing steps can still run.
  sigaction(SIGPIPE, &sa, nullptr);
}

// The prompt must contain one %s, which receives the expected word.
int BatchAskWord(const char* prompt, const char* word) {
  BatchConsolePrintf(prompt, word);
  // The prompt does not end in a newline, so without the flush it could stay in the buffer while
  // the program waits.
  fflush(Console());
  FILE* in = BatchInput ? BatchInput : stdin;
  char buf[20];
  for (;;) {
    // Clears an end or error state left by an earlier read, so that ferror below speaks of this
    // attempt.
    clearerr(in);
    if (fgets(buf, sizeof buf, in)) break;
    // An interrupted read is asked again, unless the interruption asked the program to end; an
    // input that has ended (or fails) answers "no".
    if (ferror(in) && errno == EINTR && BreakFlag < 100) continue;
    BatchNoAnswer = true;
    return 0;
  }
  size_t n = strlen(word);
  // Compares the beginning without regard to case: for "igen" both "IGEN" and "igenis" count as
  // yes, and an empty line as no.
  return strncasecmp(buf, word, n) == 0 ? 1 : 0;
}

int BatchAskStop(const char* prompt, const char* word) {
  if (BreakFlag == 0) return 0;
  if (BreakFlag >= 100) return 1;
  // Reset before asking, so an interrupt that arrives during the question counts as a new request
  // and a "no" does not bring the same question back.
  BreakFlag = 0;
  StopFlag = BatchAskWord(prompt, word);
  return StopFlag;
}

int BatchCheckBreak() {
  return BatchAskStop("\n  Leállítja a programot (írja be az \"%s\" szót) ? ", "igen");
}

// ---- Printers and the log -----------------------------------------------------------------------

int HostPrintf(const char* fmt, ...) {
  va_list ap, ap2;
  va_start(ap, fmt);
  // Console and log each consume an argument list, so the second one gets a copy made before the
  // first print.
  va_copy(ap2, ap);
  int c = VPrint(Console(), fmt, ap);
  int l = 0;
  if (ProgramLog) {
    l = VPrint(ProgramLog, fmt, ap2);
    // This goes to the console alone; sending it through HostPrintf would run into the failing log
    // again.
    if (l < 0) BatchConsolePrintf("  !! HIBA: log írás\n");
  }
  va_end(ap2);
  va_end(ap);
  return ProgramLog ? l : c;
}

int BatchLogVPrintf(const char* fmt, va_list ap) {
  if (!ProgramLog) return 0;
  int l = VPrint(ProgramLog, fmt, ap);
  if (l < 0) BatchConsolePrintf("  !! HIBA: log írás\n");
  return l;
}

int BatchLogPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int l = BatchLogVPrintf(fmt, ap);
  va_end(ap);
  return l;
}

bool ProgramLogOpen() { return ProgramLog != nullptr; }
const std::string& ProgramLogPath() { return LogFilePath; }

// Zero also covers the cases with nothing to do, a log already open or no name given. One means
// that the file could not be opened.
int OpenProgramLog(const char* name, const char* header) {
  if (ProgramLog || !name || !*name) return 0;
  char full[QV_PATH_BUF];
  // A name with a slash is taken as a path; a bare name is placed in the log directory, so LogPath
  // must be set before.
  if (strchr(name, '/'))
    snprintf(full, sizeof full, "%s", name);
  else
    MakePath(full, name, ftLOG | _ftNO_EXT, LogPath);
  std::string path = full;
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot counts as an extension only after the last slash and with at most four characters behind
  // it: "run.txt" stays, while "./run" and "run.backup" get ".log" added.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      path.size() - dot > 5)
    path += ".log";
  // Append mode keeps the logs of earlier runs, which the starred date line separates.
  FILE* f = path.empty() || !*full ? nullptr : fopen(path.c_str(), "a");
  if (!f) {
    BatchConsolePrintf("  LOG file megnyitási hiba : %s\n", FileNameText(path).c_str());
    return 1;
  }
  // Sets the mode explicitly, so the process's umask does not take away the group's write right.
  fchmod(fileno(f), 0664);
  ProgramLog = f;
  LogFilePath = path;
  std::string date = BatchDateText(true);
  fprintf(f, "\n***** %s **************************************************\n", date.c_str());
  if (ProgArgs && *ProgArgs) fprintf(f, "%s\n", ProgArgs);
  if (const char* q = getenv("QVPARAM")) fprintf(f, "\n    QVPARAM=%s\n\n", q);
  // The header and trailer are the program's own formats; they receive the date text.
  if (header && *header) fprintf(f, header, date.c_str());
  fflush(f);
  return 0;
}

int CloseProgramLog(const char* trailer) {
  if (!ProgramLog) return 0;
  if (trailer && *trailer) fprintf(ProgramLog, trailer, BatchDateText(true).c_str());
  // Closing writes out what is still buffered, so a failure here can mean lost log lines. The
  // pointer is cleared either way, as the stream cannot be used after fclose.
  int r = fclose(ProgramLog);
  ProgramLog = nullptr;
  return r;
}

// ---- Pid file -----------------------------------------------------------------------------------

void WritePidFile(const char* banner) {
  // The name is the banner's first word in lower case, at most 19 characters: "Import 2" gives
  // "import". A banner that is empty or starts with a blank gives no pid file.
  std::string name;
  for (const char* p = banner ? banner : ""; *p && *p != ' ' && name.size() < 19; p++)
    name += (*p >= 'A' && *p <= 'Z') ? char(*p - 'A' + 'a') : *p;
  if (name.empty()) return;
  char full[QV_PATH_BUF];
  MakePath(full, name.c_str(), ftPID, PidPath);
  if (!*full) return;
  FILE* f = fopen(full, "w");
  if (!f) return;
  bool written = fprintf(f, "%ld\n", long(getpid())) > 0;
  // The number may reach the disk only at closing, so the result of fclose counts as much as that
  // of fprintf.
  if (fclose(f) != 0) written = false;
  if (!written) {
    unlink(full);  // an empty or cut pid file is not left behind
    return;
  }
  // Remembered only after a complete write, so RemovePidFile deletes nothing that this run did not
  // create.
  PidFilePath = full;
}

void RemovePidFile() {
  if (!PidFilePath.empty()) unlink(PidFilePath.c_str());
  PidFilePath.clear();
}

// ---- Texts --------------------------------------------------------------------------------------

void BatchStartClock() {
  gettimeofday(&RunStart, nullptr);
  ClockStarted = true;
}

uint32_t BatchElapsedCentis() {
  // The result is at least 1, before the clock starts and after a clock set back too, so it can
  // serve as a divisor.
  if (!ClockStarted) return 1;
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The microsecond part may be negative and corrects the seconds: from 1.9 to 2.1 it is 100 - 80
  // = 20 hundredths.
  int64_t c =
      (int64_t(now.tv_sec) - RunStart.tv_sec) * 100 + (now.tv_usec - RunStart.tv_usec) / 10000;
  return c <= 0 ? 1 : uint32_t(c);
}

std::string BatchProgressText() {
  uint32_t n = RecordCount, m = RecordBaseline;
  // A baseline above the count would wrap the unsigned difference around; this way the speed is
  // shown as 0.
  if (m > n) m = n;
  uint32_t t = BatchElapsedCentis();
  if (t == 0) t = 1;
  char buf[64];
  // With 300 new records in 7500 hundredths this prints 1:15 and 300 * 100 / 7500 = 4 records per
  // second. The product is formed in 64 bits so that it cannot overflow.
  snprintf(buf, sizeof buf, "(%u:%02u, %3u rek/mp) ", t / 6000, (t / 100) % 60,
           unsigned(uint64_t(n - m) * 100 / t));
  return buf;
}

std::string PercentText(uint32_t part, uint32_t whole) {
  if (part == 0 || whole == 0) return std::string();
  // For large totals the whole is divided first: 5000000 of 20000000 gives 5000000 / 200000 = 25.
  // Smaller ones multiply first in 64 bits, which keeps the rounding exact.
  uint64_t p = whole > 10000000 ? part / (whole / 100) : uint64_t(part) * 100 / whole;
  char buf[32];
  snprintf(buf, sizeof buf, "%4d %%", int(p));
  return buf;
}

std::string BatchDateText(bool withTime) {
  time_t now = time(nullptr);
  struct tm t;
  if (!localtime_r(&now, &t)) return std::string();
  char buf[40];
  if (withTime)
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min);
  else
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

// Counts, remembers and prints an error. True tells the caller that there have been more than 1000
// errors.
bool BatchReportError(int code, const char* text, int32_t line) {
  LastError = uint16_t(code);
  char pos[40] = "";
  // The sign of line chooses the meaning: 12 prints " (12.sor)", -5 prints " (5 hiba)", and 0
  // prints nothing.
  if (line > 0)
    snprintf(pos, sizeof pos, " (%ld%s)", long(line), ".sor");
  else if (line < 0)
    snprintf(pos, sizeof pos, " (%ld%s)", -long(line), " hiba");
  const char* t = text ? text : "";
  const char* sep = *t ? " / " : "";
  ErrorCount++;
  // The caller's text is cut to 40 bytes, which keeps the message short.
  HostPrintf("\n!!%4d.HIBA(%d): %s%s%.40s%s  !!  ", int(ErrorCount), code,
             BatchErrorMessage(code).c_str(), sep, t, pos);
  return ErrorCount > 1000;
}

// ---- Arguments and the run ----------------------------------------------------------------------

int ParseProgramArgs(const BatchArgDesc* desc) {
  // Zero lets the run continue and any other value ends it. The program's own options are read
  // first, then its handler judges them.
  int n = GetArgs(desc->Options);
  if (desc->Handler) {
    int r = desc->Handler(n);
    // These two results are passed on without calling Usage; other non-zero results show it.
    if (r == BATCH_USAGE_SHOWN || r == 99) return r;
    if (r != 0) {
      if (desc->Usage) desc->Usage();
      return r;
    }
  }
  if (n == 0 && !BatchHelpFlag) return 0;
  TArgTypeDesc help[] = {
      {atLog, "?", &BatchHelpFlag, 1, 1},
      {atLog, "help", &BatchHelpFlag, 1, 1},
      {atEndArgs, nullptr, nullptr, 0, 0},
  };
  // A second pass, just for the help switches, made when the first call returned a non-zero count
  // or the help flag is already set.
  GetArgs(help);
  if (BatchHelpFlag) {
    if (desc->Usage) desc->Usage();
    return -1;
  }
  return 0;
}

// Runs the program in a fixed order: arguments, paths, pid file, log, check, database, job. A
// failing step skips the later ones, but the closing part at the end runs in every case.
int RunBatchProgram(const BatchRunSpec& spec) {
  int result = 0;
  BatchStartClock();
  if (spec.Banner) BatchConsolePrintf("%s", spec.Banner);
  bool early = false;
  if (spec.Args) {
    int r = ParseProgramArgs(spec.Args);
    // Only the low 16 bits decide, as in BatchErrorLevel, so a result that would end as 0 there
    // does not stop the run.
    if (r & 0xFFFF) {
      result = r;
      early = true;
    }
  }
  if (!early) {
    if (spec.AfterArgs) spec.AfterArgs();
    InstallBatchSignals();
    SetProgPath();
    // The paths must be known before the pid file and the log are created, since both are placed
    // by them.
    SetPathsFromEnvironment();
  }
  if (!early && PathTooLong()) {
    BatchConsolePrintf("  Túl hosszú útvonal (legfeljebb %zu bájt): %s\n", QV_PATH_BUF - 1,
                       FileNameText(PathTooLong()).c_str());
    result = -1;  // a usage error
    early = true;
  }
  if (!early) {
    WritePidFile(spec.Banner);
    bool logOk = true;
    if (spec.LogName && OpenProgramLog(spec.LogName->c_str(), spec.LogHeader) != 0) {
      result = IMP_ERR_LOG_OPEN;
      logOk = false;
    }
    if (logOk) {
      int pre = spec.PreCheck ? spec.PreCheck() & 0xFFFF : 0;
      if (pre) {
        result = pre;
      } else {
        int open = spec.OpenDb ? spec.OpenDb() : 0;
        if (open) {
          // CloseDb is called after a failed opening too, so it must cope with a database that is
          // only partly open. The opening error remains the result.
          if (spec.CloseDb) spec.CloseDb();
          result = open;
        } else {
          int job = spec.Job ? spec.Job() & 0xFFFF : 0;
          int close = spec.CloseDb ? spec.CloseDb() : 0;
          // The job's error outranks a closing error, which shows only when the job itself
          // succeeded.
          result = job ? job : close;
        }
      }
      // A failure in closing the log is reported only if nothing went wrong before, so it cannot
      // hide the first error.
      if (CloseProgramLog(spec.LogTrailer) != 0 && result == 0) result = IMP_ERR_LOG_CLOSE;
    }
  }
  FreeProgArgs();
  int level = BatchErrorLevel(result);
  if (level != 0)
    fprintf(Console(), "\n  ErrorLevel: %u (%04x)\n", unsigned(level), unsigned(level));
  fflush(Console());
  // Without a pid file this does nothing, so the early exits can pass through here as well.
  RemovePidFile();
  return level;
}

// Puts the globals back to their starting values so that several runs fit into one process. The
// log is closed without a trailer, and the pid path is forgotten without deleting the file.
void BatchResetForTests() {
  BreakFlag = 0;
  BreakArmed = 0;
  StopFlag = 0;
  RecordCount = RecordBaseline = ErrorCount = 0;
  LastError = 0;
  BatchInput = nullptr;
  BatchConsole = nullptr;
  BatchHelpFlag = 0;
  BatchNoAnswer = false;
  if (ProgramLog) fclose(ProgramLog);
  ProgramLog = nullptr;
  LogFilePath.clear();
  PidFilePath.clear();
  ClockStarted = false;
}
