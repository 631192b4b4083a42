// The mapping tables of the MARC export: per table code an ordered list of entries, each naming
// a MARC tag and subfield, the database field that feeds it, a converter and an occurrence rule.
// Generated from marc/marcmaps.txt by tools/gen/gen_marcmaps.py into marc_maps.cpp (never edit it;
// a test compares it with the generator's output).
//
// Table codes: below 1000 a data-file number (a record is filled with its data file's table);
// 1001-1206 sub-tables that code converters return for linked records and sub-records in a role.
// Each flavour (HUNMARC, MARC21) has its own dispatch; many tables are shared.
#pragma once
#include <cstdint>

#include "marc_mapconv.h"

// Occurrence rules.
enum : uint8_t {
  MAP_EVERY = 1,  // every occurrence
  MAP_FIRST = 3,  // the first occurrence only
  MAP_LATER = 4,  // the second and later occurrences only
  MAP_NEW = 5,    // every occurrence, each starting a new field
  MAP_OPEN = 6,   // every occurrence, opening the field only through its deferred subfields
};
// The pseudo-tag that adds no field and numbers the occurrences of its field.
enum : uint16_t { MAP_OCC_TAG = 999 };

struct TMapEntry {
  uint16_t Tag;
  char Sub;
  int16_t Fld;
  TMapConv Conv;
  int16_t Code;      // mcCode: the table code returned; else -1
  int16_t Df;        // mcCode: the data file the linked record must be in; -1 any
  char Effect;       // mcCode: 'B' bracket marks, 'S' held record, 'A' authority only; 0 none
  int32_t Param[3];  // named converters: their parameters
  uint8_t ParamNum;
  uint8_t Kind;
};

struct TMapTable {
  int16_t Code;
  const TMapEntry* Entries;
  uint16_t Count;
};

// Sorted by code.
extern const TMapTable* MapTablesHun;
extern const unsigned MapTablesHunCount;
extern const TMapTable* MapTables21;
extern const unsigned MapTables21Count;
extern const char* const MapConvNames[mcCount];

// The table of a code in a flavour; null (count 0) when the code has none.
const TMapEntry* FindMapTable(bool marc21, int code, unsigned* count);

// Codes that fill only while the exported record is an authority record.
bool MapCodeAuthorityOnly(int code);
// HUNMARC codes whose table resets the occurrence number first.
inline bool MapCodeResetsOcc(int code) { return code >= 1198 && code <= 1206; }

// The leading words that the filing indicator skips, own set, each with its trailing blank.
extern const char* const NonFilingWords[];
extern const unsigned NonFilingWordCount;
