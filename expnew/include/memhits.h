// Hit sets and key lists of program services that keep them in the process (the importer's own
// database services and the services in memory of the developer tool and the tests): one table
// of result lists numbered from HM_FIRST_HITSET with a walk position each, and the key lists that
// CreateKeyList hands out, in the layout of hmprog.h's TKeyList.
//
// A set is a list of references in the order it was made; walking it with First/Next answers each
// entry once (the key buffer is left empty: these sets carry no keys). Numbers are not reused
// within a process run until 65535 sets were made.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hmprog.h"

class CMemHitSets {
 public:
  // A new set holding refs; 0 when refs is empty and empty sets are not asked for.
  uint16_t Make(std::vector<TDref> refs, bool allowEmpty = false);
  // Adds one entry (an entry already there is not added twice); false for an unknown set.
  bool Add(uint16_t th, const TDref& ref);
  // The first / next entry of the walk into *ref; null at the end or for an unknown set.
  const char* First(uint16_t th, TDref* ref, char* key);
  const char* Next(uint16_t th, TDref* ref, char* key);
  int Kill(uint16_t th);
  const std::vector<TDref>* Find(uint16_t th) const;
  bool Empty() const { return sets_.empty(); }
  size_t Size() const { return sets_.size(); }
  std::map<uint16_t, std::vector<TDref>>& Sets() { return sets_; }

 private:
  std::map<uint16_t, std::vector<TDref>> sets_;
  std::map<uint16_t, size_t> walk_;
  uint16_t next_ = HM_FIRST_HITSET;
};

class CKeyListStore {
 public:
  // The record's index keys (recordkeys.h) into *kl; keys over 254 bytes are left out. 0, or the
  // key builder's error.
  int Create(PMemRec mr, TKeyList* kl);
  void Release(TKeyList* kl);

 private:
  std::map<const TKeyList*, std::pair<std::vector<uint32_t>, std::vector<uint8_t>>> lists_;
};
