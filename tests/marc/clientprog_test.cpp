// The program services over the network: marcclient against the real dorvik on the sample
// database with the catalogue loaded. The export of every record through the connection gives
// the same bytes as the export over the database opened in-process; records, keys, key lists
// and index walks come back as the database holds them. Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_server.h"
#include "loopback_port.h"
#include "marcfix.h"
#include "qvunicode.h"

namespace fs = std::filesystem;
using namespace marctest;

namespace {

int Sh(const std::string& cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
  return h;
}

// One sample database with the catalogue, its in-process export and dorvik on it, for the
// whole suite.
class ClientProg : public ::testing::Test {
 protected:
  static fs::path dir;
  static pid_t server;
  static int port;
  static std::vector<std::string> refs;      // every exported record's reference
  static std::map<std::string, std::string> local;  // reference -> its in-process export
  static std::string index_dump;             // recdb's "index key ref" lines

  static void SetUpTestSuite() {
    char t[] = "/tmp/vk_marccl_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    fs::path db = dir / "db", exe = dir / "bin", cl = dir / "cl";
    for (const fs::path& p : {exe, cl, dir / "log", dir / "tmp"}) fs::create_directories(p);
    std::string bin = BinaryDir();
    std::ofstream(dir / "pw") << "Pw-Marc-42\n";
    ASSERT_EQ(Sh(bin + "/sampledb create " + db.string() + " >/dev/null 2>&1 && " + bin + "/sampledb load " +
                 db.string() + " " + SourceDir() + "/tools/sample/catalogue.txt >/dev/null 2>&1 && " + bin +
                 "/sampledb user " + db.string() + " anna --password-file " + (dir / "pw").string() +
                 " >/dev/null"),
              0);
    // The in-process export, one record at a time.
    std::string list = ReadFile(CaptureTo(Tool() + " db " + db.string() + " --all -o " + (dir / "all.mrc").string()));
    for (const std::string& l : Lines(list)) {
      std::istringstream f(l);
      std::string ref, n;
      if (f >> ref >> n && ref != "END" && n != "ERR" && n != "0") refs.push_back(ref);
    }
    for (const std::string& r : refs) {
      fs::path o = dir / "one.mrc";
      Sh(Tool() + " db " + db.string() + " " + r + " -o " + o.string() + " >/dev/null 2>&1");
      local[r] = ReadFile(o.string());
    }
    index_dump = ReadFile(CaptureTo(bin + "/recdb --desc '" + (db / "wqm" / "dbdescx.wqm").string() + "' dump '" +
                                    db.string() + "'"));
    fs::copy_file(bin + "/dorvik", exe / "dorvik");
    fs::copy(db / "wqm", exe / "wqm", fs::copy_options::recursive);
    fs::copy_file(bin + "/marcclient", cl / "marcclient");
    port = FreeLoopbackPort();
    ASSERT_TRUE(WriteTestQvcomm((exe / "qvcomm.cfg").string(), port));
    {
      std::ofstream f(cl / "marcclient.cfg");
      f << "servertcp=127.0.0.1:" << port << "\nuser=anna\npassword=Pw-Marc-42\nlogfile="
        << (dir / "marcclient.log").string() << "\n";
    }
    fs::permissions(cl / "marcclient.cfg", fs::perms::owner_read | fs::perms::owner_write);
    server = SpawnDorvik((exe / "dorvik").string(), db.string(), (dir / "log").string(),
                         (dir / "console.txt").string(), {"-logon"});
    ASSERT_GT(server, 0);
    ASSERT_TRUE(WaitConnectable(port, 300)) << ReadFile((dir / "console.txt").string());
  }

  static void TearDownTestSuite() {
    StopDorvik(server);
    Sh("rm -rf " + dir.string());
  }

  // Runs a command with its standard output in a file; the file's name.
  static std::string CaptureTo(const std::string& cmd) {
    static int n = 0;
    std::string o = (dir / ("cap" + std::to_string(++n) + ".txt")).string();
    Sh(cmd + " >" + o + " 2>/dev/null");
    return o;
  }

  // One marcclient run: the input lines, its output lines.
  std::vector<std::string> Client(const std::string& input, int* exit_code = nullptr) {
    std::ofstream(dir / "in.txt") << input;
    int rc = Sh("env TMPDIR=" + (dir / "tmp").string() + " timeout 120 " + (dir / "cl" / "marcclient").string() +
                " <" + (dir / "in.txt").string() + " >" + (dir / "out.txt").string() + " 2>" +
                (dir / "err.txt").string());
    if (exit_code) *exit_code = rc;
    return Lines(ReadFile((dir / "out.txt").string()));
  }
};

fs::path ClientProg::dir;
pid_t ClientProg::server = -1;
int ClientProg::port = 0;
std::vector<std::string> ClientProg::refs;
std::map<std::string, std::string> ClientProg::local;
std::string ClientProg::index_dump;

TEST_F(ClientProg, ExportOverTheConnectionEqualsTheInProcessExport) {
  ASSERT_GE(refs.size(), 40u);
  std::string input;
  for (const std::string& r : refs) input += "export " + r + " C23\n";  // marcexport's options
  int rc = -1;
  std::vector<std::string> out = Client(input, &rc);
  EXPECT_EQ(rc, 0) << ReadFile((dir / "err.txt").string());
  ASSERT_EQ(out.size(), refs.size());
  for (size_t i = 0; i < refs.size(); i++) {
    ASSERT_FALSE(local[refs[i]].empty()) << refs[i];
    EXPECT_EQ(out[i], "MARC 0 " + Hex(local[refs[i]])) << refs[i];
  }
}

TEST_F(ClientProg, RecordsIdentityAndFailures) {
  std::vector<std::string> out = Client("read a184\nread a999999\nident\nbogus\nread\nexport a184 C23\n");
  ASSERT_EQ(out.size(), 6u) << ReadFile((dir / "err.txt").string());
  // The record read twice into one handle comes back whole (its copy's back reference p185 at
  // its end).
  EXPECT_EQ(out[0].rfind("READ 0 ", 0), 0u) << out[0];
  EXPECT_NE(out[0].find("b900003f0100"), std::string::npos) << out[0];
  // A record that is not there: the server's refusal reaches the caller.
  EXPECT_EQ(out[1].rfind("ERR ", 0), 0u) << out[1];
  // No library context in this client: the default identity.
  EXPECT_EQ(out[2], "LIB ||iz16777215.0(null)|iz16777215.0(null)");
  EXPECT_EQ(out[3], "ERR 2 0");
  EXPECT_EQ(out[4], "ERR 2 0");
  // The session goes on after a refusal.
  EXPECT_EQ(out[5], "MARC 0 " + Hex(local["a184"]));
}

}  // namespace

namespace {

// Index entries of the dump ("index key ref" lines) of one index: their references.
std::vector<std::string> IndexRefs(const std::string& dump, const std::string& index) {
  std::vector<std::string> v;
  for (const std::string& l : Lines(dump)) {
    std::istringstream f(l);
    std::string idx, key, ref;
    if (f >> idx >> key >> ref && idx == index) v.push_back(ref);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Keys, searches and hit sets through the server: a key found in the barcode index, a search of
// the copy-state index walked page by page, the index's reference count, the hit set's life
// kept; each against the index entries the database holds.
TEST_F(ClientProg, KeysSearchesAndHitSetsOverTheConnection) {
  std::vector<std::string> barcodes = IndexRefs(index_dump, "36");
  std::vector<std::string> states = IndexRefs(index_dump, "46");
  ASSERT_EQ(states.size(), 44u);
  std::vector<std::string> out =
      Client("findkey 36 LT-000011\nfindkey 36 LT-999999\nsearch 46 szabad\nwalk -\nidxcount 46\nthlife -\n");
  ASSERT_GE(out.size(), 5u) << ReadFile((dir / "err.txt").string());
  ASSERT_EQ(out[0].rfind("KEY 0 ", 0), 0u) << out[0];
  EXPECT_TRUE(std::binary_search(barcodes.begin(), barcodes.end(), out[0].substr(6))) << out[0];
  EXPECT_EQ(out[1].rfind("KEY ", 0), 0u);
  EXPECT_NE(out[1].rfind("KEY 0 ", 0), 0u) << out[1];
  ASSERT_EQ(out[2].rfind("TH ", 0), 0u);
  EXPECT_NE(out[2], "TH 0");
  std::vector<std::string> walked;
  size_t i = 3;
  for (; i < out.size() && out[i].rfind("HIT ", 0) == 0; ++i) {
    std::istringstream f(out[i].substr(4));
    std::string ref;
    f >> ref;
    walked.push_back(ref);
  }
  ASSERT_LT(i + 2, out.size());
  EXPECT_EQ(out[i], "END 44 1");
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, states);
  EXPECT_EQ(out[i + 1], "COUNT 44");
  EXPECT_EQ(out[i + 2], "LIFE 0");
}

}  // namespace
