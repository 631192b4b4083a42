// Packet bodies of the search engine: hit-set, query and index requests and answers.
// Byte-packed, little-endian, offsets from the start of the body; fixed parts only, tails read
// through bounds-checked accessors. 4-byte pointer slots (Ptr, Ptr2) hold 32-bit handles.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dref.h"

#define VK_SLAYOUT(T, size) static_assert(sizeof(T) == (size), #T " size")
#define VK_SAT(T, m, off) static_assert(offsetof(T, m) == (off), #T "." #m " offset")

struct __attribute__((packed)) rpThItem {
  uint16_t Code;
  uint16_t FormaList;
  uint16_t LockReq;
  uint16_t ThNum;
  uint16_t Comm;
  TDref ThCurr;
  // RecStr at 16 (own set)
};
VK_SLAYOUT(rpThItem, 16);

struct __attribute__((packed)) rpThKill {
  uint16_t Code;
  uint16_t Num;
  // uint16_t ThNums[Num] at 4
};
VK_SLAYOUT(rpThKill, 4);

struct __attribute__((packed)) rpThItemOp {
  uint16_t Code;
  uint16_t ThNum;
  uint16_t Comm;
  uint16_t DrefNum;
  // TDref Drefs[DrefNum] at 8
};
VK_SLAYOUT(rpThItemOp, 8);

struct __attribute__((packed)) rpThThOp {
  uint16_t Code;
  uint16_t ThNum;
  uint16_t Comm;
  uint16_t FormaList;
  int16_t NewTh;
  int16_t Num;
  // uint16_t ThNum2[Num] at 12
};
VK_SLAYOUT(rpThThOp, 12);

struct __attribute__((packed)) rpThNew {
  uint16_t Code;
  uint16_t FormaList;
  uint16_t DrefNum;
  // TDref Drefs[DrefNum] at 6
};
VK_SLAYOUT(rpThNew, 6);

struct __attribute__((packed)) rpThLimit {
  uint16_t Code;
  uint16_t ThNum;
  uint16_t FormaList;
};
VK_SLAYOUT(rpThLimit, 6);

struct __attribute__((packed)) rpThGetInfo {  // also srThIndexFile (IndexFile i16 at 2)
  uint16_t Code;
  uint16_t ThNum;
};
VK_SLAYOUT(rpThGetInfo, 4);

struct __attribute__((packed)) rpThLife {
  uint16_t Code;
  uint16_t ThNum;
  int8_t ThLife;
};
VK_SLAYOUT(rpThLife, 5);

struct __attribute__((packed)) rpThProjHead {  // the part of rpThProj the dump shows
  uint16_t Code;
  uint16_t _skip;
  TDref Dref;
};
VK_SLAYOUT(rpThProjHead, 10);

struct __attribute__((packed)) rpThSort {
  uint16_t Code;
  uint16_t FormaList;
  TDref Dref;
  uint16_t ThNum;
};
VK_SLAYOUT(rpThSort, 12);

struct __attribute__((packed)) rpSetThOwner {
  uint16_t Code;
  uint16_t ThNum;
  uint16_t _skip;
  TDref UserDref;
  int32_t SpecUser;
};
VK_SLAYOUT(rpSetThOwner, 16);
VK_SAT(rpSetThOwner, UserDref, 6);
VK_SAT(rpSetThOwner, SpecUser, 12);

struct __attribute__((packed)) rpQCompile {
  uint16_t Code;
  uint16_t QRun;
  uint16_t QSize;
  // QStr at 6 (own set)
};
VK_SLAYOUT(rpQCompile, 6);

// rpQCompile.QRun and rpQRun.QFlags: the mode in the low byte (QRUN_RUN, QRUN_EXPLAIN; 0 compile
// only), the blocks that follow the code and the run options in the high byte.
enum : uint16_t {
  QRUN_RUN = 1,
  QRUN_EXPLAIN = 2,
  QRUN_PARAMS = 0x100,  // a QRunParams block follows
  QRUN_SETS = 0x200,    // a set-lookup block follows
  QRUN_PROFILE = 0x2000,
  QRUN_NOOPT = 0x4000,
  QRUN_LOCAL = 0x8000,  // run by the client itself
};

struct __attribute__((packed)) rpQRun {  // also apQRun, apQProfile
  uint16_t Code;
  uint16_t QFlags;
  uint16_t QSize;
  // QCode[QSize] at 6; with QFlags 0x0100 a QRunParams block follows
};
VK_SLAYOUT(rpQRun, 6);

struct __attribute__((packed)) QRunParams {
  uint16_t Size;
  uint16_t Count;
  // Count NUL-terminated own-set texts
};
VK_SLAYOUT(QRunParams, 4);

struct __attribute__((packed)) rpQNop {  // also apQNop
  uint16_t Code;
  uint32_t Ptr;  // a 32-bit handle
};
VK_SLAYOUT(rpQNop, 6);

struct __attribute__((packed)) apQCompileError {
  uint16_t Code;
  uint16_t ErrNo;
  uint16_t ErrLine;
  uint16_t ErrCol;
  uint16_t ErrPos;
  // ErrorText at 10 (CWI)
};
VK_SLAYOUT(apQCompileError, 10);

struct __attribute__((packed)) rpIdxInfo {
  uint16_t Code;
  int16_t IndexFile;
};
VK_SLAYOUT(rpIdxInfo, 4);

struct __attribute__((packed)) PGetExpKeys {
  uint16_t Code;
  int16_t IndexFile;
  int16_t Before;
  int16_t After;
  int8_t Dupl;
  uint16_t FormaLista;
  TDref Dref;
  TDref Drefk;
  // Key at 23 (own set, may be empty)
};
VK_SLAYOUT(PGetExpKeys, 23);
VK_SAT(PGetExpKeys, FormaLista, 9);
VK_SAT(PGetExpKeys, Drefk, 17);

struct __attribute__((packed)) PGetExpPerc {
  uint16_t Code;
  int16_t IndexFile;
  int16_t Before;
  int16_t After;
  int8_t Dupl;
  int16_t Percent;
  uint16_t FormaLista;
};
VK_SLAYOUT(PGetExpPerc, 13);

struct __attribute__((packed)) PGetExpConnKeys {
  uint16_t Code;
  int16_t IndexFile;
  int16_t ConnTh;
  int16_t Before;
  int16_t After;
  int8_t Dupl;
  uint16_t FormaLista;
  TDref Dref;
  TDref Drefk;
  // Key at 25
};
VK_SLAYOUT(PGetExpConnKeys, 25);
VK_SAT(PGetExpConnKeys, FormaLista, 11);
VK_SAT(PGetExpConnKeys, Drefk, 19);

struct __attribute__((packed)) PGetExpConnPerc {
  uint16_t Code;
  int16_t IndexFile;
  int16_t ConnTh;
  int16_t Before;
  int16_t After;
  int8_t Dupl;
  int16_t Percent;
  uint16_t FormaLista;
};
VK_SLAYOUT(PGetExpConnPerc, 15);

struct __attribute__((packed)) apThNew {  // also apThMod
  uint16_t Code;
  uint16_t ThNum;
  int32_t ThSize;
};
VK_SLAYOUT(apThNew, 8);

struct __attribute__((packed)) PapThInfo {
  uint16_t Code;
  uint16_t ThNum;
  uint16_t Num;
};
VK_SLAYOUT(PapThInfo, 6);

struct __attribute__((packed)) PapWorkSt {
  uint16_t Code;
  int32_t Done;
  int32_t Good;
};
VK_SLAYOUT(PapWorkSt, 10);

struct __attribute__((packed)) apIdxInfo {
  uint16_t Code;
  int16_t IndexFile;
  uint16_t IdxType;
  int32_t KeyNum;
  char Name[33];  // CWI
};
VK_SLAYOUT(apIdxInfo, 43);

// Bits of PExpKeys.Pos: the page holds the first key of the listing, the last key of it.
enum : uint16_t { IDX_TOP = 1, IDX_BTM = 2 };

struct __attribute__((packed)) PExpKeys {
  uint16_t Code;
  int16_t IndexFile;
  char IfName[48];
  uint32_t KeyNum;
  uint16_t Pos;  // IDX_TOP, IDX_BTM
  uint16_t Num;
  uint16_t Index;
  uint16_t FromPerc;
  uint16_t ToPerc;
  uint32_t TotKeyNum;
  int8_t Dupl;
  // uint16_t Offs[Num] at 71
};
VK_SLAYOUT(PExpKeys, 71);
VK_SAT(PExpKeys, KeyNum, 52);
VK_SAT(PExpKeys, TotKeyNum, 66);
VK_SAT(PExpKeys, Dupl, 70);

struct __attribute__((packed)) TKeyInPakli {
  uint32_t keynr;
  TDref dref;
  TDref drefk;
  // key at 16 (own set)
};
VK_SLAYOUT(TKeyInPakli, 16);
typedef TKeyInPakli* PKeyInPakli;

struct __attribute__((packed)) PapCountKeys {
  uint16_t Code;
  uint32_t KeyNum;
};
VK_SLAYOUT(PapCountKeys, 6);

// The find request (also TManyRecs answers): the fixed part up to the index numbers.
struct __attribute__((packed)) TFindKeyRec {
  uint16_t Code;
  uint16_t _skip;
  uint16_t FormaList;
  uint16_t LockReq;
  uint16_t MaxNum;
  uint8_t Num;  // number of keys
  uint8_t NeedTh;
  uint16_t ResTh;  // -1: create one
  uint32_t Ptr;    // 32-bit handle of the request being served
  uint32_t Ptr2;   // 32-bit handle of its continuation
  uint8_t Dfile[38];
  uint16_t KeyNum;
  // uint16_t IndexFile[Num] at 62, then the Num key values
};
VK_SLAYOUT(TFindKeyRec, 62);
VK_SAT(TFindKeyRec, FormaList, 4);
VK_SAT(TFindKeyRec, Num, 10);
VK_SAT(TFindKeyRec, Ptr, 14);
VK_SAT(TFindKeyRec, Ptr2, 18);
VK_SAT(TFindKeyRec, Dfile, 22);
VK_SAT(TFindKeyRec, KeyNum, 60);
typedef TFindKeyRec* PFindKeyRec;
