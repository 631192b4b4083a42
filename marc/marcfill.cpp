// The table engine of the MARC export. See marcfill.h for the state of one record.
#include "marcfill.h"

#include <cstring>

#include "marccharset.h"
#include "marctables.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvtls.h"
#include "qvunicode.h"

namespace {
// Own-set case folding: letters (low byte 0x50 and up) differ from their capital in bit 0.
std::string FoldOwn(const std::string& s) {
  // A byte of 0x50 or more loses its bit 0, so 0x51 becomes 0x50 and the length stays the same;
  // NonFilingIndicator relies on that when it uses a folded length as an offset into unfolded
  // text.
  std::string r = s;
  for (size_t i = 0; i < r.size(); i++) {
    uint8_t c = uint8_t(r[i]);
    // In a pair only the second byte is folded, and the lead byte is kept as it is. A lead byte
    // that ends the string has no partner and is folded as a single byte.
    if (c == USER2_XCH && i + 1 < r.size()) {
      i++;
      if (uint8_t(r[i]) >= 0x50) r[i] = char(uint8_t(r[i]) & ~1u);
      continue;
    }
    if (c >= 0x50) r[i] = char(c & ~1u);
  }
  return r;
}

// Number of characters (a byte-3 pair counts as one).
unsigned OwnLen(const std::string& s) {
  unsigned n = 0;
  // The loop header steps i and n together, and the extra i++ for a pair moves past its second
  // byte without counting it.
  for (size_t i = 0; i < s.size(); i++, n++)
    if (uint8_t(s[i]) == USER2_XCH && i + 1 < s.size()) i++;
  return n;
}

// Converted once, on the first call, because the titles it is compared with are in the own set
// too.
const std::string& OwnQuote() {
  static const std::string q = UnicodeToVarkona(std::wstring(L"\""));
  return q;
}
}  // namespace

CMarcFillEngine::~CMarcFillEngine() { FreeMemRec(&HeldRec); }

// Puts the engine back to its start state, so that nothing from the previous record can steer the
// next one. IndRules and AuthRec are not touched here; Classify sets both.
void CMarcFillEngine::BeginRecord() {
  Rec.Clear();
  Out.clear();
  Work.clear();
  Held.clear();
  CurRec = nullptr;
  FreeMemRec(&HeldRec);
  // 255 stands for "a link into any file will do"; FollowRef compares the file number only when
  // another value is set.
  ExpectDf = 255;
  BracketNext = SwitchRec = false;
  PendInd[0] = PendInd[1] = 0;
  ClearPending(-1);
  // -1 equals no tag, so PlaceSubfield cannot mistake the first subfield of a record for the
  // continuation of a field.
  LastTag = -1;
  SubsSeen.clear();
  OccNo = 0;
}

std::string CMarcFillEngine::ExportCharset(const std::string& own) {
  switch (ExpCodePage) {
    case kk852: return InternalTo852(own);
    case kkUTF8: return InternalToUtf8(own);
    case kkANSEL: return InternalToAnsel(own);
    case kkCWI: {
      // The converter's count includes the terminating NUL (a whole source string is taken),
      // so the text ends at the NUL, never at the count.
      std::vector<char> buf(own.size() + 1);
      UserToCwiString(buf.data(), unsigned(buf.size()), own.c_str());
      return std::string(buf.data(), strnlen(buf.data(), buf.size()));
    }
    default: return InternalToIso(own);
  }
}

// The base version handles mcCode entries only and leaves the text alone. It returns the map code
// to go on with, 255 for none, or 0 for an 'A' entry outside an authority record. The 'B' and 'S'
// effects are one-shot flags, used up later by ApplyTable and FollowSub.
int CMarcFillEngine::Convert(const TMapEntry& e, std::string&) {
  if (e.Conv != mcCode) return 255;
  if (e.Effect == 'A' && !AuthRec) return 0;
  if (e.Df >= 0) ExpectDf = e.Df;
  if (e.Effect == 'B') BracketNext = true;
  if (e.Effect == 'S') SwitchRec = true;
  return e.Code;
}

unsigned CMarcFillEngine::FillByCodeHun(PMemRec mr, int code) {
  if (MapCodeAuthorityOnly(code) && !AuthRec) return 0;
  unsigned n = 0;
  const TMapEntry* t = FindMapTable(false, code, &n);
  // Only this flavour lets a map restart the occurrence number; FillByCode21 passes false, so
  // there OccNo runs on from map to map.
  return t ? ApplyTable(mr, t, n, MapCodeResetsOcc(code)) : 0;
}

unsigned CMarcFillEngine::FillByCode21(PMemRec mr, int code) {
  if (MapCodeAuthorityOnly(code) && !AuthRec) return 0;
  unsigned n = 0;
  const TMapEntry* t = FindMapTable(true, code, &n);
  return t ? ApplyTable(mr, t, n, false) : 0;
}

bool CMarcFillEngine::OutputWanted(uint8_t kind, unsigned i) const {
  switch (kind) {
    case MAP_EVERY:
    case MAP_NEW:
    case MAP_OPEN: return true;
    case MAP_FIRST: return i == 0;
    case MAP_LATER: return i > 0;
    default: return false;
  }
}

// Takes the table entry by entry and, within an entry, one repetition of the field after another
// until GetFldAddrR returns null. The result counts the subfields placed, including those from
// sub-records and linked records, so zero means that the map gave nothing.
unsigned CMarcFillEngine::ApplyTable(PMemRec mr, const TMapEntry* t, unsigned n, bool reset) {
  if (reset) OccNo = 0;
  unsigned count = 0;
  for (unsigned k = 0; k < n; k++) {
    const TMapEntry& e = t[k];
    TFieldType ft = FLD_TYPE(mr, unsigned(e.Fld));
    Out.clear();
    Work.clear();
    if (ft == 0xFFFF) continue;
    for (unsigned i = 0;; i++) {
      const uint8_t* addr = static_cast<const uint8_t*>(GetFldAddrR(mr, unsigned(e.Fld), i));
      if (!addr) break;
      // Repetitions count from 0 but link numbers from 1, so repetition 0 sets OccNo to 1. Place
      // reads it when an indicator rule asks for a link number.
      if (e.Tag == MAP_OCC_TAG) OccNo = int32_t(i + 1);
      // Set again for each repetition, because a sub-record or link followed in the previous round
      // may have pointed CurRec at a different record.
      CurRec = mr;
      unsigned size = GetFldSizeR(mr, unsigned(e.Fld), i);
      Work.clear();
      bool isSub = (ft & 0xFF00) == 0xD000;
      // The top bit is dropped on both sides of the comparisons below, so two types that differ
      // only in that bit share a branch.
      TFieldType base = TFieldType(ft & 0x7FFF);
      if ((ft & 0xFF00) == 0x2100) {
        // A coded value: the converter turns the code into text.
        Work.assign(reinterpret_cast<const char*>(addr), size ? 1 : 0);
        // Without a converter the raw code byte would go out as text, so Work is emptied and the
        // entry gives nothing.
        if (e.Conv != mcNone)
          Convert(e, Work);
        else
          Work.clear();
      } else if ((ft & 0xFF00) == 0x2200) {
        continue;  // attributes hold no text of their own
      } else if (isSub) {
        count += FollowSub(e, mr, i);
        continue;
      } else if (base == (LONG_FLD & 0x7FFF) && size >= 4) {
        int32_t v;
        std::memcpy(&v, addr, 4);
        Work = std::to_string(v);
      } else if (base == (DATE_FLD & 0x7FFF) && size >= 4) {
        int32_t v;
        std::memcpy(&v, addr, 4);
        // A zero date leaves Work empty and is dropped further down, whereas a zero in a LONG_FLD
        // field becomes "0" and is exported.
        if (v) Work = DateToStr(v);
        if (e.Conv != mcNone) Convert(e, Work);
      } else if (base == (CSTR_FLD & 0x7FFF)) {
        Work.assign(reinterpret_cast<const char*>(addr),
                    strnlen(reinterpret_cast<const char*>(addr), size));
        // The flag waits through empty strings and is spent on the first string that has text. The
        // brackets go on before the converter runs, so the converter sees them.
        if (BracketNext && !Work.empty()) {
          Work = std::string(1, char(OWN_BRACKET_OPEN)) + Work + char(OWN_BRACKET_CLOSE);
          BracketNext = false;
        }
        if (e.Conv != mcNone) Convert(e, Work);
      } else if (base == (DREF_FLD & 0x7FFF) && size >= sizeof(TDref)) {
        bool textLeft = false;
        count += FollowRef(e, addr, i);
        // -2 means that the converter has left finished text in Work, which then goes on to Place
        // like a plain string. Otherwise the linked record's subfields are already in count and
        // there is nothing more to place.
        textLeft = ExpectDf == -2;
        if (!textLeft) continue;
      } else {
        continue;  // other types: nothing for the export
      }
      if (Work.empty() || !OutputWanted(e.Kind, i)) continue;
      count += Place(e, mr);
    }
  }
  return count;
}

// Resolves one link: the converter names the map code, FollowLink and ExpectDf decide whether to
// go on, then the linked record is read, checked by AcceptLinked and filled through that map.
// Nothing is placed if one of these steps fails.
unsigned CMarcFillEngine::FollowRef(const TMapEntry& e, const uint8_t* addr, unsigned i) {
  // Reset before the early return below, since a -2 left from an earlier link would make
  // ApplyTable place stale text.
  ExpectDf = 255;
  if ((i == 0 && e.Kind == MAP_LATER) || (i > 0 && e.Kind == MAP_FIRST)) {
    Work.clear();
    return 0;
  }
  TDref ref;
  std::memcpy(&ref, addr, sizeof ref);
  int code = 255;
  LinkRef = ref;
  // The converter gets the reference as raw bytes in Work. They are cleared before the link is
  // followed, so they cannot end up in a field as text.
  Work.assign(reinterpret_cast<const char*>(&ref), sizeof ref);
  if (e.Conv != mcNone) code = Convert(e, Work);
  if (ExpectDf == -2) return 0;  // the converter wrote the text itself
  Work.clear();
  if (!FollowLink(code)) return 0;
  if (ExpectDf != 255 && ref.RecId.Dfile != uint8_t(ExpectDf)) return 0;
  if (IsNullDref(&ref) || !Prog) return 0;
  TMemRec linked;
  if (Prog->ReadRecord(&linked, &ref) != 0) {
    FreeMemRec(&linked);
    return 0;
  }
  if (RecAzon || MokkaExport) LinkedRecordId(ref, e.Tag);
  unsigned n = 0;
  if (AcceptLinked(&linked)) n = FillByCode(&linked, code);
  FreeMemRec(&linked);
  Work.clear();
  // Filling the linked record may have changed ExpectDf, and the caller tests it for -2 right
  // after the return.
  ExpectDf = 255;
  return n;
}

unsigned CMarcFillEngine::FollowSub(const TMapEntry& e, PMemRec mr, unsigned i) {
  if (GetRepNum(mr, unsigned(e.Fld)) == 0) return 0;
  if ((i == 0 && e.Kind == MAP_LATER) || (i > 0 && e.Kind == MAP_FIRST)) return 0;
  TMemRec sub;
  if (!GetSubR(mr, unsigned(e.Fld), i, &sub)) {
    FreeMemRec(&sub);
    return 0;
  }
  TFieldType ft = FLD_TYPE(mr, unsigned(e.Fld));
  // Without a converter the low byte of the field type is the map code: type 0xD034 gives 0x34,
  // that is map 52.
  int code = e.Conv != mcNone ? Convert(e, Work) : int(ft & 0xFF);
  unsigned n = 0;
  if (code != 255) {
    if (SwitchRec) {
      FreeMemRec(&HeldRec);
      // A duplicate is held because sub is freed at the end of this call, while HeldRec has to
      // outlive it. The earlier held record is freed first.
      if (PDbRec copy = DupDbRec(sub.DbRec)) SetMemRec(&HeldRec, copy);
      SwitchRec = false;
    }
    n = FillByCode(&sub, code);
  }
  Work.clear();
  FreeMemRec(&sub);
  return n;
}

// Marc21 takes precedence over AuthRec in the choice of table. The index is valid for that table
// only, so PlaceSubfield and Indicators must choose by the same rule.
const TMarcTagDef* CMarcFillEngine::TagDef(unsigned tag, int* idx) {
  TMarcTagTable which = Marc21 ? MARC_TABLE_21 : AuthRec ? MARC_TABLE_AUTH : MARC_TABLE_HUN;
  *idx = FindMarcTagDefIn(which, tag, Szabvanytalan != 0);
  if (*idx < 0) return nullptr;
  unsigned n = 0;
  return &MarcTagTable(which, &n)[*idx];
}

// Decides where a subfield goes: 0 adds it to the tag's last field, 1 opens a new field and
// restarts SubsSeen, 2 opens a new field and keeps SubsSeen.
int CMarcFillEngine::PlaceSubfield(unsigned tag, char code, int defIdx, uint8_t kind) {
  TMarcTagTable which = Marc21 ? MARC_TABLE_21 : AuthRec ? MARC_TABLE_AUTH : MARC_TABLE_HUN;
  unsigned n = 0;
  const TMarcTagDef& d = MarcTagTable(which, &n)[defIdx];
  bool repeatable = d.flags & MARC_TAG_REPEATABLE;
  const std::vector<TMarcField>* have = Rec.Find(tag);
  // A tag that may not repeat keeps collecting into its existing field, even for a MAP_NEW entry.
  if (!repeatable && have && !have->empty()) return 0;
  if (kind == MAP_NEW || int32_t(tag) != LastTag) return 1;
  int j = (d.codes && *d.codes) ? MarcSubfieldIndex(d, code) : -1;
  if (j < 0) {
    SubsSeen = std::string(1, code);
    return 0;
  }
  bool special = (tag == 653 || tag == 654) && code == 'a' && RecAzon;
  // A subfield marked repeatable joins the current field and is not recorded. For $a of 653 and
  // 654 under RecAzon the mark is ignored, so a second $a can open another field.
  if (!special && d.repeat && d.repeat[j] == '1') return 0;
  if (SubsSeen.empty()) {
    SubsSeen = std::string(1, code);
    return 0;
  }
  // A code seen before means that the next field has begun. With a repeatable tag and
  // non-repeatable subfields, the codes a, b, a give one field with a and b and a second one with
  // a.
  if (SubsSeen.find(code) != std::string::npos) return repeatable ? 1 : 0;
  if (SubsSeen.size() > 97) return 2;  // a new field; SubsSeen stays
  SubsSeen += code;
  return 0;
}

// Converts Work and files it under the entry's tag, returning 1 if it was accepted and 0 for empty
// text or a tag that the table does not know.
unsigned CMarcFillEngine::Place(const TMapEntry& e, PMemRec mr) {
  Out = ExportCharset(Work);
  if (Out.empty()) return 0;
  int idx = -1;
  if (!TagDef(e.Tag, &idx)) return 0;
  int how = PlaceSubfield(e.Tag, e.Sub, idx, e.Kind);
  if (how == 0) {
    AddSubfield(e.Tag, e.Sub, Out);
    return 1;
  }
  // Changes only when a field is opened. Text added to an older non-repeatable field leaves
  // LastTag alone, so the field being built before it can still be continued.
  LastTag = e.Tag;
  if (how == 1) SubsSeen = std::string(1, e.Sub);
  char ind[2] = {' ', ' '};
  // Must run before Indicators, which picks up the digit from PendInd. It gets Work and not Out,
  // because the word list is in the own set.
  NonFilingIndicator(e.Tag, e.Sub, Work);
  int r = Indicators(mr, e.Tag, e.Fld, ind, idx);
  // A MAP_OPEN entry writes no text of its own; the field comes from the pending subfields flushed
  // next.
  if (e.Kind != MAP_OPEN) NewField(e.Tag, e.Sub, std::string(ind, 2), Out);
  FlushPending(e.Tag);
  if (r != 0 && OccNo >= r) EnsureLinkNumber(e.Tag, OccNo);
  // Indicators returns early for authority records and leaves PendInd as it was; without this the
  // digit would pass to a later field.
  PendInd[0] = PendInd[1] = 0;
  return 1;
}

void CMarcFillEngine::AddControl(unsigned tag, const std::string& text) {
  if (text.empty()) return;
  TMarcField f;
  f.text = text;
  Rec.FieldList(tag).push_back(f);
}

// Indicators are kept in f.text, ahead of the subfields. Code 0 or empty text gives a field with
// indicators only, and if those are empty too, no field is added.
void CMarcFillEngine::NewField(unsigned tag, char code, const std::string& ind,
                               const std::string& text) {
  bool withText = !text.empty() && code != 0;
  if (ind.empty() && !withText) return;
  TMarcField f;
  if (!ind.empty()) f.text = ind;
  if (withText) f.AddSubfield(code, text);
  Rec.FieldList(tag).push_back(f);
}

void CMarcFillEngine::AddSubfield(unsigned tag, char code, const std::string& text) {
  std::vector<TMarcField>& l = Rec.FieldList(tag);
  if (l.empty()) {
    NewField(tag, code, "  ", text);
    return;
  }
  l.back().AddSubfield(code, text);
}

void CMarcFillEngine::EnsureLinkNumber(unsigned tag, int n) {
  std::vector<TMarcField>& l = Rec.FieldList(tag);
  if (l.empty() || n <= 0) return;
  if (size_t(n) <= l.size()) {
    unsigned eights = 0;
    for (const TMarcSubfield& s : l[size_t(n) - 1].subfields) eights += s.code == '8';
    if (eights >= unsigned(n) + 1) return;
  }
  l.back().AddSubfield('8', std::to_string(n));
}

// The cut is measured on the whole text and applied before the skip: "abcdef" with cut 4 and skip
// 1 leaves "bcd". With withInd the flush opens a new field, otherwise it adds to the last one.
void CMarcFillEngine::SetPending(unsigned slot, const std::string& text, size_t skip, int32_t tag,
                                 char code, size_t cut, int32_t repeat, bool withInd) {
  if (slot >= PENDING_SLOTS) return;
  ClearPending(int(slot));
  std::string t = text;
  if (cut != std::string::npos && cut < t.size()) t.resize(cut);
  TPending& p = Pending[slot];
  p.Used = true;
  p.Text = skip < t.size() ? t.substr(skip) : std::string();
  p.Tag = tag;
  p.Code = code;
  p.Ind = withInd ? "  " : "";
  p.Repeat = repeat;
}

void CMarcFillEngine::FlushPending(unsigned tag) {
  for (TPending& p : Pending) {
    if (!p.Used || p.Tag != int32_t(tag)) continue;
    bool raw = p.Code == '0' || (tag == 852 && p.Code == 't') ||
               (tag == 876 && (p.Code == 'a' || p.Code == 't'));
    std::string text = raw ? p.Text : ExportCharset(p.Text);
    if (!p.Ind.empty())
      NewField(tag, p.Code, p.Ind, text);
    else
      AddSubfield(tag, p.Code, text);
    // Repeat counts the further flushes after this one, so a slot set with 2 is written three
    // times before it is emptied.
    if (p.Repeat > 0)
      p.Repeat--;
    else
      p = TPending();
  }
}

void CMarcFillEngine::ClearPending(int slot) {
  for (int i = 0; i < int(PENDING_SLOTS); i++)
    if (slot < 0 || slot == i) Pending[i] = TPending();
}

void CMarcFillEngine::NonFilingIndicator(unsigned tag, char code, const std::string& ownText) {
  if (code != 'a') return;
  int pos = 0;
  switch (tag) {
    case 130:
    case 630:
    case 730: pos = 1; break;
    case 222:
    case 240:
    case 245:
    case 440: pos = 2; break;
    default: pos = (tag >= 740 && tag <= 749) ? 1 : 0;
  }
  if (!pos) return;
  std::string folded = FoldOwn(ownText);
  // If no word matches, the digit stays '0' and is still stored, so it replaces whatever
  // Indicators would have chosen for that position.
  char digit = '0';
  for (unsigned w = 0; w < NonFilingWordCount; w++) {
    std::string word = FoldOwn(NonFilingWords[w]);
    // The first match wins, so the order of NonFilingWords matters when one word begins another.
    if (folded.compare(0, word.size(), word) != 0) continue;
    unsigned n = OwnLen(word);
    // A quote mark right after the word is skipped in filing too: a two-character entry gives '2',
    // or '3' with the quote. The offset is within ownText, because the folded text has just
    // matched that many bytes.
    if (ownText.compare(word.size(), OwnQuote().size(), OwnQuote()) == 0) n++;
    digit = char('0' + (n > 9 ? 9 : n));
    break;
  }
  PendInd[pos - 1] = digit;
}

// Fills both indicators in three layers, each overriding the one before: the first matching rule
// of IndRules, the values listed in the tag definition, then the digits in PendInd. The result is
// the matching rule's Result, from which Place decides on a link number.
int CMarcFillEngine::Indicators(PMemRec mr, unsigned tag, int fld, char ind[2], int defIdx) {
  if (AuthRec) return 0;
  ind[0] = ind[1] = '-';
  unsigned rtag = tag;
  if (tag == 111)
    rtag = 100;
  else if (tag == 610 || tag == 611)
    rtag = 600;
  else if (tag == 711)
    rtag = 700;
  int result = 0;
  uint16_t rt = mr ? uint16_t(_memrec_rt(mr)) : 0;
  for (const TIndRule& r : IndRules) {
    if (r.Tag == int32_t(rtag) && r.Fld == fld && r.Rt == rt && (r.Pos == 1 || r.Pos == 2)) {
      ind[r.Pos - 1] = r.Value;
      // The rule sets one position and puts the other back to '-'.
      ind[2 - r.Pos] = '-';
      result = r.Result;
      break;
    }
  }
  TMarcTagTable which = Marc21 ? MARC_TABLE_21 : MARC_TABLE_HUN;
  unsigned cnt = 0;
  const TMarcTagDef& d = MarcTagTable(which, &cnt)[defIdx];
  // Gives the k-th value listed for the indicator, or 0 if the list is shorter; set ignores 0, so
  // the earlier value stays.
  auto i1 = [&](unsigned k) { return d.ind1 && std::strlen(d.ind1) > k ? d.ind1[k] : 0; };
  auto i2 = [&](unsigned k) { return d.ind2 && std::strlen(d.ind2) > k ? d.ind2[k] : 0; };
  auto set = [&](int pos, char c) {
    if (c) ind[pos] = c;
  };
  switch (tag) {
    // The second listed value is used for the first indicator when the record has field 139, the
    // first one otherwise.
    case 41:
      set(0, GetFldAddr(mr, 139) ? i1(1) : i1(0));
      set(1, i2(0));
      break;
    case 100:
    case 245:
    case 700:
    case 730:
    case 740:
    // These tags take their indicators only from the rules and from PendInd; the tag definition
    // does not override them.
    case 741: break;
    case 110:
    case 111:
    case 711: set(0, i1(0)); break;
    case 600: set(1, i2(0)); break;
    case 610:
      set(0, i1(1));
      set(1, i2(0));
      break;
    case 611:
      set(0, i1(0));
      set(1, i2(0));
      break;
    case 710: set(0, i1(1)); break;
    default:
      set(0, i1(0));
      set(1, i2(0));
      break;
  }
  for (int k = 0; k < 2; k++)
    if (PendInd[k]) {
      ind[k] = PendInd[k];
      PendInd[k] = 0;
    }
  return result;
}
