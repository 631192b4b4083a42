// Page and text layout: wrapping, truncation, hidden text, tabs, record blocks with their header
// and trailer lines, prepared page headers, the word buffer and the block boundary.
#include <algorithm>
#include <cstring>

#include "clcatalog.h"
#include "prtfixture.h"
#include "qvuserstr.h"

namespace {

using namespace minta;

// Own-set text of ASCII text with the engine's control codes kept as they are.
std::string O(const std::string& ascii) {
  std::string out;
  for (size_t i = 0; i < ascii.size(); ++i) {
    unsigned char c = ascii[i];
    if (c < 0x20) {
      out += char(c);
      // Code 3 opens a two-byte pair, so the byte after it is copied as it stands. Translating it
      // would change the pair: in "\x03\x60" the 0x60 is half of a code, not a character. A code 3
      // at the very end has no partner and is copied alone.
      if (c == 3 && i + 1 < ascii.size()) out += ascii[++i];
    } else {
      char buf[4];
      char in[2] = {char(c), 0};
      // Characters are translated one at a time, so the control codes between them stay out of the
      // translation.
      AsciiToUserN(in, buf, sizeof buf);
      out += buf;
    }
  }
  return out;
}

class PrintLayout : public PrintTest {
 protected:
  // One record whose printer outputs the own-set text; the laid-out text as UTF-8.
  TPrintRun RunText(const std::string& own, std::function<void(TPrintJob*)> setup = nullptr,
                    std::function<void(TPrintContext*)> before = nullptr, bool pages = false) {
    RecordBuilder r(DF_DOK, 1);
    // The record only has to exist so that the module is called for it; its field is not what gets
    // printed.
    r.Text(48, "x");
    Add(r);
    TPrintJob* job = NewJob();
    job->SingleRecord = r.Dref();
    job->PageLength = 200;
    // The hook runs after the defaults, so a test can replace the page length of 200 as well as
    // set other job fields.
    if (setup) setup(job);
    std::string text = O(own);
    // StubModule::Record is static and outlives this call, so the text and the hook are captured
    // by value. The hook runs just ahead of OutputText, which lets a test change the context
    // before the text is laid out, or read what the engine prepared.
    StubModule::Record = [text, before](TPrintContext* ctx) {
      if (before) before(ctx);
      OutputText(ctx, text.c_str(), 0);
    };
    return Run(job, StubModule::Start, nullptr, !pages);
  }
};

TEST_F(PrintLayout, LinesAsATable) {
  struct Case {
    const char* name;
    std::string text;  // own set
    uint32_t width;
    uint32_t indent;
    bool truncate;
    std::string expected;  // UTF-8
  };
  const std::string tab = "\t";
  // Some literals are split, as in "\x13" "cd", because a hex escape takes all hex digits that
  // follow and would swallow the letters. In the first row "aaaa bbbb" takes 9 of 10 columns, so
  // "cccc" moves down whole; in the second "aaaa bbbbb" fills exactly 10 and the blank after it
  // vanishes. Tab 005 puts four blanks after "ab", so "cd" follows six cells.
  const Case cases[] = {
      {"short word moves whole", "aaaa bbbb cccc", 10, 0, false, "aaaa bbbb\ncccc\n"},
      {"blank at the wrap point is dropped", "aaaa bbbbb cc", 10, 0, false, "aaaa bbbbb\ncc\n"},
      {"long word is broken", "abcdefghijklmno", 10, 0, false, "abcdefghij\nklmno\n"},
      {"continuation lines start at the indent", "aaaa bbbb cccc", 10, 2, false, "  aaaa\n  bbbb\n  cccc\n"},
      {"truncate drops past the width with the pending word", "abc defghijklmno pq", 10, 0, true, "abc\n"},
      {"hidden text prints nothing", "ab\x12hidden\x13" "cd", 20, 0, false, "abcd\n"},
      {"sort hidden text too", "ab\x10x\x11" "cd", 20, 0, false, "abcd\n"},
      {"line end inside hidden text still acts", "ab\x12h\x05i\x13" "cd", 20, 0, false, "ab\ncd\n"},
      {"tab to a column", "ab" + tab + "005cd", 20, 0, false, "ab    cd\n"},
      {"tab left of the position adds nothing", "abcdefg" + tab + "003x", 20, 0, false, "abcdefgx\n"},
      {"tab with fewer than three codes is ignored", "ab" + tab + "05", 20, 0, false, "ab05\n"},
      {"forced line end", std::string("ab") + char(31) + "cd", 20, 0, false, "ab\ncd\n"},
      {"control codes are dropped", "a\x0e" "b\x1c" "c", 20, 0, false, "abc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub's callbacks are static, so the previous case's lambda would otherwise still be set.
    StubModule::Reset();
    TPrintRun run = RunText(c.text, [&](TPrintJob* j) {
      j->PageWidth = c.width;
      j->Indent = c.indent;
    }, [&](TPrintContext* ctx) { ctx->Truncate = c.truncate; });
    EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
    // Each expected text ends in a line end although the input has none: the last line is closed
    // when the record ends.
    EXPECT_EQ(PrintTextUtf8(run.Text), c.expected);
  }
}

TEST_F(PrintLayout, RecordBlockMarksCountPastNine) {
  RecordBuilder r(DF_DOK, 1);
  r.Text(48, "x");
  Add(r);
  TPrintJob* job = NewJob();
  job->SingleRecord = r.Dref();
  job->PageLength = 1000;
  job->RecordLines = 3;
  // The code 74 is appended outside the translation because it is an engine code, not a letter. In
  // the output its place is taken by the record's reference and a running block number.
  std::string trailer = O("--") + char(74);
  std::strcpy(job->RecordTrailer, trailer.c_str());
  StubModule::Record = [](TPrintContext* ctx) {
    // Code 5 ends each line, so the record supplies exactly 30 lines.
    for (int k = 0; k < 30; ++k) OutputText(ctx, (std::to_string(k) + "\x05").c_str(), 0);  // digits are own
  };
  TPrintRun run = Run(job, StubModule::Start);
  ASSERT_EQ(run.Final, uint32_t(cmPrintDone));
  std::string text = PrintTextUtf8(run.Text);
  // Each block holds one text line and the trailer; the record breaks 19 times.
  std::vector<std::string> marks;
  for (size_t p = text.find("--"); p != std::string::npos; p = text.find("--", p + 1)) {
    // The mark is what lies between the dashes and the line end: for "--a1>1" that is "a1>1".
    size_t e = text.find('\n', p);
    marks.push_back(text.substr(p + 2, e - p - 2));
  }
  // Two text lines fit a block beside the trailer: the record breaks 15 times.
  ASSERT_EQ(marks.size(), 16u) << text;
  // With RecordLines at 3 and the trailer taking one, 30 lines cause 15 breaks, marked a1>1 to
  // a1>15. The trailer that closes the record is the sixteenth and has "<" after its number.
  // Two-digit numbers make the mark one character longer from the tenth block on.
  for (size_t k = 0; k + 1 < marks.size(); ++k) EXPECT_EQ(marks[k], "a1>" + std::to_string(k + 1));
  EXPECT_EQ(marks.back(), "a1>16<");
}

TEST_F(PrintLayout, PreparedPageHeaderStaysInItsBuffer) {
  struct Case {
    size_t length;
    bool ends_with_line;
  };
  // The lengths lie around the limit of the prepared buffer, with 10 as the ordinary case. The
  // third case has a line end as its last byte.
  for (const Case c : {Case{253, false}, Case{252, false}, Case{253, true}, Case{10, false}}) {
    SCOPED_TRACE(c.length);
    StubModule::Reset();
    std::string prepared;
    unsigned lines = 0;
    TPrintRun run = RunText("a", [&](TPrintJob* j) {
      std::string h(c.length, 'h');
      if (c.ends_with_line) h.back() = char(31);
      std::memcpy(j->PageHeader, h.data(), h.size());
      j->PageHeader[h.size()] = 0;
      j->PageLength = 5;
    }, [&](TPrintContext* ctx) {
      // The context is handed only to the callbacks, so the header and the line count are copied
      // out here and checked after the run.
      prepared = ctx->PreparedHeader;
      lines = ctx->PageLines;
    });
    EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
    ASSERT_FALSE(prepared.empty());
    EXPECT_LE(prepared.size(), size_t(PRINT_HEADER_MAX));
    EXPECT_EQ(prepared.back(), char(5));
    // Exactly one line end, and it comes last: one is added where the header lacks it, and a
    // closing code 31 becomes the 5 without a second one after it.
    EXPECT_EQ(std::count(prepared.begin(), prepared.end(), char(5)), 1);
    // The page length of 5 less the one header line.
    EXPECT_EQ(lines, 4u);
  }
}

TEST_F(PrintLayout, WordOf127BytesEndingInAnEscapePair) {
  // With 125 letters the pair takes bytes 126 and 127 of the word; with 126 it would straddle byte
  // 127. The lengths around these check both sides of that edge.
  for (size_t n : {125u, 126u, 127u, 128u}) {
    SCOPED_TRACE(n);
    StubModule::Reset();
    std::string w(n, 'a');
    w += "\x03\x60";  // one code above 255
    // Added separately, since "\x60b" in one literal would be read as a single hex escape.
    w += "b";
    TPrintRun run = RunText(w, [](TPrintJob* j) { j->PageWidth = 1000; });
    EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
    EXPECT_EQ(run.Text.find(O(w)), 0u);
  }
}

TEST_F(PrintLayout, EscapePairsAreNeverSplitBetweenBlocks) {
  // The pairs alone make 1400 bytes. Shifting them by 0, 1 and 2 bytes puts the first and then the
  // second half of a pair at the same offset of a block.
  for (size_t shift : {0u, 1u, 2u}) {
    SCOPED_TRACE(shift);
    StubModule::Reset();
    std::string line(shift, 'x');
    for (int k = 0; k < 700; ++k) line += "\x03\x61";
    // The width of 5000 keeps the 700 codes on one line, so only the block limit can divide them.
    TPrintRun run = RunText(line, [](TPrintJob* j) { j->PageWidth = 5000; }, nullptr, true);
    EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
    size_t blocks = 0;
    for (auto& e : run.Events) {
      if (e.Command != cmPrintBlock || e.Text.empty()) continue;
      ++blocks;
      EXPECT_LE(e.Text.size(), size_t(PRINT_BLOCK_MAX + 1));
      // a block never ends inside a pair: count escape bytes from its start
      size_t i = 0;
      while (i < e.Text.size()) i += e.Text[i] == 3 ? 2 : 1;
      // A block that ended in a lone code 3 would carry the count one past its size, to size + 1,
      // and fail here.
      EXPECT_EQ(i, e.Text.size());
    }
    EXPECT_GE(blocks, 1u);
    // The blocks joined together must still hold the whole line, with no byte lost or added at the
    // seams.
    EXPECT_NE(run.Text.find(O(line)), std::string::npos);
  }
}

TEST_F(PrintLayout, EmptyLineModeOneFillsThePage) {
  // The mode is set from inside the record callback, through the context's job. One text line and
  // three empty ones make up the page of four.
  TPrintRun filled = RunText("a", [](TPrintJob* j) {
    j->PageLength = 4;
  }, [](TPrintContext* ctx) { ctx->Job->EmptyLineMode = 1; }, true);
  EXPECT_EQ(PrintTextUtf8(filled.Text), "a\n\n\n\n");  // four lines: the page
  StubModule::Reset();
  TPrintRun compact = RunText("a", [](TPrintJob* j) { j->PageLength = 4; }, nullptr, true);
  EXPECT_EQ(PrintTextUtf8(compact.Text), "a\n");
}

}  // namespace
