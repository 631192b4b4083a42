// Event handles created and managed by the program (linwhandle.h).
#include <cerrno>
#include <new>

#include "linwhandle.h"

using namespace linwapi;
using namespace linwapi::handle_type_enum;

namespace {
bool IsEventHandle(const Handle* h) {
  return h->GetHandleType() == MANUAL_RESET_EVENT || h->GetHandleType() == AUTO_RESET_EVENT;
}

// Holds a reference on a live handle for the length of a call.
class HandleRef {
 public:
  explicit HandleRef(HANDLE h) : H(Handle::AddRefLive(h) ? h : nullptr) {}
  ~HandleRef() {
    if (H) H->Release();
  }
  HANDLE get() const { return H; }

 private:
  HANDLE H;
};

// The checks that set and reset share; false with errno set.
bool CheckModify(HANDLE h) {
  if (!IsEventHandle(h) || !h->GetEvent()) {
    errno = EINVAL;
    return false;
  }
  if (!(h->GetAccess() & EVENT_MODIFY_STATE)) {
    errno = EPERM;
    return false;
  }
  return true;
}
}  // namespace

extern "C" HANDLE CreateEvent(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                              const wchar_t* lpName) {
  if (lpEventAttributes || lpName) {
    errno = EINVAL;
    return nullptr;
  }
  TEventHandleImpl* e = new (std::nothrow)
      TEventHandleImpl(bManualReset ? ManualResetEvent : AutoResetEvent, bInitialState != 0);
  if (!e) {
    errno = ENOMEM;
    return nullptr;
  }
  Handle* h = Handle::Create(e, bManualReset ? MANUAL_RESET_EVENT : AUTO_RESET_EVENT,
                             SYNCHRONIZE | EVENT_MODIFY_STATE);
  if (!h) {
    WaitForMultipleEvents::Instance().release_event(e);
    errno = ENOMEM;
    return nullptr;
  }
  return h;
}

extern "C" BOOL SetEvent(HANDLE hEvent) {
  HandleRef ref(hEvent);
  if (!ref.get()) {
    errno = EINVAL;
    return FALSE;
  }
  if (!CheckModify(ref.get())) return FALSE;
  WaitForMultipleEvents::Instance().setevent(ref.get()->GetEvent());
  errno = 0;
  return TRUE;
}

extern "C" BOOL ResetEvent(HANDLE hEvent) {
  HandleRef ref(hEvent);
  if (!ref.get()) {
    errno = EINVAL;
    return FALSE;
  }
  if (!CheckModify(ref.get())) return FALSE;
  // The event's own lock is enough here (SetEvent needs the registry's lock to reach the waiters
  // subscribed to the event; a reset wakes nobody): a wait reads the signal atomically and
  // consumes it under the event's lock, so a reset that meets a wait for all half-way acts as a
  // reset that came right after the wait.
  ref.get()->GetEvent()->Reset();
  return TRUE;
}

extern "C" BOOL CloseHandle(HANDLE hObject) {
  // A handle that was already closed is refused instead of being released a second time.
  if (!Handle::AddRefLive(hObject)) {
    errno = EINVAL;
    return FALSE;
  }
  hObject->Release();
  hObject->Release();
  return TRUE;
}

extern "C" BOOL DuplicateHandle(HANDLE, HANDLE hSource, HANDLE, HANDLE* lpTarget,
                                DWORD dwDesiredAccess, BOOL, DWORD dwOptions) {
  HandleRef ref(hSource);
  if (!ref.get() || !lpTarget) {
    errno = EINVAL;
    return FALSE;
  }
  Handle* src = ref.get();
  if (dwOptions & DUPLICATE_SAME_ACCESS) {
    src->AddRef();
    *lpTarget = src;
    return TRUE;
  }
  THandleType t = src->GetHandleType();
  if (t != MANUAL_RESET_EVENT && t != AUTO_RESET_EVENT && t != THREAD_OBJECT) {
    errno = EINVAL;
    return FALSE;
  }
  DWORD have = src->GetAccess();
  DWORD checked = t == THREAD_OBJECT ? SYNCHRONIZE : (SYNCHRONIZE | EVENT_MODIFY_STATE);
  if ((dwDesiredAccess & checked) & ~have) {
    errno = EPERM;
    return FALSE;
  }
  TEventHandleImpl* e = src->GetEvent();
  if (e) e->addref();
  Handle* h = Handle::Create(e, t, dwDesiredAccess);
  if (!h) {
    if (e) WaitForMultipleEvents::Instance().release_event(e);
    errno = ENOMEM;
    return FALSE;
  }
  *lpTarget = h;
  return TRUE;
}
