// Logical data files, data-set creation, and stored records read into and written from handles.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>

#include "dbbuilder.h"
#include "fab_dbrec.h"
#include "packet.h"
#include "qvpath.h"
#include "vftest.h"

using namespace vft;


namespace {

// DF_A and DF_B share data set 3 and DF_C lies in data set 5. DF_NONE is described but is given no
// data set, so looking it up must fail just like a number outside the range.
enum : unsigned { DF_A = 48, DF_B = 49, DF_C = 50, DF_NONE = 51 };

std::unique_ptr<TDbaseInfo> BuildDesc() {
  DbBuilder b;
  b.DataSet(3, "elso");
  b.DataSet(5, "masodik");
  b.DataFile(DF_A, "a", "A", 20, 3);
  b.DataFile(DF_B, "b", "B", 20, 3);
  b.DataFile(DF_C, "c", "C", 20, 5);
  b.DataFile(DF_NONE, "d", "D", 20);
  b.RecType(20, "R").Field(16, "NEV", CSTR_FLD).Field(17, "SZAM", WORD_FLD);
  return b.Build();
}

// A body holding field 16 (a text).
std::vector<uint8_t> Body(const std::string& text) {
  // The text sits between 4 leading bytes and a closing zero, so a body is 5 bytes longer than its
  // text: "egy" gives 8. CountingModIdx relies on this layout.
  std::vector<uint8_t> b = {0, 1, 0, 16};
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

class LogDatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAll();
    LabResetState();
    PacketMemReset();
    desc_ = BuildDesc();
    saved_ = DbaseInfo;
    // DbaseInfo borrows the description that desc_ owns, so TearDown has to put the saved pointer
    // back before the fixture is destroyed.
    DbaseInfo = desc_.get();
    dir_ = MakeScratchDir("tmp_fab_var", VK_BINARY_DIR);
    old_dbpath_ = DbPath;
    // DbPath points into the buffer of dir_, so dir_ must not be changed while a test runs.
    DbPath = const_cast<char*>(dir_.c_str());
    ModRecIdxHook = NoModRecIdx;
    DelRecIdxHook = NoDelRecIdx;
  }
  void TearDown() override {
    // The data sets are closed first, while DbPath and DbaseInfo still hold the test's values; the
    // directory goes last, when no file in it is needed.
    it_close_log_dat();
    FcResetForTests();
    ResetAll();
    ModRecIdxHook = NoModRecIdx;
    DelRecIdxHook = NoDelRecIdx;
    DbPath = old_dbpath_;
    DbaseInfo = saved_;
    PacketMemReset();
    RemoveTree(dir_);
  }
  std::string Path(const char* ds) { return dir_ + "/" + ds + ".dbf"; }
  uint8_t FileNo(uint8_t df) {
    uint8_t no = 0xFF;
    EXPECT_EQ(0, it_get_file_no(df, &no));
    return no;
  }
  TDref Store(uint8_t df, const std::vector<uint8_t>& body) {
    // Record number 0 asks for a new record. The caller gets the reference as the write left it,
    // with the number and unique number that later reads need.
    TDref id = Ref(0, df, 0);
    EXPECT_EQ(0, it_write_vrec_id(FileNo(df), &id, uint16_t(body.size()), body.data(), nullptr, nullptr));
    return id;
  }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::string dir_;
  char* old_dbpath_ = nullptr;
};

TEST_F(LogDatTest, CreateMakesEveryDataSetNewAndEmpty) {
  ASSERT_EQ(0, DbDatCreate());
  EXPECT_EQ(0, phis_file_no) << "the new data sets are closed again";
  for (const char* ds : {"elso", "masodik"}) {
    EXPECT_EQ(1673, FileSize(Path(ds))) << ds;
    EXPECT_EQ(0, RunChecker(Path(ds), "--new")) << ds;
  }
  EXPECT_EQ(PacketVrecAlloc, it_vrec_alloc);
}

// A new data set that cannot be closed (its cut fails: ftruncate is refused in a child process)
// makes the creation fail, and leaves no file open or registered behind.
TEST_F(LogDatTest, CreateWhoseCloseFailsLeavesNothingOpen) {
  // An installed system call filter cannot be removed from a process, so the test runs in a child
  // and the parent keeps a working ftruncate.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Jump distances count from the next instruction. Another architecture skips 3 ahead to ALLOW,
    // and a call other than ftruncate skips 1 to the same place; only ftruncate falls through to
    // the EIO result.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ftruncate, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    // Without the no-new-privileges flag, an unprivileged process may not install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog))
      _exit(10);
    int err = DbDatCreate();
    if (err == 0) _exit(11);
    // _exit bypasses the fixture's TearDown, which would otherwise remove the directory the parent
    // is still using.
    _exit(phis_file_no == 0 && !it_get_vfile(0) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "system call filters are not available here";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "11: the creation did not fail, 12: a file was left open";
}

TEST_F(LogDatTest, DataFilesMapToTheirDataSets) {
  ASSERT_EQ(0, DbDatCreate());
  // The lookup itself opens the data set on first use, which is why phis_file_no rises from 0 to 1
  // here.
  uint8_t a = FileNo(DF_A);
  EXPECT_EQ(1, phis_file_no);
  EXPECT_EQ(a, FileNo(DF_B)) << "same data set, nothing more opened";
  EXPECT_EQ(1, phis_file_no);
  uint8_t c = FileNo(DF_C);
  EXPECT_NE(a, c);
  EXPECT_EQ(2, phis_file_no);

  uint8_t no = 0x77;
  // The values are 47, 52, 51, 0 and 255: both neighbours of the range, the file without a data
  // set, and the two ends of the byte. The 0x77 shows that a failed lookup leaves the output
  // alone.
  for (unsigned df : {DF_A - 1u, DF_NONE + 1u, unsigned(DF_NONE), 0u, 255u}) {
    EXPECT_EQ(INV_LOG_FILE_NO, it_get_file_no(uint8_t(df), &no)) << df;
    EXPECT_EQ(0x77, no);
  }
  EXPECT_EQ(2, phis_file_no);

  uint8_t n2;
  ASSERT_EQ(0, it_open_dset(5, &n2));
  EXPECT_EQ(c, n2);
  EXPECT_EQ(INV_LOG_FILE_NO, it_open_dset(6, &n2));
  ASSERT_EQ(0, it_close_dset(3));
  EXPECT_EQ(1, phis_file_no);
  ASSERT_EQ(0, it_close_log_dat());
  EXPECT_EQ(0, phis_file_no);
  ASSERT_EQ(0, DbDatOpen());
  EXPECT_EQ(0, FileNo(DF_C)) << "registration starts at 0 again";
}

TEST_F(LogDatTest, OpenFailureLeavesTheDataSetClosed) {
  ASSERT_EQ(0, DbDatOpen());  // no files yet
  uint8_t no;
  // DF_A is a known data file, so the error is the system's missing-file code and not
  // INV_LOG_FILE_NO.
  EXPECT_EQ(ENOENT, it_get_file_no(DF_A, &no));
  EXPECT_EQ(0, phis_file_no);
  EXPECT_EQ(ENOENT, it_open_all_dset());
  ASSERT_EQ(0, DbDatCreate());
  EXPECT_EQ(0, it_get_file_no(DF_A, &no)) << "the next use tries again";
  // Data set 3 is already open from the lookup above, and a count of 2 shows that it was not
  // opened a second time.
  EXPECT_EQ(0, it_open_all_dset());
  EXPECT_EQ(2, phis_file_no);
}

TEST_F(LogDatTest, CloseAllReleasesEvenFilesThatFailToClose) {
  ASSERT_EQ(0, DbDatCreate());
  Store(DF_A, Body("egy"));
  Store(DF_C, Body("ketto"));
  ASSERT_EQ(0, fc_begin());
  fc_cancel();  // nothing can be written now
  // Both data sets have unsaved records while the transaction is cancelled, so the close has to
  // report an error and still let go of both files.
  EXPECT_NE(0, it_close_log_dat());
  fc_end();
  EXPECT_EQ(0, phis_file_no) << "no file is left open and unregistered";
  // The write locks are gone: the data sets open for writing again.
  ASSERT_EQ(0, DbDatOpen());
  EXPECT_EQ(0, it_open_all_dset());
}

TEST_F(LogDatTest, FlushAndResetVisitEveryOpenDataSet) {
  ASSERT_EQ(0, DbDatCreate());
  TDref a = Store(DF_A, Body("egy"));
  Store(DF_C, Body("ketto"));
  ASSERT_EQ(0, it_flush_dbfiles());
  EXPECT_EQ(0, RunChecker(Path("elso"), "--open"));
  EXPECT_EQ(0, RunChecker(Path("masodik"), "--open"));
  // The cancelled transaction would take the record counts from 1 and 1 to 0 and 2. The reset must
  // bring both data sets back to 1, not just the first one.
  ASSERT_EQ(0, fc_begin());
  TDref x = a;
  ASSERT_EQ(0, it_del_vrec(FileNo(DF_A), &x, false));
  Store(DF_C, Body("harom"));
  fc_cancel();
  fc_end();
  ASSERT_EQ(0, it_reset_dbfiles());
  EXPECT_EQ(1u, uint32_t(it_get_vfile(FileNo(DF_A))->xref_info.rec_num));
  EXPECT_EQ(1u, uint32_t(it_get_vfile(FileNo(DF_C))->xref_info.rec_num));
  ASSERT_EQ(0, it_close_log_dat());
  EXPECT_EQ(0, RunChecker(Path("elso"), ""));
  EXPECT_EQ(0, RunChecker(Path("masodik"), ""));
}

// Leaves a recognisable pattern in every buffer, as a reused packet would.
void* DirtyAlloc(uint16_t size) {
  void* p = _AllocPacket(size);
  if (p) memset(p, 0xAB, size);
  return p;
}

TEST_F(LogDatTest, ReadDbRecFillsAHandle) {
  ASSERT_EQ(0, DbDatCreate());
  std::vector<uint8_t> body = Body("Kovács");
  TDref id = Store(DF_B, body);
  // With every byte preset to 0xAB, a header field that ReadDbRec forgets to set cannot pass the
  // zero checks below by luck.
  it_vrec_alloc = DirtyAlloc;
  long before = PacketsAllocated();

  TMemRec mr;
  // The unique number 0xFFFF matches whatever the record has. The handle must then carry the
  // stored number, not the 0xFFFF that was asked for.
  TDref any = Ref(id.RecId.RecNo, DF_B, 0xFFFF);
  ASSERT_EQ(0, ReadDbRec(&mr, &any));
  EXPECT_EQ(FileNo(DF_B), __LastUsedFileNo);
  ASSERT_TRUE(mr.DbRec);
  PDbRec dr = mr.DbRec;
  EXPECT_EQ(0, dr->Code);
  EXPECT_EQ(0, dr->ReqComm);
  EXPECT_EQ(body.size(), size_t(dr->CurrSize));
  EXPECT_TRUE(DREFEQ(&dr->Dref, &id)) << "the real unique number";
  // The fields are joined with OR, so a single set bit in one of them makes the check fail.
  EXPECT_EQ(0, dr->LockRes | dr->LockReq | dr->Bits | dr->Empty | dr->ThSize | dr->ThComms);
  EXPECT_EQ(0xFFFF, dr->ThNum);
  EXPECT_EQ(0, memcmp(REC_ADDR(dr), body.data(), body.size()));
  EXPECT_EQ(dr->CurrSize, mr.MaxSize);
  EXPECT_EQ(_Dbase_RtDesc(20), mr.RDesc);
  EXPECT_EQ(0, mr.Modified);
  FreeMemRec(&mr);
  EXPECT_EQ(before, PacketsAllocated());

  TDref nowhere = Ref(1, DF_NONE, 1);
  EXPECT_EQ(INV_LOG_FILE_NO, ReadDbRec(&mr, &nowhere));
  EXPECT_EQ(INV_LOG_FILE_NO, ReadDbRec(nullptr, &id));
  EXPECT_EQ(INV_LOG_FILE_NO, ReadDbRec(&mr, nullptr));
  TDref gone = Ref(7, DF_B, 1);
  EXPECT_EQ(INV_REC_NUM, ReadDbRec(&mr, &gone));
  EXPECT_EQ(before, PacketsAllocated()) << "no buffer is left behind";
  EXPECT_EQ(nullptr, mr.DbRec);
}

TEST_F(LogDatTest, EmptyStoredRecordReadsAsANewRecord) {
  ASSERT_EQ(0, DbDatCreate());
  TDref id = Store(DF_A, {});
  TMemRec mr;
  ASSERT_EQ(0, ReadDbRec(&mr, &id));
  ASSERT_TRUE(mr.DbRec);
  // A stored length of 0 does not give a handle of length 0: the read supplies a 3-byte body that
  // still names the data file.
  EXPECT_EQ(3, mr.DbRec->CurrSize);
  EXPECT_EQ(DF_A, _memrec_file(&mr));
  FreeMemRec(&mr);
}

// The hooks get no context argument, so the test sets their results and collects what they saw
// through these globals.
int g_mod_calls = 0, g_mod_result = 0, g_del_result = 0;
std::string g_old_text, g_new_text;
int CountingModIdx(TDref*, uint16_t old_size, void* old_data, uint16_t new_size, void* new_data) {
  g_mod_calls++;
  PDbRec o = static_cast<PDbRec>(old_data), n = static_cast<PDbRec>(new_data);
  // The sizes cover the body without the record header. "új szöveg" is 11 bytes in UTF-8 and its
  // body 16, so 16 - 5 gives back exactly the text.
  g_old_text.assign(reinterpret_cast<char*>(REC_ADDR(o)) + 4, old_size - 5);
  g_new_text.assign(reinterpret_cast<char*>(REC_ADDR(n)) + 4, new_size - 5);
  return g_mod_result;
}
int RefusingDelIdx(PMemRec) { return g_del_result; }

TEST_F(LogDatTest, ChangeAndDeleteRunTheIndexHooks) {
  ASSERT_EQ(0, DbDatCreate());
  TDref id = Store(DF_A, Body("régi"));
  TMemRec mr;
  ASSERT_EQ(0, ReadDbRec(&mr, &id));

  // Without index upkeep installed, the change goes through.
  std::vector<uint8_t> nb = Body("új szöveg");
  // The body grows from 10 to 16 bytes, so it gets a packet of its own. The 30 header bytes must
  // be copied before FreeMemRec releases the old record; SetMemRec then hands the new packet to
  // mr.
  PDbRec grown = static_cast<PDbRec>(static_cast<void*>(_AllocPacket(30 + nb.size())));
  memcpy(grown, mr.DbRec, 30);
  memcpy(REC_ADDR(grown), nb.data(), nb.size());
  grown->CurrSize = uint16_t(nb.size());
  FreeMemRec(&mr);
  SetMemRec(&mr, grown);
  ASSERT_EQ(0, ChangeDbRec(&mr));

  ModRecIdxHook = CountingModIdx;
  g_mod_calls = 0;
  g_mod_result = 85;
  std::vector<uint8_t> nb2 = Body("harmadik");
  // This body needs 13 bytes and the packet was sized for 16, so it can be overwritten in place.
  memcpy(REC_ADDR(mr.DbRec), nb2.data(), nb2.size());
  mr.DbRec->CurrSize = uint16_t(nb2.size());
  // A nonzero hook result becomes the result of ChangeDbRec and stops the store. The handle keeps
  // the new text, so the same call can be repeated below once the hook agrees.
  EXPECT_EQ(85, ChangeDbRec(&mr));
  EXPECT_EQ(1, g_mod_calls);
  EXPECT_EQ("új szöveg", g_old_text);
  EXPECT_EQ("harmadik", g_new_text);
  TMemRec back;
  ASSERT_EQ(0, ReadDbRec(&back, &id));
  EXPECT_EQ(nb.size(), size_t(back.DbRec->CurrSize)) << "a refused change stores nothing";
  EXPECT_EQ(0, memcmp(REC_ADDR(back.DbRec), nb.data(), nb.size()));
  FreeMemRec(&back);
  g_mod_result = 0;
  ASSERT_EQ(0, ChangeDbRec(&mr));
  ASSERT_EQ(0, ReadDbRec(&back, &id));
  EXPECT_EQ(0, memcmp(REC_ADDR(back.DbRec), nb2.data(), nb2.size()));
  FreeMemRec(&back);

  DelRecIdxHook = RefusingDelIdx;
  g_del_result = 86;
  EXPECT_EQ(86, DelDbRec(&mr));
  ASSERT_EQ(0, ReadDbRec(&back, &id)) << "still there";
  FreeMemRec(&back);
  g_del_result = 0;
  ASSERT_EQ(0, DelDbRec(&mr));
  EXPECT_EQ(INV_REC_NUM, ReadDbRec(&back, &id));
  // Deleting the stored record does not release the handle's buffer; that remains the caller's
  // job.
  FreeMemRec(&mr);
  ASSERT_EQ(0, it_close_log_dat());
  EXPECT_EQ(0, RunChecker(Path("elso"), ""));
}

TEST(DinMemTest, GrowsInStepsOf2000) {
  void* p = nullptr;
  // The capacity must stay above the used length, so 2000 used bytes already need a second step
  // (4000), while 1999 still fit in the first.
  ASSERT_TRUE(ExpDinMem(&p, 2000));
  EXPECT_EQ(4000, DinMemCapacity(p));
  FreeDinMem(&p);
  EXPECT_EQ(nullptr, p);
  FreeDinMem(&p);  // nothing to release

  ASSERT_TRUE(ExpDinMem(&p, 1999));
  EXPECT_EQ(2000, DinMemCapacity(p));
  EXPECT_EQ(1999, DinMemUsed(p));
  char* c = nullptr;
  std::string text;
  // The numbers 0 to 999 with their commas make 20 + 270 + 3600 = 3890 bytes, so the text crosses
  // a capacity step on the way.
  for (int i = 0; i < 1000; i++) {
    std::string s = std::to_string(i) + ",";
    ASSERT_TRUE(ConcDinMem(&c, s.data(), uint32_t(s.size())));
    text += s;
  }
  EXPECT_EQ(text, std::string(c, size_t(DinMemUsed(c))));
  EXPECT_GT(DinMemCapacity(c), DinMemUsed(c));
  EXPECT_EQ(0, DinMemCapacity(c) % 2000);
  // 3890 used bytes plus 2147483632 pass the largest i32 by 3875. The refusal returns null but
  // must leave c pointing at its old content.
  EXPECT_EQ(nullptr, ExpDinMem(&c, 0x7FFFFFF0u)) << "beyond an i32: refused";
  EXPECT_EQ(text, std::string(c, size_t(DinMemUsed(c)))) << "the buffer is untouched";
  FreeDinMem(&c);
  FreeDinMem(&p);
}

}  // namespace

namespace {

TEST_F(LogDatTest, CloseAllKeepsTheFirstRealError) {
  ASSERT_EQ(0, DbDatCreate());
  Store(DF_A, Body("egy"));
  uint8_t c = FileNo(DF_C);
  // Data set 5 carries fatal damage (its close reports 64); data set 3 has lost its handle.
  it_get_vfile(c)->xref_info.file_check |= BAD_XREF_ST;
  // Closing the handle behind the library's back makes its own close of data set 3 fail.
  file_close(it_get_vhandle(FileNo(DF_A)));
  EXPECT_EQ(QVFILE_BAD_ADDR, it_close_log_dat()) << "64 gives way to a later error";
  EXPECT_EQ(0, phis_file_no);
}

}  // namespace

namespace {

// Growth against a plain model, many random appends, the capacity steps crossed exactly too: the
// used length and the bytes equal the model, the capacity is a multiple of 2000 and stays above
// the used length, and it grows only when the used length would reach it.
TEST(DinMemTest, AppendsMatchAModelAcrossTheCapacitySteps) {
  std::mt19937 rng(31);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    char* c = nullptr;
    std::string model;
    for (int k = 0; k < 300; k++) {
      const int32_t cap = DinMemCapacity(c);
      // With capacity 2000 and 1500 used, room is 500: appending 499 must not grow the buffer,
      // appending 500 must. A live buffer has room of at least 1, so room - 1 cannot wrap below
      // zero.
      const int32_t room = cap - DinMemUsed(c);
      // Up to the capacity minus one (no growth), exactly to it (growth), or anything.
      uint32_t n = k % 7 == 3 && c ? uint32_t(room - 1) : k % 7 == 5 && c ? uint32_t(room) : rng() % 300;
      std::string s(n, char('a' + rng() % 26));
      ASSERT_TRUE(ConcDinMem(&c, s.data(), n));
      model += s;
      ASSERT_EQ(int32_t(model.size()), DinMemUsed(c));
      EXPECT_EQ(0, DinMemCapacity(c) % 2000);
      EXPECT_GT(DinMemCapacity(c), DinMemUsed(c));
      // A capacity of 0 means there was no buffer yet, so the first allocation is not counted as
      // needless growth.
      if (cap && int64_t(cap) > int64_t(model.size())) {
        EXPECT_EQ(cap, DinMemCapacity(c)) << "grew with room left";
      }
    }
    EXPECT_EQ(model, std::string(c, size_t(DinMemUsed(c))));
    FreeDinMem(&c);
  }
}

}  // namespace
