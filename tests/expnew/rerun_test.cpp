// The importer run twice and run in parts: the sample catalogue (tools/sample) imported a second
// time changes nothing (every record unchanged, the copy links of the documents kept, the files
// byte for byte the same apart from the journal, the history and the open's version stamps, the
// MARC export the same); imports with other record groups per transaction, and an import stopped
// (/N, SIGTERM) or killed (SIGKILL, then repaired) and then run whole, give the records and index
// entries of one uninterrupted run. Then what a run reports: an oversize record skipped whole
// with 342, the exit status of a run with errors, and line numbers of the exchange file.
//
// Oracles from outside the importer: `sampledb list` (the stored records), `marcexport db` (the
// MARC export), `recdb dump` / `recdb expect` (the index entries against the keys recomputed from
// the stored records), the journal checker tests/journal/check_qnf.py, and the catalogue file
// itself for the counts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "impfix.h"
#include "runfix.h"
#include "scratch.h"

using namespace imptest;

namespace {

namespace fs = std::filesystem;

std::string RecordsOf(const std::string& list) {
  size_t at = list.find("\nrecord ");
  return at == std::string::npos ? std::string() : list.substr(at);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The index entries of a database as (index, [key,] reference) -> count; from recdb's dump of the
// index files, or (expect) recomputed from the stored records (whose key texts are written in
// another form: compared without them).
std::map<std::string, int> IndexEntries(const std::string& db, const char* what, int* status,
                                        bool withKey) {
  std::string out = RunCommand(
      Tool("recdb") + " --desc '" + db + "/wqm/dbdescx.wqm' " + what + " '" + db + "' 2>/dev/null",
      status);
  std::map<std::string, int> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string idx, key, ref;
    if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) && f >> idx >> key >> ref)
      m[idx + " " + (withKey ? key + " " : "") + ref]++;
  }
  return m;
}

// The item types of the journal after its last LOGIN item.
std::vector<int> ItemsOfLastRun(const std::string& db) {
  std::string out = RunCommand("python3 " + std::string(VK_SOURCE_DIR) +
                               "/tests/journal/check_qnf.py --items " + db + "/ment/*.qnf");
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

class ImportRerunTest : public ImportRunTest {
 protected:
  void SetUp() override {
    ImportRunTest::SetUp();
    const std::string sample = std::string(VK_SOURCE_DIR) + "/tools/sample/";
    qcs_ = ReadAll(sample + "catalogue.qcs");
    Write(run_ + "/catalogue.qcs", qcs_);
    Write(run_ + "/ostrana.cfg", ReadAll(sample + "catalogue.cfg"));
  }
  // The catalogue's main records (sub-records, "$ce...", are parts of documents).
  size_t MainRecords() const { return Count(qcs_, "\n$") - Count(qcs_, "\n$ce"); }
  std::string Import(const std::string& db, const std::string& extra, int* st) {
    return Run("catalogue.qcs /D" + db + " /Aigen" + extra, st);
  }
  std::string ListOf(const std::string& db) {
    return RunCommand(Tool("sampledb") + " list " + db + " 2>&1");
  }
  std::string Marc(const std::string& db) {
    std::string file = db + ".mrc";
    int st = -1;
    RunCommand(Tool("marcexport") + " db " + db + " --all -o " + file + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    return ReadAll(file);
  }
  // The files of the database apart from the journal (ment/), the history and the write cache's
  // intent files; the database age that every writer's open advances (the version stamps and the
  // identity record) is blanked, so that the two runs compare byte for byte.
  std::map<std::string, std::string> Files(const std::string& db) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(db)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), db).string();
      if (rel.rfind("ment/", 0) == 0 || rel == "ostrana.hst" || rel.rfind("fcintent-", 0) == 0)
        continue;
      files[rel] = ReadAll(e.path().string());
    }
    return files;
  }
  static void BlankAges(std::map<std::string, std::string>* a,
                        std::map<std::string, std::string>* b) {
    std::set<std::string> ages;  // the Age of each file's 32-byte stamp at byte 128
    for (auto* m : {a, b})
      for (auto& f : *m)
        if (f.second.size() >= 160 && f.second.compare(136, 8, std::string(8, '\0')) != 0)
          ages.insert(f.second.substr(136, 8));
    for (auto* m : {a, b})
      for (auto& f : *m)
        for (const std::string& age : ages)
          for (size_t at = f.second.find(age); at != std::string::npos;
               at = f.second.find(age, at + 8))
            f.second.replace(at, 8, std::string(8, '\0'));
  }
  std::string qcs_;
};

// Fault: the take-over of all fields deleted the documents' copy links (a back-reference field the
// record upkeep keeps), so a second run "modified" every document with copies and left it without
// them.
TEST_F(ImportRerunTest, SecondRunChangesNothing) {
  int st = -1;
  std::string out = Import(db_, "", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("kihagyva:0, új:"), std::string::npos) << out;
  std::string list1 = List();
  // Every copy's document lists it back (the catalogue links each copy to a document).
  EXPECT_EQ(Count(list1, "  PELDANYOK["), Count(qcs_, "\nDOKUMENTUM $a")) << list1;
  auto files1 = Files(db_);
  std::string marc1 = Marc(db_);
  ASSERT_FALSE(marc1.empty());

  out = Import(db_, "", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(
      out.find("kihagyva:0, új:0, mod:0, marad:" + std::to_string(MainRecords()) + ", egyez:0 "),
      std::string::npos)
      << out;
  std::string log = Log();
  std::string second = log.substr(log.rfind("*****"));
  EXPECT_EQ(second.find(" Módosult"), std::string::npos) << second;
  EXPECT_EQ(second.find(" Bevive"), std::string::npos) << second;
  // Nothing written: the run's journal holds its LOGIN item only.
  EXPECT_EQ(ItemsOfLastRun(db_), std::vector<int>{1284});
  EXPECT_EQ(List(), list1);
  EXPECT_EQ(Marc(db_), marc1);
  auto files2 = Files(db_);
  BlankAges(&files1, &files2);
  ASSERT_EQ(files1.size(), files2.size());
  for (const auto& f : files1) EXPECT_TRUE(f.second == files2[f.first]) << f.first << " changed";
}

// One uninterrupted run with a transaction per record is the reference. The same records, index
// entries and MARC export come from: runs with other record groups (/tranz: 2, 7 which does not
// divide the record count, more than the file holds); a run stopped after N records (/N) or by
// SIGTERM, then run whole; a run killed (SIGKILL) at several moments with record groups, the
// database repaired, then run whole. A clean run leaves no intent file behind.
TEST_F(ImportRerunTest, StoppedThenRunWholeEqualsOneRun) {
  std::string whole = *dir_ / "whole";
  int st = -1;
  RunCommand(Tool("sampledb") + " create " + whole + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  auto t0 = std::chrono::steady_clock::now();
  std::string out = Import(whole, " /tranz:1", &st);
  ASSERT_EQ(st, 0) << out;
  long runUs = long(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  const std::string want = RecordsOf(ListOf(whole));
  const auto wantIdx = IndexEntries(whole, "dump", &st, true);
  ASSERT_EQ(st, 0);
  ASSERT_FALSE(wantIdx.empty());
  const std::string wantMarc = Marc(whole);

  struct Stop {
    const char* name;
    std::string first;  // the options of the first run
    int signal;         // sent to the first run at `at` of the reference's run time; 0: none
    double at;
    bool rerun;         // the first run is followed by a whole run
  };
  std::vector<Stop> stops = {
      {"/tranz:2", " /tranz:2", 0, 0, false},
      {"/tranz:7", " /tranz:7", 0, 0, false},
      {"/tranz:100000", " /tranz:100000", 0, 0, false},
      {"/N1", " /N1", 0, 0, true},
      {"/N20", " /N20 /tranz:1", 0, 0, true},
      {"/N77 /tranz:16", " /N77 /tranz:16", 0, 0, true},
      {"SIGTERM", "", SIGTERM, -1, true},
      {"SIGKILL early /tranz:5", " /tranz:5", SIGKILL, 0.15, true},
      {"SIGKILL /tranz:1", " /tranz:1", SIGKILL, 0.4, true},
      {"SIGKILL late, default groups", "", SIGKILL, 0.6, true},
  };
  srand(6464);
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.name);
    RunCommand("rm -rf '" + db_ + "'");
    RunCommand(Tool("sampledb") + " create " + db_ + " >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0);
    if (!s.signal) {
      out = Import(db_, s.first, &st);
      ASSERT_EQ(st, 0) << out;
      if (s.rerun) {
        EXPECT_EQ(out.find("marad:" + std::to_string(MainRecords())), std::string::npos) << out;
      }
      for (const auto& e : fs::directory_iterator(db_))
        EXPECT_NE(e.path().filename().string().rfind("fcintent-", 0), 0u) << "left behind";
    } else {
      std::string cmd = "cd " + run_ + " && (VARKONA_LOGPATH=" + log_ + " VARKONA_PIDPATH=" + log_ +
                        " ./ostrana catalogue.qcs /D" + db_ + s.first +
                        " /Aigen </dev/null >/dev/null 2>&1 & echo $!)";
      int pid = atoi(RunCommand(cmd).c_str());
      ASSERT_GT(pid, 0);
      long wait = s.at < 0 ? rand() % std::max(1L, runUs / 2) : long(s.at * double(runUs));
      usleep(useconds_t(wait));
      kill(pid, s.signal);
      for (int i = 0; i < 1200 && kill(pid, 0) == 0; i++) {
        std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
        size_t p = stat.rfind(')');
        if (stat.empty() || (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z'))
          break;
        usleep(50000);
      }
      if (s.signal == SIGKILL) {
        RunCommand(Tool("sampledb") + " repair " + db_ + " >/dev/null 2>&1", &st);
        ASSERT_EQ(st, 0);
      }
    }
    if (s.rerun) {
      out = Import(db_, "", &st);
      ASSERT_EQ(st, 0) << out;
    }
    EXPECT_EQ(RecordsOf(List()), want);
    EXPECT_EQ(IndexEntries(db_, "dump", &st, true), wantIdx);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(IndexEntries(db_, "expect", &st, false), IndexEntries(db_, "dump", &st, false));
    EXPECT_EQ(Marc(db_), wantMarc);
  }
}

// Fault: a record with more than the record buffer holds was stored cut (318 of 400 notes) and
// reported as entered. It is skipped whole with 342, the records around it are imported, and the
// run fails. A merge that would overflow the stored record leaves it as it was.
TEST_F(ImportRunTest, OversizeRecordSkippedWhole) {
  std::string notes;
  for (int i = 0; i < 400; i++)
    notes += "MEGJEGYZESEK " + std::to_string(1000 + i) + std::string(195, 'x') + "\n";
  Input("AbAzon:NAGY\n$f1\nNEV Első#Név\n$a1\nCIM Túl nagy\n" + notes + "$f2\nNEV Második#Név\n");
  Write(run_ + "/ostrana.cfg", DescText("&d DOK\nAtvesz: /MIND\n&d SZEMELY\nAtvesz: /MIND\n"));
  std::string before = List();
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_NE(out.find("HIBA(342): Túl nagy rekord - átlépve"), std::string::npos) << out;
  EXPECT_NE(out.find("új:2,"), std::string::npos) << out;
  EXPECT_NE(out.find("!! Hibás rekordok:1 !!"), std::string::npos) << out;
  std::string list = List();
  EXPECT_EQ(list.find("IMPORTAZON = NAGYa1"), std::string::npos) << "stored in part";
  EXPECT_EQ(list.find(Utf8("Túl nagy")), std::string::npos);
  EXPECT_NE(list.find("IMPORTAZON = NAGYf2"), std::string::npos);

  // A stored record of 250 notes; the same record with 250 other notes merged into it would not
  // fit: 342, and the stored record stays as it was.
  std::string half, other;
  for (int i = 0; i < 250; i++) {
    half += "MEGJEGYZESEK " + std::to_string(1000 + i) + std::string(195, 'y') + "\n";
    other += "MEGJEGYZESEK " + std::to_string(5000 + i) + std::string(195, 'z') + "\n";
  }
  Input("AbAzon:NAGY\n$a2\nCIM Fél\n" + half, "a.qcs");
  out = Run("a.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  std::string stored = List();
  Write(run_ + "/vegyit.cfg", DescText("&d DOK\nVegyit: MEGJEGYZESEK\n"));
  Input("AbAzon:NAGY\n$a2\nCIM Fél\n" + other, "b.qcs");
  out = Run("b.qcs /D" + db_ + " /Aigen /Cvegyit.cfg", &st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_NE(out.find("HIBA(342)"), std::string::npos) << out;
  EXPECT_NE(out.find("mod:0,"), std::string::npos) << out;
  EXPECT_EQ(List(), stored);
}

// Fault: runs that reported errors ended with 0. Any error line makes the exit status 1, the
// summary counts the errors, and the line numbers are those of the exchange file (a descriptor of
// many lines before it used to be added to them).
TEST_F(ImportRunTest, ErrorsFailTheRunWithTheirLines) {
  Write(run_ + "/ostrana.cfg", DescText("# a descriptor of several lines\n&d DOK\nAtvesz: /MIND\n\n"
                                        "&d SZEMELY\nAtvesz: /MIND\n&d PELDANY\nAtvesz: /MIND\n"));
  struct Case {
    const char* name;
    std::string body;  // after the signature (line 1) and "AbAzon:HIBA" (line 2)
    int code;
    int line;  // of the exchange file; 0: none
  } cases[] = {
      {"unknown field", "$f1\nNEV Név\nNINCSILYEN érték\n", 320, 5},
      {"bad record reference", "$f1\nNEV Név\n# comment lines are not counted\n\n$zz9\nNEV Más\n",
       326, 5},
      {"unknown code", "$a1\nCIM Cím\nDOKTIPUS nincsilyen\n", 327, 5},
      {"empty record", "$f1\nNEV Név\n$f2\n$f3\nNEV Harmadik\n", 325, 5},
      {"empty value", "$f1\nNEV Név\nEVEK \n", 338, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input("AbAzon:HIBA\n" + c.body);
    int st = -1;
    std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
    EXPECT_EQ(st, 1) << out;
    std::string line = c.line ? " (" + std::to_string(c.line) + ".sor)" : "";
    EXPECT_NE(out.find("HIBA(" + std::to_string(c.code) + ")"), std::string::npos) << out;
    EXPECT_NE(out.find(line + "  !!"), std::string::npos) << out;
    EXPECT_NE(out.find("!! Hibák:1 !!"), std::string::npos) << out;
    EXPECT_NE(out.find("ErrorLevel: 1 (0001)"), std::string::npos) << out;
  }
  // A run without errors: 0.
  Input("AbAzon:HIBA\n$f1\nNEV Név\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out.find("Hibák"), std::string::npos) << out;
}

// Fault: with an index file gone the importer ran on without the indexes, stored every record
// without its keys and ended with 0. Now it refuses the database as the server does, and nothing
// is stored.
TEST_F(ImportRunTest, AMissingIndexFileRefusesTheDatabase) {
  Input("AbAzon:NDX\n$f1\nNEV Első#Név\n$a1\nCIM Index nélkül\n");
  std::string before = List();
  for (const char* gone : {"qvkatx.ndx", "qvkatx.pos"}) {
    SCOPED_TRACE(gone);
    const std::string path = db_ + "/" + gone, aside = path + ".aside";
    ASSERT_EQ(0, rename(path.c_str(), aside.c_str()));
    int st = -1;
    std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("Sikertelen"), std::string::npos) << out;
    EXPECT_EQ(out.find("új:"), std::string::npos) << out;
    ASSERT_EQ(0, rename(aside.c_str(), path.c_str()));
    EXPECT_EQ(List(), before);
  }
  // The files back: the run stores the records and ends with 0.
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:2,"), std::string::npos) << out;
}

}  // namespace
