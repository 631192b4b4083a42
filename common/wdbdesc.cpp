// The description module loader: compiled PE32 modules, legacy modules and legacy descriptions in
// three parts. See wdbdesc.h for the arena that holds every module byte.
#include "wdbdesc.h"

#include "qvcodepage.h"
#include "qvpath.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

const char* const DBDESC_LOAD_ERRORS[_DbdescLoadResultNum] = {
    "Sikeres",
    "A modul nem 32 bites WQM modul",
    "A fájl megnyitása sikertelen",
    "Fájl olvasási hiba",
    "Nincs elég memória",
    "Ismeretlen relokáció",
    "Nincs meg az export rekord",
    "Rossz szerkezetű QVM fájl",
};

const char* DbdescLoadErrorText(unsigned status) {
  return status < _DbdescLoadResultNum ? DBDESC_LOAD_ERRORS[status] : "?";
}

DBDESC_INFO DbdescInfo;
// One slot for each legacy part. Slot 0 ends up owning the merged description; LoadDBDESCQVM also
// puts a legacy module loaded on its own there.
LEGACY_DBDESC_INFO LegacyDbdescInfo[3];
bool DebugEnv = false;

namespace {

enum : size_t { kMaxPath = 249, kHeaderBuf = 4096, kImageSpare = 8192 };

void Diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Diag(const char* fmt, ...) {
  if (!DebugEnv) return;
  va_list ap;
  va_start(ap, fmt);
  Cwivfprintf(stderr, fmt, ap);
  va_end(ap);
}

struct File {
  FILE* f = nullptr;
  explicit File(const char* path) : f(std::fopen(path, "rb")) {}
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The part of a path after its last '/'.
const char* BaseOf(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

// Appends part to path with exactly one '/' between them (none when either is empty).
std::string PathJoin(const std::string& dir, const std::string& part) {
  if (dir.empty() || part.empty()) return dir + part;
  if (dir.back() == '/') return dir + (part[0] == '/' ? part.substr(1) : part);
  return dir + (part[0] == '/' ? "" : "/") + part;
}

}  // namespace

// ---- Freeing ----------------------------------------------------------------------------------

void FreeDbdescInfo(DBDESC_INFO* Info) {
  if (!Info) return;
  Info->desc.reset();
  Info->pdbi = nullptr;
  Info->hmodule.reset();
  Info->length = 0;
}

void FreeLegacyInfo(LEGACY_DBDESC_INFO* Info) {
  if (!Info) return;
  Info->desc.reset();
  Info->pdbi = nullptr;
  // Drops just this part's share: while another part or a caller holds the arena, its bytes stay.
  Info->arena.reset();
  Info->DbdescBody = 0;
  Info->DbdescTable.clear();
  Info->TableLen = Info->BodyLen = Info->Stored = 0;
  Info->Record = 0;
  Info->InvRefBody = 0;
}

void FreeLegacy() {
  for (LEGACY_DBDESC_INFO& i : LegacyDbdescInfo) FreeLegacyInfo(&i);
}

void FreeDBDESCQVM() {
  FreeLegacy();
  FreeDbdescInfo(&DbdescInfo);
  // DbaseInfo is cleared as well, so that it cannot go on naming a description that was just
  // freed. LoadDBDESCQVM returns a pointer and does not set it.
  DbaseInfo = nullptr;
}

// ---- Compiled module --------------------------------------------------------------------------

namespace {

// Where a module's bytes come from: its file, or a buffer that holds the whole file.
struct ModuleSource {
  FILE* f = nullptr;
  const uint8_t* data = nullptr;
  size_t len = 0;

  uint64_t Size() const {
    if (!f) return len;
    struct stat st;
    return fstat(fileno(f), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
  }
  // Reads up to n bytes from pos; the count read.
  size_t ReadAt(uint64_t pos, uint8_t* to, size_t n) const {
    if (f) return std::fseek(f, long(pos), SEEK_SET) == 0 ? std::fread(to, 1, n, f) : 0;
    if (pos >= len) return 0;
    n = size_t(std::min<uint64_t>(n, len - pos));
    std::memcpy(to, data + pos, n);
    return n;
  }
};

// Works on locals and fills Info in the last lines, so an early return or an exception leaves Info
// as it was. The headers are checked first, then the sections are copied into a new arena region
// and relocated, and the exported record is converted.
DBDESC_LOAD_RESULT LoadPE32(const ModuleSource& src, DBDESC_INFO* Info) {
  std::vector<uint8_t> hdr;
  try {
    hdr.resize(kHeaderBuf);
  } catch (const std::bad_alloc&) {
    return MemoryError;
  }
  size_t got = src.ReadAt(0, hdr.data(), kHeaderBuf);
  // A file that does not start with "MZ" is no PE module whatever its length (so a short legacy
  // module can still be tried as one); a PE module shorter than the header buffer is unreadable.
  if (got < 2 || Get16(&hdr[0]) != 0x5A4D) return NotPeModule;
  if (got != kHeaderBuf) return ReadError;

  // DOS header, NT headers, section table: all inside the header buffer.
  uint64_t nt = Get32(&hdr[0x3C]);
  // nt + 164 is the end of the last header field read below, relocRva at nt + 160. The sum is
  // 64-bit, so a huge offset cannot wrap.
  if (nt + 164 > kHeaderBuf || Get32(&hdr[nt]) != 0x00004550) return NotPeModule;
  unsigned nsec = Get16(&hdr[nt + 6]);
  uint64_t secTab = nt + 24 + Get16(&hdr[nt + 20]);
  if (secTab + uint64_t(nsec) * 40 > kHeaderBuf) return NotPeModule;
  uint32_t imageBase = Get32(&hdr[nt + 52]);
  // The data directories start at nt + 120 in a PE32 header, 8 bytes each: exports are entry 0,
  // base relocations entry 5, so 120 + 5 * 8 = 160.
  uint32_t exportRva = Get32(&hdr[nt + 120]);
  uint32_t relocRva = Get32(&hdr[nt + 160]);

  // Image size: the end of the furthest section's raw data, and spare room behind it.
  uint64_t fileSize = src.Size();
  // The first pass measures and checks before the region is allocated. A section at 0x3000 with
  // 0x200 raw bytes puts end at 0x3200 and makes the image 0x5200 bytes.
  uint64_t end = 0;
  for (unsigned i = 0; i < nsec; ++i) {
    const uint8_t* s = &hdr[secTab + 40 * i];
    uint64_t va = Get32(s + 12), raw = Get32(s + 16), ptr = Get32(s + 20);
    if (raw && ptr + raw > fileSize) return ReadError;  // the read could not be complete
    if (va + raw > end) end = va + raw;
  }
  uint64_t imageSize = end + kImageSpare;
  auto arena = std::make_shared<TDescArena>();
  uint32_t img;
  if (!arena->AddRegion(imageSize, &img)) return MemoryError;
  for (unsigned i = 0; i < nsec; ++i) {
    const uint8_t* s = &hdr[secTab + 40 * i];
    uint32_t va = Get32(s + 12), raw = Get32(s + 16), ptr = Get32(s + 20);
    if (!raw) continue;
    // end is at least va + raw for this section, so the copy stays in the region. Bytes that no
    // section fills remain 0.
    if (src.ReadAt(ptr, &arena->bytes[img + va], raw) != raw) return ReadError;
  }

  // Base relocations: each 32-bit address becomes the arena offset of the byte it names.
  auto inImage = [&](uint64_t rva, uint64_t len) { return rva + len <= imageSize; };
  // A block of size 0 ends the list, and the zeroed spare room supplies one when the table closes
  // the last section. Headers are not copied, so with relocRva 0 the first block reads as zeros
  // and the loop ends at once, unless a section lies at RVA 0.
  for (uint64_t pos = relocRva;;) {
    if (!inImage(pos, 8)) return RelocationError;
    uint32_t blockVa = arena->U32(uint32_t(img + pos));
    uint32_t blockSize = arena->U32(uint32_t(img + pos + 4));
    if (blockSize == 0) break;
    // A size under 8 would make blockSize - 8 wrap and could keep pos from advancing. A size of 12
    // holds two entries.
    if (blockSize < 8 || !inImage(pos, blockSize)) return RelocationError;
    for (uint32_t k = 0; k < (blockSize - 8) / 2; ++k) {
      uint16_t e = arena->U16(uint32_t(img + pos + 8 + 2 * k));
      // The top 4 bits are the type, the low 12 the place in the block's page: 0x3010 in the block
      // for 0x2000 is type 3 at RVA 0x2010. Type 0 is padding.
      unsigned type = e >> 12;
      if (type == 0) continue;
      if (type != 3) return RelocationError;
      uint64_t at = uint64_t(blockVa) + (e & 0xFFF);
      if (!inImage(at, 4)) return RelocationError;
      uint32_t slot = uint32_t(img + at);
      // With base 0x10000000 the address 0x10003010 becomes img + 0x3010. Signed 64-bit arithmetic
      // catches addresses below the base. One outside the image does not stop the load here; its
      // slot gets kBadPtr.
      int64_t rva = int64_t(arena->U32(slot)) - int64_t(imageBase);
      arena->PutU32(
          slot, rva >= 0 && uint64_t(rva) < imageSize ? uint32_t(img + rva) : TDescArena::kBadPtr);
      arena->relocated[slot] = true;
    }
    pos += blockSize;
  }

  // The export directory: the first name must be the description's, its function entry the RVA
  // of a variable holding the record's address.
  static const char kExport[] = "DataBaseInformation";
  if (!inImage(exportRva, 40)) return ExportDirectoryError;
  uint32_t funcs = arena->U32(img + exportRva + 28), names = arena->U32(img + exportRva + 32);
  if (!inImage(names, 4)) return ExportDirectoryError;
  uint32_t name0 = arena->U32(img + names);
  // sizeof counts the NUL, so a longer name with this beginning does not match.
  if (!inImage(name0, sizeof kExport) ||
      std::memcmp(&arena->bytes[img + name0], kExport, sizeof kExport) != 0)
    return ExportDirectoryError;
  if (!inImage(funcs, 4)) return ExportDirectoryError;
  uint32_t var = arena->U32(img + funcs);
  if (!inImage(var, 4)) return ExportDirectoryError;
  uint32_t varSlot = img + var;
  uint32_t rec = arena->U32(varSlot);
  if (!arena->relocated[varSlot] || !arena->Span(rec, dbrec::MinSize)) return ExportDirectoryError;

  // Compiled modules are at least version 200 (their InvRefs are pointers).
  if (arena->U16(rec + dbrec::DbVer) < 200) arena->PutU16(rec + dbrec::DbVer, 200);
  std::unique_ptr<TDbaseInfo> desc;
  if (!ConvertDbaseInfo(*arena, rec, false, 0, &desc)) return RelocationError;
  Info->hmodule = std::move(arena);
  Info->length = unsigned(imageSize);
  Info->desc = std::move(desc);
  Info->pdbi = Info->desc.get();
  return Success;
}

// Loads from src what name names; on failure Info is left empty.
DBDESC_LOAD_RESULT LoadPE32Logged(const char* name, const ModuleSource& src, DBDESC_INFO* Info) {
  DBDESC_LOAD_RESULT r;
  try {
    r = LoadPE32(src, Info);
  } catch (const std::bad_alloc&) {
    r = MemoryError;
  }
  if (r != Success) FreeDbdescInfo(Info);
  Diag("LoadDbdescPE32: '%s' %s (%u)\n", name, DbdescLoadErrorText(r), unsigned(r));
  return r;
}

}  // namespace

DBDESC_LOAD_RESULT LoadDbdescPE32(const char* name, DBDESC_INFO* Info) {
  FreeDbdescInfo(Info);
  File file(name);
  if (!file.f) {
    Diag("LoadDbdescPE32: '%s' %s (%u)\n", name, DbdescLoadErrorText(FileNotFound),
         unsigned(FileNotFound));
    return FileNotFound;
  }
  ModuleSource src;
  src.f = file.f;
  return LoadPE32Logged(name, src, Info);
}

DBDESC_LOAD_RESULT LoadDbdescPE32Bytes(const char* name, const uint8_t* data, size_t len,
                                       DBDESC_INFO* Info) {
  FreeDbdescInfo(Info);
  // The buffer is borrowed: LoadPE32 copies what it needs into its arena, so data need not outlive
  // the call.
  ModuleSource src;
  src.data = data;
  src.len = len;
  return LoadPE32Logged(name, src, Info);
}

// ---- Legacy modules ---------------------------------------------------------------------------

namespace {

// modname's first 6 characters against the file's base name, ignoring case.
bool ModNameMatches(const char* modname, const char* base) {
  // Equal NULs end the loop and unequal characters return, so neither string is read past its end.
  // With six characters compared, a module name of DBDESC fits dbdescr.qvm and dbdescf.qvm alike.
  for (int i = 0; i < 6; ++i) {
    int a = std::tolower((unsigned char)modname[i]);
    int b = std::tolower((unsigned char)base[i]);
    if (a != b) return false;
    if (a == 0) break;
  }
  return true;
}
}  // namespace

// The file is read in sequence: header, relocation table, body. Any failure returns false with the
// arena's regions as they were, and LoadMZ16 reports it as FileNotFound.
bool ReadLegacyModule(const char* lpszName, LEGACY_DBDESC_INFO* Info) {
  if (!Info->arena) Info->arena = std::make_shared<TDescArena>();
  TDescArena& a = *Info->arena;
  File file(lpszName);
  uint8_t h[qvm::HeaderSize];
  if (!file.f || std::fread(h, 1, qvm::HeaderSize, file.f) != qvm::HeaderSize) return false;
  char modname[qvm::ModNameLen + 1] = {};
  std::memcpy(modname, h + qvm::ModName, qvm::ModNameLen);
  if (!ModNameMatches(modname, BaseOf(lpszName))) return false;
  unsigned reItems = Get16(h + qvm::RelocItems), length = Get16(h + qvm::BodyLength),
           stored = Get16(h + qvm::BodyStored);
  // Keeps the body read below inside its region. Stored may be less than the region, whose
  // remaining bytes stay 0.
  if (stored > length + 15u) return false;
  // The body region: the module's full length and the spare bytes the format allows for.
  uint32_t body;
  if (!a.AddRegion(length + 15u, &body)) return false;
  try {
    Info->DbdescTable.assign(size_t(reItems) * 2, 0);
  } catch (const std::bad_alloc&) {
    a.DropLastRegion();
    return false;
  }
  if (std::fread(Info->DbdescTable.data(), 1, Info->DbdescTable.size(), file.f) !=
          Info->DbdescTable.size() ||
      (stored && std::fread(&a.bytes[body], 1, stored, file.f) != stored)) {
    a.DropLastRegion();
    Info->DbdescTable.clear();
    return false;
  }
  Info->DbdescBody = body;
  Info->TableLen = reItems * 2;
  Info->BodyLen = length + 15u;
  Info->Stored = stored;
  return true;
}

// Expects a part just filled by ReadLegacyModule and turns the far pointers listed in its table
// into arena offsets. A second run would take those offsets for far pointers.
bool RelocateModule(LEGACY_DBDESC_INFO* Info) {
  TDescArena& a = *Info->arena;
  uint32_t body = Info->DbdescBody;
  for (unsigned k = 0; 2 * k + 2 <= Info->TableLen; ++k) {
    unsigned e = Get16(&Info->DbdescTable[2 * k]);
    // The far pointer at body offset e - 2; its low 16 bits are an offset into the body.
    if (e < 2 || e - 2 + 4 > Info->Stored) return false;
    uint32_t slot = body + e - 2;
    // The segment half is dropped, since the body is one block: 0x0040 becomes body + 0x40.
    unsigned off = a.U32(slot) & 0xFFFF;
    a.PutU32(slot, off < Info->BodyLen ? body + off : TDescArena::kBadPtr);
    a.relocated[slot] = true;
  }
  return true;
}

static DBDESC_LOAD_RESULT LoadMZ16(const char* lpszName, LEGACY_DBDESC_INFO* Info) {
  if (!ReadLegacyModule(lpszName, Info)) return FileNotFound;
  if (!RelocateModule(Info)) return BadQvmVersion;
  TDescArena& a = *Info->arena;
  uint32_t body = Info->DbdescBody;
  if (Info->Stored < qvm::ModuleHeaderSize) return BadQvmVersion;
  // The pointer to the record lies in the 4 bytes before body offset link, so a link of 0x20 means
  // slot body + 0x1C. The test below keeps that slot inside the bytes read.
  unsigned link = a.U16(body + qvm::LinkOff);
  if (link < 4 || link > Info->Stored) return BadQvmVersion;
  uint32_t slot = body + link - 4;
  uint32_t rec = a.U32(slot);
  if (!a.relocated[slot] || !a.Span(rec, dbrec::MinSize)) return BadQvmVersion;
  const char* id = (const char*)&a.bytes[rec];
  if (strncasecmp(id, "QvDbDesc", 8) != 0 || id[8] != 0) return BadQvmVersion;
  if (a.U16(rec + dbrec::DbVer) != 134) return BadQvmVersion;
  Info->Record = rec;
  if (!ConvertDbaseInfo(a, rec, true, body, &Info->desc)) return BadQvmVersion;
  Info->pdbi = Info->desc.get();
  Info->InvRefBody = body;
  return Success;
}

DBDESC_LOAD_RESULT LoadDbdescMZ16(const char* lpszName, LEGACY_DBDESC_INFO* Info) {
  // Remembers the caller's arena and its region count, so that a failed load can put both back.
  std::shared_ptr<TDescArena> arena = Info->arena;
  size_t regions = arena ? arena->regions.size() : 0;
  DBDESC_LOAD_RESULT r;
  try {
    r = LoadMZ16(lpszName, Info);
  } catch (const std::bad_alloc&) {
    r = MemoryError;
  }
  if (r != Success) {
    // Nothing of this part stays: its body region is dropped, a shared arena is kept.
    if (Info->arena && Info->arena->regions.size() > regions) Info->arena->DropLastRegion();
    FreeLegacyInfo(Info);
    Info->arena = arena;
  }
  Diag("LoadDbdescMZ16: '%s' %s (%u)\n", lpszName, DbdescLoadErrorText(r), unsigned(r));
  return r;
}

// Takes a table of part src into part 0's record when part 0 has none.
static void MergeTable(TDescArena& a, uint32_t rec0, uint32_t src, uint32_t member) {
  // The parts share one arena, so an offset taken from one record is valid in another. The
  // relocation mark moves with it, otherwise the converter would reject the pointer.
  if (a.U32(rec0 + member) != 0) return;
  a.PutU32(rec0 + member, a.U32(src + member));
  a.relocated[rec0 + member] = a.relocated[src + member];
}

DBDESC_LOAD_RESULT LoadQvmDbdesc(const char* Path, const char* Name, const char* Extension,
                                 char* ErrorFile) {
  FreeLegacy();
  // Name is compared as given, so it must be in lower case; LoadDBDESCQVM passes it that way. For
  // dbdescw there is one part, otherwise dbdescr, dbdescf and dbdesca are loaded in this order.
  const char* letters = std::strcmp(Name, "dbdescw") == 0 ? "w" : "rfa";
  auto arena = std::make_shared<TDescArena>();
  DBDESC_LOAD_RESULT r = Success;
  int n = int(std::strlen(letters));
  for (int i = 0; i < n; ++i) {
    // With no legacy directory the parts are looked for in the working directory.
    std::string path = PathJoin(Path, std::string("dbdesc") + letters[i] + "." + Extension);
    LegacyDbdescInfo[i].arena = arena;
    r = path.size() > kMaxPath ? FileNotFound : LoadDbdescMZ16(path.c_str(), &LegacyDbdescInfo[i]);
    if (r != Success) {
      if (ErrorFile) std::snprintf(ErrorFile, kMaxPath + 1, "%s", path.c_str());
      FreeLegacy();
      return r;
    }
  }
  TDescArena& a = *arena;
  uint32_t rec0 = LegacyDbdescInfo[0].Record;
  if (n == 3) {
    // Part 1's name tables and counts are merged into part 0; part 2 gives only InvRefs.
    uint32_t src = LegacyDbdescInfo[1].Record;
    for (uint32_t m : {dbrec::FldNames, dbrec::RtNames, dbrec::IfNames, dbrec::DfNames,
                       dbrec::AttrStrs, dbrec::IndNames})
      MergeTable(a, rec0, src, m);
    for (uint32_t m : {dbrec::RtNum, dbrec::DfNum, dbrec::AttrNum, dbrec::IndNum})
      a.bytes[rec0 + m] = std::max(a.bytes[rec0 + m], a.bytes[src + m]);
    a.PutU16(rec0 + dbrec::IfNum, std::max(a.U16(rec0 + dbrec::IfNum), a.U16(src + dbrec::IfNum)));
  }
  LEGACY_DBDESC_INFO& p0 = LegacyDbdescInfo[0];
  // The first part with an InvRefs table supplies it. Its list offsets count from that part's own
  // body, so InvRefBody must change with the table.
  for (int i = 0; i < n; ++i) {
    uint32_t src = LegacyDbdescInfo[i].Record;
    if (a.U32(src + dbrec::InvRefs) == 0) continue;
    if (i) {
      a.PutU32(rec0 + dbrec::InvRefs, a.U32(src + dbrec::InvRefs));
      a.relocated[rec0 + dbrec::InvRefs] = a.relocated[src + dbrec::InvRefs];
    }
    p0.InvRefBody = LegacyDbdescInfo[i].DbdescBody;
    break;
  }
  std::unique_ptr<TDbaseInfo> merged;
  bool ok;
  try {
    // Each part was converted alone when it loaded; the merged record needs a new pass, and its
    // result replaces part 0's.
    ok = ConvertDbaseInfo(a, rec0, true, p0.InvRefBody, &merged);
    if (ok) ConvertDbaseInfoStrings(merged.get());
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    if (ErrorFile) {
      std::string path = PathJoin(Path, std::string("dbdesc") + letters[0] + "." + Extension);
      std::snprintf(ErrorFile, kMaxPath + 1, "%s", path.c_str());
    }
    FreeLegacy();
    return BadQvmVersion;
  }
  p0.desc = std::move(merged);
  p0.pdbi = p0.desc.get();
  return Success;
}

// ---- Entry point ------------------------------------------------------------------------------

PDbaseInfo LoadDBDESCQVM(const char* lpszName) {
  // Frees the previous description before anything else, so a pointer returned earlier is dead
  // even if this load fails.
  FreeDBDESCQVM();
  const char* env = std::getenv("VARKONA_DEBUG");
  DebugEnv = env && std::strstr(env, "dbdesc");
  if (!lpszName) return nullptr;

  const char* baseStart = BaseOf(lpszName);
  bool relative = baseStart == lpszName;
  // DBDESCW.WQM gives dbdescw: cut to 15 characters, lower case, without the extension. It picks
  // the legacy route and is not used to open the compiled module.
  std::string base(baseStart, std::min<size_t>(std::strlen(baseStart), 15));
  for (char& c : base) c = char(std::tolower((unsigned char)c));
  if (size_t dot = base.find('.'); dot != std::string::npos) base.resize(dot);

  DBDESC_LOAD_RESULT r;
  char path[QV_PATH_BUF] = "";
  if (relative) MakePath(path, lpszName, ftWQM, WqmFPath);
  std::string full = relative ? path : lpszName;
  std::string failed = full;
  bool legacy = false;
  if (std::strlen(lpszName) > kMaxPath || full.empty() || full.size() > kMaxPath) {
    r = FileNotFound;
  } else {
    r = LoadDbdescPE32(full.c_str(), &DbdescInfo);
    // A file that opens but is no PE module can be a legacy one; that is tried from the same path
    // and for dbdescw alone.
    if (r == NotPeModule && base == "dbdescw") {
      FreeLegacy();
      r = LoadDbdescMZ16(full.c_str(), &LegacyDbdescInfo[0]);
      legacy = true;
    }
    // FileNotFound can come from either attempt above. A name with a directory is taken as it
    // stands and gets no search in the legacy directory.
    if (r == FileNotFound && relative) {
      std::string dir = MakePath(path, lpszName, ftQVM, QvmFPath);
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
      char errorFile[kMaxPath + 1] = "";
      r = LoadQvmDbdesc(dir.c_str(), base.c_str(), "qvm", errorFile);
      legacy = true;
      if (r != Success) failed = errorFile;
    }
  }
  if (r != Success) {
    Diag("dbdesc: '%s' nem betölthető: %s (%u)\n", failed.c_str(), DbdescLoadErrorText(r),
         unsigned(r));
    FreeDBDESCQVM();
    return nullptr;
  }
  // The pointer stays owned by the global it came from and is valid until the next load or
  // FreeDBDESCQVM.
  return legacy ? LegacyDbdescInfo[0].pdbi : DbdescInfo.pdbi;
}
