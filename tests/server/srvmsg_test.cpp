// User messages, posted mail, notices, the chat list and file reading through the dispatcher and
// the system service, with logged-in users of the packet harness.
#include "user_harness.h"

#include "qvpath.h"
#include "qvunicode.h"
#include "srvhooks.h"
#include "srvmsg.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

struct Line {
  int log;
  std::string text;
};
std::vector<Line> g_lines;

int CaptureLine(int log, int, int teszt, const char* form, ...) {
  if (teszt) return 0;
  char buf[4096];
  va_list ap;
  va_start(ap, form);
  vsnprintf(buf, sizeof buf, form, ap);
  va_end(ap);
  g_lines.push_back({log, buf});
  return 0;
}

uint32_t g_tick = 100000;

class MsgTest : public UserHarness {
 protected:
  uint32_t (*savedTick)() = nullptr;
  void SetUp() override {
    UserHarness::SetUp();
    InstallMessageService();
    g_lines.clear();
    PrintErrorF = CaptureLine;
    g_tick = 100000;
    savedTick = ServerTickHook;
    ServerTickHook = [] { return g_tick; };
  }
  void TearDown() override {
    ServerTickHook = savedTick;
    UserHarness::TearDown();
  }
  static void Put(std::vector<uint8_t>* b, const void* p, size_t n) {
    const uint8_t* x = static_cast<const uint8_t*>(p);
    b->insert(b->end(), x, x + n);
  }
  static std::vector<uint8_t> Msg(uint16_t code, const TDref& msg, const TDref& sender,
                                  const std::string& text, uint16_t tonum,
                                  const std::vector<TDref>& to) {
    std::vector<uint8_t> b;
    P16(&b, code);
    Put(&b, &msg, 6);
    Put(&b, &sender, 6);
    std::string t = Own(text);
    t.resize(120, '\0');
    b.insert(b.end(), t.begin(), t.end());
    P16(&b, tonum);
    for (const TDref& d : to) Put(&b, &d, 6);
    return b;
  }
  static TDref Null() {
    TDref d{};
    MakeNullDref(&d);
    return d;
  }
  static TDref At(const std::vector<uint8_t>& b, size_t off) {
    TDref d{};
    if (b.size() >= off + 6) memcpy(&d, b.data() + off, 6);
    return d;
  }
  static std::vector<Ans> To(const std::vector<Ans>& a, int node) {
    std::vector<Ans> out;
    for (const Ans& x : a)
      if (x.client == node) out.push_back(x);
    return out;
  }
  static std::vector<std::string> LogLines() {
    std::vector<std::string> v;
    for (const Line& l : g_lines) v.push_back(l.text);
    return v;
  }
};

using UserMessageTest = MsgTest;
using NoticeTest = MsgTest;
using ChatListTest = MsgTest;

// The recipient sees the requester's own record as the sender whatever SendDref says; a user on
// two nodes gets the message on each, with the routing of each login; the copy holds only the
// recipient entries the body holds, and ToNum says how many.
TEST_F(UserMessageTest, SenderIsTheRequesterAndTheCopyIsBounded) {
  Open(3, "anna", "Titok-123");
  Open(4, "bela", "masik jelszo");
  Open(5, "bela", "masik jelszo");
  TDref msg = Ref(500), forged = Ref(13), bela = Ref(12);
  std::vector<Ans> a = Send(3, Msg(0x0106, msg, forged, "szia", 40, {bela}), 77);
  ASSERT_EQ(a.size(), 3u);
  for (int node : {4, 5}) {
    SCOPED_TRACE(node);
    std::vector<Ans> got = To(a, node);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code(), 0x8107);
    EXPECT_EQ(got[0].pckid, 40) << "the login's routing";
    ASSERT_EQ(got[0].body.size(), 142u);
    TDref s = At(got[0].body, 8), anna = Ref(11), m = At(got[0].body, 2), r = At(got[0].body, 136);
    EXPECT_TRUE(DREFEQ(&s, &anna));
    EXPECT_TRUE(DREFEQ(&m, &msg));
    EXPECT_TRUE(DREFEQ(&r, &bela));
    EXPECT_EQ(got[0].body[134] | got[0].body[135] << 8, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].body.data() + 14)), Own("szia"));
  }
  std::vector<Ans> own = To(a, 3);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].code(), 0x8202);
  EXPECT_EQ(own[0].pckid, 77);
}

// Who gets what, and the answer to the requester.
TEST_F(UserMessageTest, DeliveriesAndAnswers) {
  Open(3, "anna", "Titok-123");
  Open(4, "bela", "masik jelszo");
  TDref msg = Ref(600), anna = Ref(11), bela = Ref(12), nobody = Ref(99);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    uint32_t flags;                  // anna's client flags
    std::vector<int> reached;        // nodes that get a delivery (in order)
    uint16_t deliveryCode;
    int answer;                      // 0 saOk, else the error
  } cases[] = {
      {"a user not logged in", Msg(0x0106, msg, anna, "x", 1, {nobody}), 0, {}, 0, 95},
      {"no recipient entry in the body", Msg(0x0106, msg, anna, "x", 3, {}), 0, {}, 0, 95},
      {"a broadcast", Msg(0x0106, msg, anna, "x", 1, {Null()}), 0, {3, 4}, 0x8107, 0},
      {"a broadcast with two entries", Msg(0x0106, msg, anna, "x", 2, {Null(), bela}), 0,
       {3, 4, 3, 4}, 0x8107, 0},
      {"a post without client flag 1", Msg(0x0123, msg, anna, "targy", 1, {bela}), 0, {}, 0, 95},
      {"a post with client flag 1", Msg(0x0123, msg, bela, "targy", 1, {bela}), 1, {4}, 0x8118, 0},
      {"a body shorter than 136", std::vector<uint8_t>(100, 0), 0, {}, 0, 133},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.body.size() == 100) c.body[0] = 0x06, c.body[1] = 0x01;
    _UserInfoArr[3].ClientFeatureFlags = c.flags;
    std::vector<Ans> a = Send(3, c.body, 77);
    ASSERT_EQ(a.size(), c.reached.size() + 1);
    for (size_t i = 0; i < c.reached.size(); ++i) {
      EXPECT_EQ(a[i].client, c.reached[i]);
      EXPECT_EQ(a[i].code(), c.deliveryCode);
    }
    const Ans& last = a.back();
    EXPECT_EQ(last.client, 3);
    if (c.answer) {
      EXPECT_EQ(last.err(), c.answer);
    } else {
      EXPECT_EQ(last.code(), 0x8202);
    }
  }
  // The mail notification: no flags, count 1, the message, the requester as originator, the
  // subject and its NUL.
  _UserInfoArr[3].ClientFeatureFlags = 1;
  std::vector<Ans> a = Send(3, Msg(0x0123, msg, bela, "targy", 1, {bela}), 77);
  ASSERT_EQ(a.size(), 2u);
  const std::vector<uint8_t>& n = a[0].body;
  ASSERT_GE(n.size(), 22u + 6);
  EXPECT_EQ(n[2] | n[3] | n[4] | n[5], 0);
  EXPECT_EQ(n[6], 1);
  TDref m = At(n, 10), o = At(n, 16);
  EXPECT_TRUE(DREFEQ(&m, &msg));
  EXPECT_TRUE(DREFEQ(&o, &anna));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.data() + 22)), Own("targy"));
}

// A broadcast is answered saOk when nobody else is logged in; a message nobody can take from a
// chat user goes to the web gateway's session.
TEST_F(UserMessageTest, BroadcastAloneAndTheWebGateway) {
  Open(3, "anna", "Titok-123");
  std::vector<Ans> a = Send(3, Msg(0x0106, Ref(1), Ref(11), "x", 1, {Null()}), 77);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.back().code(), 0x8202);
  Open(6, "www1", "gw-pass", 5);
  ASSERT_TRUE(WwwUserInfo);
  std::vector<uint8_t> chat(90, 0);
  chat[0] = 0x1E, chat[1] = 0x01, chat[2] = 1;
  ASSERT_EQ(Send(3, chat)[0].code(), 0x8202);
  a = Send(3, Msg(0x0106, Ref(1), Ref(11), "x", 1, {Ref(99)}), 77);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].client, 6);
  EXPECT_EQ(a[0].code(), 0x8107);
  EXPECT_EQ(a[1].code(), 0x8202);
}

std::vector<uint8_t> Notice(uint32_t type, uint16_t size, const std::string& text) {
  std::vector<uint8_t> b = {0x1C, 0x01};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(type >> (8 * i)));
  b.resize(10, 0);
  b.push_back(uint8_t(size));
  b.push_back(uint8_t(size >> 8));
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

// Notices: ignored when disabled, for type 0, size 0 or an empty text; type 2 reaches the log
// file, type 1 the console only; no answer; the text is one line whatever it holds, bounded by
// Size and 1000 characters.
TEST_F(NoticeTest, OneLineInTheLog) {
  Open(3, "anna", "Titok-123");
  DisableNotice = 0;
  std::string forged = "hello\n\r05.01 12:00:00 [00/0000] admin belepett\x01\x1b[31m\x7f vege";
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool disabled;
    int lines, log;
  } cases[] = {
      {"disabled", Notice(2, 50, "x"), true, 0, 0},
      {"type 0", Notice(0, 50, "x"), false, 0, 0},
      {"type 4", Notice(4, 50, "x"), false, 0, 0},
      {"size 0", Notice(2, 0, "x"), false, 0, 0},
      {"empty text", Notice(2, 50, ""), false, 0, 0},
      {"type 1: console", Notice(1, 50, "konzol"), false, 1, 0},
      {"type 2: log file", Notice(2, 50, "naplo"), false, 1, 1},
      {"a forged line", Notice(3, 500, forged), false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_lines.clear();
    DisableNotice = c.disabled ? 1 : 0;
    EXPECT_TRUE(Send(3, c.body).empty());
    ASSERT_EQ(int(g_lines.size()), c.lines);
    if (!c.lines) continue;
    EXPECT_EQ(g_lines[0].log, c.log);
    const std::string& t = g_lines[0].text;
    EXPECT_EQ(t.rfind("(anna-", 0), 0u) << t;
    for (unsigned char ch : t) EXPECT_FALSE(ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) << t;
  }
  EXPECT_NE(g_lines[0].text.find("hello  05.01 12:00:00 [00/0000] admin belepett  [31m  vege"),
            std::string::npos)
      << g_lines[0].text;
  // Bounds: Size, then 1000 characters.
  g_lines.clear();
  Send(3, Notice(2, 4, "abcdefgh"));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text.substr(g_lines[0].text.size() - 5), " abcd");
  g_lines.clear();
  Send(3, Notice(2, 5000, std::string(3000, 'q')));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text.size() - g_lines[0].text.find(") ") - 2, 1000u);
  // A fixed part that does not fit: 133.
  std::vector<uint8_t> shortb = {0x1C, 0x01, 2, 0, 0, 0, 0, 0, 0, 0};
  std::vector<Ans> a = Send(3, shortb);
  EXPECT_TRUE(a.empty()) << "a 16-byte packet holds the fixed part";
}

std::vector<uint8_t> SetChat(int16_t active, const std::string& name) {
  std::vector<uint8_t> b(90, 0);
  b[0] = 0x1E, b[1] = 0x01;
  b[2] = uint8_t(active), b[3] = uint8_t(active >> 8);
  memcpy(&b[10], name.data(), std::min<size_t>(name.size(), 80));
  return b;
}

std::string ChatText(const UserHarness::Ans& a) {
  EXPECT_EQ(a.code(), 0x8114);
  EXPECT_EQ(a.body.size(), 1026u);
  std::string cwi(reinterpret_cast<const char*>(a.body.data() + 2));
  wchar_t w[1100];
  CwiToUnicodeString(w, 1100, cwi.c_str());
  return UnicodeToIso(w);
}

// The chat list: active chat users with a login, their chat name or login name, and a user idle
// for 3276 ticks left out (3275 is still in); a chat name is cut at 79 characters.
TEST_F(ChatListTest, ActiveUsersOnly) {
  Open(3, "anna", "Titok-123");
  Open(4, "bela", "masik jelszo");
  Open(5, "root", "admin-pw");
  std::vector<Ans> a = Send(3, SetChat(1, Own("Panni")));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), 0x8202);
  Send(4, SetChat(1, ""));
  Send(5, SetChat(1, Own(std::string(100, 'r'))));
  for (int n : {3, 4, 5}) _UserInfoArr[n].lastused = g_tick - 3275;
  a = Send(3, Code(0x011F));
  _UserInfoArr[3].lastused = g_tick - 3275;
  ASSERT_EQ(a.size(), 1u);
  TDref ra = Ref(11), rb = Ref(12), rr = Ref(13);
  std::string want = Dref2Str(&ra) + "=Panni;" + Dref2Str(&rb) + "=bela;" + Dref2Str(&rr) + "=" +
                     std::string(79, 'r') + ";";
  EXPECT_EQ(ChatText(a[0]), want);
  _UserInfoArr[4].lastused = g_tick - 3276;
  Send(5, SetChat(0, "x"));
  a = Send(3, Code(0x011F));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(ChatText(a[0]), Dref2Str(&ra) + "=Panni;");
  // A request whose fixed part does not fit.
  std::vector<uint8_t> shortb(20, 0);
  shortb[0] = 0x1E, shortb[1] = 0x01;
  a = Send(3, shortb);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), 133);
}

// The chat list stays below 1024 bytes with its NUL: entries that do not fit are left out.
TEST_F(ChatListTest, ListIsBounded) {
  for (int n = 10; n < 40; ++n) {
    Open(n, "anna", "Titok-123");
    Send(n, SetChat(1, Own(std::string(79, char('a' + n % 26)))));
  }
  std::vector<Ans> a = Send(10, Code(0x011F));
  ASSERT_EQ(a.size(), 1u);
  std::string t = ChatText(a[0]);
  EXPECT_LT(t.size(), 1024u);
  EXPECT_GT(t.size(), 900u);
  EXPECT_EQ(t.back(), ';');
}

std::vector<uint8_t> ReadReq(const std::string& name, uint32_t size = 0, uint32_t date = 0,
                             bool nul = true) {
  std::vector<uint8_t> b(20, 0);
  b[0] = 0x24, b[1] = 0x01;
  memcpy(&b[4], &size, 4);
  memcpy(&b[12], &date, 4);
  b.insert(b.end(), name.begin(), name.end());
  if (nul) b.push_back(0);
  return b;
}

// File reading from a data directory of the test's own, the program directory for the
// configuration files.
class ReadFileTest : public MsgTest {
 protected:
  std::string dir, data, outside;
  char exe[QV_PATH_BUF] = {};
  char* savedExe = nullptr;
  std::string savedData;

  void SetUp() override {
    MsgTest::SetUp();
    char t[] = "/tmp/vk_readfile_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    data = dir + "/data";
    outside = dir + "/outside";
    mkdir(data.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    mkdir((dir + "/bin").c_str(), 0755);
    snprintf(exe, sizeof exe, "%s/bin", dir.c_str());
    savedExe = ExePath;
    ExePath = exe;
    savedData = ReadFileDataPath;
    ReadFileDataPath = data;
    Open(3, "anna", "Titok-123");
    g_lines.clear();
  }
  void TearDown() override {
    ExePath = savedExe;
    ReadFileDataPath = savedData;
    if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
    MsgTest::TearDown();
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The packed DOS date and time of a file's modification in UTC, by Python's datetime.
  static uint32_t PyDosDate(const std::string& path) {
    std::string cmd =
        "python3 -c \"import os,sys,datetime; t=datetime.datetime.fromtimestamp("
        "os.stat(sys.argv[1]).st_mtime, datetime.timezone.utc); "
        "print(((t.year-1980)*512+t.month*32+t.day)<<16 | (t.hour*2048+t.minute*32+t.second//2))\" '" +
        path + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return 0;
    unsigned long v = 0;
    if (fscanf(f, "%lu", &v) != 1) v = 0;
    pclose(f);
    return uint32_t(v);
  }
};

// A file's bytes and head; the head alone when the client's size and date are current; a file of
// exactly 64000 bytes and one of 64001 (201).
TEST_F(ReadFileTest, ContentsDateAndSize) {
  std::string bytes = "elso sor\nmasodik\x01\xff sor\n";
  Write(data + "/lista.txt", bytes);
  struct timeval tv[2] = {{1615000000, 0}, {1615000007, 0}};
  utimes((data + "/lista.txt").c_str(), tv);
  uint32_t date = PyDosDate(data + "/lista.txt");
  ASSERT_NE(date, 0u);
  std::vector<Ans> a = Send(3, ReadReq("lista.txt"), 91);
  ASSERT_EQ(a.size(), 1u);
  const std::vector<uint8_t>& b = a[0].body;
  EXPECT_EQ(a[0].code(), 0x8119);
  EXPECT_EQ(a[0].pckid, 91);
  ASSERT_EQ(b.size(), 20u + 10 + bytes.size() + 1);
  EXPECT_EQ(b[2] | b[3] << 8, 0);
  uint32_t size, got_date;
  memcpy(&size, &b[4], 4);
  memcpy(&got_date, &b[12], 4);
  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(got_date, date);
  EXPECT_EQ(b[18] | b[19] << 8, 1);
  EXPECT_EQ(std::string(b.begin() + 20, b.begin() + 30), std::string("lista.txt", 10));
  EXPECT_EQ(std::string(b.begin() + 30, b.end() - 1), bytes);
  EXPECT_EQ(b.back(), 0);

  a = Send(3, ReadReq("lista.txt", size, date));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), 0x8119);
  EXPECT_EQ(a[0].body[2] | a[0].body[3] << 8, 0x8202);
  EXPECT_EQ(a[0].body.size(), 30u) << "the head and the name only";
  a = Send(3, ReadReq("lista.txt", size, date + 1));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].body.size(), 20u + 10 + bytes.size() + 1);

  Write(data + "/pont", std::string(64000, 'p'));
  a = Send(3, ReadReq("pont"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), 0x8119);
  EXPECT_EQ(a[0].body.size(), 20u + 5 + 64000 + 1);
  Write(data + "/nagy", std::string(64001, 'n'));
  a = Send(3, ReadReq("nagy"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), 201);
}

// Names that are not a bare file name, links (inside and out of the directory), a directory, a
// FIFO without a writer (answered at once) and a missing file: 2 and a log line each.
TEST_F(ReadFileTest, RefusedNames) {
  Write(data + "/jo.txt", "x");
  Write(outside + "/titok.txt", "titok");
  Write(dir + "/fent.txt", "fent");
  ASSERT_EQ(symlink((outside + "/titok.txt").c_str(), (data + "/ki").c_str()), 0);
  ASSERT_EQ(symlink("jo.txt", (data + "/be").c_str()), 0);
  ASSERT_EQ(mkfifo((data + "/cso").c_str(), 0644), 0);
  mkdir((data + "/alk").c_str(), 0755);
  Write(data + "/alk/b", "b");
  struct Case {
    std::string name;
    const char* line;
  } cases[] = {
      {"", "Nem letezik"},       {".", "Nem letezik"},     {"..", "Nem letezik"},
      {"../fent.txt", "Nem letezik"}, {"alk/b", "Nem letezik"}, {"*", "Nem letezik"},
      {"jo?txt", "Nem letezik"}, {"alk", "Nem letezik"},   {"cso", "Nem letezik"},
      {"nincs", "Nem letezik a fajl: " },
      {"ki", "A hivatkozas kimutat a data konyvtarbol"},
      {"be", "A hivatkozas kimutat a data konyvtarbol"},
      {std::string(250, 'h'), "Nem letezik"},
      {"sor\ntores", "Nem letezik"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    std::vector<Ans> a = Send(3, ReadReq(c.name));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].err(), 2);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].text.find(c.line), std::string::npos) << g_lines[0].text;
    EXPECT_EQ(g_lines[0].text.find("sor\n"), std::string::npos);
  }
  // A name that does not end inside the body, and a body without the fixed part.
  std::vector<uint8_t> open = ReadReq("jo.txt", 0, 0, false);
  EXPECT_EQ(Send(3, open)[0].err(), 133);
  // The link target itself is served.
  std::vector<Ans> a = Send(3, ReadReq("jo.txt"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), 0x8119);
}

// "tav_ker.cfg", "tav-ker.cfg" and "cutter.txt" come from the program directory; the same names
// are not looked for in the data directory.
TEST_F(ReadFileTest, ConfigurationFilesFromTheProgramDirectory) {
  Write(dir + "/bin/tav-ker.cfg", "tavkeres beallitas");
  Write(dir + "/bin/cutter.txt", "cutter");
  Write(data + "/tav-ker.cfg", "rossz");
  for (const char* n : {"tav_ker.cfg", "tav-ker.cfg"}) {
    SCOPED_TRACE(n);
    std::vector<Ans> a = Send(3, ReadReq(n));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0].code(), 0x8119);
    EXPECT_EQ(std::string(a[0].body.begin() + 32, a[0].body.end() - 1), "tavkeres beallitas");
  }
  std::vector<Ans> a = Send(3, ReadReq("cutter.txt"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::string(a[0].body.begin() + 31, a[0].body.end() - 1), "cutter");
}

// The data directory comes from VARKONA_DATAPATH; unset or empty, the fixed one.
TEST_F(ReadFileTest, DataDirectoryFromTheEnvironment) {
  setenv("VARKONA_DATAPATH", (data + "/").c_str(), 1);
  InitReadFileDataPath();
  EXPECT_EQ(ReadFileDataPath, data);
  setenv("VARKONA_DATAPATH", "", 1);
  InitReadFileDataPath();
  EXPECT_EQ(ReadFileDataPath, "/usr/share/varkona/data");
  unsetenv("VARKONA_DATAPATH");
  InitReadFileDataPath();
  EXPECT_EQ(ReadFileDataPath, "/usr/share/varkona/data");
}

// Random bodies of every code of this unit through the dispatcher: at most one answer to the
// requester per request (deliveries go to the other node), nothing else. MSG_FUZZ=N runs N bodies
// per code (default 200).
TEST_F(ReadFileTest, FuzzBodies) {
  Open(4, "bela", "masik jelszo");
  DisableNotice = 0;
  Write(data + "/a", "abc");
  const char* env = getenv("MSG_FUZZ");
  int n = env ? atoi(env) : 200;
  std::mt19937 rng(99);
  TDref bela = Ref(12);
  std::vector<std::vector<uint8_t>> seeds = {
      Msg(0x0106, Ref(1), Ref(11), "x", 2, {bela, Null()}), Msg(0x0123, Ref(1), Ref(11), "x", 1, {bela}),
      Notice(3, 20, "szoveg"), SetChat(1, "nev"), Code(0x011F), ReadReq("a", 3, 0)};
  for (const auto& seed : seeds) {
    for (int i = 0; i < n; ++i) {
      std::vector<uint8_t> b = seed;
      int flips = 1 + int(rng() % 5);
      for (int k = 0; k < flips; ++k) b[2 + rng() % (b.size() - 2)] = uint8_t(rng());
      if (rng() % 3 == 0) b.resize(2 + rng() % (b.size() - 1));
      std::vector<Ans> a = Send(3, b);
      int mine = 0;
      for (const Ans& x : a) {
        if (x.client == 3) ++mine;
        else ASSERT_EQ(x.client, 4);
      }
      ASSERT_LE(mine, 1);
    }
  }
  EXPECT_TRUE(LoggedIn(3));
  EXPECT_TRUE(LoggedIn(4));
}

}  // namespace
