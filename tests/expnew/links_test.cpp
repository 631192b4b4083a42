// Links of incoming records, end to end through the program on a fresh sample database: a link
// names the record that its reference text names, in the data file that the text names, whatever
// the field would rather point to; the numbers that the sending database gave the linking record
// never take a link away; a sub-record link that names no sub-record is refused with its line.
// An identifier finds a record of the kind asked for, never one of another kind that carries it.
// The stored records are read back with `sampledb list`.
#include <gtest/gtest.h>

#include <string>

#include "runfix.h"

using namespace imptest;

namespace {

const char kAllKinds[] =
    "&d DOK\nAtvesz: /MIND\n&d SZEMELY\nAtvesz: /MIND\n&d PELDANY\nAtvesz: /MIND\n"
    "&d S_IMPR\nAtvesz: /MIND\n";

// The listing's record whose import identifier is id ("" when there is none).
std::string RecordOf(const std::string& list, const std::string& id) {
  size_t at = list.find("  IMPORTAZON = " + id + "\n");
  if (at == std::string::npos) return std::string();
  size_t start = list.rfind("record ", at);
  size_t end = list.find("\nrecord ", at);
  return list.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

std::string RefOf(const std::string& record) {
  return record.empty() ? std::string() : record.substr(7, record.find(' ', 7) - 7);
}

// Every record is new in a fresh database, which numbers the records of the catalogue data set
// one after the other (f1 is 1, the document $a1 of the file becomes a2, ...): $a2, $a3, $a4 and
// $f6 name, by the sending database's numbers, the records that their own links name here. Those
// links were taken away once as links of a record to itself. $p1, $a3 (SZERZOK) and $p2 link to a
// record of another kind than the field's own (a copy to a person, an author to a document, a
// copy to a person of a later line): a link names what its reference names, and is kept.
TEST_F(ImportRunTest, LinksNameTheRecordTheirReferenceNames) {
  Write(run_ + "/ostrana.cfg", DescText(kAllKinds));
  Input("AbAzon:EGY\n"
        "$f1\nNEV Petőfi#Sándor\n"
        "$a1\nCIM János vitéz\nSZERZOK $f1\n"
        "$a2\nCIM Második\nKOTETEK $a1\n"
        "$a3\nCIM Harmadik\nSZERZOK $a2\n"
        "$a4\nCIM Negyedik\nFODOK $a3\n"
        "$f7\nNEV Arany#János\n"
        "$f6\nNEV Tompa#Mihály\nLATDMEG $f7\n"
        "$p1\nLELTARI LT-1\nDOKUMENTUM $f1\n"
        "$p2\nLELTARI LT-2\nDOKUMENTUM $f9\n"
        "$f9\nNEV Jókai#Mór\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:10, mod:0"), std::string::npos) << out;
  const std::string list = List();
  struct {
    const char* from;  // the linking record's import identifier
    const char* line;  // its link as the listing shows it, without the reference
    const char* to;    // the import identifier of the record it names
    bool sameNumbers;  // the linking record's reference in the file is the target's here
  } links[] = {
      {"EGYa1", "SZERZOK[0] = ", "EGYf1", false},
      {"EGYa2", "KOTETEK[0] = ", "EGYa1", true},
      {"EGYa3", "SZERZOK[0] = ", "EGYa2", true},
      {"EGYa4", "FODOK = ", "EGYa3", true},
      {"EGYf6", "LATDMEG[0] = ", "EGYf7", true},
      {"EGYp1", "DOKUMENTUM = ", "EGYf1", false},
      {"EGYp2", "DOKUMENTUM = ", "EGYf9", false},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(std::string(l.from) + " " + l.line + l.to);
    std::string from = RecordOf(list, l.from), to = RefOf(RecordOf(list, l.to));
    ASSERT_FALSE(from.empty()) << list;
    ASSERT_FALSE(to.empty()) << list;
    if (l.sameNumbers) {
      ASSERT_EQ(to, std::string(l.from).substr(3)) << list;
    }
    EXPECT_NE(from.find("  " + std::string(l.line) + to + "\n"), std::string::npos) << from;
  }
  // The person that a copy names gains nothing: no field of it holds a copy's back link.
  std::string person = RecordOf(list, "EGYf1");
  size_t entered = person.find("  BEVITEL = ");
  ASSERT_NE(entered, std::string::npos) << person;
  person.erase(entered, person.find('\n', entered) + 1 - entered);
  EXPECT_EQ(person, "record " + RefOf(person) + " SZEMELY SZEMELY\n  IMPORTAZON = EGYf1\n" +
                        Utf8("  NEV = Petőfi#Sándor\n"));
  EXPECT_EQ(list.find("HELYKITOLTO"), std::string::npos) << list;
  // The same file again changes nothing: each record is found and its links are the same.
  out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:0, mod:0, marad:10"), std::string::npos) << out;
  EXPECT_EQ(List(), list);
}

// An identifier that records of two kinds hold (one as its own import identifier, the other as an
// external one) names the record of the kind asked for: an incoming document is not merged into
// a person that carries its identifier (its title once became the person's name), and a link
// names the holder in its reference's data file whichever holder the index lists first. The two
// identifiers below are held in both orders of entry, so that one of them has the other kind's
// holder first whatever order the index keeps equal keys in.
TEST_F(ImportRunTest, AnIdentifierNamesTheRecordOfTheKindAskedFor) {
  Write(run_ + "/ostrana.cfg", DescText(kAllKinds));
  Input("AbAzon:EGY\n"
        "$f1\nNEV Petőfi#Sándor\n"
        "$f2\nNEV Arany#János\nKULSOAZON EGYa1\n"
        "$a1\nCIM János vitéz\nKULSOAZON EGYf1\n"
        "$p1\nLELTARI LT-1\nDOKUMENTUM $a1\n"
        "$a2\nCIM Toldi\nSZERZOK $f1\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:5, mod:0"), std::string::npos) << out;
  const std::string list = List();
  std::string petofi = RecordOf(list, "EGYf1"), arany = RecordOf(list, "EGYf2");
  std::string doc = RecordOf(list, "EGYa1");
  EXPECT_NE(petofi.find(Utf8("  NEV = Petőfi#Sándor\n")), std::string::npos) << petofi;
  EXPECT_NE(arany.find(Utf8("  NEV = Arany#János\n")), std::string::npos) << arany;
  EXPECT_EQ(petofi.find("KULSOAZON"), std::string::npos) << petofi;
  EXPECT_EQ(arany.find("KULSOAZON[1]"), std::string::npos) << arany;
  EXPECT_NE(doc.find(Utf8("  CIM = János vitéz\n")), std::string::npos) << list;
  EXPECT_NE(RecordOf(list, "EGYp1").find("  DOKUMENTUM = " + RefOf(doc) + "\n"),
            std::string::npos)
      << list;
  EXPECT_NE(RecordOf(list, "EGYa2").find("  SZERZOK[0] = " + RefOf(petofi) + "\n"),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find("HELYKITOLTO"), std::string::npos) << list;
  // The log names the holders of the other kind that the document's identifiers met.
  EXPECT_NE(Log().find("\n !!! HIBA: rossz talált rekord: " + RefOf(arany)), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("\n !!! HIBA: rossz talált rekord: " + RefOf(petofi)), std::string::npos)
      << Log();
}

// The new-record mark ("UJREKORD$" and an identifier in a note) that records of two kinds hold
// names the record of the incoming record's kind: a person is not merged into a document that
// carries its mark (the person's name once overwrote the document's title: both are field 48),
// nor a document into a person. Each mark is held by a document and a person, so that one of the
// two incoming records meets the other kind's holder first whatever order the index keeps.
TEST_F(ImportRunTest, TheNewRecordMarkNamesTheRecordOfTheKindAskedFor) {
  Write(run_ + "/ostrana.cfg", DescText(kAllKinds));
  Input("AbAzon:KET\n"
        "$a1\nCIM Régi cím\nMEGJEGYZES UJREKORD$EGYf1\n"
        "$f1\nNEV Régi név\nMEGJEGYZES UJREKORD$EGYf1\n"
        "$f2\nNEV Másik név\nMEGJEGYZES UJREKORD$EGYa9\n"
        "$a2\nCIM Másik cím\nMEGJEGYZES UJREKORD$EGYa9\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  Input("AbAzon:EGY\n$f1\nNEV Petőfi#Sándor\n$a9\nCIM János vitéz\n", "uj.qcs");
  out = Run("uj.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("új:0"), std::string::npos) << out;
  const std::string list = List();
  EXPECT_NE(RecordOf(list, "KETf1").find(Utf8("  NEV = Petőfi#Sándor\n")), std::string::npos)
      << list;
  EXPECT_NE(RecordOf(list, "KETa2").find(Utf8("  CIM = János vitéz\n")), std::string::npos)
      << list;
  EXPECT_NE(RecordOf(list, "KETa1").find(Utf8("  CIM = Régi cím\n")), std::string::npos) << list;
  EXPECT_NE(RecordOf(list, "KETf2").find(Utf8("  NEV = Másik név\n")), std::string::npos) << list;
  for (const char* other : {"KETa1", "KETf2"})
    EXPECT_EQ(RecordOf(list, other).find("NEV = Pet"), std::string::npos) << list;
  EXPECT_EQ(RecordOf(list, "KETa1").find("KULSOAZON"), std::string::npos) << list;
  EXPECT_EQ(RecordOf(list, "KETf2").find("KULSOAZON"), std::string::npos) << list;
}

// A series member deletes the older members of its own kind only: a person that carries the
// series' name as an external identifier is no member (it was once deleted as an older one).
TEST_F(ImportRunTest, ASeriesDeletesOnlyMembersOfItsKind) {
  Write(run_ + "/ostrana.cfg", DescText(kAllKinds));
  Input("AbAzon:SOR\n$f1\nNEV Petőfi#Sándor\nKULSOAZON SORa5\nKULSOAZON SORa5\"1\n"
        "$a5\"1\nCIM Első\n$a5\"2\nCIM Második\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  const std::string list = List();
  EXPECT_NE(RecordOf(list, "SORf1").find(Utf8("  NEV = Petőfi#Sándor\n")), std::string::npos)
      << list << Log();
  EXPECT_EQ(list.find(Utf8("CIM = Első")), std::string::npos) << list;
  EXPECT_NE(list.find(Utf8("CIM = Második")), std::string::npos) << list;
}

// A reference whose record keeps no back reference to it (a volume's parent field naming another
// volume: the parent link is kept only into the documents' data file) leaves no dropped-reference
// mark in that record when it is replaced; one that was kept back (a document parent) does.
TEST_F(ImportRunTest, ADroppedReferenceIsMarkedOnlyWhereItWasKeptBack) {
  Write(run_ + "/ostrana.cfg", DescText(kAllKinds + std::string("&d KOTET\nAtvesz: /MIND\n")));
  Input("AbAzon:EGY\n$a1\nCIM Sorozat\n$b2\nCIM Kötet kettő\n"
        "$b1\nCIM Kötet egy\nFODOK $b2\n$b3\nCIM Kötet három\nFODOK $a1\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  std::string list = List();
  EXPECT_NE(RecordOf(list, "EGYa1").find("  KOTETEK[0] = " + RefOf(RecordOf(list, "EGYb3"))),
            std::string::npos)
      << list;
  EXPECT_EQ(RecordOf(list, "EGYb2").find("KOTETEK"), std::string::npos) << list;
  Input("AbAzon:EGY\n$a1\nCIM Sorozat\n$b2\nCIM Kötet kettő\n"
        "$b1\nCIM Kötet egy\nFODOK $a1\n$b3\nCIM Kötet három\nFODOK $b2\n", "mod.qcs");
  out = Run("mod.qcs /D" + db_ + " /Aigen", &st);
  ASSERT_EQ(st, 0) << out;
  list = List();
  EXPECT_EQ(RecordOf(list, "EGYb2").find("MEGJEGYZES1"), std::string::npos) << list;
  EXPECT_NE(RecordOf(list, "EGYa1").find("MEGJEGYZES1"), std::string::npos) << list;
}

// A sub-record field whose reference names a record that is no sub-record waiting in the file is
// refused with 329 and its line; the record is stored without it, the summary counts it and the
// run ends with 1.
TEST_F(ImportRunTest, ASubRecordLinkToAPersonIsRefusedWithItsLine) {
  Write(run_ + "/ostrana.cfg", DescText(kAllKinds));
  Input("AbAzon:EGY\n$f1\nNEV Petőfi#Sándor\n$a1\nCIM János vitéz\nIMPRESSZUM $f1\n"
        "SZERZOK $f1\n");
  int st = -1;
  std::string out = Run("in.qcs /D" + db_ + " /Aigen", &st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_NE(out.find("!!   1.HIBA(329): Definiálatlan almező hivatkozás / $f1 (7.sor)  !!"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("új:2, mod:0"), std::string::npos) << out;
  EXPECT_NE(out.find("\n!! Definiálatlan almező hivatkozások:1 !!"), std::string::npos) << out;
  EXPECT_NE(out.find("\n!! Hibák:1 !!"), std::string::npos) << out;
  EXPECT_NE(out.find("ErrorLevel: 1 (0001)"), std::string::npos) << out;
  const std::string list = List();
  std::string doc = RecordOf(list, "EGYa1");
  EXPECT_EQ(doc.find("IMPRESSZUM"), std::string::npos) << doc;
  EXPECT_NE(doc.find("  SZERZOK[0] = " + RefOf(RecordOf(list, "EGYf1")) + "\n"),
            std::string::npos)
      << doc;
}

}  // namespace
