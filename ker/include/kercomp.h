// The search-language compiler: CompKerdEx runs the scanner and the parser over a query text and
// lays the result out as a compiled-query block (ker/include/kerkerd.h).
//
// A compilation: LexReset (text to 16-bit characters, builder reset) -> ker_parse (the parser
// reads tokens from ker_lex; its actions drive the builder of ker/include/kerbuild.h) -> MakeKerd
// -> LexClose. One compilation runs at a time (process-global state); a failed compilation
// leaves nothing that the next one sees.
#pragma once
#include <string>
#include <vector>

#include "kerkerd.h"

enum : int {
  KERC_OWNSET = 1,    // the text is in the own character set (else CWI)
  KERC_OPTIMISE = 2,  // run the optimiser of the search-expression tree
};

// Compiles `str` (zero-terminated). The new block (malloc'd; also in Result->Kerd), or null with
// Result->ErrorCode, ErrorText (ISO-8859-2), Line, Column (from 1) and ErrPos (characters before
// the place) set. Result must be cleared by the caller.
TKerKerd* CompKerdEx(const char* str, int flags, COMP_KERD_RESULT* Result);

// Scanner services.
int LexReset(const char* str, int flags);  // 0, errSyntax (empty text) or errNoMem
void LexClose();
const char* GetUserBuf(const char* text);  // the current token's text in the own set
int ker_err_loc(int* line, int* col);      // characters before the current token; 0 when none

// For tools and tests: the tokens the parser read in the last compilation (names as the parser's
// messages give them, texts as the actions read them, UTF-8), when recording was switched on.
void KerCompRecordTokens(bool on);
std::vector<std::pair<std::string, std::string>> KerCompTokens();
// Text actions that read another token than their own, since the process started.
int KerCompTextMismatches();
