// The libctx tool on a sample database made by "sampledb create": the library contexts of the
// main library, the conversion commands on a database that is not shared, and its exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <functional>

#include "cnvrec.h"
#include "dbase.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "journal.h"
#include "libparams.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "qvpath.h"
#include "run_oracle.h"
#include "sample_desc.h"
#include "sample_ownset.h"
#include "scratch.h"

namespace {

std::string Tool(const std::string& name) { return std::string(VK_BINARY_DIR) + "/" + name; }

// The database is made once for the suite and shared by its tests through the static directory, so
// anything a test wrote to disk would be seen by the tests after it.
class LibraryContextTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TScratchDir("libctx");
    int status = -1;
    RunCommand(Tool("sampledb") + " create " + db() + " >/dev/null", &status);
    ASSERT_EQ(0, status);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string db() { return *dir_ / "db"; }
  // Standard error is merged into the returned text, so one string holds both results and
  // messages; the exit code comes back separately through status.
  static std::string Run(const std::string& args, int* status) {
    return RunCommand(Tool("libctx") + " " + args + " 2>&1", status);
  }
  static TScratchDir* dir_;
};
TScratchDir* LibraryContextTool::dir_ = nullptr;

TEST_F(LibraryContextTool, LoadListsTheMainLibrary) {
  int status = -1;
  // The maker writes the library (ah1) with its global data (an2); no supervisor, no branches.
  EXPECT_EQ("ctx 0 ah1 id=TDB kind=plain globdata=an2 supervisor=- params=0 branches=\n",
            Run("load " + db(), &status));
  EXPECT_EQ(0, status);
  // With a single library in the database, naming it explicitly must give the same line as listing
  // them all.
  EXPECT_EQ("ctx 0 ah1 id=TDB kind=plain globdata=an2 supervisor=- params=0 branches=\n",
            Run("load " + db() + " ah1", &status));
  EXPECT_EQ(0, status);
}

TEST_F(LibraryContextTool, ALibraryThatCannotBeReadFails) {
  int status = -1;
  std::string out = Run("load " + db() + " ah99", &status);
  EXPECT_EQ(1, status);
  EXPECT_EQ(0u, out.find("Lib.olvasas hiba:ah99:")) << out;
}

TEST_F(LibraryContextTool, NothingIsConvertedInADatabaseThatIsNotShared) {
  int status = -1;
  std::string view = Run("view " + db() + " ah1 ah1", &status);
  EXPECT_EQ(3, status);
  EXPECT_EQ(0u, view.find("record ah1 KONYVTAR KONYVTAR\n")) << view;
  EXPECT_NE(std::string::npos, view.find("  AZON = TDB\n")) << view;
  Run("pack " + db() + " ad3 ah1", &status);
  EXPECT_EQ(3, status);
  // Unlike view and pack, which exit with 3 here, roundtrip counts an unconverted record as a
  // success: it prints "same" and exits with 0.
  for (const char* ref : {"ah1", "an2", "ad3"}) {
    EXPECT_EQ("same\n", Run(std::string("roundtrip ") + db() + " " + ref + " ah1", &status)) << ref;
    EXPECT_EQ(0, status);
  }
  // The password of the user record stays masked.
  EXPECT_NE(std::string::npos, Run("pack " + db() + " ad3 ah1", &status).find("JELSZO = <****>"));
}

TEST_F(LibraryContextTool, UsageErrorsExit2) {
  // The cases are, in order: no command, no database, a missing library argument, a record
  // reference that is only "x", and an unknown command.
  for (const std::string& args : std::vector<std::string>{"", "load", "view " + db() + " ah1", "pack " + db() + " x ah1",
                                  "frob " + db()}) {
    int status = -1;
    Run(args, &status);
    EXPECT_EQ(2, status) << args;
  }
}

// ---- A shared database on disk ------------------------------------------------------------------
//
// A child process opens the sample database for writing and adds: a central library (df 200) with
// two members (df 201), made the sub-library of the main library ah1; global data with a branch;
// a supervisor with a parameter record; and one record of every converted kind, stored as the
// conversion stores it for member 1. It writes the references to "refs" (member 1 first).

int StandIn() { return 0; }

// Carries the record through the untyped callback parameter of it_write_vrec_id to RegistNew.
struct Regist {
  PMemRec mr;
};
// Stores the new reference in the record before journaling it, so the journal entry carries the
// final reference and the caller can read it from DbRec->Dref afterwards.
int RegistNew(TDref* id, void* par) {
  PMemRec mr = static_cast<Regist*>(par)->mr;
  mr->DbRec->Dref = *id;
  return JournalData(jitNEW_REC, id, 0, mr->DbRec, DBREC_SIZE(mr->DbRec));
}
// Ends a transaction opened by fc_begin. An earlier error cancels it and is returned unchanged;
// otherwise the result is that of fc_end, so a failed commit is reported too.
int Commit(int err) {
  if (err) {
    fc_cancel();
    return err;
  }
  return fc_end();
}
// Writes a record that has no reference yet. The id starts as null with only the file number set,
// and RegistNew receives the id of the new record while the transaction is still open.
int WriteNew(PMemRec mr) {
  if (int err = fc_begin()) return err;
  uint8_t no = 0;
  int err = it_get_file_no(_memrec_file(mr), &no);
  if (!err) {
    TDref id;
    MakeNullDref(&id);
    id.RecId.Dfile = _memrec_file(mr);
    Regist c = {mr};
    err = it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), RegistNew, &c);
  }
  return Commit(err);
}
// Journals and changes an existing record in one transaction. The change is skipped if journaling
// fails, and Commit then cancels.
int WriteChanged(PMemRec mr) {
  if (int err = fc_begin()) return err;
  TDref id = mr->DbRec->Dref;
  int err = JournalData(jitCHANGE_REC, &id, 0, mr->DbRec, DBREC_SIZE(mr->DbRec));
  if (!err) err = ChangeDbRec(mr);
  return Commit(err);
}

int ChildRead(PMemRec mr, const TDref* ref) {
  TDref d = *ref;
  return ReadDbRec(mr, &d);
}
// The sample database's library is its first lib record.
int ChildFirst(unsigned, TDref* out, unsigned df) {
  // For other record kinds the non-zero result reports that there is no first record.
  if (df != minta::DF_KONYVTAR) return 201;
  out->RecId.RecNo = 1;
  out->RecId.Dfile = df;
  out->UniqNum = 1;
  return 0;
}

// Returns 0 on success. Codes 10 to 15 each mark the step that failed, and other values are passed
// on from the database calls. The parent sees the result as the child's exit status.
int BuildShared(const std::string& dir) {
  using namespace minta;
  static char path[4096];
  snprintf(path, sizeof path, "%s", dir.c_str());
  DbPath = path;
  JournalPath = path;
  static std::string module;
  module = dir + "/wqm/dbdescx.wqm";
  FcBackF = it_reset_dbfiles;
  JournalOn = 1;
  TDbaseHandle h;
  h.DbOpenMode = domServerDbOpen;
  h.DbDescName = module.c_str();
  h.InitJournal = InitJournal;
  h.StartJournal = StartJournal;
  h.CloseJournal = CloseJournal;
  h.AbortJournal = _CloseJournal;
  // The index hooks do nothing and return 0, so the child writes records without index handling.
  h.IdxSetOpen = StandIn;
  h.IdxSetClose = StandIn;
  h.IdxSetFlush = StandIn;
  h.QthOpen = StandIn;
  h.IdxsVerChk = nullptr;
  h.RecMemAlloc = PacketVrecAlloc;
  h.RecMemFree = PacketVrecFree;
  if (DbaseOpen(&h)) return 10;
  int err = 0;
  // The first error sticks: later calls write nothing and return a zeroed reference, so the
  // sequence below needs no check after each record. On success the returned reference is the one
  // RegistNew stored.
  auto add = [&](unsigned df, const std::function<void(PMemRec)>& fill) {
    CAutoMr r;
    TDref d{};
    if (err || NewMemRec(&r.Mr, TDB_df(df)) != 1) {
      err = err ? err : 11;
      return d;
    }
    if (fill) fill(&r.Mr);
    if (!err) err = WriteNew(&r.Mr);
    return r.Mr.DbRec->Dref;
  };
  // Appends a subrecord whose type comes from the field's own type parameter. GetRepNum serves as
  // the index, so an empty field gets element 0 and a field with one element gets element 1.
  auto sub = [](PMemRec rec, unsigned fld, const TDref& key, const TDref* ref) {
    CAutoMr s;
    NewMemRec(&s.Mr, TDB_df(FldTypeParam(FLD_TYPE(rec, fld))));
    ModDref(&s.Mr, 48, &key);
    if (ref) ModDrefR(&s.Mr, 49, 0, ref);
    ModSubR(rec, fld, GetRepNum(rec, fld), &s.Mr);
  };
  // Records are added before those that refer to them, because a reference exists only once its
  // record is written: the branch before the global data, the parameter before the supervisor, the
  // members before the central library.
  TDref br = add(DF_FIOK, [](PMemRec r) { ModCstr(r, 8, "fiok"); });
  TDref glob = add(DF_GLOBDATA, [&](PMemRec r) { ModDrefR(r, 34, 0, &br); });
  TDref par = add(DF_ADAT45, [](PMemRec r) { ModCstr(r, 47, "parameter"); });
  TDref sup = add(DF_FELUGYELO, [&](PMemRec r) { ModDrefR(r, 48, 0, &par); });
  TDref m1 = add(DF_TELEPULES, [&](PMemRec r) {
    ModCstr(r, 32, OwnText("T1").c_str());
    ModDref(r, 18, &glob);
    ModDref(r, 117, &glob);
  });
  TDref m2 = add(DF_TELEPULES, [&](PMemRec r) {
    ModCstr(r, 32, OwnText("T2").c_str());
    ModDref(r, 18, &glob);
    ModWord(r, 102, 5);
  });
  TDref central = add(DF_KISTERSEG, [&](PMemRec r) {
    ModCstr(r, 32, OwnText("K").c_str());
    ModDref(r, 18, &glob);
    ModDref(r, 63, &sup);
    sub(r, 64, par, nullptr);
    ModDrefR(r, 110, 0, &m1);
    ModDrefR(r, 110, 1, &m2);
  });
  {
    CAutoMr main;
    // The main library already exists in the sample database, so it is read and changed instead of
    // added.
    TDref ah1{};
    ah1.RecId.RecNo = 1;
    ah1.RecId.Dfile = DF_KONYVTAR;
    ah1.UniqNum = 1;
    if (!err && !(err = ReadDbRec(&main.Mr, &ah1))) {
      ModDrefR(&main.Mr, 108, 0, &central);
      err = WriteChanged(&main.Mr);
    }
  }
  // The converted records: built in member 1's view, packed until stable, stored.
  LibraryHost host;
  // The hooks must be set before LoadAllLibraries, which runs after the writes above so that the
  // new links are on disk.
  host.ReadLinkedRecord = ChildRead;
  host.GetFirstRecDref = ChildFirst;
  SetLibraryHost(host);
  if (!err && LoadAllLibraries(1)) err = 15;
  CAutoMr lib;
  if (!err) err = ReadDbRec(&lib.Mr, &m1);
  std::vector<TDref> refs = {m1, m2, central};
  // Builds a record in its viewed form, converts it, stores it and appends its reference to refs.
  // Five calls after the three libraries make eight entries.
  auto keep = [&](unsigned df, const std::function<void(PMemRec)>& view) {
    refs.push_back(TDref{});
    TDref d{};
    {
      CAutoMr r;
      NewMemRec(&r.Mr, TDB_df(df));
      view(&r.Mr);
      // The mark is set while the record is in its viewed form and cleared again before it is
      // stored.
      r.Mr.DbRec->Bits |= CONVERTED_MARK;
      // Round 0 converts and then applies the view again; round 1 only converts. The loop
      // therefore ends on the converted form, which is what gets written.
      for (int round = 0; round < 2 && !err; ++round) {
        // Conversion may put a new block in DbRec. The old one is then freed here, and the
        // comparison keeps a block that is still in use from being freed.
        PDbRec old = r.Mr.DbRec;
        if (ConvertLibraryRecord(&r.Mr, &lib.Mr) > 0) err = 12;
        if (r.Mr.DbRec != old) FreeDbRec(old);
        if (round == 0) ApplyLibraryView(&r.Mr, &lib.Mr);
      }
      r.Mr.DbRec->Bits = 0;
      if (!err) err = WriteNew(&r.Mr);
      d = r.Mr.DbRec->Dref;
    }
    refs.back() = d;
  };
  keep(DF_ADAT45, [&](PMemRec r) {
    ModCstr(r, 47, OwnText("szoveg").c_str());
    ModLong(r, 28, 28);
    ModLongR(r, 61, 0, 3);
    sub(r, 54, br, &par);
  });
  keep(DF_ADAT156, [&](PMemRec r) {
    ModLong(r, 68, 68);
    ModDref(r, 65, &par);
  });
  keep(DF_FIOK, [&](PMemRec r) { sub(r, 53, par, &br); });
  keep(DF_ADAT203, [&](PMemRec r) {
    ModDrefR(r, 54, 0, &par);
    ModCstrR(r, 55, 0, "egy");
  });
  keep(DF_IDOSZAM, [&](PMemRec r) {
    ModCstr(r, 48, "Cim");
    ModCstr(r, 190, "nezet");
  });
  FreeAllLibraries();
  // The database is closed even after an error, and the earlier error takes precedence over one
  // from closing.
  int cerr = DbaseClose(&h);
  if (err || cerr) return err ? err : 13;
  std::ofstream out(dir + "/refs");
  for (const TDref& d : refs) out << Dref2Str(&d) << "\n";
  return out ? 0 : 14;
}

class SharedLibraryContextTool : public LibraryContextTool {
 protected:
  // This hides the base version, and the test framework calls only this one, so the base must be
  // called explicitly to create the database first.
  static void SetUpTestSuite() {
    LibraryContextTool::SetUpTestSuite();
    pid_t pid = fork();
    // The database globals are set only in the child, leaving the test process untouched. _exit
    // skips exit handlers and buffer flushing, which would otherwise run in both processes.
    if (pid == 0) _exit(BuildShared(db()));
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    ASSERT_EQ(0, WEXITSTATUS(st));
    std::ifstream in(db() + "/refs");
    for (std::string line; std::getline(in, line);) refs_.push_back(line);
    ASSERT_EQ(8u, refs_.size());
  }
  // Entries 0 and 1 are the members, 2 is the central library, and 3 to 7 are the converted
  // records in the order of the keep calls.
  static std::vector<std::string> refs_;
};
std::vector<std::string> SharedLibraryContextTool::refs_;

TEST_F(SharedLibraryContextTool, LoadLinksTheCentralLibraryAndItsMembers) {
  int status = -1;
  std::string out = Run("load " + db(), &status);
  EXPECT_EQ(0, status) << out;
  std::istringstream lines(out);
  std::vector<std::string> v;
  for (std::string l; std::getline(lines, l);) v.push_back(l);
  // One line each for the main library, the central library and the two members, with the members
  // in the order of field 110.
  ASSERT_EQ(4u, v.size()) << out;
  EXPECT_EQ(0u, v[0].find("ctx 0 ah1 id=TDB kind=plain ")) << v[0];
  EXPECT_NE(std::string::npos, v[1].find(" id=K kind=central ")) << v[1];
  EXPECT_NE(std::string::npos, v[1].find(" params=2 ")) << v[1];  // own block and the supervisor's record
  EXPECT_EQ(0u, v[2].find("ctx 2 " + refs_[0] + " id=T1 kind=member ")) << v[2];
  EXPECT_NE(std::string::npos, v[2].find(" params=2 ")) << v[2];  // the central library's, shared
  EXPECT_EQ(0u, v[3].find("ctx 3 " + refs_[1] + " id=T2 kind=member ")) << v[3];
  EXPECT_NE(std::string::npos, v[3].find(" supervisor=- params=0 branches=")) << v[3];
}

TEST_F(SharedLibraryContextTool, EveryRecordRoundTrips) {
  // The libraries themselves are included, and every record is tested in the context of member 1.
  for (const std::string& ref : refs_) {
    int status = -1;
    EXPECT_EQ("same\n", Run("roundtrip " + db() + " " + ref + " " + refs_[0], &status)) << ref;
    EXPECT_EQ(0, status);
  }
  int status = -1;
  // Entry 3 is the first converted record, whose field 47 was filled with "szoveg" before packing;
  // seeing that text again shows that the view restores it.
  std::string view = Run("view " + db() + " " + refs_[3] + " " + refs_[0], &status);
  EXPECT_EQ(0, status) << view;
  EXPECT_NE(std::string::npos, view.find("T_47 = szoveg")) << view;
  // The other member has no block: nothing to show.
  Run("view " + db() + " " + refs_[3] + " " + refs_[1], &status);
  EXPECT_EQ(3, status);
}

}  // namespace
