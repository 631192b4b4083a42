// Serializes a native description into the byte layout it has inside a description module: the
// 225-byte record and every table it points to, packed little-endian, with the pointer slots
// listed. The module writers (PE32, legacy, C source) wrap such an image.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbdesc.h"

struct TDescImage {
  // Offset 0 of `bytes` lies at `base` in the container; every offset below is container-relative
  // (base included).
  uint32_t base = 0;
  std::vector<uint8_t> bytes;
  // Pointer slots: slot offset -> target offset. A null pointer has no slot (its bytes are 0).
  std::vector<std::pair<uint32_t, uint32_t>> slots;
  uint32_t record = 0;  // the description record

  uint32_t End() const { return base + uint32_t(bytes.size()); }
};

struct TDescImageOptions {
  uint32_t base = 16;  // where the image starts in its container (never 0: 0 is the null pointer)
  // Legacy modules: InvRefs entries are u16 offsets from the container's start (0xFFFF = none);
  // compiled ones: pointers (0xFFFFFFFF = none).
  bool legacyInvRefs = false;
  // Applied to the texts a legacy loader converts (long names, code and attribute list texts).
  std::function<std::string(const char*)> convertText;
  // Which pointer members of the record are written (dbrec offsets); null: all of them.
  std::function<bool(uint32_t member)> include;
  // Overrides of the record (applied last).
  const char* configId = nullptr;  // up to 9 characters
  int dbVer = -1;
};

TDescImage BuildDescImage(const TDbaseInfo& d, const TDescImageOptions& o = {});
