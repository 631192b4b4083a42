// Registered messages, window classes, windows and the process-wide message queue.
#include <cerrno>
#include <cwchar>
#include <exception>
#include <new>

#include "linwindow.h"

namespace linwapi {

namespace {

typedef std::map<ATOM, WNDCLASSEXW> TClassMap;
typedef std::map<std::wstring, ATOM> TRegisteredMsgMap;

// Atoms run 0xC000, 0xC002, ... 0xFFFE: 8192 numbers shared by classes and messages.
const uint32_t FirstAtom = 0xC000;
const uint32_t AtomEnd = 0x10000;
std::atomic<uint32_t> CurrentAtom{FirstAtom};

struct InstanceData {
  auto_critical_section csClassMap;
  TClassMap ClassMap;
  TEventHandleImpl Event{ManualResetEvent, false};
  TMessageQueue MsgQueue{&Event};
  auto_critical_section csMsgMap;
  TRegisteredMsgMap MsgMap;

  // The next atom, or 0 (errno ENOSPC) when all 8192 have been handed out: numbers never repeat.
  static ATOM NextAtom() {
    uint32_t a = CurrentAtom.load();
    do {
      if (a >= AtomEnd) {
        errno = ENOSPC;
        return 0;
      }
    } while (!CurrentAtom.compare_exchange_weak(a, a + 2));
    return ATOM(a | 0xC000);
  }

  static InstanceData* get() {
    // The event registry is used by the queue's event: make it first so that it is destroyed last.
    WaitForMultipleEvents::Instance();
    static InstanceData instance;
    return &instance;
  }
};

// Lookup of a class by atom (a value up to 0xFFFF) or by name; the caller holds csClassMap.
TClassMap::iterator FindClass(InstanceData* d, LPCWSTR cls) {
  uintptr_t v = reinterpret_cast<uintptr_t>(cls);
  if (v <= 0xFFFF) return d->ClassMap.find(ATOM(v));
  for (auto it = d->ClassMap.begin(); it != d->ClassMap.end(); ++it) {
    LPCWSTR n = it->second.lpszClassName;
    if (reinterpret_cast<uintptr_t>(n) > 0xFFFF && std::wcscmp(n, cls) == 0) return it;
  }
  return d->ClassMap.end();
}

}  // namespace

TEventHandleImpl* GetMsgQueueEvent() {
  try {
    return &InstanceData::get()->Event;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void ResetWindowData() {
  InstanceData* d = InstanceData::get();
  {
    lock_critical_section l(d->csClassMap);
    d->ClassMap.clear();
  }
  {
    lock_critical_section l(d->csMsgMap);
    d->MsgMap.clear();
  }
  d->MsgQueue.clear();
  CurrentAtom.store(FirstAtom);
}

}  // namespace linwapi

using namespace linwapi;

extern "C" UINT RegisterWindowMessageW(LPCWSTR lpString) {
  if (!lpString) {
    errno = EINVAL;
    return 0;
  }
  try {
    InstanceData* d = InstanceData::get();
    lock_critical_section l(d->csMsgMap);
    auto it = d->MsgMap.find(lpString);
    if (it != d->MsgMap.end()) return it->second;
    ATOM a = InstanceData::NextAtom();
    if (!a) return 0;
    d->MsgMap.emplace(lpString, a);
    return a;
  } catch (const std::exception&) {
    errno = ENOMEM;
    return 0;
  }
}

// A name already registered is registered again under a new atom: each caller owns the class of
// its atom and removes it by that atom (InitEvents / ShutdownEvents), so one owner's
// UnregisterClassW never takes another's class away; a lookup by name finds the lowest atom.
extern "C" ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx) {
  if (!lpwcx) {
    errno = EINVAL;
    return 0;
  }
  try {
    InstanceData* d = InstanceData::get();
    lock_critical_section l(d->csClassMap);
    ATOM a = InstanceData::NextAtom();
    if (!a) return 0;
    d->ClassMap[a] = *lpwcx;
    return a;
  } catch (const std::exception&) {
    errno = ENOMEM;
    return 0;
  }
}

extern "C" BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
  if (!lpClassName) return FALSE;
  InstanceData* d = InstanceData::get();
  lock_critical_section l(d->csClassMap);
  auto it = FindClass(d, lpClassName);
  if (it == d->ClassMap.end()) return FALSE;
  d->ClassMap.erase(it);
  return TRUE;
}

extern "C" HWND CreateWindowExW(DWORD, LPCWSTR lpClassName, LPCWSTR, DWORD, int, int, int, int,
                                HWND, HMENU, HINSTANCE, LPVOID lpParam) {
  InstanceData* d;
  try {
    d = InstanceData::get();
  } catch (const std::exception&) {
    errno = ENOMEM;
    return nullptr;
  }
  // The class map stays locked while the procedure handles the creation message; it is recursive,
  // so the procedure may register classes or create windows on this thread.
  lock_critical_section l(d->csClassMap);
  auto it = lpClassName ? FindClass(d, lpClassName) : d->ClassMap.end();
  if (it == d->ClassMap.end()) {
    errno = EBADF;
    return nullptr;
  }
  HWND w = new (std::nothrow) _hwnd_t;
  if (!w) {
    errno = ENOMEM;
    return nullptr;
  }
  w->WndProc = it->second.lpfnWndProc;
  CREATESTRUCTW cs{};
  cs.lpCreateParams = lpParam;
  LRESULT r = w->WndProc ? w->WndProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) : 0;
  if (r == -1) {
    delete w;
    return nullptr;
  }
  return w;
}

extern "C" BOOL DestroyWindow(HWND hWnd) {
  if (!hWnd) return FALSE;
  if (hWnd->WndProc) hWnd->WndProc(hWnd, WM_DESTROY, 0, 0);
  delete hWnd;
  return TRUE;
}

extern "C" BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  try {
    MSG m{hWnd, Msg, wParam, lParam};
    return InstanceData::get()->MsgQueue.put(m) ? TRUE : FALSE;
  } catch (const std::exception&) {
    errno = ENOMEM;
    return FALSE;
  }
}

extern "C" BOOL PeekMessageW(LPMSG lpMsg, HWND, UINT, UINT, UINT) {
  if (!lpMsg) return FALSE;
  try {
    return InstanceData::get()->MsgQueue.peek(*lpMsg) ? TRUE : FALSE;
  } catch (const std::exception&) {
    return FALSE;
  }
}

extern "C" BOOL GetMessageW(LPMSG lpMsg, HWND, UINT, UINT) {
  if (!lpMsg) {
    errno = EINVAL;
    return -1;
  }
  try {
    if (!InstanceData::get()->MsgQueue.get(*lpMsg)) return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return lpMsg->message == WM_QUIT ? 0 : 1;
}

// A message without a window (or a window without a procedure) is not dispatchable: skipped, 0.
extern "C" LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg || !lpMsg->hwnd || !lpMsg->hwnd->WndProc) return 0;
  return lpMsg->hwnd->WndProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

extern "C" LONG_PTR SetWindowLongW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  if (!hWnd || nIndex != GWL_WNDPROC) {
    errno = EINVAL;
    return 0;
  }
  LONG_PTR old = reinterpret_cast<LONG_PTR>(hWnd->WndProc);
  hWnd->WndProc = reinterpret_cast<WNDPROC>(dwNewLong);
  return old;
}

extern "C" LONG_PTR GetWindowLongW(HWND hWnd, int nIndex) {
  if (!hWnd || nIndex != GWL_WNDPROC) {
    errno = EINVAL;
    return 0;
  }
  return reinterpret_cast<LONG_PTR>(hWnd->WndProc);
}

extern "C" HANDLE GetPropW(HWND hWnd, LPCWSTR lpString) {
  if (!hWnd || !lpString) return nullptr;
  auto it = hWnd->Properties.find(lpString);
  return it == hWnd->Properties.end() ? nullptr : it->second;
}

extern "C" HANDLE SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData) {
  if (!hWnd || !lpString) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    auto r = hWnd->Properties.emplace(lpString, hData);
    if (r.second) return nullptr;
    HANDLE old = r.first->second;
    r.first->second = hData;
    return old;
  } catch (const std::exception&) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" HANDLE RemovePropW(HWND hWnd, LPCWSTR lpString) {
  if (!hWnd || !lpString) return nullptr;
  auto it = hWnd->Properties.find(lpString);
  if (it == hWnd->Properties.end()) return nullptr;
  HANDLE v = it->second;
  hWnd->Properties.erase(it);
  return v;
}
