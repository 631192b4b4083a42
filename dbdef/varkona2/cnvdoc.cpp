// Record conversion for shared databases: the document view of df 61 (cnvrec.h).
//
// Entry of a library: the sub-record of field 194 whose field 48 is the library's reference;
// entry fields 49, 50, 51 hold the values of record fields 190, 189, 192.
#include <cstring>
#include <string>

#include "cnvrec.h"
#include "libparams.h"
#include "qvdefs.h"

namespace {

const char kSource[] = "dbdef/varkona2/cnvdoc";
enum : unsigned { F_ENTRIES = 194, F_KEY = 48, SEP = 14, DF_PLAIN = 40 };
// Error codes of SaveDocumentView: no private copy (as in ConvertLibraryRecord), the entry not
// stored (the step of the "!break:" line).
enum : int { DOC_NO_COPY = 42, DOC_NOT_SAVED = F_ENTRIES };
// Record field -> entry field.
const unsigned kPairs[][2] = {{192, 51}, {189, 50}, {190, 49}};

bool HasRec(const TMemRec* mr) { return mr && mr->DbRec; }
// The field is present in the record (not only defined for its type).
bool HasFld(PMemRec mr, unsigned fld) { return __GetIndex(mr, fld) >= 0; }

int FindEntry(PMemRec rec, const TDref& key) {
  unsigned n = GetRepNum(rec, F_ENTRIES);
  for (unsigned i = 0; i < n; ++i) {
    CAutoMr e;
    if (!GetSubR(rec, F_ENTRIES, i, &e.Mr)) continue;
    const void* p = GetFldAddr(&e.Mr, F_KEY);
    if (p && std::memcmp(p, &key, sizeof key) == 0) return int(i);
  }
  return -1;
}

// Copies one text value between record and entry by the source field's type; false when the
// target did not take it. A source of another type is reported and copies nothing.
bool CopyText(PMemRec dst, unsigned df, PMemRec src, unsigned sf) {
  TFieldType t = FLD_TYPE(src, sf);
  std::string s;  // repetitions joined by code 14
  if (t == CSTR_FLD) {
    const char* p = static_cast<const char*>(GetFldAddr(src, sf));
    s = p ? p : "";
  } else if (t == REP_CSTR_FLD) {
    s = GetCstrJoined(src, sf);
  } else {
    linux_break_point(0x1212, 0x1313, kSource, __LINE__);
    return true;
  }
  if (s.empty()) {
    DelFld(dst, df);
    return true;
  }
  if (FLD_TYPE(dst, df) == CSTR_FLD) return ModCstr(dst, df, s.c_str()) != 0;
  return ModCstrSplit(dst, df, s) != 0;
}

// Saves the record's view values as the entry of key (created when missing); false, reported,
// when the entry cannot be read, made or stored whole.
bool SaveEntry(PMemRec rec, const TDref& key) {
  int i = FindEntry(rec, key);
  CAutoMr e;
  unsigned at = i >= 0 ? unsigned(i) : GetRepNum(rec, F_ENTRIES);
  bool ok;
  if (i >= 0) {
    ok = GetSubR(rec, F_ENTRIES, at, &e.Mr) != 0;
  } else {
    TFieldType t = FLD_TYPE(rec, F_ENTRIES);
    ok = IsRepSubType(t) && NewMemRec(&e.Mr, TDB_df(FldTypeParam(t))) &&
         ModDref(&e.Mr, F_KEY, &key) != 0;
  }
  for (const auto& p : kPairs) ok = ok && CopyText(&e.Mr, p[1], rec, p[0]);
  ok = ok && ModSubR(rec, F_ENTRIES, at, &e.Mr) != 0;
  if (!ok) linux_break_point(brkCONVREC, F_ENTRIES, kSource, __LINE__);
  return ok;
}

}  // namespace

std::string GetCstrJoined(PMemRec rec, unsigned fld) {
  std::string out;
  unsigned n = GetRepNum(rec, fld);
  for (unsigned i = 0; i < n; ++i) {
    const char* p = static_cast<const char*>(GetFldAddrR(rec, fld, i));
    if (i) out += char(SEP);
    if (p) out += p;
  }
  return out;
}

int ModCstrSplit(PMemRec rec, unsigned fld, const std::string& text) {
  if (FLD_TYPE(rec, fld) != REP_CSTR_FLD) {
    linux_break_point(brkNEMVART, 0x1414, kSource, __LINE__);
    return 0;
  }
  DelFld(rec, fld);
  size_t start = 0;
  unsigned k = 0;
  for (;;) {
    size_t end = text.find(char(SEP), start);
    std::string part =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && !ModCstrR(rec, fld, k++, part.c_str())) return 0;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 1;
}

int HasLibEntry(PMemRec rec, const TDref* ref) {
  if (!HasRec(rec) || !ref) return 0;
  return FindEntry(rec, *ref) >= 0 ? 1 : 0;
}

int SaveDocumentView(PMemRec rec, PMemRec lib) {
  if (!HasRec(rec) || !HasRec(lib)) return 0;
  PDbRec copy = DupDbRec(rec->DbRec);
  if (!copy) return DOC_NO_COPY;
  SetMemRec(rec, copy);
  if (!SaveEntry(rec, lib->DbRec->Dref)) return DOC_NOT_SAVED;
  for (const auto& p : kPairs) DelFld(rec, p[0]);
  return 0;
}

void LoadDocumentView(PMemRec rec, PMemRec lib) {
  if (!HasRec(rec) || !HasRec(lib)) return;
  TDref view = lib->DbRec->Dref;
  LibraryContext* c = ThreadOrProcessLibrary();
  if (!c) return;
  TDref def{};
  if (_memrec_file(lib) == DF_PLAIN) {
    def = c->LibRef;
  } else if (c->PlainLib && HasRec(c->PlainLib)) {
    def = c->PlainLib->DbRec->Dref;
  }
  if (IsNullDref(&def) || IsNullDref(&view)) return;
  // The read direction goes on after a failure, which SaveEntry reports.
  if (FindEntry(rec, def) < 0) SaveEntry(rec, def);
  for (const auto& p : kPairs) DelFld(rec, p[0]);
  int i = FindEntry(rec, view);
  if (i < 0) return;
  CAutoMr e;
  if (!GetSubR(rec, F_ENTRIES, unsigned(i), &e.Mr)) return;
  for (const auto& p : kPairs) {
    if (HasFld(&e.Mr, p[1])) CopyText(rec, p[0], &e.Mr, p[1]);
  }
}
