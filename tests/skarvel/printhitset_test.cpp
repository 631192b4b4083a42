// The program side of a print job as the query run plays it (PrintHitSet): the standard module
// over a hit set of a local record service, framed or plain, with the skip and max counts; a hit
// set that is not there and a module that refuses to start end at once.
#include <algorithm>
#include <string>
#include <vector>

#include "clmanager.h"
#include "prtfixture.h"
#include "qvunicode.h"
#include "skclient.h"
#include "stdprtmod.h"

namespace {

using namespace minta;

class PrintHitSetTest : public PrintTest {
 protected:
  void SetUp() override {
    PrintTest::SetUp();
    for (unsigned k = 1; k <= 6; ++k) {
      RecordBuilder r(DF_DOK, k);
      r.Text(48, u8"Cím " + std::to_string(k));
      Add(r);
      Refs.push_back(r.Dref());
    }
    Service.AddHitSet(1300, Refs);
    Prog = CreateManager(0, MGR_NO_THREAD | MGR_NO_ADDRESS, nullptr, nullptr);
    ASSERT_NE(Prog, nullptr);
    Io.Out = [this](const std::string& s) { Text += s; };
    Io.Err = [this](const std::string& s) { Text += s; };
    Io.WOut = [this](const std::wstring& w) { Text += UnicodeToUtf8(w); };
  }
  void TearDown() override {
    DestroyObject(Prog);
    PrintTest::TearDown();
  }
  bool Print(PrintState& st, uint16_t hitset = 1300, TPrintModuleStart start = StdModuleStart) {
    return PrintHitSet(Prog, start, st, hitset, 0, nullptr, Io, &Service);
  }
  std::string Frame(unsigned k) { return "------[ " + Dref2Str(&Refs[k - 1]) + " ]---"; }

  std::vector<TDref> Refs;
  TManager* Prog = nullptr;
  QueryIo Io;
  std::string Text;  // UTF-8
};

// Framed: one frame per record with its reference, the record's lines under it, every record
// counted as printed.
TEST_F(PrintHitSetTest, FramedListingOfEveryHit) {
  PrintState st;
  st.Framed = 1;
  EXPECT_TRUE(Print(st));
  EXPECT_EQ(st.Printed, 6u);
  size_t at = 0;
  for (unsigned k = 1; k <= 6; ++k) {
    size_t f = Text.find(Frame(k), at);
    ASSERT_NE(f, std::string::npos) << k << Text;
    size_t t = Text.find(u8"CIM: Cím " + std::to_string(k) + "\n", f);
    ASSERT_NE(t, std::string::npos) << k << Text;
    at = t;
  }
  EXPECT_EQ(Text.find('\0'), std::string::npos);
}

// Skip and max as the query run sets them (max counts the hits from the first, skipped ones
// included): the window's records only, the job cancelled after the last one.
TEST_F(PrintHitSetTest, SkipAndMaxCutTheWindow) {
  struct Case {
    uint32_t skip, max;
    std::vector<unsigned> shown;
    bool done;
  } cases[] = {
      {2, 4, {3, 4}, false},
      {0, 1, {1}, false},
      {5, 0, {6}, true},
      {0, 6, {1, 2, 3, 4, 5, 6}, false},
  };
  for (const Case& c : cases) {
    Text.clear();
    PrintState st;
    st.Framed = 1;
    st.SkipCount = c.skip;
    st.MaxCount = c.max;
    EXPECT_EQ(Print(st), c.done) << c.skip << " " << c.max;
    EXPECT_EQ(st.Printed, c.shown.size()) << c.skip << " " << c.max;
    for (unsigned k = 1; k <= 6; ++k) {
      bool want = std::find(c.shown.begin(), c.shown.end(), k) != c.shown.end();
      EXPECT_EQ(Text.find(Frame(k)) != std::string::npos, want) << c.skip << " " << c.max << " " << k;
      EXPECT_EQ(Text.find(u8"Cím " + std::to_string(k) + "\n") != std::string::npos, want) << k;
    }
  }
}

// Plain (the php form): the record texts without frames.
TEST_F(PrintHitSetTest, PlainListingHasNoFrames) {
  PrintState st;
  EXPECT_TRUE(Print(st));
  EXPECT_EQ(Text.find("------["), std::string::npos);
  for (unsigned k = 1; k <= 6; ++k) EXPECT_NE(Text.find(u8"CIM: Cím " + std::to_string(k)), std::string::npos);
}

int RefusingStart(_tevent_* start) {
  delete reinterpret_cast<TPrintJob*>(start->Param1);  // a start function takes the job over
  return 0;
}

// No hit set, or a module that does not start: false at once, nothing printed.
TEST_F(PrintHitSetTest, NoHitSetOrNoStartEndsAtOnce) {
  PrintState st;
  st.Framed = 1;
  EXPECT_FALSE(Print(st, 0xFFFF));
  EXPECT_FALSE(Print(st, 1300, RefusingStart));
  EXPECT_EQ(Text, "");
  EXPECT_EQ(st.Printed, 0u);
}

}  // namespace
