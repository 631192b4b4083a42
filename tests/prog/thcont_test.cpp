// Continuations: yields and resumes of a walk, cancels at every yield, progress answers, the
// answer builders, and the queue packets under stale and forged handles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include "pckqueue.h"
#include "srvhooks.h"
#include "thcont.h"
#include "thfixture.h"

using namespace thfx;

namespace {

// A fake hit-set service: copies the set named in the request (srThNew, body {5, flista, 0,
// source u16 at 6}) into a new reference set, one entry per slice when yielding is on.
struct Walker {
  // When set, WalkStep yields after every entry it copies; otherwise it copies the whole set in
  // one call.
  bool yieldEach = false;
  // Counts yields over all slices of a run. It is compared with cancelAt before being raised, so a
  // cancelAt of 0 cancels at the first yield.
  int yields = 0;
  int cancelAt = -1;  // the yield at which the client cancels (-1 never)
  // Hundredths added to the fake clock at each yield, which makes elapsed time a plain multiple of
  // the entries done.
  uint32_t clockStep = 0;
};
// Global because WalkStep is installed as a plain function hook and has no other way to reach the
// test's settings. SetUp puts it back to the defaults.
Walker g_walk;

// Run calls this for the first slice, and ResumeContPacket calls it through ThContResumeHook for
// later ones. What must survive a yield is kept in the continuation: the result set in ThNum and
// the last entry's reference and key.
int WalkStep(PContOp c) {
  uint16_t src;
  memcpy(&src, reinterpret_cast<uint8_t*>(c->Orig) + 6, 2);
  // A negative ThNum means that no result set exists yet. Later slices find the number here and go
  // on filling the same set.
  if (c->ThNum < 0) {
    c->ThNum = int16_t(NewThSet(0x1FF, 0, ClientNode(c->Client)));
    if (c->ThNum < 0) return 0;
  }
  TDref d;
  char key[TH_KEY_BUF];
  const char* k;
  // The first slice starts at the head of the source. A resumed one continues after the entry
  // handed to SendBack at the last yield, found again in ActDref[0] and ActKey[0].
  if (c->NewQuest) {
    k = GetThFirst(src, &d, key);
  } else {
    TDref cur;
    memcpy(&cur, c->ActDref[0], sizeof cur);
    k = GetThNext(src, &cur, c->ActKey[0], &d, key);
  }
  while (k) {
    ThAddDel(c->ThNum, &d, nullptr, 1);
    ++c->Passed;
    ++c->ActNo;
    if (g_walk.yieldEach) {
      // The cancel flag is raised just before SendBack, which looks at it. SendBack then drops the
      // continuation instead of queueing it.
      if (g_walk.yields == g_walk.cancelAt) g_rec->flag = 3;
      ++g_walk.yields;
      g_rec->clock += g_walk.clockStep;
      char dr[40] = {};
      memcpy(dr, &d, sizeof d);
      // Nothing may touch c after this call: on a cancel it is already released, and otherwise it
      // belongs to the queued packet.
      return SendBack(c, 1, key, dr, nullptr, nullptr, 0, 0);
    }
    // The position is copied first because GetThNext writes the next entry into d and key while it
    // still needs the old ones as its starting point.
    TDref cur = d;
    char ck[TH_KEY_BUF];
    memcpy(ck, key, sizeof ck);
    k = GetThNext(src, &cur, ck, &d, key);
  }
  // Asks SendMsg for an answer with the set alone, without a first record or a page.
  c->Flista = rfTHONLY_BIT;
  SendMsg(c);
  // SendMsg leaves the continuation alive, so it is freed here once the answer has gone out.
  ContFree(c);
  return 0;
}

class Continuation : public ThDbTest {
 protected:
  void SetUp() override {
    ThDbTest::SetUp();
    g_walk = Walker();
    // Keeps the put-back packets in rec_.parked, so that the tests decide when a queued
    // continuation is resumed or freed.
    rec_.keepPutback = true;
    ThContResumeHook = WalkStep;
    // With this hook, _FreePacket also releases the continuation named by a queue packet, and not
    // just the packet's memory.
    FreePacketHook = ServerFreePacketHook;
    ReleaseThContHook = ReleaseContPacket;
    ReleaseKeyContHook = ReleaseContPacket;
  }
  void TearDown() override {
    // The hooks are process-wide, so they are removed here, before the base class takes its own
    // state down.
    ContHooksReset();
    ResetServerHooksForTests();
    FreePacketHook = nullptr;
    ThDbTest::TearDown();
  }
  // A request packet of the server's own, addressed from node 3.
  PPacket Request(uint16_t code, size_t len, uint16_t pckid = 77) {
    PPacket p = _AllocPacket(len);
    p->Code = code;
    // The node and packet number are what ties an answer to its request; tests that send several
    // requests give them different numbers.
    GetPacketMem(p)->client = 3;
    GetPacketMem(p)->packetid = pckid;
    return p;
  }
  // Makes a set of n entries with distinct references: the first arguments are 10, 17, 24 and so
  // on, and every third entry, starting with the first, gets 53 where the others get 48.
  int Source(int n) {
    int th = NewThSet(0x1FF, 0, 3);
    for (int i = 0; i < n; ++i) {
      TDref d = R(uint32_t(10 + 7 * i), uint8_t(i % 3 == 0 ? 53 : 48));
      ThAddDel(th, &d, nullptr, 1);
    }
    return th;
  }
  // Runs the copy of src; resumes queued continuations until none is left.
  void Run(int src) {
    PPacket r = Request(srThNew, 8);
    uint16_t s = uint16_t(src);
    memcpy(reinterpret_cast<uint8_t*>(r) + 6, &s, 2);
    PContOp c = InitCont(r, xxContOp);
    ASSERT_TRUE(c);
    WalkStep(c);
    // A resumed slice may queue the next one, so the loop runs until nothing is left. The packet
    // is taken off the list first because ResumeContPacket consumes it.
    while (!rec_.parked.empty()) {
      PPacket q = rec_.parked.front();
      rec_.parked.pop_front();
      ResumeContPacket(q);
    }
  }
  // Frees the packets kept from the put-back queue (kill requests).
  void DropParked() {
    for (PPacket p : rec_.parked) _FreePacket(p);
    rec_.parked.clear();
  }
  // Returns pointers into rec_.sent, which are good only until that list is cleared or grows.
  // Error answers are left out.
  std::vector<const Sent*> Of(uint16_t code) {
    std::vector<const Sent*> v;
    for (const Sent& s : rec_.sent)
      if (s.Code() == code && !s.error) v.push_back(&s);
    return v;
  }
};

TEST_F(Continuation, AWalkYieldingAfterEveryEntryGivesTheSameResult) {
  int src = Source(40);
  Run(src);
  auto direct = Of(saThNew);
  ASSERT_EQ(1u, direct.size());
  // The set number is in bytes 2 and 3 of the answer, low byte first. It is read now because
  // clearing rec_.sent below invalidates direct.
  int th1 = direct[0]->body[2] | direct[0]->body[3] << 8;
  rec_.sent.clear();
  g_walk.yieldEach = true;
  Run(src);
  EXPECT_EQ(40, g_walk.yields);  // one per entry, then the end
  auto sliced = Of(saThNew);
  ASSERT_EQ(1u, sliced.size());
  int th2 = sliced[0]->body[2] | sliced[0]->body[3] << 8;
  EXPECT_EQ(40, GetThSize(th2));
  auto a = Walk(th1);
  auto a2 = Walk(th2);
  ASSERT_EQ(a.size(), a2.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].first, a2[i].first);
  auto b = Walk(src);
  ASSERT_EQ(a.size(), b.size());
  // The result must match the source as well as the unsliced copy, or a fault common to both ways
  // of copying would go unseen.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(DREFEQ(&a[i].second, &b[i].second));
  EXPECT_EQ(0u, RegHandleCount());
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(Continuation, ACancelAtEveryYieldPointDropsEverything) {
  int src = Source(6);
  // Six entries give six yields, numbered 0 to 5, so the loop covers every point at which this
  // walk can be cancelled.
  for (int at = 0; at < 6; ++at) {
    SCOPED_TRACE(at);
    g_walk = Walker();
    g_walk.yieldEach = true;
    g_walk.cancelAt = at;
    // The flag left by the previous round would otherwise cancel this one at its first yield.
    rec_.flag = 0;
    rec_.putback.clear();
    rec_.sent.clear();
    Run(src);
    EXPECT_TRUE(Of(saThNew).empty());
    EXPECT_TRUE(rec_.parked.empty());
    // The set it made is killed through one queued request, from the requester's node.
    int kills = 0;
    for (const Sent& s : rec_.putback)
      if (s.Code() == srThKill) {
        ++kills;
        EXPECT_EQ(1003, s.client);
      }
    EXPECT_EQ(1, kills);
    EXPECT_EQ(0u, RegHandleCount());
    EXPECT_EQ(start_packets_, PacketsAllocated());
  }
}

TEST_F(Continuation, AQueuedContinuationFreedOnAnyRouteIsReleasedOnce) {
  int src = Source(3);
  g_walk.yieldEach = true;
  PPacket r = Request(srThNew, 8);
  uint16_t s = uint16_t(src);
  memcpy(reinterpret_cast<uint8_t*>(r) + 6, &s, 2);
  PContOp c = InitCont(r, xxContOp);
  WalkStep(c);
  ASSERT_EQ(1u, rec_.parked.size());
  PPacket q = rec_.parked.front();
  // Emptied by hand, since from here on the test owns q and frees it itself.
  rec_.parked.clear();
  // A copy of the queue packet, made before the original is freed, names a released handle.
  PPacket copy = _AllocPacket(16);
  // The copy carries the same handle, so two packets now name one continuation.
  memcpy(copy, q, 16);
  _FreePacket(q);
  EXPECT_EQ(0u, RegHandleCount());
  // Counted after the first free, which has already queued the kill of the half-built set; freeing
  // the copy must not add a second one.
  size_t kills = rec_.putback.size();
  _FreePacket(copy);  // nothing more is released
  EXPECT_EQ(kills, rec_.putback.size());
  DropParked();
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(Continuation, ProgressAnswersAreAtLeast110HundredthsApartAndNeverForCounts) {
  int src = Source(60);
  g_walk.yieldEach = true;
  g_walk.clockStep = 9;  // 60 slices of 9 hundredths: over 5 s
  // 256 hundredths before the wrap. At 9 per yield the 28th reaches 252 and the 29th passes zero,
  // so the interval has to be computed with unsigned wraparound.
  rec_.clock = 0xFFFFFF00u;  // the clock wraps on the way
  Run(src);
  auto ws = Of(saWorkSt);
  // The run lasts 60 * 9 = 540 hundredths. A gap takes at least 13 slices (117, as 12 give 108),
  // so four answers fit with room to spare.
  ASSERT_GE(ws.size(), 4u);
  // Each progress answer carries the items done so far; the slices advance the clock evenly, so
  // the count of slices between two answers is the time between them.
  int last = -1;
  for (const Sent* w : ws) {
    int32_t done;
    memcpy(&done, w->body.data() + 2, 4);
    EXPECT_EQ(3, w->client);
    EXPECT_EQ(77, w->packetid);
    if (last >= 0) {
      // The difference in entries times the step is the elapsed time: 13 entries give 117 and
      // pass, 12 give 108 and would fail.
      EXPECT_GE(uint32_t(done - last) * g_walk.clockStep, 110u);
    }
    last = done;
  }
  // A count search never sends one.
  for (uint16_t code : {uint16_t(srCountKeys), uint16_t(srOrCountKeys)}) {
    rec_.sent.clear();
    PContOp c = InitCont(Request(code, sizeof(TFindKeyRec)), xxContSearch);
    for (int i = 0; i < 10; ++i) {
      // Far more than the 110 after which a walk would report, so the silence is due to the
      // request being a count and not to the clock.
      rec_.clock += 500;
      ASSERT_EQ(0, SendBack(c, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
      ASSERT_EQ(1u, rec_.parked.size());
      PPacket q = rec_.parked.front();
      rec_.parked.clear();
      // Clears the handle in bytes 4 to 7. Freeing the packet would otherwise release the
      // continuation, which the next round and the final ContFree still use.
      memset(reinterpret_cast<uint8_t*>(q) + 4, 0, 4);  // take it out of its packet
      _FreePacket(q);
    }
    EXPECT_TRUE(Of(saWorkSt).empty());
    ContFree(c);
  }
}

// A projection's search: its progress goes to the projection's request and marks the
// projection's continuation as waiting; IsProj then hands the result back and serves it.
TEST_F(Continuation, AProjectionsSearchReportsToTheProjection) {
  PContOp proj = InitCont(Request(srThProj, sizeof(rpThProj) + 1, 90), xxContOp);
  ASSERT_TRUE(proj);
  PPacket find = Request(xxFindKeyRec, sizeof(TFindKeyRec) + 8, 91);
  TFindKeyRec* f = reinterpret_cast<TFindKeyRec*>(find);
  f->ResTh = 1234;
  // The find request refers to the projection by registry handles, not by pointers: Ptr is the
  // projection's parked request and Ptr2 its continuation.
  f->Ptr = ContParkOrig(proj);
  f->Ptr2 = proj->Handle;
  PContOp search = InitCont(find, xxContSearch);
  ASSERT_EQ(0, SendBack(search, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
  auto ws = Of(saWorkSt);
  ASSERT_EQ(1u, ws.size());
  // 90 is the projection's packet number; the search itself came in under 91.
  EXPECT_EQ(90, ws[0]->packetid);
  // Marks the projection as waiting for its search. IsProj sets it back to 0 below.
  EXPECT_EQ(1, proj->ActLev);
  // The search ends: the projection gets the result set and is served through its queue form.
  static std::vector<uint16_t> served;
  // The recorders are static because the hooks are plain functions, so their lambdas cannot
  // capture; they are emptied here in case the test is repeated in one process.
  served.clear();
  PrgThServiceHook = [](PPacket p) {
    served.push_back(p->Code);
    return ResumeContPacket(p);
  };
  static PContOp resumed;
  resumed = nullptr;
  ThContResumeHook = [](PContOp c) {
    resumed = c;
    return 0;
  };
  ASSERT_EQ(1u, rec_.parked.size());
  PPacket q = rec_.parked.front();
  rec_.parked.clear();
  // Detaches the search from its queue packet, so that freeing the packet does not release a
  // search that is still to be finished.
  memset(reinterpret_cast<uint8_t*>(q) + 4, 0, 4);
  _FreePacket(q);
  PPacket o = search->Orig;
  // Taken out of the continuation first, or ContFree would free the find request that IsProj still
  // has to read.
  search->Orig = nullptr;
  ContFree(search);
  EXPECT_EQ(1, IsProj(o, 5));
  ASSERT_EQ(1u, served.size());
  EXPECT_EQ(xxContOp, served[0]);
  EXPECT_EQ(proj, resumed);
  // The number put into ResTh above. No such set exists; the test follows just the passing on of
  // the number.
  EXPECT_EQ(1234, proj->ThSrt);
  EXPECT_EQ(0, proj->ActLev);
  // The replacement resume hook records the continuation without freeing it, so that is left to
  // the test.
  ContFree(proj);
  EXPECT_EQ(0u, RegHandleCount());
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(Continuation, ACancelledProjectionSearchReleasesWhatItHolds) {
  // xxFindProjRec owns the parked projection request; 780 owns the waiting continuation.
  PPacket projReq = Request(srThProj, sizeof(rpThProj) + 1, 90);
  // Registered directly because this request has no continuation of its own; the find request
  // holds the one handle to it.
  uint32_t parked = RegHandleNew(rkParked, projReq);
  PPacket f1 = Request(xxFindProjRec, sizeof(TFindKeyRec), 91);
  reinterpret_cast<TFindKeyRec*>(f1)->Ptr = parked;
  PContOp s1 = InitCont(f1, xxContSearch);
  PContOp proj = InitCont(Request(srThProj, sizeof(rpThProj) + 1, 92), xxContOp);
  // Set by hand to the state a projection is in while its search runs.
  proj->ActLev = 1;
  // Gives the projection a set of its own, so that its release can be seen as a queued kill
  // request.
  proj->ThNum = int16_t(NewThSet(0x1FF, 0, 3));
  PPacket f2 = Request(xxFindKeyRec, sizeof(TFindKeyRec), 93);
  reinterpret_cast<TFindKeyRec*>(f2)->Ptr = ContParkOrig(proj);
  reinterpret_cast<TFindKeyRec*>(f2)->Ptr2 = proj->Handle;
  PContOp s2 = InitCont(f2, xxContSearch);
  rec_.flag = 3;
  // SendBack returns 2 for a cancelled request and releases the continuation with what its request
  // holds. Neither s1 nor s2 may be used afterwards.
  EXPECT_EQ(2, SendBack(s1, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
  EXPECT_EQ(2, SendBack(s2, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
  DropParked();
  EXPECT_EQ(0u, RegHandleCount());
  EXPECT_EQ(start_packets_, PacketsAllocated());
  EXPECT_EQ(1u, rec_.putback.size());  // the projection's set is killed
}

TEST_F(Continuation, SendMsgBranches) {
  int big = Source(5);
  int one = Source(1);
  int none = Source(0);
  // The sorted set gets its entry through ThAddDel3, which takes a key; that key is expected back
  // as the record string.
  int sorted = NewThSet(0x1FF, 1, 3);
  {
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(sorted, &idx));
    TDref d = R(4);
    std::string k = O("kulcs");
    ThAddDel3(&idx, &d, k.c_str(), 1);
  }
  struct DbRec {
    TDref dref;
    uint16_t flags;
    int32_t size;
    int16_t th;
    std::string recstr;
    bool has = false;
  };
  // Static because the hook lambda cannot capture. It is reset before each case, so has tells
  // whether this case asked for a record.
  static DbRec got;
  PrgSendDbRecHook = [](PPacket req, const TDref* d, uint16_t, uint16_t, int16_t th, int32_t size,
                        uint16_t flags, const char* rs) {
    got.dref = *d;
    got.flags = flags;
    got.size = size;
    got.th = th;
    // The marker keeps a null record string apart from an empty one.
    got.recstr = rs ? rs : "<null>";
    got.has = true;
    // The hook takes over the request, so it must free it, or the packet count at the end would
    // not match.
    _FreePacket(req);
    return 1;
  };
  static std::vector<std::vector<uint8_t>> browse;
  PrgBrowseServiceHook = [](PPacket p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    // The bytes are copied because the packet is freed on the next line, while the checks run
    // after SendMsg has returned.
    browse.emplace_back(b, b + GetPacketMem(p)->length);
    _FreePacket(p);
    return 0;
  };
  struct Case {
    const char* name;
    uint16_t code;
    int th;
    uint32_t actNo;
    uint16_t flista;
    uint16_t cont;
    int wantError;       // 83 or 0
    uint16_t wantAnswer; // saThNew / saThMod / 0
    bool wantRecord, wantBrowse;
    uint16_t wantFlags;
  } cases[] = {
      {"empty find", srFindKeyRec, none, 0, 0x1FF, xxContSearch, 83, 0, false, false, 0},
      {"no set, no hit", srFindKeyRec, -1, 0, 0x1FF, xxContSearch, 83, 0, false, false, 0},
      {"empty srThNew goes on", srThNew, none, 0, rfTHONLY_BIT, xxContOp, 0, saThNew, false, false, 0},
      {"empty srThProj goes on", srThProj, none, 0, rfTHONLY_BIT, xxContOp, 0, saThNew, false, false, 0},
      {"empty xxThProj goes on", xxThProj, none, 0, rfTHONLY_BIT, xxContOp, 0, saThNew, false, false, 0},
      {"set only", srFindKeyRec, big, 0, rfTHONLY_BIT, xxContSearch, 0, saThNew, false, false, 0},
      {"changed in place", srThNew, big, 0, rfTHONLY_BIT, saThMod, 0, saThMod, false, false, 0},
      {"first record of many", srFindKeyRec, big, 0, 0x1FF, xxContSearch, 0, 0, true, false, TH_NEXT},
      {"first record of one", srFindKeyRec, one, 0, 0x1FF, xxContSearch, 0, 0, true, false, TH_SINGLE},
      {"single hit without a set", srFindKeyRec, -1, 1, 0x1FF, xxContSearch, 0, 0, true, false, TH_SINGLE},
      {"sorted: key as record string", srFindKeyRec, sorted, 0, 0x1FF, xxContSearch, 0, 0, true, false, TH_SINGLE},
      {"full page", srFindKeyRec, big, 0, rfFULLTH_BIT | 0x1FF, xxContSearch, 0, 0, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.sent.clear();
    browse.clear();
    got = DbRec();
    // The packet has to be as long as the structure its code stands for, since the code under test
    // reads the fields of that structure.
    size_t len = c.code == srThProj || c.code == xxThProj ? sizeof(rpThProj) + 1
                                                          : (c.code == srThNew ? 8 : sizeof(TFindKeyRec));
    PPacket r = Request(c.code, len);
    if (c.code == srFindKeyRec) {
      TFindKeyRec* f = reinterpret_cast<TFindKeyRec*>(r);
      // With five entries in the big set and a limit of 3, the set is over the limit, so the page
      // request below must ask for KeyNum, 2.
      f->MaxNum = 3;
      f->KeyNum = 2;
      f->FormaList = c.flista;
    }
    // saThMod is an answer code and no continuation kind, so the continuation is made as xxContOp
    // and ContCode is changed afterwards to mark a set changed in place.
    PContOp k = InitCont(r, c.cont == saThMod ? uint16_t(xxContOp) : c.cont);
    k->ContCode = c.cont;
    k->ThNum = int16_t(c.th);
    k->ActNo = c.actNo;
    k->Flista = c.flista;
    // A single hit has no set behind it: the count is 1 and the reference is kept in ThDr.
    if (c.actNo == 1) {
      TDref d = R(99);
      memcpy(k->ThDr, &d, sizeof d);
    }
    SendMsg(k);
    ContFree(k);
    if (c.wantError) {
      ASSERT_EQ(1u, rec_.sent.size());
      EXPECT_EQ(c.wantError, rec_.sent[0].error);
    }
    if (c.wantAnswer) {
      ASSERT_EQ(1u, rec_.sent.size());
      EXPECT_EQ(c.wantAnswer, rec_.sent[0].Code());
      EXPECT_EQ(3, rec_.sent[0].client);
      EXPECT_EQ(77, rec_.sent[0].packetid);
      int32_t size;
      memcpy(&size, rec_.sent[0].body.data() + 4, 4);
      EXPECT_EQ(GetThSize(c.th), size);
    }
    EXPECT_EQ(c.wantRecord, got.has);
    if (c.wantRecord) {
      EXPECT_EQ(c.wantFlags, got.flags);
      // Without a set, the reference must come from ThDr with a size of 1; otherwise both are
      // compared with the set itself.
      if (c.th == -1) {
        TDref d = R(99);
        EXPECT_TRUE(DREFEQ(&d, &got.dref));
        EXPECT_EQ(1, got.size);
      } else {
        TDref first;
        GetThFirst(c.th, &first, nullptr);
        EXPECT_TRUE(DREFEQ(&first, &got.dref));
        EXPECT_EQ(GetThSize(c.th), got.size);
      }
      EXPECT_EQ(c.th == sorted ? O("kulcs") : std::string("<null>"), got.recstr);
    }
    EXPECT_EQ(c.wantBrowse, browse.size() == 1);
    if (c.wantBrowse) {
      // The request structure is followed by one zero byte, checked last, which stands for an
      // empty key.
      ASSERT_EQ(24u, browse[0].size());
      PGetExpKeys g;
      memcpy(&g, browse[0].data(), sizeof g);
      EXPECT_EQ(xxGetProjKeys, g.Code);
      EXPECT_EQ(c.th, g.IndexFile);
      EXPECT_EQ(0, g.Before);
      EXPECT_EQ(2, g.After);  // 5 > MaxNum 3: KeyNum
      EXPECT_EQ(0, g.Dupl);
      EXPECT_EQ(c.flista, g.FormaLista);
      EXPECT_TRUE(IsNullDref(&g.Dref));
      EXPECT_EQ(0, g.Dref.RecId.Dfile);
      EXPECT_TRUE(IsNullDref(&g.Drefk));
      EXPECT_EQ(0, browse[0][23]);
    }
    EXPECT_EQ(0u, RegHandleCount());
  }
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(Continuation, AnswersMadeInsideAFindRequestCarryNoHandles) {
  PContOp proj = InitCont(Request(srThProj, sizeof(rpThProj) + 1, 90), xxContOp);
  for (uint16_t code : {uint16_t(srCountKeys), uint16_t(srOrCountKeys), uint16_t(srFindKeyRec),
                        uint16_t(xxFindKeyRec)}) {
    for (int many = 0; many < 2; ++many) {
      SCOPED_TRACE(std::to_string(code) + (many ? " many" : " error"));
      rec_.sent.clear();
      PPacket f = Request(code, sizeof(TFindKeyRec) + 10);
      TFindKeyRec* r = reinterpret_cast<TFindKeyRec*>(f);
      // Recognisable nonzero values, so that an answer copying the request's bytes back would show
      // them in the range checked below.
      r->Ptr = code == xxFindKeyRec ? ContParkOrig(proj) : 0x00010001;
      r->Ptr2 = code == xxFindKeyRec ? 0 : 0xDEADBEEF;
      if (many)
        SendMany(f, 70000);
      else
        SendError(f, 83);
      ASSERT_EQ(1u, rec_.sent.size());
      const Sent& s = rec_.sent[0];
      ASSERT_GE(s.body.size(), 22u);
      // Eight bytes, the room of the two four-byte handles Ptr and Ptr2, have to be zero in
      // whatever answer is sent.
      for (size_t i = 14; i < 22; ++i) EXPECT_EQ(0, s.body[i]) << i;
      if (many) {
        EXPECT_EQ(saManyRecs, s.Code());
        EXPECT_EQ(code, s.body[2] | s.body[3] << 8);
        // 70000 does not fit in 16 bits and is capped at 65000; plain truncation would have given
        // 4464.
        EXPECT_EQ(65000, s.body[8] | s.body[9] << 8);
        EXPECT_EQ(code == xxFindKeyRec ? 90 : 77, s.packetid);
      } else if (code == srCountKeys || code == srOrCountKeys) {
        // For a count request, the error 83 is turned into an ordinary count answer without an
        // error code.
        EXPECT_EQ(saCountKeys, s.Code());
        EXPECT_EQ(0, s.error);
      } else {
        EXPECT_EQ(83, s.error);
      }
    }
  }
  ContFree(proj);
  EXPECT_EQ(0u, RegHandleCount());
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

// Queue packets as they would reach the services: stale, foreign-kind and random handles,
// random codes and bodies. Nothing may crash, nothing may be released twice or leak.
TEST_F(Continuation, MutatedQueuePacketsReachNothing) {
  const char* env = getenv("VK_SOAK_SECONDS");
  // The variable scales the number of rounds, 20000 for each unit, and does not measure time: a
  // value of 3 gives 60000 rounds. Unset, it is 3000.
  int rounds = env ? atoi(env) * 20000 : 3000;
  // The fixed seed repeats the same sequence in every run, so a failing round can be reproduced.
  std::mt19937 rng(1234);
  static int resumes;
  resumes = 0;
  // All three kinds of continuation end here. The hook frees what it is given, so a resume
  // consumes the continuation just as freeing its packet does.
  ThContResumeHook = KeyContResumeHook = BrowseContResumeHook = [](PContOp c) {
    ++resumes;
    ContFree(c);
    return 0;
  };
  std::vector<PContOp> live;
  std::vector<uint32_t> dead;
  const uint16_t codes[] = {xxContOp, xxContSearch, xxContExp, 0x0118, 0x0119, 0x0011};
  for (int i = 0; i < rounds; ++i) {
    int what = int(rng() % 6);
    // One round in six adds a continuation, as does any round that finds none alive, because the
    // handle choice below needs at least one.
    if (what == 0 || live.empty()) {
      uint16_t cc = codes[rng() % 3];
      PContOp c = InitCont(Request(srThNew, 8), cc);
      live.push_back(c);
      continue;
    }
    PPacket q = _AllocPacket(16 + rng() % 8);
    for (size_t b = 0; b < GetPacketMem(q)->length; ++b)
      reinterpret_cast<uint8_t*>(q)[b] = uint8_t(rng());
    q->Code = codes[rng() % 6];
    uint32_t h;
    switch (rng() % 4) {
      case 0: h = live[rng() % live.size()]->Handle; break;  // maybe of a foreign kind
      case 1: h = dead.empty() ? 0 : dead[rng() % dead.size()]; break;
      case 2: h = uint32_t(rng()); break;
      // Small numbers in both halves, which hit real handles far more often than the fully random
      // values above.
      default: h = (uint32_t(rng() % 8) << 16) | (rng() % 3); break;
    }
    memcpy(reinterpret_cast<uint8_t*>(q) + 4, &h, 4);
    PContOp target = nullptr;
    // Works out beforehand which continuation the packet may reach: the handle must match and must
    // also resolve under the packet's code. A live handle with a foreign code leaves target null.
    for (PContOp c : live)
      if (c->Handle == h && ContOf(h, q->Code) == c) target = c;
    // Both routes consume the packet and must have the same effect: the target is released if
    // there is one, and otherwise nothing is.
    if (rng() % 2)
      ResumeContPacket(q);
    else
      _FreePacket(q);
    if (target) {
      live.erase(std::find(live.begin(), live.end(), target));
      dead.push_back(h);
    }
    // The continuations the packet did not name must still resolve after every round, so a wrong
    // release is caught in the round that caused it.
    for (PContOp c : live) ASSERT_TRUE(ContOf(c->Handle, c->ContCode) == c);
  }
  // Those still alive are dropped here, so that the two counts below show leaks alone.
  for (PContOp c : live) ContDrop(c);
  EXPECT_EQ(0u, RegHandleCount());
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

}  // namespace
