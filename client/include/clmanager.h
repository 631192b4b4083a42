// Manager threads: client objects with an event queue and, as a rule, a thread of their own.
//
// Events posted to a manager are not handled on the message-loop thread: its message procedure
// puts them into the manager's queue, and the manager's code takes them out with WaitEvent or
// WaitEventEx. One consumer at a time; a manager with a thread is waited on by that thread only.
//
// Lifecycle: CreateManager (thread holds a reference of its own) -> the thread runs the manager
// procedure -> it returns (work done, break_exception, signal_exception or a failed wait) -> the
// thread drops its reference, sets EndEvent and ends -> the owner (after WaitManagerEnd) drops
// the creator's reference -> TManager_Cleanup -> on the object-manager thread TManager_Done
// (join, address, queue, handles) -> the record is freed. When the owner lets go first,
// TManager_Cleanup (last reference) puts a null item that breaks the thread's wait, and
// TManager_Done joins the thread before it frees anything.
#pragma once
#include <atomic>
#include <cstdint>

#include "clevent.h"
#include "clobject.h"
#include "clqueue.h"

struct TManager;
typedef void (*TManagerProc)(TManager* manager);

enum : uint32_t {
  MGR_STARTUP_EVENT = 0x80000000u,
  MGR_THROW_ON_SIGNAL = 0x40000000u,
  MGR_NO_THREAD = 0x20000000u,
  MGR_NO_ADDRESS = 0x10000000u,
  MGR_FLAGS_MASK = 0xFFC00000u,
};

struct TManager : TClientObject {
  TQueue<_tevent_>* Queue;
  HANDLE StartupEvent;
  HANDLE EndEvent;
  _tevent_* CurrentEvent;
  std::atomic<pthread_t> Thread;
  TManagerProc ManagerProc;
  uint16_t Address;
  std::atomic<int32_t> Running;
  int32_t ThrowOnSignal;
  int32_t NoThread;
  std::atomic<int32_t> NoAbort;
  std::atomic<int32_t> Consumers;
};

// The results of WaitEventEx besides an event and 0.
#define WAIT_EVENT_TIMEOUT (reinterpret_cast<_tevent_*>(intptr_t(-1)))
#define WAIT_EVENT_EMPTY (reinterpret_cast<_tevent_*>(intptr_t(-2)))

// Null on failure; throws runtime_exception when the queue's event cannot be created.
TManager* CreateManager(uint32_t module, uint32_t flags, TManagerProc proc, void* data);
// timeout_ms -1: no limit. An event (valid until this manager's next wait), 0 on failure,
// WAIT_EVENT_TIMEOUT, or WAIT_EVENT_EMPTY (timeout 0, nothing queued). A throwing manager throws
// break_exception instead of failing and signal_exception for cmSignal (off the object-manager
// thread).
_tevent_* WaitEventEx(TManager* manager, int32_t timeout_ms);
inline _tevent_* WaitEvent(TManager* manager) { return WaitEventEx(manager, -1); }
// Returns when the manager's thread has ended (at once on that thread or without a thread).
void WaitManagerEnd(TManager* manager);
// A handle of its own on the manager's end event, for an owner that lets the manager go before
// its thread has ended and must still wait for that end (CloseHandle it); null without a thread
// or on the manager's own thread.
HANDLE ManagerEndHandle(TManager* manager);

// Waits broken by the end of a connection. The driver's end of a connection posts cmSignal 2 to
// every manager not marked NoAbort, tagged with the connection's number (AbortConnectionWaits),
// so that a wait in progress ends. A manager that was not waiting then finds the abort in its
// queue later: once a newer connection is up (NoteConnectionUp, reconnect mode) that abort is
// stale, and a wait passes it over (drops it and goes on waiting) instead of failing a request
// that was made on the new connection.
void NoteConnectionUp();
int AbortConnectionWaits();
// True for a connection abort posted before the current connection came up.
bool IsStaleConnectionAbort(const _tevent_* ev);

// A manager record of an object, or null when the object is not a manager.
inline TManager* AsManager(TClientObject* obj) {
  return obj && obj->Type == otManager ? static_cast<TManager*>(obj) : nullptr;
}
