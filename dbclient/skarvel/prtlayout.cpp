// The print engine's text side: words, lines, record blocks with their header and trailer lines,
// columns and pages, and the page block that reaches the program (prtengine.h).
//
// Text flows: OutputText -> PutChar into the word buffer -> FlushWord into the record buffer
// (lines ended by code 5) -> PrintLoop lays the page out into the page block -> published with
// cmPrintBlock. Invariants kept here:
//   1. The word buffer never holds more than PRINT_WORD_MAX bytes: it is committed when fewer than
//      2 bytes remain, so an escape pair always fits whole.
//   2. An escape pair (byte 3 and its follower) is never split between two published blocks.
//   3. Once the job is stopped nothing is added and no block is published.
#include <cstdio>
#include <cstring>
#include <string>

#include "prtengine.h"
#include "qvdate.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "stdprtmod.h"

namespace {

// One code of an own-set text at i (advanced); 0 at the end or at a lone escape byte.
unsigned NextCode(const std::string& s, size_t& i) {
  // A pair comes back as 256 plus its follower: follower 65 gives 321 and moves i by 2. A single
  // byte stays below 256, so the two kinds cannot be confused.
  if (i >= s.size()) return 0;
  uint8_t b = uint8_t(s[i]);
  if (b == USER2_XCH) {
    if (i + 1 >= s.size() || s[i + 1] == 0) {
      i = s.size();
      return 0;
    }
    unsigned c = 256 + uint8_t(s[i + 1]);
    i += 2;
    return c;
  }
  ++i;
  return b;
}

// The codes that attribute mode escapes or replaces.
bool IsAttrCode(unsigned c) {
  return c == PRT_APOSTROPHE_CH || c == PRT_QUOTE_CH || c == PRT_LESS_CH || c == PRT_GREATER_CH ||
         c == PRT_AMP_CH || c == PRT_BACKSLASH_CH;
}

// What an attribute-mode code becomes under the AttrMode bits m (an own-set text); empty: the
// code is dropped. The entity sequences of ATTR_ENTITIES are empty here: plain output.
std::string AttrReplacement(unsigned c, uint32_t m) {
  // The escape is the two-byte pair of the backslash. An apostrophe or a quote gets it in front,
  // and a backslash is doubled.
  const std::string esc{char(USER2_XCH), char(PRT_BACKSLASH_CH & 0xFF)};
  if (c == PRT_APOSTROPHE_CH && (m & ATTR_ESC_APOSTROPHE)) return esc + char(PRT_APOSTROPHE_CH);
  if (c == PRT_QUOTE_CH && (m & ATTR_ESC_QUOTE)) return esc + char(PRT_QUOTE_CH);
  if (c == PRT_BACKSLASH_CH && (m & ~uint32_t(ATTR_ENTITIES))) return esc + esc;
  return std::string();
}

// Characters of the pending word after its leading blanks, up to a tab, escape bytes not counted.
unsigned WordWidth(const std::string& w) {
  size_t i = 0;
  while (i < w.size() && w[i] == ' ') ++i;
  unsigned n = 0;
  for (; i < w.size(); ++i) {
    uint8_t b = uint8_t(w[i]);
    if (b == 9) break;
    if (b == USER2_XCH) continue;
    if (b >= 32) ++n;
  }
  return n;
}

void RecAppend(TPrintContext* ctx, char ch) {
  try {
    ctx->RecBuf += ch;
    if (ctx->RecBuf.size() + 1 > ctx->RecCap) ctx->RecCap += PRINT_RECBUF_STEP;
  } catch (const std::bad_alloc&) {
    // Running out of memory cancels the job instead of throwing through the layout code.
    StopPrint(ctx, cmPrintCancel);
  }
}

void PutOrdinary(TPrintContext* ctx, unsigned c) {
  // Puts one code at Column and wraps first when the line is full. Example: Width 10, Indent 0,
  // Column 10 and the pending word " abc". Its width of 3 fits a new line, so NewLine leaves it
  // pending; Column becomes 4, then 3 once the leading blank is removed, and the new code follows
  // "abc".
  bool swallowed = false;
  bool wrapped = false;
  for (;;) {
    if (ctx->Stopped()) return;
    if (ctx->Column < ctx->Width) break;
    if (ctx->Truncate) {
      // Keeps Column past the edge, so the rest of the line is dropped here too until a new line
      // resets it.
      ctx->Column = ctx->Width + 1;
      ctx->Word.clear();
      ctx->WordChars = 0;
      return;
    }
    // An indent that leaves no room: the code goes past the edge rather than wrapping forever.
    if (wrapped && ctx->WordChars == 0) break;
    ctx->WordMode = 0;
    if (c == ' ') {
      // A blank that would open the new line is dropped; the wrap takes its place.
      swallowed = true;
      ctx->WordMode = 1;
    } else if (ctx->Indent + WordWidth(ctx->Word) + 1 > ctx->Width) {
      // The word would not fit on a fresh line either, so NewLine may flush it and the word is
      // broken at the edge.
      ctx->WordMode = 1;
    }
    NewLine(ctx, 0);
    ctx->WordMode = 1;
    wrapped = true;
    for (uint32_t k = 0; k < ctx->Indent; ++k) RecAppend(ctx, ' ');
    ctx->Column = ctx->Indent + ctx->WordChars;
    size_t lead = 0;
    while (lead < ctx->Word.size() && ctx->Word[lead] == ' ') ++lead;
    ctx->Word.erase(0, lead);
    ctx->WordChars -= uint32_t(lead);
    ctx->Column -= uint32_t(lead);
    if (swallowed) break;
  }
  PadToIndent(ctx);
  if (swallowed) return;
  ctx->Column += uint32_t(PutChar(ctx, c));
}

void PutCode(TPrintContext* ctx, unsigned c) {
  if (ctx->ItemMode) {
    std::string& t = ctx->Items[ctx->ItemMode % 5].Text;
    size_t need = c >= 256 ? 2 : 1;
    // A pair goes in whole or not at all: with 99 bytes stored a pair is dropped, while a single
    // byte still fits.
    if (t.size() + need <= 100) {
      if (c >= 256) {
        t += char(3);
        t += char(c & 0xFF);
      } else {
        t += char(c);
      }
    }
    ctx->LastChar = c;
    return;
  }
  PutOrdinary(ctx, c);
}

void FillTo(TPrintContext* ctx, int64_t count) {
  if (count <= 0) return;
  PutOrdinary(ctx, HARD_SPACE_CH);
  for (int64_t k = 1; k < count && !ctx->Stopped(); ++k) PutOrdinary(ctx, ' ');
}

}  // namespace

void BlockAppend(TPrintContext* ctx, uint8_t byte) {
  if (ctx->Stopped()) return;
  std::string& b = ctx->Block;
  // After an escape byte the next byte is its follower and goes in unchecked, or the pair would be
  // split. A pair that begins at size PRINT_BLOCK_MAX - 1 therefore fills the block to
  // PRINT_BLOCK_MAX + 1, and it is sent right after.
  if (!b.empty() && uint8_t(b.back()) != USER2_XCH) {
    if ((byte != USER2_XCH && b.size() >= PRINT_BLOCK_MAX - 1) ||
        (byte == USER2_XCH && b.size() >= PRINT_BLOCK_MAX))
      SendPrintBlock(ctx, cmPrintBlock);
    // The program may have stopped the job in its answer; the byte is then dropped.
    if (ctx->Stopped()) return;
  }
  b += char(byte);
  if (b.size() > PRINT_BLOCK_MAX) SendPrintBlock(ctx, cmPrintBlock);
}

int PutChar(TPrintContext* ctx, unsigned c) {
  // The result is the number of columns used: 1 for a printable code or a pair, 0 for a control
  // code. Codes 10 to 31 never enter the word.
  if (c >= 10 && c <= 31) return 0;
  // A blank commits the word before it and becomes the first byte of the next one, which is why
  // pending words can have leading blanks.
  if (c == ' ' || ctx->Word.size() + 2 > PRINT_WORD_MAX) FlushWord(ctx);
  ctx->LastChar = c;
  if (c >= 256) {
    ctx->Word += char(3);
    ctx->Word += char(c & 0xFF);
    ++ctx->WordChars;
    return 1;
  }
  ctx->Word += char(c);
  if (c >= 32) {
    ++ctx->WordChars;
    return 1;
  }
  return 0;
}

uint32_t FlushWord(TPrintContext* ctx) {
  for (char ch : ctx->Word) {
    RecAppend(ctx, ch);
    // Counts bytes, while the result counts characters: a pair adds 2 here and 1 there.
    ++ctx->CharsOut;
  }
  ctx->Word.clear();
  uint32_t n = ctx->WordChars;
  ctx->WordChars = 0;
  return n;
}

void PadToIndent(TPrintContext* ctx) {
  while (ctx->Column < ctx->Indent && !ctx->Stopped()) {
    RecAppend(ctx, ' ');
    ++ctx->Column;
  }
}

void OutputText(TPrintContext* ctx, const char* text, int from_iso) {
  if (!text || !*text || ctx->Stopped()) return;
  // Reads the text code by code: breaks go to NewLine or PrintLoop, tabs move the column, and the
  // rest goes through PutCode. Reading ends at a zero, at a lone escape byte or as soon as the job
  // is stopped.
  std::string s = from_iso ? PrintOwnText(text) : std::string(text);
  int hidden = 0;
  size_t i = 0;
  // Replacement codes of attribute mode are read like text but not replaced again.
  std::string pending;
  size_t pi = 0;
  while (!ctx->Stopped()) {
    unsigned c;
    bool replaced = false;
    if (pi < pending.size()) {
      c = NextCode(pending, pi);
      replaced = true;
    } else {
      c = NextCode(s, i);
    }
    if (c == 0 || c == 256) {
      if (replaced) continue;
      break;
    }
    if (c == PAGE_BREAK_CH) {
      if (ctx->FormFeedAsChar) {
        if (!hidden) PutCode(ctx, c);
      } else {
        // A forced page break ends the page even when columns are still free.
        PrintLoop(ctx, 1);
      }
      continue;
    }
    if (c == LINE_BREAK_CH) {
      NewLine(ctx, 0);
      continue;
    }
    if (c == NEW_LINE_CH) {
      NewLine(ctx, 1);
      continue;
    }
    if (c == 9 && !replaced) {
      size_t j = i;
      unsigned k1 = NextCode(s, j), k2 = NextCode(s, j), k3 = NextCode(s, j);
      // With fewer than three codes after it only the tab is dropped; what follows is read as
      // text.
      if (!k1 || !k2 || !k3) continue;
      size_t after3 = j;
      unsigned k4 = NextCode(s, j);
      if ((k1 == 0xF0 || k1 == 0xF1) && k4) {
        // Right-aligned text: marker, three digits, the text up to the next tab.
        char digits[4] = {char(k2), char(k3), char(k4), 0};
        long n = std::strtol(digits, nullptr, 10);
        if (n != 0) {
          size_t t0 = j, t1 = j;
          while (t1 < s.size() && s[t1] != 9 && s[t1] != 0)
            t1 += uint8_t(s[t1]) == USER2_XCH ? 2 : 1;
          if (t1 > s.size()) t1 = s.size();
          std::string t = s.substr(t0, t1 - t0);
          // The closing tab is used up with the text, or it would be read as the start of another
          // column tab.
          i = t1 < s.size() && s[t1] == 9 ? t1 + 1 : s.size();
          RightAlignText(ctx, uint32_t(n), t.c_str(), 0);
          continue;
        }
        continue;  // marker and what follows are read as text
      }
      char digits[4] = {char(k1), char(k2), char(k3), 0};
      long col = std::strtol(digits, nullptr, 10);
      i = after3;
      if (!ctx->ItemMode) {
        FlushWord(ctx);
        // Tab and 020 at Column 5 fill 21 - 5 = 16 places, so the text goes on at Column 21. A
        // line that is already that far gets nothing.
        if (int64_t(col) + 1 > int64_t(ctx->Column)) FillTo(ctx, int64_t(col) + 1 - ctx->Column);
      }
      continue;
    }
    // The sort and display marks hide what they enclose.
    if (c == SORT_EQ_CH || c == DISP_BEGIN_CH) {
      // A counter lets the marks nest. Breaks are handled further up and still act inside hidden
      // text.
      ++hidden;
      continue;
    }
    if (c == SORT_END_CH || c == DISP_END_CH) {
      if (hidden > 0) --hidden;
      continue;
    }
    if (!replaced && !from_iso && ctx->AttrMode && IsAttrCode(c)) {
      pending = AttrReplacement(c, ctx->AttrMode);
      pi = 0;
      continue;
    }
    if (c >= 10 && c <= 31) continue;
    if (!hidden) PutCode(ctx, c);
  }
}

void NewLine(TPrintContext* ctx, int forced) {
  if (ctx->ItemMode) {
    StoreItemText(ctx);
    return;
  }
  // PutOrdinary sets WordMode to 0 to hold the pending word back for the next line.
  if (ctx->WordMode) FlushWord(ctx);
  // An empty line is made only when forced, and not as the first line of a page.
  if (ctx->Column == 0 && (ctx->PageLine < 2 || !forced)) return;
  RecAppend(ctx, char(LINE_BREAK_CH));
  ctx->Column = 0;
  ++ctx->PageLine;
  ctx->CharsOut += 2;
  TPrintJob* job = ctx->Job;
  // The record has used up its block. With RecStartLine 5 and RecBlockLines 10, PageLine 15 gives
  // 15 - 5 + 1 = 11, which is over 10: the trailer closes this block and the header opens the
  // next.
  if (ctx->InRecord && ctx->RecBlockLines != 0 &&
      int64_t(ctx->PageLine) - ctx->RecStartLine + 1 > int64_t(ctx->RecBlockLines) &&
      ctx->RecBlockLines > 0) {
    std::string word;
    // Header and trailer go through the same word buffer, so the record's pending word is set
    // aside and put back after them.
    word.swap(ctx->Word);
    uint32_t chars = ctx->WordChars;
    ctx->WordChars = 0;
    int mode = ctx->WordMode;
    ctx->WordMode = 1;
    // Keeps the nested NewLine calls from entering this branch again.
    ctx->InRecord = 0;
    FlushWord(ctx);
    NewLine(ctx, 0);
    for (int64_t k = int64_t(ctx->RecBlockLines) + ctx->RecStartLine - ctx->PageLine; k > 0; --k)
      NewLine(ctx, 1);
    ctx->RecStartLine = 0;
    if (job->RecordTrailer[0]) PrintRecordHeaderLine(ctx, job->RecordTrailer, 1, 1);
    ctx->InRecord = 1;
    ctx->InRecord = 0;
    NewLine(ctx, 0);
    // The next block must fit as a whole: with PageLines 57, PageLine 50 and RecordLines 10, 60 is
    // over 58, so the page ends first.
    if (!ctx->Continuous && int64_t(job->RecordLines) + ctx->PageLine > int64_t(ctx->PageLines) + 1)
      PrintLoop(ctx, 0);
    if (job->RecordHeader[0]) PrintRecordHeaderLine(ctx, job->RecordHeader, 0, 0);
    ctx->InRecord = 1;
    ctx->RecStartLine = int32_t(ctx->PageLine);
    ctx->Word.swap(word);
    ctx->WordChars = chars;
    ctx->WordMode = mode;
  }
  if (!ctx->Continuous && ctx->PageLine > ctx->PageLines) PrintLoop(ctx, 0);
}

void PrintRecordHeaderLine(TPrintContext* ctx, const char* text, int mark, int continuing) {
  // At most 254 codes of the text; the reference, the mark and the number are added to a string.
  std::string src;
  unsigned codes = 0;
  for (size_t i = 0; text[i] && codes < 254; ++codes) {
    if (uint8_t(text[i]) == USER2_XCH && text[i + 1]) {
      src.append(text + i, 2);
      i += 2;
    } else {
      src += text[i++];
    }
  }
  std::string out;
  bool ref_done = false, seq_done = false;
  for (size_t i = 0; i < src.size();) {
    if (uint8_t(src[i]) == USER2_XCH) {
      out.append(src, i, 2);
      i += 2;
      continue;
    }
    uint8_t b = uint8_t(src[i++]);
    // Only the first of each mark is replaced; later ones stay in the text.
    if (b == PRT_AMP_CH && !ref_done) {
      ref_done = true;
      DREFTOSTRCTX c;
      const char* r = DrefToStr_r(&ctx->TopRef, &c);
      out += PrintOwnText(r ? r : "");
      if (mark) {
        char num[16];
        // Numbers the parts of a split record: the trailers in between show >1 and >2, the last
        // one shows >3< and sets the counter back to 1. A record that was not split gets no
        // number.
        if (continuing) {
          std::snprintf(num, sizeof num, ">%u", ctx->ContCounter);
          out += PrintOwnText(num);
          ++ctx->ContCounter;
        } else if (ctx->ContCounter > 1) {
          std::snprintf(num, sizeof num, ">%u<", ctx->ContCounter);
          out += PrintOwnText(num);
          ctx->ContCounter = 1;
        }
      }
      continue;
    }
    if (b == PRT_SEQNO_CH && !seq_done) {
      seq_done = true;
      char num[16];
      std::snprintf(num, sizeof num, "%u", ctx->SeqNo);
      out += PrintOwnText(num);
      continue;
    }
    out += char(b);
  }
  OutputText(ctx, out.c_str(), 0);
  NewLine(ctx, 0);
}

void PrintLoop(TPrintContext* ctx, int force) {
  if (ctx->ItemMode) {
    StoreItemText(ctx);
    return;
  }
  TPrintJob* job = ctx->Job;
  if (ctx->WordMode) FlushWord(ctx);
  // Columns share RecBuf, and ColEnd keeps where each one ends. With Columns 2 the first call only
  // restarts the line count, and the second lays out the page.
  if (ctx->ColumnsFilled < 4) ctx->ColEnd[ctx->ColumnsFilled] = ctx->RecBuf.size();
  ++ctx->ColumnsFilled;
  if (!force && ctx->ColumnsFilled < job->Columns) {
    ctx->Column = 0;
    ctx->PageLine = 1;
    return;
  }
  // The program is told of the page while RecBuf still holds it.
  if (!ctx->Stopped()) AsyncCallback(ctx, pcbPage, 0);
  const std::string& rb = ctx->RecBuf;
  auto copy_text = [&](const char* t) {
    for (size_t k = 0; t[k] && uint8_t(t[k]) != LINE_BREAK_CH; ++k) BlockAppend(ctx, uint8_t(t[k]));
  };
  if (ctx->Continuous) {
    for (size_t k = 0; k < rb.size() && uint8_t(rb[k]) != LINE_BREAK_CH && rb[k] != 0; ++k)
      BlockAppend(ctx, uint8_t(rb[k]));
  } else {
    unsigned columns = job->Columns;
    unsigned filled = ctx->ColumnsFilled < 4 ? ctx->ColumnsFilled : 4;
    size_t pos[4], end[4];
    for (unsigned j = 0; j < 4; ++j) {
      // A column begins where the one before it ended: ends 100 and 180 give the ranges 0 to 100
      // and 100 to 180, and columns that were not filled get an empty range.
      pos[j] = j == 0 ? 0 : (j - 1 < filled ? ctx->ColEnd[j - 1] : rb.size());
      end[j] = j < filled ? ctx->ColEnd[j] : pos[j];
      if (end[j] > rb.size()) end[j] = rb.size();
      if (pos[j] > end[j]) pos[j] = end[j];
    }
    for (uint32_t line = 1; line <= ctx->PageLines && !ctx->Stopped(); ++line) {
      bool content = false;
      if (line < ctx->PageLine)
        for (uint32_t k = 0; k < job->LeftMargin; ++k) BlockAppend(ctx, ' ');
      if (job->LinePrefix[0]) {
        copy_text(job->LinePrefix);
        content = true;
      }
      for (unsigned j = 0; j < columns && !ctx->Stopped(); ++j) {
        if (j > 0 && job->ColumnSeparator[0]) {
          copy_text(job->ColumnSeparator);
          content = true;
        }
        uint32_t visible = 0;
        if (pos[j] + 1 <= end[j] && pos[j] < end[j]) {
          size_t k = pos[j];
          for (; k < end[j] && uint8_t(rb[k]) != LINE_BREAK_CH && rb[k] != 0; ++k) {
            BlockAppend(ctx, uint8_t(rb[k]));
            // The escape byte is below 10 and not counted. A ColumnWidth of 40 with 33 visible
            // characters thus gets 7 blanks.
            if (uint8_t(rb[k]) > 9) ++visible;
          }
          pos[j] = k < end[j] ? k + 1 : k;
          content = true;
        }
        // The last column is padded only when a suffix has to line up behind it.
        if (j + 1 != columns || job->LineSuffix[0]) {
          for (int64_t k = int64_t(job->ColumnWidth) - visible; k > 0; --k) BlockAppend(ctx, ' ');
          content = true;
        }
      }
      if (job->LineSuffix[0]) {
        // Empty lines of a single-column page may be left out altogether. StartJob sets
        // EmptyLineMode to 2, which does so; mode 1 keeps them, and other modes keep them only
        // when there is a footer.
        copy_text(job->LineSuffix);
      } else if (!content && columns == 1 &&
                 (job->EmptyLineMode == 2 || (job->EmptyLineMode != 1 && !job->PageFooter[0]))) {
        continue;
      }
      BlockAppend(ctx, LINE_BREAK_CH);
    }
  }
  if (!ctx->Block.empty() && ctx->Column > ctx->Indent) BlockAppend(ctx, LINE_BREAK_CH);
  if (!ctx->Stopped())
    SendPrintBlock(ctx, cmPrintBlock);
  else
    ctx->Block.clear();
  // The rest of the page went out under its own number. The empty block sent next carries the new
  // PageNo, so the program learns of the page change.
  ++ctx->PageNo;
  ctx->ColumnsFilled = 0;
  ctx->RecBuf.clear();
  if (!ctx->Stopped()) {
    ctx->Block.clear();
    SendPrintBlock(ctx, cmPrintBlock);
  }
  ctx->Column = 0;
  ctx->PageLine = 1;
}

void RightAlignText(TPrintContext* ctx, uint32_t column, const char* text, int byte_flag) {
  if (!text) return;
  int64_t width = 0;
  for (size_t i = 0; text[i] && text[i] != 9; ++i) {
    // Text with byte_flag set is ISO, where each byte is one character, so nothing is skipped.
    if (!byte_flag && uint8_t(text[i]) == USER2_XCH) continue;
    ++width;
  }
  if (!ctx->ItemMode) {
    FlushWord(ctx);
    // The text ends at column: for column 40, Column 10 and a width of 6, 24 places are filled.
    // Text that is too wide gets no fill and follows directly.
    FillTo(ctx, int64_t(column) - ctx->Column - width);
  }
  OutputText(ctx, text, byte_flag);
}

void PrintNumber(TPrintContext* ctx, const char* prefix, int32_t value, int width,
                 const char* suffix) {
  if (prefix && *prefix) OutputText(ctx, prefix, ctx->AsciiTexts);
  char buf[32];
  if (width)
    std::snprintf(buf, sizeof buf, "%*d", width, value);
  else
    std::snprintf(buf, sizeof buf, "%d", value);
  // The digits are plain ASCII whatever AsciiTexts says of prefix and suffix, so they are always
  // converted.
  OutputText(ctx, buf, 1);
  if (suffix && *suffix) OutputText(ctx, suffix, ctx->AsciiTexts);
}

void PrintDate(TPrintContext* ctx, const char* prefix, int32_t date, const char* suffix) {
  if (prefix && *prefix) OutputText(ctx, prefix, ctx->AsciiTexts);
  unsigned y = 0, m = 0, d = 0;
  LongToDate(date, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", y, m, d);
  OutputText(ctx, buf, 1);
  if (suffix && *suffix) OutputText(ctx, suffix, ctx->AsciiTexts);
}

// ---- The operations table for print modules below this library -----------------------------
namespace {
// Filled by position, so the order must match the fields of TPrintEngineOps.
const TPrintEngineOps kOps = {
    PrintModuleStart,      OutputText,     NewLine,       PrintLoop, PrintNumber, SetIndent,
    PrintFieldOccurrences, PrintMainField, PrintRepField,
};
}  // namespace

// StartJob calls this before the module's init and before the thread starts, so the table is in
// place when module code runs.
void InstallPrintEngine() { PrintEngineOps = &kOps; }
