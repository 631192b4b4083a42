// Host services of the client (clhost.h).
#include "clhost.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "clcontext.h"
#include "clevent.h"
#include "cllog.h"
#include "clmanager.h"
#include "clreply.h"
#include "cltexts.h"
#include "labrec.h"
#include "vkexcept.h"

#define LINMOD(flags, ...) UnitLog(LOGCH_APP, "LINMOD", (flags), __VA_ARGS__)

namespace clhost {

namespace {

const char kSource[] = "stdmod/linmod";
// A library set for the thread wins over the process-wide one, so one thread can work with its own
// context while the others keep sharing g_library.
thread_local TLibraryContext* t_library = nullptr;
std::atomic<TLibraryContext*> g_library{nullptr};

// The host client object when the calling thread may wait on its queue, else null (one line).
TManager* Host(const char* who) {
  TManager* m = AsManager(ClientContext().HostObject);
  // A manager created without a thread is accepted from any caller; one with a thread only when
  // the caller is that very thread.
  if (m && (m->NoThread || pthread_equal(m->Thread.load(), pthread_self()))) return m;
  LINMOD(1, "%s: no host client object on this thread\n", who);
  return nullptr;
}

// HUNMARC record types, indexed by type - 48.
// clang-format off
const bool kHunmark[89] = {
    // 48..57
    true, true, false, false, false, false, false, false, false, true,
    // 58..67
    true, false, false, true, false, false, false, false, false, false,
    // 68..77
    false, false, false, false, false, false, false, false, false, false,
    // 78..87
    false, false, false, false, false, false, false, false, false, false,
    // 88..97
    false, false, false, false, false, false, false, false, true, true,
    // 98..107
    false, false, false, false, true, true, false, false, true, true,
    // 108..117
    true, true, true, false, false, false, false, false, true, true,
    // 118..127
    false, true, true, false, true, true, false, true, false, true,
    // 128..136
    true, true, true, true, true, true, true, true, true,
};
// clang-format on

}  // namespace

// Returns 1 for a null argument or when the calling thread has no usable host; otherwise the
// result is that of Man_ReadRecInto.
int ReadLinkedRecord(PMemRec mr, const TDref* dref) {
  if (!mr || !dref) return 1;
  TManager* m = Host("ReadLinkedRecord");
  if (!m) return 1;
  return Man_ReadRecInto(m, dref, mr, 0);
}

int GetFirstRecDref(uint16_t index, TDref* out, uint8_t dfile) {
  TManager* m = Host("GetFirstRecDref");
  // The key is the index moved up by 0x8000 and cut to 16 bits: 5 becomes 0x8005, while 0x8000
  // wraps to 0.
  TDbRec* r = m ? Man_FindRecByKey(m, uint16_t(index + 0x8000), "", dfile, 0) : nullptr;
  if (r) {
    // The reference is copied out before the record is freed. With a null out the call only tells
    // whether the record was found.
    if (out) *out = r->Dref;
    FreeDbRec(r);
    return 0;
  }
  // A missing host and a record not found both end here with the same code; the throw flag decides
  // between exception and return value.
  if (GetThrowFlag()) throw varkona_exception(errNoMem, 0, kSource, __LINE__);
  return errNoMem;
}

namespace {
void WriteFormatted(const char* line_format, const char* format, va_list ap) {
  char buf[256];
  va_list copy;
  // Formatting consumes the copy, so the caller's list stays as it was until its own va_end.
  va_copy(copy, ap);
  // Longer text is cut to 255 characters and the closing zero. A null format gives an empty text.
  std::vsnprintf(buf, sizeof buf, format ? format : "", copy);
  va_end(copy);
  LINMOD(1, line_format, buf);
}
}  // namespace

void MyPrintErrorF(int, int, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  WriteFormatted("%s\n", format, ap);
  va_end(ap);
}

int HostPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  WriteFormatted("%s", format, ap);
  va_end(ap);
  return 0;
}

void AbortErrorMessage(int code) {
  LINMOD(1, "AbortErrorMessage: %s\n", ServerErrorText(unsigned(code)).c_str());
  // With the throw flag off this returns normally after logging, so a caller can't count on it to
  // end the operation.
  if (GetThrowFlag()) throw varkona_exception(208, uint16_t(code), kSource, __LINE__);
}

TLibraryContext* GetCurrentLibrary() { return t_library ? t_library : g_library.load(); }
void SetThreadLibrary(TLibraryContext* ctx) { t_library = ctx; }
void SetProcessLibrary(TLibraryContext* ctx) { g_library.store(ctx); }

// The range test must come before the look-up, since the table has just 89 entries: 50 reads entry
// 2 (false), 136 reads entry 88 (true), and 137 is refused unread.
bool IS_HUNMARK(int type) { return type >= 48 && type <= 136 && kHunmark[type - 48]; }

}  // namespace clhost
