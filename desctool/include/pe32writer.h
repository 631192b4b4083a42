// Writes a description as a compiled description module: a 32-bit PE DLL with one data section
// holding the description, an export directory with the single export "DataBaseInformation" (a
// 32-bit variable holding the record's address) and base relocations (HIGHLOW) for every pointer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "desc_image.h"
#include "filebytes.h"  // the writers' callers save modules with it

struct TPe32Section {
  char name[9] = {};
  uint32_t rva = 0, virtualSize = 0, rawSize = 0, rawPtr = 0;
};

struct TPe32Module {
  std::vector<uint8_t> file;
  uint32_t imageBase = 0x10000000;
  uint32_t ntHeaders = 0;  // file offset of the "PE" signature
  std::vector<TPe32Section> sections;
  uint32_t dataRva = 0, exportRva = 0, relocRva = 0, relocSize = 0;
  uint32_t varRva = 0;     // the exported variable
  uint32_t recordRva = 0;  // the description record
  uint32_t nameRva = 0;    // the export name "DataBaseInformation"

  // File offset of an RVA inside a section's raw data; -1 when it is in none.
  int64_t FileOffset(uint32_t rva) const;
  // Little-endian access at an RVA of the file (for tests that damage a module).
  uint32_t Get32(uint32_t rva) const;
  void Put32(uint32_t rva, uint32_t v);
  void Put16(uint32_t rva, uint16_t v);
};

struct TPe32Options {
  uint32_t imageBase = 0x10000000;
  std::string dllName = "dbdescx.wqm";
};

TPe32Module WritePe32Module(const TDbaseInfo& d, const TPe32Options& o = {});
// The same from an already serialized description image (base must be at least 4: the exported
// variable sits at the start of the data section).
TPe32Module WritePe32Image(const TDescImage& img, const TPe32Options& o = {});
