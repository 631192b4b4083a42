// Database open and close: the steps of the handle, the identity record, the version stamps and
// the open mark, on scratch databases made from nothing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbfix.h"

using namespace dbfix;

namespace {

// Opens and closes scratch databases through a TDbaseHandle and checks what each step leaves in
// the handle, in memory and on disk. The mode passed in selects the steps; after DbaseOpen,
// DbOpenMode shows the steps done and OpenError the one that failed, and DbaseClose works from
// those bits even after a failed open. The open state lives in process-wide variables such as
// DbaseInfo and _DbIdRec, so a test that opens its database afresh calls ResetAll first and then
// UsePaths, or Make, which does both.
class DbaseOpenTest : public DbTest {};

// Just enough steps to reach the identity record: no type, state or stamp check and no journal.
const TDbOpenMode kInfoRw = domDbDescOpen | domDfOpen | domDbInfoRead;

// Reads the stored identity record's bytes straight from data set 5 (database must be open).
std::vector<uint8_t> StoredIdRec() {
  TDref id = DbIdDref;
  uint16_t size = 0;
  void* data = nullptr;
  std::vector<uint8_t> out;
  // The buffer belongs to the caller and is freed once copied. A failed read gives an empty
  // vector, which the size checks in the tests then catch.
  if (it_read_vrec(_DbIdRec.InfoFile, &id, &size, &data) == 0 && data) {
    out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    it_vrec_free(data);
  }
  return out;
}

TEST_F(DbaseOpenTest, ShortIdentityRecordReadsAs110BytesAndIsWrittenBackWhole) {
  MakeOptions o;
  o.id_size = 80;
  Make(o);
  TDbaseHandle h = Handle(db, kInfoRw);
  ASSERT_EQ(DbaseOpen(&h), 0);
  EXPECT_EQ(h.DbOpenMode, kInfoRw | domDbOpen);
  ASSERT_EQ(_DbIdRec.RecSize, 110);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(_DbIdRec.FDbIdRec);
  // The 30 bytes that were never stored must read as zero, not as leftover memory.
  for (int i = 80; i < 110; i++) EXPECT_EQ(raw[i], 0) << i;
  uint16_t tv = _DbIdRec.FDbIdRec->DbTypeVersion;
  EXPECT_EQ(tv, 3);
  // The open completes the record in memory only; the stored one keeps its 80 bytes until
  // WriteDbIdRec.
  EXPECT_EQ(StoredIdRec().size(), 80u);
  ASSERT_EQ(WriteDbIdRec(), 0);
  EXPECT_EQ(StoredIdRec().size(), 110u);
  EXPECT_EQ(DbaseClose(&h), 0);
  EXPECT_EQ(h.DbOpenMode, domDbOpen);
  CheckDataSets(db.dir);
}

TEST_F(DbaseOpenTest, TypeVersionOtherThanThreeIsRefused) {
  MakeOptions o;
  o.type_version = 2;
  Make(o);
  TDbaseHandle h = Handle(db, domServerDbOpen);
  EXPECT_EQ(DbaseOpen(&h), errBadDbase);
  EXPECT_EQ(h.OpenError, domDbTypeChk);
  EXPECT_EQ(h.ErrNo, errBadDbase);
  // The steps finished before the refusal keep their bits, so the close still has the description,
  // the data sets and the identity record to release.
  EXPECT_EQ(h.DbOpenMode, domDbOpen | kInfoRw);
  EXPECT_EQ(DbaseClose(&h), 0);
  EXPECT_EQ(h.DbOpenMode, domDbOpen);
  EXPECT_EQ(DbaseInfo, nullptr);
  EXPECT_EQ(_DbIdRec.FDbIdRec, nullptr);
}

TEST_F(DbaseOpenTest, StateCheckRefusesADatabaseLeftOpenOrDamaged) {
  struct Case {
    uint32_t state;
    TDbOpenMode mode;
    int err;
  } cases[] = {
      {dsDatOpen, domServerDbOpen, errBadDbase},
      {dsDatErrRegist, domServerDbOpen, errBadDbase},
      {dsIdxOpen, domServerDbOpen, errBadDbase},        // index sets asked: 0x303 counts
      {dsIdxOpen, domServerDbOpen & ~domIdxOpen, 0},    // without them only 3 counts
      {dsNewJournal, domServerDbOpen, errNewJrnNeed},   // passes the state check, not the journal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // Each case gets a new directory, because an open can change the state, the stamps and the
    // journal. The reset comes first so that nothing from the last case stays open while its files
    // are removed.
    ResetAll();
    RemoveTree(db.dir);
    db.dir = MakeScratchDir("dbase");
    MakeOptions o;
    o.state = c.state;
    Make(o);
    TDbaseHandle h = Handle(db, c.mode);
    EXPECT_EQ(DbaseOpen(&h), c.err);
    // The type check fails with the same error number, so OpenError has to tell which step
    // refused.
    if (c.err == errBadDbase) {
      EXPECT_EQ(h.OpenError, domDbStateChk);
    }
    if (c.err == errNewJrnNeed) {
      EXPECT_EQ(h.OpenError, domJrnOpen);
    }
    DbaseClose(&h);
  }
  // Without the state check a database left open opens (the journal still sees the crash).
  ResetAll();
  RemoveTree(db.dir);
  db.dir = MakeScratchDir("dbase");
  MakeOptions o;
  o.state = dsDatOpen;
  // No step in the mode below opens a journal, so none is written.
  o.journal = false;
  Make(o);
  TDbaseHandle h = Handle(db, kInfoRw | domDbTypeChk);
  EXPECT_EQ(DbaseOpen(&h), 0);
  EXPECT_EQ(DbaseClose(&h), 0);
}

TEST_F(DbaseOpenTest, ServerOpenOnACleanDatabaseStartsANewAgeAndMarksIt) {
  Make();
  TDbaseHandle h = Handle(db, domServerDbOpen);
  ASSERT_EQ(DbaseOpen(&h), 0) << h.OpenError;
  EXPECT_EQ(h.DbOpenMode, 0xABFF);
  EXPECT_EQ(h.OpenError, 0);
  TTimeId age = _DbIdRec.DbVersion.Age;
  EXPECT_FALSE(SameTid(age, db.t0));
  const FDbIdRec* I = _DbIdRec.FDbIdRec;
  EXPECT_TRUE(SameTid(I->DbAge, age));
  EXPECT_EQ(I->DbState & dsDbOpen, dsDbOpen);
  // The mark is on disk, and every file carries the new age.
  std::vector<uint8_t> stored = StoredIdRec();
  // Stops the test on a short record, since the memcpy below reads the full size of the structure.
  ASSERT_EQ(stored.size(), 110u);
  FDbIdRec s;
  memcpy(&s, stored.data(), sizeof s);
  uint32_t state = s.DbState;
  EXPECT_EQ(state, dsDbOpen);
  // Only the age moves on: the identity and rebuild stamps must still be T0.
  for (const char* ds : {"qvsys", "qvkat"}) {
    TDbVersion v = StampOf(db.DataSet(ds));
    EXPECT_TRUE(SameTid(v.Id, db.t0)) << ds;
    EXPECT_TRUE(SameTid(v.Age, age)) << ds;
    EXPECT_TRUE(SameTid(v.Rebuild, db.t0)) << ds;
  }
  EXPECT_EQ(DbaseClose(&h), 0);
  // A clean close clears the bits of the steps it undoes; those under domNoCloseOp stay set.
  EXPECT_EQ(h.DbOpenMode, domDbOpen | (0xABFF & domNoCloseOp));
  EXPECT_EQ(h.CloseError, 0);
  // Closed cleanly: the mark is gone, the journal holds one closed period.
  CheckDataSets(db.dir);
  CheckJournal(db.journal, "--closed");
  // Forgets everything held in memory, so the next open has to show what the close really left on
  // disk.
  ResetAll();
  db.UsePaths();
  TDbaseHandle r = Handle(db, domGetDbInfo);
  ASSERT_EQ(DbaseOpen(&r), 0);
  state = _DbIdRec.FDbIdRec->DbState;
  EXPECT_EQ(state, 0u);
  // The close removes the open mark but keeps the new age.
  EXPECT_TRUE(SameTid(_DbIdRec.FDbIdRec->DbAge, age));
  DbaseClose(&r);
  // A second server open starts yet another age and accepts the files one age behind.
  ResetAll();
  db.UsePaths();
  TDbaseHandle h2 = Handle(db, domServerDbOpen);
  ASSERT_EQ(DbaseOpen(&h2), 0) << h2.OpenError;
  EXPECT_EQ(DbaseClose(&h2), 0);
  CheckJournal(db.journal, "--closed");
}

TEST_F(DbaseOpenTest, ForeignStampFailsTheCheckAndIsOverwrittenBySyncAlone) {
  Make();
  TDbVersion foreign = {{1, 2}, {3, 4}, {5, 6}, {}};
  // The stamp lies at offset 128 of the data set, where StampOf reads it.
  Patch(db.DataSet("qvkat"), 128, &foreign, sizeof foreign);
  std::vector<uint8_t> before = ReadAll(db.DataSet("qvkat"));
  TDbaseHandle h = Handle(db, domServerDbOpen);
  EXPECT_EQ(DbaseOpen(&h), errDbVersion);
  // The stamp check and the sync are reported together, with both bits set.
  EXPECT_EQ(h.OpenError, domVerChk | domVerSync);
  DbaseClose(&h);
  // The check must refuse before the sync writes, or the foreign stamp would be lost.
  EXPECT_EQ(ReadAll(db.DataSet("qvkat")), before);

  // The failed open left the journal without its close record (it was aborted): the second
  // case runs on a fresh database with the same foreign stamp.
  ResetAll();
  RemoveTree(db.dir);
  db.dir = MakeScratchDir("dbase");
  Make();
  Patch(db.DataSet("qvkat"), 128, &foreign, sizeof foreign);
  // With the check left out the sync no longer compares, and replaces the foreign stamp with the
  // database's own.
  TDbaseHandle s = Handle(db, domServerDbOpen & ~domVerChk);
  ASSERT_EQ(DbaseOpen(&s), 0) << s.OpenError;
  TDbVersion v = StampOf(db.DataSet("qvkat"));
  EXPECT_EQ(memcmp(&v, &_DbIdRec.DbVersion, sizeof v), 0);
  EXPECT_EQ(DbaseClose(&s), 0);
}

TEST_F(DbaseOpenTest, ClosingSyncStampsTheFilesANewAgeLeftBehind) {
  Make();
  const TDbOpenMode mode =
      kInfoRw | domVerInc | domMarkDbOpen | domPostVerSync;  // no stamp check or sync at open
  TDbaseHandle h = Handle(db, mode);
  ASSERT_EQ(DbaseOpen(&h), 0) << h.OpenError;
  TTimeId age = _DbIdRec.DbVersion.Age;
  EXPECT_TRUE(SameTid(StampOf(db.DataSet("qvsys")).Age, age));  // data set 5 first
  // This data set still carries T0, because the mode has no sync at open; domPostVerSync makes the
  // close catch up.
  EXPECT_TRUE(SameTid(StampOf(db.DataSet("qvkat")).Age, db.t0));
  ASSERT_EQ(DbaseClose(&h), 0);
  EXPECT_TRUE(SameTid(StampOf(db.DataSet("qvkat")).Age, age));
  EXPECT_TRUE(SameTid(StampOf(db.DataSet("qvkat")).Id, db.t0));
  CheckDataSets(db.dir);
}

int fail_start_calls = 0, abort_calls = 0, close_calls = 0;
int FailingStart() {
  fail_start_calls++;
  return errActJrnBig;
}
// Counts the call and then does the real work, so the journal file is still released.
int CountingAbort() {
  abort_calls++;
  return _CloseJournal();
}
int CountingClose() {
  close_calls++;
  return CloseJournal();
}

TEST_F(DbaseOpenTest, AJournalThatFailsToStartIsAbortedByTheClose) {
  Make();
  TDbaseHandle h = Handle(db, domServerDbOpen);
  h.StartJournal = FailingStart;
  h.AbortJournal = CountingAbort;
  h.CloseJournal = CountingClose;
  fail_start_calls = abort_calls = close_calls = 0;
  EXPECT_EQ(DbaseOpen(&h), errActJrnBig);
  EXPECT_EQ(h.OpenError, domJrnOpen);
  // InitJournal had already run when the start failed, so the journal counts as open and is also
  // flagged for abort. That flag makes the close call AbortJournal instead of CloseJournal.
  EXPECT_TRUE(h.DbOpenMode & domAbortJrn);
  EXPECT_TRUE(h.DbOpenMode & domJrnOpen);
  // The open mark comes after the journal step, so a failed start never sets it.
  EXPECT_FALSE(h.DbOpenMode & domMarkDbOpen);
  DbaseClose(&h);
  EXPECT_EQ(fail_start_calls, 1);
  EXPECT_EQ(abort_calls, 1);
  EXPECT_EQ(close_calls, 0);
  EXPECT_EQ(h.DbOpenMode & (domJrnOpen | domAbortJrn), 0);
}

TEST_F(DbaseOpenTest, AKilledWriterIsRefusedByTheStateCheckOrByTheJournal) {
  Make();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TDbaseHandle h = Handle(db, domServerDbOpen);
    // _exit skips the fixture's teardown and the exit handlers, so the mark and the unclosed
    // journal stay on disk as after a crash.
    _exit(DbaseOpen(&h) == 0 ? 0 : 1);  // dies open: no close
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  TDbaseHandle h = Handle(db, domServerDbOpen);
  EXPECT_EQ(DbaseOpen(&h), errBadDbase);
  EXPECT_EQ(h.OpenError, domDbStateChk);
  DbaseClose(&h);
  ResetAll();
  db.UsePaths();
  // With the state check left out, the journal is the second barrier: it finds no close record and
  // refuses.
  TDbaseHandle n = Handle(db, domServerDbOpen & ~domDbStateChk);
  EXPECT_EQ(DbaseOpen(&n), errJournNotClosed);
  EXPECT_EQ(n.OpenError, domJrnOpen);
  DbaseClose(&n);
}

// A second process's open fails on the write locks and changes no byte; a read-only open works.
TEST_F(DbaseOpenTest, ASecondWriterIsLockedOutAndLeavesEveryFileAlone) {
  Make();
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TDbaseHandle h = Handle(db, domServerDbOpen);
    // The child reports 'o' or 'f' and then waits on the other pipe, which keeps its database open
    // and locked while the parent works. Exit code 3 means a pipe failed, 4 that the close did.
    char c = DbaseOpen(&h) == 0 ? 'o' : 'f';
    if (write(to_parent[1], &c, 1) != 1) _exit(3);
    if (read(to_child[0], &c, 1) != 1) _exit(3);
    _exit(DbaseClose(&h) == 0 ? 0 : 4);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  std::vector<std::string> files = {db.DataSet("qvsys"), db.DataSet("qvkat"), db.journal};
  std::vector<std::vector<uint8_t>> before;
  // Taken while the child holds the database open, so its own mark and new age are already in
  // these bytes and any difference later comes from the second open.
  for (auto& f : files) before.push_back(ReadAll(f));
  TDbaseHandle h = Handle(db, domServerDbOpen);
  EXPECT_EQ(DbaseOpen(&h), QVFILE_LOCKERR);
  DbaseClose(&h);
  for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(ReadAll(files[i]), before[i]) << files[i];
  ResetAll();
  db.UsePaths();
  TDbaseHandle r = Handle(db, domGetDbInfo);
  EXPECT_EQ(DbaseOpen(&r), 0);
  uint32_t state = _DbIdRec.FDbIdRec->DbState;
  // The reader sees the mark the running child has set, which does not hinder an open without the
  // state check.
  EXPECT_EQ(state, dsDbOpen);
  DbaseClose(&r);
  // Lets the child close. Only after its exit can the journal be checked as closed.
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  CheckJournal(db.journal, "--closed");
}

TEST_F(DbaseOpenTest, FailedDescriptionLoadStopsAtTheFirstStep) {
  Make();
  TDbaseHandle h = Handle(db, domServerDbOpen);
  std::string missing = db.dir + "/wqm/nincs.wqm";
  h.DbDescName = missing.c_str();
  EXPECT_EQ(DbaseOpen(&h), errDbDescLoad);
  EXPECT_EQ(h.OpenError, domDbDescOpen);
  // No step was completed, so domDbOpen stands alone and the close has nothing to undo.
  EXPECT_EQ(h.DbOpenMode, domDbOpen);
  EXPECT_EQ(DbaseClose(&h), 0);
}

}  // namespace
