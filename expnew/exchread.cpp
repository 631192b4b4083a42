// The exchange-file reader (see exchread.h for the file, the header keys and the text rules).
#include "exchread.h"

#include <strings.h>

#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "qvdate.h"
#include "qvunicode.h"
#include "qvuserstr.h"

const char IMP_EXCHANGE_SIGNATURE[] = "Varkona Csere file - Pelmaro 1995";

namespace {
enum : size_t { SIGNATURE_CHARS = 25 };

int RtOfDf(int df) {
  if (!DbaseInfo || !Dbase_IsDf(DbaseInfo, df)) return -1;
  size_t i = size_t(df - DbaseInfo->DfOff);
  return i < DbaseInfo->DfTypes.size() ? DbaseInfo->DfTypes[i] : -1;
}

bool StartsWith(const std::string& s, const char* key) {
  return s.compare(0, strlen(key), key) == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the bytes of hexadecimal digit pairs; stops at the first pair that is not one.
void AppendHex(const std::string& text, std::vector<uint8_t>* out) {
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int h = HexDigit(text[i]), l = HexDigit(text[i + 1]);
    if (h < 0 || l < 0) break;
    out->push_back(uint8_t(h * 16 + l));
  }
}

void PutCode(std::string* own, unsigned code) {
  if (code >= 0x100) {
    own->push_back('\x03');
    own->push_back(char(code - 0x100));
  } else {
    own->push_back(char(code));
  }
}

// The bytes above 0x7F that a CWI file uses: its letters (the partners of the line conversion).
bool IsCwiByte(unsigned char c) {
  static const unsigned char kCwi[] = {0xC4, 0x8F, 0xA0, 0x90, 0x82, 0x8D, 0xA1, 0x95, 0xA2, 0x99,
                                       0x94, 0xA7, 0x93, 0x97, 0xA3, 0x9A, 0x81, 0x98, 0x96, 0x84,
                                       0xFE, 0x83, 0x85, 0x8E, 0x86, 0x8A, 0x88, 0x89, 0x8C, 0x8B};
  return c < 0x80 || memchr(kCwi, c, sizeof kCwi) != nullptr;
}

// One UTF-8 sequence at s[i]: its code point and length, or -1 when the bytes are not UTF-8
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF).
long Utf8At(const std::string& s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return -1;
  long u = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return -1;
    u = (u << 6) | (d & 0x3F);
  }
  static const long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (u < kMin[n] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return -1;
  *len = n;
  return u;
}

// The length of the run of ASCII bytes at s[i], eight bytes at a time.
size_t AsciiRun(const std::string& s, size_t i) {
  size_t k = i;
  for (uint64_t w; k + 8 <= s.size(); k += 8) {
    memcpy(&w, s.data() + k, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (k < s.size() && static_cast<unsigned char>(s[k]) < 0x80) k++;
  return k - i;
}

// Whether a CWI line holds a byte CWI does not use or a valid UTF-8 multibyte sequence.
bool CwiLineIsForeign(const std::string& l) {
  for (size_t i = 0; (i += AsciiRun(l, i)) < l.size(); i++) {
    unsigned char c = static_cast<unsigned char>(l[i]);
    if (!IsCwiByte(c)) return true;
    size_t n = 0;
    if (c >= 0xC2 && Utf8At(l, i, &n) >= 0x80) return true;
  }
  return false;
}

bool Utf8LineIsValid(const std::string& l) {
  size_t n = 0;
  for (size_t i = 0; (i += AsciiRun(l, i)) < l.size(); i += n)
    if (Utf8At(l, i, &n) < 0) return false;
  return true;
}

// A UTF-8 line as the reader's ISO-8859-2 text: letters that ISO-8859-2 lacks become the "\ddd"
// escape of their own-set code; *unheld is set for a letter the own set cannot hold.
std::string Utf8LineToReaderText(const std::string& l, bool* unheld) {
  std::string out;
  out.reserve(l.size());
  size_t n = 1;
  for (size_t i = 0; i < l.size(); i += n) {
    long u = Utf8At(l, i, &n);
    if (u < 0) {  // checked before reading: cannot happen, but never read past the line
      n = 1;
      *unheld = true;
      continue;
    }
    if (u < 0x80) {
      out.push_back(char(u));
      continue;
    }
    unsigned iso = UnicodeToIsoCh(unsigned(u));
    if (iso >= 0xA0 && IsoToUnicodeCh(iso) == unsigned(u) && AsciiToUserCh(iso)) {
      out.push_back(char(iso));
      continue;
    }
    unsigned own = UnicodeToVarkonaChar(int(u));
    if (own >= 1 && own <= 511) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\%03u", own);
      out += esc;
      continue;
    }
    *unheld = true;
  }
  return out;
}
}  // namespace

CExchangeReader::CExchangeReader(IHmProg* prog) : Prog(prog) {}

CExchangeReader::~CExchangeReader() {
  for (TWaiting& w : waiting_) FreeMemRec(&w.Rec);
}

void CExchangeReader::ReportError(uint32_t code, const char* text, uint32_t line) {
  LastErr = code;
  if (Prog) Prog->ReportError(code, text, int32_t(line));
}

bool CExchangeReader::OpenExchange(const char* path) {
  InputName = path ? path : "";
  if (!map_.Open(path) && !map_.IsOpen()) return false;
  cur_ = map_.Cursor();
  exLine_ = 0;
  haveLine_ = false;
  seenRefs_.clear();
  MainRecordsRead = 0;
  return true;
}

void CExchangeReader::SetExchangeText(const char* data, size_t len, const char* name) {
  map_.Close();
  InputName = name ? name : "";
  cur_ = MapCursor{data, data, len};
  exLine_ = 0;
  haveLine_ = false;
  seenRefs_.clear();
  MainRecordsRead = 0;
}

bool CExchangeReader::NextLine() {
  bool tooLong = false;
  // The exchange file counts its own lines: the descriptor, read through the same reader in
  // between, must not move them.
  haveLine_ = ReadTextLine(cur_, !Utf8Input, &Line, &exLine_, &tooLong);
  LineNo = exLine_;
  const char* end = cur_.Start ? cur_.Start + cur_.Len : nullptr;
  lastLineCut_ = haveLine_ && end && cur_.Pos == end && end[-1] != '\n' && end[-1] != '\r';
  lineUnheld_ = false;
  if (haveLine_ && Utf8Input) Line = Utf8LineToReaderText(Line, &lineUnheld_);
  if (haveLine_ && tooLong) ReportError(IMP_ERR_LONGLINE, Line.c_str(), LineNo);
  return haveLine_;
}

// ---- Header -------------------------------------------------------------------------------------

static bool NamesUtf8(const std::string& v) {
  return strcasecmp(v.c_str(), "UTF-8") == 0 || strcasecmp(v.c_str(), "UTF8") == 0;
}

int CExchangeReader::CheckInputBytes() {
  // The character set the header names: its "Kodkeszlet:" line before the first record.
  MapCursor c = cur_;
  std::string l;
  uint32_t no = 0;
  bool tooLong = false;
  Utf8Input = false;
  // Not an exchange file at all: the header check says so (323).
  if (!ReadTextLine(c, false, &l, &no, &tooLong) ||
      l.compare(0, SIGNATURE_CHARS, IMP_EXCHANGE_SIGNATURE, SIGNATURE_CHARS) != 0)
    return 0;
  while (ReadTextLine(c, false, &l, &no, &tooLong) && l[0] != '$')
    if (StartsWith(l, "Kodkeszlet:") && NamesUtf8(l.substr(strlen("Kodkeszlet:"))))
      Utf8Input = true;
  // Every line against it, before anything is read: a file is refused whole.
  c = cur_;
  no = 0;
  // A NUL byte is no text in either set: a value would end at it, the rest of the line lost.
  bool nul = false;
  while (ReadTextLine(c, false, &l, &no, &tooLong, &nul)) {
    if (!nul && (Utf8Input ? Utf8LineIsValid(l) : !CwiLineIsForeign(l))) continue;
    ReportError(IMP_ERR_CHARSET,
                nul         ? "NUL bájt"
                : Utf8Input ? "nem UTF-8 bájtok"
                            : "nem CWI bájtok (UTF-8?)",
                no);
    return int(IMP_ERR_CHARSET);
  }
  return 0;
}

int CExchangeReader::CheckExchangeHeader() {
  if (int e = CheckInputBytes()) return e;
  if (!NextLine() ||
      Line.compare(0, SIGNATURE_CHARS, IMP_EXCHANGE_SIGNATURE, SIGNATURE_CHARS) != 0) {
    ReportError(IMP_ERR_BAD_INPUT, InputName.c_str(), 1);
    return -1;
  }
  for (;;) {
    if (LastErr) return int(LastErr);
    if (!NextLine()) break;
    if (!ParseExchangeHeaderLine()) break;
  }
  if (LastErr) return int(LastErr);
  if (!SrcDbId.empty() && SrcDbId[0] == '<') ReportError(IMP_ERR_NO_DBID, InputName.c_str(), 0);
  return int(LastErr);
}

int CExchangeReader::ParseExchangeHeaderLine() {
  const std::string& l = Line;
  auto value = [&](const char* key) { return l.substr(strlen(key)); };
  auto text = [&](const char* key, std::string* to, size_t max, unsigned err) {
    std::string v = value(key);
    if (v.size() > max)
      ReportError(err, l.c_str(), LineNo);
    else
      *to = v;
  };
  if (StartsWith(l, "!@#$")) return 0;
  if (StartsWith(l, "Cel:")) {
    char c = l.size() > 4 ? l[4] : 0;
    if (c == 'M' || c == 'B') {
      Cel = c;
      HdrCel = c;
    } else if (c == 'T') {
      // The sender may not turn the operator's import into deletions on its own.
      if (!NamesDelete())
        ReportError(IMP_ERR_CEL, l.c_str(), LineNo);
      else
        HdrCel = c;
    }
    return 1;
  }
  if (StartsWith(l, "Kodkeszlet:")) {
    std::string v = value("Kodkeszlet:");
    if (strcasecmp(v.c_str(), "CWI") != 0 && !NamesUtf8(v))
      ReportError(IMP_ERR_KODKESZLET, v.c_str(), LineNo);
    return 1;
  }
  if (StartsWith(l, "Program:")) {
    text("Program:", &HdrProgram, IMP_HDR_TEXT_MAX, IMP_ERR_FIELD_LONG);
    return 1;
  }
  if (StartsWith(l, "Kuldi:")) {
    text("Kuldi:", &HdrKuldi, IMP_HDR_TEXT_MAX, IMP_ERR_FIELD_LONG);
    return 1;
  }
  if (StartsWith(l, "Keszult:")) {
    text("Keszult:", &HdrKeszult, IMP_HDR_TEXT_MAX, IMP_ERR_FIELD_LONG);
    return 1;
  }
  if (StartsWith(l, "Hivatkozott:")) {
    std::string v = value("Hivatkozott:");
    if (v.empty() || !strchr("IiNnXx", v[0])) ReportError(IMP_ERR_HIVATKOZOTT, v.c_str(), LineNo);
    return 1;
  }
  if (StartsWith(l, "AbAzon:")) {
    text("AbAzon:", &SrcDbId, IMP_DBID_MAX, IMP_ERR_NO_DBID);
    return 1;
  }
  if (StartsWith(l, "Rekord:")) {
    std::string v = value("Rekord:");
    unsigned long a, b, c;
    if (sscanf(v.c_str(), "%lu+%lu+%lu", &a, &b, &c) != 3) {
      ReportError(IMP_ERR_REKORD, v.c_str(), LineNo);
    } else {
      HdrCounts[0] = a;
      HdrCounts[1] = b;
      HdrCounts[2] = c;
    }
    return 1;
  }
  if (StartsWith(l, "Megjegyzes:")) {
    std::string c;
    text("Megjegyzes:", &c, IMP_HDR_TEXT_MAX, IMP_ERR_FIELD_LONG);
    if (HdrComments.size() < IMP_HDR_COMMENTS) HdrComments.push_back(c);
    return 1;
  }
  return 0;  // "Legyen:" and every other line end the header
}

// ---- Records ------------------------------------------------------------------------------------

bool CExchangeReader::IsSubRecordDataFile(int df) {
  return DbaseInfo && Dbase_IsDf(DbaseInfo, df) && Dbase_DfDataSet(DbaseInfo, df) == 255;
}

bool CExchangeReader::ImportsDataFile(int df) const {
  if (df < 0 || df >= int(SEL_BLOCKS)) return false;
  if (DfSel[size_t(df)]) return true;
  int rt = RtOfDf(df);
  return rt > 0 && rt < int(SEL_BLOCKS) && RtSel[size_t(rt)];
}

std::string CExchangeReader::SourceMarker(const std::string& refText) const {
  std::string iso = SrcDbId + refText, own;
  for (unsigned char c : iso) {
    unsigned u = AsciiToUserCh(c);
    if (u) PutCode(&own, u);
  }
  return own;
}

void CExchangeReader::FailRecord(unsigned code, const std::string& text) {
  ReportError(code, text.c_str(), LineNo);
  if (!skipping_) FailedRecords++;
  skipping_ = true;
}

int CExchangeReader::StartRecord(PMemRec mr) {
  IncomingRefText = Line.substr(1);
  CDref ref;
  int df = -1;
  if (ref.StrToDref(IncomingRefText)) df = ref.GetDfile();
  int rt = RtOfDf(df);
  // A reference into a data file that the description lacks names no record type: refused here.
  if (df < 0 || rt <= 0 || !_Dbase_RtDesc(TDB_rt(rt))) {
    ReportError(IMP_ERR_BAD_REF, Line.c_str(), LineNo);
    FailedRecords++;
    return 0;
  }
  // One record per reference in a file: a second one would replace the first and re-point its
  // referrers. It is refused; the first stays. Texts that name one record are one reference
  // ("f1", "f1.1" and "f1x" all read as record f1): the reference counts as the system prints it,
  // with a series member's mark (from the double quote on), which tells the members apart.
  // The map is keyed on the reference's numbers (the printed form tells the same references
  // apart): a file that sends a data file's records in ascending order adds each at the end of
  // that data file's keys, where the map's last look-ups went.
  const TDref& d = ref;
  const uint64_t num = uint64_t(d.RecId.Dfile) << 40 | uint64_t(d.RecId.RecNo) << 16 | d.UniqNum;
  size_t member = IncomingRefText.find('"');
  std::string mark = member == std::string::npos ? std::string() : IncomingRefText.substr(member);
  auto seen = seenRefs_.emplace(std::make_pair(num, std::move(mark)), LineNo);
  if (!seen.second) {
    char text[80];
    snprintf(text, sizeof text, "%.40s (első: %u.sor)", Line.c_str(), unsigned(seen.first->second));
    ReportError(IMP_ERR_TWICE, text, LineNo);
    FailedRecords++;
    return 0;
  }
  if (!IsSubRecordDataFile(df)) MainRecordsRead++;
  IncomingRef = ref;
  CurDfSel = df < int(SEL_BLOCKS) ? DfSel[size_t(df)].get() : nullptr;
  CurRtSel = rt < int(SEL_BLOCKS) ? RtSel[size_t(rt)].get() : nullptr;
  const TRecTypeDesc* rd = _Dbase_RtDesc(TDB_rt(rt));
  RtFTypes = rd && !rd->FTypes.empty() ? rd->FTypes.data() : nullptr;
  SrcMarkerAscii = SrcDbId + IncomingRefText;
  SrcMarker = SourceMarker(IncomingRefText);
  if (Prog) (*Prog->RecordCounter())++;
  RecordLine = LineNo;
  if (!ImportsDataFile(df)) {
    SkippedTotal++;
    SkippedDf[size_t(df)]++;
    if (Prog) Prog->LogPrintf("\n  %s : kihagyva", Line.c_str());
    return 0;
  }
  FreeMemRec(mr);
  if (!NewMemRec(mr, TDB_df(df)) || !mr->DbRec) {
    ReportError(IMP_ERR_MEMORY, Line.c_str(), LineNo);
    FailedRecords++;
    return 0;
  }
  if (!IsSubRecordDataFile(df)) ModCstr(mr, SYS_IMPORTAZON, SrcMarker.c_str());
  mr->DbRec->Dref = ref;
  return 1;
}

int CExchangeReader::FieldByText(PMemRec mr, const std::string& name) const {
  if (name.empty()) return -1;
  if (name[0] >= '0' && name[0] <= '9') return int(strtol(name.c_str(), nullptr, 10));
  TDB_rt rt = mr && mr->DbRec ? TDB_rt(_memrec_rt(mr)) : TDB_rt(-1);
  const TRecTypeDesc* rd = rt > 0 ? _Dbase_RtDesc(rt) : nullptr;
  if (!rd) return -1;
  // Every record of a file names its fields again: the answer is kept per type and name.
  if (fieldNosDesc_ != DbaseInfo || fieldNosGen_ != GenFldNames || fieldNosGenOff_ != GenFldOff) {
    fieldNos_.clear();
    fieldNosDesc_ = DbaseInfo;
    fieldNosGen_ = GenFldNames;
    fieldNosGenOff_ = GenFldOff;
  }
  std::string key;
  key.reserve(name.size() + 2);
  key.push_back(char(unsigned(rt) & 0xFF));
  key.push_back(char((unsigned(rt) >> 8) & 0xFF));
  key += name;
  auto known = fieldNos_.find(key);
  if (known != fieldNos_.end()) return known->second;
  TActDataBase ad;
  ad.ActRt = rt;
  ad.RtFldOff = rd->FldOff;
  ad.RtFldNum = rd->FldNum;
  if (DbaseInfo && size_t(rt - DbaseInfo->RtOff) < DbaseInfo->FldNames.size())
    ad.RtFldNames = DbaseInfo->FldNames[size_t(rt - DbaseInfo->RtOff)];
  ad.GenFldNames = GenFldNames;
  ad.GenFldOff = GenFldOff;
  int fld = ad.FindFldByName(name.c_str());
  fieldNos_.emplace(std::move(key), fld);
  return fld;
}

int CExchangeReader::ReadExchangeRecord(PMemRec mr) {
  bool started = false;
  skipping_ = false;
  curFld_ = -1;
  while (haveLine_) {
    const std::string& l = Line;
    if (l[0] == ' ' || l[0] == '\t') {
      size_t i = l.find_first_not_of(" \t");
      if (!skipping_ && started && curFld_ >= 0 && i != std::string::npos)
        AppendContinuation(mr, l.substr(i));
    } else if (l[0] == '$') {
      if (started) return skipping_ ? 0 : 1;
      if (TestMode && Prog) Prog->Printf("\r%s     ", l.c_str());
      skipping_ = !StartRecord(mr);
      RecordNote.clear();
      started = true;
    } else if (!started) {
      // A field line before the first record has no record to go to.
      ReportError(IMP_ERR_FIELD, l.c_str(), LineNo);
    } else {
      FieldLine(mr, skipping_);
    }
    if (lastLineCut_ && started) {
      // The file ends inside a line: the record is cut, whatever its last line says.
      ReportError(IMP_ERR_END_OF_INPUT, "csonka rekord: a fájl egy sor közepén ér véget", LineNo);
      if (!skipping_) FailedRecords++;
      skipping_ = true;
    }
    NextLine();
  }
  return started && !skipping_ ? 1 : 0;
}

int CExchangeReader::CheckRecordCount() {
  unsigned long want = HdrCounts[0] + HdrCounts[1] + HdrCounts[2];
  if (want == 0 || MainRecordsRead >= want) return 0;
  char text[80];
  snprintf(text, sizeof text, "a fejléc %lu rekordot ír, a fájlban %u van", want,
           unsigned(MainRecordsRead));
  ReportError(IMP_ERR_END_OF_INPUT, text, exLine_);
  return int(IMP_ERR_END_OF_INPUT);
}

void CExchangeReader::FieldLine(PMemRec mr, bool skipping) {
  const std::string& l = Line;
  size_t blank = l.find(' ');
  std::string name = blank == std::string::npos ? l : l.substr(0, blank);
  std::string value = blank == std::string::npos ? std::string() : l.substr(blank + 1);
  int fld = FieldByText(mr, name);
  if (blank == std::string::npos) {
    // A field without its value (a name alone would be stored as its own value).
    curFld_ = -1;
    if (!skipping) ReportError(IMP_ERR_FIELD, l.c_str(), LineNo);
    return;
  }
  curFld_ = fld;
  CurFld = uint32_t(fld);
  if (skipping) {
    if (fld >= 0 && mr && mr->DbRec && IsRepSubType(FLD_TYPE(mr, unsigned(fld))) &&
        !value.empty()) {
      CAutoMr sub;
      TakeWaitingSubRecord(value.substr(1), &sub);
    }
    return;
  }
  if (fld < 0 || fld < int(GenFldOff) || !Dbase_CheckRtFld(TDB_rt(_memrec_rt(mr)), unsigned(fld))) {
    ReportError(IMP_ERR_FIELD, l.c_str(), LineNo);
    curFld_ = -1;
    return;
  }
  if (lineUnheld_) {
    FailRecord(IMP_ERR_CHARSET, Line);
    return;
  }
  SetFieldFromText(mr, value);
}

std::string CExchangeReader::BuildFieldText(int rt, int fld, const std::string& value) const {
  const TImpSpecialText* before = nullptr;
  const TImpSpecialText* after = nullptr;
  for (const TImpSpecialText& s : SpecialTexts) {
    if (s.Rt != rt || s.Fld != fld) continue;
    if (s.Before && !before) before = &s;
    if (!s.Before && !after) after = &s;
  }
  return (before ? before->Text : std::string()) + value + (after ? after->Text : std::string());
}

bool CExchangeReader::DecodeText(const std::string& iso, std::string* own) {
  static const std::array<uint16_t, 256> kCode = [] {  // each byte's own-set code
    std::array<uint16_t, 256> code{};
    for (unsigned c = 0; c < 256; c++) code[c] = uint16_t(AsciiToUserCh(c));
    return code;
  }();
  const size_t n = iso.size();
  own->resize(2 * n);  // at most two bytes a character; cut to what was written at the end
  char* out = &(*own)[0];
  size_t w = 0;
  auto put = [&](unsigned code) {  // as PutCode
    if (code >= 0x100) {
      out[w++] = '\x03';
      code -= 0x100;
    }
    out[w++] = char(code);
  };
  bool ok = true;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(iso[i]);
    if (c == '\\' && i + 3 < n) {  // three characters follow
      const char* d = iso.c_str() + i + 1;
      bool digits =
          d[0] >= '0' && d[0] <= '9' && d[1] >= '0' && d[1] <= '9' && d[2] >= '0' && d[2] <= '9';
      unsigned code = digits ? unsigned((d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0')) : 0;
      if (digits && code >= 1 && code <= 511) {
        put(code);
        i += 3;
        continue;
      }
    }
    if (!kCode[c]) {
      ok = false;
      break;
    }
    put(kCode[c]);
  }
  own->resize(w);
  return ok;
}

void CExchangeReader::SetFieldFromText(PMemRec mr, const std::string& valueIn) {
  if (valueIn.empty()) {
    ReportError(IMP_ERR_EMPTY_FIELD, Line.c_str(), LineNo);
    return;
  }
  unsigned fld = unsigned(curFld_);
  if (fld == SYS_IMPORTAZON && !SpecialProcessing) fld = SYS_KULSO_AZON;
  TFieldType t = FLD_TYPE(mr, fld);
  const char* v = valueIn.c_str();
  long num = strtol(v, nullptr, 10);
  int rt = _memrec_rt(mr);
  auto text = [&](std::string* own) {
    if (!DecodeText(BuildFieldText(rt, int(fld), valueIn), own)) {
      FailRecord(IMP_ERR_CHARSET, Line);
      return false;
    }
    return true;
  };
  auto dref = [&](TDref* out) {
    std::string refText = valueIn.substr(1);
    CDref r;
    if (!r.StrToDref(refText)) {
      ReportError(IMP_ERR_FIELD, Line.c_str(), LineNo);  // a value that is no reference
      return false;
    }
    if (r.GetDfile() == IMP_LIBRARY_DF && Prog) {
      *out = Prog->GetLibraryDref();
      RecordNote += " KVT ";
      return true;
    }
    return ResolveReference(refText, out);
  };
  // A value the record has no room for: the record is skipped whole, never stored in part.
  auto room = [&](int stored) {
    if (!stored) FailRecord(IMP_ERR_TOO_BIG, Line);
  };
  switch (FldTypeClass(t)) {
    case CHAR_FLD:
    case BYTE_FLD: room(ModByte(mr, fld, char(num & 0xFF))); return;
    case INT_FLD:
    case ATTR_FLD: room(ModInt(mr, fld, int(num))); return;
    case WORD_FLD: room(ModWord(mr, fld, unsigned(num))); return;
    case LONG_FLD:
    case DWORD_FLD:
    case FLOAT_FLD: room(ModLong(mr, fld, int32_t(num))); return;
    case DATE_FLD: room(ModLong(mr, fld, StrToDate(v))); return;
    case DREF_FLD: {
      TDref r;
      if (dref(&r)) room(ModDref(mr, fld, &r));
      return;
    }
    case CODED_FLD: {
      const std::vector<const char*>* list = Dbase_CodeList(DbaseInfo, int(FldTypeParam(t)));
      int i = list ? FindStrInList(this, list, v, int(list->size())) : -1;
      if (i < 0 || i > 255)
        ReportError(IMP_ERR_CODED, v, LineNo);
      else
        room(ModByte(mr, fld, char(i)));
      return;
    }
    case CSTR_FLD: {
      std::string own;
      if (text(&own)) room(ModCstr(mr, fld, own.c_str()));
      return;
    }
    case VBUFF_FLD: {
      std::vector<uint8_t> bytes;
      AppendHex(valueIn, &bytes);
      if (bytes.size() > IMP_VBUFF_MAX) {
        FailRecord(IMP_ERR_FIELD_LONG, Line);
        return;
      }
      room(ModVarBuff(mr, fld, unsigned(bytes.size()), bytes.data()));
      return;
    }
    case REP_CHAR_FLD:
    case REP_BYTE_FLD: room(ModByteR(mr, fld, IMP_REP_APPEND, char(num & 0xFF))); return;
    case REP_INT_FLD: room(ModIntR(mr, fld, IMP_REP_APPEND, int(num))); return;
    case REP_WORD_FLD: room(ModWordR(mr, fld, IMP_REP_APPEND, unsigned(num))); return;
    case REP_LONG_FLD:
    case REP_DWORD_FLD:
    case REP_DATE_FLD: room(ModLongR(mr, fld, IMP_REP_APPEND, int32_t(num))); return;
    case REP_DREF_FLD: {
      TDref r;
      if (dref(&r)) room(ModDrefR(mr, fld, IMP_REP_APPEND_DREF, &r));
      return;
    }
    case REP_CSTR_FLD: {
      std::string own;
      if (text(&own)) room(ModCstrR(mr, fld, IMP_REP_APPEND, own.c_str()));
      return;
    }
    case REP_SUB_FLD: {
      if (CelIs(_memrec_file(mr), 'T')) return;
      std::string refText = valueIn.substr(1);
      CDref sref;
      if (sref.StrToDref(refText) && !ImportsDataFile(sref.GetDfile())) {
        DroppedRefs[sref.GetDfile()]++;
        return;
      }
      CAutoMr sub;
      if (!TakeWaitingSubRecord(refText, &sub)) {
        ReportError(IMP_ERR_SUBREC, v, LineNo);
        PrintWaitingSubRecords();
        UndefinedSubs++;
        return;
      }
      if (ModSubR(mr, fld, IMP_REP_APPEND_SUB, &sub) == 0) {
        if (Prog) Prog->Printf("ERR! ");
        FailRecord(IMP_ERR_TOO_BIG, Line);
      }
      return;
    }
    default: {
      unsigned shown = (IsCodedType(t) || IsAttrType(t)) ? (t & 0xFF00) : t;
      if (Prog) Prog->Printf("\n***Milyen mezo tipus??? %04x***\n", shown);
      return;
    }
  }
}

void CExchangeReader::AppendContinuation(PMemRec mr, const std::string& textIn) {
  unsigned fld = unsigned(curFld_);
  if (fld == SYS_IMPORTAZON && !SpecialProcessing) fld = SYS_KULSO_AZON;
  TFieldType t = FLD_TYPE(mr, fld);
  TFieldType c = FldTypeClass(t);
  if (c == VBUFF_FLD) {
    unsigned size = GetFldSize(mr, fld);
    const uint8_t* old = static_cast<const uint8_t*>(GetFldAddr(mr, fld));
    if (!old) return;
    std::vector<uint8_t> bytes(old, old + size);
    AppendHex(textIn, &bytes);
    if (bytes.size() > IMP_VBUFF_MAX) {
      FailRecord(IMP_ERR_FIELD_LONG, Line);
      return;
    }
    if (!ModVarBuff(mr, fld, unsigned(bytes.size()), bytes.data()))
      FailRecord(IMP_ERR_TOO_BIG, Line);
    return;
  }
  if (c != CSTR_FLD && c != REP_CSTR_FLD) {
    ReportError(IMP_ERR_CONTINUATION, Line.c_str(), LineNo);
    return;
  }
  bool rep = c == REP_CSTR_FLD;
  unsigned reps = rep ? GetRepNum(mr, fld) : 0;
  const char* old = static_cast<const char*>(rep ? (reps ? GetFldAddrR(mr, fld, reps - 1) : nullptr)
                                                 : GetFldAddr(mr, fld));
  if (!old) return;
  std::string own;
  if (lineUnheld_ || !DecodeText(textIn, &own)) {
    FailRecord(IMP_ERR_CHARSET, Line);
    return;
  }
  std::string value = old;
  size_t at = value.size();
  for (const TImpSpecialText& s : SpecialTexts) {
    if (s.Rt != _memrec_rt(mr) || s.Fld != int(fld) || s.Before) continue;
    std::string after;
    if (DecodeText(s.Text, &after) && after.size() <= value.size())
      at = value.size() - after.size();
    break;
  }
  value.insert(at, own);
  int stored = rep ? ModCstrR(mr, fld, reps - 1, value.c_str()) : ModCstr(mr, fld, value.c_str());
  if (!stored) FailRecord(IMP_ERR_TOO_BIG, Line);
}

bool CExchangeReader::ResolveReference(const std::string& refText, TDref* out) {
  CDref r;
  if (!r.StrToDref(refText)) return false;
  *out = r;
  return true;
}

// ---- Waiting sub-records ------------------------------------------------------------------------

void CExchangeReader::ParkSubRecord(PMemRec mr) {
  TWaiting w;
  w.Marker = SrcMarker;
  w.Rec = *mr;
  mr->DbRec = nullptr;
  mr->RDesc = nullptr;
  mr->MaxSize = 0;
  waiting_.push_front(w);
}

bool CExchangeReader::TakeWaitingSubRecord(const std::string& refText, PMemRec out) {
  std::string key = SourceMarker(refText);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->Marker != key) continue;
    FreeMemRec(out);
    *out = it->Rec;
    waiting_.erase(it);
    return true;
  }
  return false;
}

void CExchangeReader::PrintWaitingSubRecords() {
  if (!Prog) return;
  Prog->Printf("\nAzon: %s SubSaved: %u - ", SrcMarkerAscii.c_str(), unsigned(waiting_.size()));
  if (waiting_.empty()) {
    Prog->Printf("Subs null");
    return;
  }
  Prog->Printf("Subs: ");
  for (const TWaiting& w : waiting_) {
    std::vector<char> iso(w.Marker.size() * 2 + 1);
    UserToAsciiN(w.Marker.c_str(), iso.data(), unsigned(iso.size()));
    Prog->Printf("%s ", iso.data());
  }
}
