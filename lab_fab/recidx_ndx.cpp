// The index engine's side of the upkeep.
#include <cstdio>
#include <cstring>

#include "ndx.h"
#include "recidx_int.h"
#include "recidx_sets.h"

// Connects the upkeep code to the index engine. Key-group and transaction calls go straight
// through, while look-ups run on a zero-padded copy of the key. The second half records the index
// directory, opens the index set and then the ThSet, and walks one index entry by entry through a
// callback. The asserts tie the codes and key limit repeated in recidx_int.h to the engine's own
// values, so a change on one side stops the build.
static_assert(int(recidx_ndx::KEY_EXIST_ERR) == int(KEY_EXIST_ERR) &&
                  int(recidx_ndx::KEY_NOTEX_ERR) == int(KEY_NOTEX_ERR) &&
                  int(recidx_ndx::DREF_EXIST_ERR) == int(DREF_EXIST_ERR) &&
                  recidx_ndx::MAX_CONNKEY == NDX_MAX_CONNKEY,
              "index engine codes");

namespace recidx_ndx {
bool IndexDamaged(int e) { return ndx_page_refused(e); }
// A unique index answers 14 for its key even when it already points to this record: that is 17.
// A look-up that meets damage answers its error: the key's holder is then unknown.
int AddOrDel(int id, const uint8_t* dref, const char* key, int add) {
  int r = add_or_del(id, dref, key, add);
  if (add && r == KEY_EXIST_ERR) {
    char k[NDX_MAX_KEYPART + 16] = {};
    // Reads NDX_MAX_KEYPART bytes whatever the key's real length, so key must point into a buffer
    // at least that large.
    memcpy(k, key, NDX_MAX_KEYPART);
    uint8_t found[NDX_MAX_DATA] = {};
    int f = it_findkey(id, found, k);
    if (f == 0 && memcmp(found, dref, 6) == 0)
      r = DREF_EXIST_ERR;
    else if (IndexDamaged(f))
      r = f;
  }
  return r;
}
int CAdd(int id, const uint8_t* dref, const std::vector<std::string>& g) {
  return it_caddkey(id, dref, g);
}
int CDel(int id, const uint8_t* dref, const std::vector<std::string>& g) {
  return it_cdeletekey(id, dref, g);
}
int ConnKey(int id, const char* lead, const std::vector<std::string>* old,
            const std::vector<std::string>* neu, const uint8_t* owner) {
  return it_connkey(id, lead, old, neu, owner);
}
std::string ConnectedKey(const char* text, const uint8_t* owner) {
  return connected_key(text, owner);
}
int FindKey(int id, uint8_t* drefout, const char* key, unsigned klen) {
  char k[NDX_MAX_KEYPART + 16] = {};
  memcpy(k, key, klen < NDX_MAX_KEYPART ? klen : unsigned(NDX_MAX_KEYPART));
  uint8_t dr[NDX_MAX_DATA] = {};
  int r = it_findkey(id, dr, k);
  // Copied on failure as well; dr starts as zeros, so bytes the engine does not set arrive as 0.
  memcpy(drefout, dr, sizeof(TDref));
  return r;
}
void ResetTr() { resetndxtr(); }
int EndTr() { return NdxTrEnd(); }
void InstallTrHooks() { ndx_install_tr_hooks(); }
}  // namespace recidx_ndx

namespace {
// NdxDbDir points into this buffer after a create or open, so it has to outlive those calls.
char g_setdir[1024];
}

int RecIdxSetsCreate(const char* dir) {
  snprintf(g_setdir, sizeof g_setdir, "%s", dir);
  NdxDbDir = g_setdir;
  if (int e = IdxSetCreate(1)) return e;
  return ThSetOpen();
}

int RecIdxSetsOpen(const char* dir) {
  snprintf(g_setdir, sizeof g_setdir, "%s", dir);
  NdxDbDir = g_setdir;
  if (int e = IdxSetOpen()) return e;
  return ThSetOpen();
}

int RecIdxSetsFlush() { return IdxSetFlush(); }
int RecIdxSetsClose() { return IdxSetClose(); }

int RecIdxWalk(int id, TRecIdxEntryFn fn, void* par) {
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(id, &idx)) return e;
  char key[NDX_MAX_KEYPART + 16] = {};
  uint8_t dr[NDX_MAX_DATA] = {};
  clearkey(&idx);
  int e = nextprev_exp(&idx, dr, nullptr, key, 1, 1);
  while (e == 0) {
    unsigned len;
    // A connected key is reported seven bytes longer than its text and a plain string key one byte
    // longer: for "ABC" that is 10 and 4.
    if (idx.ch.status & NDX_kapcsolodo)
      len = unsigned(strnlen(key, NDX_MAX_KEYPART)) + 7;
    else if (idx.ch.ktype == CSTR_FLD)
      len = unsigned(strnlen(key, NDX_MAX_KEYPART)) + 1;
    else
      len = idx.ch.ktype == LONG_FLD ? 4 : idx.ch.ktype == DREF_FLD ? 6 : 8;
    TDref d;
    memcpy(&d, dr, sizeof d);
    fn(key, len, &d, par);
    e = nextprev_exp(&idx, dr, nullptr, key, 1, 1);
  }
  // Running out of entries is the normal end of the walk and reports 0; other codes reach the
  // caller.
  return e == KEY_NOTEX_ERR ? 0 : e;
}
