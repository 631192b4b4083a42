// The core session over a recording send seam: the request bodies of the session byte for byte,
// and a table of answer sequences (module chunks, legacy parts, login answers, server errors,
// unexpected ids, keep-alive, stop) with the exit code and what goes out after the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clcatalog.h"
#include "clfixture.h"
#include "cllog.h"
#include "clnetwork.h"
#include "clrequest.h"
#include "clsession.h"
#include "legacywriter.h"
#include "pe32writer.h"
#include "sample_desc.h"
#include "srvpck.h"
#include "vkexcept.h"
#include "wdbdesc.h"

namespace {

// One captured outgoing message. Body is a copy, because Record frees the packet before it
// returns; Id is the number handed back to the sender, which a test puts on its answer so that the
// session can match the two.
struct Sent {
  std::vector<uint8_t> Body;
  uint16_t Flags, Id;
  bool Reply;
};
std::vector<Sent>* g_sent = nullptr;
uint16_t g_next_id = 2;

// Stands in for the network send and takes over the packet: it copies h->length bytes starting at
// the body pointer, frees the packet and returns the new id. It writes through g_sent without a
// check, so g_sent has to be set as long as this hook is installed.
uint16_t Record(Packet* p, uint16_t flags, uint16_t, bool reply, uint16_t) {
  PNHEADER h = GetPacketMem(p);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  uint16_t id = g_next_id;
  // Ids go up in steps of 2. After 0xFFFE the 16-bit sum wraps to 0, so the count starts again at
  // 2.
  g_next_id = uint16_t(g_next_id + 2) ? uint16_t(g_next_id + 2) : 2;  // a packet id is never 0
  g_sent->push_back(Sent{std::vector<uint8_t>(b, b + h->length), flags, id, reply});
  __FreePacket(p);
  return id;
}

// Reads the request code low byte first: the bytes 02 01 give 0x0102. The body must hold at least
// two bytes.
uint16_t CodeOf(const std::vector<uint8_t>& b) { return uint16_t(b[0] | b[1] << 8); }

std::vector<int>* g_exits = nullptr;
// Notes the exit code carried in Param1 of cmExit. The cast goes through intptr_t so that negative
// codes such as -1 come back as they were posted.
int PreHook(TClientObject*, _tevent_* ev) {
  if (ev->Command == cmExit && g_exits) g_exits->push_back(int(intptr_t(ev->Param1)));
  return 0;
}

const std::vector<uint8_t>& Pe32Bytes() {
  // Built on the first call and kept for the whole run, so callers may hold the reference and
  // slice the bytes into chunks.
  static const std::vector<uint8_t> bytes = WritePe32Module(*MakeSampleDescription()).file;
  return bytes;
}

// Both helpers overwrite bytes in place and do not grow the vector, so the caller sizes it first.
// memcpy allows odd offsets.
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(&v[at], &x, 2); }
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }

// A feature list answer with the given items (identifier, data bytes).
std::vector<uint8_t> FeatureList(std::vector<std::pair<uint32_t, std::vector<uint8_t>>> items) {
  // Fixed part of 14 bytes: the code at 0, the value 2 at 6 and the item count at 10. With no
  // items the answer is 18 bytes, these 14 and the 4 zero bytes at the end.
  std::vector<uint8_t> b(14, 0);
  Put16(b, 0, saFeatureOp);
  Put16(b, 6, 2);
  Put16(b, 10, uint16_t(items.size()));
  for (auto& it : items) {
    size_t at = b.size();
    b.resize(at + 8 + it.second.size(), 0);
    // An item's length counts its own 8-byte head: 3 data bytes give 11. The identifier sits at
    // offset 4 of the item and the data at offset 8.
    Put16(b, at, uint16_t(8 + it.second.size()));
    Put32(b, at + 4, it.first);
    std::memcpy(&b[at + 8], it.second.data(), it.second.size());
  }
  b.resize(b.size() + 4, 0);
  return b;
}

// The code goes to byte 4 and the text to byte 12, together with its ending zero. An empty text
// therefore gives 13 bytes, and "Login hiba." gives 24.
std::vector<uint8_t> ErrorAnswer(int16_t code, const char* text = "") {
  std::vector<uint8_t> b(12, 0);
  Put16(b, 0, 0x8FF0);
  Put16(b, 4, uint16_t(code));
  b.insert(b.end(), text, text + std::strlen(text) + 1);
  return b;
}

// Builds one module chunk whose header states size, whatever the packet really carries. A nonzero
// extra makes the two disagree: size 4000 with extra -100 gives fewer data bytes than the header
// claims.
std::vector<uint8_t> Chunk(const std::vector<uint8_t>& module, uint16_t num, uint16_t sum_num, size_t from,
                           size_t size, uint32_t sum_size, int extra = 0) {
  apWinModule h{};
  h.Code = saWinModule;
  h.Num = num;
  h.SumNum = sum_num;
  h.Size = uint16_t(size);
  h.SumSize = sum_size;
  std::vector<uint8_t> b(sizeof h);
  std::memcpy(b.data(), &h, sizeof h);
  // Positions past the end of the module are filled with zeros, so from and size may reach beyond
  // it without reading outside the vector.
  for (size_t i = 0; i < size + size_t(extra) && i < size + 64; ++i)
    b.push_back(from + i < module.size() ? module[from + i] : 0);
  if (extra < 0) b.resize(b.size() + size_t(extra));
  return b;
}

// A legacy module as its two answers (body, table).
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> LegacyAnswers(const TLegacyModule& m) {
  const std::vector<uint8_t>& f = m.file;
  uint16_t items, stored;
  // The written file holds the number of table entries at byte 32, the stored body length at byte
  // 36 and the table itself from byte 38, two bytes an entry.
  std::memcpy(&items, &f[32], 2);
  std::memcpy(&stored, &f[36], 2);
  std::vector<uint8_t> body(4), table(4);
  // Both answers have the same shape: a 16-bit code, a 16-bit length, then the data. Three table
  // entries give a length of 6 and an answer of 10 bytes.
  Put16(body, 0, saModBody);
  Put16(body, 2, stored);
  body.insert(body.end(), f.begin() + long(m.bodyPos), f.begin() + long(m.bodyPos) + stored);
  Put16(table, 0, saModTable);
  Put16(table, 2, uint16_t(items * 2));
  table.insert(table.end(), f.begin() + 38, f.begin() + 38 + items * 2);
  return {body, table};
}

// Drives a core object on the test's own thread: Post and Answer queue a message and pump until it
// is handled, and the effects are read from Out and Exits. The helpers are public because the case
// tables call them through a CoreSession pointer, which protected access would not allow.
class CoreSession : public ClientRuntime {
 public:
  void SetUp() override {
    ClientRuntime::SetUp();
    SessionUp();
  }
  void TearDown() override {
    SessionDown();
    ClientRuntime::TearDown();
  }
  // A fresh context and core object on the running runtime, cmInit handled.
  void SessionUp() {
    ResetClientContext();
    FreeDBDESCQVM();
    Out.clear();
    Exits.clear();
    // The recorders are set before the hook goes in and before cmInit is posted, since Record and
    // PreHook write through these pointers.
    g_sent = &Out;
    g_exits = &Exits;
    g_next_id = 2;
    SetNetworkSendHook(Record);
    TClientContext& ctx = ClientContext();
    ctx.UserName = "anna";
    ctx.Password = "Jelsz\xc3\xb3-42";  // UTF-8
    ctx.Flags = 0x800000;                // no worker thread here
    ctx.MessagePreHook = reinterpret_cast<void*>(PreHook);
    Core = CreateObject(0, nullptr, CoreObjectHandler, nullptr, sizeof(TClientObject), otObj);
    ASSERT_NE(Core, nullptr);
    ctx.CoreObject = Core;
    SetCoreObject(Core);
    ASSERT_EQ(PostMessage(Core, cmInit, reinterpret_cast<uintptr_t>(&ctx), 0, 0, 0, 0), 1);
    PumpPending();
    ASSERT_NE(CoreSessionOf(Core), nullptr);
  }
  // Undoes SessionUp in dependency order: the session goes before its core object, and the send
  // hook is removed before g_sent is cleared, because Record does not check that pointer.
  void SessionDown() {
    TClientContext& ctx = ClientContext();
    int quit = 0;
    PumpUntil([] { return false; }, 0, &quit);  // a pending quit message goes
    FreeCoreSession(Core);
    if (ctx.ServerAddress != NO_ADDRESS) CheckOutServer(Core, ctx.ServerAddress);
    ClearTimers();
    DestroyObject(Core);
    // Handles what the teardown may still have queued while the hook and the recorders are in
    // place.
    PumpPending();
    SetCoreObject(nullptr);
    SetNetworkSendHook(nullptr);
    g_sent = nullptr;
    g_exits = nullptr;
    FreeDBDESCQVM();
    ResetClientContext();
  }

 public:
  // The id of the last request sent with this code (0 when none).
  uint16_t IdOf(uint16_t code) {
    // Searches from the newest message back, so a repeated request yields its latest id. The test
    // i-- > 0 lets the unsigned index stop cleanly after 0 and also copes with an empty list.
    for (size_t i = Out.size(); i-- > 0;)
      if (CodeOf(Out[i].Body) == code) return Out[i].Id;
    return 0;
  }
  // The pointer leads into Out, and a further send can move the vector's storage. Use it before
  // the next Post or Answer, or fetch it again.
  const Sent* Last(uint16_t code) {
    for (size_t i = Out.size(); i-- > 0;)
      if (CodeOf(Out[i].Body) == code) return &Out[i];
    return nullptr;
  }
  void Post(uint32_t command, uintptr_t p1 = 0, uintptr_t p2 = 0, uintptr_t p3 = 0) {
    ASSERT_EQ(PostMessage(Core, command, p1, p2, p3, 0, 0), 1);
    PumpPending();
  }
  void Answer(uint16_t id, const std::vector<uint8_t>& body, uint32_t command = cmServiced) {
    // The packet gets a copy of the body and the id of the request it answers, then travels as a
    // pointer in the message. It is not freed here after a successful post.
    Packet* p = R_AllocPacket(body.size(), ClientContext().ServerAddress);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, body.data(), body.size());
    GetPacketMem(p)->packetid = id;
    ASSERT_EQ(PostMessage(Core, command, CodeOf(body), body.size() + 16, id, reinterpret_cast<uintptr_t>(p), 0), 1);
    PumpPending();
  }
  void AnswerCode(uint16_t id, uint16_t code) {
    std::vector<uint8_t> b(16, 0);
    Put16(b, 0, code);
    Answer(id, b);
  }
  // Connected, registered, features listed without compression: the module request is out.
  void ToModule(std::vector<uint8_t> features = FeatureList({})) {
    // Every answer brings out the next request: status 2 leads to 0x0102, its answer to 0x011B,
    // and the feature list to 0x0101. A failed ASSERT leaves just this helper, and the calling
    // test goes on.
    Post(cmNetworkStatus, 2);
    ASSERT_NE(IdOf(0x0102), 0);
    AnswerCode(IdOf(0x0102), saSetProgramObj);
    ASSERT_NE(IdOf(0x011B), 0);
    Answer(IdOf(0x011B), features);
  }
  void SendModule(size_t chunk = 4000) {
    const std::vector<uint8_t>& m = Pe32Bytes();
    // Rounds up so that a partial last chunk counts: 10000 bytes in chunks of 4000 make 3, the
    // last one holding 2000.
    uint16_t n = uint16_t((m.size() + chunk - 1) / chunk);
    // The id is read once, because all chunks answer the same module request.
    uint16_t id = IdOf(0x0101);
    for (uint16_t i = 0; i < n; ++i) {
      size_t from = size_t(i) * chunk;
      Answer(id, Chunk(m, i, n, from, std::min(chunk, m.size() - from), uint32_t(m.size())));
    }
  }
  // From the module request on: the module, the login and its answer.
  void ToLoggedIn() {
    SendModule();
    ASSERT_NE(IdOf(0x0104), 0);
    std::vector<uint8_t> ok(12, 0);
    Put16(ok, 0, saOk);
    ok[6] = 7;  // record 7 of data file 44, UniqNum 1
    ok[9] = 44;
    ok[10] = 1;
    Answer(IdOf(0x0104), ok);
  }
  // Pumps until cmExit ran (or a short bound passed).
  void Finish() {
    int quit = 0;
    // Running out of time is no failure here; the caller sees it as an empty Exits. The pump that
    // follows handles messages still queued after cmExit.
    PumpUntil([&] { return !Exits.empty(); }, 2000, &quit);
    PumpPending();
  }
  // The codes sent from index on.
  std::vector<uint16_t> CodesFrom(size_t index) {
    std::vector<uint16_t> v;
    for (size_t i = index; i < Out.size(); ++i) v.push_back(CodeOf(Out[i].Body));
    return v;
  }
  TClientObject* Core = nullptr;
  std::vector<Sent> Out;
  std::vector<int> Exits;
};

TEST_F(CoreSession, SessionRequestsByteForByte) {
  ToModule();
  const Sent* reg = Last(0x0102);
  ASSERT_NE(reg, nullptr);
  ASSERT_EQ(reg->Body.size(), 22u);
  rpSetProgObj r;
  std::memcpy(&r, reg->Body.data(), sizeof r);
  EXPECT_EQ(r.QvVer, CLIENT_QVVER);
  EXPECT_EQ(r.SerNum, 0);
  EXPECT_EQ(r.WinClient, 0x1111);
  EXPECT_EQ(reg->Flags, 0x1E12);
  EXPECT_TRUE(reg->Reply);
  const Sent* feat = Last(0x011B);
  ASSERT_NE(feat, nullptr);
  EXPECT_EQ(feat->Body.size(), 16u);
  EXPECT_EQ(feat->Body[6], 2);  // Request 2 at byte 6
  const Sent* mod = Last(0x0101);
  ASSERT_NE(mod, nullptr);
  ASSERT_EQ(mod->Body.size(), 20u);
  // The module name starts at byte 2 and is read up to its zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mod->Body[2])), "dbdescs");
  EXPECT_EQ(mod->Flags, 0x1E12);
  // No login and no record request before the description is loaded.
  EXPECT_EQ(CodesFrom(0), (std::vector<uint16_t>{0x0102, 0x011B, 0x0101}));
  SendModule();
  ASSERT_NE(DbaseInfo, nullptr);
  const Sent* login = Last(0x0104);
  ASSERT_NE(login, nullptr);
  const std::string pw = ClientContext().Password;
  const std::vector<uint8_t>& b = login->Body;
  // 40 fixed bytes, 4 for the account, 1 for the password's length, then the password. So the
  // account is at 40 to 43, the length at 44 and the password from 45; pw.size() counts bytes, not
  // letters.
  ASSERT_EQ(b.size(), 40u + 4 + 1 + pw.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[8])), "anna");
  EXPECT_EQ(b[37], 0);
  EXPECT_EQ(b[38], 0);      // UserNum
  EXPECT_EQ(b[39], 4);      // AcctLen
  EXPECT_EQ(std::string(b.begin() + 40, b.begin() + 44), "anna");
  EXPECT_EQ(b[44], pw.size());
  EXPECT_EQ(std::string(b.begin() + 45, b.end()), pw);
  TDref d;
  std::memcpy(&d, &b[2], 6);
  EXPECT_TRUE(IsNullDref(&d));
  EXPECT_EQ(login->Flags, 0x1E12);
  // The log holds neither the password nor its hex form.
  std::string hex;
  // The loop variable is unsigned so that a byte like 0xc3 prints as "c3"; a negative char would
  // be widened and print as "ffffffc3", and the search would miss the real hex form.
  for (unsigned char c : pw) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", c);
    hex += h;
  }
  for (const std::string& line : Log.Lines()) {
    EXPECT_EQ(line.find(pw), std::string::npos) << line;
    EXPECT_EQ(line.find(hex), std::string::npos) << line;
  }
}

TEST_F(CoreSession, SessionNameAndLoginLimits) {
  // Flag 0x100 appends ">" and the number, and a prefix is put in front with another ">". The
  // limit applies to the finished name: 27 letters plus ">10" are 30 bytes and are refused, while
  // 29 bytes still pass.
  struct Case {
    const char* what;
    std::string user, prefix, password;
    uint32_t flags, number;
    std::string name;  // empty: refused locally with exit 6
  } cases[] = {
      {"plain", "anna", "", "pw", 0, 0, "anna"},
      {"numbered", "anna", "", "pw", 0x100, 3, "anna>3"},
      {"prefix", "anna", "gw", "pw", 0, 0, "gw>anna"},
      {"prefix and number", "anna", "gw", "pw", 0x100, 12, "gw>anna>12"},
      {"29 bytes", std::string(29, 'a'), "", "pw", 0, 0, std::string(29, 'a')},
      {"30 bytes", std::string(30, 'a'), "", "pw", 0, 0, ""},
      {"number makes it long", std::string(27, 'a'), "", "pw", 0x100, 10, ""},
      {"empty password", "anna", "", "", 0, 0, ""},
      {"password of 128", "anna", "", std::string(128, 'p'), 0, 0, "anna"},
      {"password of 129", "anna", "", std::string(129, 'p'), 0, 0, ""},
      {"empty account", "", "", "pw", 0, 0, ""},
  };
  for (auto& c : cases) {
    TClientContext t;
    t.UserName = c.user;
    t.LoginPrefix = c.prefix;
    t.Flags = c.flags;
    t.UserNumber = c.number;
    std::string name = BuildSessionName(t);
    bool sendable = !name.empty() && !c.user.empty() && !c.password.empty() && c.password.size() <= 128;
    EXPECT_EQ(sendable ? name : std::string(), c.name) << c.what;
    Out.clear();
    // When no name could be built, 30 letters are passed instead, so SendLogin has to apply the
    // length limit itself. A refusal shows as id 0 with nothing recorded.
    uint16_t id = SendLogin(0x81, nullptr, name.empty() ? std::string(30, 'x') : name, c.number, c.user, c.password);
    EXPECT_EQ(id != 0, sendable) << c.what;
    EXPECT_EQ(Out.size(), sendable ? 1u : 0u) << c.what;
  }
  // In the session: an impossible login ends with 6 and nothing but the unregistration follows.
  ClientContext().Password.clear();
  ToModule();
  size_t mark = Out.size();
  SendModule();
  Finish();
  ASSERT_EQ(Exits, std::vector<int>{6});
  EXPECT_EQ(CodesFrom(mark), std::vector<uint16_t>{0x0103});
}

// One answer sequence after the module request: the exit code (none: the session goes on) and
// the requests sent after the sequence began.
TEST_F(CoreSession, AnswerSequences) {
  const std::vector<uint8_t>& m = Pe32Bytes();
  const uint32_t sz = uint32_t(m.size());
  auto desc = MakeSampleDescription();
  // An empty exits list means the session must survive the sequence. In the expected codes, 0x0105
  // stands before 0x0103 in the rows that end after an accepted login; a session that ends earlier
  // sends 0x0103 alone.
  struct Case {
    const char* what;
    std::function<void(CoreSession*)> run;
    std::vector<int> exits;
    std::vector<uint16_t> after;  // codes sent from the module answers on
    const char* log;              // a log text that must appear
    const char* module = nullptr;  // the module name asked for (default dbdescs)
  } cases[] = {
      {"chunks in order, login, stop",
       [](CoreSession* t) {
         t->ToLoggedIn();
         t->Post(cmDelayedBreak, 0);
       },
       {0}, {0x0104, 0x0105, 0x0103}, nullptr},
      {"chunk out of order",
       [&](CoreSession* t) {
         // Chunk 2 arrives where chunk 1 is due, so the count kept by the session and the chunk's
         // Num differ.
         uint16_t id = t->IdOf(0x0101);
         t->Answer(id, Chunk(m, 0, 3, 0, 4000, sz));
         t->Answer(id, Chunk(m, 2, 3, 8000, 4000, sz));
       },
       {9}, {0x0103}, "DbDescWaiting != ap->Num"},
      {"short chunk: Size past the packet",
       [&](CoreSession* t) { t->Answer(t->IdOf(0x0101), Chunk(m, 0, 2, 0, 4000, sz, -100)); },
       {9}, {0x0103}, "bad module data"},
      {"SumSize changes",
       [&](CoreSession* t) {
         uint16_t id = t->IdOf(0x0101);
         t->Answer(id, Chunk(m, 0, 2, 0, 4000, sz));
         t->Answer(id, Chunk(m, 1, 2, 4000, sz - 4000, sz + 1));
       },
       {9}, {0x0103}, "bad module data"},
      {"last chunk short",
       [&](CoreSession* t) {
         // The second chunk is consistent in itself but carries sz - 4001 bytes, so the total
         // comes to sz - 1 and misses SumSize by one.
         uint16_t id = t->IdOf(0x0101);
         t->Answer(id, Chunk(m, 0, 2, 0, 4000, sz));
         t->Answer(id, Chunk(m, 1, 2, 4000, sz - 4001, sz));
       },
       {9}, {0x0103}, "bad module data"},
      {"module that does not load",
       [&](CoreSession* t) {
         // The transfer itself is complete, one chunk of 5000 out of 5000 bytes, so the failure
         // has to come from loading the module.
         std::vector<uint8_t> junk(5000, 0x4D);
         t->Answer(t->IdOf(0x0101), Chunk(junk, 0, 1, 0, 5000, 5000));
       },
       {9}, {0x0103}, "cannot load dbaseinfo"},
      {"legacy pair",
       [&](CoreSession* t) {
         auto a = LegacyAnswers(WriteLegacyModule(*desc));
         uint16_t id = t->IdOf(0x0101);
         // The table is sent before the body here; other rows send the body first, and both orders
         // must load.
         t->Answer(id, a.second);
         t->Answer(id, a.first);
         EXPECT_NE(DbaseInfo, nullptr);
       },
       {}, {0x0104}, nullptr, "dbdescw"},
      {"legacy parts of dbdescs, then dbdesca",
       [&](CoreSession* t) {
         auto a = LegacyAnswers(WriteLegacyModule(*desc));
         t->Answer(t->IdOf(0x0101), a.first);
         t->Answer(t->IdOf(0x0101), a.second);
         // Legacy parts in answer to dbdescs make the session ask again under another name. That
         // request has a new id, which is why IdOf is called anew for the answers below.
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(&t->Last(0x0101)->Body[2])), "dbdesca");
         t->Answer(t->IdOf(0x0101), a.first);
         t->Answer(t->IdOf(0x0101), a.second);
       },
       {}, {0x0101, 0x0104}, nullptr},
      {"legacy pair lacking its table",
       [&](CoreSession* t) {
         auto a = LegacyAnswers(WriteLegacyModule(*desc));
         uint16_t id = t->IdOf(0x0101);
         // The body comes twice and the table not at all; a second part of the same kind must not
         // count as the missing one.
         t->Answer(id, a.first);
         t->Answer(id, a.first);
       },
       {9}, {0x0103}, "bad module data", "dbdescw"},
      {"legacy table entry past the body",
       [&](CoreSession* t) {
         auto a = LegacyAnswers(WriteLegacyModule(*desc));
         // Offset 4 is the first table entry, right after the code and length. 0xFFF0 points far
         // beyond the stored body.
         Put16(a.second, 4, 0xFFF0);
         uint16_t id = t->IdOf(0x0101);
         t->Answer(id, a.first);
         t->Answer(id, a.second);
       },
       {9}, {0x0103}, "bad module data", "dbdescw"},
      {"login refused",
       [&](CoreSession* t) {
         t->SendModule();
         t->Answer(t->IdOf(0x0104), ErrorAnswer(133, "Login hiba."));
       },
       {6}, {0x0104, 0x0103}, nullptr},
      {"server stops soon (205, 206): warnings only",
       [&](CoreSession* t) {
         // Id 0 belongs to no request, since Record does not hand it out; these errors come from
         // the server unasked.
         t->Answer(0, ErrorAnswer(205));
         t->Answer(0, ErrorAnswer(206));
       },
       {}, {}, "QV szerver: "},
      {"fatal server error 211",
       [&](CoreSession* t) { t->Answer(t->IdOf(0x0101), ErrorAnswer(211)); },
       {14}, {0x0103}, "QV szerver hibát jelzett"},
      {"server gone (207): network exception",
       [&](CoreSession* t) { t->Answer(t->IdOf(0x0101), ErrorAnswer(207)); },
       {-1}, {0x0103}, nullptr},
      {"session lost (210): network exception",
       [&](CoreSession* t) { t->Answer(0x7000, ErrorAnswer(210)); },
       {-1}, {0x0103}, nullptr},
      {"another server started (218)",
       [&](CoreSession* t) { t->Answer(0, ErrorAnswer(218, "uj")); },
       {64}, {0x0103}, "Másik szerver indult"},
      {"unexpected id",
       [&](CoreSession* t) { t->AnswerCode(0x7000, 0x8200); },
       {-1}, {0x0103}, "Nem várt pakli"},
      {"saOk and saSendMessage of unknown ids are dropped",
       [&](CoreSession* t) {
         // Both ids are unknown to the session. Unlike code 0x8200 in the row above, which ends it
         // with -1, these two codes leave it running.
         t->AnswerCode(0x7000, saOk);
         t->AnswerCode(0x7002, saSendMessage);
       },
       {}, {}, nullptr},
      {"error answer with its text not ended",
       [&](CoreSession* t) {
         std::vector<uint8_t> e = ErrorAnswer(205, "abcdefgh");
         // Overwrites the ending zero, so a search for the end of the text would run out of the
         // packet.
         e.back() = 'x';
         t->Answer(t->IdOf(0x0101), e);
       },
       {-3}, {0x0103}, nullptr},
      {"keep-alive answered",
       [&](CoreSession* t) {
         t->ToLoggedIn();
         t->Post(cmProgAlive);
         t->AnswerCode(t->IdOf(0x0107), saOk);
       },
       {}, {0x0104, 0x0107}, nullptr},
      {"keep-alive not saOk",
       [&](CoreSession* t) {
         t->ToLoggedIn();
         t->Post(cmProgAlive);
         t->AnswerCode(t->IdOf(0x0107), saRecStr);
       },
       {14}, {0x0104, 0x0107, 0x0105, 0x0103}, nullptr},
      {"second cmDelayedBreak posts nothing",
       [&](CoreSession* t) {
         t->Post(cmDelayedBreak, 5);
         t->Post(cmDelayedBreak, 7);
         int quit = 0;
         // The condition is never true, so this pumps for the full wait and gives a second exit
         // the chance to show up. Exits must still hold the 5 alone.
         PumpUntil([] { return false; }, 100, &quit);
       },
       {5}, {0x0103}, nullptr},
      {"refusal of the module request",
       [&](CoreSession* t) { t->Answer(t->IdOf(0x0101), {0x01, 0x01}, cmRefused); },
       {-1}, {0x0103}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp has already opened a session, so each round closes the previous one first; TearDown
    // closes the last.
    SessionDown();
    SessionUp();
    if (c.module) ClientContext().DescModuleName = c.module;
    ToModule();
    // Taken once the module request is out, so the expected codes leave out the three opening
    // requests.
    size_t mark = Out.size();
    Log.Clear();
    c.run(this);
    // Skipped when no exit is expected, as it would just wait out its time limit.
    if (!c.exits.empty()) Finish();
    EXPECT_EQ(Exits, c.exits);
    EXPECT_EQ(CodesFrom(mark), c.after);
    if (c.log) {
      EXPECT_GE(Log.Count(c.log), 1);
    }
  }
}


// Random answer sequences (chunks, legacy parts, feature lists, login and error answers, bytes
// changed at random, ids of pending and unknown requests): no crash, no read past a packet, no
// leak (sanitizers). VK_FUZZ_SECONDS sets the length (default 2 s).
TEST_F(CoreSession, FuzzAnswersBounded) {
  const char* env = std::getenv("VK_FUZZ_SECONDS");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(env ? std::atoi(env) : 2);
  // The fixed seed makes runs of one build start from the same sequence of choices; a longer time
  // limit carries them further.
  std::mt19937 rng(4711);
  const std::vector<uint8_t>& m = Pe32Bytes();
  static const auto legacy = LegacyAnswers(WriteLegacyModule(*MakeSampleDescription()));
  const uint16_t codes[] = {saWinModule, saModBody, saModTable, saOk, 0x8FF0, saFeatureOp, saSetProgramObj,
                            saSendMessage, 0x8200, 0x8FF1};
  while (std::chrono::steady_clock::now() < end) {
    SessionDown();
    SessionUp();
    if (rng() % 2) ClientContext().DescModuleName = "dbdescw";
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> items;
    for (int i = int(rng() % 4); i > 0; --i) {
      const uint32_t ids[] = {FEATURE_SET, FEATURE_COMPRESSION, FEATURE_VERSION, uint32_t(rng())};
      items.push_back({ids[rng() % 4], std::vector<uint8_t>(1 + rng() % 12, uint8_t(rng()))});
    }
    std::vector<uint8_t> feat = FeatureList(items);
    if (rng() % 3 == 0) feat[rng() % feat.size()] = uint8_t(rng());
    ClientContext().CompressionMode = int(rng() % 2);
    ToModule(feat);
    // A second 0x011B request longer than the 16-byte feature query may follow the list. It is
    // answered with saOk or another code, so both outcomes are tried.
    if (IdOf(0x011B) && CodeOf(Last(0x011B)->Body) == 0x011B && Last(0x011B)->Body.size() > 16)
      AnswerCode(IdOf(0x011B), rng() % 2 ? saOk : saRecStr);
    for (int step = 0; step < 12 && Exits.empty(); ++step) {
      std::vector<uint8_t> b;
      switch (rng() % 6) {
        case 0: {
          uint16_t sum_num = uint16_t(1 + rng() % 3);
          size_t size = rng() % 2 ? m.size() : rng() % 5000;
          // Capped at 60000 because the header's Size has 16 bits. The last argument is -1, 0 or
          // 1, so a packet may be a little short, exact or a little long.
          b = Chunk(m, uint16_t(rng() % 3), sum_num, 0, std::min<size_t>(size, 60000),
                    rng() % 2 ? uint32_t(m.size()) : uint32_t(rng() % 100000), int(rng() % 3) - 1);
          break;
        }
        case 1: b = rng() % 2 ? legacy.first : legacy.second; break;
        case 2: b = ErrorAnswer(int16_t(rng() % 2 ? 200 + rng() % 20 : rng()), "szoveg"); break;
        case 3: b = std::vector<uint8_t>(12 + rng() % 8, 0); Put16(b, 0, saOk); break;
        case 4: b = FeatureList(items); break;
        default: b = std::vector<uint8_t>(2 + rng() % 40, uint8_t(rng())); Put16(b, 0, codes[rng() % 10]); break;
      }
      // Overwrites up to three bytes anywhere, the code included. Every case above makes at least
      // 2 bytes, so the modulus is not 0 and CodeOf can read the result.
      for (int k = int(rng() % 4); k > 0; --k) b[rng() % b.size()] = uint8_t(rng());
      // IdOf gives 0 for a request not sent yet, so id 0 is tried as well as pending and random
      // ones.
      const uint16_t ids[] = {IdOf(0x0101), IdOf(0x0104), IdOf(0x011B), IdOf(0x0102), IdOf(0x0107),
                              uint16_t(rng())};
      uint16_t id = ids[rng() % 6];
      if (rng() % 10 == 0) Post(cmProgAlive);
      Answer(id, b, rng() % 20 ? cmServiced : cmRefused);
    }
    if (!Exits.empty()) Finish();
  }
}

// Reconnect mode: a lost connection is logged once, the next connection counts one higher, and
// the session registers, downloads and logs in again with the kept password.
TEST_F(CoreSession, ReconnectRunsTheSequenceAgain) {
  ClientContext().Flags |= 0x40;
  ToModule();
  ToLoggedIn();
  ASSERT_EQ(ClientContext().ConnectionState.First().Wait(0), 0u);  // logged in
  // The same loss is reported twice on purpose; the counts below show that it is logged once.
  Post(cmNetworkStatus, 4, 15, 104);
  Post(cmNetworkStatus, 4, 15, 104);
  EXPECT_EQ(Log.Count("QV szerver nem megy (2)"), 1);
  EXPECT_EQ(Log.Count("Kommunikációs hiba (104)"), 1);
  EXPECT_EQ(ClientContext().ConnectionState.Second().Wait(0), 0u);  // offline
  size_t mark = Out.size();
  ToModule();
  EXPECT_EQ(Log.Count("QV szerver megy (2)"), 1);
  ToLoggedIn();
  // This comparison proves that the requests really went out again: IdOf inside ToModule and
  // ToLoggedIn would also be content with ids from the first connection.
  EXPECT_EQ(CodesFrom(mark), (std::vector<uint16_t>{0x0102, 0x011B, 0x0101, 0x0104}));
  // Out[mark - 1] is the last message before the loss, the first login.
  EXPECT_EQ(Out.back().Body, Out[mark - 1].Body);  // the same login, password kept
  // An answer to a request of the old connection finds nothing pending: dropped when saOk.
  AnswerCode(Out[0].Id, saOk);
  EXPECT_TRUE(Exits.empty());
}

// The worker: the work function's end becomes the exit code.
std::atomic<int> g_work_mode{0};
// One way of ending for each mode: a plain return, two of the program's own exceptions, a break, a
// standard exception and a thrown int. The mode is atomic because the test sets it on one thread
// and the worker reads it on another.
int Work(TManager*, TClientContext*) {
  switch (g_work_mode.load()) {
    case 1: return 5;
    case 2: throw varkona_exception(84, 0, __FILE__, __LINE__);
    case 3: throw network_exception(131, __FILE__, __LINE__);
    case 4: throw break_exception();
    case 5: throw std::runtime_error("x");
    case 6: throw 7;
    default: return 0;
  }
}

TEST_F(CoreSession, WorkerEndBecomesTheExitCode) {
  // A returned value counts when flag 0x1000000 is set: mode 1 returns 5 and gives exit 0 without
  // the flag and 5 with it. A break ends with 0 like a normal return, while the other throws map
  // to separate negative codes.
  struct Case {
    int mode;
    uint32_t flags;
    int exit;
  } cases[] = {
      {0, 0, 0}, {1, 0, 0}, {1, 0x1000000, 5}, {2, 0, -3}, {3, 0, -1}, {4, 0, 0}, {5, 0, -5}, {6, 0, -6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SessionDown();
    SessionUp();
    TClientContext& ctx = ClientContext();
    // Replaces the 0x800000 that SessionUp sets, so a worker thread runs here. Flags, function and
    // mode are all in place before the login is answered.
    ctx.Flags = c.flags;
    ctx.WorkFunction = reinterpret_cast<void*>(Work);
    g_work_mode = c.mode;
    ToModule();
    ToLoggedIn();
    Finish();
    EXPECT_EQ(Exits, std::vector<int>{c.exit});
    EXPECT_EQ(ctx.WorkerObject, nullptr);
  }
}

// The worker's thread is held after its work until the exit has let the worker go (at most a
// second), so that the thread's own release comes last; that release is then held until the test
// has looked (at most a few seconds). The exit the worker asked for must still have destroyed the
// worker and joined its thread by the time it has run, or the thread runs on while the process
// ends.
struct HeldWorkerEnd {
  static std::atomic<TClientObject*> Worker;
  static std::atomic<bool> Destroyed;
  static TObjectCallback Cleanup;
  static pthread_t Runtime;
  static std::mutex Lock;
  static std::condition_variable Cv;
  static bool Looked;

  // Takes the place of the worker's own cleanup and calls it in the end. The test's thread passes
  // straight through, for it is the one that sets Looked and would otherwise wait for itself;
  // another thread waits until Looked is set or 5 seconds are over.
  static void HeldCleanup(TClientObject* obj) {
    if (!pthread_equal(pthread_self(), Runtime)) {
      std::unique_lock<std::mutex> l(Lock);
      Cv.wait_for(l, std::chrono::seconds(5), [] { return Looked; });
    }
    Cleanup(obj);
  }
  // The manager thread's line after its procedure: the worker waits there for the exit.
  static void Sink(uint32_t, const char*, const std::string& text, void*) {
    TClientObject* w = Worker.load();
    // Lets through one line alone: from a thread other than the test's, after Work has stored the
    // worker, and starting with this text (rfind from position 0 is a prefix test).
    if (!w || pthread_equal(pthread_self(), Runtime) || text.rfind("Manager function executed", 0) != 0) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // A count above 1 means someone besides this thread still holds the worker. The time limit
    // keeps the thread from hanging if the exit does not let go.
    while (w->RefCount.load() > 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static void OnDestroy(uint32_t, uint32_t, uint32_t, TClientObject* obj) {
    if (obj == Worker.load()) Destroyed.store(true);
  }
  // Runs on the worker's thread before it ends: its record may be changed here.
  static int Work(TManager* worker, TClientContext*) {
    // The original callback is saved before it is replaced, as HeldCleanup calls it, and Worker is
    // stored last, so Sink starts to act once both are in place.
    Cleanup = worker->OnCleanup;
    worker->OnCleanup = HeldCleanup;
    Worker.store(worker);
    return 0;
  }
  static void TestLooked() {
    std::lock_guard<std::mutex> l(Lock);
    // Set under the lock that the waiting thread uses for its check, so the wake-up cannot slip in
    // between that check and the wait.
    Looked = true;
    Cv.notify_all();
  }
};
std::atomic<TClientObject*> HeldWorkerEnd::Worker{nullptr};
std::atomic<bool> HeldWorkerEnd::Destroyed{false};
TObjectCallback HeldWorkerEnd::Cleanup = nullptr;
pthread_t HeldWorkerEnd::Runtime;
std::mutex HeldWorkerEnd::Lock;
std::condition_variable HeldWorkerEnd::Cv;
bool HeldWorkerEnd::Looked = false;

TEST_F(CoreSession, ExitAskedByTheWorkerJoinsItsThread) {
  using H = HeldWorkerEnd;
  H::Worker.store(nullptr);
  H::Destroyed.store(false);
  H::Looked = false;
  H::Runtime = pthread_self();
  // Installed before the worker exists, so that its destruction is reported to OnDestroy.
  ASSERT_EQ(InitObjects(nullptr, H::OnDestroy, 0, 0), 1);
  const int level = GetLogLevel();
  const uint32_t channels = GetLogChannels();
  SetLogChannels(LOGCH_MANAGER);
  SetLogLevel(5);
  SetLogSink(H::Sink, nullptr);
  TClientContext& ctx = ClientContext();
  ctx.Flags = 0;
  ctx.WorkFunction = reinterpret_cast<void*>(H::Work);
  ToModule();
  ToLoggedIn();
  Finish();
  // Read before TestLooked lets the held thread go. Afterwards the thread could finish the
  // destruction itself, and the flag would no longer tell whether the exit had done it.
  bool destroyed_at_exit = H::Destroyed.load();
  H::TestLooked();
  // Sink, log settings and destroy callback are put back before the checks, because a failed
  // ASSERT returns at once and would leave them in place for later tests.
  SetLogSink(nullptr, nullptr);
  SetLogLevel(level);
  SetLogChannels(channels);
  InitObjects(nullptr, nullptr, 0, 0);
  EXPECT_EQ(Exits, std::vector<int>{0});
  // Shows that Work really ran. The pointer is compared and not followed, since the object may be
  // gone by now.
  ASSERT_NE(H::Worker.load(), nullptr);
  EXPECT_TRUE(destroyed_at_exit);
  EXPECT_EQ(ctx.WorkerObject, nullptr);
}

}  // namespace
