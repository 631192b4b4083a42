// The in-memory hit-set store and the owner rule of set membership through it.
#include "filtfix.h"
#include "thproj.h"
#include "thstandin.h"

using namespace filtfix;
using namespace minta;

namespace {

class StandIn : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    ThStoreReset();
    ThStandInInstall();
  }
  void TearDown() override {
    ThStoreReset();
    ProjResetForTests();
    FilterTest::TearDown();
  }
};

TEST_F(StandIn, Store) {
  int a = ThStoreNew(3), b = ThStoreNew(4);
  EXPECT_EQ(1152, a);
  EXPECT_EQ(1153, b);
  TDref r = Ref(DF_DOK, 5), nul = Ref(DF_DOK, 0);
  MakeNullDref(&nul);
  EXPECT_EQ(1, ThStoreAddDel(a, &r, 1));
  EXPECT_EQ(1, ThStoreAddDel(a, &r, 1));
  EXPECT_EQ(1, ThStoreAddDel(a, &nul, 1));
  EXPECT_EQ(0, ThStoreAddDel(999, &r, 1));
  unsigned owner = 0;
  std::vector<TDref> refs;
  ASSERT_TRUE(ThStoreInfo(a, &owner, &refs));
  EXPECT_EQ(3u, owner);
  ASSERT_EQ(1u, refs.size());
  EXPECT_EQ(Key(r), Key(refs[0]));
  EXPECT_EQ(1, ThStoreAddDel(a, &r, 0));
  ASSERT_TRUE(ThStoreInfo(a, nullptr, &refs));
  EXPECT_TRUE(refs.empty());
}

// foInSet: the client's own set passes, another client's set is false, postings and super
// indexes are false.
TEST_F(StandIn, OwnerRuleThroughTheFilter) {
  TDref p = Ref(DF_SZEMELY, 1);
  Rec b(DF_DOK, 1);
  ASSERT_EQ(1, ModDrefR(b.mr(), 70, 0, &p));
  b.Put(&store);
  int mine = ThStoreNew(1), theirs = ThStoreNew(2);
  ThStoreAddDel(mine, &p, 1);
  ThStoreAddDel(theirs, &p, 1);
  auto in = [&](int id, unsigned client) {
    return Run(Body({WithInt(Cond(0, 70, foInSet), int16_t(id))}), b.ref, nullptr, client);
  };
  EXPECT_EQ(1, in(mine, 1));
  EXPECT_EQ(0, in(theirs, 1));
  EXPECT_EQ(1, in(theirs, 2));
  EXPECT_EQ(0, in(600, 1));
  EXPECT_EQ(0, in(1100, 1));
  // Not in the set, reversed (the "not in" form).
  EXPECT_EQ(0, Run(Body({WithInt(Cond(0, 70, foInSet), int16_t(mine))}, 1, 1), b.ref, nullptr, 1));
  EXPECT_EQ(1, Run(Body({WithInt(Cond(0, 70, foInSet), int16_t(theirs))}, 1, 1), b.ref, nullptr, 1));
}

}  // namespace
