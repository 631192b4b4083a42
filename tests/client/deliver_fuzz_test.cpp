// A bounded fuzz run over delivery and the record-conversion filter: answer bodies made from
// mutated record answers, field-query answers, text answers and compression envelopes go through
// CClientNetworkDelivery and the runtime's dispatch (event check, conversion filter) to an object
// that reads every byte it is given. No crash, no sanitizer report, no packet left allocated.
// VK_FUZZ_SECONDS sets the length of the run (default 2 s).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "clcatalog.h"
#include "clevcheck.h"
#include "clfixture.h"
#include "clnetdeliver.h"
#include "labrec.h"
#include "qvzlib.h"
#include "sample_desc.h"

namespace {

// Answer bodies are built and damaged as plain bytes, and copied into a packet only when they are
// ready to be delivered.
typedef std::vector<uint8_t> Bytes;

int g_delivered = 0;
// Ends the path of a delivered answer: the packet arrives in Param4 and belongs to the receiver,
// so it is freed here. Reading up to the header's length lets the sanitizer catch a length larger
// than the block.
void Reader(TClientObject*, _tevent_* ev) {
  if (ev->Command != cmServiced && ev->Command != cmRefused) return;
  Packet* p = reinterpret_cast<Packet*>(ev->Param4);
  if (!p) return;
  PNHEADER h = GetPacketMem(p);
  // Volatile keeps the compiler from dropping reads whose sum is not used.
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < h->length; ++i) sum = uint8_t(sum + reinterpret_cast<uint8_t*>(p)[i]);
  ++g_delivered;
  __FreePacket(p);
}

// Appends "+x" to field 45 of a copy (the old buffer is the caller's); refuses a record whose
// field 46 is 13.
int g_converted = 0;
// The name is copied into a string before the record buffer is exchanged, and the change is made
// in the duplicate. Refused records are counted too, since the counter moves first.
int Hook(PMemRec mr) {
  ++g_converted;
  if (GetInt(mr, 46) == 13) return 0;
  const char* name = static_cast<const char*>(GetFldAddr(mr, 45));
  std::string now = std::string(name ? name : "") + "+x";
  SetMemRec(mr, DupDbRec(mr->DbRec));
  ModCstr(mr, 45, now.c_str());
  return 1;
}

// Low byte first, so 0x8117 is stored as 17 81.
void Put16(Bytes& v, unsigned x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// About one record in four gets 13 in field 46, the value Hook refuses, so both results of the
// conversion come up.
Bytes Record(std::mt19937& rng) {
  CAutoMr mr;
  NewMemRec(&mr.Mr, 42);
  ModCstr(&mr.Mr, 45, std::string(1 + rng() % 20, char('a' + rng() % 26)).c_str());
  if (rng() % 4 == 0) ModInt(&mr.Mr, 46, 13);
  mr.Mr.DbRec->Dref.RecId.Dfile = 42;
  mr.Mr.DbRec->Dref.RecId.RecNo = rng() % 4;
  mr.Mr.DbRec->Dref.UniqNum = 1;
  const uint8_t* d = reinterpret_cast<const uint8_t*>(mr.Mr.DbRec);
  return Bytes(d, d + DBREC_SIZE(mr.Mr.DbRec));
}

// Builds an answer of 0 to 3 items. Each item is either a list of 0 to 2 records (flag 0x80) or 0
// to 7 random bytes (flag 0x01), so empty items occur as well.
Bytes QueryFields(std::mt19937& rng) {
  Bytes b;
  Put16(b, 0x8117);
  Put16(b, 0), Put16(b, 0x8000);
  unsigned items = rng() % 4;
  Put16(b, items);
  for (unsigned i = 0; i < items; ++i) {
    uint32_t flags;
    Bytes data;
    if (rng() % 2) {
      flags = 0x80;
      for (unsigned k = rng() % 3; k > 0; --k) {
        Bytes r = Record(rng);
        // The length in front of a record counts its own two bytes: a record of 40 bytes is stored
        // with 42.
        Put16(data, unsigned(r.size() + 2));
        data.insert(data.end(), r.begin(), r.end());
      }
    } else {
      flags = 0x01;
      for (unsigned k = rng() % 8; k > 0; --k) data.push_back(uint8_t(rng()));
    }
    // The 62-byte item head: Flags at 23, DataSizeInBytes at 60.
    Bytes head(62, 0);
    // Offset 23 is not aligned for a 32-bit value, hence the byte copy.
    std::memcpy(&head[23], &flags, 4);
    head[60] = uint8_t(data.size()), head[61] = uint8_t(data.size() >> 8);
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), data.begin(), data.end());
  }
  return b;
}

Bytes TextAnswer(std::mt19937& rng) {
  static const uint16_t codes[] = {0x8004, 0x810A, 0x8114, 0x8116, 0x8305, 0x8307, 0x8FF0, 0x8FF1};
  Bytes b;
  Put16(b, codes[rng() % 8]);
  // Two bytes in three stay below 40, so that many of them pass as small counts, offsets or text
  // ends inside a body of 16 to 95 bytes.
  for (unsigned k = 14 + rng() % 80; k > 0; --k) b.push_back(uint8_t(rng() % 3 ? rng() % 40 : rng()));
  return b;
}

class ClientFacadeFuzz : public ClientRuntime {
 protected:
  void SetUp() override {
    static std::unique_ptr<TDbaseInfo> sample = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = sample.get();
    LabResetState();
    ClientRuntime::SetUp();
    // The base fixture starts the events without callbacks, so they are ended and started again
    // with the conversion hook and the packet check in place.
    ShutdownEvents();
    ASSERT_EQ(InitEvents(nullptr, nullptr, RecordConvertHook, PacketEventCheck), 1);
    SetCnvRecReadHook(Hook);
    SetRecConvMode(2);
  }
  void TearDown() override {
    SetCnvRecReadHook(nullptr);
    SetRecConvMode(0);
    ClientRuntime::TearDown();
    DbaseInfo = saved_;
    LabResetState();
  }
  PDbaseInfo saved_ = nullptr;
};

TEST_F(ClientFacadeFuzz, AnswerBodiesThroughDeliveryAndConversionBounded) {
  const char* env = std::getenv("VK_FUZZ_SECONDS");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(env ? std::atoi(env) : 2);
  // The fixed seed repeats the same sequence of bodies; the time limit only decides how far the
  // run gets.
  std::mt19937 rng(2027);
  long live = PacketsAllocated();
  TClientObject* o = CreateObject(0, nullptr, Reader, nullptr, sizeof(TClientObject), otObj);
  int a = CheckIntoServer(o);
  ASSERT_GE(a, 0);
  CClientNetworkDelivery plain(0, nullptr, 0), unwrap(0, nullptr, 1);
  g_delivered = 0;
  int runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    Bytes body;
    switch (rng() % 4) {
      case 0: {
        body = Record(rng);
        // The answer code takes the place of the record's first two bytes.
        body[0] = uint8_t(saRecord), body[1] = uint8_t(saRecord >> 8);
        break;
      }
      case 1: body = QueryFields(rng); break;
      default: body = TextAnswer(rng); break;
    }
    // Up to three bytes are changed, and the answer code may be among them.
    for (int k = int(rng() % 4); k > 0; --k) body[rng() % body.size()] = uint8_t(rng());
    if (rng() % 5 == 0) body.resize(rng() % (body.size() + 1));
    // A body cut to 5 bytes, for example, is filled with zeros up to 16 again.
    if (body.size() < 16) body.resize(16);
    Packet* p = R_AllocPacket(body.size(), uint16_t(a));
    std::memcpy(p, body.data(), body.size());
    GetPacketMem(p)->packetid = uint16_t(2 * (1 + rng() % 100));
    bool wrap = rng() % 4 == 0;
    if (wrap) {
      // DeflatePacket makes a new packet and leaves the old one to the caller. On null the plain
      // packet goes on through the unwrapping delivery.
      Packet* env = DeflatePacket(p, saEnvelope);
      if (env) {
        __FreePacket(p);
        p = env;
        for (int k = int(rng() % 2); k > 0; --k)
          reinterpret_cast<uint8_t*>(p)[rng() % GetPacketMem(p)->length] = uint8_t(rng());
      }
    }
    (wrap ? unwrap : plain).OnPacketServiced(p);
    PumpPending();
    ++runs;
  }
  // Without these two checks a run in which every packet was dropped early would pass.
  EXPECT_GT(g_delivered, 0);
  EXPECT_GT(g_converted, 0);
  CheckOutServer(o, uint16_t(a));
  DestroyObject(o);
  PumpPending();
  EXPECT_EQ(PacketsAllocated(), live) << runs << " runs";
}

}  // namespace
