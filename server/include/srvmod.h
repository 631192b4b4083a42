// Module download and print templates.
//
// A legacy client (client type 0) gets a legacy module (".qvm" in the legacy module directory)
// in two answers, its item table and its body. A 32-bit client (0x1111, 0x2222) gets a compiled
// module (".wqm" in the compiled module directory) in chunks of 30000 bytes, one chunk per turn:
// the request becomes the download's own packet (0x0115) in the put-back queue, so other work is
// served between chunks and two clients can download at once; no file stays open between turns.
//
// Module names come from the wire: after lower-casing A-Z a name must be 1 to 8 characters of
// [a-z0-9_] followed by a NUL inside its 10-byte field; anything else is answered with
// errBadModuleName 204 before any file is touched. Template names read from the directory file
// are bare names.
//
// Legacy module file (packed, little-endian): QVM_HEADER (38 bytes), the item table (2 x
// re_items bytes), then `stored` body bytes (the rest up to `length` is zero).
//   00  "Varkona Module V2.00" (20 bytes, case ignored) over title, ModDate and _fill[0..7]
//   22  modname[10]; re_items u16 at 32, length u16 at 34, stored u16 at 36
// Print templates: the directory file "##ptts##" (FILES_HEADER, 38 bytes: title[32], items,
// start, length; the 8-byte name of template N at 38 + 8 N; the listing at `start`) and the
// template files (PTT_HEADER, 34 bytes: title[32], length; then `length` bytes).
#pragma once
#include "packet.h"
#include "pckcodes.h"
#include "srvpck.h"

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) QVM_HEADER {
  char title[8];
  int32_t ModDate;
  char _fill[10];
  char modname[10];
  uint16_t re_items;
  uint16_t length;
  uint16_t stored;
};
static_assert(sizeof(QVM_HEADER) == 38, "QVM_HEADER is 38 bytes");
static_assert(offsetof(QVM_HEADER, modname) == 22 && offsetof(QVM_HEADER, re_items) == 32,
              "QVM_HEADER offsets");

struct __attribute__((packed)) rpModTblEnd {
  int32_t Sign;  // 0xFEFEFEFE
  uint16_t Stored;
  uint32_t ModDate;
};
static_assert(sizeof(rpModTblEnd) == 10, "rpModTblEnd is 10 bytes");

struct __attribute__((packed)) rpGetWinModule {
  uint16_t Code;
  char ModName[10];
  uint8_t Num;
  uint32_t StartTick;
};
static_assert(sizeof(rpGetWinModule) == 17, "rpGetWinModule is 17 bytes");

struct __attribute__((packed)) FILES_HEADER {
  char title[32];
  uint16_t items;
  uint16_t start;
  uint16_t length;
};
static_assert(sizeof(FILES_HEADER) == 38, "FILES_HEADER is 38 bytes");

struct __attribute__((packed)) PTT_HEADER {
  char title[32];
  uint16_t length;
};
static_assert(sizeof(PTT_HEADER) == 34, "PTT_HEADER is 34 bytes");

enum : uint32_t { WINMOD_CHUNK = 30000, WINMOD_GIVEUP_TICKS = 1421, WINMOD_MAX_CHUNKS = 256 };

// Checks and lower-cases a module name field (10 bytes) into name (9 bytes): true when it is
// 1..8 characters of [a-z0-9_] (after lower-casing A-Z) followed by a NUL inside the field.
bool ModuleNameOk(const char* field, char* name);

void ReadQVModule(PPacket pck, int client, uint32_t* pWinModPakli);
int GetQVModule(const char* modname, PPacket* table, PPacket* body, uint16_t* command,
                int* errcode);
int GetWinModPart(const char* modname, PPacket* body, unsigned cnt, unsigned chunk_size,
                  int* errcode);
int GetQvmData(const char* modname, uint32_t* fdate, uint32_t* fsize, int client);
void WrongModule(PPacket pck, uint16_t code, int err);
// The freshness check of srAskModule 0x010D, then the download when the copy is not current.
void AskModule(PPacket pck);

int X_ServPackPrt(PPacket pck);
void WrongFile(PPacket pck);

// The route table's handlers of srReadModule 0x0101 and xxGetWinModule 0x0115 (the download for
// the node's client type), and of srAskModule 0x010D: 0.
int ReadModuleRoute(PPacket pck);
int AskModuleRoute(PPacket pck);
// Puts the rows of the module download (0x0101, 0x010D, 0x0115) and of the print templates (group
// 4, X_ServPackPrt its entry) in the route table.
void InstallModuleService();
