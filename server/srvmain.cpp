// The server process: options, start-up, shutdown and the fault handler; see srvmain.h.
//
// Start-up runs in a fixed order: printer, arguments and code page, options and directories,
// the start line of the log, compression mode, pid file, fault handler, user table, index
// engine limits, journal sync mode, "tav-ker.cfg", scheduled exit, random seed, communication,
// database, then the main loop. Shutdown: stop receiving, deliver waiting answers (at most 107
// ticks), close the database (not after a consistency failure), close communication (at most 71
// ticks), remove the control socket and the pid file, close the log. No step waits on the clock
// beyond its condition. Standard input's file status
// flags, changed for the loop, are restored on every end after the change.
#include "srvmain.h"
#include "decdigits.h"
#include "idxservice.h"
#include "intreq.h"
#include "lockmgr.h"
#include "proghooks.h"
#include "srvdat.h"
#include "srvfldq.h"
#include "srvmsg.h"
#include "srvprog.h"
#include "srvroute.h"
#include "srvuser.h"

#include "commstat.h"
#include "dbdesc.h"
#include "errans.h"
#include "fab_dbrec.h"
#include "fab_vfreg.h"
#include "journal.h"
#include "labrec.h"
#include "meminfo.h"
#include "mintanum.h"
#include "ndx.h"
#include "qvargs.h"
#include "qvcodepage.h"
#include "qvcprm.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "qvfintent.h"
#include "qvpath.h"
#include "sigcomm.h"
#include "srvcons.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvstat.h"
#include "tcpframe.h"
#include "thfilter.h"
#include "transport.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {
void NothingV() {}
void* RecAlloc(uint16_t size) { return _AllocPacket(size); }
void RecFree(void* p) { _FreePacket(static_cast<PPacket>(p)); }
// The index sets and the hit-set file live beside the data sets.
int IdxOpen() {
  NdxDbDir = DbPath;
  return ServerIdxSetOpen();
}
int IdxFlush() { return ServerIdxSetFlush(); }
int ThOpen() { return ServerThSetOpen(); }

char g_tavkercfg[250] = "tav-ker";
TNetCompression CompressionState = ncModule;

int g_stdinFlags = -1;  // standard input's status flags before the loop; -1: not changed
char g_sockName[250];
bool g_pidMade = false;       // this process wrote PID_NAME (only then does its end remove it)
bool g_tavKerAbsent = false;  // the last LoadTavKerConfig found no file
uint16_t g_flushDelay = 1, g_journalOn = 1, g_openMode = 0;
}  // namespace

int (*ServerIdxSetOpen)() = IdxSetOpen;
int (*ServerIdxSetFlush)() = IdxSetFlush;
int (*ServerIdxSetClose)() = IdxSetClose;
int (*ServerThSetOpen)() = ThSetOpen;
int (*ServerDeleteIndex)(int, int) = it_deleteindex;
void (*InitRegExpHook)() = InitRegExp;  // the record filter's pattern matcher
void (*ShutdownTestHook)() = NothingV;

TDbaseHandle DbHnd;
char* TavKerConfig = nullptr;
char SOCK_NAME[250], PID_NAME[250], DbdescPath[250];
const char* Tout = "1";
const char* MaxPgsStr = "0";
const char* MaxLepStr = "0";
const char* SyncStr = "normal";
const char* CompressionArg = nullptr;
uint16_t NoSync = 0;
uint16_t DisableNotice = 0;
const char* const CompressionStateNames[3] = {"Letiltva", "Engedélyezve", "Modulok"};

namespace {

void InitHandle() {
  DbHnd = TDbaseHandle();
  DbHnd.DbOpenMode = domServerDbOpen;
  DbHnd.DbDescName = "dbdescx";
  DbHnd.InitJournal = InitJournal;
  DbHnd.StartJournal = StartJournal;
  DbHnd.CloseJournal = CloseJournal;
  DbHnd.AbortJournal = _CloseJournal;
  DbHnd.IdxSetOpen = IdxOpen;
  DbHnd.IdxSetFlush = IdxFlush;
  DbHnd.IdxSetClose = X_CloseServerIdx;
  DbHnd.QthOpen = ThOpen;
  DbHnd.IdxsVerChk = IdxsVerChk;
  DbHnd.RecMemAlloc = RecAlloc;
  DbHnd.RecMemFree = RecFree;
}

// The option table. Flags that the program keeps as wider integers go through 16-bit shadows.
TArgTypeDesc* OptionTable() {
  static TArgTypeDesc t[20];
  TArgTypeDesc rows[20] = {
      {atPath, "Tout:", &Tout, 0, 0},
      {atPath, "End:", &EndTime, 0, 0},
      {atPath, "maxpgs:", &MaxPgsStr, 0, 0},
      {atPath, "maxlep:", &MaxLepStr, 0, 0},
      {atPath, "sync:", &SyncStr, 0, 0},
      {atLog, "nosync", &NoSync, 1, 1},
      {atPath, "compression:", &CompressionArg, 0, 0},
      {atLog, "teszt2", &MemInfo.ProgMode, 0x80, 0x80},
      {TArgType(atLog | atMultiArg), "teszt", &MemInfo.ProgMode, 1, 1},
      {atLog, "teszt", &MemInfo.InitProgMode, 1, 1},
      {atLog, "nojournal", &g_journalOn, 0xFFFF, 0},
      {atLog, "flushdelay", &g_flushDelay, 1, 1},
      {atLog, "flush", &g_flushDelay, 0xFFFF, 0},
      {atLog, "logon", &MemInfo.ProgMode, 8, 8},
      {atLog, "nodbcheck", &g_openMode, 0x28C0, 0},
      {atLog, "DisableNotice", &DisableNotice, 1, 1},
      {atPath, "P", &QvmFPath, 0, 0},
      {atPath, "D", &DbPath, 0, 0},
      {atPath, "J", &JournalPath, 0, 0},
      {atEndArgs, nullptr, nullptr, 0, 0},
  };
  memcpy(t, rows, sizeof rows);
  return t;
}

// Whether the process of a pid file still runs as a server (its program has this process's
// program name; a pid reused by another program does not hold the file).
bool ServerProcessRuns(pid_t pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char link[64], exe[QV_PATH_BUF], own[QV_PATH_BUF];
  snprintf(link, sizeof link, "/proc/%ld/exe", long(pid));
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  ssize_t m = readlink("/proc/self/exe", own, sizeof own - 1);
  if (n <= 0 || m <= 0) return true;  // cannot tell: keep it
  exe[n] = own[m] = 0;
  const char* a = strrchr(exe, '/');
  const char* b = strrchr(own, '/');
  return strcmp(a ? a + 1 : exe, b ? b + 1 : own) == 0;
}

// Only the files this process made: a failed second start leaves a running server's alone.
void RemoveFiles() {
  if (g_sockName[0] && ControlSocketMade()) unlink(g_sockName);
}

// A start-up failure's reason: console and log as every message, and standard error too when
// standard output is not a terminal (a server started by a script or a service manager), so
// that the reason reaches whoever started it. text: ISO-8859-2, one line.
void StartFailure(const char* text) {
  PrintErrorF(1, 1, 0, "%s\r\n", text);
  if (!isatty(fileno(stdout))) {
    Cwifprintf(stderr, "dorvik: %s\n", text);
    fflush(stderr);
  }
}

std::string Vformat(const char* fmt, va_list ap) {
  char b[1024];
  vsnprintf(b, sizeof b, fmt, ap);
  return b;
}

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string r = Vformat(fmt, ap);
  va_end(ap);
  return r;
}

// The first file of the database that the open needs and cannot open for reading and writing
// (the description module, a data set, an index set or its postings), with the reason; empty
// when every one is there (the reason is then in the file's contents).
std::string MissingDbFile() {
  auto check = [](const char* path) -> std::string {
    if (!path || !*path) return std::string();
    if (access(path, R_OK | W_OK) == 0) return std::string();
    const char* en = strerrorname_np(errno);
    return Format("%s (%s)", path, en ? en : "?");
  };
  std::string r = check(DbdescPath);
  if (!r.empty() || !DbaseInfo) return r;
  char path[QV_PATH_BUF];
  for (const char* n : DbaseInfo->DsNames) {
    if (!n || !*n || dset_path(path, sizeof path, n)) continue;
    if (!(r = check(path)).empty()) return r;
  }
  for (const char* n : DbaseInfo->IsNames) {
    if (!n || !*n) continue;
    for (unsigned kind : {unsigned(ftINDEXSET), unsigned(ftPOSTING)}) {
      if (!MakeOutsidePath(path, n, kind, DbPath) || !*path) continue;
      if (!(r = check(path)).empty()) return r;
    }
  }
  return r;
}

void RestoreStdin() {
  if (g_stdinFlags >= 0) fcntl(0, F_SETFL, g_stdinFlags);
}

// ---- Signal-safe text for the fault handler ----------------------------------------------------
struct SafeBuf {
  char b[256];
  size_t n = 0;
  void s(const char* t) {
    while (t && *t && n < sizeof b - 1) b[n++] = *t++;
  }
  void u(unsigned v) {
    char d[10];
    const char* end = DecimalDigits(v, d);
    for (const char* p = d; p < end && n < sizeof b - 1; ++p) b[n++] = *p;
  }
  void x4(unsigned v) {
    static const char h[] = "0123456789abcdef";
    for (int i = 12; i >= 0; i -= 4)
      if (n < sizeof b - 1) b[n++] = h[(v >> i) & 0xF];
  }
  void d2(unsigned v) {
    if (v < 10) s("0");
    u(v);
  }
};

void WriteFd(int fd, const char* p, size_t n) {
  while (fd >= 0 && n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= size_t(w);
  }
}

void FaultLine(const SafeBuf& body) {
  SafeBuf l;
  l.s("\r\n");
  l.s(LastTimeText());
  l.s(" [");
  l.d2(ClientNode(ActNode));
  l.s(ActSpec ? ":" : "/");
  l.x4(SavedActualCode);
  l.s("] ");
  l.s(body.b);
  WriteFd(LogFileDescriptor(), l.b, l.n);
  WriteFd(2, l.b, l.n);
}

// The index engine's failed check ends the process as a fault does.
void NdxFault(const char*, int) { sigsegvhandler(SIGSEGV); }

// Hooks of the queues and the transport that lead to this process's printer and tables.
void PrintDebugText(const char* text) { PrintDebugInfo("%s", text); }
// Debug-level lines of the queues (compression envelopes, client nodes): console only, and only
// in debug mode (teszt2).
void PrintDebugModeLine(const char* text) { PrintErrorF(0, 0, -1, "%s\n", text); }
void ServedCodes(uint16_t* act, uint16_t* last) {
  *act = SavedActualCode;
  *last = LastCode;
}
int ServerTestMode() { return (MemInfo.ProgMode & pmTest) ? 1 : 0; }
void NetErrorToStat(uint16_t code) { _NetworkInternalError(code); }
int KeptPacket(int node, PPacket* kept, uint32_t* lastused) {
  if (node < 1 || node >= USER_NODES || !_UserInfoArr[node].UserPck) return 0;
  *kept = _UserInfoArr[node].UserPck;
  *lastused = _UserInfoArr[node].lastused;
  return 1;
}
void CommLog(const char* text) { PrintErrorF(1, 1, 0, "%s", text); }

int ClearLoginIndex(void*) { return ServerDeleteIndex(minta::IF_BELEPETT, 1); }

}  // namespace

// Empties the logged-in users index at start and at a clean stop. No request is being served
// then: the cancel flags the last one left (a request whose connection closed while it ran) and
// its time slice must not make the walk yield, or every entry of the run would stay.
int ClearLoginIndexNow() {
  int keep = __FlushDelay;
  __FlushDelay = 0;
  TPckTimeOver slice = X_PckTimeOver;
  X_PckTimeOver = [] { return 0; };
  int r = NdxTranz(ClearLoginIndex, nullptr);
  X_PckTimeOver = slice;
  __FlushDelay = keep;
  if (r) PrintErrorF(1, 1, 0, "A bejelentkezettek indexe (19) nem ürült ki: %d", r);
  return r;
}

namespace {

// Answers that went out or were dropped so far (the send path's counters).
uint32_t SendsEnded() { return STAT_PCK_A[S_SendL2Info] + STAT_PCK_A[S_SendHupInfo]; }

// Serves the transport while answers are queued and moving, for at most ticks: ends when none is
// left, or when none went out for STOP_STALL_TICKS (a client that never reads holds its answers
// for ever: waiting the whole time for it would hold the stop for everyone). The two waits of a
// stop take STOP_DRAIN_TICKS and STOP_CLOSE_TICKS at most (about 0.33 and 0.17 s), so that a stop
// ends within a second whatever the clients do; answers to clients that read go out in that time.
enum : uint32_t { STOP_STALL_TICKS = 3, STOP_DRAIN_TICKS = 6, STOP_CLOSE_TICKS = 3 };
enum : long { DRAIN_PAUSE_MS = 5 };
void DrainSends(uint32_t ticks, int (*left)()) {
  uint32_t start = TickTime(), moved = start, seen = SendsEnded();
  while (left() && TickDiff(start, TickTime()) <= ticks) {
    process_packet(1);
    if (!left()) break;
    if (SendsEnded() != seen) {
      seen = SendsEnded();
      moved = TickTime();
    } else if (TickDiff(moved, TickTime()) > STOP_STALL_TICKS) {
      break;
    }
    // A short pause, not a sleep until the next signal: when every answer left waits for a client
    // that does not read (its reading held back, so it sends no signal either), the next signal
    // may be the tick, a second away.
    timespec pause{0, DRAIN_PAUSE_MS * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

// ---- Data-service frame (the data service's start, stop and index transaction: srvtranz.cpp)
int X_CloseServerIdx() { return ServerIdxSetClose(); }

// ---- Services read by other units --------------------------------------------------------------
void SetNetworkCompression(TNetCompression mode) {
  CompressionState = mode;
  _NETWORK_COMPRESSION = mode;
}
TNetCompression GetNetworkCompression() { return CompressionState; }

int CheckProgVer(int ver) { return (ver == 9999 || (ver >= 200 && ver <= 299)) ? 1 : 0; }

int LoadTavKerConfig() {
  free(TavKerConfig);
  TavKerConfig = nullptr;
  char path[250];
  GetPath(path, g_tavkercfg, ftCFG, ExePath);
  PrintErrorF(1, 1, 0, "tav-ker.cfg: %s\n", FileNameText(path).c_str());
  FILE* f = fopen(path, "rb");
  g_tavKerAbsent = !f && errno == ENOENT;
  if (!f) return 0;
  int ok = 0;
  if (fseek(f, 0, SEEK_END) == 0) {
    long len = ftell(f);
    if (len > 0 && len <= 4096 && fseek(f, 0, SEEK_SET) == 0) {
      char* buf = static_cast<char*>(malloc(size_t(len) + 1));
      if (buf && fread(buf, 1, size_t(len), f) == size_t(len)) {
        buf[len] = 0;
        TavKerConfig = buf;
        ok = 1;
      } else {
        free(buf);
      }
    }
  }
  fclose(f);
  return ok;
}

void PrintLogHeader(int argc, char** argv) {
  std::string args;
  const char* q = getenv("QVPARAM");
  if (q && *q) args = q;
  for (int i = 1; i < argc; ++i) {
    if (!args.empty()) args += ' ';
    args += argv[i];
  }
  // A whole line: the lines without a time stamp that follow (compression, sync mode) start
  // their own.
  PrintErrorF(2, 1, 0, "dorvik indul: pid %d, paraméterek: %s\n", int(getpid()),
              FileNameText(args).c_str());
}

void InitPidFile() {
  char sock[] = ".qv_vezer.sock";
  GetPath(SOCK_NAME, sock, ftLOG | _ftNO_EXT, LogPath);
  memcpy(g_sockName, SOCK_NAME, sizeof g_sockName);
  char pid[] = "szerver";
  GetPath(PID_NAME, pid, ftPID, PidPath);
  g_pidMade = false;
  int fd = open(PID_NAME, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0 && errno == EEXIST) {
    // Another start's file: kept while its process runs; a dead one's is replaced.
    long other = 0;
    if (FILE* o = fopen(PID_NAME, "r")) {
      if (fscanf(o, "%ld", &other) != 1) other = 0;
      fclose(o);
    }
    if (other > 0 && other != long(getpid()) && ServerProcessRuns(pid_t(other))) {
      PrintErrorF(1, 1, 0, "%s: a %ld. folyamat fut, a pid file marad\n",
                  FileNameText(PID_NAME).c_str(), other);
      PID_NAME[0] = 0;
      return;
    }
    unlink(PID_NAME);
    fd = open(PID_NAME, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  }
  if (fd < 0) {
    PID_NAME[0] = 0;
    return;
  }
  FILE* f = fdopen(fd, "w");
  bool written = false;
  if (f) {
    written = fprintf(f, "%ld\n", long(getpid())) > 0;
    if (fclose(f) != 0) written = false;
  } else {
    close(fd);
  }
  if (!written) {
    // The file this start made is not left behind empty or half written.
    unlink(PID_NAME);
    PID_NAME[0] = 0;
    return;
  }
  g_pidMade = true;
  set_file_group(PID_NAME, VARKONA_GROUP);
  if (chmod(PID_NAME, 0660) != 0) perror("chmod failed");
}

void sigsegvhandler(int signum) {
  int saved = errno;
  if ((MemInfo.ProgMode & (pmTest | pmTest2)) == (pmTest | pmTest2)) CloseVan = 0;
  SafeBuf a;
  a.s("Signal ");
  a.u(unsigned(signum));
  a.s(". Elszallas ");
  a.s(CloseVan ? "lenne" : "");
  a.s("!");
  FaultLine(a);
  SafeBuf b;
  b.s("ActCode: ");
  b.x4(SavedActualCode);
  b.s(", LastCode: ");
  b.x4(LastCode);
  FaultLine(b);
  WriteFd(2, "\n", 1);
  RestoreStdin();
  signal(signum, SIG_DFL);
  raise(signum);
  errno = saved;
}

// Called once the services are in place (tests put their own handler in a group's place).
void (*ServicesInstalledHook)() = nullptr;

int X_InitServer() {
  int r = DbaseOpen(&DbHnd);
  if (r) return r;
  r = X_InitServerDat();
  if (r) {
    DbaseClose(&DbHnd);
    return r;
  }
  InstallSystemService();
  InstallFieldQuery();
  InstallMessageService();
  // A logout releases the node's record locks; a login's key goes into the logged-in users index.
  UnlockUserHook = [](int node, int all) { UnlockUser(uint16_t(node), all); };
  LoginIndexHook = [](int add, const TDref* dref, const char* key) {
    return add_or_del(minta::IF_BELEPETT, reinterpret_cast<const uint8_t*>(dref), key, add);
  };
  // The index service takes group 3 (and serves the browse requests of the hit-set service).
  InstallRoutes(svIndex);
  PrgBrowseServiceHook = X_ServPackIdx;
  PrgSendDbRecHook = SendDbRec;  // the first-record answers of the index and hit-set services
  InstallProgServerHooks();
  if (ServicesInstalledHook) ServicesInstalledHook();
  return 0;
}

int X_CloseServer() {
  X_DestroyAllRequests();
  X_CloseServDat();
  for (int n = 1; n <= MAX_PCK_NODE; ++n) {
    if (_UserInfoArr[n].UserPck) _FreePacket(_UserInfoArr[n].UserPck);
    _UserInfoArr[n].UserPck = nullptr;
  }
  return DbaseClose(&DbHnd);
}

void ReadServerOptions(int argc, char** argv) {
  InitProgArgsFrom(argc, argv);
  InitHandle();
  g_flushDelay = 1;
  g_journalOn = uint16_t(JournalOn);
  g_openMode = uint16_t(DbHnd.DbOpenMode);
  GetArgs(OptionTable());
  __FlushDelay = g_flushDelay;
  JournalOn = g_journalOn;
  DbHnd.DbOpenMode = (DbHnd.DbOpenMode & ~0xFFFF) | g_openMode;
}

std::vector<std::string> UnknownServerOptions() {
  std::vector<std::string> r;
  const int env = ProgArgCount() - _dos_argc;  // QVPARAM's tokens come first, then argv[0]
  for (int i = 0; i < ProgArgCount(); ++i) {
    const char* a = ProgArg(i);
    if (i != env && a && *a) r.push_back(a);
  }
  return r;
}

const char* ServerUsageText() {
  return "Használat: dorvik [kapcsolók]   (a kapcsoló előtt '-' vagy '/'; a QVPARAM környezeti\n"
         "változó is tartalmazhat kapcsolókat, ezeket a parancssor előtt olvassa)\n"
         "  -D<könyvtár>        adatbázis könyvtár\n"
         "  -J<könyvtár>        napló könyvtár\n"
         "  -P<könyvtár>        régi modulok könyvtára\n"
         "  -End:ÓÓ:PP          napi automatikus kilépés ideje (-End:nincs: nincs)\n"
         "  -sync:mindig|normal|sose   napló szinkronizálás (alap: normal)\n"
         "  -nosync             mint -sync:sose\n"
         "  -compression:0|1|2|disabled|enabled|module   hálózati tömörítés (alap: module)\n"
         "  -flush              késleltetett kiírás ki;  -flushdelay: be (alap)\n"
         "  -nojournal          napló nélkül\n"
         "  -nodbcheck          állapot-, verzió- és típusellenőrzés nélküli megnyitás\n"
         "  -maxpgs:N           index lapgyorsító: N lap;  -maxlep:N: keresési ablak\n"
         "  -DisableNotice      értesítések tiltva\n"
         "  -teszt, -teszt2     teszt mód, debug mód;  -logon: csomagnapló\n"
         "  -Tout:N             elfogadva, hatása nincs\n"
         "  --help              ez a szöveg\n"
         "Környezet: VARKONA_LOGPATH (napló és vezérlő socket), VARKONA_PIDPATH (szerver.pid),\n"
         "VARKONA_DATAPATH; a qvcomm.cfg és a tav-ker.cfg a program könyvtárában van.\n";
}

namespace {

int EndOnly(int code) {
  DoneSrvLog();
  if (PID_NAME[0] && g_pidMade) unlink(PID_NAME);
  free(TavKerConfig);
  TavKerConfig = nullptr;
  return code;
}

// Nothing is left to wait for here: CloseComm has waited until the send queue was empty (the
// last answers handed to the kernel, which delivers them after close), so the end is immediate.
int Finish(int code) {
  RemoveFiles();
  FreeProgArgs();
  if (code == pecCritDBErr) PrintErrorF(1, 1, 0, "!!! Kritikus AB hiba !!!");
  char tail[24] = "";
  if (code) snprintf(tail, sizeof tail, " (%d)", code);
  PrintErrorF(1, 1, 0, "Varkona server kilépett%s\r\n", tail);
  RestoreStdin();
  return EndOnly(code);
}

int CloseComm(int code) {
  PrintErrorF(1, 1, 0, "Kommunikáció lezárása ... ");
  bool done = false;
  DrainSends(STOP_CLOSE_TICKS, [] { return __close_communication() ? 1 : 0; });
  done = send_no == 0 && CloseVan;
  if (done) PrintErrorF(1, 0, 0, "OK");
  ShutdownTestHook();
  return Finish(code);
}

}  // namespace

namespace {
bool g_runTimeDamage = false;
}  // namespace

void NoteRunTimeDamage() {
  // The stop keeps the open mark (DbaseClose returns 64), so the next start asks for the repair.
  DbHnd.DamageMet = true;
  if (g_runTimeDamage) return;
  g_runTimeDamage = true;
  PrintErrorF(1, 1, 0, "Sérült adatbázis (110): futás közben sérült lapot talált");
  PrintErrorF(1, 1, 0, "Javítás: sampledb repair %s", DbPath ? FileNameText(DbPath).c_str() : ".");
}

int DorvikMain(int argc, char** argv) {
  outfile = stdout;
  PrintErrorF = MyPrintErrorF;
  SetPrintCodePage();
  if (!setlocale(LC_ALL, "hu_HU.ISO-8859-2")) perror("setlocale");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!strcmp(a, "--help") || !strcasecmp(a, "-help") || !strcmp(a, "-h") || !strcmp(a, "/?")) {
      Cwifprintf(stdout, "%s", ServerUsageText());
      fflush(stdout);
      return pecOk;
    }
  }
  const char* const defaultDb = DbPath;
  ReadServerOptions(argc, argv);
  const bool givenDb = DbPath != defaultDb;  // -D (or QVPARAM) named one
  SetProgPath();
  SetPathsFromEnvironment();
  if (const char* p = PathTooLong()) {
    Cwifprintf(stderr, "dorvik: túl hosszú útvonal (legfeljebb %zu bájt): %s\n", QV_PATH_BUF - 1,
               FileNameText(p).c_str());
    fflush(stderr);
    FreeProgArgs();
    return EndOnly(pecNotEnoughMem);
  }
  InitReadFileDataPath();
  PrintLogHeader(argc, argv);
  if (std::vector<std::string> bad = UnknownServerOptions(); !bad.empty()) {
    std::string list;
    for (const std::string& b : bad) list += (list.empty() ? "'" : ", '") + b + "'";
    PrintErrorF(2, 1, 0, "HIBA: ismeretlen kapcsoló: %s\r\n", list.c_str());
    Cwifprintf(stderr, "dorvik: ismeretlen kapcsoló: %s\n%s", list.c_str(), ServerUsageText());
    fflush(stderr);
    FreeProgArgs();
    return EndOnly(pecNotEnoughMem);
  }
  PrintErrorF(2, 0, 0, "Adatbázis könyvtár: %s%s\n", DbPath ? FileNameText(DbPath).c_str() : ".",
              givenDb ? "" : " (alapértelmezés: nincs -D kapcsoló)");

  // Hooks of the lower units that lead here.
  PrintDebugInfoHook = PrintDebugText;
  PrintDebugLineHook = PrintDebugModeLine;
  ServedCodesHook = ServedCodes;
  TestModeHook = ServerTestMode;
  NetworkErrorHook = NetErrorToStat;
  UserKeptPacketHook = KeptPacket;
  CommLogHook = CommLog;
  NdxFaultHook = NdxFault;
  X_PckTimeOver = ServerPckTimeOver;
  InstallServerControl();

  CompressionState = ncModule;
  if (CompressionArg) {
    const char* c = CompressionArg;
    if (!strcmp(c, "1") || !strcasecmp(c, "enabled"))
      CompressionState = ncEnabled;
    else if (!strcmp(c, "2") || !strcasecmp(c, "module"))
      CompressionState = ncModule;
    else if (!strcmp(c, "0") || !strcasecmp(c, "disabled"))
      CompressionState = ncDisabled;
    else
      PrintErrorF(1, 1, 0, "HIBA: ismeretlen /compression paraméter: %s\n", c);
  }
  SetNetworkCompression(CompressionState);
  PrintErrorF(1, 0, 0, "Hálózati tömörítés: %s\n", CompressionStateNames[CompressionState]);

  InitPidFile();
  signal(SIGSEGV, sigsegvhandler);
  ClearUserTable();
  WANTED_PGS = unsigned(atol(MaxPgsStr));
  WANTED_LEP = unsigned(atol(MaxLepStr));

  int mode = NoSync ? 2 : zfile_parse_syncmode(SyncStr);
  if (mode < 0) {
    StartFailure(Format("HIBA: Rossz szinkronizációs mód: '%s' (mindig, normal vagy sose)", SyncStr)
                     .c_str());
    return EndOnly(pecNotEnoughMem);
  }
  zfile_sync = mode;
  static const char* const kSyncNames[3] = {"Azonnali", "Késleltetett", "Nincs"};
  PrintErrorF(1, 0, 0, "Napló szinkronizálás: %s\n", kSyncNames[mode]);

  if (!LoadTavKerConfig())
    PrintErrorF(1, 0, 0,
                g_tavKerAbsent ? "tav-ker.cfg: nincs (nem kötelező)\n"
                               : "tav-ker.cfg: betoltese sikertelen\n");
  SetRunTick(EndTime);
  srand((3u * TickTime()) / 2u);

  InstallTcpTransport();
  ServerStatInit();
  errno = 0;
  if (_init_communication(nullptr) != 0) {
    // The reason: the parameter file's (line and value), else the socket call's errno (its
    // name: the C library's text would follow the locale's code page).
    int e = errno;
    // The parameter file's message names its path as the system gave it (the console's set).
    std::string why = FileNameText(QvcParamFileError());
    if (why.empty()) {
      const char* en = e ? strerrorname_np(e) : nullptr;
      why = en ? Format("a kommunikáció nem indult (%s)", en) : "a kommunikáció nem indult";
    }
    StartFailure(("IPX/TCPIP: " + why).c_str());
    return Finish(pecSIPXNoInst);
  }
  InitRegExpHook();

  char wqm[] = "dbdescx";
  MakePath(DbdescPath, wqm, ftWQM, WqmFPath);
  DbHnd.DbDescName = DbdescPath;
  PrintErrorF(1, 1, 0, "Adatbázis megnyitás ... ");
  if (X_InitServer() != 0) {
    ProgExitCode = pecDbOpen;
    std::string second;
    const char* reason = "";
    if (DbHnd.OpenError & domDbDescOpen) {
      ProgExitCode = pecDBDESCErr;
      second = "DbDesc betoltes sikertelen (" + FileNameText(DbdescPath) + ")";
    } else if (DbHnd.DbOpenMode != domDbOpen) {
      if (DbHnd.OpenError & domJrnOpen) reason = "Napló megnyitás";
      if (DbHnd.OpenError & 0x21C0) reason = "Sérült, rossz adatbázis";
    }
    // An index set shorter than its header counts (pages cut away) is refused at its open.
    const bool cutIndex = (DbHnd.OpenError & domIdxOpen) && DbHnd.ErrNo == PAGE_NUM_ERR;
    // A data set whose file breaks its format's rules (its head, its tables, damage recorded), or
    // a file whose stamp is not this database's (damaged, or a file of another database: the
    // repair tells the two apart).
    const bool damagedSet =
        (DbHnd.ErrNo >= BAD_HOLE_TBL && DbHnd.ErrNo <= BAD_VFILE) || DbHnd.ErrNo == errDbVersion;
    if (cutIndex || damagedSet) reason = "Sérült, rossz adatbázis";
    PrintErrorF(1, 0, 0, "sikertelen (%d/%x) %s%s", DbHnd.ErrNo, unsigned(DbHnd.OpenError),
                *reason ? "Hiba: " : "", reason);
    if (!second.empty()) PrintErrorF(1, 0, 0, "\n%s", second.c_str());
    std::string missing = MissingDbFile();
    std::string why =
        Format("Adatbázis megnyitás sikertelen (%d/%x): %s", DbHnd.ErrNo, unsigned(DbHnd.OpenError),
               DbPath ? FileNameText(DbPath).c_str() : ".");
    if (!missing.empty())
      why += "; nem nyitható: " + FileNameText(missing);
    else if (ProgExitCode == pecDBDESCErr)  // there, but not a module this program loads
      why += "; a leírás modul nem tölthető be (sérült?): " + FileNameText(DbdescPath);
    if (*reason) why += std::string("; ") + reason;
    if (DbHnd.ErrNo == QVFILE_LOCKERR) why += "; egy másik program (szerver, ostrana) használja";
    StartFailure(why.c_str());
    for (const std::string& n : TakeRecoveryNotes()) PrintErrorF(1, 1, 0, "%s", n.c_str());
    // Left open by a run that did not end cleanly (or its journal has no close record).
    if ((DbHnd.ErrNo == errBadDbase && (DbHnd.OpenError & domDbStateChk)) ||
        DbHnd.ErrNo == errJournNotClosed || cutIndex || damagedSet ||
        DbaseJournalRefused(DbHnd.ErrNo, unsigned(DbHnd.OpenError)))
      PrintErrorF(1, 1, 0, "Javítás: sampledb repair %s",
                  DbPath ? FileNameText(DbPath).c_str() : ".");
    return CloseComm(ProgExitCode);
  }
  PrintErrorF(1, 0, 0, "OK");
  for (const std::string& n : TakeRecoveryNotes()) PrintErrorF(1, 1, 0, "%s", n.c_str());
  // A hit-set file the open refused was set aside whole (its saved sets are lost): the log says so.
  if (!ThOpenInfo.aside.empty())
    PrintErrorF(1, 1, 0, "Damaged hit-set file set aside: %s -> %s",
                FileNameText(ThOpenInfo.path).c_str(), FileNameText(ThOpenInfo.aside).c_str());
  UpdateOthRecords();
  ClearLoginIndexNow();
  if (EndTime && EndTime[0] != 'n') PrintErrorF(1, 1, 0, "Automatikus kilépés: %s", EndTime);
  PrintErrorF(1, 1, 0, "Varkona server működik ...\r\n");
  PrintErrorF(0, 0, 0, "\nVarkona:");
  g_stdinFlags = fcntl(0, F_GETFL);
  if (g_stdinFlags >= 0) fcntl(0, F_SETFL, g_stdinFlags | O_NONBLOCK);

  int code = process_all();
  CloseConsole();

  PckStartClock = 0;
  PrintErrorF(1, 1, 0, "Szerver leállítás indul (%d) ... ", code);
  StopReceiving();
  DrainSends(STOP_DRAIN_TICKS, [] { return PacketWaiting(1); });
  if (SrvWriteCutShort) {
    // A close would write the files over the cut write-out (data-set tables, index pages, the
    // journal's close record, the open mark) and the replay would no longer match them: the
    // database stays open-marked, and the next start finishes the write-out and asks for the
    // repair.
    PrintErrorF(1, 1, 0, "Adatbázis lezárás ... Kihagyva: félbemaradt írás");
    PrintErrorF(1, 1, 0, "Javítás: sampledb repair %s",
                DbPath ? FileNameText(DbPath).c_str() : ".");
  } else if (code != pecCritDBErr) {
    PrintErrorF(1, 1, 0, "Adatbázis lezárás ... ");
    __FlushDelay = 0;
    ClearLoginIndexNow();
    int r = X_CloseServer();
    if (r == 0 || r == 64) {
      PrintErrorF(1, 0, 0, "OK(%d)", r);
      // Damage recorded in a data set or met while serving: the database stays open-marked and
      // the next start asks for the repair.
      if (r == 64)
        PrintErrorF(1, 1, 0, "Javítás: sampledb repair %s",
                    DbPath ? FileNameText(DbPath).c_str() : ".");
    } else {
      // The files did not all reach the disk (a full disk): the database keeps its open mark, so
      // this is no clean stop; the next start needs the repair.
      PrintErrorF(1, 0, 0, "sikertelen(%d)", r);
      PrintErrorF(1, 1, 0, "Javítás: sampledb repair %s",
                  DbPath ? FileNameText(DbPath).c_str() : ".");
      code = pecCritDBErr;
    }
  }
  return CloseComm(code);
}
