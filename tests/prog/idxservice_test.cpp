// The index service over index sets and a hit-set file in a scratch directory: the answers of a
// search by the format word, "many", counts, IdxInfo, refused codes, and a fuzz run over group-3
// bodies (one answer each).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "browse_own.h"
#include "dbdesc.h"
#include "findkeyrec.h"
#include "hitset.h"
#include "idxservice.h"
#include "keysearch.h"
#include "ndx.h"
#include "ndxbrowse.h"
#include "page_damage.h"
#include "pktreg.h"
#include "proghooks.h"
#include "sample_desc.h"
#include "scratch.h"
#include "srchpck.h"
#include "thcont.h"
#include "thproj.h"
#include "thservice.h"

using browseown::Own;
using find_key_rec::find_key_rec_builder;
using find_key_rec::key_entry;
namespace fk = find_key_rec;

namespace {

enum { NAMES = 38, WORDS = 50 };

struct Sent {
  int kind = 0;  // 1 packet, 2 error, 3 first record
  std::vector<uint8_t> body;
  int err = 0;
  TDref dref{};
  int16_t th = 0;
  int32_t size = 0;
  uint16_t flags = 0;
};
std::vector<Sent>* g_sent = nullptr;

int CapSend(PPacket p, PPacket) {
  Sent s;
  s.kind = 1;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  s.body.assign(b, b + GetPacketMem(p)->length);
  g_sent->push_back(s);
  _FreePacket(p);
  return 1;
}
int CapError(PPacket p, int err) {
  Sent s;
  s.kind = 2;
  s.err = err;
  g_sent->push_back(s);
  _FreePacket(p);
  return 1;
}
int CapDbRec(PPacket req, const TDref* d, uint16_t, uint16_t, int16_t th, int32_t size,
             uint16_t flags, const char*) {
  Sent s;
  s.kind = 3;
  s.dref = *d;
  s.th = th;
  s.size = size;
  s.flags = flags;
  g_sent->push_back(s);
  _FreePacket(req);
  return 0;
}
uint16_t Node() { return 3; }

TDref Ref(unsigned df, unsigned rec) {
  TDref d;
  d.RecId.Dfile = df & 0xFF;
  d.RecId.RecNo = rec;
  d.UniqNum = 1;
  return d;
}
std::string Ascii(const char* s) {
  std::wstring w(s, s + strlen(s));
  return Own(w.c_str());
}

// A packet as it arrives from a connection.
PPacket FromClient(const std::vector<uint8_t>& v) {
  PNHEADER h = AllocConnectionBlock(sizeof(_NHEADER_) + std::max<size_t>(v.size(), 16));
  h->length = uint16_t(v.size());
  PPacket p = reinterpret_cast<PPacket>(h + 1);
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  return p;
}

class IndexService : public ::testing::Test {
 protected:
  void SetUp() override {
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = desc_.get();
    fk::UseDescription(desc_.get());
    ndx_reset_for_tests();
    KERES_TBL = DbaseInfo->SortTbl;
    PRECKERES_TBL = DbaseInfo->FindTbl;
    RENDEZ_TBL = DbaseInfo->SortTbl;
    IdxBrowseReset();
    PrgHooksReset();
    dir_ = std::make_unique<TScratchDir>("idxsrv", VK_BINARY_DIR);
    snprintf(path_, sizeof path_, "%s", dir_->path().c_str());
    NdxDbDir = path_;
    ASSERT_EQ(0, IdxSetCreate(1));
    if (TH_FILE_ID < 0) {
      ASSERT_EQ(0, ThSetOpen());
    }
    HitSetInstall();
    g_sent = &sent_;
    PrgSendPacketHook = CapSend;
    PrgSendErrorHook = CapError;
    PrgSendDbRecHook = CapDbRec;
    PrgActNodeHook = Node;
    // "alma" in records 1-4 of data file 48, "bor" in record 2.
    for (unsigned r = 1; r <= 4; r++) Add(WORDS, Ascii("alma"), Ref(48, r));
    Add(WORDS, Ascii("bor"), Ref(48, 2));
    for (unsigned r = 1; r <= 4; r++) Add(NAMES, Ascii(("n" + std::to_string(r)).c_str()), Ref(48, r));
  }
  void TearDown() override {
    PrgHooksReset();
    IdxSetClose();
    ndx_reset_for_tests();
    NdxDbDir = nullptr;
    IdxBrowseReset();
    fk::UseDescription(nullptr);
    dir_.reset();
    DbaseInfo = saved_;
    g_sent = nullptr;
  }
  void Add(int id, const std::string& key, const TDref& d) {
    uint8_t data[NDX_MAX_DATA] = {};
    std::memcpy(data, &d, sizeof d);
    ASSERT_EQ(0, add_or_del(id, data, key.c_str(), 1));
  }
  // Serves one request from a client: exactly one answer.
  Sent Serve(const std::vector<uint8_t>& v) {
    sent_.clear();
    long before = PacketsAllocated();
    EXPECT_EQ(0, X_ServPackIdx(FromClient(v)));
    EXPECT_EQ(1u, sent_.size());
    EXPECT_EQ(before, PacketsAllocated());  // the request and the answer are gone
    return sent_.empty() ? Sent() : sent_[0];
  }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::unique_ptr<TScratchDir> dir_;
  char path_[1024];
  std::vector<Sent> sent_;
};

uint16_t U16(const std::vector<uint8_t>& v, size_t o) { return uint16_t(v[o] | v[o + 1] << 8); }

}  // namespace

TEST_F(IndexService, SearchAnswersByFormatWord) {
  // rfTHONLY_BIT (the builder's default): the new set and its size; the set is the requester's.
  find_key_rec_builder b(0, fk::flags::And);
  b.push_back(key_entry(WORDS, Ascii("alma")));
  Sent s = Serve(b.bytes());
  ASSERT_EQ(1, s.kind);
  apThNew a;
  std::memcpy(&a, s.body.data(), sizeof a);
  EXPECT_EQ(saThNew, a.Code);
  EXPECT_EQ(4, a.ThSize);
  EXPECT_EQ(4, GetThSize(a.ThNum));
  EXPECT_EQ(1, CheckThOwner(a.ThNum, 3, 0, 0));
  EXPECT_EQ(0, CheckThOwner(a.ThNum, 4, 0, 0));

  // rfFULLTH_BIT: the first page of the set's keys.
  b.set_flist(rfFULLTH_BIT | 511).set_maxnum(2).set_keynum(3);
  b._Pars.clear();
  b.push_back(key_entry(WORDS, Ascii("alma")));
  b.set_maxnum(0xFFFF);
  s = Serve(b.bytes());
  ASSERT_EQ(1, s.kind) << s.err;
  EXPECT_EQ(saExpKeys, U16(s.body, 0));
  PExpKeys e;
  std::memcpy(&e, s.body.data(), sizeof e);
  EXPECT_EQ(4u, e.Num);

  // A plain format word: the first record, with "more" when there are several.
  b.set_flist(511);
  s = Serve(b.bytes());
  ASSERT_EQ(3, s.kind);
  EXPECT_EQ(TH_NEXT_FLAG, s.flags);
  EXPECT_EQ(4, s.size);
  EXPECT_GE(s.th, 1152);

  // One hit with NeedTh 0: that record, and no set.
  find_key_rec_builder one(0, fk::flags::And);
  one.set_needth(0).set_flist(511).push_back(key_entry(WORDS, Ascii("bor")));
  s = Serve(one.bytes());
  ASSERT_EQ(3, s.kind);
  EXPECT_EQ(TH_SINGLE_FLAG, s.flags);
  EXPECT_EQ(-1, s.th);
  EXPECT_EQ(2u, s.dref.RecId.RecNo);

  // No hits: KEY_NOT_FOUND.
  find_key_rec_builder none(0, fk::flags::And);
  none.push_back(key_entry(WORDS, Ascii("alma"))).push_back(key_entry(WORDS, Ascii("nincs")));
  s = Serve(none.bytes());
  EXPECT_EQ(2, s.kind);
  EXPECT_EQ(KEY_NOT_FOUND, s.err);
}

TEST_F(IndexService, ManyAndCountAnswersClearTheServerSlots) {
  find_key_rec_builder b(0, fk::flags::And);
  b.set_maxnum(4).push_back(key_entry(WORDS, Ascii("alma")));
  std::vector<uint8_t> v = b.bytes();
  std::memset(v.data() + 14, 0x5A, 8);  // Ptr and Ptr2 as a client might fill them
  Sent s = Serve(v);
  ASSERT_EQ(1, s.kind);
  ASSERT_EQ(v.size(), s.body.size());
  EXPECT_EQ(saManyRecs, U16(s.body, 0));
  EXPECT_EQ(769u, U16(s.body, 2));  // OrigCode
  EXPECT_EQ(4u, U16(s.body, 8));    // the estimate
  for (int i = 14; i < 22; i++) EXPECT_EQ(0u, s.body[i]) << i;

  // A count: saCountKeys, also with Ptr2 set by the client.
  struct {
    fk::flags::SearchType t;
    const char* w2;
    uint32_t n;
  } counts[] = {{fk::flags::CountOr, "bor", 4}, {fk::flags::CountAnd, "bor", 1},
                {fk::flags::CountAnd, "nincs", 0}};
  for (auto& c : counts) {
    find_key_rec_builder cb(0, c.t);
    cb.push_back(key_entry(WORDS, Ascii("alma"))).push_back(key_entry(WORDS, Ascii(c.w2)));
    std::vector<uint8_t> cv = cb.bytes();
    std::memset(cv.data() + 18, 0x77, 4);
    s = Serve(cv);
    ASSERT_EQ(1, s.kind);
    PapCountKeys k;
    std::memcpy(&k, s.body.data(), sizeof k);
    EXPECT_EQ(saCountKeys, k.Code);
    EXPECT_EQ(c.n, k.KeyNum) << c.w2;
  }
}

TEST_F(IndexService, IdxInfoAndRefusedCodes) {
  auto info = [](int16_t id) {
    std::vector<uint8_t> v(4);
    uint16_t c = srIdxInfo;
    std::memcpy(v.data(), &c, 2);
    std::memcpy(v.data() + 2, &id, 2);
    return v;
  };
  Sent s = Serve(info(NAMES));
  ASSERT_EQ(1, s.kind);
  apIdxInfo a;
  std::memcpy(&a, s.body.data(), sizeof a);
  EXPECT_EQ(saIdxInfo, a.Code);
  EXPECT_EQ(CSTR_FLD, a.IdxType);
  EXPECT_EQ(4, a.KeyNum);
  EXPECT_NE(0, a.Name[0]);
  // A hit set of this node: its size, no name; of another node: refused.
  int th = NewThSet(511, 0, 3);
  ASSERT_GE(th, 1152);
  TDref d = Ref(48, 1);
  ASSERT_EQ(1, ThAddDel(th, &d, nullptr, 1));
  s = Serve(info(int16_t(th)));
  ASSERT_EQ(1, s.kind);
  std::memcpy(&a, s.body.data(), sizeof a);
  EXPECT_EQ(1, a.KeyNum);
  EXPECT_EQ(0, a.Name[0]);
  int other = NewThSet(511, 0, 9);
  // A set that no longer exists is not found (not refused as another user's).
  int gone = NewThSet(511, 0, 3);
  ASSERT_GE(gone, 1152);
  KillTh(gone);
  struct {
    std::vector<uint8_t> body;
    int err;
    const char* what;
  } cases[] = {
      {info(600), KEY_NOT_FOUND, "posting index"},
      {info(1100), KEY_NOT_FOUND, "super index"},
      {info(5), KEY_NOT_FOUND, "no index of the description"},
      {info(int16_t(other)), errThCheck, "another node's set"},
      {info(int16_t(gone)), KEY_NOT_FOUND, "a killed set"},
      {info(int16_t(gone + 7)), KEY_NOT_FOUND, "a set never made"},
      {std::vector<uint8_t>{0x06, 0x03, 0x26}, errInvSerReq, "IdxInfo cut"},
      {std::vector<uint8_t>{0x99, 0x03, 0, 0}, errInvSerReq, "no such code"},
      {std::vector<uint8_t>{0x04, 0x03, 0, 0, 0, 0}, errInvSerReq, "a continuation from a client"},
      {std::vector<uint8_t>(24, 0), errInvSerReq, "code 0"},
  };
  cases[9].body[0] = xxGetProjKeys & 0xFF;
  cases[9].body[1] = xxGetProjKeys >> 8;
  cases[9].what = "an internal browse from a client";
  for (auto& c : cases) {
    s = Serve(c.body);
    EXPECT_EQ(2, s.kind) << c.what;
    EXPECT_EQ(c.err, s.err) << c.what;
  }
}

// Random and mutated group-3 bodies: one answer each, nothing left allocated, no sanitizer report.
TEST_F(IndexService, FuzzOneAnswerEach) {
  long rounds = getenv("VK_LONG_FUZZ") ? 100000 : 1500;
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> seeds;
  find_key_rec_builder b(0, fk::flags::And);
  b.push_back(key_entry(WORDS, Ascii("al("))).push_back(key_entry(NAMES, Ascii("n1;;n3")));
  seeds.push_back(b.bytes());
  b.set_type(fk::flags::CountOr);
  seeds.push_back(b.bytes());
  PGetExpKeys q;
  std::memset(&q, 0, sizeof q);
  q.Code = srGetExpKeys;
  q.IndexFile = NAMES;
  q.After = 3;
  q.FormaLista = 511;
  std::vector<uint8_t> br(sizeof q + 2, 0);
  std::memcpy(br.data(), &q, sizeof q);
  br[sizeof q] = 0x60;
  seeds.push_back(br);
  static const uint16_t codes[] = {769, 772, 773, 774, 775, 776, 778, 779, 780, 781, 782, 783,
                                   784, 785, 786, 787, 788, 790};
  for (long i = 0; i < rounds; i++) {
    std::vector<uint8_t> v = seeds[rng() % seeds.size()];
    switch (rng() % 3) {
      case 0:
        v.resize(2 + rng() % 100);
        for (auto& x : v) x = uint8_t(rng());
        break;
      case 1:
        for (int m = 0; m < 3; m++) v[rng() % v.size()] = uint8_t(rng());
        break;
      default:
        v.resize(2 + rng() % (v.size() - 1));
        break;
    }
    uint16_t c = codes[rng() % (sizeof codes / sizeof codes[0])];
    std::memcpy(v.data(), &c, 2);
    Serve(v);
  }
}

TEST_F(IndexService, BrowsingAHitSet) {
  int th = NewThSet(511, 0, 3);
  ASSERT_GE(th, 1152);
  for (unsigned r : {5u, 1u, 3u}) {
    TDref d = Ref(48, r);
    ASSERT_EQ(1, ThAddDel(th, &d, nullptr, 1));
  }
  auto req = [&](uint16_t flist) {
    PGetExpKeys q;
    std::memset(&q, 0, sizeof q);
    q.Code = srGetExpKeys;
    q.IndexFile = int16_t(th);
    q.After = 10;
    q.FormaLista = flist;
    MakeNullDref(&q.Dref);
    MakeNullDref(&q.Drefk);
    std::vector<uint8_t> v(sizeof q + 1, 0);
    std::memcpy(v.data(), &q, sizeof q);
    return v;
  };
  Sent s = Serve(req(511));
  ASSERT_EQ(1, s.kind) << s.err;
  PExpKeys h;
  std::memcpy(&h, s.body.data(), sizeof h);
  ASSERT_EQ(3u, h.Num);
  EXPECT_EQ(0, h.IfName[0]);  // a hit set has no name
  unsigned want[3] = {1, 3, 5};
  for (unsigned i = 0; i < 3; i++) {
    uint16_t off;
    std::memcpy(&off, s.body.data() + sizeof h + 2 * i, 2);
    TKeyInPakli k;
    std::memcpy(&k, s.body.data() + off, sizeof k);
    EXPECT_EQ(want[i], k.dref.RecId.RecNo);
    EXPECT_EQ(1u, k.keynr);
  }
  EXPECT_EQ(3, GetThSize(th));
  // Another node may not browse it; with rfKILLTH_BIT the set is gone after its keys are listed.
  PrgActNodeHook = [] { return uint16_t(4); };
  s = Serve(req(511));
  EXPECT_EQ(errThCheck, s.err);
  PrgActNodeHook = Node;
  s = Serve(req(511 | rfKILLTH_BIT));
  ASSERT_EQ(1, s.kind);
  INDEXFILE idx;
  EXPECT_NE(0, prepare_ndx_ptr(th, &idx));
}

namespace {
std::vector<PPacket>* g_queue = nullptr;
void CapPutBack(PPacket p) { g_queue->push_back(p); }
int g_flag = 0;
int Flag() { return g_flag; }
}  // namespace

// Searches in slices of one index entry each answer as searches without yields; the progress
// answer goes out once at the first yield (the clock stands still); a search whose client
// cancels it at a yield is dropped without an answer and leaves nothing behind.
TEST_F(IndexService, TimeSlicedSearchesAnswerAsWhole) {
  for (unsigned r = 5; r <= 40; r++) Add(WORDS, Ascii("alma"), Ref(r % 2 ? 48 : 63, r));
  Add(WORDS, Ascii("bor"), Ref(63, 30));
  std::vector<PPacket> queue;
  g_queue = &queue;
  const TPckTimeOver saved_over = X_PckTimeOver;
  PrgPutBackHook = CapPutBack;
  PrgPacketFlagHook = Flag;
  g_flag = 0;
  struct Case {
    fk::flags::SearchType t;
    uint16_t flist;
    std::vector<const char*> words;
    int df;
  } cases[] = {
      {fk::flags::And, 511 | rfTHONLY_BIT, {"alma"}, -1},
      {fk::flags::And, 511 | rfTHONLY_BIT, {"alma", "bor"}, -1},
      {fk::flags::And, 511, {"alma", "bor"}, 63},
      {fk::flags::Or, 511 | rfTHONLY_BIT, {"bor", "alma"}, 48},
      {fk::flags::CountAnd, 511, {"alma", "bor"}, -1},
      {fk::flags::CountOr, 511, {"alma", "bor"}, -1},
      {fk::flags::And, 511, {"alma", "nincs"}, -1},
  };
  auto run = [&](const std::vector<uint8_t>& v, bool yields, int* slices) {
    sent_.clear();
    *slices = 0;
    X_PckTimeOver = yields ? TPckTimeOver([] { return 1; }) : saved_over;
    EXPECT_EQ(0, X_ServPackIdx(FromClient(v)));
    while (!queue.empty()) {
      PPacket q = queue.front();
      queue.erase(queue.begin());
      EXPECT_EQ(xxContSearch, q->Code);
      ++*slices;
      EXPECT_EQ(0, (*slices % 2) ? ResumeContPacket(q) : X_ServPackIdx(q));
    }
    X_PckTimeOver = saved_over;
    std::vector<Sent> out;
    for (const Sent& s : sent_)
      if (!(s.kind == 1 && U16(s.body, 0) == saWorkSt)) out.push_back(s);
    EXPECT_EQ(1u, out.size());
    return out.empty() ? Sent() : out[0];
  };
  for (const Case& c : cases) {
    find_key_rec_builder b(0, c.t);
    b.set_flist(c.flist).set_maxnum(0xFFFF);
    for (const char* w : c.words) b.push_back(key_entry(WORDS, Ascii(w)));
    if (c.df >= 0) b.filter(unsigned(c.df));
    std::string what = std::to_string(int(c.t)) + " " + c.words[0];
    long packets = PacketsAllocated();
    unsigned handles = RegHandleCount();
    int n0 = 0, n1 = 0;
    Sent whole = run(b.bytes(), false, &n0);
    Sent sliced = run(b.bytes(), true, &n1);
    EXPECT_EQ(0, n0) << what;
    if (c.words.back() != std::string("nincs")) {  // else: no key to walk
      EXPECT_GT(n1, 1) << what;
    }
    EXPECT_EQ(whole.kind, sliced.kind) << what;
    EXPECT_EQ(whole.err, sliced.err) << what;
    EXPECT_EQ(whole.size, sliced.size) << what;
    EXPECT_EQ(whole.flags, sliced.flags) << what;
    EXPECT_EQ(0, std::memcmp(&whole.dref, &sliced.dref, sizeof whole.dref)) << what;
    if (whole.kind == 1 && U16(whole.body, 0) == saThNew) {
      apThNew a, z;
      std::memcpy(&a, whole.body.data(), sizeof a);
      std::memcpy(&z, sliced.body.data(), sizeof z);
      EXPECT_EQ(a.ThSize, z.ThSize) << what;
      KillTh(a.ThNum);
      KillTh(z.ThNum);
    } else {
      EXPECT_EQ(whole.body, sliced.body) << what;
      if (whole.th >= SPECNDX_ID) KillTh(whole.th);
      if (sliced.th >= SPECNDX_ID) KillTh(sliced.th);
    }
    EXPECT_EQ(packets, PacketsAllocated()) << what;
    EXPECT_EQ(handles, RegHandleCount()) << what;
  }

  // The progress answer: once, at the first yield, with the entries passed and the hits so far.
  {
    find_key_rec_builder b(0, fk::flags::And);
    b.push_back(key_entry(WORDS, Ascii("alma")));
    sent_.clear();
    X_PckTimeOver = [] { return 1; };
    ASSERT_EQ(0, X_ServPackIdx(FromClient(b.bytes())));
    ASSERT_EQ(1u, queue.size());
    ASSERT_EQ(1u, sent_.size());
    EXPECT_EQ(saWorkSt, U16(sent_[0].body, 0));
    PapWorkSt w;
    std::memcpy(&w, sent_[0].body.data(), sizeof w);
    EXPECT_EQ(1, w.Done);
    EXPECT_EQ(1, w.Good);

    // The client cancels: the next slice drops the search; no answer, nothing left.
    long packets = PacketsAllocated();
    unsigned handles = RegHandleCount();
    g_flag = 3;
    PPacket q = queue.front();
    queue.clear();
    EXPECT_EQ(2, ResumeContPacket(q));
    g_flag = 0;
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(1u, sent_.size());
    EXPECT_EQ(packets - 2, PacketsAllocated());  // the queue packet and the request
    EXPECT_EQ(handles - 1, RegHandleCount());

    // A slice told that its packet was cancelled (time test 2) drops the search at once.
    sent_.clear();
    X_PckTimeOver = [] { return 2; };
    packets = PacketsAllocated();
    handles = RegHandleCount();
    PPacket req = FromClient(b.bytes());
    EXPECT_EQ(2, X_ServPackIdx(req));
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(handles, RegHandleCount());
    X_PckTimeOver = saved_over;
  }
  // A continuation code from a connection is refused before anything is resumed.
  TContPacket fake = {xxContSearch, srFindKeyRec, 1, {}};
  std::vector<uint8_t> fv(sizeof fake);
  std::memcpy(fv.data(), &fake, sizeof fake);
  Sent s = Serve(fv);
  EXPECT_EQ(2, s.kind);
  EXPECT_EQ(errInvSerReq, s.err);
  g_queue = nullptr;
  ContHooksReset();
}

// A pattern browse through the service in slices of one key: the answer of the browse in one call,
// no progress answers; a continuation packet the server queued is served by the service itself.
TEST_F(IndexService, PatternBrowseInSlices) {
  for (unsigned r = 5; r <= 40; r++)
    Add(NAMES, Ascii(("n" + std::to_string(r)).c_str()), Ref(48, r));
  std::vector<PPacket> queue;
  g_queue = &queue;
  PrgPutBackHook = CapPutBack;
  const TPckTimeOver saved_over = X_PckTimeOver;
  PGetExpKeys q;
  std::memset(&q, 0, sizeof q);
  q.Code = srGetExpKeys;
  q.IndexFile = NAMES;
  q.After = 20;
  q.FormaLista = 511;
  std::vector<uint8_t> v(sizeof q);
  std::memcpy(v.data(), &q, sizeof q);
  std::string pat = std::string(1, char(CSONK_CH)) + Ascii("3");
  v.insert(v.end(), pat.begin(), pat.end());
  v.push_back(0);
  Sent whole = Serve(v);
  ASSERT_EQ(1, whole.kind) << whole.err;
  long packets = PacketsAllocated();
  sent_.clear();
  X_PckTimeOver = [] { return 1; };
  ASSERT_EQ(0, X_ServPackIdx(FromClient(v)));
  int slices = 0;
  while (!queue.empty()) {
    PPacket p = queue.front();
    queue.erase(queue.begin());
    EXPECT_EQ(xxContExp, p->Code);
    ++slices;
    EXPECT_EQ(0, X_ServPackIdx(p));
  }
  X_PckTimeOver = saved_over;
  EXPECT_GT(slices, 1);
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(whole.body, sent_[0].body);
  EXPECT_EQ(packets, PacketsAllocated());
  g_queue = nullptr;
  ContHooksReset();
}

namespace {
std::vector<std::vector<uint8_t>>* g_proj = nullptr;
int CapProj(PPacket p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  g_proj->emplace_back(b, b + GetPacketMem(p)->length);
  _FreePacket(p);
  return 0;
}
// A find request the server made itself (never from a connection).
PPacket Internal(std::vector<uint8_t> v, uint16_t code, uint32_t ptr, uint32_t ptr2, uint16_t resth) {
  std::memcpy(v.data(), &code, 2);
  std::memcpy(v.data() + offsetof(TFindKeyRec, Ptr), &ptr, 4);
  std::memcpy(v.data() + offsetof(TFindKeyRec, Ptr2), &ptr2, 4);
  std::memcpy(v.data() + offsetof(TFindKeyRec, ResTh), &resth, 2);
  PPacket p = _AllocPacket(v.size());
  std::memcpy(p, v.data(), v.size());
  return p;
}
std::vector<uint8_t> OneWord(const char* w, bool orkind = false) {
  find_key_rec_builder b(0, orkind ? fk::flags::Or : fk::flags::And);
  b.set_flist(rfNO_NEED).set_maxnum(0xFFFF);
  b.push_back(key_entry(WORDS, Ascii(w)));
  return b.bytes();
}
// The projection tests' hooks: the projections the searches hand on go to *proj, the packets they
// put back to *queue; no packet flag.
void CaptureProjections(std::vector<std::vector<uint8_t>>* proj, std::vector<PPacket>* queue) {
  g_proj = proj;
  PrgThServiceHook = CapProj;
  g_queue = queue;
  PrgPutBackHook = CapPutBack;
  PrgPacketFlagHook = Flag;
  g_flag = 0;
}
// A projection request parked by its connection (client 3), as the index search finds it when
// its start search ends; the parked packet's handle.
uint32_t ParkedProjection() {
  std::vector<uint8_t> rp(sizeof(rpThProj) + 8, 0);
  uint16_t code = srThProj, ix = WORDS;
  std::memcpy(rp.data(), &code, 2);
  std::memcpy(rp.data() + 2, &ix, 2);
  PPacket parked = _AllocPacket(rp.size());
  std::memcpy(parked, rp.data(), rp.size());
  GetPacketMem(parked)->client = 3;
  return RegHandleNew(rkParked, parked);
}
}  // namespace

// 776: the start search of a projection hands its result set (or -1) to the parked projection
// request, which goes on as xxThProj; no answer of its own, in one call or in slices.
TEST_F(IndexService, ProjectionStartSearchHandsItsSetToTheProjection) {
  std::vector<std::vector<uint8_t>> proj;
  std::vector<PPacket> queue;
  CaptureProjections(&proj, &queue);
  const TPckTimeOver saved_over = X_PckTimeOver;
  struct {
    const char* word;
    int32_t size;  // -1: no set
    bool yields;
  } cases[] = {{"alma", 4, false}, {"alma", 4, true}, {"bor", 1, false}, {"nincs", -1, false}};
  for (auto& c : cases) {
    std::string what = std::string(c.word) + (c.yields ? " sliced" : "");
    proj.clear();
    sent_.clear();
    long packets = PacketsAllocated();
    unsigned handles = RegHandleCount();
    uint32_t h = ParkedProjection();
    X_PckTimeOver = c.yields ? TPckTimeOver([] { return 1; }) : saved_over;
    EXPECT_EQ(0, X_ServPackIdx(Internal(OneWord(c.word), xxFindProjRec, h, 0x12345678, 0xFFFF)));
    int slices = 0;
    while (!queue.empty()) {
      PPacket q = queue.front();
      queue.erase(queue.begin());
      ++slices;
      EXPECT_EQ(0, X_ServPackIdx(q));
    }
    X_PckTimeOver = saved_over;
    if (c.yields) {
      EXPECT_GT(slices, 1) << what;
    }
    for (const Sent& s : sent_) EXPECT_TRUE(s.kind == 1 && U16(s.body, 0) == saWorkSt) << what;
    ASSERT_EQ(1u, proj.size()) << what;
    EXPECT_EQ(xxThProj, U16(proj[0], 0)) << what;
    int16_t th = int16_t(U16(proj[0], 2));
    if (c.size < 0) {
      EXPECT_EQ(-1, th) << what;
    } else {
      ASSERT_GE(th, 1152) << what;
      EXPECT_EQ(c.size, GetThSize(th)) << what;
      EXPECT_TRUE(CheckThOwner(unsigned(th), 3, 0, 0)) << what;
      KillTh(th);
    }
    EXPECT_EQ(packets, PacketsAllocated()) << what;
    EXPECT_EQ(handles, RegHandleCount()) << what;
  }
  // A stale handle: refused; from a connection: refused before any field is used.
  proj.clear();
  sent_.clear();
  EXPECT_EQ(0, X_ServPackIdx(Internal(OneWord("alma"), xxFindProjRec, 0x7777, 0, 0xFFFF)));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_EQ(errInvSerReq, sent_[0].err);
  EXPECT_TRUE(proj.empty());
  g_proj = nullptr;
  g_queue = nullptr;
}

// 776 over each page of the index set files zeroed in turn, before the start search and while it
// waits between slices: the projection gets the search's set, or its request is answered 110 as a
// projection that runs its start search itself answers it; never -1 handed on (83, "no hits").
TEST_F(IndexService, AProjectionStartSearchThatMeetsDamageAnswers110) {
  std::vector<std::vector<uint8_t>> proj;
  std::vector<PPacket> queue;
  CaptureProjections(&proj, &queue);
  const TPckTimeOver saved_over = X_PckTimeOver;
  ASSERT_EQ(0, ndx_put_pending_heads());
  ASSERT_EQ(0, writepages());
  auto forget = [] {  // the index sets' pages read again from the files (none is dirty)
    for (int set = 0; set < MAIN_SET.ndx_num; set++)
      if (set != TH_FILE_ID) ndx_cache_forget_set(set);
  };
  int damaged = 0;
  for (const bool yields : {false, true}) {
    const std::vector<std::string> files = IndexSetFiles(path_);
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) {
      const std::vector<uint8_t> good = ReadFileBytes(f);
      for (uint64_t at = ndx_rec_pos(1); at + NDX_RECL <= good.size(); at += NDX_RECL) {
        const std::string what =
            f.substr(f.rfind('/') + 1) + " page at " + std::to_string(at) + (yields ? " sliced" : "");
        std::vector<uint8_t> bad = good;
        std::fill(bad.begin() + long(at), bad.begin() + long(at + NDX_RECL), 0);
        auto damage = [&] {
          ASSERT_TRUE(PutFileBytes(f, bad));
          forget();
        };
        proj.clear();
        sent_.clear();
        long packets = PacketsAllocated();
        unsigned handles = RegHandleCount();
        uint32_t h = ParkedProjection();
        if (!yields) damage();
        X_PckTimeOver = yields ? TPckTimeOver([] { return 1; }) : saved_over;
        EXPECT_EQ(0, X_ServPackIdx(Internal(OneWord("alma"), xxFindProjRec, h, 0, 0xFFFF)));
        if (yields && !queue.empty()) damage();  // the search waits for its next slice
        while (!queue.empty()) {
          PPacket q = queue.front();
          queue.erase(queue.begin());
          EXPECT_EQ(0, X_ServPackIdx(q)) << what;
        }
        X_PckTimeOver = saved_over;
        ASSERT_TRUE(PutFileBytes(f, good));
        forget();
        std::vector<Sent> answers;
        for (const Sent& s : sent_)
          if (!(s.kind == 1 && U16(s.body, 0) == saWorkSt)) answers.push_back(s);
        if (proj.empty()) {
          ASSERT_EQ(1u, answers.size()) << what;
          EXPECT_EQ(2, answers[0].kind) << what;
          EXPECT_EQ(errBadDbase, answers[0].err) << what;
          ++damaged;
        } else {
          EXPECT_TRUE(answers.empty()) << what;
          ASSERT_EQ(1u, proj.size()) << what;
          int16_t th = int16_t(U16(proj[0], 2));
          ASSERT_GE(th, 1152) << what << ": the start search's failure handed on as no hits";
          EXPECT_EQ(4, GetThSize(th)) << what;
          KillTh(th);
        }
        EXPECT_EQ(packets, PacketsAllocated()) << what;
        EXPECT_EQ(handles, RegHandleCount()) << what;
      }
    }
  }
  EXPECT_GT(damaged, 0);
  g_proj = nullptr;
  g_queue = nullptr;
  ContHooksReset();
}

// 780, 781: a projection's search adds what it finds to the projection's next-level set (made by
// the first search, its number in the continuation), answers nothing, and is refused with 133
// when its handles or ResTh do not name the projection.
TEST_F(IndexService, ProjectionLevelSearchesFillTheNextLevelSet) {
  std::vector<uint8_t> rp(sizeof(rpThProj) + 8, 0);
  TContOp cont;
  ContOpBegin(&cont, reinterpret_cast<rpThProj*>(rp.data()), 3);
  long packets = PacketsAllocated();
  sent_.clear();
  auto level = [&](const char* w, uint32_t ptr, uint32_t ptr2, uint16_t resth) {
    return X_ServPackIdx(Internal(OneWord(w, true), xxFindKeyRec, ptr, ptr2, resth));
  };
  EXPECT_EQ(0, level("bor", cont.OrigHandle, cont.SelfHandle, 0xFFFF));
  EXPECT_TRUE(sent_.empty());
  ASSERT_GE(cont.ThSrt, 1152);
  EXPECT_EQ(1, GetThSize(cont.ThSrt));
  EXPECT_TRUE(CheckThOwner(unsigned(cont.ThSrt), 3, 0, 0));
  EXPECT_EQ(0, level("alma", cont.OrigHandle, cont.SelfHandle, uint16_t(cont.ThSrt)));
  EXPECT_EQ(0, level("nincs", cont.OrigHandle, cont.SelfHandle, uint16_t(cont.ThSrt)));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(4, GetThSize(cont.ThSrt));
  int other = NewThSet(511, 0, 3);
  struct {
    uint32_t ptr, ptr2;
    uint16_t resth;
    const char* what;
  } bad[] = {
      {cont.OrigHandle, 0x7777, uint16_t(cont.ThSrt), "stale continuation"},
      {0x7777, cont.SelfHandle, uint16_t(cont.ThSrt), "request not the projection's"},
      {cont.SelfHandle, cont.OrigHandle, uint16_t(cont.ThSrt), "handles swapped"},
      {cont.OrigHandle, cont.SelfHandle, uint16_t(other), "another set as ResTh"},
  };
  for (auto& b : bad) {
    sent_.clear();
    EXPECT_EQ(0, level("alma", b.ptr, b.ptr2, b.resth)) << b.what;
    ASSERT_EQ(1u, sent_.size()) << b.what;
    EXPECT_EQ(errInvSerReq, sent_[0].err) << b.what;
  }
  EXPECT_EQ(4, GetThSize(cont.ThSrt));
  EXPECT_EQ(0, GetThSize(other));
  EXPECT_EQ(packets, PacketsAllocated());
  KillTh(other);
  KillTh(cont.ThSrt);
  ContOpEnd(&cont);
  // From a connection every internal search code is refused.
  for (uint16_t code : {uint16_t(xxFindProjRec), uint16_t(xxFindKeyRec), uint16_t(xxFindKapcsRec)}) {
    std::vector<uint8_t> v = OneWord("alma");
    std::memcpy(v.data(), &code, 2);
    Sent s = Serve(v);
    EXPECT_EQ(2, s.kind);
    EXPECT_EQ(errInvSerReq, s.err);
  }
}

// A search's result set made over each page of the hit-set file zeroed in turn: the set of every
// hit (saThNew, size 4) or 110, never "no hits" (83) nor another failure. The file holds enough
// kept sets for its super index to span pages; it is opened anew for each damage, then damaged.
TEST_F(IndexService, AResultSetOverADamagedHitSetFileIsWholeOr110) {
  for (int i = 0; i < 300; ++i) {
    int th = NewThSet(511, 0, 5);
    ASSERT_GE(th, SPECNDX_ID);
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
    idx.ch.status = uint8_t(idx.ch.status & ~NDX_life);
    ASSERT_EQ(0, mod_super(&idx.ch));
  }
  const std::string f = ThOpenInfo.path;
  ASSERT_EQ(0, closeindexsets(TH_FILE_ID));
  IdxSetClose();
  auto open = [&] {
    ndx_reset_for_tests();
    NdxDbDir = path_;
    int e = IdxSetOpen();
    int t = ThSetOpen();
    HitSetInstall();
    return e == 0 && t == 0 && ThOpenInfo.aside.empty() && !ThOpenInfo.created;
  };
  find_key_rec_builder b(0, fk::flags::And);
  b.push_back(key_entry(WORDS, Ascii("alma")));
  int whole = 0, damaged = 0;
  auto check = [&](const std::string& at) {
    SCOPED_TRACE(at);
    Sent s = Serve(b.bytes());
    if (s.kind == 2) {
      EXPECT_EQ(errBadDbase, s.err);
      ++damaged;
      return;
    }
    ASSERT_EQ(1, s.kind);
    apThNew a;
    std::memcpy(&a, s.body.data(), sizeof a);
    EXPECT_EQ(saThNew, a.Code);
    EXPECT_EQ(4, a.ThSize);
    ++whole;
  };
  ASSERT_TRUE(open());
  check("the whole file");
  ASSERT_EQ(1, whole);
  ndx_reset_for_tests();
  // Each damage written over the file open (its cached pages dropped), as damage met at run time:
  // the open reads the whole super index and refuses a file with a page of it damaged.
  const std::vector<uint8_t> good = ReadFileBytes(f);
  for (uint64_t at = ndx_rec_pos(1); at + NDX_RECL <= good.size(); at += NDX_RECL) {
    ASSERT_TRUE(open());
    std::vector<uint8_t> bad = good;
    std::fill(bad.begin() + long(at), bad.begin() + long(at + NDX_RECL), 0);
    ASSERT_TRUE(PutFileBytes(f, bad));
    ndx_cache_forget_set(TH_FILE_ID);
    check("page at " + std::to_string(at));
    ndx_reset_for_tests();
    ASSERT_TRUE(PutFileBytes(f, good));
  }
  ASSERT_TRUE(open());
  EXPECT_GT(damaged, 0);
}
