// Handles of in-process objects for the 4-byte slots of packet layouts (a find request's Ptr
// and Ptr2, and the like). A handle is (slot << 16 | generation), never 0; resolving checks the
// slot, the generation and the kind the caller expects, so a stale or forged handle resolves to
// nothing. A handle is released when its object's life ends; the slots of a packet that leaves
// the process are written 0 by its sender.
#pragma once
#include <cstdint>

// Kinds, each with the one owner that releases it:
//   rkRequest       a request parked for a projection (lab_fab projection; its continuation)
//   rkContinuation  the projection's own continuation (lab_fab projection)
//   rkThCont        a hit-set continuation (prog: the continuation object, released when it ends)
//   rkKeyCont       a key-search continuation (prog, as rkThCont)
//   rkBrowseCont    a browse continuation (prog, as rkThCont)
//   rkInternalReq   an internal request (server: released when the request is destroyed)
//   rkParked        a packet parked while a nested search runs (owned by that search)
enum TRegKind : uint8_t {
  rkNone = 0,
  rkRequest = 1,
  rkContinuation = 2,
  rkThCont = 3,
  rkKeyCont = 4,
  rkBrowseCont = 5,
  rkInternalReq = 6,
  rkParked = 7,
};

// A new handle for obj (0 when the table is full or obj is null).
uint32_t RegHandleNew(TRegKind kind, void* obj);
// The object of a live handle of that kind, else null.
void* RegHandleGet(uint32_t h, TRegKind kind);
// Ends a handle; later lookups of it give null, also after its slot has been reused any number
// of times (a slot whose generation would wrap is retired). 0 and stale handles are ignored.
void RegHandleRelease(uint32_t h);
// Live handles (tests), and back to an empty table.
unsigned RegHandleCount();
void RegHandleReset();
