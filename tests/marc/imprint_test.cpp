// Record-level helpers on records of a small test description: the imprint marks of a document
// (including a new imprint repetition when there is none) and the text test of a field.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbbuilder.h"
#include "expconfig.h"
#include "labrec.h"
#include "marcfillhun.h"

namespace {

enum : unsigned { DF_DOC = 48, DF_IMP = 60 };

std::unique_ptr<TDbaseInfo> BuildDesc() {
  DbBuilder b;
  b.DataSet(1, "teszt");
  b.DataFile(DF_DOC, "a", "Dokumentumok", 53, 1);
  b.DataFile(DF_IMP, "b", "Impresszum", 60);
  auto& sys = b.RecType(47, "SYS");
  sys.Range(3, 13);
  sys.Field(3, "MEGJ1", CSTR_FLD);
  b.RecType(53, "DOK")
      .Field(48, "CIM", CSTR_FLD)
      .Field(49, "TOBB", REP_CSTR_FLD)
      .Field(50, "SZAM", WORD_FLD)
      .Field(57, "KIADAS", TFieldType(REP_SUB_FLD | DF_IMP))
      .Field(58, "GYARTAS", TFieldType(REP_SUB_FLD | DF_IMP))
      .Field(67, "HELY", CSTR_FLD);
  b.RecType(60, "IMP")
      .Field(48, "KIADO", CSTR_FLD)
      .Field(49, "KIADO2", CSTR_FLD)
      .Field(50, "HELYE", CSTR_FLD)
      .Field(51, "HELYE2", CSTR_FLD)
      .Field(52, "JEL", CSTR_FLD);
  return b.Build();
}

const std::string kPlace = "\x56\xC4\x20\xA8\x7A\x9E\x9C\xE6\x9E";
const std::string kMarkA = "\x42\xCB\x22\x9E\x22\x43";
const std::string kMarkB = "\x42\xCA\x22\xA8\x22\x43";

struct RecTest : ::testing::Test {
  PDbaseInfo saved = DbaseInfo;
  std::unique_ptr<TDbaseInfo> desc = BuildDesc();
  TMemRec doc;
  void SetUp() override {
    DbaseInfo = desc.get();
    LabResetState();
    ASSERT_EQ(1, NewMemRec(&doc, TDB_df(DF_DOC)));
  }
  void TearDown() override {
    FreeMemRec(&doc);
    DbaseInfo = saved;
    LabResetState();
  }
  // Appends an imprint repetition with the given fields (field number -> text).
  void AddImprint(unsigned fld, const std::vector<std::pair<unsigned, std::string>>& fields) {
    TMemRec sub;
    ASSERT_EQ(1, NewMemRec(&sub, TDB_df(DF_IMP)));
    for (auto& f : fields) ASSERT_TRUE(ModCstr(&sub, f.first, f.second.c_str()));
    ModSubR(&doc, fld, GetRepNum(&doc, fld), &sub);
    FreeMemRec(&sub);
  }
  // Field 52 of each repetition ("-" when absent).
  std::vector<std::string> Marks(unsigned fld) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < GetRepNum(&doc, fld); i++) {
      TMemRec sub;
      EXPECT_TRUE(GetSubR(&doc, fld, i, &sub));
      const char* m = static_cast<const char*>(GetFldAddr(&sub, 52));
      v.push_back(m ? m : "-");
      FreeMemRec(&sub);
    }
    return v;
  }
  std::string Text(unsigned fld) {
    const char* s = static_cast<const char*>(GetFldAddr(&doc, fld));
    return s ? s : "-";
  }
};

TEST_F(RecTest, ImprintMarksAndTheNewRepetition) {
  // No imprint at all: one new repetition holding only both marks; the place text is set.
  CFillHun::FixImprint(&doc);
  EXPECT_EQ(Marks(57), (std::vector<std::string>{kMarkA + kMarkB}));
  EXPECT_EQ(Marks(58), (std::vector<std::string>{}));
  EXPECT_EQ(Text(67), kPlace);
  TMemRec sub;
  ASSERT_TRUE(GetSubR(&doc, 57, 0, &sub));
  for (unsigned f : {48u, 49u, 50u, 51u}) EXPECT_EQ(GetRepNum(&sub, f), 0u) << f;
  FreeMemRec(&sub);
  // Running it again changes nothing.
  CFillHun::FixImprint(&doc);
  EXPECT_EQ(Marks(57), (std::vector<std::string>{kMarkA + kMarkB}));
}

TEST_F(RecTest, ImprintRepetitionsAreMarkedBySide) {
  ASSERT_TRUE(ModCstr(&doc, 67, "Bp."));
  AddImprint(57, {{48, "Kiado"}});                 // name side only: B
  AddImprint(57, {{51, "Hely"}});                  // place side only: A
  AddImprint(57, {{49, "Kiado"}, {50, "Hely"}});   // both: unmarked
  AddImprint(57, {{52, "x"}});                     // neither: left as it is
  AddImprint(58, {{50, "Hely"}});                  // the other field: A
  CFillHun::FixImprint(&doc);
  EXPECT_EQ(Marks(57), (std::vector<std::string>{kMarkB, kMarkA, "-", "x"}));
  EXPECT_EQ(Marks(58), (std::vector<std::string>{kMarkA}));
  EXPECT_EQ(Text(67), "Bp.");  // a place already there is kept
}

TEST_F(RecTest, TextFieldHoldsValue) {
  ASSERT_TRUE(ModCstr(&doc, 48, "Alma"));
  ASSERT_TRUE(ModCstrR(&doc, 49, 0, "egy"));
  ASSERT_TRUE(ModCstrR(&doc, 49, 1, "ketto"));
  ASSERT_TRUE(ModWord(&doc, 50, 0x6C41));  // "Al" as bytes of another type
  struct Case {
    unsigned fld;
    const char* text;
    int want;
  } cases[] = {
      {48, "Alma", 1},  {48, "alma", 0}, {48, "Alm", 0},   {48, "Almaa", 0}, {48, "", 0},
      {49, "egy", 1},   {49, "ketto", 1}, {49, "KETTO", 0}, {49, "harom", 0},
      {50, "Al", 0},    {67, "", 0},      {67, "Bp.", 0},  {57, "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CstrFldHasValue(nullptr, &doc, int(c.fld), c.text), c.want) << c.fld << " " << c.text;
  EXPECT_EQ(CstrFldHasValue(nullptr, nullptr, 48, "Alma"), 0);
}

}  // namespace
