// The owner of a hit set across sessions (thowner.h).
#include "thowner.h"

#include <cstdint>
#include <vector>

#include "hitset.h"
#include "ndx.h"
#include "proghooks.h"

namespace {

bool NoUser(unsigned, TDref*) { return false; }

// The owner users by set number: a slot for every number a hit set can have (SPECNDX_ID up to
// the largest i16), made as the numbers are first used, so that a set made and killed allocates
// nothing.
struct TOwner {
  bool known = false;
  TDref user;
};
std::vector<TOwner>& Owners() {
  static std::vector<TOwner> v;
  return v;
}

// The slot of set th; null for a number no set can have, and, unless grow, for one not used yet.
TOwner* Slot(int th, bool grow) {
  if (th < SPECNDX_ID || th > INT16_MAX) return nullptr;
  std::vector<TOwner>& v = Owners();
  size_t i = size_t(th - SPECNDX_ID);
  if (i >= v.size()) {
    if (!grow) return nullptr;
    v.resize(i + 1);
  }
  return &v[i];
}

void SetOwner(int th, const TDref& user) {
  if (TOwner* o = Slot(th, true)) {
    o->known = true;
    o->user = user;
  }
}

// The headers of every hit set, read through the super index of the hit-set file.
std::vector<NDX_FHD> HitSets() {
  std::vector<NDX_FHD> v;
  IDATASET* s = nullptr;
  if (TH_FILE_ID < 0 || prepare_set_ptr(TH_FILE_ID, -1, &s) != 0 || !s) return v;
  INDEXFILE super = s->ndx;
  clearkey(&super);
  char key[NDX_MAX_KEYPART + 8];
  uint8_t d[NDX_MAX_DATA];
  while (nextprev_exp(&super, d, nullptr, key, 0, 1) == 0) {
    NDX_FHD h;
    ndx_super_data_get(d, &h);
    if (h.azon >= SPECNDX_ID) v.push_back(h);
  }
  return v;
}

int Rewrite(int th, uint16_t user) {
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(th, &idx)) return e;
  NDX_FHD h = idx.ch;
  h.user = user;
  return mod_super(&h);
}

}  // namespace

bool (*PrgNodeUserHook)(unsigned, TDref*) = NoUser;
unsigned (*PrgFindUserNodeHook)(const TDref*, int) = [](const TDref*, int) { return 0u; };

void ThOwnerMade(int th, unsigned node) {
  TDref u;
  if (th >= SPECNDX_ID && PrgNodeUserHook(ClientNode(node), &u))
    SetOwner(th, u);
  else
    ThOwnerForget(th);
}

bool ThOwnerUser(int th, TDref* user) {
  const TOwner* o = Slot(th, false);
  if (!o || !o->known) return false;
  if (user) *user = o->user;
  return true;
}

void ThOwnerForget(int th) {
  if (TOwner* o = Slot(th, false)) o->known = false;
}

int ThSetNodeOwner(int th, unsigned node) {
  if (int e = Rewrite(th, ClientNode(node))) return e;
  ThOwnerMade(th, node);
  return 0;
}

int ThSessionEnd(unsigned node) {
  node = ClientNode(node);
  if (!node) return 0;
  int parked = 0;
  for (const NDX_FHD& h : HitSets()) {
    if (h.user != node) continue;
    if (h.status & NDX_life) {
      KillTh(h.azon);
      ThOwnerForget(h.azon);
    } else if (Rewrite(h.azon, 0) == 0) {
      ++parked;
    }
  }
  return parked;
}

int ThParkAll() {
  int parked = 0;
  for (const NDX_FHD& h : HitSets())
    if (h.user != 0 && Rewrite(h.azon, 0) == 0) ++parked;
  return parked;
}

void ThOwnerReset() {
  Owners().clear();
  PrgNodeUserHook = NoUser;
  PrgFindUserNodeHook = [](const TDref*, int) { return 0u; };
}

void ThOwnerSetUser(int th, const TDref& user) { SetOwner(th, user); }

int ThMoveToNode(int th, unsigned node, const TDref& user) {
  if (int e = Rewrite(th, ClientNode(node))) return e;
  ThOwnerSetUser(th, user);
  return 0;
}

int ThUnownedParked() {
  int n = 0;
  for (const NDX_FHD& h : HitSets())
    if (h.user == 0 && !ThOwnerUser(h.azon, nullptr)) ++n;
  return n;
}
