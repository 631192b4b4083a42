// The importer program: command line, local program services, matching and the import run (see
// ostrana.h).
#include "ostrana.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbase.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "imprecs.h"
#include "imptexts.h"
#include "journal.h"
#include "meminfo.h"
#include "qvdate.h"
#include "qvfcache.h"
#include "qvpath.h"
#include "qvuserstr.h"
#include "impdb.h"
#include "recordkeys.h"

TImportOptions ImportOpts;

namespace {

const char BANNER[] = "ostrana V2.52 - Varkona import : Pelmaro\n";
const char HISTORY_NAME[] = "ostrana.hst";
std::string g_logName = "ostrana.log";
std::string g_module;
TDbaseHandle g_db;

std::string IsoOf(const char* own) {
  if (!own) return std::string();
  std::vector<char> buf(strlen(own) * 2 + 1);
  UserToAscii(own, buf.data());
  return buf.data();
}

bool FileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Vformat(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) vsnprintf(&s[0], size_t(n) + 1, fmt, ap);
  return s;
}

}  // namespace

// ---- Program services over the local database ---------------------------------------------------

CLocalImportProg::CLocalImportProg() {}

void CLocalImportProg::LoadIdentity() {
  // The library of the database: the first stored record of the library data file.
  TDref lib;
  MakeNullDref(&lib);
  ImpForEachStoredRecord([&](const TDref& r) {
    if (r.RecId.Dfile != IMP_LIBRARY_DF) return 0;
    lib = r;
    return 1;
  });
  if (IsNullDref(&lib)) return;
  CAutoMr mr;
  if (ImpReadRecordChecked(&mr.Mr, &lib) != 0) return;
  LibDref = lib;
  LoadLibraryTexts(&mr.Mr, LibId, LibAltId);
  const void* g = GetFldAddr(&mr.Mr, LIB_FLD_GLOBDATA);
  if (g && GetFldSize(&mr.Mr, LIB_FLD_GLOBDATA) >= sizeof(TDref)) {
    TDref gd;
    memcpy(&gd, g, sizeof gd);
    GlobDataDref = gd;
  } else {
    GlobDataDref.MakeNull();
  }
}

int CLocalImportProg::ReadRecord(PMemRec mr, const TDref* ref) { return ImpReadRecordChecked(mr, ref); }

bool CLocalImportProg::ConfirmStart(bool noAsk) {
  BreakArmed = 1;
  if (noAsk) return true;
  return BatchAskWord("  Indulhat az import? (írja be az \"%s\" szót) ? ", "igen") != 0;
}

char* CLocalImportProg::RecordText(const TDref* ref, int16_t) {
  CAutoMr mr;
  if (!ref || ImpReadRecordChecked(&mr.Mr, ref) != 0) return nullptr;
  const uint8_t* mains = Dbase_RtMainFlds(_memrec_rt(&mr.Mr));
  if (!mains || !mains[0]) return nullptr;
  TFieldType t = FLD_TYPE(&mr.Mr, mains[0]);
  const char* s = static_cast<const char*>(IsRepeatedType(t) ? GetFldAddrR(&mr.Mr, mains[0], 0)
                                                             : GetFldAddr(&mr.Mr, mains[0]));
  if (!s || (FldTypeClass(t) != CSTR_FLD && FldTypeClass(t) != REP_CSTR_FLD)) return nullptr;
  return strdup(s);
}

const char* CLocalImportProg::DateText(bool withTime) {
  date_ = BatchDateText(withTime);
  return date_.c_str();
}

int CLocalImportProg::FindKey(int16_t index, TDref* out, const char* key) {
  // The identifier index: answered from the identifiers of the stored records.
  if (index == 45 && key) {
    auto it = Identifiers.find(key);
    if (it != Identifiers.end()) {
      if (out) *out = it->second;
      return 0;
    }
    return 15;
  }
  return ImpFindIndexKey(index, out, key);
}

int CLocalImportProg::ModifyRecord(PMemRec mr) {
  int e = ImpChangeRecordInFiles(mr);
  if (!e) {
    ForgetIdentifiers(mr->DbRec->Dref);
    NoteIdentifiers(mr);
  }
  return e;
}

int CLocalImportProg::DeleteRecord(PMemRec mr, int check) {
  TDref ref = mr && mr->DbRec ? mr->DbRec->Dref : TDref();
  int e = ImpDeleteRecordFromFiles(mr, check);
  if (!e) ForgetIdentifiers(ref);
  return e;
}

int CLocalImportProg::AddRecord(PMemRec mr) {
  int e = ImpAddRecordToFiles(mr);
  if (!e) NoteIdentifiers(mr);
  return e;
}

int CLocalImportProg::DataFilePath(std::string& name) {
  if (name.find('/') != std::string::npos || name.find(':') != std::string::npos) return 0;
  name = std::string(DbPath ? DbPath : ".") + "/" + name.substr(0, 250);
  return 1;
}

void CLocalImportProg::LogPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vformat(fmt, ap);
  va_end(ap);
  BatchLogPrintf("%s", s.c_str());
}

void CLocalImportProg::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vformat(fmt, ap);
  va_end(ap);
  HostPrintf("%s", s.c_str());
}

int CLocalImportProg::CreateKeyList(PMemRec mr, TKeyList* kl) {
  if (!kl) return 1;
  *kl = TKeyList();
  std::vector<std::pair<int16_t, std::string>> keys;
  if (int r = RecordIndexKeys(mr, &keys)) return r;
  auto& store = keyLists_[kl];
  store.first.clear();
  store.second.clear();
  for (const auto& k : keys) {
    if (k.second.size() > 254) continue;
    store.first.push_back(uint32_t(store.second.size()));
    uint8_t head[8] = {uint8_t(k.first & 0xFF), uint8_t(uint16_t(k.first) >> 8),
                       uint8_t(k.second.size() + 1), 0, 1, 0, 1, 0};
    store.second.insert(store.second.end(), head, head + 8);
    store.second.insert(store.second.end(), k.second.begin(), k.second.end());
    store.second.push_back(0);
  }
  kl->KeyNum = uint16_t(store.first.size());
  kl->KeyBegOffs = store.first.data();
  kl->Keys = store.second.data();
  return 0;
}

void CLocalImportProg::DelKeyList(TKeyList* kl) {
  if (!kl) return;
  keyLists_.erase(kl);
  *kl = TKeyList();
}

void CLocalImportProg::NoteIdentifiers(PMemRec mr) {
  if (!mr || !mr->DbRec) return;
  TDref ref = mr->DbRec->Dref;
  if (const char* id = static_cast<const char*>(GetFldAddr(mr, SYS_IMPORTAZON))) Identifiers.emplace(id, ref);
  for (unsigned i = 0; i < GetRepNum(mr, SYS_KULSO_AZON); i++)
    if (const char* id = static_cast<const char*>(GetFldAddrR(mr, SYS_KULSO_AZON, i))) Identifiers.emplace(id, ref);
}

void CLocalImportProg::ForgetIdentifiers(const TDref& ref) {
  for (auto it = Identifiers.begin(); it != Identifiers.end();)
    it = DREFEQ(&it->second, &ref) ? Identifiers.erase(it) : std::next(it);
}

int CLocalImportProg::LoadIdentifiers() {
  Identifiers.clear();
  return ImpForEachStoredRecord([&](const TDref& r) {
    CAutoMr mr;
    if (ImpReadRecordChecked(&mr.Mr, &r) != 0) return 0;  // unreadable records hold no identifier
    NoteIdentifiers(&mr.Mr);
    return 0;
  });
}

// ---- The program object -------------------------------------------------------------------------

COstrana::COstrana(CLocalImportProg* prog, uint32_t maxRecords, bool sameDb)
    : CAllVesz(prog, maxRecords), Local(prog), SameDb(sameDb) {}

COstrana::~COstrana() {
  if (History) fclose(History);
}

int COstrana::OpenExchangeInput(const std::string& path, const std::string& historyName) {
  HistoryName = historyName;
  if (!OpenExchange(path.c_str()) || InputEmpty()) {
    Prog->Printf("  File megnyitási hiba: %s\n", path.c_str());
    return 208;
  }
  std::string h = historyName;
  if (!h.empty() && Prog->DataFilePath(h)) History = fopen(h.c_str(), "a");
  HistoryName = h;
  return 0;
}

int COstrana::CanStopNow() {
  static int countdown = 100;
  if (--countdown <= 0) return 1;
  return WaitingCount() == 0 ? 1 : 0;
}

bool COstrana::ResolveReference(const std::string& refText, TDref* out) {
  CDref r;
  if (!r.StrToDref(refText)) return false;
  std::string marker = SourceMarker(refText);
  TDref found;
  if (Prog->FindKey(45, &found, marker.c_str()) == 0) {
    *out = found;
    return true;
  }
  // Not in the database yet: a placeholder record that the record itself fills when it comes.
  int df = r.GetDfile();
  if (!ImportsDataFile(df) || IsSubRecordDataFile(df)) return false;
  return Placeholder(marker, df, out) == 0;
}

int COstrana::Placeholder(const std::string& marker, int df, TDref* out) {
  CAutoMr ph;
  if (!NewMemRec(&ph.Mr, TDB_df(df))) return IMP_ERR_MEMORY;
  ModCstr(&ph.Mr, SYS_IMPORTAZON, marker.c_str());
  ModCstrR(&ph.Mr, SYS_MEGJEGYZES, IMP_REP_APPEND, (ImpPlaceholderNote() + ImportMark).c_str());
  ModLong(&ph.Mr, SYS_BEVITEL, CurrDate());
  int e = WriteImportedRecord(&ph.Mr, false, true, 2);
  if (e) {
    WriteErrors++;
    return e;
  }
  *out = ph.Mr.DbRec->Dref;
  AddNewRef(out);
  Unresolved++;
  EmptyPlaceholders++;
  if (df < int(IMP_DF_TABLE)) {
    DfRefsCreated[size_t(df)]++;
    DfEmpty[size_t(df)]++;
  }
  return 0;
}

int COstrana::ImportNextRecord() {
  CAutoMr mr;
  if (ReadExchangeRecord(&mr.Mr) && mr.Mr.DbRec) ImportRecord(&mr.Mr);
  return AtEnd() ? IMP_ERR_END_OF_INPUT : 0;
}

int COstrana::FindExistingRecord(PMemRec mr) {
  TargetWasPlaceholder = false;
  TDref found;
  bool hit = Prog->FindKey(45, &found, SrcMarker.c_str()) == 0;
  for (unsigned i = 0; !hit && i < GetRepNum(mr, SYS_KULSO_AZON); i++) {
    const char* id = static_cast<const char*>(GetFldAddrR(mr, SYS_KULSO_AZON, i));
    hit = id && Prog->FindKey(45, &found, id) == 0;
  }
  if (!hit) return 0;
  if (Prog->ReadRecord(TargetRec, &found) != 0) return 0;
  std::string id = IsoOf(static_cast<const char*>(GetFldAddr(TargetRec, SYS_IMPORTAZON)));
  if (IsNewRef(&found)) {
    // This run's placeholder: the reference to it is resolved now.
    TargetWasPlaceholder = true;
    Unresolved--;
    int df = _memrec_file(mr);
    if (df < int(IMP_DF_TABLE)) DfRefsCreated[size_t(df)]--;
    return 2;
  }
  Prog->LogPrintf(" AZON: %s(%s)", Dref2Str(&found).c_str(), id.c_str());
  return 1;
}

int COstrana::CompareAndPrepare(PMemRec mr) {
  int df = _memrec_file(mr);
  if (TargetWasPlaceholder) {
    DelFld(TargetRec, SYS_MEGJEGYZES);
    if (IsNewRef(&TargetRec->DbRec->Dref)) {
      EmptyPlaceholders--;
      if (df < int(IMP_DF_TABLE)) DfEmpty[size_t(df)]--;
      RemoveNewRef(&TargetRec->DbRec->Dref);
    }
    NewRecs++;
    if (df < int(IMP_DF_TABLE)) DfNew[size_t(df)]++;
  } else {
    DelFld(TargetRec, SYS_MEGJEGYZES1);
  }
  int sum = 0;
  for (unsigned f = GenFldOff; f < GenFldOff + GenFldNum; f++) sum += ApplyFieldRule(mr, f, TargetWasPlaceholder);
  for (unsigned f = RtFldOff; f < RtFldOff + RtFldNum; f++) sum += ApplyFieldRule(mr, f, TargetWasPlaceholder);
  if (SpecialProcessing) return sum;
  const char* id = static_cast<const char*>(GetFldAddr(TargetRec, SYS_IMPORTAZON));
  if ((id && SrcMarker == id) || FindCstrRep(TargetRec, SYS_KULSO_AZON, SrcMarker.c_str(), false) >= 0) return sum;
  if (!id)
    ModCstr(TargetRec, SYS_IMPORTAZON, SrcMarker.c_str());
  else
    ModCstrR(TargetRec, SYS_KULSO_AZON, IMP_REP_APPEND, SrcMarker.c_str());
  return sum | 0x1000;
}

void COstrana::DeleteImported(PMemRec rec) {
  int e = Prog->DeleteRecord(rec, 0);
  if (e) {
    NotDeletable++;
    Prog->LogPrintf(" Törlés sikertelen (%d)", e);
    return;
  }
  Deleted++;
  Prog->LogPrintf(" Töröltem");
}

void COstrana::ImportRecord(PMemRec mr) {
  int df = _memrec_file(mr);
  bool sub = IsSubRecordDataFile(df);
  SetRecordContext(IncomingRefText, df);
  if (sub) {
    if (!CelIs(df, 'T')) ParkSubRecord(mr);
    return;
  }
  DropFields(mr);
  if (REC_ADDR(mr->DbRec)[1] < 2 && !CelIs(df, 'T')) {
    ReportError(IMP_ERR_EMPTY_REC, SrcMarkerText().c_str(), LineNo > 2 ? LineNo - 2 : 0);
    Skipped++;
    return;
  }
  Prog->LogPrintf("\n  %s :", SrcMarkerText().c_str());
  if (!RecordNote.empty()) Prog->LogPrintf(" %s ", RecordNote.c_str());
  RecordNote.clear();
  FreeMemRec(TargetRec);
  int r = FindExistingRecord(mr);
  if (r) {
    DelFld(TargetRec, SYS_MEGJEGYZES1);
    if (CelIs(df, 'T')) {
      DeleteImported(TargetRec);
    } else {
      int b = CompareAndPrepare(mr);
      if (b == 0) {
        Prog->LogPrintf(" Ugyanez");
        Unchanged++;
        if (df < int(IMP_DF_TABLE)) DfUnchanged[size_t(df)]++;
      } else {
        if (!TargetWasPlaceholder)
          ModLong(TargetRec, SYS_UTOLSOMODOSITAS, CurrDate());
        else if (GetFldSize(TargetRec, SYS_BEVITEL) == 0)
          ModLong(TargetRec, SYS_BEVITEL, CurrDate());
        if (WriteImportedRecord(TargetRec, true, true, 6) != 0) {
          WriteErrors++;
        } else {
          if (TargetWasPlaceholder) {
            Prog->LogPrintf(" Bevive: %s", Dref2Str(&TargetRec->DbRec->Dref).c_str());
          } else if (b & ~0x1000) {
            Prog->LogPrintf(" Módosult");
            Modified++;
            if (df < int(IMP_DF_TABLE)) DfModified[size_t(df)]++;
          } else {
            Unchanged++;
          }
          ProcessBackReferences(TargetRec);
        }
      }
    }
  } else if (CelIs(df, 'T') || CelIs(df, 'X')) {
    Prog->LogPrintf(" nincs ilyen rekord");
    Skipped++;
  } else {
    if (GetFldSize(mr, SYS_BEVITEL) == 0) ModLong(mr, SYS_BEVITEL, CurrDate());
    if (WriteImportedRecord(mr, false, true, 7) != 0) {
      WriteErrors++;
    } else {
      Prog->LogPrintf(" Bevive: %s", Dref2Str(&mr->DbRec->Dref).c_str());
      NewRecs++;
      if (df < int(IMP_DF_TABLE)) DfNew[size_t(df)]++;
      ProcessBackReferences(mr);
    }
  }
  FreeMemRec(TargetRec);
}

void COstrana::PrintRunHeader(const std::string& descPath) {
  Prog->Printf("  Cfg:%s\n  Küldő:%s / %s\n  Készítő:%s\n  Küldés ideje:%s  Rekordok:", descPath.c_str(),
               SrcDbId.c_str(), HdrKuldi.empty() ? "<Nincs kitöltve>" : HdrKuldi.c_str(),
               HdrProgram.empty() ? "<ismeretlen>" : HdrProgram.c_str(),
               HdrKeszult.empty() ? "<ismeretlen>" : HdrKeszult.c_str());
  if (HdrCounts[0])
    Prog->Printf("%lu+%lu+%lu\n\n", HdrCounts[0], HdrCounts[1], HdrCounts[2]);
  else
    Prog->Printf("<nincs megadva>");
  // The letter each data file is imported under: the operator sees a deletion before it starts.
  Prog->Printf("\n  Cel:%c", Cel);
  for (const auto& s : Sections) {
    if (!s.first) continue;
    Prog->Printf(" %s:%c", DbaseInfo && size_t(s.second - DbaseInfo->DfOff) < DbaseInfo->DfNames.size()
                                ? DbaseInfo->DfNames[size_t(s.second - DbaseInfo->DfOff)]
                                : "?",
                 EffectiveCel(s.second));
  }
}

void COstrana::PrintImportSummary() {
  if (WriteErrors || ErrorCount) Prog->Printf("\n");
  Prog->Printf("\n\n  Beolvasva:%ld %s\n  kihagyva:%ld, ", long(RecordCount), BatchProgressText().c_str(),
               Skipped + long(SkippedTotal));
  if (Cel == 'T')
    Prog->Printf("törölve:%ld, mod:%ld, sikertelen:%ld", Deleted, ChangedInsteadOfDeleted, NotDeletable);
  else
    Prog->Printf("új:%ld, mod:%ld, marad:%ld, egyez:%ld törölt:%ld+%ld-%ld", NewRecs, Modified, Unchanged,
                 Reconciled, Deleted, ChangedInsteadOfDeleted, NotDeletable);
  if (WriteErrors) Prog->Printf("\n!! Rekord kiírási hibák:%ld !!", WriteErrors);
  if (Unresolved) {
    Prog->Printf("\n!! Fel nem oldott hivatkozás:%ld !!", Unresolved);
    Prog->LogPrintf("\n(kereshető: MEGJEGYZES=%s\n", IsoOf(ImportMark.c_str()).c_str());
  }
  if (UndefinedSubs) Prog->Printf("\n!! Definiálatlan almező hivatkozások:%ld !!", long(UndefinedSubs));
  if (WaitingCount()) Prog->Printf("\n!! Fel nem használt almezők:%ld !!", long(WaitingCount()));
  if (FailedRecords) Prog->Printf("\n!! Hibás rekordok:%ld !!", long(FailedRecords));
  Prog->Printf("\n");
  Prog->LogPrintf("\n### Adatfajl              Uj     Mod    Egyez HivErr Maradt  Üres");
  for (unsigned df = 0; df < IMP_DF_TABLE && DbaseInfo; df++) {
    if (!DfNew[df] && !DfModified[df] && !DfRefsCreated[df] && !DfUnchanged[df] && !DfEmpty[df]) continue;
    const char* name = Dbase_IsDf(DbaseInfo, int(df)) && size_t(df - DbaseInfo->DfOff) < DbaseInfo->DfNames.size()
                           ? DbaseInfo->DfNames[df - DbaseInfo->DfOff]
                           : "?";
    Prog->LogPrintf("\n  %-20.20s%7ld%7ld%7ld%7ld%7ld%7ld", name ? name : "?", DfNew[df], DfModified[df], 0L,
                    DfRefsCreated[df], DfUnchanged[df], DfEmpty[df]);
  }
  Prog->LogPrintf("\n");
}

void COstrana::WriteHistoryEntry() {
  if (!History) return;
  int n = fprintf(History, "%-16.16s | %-16.16s |%6ld | %s / %.60s\n", RunDate.c_str(),
                  HdrKeszult.empty() ? "<ismeretlen>" : HdrKeszult.c_str(), long(RecordCount),
                  InputName.c_str(), HdrKuldi.empty() ? "<Nincs kitöltve>" : HdrKuldi.c_str());
  if (n > 0 && fflush(History) == 0) {
    Prog->LogPrintf("\n  História bejegyzés kiírva.\n");
  } else {
    ReportError(IMP_ERR_HISTORY, HistoryName.c_str(), 0);
    Prog->LogPrintf("\n  História bejegyzés sikertelen.\n");
  }
}

int COstrana::RunImport(const char* desc, size_t len, const std::string& descPath, const std::string& logName,
                        bool autoConfirm) {
  RunDate = Prog->DateText(true);
  ImportMark = ImpOwnText(std::string(IMP_IMPORT_MARK_ISO) + "$" + RunDate);
  // The descriptor: a wrong first line or any error ends the run before anything is written.
  if (uint32_t e = ParseDescriptorText(desc, len)) return int(e);
  if (!KistersegTelepules.IsNullDref() || !KistersegKisterseg.IsNullDref()) {
    ReportError(IMP_ERR_NOT_KISTERSEG, "", 0);
    return IMP_ERR_NOT_KISTERSEG;
  }
  int r = CheckExchangeHeader();
  if (r) return r == -1 ? 0xFFFF : r;
  SpecialProcessing = SameDb && !SrcDbId.empty() && SrcDbId == Prog->GetLibraryId();
  if (SpecialProcessing) Prog->Printf("  Speciális feldolgozás: a rekordok ebből az adatbázisból származnak\n");
  Prog->Printf("\n  Input:%s   Log:%s", InputName.c_str(), logName.c_str());
  PrintRunHeader(descPath);
  Prog->Printf("\n");
  if (!Prog->ConfirmStart(autoConfirm)) return 0;
  if (Prog->GetLibraryId().empty()) {
    // Without a library identifier no record can be marked as this library's: nothing is read.
    ReportError(IMP_ERR_NO_DBID, "", 0);
    PrintImportSummary();
    return IMP_ERR_NO_DBID;
  }
  int m = 0;
  for (;;) {
    if (NextRecordAllowed()) break;
    m = ImportNextRecord();
    if (m != 0 && m != int(IMP_ERR_END_OF_INPUT)) {
      ReportError(uint32_t(m), "", 0);
      break;
    }
    if (m) break;
  }
  r = m;
  PrintImportSummary();
  if (RecordCount && History) {
    fseek(History, 0, SEEK_END);
    if (ftell(History) < 10) {
      fputs("------------------------------------------------------------------------------\n"
            "| Varkona import | História                                     Pelmaro 1995 |\n"
            "------------------------------------------------------------------------------\n\n"
            "  Import ideje   | Küldés ideje     | Rek.  | File / Küldő\n"
            "------------------------------------------------------------\n",
            History);
      Prog->LogPrintf("  Uj história file létrehozva.\n");
    }
    WriteHistoryEntry();
  }
  if (r == 0 || r == int(IMP_ERR_END_OF_INPUT)) {
    // Records lost on the way are a failed run, even though the rest was imported.
    if (WriteErrors || FailedRecords || UndefinedSubs) return 352;
  }
  return r;
}

// ---- The program ----------------------------------------------------------------------------------

namespace {

TArgTypeDesc g_options[18];

void BuildOptions() {
  TImportOptions& o = ImportOpts;
  TArgTypeDesc rows[18] = {
      {atPath, "P", &QvmFPath, 0, 0},
      {atPath, "D", &DbPath, 0, 0},
      {atPath, "J", &JournalPath, 0, 0},
      {atLog, "Aigen", &o.AutoConfirm, 1, 1},
      {atPath, "L", &o.LogNameOpt, 0, 0},
      {TArgType(atLog | atMultiArg), "teszt", &MemInfo.ProgMode, 1, 1},
      {atLog, "teszt", &MemInfo.InitProgMode, 1, 1},
      {atLog, "nojournal", &o.JournalOff, 0xFFFF, 0},
      {atLog, "?", &o.Help, 1, 1},
      {atLog, "help", &o.Help, 1, 1},
      {atLog, "c:852", &o.CodePage, 3, 3},
      {atLog, "c:iso2", &o.CodePage, 2, 2},
      {atLog, "c:cwi", &o.CodePage, 1, 1},
      {atLog, "c:utf8", &o.CodePage, 4, 4},
      {atLog, "c:ansel", &o.CodePage, 5, 5},
      {atLog, "check", &o.Check, 1, 1},
      {atPath, "C", &o.DescNameOpt, 0, 0},
      {atEndArgs, nullptr, nullptr, 0, 0},
  };
  memcpy(g_options, rows, sizeof rows);
}

void PrintUsage() {
  fprintf(BatchConsole ? BatchConsole : stdout,
          "  Használat: OSTRANA infile [opciok] \n"
          "    infile    - input file neve (pl:qv_csere.qcs)\n"
          "    opcio     - /Cfile, /Ppath, /Dpath\n"
          "      /Cfile  - Import leíró file (def:ostrana.cfg)\n"
          "      /Ppath  - Adatbázis szerkezet helye (def:a program wqm könyvtára)\n"
          "      /Dpath  - Adatbázis file-ok helye (def:/var/lib/varkona)\n"
          "      /Lpath  - log file neve\n"
          "      /Nmax   - max ennyi rekord importálandó\n\n");
}

int HandleImportArgs(int n) {
  if (n == 0 || n > 2) return -1;
  int seen = 0;
  for (int i = 1; i < _dos_argc && seen < n; i++) {
    char* a = _dos_argv[i];
    if (!a || !*a) continue;
    seen++;
    if ((a[0] == '/' || a[0] == '-') && a[1] == 'N') {
      ImportOpts.MaxRecords = a[2] ? uint32_t(strtoul(a + 2, nullptr, 10)) : 99999999u;
      a[0] = 0;
    } else if ((a[0] == '/' || a[0] == '-') && a[1] == 'S') {
      ImportOpts.SameDatabase = true;
      a[0] = 0;
    } else {
      std::string name(a, strnlen(a, 250));
      if (name.find('.') == std::string::npos) name += ".qcs";
      ImportOpts.InputName = name;
    }
  }
  return 0;
}

int CheckImportFiles() {
  std::string name = ImportOpts.DescNameOpt && *ImportOpts.DescNameOpt ? ImportOpts.DescNameOpt : "ostrana";
  // The extension is looked for from the fourth character on (a shorter name has none).
  if (name.size() <= 3 || name.find('.', 3) == std::string::npos) name += std::string(DbExt ? DbExt : "") + ".cfg";
  if (!FileExists(name)) {
    char full[QV_PATH_BUF];
    MakePath(full, name.c_str(), ftCFG, ExePath);
    if (!*full || !FileExists(full)) {
      HostPrintf("  File megnyitási hiba: %s\n", name.c_str());
      return 2;
    }
    name = full;
  }
  ImportOpts.DescPath = name;
  std::string in = ImportOpts.InputName;
  size_t dot = in.rfind('.');
  std::string ext = dot == std::string::npos ? "" : in.substr(dot);
  if (strcasecmp(ext.c_str(), ".exe") == 0) {
    HostPrintf("Programot (%s) nem lehet importálni!", in.c_str());
    return 208;
  }
  if (strcasecmp(ext.c_str(), ".arj") == 0 || strcasecmp(ext.c_str(), ".zip") == 0) {
    HostPrintf("Tömörítvényt (%s) nem lehet importálni!", in.c_str());
    return 208;
  }
  return 0;
}

int StandIn() { return 0; }

int OpenDatabase() {
  g_module = std::string(QvmFPath && *QvmFPath ? QvmFPath : (std::string(ExePath) + "/wqm").c_str()) + "/dbdescx.wqm";
  g_db = TDbaseHandle();
  g_db.DbOpenMode = domServerDbOpen;
  g_db.DbDescName = g_module.c_str();
  g_db.InitJournal = InitJournal;
  g_db.StartJournal = StartJournal;
  g_db.CloseJournal = CloseJournal;
  g_db.AbortJournal = _CloseJournal;
  g_db.IdxSetOpen = ImpOpenIndexSets;
  g_db.IdxSetClose = ImpCloseIndexSets;
  g_db.IdxSetFlush = ImpFlushIndexSets;
  g_db.QthOpen = StandIn;
  g_db.RecMemAlloc = PacketVrecAlloc;
  g_db.RecMemFree = PacketVrecFree;
  FcBackF = it_reset_dbfiles;
  ImpAbortJournal = _CloseJournal;
  int e = DbaseOpen(&g_db);
  if (e) {
    HostPrintf("\nAdatbázis megnyitása ........ Sikertelen\n      Hiba (%d/%x) : %s.\n", g_db.ErrNo,
               unsigned(g_db.OpenError),
               g_db.OpenError & 1 ? ("Adatbázis leírás betöltés (" + g_module + ")").c_str()
               : (g_db.OpenError & 0x2040) ? "Sérült v. nem létező adatbázis"
                                           : "Adatbázis megnyitás");
  }
  return e;
}

int CloseDatabase() {
  int e = DbaseClose(&g_db);
  if (e || g_db.CloseError)
    HostPrintf("\nAdatbázis lezárása .......... %s (%d/%x)\n\n", e ? "Sikertelen" : "Ok", g_db.ErrNo,
               unsigned(g_db.CloseError));
  return e;
}

int RunImportJob() {
  uint8_t login[40] = {};
  std::string prog = ImpOwnText("ostrana");
  std::string payload = "FFF" + prog + "GGG";
  memcpy(login, payload.data(), std::min(payload.size(), sizeof login));
  if (JournalOn) JournalData(TJournItemType(jitLOGIN), nullptr, 0, login, sizeof login);
  CLocalImportProg prog_;
  prog_.LoadIdentity();
  int r = prog_.LoadIdentifiers();
  if (!r) {
    COstrana o(&prog_, ImportOpts.MaxRecords, ImportOpts.SameDatabase);
    o.InputName = ImportOpts.InputName;
    r = o.OpenExchangeInput(ImportOpts.InputName, HISTORY_NAME);
    if (!r) {
      CMemMap m;
      if (!m.Open(ImportOpts.DescPath.c_str()) && !m.IsOpen()) {
        r = 105;
      } else {
        r = o.RunImport(m.Data() ? m.Data() : "", m.Size(), ImportOpts.DescPath, ProgramLogPath(),
                        ImportOpts.AutoConfirm != 0);
      }
    }
  }
  if (JournalOn) JournalShortData(TJournItemType(jitLOGOUT));
  if (r == int(IMP_ERR_END_OF_INPUT)) return 0;
  if (r) BatchLogPrintf("  Visszatérési érték: %u\n", unsigned(r));
  return r;
}

}  // namespace

int ImportMain(int argc, char** argv) {
  ImportOpts = TImportOptions();
  BuildOptions();
  InitProgArgsFrom(argc, argv);
  static BatchArgDesc args;
  args.Handler = HandleImportArgs;
  args.Usage = PrintUsage;
  args.Options = g_options;
  BatchHelpFlag = 0;
  BatchRunSpec spec;
  spec.Banner = BANNER;
  spec.Args = &args;
  spec.LogName = &g_logName;
  spec.LogHeader = BANNER;
  spec.AfterArgs = [] {
    if (ImportOpts.LogNameOpt && *ImportOpts.LogNameOpt) g_logName = ImportOpts.LogNameOpt;
  };
  spec.PreCheck = CheckImportFiles;
  spec.OpenDb = [] {
    JournalOn = ImportOpts.JournalOff ? 1 : 0;
    return OpenDatabase();
  };
  spec.CloseDb = CloseDatabase;
  spec.Job = RunImportJob;
  int level = RunBatchProgram(spec);
  if (MemInfo.ProgMode & pmTest) printf("\n Errorlevel: %d\n", level);
  return level;
}
