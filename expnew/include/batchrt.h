// The frame of a batch program (ostrana): arguments, signals and the stop prompt, the pid file,
// the program log, the printers, the numbered error lines with the importer's error texts, and
// the error level that the process exits with.
//
// Run states (RunBatchProgram):
//   start --args ok--> handlers + pid file --log open--> pre-check --ok--> database open [open]
//   --> job --> database close [close] --> log closed --> pid file removed --> exit level.
//   Argument errors end before the pid file; a log that cannot be opened (304) ends before the
//   pre-check and the database.
//
// Break requests: SIGINT adds a request only once BreakArmed is set (the start confirmation has
// been reached); SIGTERM and SIGPIPE add 111. BatchCheckBreak asks the operator for a request
// below 100 and stops without asking at 100 or more. The handlers touch only BreakFlag.
//
// Process-wide state lives for the run; BatchResetForTests puts it back.
#pragma once
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "qvargs.h"

// The error texts of the importer: "Rendben" for 0, the table for 300-357, null otherwise.
const char* BatchErrorText(unsigned code);
// The message of a code: BatchErrorText, or "Hiba:%d".
std::string BatchErrorMessage(int code);
// An argument handler's result for "the usage was asked for and shown": the run ends there, with
// error level 0.
enum : int { BATCH_USAGE_SHOWN = 98 };
// The error level of a result: its low 16 bits; above 255 shifted right by 8 bits;
// BATCH_USAGE_SHOWN is 0.
int BatchErrorLevel(int result);
// The code page the printers write on the console: the one asked for with "/c:" when the core
// library converts to it (CWI, 852, UTF-8); without one the locale's (LC_ALL, else LC_CTYPE, else
// LANG: UTF-8 when it names UTF-8); else ISO-8859-2, the printers' own texts. The log keeps one
// encoding whatever the console: ISO-8859-2.
unsigned BatchOutputCodePage();
// Set by BatchAskWord when its question got no answer: the input ended (a standard input that is
// not a terminal, e.g. /dev/null or a pipe).
extern bool BatchNoAnswer;
// printf on the console only, in the console's code page.
int BatchConsolePrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

extern volatile sig_atomic_t BreakFlag;
extern volatile sig_atomic_t BreakArmed;
extern int StopFlag;
extern uint32_t RecordCount;
extern uint32_t RecordBaseline;
extern uint32_t ErrorCount;
extern uint16_t LastError;

void OnInterruptSignal(int);
void OnTerminateSignal(int);
// Installs the handlers (SIGINT; SIGTERM and SIGPIPE).
void InstallBatchSignals();

// Where the prompt's answer is read from (standard input unless a test sets it).
extern FILE* BatchInput;
// 1 when the answer begins with word (letter case ignored); 0 at the end of the input or on a
// read error (an input that has ended is never read again in a loop).
int BatchAskWord(const char* prompt, const char* word);
int BatchAskStop(const char* prompt, const char* word);
int BatchCheckBreak();

// Console and log printers (ISO-8859-2 text).
int HostPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int BatchLogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int BatchLogVPrintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// Where the console output goes (stdout unless a test sets it).
extern FILE* BatchConsole;

// The log: LogPath (or a name with '/') + name, ".log" appended when the name has no '.' or its
// part from the last '.' is longer than 5 characters. 0 opened (or nothing to open), 1 failed
// (the console line "  LOG file megnyitási hiba : PATH").
int OpenProgramLog(const char* name, const char* header);
int CloseProgramLog(const char* trailer);
bool ProgramLogOpen();
const std::string& ProgramLogPath();

// The pid file: PidPath + the banner's first word in lower case + DbExt + ".pid".
void WritePidFile(const char* banner);
void RemovePidFile();

// The elapsed run time: the clock starts with the run (BatchStartClock) and is read by the
// progress text.
void BatchStartClock();
uint32_t BatchElapsedCentis();
std::string BatchProgressText();
std::string PercentText(uint32_t part, uint32_t whole);
std::string BatchDateText(bool withTime);

// The numbered error line; true when more than 1000 errors have been reported.
bool BatchReportError(int code, const char* text, int32_t line);

// The argument descriptor of a program.
struct BatchArgDesc {
  std::function<int(int)> Handler;  // the count of unmatched arguments -> 0 or an error
  std::function<void()> Usage;
  PArgTypeDesc Options;
};
extern uint16_t BatchHelpFlag;
int ParseProgramArgs(const BatchArgDesc* desc);

// The run. openDb / closeDb stand for the database open and close report (null: no database).
struct BatchRunSpec {
  const char* Banner = nullptr;
  const BatchArgDesc* Args = nullptr;
  std::function<void()> AfterArgs;  // runs once the arguments are taken (before the log opens)
  std::string* LogName = nullptr;
  const char* LogHeader = nullptr;
  const char* LogTrailer = nullptr;
  std::function<int()> PreCheck;
  std::function<int()> OpenDb;
  std::function<int()> CloseDb;
  std::function<int()> Job;
};
int RunBatchProgram(const BatchRunSpec& spec);

void BatchResetForTests();
