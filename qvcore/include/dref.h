// Record references: the six-byte name of a record, the null reference, and the short text form
// ("c1234", "bq17.3") that users see and type.
#pragma once
#include <cstdint>
#include <string>

// Record number (24 bits, little-endian, byte 0 lowest) and data-file number (byte 3).
struct __attribute__((packed)) TRecId {
  uint32_t RecNo : 24;
  uint32_t Dfile : 8;
};
static_assert(sizeof(TRecId) == 4, "TRecId is 4 bytes");

// The record reference as it lies on disk, in packets and in index postings.
struct __attribute__((packed)) TDref {
  TRecId RecId;      // bytes 0-3
  uint16_t UniqNum;  // bytes 4-5: reuse counter of the record slot
};
static_assert(sizeof(TDref) == 6, "TDref is 6 bytes");
static_assert(alignof(TDref) == 1, "TDref is byte-packed");
typedef TDref* PDref;

// The record number that marks a null reference.
constexpr uint32_t NULL_RECNO = 0xFFFFFF;

// Receives the text form of a reference (at most 16 characters and the NUL are ever written).
struct DREFTOSTRCTX {
  char Str[26];
};
typedef DREFTOSTRCTX* PDREFTOSTRCTX;

// Receives the reference parsed from a text.
struct STRTODREFCTX {
  TDref Dref;
};
typedef STRTODREFCTX* PSTRTODREFCTX;

// Writes record number 0xFFFFFF and UniqNum 0; Dfile is left as it was. NULL is ignored.
void MakeNullDref(PDref Dref);

// 1 for NULL, for record number 0xFFFFFF (any data file), or for record 0 of data file 0;
// UniqNum is not looked at.
int IsNullDref(const TDref* dref);

// 1 when both pointers are non-NULL and the six bytes are equal.
int DREFEQ(const void* D1, const void* D2);

// Copies the six bytes; nothing happens when either pointer is NULL.
void DREFCOPY(const void* from, void* to);

// The text form: data-file letters, record number, and ".UniqNum" when UniqNum is not 1.
// Writes into pctx->Str and returns it. A NULL reference gives the empty text.
char* DrefToStr_r(const TDref* Dref, PDREFTOSTRCTX pctx);

// Parses the text form into pctx->Dref: &pctx->Dref, or NULL when refused (NULL, under two
// characters, a number beyond its field, a null reference, or not printing back as typed).
TDref* StrToDref_r(const char* str, PSTRTODREFCTX pctx);

// The text form as strings (the wide one widened character by character).
std::string Dref2Str(const TDref* dref);
std::wstring Dref2Wstr(const TDref* dref);
