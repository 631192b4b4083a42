// The packet dump and the summary trace held to outputs recorded earlier, so that a rework of
// either decoder shows every byte it changes:
//   - pcksession/session.pck: the frames of a real session (a client logging in, asking, reading,
//     writing and exporting through a running server), each a u32 little-endian size and the
//     packet (16-byte header and body); pcksession/session.txt: its dumps and summaries;
//   - pcksession/codes.txt: for every packet code, a digest of the dumps and summaries of bodies
//     made from a fixed generator (every length up to a few hundred bytes, bytes from three
//     ranges), so that the short, cut and count-driven paths are held too.
// VK_RECORD_PCKSESSION=1 writes both expected files anew from the decoders as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "labrec.h"
#include "packet.h"
#include "pckcodes.h"
#include "pckdump.h"
#include "qvunicode.h"
#include "sample_desc.h"
#include "srvtrace.h"

namespace {

std::string Dir() { return std::string(VK_SOURCE_DIR) + "/tests/server/pcksession/"; }

bool Recording() {
  const char* r = std::getenv("VK_RECORD_PCKSESSION");
  return r && *r == '1';
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The flag sets the dump is held at: code and client, verbose, and the server's log form.
const uint32_t kFlags[] = {0x06, 0x0E, 0x34};

// Every text the decoders give for one packet (header fields and body), one line each.
std::string Texts(const uint8_t* hdr, const uint8_t* body, size_t len) {
  PPacket p = _AllocPacket(len < 16 ? 16 : len);
  EXPECT_NE(nullptr, p);
  _NHEADER_* h = GetPacketMem(p);
  std::memcpy(p, body, len);
  if (hdr) {
    std::memcpy(&h->client, hdr + 8, 2);
    std::memcpy(&h->sender, hdr + 10, 2);
    std::memcpy(&h->packetid, hdr + 12, 2);
  }
  h->length = uint16_t(len);
  std::string out;
  for (uint32_t f : kFlags) {
    std::wstring w;
    VarkonaDumpPacketEx(w, p, "P", f);
    out += "dump " + std::to_string(f) + ": " + UnicodeToUtf8(w) + "\n";
  }
  out += "trace: " + PckInfoText(p) + "\n";
  _FreePacket(p);
  return out;
}

uint64_t Fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

class PacketSession : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = d.get();
    LabResetState();
  }
  void TearDown() override {
    DbaseInfo = saved_;
    LabResetState();
  }
  // Compares with the expected file, or writes it when recording.
  void Hold(const std::string& name, const std::string& got) {
    if (Recording()) {
      std::ofstream(Dir() + name, std::ios::binary) << got;
      return;
    }
    std::string want = ReadAll(Dir() + name);
    ASSERT_FALSE(want.empty()) << name << " is missing";
    if (want == got) return;
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    size_t from = want.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    ADD_FAILURE() << name << " differs at byte " << at << "\nexpected: "
                  << want.substr(from, want.find('\n', at) - from)
                  << "\nactual:   " << got.substr(from, got.find('\n', at) - from);
  }
  PDbaseInfo saved_ = nullptr;
};

TEST_F(PacketSession, RecordedFramesDecodeAsBefore) {
  std::string s = ReadAll(Dir() + "session.pck");
  ASSERT_GT(s.size(), 100u);
  std::string got;
  size_t at = 0, n = 0;
  while (at + 4 <= s.size()) {
    uint32_t size;
    std::memcpy(&size, s.data() + at, 4);
    at += 4;
    ASSERT_TRUE(size >= 18 && size <= s.size() - at) << "a broken record at " << at;
    const uint8_t* rec = reinterpret_cast<const uint8_t*>(s.data() + at);
    got += "#" + std::to_string(n++) + "\n" + Texts(rec, rec + 16, size - 16);
    at += size;
  }
  EXPECT_EQ(at, s.size());
  Hold("session.txt", got);
}

TEST_F(PacketSession, EveryCodeDecodesAsBefore) {
  // The listed codes, srTest last of them (the held bodies were drawn in this order from one
  // stream), then codes of no name.
  std::vector<uint16_t> codes = {
#define VK_CODE_ROW(name, value) value,
      VK_PACKET_CODES(VK_CODE_ROW)
#undef VK_CODE_ROW
  };
  codes.erase(std::find(codes.begin(), codes.end(), srTest));
  codes.insert(codes.end(), {srTest, 0x010F, 0x0A0A, 0x8FFF});
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  static const unsigned kRanges[] = {4, 32, 256};  // small counts, small offsets, any byte
  std::string got;
  for (uint16_t code : codes) {
    std::string all;
    for (unsigned range : kRanges) {
      for (size_t len = 2; len <= 320; len += len < 64 ? 1 : 7) {
        std::vector<uint8_t> b(len);
        for (auto& c : b) c = uint8_t(next() % range);
        b[0] = uint8_t(code), b[1] = uint8_t(code >> 8);
        all += Texts(nullptr, b.data(), len);
      }
    }
    char line[64];
    std::snprintf(line, sizeof line, "%04X %016llx\n", unsigned(code),
                  (unsigned long long)Fnv(all));
    got += line;
  }
  Hold("codes.txt", got);
}

}  // namespace
