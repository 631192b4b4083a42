// A parsed field path: the record it starts from and up to five components (field number and
// repetition), as clients send it in field queries.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dref.h"

enum : unsigned { FIELD_PATH_MAX_DEPTH = 5 };

// Repetition values of a component besides 0 and up.
enum : int16_t {
  FP_REP_LAST = -1,  // the last repetition
  FP_REP_NEW = -2,   // a new repetition (append)
  FP_REP_NONE = -3,  // no repetition given: the whole field, or all repetitions
  FP_REP_STAR = -4,  // "*"
};

struct __attribute__((packed)) FIELD_PATH {
  TDref Dref;                           // 0: the record the path starts from
  uint16_t Depth;                       // 6: number of components, 1-5 in a valid path
  uint8_t FLDS[FIELD_PATH_MAX_DEPTH];   // 8: field number of each component
  int16_t RNOS[FIELD_PATH_MAX_DEPTH];   // 13: repetition of each component
};
static_assert(sizeof(FIELD_PATH) == 23, "FIELD_PATH is 23 bytes");
static_assert(offsetof(FIELD_PATH, Depth) == 6 && offsetof(FIELD_PATH, FLDS) == 8 &&
                  offsetof(FIELD_PATH, RNOS) == 13,
              "FIELD_PATH offsets");
typedef FIELD_PATH* PFIELD_PATH;

// True when a path's depth can be walked: a path with no component or more than five is refused
// by every walker.
inline bool FieldPathDepthOk(const FIELD_PATH* p) {
  return p && p->Depth >= 1 && p->Depth <= FIELD_PATH_MAX_DEPTH;
}
