// Continuations of long hit-set operations and key searches, and the answers that end them.
//
// A continuation (TContRec, pointer type PContOp) is an object in memory, never a packet body: it
// owns the request it continues (Orig), the answer it builds (Info) and the per-key mode array of
// a key search (Inter). While it waits in the server's put-back queue, what is queued is a
// 16-byte continuation packet of the server's own (TContPacket): the code of the service that
// resumes it, the code of the request it continues, and the continuation's handle in the handle
// registry (pktreg.h). Nothing in packet bytes is ever taken for an address.
//
// Life of a continuation (one owner at every moment):
//   InitCont -> running in its handler (owned by the handler)
//     --SendBack (yield)--> queued: owned by its continuation packet
//         --ResumeContPacket--> running again (the packet is freed without touching it)
//         --the packet is freed on any other route (cancel, shutdown)--> ContDrop
//     --handler ends--> ContFree (its request was consumed by the answer)
//     --client cancel seen at a yield--> ContDrop
// ContDrop kills the sets the continuation made (through queued kill requests), frees its request
// and what the request owns (a key search made for a projection: the parked request and the
// projection's continuation, when the search holds them), and releases the handle. A handle that
// no longer resolves names nothing: its packet is freed and nothing else happens.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "dref.h"
#include "keysearch.h"  // the find request codes
#include "ndxbrowse.h"  // xxGetProjKeys, xxContExp
#include "packet.h"
#include "pckcodes.h"
#include "pktreg.h"
#include "srchpck.h"
#include "thproj.h"

enum : int {
  SEND_ERROR = 0,
  SEND_MANY = 1,
  SEND_MSG = 2,
  SEND_BACK = 3,
  SEND_BACK_EXP = 4,
  SEND_COUNT = 5
};
enum : uint32_t { PROGRESS_GAP = 109 };  // hundredths that must have passed, and then some

// The queued form of a continuation (16 bytes, the server's own packet).
//   0  u16 ContCode   0x0010, 0x0304 or 0x0310: the service that resumes it
//   2  u16 OrigCode   the code of the request it continues (statistics, logs)
//   4  u32 Handle     the continuation in the handle registry (its kind follows ContCode)
//   8  8 bytes 0
// Example: 10 00 05 00 03 00 01 00 00 00 00 00 00 00 00 00 = a hit-set continuation of srThNew,
// registry slot 3, generation 1.
struct __attribute__((packed)) TContPacket {
  uint16_t ContCode;
  uint16_t OrigCode;
  uint32_t Handle;
  uint8_t Zero[8];
};
static_assert(sizeof(TContPacket) == 16, "TContPacket is 16 bytes");

struct TContRec {
  uint16_t Code = 0;  // 0 while running; ContCode while queued
  uint16_t ContCode =
      0;  // xxContOp / xxContSearch / xxContExp; 0x8003 marks a set changed in place
  PPacket Orig = nullptr;  // the request (owned until answered; null after)
  int16_t ThNum = -1;      // result set
  int16_t ThSrt = -1;      // second set (sorted result, sorted set, next projection level)
  int16_t ThKeep = -1;     // a set the request named: never killed with the continuation
  int8_t ActIndex = 0;
  uint8_t NewQuest = 1;
  uint8_t Found = 0;
  int32_t Passed = 0;
  uint32_t ActNo = 0;
  uint8_t Kill = 0;
  uint32_t MaxNum = 0;
  uint16_t KeyNum = 0;
  uint16_t Lock = 0;
  uint16_t Flista = 511;
  PPacket Info = nullptr;  // an answer built across slices (owned)
  char ActKey[2][128] = {};
  char ThDr[40] = {};
  char SortDref[40] = {};
  std::vector<uint8_t> Inter;  // per-key modes of a key search (owned)
  char ActDref[2][40] = {};
  int16_t ActLev = 0;
  char Maszk[128] = {};
  uint32_t LastSaWork = 0;  // hundredths of the last progress answer (wrap-safe differences)
  // Bookkeeping of this system.
  TRegKind Kind = rkThCont;
  uint32_t Handle = 0;      // this continuation in the registry
  uint32_t OrigHandle = 0;  // Orig as a parked packet (a projection lends it to its searches)
  uint16_t OrigCode = 0, Client = 0, PacketId = 0;
  // Whether walk i has a saved position in ActKey[i]/ActDref[i]. Kept apart from the saved bytes:
  // an entry's key and reference may hold any bytes (a null reference too), and a walk that took
  // such an entry for "no position" would start again from the first entry for ever.
  bool WalkAt[2] = {false, false};
  // A projection: the per-record state of the projection step (its ThNum is the result ThNum,
  // its ThSrt the next level's set), the level's source set and whether this continuation made
  // it (killed when the level ends or the continuation is dropped), the one-record form.
  TContOp Proj;
  int16_t ProjSrc = -1;
  bool ProjSrcTemp = false, ProjOne = false;

  std::shared_ptr<void> Ext;  // the resuming service's own state of the operation (freed with it)
};
typedef TContRec* PContOp;

// A new continuation of orig (taken over) for the service ccode, with the key-search modes iv.
// Fields from the request as its code asks. Without memory the request is answered errNoMem and
// null is returned.
PContOp InitCont(PPacket orig, uint16_t ccode, std::vector<uint8_t> iv = {});
// The end of a continuation whose request was answered: frees what it still holds, kills nothing.
void ContFree(PContOp cont);
// The end of a dropped continuation (see the head of this file).
void ContDrop(PContOp cont);
// The continuation a handle names (of the kind for ccode), else null.
PContOp ContOf(uint32_t handle, uint16_t ccode);
// A handle for cont's request as a parked packet (made once); the projection lends it.
uint32_t ContParkOrig(PContOp cont);

// The yield: saves the walk position(s) and queues the continuation; 2 when it was dropped instead
// (over 2 or the packet being served is cancelled; also when the queue packet cannot be made, and
// the request is then answered errNoMem). Sends a progress answer at most every 1.10 s.
int SendBack(PContOp cont, int KeyDrNum, const char* key1, const void* dr1, const char* key2,
             const void* dr2, int act, int over);
// The result function of the key search by cmd (ptr: a packet for SEND_ERROR and SEND_MANY, a
// continuation otherwise).
int SendResult(void* ptr, const char* key, const void* dref, int par, int cmd, int over);
void SendError(PPacket pck, int err);
void SendMany(PPacket find, uint32_t max);
void SendCount(PContOp cont);
void SendNewTh(PContOp cont);
void SendNTh(PPacket pck, int th, int32_t size, uint16_t cmd);
void SendMsg(PContOp cont);
// 1 when the find packet is a key search made by a projection, which then gets the result and,
// when it waits, is served at once; the find packet is freed. Else 0.
int IsProj(PPacket user, int thnum);
// A projection's start search (776) that failed with err: its parked projection request is
// answered err and the find packet freed. When the projection request is gone, the find packet
// itself is answered as by SendError.
void SendProjStartError(PPacket find, int err);

// The server's side: a continuation packet taken from the put-back queue (codes 0x0010, 0x0304,
// 0x0310). Resolves its handle; a stale one frees the packet only (0). A continuation marked Kill
// or whose packet is cancelled is dropped (2). Otherwise the resume hook of its kind runs it.
int ResumeContPacket(PPacket pck);
// The free path of a continuation packet: releases the continuation it names (ContDrop), once.
void ReleaseContPacket(PPacket pck);
// Resume hooks by kind (tests and the services install them). Default: ContDrop, 2.
extern int (*ThContResumeHook)(PContOp cont);
extern int (*KeyContResumeHook)(PContOp cont);
extern int (*BrowseContResumeHook)(PContOp cont);
// The browse yield of the key search (SEND_BACK_EXP). Default: ContDrop, 2.
extern int (*SendBackExpHook)(PContOp cont, const char* key, const void* dref, int par, int over);
// Writes 0 into Ptr and Ptr2 (bytes 14-21) of a find request (its answers reuse its bytes).
void ClearFindPtrs(PPacket find);
bool IsFindCode(uint16_t code);
void ContHooksReset();
