// Packets for the packet-dump tests: byte images built field by field, and the dump of them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "labrec.h"
#include "packet.h"
#include "pckdump.h"
#include "qvunicode.h"
#include "sample_desc.h"

namespace pdtest {

// A little-endian byte image.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(unsigned v) { b.push_back(uint8_t(v)); return *this; }
  Bytes& u16(unsigned v) { return u8(v & 0xFF).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& ref(unsigned df, unsigned recno, unsigned uniq = 1) {
    return u8(recno & 0xFF).u8((recno >> 8) & 0xFF).u8(recno >> 16).u8(df).u16(uniq);
  }
  Bytes& str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return u8(0); }
  Bytes& fixed(const std::string& s, size_t n) {
    for (size_t i = 0; i < n; ++i) u8(i < s.size() ? uint8_t(s[i]) : 0);
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
  Bytes& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
  size_t size() const { return b.size(); }
};

// The own-set bytes of an ISO-8859-2 text.
inline std::string Own(const std::string& iso) { return UnicodeToVarkona(IsoToUnicode(iso)); }

class DumpTest : public ::testing::Test {
 protected:
  static TDbaseInfo* Sample() {
    static std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
    return d.get();
  }
  void SetUp() override {
    saved_ = DbaseInfo;
    DbaseInfo = Sample();
    LabResetState();
  }
  void TearDown() override {
    DbaseInfo = saved_;
    LabResetState();
  }
  // The dump of a packet with this body (its length exactly the body's), as UTF-8, the header's
  // address replaced by XXXXXXXX.
  std::string Dump(const Bytes& body, uint32_t flags, const char* prefix = nullptr,
                   unsigned client = 0, unsigned sender = 0, unsigned id = 0, size_t len = size_t(-1)) {
    size_t n = len == size_t(-1) ? body.size() : len;
    PPacket p = _AllocPacket(body.size() < 16 ? 16 : body.size());
    EXPECT_NE(nullptr, p);
    _NHEADER_* h = GetPacketMem(p);
    std::memcpy(p, body.b.data(), body.size());
    h->length = uint16_t(n);
    h->client = uint16_t(client);
    h->sender = uint16_t(sender);
    h->packetid = uint16_t(id);
    std::wstring w;
    VarkonaDumpPacketEx(w, p, prefix, flags);
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08x", unsigned(uint32_t(reinterpret_cast<uintptr_t>(h))));
    _FreePacket(p);
    std::string s = UnicodeToUtf8(w);
    size_t at = s.find(addr);
    if (at != std::string::npos) s.replace(at, 8, "XXXXXXXX");
    return s;
  }
  PDbaseInfo saved_ = nullptr;
};

}  // namespace pdtest
