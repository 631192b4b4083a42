// Internal requests (intreq.h).
#include "intreq.h"

#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "errans.h"
#include "pckqueue.h"
#include "pktreg.h"
#include "qvdefs.h"
#include "srvhooks.h"

namespace {

// One shared table holds the registrations: each key maps to a stack of request handles, not
// pointers. A request can therefore be deleted while its handle is still stacked, and the stale
// entry is dropped when it is popped and fails to resolve.
std::map<uint32_t, std::vector<uint32_t>>& InternalMap() {
  static std::map<uint32_t, std::vector<uint32_t>> m;
  return m;
}

// Client in the high half, packet id in the low half: client 3 and packet 5 give 0x00030005.
uint32_t KeyOf(uint16_t client, uint16_t pckid) { return uint32_t(client) << 16 | pckid; }
uint32_t KeyOf(PINTERNAL_REQUEST r) { return KeyOf(r->ReqClient, r->ReqPckId); }

PINTERNAL_REQUEST Resolve(uint32_t h) {
  return static_cast<PINTERNAL_REQUEST>(RegHandleGet(h, rkInternalReq));
}

bool Push(PINTERNAL_REQUEST r) {
  try {
    InternalMap()[KeyOf(r)].push_back(r->Handle);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Pops the top of a key's stack (its handle), 0 when none.
uint32_t PopTop(uint32_t key) {
  auto& m = InternalMap();
  auto it = m.find(key);
  if (it == m.end()) return 0;
  uint32_t h = it->second.back();
  it->second.pop_back();
  // The key goes with its last handle, because readers such as X_GetAssociatedRequest call back()
  // without testing for an empty stack.
  if (it->second.empty()) m.erase(it);
  return h;
}

}  // namespace

PINTERNAL_REQUEST X_CreateRequest(PPacket Request, INTERNAL_HANDLER Handler,
                                  DESTROY_HANDLER Destroy, void* Context) {
  if (!Request) return nullptr;
  PINTERNAL_REQUEST r = new (std::nothrow) _internal_request_t;
  if (!r) return nullptr;
  r->Handle = RegHandleNew(rkInternalReq, r);
  if (!r->Handle) {
    delete r;
    return nullptr;
  }
  PNHEADER h = GetPacketMem(Request);
  r->ReqClient = h->client;
  r->ReqPckId = h->packetid;
  r->Callback = Handler;
  r->Destroy = Destroy;
  r->Context = Context;
  return r;
}

// Takes ownership of pck, which is freed when Command is null or cannot be registered.
// Registration comes before queueing, and the header gets the request's client and packet id, so
// an answer carrying them finds this request.
int X_SubmitRequest(PINTERNAL_REQUEST Command, PPacket pck) {
  if (!pck) return 0;
  if (!Command || !Push(Command)) {
    _FreePacket(pck);
    return 0;
  }
  PNHEADER h = GetPacketMem(pck);
  h->client = Command->ReqClient;
  h->packetid = Command->ReqPckId;
  X_PutBackPacket(pck);
  return 1;
}

// X_ProcessRequest pops a request before calling it, so a handler that expects a further answer
// must register again through here.
int X_ContinueRequest(PINTERNAL_REQUEST Command) { return Command && Push(Command) ? 1 : 0; }

// Drops the top registration under Command's key and returns how many remain: a stack of three
// gives 2.
int X_DoneRequest(PINTERNAL_REQUEST Command) {
  if (!Command) return 0;
  uint32_t key = KeyOf(Command);
  PopTop(key);
  auto& m = InternalMap();
  auto it = m.find(key);
  return it == m.end() ? 0 : int(it->second.size());
}

PINTERNAL_REQUEST X_GetAssociatedRequest(PPacket pck) {
  if (!pck) return nullptr;
  PNHEADER h = GetPacketMem(pck);
  auto& m = InternalMap();
  auto it = m.find(KeyOf(h->client, h->packetid));
  return it == m.end() ? nullptr : Resolve(it->second.back());
}

// Returns 1 when the packet was consumed by the receiver, and 0 when no live request was found and
// pck still belongs to the caller.
int X_ProcessRequest(PPacket pck) {
  if (!pck) return 0;
  PNHEADER h = GetPacketMem(pck);
  uint32_t key = KeyOf(h->client, h->packetid);
  for (;;) {
    uint32_t top = PopTop(key);
    if (!top) return 0;
    PINTERNAL_REQUEST r = Resolve(top);
    if (!r) continue;  // destroyed while registered: not a receiver
    // The handler may destroy its own request, so r must not be touched after this call.
    if (r->Callback)
      r->Callback(r, pck);
    else
      _FreePacket(pck);
    return 1;
  }
}

int X_InternalDispatch(PPacket pck) {
  if (!pck) return 0;
  if (pck->Code == xxDestroyRequest && PacketOrigin(pck) == poServer &&
      GetPacketMem(pck)->length >= sizeof(_delete_request_t)) {
    _delete_request_t d;
    memcpy(&d, pck, sizeof d);
    PNHEADER h = GetPacketMem(pck);
    h->packetid = d.ReqPckId;
    h->client = d.ReqClient;
    // Drains the whole stack from the top, so a nested run goes before the run beneath it. Stale
    // handles resolve to null, which X_DestroyRequest ignores.
    uint32_t key = KeyOf(d.ReqClient, d.ReqPckId);
    while (uint32_t top = PopTop(key)) X_DestroyRequest(Resolve(top));
  } else if (pck->Code == xxDestroyRequest) {
    return X_SendError(pck, errInvSerReq);
  }
  _FreePacket(pck);
  return 0;
}

// Destroys nothing itself: it queues a packet naming the target in its body, and
// X_InternalDispatch does the work later. Returns 0 when the key has no registration.
int X_KillRequest(PPacket pck, uint16_t client, uint16_t pckid) {
  if (pck) _FreePacket(pck);
  auto& m = InternalMap();
  if (m.find(KeyOf(client, pckid)) == m.end()) return 0;
  PPacket d = _AllocPacket(sizeof(_delete_request_t));
  if (!d) return 0;
  _delete_request_t b = {xxDestroyRequest, client, pckid};
  memcpy(d, &b, sizeof b);
  GetPacketMem(d)->client = client;
  GetPacketMem(d)->packetid = 0;
  X_PutBackPacket(d);
  return 1;
}

int X_DestroyRequest(PINTERNAL_REQUEST r) {
  if (!r || r->Code != xxInternalRequest || Resolve(r->Handle) != r) return 0;
  // Clearing the code and releasing the handle before the callback makes a repeated destroy from
  // inside it return 0 instead of deleting twice.
  r->Code = 0;
  RegHandleRelease(r->Handle);
  if (r->Destroy) r->Destroy(r);
  if (r->Pck) _FreePacket(r->Pck);
  delete r;
  return 1;
}

void X_CloneSender(PPacket dst, PPacket src) {
  if (!dst || !src) return;
  GetPacketMem(dst)->packetid = GetPacketMem(src)->packetid;
  GetPacketMem(dst)->client = GetPacketMem(src)->client;
}

int X_PutbackRequest(PINTERNAL_REQUEST Command) {
  PPacket p = _AllocPacket(6);
  if (!p) return 0;
  p->Code = srQNop;
  return X_SubmitRequest(Command, p);
}

int X_RefuseInternalRequest(PPacket pck) { return X_SendError(pck, errInvSerReq); }

int InternalDepth(uint16_t client, uint16_t pckid) {
  auto& m = InternalMap();
  auto it = m.find(KeyOf(client, pckid));
  return it == m.end() ? 0 : int(it->second.size());
}
int InternalKeys() { return int(InternalMap().size()); }

void X_DestroyAllRequests() {
  auto& m = InternalMap();
  while (!m.empty()) {
    // The key is copied because PopTop erases the map node it comes from.
    uint32_t key = m.begin()->first;
    while (uint32_t top = PopTop(key)) X_DestroyRequest(Resolve(top));
  }
}
