// The server's write path on a real scratch database with its journal: the journal items each kind
// of bracket leaves (read back from the file by a reader of its own, then passed to the
// independent checker), the stop after a failed journal write, and the delayed flushing seen
// through the forcing calls of the file layer with a clock the test moves.
#include "../dbase/dbfix.h"

#include "packet.h"
#include "pckqueue.h"
#include "sample_desc.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvmain.h"
#include "srvstat.h"
#include "srvtranz.h"
#include "file_fault.h"

#include <algorithm>
#include <functional>

#include <unistd.h>

#include <cstdarg>

using namespace dbfix;

namespace {

struct Item {
  uint16_t type;
  std::string data;
  bool operator==(const Item& o) const { return type == o.type && data == o.data; }
};
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << "{0x" << std::hex << i.type << std::dec << " '" << i.data << "'}";
}

// The journal items of the file's last period (after its last OPEN record), read from the bytes:
// a record is a term {type u16, size u16}, size body bytes and the term again.
// sizes: the body size of each item, when given.
std::vector<Item> LastPeriodItems(const std::string& path, std::vector<uint16_t>* sizes = nullptr) {
  std::vector<uint8_t> b = ReadAll(path);
  std::vector<Item> items;
  size_t pos = 0;
  while (pos + 4 <= b.size()) {
    uint16_t type = uint16_t(b[pos] | b[pos + 1] << 8);
    uint16_t size = uint16_t(b[pos + 2] | b[pos + 3] << 8);
    if (type == 0xBA59 || pos + 8 + size > b.size()) break;
    const uint8_t* body = b.data() + pos + 4;
    if (type == 0xBA56) {
      items.clear();
      if (sizes) sizes->clear();
    }
    if (type == 0xBA57) {
      uint16_t it = uint16_t(body[0] | body[1] << 8);
      std::string data = size > 17 ? std::string(reinterpret_cast<const char*>(body + 17), size - 17)
                                   : std::string();
      items.push_back({it, data});
      if (sizes) sizes->push_back(size);
    }
    pos += 8 + size;
  }
  return items;
}

std::string& LogText() {
  static std::string s;
  return s;
}
int Print(int, int, int, const char* form, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, form);
  vsnprintf(buf, sizeof buf, form, ap);
  va_end(ap);
  LogText() += buf;
  return 0;
}

// Forcing calls of the file layer, by the name of the file forced.
std::vector<std::string>& Forced() {
  static std::vector<std::string> v;
  return v;
}
std::string NameOf(int fd) {
  char link[64], target[1024];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "?";
  target[n] = 0;
  const char* slash = strrchr(target, '/');
  return slash ? slash + 1 : target;
}
int RecFsync(int fd) {
  Forced().push_back(NameOf(fd));
  return fsync(fd);
}
int RecFdatasync(int fd) {
  Forced().push_back(NameOf(fd));
  return fdatasync(fd);
}
bool EndsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
// Writes to the journal file fail with ENOSPC while set.
bool g_journalFull = false;
ssize_t JournWrite(int fd, const void* buf, size_t n) {
  if (g_journalFull && EndsWith(NameOf(fd), ".qnf")) {
    errno = ENOSPC;
    return -1;
  }
  return write(fd, buf, n);
}
ssize_t JournPwrite(int fd, const void* buf, size_t n, off_t pos) {
  if (g_journalFull && EndsWith(NameOf(fd), ".qnf")) {
    errno = ENOSPC;
    return -1;
  }
  return pwrite(fd, buf, n, pos);
}
ssize_t JournPwritev(int fd, const struct iovec* iov, int k, off_t pos) {
  if (g_journalFull && EndsWith(NameOf(fd), ".qnf")) {
    errno = ENOSPC;
    return -1;
  }
  return pwritev(fd, iov, k, pos);
}
// Which kinds were forced: 'j' journal, 'd' data set (other files are left out).
std::string ForcedKinds() {
  std::string k;
  for (const std::string& f : Forced()) {
    if (EndsWith(f, ".qnf")) k += 'j';
    if (EndsWith(f, ".dbf")) k += 'd';
  }
  return k;
}

uint32_t g_now = 0;

class JournalHookTest : public DbTest {
 public:
  TDbaseHandle h;
  bool open = false;

  void SetUp() override {
    DbTest::SetUp();
    Make();
    PacketMemReset();
    ResetServerHooksForTests();
    ResetPacketQueuesForTests();
    ResetMainLoopForTests();
    ResetServerTranzForTests();
    PrintErrorF = Print;
    LogText().clear();
    Forced().clear();
    FlushTickHook = [] { return g_now; };
  }
  void TearDown() override {
    if (open) {
      X_CloseServDat();
      EXPECT_EQ(DbaseClose(&h), 0);
      CheckJournal(db.journal, "--closed");
    }
    ResetPacketQueuesForTests();
    ResetMainLoopForTests();
    ResetServerTranzForTests();
    PacketMemReset();
    PrintErrorF = MyPrintErrorF;
    __FlushDelay = 1;
    DbTest::TearDown();
  }

  // Opens the database as the server does and starts the data service's write path.
  void Start(int delay, int syncmode) {
    h = Handle(db, domServerDbOpen);
    ASSERT_EQ(DbaseOpen(&h), 0) << h.OpenError;
    open = true;
    zfile_sync = syncmode;
    __FlushDelay = delay;
    ASSERT_EQ(X_InitServerDat(), 0);
    zfile_os.fsync = RecFsync;
    zfile_os.fdatasync = RecFdatasync;
  }

  static uint8_t FileNo() {
    uint8_t no = 0xFF;
    EXPECT_EQ(it_get_file_no(minta::DF_KERKERD, &no), 0);
    return no;
  }
  // Stores a new record as a record operation does inside the bracket that is open.
  static int Store(const char* text) {
    TDref id = {};
    id.RecId.RecNo = 0;
    id.RecId.Dfile = minta::DF_KERKERD;
    return it_write_vrec_id(FileNo(), &id, uint16_t(strlen(text) + 1), text, nullptr, nullptr);
  }
  // One record operation in its own bracket, as the data service runs it; cancel: the operation
  // fails after its write. 0 or the bracket's error.
  static int Operation(const char* text, bool cancel = false) {
    TDref id = {};
    id.RecId.Dfile = minta::DF_KERKERD;
    _FlushNeed |= ftDataFlush;
    ArmRecJournal(jitNEW_REC, &id, 5, text, uint32_t(strlen(text) + 1));
    int b = fc_begin();
    if (!b && (Store(text) != 0 || cancel)) fc_cancel();
    int e = fc_end();
    return b ? b : e;
  }
  // A transaction of record operations in one bracket; failAt: the item (from 0) that fails
  // after its write (-1 none, -2 the packet fails before its first item).
  static int Transaction(const char* title, std::vector<const char*> texts, int failAt) {
    TranzJournalBegin(title);
    _FlushNeed |= ftDataFlush;
    int b = fc_begin();
    bool failed = b != 0 || failAt == -2;
    std::vector<TDref> ids(texts.size());  // each item's reference lives until the bracket ends
    for (size_t i = 0; !failed && i < texts.size(); ++i) {
      TDref& id = ids[i];
      id.RecId.Dfile = minta::DF_KERKERD;
      ArmRecJournal(jitNEW_REC, &id, 7, texts[i], uint32_t(strlen(texts[i]) + 1));
      fc_begin();
      int e = Store(texts[i]);
      fc_end();
      if (e || int(i) == failAt) {
        failed = true;
        break;
      }
      _FcBeforeWrF();  // a successful item's item goes to the journal at once
    }
    if (failed && !b) fc_cancel();
    int e = fc_end();
    TranzJournalDone();
    return b ? b : e;
  }

  std::vector<Item> Items() { return LastPeriodItems(db.journal); }

  // Serves every packet of the server's own queue once.
  static void ServeQueue() {
    int n = QueueLength(PUTBACK_QUEUE);
    for (int i = 0; i < n; ++i) process_packet(0);
  }
};

const uint16_t kStart = jitTRANZ_START, kEnd = jitTRANZ_END, kOk = jitDB_OK,
               kVoid = jitUNSUCC_NOSAVE, kNew = jitNEW_REC, kNdx = _jitNDX_TRANZ;

class FlushDelayTest : public JournalHookTest {};

// A record written inside an index bracket flags the data sets' flush, as every record write of
// the server does: without it the bracket's end leaves their tables unsaved, and a later dropped
// bracket reads back tables older than the records on disk (the free chain then leads to a slot in
// use: damage recorded, which the close reports).
int StoreArg(void* text) {
  _FlushNeed |= ftDataFlush;
  return JournalHookTest::Store(static_cast<const char*>(text));
}
int Nothing(void*) { return 0; }
int Fails(void*) { return KEY_PROC_ERR; }

// What each kind of bracket leaves in the journal (forced flushing, so each good bracket ends
// with DB_OK); a bracket that journalled nothing leaves nothing, not even the void mark.
TEST_F(JournalHookTest, JournalItemsOfEachKindOfBracket) {
  struct Case {
    const char* what;
    std::function<int()> run;
    int result;  // -1: the bracket fails
    std::vector<Item> items;
  } cases[] = {
      {"single operation", [] { return Operation("egy"); }, 0,
       {{kNew, std::string("egy", 4)}, {kOk, ""}}},
      {"single operation cancelled after its write", [] { return Operation("ketto", true); },
       -1, {{kNew, std::string("ketto", 6)}, {kVoid, ""}}},
      {"transaction of two", [] { return Transaction("Atvetel", {"a1", "a2"}, -1); }, 0,
       {{kStart, std::string("Atvetel", 8)}, {kNew, std::string("a1", 3)},
        {kNew, std::string("a2", 3)}, {kEnd, ""}, {kOk, ""}}},
      {"transaction whose second item fails",
       [] { return Transaction("Hibas", {"b1", "b2", "b3"}, 1); }, -1,
       {{kStart, std::string("Hibas", 6)}, {kNew, std::string("b1", 3)},
        {kNew, std::string("b2", 3)}, {kEnd, ""}, {kVoid, ""}}},
      {"transaction failing before its first item",
       [] { return Transaction("Semmi", {"c1"}, -2); }, -1, {}},
      {"title cut to 30 characters",
       [] { return Transaction("0123456789012345678901234567890123456789", {"d"}, -1); }, 0,
       {{kStart, std::string("012345678901234567890123456789", 31)},
        {kNew, std::string("d", 2)}, {kEnd, ""}, {kOk, ""}}},
      {"index transaction that writes", [] { return NdxTranz(StoreArg, (void*)"ix"); }, 0,
       {{kNdx, ""}, {kOk, ""}}},
      {"index transaction that writes nothing", [] { return NdxTranz(Nothing, nullptr); }, 0,
       {{kOk, ""}}},
      {"index transaction whose work fails", [] { return NdxTranz(Fails, nullptr); },
       KEY_PROC_ERR, {{kNdx, ""}, {kVoid, ""}}},
  };
  Start(0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = Items().size();
    int r = c.run();
    if (c.result < 0) {
      EXPECT_NE(r, 0);
    } else {
      EXPECT_EQ(r, c.result);
    }
    std::vector<Item> all = Items();
    std::vector<Item> got(all.begin() + long(before), all.end());
    EXPECT_EQ(got, c.items);
    EXPECT_EQ(FcBeforeWrF, nullptr) << "a journal hook left armed";
    EXPECT_EQ(_FlushNeed & (ftTranzOn | ftTranzStart), 0);
  }
  // DB_OK and the void mark are short items (the type alone), whatever the flushing.
  std::vector<uint16_t> sizes;
  std::vector<Item> all = LastPeriodItems(db.journal, &sizes);
  ASSERT_EQ(all.size(), sizes.size());
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].type == kOk || all[i].type == kVoid) {
      EXPECT_EQ(sizes[i], 2u) << "item " << i;
    }
  // The next operation's item is its own: nothing armed by an earlier bracket comes late.
  size_t before = Items().size();
  EXPECT_EQ(Operation("utolso"), 0);
  EXPECT_EQ(Items().size(), before + 2);
  EXPECT_EQ(Items()[before], (Item{kNew, std::string("utolso", 7)}));
}

// Once changes are stopped (the server's abort, a failed journal write) no bracket begins, and
// nothing reaches the journal or the data set.
TEST_F(JournalHookTest, StoppedChangesBeginNoBracket) {
  Start(0, 1);
  std::vector<uint8_t> data = ReadAll(db.DataSet("qvsys"));
  size_t before = Items().size();
  _FatalError = errCritical;
  EXPECT_EQ(Operation("tilos"), errCritical);
  EXPECT_EQ(Transaction("Tilos", {"t"}, -1), errCritical);
  EXPECT_EQ(Items().size(), before);
  _FatalError = 0;
  EXPECT_EQ(Operation("szabad"), 0);
  EXPECT_EQ(Items().size(), before + 2);
}

// A journal write that fails (a full disk): the change is not made, journalling is off, every
// later change is refused with 108 and modifications are disabled; the log says so once. Once the
// disk has room again, the clean stop closes the journal with its close record behind the last
// whole item, and the next start opens the database (not refused with 2011 until a repair).
TEST_F(JournalHookTest, FailedJournalWriteStopsEveryLaterChange) {
  Start(0, 1);
  std::vector<uint8_t> data = ReadAll(db.DataSet("qvsys"));
  zfile_os.write = JournWrite;
  zfile_os.pwrite = JournPwrite;
  zfile_os.pwritev = JournPwritev;
  g_journalFull = true;
  EXPECT_NE(Operation("elveszne"), 0);
  g_journalFull = false;
  // The data set keeps its bytes (the write cache may have grown the file with zeros before the
  // journal refused the write-out).
  std::vector<uint8_t> now = ReadAll(db.DataSet("qvsys"));
  ASSERT_GE(now.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), now.begin()));
  EXPECT_TRUE(std::all_of(now.begin() + long(data.size()), now.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(_FatalError, errJournal);
  EXPECT_EQ(ModifyDisabledErr, errJournal);
  EXPECT_EQ(JournalOn, 0);
  EXPECT_EQ(Operation("utana"), errJournal);
  EXPECT_NE(LogText().find("Naplo iras hiba"), std::string::npos);
  // The change refused after the failure wrote no journal item either.
  const size_t items = Items().size();
  open = false;
  X_CloseServDat();
  EXPECT_EQ(DbaseClose(&h), 0);
  CheckJournal(db.journal, "--closed");
  EXPECT_EQ(Items().size(), items);
  JournalOn = 1;  // as at a new start of the server
  TDbaseHandle again = Handle(db, domServerDbOpen);
  EXPECT_EQ(DbaseOpen(&again), 0) << again.ErrNo << " step " << again.OpenError;
  EXPECT_EQ(DbaseClose(&again), 0);
}

// Delayed flushing: changes at the given ticks force no data set; one forcing follows
// _FlushDelayTick ticks after the last change, the journal forced before it; DB_OK is journalled
// after it. Also across the wrap of the tick counter.
TEST_F(FlushDelayTest, DelayedFlushForcesOnceAfterTheLastChange) {
  struct Case {
    uint32_t start;
    std::vector<uint32_t> changes;  // ticks after start
  } cases[] = {
      {1000, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
      {0xFFFFFF80u, {0, 50, 100, 150, 170}},
      {5000, {0}},
  };
  Start(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Forced().clear();
    for (uint32_t t : c.changes) {
      g_now = c.start + t;
      ASSERT_EQ(Operation("valtozas"), 0);
      ServeQueue();
    }
    EXPECT_EQ(ForcedKinds().find('d'), std::string::npos) << ForcedKinds();
    uint32_t last = c.start + c.changes.back();
    g_now = last + 179;
    ServeQueue();
    EXPECT_EQ(ForcedKinds().find('d'), std::string::npos) << ForcedKinds();
    EXPECT_NE(_FlushNeed & ftIsFlushReq, 0);
    EXPECT_NE(Items().back().type, kOk);
    g_now = last + 180;
    ServeQueue();
    std::string k = ForcedKinds();
    ASSERT_NE(k.find('d'), std::string::npos) << k;
    EXPECT_NE(k.find('j'), std::string::npos) << k;
    EXPECT_LT(k.find('j'), k.find('d')) << k;
    EXPECT_EQ(k.find('j', k.find('d')), std::string::npos) << "journal forced after the data " << k;
    EXPECT_EQ(_FlushNeed & ftIsFlushReq, 0);
    EXPECT_EQ(Items().back().type, kOk);
    // No data set to force afterwards; only DB_OK's own journal flush was left.
    Forced().clear();
    g_now += 1000;
    ServeQueue();
    EXPECT_EQ(ForcedKinds().find('d'), std::string::npos);
    EXPECT_EQ(QueueLength(PUTBACK_QUEUE), 0);
  }
}

// The journal flush packet: due _NaploFlushTick ticks after the first unforced journal write;
// before that it waits in the queue.
TEST_F(FlushDelayTest, JournalFlushComesTwentyTicksAfterTheFirstWrite) {
  Start(1, 1);
  g_now = 100;
  ASSERT_EQ(Operation("naplo"), 0);
  EXPECT_EQ(NaploFlushPending(), 1);
  EXPECT_EQ(NaploFlushDeadline(), 120u);
  g_now = 115;
  ASSERT_EQ(Operation("naplo2"), 0);  // no second packet, no later deadline
  EXPECT_EQ(NaploFlushDeadline(), 120u);
  EXPECT_EQ(QueueLength(PUTBACK_QUEUE), 2);
  Forced().clear();
  g_now = 119;
  ServeQueue();
  EXPECT_EQ(ForcedKinds(), "");
  g_now = 120;
  ServeQueue();
  EXPECT_EQ(ForcedKinds(), "j");
  EXPECT_EQ(NaploFlushPending(), 0);
  EXPECT_EQ(QueueLength(PUTBACK_QUEUE), 1);  // the data flush still waits
}

// "flush": every change forces the journal and then the data before its bracket ends; nothing is
// queued.
TEST_F(FlushDelayTest, ForcedFlushingForcesJournalThenDataInEachChange) {
  Start(0, 1);
  for (int i = 0; i < 3; ++i) {
    Forced().clear();
    ASSERT_EQ(Operation("azonnal"), 0);
    std::string k = ForcedKinds();
    ASSERT_NE(k.find('d'), std::string::npos) << k;
    EXPECT_LT(k.find('j'), k.find('d')) << k;
    EXPECT_EQ(Items().back().type, kOk);
  }
  EXPECT_EQ(QueueLength(PUTBACK_QUEUE), 0);
}

// A forcing that fails: modifications are disabled with its error, no DB_OK, the packet stays
// queued; the stop of the data service forces what is owed and frees a late flush packet.
TEST_F(FlushDelayTest, FailedDelayedFlushDisablesModifications) {
  Start(1, 1);
  g_now = 10;
  ASSERT_EQ(Operation("x"), 0);
  g_now = 500;
  {
    TFileFault fault(TFileOp::Sync, 1, EIO, TFileFault::kFromThenOn);
    ServeQueue();
    EXPECT_TRUE(fault.Fired());
  }
  EXPECT_NE(ModifyDisabledErr, 0);
  EXPECT_NE(Items().back().type, kOk);
  EXPECT_EQ(QueueLength(PUTBACK_QUEUE), 1);
  EXPECT_NE(LogText().find("flush hiba"), std::string::npos);
}

// A delayed force of the journal that fails stops every later change, as a failed journal write
// does: the items written since the last force may not be on disk.
TEST_F(FlushDelayTest, FailedJournalForceStopsLaterChanges) {
  Start(1, 1);
  g_now = 100;
  ASSERT_EQ(Operation("naplo"), 0);
  g_now = 120;  // the journal's force is due, the data's not yet
  {
    TFileFault fault(TFileOp::Sync, 1, EIO, TFileFault::kFromThenOn);
    ServeQueue();
    EXPECT_TRUE(fault.Fired());
  }
  EXPECT_EQ(ModifyDisabledErr, errJournal);
  EXPECT_NE(LogText().find("Naplo iras hiba"), std::string::npos) << LogText();
  EXPECT_NE(Operation("utana"), 0);
}

TEST_F(FlushDelayTest, StopForcesWhatIsOwedAndLateFlushPacketsAreFreed) {
  Start(1, 1);
  g_now = 10;
  ASSERT_EQ(Operation("y"), 0);
  Forced().clear();
  X_CloseServDat();
  std::string k = ForcedKinds();
  EXPECT_NE(k.find('d'), std::string::npos) << k;
  EXPECT_LT(k.find('j'), k.find('d')) << k;
  EXPECT_EQ(FcBeginF, nullptr);
  EXPECT_EQ(NaploModifyFn, nullptr);
  EXPECT_EQ(fc_mode & fcmNoSysFlush, 0u);
  long live = PacketsAllocated();
  g_now = 10000;
  ServeQueue();
  EXPECT_LT(PacketsAllocated(), live);
  EXPECT_EQ(QueueLength(PUTBACK_QUEUE), 0);
}

// Sync mode 2 ("nincs"): no flush packet is made; the journal hook of mode 1 is not installed.
TEST_F(FlushDelayTest, NoFlushPacketsWithoutSync) {
  Start(1, 2);
  EXPECT_EQ(NaploModifyFn, nullptr);
  ASSERT_EQ(Operation("z"), 0);
  EXPECT_EQ(QueueLength(PUTBACK_QUEUE), 0);
}

}  // namespace
