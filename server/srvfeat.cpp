// The feature exchange: the listing of what the server offers and the node's client flags.
//
// Body of request and answer: the head rpFeatureOperation (srvpck.h: Code u16, Flags u32, Request
// u16, pad u16, Count u16, pad u16), then items from byte 14: Size u16 (whole item), 0 u16,
// Identifier u32, Size - 8 data bytes; a Size of 0 ends the list. Request 2 lists, 3 sets the flags
// 1, 2, 4 and 8 from the items of those identifiers (first data byte non-zero = on). A setting
// request's chain is checked whole before any flag changes: every item inside the body with
// Size >= 9, at most Count items.
#include "errans.h"
#include "pckqueue.h"
#include "qvdefs.h"
#include "srvmain.h"
#include "srvpck.h"
#include "srvuser.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum : uint32_t {
  fiVERS = 0x56455253,
  fiQRUN = 0x5152554E,
  fiNOTE = 0x6E6F7465,
  fiXEHT = 0x58454854,
  fiLOCK = 0x4C4F434B,
  fiLIFE = 0x4C494645,
  fiUTCT = 0x55544354,
  fiPSET = 0x50534554,
  fiKLST = 0x4B4C5354,
  fiFLDQ = 0x464C4451,
  fiFSET = 0x46534554,
  fiMAIL = 0x4D41494C,
  fiRLCK = 0x524C434B,
  fiDOWC = 0x444F5743,
  fiRVRS = 0x52565253,
  fiGZIP = 0x475A4950,
  fiMOKK = 0x4D4F4B4B,
};
constexpr size_t kHead = sizeof(rpFeatureOperation);

void Put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>* b, uint32_t v) {
  Put16(b, uint16_t(v));
  Put16(b, uint16_t(v >> 16));
}
// The 8-byte header and the one zero data byte every item starts with.
void ItemHead(std::vector<uint8_t>* b, uint16_t size, uint32_t id) {
  Put16(b, size);
  Put16(b, 0);
  Put32(b, id);
  b->push_back(0);
}

void Listing(PPacket rp) {
  std::vector<uint8_t> items;
  unsigned count = 0;
  ItemHead(&items, 25, fiVERS);
  Put16(&items, 201);
  Put16(&items, 1);
  Put16(&items, 0);
  Put32(&items, 0x11);
  Put16(&items, 0);
  Put32(&items, MaxPgsStr ? uint32_t(strtoul(MaxPgsStr, nullptr, 10)) : 0);
  ++count;
  ItemHead(&items, 11, fiQRUN);
  Put16(&items, 136);
  ++count;
  if (!DisableNotice) {
    ItemHead(&items, 17, fiNOTE);
    Put32(&items, 0);
    Put32(&items, 3);
    ++count;
  }
  for (uint32_t id : {fiXEHT, fiLOCK, fiLIFE, fiUTCT, fiPSET, fiKLST, fiFLDQ, fiFSET, fiMAIL,
                      fiRLCK, fiDOWC, fiRVRS}) {
    ItemHead(&items, 9, id);
    ++count;
  }
  if (GetNetworkCompression() != ncDisabled) {
    ItemHead(&items, 9, fiGZIP);
    ++count;
  }
  if (TavKerConfig) {
    size_t n = strnlen(TavKerConfig, 4096);
    Put16(&items, uint16_t(n + 9));
    Put16(&items, 0);
    Put32(&items, fiMOKK);
    items.insert(items.end(), TavKerConfig, TavKerConfig + n);
    items.push_back(0);
    ++count;
  }
  Put32(&items, 0);  // end mark
  size_t total = kHead + items.size() + 18;
  PPacket ans = total <= PACKET_MAX_LEN ? X_AllocPacket(total, rp) : nullptr;
  if (!ans) {
    X_SendError(rp, errNoMem);
    return;
  }
  uint8_t* a = reinterpret_cast<uint8_t*>(ans);
  uint16_t code = saFeatureOp, n = uint16_t(count + 1);
  memcpy(a, &code, 2);
  memcpy(a + offsetof(rpFeatureOperation, Count), &n, sizeof n);
  memcpy(a + kHead, items.data(), items.size());
  if (!X_SendPacket(ans, nullptr)) _FreePacket(ans);
  _FreePacket(rp);
}

void Setting(PPacket rp) {
  PNHEADER h = GetPacketMem(rp);
  int node = h->client;
  size_t len = h->length;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(rp);
  if (node < 1 || node > MAX_PCK_NODE || len < kHead) {
    X_SendError(rp, errInvSerReq);
    return;
  }
  uint16_t count;
  memcpy(&count, b + offsetof(rpFeatureOperation, Count), sizeof count);
  struct Item {
    uint32_t id;
    uint8_t on;
  };
  std::vector<Item> items;
  size_t off = kHead;
  while (items.size() < count) {
    if (off + 2 > len) break;  // no end mark: the body ends the list
    uint16_t size;
    memcpy(&size, b + off, 2);
    if (size == 0) break;
    if (size < 9 || off + size > len) {
      X_SendError(rp, errInvSerReq);
      return;
    }
    uint32_t id;
    memcpy(&id, b + off + 4, 4);
    items.push_back({id, b[off + 8]});
    off += size;
  }
  _PUserInfo info = &_UserInfoArr[node];
  uint32_t flags = info->ClientFeatureFlags;
  for (const Item& it : items) {
    if (it.id != CLIENT_MAIL_NOTICES && it.id != CLIENT_REF_LOCK_MSGS &&
        it.id != CLIENT_RECORD_VERSIONS && it.id != CLIENT_COMPRESSED)
      continue;
    if (it.on)
      flags |= it.id;
    else
      flags &= ~it.id;
  }
  // The answer itself goes out under the old compression flag.
  info->ClientFeatureFlags = flags & ~uint32_t(CLIENT_COMPRESSED);
  SetNodeRequestedCompression(node, 0);
  rp->Code = saOk;
  if (!X_SendPacket(rp, nullptr)) _FreePacket(rp);
  info->ClientFeatureFlags = flags;
  SetNodeRequestedCompression(node, (flags & CLIENT_COMPRESSED) ? 1 : 0);
}

}  // namespace

void X_FeatureRequest(PPacket rp) {
  uint16_t request = 0;
  if (GetPacketMem(rp)->length >= offsetof(rpFeatureOperation, Request) + sizeof request)
    memcpy(&request, reinterpret_cast<uint8_t*>(rp) + offsetof(rpFeatureOperation, Request),
           sizeof request);
  if (request == 2)
    Listing(rp);
  else if (request == 3)
    Setting(rp);
  else
    X_SendError(rp, errInvSerReq);
}
