// Program arguments: options from the environment variable QVPARAM first, then from the command
// line, matched against a table of option descriptors that the program supplies.
//
// Options begin with '/' or '-' and match case-insensitively by prefix, in table order (list the
// longer of two names that share a prefix first). Arguments are separated by blanks, newlines and
// commas; double quotes keep them together. Arguments that match nothing are left for the program
// and counted.
#pragma once
#include <cstdint>
#include <string>

typedef uint16_t TArgType;
enum : TArgType {
  atEndArgs = 0,      // end of the table
  atLog = 1,          // flag option: *Dest = (*Dest & ~BitMask) | BitSet (Dest is a uint16_t*)
  atPath = 2,         // value option: *Dest (a char**) = the text after the option's name
  atNoPerCh = 0x40,   // no '/' or '-' needed: compared from the argument's first character
  atMultiArg = 0x80,  // after a match the remaining descriptors are tried on the same argument
  atName = 0x42,      // atNoPerCh | atPath: a positional argument (not consumed)
  atTypeMask = 0xFF,
  atParMask = 0xFF00,  // positional descriptor: the position it takes (0: any position)
};
// A positional descriptor's type for position n (1..255).
constexpr TArgType atNamePos(unsigned n) { return TArgType(atName | ((n & 0xFF) << 8)); }

// One option descriptor; a table ends with a descriptor whose ArgType is atEndArgs.
struct TArgTypeDesc {
  TArgType ArgType;
  const char* Pattern;  // the name as typed after '/' or '-', e.g. "D:"
  void* Dest;           // uint16_t* for atLog, else char**
  uint16_t BitMask;     // atLog: bits cleared
  uint16_t BitSet;      // atLog: bits then set
};
typedef TArgTypeDesc* PArgTypeDesc;

// The program's own arguments joined into one text (each followed by a blank; one with a blank
// inside written in double quotes); null before InitProgArgs.
extern char* ProgArgs;
// After the first GetArgs: the command-line part of the argument vector (program name at 0).
extern char** _dos_argv;
extern int _dos_argc;

// Builds ProgArgs from the process's command line (once), takes the console code page option
// "/c:" and fixes the console code page. Returns 1.
int InitProgArgs();
// The same from a given argument vector (programs that have argv at hand, and tests).
int InitProgArgsFrom(int argc, const char* const* argv);
// Matches the arguments against the table; returns the number of command-line arguments that
// matched no descriptor. The first call tokenises QVPARAM and ProgArgs; every call runs the
// database-instance selection (GetDbName).
int GetArgs(PArgTypeDesc ArgTypeDesc);
// The one rule for a database instance name ("[name]"; it goes into file and directory names):
// 1 to DB_NAME_MAX (dbdesc.h) ASCII letters, digits, '_' and '-'. GetDbName takes no other name,
// and the client programs refuse any other.
bool ValidDbName(const std::string& name);
// Frees ProgArgs and the tokens; a later InitProgArgs starts afresh.
void FreeProgArgs();
// Appends the tokens of cmd to the argument vector (skipfirst 1 drops the first token).
void ParseCommandLine(const char* cmd, int skipfirst);
// Converts arg in place from the console code page to ISO-8859-2.
void ConvertArgInPlace(char* arg);

// The argument vector as GetArgs sees it (QVPARAM tokens, then the command line), for tests and
// diagnostics; entries consumed by a match are empty.
int ProgArgCount();
const char* ProgArg(int i);
