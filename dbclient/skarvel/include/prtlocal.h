// A record service for print jobs over records held in this process (IPrintRecordService,
// prtengine.h): tools/dev/skprint feeds it from a local database, tests from records they build.
//
// Answers are made as the server makes them and posted to the manager's queue as cmServiced:
// a record (form 511) as the record packet; a display text (form 2558, also for sub-records)
// as apReadRecStr and the text; a missing record as an error answer with INV_REC_NUM (50); a
// hit-set page as prtrecord.cpp describes it (256 entries a page, a page asked for after an entry
// starts with that entry, the last page flagged in Pos with IDX_BTM); a sort or a new hit set as
// apThNew.
//
// The display text of a record is the text of the first of its record type's main fields that
// it holds, unless a display function is set. A password field never appears in it.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "prtengine.h"

class CLocalPrintService : public IPrintRecordService {
 public:
  CLocalPrintService() = default;
  ~CLocalPrintService() override;

  // Takes a copy of the record (keyed by its own reference).
  void AddRecord(const TDbRec* rec);
  // A hit set of these references (the number chosen by the caller, 1152 and up).
  void AddHitSet(uint16_t number, const std::vector<TDref>& refs,
                 const std::vector<std::string>& keys = {});
  std::function<std::string(const TDbRec* rec)> DisplayText;  // own set; null: the main field

  // Requests seen, by kind (the service is used from one job thread at a time, but tests read
  // them from the program's thread: guarded).
  struct Counts {
    unsigned ReadRec = 0, RecStr = 0, ExpKeys = 0, Sort = 0, AliasRec = 0, ThNew = 0, ThKill = 0,
             ItemAdd = 0;
  };
  Counts Seen();

  uint16_t ReadRec(TManager* mgr, const TDref& ref, uint16_t forma, uint16_t lock) override;
  uint16_t GetExpKeys(TManager* mgr, uint16_t hitset, uint16_t before, uint16_t after,
                      const TDref* ref, const TDref* refkey, const char* key,
                      uint16_t flags) override;
  uint16_t ThSort(TManager* mgr, uint16_t hitset, uint16_t flags, const TDref& sort) override;
  uint16_t SendAliasRec(TManager* mgr, const TDbRec* rec, uint16_t forma) override;
  uint16_t ThNew(TManager* mgr, const TDref& ref, uint16_t flags) override;
  void ThKill(TManager* mgr, uint16_t hitset) override;
  uint16_t ThNewEmpty(TManager* mgr, uint16_t flags) override;
  uint16_t ThItemAdd(TManager* mgr, uint16_t hitset, const TDref& ref,
                     const std::string& text) override;
  // The references and key texts of a hit set (empty when there is none).
  std::vector<std::pair<TDref, std::string>> Items(uint16_t hitset);
  void Cancel(TManager* mgr, uint16_t id) override;

  // The body of a hit-set page answer (for tests that build their own pages).
  static std::string PageBody(const std::vector<TDref>& refs, const std::vector<std::string>& keys,
                              size_t start, size_t count, uint32_t total);
  // Posts a ready answer body as cmServiced with the given code; the request id.
  uint16_t PostAnswer(TManager* mgr, uint16_t code, const std::string& body);

 protected:
  std::string RecordText(const TDbRec* rec);
  uint16_t NextId();

  std::mutex Lock;
  std::map<TDref, PDbRec, TDrefLess> Records;
  struct HitSet {
    std::vector<TDref> Refs;
    std::vector<std::string> Keys;
  };
  std::map<uint16_t, HitSet> HitSets;
  uint16_t LastId = 0;
  uint16_t NextHitSet = 2000;
  Counts Count;
};

// ---- The program side of a print job, in this thread ---------------------------------------
// Plays what the program does with a job (the query driver does the same through the client
// runtime): answers cmmPrintStart with cmPrintFirst, takes each block and answers cmPrintNext,
// takes the record buffer's text at notifications 1 and 2 and echoes every notification, answers
// cmPrintWindow with cmPrintDone, and waits for the final message. The calling thread must be the
// client runtime's object-manager thread (its waits dispatch the runtime's messages).
struct TPrintEvent {
  uint32_t Command = 0;
  uintptr_t Param1 = 0, Param2 = 0, Param3 = 0;
  std::string Text;  // a block's codes, or the record buffer's text at notifications 1 and 2
};
struct TPrintRun {
  int Started = 0;     // the module's start function's result
  uint32_t Final = 0;  // cmPrintDone, cmPrintCancel or cmPrintError; 0 when none came in time
  std::vector<TPrintEvent> Events;
  std::string Text;  // blocks and record texts joined, own set
};
// answer(event, index): the command to answer with instead of the usual one (0: the usual one).
typedef std::function<uint32_t(const TPrintEvent& ev, size_t index)> TPrintAnswerFn;
// The job is handed over (its ProgramObject is set here). timeout_ms bounds each wait.
// take_record_text false: the record buffer is left to the page layout (printing by pages).
TPrintRun DrivePrintJob(TPrintJob* job, TPrintModuleStart start,
                        const TPrintAnswerFn& answer = nullptr, int timeout_ms = 60000,
                        bool take_record_text = true);
// Own-set text for reading: code 5 and NEW_LINE_CH as line feeds, 4 as form feed, UTF-8.
std::string PrintTextUtf8(const std::string& own);
