// The importer program: its command line, the program services over the database it opens itself
// (CLocalImportProg), the program object (COstrana: the engine and the matching of incoming
// records) and the import run.
//
//   ostrana infile [/Cfile] [/Ppath] [/Dpath] [/Jpath] [/Lname] [/Nmax] [/S] [/Aigen] [/teszt]
//           [/nojournal] [/check] [/c:852|iso2|cwi|utf8|ansel]
//
// Exit status: the error level of the batch frame (0 success; 1 for codes above 255; 255 usage
// errors or a bad exchange header; 2 descriptor missing; 208 input refused).
//
// Run: arguments -> pid file -> log -> file checks -> database open (open mark, journal) ->
// LOGIN item -> descriptor -> exchange header -> run header -> confirmation -> records -> summary
// -> history line -> LOGOUT item -> database close. A descriptor or header that is refused ends the
// run before any record is written, with its numbered error line and a non-zero exit.
//
// Identification of existing records: the import identifier (field 13) and the external
// identifiers (field 5) of every stored record are gathered when the run begins and kept up to
// date with every record the run writes (the importer holds the database alone, so nothing else
// changes them).
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "allvesz.h"
#include "batchrt.h"
#include "hmprog.h"

// The options of the command line.
struct TImportOptions {
  char* LogNameOpt = nullptr;
  char* DescNameOpt = nullptr;
  uint16_t AutoConfirm = 0;
  uint16_t TestMode = 0;
  uint16_t JournalOff = 1;  // the "nojournal" row clears it
  uint16_t Help = 0;
  uint16_t CodePage = 0;
  uint16_t Check = 0;
  std::string InputName = "qv_csere.qcs";
  uint32_t MaxRecords = 99999999;
  bool SameDatabase = false;
  std::string DescPath;  // as the file checks found it
};
extern TImportOptions ImportOpts;

// The program services over the local database (bodies over the batch frame and the local record
// procedures).
class CLocalImportProg : public CHmProg {
 public:
  CLocalImportProg();
  void LoadIdentity();

  int ReadRecord(PMemRec mr, const TDref* ref) override;
  bool ConfirmStart(bool noAsk) override;
  void SetStopFlag(bool stop) override { StopFlag = stop ? 1 : 0; }
  bool GetStopFlag() override { return StopFlag != 0; }
  bool CheckBreak() override { return BatchCheckBreak() != 0; }
  uint32_t* RecordCounter() override { return &RecordCount; }
  uint32_t* ErrorCounter() override { return &ErrorCount; }
  char* RecordText(const TDref* ref, int16_t form) override;
  const char* DateText(bool withTime) override;
  int FindKey(int16_t index, TDref* out, const char* key) override;
  int ModifyRecord(PMemRec mr) override;
  int DeleteRecord(PMemRec mr, int check) override;
  int AddRecord(PMemRec mr) override;
  uint16_t NewTh(uint16_t, bool, uint16_t) override { return 0; }
  const char* GetThFirst(uint16_t, TDref*, char*) override { return nullptr; }
  const char* GetThNext(uint16_t, TDref*, char*, TDref*, char*) override { return nullptr; }
  int FindByKeys(int, const uint16_t*, const void* const*, int, const int16_t*) override { return 0; }
  int FindByRefs(int, const uint16_t*, const TDref* const*, int, const int16_t*) override { return 0; }
  int KillTh(uint16_t) override { return 0; }
  int DataFilePath(std::string& name) override;
  void LogPrintf(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  void Progress(uint32_t, uint32_t, uint32_t) override {}
  void Printf(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  bool ReportError(unsigned code, const char* text, int32_t line) override {
    return BatchReportError(int(code), text, line);
  }
  std::string ProgressText() override { return BatchProgressText(); }
  int CreateKeyList(PMemRec mr, TKeyList* kl) override;
  void DelKeyList(TKeyList* kl) override;
  void CloseConnection() override {}
  int SetThLife(uint16_t, bool) override { return 0; }
  int32_t GetIndexRefCount(uint16_t) override { return -1; }
  void* GetClient() override { return nullptr; }

  // The identifiers of the stored records: own-set text -> reference.
  std::multimap<std::string, TDref> Identifiers;
  int LoadIdentifiers();
  void NoteIdentifiers(PMemRec mr);
  void ForgetIdentifiers(const TDref& ref);

 private:
  std::string date_;
  std::map<const TKeyList*, std::pair<std::vector<uint32_t>, std::vector<uint8_t>>> keyLists_;
};

class COstrana : public CAllVesz {
 public:
  COstrana(CLocalImportProg* prog, uint32_t maxRecords, bool sameDb);
  ~COstrana() override;

  int RunImport(const char* desc, size_t len, const std::string& descPath, const std::string& logName,
                bool autoConfirm);
  int OpenExchangeInput(const std::string& path, const std::string& historyName);
  int ImportNextRecord();
  void ImportRecord(PMemRec mr);
  int FindExistingRecord(PMemRec mr);
  int CompareAndPrepare(PMemRec mr);
  void DeleteImported(PMemRec rec);
  bool ResolveReference(const std::string& refText, TDref* out) override;
  int CanStopNow() override;
  void PrintRunHeader(const std::string& descPath);
  void PrintImportSummary();
  void WriteHistoryEntry();

  CLocalImportProg* Local;
  bool SameDb;
  bool TargetWasPlaceholder = false;
  std::string RunDate;
  std::string HistoryName;
  FILE* History = nullptr;
  std::string ImportMark;  // own set

  // Counters.
  long WriteErrors = 0, Unresolved = 0, NewRecs = 0, EmptyPlaceholders = 0, Modified = 0;
  long Skipped = 0, Unchanged = 0, Deleted = 0, ChangedInsteadOfDeleted = 0, NotDeletable = 0;
  long Reconciled = 0;
  std::array<long, IMP_DF_TABLE> DfNew{}, DfModified{}, DfUnchanged{}, DfRefsCreated{}, DfEmpty{};

 private:
  int Placeholder(const std::string& marker, int df, TDref* out);
};

// The whole program: the exit status.
int ImportMain(int argc, char** argv);
