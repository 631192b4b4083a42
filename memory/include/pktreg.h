// Handles of in-process objects for the 4-byte slots of packet layouts (a find request's Ptr
// and Ptr2, and the like). A handle is (slot << 16 | generation), never 0; resolving checks the
// slot, the generation and the kind the caller expects, so a stale or forged handle resolves to
// nothing. A handle is released when its object's life ends; the slots of a packet that leaves
// the process are written 0 by its sender.
#pragma once
#include <cstdint>

enum TRegKind : uint8_t { rkNone = 0, rkRequest = 1, rkContinuation = 2 };

// A new handle for obj (0 when the table is full or obj is null).
uint32_t RegHandleNew(TRegKind kind, void* obj);
// The object of a live handle of that kind, else null.
void* RegHandleGet(uint32_t h, TRegKind kind);
// Ends a handle; later lookups of it give null. 0 and stale handles are ignored.
void RegHandleRelease(uint32_t h);
// Live handles (tests), and back to an empty table.
unsigned RegHandleCount();
void RegHandleReset();
