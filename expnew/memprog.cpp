// Program services in memory (see memprog.h).
#include "memprog.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "recordkeys.h"

CMemoryHmProg::CMemoryHmProg() {}

CMemoryHmProg::~CMemoryHmProg() {
  for (auto& r : Records) FreeDbRec(r.second);
}

void CMemoryHmProg::LogPrintf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Console += buf;
}

void CMemoryHmProg::Printf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  Console += buf;
}

PDbRec CMemoryHmProg::Stored(const TDref& ref) const {
  auto it = Records.find({unsigned(ref.RecId.Dfile), unsigned(ref.RecId.RecNo)});
  return it == Records.end() ? nullptr : it->second;
}

int CMemoryHmProg::ReadRecord(PMemRec mr, const TDref* ref) {
  if (!mr || !ref) return 1;
  FreeMemRec(mr);
  PDbRec s = Stored(*ref);
  if (!s) return 337;
  SetMemRec(mr, DupDbRec(s));
  return mr->DbRec ? 0 : 301;
}

int CMemoryHmProg::ModifyRecord(PMemRec mr) {
  if (FailWrites) return FailWrites;
  if (!mr || !mr->DbRec) return 307;
  TDref ref = mr->DbRec->Dref;
  auto key = std::make_pair(unsigned(ref.RecId.Dfile), unsigned(ref.RecId.RecNo));
  auto it = Records.find(key);
  if (it == Records.end()) return 337;
  FreeDbRec(it->second);
  it->second = DupDbRec(mr->DbRec);
  return 0;
}

int CMemoryHmProg::AddRecord(PMemRec mr) {
  if (FailWrites) return FailWrites;
  if (!mr || !mr->DbRec) return 306;
  TDref& ref = mr->DbRec->Dref;
  ref.RecId.RecNo = NextRecNo++;
  ref.UniqNum = 1;
  Records[{unsigned(ref.RecId.Dfile), unsigned(ref.RecId.RecNo)}] = DupDbRec(mr->DbRec);
  return 0;
}

int CMemoryHmProg::DeleteRecord(PMemRec mr, int) {
  if (!mr || !mr->DbRec) return 307;
  TDref ref = mr->DbRec->Dref;
  auto it = Records.find({unsigned(ref.RecId.Dfile), unsigned(ref.RecId.RecNo)});
  if (it == Records.end()) return 337;
  FreeDbRec(it->second);
  Records.erase(it);
  return 0;
}

char* CMemoryHmProg::RecordText(const TDref* ref, int16_t) {
  if (!ref) return nullptr;
  CAutoMr mr;
  if (ReadRecord(&mr.Mr, ref) != 0) return nullptr;
  const uint8_t* mains = Dbase_RtMainFlds(_memrec_rt(&mr.Mr));
  if (!mains || !mains[0]) return nullptr;
  TFieldType t = FLD_TYPE(&mr.Mr, mains[0]);
  const char* text = static_cast<const char*>(IsRepeatedType(t) ? GetFldAddrR(&mr.Mr, mains[0], 0)
                                                                : GetFldAddr(&mr.Mr, mains[0]));
  if (!text || (FldTypeClass(t) != CSTR_FLD && FldTypeClass(t) != REP_CSTR_FLD)) return nullptr;
  return strdup(text);
}

int CMemoryHmProg::CreateKeyList(PMemRec mr, TKeyList* kl) {
  if (!kl) return 1;
  *kl = TKeyList();
  std::vector<std::pair<int16_t, std::string>> keys;
  if (int r = RecordIndexKeys(mr, &keys)) return r;
  auto& store = keyLists_[kl];
  store.first.clear();
  store.second.clear();
  for (const auto& k : keys) {
    if (k.second.size() > 254) continue;
    store.first.push_back(uint32_t(store.second.size()));
    uint8_t head[8] = {uint8_t(k.first & 0xFF), uint8_t(uint16_t(k.first) >> 8),
                       uint8_t(k.second.size() + 1), 0, 1, 0, 1, 0};
    store.second.insert(store.second.end(), head, head + 8);
    store.second.insert(store.second.end(), k.second.begin(), k.second.end());
    store.second.push_back(0);
  }
  kl->KeyNum = uint16_t(store.first.size());
  kl->KeyBegOffs = store.first.data();
  kl->Keys = store.second.data();
  kl->SumKey = kl->KeyNum;
  return 0;
}

void CMemoryHmProg::DelKeyList(TKeyList* kl) {
  if (!kl) return;
  keyLists_.erase(kl);
  *kl = TKeyList();
}

int CMemoryHmProg::FindByKeys(int count, const uint16_t* idx, const void* const* keys, int,
                              const int16_t*) {
  std::vector<std::pair<uint16_t, std::string>> s;
  for (int i = 0; i < count; i++) s.emplace_back(idx[i], static_cast<const char*>(keys[i]));
  Searches.push_back(s);
  if (NextHits.empty()) return 0;
  uint16_t th = nextTh_++;
  HitSets[th] = NextHits;
  return th;
}

const char* CMemoryHmProg::GetThFirst(uint16_t th, TDref* ref, char* key) {
  walk_[th] = 0;
  return GetThNext(th, ref, key, nullptr, nullptr);
}

const char* CMemoryHmProg::GetThNext(uint16_t th, TDref* ref, char* key, TDref*, char*) {
  auto it = HitSets.find(th);
  if (it == HitSets.end()) return nullptr;
  size_t& at = walk_[th];
  if (at >= it->second.size()) return nullptr;
  if (ref) *ref = it->second[at];
  at++;
  if (key) key[0] = 0;
  return key ? key : "";
}

int CMemoryHmProg::KillTh(uint16_t th) {
  HitSets.erase(th);
  walk_.erase(th);
  return 0;
}
