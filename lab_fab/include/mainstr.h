// Main strings of records: the texts of a record's main fields, where a reference main field
// contributes the main strings of the record it names (at most two links deep) and a sub-record
// main field those of the sub-record. Connected indexes store keys made from them.
#pragma once
#include <cstdint>

#include "dbdesc.h"
#include "dref.h"
#include "labrec.h"

// The main fields of record type rt, in order, into out: a slot holding 0 is unused and
// skipped, 0xFF ends the list. Field 0 (the data-file number) and a secret field (IsSecretField)
// are never main fields. The count.
unsigned RtMainFields(TDB_rt rt, uint8_t out[3]);

// (text, length with its terminator, reference of the record the walk started from, parameter).
// A call without text and with length 0: the record has no main string.
typedef int (*TStringProcFn)(const char* text, unsigned len, const TDref* ref, void* par);

struct TDrefList {
  uint16_t DrefNum = 0;
  TDref* Drefs = nullptr;
};
struct TDbRecLst {
  uint16_t DbRecNum = 0;
  PDbRec* DbRecs = nullptr;
};

int MemberOfDrefList(const TDref* d, const TDrefList* l);
int InsertDrefToList(const TDref* d, TDrefList* l);  // 0 or 8
void FreeDrefList(TDrefList* l);

// Walks mr (depth 0 for every caller) and hands each main string to fn. When nothing was handed
// over, fn is called once without text. Records reached through reference main fields are added
// to drefs (when given); such records are taken from recs or newrec before the data set. The first
// error of fn ends the walk and is returned; 8 when drefs cannot grow.
int MakeMainFields(PMemRec mr, TStringProcFn fn, void* par, int depth, TDrefList* drefs,
                   TDbRecLst* recs, PDbRec newrec);
// Reads the record and walks it; a record that cannot be read gives 0 and no call.
int MakeDrefMainString(const TDref* d, TStringProcFn fn, void* par);
