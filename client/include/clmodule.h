// The description module as the server sends it: chunks (apWinModule, srvpck.h) gathered into one
// buffer, which the session hands to the loader as it stands (LoadDbdescPE32Bytes, wdbdesc.h).
//
// Chunk rules (any failure is "bad module data" unless said): the body holds the 26-byte head and
// Size bytes after it; Num is the next expected chunk ("DbDescWaiting != ap->Num"); chunk 0 gives
// SumSize (1..64 MiB) and SumNum (>= 1), which every later chunk repeats; no chunk passes SumSize;
// the last chunk (Num + 1 = SumNum) leaves the buffer exactly full.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "packet.h"

class CModuleDownload {
 public:
  enum { MORE = 0, DONE = 1, FAILED = -1 };
  static const uint32_t kMaxModule = 64u << 20;

  // One chunk answer (the caller keeps and frees it): MORE, DONE (the buffer is complete), or
  // FAILED with the failure text; after a failure the download stays failed.
  int Add(const Packet* chunk, std::string* failure);
  const std::vector<uint8_t>& Buffer() const { return Data; }
  void Reset();

 private:
  std::vector<uint8_t> Data;
  uint32_t Next = 0, Fill = 0, SumSize = 0, SumNum = 0;
  bool Failed = false;
};
