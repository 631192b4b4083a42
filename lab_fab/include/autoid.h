// Automatic identifiers: a record a client writes may ask the server to fill one of its text
// fields with the next identifier of a numbering scheme (an accession number, a barcode).
//
// The request is a repetition of field SYS_SPEC (9) of the record: two NEM_CH bytes, the number of
// the field to fill in decimal (1-255), optional blanks, then the text form of the identifier
// definition record's reference (at most 19 characters). The definition record (of a type with
// fields 49 prefix and 50 suffix as CSTR_FLD, 51 width as INT_FLD, 52 last number as LONG_FLD)
// gives prefix + number (zero-padded to the width) + suffix, at most AUTOID_MAX_LEN bytes.
//
// Both the definition record and the target field are named by the client: a definition record of
// another type, or a target that is not a CSTR_FLD of the record's type, is answered with
// errInvSerReq and changes nothing else. The caller writes the changed definition record back
// through the same checked path as any record write (locks and rights apply to it).
#pragma once
#include <cstdint>

#include "dref.h"
#include "labrec.h"

enum : unsigned {
  AUTOID_MAX_LEN = 40,      // bytes of an identifier (the caller's buffer holds one more)
  AUTOID_MAX_REF_LEN = 19,  // characters of the reference text of a request
  AUTOID_NO_FIELD = 0xFFFF,
  AUTOID_PREFIX = 49,
  AUTOID_SUFFIX = 50,
  AUTOID_WIDTH = 51,
  AUTOID_LAST = 52,
};

// Finds the first request in field 9 of mr, removes that repetition and gives the field number
// and the definition's reference; AUTOID_NO_FIELD when there is none (repetitions that do not
// parse are no request and stay in the record).
unsigned SearchSpecStr(PMemRec mr, TDref* ref);

// Serves one request of mr: 0 (identifier in id, stored into mr's field *field; the definition
// record, read into defh (the caller frees it), holds the new last number and must be written
// back); errSameRec (106) no request (*field = 0xFFFF, id empty); errInvSerReq (133) the
// definition record or the target field is of the wrong kind; errOther (208) the identifier does
// not fit AUTOID_MAX_LEN bytes or the numbers are used up; or the definition record's read error.
// On every failure after the request was found, the request is gone from mr in memory.
int AutoIdGen(PMemRec mr, PMemRec defh, uint16_t* field, char* id);
