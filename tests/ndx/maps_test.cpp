// Id maps and the assertion printer.
#include "ndxtest.h"

namespace {
using namespace ndxt;

// Checks the maps that lead from an index id to the number of its open file, the reloading of a
// super header after a rollback, and the messages of __ASSERT. An id belongs to a class, each
// class has its own map, and the lookups of sets and data files go through these maps. The
// assertion tests switch MemInfo.ProgMode and capture stderr, because the printed text and the
// fault hook are the only visible effects.
class MapsTest : public NdxFixture {};

TEST_F(MapsTest, IdsAreLookedUpInTheMapOfTheirClass) {
  ASSERT_EQ(0, _fls_init(4));
  EXPECT_EQ(2, ndx_id_class(1100));
  EXPECT_EQ(1, ndx_id_class(700));
  EXPECT_EQ(0, ndx_id_class(-1));
  EXPECT_EQ(3, ndx_id_class(1152));
  EXPECT_EQ(0, ndx_id_class(511));
  ASSERT_EQ(0, inc_id_arr(1100, 3));
  ASSERT_EQ(0, inc_id_arr(700, 4));
  int set;
  ASSERT_EQ(0, _fls_find_conv(2, 1100, &set));
  EXPECT_EQ(3, set);
  ASSERT_EQ(0, _fls_find_conv(1, 700, &set));
  EXPECT_EQ(4, set);
  // An id not registered in an existing class is no error: the call succeeds and gives -1. Only a
  // class number outside the four set up above is refused with DF_NOTEX_ERR.
  ASSERT_EQ(0, _fls_find_conv(0, 1100, &set));
  EXPECT_EQ(-1, set);
  ASSERT_EQ(0, _fls_find_conv(0, -1, &set));
  EXPECT_EQ(-1, set);
  EXPECT_EQ(DF_NOTEX_ERR, _fls_find_conv(4, 1, &set));
  EXPECT_EQ(DF_NOTEX_ERR, _fls_add_entry(7, 1, 1));
  EXPECT_EQ(1, del_id_arr(-1));
  // Replacing an entry.
  ASSERT_EQ(0, inc_id_arr(700, 5));
  _fls_find_conv(1, 700, &set);
  EXPECT_EQ(5, set);
}

// Ids of every class, at the ends of its range and beyond them, each registered in its own class
// or in another one: found exactly in the class it was registered in, until removed, and a
// removal or a replacement touches that id alone.
TEST_F(MapsTest, EveryIdIsFoundInTheClassItWasRegisteredInAlone) {
  ASSERT_EQ(0, _fls_init(4));
  struct Case {
    int cls, id;
  };
  const Case cases[] = {{0, 0},     {0, 511},   {0, -1},    {0, -32768}, {0, 1100}, {1, 512},
                        {1, 1023},  {1, 1},     {2, 1024},  {2, 1151},   {2, 2000}, {3, 1152},
                        {3, 32752}, {3, 32767}, {3, 32768}, {3, 70000},  {3, 1151}, {3, 5000}};
  const int n = int(sizeof cases / sizeof cases[0]);
  for (int i = 0; i < n; ++i) ASSERT_EQ(0, _fls_add_entry(cases[i].cls, cases[i].id, 100 + i));
  auto expectAll = [&](int removed, int replaced) {
    for (int i = 0; i < n; ++i) {
      for (int cls = 0; cls < 4; ++cls) {
        // The start value 7 is never an expected answer, so a lookup that leaves set unwritten is
        // noticed.
        int set = 7;
        ASSERT_EQ(0, _fls_find_conv(cls, cases[i].id, &set));
        bool own = cls == cases[i].cls;
        // Another case with the same id in this class.
        int other = -1;
        // Id 1151 is registered in class 2 and again in class 3, so looking up case 9 in class 3
        // must give 116, the value of case 16. The ids removed and replaced below occur in one
        // class each, so this branch need not consider those changes.
        for (int j = 0; j < n; ++j)
          if (j != i && cases[j].cls == cls && cases[j].id == cases[i].id) other = j;
        int want = -1;
        if (own)
          want = i == removed ? -1 : i == replaced ? 9 : 100 + i;
        else if (other >= 0)
          want = 100 + other;
        EXPECT_EQ(want, set) << "id " << cases[i].id << " class " << cls;
      }
    }
  };
  expectAll(-1, -1);
  ASSERT_EQ(0, _fls_remove_entry(3, 1152));
  expectAll(11, -1);
  ASSERT_EQ(0, _fls_add_entry(0, -1, 9));
  expectAll(11, 2);
  ASSERT_EQ(0, _fls_remove_entry(2, 99999));  // never registered: nothing changes
  expectAll(11, 2);
}

TEST_F(MapsTest, ARemovedHitSetIsUnknown) {
  int th = initindexfile(P("h.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  ASSERT_GE(th, 0);
  ASSERT_EQ(0, inc_id_arr(2000, th));
  IDATASET* s;
  EXPECT_EQ(0, prepare_set_ptr(-1, 2000, &s));
  EXPECT_EQ(th, s->dat_file);
  ASSERT_EQ(0, del_id_arr(2000));
  EXPECT_EQ(NDX_NUM_ERR, prepare_set_ptr(-1, 2000, &s));
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(nullptr, prepare_datf2_ptr(-1, 2000));
  EXPECT_EQ(NDX_NUM_ERR, prepare_set_ptr(9, -1, &s));
}

TEST_F(MapsTest, SuperHeaderDroppedByARollbackIsReadAgain) {
  int th = initindexfile(P("h.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  // The flush puts the unchanged header into the file first; it is what the lookup after the
  // rollback has to find, with noofrefs at 0 instead of 99.
  ASSERT_EQ(0, flushindexsets(-1));
  IDATASET* s;
  ASSERT_EQ(0, prepare_set_ptr(th, -1, &s));
  __TR_NDX_WRITE = _TR;
  s->ndx.ch.noofrefs = 99;  // a change inside the transaction
  ASSERT_EQ(0, update_superhead(prepare_datf_ptr(s->dat_file), &s->ndx.ch));
  ndx_state_rollback();
  __TR_NDX_WRITE = 0;
  ASSERT_EQ(0, prepare_set_ptr(-1, 1024, &s));
  EXPECT_EQ(0u, uint32_t(s->ndx.ch.noofrefs));
  EXPECT_EQ(1024, int(s->ndx.ch.azon));
  EXPECT_EQ(ALIVE, int(s->ndx.ch.wr_flag));
}

TEST_F(MapsTest, DebugModePrintsAtMost21Messages) {
  testing::internal::CaptureStderr();
  __ASSERT("ndx/it_bas", 10, 1);  // not in debug mode: nothing
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  MemInfo.ProgMode = pmTest2;
  ASSERT_SET(77);
  testing::internal::CaptureStderr();
  // Messages 0 to 20 are printed, carrying the numbers 100 to 120; the four after them must leave
  // neither output nor a higher count. The 77 in brackets is the value given to ASSERT_SET.
  for (int i = 0; i < 25; ++i) __ASSERT("ndx/it_dat", 100 + i, i);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(21, ndx_assert_count());
  EXPECT_EQ(0u, out.find("\nAssert:ndx/it_dat:100 (0) [77]"));
  EXPECT_NE(std::string::npos, out.find("\nAssert:ndx/it_dat:120 (20) [77]"));
  EXPECT_EQ(std::string::npos, out.find(":121 ("));
}

std::vector<std::string> g_faults;
// Records the calls in a global list, since the hook receives only a path and a number and has no
// object to write to. The list outlives a test, so it must be cleared before use.
void Fault(const char* path, int line) {
  g_faults.push_back(std::string(path) + ":" + std::to_string(line));
}

TEST_F(MapsTest, TestModeHandsTheFailureToTheFaultPath) {
  MemInfo.ProgMode = pmTest | pmTest2;
  NdxFaultHook = Fault;
  g_faults.clear();
  testing::internal::CaptureStderr();
  __ASSERT("ndx/it_add", 5, 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(1u, g_faults.size());
  EXPECT_EQ("ndx/it_add:5", g_faults[0]);
  // Test mode alone (no debug mode) does nothing.
  MemInfo.ProgMode = pmTest;
  __ASSERT("ndx/it_add", 6, 0);
  EXPECT_EQ(1u, g_faults.size());
}

TEST_F(MapsTest, TestModeWithoutAFaultPathAborts) {
  // The block runs in a child process, so neither the abort nor the changed ProgMode reaches the
  // tests that follow.
  EXPECT_DEATH(
      {
        MemInfo.ProgMode = pmTest | pmTest2;
        __ASSERT("ndx/it_del", 1, 0);
      },
      "Assert:ndx/it_del:1");
}

TEST_F(MapsTest, DebugModeReportsAFreeRecordWhereAPageWasExpected) {
  int th = initindexfile(P("h.qth").c_str(), QTH_KIND_TEXT, 0, 0);
  BuildSuper(th, {1200, 1300});
  IDATASET* s;
  ASSERT_EQ(0, prepare_set_ptr(th, -1, &s));
  uint32_t n = 1;
  ACT_PAGE ap;
  ASSERT_EQ(0, readpage(&s->ndx, &n, &ap, nullptr, nullptr, 0));
  ASSERT_EQ(0, returnpage(&s->ndx, &ap));
  // The freed page must be written and the file closed before the tag is patched; otherwise the
  // later read could be answered from memory and never see the damaged byte.
  ASSERT_EQ(0, flushindexsets(-1));
  ASSERT_EQ(0, closeindexsets(-1));
  th = initindexfile(P("h.qth").c_str(), nullptr, 1, 0);
  ASSERT_EQ(0, prepare_set_ptr(th, -1, &s));
  MemInfo.ProgMode = pmTest2;
  testing::internal::CaptureStderr();
  // A record whose tag is neither 0xFF nor 0xFE is reported; a free one only refused.
  uint8_t tag = 0x33;
  Patch(P("h.qth"), long(ndx_rec_pos(1)), &tag, 1);
  EXPECT_EQ(PAGE_NUM_ERR, readpage(&s->ndx, &n, &ap, nullptr, nullptr, 0));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, out.find("Assert:ndx/it_dat:"));
}
}  // namespace
