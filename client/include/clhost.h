// Host services of the client for code shared with the other programs: record reads and index
// look-ups through the host client object (the worker), message output into the client log
// (unit "LINMOD"), the error abort, the per-thread current library and the HUNMARC record-type
// predicate.
//
// The server links its own MyPrintErrorF and friends; the client's versions live in namespace
// clhost so that both can be linked into one test program.
//
// On a throwing thread (the thread's throw flag) failures raise varkona_exception; on any other
// thread they give the failure value. GetFirstRecDref and ReadLinkedRecord need a host client
// object (TClientContext::HostObject) owned by the calling thread; without one they give their
// failure value (201, 1) and log one level-1 line.
#pragma once
#include <cstdint>

#include "dref.h"
#include "memrec.h"

struct TLibraryContext;

namespace clhost {

// 0 read (the record bound to mr, no lock), 1 failed (also for a null argument: nothing sent).
int ReadLinkedRecord(PMemRec mr, const TDref* dref);
// The reference of the first record of the index (number + 0x8000, empty key) in the data file:
// 0, or 201 when there is none (raised on a throwing thread).
int GetFirstRecDref(uint16_t index, TDref* out, uint8_t dfile);
// Formats at most 255 bytes (ISO-8859-2 text) and writes it at level 1 with "\n" added; the first
// three arguments are not used.
void MyPrintErrorF(int target, int stamp, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same without the newline; 0.
int HostPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs "AbortErrorMessage: <server error text>" at level 1; on a throwing thread raises 208 with
// the code as subcode.
void AbortErrorMessage(int code);

// The calling thread's library context, else the process-wide one (null until a library loader
// sets it).
TLibraryContext* GetCurrentLibrary();
void SetThreadLibrary(TLibraryContext* ctx);
void SetProcessLibrary(TLibraryContext* ctx);

// True exactly for the 31 record types of HUNMARC export; false for every type outside 48..136.
bool IS_HUNMARK(int type);

}  // namespace clhost
