// cliwork end to end against the real dorvik on a sample database: the packet order of a session,
// the login answer's reference, refused logins (wrong password, unknown account, locked account)
// ending with exit 6 and nothing after the refusal but the unregistration, the keep-alive, and no
// trace of the password or of the module file afterwards.
//
// tests/client/module_proxy.py relays the connection and records the code of every request the
// client sends; in one test it also answers the module request itself with the sample database's
// module in chunks of its own size. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_server.h"
#include "loopback_port.h"
#include "qvuserstr.h"

namespace fs = std::filesystem;

namespace {

int Sh(const std::string& cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadAllText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string Hex(const std::string& s, bool upper) {
  std::string h;
  for (unsigned char c : s) {
    char b[3];
    std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", c);
    h += b;
  }
  return h;
}

// A sample database with anna (password), bela (locked: no password) and the administrator;
// dorvik running on it for the whole suite of one test.
class CliworkRun : public ::testing::Test {
 protected:
  fs::path dir, db, exe, cw, tmp;
  std::string bin = VK_BINARY_DIR, src = VK_SOURCE_DIR;
  const std::string pw = "Pw-Secret-42";
  std::string anna_ref;
  pid_t server = -1;
  int port = 0;
  bool serve_module = false;  // the relay answers the module request itself

  void SetUp() override {
    char t[] = "/tmp/vk_cliwork_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    db = dir / "db";
    exe = dir / "bin";
    cw = dir / "cw";
    tmp = dir / "tmp";
    for (const fs::path& p : {exe, cw, tmp, dir / "log"}) fs::create_directories(p);
    std::ofstream(dir / "pw") << pw << "\n";
    std::ofstream(dir / "apw") << "Adm-Secret-7\n";
    ASSERT_EQ(Sh(bin + "/sampledb create " + db.string() + " --password-file " + (dir / "apw").string() +
                 " >/dev/null"),
              0);
    ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " anna --password-file " + (dir / "pw").string() + " >" +
                 (dir / "anna.txt").string()),
              0);
    ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " bela --no-password >/dev/null"), 0);
    std::string a = ReadAllText(dir / "anna.txt");
    ASSERT_EQ(a.rfind("user ", 0), 0u) << a;
    anna_ref = a.substr(5, a.find_first_of("\r\n") - 5);
    fs::copy_file(bin + "/dorvik", exe / "dorvik");
    fs::permissions(exe / "dorvik", fs::perms::owner_all);
    fs::copy(db / "wqm", exe / "wqm", fs::copy_options::recursive);
    fs::copy_file(bin + "/cliwork", cw / "cliwork");
    fs::permissions(cw / "cliwork", fs::perms::owner_all);
    port = FreeLoopbackPort();
    ASSERT_TRUE(WriteTestQvcomm((exe / "qvcomm.cfg").string(), port));
    server = SpawnDorvik((exe / "dorvik").string(), db.string(), (dir / "log").string(),
                         (dir / "console.txt").string(), {"-logon"});
    ASSERT_GT(server, 0);
    ASSERT_TRUE(WaitConnectable(port, 300)) << ReadAllText(dir / "console.txt");
  }
  void TearDown() override {
    StopDorvik(server);
    Sh("rm -rf " + dir.string());
  }

  struct Run {
    int exit = -1;
    std::string out, err, log;
    std::vector<std::string> codes;
  };
  // One cliwork run through a fresh relay: configuration (user, password), the input lines, and
  // a shell condition that holds the input open until it is true (bounded).
  Run Cliwork(const std::string& user, const std::string& password, const std::string& input,
              const std::string& hold = "", const std::string& env = "") {
    static int n = 0;
    ++n;
    int relay = FreeLoopbackPort();
    fs::path codes = dir / ("codes" + std::to_string(n) + ".txt");
    std::string proxy = "python3 " + src + "/tests/client/module_proxy.py " + std::to_string(relay) + " " +
                        std::to_string(port) + " " + (serve_module ? (db / "wqm" / "dbdescx.wqm").string() : "-") +
                        " " + codes.string();
    Sh(proxy + " >/dev/null 2>&1 &");
    for (int i = 0; i < 300 && !fs::exists(codes.string() + ".ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::ofstream f(cw / "cliwork.cfg");
      f << "servertcp=127.0.0.1:" << relay << "\nuser=" << user << "\npassword=" << password
        << "\nlogfile=" << (dir / "cliwork.log").string() << "\nloglevel=6\n";
    }
    fs::permissions(cw / "cliwork.cfg", fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(dir / "cliwork.log");
    std::ofstream(dir / "in.txt") << input;
    std::string feed = "cat " + (dir / "in.txt").string();
    if (!hold.empty()) feed = "(" + feed + "; i=0; while ! (" + hold + ") && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done)";
    Run r;
    r.exit = Sh(feed + " | env TMPDIR=" + tmp.string() + " " + env + " timeout 60 " + (cw / "cliwork").string() +
                " >" + (dir / "out.txt").string() + " 2>" + (dir / "err.txt").string());
    r.out = ReadAllText(dir / "out.txt");
    r.err = ReadAllText(dir / "err.txt");
    r.log = ReadAllText(dir / "cliwork.log");
    for (int i = 0; i < 100; ++i) {  // the relay writes the last codes as the connection closes
      r.codes = Lines(ReadAllText(codes));
      if (!r.codes.empty() && r.codes.back() == "0103") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }
};

TEST_F(CliworkRun, SessionOrderLoginAndStop) {
  Run r = Cliwork("anna", pw, "whoami\nhunmark 136\nhunmark 137\nabort 113\nbogus\nfeatures\n");
  EXPECT_EQ(r.exit, 0) << r.err << r.log;
  std::vector<std::string> out = Lines(r.out);
  ASSERT_GE(out.size(), 6u) << r.out;
  EXPECT_EQ(out[0], "USER " + anna_ref + " anna");
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.begin() + 5),
            (std::vector<std::string>{"1", "0", "ERR 208 113", "ERR 2 0"}));
  EXPECT_EQ(out[5].rfind("FEAT ", 0), 0u);
  // Registration, feature list, module, login; no other request before the login; logout and
  // unregistration at the end.
  ASSERT_GE(r.codes.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(r.codes.begin(), r.codes.begin() + 4),
            (std::vector<std::string>{"0102", "011b", "0101", "0104"}));
  EXPECT_EQ(std::vector<std::string>(r.codes.end() - 2, r.codes.end()), (std::vector<std::string>{"0105", "0103"}));
  // No module file is left behind.
  for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left: " << e.path();
}

TEST_F(CliworkRun, RefusedLoginsEndWithExit6AndOnlyTheUnregistration) {
  struct Case {
    const char* what;
    std::string user, password;
  } cases[] = {
      {"wrong password", "anna", "wrong-" + pw},
      {"unknown account", "nincsilyen", pw},
      {"locked account", "bela", pw},
  };
  for (auto& c : cases) {
    Run r = Cliwork(c.user, c.password, "whoami\n");
    EXPECT_EQ(r.exit, 6) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.codes, (std::vector<std::string>{"0102", "011b", "0101", "0104", "0103"})) << c.what;
    for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << c.what << " left: " << e.path();
  }
  // The server counted the one wrong password once.
  std::string slog = ReadAllText(dir / "console.txt") + ReadAllText(dir / "log" / "dorvik.log");
  size_t n = 0;
  for (size_t at = slog.find("'anna' hiba"); at != std::string::npos; at = slog.find("'anna' hiba", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << slog;
}

TEST_F(CliworkRun, ModuleChunksFromTheRelay) {
  serve_module = true;
  Run r = Cliwork("anna", pw, "whoami\n");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "USER " + anna_ref + " anna\n");
  for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left: " << e.path();
}

TEST_F(CliworkRun, KeepAliveUnderAShortInterval) {
  Run r = Cliwork("anna", pw, "whoami\n", "cat " + (dir / "codes*.txt").string() + " | grep -q 0107",
                  "CLIWORK_ALIVE_MS=200");
  EXPECT_EQ(r.exit, 0) << r.err;
  bool alive = false;
  for (auto& c : r.codes) alive = alive || c == "0107";
  EXPECT_TRUE(alive);
}

TEST_F(CliworkRun, NoPasswordInLogOutputOrFiles) {
  Run r = Cliwork("anna", pw, "whoami\nfeatures\nwhoami\n");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.log.find("Logging in as"), std::string::npos) << r.log;  // the level-6 log was written
  char own[64];
  AsciiToUserN(pw.c_str(), own, sizeof own);
  std::string all = r.out + r.err + r.log;
  for (const std::string& s : {pw, std::string(own), Hex(pw, false), Hex(pw, true), std::string("Secret-42")})
    EXPECT_EQ(all.find(s), std::string::npos) << s;
  for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left: " << e.path();
}

// A client killed while the module is coming in leaves no module file behind (the file is made
// only when the module is complete, and then removed on every path the process survives).
TEST_F(CliworkRun, KilledDuringTheDownloadLeavesNoModuleFile) {
  int relay = FreeLoopbackPort();
  fs::path codes = dir / "codes_kill.txt";
  Sh("python3 " + src + "/tests/client/module_proxy.py " + std::to_string(relay) + " " + std::to_string(port) + " " +
     (db / "wqm" / "dbdescx.wqm").string() + " " + codes.string() + " 1000 stall >/dev/null 2>&1 &");
  for (int i = 0; i < 300 && !fs::exists(codes.string() + ".ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::ofstream f(cw / "cliwork.cfg");
    f << "servertcp=127.0.0.1:" << relay << "\nuser=anna\npassword=" << pw << "\nlogpath=stderr\n";
  }
  fs::permissions(cw / "cliwork.cfg", fs::perms::owner_read | fs::perms::owner_write);
  fs::path stop = dir / "stop", pidfile = dir / "cliwork.pid";
  Sh("(i=0; while [ $i -lt 300 ] && [ ! -e " + stop.string() + " ]; do sleep 0.1; i=$((i+1)); done) | env TMPDIR=" +
     tmp.string() + " " + (cw / "cliwork").string() + " >/dev/null 2>&1 & echo $! > " + pidfile.string());
  bool asked = false;
  for (int i = 0; i < 300 && !asked; ++i) {
    asked = ReadAllText(codes).find("0101") != std::string::npos;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first chunk arrives
  pid_t pid = pid_t(std::atoi(ReadAllText(pidfile).c_str()));
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  for (int i = 0; i < 300 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ofstream(stop.string()) << "";
  EXPECT_TRUE(asked);
  for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left: " << e.path();
}

}  // namespace
