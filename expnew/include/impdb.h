// The index sets of the database that the importer opens itself, and the exact key lookup, in a
// unit of their own (the storage engine's key-list type stays out of the importer's code).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dref.h"

// Opens the index sets when the database has them (then the record procedures keep the keys, with
// the write-cache hooks that the server installs); 0 always.
int ImpOpenIndexSets();
int ImpFlushIndexSets();
int ImpCloseIndexSets();
// The key search of the server's find request over the open index sets: the records that hold
// every key (an AND of exact keys, each {index number, own-set text}), limited to data file df
// when df >= 0; *hits in the index order of references. 0 with hits, 15 (none found), -1 when
// the database has no index sets, or the search's error.
int ImpFindByKeys(const std::vector<std::pair<uint16_t, std::string>>& keys, int df,
                  std::vector<TDref>* hits);
// Asks whether any key of the index begins with the own-set text: when none does, later lookups
// of one exact text that begins with it answer "none found" without a search, until a key that
// could match the text is added (the run's own records). True when the prefix is so noted. A
// lookup answers as the search would; an import notes the identifiers its records will carry.
bool ImpNoteAbsentPrefix(int idx, const std::string& prefix);
// The number of references an index holds (its head's count); -1 when the database has no index
// sets or the index cannot be opened.
int32_t ImpIndexRefCount(int idx);
