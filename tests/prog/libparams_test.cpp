// Library parameter contexts: loading, linking, selection, the record's library and freeing.
#include <gtest/gtest.h>

#include <thread>

#include "libfixture.h"
#include "qvtls.h"

using namespace libfix;
using namespace minta;

namespace {

// A shared database: a plain main library naming a central library (df 200) with members
// (df 201); global data with two branches; a supervisor with two parameter records.
struct Shared {
  // Build fills these as it stores the records, and the order matters: Store::Put hands out a
  // reference when it numbers a record, so a record can be named by another only after its own Add
  // has returned.
  TDref glob, br1, br2, p1, p2, p3, sup, sup2, main, central, m1, m2, m3;
};

// A test fills store_ through Build or Add, loads the contexts through the fake host functions and
// then inspects them. LibFixture's TearDown resets the libraries and compares the packet count
// with the one taken in SetUp, so a record a context fails to free fails the test.
class LibraryContextTest : public LibFixture {
 protected:
  // With member_first, field 108 of the main library names m1 ahead of the central library, so the
  // loader meets a member while no central library is known. Otherwise the central library is the
  // one entry there and the members are reached through its field 110.
  Shared Build(bool member_first = false) {
    Shared s{};
    s.br1 = Add(DF_FIOK);
    s.br2 = Add(DF_FIOK);
    s.glob = Add(DF_GLOBDATA, [&](PMemRec r) {
      AddRef(r, 34, s.br1);
      AddRef(r, 34, s.br2);
    });
    // The parameter records are split between the supervisors, p1 and p2 under sup and p3 under
    // sup2, so a context's parameter references tell which supervisor they came from.
    s.p1 = Add(DF_ADAT45);
    s.p2 = Add(DF_ADAT45);
    s.p3 = Add(DF_ADAT45);
    s.sup = Add(DF_FELUGYELO, [&](PMemRec r) {
      AddRef(r, 48, s.p1);
      AddRef(r, 48, s.p2);
    });
    s.sup2 = Add(DF_FELUGYELO, [&](PMemRec r) { AddRef(r, 48, s.p3); });
    s.main = Add(DF_KONYVTAR, [&](PMemRec r) {
      ModDref(r, 18, &s.glob);
      ModByte(r, 93, 1);
    });
    // Member 1 uses the central library's parameters; member 2 has a supervisor of its own but is
    // linked to the central's too; member 3 (kind 5) keeps its own.
    s.m1 = Add(DF_TELEPULES, [&](PMemRec r) { ModDref(r, 18, &s.glob); });
    s.m2 = Add(DF_TELEPULES, [&](PMemRec r) {
      ModDref(r, 18, &s.glob);
      ModDref(r, 63, &s.sup2);
    });
    s.m3 = Add(DF_TELEPULES, [&](PMemRec r) {
      ModDref(r, 18, &s.glob);
      ModDref(r, 63, &s.sup2);
      ModWord(r, 102, 5);
    });
    s.central = Add(DF_KISTERSEG, [&](PMemRec r) {
      ModDref(r, 18, &s.glob);
      ModDref(r, 63, &s.sup);
      // AddRef writes at the current repetition count, so field 110 keeps the order m1, m2, m3.
      for (const TDref& m : {s.m1, s.m2, s.m3}) AddRef(r, 110, m);
    });
    // The own block names the library's own reference, known once it is stored.
    Change(s.central, [&](PMemRec r) { OwnBlock(r, s.central); });
    // The main library was stored before the central one had a reference, so its list is added
    // now. Change saves under the reference inside the record, which leaves s.main valid.
    Change(s.main, [&](PMemRec r) {
      if (member_first) AddRef(r, 108, s.m1);
      AddRef(r, 108, s.central);
    });
    return s;
  }
  // Compares references, not addresses, because FakeRead gives the loader a duplicate of the
  // stored buffer. A null record gives false, so a missing link shows as a failed expectation.
  static bool Is(const TMemRec* mr, const TDref& d) {
    return mr && mr->DbRec && DREFEQ(&mr->DbRec->Dref, &d);
  }
  LibraryContext* Ctx(const TDref& ref) { return FindLibrary(&ref); }
};

TEST_F(LibraryContextTest, MainOnlyLoadReadsTheFirstLibRecordAndSetsTheMainFlags) {
  Shared s = Build();
  // A null reference leaves the choice to the first-record search, which FakeFirst answers with
  // the lowest record number in the data file. The 0 leaves global data out; a load with 1 needs
  // it.
  ASSERT_EQ(0, LoadLibraryParams(nullptr, 0));
  LibraryContext* m = MainLibrary();
  EXPECT_TRUE(Is(&m->LibRec, s.main));
  EXPECT_EQ(1, m->Shared);
  EXPECT_EQ(1, m->HasField93);
  EXPECT_EQ(nullptr, m->GlobRec.DbRec);  // not full
  EXPECT_EQ(0, m->ParamCount);
  EXPECT_EQ(1u, LibraryCount());
  // LoadLibraryParams alone leaves LibRef empty; with one context "ah1" selects the main one.
  STRTODREFCTX c;
  const TDref* ah1 = StrToDref_r("ah1", &c);
  ASSERT_NE(nullptr, ah1);
  // The 1 selects for the whole process, as ProcessLibrary then shows. The threaded test passes 2
  // to select for the calling thread.
  EXPECT_EQ(0, SelectLibrary(ah1, 1));
  EXPECT_EQ(m, ProcessLibrary());
}

TEST_F(LibraryContextTest, FullLoadLinksCentralAndMembers) {
  Shared s = Build();
  ASSERT_EQ(0, LoadAllLibraries(1));
  // Main, central and the three members.
  ASSERT_EQ(5u, LibraryCount());
  LibraryContext* m = MainLibrary();
  EXPECT_EQ(m, ProcessLibrary());
  EXPECT_TRUE(DREFEQ(&m->LibRef, &s.main));
  EXPECT_TRUE(Is(m->GlobInUse, s.glob));
  ASSERT_EQ(2, m->BranchCount);
  EXPECT_TRUE(Is(&m->Branches[0], s.br1));
  EXPECT_TRUE(Is(&m->Branches[1], s.br2));
  EXPECT_EQ(&m->LibRec, m->ParamLib);
  EXPECT_EQ(&m->LibRec, m->PlainLib);

  LibraryContext* c = Ctx(s.central);
  ASSERT_NE(nullptr, c);
  EXPECT_TRUE(Is(&c->SuperRec, s.sup));
  ASSERT_EQ(3, c->ParamCount);  // own block first, then the supervisor's records
  // The own block was put into field 64 as a subrecord and never went through Store::Put, so it is
  // recognised by its data file.
  EXPECT_EQ(unsigned(DF_S_LISTA), unsigned(_memrec_file(&c->Params[0])));
  EXPECT_TRUE(Is(&c->Params[1], s.p1));
  EXPECT_TRUE(Is(&c->Params[2], s.p2));
  EXPECT_EQ(&c->LibRec, c->CentralLib);
  EXPECT_EQ(&c->LibRec, c->ParamLib);
  EXPECT_EQ(&m->LibRec, c->PlainLib);

  // Member 2 has sup2 with p3 in its own record, yet ends up like member 1. Comparing the Params
  // pointers proves that the array itself is shared and not copied, which is why ParamsShared must
  // be set: it tells these contexts from the array's owner.
  for (const TDref& ref : {s.m1, s.m2}) {
    LibraryContext* x = Ctx(ref);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(c->Params, x->Params);
    EXPECT_EQ(3, x->ParamCount);
    EXPECT_TRUE(x->ParamsShared);
    EXPECT_EQ(&c->LibRec, x->ParamLib);
    EXPECT_EQ(&c->LibRec, x->CentralLib);
    EXPECT_EQ(&m->LibRec, x->PlainLib);
  }
  LibraryContext* own = Ctx(s.m3);
  ASSERT_NE(nullptr, own);
  // The 5 in field 102 keeps member 3 on its own parameters: p3 through sup2, with no block of its
  // own in front.
  EXPECT_EQ(&own->LibRec, own->ParamLib);
  ASSERT_EQ(1, own->ParamCount);
  EXPECT_TRUE(Is(&own->Params[0], s.p3));
  EXPECT_FALSE(own->ParamsShared);
  // Teardown frees every context: the shared array once, member 2's own array too (checked by
  // the sanitizers and by the packet count).
  FreeAllLibraries();
  // Freeing leaves the main context in place and selected, so the count falls to one and not to
  // zero.
  EXPECT_EQ(1u, LibraryCount());
  EXPECT_EQ(MainLibrary(), ProcessLibrary());
  EXPECT_EQ(packets_, PacketsAllocated());
}

TEST_F(LibraryContextTest, AMemberBeforeAnyCentralLibraryIsReportedAndLeftUnlinked) {
  Shared s = Build(/*member_first=*/true);
  testing::internal::CaptureStdout();
  int rc = LoadAllLibraries(1);
  std::string out = testing::internal::GetCapturedStdout();
  // The wrong order is reported on standard output but does not stop the load, so the result is
  // still 0.
  ASSERT_EQ(0, rc);
  EXPECT_NE(std::string::npos, out.find("!break:prog/lib2proc/277: 0000:0000\n")) << out;
  // Taken by position, as slot 0 is the main library. A lookup by reference would be ambiguous: m1
  // is also in the central library's field 110, and repeated references get contexts of their own,
  // as the table test shows.
  LibraryContext* early = LibraryAt(1);
  ASSERT_NE(nullptr, early);
  EXPECT_TRUE(DREFEQ(&early->LibRef, &s.m1));
  EXPECT_EQ(nullptr, early->CentralLib);
  EXPECT_EQ(nullptr, early->ParamLib);
}

TEST_F(LibraryContextTest, LoadFailuresGiveTheirCodeAndLogLine) {
  struct Case {
    const char* name;
    // Runs after Build, when the references it has to spoil are known. FakeRead looks in the fail
    // map before the stored records, so a listed reference gives its code although the record
    // exists.
    std::function<void(Store&, const Shared&)> spoil;
    int code;
    std::string log;
  };
  // The failures come at different depths of the load. The branch and parameter cases spoil the
  // second entry of a list, so the first has already been read and has to be freed by the cleanup.
  const Case cases[] = {
      {"no lib record", [](Store& st, const Shared&) { st.no_first = true; }, 83, "Elso lib rekord hiba\n"},
      {"lib record unreadable", [](Store& st, const Shared& s) { st.fail[Key(s.main)] = 5; }, 5, "Lib.olvasas hiba:"},
      {"global data unreadable", [](Store& st, const Shared& s) { st.fail[Key(s.glob)] = 6; }, 6,
       "Glob.olvasas hiba:"},
      {"branch unreadable", [](Store& st, const Shared& s) { st.fail[Key(s.br2)] = 9; }, 9, "Fiok.olvasas hiba:"},
      {"supervisor unreadable", [](Store& st, const Shared& s) { st.fail[Key(s.sup)] = 10; }, 10,
       "Super.olvasas hiba:"},
      {"parameter unreadable", [](Store& st, const Shared& s) { st.fail[Key(s.p2)] = 11; }, 11,
       "Par.olvasas hiba:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLibraries();
    // A new store drops the previous case's failure codes and restarts the record numbers.
    store_ = Store();
    Shared s = Build();
    c.spoil(store_, s);
    EXPECT_EQ(c.code, LoadAllLibraries(1));
    ASSERT_FALSE(store_.log.empty());
    // A find result of 0 means that the last log line begins with the expected text; what follows
    // it is left open.
    EXPECT_EQ(0u, store_.log.back().find(c.log)) << store_.log.back();
    FreeAllLibraries();  // what was read so far is freed (leaks and double frees are caught)
  }
}

TEST_F(LibraryContextTest, NoGlobalDataRecordAnywhereIs83) {
  // This library has no field 18 and the store holds no global data record, so neither way to one
  // succeeds. The load without global data still works.
  Add(DF_KONYVTAR);
  EXPECT_EQ(0, LoadLibraryParams(nullptr, 0));
  EXPECT_EQ(83, LoadLibraryParams(nullptr, 1));
  EXPECT_EQ("Globdata rek. hiba\n", store_.log.back());
}

TEST_F(LibraryContextTest, TheTableHoldsTwoHundredContexts) {
  // Main and central take two places, so 198 children give exactly 200 contexts. With 199 the last
  // one finds no room: the load returns 8 and the count stays at 200.
  for (unsigned children : {198u, 199u}) {
    SCOPED_TRACE(children);
    ResetLibraries();
    store_ = Store();
    TDref member = Add(DF_TELEPULES);
    TDref central = Add(DF_KISTERSEG, [&](PMemRec r) {
      // The same member is named again and again; repeated references are not merged, so one
      // stored record is enough to fill the table.
      for (unsigned i = 0; i < children; ++i) AddRef(r, 110, member);
    });
    Add(DF_KONYVTAR, [&](PMemRec r) { AddRef(r, 108, central); });
    EXPECT_EQ(children == 198 ? 0 : 8, LoadAllLibraries(0));
    EXPECT_EQ(200u, LibraryCount());
  }
}

TEST_F(LibraryContextTest, SelectionByReference) {
  Shared s = Build();
  ASSERT_EQ(0, LoadAllLibraries(1));
  // A reference to a stored record that is no library, so the lookup fails because no context has
  // it and not because it is empty.
  TDref unknown = s.p1;
  testing::internal::CaptureStdout();
  int null_result = SelectLibrary(nullptr, 1);
  int unknown_result = SelectLibrary(&unknown, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(-1, null_result);
  EXPECT_EQ(-2, unknown_result);
  EXPECT_NE(std::string::npos, out.find("!break:prog/lib2proc/90: 0111:2234")) << out;
  EXPECT_NE(std::string::npos, out.find("!break:prog/lib2proc/93: 0111:2235")) << out;
  EXPECT_EQ(0, SelectLibrary(&s.m3, 1));
  EXPECT_EQ(Ctx(s.m3), ProcessLibrary());
  EXPECT_EQ(Ctx(s.m3), ThreadOrProcessLibrary());
  // The single flavour has no thread contexts: a thread selection is the process-wide one.
  EXPECT_EQ(0, SelectThreadLibrary(&s.central));
  EXPECT_EQ(Ctx(s.central), ProcessLibrary());
  ClearThreadLibrary();
  EXPECT_EQ(MainLibrary(), ProcessLibrary());
}

TEST_F(LibraryContextTest, TheLibraryOfARecord) {
  // Not shared: 0 and the output left alone.
  TDref plain = Add(DF_KONYVTAR);
  ASSERT_EQ(0, LoadLibraryParams(nullptr, 0));
  Rec copy(DF_PELDANY);
  TDref out = plain;
  EXPECT_EQ(0, LibraryOfRecord(copy.mr(), &out));
  EXPECT_TRUE(DREFEQ(&out, &plain));
  ResetLibraries();
  store_ = Store();

  Shared s = Build();
  ASSERT_EQ(0, LoadAllLibraries(1));
  struct Case {
    const char* name;
    unsigned df;
    std::function<void(PMemRec)> fill;
    int result;
    TDref expect;
  };
  // A result of 1 means the record names its library, with field 92 taking precedence over 96. 0
  // means the plain library was used, and -1 means that a copy names none, in which case the
  // output is not checked.
  const Case cases[] = {
      {"copy: field 92", DF_PELDANY, [&](PMemRec r) { ModDref(r, 92, &s.m1); ModDref(r, 96, &s.m2); }, 1, s.m1},
      {"copy: field 96 when 92 is empty", DF_PELDANY, [&](PMemRec r) { ModDref(r, 96, &s.m2); }, 1, s.m2},
      {"copy: neither", DF_PELDANY, nullptr, -1, TDref{}},
      {"other type: the plain library", DF_DOK, nullptr, 0, s.main},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r(c.df);
    if (c.fill) c.fill(r.mr());
    TDref got{};
    EXPECT_EQ(c.result, LibraryOfRecord(r.mr(), &got));
    if (c.result >= 0) {
      EXPECT_TRUE(DREFEQ(&got, &c.expect));
    }
  }
  Rec r(DF_PELDANY);
  ModDref(r.mr(), 92, &s.m3);
  EXPECT_EQ(0, SelectLibraryOfRecord(r.mr(), 1));
  EXPECT_EQ(Ctx(s.m3), ProcessLibrary());
}

class ThreadedLibraryContextTest : public LibraryContextTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which copies threaded_ into the host description it
    // installs.
    threaded_ = true;
    LibraryContextTest::SetUp();
  }
};

TEST_F(ThreadedLibraryContextTest, AThreadSelectionIsSeenByThatThreadOnly) {
  Shared s = Build();
  ASSERT_EQ(0, LoadAllLibraries(1));
  TLibReadHook read = [](PMemRec) { return 1; };
  // Planted in the main context before the thread starts, so that finding it in member 1's context
  // later proves the selection copied it.
  MainLibrary()->ReadHook = read;
  LibraryContext* seen_before = nullptr;
  LibraryContext* seen_after = nullptr;
  LibraryContext* other = nullptr;
  std::thread t([&] {
    seen_before = ThreadOrProcessLibrary();
    // Raised by hand so that the clearing done by the selection can be seen.
    TLS_SET(5, 1, false);
    EXPECT_EQ(0, SelectLibrary(&s.m1, 2));
    EXPECT_EQ(0u, TLS_GET(5));  // the thread's own conversion flag is cleared
    seen_after = ThreadOrProcessLibrary();
    // Started while its parent has member 1 selected: it must still see the process-wide library,
    // since a selection is not inherited by a new thread.
    std::thread u([&] { other = ThreadOrProcessLibrary(); });
    u.join();
    SelectMainLibrary(2);
    EXPECT_EQ(MainLibrary(), ThreadOrProcessLibrary());
  });
  // The captured pointers may be read only after the join.
  t.join();
  EXPECT_EQ(MainLibrary(), seen_before);
  EXPECT_EQ(Ctx(s.m1), seen_after);
  EXPECT_EQ(MainLibrary(), other);
  EXPECT_EQ(MainLibrary(), ProcessLibrary());
  EXPECT_EQ(read, Ctx(s.m1)->ReadHook);  // copied from the process-wide context
}

}  // namespace
