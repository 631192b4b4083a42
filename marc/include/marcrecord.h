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

#include "qvcodepage.h"

// Why ToIso2709 refused a record; the export reports MARC_REFUSED_CODE for either.
enum : int {
  MARC_OK = 0,
  MARC_ERR_TOO_LONG = 1,    // a field over 9 999 bytes or a record over 99 999 bytes
  MARC_ERR_MALFORMED = 2,   // a tag above 999, or 0x1D, 0x1E or 0x1F in a text or code
};
enum : int { MARC_REFUSED_CODE = 342 };  // "record too large - skipped"

enum : unsigned { MARC_MAX_FIELD_LEN = 9999, MARC_MAX_RECORD_LEN = 99999 };

extern const char kMarcNewLeader[25];  // "00000nam  2200000   4500"

struct TMarcSubfield {
  char code;
  std::string text;
};

struct TMarcField {
  std::string text;                     // indicators, or control data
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
  char leader[24];
  std::map<unsigned, std::vector<TMarcField>> fields;
  THunMarcRecord();
  virtual ~THunMarcRecord() = default;
  THunMarcRecord(const THunMarcRecord&) = default;
  THunMarcRecord& operator=(const THunMarcRecord&) = default;
};

// The analysis options last given to a record (the analyser reads them).
struct TMarcAnalyseOptions {
  uint32_t parallelTitle = 0;
  uint32_t codePage = kkAUTO;
  uint32_t addedEntryKind = 0;
  std::vector<std::string> links;
  uint32_t noHost = 0;
  uint32_t kept[3] = {1, 0, 0};
  uint32_t statistics = 0;
  uint32_t result = 0;
  uint32_t targetCodePage = 0;
  uint8_t flavourFlag = 0;
  uint32_t flavourArg = 0;
  uint8_t analyse = 1;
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
  uint16_t recordType = 255;  // MARC-side record type; 255 = not determined
  TMarcAnalyseOptions options;

  CHunMarcRecord() = default;
  CHunMarcRecord(const CHunMarcRecord&) = default;
  CHunMarcRecord& operator=(const CHunMarcRecord&) = default;

  void Clear();
  std::vector<TMarcField>& FieldList(unsigned tag);
  // The tag's occurrences, or null (never creates an entry).
  const std::vector<TMarcField>* Find(unsigned tag) const;
  bool Has(unsigned tag, unsigned occurrence = 0, char code = 0, unsigned n = 0) const;
  bool LeaderIs(unsigned pos, char ch) const { return pos < 24 && leader[pos] == ch; }
  uint16_t RecordType() const { return recordType; }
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

  void FormatFieldByTemplate(std::string& out, const TMarcFieldTemplate& t, unsigned occurrence) const;
  void FormatRecordByTemplates(std::string& out, const TMarcRecordTemplate* t, int count) const;

  std::string GetControlNumber() const;
  std::string GetSubfieldWord040() const;
  std::string GetSubfieldWord020() const;
  std::string GetCatalogingSource() const;
  std::string GetHostItemTitle() const;
  std::string GetPublicationDate() const;
  std::string GetAuthorText() const;
  std::string GetTitleText(bool withSubtitle) const;
  unsigned CollectLinkIds(std::vector<std::string>& links, unsigned kind, unsigned mode, unsigned flag) const;

  // The text of the first subfield `code` of the first occurrence of `tag`, or "".
  std::string Sub(unsigned tag, char code) const;
};
