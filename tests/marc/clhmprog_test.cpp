// The program services over the client (CClientHmProg) against an in-process fake server on the
// send hook: hit-set pages (more than one page, each entry once, then nothing twice), the key
// lookup, the key list answer, the index count and the hit-set life, each with its failure.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clcatalog.h"
#include "clevent.h"
#include "cllog.h"
#include "clobject.h"
#include "cltimer.h"
#include "clmanager.h"
#include "clnetwork.h"
#include "clreply.h"
#include "hmprogcl.h"
#include "labrec.h"
#include "qvunicode.h"
#include "sample_desc.h"
#include "srchpck.h"

namespace {

const unsigned kEntries = 75;  // in the fake hit set
const uint16_t kTh = 1152;

// What the fake server answers; a code listed in refuse gets an error answer 83.
struct TFake {
  std::vector<uint16_t> codes;
  std::set<uint16_t> refuse;
  std::vector<std::string> keysAsked;
  bool badKeyList = false;
} g;

uint16_t g_id = 100;

TDref EntryRef(unsigned i) {
  TDref d;
  std::memset(&d, 0, sizeof d);
  d.RecId.RecNo = 1000 + i;
  d.RecId.Dfile = 48;
  d.UniqNum = 1;
  return d;
}

std::string Own(const std::string& ascii) { return UnicodeToVarkona(std::wstring(ascii.begin(), ascii.end())); }

std::string EntryKey(unsigned i) {
  char b[16];
  std::snprintf(b, sizeof b, "KULCS%03u", i);
  return Own(b);
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}

// One apExpKeys page from the named entry on (Index 0), 32 entries at most.
std::vector<uint8_t> Page(const PGetExpKeys& r) {
  unsigned from = 0;
  if (r.Dref.RecId.RecNo >= 1000 && r.Dref.RecId.RecNo < 1000 + kEntries) from = r.Dref.RecId.RecNo - 1000;
  unsigned n = std::min<unsigned>(r.After ? unsigned(r.After) : 32, kEntries - from);
  std::vector<uint8_t> b(EXPKEYS_OFFS + 2 * n, 0);
  Put16(b, 0, saExpKeys);
  Put16(b, EXPKEYS_POS, from + n == kEntries ? uint16_t(IDX_BTM) : uint16_t(0));
  Put16(b, EXPKEYS_NUM, uint16_t(n));
  Put16(b, EXPKEYS_INDEX, 0);
  for (unsigned i = 0; i < n; i++) {
    Put16(b, EXPKEYS_OFFS + 2 * i, uint16_t(b.size()));
    std::vector<uint8_t> e(EXPKEY_TEXT, 0);
    TDref d = EntryRef(from + i);
    std::memcpy(&e[EXPKEY_REF], &d, sizeof d);
    std::memcpy(&e[EXPKEY_REF2], &d, sizeof d);
    std::string k = EntryKey(from + i);
    e.insert(e.end(), k.begin(), k.end());
    e.push_back(0);
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

uint16_t Serve(Packet* p, uint16_t, uint16_t, bool reply, uint16_t) {
  PNHEADER h = GetPacketMem(p);
  uint16_t code = p->Code, sender = h->sender;
  g.codes.push_back(code);
  std::vector<uint8_t> body;
  if (code == srGetExpKeys) {
    PGetExpKeys r;
    std::memcpy(&r, p, sizeof r);
    g.keysAsked.push_back(std::string(reinterpret_cast<const char*>(p) + sizeof r, h->length - sizeof r)
                              .c_str());
    body = Page(r);
  } else if (code == srFindKeyRec) {
    body.resize(sizeof(apThNew));
    apThNew a{saThNew, kTh, int32_t(kEntries)};
    std::memcpy(body.data(), &a, sizeof a);
  } else if (code == srKeyListEx) {
    // Two keys: index 7 "ALMA", index 9 "KORTE".
    body.assign(6, 0);
    Put16(body, 0, saKeyList);
    Put16(body, 4, 2);
    std::vector<uint8_t> keys;
    std::vector<uint32_t> offs;
    for (auto k : {std::make_pair(7, std::string("ALMA")), std::make_pair(9, std::string("KORTE"))}) {
      offs.push_back(uint32_t(keys.size()));
      std::vector<uint8_t> e(8, 0);
      e[0] = uint8_t(k.first);
      e[2] = uint8_t(k.second.size() + 1);
      e.insert(e.end(), k.second.begin(), k.second.end());
      e.push_back(0);
      keys.insert(keys.end(), e.begin(), e.end());
    }
    if (g.badKeyList) offs[1] = 4000;  // past the answer
    for (uint32_t o : offs) body.insert(body.end(), reinterpret_cast<uint8_t*>(&o), reinterpret_cast<uint8_t*>(&o) + 4);
    body.insert(body.end(), keys.begin(), keys.end());
  } else if (code == srIdxInfo) {
    apIdxInfo a{};
    a.Code = saIdxInfo;
    a.KeyNum = 4321;
    body.resize(sizeof a);
    std::memcpy(body.data(), &a, sizeof a);
  } else {
    body.resize(4);
    Put16(body, 0, saOk);
    Put16(body, 2, code);
  }
  if (g.refuse.count(code)) {
    body.assign(14, 0);
    Put16(body, 0, 0x8FF0);
    Put16(body, 2, code);
    Put16(body, 4, 83);
  }
  __FreePacket(p);
  uint16_t id = g_id += 2;
  // The hit-set life goes out without a reply expected, and the server answers it all the same.
  if (!reply && code != srThLifeEx) return id;
  Packet* a = R_AllocPacket(std::max<size_t>(16, body.size()), sender);
  std::memcpy(a, body.data(), body.size());
  GetPacketMem(a)->packetid = id;
  PostMessage(FindAddressOwner(sender), cmServiced, a->Code, GetPacketMem(a)->length + 16u, id,
              reinterpret_cast<uintptr_t>(a), 0);
  return id;
}

// One client runtime per test (objects, events, timers), ended with its objects.
class ClientRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogLevel(6);
    SetLogChannels(0xFFFFFFFFu);
    ResetAddressPool();
    ResetObjectSerials();
    ResetTimerIds();
    SetTimerClock(nullptr);
    ASSERT_EQ(InitObjects(nullptr, nullptr, 0, 0), 1);
    ASSERT_EQ(InitEvents(nullptr, nullptr, nullptr, nullptr), 1);
  }
  void TearDown() override {
    ShutdownEvents();
    SetTimerClock(nullptr);
    SetLogLevel(3);
    EXPECT_EQ(ObjectCount(), 0u);
  }
};

class ClientHmProg : public ClientRuntime {
 protected:
  void SetUp() override {
    static std::unique_ptr<TDbaseInfo> sample = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = sample.get();
    LabResetState();
    ClientRuntime::SetUp();
    g = TFake();
    SetNetworkSendHook(Serve);
  }
  void TearDown() override {
    SetNetworkSendHook(nullptr);
    SetThrowFlag(false);
    ClientRuntime::TearDown();
    DbaseInfo = saved_;
    LabResetState();
  }
  PDbaseInfo saved_ = nullptr;
};

TEST_F(ClientHmProg, HitSetWalkOverPages) {
  CClientHmProg prog;  // its own connection object, released with it
  ASSERT_NE(prog.GetClient(), nullptr);
  uint16_t idx = 5;
  const void* keys[] = {"KULCS"};
  int16_t df = 48;
  EXPECT_EQ(prog.FindByKeys(1, &idx, keys, 1, &df), kTh);
  TDref ref;
  std::memset(&ref, 0, sizeof ref);
  char key[HM_KEYBUF_SIZE] = {};
  std::vector<unsigned> seen;
  for (const char* k = prog.GetThFirst(kTh, &ref, key); k; k = prog.GetThNext(kTh, &ref, key, &ref, key)) {
    unsigned i = ref.RecId.RecNo - 1000;
    EXPECT_EQ(std::string(k), EntryKey(i));
    seen.push_back(i);
  }
  EXPECT_EQ(prog.GetThNext(kTh, &ref, key, &ref, key), nullptr);
  EXPECT_EQ(prog.GetThNext(kTh, &ref, key, &ref, key), nullptr);
  std::vector<unsigned> want;
  for (unsigned i = 0; i < kEntries; i++) want.push_back(i);
  EXPECT_EQ(seen, want);
  // Three pages; each later one asked from the last entry of the page before.
  EXPECT_EQ(g.keysAsked, (std::vector<std::string>{"", EntryKey(31), EntryKey(62)}));
}

TEST_F(ClientHmProg, KeyLookupKeyListIndexCountAndLife) {
  CClientHmProg prog;
  TDref out;
  struct Case {
    const char* key;
    int rc;
    unsigned recno;
  } cases[] = {{"KULCS000", 0, 1000}, {"kulcs000", 0, 1000}, {"KULCS00", 15, 0}, {"MAS", 15, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(prog.FindKey(5, &out, Own(c.key).c_str()), c.rc) << c.key;
    EXPECT_EQ(out.RecId.RecNo, c.recno) << c.key;
  }
  TMemRec mr;
  ASSERT_EQ(1, NewMemRec(&mr, 40));
  TKeyList kl;
  ASSERT_EQ(prog.CreateKeyList(&mr, &kl), 0);
  ASSERT_EQ(kl.KeyNum, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(kl.Keys + kl.KeyBegOffs[1] + 8), "KORTE");
  EXPECT_EQ(kl.Keys[kl.KeyBegOffs[1]], 9);
  g.badKeyList = true;  // an offset past the answer: no key list
  EXPECT_EQ(prog.CreateKeyList(&mr, &kl), 83);
  EXPECT_EQ(kl.KeyNum, 0);
  prog.DelKeyList(&kl);
  FreeMemRec(&mr);
  EXPECT_EQ(prog.GetIndexRefCount(3), 4321);
  EXPECT_EQ(prog.SetThLife(kTh, false), 0);
  g.refuse = {srIdxInfo, srGetExpKeys};
  EXPECT_EQ(prog.GetIndexRefCount(3), -1);
  EXPECT_EQ(prog.FindKey(5, &out, Own("KULCS000").c_str()), 15);
  TDref ref{};
  char key[HM_KEYBUF_SIZE] = {};
  EXPECT_EQ(prog.GetThFirst(kTh, &ref, key), nullptr);
  EXPECT_EQ(prog.GetThNext(kTh, &ref, key, &ref, key), nullptr);
  // On a throwing thread the life request's failure is still an answer, not an exception.
  g.refuse = {srThLifeEx};
  SetThrowFlag(true);
  EXPECT_EQ(prog.SetThLife(kTh, true), 216);
  SetThrowFlag(false);
  EXPECT_EQ(prog.SetThLife(kTh, true), 201);
}

}  // namespace
