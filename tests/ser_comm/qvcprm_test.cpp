#include "qvcprm.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// The 34 mandatory numbers 1..34, one a line.
std::string Mandatory() {
  std::string s;
  for (int i = 1; i <= 34; ++i) s += std::to_string(i) + "\n";
  return s;
}

int Parse(const std::string& text, QVC_PRM* p) { return ParseQvcParams(text.data(), text.size(), p); }

uint32_t Ip(const char* dotted) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1);
  return a.s_addr;
}

}  // namespace

TEST(QvcParams, OnlyMandatoryNumbers) {
  QVC_PRM p;
  ASSERT_EQ(Parse(Mandatory(), &p), 0);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(QvcParamValue(p, i), i + 1) << QvcParamNames[i];
  EXPECT_EQ(p.deadtick, 1800) << "forced";
  EXPECT_EQ(p.tcp_socket, 0) << "no listening port";
  EXPECT_EQ(p.tcp_deadtick, 1800);
  EXPECT_EQ(p.tcp_retransmit_tick, 10);
  EXPECT_EQ(p.ip_n, 0);
  EXPECT_STREQ(QvcParamNames[0], "stat_ServicePck");
  EXPECT_STREQ(QvcParamNames[40], "tcp_nodelay");
}

// Readings of a number line after 33 good numbers: the value of `ticks` (number 33).
TEST(QvcParams, NumberSyntax) {
  const struct {
    const char* line;
    int value;  // -1: error on that line
  } cases[] = {
      {"1 2 3\n", 123},
      {"0x1F\n", 31},
      {"0X1f\n", 31},
      {"31 # comment\n", 31},
      {"31#comment\n", 31},
      {"\t 3\t1 \r\n", 31},
      {"0x\n", -1},
      {"0x # c\n", -1},
      {"12a\n", -1},
      {"0xG\n", -1},
      {"2147483647\n", 2147483647},
      {"2147483648\n", -1},
      {"9999999999999999999999\n", -1},
      {"2 147 483 648\n", -1},
      {"0x7FFFFFFF\n", 2147483647},
      {"0x80000000\n", -1},
      {"0\n", -1},  // ticks 0: a timer that never runs
      {"-5\n", -1},
  };
  std::string head;
  for (int i = 1; i <= 32; ++i) head += std::to_string(i) + "\n";
  for (auto& c : cases) {
    QVC_PRM p;
    std::string text = head + c.line + "1800\n";
    int rc = Parse(text, &p);
    if (c.value < 0) {
      EXPECT_EQ(rc, 33) << c.line;
    } else {
      EXPECT_EQ(rc, 0) << c.line;
      EXPECT_EQ(p.ticks, c.value) << c.line;
    }
  }
}

TEST(QvcParams, ControlBytesAndLongLines) {
  QVC_PRM p;
  std::string head;
  for (int i = 1; i <= 32; ++i) head += std::to_string(i) + "\n";
  // A NUL inside a number is skipped like the other controls, not a line end.
  std::string text = head + std::string("3\0" "1\n", 4) + "7\n";
  ASSERT_EQ(Parse(text, &p), 0);
  EXPECT_EQ(p.ticks, 31);
  // Only the first 499 characters count; the rest of the line is skipped, never a line of its own.
  std::string longline = "31" + std::string(497, ' ') + "x5\n";  // 'x' is character 500
  ASSERT_EQ(Parse(head + longline + "7\n", &p), 0);
  EXPECT_EQ(p.ticks, 31);
  std::string longer = "31" + std::string(496, ' ') + "x5\n";  // 'x' is character 499
  EXPECT_EQ(Parse(head + longer + "7\n", &p), 33);
  // An address line cut at 499 characters: the rest is not read as an 11th line.
  std::string addr = Mandatory() + "allow all" + std::string(495, ' ') + "deny all\n";
  ASSERT_EQ(Parse(addr, &p), 0);
  EXPECT_EQ(p.ip_n, 1);
  EXPECT_EQ(p.ip_hosts[0].allow, 1);
}

TEST(QvcParams, FileEndsAndErrorsByLine) {
  QVC_PRM p;
  std::string m = Mandatory();
  // The last number of the file needs a line end or a comment.
  EXPECT_EQ(Parse(m.substr(0, m.size() - 1), &p), 34);
  EXPECT_EQ(Parse(m.substr(0, m.size() - 1) + "#", &p), 0);
  // 33 numbers: missing the 34th.
  std::string m33;
  for (int i = 1; i <= 33; ++i) m33 += std::to_string(i) + "\n";
  EXPECT_EQ(Parse(m33, &p), 34);
  // Comments and blank lines anywhere shift the line numbers.
  EXPECT_EQ(Parse("# head\n\n" + m33 + "allow all\n", &p), 36);
  // Optional numbers are read while present; a value of 5000 for deadtick has no effect.
  std::string m2;
  for (int i = 1; i <= 33; ++i) m2 += std::to_string(i) + "\n";
  m2 += "5000\n8000\n4\n";
  ASSERT_EQ(Parse(m2 + "deny 10.1.2.3\n", &p), 0);
  EXPECT_EQ(p.deadtick, 1800);
  EXPECT_EQ(p.tcp_socket, 8000);
  EXPECT_EQ(p.tcp_asocketno, 4);
  EXPECT_EQ(p.tcp_maxconn, 0);
  EXPECT_EQ(p.ip_n, 1);
  // tcp_socket above 65535 is an error of the file.
  EXPECT_EQ(Parse(m + "65536\n", &p), 35);
  ASSERT_EQ(Parse(m + "65535\n", &p), 0);
  EXPECT_EQ(p.tcp_socket, 65535);
  // All 41 numbers then a 42nd number line: an address line that does not parse.
  std::string all = m;
  for (int i = 35; i <= 41; ++i) all += "1\n";
  EXPECT_EQ(Parse(all + "1\n", &p), 42);
}

TEST(QvcParams, AddressLines) {
  const struct {
    const char* line;
    bool ok;
    int allow;
    const char* ip;
    const char* mask;
  } cases[] = {
      {"allow all", true, 1, "0.0.0.0", "0.0.0.0"},
      {"DENY ALL", true, 0, "0.0.0.0", "0.0.0.0"},
      {"  \tAllow\t10.0.0.0/255.0.0.0", true, 1, "10.0.0.0", "255.0.0.0"},
      {"deny 127.0.0.2", true, 0, "127.0.0.2", "255.255.255.255"},
      {"deny 127.0.0.2  \t", true, 0, "127.0.0.2", "255.255.255.255"},
      {"allow 10.1/255.255.0.0", true, 1, "10.0.0.1", "255.255.0.0"},  // inet_aton forms
      {"allow 1\x01" "92.168.1.1", true, 1, "192.168.1.1", "255.255.255.255"},  // controls dropped
      {"permit all", false, 0, "", ""},
      {"allow", false, 0, "", ""},
      {"allowall", false, 0, "", ""},
      {"allow 300.1.1.1", false, 0, "", ""},
      {"allow 10.0.0.0/", false, 0, "", ""},
      {"allow /255.0.0.0", false, 0, "", ""},
      {"allow 10.0.0.0/x", false, 0, "", ""},
      {"allow 10.0.0.1 extra", false, 0, "", ""},
  };
  for (auto& c : cases) {
    QVC_PRM p;
    int rc = Parse(Mandatory() + c.line + "\n", &p);
    if (!c.ok) {
      EXPECT_EQ(rc, 35) << c.line;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.line;
    ASSERT_EQ(p.ip_n, 1) << c.line;
    EXPECT_EQ(p.ip_hosts[0].allow, c.allow) << c.line;
    EXPECT_EQ(p.ip_hosts[0].ip, Ip(c.ip)) << c.line;
    EXPECT_EQ(p.ip_hosts[0].mask, Ip(c.mask)) << c.line;
  }
  // Ten lines and comments are fine; an 11th line is an error.
  std::string ten = Mandatory();
  for (int i = 0; i < 10; ++i) ten += "# c\nallow 10.0.0." + std::to_string(i) + "\n";
  QVC_PRM p;
  EXPECT_EQ(Parse(ten, &p), 0);
  EXPECT_EQ(p.ip_n, 10);
  EXPECT_EQ(Parse(ten + "deny all\n", &p), 34 + 21);
}

TEST(QvcParams, Filter) {
  QVC_PRM p;
  ASSERT_EQ(Parse(Mandatory() + "allow 10.0.0.0/255.0.0.0\ndeny all\n", &p), 0);
  const struct {
    const char* addr;
    int allowed;
  } cases[] = {{"10.0.0.0", 1}, {"10.255.255.255", 1}, {"11.0.0.0", 0}, {"9.255.255.255", 0}};
  for (auto& c : cases) EXPECT_EQ(QvcAddressAllowed(p, Ip(c.addr)), c.allowed) << c.addr;
  ASSERT_EQ(Parse(Mandatory() + "deny all\n", &p), 0);
  EXPECT_EQ(QvcAddressAllowed(p, Ip("127.0.0.1")), 0);
  ASSERT_EQ(Parse(Mandatory() + "deny 127.0.0.2\n", &p), 0);
  EXPECT_EQ(QvcAddressAllowed(p, Ip("127.0.0.1")), 1) << "no match allows";
  EXPECT_EQ(QvcAddressAllowed(p, Ip("127.0.0.2")), 0);
  // The comparison is (address AND mask) = ip with ip as written: a line whose ip has bits
  // outside its mask matches nothing.
  ASSERT_EQ(Parse(Mandatory() + "deny 10.0.0.1/255.0.0.0\n", &p), 0);
  EXPECT_EQ(QvcAddressAllowed(p, Ip("10.0.0.1")), 1);

  QvcParameters = p;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  EXPECT_EQ(valid_address(reinterpret_cast<sockaddr*>(&v6)), 0) << "only IPv4";
  EXPECT_EQ(valid_address(nullptr), 0);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = Ip("10.0.0.1");
  EXPECT_EQ(valid_address(reinterpret_cast<sockaddr*>(&v4)), 1);
  std::memset(&QvcParameters, 0, sizeof QvcParameters);
}

TEST(QvcParams, ReadFileKeepsRecordOnError) {
  char dir[] = "/tmp/qvcprmXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string good = std::string(dir) + "/good.cfg", bad = std::string(dir) + "/bad.cfg";
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write(good, Mandatory() + "8000\n");
  write(bad, Mandatory() + "8000\nallow nowhere\n");
  std::memset(&QvcParameters, 0, sizeof QvcParameters);
  ASSERT_EQ(read_param_file(good.c_str()), 1);
  EXPECT_EQ(QvcParameters.tcp_socket, 8000);
  QVC_PRM before = QvcParameters;
  EXPECT_EQ(read_param_file(bad.c_str()), 0);
  EXPECT_EQ(std::memcmp(&before, &QvcParameters, sizeof before), 0);
  EXPECT_EQ(read_param_file((std::string(dir) + "/missing.cfg").c_str()), 0);
  EXPECT_EQ(read_param_file(std::string(1001, 'a').c_str()), 0);
  EXPECT_EQ(std::memcmp(&before, &QvcParameters, sizeof before), 0);
  unlink(good.c_str());
  unlink(bad.c_str());
  rmdir(dir);
  std::memset(&QvcParameters, 0, sizeof QvcParameters);
}

// Random mutations of a good file: never a sanitizer report; a refused file leaves the record.
TEST(QvcParams, MutationLoop) {
  const char* env = std::getenv("VK_FUZZ_SECONDS");
  const int rounds = env ? std::atoi(env) * 20000 : 20000;
  std::string base = "# x\n" + Mandatory() + "0x1F40 # port\n4\n130\n0\n0\n1\n1\n" +
                     "allow 10.0.0.0/255.0.0.0\ndeny 127.0.0.2\ndeny all\n";
  std::mt19937 rng(12345);
  const char alphabet[] = "0123456789xX#/ \t\n\r\0.abcdefAZ-";
  for (int r = 0; r < rounds; ++r) {
    std::string s = base;
    int n = 1 + int(rng() % 6);
    for (int k = 0; k < n; ++k) {
      size_t pos = rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (pos < s.size()) s[pos] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        case 2:
          if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
          break;
        case 3:
          s.insert(pos, std::string(rng() % 600, char('0' + rng() % 10)));
          break;
      }
    }
    QVC_PRM p;
    int rc = ParseQvcParams(s.data(), s.size(), &p);
    if (rc == 0) {
      EXPECT_LE(p.ip_n, QVC_MAX_IP_HOSTS);
      EXPECT_EQ(p.deadtick, 1800);
      EXPECT_GT(p.ticks, 0);
      EXPECT_LE(p.tcp_socket, 65535);
    } else {
      EXPECT_GT(rc, 0);
    }
  }
}

// A refused file names the line, what was expected there and the text found, in plain ASCII (the
// message reaches a terminal of any code page and the log).
TEST(QvcParams, RefusalNamesLineWhatAndText) {
  std::string m33;
  for (int i = 1; i <= 33; ++i) m33 += std::to_string(i) + "\n";
  const std::string eleven = [] {
    std::string s;
    for (int i = 0; i < 11; ++i) s += "allow 10.0.0." + std::to_string(i) + "\n";
    return s;
  }();
  struct {
    std::string text;
    int line;
    const char* what;  // a part of the reason
    const char* found;  // the text named
  } rows[] = {
      {"tcp_socket = 8000\n", 1, "1. szam (stat_ServicePck) helyett nem szam", "tcp_socket = 8000"},
      {"1\n2\n3x\n", 3, "3. szam (udp_ssocket) rossz", "3x"},
      {m33, 34, "a file vege: a(z) 34. szam (deadtick) hianyzik", ""},
      {Mandatory() + "70000\n", 35, "35. szam (tcp_socket): a port legfeljebb 65535", "70000"},
      {Mandatory() + "8000\nallow 1.2.3.x\n", 36, "rossz cim sor", "allow 1.2.3.x"},
      {Mandatory() + eleven, 45, "tul sok cim sor (legfeljebb 10)", "allow 10.0.0.10"},
      {Mandatory() + "limit connrate x\n", 35, "rossz limit sor", "limit connrate x"},
      {"\x01\xe9\n", 1, "helyett nem szam", "??"},
  };
  for (const auto& r : rows) {
    QVC_PRM p;
    QvcParseError why;
    EXPECT_EQ(ParseQvcParams(r.text.data(), r.text.size(), &p, &why), r.line) << r.text;
    EXPECT_EQ(why.line, r.line);
    EXPECT_NE(std::string(why.what).find(r.what), std::string::npos) << why.what;
    EXPECT_EQ(std::string(why.text), r.found);
    for (const char* s : {why.what, why.text})
      for (const char* c = s; *c; ++c) EXPECT_TRUE(*c >= ' ' && *c < 0x7F) << s;
  }
}
