// Waiting for answers, the default handling of unexpected events and the request functions of a
// client object (clreply.h).
#include "clreply.h"

#include <cstdio>
#include <cstring>

#include "clcatalog.h"
#include "clevent.h"
#include "cllog.h"
#include "hitset.h"  // rfNO_NEED (no display form) and rfRECSTR_BIT
#include "pcknames.h"
#include "qvdefs.h"
#include "srvpck.h"
#include "vkexcept.h"

#define LINERR(flags, ...) UnitLog(LOGCH_APP, "LINERR", (flags), __VA_ARGS__)

namespace {

const char kLinerr[] = "stdmod/linerr";

// Param4 is read as a packet just for these two commands. The event itself must not be null.
Packet* EventPacket(_tevent_* ev) {
  return (ev->Command == cmServiced || ev->Command == cmRefused)
             ? reinterpret_cast<Packet*>(ev->Param4)
             : nullptr;
}

uint16_t BodyLength(const Packet* p) { return GetPacketMem(const_cast<PPacket>(p))->length; }

// Whether the body holds what the code's reader needs.
bool AnswerFits(const Packet* p, uint16_t code) {
  // Readers copy fixed heads out of the body without checking again, so this test is what keeps
  // them inside it.
  size_t len = BodyLength(p);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  switch (code) {
    case saThNew: return len >= sizeof(apThNew);
    case saNewRec: return len >= sizeof(apNewRec);
    case saRecord: return RecordPasses(reinterpret_cast<const TDbRec*>(p));
    case saRecStr:
      // Strictly greater, since the string needs at least one byte, and its zero must lie inside
      // the body; Man_ReadRecStr relies on this for its strlen.
      return len > sizeof(apReadRecStr) &&
             std::memchr(b + sizeof(apReadRecStr), 0, len - sizeof(apReadRecStr));
    case saKeyList: return len >= sizeof(apKeyList);
    case saFeatureOp: return len >= sizeof(apFeatureOperation);
    case saIdxInfo: return len >= sizeof(apIdxInfo);
    // Other codes, saExpKeys among them, are checked only for the two-byte code itself, so whoever
    // reads further must check the length.
    default: return len >= 2;
  }
}

// The ErrCode of an error answer whose head reaches it (apExecErr); false for a shorter body.
bool ErrorAnswerCode(const Packet* p, int16_t* err) {
  if (BodyLength(p) < offsetof(apExecErr, ErrCode) + sizeof *err) return false;
  std::memcpy(err, reinterpret_cast<const uint8_t*>(p) + offsetof(apExecErr, ErrCode), sizeof *err);
  return true;
}

// Param4 is cleared so that a repeated drop, or a later look at the event, does not reach freed
// memory.
void Drop(_tevent_* ev) {
  if (Packet* p = EventPacket(ev)) {
    __FreePacket(p);
    ev->Param4 = 0;
  }
}

// The packet id an event belongs to (0 when none).
uint16_t EventId(_tevent_* ev) {
  // Answers and refusals carry the id in Param3, time-outs in Param2. Reading the wrong one would
  // make WaitEventForId discard the event it is waiting for.
  if (ev->Command == cmServiced || ev->Command == cmRefused) return uint16_t(ev->Param3);
  if (ev->Command == cmTimeOut) return uint16_t(ev->Param2);
  return 0;
}

// On a thread that does not throw, the message goes to the log and the 0 becomes the result of
// DefaultEventError.
template <class E>
int Raise(const E& e) {
  if (GetThrowFlag()) throw e;
  LINERR(1, "%s\n", e.what());
  return 0;
}

}  // namespace

// Turns an event nobody wanted into an exception or a log line and frees its packet. When it
// returns, the result is 0; a null event and cmAbort pass silently.
int DefaultEventError(_tevent_* ev) {
  if (!ev) return 0;
  switch (ev->Command) {
    case cmAbort: return 0;
    case cmRefused: {
      char text[64] = "";
      if (Packet* p = EventPacket(ev)) {
        // The header values are put into text while the packet still exists. Without a packet the
        // text stays empty.
        PNHEADER h = GetPacketMem(p);
        std::snprintf(text, sizeof text, "code:0x%04x id:0x%04x addr:0x%04x",
                      unsigned(BodyLength(p) >= 2 ? p->Code : 0), unsigned(h->packetid),
                      unsigned(h->sender));
      }
      Drop(ev);  // the exception carries the packet's names, not the packet
      return Raise(network_exception(130, kLinerr, __LINE__, text));
    }
    case cmServiced: {
      Packet* p = EventPacket(ev);
      // Falls back to the event's Param1 when the body cannot hold a code.
      uint16_t code = p && BodyLength(p) >= 2 ? p->Code : uint16_t(ev->Param1);
      if (p && (code == saError || code == saNoMem)) {
        // The exception reads the packet, so it is constructed before Drop.
        varkona_exception e(p, kLinerr, __LINE__);
        Drop(ev);
        return Raise(e);
      }
      Drop(ev);
      return Raise(varkona_exception(216, code, kLinerr, __LINE__));
    }
    case cmTimeOut: return Raise(network_exception(130, kLinerr, __LINE__));
    case _cmSignal:
      return Raise(
          varkona_exception(203, 0, kLinerr, __LINE__,
                            "A kérésre szánt idő túllépése miatt a feldolgozás megszakítva."));
    default: return Raise(varkona_exception(217, uint16_t(ev->Command), kLinerr, __LINE__));
  }
}

namespace {
// The wait of WaitReply and WaitReplyEx (clreply.h).
_tevent_* WaitAnswer(TManager* obj, uint16_t id, uint16_t expected, uint16_t intermediate,
                     int16_t ignorable, bool* ignored) {
  // Cleared before the first return, so true can only mean that the ignorable error arrived.
  if (ignored) *ignored = false;
  // Id 0 is a request that was not sent. Callers pass the result of a Send function straight in,
  // and such a failure ends here as null without an exception.
  if (!obj || id == 0) return nullptr;
  for (;;) {
    _tevent_* ev = WaitEventForId(obj, id);
    if (!ev || ev->Command == cmAbort) return nullptr;
    if (ev->Command == cmServiced) {
      Packet* p = EventPacket(ev);
      uint16_t code = uint16_t(ev->Param1);
      // An intermediate of 0 means there is none; without that test an answer with code 0 would be
      // skipped as well.
      if (code == saWorkSt || (intermediate && code == intermediate)) {
        Drop(ev);
        continue;
      }
      int16_t err;
      // An ignorable of 0 likewise switches this case off, so an error answer with ErrCode 0 is
      // still reported.
      if (p && code == saError && ignorable && ErrorAnswerCode(p, &err) && err == ignorable) {
        Drop(ev);
        if (ignored) *ignored = true;
        // Null is also the result of a failure; a caller that must tell the two apart needs the
        // ignored flag.
        return nullptr;
      }
      // The code in the event and the code in the body must agree before the layout is checked.
      if (p && code == expected && BodyLength(p) >= 2 && p->Code == expected &&
          AnswerFits(p, expected))
        return ev;
    }
    // The expected code with a body that does not fit ends here too and is reported as an
    // unexpected answer; its packet is freed.
    DefaultEventError(ev);
    return nullptr;
  }
}
}  // namespace

// A returned event still owns its packet: the caller has to drop it or take it over. After null
// there is nothing to free.
_tevent_* WaitReply(TManager* obj, uint16_t id, uint16_t expected, uint16_t intermediate,
                    int16_t ignorable) {
  return WaitAnswer(obj, id, expected, intermediate, ignorable, nullptr);
}

// Waits on the object's queue until an event arrives that belongs to id or to no request at all.
// Packet events for other ids are freed and logged.
_tevent_* WaitEventForId(TManager* obj, uint16_t id) {
  if (!obj || id == 0) return nullptr;
  for (;;) {
    _tevent_* ev = WaitEvent(obj);
    // The two WAIT_EVENT values are markers rather than events, so they must be sorted out before
    // Command is read.
    if (!ev || ev == WAIT_EVENT_TIMEOUT || ev == WAIT_EVENT_EMPTY) return nullptr;
    // Other commands, such as cmAbort, have no id and go to the caller whatever it is waiting for.
    bool packet_event =
        ev->Command == cmServiced || ev->Command == cmRefused || ev->Command == cmTimeOut;
    if (packet_event && EventId(ev) != id) {
      LINERR(5, "WaitEventForId: %s for id 0x%04x while waiting for 0x%04x, dropped\n",
             ev->Command == cmTimeOut ? "time-out" : FuncName(uint16_t(ev->Param1)),
             unsigned(EventId(ev)), unsigned(id));
      Drop(ev);
      // A late answer for 0x0011 while waiting for 0x0012 is dropped this way and the wait
      // continues.
      continue;
    }
    return ev;
  }
}

// Differs from WaitReply in telling through ignored whether null came from the ignorable error; it
// has no intermediate code.
_tevent_* WaitReplyEx(TManager* obj, uint16_t id, uint16_t expected, int16_t ignorable,
                      bool* ignored) {
  return WaitAnswer(obj, id, expected, 0, ignorable, ignored);
}

// Returns the set number and its size: ThNum 3 with ThSize 42 gives 3 and *count 42.
// KEY_NOT_FOUND, an empty set and a failure all give 0 with *count 0.
uint16_t WaitHitSetAnswer(TManager* obj, int32_t* count, uint16_t id) {
  if (count) *count = 0;
  _tevent_* ev = WaitReply(obj, id, saThNew, 0, KEY_NOT_FOUND);
  if (!ev) return 0;
  Packet* p = EventPacket(ev);
  apThNew a;
  // Copied out because the packet is freed before the fields are used.
  std::memcpy(&a, p, sizeof a);
  Drop(ev);
  if (a.ThSize == 0) return 0;
  if (count) *count = a.ThSize;
  return a.ThNum;
}

namespace {
// Waits for the answer and frees it: 1 when it came.
int Await(TManager* obj, uint16_t id, uint16_t expected) {
  _tevent_* ev = WaitReply(obj, id, expected, 0, 0);
  if (!ev) return 0;
  Drop(ev);
  return 1;
}

// Takes the answer packet over.
Packet* Take(_tevent_* ev) {
  // Accepts null so that the result of WaitReply can be passed in directly. Afterwards the packet
  // belongs to the caller.
  if (!ev) return nullptr;
  Packet* p = EventPacket(ev);
  ev->Param4 = 0;
  return p;
}
}  // namespace

// On success the record receives the Dref from the answer, so a following Man_ChangeRec changes
// this record instead of writing a new one. On failure those fields keep their values.
int Man_WriteRec(TManager* obj, TDbRec* rec, uint16_t lock) {
  if (!obj || !rec) return 0;
  _tevent_* ev = WaitReply(obj, Send_WriteRec(obj->Address, rec, lock, 0), saNewRec, 0, 0);
  if (!ev) return 0;
  apNewRec a;
  std::memcpy(&a, EventPacket(ev), sizeof a);
  Drop(ev);
  rec->Dref = a.Dref;
  rec->LockReq = lock;
  rec->LockRes = 0;
  return 1;
}

// A record with a null Dref has not been stored yet and is written as new; a sub-Dref is refused
// with 0 before anything is sent.
int Man_ChangeRec(TManager* obj, TDbRec* rec, uint16_t lock) {
  if (!obj || !rec || IsSubDref(&rec->Dref)) return 0;
  if (IsNullDref(&rec->Dref)) return Man_WriteRec(obj, rec, lock);
  return Await(obj, Send_ChangeRec(obj->Address, rec, lock, 0), saOk);
}

int Man_DelRec(TManager* obj, const TDref* dref, int16_t check) {
  if (!obj) return 0;
  return Await(obj, Send_DelRec(obj->Address, dref, check, 0), saOk);
}

int Man_ChgLock(TManager* obj, const TDref* dref, uint16_t lock) {
  if (!obj) return 0;
  return Await(obj, Send_ChgLock(obj->Address, dref, lock, 0), saOk);
}

// The returned record is the answer packet itself, so it has to be freed as a packet.
TDbRec* Man_ReadRec(TManager* obj, const TDref* dref, uint16_t lock) {
  if (!obj) return nullptr;
  return reinterpret_cast<TDbRec*>(
      Take(WaitReply(obj, Send_ReadRec(obj->Address, dref, rfNO_NEED, lock), saRecord, 0, 0)));
}

// Setting rfRECSTR_BIT asks for the record as text, which is why the expected answer is saRecStr
// instead of saRecord. The result is a separate copy that the caller releases with delete[].
char* Man_ReadRecStr(TManager* obj, const TDref* dref, uint16_t forma) {
  if (!obj) return nullptr;
  _tevent_* ev =
      WaitReply(obj, Send_ReadRec(obj->Address, dref, uint16_t(forma | rfRECSTR_BIT), NO_LOCK_REQ),
                saRecStr, 0, 0);
  if (!ev) return nullptr;
  Packet* p = EventPacket(ev);
  const char* s = reinterpret_cast<const char*>(p) + sizeof(apReadRecStr);
  size_t n = std::strlen(s);  // ends inside the body (checked by WaitReply)
  char* copy = new char[n + 1];
  std::memcpy(copy, s, n + 1);
  // The string lies inside the packet, so it is dropped only after the copy is made.
  Drop(ev);
  return copy;
}

// The caller owns the returned packet, as with Man_IdxInfo.
Packet* Man_KeyListEx(TManager* obj, const TDbRec* rec) {
  if (!obj) return nullptr;
  return Take(WaitReply(obj, Send_KeyListEx(obj->Address, rec), saKeyList, 0, 0));
}

Packet* Man_IdxInfo(TManager* obj, uint16_t index) {
  if (!obj) return nullptr;
  return Take(WaitReply(obj, Send_IdxInfo(obj->Address, index), saIdxInfo, 0, 0));
}

// Unlike WaitHitSetAnswer, this hands back the set number even when its size is 0, and
// KEY_NOT_FOUND is treated as an error.
uint16_t Man_ThNew(TManager* obj, int count, const TDref* drefs, uint16_t forma) {
  if (!obj) return 0;
  _tevent_* ev = WaitReply(obj, Send_ThNew(obj->Address, count, drefs, forma), saThNew, 0, 0);
  if (!ev) return 0;
  apThNew a;
  std::memcpy(&a, EventPacket(ev), sizeof a);
  Drop(ev);
  return a.ThNum;
}

// The number of hits goes to found when it is given; it is zeroed first, so it is valid on every
// return.
uint16_t Man_FindKeyRec(TManager* obj, int count, const int* indexes, const char* const* keys,
                        uint16_t max_num, uint16_t key_num, uint16_t forma, int and_mode,
                        int df_count, const uint8_t* dfiles, int32_t* found) {
  if (found) *found = 0;
  if (!obj) return 0;
  uint16_t id = Send_FindKeyRecText(obj->Address, count, indexes, keys, max_num, key_num, 1, forma,
                                    and_mode, df_count, dfiles, NO_LOCK_REQ);
  return WaitHitSetAnswer(obj, found, id);
}

// True means that the request was sent; no answer is awaited.
bool Man_ThKill(TManager* obj, uint16_t th) { return obj && Send_ThKill(obj->Address, th) != 0; }

TDbRec* Man_FindRecByDref(TManager* obj, uint16_t index, const TDref* key, uint8_t dfile,
                          uint16_t lock) {
  if (!obj || !key) return nullptr;
  // The 0 after the two counts is where the hit-set searches pass 1; with it the answer awaited is
  // the record itself rather than a set.
  uint16_t id = Send_FindKeyRec(obj->Address, 1, &index, key, -1, 1, 0, rfNO_NEED, 1, dfile, lock);
  return reinterpret_cast<TDbRec*>(Take(WaitReply(obj, id, saRecord, 0, KEY_NOT_FOUND)));
}

// Sends the same request as Man_FindRecByDref but awaits a hit set, and allows several indexes and
// keys.
uint16_t Man_FindKeyRecDref(TManager* obj, unsigned n, const uint16_t* indexes, const TDref* keys,
                            int32_t max_num, uint16_t key_num, uint16_t forma, unsigned mode,
                            uint8_t dfile, int32_t* count) {
  if (count) *count = 0;
  if (!obj) return 0;
  uint16_t id = Send_FindKeyRec(obj->Address, n, indexes, keys, max_num, key_num, 1, forma, mode,
                                dfile, NO_LOCK_REQ);
  return WaitHitSetAnswer(obj, count, id);
}

// The result is reversed compared with its neighbours: 0 is success and 1 is failure, including a
// null mr. A null obj also gives 1, through Man_ReadRec.
int Man_ReadRecInto(TManager* obj, const TDref* dref, PMemRec mr, uint16_t lock) {
  if (!mr) return 1;
  TDbRec* r = Man_ReadRec(obj, dref, lock);
  if (!r) return 1;
  SetMemRec(mr, r);
  return 0;
}

// The returned event keeps its packet, which the caller must free.
_tevent_* Man_GetExpKeys(TManager* obj, const TExpKeysPage& page) {
  if (!obj) return nullptr;
  uint16_t before = page.Before, after = page.After;
  // Keys are requested after the position when the page names no direction: 0 and 0 become 0 and
  // 32, while 5 and 0 stay as they are.
  if (before == 0 && after == 0) after = 32;
  uint16_t id =
      Send_GetExpKeys(obj->Address, page.Index, before, after, page.HasDref ? &page.Dref : nullptr,
                      page.HasDrefk ? &page.Drefk : nullptr, page.Key, page.Forma, page.Dupl);
  return WaitReply(obj, id, saExpKeys, 0, 0);
}

// Fixed form of Man_GetExpKeys: 32 keys after the position, none before it, and no display form.
_tevent_* Man_GetExpKeysAt(TManager* obj, uint16_t index, const TDref* dref, const TDref* drefk,
                           const char* key) {
  if (!obj) return nullptr;
  uint16_t id = Send_GetExpKeys(obj->Address, index, 0, 32, dref, drefk, key, rfNO_NEED, false);
  return WaitReply(obj, id, saExpKeys, 0, 0);
}

// Null covers both a key that does not exist, which raises nothing, and a failure on a thread that
// does not throw. A record that is found is the answer packet and belongs to the caller.
TDbRec* Man_FindRecByKey(TManager* obj, uint16_t index, const char* key, uint8_t dfile,
                         uint16_t lock) {
  if (!obj || !key) return nullptr;
  uint16_t id = Send_FindKeyText(obj->Address, index, key, dfile, lock);
  return reinterpret_cast<TDbRec*>(Take(WaitReply(obj, id, saRecord, 0, KEY_NOT_FOUND)));
}
