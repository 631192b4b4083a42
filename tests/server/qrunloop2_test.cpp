// The query runner in the real dorvik over loopback, on the sample database with the sample
// catalogue: sorting, filtering and projecting statements (through a reference field and through
// an index), stored queries with the nesting limit, and cancelled runs. The
// expected sets come from recdb's index dump and from the record listing of sampledb (both read
// the database files without the server).
#include "qrun_wire.h"

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "kercomp.h"
#include "kerkerd.h"
#include "sample_desc.h"

namespace {

typedef std::set<std::string> Refs;

// The text of an error answer (offset 12).
std::string ErrText(const Bytes& a) {
  if (a.size() <= 12 || W(a, 0) != 0x8FF0) return "";
  return std::string(reinterpret_cast<const char*>(&a[12]), strnlen(reinterpret_cast<const char*>(&a[12]), a.size() - 12));
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

std::string Unhex(const std::string& hex) {
  std::string own;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) own += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return own;
}

bool PlainAscii(const std::string& s) {
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == ' ')) return false;
  return !s.empty();
}

// One record of the listing: data file, record type, field path -> texts.
struct Listed {
  std::string df, rt;
  std::map<std::string, std::vector<std::string>> f;
};

}  // namespace

class QueryRunnerLoop2 : public DorvikRunTest {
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
  std::map<std::string, std::map<std::string, Refs>> dump;  // index -> key (hex) -> refs
  std::map<std::string, Listed> recs;                        // ref -> record
  int title_index = 0;

  void Load(const std::string& text) {
    fs::path f = dir / "extra.txt";
    std::ofstream(f) << text;
    ASSERT_EQ(Sh(bin + "/sampledb load " + db.string() + " " + f.string() + " >/dev/null 2>&1"), 0);
  }
  void LoadCatalogue() {
    ASSERT_EQ(Sh(bin + "/sampledb load " + db.string() + " " + VK_SOURCE_DIR +
                 "/tools/sample/catalogue.txt >/dev/null 2>&1"),
              0);
  }
  // The index dump and the record listing, read after the last load.
  void Read() {
    dump.clear();
    recs.clear();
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
    out = dir / "list.txt";
    ASSERT_EQ(Sh(bin + "/sampledb list " + db.string() + " >" + out.string() + " 2>/dev/null"), 0);
    std::istringstream ls(ReadAllText(out));
    Listed* cur = nullptr;
    while (std::getline(ls, line)) {
      if (line.compare(0, 7, "record ") == 0) {
        std::istringstream f(line.substr(7));
        std::string ref, df, rt;
        f >> ref >> df >> rt;
        cur = &recs[ref];
        cur->df = df;
        cur->rt = rt;
      } else if (cur && line.compare(0, 2, "  ") == 0) {
        size_t eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string name = line.substr(2, eq - 2);
        size_t br = name.find('[');
        if (br != std::string::npos && name.back() == ']') name = name.substr(0, br);
        cur->f[name].push_back(line.substr(eq + 3));
      }
    }
    int index = 0;
    std::string key;
    KeyOf("KERESS CIM=x", &index, &key);
    title_index = index;
  }
  static void KeyOf(const std::string& ascii, int* index, std::string* key) {
    COMP_KERD_RESULT r{};
    TKerKerd* k = CompKerdEx(Own(ascii).c_str(), KERC_OWNSET | KERC_OPTIMISE, &r);
    ASSERT_NE(k, nullptr) << r.ErrorText;
    const PRETER* u = KerUt(k, KER_HEADSIZE);
    *index = KerUtData(u, u->IfOff);
    *key = QRunGetToken(k, uint16_t(u->op1));
    std::free(k);
  }
  // Title terms that the language writes back unchanged, plain ASCII, with their references.
  std::vector<std::pair<std::string, Refs>> TitleTerms(size_t want, size_t min_hits) {
    std::vector<std::pair<std::string, Refs>> terms;
    for (auto& k : dump[std::to_string(title_index)]) {
      if (k.second.size() < min_hits) continue;
      char ascii[512];
      UserToAsciiN(Unhex(k.first).c_str(), ascii, sizeof ascii);
      if (!PlainAscii(ascii)) continue;
      std::string t = std::string("CIM=\"") + ascii + "\"";
      int qi = 0;
      std::string qk;
      KeyOf("KERESS " + t, &qi, &qk);
      if (Hex(qk) == k.first) terms.emplace_back(t, k.second);
      if (terms.size() == want) break;
    }
    return terms;
  }
  bool Login(Conn* c, const std::string& who) {
    if (Code(c->Ask(Reg(), 1)) != 0x810C) return false;
    return Code(c->Ask(::Login(who, pw), 2)) == 0x8202;
  }
  // The numbers of the sets of this session that exist: srThGetInfo answers for them only. A run
  // kills its temporary sets by requests the server queues to itself after the answer, so the
  // probe is repeated until two in a row agree.
  // The live sets once the server has settled: a run's temporary sets are killed through
  // internal requests just after its answer, later still on a loaded machine. With want, probes
  // until the sets are those (at most 15 s); without, until three probes 100 ms apart agree.
  std::set<int> LiveSets(Conn* c, int upto, uint16_t* pid, const std::set<int>* want = nullptr) {
    std::set<int> last = Probe(c, upto, pid);
    int same = 0;
    for (int i = 0; i < 150; ++i) {
      if (want ? last == *want : same >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::set<int> now = Probe(c, upto, pid);
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }
  std::set<int> Probe(Conn* c, int upto, uint16_t* pid) {
    std::set<int> live;
    for (int th = 1152; th <= upto; ++th) {
      Bytes q;
      Add16(q, 7);
      Add16(q, uint16_t(th));
      if (W(c->Ask(q, ++*pid), 0) == 0x8004) live.insert(th);
    }
    return live;
  }
};

TEST_F(QueryRunnerLoop2, SortFilterAndProjectionOverTcp) {
  LoadCatalogue();
  Read();
  auto terms = TitleTerms(1, 2);
  ASSERT_EQ(terms.size(), 1u) << "no title key with two hits";
  const std::string term = terms[0].first;
  const Refs& hits = terms[0].second;
  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();
  ASSERT_TRUE(Login(&c, "anna"));
  uint16_t pid = 10;
  auto run = [&](const std::string& q) { return c.Ask(CompileRun(q), ++pid); };
  auto count = [&](const std::string& q) {
    Bytes a = run(q);
    if (W(a, 0) == 0x8002) return int(L(a, 4));
    EXPECT_EQ(Err(a), 83) << q << " " << ErrText(a);
    return 0;
  };
  const std::string s1 = "S1 = KERESS " + term + "\n";
  // Sort by name: the same members in a new, sorted set; an unknown name fails the run.
  // '#' before the name: a format list or form ("FOMEZO" the main field); without it the name of
  // a sort definition.
  Bytes a = run(s1 + "S0 = RENDEZD S1 HALMAZT \"#FOMEZO\"");
  ASSERT_EQ(W(a, 0), 0x8002) << Err(a) << " " << ErrText(a);
  EXPECT_EQ(size_t(L(a, 4)), hits.size());
  a = run(s1 + "S0 = RENDEZD S1 HALMAZT \"#nincsilyennev\"");
  EXPECT_EQ(W(a, 0), 0x8FF0);
  EXPECT_NE(ErrText(a).find("Q115"), std::string::npos) << ErrText(a);
  a = run(s1 + "S0 = RENDEZD S1 HALMAZT \"nincsilyennev\"");
  EXPECT_EQ(W(a, 0), 0x8FF0);
  EXPECT_NE(ErrText(a).find("Q107"), std::string::npos) << ErrText(a);
  // Filters of the title field: not empty, empty, an exact title, a count of subtitles.
  Refs docs, withTitle, withSub;
  std::string title;
  for (const std::string& r : hits) {
    const Listed& l = recs[r];
    if (l.rt != "DOKUMENTUM") continue;
    docs.insert(r);
    if (l.f.count("CIM")) {
      withTitle.insert(r);
      if (title.empty() && PlainAscii(l.f.at("CIM")[0])) title = l.f.at("CIM")[0];
    }
    if (l.f.count("ALCIM") && !l.f.at("ALCIM").empty()) withSub.insert(r);
  }
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(count(s1 + "S0 = VALOGASS S1 dokumentum ahol cim nemures"), int(withTitle.size()));
  EXPECT_EQ(count(s1 + "S0 = VALOGASS S1 dokumentum ahol cim ures"), int(docs.size() - withTitle.size()));
  EXPECT_EQ(count(s1 + "S0 = VALOGASS S1 dokumentum ahol alcim #>= 1"), int(withSub.size()));
  // A count is read from at most 31 characters: 31 with leading zeros are still 1, a longer one
  // is refused, never cut (cut to 31, "00...01" was 0 and every document passed).
  EXPECT_EQ(count(s1 + "S0 = VALOGASS S1 dokumentum ahol alcim #>= \"" + std::string(30, '0') + "1\""),
            int(withSub.size()));
  Bytes longValue =
      run(s1 + "S0 = VALOGASS S1 dokumentum ahol alcim #>= \"" + std::string(33, '0') + "1\"");
  EXPECT_EQ(W(longValue, 0), 0x8FF0);
  EXPECT_NE(ErrText(longValue).find("Q225"), std::string::npos) << ErrText(longValue);
  if (!title.empty()) {
    int same = 0;
    for (const std::string& r : docs)
      if (recs[r].f.count("CIM") && recs[r].f.at("CIM")[0] == title) ++same;
    EXPECT_EQ(count(s1 + "S0 = VALOGASS S1 dokumentum ahol cim = \"" + title + "\""), same) << title;
    // Patterns: the server has the tools' matcher (extended expressions without case); counted
    // here with std::regex over the listed titles (ASCII patterns).
    std::string w;
    for (char ch : title) {
      if (!isalpha(static_cast<unsigned char>(ch))) break;
      w += char(tolower(static_cast<unsigned char>(ch)));
    }
    if (w.size() > 4) w.resize(4);
    std::string up = w;
    for (char& ch : up) ch = char(toupper(static_cast<unsigned char>(ch)));
    for (const std::string& pat : {w, "^" + up, w + "|zzqx", "(" + w + ")[a-z ]*$"}) {
      if (w.empty()) break;
      std::regex re(pat, std::regex::extended | std::regex::icase);
      int want = 0;
      for (const std::string& r : docs) {
        bool any = false;
        if (recs[r].f.count("CIM"))
          for (const std::string& t : recs[r].f.at("CIM")) any = any || std::regex_search(t, re);
        want += any;
      }
      EXPECT_EQ(count(s1 + "S0 = VALOGASS S1 dokumentum ahol cim ~= \"" + pat + "\""), want) << pat;
    }
  }
  // A pattern past the matcher's bounds is refused at once, and the server goes on serving.
  Bytes bad = run(s1 + "S0 = VALOGASS S1 dokumentum ahol cim ~= \"((a{1,200}){1,200}){1,50}\"");
  EXPECT_EQ(W(bad, 0), 0x8FF0);
  EXPECT_EQ(count(s1 + "S0 = VALOGASS S1 dokumentum ahol cim nemures"), int(withTitle.size()));
  // Projection through a reference field: the documents that a few copies name.
  std::vector<std::string> copies;
  Refs named;
  for (auto& r : recs) {
    if (r.second.rt != "PELDANY" || !r.second.f.count("DOKUMENTUM")) continue;
    copies.push_back(r.first);
    named.insert(r.second.f.at("DOKUMENTUM")[0]);
    if (copies.size() == 5) break;
  }
  ASSERT_FALSE(copies.empty());
  std::string list;
  for (const std::string& r : copies) list += (list.empty() ? "" : ",") + r;
  a = run("S1 = (DREF = " + list + ")\nS0 = UTALJ DOK S1 PELDANY DOKUMENTUM");
  ASSERT_EQ(W(a, 0), 0x8002) << Err(a) << " " << ErrText(a);
  EXPECT_EQ(size_t(L(a, 4)), named.size());
}

TEST_F(QueryRunnerLoop2, IndexProjectionOverTcp) {
  LoadCatalogue();
  Read();
  auto terms = TitleTerms(1, 2);
  ASSERT_EQ(terms.size(), 1u);
  Refs docs;
  for (const std::string& r : terms[0].second)
    if (recs[r].rt == "DOKUMENTUM") docs.insert(r);
  ASSERT_FALSE(docs.empty());
  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();
  ASSERT_TRUE(Login(&c, "anna"));
  uint16_t pid = 10;
  auto run = [&](const std::string& q) { return c.Ask(CompileRun(q), ++pid); };
  Bytes a;
  // Projection through a text index: the key of each entry of a sorted set (here the title, the
  // main field) is searched again in the index, so the search's set sorted by title projects
  // onto the data file's records of that title.
  Refs inDf;
  for (const std::string& r : terms[0].second)
    if (recs[r].df == recs[*docs.begin()].df) inDf.insert(r);
  a = run("S1 = KERESS " + terms[0].first + "\nS2 = RENDEZD S1 HALMAZT \"#FOMEZO\"\nS0 = VETITS " +
          recs[*docs.begin()].df + " S2 CIM");
  ASSERT_EQ(W(a, 0), 0x8002) << Err(a) << " " << ErrText(a);
  EXPECT_EQ(size_t(L(a, 4)), inDf.size());
  // An unsorted set has no keys: projecting it through a text index finds nothing.
  a = run("S1 = (DREF = " + *docs.begin() + ")\nS0 = VETITS " + recs[*docs.begin()].df + " S1 CIM");
  EXPECT_EQ(Err(a), 83) << std::hex << W(a, 0);
}

TEST_F(QueryRunnerLoop2, StoredQueriesOverTcp) {
  LoadCatalogue();
  Read();
  auto terms = TitleTerms(1, 1);
  ASSERT_EQ(terms.size(), 1u);
  Load("@KERKERD q1\nNEV tarolt\nSZOVEG KERESS " + terms[0].first +
       "\n\n@KERKERD q2\nNEV onmaga\nSZOVEG &&\"onmaga\"\n");
  Read();
  std::string ref;
  for (auto& r : recs)
    if (r.second.rt == "KERKERD" && r.second.f.count("NEV") && r.second.f.at("NEV")[0] == "tarolt")
      ref = r.first;
  ASSERT_FALSE(ref.empty());
  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();
  ASSERT_TRUE(Login(&c, "anna"));
  uint16_t pid = 10;
  for (const std::string& q : {std::string("S0 = &&\"tarolt\""), "S0 = &&" + ref}) {
    Bytes a = c.Ask(CompileRun(q), ++pid);
    ASSERT_EQ(W(a, 0), 0x8002) << q << " " << Err(a) << " " << ErrText(a);
    EXPECT_EQ(size_t(L(a, 4)), terms[0].second.size()) << q;
  }
  Bytes a = c.Ask(CompileRun("S0 = &&\"nincsilyen\""), ++pid);
  ASSERT_EQ(W(a, 0), 0x8FF0) << Texts();
  // A stored query that executes itself stops at the nesting limit and leaves no set behind.
  std::set<int> before = LiveSets(&c, 1152 + 200, &pid);
  a = c.Ask(CompileRun("S0 = &&\"onmaga\""), ++pid);
  EXPECT_EQ(Err(a), 132);
  EXPECT_EQ(ErrText(a).substr(0, 5), "Q223:") << ErrText(a);
  EXPECT_EQ(LiveSets(&c, 1152 + 200, &pid, &before), before);
}

TEST_F(QueryRunnerLoop2, CancelledRunsLeaveNoSetBehind) {
  LoadCatalogue();
  Read();
  auto terms = TitleTerms(2, 1);
  ASSERT_EQ(terms.size(), 2u);
  // A run of many statements: searches and set operators in turn.
  // Two searches and a chain of set operators, as many as the query text's 250 characters
  // hold: a run of some twenty statements.
  std::string q = "S1 = KERESS " + terms[0].first + "\nS2 = KERESS " + terms[1].first + "\nS0 = S1";
  for (int i = 0; q.size() < 230; ++i) q += i % 2 ? " ES S1" : " VAGY S2";
  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();
  ASSERT_TRUE(Login(&c, "anna"));
  uint16_t pid = 10;
  Bytes whole = c.Ask(CompileRun(q), ++pid);
  ASSERT_EQ(W(whole, 0), 0x8002) << q;
  int upto = W(whole, 2) + 300;
  const std::set<int> only{W(whole, 2)};
  std::set<int> before = LiveSets(&c, upto, &pid, &only);
  EXPECT_EQ(before, only) << "the run left more than its result";
  // Several runs, each cancelled right after it is sent (as the client program cancels: a kill
  // packet naming the request). Whether a run ends before its cancel arrives is a race: an
  // answered run leaves exactly its result; a cancelled one leaves nothing and answers nothing.
  const uint16_t first = 500;
  const int runs = 8;
  for (int i = 0; i < runs; ++i) {
    uint16_t id = uint16_t(first + i);
    c.Ask(CompileRun(q), id, false);
    Bytes kill = {0x10, 0x01, uint8_t(id), uint8_t(id >> 8)};
    kill.resize(16, 0);
    std::vector<uint8_t> p(16, 0);
    uint16_t hdr[6] = {0, 0x1F07, 0, 0xFFFF, uint16_t(id + 100), uint16_t(kill.size())};
    std::memcpy(p.data() + 4, hdr, 12);
    p.insert(p.end(), kill.begin(), kill.end());
    uint16_t fh[4] = {0x0D, c.node, uint16_t(id + 100), uint16_t(p.size())};
    ASSERT_EQ(send(c.fd, fh, 8, MSG_NOSIGNAL), 8);
    ASSERT_EQ(send(c.fd, p.data(), p.size(), MSG_NOSIGNAL), ssize_t(p.size()));
  }
  // A final request; every answer before it is one of the runs.
  Bytes nop = {0x07, 0x01};
  std::set<int> results;
  int answered = 0;
  const uint16_t sync = 900;
  {
    Bytes b = nop;
    b.resize(16, 0);
    std::vector<uint8_t> p(16, 0);
    uint16_t hdr[6] = {0, 0, 0, 0x1234, sync, uint16_t(b.size())};
    std::memcpy(p.data() + 4, hdr, 12);
    p.insert(p.end(), b.begin(), b.end());
    uint16_t fh[4] = {0x0D, c.node, sync, uint16_t(p.size())};
    send(c.fd, fh, 8, MSG_NOSIGNAL);
    send(c.fd, p.data(), p.size(), MSG_NOSIGNAL);
  }
  for (;;) {
    uint16_t h[4];
    ASSERT_TRUE(c.Header(h)) << "no answer to the final request";
    if (h[0] != 0x8D) continue;
    ASSERT_TRUE(c.Fill(h[3]));
    Bytes a(c.buf.begin() + 16, c.buf.begin() + h[3]);
    uint16_t id;
    std::memcpy(&id, &c.buf[12], 2);
    c.buf.erase(c.buf.begin(), c.buf.begin() + h[3]);
    if (id == sync) break;
    ASSERT_GE(id, first);
    ASSERT_LT(id, first + runs);
    ++answered;
    if (W(a, 0) == 0x8002) {
      results.insert(W(a, 2));
      EXPECT_EQ(L(a, 4), L(whole, 4));
    }
  }
  std::set<int> expected = before;
  expected.insert(results.begin(), results.end());
  std::set<int> after = LiveSets(&c, upto, &pid, &expected);
  EXPECT_EQ(after, expected) << answered << " of " << runs << " runs answered";
  RecordProperty("answered", answered);
  // The connection still serves runs.
  Bytes again = c.Ask(CompileRun(q), ++pid);
  EXPECT_EQ(L(again, 4), L(whole, 4));
}
