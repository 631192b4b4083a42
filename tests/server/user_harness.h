// Packet harness of the system service: requests arrive as from a connection (or as the server's
// own), go through the dispatcher, and the answers are taken from the send queue with their bytes.
// Accounts come from a table with real password hashes; index 19 is a map; the log is captured.
#pragma once
#include "../ser_comm/queue_fixture.h"

#include "errans.h"
#include "ndx.h"
#include "pwhash.h"
#include "qvuserstr.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvmain.h"
#include "srvuser.h"

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

// One row of the account table. The password is kept in clear and hashed by Lookup when first
// needed; recno becomes the record number of the account's reference.
struct TestAccount {
  std::string name, password, override_name;
  bool admin = false;
  bool locked = false;
  uint32_t recno = 0;
};

// The state sits in static functions because the hooks are static and get no harness object. It
// therefore outlives a test, and SetUp resets what a test may count on; Hashes and LastStored keep
// their contents.
class UserHarness : public QueueTest {
 public:
  struct Ans {
    uint16_t client = 0, pckid = 0;
    std::vector<uint8_t> body;
    uint16_t code() const { return body.size() >= 2 ? uint16_t(body[0] | body[1] << 8) : 0; }
    // Gives the error number of an saError answer, signed, from bytes 4 and 5. Any other answer
    // gives 0, so 0 alone does not prove success; check code() as well.
    int16_t err() const {
      return body.size() >= 6 && code() == 0x8FF0 ? int16_t(body[4] | body[5] << 8) : 0;
    }
    // The text starts at byte 12 and is read up to its zero byte, so the body must contain one.
    std::string text() const {
      return body.size() > 12 ? std::string(reinterpret_cast<const char*>(body.data() + 12))
                              : std::string();
    }
  };

  static std::vector<TestAccount>& Accounts() {
    static std::vector<TestAccount> v;
    return v;
  }
  // Hashes by clear password, filled at the first lookup and kept between tests so that the same
  // password is not hashed again.
  static std::map<std::string, std::string>& Hashes() {
    static std::map<std::string, std::string> h;
    return h;
  }
  static std::map<std::string, TDref>& Index19() {
    static std::map<std::string, TDref> m;
    return m;
  }
  static std::string& LogText() {
    static std::string s;
    return s;
  }
  // The service's clock. It stands still until a test moves it, so time limits can be tested
  // without waiting.
  static uint64_t& Now() {
    static uint64_t t = 1000000;
    return t;
  }
  static int& Checks() {
    static int n = 0;
    return n;
  }
  static std::string& LastStored() {
    static std::string s;
    return s;
  }

  // An ASCII text in the own character set.
  static std::string Own(const std::string& ascii) {
    char buf[256];
    AsciiToUserN(ascii.c_str(), buf, sizeof buf);
    return buf;
  }
  static bool HasKey(const std::string& ascii) { return Index19().count(Own(ascii)) == 1; }

  // File and uniq are fixed, so two references differ only by record number: anna's is record 11
  // of file 44.
  static TDref Ref(uint32_t recno) {
    TDref d{};
    d.RecId.RecNo = recno;
    d.RecId.Dfile = 44;
    d.UniqNum = 7;
    return d;
  }

  // The name comes with a length and is compared in the own character set, so the table's ASCII
  // names are converted first. An unknown name leaves out untouched.
  static int Lookup(const char* acct, unsigned len, TUserAccount* out) {
    std::string a(acct, len);
    for (const TestAccount& t : Accounts()) {
      if (Own(t.name) != a) continue;
      out->Ref = Ref(t.recno);
      out->Override = Own(t.override_name);
      out->Admin = t.admin;
      // A locked account is still found, but its Hash is not filled in. That is how zoli differs
      // from an unknown name.
      if (!t.locked) {
        std::string& h = Hashes()[t.password];
        if (h.empty()) MakePasswordHash(t.password.c_str(), &h);
        out->Hash = h;
      }
      return acctFound;
    }
    return acctUnknown;
  }
  // Counts the call and notes the stored hash before the real check, so a test can see whether a
  // password was checked at all and against what.
  static bool Check(const char* pw, const char* stored) {
    ++Checks();
    LastStored() = stored;
    return CheckPasswordHash(pw, stored);
  }
  static int Index(int add, const TDref* dref, const char* key) {
    if (add) {
      auto it = Index19().find(key);
      // A key already present is refused in two ways: DREF_EXIST_ERR if it belongs to the same
      // reference, KEY_EXIST_ERR if to another. The entry stays as it was.
      if (it != Index19().end()) return DREFEQ(&it->second, dref) ? DREF_EXIST_ERR : KEY_EXIST_ERR;
      Index19()[key] = *dref;
    } else {
      // Removing a key that is absent also returns 0, and the reference given is not compared.
      Index19().erase(key);
    }
    return 0;
  }
  static int Print(int, int, int teszt, const char* form, ...) {
    // Messages with teszt set are dropped. Others are cut at 1023 characters and collected one to
    // a line.
    if (teszt) return 0;
    char buf[1024];
    va_list ap;
    va_start(ap, form);
    vsnprintf(buf, sizeof buf, form, ap);
    va_end(ap);
    LogText() += buf;
    LogText() += "\n";
    return 0;
  }

  void SetUp() override {
    QueueTest::SetUp();
    ResetMainLoopForTests();
    ResetSystemServiceForTests();
    InstallSystemService();
    Accounts() = {{"anna", "Titok-123", "", false, false, 11},
                  {"bela", "masik jelszo", "Bela.B", false, false, 12},
                  {"root", "admin-pw", "", true, false, 13},
                  {"zoli", "", "", false, true, 14},
                  {"www1", "gw-pass", "", false, false, 21},
                  {"www2", "gw-pass2", "", false, false, 22},
                  {"z3950a", "zpass", "", false, false, 23}};
    Index19().clear();
    LogText().clear();
    Now() = 1000000;
    Checks() = 0;
    // The hooks are set after the resets and the installation, so these are the ones in force when
    // the first request arrives.
    UserAccountHook = Lookup;
    UserPasswordCheckHook = Check;
    UserClockHook = [] { return Now(); };
    LoginIndexHook = Index;
    PrintErrorF = Print;
    DisableNotice = 1;
    // The string is released with free, so a test that sets TavKerConfig must allocate it with
    // malloc or strdup.
    free(TavKerConfig);
    TavKerConfig = nullptr;
    MaxPgsStr = nullptr;
    SetNetworkCompression(ncDisabled);
  }
  void TearDown() override {
    ResetSystemServiceForTests();
    ResetMainLoopForTests();
    // Done after the resets, so that anything they print still goes to LogText.
    PrintErrorF = MyPrintErrorF;
    free(TavKerConfig);
    TavKerConfig = nullptr;
    QueueTest::TearDown();
  }

  // One request from the node's connection, served by the dispatcher; the answers it queued.
  std::vector<Ans> Send(int node, const std::vector<uint8_t>& body, uint16_t pckid = 40) {
    Serve(node, body, pckid);
    return Take();
  }
  // The same, with the answers left in the send queue; then, as the loop does once they left, the
  // work left for after the answers.
  void Serve(int node, const std::vector<uint8_t>& body, uint16_t pckid = 40) {
    Dispatch(node, body, pckid);
    RunAfterAnswers();
  }
  // The dispatcher alone.
  void Dispatch(int node, const std::vector<uint8_t>& body, uint16_t pckid = 40) {
    size_t len = body.size() < 16 ? 16 : body.size();
    PNHEADER h = C_GetPacketMemory(sizeof(_NHEADER_) + len);
    EXPECT_NE(h, nullptr);
    h->client = uint16_t(node);
    h->packetid = pckid;
    h->length = uint16_t(len);
    memcpy(h + 1, body.data(), body.size());
    // The dispatcher works for the current node, so it is set just for the call. Afterwards it is
    // 0 again, the value SendOwn uses for the server's own packets.
    ActNode = uint16_t(node);
    ActSpec = 0;
    X_ServicePacket(Body(h));
    ActNode = 0;
  }
  // A packet the server queued itself (packet id 0).
  std::vector<Ans> SendOwn(const std::vector<uint8_t>& body) {
    PPacket p = _AllocPacket(body.size());
    memcpy(p, body.data(), body.size());
    ActNode = 0;
    X_ServicePacket(p);
    RunAfterAnswers();
    return Take();
  }
  // Empties the send queue in sending order. The bytes are copied before the packet is passed on,
  // so an Ans stays valid afterwards.
  static std::vector<Ans> Take() {
    std::vector<Ans> out;
    while (PNHEADER h = C_NextSendPacket(AllFree)) {
      Ans a;
      a.client = h->client;
      a.pckid = h->packetid;
      const uint8_t* b = reinterpret_cast<const uint8_t*>(h + 1);
      a.body.assign(b, b + h->length);
      out.push_back(a);
      C_AttachSendPacket(h, 0);
    }
    return out;
  }

  static void P16(std::vector<uint8_t>* b, uint16_t v) {
    b->push_back(uint8_t(v));
    b->push_back(uint8_t(v >> 8));
  }
  // The version is at byte 2 and the type at byte 12; the other bytes after the code are zero, 22
  // in all.
  static std::vector<uint8_t> Reg(uint16_t ver = 201, uint16_t type = 0x1111) {
    std::vector<uint8_t> b;
    P16(&b, 0x0102);
    P16(&b, ver);
    P16(&b, 0);
    b.resize(12, 0);
    P16(&b, type);
    b.resize(22, 0);
    return b;
  }
  static std::vector<uint8_t> LoginBody(const std::string& uname, const std::string& acct,
                                        const std::string& pw, uint8_t unum = 1,
                                        const TDref* dref = nullptr) {
    // Code, 6-byte reference, 30-byte name, the number at byte 38, then account and password, each
    // after a length byte. For anna with Titok-123 that is 2+6+30+1+1+4+1+9 = 54 bytes. The
    // password is not converted to the own character set.
    std::vector<uint8_t> b;
    P16(&b, 0x0104);
    TDref d{};
    if (dref) d = *dref;
    const uint8_t* dp = reinterpret_cast<const uint8_t*>(&d);
    b.insert(b.end(), dp, dp + 6);
    // A longer name is cut to 30 bytes and a shorter one filled with zeros, so a name of full
    // length has no zero behind it.
    std::string n = Own(uname).substr(0, 30);
    n.resize(30, '\0');
    b.insert(b.end(), n.begin(), n.end());
    b.push_back(unum);
    std::string own = Own(acct);
    b.push_back(uint8_t(own.size()));
    b.insert(b.end(), own.begin(), own.end());
    b.push_back(uint8_t(pw.size()));
    b.insert(b.end(), pw.begin(), pw.end());
    return b;
  }
  static std::vector<uint8_t> Code(uint16_t c) {
    std::vector<uint8_t> b;
    P16(&b, c);
    b.resize(16, 0);
    return b;
  }
  static std::vector<uint8_t> ProgOut(uint16_t node, uint32_t flags) {
    std::vector<uint8_t> b;
    P16(&b, 0x011D);
    P16(&b, node);
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(flags >> (8 * i)));
    b.resize(16, 0);
    return b;
  }

  // Attach, register and log in with the account's own name; the login answers.
  std::vector<Ans> Open(int node, const std::string& acct, const std::string& pw,
                        uint8_t unum = 1) {
    // The order matters: the node is attached by the server's own packet, then registers, then
    // logs in. The answers to the first two are dropped.
    SendOwn(ProgOut(uint16_t(node), 1));
    Send(node, Reg());
    return Send(node, LoginBody(acct, acct, pw, unum));
  }
  // A record may hold a packet that is not a login, so its code is checked too.
  static bool LoggedIn(int node) {
    return _UserInfoArr[node].UserPck && _UserInfoArr[node].UserPck->Code == 0x0104;
  }
  // Adds up byte 38 of the login packets kept for nodes 1 to 131, the number LoginBody puts there;
  // nodes without a login add nothing.
  static uint32_t SumOverRecords() {
    uint32_t s = 0;
    for (int n = 1; n <= 131; ++n)
      if (LoggedIn(n)) s += reinterpret_cast<const uint8_t*>(_UserInfoArr[n].UserPck)[38];
    return s;
  }
};
