// Logins against user records of a real sample database made by the sampledb tool.
#include "user_harness.h"

#include "dbase.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "journal.h"
#include "ndx.h"
#include "page_damage.h"
#include "qvfile.h"
#include "qvpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

std::string RunCmd(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

int StandInOp() { return 0; }

}  // namespace

class LoginAccountTest : public UserHarness {
 protected:
  std::string dir_, tool_, module_, annaRef_;
  char path_[512] = {};
  TDbaseHandle h_;
  bool open_ = false;

  void SetUp() override {
    UserHarness::SetUp();
    tool_ = std::string(VK_BINARY_DIR) + "/sampledb";
    ASSERT_EQ(access(tool_.c_str(), X_OK), 0) << "build sampledb first";
    char t[] = "/tmp/vk_acct_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = std::string(t) + "/db";
    std::ofstream(std::string(t) + "/pw") << "Admin-Pw-1\n";
    std::ofstream(std::string(t) + "/pw2") << "Anna jelszava\n";
    int rc = -1;
    RunCmd(tool_ + " create " + dir_ + " --password-file " + t + "/pw", &rc);
    ASSERT_EQ(rc, 0);
    std::string out = RunCmd(tool_ + " user " + dir_ + " anna --password-file " + t +
                              "/pw2 --override Anna.K",
                          &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(out.rfind("user ", 0), 0u);
    annaRef_ = out.substr(5, out.find_last_not_of("\n") - 4);
    RunCmd(tool_ + " user " + dir_ + " zoli --no-password", &rc);  // no password: locked
    ASSERT_EQ(rc, 0);
    RunCmd(tool_ + " user " + dir_ + " anna --no-password", &rc);  // taken
    EXPECT_EQ(rc, 2);
    RunCmd(tool_ + " user " + dir_ + " bob --rights olvas,repul", &rc);
    EXPECT_EQ(rc, 2);
    snprintf(path_, sizeof path_, "%s", dir_.c_str());
    DbPath = path_;
    JournalPath = path_;
    module_ = dir_ + "/wqm/dbdescx.wqm";
    h_.DbOpenMode = TDbOpenMode(domGetDbInfo | domIdxOpen);
    h_.DbDescName = module_.c_str();
    h_.InitJournal = InitJournal;
    h_.StartJournal = StartJournal;
    h_.CloseJournal = CloseJournal;
    h_.AbortJournal = _CloseJournal;
    NdxDbDir = path_;
    h_.IdxSetOpen = IdxSetOpen;
    h_.IdxSetClose = IdxSetClose;
    h_.IdxSetFlush = IdxSetFlush;
    h_.QthOpen = StandInOp;
    h_.IdxsVerChk = nullptr;
    h_.RecMemAlloc = PacketVrecAlloc;
    h_.RecMemFree = PacketVrecFree;
    ASSERT_EQ(DbaseOpen(&h_), 0);
    open_ = true;
    UserAccountHook = IndexUserAccounts;
    UserPasswordCheckHook = CheckPasswordHash;
  }
  void TearDown() override {
    if (open_) DbaseClose(&h_);
    if (!dir_.empty()) {
      int rc;
      RunCmd("rm -rf " + dir_.substr(0, dir_.size() - 3), &rc);
    }
    UserHarness::TearDown();
  }
};

static int FindAccount(const char* ascii, TUserAccount* a) {
  std::string o = UserHarness::Own(ascii);
  return IndexUserAccounts(o.data(), unsigned(o.size()), a);
}

TEST_F(LoginAccountTest, RecordsOfTheDatabase) {
  TUserAccount a;
  ASSERT_EQ(FindAccount("admin", &a), acctFound);
  EXPECT_TRUE(a.Admin);
  EXPECT_FALSE(a.Hash.empty());
  ASSERT_EQ(FindAccount("anna", &a), acctFound);
  EXPECT_EQ(Dref2Str(&a.Ref), annaRef_);
  EXPECT_FALSE(a.Admin);
  EXPECT_EQ(a.Override, Own("Anna.K"));
  ASSERT_EQ(FindAccount("zoli", &a), acctFound);
  EXPECT_TRUE(a.Hash.empty());
  // Near names find nothing: a prefix, a longer name, another case, the override, a display name.
  for (const char* n : {"ann", "annak", "Anna", "ANNA", "Anna.K", "nobody", "a"})
    EXPECT_EQ(FindAccount(n, &a), acctUnknown) << n;
  EXPECT_EQ(IndexUserAccounts("", 0, &a), acctUnknown);
  EXPECT_EQ(IndexUserAccounts("an\0a", 4, &a), acctUnknown);
}

// The lookup goes through the index of login names: without its entry a record is not found,
// and an entry naming a record that does not hold the name finds nothing.
TEST_F(LoginAccountTest, TheIndexDecides) {
  std::string anna = Own("anna"), mallory = Own("mallory");
  TDref ref;
  ASSERT_EQ(FindUserLoginRecord(anna.data(), unsigned(anna.size()), &ref), acctFound);
  std::string key;
  ASSERT_EQ(UserLoginKey(anna.data(), unsigned(anna.size()), &key), acctFound);
  auto change = [&](const std::string& name, int add) {
    std::string k;
    ASSERT_EQ(UserLoginKey(name.data(), unsigned(name.size()), &k), acctFound);
    char buf[NDX_MAX_KEYPART + 16] = {};
    memcpy(buf, k.data(), k.size());
    ASSERT_EQ(add_or_del(34, reinterpret_cast<const uint8_t*>(&ref), buf, add), 0);
  };
  change(mallory, 1);  // a stray entry for "mallory" naming anna's record
  TUserAccount a;
  EXPECT_EQ(IndexUserAccounts(mallory.data(), unsigned(mallory.size()), &a), acctUnknown);
  auto r = Open(10, "mallory", "Anna jelszava");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text(), "Login hiba.");
  change(anna, 0);  // anna's own entry gone: the record is still there, the login is not
  EXPECT_EQ(IndexUserAccounts(anna.data(), unsigned(anna.size()), &a), acctUnknown);
  SendOwn(ProgOut(11, 1));
  Send(11, Reg());
  r = Send(11, LoginBody("anna", "anna", "Anna jelszava"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text(), "Login hiba.");
  change(anna, 1);
  SendOwn(ProgOut(12, 1));
  Send(12, Reg());
  r = Send(12, LoginBody("anna", "anna", "Anna jelszava"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code(), 0x8202);
}

TEST_F(LoginAccountTest, LoginsAgainstStoredHashes) {
  auto r = Open(10, "admin", "Admin-Pw-1");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code(), 0x8202);
  EXPECT_TRUE(_UserAuthArr[10].IsAdmin);
  SendOwn(ProgOut(11, 1));
  Send(11, Reg());
  r = Send(11, LoginBody("gep>Anna.K>2", "anna", "Anna jelszava"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code(), 0x8202);
  EXPECT_FALSE(_UserAuthArr[11].IsAdmin);
  EXPECT_TRUE(UserMayActOn(&_UserInfoArr[10], 11));
  EXPECT_FALSE(UserMayActOn(&_UserInfoArr[11], 10));
  const char* bad[][2] = {{"anna", "Admin-Pw-1"}, {"zoli", ""}, {"zoli", "x"}, {"admin", "admin"}};
  int node = 12;
  for (auto& b : bad) {
    SendOwn(ProgOut(uint16_t(node), 1));
    Send(node, Reg());
    r = Send(node, LoginBody(b[0], b[0], b[1]));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "Login hiba.") << b[0];
    ++node;
  }
  EXPECT_EQ(X_SumUserNo, 2u);
}

// A page of the index of login names damaged on disk (zeroed: its layout check refuses it) is no
// answer about a name: the look-up says the index is damaged or finds the record, never "no such
// user"; the login fails and its log line says the index is damaged. Each page of each index
// file is damaged in turn.
TEST_F(LoginAccountTest, ADamagedIndexPageIsNoUnknownName) {
  // The collation tables the open set up; the reset of the index layer (its cached pages) clears
  // them.
  const int tbl[3] = {KERES_TBL, PRECKERES_TBL, RENDEZ_TBL};
  auto reset = [&] {
    h_.DbOpenMode = TDbOpenMode(domGetDbInfo | domIdxOpen);  // the close clears what it undid
    ndx_reset_for_tests();
    KERES_TBL = tbl[0];
    PRECKERES_TBL = tbl[1];
    RENDEZ_TBL = tbl[2];
  };
  DbaseClose(&h_);
  open_ = false;
  const std::vector<std::string> files = IndexSetFiles(dir_);
  ASSERT_FALSE(files.empty());
  int damaged = 0, node = 20;
  ASSERT_NO_FATAL_FAILURE(ZeroEachPage(files, [&](const std::string& f, uint64_t at) {
    reset();
    if (DbaseOpen(&h_) != 0) {  // a page the open reads itself: refused there
      DbaseClose(&h_);
      return;
    }
    TUserAccount a;
    for (const char* n : {"anna", "admin", "nobody"}) {
      int r = FindAccount(n, &a);
      if (r == acctDamaged) {
        damaged++;
        if (std::string(n) == "anna" && node < 60) {
          // The login fails, and its log line says why.
          LogText().clear();
          auto ans = Open(node++, "anna", "Anna jelszava");
          ASSERT_EQ(ans.size(), 1u);
          EXPECT_EQ(ans[0].text(), "Login hiba.");
          EXPECT_NE(LogText().find("serult index (110)"), std::string::npos) << LogText();
        }
        continue;
      }
      EXPECT_EQ(r, std::string(n) == "nobody" ? acctUnknown : acctFound)
          << n << " " << f << " page at " << at;
      if (r == acctFound && std::string(n) == "anna") {
        EXPECT_EQ(Dref2Str(&a.Ref), annaRef_);
      }
    }
    DbaseClose(&h_);
  }));
  EXPECT_GT(damaged, 0);
  reset();
  ASSERT_EQ(DbaseOpen(&h_), 0);
  open_ = true;
}
