// The event check and the record-conversion filter (clevcheck.h).
#include "clevcheck.h"

#include "clcatalog.h"
#include "clnetwork.h"
#include "packet.h"

namespace {
const uint16_t kLockMessage = 0x8201;
const uint16_t kRecordRefChanged = 160;

bool IsManager(TClientObject* obj) { return GetObjectFlags(obj) != 0 && obj->Type == otManager; }
}  // namespace

int PacketEventCheck(_tevent_* ev, int* killed, Packet* pck) {
  if (pck) {
    _FreePacket(pck);
    return 1;
  }
  if (!ev) return 1;
  if (killed) *killed = 0;
  if (ev->Kind != EVENT_KIND_MESSAGE) return 1;
  TClientObject* target = ev->Target;
  if (ev->Command == cmServiced || ev->Command == cmRefused) {
    Packet* p = reinterpret_cast<Packet*>(ev->Param4);
    if (!p) return 1;
    PNHEADER h = GetPacketMem(p);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    // A lock notification: Answer u16, ReqComm u16, LockEvent u16, Dref.
    if (ev->Command == cmServiced && IsManager(target) && h->length >= 6 && p->Code == kLockMessage &&
        uint16_t(b[4] | (b[5] << 8)) == kRecordRefChanged) {
      if (killed) *killed = 1;
      return 0;
    }
    if (killed) *killed = 1;
    if (Network_IsKilled(h->packetid) && !IsManager(target)) return 0;
    return OwnsAddress(target, h->sender) ? 1 : 0;
  }
  if (ev->Command == cmTimeOut) {
    uint16_t id = uint16_t(ev->Param2), address = uint16_t(ev->Param1);
    if (Network_IsKilled(id) && !IsManager(target)) return 0;
    return OwnsAddress(target, address) ? 1 : 0;
  }
  return 1;
}

bool RecConvApplies(bool thread_flag) {
  int mode = GetRecConvMode();
  if (mode == 0) return thread_flag;
  return mode == 2;
}

int RecordConvertHook(TClientObject*, _tevent_*) { return 1; }
