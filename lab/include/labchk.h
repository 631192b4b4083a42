// Record checks and field text.
//
// CheckRecord2 checks one body's structure against the description; FullRecCheck also checks every
// sub-record inside it. FullRecCheck is the gate for bodies that come from outside (clients,
// damaged files): a body it accepts can be read with every getter and FieldToStr without reading
// outside it. Failures answer errBadRecord and leave the reason in checkX:
//   1 data file out of range          2 FixNum above FldNum          3 field starts past the body
//   4 field number outside its record type's range (or no record type)
//   5 fixed-size field in the variable part                          6 variable field in the fixed
//   part 7 repetition count 0               8 fixed elements past the body 9 element offsets or
//   texts of a variable repeated field past the body, or a text element not
//     followed by its NUL              10 text field not ending in NUL
//  11 body shorter than its directory or its head, or longer than its room or its packet
//  12 offset slots out of order or past the body                     13 field number 0 or repeated
//  14 field (or its count) runs past the body, or bytes follow a last fixed-size field or a
//     body without fields
//  15 variable field or text element of size 0
//  16 elements not filling their field exactly, or relative offsets out of order
//  17 a field type that no body can hold                             18 sub-records nested too deep
#pragma once
#include "labrec.h"

extern int checkX;

enum : unsigned { MAX_SUBREC_DEPTH = 16 };

TErrorCode CheckRecord2(PMemRec MemRec);
TErrorCode FullRecCheck(PMemRec MemRec);

// The text of one stored value in the own character set: at most MaxLen bytes with the NUL are
// written to Dest; the result is the text's length. A repeated type goes to RepFieldToStr.
unsigned FieldToStr(const void* Addr, TFieldType FieldType, const char* Picture, char* Dest,
                    unsigned MaxLen);
// The texts of all repetitions of a repeated field (Addr at its count), joined by FIELD_REP_CH.
unsigned RepFieldToStr(const void* Addr, TFieldType FieldType, const char* Picture, char* Dest,
                       unsigned MaxLen);
