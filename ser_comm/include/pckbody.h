// The fixed part of every packet body, written once per code: each field's name, offset, width
// and kind, taken from the layouts of srvpck.h, srchpck.h, filtpck.h and labrec.h. The packet dump
// and the trace both read bodies through this table, so a layout changed in a header reaches them
// both. The fields of a code are listed in the order the dump shows them.
//
// A text field of width 0 runs from its offset to its NUL or the body's end (a tail text).
#pragma once
#include <cstddef>
#include <cstdint>

enum class PckKind : uint8_t {
  Num,        // unsigned, by its width
  SNum,       // signed, by its width (widened with its sign)
  Int,        // signed, shown signed
  Hex4,       // unsigned, shown in four hexadecimal digits
  Hex8,       // unsigned, shown in eight hexadecimal digits
  Dref,       // a record reference
  Text,       // a text of at most its width (ISO-8859-2 or ASCII)
  CwiText,    // a text of at most its width in the client's code page
  OwnText,    // a text of at most its width in the own set, shown quoted
  Forma,      // a forma-list word
  Lock,       // lock flags
  HitSet,     // a hit-set or index number
  ThComm,     // hit-set command flags
  Error,      // an error code
  Code,       // a packet code
  Date,       // a packed file date and time
  DataFiles,  // data-file numbers, one a byte, ended by 255
};

struct PckField {
  const char* name;
  uint16_t off;
  uint16_t width;
  PckKind kind;
};

struct PckBody {
  uint16_t code;
  uint16_t fixed;  // the length of the fixed part
  const PckField* fields;
  uint8_t count;
  uint8_t shown;  // the leading fields the dump lists as "Name:value" (the others it shows itself)
};

// The fixed part of a code's body, or null for a code without one.
const PckBody* FindPckBody(uint16_t code);
// The field of that name, or null.
const PckField* FindPckField(const PckBody* body, const char* name);
