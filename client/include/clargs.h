// The command line of a client program, its common options and the configuration files.
//
// Options start with '-' or "--" and match whole names without regard to case. A row with a
// validator takes the next argument as its value; a row without one is a switch. The row with
// the empty name validates the free text. The bracketed first argument "[X]" equals the option
// config X. Values of config become parts of file names and must be bare names.
//
// Configuration files "<base>.cfg" (base: the configuration base name, ".X" added for config X)
// are read from the program's directory and, when the program allows it (flag 0x2000000), from
// HOME; lines "key = value", '#' comments; keys are stored lower-cased.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "clcontext.h"
#include "vkvalid.h"

struct TOptionRow {
  const char* Name;
  ArgumentValidator* Validator;
};

// Parses and applies the common options; errors are written to stderr and recorded in the
// context (command-line error), never thrown.
void ApplyCommonOptions(TClientContext& ctx, TOptionRow* table, int rows);
// True when --help was met; runtime_exception on any error.
bool ParseClientCommandLine(std::map<std::string, std::string>& map, char** argv, int argc,
                            TOptionRow* table, int rows);
// Validates a locale or character set, completes a bare set from LANG and sets LANG.
void SetLocaleCharset(std::string& text);
// The text converted from one set to another, empty on any failure.
std::string IconvConvert(const std::string& target, const std::string& source, const char* text);
// The whole file, each line followed by "\n"; runtime_exception (or an empty text) when it cannot
// be opened.
std::string LoadTextFile(const std::string& path, bool throw_on_error);
void SplitString(std::vector<std::string>& out, const std::string& text,
                 const std::string& separators);

// Command-line map getters.
std::string GetParamString(const TClientContext& ctx, const std::string& name);
long GetParamInt(const TClientContext& ctx, const std::string& name);
bool HasParam(const TClientContext& ctx, const std::string& name);
// Configuration map getters.
std::string GetParamStringDef(const TClientContext& ctx, const std::string& name,
                              const std::string& def);
long GetParamIntDef(const TClientContext& ctx, const std::string& name, long def);
long GetParamIntRange(const TClientContext& ctx, const std::string& name, long def, long minimum,
                      long maximum);

// False when the file cannot be opened or read.
bool LoadConfigFile(std::map<std::string, std::string>& map, const std::string& path);
bool FindConfigFiles(TClientContext& ctx);
std::string SetupLogFile(TClientContext& ctx);
bool ReadLogSettings(TClientContext& ctx);

// The program's arguments as the run saw them (ClientMain stores them).
void SetProgramArguments(int argc, char** argv);
int ProgramArgCount();
char** ProgramArgVector();
