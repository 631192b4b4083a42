// libctx: the library parameter contexts and the record conversion of shared databases on a
// local database, read-only (the database may be open in another process). Output UTF-8.
//
//   libctx load DIR [REF]             one line per context:
//     ctx N REF id=ID kind=plain|central|member globdata=REF supervisor=REF|- params=K branches=REF,...
//   libctx view DIR REF LIBREF        the record in the view of library LIBREF, listed as
//                                     "sampledb list" lists records
//   libctx pack DIR REF LIBREF        view, then pack again; the packed record
//   libctx roundtrip DIR REF LIBREF   "same" when view and pack give the stored bytes back,
//                                     else "differs OFFSET"
// Exit status: 0 done; 1 the database, a record or a load failed (the reason on standard error);
// 2 usage; 3 there is nothing to convert (view: the record is left as stored; pack: -1).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cnvrec.h"
#include "dbase.h"
#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "journal.h"
#include "labrec.h"
#include "libparams.h"
#include "packet.h"
#include "qvfile.h"
#include "qvpath.h"
#include "qvunicode.h"
#include "sampledb_fields.h"

namespace {

// Static storage, because DbPath, JournalPath and the handle's DbDescName keep pointers into these
// and are used long after OpenHandle has returned.
char g_dbpath[QV_PATH_BUF];
std::string g_module;
TPathFieldAccess g_fields;

// Stands in for the index and text hooks of the handle: it answers 0, meaning success, and does
// nothing.
int StandIn() { return 0; }

// Sets the global paths as well as the handle, so it has to run before DbaseOpen. The description
// module is expected under the database directory, in wqm/dbdescx.wqm.
TDbaseHandle OpenHandle(const std::string& dir) {
  snprintf(g_dbpath, sizeof g_dbpath, "%s", dir.c_str());
  DbPath = g_dbpath;
  JournalPath = g_dbpath;
  g_module = dir + "/wqm/dbdescx.wqm";
  TDbaseHandle h;
  h.DbOpenMode = domGetDbInfo;
  h.DbDescName = g_module.c_str();
  h.InitJournal = InitJournal;
  h.StartJournal = StartJournal;
  h.CloseJournal = CloseJournal;
  h.AbortJournal = _CloseJournal;
  h.IdxSetOpen = StandIn;
  h.IdxSetClose = StandIn;
  h.IdxSetFlush = StandIn;
  h.QthOpen = StandIn;
  h.IdxsVerChk = nullptr;
  // The allocator and the release function are a pair; changing one without the other would free
  // records with the wrong function.
  h.RecMemAlloc = PacketVrecAlloc;
  h.RecMemFree = PacketVrecFree;
  return h;
}

void Out(const std::string& s) { fwrite(s.data(), 1, s.size(), stdout); }

// The reference is copied because ReadDbRec takes a pointer it may write through, and the caller's
// is const. A missing argument gives 1; otherwise the result is ReadDbRec's own code, 0 for
// success.
int LocalRead(PMemRec mr, const TDref* ref) {
  if (!mr || !ref) return 1;
  TDref d = *ref;
  return ReadDbRec(mr, &d);
}

// The first record of the data file: the lowest record number that holds a record of it.
int LocalFirst(unsigned, TDref* out, unsigned df) {
  const TDbaseInfo* d = DbaseInfo;
  // Data set numbers are stored by df - DfOff, so both ends are checked before indexing. 255 in
  // that table means the data file has no data set. All the failures here, and finding no record,
  // answer 201.
  if (!d || int(df) < d->DfOff || df - d->DfOff >= d->DfDsCrf.size()) return 201;
  uint8_t ds = d->DfDsCrf[df - d->DfOff], no;
  if (ds == 255 || it_open_dset(ds, &no)) return 201;
  pvar_file_param vf = it_get_vfile(no);
  if (!vf) return 201;
  // Record numbers start at 1 and stay below xref_num. The entry of record r lies at first_xref +
  // 9 * r, so that of record 2 is 18 bytes in.
  for (uint32_t r = 1; r < vf->xref_info.xref_num; r++) {
    xref_rec e;
    zfile_errno = 0;
    if (file_seek(vf->data_hnd, int32_t(vf->first_xref + 9 * r), FILE_SETPOS) != vf->first_xref + 9 * r ||
        file_read(vf->data_hnd, &e, sizeof e) != sizeof e)
      return 201;
    // The data set may hold several data files, so entries of others are passed over, as are those
    // with position 0, which hold no record. The first match has the lowest number because the
    // scan goes upwards.
    if (e.file_id != df || e.file_pos == 0) continue;
    out->RecId.RecNo = r;
    out->RecId.Dfile = df;
    out->UniqNum = e.uniq_num;
    return 0;
  }
  return 201;
}

void LogToStderr(const char* text) { fputs(UnicodeToUtf8(IsoToUnicode(text)).c_str(), stderr); }

std::string Ref(const TMemRec* mr) {
  return mr && mr->DbRec ? Dref2Str(&mr->DbRec->Dref) : std::string("-");
}

std::string FieldName(TDB_rt rt, unsigned fld) {
  const char* n = Dbase_RtFldName(rt, fld);
  return n && *n ? UnicodeToUtf8(IsoToUnicode(n)) : std::to_string(fld);
}

// Recurses into sub-records with a growing path prefix and stops below level 16. The field numbers
// are copied before the loop, and a secret value is masked without being read.
void ListFields(PMemRec mr, const std::string& prefix, int depth) {
  if (!mr || !mr->DbRec || depth > 16) return;
  TDB_rt rt = _memrec_rt(mr);
  unsigned n = REC_ADDR(mr->DbRec)[1];
  std::vector<uint8_t> flds(__GetFldNoArr(mr), __GetFldNoArr(mr) + n);
  for (unsigned fld : flds) {
    TFieldType t = FLD_TYPE(mr, fld);
    std::string name = prefix + FieldName(rt, fld);
    if (IsRepSubType(t)) {
      unsigned c = GetRepNum(mr, fld);
      for (unsigned r = 0; r < c; r++) {
        CAutoMr sub;
        if (GetSubR(mr, fld, r, &sub.Mr) == 1) ListFields(&sub.Mr, name + "[" + std::to_string(r) + "].", depth + 1);
      }
      continue;
    }
    bool rep = IsRepeatedType(t);
    unsigned c = rep ? GetRepNum(mr, fld) : 1;
    for (unsigned r = 0; r < c; r++) {
      std::string text;
      if (g_fields.Secret(rt, fld))
        text = "<****>";
      else if (g_fields.Text(mr, fld, int(r), &text) != 0)
        continue;
      Out("  " + name + (rep ? "[" + std::to_string(r) + "]" : "") + " = " + text + "\n");
    }
  }
}

void ListRecord(PMemRec mr) {
  const TDbaseInfo* d = DbaseInfo;
  unsigned df = _memrec_file(mr);
  TDB_rt rt = _memrec_rt(mr);
  // The names are stored from DfOff and RtOff on, so each number is checked against both ends of
  // its table. A number outside it, or a null name, prints "?".
  const char* dfn = df >= d->DfOff && df - d->DfOff < d->DfNames.size() ? d->DfNames[df - d->DfOff] : "?";
  const char* rtn = rt >= d->RtOff && size_t(rt - d->RtOff) < d->RtNames.size() ? d->RtNames[rt - d->RtOff] : "?";
  Out("record " + Ref(mr) + " " + (dfn ? dfn : "?") + " " + (rtn ? rtn : "?") + "\n");
  ListFields(mr, "", 0);
}

// The kind follows from the data file that holds the library's record; a context without a record
// prints "-".
std::string Kind(const TMemRec* lib) {
  if (!lib->DbRec) return "-";
  switch (_memrec_file(lib)) {
    case LIB_DF_PLAIN: return "plain";
    case LIB_DF_CENTRAL: return "central";
    case LIB_DF_MEMBER: return "member";
    default: return "other";
  }
}

int Load(const char* refText) {
  int rc;
  if (refText) {
    STRTODREFCTX c;
    const TDref* ref = StrToDref_r(refText, &c);
    // -2 is kept apart from the exit codes: main turns it into the usage text, but only after the
    // database has been closed.
    if (!ref) return -2;
    TDref r = *ref;
    rc = LoadLibraryParams(&r, 1);
    // The main library gets the reference only once the load has succeeded.
    if (!rc) MainLibrary()->LibRef = r;
  } else {
    rc = LoadAllLibraries(1);
  }
  if (rc) {
    fprintf(stderr, "libctx: the library parameters cannot be loaded: error %d\n", rc);
    return 1;
  }
  for (unsigned i = 0; i < LibraryCount(); ++i) {
    LibraryContext* c = LibraryAt(i);
    std::string id;
    // The id stays empty when the context has no library record or field 32 cannot be read as
    // text.
    if (c->LibRec.DbRec) g_fields.Text(&c->LibRec, 32, 0, &id);
    std::string branches;
    for (unsigned b = 0; b < c->BranchCount; ++b) branches += (b ? "," : "") + Ref(&c->Branches[b]);
    std::string line = "ctx " + std::to_string(i) + " " + Ref(&c->LibRec) + " id=" + id +
                       " kind=" + Kind(&c->LibRec) + " globdata=" + Ref(c->GlobInUse) +
                       " supervisor=" + Ref(&c->SuperRec) + " params=" + std::to_string(c->ParamCount) +
                       " branches=" + branches + "\n";
    Out(line);
  }
  return 0;
}

// Reads REF and finds the library LIBREF among the loaded contexts (or reads its lib record).
int Prepare(const char* refText, const char* libText, TMemRec* rec, PMemRec* lib, TMemRec* libOwn) {
  // Each reference is parsed with a context of its own, so the first result is still intact when
  // both are copied further down.
  STRTODREFCTX c1, c2;
  const TDref* r = StrToDref_r(refText, &c1);
  const TDref* l = StrToDref_r(libText, &c2);
  if (!r || !l) return 2;
  if (int rc = LoadAllLibraries(1)) {
    fprintf(stderr, "libctx: the library parameters cannot be loaded: error %d\n", rc);
    return 1;
  }
  TDref ref = *r, libref = *l;
  if (int e = LocalRead(rec, &ref)) {
    fprintf(stderr, "libctx: record %s cannot be read: error %d\n", refText, e);
    return 1;
  }
  // The record of a loaded context is preferred; the library record is read from the database only
  // when there is none. lib therefore points either into the loaded contexts or at libOwn, and
  // both must outlive its use.
  LibraryContext* ctx = FindLibrary(&libref);
  if (ctx && ctx->LibRec.DbRec) {
    *lib = &ctx->LibRec;
  } else {
    if (int e = LocalRead(libOwn, &libref)) {
      fprintf(stderr, "libctx: library %s cannot be read: error %d\n", libText, e);
      return 1;
    }
    *lib = libOwn;
  }
  return 0;
}

// Takes a copy of the record body, CurrSize bytes long, so that it can be compared after the
// record itself has been changed or replaced.
std::vector<uint8_t> Bytes(const TMemRec* mr) {
  const uint8_t* b = REC_ADDR(mr->DbRec);
  return std::vector<uint8_t>(b, b + mr->DbRec->CurrSize);
}

int Convert(const std::string& cmd, const char* refText, const char* libText) {
  CAutoMr rec, libOwn;
  PMemRec lib = nullptr;
  if (int rc = Prepare(refText, libText, &rec.Mr, &lib, &libOwn.Mr)) return rc;
  // The stored bytes must be saved before the view is applied, as both the view test and the round
  // trip compare against them.
  std::vector<uint8_t> stored = Bytes(&rec.Mr);
  ApplyLibraryView(&rec.Mr, lib);
  if (cmd == "view") {
    ListRecord(&rec.Mr);
    // Status 3 needs both signs: the bytes are unchanged and the record does not carry
    // CONVERTED_MARK. A marked record with equal bytes still counts as converted.
    return Bytes(&rec.Mr) == stored && !(rec.Mr.DbRec->Bits & CONVERTED_MARK) ? 3 : 0;
  }
  // Packing may put a new record in place of the viewed one. The old one is then released here,
  // before the result is tested, so that the error path does not leak it. If the pointer is
  // unchanged, rec still owns the record and it must not be freed.
  PDbRec viewed = rec.Mr.DbRec;
  int r = ConvertLibraryRecord(&rec.Mr, lib);
  if (rec.Mr.DbRec != viewed) FreeDbRec(viewed);
  // A positive result is an error and a negative one means there was nothing to pack. In the
  // second case pack still lists the record, then ends with 3.
  if (r > 0) {
    fprintf(stderr, "libctx: the record cannot be packed: error %d\n", r);
    return 1;
  }
  if (cmd == "pack") {
    ListRecord(&rec.Mr);
    return r < 0 ? 3 : 0;
  }
  std::vector<uint8_t> packed = Bytes(&rec.Mr);
  // Finds the first differing byte. When one record is the beginning of the other, the offset is
  // the shorter length: 10 and 12 bytes with the first 10 equal give "differs 10". Both outcomes
  // end with status 0.
  size_t i = 0;
  while (i < packed.size() && i < stored.size() && packed[i] == stored[i]) ++i;
  Out(packed == stored ? "same\n" : "differs " + std::to_string(i) + "\n");
  return 0;
}

int Usage() {
  fprintf(stderr,
          "usage: libctx load DIR [REF]\n"
          "       libctx view DIR REF LIBREF\n"
          "       libctx pack DIR REF LIBREF\n"
          "       libctx roundtrip DIR REF LIBREF\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  bool load = cmd == "load" && (argc == 3 || argc == 4);
  bool conv = (cmd == "view" || cmd == "pack" || cmd == "roundtrip") && argc == 5;
  if (!load && !conv) return Usage();
  TDbaseHandle h = OpenHandle(argv[2]);
  if (int err = DbaseOpen(&h)) {
    fprintf(stderr, "libctx: %s cannot be opened: error %d\n", argv[2], err);
    // The handle is closed even after a failed open.
    DbaseClose(&h);
    return 1;
  }
  // The library code reaches the database through these functions, so the host is set before the
  // conversion is installed and before Load or Convert loads any contexts.
  LibraryHost host;
  host.ReadLinkedRecord = LocalRead;
  host.GetFirstRecDref = LocalFirst;
  host.Log = LogToStderr;
  host.Threaded = false;
  SetLibraryHost(host);
  InstallLibraryConversion();
  int rc = load ? Load(argc == 4 ? argv[3] : nullptr) : Convert(cmd, argv[3], argv[4]);
  fflush(stdout);
  // The contexts hold records, so they are released while the database is still open. Load and
  // Convert have returned by now, so no pointer into a context is still in use.
  FreeAllLibraries();
  DbaseClose(&h);
  return rc == -2 ? Usage() : rc;
}
