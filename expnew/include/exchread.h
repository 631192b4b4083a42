// The exchange-file reader of the import engine: the header, the records and their field lines,
// and how a field value becomes a field of the record in memory.
//
// The file (CWI text; every line converted to ISO-8859-2 as it is read; line rules of
// ReadTextLine, impmemmap.h):
//
//   Varkona Csere file - Pelmaro 1995        signature (first 25 characters compared)
//   AbAzon:KONYVTAR-1                        header key lines (keys below)
//   Rekord:3+0+0
//   $c12                                     a record: '$' and its reference in the sender's base
//   CIM Egri csillagok                       field name (or number), one blank, the value
//    - regény                                continuation: appended to the last text value
//   SZERZOK $f7                              a reference: one lead character, then the reference
//
// Header keys: "!@#$" and "Legyen:" end the header (and are the first line the record reader
// sees), "Cel:" (M, B, T), "Kodkeszlet:" (CWI only), "Program:", "Kuldi:", "Keszult:" (255 bytes
// each), "Hivatkozott:" (I, N, X), "AbAzon:" (199 bytes), "Rekord:" (three counts), "Megjegyzes:"
// (the first five kept). Any other line ends the header as well.
//
// A "Cel:T" of the header turns records into deletions; it is honoured only when the descriptor
// itself names T (globally or in a section); otherwise it is refused with 319 before any record is
// read.
//
// Text values: the descriptor's "Elotte:" / "Utana:" texts are joined to the value, then every
// character is converted to the own character set; "\ddd" with three decimal digits 001-511 is that
// own-set code (256 and above: 0x03 and the code - 256); any other '\' is an ordinary character.
// A character that the own set cannot hold is error 346 for the record (the record is not stored).
// Byte-buffer values past IMP_VBUFF_MAX bytes are 351 for the record; header values past their
// room are errors of their key. Nothing is cut silently.
//
// The file's character set is the one its header names ("Kodkeszlet:" CWI, the default, or UTF-8).
// Before anything is read, every line is checked against it: a CWI file with a byte CWI does not
// use (above 0x7F and not one of its letters) or a valid UTF-8 multibyte sequence, and a UTF-8 file
// with a byte sequence that is not UTF-8, is refused whole with 346 and the line's number. A UTF-8
// line is read as the ISO-8859-2 text of the rules below: a letter that ISO-8859-2 lacks and the
// own set holds becomes its "\ddd" escape; a letter the own set cannot hold refuses the record
// (346).
//
// A file cut short is never taken for a whole one: a last line without its line end is a record
// cut inside a line (341 with its line; the record is not stored), and fewer records (those of
// data files that are not sub-record files) than the header's "Rekord:" counts add up to is 341
// at the end. A reference text that is met a second time in one file is 334 with its line (the
// later record is not stored); a field line without a blank and a reference value that is no
// reference are 320 with the line.
//
// Errors go to ReportError (the program services' numbered error line); LastErr keeps the last
// code reported.
#pragma once
#include <array>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hmprog.h"
#include "impconfig.h"
#include "impmemmap.h"
#include "labrec.h"

enum : unsigned {
  IMP_VBUFF_MAX = 24576,
  IMP_HDR_TEXT_MAX = 255,
  IMP_DBID_MAX = 199,
  IMP_HDR_COMMENTS = 5,
  IMP_REP_APPEND = 20000,       // repetition index that appends a value
  IMP_REP_APPEND_DREF = 65000,  // ... a reference
  IMP_REP_APPEND_SUB = 32000,   // ... a sub-record
  IMP_LIBRARY_DF = 40,          // a reference into it stands for the importing library
  IMP_DF_TABLE = 256,           // per-data-file counters
};

extern const char IMP_EXCHANGE_SIGNATURE[];  // its first 25 characters start the file

class CExchangeReader : public CImpConfig {
 public:
  explicit CExchangeReader(IHmProg* prog);
  ~CExchangeReader() override;

  void ReportError(uint32_t code, const char* text, uint32_t line) override;

  // The exchange file: mapped by OpenExchange (false: the file cannot be opened), or any text in
  // memory given by SetExchangeText (kept by the caller while it is read).
  bool OpenExchange(const char* path);
  void SetExchangeText(const char* data, size_t len, const char* name);

  // 0, -1 (not an exchange file: 323) or the error code of the header.
  int CheckExchangeHeader();
  int ParseExchangeHeaderLine();
  // 1 when a record was read that is to be processed (mr holds it), 0 when the record was
  // skipped or there is none; AtEnd tells the two apart.
  int ReadExchangeRecord(PMemRec mr);
  bool AtEnd() const { return !haveLine_; }
  bool InputEmpty() const { return cur_.Len == 0; }
  int StartRecord(PMemRec mr);
  void SetFieldFromText(PMemRec mr, const std::string& value);
  void AppendContinuation(PMemRec mr, const std::string& text);
  // The own-set form of an ISO-8859-2 text (escapes as above); false when a character cannot be
  // held by the own set.
  static bool DecodeText(const std::string& iso, std::string* own);
  // The value with the descriptor's texts before and after it (ISO-8859-2).
  std::string BuildFieldText(int rt, int fld, const std::string& value) const;

  // The incoming reference text of a reference field, resolved to a record of this database.
  // The default keeps the reference as it came (the matching of the import replaces it).
  virtual bool ResolveReference(const std::string& refText, TDref* out);

  // Waiting sub-records: records of sub-record data files, kept until their parent names them.
  // Park takes the handle's record; Take gives it back (the caller frees it), or false.
  void ParkSubRecord(PMemRec mr);
  bool TakeWaitingSubRecord(const std::string& refText, PMemRec out);
  size_t WaitingCount() const { return waiting_.size(); }
  // Calls fn with each waiting sub-record (which fn may change in place).
  void ForEachWaiting(const std::function<void(PMemRec)>& fn) {
    for (auto& w : waiting_) fn(&w.Rec);
  }
  void PrintWaitingSubRecords();

  static bool IsSubRecordDataFile(int df);
  // Whether the descriptor imports records of the data file (a section for it or its record type).
  bool ImportsDataFile(int df) const;
  // The source marker of a reference text: the sending identifier joined with it, own set.
  std::string SourceMarker(const std::string& refText) const;

  IHmProg* Prog;
  std::string InputName;
  uint32_t LastErr = 0;
  bool SpecialProcessing = false;  // the records come from this very database
  bool TestMode = false;

  // Header values.
  std::string HdrProgram, HdrKuldi, HdrKeszult;
  std::vector<std::string> HdrComments;
  unsigned long HdrCounts[3] = {0, 0, 0};
  char HdrCel = 0;

  // Per record. RecordLine: the line of the record's '$' (errors found once the record has been
  // read name it).
  std::string RecordNote;
  uint32_t RecordLine = 0;
  TDref IncomingRef = {};
  std::string IncomingRefText;

  // Counters.
  uint32_t SkippedTotal = 0;
  std::array<uint32_t, IMP_DF_TABLE> SkippedDf{};
  std::array<uint32_t, IMP_DF_TABLE> DroppedRefs{};
  uint32_t UndefinedSubs = 0;
  uint32_t FailedRecords = 0;
  uint32_t MainRecordsRead = 0;  // '$' records of data files that are not sub-record files
  bool Utf8Input = false;        // the header names UTF-8

  // 0, or 341 after reporting it: the records read fall short of the header's counts.
  int CheckRecordCount();
  // The header's character set and every line's bytes against it (above); 0 or the error.
  int CheckInputBytes();

 private:
  bool NextLine();
  void FieldLine(PMemRec mr, bool skipping);
  void FailRecord(unsigned code, const std::string& text);
  int FieldByText(PMemRec mr, const std::string& name) const;

  struct TWaiting {
    std::string Marker;
    TMemRec Rec;
  };
  std::list<TWaiting> waiting_;
  CMemMap map_;
  MapCursor cur_;
  uint32_t exLine_ = 0;  // lines of the exchange file read so far
  bool haveLine_ = false;
  bool lastLineCut_ = false;  // the current line is the file's last and has no line end
  bool lineUnheld_ = false;   // the current (UTF-8) line holds a letter the own set cannot hold
  // The references read (StartRecord: its numbers and a series member's mark) -> their '$' lines.
  std::map<std::pair<uint64_t, std::string>, uint32_t> seenRefs_;
  bool skipping_ = false;
  int curFld_ = -1;
  // FieldByText's answers by record type and name (the type's two bytes, then the name), for the
  // description and the general field names they were found with.
  mutable std::unordered_map<std::string, int> fieldNos_;
  mutable const void* fieldNosDesc_ = nullptr;
  mutable const void* fieldNosGen_ = nullptr;
  mutable uint32_t fieldNosGenOff_ = 0;
};
