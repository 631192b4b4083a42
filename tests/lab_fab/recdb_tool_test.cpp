// recdb: a database made, written through the upkeep, dumped and recomputed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "filtfix.h"
#include "thproj.h"
#include "scratch.h"

namespace {

const std::string kTool = std::string(VK_BINARY_DIR) + "/recdb";

int Tool(const std::string& args, std::string* out, const std::string& input = "") {
  std::string in = std::string(VK_BINARY_DIR) + "/recdb_in_" + std::to_string(getpid());
  {
    std::ofstream f(in);
    f << input;
  }
  std::string cmd = kTool + " " + args + " <" + in + " 2>/dev/null";
  out->clear();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = pclose(p);
  unlink(in.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Bytes(const std::string& dir) {
  std::string all;
  for (const char* f : {"qvkatx.ndx", "qvkatx.pos", "qvsysx.ndx", "qvsysx.pos"}) {
    std::ifstream in(dir + "/" + f, std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {}) + "|";
  }
  return all;
}

class RecdbTool : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeScratchDir("tmp_recdb", VK_BINARY_DIR) + "/db"; }
  void TearDown() override { RemoveTree(dir_.substr(0, dir_.size() - 3)); }
  std::string dir_;
};

}  // namespace

TEST_F(RecdbTool, RunDumpExpectRecords) {
  std::string o, d, e;
  ASSERT_EQ(0, Tool("init " + dir_, &o));
  EXPECT_EQ(1, Tool("init " + dir_, &o));  // not empty
  const std::string script =
      "# a person, a volume, a book and two copies with one barcode\n"
      "add 53 48=\"Kovacs Janos\"\n"
      "add 49 48=\"Kotet\"\n"
      "add 48 48=\"Az elso konyv\" 49=alcim 49=alcim 59=1999 70=$2 87=$3\n"
      "add 63 48=L-1 53=$4\n"
      "add 63 48=L-1 53=$4\n"
      "conn $4 32768\n"
      "conn $4 7\n"
      "set $4 48=\"Masik cim\" 59!\n"
      "change $2 48=\"Nagy Eva\"\n"
      "del $9\n";
  ASSERT_EQ(0, Tool("run " + dir_ + " -", &o, script));
  EXPECT_NE(o.find("msg\t"), std::string::npos) << o;
  EXPECT_NE(o.find("6\tadd\t84\t-\n"), std::string::npos) << o;
  EXPECT_NE(o.find("7\tconn\t107\t1\n"), std::string::npos) << o;
  EXPECT_NE(o.find("8\tconn\t84\t5\n"), std::string::npos) << o;
  EXPECT_NE(o.find("11\tdel\t50\t-\n"), std::string::npos) << o;  // line 9 added nothing
  ASSERT_EQ(0, Tool("dump " + dir_, &d));
  ASSERT_EQ(0, Tool("expect " + dir_, &e));
  EXPECT_EQ(d, e);
  EXPECT_FALSE(d.empty());
  ASSERT_EQ(0, Tool("records " + dir_ + " 53", &o));
  EXPECT_NE(o.find("48=\"Nagy Eva\""), std::string::npos) << o;
  // A run that changes no key writes nothing into the index files.
  std::string before = Bytes(dir_);
  ASSERT_EQ(0, Tool("run " + dir_ + " -", &o, "conn f1 7\n"));
  EXPECT_EQ(before, Bytes(dir_));
  // A line that does not parse: exit 2, nothing applied.
  EXPECT_EQ(2, Tool("run " + dir_ + " -", &o, "add 53 48=X\nfrobnicate\n"));
  ASSERT_EQ(0, Tool("dump " + dir_, &o));
  EXPECT_EQ(d, o);
  // A refused lock ends the operation with nothing of it kept.
  ASSERT_EQ(0, Tool("run --locked b2 " + dir_ + " -", &o, "add 48 48=Masodik 87=b2\n"));
  EXPECT_NE(o.find("1\tadd\t78\t-"), std::string::npos) << o;
  ASSERT_EQ(0, Tool("dump " + dir_, &o));
  EXPECT_EQ(d, o);
}

// The display commands on a database the tool made: the display string of a stored record, its
// answer body, and the operand and reading errors.
TEST_F(RecdbTool, DisplayCommandsOnAStoredRecord) {
  std::string o;
  ASSERT_EQ(0, Tool("init " + dir_, &o));
  ASSERT_EQ(0, Tool("run " + dir_ + " -", &o, "add 53 48=\"Kovacs Janos\"\n"));
  ASSERT_EQ(0, Tool("records " + dir_, &o));
  std::string ref = o.substr(0, o.find('\t'));
  ASSERT_FALSE(ref.empty()) << o;

  ASSERT_EQ(0, Tool("show " + dir_ + " " + ref + " 0x8001", &o));
  EXPECT_EQ(o.rfind("0\t", 0), 0u) << o;
  EXPECT_NE(o.find("\tKovacs Janos\n"), std::string::npos) << o;
  ASSERT_EQ(0, Tool("packet " + dir_ + " " + ref + " 1", &o));
  EXPECT_EQ(o.rfind("0\t", 0), 0u) << o;

  EXPECT_EQ(2, Tool("show " + dir_ + " " + ref, &o));          // no FORM
  EXPECT_EQ(2, Tool("show " + dir_ + " zz 1", &o));            // bad REF
  EXPECT_EQ(2, Tool("show", &o));                              // no DIR
  EXPECT_EQ(1, Tool("show " + dir_ + " f200 1", &o));          // no such record
}

TEST_F(RecdbTool, FilterCommandsOnAStoredRecord) {
  std::string o;
  ASSERT_EQ(0, Tool("init " + dir_, &o));
  ASSERT_EQ(0, Tool("run " + dir_ + " -", &o, "add 53 48=\"Kovacs Janos\"\n"));
  ASSERT_EQ(0, Tool("records " + dir_, &o));
  std::string ref = o.substr(0, o.find('\t'));
  ASSERT_FALSE(ref.empty()) << o;
  auto put = [&](const std::string& name, const std::vector<uint8_t>& b) {
    std::string path = dir_ + "." + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return path;
  };
  // Field 48 present: passes, with one collected place; field 49 absent: fails.
  std::string has48 = put("has48", filtfix::Body({filtfix::Cond(0, 48, foNotEmpty)}).b);
  std::string has49 = put("has49", filtfix::Body({filtfix::Cond(0, 49, foNotEmpty)}).b);
  ASSERT_EQ(0, Tool("filter " + dir_ + " " + has48 + " " + ref, &o));
  EXPECT_EQ(ref + "\t1\n", o);
  ASSERT_EQ(0, Tool("filter " + dir_ + " --collect " + has48 + " " + ref, &o));
  EXPECT_EQ(o.rfind(ref + "\t1\t", 0), 0u) << o;
  EXPECT_EQ(o.find("\t-\n"), std::string::npos) << o;
  ASSERT_EQ(0, Tool("filter " + dir_ + " --client 7 " + has49 + " " + ref, &o));
  EXPECT_EQ(ref + "\t0\n", o);
  // A hit set made with --set is accepted; an id below the hit-set range is not.
  ASSERT_EQ(0, Tool("filter " + dir_ + " --set 1152:1:" + ref + " " + has48 + " " + ref, &o));
  EXPECT_EQ(ref + "\t1\n", o);
  // A malformed body is a result.
  std::string bad = put("bad", {21, 0, 0, 0});
  ASSERT_EQ(0, Tool("filterex " + dir_ + " " + bad + " " + ref, &o));
  EXPECT_EQ(ref + "\t-133\n", o);
  ASSERT_EQ(0, Tool("filter " + dir_ + " --collect " + bad + " " + ref, &o));
  EXPECT_EQ(ref + "\t-133\t-\n", o);

  EXPECT_EQ(2, Tool("filter " + dir_ + " " + has48, &o));                      // no REF
  EXPECT_EQ(2, Tool("filterex " + dir_ + " " + has48 + " zz", &o));            // bad REF
  EXPECT_EQ(2, Tool("filter " + dir_ + " --set 99:1:" + ref + " " + has48 + " " + ref, &o));
  EXPECT_EQ(2, Tool("filterex " + dir_ + " --collect " + has48 + " " + ref, &o));
  EXPECT_EQ(2, Tool("filter " + dir_ + " " + dir_ + ".none " + ref, &o));      // no BODYFILE
}

// The projection command: a field step and an index step through the copy index 37 against the
// database's own index, a suspended search giving the same result, a cancelled one, a refused
// body and the operand errors.
TEST_F(RecdbTool, ProjectCommand) {
  std::string o;
  ASSERT_EQ(0, Tool("init " + dir_, &o));
  ASSERT_EQ(0, Tool("run " + dir_ + " -", &o,
                    "add 53 48=\"Kovacs Janos\"\n"
                    "add 48 48=\"Az elso konyv\" 70=$1\n"
                    "add 63 48=L-1 53=$2\n"
                    "add 63 48=L-2 53=$2\n"));
  auto first = [&](const std::string& df) {
    std::string r;
    EXPECT_EQ(0, Tool("records " + dir_ + " " + df, &r));
    std::vector<std::string> v;
    for (size_t at = 0; at < r.size();) {
      size_t nl = r.find('\n', at);
      std::string line = r.substr(at, nl - at);
      v.push_back(line.substr(0, line.find('\t')));
      at = nl == std::string::npos ? r.size() : nl + 1;
    }
    return v;
  };
  std::string person = first("53").at(0), book = first("48").at(0);
  std::vector<std::string> copies = first("63");
  ASSERT_EQ(2u, copies.size());
  auto body = [&](const std::string& name, int16_t ifile, uint16_t projNum = 1) {
    rpThProj r;
    memset(&r, 0, sizeof r);
    r.Code = srThProj;
    r.ThNum = 0xFFFF;
    for (int i = 0; i < 40; ++i) r.ResDfiles[i] = -1;
    for (int i = 0; i < 4; ++i) r.ResRtypes[i] = -1;
    r.MaxStep = 1;
    r.ProjNum = projNum;
    for (int i = 0; i < 16; ++i) r.Proj[i].Dfile = r.Proj[i].Rtype = -1;
    if (ifile)
      r.Proj[0].Ifile = ifile;
    else
      r.Proj[0].Rtype = 53, r.Proj[0].Fld[0] = 70;
    r.FormaList = 0x11FF;
    r.MaxNum = r.KeyNum = 0xFFFF;
    r.Lock = 4;
    std::string path = dir_ + "." + name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(&r), sizeof r);
    f.put('\0');
    return path;
  };
  std::string authors = body("authors", 0), byIndex = body("copies", 37);
  ASSERT_EQ(0, Tool("project " + dir_ + " " + authors + " " + book, &o));
  EXPECT_EQ(person + "\n# levels 2 searches 0 suspended 0\n", o);
  std::string both = copies[0] + "\n" + copies[1] + "\n";
  ASSERT_EQ(0, Tool("project " + dir_ + " " + byIndex + " " + book, &o));
  EXPECT_EQ(both + "# levels 2 searches 1 suspended 0\n", o);
  ASSERT_EQ(0, Tool("project " + dir_ + " --suspend 1 " + byIndex + " " + book, &o));
  EXPECT_EQ(both + "# levels 2 searches 1 suspended 1\n", o);
  ASSERT_EQ(0, Tool("project " + dir_ + " --cancel 1 " + byIndex + " " + book, &o));
  EXPECT_EQ("# levels 0 searches 1 suspended 0\n", o);
  // A source key in hex is accepted; a request with too many steps is refused.
  ASSERT_EQ(0, Tool("project " + dir_ + " " + authors + " " + book + ":414243", &o));
  EXPECT_EQ(person + "\n# levels 2 searches 0 suspended 0\n", o);
  ASSERT_EQ(0, Tool("project " + dir_ + " " + body("bad", 0, 17) + " " + book, &o));
  EXPECT_EQ("error\t133\n", o);
  EXPECT_EQ(2, Tool("project " + dir_ + " " + authors, &o));                 // no SRC
  EXPECT_EQ(2, Tool("project " + dir_ + " " + authors + " " + book + ":4", &o));  // odd hex
  EXPECT_EQ(2, Tool("project " + dir_ + " --suspend 0 " + authors + " " + book, &o));
}
