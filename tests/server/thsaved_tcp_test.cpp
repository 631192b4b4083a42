// Saved hit sets over real logins in the real dorvik: a set stored into a record and kept across
// logout, the server stopped and started again, and the set's owner (rebuilt from the saved-set
// records at start-up) gets it back at login, while another user is refused it.
#include "qrun_wire.h"

#include <algorithm>
#include <map>
#include <set>

#include "dref.h"
#include "qvdefs.h"
#include "sample_desc.h"

namespace {

// srStoreSet / srLoadSet: Code, Flags, Record, Fld, ThNum.
Bytes SetReq(uint16_t code, uint16_t flags, const TDref& rec, uint16_t fld, uint16_t th) {
  Bytes b;
  Add16(b, code);
  Add16(b, flags);
  const uint8_t* d = reinterpret_cast<const uint8_t*>(&rec);
  b.insert(b.end(), d, d + 6);
  Add16(b, fld);
  Add16(b, th);
  return b;
}
Bytes Info(uint16_t th) {
  Bytes b;
  Add16(b, 7);  // srThGetInfo
  Add16(b, th);
  return b;
}
Bytes Keep(uint16_t th) {
  Bytes b;
  Add16(b, 22);  // srThLifeEx: kept across logout
  Add16(b, th);
  b.push_back(1);
  return b;
}

// srChangeLocks with one entry: the write lock a record change needs, or NO_LOCK to give it back.
Bytes Lock(const TDref& rec, uint16_t lock) {
  Bytes b = {0x0A, 0x02, 1, 0};
  const uint8_t* d = reinterpret_cast<const uint8_t*>(&rec);
  b.insert(b.end(), d, d + 6);
  Add16(b, lock);
  return b;
}

}  // namespace

class SavedSetTcp : public DorvikRunTest {
 protected:
  std::unique_ptr<TDbaseInfo> desc = MakeSampleDescription();
  void SetUp() override {
    DorvikRunTest::SetUp();
    DbaseInfo = desc.get();
  }
  void TearDown() override {
    DbaseInfo = nullptr;
    DorvikRunTest::TearDown();
  }
  std::string Output(const std::string& cmd) {
    fs::path out = dir / "out.txt";
    EXPECT_EQ(Sh(cmd + " >" + out.string() + " 2>/dev/null"), 0) << cmd;
    return ReadAllText(out);
  }
  std::string User(const std::string& login) {
    std::string o = Output(bin + "/sampledb user " + db.string() + " " + login + " --password-file " +
                           (dir / "pw").string());
    std::istringstream in(o);
    std::string w, ref;
    in >> w >> ref;
    EXPECT_EQ(w, "user");
    return ref;
  }
  void Load(const std::string& text) {
    fs::path f = dir / "extra.txt";
    std::ofstream(f) << text;
    ASSERT_EQ(Sh(bin + "/sampledb load " + db.string() + " " + f.string() + " >/dev/null 2>&1"), 0);
  }
  // ref -> "DF RT" of every record.
  std::map<std::string, std::string> List() {
    std::map<std::string, std::string> m;
    std::istringstream in(Output(bin + "/sampledb list " + db.string()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 7, "record ") != 0) continue;
      std::istringstream f(line.substr(7));
      std::string ref, df, rt;
      f >> ref >> df >> rt;
      m[ref] = df + " " + rt;
    }
    return m;
  }
  static TDref Ref(const std::string& text) {
    STRTODREFCTX ctx;
    TDref* d = StrToDref_r(text.c_str(), &ctx);
    EXPECT_NE(d, nullptr) << text;
    return d ? *d : TDref{};
  }
  bool LogIn(Conn* c, const std::string& who) {
    if (Code(c->Ask(Reg(), 1)) != 0x810C) return false;
    return Code(c->Ask(Login(who, pw), 2)) == 0x8202;
  }
};

TEST_F(SavedSetTcp, KeptSetComesBackToItsOwnerAfterARestart) {
  ASSERT_EQ(Sh(bin + "/sampledb load " + db.string() + " " + VK_SOURCE_DIR +
               "/tools/sample/catalogue.txt >/dev/null 2>&1"),
            0);
  std::string cili = User("cili");
  User("dani");
  ASSERT_FALSE(cili.empty());
  Load("@HALMAZOK tar\nNEV tarolo\n");
  std::vector<std::string> docs;
  std::string store;
  for (auto& r : List()) {
    if (r.second == "DOK DOKUMENTUM" && docs.size() < 3) docs.push_back(r.first);
    if (r.second.compare(0, 9, "HALMAZOK ") == 0) store = r.first;
  }
  ASSERT_EQ(docs.size(), 3u);
  ASSERT_FALSE(store.empty());
  const TDref rec = Ref(store);
  const std::string refs = docs[0] + "," + docs[1] + "," + docs[2];

  // First session: cili makes two sets and keeps both; the first is stored into the record.
  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();
  ASSERT_TRUE(LogIn(&c, "cili"));
  Bytes a = c.Ask(CompileRun("S0 = (DREF = " + refs + ")"), 10);
  ASSERT_EQ(W(a, 0), 0x8002) << Err(a);
  const uint16_t listed = W(a, 2);
  ASSERT_EQ(L(a, 4), 3);
  a = c.Ask(CompileRun("S0 = (DREF = " + docs[0] + ")"), 11);
  ASSERT_EQ(W(a, 0), 0x8002) << Err(a);
  const uint16_t unlisted = W(a, 2);
  EXPECT_EQ(W(c.Ask(Keep(listed), 12), 0), 0x8202);
  EXPECT_EQ(W(c.Ask(Keep(unlisted), 13), 0), 0x8202);
  EXPECT_EQ(Err(c.Ask(SetReq(0x0120, 1, rec, 43, listed), 14)), WRITE_LOCK_NEED);
  a = c.Ask(Lock(rec, WRITE_LOCK), 17);
  ASSERT_EQ(Err(a), 0) << std::hex << W(a, 0);
  a = c.Ask(SetReq(0x0120, 1, rec, 43, listed), 18);
  EXPECT_EQ(W(a, 0), 0x8200) << Err(a);
  EXPECT_EQ(Err(c.Ask(Lock(rec, NO_LOCK), 19)), 0);
  a = c.Ask(SetReq(0x0121, 0, rec, 43, 0), 15);
  ASSERT_EQ(W(a, 0), 0x8002) << Err(a);
  EXPECT_EQ(L(a, 4), 3);
  c.Ask({0x05, 0x01}, 16, false);  // logout: no answer
  close(c.fd);
  Stop();

  // cili's saved-set record lists the first set only (written while the server is down).
  Load("@HALMAZOK lista\nTULAJ " + cili + "\nNEV cili\nSZAMOK[new] " + std::to_string(listed) +
       "\nNEVEK[new] elso\nMEGJEGYZESEK[new] x\n");

  Conn c2;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c2)) << Texts();
  // Another user: neither the kept set nor a store of it.
  Conn d;
  ASSERT_TRUE(d.Connect(port));
  ASSERT_TRUE(LogIn(&d, "dani"));
  a = d.Ask(Info(listed), 10);
  EXPECT_EQ(Err(a), errThCheck) << std::hex << W(a, 0);
  ASSERT_EQ(Err(d.Ask(Lock(rec, WRITE_LOCK), 14)), 0);
  a = d.Ask(SetReq(0x0120, 1, rec, 43, listed), 11);
  EXPECT_EQ(Err(a), errThCheck) << std::hex << W(a, 0);
  EXPECT_EQ(Err(d.Ask(Lock(rec, NO_LOCK), 15)), 0);
  // The owner gets the listed set back at login, and loads the stored members.
  ASSERT_TRUE(LogIn(&c2, "cili"));
  a = c2.Ask(Info(listed), 20);
  EXPECT_EQ(W(a, 0), 0x8004) << Err(a);
  a = c2.Ask(CompileRun("S0 = &" + std::to_string(listed)), 21);
  ASSERT_EQ(W(a, 0), 0x8002) << Err(a);
  EXPECT_EQ(L(a, 4), 3);
  a = c2.Ask(SetReq(0x0121, 0, rec, 43, 0), 22);
  ASSERT_EQ(W(a, 0), 0x8002) << Err(a);
  EXPECT_EQ(L(a, 4), 3);
  // A kept set that no record lists has no owner after the restart: nobody gets it.
  EXPECT_EQ(Err(c2.Ask(Info(unlisted), 23)), errThCheck);
  EXPECT_EQ(Err(d.Ask(Info(unlisted), 12)), errThCheck);
  // And dani still cannot reach the set now that it is cili's again.
  EXPECT_EQ(Err(d.Ask(Info(listed), 13)), errThCheck);
  close(d.fd);
}

// A server killed (SIGKILL) after hit-set work: the hit sets are made and kept outside any
// write-cache transaction, and another user's login (a transaction whose end flushes the index
// sets) writes the hit-set file's header. The file as the kill leaves it must hold the pages that
// header counts (the independent checker, and the kept set's members read back), so that the next
// start's refusal and `sampledb repair` keep it: no ".bad" file, the kept set still there, and its
// owner gets it back after the restart.
// A hit-set file the open refuses is set aside whole, an empty one is made, and the server's log
// says so (an operator reads the log, not the console).
TEST_F(SavedSetTcp, ADamagedHitSetFileSetAsideIsInTheLog) {
  const fs::path th = db / "qvth.qth";
  std::ofstream(th, std::ios::binary | std::ios::trunc) << std::string(3000, 'A');
  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();
  ASSERT_TRUE(LogIn(&c, "anna"));
  close(c.fd);
  Stop();
  EXPECT_EQ(ReadAllText(db / "qvth.qth.bad1"), std::string(3000, 'A'));
  const std::string log = ReadAllText(dir / "log" / "dorvik.log");
  EXPECT_NE(
      log.find("Damaged hit-set file set aside: " + th.string() + " -> " + th.string() + ".bad1"),
      std::string::npos)
      << log;
}

TEST_F(SavedSetTcp, KilledAfterHitSetWorkKeepsTheHitSetFile) {
  ASSERT_EQ(Sh(bin + "/sampledb load " + db.string() + " " + VK_SOURCE_DIR +
               "/tools/sample/catalogue.txt >/dev/null 2>&1"),
            0);
  std::string cili = User("cili");
  ASSERT_FALSE(cili.empty());
  std::vector<std::string> docs;
  for (auto& r : List())
    if (r.second == "DOK DOKUMENTUM") docs.push_back(r.first);
  ASSERT_GE(docs.size(), 40u);
  std::string refs;
  for (const std::string& d : docs) refs += (refs.empty() ? "" : ",") + d;

  Conn c, a;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();  // delayed flushing
  ASSERT_TRUE(LogIn(&c, "cili"));
  Bytes r = c.Ask(CompileRun("S0 = (DREF = " + refs + ")"), 10);
  ASSERT_EQ(W(r, 0), 0x8002) << Err(r);
  const uint16_t kept = W(r, 2);
  ASSERT_EQ(L(r, 4), int(docs.size()));
  EXPECT_EQ(W(c.Ask(Keep(kept), 11), 0), 0x8202);
  uint16_t pid = 12;
  for (const char* q : {"S0 = KERESS SZAVAK=opera", "S0 = KERESS SZAVAK=opera? ES EV=1990--2010"}) {
    r = c.Ask(CompileRun(q), pid++);
    ASSERT_EQ(W(r, 0), 0x8002) << q << ": " << Err(r);
  }
  ASSERT_TRUE(a.Connect(port));
  // The login's key is a transaction (the index flush at its end); it runs after the login's
  // answer, and has run once the login's next request is answered.
  ASSERT_TRUE(LogIn(&a, "anna"));
  EXPECT_EQ(Code(Listing(&a, 3)), 0x8113);
  kill(-child, SIGKILL);
  waitpid(child, &st, 0);
  gone = true;
  child = -1;
  close(c.fd);
  close(a.fd);

  // The file as the kill left it.
  const fs::path th = db / "qvth.qth";
  const std::string ndxtool = bin + "/ndxtool", checker = std::string("python3 ") + VK_SOURCE_DIR + "/tools/check/ndxcheck.py";
  fs::copy_file(th, dir / "killed.qth");
  EXPECT_EQ(Sh(checker + " " + (dir / "killed.qth").string() + " >" + (dir / "check.txt").string() + " 2>&1"), 0)
      << ReadAllText(dir / "check.txt");
  auto members = [&](const fs::path& f) {
    Sh(ndxtool + " walk " + f.string() + " " + std::to_string(kept) + " >" + (dir / "walk.txt").string() + " 2>&1");
    std::string w = ReadAllText(dir / "walk.txt");
    return size_t(std::count(w.begin(), w.end(), '\n'));
  };
  EXPECT_EQ(members(dir / "killed.qth"), docs.size()) << ReadAllText(dir / "walk.txt");

  // The next start refuses the database naming the repair; the repair keeps the hit-set file.
  Conn x;
  Start({"-teszt", "-logon"}, &x);  // it listens before it opens the database
  EXPECT_EQ(ExitCode(60), 4) << Texts();
  if (x.fd >= 0) close(x.fd);
  EXPECT_NE(Texts().find("sampledb repair"), std::string::npos) << Texts();
  fs::path out = dir / "repair.txt";
  EXPECT_EQ(Sh(bin + "/sampledb repair " + db.string() + " >" + out.string() + " 2>&1"), 0) << ReadAllText(out);
  std::string rep = ReadAllText(out);
  EXPECT_NE(rep.find("hit-set file whole"), std::string::npos) << rep;
  for (auto& e : fs::directory_iterator(db))
    EXPECT_EQ(e.path().filename().string().find("qvth.qth.bad"), std::string::npos) << "set aside: " << e.path();
  EXPECT_EQ(Sh(checker + " " + th.string() + " >" + (dir / "check.txt").string() + " 2>&1"), 0)
      << ReadAllText(dir / "check.txt");
  EXPECT_EQ(members(th), docs.size()) << ReadAllText(dir / "walk.txt");

  // Listed in cili's saved-set record, the kept set comes back to her after the restart.
  Load("@HALMAZOK lista\nTULAJ " + cili + "\nNEV cili\nSZAMOK[new] " + std::to_string(kept) +
       "\nNEVEK[new] elso\nMEGJEGYZESEK[new] x\n");
  Conn c2;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c2)) << Texts();
  ASSERT_TRUE(LogIn(&c2, "cili"));
  r = c2.Ask(CompileRun("S0 = &" + std::to_string(kept)), 20);
  ASSERT_EQ(W(r, 0), 0x8002) << Err(r);
  EXPECT_EQ(L(r, 4), int(docs.size()));
}
