// The sample-database maker end to end: a database made from nothing, a catalogue loaded into it,
// the listing, a held database locking out a second writer, and writers killed at random moments.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "../dbase/dbfix.h"
#include "run_oracle.h"
#include "pwhash.h"
#include "qvunicode.h"

using namespace dbfix;

namespace {

const std::string kTool = std::string(VK_BINARY_DIR) + "/sampledb";
const std::string kCatalogue = std::string(VK_SOURCE_DIR) + "/tools/sample/catalogue.txt";

struct ToolRun {
  int rc = -1;
  std::string out, err;
};

std::string Slurp(const std::string& p) {
  std::vector<uint8_t> b = ReadAll(p);
  return std::string(b.begin(), b.end());
}

// Runs the tool with args (already quoted) and LANG=C.UTF-8.
ToolRun Tool(const std::string& args) {
  std::string o = std::string(VK_BINARY_DIR) + "/sdb_out_" + std::to_string(getpid());
  std::string cmd = "LANG=C.UTF-8 LC_ALL= LC_CTYPE= " + kTool + " " + args + " >'" + o + "' 2>'" + o + ".err'";
  ToolRun r;
  int st = std::system(cmd.c_str());
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = Slurp(o);
  r.err = Slurp(o + ".err");
  unlink(o.c_str());
  unlink((o + ".err").c_str());
  return r;
}

// A child running the tool with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string seen;

  void Start(const std::vector<std::string>& args) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(p[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(p[0]);
      std::vector<char*> av;
      av.push_back(const_cast<char*>(kTool.c_str()));
      for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      setenv("LANG", "C.UTF-8", 1);
      execv(kTool.c_str(), av.data());
      _exit(127);
    }
    close(p[1]);
    out = p[0];
  }
  // Reads until the text has been seen or the output ends.
  bool WaitFor(const std::string& text) {
    char buf[256];
    while (seen.find(text) == std::string::npos) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, size_t(n));
    }
    return true;
  }
  int Wait() {
    char buf[256];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) seen.append(buf, size_t(n));
    close(out);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
};

class SampleDbTest : public ::testing::Test {
 protected:
  std::string scratch, dir, pwfile;
  const std::string password = "Jelszo-Proba-7";
  void SetUp() override {
    scratch = MakeScratchDir("sampledb");
    ASSERT_FALSE(scratch.empty());
    dir = scratch + "/db";
    pwfile = scratch + "/pw";
    WriteAll(pwfile, (password + "\n").data(), password.size() + 1);
    chmod(pwfile.c_str(), 0600);
  }
  void TearDown() override {
    if (!HasFailure()) RemoveTree(scratch);
  }
  void Create() {
    ToolRun r = Tool("create '" + dir + "' --password-file '" + pwfile + "'");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  std::vector<std::string> Files() const {
    return {dir + "/qvsys.dbf", dir + "/qvkat.dbf", dir + "/ment/qj000001.qnf", dir + "/wqm/dbdescx.wqm"};
  }
  std::vector<std::vector<uint8_t>> Snapshot() const {
    std::vector<std::vector<uint8_t>> s;
    for (auto& f : Files()) s.push_back(ReadAll(f));
    return s;
  }
  void CheckSound() {
    CheckDataSets(dir);
    CheckJournal(dir + "/ment/qj000001.qnf", "--closed");
  }
};

TEST_F(SampleDbTest, CreateMakesTheMinimumContentAndListsIt) {
  Create();
  CheckSound();
  ToolRun l = Tool("list '" + dir + "'");
  ASSERT_EQ(l.rc, 0) << l.err;
  std::regex identity(
      "database .*/db\nidentity version=3 dbid=(-?\\d+)\\.(\\d+) age=(\\d+)\\.(\\d+) journal=1 "
      "journid=(\\d+)\\.(\\d+) state=0x0000\ndataset 5 qvsys records=3\ndataset 6 qvkat records=0\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(l.out, m, identity)) << l.out;
  EXPECT_EQ(m[1], m[5]);                                     // journal identity: T0 + 1 tick
  EXPECT_EQ(std::stol(m[6]), std::stol(m[2]) + 1);
  const char* expect[] = {
      "record ah1 KONYVTAR KONYVTAR\n", "  GLOBDATA = an2\n", u8"  NEV = Minta Könyvtár\n",
      "  AZON = TDB\n", "  ALTAZON = TDB2\n", "record an2 GLOBDATA GLOBDATA\n",
      u8"  NEV = Minta globális adatok\n", "record ad3 DOLG DOLGOZO\n", "  KONYVTAR = ah1\n",
      u8"  JOGOK = olvas|ír|töröl|admin\n", "  NEV = Rendszergazda\n", "  AZON = admin\n",
      "  JELSZO = <****>\n",
  };
  for (const char* e : expect) EXPECT_NE(l.out.find(e), std::string::npos) << e << "\n" << l.out;
  // A listing that standard output cannot take (a full disk) is no listing: exit 1.
  int full = std::system((kTool + " list '" + dir + "' >/dev/full 2>/dev/null").c_str());
  EXPECT_TRUE(WIFEXITED(full) && WEXITSTATUS(full) == 1) << full;
  // The password is nowhere in the clear: neither as given nor in the own set.
  std::string own = UnicodeToVarkona(Utf8ToUnicode(password));
  for (auto& f : Files()) {
    std::string b = Slurp(f);
    EXPECT_EQ(b.find(password), std::string::npos) << f;
    EXPECT_EQ(b.find(own), std::string::npos) << f;
  }
  EXPECT_EQ(l.out.find(password), std::string::npos);
  // The stored hash checks the password and refuses another.
  ResetAll();
  ScratchDb db;
  db.dir = dir;
  db.module = dir + "/wqm/dbdescx.wqm";
  db.UsePaths();
  TDbaseHandle h = Handle(db, domGetDbInfo);
  ASSERT_EQ(DbaseOpen(&h), 0);
  CAutoMr user;
  TDref ad3 = {{3, 44}, 1};
  ASSERT_EQ(ReadDbRec(&user, &ad3), 0);
  const char* stored = static_cast<const char*>(GetFldAddr(&user, 27));
  ASSERT_TRUE(stored);
  EXPECT_EQ(UnicodeToUtf8(VarkonaToUnicode(stored)).rfind("$y$", 0), 0u);
  EXPECT_TRUE(CheckPasswordHash(password.c_str(), stored));
  EXPECT_FALSE(CheckPasswordHash("Jelszo-Proba-8", stored));
  EXPECT_FALSE(CheckPasswordHash(password.c_str(), ""));
  DbaseClose(&h);
  ResetAll();
}

TEST_F(SampleDbTest, CreateRefusesABusyDirectoryAndMakesARandomPassword) {
  mkdir(dir.c_str(), 0755);
  WriteAll(dir + "/x", "x", 1);
  EXPECT_EQ(Tool("create '" + dir + "'").rc, 2);
  EXPECT_EQ(Slurp(dir + "/x"), "x");
  unlink((dir + "/x").c_str());
  // An empty directory is taken; without a password file one is made and printed once.
  ToolRun r = Tool("create '" + dir + "'");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("administrator admin, password: [A-Za-z0-9]{12}\n"))) << r.out;
  CheckSound();
}

// Every command line the tool does not take ends 2 with the usage after a line that says what is
// wrong, and makes nothing; -h and --help (also after the command) print the usage on standard
// output and end 0. A directory that starts with '-' is an option in the wrong place, never a
// database of that name.
TEST_F(SampleDbTest, ACommandLineItDoesNotTakeSaysWhatIsWrongAndMakesNothing) {
  struct {
    const char* args;
    const char* why;  // the first line on standard error; empty: the usage alone
  } cases[] = {
      {"", ""},
      {"check x", "sampledb: unknown command 'check'"},
      {"create", "sampledb: create needs a DIR"},
      {"create -x",
       "sampledb: '-x' is an option, not a DIR (a name that starts with '-': write ./-x)"},
      {"create x --bogus", "sampledb: create takes no option --bogus"},
      {"create x --password-file", "sampledb: --password-file needs a value"},
      {"create x y", "sampledb: create takes no further argument 'y'"},
      {"user x", "sampledb: user needs a LOGIN name"},
      {"user x bob --rights", "sampledb: --rights needs a value"},
      {"user x bob --no-password --password-file p",
       "sampledb: --no-password and --password-file exclude each other"},
      {"qvcomm q.cfg", "sampledb: qvcomm needs a PORT"},
      {"qvcomm q.cfg 65536", "sampledb: the PORT is a number from 1 to 65535, not '65536'"},
      {"qvcomm q.cfg 0", "sampledb: the PORT is a number from 1 to 65535, not '0'"},
      {"qvcomm q.cfg 80x", "sampledb: the PORT is a number from 1 to 65535, not '80x'"},
      {"open x --mode zz", "sampledb: --mode takes a hexadecimal number up to FFFF, not 'zz'"},
      {"open x --hold", "sampledb: --hold needs a value"},
      {"open x --hold -1", "sampledb: --hold takes seconds from 0 to 1000000, not '-1'"},
      {"churn x", "sampledb: churn needs --seconds N"},
      {"load x", "sampledb: load needs a catalogue FILE"},
      {"repair x --mode 1", "sampledb: repair takes no option --mode"},
  };
  for (auto& c : cases) {
    std::string cmd = "cd '" + scratch + "' && " + kTool + " " + c.args + " </dev/null >out 2>err";
    int st = std::system(("LANG=C.UTF-8 " + cmd).c_str());
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 2) << c.args;
    std::string err = Slurp(scratch + "/err");
    std::string first = err.substr(0, err.find('\n'));
    if (*c.why)
      EXPECT_EQ(first, c.why) << c.args;
    else
      EXPECT_EQ(first.rfind("usage: sampledb ", 0), 0u) << c.args << ": " << err;
    EXPECT_NE(err.find("usage: sampledb create DIR"), std::string::npos) << c.args;
    EXPECT_EQ(Slurp(scratch + "/out"), "") << c.args;
  }
  for (const char* args : {"-h", "--help", "create --help", "repair -h", "user --help"}) {
    std::string cmd = "cd '" + scratch + "' && LANG=C.UTF-8 " + kTool + " " + args + " >out 2>err";
    int st = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 0) << args;
    EXPECT_EQ(Slurp(scratch + "/out").rfind("usage: sampledb create DIR", 0), 0u) << args;
    EXPECT_EQ(Slurp(scratch + "/err"), "") << args;
  }
  // A login name the server cannot take is refused with the reason, before the database is
  // opened (an empty one was refused without a word).
  // '>' is looked for as the own set writes it: "a>b" was taken and "a/b" (whose own code is the
  // byte of an ASCII '>') refused. "a/b" passes the check and meets the missing database.
  for (const std::string& login : {std::string(), std::string(30, 'a'), std::string("a>b"),
                                   std::string("a/b")}) {
    std::string cmd = "cd '" + scratch + "' && " + kTool + " user x '" + login +
                      "' --no-password </dev/null >out 2>err";
    int st = std::system(("LANG=C.UTF-8 " + cmd).c_str());
    const bool taken = login == "a/b";
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, taken ? 1 : 2) << login;
    if (taken)
      EXPECT_EQ(Slurp(scratch + "/err").rfind("sampledb: x cannot be opened: ", 0), 0u) << login;
    else
      EXPECT_EQ(Slurp(scratch + "/err"), "sampledb: a login name is 1 to 29 characters without '>'\n")
          << login;
  }
  // Nothing was made: no database, no parameter file, no directory named after an option.
  DIR* d = opendir(scratch.c_str());
  ASSERT_NE(d, nullptr);
  std::set<std::string> names;
  while (dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "pw", "out", "err"}));
}

// Parses "recno dfile uniq hex" lines of the data-set dump.
std::map<std::string, std::string> Stored(const std::string& path) {
  std::string out, err;
  RunPython("tests/fab_var/check_dbf.py", "--dump '" + path + "'", &out, &err);
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string rn, df, un, hex;
  while (in >> rn >> df >> un >> hex) m[rn + "." + df + "." + un] = hex;
  return m;
}

// "index key ref ..." lines of recdb's index dump or of its model, as the number of entries of
// each (index, record); with exact keys, every line.
std::map<std::string, int> IndexEntries(const std::string& what, const std::string& dir, bool keys) {
  std::string o = std::string(VK_BINARY_DIR) + "/sdb_idx_" + std::to_string(getpid());
  std::string cmd = std::string(VK_BINARY_DIR) + "/recdb --desc '" + dir + "/wqm/dbdescx.wqm' " + what + " '" + dir +
                    "' >'" + o + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::map<std::string, int> m;
  std::istringstream in(Slurp(o));
  unlink(o.c_str());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string idx, key, ref;
    if (f >> idx >> key >> ref) m[keys ? line : idx + " " + ref]++;
  }
  return m;
}

TEST_F(SampleDbTest, LoadedRecordsAreInTheirIndexes) {
  Create();
  ToolRun r = Tool("load '" + dir + "' '" + kCatalogue + "'");
  ASSERT_EQ(r.rc, 0) << r.err;
  // Every record is in every index as often as its keys say. (An index with postings keeps one
  // key text for keys its collation finds equal, so the key bytes are compared per record.)
  std::map<std::string, int> stored = IndexEntries("dump", dir, false), model = IndexEntries("expect", dir, false);
  EXPECT_GT(stored.size(), 500u);
  EXPECT_EQ(stored, model);
  // The index sets stay sound when the database is opened and closed again.
  ToolRun o = Tool("open '" + dir + "'");
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(IndexEntries("dump", dir, false), stored);
}

TEST_F(SampleDbTest, LoadedCatalogueMatchesItsJournalAndLists) {
  Create();
  ToolRun r = Tool("load '" + dir + "' '" + kCatalogue + "'");
  ASSERT_EQ(r.rc, 0) << r.err;
  CheckSound();
  // Every stored record equals the body of its last journal item.
  std::string items;
  CheckJournal(dir + "/ment/qj000001.qnf", "--closed --items", &items);
  std::map<std::string, std::string> last;
  std::istringstream in(items);
  std::string tag, type, ref, sender, hex;
  while (in >> tag >> type >> ref >> sender >> hex) last[ref] = hex.substr(2 * DBREC_HDR_SIZE);
  size_t compared = 0;
  for (const char* ds : {"/qvsys.dbf", "/qvkat.dbf"}) {
    for (auto& kv : Stored(dir + ds)) {
      if (kv.first == "0.0.1") continue;  // the identity record is not journalled
      ASSERT_TRUE(last.count(kv.first)) << kv.first;
      EXPECT_EQ(last[kv.first], kv.second) << kv.first;
      compared++;
    }
  }
  EXPECT_EQ(compared, last.size());
  EXPECT_GT(compared, 100u);
  ToolRun l = Tool("list '" + dir + "'");
  ASSERT_EQ(l.rc, 0);
  for (const char* e : {"record f1 SZEMELY SZEMELY\n  BEVITEL = ", u8"  NEV = Petőfi#Sándor\n",
                        "record a2 DOK DOKUMENTUM\n", "  SZERZOK[0] = f1\n", "  EVSZAM[0] = 1845\n",
                        u8"record p3 PELDANY PELDANY\n  ALLAPOT = szabad\n  GYUJTEMENY = általános\n"
                        "  DOKUMENTUM = a2\n",
                        "  IMPRESSZUM[0].HELY = New York\n  IMPRESSZUM[0].KIADO = Scribner\n",
                        "  KULSOAZON[0] = LC 4055693\n", "dataset 6 qvkat records="}) {
    EXPECT_NE(l.out.find(e), std::string::npos) << e;
  }
}

TEST_F(SampleDbTest, ABadCatalogueWritesNothing) {
  Create();
  struct Case {
    const char* text;
    int line;
  } cases[] = {
      {"@SZEMELY x1\nNEV A#B\n\n@NINCS x2\nNEV C\n", 4},
      {u8"@DOK d1\nCIM Cím\nDOKTIPUS papirusz\n", 3},
      {u8"@DOK d1\nCIM Cím\nSZERZOK[new] @senki\n", 3},
      {u8"@SZEMELY x1\nNEV Hó\xE2\x98\x83" u8"ember\n", 2},
      {u8"# megjegyzés\nNEV kívül\n", 2},
      {u8"@SZEMELY x1\nNINCSILYEN érték\n", 2},
      {u8"@DOK d1\nCIM[new] Cím\n", 2},
      {"@DOK d1\nIMPRESSZUM.HELY Budapest\n", 2},
      {"@SZEMELY x1\nNEV A\n\n@SZEMELY x1\nNEV B\n", 4},
      {"@SZEMELY x1\nNEV \xC3" "(\n", 2},
  };
  std::vector<std::vector<uint8_t>> before = Snapshot();
  std::string cat = scratch + "/bad.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteAll(cat, c.text, strlen(c.text));
    ToolRun r = Tool("load '" + dir + "' '" + cat + "'");
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.err.rfind(cat + ":" + std::to_string(c.line) + ": ", 0), 0u) << r.err;
    EXPECT_EQ(Snapshot(), before);
  }
  // A catalogue that cannot be read is refused, not loaded as an empty one (a directory opens,
  // and its first read fails).
  for (const std::string& unreadable : {scratch + "/nincs.txt", scratch}) {
    SCOPED_TRACE(unreadable);
    ToolRun r = Tool("load '" + dir + "' '" + unreadable + "'");
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.err, "sampledb: cannot read " + unreadable + "\n");
    EXPECT_EQ(Snapshot(), before);
  }
}

// A load with a record the files refuse (a key that must be unique, there already or twice in the
// file) names that record, stores none of the file's records and closes the database: the records
// and the journal's items are as they were, the journal has its close record, and the next open
// needs no repair.
TEST_F(SampleDbTest, ALoadRefusedHalfWayClosesTheDatabase) {
  Create();
  const std::string cat = scratch + "/cat.txt";
  const char* first = u8"@DOK d0\nCIM Első\nDOKTIPUS nyomtatott\n\n@PELDANY p0\nLELTARI LT-1\n"
                      u8"DOKUMENTUM @d0\nGYUJTEMENY általános\nALLAPOT szabad\n";
  WriteAll(cat, first, strlen(first));
  ToolRun r = Tool("load '" + dir + "' '" + cat + "'");
  ASSERT_EQ(r.rc, 0) << r.err;
  struct Case {
    const char* text;
    int line;  // of the refused record
  } cases[] = {
      {u8"@SZEMELY s1\nNEV Próba#Egy\n\n@PELDANY p1\nLELTARI LT-1\nGYUJTEMENY általános\n", 4},
      {u8"@PELDANY p2\nLELTARI LT-2\nGYUJTEMENY általános\n\n@PELDANY p3\nLELTARI LT-2\n"
       u8"GYUJTEMENY általános\n",
       5},
  };
  // The records as listed (the identity record's line left out: each open starts a new age).
  auto records = [&] {
    std::string l = Tool("list '" + dir + "'").out;
    size_t at = l.find("identity ");
    if (at != std::string::npos) l.erase(at, l.find('\n', at) - at);
    return l;
  };
  auto items = [&] {
    std::string out;
    CheckJournal(dir + "/ment/qj000001.qnf", "--closed --items", &out);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string recordsBefore = records(), itemsBefore = items();
    WriteAll(cat, c.text, strlen(c.text));
    r = Tool("load '" + dir + "' '" + cat + "'");
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(records(), recordsBefore);
    EXPECT_EQ(items(), itemsBefore);
    EXPECT_EQ(r.err.rfind(cat + ":" + std::to_string(c.line) + ": record ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("unique"), std::string::npos) << r.err;
    CheckSound();
    ToolRun o = Tool("open '" + dir + "'");
    EXPECT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("open err=0 "), std::string::npos) << o.out;
  }
}

TEST_F(SampleDbTest, AHeldDatabaseLocksOutASecondWriterAndStaysReadable) {
  Create();
  Child holder;
  holder.Start({"open", dir, "--hold", "60"});
  ASSERT_TRUE(holder.WaitFor("held\n")) << holder.seen;
  EXPECT_NE(holder.seen.find("open err=0 step=0x0 done=0xabff\n"), std::string::npos) << holder.seen;
  std::vector<std::vector<uint8_t>> before = Snapshot();
  ToolRun second = Tool("open '" + dir + "'");
  EXPECT_EQ(second.rc, 3);
  EXPECT_EQ(second.out.rfind("open err=14 ", 0), 0u) << second.out;
  EXPECT_EQ(Snapshot(), before);
  ToolRun l = Tool("list '" + dir + "'");
  EXPECT_EQ(l.rc, 0) << l.err;
  EXPECT_NE(l.out.find("state=0x0101"), std::string::npos);
  kill(holder.pid, SIGTERM);
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_NE(holder.seen.find("close err=0 closeerror=0x0\n"), std::string::npos) << holder.seen;
  CheckSound();
  // A second period in the journal, opened and closed by a plain open.
  ToolRun again = Tool("open '" + dir + "'");
  EXPECT_EQ(again.rc, 0);
  CheckSound();
}

// A database that a running program holds carries the open mark too, as one a crash left: the
// repair (and the pre-start script that runs it) must tell it apart, say that it is in use, end
// 3 and change nothing. A directory that is no database is named with what is wrong with it.
TEST_F(SampleDbTest, RepairOfAHeldDatabaseSaysItIsInUseAndChangesNothing) {
  Create();
  Child holder;
  holder.Start({"open", dir, "--hold", "60"});
  ASSERT_TRUE(holder.WaitFor("held\n")) << holder.seen;
  std::vector<std::vector<uint8_t>> before = Snapshot();
  ToolRun r = Tool("repair '" + dir + "'");
  EXPECT_EQ(r.rc, 3) << r.out;
  EXPECT_NE(r.out.find("the database is in use"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << r.out;
  EXPECT_EQ(Snapshot(), before);
  std::string o = scratch + "/prestart";
  std::string cmd = "LANG=C.UTF-8 bash '" + std::string(VK_SOURCE_DIR) +
                    "/scripts/prestart.sh' --sampledb " + kTool + " '" + dir + "' >'" + o +
                    "' 2>'" + o + ".err'";
  int st = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
  EXPECT_NE(Slurp(o).find("the database is in use"), std::string::npos) << Slurp(o);
  EXPECT_NE(Slurp(o + ".err").find("could not open"), std::string::npos) << Slurp(o + ".err");
  EXPECT_EQ(Snapshot(), before);
  kill(holder.pid, SIGTERM);
  EXPECT_EQ(holder.Wait(), 0);
  CheckSound();

  ToolRun missing = Tool("repair '" + scratch + "/nothing'");
  EXPECT_EQ(missing.rc, 3);
  EXPECT_NE(missing.out.find(scratch + "/nothing does not exist"), std::string::npos)
      << missing.out;
  ToolRun file = Tool("repair '" + pwfile + "'");
  EXPECT_EQ(file.rc, 3);
  EXPECT_NE(file.out.find(pwfile + " is not a directory"), std::string::npos) << file.out;
  ToolRun open = Tool("open '" + scratch + "/nothing'");
  EXPECT_EQ(open.rc, 3);
  EXPECT_NE(open.err.find(scratch + "/nothing does not exist"), std::string::npos) << open.err;
}

// A run killed while it holds the database leaves its data sets open: the repair says so in those
// words, and keeps "damaged" for what the check finds against the format's rules.
TEST_F(SampleDbTest, RepairNamesADataSetLeftOpenApartFromDamage) {
  struct Case {
    const char* what;
    bool damage;  // a reserved byte of qvkat's header set as well
  } cases[] = {{"killed holder", false}, {"killed holder and a damaged header", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir);
    Create();
    Child holder;
    holder.Start({"open", dir, "--hold", "60"});
    ASSERT_TRUE(holder.WaitFor("held\n")) << holder.seen;
    kill(holder.pid, SIGKILL);
    holder.Wait();
    if (c.damage) {
      std::vector<uint8_t> b = ReadAll(dir + "/qvkat.dbf");
      ASSERT_GT(b.size(), 200u);
      b[200] = 0x5a;
      WriteAll(dir + "/qvkat.dbf", b.data(), b.size());
    }
    ToolRun r = Tool("repair '" + dir + "'");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("data set qvsys was left open (change bits 0x"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(") by a run that did not end cleanly: no damage found, its bookkeeping is "
                         "rebuilt\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("qvsys is damaged"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("damaged: left open"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("data set qvkat is damaged: byte 200 of the header (reserved) is not zero"
                         "\n") != std::string::npos,
              c.damage)
        << r.out;
    EXPECT_NE(r.out.find("the database is whole; the open mark is cleared"), std::string::npos)
        << r.out;
    CheckSound();
  }
}

// After a killed writer: the next open refuses the database, or accepts it and it is sound.
void ExpectRefusedOrSound(SampleDbTest* t, const std::string& dir, std::map<std::string, int>* seen) {
  // Without the state check, on a copy: the journal tells the crash (or the database is whole).
  std::string copy = dir + ".copy";
  std::system(("rm -rf '" + copy + "' && cp -a '" + dir + "' '" + copy + "'").c_str());
  ToolRun raw = Tool("open '" + copy + "' --mode 2bbf");
  bool raw_refused = raw.out.rfind("open err=2011 step=0x8 ", 0) == 0;
  EXPECT_TRUE(raw.rc == 0 || raw_refused) << raw.out;
  std::system(("rm -rf '" + copy + "'").c_str());
  ToolRun r = Tool("open '" + dir + "'");
  if (r.rc == 0) {
    (*seen)["accepted"]++;
    CheckDataSets(dir);
    CheckJournal(dir + "/ment/qj000001.qnf", "--closed");
    EXPECT_FALSE(raw_refused);
    return;
  }
  bool marked = r.out.rfind("open err=110 step=0x40 ", 0) == 0;
  bool journal = r.out.rfind("open err=2011 step=0x8 ", 0) == 0;
  EXPECT_TRUE(marked || journal) << r.out;
  (*seen)[marked ? "refused by the mark" : "refused by the journal"]++;
  (void)t;
}

int KillRuns(int dflt) {
  const char* env = getenv("VK_KILL_RUNS");
  return env ? atoi(env) : dflt;
}

void SleepUs(unsigned us) {
  timespec ts = {time_t(us / 1000000), long(us % 1000000) * 1000L};
  nanosleep(&ts, nullptr);
}

unsigned NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return unsigned(ts.tv_sec * 1000000 + ts.tv_nsec / 1000);
}

// Microseconds one whole run of the tool takes here (the range of the kill moments).
unsigned Duration(const std::vector<std::string>& args) {
  Child c;
  unsigned t0 = NowUs();
  c.Start(args);
  c.Wait();
  return NowUs() - t0 + 1;
}

TEST_F(SampleDbTest, AKilledCreateLeavesNoDatabase) {
  std::mt19937 rng(16001);
  unsigned whole = Duration({"create", dir, "--password-file", pwfile});
  for (int run = 0, n = KillRuns(8); run < n; run++) {
    RemoveTree(dir);
    Child c;
    c.Start({"create", dir, "--password-file", pwfile});
    SleepUs(rng() % whole);
    kill(c.pid, SIGKILL);
    c.Wait();
    // Either nothing is at DIR, or the whole database (the kill came after the rename).
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) continue;
    SCOPED_TRACE(run);
    CheckSound();
    ToolRun l = Tool("list '" + dir + "'");
    EXPECT_EQ(l.rc, 0);
    EXPECT_NE(l.out.find("record ad3 DOLG DOLGOZO\n"), std::string::npos) << l.out;
  }
}

TEST_F(SampleDbTest, AKilledLoadOrChurnIsNeverSilentlyWrong) {
  std::mt19937 rng(16002);
  std::map<std::string, int> seen;
  Create();
  unsigned whole = Duration({"load", dir, kCatalogue});
  for (int run = 0, n = KillRuns(8); run < n; run++) {
    SCOPED_TRACE(run);
    RemoveTree(dir);
    Create();
    Child c;
    bool churn = run % 2 == 1;
    if (churn) {
      c.Start({"churn", dir, "--seconds", "20", "--seed", std::to_string(run)});
      ASSERT_TRUE(c.WaitFor("marked\n")) << c.seen;
      SleepUs(rng() % 800000);
    } else {
      c.Start({"load", dir, kCatalogue});
      SleepUs(rng() % whole);
    }
    kill(c.pid, SIGKILL);
    c.Wait();
    ExpectRefusedOrSound(this, dir, &seen);
  }
  for (auto& kv : seen) std::printf("killed writers %s: %d\n", kv.first.c_str(), kv.second);
}

}  // namespace

// Every index file is stamped with its database at creation, and the open checks the stamps: an
// index set or posting file copied from another database is refused (111, the version step),
// while the database's own files open.
TEST_F(SampleDbTest, AnIndexFileOfAnotherDatabaseIsRefused) {
  Create();
  const std::string other = scratch + "/other";
  ToolRun r = Tool("create '" + other + "' --password-file '" + pwfile + "'");
  ASSERT_EQ(r.rc, 0) << r.err;
  std::vector<std::string> index;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && (n.substr(n.size() - 4) == ".ndx" || n.substr(n.size() - 4) == ".pos"))
        index.push_back(n);
    }
    closedir(d);
  }
  ASSERT_FALSE(index.empty());
  for (const std::string& n : index) {
    std::vector<uint8_t> b = ReadAll(dir + "/" + n);
    ASSERT_GE(b.size(), 160u) << n;
    EXPECT_NE(std::vector<uint8_t>(b.begin() + 128, b.begin() + 160), std::vector<uint8_t>(32, 0))
        << n << " carries its database's stamp";
  }
  ToolRun ok = Tool("open '" + dir + "'");
  EXPECT_EQ(ok.rc, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("open err=0 "), std::string::npos) << ok.out;
  for (const std::string& n : index) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> mine = ReadAll(dir + "/" + n);
    const std::vector<uint8_t> theirs = ReadAll(other + "/" + n);
    WriteAll(dir + "/" + n, theirs.data(), theirs.size());
    ToolRun o = Tool("open '" + dir + "'");
    EXPECT_NE(o.rc, 0);
    EXPECT_NE(o.out.find("open err=111 step=0x180"), std::string::npos) << o.out;
    WriteAll(dir + "/" + n, mine.data(), mine.size());
  }
  ToolRun again = Tool("open '" + dir + "'");
  EXPECT_NE(again.out.find("open err=0 "), std::string::npos) << again.out;
}

// Index sets that disagree with the stored records, both ways: the indexes of a later state over
// the records of an earlier one (entries for records that are not there, as a server's logged-in
// users index left behind by a stop that could not clear it), and the reverse (entries missing).
// The repair rebuilds them from the records and says the database is whole; a second repair finds
// them in agreement.
TEST_F(SampleDbTest, RepairRebuildsIndexesThatDisagreeWithTheRecords) {
  struct Case {
    const char* what;
    bool indexes_of_later;  // the loaded state's indexes over the fresh state's records
    const char* finding;
  } cases[] = {
      {"extra entries", true, "0 entries missing, "},
      {"missing entries", false, " 0 extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir);
    Create();
    const std::string fresh = scratch + "/fresh";
    RemoveTree(fresh);
    ASSERT_EQ(std::system(("cp -a '" + dir + "' '" + fresh + "'").c_str()), 0);
    ToolRun l = Tool("load '" + dir + "' '" + kCatalogue + "'");
    ASSERT_EQ(l.rc, 0) << l.err;
    const std::string records = c.indexes_of_later ? fresh : dir;
    const std::string indexes = c.indexes_of_later ? dir : fresh;
    for (const char* n : {"qvsysx.ndx", "qvsysx.pos", "qvkatx.ndx", "qvkatx.pos"}) {
      // The other state's entries under this database's own stamp (bytes 128-159 of the header).
      std::vector<uint8_t> b = ReadAll(indexes + "/" + n);
      const std::vector<uint8_t> own = ReadAll(records + "/" + n);
      ASSERT_GE(b.size(), 160u);
      ASSERT_GE(own.size(), 160u);
      std::copy(own.begin() + 128, own.begin() + 160, b.begin() + 128);
      WriteAll(records + "/" + n, b.data(), b.size());
    }
    ToolRun r = Tool("repair '" + records + "'");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("the indexes disagree with the stored records"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.finding), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("index sets made anew from"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the database is whole"), std::string::npos) << r.out;
    ToolRun again = Tool("repair '" + records + "'");
    EXPECT_EQ(again.rc, 0) << again.out;
    EXPECT_NE(again.out.find("indexes agree with the stored records"), std::string::npos) << again.out;
    RemoveTree(fresh);
  }
}

// A hit-set file whose super header was lost (as a kill could leave it) is set aside, never
// overwritten, and an empty one made: the repair says so and still finds the database whole; the
// index checker accepts the new file and a second repair finds it whole.
TEST_F(SampleDbTest, RepairSetsADamagedHitSetFileAside) {
  Create();
  std::vector<uint8_t> b = ReadAll(dir + "/qvth.qth");
  ASSERT_GE(b.size(), 1024u);
  std::fill(b.begin() + 263, b.begin() + 288, uint8_t(0));
  WriteAll(dir + "/qvth.qth", b.data(), b.size());
  ToolRun r = Tool("repair '" + dir + "'");
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("hit-set file set aside as " + dir + "/qvth.qth.bad1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the database is whole"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(dir + "/qvth.qth.bad1"), b);
  int st = -1;
  std::string check = RunCommand("python3 " + std::string(VK_SOURCE_DIR) + "/tools/check/ndxcheck.py '" + dir +
                                     "/qvth.qth' 2>&1",
                                 &st);
  EXPECT_EQ(st, 0) << check;
  ToolRun again = Tool("repair '" + dir + "'");
  EXPECT_EQ(again.rc, 0) << again.out;
  EXPECT_NE(again.out.find("hit-set file whole"), std::string::npos) << again.out;
}

namespace {

// Record number -> the bytes of its block (head to end tag) in a data set's bytes, from the
// entries (the format's layout, read here without the engine).
std::map<uint32_t, std::pair<uint32_t, uint32_t>> Blocks(const std::vector<uint8_t>& b) {
  auto u32 = [&](size_t p) { return uint32_t(b[p]) | uint32_t(b[p + 1]) << 8 | uint32_t(b[p + 2]) << 16 | uint32_t(b[p + 3]) << 24; };
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> m;
  uint32_t n = u32(748);
  for (uint32_t i = 1; i < n; i++) {
    size_t e = 770 + 9 * size_t(i);
    uint16_t size = uint16_t(b[e + 3] | b[e + 4] << 8);
    uint32_t pos = u32(e + 5);
    if (b[e] == 0xFF || !size) continue;
    uint16_t room = uint16_t(b[pos + 4] | b[pos + 5] << 8);
    m[i] = {pos, pos + 14 + room + 3};
  }
  return m;
}

}  // namespace

// Damage that is not a kill, each on a copy of a loaded database: index files emptied, lost or with
// a flipped byte, a lost journal, a flipped byte in a data set's hole table, a data set cut short
// (in the middle, inside its last record), a range of it zeroed, a record's end tag zeroed. The
// repair brings every one back: index sets and journal made anew, a damaged data set written anew
// from its surviving records, each lost record named; then every record whose block bytes were
// untouched is stored with its bytes, the checkers of the project (check_dbf.py, ndxtool check,
// ndxcheck.py) accept every file, a second repair finds the database whole, and it opens.
TEST_F(SampleDbTest, RepairBringsBackADatabaseWhoseRecordsSurvive) {
  Create();
  ASSERT_EQ(Tool("load '" + dir + "' '" + kCatalogue + "'").rc, 0);
  const std::string base = scratch + "/base";
  ASSERT_EQ(std::system(("cp -a '" + dir + "' '" + base + "'").c_str()), 0);
  const std::vector<uint8_t> kat = ReadAll(base + "/qvkat.dbf");
  const auto blocks = Blocks(kat);
  ASSERT_GT(blocks.size(), 100u);
  const auto stored = Stored(base + "/qvkat.dbf");
  uint32_t mid = blocks.at(blocks.size() / 2).first + 20;  // inside a record in the middle
  uint32_t last_end = 0, last_pos = 0;
  for (auto& [r, be] : blocks)
    if (be.second > last_end) last_end = be.second, last_pos = be.first;
  // A record block from a quarter in whose room 4096 can be set and still end inside the file.
  std::pair<uint32_t, uint32_t> roomy = {0, 0};
  for (auto it = std::next(blocks.begin(), long(blocks.size() / 4)); it != blocks.end() && !roomy.first; ++it)
    if (!(kat[it->second.first + 5] & 0x10) && it->second.second + 4096 + 3 < kat.size()) roomy = it->second;
  ASSERT_NE(roomy.first, 0u);
  // A record block from half-way in followed by two record blocks: its room in its head can be set
  // to lead exactly to the second of them, passing over the first.
  std::map<uint32_t, uint32_t> block_end;  // block position -> end (its end tag included)
  for (auto& [r, be] : blocks) block_end[be.first] = be.second;
  std::pair<uint32_t, uint32_t> leap = {0, 0};  // the block's position, the room that leaps
  for (auto it = block_end.lower_bound(block_end.rbegin()->first / 2);
       it != block_end.end() && !leap.first; ++it) {
    auto second = block_end.find(it->second - 3);
    if (second == block_end.end()) continue;
    auto third = block_end.find(second->second - 3);
    if (third != block_end.end()) leap = {it->first, third->first - it->first - 14};
  }
  ASSERT_NE(leap.first, 0u);
  // The first catalogue record (a person the next record names as its author: its keys there are
  // this record's name, found through the reference).
  uint32_t named = 0;
  for (auto& [k, hex] : stored)
    if (hex.find("313832333b31383439") != std::string::npos) {  // its years, "1823;1849"
      uint32_t r = uint32_t(std::stoul(k.substr(0, k.find('.'))));
      if (!named || r < named) named = r;
    }
  ASSERT_TRUE(blocks.count(named));
  const std::string fresh = scratch + "/fresh.txt";  // records the database takes afterwards
  {
    std::ofstream f(fresh);
    for (int i = 0; i < 5; i++) f << "@SZEMELY n" << i << "\nNEV Uj#Szemely " << i << "\n\n";
  }
  // A record three quarters in, for damage to one field of its block's head or of its entry.
  const uint32_t one = std::next(blocks.begin(), long(blocks.size() * 3 / 4))->first;
  const uint32_t head = blocks.at(one).first, one_entry = 770 + 9 * one;
  ASSERT_GE(kat[head + 12], 3);  // a stored size that can be lowered within the room
  // The bytes at off in qvkat.dbf xor x.
  auto flip = [](uint32_t off, uint8_t x) {
    return [off, x](const std::string& d) {
      std::vector<uint8_t> b = ReadAll(d + "/qvkat.dbf");
      b[off] ^= x;
      WriteAll(d + "/qvkat.dbf", b.data(), b.size());
    };
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    uint32_t from, to;  // bytes of qvkat.dbf touched (to = 0: none)
    const char* finding;
    int rc;
    bool back = false;  // the touched record must be stored with its bytes all the same
  } cases[] = {
      {"empty qvkatx.ndx", [](const std::string& d) { WriteAll(d + "/qvkatx.ndx", "", 0); }, 0, 0,
       "index sets made anew", 0},
      {"qvkatx.pos deleted", [](const std::string& d) { unlink((d + "/qvkatx.pos").c_str()); }, 0, 0,
       "index sets made anew", 0},
      {"byte flipped at 1028 of qvkatx.ndx",
       [](const std::string& d) {
         std::vector<uint8_t> b = ReadAll(d + "/qvkatx.ndx");
         b[1028] ^= 0xFF;
         WriteAll(d + "/qvkatx.ndx", b.data(), b.size());
       }, 0, 0, "index sets made anew", 0},
      {"journal deleted", [](const std::string& d) { unlink((d + "/ment/qj000001.qnf").c_str()); }, 0, 0,
       "journal qj000002 started", 0},
      {"byte flipped in the hole table",
       [](const std::string& d) {
         std::vector<uint8_t> b = ReadAll(d + "/qvkat.dbf");
         b[330] ^= 0x5A;
         WriteAll(d + "/qvkat.dbf", b.data(), b.size());
       }, 330, 331, "data set qvkat written anew: ", 0},
      {"cut in the middle",
       [mid](const std::string& d) { ASSERT_EQ(truncate((d + "/qvkat.dbf").c_str(), mid), 0); }, mid,
       0xFFFFFFFF, "records were lost", 1},
      {"cut inside the last record",
       [last_pos](const std::string& d) { ASSERT_EQ(truncate((d + "/qvkat.dbf").c_str(), last_pos + 16), 0); },
       last_pos + 16, 0xFFFFFFFF, "records were lost", 1},
      {"3000 bytes zeroed in the middle",
       [mid](const std::string& d) {
         std::vector<uint8_t> b = ReadAll(d + "/qvkat.dbf");
         std::fill(b.begin() + mid, b.begin() + mid + 3000, uint8_t(0));
         WriteAll(d + "/qvkat.dbf", b.data(), b.size());
       }, mid, mid + 3000, "records were lost", 1},
      {"a record's end tag zeroed",
       [mid, &blocks](const std::string& d) {
         std::vector<uint8_t> b = ReadAll(d + "/qvkat.dbf");
         uint32_t tag = blocks.at(3).second - 3;
         std::fill(b.begin() + tag, b.begin() + tag + 3, uint8_t(0));
         WriteAll(d + "/qvkat.dbf", b.data(), b.size());
       }, 0, 0, "its end tag was torn", 0},
      // The damaged room leads to a block as well: the walk must not pass over the one between.
      {"a record's room in its head leading to the block after the next",
       [leap](const std::string& d) {
         std::vector<uint8_t> b = ReadAll(d + "/qvkat.dbf");
         b[leap.first + 4] = uint8_t(leap.second);
         b[leap.first + 5] = uint8_t(leap.second >> 8);
         WriteAll(d + "/qvkat.dbf", b.data(), b.size());
       }, leap.first + 4, leap.first + 6, "the room in its head was damaged", 0, true},
      {"4096 added to a record's room in its head",
       [roomy](const std::string& d) {
         std::vector<uint8_t> b = ReadAll(d + "/qvkat.dbf");
         b[roomy.first + 5] ^= 0x10;
         WriteAll(d + "/qvkat.dbf", b.data(), b.size());
       }, roomy.first + 5, roomy.first + 6, "the room in its head was damaged", 0},
      // Its unique number is not known: a new record there must not get the lost one's reference
      // (the record that names it would take the new record's name as its key).
      {"a named record's entry and block zeroed",
       [named, &blocks](const std::string& d) {
         std::vector<uint8_t> b = ReadAll(d + "/qvkat.dbf");
         std::fill(b.begin() + 770 + 9 * named, b.begin() + 770 + 9 * named + 9, uint8_t(0));
         std::fill(b.begin() + blocks.at(named).first, b.begin() + blocks.at(named).second, uint8_t(0));
         WriteAll(d + "/qvkat.dbf", b.data(), b.size());
       }, blocks.at(named).first, blocks.at(named).second, "records were lost", 1},
      // One field of a block's head damaged. The entry that names the block's position vouches for
      // the record number, and for a data file or size that cannot be; a unique number, or a size
      // within the room, that differs from the entry may be either one's damage: the record is
      // reported. A damaged number never grows the record table.
      {"a record number's high byte in its head", flip(head + 8, 0x22), head + 8, head + 9,
       "the record number in its head was damaged", 0, true},
      {"a record number's low byte in its head", flip(head + 6, 0x01), head + 6, head + 7,
       "the record number in its head was damaged", 0, true},
      {"a unique number in its head", flip(head + 10, 0x04), head + 10, head + 11,
       "the head of its block disagrees with its entry", 1},
      {"a stored size past the room in its head", flip(head + 13, 0x40), head + 13, head + 14,
       "the stored size in its head was damaged", 0, true},
      {"a stored size within the room in its head", flip(head + 12, uint8_t(kat[head + 12] ^ (kat[head + 12] - 1))),
       head + 12, head + 13, "lost (", 1},
      {"a data file in its head", flip(head + 9, 0x80), head + 9, head + 10,
       "the data file in its head was damaged", 0, true},
      // An entry damaged (its damage counted here as its block's): with its position damaged, the
      // block it agrees with in every other field is its record.
      {"an entry's position", flip(one_entry + 7, 0x01), head, head + 1, "written anew: ", 0, true},
      {"an entry's unique number", flip(one_entry + 1, 0x04), head, head + 1,
       "the head of its block disagrees with its entry", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir);
    ASSERT_EQ(std::system(("cp -a '" + base + "' '" + dir + "'").c_str()), 0);
    c.damage(dir);
    ToolRun r = Tool("repair '" + dir + "'");
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    EXPECT_NE(r.out.find(c.finding), std::string::npos) << r.out;
    // Every record whose block was untouched is there with its bytes; the others are named.
    const auto now = Stored(dir + "/qvkat.dbf");
    EXPECT_LE(ReadAll(dir + "/qvkat.dbf").size(), kat.size() + 1024);
    for (auto& [r2, be] : blocks) {
      std::string key;
      for (auto& [k, v] : stored)
        if (k.rfind(std::to_string(r2) + ".", 0) == 0) key = k;
      ASSERT_FALSE(key.empty());
      bool touched = c.to && be.first < c.to && c.from < be.second;
      if (!touched || c.back) {
        EXPECT_EQ(now.count(key) ? now.at(key) : "missing", stored.at(key)) << "record " << key;
      } else if (!now.count(key)) {
        EXPECT_NE(r.out.find("lost ("), std::string::npos) << key;
      }
    }
    int st = -1;
    std::string chk = RunCommand("python3 " + std::string(VK_SOURCE_DIR) + "/tests/fab_var/check_dbf.py --each '" +
                                     dir + "/qvkat.dbf' '" + dir + "/qvsys.dbf' 2>&1", &st);
    EXPECT_EQ(st, 0) << chk;
    chk = RunCommand("cd '" + dir + "' && python3 " + std::string(VK_SOURCE_DIR) +
                         "/tools/check/ndxcheck.py qvkatx.ndx qvsysx.ndx qvth.qth 2>&1", &st);
    EXPECT_EQ(st, 0) << chk;
    for (const char* f : {"qvkatx.ndx", "qvsysx.ndx", "qvth.qth"}) {
      chk = RunCommand(std::string(VK_BINARY_DIR) + "/ndxtool check '" + dir + "/" + f + "' 2>&1", &st);
      EXPECT_EQ(st, 0) << f << chk;
    }
    // New records (in the entries the repair freed first) come with every index entry they make.
    ToolRun l = Tool("load '" + dir + "' '" + fresh + "'");
    EXPECT_EQ(l.rc, 0) << l.out << l.err;
    ToolRun again = Tool("repair '" + dir + "'");
    EXPECT_EQ(again.rc, 0) << again.out;
    EXPECT_NE(again.out.find("indexes agree with the stored records"), std::string::npos) << again.out;
    ToolRun o = Tool("open '" + dir + "'");
    EXPECT_NE(o.out.find("open err=0 "), std::string::npos) << o.out;
  }
  RemoveTree(base);
}

namespace {

// Every file under dir (subfolders too) with its bytes, by its path below dir.
std::map<std::string, std::vector<uint8_t>> TreeBytes(const std::string& dir, const std::string& under = "") {
  std::map<std::string, std::vector<uint8_t>> m;
  DIR* d = opendir((dir + "/" + under).c_str());
  if (!d) return m;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name, rel = under.empty() ? n : under + "/" + n;
    struct stat st;
    if (n == "." || n == ".." || lstat((dir + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto sub = TreeBytes(dir, rel);
      m.insert(sub.begin(), sub.end());
    } else {
      m[rel] = ReadAll(dir + "/" + rel);
    }
  }
  closedir(d);
  return m;
}

// The identity record's bytes (110) in a data set's bytes, through entry 0; empty when entry 0
// names no block.
std::vector<uint8_t> IdentityRecord(const std::vector<uint8_t>& b) {
  if (b.size() < 779) return {};
  auto u32 = [&](size_t p) { return uint32_t(b[p]) | uint32_t(b[p + 1]) << 8 | uint32_t(b[p + 2]) << 16 | uint32_t(b[p + 3]) << 24; };
  uint16_t size = uint16_t(b[773] | b[774] << 8);
  uint32_t pos = u32(775);
  if (!size || pos + 14 + size > b.size()) return {};
  return std::vector<uint8_t>(b.begin() + pos + 14, b.begin() + pos + 14 + size);
}

}  // namespace

// Damage to the identity data set that loses the identity record (its block zeroed, its bytes
// naming no database, the data set cut after its tables or emptied) or its stamp: the repair
// writes the record anew from the other files' stamps and the journal (the database's identity,
// its age and its current journal come back as they were, byte for byte), names it lost, and the
// database opens, takes records and passes every checker. A data set of another database is
// refused, not adopted; the identity record itself, with its entry's unique number damaged, is
// kept.
TEST_F(SampleDbTest, RepairWritesTheIdentityRecordAnewFromWhatSurvives) {
  Create();
  ASSERT_EQ(Tool("load '" + dir + "' '" + kCatalogue + "'").rc, 0);
  const std::string base = scratch + "/base", other = scratch + "/other";
  ASSERT_EQ(std::system(("cp -a '" + dir + "' '" + base + "'").c_str()), 0);
  ASSERT_EQ(Tool("create '" + other + "' --password-file '" + pwfile + "'").rc, 0);
  const std::string fresh = scratch + "/fresh.txt";  // records the database takes afterwards
  {
    std::ofstream f(fresh);
    for (int i = 0; i < 10; i++) f << "@SZEMELY n" << i << "\nNEV Uj#Szemely " << i << "\n\n";
  }
  const std::vector<uint8_t> sys = ReadAll(base + "/qvsys.dbf");
  const std::vector<uint8_t> id = IdentityRecord(sys);
  ASSERT_EQ(id.size(), 110u);
  const uint32_t pos = uint32_t(sys[775] | sys[776] << 8 | sys[777] << 16 | uint32_t(sys[778]) << 24);
  auto rewrite = [](const std::string& f, const std::function<void(std::vector<uint8_t>&)>& fn) {
    std::vector<uint8_t> b = ReadAll(f);
    fn(b);
    WriteAll(f, b.data(), b.size());
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    int rc;
    const char* finding;
    bool rebuilt;  // the identity record written anew (else kept as it was)
  } cases[] = {
      {"the identity record's block zeroed",
       [&](const std::string& d) { rewrite(d + "/qvsys.dbf", [&](auto& b) { std::fill(b.begin() + pos + 3, b.begin() + pos + 124, 0); }); },
       1, " lost (110 bytes at ", true},
      {"its bytes name no database (type and identity zeroed)",
       [&](const std::string& d) { rewrite(d + "/qvsys.dbf", [&](auto& b) { std::fill(b.begin() + pos + 14, b.begin() + pos + 24, 0); }); },
       1, " lost (the identity record: it names no database)", true},
      {"the data set cut after its tables",
       [](const std::string& d) { ASSERT_EQ(truncate((d + "/qvsys.dbf").c_str(), 1673), 0); }, 1,
       "records were lost", true},
      {"the data set emptied", [](const std::string& d) { WriteAll(d + "/qvsys.dbf", "", 0); }, 1, "records were lost",
       true},
      {"the identity record lost and the journal deleted",
       [&](const std::string& d) {
         rewrite(d + "/qvsys.dbf", [&](auto& b) { std::fill(b.begin() + pos + 3, b.begin() + pos + 124, 0); });
         unlink((d + "/ment/qj000001.qnf").c_str());
       },
       1, "journal qj000001 started", true},
      {"the stamp's identity flipped",
       [&](const std::string& d) { rewrite(d + "/qvsys.dbf", [](auto& b) { b[130] ^= 0x40; }); }, 0,
       "data set qvsys: its version stamp was damaged; stamped anew", false},
      {"entry 0's unique number flipped",
       [&](const std::string& d) { rewrite(d + "/qvsys.dbf", [](auto& b) { b[771] ^= 0x10; }); }, 0,
       "data set qvsys written anew", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir);
    ASSERT_EQ(std::system(("cp -a '" + base + "' '" + dir + "'").c_str()), 0);
    c.damage(dir);
    ToolRun r = Tool("repair '" + dir + "'");
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    EXPECT_NE(r.out.find(c.finding), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("identity record is written anew") != std::string::npos, c.rebuilt) << r.out;
    if (c.rebuilt) {
      EXPECT_NE(r.out.find("fields no other file keeps start empty"), std::string::npos) << r.out;
    }
    // The identity, the age and the journal as they were (the journal a new one when it was lost);
    // the open mark cleared.
    std::vector<uint8_t> now = IdentityRecord(ReadAll(dir + "/qvsys.dbf"));
    ASSERT_EQ(now.size(), 110u) << r.out;
    EXPECT_TRUE(std::equal(id.begin(), id.begin() + 10, now.begin())) << "type and identity";
    EXPECT_TRUE(std::equal(id.begin() + 26, id.begin() + 34, now.begin() + 26)) << "age";
    if (std::string(c.what).find("journal") == std::string::npos) {
      EXPECT_TRUE(std::equal(id.begin() + 10, id.begin() + 18, now.begin() + 10) &&
                  std::equal(id.begin() + 58, id.begin() + 62, now.begin() + 58))
          << "current journal";
    }
    EXPECT_EQ(now[74] | now[75] << 8, 0) << "state";
    int st = -1;
    std::string chk = RunCommand("python3 " + std::string(VK_SOURCE_DIR) + "/tests/fab_var/check_dbf.py --each '" +
                                     dir + "/qvkat.dbf' '" + dir + "/qvsys.dbf' 2>&1", &st);
    EXPECT_EQ(st, 0) << chk;
    chk = RunCommand("cd '" + dir + "' && python3 " + std::string(VK_SOURCE_DIR) +
                         "/tools/check/ndxcheck.py qvkatx.ndx qvsysx.ndx qvth.qth 2>&1", &st);
    EXPECT_EQ(st, 0) << chk;
    ToolRun again = Tool("repair '" + dir + "'");
    EXPECT_EQ(again.rc, 0) << again.out;
    EXPECT_NE(again.out.find("indexes agree with the stored records"), std::string::npos) << again.out;
    EXPECT_NE(Tool("open '" + dir + "'").out.find("open err=0 "), std::string::npos);
    EXPECT_EQ(Tool("load '" + dir + "' '" + fresh + "'").rc, 0);
  }
  // A data set of another database: refused before anything changes. Every file of the directory
  // (the journal folder too) stays as it was, no journal is started, its identity record is not
  // rewritten; once the database's own file is back, the repair finds it whole.
  for (const char* name : {"qvsys", "qvkat"}) {
    SCOPED_TRACE(name);
    RemoveTree(dir);
    ASSERT_EQ(std::system(("cp -a '" + base + "' '" + dir + "'").c_str()), 0);
    const std::string file = dir + "/" + name + ".dbf";
    const std::vector<uint8_t> mine = ReadAll(file), theirs = ReadAll(other + "/" + name + ".dbf");
    WriteAll(file, theirs.data(), theirs.size());
    const auto before = TreeBytes(dir);
    ASSERT_GT(before.size(), 8u);
    ToolRun r = Tool("repair '" + dir + "'");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find(std::string("data set ") + name + " belongs to another database"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("the repair stopped here; nothing was changed"), std::string::npos) << r.out;
    const auto after = TreeBytes(dir);
    EXPECT_EQ(after.size(), before.size()) << r.out;
    for (auto& [f, b] : before) EXPECT_TRUE(after.count(f) && after.at(f) == b) << f << " changed";
    for (auto& [f, b] : after) EXPECT_TRUE(before.count(f)) << f << " made";
    WriteAll(file, mine.data(), mine.size());
    ToolRun again = Tool("repair '" + dir + "'");
    EXPECT_EQ(again.rc, 0) << again.out;
    EXPECT_NE(again.out.find("the database is whole"), std::string::npos) << again.out;
  }
  RemoveTree(base);
  RemoveTree(other);
}

// A hit-set file of another database holding a kept hit set: the open refuses it as it refuses
// another database's index file (111 at the stamp check), so its sets are never served as this
// catalogue's nor stamped with this database's identity; the repair sets it aside under a name that
// says so, reports its saved sets lost and makes an empty one; then the database opens.
TEST_F(SampleDbTest, AHitSetFileOfAnotherDatabaseIsRefusedAndSetAside) {
  Create();
  const std::string other = scratch + "/other";
  ASSERT_EQ(Tool("create '" + other + "' --password-file '" + pwfile + "'").rc, 0);
  int st = -1;
  std::string out = RunCommand("printf 'new 0x0 0\\nkeep 1152\\n' | " + std::string(VK_BINARY_DIR) +
                                   "/thtool run '" + other + "' - 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_NE(out.find("keep 1"), std::string::npos) << out;
  const std::vector<uint8_t> theirs = ReadAll(other + "/qvth.qth");
  WriteAll(dir + "/qvth.qth", theirs.data(), theirs.size());
  ToolRun o = Tool("open '" + dir + "'");
  EXPECT_NE(o.out.find("open err=111 step=0x180"), std::string::npos) << o.out;
  EXPECT_EQ(ReadAll(dir + "/qvth.qth"), theirs) << "not stamped with this database's identity";
  ToolRun r = Tool("repair '" + dir + "'");
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("hit-set file set aside as " + dir + "/qvth.qth.foreign1 (it belongs to another database; "
                       "its hit sets, saved ones among them, are lost)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadAll(dir + "/qvth.qth.foreign1"), theirs);
  ToolRun again = Tool("open '" + dir + "'");
  EXPECT_NE(again.out.find("open err=0 "), std::string::npos) << again.out;
  RemoveTree(other);
}
