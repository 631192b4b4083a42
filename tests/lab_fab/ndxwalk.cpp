/*
 * Walks the indexes into a set of entries and cuts separately held keys to the same byte form, so
 * both can be compared. WalkAll and Canon must keep the same cutting rules, or equal entries would
 * differ. Both depend on the global DbaseInfo, and the sets must be open before a walk.
 */
#include "ndxwalk.h"

#include <cstring>

#include "dbdesc.h"
#include "ndx.h"

namespace ndxwalk {
namespace {
// NdxDbDir points here, so the path outlives the caller's string.
char g_dir[1024];

bool IsText(const INDEXFILE& idx) { return idx.ch.ktype == CSTR_FLD; }
}  // namespace

std::string Canon(int id, const char* key, unsigned len) {
  PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, id);
  char b[300] = {};
  memcpy(b, key, len < 290 ? len : 290);
  if (nd && (nd->Status & NDX_kapcsolodo)) {
    // "Kiss" gives n = 4 and 11 bytes: text, its 0 and 6 owner bytes. As n is at most 290, n + 7
    // fits in b.
    size_t n = strnlen(b, 290);
    return std::string(b, n + 7);
  }
  if (nd && nd->KeyType == CSTR_FLD) return std::string(b, strnlen(b, 290));
  // b starts zeroed, so a shorter key is padded to 8 bytes.
  return std::string(b, 8);
}

bool WalkAll(std::set<Entry>* out, std::string* err) {
  const TDbaseInfo* d = DbaseInfo;
  for (int j = 0; j < d->IfNum && size_t(j) < d->IfDescs.size(); ++j) {
    const TNdxDesc& nd = d->IfDescs[size_t(j)];
    if (nd.NdxSet < d->IsOff || nd.NdxSet >= d->IsOff + d->IsNum) continue;
    int id = d->IfOff + j;
    INDEXFILE idx;
    if (prepare_ndx_ptr(id, &idx) != 0) {
      *err = "prepare " + std::to_string(id);
      return false;
    }
    char key[NDX_MAX_KEYPART + 16] = {};
    uint8_t dr[NDX_MAX_DATA] = {};
    clearkey(&idx);
    int e = nextprev_exp(&idx, dr, nullptr, key, 1, 1);
    while (e == 0) {
      std::string k;
      if (nd.Status & NDX_kapcsolodo)
        k = std::string(key, strnlen(key, NDX_MAX_KEYPART) + 7);
      else if (IsText(idx))
        k = std::string(key, strnlen(key, NDX_MAX_KEYPART));
      else
        k = std::string(key, 8);
      out->insert(Entry(id, k, std::string(reinterpret_cast<char*>(dr), 6)));
      e = nextprev_exp(&idx, dr, nullptr, key, 1, 1);
    }
    // Any nonzero code stops the loop; only KEY_NOTEX_ERR counts as a normal end.
    if (e != KEY_NOTEX_ERR) {
      *err = "walk " + std::to_string(id) + ": " + std::to_string(e);
      return false;
    }
  }
  return true;
}

int CreateSets(const char* dir) {
  snprintf(g_dir, sizeof g_dir, "%s", dir);
  NdxDbDir = g_dir;
  return IdxSetCreate(1);
}
int OpenSets(const char* dir) {
  snprintf(g_dir, sizeof g_dir, "%s", dir);
  NdxDbDir = g_dir;
  return IdxSetOpen();
}
int FlushSets() { return IdxSetFlush(); }
int CloseSets() { return IdxSetClose(); }

void ResetEngine() {
  ndx_reset_for_tests();
  NdxDbDir = nullptr;
}
void InstallAndReset() {
  ndx_reset_for_tests();
  // These tables stay owned by DbaseInfo, which must be set before this call.
  KERES_TBL = DbaseInfo->SortTbl;
  PRECKERES_TBL = DbaseInfo->FindTbl;
  RENDEZ_TBL = DbaseInfo->SortTbl;
}
}  // namespace ndxwalk
