// Writes a description as a legacy (16-bit relocatable) description module: a 38-byte header, the
// relocation table and the body. The body starts with a 34-byte module header whose `link_off`
// names the far pointer to the description record; every pointer is a far pointer whose low 16
// bits are a body offset. Long names and list texts are written in the CWI code page.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbdesc.h"

struct TLegacyModule {
  std::vector<uint8_t> file;
  uint32_t bodyPos = 0;          // file offset of the body
  uint16_t linkOff = 0;          // link_off of the module header
  uint32_t record = 0;           // body offset of the description record
  std::vector<uint16_t> relocs;  // the relocation entries (body offset of a far pointer + 2)

  // Body access (offsets into the body).
  uint16_t Get16(uint32_t off) const;
  uint32_t Get32(uint32_t off) const;
  void Put16(uint32_t off, uint16_t v);
  void Put32(uint32_t off, uint32_t v);
  // Header fields (re_items, length, stored) by file offset.
  void PutHeader16(uint32_t off, uint16_t v);
};

struct TLegacyOptions {
  std::string modname = "dbdescw";  // up to 10 characters
  const char* configId = "QvDbDesc";
  int dbVer = 134;
  // Record members written (dbrec offsets); null: all.
  std::function<bool(uint32_t member)> include;
};

// Throws std::length_error when the body does not fit the 64 KB of a legacy module.
TLegacyModule WriteLegacyModule(const TDbaseInfo& d, const TLegacyOptions& o = {});

// A description in three parts "dbdescr", "dbdescf", "dbdesca": the first holds the record and
// most tables, the second the names that the loader merges (field, record-type, index-file and
// data-file names, attribute lists, index-mode names), the third the inverse references.
std::array<TLegacyModule, 3> WriteLegacyParts(const TDbaseInfo& d);

// ISO-8859-2 to CWI through iconv(3); characters CWI lacks are dropped.
std::string IsoToCwi(const char* s);
