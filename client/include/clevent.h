// Events, the event pool and message dispatch of the client runtime.
//
// An event is a small reference-counted record with a command and five pointer-wide parameters.
// Posting sends it to the runtime's one message window; the thread that runs the message loop
// (the object-manager thread) checks that the target is still the same live object (registered,
// same serial) and runs the target's message procedure. Message delivers synchronously on the
// calling thread.
//
// Ownership: every holder of an event pointer owns one reference: the maker, a posted window
// message, a manager's queue entry, a timer entry and a manager's CurrentEvent.
//
// Who frees the packet of a cmRefused/cmServiced event (Param4), exactly once:
//  - handled by the target's procedure: the procedure (or whoever it hands the packet to);
//  - posted but not handled (target gone, serial changed) and marked killed by the event check:
//    the event check, called with (null, null, packet) after the dispatch;
//  - not handled and not marked killed (or no event check installed): the event's owner, that is
//    the code that posted it, which learns nothing: with no check the packet stays with the sender;
//  - still queued on a manager at its destruction (TManager_Done): the event check, called with
//    (null, null, packet); without a check nobody (the sender keeps it);
//  - a timer's event is never a packet event: timers cleared or killed just release the event.
#pragma once
#include <cstdint>

#include "clobject.h"

struct Packet;
typedef struct _hwnd_t* HWND;

enum : uint32_t { EVENT_KIND_MESSAGE = 256 };
enum : uint32_t { EVF_CORE_OBJECT = 1, EVF_MANAGER = 2 };

struct _tevent_ {
  uint32_t Kind;
  TClientObject* Target;
  uint32_t Serial;
  int32_t Result;
  std::atomic<int32_t> RefCount;
  uint32_t Command;
  uintptr_t Param1, Param2, Param3, Param4, Param5;
  uint32_t Flags;
};

// Dispatch filter (object, event) -> non-zero to run the procedure.
typedef int (*TDispatchFilter)(TClientObject* obj, _tevent_* ev);
// Event check (event, killed out, packet) -> 0: not handled. Called with (null, null, packet) to
// free a killed packet.
typedef int (*TEventCheck)(_tevent_* ev, int* killed, Packet* pck);

// The pool of event records: at most Capacity free records are kept, the rest go back to the heap.
template <class T>
class TAllocator {
 public:
  virtual ~TAllocator() = default;
  virtual bool Reserve(uint32_t count) = 0;
  virtual T Allocate() = 0;
  virtual void Clear() = 0;
  virtual T DoMalloc() { return nullptr; }
  virtual void DoFree(T) {}
};

_tevent_* AllocEvent();
void ReleaseEvent(_tevent_* ev);
// A zeroed event with kind, command and parameters and one reference for the caller; not posted.
_tevent_* MakeEvent(uint32_t kind, uint32_t command, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                    uintptr_t p4, uintptr_t p5);
// 1, or -1 (no event, object not valid, no window, post failed).
int PostMessage(TClientObject* obj, uint32_t command, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                uintptr_t pck, uintptr_t p5);
int PutEvent(_tevent_* ev);
// The procedure's Result; 0 when the object is not valid; -1 without an event record.
int32_t Message(TClientObject* obj, uint32_t command, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                uintptr_t p4, uintptr_t p5);
// window null: creates the runtime's message window. 1 or 0.
int InitEvents(HWND window, void* unused, TDispatchFilter filter, TEventCheck check);
void PostQuit(int code);
int ExecuteMessageLoop(void* handle);
int RunMessageLoop(uint32_t count, void* const* handles);
void ShutdownEvents();
// Runs the procedure of obj for ev on the calling thread (with the dispatch filter).
void DispatchEvent(TClientObject* obj, _tevent_* ev);

void SetRecConvMode(int mode);
int GetRecConvMode();
// The core object: events to it get EVF_CORE_OBJECT; a failed exception report posts cmSignal to
// it.
void SetCoreObject(TClientObject* obj);
TClientObject* GetCoreObject();
TDispatchFilter GetDispatchFilter();
TEventCheck GetEventCheck();
HWND GetEventWindow();
// Posts the destroy message for obj; false when there is no window or the post failed.
bool PostDestroyMessage(TClientObject* obj, uint32_t flags);

// The calling thread's throw flag (per-thread slot 1).
bool GetThrowFlag();
void SetThrowFlag(bool on);

// Names for log lines: the command's catalogue name; answer codes (FuncName) and object types
// (GetObjType) from the protocol's name tables.
const char* CommandNameText(uint32_t command, char* buf, size_t size);
const char* AnswerCodeText(uint32_t code, char* buf, size_t size);
const char* ObjectTypeText(uint32_t type, char* buf, size_t size);

// ---- For tests -----------------------------------------------------------------------------
// Free records kept by the pool, and event records currently allocated from the heap.
size_t EventPoolFreeCount();
long EventRecordsOnHeap();
// The default pool implementation (heap records); tests may count its allocations.
