// Stand-ins for the search engine's hit-set operations until it sets its own hooks: an in-memory
// hit-set store (ids from 1152, an owner, the references held once). Tools and tests install it
// with ThStandInInstall; the server never does.
#pragma once
#include <cstdint>
#include <vector>

#include "dref.h"

void ThStoreReset();
// A new empty set owned by owner; its id (1152 upwards), -1 when the id range is used up.
int ThStoreNew(unsigned owner);
// A new empty set with the given id (1152 upwards) owned by owner; false when the id is out of
// range or already used. Later ThStoreNew ids follow the highest id in use.
bool ThStoreNewId(int id, unsigned owner);
// Adds (add 1) or deletes a reference: 1 done (a null reference and a reference already held
// count as done), 0 when the set does not exist.
int ThStoreAddDel(int id, const TDref* ref, int add);
// True when the set exists; its owner and references (in reference order).
bool ThStoreInfo(int id, unsigned* owner, std::vector<TDref>* refs);

// Hook forms: ProjNewThHook, ProjThAddDelHook, FilterInSetHook (stored sets under the owner
// rule; other ids through the index engine).
int ThStandInNewTh(uint16_t forma, int sort, uint16_t owner);
int ThStandInAddDel(int th, const TDref* ref, const char* key, int add, int* err);
int ThStandInInSet(int id, const TDref* ref, unsigned client);
// Points the filter's and the projection's hooks at the store.
void ThStandInInstall();
