// Sort strings and virtual fields of records, driven by definition records stored in the database.
//
// A sort definition record (field 46: sort items, field 45: drop empty strings) lists sort items;
// an item (field 43: field rules, 41: every rule contributes, 42: key rules, 44: only the direction
// mark when empty, 45: mark a leading article, 46: descending) gives alternative strings; every
// combination of one alternative per item (odometer order, the last item fastest) is one sort
// string:  for each item its mark (SORT_D_CH descending, SORT_A_CH ascending), its text and
// SORT_X_CH; then SORT_A_CH and "1" for the first string handed over, "0" for the later ones.
// A leading article is enclosed in SORT_BEGIN_CH .. SORT_END_CH.
//
// Field rules (data file 37, record type 36 or 47 = any; candidate fields 46, 45, 44; 26 count,
// 35 every repetition, 25 age of a date, 34 nested rules, 27/29/31/30 kept / dropped / skipped at
// the start / boundary characters, 32 maximum length, 28 zero-padding width of the first number).
// Key rules (data file 46, record type 45; 43 partial keys: candidates 46, 45, 44, 40 constant,
// 39 repetitions, 43/41/42 before / between / after texts, 38 nested key rules).
//
// A definition whose rules name a secret field (IsSecretField) of a record type they may apply to
// is refused whole (SECRET_FIELD_ERR), before the record it is applied to is read, whatever the
// records hold: no sort order, key string or virtual field is ever made from a secret field.
//
// Definition records are named by clients: they are only read here, through typed getters (a
// field of another type reads as absent or 0), and every write into a fixed-size buffer is checked
// against its room. One record never costs more than SORT_MAX_STRINGS strings nor more than
// SORT_MAX_STEPS rule applications.
#pragma once
#include <cstdint>

#include "dbdesc.h"
#include "dref.h"
#include "labrec.h"
#include "qvdate.h"

enum : unsigned {
  SORT_MAX_ITEMS = 20,
  SORT_MAX_STRINGS = 10000,  // alternatives of all items together; also strings per record
  SORT_BUF_LEN = 246,        // one sort string with its terminator
  SORT_ITEM_ROOM = 120,      // bytes of a sort string that item texts may fill
  SORT_KEY_BUF_LEN = 226,    // one key-rule string
  SORT_KEY_ROOM = 124,       // bytes the partial keys of a key rule may fill
  SORT_VALUE_LEN = 250,      // a field-rule value text
  SORT_KEY_VALUE_LEN = 126,  // a partial-key value text
  SORT_MAX_STEPS = 200000,   // rule applications for one record
};

// (record reference, sort string, parameter) -> 0 stops the run.
typedef int (*TSortStrFn)(const TDref* ref, const char* str, void* par);

// Reads the record and the sort definition and hands each sort string to fn. The number of
// strings handed over (0 when either cannot be read or the definition has no item), or
// -SECRET_FIELD_ERR for a definition that names a secret field (nothing handed over).
int MakeSortStrs(const TDref* rec, const TDref* def, TSortStrFn fn, void* par);
// The check of a definition alone (sort items and virtual-field rules), for a caller that refuses
// before it reads any record: 0 (also for a definition that cannot be read) or SECRET_FIELD_ERR.
int SortDefCheck(const TDref* def);

// The virtual field of mr by the definition vdef: 0 with the text in *out (caller frees with
// free()), or erEMPTY_SZELET (91) when the definition cannot be read or no rule gives a string,
// or SECRET_FIELD_ERR for a definition that names a secret field.
int MakeVfield(PMemRec mr, const TDref* vdef, char** out);

// Today's date for the age of a date value; tests inject a clock (null: the real one).
typedef TDate (*TSortTodayFn)();
void SetSortToday(TSortTodayFn fn);
