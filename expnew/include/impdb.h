// The index sets of the database that the importer opens itself, and the exact key lookup, in a
// unit of their own (the storage engine's key-list type stays out of the importer's code).
#pragma once
#include "dref.h"

// Opens the index sets when the database has them (then the record procedures keep the keys, with
// the write-cache hooks that the server installs); 0 always.
int ImpOpenIndexSets();
int ImpFlushIndexSets();
int ImpCloseIndexSets();
// 0 when the key is in the index (the first reference in *out), 15 when not.
int ImpFindIndexKey(int idx, TDref* out, const char* key);
