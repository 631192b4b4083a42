// The compiler entry of the search language and the scanner services around the generated
// scanner (ker/include/kercomp.h).
#include <cstdlib>
#include <cstring>
#include <new>

#include "kerbuild.h"
#include "kercomp.h"
#include "kerlex_int.h"
#include "qvunicode.h"

namespace {

// Line, column and offset of a place of the text.
void PlaceOf(int pos, int* line, int* col) {
  const std::u16string& t = KerLexText();
  int l = 1, c = 1;
  for (int i = 0; i < pos && size_t(i) < t.size(); ++i) {
    if (t[size_t(i)] == u'\n') {
      ++l;
      c = 1;
    } else {
      ++c;
    }
  }
  *line = l;
  *col = c;
}

// On false nothing is written through the pointers, so callers keep their own defaults.
bool TokenPlaceHook(int* line, int* col, int* pos) {
  int p;
  if (!KerTokenPlace(&p)) return false;
  PlaceOf(p, line, col);
  if (pos) *pos = p;
  return true;
}

int16_t Clamp(int v) { return int16_t(v > 32767 ? 32767 : v); }

}  // namespace

// Returns 0 when the scanner is ready to be parsed from. A null `str` leaves the text empty, and
// so ends as errSyntax.
int LexReset(const char* str, int flags) {
  try {
    std::u16string text;
    if (str) {
      if (flags & KERC_OWNSET) {
        std::wstring w = VarkonaToUnicode(str, unsigned(-1), Q2U_NEWLINE);
        text.assign(w.begin(), w.end());
      } else {
        size_t n = std::strlen(str);
        // One unit for each source byte, plus the terminator. A conversion that yields nothing
        // leaves `text` empty and is answered by the empty-text test below.
        std::vector<char16_t> buf(n + 1);
        int got = CwiToShortUnicodeStringEx(buf.data(), unsigned(n + 1), str, -1, CWI_COPY_UNKNOWN);
        if (got > 0) text.assign(buf.data(), std::char_traits<char16_t>::length(buf.data()));
      }
    }
    init_comp((flags & KERC_OPTIMISE) != 0);
    KerParseReset();
    KerSetLexHooks(KerLexClearKeress, TokenPlaceHook);
    if (!KerLexStart(text)) return errNoMem;
    if (text.empty()) return errSyntax;
    return 0;
  } catch (const std::bad_alloc&) {
    return errNoMem;
  }
}

void LexClose() {
  KerLexClose();
  ptree_reset();
  valogat_free_context();
}

const char* GetUserBuf(const char*) { return KerTokenOwn(); }

int ker_err_loc(int* line, int* col) {
  int p;
  if (!KerTokenPlace(&p)) return 0;
  PlaceOf(p, line, col);
  return p;
}

// `Result` must not be null. On success only ErrorCode and Kerd are written, and the same block is
// also returned.
TKerKerd* CompKerdEx(const char* str, int flags, COMP_KERD_RESULT* Result) {
  int code = LexReset(str, flags);
  if (code == 0) {
    int r = ker_parse();
    // Asked before the parser's result is looked at, so a scanner failure is reported even when
    // the parser returned 0.
    if (KerLexFailed()) {
      code = -1;
    } else if (r == 0) {
      TKerKerd* k = MakeKerd();
      if (k) {
        LexClose();
        Result->ErrorCode = 0;
        Result->Kerd = k;
        return k;
      }
      code = errNoMem;
    } else if (KerActionError()) {
      // An error raised by a builder action outranks the parser's own result, which would tell
      // less.
      code = KerActionError();
    } else {
      code = r;
    }
  }
  // Failure.
  if (!ker_errtext()) {
    // With no message from the builder, the text of the current token becomes the message, or an
    // empty string when there is no token.
    int at;
    std::u16string t = KerTokenPlace(&at) ? KerTokenText() : std::u16string();
    std::wstring w(t.begin(), t.end());
    ker_error(UnicodeToIso(w).c_str());
  }
  const char* msg = ker_errtext();
  std::strncpy(Result->ErrorText, msg ? msg : "", sizeof Result->ErrorText - 1);
  Result->ErrorText[sizeof Result->ErrorText - 1] = 0;
  int line = 1, col = 1, pos = 0;
  if (!TokenPlaceHook(&line, &col, &pos)) line = col = 1, pos = 0;
  Result->Line = Clamp(line);
  Result->Column = Clamp(col);
  Result->ErrPos = Clamp(pos);
  // The scanner is closed only here because the token's text and place were read from it above.
  LexClose();
  // The parser's own results (1: a syntax error, 2: its stack is full) and a scanner failure (-1)
  // are syntax errors; the builder's and LexReset's codes are the system's own, all above 4.
  Result->ErrorCode = code > 4 ? code : errSyntax;
  Result->Kerd = nullptr;
  return nullptr;
}

void KerCompRecordTokens(bool on) { KerRecordTokens(on); }

std::vector<std::pair<std::string, std::string>> KerCompTokens() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const TKerTok& t : KerRecordedTokens()) {
    std::wstring w(t.text.begin(), t.text.end());
    out.emplace_back(KerTokenName(t.code), UnicodeToUtf8(w));
  }
  return out;
}

int KerCompTextMismatches() { return KerTextActionMismatches(); }
