// The data of the protocol name tables (pcknames_tables.cpp); used by pcknames.cpp only.
#pragma once
#include <cstdint>

namespace pcknames {

struct TFuncGroup {
  uint32_t count;
  const char* const* names;  // row i names function number i of the group
};
struct TNamedValue {
  uint32_t value;
  const char* name;
};

// One entry per group (0 hit sets, 1 system, 2 data, 3 index, 4 print templates).
extern const TFuncGroup _rpFuncNames[5];
extern const TFuncGroup _apFuncNames[5];
extern const TNamedValue Objs[];
extern const unsigned ObjsCount;
extern const TNamedValue Comms[];
extern const unsigned CommsCount;

}  // namespace pcknames
