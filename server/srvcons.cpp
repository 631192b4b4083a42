// The console keys and the control socket; see srvcons.h.
#include "srvcons.h"

#include "lockmgr.h"
#include "meminfo.h"
#include "ndx.h"
#include "pckqueue.h"
#include "qvcodepage.h"
#include "qvdate.h"
#include "qvfile.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvmain.h"
#include "srvmod.h"
#include "srvquit.h"
#include "srvstat.h"
#include "srvtrace.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns single keys, typed at the terminal or sent as text over a Unix socket, into server
// commands. InstallConsole hooks ConsoleStep in as process_key; each step takes at most one key
// from readkey and either advances the kilepes dialogue or passes the key to ablak_key. readkey
// also opens the socket, accepts a connection, collects its text and closes it, a little on each
// call and without waiting on the socket. While a connection is served, outfile points at it so
// that replies go back to the sender; BackToTerminal returns output to stdout.
int sock = -1;
int msg = -1;
FILE* msgfile = nullptr;
uint32_t KillUser = 0;
int NewLog = 0;

namespace {

// Holds at most CONTROL_TEXT_MAX bytes plus the zero that Collect writes after each one.
char buff[CONTROL_TEXT_MAX + 2];
unsigned textLen = 0;   // bytes of the command text collected
unsigned keyIndex = 0;  // next key to hand out
bool textDone = false;  // the text has ended; keys are handed out
int msgvege = 0;        // turns since the text was used up; 0: not closing
uint32_t acceptTick = 0;

int ReadTerminal(char* c) { return int(read(0, c, 1)); }

void BackToTerminal() {
  outfile = stdout;
  ControlConsole = 0;
}

// Output must leave msgfile before the stream is closed, or outfile would point at a dead FILE.
// fclose also closes msg, so the descriptor is closed directly only when fdopen had failed. Safe
// to call with no connection open.
void CloseConnection() {
  if (outfile == msgfile && msgfile) BackToTerminal();
  if (msgfile) {
    fclose(msgfile);
  } else if (msg >= 0) {
    close(msg);
  }
  msgfile = nullptr;
  msg = -1;
  textLen = keyIndex = 0;
  textDone = false;
  msgvege = 0;
}

// Collects the command text without blocking: it ends at a '\n', at 40 bytes, when the peer ends
// its sending, or 18 ticks after the accept.
void Collect() {
  // With nothing to read yet, the loop leaves textDone false and the next readkey call resumes
  // here; an interrupted read is simply repeated. Text received before end of input or a read
  // error is still handed out as keys.
  while (!textDone) {
    char c;
    ssize_t n = read(msg, &c, 1);
    if (n == 1) {
      if (c == '\n') {
        textDone = true;
        break;
      }
      buff[textLen++] = c;
      buff[textLen] = 0;
      if (textLen >= CONTROL_TEXT_MAX) textDone = true;
      continue;
    }
    if (n == 0) {
      textDone = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (TickDiff(acceptTick, ServerTickHook()) >= CONTROL_COLLECT_TICKS) textDone = true;
      break;
    } else if (errno != EINTR) {
      perror("reading stream message");
      textDone = true;
    }
  }
}

// Prints each line with its own newline: "a\nb" and "a\nb\n" both give two lines, while an empty
// line in the middle is kept.
void Lines(int log, const std::string& text) {
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    PrintErrorF(log, 0, 0, "%s\n", text.substr(p, e - p).c_str());
    p = e + 1;
  }
}

}  // namespace

void ListHitSets() {
  IDATASET* s = nullptr;
  if (TH_FILE_ID < 0 || prepare_set_ptr(TH_FILE_ID, -1, &s) != 0 || !s) return;
  PrintErrorF(0, 0, 0, "%s", "Találati halmazok listája:\n");
  // The walk positions itself on a local copy of the index structure, not on s->ndx itself, and
  // ends at the first nonzero return.
  INDEXFILE super = s->ndx;
  clearkey(&super);
  char key[NDX_MAX_KEYPART + 8];
  uint8_t d[NDX_MAX_DATA];
  while (nextprev_exp(&super, d, nullptr, key, 0, 1) == 0) {
    NDX_FHD h;
    ndx_super_data_get(d, &h);
    // Signed header fields print as the unsigned value of their promoted int (-1: 4294967295).
    PrintErrorF(0, 0, 0,
                "TH%u user:%u status:%u noofrefs:%lu ktype:0x%04x dtype:0x%04x rtbl:%u ctbl:%u "
                "flista:0x%04x wr_flag:%u\n",
                unsigned(int(h.azon)), unsigned(h.user), unsigned(h.status),
                static_cast<unsigned long>(h.noofrefs), unsigned(h.ktype), unsigned(h.dtype),
                unsigned(int(h.rtbl_no)), unsigned(int(h.ctbl_no)), unsigned(h.flista),
                unsigned(h.wr_flag));
  }
}

int (*TerminalReadHook)(char* c) = ReadTerminal;
void (*ListHitSetsHook)() = ListHitSets;
void (*DumpAllLocksHook)(int) = DumpAllLocks;

int SerCommToggleDump() {
  NewLog = !NewLog;
  return NewLog;
}

namespace {

// Set once sockopen has bound the name, even if listen then fails; CloseConsole leaves it set.
bool g_sockMade = false;

// Whether a process listens on the Unix socket at path (a connection is accepted or queued).
bool SocketAnswers(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t len = strlen(path);
  // The path must fit together with its closing zero, since len + 1 bytes are copied.
  if (len == 0 || len >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path, len + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // EAGAIN means the listener's queue is full, so a server is still there. A refused connection or
  // a missing file counts as not live. errno is read before close can change it.
  bool live = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  close(s);
  return live;
}

}  // namespace

bool ControlSocketMade() { return g_sockMade; }

// Returns a bound, non-blocking socket that does not listen yet, or -1 with the descriptor closed.
// Non-blocking mode lets accept4 in readkey return at once when nobody is waiting.
int sockopen(const char* name) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    perror("opening stream socket");
    return -1;
  }
  int fl = fcntl(s, F_GETFL);
  if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) {
    close(s);
    return -1;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t len = strlen(name);
  if (len == 0 || len >= sizeof a.sun_path) {
    close(s);
    return -1;
  }
  memcpy(a.sun_path, name, len + 1);
  // bind creates the socket file under the umask: 0777 without 0117 gives 0660, so others have no
  // access even before the chmod below. The umask is process-wide, hence restored at once.
  mode_t old = umask(0117);
  int r = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  umask(old);
  if (r < 0) {
    char t[32];
    snprintf(t, sizeof t, "Bind (%d)", s);
    perror(t);
    close(s);
    return -1;
  }
  PrintErrorF(0, 0, 0, "Socket neve %s\n", FileNameText(name).c_str());
  set_file_group(name, VARKONA_GROUP);
  if (chmod(name, 0660) < 0) perror("chmod failed");
  return s;
}

// Returns one key, or 0 when there is none. The terminal comes first, and control characters such
// as its newline are skipped; a terminal key also takes output back from an open connection.
int readkey() {
  if (DebugOptions & 2) return 0;
  char c = 0;
  if (TerminalReadHook(&c) == 1 && static_cast<unsigned char>(c) >= ' ') {
    BackToTerminal();
    return static_cast<unsigned char>(c);
  }
  if (msg >= 0) {
    // The text is used up, or was empty. The connection stays open for some further calls, counted
    // in msgvege, before it is closed.
    if (textDone && keyIndex >= textLen && msgvege == 0) {
      msgvege = 1;
      keyIndex = textLen = 0;
      buff[0] = 0;
      return 0;
    }
    if (msgvege) {
      if (++msgvege > int(CONTROL_CLOSE_TURNS)) CloseConnection();
      return 0;
    }
    if (!textDone) Collect();
    if (textDone && keyIndex < textLen) return static_cast<unsigned char>(buff[keyIndex++]);
    return 0;
  }
  // -1 means opening was not tried yet; a failure sets -2, so later calls do not try again.
  if (sock == -1) {
    if (SOCK_NAME[0] && SocketAnswers(SOCK_NAME)) {
      PrintErrorF(1, 1, 0, "Socket %s foglalt: egy masik szerver figyel rajta\n",
                  FileNameText(SOCK_NAME).c_str());
    } else if (SOCK_NAME[0]) {
      // A leftover file would make bind fail, so it is removed, but only after SocketAnswers found
      // no listener; otherwise a running server would lose its name.
      unlink(SOCK_NAME);
      sock = sockopen(SOCK_NAME);
      g_sockMade = sock >= 0;
    }
    if (sock >= 0 && listen(sock, 8) < 0) {
      close(sock);
      sock = -1;
    }
    if (sock < 0) sock = -2;
  }
  if (sock < 0) return 0;
  // Reached only with no connection open, so clients are served one at a time and the others wait
  // in the listen queue.
  int m = accept4(sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (m < 0) return 0;
  msg = m;
  textLen = keyIndex = 0;
  buff[0] = 0;
  textDone = false;
  msgvege = 0;
  acceptTick = ServerTickHook();
  // If fdopen fails, the keys are still read from msg, but replies go to the current outfile.
  msgfile = fdopen(msg, "r+");
  if (msgfile) {
    setvbuf(msgfile, nullptr, _IONBF, 0);
    outfile = msgfile;
    ControlConsole = 1;
  }
  Collect();
  return 0;
}

void ablak_key(int key) {
  switch (key) {
    case '1':
      MemInfo.ProgMode ^= pmTest;
      PrintErrorF(0, 0, 0, "\n Teszt mód: %d", (MemInfo.ProgMode & pmTest) ? 1 : 0);
      break;
    case '3':
      PrintErrorF(1, 1, 1, "Inaktivak kitorlese");
      update_users(2);
      break;
    case '6':
      MemInfo.ProgMode ^= pmLog;
      PrintErrorF(0, 0, 0, "\n Üzenetek kiírása: %d", (MemInfo.ProgMode & pmLog) ? 1 : 0);
      break;
    case '9':
      MemInfo.ProgMode ^= pmTest2;
      PrintErrorF(0, 0, 0, "\n Debug mód: %d", (MemInfo.ProgMode & pmTest2) ? 1 : 0);
      break;
    case '?':
    case 'H':
    case 'h':
      PrintErrorF(0, 0, 0, "%s", "\n ?: Segítség  [F]elhasználók  [S]tatisztika");
      PrintErrorF(0, 0, 0, "%s", "\n X: kilépés   1: teszt mód váltás");
      break;
    case 'C':
    case 'c': break;
    case 'D':
    case 'd': PrintErrorF(0, 0, 0, "Pakli kiiras:%s", SerCommToggleDump() ? "uj" : "regi"); break;
    case 'F':
    case 'f':
      PrintErrorF(0, 0, 0, "%s", "\n *** Felhasználók ***\n");
      Lines(0, get_users());
      break;
    case 'M':
    case 'm': ListHitSetsHook(); break;
    case 'N':
    case 'n':
      PrintErrorF(1, 1, 0, "M_Hup");
      M_Hup(key == 'N');
      break;
    case 'O':
    case 'o':
      // The key itself completes the word: "lOck" for 'O', "lock" for 'o'.
      PrintErrorF(0, 0, 0, "\n*** Aktualis l%cck:\n", key);
      DumpAllLocksHook(key == 'O');
      break;
    case 'S':
    case 's': {
      PrintErrorF(0, 0, 0, "\n *** Statisztika: %s ***\n", HanyOra(0));
      char* st = get_stat();
      if (st) Lines(1, st);
      // get_stat's text is released here; free accepts null.
      free(st);
      break;
    }
    case 'Z':
    case 'z':
      PrintErrorF(0, 0, 0, "%s", "\n tav-ker.cfg betoltve");
      LoadTavKerConfig();
      break;
    case '|': BackToTerminal(); break;
    default:
      if (key > ' ') PrintErrorF(0, 0, 0, "%s", "\n ?: Segítség");
      break;
  }
  Prompt();
}

int ConsoleStep() {
  int key = CheckLinuxSignalStatus();
  if (key == -1) return 0;
  // An 'n' from the signal check is handled as if typed; any other value except -1 is replaced by
  // a key from readkey.
  if (key != 'n') key = readkey();
  if (!key) return 0;
  switch (kilepes) {
    case qFUT:
      if (key == 'I') {
        PrintErrorF(0, 0, 0, "%s", "\n ÚJRAINDÍTÁS: (A: azonnal  egyéb: mégsem): ");
        kilepes = qUJRAKERDEZ;
      } else if (key == 'U') {
        PrintErrorF(0, 0, 0, "%s", "\n Megszüntet: (0-9: sorszam; U: vége; egyéb: mégsem): ");
        kilepes = qKILLUSER;
      } else if (key == 'X') {
        PrintErrorF(0, 0, 0, "%s", "\n KILÉPÉS: (A: azonnal  T: 10 perc múlva  egyéb: mégsem): ");
        kilepes = qKERDEZ;
      } else {
        ablak_key(key);
      }
      break;
    case qKILLUSER:
      if (key >= '0' && key <= '9') {
        // The digits build a decimal number: the keys U, 1, 2, U end in SetOldUser(12). Any other
        // key cancels, as does U without a nonzero number.
        KillUser = KillUser * 10 + uint32_t(key - '0');
        break;
      }
      if (key == 'U' && KillUser != 0) {
        int r = SetOldUser(int(KillUser > 100000 ? 0 : KillUser));
        PrintDebugInfo("User kirug: %u:%d", unsigned(KillUser), r);
      } else {
        PrintErrorF(0, 0, 0, "%s", "\n Megszüntet mégsem");
      }
      KillUser = 0;
      kilepes = qFUT;
      break;
    case qKERDEZ:
      if (key == 'A' || key == 'a') {
        kilepes = qKILEP;
      } else if (key == 'T' || key == 't') {
        kilepes = qTIZPERCINDUL;
      } else {
        kilepes = qFUT;
        Prompt();
      }
      break;
    case qUJRAKERDEZ:
      if (key == 'A' || key == 'a') {
        kilepes = qUJRAINDIT;
      } else {
        kilepes = qFUT;
        Prompt();
      }
      break;
    case qTIZPERC:
    case qOTPERC:
      if (key == 'A')
        kilepes = qKILEP;
      else if (key == 'M')
        kilepes = qBENNMARAD;
      else
        ablak_key(key);
      break;
    default: ablak_key(key); break;
  }
  return 1;
}

void InstallConsole() {
  process_key = ConsoleStep;
  // Reports 1 while a connection is open, because its text and its closing count advance only
  // through readkey.
  ConsoleLookBeforeSleep = [] { return msg >= 0 ? 1 : 0; };
}

void CloseConsole() {
  CloseConnection();
  if (sock >= 0) close(sock);
  // Also clears -2, so a later readkey may open the socket again.
  sock = -1;
}

void ResetConsoleForTests() {
  CloseConsole();
  g_sockMade = false;
  KillUser = 0;
  NewLog = 0;
  TerminalReadHook = ReadTerminal;
  ListHitSetsHook = ListHitSets;
  DumpAllLocksHook = DumpAllLocks;
}

void InstallServerControl() {
  InstallConsole();
  InstallShutdownControl();
  InstallModuleService();
  InstallPacketTrace();
}
