// dorvik over TCP on 127.0.0.1 with two users: a field query on the user's own record (no
// password hash in any answer byte), a message with a forged sender, a notice that tries to start
// a log line, and file reading from the directory VARKONA_DATAPATH names. Every wait is bounded.
#include "run_fixture.h"

#include "dref.h"

namespace {

using MsgRun = DorvikRunTest;

std::vector<uint8_t> FieldItem(const TDref& d, uint8_t fld, uint32_t flags, uint16_t lock = 0) {
  std::vector<uint8_t> h(62, 0);
  memcpy(&h[0], &d, 6);
  uint16_t depth = fld ? 1 : 0;
  memcpy(&h[6], &depth, 2);
  h[8] = fld;
  int16_t all = -3;
  memcpy(&h[13], &all, 2);
  memcpy(&h[23], &flags, 4);
  memcpy(&h[58], &lock, 2);
  return h;
}

}  // namespace

TEST_F(MsgRun, FieldQueryMessagesNoticesAndFiles) {
  std::ofstream(dir / "bpw") << "Bela-Pw-9\n";
  ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " bela --password-file " +
               (dir / "bpw").string() + " >/dev/null"),
            0);
  fs::create_directories(dir / "data");
  std::string file = "elso sor\nmasodik sor\n";
  std::ofstream(dir / "data" / "hello.txt", std::ios::binary) << file;
  std::ofstream(dir / "titok.txt") << "titok";
  env.push_back({"VARKONA_DATAPATH", (dir / "data").string()});
  Conn a, b;
  ASSERT_TRUE(Start({}, &a)) << Texts();
  ASSERT_TRUE(b.Connect(port));
  ASSERT_EQ(Code(a.Ask(Reg(), 1)), 0x810C);
  ASSERT_EQ(Code(b.Ask(Reg(), 1)), 0x810C);
  auto la = a.Ask(Login("anna", pw), 2);
  auto lb = b.Ask(Login("bela", "Bela-Pw-9"), 2);
  ASSERT_EQ(Code(la), 0x8202);
  ASSERT_EQ(Code(lb), 0x8202);
  TDref ra, rb;
  memcpy(&ra, la.data() + 6, 6);
  memcpy(&rb, lb.data() + 6, 6);

  // File reading: the bytes of the file; a name that climbs out is refused with 2.
  std::vector<uint8_t> rq(20, 0);
  rq[0] = 0x24, rq[1] = 0x01;
  std::string name = "hello.txt";
  rq.insert(rq.end(), name.begin(), name.end());
  rq.push_back(0);
  auto f = a.Ask(rq, 3);
  ASSERT_EQ(Code(f), 0x8119);
  ASSERT_EQ(f.size(), 20 + name.size() + 1 + file.size() + 1);
  EXPECT_EQ(std::string(f.begin() + 30, f.end() - 1), file);
  rq.resize(20);
  name = "../titok.txt";
  rq.insert(rq.end(), name.begin(), name.end());
  rq.push_back(0);
  EXPECT_EQ(Err(a.Ask(rq, 4)), 2);

  // The field query on anna's own record: the login name as text, the password field refused,
  // the whole record without it.
  std::vector<uint8_t> q = {0x22, 0x01, 0, 0, 0, 0x40, 3, 0};
  for (auto it : {FieldItem(ra, 26, 0x01), FieldItem(ra, 27, 0x02), FieldItem(ra, 0, 0x80, 1)})
    q.insert(q.end(), it.begin(), it.end());
  auto ans = a.Ask(q, 5);
  ASSERT_EQ(Code(ans), 0x8117) << Err(ans);
  EXPECT_EQ(ans[6], 3);
  std::string bytes(ans.begin(), ans.end());
  EXPECT_NE(bytes.find(Own("anna")), std::string::npos);
  EXPECT_EQ(bytes.find(Own("$y$")), std::string::npos);
  EXPECT_EQ(bytes.find("$y$"), std::string::npos);
  uint16_t err2;
  size_t second = 8 + 62 + (ans[8 + 60] | ans[8 + 61] << 8);
  memcpy(&err2, ans.data() + second + 27, 2);
  EXPECT_EQ(err2, 71);

  // A message whose body names bela as its sender: bela receives it as anna's.
  std::vector<uint8_t> m = {0x06, 0x01};
  TDref none{};
  m.insert(m.end(), reinterpret_cast<uint8_t*>(&none), reinterpret_cast<uint8_t*>(&none) + 6);
  m.insert(m.end(), reinterpret_cast<uint8_t*>(&rb), reinterpret_cast<uint8_t*>(&rb) + 6);
  std::string text = Own("szia");
  text.resize(120, '\0');
  m.insert(m.end(), text.begin(), text.end());
  m.push_back(1), m.push_back(0);
  m.insert(m.end(), reinterpret_cast<uint8_t*>(&rb), reinterpret_cast<uint8_t*>(&rb) + 6);
  EXPECT_EQ(Code(a.Ask(m, 6)), 0x8202);
  uint16_t h[4];
  bool got = false;
  while (!got && b.Header(h)) {
    if (h[0] != 0x8D) continue;
    ASSERT_TRUE(b.Fill(h[3]));
    std::vector<uint8_t> d(b.buf.begin() + 16, b.buf.begin() + h[3]);
    b.buf.erase(b.buf.begin(), b.buf.begin() + h[3]);
    ASSERT_EQ(Code(d), 0x8107);
    EXPECT_EQ(memcmp(d.data() + 8, &ra, 6), 0) << "the sender is anna";
    got = true;
  }
  EXPECT_TRUE(got);

  // A notice with a line feed: one line in the log.
  std::vector<uint8_t> n = {0x1C, 0x01, 2, 0, 0, 0, 0, 0, 0, 0, 60, 0};
  std::string nt = "megjegyzes\n12.14 10:00:00 [00/0000] hamis sor";
  n.insert(n.end(), nt.begin(), nt.end());
  n.push_back(0);
  a.Ask(n, 7, false);
  EXPECT_EQ(Code(a.Ask({0x1A, 0x01}, 8)), 0x8112);  // served after the notice
  close(a.fd);
  close(b.fd);
  Stop();
  std::string log = ReadAllText(dir / "log" / "dorvik.log");
  EXPECT_NE(log.find("megjegyzes 12.14 10:00:00 [00/0000] hamis sor"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n12.14 10:00:00 [00/0000] hamis"), std::string::npos);
  EXPECT_NE(log.find("Nem letezik a fajl: "), std::string::npos);
}
