// The per-thread context: the results of DateToStr, DrefToStr and StrToDref, and eight general
// per-thread user slots. Each thread gets its own context on first use; it is freed when the
// thread ends (and, for the thread that ends the process, at process end).
#pragma once
#include <cstdint>

#include "dref.h"
#include "qvdate.h"

enum { TLS_USER_SLOTS = 8 };

struct TLS_CONTEXT {
  DATETOSTRCTX DateToStrCtx;
  DREFTOSTRCTX DrefToStrCtx;
  STRTODREFCTX StrToDrefCtx;
  uint32_t FreeUserTLSMask;           // bit i set: UserTLS[i] is freed (free()) with the context
  uintptr_t UserTLS[TLS_USER_SLOTS];  // pointer-wide: a slot may hold a heap block
};
typedef TLS_CONTEXT* PTLS_CONTEXT;

// Reasons of _TlsCommonSetup.
enum : unsigned { TLS_PROCESS_END = 0, TLS_PROCESS_START = 1, TLS_THREAD_END = 3 };

// 1 (process start): allocates the context slot unless it exists; 3 (thread end): frees the
// calling thread's context; 0 (process end): frees the calling thread's context and releases the
// slot. Returns 1, or 0 when reason 1 found no free slot.
int _TlsCommonSetup(unsigned dwReason);
// The calling thread's context, created zero-filled on first use; NULL when there is no slot or
// memory runs out.
PTLS_CONTEXT _TlsGetCommonContext();
// Frees the flagged user slots, detaches the context from the thread and frees it.
void _FreeTlsContext(PTLS_CONTEXT ctx);

// Address of user slot i of the calling thread; NULL when i is above 7 or there is no context.
uintptr_t* TLS_SLOT(unsigned i);
// Value of user slot i; 0 when there is none.
uintptr_t TLS_GET(unsigned i);
// Stores data in slot i and sets or clears its free flag (an earlier value is not freed).
void TLS_SET(unsigned i, uintptr_t data, bool freedata);

// The first object runs the set-up, the last one the tear-down; one static instance exists.
class CInitTls {
 public:
  CInitTls();
  ~CInitTls();
  CInitTls(const CInitTls&) = delete;
  CInitTls& operator=(const CInitTls&) = delete;
};

// The per-thread forms of DrefToStr_r, StrToDref_r and DateToStr_r: the result stays valid until
// the same thread's next call. Without a context: an empty text, NULL, an empty text.
char* DrefToStr(const TDref* Dref);
TDref* StrToDref(const char* str);
char* DateToStr(TDate date);
