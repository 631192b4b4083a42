// Delivery of received answers, refusals and time-outs (clnetdeliver.h).
#include "clnetdeliver.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "clanswer.h"
#include "clcatalog.h"
#include "clevent.h"
#include "cllog.h"
#include "clmanager.h"
#include "clnetwork.h"
#include "cltexts.h"
#include "pckdump.h"
#include "qvdefs.h"
#include "qvzlib.h"
#include "srvpck.h"

#define NETCORE(flags, ...) UnitLog(LOGCH_APP, "NETCORE", (flags), __VA_ARGS__)

namespace {
const uint32_t kFatalNetwork = 0x10000;

// Error codes of an error answer that count as critical server errors.
bool CriticalError(unsigned code) {
  return code == errDbDescLoad || code == errServerDown ||
         (code >= errNewServer && code <= errOtherServer) || code == errOtherServerStarted;
}
// The packet as one log line at level 5 when level 4 is on.
void Dump(Packet* pck, const char* tag) {
  if (!pck || !CheckLogLevel(4)) return;
  uint32_t detail = CheckLogLevel(6) ? 11 : CheckLogLevel(5) ? 3 : 2;
  char* text = nullptr;
  {
    // The lock covers only the making of the text; the log line is written after its release.
    std::shared_lock<std::shared_mutex> l(DescriptionLock());
    text = VarkonaDumpPacket(pck, tag, detail);
  }
  if (!text) return;
  NETCORE(5, "%s\n", text);
  std::free(text);
}
}  // namespace

std::shared_mutex& DescriptionLock() {
  static std::shared_mutex lock;
  return lock;
}

void CClientNetworkDelivery::OnAbortWaits() { AbortConnectionWaits(); }

void CClientNetworkDelivery::OnConnecting() { NotifyCore(6, 0, 0); }

bool CClientNetworkDelivery::PostToCommThread(INetworkObject* obj) {
  // True only when the message was posted; without a Comm object nothing is sent and the result is
  // false.
  return Comm &&
         PostMessage(Comm, cmNetworkSendPacket, reinterpret_cast<uintptr_t>(obj), 0, 0, 0, 0) > 0;
}

// Takes over the packet. It is freed here when the sender address has no owner or the post fails;
// otherwise the posted event carries the pointer, and the caller must not touch it again.
void CClientNetworkDelivery::Deliver(Packet* pck, uint32_t command) {
  PNHEADER h = GetPacketMem(pck);
  uint16_t sender = h->sender;
  // A body shorter than two bytes holds no code, so 0 is posted in its place.
  uint16_t code = h->length >= 2 ? pck->Code : 0;
  TClientObject* owner = FindAddressOwner(sender);
  if (!owner) {
    NETCORE(5, "Address entry 0x%04x mismatch\n", unsigned(sender));
    __FreePacket(pck);
    return;
  }
  if (PostMessage(owner, command, code, uintptr_t(h->length) + sizeof(_NHEADER_), h->packetid,
                  reinterpret_cast<uintptr_t>(pck), 0) != 1) {
    NETCORE(5, "Object 0x%p was unexceptedly destroyed.\n", static_cast<void*>(owner));
    __FreePacket(pck);
  }
}

// Callers must go on with the returned pointer only: it is the same packet when there was no
// envelope, a new one with the old freed, or null when inflating failed and the packet is already
// gone.
Packet* CClientNetworkDelivery::Unwrap(Packet* pck) {
  PNHEADER h = GetPacketMem(pck);
  // The server wraps its answers in srEnvelope; either envelope code is opened.
  if (h->length < 2 || (pck->Code != srEnvelope && pck->Code != saEnvelope)) return pck;
  Packet* plain = InflatePacket(pck);
  if (!plain) {
    NETCORE(1, "InflatePacket failed (id:%04x, length:%u): packet dropped\n", unsigned(h->packetid),
            unsigned(h->length));
    __FreePacket(pck);
    if (Flags & kFatalNetwork) OnNetworkError(0);
    return nullptr;
  }
  __FreePacket(pck);
  return plain;
}

Packet* CClientNetworkDelivery::OnOutgoingPacket(Packet* pck) {
  Dump(pck, "SEND");
  // Only the value 2 wraps outgoing packets, while OnPacketServiced opens envelopes for any value
  // but 0.
  if (!pck || Compress != 2) return pck;
  Packet* env = DeflatePacket(pck, srEnvelope);
  if (!env) return pck;                            // goes out as it is
  std::memset(pck, 0, GetPacketMem(pck)->length);  // a login request carries a password
  __FreePacket(pck);
  return env;
}

void CClientNetworkDelivery::OnPacketServiced(Packet* pck) {
  if (!pck) return;
  // Opening comes first because the dump, the text conversion and the error test below work on the
  // plain answer.
  if (Compress != 0 && !(pck = Unwrap(pck))) return;
  Dump(pck, "SERV");
  ConvertAnswerPacketText(pck);
  PNHEADER h = GetPacketMem(pck);
  if ((Flags & kFatalNetwork) && h->length >= offsetof(apExecErr, Str) && pck->Code == saError) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(pck) + offsetof(apExecErr, ErrCode);
    // The code is put together from single bytes, low byte first, which needs no alignment: 0x34,
    // 0x12 gives 0x1234.
    unsigned err = unsigned(b[0] | (b[1] << 8));
    if (CriticalError(err)) {
      NETCORE(1, "Varkona szerver kritikus hiba: %s\n", ServerErrorText(err).c_str());
      OnNetworkError(0);
    }
  }
  // A critical error answer is delivered too, so the requester gets its reply besides the network
  // error sent to Comm.
  Deliver(pck, cmServiced);
}

void CClientNetworkDelivery::OnPacketRefused(Packet* pck, int) {
  if (!pck) return;
  // A request wrapped when it left is opened again (a plain one passes as it is).
  if (!(pck = Unwrap(pck))) return;
  Dump(pck, "REFU");
  if (Flags & kFatalNetwork) {
    // With the fatal flag any refusal is reported as a network error, whatever its reason; the
    // packet still goes back to its sender below.
    NETCORE(1, "Varkona szerver refused hiba\n");
    OnNetworkError(0);
  }
  Deliver(pck, cmRefused);
}

// No packet comes with a time-out, so the owner is found by the sender address and gets just that
// address and the packet id. When the address has no owner, nothing is posted.
void CClientNetworkDelivery::OnTimeOut(uint16_t id, uint16_t sender, int) {
  if (Flags & kFatalNetwork) {
    NETCORE(1, "Varkona szerver timeout hiba.\n");
    OnNetworkError(0);
  }
  if (TClientObject* owner = FindAddressOwner(sender))
    PostMessage(owner, cmTimeOut, sender, id, 0, 0, 0);
}

void CClientNetworkDelivery::OnNetworkError(int err) {
  // The error is only queued for the Comm object here, so callers carry on with their delivery at
  // once; without Comm it is dropped.
  if (Comm) PostMessage(Comm, cmNetworkError, uintptr_t(err), 0, 0, 0, 0);
}
