/*
 * Builds sample records and runs print jobs against a stub print module for the print tests. SetUp
 * swaps the global DbaseInfo for a shared sample description, which RecordBuilder needs to find
 * its data files, and TearDown puts the former one back. A job started through StubModule::Start
 * gets callbacks that forward to the static hooks a test has filled in, and SetUp clears those
 * hooks before each test.
 */
#include "prtfixture.h"

#include "packet.h"
#include "qvunicode.h"

std::string Own8(const std::string& utf8) { return UnicodeToVarkona(Utf8ToUnicode(utf8)); }

namespace {
// Built at the first call and then shared by the tests of the process, so a change made to it in
// one test would be seen by later ones.
std::unique_ptr<TDbaseInfo>& Desc() {
  static std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
  return d;
}
}  // namespace

TDref MakeRef(int df, unsigned recno) {
  TDref d{};
  d.RecId.RecNo = recno;
  d.RecId.Dfile = uint8_t(df);
  d.UniqNum = 1;
  return d;
}

RecordBuilder::RecordBuilder(int df, unsigned recno) {
  NewMemRec(&Mr, TDB_df(df));
  if (Mr.DbRec) Mr.DbRec->Dref = MakeRef(df, recno);
}
RecordBuilder::~RecordBuilder() { FreeMemRec(&Mr); }
RecordBuilder& RecordBuilder::Text(unsigned fld, const std::string& utf8) {
  ModCstr(&Mr, fld, Own8(utf8).c_str());
  return *this;
}
RecordBuilder& RecordBuilder::RepText(unsigned fld, const std::vector<std::string>& v) {
  // Repetitions are numbered from 0 in list order, and an empty list leaves the field untouched.
  for (size_t k = 0; k < v.size(); ++k) ModCstrR(&Mr, fld, unsigned(k), Own8(v[k]).c_str());
  return *this;
}
RecordBuilder& RecordBuilder::Byte(unsigned fld, unsigned v) {
  ModByte(&Mr, fld, char(v));
  return *this;
}
RecordBuilder& RecordBuilder::Ref(unsigned fld, const TDref& ref) {
  ModDref(&Mr, fld, &ref);
  return *this;
}
RecordBuilder& RecordBuilder::RepRef(unsigned fld, const std::vector<TDref>& refs) {
  for (size_t k = 0; k < refs.size(); ++k) ModDrefR(&Mr, fld, unsigned(k), &refs[k]);
  return *this;
}
RecordBuilder& RecordBuilder::Sub(unsigned fld, unsigned n, RecordBuilder& sub) {
  ModSubR(&Mr, fld, n, &sub.Mr);
  return *this;
}
RecordBuilder& RecordBuilder::Date(unsigned fld, int32_t day) {
  ModLong(&Mr, fld, day);
  return *this;
}
TDref RecordBuilder::Dref() const { return Mr.DbRec->Dref; }

void PrintTest::SetUp() {
  Saved = DbaseInfo;
  DbaseInfo = Desc().get();
  SetLogLevel(1);
  ResetAddressPool();
  ResetObjectSerials();
  ResetTimerIds();
  ASSERT_EQ(InitObjects(nullptr, nullptr, 0, 0), 1);
  ASSERT_EQ(InitEvents(nullptr, nullptr, nullptr, nullptr), 1);
  StubModule::Reset();
  InstallPrintEngine();
}

void PrintTest::TearDown() {
  ShutdownEvents();
  // Checked after the events are shut down, so an object still counted here was left behind by the
  // test.
  EXPECT_EQ(ObjectCount(), 0u);
  DbaseInfo = Saved;
}

TPrintJob* PrintTest::NewJob() {
  TPrintJob* job = new TPrintJob;
  // The job points to the fixture's own Service, so it must not be used after the test ends.
  job->Service = &Service;
  return job;
}

TPrintRun PrintTest::Run(TPrintJob* job, TPrintModuleStart start, const TPrintAnswerFn& answer,
                         bool take_record_text) {
  return DrivePrintJob(job, start, answer, 20000, take_record_text);
}

std::function<int(TPrintContext*)> StubModule::Init;
std::function<int(TPrintContext*)> StubModule::First;
std::function<void(TPrintContext*)> StubModule::Record;
std::function<void(TPrintContext*)> StubModule::End;
int StubModule::FreeCalls = 0;

// The hooks are static and outlive a test; without this a lambda from an earlier test could run
// with references to locals that are gone.
void StubModule::Reset() {
  Init = nullptr;
  First = nullptr;
  Record = nullptr;
  End = nullptr;
  FreeCalls = 0;
}

namespace {
int StubFirst(TPrintContext* ctx) { return StubModule::First ? StubModule::First(ctx) : 1; }
int StubRecord(TPrintContext* ctx, int flag) {
  // A call with flag 0 answers 0 and never reaches the Record hook, so tests see only calls with a
  // nonzero flag.
  if (!flag) return 0;
  if (StubModule::Record) StubModule::Record(ctx);
  return 1;
}
void StubEnd(TPrintContext* ctx) {
  if (StubModule::End) StubModule::End(ctx);
}
void StubCleanup(TPrintContext*) {}
void StubFree(TPrintContext*) { ++StubModule::FreeCalls; }
int StubInit(TPrintContext* ctx) {
  ctx->OnFirst = StubFirst;
  ctx->OnRecord = StubRecord;
  ctx->OnEnd = StubEnd;
  ctx->OnCleanup = StubCleanup;
  ctx->OnFree = StubFree;
  // The callbacks are set before the hook runs, so an Init hook can replace any of them for its
  // test. Without a hook the answer is 1.
  return StubModule::Init ? StubModule::Init(ctx) : 1;
}
}  // namespace

int StubModule::Start(_tevent_* start) { return PrintModuleStart(start, 16, StubInit, 0); }
