// Program services in memory (IHmProg without a database), for the developer tool and the tests:
// records are kept by reference in the object, errors and console and log lines are collected,
// index keys are built from the description, and searches answer the hit sets that a test
// prepared (each search's keys are kept for the test to look at).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hmprog.h"
#include "labrec.h"
#include "memhits.h"

class CMemoryHmProg : public CLocalHmProg {
 public:
  CMemoryHmProg();
  ~CMemoryHmProg() override;

  struct TError {
    unsigned Code;
    std::string Text;
    int32_t Line;
  };
  std::vector<TError> Errors;
  std::string Console;

  // The stored records: data file and record number -> a copy of the record buffer.
  std::map<std::pair<unsigned, unsigned>, PDbRec> Records;
  uint32_t NextRecNo = 1;
  int FailWrites = 0;  // nonzero: every add and change fails with this code

  // Searches: the keys of each FindByKeys call, and the hit set it answers.
  std::vector<std::vector<std::pair<uint16_t, std::string>>> Searches;
  std::vector<TDref> NextHits;  // the answer of the next search (empty: no hit set)
  CMemHitSets Hits;

  // The library identity.
  void SetLibrary(const TDref& lib) { LibDref = lib; }

  bool ReportError(unsigned code, const char* text, int32_t line) override {
    Errors.push_back(TError{code, text ? text : "", line});
    return false;
  }
  void LogPrintf(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  void Printf(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));

  int ReadRecord(PMemRec mr, const TDref* ref) override;
  int ModifyRecord(PMemRec mr) override;
  int DeleteRecord(PMemRec mr, int check) override;
  int AddRecord(PMemRec mr) override;
  // The own-set text of the record's first main field.
  char* RecordText(const TDref* ref, int16_t form) override;
  int CreateKeyList(PMemRec mr, TKeyList* kl) override;
  void DelKeyList(TKeyList* kl) override;
  int FindByKeys(int count, const uint16_t* idx, const void* const* keys, int filterCount,
                 const int16_t* filterDfs) override;
  const char* GetThFirst(uint16_t th, TDref* ref, char* key) override;
  const char* GetThNext(uint16_t th, TDref* ref, char* key, TDref* nextRef, char* nextKey) override;
  int KillTh(uint16_t th) override;

  PDbRec Stored(const TDref& ref) const;

 private:
  CKeyListStore keyLists_;
};
