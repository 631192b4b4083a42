// Program services in memory (see memprog.h).
#include "memprog.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "imperr.h"
#include "recordkeys.h"

// Keeps database records in a map keyed by data file and record number, so that code written for
// the program services can run without a database. Reads hand out duplicates and writes store
// duplicates, so the map owns its records and a caller may change or free its own. Printed text
// gathers in Console, key searches are noted in Searches and answered from the preset NextHits,
// and a nonzero FailWrites makes adding and modifying fail with that code.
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

// The pointer returned still belongs to the map and goes stale when the record is modified or
// deleted, so a caller duplicates it.
PDbRec CMemoryHmProg::Stored(const TDref& ref) const {
  auto it = Records.find({unsigned(ref.RecId.Dfile), unsigned(ref.RecId.RecNo)});
  return it == Records.end() ? nullptr : it->second;
}

int CMemoryHmProg::ReadRecord(PMemRec mr, const TDref* ref) {
  if (!mr || !ref) return 1;
  // The caller's record is released before the look-up, so a miss does not leave the previous
  // record in it.
  FreeMemRec(mr);
  PDbRec s = Stored(*ref);
  if (!s) return IMP_ERR_NOT_FOUND;
  SetMemRec(mr, DupDbRec(s));
  if (!mr->DbRec) return IMP_ERR_MEMORY;
  return 0;
}

int CMemoryHmProg::ModifyRecord(PMemRec mr) {
  if (FailWrites) return FailWrites;
  if (!mr || !mr->DbRec) return IMP_ERR_MODIFY;
  TDref ref = mr->DbRec->Dref;
  auto key = std::make_pair(unsigned(ref.RecId.Dfile), unsigned(ref.RecId.RecNo));
  auto it = Records.find(key);
  if (it == Records.end()) return IMP_ERR_NOT_FOUND;
  FreeDbRec(it->second);
  it->second = DupDbRec(mr->DbRec);
  return 0;
}

int CMemoryHmProg::AddRecord(PMemRec mr) {
  if (FailWrites) return FailWrites;
  if (!mr || !mr->DbRec) return IMP_ERR_WRITE;
  // A reference, not a copy: the number given here must reach the caller's record, and the stored
  // duplicate is taken after it is set.
  TDref& ref = mr->DbRec->Dref;
  ref.RecId.RecNo = NextRecNo++;
  ref.UniqNum = 1;
  Records[{unsigned(ref.RecId.Dfile), unsigned(ref.RecId.RecNo)}] = DupDbRec(mr->DbRec);
  return 0;
}

int CMemoryHmProg::DeleteRecord(PMemRec mr, int) {
  if (!mr || !mr->DbRec) return IMP_ERR_MODIFY;
  TDref ref = mr->DbRec->Dref;
  auto it = Records.find({unsigned(ref.RecId.Dfile), unsigned(ref.RecId.RecNo)});
  if (it == Records.end()) return IMP_ERR_NOT_FOUND;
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
  // The text lies inside mr, which is released on return, so a copy goes out and the caller frees
  // it.
  return strdup(text);
}

int CMemoryHmProg::CreateKeyList(PMemRec mr, TKeyList* kl) { return keyLists_.Create(mr, kl); }

void CMemoryHmProg::DelKeyList(TKeyList* kl) { keyLists_.Release(kl); }

int CMemoryHmProg::FindByKeys(int count, const uint16_t* idx, const void* const* keys, int,
                              const int16_t*) {
  std::vector<std::pair<uint16_t, std::string>> s;
  for (int i = 0; i < count; i++) s.emplace_back(idx[i], static_cast<const char*>(keys[i]));
  Searches.push_back(s);
  return Hits.Make(NextHits);
}

const char* CMemoryHmProg::GetThFirst(uint16_t th, TDref* ref, char* key) {
  return Hits.First(th, ref, key);
}

const char* CMemoryHmProg::GetThNext(uint16_t th, TDref* ref, char* key, TDref*, char*) {
  return Hits.Next(th, ref, key);
}

int CMemoryHmProg::KillTh(uint16_t th) { return Hits.Kill(th); }
