// Library parameter contexts (libparams.h).
//
// Loading order of one context: lib record -> global data (copy) -> branches -> own parameter
// block and supervisor -> the supervisor's parameter records. A load that fails keeps what it
// read; the context is freed as a whole later. LoadAllLibraries loads the main library, then every
// sub-library and child into its own context, and links them by the data file of their lib
// record (central 200, member 201, plain 40).
#include "libparams.h"

#include <atomic>
#include <cstring>
#include <new>

#include "qvdefs.h"
#include "qvtls.h"
#include "stdstr.h"

namespace {

const char kSource[] = "prog/lib2proc";
enum : unsigned { SLOT_THREAD_LIBRARY = 2, SLOT_THREAD_CONVERSION = 5 };

LibraryHost g_host;
TLibReadHook g_read_hook = nullptr;
TLibWriteHook g_write_hook = nullptr;

// The main context is static and permanently holds slot 0 of the table, so g_count starts at 1 and
// slot 0 must never be deleted. Every other slot below g_count points to a heap context.
LibraryContext g_main{};
LibraryContext* g_table[LIBRARY_TABLE_SIZE] = {&g_main};
unsigned g_count = 1;
// Process-wide selection. The loading and freeing routines work on whatever this points to, so
// they switch it as they go and have to put it back to g_main afterwards.
std::atomic<LibraryContext*> g_current{&g_main};

template <typename... A>
void Log(const char* fmt, A... args) {
  if (g_host.Log) g_host.Log(strprintf(fmt, args...).c_str());
}
void Log(const char* text) {
  if (g_host.Log) g_host.Log(text);
}

std::string RefText(const TDref* ref) { return Dref2Str(ref); }

bool HasRecord(const TMemRec* mr) { return mr && mr->DbRec; }
// The field is present in the record (not only defined for its type).
bool HasFld(PMemRec mr, unsigned fld) { return __GetIndex(mr, fld) >= 0; }

// The reference held by a single reference field; false when the field is absent or null.
bool RefField(PMemRec rec, unsigned fld, TDref* out) {
  if (!HasRecord(rec)) return false;
  const void* p = GetFldAddr(rec, fld);
  if (!p) return false;
  // memcpy is used because a field address inside a record need not be aligned for TDref. A null
  // reference is copied to out as well, so out can change even when the result is false.
  std::memcpy(out, p, sizeof(TDref));
  return !IsNullDref(out);
}

// Occurrence i of a repeated reference field.
bool RefFieldR(PMemRec rec, unsigned fld, unsigned i, TDref* out) {
  const void* p = GetFldAddrR(rec, fld, i);
  if (!p) return false;
  std::memcpy(out, p, sizeof(TDref));
  return true;
}

// Empties the handle before reading, so it must already be zeroed or hold a valid record. Returns
// 0 on success; a missing host callback counts as failure 1.
int ReadRecord(PMemRec into, const TDref* ref) {
  FreeMemRec(into);
  if (!g_host.ReadLinkedRecord) return 1;
  return g_host.ReadLinkedRecord(into, ref);
}

void FreeArray(TMemRec*& arr, uint16_t& count) {
  if (arr) {
    for (unsigned i = 0; i < count; ++i) FreeMemRec(&arr[i]);
    delete[] arr;
  }
  arr = nullptr;
  count = 0;
}

// A borrowed list is only forgotten, because its records belong to the central library's context.
// Freeing it here would release the same array twice.
void FreeParams(LibraryContext* c) {
  if (c->ParamsShared) {
    c->Params = nullptr;
    c->ParamCount = 0;
    c->ParamsShared = false;
    return;
  }
  FreeArray(c->Params, c->ParamCount);
}

void FreeContextRecords(LibraryContext* c) {
  FreeParams(c);
  FreeMemRec(&c->LibRec);
  FreeMemRec(&c->GlobRec);
  FreeArray(c->Branches, c->BranchCount);
  FreeMemRec(&c->SuperRec);
}

// Allocates n empty handles; null on failure (n = 0 gives null too, which is no failure).
bool NewHandles(unsigned n, TMemRec*& out) {
  out = nullptr;
  if (n == 0) return true;
  // The trailing () zeroes the handles. ReadRecord frees a handle before filling it, so
  // uninitialised ones would make it free garbage.
  out = new (std::nothrow) TMemRec[n]();
  return out != nullptr;
}

// Returns 0, 83 when no first record is found, 8 when memory runs out, or the code of the failed
// read. With full = 0 only the lib record is loaded.
int LoadInto(LibraryContext* c, const TDref* ref, int full) {
  TDref lib{};
  bool first = false;
  // A zeroed reference is treated like a null pointer: both mean the first plain library record in
  // the system index.
  if (!ref || IsNullDref(ref)) {
    if (!g_host.GetFirstRecDref ||
        g_host.GetFirstRecDref(LIB_INDEX_SYSTEM, &lib, LIB_DF_PLAIN) != 0) {
      Log("Elso lib rekord hiba\n");
      return 83;
    }
    first = true;
  } else {
    lib = *ref;
  }
  if (int rc = ReadRecord(&c->LibRec, &lib)) {
    Log("Lib.olvasas hiba:%s:%d\n", RefText(&lib).c_str(), rc);
    return rc;
  }
  // These flags describe the whole installation, so they are set on g_main only when the first
  // record was looked up, not when a library is loaded by its reference.
  if (first) {
    g_main.HasField93 = HasFld(&c->LibRec, LIB_F_93) ? 1 : 0;
    g_main.Shared = HasFld(&c->LibRec, LIB_F_SUBLIBS) ? 1 : 0;
  }
  if (!full) return 0;

  // Global data: a private copy.
  TDref glob{};
  if (!RefField(&c->LibRec, LIB_F_GLOBDATA, &glob)) {
    if (!g_host.GetFirstRecDref ||
        g_host.GetFirstRecDref(LIB_INDEX_SYSTEM, &glob, LIB_DF_GLOBDATA) != 0) {
      Log("Globdata rek. hiba\n");
      return 83;
    }
  }
  {
    CAutoMr tmp;
    if (int rc = ReadRecord(&tmp.Mr, &glob)) {
      Log("Glob.olvasas hiba:%s:%d\n", RefText(&glob).c_str(), rc);
      return rc;
    }
    // The copy is made before the old global record is freed, so a failed duplication leaves the
    // context with its previous GlobRec.
    PDbRec copy = DupDbRec(tmp.Mr.DbRec);
    if (!copy) return 8;
    FreeMemRec(&c->GlobRec);
    SetMemRec(&c->GlobRec, copy);
    c->GlobInUse = &c->GlobRec;
  }

  // Branches.
  FreeArray(c->Branches, c->BranchCount);
  unsigned nb = GetRepNum(&c->GlobRec, GLOB_F_BRANCHES);
  if (!NewHandles(nb, c->Branches)) return 8;
  for (unsigned i = 0; i < nb; ++i) {
    TDref br{};
    RefFieldR(&c->GlobRec, GLOB_F_BRANCHES, i, &br);
    if (int rc = ReadRecord(&c->Branches[i], &br)) {
      Log("Fiok.olvasas hiba:%s:%d\n", RefText(&br).c_str(), rc);
      return rc;
    }
    // The count rises only after a successful read. If the second of three branches fails,
    // BranchCount stays 1 and FreeArray visits just the first handle.
    c->BranchCount = uint16_t(i + 1);
  }

  // Parameter records: the own block first, then the supervisor's.
  unsigned own = GetRepNum(&c->LibRec, LIB_F_OWNPARAMS) > 0 ? 1 : 0;
  TDref super{};
  unsigned nsup = 0;
  if (RefField(&c->LibRec, LIB_F_SUPER, &super)) {
    if (int rc = ReadRecord(&c->SuperRec, &super)) {
      Log("Super.olvasas hiba:%s:%d\n", RefText(&super).c_str(), rc);
      return rc;
    }
    nsup = GetRepNum(&c->SuperRec, SUPER_F_PARAMS);
  }
  // FreeParams rather than FreeArray, since the list may be borrowed from an earlier linking. It
  // also resets ParamCount to 0, which the filling below relies on.
  FreeParams(c);
  if (!NewHandles(own + nsup, c->Params)) return 8;
  // ParamCount doubles as the next free slot. With an own block and three supervisor records, four
  // handles are allocated and the supervisor's go to slots 1 to 3; if the own block cannot be
  // fetched, they go to 0 to 2.
  if (own && GetSubR(&c->LibRec, LIB_F_OWNPARAMS, 0, &c->Params[0])) c->ParamCount = 1;
  for (unsigned i = 0; i < nsup; ++i) {
    TDref par{};
    RefFieldR(&c->SuperRec, SUPER_F_PARAMS, i, &par);
    if (int rc = ReadRecord(&c->Params[c->ParamCount], &par)) {
      Log("Par.olvasas hiba:%s:%d\n", RefText(&par).c_str(), rc);
      return rc;
    }
    c->ParamCount = uint16_t(c->ParamCount + 1);
  }
  return 0;
}

bool RefsEqual(const TDref& a, const TDref& b) { return std::memcmp(&a, &b, sizeof(TDref)) == 0; }

// Appends a new context for the library and loads it.
int LoadSubLibrary(const TDref& ref, int full) {
  // The limit includes the main library, so at most LIBRARY_TABLE_SIZE - 1 others fit. A full
  // table gives the same code as failed allocation.
  if (g_count >= LIBRARY_TABLE_SIZE) return 8;
  LibraryContext* c = new (std::nothrow) LibraryContext();
  if (!c) return 8;
  // The context enters the table before it is loaded, so that after a failed load FreeAllLibraries
  // still finds and deletes it.
  g_table[g_count++] = c;
  g_current.exchange(c);
  if (int rc = LoadInto(c, &ref, full)) return rc;
  // Set only after a successful load; until then LibRef is zero and a search for this library's
  // reference does not match it.
  c->LibRef = ref;
  return 0;
}

// A member library takes over the parameter records of its central library's context.
void ShareCentralParams(LibraryContext* member, const TDref& central_ref) {
  LibraryContext* central = nullptr;
  for (unsigned i = 0; i < g_count; ++i)
    if (g_table[i] != member && RefsEqual(g_table[i]->LibRef, central_ref)) {
      central = g_table[i];
      break;
    }
  // The member's own parameter list is released first, even if no central context is found.
  FreeParams(member);
  if (!central) return;  // no context of the central library: an empty parameter list
  member->Params = central->Params;
  member->ParamCount = central->ParamCount;
  member->ParamsShared = member->Params != nullptr;
}

// One pass in table order, carrying the latest plain and central library along. It depends on a
// central library standing before its members: for main (40), A (200), B (201), C (201), both B
// and C are linked to A.
void LinkLibraries() {
  TMemRec* plain = &g_main.LibRec;
  TMemRec* central = nullptr;
  TDref central_ref{};
  for (unsigned i = 0; i < g_count; ++i) {
    LibraryContext* c = g_table[i];
    g_current.exchange(c);
    if (!HasRecord(&c->LibRec)) continue;
    switch (_memrec_file(&c->LibRec)) {
      case LIB_DF_CENTRAL:
        c->PlainLib = plain;
        c->CentralLib = c->ParamLib = &c->LibRec;
        central = &c->LibRec;
        central_ref = c->LibRef;
        break;
      case LIB_DF_MEMBER:
        if (central && plain) {
          c->PlainLib = plain;
          c->CentralLib = central;
          // A member of kind 5 keeps its own parameter records; other kinds use those of the
          // central library.
          if (GetWord(&c->LibRec, LIB_F_KIND) == 5) {
            c->ParamLib = &c->LibRec;
          } else {
            c->ParamLib = central;
            ShareCentralParams(c, central_ref);
          }
        } else {
          // Reached when no central library came earlier in the table; the member's links are left
          // as they were.
          linux_break_point(0, 0, kSource, 277);
        }
        break;
      case LIB_DF_PLAIN:
        c->ParamLib = c->PlainLib = &c->LibRec;
        // From here on, later central and member libraries link to this plain library instead of
        // the main one.
        plain = &c->LibRec;
        break;
      default: break;
    }
  }
}

bool Threaded() { return g_host.Threaded; }

}  // namespace

void SetLibraryHost(const LibraryHost& host) { g_host = host; }
const LibraryHost& GetLibraryHost() { return g_host; }

// Only stores the hooks. LoadAllLibraries puts them on the main context, so they must be set
// before it is called.
void SetLibraryConversion(TLibReadHook read, TLibWriteHook write) {
  g_read_hook = read;
  g_write_hook = write;
}

LibraryContext* MainLibrary() { return &g_main; }
LibraryContext* LibraryAt(unsigned i) { return i < g_count ? g_table[i] : nullptr; }
unsigned LibraryCount() { return g_count; }
LibraryContext* ProcessLibrary() { return g_current.load(); }

// Null means either that threads are off or that this thread has chosen no library;
// ThreadOrProcessLibrary then falls back to the process-wide one.
LibraryContext* ThreadLibrary() {
  return Threaded() ? reinterpret_cast<LibraryContext*>(TLS_GET(SLOT_THREAD_LIBRARY)) : nullptr;
}

void SetThreadLibraryContext(LibraryContext* ctx) {
  if (Threaded()) TLS_SET(SLOT_THREAD_LIBRARY, reinterpret_cast<uintptr_t>(ctx), false);
}

LibraryContext* ThreadOrProcessLibrary() {
  LibraryContext* t = ThreadLibrary();
  return t ? t : ProcessLibrary();
}

int LoadLibraryParams(const TDref* ref, int full) { return LoadInto(ProcessLibrary(), ref, full); }

// Expects g_main to be the current context, because the first load goes to the current one and its
// result is then read from g_main. The first error ends the call: nothing is linked, and the
// contexts loaded so far stay in the table.
int LoadAllLibraries(int full) {
  if (int rc = LoadLibraryParams(nullptr, full)) return rc;
  LibraryContext* main = &g_main;
  // The main library was loaded without a reference, so its own is taken from the record that was
  // found.
  if (HasRecord(&main->LibRec)) main->LibRef = main->LibRec.DbRec->Dref;
  if (main->Shared) {
    main->ReadHook = g_read_hook;
    main->WriteHook = g_write_hook;
  }
  // With no sub-libraries there is nothing to link, and the main library serves as its own plain
  // and parameter library.
  if (!HasFld(&main->LibRec, LIB_F_SUBLIBS)) {
    main->ParamLib = main->PlainLib = &main->LibRec;
    return 0;
  }
  unsigned nsub = GetRepNum(&main->LibRec, LIB_F_SUBLIBS);
  for (unsigned i = 0; i < nsub; ++i) {
    TDref sub{};
    RefFieldR(&main->LibRec, LIB_F_SUBLIBS, i, &sub);
    if (int rc = LoadSubLibrary(sub, full)) return rc;
    // Must be taken before the children are appended, while the last slot is still the
    // sub-library. Sub-libraries S1 (children A, B) and S2 give the order main, S1, A, B, S2.
    // Children of children are not followed.
    LibraryContext* s = g_table[g_count - 1];
    unsigned nch = GetRepNum(&s->LibRec, LIB_F_CHILDREN);
    for (unsigned k = 0; k < nch; ++k) {
      TDref ch{};
      RefFieldR(&s->LibRec, LIB_F_CHILDREN, k, &ch);
      if (int rc = LoadSubLibrary(ch, full)) return rc;
    }
  }
  LinkLibraries();
  // Loading and linking both leave the last context selected.
  g_current.exchange(&g_main);
  return 0;
}

void FreeLibraryContext() { FreeContextRecords(ProcessLibrary()); }

void FreeAllLibraries() {
  // Shared arrays are borrowed (ParamsShared), so each context frees only what it owns and the
  // order does not matter.
  for (unsigned i = 0; i < g_count; ++i) {
    LibraryContext* c = g_table[i];
    // FreeLibraryContext acts on the current context, so each one is selected before it is freed.
    g_current.exchange(c);
    FreeLibraryContext();
    if (i > 0) {
      delete c;
      g_table[i] = nullptr;
    }
  }
  // The last selected context may just have been deleted, so the selection has to return to the
  // static one.
  g_current.exchange(&g_main);
  g_count = 1;
}

void ResetLibraries() {
  FreeAllLibraries();
  // Overwriting the whole struct loses no records, because FreeAllLibraries has already released
  // them. It clears the links, flags, hooks and LibRef that freeing leaves in place.
  g_main = LibraryContext();
  g_current.exchange(&g_main);
  if (Threaded()) {
    // The calling thread's slot could still point to a context deleted above.
    TLS_SET(SLOT_THREAD_LIBRARY, 0, false);
  }
}

// Bit 1 resets the process-wide selection and bit 2 the thread's; 3 resets both.
void SelectMainLibrary(int flags) {
  if ((flags & 2) && Threaded()) SetThreadLibraryContext(nullptr);
  if (flags & 1) g_current.exchange(&g_main);
}

void ClearThreadLibrary() {
  if (Threaded())
    SetThreadLibraryContext(nullptr);
  else
    g_current.exchange(&g_main);
}

LibraryContext* FindLibrary(const TDref* ref) {
  if (!ref) return nullptr;
  // While only the main library is loaded, the reference written as "ah1" also finds it, whatever
  // its LibRef is.
  if (g_count == 1) {
    STRTODREFCTX sctx;
    const TDref* ah1 = StrToDref_r("ah1", &sctx);
    if (ah1 && RefsEqual(*ah1, *ref)) return &g_main;
  }
  for (unsigned i = 0; i < g_count; ++i)
    if (RefsEqual(g_table[i]->LibRef, *ref)) return g_table[i];
  return nullptr;
}

// Returns 0, -1 for a null reference or -2 for a library that is not loaded; on an error no
// selection changes. Flag 1 selects for the process, flag 2 for the thread, and 2 has no effect
// when threads are off.
int SelectLibrary(const TDref* ref, int flags) {
  if (!ref) {
    linux_break_point(brkNEMVART, 0x2234, kSource, 90);
    return -1;
  }
  LibraryContext* c = FindLibrary(ref);
  if (!c) {
    linux_break_point(brkNEMVART, 0x2235, kSource, 93);
    return -2;
  }
  if (Threaded()) {
    if (flags & 2) {
      SetThreadLibraryContext(c);
      TLS_SET(SLOT_THREAD_CONVERSION, 0, false);
      // The hooks are copied from the process library before flag 1 can switch it. With flags 3
      // the reverse order would copy the context's hooks onto itself.
      LibraryContext* cur = ProcessLibrary();
      c->ReadHook = cur->ReadHook;
      c->WriteHook = cur->WriteHook;
    }
    if (flags & 1) g_current.exchange(c);
  } else if (flags & 1) {
    g_current.exchange(c);
  }
  return 0;
}

// Without threads the process-wide selection stands in for the thread's, hence flag 1 instead of
// 2.
int SelectThreadLibrary(const TDref* ref) {
  if (Threaded()) return SelectLibrary(ref, 2);
  return SelectLibrary(ref, 1);
}

int SelectThreadLibraryByRef(const TDref* ref) { return SelectThreadLibrary(ref); }

// Returns 1 when the record itself names the library, 0 when the selected context's plain library
// is used, and -1 when none can be determined. If libraries are not shared it returns 0 and leaves
// out unset, so callers must check Shared before using it.
int LibraryOfRecord(PMemRec rec, TDref* out) {
  if (!g_main.Shared) return 0;
  if (!HasRecord(rec) || !out) return -1;
  unsigned fld = 0;
  // Picks the field that holds the library reference for each record type. Type 54 prefers field
  // 92 and turns to 96 when 92 is absent or null.
  switch (_memrec_rt(rec)) {
    case 54: {
      TDref tmp{};
      fld = RefField(rec, 92, &tmp) ? 92 : 96;
      break;
    }
    case 66: fld = 83; break;
    case 67: fld = 73; break;
    case 79: fld = 79; break;
    case 86: fld = 72; break;
    case 87: fld = 67; break;
    case 95: fld = 111; break;
    case 98: fld = 54; break;
    case 103: fld = 61; break;
    case 108: fld = 59; break;
    default: break;
  }
  if (fld) {
    TDref r{};
    // A listed type with an empty reference is an error; it does not fall back to the plain
    // library.
    if (!RefField(rec, fld, &r)) return -1;
    *out = r;
    return 1;
  }
  LibraryContext* c = ThreadOrProcessLibrary();
  if (!c || !c->PlainLib || !HasRecord(c->PlainLib)) return -1;
  *out = c->PlainLib->DbRec->Dref;
  return 0;
}

int SelectLibraryOfRecord(PMemRec rec, int flags) {
  TDref ref{};
  int r = LibraryOfRecord(rec, &ref);
  if (r < 0) return r;
  if (r == 0 && !g_main.Shared) return -1;  // no reference to select by
  return SelectLibrary(&ref, flags);
}

// Like SelectLibraryOfRecord, but the scope follows the threading mode instead of caller flags.
int SelectThreadLibraryOfRecord(PMemRec rec) {
  TDref ref{};
  int r = LibraryOfRecord(rec, &ref);
  if (r < 0) return r;
  if (r == 0 && !g_main.Shared) return -1;
  return SelectThreadLibrary(&ref);
}
