// The query runner in the real dorvik over loopback, on the sample database with the sample
// catalogue: queries compiled and run by the server give the hit counts that the index dump of
// recdb (an independent reader of the index files) gives for the same keys; explain runs
// nothing; a crafted block is refused; a set of another user fails the run.
#include "qrun_wire.h"

#include <map>
#include <set>

#include "kercomp.h"
#include "kerkerd.h"
#include "sample_desc.h"

namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

}  // namespace

class QueryRunnerLoop : public DorvikRunTest {
 protected:
  std::unique_ptr<TDbaseInfo> desc = MakeSampleDescription();
  void SetUp() override {
    DorvikRunTest::SetUp();
    DbaseInfo = desc.get();
  }
  void TearDown() override {
    DbaseInfo = nullptr;
    DorvikRunTest::TearDown();
  }
  // index -> key (hex) -> references, from recdb's dump of the index files.
  std::map<std::string, std::map<std::string, std::set<std::string>>> dump;

  void LoadCatalogue() {
    ASSERT_EQ(Sh(bin + "/sampledb load " + db.string() + " " + VK_SOURCE_DIR +
                 "/tools/sample/catalogue.txt >/dev/null 2>&1"),
              0);
    ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " bela --password-file " +
                 (dir / "pw").string() + " >/dev/null"),
              0);
    fs::path out = dir / "dump.txt";
    ASSERT_EQ(Sh(bin + "/recdb --desc '" + (db / "wqm" / "dbdescx.wqm").string() + "' dump '" +
                 db.string() + "' >" + out.string() + " 2>/dev/null"),
              0);
    std::istringstream in(ReadAllText(out));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string idx, key, ref;
      if (f >> idx >> key >> ref) dump[idx][key].insert(ref);
    }
  }
  // The statement's index and key of a one-key query, compiled in the test.
  static void KeyOf(const std::string& ascii, int* index, std::string* key) {
    COMP_KERD_RESULT r{};
    TKerKerd* k = CompKerdEx(Own(ascii).c_str(), KERC_OWNSET | KERC_OPTIMISE, &r);
    ASSERT_NE(k, nullptr) << r.ErrorText;
    const PRETER* u = KerUt(k, KER_HEADSIZE);
    *index = KerUtData(u, u->IfOff);
    *key = QRunGetToken(k, uint16_t(u->op1));
    std::free(k);
  }
};

TEST_F(QueryRunnerLoop, QueriesOverTcpMatchTheIndexDump) {
  LoadCatalogue();
  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();
  ASSERT_EQ(Code(c.Ask(Reg(), 1)), 0x810C);
  ASSERT_EQ(Code(c.Ask(Login("anna", pw), 2)), 0x8202);
  uint16_t pid = 10;
  // A key with several hits, one with one hit, one absent.
  int index = 0;
  std::string key;
  KeyOf("KERESS CIM=x", &index, &key);
  auto& keys = dump[std::to_string(index)];
  ASSERT_FALSE(keys.empty()) << "index " << index << " empty in the dump";
  std::string many, one;
  int asked = 0;
  std::string q_many;
  for (auto& k : keys) {
    if (k.second.size() > 1 && many.empty()) many = k.first;
    if (k.second.size() == 1 && one.empty()) one = k.first;
  }
  for (const std::string& hex : {many, one}) {
    if (hex.empty()) continue;
    std::string own;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) own += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    // The own-set key written back as the query's text.
    char ascii[512];
    UserToAsciiN(own.c_str(), ascii, sizeof ascii);
    std::string q = std::string("KERESS CIM=\"") + ascii + "\"";
    int qi = 0;
    std::string qk;
    KeyOf(q, &qi, &qk);
    if (Hex(qk) != hex) continue;  // a key the language writes differently
    ++asked;
    if (q_many.empty()) q_many = q;
    Bytes a = c.Ask(CompileRun(q), ++pid);
    ASSERT_EQ(W(a, 0), 0x8002) << q << " error " << Err(a);
    EXPECT_EQ(size_t(L(a, 4)), keys[hex].size()) << q;
  }
  EXPECT_EQ(asked, 2);
  Bytes a = c.Ask(CompileRun("KERESS CIM=zzzqqqnincsilyen"), ++pid);
  EXPECT_EQ(Err(a), 83);
  // Explain runs nothing and answers the listing.
  Bytes e = CompileRun("KERESS CIM=x");
  Bytes compiled = c.Ask(CompileRun("KERESS CIM=x", 0), ++pid);
  ASSERT_EQ(W(compiled, 0), 0x8111);
  Bytes run(compiled);
  run[0] = 0x17;
  run[1] = 0x01;
  run[2] = 2;
  Bytes ex = c.Ask(run, ++pid);
  EXPECT_EQ(W(ex, 0), 0x8111);
  EXPECT_GT(ex.size(), 6u);
  // A crafted block (a string offset beyond the block) is refused.
  Bytes bad(compiled);
  bad[0] = 0x17;
  bad[1] = 0x01;
  bad[2] = 1;
  size_t strOff = 6 + KerWord(&bad[6 + 30]);
  KerSetWord(&bad[strOff], 0xFFF0);
  EXPECT_EQ(Err(c.Ask(bad, ++pid)), 216);
  // A set of another user, named by number, fails the run with the service's owner error; the
  // same query of its owner gives a copy of it.
  Conn other;
  ASSERT_TRUE(other.Connect(port));
  ASSERT_EQ(Code(other.Ask(Reg(), 1)), 0x810C);
  Bytes lb = other.Ask(Login("bela", pw), 2);
  ASSERT_EQ(Code(lb), 0x8202) << Err(lb);
  Bytes theirs = other.Ask(CompileRun(q_many), 3);
  ASSERT_EQ(W(theirs, 0), 0x8002);
  std::string named = "&" + std::to_string(W(theirs, 2));
  a = c.Ask(CompileRun(named), ++pid);
  EXPECT_GE(Err(a), errThCheck) << std::hex << W(a, 0);  // the owner checks' codes 152-157
  EXPECT_LE(Err(a), errThCheck6);
  Bytes mine = other.Ask(CompileRun(named), 4);
  EXPECT_EQ(W(mine, 0), 0x8002);
  EXPECT_EQ(L(mine, 4), L(theirs, 4));
}

TEST_F(QueryRunnerLoop, SetOperatorsReferencesAndLimitsOverTcp) {
  LoadCatalogue();
  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();
  ASSERT_EQ(Code(c.Ask(Reg(), 1)), 0x810C);
  ASSERT_EQ(Code(c.Ask(Login("anna", pw), 2)), 0x8202);
  int index = 0;
  std::string key;
  KeyOf("KERESS CIM=x", &index, &key);
  // Keys of the title index that the language writes back unchanged, with their references.
  std::vector<std::pair<std::string, std::set<std::string>>> terms;
  for (auto& k : dump[std::to_string(index)]) {
    std::string own;
    for (size_t i = 0; i + 1 < k.first.size(); i += 2)
      own += char(std::stoi(k.first.substr(i, 2), nullptr, 16));
    char ascii[512];
    UserToAsciiN(own.c_str(), ascii, sizeof ascii);
    std::string t = std::string("CIM=\"") + ascii + "\"";
    int qi = 0;
    std::string qk;
    KeyOf("KERESS " + t, &qi, &qk);
    if (Hex(qk) == k.first) terms.emplace_back(t, k.second);
    if (terms.size() == 3) break;
  }
  ASSERT_EQ(terms.size(), 3u);
  uint16_t pid = 10;
  auto count = [&](const std::string& q) {
    Bytes a = c.Ask(CompileRun(q), ++pid);
    if (W(a, 0) == 0x8002) return int(L(a, 4));
    EXPECT_EQ(Err(a), 83) << q;
    return 0;
  };
  for (size_t i = 0; i < terms.size(); i++) {
    for (size_t j = 0; j < terms.size(); j++) {
      const auto& x = terms[i].second;
      const auto& y = terms[j].second;
      std::set<std::string> both, either = x, only;
      for (const std::string& r : x) (y.count(r) ? both : only).insert(r);
      either.insert(y.begin(), y.end());
      std::string pre = "S1 = KERESS " + terms[i].first + "\nS2 = KERESS " + terms[j].first +
                        "\nS0 = S1 ";
      EXPECT_EQ(count(pre + "VAGY S2"), int(either.size())) << i << " " << j;
      EXPECT_EQ(count(pre + "ES S2"), int(both.size())) << i << " " << j;
      EXPECT_EQ(count(pre + "DE NEM S2"), int(only.size())) << i << " " << j;
    }
  }
  // A set of references written in the query, and a limit to the data file of those records.
  std::vector<std::string> refs(terms[0].second.begin(), terms[0].second.end());
  refs.push_back(*terms[1].second.begin());
  std::string list;
  for (const std::string& r : refs) list += (list.empty() ? "" : ",") + r;
  std::set<std::string> distinct(refs.begin(), refs.end());
  EXPECT_EQ(count("S0 = (DREF = " + list + ")"), int(distinct.size()));
  EXPECT_EQ(count("S1 = KERESS " + terms[0].first + "\nS0 = SZUKITS DOK S1"),
            int(terms[0].second.size()));
  // A parameter value, and a named set looked up in the set-lookup block.
  auto block = [](const std::vector<std::string>& v) {
    Bytes b(4, 0);
    for (const std::string& x : v) {
      std::string o = Own(x);
      b.insert(b.end(), o.begin(), o.end());
      b.push_back(0);
    }
    KerSetWord(&b[0], uint16_t(b.size()));
    KerSetWord(&b[2], uint16_t(v.size()));
    return b;
  };
  std::string value = terms[0].first.substr(5, terms[0].first.size() - 6);  // CIM="..."
  Bytes q = CompileRun("KERESS CIM=%1", 1 | 0x100);
  Bytes pb = block({value});
  q.insert(q.end(), pb.begin(), pb.end());
  Bytes a = c.Ask(q, ++pid);
  ASSERT_EQ(W(a, 0), 0x8002) << Err(a);
  EXPECT_EQ(size_t(L(a, 4)), terms[0].second.size());
  q = CompileRun("S0 = &talalat VAGY &masik", 1 | 0x200);
  Bytes sb = block({"talalat", std::to_string(W(a, 2)), "masik", std::to_string(W(a, 2))});
  q.insert(q.end(), sb.begin(), sb.end());
  Bytes named = c.Ask(q, ++pid);
  ASSERT_EQ(W(named, 0), 0x8002) << Err(named);
  EXPECT_EQ(size_t(L(named, 4)), terms[0].second.size());
}
