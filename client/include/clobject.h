// Client objects, the object manager and the network-address pool.
//
// Everything in a client program that receives messages is a client object: a record with the
// common head TClientObject, registered in one process-wide object table. The table gives every
// object a reference count; when the last reference is dropped the object leaves the table (so
// posts and waits addressed to it fail), its clean-up callback runs, and the final destruction
// (timers, destroy callback, hook, free) runs on the object-manager thread: at once when that
// thread dropped the reference, otherwise through the destroy message of the message window.
//
// Object states:
//   registered, count >= 1  --last release-->  unregistered (OnCleanup)  --[FreeObject on the
//   object-manager thread]-->  destroyed (OnDestroy, record freed when CreateObject allocated it)
//
// Network addresses: 127 slots (0..126). An address is slot (low 7 bits) | generation << 7 (high
// 9 bits). Each reuse of a slot raises its generation by one; generations run 1..511 and then
// start at 1 again, so 0, 0xFFFF and slot part 127 are never handed out and an answer for a
// released address (older generation) finds no owner.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

struct _tevent_;
struct TClientObject;

typedef void (*TObjectProc)(TClientObject* obj, _tevent_* ev);
typedef void (*TObjectCallback)(TClientObject* obj);
// Creation and destruction hooks: (module, value A or B, 1, object).
typedef void (*TObjectHook)(uint32_t module, uint32_t value, uint32_t one, TClientObject* obj);

enum : uint32_t { otObj = 4120, otManager = 4135 };
enum : uint32_t { OBJF_ALLOCATED = 0x4000 };
enum : uint16_t { NO_ADDRESS = 0xFFFF };

// The head of every client object record; creators may append fields (managers do). The record
// is zero-filled memory: every field is trivially constructible.
struct TClientObject {
  uint32_t CreateFlags;       // managers: creation flags & 0xFFC00000; 0 otherwise
  uint32_t Size;              // size of the whole record as the creator gave it
  uint32_t Serial;            // 1, 3, 5, ... (process-wide); events carry it
  uint32_t Type;              // otObj or otManager
  uint32_t Flags;             // OBJF_ALLOCATED: freed at destruction
  void* Data;                 // the creator's data
  TObjectProc Proc;           // message procedure
  TObjectCallback OnDestroy;  // final destruction (object-manager thread); may be null
  TObjectCallback OnCleanup;  // last reference dropped, before destruction; may be null
  uint32_t Module;
  std::atomic<int32_t> RefCount;
  pthread_t Creator;
};

// Stores the hooks and values and makes the calling thread the object-manager thread. 1.
int InitObjects(TObjectHook on_create, TObjectHook on_destroy, uint32_t value_a, uint32_t value_b);
void SetObjectManagerThread();
bool IsObjectManagerThread();

// With a record: zeroes its first size bytes and uses it (not freed at destruction). Without:
// allocates size zeroed bytes. size must be at least sizeof(TClientObject). Null on failure.
TClientObject* CreateObject(uint32_t module, void* record, TObjectProc proc,
                            TObjectCallback on_destroy, uint32_t size, uint32_t type);
// Registration flags (3 while registered), 0 for a null or unregistered object.
uint32_t GetObjectFlags(TClientObject* obj);
// One more reference when the object is registered and its flags share a bit with mask: 1, else 0.
int LockObject(TClientObject* obj, uint32_t mask);
// Both drop one reference (null and unregistered objects are ignored).
void UnlockObject(TClientObject* obj);
void DestroyObject(TClientObject* obj);
// Final destruction; runs on the object-manager thread (flags bit 0: call OnDestroy).
void FreeObject(TClientObject* obj, uint32_t flags);
// Signal != 0: posts cmSignal(signal, p2, p3) to every manager not marked NoAbort (a failed post
// drops the manager's reference); 1 when a post succeeded. Signal 0: drops a reference of each; 0.
int AbortManagerObjects(int signal, uintptr_t p2 = 0, uintptr_t p3 = 0);
// One release per registered object, then the table is emptied (shutdown only: an object still
// referenced elsewhere is then never destroyed).
void DestroyAllObjects();
// Number of registered objects (tests and shutdown checks).
size_t ObjectCount();

// The creation/destruction hooks and value B, for managers (clmanager.cpp).
void CallObjectCreateHook(TClientObject* obj, bool manager);
void CallObjectDestroyHook(TClientObject* obj, bool manager);

// Network addresses: CheckIntoServer gives an address (1..0xFFFE) or -1 when all slots are taken.
int CheckIntoServer(TClientObject* obj);
void CheckOutServer(TClientObject* obj, uint16_t address);
// The owner of exactly this address (generation included), else null.
TClientObject* FindAddressOwner(uint16_t address);
// Address 0: whether the object holds any address.
bool OwnsAddress(TClientObject* obj, uint16_t address);
// Starts the serials at 1 again (tests).
void ResetObjectSerials();
// Forgets every slot's history and owner (tests, with no object holding an address).
void ResetAddressPool();
