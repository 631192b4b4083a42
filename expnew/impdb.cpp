// The importer's index sets and key lookup (see impdb.h).
#include "impdb.h"

#include <cstring>

#include "imprecs.h"
#include "keysearch.h"
#include "ndx.h"
#include "srchpck.h"
#include "qvpath.h"
#include "recidx.h"
#include "recidx_sets.h"

int ImpOpenIndexSets() {
  ImpIndexesOn = RecIdxSetsOpen(DbPath) == 0;
  if (ImpIndexesOn) {
    RecIdxInstall();
    RecIdxInstallTrHooks();
  }
  return 0;
}

int ImpFlushIndexSets() { return ImpIndexesOn ? RecIdxSetsFlush() : 0; }

int ImpCloseIndexSets() {
  if (!ImpIndexesOn) return 0;
  ImpIndexesOn = false;
  RecIdxUninstall();
  return RecIdxSetsClose();
}

int ImpFindByKeys(const std::vector<std::pair<uint16_t, std::string>>& keys, int df,
                  std::vector<TDref>* hits) {
  hits->clear();
  if (!ImpIndexesOn) return -1;
  if (keys.empty() || keys.size() > 255) return 15;
  // The find request as a client sends it: an AND of exact keys, no hit set asked for.
  TFindKeyRec h;
  memset(&h, 0, sizeof h);
  h.Code = srFindKeyRec;
  h.FormaList = 0x11FF;
  h.MaxNum = 0xFFFF;
  h.Num = uint8_t(keys.size());
  h.ResTh = 0xFFFF;
  memset(h.Dfile, 0xFF, sizeof h.Dfile);
  if (df >= 0 && df < 255) h.Dfile[0] = uint8_t(df);
  h.KeyNum = 25;
  std::vector<uint8_t> body(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
  for (const auto& k : keys) {
    body.push_back(uint8_t(k.first & 0xFF));
    body.push_back(uint8_t(k.first >> 8));
  }
  for (const auto& k : keys) {
    body.insert(body.end(), k.second.begin(), k.second.end());
    body.push_back(0);
  }
  TFindResult res;
  int e = FindKeySearch(body.data(), body.size(), 0, &res);
  if (e == KEY_NOT_FOUND) return 15;
  if (e) return e;
  if (res.kind != TFindResult::Hits) return 15;
  *hits = std::move(res.hits);
  return hits->empty() ? 15 : 0;
}

int32_t ImpIndexRefCount(int idx) {
  if (!ImpIndexesOn) return -1;
  INDEXFILE ndx;
  if (prepare_ndx_ptr(idx, &ndx) != 0) return -1;
  return int32_t(ndx.ch.noofrefs);
}
