// The packet dump: one packet as one readable line (or several, in verbose mode) for the server's
// packet trace, the query client's log and the debugger.
//
// Flags: 0x01 "pck:%08x:%04x len:%04x " (low 32 bits of the header's address, packet id, length);
// 0x02 "clt:%04x.%04x " (client, sender); 0x04 the code as "[%04x] NAME ", else "NAME "; 0x08
// verbose (lists, records and repeated items in full); 0x10 quiet (internal requests give the
// empty text); 0x20 CWI texts converted to ISO-8859-2.
//
// Bodies are read as clients sent them: every count, offset, size and text is checked against the
// body's length before it is read; nested transactions are followed at most 8 levels deep; a
// record inside a body is checked (FullRecCheck) before its typed text is built. Where the text
// stops early it ends with " <cut>". The password field never shows: record texts mask it by
// field identity, and a field-query value whose path ends at it prints "value:<****>".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "dref.h"
#include "labrec.h"
#include "packet.h"
#include "qvdate.h"

// The dump into text (replacing its content): true when the text is not empty. An exception
// inside gives "std::exception in VarkonaDumpPacketEx".
bool VarkonaDumpPacketEx(std::wstring& text, PPacket pck, const char* prefix, uint32_t Flags);
// The dump as a malloc'ed ISO-8859-2 text, or NULL when it is empty; the caller frees it.
extern "C" char* VarkonaDumpPacket(PPacket pck, const char* prefix, uint32_t Flags);

namespace pckdump {
std::string DrefStr(const TDref* Dref);
std::wstring UserStr(const char* str, size_t maxlen = size_t(-1));
std::string ModuleDate(uint32_t date);
}  // namespace pckdump
