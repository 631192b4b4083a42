// The per-thread context on one thread-local slot.
#include <cstdlib>
#include <cstring>

#include "linwapi.h"
#include "qvtls.h"

// Gives every thread its own zeroed TLS_CONTEXT, reached through one thread-local key, created on
// first use and freed when the thread ends. The user slots and the working storage of the text
// conversions at the end live in it, so threads do not share them. The key must exist first: the
// CInitTls counter has _TlsCommonSetup create and remove it, and without it _TlsGetCommonContext
// returns null.
static DWORD g_TlsIndex = TLS_OUT_OF_INDEXES;
static int g_InitTlsCount = 0;

// A set mask bit means the slot owns memory that std::free can release.
static void FreeContextValue(PTLS_CONTEXT ctx) {
  for (unsigned i = 0; i < TLS_USER_SLOTS; ++i)
    if (ctx->FreeUserTLSMask & (1u << i)) {
      std::free(reinterpret_cast<void*>(ctx->UserTLS[i]));
      ctx->UserTLS[i] = 0;
    }
  std::free(ctx);
}

// Runs for every thread but the main one when it ends (the key's value is already detached).
static void ThreadEnd(void* value) {
  if (value) FreeContextValue(static_cast<PTLS_CONTEXT>(value));
}

void _FreeTlsContext(PTLS_CONTEXT ctx) {
  if (!ctx) return;
  // Detached before the free, so that a later lookup in this thread cannot return the freed
  // context.
  if (g_TlsIndex != TLS_OUT_OF_INDEXES && TlsGetValue(g_TlsIndex) == ctx)
    TlsSetValue(g_TlsIndex, nullptr);
  FreeContextValue(ctx);
}

int _TlsCommonSetup(unsigned dwReason) {
  switch (dwReason) {
    case TLS_PROCESS_START:
      if (g_TlsIndex == TLS_OUT_OF_INDEXES) g_TlsIndex = linwapi::TlsAllocEx(ThreadEnd);
      return g_TlsIndex != TLS_OUT_OF_INDEXES ? 1 : 0;
    case TLS_THREAD_END:
      if (g_TlsIndex != TLS_OUT_OF_INDEXES)
        _FreeTlsContext(static_cast<PTLS_CONTEXT>(TlsGetValue(g_TlsIndex)));
      return 1;
    case TLS_PROCESS_END:
      if (g_TlsIndex != TLS_OUT_OF_INDEXES) {
        // Has to precede TlsFree, since the context is found only through the key.
        _FreeTlsContext(static_cast<PTLS_CONTEXT>(TlsGetValue(g_TlsIndex)));
        TlsFree(g_TlsIndex);
        g_TlsIndex = TLS_OUT_OF_INDEXES;
      }
      return 1;
    default: return 1;
  }
}

PTLS_CONTEXT _TlsGetCommonContext() {
  if (g_TlsIndex == TLS_OUT_OF_INDEXES) return nullptr;
  PTLS_CONTEXT ctx = static_cast<PTLS_CONTEXT>(TlsGetValue(g_TlsIndex));
  if (ctx) return ctx;
  // Zeroed memory makes unset slots read as 0 and leaves no slot marked for freeing.
  ctx = static_cast<PTLS_CONTEXT>(std::calloc(1, sizeof(TLS_CONTEXT)));
  if (!ctx) return nullptr;
  if (!TlsSetValue(g_TlsIndex, ctx)) {
    std::free(ctx);
    return nullptr;
  }
  return ctx;
}

uintptr_t* TLS_SLOT(unsigned i) {
  if (i >= TLS_USER_SLOTS) return nullptr;
  PTLS_CONTEXT ctx = _TlsGetCommonContext();
  return ctx ? &ctx->UserTLS[i] : nullptr;
}

uintptr_t TLS_GET(unsigned i) {
  uintptr_t* p = TLS_SLOT(i);
  return p ? *p : 0;
}

void TLS_SET(unsigned i, uintptr_t data, bool freedata) {
  if (i >= TLS_USER_SLOTS) return;
  PTLS_CONTEXT ctx = _TlsGetCommonContext();
  if (!ctx) return;
  ctx->UserTLS[i] = data;
  // The latest call decides: setting a slot again without freedata cancels its earlier mark.
  if (freedata)
    ctx->FreeUserTLSMask |= 1u << i;
  else
    ctx->FreeUserTLSMask &= ~(1u << i);
}

CInitTls::CInitTls() {
  // The first object creates the key, the last one destroyed removes it.
  if (g_InitTlsCount++ == 0) _TlsCommonSetup(TLS_PROCESS_START);
}

CInitTls::~CInitTls() {
  if (--g_InitTlsCount == 0) _TlsCommonSetup(TLS_PROCESS_END);
}

static CInitTls g_InitTls;

static char g_EmptyText[1];

char* DrefToStr(const TDref* Dref) {
  PTLS_CONTEXT ctx = _TlsGetCommonContext();
  return ctx ? DrefToStr_r(Dref, &ctx->DrefToStrCtx) : g_EmptyText;
}

TDref* StrToDref(const char* str) {
  PTLS_CONTEXT ctx = _TlsGetCommonContext();
  return ctx ? StrToDref_r(str, &ctx->StrToDrefCtx) : nullptr;
}

char* DateToStr(TDate date) {
  PTLS_CONTEXT ctx = _TlsGetCommonContext();
  return ctx ? DateToStr_r(date, &ctx->DateToStrCtx) : g_EmptyText;
}
