// The event check and the record-conversion filter (clevcheck.h).
#include "clevcheck.h"

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "clcatalog.h"
#include "cllog.h"
#include "clnetwork.h"
#include "clrequest.h"
#include "libparams.h"
#include "packet.h"
#include "srvpck.h"

namespace {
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
    if (ev->Command == cmServiced && IsManager(target) && h->length >= 6 && p->Code == saLockMsg &&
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

namespace {

#define EVLOG(flags, ...) UnitLog(LOGCH_APP, "NETCORE", (flags), __VA_ARGS__)

const size_t kElemHead = 2;  // u16 element size

std::atomic<TCnvRecReadHook> g_read_hook{nullptr};

TCnvRecReadHook ReadHook() {
  if (TCnvRecReadHook h = g_read_hook.load()) return h;
  LibraryContext* main = MainLibrary();
  return main ? main->ReadHook : nullptr;
}

uint16_t Rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void Wr16(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Bytes of a record buffer: head, body and record string.
size_t RecordBytes(const TDbRec* r) { return DBREC_SIZE(r) + DbRecStrSize(r); }

// A record buffer as a packet of its own (the record check and the hook work on packets).
PDbRec CopyRecord(const uint8_t* p, size_t n) {
  Packet* pck = _AllocPacket(n);
  if (!pck) return nullptr;
  std::memcpy(pck, p, n);
  return reinterpret_cast<PDbRec>(pck);
}

// Whether n bytes hold exactly one sound record.
bool ElementRecordSound(const uint8_t* p, size_t n) {
  if (n < DBREC_HDR_SIZE) return false;
  const TDbRec* r = reinterpret_cast<const TDbRec*>(p);
  if (DBREC_SIZE(r) > n) return false;
  PDbRec copy = CopyRecord(p, n);
  if (!copy) return false;
  bool ok = RecordPasses(copy) && RecordBytes(copy) == n;
  FreeDbRec(copy);
  return ok;
}

// Runs the hook over a record buffer: the converted buffer (the given one or a new one; the
// given one is freed when replaced), or null when the hook refused it (both freed).
PDbRec Convert(PDbRec rec, TCnvRecReadHook hook) {
  TMemRec mr{};
  SetMemRec(&mr, rec);
  int r = hook(&mr);
  PDbRec out = mr.DbRec;
  if (out != rec) FreeDbRec(rec);
  if (r == 0) {
    FreeDbRec(out);
    return nullptr;
  }
  return out;
}

// The event's packet replaced by a new one that keeps the received routing.
void Replace(_tevent_* ev, Packet* old, Packet* now) {
  PNHEADER oh = GetPacketMem(old), nh = GetPacketMem(now);
  uint16_t length = nh->length;
  *nh = *oh;
  nh->length = length;
  nh->link = 0;
  __FreePacket(old);
  ev->Param2 = uintptr_t(length) + sizeof(_NHEADER_);  // as delivered (clnetdeliver.h)
  ev->Param4 = reinterpret_cast<uintptr_t>(now);
}

void DropEvent(_tevent_* ev, Packet* p) {
  __FreePacket(p);
  ev->Param4 = 0;
}

int ConvertRecordAnswer(_tevent_* ev, Packet* p, TCnvRecReadHook hook) {
  PDbRec rec = reinterpret_cast<PDbRec>(p);
  if (!RecordPasses(rec)) return 1;
  PDbRec copy = CopyRecord(reinterpret_cast<const uint8_t*>(p), GetPacketMem(p)->length);
  if (!copy) return 1;
  PDbRec out = Convert(copy, hook);
  if (out && GetPacketMem(reinterpret_cast<Packet*>(out))->length != RecordBytes(out)) {
    // The answer carries the record alone, without the room of its buffer.
    Packet* trimmed = _ReallocPacket(reinterpret_cast<Packet*>(out), RecordBytes(out));
    if (trimmed) out = reinterpret_cast<PDbRec>(trimmed);
  }
  if (!out) {
    EVLOG(5, "RecordConvertHook: record answer %04x refused by the conversion\n",
          unsigned(GetPacketMem(p)->packetid));
    DropEvent(ev, p);
    return 0;
  }
  Replace(ev, p, reinterpret_cast<Packet*>(out));
  return 1;
}

uint64_t RefKey(const TDref& d) {
  return uint64_t(d.RecId.Dfile) << 40 | uint64_t(d.RecId.RecNo) << 16 | d.UniqNum;
}

struct Element {
  size_t At;    // offset of the record in the answer
  size_t Size;  // record bytes
  uint64_t Key;
};

// Walks the items of a field-query answer: false when a head, a data block or an element does
// not fit. Record elements are collected; *end gets the offset after the last item.
bool WalkQueryFields(const uint8_t* b, size_t len, std::vector<Element>* elems, size_t* end) {
  if (len < sizeof(apQueryFields)) return false;
  unsigned count = Rd16(b + offsetof(apQueryFields, ItemCount));
  size_t pos = sizeof(apQueryFields);
  for (unsigned i = 0; i < count; ++i) {
    if (len - pos < sizeof(FIELD_ITEM)) return false;
    FIELD_ITEM it;
    std::memcpy(&it, b + pos, sizeof it);
    size_t data = pos + sizeof(FIELD_ITEM);
    if (len - data < it.DataSizeInBytes) return false;
    size_t stop = data + it.DataSizeInBytes;
    if ((it.Flags & FI_ITEM_DBREC) && !(it.Flags & FI_ITEM_ERROR)) {
      for (size_t q = data; q < stop;) {
        if (stop - q < kElemHead) return false;
        size_t esz = Rd16(b + q);
        if (esz < kElemHead + DBREC_HDR_SIZE + EMPTY_BODY_SIZE || esz > stop - q) return false;
        const uint8_t* r = b + q + kElemHead;
        if (!ElementRecordSound(r, esz - kElemHead)) return false;
        TDref d;
        std::memcpy(&d, r + offsetof(TDbRec, Dref), sizeof d);
        elems->push_back(Element{q + kElemHead, esz - kElemHead, RefKey(d)});
        q += esz;
      }
    }
    pos = stop;
  }
  *end = pos;
  return true;
}

int RebuildQueryFields(_tevent_* ev, Packet* p, TCnvRecReadHook hook) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  const size_t len = GetPacketMem(p)->length;
  std::vector<Element> elems;
  size_t end = 0;
  if (!WalkQueryFields(b, len, &elems, &end)) {
    EVLOG(1, "RecordConvertHook: malformed field-query answer %04x (length %u) dropped\n",
          unsigned(GetPacketMem(p)->packetid), unsigned(len));
    DropEvent(ev, p);
    return 0;
  }
  // Convert every record once per reference; the first conversion of a reference holds.
  std::map<uint64_t, PDbRec> done;
  auto release = [&done] {
    for (auto& e : done) FreeDbRec(e.second);
    done.clear();
  };
  bool failed = false;
  size_t newlen = end;
  for (const Element& e : elems) {
    auto it = done.find(e.Key);
    if (it == done.end()) {
      PDbRec copy = CopyRecord(b + e.At, e.Size);
      PDbRec out = copy ? Convert(copy, hook) : nullptr;
      // A record the hook refuses, or no memory for its copy: the rebuild fails.
      if (!out) {
        failed = true;
        break;
      }
      it = done.emplace(e.Key, out).first;
    }
    newlen = newlen - e.Size + RecordBytes(it->second);
  }
  Packet* np = nullptr;
  if (!failed && newlen <= 0xFFFF && newlen <= PACKET_MAX_LEN)
    np = R_AllocPacket(newlen < sizeof(apQueryFields) ? sizeof(apQueryFields) : newlen, 0xFFFF);
  if (!np) {
    linux_break_point(0, 0, "client/evthook", 173);
    EVLOG(1, "RecordConvertHook: field-query answer %04x could not be rebuilt: dropped\n",
          unsigned(GetPacketMem(p)->packetid));
    release();
    DropEvent(ev, p);
    return 0;
  }
  uint8_t* o = reinterpret_cast<uint8_t*>(np);
  std::memcpy(o, b, sizeof(apQueryFields));
  unsigned count = Rd16(b + offsetof(apQueryFields, ItemCount));
  size_t in = sizeof(apQueryFields), out = sizeof(apQueryFields);
  size_t next_elem = 0;
  for (unsigned i = 0; i < count; ++i) {
    FIELD_ITEM it;
    std::memcpy(&it, b + in, sizeof it);
    size_t data = in + sizeof(FIELD_ITEM), stop = data + it.DataSizeInBytes;
    size_t head = out;
    std::memcpy(o + out, b + in, sizeof it);
    out += sizeof it;
    if ((it.Flags & FI_ITEM_DBREC) && !(it.Flags & FI_ITEM_ERROR)) {
      for (size_t q = data; q < stop;) {
        const Element& e = elems[next_elem++];
        const PDbRec rec = done[e.Key];
        size_t n = RecordBytes(rec);
        Wr16(o + out, unsigned(n + kElemHead));
        std::memcpy(o + out + kElemHead, rec, n);
        out += n + kElemHead;
        q += e.Size + kElemHead;
      }
    } else {
      std::memcpy(o + out, b + data, it.DataSizeInBytes);
      out += it.DataSizeInBytes;
    }
    size_t grown = out - head - sizeof(FIELD_ITEM);
    if (grown > 0xFFFF) {  // an item's data outgrew its size word
      release();
      __FreePacket(np);
      linux_break_point(0, 0, "client/evthook", 173);
      DropEvent(ev, p);
      return 0;
    }
    Wr16(o + head + offsetof(FIELD_ITEM, DataSizeInBytes), unsigned(grown));
    in = stop;
  }
  release();
  Replace(ev, p, np);
  return 1;
}

}  // namespace

void SetCnvRecReadHook(TCnvRecReadHook hook) { g_read_hook.store(hook); }

int RecordConvertHook(TClientObject*, _tevent_* ev) {
  if (!ev || ev->Kind != EVENT_KIND_MESSAGE || ev->Command != cmServiced) return 1;
  TCnvRecReadHook hook = ReadHook();
  if (!hook || !RecConvApplies(GetThreadRecConv())) return 1;
  Packet* p = reinterpret_cast<Packet*>(ev->Param4);
  if (!p || GetPacketMem(p)->length < 2) return 1;
  if (p->Code == saRecord) return ConvertRecordAnswer(ev, p, hook);
  if (p->Code == saQueryFields) return RebuildQueryFields(ev, p, hook);
  return 1;
}
