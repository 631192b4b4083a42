// A bounded mutation run over packets of every kind: every flag combination, damaged counts,
// offsets and sizes. The sanitizers watch every read; the record layer must report no misuse.
// VK_FUZZ_SECONDS sets the time (default 1).
#include <chrono>
#include <cstdlib>
#include <random>

#include "pckdump_fixture.h"
#include "srvpck.h"

namespace {

using namespace pdtest;
using namespace minta;

// Text that is not a number makes atof return 0, and zero or negative values fall back to 1.0, so
// the run time is always positive.
double FuzzSeconds() {
  const char* s = std::getenv("VK_FUZZ_SECONDS");
  double v = s ? std::atof(s) : 1.0;
  return v > 0 ? v : 1.0;
}

// Builds a real record through the record layer and returns its bytes as a packet body. The marker
// is stored only for DF_DOLG; other files get title-like fields and a subrecord instead.
Bytes Record(unsigned df, const char* marker) {
  CAutoMr u;
  EXPECT_EQ(1, NewMemRec(&u.Mr, TDB_df(df)));
  if (df == DF_DOLG) {
    ModCstr(&u.Mr, 27, marker);
    ModCstr(&u.Mr, 16, "nev");
  } else {
    ModCstr(&u.Mr, 48, "cim");
    ModCstrR(&u.Mr, 49, 0, "al");
    TMemRec s;
    NewMemRec(&s, DF_S_IMPR);
    ModCstr(&s, 48, "hely");
    ModSubR(&u.Mr, 57, 0, &s);
    FreeMemRec(&s);
  }
  Bytes b;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(u.Mr.DbRec);
  b.b.assign(p, p + DBREC_SIZE(u.Mr.DbRec));
  // The first two bytes of the image become the packet code, 0x8200 in little-endian order, the
  // place where the other corpus entries keep theirs.
  b.b[0] = 0x00;
  b.b[1] = 0x82;
  return b;
}

// Seeds for the mutation run. Counts, sizes and offsets are laid out to agree with the bytes after
// them, so that a later mutation damages one thing in an otherwise coherent packet.
std::vector<Bytes> Corpus() {
  std::vector<Bytes> c;
  for (unsigned code : {0x0001u, 0x0002u, 0x0003u, 0x0004u, 0x0005u, 0x0006u, 0x0007u, 0x000Bu,
                        0x000Cu, 0x000Du, 0x000Fu, 0x0014u, 0x0016u, 0x0101u, 0x0102u, 0x0103u,
                        0x0104u, 0x0106u, 0x010Bu, 0x010Eu, 0x0110u, 0x0116u, 0x011Au, 0x011Cu,
                        0x011Du, 0x011Eu, 0x0120u, 0x0124u, 0x0125u, 0x0202u, 0x0204u, 0x0306u,
                        0x030Eu, 0x030Fu, 0x0311u, 0x0312u, 0x8002u, 0x8004u, 0x8102u, 0x8107u,
                        0x810Au, 0x810Cu, 0x8110u, 0x8114u, 0x8116u, 0x8118u, 0x8203u, 0x8205u,
                        0x8304u, 0x8305u, 0x8308u, 0x8FF0u, 0x0013u, 0x0401u}) {
    Bytes b;
    // One generic 57-byte body serves all these codes: 16 bytes of numbers and a reference, 40
    // letters and a closing zero.
    b.u16(code).u16(2).u16(3).u16(1200).u16(0x0C).ref(48, 5);
    for (int i = 0; i < 40; ++i) b.u8(0x41 + i % 20);
    b.u8(0);
    c.push_back(b);
  }
  Bytes rec = Record(DF_DOK, "x"), user = Record(DF_DOLG, "TITOK");
  c.push_back(rec);
  c.push_back(user);
  Bytes ml;
  ml.u16(0x8201).u16(0x0202).u16(160).ref(48, 8).u16(2).u16(48).ref(53, 1).u16(1).u16(49)
      .ref(53, 2).u16(3);
  c.push_back(ml);
  Bytes kl;
  kl.u16(0x8204).u16(0x0207).u16(2).u32(0).u32(2).str("a").str("b");
  c.push_back(kl);
  Bytes locks;
  locks.u16(0x020A).u16(3).ref(48, 1).u16(1).ref(48, 2).u16(2).ref(48, 3).u16(0x401);
  c.push_back(locks);
  Bytes tr;
  // The count 2 matches the two entries that follow. Each starts with its body length: the first
  // is 10, made of a 2-byte code, a 6-byte reference and a 2-byte number.
  tr.u16(0x020C).u8(2).fixed("t", 31).u16(10).u16(1).u16(2).u16(0x0204).ref(48, 2).u16(1);
  tr.u16(uint16_t(rec.size())).u16(3).u16(4).raw(rec.b);
  c.push_back(tr);
  Bytes nested = tr;  // a transaction inside a transaction
  Bytes outer;
  outer.u16(0x020C).u8(1).fixed("o", 31).u16(uint16_t(nested.size())).u16(5).u16(6).raw(nested.b);
  c.push_back(outer);
  Bytes feat;
  feat.u16(0x011B).u32(0).u16(3).u16(0).u16(2).u16(0).u16(9).u16(0).u32(0x41424344).u8(1)
      .u16(8).u16(0).u32(1).u16(0);
  c.push_back(feat);
  // Same body as the previous packet, with only the code changed, to 0x8113.
  Bytes fans = feat;
  fans.b[0] = 0x13;
  fans.b[1] = 0x81;
  c.push_back(fans);
  Bytes fk;
  fk.u16(0x0301).u16(0).u16(0x8000).u16(0).u16(10).u8(2).u8(0).u16(0xFFFF).u32(0).u32(0);
  fk.u8(48).u8(255).zeros(36).u16(2).u16(IF_CIM).u16(IF_SZERZO).str("a").u8(0x0F).str("b");
  c.push_back(fk);
  Bytes filt;
  filt.u16(0x0012).u16(1200).u16(1).u16(0).u16(1).u16(1).u16(1);
  // The value 14 + 36 is 50, the offset at which the string "x" starts; with its closing zero the
  // image is 52 bytes long.
  filt.u16(RT_DOKUMENTUM).u8(48).u8(0xFF).zeros(14).u16(48).u16(0).u16(0).u16(1).u16(2)
      .u16(14 + 36).u32(0).u16(0).str("x");
  c.push_back(filt);
  Bytes prog;
  // The 24 at offset 20 is where the first 32-bit word begins. The zero at offset 22 is a
  // placeholder, filled in once the nested filter has been appended.
  prog.u16(0x0015).u16(1200).u16(1).zeros(8).u16(1).u16(0).u16(2).u16(24).u16(0);
  prog.u32(0x00020000u | uint32_t(4 + filt.size())).raw(filt.b);
  // Here the size is 24 + 4 + 52 = 80, the offset of the word appended next, so this must run
  // before that append. It fits in one byte.
  prog.b[22] = uint8_t(prog.size());
  prog.u32(0x01000000u);
  c.push_back(prog);
  Bytes q;
  q.u16(0x0117).u16(0x0101).u16(2).u16(0).u16(8).u16(2).str("p").str("q");
  c.push_back(q);
  Bytes prof;
  prof.u16(0x8115).u16(0).u16(3).u32(1).u32(2).u32(3);
  c.push_back(prof);
  Bytes xk;
  xk.u16(0x8307).u16(IF_CIM).fixed("CIM", 48).u32(1).u16(0).u16(1).u16(0).u16(0).u16(0).u32(1)
      .u8(0).u16(73).u32(1).ref(48, 1).ref(48, 1).str("kulcs");
  c.push_back(xk);
  // A field query carrying records, values and raw values.
  FIELD_PATH path;
  ParseFieldPath("a1.CIM", &path);
  Bytes fq;
  fq.u16(0x8117).u32(0).u16(2);
  for (uint32_t fl : {0x07u, 0x80u}) {
    // Each chunk's length counts its own two bytes: "cim" with its zero gives 2 + 4 = 6.
    Bytes chunks;
    if (fl == 0x80) chunks.u16(uint16_t(2 + user.size())).raw(user.b);
    else chunks.u16(2 + 4).str("cim").u16(2 + 2).str("x");
    // The path goes in as the raw bytes of the struct, so the image follows this build's layout of
    // FIELD_PATH.
    fq.raw(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&path),
                                reinterpret_cast<uint8_t*>(&path) + sizeof path));
    fq.u32(fl | 0x10).u16(0).u16(0).u16(0).zeros(23).u16(RT_DOKUMENTUM).u16(0)
        .u16(uint16_t(chunks.size())).raw(chunks.b);
  }
  c.push_back(fq);
  return c;
}

class PacketDumpMutation : public DumpTest {};

// The dumped text is ignored; the test passes if every dump returns and the record layer's error
// flag, checked once at the end, is still 0.
TEST_F(PacketDumpMutation, EveryKindAndFlag) {
  std::vector<Bytes> corpus = Corpus();
  // The undamaged corpus under every flag combination.
  for (const Bytes& b : corpus)
    for (uint32_t f = 0; f < 64; ++f) Dump(b, f, "P");
  // The fixed seed lets a failing run be repeated with the same build; the time limit only decides
  // how far the sequence gets.
  std::mt19937 rng(99);
  auto end = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(FuzzSeconds()));
  long iter = 0;
  static const uint16_t interesting[] = {0, 1, 2, 5, 6, 7, 8, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF,
                                         0x8000, 0xFFFE, 0xFFFF};
  // Both conditions must fail before the loop stops, so a slow machine still does 500 rounds after
  // the time is up.
  for (; iter < 500 || std::chrono::steady_clock::now() < end; ++iter) {
    Bytes b = corpus[rng() % corpus.size()];
    int n = 1 + int(rng() % 6);
    // The size is tested before every mutation because a truncation can leave just 2 bytes, and
    // the modulo below would then divide by zero.
    for (int i = 0; i < n && b.size() > 2; ++i) {
      // Positions start at 2, so the packet code survives and the damage lands in the body of a
      // known kind.
      size_t pos = 2 + rng() % (b.size() - 2);
      switch (rng() % 4) {
        case 0: b.b[pos] = uint8_t(rng()); break;
        case 1: {
          uint16_t v = interesting[rng() % (sizeof interesting / 2)];
          b.b[pos] = uint8_t(v);
          // On the last byte only the low half of the value is written.
          if (pos + 1 < b.size()) b.b[pos + 1] = uint8_t(v >> 8);
          break;
        }
        // Truncation only: a 57-byte packet ends up with 2 to 57 bytes. Dump takes its length from
        // the shortened body.
        case 2: b.b.resize(2 + rng() % (b.size() - 1)); break;
        case 3: b.b[pos] ^= uint8_t(1u << (rng() % 8)); break;
      }
    }
    Dump(b, uint32_t(rng() % 64), (rng() & 1) ? "P" : nullptr);
  }
  EXPECT_EQ(0, CriticalLabError);
  RecordProperty("iterations", int(iter));
}

}  // namespace
