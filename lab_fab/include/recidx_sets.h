// Index sets of a database for the tools of the record upkeep.
#pragma once
#include "dref.h"

// The index sets of the database in dir (NdxDbDir), for tools: created (with the hit-set file),
// opened (with the hit-set file), flushed and closed. 0 or the index engine's error.
int RecIdxSetsCreate(const char* dir);
int RecIdxSetsOpen(const char* dir);
int RecIdxSetsFlush();
int RecIdxSetsClose();
// Every entry of index id in key order, posting lists expanded: fn(key bytes as stored (a text
// key with its 0; a connected key: text, 0, owner), the record). 0, or the engine's error.
typedef void (*TRecIdxEntryFn)(const char* key, unsigned len, const TDref* d, void* par);
int RecIdxWalk(int id, TRecIdxEntryFn fn, void* par);
