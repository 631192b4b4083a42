// Questions, hit-set page walks and host services over a scripted peer behind the send seam: the
// raise rules as a table, profiles, stale answers, the walk as a table of sets and pages, the
// HUNMARC predicate and the host's message output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "clcatalog.h"
#include "clcontext.h"
#include "clfixture.h"
#include "clhits.h"
#include "clhost.h"
#include "clmanager.h"
#include "clnetwork.h"
#include "clquestion.h"
#include "clrequest.h"
#include "srchpck.h"
#include "vkexcept.h"

namespace {

// A packet body as the peer sees it: plain bytes, with fields put at fixed offsets through memcpy,
// so a 32-bit value may sit at an unaligned offset such as 6.
typedef std::vector<uint8_t> Bytes;

// Put16 and Put32 store in the machine's byte order while Get16 reads low byte first; the two
// agree on a little-endian machine. None checks bounds, so the caller sizes the body first.
void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// The answer code sits in the first two bytes, so the size is raised to at least 2; everything
// after the code starts as zero.
Bytes Body(uint16_t code, size_t size = 16) {
  Bytes b(std::max<size_t>(size, 2), 0);
  Put16(b, 0, code);
  return b;
}
Bytes ThNew(uint16_t num, uint32_t count) {
  Bytes b = Body(saThNew, 8);
  Put16(b, 2, num);
  Put32(b, 4, count);
  return b;
}
// The error number is stored at offset 4 as 16 bits and the text follows the 12-byte head with its
// terminating zero, so Error(83) is 13 bytes long.
Bytes Error(int16_t code, const char* text = "") {
  Bytes b = Body(0x8FF0, 12);
  Put16(b, 4, uint16_t(code));
  b.insert(b.end(), text, text + std::strlen(text) + 1);
  return b;
}
// The value count is at offset 4 and the 32-bit values start at 6: {10, 20} makes 14 bytes. Tests
// overwrite the count afterwards to claim more values than the body holds.
Bytes Profile(std::vector<uint32_t> v) {
  Bytes b = Body(saQProfile, 6 + 4 * v.size());
  Put16(b, 4, uint16_t(v.size()));
  for (size_t i = 0; i < v.size(); ++i) Put32(b, 6 + 4 * i, v[i]);
  return b;
}
// The data size goes to offset 4 and the data to 6. No terminating zero is added, so a caller that
// wants one must include it in the string, as the "explain" row does.
Bytes QCode(const std::string& data) {
  Bytes b = Body(saQCode, 6);
  Put16(b, 4, uint16_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// One answer the peer posts: body, command, and the id offset (0: the request's id; other
// values make a stale answer of another id).
struct Reply {
  Bytes B;
  uint32_t Command = cmServiced;
  // Added to the request's id in Post. Ids advance by 2, so -2 gives the answer the id of the
  // request before.
  int IdShift = 0;
};

// Script gets each request body and returns the answers to post, in order; an empty Script, or an
// empty list, leaves the request unanswered. Requests keeps all bodies sent during the test.
struct Peer {
  std::function<std::vector<Reply>(const Bytes& request)> Script;
  std::vector<Bytes> Requests;
  uint16_t NextId = 2;
};
// The send hook is a plain function without a context argument, so it reaches the running test's
// peer through this pointer, which is set only between SetUp and TearDown.
Peer* g_peer = nullptr;

// Queues one answer for the owner as an event. The packet's address travels in the event as an
// integer, and whoever takes the event out of the queue must free the packet.
void Post(TClientObject* owner, uint16_t id, const Reply& r) {
  Packet* a = R_AllocPacket(r.B.size(), 0);
  std::memcpy(a, r.B.data(), r.B.size());
  uint16_t rid = uint16_t(id + r.IdShift);
  GetPacketMem(a)->packetid = rid;
  // A time-out event carries only the request's id and no packet, so the one allocated above is
  // freed here.
  if (r.Command == cmTimeOut) {
    __FreePacket(a);
    PostMessage(owner, cmTimeOut, 0, rid, 0, 0, 0);
    return;
  }
  PostMessage(owner, r.Command, Get16(r.B, 0), r.B.size() + 16, rid, reinterpret_cast<uintptr_t>(a), 0);
}

// Stands in for the network send and takes over the packet: body and sender are copied out before
// it is freed, since h points into its memory. The answers are posted before the id is returned,
// so they are already on their way when the caller starts to wait.
uint16_t PeerSend(Packet* p, uint16_t, uint16_t, bool, uint16_t) {
  PNHEADER h = GetPacketMem(p);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  Bytes req(b, b + h->length);
  uint16_t sender = h->sender;
  __FreePacket(p);
  uint16_t id = g_peer->NextId;
  // The 16-bit id wraps: after 0xFFFE the sum is 0, and numbering starts again at 2.
  g_peer->NextId = uint16_t(id + 2) ? uint16_t(id + 2) : 2;  // a packet id is never 0
  g_peer->Requests.push_back(req);
  if (g_peer->Script) {
    // The request's sender address picks the object whose queue gets the answers, so they return
    // to the one that asked.
    TClientObject* owner = FindAddressOwner(sender);
    for (const Reply& r : g_peer->Script(req)) Post(owner, id, r);
  }
  return id;
}

class PeerFixture : public ClientRuntime {
 protected:
  void SetUp() override {
    ClientRuntime::SetUp();
    // PeerSend uses g_peer without a null check, so the pointer is set before the hook goes in,
    // and TearDown removes the hook before clearing the pointer.
    g_peer = &P;
    SetNetworkSendHook(PeerSend);
    M = CreateManager(0, MGR_NO_THREAD, nullptr, nullptr);
    ASSERT_NE(M, nullptr);
  }
  void TearDown() override {
    // A test that stopped halfway may have left the flag set; the cleanup below must run on a
    // quiet thread.
    SetThrowFlag(false);
    // Answers that no wait took in (a request that failed before its wait) are delivered, taken
    // out of the queue and freed: the runtime here has no event check to free them.
    PumpPending();
    // WaitEventEx only looks at the next event and WaitEvent then removes it. The loop ends on an
    // empty queue, a null event or a time-out. Only serviced and refused answers carry a packet to
    // free, and Param4 is zeroed so that no freed address stays in the event.
    for (_tevent_* ev; (ev = WaitEventEx(M, 0)) != WAIT_EVENT_EMPTY && ev && ev != WAIT_EVENT_TIMEOUT;) {
      ev = WaitEvent(M);  // takes the event just seen
      if (ev && (ev->Command == cmServiced || ev->Command == cmRefused) && ev->Param4) {
        __FreePacket(reinterpret_cast<Packet*>(ev->Param4));
        ev->Param4 = 0;
      }
    }
    // Cleared before M is destroyed, so the context does not keep a pointer to a dead object.
    ClientContext().HostObject = nullptr;
    DestroyObject(M);
    SetNetworkSendHook(nullptr);
    g_peer = nullptr;
    ClientRuntime::TearDown();
  }
  Peer P;
  TManager* M = nullptr;
};

// ---- Questions ------------------------------------------------------------------------------

class Question : public PeerFixture {};

// Every row runs twice with the same answers: first on a quiet thread, where nothing may be thrown
// and the result alone tells the failure, then on a throwing thread, where the code and subcode
// are compared as well.
TEST_F(Question, RaiseRules) {
  enum Call { RUN, COMPILE, EXPLAIN, SEND };
  struct Case {
    const char* what;
    Call call;
    std::vector<Reply> replies;
    // throwing thread: the code/subcode thrown (0: nothing thrown); the result
    unsigned code;
    uint16_t subcode;
    uint16_t num;  // RUN/SEND result number when nothing is thrown (and on a quiet thread)
    uint32_t count;
  } cases[] = {
      {"hit set", RUN, {{ThNew(7, 12)}}, 0, 0, 7, 12},
      {"server number 0", RUN, {{ThNew(0, 0)}}, 0, 0, 0xFFFF, 0},
      {"nothing found (83)", RUN, {{Error(83)}}, 0, 0, 0xFFFF, 0},
      {"progress first", RUN, {{Body(saWorkSt)}, {ThNew(3, 4)}}, 0, 0, 3, 4},
      {"stale answer of an earlier id", RUN, {{ThNew(9, 99), cmServiced, -2}, {ThNew(3, 4)}}, 0, 0, 3, 4},
      {"refused run", RUN, {{Body(0x0117), cmRefused}}, 217, cmRefused, 0xFFFF, 0},
      {"time-out: a network failure, as every unanswered request", RUN, {{Body(0), cmTimeOut}}, 130, 0, 0xFFFF, 0},
      {"error 84", RUN, {{Error(84, "x")}}, 84, 0, 0xFFFF, 0},
      {"compile error", RUN, {{[] { Bytes b = Body(saQCompileError, 8); Put16(b, 2, 57); return b; }()}},
       57, 0, 0xFFFF, 0},
      {"unexpected code", RUN, {{Body(saRecStr)}}, 216, saRecStr, 0xFFFF, 0},
      {"profile without a vector", SEND, {{Profile({1})}, {ThNew(3, 4)}}, 216, saQProfile, 0xFFFF, 0},
      {"send question", SEND, {{ThNew(5, 6)}}, 0, 0, 5, 6},
      {"compile", COMPILE, {{QCode("abc")}}, 0, 0, 0, 0},
      {"refused compile: null, never raised", COMPILE, {{Body(0x0116), cmRefused}}, 0, 0, 0, 0},
      {"compile answer with QSize past the body", COMPILE, {{[] { Bytes b = QCode("ab"); Put16(b, 4, 900); return b; }()}},
       216, saQCode, 0, 0},
      {"explain", EXPLAIN, {{QCode(std::string("plan\n", 6))}}, 0, 0, 0, 0},
      {"explain text not ended", EXPLAIN, {{QCode("plan")}}, 216, saQCode, 0, 0},
      {"wait broken", RUN, {}, 217, 18, 0xFFFF, 0},
  };
  // An eight-byte compiled question (6 + 2) as input for the EXPLAIN rows. It is used in both
  // rounds and freed once after them, so the explain call must leave it to its caller.
  Packet* compiled = R_AllocPacket(16, 0);
  {
    Bytes q = QCode("QQ");
    std::memcpy(compiled, q.data(), q.size());
  }
  for (bool throwing : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (throwing ? " (throwing)" : ""));
      P.Script = [&](const Bytes&) { return c.replies; };
      // A row without answers would leave the call waiting; the abort queued beforehand breaks
      // that wait.
      if (c.replies.empty()) PostMessage(M, cmAbort, 0, 0, 0, 0, 0);
      // The flag is set just around the call, so the checks and the cleanup of each row run quiet.
      SetThrowFlag(throwing);
      unsigned got_code = 0;
      uint16_t got_sub = 0;
      TQuestionResult r;
      Packet* qc = nullptr;
      std::string plan;
      try {
        switch (c.call) {
          case RUN: r = Man_Question(M, "a", nullptr, TQuestionArgs(), nullptr); break;
          case SEND: r = Send_Question(M, "a"); break;
          case COMPILE: qc = CompileQuestion(M, "a", 0x1234); break;
          case EXPLAIN: plan = Man_ExplainQuestion(M, compiled, TQuestionArgs()); break;
        }
      } catch (const varkona_exception& e) {
        got_code = e.Code();
        got_sub = e.SubCode();
      }
      SetThrowFlag(false);
      EXPECT_EQ(got_code, throwing ? c.code : 0u);
      if (throwing) {
        EXPECT_EQ(got_sub, c.subcode);
      }
      if (c.call == RUN || c.call == SEND) {
        // After an exception r was never assigned, so this also checks that a default
        // TQuestionResult reads as a failure: number 0xFFFF, count 0.
        EXPECT_EQ(r.Num, got_code ? 0xFFFF : c.num);
        EXPECT_EQ(r.Count, got_code ? 0u : c.count);
      }
      if (c.call == COMPILE) {
        // Only the plain "compile" row yields a packet; the refused answer and the one claiming
        // 900 bytes of data must both give null. The packet belongs to the caller, who frees it.
        bool ok = std::string(c.what) == "compile";
        EXPECT_EQ(qc != nullptr, ok);
        if (qc) {
          EXPECT_EQ(GetPacketMem(qc)->length, 16u);
          __FreePacket(qc);
        }
        // Only the second byte of the flags travels.
        EXPECT_EQ(Get16(P.Requests.back(), 2), 0x1200);
      }
      if (c.call == EXPLAIN) {
        // The accepted text was sent as 6 bytes, "plan\n" and its terminating zero, and comes back
        // without the zero. The four bytes "plan" have no end mark and give an empty text.
        EXPECT_EQ(plan, std::string(c.what) == "explain" ? "plan\n" : "");
        EXPECT_EQ(Get16(P.Requests.back(), 0), 0x0117);
        EXPECT_EQ(Get16(P.Requests.back(), 2) & 0xFF, 2);
      }
    }
  }
  __FreePacket(compiled);
}

TEST_F(Question, ProfileValuesFromSeveralAnswers) {
  P.Script = [](const Bytes&) {
    return std::vector<Reply>{{Profile({10, 20})}, {Body(saWorkSt)}, {Profile({30})}, {ThNew(4, 2)}};
  };
  // The old value 99 must disappear: the call replaces the vector's content, then collects values
  // from both profile answers in order, and the progress answer between them does not end the
  // collecting.
  std::vector<uint32_t> profile = {99};
  TQuestionArgs args;
  args.Params = {"x", "yz"};
  TQuestionResult r = Man_Question(M, "q", nullptr, args, &profile);
  EXPECT_EQ(r.Num, 4);
  EXPECT_EQ(r.Count, 2u);
  EXPECT_EQ(profile, (std::vector<uint32_t>{10, 20, 30}));
  const Bytes& req = P.Requests.back();
  EXPECT_EQ(Get16(req, 0), 0x0116);
  EXPECT_EQ(Get16(req, 2), 0x2001 | 0x100);  // run, profile, a parameter block
  // A short profile answer (count past the body) is an unexpected answer.
  P.Script = [](const Bytes&) {
    Bytes b = Profile({1});
    // Fifty values would need 6 + 4 * 50 = 206 bytes, but the body has 10.
    Put16(b, 4, 50);
    return std::vector<Reply>{{b}};
  };
  SetThrowFlag(true);
  try {
    Man_Question(M, "q", nullptr, TQuestionArgs(), &profile);
    ADD_FAILURE() << "no exception";
  } catch (const varkona_exception& e) {
    EXPECT_EQ(e.Code(), 216u);
  }
  SetThrowFlag(false);
}

// From a thread that does not own the object's queue every question function fails like a failed
// wait: nothing is sent, and its one level-1 line names the function called.
TEST_F(Question, AnotherThreadFailsNamingTheCall) {
  Watchdog dog(20, "AnotherThreadFailsNamingTheCall");
  // Written by the manager's thread and read by this one, hence atomic. The manager gets its
  // address as Data, so it has to outlive that thread's use of it.
  std::atomic<bool> waiting{false};
  TManager* owned = CreateManager(
      0, 0,
      [](TManager* m) {
        static_cast<std::atomic<bool>*>(m->Data)->store(true);
        // The thread stays in its own queue's wait until WaitEvent returns null, which ends the
        // function.
        while (WaitEvent(m)) {
        }
      },
      &waiting);
  ASSERT_NE(owned, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return waiting.load(); }));
  Packet* compiled = R_AllocPacket(16, 0);
  {
    Bytes q = QCode("QQ");
    std::memcpy(compiled, q.data(), q.size());
  }
  const struct {
    const char* name;
    std::function<void()> call;
  } calls[] = {
      {"CompileQuestion", [&] { EXPECT_EQ(CompileQuestion(owned, "a", 0), nullptr); }},
      {"Man_Question",
       [&] { EXPECT_EQ(Man_Question(owned, "a", nullptr, TQuestionArgs(), nullptr).Num, 0xFFFF); }},
      {"Man_ExplainQuestion",
       [&] { EXPECT_EQ(Man_ExplainQuestion(owned, compiled, TQuestionArgs()), ""); }},
      {"Send_Question", [&] { EXPECT_EQ(Send_Question(owned, "a").Num, 0xFFFF); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // Each call starts with an empty log, so the two counts below concern it alone: one line names
    // the call, and there is no second line of a failed wait.
    Log.Clear();
    c.call();
    EXPECT_EQ(Log.Count(std::string(c.name) + "/WaitEvent() failed"), 1);
    EXPECT_EQ(Log.Count("WaitEvent() failed"), 1);
  }
  EXPECT_TRUE(P.Requests.empty());
  __FreePacket(compiled);
  DestroyObject(owned);
  UnlockObject(owned);  // the thread's own reference, as the shutdown drops it
  // The fixture's M is the one object that may remain; waiting for this keeps the other manager
  // from running on into TearDown.
  ASSERT_TRUE(PumpUntil([&] { return ObjectCount() == 1; }));
}

// ---- Page walks -----------------------------------------------------------------------------

// A set of n entries (data file 40, record i, key "kNNNN") served page by page as the server
// does: a page starts at the first key not below the continuation key, with Index 0.
struct SetPeer {
  // Must stay in rising order, because Page searches it from the front for the first key not below
  // the continuation key.
  std::vector<int> Live;  // record numbers still in the set
  uint16_t PageSize = 32;
  int Pages = 0;
  // Runs once, after the first page is built, so a change it makes to Live shows from the second
  // request on.
  std::function<void(SetPeer&)> AfterFirstPage;
  bool Empty83 = false;
  bool NoProgress = false;
  bool Hostile = false;

  // The zero padding makes text order equal number order, "k0009" before "k0010", for records up
  // to 9999.
  static std::string Key(int i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%04d", i);
    return k;
  }
  // The continuation key is the zero-terminated text from offset 23 of the request; a shorter
  // request or an empty key starts at the first entry.
  Bytes Page(const Bytes& req) {
    ++Pages;
    std::string cont = req.size() > 23 ? std::string(reinterpret_cast<const char*>(&req[23])) : "";
    size_t start = 0;
    if (!cont.empty())
      while (start < Live.size() && Key(Live[start]) < cont) ++start;
    if (NoProgress && Pages > 1) start = std::min(start, Live.size() - 1) - 0;  // the same entry again
    size_t n = std::min<size_t>(PageSize, Live.size() - start);
    if (NoProgress && Pages > 1) n = 1;
    Bytes b(sizeof(PExpKeys) + 2 * n, 0);
    Put16(b, 0, saExpKeys);
    // The bottom mark is set when this page reaches the last entry: 5 entries with a page size of
    // 32 give 0 + 5 >= 5. With NoProgress it is never set, so the walk itself has to notice that
    // it stands still.
    bool end = start + n >= Live.size() && !NoProgress;
    Put16(b, 56, end ? IDX_BTM : 0);
    Put16(b, 58, uint16_t(n));
    Put16(b, 60, 0);
    for (size_t i = 0; i < n; ++i) {
      // Entries are appended behind the offset table, so the current body size is the offset of
      // the entry about to be added: its raw TKeyInPakli, then the key text with a zero.
      Put16(b, sizeof(PExpKeys) + 2 * i, uint16_t(b.size()));
      TKeyInPakli k{};
      k.keynr = 1;
      k.dref.RecId.Dfile = 40;
      k.dref.RecId.RecNo = uint32_t(Live[start + i]);
      k.dref.UniqNum = 1;
      const uint8_t* kb = reinterpret_cast<const uint8_t*>(&k);
      b.insert(b.end(), kb, kb + sizeof k);
      std::string key = Key(Live[start + i]);
      b.insert(b.end(), key.begin(), key.end());
      b.push_back(0);
    }
    // Points the first entry's offset 10 bytes beyond the end of the body.
    if (Hostile && n) Put16(b, sizeof(PExpKeys), uint16_t(b.size() + 10));
    if (Pages == 1 && AfterFirstPage) AfterFirstPage(*this);
    return b;
  }
};

class HitIterator : public PeerFixture {};

TEST_F(HitIterator, WalksAsATableOfSetsAndPages) {
  struct Case {
    const char* what;
    int size;
    // max is a position counted from the start of the set, skipped entries included: skip 3 with
    // max 10 hands over 4 to 10, seven entries. 0 means no limit.
    uint32_t skip, max;
    std::function<void(SetPeer&)> setup;
    std::vector<int> want;  // record numbers handed over, in order; empty: none
    // 1 when the walk reached the end of the set, also for an empty one; 0 when max stopped it or
    // a page request failed.
    int result;             // quiet thread
    bool fails;             // a failed page request (201 on a throwing thread)
  };
  // Both ends are included, and range(1, 0) is empty, which gives the rows of size 0 their empty
  // set.
  auto range = [](int a, int b) {
    std::vector<int> v;
    for (int i = a; i <= b; ++i) v.push_back(i);
    return v;
  };
  std::vector<Case> cases = {
      {"100 hits, skip 40", 100, 40, 0, nullptr, range(41, 100), 1, false},
      {"max 10, skip 3", 100, 3, 10, nullptr, range(4, 10), 0, false},
      {"smaller than a page", 5, 0, 0, nullptr, range(1, 5), 1, false},
      {"exactly two pages", 64, 0, 0, nullptr, range(1, 64), 1, false},
      {"max at a page edge", 100, 30, 32, nullptr, range(31, 32), 0, false},
      {"empty set (83)", 0, 0, 0, [](SetPeer& s) { s.Empty83 = true; }, {}, 1, false},
      {"empty page", 0, 0, 0, nullptr, {}, 1, false},
      {"continuation deleted between pages", 100, 0, 0,
       [](SetPeer& s) { s.AfterFirstPage = [](SetPeer& t) { t.Live.erase(t.Live.begin() + 31); }; }, range(1, 100), 1,
       false},
      {"a page without progress", 100, 0, 0, [](SetPeer& s) { s.NoProgress = true; }, range(1, 32), 0, true},
      {"offset past the page", 10, 0, 0, [](SetPeer& s) { s.Hostile = true; }, {}, 0, true},
  };
  for (bool throwing : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (throwing ? " (throwing)" : ""));
      // Built anew for each round, since a walk advances Pages and may delete from Live.
      SetPeer set;
      set.Live = range(1, c.size);
      if (c.setup) c.setup(set);
      P.Script = [&](const Bytes& req) {
        if (set.Empty83) return std::vector<Reply>{{Error(83)}};
        return std::vector<Reply>{{set.Page(req)}};
      };
      std::vector<int> got;
      std::vector<uint32_t> numbers;
      ThIterator it;
      it.Set = 3;
      it.Skip = c.skip;
      it.Max = c.max;
      SetThrowFlag(throwing);
      // No row expects -1, so a result that was never assigned cannot pass for a real one.
      int result = -1;
      unsigned thrown = 0;
      try {
        result = ForEachHit(M, [&](const THitEntry& e) {
          got.push_back(int(e.Dref.RecId.RecNo));
          numbers.push_back(e.Number);
        }, it);
      } catch (const varkona_exception& e) {
        thrown = e.Code();
      }
      SetThrowFlag(false);
      // Holds for failed walks too: entries handed over before the failure stay handed over, as
      // with records 1 to 32 of the page without progress.
      EXPECT_EQ(got, c.want);
      // Number is the 1-based place in the whole set, not in the page or after the skip: with skip
      // 40 the first entry is number 41.
      for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], c.skip + 1 + i);
      if (throwing && c.fails) {
        EXPECT_EQ(thrown, 201u);
      } else {
        EXPECT_EQ(thrown, 0u);
        EXPECT_EQ(result, c.result);
      }
    }
  }
}

// Walks over randomly damaged pages must end, whatever the bytes say. The thread is quiet, so a
// rejected page ends the walk without an exception.
TEST_F(HitIterator, FuzzPagesBounded) {
  const char* env = std::getenv("VK_FUZZ_SECONDS");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(env ? std::atoi(env) : 2);
  // The fixed seed repeats the same sequence of sets and damage in every run; only the number of
  // rounds depends on the time allowed.
  std::mt19937 rng(5);
  while (std::chrono::steady_clock::now() < end) {
    SetPeer set;
    for (int i = 1; i <= int(rng() % 80); ++i) set.Live.push_back(i);
    set.PageSize = uint16_t(1 + rng() % 40);
    P.Script = [&](const Bytes& req) {
      Bytes b = set.Page(req);
      // Up to three bytes are overwritten, and about one page in eight is cut to between 1 byte
      // and its full length. A page of one byte is replaced, because the code needs two; the code
      // is then restored so that the answer still counts as a page.
      for (int k = int(rng() % 4); k > 0; --k) b[rng() % b.size()] = uint8_t(rng());
      if (rng() % 8 == 0) b.resize(rng() % b.size() + 1);
      if (b.size() < 2) b = Body(saExpKeys);
      Put16(b, 0, saExpKeys);
      return std::vector<Reply>{{b}};
    };
    ThIterator it;
    it.Skip = rng() % 10;
    it.Max = rng() % 50;
    int handled = 0;
    ForEachHit(M, [&](const THitEntry& e) { handled += e.Key[0] ? 1 : 1; }, it);
    // A set here has at most 79 entries, so a walk that moves forward stays far below this limit;
    // reaching it means the walk is circling.
    ASSERT_LT(set.Pages, 1000);
  }
}

// ---- Host services --------------------------------------------------------------------------

class HostServices : public PeerFixture {};

TEST_F(HostServices, HunmarcTypes) {
  const int types[] = {48,  49,  57,  58,  61,  96,  97,  102, 103, 106, 107, 108, 109, 110, 116, 117,
                       119, 120, 122, 123, 125, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136};
  // The range goes below zero and above 255, so the predicate must also answer false for values
  // far outside the list.
  for (int t = -5; t <= 300; ++t)
    EXPECT_EQ(clhost::IS_HUNMARK(t), std::find(std::begin(types), std::end(types), t) != std::end(types)) << t;
}

TEST_F(HostServices, MessagesAbortAndLibraries) {
  std::string long_text(300, 'x');
  Log.Clear();
  clhost::MyPrintErrorF(0, 0, 0, "%s", long_text.c_str());
  clhost::HostPrintf("%d-%s", 7, "y");
  auto lines = Log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The 300-character message is cut to 255 characters, and the prefix is not counted in them.
  EXPECT_EQ(lines[0], "LINMOD: " + std::string(255, 'x'));  // the sink shows lines without their newline
  EXPECT_EQ(lines[1], "LINMOD: 7-y");
  clhost::AbortErrorMessage(113);  // quiet thread: logged, returns
  EXPECT_EQ(Log.Count("AbortErrorMessage: "), 1);
  SetThrowFlag(true);
  try {
    clhost::AbortErrorMessage(113);
    ADD_FAILURE() << "no exception";
  } catch (const varkona_exception& e) {
    EXPECT_EQ(e.Code(), 208u);
    EXPECT_EQ(e.SubCode(), 113);
  }
  SetThrowFlag(false);
  // a and b only lend two distinct addresses; the test never reads a library context through them.
  int a = 0, b = 0;
  TLibraryContext* pa = reinterpret_cast<TLibraryContext*>(&a);
  TLibraryContext* pb = reinterpret_cast<TLibraryContext*>(&b);
  clhost::SetProcessLibrary(pa);
  EXPECT_EQ(clhost::GetCurrentLibrary(), pa);
  // The thread's library takes precedence over the process's, and setting it to null uncovers the
  // process's again. Both end as null, so no address of a local variable is left behind.
  clhost::SetThreadLibrary(pb);
  EXPECT_EQ(clhost::GetCurrentLibrary(), pb);
  clhost::SetThreadLibrary(nullptr);
  EXPECT_EQ(clhost::GetCurrentLibrary(), pa);
  clhost::SetProcessLibrary(nullptr);
}

TEST_F(HostServices, FirstRecordOfAnIndex) {
  TDref d{};
  EXPECT_EQ(clhost::GetFirstRecDref(34, &d, 40), 201);  // no host object
  ClientContext().HostObject = M;
  // For this function "nothing found" is a failure as well: the same 201 as without a host object,
  // returned on a quiet thread and thrown on a throwing one.
  P.Script = [](const Bytes&) { return std::vector<Reply>{{Error(83)}}; };
  EXPECT_EQ(clhost::GetFirstRecDref(34, &d, 40), 201);
  // A reference into P.Requests, valid only until the next request is recorded, so it is read
  // before the second call below.
  const Bytes& req = P.Requests.back();
  EXPECT_EQ(Get16(req, 62), 34 + 0x8000);  // the index + 0x8000, an empty key
  EXPECT_EQ(req[64], 0);
  SetThrowFlag(true);
  try {
    clhost::GetFirstRecDref(34, &d, 40);
    ADD_FAILURE() << "no exception";
  } catch (const varkona_exception& e) {
    EXPECT_EQ(e.Code(), 201u);
  }
  SetThrowFlag(false);
  EXPECT_EQ(clhost::ReadLinkedRecord(nullptr, &d), 1);
  // The two are the quiet and the throwing call made with a host object; the first call, without
  // one, sent nothing either.
  EXPECT_EQ(P.Requests.size(), 2u);  // nothing sent for the missing handle
}

}  // namespace
