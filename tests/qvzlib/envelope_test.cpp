/*
 * Checks how a packet body is wrapped into a gzip envelope and opened again, both by round trip
 * and against Python's own zlib and gzip. An envelope body is 18 bytes of fields, BlobSize bytes
 * of gzip data and normally one more byte, so its length is BlobSize + 19. Plain builds packets to
 * wrap, while Raw builds envelopes from arbitrary bytes, which lets the tests feed InflatePacket
 * foreign, malformed and randomly changed input. The tests free what they allocate, and the
 * fixture compares the packet count at the end with the one at the start.
 */
#include "qvzlib.h"

#include "run_oracle.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

namespace {

class Envelope : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the count is taken, so live_ is the baseline that TearDown expects
    // again. An ASSERT that leaves a test early skips its frees and can therefore show up as a
    // leak too.
    PacketMemReset();
    live_ = PacketsAllocated();
  }
  void TearDown() override { EXPECT_EQ(PacketsAllocated(), live_) << "packets leaked"; }
  long live_ = 0;

  // The default bytes repeat 0 to 6 and compress well; the random ones do not, and being seeded
  // with len they are the same in each run. Code is written after the fill because it overlays the
  // body's first bytes, so len must leave room for it.
  static PPacket Plain(uint16_t len, uint16_t code = 0x8202, bool random = false) {
    PPacket p = _AllocPacket(len);
    unsigned char* b = reinterpret_cast<unsigned char*>(p);
    std::mt19937 rng(len);
    for (uint16_t i = 0; i < len; ++i) b[i] = random ? uint8_t(rng()) : uint8_t(i % 7);
    p->Code = code;
    PNHEADER h = GetPacketMem(p);
    // Nonzero header values, so that a field which is not carried over to the envelope is noticed.
    h->client = 3;
    h->packetid = 0x4455;
    h->error = 0x1200;
    h->returnid = 0x4455;
    return p;
  }
  // The length comes from the header, so zero bytes inside the body are kept.
  static std::string BodyOf(PPacket p) {
    return std::string(reinterpret_cast<char*>(p), GetPacketMem(p)->length);
  }
  // An envelope block from raw body bytes, as if it arrived.
  static PPacket Raw(const std::string& body, uint16_t length) {
    // The block holds the 16 header bytes plus the larger of the real and the claimed length. A
    // claim beyond the supplied bytes thus still lies within the allocation, and the reader under
    // test may look at all of it.
    PNHEADER h = AllocConnectionBlock(16 + std::max<size_t>(body.size(), length));
    std::memcpy(h + 1, body.data(), body.size());
    h->length = length;
    h->packetid = 9;
    return reinterpret_cast<PPacket>(h + 1);
  }
  static std::string Fields(uint16_t code, uint32_t flags, uint16_t size, uint16_t blobsize) {
    rpEnvelope e{code, flags, 0, size, blobsize, 0};
    return std::string(reinterpret_cast<char*>(&e), sizeof e);
  }
  static std::string Gzip(const std::string& data) {
    // With mtime=0 no clock value enters the gzip header, so the same data gives the same blob.
    return RunOracle("python3 -c 'import sys,gzip; sys.stdout.buffer.write(gzip.compress("
                     "sys.stdin.buffer.read(), mtime=0))'",
                     data);
  }
};

}  // namespace

TEST_F(Envelope, RoundTripAndLayout) {
  // 16 and 65000 are the smallest and largest body lengths that an envelope may open to.
  for (uint16_t len : {uint16_t(16), uint16_t(300), uint16_t(65000)}) {
    for (uint16_t code : {uint16_t(srEnvelope), uint16_t(saEnvelope)}) {
      PPacket p = Plain(len);
      PPacket e = DeflatePacket(p, code);
      ASSERT_NE(e, nullptr) << len;
      rpEnvelope f;
      std::memcpy(&f, e, sizeof f);
      EXPECT_EQ(f.Code, code);
      EXPECT_EQ(f.Flags, 1u);
      EXPECT_EQ(f.Crc32, 0u);
      EXPECT_EQ(f.Size, len);
      EXPECT_EQ(f.Reserved, 0u);
      PNHEADER eh = GetPacketMem(e), ph = GetPacketMem(p);
      EXPECT_EQ(eh->length, f.BlobSize + 19);
      EXPECT_EQ(eh->packetid, ph->packetid);
      EXPECT_EQ(eh->client, ph->client);
      EXPECT_EQ(eh->error, ph->error);
      // zlib's own gzip reader opens the blob to the body.
      std::string blob(reinterpret_cast<char*>(e) + 18, f.BlobSize);
      // The window argument 31 is 16 + 15: gzip framing is required and the window is the largest,
      // so a bare zlib stream would fail here.
      std::string out = RunOracle(
          "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress("
          "sys.stdin.buffer.read(), 31))'",
          blob);
      EXPECT_EQ(out, BodyOf(p));
      PPacket back = InflatePacket(e);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(BodyOf(back), BodyOf(p));
      EXPECT_EQ(std::memcmp(GetPacketMem(back), ph, 14), 0);
      // Three separate blocks: neither DeflatePacket nor InflatePacket takes over its argument, so
      // the caller frees the source as well as the result.
      __FreePacket(back);
      __FreePacket(e);
      __FreePacket(p);
    }
  }
  PPacket p = Plain(100);
  EXPECT_EQ(DeflatePacket(p, 0x0126), nullptr);
  EXPECT_EQ(DeflatePacket(nullptr, srEnvelope), nullptr);
  __FreePacket(p);
}

// A body that does not shrink is still wrapped while BlobSize + 19 <= 64999.
TEST_F(Envelope, IncompressibleBodies) {
  PPacket p = Plain(3000, 0x8202, true);
  PPacket e = DeflatePacket(p, srEnvelope);
  ASSERT_NE(e, nullptr);
  EXPECT_GT(GetPacketMem(e)->length, 3000);
  __FreePacket(e);
  __FreePacket(p);
  p = Plain(65000, 0x8202, true);
  // Random bytes do not shrink, so the blob alone would exceed the limit and the result is null.
  // The source packet still belongs to the caller.
  EXPECT_EQ(DeflatePacket(p, srEnvelope), nullptr);
  __FreePacket(p);
}

// Envelopes made by Python's gzip (with header fields) open.
TEST_F(Envelope, ForeignGzip) {
  std::string body = std::string("\x02\x82", 2) + std::string(200, 'q');
  std::string blob = RunOracle(
      "python3 -c 'import sys,gzip,io; b=io.BytesIO(); "
      "g=gzip.GzipFile(filename=\"x.bin\", mode=\"wb\", fileobj=b, mtime=12345); "
      "g.write(sys.stdin.buffer.read()); g.close(); sys.stdout.buffer.write(b.getvalue())'",
      body);
  ASSERT_GT(blob.size(), 20u);
  // The stored file name and time make this gzip header longer than a minimal one, so the reader
  // has to skip optional fields to reach the data. Size is 2 + 200 = 202.
  PPacket e = Raw(Fields(srEnvelope, 1, uint16_t(body.size()), uint16_t(blob.size())) + blob,
                  uint16_t(18 + blob.size() + 1));
  PPacket back = InflatePacket(e);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(BodyOf(back), body);
  EXPECT_EQ(PacketOrigin(back), poConnection);
  __FreePacket(back);
  __FreePacket(e);
}

TEST_F(Envelope, MalformedEnvelopes) {
  std::string body = std::string("\x02\x82", 2) + std::string(98, 'z');
  std::string blob = Gzip(body);
  ASSERT_GT(blob.size(), 10u);
  const uint16_t bs = uint16_t(blob.size());
  // A length of bs + 18 just holds the fields and the blob, and bs + 17 is one short. "truncated
  // blob" and "not gzip" have lengths that agree with their BlobSize (bs - 5 + 19 = bs + 14, 20 +
  // 19 = 39), so it is the stream itself that must be refused there. Size is an upper bound for
  // the stream: 99 is too small for its 100 bytes, 150 is accepted.
  const struct {
    const char* what;
    std::string bytes;
    uint16_t length;
    bool opens;
    size_t size;  // the rebuilt length when it opens
  } cases[] = {
      {"good", Fields(srEnvelope, 1, 100, bs) + blob, uint16_t(bs + 19), true, 100},
      {"answer code", Fields(saEnvelope, 1, 100, bs) + blob, uint16_t(bs + 19), true, 100},
      {"exact length", Fields(srEnvelope, 1, 100, bs) + blob, uint16_t(bs + 18), true, 100},
      {"any crc and flags bits", Fields(srEnvelope, 0xFFFFFFFF, 100, bs) + blob,
       uint16_t(bs + 19), true, 100},
      {"fewer bytes than Size", Fields(srEnvelope, 1, 150, bs) + blob, uint16_t(bs + 19), true,
       150},
      {"flags bit 0 clear", Fields(srEnvelope, 2, 100, bs) + blob, uint16_t(bs + 19), false, 0},
      {"other code", Fields(0x0126, 1, 100, bs) + blob, uint16_t(bs + 19), false, 0},
      {"Size 0", Fields(srEnvelope, 1, 0, bs) + blob, uint16_t(bs + 19), false, 0},
      {"Size 1", Fields(srEnvelope, 1, 1, bs) + blob, uint16_t(bs + 19), false, 0},
      {"Size 15", Fields(srEnvelope, 1, 15, bs) + blob, uint16_t(bs + 19), false, 0},
      {"Size 65001", Fields(srEnvelope, 1, 65001, bs) + blob, uint16_t(bs + 19), false, 0},
      {"Size below the stream", Fields(srEnvelope, 1, 99, bs) + blob, uint16_t(bs + 19), false,
       0},
      {"BlobSize past the length", Fields(srEnvelope, 1, 100, bs) + blob, uint16_t(bs + 17),
       false, 0},
      {"BlobSize 65535", Fields(srEnvelope, 1, 100, 65535) + blob, uint16_t(bs + 19), false, 0},
      {"truncated blob", Fields(srEnvelope, 1, 100, uint16_t(bs - 5)) + blob.substr(0, bs - 5),
       uint16_t(bs + 14), false, 0},
      {"short envelope", Fields(srEnvelope, 1, 100, bs).substr(0, 10), 10, false, 0},
      {"not gzip", Fields(srEnvelope, 1, 100, 20) + std::string(20, 'a'), 39, false, 0},
  };
  for (auto& c : cases) {
    PPacket e = Raw(c.bytes, c.length);
    PPacket back = InflatePacket(e);
    EXPECT_EQ(back != nullptr, c.opens) << c.what;
    if (back) {
      EXPECT_EQ(GetPacketMem(back)->length, c.size) << c.what;
      // Room that the stream does not fill must read as zeros: Size 150 with a 100-byte stream
      // gives 50 of them. A case marked as opening needs a size of at least 100 for this
      // subtraction.
      std::string want = body + std::string(c.size - body.size(), '\0');
      EXPECT_EQ(BodyOf(back), want) << c.what;
      __FreePacket(back);
    }
    __FreePacket(e);
  }
  EXPECT_EQ(InflatePacket(nullptr), nullptr);
}

TEST_F(Envelope, BlockFunctions) {
  std::string data(5000, 'k');
  size_t cb = 0;
  void* z = DeflateBlockMalloc(data.data(), data.size(), &cb);
  ASSERT_NE(z, nullptr);
  EXPECT_LE(cb, DeflateBlockBound(data.size()));
  std::string out(5000, '\0');
  EXPECT_EQ(InflateBlock(z, cb, &out[0], out.size()), 5000);
  EXPECT_EQ(out, data);
  // One byte too little room is an error, not a shortened result; the same holds for input that
  // lacks its last byte.
  EXPECT_EQ(InflateBlock(z, cb, &out[0], 4999), -3) << "the stream must end within the room";
  EXPECT_EQ(InflateBlock(z, cb - 1, &out[0], out.size()), -3);
  // The block from DeflateBlockMalloc is the caller's and goes back through std::free, not through
  // the packet functions.
  std::free(z);
  char small[4];
  EXPECT_EQ(DeflateBlock(data.data(), data.size(), small, sizeof small), -3);
}

// Random mutations of good envelopes: no sanitizer report, and anything that opens is a packet
// of 16..65000 bytes.
TEST_F(Envelope, MutationLoop) {
  const char* env = std::getenv("VK_FUZZ_SECONDS");
  // The variable scales the number of rounds and is not a clock: 10 gives 30000 rounds. Text that
  // is not a number gives 0, and the loop does not run.
  const int rounds = env ? std::atoi(env) * 3000 : 3000;
  PPacket p = Plain(2000);
  PPacket e = DeflatePacket(p, srEnvelope);
  ASSERT_NE(e, nullptr);
  std::string good(reinterpret_cast<char*>(e), GetPacketMem(e)->length);
  __FreePacket(e);
  __FreePacket(p);
  // A fixed seed, so a failing round comes up again in the next run with the same number of
  // rounds.
  std::mt19937 rng(7);
  for (int r = 0; r < rounds; ++r) {
    std::string s = good;
    int n = 1 + int(rng() % 4);
    for (int k = 0; k < n; ++k) {
      size_t pos = rng() % s.size();
      // A cut leaves between 18 bytes and one less than before, so s never becomes empty and the
      // modulus that picks pos stays above zero.
      if (rng() % 3 == 0 && s.size() > 20)
        s.resize(18 + rng() % (s.size() - 18));
      else
        s[pos] = char(rng());
    }
    // About one round in four claims a length unrelated to the bytes, from 0 to s.size() + 39; Raw
    // allocates enough for the longer claims.
    uint16_t len = uint16_t(rng() % 4 == 0 ? rng() % (s.size() + 40) : s.size());
    PPacket m = Raw(s, len);
    PPacket back = InflatePacket(m);
    // Either outcome is accepted, since a change may miss everything that matters; what does open
    // must keep to the size limits.
    if (back) {
      EXPECT_GE(GetPacketMem(back)->length, 16);
      EXPECT_LE(GetPacketMem(back)->length, 65000);
      __FreePacket(back);
    }
    __FreePacket(m);
  }
}
