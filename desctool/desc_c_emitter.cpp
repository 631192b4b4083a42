// A description as C source for a 32-bit Windows compiler (desc_c_emitter.h).
#include "desc_c_emitter.h"

#include <cstdio>
#include <map>

#include "desc_image.h"

std::string EmitDescCSource(const TDbaseInfo& d) {
  TDescImageOptions io;
  io.base = 16;
  TDescImage img = BuildDescImage(d, io);
  // BuildDescImage notes slots in the order they are filled, with the record's own pointers among
  // the last, so they are sorted by offset here; the walk below needs rising offsets.
  std::map<uint32_t, uint32_t> slots(img.slots.begin(), img.slots.end());

  // The image as alternating byte runs and pointer members, from container offset 0.
  std::vector<uint8_t> all(img.End(), 0);
  std::copy(img.bytes.begin(), img.bytes.end(), all.begin() + img.base);
  std::string members, init;
  char buf[64];
  int n = 0;
  uint32_t pos = 0;
  auto bytesRun = [&](uint32_t end) {
    // Two pointers side by side leave no bytes between them: after a slot at 40, pos is 44, and a
    // next slot at 44 must not produce an array of length 0.
    if (end <= pos) return;
    std::snprintf(buf, sizeof buf, "  unsigned char b%d[%u];\n", n, end - pos);
    members += buf;
    init += "  {";
    for (uint32_t i = pos; i < end; ++i) {
      std::snprintf(buf, sizeof buf, "%s%u", i == pos ? "" : ",", all[i]);
      init += buf;
      if ((i - pos) % 24 == 23) init += "\n   ";
    }
    init += "},\n";
    ++n;
    pos = end;
  };
  for (auto [slot, target] : slots) {
    bytesRun(slot);
    std::snprintf(buf, sizeof buf, "  const void* p%d;\n", n);
    members += buf;
    std::snprintf(buf, sizeof buf, "  (const char*)&dbdesc_image + %u,\n", target);
    init += buf;
    ++n;
    pos = slot + 4;
  }
  bytesRun(uint32_t(all.size()));

  std::string s;
  s += "/* Description module, generated from the native description. */\n";
  // Pointer slots may fall on odd offsets, so without packing to 1 the compiler would insert
  // padding and move members away from their image offsets.
  s += "#pragma pack(push, 1)\n";
  s += "struct dbdesc_image_t {\n" + members + "};\n#pragma pack(pop)\n\n";
  s += "static struct dbdesc_image_t dbdesc_image;\n";
  s += "static struct dbdesc_image_t dbdesc_image = {\n" + init + "};\n\n";
  std::snprintf(buf, sizeof buf, "%u", img.record);
  s += "__declspec(dllexport) const void* DataBaseInformation = (const char*)&dbdesc_image + ";
  s += buf;
  s += ";\n";
  return s;
}

std::string DescCBuildCommand(const std::string& compiler, const std::string& src,
                              const std::string& out) {
  // The module holds data alone, so it is linked without startup code and with entry address 0.
  return compiler + " -shared -nostdlib -fno-zero-initialized-in-bss -s -Wl,-e,0 -o '" + out +
         "' '" + src + "'";
}
