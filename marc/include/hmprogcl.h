// The program services over the client connection: every operation is a request to dorvik
// through the client's request calls (clreply.h), made on the calling thread (the worker). The
// MARC export reads records through it; the other operations serve the shared conversion code.
//
// Construction takes the connection object (a manager), or null to make one of its own (no
// thread of its own; released with the object or by CloseConnection). The library identity
// comes from the library context the calling thread sees: the library record's reference, the
// global-data reference (field 18, else the first record of index 47 in data file 34, else the
// null reference with its flag set) and the two identity texts. The texts are kept once per
// process: loaded from a central library record at every construction when the context has one,
// otherwise fetched once (the first library record of data file 40) and reused.
//
// Requests that fail give the failure values of IHmProg; on a throwing thread the client's
// exceptions reach the caller (SetThLife and GetIndexRefCount catch theirs).
#pragma once
#include <cstdint>
#include <vector>

#include "hmprog.h"

struct TManager;
struct Packet;

class CClientHmProg : public CHmProg {
 public:
  explicit CClientHmProg(TManager* client = nullptr);
  ~CClientHmProg() override;
  CClientHmProg(const CClientHmProg&) = delete;
  CClientHmProg& operator=(const CClientHmProg&) = delete;

  int ReadRecord(PMemRec mr, const TDref* ref) override;
  bool ConfirmStart(bool) override { return true; }
  void SetStopFlag(bool) override {}
  bool GetStopFlag() override { return false; }
  bool CheckBreak() override { return false; }
  uint32_t* RecordCounter() override { return &clock_.RecordCounter; }
  uint32_t* ErrorCounter() override { return &clock_.ErrorCounter; }
  char* RecordText(const TDref* ref, int16_t form) override;
  const char* DateText(bool) override { return ""; }
  int FindKey(int16_t index, TDref* out, const char* key) override;
  int ModifyRecord(PMemRec mr) override;
  int DeleteRecord(PMemRec mr, int check) override;
  int AddRecord(PMemRec mr) override;
  uint16_t NewTh(uint16_t formList, bool sort, uint16_t user) override;
  const char* GetThFirst(uint16_t th, TDref* ref, char* key) override;
  const char* GetThNext(uint16_t th, TDref* ref, char* key, TDref* nextRef, char* nextKey) override;
  int FindByKeys(int count, const uint16_t* idx, const void* const* keys, int filterCount,
                 const int16_t* filterDfs) override;
  int FindByRefs(int count, const uint16_t* idx, const TDref* const* refs, int filterCount,
                 const int16_t* filterDfs) override;
  int KillTh(uint16_t th) override;
  int DataFilePath(std::string&) override { return 1; }
  void LogPrintf(const char*, ...) override {}
  void Progress(uint32_t, uint32_t, uint32_t) override { clock_.Tick(); }
  void Printf(const char*, ...) override {}
  bool ReportError(unsigned, const char*, int32_t) override { return false; }
  std::string ProgressText() override { return clock_.Text(); }
  int CreateKeyList(PMemRec mr, TKeyList* kl) override;
  void DelKeyList(TKeyList* kl) override;
  void CloseConnection() override;
  int SetThLife(uint16_t th, bool keep) override;
  int32_t GetIndexRefCount(uint16_t idx) override;
  void* GetClient() override { return client_; }

  // Forgets the process-wide identity texts (tests).
  static void ResetLibraryTexts();

 private:
  void LoadIdentity();
  void ReleaseKeyList();

  TManager* client_ = nullptr;
  bool owns_ = false;
  TProgressClock clock_;
  CClientHmPages pages_;
  Packet* keyList_ = nullptr;      // the answer behind the current key list
  std::vector<uint32_t> keyOffs_;  // its key offsets, aligned
};
