// Every entry of the description's indexes, read through the index engine (test helper kept apart
// from the record headers: the engine's header names the same special bytes as the text codes).
#pragma once
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace ndxwalk {
// (index, key, record): text keys up to their 0; a connected key's text, its 0 and its owner;
// other keys as 8 zero-padded bytes.
typedef std::tuple<int, std::string, std::string> Entry;
// The entries of every index of the open sets (posting lists expanded); false on a read error.
bool WalkAll(std::set<Entry>* out, std::string* err);
// The canonical key of index id from a key as the key lists hold it (len bytes).
std::string Canon(int id, const char* key, unsigned len);
// Creates or opens the index sets of the description in dir (and the hit-set file).
int CreateSets(const char* dir);
int OpenSets(const char* dir);
int FlushSets();
int CloseSets();
// A clean engine with the collation tables of the description.
void InstallAndReset();
void ResetEngine();
}  // namespace ndxwalk
