// clinet: the client's TCP driver and network facade under the client runtime, driven by commands
// on standard input, for checking the client side of the wire against a scripted peer or a real
// server.
//
//   clinet --server HOST:PORT [--local ADDR] [--reconnect] [--compress 0|1|2] [--fatal]
//          [--log FILE] [--loglevel N]
//
// --reconnect sets client flag 0x40, --fatal 0x10000, --compress the packet processor's mode.
// Commands, one a line; every result and every event is one line on standard output, flushed:
//   obj                         -> OBJ n addr          (object 1 exists at start)
//   drop n                      -> OK                  (the object and its address go)
//   send n HEX [flags [reply]]  -> SENT id             (flags default 0x1E11, reply 1; 0 on failure)
//   tr begin n NAME             -> SENT id
//   tr add n TRID HEX           -> SENT id
//   tr end n TRID | tr abort n TRID -> SENT id
//   kill ID -> KILLED    killed ID -> ISKILLED 0|1    addr -> ADDR text
//   reconnect | disconnect      -> OK
//   wait MS                     (events keep coming while the input waits)
//   quit
// Events: STATUS s code errno; EVENT n serviced CODE LEN ID HEX; EVENT n refused CODE LEN ID;
// EVENT n timeout ADDR ID; DROP n CODE ID for a packet event the event check dropped. Codes and
// addresses are four hex digits, ids, lengths and object numbers decimal, bodies lowercase hex.
// At the end: EXIT live=N with the packets still allocated.
// Exit status: 0; 3 after status 5; the code of a status 1 (mod 256); 2 for usage.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clcatalog.h"
#include "clcontext.h"
#include "clevcheck.h"
#include "clevent.h"
#include "cllog.h"
#include "clnetwork.h"
#include "clobject.h"
#include "clrun.h"
#include "packet.h"

namespace {

const uint32_t kCommandLine = 0x2001;  // a line of standard input, to the core object

struct Options {
  std::string Server, Local = "any", LogFile = "stderr";
  bool Reconnect = false, Fatal = false;
  int Compress = 0, LogLevel = 3;
};
Options g_opt;

std::mutex g_out_lock;
void Out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Out(const char* fmt, ...) {
  std::lock_guard<std::mutex> l(g_out_lock);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Object numbers: every object made here keeps its number (a dropped one too, so that a late
// event for it can still be named).
struct Obj {
  TClientObject* O = nullptr;
  uint16_t Addr = 0;
  bool Live = false;
};
std::mutex g_obj_lock;
std::vector<Obj> g_objs(1);  // index 0 unused
int g_exit = 0;

int NumberOf(TClientObject* o) {
  std::lock_guard<std::mutex> l(g_obj_lock);
  for (size_t i = 1; i < g_objs.size(); ++i)
    if (g_objs[i].O == o) return int(i);
  return 0;
}

std::string Hex(const void* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2) return false;
  auto v = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int a = v(text[i]), b = v(text[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(uint8_t(a << 4 | b));
  }
  return true;
}

void ObjProc(TClientObject* o, _tevent_* ev) {
  int n = NumberOf(o);
  Packet* p = reinterpret_cast<Packet*>(ev->Param4);
  if (ev->Command == cmServiced && p) {
    PNHEADER h = GetPacketMem(p);
    Out("EVENT %d serviced %04x %u %u %s", n, unsigned(ev->Param1), unsigned(ev->Param2), unsigned(ev->Param3),
        Hex(p, h->length).c_str());
    __FreePacket(p);
  } else if (ev->Command == cmRefused && p) {
    Out("EVENT %d refused %04x %u %u", n, unsigned(ev->Param1), unsigned(ev->Param2), unsigned(ev->Param3));
    __FreePacket(p);
  } else if (ev->Command == cmTimeOut) {
    Out("EVENT %d timeout %04x %u", n, unsigned(ev->Param1), unsigned(ev->Param2));
  }
}

int Check(_tevent_* ev, int* killed, Packet* pck) {
  int r = PacketEventCheck(ev, killed, pck);
  if (!pck && ev && r == 0 && ev->Kind == EVENT_KIND_MESSAGE) {
    int n = NumberOf(ev->Target);
    if (ev->Command == cmServiced || ev->Command == cmRefused) {
      Packet* p = reinterpret_cast<Packet*>(ev->Param4);
      Out("DROP %d %04x %u", n, unsigned(ev->Param1), p ? unsigned(GetPacketMem(p)->packetid) : 0u);
    } else if (ev->Command == cmTimeOut) {
      Out("DROP %d %04x %u", n, 0u, unsigned(ev->Param2));
    }
  }
  return r;
}

int NewObject() {
  TClientObject* o = CreateObject(0, nullptr, ObjProc, nullptr, sizeof(TClientObject), otObj);
  if (!o) return 0;
  int a = CheckIntoServer(o);
  std::lock_guard<std::mutex> l(g_obj_lock);
  g_objs.push_back(Obj{o, uint16_t(a < 0 ? 0 : a), true});
  return int(g_objs.size() - 1);
}

bool LiveObject(long n, Obj& out) {
  std::lock_guard<std::mutex> l(g_obj_lock);
  if (n < 1 || size_t(n) >= g_objs.size() || !g_objs[n].Live) return false;
  out = g_objs[n];
  return true;
}

void DropObject(long n) {
  Obj o;
  if (!LiveObject(n, o)) return;
  {
    std::lock_guard<std::mutex> l(g_obj_lock);
    g_objs[n].Live = false;
  }
  if (o.Addr) CheckOutServer(o.O, o.Addr);
  DestroyObject(o.O);
}

Packet* MakePacket(const std::vector<uint8_t>& body, uint16_t addr) {
  Packet* p = R_AllocPacket(body.size(), addr);
  if (p && !body.empty()) std::memcpy(p, body.data(), body.size());
  return p;
}

unsigned long Number(const std::string& s, bool* ok) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 0);
  *ok = !s.empty() && end && *end == 0;
  return v;
}

void Execute(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) return;
  bool ok = true, ok2 = true;
  const std::string& c = w[0];
  if (c == "quit") {
    PostQuit(0);
  } else if (c == "obj") {
    int n = NewObject();
    Obj o;
    LiveObject(n, o);
    Out("OBJ %d %04x", n, unsigned(o.Addr));
  } else if (c == "drop" && w.size() == 2) {
    DropObject(long(Number(w[1], &ok)));
    Out("OK");
  } else if (c == "send" && w.size() >= 3 && w.size() <= 5) {
    Obj o;
    std::vector<uint8_t> body;
    unsigned long flags = w.size() > 3 ? Number(w[3], &ok) : 0x1E11;
    unsigned long reply = w.size() > 4 ? Number(w[4], &ok2) : 1;
    uint16_t id = 0;
    if (ok && ok2 && LiveObject(long(Number(w[1], &ok)), o) && FromHex(w[2], body) && body.size() <= 65000) {
      if (Packet* p = MakePacket(body, o.Addr)) id = Network_SendPacket(p, uint16_t(flags), o.Addr, reply != 0);
    }
    Out("SENT %u", unsigned(id));
  } else if (c == "tr" && w.size() >= 4) {
    Obj o;
    uint16_t id = 0;
    std::vector<uint8_t> body;
    unsigned long trid = 0;
    bool good = LiveObject(long(Number(w[2], &ok)), o);
    if (good && w[1] == "begin" && w.size() == 4) {
      body.assign(34, 0);
      body[0] = 0x09;  // srTrBegin
      body[1] = 0x01;
      std::strncpy(reinterpret_cast<char*>(&body[3]), w[3].c_str(), 30);
    } else if (good && w[1] == "add" && w.size() == 5) {
      trid = Number(w[3], &ok2);
      good = ok2 && FromHex(w[4], body) && body.size() <= 65000;
    } else if (good && (w[1] == "end" || w[1] == "abort") && w.size() == 4) {
      trid = Number(w[3], &ok2);
      body.assign(16, 0);
      body[0] = w[1] == "end" ? 0x0A : 0x0C;  // srTrEnd, srTrAbort
      body[1] = 0x01;
      good = ok2;
    } else {
      good = false;
    }
    if (good) {
      if (Packet* p = MakePacket(body, o.Addr))
        id = Network_SendTr(p, 0x1E11, o.Addr, w[1] == "end", uint16_t(trid));
    }
    Out("SENT %u", unsigned(id));
  } else if (c == "kill" && w.size() == 2) {
    Network_KillPacket(uint16_t(Number(w[1], &ok)));
    Out("KILLED");
  } else if (c == "killed" && w.size() == 2) {
    Out("ISKILLED %d", Network_IsKilled(uint16_t(Number(w[1], &ok))) ? 1 : 0);
  } else if (c == "addr") {
    char buf[128];
    Out("ADDR %s", Network_AddressText(buf, sizeof buf));
  } else if (c == "reconnect") {
    Network_Reconnect();
    Out("OK");
  } else if (c == "disconnect") {
    Network_Disconnect();
    Out("OK");
  } else {
    Out("ERROR %s", line.c_str());
  }
}

void CoreProc(TClientObject*, _tevent_* ev) {
  if (ev->Command == cmNetworkStatus) {
    int s = int(intptr_t(ev->Param1)), code = int(intptr_t(ev->Param2)), err = int(intptr_t(ev->Param3));
    Out("STATUS %d %d %d", s, code, err);
    if (s == 5) g_exit = 3;
    if (s == 1 && g_exit != 3) g_exit = code;
  } else if (ev->Command == kCommandLine) {
    std::string* line = reinterpret_cast<std::string*>(ev->Param1);
    Execute(*line);
    delete line;
  }
}

void Reader(TClientObject* core) {
  std::string line;
  bool quit = false;
  while (!quit && std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string first, ms;
    in >> first;
    if (first == "wait") {
      in >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(ms.c_str(), nullptr, 10)));
      continue;
    }
    quit = first == "quit";
    std::string* copy = new std::string(line);
    if (PostMessage(core, kCommandLine, reinterpret_cast<uintptr_t>(copy), 0, 0, 0, 0) != 1) delete copy;
  }
  if (!quit) {
    std::string* copy = new std::string("quit");
    if (PostMessage(core, kCommandLine, reinterpret_cast<uintptr_t>(copy), 0, 0, 0, 0) != 1) delete copy;
  }
}

void Usage() {
  std::fprintf(stderr,
               "usage: clinet --server HOST:PORT [--local ADDR] [--reconnect] [--compress 0|1|2] [--fatal]\n"
               "              [--log FILE] [--loglevel N]\n");
}

bool ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--server") {
      if (!value(g_opt.Server) || g_opt.Server.empty()) return false;
    } else if (a == "--local") {
      if (!value(g_opt.Local)) return false;
    } else if (a == "--reconnect") {
      g_opt.Reconnect = true;
    } else if (a == "--fatal") {
      g_opt.Fatal = true;
    } else if (a == "--compress") {
      if (!value(v) || v.size() != 1 || v[0] < '0' || v[0] > '2') return false;
      g_opt.Compress = v[0] - '0';
    } else if (a == "--log") {
      if (!value(g_opt.LogFile) || g_opt.LogFile.empty()) return false;
    } else if (a == "--loglevel") {
      if (!value(v) || v.size() != 1 || v[0] < '0' || v[0] > '6') return false;
      g_opt.LogLevel = v[0] - '0';
    } else {
      return false;
    }
  }
  return !g_opt.Server.empty();
}

int Entry(int, char**) {
  // A tool: the usual signals end it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);

  TClientContext& ctx = ClientContext();
  ctx.ShortName = "clinet";
  ctx.Flags = (g_opt.Reconnect ? uint32_t(CF_RECONNECT) : 0u) | (g_opt.Fatal ? uint32_t(CF_FATAL_NETWORK) : 0u);
  ctx.CompressionMode = g_opt.Compress;
  OpenLogFile(g_opt.LogLevel, g_opt.LogFile.c_str(), 0xFFFFFFFFu, 0);
  if (!InitObjects(nullptr, nullptr, 0, 0) || !InitEvents(nullptr, nullptr, RecordConvertHook, Check)) {
    std::fprintf(stderr, "clinet: the client runtime does not start\n");
    return 3;
  }
  TClientObject* core = CreateObject(0, nullptr, CoreProc, nullptr, sizeof(TClientObject), otObj);
  ctx.CoreObject = core;
  SetCoreObject(core);
  int first = NewObject();
  Obj o;
  LiveObject(first, o);
  Out("OBJ %d %04x", first, unsigned(o.Addr));
  int code = Network_Init(ctx, g_opt.Server, g_opt.Local);
  // No session negotiates here: the mode asked for holds from the start.
  if (code == 0) Network_SetCompression(g_opt.Compress);
  if (code == 0) {
    std::thread reader(Reader, core);
    SetObjectManagerThread();
    ExecuteMessageLoop(nullptr);
    // The loop ends only on the reader's last post ("quit" or the end of input), after which the
    // reader ends: joined here so that it holds no reference to the core object any more.
    reader.join();
  }
  ctx.Flags |= CF_ENDING;
  Network_Done();
  for (size_t n = 1; n < g_objs.size(); ++n) DropObject(long(n));
  SetCoreObject(nullptr);
  ctx.CoreObject = nullptr;
  DestroyObject(core);
  ShutdownEvents();
  Out("EXIT live=%ld", PacketsAllocated());
  return code ? 3 : g_exit;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv)) {
    Usage();
    return 2;
  }
  return ClientMain(argc, argv, Entry);
}
