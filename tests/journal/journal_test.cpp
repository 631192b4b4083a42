// The journal: names, the checks at open, the writer's framing and growth, the reader, the
// switch-off on failures; every journal written is passed through the independent checker.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "../dbase/dbfix.h"
#include "file_fault.h"

using namespace dbfix;

namespace {

class JournalTest : public DbTest {
 protected:
  // Starts a case again on a new database of its own.
  void Remake() {
    ResetAll();
    RemoveTree(db.dir);
    db.dir = MakeScratchDir("journal");
    Make();
  }
  // While it lives, the journal reads as grown almost to its largest size: no record fits.
  struct NearlyFull {
    int32_t len = JP.FileLen, size = JP.FileSize;
    NearlyFull() {
      JP.FileLen = 0x7FFFFFFF - 100;
      JP.FileSize = 0x7FFFFFFF - 50;
    }
    ~NearlyFull() {
      JP.FileLen = len;
      JP.FileSize = size;
    }
  };
  // Opens the database with the server's steps and stand-ins; the journal is then writing.
  void OpenServer(TDbaseHandle* h, TDbOpenMode mode = domServerDbOpen) {
    *h = Handle(db, mode);
    ASSERT_EQ(DbaseOpen(h), 0) << h->OpenError;
  }
};

TEST(JournalName, NumberInSixDigitsWithTheJournalExtension) {
  ResetProgPathForTests();
  EXPECT_STREQ(_JournFileName(42), "qj000042");
  EXPECT_STREQ(_JournFileName(999999), "qj999999");
  EXPECT_STREQ(_JournFileName(1234567), "qj1234567");
  char dir[] = "/srv/db";
  char* old_db = DbPath;
  char* old_j = JournalPath;
  DbPath = dir;
  JournalPath = dir;
  char buf[QV_PATH_BUF];
  EXPECT_STREQ(JournFileName(buf, 42), "/srv/db/ment/qj000042.qnf");
  DbPath = old_db;
  JournalPath = old_j;
}

TEST_F(JournalTest, ACreateOnlyJournalOpensWithoutACloseRecordWhenItsAgeMatches) {
  Make();
  EXPECT_EQ(FileSize(db.journal), 62);
  TDbaseHandle h;
  OpenServer(&h);
  EXPECT_EQ(JP.BadClose, 0);
  EXPECT_TRUE(SameTid(JP.DbAge, db.t0));
  ASSERT_EQ(DbaseClose(&h), 0);
  CheckJournal(db.journal, "--closed");
  // 62 + OPEN 18 + CLOSE 28.
  EXPECT_EQ(FileSize(db.journal), 62 + 18 + 28);
}

TEST_F(JournalTest, OpenChecksAgainstTheIdentityRecord) {
  struct Case {
    const char* what;
    long pos;      // byte to patch in the journal (-1: none)
    uint8_t byte;
    int err;
  } cases[] = {
      {"version", 4, 3, errBadJournVersion},
      {"database id", 6, 0x77, errDiffDbJournId},
      {"journal id", 14, 0x77, errBadJournId},
      {"age of a create-only journal", 38, 0x77, errDiffDbAge},
      {"opening term", 2, 0x35, errBadJournRec},
      {"type", 0, 0x54, errBadJournType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Remake();
    Patch(db.journal, c.pos, &c.byte, 1);
    TDbaseHandle h = Handle(db, domServerDbOpen);
    EXPECT_EQ(DbaseOpen(&h), c.err);
    EXPECT_EQ(h.OpenError, domJrnOpen);
    EXPECT_EQ(JP.FileHandle, -1);  // nothing left open
    DbaseClose(&h);
  }
}

TEST_F(JournalTest, AJournalLeftWithoutItsCloseRecordIsRefused) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, "abc", 3), 0);
  CheckJournal(db.journal);  // open: END_MARK and zero growth behind the last record
  h.AbortJournal();          // a writer that stops here: no close record
  h.DbOpenMode &= ~(domJrnOpen | domAbortJrn);
  DbaseClose(&h);
  ResetAll();
  db.UsePaths();
  TDbaseHandle n = Handle(db, domServerDbOpen & ~domDbStateChk);
  EXPECT_EQ(DbaseOpen(&n), errJournNotClosed);
  EXPECT_EQ(JP.BadClose, 1);
  DbaseClose(&n);
}

TEST_F(JournalTest, AnItemTakesItsFramePlusHeadAndLeavesTheEndMarkBehind) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  int32_t before = JP.FileLen;
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
  TDref ref = {{12, 48}, 3};
  ASSERT_EQ(JournalData(jitCHANGE_REC, &ref, 5, data.data(), 100), 0);
  EXPECT_EQ(JP.FileLen - before, 125);
  EXPECT_EQ(JP.RecCount, 1);
  std::vector<uint8_t> f = ReadAll(db.journal);
  ASSERT_GE(f.size(), size_t(JP.FileLen) + 8);
  const uint8_t end_mark[8] = {0x59, 0xBA, 0, 0, 0x59, 0xBA, 0, 0};
  EXPECT_EQ(memcmp(f.data() + JP.FileLen, end_mark, 8), 0);
  const uint8_t head[4] = {0x57, 0xBA, 117, 0};
  EXPECT_EQ(memcmp(f.data() + before, head, 4), 0);
  EXPECT_EQ(memcmp(f.data() + before + 121, head, 4), 0);
  std::string items;
  CheckJournal(db.journal, "--items", &items);
  EXPECT_NE(items.find("ITEM 2 12.48.3 5 00070e15"), std::string::npos) << items;
  ASSERT_EQ(DbaseClose(&h), 0);
  CheckJournal(db.journal, "--closed");
}

TEST_F(JournalTest, TheFileGrowsWhenARecordAndTheReserveReachTheEnd) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  // A record of 20 bytes on disk: term 4 + head 2 + data 10 + term 4.
  struct Rec20 {
    TJournRecTerm term;
    uint8_t body[12];
  } r = {{jrtITEM, 0}, {}};
  for (int room : {60, 40}) {
    SCOPED_TRACE(room);
    JP.FileSize = JP.FileLen + room;
    ASSERT_TRUE(file_new_size_nc(JP.FileHandle, uint32_t(JP.FileSize)));
    int32_t size_before = JP.FileSize;
    ASSERT_EQ(JournItemWrite(&r.term, 2, 10, r.body + 2), 0);
    EXPECT_EQ(JP.FileSize - size_before, room == 40 ? 65536 : 0);
    EXPECT_EQ(FileSize(db.journal), JP.FileSize);
  }
  h.AbortJournal();
  h.DbOpenMode &= ~(domJrnOpen | domAbortJrn);
  DbaseClose(&h);
}

TEST_F(JournalTest, ALargeRecordGrowsTheFileByAsManyStepsAsItNeeds) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  std::vector<uint8_t> big(65000, 0xA5);
  for (int i = 0; i < 4; i++) {
    JP.FileSize = JP.FileLen + 100;
    ASSERT_TRUE(file_new_size_nc(JP.FileHandle, uint32_t(JP.FileSize)));
    ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, big.data(), uint32_t(big.size())), 0);
    EXPECT_GE(JP.FileSize, JP.FileLen + 8);
    EXPECT_EQ((JP.FileSize - (JP.FileLen - 65000 - 25) - 100) % 65536, 0);
  }
  CheckJournal(db.journal);
  ASSERT_EQ(DbaseClose(&h), 0);
  std::string items;
  CheckJournal(db.journal, "--closed --items", &items);
  EXPECT_EQ(std::count(items.begin(), items.end(), '\n'), 4);
}

TEST_F(JournalTest, NoJournalOpensOnlyADatabaseWithoutAJournal) {
  // No journal registered: the database opens and is marked as needing a new journal.
  MakeOptions o;
  o.journal = false;
  Make(o);
  JournalOn = 0;
  TDbaseHandle h = Handle(db, domServerDbOpen);
  ASSERT_EQ(DbaseOpen(&h), 0) << h.OpenError;
  EXPECT_TRUE(_DbIdRec.FDbIdRec->DbState & dsNewJournal);
  EXPECT_EQ(JournalData(jitNEW_REC, nullptr, 0, "x", 1), 0);  // off: nothing written, no error
  EXPECT_EQ(DbaseClose(&h), 0);
  // A valid journal present: refused.
  Remake();
  std::vector<uint8_t> before = ReadAll(db.journal);
  JournalOn = 0;
  TDbaseHandle n = Handle(db, domServerDbOpen);
  EXPECT_EQ(DbaseOpen(&n), errJournExist);
  EXPECT_EQ(n.OpenError, domJrnOpen);
  DbaseClose(&n);
  EXPECT_EQ(ReadAll(db.journal), before);
}

// ... and the close puts the close record behind the last whole item, so that the next open
// accepts the journal.
TEST_F(JournalTest, ARecordPastTheSizeLimitSwitchesJournallingOffAndKeepsWhatWasWritten) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, "abc", 3), 0);
  std::vector<uint8_t> before = ReadAll(db.journal);
  const int32_t len = JP.FileLen;
  {
    NearlyFull full;
    EXPECT_EQ(JournalData(jitNEW_REC, nullptr, 0, std::string(100, 'x').data(), 100), errActJrnBig);
    EXPECT_EQ(JournalOn, 0);
    EXPECT_EQ(JP.OffError, errActJrnBig);
    EXPECT_EQ(JournalData(jitNEW_REC, nullptr, 0, "y", 1), errActJrnBig);
    EXPECT_EQ(JournalShortData(jitTRANZ_END), errActJrnBig);
    EXPECT_EQ(ReadAll(db.journal), before);
  }
  ASSERT_EQ(DbaseClose(&h), 0);
  std::string items;
  CheckJournal(db.journal, "--closed --items", &items);
  EXPECT_NE(items.find("ITEM 1 "), std::string::npos) << items;
  std::vector<uint8_t> after = ReadAll(db.journal);
  ASSERT_GE(after.size(), size_t(len));
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + len),
            std::vector<uint8_t>(before.begin(), before.begin() + len));
  ResetAll();
  db.UsePaths();
  TDbaseHandle n = Handle(db, domServerDbOpen);
  EXPECT_EQ(DbaseOpen(&n), 0);
  DbaseClose(&n);
}

// A run that ended without its close record (killed, at any point of a record's write): the
// repair keeps every whole record, puts the close record of the period behind the last of them
// (the period's age, its count of full items) and the journal opens again.
TEST_F(JournalTest, RepairClosesAJournalBehindItsLastWholeItem) {
  struct TCase {
    const char* what;
    int items;
    int torn;  // bytes of one more item's frame left behind the last whole one (0: none)
  } cases[] = {{"no item", 0, 0}, {"three items", 3, 0}, {"a torn fourth item", 3, 9}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Remake();
    TDbaseHandle h;
    OpenServer(&h);
    for (int i = 0; i < c.items; i++) ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, "abc", 3), 0);
    ASSERT_EQ(JournalShortData(jitDB_OK), 0);
    const int32_t len = JP.FileLen;
    std::vector<uint8_t> whole = ReadAll(db.journal);
    whole.resize(size_t(len));
    if (c.torn) {
      const uint8_t frame[9] = {0x57, 0xBA, 20, 0, 1, 0, 0, 0, 0};
      Patch(db.journal, len, frame, sizeof frame);
    }
    h.AbortJournal();  // the run ends here: no close record
    h.DbOpenMode &= ~(domJrnOpen | domAbortJrn);
    DbaseClose(&h);
    ResetAll();
    db.UsePaths();
    TDbaseHandle r = Handle(db, domDbDescOpen | domDfOpen | domDbInfoRead);
    ASSERT_EQ(DbaseOpen(&r), 0);
    std::string what;
    ASSERT_EQ(RepairJournal(&what), 0);
    EXPECT_NE(what.find(std::to_string(c.items) + " items"), std::string::npos) << what;
    DbaseClose(&r);
    std::string items;
    CheckJournal(db.journal, "--closed --items", &items);
    std::vector<uint8_t> after = ReadAll(db.journal);
    ASSERT_EQ(after.size(), size_t(len) + JOURN_CLOSE_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + len), whole);
    int32_t count;
    memcpy(&count, after.data() + len + 4 + 16, 4);
    EXPECT_EQ(count, c.items);
    // Repairing a closed journal changes nothing.
    ResetAll();
    db.UsePaths();
    TDbaseHandle again = Handle(db, domDbDescOpen | domDfOpen | domDbInfoRead);
    ASSERT_EQ(DbaseOpen(&again), 0);
    ASSERT_EQ(RepairJournal(&what), 0);
    DbaseClose(&again);
    EXPECT_EQ(ReadAll(db.journal), after);
    ResetAll();
    db.UsePaths();
    TDbaseHandle n = Handle(db, domServerDbOpen & ~domDbStateChk);
    EXPECT_EQ(DbaseOpen(&n), 0) << "the journal opens again";
    DbaseClose(&n);
  }
}

// Damage inside the journal (a record's frame zeroed or flipped with whole records behind it), in
// a closed journal and in one whose run was killed: the repair neither closes nor cuts it there,
// which would drop the whole records behind the damage; it refuses it (errBadJournFile, the caller
// sets it aside) and leaves every byte as it was. The independent checker finds the same damage.
TEST_F(JournalTest, RepairLeavesAJournalDamagedInsideAsItIs) {
  struct TCase {
    const char* what;
    bool closed;   // the run ended with its close record
    int item;      // the item whose frame is damaged (0-based)
    int at;        // byte of its frame: 0 the opening term, -4 the closing term
    uint8_t mask;  // 0: zeroed, else XORed in
  } cases[] = {{"closed, an item's opening term zeroed", true, 1, 0, 0},
               {"closed, an item's closing term flipped", true, 0, -4, 0xA5},
               {"killed run, an item's opening term flipped", false, 1, 0, 0x5A},
               {"killed run, the first item's closing term zeroed", false, 0, -4, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    Remake();
    TDbaseHandle h;
    OpenServer(&h);
    std::vector<int32_t> starts;
    for (int i = 0; i < 3; i++) {
      starts.push_back(JP.FileLen);
      ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, "abc", 3), 0);
    }
    starts.push_back(JP.FileLen);
    if (c.closed) {
      DbaseClose(&h);
    } else {
      h.AbortJournal();
      h.DbOpenMode &= ~(domJrnOpen | domAbortJrn);
      DbaseClose(&h);
    }
    const long pos = c.at < 0 ? starts[size_t(c.item) + 1] + c.at : starts[size_t(c.item)] + c.at;
    std::vector<uint8_t> term = ReadAll(db.journal);
    uint8_t bytes[4];
    for (int k = 0; k < 4; k++) bytes[k] = c.mask ? term[size_t(pos) + k] ^ c.mask : 0;
    Patch(db.journal, pos, bytes, sizeof bytes);
    const std::vector<uint8_t> damaged = ReadAll(db.journal);
    std::string out, err;
    EXPECT_NE(RunPython("tests/journal/check_qnf.py", "'" + db.journal + "'", &out, &err), 0)
        << "the checker finds no damage";
    ResetAll();
    db.UsePaths();
    TDbaseHandle r = Handle(db, domDbDescOpen | domDfOpen | domDbInfoRead);
    ASSERT_EQ(DbaseOpen(&r), 0);
    std::string what;
    EXPECT_EQ(RepairJournal(&what), errBadJournFile) << what;
    DbaseClose(&r);
    EXPECT_EQ(ReadAll(db.journal), damaged) << "the repair changed the damaged journal";
  }
}

// Items held in memory (a group of changes) reach the file in one write at its end, byte for byte
// as written one by one (the items' times aside), the file grown by whole steps before; until then
// the file and its used length do not change. The close writes items still held before its record.
TEST_F(JournalTest, HeldItemsGoOutInOneWriteAsTheyWouldOneByOne) {
  struct Item {
    uint16_t type;
    size_t n;  // data bytes; a short item has none
    bool isShort;
  };
  // 40,000 and 30,000 bytes take the file past its first 64 KiB step.
  const std::vector<Item> items = {{jitTRANZ_START, 8, false}, {jitNEW_REC, 100, false},
                                   {jitNEW_REC, 40000, false}, {jitNEW_REC, 30000, false},
                                   {jitTRANZ_END, 0, false},   {jitDB_OK, 0, true}};
  const TDref ref = {{12, 48}, 3};
  // The records as the format describes them, from the count of the first full item on; the
  // times (bytes 6-9 of a full item) are taken from what was written.
  auto expected = [&](int32_t count, const std::vector<uint8_t>& got) {
    std::vector<uint8_t> out;
    for (const Item& it : items) {
      size_t at = out.size();
      uint16_t size = uint16_t(it.isShort ? 2 : 17 + it.n);
      std::vector<uint8_t> term = {0x57, 0xBA, uint8_t(size), uint8_t(size >> 8)};
      out.insert(out.end(), term.begin(), term.end());
      out.push_back(uint8_t(it.type));
      out.push_back(uint8_t(it.type >> 8));
      if (!it.isShort) {
        for (int k = 0; k < 4; k++) out.push_back(at + 6 + k < got.size() ? got[at + 6 + k] : 0);
        count++;
        for (int k = 0; k < 4; k++) out.push_back(uint8_t(count >> (8 * k)));
        out.push_back(7);  // sender
        const uint8_t* r = reinterpret_cast<const uint8_t*>(&ref);
        out.insert(out.end(), r, r + sizeof ref);
        for (size_t k = 0; k < it.n; k++) out.push_back(uint8_t(it.type + k * 13));
      }
      out.insert(out.end(), term.begin(), term.end());
    }
    return out;
  };
  auto write = [&]() {
    for (const Item& it : items) {
      std::vector<uint8_t> data(it.n);
      for (size_t k = 0; k < it.n; k++) data[k] = uint8_t(it.type + k * 13);
      ASSERT_EQ(it.isShort ? JournalShortData(it.type)
                           : JournalData(it.type, &ref, 7, data.data(), uint32_t(it.n)),
                0);
    }
  };
  const uint8_t end_mark[8] = {0x59, 0xBA, 0, 0, 0x59, 0xBA, 0, 0};
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "written by the close" : "written at the group's end");
    Remake();
    TDbaseHandle h;
    OpenServer(&h);
    const int32_t l0 = JP.FileLen;
    write();
    const int32_t l1 = JP.FileLen;
    std::vector<uint8_t> f = ReadAll(db.journal);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + l0, f.begin() + l1),
              expected(0, std::vector<uint8_t>(f.begin() + l0, f.begin() + l1)));
    const int32_t size = JP.FileSize;

    JournalHold();
    write();
    EXPECT_EQ(ReadAll(db.journal), f) << "nothing written while held";
    EXPECT_EQ(JP.FileLen, l1);
    EXPECT_EQ(JP.FileSize, size);
    EXPECT_EQ(JP.RecCount, 10);
    if (byClose) {
      ASSERT_EQ(DbaseClose(&h), 0);
      f = ReadAll(db.journal);
      ASSERT_EQ(f.size(), size_t(2 * l1 - l0) + JOURN_CLOSE_SIZE);
    } else {
      ASSERT_EQ(JournalWriteHeld(), 0);
      EXPECT_EQ(JP.FileLen, 2 * l1 - l0);
      EXPECT_EQ(JP.FileSize % JOURN_GROW_STEP, size % JOURN_GROW_STEP) << "whole steps";
      EXPECT_GT(JP.FileSize, JP.FileLen + JOURN_ROOM_RESERVE);
      f = ReadAll(db.journal);
      ASSERT_EQ(f.size(), size_t(JP.FileSize));
      EXPECT_EQ(memcmp(f.data() + JP.FileLen, end_mark, 8), 0);
      EXPECT_EQ(JournalWriteHeld(), 0) << "nothing held any more";
      ASSERT_EQ(DbaseClose(&h), 0);
    }
    std::vector<uint8_t> held(f.begin() + l1, f.begin() + (2 * l1 - l0));
    EXPECT_EQ(held, expected(5, held));
    std::string listed;
    CheckJournal(db.journal, "--closed --items", &listed);
    EXPECT_NE(listed.find("ITEM 1 12.48.3 7"), std::string::npos) << listed;
  }
}

// A held write that fails writes none of the held items: journalling is off with the error, the
// count goes back to the last whole item, and the close record goes behind it.
TEST_F(JournalTest, AFailedHeldWriteLeavesTheJournalAtItsLastWholeItem) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, "abc", 3), 0);
  ASSERT_EQ(JournalShortData(jitDB_OK), 0);
  std::vector<uint8_t> before = ReadAll(db.journal);
  JournalHold();
  ASSERT_EQ(JournalData(jitTRANZ_START, nullptr, 0, "ostrana", 8), 0);
  ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, std::string(100, 'x').data(), 100), 0);
  EXPECT_EQ(JP.RecCount, 3);
  {
    NearlyFull full;  // the held items do not fit
    EXPECT_EQ(JournalWriteHeld(), errActJrnBig);
    EXPECT_EQ(JournalOn, 0);
    EXPECT_EQ(JP.OffError, errActJrnBig);
    EXPECT_EQ(JP.RecCount, 1);
    EXPECT_EQ(JournalData(jitNEW_REC, nullptr, 0, "y", 1), errActJrnBig);
    EXPECT_EQ(JournalWriteHeld(), 0) << "the failed items are dropped";
    EXPECT_EQ(ReadAll(db.journal), before);
  }
  ASSERT_EQ(DbaseClose(&h), 0);
  std::string items;
  CheckJournal(db.journal, "--closed --items --short", &items);
  EXPECT_EQ(items.substr(0, 7), "ITEM 1 ");  // the item before the hold, then its DB_OK alone
  EXPECT_EQ(items.substr(items.find('\n') + 1), "SHORT 1800\n");
  ResetAll();
  db.UsePaths();
  TDbaseHandle n = Handle(db, domServerDbOpen);
  EXPECT_EQ(DbaseOpen(&n), 0);
  DbaseClose(&n);
}

TEST_F(JournalTest, AnItemTooLongToFrameIsRefusedAndJournallingStaysOn) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  std::vector<uint8_t> big(0xFFFF - 17 + 1);
  int32_t len = JP.FileLen;
  EXPECT_EQ(JournalData(jitNEW_REC, nullptr, 0, big.data(), uint32_t(big.size())),
            errInvalidParameter);
  EXPECT_EQ(JournalOn, 1);
  EXPECT_EQ(JP.FileLen, len);
  // The largest that fits still goes in.
  EXPECT_EQ(JournalData(jitNEW_REC, nullptr, 0, big.data(), uint32_t(big.size() - 1)), 0);
  ASSERT_EQ(DbaseClose(&h), 0);
  CheckJournal(db.journal, "--closed");
}

// A write cut short by the file-size limit reports an error, never success.
TEST_F(JournalTest, AShortWriteWithoutASystemErrorIsAWriteError) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {rlim_t(JP.FileLen + 50), rlim_t(JP.FileLen + 50)};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::vector<uint8_t> data(100, 1);
    int err = JournalData(jitNEW_REC, nullptr, 0, data.data(), 100);
    _exit(err == QVFILE_WRITE_ERR && JP.OffError == QVFILE_WRITE_ERR && !JournalOn ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  h.AbortJournal();
  h.DbOpenMode &= ~(domJrnOpen | domAbortJrn);
  DbaseClose(&h);
}

// The calls of one kind a new database's open makes before the journal's (one counter at a time).
TFileOpCounter* g_openCalls = nullptr;
int g_callsBeforeInit = -1;
int CountedInitJournal() {
  g_callsBeforeInit = g_openCalls->Calls();
  return InitJournal();
}

// The open writes the end mark and grows the file; a failure there is reported as the file layer
// named it (a full disk is errDiskFull, where it was QVFILE_BAD_FUNC for the end mark), and the
// journal is left as it was found (the end mark was left behind a failed growth).
TEST_F(JournalTest, AFailedWriteAtTheOpenIsReportedAsTheFileLayerNamedIt) {
  Make();
  auto callsBeforeInit = [&](TFileOp op) {
    Remake();
    TDbaseHandle h = Handle(db, domServerDbOpen);
    h.InitJournal = CountedInitJournal;
    g_callsBeforeInit = -1;
    {
      TFileOpCounter calls(op);
      g_openCalls = &calls;
      EXPECT_EQ(DbaseOpen(&h), 0) << h.OpenError;
      g_openCalls = nullptr;
    }
    EXPECT_EQ(DbaseClose(&h), 0);
    return g_callsBeforeInit;
  };
  const int writesBeforeInit = callsBeforeInit(TFileOp::Write);
  const int sizesBeforeInit = callsBeforeInit(TFileOp::Size);
  ASSERT_GE(writesBeforeInit, 0);
  ASSERT_GE(sizesBeforeInit, 0);
  Remake();  // the same open again, on a new database
  const std::vector<uint8_t> before = ReadAll(db.journal);
  struct Case {
    TFileOp op;
    int k;
    int err;
    int expected;
  } cases[] = {
      {TFileOp::Write, writesBeforeInit + 1, ENOSPC, errDiskFull},  // the end mark
      {TFileOp::Write, writesBeforeInit + 1, EIO, QVFILE_OTHER_ERR},
      {TFileOp::Size, sizesBeforeInit + 1, ENOSPC, errDiskFull},  // the growth
  };
  for (const Case& c : cases) {
    ResetAll();
    db.UsePaths();
    TDbaseHandle f = Handle(db, domServerDbOpen);
    {
      TFileFault fault(c.op, c.k, c.err);
      EXPECT_EQ(DbaseOpen(&f), c.expected) << c.err;
      EXPECT_EQ(f.OpenError, TDbOpenMode(domJrnOpen));
      EXPECT_TRUE(fault.Fired());
    }
    DbaseClose(&f);
    EXPECT_EQ(JP.FileHandle, -1);
    EXPECT_EQ(ReadAll(db.journal), before) << c.err;
  }
  CheckJournal(db.journal, "--closed");
}

// The close's cut to the used length that fails is reported, and the file is closed all the same
// (it stayed open, held by a journal that was off).
TEST_F(JournalTest, ACloseWhoseCutFailsReportsItAndClosesTheFile) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, "abc", 3), 0);
  {
    TFileFault fault(TFileOp::Size, 1, EIO);
    EXPECT_EQ(CloseJournal(), QVFILE_OTHER_ERR);
    EXPECT_TRUE(fault.Fired());
  }
  EXPECT_EQ(JP.FileHandle, -1);
  EXPECT_EQ(JournalOn, 0);
  h.DbOpenMode &= ~(domJrnOpen | domAbortJrn);
  DbaseClose(&h);
}

// The checker is not vacuous: each broken rule of the format is found.
TEST_F(JournalTest, TheIndependentCheckerFindsBrokenJournals) {
  Make();
  TDbaseHandle h;
  OpenServer(&h);
  ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, "abc", 3), 0);
  ASSERT_EQ(JournalData(jitNEW_REC, nullptr, 0, "defg", 4), 0);
  std::vector<uint8_t> open_file = ReadAll(db.journal);
  int32_t open_len = JP.FileLen;
  ASSERT_EQ(DbaseClose(&h), 0);
  std::vector<uint8_t> closed = ReadAll(db.journal);
  ASSERT_EQ(closed.size(), 62u + 18 + 28 + 29 + 28);
  const size_t item2 = 62 + 18 + 28, close_rec = item2 + 29;
  struct Case {
    const char* what;
    bool from_open;
    long pos;
    uint8_t byte;
    const char* opts;
  } cases[] = {
      {"second item's RecCount", false, long(item2 + 4 + 6), 3, "--closed"},
      {"CLOSE RecCount", false, long(close_rec + 4 + 16), 7, "--closed"},
      {"CLOSE age", false, long(close_rec + 4), 0x55, "--closed"},
      {"CREATE type", false, 0, 0x56, "--closed"},
      {"closing term of an item", false, long(item2 + 21 + 4 + 2), 9, "--closed"},
      {"growth not zero", true, long(open_len + 8 + 100), 1, ""},
      {"END_MARK in a closed journal", true, -1, 0, "--closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = c.from_open ? open_file : closed;
    if (c.pos >= 0) b[size_t(c.pos)] = c.byte;
    std::string path = db.dir + "/broken.qnf";
    WriteAll(path, b.data(), b.size());
    std::string out, err;
    EXPECT_EQ(RunPython("tests/journal/check_qnf.py", std::string(c.opts) + " '" + path + "'", &out,
                        &err),
              1)
        << err;
  }
  // The sound ones pass.
  std::string path = db.dir + "/sound.qnf";
  WriteAll(path, open_file.data(), open_file.size());
  CheckJournal(path);
  CheckJournal(db.journal, "--closed");
}

// The reader on hand-made records.
class JournalReadTest : public ::testing::Test {
 protected:
  std::string dir, path;
  void SetUp() override {
    ResetAll();
    dir = MakeScratchDir("jread");
    path = dir + "/j.qnf";
  }
  void TearDown() override {
    ResetAll();
    RemoveTree(dir);
  }
  void Open(const std::vector<uint8_t>& bytes) {
    WriteAll(path, bytes.data(), bytes.size());
    int h = file_open(path.c_str(), FILE_RD);
    ASSERT_GE(h, 0);
    JP.FileHandle = int16_t(h);
  }
  static std::vector<uint8_t> Padded(std::vector<uint8_t> b, size_t n) {
    b.resize(b.size() + n, 0x11);
    return b;
  }
  static std::vector<uint8_t> Rec(uint16_t type, std::vector<uint8_t> body, int close_delta = 0) {
    std::vector<uint8_t> b = {uint8_t(type), uint8_t(type >> 8), uint8_t(body.size()),
                              uint8_t(body.size() >> 8)};
    b.insert(b.end(), body.begin(), body.end());
    uint16_t cs = uint16_t(body.size() + close_delta);
    b.insert(b.end(), {uint8_t(type), uint8_t(type >> 8), uint8_t(cs), uint8_t(cs >> 8)});
    return b;
  }
};

TEST_F(JournalReadTest, RecordsAreReadCheckedAndHandedOut) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    uint16_t want;
    uint32_t head;
    bool data;
    int err;
    size_t data_len;
  } cases[] = {
      {"item with data", Rec(jrtITEM, std::vector<uint8_t>(20, 9)), jrtITEM, 17, true, 0, 20},
      {"item, data skipped", Rec(jrtITEM, std::vector<uint8_t>(20, 9)), jrtITEM, 17, false, 0, 0},
      {"any type", Rec(jrtOPEN, std::vector<uint8_t>(10)), _jrtANY, 10, true, 0, 0},
      {"other type", Rec(jrtOPEN, std::vector<uint8_t>(10)), jrtCLOSE, 10, true, errDiffJournType, 0},
      {"bad type", Rec(0xBA5A, std::vector<uint8_t>(10)), _jrtANY, 10, true, errBadJournType, 0},
      {"closing term differs", Rec(jrtITEM, std::vector<uint8_t>(20), 1), jrtITEM, 17, true,
       errBadJournRec, 0},
      {"body shorter than the head", Padded(Rec(jrtITEM, std::vector<uint8_t>(5)), 40), jrtITEM, 17,
       true, errBadJournRec, 0},
      {"cut head", {0x57, 0xBA, 20, 0, 1, 2}, jrtITEM, 17, true, READ_OVER_EOF, 0},
      {"cut data", {0x57, 0xBA, 40, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18},
       jrtITEM, 17, true, READ_OVER_EOF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JournalResetForTests();
    Open(c.file);
    TJournItemRec r = {};
    r.Term.RecType = c.want;
    void* data = reinterpret_cast<void*>(1);
    EXPECT_EQ(JournItemRead(&r.Term, c.head, c.data ? &data : nullptr), c.err);
    if (c.data) {
      if (c.data_len) {
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(static_cast<uint8_t*>(data)[0], 9);
      } else {
        EXPECT_EQ(data, nullptr);
      }
      free(data);
    }
    if (c.err) {
      EXPECT_EQ(r.Term.RecSize, 0);
    }
  }
}

// Random damage of journals and identity records: errors, never a crash or a stray access.
TEST_F(JournalTest, DamagedJournalsAndIdentityRecordsGiveErrors) {
  const char* env = getenv("VK_MUTATION_RUNS");
  int runs = env ? atoi(env) : 40;
  std::mt19937 rng(20261214);
  Make();
  // A journal with some history.
  {
    TDbaseHandle h;
    OpenServer(&h);
    for (int i = 0; i < 5; i++) JournalData(jitNEW_REC, nullptr, 0, "abcdefgh", 1 + i);
    JournalShortData(jitTRANZ_END);
    ASSERT_EQ(DbaseClose(&h), 0);
  }
  ResetAll();
  db.UsePaths();
  std::vector<uint8_t> journal = ReadAll(db.journal);
  std::vector<uint8_t> sys = ReadAll(db.DataSet("qvsys"));
  std::string saved = db.dir + "/saved";
  for (int run = 0; run < runs; run++) {
    std::vector<uint8_t> j = journal, s = sys;
    unsigned kind = rng() % 5;
    switch (kind) {
      case 0:  // random bytes in the journal
        for (int k = 1 + rng() % 8; k > 0; k--) j[rng() % j.size()] = uint8_t(rng());
        break;
      case 1:  // a cut journal
        j.resize(rng() % j.size());
        break;
      case 2:  // random bytes in the identity record's block (it follows the tables)
        for (int k = 1 + rng() % 8; k > 0; k--) {
          size_t p = 1670 + rng() % (s.size() > 1800 ? 200 : 10);
          if (p < s.size()) s[p] = uint8_t(rng());
        }
        break;
      case 3:  // a journal grown by random bytes
        for (int k = rng() % 100; k > 0; k--) j.push_back(uint8_t(rng()));
        break;
      default:
        break;
    }
    WriteAll(db.journal, j.data(), j.size());
    WriteAll(db.DataSet("qvsys"), s.data(), s.size());
    if (kind == 4) {  // an identity record of random bytes and size, stored whole
      TDbaseHandle w = Handle(db, domDbDescOpen | domDfOpen);
      ASSERT_EQ(DbaseOpen(&w), 0);
      uint8_t no;
      ASSERT_EQ(it_open_dset(DB_ID_DSET, &no), 0);
      std::vector<uint8_t> r(rng() % 200);
      for (auto& b : r) b = uint8_t(rng());
      TDref id = DbIdDref;
      EXPECT_EQ(it_put_vrec(no, &id, uint16_t(r.size()), r.data()), 0);
      DbaseClose(&w);
      ResetAll();
      db.UsePaths();
    }
    TDbaseHandle h = Handle(db, domServerDbOpen & ~domDbStateChk);
    int err = DbaseOpen(&h);
    if (!err) {
      // Whatever opened must read back: walk the journal from its start.
      int16_t fh = JP.FileHandle;
      if (fh >= 0) {
        file_seek(fh, 0, FILE_SETPOS);
        for (int k = 0; k < 50; k++) {
          TJournItemRec r = {};
          r.Term.RecType = _jrtANY;
          void* d = nullptr;
          if (JournItemRead(&r.Term, 0, &d)) break;
          free(d);
        }
        file_seek(fh, JP.FileLen, FILE_SETPOS);
      }
    }
    DbaseClose(&h);
    ResetAll();
    db.UsePaths();
  }
}

}  // namespace
