// The network facade of the client run: the communication thread that connects, reconnects and
// fires the runtime's timers, and the Network_* entry points (clrun.h, clnetwork.h).
//
// Communication thread states: initialising -> disconnected -> (cmNetworkConnect, connect 0)
// connected -> (cmNetworkError / cmNetworkReconnect) disconnected, retried 10 s later in reconnect
// mode -> ... -> (cmAbort, a fatal connect result, an unknown command) ended.
#include "clnetwork.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "clcatalog.h"
#include "clevent.h"
#include "cllog.h"
#include "clmanager.h"
#include "clnetdeliver.h"
#include "clrun.h"
#include "cltexts.h"
#include "cltimer.h"
#include "cltrans.h"
#include "netaddr.h"
#include "tcpdriver.h"

#define NETCORE(flags, ...) UnitLog(LOGCH_APP, "NETCORE", (flags), __VA_ARGS__)

namespace {

struct Facade : ITrSender {
  TClientContext* Ctx = nullptr;
  std::string Server, Client;
  std::unique_ptr<CTcpNetDriver> Driver;
  std::unique_ptr<CClientNetworkDelivery> Delivery;
  std::unique_ptr<CClientTransactions> Trans;
  TManager* Comm = nullptr;
  std::atomic<bool> Active{false};
  // The driver once its thread runs (AbortConnect may be called on it from the main thread), and
  // the end of the run: whichever of the two the other side sees first, no connect attempt
  // outlives Network_Done's abort.
  std::atomic<CTcpNetDriver*> Live{nullptr};
  std::atomic<bool> Ending{false};
  // The compression mode and the delivery that applies it: the delivery is made on the
  // communication thread, the mode set from the main thread (Network_SetCompression).
  std::mutex ModeLock;
  int Mode = 0;

  bool Ready() override { return Active.load() && Driver && Driver->IsConnected(); }
  uint16_t NewPacketId() override { return Driver->NewPacketId(); }
  uint16_t Send(Packet* p, uint16_t flags, uint16_t address, bool wait) override {
    return Driver->SendPacket(p, flags, address, wait);
  }
};
Facade* g_facade = nullptr;

// In reconnect mode a lost or refused connection is tried again this long after.
const int64_t kReconnectMs = 10000;

// Reconnect mode (CF_RECONNECT) while the run is not ending (CF_ENDING).
bool Reconnecting(const TClientContext* ctx) {
  return (ctx->Flags & (CF_RECONNECT | CF_ENDING)) == CF_RECONNECT;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CommThread(TManager* m) {
  Facade& f = *static_cast<Facade*>(m->Data);
  m->NoAbort.store(1);
  int status = 0;
  // Uncompressed until the session's negotiation switches it on (Network_SetCompression).
  {
    std::lock_guard<std::mutex> l(f.ModeLock);
    f.Delivery.reset(new CClientNetworkDelivery(f.Ctx->Flags, m, f.Mode));
  }
  f.Driver.reset(new CTcpNetDriver);
  // A driver that cannot start is fatal (status 5): the program ends instead of waiting.
  if (!f.Driver->Init(f.Delivery.get(), f.Server, f.Client)) status = 5;
  NotifyCore(status, status ? 3 : 0, 0);
  if (status) return;
  f.Live.store(f.Driver.get());
  if (PostMessage(m, cmNetworkConnect, 0, 0, 0, 0, 0) != 1) std::exit(-31);
  bool connected = false, pending = false;
  int64_t deadline = 0;
  int err = 0;
  const bool reconnect_mode = Reconnecting(f.Ctx);
  for (;;) {
    _tevent_* ev = f.Driver->PollEvent(m);
    if (ev == WAIT_EVENT_TIMEOUT) {
      FireTimers();
      if (pending && NowMs() > deadline && Reconnecting(f.Ctx)) {
        pending = false;
        PostMessage(m, cmNetworkConnect, 0, 0, 0, 0, 0);
      }
      continue;
    }
    if (!ev) {
      NETCORE(5, "commthread:%p pe==NULL\n", static_cast<void*>(m));
      break;
    }
    if (ev->Command == cmAbort) break;
    if (ev->Command == cmNetworkConnect) {
      if (connected || f.Ending.load()) continue;
      int r = f.Driver->Connect();
      err = errno;
      if (r == 0) {
        // Ready before the core object hears of it: a request sent on the report must not fail.
        connected = true;
        pending = false;
        f.Active = true;
        // Waits broken by the end of an earlier connection are over: an abort still queued for a
        // manager that was not waiting then is passed over by its next wait.
        NoteConnectionUp();
        NotifyCore(2, 0, 0);
      } else if (r >= 1 && r <= 127) {
        NotifyCore(5, r, err);
        break;
      } else if (reconnect_mode) {
        deadline = NowMs() + kReconnectMs;
        pending = true;
      } else {
        PostMessage(m, _cmNetworkTimeOut, uintptr_t(intptr_t(r)), uintptr_t(err), 0, 0, 0);
      }
    } else if (ev->Command == cmNetworkReconnect || ev->Command == cmNetworkError) {
      if (connected) f.Driver->Disconnect();
      if (ev->Command == cmNetworkError) NotifyCore(4, 15, int(ev->Param1));
      connected = false;
      f.Active = false;
      if (!pending && reconnect_mode) {
        deadline = NowMs() + kReconnectMs;
        pending = true;
      }
    } else if (ev->Command == cmNetworkSendPacket) {
      f.Driver->DisposeObject(reinterpret_cast<INetworkObject*>(ev->Param1));
    } else if (ev->Command == _cmNetworkTimeOut) {
      NotifyCore(1, int(intptr_t(ev->Param1)), int(ev->Param2));
    } else {
      NETCORE(1, "CommThread: Ismeretlen parancs [%04x]\n", ev->Command);
      status = 15;
      break;
    }
  }
  f.Active = false;
  f.Driver->Disconnect();
  NETCORE(5, "CommThread: terminating (status:%d, errno:%d)\n", status, err);
}

}  // namespace

void NotifyCore(int status, int code, int err) {
  NETCORE(5, "NotifyCore: %d [%s] (%d)\n", status, ExitCodeText(code).c_str(), err);
  TClientObject* core = GetCoreObject();
  if (PostMessage(core, cmNetworkStatus, uintptr_t(intptr_t(status)), uintptr_t(intptr_t(code)),
                  uintptr_t(intptr_t(err)), 0, 0) != 1) {
    TClientContext& ctx = ClientContext();
    if (!(ctx.Flags & CF_ENDING)) {
      NETCORE(1, "NotifyCore sikertelen: %s (%u)\n", ExitCodeText(status).c_str(),
              unsigned(status));
      std::exit(-31);
    }
  }
}

int Network_Init(TClientContext& ctx, const std::string& server, const std::string& client) {
  NETCORE(3, "Network_Init: %s %s\n", server.c_str(), client.c_str());
  if (g_facade) return 0;
  std::unique_ptr<Facade> f(new Facade);
  f->Ctx = &ctx;
  f->Server = server;
  f->Client = client;
  f->Trans.reset(new CClientTransactions(*f));
  f->Comm = CreateManager(0, 0x08000000u | MGR_NO_ADDRESS, CommThread, f.get());
  if (!f->Comm) return 3;
  g_facade = f.release();
  return 0;
}

void Network_Done() {
  Facade* f = g_facade;
  if (!f) return;
  // A connect attempt in progress ends at once (the thread may be waiting for it); then, the
  // message loop having ended, the abort goes straight into the thread's queue.
  f->Ending.store(true);
  if (CTcpNetDriver* d = f->Live.load()) d->AbortConnect();
  Message(f->Comm, cmAbort, 0, 0, 0, 0, 0);
  WaitManagerEnd(f->Comm);
  DestroyObject(f->Comm);
  if (f->Driver) f->Driver->Terminate();
  f->Trans.reset();
  f->Driver.reset();
  f->Delivery.reset();
  g_facade = nullptr;
  delete f;
}

namespace {
std::atomic<TNetworkSendHook> g_send_hook{nullptr};
}

bool Network_IsConnected() { return g_send_hook.load() || (g_facade && g_facade->Ready()); }

void SetNetworkSendHook(TNetworkSendHook hook) { g_send_hook.store(hook); }

uint16_t Network_SendPacket(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply) {
  if (TNetworkSendHook hook = g_send_hook.load()) return hook(pck, flags, address, wait_reply, 0);
  if (!g_facade || !g_facade->Driver) {
    __FreePacket(pck);
    return 0;
  }
  return g_facade->Driver->SendPacket(pck, flags, address, wait_reply);
}

uint16_t Network_SendTr(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply,
                        uint16_t trid) {
  if (TNetworkSendHook hook = g_send_hook.load())
    return hook(pck, flags, address, wait_reply, trid);
  if (!g_facade) {
    __FreePacket(pck);
    return 0;
  }
  return g_facade->Trans->SendTr(pck, flags, address, wait_reply, trid);
}

void Network_KillPacket(uint16_t id) {
  if (g_facade && g_facade->Driver) g_facade->Driver->KillPacket(id);
}

bool Network_IsKilled(uint16_t id) {
  return g_facade && g_facade->Driver && g_facade->Driver->IsKilled(id);
}

void Network_SetCompression(int mode) {
  if (!g_facade) return;
  std::lock_guard<std::mutex> l(g_facade->ModeLock);
  g_facade->Mode = mode;
  if (g_facade->Delivery) g_facade->Delivery->SetCompression(mode);
}

bool Network_Reconnect() {
  return g_facade && PostMessage(g_facade->Comm, cmNetworkReconnect, 0, 0, 0, 0, 0) == 1;
}

char* Network_AddressText(char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  sockaddr_in local{}, remote{};
  if (g_facade && g_facade->Driver) g_facade->Driver->GetAddresses(local, remote);
  std::string text = AddressToText(local, 3) + "@" + AddressToText(remote, -1);
  std::snprintf(buffer, size, "%s", text.c_str());
  return buffer;
}

void Network_Disconnect() {
  if (g_facade && g_facade->Driver) g_facade->Driver->Disconnect();
}
