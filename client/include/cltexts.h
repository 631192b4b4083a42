// Texts of the client: exit codes, client network errors, server error codes, errno values; the
// path helpers that find the program's directory; and small helpers for texts in the system's own
// character set. Every text is ISO-8859-2.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Exit codes of a client run and of the exceptions caught at its top level; "hibakód:%u" (the code
// read as unsigned) for a code without a text.
std::string ExitCodeText(int code);
// Client-side network error codes 129..132; "hibakód:%u" otherwise.
std::string ClientErrorText(unsigned code);
// "text (code)" for a code with a text, else the code in decimal.
std::string ServerErrorText(unsigned code);
// The table's text alone, null when the code has none.
const char* ServerErrorName(unsigned code);
// The C library's text of an errno value.
std::string ErrnoText(int err);

// Writes the path of the running executable into buffer (at most length bytes, always
// terminated); the byte count of the link (capped at length), or 0 on failure, for a null buffer or
// a length of 0.
int GetExePath(void* unused, char* buffer, size_t length);
// Cuts path at its last '/': 0 when there was one, 1 (and an empty path) when there was none.
int StripFileName(char* path);

// Occurrences of ch in a text of the system's own character set (byte 3 and the byte after it are
// one character, 256 + that byte); bytes compare as signed values.
uint16_t CountCwiChar(const char* text, int ch);
// Sets bit 0 of a character whose low byte is 0x50 or more.
int UserToUpperCh(int ch);

// Stores one text, split at the character 14, as the whole value of a repeated string field
// (REP_CSTR_FLD): a count byte (the number of texts), the u16 offsets of texts 2.. counted from
// the start of the text area, then the texts, each ending in 0. Byte 3 and the byte after it are
// one character (never a separator). An empty text deletes the field; a null text, a field of
// another type (record-layer error 4 and a break line) or more than 255 texts (the count is one
// byte) give 0; otherwise 1.
//   "a\x0e" "bc" -> 02 | 02 00 | 61 00 62 63 00
typedef struct _tmr_* PMemRec;
int ModCstrA(PMemRec mr, unsigned fld, const char* text);
