// Windows, window classes and the process-wide message queue.
//
// There is no display: a window is a window procedure plus a property table, and every message of
// the process goes through one first-in, first-out queue. Message parameters and results are
// pointer-wide so that the client runtime can post pointers.
#pragma once
#include <list>
#include <map>
#include <string>

#include "linwapi.h"

typedef intptr_t WPARAM;
typedef uintptr_t LPARAM;
typedef intptr_t LRESULT;
typedef const wchar_t* LPCWSTR;
typedef void* HMENU;
typedef void* HINSTANCE;

struct _hwnd_t;
typedef _hwnd_t* HWND;
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

enum : UINT { WM_CREATE = 1, WM_DESTROY = 2, WM_QUIT = 18 };
enum : int { GWL_WNDPROC = -4 };

struct WNDCLASSEXW {
  UINT cbSize;
  WNDPROC lpfnWndProc;
  LPCWSTR lpszClassName;  // the caller's pointer, not copied
};

struct CREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
typedef MSG* LPMSG;

typedef std::map<std::wstring, HANDLE> TProperties;

struct _hwnd_t {
  WNDPROC WndProc;
  TProperties Properties;
};

#define MAKEINTATOM(i) ((LPCWSTR)(uintptr_t)(uint16_t)(i))

namespace linwapi {

template <class MSGT, class EVENT>
class message_queue : noncopiable {
 public:
  explicit message_queue(EVENT* ev) : Event(ev) {}
  ~message_queue() = default;

  EVENT* get_notify_event() const { return Event; }

  // Appends a copy and signals the notification event (the queue's lock is taken before the
  // registry's).
  bool put(const MSGT& m) {
    lock_critical_section l(Lock);
    Queue.push_back(m);
    Event->Set();
    return true;
  }

  // Copies the first message without removing it; false when the queue is empty.
  bool peek(MSGT& m) {
    lock_critical_section l(Lock);
    if (Queue.empty()) return false;
    m = Queue.front();
    return true;
  }

  // Takes the first message, waiting without limit for one; false when the wait failed.
  bool get(MSGT& m) {
    for (;;) {
      if (Event->Wait(INFINITE) != 0) return false;
      lock_critical_section l(Lock);
      if (!Queue.empty()) {
        m = Queue.front();
        Queue.pop_front();
        return true;
      }
      Event->Reset();
    }
  }

  // Drops every message and clears the event (tests).
  void clear() {
    lock_critical_section l(Lock);
    Queue.clear();
    Event->Reset();
  }

 private:
  std::list<MSGT> Queue;
  auto_critical_section Lock;
  EVENT* Event;
};

typedef message_queue<MSG, TEventHandleImpl> TMessageQueue;

// The queue's notification event, or null when the window data cannot be created.
TEventHandleImpl* GetMsgQueueEvent();

// Forgets every class and registered message, empties the queue and starts the atoms again at
// 0xC000. For tests only, while no other thread uses windows or the queue.
void ResetWindowData();

}  // namespace linwapi

extern "C" {
UINT RegisterWindowMessageW(LPCWSTR lpString);
ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int x, int y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam);
BOOL DestroyWindow(HWND hWnd);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
LRESULT DispatchMessageW(const MSG* lpMsg);
LONG_PTR SetWindowLongW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR GetWindowLongW(HWND hWnd, int nIndex);
HANDLE GetPropW(HWND hWnd, LPCWSTR lpString);
HANDLE SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData);
HANDLE RemovePropW(HWND hWnd, LPCWSTR lpString);
}
