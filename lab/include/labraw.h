// Read-only access to a stored record body without a record handle: fields and repetitions of a
// body whose record type the caller gives, and the bytes a field path addresses.
//
// The functions that take the body's size (DbRecSize) never read outside it; the others trust the
// body to be well formed (checked by FullRecCheck or written by the record layer).
#pragma once
#include "fldpath.h"
#include "labrec.h"

int RawGetIndex(const TRawDbRec* body, unsigned Fnum);
unsigned RawGetIndexOffs(const TRawDbRec* body, TDB_rt rt, unsigned Findex);
unsigned RawGetOffs(const TRawDbRec* body, TDB_rt rt, unsigned Fnum);
unsigned RawGetVarOffsR(const TRawDbRec* body, TDB_rt rt, unsigned Fnum, unsigned N);
unsigned RawGetFixOffsR(const TRawDbRec* body, TDB_rt rt, unsigned Fnum, unsigned N, unsigned Size);
void* RawGetAddrSizeR(const TRawDbRec* body, unsigned DbRecSize, TDB_rt rt, unsigned Fnum,
                      unsigned N, unsigned* pSize);
void* RawGetFldAddr(const TRawDbRec* body, TDB_rt rt, unsigned Fnum);
unsigned RawGetFldSize(const TRawDbRec* body, unsigned DbRecSize, TDB_rt rt, unsigned Fnum);
unsigned RawGetRepNum(const TRawDbRec* body, TDB_rt rt, unsigned Fnum, void** Data);
unsigned RawAccessData(void* FieldPointer, TDB_rt rt, unsigned Fnum, void** Data);
PRawDbRec RawGetDbRec(PMemRec mr);
TErrorCode GetDbrecData(PMemRec Mr, const FIELD_PATH* Path, char** Address, unsigned* Size);
PDbRec RawCreateDbRec(const TRawDbRec* Raw, unsigned RawSize, TDB_df df);
