// The legacy description module writer (legacywriter.h).
#include "legacywriter.h"

#include <iconv.h>

#include <cstring>
#include <stdexcept>

#include "desc_image.h"
#include "wdbdesc.h"

namespace {
// The far pointer to the record stands right after the module header; the image follows it.
enum : uint32_t { kLinkOff = qvm::ModuleHeaderSize + 4 };
}  // namespace

uint16_t TLegacyModule::Get16(uint32_t off) const {
  uint16_t v;
  // at() is given the index of the last byte wanted, so an offset running past the end of the file
  // throws std::out_of_range before anything is copied.
  std::memcpy(&v, &file.at(bodyPos + off + 1) - 1, 2);
  return v;
}
uint32_t TLegacyModule::Get32(uint32_t off) const {
  uint32_t v;
  std::memcpy(&v, &file.at(bodyPos + off + 3) - 3, 4);
  return v;
}
void TLegacyModule::Put16(uint32_t off, uint16_t v) {
  std::memcpy(&file.at(bodyPos + off + 1) - 1, &v, 2);
}
void TLegacyModule::Put32(uint32_t off, uint32_t v) {
  std::memcpy(&file.at(bodyPos + off + 3) - 3, &v, 4);
}
void TLegacyModule::PutHeader16(uint32_t off, uint16_t v) {
  // Here off counts from the start of the file; bodyPos is not added.
  std::memcpy(&file.at(off + 1) - 1, &v, 2);
}

std::string IsoToCwi(const char* s) {
  iconv_t cd = iconv_open("CWI//IGNORE", "ISO-8859-2");
  if (cd == (iconv_t)-1) throw std::runtime_error("iconv: no CWI");
  std::string in = s, out(in.size() * 2 + 8, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // iconv lowers ol by each byte it writes, so size minus ol is the length of the converted text.
  out.resize(out.size() - ol);
  return out;
}

TLegacyModule WriteLegacyModule(const TDbaseInfo& d, const TLegacyOptions& o) {
  TDescImageOptions io;
  // The image starts after the 34-byte module header and the 4-byte record pointer, at 38. Slots
  // and targets are therefore body offsets already and need no shifting.
  io.base = kLinkOff;
  io.legacyInvRefs = true;
  io.convertText = [](const char* s) { return IsoToCwi(s); };
  io.include = o.include;
  io.configId = o.configId;
  io.dbVer = o.dbVer;
  TDescImage img = BuildDescImage(d, io);
  // Pointer targets, relocation entries and the header's length fields are all 16 bits wide, so
  // the largest body accepted is 65535 bytes.
  if (img.End() > 0xFFFF) throw std::length_error("legacy module body beyond 64 KB");

  TLegacyModule m;
  m.linkOff = kLinkOff;
  m.record = img.record;
  std::vector<uint8_t> body(img.End(), 0);
  std::memcpy(body.data() + img.base, img.bytes.data(), img.bytes.size());
  // Far pointers: a segment in the high half (ignored by the loader), the body offset below.
  auto far = [&](uint32_t slot, uint32_t target) {
    // The check above keeps target within 16 bits, so the OR leaves the segment half intact:
    // target 0x0123 is stored as 0x1F370123. The relocation entry names that segment half, so the
    // slot at 34 gives entry 36.
    uint32_t v = 0x1F370000u | target;
    std::memcpy(body.data() + slot, &v, 4);
    m.relocs.push_back(uint16_t(slot + 2));
  };
  uint16_t link = kLinkOff;
  std::memcpy(body.data() + qvm::LinkOff, &link, 2);
  far(qvm::ModuleHeaderSize, img.record);
  for (auto [slot, target] : img.slots) far(slot, target);

  std::vector<uint8_t>& f = m.file;
  f.assign(qvm::HeaderSize, 0);
  std::memcpy(f.data() + qvm::Magic, "QVMODULE", 8);
  int32_t date = 729000;
  std::memcpy(f.data() + qvm::Date, &date, 4);
  std::memcpy(f.data() + qvm::ModName, o.modname.data(),
              std::min<size_t>(qvm::ModNameLen, o.modname.size()));
  uint16_t items = uint16_t(m.relocs.size()), len = uint16_t(body.size());
  std::memcpy(f.data() + qvm::RelocItems, &items, 2);
  std::memcpy(f.data() + qvm::BodyLength, &len, 2);
  // Both length fields get the same number because the body is appended exactly as built.
  std::memcpy(f.data() + qvm::BodyStored, &len, 2);
  for (uint16_t e : m.relocs) f.insert(f.end(), {uint8_t(e), uint8_t(e >> 8)});
  // The body follows the relocation table directly: with a 38-byte header and 3 entries of 2 bytes
  // it starts at 44.
  m.bodyPos = uint32_t(f.size());
  f.insert(f.end(), body.begin(), body.end());
  return m;
}

std::array<TLegacyModule, 3> WriteLegacyParts(const TDbaseInfo& d) {
  auto merged = [](uint32_t m) {
    return m == dbrec::FldNames || m == dbrec::RtNames || m == dbrec::IfNames ||
           m == dbrec::DfNames || m == dbrec::AttrStrs || m == dbrec::IndNames;
  };
  TLegacyOptions r, f, a;
  r.modname = "dbdescr";
  // Negating the same predicate that selects the second part, and leaving out InvRefs, puts each
  // record member in just one of the three modules. The lambda refers to the local merged, so it
  // must not outlive this function.
  r.include = [&](uint32_t m) { return !merged(m) && m != dbrec::InvRefs; };
  f.modname = "dbdescf";
  f.include = merged;
  a.modname = "dbdesca";
  a.include = [](uint32_t m) { return m == dbrec::InvRefs; };
  return {WriteLegacyModule(d, r), WriteLegacyModule(d, f), WriteLegacyModule(d, a)};
}
