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
  LOGCH_APP = 0x100,         // application units
  LOGCH_ALLOWED = 0x200000,  // network-address pool
  LOGCH_EVENTS = 0x1000000,  // events and the event pool
  LOGCH_OBJMGR = 0x2000000,  // object manager
  LOGCH_MANAGER = 0x8000000, // manager threads
};

// Level of a flags word.
inline int LogLevelOf(uint32_t flags) { return int(flags & 7); }

// True when a line with these flags passes the current level.
bool CheckLogLevel(uint32_t flags);
// Writes one line (format and arguments) with the unit's tag.
void LogWrite(uint32_t flags, const char* tag, const char* format, va_list ap);
void UnitLog(uint32_t channel, const char* tag, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Current level (initially 3); a level above 6 becomes 6. Returns the level set.
int SetLogLevel(int level);
int GetLogLevel();
// Channel mask (initially all bits).
void SetLogChannels(uint32_t mask);

// A receiver of finished lines (flags, tag, text without the line end); null restores stderr.
typedef void (*TLogSink)(uint32_t flags, const char* tag, const std::string& text, void* user);
void SetLogSink(TLogSink sink, void* user);
