// Display names of the system's numeric codes: request and answer codes, error codes, object types
// and command messages of the client runtime, and the flag and selector words that travel in
// packets. Every lookup is a pure function of its argument (the index, data-file and record-type
// names also read the loaded description); none fails: a code without a name gets a fixed
// fallback text. The constant texts live as long as the program.
#pragma once
#include <cstdint>
#include <string>

#include "dbdesc.h"

extern "C" {
// A packet code's name; "INVALID RequestPacket" / "INVALID AnswerPacket" when it has none.
const char* FuncName(uint16_t Code);
// An error code's name; "ERROR_UNKNOWN" when it has none.
const char* ShortErrorName(uint16_t code);
// An object type's name, or "<unknown>".
const char* GetObjType(uint32_t type);
// The object type whose name equals the text ignoring (ASCII) case, or 0.
uint32_t GetObjTypeFromString(const char* lpszObjType);
// Writes "[name]" of a command message into lpszBuf (at most cchBuf characters with the NUL;
// nothing with cchBuf 0): "[cmuNull+%u]" from 0x2001 to 0x31FF without a name, else "[%u]".
void GetCommandName(uint32_t cmd, char* lpszBuf, uint32_t cchBuf);
}

namespace pckdump {

typedef uint16_t TFiltOp;

const char* ErrorName(uint16_t code);
const char* GetFilterOpName(TFiltOp Op);
std::string LockFlag(uint32_t flags);
std::string FormaName(uint16_t fl);
std::string ThCommName(uint32_t flags);
std::string GetQueryFieldsFlags(uint32_t flags);
std::string NdxName(uint16_t ndx);
std::string GetDfName(TDB_df df);
std::string GetRecTypeName(TDB_rt rt);
// The first data file holding records of type rt, or 255.
TDB_df LookupDfForRt(TDB_rt rt);

}  // namespace pckdump
