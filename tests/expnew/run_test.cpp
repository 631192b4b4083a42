// The importer program end to end: a fresh sample database made by `sampledb create`, a run
// directory with the program and the description module, the log and pid directories of the
// process contract; results read back with `sampledb list`.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "impfix.h"
#include "runfix.h"
#include "qvunicode.h"
#include "scratch.h"

using namespace imptest;

namespace {

const char kTwo[] =
    "AbAzon:KULSO\n$f1\nNEV Petőfi#Sándor\nEVEK 1823-1849\n$a2\nCIM János vitéz\nEVSZAM 1845\n"
    "SZERZOK $f1\nSZERZOK $f9\n$f9\nNEV Arany#János\n";

TEST_F(ImportRunTest, UsageAndLogFailure) {
  int st = -1;
  std::string out = Run("", &st);
  EXPECT_EQ(st, 255);
  EXPECT_NE(out.find("Használat: ostrana infile"), std::string::npos) << out;
  EXPECT_NE(out.find("ErrorLevel: 255 (00ff)"), std::string::npos) << out;
  out = Run("a b c", &st);
  EXPECT_EQ(st, 255);
  std::string before = List();
  Input(kTwo);
  out = Run("in.qcs /D" + db_ + " /Aigen", &st, *dir_ / "nincs");
  EXPECT_EQ(st, 1);
  EXPECT_NE(out.find("LOG file megnyitási hiba"), std::string::npos) << out;
  EXPECT_EQ(List(), before);
  // A missing descriptor: 2.
  out = Run("in.qcs /D" + db_ + " /Aigen /Cnincs", &st);
  EXPECT_EQ(st, 2);
  EXPECT_NE(out.find("File megnyitási hiba"), std::string::npos) << out;
}

// A database that does not open names the directory and the first file it could not open with
// the reason; the run ends with the open's error code and writes nothing.
TEST_F(ImportRunTest, ADatabaseThatDoesNotOpenIsNamedWithTheFileAndTheReason) {
  Input(kTwo);
  std::string before = List();
  const std::string empty = *dir_ / "ures";
  mkdir(empty.c_str(), 0777);
  const std::string file = *dir_ / "fajl";
  Write(file, "x");
  struct {
    std::string db, missing;
    int code;
  } cases[] = {
      {*dir_ / "nincs", *dir_ / "nincs (ENOENT)", 2},
      {file, file + " (ENOTDIR)", 3},
      {empty, empty + "/qvsys.dbf (ENOENT)", 2},
  };
  for (auto& c : cases) {
    int st = -1;
    std::string out = Run("in.qcs /D" + c.db + " /Aigen", &st);
    EXPECT_EQ(st, c.code) << out;
    EXPECT_NE(out.find("Adatbázis: " + c.db + "; nem nyitható: " + c.missing + "\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(List(), before);
}

// The exchange file is opened by the name as typed, in the console's code set: a path with
// letters beyond ASCII and blanks, relative to the folder the run starts in, finds the file (the
// name once went to the file system as ISO-8859-2 and was not found), and the console and the
// log show it as typed.
TEST_F(ImportRunTest, AnInputPathWithLettersBeyondAsciiIsOpenedAsTyped) {
  const std::string folder = *dir_ / "be\xc5\x91 k\xc3\xb6nyvt\xc3\xa1r";  // "beő könyvtár"
  mkdir(folder.c_str(), 0777);
  Write(folder + "/\xc3\xa1rv\xc3\xadz.qcs", Cwi(std::string(Signature()) + kTwo));  // "árvíz.qcs"
  std::string before = List();
  int st = -1;
  std::string out =
      Run("'../be\xc5\x91 k\xc3\xb6nyvt\xc3\xa1r/\xc3\xa1rv\xc3\xadz.qcs' /D" + db_ + " /Aigen",
          &st, std::string(), "LANG=C.UTF-8");
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Input:../be\xc5\x91 k\xc3\xb6nyvt\xc3\xa1r/\xc3\xa1rv\xc3\xadz.qcs "),
            std::string::npos)
      << out;
  EXPECT_NE(List(), before);
  // In the log (ISO-8859-2) the same name.
  EXPECT_NE(Log().find("Input:../be\xf5 k\xf6nyvt\xe1r/\xe1rv\xedz.qcs "), std::string::npos);
  // A log name and a database directory with such letters are shown as typed too.
  out = Run("'../be\xc5\x91 k\xc3\xb6nyvt\xc3\xa1r/\xc3\xa1rv\xc3\xadz.qcs' /D" + db_ +
                " /Aigen '/L" + log_ + "/napl\xc3\xb3.log'",
            &st, std::string(), "LANG=C.UTF-8");
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("Log:" + log_ + "/napl\xc3\xb3.log"), std::string::npos) << out;
  out = Run("'../be\xc5\x91 k\xc3\xb6nyvt\xc3\xa1r/\xc3\xa1rv\xc3\xadz.qcs' '/D" +
                *dir_ / "nincs \xc5\x91" + "' /Aigen",
            &st, std::string(), "LANG=C.UTF-8");
  EXPECT_EQ(st, 2) << out;
  EXPECT_NE(out.find(std::string("nem nyithat\xc3\xb3: ") + *dir_ / "nincs \xc5\x91 (ENOENT)"),
            std::string::npos)
      << out;
  // A name that is not there is still refused with the name as typed.
  out = Run("'../be\xc5\x91 k\xc3\xb6nyvt\xc3\xa1r/nincs.qcs' /D" + db_ + " /Aigen", &st,
            std::string(), "LANG=C.UTF-8");
  EXPECT_EQ(st, 208) << out;
  EXPECT_NE(out.find("File megnyit\xc3\xa1si hiba: ../be\xc5\x91 k\xc3\xb6nyvt\xc3\xa1r/nincs.qcs"),
            std::string::npos)
      << out;
}

TEST_F(ImportRunTest, NewRecordsThenTheSameFileAgain) {
  Input(kTwo);
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:3"), std::string::npos) << out;
  std::string list = List();
  EXPECT_NE(list.find(Utf8("  NEV = Petőfi#Sándor\n")), std::string::npos) << list;
  EXPECT_NE(list.find(Utf8("  CIM = János vitéz\n")), std::string::npos) << list;
  EXPECT_NE(list.find("  IMPORTAZON = KULSOa2\n"), std::string::npos) << list;
  // The forward reference made a placeholder that the later record filled.
  EXPECT_NE(Log().find(" Bevive:"), std::string::npos);
  EXPECT_NE(list.find(Utf8("  NEV = Arany#János\n")), std::string::npos) << list;
  EXPECT_EQ(list.find("HELYKITOLTO"), std::string::npos) << list;
  out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("marad:3"), std::string::npos) << out;
  EXPECT_NE(Log().find(" Ugyanez"), std::string::npos);
  EXPECT_EQ(List(), list);
  // The history file: its header block once, then one line per run.
  std::string hist = ReadAll(db_ + "/ostrana.hst");
  EXPECT_NE(hist.find("| Varkona import | História"), std::string::npos) << hist;
  EXPECT_EQ(hist.find("| Varkona import"), hist.rfind("| Varkona import"));
  EXPECT_NE(hist.find("in.qcs / <Nincs kitöltve>"), std::string::npos) << hist;
}

TEST_F(ImportRunTest, DeleteRunAndLimit) {
  Input(kTwo);
  int st = -1;
  Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0);
  Write(run_ + "/torol.cfg", DescText("&d DOK\nCel:T\nAtvesz: /MIND\n"));
  std::string out = Run("in.qcs /D" + db_ + " /Aigen /Ctorol.cfg", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(Log().find(" Töröltem"), std::string::npos);
  EXPECT_EQ(List().find(Utf8("CIM = János vitéz")), std::string::npos);
  // /N5: five records.
  std::string many = "AbAzon:SOK\n";
  for (int i = 1; i <= 9; i++) many += "$f" + std::to_string(i) + "\nNEV Név " + std::to_string(i) + "\n";
  Input(many, "sok.qcs");
  out = Run("sok /D" + db_ + " /Aigen /N5", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:5"), std::string::npos) << out;
  std::string list = List();
  EXPECT_NE(list.find(Utf8("NEV = Név 5\n")), std::string::npos);
  EXPECT_EQ(list.find(Utf8("NEV = Név 6\n")), std::string::npos);
}

TEST_F(ImportRunTest, RefusedRunsWriteNothing) {
  std::string before = List();
  struct Case {
    const char* name;
    std::string desc;
    std::string file;  // CWI bytes
    int code;          // the error line's code
  } cases[] = {
      {"wrong descriptor line", "Varkona Import\n&d DOK\nAtvesz: CIM\n", Cwi(std::string(Signature()) + kTwo), 313},
      {"descriptor error", DescText("&d DOK\nAtvesz: NINCS\n"), Cwi(std::string(Signature()) + kTwo), 320},
      {"bad exchange header", DescText("&d DOK\nAtvesz: CIM\n"), Cwi(std::string("Rossz fej\n") + kTwo), 323},
      {"sender's delete", DescText("&d DOK\nAtvesz: CIM\n"), Cwi(std::string(Signature()) + "Cel:T\n" + kTwo), 319},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(run_ + "/hibas.cfg", c.desc);
    Write(run_ + "/x.qcs", c.file);
    int st = -1;
    std::string out = Run("x.qcs /D" + db_ + " /Aigen /Chibas.cfg", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("HIBA(" + std::to_string(c.code) + ")"), std::string::npos) << out;
    EXPECT_EQ(List(), before);
  }
}

TEST_F(ImportRunTest, ConfirmationRefusedAtTheEndOfInput) {
  Input(kTwo);
  std::string before = List();
  int st = -1;
  std::string out = Run("in.qcs /D" + db_, &st);  // standard input is /dev/null: nobody answers
  EXPECT_EQ(st, 1) << out;
  EXPECT_NE(out.find("Indulhat az import?"), std::string::npos) << out;
  EXPECT_NE(out.find("Nincs válasz (a bemenet véget ért): semmi sem lett importálva"), std::string::npos) << out;
  EXPECT_EQ(List(), before);
}

}  // namespace

namespace {

// The item types of the journal after the last LOGIN item (the independent journal checker).
std::vector<int> ItemsOfLastRun(const std::string& db, int* status) {
  std::string out = RunCommand("python3 " + std::string(VK_SOURCE_DIR) + "/tests/journal/check_qnf.py --items " +
                                   db + "/ment/*.qnf",
                               status);
  std::vector<int> types;
  std::istringstream in(out);
  std::string word;
  int type;
  while (in >> word >> type) {
    if (type == 1284) types.clear();
    types.push_back(type);
    std::getline(in, word);
  }
  return types;
}

TEST_F(ImportRunTest, JournalItemsInOrder) {
  Input(kTwo);
  int st = -1;
  Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0);
  int check = -1;
  // LOGIN; one record group (TRANZ_START ... TRANZ_END) holding three new records (the third a
  // placeholder first), the placeholder's back mark and its filling.
  EXPECT_EQ(ItemsOfLastRun(db_, &check), (std::vector<int>{1284, 1286, 1, 1, 1, 2, 2, 263}));
  EXPECT_EQ(check, 0);
  Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(ItemsOfLastRun(db_, &check), (std::vector<int>{1284}));
  EXPECT_EQ(check, 0);
  // Without the journal on a database that keeps one: refused, nothing written.
  std::string before = List();
  std::string out = Run("in.qcs /D" + db_ + " /Aigen /nojournal", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("HIBA(308)"), std::string::npos) << out;
  EXPECT_EQ(List(), before);
}

}  // namespace

namespace {

// Records of a listing: everything after the data-set lines.
std::string RecordsOf(const std::string& list) {
  size_t at = list.find("\nrecord ");
  return at == std::string::npos ? std::string() : list.substr(at);
}

class ImportCrashTest : public ImportRunTest {
 protected:
  // Starts ostrana in the background; its process id.
  int Start(const std::string& args) {
    std::string cmd = "cd " + run_ + " && (VARKONA_LOGPATH=" + log_ + " VARKONA_PIDPATH=" + log_ +
                      " ./ostrana " + args + " </dev/null >/dev/null 2>&1 & echo $!)";
    return atoi(RunCommand(cmd).c_str());
  }
  // Waits (bounded) until the process has ended.
  // Waits (bounded) until the process has ended (gone, or a zombie nobody reaps).
  bool Gone(int pid) {
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
  }
  // Waits (bounded) until the process holds a file of the database's journal folder open.
  bool WaitJournalOpen(int pid) {
    const std::string journal = db_ + "/ment/";
    for (int i = 0; i < 1200; i++) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(e.path(), lec).string().find(journal) != std::string::npos) return true;
      }
      if (Gone(pid)) return false;
      usleep(2000);
    }
    return false;
  }
  bool WaitGone(int pid) {
    for (int i = 0; i < 1200; i++) {
      if (Gone(pid)) return true;
      usleep(50000);
    }
    return false;
  }
  std::string Many(int n) {
    std::string s = "AbAzon:SOK\n";
    for (int i = 1; i <= n; i++) s += "$f" + std::to_string(i) + "\nNEV Név " + std::to_string(i) + "\nEVEK " + std::to_string(1800 + i % 200) + "\n";
    return s;
  }
};

// SIGTERM at a random moment: a clean close, and running the same file again gives the records
// of an uninterrupted run.
TEST_F(ImportCrashTest, TermThenRerunFinishesTheImport) {
  const char* env = getenv("IMP_CRASH_ROUNDS");
  int rounds = env ? atoi(env) : 1;
  Input(Many(1500), "sok.qcs");
  // The uninterrupted run, on a database of its own.
  std::string other = *dir_ / "db2";
  int st = -1;
  RunCommand(Tool("sampledb") + " create " + other + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  Run("sok.qcs /D" + other + " /Aigen", &st);
  ASSERT_EQ(st, 0);
  std::string want = RecordsOf(RunCommand(Tool("sampledb") + " list " + other));
  ASSERT_FALSE(want.empty());
  srand(4242);
  for (int r = 0; r < rounds; r++) {
    int pid = Start("sok.qcs /D" + db_ + " /Aigen");
    ASSERT_GT(pid, 0);
    usleep(useconds_t(100000 + rand() % 400000));
    kill(pid, SIGTERM);
    ASSERT_TRUE(WaitGone(pid));
    std::string out = Run("sok.qcs /D" + db_ + " /Aigen", &st);  // the database opens: it was closed
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(RecordsOf(List()), want);
  }
}

// SIGKILL at random moments: the next open refuses the database (the open mark stays) and names
// the repair. After `sampledb repair` (the intent file replayed, the bookkeeping rebuilt, the
// journal closed behind its last whole item, the open mark cleared) the files are whole: the
// data-set and journal checkers accept them, every index holds exactly the keys of the stored
// records (recdb's dump against the keys recomputed from the records), every stored record is one
// of the input's with all its values; and running the same file again gives the records of an
// uninterrupted run.
// IMP_KILL_ROUNDS for more rounds.
TEST_F(ImportCrashTest, KilledImportIsRefusedThenWholeAndResumes) {
  const char* env = getenv("IMP_KILL_ROUNDS");
  int rounds = env ? atoi(env) : 2;
  const int n = 3000;
  Input(Many(n), "sok.qcs");
  std::string other = *dir_ / "db2";
  int st = -1;
  RunCommand(Tool("sampledb") + " create " + other + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  // The uninterrupted run gives the span the kills fall in.
  auto t0 = std::chrono::steady_clock::now();
  Run("sok.qcs /D" + other + " /Aigen", &st);
  ASSERT_EQ(st, 0);
  long runUs = long(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count());
  std::string want = RecordsOf(RunCommand(Tool("sampledb") + " list " + other));
  srand(99);
  int killed = 0, late = 0;
  for (int r = 0; r < rounds; r++) {
    SCOPED_TRACE(r);
    RunCommand("rm -rf '" + db_ + "'");
    RunCommand(Tool("sampledb") + " create " + db_ + " >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0);
    int pid = Start("sok.qcs /D" + db_ + " /Aigen");
    ASSERT_GT(pid, 0);
    // Somewhere inside the import (its start and its end are left out: both have their own
    // tests, and a kill after the clean close finds nothing to refuse). The import is inside once
    // it holds the journal open (the open mark follows the journal's start at once); a kill
    // before that would find nothing to refuse.
    if (!WaitJournalOpen(pid)) {
      ASSERT_TRUE(Gone(pid)) << "the import never opened its journal";
      continue;  // the import ended before it could be seen inside
    }
    usleep(useconds_t(rand() % std::max(1L, runUs * 7 / 10)));
    if (Gone(pid)) continue;  // the import ended before the kill
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitGone(pid));
    std::string out = Run("sok.qcs /D" + db_ + " /Aigen", &st);
    if (st == 0) {
      // The kill came after the import's clean close (the process was still ending): nothing to
      // refuse, and nothing left to import.
      EXPECT_NE(out.find("új:0, mod:0,"), std::string::npos) << "an import killed inside was not refused:\n" << out;
      late++;
      continue;
    }
    killed++;
    // Refused: by the open mark of the data files (110), or, when the kill came before the first
    // change reached them, by the journal that has no close record (2011).
    EXPECT_TRUE(out.find("(110/") != std::string::npos || out.find("(2011/") != std::string::npos) << out;
    EXPECT_NE(out.find("sampledb repair " + db_), std::string::npos) << "the refusal names the repair:\n" << out;
    // The operator's repair: the journal of the killed run gets its close record after its last
    // whole item, the open mark goes, and the database opens again.
    std::string repair = RunCommand(Tool("sampledb") + " repair " + db_ + " 2>&1", &st);
    EXPECT_EQ(st, 0) << repair;
    EXPECT_NE(repair.find("the database is whole"), std::string::npos) << repair;
    st = -1;
    std::string jcheck = RunCommand("python3 " + std::string(VK_SOURCE_DIR) + "/tests/journal/check_qnf.py --closed '" +
                                        db_ + "/ment/qj000001.qnf' 2>&1", &st);
    EXPECT_EQ(st, 0) << jcheck;
    // recdb opens the files (the bookkeeping saved only at flush is rebuilt after the unclean
    // close), dumps the index entries and recomputes them from the stored records.
    std::string recdb = Tool("recdb") + " --desc '" + db_ + "/wqm/dbdescx.wqm' ";
    std::string dump = RunCommand(recdb + "dump '" + db_ + "' 2>/dev/null", &st);
    EXPECT_EQ(st, 0) << dump;
    std::string expect = RunCommand(recdb + "expect '" + db_ + "' 2>/dev/null", &st);
    EXPECT_EQ(st, 0) << expect;
    auto entries = [](const std::string& text) {
      std::map<std::string, int> m;
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string idx, key, ref;
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) && f >> idx >> key >> ref)
          m[idx + " " + ref]++;
      }
      return m;
    };
    EXPECT_EQ(entries(dump), entries(expect));
    EXPECT_FALSE(entries(dump).empty());
    st = -1;
    std::string check = RunCommand("python3 " + std::string(VK_SOURCE_DIR) + "/tests/fab_var/check_dbf.py --each '" +
                                       db_ + "/qvsys.dbf' '" + db_ + "/qvkat.dbf' 2>&1",
                                   &st);
    EXPECT_EQ(st, 0) << check;
    // Every stored person is one of the input's, whole.
    std::string list = RecordsOf(List());
    std::istringstream in(list);
    std::string line, nev;
    int persons = 0;
    while (std::getline(in, line)) {
      if (line.rfind("  NEV = ", 0) == 0) {
        EXPECT_TRUE(nev.empty()) << "a record without its second value: " << nev;
        nev = line.substr(8);
        if (nev.rfind("Név ", 0) != 0) nev.clear();  // a record of the sample database itself
        else persons++;
      } else if (line.rfind("  EVEK = ", 0) == 0 && !nev.empty()) {
        int i = atoi(nev.substr(nev.rfind(' ') + 1).c_str());
        EXPECT_TRUE(i >= 1 && i <= n) << nev;
        EXPECT_EQ(line, "  EVEK = " + std::to_string(1800 + i % 200)) << nev;
        nev.clear();
      }
    }
    EXPECT_TRUE(nev.empty()) << "a record without its second value: " << nev;
    // The same file again finishes the import.
    out = Run("sok.qcs /D" + db_ + " /Aigen", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(RecordsOf(List()), want);
  }
  std::printf("killed imports: %d of %d (%d after the clean close), each repaired and resumed\n",
              killed, rounds, late);
}

}  // namespace

namespace {

// SIGTERM while the program waits at its start question: it ends without importing anything.
TEST_F(ImportCrashTest, TermAtTheStartQuestion) {
  Input(kTwo);
  std::string before = List();
  std::string fifo = *dir_ / "stdin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int holder = open(fifo.c_str(), O_RDWR);  // keeps the input open and silent
  ASSERT_GE(holder, 0);
  std::string outFile = *dir_ / "out.txt";
  std::string cmd = "cd " + run_ + " && (VARKONA_LOGPATH=" + log_ + " VARKONA_PIDPATH=" + log_ +
                    " ./ostrana in.qcs /D" + db_ + " <" + fifo + " >" + outFile + " 2>&1 & echo $!)";
  int pid = atoi(RunCommand(cmd).c_str());
  ASSERT_GT(pid, 0);
  bool asked = false;
  for (int i = 0; i < 1200 && !asked; i++) {
    asked = ReadAll(outFile).find("Indulhat az import?") != std::string::npos;
    if (!asked) usleep(50000);
  }
  ASSERT_TRUE(asked) << ReadAll(outFile);
  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitGone(pid));
  close(holder);
  EXPECT_EQ(List(), before);
}

}  // namespace

namespace {

// An identification key of the descriptor finds the record that the database already holds (no
// import identifier on it): the record is completed, not entered again.
TEST_F(ImportRunTest, IdentificationKeyFindsTheExistingRecord) {
  int st = -1;
  RunCommand(Tool("sampledb") + " load " + db_ + " " + VK_SOURCE_DIR + "/tools/sample/catalogue.txt >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  Write(run_ + "/kulcs.cfg", DescText("&d DOK\nKitolt: /MIND\nAzonosito: CIM\n"));
  Input("AbAzon:MASIK\n$a77\nCIM János vitéz\nMERET 20 cm\n$a78\nCIM Nincs ilyen cím\n", "k.qcs");
  std::string before = List();
  std::string out = Run("k.qcs /D" + db_ + " /Aigen /Ckulcs.cfg", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:1, mod:1"), std::string::npos) << out;
  EXPECT_NE(Log().find(" Azon(d1,1/1,CIM): a2() Egyeztetve Módosult"), std::string::npos) << Log();
  std::string list = List();
  size_t at = list.find("record a2 ");
  ASSERT_NE(at, std::string::npos);
  std::string rec = list.substr(at, list.find("\nrecord ", at + 1) - at) + "\n";
  EXPECT_NE(rec.find("  MERET = 20 cm\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("  EVSZAM[0] = 1845\n"), std::string::npos) << rec;  // filled, not replaced
  EXPECT_NE(rec.find("  IMPORTAZON = MASIKa77\n"), std::string::npos) << rec;
}

}  // namespace

namespace {

// A console code page asked for with /c: converts what the printers write (console and log);
// without one the texts are ISO-8859-2. Oracle: glibc iconv.
TEST_F(ImportRunTest, ConsoleCodePageAskedFor) {
  Input(kTwo);
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen /c:utf8", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find(u8"  kihagyva:0, új:3"), std::string::npos) << out;
  // The log keeps one encoding whatever the console's: ISO-8859-2.
  EXPECT_NE(Log().find("História bejegyzés kiírva."), std::string::npos) << Log();
  EXPECT_EQ(Log().find(u8"História bejegyzés kiírva."), std::string::npos) << Log();
  bool ok = false;
  out = Run("in.qcs /D" + db_ + " /Aigen /c:852", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find(IconvBytes("ISO-8859-2", "CP852", "marad:3", &ok)), std::string::npos) << out;
  EXPECT_NE(out.find(IconvBytes("ISO-8859-2", "CP852", "  Küldő:KULSO", &ok)), std::string::npos) << out;
  out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  EXPECT_NE(out.find("  Küldő:KULSO"), std::string::npos) << out;  // ISO-8859-2 under LANG=C
  // Without /c: the console follows the locale: UTF-8 under a UTF-8 locale, and LC_ALL first.
  out = Run("in.qcs /D" + db_ + " /Aigen", &st, std::string(), "LANG=C.UTF-8");
  EXPECT_NE(out.find(u8"  Küldő:KULSO"), std::string::npos) << out;
  out = Run("in.qcs /D" + db_ + " /Aigen", &st, std::string(), "LANG=C.UTF-8 LC_ALL=hu_HU.ISO-8859-2");
  EXPECT_NE(out.find("  Küldő:KULSO"), std::string::npos) << out;
  EXPECT_EQ(Log().find(u8"Küldő"), std::string::npos) << Log();
}

}  // namespace
