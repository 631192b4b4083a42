// The MARC record analyser: checks one record against the HUNMARC cataloguing rules and the tag
// tables, and describes it.  Every finding is a numbered message with typed parameters
// (TMarcMessage); FormatMarcMessages turns them into text lines.  The analyser never fails.
//
// Record types here are MARC-side record types (53 persons, 54 UDC, 48 books, ...), kept in
// CHunMarcRecord::marcType; they are not the record types of the database description.
//
// One run (AnalyseRecord), in order: leader description; authority records are counted and end;
// bibliographic records: field checks against the tag table (with code-page letter counts and
// the code-page decision), host item, record kind, content rules, ISBN/ISSN, linking fields,
// added entries, authorship classification.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "marctables.h"
#include "qvcodepage.h"

class CHunMarcRecord;
struct TMarcAnalyseOptions;

enum : int32_t { MARC_PARAM_NUMBER = 0, MARC_PARAM_CHAR = 1, MARC_PARAM_TEXT = 2 };

struct TMarcMsgParam {
  int32_t kind;
  int32_t value;
  std::string text;
};
inline TMarcMsgParam MNum(int32_t v) { return TMarcMsgParam{MARC_PARAM_NUMBER, v, std::string()}; }
inline TMarcMsgParam MChar(char c) {
  return TMarcMsgParam{MARC_PARAM_CHAR, static_cast<unsigned char>(c), std::string()};
}
inline TMarcMsgParam MText(const std::string& t) { return TMarcMsgParam{MARC_PARAM_TEXT, 0, t}; }

struct TMarcMessage {
  int32_t code;
  std::vector<TMarcMsgParam> params;
};

struct TMarcMessageDef {
  int32_t level;
  int32_t code;
  const char* text;  // ISO-8859-2, printf-style
};
extern const TMarcMessageDef g_marcMessages[];
extern const unsigned g_marcMessageCount;  // 112

const TMarcMessageDef* FindMarcMessage(int32_t code);
const char* GetMessageLevelName(int32_t level);  // "#HM0-Info " ... ; "" out of range
// The text of a format with typed parameters: each conversion takes the next parameter; a
// conversion whose parameter is missing or of the other kind (text vs number) gives an empty text.
std::string FormatMarcText(const char* format, const std::vector<TMarcMsgParam>& params);
// Appends one line per message of at least minLevel: level name, "%02X " code, text.
void FormatMarcMessages(const std::vector<TMarcMessage>& messages, std::vector<std::string>& out,
                        int32_t minLevel);

class CMarcAnalyser {
 public:
  std::vector<TMarcMessage> messages;
  int cpAnsel = 0, cpUtf8 = 0, cpIso = 0, cp852 = 0;  // code-page letter counters
  int hostItem = 0;
  int commonRecord = 0;
  int titleMainEntry = 0;
  int count740 = 0;
  int maxLinkNumber = 0;
  int prevCodePage = 0;
  CHunMarcRecord* record;
  std::vector<std::string> infoLines;

  explicit CMarcAnalyser(CHunMarcRecord* rec) : record(rec) {}
  CMarcAnalyser(const CMarcAnalyser& o);
  CMarcAnalyser& operator=(const CMarcAnalyser& o);

  void AddMessage(int32_t code, std::vector<TMarcMsgParam> params = {}) {
    messages.push_back(TMarcMessage{code, std::move(params)});
  }
  const std::vector<std::string>& GetInfoLines() const { return infoLines; }

  int AnalyseWithOptions(unsigned type, TMarcAnalyseOptions& options);
  int AnalyseRecord(unsigned type, int* parallel, int* codePage, int* kind,
                    std::vector<std::string>* links, int* noHost, int* statistics);

  // Steps of a run (public for tests).
  void DescribeLeader(unsigned type);
  void DescribeRecordKind(unsigned type, int* statistics);
  std::string DescribeRecordType(int type, std::string* kindName, std::string* levelName,
                                 std::string* third, int* levelIndex, int* kindIndex);
  void CountCodePageLetters(const std::string& text);
  TCodePage DecideCodePage();
  TCodePage AnalyseUdcRecord();
  TCodePage CheckFields(std::vector<std::string>* links);
  int CheckHostItem(unsigned type, std::vector<std::string>* links, int* common);
  int HasParallelTitle() const;
  void CheckSubjectSource();
  void CheckLibraryCode(unsigned tag);
  void CheckDigitSubfields();
  void CheckCodedSubfields(TCodePage cp);
  void CheckCodedSubfield(unsigned tag, TCodePage cp);
  void CheckSubfieldA();
  void CheckNameForms();
  void CheckResponsibility();
  void CheckNonfiling();
  void CheckStandardNumbers();
  void CheckIsbnIssn(unsigned tag, char code, bool isbn);
  int HasAuthorEntry(unsigned base) const;
  int ClassifyAddedEntries();
  int CheckEntryGroup(unsigned base, int mode, char expected, bool report);
  void CheckLinkNumbers(int cls);

 private:
  void CheckMandatoryFields(const TMarcTagDef* table, unsigned count);
  int CheckFieldDefinition(const TMarcTagDef* table, unsigned count, unsigned tag,
                           std::vector<std::string>* links);
  void CheckOccurrences(unsigned tag, const TMarcTagDef& def, bool udc);
  void CheckFixedField(unsigned tag, size_t len);
  const TMarcTagDef* ActiveTable(unsigned* count) const;
};

// Code-page names of the analyser's messages (0 "ismeretlen" ... 7 "nincs").
const char* MarcCodePageName(int cp);
