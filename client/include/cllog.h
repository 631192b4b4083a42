// The client log as the runtime units see it.
//
// Every unit writes through UnitLog with its tag and channel bit. The flags word of a line holds
// the level in bits 0..2 (0 and 1 important, 5 and 6 tracing) and the channel bit of the unit. A
// line of level 2 or more is written only when the current level is not below it and its channel
// is in the channel mask. What happens to a written line is decided by the log writer: by
// default it goes to stderr; a sink installed with SetLogSink receives it instead (tests).
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

enum : uint32_t {
  LOGCH_APP = 0x100,          // application units
  LOGCH_ALLOWED = 0x200000,   // network-address pool
  LOGCH_EVENTS = 0x1000000,   // events and the event pool
  LOGCH_OBJMGR = 0x2000000,   // object manager
  LOGCH_MANAGER = 0x8000000,  // manager threads
};

// Level of a flags word.
inline int LogLevelOf(uint32_t flags) { return int(flags & 7); }

// True when a line with these flags passes the current level.
bool CheckLogLevel(uint32_t flags);
// Writes one line (format and arguments) with the unit's tag.
void LogWrite(uint32_t flags, const char* tag, const char* format, va_list ap);
void UnitLog(uint32_t channel, const char* tag, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Current level (initially 3); 0 restores the level of the last OpenLogFile; a level above 6
// becomes 6. Returns the level set.
int SetLogLevel(int level);
int GetLogLevel();
// Channel mask (initially all bits).
void SetLogChannels(uint32_t mask);
uint32_t GetLogChannels();

// Log flags: 0x1 echo level-0/1 lines to the console; 0x2 no time stamps; 0x4 keep lines in
// memory; 0x8 log to stderr whatever the destination.
enum : uint32_t { LOGF_ECHO = 0x1, LOGF_NO_TIME = 0x2, LOGF_KEEP = 0x4, LOGF_STDERR = 0x8 };
// Message flags besides the level: echo this line, no time stamp, no tag.
// LOGM_NO_ECHO: a line the program prints on the console itself; the log file keeps it, the
// console does not get it a second time.
enum : uint32_t { LOGM_ECHO = 0x08, LOGM_NO_TIME = 0x10, LOGM_NO_ECHO = 0x20, LOGM_NO_TAG = 0x40 };

// Sets level, destination (null or "stderr": keep the current one; otherwise a file opened for
// appending, mode 0660, never through a symbolic link; a file this call makes gets the group
// "varkona" when that exists, a file that was there keeps its group), channels
// (bit 0x100 always; 0 means 0x10100100) and log flags; without LOGF_KEEP lines are written
// directly from now on. Writes the lines kept so far.
void OpenLogFile(int level, const char* path, uint32_t channels, uint32_t logflags);
// Writes the lines kept in memory.
void FlushPendingLog();
// Whether the log is written to standard error (no log file open): a line the program prints on
// standard error itself is then not logged a second time.
bool LogIsStderr();
// Ends the log file with an empty line and goes back to stderr.
void CloseLogFile();
// Lines kept in memory so far (tests).
std::string PendingLogText();
// Back to the initial state: level 3, all channels, flags 0, stderr, keeping lines (tests).
void ResetLog();

// Receives echoed lines instead of stderr.
class ILogConsole {
 public:
  virtual ~ILogConsole() = default;
  virtual void Print(const char* text) = 0;
  virtual void Flush() = 0;
};
void SetLogConsole(ILogConsole* sink);

// Group id of a group name; -1 when unknown.
int GroupIdByName(const char* name);

// A receiver of finished lines (flags, tag, text without the line end) in place of the log file;
// null restores the writer. For tests of units that log.
typedef void (*TLogSink)(uint32_t flags, const char* tag, const std::string& text, void* user);
void SetLogSink(TLogSink sink, void* user);
