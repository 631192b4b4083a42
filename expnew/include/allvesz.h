// The import engine: the descriptor and the exchange-file reader (CExchangeReader) with the
// rules that turn an incoming record and the record already in the database (TargetRec) into the
// record that is written back, the comparisons the matching uses to find that record, the key
// searches, the writing through the program services, and the references of placeholder records
// made in this run.
//
// Every search and write goes through Prog (IHmProg): the importer's local database services, or
// services in memory in tests and tools.
//
// Field rules (ApplyFieldRule) by action: 5 take over, 6 take over when the incoming record has the
// field, 7 fill when the existing record lacks it, 8 merge repetitions, 9 / 0 nothing. Fields 13, 3
// and 15 are never taken (except onto a placeholder of this run, takeAll); field 5 is always
// merged. A back-reference field that the record upkeep keeps (the references of the records that
// refer to this one) is never removed by a take-over: incoming values are merged into a repeated
// one and replace a single one only when the incoming record has it. A second import of the same
// file thus changes nothing.
//
// NumberKeyEqual: a value without digits equals any value of the same kind (a missing number does
// not forbid a match; the other comparisons decide).
#pragma once
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "exchread.h"
#include "labrec.h"

enum : unsigned {
  IMP_KEYS_WALKED = 100,  // keys of a record looked at for a search
  IMP_IDX_TITLE = 48,
  IMP_IDX_ISBN = 62,
  IMP_DF_KOZTAURUSZ = 100,
  IMP_RT_DOKUMENTUM = 53,
  IMP_FLD_ISBN = 65,
  IMP_FLD_YEAR = 59,
  IMP_SIMILAR_LOGGED = 5,
  IMP_REP_MERGE = 22222,
};

struct TSimilarRec {
  TDref Ref;
  uint8_t Flag;
};

class CAllVesz : public CExchangeReader {
 public:
  CAllVesz(IHmProg* prog, uint32_t maxRecords);
  ~CAllVesz() override;

  // Nonzero ends the record loop: the record limit is reached, or a stop was asked and CanStopNow.
  int NextRecordAllowed();
  virtual int CanStopNow() { return 1; }
  virtual void ReleaseOldReference(PMemRec, unsigned) {}
  virtual int ChooseSimilar(const std::vector<TSimilarRec>&) { return 0; }

  void SetRecordContext(const std::string& srcText, int df);
  std::string SrcMarkerText();
  bool HasSection(int df) const { return ImportsDataFile(df); }
  uint8_t ActionOf(unsigned fld) const;

  void DropFields(PMemRec in);
  int ApplyFieldRule(PMemRec in, unsigned fld, bool takeAll);
  int TakeOverField(PMemRec in, TFieldType type, unsigned fld, bool noExclusion);
  int MergeRepetitions(PMemRec in, TFieldType type, unsigned fld, bool noExclusion);
  int ExclusiveAllows(PMemRec in, unsigned fld);

  // results: one byte per compared field (IMP_NUMBERS bytes).
  bool CompareRecords(PMemRec in, PMemRec ex, const uint8_t* key, uint8_t* results, int* score);
  int CompareField(PMemRec in, PMemRec ex, unsigned fld, int* outcome);
  bool FindEqualSubRecord(PMemRec rec, unsigned fld, PMemRec sub);
  bool SpecEqual(const char* t1, const char* t2, unsigned fld, bool guard);
  bool LinkedRecordsEqual(const TDref* r1, const TDref* r2, unsigned fld);
  bool RefFieldsEqual(PMemRec r1, PMemRec r2, unsigned fld);
  static bool NumberKeyEqual(const char* t1, const char* t2, unsigned fld);

  // Key searches. Keys are {index number, own-set text}.
  typedef std::vector<std::pair<int16_t, std::string>> TKeys;
  static bool NormaliseIsbnKey(int16_t idx, std::string* text);
  static void NormaliseKeyList(TKeys* keys);
  // The keys that FindByFieldKeys searches with (-1: no key could be built).
  int BuildFieldKeys(PMemRec in, const uint8_t* fields, bool keepLongest, TKeys* keys);
  int FindByFieldKeys(PMemRec in, const uint8_t* fields, bool keepLongest);
  int ListSimilarRecords(PMemRec in, const uint8_t* fields, char letter, int n);
  bool KeepListedFields(PMemRec rec, const uint8_t* fields);
  const uint8_t* IdKeyOf(int df, int n) const;

  // Writing and placeholder references.
  int WriteImportedRecord(PMemRec rec, bool modify, bool report, int context);
  int MarkNewRecord(const TDref* ref);
  int MarkRecordWithText(const TDref* ref, const std::string& text);
  void AddNewRef(const TDref* ref);
  void RemoveNewRef(const TDref* ref);
  bool IsNewRef(const TDref* ref) const;
  void ReplaceReferences(PMemRec rec, const TDref* oldRef, const TDref* newRef);
  void MarkReferencedNewRecords(PMemRec rec) { ReplaceReferences(rec, nullptr, nullptr); }
  void ProcessBackReferences(PMemRec rec);

  // A change of TargetRec that did not fit (the record layer answered 0): the merged record is
  // incomplete and must not be written. Cleared by the caller before a merge.
  bool TargetFull = false;
  int Room(int stored) {
    if (!stored) TargetFull = true;
    return stored;
  }

  uint32_t MaxRecords;
  TMemRec TargetRecMem;
  PMemRec TargetRec = &TargetRecMem;
  int SpecEqTable = 8;
  std::vector<TDref> NewRefs;  // grows as needed: no placeholder is forgotten
  std::string CurRefText;      // own set

 private:
  void Walk(PMemRec rec, const TDref* oldRef, const TDref* newRef, int depth);
};
