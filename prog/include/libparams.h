// Library parameter contexts: the lib record of a library with its global data, branches,
// supervisor and parameter records, read once and kept for the run.
//
// A database serves one library, or several that share it. A lib record (data file 40; in a
// shared database the central library's in 200, a member's in 201) names its global-data record
// (field 18), its supervisor (63) and its own parameter block (sub-record field 64); the
// supervisor names parameter records (48); the global data names the branches (34). The main lib
// record's field 108 lists sub-libraries, each sub-library's field 110 its children.
//
// The table holds at most LIBRARY_TABLE_SIZE contexts; entry 0 is the static main context, the
// others are allocated by LoadAllLibraries. Members marked "main only" are read and written in
// entry 0 whichever context is current.
//
// Two flavours (SetLibraryHost): threaded (the query client) keeps a per-thread context in
// per-thread slot 2 beside the process-wide current one; single (the importer) has the
// process-wide current context only. Records are read through the host's functions, so the same
// code serves a client over the network and a program on its own database files.
//
// Ownership (each record buffer and each array is freed exactly once):
//   1. A context owns LibRec, SuperRec, GlobRec, the Branches array with its records, and the
//      Params array with its records unless ParamsShared is set; a context with ParamsShared
//      borrows the array of the context it was linked to and never frees it.
//   2. A member that borrows an array frees its own array first (the link never drops one).
//   3. Contexts after entry 0 are freed by FreeAllLibraries; entry 0 is zeroed, never freed.
//   4. ParamLib, PlainLib, CentralLib and GlobInUse point into contexts of the table; they own
//      nothing.
// Results: 0 success; 83 no lib or global-data record; 8 no memory or table full; otherwise the
// host's read error.
#pragma once
#include <cstdint>

#include "dref.h"
#include "labrec.h"

struct LibraryContext;

// Record conversion of shared databases: the read hook converts a record received (always 1);
// the write hook gives the record buffer to send (a new buffer, the given one, or null to
// refuse the write).
typedef int (*TLibReadHook)(PMemRec rec);
typedef PDbRec (*TLibWriteHook)(PMemRec rec, int flag);

struct LibraryContext {
  TDref LibRef;
  TMemRec LibRec;
  uint16_t ParamCount;
  TMemRec* Params;
  TMemRec SuperRec;
  TMemRec GlobRec;
  uint16_t BranchCount;
  TMemRec* Branches;
  uint16_t Shared;          // main only: the main lib record has field 108
  TMemRec* ParamLib;        // lib record whose parameter records this library uses
  TMemRec* PlainLib;        // lib record of the library owning records that name none
  TLibReadHook ReadHook;    // main only
  TLibWriteHook WriteHook;  // main only
  TMemRec* CentralLib;
  TMemRec* GlobInUse;
  void* FeatureAnswer;  // main only: kept by the client library
  uint16_t HasField93;  // main only
  TDref* ViewRef;       // main only; never set
  bool ParamsShared;    // Params belongs to another context (rule 1 above)
};

enum : unsigned { LIBRARY_TABLE_SIZE = 200 };

// Numbers of the description that the contexts read.
enum : unsigned {
  LIB_DF_PLAIN = 40,
  LIB_DF_CENTRAL = 200,
  LIB_DF_MEMBER = 201,
  LIB_DF_GLOBDATA = 34,
  LIB_INDEX_SYSTEM = 47,
  LIB_F_GLOBDATA = 18,
  LIB_F_SUPER = 63,
  LIB_F_OWNPARAMS = 64,
  LIB_F_93 = 93,
  LIB_F_KIND = 102,
  LIB_F_SUBLIBS = 108,
  LIB_F_CHILDREN = 110,
  LIB_F_BRANCH = 111,
  LIB_F_KEY203 = 117,
  GLOB_F_BRANCHES = 34,
  SUPER_F_PARAMS = 48,
};

// What the program lends the contexts.
struct LibraryHost {
  // Reads the record into the handle (an earlier buffer of the handle is not freed); 0 or an
  // error code.
  int (*ReadLinkedRecord)(PMemRec rec, const TDref* ref) = nullptr;
  // The first record of the index (an empty key) within the data file; 0 on success.
  int (*GetFirstRecDref)(unsigned index, TDref* out, unsigned df) = nullptr;
  // One log line (ISO-8859-2); null: the line is dropped.
  void (*Log)(const char* text) = nullptr;
  bool Threaded = false;
};
// Installs the host (the process keeps a copy).
void SetLibraryHost(const LibraryHost& host);
const LibraryHost& GetLibraryHost();
// The hooks that LoadAllLibraries installs in a shared database (the conversion unit registers
// them; none registered: no hooks are installed).
void SetLibraryConversion(TLibReadHook read, TLibWriteHook write);

// The table.
LibraryContext* MainLibrary();
LibraryContext* LibraryAt(unsigned i);  // null past the count
unsigned LibraryCount();
// The process-wide current context.
LibraryContext* ProcessLibrary();
// The context the calling thread sees: its own (threaded flavour) or the process-wide one.
LibraryContext* ThreadOrProcessLibrary();
// The calling thread's own context (threaded flavour; null otherwise).
LibraryContext* ThreadLibrary();
void SetThreadLibraryContext(LibraryContext* ctx);

int LoadLibraryParams(const TDref* ref, int full);
int LoadAllLibraries(int full);
void FreeLibraryContext();
void FreeAllLibraries();
// Zeroes the main context and makes it current with a count of 1 (after FreeAllLibraries; the
// client run calls it at its start; tests).
void ResetLibraries();

void SelectMainLibrary(int flags);
void ClearThreadLibrary();
// 0, -1 for a null reference, -2 when no context matches. Flags: 2 the thread's, 1 the process's.
int SelectLibrary(const TDref* ref, int flags);
int SelectThreadLibrary(const TDref* ref);
int SelectThreadLibraryByRef(const TDref* ref);
// The context of a library (the "ah1" rule with one context); null when none.
LibraryContext* FindLibrary(const TDref* ref);

// 1 the record names its library (out set), 0 the default library is meant (out set to the
// current context's plain library unless the database is not shared), -1 no reference.
int LibraryOfRecord(PMemRec rec, TDref* out);
int SelectLibraryOfRecord(PMemRec rec, int flags);
int SelectThreadLibraryOfRecord(PMemRec rec);
