// Descriptor reader frame, the description lookups that descriptors use, and the export
// descriptor / export options.
//
// A driver calls BeginParse; then per line sets Line and LineNo and calls ParseLine, stopping at
// the first line after which ErrCode is not 0; then CheckSection; then EndParse.
//
// Section data: DfSel / RtSel hold one 300-byte selection block per data-file number / record type
// (0 = not named, 1 = selected, 0xFF = excluded), allocated by the line that opens the section.
// Numbers of SEL_BLOCKS or more have no block: a section for one is refused (320), and a field
// number of SEL_BLOCKS or more is refused (320) instead of being written.
//
// Error codes: 301 block allocation, 311 empty section, 314 field list outside a section, 317 bad
// "Hivatkozott:" value, 318 unknown code page, 320 unknown field or group name / number out of
// range. Errors go to ReportError and stay in ErrCode.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "dref.h"
#include "qvcodepage.h"

class IHmProg;

enum : unsigned { SEL_BLOCKS = 300 };
enum : unsigned {
  DESC_ERR_ALLOC = 301,
  DESC_ERR_EMPTY_SECTION = 311,
  DESC_ERR_NO_SECTION = 314,
  DESC_ERR_LINK_VALUE = 317,
  DESC_ERR_CODEPAGE = 318,
  DESC_ERR_FIELD = 320,
};

typedef std::array<uint8_t, SEL_BLOCKS> TSelBlock;

// The section data of a descriptor reader and the lookups that read it.
struct TActDataBase {
  int16_t ActDf = -1;
  int16_t ActRt = -1;
  const std::vector<const char*>* RtFldNames = nullptr;
  const std::vector<const char*>* GenFldNames = nullptr;
  uint32_t RtFldOff = 0;
  uint32_t RtFldNum = 0;
  uint32_t GenFldOff = 0;
  uint32_t SelCount = 0;
  std::array<std::unique_ptr<TSelBlock>, SEL_BLOCKS> DfSel;
  std::array<std::unique_ptr<TSelBlock>, SEL_BLOCKS> RtSel;

  // Field number of a name (ignoring case): the section record type's own names first, then
  // record type 47's; -1 when in neither.
  int FindFldByName(const char* name) const;
};

// Index of the first entry equal to text ignoring case (strcasecmp), among entries 0 .. count-1;
// a null entry ends the search; -1 when none or count <= 0.
int FindStrInList(const TActDataBase* ad, const std::vector<const char*>* list, const char* text,
                  int count);
// The first back-reference entry of ActRt for field fld valid in ActDf; null when none.
const TBackRefDesc* Dbase_FindBackRefEntry(const TActDataBase* ad, int fld);
// BackFldNo of that entry; 0 when none.
int Dbase_FindBackRef(const TActDataBase* ad, int fld);
// IdxFile of the first index entry of ActRt for field fld valid in ActDf (IdxFile -1 skipped);
// 0 when none.
int Dbase_FindFldIdxFile(const TActDataBase* ad, int fld);
// 1 when text field fld of the record (a single text, or any repetition of a repeated text)
// equals text byte for byte; 0 otherwise (no record, no such field, another field type). The
// section data is not read.
int CstrFldHasValue(const TActDataBase* ad, PMemRec mr, int fld, const char* text);

// The 14 code-page names, in lookup order.
TCodePage CodePageByNameTable(const char* name);

template <class LineType, class ActData>
class TBaseConfig : public ActData {
 public:
  TCodePage CodePage = kk852;
  std::string Line;
  uint32_t LineNo = 0;
  const char* ValuePos = nullptr;
  uint32_t ErrCode = 0;

  virtual ~TBaseConfig() = default;
  virtual void ParseLine() = 0;
  virtual int CheckSection() = 0;
  virtual void BeginParse() = 0;
  virtual void ReportError(uint32_t, const char*, uint32_t) {}
  virtual void EndParse() {}
  virtual TCodePage CodePageByName(const char* name) { return CodePageByNameTable(name); }

 protected:
  // The index of the first key of the table that Line begins with (byte for byte); ValuePos
  // then points behind it. -1 when none.
  int MatchKey(const char* const* keys, int count) {
    ValuePos = nullptr;
    for (int i = 0; i < count; i++) {
      size_t n = std::char_traits<char>::length(keys[i]);
      if (Line.compare(0, n, keys[i]) == 0) {
        ValuePos = Line.c_str() + n;
        return i;
      }
    }
    return -1;
  }
  void Error(uint32_t code, const char* text, uint32_t line) {
    ErrCode = code;
    ReportError(code, text, line);
  }
};

namespace qvexport {
enum TExpCfgLineType : int {
  eclHeaderEnd = 0,
  eclHivatkozott,
  eclCel,
  eclMegjegyzes,
  eclKodkeszlet,
  eclDfSection,
  eclRtSection,
  eclSzabvanytalan,
  eclPeldanytIs,
  eclSajatPld,
  eclKszrPeldany,
  eclDefPeldany,
  eclSpecpeldany,
  eclMokkaExport,
  eclHarskPeldany,
  eclAbazon,
  eclRecAzon,
  eclMiszje,
  eclMarcTipus,
  eclCount
};
}

// The export option fields, in their order.
struct TExpConfigData {
  int32_t ExportChildren = 0;
  int32_t ExportParents = 0;
  int32_t Szabvanytalan = 0;
  int32_t PeldanytIs = 0;
  int32_t SajatPld = 0;
  int32_t KszrPeldany = 0;
  int32_t DefPeldany = 0;
  int32_t Specpeldany = 0;
  int32_t MokkaExport = 0;
  int32_t HarskPeldany = 0;
  int32_t Abazon = 0;
  int32_t Miszje = 0;
  int32_t AltLibId = 0;
  int32_t RecAzon = 0;
  int32_t DefPeldanyFld = 0;
  TDref DefPeldanyRef = {};
  int32_t Marc21 = 0;
};

// One option flag: its name, its bit in the option word and its field.
struct TExpOptionDef {
  const char* Name;
  uint32_t Bit;
  int32_t TExpConfigData::*Field;
};
// The flag fields in the order of the option table (the i32 fields DefPeldanyFld aside);
// Marc21 last (bits 0x4040).
extern const TExpOptionDef ExpOptionDefs[];
extern const unsigned ExpOptionDefCount;

class CExpConfig : public TExpConfigData,
                   public TBaseConfig<qvexport::TExpCfgLineType, TActDataBase> {
 public:
  CExpConfig();

  void ParseLine() override;
  int CheckSection() override;
  void BeginParse() override {}
  void EndParse() override;

  // The options of an export run: the output code page and the option word; the library codes
  // (own set) are taken from prog (null: both empty).
  void SetOptions(TCodePage cp, uint32_t options, IHmProg* prog);

  TCodePage ExpCodePage = kkISO2;
  std::string LibIdText, AltLibIdText;

 private:
  void OpenSection(bool df);
  void FieldList();
  static bool IsYes(const char* v) { return v && (v[0] == 'I' || v[0] == 'i'); }
  bool genLoaded_ = false;
};
