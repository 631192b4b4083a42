// skarvel's entry and option table.
//
// DumpMain fills the client context (program name, flags, log level, options), lets the client
// library parse the command line against DumpOptions and its common options, settles --kvt and
// --compression, runs the client (the worker calls DumpQueryMain) and prints the usage text when
// help was asked for. Exit status: the run's result; 8 for help, 7 for a refused command line
// (the parser's line and the validator's text are on standard error), as the client run gives.
//
// Validators: created by InitDumpOptions (static initialisation), deleted by the client
// library's parser when a parse reaches its end (FreeOptionValidators frees what is left).
// ParValues/SetValues collect --par and --set values in command-line order, at most 9 each.
#pragma once
#include <string>
#include <vector>

#include "clargs.h"
#include "clcontext.h"
#include "vkvalid.h"

typedef TOptionRow OptionDesc;

// Client flags: 0xa4200, and 0x1000000 so that the work function's 1 (an output failure) becomes
// the exit status.
enum : unsigned {
  DUMP_OPTION_COUNT = 28,
  DUMP_CLIENT_FLAGS = 0xa4200 | 0x1000000,
  DUMP_LOG_LEVEL = 3,
  MAX_COLLECTED = 9
};

extern OptionDesc DumpOptions[DUMP_OPTION_COUNT];
extern std::vector<std::string> ParValues;
extern std::vector<std::string> SetValues;

// Appends every value to its list; a tenth value is refused ("Túl sok argumentum").
class CollectValidator : public ArgumentValidator {
 public:
  explicit CollectValidator(std::vector<std::string>* target) : Target(target) {}
  bool Check(const std::string& value, std::string& message) override;

 private:
  std::vector<std::string>* Target;
};

// A record reference in its own text form (letter case aside); "Hibás dataref formátum".
class DrefValidator : public ArgumentValidator {
 public:
  bool Check(const std::string& value, std::string& message) override;
};

// One of a fixed list of names, letter case aside (--hunchset: iso2, utf8, 852, cwi).
class ChoiceValidator : public ArgumentValidator {
 public:
  explicit ChoiceValidator(std::vector<std::string> names) : Names(std::move(names)) {}
  bool Check(const std::string& value, std::string& message) override;

 private:
  std::vector<std::string> Names;
};

// An existing directory (--hunmarc, --save): a value that names none is refused on the command
// line, before the connection, not after the question has run.
class DirectoryValidator : public ArgumentValidator {
 public:
  bool Check(const std::string& value, std::string& message) override;
};

// The refusals of values that only the options together show (--skip not below --max): the
// parser's form of line on standard error and true, or false when they agree.
bool RefuseOptionCombination(const TClientContext& ctx);

// (Re)creates the validators of DumpOptions and empties ParValues and SetValues.
void InitDumpOptions();
// 2 for "--x..." (three characters or more), 1 for "-x...", else 0.
int OptionPrefixLength(const std::string& arg);
// Deletes every validator of the table and nulls its pointer; names stay.
void FreeOptionValidators(OptionDesc* table, unsigned count);

// The usage text with the banner; cfg_base is the configuration base name the program reads
// ("skarvel"), gw_base the gateway's ("qvgw3").
std::string DumpUsageText(const std::string& cfg_base, const std::string& gw_base);
extern const char kDumpBanner[];

int DumpMain(int argc, char** argv);
// The run DumpMain starts (RunGuarded unless replaced, for tests).
typedef int (*TDumpRunner)(TClientContext& ctx);
void SetDumpRunner(TDumpRunner runner);

// The question, --par and --set values from the console's code set (a list file given with its
// code set: from UTF-8) into UTF-8, each checked against the system's own set: 0, or 7 after the
// refusal line on standard error (a byte sequence the set does not read, a letter the own set
// cannot hold). DumpMain calls it before the run connects.
int QuestionTextsToUtf8(TClientContext& ctx);
// The program's work function on the worker thread: 0, 1 after an output failure, or 7 for a
// value the run refuses before any output (a --kvt library the database does not have, --skip
// not below the hit count); the exit status is that value.
struct TManager;
int DumpQueryMain(TManager* worker, TClientContext* ctx);

// printf into a text of whatever length the values make (never cut).
std::string FormatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "%04x" of the low 16 bits.
std::string HexWordStr(unsigned value);
// tolower byte by byte.
std::string LowerStr(const std::string& s);
// s without any of chars at its end.
std::string TrimEndStr(const std::string& s, const char* chars);
// ISO-8859-2 text as wide text.
std::wstring IsoToWide(const std::string& s);

// runtime_exception of the main unit: "runtime_exception [text] thrown at
// dbclient/skarvel/skarvel:LINE".
extern const char kDumpMainUnit[];
