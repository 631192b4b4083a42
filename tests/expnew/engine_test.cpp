// The import engine with program services in memory: field rules, comparisons, key lists,
// placeholder references and writing.
#include <gtest/gtest.h>

#include <cstring>

#include "allvesz.h"
#include "impfix.h"
#include "imptexts.h"
#include "memprog.h"

using namespace imptest;

namespace {

// Field texts stand in the own character set, so the text put into a record and the text expected
// back both pass through this conversion. A raw literal would compare wrongly wherever the two
// sets differ.
std::string Own(const std::string& iso) { return ImpOwnText(iso); }
std::string Text(PMemRec m, unsigned f, int rep = -1) {
  const char* p = static_cast<const char*>(rep < 0 ? GetFldAddr(m, f) : GetFldAddrR(m, f, unsigned(rep)));
  return p ? p : "<none>";
}
// Collects the repeats in stored order, so comparing the result with a vector checks order and
// count as well as the texts. A field without repeats gives an empty vector.
std::vector<std::string> Texts(PMemRec m, unsigned f) {
  std::vector<std::string> r;
  for (unsigned i = 0; i < GetRepNum(m, f); i++) r.push_back(Text(m, f, int(i)));
  return r;
}
// Starts from zeros and always sets the same UniqNum, so two calls with equal arguments give equal
// references. Tests rely on this when they build a reference afresh to look it up.
TDref Ref(unsigned df, unsigned no) {
  TDref d = {};
  d.RecId.Dfile = df & 0xFF;
  d.RecId.RecNo = no;
  d.UniqNum = 1;
  return d;
}

class ImportEngineTest : public ImpDescTest {
 protected:
  // Replaces the engine on each call, so a test looping over descriptors starts without the rules
  // and the target record of the round before, while prog_ and the output it has collected live
  // on. A failed ASSERT here leaves this helper, not the test that called it.
  void Engine(const std::string& body) {
    engine_.reset(new CAllVesz(&prog_, 100));
    std::string d = DescText(body);
    ASSERT_EQ(engine_->ParseDescriptorText(d.data(), d.size()), 0u) << body;
    engine_->SetRecordContext("a1", DF_A);
  }
  void NewRec(PMemRec m, unsigned df = DF_A) { ASSERT_TRUE(NewMemRec(m, TDB_df(df))); }
  // Declared before engine_, which was given its address. Members are destroyed in reverse order,
  // so the engine goes while its services still exist.
  CMemoryHmProg prog_;
  std::unique_ptr<CAllVesz> engine_;
};

// The existing record holds "regi" and the incoming one "uj", or the field is absent. Atvesz and
// Modosit differ when the incoming field is absent: the first removes the old value, the second
// keeps it. Kitolt fills an absent field, but not under the letter Y.
TEST_F(ImportEngineTest, FieldRuleTable) {
  struct Case {
    const char* key;
    char letter;
    bool inHas, exHas;
    const char* result;  // the existing record's field afterwards
    // A replacement counts as 2, the removal and the addition. Removing without a new value, or
    // filling an absent field, counts as 1, and a field left alone as 0.
    int changes;
  } cases[] = {
      {"Atvesz:", 'M', true, true, "uj", 2},     {"Atvesz:", 'M', false, true, "<none>", 1},
      {"Atvesz:", 'M', true, false, "uj", 1},    {"Modosit:", 'M', true, true, "uj", 2},
      {"Modosit:", 'M', false, true, "regi", 0}, {"Kitolt:", 'M', true, true, "regi", 0},
      {"Kitolt:", 'M', true, false, "uj", 1},    {"Vegyit:", 'M', true, true, "regi", 0},
      {"Eldob:", 'M', true, true, "regi", 0},    {"Atvesz:", 'Y', true, true, "regi", 0},
      {"Kitolt:", 'Y', true, false, "<none>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.letter + " in " + std::to_string(c.inHas) + " ex " +
                 std::to_string(c.exHas));
    // For the first case this gives the section "&d a", "Cel:M", "Atvesz: F27". The letter stands
    // inside the section of data file a, before the rule.
    Engine(std::string("&d a\nCel:") + c.letter + "\n" + c.key + " F27\n");
    CAutoMr in;
    NewRec(&in);
    // ApplyFieldRule changes the engine's own TargetRec in place, so the existing record has to be
    // built there. It is freed first because NewMemRec sets it up anew.
    FreeMemRec(engine_->TargetRec);
    ASSERT_TRUE(NewMemRec(engine_->TargetRec, DF_A));
    // An absent field is left unset instead of being given an empty text, because the rules are
    // tested on presence.
    if (c.exHas) ModCstr(engine_->TargetRec, F_CSTR, Own("regi").c_str());
    if (c.inHas) ModCstr(&in.Mr, F_CSTR, Own("uj").c_str());
    EXPECT_EQ(engine_->ApplyFieldRule(&in.Mr, F_CSTR, false), c.changes);
    std::string want = strcmp(c.result, "<none>") == 0 ? "<none>" : Own(c.result);
    EXPECT_EQ(Text(engine_->TargetRec, F_CSTR), want);
  }
}

// Merging ignores case: the incoming "EGY" finds the stored "Egy", which keeps its spelling, and
// "ketto" alone is added, hence 1 change. The letter Y still allows this merge, but it stops
// Atvesz from replacing the filled F27.
TEST_F(ImportEngineTest, MergeAndTheLetterY) {
  for (char letter : {'M', 'Y'}) {
    SCOPED_TRACE(letter);
    Engine(std::string("&d a\nCel:") + letter + "\nVegyit: F36\nAtvesz: F27\n");
    CAutoMr in;
    NewRec(&in);
    // A repeat index far above the number of repeats appends, so consecutive calls store the texts
    // in the order of the calls.
    ModCstrR(&in.Mr, F_RCSTR, 20000, Own("EGY").c_str());
    ModCstrR(&in.Mr, F_RCSTR, 20000, Own("ketto").c_str());
    ModCstr(&in.Mr, F_CSTR, Own("uj").c_str());
    FreeMemRec(engine_->TargetRec);
    ASSERT_TRUE(NewMemRec(engine_->TargetRec, DF_A));
    ModCstrR(engine_->TargetRec, F_RCSTR, 20000, Own("Egy").c_str());
    ModCstr(engine_->TargetRec, F_CSTR, Own("regi").c_str());
    EXPECT_EQ(engine_->ApplyFieldRule(&in.Mr, F_RCSTR, false), 1);
    EXPECT_EQ(Texts(engine_->TargetRec, F_RCSTR), (std::vector<std::string>{Own("Egy"), Own("ketto")}));
    engine_->ApplyFieldRule(&in.Mr, F_CSTR, false);
    EXPECT_EQ(Text(engine_->TargetRec, F_CSTR), Own(letter == 'Y' ? "regi" : "uj"));
  }
}

// The descriptor has a rule for F27 alone, yet the external identifiers are carried over. Of "x",
// "K1a5" and "y" the first is taken; the second equals the target's import identifier and ends the
// copying, so "y" is never reached.
TEST_F(ImportEngineTest, ExternalIdentifiersStopAtTheOwnImportIdentifier) {
  Engine("&d a\nAtvesz: F27\n");
  CAutoMr in;
  NewRec(&in);
  for (const char* s : {"x", "K1a5", "y"}) ModCstrR(&in.Mr, SYS_KULSO_AZON, 20000, Own(s).c_str());
  FreeMemRec(engine_->TargetRec);
  ASSERT_TRUE(NewMemRec(engine_->TargetRec, DF_A));
  // Has to be set before the rule runs, because the incoming identifiers are compared with this
  // field of the target.
  ModCstr(engine_->TargetRec, SYS_IMPORTAZON, Own("K1a5").c_str());
  engine_->ApplyFieldRule(&in.Mr, SYS_KULSO_AZON, false);
  EXPECT_EQ(Texts(engine_->TargetRec, SYS_KULSO_AZON), std::vector<std::string>{Own("x")});
  // An external identifier equal to the record's own import identifier (any case) is removed.
  ModCstrR(engine_->TargetRec, SYS_KULSO_AZON, 20000, Own("k1A5").c_str());
  // The second incoming record adds "z" behind the "x" of the first, so this field gathers
  // identifiers over several calls instead of being replaced.
  CAutoMr in2;
  NewRec(&in2);
  ModCstrR(&in2.Mr, SYS_KULSO_AZON, 20000, Own("z").c_str());
  engine_->ApplyFieldRule(&in2.Mr, SYS_KULSO_AZON, false);
  EXPECT_EQ(Texts(engine_->TargetRec, SYS_KULSO_AZON), (std::vector<std::string>{Own("x"), Own("z")}));
}

// A field can go for two reasons here: the descriptor names it under Eldob, or it is a system
// field such as SYS_UTOLSOMODOSITAS, which goes although /MIND takes everything. F_RCSTR falls
// under neither and stays.
TEST_F(ImportEngineTest, DropFields) {
  Engine("&d a\nAtvesz: /MIND\nEldob: F27\n");
  CAutoMr in;
  NewRec(&in);
  ModCstr(&in.Mr, F_CSTR, Own("x").c_str());
  ModCstrR(&in.Mr, F_RCSTR, 20000, Own("y").c_str());
  ModLong(&in.Mr, SYS_UTOLSOMODOSITAS, 5);
  engine_->DropFields(&in.Mr);
  EXPECT_FALSE((__GetIndex(&in.Mr, F_CSTR) >= 0));
  EXPECT_FALSE((__GetIndex(&in.Mr, SYS_UTOLSOMODOSITAS) >= 0));
  EXPECT_TRUE((__GetIndex(&in.Mr, F_RCSTR) >= 0));
  // A data file without a section loses every field.
  engine_->SetRecordContext("b1", DF_B);
  CAutoMr b;
  NewRec(&b, DF_B);
  ModCstr(&b.Mr, F_CSTR, Own("x").c_str());
  engine_->DropFields(&b.Mr);
  EXPECT_FALSE((__GetIndex(&b.Mr, F_CSTR) >= 0));
}

// An equal field is worth 10000, a field found in the existing record alone adds 1, and a
// differing value takes 1 away. Two equal fields give 20000, the extra repeated text makes 20001,
// and once F_LONG differs the sum is 10000 + 1 - 1 = 10000.
TEST_F(ImportEngineTest, CompareRecordsScoreAndOutcome) {
  Engine("&d a\nAtvesz: /MIND\n");
  CAutoMr in, ex;
  NewRec(&in);
  NewRec(&ex);
  for (PMemRec m : {&in.Mr, &ex.Mr}) {
    ModCstr(m, F_CSTR, Own("cim").c_str());
    ModLong(m, F_LONG, 7);
  }
  uint8_t results[IMP_NUMBERS];
  int score = 0;
  EXPECT_TRUE(engine_->CompareRecords(&in.Mr, &ex.Mr, nullptr, results, &score));
  EXPECT_EQ(score, 20000);
  // A field in the existing record alone: false, and one more point.
  ModCstrR(&ex.Mr, F_RCSTR, 20000, Own("csak itt").c_str());
  EXPECT_FALSE(engine_->CompareRecords(&in.Mr, &ex.Mr, nullptr, results, &score));
  EXPECT_EQ(score, 20001);
  // A different value costs a point; a key compares only its fields.
  ModLong(&ex.Mr, F_LONG, 8);
  EXPECT_FALSE(engine_->CompareRecords(&in.Mr, &ex.Mr, nullptr, results, &score));
  EXPECT_EQ(score, 10000);
  // The key lists field numbers and the rest of the array is zero. F_LONG, now 7 against 8, and
  // F_RCSTR, present on one side, are not listed, so they no longer prevent a match.
  const uint8_t key[IMP_KEY_BYTES] = {F_CSTR, 0};
  EXPECT_TRUE(engine_->CompareRecords(&in.Mr, &ex.Mr, key, results, &score));
  EXPECT_EQ(results[0], 1);
}

// Partners are looked for at any position: the incoming "a" and "b" match the third and first of
// "b", "c", "a". The fields count as equal although the existing one has an extra text, and the
// log gives both repeat counts, 2 and 3.
TEST_F(ImportEngineTest, RepeatedTextsWithPartners) {
  Engine("&d a\nAtvesz: /MIND\n");
  CAutoMr in, ex;
  NewRec(&in);
  NewRec(&ex);
  for (const char* s : {"a", "b"}) ModCstrR(&in.Mr, F_RCSTR, 20000, Own(s).c_str());
  for (const char* s : {"b", "c", "a"}) ModCstrR(&ex.Mr, F_RCSTR, 20000, Own(s).c_str());
  // Starts at a value that neither comparison expects, so a call that left the outcome unwritten
  // would show up.
  int outcome = -1;
  // The services keep collecting output, so it is emptied here to make sure that the line found
  // below comes from this comparison.
  prog_.Console.clear();
  EXPECT_EQ(engine_->CompareField(&in.Mr, &ex.Mr, F_RCSTR, &outcome), 1);
  EXPECT_EQ(outcome, 3);
  EXPECT_NE(prog_.Console.find(" SPECEQ:RepDiffEq:36(2,3)"), std::string::npos) << prog_.Console;
  // Without the sort-table comparison (Nojel clear) fields of different sizes differ at once.
  engine_->Nojel = 0;
  EXPECT_EQ(engine_->CompareField(&in.Mr, &ex.Mr, F_RCSTR, &outcome), 0);
  EXPECT_EQ(outcome, 0);
}

// Two different references count as equal when the records behind them have equal main texts. The
// engine has to read both records through the services, which is why they are stored first.
TEST_F(ImportEngineTest, ReferencesResolvedThroughTheirRecords) {
  Engine("&d a\nAtvesz: /MIND\n");
  // Two stored records with equal main texts under different references.
  CAutoMr r1, r2;
  NewRec(&r1, DF_B);
  NewRec(&r2, DF_B);
  ModCstr(&r1.Mr, F_CSTR, Own("azonos").c_str());
  ModCstr(&r2.Mr, F_CSTR, Own("azonos").c_str());
  ASSERT_EQ(prog_.AddRecord(&r1.Mr), 0);
  ASSERT_EQ(prog_.AddRecord(&r2.Mr), 0);
  // The references can be read from the records only after AddRecord has stored them.
  TDref a = r1.Mr.DbRec->Dref, b = r2.Mr.DbRec->Dref;
  CAutoMr in, ex;
  NewRec(&in);
  NewRec(&ex);
  ModDref(&in.Mr, F_DREF, &a);
  ModDref(&ex.Mr, F_DREF, &b);
  prog_.Console.clear();
  EXPECT_TRUE(engine_->RefFieldsEqual(&in.Mr, &ex.Mr, F_DREF));
  EXPECT_NE(prog_.Console.find(" SPECEQ:Felold:"), std::string::npos) << prog_.Console;
  // The references in the two compared records stay the same and the stored text behind one of
  // them changes. The answer must turn to false, so it may not be remembered from the earlier
  // call.
  ModCstr(&r2.Mr, F_CSTR, Own("mas").c_str());
  ASSERT_EQ(prog_.ModifyRecord(&r2.Mr), 0);
  EXPECT_FALSE(engine_->RefFieldsEqual(&in.Mr, &ex.Mr, F_DREF));
  EXPECT_TRUE(engine_->SpecEqual(Own("x").c_str(), Own("x").c_str(), 1, true));
  // The two texts are identical but hold no letter or digit, and such a text is not accepted as
  // evidence of equality.
  EXPECT_FALSE(engine_->SpecEqual(" ((( ", " ((( ", 1, true));
}

// Fields 59 and 65 are compared by their digits: "[1995-1996]" and "1995-1996 k." both come to
// 19951996. For 65 it is enough that one digit string begins the other, as 96312 begins 96312345,
// and so a text without digits matches anything. Field 60 has no such comparison and gives false
// even for "1" and "1".
TEST(ImportEngineNumbers, NumberKeyEqual) {
  struct Case {
    const char* a;
    const char* b;
    unsigned fld;
    bool equal;
  } cases[] = {
      {"[1995-1996]", "1995-1996 k.", 59, true}, {"1995", "1996", 59, false},
      {"nincs", "sem", 59, true},               {"963-12-3", "ISBN 963123", 65, true},
      {"963 12", "96312345", 65, true},         {"963", "964", 65, false},
      {"abc", "def", 65, true},                 {"abc", "963", 65, true},
      {"1", "1", 60, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CAllVesz::NumberKeyEqual(c.a, c.b, c.fld), c.equal) << c.a << " / " << c.b << " " << c.fld;
}

TEST_F(ImportEngineTest, ManyNewReferencesAllKept) {
  Engine("&d a\nAtvesz: /MIND\n");
  for (unsigned i = 1; i <= 20100; i++) {
    // The reference is a local of the loop body, so the engine has to keep a copy of the value and
    // not the address.
    TDref r = Ref(DF_A, i);
    engine_->AddNewRef(&r);
  }
  EXPECT_EQ(engine_->NewRefs.size(), 20100u);
  // Built anew, so the lookups must go by value. The last one has a number just past the highest
  // added.
  TDref first = Ref(DF_A, 1), last = Ref(DF_A, 20100), none = Ref(DF_A, 20101);
  EXPECT_TRUE(engine_->IsNewRef(&first));
  EXPECT_TRUE(engine_->IsNewRef(&last));
  EXPECT_FALSE(engine_->IsNewRef(&none));
  engine_->RemoveNewRef(&first);
  EXPECT_FALSE(engine_->IsNewRef(&first));
}

// The old reference is number 5 and the new one 9. In {3, 5} the 5 becomes 9 in its place; a list
// without the old reference stays as it was. The single field F_DREF names the old one in each
// case and must be changed too.
TEST_F(ImportEngineTest, ReplaceReferences) {
  Engine("&d a\nAtvesz: /MIND\n");
  TDref oldr = Ref(DF_B, 5), newr = Ref(DF_B, 9), other = Ref(DF_B, 3);
  struct Case {
    std::vector<TDref> reps;
    std::vector<unsigned> after;  // record numbers
  } cases[] = {
      {{other, oldr}, {3, 9}},
      {{oldr, other, newr}, {3, 9}},  // both present: the old one goes, no duplicate
      {{other}, {3}},
  };
  for (const Case& c : cases) {
    CAutoMr m;
    NewRec(&m);
    for (const TDref& r : c.reps) ModDrefR(&m.Mr, F_RDREF, 65000, &r);
    ModDref(&m.Mr, F_DREF, &oldr);
    engine_->ReplaceReferences(&m.Mr, &oldr, &newr);
    std::vector<unsigned> got;
    for (unsigned i = 0; i < GetRepNum(&m.Mr, F_RDREF); i++)
      got.push_back(static_cast<const TDref*>(GetFldAddrR(&m.Mr, F_RDREF, i))->RecId.RecNo);
    EXPECT_EQ(got, c.after);
    EXPECT_TRUE(DREFEQ(GetFldAddr(&m.Mr, F_DREF), &newr));
  }
}

TEST_F(ImportEngineTest, PlaceholderNoteAndBackMarks) {
  Engine("&d a\nAtvesz: /MIND\n");
  // Text follows the fixed note, so the note has to be recognised by its beginning and not by
  // comparing the whole.
  const std::string note = ImpPlaceholderNote() + Own("$2026-12-14");
  // A placeholder that receives real fields loses the note when written; one with only the
  // bookkeeping fields keeps it.
  for (bool real : {true, false}) {
    CAutoMr m;
    NewRec(&m);
    ModCstrR(&m.Mr, SYS_MEGJEGYZES, 20000, note.c_str());
    // These two fields are set in both rounds and do not count as content. F_CSTR, set in the
    // first round alone, is what makes the record a real one.
    ModCstr(&m.Mr, SYS_IMPORTAZON, Own("K1a1").c_str());
    ModLong(&m.Mr, SYS_BEVITEL, 3);
    if (real) ModCstr(&m.Mr, F_CSTR, Own("cim").c_str());
    ASSERT_EQ(engine_->WriteImportedRecord(&m.Mr, false, true, 0), 0);
    PDbRec stored = prog_.Stored(m.Mr.DbRec->Dref);
    ASSERT_NE(stored, nullptr);
    CAutoMr back;
    // Reads the record back from the services, because the stored copy is what must have lost or
    // kept the note.
    ASSERT_EQ(prog_.ReadRecord(&back.Mr, &m.Mr.DbRec->Dref), 0);
    EXPECT_EQ(GetRepNum(&back.Mr, SYS_MEGJEGYZES), real ? 0u : 1u);
  }
  // A record naming a placeholder of this run gives the placeholder a back mark naming the record
  // and the sending identifier (199 bytes: the mark is cut at 79 and keeps its head).
  engine_->SrcDbId = std::string(199, 'S');
  CAutoMr ph;
  NewRec(&ph, DF_B);
  ModCstrR(&ph.Mr, SYS_MEGJEGYZES, 20000, note.c_str());
  // Stored directly through the services and not through WriteImportedRecord, so the record keeps
  // its note and remains a placeholder.
  ASSERT_EQ(prog_.AddRecord(&ph.Mr), 0);
  TDref phRef = ph.Mr.DbRec->Dref;
  engine_->AddNewRef(&phRef);
  CAutoMr rec;
  NewRec(&rec);
  ModDrefR(&rec.Mr, F_RDREF, 65000, &phRef);
  ASSERT_EQ(prog_.AddRecord(&rec.Mr), 0);
  // The record itself is entered as new as well, which lets the check below show that processing
  // its back references takes it off the list.
  engine_->AddNewRef(&rec.Mr.DbRec->Dref);
  engine_->ProcessBackReferences(&rec.Mr);
  EXPECT_FALSE(engine_->IsNewRef(&rec.Mr.DbRec->Dref));
  CAutoMr marked;
  ASSERT_EQ(prog_.ReadRecord(&marked.Mr, &phRef), 0);
  ASSERT_EQ(GetRepNum(&marked.Mr, SYS_MEGJEGYZES1), 1u);
  std::string mark = Text(&marked.Mr, SYS_MEGJEGYZES1, 0);
  EXPECT_LE(mark.size(), size_t(IMP_BACK_MARK_MAX));
  EXPECT_EQ(mark[0], char(IMP_BACK_MARK_LEAD));
  // The comparison starts at 1 because the lead byte stands at 0. The fixed text is 13 bytes long
  // and fills positions 1 to 13, well inside the limit of 79.
  EXPECT_EQ(mark.compare(1, ImpBackMarkText().size(), ImpBackMarkText()), 0);
  EXPECT_EQ(ImpBackMarkText().size(), 13u);
  // Marked once only.
  engine_->ProcessBackReferences(&rec.Mr);
  // Enters the placeholder again so that it certainly counts as new. Only the mark already in the
  // record can then prevent a second one.
  engine_->AddNewRef(&phRef);
  engine_->ProcessBackReferences(&rec.Mr);
  CAutoMr again;
  ASSERT_EQ(prog_.ReadRecord(&again.Mr, &phRef), 0);
  EXPECT_EQ(GetRepNum(&again.Mr, SYS_MEGJEGYZES1), 1u);
  // The placeholder's note is still there: the mark is written in context 2.
  EXPECT_EQ(GetRepNum(&again.Mr, SYS_MEGJEGYZES), 1u);
}

// A failed write hands the service's result back to the caller unchanged. The error entry carries
// it negated in Line, so 42 appears as -42. The setting stays in force, so the second call, with
// other arguments, fails as well and logs its message.
TEST_F(ImportEngineTest, WriteFailuresReported) {
  Engine("&d a\nAtvesz: /MIND\n");
  prog_.FailWrites = 42;
  CAutoMr m;
  NewRec(&m);
  ModCstr(&m.Mr, F_CSTR, Own("x").c_str());
  EXPECT_EQ(engine_->WriteImportedRecord(&m.Mr, false, true, 7), 42);
  ASSERT_EQ(prog_.Errors.size(), 1u);
  EXPECT_EQ(prog_.Errors[0].Code, 306u);
  EXPECT_EQ(prog_.Errors[0].Text, "RekordKiir2");
  EXPECT_EQ(prog_.Errors[0].Line, -42);
  EXPECT_EQ(engine_->WriteImportedRecord(&m.Mr, true, false, 4), 42);
  EXPECT_NE(prog_.Console.find(" Módosítás sikertelen"), std::string::npos);
}

// Despite the name, 0 means that reading may go on and 1 that it ends. With a limit of 2, a count
// of 1 passes and a count of 2 stops, which also raises the stop flag for the rest of the program.
TEST_F(ImportEngineTest, RecordLimitEndsTheLoop) {
  Engine("&d a\nAtvesz: /MIND\n");
  engine_->MaxRecords = 2;
  *prog_.RecordCounter() = 1;
  EXPECT_EQ(engine_->NextRecordAllowed(), 0);
  *prog_.RecordCounter() = 2;
  EXPECT_EQ(engine_->NextRecordAllowed(), 1);
  EXPECT_TRUE(prog_.GetStopFlag());
}

// ---- Keys on the sample description --------------------------------------------------------------

class ImportKeysTest : public ImpSampleTest {};

// A key is a pair of index number and text. On index 48 one leading article is dropped and texts
// equal apart from case are reduced to one: "a b", "A b", "az b" and "b" all come to "b". From "a
// az b" only the first article goes. Index 57 keeps both articles and duplicates.
TEST_F(ImportKeysTest, NormaliseKeyList) {
  typedef CAllVesz::TKeys K;
  struct Case {
    const char* name;
    K in, out;
  } cases[] = {
      {"article and case", {{48, Own("The Egri csillagok")}, {57, Own("x")}, {48, Own("egri csillagok")}},
       {{48, Own("egri csillagok")}, {57, Own("x")}}},
      {"three duplicates", {{48, Own("a b")}, {48, Own("A b")}, {48, Own("az b")}, {48, Own("b")}},
       {{48, Own("b")}}},
      {"one article only", {{48, Own("a az b")}}, {{48, Own("az b")}}},
      {"other indexes untouched", {{57, Own("The x")}, {57, Own("The x")}}, {{57, Own("The x")}, {57, Own("The x")}}},
  };
  // Not const, because NormaliseKeyList works on the list in place.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAllVesz::NormaliseKeyList(&c.in);
    EXPECT_EQ(c.in, c.out);
  }
  std::string isbn = "963-12 34";
  // On index 62 everything but the number is stripped from the key in place. The result is true
  // when no usable key is left, as with "abc"; index 48 is left alone.
  EXPECT_FALSE(CAllVesz::NormaliseIsbnKey(62, &isbn));
  EXPECT_EQ(isbn, "9631234");
  std::string letters = Own("abc");
  EXPECT_TRUE(CAllVesz::NormaliseIsbnKey(62, &letters));
  std::string other = "abc";
  EXPECT_FALSE(CAllVesz::NormaliseIsbnKey(48, &other));
  EXPECT_EQ(other, "abc");
}

// The first number of a key is the index, not the field: field 65 gives keys on index 62. The two
// numbers become 9631 and 96312345, so both are built normally and one remains when only the
// longest is wanted. Field 69 is not named in the descriptor's key.
TEST_F(ImportKeysTest, SearchKeysOfARecord) {
  CMemoryHmProg prog;
  CAllVesz e(&prog, 10);
  std::string d = DescText("&d DOK\nAtvesz: /MIND\nAzonosito: CIM ISBN\n");
  ASSERT_EQ(e.ParseDescriptorText(d.data(), d.size()), 0u);
  e.SetRecordContext("a1", minta::DF_DOK);
  CAutoMr m;
  ASSERT_TRUE(NewMemRec(&m.Mr, minta::DF_DOK));
  ModCstr(&m.Mr, 48, Own("The Egri csillagok").c_str());
  ModCstrR(&m.Mr, 65, 20000, Own("963-1").c_str());
  ModCstrR(&m.Mr, 65, 20000, Own("963-12345").c_str());
  ModCstrR(&m.Mr, 69, 20000, Own("nem kulcs").c_str());
  const uint8_t* key = e.IdKeyOf(minta::DF_DOK, 0);
  ASSERT_NE(key, nullptr);
  for (bool longest : {false, true}) {
    SCOPED_TRACE(longest);
    CAllVesz::TKeys keys;
    ASSERT_EQ(e.BuildFieldKeys(&m.Mr, key, longest, &keys), 0);
    unsigned titles = 0, isbns = 0;
    for (const auto& k : keys) {
      EXPECT_NE(k.first, 50);  // the word index never identifies
      if (k.first == 48) titles++;
      if (k.first == 62) {
        isbns++;
        EXPECT_EQ(k.second.find_first_not_of("0123456789\xf1"), std::string::npos) << k.second;
      }
    }
    EXPECT_EQ(titles, 1u);
    EXPECT_EQ(isbns, longest ? 1u : 2u);
  }
  // The search goes to the services with those keys; no hit set is no hit.
  EXPECT_LT(e.FindByFieldKeys(&m.Mr, key, true), int(HM_FIRST_HITSET));
  // Several keys of one record go out together as a single search.
  ASSERT_EQ(prog.Searches.size(), 1u);
  // A record without any listed field builds no key.
  const uint8_t none[IMP_KEY_BYTES] = {72, 0};
  // When no key can be built the answer is -1, which is also below HM_FIRST_HITSET, so callers can
  // treat it as no hit.
  EXPECT_EQ(e.FindByFieldKeys(&m.Mr, none, true), -1);
}

TEST_F(ImportKeysTest, SimilarRecordsListed) {
  CMemoryHmProg prog;
  CAllVesz e(&prog, 10);
  std::string d = DescText("&d DOK\nAtvesz: /MIND\nHasonlo: CIM\n");
  ASSERT_EQ(e.ParseDescriptorText(d.data(), d.size()), 0u);
  e.SetRecordContext("a1", minta::DF_DOK);
  // Seven hits, K0 to K6, are prepared in this order as the answer to the next search. The log
  // must stop after the fifth, K4.
  for (int i = 0; i < 7; i++) {
    CAutoMr s;
    ASSERT_TRUE(NewMemRec(&s.Mr, minta::DF_DOK));
    ModCstr(&s.Mr, 48, Own("Egri").c_str());
    ModCstr(&s.Mr, SYS_IMPORTAZON, Own("K" + std::to_string(i)).c_str());
    ASSERT_EQ(prog.AddRecord(&s.Mr), 0);
    prog.NextHits.push_back(s.Mr.DbRec->Dref);
  }
  CAutoMr m;
  ASSERT_TRUE(NewMemRec(&m.Mr, minta::DF_DOK));
  ModCstr(&m.Mr, 48, Own("Egri").c_str());
  // Uses the first key made from the Hasonlo line. The letter and number passed here come back in
  // the log as "d1".
  EXPECT_EQ(e.ListSimilarRecords(&m.Mr, e.DfSimKeys->k[minta::DF_DOK][0], 'd', 1), 0);
  EXPECT_NE(prog.Console.find(" Hason(d1): "), std::string::npos) << prog.Console;
  EXPECT_NE(prog.Console.find("(K4)"), std::string::npos);
  EXPECT_EQ(prog.Console.find("(K5)"), std::string::npos);  // the sixth is read, not logged
  EXPECT_TRUE(prog.Hits.Empty());                          // the hit set is released
}

}  // namespace

namespace {

// A take-over never removes a back-reference field that the record upkeep keeps (sample
// description: a document's PELDANYOK, written back by the copies' DOKUMENTUM; a volume's FODOK,
// written back by its parent's KOTETEK); other reference fields are taken over as before.
class ImportKeptBackFieldTest : public ImpSampleTest {};

// Incoming copies are joined to the kept ones, {2} and {1} giving {1, 2} with 1 change. A single
// parent reference can only be replaced, which counts as 2. Field 70 is not kept by the upkeep, so
// an absent incoming value empties it.
TEST_F(ImportKeptBackFieldTest, TakeOverKeepsWhatTheUpkeepWrote) {
  using minta::DF_DOK;
  using minta::DF_KOTET;
  using minta::DF_PELDANY;
  using minta::DF_SZEMELY;
  struct Case {
    const char* name;
    unsigned df, fld;
    std::vector<unsigned> in, ex;  // record numbers of references
    // Passed on as the last argument of ApplyFieldRule. Even when it is set, the existing copies
    // must survive an incoming record that has none.
    bool takeAll;
    std::vector<unsigned> after;
    int changes;
  } cases[] = {
      {"copies kept", DF_DOK, 90, {}, {1}, false, {1}, 0},
      {"copies kept onto a placeholder", DF_DOK, 90, {}, {1, 2}, true, {1, 2}, 0},
      {"incoming copies merged", DF_DOK, 90, {2}, {1}, false, {1, 2}, 1},
      {"parent kept", DF_KOTET, 89, {}, {1}, false, {1}, 0},
      {"parent replaced when given", DF_KOTET, 89, {2}, {1}, false, {2}, 2},
      {"authors taken over", DF_DOK, 70, {}, {1}, false, {}, 1},
  };
  CMemoryHmProg prog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAllVesz engine(&prog, 100);
    std::string d = DescText("&d DOK\nAtvesz: /MIND\n&d KOTET\nAtvesz: /MIND\n");
    ASSERT_EQ(engine.ParseDescriptorText(d.data(), d.size()), 0u);
    engine.SetRecordContext("a1", int(c.df));
    // The reference must point into the data file that the field refers to, so it is chosen by
    // field number.
    unsigned refDf = c.fld == 90   ? unsigned(DF_PELDANY)
                     : c.fld == 70 ? unsigned(DF_SZEMELY)
                                   : unsigned(DF_DOK);
    CAutoMr in;
    ASSERT_TRUE(NewMemRec(&in.Mr, TDB_df(c.df)));
    ASSERT_TRUE(NewMemRec(engine.TargetRec, TDB_df(c.df)));
    // Field 89 is single while others repeat. The field's type decides which calls write it here
    // and which read it back below.
    bool rep = IsRepeatedType(FLD_TYPE(&in.Mr, c.fld));
    auto put = [&](PMemRec m, const std::vector<unsigned>& nos) {
      for (unsigned no : nos) {
        TDref r = Ref(refDf, no);
        if (rep)
          ModDrefR(m, c.fld, IMP_REP_APPEND_DREF, &r);
        else
          ModDref(m, c.fld, &r);
      }
    };
    put(&in.Mr, c.in);
    put(engine.TargetRec, c.ex);
    EXPECT_EQ(engine.ApplyFieldRule(&in.Mr, c.fld, c.takeAll), c.changes);
    std::vector<unsigned> after;
    unsigned n =
        rep ? GetRepNum(engine.TargetRec, c.fld) : (GetFldSize(engine.TargetRec, c.fld) ? 1 : 0);
    for (unsigned i = 0; i < n; i++) {
      const TDref* r = static_cast<const TDref*>(rep ? GetFldAddrR(engine.TargetRec, c.fld, i)
                                                     : GetFldAddr(engine.TargetRec, c.fld));
      // A missing reference is entered as 0, a record number that no case uses, so it shows as a
      // difference instead of being read through a null pointer.
      after.push_back(r ? r->RecId.RecNo : 0);
    }
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
