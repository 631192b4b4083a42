// The description module loader: reads a compiled (PE32 ".wqm") or legacy (".qvm") description
// module and turns it into the native description (dbdesc.h).
//
// A module is data only. Its bytes (the mapped PE image, or every legacy part) go into one arena;
// relocation turns each 32-bit module pointer into an arena offset, and a converter checks every
// pointer and every text once while it builds the native TDbaseInfo. Nothing outside this unit
// ever sees a module pointer. A malformed module never makes the loader read or write outside
// its buffers; a bad pointer in a table fails the load.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbdesc.h"

enum DBDESC_LOAD_RESULT : unsigned {
  Success = 0,
  NotPeModule = 1,
  FileNotFound = 2,
  ReadError = 3,
  MemoryError = 4,
  RelocationError = 5,
  ExportDirectoryError = 6,
  BadQvmVersion = 7,
  _DbdescLoadResultNum = 8,
};
extern const char* const DBDESC_LOAD_ERRORS[_DbdescLoadResultNum];
// The text of a status ("?" for a value outside the table).
const char* DbdescLoadErrorText(unsigned status);

// ---- The arena ---------------------------------------------------------------------------------
// Every module byte the loader keeps. An "address" inside a loaded module is an offset into
// `bytes`; offset 0 is never a valid address (the arena starts with a reserved block), so a zero
// pointer stays the null pointer. Each image or legacy body is one region; an object the
// description points to must lie wholly inside one region.
struct TDescArena {
  struct Region {
    uint32_t off, len;
  };
  enum : uint32_t { kReserved = 16 };
  // Upper bound on everything one arena holds (images of real description modules are far smaller).
  enum : uint64_t { kMaxBytes = 64u << 20 };
  // Stored in a relocated slot whose target lies outside its region: never a valid address.
  enum : uint32_t { kBadPtr = 0xFFFFFFFEu };

  std::vector<uint8_t> bytes = std::vector<uint8_t>(kReserved, 0);
  std::vector<bool> relocated =
      std::vector<bool>(kReserved, false);  // a relocated slot starts here
  std::vector<Region> regions;

  // Appends a zero-filled region of len bytes; false when the arena would pass kMaxBytes or
  // memory is refused.
  bool AddRegion(uint64_t len, uint32_t* off);
  // Drops the last region (a part that failed to load).
  void DropLastRegion();
  // The region holding off, or null.
  const Region* RegionOf(uint32_t off) const;
  // True when [off, off + len) lies inside one region (off != 0).
  bool Span(uint32_t off, uint64_t len) const;
  uint32_t U32(uint32_t off) const;  // callers check Span first
  uint16_t U16(uint32_t off) const;
  void PutU32(uint32_t off, uint32_t v);
  void PutU16(uint32_t off, uint16_t v);
};

// ---- Load records ------------------------------------------------------------------------------
// The compiled module.
struct DBDESC_INFO {
  std::shared_ptr<TDescArena> hmodule;  // the image (owned); null when nothing is loaded
  unsigned length = 0;                  // image size
  PDbaseInfo pdbi = nullptr;            // the description, or null
  std::unique_ptr<TDbaseInfo> desc;     // owns *pdbi
};

// One legacy module file (a part of a legacy description, or a whole one).
struct LEGACY_DBDESC_INFO {
  std::shared_ptr<TDescArena> arena;  // shared by the parts of one description
  uint32_t DbdescBody = 0;            // arena offset of the body's first byte; 0 = nothing loaded
  std::vector<uint8_t> DbdescTable;   // the relocation table (u16 entries)
  unsigned TableLen = 0;              // bytes of the relocation table
  unsigned BodyLen = 0;               // bytes of the body region
  unsigned Stored = 0;                // body bytes read from the file
  uint32_t Record = 0;                // arena offset of the description record; 0 = none
  PDbaseInfo pdbi = nullptr;
  std::unique_ptr<TDbaseInfo> desc;  // owns *pdbi
  uint32_t InvRefBody = 0;           // part 0: body against which legacy InvRefs offsets resolve
};

extern DBDESC_INFO DbdescInfo;
extern LEGACY_DBDESC_INFO LegacyDbdescInfo[3];
extern bool DebugEnv;

// Loads a description module by path or bare module name; null on failure. Frees what was loaded.
PDbaseInfo LoadDBDESCQVM(const char* lpszName);
// Frees every loaded module and sets DbaseInfo to null.
void FreeDBDESCQVM();

DBDESC_LOAD_RESULT LoadDbdescPE32(const char* name, DBDESC_INFO* Info);
// The same from a buffer that holds the whole module file (name only names it in the diagnostic
// line): a client loads the module the server sent without writing it to a file first.
DBDESC_LOAD_RESULT LoadDbdescPE32Bytes(const char* name, const uint8_t* data, size_t len,
                                       DBDESC_INFO* Info);
DBDESC_LOAD_RESULT LoadDbdescMZ16(const char* lpszName, LEGACY_DBDESC_INFO* Info);
// A legacy description in parts: "<Path>/dbdesc<c>.<Extension>" for c in "rfa" (or "w" for the
// name "dbdescw"). On failure ErrorFile (at least 250 bytes) receives the failing part's path.
DBDESC_LOAD_RESULT LoadQvmDbdesc(const char* Path, const char* Name, const char* Extension,
                                 char* ErrorFile);
// Reads header, relocation table and body of a legacy module into Info (body into Info->arena).
bool ReadLegacyModule(const char* lpszName, LEGACY_DBDESC_INFO* Info);
// Applies the relocation table of a legacy part; false when an entry lies outside the stored body.
bool RelocateModule(LEGACY_DBDESC_INFO* Info);
// Converts the long names and the code and attribute list texts from CWI to ISO-8859-2.
void ConvertDbaseInfoStrings(PDbaseInfo d);

void FreeDbdescInfo(DBDESC_INFO* Info);
void FreeLegacyInfo(LEGACY_DBDESC_INFO* Info);
void FreeLegacy();

// CWI to ISO-8859-2 for the texts of legacy modules (the code-page conversion: Hungarian letters
// and the CWI dash; other bytes from 0x80 are dropped).
std::string DbdescCwiToIso(const char* s);

// Builds the native description from the raw record at arena offset rec. legacyInvRefs: InvRefs
// entries are u16 offsets from invRefBody. False (and out null) when a pointer or text is bad.
bool ConvertDbaseInfo(const TDescArena& a, uint32_t rec, bool legacyInvRefs, uint32_t invRefBody,
                      std::unique_ptr<TDbaseInfo>* out);

// The legacy module file: a header of qvm::HeaderSize bytes, the relocation table (RelocItems u16
// entries, each the body offset of a far pointer plus 2) and the body. The body opens with a module
// header of ModuleHeaderSize bytes whose u16 at LinkOff is link_off: the far pointer to the
// description record ends there (it lies at link_off - 4). Header fields are little-endian.
namespace qvm {
enum : uint32_t {
  HeaderSize = 38,
  Magic = 0,     // "QVMODULE" (not read by the loader)
  Date = 8,      // i32 day number (not read by the loader)
  ModName = 22,  // the module's name, NUL-padded; its first 6 characters name the file
  ModNameLen = 10,
  RelocItems = 32,  // u16
  BodyLength = 34,  // u16: the module's length
  BodyStored = 36,  // u16: body bytes stored in the file
  ModuleHeaderSize = 34,
  LinkOff = 16,
};
}  // namespace qvm

// Layout of the description record as it lies in a module (packed, little-endian).
namespace dbrec {
enum : uint32_t {
  Size = 225,
  MinSize = 157,
  ConfigId = 0,
  DbVer = 10,
  DsNum = 12,
  DsOff = 13,
  DfNum = 14,
  DfOff = 15,
  IsNum = 16,
  IsOff = 17,
  IfNum = 18,
  IfOff = 20,
  RtNum = 21,
  RtOff = 22,
  CodNum = 23,
  CodOff = 24,
  AttrNum = 25,
  AttrOff = 26,
  IndNum = 27,
  IndOff = 28,
  HstNum = 29,
  HstOff = 30,
  TblNum = 31,
  TblOff = 32,
  WordsNum = 33,
  WordOff = 34,
  DrefDfsNum = 35,
  DrefDfsOff = 37,
  SortWords = 38,
  SortTbl = 39,
  FindTbl = 40,
  ThName = 41,
  DsNames = 45,
  DfNames = 49,
  DfLNames = 53,
  IsNames = 57,
  IfNames = 61,
  IfLNames = 65,
  RtNames = 69,
  CodNames = 73,
  AttrNames = 77,
  IndNames = 81,
  HstNames = 85,
  TblNames = 89,
  WordsNames = 93,
  CodStrs = 97,
  AttrStrs = 101,
  IndexModes = 105,
  DfDsCrf = 109,
  DfTypes = 113,
  FldNames = 117,
  FldHsts = 121,
  RecTypeDescs = 125,
  RecIdxDescs = 129,
  RecBackDescs = 133,
  IfDescs = 137,
  ConvTables = 141,
  WordLists = 145,
  DrefDf = 149,
  InvRefs = 153,
  FormaNum = 157,
  FormaListNum = 159,
  FormaNames = 161,
  FormaListNames = 165,
  pFormak = 169,
  pFormaListak = 173,
  AllMainsCheck = 177,
  AllMainsRts = 181,
  SpecNdxCheck = 185,
  SpecNdxRts = 189,
  _empty = 193,
};
// Sizes of the fixed-size module structures.
enum : uint32_t {
  RecTypeDescHead = 6,
  FieldIdxDesc = 6,
  BackRefDesc = 4,
  NdxDesc = 8,
  KcT = 26,
  ConvTable = 1024,
  DrefDfEntry = 4,
  Szelet = 28,
  FormaHead = 6,
  FormaListaTag = 4,
};
}  // namespace dbrec
