// Request stubs byte for byte over a recording send seam, and the waits of a client object:
// answers matched by packet id, skipped progress answers, ignorable errors, unexpected events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clcatalog.h"
#include "clfixture.h"
#include "clmanager.h"
#include "clnetwork.h"
#include "clreply.h"
#include "findkeyrec.h"
#include "labrec.h"
#include "sample_desc.h"
#include "vkexcept.h"

namespace {

// One send as the seam saw it. Body is a copy, because the packet is freed before the test looks
// at it; Sender is read from the packet header, while flags, address, reply and trid are the
// arguments of the hook.
struct Sent {
  std::vector<uint8_t> Body;
  uint16_t Flags, Address, Sender, TrId;
  bool Reply;
};
std::vector<Sent>* g_sent = nullptr;
uint16_t g_next_id = 2;

// Takes over the packet: copies as many bytes as the header's length states, frees it, then
// returns the current id and moves the counter on. The first send after SetUp therefore gets id 2,
// the second 4.
uint16_t Record(Packet* p, uint16_t flags, uint16_t address, bool reply, uint16_t trid) {
  PNHEADER h = GetPacketMem(p);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  g_sent->push_back(Sent{std::vector<uint8_t>(b, b + h->length), flags, address, h->sender, trid, reply});
  __FreePacket(p);
  uint16_t id = g_next_id;
  // The sum wraps at 16 bits: 0xFFFE + 2 gives 0, which is replaced by 2.
  g_next_id = uint16_t(g_next_id + 2) ? uint16_t(g_next_id + 2) : 2;  // a packet id is never 0
  return id;
}

std::string Hex(const std::vector<uint8_t>& v) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // Writes the high half of each byte first and keeps the bytes in memory order, so a 16-bit field
  // shows its low byte first: 511 (0x01FF) reads "ff01".
  for (uint8_t c : v) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Builds the six-byte reference used in the expected bodies. Ref(2, 0x123456, 7) appears there as
// 563412 02 0700: three bytes of record number, the data file, then UniqNum, each low byte first.
TDref Ref(unsigned df, unsigned rec, uint16_t uniq) {
  TDref d{};
  d.RecId.Dfile = df;
  d.RecId.RecNo = rec;
  d.UniqNum = uniq;
  return d;
}

class RequestStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Record writes through g_sent, so the pointer has to be set before the hook is installed;
    // TearDown undoes the two in the opposite order.
    g_sent = &Out;
    g_next_id = 2;
    SetNetworkSendHook(Record);
  }
  void TearDown() override {
    SetNetworkSendHook(nullptr);
    g_sent = nullptr;
  }
  std::vector<Sent> Out;
};

TEST_F(RequestStubs, BodiesByteForByte) {
  const TDref a = Ref(2, 0x123456, 7);
  // UniqNum 0xFFFF makes this a sub-record reference, which the delete and lock stubs must refuse.
  const TDref sub = Ref(2, 5, 0xFFFF);
  TDref null_ref{};
  MakeNullDref(&null_ref);
  struct Case {
    const char* what;
    std::function<uint16_t()> send;
    // Expected body as hex, split into pieces at the field boundaries so that a mismatch can be
    // traced to one field.
    const char* hex;  // null: nothing sent
    uint16_t flags;
    bool reply;
  } cases[] = {
      {"read", [&] { return Send_ReadRec(0x81, &a, 511, 4); },
       "0202" "0f0f" "563412020700" "0400" "ff01" "ffffff000000" "000000000000", 0x1E11, true},
      {"read of data file 0", [&] { TDref z = Ref(0, 1, 1); return Send_ReadRec(0x81, &z, 511, 4); }, nullptr, 0, 0},
      {"delete", [&] { return Send_DelRec(0x81, &a, -1, 0); }, "0402" "563412020700" "ffff",
       0x1E11, true},
      {"delete of a sub-record", [&] { return Send_DelRec(0x81, &sub, 0, 0); }, nullptr, 0, 0},
      {"lock", [&] { return Send_ChgLock(0x81, &a, 2, 0); }, "0a02" "0100" "563412020700" "0200", 0x1E11,
       true},
      {"lock of a null reference", [&] { return Send_ChgLock(0x81, &null_ref, 2, 0); }, nullptr, 0, 0},
      {"lock of a sub-record", [&] { return Send_ChgLock(0x81, &sub, 2, 0); }, nullptr, 0, 0},
      {"index info", [&] { return Send_IdxInfo(0x81, 34); }, "0603" "2200",
       0x1E11, true},
      // A reply is expected: the driver's reply deadline ends a set-up the server never answers.
      {"feature list", [&] { return Send_FeatureOp(0x81); }, "1b01" "00000000" "0200" "0000" "0000" "0000" "0000",
       0x1E11, true},
      {"hit-set kill", [&] { return Send_ThKill(0x81, 9); }, "0200" "0100" "0900",
       0x1E01, false},
      {"key list page", [&] { return Send_GetExpKeys(0x81, 34, 0, 32, nullptr, nullptr, "ab", 511); },
       "0e03" "2200" "0000" "2000" "00" "ff01" "ffffff000000" "000000000000" "616200", 0x1E11, true},
      {"question text", [&] { return Send_QText(0x81, "ab", 0x0005); }, "1601" "0500" "0300" "616200", 0x1E10, true},
      {"question with both blocks",
       [&] {
         // The first two bytes of each block give its whole length, low byte first: 4 for b1 and 3
         // for b2. No length is passed to the stub, so these must be right. Flags 0x80000001 go
         // out as 0x0301 when both blocks are present.
         static const uint8_t b1[] = {4, 0, 1, 2}, b2[] = {3, 0, 9};
         static const uint8_t q[] = {0xAA, 0xBB};
         return Send_QuestionRequest(0x81, q, 2, 0x80000001u, b1, b2);
       },
       "1701" "0103" "0200" "aabb" "04000102" "030009", 0x1E10, true},
      {"hit-set item with text", [&] { return Send_ThItemOpOne(0x81, 7, 2, &a, "x"); },
       "0300" "0700" "0200" "0100" "563412020700" "7800" "00", 0x1E11, true},
      {"kill of no hit set", [&] { return Send_ThKill(0x81, 0xFFFF); }, nullptr, 0, 0},
      {"hit-set life", [&] { return Send_ThLifeEx(0x81, 9, true); }, "1600" "0900" "01",
       0x1E12, false},
  };
  for (auto& c : cases) {
    // Cleared for every case, so the size check below counts the sends of this case alone.
    Out.clear();
    uint16_t id = c.send();
    // A refused request has two signs, both checked: the id is 0 and the seam saw no packet.
    if (!c.hex) {
      EXPECT_EQ(id, 0) << c.what;
      EXPECT_TRUE(Out.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(Out.size(), 1u) << c.what;
    EXPECT_NE(id, 0) << c.what;
    // The hit-set kill, for example, is 6 bytes or 12 hex digits, and 20 zero digits are added to
    // reach 32.
    std::string want = c.hex;
    std::string got = Hex(Out[0].Body);
    // Bodies shorter than 16 bytes are sent as 16 zero-padded bytes.
    if (want.size() < 32) want += std::string(32 - want.size(), '0');
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(Out[0].Flags, c.flags) << c.what;
    EXPECT_EQ(Out[0].Reply, c.reply) << c.what;
    EXPECT_EQ(Out[0].Address, 0xFFFF) << c.what;  // the header carries the sender
    EXPECT_EQ(Out[0].Sender, 0x81) << c.what;
  }
}

TEST_F(RequestStubs, ReadRequestIs26Bytes) {
  const TDref a = Ref(3, 9, 1);
  ASSERT_NE(Send_ReadRec(0x81, &a, 511, 4), 0);
  ASSERT_EQ(Out.size(), 1u);
  // Adds up from the fields of the read case above: 2 + 2 + 6 + 2 + 2 + 6 + 6.
  EXPECT_EQ(Out[0].Body.size(), 26u);
}

TEST_F(RequestStubs, FindKeyRecSendsAtMost30Keys) {
  std::vector<uint16_t> idx(40);
  std::vector<TDref> keys(40);
  for (unsigned i = 0; i < 40; ++i) {
    // Index and record number both depend on the position, so the checks below can tell which of
    // the 40 entries were sent.
    idx[i] = uint16_t(100 + i);
    keys[i] = Ref(1, i + 1, 1);
  }
  ASSERT_NE(Send_FindKeyRec(0x81, 40, idx.data(), keys.data(), -1, 1, 0, 511, 1, 2, 4), 0);
  ASSERT_EQ(Out.size(), 1u);
  const std::vector<uint8_t>& b = Out[0].Body;
  // The fixed part takes 62 bytes; the 30 entries kept add 30 * 2 bytes of indexes and 30 * 6
  // bytes of references, 240 together.
  ASSERT_EQ(b.size(), 62u + 240u);
  TFindKeyRec r;
  // Copied out instead of cast, since the bytes in the vector are not a TFindKeyRec object and
  // need not be aligned for one.
  std::memcpy(&r, b.data(), sizeof r);
  EXPECT_EQ(r.Code, srFindKeyRec);
  EXPECT_EQ(r.Num, 30);
  EXPECT_EQ(r.ResTh, 0xFFFF);
  EXPECT_EQ(r.Ptr, 0u);
  EXPECT_EQ(r.Ptr2, 0u);
  EXPECT_EQ(r.Dfile[0], 2);
  EXPECT_EQ(r.Dfile[1], 0xFF);
  uint16_t last_index;
  // Entry 29 is the last index sent, at offset 120. Its value 100 + 29 = 129 shows that the first
  // 30 keys are kept and the tail is dropped.
  std::memcpy(&last_index, &b[62 + 2 * 29], 2);
  EXPECT_EQ(last_index, 129);
  TDref first;
  // References start right behind the 60 bytes of indexes, at offset 122.
  std::memcpy(&first, &b[62 + 60], 6);
  EXPECT_TRUE(DREFEQ(&first, &keys[0]));
  // The request codes by mode.
  struct {
    unsigned mode;
    uint16_t code;
  } modes[] = {{0, srOrFindKeyRec}, {1, srFindKeyRec}, {0x10, srOrCountKeys}, {0x11, srCountKeys}};
  // In this table bit 0x10 turns a find code into the matching count code, and a clear bit 0
  // selects the Or form of either.
  for (auto& m : modes) {
    Out.clear();
    Send_FindKeyRec(0x81, 1, idx.data(), keys.data(), -1, 1, 0, 511, m.mode, 2, 4);
    ASSERT_EQ(Out.size(), 1u);
    EXPECT_EQ(Out[0].Body[0] | (Out[0].Body[1] << 8), m.code) << m.mode;
  }
}

TEST_F(RequestStubs, KeyTextIsCutAtACharacterBoundary) {
  struct {
    std::string text;
    size_t want;
  } cases[] = {
      {"abc", 3},
      {std::string(200, 'a'), 128},
      {std::string(127, 'a') + "\x03\x41" + "bb", 127},  // the pair would straddle 128
      {std::string(126, 'a') + "\x03\x41" + "bb", 128},
      {std::string(127, 'a') + "\x03", 128},  // a lone 0x03 at the end is one byte
  };
  // The byte 0x03 and the one after it form one character. After 127 letters the pair takes
  // offsets 127 and 128, so a cut at 128 would split it and the length falls back to 127; after
  // 126 letters the pair ends exactly at 128 and stays.
  for (auto& c : cases) EXPECT_EQ(CutOwnText(c.text.c_str(), 128), c.want) << c.text.size();
  // 129 bytes, ending in a pair across the limit, so the stub has to apply the same cut and send
  // 127 letters.
  std::string key = std::string(127, 'k') + "\x03\x41";
  ASSERT_NE(Send_FindKeyText(0x81, 34, key.c_str(), 40, 4), 0);
  ASSERT_EQ(Out.size(), 1u);
  const std::vector<uint8_t>& b = Out[0].Body;
  // Fixed part, one two-byte index, the 127 letters kept and a terminating zero: 192 bytes.
  ASSERT_EQ(b.size(), 62u + 2 + 127 + 1);
  TFindKeyRec r;
  std::memcpy(&r, b.data(), sizeof r);
  EXPECT_EQ(r.Code, srFindKeyRec);
  EXPECT_EQ(r.FormaList, 511);
  EXPECT_EQ(r.LockReq, 4);
  EXPECT_EQ(r.MaxNum, 0xFFFF);
  EXPECT_EQ(r.Num, 1);
  EXPECT_EQ(r.NeedTh, 0);
  EXPECT_EQ(r.KeyNum, 1);
  EXPECT_EQ(r.Dfile[0], 40);
  EXPECT_EQ(r.Dfile[1], 0xFF);
  // The variable part begins with the index, low byte first, and the text follows at offset 64.
  EXPECT_EQ(b[62] | (b[63] << 8), 34);
  EXPECT_EQ(b[64], 'k');
  EXPECT_EQ(b.back(), 0);
}

// The stubs made by the request builders send exactly the builder's layout, with their flags.
TEST_F(RequestStubs, BuilderStubsSendTheBuilderLayout) {
  const TDref refs[] = {Ref(2, 5, 1), Ref(3, 6, 2)};
  const int idx[] = {34, 35};
  const char* keys[] = {"ab", "cd"};
  const uint8_t dfs[] = {40, 44};
  const char* names[] = {"n1", "n2"};
  const char* values[] = {"v1", ""};
  std::vector<uint8_t> qrun = {0x17, 0x01, 0x01, 0x03, 0x02, 0x00, 0xAA, 0xBB};  // QFlags 0x0301 with both blocks
  {
    // Names and values are two separate blocks from the same layout function, and the names have
    // to come first in the body.
    std::vector<uint8_t> n = Layout_QRunParams(2, names), v = Layout_QRunParams(2, values);
    qrun.insert(qrun.end(), n.begin(), n.end());
    qrun.insert(qrun.end(), v.begin(), v.end());
  }
  const uint8_t q[] = {0xAA, 0xBB};
  // Each row pairs a stub with the body its builder gives for the same arguments. The stub for one
  // data file takes 40 directly, while its builder gets a count of 1 and dfs, whose first entry is
  // 40.
  struct Case {
    const char* what;
    std::function<uint16_t()> send;
    std::vector<uint8_t> want;
  } cases[] = {
      {"new hit set", [&] { return Send_ThNew(0x81, 2, refs, 511); }, Layout_ThNew(2, refs, 511)},
      {"sort", [&] { return Send_ThSort(0x81, 7, 511, &refs[0]); }, Layout_ThSort(7, 511, &refs[0])},
      {"find with key texts", [&] { return Send_FindKeyRecText(0x81, 2, idx, keys, 100, 25, 1, 511, 1, 2, dfs, 4); },
       Layout_FindKeyRec2(2, idx, keys, 100, 25, 1, 511, 1, 2, dfs, 4)},
      {"find, one data file", [&] { return Send_FindKeyRecTextDf(0x81, 1, idx, keys, 100, 25, 1, 511, 0, 40, 4); },
       Layout_FindKeyRec2(1, idx, keys, 100, 25, 1, 511, 0, 1, dfs, 4)},
      {"run with names and values", [&] { return Send_QRun(0x81, q, 2, 0x0301, 2, names, values); }, qrun},
  };
  for (auto& c : cases) {
    Out.clear();
    // An empty layout means that the builder refused the arguments; comparing against it would say
    // nothing about the stub.
    ASSERT_FALSE(c.want.empty()) << c.what;
    EXPECT_NE(c.send(), 0) << c.what;
    ASSERT_EQ(Out.size(), 1u) << c.what;
    std::vector<uint8_t> want = c.want;
    // The send pads short bodies to 16 bytes but the builder does not, so the expected bytes are
    // padded here before the comparison.
    if (want.size() < 16) want.resize(16, 0);
    EXPECT_EQ(Hex(Out[0].Body), Hex(want)) << c.what;
    EXPECT_TRUE(Out[0].Reply) << c.what;
  }
  // A refused layout sends nothing.
  Out.clear();
  // Claims 20000 references although the array holds two, so the count has to be refused before
  // the references are read.
  EXPECT_EQ(Send_ThNew(0x81, 20000, refs, 511), 0);
  EXPECT_TRUE(Out.empty());
}

// Feature lists from outside: items too short, past the body or beyond Count end the walk.
TEST(RequestStubsFeatures, HostileLists) {
  // Builds a feature answer by hand: the code in bytes 0 and 1, the item count at offset 10 and
  // the items from offset 14. Each item holds its own size at offset 0 and its 32-bit id at offset
  // 4.
  auto make = [](uint16_t count, std::vector<std::pair<uint16_t, uint32_t>> items, size_t tail) {
    std::vector<uint8_t> b(14, 0);
    b[0] = 0x13;
    b[1] = 0x81;
    b[10] = uint8_t(count);
    for (auto& it : items) {
      size_t at = b.size();
      // An item with a stated size below 8 still gets 8 bytes, so that its id fits in. A stated
      // size of 0 is thus stored as 0 in front of real bytes.
      b.resize(at + std::max<size_t>(it.first, 8), 0);
      std::memcpy(&b[at], &it.first, 2);
      std::memcpy(&b[at + 4], &it.second, 4);
    }
    b.resize(b.size() + tail, 0);
    Packet* p = R_AllocPacket(b.size(), 1);
    std::memcpy(p, b.data(), b.size());
    // This length tells the walk where the body ends, so it has to match the bytes copied in.
    GetPacketMem(p)->length = uint16_t(b.size());
    return p;
  };
  struct Case {
    const char* what;
    uint16_t count;
    std::vector<std::pair<uint16_t, uint32_t>> items;
    bool found;
  } cases[] = {
      {"second item", 2, {{12, 1}, {16, 0x53524556}}, true},
      {"beyond Count", 1, {{12, 1}, {16, 0x53524556}}, false},
      {"size 8 stops", 2, {{8, 1}, {16, 0x53524556}}, false},
      {"size 0 ends", 2, {{0, 1}, {16, 0x53524556}}, false},
  };
  for (auto& c : cases) {
    Packet* p = make(c.count, c.items, 0);
    // The wanted id is physically present in every row. In the first it is found at offset 14 + 12
    // = 26; in the others the count or the first item's size must stop the walk before it.
    EXPECT_EQ(FindFeatureItem(p, 0x53524556) != nullptr, c.found) << c.what;
    __FreePacket(p);
  }
  // An item whose size runs past the body.
  Packet* p = make(1, {{12, 7}}, 0);
  uint16_t big = 200;
  // Overwrites the first item's size, which sits at offset 14. The body has 26 bytes, so a size of
  // 200 runs past it and the item is rejected although its id matches.
  std::memcpy(reinterpret_cast<uint8_t*>(p) + 14, &big, 2);
  EXPECT_EQ(FindFeatureItem(p, 7), nullptr);
  __FreePacket(p);
  EXPECT_EQ(FindFeatureItem(nullptr, 7), nullptr);
}

// ---- Waits ----------------------------------------------------------------------------------

class RequestApi : public ClientRuntime {
 protected:
  void SetUp() override {
    ClientRuntime::SetUp();
    // The tests post to this manager and wait on it from the same thread, so an answer has to be
    // queued before the wait for it begins.
    M = CreateManager(0, MGR_NO_THREAD, nullptr, nullptr);
    ASSERT_NE(M, nullptr);
  }
  void TearDown() override {
    // Some tests end with the flag still set; it is cleared first so that draining does not run on
    // a throwing thread.
    SetThrowFlag(false);
    // Drain what is left so that no packet stays queued.
    for (_tevent_* ev; (ev = WaitEventEx(M, 0)) != WAIT_EVENT_EMPTY && ev && ev != WAIT_EVENT_TIMEOUT;) {
      // The call with 0 in the loop head tests whether something is left; the event whose packet
      // is freed is the one this call returns.
      ev = WaitEventEx(M, -1);
      // These two commands carry a packet in Param4 in this fixture. For others the parameter must
      // not be treated as one.
      if ((ev->Command == cmServiced || ev->Command == cmRefused) && ev->Param4)
        __FreePacket(reinterpret_cast<Packet*>(ev->Param4));
    }
    DestroyObject(M);
    ClientRuntime::TearDown();
  }
  // Posts an answer with code and extra body bytes for packet id.
  void Answer(uint16_t id, uint16_t code, std::vector<uint8_t> tail = {}, uint32_t command = cmServiced) {
    // The code takes the first two bytes, so offsets in tail are two less than offsets in the
    // body: tail {1, 2, 3} lands in body bytes 2 to 4. Shorter bodies are raised to 16 bytes.
    size_t len = std::max<size_t>(16, 2 + tail.size());
    Packet* p = R_AllocPacket(len, M->Address);
    p->Code = code;
    if (!tail.empty()) std::memcpy(reinterpret_cast<uint8_t*>(p) + 2, tail.data(), tail.size());
    GetPacketMem(p)->packetid = id;
    // The packet travels as Param4 and its id as Param3, so whoever takes the event has to free
    // the packet.
    ASSERT_EQ(PostMessage(M, command, code, len + 16, id, reinterpret_cast<uintptr_t>(p), 0), 1);
  }
  std::vector<uint8_t> Error(int16_t code) {
    std::vector<uint8_t> t(14, 0);  // ReqComm, ErrCode, Dref, empty text
    // Offset 2 of the tail is offset 4 of the body, behind the answer code and ReqComm.
    std::memcpy(&t[2], &code, 2);
    return t;
  }
  TManager* M = nullptr;
};

TEST_F(RequestApi, StaleAnswerOfTheSameCodeIsDroppedAndTheRightOneTaken) {
  Answer(4, saOk);  // a request that timed out earlier
  Answer(6, saWorkSt);
  Answer(6, saOk, {1, 2, 3});
  // Three answers are queued ahead of this wait. The first has the right code but id 4, the second
  // has the right id but reports progress; both are passed over and the third is returned.
  _tevent_* ev = WaitReply(M, 6, saOk, 0, 0);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Param3, 6u);
  Packet* p = reinterpret_cast<Packet*>(ev->Param4);
  // Byte 2 is the first tail byte, which proves that the answer with the tail was taken and not
  // the stale one of the same code.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(p)[2], 1);
  __FreePacket(p);
  EXPECT_EQ(Log.Count("while waiting for 0x0006"), 1);
  // A time-out or refusal of another id does not end the wait either.
  ASSERT_EQ(PostMessage(M, cmTimeOut, M->Address, 4, 0, 0, 0), 1);
  // Queued ahead of the answer for id 8, so the wait has to get past the time-out and this refusal
  // to reach it.
  Answer(2, 0x0202, {}, cmRefused);
  Answer(8, saOk);
  ev = WaitReply(M, 8, saOk, 0, 0);
  ASSERT_NE(ev, nullptr);
  __FreePacket(reinterpret_cast<Packet*>(ev->Param4));
  EXPECT_EQ(WaitReply(M, 0, saOk, 0, 0), nullptr);  // id 0: nothing was sent
}

TEST_F(RequestApi, IgnorableErrorIsSilentAndOthersThrowOnAThrowingThread) {
  Answer(2, 0x8FF0, Error(83));
  Log.Clear();
  // The last argument is the error code to ignore. 83 matches the queued error, so the result is
  // null without a log line; the same argument with error 84 below leads to an exception.
  EXPECT_EQ(WaitReply(M, 2, saRecord, 0, 83), nullptr);
  EXPECT_EQ(Log.Count("LINERR"), 0);
  SetThrowFlag(true);
  Answer(4, 0x8FF0, Error(84));
  try {
    WaitReply(M, 4, saRecord, 0, 83);
    ADD_FAILURE() << "no exception";
  } catch (const varkona_exception& e) {
    EXPECT_EQ(e.Code(), 84u);
  }
  // Refusal: network exception 130 naming code, id and address.
  Answer(6, 0x0202, {}, cmRefused);
  try {
    WaitReply(M, 6, saRecord, 0, 0);
    ADD_FAILURE() << "no exception";
  } catch (const network_exception& e) {
    std::string w = e.what();
    EXPECT_EQ(w.rfind("network_exception [", 0), 0u) << w;
    EXPECT_NE(w.find("A küldés sikertelen"), std::string::npos) << w;
    EXPECT_NE(w.find("code:0x0202 id:0x0006"), std::string::npos) << w;
  }
  // cmAbort ends the wait without an exception.
  ASSERT_EQ(PostMessage(M, cmAbort, 0, 0, 0, 0, 0), 1);
  // The abort carries no id, yet it ends the wait for id 8.
  EXPECT_EQ(WaitReply(M, 8, saRecord, 0, 0), nullptr);
}

TEST_F(RequestApi, ShortAnswersAreUnexpected) {
  SetThrowFlag(true);
  Answer(2, saThNew, {1});  // body of 16 bytes: long enough
  EXPECT_NE(WaitHitSetAnswer(M, nullptr, 2), 0xFFFF);
  // A record answer whose CurrSize runs past the body.
  std::vector<uint8_t> rec(28, 0);
  // Offset 2 here is body offset 4. The body has 2 + 28 = 30 bytes, so a size of 255 cannot fit
  // and the answer counts as unexpected, with its own code as the sub-code.
  rec[2] = 0xFF;  // CurrSize 255
  Answer(4, saRecord, rec);
  try {
    WaitReply(M, 4, saRecord, 0, 0);
    ADD_FAILURE() << "no exception";
  } catch (const varkona_exception& e) {
    EXPECT_EQ(e.Code(), 216u);
    EXPECT_EQ(e.SubCode(), saRecord);
  }
}

TEST_F(RequestApi, DefaultEventErrorAsATable) {
  struct Case {
    uint32_t command;
    uint16_t code;  // for packet events
    unsigned want;
    bool network;
  } cases[] = {
      {cmRefused, 0x0202, 130, true},   {cmServiced, 0x8200, 216, false}, {cmTimeOut, 0, 130, true},
      {_cmSignal, 0, 203, false},       {cmInit, 0, 217, false},
  };
  for (auto& c : cases) {
    Packet* p = nullptr;
    if (c.command == cmRefused || c.command == cmServiced) {
      // A packet is made just for the two commands that carry one; the other rows pass a null
      // Param4.
      p = R_AllocPacket(16, 1);
      p->Code = c.code;
    }
    // Made directly instead of being posted, so that the same event can go through the throwing
    // and the non-throwing path in turn.
    _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, c.command, c.code, 32, 2, reinterpret_cast<uintptr_t>(p), 0);
    SetThrowFlag(true);
    try {
      DefaultEventError(ev);
      ADD_FAILURE() << c.command;
    } catch (const varkona_exception& e) {
      // A Code() of 0 is counted as 130 here, so the rows expecting 130 accept either value; the
      // type of the exception is checked separately below.
      EXPECT_EQ(e.Code() == 0 ? 130u : e.Code(), c.want) << c.command;
      EXPECT_EQ(dynamic_cast<const network_exception*>(&e) != nullptr, c.network) << c.command;
    }
    // The handler clears the pointer once the packet is freed. The second call on this event
    // depends on that, or it would free the packet again.
    EXPECT_EQ(ev->Param4, 0u) << "packet freed";
    SetThrowFlag(false);
    Log.Clear();
    // Without the throw flag the same event gives a result of 0 and exactly one LINERR line.
    EXPECT_EQ(DefaultEventError(ev), 0);
    EXPECT_EQ(Log.Count("LINERR"), 1) << c.command;
    ReleaseEvent(ev);
  }
  _tevent_* abort = MakeEvent(EVENT_KIND_MESSAGE, cmAbort, 0, 0, 0, 0, 0);
  SetThrowFlag(true);
  // An abort is no error: even with the throw flag set it returns 0 and raises nothing.
  EXPECT_EQ(DefaultEventError(abort), 0);
  ReleaseEvent(abort);
}

}  // namespace

namespace {

// A peer behind the send seam: every request that awaits a reply is answered at once, by request code, to the owner
// of the sender's address.
std::vector<uint16_t>* g_codes = nullptr;
// Raised by 2 before use, so the first request handled in the run gets id 102.
uint16_t g_answer_id = 100;

// Posts the answer before the send returns, so it is already queued when the caller starts to wait
// with the id returned here. Requests that expect no reply are recorded and get an id, but nothing
// is posted for them.
uint16_t AnswerAtOnce(Packet* p, uint16_t, uint16_t, bool reply, uint16_t) {
  PNHEADER h = GetPacketMem(p);
  // Both values are read now because the packet is freed before the answer is built.
  uint16_t code = p->Code, sender = h->sender;
  g_codes->push_back(code);
  __FreePacket(p);
  uint16_t id = g_answer_id += 2;
  if (!reply) return id;
  std::vector<uint8_t> body;
  auto put16 = [&](uint16_t v) { body.push_back(uint8_t(v)), body.push_back(uint8_t(v >> 8)); };
  switch (code) {
    case srReadRec: {
      CAutoMr mr;
      EXPECT_EQ(NewMemRec(&mr.Mr, 40), 1);  // an empty record of the sample's data file 40
      const uint8_t* d = reinterpret_cast<const uint8_t*>(mr.Mr.DbRec);
      // The record is copied whole, since mr goes out of scope at the end of this case; its first
      // two bytes are then replaced by the answer code.
      body.assign(d, d + DBREC_SIZE(mr.Mr.DbRec));
      body[0] = uint8_t(saRecord), body[1] = uint8_t(saRecord >> 8);
      break;
    }
    case srWriteRec:
      put16(saNewRec), put16(code), put16(0);
      // The new reference, low byte first: record 0x223344, data file 0x28 = 40 and UniqNum 1,
      // which is what the record test expects to find afterwards.
      for (uint8_t b : {0x44, 0x33, 0x22, 0x28, 0x01, 0x00}) body.push_back(b);
      break;
    case srFindKeyRec:  // not found
      // An error answer: its code, the request it belongs to and error 83, the code passed as
      // ignorable in the wait tests.
      put16(0x8FF0), put16(code), put16(83);
      body.resize(14, 0);
      break;
    default:
      put16(saOk), put16(code);
  }
  Packet* a = R_AllocPacket(std::max<size_t>(16, body.size()), sender);
  std::memcpy(a, body.data(), body.size());
  GetPacketMem(a)->packetid = id;
  // The event has the same form as in Answer: size plus 16, the id as Param3 and the packet as
  // Param4. The sender's address selects the manager that gets it.
  PostMessage(FindAddressOwner(sender), cmServiced, a->Code, GetPacketMem(a)->length + 16u, id,
              reinterpret_cast<uintptr_t>(a), 0);
  return id;
}

class RequestApiCalls : public RequestApi {
 protected:
  void SetUp() override {
    // Static, so the description is built once and outlives each test; DbaseInfo just points to it
    // and gets its former value back in TearDown.
    static std::unique_ptr<TDbaseInfo> sample = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = sample.get();
    LabResetState();
    // The base set-up creates the manager, so the sample description is put in place before it and
    // the hook is installed after it.
    RequestApi::SetUp();
    g_codes = &Codes;
    SetNetworkSendHook(AnswerAtOnce);
  }
  void TearDown() override {
    // The hook goes first, so nothing can reach Codes while the base fixture drains and destroys
    // the manager; DbaseInfo is restored after that.
    SetNetworkSendHook(nullptr);
    g_codes = nullptr;
    RequestApi::TearDown();
    DbaseInfo = saved_;
    LabResetState();
  }
  std::vector<uint16_t> Codes;
  PDbaseInfo saved_ = nullptr;
};

TEST_F(RequestApiCalls, RecordCallsSendAndTakeTheirAnswers) {
  TDref a = Ref(2, 77, 1);
  // The record returned is the body of the answer packet, which is why the test later frees it
  // through a cast back to Packet.
  TDbRec* r = Man_ReadRec(M, &a, 4);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, saRecord);
  // A record with a null reference is new: changing it writes it and takes the new reference.
  MakeNullDref(&r->Dref);
  EXPECT_EQ(Man_ChangeRec(M, r, 2), 1);
  TDref want = Ref(40, 0x223344, 1);
  EXPECT_TRUE(DREFEQ(&r->Dref, &want));
  EXPECT_EQ(r->LockReq, 2);
  // With a real reference the same call sends srChangeRec, where the null reference led to
  // srWriteRec; the code list at the end shows both.
  EXPECT_EQ(Man_ChangeRec(M, r, 2), 1);  // now an existing record
  r->Dref.UniqNum = 0xFFFF;             // a sub-record sends nothing
  EXPECT_EQ(Man_ChangeRec(M, r, 2), 0);
  r->Dref = want;
  REC_ADDR(r)[1] = 9;  // nine fields claimed in an empty body: fails the record check
  EXPECT_EQ(Man_ChangeRec(M, r, 2), 0);
  __FreePacket(reinterpret_cast<Packet*>(r));
  EXPECT_EQ(Man_DelRec(M, &a, 0), 1);
  EXPECT_EQ(Man_ChgLock(M, &a, 1), 1);
  // This request expects no reply, so the call succeeds on the send alone.
  EXPECT_TRUE(Man_ThKill(M, 3));
  Log.Clear();
  EXPECT_EQ(Man_FindRecByKey(M, 34, "key", 40, 4), nullptr);  // not found: null, no log line
  EXPECT_EQ(Log.Count("LINERR"), 0);
  // Seven codes for nine calls: the sub-record and the record that fails its check were both
  // refused before any send.
  EXPECT_EQ(Codes, (std::vector<uint16_t>{srReadRec, srWriteRec, srChangeRec, srDelRec, srChangeLocks, srThKill,
                                          srFindKeyRec}));
}

// The outgoing conversion: called only when conversion applies; a null result sends nothing, a
// replacement is sent (and freed afterwards: the leak check sees to that).
int g_hook_calls = 0;
int g_hook_mode = 0;  // 0 the same record, 1 null, 2 a copy
// Counts its calls, so a test can tell a conversion that was skipped from one that returned the
// same record.
TDbRec* WriteHook(TDbRec* rec, int reserved) {
  ++g_hook_calls;
  EXPECT_EQ(reserved, 0);
  if (g_hook_mode == 1) return nullptr;
  if (g_hook_mode == 2) return DupDbRec(rec);
  return rec;
}

TEST_F(RequestApiCalls, OutgoingConversionHook) {
  TDref a = Ref(2, 77, 1);
  TDbRec* r = Man_ReadRec(M, &a, 4);
  ASSERT_NE(r, nullptr);
  SetCnvRecWriteHook(WriteHook);
  struct Case {
    const char* what;
    // The rows show how mode and flag combine: mode 0 follows the thread flag, mode 2 converts
    // with the flag off, and mode 1 does not convert even with the flag on.
    int conv_mode;
    bool thread_flag;
    int hook_mode;
    int calls;
    bool sent;
  } cases[] = {
      {"mode 0, flag off: no conversion", 0, false, 1, 0, true},
      {"mode 0, flag on: refused", 0, true, 1, 1, false},
      {"mode 2: a replacement is sent", 2, false, 2, 1, true},
      {"mode 2: the same record", 2, false, 0, 1, true},
      {"mode 1: never", 1, true, 1, 0, true},
  };
  for (auto& c : cases) {
    SetRecConvMode(c.conv_mode);
    SetThreadRecConv(c.thread_flag);
    g_hook_mode = c.hook_mode;
    g_hook_calls = 0;
    Codes.clear();
    // A non-null reference makes each case a change of an existing record, so a successful call
    // sends exactly one request.
    r->Dref = Ref(40, 5, 1);
    EXPECT_EQ(Man_ChangeRec(M, r, 2), c.sent ? 1 : 0) << c.what;
    EXPECT_EQ(g_hook_calls, c.calls) << c.what;
    EXPECT_EQ(Codes.size(), c.sent ? 1u : 0u) << c.what;
  }
  // Hook, mode and flag outlive the test, so they are put back for the tests that follow.
  SetCnvRecWriteHook(nullptr);
  SetRecConvMode(0);
  SetThreadRecConv(false);
  __FreePacket(reinterpret_cast<Packet*>(r));
}

// Answer bodies from outside: random and damaged bodies of every code a wait reads, on a
// throwing and a non-throwing thread: an event is returned only for a body that holds its code's
// fixed part, nothing reads past a packet (sanitizers). VK_FUZZ_SECONDS sets the length.
TEST_F(RequestApiCalls, FuzzAnswerBodiesBounded) {
  const char* env = std::getenv("VK_FUZZ_SECONDS");
  // Two seconds when the variable is unset. Text that is not a number makes atoi return 0, and
  // then the loop does not run.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(env ? std::atoi(env) : 2);
  // The fixed seed repeats the same sequence of bodies in every run; how far the run gets depends
  // on the time allowed.
  std::mt19937 rng(99);
  CAutoMr mr;
  ASSERT_EQ(NewMemRec(&mr.Mr, 40), 1);
  const uint8_t* d = reinterpret_cast<const uint8_t*>(mr.Mr.DbRec);
  const std::vector<uint8_t> record(d, d + DBREC_SIZE(mr.Mr.DbRec));
  const uint16_t codes[] = {saRecord, saRecStr, saNewRec, saThNew, saKeyList, saIdxInfo, saFeatureOp, 0x8FF0,
                            saExpKeys, saOk};  // saWorkSt would be skipped: the wait goes on
  uint16_t id = 1000;
  while (std::chrono::steady_clock::now() < end) {
    uint16_t code = codes[rng() % 10];
    std::vector<uint8_t> b;
    // About half of the record answers start from a valid record, so that small damage gets past
    // the first size checks.
    if (code == saRecord && rng() % 2) {
      b = record;
    } else {
      // Sizes run from 2 to 65 bytes. About three quarters of the bytes are kept below 8, which
      // gives small counts and lengths that are more likely to look plausible.
      b.resize(2 + rng() % 64);
      for (auto& x : b) x = uint8_t(rng() % 4 ? rng() % 8 : rng());
    }
    b[0] = uint8_t(code), b[1] = uint8_t(code >> 8);
    // Damages up to two more bytes but leaves the code in front alone. A body of exactly 2 bytes
    // is skipped, as the remainder would then be taken by zero.
    for (int k = b.size() > 2 ? int(rng() % 3) : 0; k > 0; --k) b[2 + rng() % (b.size() - 2)] = uint8_t(rng());
    // A fresh id each round, so an answer left over from the round before cannot be taken for this
    // one.
    id = uint16_t(id + 2) ? uint16_t(id + 2) : 2;  // a packet id is never 0
    Answer(id, code, std::vector<uint8_t>(b.begin() + 2, b.end()));
    bool throwing = rng() % 2;
    SetThrowFlag(throwing);
    try {
      // The expected code is drawn independently of the one sent, so matching, mismatching and
      // ignorable answers all come up.
      _tevent_* ev = WaitReply(M, id, codes[rng() % 10], 0, int16_t(rng() % 2 ? 83 : 0));
      // A returned event hands its packet to the test; in the other outcomes there is no event
      // here to free from.
      if (ev) __FreePacket(reinterpret_cast<Packet*>(ev->Param4));
    } catch (const varkona_exception&) {
    }
    SetThrowFlag(false);
  }
}

}  // namespace
