// Between the search language's scanner (ker/kerlex.l), its parser (ker/kerparse.y) and the
// compiler entry (ker/kercomp.cpp).
#pragma once
#include <string>
#include <vector>

// Scanner start conditions the parser's actions set.
enum TKerLexCond { KLC_INITIAL, KLC_KEYS, KLC_FILTER };

// The scanner. `ker_lex` gives the next token; a scanner failure (a token over 1023 characters, a
// condition stack that cannot grow, any fatal error of the scanner) comes back as the parser's
// error token and is noted (KerLexFailed).
int ker_lex();
// Prepares a compilation: the 16-bit text (without its zeros); false without memory.
bool KerLexStart(const std::u16string& text);
void KerLexClose();
bool KerLexFailed();
void KerLexBegin(TKerLexCond c);
void KerLexClearKeress();
// The current token: its code, its text (16-bit, kept text included), its place (offset of its
// first character); false when there is none yet.
bool KerTokenPlace(int* pos);
int KerTokenCode();
const std::u16string& KerTokenText();
// The current token's text in the own character set (the parser's actions read it).
const char* KerTokenOwn();
// The text of the compilation.
const std::u16string& KerLexText();

// The parser (generated). 0 done, 1 syntax error, 2 memory exhausted; an action's failure leaves
// its code in KerActionError and gives 1.
int ker_parse();
int KerActionError();
void KerParseReset();
// Tokens read by the parser in order (for the tools' --tokens); cleared at KerLexStart.
struct TKerTok {
  int code;
  std::u16string text;
};
void KerRecordTokens(bool on);
const std::vector<TKerTok>& KerRecordedTokens();
// The name the parser's messages give a token.
std::string KerTokenName(int code);
// Checks the text actions made: how many read a token other than the one they expect.
int KerTextActionMismatches();
