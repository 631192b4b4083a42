// Matching of incoming records against the database, end to end through the program on a fresh
// sample database: records set aside until the record they name exists, reconciliation ('B'),
// series, candidates through a back reference, deletion of one identity, similar records, and the
// key searches through the index sets.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "runfix.h"

using namespace imptest;

namespace {

std::string RecordOf(const std::string& list, const std::string& ref) {
  size_t at = list.find("record " + ref + " ");
  if (at == std::string::npos) return std::string();
  size_t end = list.find("\nrecord ", at + 1);
  return list.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// The listing's record that holds the line.
std::string RecordWith(const std::string& list, const std::string& line) {
  size_t at = list.find(line);
  if (at == std::string::npos) return std::string();
  size_t start = list.rfind("record ", at);
  size_t end = list.find("\nrecord ", at);
  return list.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

// The last run's per-data-file table of the log, column by column (new, modified, reconciled,
// references created, unchanged, empty) summed over its rows, against the summary line of the
// output ("új:N, mod:N, marad:N, egyez:N"): every record counted in the summary is in a row.
void ExpectTableMatchesSummary(const std::string& out, const std::string& log) {
  size_t at = log.rfind("### Adatfajl");
  ASSERT_NE(at, std::string::npos) << log;
  long sum[6] = {0, 0, 0, 0, 0, 0};
  size_t line = log.find('\n', at);
  while (line != std::string::npos && log.compare(line + 1, 2, "  ") == 0) {
    size_t end = log.find('\n', line + 1);
    std::string row =
        log.substr(line + 1 + 22, end == std::string::npos ? std::string::npos : end - line - 23);
    std::istringstream in(row);
    for (long& v : sum) {
      long n = 0;
      in >> n;
      v += n;
    }
    line = end;
  }
  long sumNew = 0, sumMod = 0, sumSame = 0, sumRec = 0;
  size_t s = out.rfind("új:");
  ASSERT_NE(s, std::string::npos) << out;
  ASSERT_EQ(4, std::sscanf(out.c_str() + s, "új:%ld, mod:%ld, marad:%ld, egyez:%ld", &sumNew,
                           &sumMod, &sumSame, &sumRec))
      << out.substr(s);
  EXPECT_EQ(sumNew, sum[0]) << log.substr(at);
  EXPECT_EQ(sumMod, sum[1]) << log.substr(at);
  EXPECT_EQ(sumRec, sum[2]) << log.substr(at);
  EXPECT_EQ(sumSame, sum[4]) << log.substr(at);
}

const char kCopies[] = "&d DOK\nAtvesz: /MIND\nAzonosito: CIM\n&d PELDANY\nAtvesz: /MIND\nAzonosito: DOKUMENTUM\n";

// A copy whose document comes later waits for it; a copy whose document never comes is reported
// and makes the run fail.
TEST_F(ImportRunTest, ImportMatchSetAsideUntilTheDocumentArrives) {
  Write(run_ + "/peldany.cfg", DescText(kCopies));
  Input("AbAzon:EGY\n$p1\nLELTARI L-1\nDOKUMENTUM $a9\n$a9\nCIM Teszt cím\n$p2\nLELTARI L-2\nDOKUMENTUM $a10\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen /Cpeldany.cfg", &st);
  EXPECT_EQ(st, 1) << out;  // 352: a record was lost
  EXPECT_NE(out.find("!! Félretett, nem importált rekordok:1 !!"), std::string::npos) << out;
  std::string log = Log();
  EXPECT_NE(log.find("EGYp1 : Felretett"), std::string::npos) << log;
  EXPECT_NE(log.find("EGYp1 : Bevive:"), std::string::npos) << log;
  EXPECT_NE(log.find("EGYp2 : Felretett, nem importalt"), std::string::npos) << log;
  std::string list = List();
  std::string doc = RecordWith(list, "IMPORTAZON = EGYa9\n");
  ASSERT_FALSE(doc.empty()) << list;
  std::string docRef = doc.substr(7, doc.find(' ', 7) - 7);
  std::string copy = RecordWith(list, "IMPORTAZON = EGYp1\n");
  EXPECT_NE(copy.find("  DOKUMENTUM = " + docRef + "\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("  LELTARI = L-1\n"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("MEGJEGYZES1"), std::string::npos) << copy;  // the parking note is gone
  EXPECT_EQ(list.find("EGYp2"), std::string::npos) << list;
}

// The set-aside table holds 4000 records: the next one is error 301, counted, and the run fails.
TEST_F(ImportRunTest, ImportMatchFullSetAsideTable) {
  Write(run_ + "/peldany.cfg", DescText(kCopies));
  std::string body = "AbAzon:SOK\n";
  for (int i = 1; i <= 4001; i++)
    body += "$p" + std::to_string(i) + "\nLELTARI L\nDOKUMENTUM $a" + std::to_string(100000 + i) + "\n";
  Input(body);
  std::string before = List();
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen /Cpeldany.cfg", &st);
  EXPECT_EQ(st, 1) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_NE(out.find("Félre:4000"), std::string::npos);
  EXPECT_NE(out.find("!! Félretett, nem importált rekordok:4001 !!"), std::string::npos);
  EXPECT_EQ(List(), before);
}

// 'B': a record identified by key only gets the source's identity; its values stay. Deleting by
// the first source then only takes that identity away.
TEST_F(ImportRunTest, ImportMatchReconcileThenDeleteOneIdentity) {
  Input("AbAzon:KULSO\n$a2\nCIM János vitéz\nEVSZAM 1845\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  ExpectTableMatchesSummary(out, Log());
  Write(run_ + "/egyeztet.cfg", DescText("&d DOK\nCel:B\nAtvesz: /MIND\nAzonosito: CIM\n"));
  Input("AbAzon:MASIK\n$a5\nCIM János vitéz\nEVSZAM 1999\n", "b.qcs");
  out = Run("b.qcs /D" + db_ + " /Aigen /Cegyeztet.cfg", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("egyez:1"), std::string::npos) << out;
  EXPECT_NE(Log().find("MASIKa5 : Azon(d1,1/1,CIM): a1(KULSOa2) Egyeztetve"), std::string::npos) << Log();
  ExpectTableMatchesSummary(out, Log());
  std::string rec = RecordOf(List(), "a1");
  EXPECT_NE(rec.find("  KULSOAZON[0] = MASIKa5\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("  EVSZAM[0] = 1845\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("1999"), std::string::npos) << rec;
  // The same file again finds the record by its new identity.
  out = Run("b.qcs /D" + db_ + " /Aigen /Cegyeztet.cfg", &st);
  EXPECT_EQ(st, 0) << out;
  ExpectTableMatchesSummary(out, Log());
  EXPECT_NE(Log().find("MASIKa5 : AZON: a1(KULSOa2)"), std::string::npos) << Log();
  // Deletion by the first source: the record stays with the other identity.
  Write(run_ + "/torol.cfg", DescText("&d DOK\nCel:T\nAtvesz: /MIND\n"));
  out = Run("in.qcs /D" + db_ + " /Aigen /Ctorol.cfg", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(Log().find(" Törlés helyett módosult"), std::string::npos) << Log();
  rec = RecordOf(List(), "a1");
  EXPECT_NE(rec.find("  IMPORTAZON = MASIKa5\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("KULSOAZON"), std::string::npos) << rec;
  // ... and by the second: now it goes.
  out = Run("b.qcs /D" + db_ + " /Aigen /Ctorol.cfg", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(Log().find(" Töröltem"), std::string::npos) << Log();
  EXPECT_TRUE(RecordOf(List(), "a1").empty());
}

// Series: members are named by '"' and a number; a member deletes the older ones it finds.
TEST_F(ImportRunTest, ImportMatchSeriesDeletesOlderMembers) {
  Input("AbAzon:SOR\n$a5\"1\nCIM Első\n$a5\"2\nCIM Második\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(Log().find("Megszűnt:"), std::string::npos) << Log();
  std::string list = List();
  EXPECT_EQ(list.find(Utf8("CIM = Első")), std::string::npos) << list;
  EXPECT_NE(list.find(Utf8("CIM = Második")), std::string::npos) << list;
  Input("AbAzon:SOR\n$a5\"3\nCIM Harmadik\n", "c.qcs");
  out = Run("c.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  list = List();
  EXPECT_EQ(list.find(Utf8("CIM = Második")), std::string::npos) << list;
  EXPECT_NE(list.find("CIM = Harmadik"), std::string::npos) << list;
  EXPECT_NE(list.find("IMPORTAZON = SORa5\"3\n"), std::string::npos) << list;
}

// A key of a reference field without text keys: the candidates are the records that the
// referenced record lists in its back field (the document's copies).
TEST_F(ImportRunTest, ImportMatchCandidatesThroughTheBackReference) {
  Write(run_ + "/peldany.cfg", DescText(kCopies));
  Input("AbAzon:EGY\n$a9\nCIM Teszt cím\n$p1\nLELTARI L-1\nDOKUMENTUM $a9\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen /Cpeldany.cfg", &st);
  ASSERT_EQ(st, 0) << out;
  std::string before = RecordWith(List(), "IMPORTAZON = EGYp1\n");
  ASSERT_FALSE(before.empty());
  // The document is identified by its title and keeps its copies (fields the sender has are
  // changed, the others stay).
  Write(run_ + "/modosit.cfg",
        DescText("&d DOK\nModosit: /MIND\nAzonosito: CIM\n&d PELDANY\nModosit: /MIND\nAzonosito: DOKUMENTUM\n"));
  Input("AbAzon:MASIK\n$a3\nCIM Teszt cím\n$p7\nLELTARI L-1\nMEGJ Második forrás\nDOKUMENTUM $a3\n", "m.qcs");
  out = Run("m.qcs /D" + db_ + " /Aigen /Cmodosit.cfg", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:0"), std::string::npos) << out;
  EXPECT_NE(Log().find("MASIKp7 : Azon(d1,1/1,DOKUMENTUM): "), std::string::npos) << Log();
  std::string copy = RecordWith(List(), "IMPORTAZON = EGYp1\n");
  EXPECT_NE(copy.find("  KULSOAZON[0] = MASIKp7\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find(Utf8("  MEGJ = Második forrás\n")), std::string::npos) << copy;
}

// Similarity keys list the records that look alike; the record is entered as new.
TEST_F(ImportRunTest, ImportMatchSimilarRecordsAreListed) {
  Input("AbAzon:EGY\n$a1\nCIM Egri csillagok\n");
  int st = -1;
  Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0);
  Write(run_ + "/hasonlo.cfg", DescText("&d DOK\nAtvesz: /MIND\nHasonlo: CIM\n"));
  Input("AbAzon:MASIK\n$a4\nCIM Egri csillagok\nEVSZAM 1901\n", "h.qcs");
  std::string out = Run("h.qcs /D" + db_ + " /Aigen /Chasonlo.cfg", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:1"), std::string::npos) << out;
  EXPECT_NE(Log().find("MASIKa4 : Hason(d1): a1(EGYa1)"), std::string::npos) << Log();
}

// A placeholder of this run whose record turns out to exist (found by key): the records that
// named the placeholder name the existing record, and the placeholder is gone.
TEST_F(ImportRunTest, ImportMatchPlaceholderMergedIntoTheFoundRecord) {
  Input("AbAzon:EGY\n$a1\nCIM Egri csillagok\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  std::string found = RecordWith(List(), "IMPORTAZON = EGYa1\n");
  std::string foundRef = found.substr(7, found.find(' ', 7) - 7);
  Write(run_ + "/cim.cfg", DescText("&d DOK\nAtvesz: /MIND\nAzonosito: CIM\n"));
  Input("AbAzon:MASIK\n$a5\nCIM Gyűjtemény\nKOTETEK $a6\n$a6\nCIM Egri csillagok\n", "m.qcs");
  out = Run("m.qcs /D" + db_ + " /Aigen /Ccim.cfg", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:1"), std::string::npos) << out;
  std::string list = List();
  EXPECT_EQ(list.find("HELYKITOLTO"), std::string::npos) << list;
  std::string coll = RecordWith(list, "IMPORTAZON = MASIKa5\n");
  EXPECT_NE(coll.find("  KOTETEK[0] = " + foundRef + "\n"), std::string::npos) << coll;
  found = RecordWith(list, "IMPORTAZON = EGYa1\n");
  EXPECT_NE(found.find("  KULSOAZON[0] = MASIKa6\n"), std::string::npos) << found;
  EXPECT_EQ(list.find("IMPORTAZON = MASIKa6\n"), std::string::npos) << list;
}

// A record that names itself keeps no reference to itself; its other references stay.
TEST_F(ImportRunTest, ImportMatchSelfReferencesRemoved) {
  Input("AbAzon:EGY\n$a1\nCIM Önmaga\nFODOK $a1\nKOTETEK $a1\nKOTETEK $a2\n$a2\nCIM Kötet\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  std::string list = List();
  std::string self = RecordWith(list, "IMPORTAZON = EGYa1\n");
  ASSERT_FALSE(self.empty()) << list;
  std::string selfRef = self.substr(7, self.find(' ', 7) - 7);
  std::string other = RecordWith(list, "IMPORTAZON = EGYa2\n");
  ASSERT_FALSE(other.empty()) << list;
  std::string otherRef = other.substr(7, other.find(' ', 7) - 7);
  EXPECT_EQ(self.find("FODOK"), std::string::npos) << self;
  EXPECT_EQ(self.find(" = " + selfRef + "\n"), std::string::npos) << self;
  EXPECT_NE(self.find("  KOTETEK[0] = " + otherRef + "\n"), std::string::npos) << self;
}

}  // namespace
