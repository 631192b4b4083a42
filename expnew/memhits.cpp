// Hit sets and key lists kept in the process (see memhits.h).
#include "memhits.h"

#include <algorithm>

#include "recordkeys.h"

uint16_t CMemHitSets::Make(std::vector<TDref> refs, bool allowEmpty) {
  if (refs.empty() && !allowEmpty) return 0;
  // Numbers still held after the count wraps past 65535 are skipped, so a live set is not
  // overwritten.
  uint16_t th = next_;
  while (sets_.count(th)) th = th == 0xFFFF ? uint16_t(HM_FIRST_HITSET) : uint16_t(th + 1);
  next_ = th == 0xFFFF ? uint16_t(HM_FIRST_HITSET) : uint16_t(th + 1);
  sets_[th] = std::move(refs);
  walk_[th] = 0;
  return th;
}

bool CMemHitSets::Add(uint16_t th, const TDref& ref) {
  auto it = sets_.find(th);
  if (it == sets_.end()) return false;
  auto same = std::find_if(it->second.begin(), it->second.end(),
                           [&](const TDref& d) { return DREFEQ(&d, &ref); });
  // An entry already present still answers true. A new one goes to the end, so a walk in progress
  // still reaches it.
  if (same == it->second.end()) it->second.push_back(ref);
  return true;
}

const char* CMemHitSets::First(uint16_t th, TDref* ref, char* key) {
  walk_[th] = 0;
  return Next(th, ref, key);
}

const char* CMemHitSets::Next(uint16_t th, TDref* ref, char* key) {
  auto it = sets_.find(th);
  if (it == sets_.end()) return nullptr;
  // A reference into walk_, so the increment below moves the stored position.
  size_t& at = walk_[th];
  if (at >= it->second.size()) return nullptr;
  if (ref) *ref = it->second[at];
  at++;
  if (key) key[0] = 0;
  // Null means the end of the walk, so a caller without a key buffer gets an empty text instead.
  return key ? key : "";
}

int CMemHitSets::Kill(uint16_t th) {
  sets_.erase(th);
  walk_.erase(th);
  return 0;
}

const std::vector<TDref>* CMemHitSets::Find(uint16_t th) const {
  auto it = sets_.find(th);
  return it == sets_.end() ? nullptr : &it->second;
}

int CKeyListStore::Create(PMemRec mr, TKeyList* kl) {
  if (!kl) return 1;
  *kl = TKeyList();
  std::vector<std::pair<int16_t, std::string>> keys;
  if (int r = RecordIndexKeys(mr, &keys)) return r;
  auto& store = lists_[kl];
  store.first.clear();
  store.second.clear();
  for (const auto& k : keys) {
    // The length byte counts the closing NUL too: 254 + 1 = 255 is the most it holds.
    if (k.second.size() > 254) continue;
    store.first.push_back(uint32_t(store.second.size()));
    // Index 45 with text AB gives 45 0 3 0 1 0 1 0 A B 0, so the next key starts at offset 11.
    uint8_t head[8] = {uint8_t(k.first & 0xFF),
                       uint8_t(uint16_t(k.first) >> 8),
                       uint8_t(k.second.size() + 1),
                       0,
                       1,
                       0,
                       1,
                       0};
    store.second.insert(store.second.end(), head, head + 8);
    store.second.insert(store.second.end(), k.second.begin(), k.second.end());
    store.second.push_back(0);
  }
  kl->KeyNum = uint16_t(store.first.size());
  // Taken only after the loop, since growing the vectors can move their data.
  kl->KeyBegOffs = store.first.data();
  kl->Keys = store.second.data();
  kl->SumKey = kl->KeyNum;
  return 0;
}

void CKeyListStore::Release(TKeyList* kl) {
  if (!kl) return;
  // Entries are found by the address of kl, so a copy of the struct releases nothing.
  lists_.erase(kl);
  *kl = TKeyList();
}
