// The importer's index sets and key lookup (see impdb.h).
#include "impdb.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "dbdesc.h"
#include "imprecs.h"
#include "keysearch.h"
#include "ndx.h"
#include "ndxbrowse.h"
#include "qvpath.h"
#include "recidx.h"
#include "recidx_sets.h"
#include "srchpck.h"

namespace {

// The index numbers found passing IdxCheckOperand while the index sets are open, for the
// description they were checked against (an import keeps one description throughout).
std::bitset<POSTING_ID> g_checked;
const TDbaseInfo* g_checkedDesc = nullptr;

void ForgetChecks() {
  g_checked.reset();
  g_checkedDesc = nullptr;
}

// Whether every index of the lookup has passed the operand check (asked once per index).
bool OperandsChecked(const std::vector<std::pair<uint16_t, std::string>>& keys) {
  if (g_checkedDesc != DbaseInfo) {
    g_checked.reset();
    g_checkedDesc = DbaseInfo;
  }
  for (const auto& k : keys) {
    int id = k.first & 0x7FFF;
    if (id >= int(POSTING_ID)) return false;
    if (g_checked[size_t(id)]) continue;
    if (IdxCheckOperand(id, 0) != 0) return false;  // the search answers with the check's error
    g_checked[size_t(id)] = true;
  }
  return true;
}

// ---- Answers kept ---------------------------------------------------------------------------------
//
// The answer of a one-key lookup that found records is kept until a key that could match it is
// added to or removed from its index. The upkeep tells of every key it touches (RecIdxKeyTouched)
// before touching it; a kept answer goes when the touched key weighs as its text does under the
// index's coarse comparison (the walk's first test, which every entry it takes passes:
// ndx_key_weights), and all of an index's answers go for a key with control bytes (whose
// comparison depends on state the two texts share) or a connected group. A cancelled transaction
// puts keys back without the upkeep: every answer goes when the cancel count moves
// (ImpCancelCount). Only plain text indexes keep answers, and only exact texts without control
// bytes (no prefix, interval or pattern). The same answers as the search, found again.
// The same touches keep the texts known to name no key (TAbsent).

struct TKept {
  std::string text;
  std::vector<TDref> hits;
};

// Texts known to name no key: an index had no key beginning with one of `absent` (own-set
// texts) when it was asked (ImpNoteAbsentPrefix), and `touched` holds (as a Bloom filter of the
// weights' hashes) every key touched since. A text beginning with such a prefix, whose weights the
// filter does not hold, matches no key: every key it could match weighs as it does, so it begins
// with the prefix as well (the prefix's weights begin the text's), and was either there when no
// key began with the prefix or has been touched since. A false answer of the filter only costs a
// search.
struct TAbsent {
  std::vector<std::string> prefixes;
  std::vector<uint64_t> touched;  // kAbsentBits bits

  static constexpr size_t kAbsentBits = size_t(1) << 24;
  static void Bits(const std::string& weights, size_t out[3]) {
    uint64_t h = std::hash<std::string>()(weights);
    uint64_t g = h * 0x9E3779B97F4A7C15ull;
    out[0] = size_t(h) % kAbsentBits;
    out[1] = size_t(g >> 20) % kAbsentBits;
    out[2] = size_t((h >> 32) ^ (g << 7)) % kAbsentBits;
  }
  void Touch(const std::string& weights) {
    if (touched.empty()) touched.assign(kAbsentBits / 64, 0);
    size_t b[3];
    Bits(weights, b);
    for (size_t x : b) touched[x / 64] |= uint64_t(1) << (x % 64);
  }
  bool Touched(const std::string& weights) const {
    if (touched.empty()) return false;
    size_t b[3];
    Bits(weights, b);
    for (size_t x : b)
      if (!(touched[x / 64] & (uint64_t(1) << (x % 64)))) return false;
    return true;
  }
  bool Covers(const std::string& text) const {
    for (const std::string& p : prefixes)
      if (text.compare(0, p.size(), p) == 0) return true;
    return false;
  }
};

struct TKeptIndex {
  bool usable = false;
  int ctbl = -1;
  std::unordered_multimap<std::string, TKept> byWeights;
  TAbsent absent;
  std::set<std::string> triedLeads;  // leads of texts that found nothing, asked as prefixes
};

constexpr size_t kLeadsMax = 256;  // leads asked per index

constexpr size_t kKeptMax = 4096;  // answers kept in all; past it they are dropped and found again

std::map<int, TKeptIndex> g_kept;
std::bitset<POSTING_ID> g_watched;  // the usable indexes of g_kept (the upkeep's touches looked at)
size_t g_keptCount = 0;
unsigned g_keptCancels = 0;

void ForgetKept() {
  g_kept.clear();
  g_watched.reset();
  g_keptCount = 0;
  g_keptCancels = ImpCancelCount;
}

bool PlainText(const char* s) {
  for (; *s; s++)
    if (uint8_t(*s) < 0x20) return false;
  return true;
}

std::string WeightsOf(const TKeptIndex& ix, const char* text) {
  return ix.ctbl == -1 ? std::string(text) : ndx_key_weights(text, KERES_TBL, ix.ctbl);
}

void KeyTouched(int idx, const char* key) {
  if (idx < 0 || idx >= int(POSTING_ID) || !g_watched[size_t(idx)]) return;
  auto it = g_kept.find(idx);
  if (it == g_kept.end() || (it->second.byWeights.empty() && it->second.absent.prefixes.empty()))
    return;
  TKeptIndex& ix = it->second;
  if (!key || !PlainText(key)) {
    g_keptCount -= ix.byWeights.size();
    ix.byWeights.clear();
    ix.absent = TAbsent();
    return;
  }
  std::string w = WeightsOf(ix, key);
  if (!ix.absent.prefixes.empty()) ix.absent.Touch(w);
  if (!ix.byWeights.empty()) g_keptCount -= ix.byWeights.erase(w);
}

// The index's kept answers, or null when it keeps none.
TKeptIndex* KeptIndex(int idx) {
  if (g_keptCancels != ImpCancelCount) ForgetKept();
  auto it = g_kept.find(idx);
  if (it != g_kept.end()) return it->second.usable ? &it->second : nullptr;
  TKeptIndex& ix = g_kept[idx];
  INDEXFILE ndx;
  // Indexes of the description only (the upkeep's touches are looked up by number below them).
  if (idx >= 0 && idx < int(POSTING_ID) && prepare_ndx_ptr(idx, &ndx) == 0 &&
      ndx.ch.ktype == CSTR_FLD && !ndx_is_connected(ndx.ch)) {
    ix.usable = true;
    ix.ctbl = ndx.ch.ctbl_no;
    g_watched[size_t(idx)] = true;
  }
  return ix.usable ? &ix : nullptr;
}

// A text that found nothing: its lead (up to its first digit, two characters at least) is asked
// as a prefix once, so that identifiers counting on from a lead that no key has (the external
// identifiers of a new catalogue) are known to name nothing.
void NoteLeadOf(int idx, TKeptIndex* ix, const std::string& text) {
  size_t n = 0;
  while (n < text.size() && !(text[n] >= '0' && text[n] <= '9')) n++;
  if (n < 2 || n == text.size()) return;
  std::string lead = text.substr(0, n);
  if (ix->absent.Covers(lead) || ix->triedLeads.size() >= kLeadsMax ||
      !ix->triedLeads.insert(lead).second)
    return;
  ImpNoteAbsentPrefix(idx, lead);
}

}  // namespace

int ImpOpenIndexSets() {
  ForgetChecks();
  ForgetKept();
  // Index files that cannot be opened refuse the database, as the server does: records written
  // without their keys would be missing from every search.
  if (int e = RecIdxSetsOpen(DbPath)) return e;
  ImpIndexesOn = true;
  RecIdxInstall();
  RecIdxInstallTrHooks();
  RecIdxKeyTouched = KeyTouched;
  return 0;
}

int ImpFlushIndexSets() { return ImpIndexesOn ? RecIdxSetsFlush() : 0; }

int ImpCloseIndexSets() {
  if (!ImpIndexesOn) return 0;
  ImpIndexesOn = false;
  ForgetChecks();
  ForgetKept();
  RecIdxKeyTouched = nullptr;
  RecIdxUninstall();
  return RecIdxSetsClose();
}

int ImpFindByKeys(const std::vector<std::pair<uint16_t, std::string>>& keys, int df,
                  std::vector<TDref>* hits) {
  hits->clear();
  if (!ImpIndexesOn) return -1;
  if (keys.empty() || keys.size() > 255) return 15;
  // One exact key of any data file: an answer kept may stand.
  TKeptIndex* kept = nullptr;
  std::string weights;
  if (keys.size() == 1 && df < 0 && !(keys[0].first & 0x8000) &&
      PlainText(keys[0].second.c_str()) && (kept = KeptIndex(keys[0].first)) != nullptr) {
    weights = WeightsOf(*kept, keys[0].second.c_str());
    auto range = kept->byWeights.equal_range(weights);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.text == keys[0].second) {
        *hits = it->second.hits;
        return 0;
      }
    if (kept->absent.Covers(keys[0].second) && !kept->absent.Touched(weights)) return 15;
  }
  // An AND of the keys (text keys), limited to data file df when one is given.
  TFindRequest q;
  q.code = srFindKeyRec;
  q.maxnum = 0xFFFF;
  if (df >= 0 && df < 255) q.dfile[0] = uint8_t(df);
  q.keys.resize(keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    q.keys[i].index = keys[i].first;
    q.keys[i].text = keys[i].second;
  }
  TFindResult res;
  int e = FindKeyHits(q, 0, OperandsChecked(keys), &res);
  if (e == KEY_NOT_FOUND) {
    if (kept) NoteLeadOf(keys[0].first, kept, keys[0].second);
    return 15;
  }
  if (e) return e;
  if (res.kind != TFindResult::Hits) return 15;
  *hits = std::move(res.hits);
  // The search answers its hits in a hit set's order; the matching takes them in the bytewise
  // order of their references (the first of several matches is the bytewise least).
  std::sort(hits->begin(), hits->end(),
            [](const TDref& a, const TDref& b) { return std::memcmp(&a, &b, sizeof a) < 0; });
  if (hits->empty()) return 15;
  if (kept) {
    if (g_keptCount >= kKeptMax) {
      for (auto& k : g_kept) k.second.byWeights.clear();
      g_keptCount = 0;
    }
    kept->byWeights.emplace(std::move(weights), TKept{keys[0].second, *hits});
    g_keptCount++;
  }
  return 0;
}

bool ImpNoteAbsentPrefix(int idx, const std::string& prefix) {
  if (!ImpIndexesOn || prefix.empty() || !PlainText(prefix.c_str())) return false;
  TKeptIndex* ix = KeptIndex(idx);
  if (!ix) return false;
  if (ix->absent.Covers(prefix)) return true;
  // The prefix search of the server's find request (bit 15 of the index number).
  std::vector<TDref> hits;
  if (ImpFindByKeys({{uint16_t(idx | 0x8000), prefix}}, -1, &hits) != 15) return false;
  ix->absent.prefixes.push_back(prefix);
  return true;
}

int32_t ImpIndexRefCount(int idx) {
  if (!ImpIndexesOn) return -1;
  INDEXFILE ndx;
  if (prepare_ndx_ptr(idx, &ndx) != 0) return -1;
  return int32_t(ndx.ch.noofrefs);
}
