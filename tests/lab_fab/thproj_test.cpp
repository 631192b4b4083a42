// Projection of single records with the stand-ins of the search engine: an in-memory hit-set
// store, an index probe and an index search over a table of keys that can suspend and cancel.
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

#include "filtfix.h"
#include "pktreg.h"
#include "thproj.h"

using namespace filtfix;
using namespace minta;

namespace {

struct World {
  std::map<int, std::set<uint64_t>> sets;
  // Set numbers start at 1152 and grow by one per set. The continuation holds them as int16_t, so
  // one World has to stay below 32768.
  int next = 1152;
  // Index id -> key (6-byte reference or text) -> references found.
  std::map<int, std::map<std::string, std::vector<TDref>>> index;
  std::set<int> connected, text;
  std::map<uint64_t, std::string> mains;
  // suspendEvery n holds back each nth search and cancelAt n cancels the nth one; 0 switches
  // either off.
  int searches = 0, suspendEvery = 0, cancelAt = 0, suspended = 0;
  // References withheld by suspended searches. The pointers refer to a continuation on the stack
  // of Run, so an entry must not be used once Run has returned.
  std::vector<std::pair<TContOp*, std::vector<TDref>>> pending;
  std::vector<std::string> keysSeen;
  std::vector<int> modes;
  int adds = 0;
};
World* W = nullptr;

// Sub-records get a fresh reference each time they are extracted: the stand-in index keys them
// all as "SUB".
std::string RefKey(const TDref& d) {
  if (d.RecId.Dfile == DF_S_IMPR) return "SUB";
  return std::string(reinterpret_cast<const char*>(&d), 6);
}

int NewTh(uint16_t, int, uint16_t) {
  // The lookup alone creates the empty set. Without it AddDel would not find the number and would
  // return 0.
  W->sets[W->next];
  return W->next++;
}
int AddDel(int th, const TDref* d, const char*, int add, int* = nullptr) {
  auto it = W->sets.find(th);
  if (it == W->sets.end()) return 0;
  // Counts calls, not growth of the set: adding a reference twice leaves the set unchanged but
  // still raises this number, which is how the tests notice a repeated step.
  ++W->adds;
  if (add) it->second.insert(Key(*d));
  return 1;
}
// Tells whether an index holds a key without starting a search. A null key just asks whether the
// index exists and how it is keyed; text and connected indexes compare the string, the others the
// bytes of the reference.
bool Probe(int id, const char* key, const TDref* ref, int mode, unsigned, bool* conn, bool* txt) {
  auto it = W->index.find(id);
  if (it == W->index.end()) return false;
  *conn = W->connected.count(id) != 0;
  *txt = W->text.count(id) != 0;
  if (!key) return true;
  W->modes.push_back(mode);
  std::string k = *txt && !*conn ? std::string(key) : (*conn ? std::string(key) : RefKey(*ref));
  if (*conn) k = key;
  // Bit 64 asks for a prefix match, so the entries are walked instead of looked up.
  if (mode & 64) {
    for (auto& e : it->second)
      if (e.first.compare(0, k.size(), k) == 0) return true;
    return false;
  }
  return it->second.count(k) != 0;
}
// Takes the packet apart as the search engine would: the fixed header, the index number at offset
// 62 and the key from offset 64. It returns 2 for a cancelled search and 0 otherwise; a suspended
// search also returns 0 and is recognised by ActLev.
int Search(PPacket p) {
  ++W->searches;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  TFindKeyRec f;
  memcpy(&f, b, sizeof f);
  EXPECT_TRUE(f.Code == 780 || f.Code == 781);
  EXPECT_EQ(1, f.Num);
  EXPECT_EQ(1, f.NeedTh);
  EXPECT_EQ(0xFFFF, f.MaxNum);
  EXPECT_EQ(25, f.KeyNum);
  EXPECT_EQ(511, f.FormaList);
  EXPECT_EQ(4, f.LockReq);
  EXPECT_EQ(0xFF, f.Dfile[0]);
  auto* rp = static_cast<rpThProj*>(RegHandleGet(f.Ptr, rkRequest));
  auto* cont = static_cast<TContOp*>(RegHandleGet(f.Ptr2, rkContinuation));
  EXPECT_TRUE(rp && cont);
  if (!cont) return 0;
  EXPECT_EQ(cont->Orig, rp);
  EXPECT_EQ(nullptr, RegHandleGet(f.Ptr, rkContinuation));  // the kind is checked
  // Cancelling comes after the count and before the key is read, so a cancelled search raises
  // searches but leaves no trace in keysSeen.
  if (W->cancelAt && W->searches == W->cancelAt) return 2;
  uint16_t ifile;
  memcpy(&ifile, b + 62, 2);
  // Bit 15 is the prefix flag and not part of the number: 0x801B gives index 27.
  int id = ifile & 0x7FFF;
  std::string key;
  // Code 781 carries a reference whose main string is the key. Code 780 carries the reference
  // itself, or zero-terminated text when the index is a text index.
  if (f.Code == 781 || !W->text.count(id)) {
    TDref d;
    memcpy(&d, b + 64, 6);
    key = f.Code == 781 ? W->mains[Key(d)] : RefKey(d);
  } else {
    key = reinterpret_cast<const char*>(b + 64);
  }
  W->keysSeen.push_back(key);
  std::vector<TDref> found;
  for (auto& e : W->index[id]) {
    bool hit = (ifile & 0x8000) ? e.first.compare(0, key.size(), key) == 0 : e.first == key;
    if (hit) found.insert(found.end(), e.second.begin(), e.second.end());
  }
  auto finish = [](TContOp* c, const std::vector<TDref>& refs) {
    // -1 means that this level has no set yet. The first search makes one, even when it found
    // nothing, and later searches of the level add to it.
    if (c->ThSrt == -1) c->ThSrt = int16_t(NewTh(511, 0, 0));
    for (const TDref& d : refs) AddDel(c->ThSrt, &d, nullptr, 1);
  };
  if (W->suspendEvery && W->searches % W->suspendEvery == 0) {
    // Marks the continuation as waiting. The references go to pending and stay out of the set
    // until FinishPending delivers them.
    cont->ActLev = 1;
    ++W->suspended;
    W->pending.push_back({cont, found});
    return 0;
  }
  finish(cont, found);
  return 0;
}
// Plays the search engine finishing its work: it delivers the withheld references, then clears
// ActLev so that the record can be dispatched again. The list is emptied last, or the next call
// would deliver them twice.
void FinishPending() {
  for (auto& p : W->pending) {
    if (p.first->ThSrt == -1) p.first->ThSrt = int16_t(NewTh(511, 0, 0));
    for (const TDref& d : p.second) AddDel(p.first->ThSrt, &d, nullptr, 1);
    p.first->ActLev = 0;
  }
  W->pending.clear();
}

// Fixture with a small graph: both copies point to the book through field 89, and the book points
// to two persons through field 70. Some tests run SetUp again in mid-test to rebuild it after
// replacing world.
class Proj : public FilterTest {
 protected:
  World world;
  TDref book, p1, p2, copy1, copy2, lonely;
  void SetUp() override {
    FilterTest::SetUp();
    RegHandleReset();
    ProjResetForTests();
    W = &world;
    ProjReadRecHook = ReadHook;
    ProjNewThHook = NewTh;
    ProjThAddDelHook = AddDel;
    ProjServPackIdxHook = Search;
    ProjProbeHook = Probe;
    ProjMainStringHook = [](const TDref* d, std::string* out) {
      auto it = W->mains.find(Key(*d));
      if (it == W->mains.end()) return false;
      *out = it->second;
      return true;
    };
    Rec a(DF_SZEMELY, 1), b(DF_SZEMELY, 2);
    a.Put(&store);
    b.Put(&store);
    p1 = a.ref;
    p2 = b.ref;
    Rec r(DF_DOK, 1);
    ASSERT_EQ(1, ModDrefR(r.mr(), 70, 0, &p1));
    ASSERT_EQ(1, ModDrefR(r.mr(), 70, 1, &p2));
    book = r.ref;
    r.Put(&store);
    Rec c1(DF_PELDANY, 1), c2(DF_PELDANY, 2);
    ASSERT_EQ(1, ModDref(c1.mr(), 89, &book));
    ASSERT_EQ(1, ModDref(c2.mr(), 89, &book));
    copy1 = c1.ref;
    copy2 = c2.ref;
    c1.Put(&store);
    c2.Put(&store);
    Rec l(DF_DOK, 2);
    // A null reference fills field 70 of the second book, so the field is present but leads
    // nowhere.
    TDref nul = Ref(DF_SZEMELY, 0);
    MakeNullDref(&nul);
    ASSERT_EQ(1, ModDrefR(l.mr(), 70, 0, &nul));
    lonely = l.ref;
    l.Put(&store);
    // One index of each kind: 37 is keyed by reference, 57 is connected and keyed by the main
    // string of the book, 27 is keyed by text.
    world.index[37][RefKey(book)] = {copy1, copy2};
    world.index[57][Own("ABC")] = {copy1};
    world.connected.insert(57);
    world.mains[Key(book)] = Own("ABC");
    world.index[27][Own("ABC")] = {copy2};
    world.index[27][Own("ABD")] = {p1};
    world.text.insert(27);
  }
  void TearDown() override {
    ProjResetForTests();
    W = nullptr;
    // Checked before the reset, which would hide a handle that a test forgot to release.
    EXPECT_EQ(0u, RegHandleCount());
    RegHandleReset();
    FilterTest::TearDown();
  }
  // A request with no restrictions: one step, one projection, and -1 wherever a file or record
  // type could be given. Tests change just the parts they are about.
  static rpThProj Default() {
    rpThProj r;
    memset(&r, 0, sizeof r);
    r.Code = 13;
    r.ThNum = 0xFFFF;
    memset(&r.Dref, 0xFF, sizeof r.Dref);
    for (int i = 0; i < 8; ++i) r.ResDfiles[i] = -1;
    for (int i = 0; i < 4; ++i) r.ResRtypes[i] = -1;
    r.MaxStep = 1;
    r.ProjNum = 1;
    for (int i = 0; i < 16; ++i) {
      TProj& p = r.Proj[i];
      p.Dfile = -1;
      p.Rtype = -1;
      p.Ifile = 0;
      memset(p.Fld, 0, 8);
      memset(p.Fld, 0xFF, 4);
    }
    r.FormaList = 0x11FF;
    r.MaxNum = r.KeyNum = 0xFFFF;
    r.Lock = 4;
    return r;
  }
  // Builds a field step. Ifile stays 0 and unused places of Fld stay 0; the list may hold at most
  // the eight entries of Fld.
  static TProj Field(int16_t rt, std::initializer_list<uint8_t> f) {
    TProj p;
    memset(&p, 0, sizeof p);
    p.Dfile = -1;
    p.Rtype = rt;
    int i = 0;
    for (uint8_t x : f) p.Fld[i++] = x;
    return p;
  }
  static TProj Index(int16_t ifile) {
    TProj p;
    memset(&p, 0, sizeof p);
    p.Dfile = -1;
    p.Rtype = -1;
    p.Ifile = ifile;
    return p;
  }
  struct Out {
    std::set<uint64_t> result;
    int levels = 0, rc = 0;
  };
  // The hit-set service's loop over levels, with the stand-in store.
  Out Run(rpThProj rp, std::vector<std::pair<TDref, std::string>> src) {
    Out o;
    // One byte longer than the request, because the validator wants a zero byte at the end. The
    // continuation points into this buffer, so it has to live as long as cont.
    std::vector<uint8_t> body(sizeof rp + 1, 0);
    memcpy(body.data(), &rp, sizeof rp);
    EXPECT_EQ(0, ValidateThProj(body.data(), body.size()));
    TContOp cont;
    cont.ContCode = 17;
    ContOpBegin(&cont, reinterpret_cast<rpThProj*>(body.data()), 1);
    cont.ThNum = int16_t(NewTh(rp.FormaList, 0, 1));
    unsigned max = rp.MaxStep == 0 || rp.MaxStep > 4 ? 4 : rp.MaxStep;
    for (;;) {
      for (auto& s : src) {
        // Dispatches the same source until the result is not 0. A 0 means that a search was
        // suspended, so its result is delivered and the record is resumed.
        for (;;) {
          int r = _DrefProject(&cont, &s.first, s.second.empty() ? nullptr : &s.second);
          if (r == 2) {
            o.rc = 2;
            ContOpEnd(&cont);
            o.result = world.sets[cont.ThNum];
            return o;
          }
          if (r != 0) break;
          FinishPending();  // the search engine completes the search and dispatches again
        }
      }
      ++o.levels;
      // Stops at the step limit, or when the level collected no set and there is nothing to go on
      // from.
      if (unsigned(cont.Found) >= max || cont.ThSrt == -1) break;
      src.clear();
      for (uint64_t k : world.sets[cont.ThSrt]) {
        TDref d;
        // The first six bytes of a key in memory are the reference itself. The empty text means
        // that later levels pass no sort key.
        memcpy(&d, &k, 6);
        src.push_back({d, ""});
      }
      // Without this the next level would add to the old set and its sources would be projected
      // again.
      cont.ThSrt = -1;
      ++cont.Found;
    }
    ContOpEnd(&cont);
    o.result = world.sets[cont.ThNum];
    return o;
  }
  static std::set<uint64_t> S(std::initializer_list<TDref> l) {
    std::set<uint64_t> s;
    for (const TDref& d : l) s.insert(Key(d));
    return s;
  }
};

TEST_F(Proj, FieldSteps) {
  rpThProj rp = Default();
  rp.Proj[0] = Field(53, {70});
  EXPECT_EQ(S({p1, p2}), Run(rp, {{book, ""}}).result);
  rp.ProcStartDref = 1;
  EXPECT_EQ(S({book, p1, p2}), Run(rp, {{book, ""}}).result);
  // The file filter works on results: the persons are still reached but dropped, and the start
  // record remains.
  rp.ResDfiles[0] = DF_DOK;
  EXPECT_EQ(S({book}), Run(rp, {{book, ""}}).result);
  // Null references only: something was found, so the record is no end point.
  rpThProj nul = Default();
  nul.Proj[0] = Field(53, {70});
  nul.MaxStep = 2;
  EXPECT_EQ(S({}), Run(nul, {{lonely, ""}}).result);
  // A field step for another record type is skipped.
  rpThProj other = Default();
  other.Proj[0] = Field(54, {70});
  other.MaxStep = 2;
  EXPECT_EQ(S({}), Run(other, {{book, ""}}).result);
  // MaxStep 0 and 7 behave as 4: copy -> book -> persons, end points at level 2.
  for (uint16_t m : {uint16_t(0), uint16_t(7)}) {
    rpThProj c = Default();
    c.MaxStep = m;
    c.ProjNum = 2;
    // Each step fits one record type, so level 1 goes from the copy to the book and level 2 from
    // the book to the persons.
    c.Proj[0] = Field(54, {89});
    c.Proj[1] = Field(53, {70});
    Out o = Run(c, {{copy1, ""}});
    EXPECT_EQ(S({p1, p2}), o.result) << m;
  }
}

TEST_F(Proj, IndexSteps) {
  rpThProj rp = Default();
  rp.Proj[0] = Index(37);
  EXPECT_EQ(S({copy1, copy2}), Run(rp, {{book, ""}}).result);
  // Index 57 holds no reference keys, so copy1 is found just when the search is sent with code 781
  // and the main string is used.
  rp.Proj[0] = Index(57);
  EXPECT_EQ(S({copy1}), Run(rp, {{book, ""}}).result);
  // A text index from a sorted source key: the text between the marks.
  rp.Proj[0] = Index(27);
  std::string sorted = "\x1b" + Own("ABC") + "\x1d" + Own("xyz");
  EXPECT_EQ(S({copy2}), Run(rp, {{book, sorted}}).result);
  EXPECT_EQ(Own("ABC"), world.keysSeen.back());
  // Bit 15: a prefix search.
  rp.Proj[0] = Index(int16_t(0x8000 | 27));
  std::string prefix = "\x1b" + Own("AB") + "\x1d";
  EXPECT_EQ(S({copy2, p1}), Run(rp, {{book, prefix}}).result);
  EXPECT_EQ(1 | 64, world.modes.back());
  // An index that cannot be opened finds nothing (level 0 records are no candidates).
  rp.Proj[0] = Index(99);
  EXPECT_EQ(S({}), Run(rp, {{book, ""}}).result);
}

TEST_F(Proj, SuspendAndResume) {
  rpThProj rp = Default();
  rp.ProjNum = 3;
  rp.Proj[0] = Field(53, {70});
  rp.Proj[1] = Index(37);
  // Repeats step 0 on purpose. The result set stays the same, but adds would differ if a step ran
  // again after the suspension.
  rp.Proj[2] = Field(53, {70});
  Out plain = Run(rp, {{book, ""}});
  int addsPlain = world.adds;
  // Assigned in place, so W stays valid. SetUp must follow to fill the tables again.
  world = World();
  SetUp();
  world.suspendEvery = 1;
  Out sus = Run(rp, {{book, ""}});
  EXPECT_EQ(plain.result, sus.result);
  EXPECT_EQ(1, world.suspended);
  EXPECT_EQ(addsPlain, world.adds);  // the steps around the search ran once
  // Cancelled at the first search: ends at once.
  world = World();
  SetUp();
  world.cancelAt = 1;
  EXPECT_EQ(2, Run(rp, {{book, ""}}).rc);
}

TEST_F(Proj, HandlesAndValidation) {
  rpThProj rp = Default();
  std::vector<uint8_t> body(sizeof rp + 1, 0);
  memcpy(body.data(), &rp, sizeof rp);
  TContOp cont;
  ContOpBegin(&cont, reinterpret_cast<rpThProj*>(body.data()), 1);
  uint32_t h = cont.SelfHandle;
  EXPECT_EQ(&cont, RegHandleGet(h, rkContinuation));
  EXPECT_EQ(nullptr, RegHandleGet(h, rkRequest));
  ContOpEnd(&cont);
  EXPECT_EQ(nullptr, RegHandleGet(h, rkContinuation));
  EXPECT_EQ(nullptr, RegHandleGet(0, rkContinuation));
  // A reused slot does not revive the stale handle.
  int x;
  uint32_t h2 = RegHandleNew(rkContinuation, &x);
  EXPECT_NE(h, h2);
  EXPECT_EQ(nullptr, RegHandleGet(h, rkContinuation));
  RegHandleRelease(h2);
  // Bodies.
  EXPECT_EQ(0, ValidateThProj(body.data(), body.size()));
  EXPECT_EQ(-133, ValidateThProj(body.data(), 338));
  body.back() = 'x';
  EXPECT_EQ(-133, ValidateThProj(body.data(), body.size()));
  // Restored so that the next body fails for its step count alone: 17 steps against the 16 places
  // in Proj.
  body.back() = 0;
  rp.ProjNum = 17;
  memcpy(body.data(), &rp, sizeof rp);
  EXPECT_EQ(-133, ValidateThProj(body.data(), body.size()));
}

}  // namespace

namespace {

// Searches started inside sub-records: a suspension there resumes the record at the same field
// step, skips the searches already handed over, and ends with the result of an undisturbed run.
TEST_F(Proj, SuspendInsideSubRecord) {
  Rec r(DF_DOK, 3);
  for (unsigned i = 0; i < 2; ++i) {
    CAutoMr s;
    ASSERT_EQ(1, NewMemRec(&s.Mr, DF_S_IMPR));
    ASSERT_EQ(1, ModCstr(&s.Mr, 48, Own(i ? "Szeged" : "Pécs").c_str()));
    ASSERT_EQ(1, ModSubR(r.mr(), 57, i, &s.Mr));
  }
  ASSERT_EQ(1, ModDrefR(r.mr(), 70, 0, &p1));
  r.Put(&store);
  // The number 0 does not matter here, since RefKey turns any sub-record reference into "SUB".
  TDref subref = Ref(DF_S_IMPR, 0);
  rpThProj rp = Default();
  rp.ProjNum = 2;
  rp.Proj[0] = Field(53, {57, 70});
  rp.Proj[1] = Index(37);
  auto fresh = [&] {
    world = World();
    world.index[37][RefKey(book)] = {copy1, copy2};
    world.index[37][RefKey(subref)] = {copy1};
  };
  fresh();
  Out plain = Run(rp, {{r.ref, ""}});
  EXPECT_EQ(S({copy1, p1}), plain.result);
  int addsPlain = world.adds, searchesPlain = world.searches;
  // One search per sub-record. The record itself has no entry in index 37.
  EXPECT_EQ(2, searchesPlain);
  fresh();
  world.suspendEvery = 1;
  Out sus = Run(rp, {{r.ref, ""}});
  EXPECT_EQ(plain.result, sus.result);
  EXPECT_EQ(2, world.suspended);
  EXPECT_EQ(searchesPlain, world.searches);  // no search runs twice
  EXPECT_EQ(addsPlain, world.adds);
}

}  // namespace

namespace {

// Bounded fuzz of projection requests: random and mutated bodies through the validator, then
// the projection of a few records with searches that suspend and cancel at random.
TEST_F(Proj, FuzzBodies) {
  std::mt19937 g(777);
  const char* e = getenv("FILTER_FUZZ_SECONDS");
  double secs = e ? atof(e) : 1.0;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  const uint8_t flds[] = {0, 4, 48, 57, 70, 87, 89, 255};
  const int16_t ifiles[] = {0, 37, 57, 27, 99, int16_t(0x8000 | 27), -1, 0x7FFF};
  long runs = 0;
  // At least 100 bodies are tried, even when the time limit is zero.
  while (std::chrono::steady_clock::now() < end || runs < 100) {
    rpThProj rp = Default();
    rp.MaxStep = uint16_t(g() % 8);
    rp.ProjNum = uint16_t(g() % 19);
    rp.ProcStartDref = int16_t(g() % 2);
    rp.ProcAllDref = int16_t(g() % 2);
    if (g() % 3 == 0) rp.ResDfiles[0] = int16_t(g() % 80);
    for (int i = 0; i < 16; ++i) {
      TProj p;
      p.Dfile = int16_t(g() % 3 ? -1 : 48 + g() % 20);
      p.Rtype = int16_t(g() % 3 ? 53 + g() % 2 : g());
      p.Ifile = g() % 2 ? 0 : ifiles[g() % 8];
      for (auto& f : p.Fld) f = flds[g() % 8];
      rp.Proj[i] = p;
    }
    // One to eight zero bytes follow the request; then up to two random bytes are overwritten, and
    // one body in four is cut short.
    std::vector<uint8_t> body(sizeof rp + 1 + g() % 8, 0);
    memcpy(body.data(), &rp, sizeof rp);
    for (unsigned k = g() % 3; k; --k) body[g() % body.size()] = uint8_t(g());
    if (g() % 4 == 0) body.resize(g() % body.size());
    if (ValidateThProj(body.data(), body.size()) != 0) {
      ++runs;
      continue;
    }
    world = World();
    world.index[37][RefKey(book)] = {copy1, copy2};
    world.index[27][Own("ABC")] = {copy2};
    world.text.insert(27);
    world.suspendEvery = int(g() % 3);
    world.cancelAt = int(g() % 5);
    // Takes the mutated fields back, so Run projects what the validator accepted and not the
    // request as first generated.
    memcpy(&rp, body.data(), sizeof rp);
    // The second source has an opening mark but no closing one, and the third has just a null
    // reference.
    Out o = Run(rp, {{book, ""}, {copy1, "\x1b" + Own("ABC")}, {lonely, ""}});
    EXPECT_TRUE(o.rc == 0 || o.rc == 2);
    ++runs;
  }
}

}  // namespace
