// The importer's record changes grouped into file-cache transactions: one script of adds, changes
// and deletes (two of them failing inside a group) run with several group sizes gives the answers,
// the references and the stored records of the run with one transaction per change; a group that
// is not ended holds nothing in the files.
#include <gtest/gtest.h>

#include <map>

#include "imprecs.h"
#include "journal.h"
#include "qvfcache.h"
#include "thfixture.h"

namespace {

using thfx::ThDbTest;

struct Outcome {
  std::vector<int> answers;
  std::vector<std::string> refs;              // of the new records, in order
  std::map<std::string, std::string> stored;  // reference -> record bytes, read from the files
};

std::string RefText(const TDref& r) {
  return std::to_string(r.RecId.Dfile) + "/" + std::to_string(r.RecId.RecNo) + "/" +
         std::to_string(r.UniqNum);
}

class ImpGroupTest : public ThDbTest {
 protected:
  void SetUp() override {
    ThDbTest::SetUp();
    ImpRecordsResetForTests();
    // As the importer's hooks do: the data sets' headers go into every transaction, and a cancel
    // reads them back.
    FcEndF = [] { return it_flush_dbfiles(); };
    FcBackF = it_reset_dbfiles;
    saved_journal_ = JournalOn;
    JournalOn = 0;  // no journal file in this fixture
  }
  void TearDown() override {
    ImpEndGroup();
    ImpRecordsResetForTests();
    FcEndF = nullptr;
    FcBackF = nullptr;
    JournalOn = saved_journal_;
    ThDbTest::TearDown();
  }
  int saved_journal_ = 0;

  // The files' records, read outside any transaction.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> m;
    EXPECT_EQ(0, ImpForEachStoredRecord([&](const TDref& r) {
      CAutoMr mr;
      EXPECT_EQ(0, ImpReadRecordChecked(&mr.Mr, &r));
      if (mr.Mr.DbRec)
        m[RefText(r)] = std::string(reinterpret_cast<const char*>(REC_ADDR(mr.Mr.DbRec)),
                                    mr.Mr.DbRec->CurrSize);
      return 0;
    }));
    return m;
  }

  Outcome Script(unsigned group) {
    ImpGroupSize = group;
    Outcome o;
    std::vector<PMemRec> books;
    auto add = [&](const char* title) {
      PMemRec b = New(minta::DF_DOK);
      ModCstr(b, 48, title);
      o.answers.push_back(ImpAddRecordToFiles(b));
      o.refs.push_back(RefText(b->DbRec->Dref));
      books.push_back(b);
    };
    auto change = [&](PMemRec b, const char* title) {
      ModCstr(b, 48, title);
      o.answers.push_back(ImpChangeRecordInFiles(b));
    };
    add("Első");
    add("Második");
    add("Harmadik");
    change(books[1], "Második, javítva");
    // A change of a record that is not stored fails inside the group.
    PMemRec ghost = New(minta::DF_DOK);
    ModCstr(ghost, 48, "Nincs");
    ghost->DbRec->Dref = books[2]->DbRec->Dref;
    ghost->DbRec->Dref.RecId.RecNo += 1000;
    o.answers.push_back(ImpChangeRecordInFiles(ghost));
    add("Negyedik");
    o.answers.push_back(ImpDeleteRecordFromFiles(books[0], 0));
    add("Ötödik");
    // Deleting the deleted record again fails too.
    o.answers.push_back(ImpDeleteRecordFromFiles(books[0], 0));
    change(books[3], "Negyedik, javítva");
    add("Hatodik");
    o.answers.push_back(ImpEndGroup());
    EXPECT_EQ(0u, ImpGroupPending());
    EXPECT_EQ(0, ImpWriteError);
    o.stored = Stored();
    return o;
  }
};

TEST_F(ImpGroupTest, GroupSizesGiveTheRunOfSingleChanges) {
  Outcome want = Script(1);
  // The script's failures are real failures, and its records are stored.
  EXPECT_NE(want.answers[4], 0);
  EXPECT_NE(want.answers[8], 0);
  EXPECT_EQ(want.stored.size(), 5u);
  for (unsigned group : {2u, 3u, 4u, 100u}) {
    SCOPED_TRACE("group of " + std::to_string(group));
    // A fresh database each time.
    TearDown();
    SetUp();
    Outcome got = Script(group);
    for (size_t i = 0; i < want.answers.size(); i++)
      EXPECT_EQ(got.answers[i] != 0, want.answers[i] != 0) << "change " << i;
    EXPECT_EQ(got.refs, want.refs);
    EXPECT_EQ(got.stored, want.stored);
  }
}

// The changes of an open group are held in the write cache: dropped (a killed run), none reaches
// the files; a full group ends by itself.
TEST_F(ImpGroupTest, OpenGroupHoldsItsChangesUntilItEnds) {
  ImpGroupSize = 3;
  for (const char* t : {"Egy", "Kettő"}) {
    PMemRec b = New(minta::DF_DOK);
    ModCstr(b, 48, t);
    ASSERT_EQ(0, ImpAddRecordToFiles(b));
  }
  EXPECT_EQ(2u, ImpGroupPending());
  // What a killed run leaves: the write cache's held changes dropped, nothing written.
  fc_cancel();
  fc_end();
  ImpRecordsResetForTests();
  EXPECT_TRUE(Stored().empty());
  ImpGroupSize = 3;
  for (const char* t : {"Egy", "Kettő", "Három", "Négy"}) {
    PMemRec b = New(minta::DF_DOK);
    ModCstr(b, 48, t);
    ASSERT_EQ(0, ImpAddRecordToFiles(b));
  }
  // The first group was full and ended; the fourth record waits in the next.
  EXPECT_EQ(1u, ImpGroupPending());
  ASSERT_EQ(0, ImpEndGroup());
  EXPECT_EQ(4u, Stored().size());
}

}  // namespace
