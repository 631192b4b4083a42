// Field lists: which values of a record feed which index, from the index descriptions of its
// record type (after those of the system record type 47), walking down into sub-records where an
// entry says so. A sorted, duplicate-free list of (index, mode, field type, value); the values stay
// in the record packets, the items hold their offsets from the top-level packet.
//
// For a changed record MakeTouchedFldLst lists both versions restricted to the indexes the change
// touches; MakeDiffFldLst also drops the items equal in both versions. (The key difference of a
// change, CreateDiffKeyList, lists both versions whole and cuts the indexes whose items differ.)
#pragma once
#include <cstdint>

#include "dbdesc.h"
#include "labrec.h"

typedef int (*TLstCompFn)(const void* search, const void* item);

// A sorted array in a growable buffer (fab_dbrec.h).
struct TLstHnd {
  int32_t ItemNum = 0;
  int32_t ActItem = 0;  // last item found, or where a missing item would go
  uint32_t ItemSize = 0;
  const void* SearchItem = nullptr;
  void* Lst = nullptr;  // none while empty
  TLstCompFn ItemComp = nullptr;
};

struct TFldLstItem {
  int32_t IdxFile;  // -1: removed by the comparison of two lists
  int32_t Mode;     // IdxMode of the description entry
  uint32_t FieldType;
  uint32_t FldLen;  // size of this repetition's value
  int32_t FldOffs;  // offset of the value from the start of the top-level packet
  int32_t IsIndex;  // always 1
};

struct TFldLstProc {
  PMemRec MemRec = nullptr;  // the record (a sub-record while descending)
  uint8_t RecDfile = 0;      // data file of the top-level record
  uint32_t StartOffs = 0;    // turns sub-record packet offsets into top-level offsets
  TLstHnd FldList;
  TLstHnd* IdxLst = nullptr;  // optional filter: sorted index numbers (int16_t items)
};

// The packets against which FldComp reads the search item's and the list item's values.
extern const uint8_t* _DbRec1Base;
extern const uint8_t* _DbRec2Base;
void ResetFldLstBases();  // for tests

int FldComp(const void* search, const void* item);
int IdxComp(const void* search, const void* item);

int SrchLstItem(TLstHnd* h);  // 0 = found; ActItem set
int AddLstItem(TLstHnd* h);   // 0 or 8
int SameIdxNum(TLstHnd* h);   // items from ActItem on with the same IdxFile (at least 1)
void FreeLst(TLstHnd* h);
inline const TFldLstItem* FldLstItems(const TLstHnd& h) {
  return static_cast<const TFldLstItem*>(h.Lst);
}

// The field list of the record in p->MemRec. 0 or 8; on an error the list is freed.
int MakeFldLst(TFldLstProc* p);
int _MakeFldLst(TFldLstProc* p, TLstHnd* filter);
// Both lists of one record's old and new version, with only the items that differ. Good for
// telling which values changed; not for keys (a changed value may cut to a key that an unchanged
// value also gives: see MakeTouchedFldLst).
int MakeDiffFldLst(TFldLstProc* oldp, TFldLstProc* newp);
// Both lists of one record's old and new version, whole, but restricted to the indexes that the
// change touches (both empty when it touches none).
int MakeTouchedFldLst(TFldLstProc* oldp, TFldLstProc* newp);

// The description entries of a record type (count 0 when none).
PRecIdxDesc GetIdxDesc(TDB_rt rt);
