// The print job protocol, played by the test thread as the program against a stub module.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "clcatalog.h"
#include "clmanager.h"
#include "prtfixture.h"

namespace {

using namespace minta;

class PrintJobProtocol : public PrintTest {
 protected:
  // Three titled documents in a hit set.
  TPrintJob* ThreeDocs() {
    std::vector<TDref> refs;
    for (unsigned k = 1; k <= 3; ++k) {
      RecordBuilder r(DF_DOK, k);
      r.Text(48, u8"Cím " + std::to_string(k));
      Add(r);
      refs.push_back(r.Dref());
    }
    Service.AddHitSet(1200, refs);
    TPrintJob* job = NewJob();
    job->HitSet = 1200;
    return job;
  }
  static void PrintTitle(TPrintContext* ctx) { PrintField(ctx, "", 48, 0); }
};

std::vector<uint32_t> Commands(const TPrintRun& run) {
  std::vector<uint32_t> v;
  for (auto& e : run.Events) v.push_back(e.Command);
  return v;
}

TEST_F(PrintJobProtocol, PaginatedJobSendsBlocksPageEndsWindowAndDone) {
  TPrintJob* job = ThreeDocs();
  job->PageLength = 4;
  job->PageWidth = 20;
  StubModule::Record = PrintTitle;
  TPrintRun run = Run(job, StubModule::Start, nullptr, false);
  ASSERT_EQ(run.Started, 1);
  EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
  auto cmds = Commands(run);
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds.front(), uint32_t(cmmPrintStart));
  EXPECT_EQ(cmds[cmds.size() - 2], uint32_t(cmPrintWindow));
  EXPECT_EQ(cmds.back(), uint32_t(cmPrintDone));
  // Every page ends with an empty block that carries the next page number.
  int page_ends = 0;
  for (size_t k = 0; k + 1 < run.Events.size(); ++k) {
    const TPrintEvent& e = run.Events[k];
    EXPECT_LE(e.Text.size(), size_t(PRINT_BLOCK_MAX + 1));
    if (e.Command == cmPrintBlock && e.Text.empty()) {
      ++page_ends;
      // the block before it belongs to the page before
      ASSERT_GT(k, 0u);
    }
  }
  EXPECT_GE(page_ends, 2);
  EXPECT_EQ(PrintTextUtf8(run.Text), u8"Cím 1\nCím 2\nCím 3\n");
}

TEST_F(PrintJobProtocol, CancelOnFirstBlockEndsWithCancelAndNothingAfter) {
  TPrintJob* job = ThreeDocs();
  job->PageLength = 1;  // every record fills a page
  StubModule::Record = PrintTitle;
  TPrintRun run = Run(job, StubModule::Start, [](const TPrintEvent& e, size_t) -> uint32_t {
    return e.Command == cmPrintBlock ? uint32_t(cmPrintCancel) : 0;
  });
  EXPECT_EQ(run.Final, uint32_t(cmPrintCancel));
  auto cmds = Commands(run);
  size_t first_block = 0;
  while (first_block < cmds.size() && cmds[first_block] != cmPrintBlock) ++first_block;
  ASSERT_LT(first_block, cmds.size());
  ASSERT_EQ(first_block + 2, cmds.size()) << "nothing between the cancelled block and the final message";
  EXPECT_EQ(cmds.back(), uint32_t(cmPrintCancel));
}

TEST_F(PrintJobProtocol, WrongEchoOfANotificationCancels) {
  TPrintJob* job = ThreeDocs();
  StubModule::Record = PrintTitle;
  TPrintRun run = Run(job, StubModule::Start, [](const TPrintEvent& e, size_t) -> uint32_t {
    return e.Command == cmAsyncCallback ? uint32_t(cmPrintNext) : 0;
  });
  EXPECT_EQ(run.Final, uint32_t(cmPrintCancel));
}

TEST_F(PrintJobProtocol, PageWithoutUsableLinesIsAnError) {
  TPrintJob* job = ThreeDocs();
  job->PageLength = 2;
  std::string h = Own8("Fej") + char(31) + Own8("Sor");
  std::strcpy(job->PageHeader, h.c_str());
  TPrintRun run = Run(job, StubModule::Start);
  EXPECT_EQ(run.Final, uint32_t(cmPrintError));
  for (auto& e : run.Events) EXPECT_NE(e.Command, uint32_t(cmPrintBlock));
}

TEST_F(PrintJobProtocol, NothingPrintedSaysSo) {
  TPrintJob* job = ThreeDocs();
  TPrintRun run = Run(job, StubModule::Start);
  EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
  // The last line is ended twice: by the page layout and because the line was still open.
  EXPECT_EQ(PrintTextUtf8(run.Text), "...Semmi nem lett nyomtatva...\n\n");
}

TEST_F(PrintJobProtocol, PrintFirstAnsweringTheWindowPrintsAgainWithoutASecondSort) {
  TPrintJob* job = ThreeDocs();
  job->SortRef = MakeRef(DF_RENDEZES, 1);
  StubModule::Record = PrintTitle;
  int windows = 0;
  TPrintRun run = Run(job, StubModule::Start, [&](const TPrintEvent& e, size_t) -> uint32_t {
    if (e.Command == cmPrintWindow && ++windows == 1) return cmPrintFirst;
    return 0;
  });
  EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
  EXPECT_EQ(windows, 2);
  EXPECT_EQ(PrintTextUtf8(run.Text), u8"Cím 1\nCím 2\nCím 3\nCím 1\nCím 2\nCím 3\n");
  EXPECT_EQ(Service.Seen().Sort, 1u);
  EXPECT_EQ(Service.Seen().ThKill, 1u);  // the sorted set, owned by the job
}

TEST_F(PrintJobProtocol, JobCopiesAreSeparated) {
  TPrintJob* job = ThreeDocs();
  job->JobCopies = 2;
  std::strcpy(job->CopySeparator, Own8("----").c_str());
  StubModule::Record = PrintTitle;
  TPrintRun run = Run(job, StubModule::Start);
  EXPECT_EQ(PrintTextUtf8(run.Text), u8"Cím 1\nCím 2\nCím 3\n----\nCím 1\nCím 2\nCím 3\n");
}

TEST_F(PrintJobProtocol, StartFailuresReleaseTheJobOnce) {
  struct Case {
    const char* name;
    bool refuse;       // the module's initialisation refuses
    bool no_program;   // neither program nor observer
  };
  const Case cases[] = {{"module refuses", true, false}, {"no program object", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubModule::Reset();
    StubModule::Init = [&](TPrintContext*) { return c.refuse ? 0 : 1; };
    TPrintJob* job = ThreeDocs();
    if (c.no_program) {
      _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, cmPrint, reinterpret_cast<uintptr_t>(job), 0, 0, 0, 0);
      EXPECT_EQ(StubModule::Start(ev), 0);
      ReleaseEvent(ev);
    } else {
      TPrintRun run = Run(job, StubModule::Start);
      EXPECT_EQ(run.Started, 0);
      EXPECT_EQ(run.Final, uint32_t(cmPrintError));
    }
    EXPECT_EQ(StubModule::FreeCalls, 1);  // OnFree once: the context went once (ASan sees the rest)
  }
}

// A signal reaches the job's manager as an event; its wait throws on the manager's own thread,
// which ends the job with an error.
TEST_F(PrintJobProtocol, SignalDuringAWaitEndsTheJobWithAnError) {
  TPrintJob* job = ThreeDocs();
  StubModule::Record = PrintTitle;
  TPrintRun run = Run(job, StubModule::Start, [](const TPrintEvent& e, size_t) -> uint32_t {
    return e.Command == cmAsyncCallback && e.Param2 == pcbRecord ? uint32_t(cmSignal) : 0;
  });
  EXPECT_EQ(run.Final, uint32_t(cmPrintError));
  EXPECT_EQ(StubModule::FreeCalls, 1);
}

// The job's own thread drops the manager's last references when the job ends. Here that thread
// is held right after its last release (its cleanup waits for the program side to have returned,
// for at most a few seconds): the program side must still return only after the manager has been
// destroyed and its thread joined, or the thread outlives the job (and, at exit, the process's
// message queue).
struct SlowManagerEnd {
  static std::atomic<TClientObject*> Manager;
  static std::atomic<bool> Destroyed;
  static TObjectCallback Cleanup;
  static pthread_t Program;
  static std::mutex Lock;
  static std::condition_variable Cv;
  static bool Returned;

  static void HeldCleanup(TClientObject* obj) {
    if (!pthread_equal(pthread_self(), Program)) {
      std::unique_lock<std::mutex> l(Lock);
      Cv.wait_for(l, std::chrono::seconds(5), [] { return Returned; });
    }
    Cleanup(obj);
  }
  static void OnDestroy(uint32_t, uint32_t, uint32_t, TClientObject* obj) {
    if (obj == Manager.load()) Destroyed.store(true);
  }
  static void ProgramReturned() {
    std::lock_guard<std::mutex> l(Lock);
    Returned = true;
    Cv.notify_all();
  }
};
std::atomic<TClientObject*> SlowManagerEnd::Manager{nullptr};
std::atomic<bool> SlowManagerEnd::Destroyed{false};
TObjectCallback SlowManagerEnd::Cleanup = nullptr;
pthread_t SlowManagerEnd::Program;
std::mutex SlowManagerEnd::Lock;
std::condition_variable SlowManagerEnd::Cv;
bool SlowManagerEnd::Returned = false;

TEST_F(PrintJobProtocol, ProgramSideReturnsAfterTheManagerThreadIsJoined) {
  using S = SlowManagerEnd;
  S::Manager.store(nullptr);
  S::Destroyed.store(false);
  S::Returned = false;
  S::Program = pthread_self();
  ASSERT_EQ(InitObjects(nullptr, S::OnDestroy, 0, 0), 1);
  TPrintJob* job = ThreeDocs();
  StubModule::Record = PrintTitle;
  TPrintRun run = Run(job, StubModule::Start, [](const TPrintEvent& e, size_t) -> uint32_t {
    if (e.Command == cmmPrintStart) {
      // The manager thread waits for this side's answer: its record may be changed here.
      auto* link = reinterpret_cast<TPrintLink*>(e.Param1);
      auto* m = reinterpret_cast<TManager*>(link->Slot[TPrintLink::Manager]);
      S::Manager.store(m);
      S::Cleanup = m->OnCleanup;
      m->OnCleanup = S::HeldCleanup;
    }
    return 0;
  });
  bool destroyed_at_return = S::Destroyed.load();
  S::ProgramReturned();
  InitObjects(nullptr, nullptr, 0, 0);
  EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
  ASSERT_NE(S::Manager.load(), nullptr);
  EXPECT_TRUE(destroyed_at_return);
  EXPECT_EQ(PrintTextUtf8(run.Text), u8"Cím 1\nCím 2\nCím 3\n");
}

TEST_F(PrintJobProtocol, StartEventOfAnotherCommandIsIgnored) {
  TPrintJob job;
  _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, cmPrint + 1, reinterpret_cast<uintptr_t>(&job), 0, 0, 0, 0);
  EXPECT_EQ(StubModule::Start(ev), 0);
  ReleaseEvent(ev);
  EXPECT_EQ(StubModule::FreeCalls, 0);
}

}  // namespace
