// Server texts inside answers converted in place, with every bound checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "clanswer.h"
#include "packet.h"
#include "run_oracle.h"

namespace {

PPacket Make(const std::vector<uint8_t>& body) {
  PPacket p = _AllocPacket(body.size());
  GetPacketMem(p)->length = uint16_t(body.size());
  std::memcpy(p, body.data(), body.size());
  return p;
}

std::vector<uint8_t> Bytes(PPacket p) {
  auto* b = reinterpret_cast<uint8_t*>(p);
  return std::vector<uint8_t>(b, b + GetPacketMem(p)->length);
}

// "é" in the CWI code page, and its ISO-8859-2 form, from iconv.
const std::string kCwi = IconvBytes("ISO-8859-2", "CWI", "\xe9");
const uint8_t kE = uint8_t(kCwi.empty() ? 0 : kCwi[0]);

TEST(ClientAnswer, ErrorAnswerTextIsConverted) {
  ASSERT_EQ(kCwi.size(), 1u);
  std::vector<uint8_t> b = {0xF0, 0x8F, 0x01, 0x02, 83, 0, 0, 0, 0, 0, 0, 0, 'k', kE, 'p', 0};
  PPacket p = Make(b);
  EXPECT_EQ(ConvertAnswerPacketText(p), 1);
  EXPECT_EQ(Bytes(p)[13], 0xE9);
  __FreePacket(p);
}

TEST(ClientAnswer, NoMemoryBecomesAnErrorAnswer) {
  PPacket p = Make(std::vector<uint8_t>(16, 0x55));
  reinterpret_cast<uint8_t*>(p)[0] = 0xF1;
  reinterpret_cast<uint8_t*>(p)[1] = 0x8F;
  EXPECT_EQ(ConvertAnswerPacketText(p), 1);
  std::vector<uint8_t> b = Bytes(p);
  EXPECT_EQ(b[0], 0xF0);
  EXPECT_EQ(b[1], 0x8F);
  EXPECT_EQ(b[4] | (b[5] << 8), 201);
  EXPECT_EQ(b[12], 0);  // empty text
  __FreePacket(p);
}

TEST(ClientAnswer, HitSetInfoEntriesAreBounded) {
  // Two entries: offsets 0 and 9 after the table; names at 6 into each entry.
  std::vector<uint8_t> b = {0x04, 0x80, 1, 0, 2, 0, 0, 0, 9, 0};
  std::vector<uint8_t> e1 = {1, 0, 0, 0, 3, 0, 'a', kE, 0};
  std::vector<uint8_t> e2 = {2, 0, 0, 0, 4, 0, kE, 0};
  b.insert(b.end(), e1.begin(), e1.end());
  b.insert(b.end(), e2.begin(), e2.end());
  PPacket p = Make(b);
  EXPECT_EQ(ConvertAnswerPacketText(p), 1);
  EXPECT_EQ(Bytes(p)[10 + 7], 0xE9);
  EXPECT_EQ(Bytes(p)[19 + 6], 0xE9);
  __FreePacket(p);
  // An offset past the body, a count past the body, a name without its end: left as they are.
  for (auto bad : {std::vector<uint8_t>{0x04, 0x80, 1, 0, 1, 0, 0xF0, 0},
                   std::vector<uint8_t>{0x04, 0x80, 1, 0, 200, 0, 0, 0},
                   std::vector<uint8_t>{0x04, 0x80, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 'a', kE}}) {
    PPacket q = Make(bad);
    std::vector<uint8_t> before = Bytes(q);
    EXPECT_EQ(ConvertAnswerPacketText(q), 0);
    EXPECT_EQ(Bytes(q), before);
    __FreePacket(q);
  }
}

TEST(ClientAnswer, ServerInfoNeedsAllThreeTexts) {
  std::vector<uint8_t> b(46, 0);
  b[0] = 0x0A;
  b[1] = 0x81;
  for (uint8_t c : {uint8_t('a'), uint8_t(0), kE, uint8_t(0), uint8_t('c'), uint8_t(0)}) b.push_back(c);
  PPacket p = Make(b);
  EXPECT_EQ(ConvertAnswerPacketText(p), 1);
  EXPECT_EQ(Bytes(p)[48], 0xE9);
  __FreePacket(p);
  b.pop_back();  // the third text loses its end
  PPacket q = Make(b);
  EXPECT_EQ(ConvertAnswerPacketText(q), 0);
  EXPECT_EQ(Bytes(q)[48], kE);
  __FreePacket(q);
}

TEST(ClientAnswer, OtherAnswersAreNotHandled) {
  PPacket p = Make({0x02, 0x82, 0, 0});
  EXPECT_EQ(ConvertAnswerPacketText(p), 0);
  __FreePacket(p);
  EXPECT_EQ(ConvertAnswerPacketText(nullptr), 0);
}

// Random bodies of every handled kind: nothing is read or written past the body (ASan).
TEST(ClientAnswer, FuzzBounded) {
  const uint16_t codes[] = {0x8004, 0x810A, 0x8114, 0x8116, 0x8305, 0x8307, 0x8FF0, 0x8FF1};
  const char* env = std::getenv("VK_FUZZ_SECONDS");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(env ? std::atoi(env) : 2);
  std::mt19937 rng(1234);
  while (std::chrono::steady_clock::now() < end) {
    size_t len = 2 + rng() % 120;
    std::vector<uint8_t> b(len);
    for (auto& c : b) c = uint8_t(rng() % 4 == 0 ? 0 : rng());
    uint16_t code = codes[rng() % 8];
    b[0] = uint8_t(code);
    b[1] = uint8_t(code >> 8);
    // An exact-size heap block, so that a read past the body is caught.
    auto* block = static_cast<uint8_t*>(std::malloc(sizeof(_NHEADER_) + len));
    std::memset(block, 0, sizeof(_NHEADER_));
    reinterpret_cast<_NHEADER_*>(block)->length = uint16_t(len);
    std::memcpy(block + sizeof(_NHEADER_), b.data(), len);
    ConvertAnswerPacketText(reinterpret_cast<Packet*>(block + sizeof(_NHEADER_)));
    std::free(block);
  }
}

}  // namespace
