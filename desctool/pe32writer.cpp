// The compiled description module writer, a 32-bit PE DLL (pe32writer.h).
#include "pe32writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace {

// kHeaders is both the space reserved for all headers and the file position of the first section.
// The DOS stub ends at 0x79, below kNt, and three section headers end at 0x1F0, so both fit.
enum : uint32_t { kFileAlign = 0x200, kSectAlign = 0x1000, kHeaders = 0x400, kNt = 0x80 };

// Exact multiples, zero included, stay as they are: with a = 0x200, 0x200 gives 0x200 and 0x201
// gives 0x400.
uint32_t AlignUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Writes at any offset of a vector it does not own, growing it with zeros as needed. Header fields
// that are never written therefore read as 0. Growth may move the storage, so the data pointer is
// fetched anew for each write.
struct Buf {
  std::vector<uint8_t>& b;
  void Put(uint32_t off, const void* p, size_t n) {
    if (off + n > b.size()) b.resize(off + n, 0);
    std::memcpy(b.data() + off, p, n);
  }
  void P8(uint32_t off, uint8_t v) { Put(off, &v, 1); }
  void P16(uint32_t off, uint16_t v) { Put(off, &v, 2); }
  void P32(uint32_t off, uint32_t v) { Put(off, &v, 4); }
};

// The PE image checksum (16-bit one's-complement style sum plus the file length).
uint32_t PeChecksum(const std::vector<uint8_t>& f, uint32_t checksumOff) {
  uint64_t sum = 0;
  for (size_t i = 0; i < f.size(); i += 2) {
    // The checksum field itself is left out, so its present content does not matter. This needs an
    // even checksumOff, as i moves in steps of two.
    if (i == checksumOff || i == checksumOff + 2) continue;
    // An odd last byte is taken as a word with a zero high byte.
    uint32_t w = f[i] | (i + 1 < f.size() ? f[i + 1] << 8 : 0);
    sum += w;
    // Folds the carry back into the low 16 bits: 0xFFFF + 2 = 0x10001 becomes 2.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum) + uint32_t(f.size());
}

}  // namespace

// The test uses rawSize, so the zero padding after a section's content can be reached as well,
// while RVAs in the headers give -1. With .data at RVA 0x1000 and file position 0x400, RVA 0x1010
// gives 0x410.
int64_t TPe32Module::FileOffset(uint32_t rva) const {
  for (const TPe32Section& s : sections)
    if (rva >= s.rva && rva < s.rva + s.rawSize) return int64_t(s.rawPtr) + (rva - s.rva);
  return -1;
}

uint32_t TPe32Module::Get32(uint32_t rva) const {
  int64_t o = FileOffset(rva);
  // The sign is tested first, since -1 cast to size_t would become a huge number.
  if (o < 0 || size_t(o) + 4 > file.size()) throw std::out_of_range("rva");
  uint32_t v;
  std::memcpy(&v, file.data() + o, 4);
  return v;
}

void TPe32Module::Put32(uint32_t rva, uint32_t v) {
  int64_t o = FileOffset(rva);
  if (o < 0 || size_t(o) + 4 > file.size()) throw std::out_of_range("rva");
  std::memcpy(file.data() + o, &v, 4);
}

void TPe32Module::Put16(uint32_t rva, uint16_t v) {
  int64_t o = FileOffset(rva);
  if (o < 0 || size_t(o) + 2 > file.size()) throw std::out_of_range("rva");
  std::memcpy(file.data() + o, &v, 2);
}

TPe32Module WritePe32Module(const TDbaseInfo& d, const TPe32Options& o) {
  TDescImageOptions io;
  // Leaves room for the exported variable in the first 4 bytes of the section; the bytes from 4 to
  // 15 stay zero.
  io.base = 16;
  return WritePe32Image(BuildDescImage(d, io), o);
}

TPe32Module WritePe32Image(const TDescImage& img, const TPe32Options& o) {
  if (img.base < 4) throw std::invalid_argument("image base below 4");
  TPe32Module m;
  m.imageBase = o.imageBase;
  m.ntHeaders = kNt;

  // .data: the exported variable at offset 0, then the description image.
  std::vector<uint8_t> data(img.End(), 0);
  std::memcpy(data.data() + img.base, img.bytes.data(), img.bytes.size());
  m.dataRva = kSectAlign;
  m.varRva = m.dataRva;
  m.recordRva = m.dataRva + img.record;
  std::vector<uint32_t> relocs;  // RVAs of the HIGHLOW slots
  {
    uint32_t v = m.imageBase + m.recordRva;
    std::memcpy(data.data(), &v, 4);
    relocs.push_back(m.varRva);
  }
  for (auto [slot, target] : img.slots) {
    // Pointers are stored as full addresses for the preferred image base: target 0x10 becomes
    // 0x10001010 with the default base. Each slot's RVA is kept so that the loader can adjust the
    // pointer when the DLL is loaded elsewhere.
    uint32_t v = m.imageBase + m.dataRva + target;
    std::memcpy(data.data() + slot, &v, 4);
    relocs.push_back(m.dataRva + slot);
  }
  uint32_t dataVSize = uint32_t(data.size());

  // .edata: directory, address table, name pointer table, ordinal table, module name, export name.
  m.exportRva = m.dataRva + AlignUp(dataVSize, kSectAlign);
  std::vector<uint8_t> edata;
  Buf e{edata};
  // The directory takes 40 bytes, followed by one 4-byte address, one 4-byte name pointer and one
  // 2-byte ordinal, so the strings start at 50.
  const uint32_t eat = 40, enpt = 44, eot = 48, dllName = 50;
  const char* exportName = "DataBaseInformation";
  uint32_t nameOff = dllName + uint32_t(o.dllName.size()) + 1;
  e.P32(12, m.exportRva + dllName);  // Name
  e.P32(16, 1);                      // Base
  e.P32(20, 1);                      // NumberOfFunctions
  e.P32(24, 1);                      // NumberOfNames
  e.P32(28, m.exportRva + eat);
  e.P32(32, m.exportRva + enpt);
  e.P32(36, m.exportRva + eot);
  // The export resolves to the variable, not to the record; an importer reads the record's address
  // out of it.
  e.P32(eat, m.varRva);
  e.P32(enpt, m.exportRva + nameOff);
  // This is an index into the address table without Base added, so the export's public ordinal is
  // 1.
  e.P16(eot, 0);
  e.Put(dllName, o.dllName.c_str(), o.dllName.size() + 1);
  e.Put(nameOff, exportName, std::strlen(exportName) + 1);
  m.nameRva = m.exportRva + nameOff;
  uint32_t edataVSize = uint32_t(edata.size());

  // .reloc: one block per 4 KB page, entries sorted, padded to a multiple of 4 bytes.
  m.relocRva = m.exportRva + AlignUp(edataVSize, kSectAlign);
  std::map<uint32_t, std::vector<uint16_t>> pages;
  // The top four bits hold the type, 3 for HIGHLOW, and the rest the offset in the page: RVA
  // 0x1010 becomes entry 0x3010 under page 0x1000.
  for (uint32_t r : relocs) pages[r & ~0xFFFu].push_back(uint16_t(0x3000 | (r & 0xFFF)));
  std::vector<uint8_t> reloc;
  Buf r{reloc};
  for (auto& [page, entries] : pages) {
    std::sort(entries.begin(), entries.end());
    // A zero entry has type ABSOLUTE, which the loader skips. It is added before the block size is
    // computed because that size must include it: 3 entries become 4 and the block takes 16 bytes.
    if (entries.size() % 2) entries.push_back(0);
    uint32_t at = uint32_t(reloc.size());
    r.P32(at, page);
    r.P32(at + 4, uint32_t(8 + 2 * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) r.P16(at + 8 + 2 * uint32_t(i), entries[i]);
  }
  m.relocSize = uint32_t(reloc.size());
  uint32_t imageEnd = m.relocRva + AlignUp(m.relocSize, kSectAlign);

  // Sections in the file.
  struct Sec {
    const char* name;
    const std::vector<uint8_t>* bytes;
    // The flags mark initialized data: .data is readable and writable, .edata read-only, and
    // .reloc read-only and discardable after loading.
    uint32_t rva, flags;
  } secs[] = {{".data", &data, m.dataRva, 0xC0000040u},
              {".edata", &edata, m.exportRva, 0x40000040u},
              {".reloc", &reloc, m.relocRva, 0x42000040u}};
  std::vector<uint8_t>& f = m.file;
  Buf b{f};
  f.assign(kHeaders, 0);
  uint32_t rawPtr = kHeaders;
  uint32_t initData = 0;
  for (const Sec& s : secs) {
    TPe32Section ps;
    std::snprintf(ps.name, sizeof ps.name, "%s", s.name);
    ps.rva = s.rva;
    ps.virtualSize = uint32_t(s.bytes->size());
    ps.rawSize = AlignUp(ps.virtualSize, kFileAlign);
    ps.rawPtr = rawPtr;
    b.Put(rawPtr, s.bytes->data(), s.bytes->size());
    // Pads the content to the file alignment, so the next section's rawPtr is aligned too.
    f.resize(rawPtr + ps.rawSize, 0);
    rawPtr += ps.rawSize;
    initData += ps.rawSize;
    m.sections.push_back(ps);
  }

  // DOS header and stub.
  static const uint8_t stub[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09,
                                 0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
  static const char stubText[] = "This program cannot be run in DOS mode.\r\r\n$";
  b.P16(0, 0x5A4D);
  b.P16(2, 0x90), b.P16(4, 3), b.P16(8, 4), b.P16(12, 0xFFFF), b.P16(16, 0xB8), b.P16(24, 0x40);
  b.P32(0x3C, kNt);
  b.Put(0x40, stub, sizeof stub);
  b.Put(0x40 + sizeof stub, stubText, sizeof stubText - 1);

  // NT headers: signature, COFF file header, PE32 optional header.
  const uint32_t nt = kNt, opt = nt + 24;
  b.P32(nt, 0x00004550);
  b.P16(nt + 4, 0x014C);  // i386
  b.P16(nt + 6, uint16_t(m.sections.size()));
  b.P32(nt + 8, 0);                     // time stamp
  b.P16(nt + 20, 0xE0);                 // SizeOfOptionalHeader
  b.P16(nt + 22, 0x230E);               // executable, stripped, 32-bit, DLL
  b.P16(opt + 0, 0x010B);               // PE32
  b.P8(opt + 2, 2), b.P8(opt + 3, 40);  // linker version
  b.P32(opt + 4, 0);                    // SizeOfCode
  b.P32(opt + 8, initData);             // SizeOfInitializedData
  b.P32(opt + 16, 0);                   // AddressOfEntryPoint: none
  b.P32(opt + 20, m.dataRva);           // BaseOfCode
  b.P32(opt + 24, m.dataRva);           // BaseOfData
  b.P32(opt + 28, m.imageBase);
  b.P32(opt + 32, kSectAlign);
  b.P32(opt + 36, kFileAlign);
  b.P16(opt + 40, 4);                                           // OS version
  b.P16(opt + 44, 1);                                           // image version
  b.P16(opt + 48, 4);                                           // subsystem version
  b.P32(opt + 56, imageEnd);                                    // SizeOfImage
  b.P32(opt + 60, kHeaders);                                    // SizeOfHeaders
  b.P16(opt + 68, 3);                                           // console subsystem
  b.P16(opt + 70, 0x0140);                                      // dynamic base, NX compatible
  b.P32(opt + 72, 0x200000), b.P32(opt + 76, 0x1000);           // stack reserve, commit
  b.P32(opt + 80, 0x100000), b.P32(opt + 84, 0x1000);           // heap reserve, commit
  b.P32(opt + 92, 16);                                          // NumberOfRvaAndSizes
  b.P32(opt + 96, m.exportRva), b.P32(opt + 100, edataVSize);   // export directory
  // Directory entries take 8 bytes each from opt + 96, and base relocations are number 5: 96 + 5 *
  // 8 = 136.
  b.P32(opt + 136, m.relocRva), b.P32(opt + 140, m.relocSize);  // base relocations
  uint32_t st = opt + 0xE0;
  for (size_t i = 0; i < m.sections.size(); ++i) {
    const TPe32Section& s = m.sections[i];
    uint32_t h = st + 40 * uint32_t(i);
    b.Put(h, s.name, std::strlen(s.name));
    b.P32(h + 8, s.virtualSize);
    b.P32(h + 12, s.rva);
    b.P32(h + 16, s.rawSize);
    b.P32(h + 20, s.rawPtr);
    // m.sections was filled in the order of secs, so the same index finds the matching flags.
    b.P32(h + 36, secs[i].flags);
  }
  // Must stay the last write, since the sum covers every other byte of the finished file.
  b.P32(opt + 64, PeChecksum(f, opt + 64));
  return m;
}
