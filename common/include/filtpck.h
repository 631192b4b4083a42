// Hit-set filter requests: rpThFilter (conditions) and rpThFilterEx (a program of filters).
// Byte-packed, little-endian, offsets from the start of the body; tails are read through
// bounds-checked accessors against the body's length.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dref.h"

typedef uint16_t TFiltOp;
enum : TFiltOp {
  foFalse = 0,
  foTrue,
  foEq,
  foNotEq,
  foLess,
  foLessEq,
  foGt,
  foGtEq,
  foLink,
  foEmpty,
  foNotEmpty,
  foInSet,
  foReEq,
  foReNotEq,
  foCntEq,
  foCntNeq,
  foCntLess,
  foCntLessEq,
  foCntGt,
  foCntGtEq,
  foDateEq,
  _foNotInSet = 0xFFFF,
};

// One condition, 36 bytes.
struct __attribute__((packed)) TOneFilter {
  int16_t Rt;        // 0 or negative: any record type
  uint8_t _Dfs[16];  // data files, ended by 0xFF
  uint16_t Fld;
  int16_t AndRep;
  int16_t AndRule;
  int16_t FldRules;
  TFiltOp Op;
  union __attribute__((packed)) {
    int16_t IntFelt;
    int32_t LongFelt;
    TDref DrefFelt;
    int16_t Link;
    uint16_t _StrOffs;  // text operand: offset from the start of the request body
  } Val;
  int16_t ContRule;
};
static_assert(sizeof(TOneFilter) == 36, "TOneFilter size");
static_assert(offsetof(TOneFilter, Fld) == 18 && offsetof(TOneFilter, Op) == 26 &&
                  offsetof(TOneFilter, Val) == 28 && offsetof(TOneFilter, ContRule) == 34,
              "TOneFilter offsets");

struct __attribute__((packed)) rpThFilter {
  uint16_t Code;  // srThFilter_v2 (18)
  uint16_t ThNum;
  int16_t NewTh;
  int16_t Reverse;
  int16_t And;
  uint16_t Num;
  uint16_t Sum;
  // TOneFilter Filt[Sum] at 14; text operands anywhere behind them
};
static_assert(sizeof(rpThFilter) == 14, "rpThFilter size");

struct __attribute__((packed)) rpThFilterEx {
  uint16_t Code;  // srThFilterEx (21)
  uint16_t ThNum;
  int16_t NewTh;
  int16_t _Reverse;
  int16_t _And;
  uint16_t _Num;
  uint16_t _Sum;
  uint16_t Start;
  uint16_t DfFilter;
  uint16_t OpCount;
  // uint16_t OpOffs[OpCount] at 20; each operation starts with a u32 Code
};
static_assert(sizeof(rpThFilterEx) == 20, "rpThFilterEx size");
static_assert(offsetof(rpThFilterEx, Start) == 14 && offsetof(rpThFilterEx, OpCount) == 18,
              "rpThFilterEx offsets");

// Operation code bits of rpThFilterEx.
enum : uint32_t {
  FOP_AND = 0x01000000,
  FOP_OR = 0x02000000,
  FOP_NOT = 0x04000000,
  FOP_LEAF = 0x00020000,
};
