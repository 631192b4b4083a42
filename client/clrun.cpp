// The client run, the process entry and the context (clrun.h, clcontext.h).
#include "clrun.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "clargs.h"
#include "clcatalog.h"
#include "clevcheck.h"
#include "clevent.h"
#include "clexcept.h"
#include "cllog.h"
#include "clsession.h"
#include "cltexts.h"
#include "libparams.h"
#include "qvpath.h"
#include "qvtls.h"

// Carries a client process from its locale and signal set-up through initialisation and the
// message loop to an ordered shutdown, and turns the outcome into an exit code. ClientMain
// prepares the process and calls the program's entry; RunClient does the run itself, and
// RunGuarded maps exceptions from it to negative codes. Signals are blocked and collected by a
// separate thread, which posts them to the core object held in g_core. That pointer must therefore
// be set once the object exists and cleared before it is destroyed.
#define RUNLOG(flags, ...) UnitLog(LOGCH_APP, "QVCLIENT", (flags), __VA_ARGS__)

// ---- Context and exit handlers --------------------------------------------------------------

namespace {
// The context is built at the first call, so static objects in other files can use it whatever the
// order of their construction.
std::unique_ptr<TClientContext>& ContextSlot() {
  static std::unique_ptr<TClientContext> p(new TClientContext);
  return p;
}

enum { MAX_EXIT_HANDLERS = 16 };
void (*g_exit_handlers[MAX_EXIT_HANDLERS])() = {};
int g_exit_count = 0;

// Registers the log closer before main starts. As handlers run in reverse order, the log stays
// open for those registered later.
struct RegisterLogCloser {
  RegisterLogCloser() { RegisterExitHandler(CloseLogFile); }
} g_register_log_closer;

// The pid file: path and descriptor; removed at process exit when it is still open.
struct PidFileRecord {
  std::string Path;
  // Stays -1 until WritePidFile has fully succeeded, so after a failure the destructor does not
  // remove a file that another process may be using.
  int Fd = -1;
  ~PidFileRecord() {
    if (Fd >= 0) {
      close(Fd);
      unlink(Path.c_str());
    }
  }
} g_pid;

std::atomic<TClientObject*> g_core{nullptr};
std::atomic<int> g_signal_arrived{0};

const int kClientSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGUSR1, SIGUSR2, SIGURG, SIGPIPE, SIGHUP};

// With this instead of the default action, a signal such as SIGTERM does not end the process if it
// reaches a thread that has it unblocked.
void EmptyHandler(int) {}

// Waits for signals one at a time and forwards each as cmSignal. Its argument is the flag word
// itself, not a pointer, so later changes to ctx.Flags do not reach it.
void* SignalThread(void* arg) {
  uint32_t flags = uint32_t(reinterpret_cast<uintptr_t>(arg));
  sigset_t set;
  sigemptyset(&set);
  if (!(flags & CF_KEEP_SIGINT)) sigaddset(&set, SIGINT);
  if (!(flags & CF_KEEP_SIGTERM)) sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  sigaddset(&set, SIGUSR1);
  // sigwait requires the awaited signals to be blocked in the waiting thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    int err = sigwait(&set, &sig);
    if (err) {
      RUNLOG(1, "sigwait failed: %s\n", ErrnoText(err).c_str());
      FlushPendingLog();
      std::exit(1);
    }
    // RunClient sends SIGUSR1 to end this thread, and returning lets its join finish.
    if (sig == SIGUSR1) return nullptr;
    g_signal_arrived.store(1);
    TClientObject* core = g_core.load();
    // Once the message is posted, the core object decides what to do. Without a core object, or
    // when posting fails, nobody would act on the signal, so the process exits here with 1.
    if (core && PostMessage(core, cmSignal, uintptr_t(sig), 0, 0, 0, 0) > 0) continue;
    RUNLOG(1, "A signal #%d továbbítása sikertelen, kilépés.\n", sig);
    FlushPendingLog();
    std::exit(1);
  }
}

// Opens, locks and writes the pid file; false (errno set) on failure, the record then cleared.
bool WritePidFile(TClientContext& ctx) {
  // With base name "app" the file is "app.pid"; with instance "2" it is "app-2.pid".
  std::string name = ctx.PidFileInstance.empty()
                         ? ctx.ConfigBaseName + ".pid"
                         : ctx.ConfigBaseName + "-" + ctx.PidFileInstance + ".pid";
  std::string path = std::string(PidPath ? PidPath : "") + "/" + name;
  // Set before the first failure can happen, because RunClient prints this path in its error
  // message and then clears it.
  g_pid.Path = path;
  if (path.size() > 249) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // The first open succeeds only if the file is new, which tells whether a later failure may
  // remove it. An existing file is opened by the second call, and a symbolic link is refused by
  // both.
  int fd = open(path.c_str(), flags | O_EXCL, 0644);
  const bool made = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  // The lock is taken before the file is truncated, so the pid of a running instance that holds it
  // is not erased. F_SETLK does not wait: it fails at once.
  if (ctx.Flags & CF_LOCK_PIDFILE) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
      // close may change errno, and the caller reports it, so the value is kept across the call.
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
  }
  char text[32];
  int n = std::snprintf(text, sizeof text, "%d", int(getpid()));
  // Truncating first removes a longer old number: writing 99 over 12345 would otherwise leave
  // 99345.
  if (ftruncate(fd, 0) != 0 || write(fd, text, size_t(n)) != n) {
    int e = errno;
    close(fd);
    if (made) unlink(path.c_str());  // not left behind empty
    errno = e;
    return false;
  }
  // The descriptor stays open for the rest of the run, since closing it would drop the lock.
  g_pid.Fd = fd;
  ctx.PidFilePath = path;
  return true;
}

std::string JoinCodeText(int code) { return ExitCodeText(code); }

}  // namespace

TClientContext& ClientContext() { return *ContextSlot(); }

// Destroys the old context, so references taken earlier from ClientContext must not be used
// afterwards.
void ResetClientContext() { ContextSlot().reset(new TClientContext); }

// Keeps up to 16 handlers; one more is refused with a message and false. A null handler takes a
// place and is skipped when run.
bool RegisterExitHandler(void (*handler)()) {
  if (g_exit_count >= MAX_EXIT_HANDLERS) {
    std::fprintf(stderr, "RegisterExitHandler: no room for more than %d handlers\n",
                 MAX_EXIT_HANDLERS);
    return false;
  }
  g_exit_handlers[g_exit_count++] = handler;
  return true;
}

void RunExitHandlers() {
  while (g_exit_count > 0) {
    // The count drops before the call, so a handler is not run twice and one registered by a
    // running handler still gets its turn.
    void (*h)() = g_exit_handlers[--g_exit_count];
    if (h) h();
  }
}

int ClientMain(int argc, char** argv, TClientEntry entry) {
  if (!std::setlocale(LC_ALL, "hu_HU.ISO-8859-2")) {
    std::fputs("A 'hu_HU.ISO-8859-2' locale nem beallithato, a program most kilep.\n", stderr);
    return -7;
  }
  // Done before the entry is called, because threads started there inherit the signal mask.
  SetupSignals(true);
  SetProgramArguments(argc, argv);
  int r = entry(argc, argv);
  RunExitHandlers();
  return r;
}

// Both modes leave the listed signals blocked in the calling thread. With install false the
// default actions return, except for SIGUSR1 and SIGUSR2, which keep the empty handler.
void SetupSignals(bool install) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  for (int sig : kClientSignals) {
    if (install || sig == SIGUSR1 || sig == SIGUSR2)
      sa.sa_handler = EmptyHandler;
    else
      sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kClientSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int SignalArrived() { return g_signal_arrived.load(); }

// How long the run waits at its end for a worker thread it has let go (it ends on its own; the
// bound keeps a stuck worker from holding the process).
constexpr DWORD kWorkerEndWaitMs = 10000;

// Performs one run and returns its code. Initialisation is nested so that each step runs only if
// the one before it succeeded, and the shutdown below undoes only what was reached.
int RunClient(TClientContext& ctx) {
  SetThrowFlag(true);
  if (ctx.LogFlags) OpenLogFile(3, "stderr", 0xFFFFFFFFu, ctx.LogFlags | LOGF_KEEP);
  if (ctx.BuildNumber == 0) ctx.BuildNumber = 1681;
  if (ctx.Flags & (CF_BANNER | CF_BANNER2)) {
    char build[16];
    std::snprintf(build, sizeof build, ".%u", unsigned(ctx.BuildNumber));
    RUNLOG(0, "*** %s V%u.%02u.%02u%s%s\n", ctx.DisplayName.c_str(), 2u, 1u, 1u, build,
           ctx.BannerSuffix.c_str());
  }
  pthread_t sig_thread;
  if (pthread_create(&sig_thread, nullptr, SignalThread,
                     reinterpret_cast<void*>(uintptr_t(ctx.Flags))) != 0)
    return 4;

  int code = 0;
  // objects and network record which layers need closing at the end; report is switched off where
  // no closing message is wanted.
  bool objects = false, network = false, report = true;
  if (ctx.CommandLineError || ctx.HelpRequested) {
    code = ctx.CommandLineError ? 7 : 8;
    report = false;
  } else if ((ctx.Flags & CF_PIDFILE) && !WritePidFile(ctx)) {
    RUNLOG(1, "PID file '%s' elérése sikertelen: %s\n", g_pid.Path.c_str(),
           ErrnoText(errno).c_str());
    g_pid.Path.clear();
    ctx.Flags |= CF_ENDING;
    code = 10;
    report = false;
  } else {
    if ((ctx.Flags & CF_PIDFILE) && !(ctx.Flags & CF_QUIET))
      RUNLOG(0, "PID file: %s (%d)\n", ctx.PidFilePath.c_str(), int(getpid()));
    if (!ReadLogSettings(ctx)) {
      code = 3;
    } else if (!InitObjects(nullptr, nullptr, 0, 0)) {
      RUNLOG(1, "InitObjects sikertelen (%d)\n", errno);
      code = 3;
    } else {
      // Set before InitEvents is tried, so ShutdownEvents runs even if that call fails.
      objects = true;
      if (!InitEvents(nullptr, nullptr, RecordConvertHook, PacketEventCheck)) {
        RUNLOG(1, "InitEvents sikertelen (%d)\n", errno);
        code = 3;
      } else {
        // A clean main library context is the current one before the session starts.
        ResetLibraries();
        // Without a procedure of the program's own, the core object runs the library's session.
        TObjectProc proc = ctx.CoreObjectProc ? ctx.CoreObjectProc : CoreObjectHandler;
        TClientObject* core = CreateObject(0, nullptr, proc, nullptr, sizeof(TClientObject), otObj);
        ctx.CoreObject = core;
        // From here the signal thread can post to the core object instead of ending the process.
        g_core.exchange(core);
        SetCoreObject(core);
        if (!core) {
          RUNLOG(1, "Objektum letrehozasa sikertelen\n");
          code = -32;
        } else if (ctx.InitHook && (code = ctx.InitHook(&ctx)) != 0) {
          // the init hook's result ends the run
        } else {
          // Reached only with a core object and an init hook result of 0. A nonzero result skips
          // the network and the loop but still goes through the shutdown.
          PostMessage(core, cmInit, reinterpret_cast<uintptr_t>(&ctx), 0, 0, 0, 0);
          std::string type = GetParamStringDef(ctx, "network", "");
          // The cast is needed because tolower accepts no negative values, which accented letters
          // may have as plain char.
          for (char& c : type) c = char(std::tolower(static_cast<unsigned char>(c)));
          if (type.empty()) type = "tcp";
          if (type == "udp" || type == "qvgw") {
            RUNLOG(1,
                   "HIBA: az UDP/IPX hálózati protokoll már nem támogatott, állítsa be "
                   "a\nkonfigurációs fájlban a "
                   "TCP protokoll használatát! A program most kilép.\n");
            code = 3;
          } else if (type != "tcp") {
            RUNLOG(1, "A hálózat típusa érvénytelen (%s)\n", type.c_str());
            code = 3;
          } else {
            std::string server = GetParamStringDef(ctx, "servertcp", "");
            std::string client = GetParamStringDef(ctx, "clienttcp", "");
            if (server.empty()) server = "127.0.0.1:11345";
            if (client.empty()) client = "any";
            code = Network_Init(ctx, server, client);
            if (code == 0) {
              // Set only after Network_Init has returned 0, so Network_Done is not called for a
              // network that did not start.
              network = true;
              SetObjectManagerThread();
              code = ExecuteMessageLoop(nullptr);
            }
          }
        }
        // The run is ending from here on: the communication thread may still report, and a
        // report that finds the core object gone must not stop the process.
        ctx.Flags |= CF_ENDING;
        if (core) {
          // The session is freed and the server checked out while the core object still exists.
          // g_core is cleared before DestroyObject, so the signal thread finds null instead of a
          // destroyed object.
          FreeCoreSession(core);
          CheckOutServer(core, ctx.ServerAddress);
          g_core.store(nullptr);
          DestroyObject(core);
        }
        FreeAllLibraries();
      }
    }
  }
  // The worker's thread ends on its own once let go; the process must not end before it does.
  if (ctx.WorkerEnd) {
    WaitForSingleObject(ctx.WorkerEnd, kWorkerEndWaitMs);
    CloseHandle(ctx.WorkerEnd);
    ctx.WorkerEnd = nullptr;
  }

  // Chooses the closing message: code 0 is silent under CF_QUIET, a result already explained by
  // the work is logged with flag 4, codes 1 and 2 are logged as ordinary endings, and the rest as
  // errors. Code 10 gets no line here.
  if (report) {
    ctx.Flags |= CF_ENDING;
    if (code == 0) {
      if (!(ctx.Flags & CF_QUIET)) RUNLOG(0, "A program kilépett.\n");
    } else if (ctx.ExitFromWork && code == ctx.WorkResult) {
      RUNLOG(4, "A program kilépett (%d).\n", code);  // the program has said what failed
    } else if (code == 1 || code == 2) {
      RUNLOG(0, "A program kilépett: %s (%d).\n", JoinCodeText(code).c_str(), code);
    } else if (code != 10) {
      RUNLOG(1, "Hiba: %s (%d).\n", JoinCodeText(code).c_str(), code);
    }
  }

  // The signal thread has to be gone before the default actions are restored and the layers are
  // closed.
  pthread_kill(sig_thread, SIGUSR1);
  pthread_join(sig_thread, nullptr);
  SetupSignals(false);
  if (ctx.ExitHook) ctx.ExitHook(&ctx);
  // The network is closed before the events.
  if (network) Network_Done();
  if (objects) ShutdownEvents();
  SetCoreObject(nullptr);
  ctx.CoreObject = nullptr;
  FlushPendingLog();
  RUNLOG(4, "VarkonaClient kilépett (%d)\n", code);
  _TlsCommonSetup(TLS_THREAD_END);
  return code;
}

// The first matching handler wins, so special types stand before general ones: bad_alloc, for
// example, is a std::exception and would otherwise give -5 instead of -4. A break_exception counts
// as a normal end and gives 0.
int RunGuarded(TClientContext& ctx) {
  const uint32_t echo = 1 | LOGM_ECHO;
  try {
    return RunClient(ctx);
  } catch (const break_exception&) {
    if (GetPrintExceptions()) RUNLOG(5 | LOGM_ECHO, "%s\n", "break_exception");
    return 0;
  } catch (const signal_exception& e) {
    if (GetPrintExceptions()) RUNLOG(echo, "%s\n", e.what());
    return -8;
  } catch (const network_exception& e) {
    // A quiet exception is not logged, but it still sets the exit code.
    if (GetPrintExceptions() && !e.Quiet()) RUNLOG(echo, "%s\n", e.what());
    return -1;
  } catch (const runtime_exception& e) {
    if (GetPrintExceptions() && !e.Quiet()) RUNLOG(echo, "%s\n", e.what());
    return -2;
  } catch (const varkona_exception& e) {
    if (GetPrintExceptions() && !e.Quiet()) RUNLOG(echo, "%s\n", e.what());
    return -3;
  } catch (const std::bad_alloc& e) {
    // Standard exceptions are logged whatever GetPrintExceptions says, unlike the other kinds.
    RUNLOG(echo, "%s\n", e.what());
    return -4;
  } catch (const std::exception& e) {
    RUNLOG(echo, "%s\n", e.what());
    return -5;
  } catch (...) {
    if (GetPrintExceptions()) RUNLOG(echo, "Unknown exception\n");
    return -6;
  }
}
