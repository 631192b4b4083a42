// The MARC record in memory and its ISO 2709 form.
//
// A record is a 24-character leader and, per tag (ascending), the tag's occurrences in the order
// they were added.  An occurrence holds a text (the two indicators of a data field, or the whole
// data of a control field, tag below 10) and its subfields (code, text).  Texts are held in the
// record's code page (`codePage`, 6 when new); tags, indicators and subfield codes are ASCII.
//
// ISO 2709 record as ToIso2709 writes it (n occurrences, lengths in bytes as held):
//
//   offset 0          leader, 24 bytes: 0-4 record length, 12-16 base address of data
//   offset 24         directory, n entries of 12 bytes: tag (3 digits), field length (4 digits,
//                     the field and its terminator), offset from the base address (5 digits)
//   offset 24 + 12n   0x1E (end of the directory)
//   base address      each field: its text, then per subfield 0x1F, code, text; then 0x1E
//   last byte         0x1D
//
//   The record with one field 001 "123" (42 bytes, base address 37):
//     "00042nam  2200037   4500" "001" "0004" "00000" 1E "123" 1E 1D
//
// A field longer than 9 999 bytes, a record longer than 99 999 bytes, a tag above 999, or a text
// or subfield code holding one of the bytes 0x1D, 0x1E, 0x1F cannot be written without breaking
// the format: ToIso2709 refuses such a record (MARC_ERR_TOO_LONG, MARC_ERR_MALFORMED) and writes
// nothing.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "imperr.h"
#include "marcanalyser.h"
#include "qvcodepage.h"

// Why ToIso2709 refused a record; the export reports MARC_REFUSED_CODE for either.
enum : int {
  MARC_OK = 0,
  MARC_ERR_TOO_LONG = 1,   // a field over 9 999 bytes or a record over 99 999 bytes
  MARC_ERR_MALFORMED = 2,  // a tag above 999, or 0x1D, 0x1E or 0x1F in a text or code
};
enum : int { MARC_REFUSED_CODE = IMP_ERR_TOO_BIG };  // "record too large - skipped"

enum : unsigned { MARC_FLAVOUR_FORCE_21 = 21 };
enum : unsigned { MARC_MAX_FIELD_LEN = 9999, MARC_MAX_RECORD_LEN = 99999, MARC_MAX_TAG = 999 };

// The ISO 2709 structure: the separators, the directory entry and the leader positions (a
// position with a width is that many decimal digits).
enum : char {
  MARC_RECORD_TERMINATOR = 0x1D,
  MARC_FIELD_TERMINATOR = 0x1E,  // also ends the directory
  MARC_SUBFIELD_DELIMITER = 0x1F,
};
enum : unsigned {
  MARC_ENTRY_LEN = 12,  // tag, field length (terminator included), offset from the base address
  MARC_ENTRY_TAG_WIDTH = 3,
  MARC_ENTRY_LENGTH_WIDTH = 4,
  MARC_ENTRY_OFFSET_WIDTH = 5,
};
enum : unsigned {
  MARC_LEADER_LEN = 24,
  LDR_RECORD_LENGTH = 0,  // 5 digits
  LDR_STATUS = 5,
  LDR_TYPE = 6,
  LDR_BIB_LEVEL = 7,
  LDR_CODING = 9,              // 'a': UCS/UTF-8, blank: MARC-8
  LDR_INDICATOR_COUNT = 10,    // '2'
  LDR_SUBFIELD_CODE_LEN = 11,  // '2': the delimiter and a one-byte code
  LDR_BASE_ADDRESS = 12,       // 5 digits
  LDR_CATALOGUING_FORM = 18,
  LDR_LINKED = 19,
  LDR_ENTRY_MAP = 20,  // "45": the widths of the directory entry's length and offset
  MARC_LEADER_DIGITS = 5,
  MARC_INDICATOR_COUNT = 2,  // indicators of a data field (leader/10)
  MARC_FIRST_DATA_TAG = 10,  // tags below it are control fields: data without indicators
};

extern const char kMarcNewLeader[MARC_LEADER_LEN + 1];  // "00000nam  2200000   4500"

struct TMarcSubfield {
  char code;
  std::string text;
};

struct TMarcField {
  std::string text;  // indicators, or control data
  std::vector<TMarcSubfield> subfields;
  // Appends a subfield (code stored in lower case); its index.
  unsigned AddSubfield(char code, const std::string& text);
};

typedef std::vector<TMarcSubfield>::const_iterator TSubfieldIt;
// The n-th (from 0) subfield with the code in [first, last), or last.
TSubfieldIt FindNthSubfield(TSubfieldIt first, TSubfieldIt last, char code, unsigned n);
// The occurrence's first subfield with the code, or its end.
TSubfieldIt FirstSubfield(const TMarcField& field, char code);

struct THunMarcRecord {
  char leader[MARC_LEADER_LEN];
  std::map<unsigned, std::vector<TMarcField>> fields;
  THunMarcRecord();
  virtual ~THunMarcRecord() = default;
  THunMarcRecord(const THunMarcRecord&) = default;
  THunMarcRecord& operator=(const THunMarcRecord&) = default;
};

// The options and results of one analysis (and the copy the record keeps of the last ones).
struct TMarcAnalyseOptions {
  int parallelTitle = 0;           // out
  int codePage = kkAUTO;           // in/out: the code page believed, then the one in force
  int addedEntryKind = 0;          // out, 0-5
  std::vector<std::string> links;  // out: 001 and the host item's $w texts
  int noHost = 0;                  // out
  int kept[3] = {1, 0, 0};         // the caller's, not read
  int* statistics = nullptr;       // in: 53 counters or null
  int result = 0;                  // out: the class code
  int targetCodePage = 0;          // in: convert the texts into it afterwards (0: no)
  uint8_t flavourFlag = 0;
  uint32_t flavourArg = 0;
  uint8_t analyse = 1;  // 0: only take the options
};

// One display template entry and template (FormatFieldByTemplate / FormatRecordByTemplates).
struct TMarcTemplateEntry {
  char code;
  const char* prefix;
  const char* repPrefix;
  const char* suffix;
};
struct TMarcFieldTemplate {
  unsigned tag;
  const TMarcTemplateEntry* entries;
  int count;
};
struct TMarcRecordTemplate {
  TMarcFieldTemplate field;
  int code;  // a subfield code the first occurrence must have; negative: -code must be absent
  const char* linePrefix;
  const char* separator;
  const char* lineSuffix;
  const char* missing;
};

class CHunMarcRecord : public THunMarcRecord {
 public:
  TCodePage codePage = kkAUTO;
  int32_t ownRecord = 0;
  uint32_t flavour = 0;     // 0 undetermined, 1 HUNMARC, 2 MARC21
  uint32_t recordKind = 0;  // 0-3, set by the analysis
  // MARC-side record type (53 persons, 54 UDC, 48 books, ...; not a record type of the database
  // description); 255 = not determined.
  uint16_t marcType = 255;
  CMarcAnalyser analyser{this};
  TMarcAnalyseOptions options;

  CHunMarcRecord() = default;
  // A copy gets a fresh analyser bound to it; assignment leaves the target's analyser as it was.
  CHunMarcRecord(const CHunMarcRecord& o);
  CHunMarcRecord& operator=(const CHunMarcRecord& o);

  void Clear();
  std::vector<TMarcField>& FieldList(unsigned tag);
  // The tag's occurrences, or null (never creates an entry).
  const std::vector<TMarcField>* Find(unsigned tag) const;
  bool Has(unsigned tag, unsigned occurrence = 0, char code = 0, unsigned n = 0) const;
  bool LeaderIs(unsigned pos, char ch) const { return pos < MARC_LEADER_LEN && leader[pos] == ch; }
  uint16_t RecordType() const { return marcType; }
  bool HasHostLink() const;

  // ISO 2709 form into out; MARC_OK, or a refusal code with out left empty.
  int ToIso2709(std::string& out) const;
  // The same; an empty text when refused.
  std::string ToIso2709() const;
  void SortSubfields();
  std::string MarcRecordToText() const;
  std::string MarcFieldsToText(int form) const;
  std::string MarcRecordToTextAs(TCodePage cp) const;
  bool Recode(TCodePage cp);
  void CleanSubfieldPunctuation();

  void FormatFieldByTemplate(std::string& out, const TMarcFieldTemplate& t,
                             unsigned occurrence) const;
  void FormatRecordByTemplates(std::string& out, const TMarcRecordTemplate* t, int count) const;

  std::string GetControlNumber() const;
  std::string GetSubfieldWord040() const;
  std::string GetSubfieldWord020() const;
  std::string GetCatalogingSource() const;
  std::string GetHostItemTitle() const;
  std::string GetPublicationDate() const;
  std::string GetAuthorText() const;
  std::string GetTitleText(bool withSubtitle) const;
  unsigned CollectLinkIds(std::vector<std::string>& links, unsigned kind, unsigned mode,
                          unsigned flag) const;

  // Classification of a record read from outside.
  uint16_t DetermineRecordType() const;
  // 001 names a record of data file `dfile` in its exact text form: own record, message 17.
  void MarkOwnRecord(unsigned dfile);
  // The flavour (1 HUNMARC, 2 MARC21) and the type it implies; message 18.  arg 1-4 forces
  // HUNMARC; MARC_FLAVOUR_FORCE_21 forces MARC21 with the type unchanged.
  unsigned SelectMarcFlavour(unsigned type, unsigned flag, unsigned arg);
  // The analysis entry: acts only while the type is 255; returns the type.
  uint16_t Analyse(TMarcAnalyseOptions& opts);

  // The text of the first subfield `code` of the first occurrence of `tag`, or "".
  std::string Sub(unsigned tag, char code) const;
};
