// The importer's key lookups over the index sets (ImpFindByKeys), which keep the answers of
// one-key lookups between changes and know the texts of prefixes no key had: after every step of a
// script of adds, changes, deletes and a group with a failing change, each lookup answers what the
// server's key search answers on the same request at that moment (FindKeySearch, which keeps
// nothing), for texts that the index's comparison takes as equal although their bytes differ.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "impdb.h"
#include "imprecs.h"
#include "journal.h"
#include "keysearch.h"
#include "qvfcache.h"
#include "recidx.h"
#include "srchpck.h"
#include "thfixture.h"

namespace {

using thfx::O;
using thfx::ThDbTest;

constexpr unsigned kImportId = 13;   // the import identifier's field
constexpr unsigned kExternalId = 5;  // the external identifiers' field (repeated)

class ImpLookupTest : public ThDbTest {
 protected:
  void SetUp() override {
    ThDbTest::SetUp();
    ImpRecordsResetForTests();
    ASSERT_EQ(0, RecIdxSetsCreate(DbPath));
    ASSERT_EQ(0, RecIdxSetsClose());
    ASSERT_EQ(0, ImpOpenIndexSets());
    ASSERT_TRUE(ImpIndexesOn);
    saved_journal_ = JournalOn;
    JournalOn = 0;  // no journal file in this fixture
  }
  void TearDown() override {
    ImpEndGroup();
    ImpCloseIndexSets();
    ImpRecordsResetForTests();
    RecIdxResetHooks();
    FcEndF = nullptr;
    FcBackF = nullptr;
    FcBeginF = nullptr;
    JournalOn = saved_journal_;
    ThDbTest::TearDown();
  }
  int saved_journal_ = 0;

  PMemRec Book(const std::string& id, const std::vector<std::string>& external = {}) {
    PMemRec b = New(minta::DF_DOK);
    ModCstr(b, 48, O("Cím").c_str());
    ModCstr(b, kImportId, O(id).c_str());
    for (const std::string& e : external) ModCstrR(b, kExternalId, 20000, O(e).c_str());
    return b;
  }

  // The server's key search on the same request, in reference order.
  static int Fresh(const std::string& own, std::vector<TDref>* hits) {
    TFindKeyRec h;
    memset(&h, 0, sizeof h);
    h.Code = srFindKeyRec;
    h.FormaList = 0x11FF;
    h.MaxNum = 0xFFFF;
    h.Num = 1;
    h.ResTh = 0xFFFF;
    memset(h.Dfile, 0xFF, sizeof h.Dfile);
    h.KeyNum = 25;
    std::vector<uint8_t> body(reinterpret_cast<const uint8_t*>(&h),
                              reinterpret_cast<const uint8_t*>(&h) + sizeof h);
    body.push_back(uint8_t(minta::IF_KULSOAZON));
    body.push_back(0);
    body.insert(body.end(), own.begin(), own.end());
    body.push_back(0);
    TFindResult res;
    int e = FindKeySearch(body.data(), body.size(), 0, &res);
    hits->clear();
    if (e == KEY_NOT_FOUND) return 15;
    if (e) return e;
    *hits = res.hits;
    return hits->empty() ? 15 : 0;
  }

  // Every text asked twice (the second answer may be a kept one) and against the fresh search.
  void Check(const std::string& step) {
    static const char* texts[] = {"LC 1", "lc 1", "LC1", "lc-1",   "LCX$a1", "lcx$A1",
                                  "Ő 7",  "O 7",  "ő 7", "LCX$a2", "NINCS"};
    for (int round = 0; round < 2; round++)
      for (const char* t : texts) {
        std::string own = O(t);
        std::vector<TDref> want, got;
        int we = Fresh(own, &want);
        int ge = ImpFindByKeys({{uint16_t(minta::IF_KULSOAZON), own}}, -1, &got);
        EXPECT_EQ(we, ge) << step << ": " << t << " round " << round;
        ASSERT_EQ(want.size(), got.size()) << step << ": " << t << " round " << round;
        for (size_t i = 0; i < want.size(); i++)
          EXPECT_EQ(0, memcmp(&want[i], &got[i], sizeof(TDref))) << step << ": " << t;
      }
  }
};

TEST_F(ImpLookupTest, KeptAnswersFollowEveryChange) {
  // Prefixes of no key yet: their texts are answered without a search until keys come.
  EXPECT_TRUE(ImpNoteAbsentPrefix(minta::IF_KULSOAZON, O("LCX")));
  EXPECT_TRUE(ImpNoteAbsentPrefix(minta::IF_KULSOAZON, O("lc")));
  Check("empty");
  PMemRec a = Book("LCX$a1", {"LC 1"});
  ASSERT_EQ(0, ImpAddRecordToFiles(a));
  Check("first record");
  EXPECT_FALSE(ImpNoteAbsentPrefix(minta::IF_KULSOAZON, O("LC ")));  // a key begins with it
  // Texts the comparison takes as equal: case, a hyphen, a missing blank, an accent.
  PMemRec b = Book("lcx$A1", {"lc-1", "Ő 7"});
  ASSERT_EQ(0, ImpAddRecordToFiles(b));
  Check("second record");
  ModCstr(a, kImportId, O("LCX$a2").c_str());
  ASSERT_EQ(0, ImpChangeRecordInFiles(a));
  Check("first record's identifier changed");
  DelFld(b, kExternalId);
  ModCstrR(b, kExternalId, 20000, O("o 7").c_str());
  ASSERT_EQ(0, ImpChangeRecordInFiles(b));
  Check("second record's external identifiers changed");
  ASSERT_EQ(0, ImpDeleteRecordFromFiles(a, 0));
  Check("first record deleted");

  // A group, with a change that fails inside it: the group is made again change by change.
  ImpGroupSize = 8;
  PMemRec c = Book("LC1");
  ASSERT_EQ(0, ImpAddRecordToFiles(c));
  Check("in a group");
  PMemRec ghost = Book("LCX$a1");
  ghost->DbRec->Dref = c->DbRec->Dref;
  ghost->DbRec->Dref.RecId.RecNo += 1000;
  EXPECT_NE(0, ImpChangeRecordInFiles(ghost));
  Check("after the failed change");
  ASSERT_EQ(0, ImpDeleteRecordFromFiles(b, 0));
  Check("second record deleted in the group");
  ASSERT_EQ(0, ImpEndGroup());
  Check("group ended");
}

}  // namespace
