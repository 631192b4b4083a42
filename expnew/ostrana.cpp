// The importer program: command line, local program services, matching and the import run (see
// ostrana.h).
#include "ostrana.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cnvrec.h"
#include "dbase.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfreg.h"
#include "impdb.h"
#include "imprecs.h"
#include "imptexts.h"
#include "journal.h"
#include "libparams.h"
#include "meminfo.h"
#include "mintanum.h"
#include "ndx.h"
#include "qvargs.h"
#include "qvcodepage.h"
#include "qvdate.h"
#include "qvfcache.h"
#include "qvfintent.h"
#include "qvpath.h"
#include "qvuserstr.h"
#include "recordkeys.h"

// Imports an exchange file into the local database as a batch program. ImportMain gives the batch
// runner the option table, the file checks, the database open and close, and the job; the job
// loads library contexts and identifiers, then RunImport reads records until the input ends or a
// stop is asked for. An incoming record is matched by identifier, then by key fields, and is
// merged, reconciled, deleted or added; a reference to a record not stored yet creates a
// placeholder or sets the record aside. CLocalImportProg does the reading, writing and searching,
// and damage or write failures raise BreakFlag to end the run.
TImportOptions ImportOpts;

namespace {

const char BANNER[] = "ostrana V2.52 - Varkona import : Pelmaro\n";
const char HISTORY_NAME[] = "ostrana.hst";
// The batch runner gets the address of this string, so AfterArgs can still replace the name with
// the one from /L.
std::string g_logName = "ostrana.log";
// Lives at file scope because g_db.DbDescName points into its buffer; it must not change while the
// database handle is in use.
std::string g_module;
TDbaseHandle g_db;

// Converts through a buffer of twice the text's length plus the terminator, so 5 bytes get room
// for 11. Null gives an empty string, which lets callers pass the address of a field that may be
// absent.
std::string IsoOf(const char* own) {
  if (!own) return std::string();
  std::vector<char> buf(strlen(own) * 2 + 1);
  UserToAscii(own, buf.data());
  return buf.data();
}

// True for a regular file alone: a directory of the same name does not count as a descriptor.
bool FileExists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Formats twice: the first pass measures, on a copy because vsnprintf uses up the argument list,
// and the second writes into a string of exactly that length, so long text is not cut. An empty
// result or a format error gives an empty string.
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

// Fills LibDref, the two library identifiers and GlobDataDref from one library record. When no
// such record is found or it cannot be read, it returns early and leaves them as they were;
// RunImport refuses to import while the library identifier is empty.
void CLocalImportProg::LoadIdentity() {
  // The library of the database: the main library context's lib record, else the first stored
  // record of the library data file.
  TDref lib;
  MakeNullDref(&lib);
  if (MainLibrary() && MainLibrary()->LibRec.DbRec) lib = MainLibrary()->LibRec.DbRec->Dref;
  // The walk over the stored records is the slow way and runs when the context gave no reference;
  // returning 1 ends it at the first record of the library data file.
  if (IsNullDref(&lib))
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
  // The field must hold a whole TDref before it is copied out; an absent or shorter field gives a
  // null reference.
  if (g && GetFldSize(&mr.Mr, LIB_FLD_GLOBDATA) >= sizeof(TDref)) {
    TDref gd;
    memcpy(&gd, g, sizeof gd);
    GlobDataDref = gd;
  } else {
    GlobDataDref.MakeNull();
  }
}

int CLocalImportProg::ReadRecord(PMemRec mr, const TDref* ref) {
  int e = ImpReadRecordChecked(mr, ref);
  // A database shared by several libraries: the record as the library sees it.
  if (!e && MainLibrary() && MainLibrary()->ReadHook) MainLibrary()->ReadHook(mr);
  return e;
}

// The library's write hook decides what is stored. Null refuses the write with 205, the same
// pointer means mr goes out as it is, and a different record is written in its place and released
// here. Without a hook mr is written directly.
int CLocalImportProg::WriteConverted(PMemRec mr, bool add) {
  TLibWriteHook hook = MainLibrary() ? MainLibrary()->WriteHook : nullptr;
  if (!hook || !mr || !mr->DbRec) return add ? ImpAddRecordToFiles(mr) : ImpChangeRecordInFiles(mr);
  PDbRec conv = hook(mr, add ? 1 : 0);
  if (!conv) {
    if (add)
      HostPrintf("Add/Post NULL\n");
    else
      HostPrintf("PostProc NULL: %s\n", Dref2Str(&mr->DbRec->Dref).c_str());
    return 205;
  }
  if (conv == mr->DbRec) return add ? ImpAddRecordToFiles(mr) : ImpChangeRecordInFiles(mr);
  CAutoMr other;
  SetMemRec(&other.Mr, conv);
  int e = add ? ImpAddRecordToFiles(&other.Mr) : ImpChangeRecordInFiles(&other.Mr);
  // An added record gets its reference in the converted copy, so it is carried back: AddRecord
  // then notes the identifiers under it, and the importer logs it and uses it for back references.
  if (!e) mr->DbRec->Dref = other.Mr.DbRec->Dref;
  return e;
}

// False covers both a refusal and a missing answer; RunImport tells them apart by BatchNoAnswer.
// BreakArmed is set before the question, with /Aigen as well.
bool CLocalImportProg::ConfirmStart(bool noAsk) {
  BreakArmed = 1;
  if (noAsk) return true;
  return BatchAskWord("  Indulhat az import? (írja be az \"%s\" szót) ? ", "igen") != 0;
}

// Gives the first main field's text, or its first repetition, and null when the field is absent or
// is not a string. The read goes past ReadRecord, so the library's read hook is not applied. The
// caller frees the copy.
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

// The pointer leads into date_, so it holds until the next call; a caller that needs the text
// longer copies it, as RunImport does into RunDate.
const char* CLocalImportProg::DateText(bool withTime) {
  date_ = BatchDateText(withTime);
  return date_.c_str();
}

namespace {
// A look-up that met an index page its check refused (110): the import can no longer tell a
// record the database holds from a new one, so from then on it writes nothing (each write is
// refused with 110) and ends after the current record; the repair rebuilds the index sets.
int ImpIndexDamage = 0;

// Acts on errBadDbase alone and only the first time, so the operator gets one message however many
// look-ups meet the damage afterwards.
void NoteIndexDamage(int e) {
  if (e != errBadDbase || ImpIndexDamage) return;
  ImpIndexDamage = e;
  g_db.DamageMet = true;  // the close keeps the open mark: the next open asks for the repair
  HostPrintf("\n  Sérült index (%d): az import leáll.\n      Javítás: sampledb repair %s\n", e,
             DbPath ? FileNameText(DbPath).c_str() : ".");
  // RunImport also reads a nonzero BreakFlag as an interrupted run, and then leaves out the record
  // count check and the report of unfilled placeholders.
  BreakFlag = BreakFlag + 111;
}
}  // namespace

// Writes out on success only, and out may be null. Without index sets an identifier is looked up
// in the Identifiers table, and other indexes go to ImpFindByKeys.
int CLocalImportProg::FindKey(int16_t index, TDref* out, const char* key) {
  // The identifier index: answered from the identifiers of the stored records when the database
  // has no index sets.
  if (index == minta::IF_KULSOAZON && key && !ImpIndexesOn) {
    auto it = Identifiers.find(key);
    if (it != Identifiers.end()) {
      if (out) *out = it->second;
      return 0;
    }
    return HM_KEY_NOT_FOUND;
  }
  if (!key) return HM_KEY_NOT_FOUND;
  std::vector<TDref> hits;
  int e = ImpFindByKeys({{uint16_t(index), key}}, -1, &hits);
  // Damage looks like a plain miss to the caller, who would then add the record a second time. It
  // is noted before the return so that the add is refused.
  NoteIndexDamage(e);
  if (e != 0) return HM_KEY_NOT_FOUND;
  if (out) *out = hits.front();
  return 0;
}

int CLocalImportProg::ModifyRecord(PMemRec mr) {
  if (ImpIndexDamage) return -ImpIndexDamage;
  int e = WriteConverted(mr, false);
  if (!e) {
    // The old identifiers go first: one that the change removed from the record would otherwise
    // still find it. NoteIdentifiers then enters those the record holds now.
    ForgetIdentifiers(mr->DbRec->Dref);
    NoteIdentifiers(mr);
  }
  return e;
}

int CLocalImportProg::DeleteRecord(PMemRec mr, int check) {
  if (ImpIndexDamage) return ImpIndexDamage;
  // Copied before the call, so that forgetting the identifiers does not depend on what the
  // deletion leaves in mr.
  TDref ref = mr && mr->DbRec ? mr->DbRec->Dref : TDref();
  int e = ImpDeleteRecordFromFiles(mr, check);
  if (!e) ForgetIdentifiers(ref);
  return e;
}

int CLocalImportProg::AddRecord(PMemRec mr) {
  if (ImpIndexDamage) return -ImpIndexDamage;
  int e = WriteConverted(mr, true);
  // Noted after the write, because the record has its final reference only then.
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
  BatchLogVPrintf(fmt, ap);
  va_end(ap);
}

// The finished text goes on as the argument of a plain %s, so a percent sign in a file name or a
// record is not read as a format again.
void CLocalImportProg::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Vformat(fmt, ap);
  va_end(ap);
  HostPrintf("%s", s.c_str());
}

int CLocalImportProg::CreateKeyList(PMemRec mr, TKeyList* kl) { return keyLists_.Create(mr, kl); }

void CLocalImportProg::DelKeyList(TKeyList* kl) { keyLists_.Release(kl); }

// Returns the number of a new hit set that the caller must release with KillTh, or 0 on an error.
// Of the filter just the first data file is used, and -1 stands for no filter. The result -1 of
// the index search leads to the walk below; other errors do not.
int CLocalImportProg::FindByKeys(int count, const uint16_t* idx, const void* const* keys,
                                 int filterCount, const int16_t* filterDfs) {
  int df = filterCount > 0 && filterDfs ? filterDfs[0] : -1;
  std::vector<std::pair<uint16_t, std::string>> want;
  for (int i = 0; i < count; i++) want.emplace_back(idx[i], static_cast<const char*>(keys[i]));
  std::vector<TDref> hits;
  int e = ImpFindByKeys(want, df, &hits);
  NoteIndexDamage(e);
  if (e == 0) return Hits.Make(std::move(hits));
  if (e != -1) return 0;
  // No index sets: the stored records of the data file are walked.
  int err = ImpForEachStoredRecord([&](const TDref& r) {
    if (df >= 0 && r.RecId.Dfile != df) return 0;
    CAutoMr mr;
    // A record that cannot be read or gives no keys is passed over, and returning 0 lets the walk
    // go on to the next one.
    if (ImpReadRecordChecked(&mr.Mr, &r) != 0) return 0;
    CAllVesz::TKeys have;
    if (RecordIndexKeys(&mr.Mr, &have) != 0) return 0;
    CAllVesz::TKeys norm;
    // The stored record's keys are brought to their normal form before they are compared with the
    // wanted ones; a key that NormaliseIsbnKey answers with nonzero is left out.
    for (auto& k : have)
      if (!CAllVesz::NormaliseIsbnKey(k.first, &k.second)) norm.push_back(k);
    CAllVesz::NormaliseKeyList(&norm);
    // The record must carry all the wanted keys, so the first one missing rules it out. With no
    // wanted keys, every readable record that passes the filter is a hit.
    for (const auto& w : want) {
      bool found = false;
      for (const auto& k : norm)
        if (uint16_t(k.first) == w.first && k.second == w.second) found = true;
      if (!found) return 0;
    }
    hits.push_back(r);
    return 0;
  });
  if (err) return 0;
  return Hits.Make(std::move(hits));
}

// Searches the pairs AddPair stored under idx[0] for those linked to refs[0], and returns their
// entries once each as a new hit set. With the pairs (A,X), (B,X), (A,X) and (C,Y), asking for X
// gives A and B. Further indexes and references are not looked at.
int CLocalImportProg::FindByRefs(int count, const uint16_t* idx, const TDref* const* refs,
                                 int filterCount, const int16_t* filterDfs) {
  if (count < 1 || !idx || !refs || !refs[0]) return 0;
  int df = filterCount > 0 && filterDfs ? filterDfs[0] : -1;
  std::vector<TDref> hits;
  auto range = Pairs.equal_range(idx[0]);
  for (auto it = range.first; it != range.second; ++it) {
    const TDref& entry = it->second.first;
    if (!DREFEQ(&it->second.second, refs[0])) continue;
    if (df >= 0 && entry.RecId.Dfile != df) continue;
    if (std::none_of(hits.begin(), hits.end(), [&](const TDref& h) { return DREFEQ(&h, &entry); }))
      hits.push_back(entry);
  }
  return Hits.Make(std::move(hits));
}

int CLocalImportProg::FindIdentifierPrefix(const std::string& prefix) {
  std::vector<TDref> hits;
  int e = ImpFindByKeys({{uint16_t(45 | 0x8000), prefix}}, -1, &hits);
  NoteIndexDamage(e);
  if (e == -1) {
    // Identifiers with a common prefix stand together in the ordered table, so the walk starts at
    // the first of them and ends at the first without it. For AB it takes AB and ABC and stops at
    // AC. A record found under two identifiers is listed once.
    for (auto it = Identifiers.lower_bound(prefix);
         it != Identifiers.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      if (std::none_of(hits.begin(), hits.end(),
                       [&](const TDref& h) { return DREFEQ(&h, &it->second); }))
        hits.push_back(it->second);
  }
  return Hits.Make(std::move(hits));
}

// A hit set is tried first, then a stored index by its number; a number in the hit set range that
// names no set gives -1.
int32_t CLocalImportProg::GetIndexRefCount(uint16_t idx) {
  if (const std::vector<TDref>* set = Hits.Find(idx)) return int32_t(set->size());
  return idx < HM_FIRST_HITSET ? ImpIndexRefCount(idx) : -1;
}

// The entry goes into the hit set and the pair into Pairs under the same number. FindByRefs reads
// the pairs, while GetThFirst and GetThNext see the entries alone.
void CLocalImportProg::AddPair(uint16_t th, const TDref& entry, const TDref& linked) {
  Hits.Add(th, entry);
  Pairs.emplace(th, std::make_pair(entry, linked));
}

const char* CLocalImportProg::GetThFirst(uint16_t th, TDref* ref, char* key) {
  return Hits.First(th, ref, key);
}

const char* CLocalImportProg::GetThNext(uint16_t th, TDref* ref, char* key, TDref*, char*) {
  return Hits.Next(th, ref, key);
}

// The pairs go together with their set; left behind, they would still answer FindByRefs under that
// number.
int CLocalImportProg::KillTh(uint16_t th) {
  Pairs.erase(th);
  return Hits.Kill(th);
}

// Keeps the Identifiers table in step with the stored records, entering the import identifier and
// each external one under the record's reference. With index sets on it does nothing, since
// look-ups then go to the indexes.
void CLocalImportProg::NoteIdentifiers(PMemRec mr) {
  if (!mr || !mr->DbRec || ImpIndexesOn) return;
  TDref ref = mr->DbRec->Dref;
  if (const char* id = static_cast<const char*>(GetFldAddr(mr, SYS_IMPORTAZON)))
    Identifiers.emplace(id, ref);
  for (unsigned i = 0; i < GetRepNum(mr, SYS_KULSO_AZON); i++)
    if (const char* id = static_cast<const char*>(GetFldAddrR(mr, SYS_KULSO_AZON, i)))
      Identifiers.emplace(id, ref);
}

// The table is ordered by identifier, not by reference, so it is walked from end to end; erase
// gives the next position, which keeps the loop valid after a removal.
void CLocalImportProg::ForgetIdentifiers(const TDref& ref) {
  for (auto it = Identifiers.begin(); it != Identifiers.end();)
    it = DREFEQ(&it->second, &ref) ? Identifiers.erase(it) : std::next(it);
}

// Must run before the first look-up when there are no index sets: FindKey answers identifiers from
// this table alone then. It reads each stored record once, and with index sets it leaves the table
// empty.
int CLocalImportProg::LoadIdentifiers() {
  Identifiers.clear();
  if (ImpIndexesOn) return 0;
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

// Opens openPath, the name as typed, when there is one, but keeps path as InputName for messages
// and the history. The history file opens for appending in the database directory, and only when
// its name has no path of its own. If it cannot be opened the import goes on: History stays null
// and WriteHistoryEntry does nothing.
int COstrana::OpenExchangeInput(const std::string& path, const std::string& historyName,
                                const std::string& openPath) {
  HistoryName = historyName;
  bool opened = OpenExchange(openPath.empty() ? path.c_str() : openPath.c_str());
  InputName = path;
  if (!opened || InputEmpty()) {
    Prog->Printf("  File megnyitási hiba: %s\n", path.c_str());
    return errOther;
  }
  std::string h = historyName;
  if (!h.empty() && Prog->DataFilePath(h)) History = fopen(h.c_str(), "a");
  HistoryName = h;
  return 0;
}

// Says 1 when no sub-record waits and no record is set aside, so that a stop loses nothing already
// read. The countdown bounds the wait: 99 calls may answer 0, and from the 100th on the answer is
// 1.
int COstrana::CanStopNow() {
  static int countdown = 100;
  if (--countdown <= 0) return 1;
  return WaitingCount() == 0 && !SetAsidePending() ? 1 : 0;
}

// Looks through the identification keys of ActDf, so the record context must be set for the data
// file in question. A missing key ends the list of keys, and a zero byte ends the fields of a key.
bool COstrana::IsIdentificationField(unsigned fld) const {
  for (int n = 0; n < int(IMP_MAX_KEYS); n++) {
    const uint8_t* key = IdKeyOf(ActDf, n);
    if (!key) break;
    for (unsigned i = 0; i < IMP_KEY_FIELDS && key[i]; i++)
      if (key[i] == fld) return true;
  }
  return false;
}

// Tries in turn the reference itself (same database), the sender's identifier, dropping the
// reference, setting the record aside, and a placeholder. True leaves a stored record's reference
// in out. False means there is none to use, and SetAsideFlag then tells whether the record has to
// wait.
bool COstrana::ResolveReference(const std::string& refText, TDref* out) {
  CDref r;
  if (!r.StrToDref(refText)) return false;
  int df = r.GetDfile();
  // Records of this very database keep their references.
  if (SpecialProcessing) {
    CAutoMr there;
    TDref d = r;
    if (Prog->ReadRecord(&there.Mr, &d) == 0) {
      *out = d;
      return true;
    }
  }
  std::string marker = SourceMarker(refText);
  TDref found;
  if (Prog->FindKey(minta::IF_KULSOAZON, &found, marker.c_str()) == 0) {
    // The first record under the identifier may be of another data file; the second search asks
    // within df alone before the hit is called wrong.
    if (found.RecId.Dfile == df || FindKeyIn(minta::IF_KULSOAZON, marker, df, &found)) {
      *out = found;
      return true;
    }
    Prog->LogPrintf("\n !!! HIBA: rossz talált rekord: %s", Dref2Str(&found).c_str());
  }
  if (!ImportsDataFile(df) || CelIs(df, 'X') || IsSubRecordDataFile(df)) {
    // The modulo keeps a data file number beyond the table inside it. PrintImportSummary adds the
    // slots up, so the total is right even if two files share one.
    DroppedRefs[size_t(df) % IMP_DF_TABLE]++;
    return false;
  }
  // A field that identifies the record and is linked back: the record waits for the record it
  // names instead of being matched against a placeholder.
  int savedDf = ActDf;
  // IsIdentificationField goes by ActDf, so the context is switched to the incoming record's data
  // file for this one question and put back right after it.
  SetRecordContext(IncomingRefText, IncomingRef.RecId.Dfile);
  bool park = IsIdentificationField(CurFld) && Dbase_FindBackRef(this, int(CurFld)) != 0;
  SetRecordContext(IncomingRefText, savedDf);
  if (park) {
    char note[300];
    // The field number takes three digits, so field 37 gives //037// and the reference text begins
    // at offset 7, where RetrySetAside compares it. A change of this layout has to be made there
    // and in ReimportSetAside as well.
    snprintf(note, sizeof note, "//%03u//%s", CurFld % 1000, refText.c_str());
    ParkingNote = note;
    SetAsideFlag = true;
    return false;
  }
  return Placeholder(marker, df, out) == 0;
}

// A one-key search limited to one data file that takes the first hit and releases the set. On
// false without a set, out is untouched, so a caller's earlier value survives.
bool COstrana::FindKeyIn(uint16_t index, const std::string& text, int df, TDref* out) {
  const void* key = text.c_str();
  const int16_t filter = int16_t(df);
  int th = Prog->FindByKeys(1, &index, &key, 1, &filter);
  if (th < int(HM_FIRST_HITSET)) return false;
  bool hit = Prog->GetThFirst(uint16_t(th), out, nullptr) != nullptr;
  Prog->KillTh(uint16_t(th));
  return hit;
}

// Stores a nearly empty record so that the reference has something to name. It carries the marker,
// by which FindExistingRecord finds it when the real record arrives, a note with this run's mark,
// the referring record and its field, and the entry date. An error code leaves out unset.
int COstrana::Placeholder(const std::string& marker, int df, TDref* out) {
  CAutoMr ph;
  if (!NewMemRec(&ph.Mr, TDB_df(df))) {
    ReportError(IMP_ERR_MEMORY, "", LineNo);
    return IMP_ERR_MEMORY;
  }
  ModCstr(&ph.Mr, SYS_IMPORTAZON, marker.c_str());
  char tail[32];
  snprintf(tail, sizeof tail, ">%u", unsigned(CurFld));
  ModCstrR(&ph.Mr, SYS_MEGJEGYZES, IMP_REP_APPEND,
           (ImpPlaceholderNote() + ImportMark + ImpOwnText(" & ") + SrcMarker + ImpOwnText(tail))
               .c_str());
  ModLong(&ph.Mr, SYS_BEVITEL, CurrDate());
  int e = WriteImportedRecord(&ph.Mr, false, true, 3);
  if (e) {
    WriteErrors++;
    return e;
  }
  *out = ph.Mr.DbRec->Dref;
  // Enters the record among those this run created and has not filled yet. IsNewRef on it later
  // decides whether the counters below are taken back and whether the end report names it.
  AddNewRef(out);
  PlaceholderNotes.push_back({*out, IsoOf(marker.c_str()), LineNo});
  // The two counters part ways later: Unresolved goes down when FindExistingRecord recognises the
  // placeholder, EmptyPlaceholders when it is filled or merged into another record.
  Unresolved++;
  EmptyPlaceholders++;
  if (df < int(IMP_DF_TABLE)) {
    DfRefsCreated[size_t(df)]++;
    DfEmpty[size_t(df)]++;
  }
  RecordNote += "(új:" + Dref2Str(out) + "(" + IsoOf(marker.c_str()) + ")) ";
  return 0;
}

int COstrana::ImportNextRecord() {
  CAutoMr mr;
  // Both are cleared before the read because ResolveReference sets them while the record's
  // references are being resolved; a leftover from the previous record would set this one aside.
  SetAsideFlag = false;
  ParkingNote.clear();
  if (ReadExchangeRecord(&mr.Mr) && mr.Mr.DbRec) {
    RecordSrcText = IncomingRefText;
    if (SetAsideFlag) {
      SetRecordContext(RecordSrcText, _memrec_file(&mr.Mr));
      // The field is emptied first so that the parking note becomes repetition 0, the one
      // RetrySetAside reads.
      DelFld(&mr.Mr, SYS_MEGJEGYZES1);
      ModCstrR(&mr.Mr, SYS_MEGJEGYZES1, IMP_REP_APPEND, ImpOwnText(ParkingNote).c_str());
      SetAsideRecord(&mr.Mr);
    } else {
      ImportRecord(&mr.Mr);
    }
  }
  // The end is reported along with the last record, which has been handled by now, so the caller
  // must not take this code for a record that failed.
  return AtEnd() ? int(IMP_ERR_END_OF_INPUT) : 0;
}

// Returns 0 when nothing stored is the incoming record, 1 with the stored record in TargetRec, and
// 2 with this run's own placeholder there, to be filled. Identifiers come first: the source
// marker, the external identifiers, then the new-record note that names the marker. The
// descriptor's keys follow when those gave nothing or just a placeholder.
int COstrana::FindExistingRecord(PMemRec mr) {
  TargetWasPlaceholder = false;
  TDref found;
  bool hit = false;
  const char* form = " AZON: %s(%s)";
  if (SpecialProcessing) {
    CDref own;
    // The marker is the sender's identifier followed by the reference text. Records of this same
    // database are found by that reference, so the sender's part is cut off and the rest is
    // parsed.
    std::string text =
        SrcMarkerAscii.size() >= SrcDbId.size() ? SrcMarkerAscii.substr(SrcDbId.size()) : "";
    hit = own.StrToDref(text);
    if (hit) found = own;
  } else {
    // An identifier, and the new-record mark that names one, find a record of the incoming
    // record's type: one of another type that carries the key (an external identifier, a note)
    // is not this record, and its fields mean other things.
    auto identified = [&](uint16_t index, const char* key) {
      if (!key || Prog->FindKey(index, &found, key) != 0) return false;
      if (_Dbase_DfRt(TDB_df(found.RecId.Dfile)) == _memrec_rt(mr) ||
          FindKeyIn(index, key, _memrec_file(mr), &found))
        return true;
      Prog->LogPrintf("\n !!! HIBA: rossz talált rekord: %s", Dref2Str(&found).c_str());
      return false;
    };
    hit = identified(minta::IF_KULSOAZON, SrcMarker.c_str());
    for (unsigned i = 0; !hit && i < GetRepNum(mr, SYS_KULSO_AZON); i++) {
      hit = identified(minta::IF_KULSOAZON,
                       static_cast<const char*>(GetFldAddrR(mr, SYS_KULSO_AZON, i)));
      // The format follows the last route tried, so the log line shows which one found the record.
      form = " AZON1: %s(%s)";
    }
    if (!hit) {
      std::string key = ImpOwnText(IMP_NEW_RECORD_MARK_ISO) + ImpOwnText("$") + SrcMarker;
      hit = identified(minta::IF_MEGJEGYZES, key.c_str());
      form = " Azon(mj): %s(%s)";
    }
  }
  // Runs with or without a hit. The record found is left out of the series set, because
  // PurgeOlderSeries later deletes the older members in it and must not touch the target.
  SeriesSearch(hit ? &found : nullptr, mr);
  CAutoMr kept;  // this run's placeholder, while the keys look for the record it stands for
  if (hit && Prog->ReadRecord(TargetRec, &found) == 0) {
    if (!IsOwnPlaceholder(TargetRec)) {
      std::string id = IsoOf(static_cast<const char*>(GetFldAddr(TargetRec, SYS_IMPORTAZON)));
      Prog->LogPrintf(form, Dref2Str(&found).c_str(), id.c_str());
      return 1;
    }
    // The placeholder moves into kept and TargetRec's pointers are cleared: FindSameRec frees and
    // refills TargetRec, which would otherwise release the placeholder as well.
    kept.Mr = *TargetRec;
    TargetRec->DbRec = nullptr;
    TargetRec->RDesc = nullptr;
    TargetRec->MaxSize = 0;
    if (SpecialProcessing) DelFld(&kept.Mr, SYS_IMPORTAZON);
  }
  int df = _memrec_file(mr), rt = _memrec_rt(mr);
  // Letter T deletes what is found. Without a placeholder in hand the search ends at the
  // identifiers, so a record that merely has equal key fields is not deleted.
  if (!kept.Mr.DbRec && CelIs(df, 'T')) return 0;
  // A note asking for a new record.
  int mark = FindCstrRep(mr, SYS_MEGJEGYZES, ImpOwnText(IMP_NEW_RECORD_MARK_ISO).c_str(), false);
  if (!kept.Mr.DbRec && mark >= 0) {
    // The note is a request to the importer, so it is taken out before the record is stored. It
    // also skips the key search, unless a placeholder is held, which still has to be matched or
    // filled.
    DelFldR(mr, SYS_MEGJEGYZES, unsigned(mark));
    Prog->LogPrintf(" Újként vittem be (MJ)");
  } else {
    // The descriptor's identification keys: the data file's section first, else its record type's.
    bool dfKeys = df < int(IMP_NUMBERS) && DfIdKeys->k[df][0][0];
    // Keys are tried in the descriptor's order and the first that yields a record wins; an empty
    // key ends the list. A data file with a first key of its own does not use the record type's
    // keys at all.
    for (int k = 0; k < int(IMP_MAX_KEYS); k++) {
      const uint8_t* key = dfKeys
                               ? DfIdKeys->k[df][k]
                               : (rt > 0 && rt < int(IMP_NUMBERS) ? RtIdKeys->k[rt][k] : nullptr);
      if (!key || !key[0]) break;
      unsigned split = dfKeys ? DfIdKeySplit->s[df][k] : RtIdKeySplit->s[rt][k];
      if (!FindSameRec(mr, key, split, dfKeys ? 'd' : 'r', k + 1)) continue;
      if (kept.Mr.DbRec) {
        // The placeholder stood for a record that exists: its referrers now name that record.
        TDref ph = kept.Mr.DbRec->Dref;
        // Takes back what Placeholder counted, since this one disappears. A placeholder no longer
        // in the list of new references is not in these counts, so it is passed over.
        if (IsNewRef(&ph)) {
          Unresolved--;
          EmptyPlaceholders--;
          if (ph.RecId.Dfile < IMP_DF_TABLE) {
            DfRefsCreated[ph.RecId.Dfile]--;
            DfEmpty[ph.RecId.Dfile]--;
          }
        }
        // The referrers are moved to the found record before the placeholder is deleted; in the
        // other order they would name a record that is gone.
        MergePlaceholder(TargetRec, &kept.Mr);
        if (Prog->DeleteRecord(&kept.Mr, 0) != 0) NotDeletable++;
      }
      return 1;
    }
    if (kept.Mr.DbRec) {
      FreeMemRec(TargetRec);
      *TargetRec = kept.Mr;
      // TargetRec owns the record from here on; clearing kept's pointers stops its destructor from
      // freeing it a second time.
      kept.Mr.DbRec = nullptr;
      kept.Mr.RDesc = nullptr;
      kept.Mr.MaxSize = 0;
      TargetWasPlaceholder = true;
      // The reference is resolved now, but the record is still empty: EmptyPlaceholders and
      // DfEmpty go down in CompareAndPrepare, when the content goes in.
      if (IsNewRef(&TargetRec->DbRec->Dref)) {
        Unresolved--;
        if (df < int(IMP_DF_TABLE)) DfRefsCreated[size_t(df)]--;
      }
      return 2;
    }
  }
  // Records that look alike are listed for the operator.
  bool dfSim = df < int(IMP_NUMBERS) && DfSimKeys->k[df][0][0];
  // The look-alikes are only listed; the result stays 0 and the record is added as a new one.
  for (int k = 0; k < int(IMP_MAX_KEYS); k++) {
    const uint8_t* key = dfSim ? DfSimKeys->k[df][k]
                               : (rt > 0 && rt < int(IMP_NUMBERS) ? RtSimKeys->k[rt][k] : nullptr);
    if (!key || !key[0]) break;
    ListSimilarRecords(mr, key, dfSim ? 'd' : 'r', k + 1);
  }
  return 0;
}

// Works in two steps: the first split fields of the key find candidates, then each candidate is
// compared on the whole key. With the key 10, 20, 30 and split 2, the search uses 10 and 20 and
// the comparison uses all three. Returns 1 with the match in TargetRec, else 0.
int COstrana::FindSameRec(PMemRec mr, const uint8_t* key, unsigned split, char kind, int keyNo) {
  uint8_t cut[IMP_KEY_BYTES] = {};
  for (unsigned i = 0; i < split && i < IMP_KEY_FIELDS && key[i]; i++) cut[i] = key[i];
  bool byBackRef = false;
  int th = FindByFieldKeys(mr, cut, false);
  if (th < int(HM_FIRST_HITSET)) {
    // The key search gave no set, so the candidates are those that the record named in the key's
    // first field links back to.
    th = CandidatesByBackRef(mr, key, false);
    byBackRef = true;
  }
  bool extended = IsExtendedKey(&mr->DbRec->Dref, kind, keyNo);
  // The second round is for back-reference candidates alone. The first takes the links the named
  // record holds now, the second those recorded in RunSet because this run dropped them.
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      if (!byBackRef) break;
      th = CandidatesByBackRef(mr, key, true);
    }
    if (th < int(HM_FIRST_HITSET)) continue;
    std::vector<TDref> cands;
    TDref ref = {};
    char kb[HM_KEYBUF_SIZE] = {};
    for (const char* k = Prog->GetThFirst(uint16_t(th), &ref, kb); k;
         k = Prog->GetThNext(uint16_t(th), &ref, kb, nullptr, nullptr))
      cands.push_back(ref);
    // The references have been copied out, so the set is released before the comparisons, and the
    // early returns below leave no set behind.
    Prog->KillTh(uint16_t(th));
    // A key shared by more than 100 records says too little: 100 candidates are still compared,
    // 101 are reported and none is taken. An extended key has no such limit.
    if (cands.size() > 100 && !extended) {
      char text[32];
      snprintf(text, sizeof text, "FindSameRec:%c%d", kind, keyNo);
      ReportError(IMP_ERR_SIMILAR, text, 0);
      return 0;
    }
    int matches = 0;
    for (const TDref& c : cands) {
      CAutoMr cand;
      if (int e = Prog->ReadRecord(&cand.Mr, &c)) {
        ReportError(IMP_ERR_READ, Dref2Str(&c).c_str(), uint32_t(-e));
        break;
      }
      // Changes the copy in memory, not the stored record: a reference that this candidate lost to
      // an earlier step is put back, so the key comparison sees it.
      RestoreMarkedReference(&cand.Mr);
      uint8_t results[IMP_NUMBERS];
      int score = 0;
      if (!CompareRecords(mr, &cand.Mr, key, results, &score)) continue;
      std::string id = IsoOf(static_cast<const char*>(GetFldAddr(&cand.Mr, SYS_IMPORTAZON)));
      if (matches == 0)
        Prog->LogPrintf(" Azon(%c%d,%s): %s(%s)", kind, keyNo, KeySummary(key, results).c_str(),
                        Dref2Str(&c).c_str(), id.c_str());
      else
        Prog->LogPrintf(", %s(%s)", Dref2Str(&c).c_str(), id.c_str());
      // The first match moves to TargetRec, and further ones are just counted and logged. An
      // extended key settles for the first; otherwise a second match makes the result ambiguous.
      if (matches++ == 0) {
        FreeMemRec(TargetRec);
        SetMemRec(TargetRec, cand.Mr.DbRec);
        cand.Mr.DbRec = nullptr;
        cand.Mr.RDesc = nullptr;
        if (extended) return 1;
      }
    }
    // Only a single match counts. With several, TargetRec is emptied, so that an arbitrary one of
    // them is not merged into.
    if (matches == 1) return 1;
    FreeMemRec(TargetRec);
  }
  return 0;
}

// Builds the log's summary: the number of key fields, the number that were equal, then the field
// names. Three fields of which two were equal and the last had result 2 give 3/2,A,B,C#0. A field
// without a name appears by its number.
std::string COstrana::KeySummary(const uint8_t* key, const uint8_t* results) const {
  int fields = 0, equal = 0;
  std::string names;
  for (unsigned i = 0; i < IMP_KEY_FIELDS && key[i]; i++) {
    fields++;
    if (results[i] == 1) equal++;
    const char* n = FieldName(key[i]);
    names += std::string(",") + (n ? n : std::to_string(key[i]).c_str());
    if (results[i] == 2) names += "#0";
  }
  return std::to_string(fields) + "/" + std::to_string(equal) + names;
}

// Merges the incoming record into TargetRec field by field, in memory only. Returns 0 when nothing
// changed and IMP_MERGE_TOO_BIG when the result does not fit. Otherwise it is the sum of the field
// rules' results, with 0x1000 set if the source's identity was added.
int COstrana::CompareAndPrepare(PMemRec mr) {
  int df = _memrec_file(mr);
  if (TargetWasPlaceholder) {
    // The placeholder's note would mark the finished record as still a placeholder, so it goes
    // before the real fields come in.
    DelFld(TargetRec, SYS_MEGJEGYZES);
    if (SpecialProcessing) DelFld(TargetRec, SYS_IMPORTAZON);
    if (IsNewRef(&TargetRec->DbRec->Dref)) {
      EmptyPlaceholders--;
      if (df < int(IMP_DF_TABLE)) DfEmpty[size_t(df)]--;
      RemoveNewRef(&TargetRec->DbRec->Dref);
    }
    // Counted as new before it is written, which is why RefuseTooBig takes the count back.
    NewRecs++;
    if (df < int(IMP_DF_TABLE)) DfNew[size_t(df)]++;
  } else {
    DelFld(TargetRec, SYS_MEGJEGYZES1);
  }
  int sum = 0;
  // Cleared before the rules run and read after them: a full target overrules the sum, since a
  // record with some of its fields missing must not be written.
  TargetFull = false;
  for (unsigned f = GenFldOff; f < GenFldOff + GenFldNum; f++)
    sum += ApplyFieldRule(mr, f, TargetWasPlaceholder);
  for (unsigned f = RtFldOff; f < RtFldOff + RtFldNum; f++)
    sum += ApplyFieldRule(mr, f, TargetWasPlaceholder);
  // Combined by OR, because ImportRecord tests and masks 0x1000 as a flag apart from the field
  // changes.
  if (!SpecialProcessing) sum |= MarkImportId();
  return TargetFull ? IMP_MERGE_TOO_BIG : sum;
}

void COstrana::RefuseTooBig() {
  ReportError(IMP_ERR_TOO_BIG, SrcMarkerText().c_str(), RecordLine);
  Prog->LogPrintf(" Túl nagy rekord - átlépve");
  FailedRecords++;
  if (TargetWasPlaceholder) {  // CompareAndPrepare counted it as new
    // TargetRec may be without a record here; -1 then keeps the per-file count out of it.
    int df = TargetRec->DbRec ? int(TargetRec->DbRec->Dref.RecId.Dfile) : -1;
    NewRecs--;
    if (df >= 0 && df < int(IMP_DF_TABLE)) DfNew[size_t(df)]--;
  }
}

// Deletes the record only if this source's is the last identity it has. A marker among the
// external identifiers is just removed there. If the marker is the import identifier and external
// ones exist, the first of them takes its place: with identifier A and externals B and C, B
// becomes the identifier and C stays. For an older series member those cases are skipped.
void COstrana::DeleteImported(PMemRec rec, bool series) {
  const char* id = static_cast<const char*>(GetFldAddr(rec, SYS_IMPORTAZON));
  bool idIsMarker = id && xStrICmp(id, SrcMarker.c_str()) == 0;
  int other = FindCstrRep(rec, SYS_KULSO_AZON, SrcMarker.c_str(), false);
  bool onlyIdentity = false;
  if (!series && !idIsMarker && other >= 0) {
    // The record has other identities: only this source's is taken away.
    DelFldR(rec, SYS_KULSO_AZON, unsigned(other));
    onlyIdentity = true;
  } else if (!series && idIsMarker && GetRepNum(rec, SYS_KULSO_AZON) > 0) {
    // Copied first, because the pointer leads into the record that ModCstr is about to change.
    std::string next = static_cast<const char*>(GetFldAddrR(rec, SYS_KULSO_AZON, 0));
    ModCstr(rec, SYS_IMPORTAZON, next.c_str());
    DelFldR(rec, SYS_KULSO_AZON, 0);
    onlyIdentity = true;
  }
  if (onlyIdentity) {
    ChangedInsteadOfDeleted++;
    if (WriteImportedRecord(rec, true, true, 0) == 0)
      Prog->LogPrintf(" Törlés helyett módosult");
    else
      WriteErrors++;
    return;
  }
  if (series)
    Prog->LogPrintf("\n    Megszűnt:%s (%s)", Dref2Str(&rec->DbRec->Dref).c_str(),
                    IsoOf(id).c_str());
  int e = Prog->DeleteRecord(rec, 0x8000);
  if (e) {
    // A record that cannot be deleted stays, with a note for the operator saying why it was to go;
    // it counts as not deletable, not as deleted.
    NotDeletable++;
    Prog->LogPrintf(" Nem törölhető");
    ModCstrR(rec, SYS_MEGJEGYZES, IMP_REP_APPEND,
             ImpOwnText(series ? IMP_DELETE_NOTE_SERIES_ISO : IMP_DELETE_NOTE_FILE_ISO).c_str());
    if (WriteImportedRecord(rec, true, true, 1) != 0) WriteErrors++;
    return;
  }
  Deleted++;
  Prog->LogPrintf(" Töröltem");
}

// Handles one incoming record from start to end. FindExistingRecord's answer and the letter its
// data file is imported under choose between deleting, reconciling, merging and adding. The caller
// sets RecordSrcText first, since the source marker is made from it. RetrySetAside may come back
// into this method for a waiting record, with the outer context saved and restored around it.
void COstrana::ImportRecord(PMemRec mr) {
  int df = _memrec_file(mr);
  bool sub = IsSubRecordDataFile(df);
  SetRecordContext(RecordSrcText, df);
  if (sub) {
    // A sub-record is not matched or written by itself: it is parked for the record that refers to
    // it. A deletion run has no use for one.
    if (!CelIs(df, 'T')) ParkSubRecord(mr);
    return;
  }
  DropFields(mr);
  FillLibraryFields(mr);
  // Tested after the two steps above, because both change which fields the record has. A deletion
  // needs nothing but the marker, so an empty record passes there.
  if (REC_ADDR(mr->DbRec)[1] < 2 && !CelIs(df, 'T')) {
    ReportError(IMP_ERR_EMPTY_REC, SrcMarkerText().c_str(), RecordLine);
    Skipped++;
    return;
  }
  Prog->LogPrintf("\n  %s :", SrcMarkerText().c_str());
  if (!RecordNote.empty()) Prog->LogPrintf(" %s ", RecordNote.c_str());
  // The placeholders named in the note belong to this record, so it is cleared once logged and the
  // next record starts without it.
  RecordNote.clear();
  FreeMemRec(TargetRec);
  int r = FindExistingRecord(mr);
  if (r) {
    // Dropped-reference marks and parking notes are working texts of the import, so they are taken
    // out of the matched record before it is used.
    DelFld(TargetRec, SYS_MEGJEGYZES1);
    if (CelIs(df, 'T')) {
      DeleteImported(TargetRec);
    } else if (CelIs(df, 'B') && r == 1) {
      // Reconciliation: only the identity of the source is added.
      TargetFull = false;
      int marked = MarkImportId();
      if (TargetFull) {
        RefuseTooBig();
      } else {
        // Without 0x1000 the record already carries the marker and needs no write, but it still
        // counts as reconciled. A placeholder does not come this way: it has no content yet and
        // goes through the merge below.
        if (marked == 0x1000 && WriteImportedRecord(TargetRec, true, true, 8) != 0) WriteErrors++;
        Prog->LogPrintf(" Egyeztetve");
        Reconciled++;
        if (df < int(IMP_DF_TABLE)) DfReconciled[size_t(df)]++;
        ProcessBackReferences(TargetRec);
        RetrySetAside(TargetRec);
      }
    } else {
      int b = CompareAndPrepare(mr);
      if (b == IMP_MERGE_TOO_BIG) {
        RefuseTooBig();
      } else if (b < 0) {
        Prog->LogPrintf(" ROSSZ REKORD!");
        Skipped++;
      } else if (b == 0) {
        // Nothing differs, so nothing is written: the modification date stays, and neither back
        // references nor records set aside are gone through.
        Prog->LogPrintf(" Ugyanez");
        Unchanged++;
        if (df < int(IMP_DF_TABLE)) DfUnchanged[size_t(df)]++;
      } else {
        if (!TargetWasPlaceholder)
          ModLong(TargetRec, SYS_UTOLSOMODOSITAS, CurrDate());
        else if (GetFldSize(TargetRec, SYS_BEVITEL) == 0)
          ModLong(TargetRec, SYS_BEVITEL, CurrDate());
        // Done before the write, so that a link of the record to itself does not reach the files.
        RemoveSelfReferences(TargetRec);
        if (WriteImportedRecord(TargetRec, true, true, 6) != 0) {
          WriteErrors++;
        } else {
          // The identity flag and the field changes are counted apart. A result of 0x1000 alone
          // counts as reconciled and unchanged, while 0x1001 counts as reconciled and modified.
          if (b & 0x1000) {
            Prog->LogPrintf(" Egyeztetve");
            Reconciled++;
            if (df < int(IMP_DF_TABLE)) DfReconciled[size_t(df)]++;
          }
          if (TargetWasPlaceholder) {
            Prog->LogPrintf(" Bevive: %s", Dref2Str(&TargetRec->DbRec->Dref).c_str());
          } else if (b & ~0x1000) {
            Prog->LogPrintf(" Módosult");
            Modified++;
            if (df < int(IMP_DF_TABLE)) DfModified[size_t(df)]++;
          } else {
            Unchanged++;
            if (df < int(IMP_DF_TABLE)) DfUnchanged[size_t(df)]++;
          }
          ProcessBackReferences(TargetRec);
          // Runs after a successful write only: the waiting records get this record's stored
          // reference put into them.
          RetrySetAside(TargetRec);
        }
      }
    }
  } else if (CelIs(df, 'T') || CelIs(df, 'X')) {
    // Neither letter adds records: T only deletes, and X only changes what is already stored.
    Prog->LogPrintf(" nincs ilyen rekord");
    Skipped++;
  } else {
    if (GetFldSize(mr, SYS_BEVITEL) == 0) ModLong(mr, SYS_BEVITEL, CurrDate());
    // No self-references to remove: the record is not stored yet, so none of its links can name
    // it. The reference it carries is the sending database's (the reader gives it for the
    // set-aside table); a link into the same data file can hold those very numbers and name
    // another record of this database.
    if (WriteImportedRecord(mr, false, true, 7) != 0) {
      WriteErrors++;
    } else {
      Prog->LogPrintf(" Bevive: %s", Dref2Str(&mr->DbRec->Dref).c_str());
      NewRecs++;
      if (df < int(IMP_DF_TABLE)) DfNew[size_t(df)]++;
      // The write has put the stored reference into mr by now, and the back references and the
      // waiting records are given that one.
      ProcessBackReferences(mr);
      RetrySetAside(mr);
    }
  }
  // The series set was filled by FindExistingRecord. The older members go now, after the incoming
  // record has been dealt with, and the set is released.
  PurgeOlderSeries();
  FreeMemRec(TargetRec);
}

void COstrana::PrintRunHeader(const std::string& descPath) {
  Prog->Printf("  Cfg:%s\n  Küldő:%s / %s\n  Készítő:%s\n  Küldés ideje:%s  Rekordok:",
               FileNameText(descPath).c_str(), SrcDbId.c_str(),
               HdrKuldi.empty() ? "<Nincs kitöltve>" : HdrKuldi.c_str(),
               HdrProgram.empty() ? "<ismeretlen>" : HdrProgram.c_str(),
               HdrKeszult.empty() ? "<ismeretlen>" : HdrKeszult.c_str());
  // A zero first count is taken to mean that the header gave none.
  if (HdrCounts[0])
    Prog->Printf("%lu+%lu+%lu\n\n", HdrCounts[0], HdrCounts[1], HdrCounts[2]);
  else
    Prog->Printf("<nincs megadva>");
  // The letter each data file is imported under: the operator sees a deletion before it starts.
  Prog->Printf("\n  Cel:%c", Cel);
  for (const auto& s : Sections) {
    if (!s.first) continue;
    Prog->Printf(" %s:%c",
                 DbaseInfo && size_t(s.second - DbaseInfo->DfOff) < DbaseInfo->DfNames.size()
                     ? DbaseInfo->DfNames[size_t(s.second - DbaseInfo->DfOff)]
                     : "?",
                 EffectiveCel(s.second));
  }
}

// The skipped figure joins the records skipped here with those in SkippedTotal. A deletion run
// shows its own counters, and the warning lines appear only for counts that are not zero.
void COstrana::PrintImportSummary() {
  if (WriteErrors || ErrorCount) Prog->Printf("\n");
  Prog->Printf("\n\n  Beolvasva:%ld %s\n  kihagyva:%ld, ", long(RecordCount),
               BatchProgressText().c_str(), Skipped + long(SkippedTotal));
  if (Cel == 'T')
    Prog->Printf("törölve:%ld, mod:%ld, sikertelen:%ld", Deleted, ChangedInsteadOfDeleted,
                 NotDeletable);
  else
    Prog->Printf("új:%ld, mod:%ld, marad:%ld, egyez:%ld törölt:%ld+%ld-%ld", NewRecs, Modified,
                 Unchanged, Reconciled, Deleted, ChangedInsteadOfDeleted, NotDeletable);
  if (WriteErrors) Prog->Printf("\n!! Rekord kiírási hibák:%ld !!", WriteErrors);
  long dropped = 0;
  for (uint32_t d : DroppedRefs) dropped += long(d);
  if (dropped) Prog->Printf("\n!! Eldobott hivatkozások :%ld !!", dropped);
  if (Unresolved) {
    Prog->Printf("\n!! Fel nem oldott hivatkozás:%ld !!", Unresolved);
    // Gives the operator the text to search for: Placeholder writes this run's mark into the note
    // of the records it creates.
    Prog->LogPrintf("\n(kereshető: MEGJEGYZES=%s\n", IsoOf(ImportMark.c_str()).c_str());
  }
  if (UndefinedSubs)
    Prog->Printf("\n!! Definiálatlan almező hivatkozások:%ld !!", long(UndefinedSubs));
  if (WaitingCount()) Prog->Printf("\n!! Fel nem használt almezők:%ld !!", long(WaitingCount()));
  if (FailedRecords) Prog->Printf("\n!! Hibás rekordok:%ld !!", long(FailedRecords));
  if (SetAsideLost) Prog->Printf("\n!! Félretett, nem importált rekordok:%ld !!", SetAsideLost);
  if (ErrorCount) Prog->Printf("\n!! Hibák:%lu !!", static_cast<unsigned long>(ErrorCount));
  Prog->Printf("\n");
  Prog->LogPrintf("\n### Adatfajl              Uj     Mod    Egyez HivErr Maradt  Üres");
  for (unsigned df = 0; df < IMP_DF_TABLE && DbaseInfo; df++) {
    // A data file on which the run had no effect gets no line in the table.
    if (!DfNew[df] && !DfModified[df] && !DfReconciled[df] && !DfRefsCreated[df] &&
        !DfUnchanged[df] && !DfEmpty[df])
      continue;
    const char* name =
        Dbase_IsDf(DbaseInfo, int(df)) && size_t(df - DbaseInfo->DfOff) < DbaseInfo->DfNames.size()
            ? DbaseInfo->DfNames[df - DbaseInfo->DfOff]
            : "?";
    Prog->LogPrintf("\n  %-20.20s%7ld%7ld%7ld%7ld%7ld%7ld", name ? name : "?", DfNew[df],
                    DfModified[df], DfReconciled[df], DfRefsCreated[df], DfUnchanged[df],
                    DfEmpty[df]);
  }
  Prog->LogPrintf("\n");
}

void COstrana::WriteHistoryEntry() {
  if (!History) return;
  int n = fprintf(History, "%-16.16s | %-16.16s |%6ld | %s / %.60s\n", RunDate.c_str(),
                  HdrKeszult.empty() ? "<ismeretlen>" : HdrKeszult.c_str(), long(RecordCount),
                  InputName.c_str(), HdrKuldi.empty() ? "<Nincs kitöltve>" : HdrKuldi.c_str());
  // The flush belongs to the test: a full disk often shows only when the buffered line is written
  // out, and the entry must not be logged as written before that.
  if (n > 0 && fflush(History) == 0) {
    Prog->LogPrintf("\n  História bejegyzés kiírva.\n");
  } else {
    ReportError(IMP_ERR_HISTORY, HistoryName.c_str(), 0);
    Prog->LogPrintf("\n  História bejegyzés sikertelen.\n");
  }
}

std::string COstrana::ProgressLine(uint32_t centis) const {
  std::string line = std::to_string(RecordCount);
  unsigned long total = HdrCounts[0] + HdrCounts[1] + HdrCounts[2];
  if (total) line += "/" + std::to_string(total);
  line += " " + BatchProgressText();
  // The time left, from the rate so far over the records the header still promises.
  if (total && MainRecordsRead && MainRecordsRead < total) {
    // Time spent per record read, times the records left, in seconds. After 6000 hundredths, with
    // 100 of 400 records read, 6000 * 300 / 100 / 100 gives 180, shown as 3:00. The 64-bit product
    // keeps long runs from overflowing, and the test above rules out a division by zero.
    uint64_t left = uint64_t(centis) * (total - MainRecordsRead) / MainRecordsRead / 100;
    char buf[48];
    snprintf(buf, sizeof buf, "hátra: %u:%02u ", unsigned(left / 60), unsigned(left % 60));
    line += buf;
  }
  return line;
}

// Takes the run from the descriptor through the header, the operator's consent and the record loop
// to the summary and the history. Nothing is imported until the question is answered and the
// library identifier is known. A code that stopped the run is returned as it is; a run that read
// its input but lost records returns IMP_ERR_OTHER.
int COstrana::RunImport(const char* desc, size_t len, const std::string& descPath,
                        const std::string& logName, bool autoConfirm) {
  RunDate = Prog->DateText(true);
  // Fixed once for the run: the mark goes into the placeholder notes, and IsOwnPlaceholder
  // compares against it to tell this run's from an earlier one's.
  ImportMark = ImpOwnText(std::string(IMP_IMPORT_MARK_ISO) + "$" + RunDate);
  // The descriptor: a wrong first line or any error ends the run before anything is written.
  if (uint32_t e = ParseDescriptorText(desc, len)) return int(e);
  // The descriptor's shared-database references need a database that several libraries share.
  bool shared = MainLibrary() && MainLibrary()->Shared;
  if (!shared && (!KistersegTelepules.IsNullDref() || !KistersegKisterseg.IsNullDref())) {
    ReportError(IMP_ERR_NOT_KISTERSEG, "", 0);
    return IMP_ERR_NOT_KISTERSEG;
  }
  // Collects the links this run drops, which serve as match candidates in FindSameRec; it lives
  // until the summary is printed.
  RunSet = Prog->NewTh(511, false, 0xFFFF);
  int r = CheckExchangeHeader();
  if (r) return r == -1 ? 0xFFFF : r;
  // The /S option alone is not enough: the sender named in the file must also be this library, or
  // the references would be read as this database's own.
  SpecialProcessing = SameDb && !SrcDbId.empty() && SrcDbId == Prog->GetLibraryId();
  if (SpecialProcessing)
    Prog->Printf("  Speciális feldolgozás: a rekordok ebből az adatbázisból származnak\n");
  Prog->Printf("\n  Input:%s   Log:%s", InputName.c_str(), FileNameText(logName).c_str());
  PrintRunHeader(descPath);
  Prog->Printf("\n");
  if (!Prog->ConfirmStart(autoConfirm)) {
    if (!BatchNoAnswer) return 0;  // the operator said no
    // Nobody answered (the input ended): nothing was imported, and the run says so.
    Prog->Printf(
        "\n  Nincs válasz (a bemenet véget ért): semmi sem lett importálva."
        " Kérdés nélküli indítás: /Aigen\n");
    return IMP_ERR_PARAMS;
  }
  if (Prog->GetLibraryId().empty()) {
    // Without a library identifier no record can be marked as this library's: nothing is read.
    ReportError(IMP_ERR_NO_DBID, "", 0);
    PrintImportSummary();
    return IMP_ERR_NO_DBID;
  }
  // The identifiers this run gives its records begin with the sender's marker: while the database
  // holds none of them, the lookups of a new record's identifiers need no search.
  if (!SpecialProcessing && !SrcDbId.empty()) {
    std::string own = SourceMarker("");
    ImpNoteAbsentPrefix(45, own);
    // Built the same way as the key FindExistingRecord looks up in the note index, apart from the
    // record's own part; the two must stay alike.
    ImpNoteAbsentPrefix(35, ImpOwnText(IMP_NEW_RECORD_MARK_ISO) + ImpOwnText("$") + own);
  }
  int m = 0;
  uint32_t shown = 0;
  for (;;) {
    // When the loop ends here m is 0, since any other value would have ended it already. A stopped
    // run therefore looks like a good one in r, and BreakFlag is what tells the two apart.
    if (NextRecordAllowed()) break;
    m = ImportNextRecord();
    // The progress line on long imports: at least every 2 seconds.
    uint32_t now = BatchElapsedCentis();
    // Counted in hundredths of a second, so 200 is two seconds. The test is made between records,
    // so one slow record delays the line.
    if (now - shown >= 200) {
      shown = now;
      BatchConsolePrintf("\r  %s", ProgressLine(now).c_str());
    }
    if (m != 0 && m != int(IMP_ERR_END_OF_INPUT)) {
      ReportError(uint32_t(m), "", 0);
      break;
    }
    if (m) break;
  }
  r = m;
  // Both steps make sense only once the whole input is read: the header's counts cover all of it,
  // and a placeholder empty now may still have been filled by a later record.
  if (m == int(IMP_ERR_END_OF_INPUT) && !BreakFlag) {
    CheckRecordCount();
    ReportUnfilledPlaceholders();
  }
  // Records still set aside never met the record they wait for: they are not imported.
  for (auto& slot : SetAside) {
    if (!slot) continue;
    const char* id = static_cast<const char*>(GetFldAddr(&slot->Mr, SYS_IMPORTAZON));
    Prog->LogPrintf("\n  %s : Felretett, nem importalt", IsoOf(id).c_str());
    // Counted as lost, which makes the run fail at the end even if the rest went in.
    SetAsideLost++;
    slot.reset();
  }
  SetAsideHeld = 0;
  PrintImportSummary();
  if (RunSet) Prog->KillTh(RunSet);
  if (SeriesSet) Prog->KillTh(SeriesSet);
  RunSet = SeriesSet = 0;
  if (RecordCount && History) {
    // The position of a file opened for appending need not be its end before the first write, so
    // it is moved there and then read as the size. A file under 10 bytes is taken as new and gets
    // its heading.
    fseek(History, 0, SEEK_END);
    if (ftell(History) < 10) {
      fputs(
          "------------------------------------------------------------------------------\n"
          "| Varkona import | História                                     Pelmaro 1995 |\n"
          "------------------------------------------------------------------------------\n\n"
          "  Import ideje   | Küldés ideje     | Rek.  | File / Küldő\n"
          "------------------------------------------------------------\n",
          History);
      Prog->LogPrintf("  Uj história file létrehozva.\n");
    }
    WriteHistoryEntry();
  }
  // A run that already has an error code keeps it; only an otherwise good result is turned into a
  // failure here.
  if (r == 0 || r == int(IMP_ERR_END_OF_INPUT)) {
    // Records lost on the way, and any error line of the run, make it a failed run, even though
    // the rest was imported.
    if (WriteErrors || FailedRecords || UndefinedSubs || SetAsideLost || ErrorCount)
      return IMP_ERR_OTHER;
  }
  return r;
}

// Names the placeholders that got no record, each with the input line where the reference to it
// was read, so the operator can find the place in the file.
void COstrana::ReportUnfilledPlaceholders() {
  for (const TPlaceholderNote& n : PlaceholderNotes) {
    TDref d = n.Ref;
    if (!IsNewRef(&d)) continue;  // filled or merged into the record it stood for
    std::string text = n.RefText + " -> " + Dref2Str(&d) + " üres";
    ReportError(IMP_ERR_NOT_FOUND, text.c_str(), n.Line);
  }
  PlaceholderNotes.clear();
}

// ---- The program ----------------------------------------------------------------------------------

namespace {

TArgTypeDesc g_options[20];
// The input file's name, as typed and as converted, is shorter than this (a path buffer).
constexpr size_t kInputNameMax = QV_PATH_BUF;

// The rows hold addresses of ImportOpts members and global settings, and the parser writes through
// them. ImportOpts may be given new contents later, but it has to stay at its address.
void BuildOptions() {
  TImportOptions& o = ImportOpts;
  // The table is full with 19 options and the closing atEndArgs row. One more option needs a
  // larger size here and in g_options, since the copy takes the whole array.
  TArgTypeDesc rows[20] = {
      {atPath, "P", &QvmFPath, 0, 0},
      {atPath, "D", &DbPath, 0, 0},
      {atPath, "J", &JournalPath, 0, 0},
      {atLog, "Aigen", &o.AutoConfirm, 1, 1},
      {atPath, "L", &o.LogNameOpt, 0, 0},
      {TArgType(atLog | atMultiArg), "teszt", &MemInfo.ProgMode, 1, 1},
      {atLog, "teszt", &MemInfo.InitProgMode, 1, 1},
      {atLog, "nojournal", &o.JournalFlag, 0xFFFF, 0},
      {atLog, "?", &o.Help, 1, 1},
      {atLog, "help", &o.Help, 1, 1},
      {atLog, "c:852", &o.CodePage, 3, 3},
      {atLog, "c:iso2", &o.CodePage, 2, 2},
      {atLog, "c:cwi", &o.CodePage, 1, 1},
      {atLog, "c:utf8", &o.CodePage, 4, 4},
      {atLog, "c:ansel", &o.CodePage, 5, 5},
      {atLog, "check", &o.Check, 1, 1},
      {atPath, "C", &o.DescNameOpt, 0, 0},
      {atPath, "maxpgs:", &o.MaxPgsOpt, 0, 0},
      {atPath, "tranz:", &o.TranzOpt, 0, 0},
      {atEndArgs, nullptr, nullptr, 0, 0},
  };
  memcpy(g_options, rows, sizeof rows);
}

void PrintUsage() {
  BatchConsolePrintf(
      "  Használat: ostrana infile [opciók]\n"
      "    infile      - input file neve (pl: qv_csere.qcs; kiterjesztés nélkül .qcs)\n"
      "    /Aigen      - indítás kérdés nélkül (enélkül a program megkérdezi; válasz nélkül,\n"
      "                  pl. ha a bemenet nem terminál, nem importál és hibával lép ki)\n"
      "    /Cfile      - import leíró file (def: ostrana.cfg)\n"
      "    /Dpath      - adatbázis file-ok helye (def: /var/lib/varkona)\n"
      "    /Jpath      - napló (journal) könyvtára (def: az adatbázis ment könyvtára)\n"
      "    /Ppath      - adatbázis szerkezet helye (def: a program wqm könyvtára)\n"
      "    /Lfile      - log file neve (def: ostrana.log a VARKONA_LOGPATH könyvtárban)\n"
      "    /Nmax       - legfeljebb ennyi rekord importálása\n"
      "    /S          - a rekordok ebből az adatbázisból származnak\n"
      "    /tranz:N    - rekord tranzakciónként (def: %u, 1: rekordonként)\n"
      "    /maxpgs:N   - index lapok a gyorsítótárban (def: 16384, 32 MiB)\n"
      "    /nojournal  - napló nélkül (csak naplót nem vezető adatbázishoz)\n"
      "    /check      - ellenőrző futás\n"
      "    /c:utf8 /c:iso2 /c:852 /c:cwi /c:ansel\n"
      "                - a konzol kódlapja (def: a locale szerint; a log mindig ISO-8859-2)\n"
      "    /teszt      - teszt mód\n"
      "    /help, /?, --help - ez a leírás\n"
      "  Kapcsoló: '/' vagy '-' után a neve; egy '/'-rel kezdődő, további '/'-t tartalmazó\n"
      "  argumentum file név (pl. /tmp/be.qcs), ha nem egy kapcsoló nevével kezdődik: a\n"
      "  /data/be.qcs kapcsoló (/D), file névként //data/be.qcs.\n\n",
      kDefaultTranz);
}

// An unmatched argument that reads as an option: '-' and a name, or '/' and a name without a
// further '/' (an absolute file name has one).
bool LooksLikeOption(const char* a) {
  // So -x and /x read as options, while a lone dash, a lone slash and /tmp/be.qcs do not.
  if (a[0] == '-') return a[1] != 0;
  return a[0] == '/' && a[1] && !strchr(a + 1, '/');
}

// The text of a numeric option: decimal digits only (absent is fine: the default holds).
bool IsCount(const char* text) {
  // Null and 12 pass; an empty text, 12k and -1 are refused rather than read in part by strtoul.
  return !text || (*text && strspn(text, "0123456789") == strlen(text));
}

// The program's arguments as the command line gave them (before their conversion to text).
std::vector<std::string> g_rawArgs;

// Deals with the arguments the option table did not take: /N, /S, the long help forms and the
// input file. Returns 0 to go on, -1 after an error message, and BATCH_USAGE_SHOWN after help.
// Help takes precedence over a bad number and over a missing input file.
int HandleImportArgs(int) {
  bool help = ImportOpts.Help != 0;
  for (auto [name, text] :
       {std::pair{"/tranz:", ImportOpts.TranzOpt}, {"/maxpgs:", ImportOpts.MaxPgsOpt}})
    if (!help && !IsCount(text)) {
      BatchConsolePrintf("  Hibás szám: %s%s\n", name, text);
      return -1;
    }
  int inputs = 0;
  for (int i = 1; i < _dos_argc; i++) {
    char* a = _dos_argv[i];
    if (!a || !*a) continue;
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      help = true;
    } else if ((a[0] == '/' || a[0] == '-') && a[1] == 'N' &&
               strspn(a + 2, "0123456789") == strlen(a + 2)) {
      // /N50 allows 50 records, and /N without digits sets 99999999. The digits were checked
      // above, so a text like /Nabc falls through to the unknown options.
      ImportOpts.MaxRecords = a[2] ? uint32_t(strtoul(a + 2, nullptr, 10)) : 99999999u;
    } else if ((a[0] == '/' || a[0] == '-') && a[1] == 'S' && a[2] == 0) {
      ImportOpts.SameDatabase = true;
    } else if (LooksLikeOption(a)) {
      BatchConsolePrintf("  Ismeretlen kapcsoló: %s\n", a);
      return -1;
    } else {
      std::string name(a);
      // The arguments were turned into ISO-8859-2 text; the file system takes the name as typed
      // (in the console's code set): the argument whose conversion gives this one.
      std::string path;
      for (const std::string& raw : g_rawArgs) {
        std::vector<char> c(raw.begin(), raw.end());
        c.push_back(0);
        ConvertArgInPlace(c.data());
        // The raw form is kept only where the conversion changed the name. Otherwise path stays
        // empty and OpenExchangeInput opens the converted name, which is the same text.
        if (raw != a && strcmp(c.data(), a) == 0) {
          path = raw;
          break;
        }
      }
      // A longer name is refused, not cut to the name of another file.
      if (name.size() >= kInputNameMax || path.size() >= kInputNameMax) {
        BatchConsolePrintf("  Túl hosszú fájlnév (legfeljebb %zu bájt): %s\n", kInputNameMax - 1,
                           FileNameText(path.empty() ? name : path).c_str());
        return -1;
      }
      if (name.find('.') == std::string::npos) name += ".qcs";
      // The typed form gets the same extension, so that the name shown and the name opened stay
      // the same file: be becomes be.qcs in both.
      if (!path.empty() && path.find('.') == std::string::npos) path += ".qcs";
      ImportOpts.InputName = name;
      ImportOpts.InputPath = path;
      inputs++;
    }
    // An emptied argument counts as dealt with; the test at the top of the loop passes over those
    // that the option table emptied.
    a[0] = 0;
  }
  if (help) {
    PrintUsage();
    return BATCH_USAGE_SHOWN;  // asked for: the usage and a clean end
  }
  if (inputs != 1) {
    BatchConsolePrintf(inputs ? "  Egy input file adható meg.\n"
                              : "  Hiányzik az input file neve.\n");
    return -1;
  }
  return 0;
}

// Settles the descriptor's path and refuses input that cannot be an exchange file, before the
// database is opened. The name is tried as given, then under the program's directory. Returns 2
// without a descriptor and errOther for a program or an archive.
int CheckImportFiles() {
  std::string name =
      ImportOpts.DescNameOpt && *ImportOpts.DescNameOpt ? ImportOpts.DescNameOpt : "ostrana";
  // The extension is looked for from the fourth character on (a shorter name has none).
  if (name.size() <= 3 || name.find('.', 3) == std::string::npos)
    name += std::string(DbExt ? DbExt : "") + ".cfg";
  if (!FileExists(name)) {
    char full[QV_PATH_BUF];
    MakePath(full, name.c_str(), ftCFG, ExePath);
    if (!*full || !FileExists(full)) {
      HostPrintf("  File megnyitási hiba: %s\n", FileNameText(name).c_str());
      return 2;
    }
    name = full;
  }
  ImportOpts.DescPath = name;
  std::string in = ImportOpts.InputName;
  // The last dot starts the extension and case is ignored, so DATA.ZIP is refused as well.
  size_t dot = in.rfind('.');
  std::string ext = dot == std::string::npos ? "" : in.substr(dot);
  if (strcasecmp(ext.c_str(), ".exe") == 0) {
    HostPrintf("Programot (%s) nem lehet importálni!", in.c_str());
    return errOther;
  }
  if (strcasecmp(ext.c_str(), ".arj") == 0 || strcasecmp(ext.c_str(), ".zip") == 0) {
    HostPrintf("Tömörítvényt (%s) nem lehet importálni!", in.c_str());
    return errOther;
  }
  return 0;
}

// Serves as g_db.QthOpen, where the importer has nothing to open, and reports success.
int StandIn() { return 0; }

// A journal write failed (a full disk): journalling is off, so the import ends after the current
// record, as on SIGTERM; the close puts the journal's close record behind its last whole item when
// there is room again, and the run ends non-zero.
int StopOnJournalFailure() {
  HostPrintf("\n  Napló írási hiba (%d): az import leáll.\n", ImpJournalError);
  // Adds to the flag instead of setting it, so an earlier request to stop is not lost.
  BreakFlag = BreakFlag + 111;
  return 0;
}

// A change's write-out failed (a full disk, a failed write): the files take no more changes, so
// the import ends after the current record, as on a journal failure; a write-out cut short is
// finished by the next open, which then asks for `sampledb repair`.
int StopOnWriteFailure() {
  // The write-out error is shown if there is one, else the general write error.
  HostPrintf("\n  Adatbázis írási hiba (%d): az import leáll.\n",
             fc_writeout_error ? fc_writeout_error : ImpWriteError);
  BreakFlag = BreakFlag + 111;
  return 0;
}

// The first file the open needs and cannot open for reading and writing (the description module,
// the database directory, a data set), with the reason's name; empty when every one is there.
std::string NotOpenable() {
  auto check = [](const std::string& path) -> std::string {
    if (path.empty() || access(path.c_str(), R_OK | W_OK) == 0) return std::string();
    // errno is read at once, before another call can change it. An errno without a known name
    // shows as a question mark.
    const char* en = strerrorname_np(errno);
    return path + " (" + (en ? en : "?") + ")";
  };
  std::string r = check(g_module);
  if (!r.empty()) return r;
  const std::string dir = DbPath && *DbPath ? DbPath : ".";
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return dir + " (ENOTDIR)";
  // Without a loaded description the names of the data sets are not known, so the check ends at
  // the directory.
  if (!(r = check(dir)).empty() || !DbaseInfo) return r;
  char path[QV_PATH_BUF];
  for (const char* n : DbaseInfo->DsNames) {
    if (!n || !*n || dset_path(path, sizeof path, n)) continue;
    if (!(r = check(path)).empty()) return r;
  }
  return r;
}

// Fills the handle with the importer's own functions and opens the database. On failure it tells
// the operator which file is the trouble, who may hold the lock or which repair to run, and
// returns the error code.
int OpenDatabase() {
  g_module =
      std::string(QvmFPath && *QvmFPath ? QvmFPath : (std::string(ExePath) + "/wqm").c_str()) +
      "/dbdescx.wqm";
  // A fresh handle also clears DamageMet, which a damaged index may have set in an earlier one.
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
  g_db.IdxsVerChk = IdxsVerChk;
  g_db.RecMemAlloc = PacketVrecAlloc;
  g_db.RecMemFree = PacketVrecFree;
  FcBackF = it_reset_dbfiles;
  // Set before the open, so that a write failing at any later point has a way to stop the record
  // loop.
  ImpAbortJournal = StopOnJournalFailure;
  ImpAbortWrites = StopOnWriteFailure;
  int e = DbaseOpen(&g_db);
  if (e) {
    // A data set whose file breaks its format's rules (its head, its tables, damage recorded), or
    // a file whose stamp is not this database's (damaged, or of another database).
    const bool damagedSet =
        (g_db.ErrNo >= BAD_HOLE_TBL && g_db.ErrNo <= BAD_VFILE) || g_db.ErrNo == errDbVersion;
    // The lowest bit of OpenError is looked at first, so a description that did not load is not
    // reported as a damaged database.
    HostPrintf("\nAdatbázis megnyitása ........ Sikertelen\n      Hiba (%d/%x) : %s.\n", g_db.ErrNo,
               unsigned(g_db.OpenError),
               g_db.OpenError & 1 ? ("Adatbázis leírás betöltés (" + g_module + ")").c_str()
               : (g_db.OpenError & 0x2040) || damagedSet ? "Sérült v. nem létező adatbázis"
                                                         : "Adatbázis megnyitás");
    // A locked database is left out: its files are there, and the message below explains what to
    // do.
    if (std::string what = NotOpenable(); !what.empty() && g_db.ErrNo != QVFILE_LOCKERR)
      HostPrintf("      Adatbázis: %s; nem nyitható: %s\n",
                 DbPath && *DbPath ? FileNameText(DbPath).c_str() : ".",
                 FileNameText(what).c_str());
    if (g_db.ErrNo == QVFILE_LOCKERR)
      HostPrintf(
          "      Az adatbázist más program használja: fut rajta a szerver (dorvik) vagy egy\n"
          "      másik import. Állítsa le a szervert (kill $(cat $VARKONA_PIDPATH/szerver.pid)),\n"
          "      vagy várja meg az import végét, és indítsa újra.\n");
    if ((g_db.ErrNo == errBadDbase && (g_db.OpenError & domDbStateChk)) ||
        g_db.ErrNo == errJournNotClosed || damagedSet ||
        DbaseJournalRefused(g_db.ErrNo, unsigned(g_db.OpenError)))
      HostPrintf("      Javítás: sampledb repair %s\n",
                 DbPath ? FileNameText(DbPath).c_str() : ".");
  }
  // Printed after a good open too, since a recovery can have happened on the way.
  for (const std::string& n : TakeRecoveryNotes()) HostPrintf("      %s\n", n.c_str());
  return e;
}

int CloseDatabase() {
  if (ImpWriteCutShort) {
    // A close would write the files over the cut write-out (tables, index pages, identity) and
    // the replay would no longer match them: the database stays open-marked, its journal without
    // the close record, and the next open finishes the write-out and asks for the repair.
    HostPrintf(
        "\nAdatbázis lezárása .......... Kihagyva: félbemaradt írás\n"
        "      Javítás: sampledb repair %s\n\n",
        DbPath ? FileNameText(DbPath).c_str() : ".");
    return ImpWriteError;
  }
  int e = DbaseClose(&g_db);
  // A close can succeed and still leave a code in CloseError, so the line is printed for either,
  // with the word chosen by the result alone.
  if (e || g_db.CloseError)
    HostPrintf("\nAdatbázis lezárása .......... %s (%d/%x)\n\n", e ? "Sikertelen" : "Ok",
               g_db.ErrNo, unsigned(g_db.CloseError));
  // Damage recorded in a data set or met by a look-up: the database stays open-marked for the
  // repair.
  if (e == BAD_VFILE)
    HostPrintf("      Javítás: sampledb repair %s\n\n",
               DbPath ? FileNameText(DbPath).c_str() : ".");
  return e;
}

// Does the work between open and close. The order matters: the library contexts come before
// LoadIdentity, which asks them first, the identifiers come before the first look-up, and the last
// group is written before the error flags are read and the logout is journalled.
int RunImportJob() {
  uint8_t login[40] = {};
  std::string prog = ImpOwnText("ostrana");
  std::string payload = "FFF" + prog + "GGG";
  // The journal item has a fixed length of 40 bytes; the copy is limited to it and the rest stays
  // zero.
  memcpy(login, payload.data(), std::min(payload.size(), sizeof login));
  if (JournalOn) JournalData(TJournItemType(jitLOGIN), nullptr, 0, login, sizeof login);
  // The library parameter contexts, read from this database's own files.
  LibraryHost host;
  host.ReadLinkedRecord = [](PMemRec rec, const TDref* ref) {
    return ImpReadRecordChecked(rec, ref);
  };
  // Finds the first stored record of a data file by walking them, ending at the first hit; 15
  // reports that there is none.
  host.GetFirstRecDref = [](unsigned, TDref* out, unsigned df) {
    bool found = false;
    ImpForEachStoredRecord([&](const TDref& r) {
      if (r.RecId.Dfile != df) return 0;
      *out = r;
      found = true;
      return 1;
    });
    return found ? 0 : 15;
  };
  host.Log = [](const char* text) { BatchLogPrintf("%s\n", text); };
  host.Threaded = false;
  // The host must be in place before LoadAllLibraries, which reads the library records through
  // these functions.
  SetLibraryHost(host);
  InstallLibraryConversion();
  LoadAllLibraries(1);  // a database without lib record has no contexts: the run reports 322
  CLocalImportProg prog_;
  prog_.LoadIdentity();
  int r = prog_.LoadIdentifiers();
  if (!r) {
    COstrana o(&prog_, ImportOpts.MaxRecords, ImportOpts.SameDatabase);
    // Set before the open as well, so the name is there even if opening fails.
    o.InputName = ImportOpts.InputName;
    r = o.OpenExchangeInput(ImportOpts.InputName, HISTORY_NAME, ImportOpts.InputPath);
    if (!r) {
      CMemMap m;
      if (!m.Open(ImportOpts.DescPath.c_str()) && !m.IsOpen()) {
        r = 105;
      } else {
        // A null Data() is passed on as an empty text, so the descriptor parser gets a valid
        // pointer.
        r = o.RunImport(m.Data() ? m.Data() : "", m.Size(), ImportOpts.DescPath, ProgramLogPath(),
                        ImportOpts.AutoConfirm != 0);
      }
    }
  }
  // The last group's records reach the files before the run reports its end.
  ImpEndGroup();
  FreeAllLibraries();
  ResetLibraries();
  if (JournalOn) JournalShortData(TJournItemType(jitLOGOUT));
  // A failure of the journal, the files or an index replaces a good result only: an error the run
  // already has says more. The three are tried in this order and the first one set wins.
  if (ImpJournalError && (!r || r == int(IMP_ERR_END_OF_INPUT))) r = ImpJournalError;
  if (ImpWriteError && (!r || r == int(IMP_ERR_END_OF_INPUT))) r = ImpWriteError;
  if (ImpIndexDamage && (!r || r == int(IMP_ERR_END_OF_INPUT))) r = ImpIndexDamage;
  // Reaching the end of the input is how a complete import ends, so it becomes 0 for the batch
  // runner.
  if (r == int(IMP_ERR_END_OF_INPUT)) return 0;
  if (r) BatchLogPrintf("  Visszatérési érték: %u\n", unsigned(r));
  return r;
}

}  // namespace

// Sets up the options and the batch description, then lets RunBatchProgram call the steps. The
// options are reset first, because BuildOptions takes addresses inside them and the lambdas read
// them after the arguments are parsed. Returns the runner's exit level.
int ImportMain(int argc, char** argv) {
  ImportOpts = TImportOptions();
  BuildOptions();
  // Copied before the arguments are converted, since HandleImportArgs needs the input name as
  // typed. The program name is left out, and an argc of 0 gives an empty list.
  g_rawArgs.assign(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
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
    // Zero stands for an absent option; IsCount has already refused anything but digits.
    WANTED_PGS = ImportOpts.MaxPgsOpt ? unsigned(strtoul(ImportOpts.MaxPgsOpt, nullptr, 10)) : 0;
    unsigned long t =
        ImportOpts.TranzOpt && *ImportOpts.TranzOpt ? strtoul(ImportOpts.TranzOpt, nullptr, 10) : 0;
    // Zero, like an absent option, gives the default group size, and larger values stop at a
    // million: /tranz:1 writes record by record, /tranz:5000000 becomes 1000000.
    ImpGroupSize = t ? unsigned(std::min(t, 1000000ul)) : kDefaultTranz;
  };
  spec.PreCheck = CheckImportFiles;
  spec.OpenDb = [] {
    // Set before the open, so the database is opened with journalling already switched on or off.
    JournalOn = ImportOpts.JournalFlag ? 1 : 0;
    int e = OpenDatabase();
    if (ImportOpts.JournalFlag) return e;
    // Without the journal the database would fall behind a journal its identity names, which the
    // server then refuses: such a run is refused before any change (the open may refuse it first).
    if (e || (_DbIdRec.FDbIdRec && _DbIdRec.FDbIdRec->GenJournNo != 0)) {
      BatchReportError(IMP_ERR_PARAMS, "nojournal", 0);
      HostPrintf("\n  Az adatbázis naplót vezet: napló nélkül nem importálható.\n");
      // The open's own error goes first; a database that opened well but keeps a journal gets
      // IMP_ERR_PARAMS, so the job is not started on it.
      return e ? e : int(IMP_ERR_PARAMS);
    }
    return 0;
  };
  spec.CloseDb = CloseDatabase;
  spec.Job = RunImportJob;
  int level = RunBatchProgram(spec);
  if (MemInfo.ProgMode & pmTest) printf("\n Errorlevel: %d\n", level);
  return level;
}
