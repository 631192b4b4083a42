// The table engine of the MARC export: applies a mapping table (marcmaps.h) to a record handle
// and adds what it produces to the MARC record being built. It reads each entry's field
// occurrence by occurrence, turns the value into own-set text, lets the entry's converter rewrite
// it, follows links and sub-records into further tables, converts the text to the export code
// page and places it: joined to the current field or starting a new one, with its indicators.
//
// State of one record (BeginRecord resets all of it, so a record filled after another comes out
// as it does alone):
//   Rec            the MARC record being built
//   Work / Out     the current value in the own set / in the export code page
//   Held           text kept between converters of one record
//   Pending[5]     deferred subfields, emitted when a field of their tag starts
//   PendInd        indicator overrides for the next new field
//   LastTag, SubsSeen, OccNo   the tag last started or extended, the codes placed in it, the
//                  occurrence number set by the 999 pseudo-entries
//
// Links: the table graph has no cycle (checked by the generator and a test), so following links
// through the tables ends whatever the stored links are.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "expconfig.h"
#include "hmprog.h"
#include "labrec.h"
#include "marcmaps.h"
#include "marcrecord.h"

// An indicator rule: for (tag, field, record type) set the indicator at Pos (1 or 2) to Value;
// Result is the threshold for subfield 8 (0 = none).
struct TIndRule {
  int32_t Tag;
  int32_t Fld;
  uint16_t Rt;
  uint8_t Flag;
  uint8_t Pos;
  char Value;
  int8_t Result;
};

class CMarcFillEngine : public CExpConfig {
 public:
  explicit CMarcFillEngine(IHmProg* prog) : Prog(prog) {}
  ~CMarcFillEngine() override;

  // Starts a record: empties the MARC record, the texts, the pending slots, the indicator
  // overrides, the flags and LastTag / SubsSeen / OccNo.
  void BeginRecord();

  unsigned FillByCodeHun(PMemRec mr, int code);
  unsigned FillByCode21(PMemRec mr, int code);
  unsigned FillByCode(PMemRec mr, int code) {
    return Marc21 ? FillByCode21(mr, code) : FillByCodeHun(mr, code);
  }
  unsigned ApplyTable(PMemRec mr, const TMapEntry* t, unsigned n, bool reset);

  void AddControl(unsigned tag, const std::string& text);
  void NewField(unsigned tag, char code, const std::string& ind, const std::string& text);
  void AddSubfield(unsigned tag, char code, const std::string& text);
  void EnsureLinkNumber(unsigned tag, int n);
  void SetPending(unsigned slot, const std::string& text, size_t skip, int32_t tag, char code,
                  size_t cut, int32_t repeat, bool withInd);
  void FlushPending(unsigned tag);
  void ClearPending(int slot);
  int Indicators(PMemRec mr, unsigned tag, int fld, char ind[2], int defIdx);
  void NonFilingIndicator(unsigned tag, char code, const std::string& ownText);
  int PlaceSubfield(unsigned tag, char code, int defIdx, uint8_t kind);

  // Converters (the filler supplies them); the engine's own: code converters return their
  // table code and set ExpectDf / BracketNext / SwitchRec; named converters leave the text as
  // it is and follow no link (255).
  virtual int Convert(const TMapEntry& e, std::string& work);
  virtual bool FollowLink(int code) { return code != 255 && code != 0; }
  virtual bool AcceptLinked(PMemRec) { return true; }
  virtual void LinkedRecordId(const TDref&, unsigned) {}
  // Own set -> the export code page (ExpCodePage).
  virtual std::string ExportCharset(const std::string& own);

  IHmProg* Prog;
  CHunMarcRecord Rec;
  std::string Out, Work, Held;
  PMemRec CurRec = nullptr;
  TDref LinkRef{};  // the reference a converter of a link entry is called for
  TMemRec HeldRec;
  int16_t ExpectDf = 255;
  bool BracketNext = false;
  bool SwitchRec = false;
  bool AuthRec = false;
  char PendInd[2] = {0, 0};
  enum : unsigned { PENDING_SLOTS = 5 };
  struct TPending {
    bool Used = false;
    std::string Text;
    int32_t Tag = 0;
    char Code = 0;
    std::string Ind;
    int32_t Repeat = 0;
  } Pending[PENDING_SLOTS];
  std::vector<TIndRule> IndRules;  // the current indicator-rule table

  int32_t LastTag = -1;
  std::string SubsSeen;
  int32_t OccNo = 0;

 private:
  const TMarcTagDef* TagDef(unsigned tag, int* idx);
  unsigned Place(const TMapEntry& e, PMemRec mr);
  unsigned FollowRef(const TMapEntry& e, const uint8_t* addr, unsigned i);
  unsigned FollowSub(const TMapEntry& e, PMemRec mr, unsigned i);
  bool OutputWanted(uint8_t kind, unsigned i) const;
};
