// The import descriptor: how the importer treats the records of an exchange file, per data file
// ("&d " section) or per record type ("&r " section).
//
// A driver calls BeginParse (the constructor already did), then per line sets Line and LineNo and
// calls ParseLine, stopping at the first line after which ErrCode is not 0; then CheckSection and
// EndParse. ParseDescriptorText does exactly that over a whole text (signature line, comment and
// empty lines, the line-length rule, ASCII only).
//
// What a section holds:
//   - a selection block (TActDataBase::DfSel / RtSel, SEL_BLOCKS bytes) with, per field number,
//     the action of the field-list line that named the field last (IMP_ACT_*);
//   - its 'Cel:' letter (DfCel / RtCel, 0 = none);
//   - up to IMP_MAX_KEYS identification keys and similarity keys: IMP_KEY_BYTES bytes each, up to
//     IMP_KEY_FIELDS field numbers then 0; an entry whose first byte is 0 ends the section's keys.
//     Identification keys carry a split position (the number of fields before the '/' mark).
// Field numbers are checked against the block (SEL_BLOCKS) and key fields against a byte: a field
// beyond either is refused with 320 and its name, never written.
//
// Error codes (ErrCode, and ReportError with the code, a text and the line): 301, 311, 313, 314,
// 315, 318, 319, 320, 330, 331, 332, 334, 344, 347, 352.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expconfig.h"
#include "imperr.h"
#include "qvcdref.h"

enum : unsigned {
  IMP_MAX_KEYS = 22,
  IMP_KEY_FIELDS = 10,
  IMP_KEY_BYTES = IMP_KEY_FIELDS + 1,
  IMP_NUMBERS = SEL_BLOCKS,  // data-file numbers and record types that a table holds
};

// Actions of the field lists (the key index of the line that named the field).
enum : uint8_t {
  IMP_ACT_NONE = 0,
  IMP_ACT_ATVESZ = 5,
  IMP_ACT_MODOSIT = 6,
  IMP_ACT_KITOLT = 7,
  IMP_ACT_VEGYIT = 8,
  IMP_ACT_ELDOB = 9,
};

// The descriptor's first line and the line rules it shares with the exchange file.
extern const char IMP_DESC_SIGNATURE[];  // the descriptor's first line begins with it
enum : unsigned { IMP_LINE_USED = 256, IMP_LINE_MAX = 248 };

namespace qvimport {
enum TImpCfgLineType : int {
  iclHeaderEnd = 0,
  iclCel,
  iclKodkeszlet,
  iclDfSection,
  iclRtSection,
  iclAtvesz,
  iclModosit,
  iclKitolt,
  iclVegyit,
  iclEldob,
  iclElotte,
  iclUtana,
  iclKizaro,
  iclAzonosito,
  iclAzonositoX,
  iclHasonlo,
  iclTeljesmezo,
  iclRekordazonosito,
  iclImportazon,
  iclNojel,
  iclSorozatrekord,
  iclKistersegbe,
  iclAdatforras,
  iclTargyszo,
  iclMeglevotKihagy,
  iclCount
};
extern const char* const ImpKeys[iclCount];
}  // namespace qvimport

typedef uint8_t TImpKey[IMP_KEY_BYTES];
// Keys of every number: [number][key][byte].
struct TImpKeyTable {
  TImpKey k[IMP_NUMBERS][IMP_MAX_KEYS];
};
struct TImpSplitTable {
  uint8_t s[IMP_NUMBERS][IMP_MAX_KEYS];
};

// The per-record data of the import engine on top of the descriptor's section data.
struct TActData : TActDataBase {
  TActData();
  virtual ~TActData() = default;
  void Init();

  uint32_t CurFld = 0;
  const TFieldType* RtFTypes = nullptr;
  std::string SrcDbId;  // the exchange file's "AbAzon:" (at most 199 bytes)
  uint32_t GenFldNum = 0;
  const TFieldType* GenFTypes = nullptr;
  std::array<uint8_t, IMP_NUMBERS> DfCel{};
  std::array<uint8_t, IMP_NUMBERS> RtCel{};
  std::unique_ptr<TImpKeyTable> DfIdKeys, RtIdKeys, DfSimKeys, RtSimKeys;
  std::unique_ptr<TImpSplitTable> DfIdKeySplit, RtIdKeySplit;
  TSelBlock* CurDfSel = nullptr;
  TSelBlock* CurRtSel = nullptr;
  std::string SrcMarker;       // own character set
  std::string SrcMarkerAscii;  // ISO-8859-2
};

struct TImpSpecialText {
  int Before = 0;
  int Rt = 0;
  int Fld = 0;
  std::string Text;
};
struct TImpExclusivePair {
  int Rt = 0;
  int Fld1 = 0;
  int Fld2 = 0;
};
struct TImpExtendedKey {
  int Df = 0;
  int Rt = 0;
  int KeyNo = 0;
};

struct TImpConfigData {
  char Cel = 'M';
  char Importazon = 0;
  int Rekordazonosito = 1;
  int Nojel = 1;
  int Teljesmezo = 0;
  int Sorozatrekord = 1;
  int Adatforras = 0;
  int Targyszo = 0;
  int MeglevotKihagy = 0;
  CDref KistersegTelepules;
  CDref KistersegKisterseg;
  std::string KistersegText;
  int IdKeyCountDf = 0, IdKeyCountRt = 0;
  int SimKeyCountDf = 0, SimKeyCountRt = 0;
  std::vector<TImpSpecialText> SpecialTexts;
  std::vector<TImpExclusivePair> ExclusivePairs;
  std::vector<TImpExtendedKey> ExtendedKeys;
};

class CImpConfig : public TImpConfigData, public TBaseConfig<qvimport::TImpCfgLineType, TActData> {
 public:
  // Requires the description (DbaseInfo). Throws std::bad_alloc when the key tables cannot be had.
  CImpConfig();

  void ParseLine() override;
  int CheckSection() override;
  void BeginParse() override;
  void EndParse() override;

  void ReportDescriptorError(uint32_t code, const char* text, uint32_t line) {
    Error(code, text, line);
  }

  // The effective 'Cel:' letter of a data file: its section's, else its record type's section's,
  // else the global one.
  char EffectiveCel(int df) const;
  bool CelIs(int df, char letter) const { return EffectiveCel(df) == letter; }
  bool IsExtendedKey(const TDref* ref, char kind, int keyNo) const;
  // "Kizaro:" for one field: -1 when taken as Fld1, 1 when the open pair is complete, 0 otherwise.
  int AddExclusiveField(int key, int rt, int fld);

  // The sections in the order in which they were opened: {is data file, number}.
  std::vector<std::pair<bool, int>> Sections;
  // Whether the descriptor named the letter T anywhere (globally or for a data file / record type).
  bool NamesDelete() const;
  // Whether the data file's effective letter was set by the descriptor itself as T.
  bool DescriptorCelT(int df) const;
  char DescCel = 'M';  // the global letter as the descriptor left it (the header may change Cel)

  // Reads a whole descriptor text: the first line must begin with IMP_DESC_SIGNATURE (else 313
  // with the line); '#' and empty lines are skipped; a line is cut to IMP_LINE_USED bytes and
  // its trailing LF, CR, TAB and '\' are removed; a line past IMP_LINE_MAX is 315 and ends the
  // parse; a byte above 127 is 320 with the line. Returns ErrCode.
  uint32_t ParseDescriptorText(const char* data, size_t len);

 private:
  void OpenSection(bool df);
  void ParseFieldList(const char* value, TSelBlock* blk, int key);
  int ParseSpecialText(int key, int fld, const std::string* word);
  void ParseKeyDefinition(const char* value, uint8_t* entry, uint8_t* split);
  void ParseKistersegbe(const char* value);
  void KeyLine(int key);
  TSelBlock* CurrentBlock();
  bool genLoaded_ = false;
};

// Splits a text into words at blanks and tabs (empty words dropped).
std::vector<std::string> SplitWords(const char* text);
