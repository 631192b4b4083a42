// dorvik over TCP on 127.0.0.1 with a sample database: registration, good and failed logins, the
// feature listing; afterwards no trace of the password in the log, the console output or the
// journal. Every wait is bounded.
#include "run_fixture.h"

namespace {
using LoginRun = DorvikRunTest;
}  // namespace

TEST_F(LoginRun, DorvikOverTcpKeepsThePasswordSecret) {
  Conn c;
  bool up = Start({"-teszt", "-logon"}, &c);
  ASSERT_TRUE(up) << Texts();
  auto a = c.Ask(Login("anna", pw), 1);
  EXPECT_EQ(Err(a), 210);  // nothing kept yet
  a = c.Ask({0x01, 0x03}, 2);  // an index search without a session
  EXPECT_EQ(Err(a), 210);
  EXPECT_EQ(Code(c.Ask(Reg(), 3)), 0x810C);
  a = c.Ask({0x01, 0x03, 0, 0}, 4);  // registered only
  EXPECT_EQ(Err(a), 210);
  a = c.Ask(Login("anna", "wrong-" + pw), 5);
  EXPECT_EQ(Err(a), 133);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  a = c.Ask(Login("anna", pw), 6);
  EXPECT_EQ(Code(a), 0x8202);
  EXPECT_EQ(Code(Listing(&c, 7)), 0x8113);
  c.Ask({0x05, 0x01}, 8, false);
  c.Ask({0x03, 0x01}, 9, false);
  close(c.fd);
  Stop();
  std::string all = Texts();
  // The files under /ment/ join the log and console text, so the searches below cover them
  // together.
  for (const auto& e : fs::recursive_directory_iterator(db))
    if (e.is_regular_file() && e.path().string().find("/ment/") != std::string::npos)
      all += ReadAllText(e.path());
  // These two hits show that the text was really collected; on empty text the password searches
  // below would pass and prove nothing.
  EXPECT_NE(all.find("'anna' ok"), std::string::npos) << all;
  EXPECT_NE(all.find("'anna' hiba: rossz jelszo"), std::string::npos) << all;
  std::string hex;
  // The unsigned type matters: a negative char would widen to an int such as ffffffc1, and the
  // three-byte buffer would keep just "ff".
  for (unsigned char ch : pw) {
    char h[3];
    snprintf(h, sizeof h, "%02x", ch);
    hex += h;
  }
  std::string HEX = hex;
  for (char& ch : HEX) ch = char(toupper(static_cast<unsigned char>(ch)));
  // The failed attempt sent "wrong-" + pw, which contains pw, so a trace of that attempt is caught
  // as well.
  for (const std::string& s : {pw, Own(pw), hex, HEX, std::string("Secret-42")})
    EXPECT_EQ(all.find(s), std::string::npos) << s;
}

TEST_F(LoginRun, FeatureListingInTwoConfigurations) {
  {
    Conn c;
    ASSERT_TRUE(Start({"-DisableNotice", "-compression:0", "-maxpgs:77"}, &c)) << Texts();
    EXPECT_EQ(Code(c.Ask(Reg(), 1)), 0x810C);
    EXPECT_EQ(Code(c.Ask(Login("anna", pw), 2)), 0x8202);
    auto a = Listing(&c, 3);
    ASSERT_EQ(a.size(), 180u);
    EXPECT_EQ(a[10], 15);
    uint32_t maxpgs;
    // Offset 35 is not a multiple of 4, so the value is copied out instead of being read through a
    // pointer.
    memcpy(&maxpgs, a.data() + 14 + 21, 4);
    EXPECT_EQ(maxpgs, 77u);
    close(c.fd);
    Stop();
  }
  std::string text(100, 'k');
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // second Start.
  std::ofstream(exe / "tav-ker.cfg") << text;
  {
    Conn c;
    ASSERT_TRUE(Start({"-compression:1"}, &c)) << Texts();
    EXPECT_EQ(Code(c.Ask(Reg(), 1)), 0x810C);
    EXPECT_EQ(Code(c.Ask(Login("anna", pw), 2)), 0x8202);
    auto a = Listing(&c, 3);
    ASSERT_EQ(a.size(), 180u + 17 + 9 + 109);
    EXPECT_EQ(a[10], 18);
    // Counted from the end: 315 - 18 - 4 - 109 = 184. The entry's 109 bytes are 8 ahead of the
    // text, the 100 of the text and one after it.
    size_t last = a.size() - 18 - 4 - 109;
    EXPECT_EQ(a[last], 109);
    EXPECT_EQ(std::string(a.begin() + long(last) + 8, a.begin() + long(last) + 108), text);
    close(c.fd);
    Stop();
  }
}

TEST_F(LoginRun, GatewayAndCapacity) {
  std::ofstream(dir / "gpw") << "Gw-Pass-1\n";
  ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " www1 --password-file " +
               (dir / "gpw").string() + " >/dev/null"),
            0);
  ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " www2 --password-file " +
               (dir / "gpw").string() + " >/dev/null"),
            0);
  Conn g1, g2, g3, u;
  ASSERT_TRUE(Start({}, &g1)) << Texts();
  ASSERT_TRUE(g2.Connect(port) && g3.Connect(port) && u.Connect(port));
  for (Conn* c : {&g1, &g2, &g3, &u}) EXPECT_EQ(Code(c->Ask(Reg(), 1)), 0x810C);
  EXPECT_EQ(Code(g1.Ask(Login("www1", "Gw-Pass-1", 130), 2)), 0x8202);
  // Capacity: 130 + 1 > 130.
  EXPECT_EQ(Err(u.Ask(Login("anna", pw, 1), 2)), 211);
  // Another gateway account may not take the running gateway's place.
  EXPECT_EQ(Err(g2.Ask(Login("www2", "Gw-Pass-1", 0), 2)), 133);
  // The same account may: the old session hears 218.
  EXPECT_EQ(Code(g3.Ask(Login("www1", "Gw-Pass-1", 0), 2)), 0x8202);
  uint16_t h[4];
  bool got = false;
  // Other packets may come first and are passed over. The loop also ends when Header fails, so a
  // missing 218 shows up at the check of got.
  while (!got && g1.Header(h)) {
    if (h[0] != 0x8D) continue;
    ASSERT_TRUE(g1.Fill(h[3]));
    // h[3] counts the whole packet with its 16-byte header, so the body runs from 16 to h[3].
    std::vector<uint8_t> a(g1.buf.begin() + 16, g1.buf.begin() + h[3]);
    g1.buf.erase(g1.buf.begin(), g1.buf.begin() + h[3]);
    EXPECT_EQ(Err(a), 218);
    got = true;
  }
  EXPECT_TRUE(got);
  for (Conn* c : {&g1, &g2, &g3, &u}) close(c->fd);
}
