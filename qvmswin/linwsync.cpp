// Critical sections, thread-local slots, Sleep, the event object and the event registry.
#include <cerrno>
#include <ctime>

#include "linwapi.h"

// ---- Critical sections ------------------------------------------------------------------------

static void init_recursive(pthread_mutex_t* m) {
  // The mutex is recursive because CreateWindowExW holds the class lock while the window procedure
  // runs, and that procedure may register classes on the same thread. Each enter needs its own
  // leave.
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION lpcs) { init_recursive(lpcs); }

extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpcs) {
  // A thread that already owns the section succeeds here and gains one more level to leave.
  return pthread_mutex_trylock(lpcs) == 0 ? TRUE : FALSE;
}

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION lpcs) { pthread_mutex_lock(lpcs); }
extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION lpcs) { pthread_mutex_unlock(lpcs); }
extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION lpcs) { pthread_mutex_destroy(lpcs); }

// ---- Thread-local slots -----------------------------------------------------------------------

extern "C" DWORD TlsAlloc(void) { return linwapi::TlsAllocEx(nullptr); }

DWORD linwapi::TlsAllocEx(void (*destructor)(void*)) {
  pthread_key_t k;
  // pthread calls return the error code instead of setting errno, so it is copied over.
  int rc = pthread_key_create(&k, destructor);
  if (rc != 0) {
    errno = rc;
    return TLS_OUT_OF_INDEXES;
  }
  if (DWORD(k) == TLS_OUT_OF_INDEXES) {  // cannot be told from the invalid number
    pthread_key_delete(k);
    errno = EAGAIN;
    return TLS_OUT_OF_INDEXES;
  }
  return DWORD(k);
}

extern "C" void TlsFree(DWORD dwTlsIndex) {
  // Deleting a key runs no destructor: values that threads still hold in the slot are the caller's
  // to free.
  if (dwTlsIndex != TLS_OUT_OF_INDEXES) pthread_key_delete(pthread_key_t(dwTlsIndex));
}

extern "C" BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
  if (dwTlsIndex == TLS_OUT_OF_INDEXES) {
    errno = EINVAL;
    return FALSE;
  }
  int rc = pthread_setspecific(pthread_key_t(dwTlsIndex), lpTlsValue);
  if (rc != 0) {
    errno = rc;
    return FALSE;
  }
  return TRUE;
}

extern "C" LPVOID TlsGetValue(DWORD dwTlsIndex) {
  if (dwTlsIndex == TLS_OUT_OF_INDEXES) return nullptr;
  return pthread_getspecific(pthread_key_t(dwTlsIndex));
}

// ---- Sleep ------------------------------------------------------------------------------------

extern "C" void Sleep(DWORD Milliseconds) {
  if (Milliseconds == 0) return;
  // Nobody else can reach this local event, so a finite wait on it ends by time-out. From 2^31 ms
  // up, Wait treats the time as unlimited.
  linwapi::TEventHandleImpl never(linwapi::ManualResetEvent, false);
  while (never.Wait(Milliseconds) == WAIT_FAILED) {
  }
}

namespace linwapi {

auto_critical_section::auto_critical_section() { init_recursive(&m_cs); }
auto_critical_section::~auto_critical_section() { pthread_mutex_destroy(&m_cs); }

// ---- timeval_time -----------------------------------------------------------------------------

timeval_time& timeval_time::now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  Time.tv_sec = ts.tv_sec;
  Time.tv_usec = ts.tv_nsec / 1000;
  return *this;
}

timeval_time& timeval_time::fill_ms(DWORD ms) {
  Time.tv_sec = ms / 1000;
  Time.tv_usec = (ms % 1000) * 1000;
  return *this;
}

timeval_time& timeval_time::add(DWORD ms) {
  // Example: 1.600000 s plus 2500 ms gives 3 s and 1100000 us, which carries to 4.100000 s.
  Time.tv_sec += ms / 1000;
  Time.tv_usec += (ms % 1000) * 1000;
  if (Time.tv_usec > 999999) {
    Time.tv_sec += Time.tv_usec / 1000000;
    Time.tv_usec %= 1000000;
  }
  return *this;
}

timeval_time timeval_time::operator-(const timeval_time& other) const {
  timeval r;
  r.tv_sec = Time.tv_sec - other.Time.tv_sec;
  r.tv_usec = Time.tv_usec - other.Time.tv_usec;
  // Borrowing keeps the microseconds non-negative even when the result is negative: 1.000000 -
  // 1.250000 gives 0 s and -250000 us, then -1 s and 750000 us, which duration() turns into -250
  // ms.
  while (r.tv_usec < 0) {
    r.tv_usec += 1000000;
    --r.tv_sec;
  }
  while (r.tv_usec > 999999) {
    r.tv_usec -= 1000000;
    ++r.tv_sec;
  }
  return timeval_time(r);
}

// ---- Events -----------------------------------------------------------------------------------

TEventHandleImpl::TEventHandleImpl(EVENT_IMPL_TYPE type, bool initial_state)
    : m_signal(initial_state ? 1 : 0), m_type(type), m_refcnt(1) {
  init_recursive(&m_lock);
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  // Must be the clock that calc_timeout reads, since deadlines are absolute; the default is the
  // realtime clock.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&m_event, &a);
  pthread_condattr_destroy(&a);
  for (auto& s : m_Subscribers) s = nullptr;
}

TEventHandleImpl::~TEventHandleImpl() {
  pthread_cond_destroy(&m_event);
  pthread_mutex_destroy(&m_lock);
}

void TEventHandleImpl::Set() { WaitForMultipleEvents::Instance().setevent(this); }

void TEventHandleImpl::Reset() {
  lock();
  _reset();
  unlock();
}

void TEventHandleImpl::_signal() {
  int32_t expected = 0;
  // Setting an event that is already set leaves the flag at 1, so two sets before a wait count as
  // one signal.
  m_signal.compare_exchange_strong(expected, 1);
  pthread_cond_broadcast(&m_event);
}

void TEventHandleImpl::_reset() {
  int32_t expected = 1;
  m_signal.compare_exchange_strong(expected, 0);
}

void TEventHandleImpl::signal() {
  // Each subscriber's lock is taken while this one is held, so subscriptions must not form a
  // cycle. A subscriber's waiter may wake before this event's flag is set, but signalled() then
  // blocks on this lock until it is.
  lock();
  for (size_t i = m_MoreSubscribers.size(); i-- > 0;) m_MoreSubscribers[i]->signal();
  for (int i = MaxSubscribers - 1; i >= 0; --i)
    if (m_Subscribers[i]) m_Subscribers[i]->signal();
  _signal();
  unlock();
}

bool TEventHandleImpl::signalled() {
  lock();
  int32_t expected = 1;
  // Swapping 1 for 1 only tests the flag. The lock joins the test and the reset, so two threads
  // cannot both consume one auto-reset signal.
  bool set = m_signal.compare_exchange_strong(expected, 1);
  if (set && m_type == AutoResetEvent) _reset();
  unlock();
  return set;
}

void TEventHandleImpl::subscribe(TEventHandleImpl* other) {
  // Duplicates are not detected: an event subscribed twice is signalled twice and needs two
  // unsubscribe calls.
  for (auto& s : m_Subscribers)
    if (!s) {
      s = other;
      return;
    }
  m_MoreSubscribers.push_back(other);
}

void TEventHandleImpl::unsubscribe(TEventHandleImpl* other) {
  // Removes the first match only and ignores an unknown event. It must run before the subscriber
  // is destroyed, as signal() follows the stored pointer.
  for (auto& s : m_Subscribers)
    if (s == other) {
      s = nullptr;
      return;
    }
  for (size_t i = 0; i < m_MoreSubscribers.size(); ++i)
    if (m_MoreSubscribers[i] == other) {
      m_MoreSubscribers.erase(m_MoreSubscribers.begin() + i);
      return;
    }
}

void TEventHandleImpl::calc_timeout(timespec& spec, DWORD ms) {
  timeval_time t;
  t.now() += ms;
  t.fill_timespec(spec);
}

DWORD TEventHandleImpl::Wait(DWORD TimeOut) {
  TimeOut = normalize_timeout(TimeOut);
  timespec deadline{};
  // The deadline is fixed once, so repeated wake-ups do not lengthen the wait. With a time-out of
  // 0 the flag is still tested first, which makes the call a poll.
  if (TimeOut != INFINITE) calc_timeout(deadline, TimeOut);
  DWORD result;
  // The caller must not hold this event's lock: the condition wait may release only one level of a
  // recursive mutex, which would keep signal() out.
  lock();
  for (;;) {
    if (m_signal.load() != 0) {
      result = WAIT_OBJECT_0;
      break;
    }
    int rc = TimeOut == INFINITE ? pthread_cond_wait(&m_event, &m_lock)
                                 : pthread_cond_timedwait(&m_event, &m_lock, &deadline);
    // A wake-up proves nothing by itself: it may be spurious, or another waiter may have reset the
    // event first, so the flag is read again.
    if (rc == 0 || rc == EINTR) continue;
    if (rc == ETIMEDOUT) {
      // A signal that came with the time-out still counts.
      result = m_signal.load() != 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
      break;
    }
    errno = rc;
    result = WAIT_FAILED;
    break;
  }
  // An auto-reset event stays set after this call; signalled() is what consumes its signal.
  if (result == WAIT_OBJECT_0 && m_type == SpecialEvent) _reset();
  unlock();
  return result;
}

int32_t TEventHandleImpl::release() {
  // The count is kept in a local because the object may be gone after the delete. Only events made
  // with new may reach 0.
  int32_t n = --m_refcnt;
  if (n == 0) delete this;
  return n;
}

// ---- Registry ---------------------------------------------------------------------------------

WaitForMultipleEvents& WaitForMultipleEvents::Instance() {
  static WaitForMultipleEvents instance;
  return instance;
}

void WaitForMultipleEvents::setevent(TEventHandleImpl* p) {
  // Lock order is registry first, then event. Holding the registry lock through the whole signal
  // keeps the subscriber lists unchanged while they are walked.
  lock_critical_section l(SubscriberLock);
  p->signal();
}

void WaitForMultipleEvents::resetevent(TEventHandleImpl* p) {
  lock_critical_section l(SubscriberLock);
  p->Reset();
}

void WaitForMultipleEvents::release_event(TEventHandleImpl* p) {
  // Under this lock the last reference cannot be dropped here while another thread's setevent is
  // still signalling the event.
  lock_critical_section l(SubscriberLock);
  p->release();
}

}  // namespace linwapi
