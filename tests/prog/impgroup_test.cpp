// The importer's record changes grouped into file-cache transactions: one script of adds, changes
// and deletes (two of them failing inside a group) run with several group sizes gives the answers,
// the references and the stored records of the run with one transaction per change; a group that
// is not ended holds nothing in the files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "imprecs.h"
#include "journal.h"
#include "qvfcache.h"
#include "qvfile.h"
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

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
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
    JournalResetForTests();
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

// A group's journal items are held until the group ends, then go out in one write before its
// changes reach the files: an open group (a killed run) has nothing in the journal. When that
// write fails, none of the group's items is in the journal, so none of its changes is stored and
// the run's later changes are refused.
TEST_F(ImpGroupTest, AGroupsItemsGoOutWhenItEndsAndAFailedWriteLosesTheGroup) {
  // A bare journal file: items only, from offset 0.
  const std::string path = dir_ + "/items.qnf";
  int h = file_create2(path.c_str(), CR_NORMAL);
  ASSERT_GE(h, 0);
  JournalResetForTests();
  JP.FileHandle = int16_t(h);
  JournalOn = 1;
  // The items written: their types, and the references of the new records.
  auto items = [&](std::vector<std::string>* news) {
    std::vector<uint8_t> f = ReadAll(path);
    std::vector<int> types;
    for (size_t pos = 0; pos + 8 <= size_t(JP.FileLen);) {
      uint16_t size = uint16_t(f[pos + 2] | f[pos + 3] << 8);
      types.push_back(f[pos + 4] | f[pos + 5] << 8);
      if (types.back() == jitNEW_REC && news) {
        TDref r;
        memcpy(&r, &f[pos + 4 + 11], sizeof r);
        news->push_back(RefText(r));
      }
      pos += 8 + size;
    }
    return types;
  };
  auto add = [&](const char* title, std::vector<std::string>* refs) {
    PMemRec b = New(minta::DF_DOK);
    ModCstr(b, 48, title);
    int e = ImpAddRecordToFiles(b);
    if (!e) refs->push_back(RefText(b->DbRec->Dref));
    return e;
  };
  ImpGroupSize = 3;
  std::vector<std::string> refs;
  ASSERT_EQ(0, add("Egy", &refs));
  ASSERT_EQ(0, add("Kettő", &refs));
  EXPECT_TRUE(items(nullptr).empty()) << "an open group has nothing in the journal";
  ASSERT_EQ(0, add("Három", &refs));
  std::vector<std::string> news;
  EXPECT_EQ(items(&news), (std::vector<int>{jitTRANZ_START, jitNEW_REC, jitNEW_REC, jitNEW_REC,
                                            jitTRANZ_END, jitDB_OK}));
  EXPECT_EQ(news, refs);
  EXPECT_EQ(Stored().size(), 3u);
  const std::vector<uint8_t> written = ReadAll(path);

  ASSERT_EQ(0, add("Négy", &refs));
  ASSERT_EQ(0, add("Öt", &refs));
  const int32_t len = JP.FileLen, size = JP.FileSize;
  JP.FileLen = 0x7FFFFFFF - 100;  // as if the journal had grown that far: the items do not fit
  JP.FileSize = 0x7FFFFFFF - 50;
  EXPECT_EQ(ImpEndGroup(), errActJrnBig);
  EXPECT_EQ(ImpJournalError, errActJrnBig);
  EXPECT_NE(ImpWriteError, 0) << "the group's records were answered as stored";
  JP.FileLen = len;
  JP.FileSize = size;
  EXPECT_EQ(ReadAll(path), written);
  EXPECT_EQ(Stored().size(), 3u) << "nothing of the lost group in the files";
  std::vector<std::string> later;
  EXPECT_NE(0, add("Hat", &later));
  EXPECT_EQ(Stored().size(), 3u);
}

}  // namespace
