// The record loop over a record service in this process: hit-set pages, deleted entries, the
// record cache, the record stack's depth, hostile pages, and the field printers.
#include <cstring>

#include "clcatalog.h"
#include "packet.h"
#include "prtfixture.h"
#include "qvunicode.h"
#include "srchpck.h"

namespace {

using namespace minta;

// A search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t CountOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

class PrintRecordLoop : public PrintTest {
 protected:
  // Adds records DF_DOK 1 to n titled "D1" to "Dn" in field 48 and returns their references in
  // that order, so refs[k - 1] is record k. It makes no hit set; a test passes the references to
  // AddHitSet or uses them as a reference list.
  std::vector<TDref> Docs(unsigned n) {
    std::vector<TDref> refs;
    for (unsigned k = 1; k <= n; ++k) {
      RecordBuilder r(DF_DOK, k);
      r.Text(48, "D" + std::to_string(k));
      Add(r);
      refs.push_back(r.Dref());
    }
    return refs;
  }
  static void Title(TPrintContext* ctx) { PrintField(ctx, "", 48, 0); }
  // The titles of hit set 1300 printed through a service of the test's own.
  static TPrintRun PrintTitlesThrough(IPrintRecordService* svc, uint32_t pageLength) {
    // The service is borrowed: callers pass the address of a local object, which has to outlive
    // the run. That holds because DrivePrintJob hands back the finished run before this function
    // returns.
    TPrintJob* job = new TPrintJob;
    job->Service = svc;
    job->HitSet = 1300;
    job->PageLength = pageLength;
    // The record printer is static state of StubModule, so it has to be set before the job is
    // driven, or a printer left by an earlier test would run.
    StubModule::Record = Title;
    return DrivePrintJob(job, StubModule::Start, nullptr, 20000);
  }
};

TEST_F(PrintRecordLoop, SixHundredEntriesComeInThreePagesWithoutTheOverlap) {
  std::vector<TDref> refs = Docs(600);
  Service.AddHitSet(1300, refs);
  TPrintJob* job = NewJob();
  job->HitSet = 1300;
  job->PageLength = 10000;
  StubModule::Record = Title;
  TPrintRun run = Run(job, StubModule::Start);
  ASSERT_EQ(run.Final, uint32_t(cmPrintDone));
  std::string expected;
  // The second and third pages start with the entry they were asked after. If the loop printed
  // that entry again, D256 and D511 would appear twice and this exact comparison would fail.
  for (unsigned k = 1; k <= 600; ++k) expected += "D" + std::to_string(k) + "\n";
  EXPECT_EQ(PrintTextUtf8(run.Text), expected);
  // With 256 entries a page and one repeated entry on each later page, the pages bring 256, 255
  // and 89 new entries: 256 + 255 + 89 = 600.
  EXPECT_EQ(Service.Seen().ExpKeys, 3u);
  EXPECT_EQ(Service.Seen().ReadRec, 600u);
}

TEST_F(PrintRecordLoop, DeletedEntryIsReportedAndTheJobGoesOn) {
  std::vector<TDref> refs = Docs(3);
  // The missing entry goes second, between D1 and D2, so the test shows that the loop carries on
  // past it and not merely that it ends well on it.
  refs.insert(refs.begin() + 1, MakeRef(DF_DOK, 77));  // not in the database
  Service.AddHitSet(1300, refs);
  TPrintJob* job = NewJob();
  job->HitSet = 1300;
  StubModule::Record = Title;
  std::vector<TDref> reported;
  // The handler sees every event of the run and picks out the deleted-entry callbacks. Param3
  // carries a pointer to the reference, which is copied at once instead of keeping the pointer
  // until after the run.
  TPrintRun run = Run(job, StubModule::Start, [&](const TPrintEvent& e, size_t) -> uint32_t {
    if (e.Command == cmAsyncCallback && e.Param2 == pcbDeleted)
      reported.push_back(*reinterpret_cast<const TDref*>(e.Param3));
    return 0;
  });
  EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
  // This has to be an ASSERT, because the next check reads reported[0].
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(DREFEQ(&reported[0], &refs[1]));
  EXPECT_EQ(PrintTextUtf8(run.Text), "D1\nD2\nD3\n");
}

TEST_F(PrintRecordLoop, RecordCopiesAndReferenceLists) {
  std::vector<TDref> refs = Docs(2);
  TPrintJob* job = NewJob();
  // The list is in reverse record order, to tell list order from record number order. The job
  // holds a pointer to this local vector, so it must stay alive and unchanged until Run returns.
  std::vector<TDref> list = {refs[1], refs[0]};
  job->RefList = &list;
  job->RecordCopies = 2;
  StubModule::Record = [](TPrintContext* ctx) {
    PrintNumber(ctx, "", int32_t(ctx->SeqNo), 0, " ");
    PrintField(ctx, "", 48, 0);
  };
  TPrintRun run = Run(job, StubModule::Start);
  // SeqNo counts printed copies and not records: two copies of D2 take 1 and 2, two of D1 take 3
  // and 4. The copies of one record come together before the next record starts.
  EXPECT_EQ(PrintTextUtf8(run.Text), "1 D2\n2 D2\n3 D1\n4 D1\n");
  EXPECT_EQ(Service.Seen().ReadRec, 2u);  // the copies come from the cache
}

TEST_F(PrintRecordLoop, LinkedRecordIsReadOnce) {
  RecordBuilder author(DF_SZEMELY, 5);
  author.Text(48, u8"Szerző Egy");
  Add(author);
  std::vector<TDref> refs;
  for (unsigned k = 1; k <= 3; ++k) {
    RecordBuilder d(DF_DOK, k);
    // All three documents link to the same author record through field 70, so each lookup after
    // the first could be answered without the service.
    d.Text(48, "D").RepRef(70, {author.Dref()});
    Add(d);
    refs.push_back(d.Dref());
  }
  Service.AddHitSet(1300, refs);
  TPrintJob* job = NewJob();
  job->HitSet = 1300;
  StubModule::Record = [](TPrintContext* ctx) {
    // This prints the linked record's own text without entering it, which costs the service a
    // RecStr request. The separator does not show up, as each document has a single link.
    PrintFieldOccurrences(ctx, "", 70, 1, 256, " ; ", "");
    // and entered as a record
    PrintRepField(ctx, [](TPrintContext* c, int) { PrintField(c, " / ", 48, 0); }, 70, 1, 256, "", "", "", 0);
  };
  TPrintRun run = Run(job, StubModule::Start);
  EXPECT_EQ(PrintTextUtf8(run.Text), u8"Szerző Egy / Szerző Egy\nSzerző Egy / Szerző Egy\nSzerző Egy / Szerző Egy\n");
  // The author's text is asked for once, for the first document, and reused for the other two.
  EXPECT_EQ(Service.Seen().RecStr, 1u);
  // Three documents and one author. Without the record cache the author would be read again for
  // each document, giving 3 + 3.
  EXPECT_EQ(Service.Seen().ReadRec, 3u + 1u);
}

// Prints the title of the current record, then enters the record linked by field 89 with itself as
// the printer. It has no end condition of its own: it stops when a record has no such link or when
// PrintRepField refuses to go deeper.
void Recurse(TPrintContext* ctx, int) {
  PrintField(ctx, " ", 48, 0);
  PrintRepField(ctx, Recurse, 89, 1, 1, "", "", "", 0);
}

TEST_F(PrintRecordLoop, SelfLinkingRecordStopsAtTheStackDepth) {
  RecordBuilder d(DF_KOTET, 9);
  d.Text(48, "X");
  // The record links to itself, so the chain has no natural end and the depth limit is what stops
  // it.
  d.Ref(89, d.Dref());
  Add(d);
  TPrintJob* job = NewJob();
  job->SingleRecord = d.Dref();
  job->PageWidth = 500;
  job->PageLength = 100;
  StubModule::Record = [](TPrintContext* ctx) { Recurse(ctx, 0); };
  TPrintRun run = Run(job, StubModule::Start);
  EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
  std::string text = PrintTextUtf8(run.Text);
  EXPECT_EQ(CountOf(text, "X"), 12u);  // the top record and 11 levels below it
  // The message stands once, in place of the level that was refused. The levels above unwind
  // normally, and the job still ends with cmPrintDone.
  EXPECT_EQ(CountOf(text, u8"!!! Adathiba / sok hivatkozás !!!"), 1u);
  // All 12 levels show the same record, so one read serves them all from the cache.
  EXPECT_EQ(Service.Seen().ReadRec, 1u);
}

// Pages flagged as dorvik flags them (the browse answer's layout in srchpck.h): the page that
// reaches the end of the set has bit 2 (the bottom of the index) in Pos; Dupl repeats the request's
// duplicates flag and says nothing of the end.
class ServerFlaggedPages : public CLocalPrintService {
 public:
  uint8_t Dupl = 0;
  uint16_t GetExpKeys(TManager* mgr, uint16_t, uint16_t, uint16_t after, const TDref* ref,
                      const TDref*, const char*, uint16_t) override {
    size_t start = 0;
    // Without a reference the page starts at the first entry. With one, it starts at that same
    // entry and not after it, which gives the one-entry overlap the loop has to drop. A reference
    // that is not in Refs leaves start at the end of the set.
    if (ref)
      while (start < Refs.size() && !DREFEQ(&Refs[start], ref)) ++start;
    std::string body = PageBody(Refs, {}, start, after, uint32_t(Refs.size()));
    // For 511 entries and 256 a page, the first page has 0 + 256 < 511 and gets 0; the second
    // starts at index 255, and 255 + 256 = 511 sets the flag. The comparison must include
    // equality, or an exactly filled last page would go unflagged.
    const uint16_t pos = start + after >= Refs.size() ? 2 : 0;
    // Overwrites whatever PageBody put there. The body is a plain byte string, so the two bytes
    // are copied in rather than written through a struct pointer.
    std::memcpy(&body[offsetof(PExpKeys, Pos)], &pos, 2);
    body[offsetof(PExpKeys, Dupl)] = char(Dupl);
    ++Pages;
    return PostAnswer(mgr, 0x8307, body);
  }
  std::vector<TDref> Refs;
  unsigned Pages = 0;
};

TEST_F(PrintRecordLoop, TheLastPageIsTheOneFlaggedAtTheBottomOfTheSet) {
  // 256 entries a page, a following page starting with the entry it was asked after: 511 entries
  // fill two pages exactly, and the second is flagged as the last.
  struct Case {
    unsigned entries;
    uint8_t dupl;
    unsigned pages;
  } cases[] = {{511, 0, 2}, {511, 1, 2}, {600, 0, 3}, {600, 4, 3}, {256, 0, 1}};
  // The full last pages are the telling rows: a loop that waited for a short page would ask a
  // third time for 511 entries and a second time for 256. The rows with Dupl 1 and 4 show that the
  // end is not taken from that field.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries) + " entries, Dupl " + std::to_string(c.dupl));
    // A new service for each case starts Pages at 0 and holds no records of the case before.
    ServerFlaggedPages svc;
    svc.Dupl = c.dupl;
    std::string expected;
    for (unsigned k = 1; k <= c.entries; ++k) {
      RecordBuilder r(DF_DOK, k);
      r.Text(48, "D" + std::to_string(k));
      svc.AddRecord(r.Rec());
      svc.Refs.push_back(r.Dref());
      expected += "D" + std::to_string(k) + "\n";
    }
    TPrintRun run = PrintTitlesThrough(&svc, 10000);
    ASSERT_EQ(run.Final, uint32_t(cmPrintDone));
    EXPECT_EQ(PrintTextUtf8(run.Text), expected);
    EXPECT_EQ(svc.Pages, c.pages);
  }
}

// A service whose hit-set page answer is replaced by a broken one.
class HostilePages : public CLocalPrintService {
 public:
  std::function<std::string(std::string)> Mutate;
  unsigned Page = 0;
  uint16_t GetExpKeys(TManager* mgr, uint16_t, uint16_t, uint16_t after, const TDref* ref, const TDref*,
                      const char*, uint16_t) override {
    std::vector<TDref> refs;
    for (unsigned k = 1; k <= 300; ++k) refs.push_back(MakeRef(DF_DOK, k));
    // Mirrors the overlap for 256 entries a page: the second page starts at index 255, which is
    // record 256, the last entry of the first page.
    size_t start = ref ? 255 : 0;
    std::string body = PageBody(refs, {}, start, after, 300);
    // Page counts every request, because the increment stands before the check of Mutate. The
    // condition holds for a first request without a reference (0 == 0) and for a second one with a
    // reference (1 == 1), so if the loop gets as far as the second page, the mutation is applied
    // to both pages.
    if (Page++ == (ref ? 1u : 0u) && Mutate) body = Mutate(body);
    return PostAnswer(mgr, 0x8307, body);
  }
};

TEST_F(PrintRecordLoop, HostilePagesEndTheJobWithAnError) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> mutate;
    bool second_page;
  };
  // Works on its own copy of the body and returns it, writing the value in the machine's byte
  // order. The position is not checked, so at + 2 must lie within the body.
  auto set16 = [](std::string b, size_t at, uint16_t v) {
    std::memcpy(&b[at], &v, 2);
    return b;
  };
  // The table of 16-bit entry offsets follows the header directly, so offs is the place of the
  // first entry's offset and offs + 2 that of the second.
  const size_t num_at = offsetof(PExpKeys, Num), offs = sizeof(PExpKeys);
  // Offsets count from the start of the body. A first offset of 2 therefore points back into the
  // header, and one of size - 3 leaves three bytes, too few for a TKeyInPakli. A count of 60000
  // would need 120000 bytes of offsets alone.
  const Case cases[] = {
      {"shorter than its header", [](std::string b) { return b.substr(0, 40); }, false},
      {"more entries than offsets", [&](std::string b) { return set16(b, num_at, 60000); }, false},
      {"offset into the offset table", [&](std::string b) { return set16(b, offs, 2); }, false},
      {"offset past the end", [&](std::string b) { return set16(b, offs + 2, uint16_t(b.size() - 3)); }, false},
      {"key without its end", [](std::string b) { return b.substr(0, b.size() - 1); }, false},
      {"next page not after the entry asked", [&](std::string b) { return set16(b, num_at, 1).substr(0, b.size()); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePages svc;
    // Every entry has its record, so the expected error comes from the page itself. A missing
    // record would not do: it is reported as deleted and the job still ends with cmPrintDone.
    for (unsigned k = 1; k <= 300; ++k) {
      RecordBuilder r(DF_DOK, k);
      r.Text(48, "D");
      svc.AddRecord(r.Rec());
    }
    svc.Mutate = c.mutate;
    if (c.second_page) {
      // the second page starts with another entry than the one asked after
      svc.Mutate = [](std::string b) {
        TKeyInPakli e;
        uint16_t off;
        // The first offset leads to the first entry. Both are copied out and back because nothing
        // aligns them within the string; the key text behind the entry's fixed part is left alone.
        std::memcpy(&off, &b[sizeof(PExpKeys)], 2);
        std::memcpy(&e, &b[off], sizeof e);
        // On the first page this turns entry 1 into 7, which also has a record. On the second page
        // the loop asked after 256 and gets 7, so the check of the overlapping entry has to fail.
        e.dref.RecId.RecNo = 7;
        std::memcpy(&b[off], &e, sizeof e);
        return b;
      };
    }
    TPrintRun run = PrintTitlesThrough(&svc, 1000);
    EXPECT_EQ(run.Final, uint32_t(cmPrintError));
  }
}

// ---- Field printers -----------------------------------------------------------------------------
class PrintRecordFields : public PrintTest {
 protected:
  // Prints one record with the given printer; the text as UTF-8.
  std::string PrintOne(const RecordBuilder& r, std::function<void(TPrintContext*)> printer) {
    // The cases of ValuesByType add a record under the same reference again and again; their
    // expected texts rely on the latest one being printed.
    Add(r);
    TPrintJob* job = NewJob();
    job->SingleRecord = r.Dref();
    job->PageWidth = 200;
    StubModule::Record = printer;
    TPrintRun run = Run(job, StubModule::Start);
    EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
    return PrintTextUtf8(run.Text);
  }
};

TEST_F(PrintRecordFields, ValuesByType) {
  struct Case {
    const char* name;
    std::function<void(RecordBuilder&)> fill;
    std::function<void(TPrintContext*)> print;
    // An empty text means that the result is not compared from the table: it depends on the
    // database's code list and is checked by the case's name below.
    std::string expected;
  };
  std::string hidden = std::string("\x12") + "rejtett" + "\x13";
  const Case cases[] = {
      {"coded value with text", [](RecordBuilder& r) { r.Byte(54, 1); },
       [](TPrintContext* c) { PrintField(c, "T=", 54, 0); }, ""},
      {"coded value without text", [](RecordBuilder& r) { r.Byte(54, 200); },
       [](TPrintContext* c) { PrintField(c, "T=", 54, 0); }, "T=*** 200 ***\n"},
      {"hidden occurrences are skipped",
       [&](RecordBuilder& r) {
         // ModCstrR counts occurrences from 0, so index 1 is the "x", which is replaced by a value
         // enclosed in the two marks for hidden text. PrintFieldOccurrences counts its first
         // occurrence from 1. The result "<a,b>" has no empty place or doubled comma.
         r.RepText(49, {"a", "x", "b"});
         ModCstrR(&r.Mr, 49, 1, (std::string("\x12") + "x" + "\x13").c_str());
       },
       [](TPrintContext* c) { PrintFieldOccurrences(c, "<", 49, 1, 256, ",", ">"); }, "<a,b>\n"},
      {"all hidden prints nothing, not even the prefix",
       [&](RecordBuilder& r) { ModCstrR(&r.Mr, 49, 0, (std::string("\x12") + "x" + "\x13").c_str()); },
       [](TPrintContext* c) {
         PrintFieldOccurrences(c, "<", 49, 1, 256, ",", ">");
         // A visible field after the empty one shows that nothing at all came before it and that
         // printing goes on.
         PrintField(c, "|", 48, 0);
       },
       "|C\n"},
      {"first beyond the visible ones", [](RecordBuilder& r) { r.RepText(49, {"a"}); },
       [](TPrintContext* c) {
         PrintFieldOccurrences(c, "<", 49, 2, 256, ",", ">");
         PrintField(c, "|", 48, 0);
       },
       "|C\n"},
      {"main field fallback", [](RecordBuilder& r) { DelFld(&r.Mr, 48); r.Text(55, "K"); },
       [](TPrintContext* c) {
         // With -1 the printer picks the main field itself. Field 48 is deleted and 55 does not
         // stand in for it, so neither "M=" nor the closing dot appears; the next call names 55
         // and prints it.
         PrintMainField(c, "M=", -1, ".");
         PrintMainField(c, " 55=", 55, "");
       },
       " 55=K\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordBuilder r(DF_DOK, 1);
    r.Text(48, "C");
    c.fill(r);
    std::string got = PrintOne(r, c.print);
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected);
    }
    if (std::string(c.name) == "coded value with text") {
      const auto* list = Dbase_CodeList(DbaseInfo, COD_DOKTIPUS);
      ASSERT_TRUE(list && list->size() > 1);
      // The stored byte 1 is the index into the code list, hence element 1. The list holds 8-bit
      // text, which is converted before it is compared with the UTF-8 output.
      EXPECT_EQ(got, "T=" + UnicodeToUtf8(IsoToUnicode((*list)[1])) + "\n");
    }
  }
}

TEST_F(PrintRecordFields, MainFieldTakesTheFirstNonEmptyMain) {
  // DOLGOZO's main fields are NEV (16) and AZON (26).
  RecordBuilder r(DF_DOLG, 3);
  // Field 16 is left unset, so the printer has to move on to 26, and the prefix and suffix go
  // round that value.
  r.Text(26, "azon1");
  std::string got = PrintOne(r, [](TPrintContext* c) { PrintMainField(c, "[", -1, "]"); });
  EXPECT_EQ(got, "[azon1]\n");
}

TEST_F(PrintRecordFields, PasswordFieldIsMasked) {
  RecordBuilder r(DF_DOLG, 3);
  r.Text(16, "Kiss").Text(27, "titok123");
  std::string got = PrintOne(r, [](TPrintContext* c) {
    PrintField(c, "", 27, 0);
    PrintFieldOccurrences(c, " ", 27, 1, 256, ",", "");
  });
  EXPECT_EQ(got, "{titkos} {titkos}\n");
  // Checked apart from the mask's wording, so a change of the mask text cannot hide a printed
  // password.
  EXPECT_EQ(got.find("titok123"), std::string::npos);
}

}  // namespace

namespace {

class PrintItemMode : public PrintTest {};

// The hit set numbers of slots 1 and 2, copied out by the record printer so that the test can look
// up the items after the run. The index is the slot number; element 0 is not used.
uint16_t g_item_sets[3];

// Item mode: the codes of a slot go into the slot's text (at most 100 bytes) instead of the page;
// storing adds the text, with the slot's numbers, as an item of the slot's own hit set (made on
// first use) for the current record; slot 0 prints normally again.
TEST_F(PrintItemMode, SlotTextsBecomeItemsOfTheirHitSets) {
  std::vector<TDref> refs;
  for (unsigned k = 1; k <= 3; ++k) {
    RecordBuilder r(DF_DOK, k);
    // The third title is longer than a slot's text may be, to show that it is cut at 100 bytes
    // instead of being refused.
    r.Text(48, k == 3 ? std::string(150, 'x') : "D" + std::to_string(k));
    Add(r);
    refs.push_back(r.Dref());
  }
  Service.AddHitSet(1300, refs);
  TPrintJob* job = NewJob();
  job->HitSet = 1300;
  job->PageLength = 10000;
  // Cleared so that the checks for nonzero numbers below cannot pass on values left by an earlier
  // run.
  g_item_sets[1] = g_item_sets[2] = 0;
  StubModule::Record = [](TPrintContext* ctx) {
    StartItemMode(ctx, 1, 7, 2);
    PrintField(ctx, "", 48, 0);
    StoreItemText(ctx);
    StartItemMode(ctx, 2, 0, 0);
    PrintField(ctx, "", 48, 0);
    StoreItemText(ctx);
    StoreItemText(ctx);  // nothing collected: nothing stored
    StartItemMode(ctx, 0, 0, 0);
    PrintField(ctx, "", 48, 0);
    g_item_sets[1] = ctx->Items[1].HitSet;
    g_item_sets[2] = ctx->Items[2].HitSet;
  };
  TPrintRun run = Run(job, StubModule::Start);
  ASSERT_EQ(run.Final, uint32_t(cmPrintDone));
  // Only slot 0's codes reach the page.
  EXPECT_EQ(PrintTextUtf8(run.Text).substr(0, 6), "D1\nD2\n");
  // The slot's number belongs in the stored item and must not reach the page. Only the first two
  // titles are compared above, as the third is 150 characters long.
  EXPECT_EQ(PrintTextUtf8(run.Text).find("000007"), std::string::npos);
  ASSERT_NE(g_item_sets[1], 0);
  ASSERT_NE(g_item_sets[2], 0);
  EXPECT_NE(g_item_sets[1], g_item_sets[2]);
  auto one = Service.Items(g_item_sets[1]);
  auto two = Service.Items(g_item_sets[2]);
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(two.size(), 3u);
  for (unsigned k = 0; k < 3; ++k) {
    std::string title = k == 2 ? std::string(100, Own8("x")[0]) : Own8("D" + std::to_string(k + 1));
    EXPECT_EQ(Dref2Str(&one[k].first), Dref2Str(&refs[k])) << k;
    // The literal is split because a hex escape takes every hex digit that follows it, so the
    // zeros would become part of \x0e. The slot's numbers 7 and 2 appear as 000007 and 2. They are
    // added after the cut: the third item has 100 title bytes and 10 more.
    EXPECT_EQ(one[k].second, title + "\x0e" "000007>2\"") << k;
    // Slot 2 was started with both numbers 0, and its items carry the title with nothing added.
    EXPECT_EQ(two[k].second, title) << k;
  }
  // One hit set for each of the two slots, made at the first record and used again for the other
  // two.
  EXPECT_EQ(Service.Seen().ThNew, 2u);
  // Three records times two slots. Storing the empty text as well would make it 9.
  EXPECT_EQ(Service.Seen().ItemAdd, 6u);
}

}  // namespace
