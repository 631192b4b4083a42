// Events, the event pool and message dispatch (clevent.h).
#include "clevent.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>

#include "clcatalog.h"
#include "clexcept.h"
#include "cllog.h"
#include "cltimer.h"
#include "linwhandle.h"
#include "linwindow.h"
#include "pcknames.h"
#include "qvtls.h"

// Carries events to client objects, either queued through a window message or delivered at once in
// the caller's thread. PostMessage stamps the target's Serial and PutEvent queues the record; the
// message loop hands it to EventWindowProc, and Dispatch runs the event check, compares Serial
// again and calls DispatchEvent, which Message calls directly. Records are reference counted and
// come from a pool created on first use, with the heap behind it. InitEvents must succeed before
// anything can be posted; ShutdownEvents drains the window it owns, closes the pool and clears the
// hooks.
#define EVLOG(flags, ...) UnitLog(LOGCH_EVENTS, "EVENTS", (flags), __VA_ARGS__)

namespace {

// ---- The event pool -------------------------------------------------------------------------

std::atomic<long> g_heap_records{0};

// Hands out raw storage: no constructor or destructor of T runs, so the taker must fill the
// record, as AllocEvent does. Lock guards the free list only.
template <class T, class P>
class TMallocAllocatorImpl : public TAllocator<P> {
 public:
  explicit TMallocAllocatorImpl(uint32_t capacity) : Capacity(capacity) {}
  ~TMallocAllocatorImpl() override { Clear(); }

  // Lock is held for the whole fill, so DoMalloc and DoFree must not take it. After a false result
  // the records added so far stay usable.
  bool Reserve(uint32_t count) override {
    linwapi::lock_critical_section l(Lock);
    for (uint32_t i = 0; i < count; ++i) {
      P p = DoMalloc();
      if (!p) return false;
      try {
        Free.push_back(p);
      } catch (const std::bad_alloc&) {
        DoFree(p);
        return false;
      }
    }
    return true;
  }

  // Takes from the front while Recycle appends at the back, so a record just released waits
  // longest before reuse. An empty list falls through to the heap, outside the lock.
  P Allocate() override {
    {
      linwapi::lock_critical_section l(Lock);
      if (!Free.empty()) {
        P p = Free.front();
        Free.pop_front();
        return p;
      }
    }
    return DoMalloc();
  }

  // Keeps the record when fewer than Capacity are free, else returns it to the heap.
  void Recycle(P p) {
    {
      linwapi::lock_critical_section l(Lock);
      // With 300 events in use at once and a capacity of 256, releasing them all keeps the first
      // 256 and returns the other 44 to the heap.
      if (Free.size() < Capacity) {
        try {
          Free.push_back(p);
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    DoFree(p);
  }

  // Frees idle records only. One still in use is not in the list and goes back through
  // ReleaseEvent later.
  void Clear() override {
    linwapi::lock_critical_section l(Lock);
    for (P p : Free) DoFree(p);
    Free.clear();
  }

  P DoMalloc() override {
    P p = static_cast<P>(::operator new(sizeof(T), std::nothrow));
    // Counts idle and used records alike, so each path that deletes one must decrement, including
    // the fallback in ReleaseEvent.
    if (p) g_heap_records.fetch_add(1);
    return p;
  }

  void DoFree(P p) override {
    if (!p) return;
    g_heap_records.fetch_sub(1);
    ::operator delete(p);
  }

  size_t FreeCount() {
    linwapi::lock_critical_section l(Lock);
    return Free.size();
  }

 private:
  uint32_t Capacity;
  std::list<P> Free;
  linwapi::auto_critical_section Lock;
};

typedef TMallocAllocatorImpl<_tevent_, _tevent_*> TEventPool;
enum : uint32_t { EVENT_POOL_CAPACITY = 256 };

std::mutex g_pool_lock;
std::atomic<TEventPool*> g_pool{nullptr};
// Stops Pool() from building a new pool after ShutdownEvents; InitEvents clears it again.
std::atomic<bool> g_pool_closed{false};

// Returns null once the pool is closed, which makes AllocEvent fail. The pointer is read again
// under the lock because another thread may have built the pool in between.
TEventPool* Pool() {
  TEventPool* p = g_pool.load();
  if (p || g_pool_closed.load()) return p;
  std::lock_guard<std::mutex> l(g_pool_lock);
  p = g_pool.load();
  if (!p && !g_pool_closed.load()) {
    p = new (std::nothrow) TEventPool(EVENT_POOL_CAPACITY);
    if (p) {
      // The result can be ignored: a partly filled pool still works, since Allocate falls back to
      // the heap.
      p->Reserve(EVENT_POOL_CAPACITY);
      g_pool.store(p);
    }
  }
  return p;
}

// ---- Runtime state --------------------------------------------------------------------------

std::atomic<HWND> g_window{nullptr};
// True only when InitEvents created the window itself; ShutdownEvents then drains and destroys it,
// and otherwise leaves the caller's window alone.
bool g_own_window = false;
ATOM g_class = 0;
std::atomic<UINT> g_msg_event{0};
std::atomic<UINT> g_msg_destroy{0};
std::atomic<UINT> g_msg_quit{0};
std::atomic<TDispatchFilter> g_filter{nullptr};
std::atomic<TEventCheck> g_check{nullptr};
// Read by RecConvApplies: 0 follows the thread's own flag, 2 converts regardless of it, and other
// values turn conversion off.
std::atomic<int> g_recconv{0};
// The object that is sent cmSignal when DispatchEvent cannot even report an exception.
std::atomic<TClientObject*> g_core{nullptr};

const wchar_t kEventMessageName[] = L"{EA0BC40D-40E4-48a4-B882-74CBD725574D}";
const wchar_t kDestroyMessageName[] = L"{F875649C-5852-4c48-A7E2-15D15A8DEC3D}";
const wchar_t kQuitMessageName[] = L"{3BE1ED39-7C17-447b-A95F-3AD2056013E4}";
const wchar_t kWindowClassName[] = L"{1B98F23A-9716-4e0d-93AF-4CED5583FD79}";

const int kTextCut = 256;

void TraceEvent(const char* label, _tevent_* ev, bool posted) {
  if (GetLogLevel() < 5 || ev->Command == cmAskCommStat) return;
  char cmd[40], p1[40], type[40];
  CommandNameText(ev->Command, cmd, 32);
  // For these two commands Param1 is shown as an answer code name, for the others as a hex number.
  if (ev->Command == cmRefused || ev->Command == cmServiced)
    AnswerCodeText(uint32_t(ev->Param1), p1, sizeof p1);
  else
    std::snprintf(p1, sizeof p1, "%lx", static_cast<unsigned long>(ev->Param1));
  TClientObject* t = ev->Target;
  if (t)
    ObjectTypeText(t->Type, type, sizeof type);
  else
    std::snprintf(type, sizeof type, "-");
  EVLOG(5, "%s: event:%p %s [%s %lx %lx %lx %lx] target:%p [%s/%d] %s\n", label,
        static_cast<void*>(ev), cmd, p1, static_cast<unsigned long>(ev->Param2),
        static_cast<unsigned long>(ev->Param3), static_cast<unsigned long>(ev->Param4),
        static_cast<unsigned long>(ev->Param5), static_cast<void*>(t), type,
        t ? int(t->Module) : -1, posted ? "posted" : "sent");
}

void ReportDispatchException(const char* what, _tevent_* ev) {
  if (!what || !*what) return;
  char cmd[64];
  CommandNameText(ev->Command, cmd, sizeof cmd);
  char line[kTextCut + 1];
  std::snprintf(line, sizeof line, "Az üzenet kivételt váltott ki: %s (%s)", what, cmd);
  EVLOG(129, "%s\n", line);
}

// Consumes the reference that travelled with the queued message, whether or not the event is
// handled.
void Dispatch(_tevent_* ev) {
  if (!ev) return;
  ev->RefCount.fetch_add(1);
  int killed = 0;
  bool handled = false;
  TEventCheck check = g_check.load();
  bool go = !check || check(ev, &killed, nullptr) != 0;
  TClientObject* target = ev->Target;
  if (go && LockObject(target, 2)) {
    // A differing Serial means the event was posted for an earlier state of this object, so it is
    // dropped though the lock succeeded.
    if (target->Serial == ev->Serial) {
      TraceEvent("Dispatch", ev, true);
      DispatchEvent(target, ev);
      // Once the handler has run, the packet is its business, so the cleanup below must not free
      // it.
      killed = 0;
      handled = true;
    }
    UnlockObject(target);
  }
  if (!handled) {
    char cmd[64];
    EVLOG(5, "Posted message not handled pobj:%p event:%p command:%s killed:%u\n",
          static_cast<void*>(target), static_cast<void*>(ev),
          CommandNameText(ev->Command, cmd, sizeof cmd), unsigned(killed));
  }
  // Frees the packet of an undelivered answer. With PacketEventCheck installed, an answer whose
  // request was killed gives killed 1 and result 0; nothing is dispatched, and this second call
  // with only the packet frees it.
  if (killed && check && (ev->Command == cmRefused || ev->Command == cmServiced))
    check(nullptr, nullptr, reinterpret_cast<Packet*>(ev->Param4));
  // Two releases: one for the reference added at the top, one for the reference the queue carried.
  ReleaseEvent(ev);
  ReleaseEvent(ev);
}

LRESULT EventWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The registered message numbers are 0 until InitEvents sets them, so message 0 would otherwise
  // match and treat lParam as an event.
  if (message == 0) return 0;
  if (message == g_msg_event.load()) {
    Dispatch(reinterpret_cast<_tevent_*>(lParam));
  } else if (message == g_msg_destroy.load()) {
    FreeObject(reinterpret_cast<TClientObject*>(wParam), uint32_t(lParam));
  } else if (message == g_msg_quit.load()) {
    // WM_QUIT goes through the queue instead of ending the loop here; the loop sees it when
    // GetMessageW returns 0, with the code in wParam.
    PostMessageW(hwnd, WM_QUIT, wParam, lParam);
  }
  return 0;
}

}  // namespace

// ---- Pool interface -------------------------------------------------------------------------

_tevent_* AllocEvent() {
  TEventPool* p = Pool();
  _tevent_* ev = p ? p->Allocate() : nullptr;
  if (!ev) {
    if (GetThrowFlag()) throw varkona_exception(201, 0, "client/clevent", __LINE__);
    return nullptr;
  }
  // A recycled record still holds the fields of its last use.
  std::memset(static_cast<void*>(ev), 0, sizeof *ev);
  ev->RefCount.store(1);
  return ev;
}

// Frees the record but never a packet in Param4, which must be freed or handed on separately.
void ReleaseEvent(_tevent_* ev) {
  if (!ev) return;
  if (ev->RefCount.fetch_sub(1) - 1 != 0) return;
  TEventPool* p = g_pool.load();
  if (p) {
    p->Recycle(ev);
  } else {
    // The pool is gone (after ShutdownEvents): the record goes back to the heap.
    g_heap_records.fetch_sub(1);
    ::operator delete(ev);
  }
}

size_t EventPoolFreeCount() {
  TEventPool* p = g_pool.load();
  return p ? p->FreeCount() : 0;
}

long EventRecordsOnHeap() { return g_heap_records.load(); }

_tevent_* MakeEvent(uint32_t kind, uint32_t command, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                    uintptr_t p4, uintptr_t p5) {
  _tevent_* ev = AllocEvent();
  if (!ev) return nullptr;
  ev->Kind = kind;
  ev->Command = command;
  ev->Param1 = p1;
  ev->Param2 = p2;
  ev->Param3 = p3;
  ev->Param4 = p4;
  ev->Param5 = p5;
  return ev;
}

// ---- Posting and sending --------------------------------------------------------------------

int PostMessage(TClientObject* obj, uint32_t command, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                uintptr_t pck, uintptr_t p5) {
  _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, command, p1, p2, p3, pck, p5);
  if (!ev) return -1;
  if (!LockObject(obj, 2)) {
    ReleaseEvent(ev);
    return -1;
  }
  ev->Target = obj;
  ev->Serial = obj->Serial;
  int r = PutEvent(ev);
  UnlockObject(obj);
  if (r == 1) return 1;
  ReleaseEvent(ev);
  return -1;
}

// Expects Target and Serial to be set. On 1 the caller's reference passes to the queue and
// Dispatch releases it; on -1 the caller still holds it and must release it.
int PutEvent(_tevent_* ev) {
  HWND w = g_window.load();
  if (!w) {
    EVLOG(1, "PutEvent() failed: message window not found\n");
    return -1;
  }
  if (!ev) {
    EVLOG(5, "PutEvent() failed: event:%p is not valid\n", static_cast<void*>(ev));
    return -1;
  }
  // The loop's thread may dispatch and release the event before this function is done, so an extra
  // reference keeps the record alive until the end.
  ev->RefCount.fetch_add(1);
  TClientObject* target = ev->Target;
  if (!LockObject(target, 2)) {
    EVLOG(5, "PostMessage: object:%p is not valid, command:%u\n", static_cast<void*>(target),
          ev->Command);
    ReleaseEvent(ev);
    return -1;
  }
  // The flags must be set before posting, because DispatchEvent reads them to let manager events
  // past the filter.
  if (target == g_core.load()) ev->Flags |= EVF_CORE_OBJECT;
  if (target->Type == otManager) ev->Flags |= EVF_MANAGER;
  TraceEvent("PutEvent", ev, true);
  int r;
  if (ev->Serial != target->Serial) {
    EVLOG(5, "PutEvent() failed: ONUM %u != %u obj:%p\n", ev->Serial, target->Serial,
          static_cast<void*>(target));
    r = -1;
  } else if (!PostMessageW(w, g_msg_event.load(), reinterpret_cast<WPARAM>(target),
                           reinterpret_cast<LPARAM>(ev))) {
    EVLOG(5, "PostMessage() pobj:%p event:%u failed with error code %u\n",
          static_cast<void*>(target), ev->Command, unsigned(errno));
    r = -1;
  } else {
    r = 1;
  }
  UnlockObject(target);
  ReleaseEvent(ev);
  return r;
}

// Runs the handler before returning, without the event check or a Serial comparison. Gives the
// handler's Result, 0 when the object cannot be locked, and -1 when no event could be allocated.
int32_t Message(TClientObject* obj, uint32_t command, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                uintptr_t p4, uintptr_t p5) {
  _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, command, p1, p2, p3, p4, p5);
  if (!ev) return -1;
  if (!LockObject(obj, 2)) {
    char cmd[64];
    EVLOG(5, "Message: object:%p is not valid, command:%s\n", static_cast<void*>(obj),
          CommandNameText(command, cmd, sizeof cmd));
    ReleaseEvent(ev);
    return 0;
  }
  ev->Target = obj;
  ev->Result = 0;
  if (obj->Type == otManager) ev->Flags |= EVF_MANAGER;
  TraceEvent("Message", ev, false);
  DispatchEvent(obj, ev);
  // Result is copied first, since the release may recycle the record.
  int32_t r = ev->Result;
  ReleaseEvent(ev);
  UnlockObject(obj);
  return r;
}

// A filter result of 0 suppresses the handler. break_exception and signal_exception end the
// handler silently, while others are logged, so none of these reaches the message loop.
void DispatchEvent(TClientObject* obj, _tevent_* ev) {
  if (!obj || !ev) return;
  ev->RefCount.fetch_add(1);
  try {
    try {
      TDispatchFilter f = g_filter.load();
      if ((ev->Flags & EVF_MANAGER) || !f || f(obj, ev)) {
        if (obj->Proc) obj->Proc(obj, ev);
      }
    } catch (const break_exception&) {
    } catch (const signal_exception&) {
    } catch (const std::exception& e) {
      ReportDispatchException(e.what(), ev);
    } catch (...) {
      ReportDispatchException("unknown exception", ev);
    }
  } catch (const std::exception& e) {
    // Reached only when a catch block above throws itself, for instance while reporting. If the
    // core object cannot be told, the process ends at once without running destructors; on Linux
    // the status -5 is seen as 251.
    EVLOG(1, "Exiting due to unhandled exception (%s)\n", e.what());
    TClientObject* core = g_core.load();
    if (!core || PostMessage(core, cmSignal, 2, uintptr_t(intptr_t(-5)), 0, 0, 0) != 1) {
      EVLOG(1, "Fatal error, terminating.\n");
      std::_Exit(-5);
    }
  }
  ReleaseEvent(ev);
}

// ---- The message window and loops -----------------------------------------------------------

int InitEvents(HWND window, void*, TDispatchFilter filter, TEventCheck check) {
  g_filter.store(filter);
  g_check.store(check);
  g_pool_closed.store(false);
  if (window) {
    g_own_window = false;
    g_window.store(window);
    return 1;
  }
  g_msg_event.store(RegisterWindowMessageW(kEventMessageName));
  g_msg_destroy.store(RegisterWindowMessageW(kDestroyMessageName));
  g_msg_quit.store(RegisterWindowMessageW(kQuitMessageName));
  WNDCLASSEXW wc{12, EventWindowProc, kWindowClassName};
  g_class = RegisterClassExW(&wc);
  if (!g_class) {
    EVLOG(1, "Cannot register window class %08x\n", unsigned(errno));
    return 0;
  }
  // The parent -3 is HWND_MESSAGE, which makes a window that only receives messages and is never
  // shown.
  HWND w = CreateWindowExW(0, MAKEINTATOM(g_class), nullptr, 0, 0, 0, 0, 0,
                           reinterpret_cast<HWND>(intptr_t(-3)), nullptr, nullptr, nullptr);
  if (!w) {
    EVLOG(1, "Cannot create window %08x\n", unsigned(errno));
    UnregisterClassW(MAKEINTATOM(g_class), nullptr);
    g_class = 0;
    return 0;
  }
  g_own_window = true;
  g_window.store(w);
  return 1;
}

// Leaves the freeing to the loop's thread, where EventWindowProc calls FreeObject. False means
// nothing was queued, so the object is not freed by this call.
bool PostDestroyMessage(TClientObject* obj, uint32_t flags) {
  HWND w = g_window.load();
  if (!w) return false;
  return PostMessageW(w, g_msg_destroy.load(), reinterpret_cast<WPARAM>(obj), LPARAM(flags)) !=
         FALSE;
}

void PostQuit(int code) {
  HWND w = g_window.load();
  if (w) PostMessageW(w, g_msg_quit.load(), WPARAM(code), 0);
}

int ExecuteMessageLoop(void* handle) {
  if (handle) return RunMessageLoop(1, &handle);
  return RunMessageLoop(0, nullptr);
}

// Without handles it runs until WM_QUIT and returns the quit code. With handles it returns the
// index of the signalled one, or 258 on WM_QUIT. An error gives -1, a missing window 0.
int RunMessageLoop(uint32_t count, void* const* handles) {
  HWND w = g_window.load();
  if (!w) return 0;
  MSG m;
  if (count == 0) {
    for (;;) {
      BOOL r = GetMessageW(&m, w, 0, 0);
      if (r == 0) return int(m.wParam);
      if (r == -1) return -1;
      DispatchMessageW(&m);
    }
  }
  HANDLE hs[8];
  // Handles beyond the first seven are ignored.
  if (count > 7) count = 7;
  for (uint32_t i = 0; i < count; ++i) hs[i] = static_cast<HANDLE>(handles[i]);
  for (;;) {
    // Queued messages are all dispatched before the handles are looked at, so a signalled handle
    // waits for the queue to empty.
    if (PeekMessageW(&m, w, 0, 0, 0)) {
      BOOL r = GetMessageW(&m, w, 0, 0);
      if (r == -1) return -1;
      if (r == 0) {
        // Not ours to end: the outer loop must still see it.
        PostMessageW(m.hwnd, WM_QUIT, m.wParam, m.lParam);
        return 258;
      }
      DispatchMessageW(&m);
      continue;
    }
    // The queue's event stays set after its last message was taken: clear it and look again, so
    // that the wait below sleeps until the next post.
    // (GetMessageW waits for that event before it looks at the queue: when a message slipped in
    // before the reset, the event is set again.)
    if (linwapi::TEventHandleImpl* qe = linwapi::GetMsgQueueEvent()) {
      qe->Reset();
      if (PeekMessageW(&m, w, 0, 0, 0)) {
        qe->Set();
        continue;
      }
    }
    DWORD r = MsgWaitForMultipleObjects(count, hs, FALSE, INFINITE, 0);
    // With two handles, 0 or 1 names the signalled handle and 2 means that a message arrived.
    if (r < count) return int(r);
    if (r == count) continue;
    EVLOG(1, "MsgWaitForMultipleObjects: WAIT_FAILED (%d)\n", errno);
    return -1;
  }
}

// The order matters: objects are destroyed while the window still exists, and the quit message
// lets events queued before it be dispatched and released before the window goes. Timers are
// cleared again because handlers run during that drain.
void ShutdownEvents() {
  ClearTimers();
  DestroyAllObjects();
  HWND w = g_window.load();
  if (w && g_own_window) {
    EVLOG(5, "ShutdownEvents\n");
    PostMessageW(w, g_msg_quit.load(), 0, 0);
    RunMessageLoop(0, nullptr);
    DestroyWindow(w);
    UnregisterClassW(MAKEINTATOM(g_class), nullptr);
    g_class = 0;
  }
  g_own_window = false;
  g_window.store(nullptr);
  ClearTimers();
  {
    std::lock_guard<std::mutex> l(g_pool_lock);
    // Set under the same lock Pool() takes, so no thread can create a new pool after this one is
    // removed. Events still in use then take the heap path in ReleaseEvent.
    g_pool_closed.store(true);
    TEventPool* p = g_pool.exchange(nullptr);
    delete p;
  }
  g_filter.store(nullptr);
  g_check.store(nullptr);
  g_core.store(nullptr);
}

void SetRecConvMode(int mode) { g_recconv.store(mode); }
int GetRecConvMode() { return g_recconv.load(); }
void SetCoreObject(TClientObject* obj) { g_core.store(obj); }
TClientObject* GetCoreObject() { return g_core.load(); }
TDispatchFilter GetDispatchFilter() { return g_filter.load(); }
TEventCheck GetEventCheck() { return g_check.load(); }
HWND GetEventWindow() { return g_window.load(); }

// The flag is kept per thread: it decides whether a failure on this thread throws
// varkona_exception or returns a failure value.
bool GetThrowFlag() { return TLS_GET(1) != 0; }
void SetThrowFlag(bool on) { TLS_SET(1, on ? 1 : 0, false); }

// ---- Names in log lines ---------------------------------------------------------------------

const char* CommandNameText(uint32_t command, char* buf, size_t size) {
  return ClientCommandName(command, buf, size);
}

// Answer codes and object types by the protocol's name tables.
const char* AnswerCodeText(uint32_t code, char* buf, size_t size) {
  // Only the low 16 bits select the name, so 0x10005 is looked up as 5.
  std::snprintf(buf, size, "%s", FuncName(uint16_t(code)));
  return buf;
}

const char* ObjectTypeText(uint32_t type, char* buf, size_t size) {
  std::snprintf(buf, size, "%s", GetObjType(type));
  return buf;
}
