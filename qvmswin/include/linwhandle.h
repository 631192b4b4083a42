// Handles over events and the Win32-named waits on them.
#pragma once
#include "linwapi.h"

enum : DWORD { SYNCHRONIZE = 0x100000u };

namespace linwapi {

namespace handle_type_enum {
enum THandleType { MANUAL_RESET_EVENT = 1, AUTO_RESET_EVENT = 2, THREAD_OBJECT = 3 };
}

// A reference-counted handle that owns one reference of its event. Live handles are registered,
// so a wait refuses a handle that was already released instead of using freed memory.
class Handle : noncopiable {
 public:
  // A new handle with count 1; takes over the caller's reference of Event. Null with errno ENOMEM.
  static Handle* Create(TEventHandleImpl* Event, handle_type_enum::THandleType Type,
                        DWORD AccessMask);

  int32_t AddRef() { return ++RefCnt; }
  // Drops one reference; at 0 the event is released through the registry and the handle deleted.
  int32_t Release();

  TEventHandleImpl* GetEvent() const { return Event; }
  DWORD GetAccess() const { return AccessMask; }
  handle_type_enum::THandleType GetHandleType() const { return HandleType; }

  // Takes a reference on h when it is a live handle; false (nothing taken) for a null or released
  // one.
  static bool AddRefLive(Handle* h);

 private:
  Handle(TEventHandleImpl* e, handle_type_enum::THandleType t, DWORD a)
      : RefCnt(1), HandleType(t), Event(e), AccessMask(a) {}
  ~Handle() = default;

  ATOMIC_TYPE RefCnt;
  handle_type_enum::THandleType HandleType;
  TEventHandleImpl* Event;
  DWORD AccessMask;
};

// Holds one extra reference on each handle of a wait while the wait runs.
class TReferenceHandles : noncopiable {
 public:
  // valid() is false (and no reference held) when a handle is null or not live.
  TReferenceHandles(UINT n, const HANDLE* handles);
  ~TReferenceHandles();
  bool valid() const { return ok; }

 private:
  Handle* Handles[WaitForMultipleEvents::MaxObjects];
  UINT nHandles = 0;
  bool ok = false;
};

}  // namespace linwapi

extern "C" {
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                             DWORD dwMilliSeconds);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                DWORD dwMilliseconds, DWORD dwWakeMask);
}

// ---- Event handles that the program creates, sets, resets, duplicates and closes ------------

enum : DWORD { EVENT_MODIFY_STATE = 0x2u, DUPLICATE_SAME_ACCESS = 0x2u };

extern "C" {
// A new event handle (manual or auto reset, initial state) with the rights SYNCHRONIZE and
// EVENT_MODIFY_STATE. Attributes and names are not supported (EINVAL); null with errno on failure.
HANDLE CreateEvent(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                   const wchar_t* lpName);
// Set and reset need an event handle (EINVAL otherwise) with EVENT_MODIFY_STATE (EPERM otherwise).
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// Drops the handle's reference; false for null.
BOOL CloseHandle(HANDLE hObject);
// DUPLICATE_SAME_ACCESS: the same handle with one more reference. Otherwise a new handle over the
// same object with the requested rights, which must be a subset of the source's (EPERM).
// The process and inherit arguments are not read.
BOOL DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess, HANDLE* lpTarget,
                     DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
}
