// The importer program: its command line, the program services over the database it opens itself
// (CLocalImportProg), the program object (COstrana: the engine and the matching of incoming
// records) and the import run.
//
//   ostrana infile [/Cfile] [/Ppath] [/Dpath] [/Jpath] [/Lname] [/Nmax] [/S] [/Aigen] [/teszt]
//           [/nojournal] [/check] [/c:852|iso2|cwi|utf8|ansel]
//
// Exit status: the error level of the batch frame (0 success; 1 for codes above 255; 255 usage
// errors or a bad exchange header; 2 descriptor missing; 208 input refused). A run that printed any
// numbered error line ends with 352 (error level 1), even though the rest was imported.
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
#include "memhits.h"

// The options of the command line.
enum : unsigned { IMP_SET_ASIDE = 4000 };

// Records per file-cache transaction when "/tranz:N" is not given.
constexpr unsigned kDefaultTranz = 128;

struct TImportOptions {
  char* LogNameOpt = nullptr;
  char* DescNameOpt = nullptr;
  char* MaxPgsOpt = nullptr;  // "/maxpgs:N": index page cache pages (0 or absent: the default)
  char* TranzOpt =
      nullptr;  // "/tranz:N": records per file-cache transaction (0 or absent: the default)
  uint16_t AutoConfirm = 0;
  uint16_t TestMode = 0;
  uint16_t JournalFlag = 1;  // the "nojournal" row clears it
  uint16_t Help = 0;
  uint16_t CodePage = 0;
  uint16_t Check = 0;
  std::string InputName = "qv_csere.qcs";  // as text (ISO-8859-2), for the console and the log
  std::string InputPath;  // the name as typed, for the file system (empty: InputName)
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
  // A stop asked at the prompt, or by SIGTERM, becomes the stop flag that the record loop reads.
  bool CheckBreak() override {
    if (BatchCheckBreak() == 0) return false;
    StopFlag = 1;
    return true;
  }
  uint32_t* RecordCounter() override { return &RecordCount; }
  uint32_t* ErrorCounter() override { return &ErrorCount; }
  char* RecordText(const TDref* ref, int16_t form) override;
  const char* DateText(bool withTime) override;
  int FindKey(int16_t index, TDref* out, const char* key) override;
  int ModifyRecord(PMemRec mr) override;
  int DeleteRecord(PMemRec mr, int check) override;
  int AddRecord(PMemRec mr) override;
  // Adds or changes the record in the files, through the write conversion of a shared database.
  int WriteConverted(PMemRec mr, bool add);
  // A new empty hit set kept here.
  uint16_t NewTh(uint16_t, bool, uint16_t) override { return Hits.Make({}, true); }
  // Key searches: the records of the filter's data file that hold every asked key. Through the
  // index sets (the server's key search) when the database has them; otherwise over the stored
  // records, their keys normalised as the engine normalises them. The result is a hit set kept
  // here.
  int FindByKeys(int count, const uint16_t* idx, const void* const* keys, int filterCount,
                 const int16_t* filterDfs) override;
  const char* GetThFirst(uint16_t th, TDref* ref, char* key) override;
  const char* GetThNext(uint16_t th, TDref* ref, char* key, TDref*, char*) override;
  // Searches in hit sets kept here: the entries of set idx[0] whose pair (see AddPair) holds the
  // reference, limited to the filter's data file.
  int FindByRefs(int count, const uint16_t* idx, const TDref* const* refs, int filterCount,
                 const int16_t* filterDfs) override;
  int KillTh(uint16_t th) override;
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
  // A hit set kept here: its size; an index: the count of its head; -1 when neither opens.
  int32_t GetIndexRefCount(uint16_t idx) override;
  void* GetClient() override { return nullptr; }

  // The hit sets of this run, and the pairs of references a set may carry (entry -> linked
  // reference; the run's reference set of dropped references).
  CMemHitSets Hits;
  std::multimap<uint16_t, std::pair<TDref, TDref>> Pairs;
  void AddPair(uint16_t th, const TDref& entry, const TDref& linked);
  // The records whose import or external identifier begins with the own-set text: a hit set, or
  // 0 when there is none.
  int FindIdentifierPrefix(const std::string& prefix);

  // The identifiers of the stored records (own-set text -> reference), kept only when the
  // database has no index sets (with them, index 45 answers).
  std::multimap<std::string, TDref> Identifiers;
  int LoadIdentifiers();
  void NoteIdentifiers(PMemRec mr);
  void ForgetIdentifiers(const TDref& ref);

 private:
  std::string date_;
  CKeyListStore keyLists_;
};

class COstrana : public CAllVesz {
 public:
  COstrana(CLocalImportProg* prog, uint32_t maxRecords, bool sameDb);
  ~COstrana() override;

  int RunImport(const char* desc, size_t len, const std::string& descPath,
                const std::string& logName, bool autoConfirm);
  // path: the input's name as text; openPath, when not empty, its name in the file system.
  int OpenExchangeInput(const std::string& path, const std::string& historyName,
                        const std::string& openPath = std::string());
  int ImportNextRecord();
  void ImportRecord(PMemRec mr);
  int FindExistingRecord(PMemRec mr);
  int FindSameRec(PMemRec mr, const uint8_t* key, unsigned split, char kind, int keyNo);
  // The count of changed fields (0x1000 set when the identity was added); -1 a bad record;
  // IMP_MERGE_TOO_BIG when the merged record does not fit (it is then not written).
  enum { IMP_MERGE_TOO_BIG = -2 };
  int CompareAndPrepare(PMemRec mr);
  // 342 for the record being imported: it is skipped whole and counted as failed.
  void RefuseTooBig();
  // Deletes the record this source names, or only removes the source's identity when the record
  // has others; series: a member older than the incoming one.
  void DeleteImported(PMemRec rec, bool series = false);
  // Candidates of an identification key whose first field is a reference with a back reference:
  // the records the referenced record lists in its back field, or (fromRunSet) the records whose
  // reference to it this run dropped. A hit set, or 0.
  int CandidatesByBackRef(PMemRec mr, const uint8_t* key, bool fromRunSet);
  void FillLibraryFields(PMemRec mr);
  // A stored record (its reference is this database's) loses the links that name itself.
  void RemoveSelfReferences(PMemRec rec);
  // Series: a source marker with '"' and a number n names the n-th member of the series named by
  // the text before the '"'. SeriesSearch keeps the stored members of mr's record type (without
  // the record found by identifier) in the series set; PurgeOlderSeries deletes the members
  // numbered below n.
  int SeriesSearch(const TDref* found, PMemRec mr);
  void PurgeOlderSeries();
  void MergePlaceholder(PMemRec found, PMemRec placeholder);
  bool IsOwnPlaceholder(PMemRec rec);
  int MarkImportId();
  // Records set aside: a record whose identification needs a record that does not exist yet
  // waits in a table of IMP_SET_ASIDE entries until that record is written.
  void SetAsideRecord(PMemRec mr);
  bool SetAsidePending() const;
  void RetrySetAside(PMemRec written);
  void ReimportSetAside(PMemRec mr, const std::string& note, const TDref& ref);
  void ReleaseOldReference(PMemRec in, unsigned fld) override;
  // Marks in the record ref that this record's reference in the field of entry was dropped (when
  // the record keeps the entry's back field).
  int MarkDroppedReference(const TBackRefDesc& entry, const TDref& ref);
  bool RestoreMarkedReference(PMemRec cand);
  bool IsFieldOf(PMemRec rec, unsigned fld) const;
  // The field occurs in one of the identification keys of the current record's section.
  bool IsIdentificationField(unsigned fld) const;
  // "fields/equal,NAME[#0]...": the log's summary of a key comparison.
  std::string KeySummary(const uint8_t* key, const uint8_t* results) const;
  const char* FieldName(unsigned fld) const;
  void ReplaceWaitingReferences(const TDref* oldRef, const TDref* newRef);
  bool ResolveReference(const std::string& refText, TDref* out) override;
  // A record of data file df that holds the key text in the index (the first holder that FindKey
  // answers can be a record of another kind: one that carries an identifier as an external one,
  // or a note with the new-record mark).
  bool FindKeyIn(uint16_t index, const std::string& text, int df, TDref* out);
  int CanStopNow() override;
  void PrintRunHeader(const std::string& descPath);
  void PrintImportSummary();
  // The progress line: records read, of the header's total when it gives one, the time and the
  // rate, and the time left.
  std::string ProgressLine(uint32_t centis) const;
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
  long Reconciled = 0, SetAsideLost = 0;
  std::vector<std::unique_ptr<CAutoMr>> SetAside =
      std::vector<std::unique_ptr<CAutoMr>>(IMP_SET_ASIDE);
  size_t SetAsideHeld = 0;  // slots of SetAside in use (every record asks whether any is)
  bool SetAsideFlag = false;
  std::string ParkingNote;    // ISO-8859-2, "//%03u//%s"
  std::string RecordSrcText;  // the reference text of the record being imported
  uint16_t RunSet = 0, SeriesSet = 0;
  int SeqLimit = 0;
  int KeptPlaceholderCount = 0;
  std::array<long, IMP_DF_TABLE> DfNew{}, DfModified{}, DfUnchanged{}, DfRefsCreated{}, DfEmpty{},
      DfReconciled{};

  // Placeholders this run made, with the reference text and the line that named them: one still
  // empty at the end names a record the file never brought (337 with that line).
  struct TPlaceholderNote {
    TDref Ref;
    std::string RefText;
    uint32_t Line;
  };
  std::vector<TPlaceholderNote> PlaceholderNotes;
  void ReportUnfilledPlaceholders();

 private:
  int Placeholder(const std::string& marker, int df, TDref* out);
};

// The whole program: the exit status.
int ImportMain(int argc, char** argv);
