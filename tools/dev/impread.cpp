// impread: the importer's reading of descriptors and exchange files, without a database, against
// the sample description (or the module of a leading "--desc FILE.wqm"). Output UTF-8.
//
//   impread desc FILE
//       Parses an import descriptor. Prints "GLOBAL letter=X", per section "SECTION df|rt NUMBER
//       NAME letter=X" (X "-" when the section sets none), "FIELD NAME action=N" per field with
//       an action, "KEY n F1 F2 [/ F3]" and "KEYX n ..." per identification key (KEYX: one given
//       with AzonositoX:), "SIMILAR n F1 ...", then "EXCL F1 F2", "BEFORE F "text"",
//       "AFTER F "text"", and one line per single value. Exit 0; a refused descriptor prints
//       "ERROR CODE LINE TEXT" and exits 1.
//   impread qcs DESC FILE
//       Reads the exchange file under the descriptor: "HEADER KEY VALUE" lines, then per record
//       "REC SRCREF DFNAME RTNAME" and "  PATH = VALUE" lines (sub-records inside their parent),
//       "ERROR CODE LINE TEXT" per refused record or line, and "records=N errors=M". Exit 0 when
//       M is 0, else 1.
//   impread keys RTNAME FIELD TEXT
//       The search keys that the importer builds from TEXT in the field (the normalised key list):
//       one key a line, "INDEX TEXT".
//   impread compare DESC FILE REF1 REF2
//       Compares two records of the exchange file (by their references in the file) on all fields
//       of the first one's record type: "score=S outcome=1|0", then one line per field compared,
//       "FIELD NAME equal|differ|skip". Exit 0, 1 when a record is missing.
// Usage errors exit 2.
#include <cstdio>
#include <cstring>
#include <map>
#include <strings.h>
#include <memory>
#include <string>
#include <vector>

#include "allvesz.h"
#include "exchread.h"
#include "memprog.h"
#include "impconfig.h"
#include "impmemmap.h"
#include "labrec.h"
#include "qvunicode.h"
#include "sampledb_fields.h"
#include "tooldesc.h"

namespace {

// Names, messages and header texts from the library are taken as ISO bytes and go through Unicode
// to UTF-8. Values from g_access.Text are printed as they come and do not pass through here.
std::string Utf8(const std::string& iso) { return UnicodeToUtf8(IsoToUnicode(iso)); }

int Usage() {
  fprintf(stderr,
          "usage: impread [--desc FILE.wqm] desc FILE\n"
          "       impread [--desc FILE.wqm] qcs DESC FILE\n"
          "       impread [--desc FILE.wqm] keys RTNAME FIELD TEXT\n"
          "       impread [--desc FILE.wqm] compare DESC FILE REF1 REF2\n");
  return 2;
}

// Data file numbers start at DfOff, so the name index is df - DfOff: with DfOff 1, file 3 is entry
// 2. A missing description, a number outside it, a short name table or a null name all give "?",
// so callers can print the result unchecked.
const char* DfName(int df) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !Dbase_IsDf(d, df) || size_t(df - d->DfOff) >= d->DfNames.size()) return "?";
  const char* n = d->DfNames[size_t(df - d->DfOff)];
  return n ? n : "?";
}
const char* RtName(int rt) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !Dbase_IsRt(d, rt) || size_t(rt - d->RtOff) >= d->RtNames.size()) return "?";
  const char* n = d->RtNames[size_t(rt - d->RtOff)];
  return n ? n : "?";
}
// Uses the same offset rule as DfName, on the table that gives the record type of each data file;
// -1 stands for an unknown data file.
int RtOfDf(int df) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !Dbase_IsDf(d, df) || size_t(df - d->DfOff) >= d->DfTypes.size()) return -1;
  return d->DfTypes[size_t(df - d->DfOff)];
}
// A field without a name is shown by its number, so an output line still identifies it.
std::string FieldName(int rt, int fld) {
  const char* n = Dbase_RtFldName(TDB_rt(rt), unsigned(fld));
  return n && *n ? Utf8(n) : std::to_string(fld);
}

// The cursor in shown belongs to the caller and moves past what was printed, so repeated calls
// print just the errors added since the last one. With 2 errors shown and 3 in the list, one line
// comes out. This relies on prog.Errors only growing between calls.
void PrintErrors(CMemoryHmProg& prog, size_t* shown) {
  for (; *shown < prog.Errors.size(); (*shown)++) {
    const CMemoryHmProg::TError& e = prog.Errors[*shown];
    printf("ERROR %u %d %s\n", e.Code, int(e.Line), Utf8(e.Text).c_str());
  }
}

// The callers build cfg on the same prog they pass here; otherwise the parser's errors would not
// be the ones printed. Success is judged by ErrCode, not by whether errors were listed.
bool LoadDescriptor(CImpConfig* cfg, const char* path, CMemoryHmProg& prog) {
  CMemMap m;
  // An Open that answers false but leaves the map open is still accepted; the file is refused when
  // both tests fail.
  if (!m.Open(path) && !m.IsOpen()) {
    // This failure is printed directly and is not added to prog.Errors, which is why Qcs has to
    // supply a count of 1 for it.
    printf("ERROR %u 0 %s\n", unsigned(IMP_ERR_DESC), path);
    return false;
  }
  cfg->ParseDescriptorText(m.Data(), m.Size());
  size_t shown = 0;
  PrintErrors(prog, &shown);
  return cfg->ErrCode == 0;
}

// ---- desc ---------------------------------------------------------------------------------------

void PrintKey(const char* tag, int n, const uint8_t* key, int split, int rt) {
  std::string line = std::string(tag) + " " + std::to_string(n);
  // A key is a list of field numbers ended by 0, or by the array's end when all IMP_KEY_FIELDS
  // places are used, so both tests are needed. split is the index of the first field after the
  // slash: fields 5, 7, 9 with split 2 print as "5 7 / 9" when they have no names.
  for (int i = 0; i < int(IMP_KEY_FIELDS) && key[i]; i++) {
    if (split >= 0 && i == split) line += " /";
    line += " " + FieldName(rt, key[i]);
  }
  printf("%s\n", line.c_str());
}

void PrintDescriptor(const CImpConfig& c) {
  printf("GLOBAL letter=%c\n", c.Cel);
  for (const auto& s : c.Sections) {
    // A section is a pair: true in first means that the number is a data file, false that it is a
    // record type. This choice selects the Df or the Rt table in all the lookups below.
    bool df = s.first;
    int num = s.second;
    // Fields are named per record type, so a data file section is first resolved to the type of
    // its records.
    int rt = df ? RtOfDf(num) : num;
    uint8_t letter = df ? c.DfCel[size_t(num)] : c.RtCel[size_t(num)];
    printf("SECTION %s %d %s letter=%c\n", df ? "df" : "rt", num, df ? DfName(num) : RtName(num),
           letter ? char(letter) : '-');
    // The block pointer is null for a section without field actions; the loop condition tests it
    // before any element is read.
    const TSelBlock* blk = df ? c.DfSel[size_t(num)].get() : c.RtSel[size_t(num)].get();
    for (unsigned f = 0; blk && f < SEL_BLOCKS; f++)
      if ((*blk)[f]) printf("FIELD %s action=%u\n", FieldName(rt, int(f)).c_str(), unsigned((*blk)[f]));
    const TImpKeyTable& ids = df ? *c.DfIdKeys : *c.RtIdKeys;
    const TImpSplitTable& splits = df ? *c.DfIdKeySplit : *c.RtIdKeySplit;
    const TImpKeyTable& sims = df ? *c.DfSimKeys : *c.RtSimKeys;
    // The keys of a section are stored without gaps: the first one whose first field is 0 ends the
    // list.
    for (int k = 0; k < int(IMP_MAX_KEYS) && ids.k[num][k][0]; k++) {
      int n = 0;
      for (; n < int(IMP_KEY_FIELDS) && ids.k[num][k][n]; n++) {}
      // A split at or beyond the number of fields means that the key has no slash. With 3 fields,
      // split 3 is passed on as -1, while split 2 puts the slash before the third field.
      int split = splits.s[num][k];
      // Extended keys are numbered from 1 and k from 0, so k = 0 is matched with KeyNo 1.
      bool x = false;
      for (const TImpExtendedKey& e : c.ExtendedKeys)
        if (e.KeyNo == k + 1 && (df ? e.Df == num : e.Rt == num)) x = true;
      PrintKey(x ? "KEYX" : "KEY", k + 1, ids.k[num][k], split < n ? split : -1, rt);
    }
    for (int k = 0; k < int(IMP_MAX_KEYS) && sims.k[num][k][0]; k++)
      PrintKey("SIMILAR", k + 1, sims.k[num][k], -1, rt);
  }
  for (const TImpExclusivePair& p : c.ExclusivePairs)
    if (p.Fld1 > 0 && p.Fld2 > 0)
      printf("EXCL %s %s\n", FieldName(p.Rt, p.Fld1).c_str(), FieldName(p.Rt, p.Fld2).c_str());
  // An entry with neither a text nor a positive field number is passed over. A negative field
  // number is printed as "-".
  for (const TImpSpecialText& s : c.SpecialTexts)
    if (!s.Text.empty() || s.Fld > 0)
      printf("%s %s \"%s\"\n", s.Before ? "BEFORE" : "AFTER",
             s.Fld >= 0 ? FieldName(s.Rt, s.Fld).c_str() : "-", Utf8(s.Text).c_str());
  // The letter is the reverse of the flag: true prints N, false prints I.
  printf("TELJESMEZO %c\n", c.Teljesmezo ? 'N' : 'I');
  printf("REKORDAZONOSITO %d\n", c.Rekordazonosito);
  // The cast keeps a character above 127 positive where char is signed: byte 0xE1 prints as 225,
  // not -31.
  printf("IMPORTAZON %d\n", int(static_cast<unsigned char>(c.Importazon)));
  printf("NOJEL %d\n", c.Nojel);
  printf("SOROZATREKORD %d\n", c.Sorozatrekord);
  printf("ADATFORRAS %d\n", c.Adatforras);
  printf("TARGYSZO %d\n", c.Targyszo);
  printf("MEGLEVOTKIHAGY %d\n", c.MeglevotKihagy);
  auto ref = [](const CDref& d) {
    if (d.IsNullDref()) return std::string("-");
    const TDref& t = d;
    return Dref2Str(&t);
  };
  printf("KISTERSEGBE %s %s %s\n", ref(c.KistersegTelepules).c_str(),
         ref(c.KistersegKisterseg).c_str(), Utf8(c.KistersegText).c_str());
}

// ---- qcs ----------------------------------------------------------------------------------------

TPathFieldAccess g_access;

// Walks the fields present in the record and calls itself for sub-records, lengthening the path:
// the second repeat of A with a field B inside is listed as "A[1].B". The depth test ends the
// recursion after levels 0 to 16.
void ListFields(PMemRec mr, const std::string& prefix, int depth) {
  if (!mr || !mr->DbRec || depth > 16) return;
  TDB_rt rt = _memrec_rt(mr);
  const uint8_t* body = REC_ADDR(mr->DbRec);
  // Byte 1 of the record body is the number of fields present. Their numbers are copied out first,
  // so the loop does not depend on that array while the access functions work on the record.
  std::vector<uint8_t> flds(__GetFldNoArr(mr), __GetFldNoArr(mr) + body[1]);
  for (unsigned fld : flds) {
    TFieldType t = FLD_TYPE(mr, fld);
    std::string name = prefix + FieldName(rt, int(fld));
    if (IsRepSubType(t)) {
      unsigned c = GetRepNum(mr, fld);
      for (unsigned r = 0; r < c; r++) {
        CAutoMr sub;
        if (GetSubR(mr, fld, r, &sub) == 1 && sub.Mr.DbRec)
          ListFields(&sub, name + "[" + std::to_string(r) + "].", depth + 1);
      }
      continue;
    }
    // A single field gets one pass and no index. A repeated field gets a pass per occurrence, each
    // with its index, and prints nothing when it has none.
    bool rep = IsRepeatedType(t);
    unsigned c = rep ? GetRepNum(mr, fld) : 1;
    for (unsigned r = 0; r < c; r++) {
      std::string text;
      // The secrecy test comes before the read, so the value of a secret field is never fetched,
      // only masked. A value that Text refuses is left out of the listing.
      if (g_access.Secret(rt, fld))
        text = "<****>";
      else if (g_access.Text(mr, fld, int(r), &text) != 0)
        continue;
      printf("  %s%s = %s\n", name.c_str(), rep ? ("[" + std::to_string(r) + "]").c_str() : "",
             text.c_str());
    }
  }
}

int Qcs(const char* descPath, const char* path) {
  CMemoryHmProg prog;
  CExchangeReader r(&prog);
  if (!LoadDescriptor(&r, descPath, prog)) {
    // A descriptor file that cannot be opened leaves prog.Errors empty, so the count is raised to
    // 1 to agree with the ERROR line already printed.
    printf("records=0 errors=%zu\n", prog.Errors.size() ? prog.Errors.size() : size_t(1));
    return 1;
  }
  size_t shown = 0;
  if (!r.OpenExchange(path)) {
    printf("ERROR %u 0 %s\n", unsigned(IMP_ERR_INPUT_OPEN), path);
    printf("records=0 errors=1\n");
    return 1;
  }
  // The header values are printed whether or not the check succeeds, so that a refused file still
  // shows what was read from it. A nonzero result only keeps the record loop from running.
  int h = r.CheckExchangeHeader();
  if (!r.SrcDbId.empty()) printf("HEADER AbAzon %s\n", Utf8(r.SrcDbId).c_str());
  if (r.HdrCel) printf("HEADER Cel %c\n", r.HdrCel);
  if (!r.HdrProgram.empty()) printf("HEADER Program %s\n", Utf8(r.HdrProgram).c_str());
  if (!r.HdrKuldi.empty()) printf("HEADER Kuldi %s\n", Utf8(r.HdrKuldi).c_str());
  if (!r.HdrKeszult.empty()) printf("HEADER Keszult %s\n", Utf8(r.HdrKeszult).c_str());
  printf("HEADER Rekord %lu+%lu+%lu\n", r.HdrCounts[0], r.HdrCounts[1], r.HdrCounts[2]);
  for (const std::string& c : r.HdrComments) printf("HEADER Megjegyzes %s\n", Utf8(c).c_str());
  PrintErrors(prog, &shown);
  unsigned records = 0;
  if (h == 0) {
    while (!r.AtEnd()) {
      CAutoMr mr;
      int got = r.ReadExchangeRecord(&mr);
      // Printing straight after the read puts the errors of a record before its own REC line and
      // before anything about the next one.
      PrintErrors(prog, &shown);
      // A refused record is not counted and does not stop the run; the loop goes on until the
      // reader reports the end.
      if (!got || !mr.Mr.DbRec) continue;
      records++;
      int df = _memrec_file(&mr.Mr);
      // Sub-records are counted in records but get no REC line. They are handed back to the
      // reader, so N can be larger than the number of REC lines.
      if (CExchangeReader::IsSubRecordDataFile(df)) {
        r.ParkSubRecord(&mr.Mr);
        continue;
      }
      printf("REC %s %s %s\n", Utf8(r.IncomingRefText).c_str(), DfName(df),
             RtName(_memrec_rt(&mr.Mr)));
      ListFields(&mr.Mr, "", 0);
    }
  }
  // Picks up errors recorded after the last print inside the loop, for instance while a sub-record
  // is parked. With nothing new it prints nothing.
  PrintErrors(prog, &shown);
  printf("records=%u errors=%zu\n", records, prog.Errors.size());
  return prog.Errors.empty() ? 0 : 1;
}

// ---- keys ---------------------------------------------------------------------------------------

int Keys(const std::string& rtName, const std::string& field, const std::string& textUtf8) {
  const TDbaseInfo* d = DbaseInfo;
  int rt = -1, df = -1;
  // The type name is compared without regard to case. The first data file holding that type then
  // stands for it, because a record can only be made for a data file.
  for (size_t i = 0; i < d->RtNames.size(); i++)
    if (d->RtNames[i] && strcasecmp(d->RtNames[i], rtName.c_str()) == 0) rt = int(i) + d->RtOff;
  for (size_t i = 0; rt > 0 && i < d->DfTypes.size(); i++)
    if (d->DfTypes[i] == rt) {
      df = int(i) + d->DfOff;
      break;
    }
  if (df < 0) {
    fprintf(stderr, "impread: no data file of record type %s\n", rtName.c_str());
    return 2;
  }
  CMemoryHmProg prog;
  CAllVesz e(&prog, 1);
  e.SetRecordContext("", df);
  if (size_t(rt - d->RtOff) < d->FldNames.size()) e.RtFldNames = d->FldNames[size_t(rt - d->RtOff)];
  int fld = e.FindFldByName(field.c_str());
  // The name lookup goes first, and a number is tried only when it fails. atoi stops at the first
  // non-digit, so "12x" is taken as field 12.
  if (fld <= 0 && !field.empty() && field[0] >= '0' && field[0] <= '9') fld = atoi(field.c_str());
  // The number must be 1 to 255 because it is stored below in a byte list in which 0 marks the
  // end.
  if (fld <= 0 || fld > 255) {
    fprintf(stderr, "impread: no field %s\n", field.c_str());
    return 2;
  }
  CAutoMr mr;
  NewMemRec(&mr.Mr, TDB_df(df));
  // The record gets the text in the Varkona coding, so the UTF-8 argument is converted on the way
  // in and the finished keys are converted back for printing.
  std::string own = UnicodeToVarkona(Utf8ToUnicode(textUtf8));
  TFieldType t = FLD_TYPE(&mr.Mr, unsigned(fld));
  if (FldTypeClass(t) == REP_CSTR_FLD)
    ModCstrR(&mr.Mr, unsigned(fld), IMP_REP_APPEND, own.c_str());
  else if (FldTypeClass(t) == CSTR_FLD)
    ModCstr(&mr.Mr, unsigned(fld), own.c_str());
  else {
    fprintf(stderr, "impread: %s is not a text field\n", field.c_str());
    return 2;
  }
  // A key list with a single field, ended by 0, so that the keys come from this field alone.
  const uint8_t list[2] = {uint8_t(fld), 0};
  CAllVesz::TKeys keys;
  if (e.BuildFieldKeys(&mr.Mr, list, false, &keys) != 0) return 0;
  for (const auto& k : keys) printf("%d %s\n", k.first, UnicodeToUtf8(VarkonaToUnicode(k.second)).c_str());
  return 0;
}

// ---- compare ------------------------------------------------------------------------------------

int Compare(const char* descPath, const char* path, const std::string& ref1, const std::string& ref2) {
  CMemoryHmProg prog;
  // One object serves as descriptor, reader and comparer, so the comparison runs under the
  // settings that were just parsed.
  CAllVesz r(&prog, 0xFFFFFFFF);
  if (!LoadDescriptor(&r, descPath, prog)) return 1;
  if (!r.OpenExchange(path) || r.CheckExchangeHeader() != 0) {
    size_t shown = 0;
    PrintErrors(prog, &shown);
    return 1;
  }
  // The records are kept behind pointers until the end of the function, because the comparison
  // needs two of them at once and works through plain PMemRec pointers.
  std::map<std::string, std::unique_ptr<CAutoMr>> recs;
  while (!r.AtEnd()) {
    auto mr = std::make_unique<CAutoMr>();
    if (!r.ReadExchangeRecord(&mr->Mr) || !mr->Mr.DbRec) continue;
    if (CExchangeReader::IsSubRecordDataFile(_memrec_file(&mr->Mr))) {
      r.ParkSubRecord(&mr->Mr);
      continue;
    }
    // The references are stored in UTF-8 to match the command line arguments. If a reference
    // occurs twice in the file, the later record replaces the earlier one.
    recs[Utf8(r.IncomingRefText)] = std::move(mr);
  }
  // This test has to come before the lookups with [] below, which would insert a null pointer for
  // a missing reference. When both are missing, the message names the first.
  if (!recs.count(ref1) || !recs.count(ref2)) {
    fprintf(stderr, "impread: no record %s in the file\n", recs.count(ref1) ? ref2.c_str() : ref1.c_str());
    return 1;
  }
  PMemRec a = &recs[ref1]->Mr, b = &recs[ref2]->Mr;
  r.SetRecordContext(r.IncomingRefText, _memrec_file(a));
  uint8_t results[IMP_NUMBERS];
  int score = 0;
  bool same = r.CompareRecords(a, b, nullptr, results, &score);
  printf("score=%d outcome=%d\n", score, same ? 1 : 0);
  const TRecTypeDesc* rd = a->RDesc;
  // results is indexed by position in the record type, not by field number: slot u belongs to
  // field FldOff + u. With FldOff 1, slot 0 is field 1.
  for (unsigned u = 0; rd && u < rd->FldNum && u < IMP_NUMBERS; u++) {
    unsigned f = rd->FldOff + u;
    // Fields empty in both records are not listed; one filled on a single side is.
    if (GetFldSize(a, f) == 0 && GetFldSize(b, f) == 0) continue;
    static const char* const words[] = {"differ", "equal", "skip"};
    printf("FIELD %s %s\n", FieldName(_memrec_rt(a), int(f)).c_str(), results[u] <= 2 ? words[results[u]] : "?");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::unique_ptr<TDbaseInfo> sample;
  // This runs before the argument counts are tested, since those counts assume that a leading
  // --desc and its file are gone. sample is declared in main so that a description it receives
  // lasts through the whole command.
  if (!tooldesc::UseDescription("impread", &args, &sample)) return 2;
  if (args.empty()) return Usage();
  if (args[0] == "desc" && args.size() == 2) {
    CMemoryHmProg prog;
    CExchangeReader cfg(&prog);
    if (!LoadDescriptor(&cfg, args[1].c_str(), prog)) return 1;
    PrintDescriptor(cfg);
    return 0;
  }
  if (args[0] == "qcs" && args.size() == 3) return Qcs(args[1].c_str(), args[2].c_str());
  if (args[0] == "keys" && args.size() == 4) return Keys(args[1], args[2], args[3]);
  if (args[0] == "compare" && args.size() == 5)
    return Compare(args[1].c_str(), args[2].c_str(), args[3], args[4]);
  return Usage();
}
