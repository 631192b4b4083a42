// The record filler of the MARC export: the field converters that the mapping tables name, the
// building of one MARC record from one database record (leader, control fields, classification
// and indicator rules, imprint normalisation, the copy filter, the export code page), the walk
// over the records that go out with an exported record, and the export driver.
//
// Own-set fixed texts used below are written as byte strings; every search in an own-set text
// walks it character by character, so a byte-3 pair is never cut or matched by its low byte.
//
// State: every exported record starts from a clean engine (BeginRecord); the filler itself keeps
// nothing between two PrepareExportRecord calls but its options.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "marcfill.h"

class CFillHun : public CMarcFillEngine {
 public:
  explicit CFillHun(IHmProg* prog);
  ~CFillHun() override;

  // Exports one record and the records that go out with it; always 0 (a record that cannot be
  // read exports nothing).
  int PrepareExportRecord(const TDref* ref);
  // Called for every record that goes out.
  virtual void RecordReady(PMemRec mr) = 0;
  // The MARC record of one database record; on success (0) out = its ISO 2709 form.
  // 301, 325, 326, or MARC_REFUSED_CODE when the writer refuses the record (LastWriterStatus
  // then holds the writer's reason, MARC_ERR_TOO_LONG or MARC_ERR_MALFORMED; else MARC_OK).
  int FillMarcRecord(std::string& out, PMemRec mr);
  int LastWriterStatus = 0;
  int FillRecord(PMemRec mr);
  // The class 0-13; sets AuthRec and the indicator rules; *linked = the count of linking fields.
  int Classify(PMemRec mr, int* linked);
  static void SetDates008(const std::string& own, std::string& f008);
  static void FixImprint(PMemRec mr);

  int Convert(const TMapEntry& e, std::string& work) override;
  bool FollowLink(int code) override;
  bool AcceptLinked(PMemRec mr) override;
  void LinkedRecordId(const TDref& ref, unsigned tag) override;
  std::string ExportCharset(const std::string& own) override;

  std::string Lang;    // 008/35-37 once a language converter found one (ASCII)
  std::string Out008;  // the 008 of the record being filled
  // Log lines (the driver's and the walks'); the caller decides where they go.
  std::function<void(const std::string&)> Log;

 private:
  int FillRecordHun(PMemRec mr, const std::string& f007, int* linked);
  int FillRecord21(PMemRec mr, const std::string& f007, int* linked);
  void ExportChildRecords(PMemRec mr, std::set<std::string>& seen);
  bool ReadOnce(const TDref& ref, PMemRec mr, std::set<std::string>& seen);
  void Note(const std::string& s) {
    if (Log) Log(s);
  }

  // Converter families.
  void TitleU(std::string& w, unsigned tag);
  void PersonalName(std::string& w, unsigned tag);
  void Qualifier(std::string& w, unsigned tag);
  void QuotedParts(std::string& w, unsigned tag);
  void Isbn(std::string& w, char which);
  void Note5xx(std::string& w, int which);
  void Class(std::string& w, bool to930, bool scheme);
  int TitleParts21(std::string& w);
  int TitleStatement21(std::string& w);
  void Thesis21(std::string& w);
  void Build773g(std::string& w, int fld);
  int Copies();
  void Split910(std::string& w);

  TMemRec Lib_{};  // the current library's record, read once per filler (copy filter)
  bool LibRead_ = false;
};

// A record that went out with an exported record but has no MARC text: its reference, the
// filler's code (MARC_REFUSED_CODE, 325 no field, 301, 326) and, for MARC_REFUSED_CODE, the
// writer's reason (MARC_ERR_TOO_LONG, MARC_ERR_MALFORMED).
struct TMarcSkipped {
  TDref ref;
  int code;
  int why;
};
// "record too large for ISO 2709", ... : the reason of a skipped record in words (ISO-8859-2).
std::string MarcSkippedReason(const TMarcSkipped& s);

// The filler of the export driver: keeps the ISO 2709 text of every record produced, in order,
// and every record that produced none.
class CClientFillHun : public CFillHun {
 public:
  explicit CClientFillHun(IHmProg* prog) : CFillHun(prog) {}
  void RecordReady(PMemRec mr) override;
  std::vector<std::string> Texts;
  std::vector<TMarcSkipped> Skipped;
};

// Whether records of a data file can be exported as HUNMARC (48, 49, 57, 58, 61, 96, 97, 102,
// 103, 106-110, 116, 117, 119, 120, 122, 123, 125, 127-136).
bool IsHunMarkDf(int df);

// Exports one record (and what goes out with it) as ISO 2709 texts into out. 0 done (possibly
// no text), 208 null reference, 301 no description loaded or a std::exception, else the
// filler's code or a varkona_exception's code. Messages go to log with the reference text.
// A record that went out without a text (the writer refused it) is still 0: it is logged and,
// when skipped is given, listed there, so that the caller can report it.
int ExportRecordHunMarc(std::vector<std::string>& out, IHmProg* client, const TDref* ref,
                        TCodePage cp, uint32_t options, bool (*pred)(int),
                        const std::function<void(const std::string&)>& log = nullptr,
                        std::vector<TMarcSkipped>* skipped = nullptr);
// The same, keeping only the first text.
int ExportRecordHunMarcText(std::string& out, IHmProg* client, const TDref* ref, TCodePage cp,
                            uint32_t options, bool (*pred)(int));
