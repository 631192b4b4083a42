// The request builders the query runner sends its statements with. The builders live in a layer
// above the server (stdmod/findkeyrec.h), so the runner calls them through this table, which the
// program fills at start-up (InstallQRunBuilders, stdmod/qrunbuilders.cpp); tests fill it the same
// way or with their own. An empty slot makes the step fail as if no packet could be had.
//
// Every builder returns a new packet addressed from `address` (the runner passes 0), or null.
#pragma once
#include <cstdint>
#include <vector>

#include "dref.h"
#include "packet.h"

struct rpThProj;

struct TQRunBuilders {
  PPacket (*FindKeyRec2)(uint16_t address, int num, const int* index, const char* const* key,
                         uint16_t MaxNum, uint16_t KeyNum, int NeedTh, uint16_t FormaList, int And,
                         int DfNum, const uint8_t* dfiles, uint16_t lock) = nullptr;
  PPacket (*IdxGetInfo)(uint16_t address, int16_t Index) = nullptr;
  PPacket (*ThThOp)(uint16_t address, uint16_t Th1, uint16_t Th2, uint16_t op,
                    uint16_t fl) = nullptr;
  PPacket (*DupTh)(uint16_t address, uint16_t Th1) = nullptr;
  PPacket (*ThProj)(uint16_t address, const rpThProj* pd, const char* key) = nullptr;
  PPacket (*ThLimit)(uint16_t address, uint16_t Th, uint8_t mode, int num, const int16_t* dfs,
                     uint16_t fl) = nullptr;
  PPacket (*ThSort)(uint16_t address, uint16_t ThNum, uint16_t fl, const TDref* dref) = nullptr;
  PPacket (*ThNew)(uint16_t address, int num, const TDref* drefs, uint16_t fl) = nullptr;
  // The bytes of a packed parameter block (QRunParams), empty when refused.
  std::vector<uint8_t> (*ParamsLayout)(int n, const char* const* params) = nullptr;
};
extern TQRunBuilders QRunBuilders;

// Fills QRunBuilders with the request builders of stdmod/findkeyrec.h.
void InstallQRunBuilders();
