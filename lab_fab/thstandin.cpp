// In-memory hit-set store (thstandin.h).
#include "thstandin.h"

#include <cstring>
#include <map>
#include <set>

#include "ndx.h"
#include "thfilter.h"
#include "thproj.h"

namespace {

// Orders by data file, then record number, then UniqNum. The set treats two references as the same
// member only when all three agree, so references differing only in UniqNum are stored side by
// side.
struct RefLess {
  bool operator()(const TDref& a, const TDref& b) const {
    if (a.RecId.Dfile != b.RecId.Dfile) return a.RecId.Dfile < b.RecId.Dfile;
    if (a.RecId.RecNo != b.RecId.RecNo) return a.RecId.RecNo < b.RecId.RecNo;
    return a.UniqNum < b.UniqNum;
  }
};
struct StoredSet {
  unsigned owner = 0;
  std::set<TDref, RefLess> refs;
};
struct Store {
  std::map<int, StoredSet> sets;
  // The id ThStoreNew gives out next. It only grows until ThStoreReset.
  int next = SPECNDX_ID;
};
Store& S() {
  static Store s;
  return s;
}

}  // namespace

void ThStoreReset() { S() = Store(); }

int ThStoreNew(unsigned owner) {
  Store& s = S();
  if (s.next > SPECNDX_MAX) return -1;
  s.sets[s.next].owner = owner;
  return s.next++;
}

bool ThStoreNewId(int id, unsigned owner) {
  Store& s = S();
  if (id < int(SPECNDX_ID) || id > int(SPECNDX_MAX) || s.sets.count(id)) return false;
  s.sets[id].owner = owner;
  // Keeps next above an id chosen by the caller, so ThStoreNew cannot hand out the same one:
  // taking next + 5 moves next on to next + 6.
  if (id >= s.next) s.next = id + 1;
  return true;
}

int ThStoreAddDel(int id, const TDref* ref, int add) {
  auto it = S().sets.find(id);
  if (it == S().sets.end()) return 0;
  // A null reference is accepted and changes nothing; 0 is returned only for an unknown set.
  if (!ref || IsNullDref(ref)) return 1;
  if (add)
    it->second.refs.insert(*ref);
  else
    it->second.refs.erase(*ref);
  return 1;
}

bool ThStoreInfo(int id, unsigned* owner, std::vector<TDref>* refs) {
  auto it = S().sets.find(id);
  if (it == S().sets.end()) return false;
  if (owner) *owner = it->second.owner;
  if (refs) refs->assign(it->second.refs.begin(), it->second.refs.end());
  return true;
}

int ThStandInNewTh(uint16_t, int, uint16_t owner) { return ThStoreNew(owner); }

int ThStandInAddDel(int th, const TDref* ref, const char*, int add, int* err) {
  if (err) *err = 0;
  return ThStoreAddDel(th, ref, add);
}

int ThStandInInSet(int id, const TDref* ref, unsigned client) {
  auto it = S().sets.find(id);
  // An id that is not in the store is answered by the index filter. For a stored set the owner
  // check comes first, so a refused client gets the same 0 as for a reference that is not a
  // member.
  if (it == S().sets.end()) return FilterInSetIndex(id, ref, client);
  if (!FilterIndexAllowed(id, it->second.owner, client)) return 0;
  return it->second.refs.count(*ref) ? 1 : 0;
}

void ThStandInInstall() {
  ProjNewThHook = ThStandInNewTh;
  ProjThAddDelHook = ThStandInAddDel;
  FilterInSetHook = ThStandInInSet;
}
