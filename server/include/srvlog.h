// The server's message printer and its log file "dorvik.log".
//
// Every message goes through PrintErrorF(log, ora, teszt, form, ...):
//   log   0 console only, 1 console and log, 2 log only (1 becomes 2 while the console stream is
//         not a terminal);
//   ora   non-zero: a time stamp "\r\nMM.DD HH:MM:SS [NN/CCCC] " first, NN the node being served,
//         '/' or ':' (a packet the server made for that node), CCCC the code being served;
//   teszt 0 always, -1 only in debug mode (pmTest2), > 0 only in test mode (pmTest).
// The log file is written in the console code page (PrintCodePage); the last 4096 bytes of whole
// lines stay in memory in ISO-8859-2 (GetSrvLogText). A log that cannot be opened is reported
// once; the file is then left alone for the rest of the run.
#pragma once
#include <cstdint>
#include <cstdio>

typedef int (*TPrintErrorF)(int log, int ora, int teszt, const char* form, ...);
extern TPrintErrorF PrintErrorF;

extern FILE* outfile;  // the console stream (null: standard output)
// Non-zero while outfile is a control connection: level 1 then reaches it too (the terminal rule
// is for a console that nobody reads).
extern int ControlConsole;
extern char LOGFILE[250];  // the log's path; empty: "dorvik.log" in LogPath at the first open
extern int logfile;        // 0 not open, > 0 open (descriptor + 1), < 0 opening failed for good
enum : int { LOG_TAIL = 4096 };
extern char LogBuffer[LOG_TAIL + 2];
extern int LogOffset;

int MyPrintErrorF(int log, int ora, int teszt, const char* form, ...)
    __attribute__((format(printf, 4, 5)));
// A diagnostic line to console and log with time stamp, whatever the mode; a nested call is
// dropped.
void PrintDebugInfo(const char* str, ...) __attribute__((format(printf, 1, 2)));
// "[\r\n]MM.DD HH:MM:SS" of the local time, in one static buffer.
char* HanyOra(int cr);
void mygettime(int* ora, int* perc, int* sec);
int LogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int LogProc(int logopen);
char* GetSrvLogText();  // malloc'd; the caller frees it
void DoneSrvLog();
void AddToLogBuffer(const char* str, int len);

// The time text HanyOra made last (without the leading line break): what a signal handler may
// print without calling localtime.
const char* LastTimeText();
// The log file's descriptor, -1 when not open (for the fault handler).
int LogFileDescriptor();

// For tests: closes the log and forgets its path, the failure and the tail.
void ResetServerLogForTests();
