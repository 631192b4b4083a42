// clientprobe: a client program on the client library's process entry, for checking the process
// contract (exit statuses, options, configuration files, log, pid file, signals).
//
// Flags word from CLIENTPROBE_FLAGS, log flags from CLIENTPROBE_LOGFLAGS (default 3). Options
// besides the common ones: --exit N, --init N, --throw KIND, --piddir DIR, --dumpargs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "clargs.h"
#include "clcatalog.h"
#include "clcontext.h"
#include "clevent.h"
#include "cllog.h"
#include "clrun.h"
#include "qvpath.h"
#include "vkexcept.h"

namespace {

#define PROBELOG(flags, ...) UnitLog(LOGCH_APP, "MAIN", (flags), __VA_ARGS__)

// Kept apart from g_exit so that "--exit 0" differs from no --exit at all. ProbeEntry sets both
// before RunGuarded, and CoreProc reads them on cmInit.
bool g_has_exit = false;
int g_exit = 0;

// Without --exit, cmInit posts no quit, so the probe keeps running until a cmSignal event posts 1.
void CoreProc(TClientObject*, _tevent_* ev) {
  if (ev->Command == cmInit) {
    PROBELOG(0, "clientprobe: init\n");
    if (g_has_exit) PostQuit(g_exit);
  } else if (ev->Command == cmSignal) {
    PROBELOG(0, "clientprobe: signal %d\n", int(ev->Param1));
    PostQuit(1);
  }
}

// A kind that matches none of the names throws nothing and falls through to the --init number, as
// when --throw is absent.
int InitHook(TClientContext* ctx) {
  std::string kind = GetParamString(*ctx, "throw");
  if (HasParam(*ctx, "throw")) {
    if (kind == "network") throw network_exception(130, __FILE__, __LINE__);
    if (kind == "runtime") throw runtime_exception(EIO, __FILE__, __LINE__);
    if (kind == "varkona") throw varkona_exception(208, 0, __FILE__, __LINE__);
    if (kind == "badalloc") throw std::bad_alloc();
    if (kind == "logic") throw std::logic_error("clientprobe logic_error");
    if (kind == "other") throw std::range_error("clientprobe std::exception");
    // An int is not a std::exception, so only a catch of int or a catch-all handler can take it.
    if (kind == "unknown") throw 42;
    if (kind == "signal") throw signal_exception(15);
    if (kind == "break") throw break_exception();
  }
  return int(GetParamInt(*ctx, "init"));
}

// Base 0 lets the prefix choose the radix: "0x40" gives 64, "010" gives 8. Unset or empty text
// gives def, but text without a number gives 0.
uint32_t EnvNumber(const char* name, uint32_t def) {
  const char* v = std::getenv(name);
  return v && *v ? uint32_t(std::strtoul(v, nullptr, 0)) : def;
}

int ProbeEntry(int, char**) {
  TClientContext& ctx = ClientContext();
  ctx.ConfigBaseName = "clientprobe";
  ctx.ShortName = "clientprobe";
  ctx.LogName = "";
  ctx.Flags = EnvNumber("CLIENTPROBE_FLAGS", 0);
  ctx.LogFlags = EnvNumber("CLIENTPROBE_LOGFLAGS", 3);
  ctx.CoreObjectProc = CoreProc;
  ctx.InitHook = InitHook;
  TOptionRow table[] = {
      {"exit", new NotEmptyValidator}, {"init", new NotEmptyValidator}, {"throw", new NotEmptyValidator},
      {"piddir", new NotEmptyValidator}, {"dumpargs", nullptr},
  };
  ApplyCommonOptions(ctx, table, int(sizeof table / sizeof table[0]));
  for (TOptionRow& r : table) {  // left over when parsing stopped early
    delete r.Validator;
    r.Validator = nullptr;
  }
  // After a command line error or a help request the dump is skipped, so that RunGuarded still
  // gets the context.
  if (HasParam(ctx, "dumpargs") && !ctx.CommandLineError && !ctx.HelpRequested) {
    for (auto& e : ctx.CommandLineMap) {
      std::printf("%s\t", e.first.c_str());
      // The unsigned type matters: a byte 0xE9 prints as "e9", where a negative char would widen
      // to "ffffffe9".
      for (unsigned char c : e.second) std::printf("%02x", c);
      std::printf("\n");
    }
    std::fflush(stdout);
    return 0;
  }
  if (HasParam(ctx, "exit")) {
    g_has_exit = true;
    g_exit = int(std::strtol(GetParamString(ctx, "exit").c_str(), nullptr, 10));
  }
  if (HasParam(ctx, "piddir")) {
    // Static because PidPath keeps a pointer into the string, which must stay valid after this
    // block ends.
    static std::string dir;
    dir = GetParamString(ctx, "piddir");
    PidPath = &dir[0];
  }
  return RunGuarded(ctx);
}

}  // namespace

int main(int argc, char** argv) { return ClientMain(argc, argv, ProbeEntry); }
