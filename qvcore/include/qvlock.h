// The two critical-section classes of the server code: an owned section and a scoped lock.
#pragma once
#include "linwapi.h"

class CAutoCriticalSection {
 public:
  CAutoCriticalSection() { InitializeCriticalSection(&m_cs); }
  ~CAutoCriticalSection() { DeleteCriticalSection(&m_cs); }
  CAutoCriticalSection(const CAutoCriticalSection&) = delete;
  CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

  operator pthread_mutex_t*() { return &m_cs; }

  void Acquire() { EnterCriticalSection(&m_cs); }
  void Release() { LeaveCriticalSection(&m_cs); }
  // TRUE when the section was entered (free, or already held by the caller); never blocks.
  BOOL TryEnter() { return TryEnterCriticalSection(&m_cs); }

  CRITICAL_SECTION m_cs;
};

// Enters the section in the constructor and leaves it in the destructor.
class CCriticalSection {
 public:
  explicit CCriticalSection(LPCRITICAL_SECTION pcs) : m_pcs(pcs) { EnterCriticalSection(m_pcs); }
  ~CCriticalSection() { LeaveCriticalSection(m_pcs); }
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  LPCRITICAL_SECTION m_pcs;
};
