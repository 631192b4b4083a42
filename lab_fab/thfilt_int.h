// Internal steps shared by the record filter and the filter-expression evaluator.
#pragma once
#include <cstddef>
#include <cstdint>

#include "packet.h"
#include "qvunicode.h"
#include "thfilter.h"

namespace thfilt {
enum : uint8_t {
  OWN_CSONK2 = CSONK2_CH,  // second truncation mark (the own "?")
};
// The NUL-terminated text at off inside the body.
bool TextAt(const uint8_t* body, size_t len, size_t off, const char** out);
// The static checks of an rpThFilter body.
int Validate(const uint8_t* body, size_t len);
// The verdict of a validated body.
int Evaluate(const TDref* Dref, const uint8_t* body, size_t len, unsigned client,
             ThFilterResultSet* all);
}  // namespace thfilt
