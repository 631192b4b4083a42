// Test support of the print engine: one client runtime per test (this thread is its
// object-manager thread and plays the program), the sample description, sample records in a
// local record service, and a stub print module whose callbacks a test sets.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clevent.h"
#include "cllog.h"
#include "clobject.h"
#include "cltimer.h"
#include "dbdesc.h"
#include "labrec.h"
#include "prtengine.h"
#include "prtlocal.h"
#include "sample_desc.h"
#include "sample_ownset.h"

// Own-set text of a UTF-8 literal.
std::string Own8(const std::string& utf8);

// Builds records of the sample description.
class RecordBuilder {
 public:
  RecordBuilder(int df, unsigned recno);
  ~RecordBuilder();
  RecordBuilder& Text(unsigned fld, const std::string& utf8);
  RecordBuilder& RepText(unsigned fld, const std::vector<std::string>& utf8);
  RecordBuilder& Byte(unsigned fld, unsigned v);
  RecordBuilder& Ref(unsigned fld, const TDref& ref);
  RecordBuilder& RepRef(unsigned fld, const std::vector<TDref>& refs);
  RecordBuilder& Sub(unsigned fld, unsigned n, RecordBuilder& sub);
  RecordBuilder& Date(unsigned fld, int32_t day);
  TDref Dref() const;
  const TDbRec* Rec() const { return Mr.DbRec; }
  TMemRec Mr;
};

TDref MakeRef(int df, unsigned recno);

class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A job over the service; the default answers of the program side.
  TPrintJob* NewJob();
  TPrintRun Run(TPrintJob* job, TPrintModuleStart start, const TPrintAnswerFn& answer = nullptr,
                bool take_record_text = true);
  void Add(const RecordBuilder& r) { Service.AddRecord(r.Rec()); }

  CLocalPrintService Service;
  PDbaseInfo Saved = nullptr;
};

// The stub module: its callbacks are these functions (set per test; null: a default).
struct StubModule {
  static std::function<int(TPrintContext*)> Init;
  static std::function<int(TPrintContext*)> First;
  static std::function<void(TPrintContext*)> Record;
  static std::function<void(TPrintContext*)> End;
  static int FreeCalls;
  static int Start(_tevent_* start);
  static void Reset();
};
