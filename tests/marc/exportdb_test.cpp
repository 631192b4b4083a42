// marcexport db on the sample database with the catalogue loaded: every record well formed for
// an outside reader, the control fields as the export writes them, and the same text in every
// code page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "marccharset.h"
#include "marcfix.h"
#include "marciso.h"
#include "qvuserstr.h"

using namespace marctest;

namespace {

// rc keeps -1 when popen fails or the command dies by a signal, so a check against an exit code
// such as 0 or 1 fails for a command that did not end normally.
struct TRun {
  int rc = -1;
  std::string out, file;
};

// Runs the command through the shell and returns only its standard output, so a caller that wants
// the error text too adds 2>&1 to the command. When popen fails, *rc is left as the caller set it.
std::string Capture(const std::string& cmd, int* rc) {
  std::string s;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

// A field of a record as this test reads it: tag -> data of each occurrence.
typedef std::multimap<std::string, std::string> TFields;

// An ISO 2709 reader of its own: checks every number of the leader and the directory.
bool ParseIso(const std::string& data, size_t& pos, std::string& leader, TFields& fields,
              std::string& why) {
  // pos must not be past the end, or this unsigned subtraction would wrap. The caller's loop
  // condition and the length check below keep it so.
  if (data.size() - pos < 24) return why = "short leader", false;
  leader = data.substr(pos, 24);
  // Positions 0-4 hold the record length and 12-16 the base address. They are checked first
  // because stoul below throws on text that does not begin with a number.
  for (int i : {0, 1, 2, 3, 4, 12, 13, 14, 15, 16})
    if (!isdigit(uint8_t(leader[i]))) return why = "leader digits", false;
  if (leader.substr(10, 2) != "22" || leader.substr(20, 4) != "4500") return why = "leader", false;
  size_t len = std::stoul(leader.substr(0, 5)), base = std::stoul(leader.substr(12, 5));
  if (pos + len > data.size() || data[pos + len - 1] != '\x1D') return why = "length", false;
  // The base address is 24 bytes of leader, 12 for each directory entry and 1 for the directory's
  // terminator. Three fields give 24 + 36 + 1 = 61, and (61 - 25) % 12 is 0.
  if (base < 25 || (base - 25) % 12 != 0 || data[pos + base - 1] != '\x1E') return why = "base", false;
  for (size_t d = pos + 24; d < pos + base - 1; d += 12) {
    std::string e = data.substr(d, 12);
    for (char c : e)
      if (!isdigit(uint8_t(c))) return why = "directory digits", false;
    // An entry is a tag of 3 digits, a length of 4 and an offset of 5: "245001000017" is tag 245,
    // 10 bytes long, 17 bytes after the base address.
    size_t fl = std::stoul(e.substr(3, 4)), off = std::stoul(e.substr(7, 5));
    // The limit is simply len, so a field that takes in the record terminator passes here; the
    // next check stops it, because its last byte is then 0x1D. A zero length must be refused
    // before f.back() is used.
    if (base + off + fl > len - 1 + 1 || fl == 0) return why = "field outside", false;
    std::string f = data.substr(pos + base + off, fl);
    if (f.back() != '\x1E' || f.find('\x1E') != fl - 1) return why = "field end", false;
    // The stored data has no field terminator, so the sizes tested later count only the content. A
    // multimap keeps equal keys in insertion order, so repeated tags stay in directory order.
    fields.emplace(e.substr(0, 3), f.substr(0, fl - 1));
  }
  // pos moves only when the record is good, so a caller must stop on failure or it would read the
  // same record again.
  pos += len;
  return true;
}

// CWI bytes -> UTF-8 through the own set (the reverse of the writer's character table).
std::string CwiToUtf8(const std::string& cwi) {
  // Built on the first call and kept for the later ones.
  static std::map<unsigned, unsigned> rev;
  if (rev.empty())
    for (unsigned c = 0x1FF; c >= 1; c--) {
      // The loop counts down, so when several own codes give the same CWI byte the lowest is
      // stored last and wins. Codes that give 0 or a value above one byte get no entry.
      unsigned w = UserToCwiCh(c);
      if (w && w < 0x100) rev[w] = c;
    }
  std::string own;
  for (unsigned char b : cwi) {
    auto it = rev.find(b);
    // A byte without an entry in the reverse table is taken as its own code.
    unsigned c = it == rev.end() ? b : it->second;
    own += OwnCode(c);
  }
  return InternalToUtf8(own);
}

// The database and the tool runs are made once for the whole suite, and the tests only read the
// results. Each run is kept under its code page name, the failing one under "bad".
struct ExportDb : ::testing::Test {
  static std::map<std::string, TRun>* runs;
  static std::string dir;
  static void SetUpTestSuite() {
    runs = new std::map<std::string, TRun>;
    // The process id in the name keeps two test processes running at the same time apart.
    dir = ScratchDir("exportdb_" + std::to_string(getpid()));
    std::string db = dir + "/db";
    std::string cmd = BinaryDir() + "/sampledb create " + db + " >/dev/null 2>&1 && " +
                      BinaryDir() + "/sampledb load " + db + " " + SourceDir() +
                      "/tools/sample/catalogue.txt >/dev/null 2>&1";
    // On failure the map stays empty, which the tests notice through its count, its size or an
    // exception from at().
    if (std::system(cmd.c_str()) != 0) return;
    for (const char* cs : {"iso2", "852", "utf8", "cwi"}) {
      TRun r;
      r.file = dir + "/out_" + cs + ".mrc";
      r.out = Capture(Tool() + " db " + db + " --charset " + cs + " --all -o " + r.file +
                          " 2>/dev/null",
                      &r.rc);
      (*runs)[cs] = r;
    }
    TRun bad;
    bad.out = Capture(Tool() + " db " + db + " zz77 -o " + dir + "/bad.mrc 2>/dev/null", &bad.rc);
    (*runs)["bad"] = bad;
  }
  static void TearDownTestSuite() {
    delete runs;
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
};
std::map<std::string, TRun>* ExportDb::runs = nullptr;
std::string ExportDb::dir;

// The tool prints a line "reference count" for each reference and "END total" last. The test adds
// up the counts, then reads the output file and expects as many records, in the order of the
// references.
TEST_F(ExportDb, EveryRecordIsWellFormedWithItsControlFields) {
  ASSERT_EQ(1u, runs->count("iso2")) << "sample database not made";
  const TRun& r = runs->at("iso2");
  ASSERT_EQ(0, r.rc) << r.out;
  std::vector<std::string> producedRefs;
  std::istringstream ls(r.out);
  std::string line, last;
  unsigned total = 0;
  while (std::getline(ls, line)) {
    last = line;
    size_t sp = line.find(' ');
    if (line.compare(0, 4, "END ") == 0) break;
    ASSERT_NE(std::string::npos, sp) << line;
    // References with a count of 0 are left out, since they have no record in the file. Comparing
    // by index with field 001 below relies on no reference giving more than one record.
    if (line.substr(sp + 1) == "1") producedRefs.push_back(line.substr(0, sp));
    // A line with an error instead of a count, such as "zz77 ERR 208", makes stoul throw, and the
    // test fails.
    total += unsigned(std::stoul(line.substr(sp + 1)));
  }
  // If the output broke off before its END line, last would hold an ordinary line and this would
  // fail.
  EXPECT_EQ("END " + std::to_string(total), last);
  EXPECT_GT(total, 10u);
  std::string data = ReadFile(r.file);
  size_t pos = 0;
  unsigned n = 0;
  bool sawTitle = false, sawIsbn = false;
  while (pos < data.size()) {
    std::string leader, why;
    TFields f;
    // This has to be an ASSERT: after a failure pos has not moved, and the loop would not end.
    ASSERT_TRUE(ParseIso(data, pos, leader, f, why)) << "record " << n << ": " << why;
    EXPECT_EQ('n', leader[5]);
    EXPECT_NE(std::string::npos, std::string("agecplbz").find(leader[6])) << leader;
    EXPECT_NE(std::string::npos, std::string("amsbd ").find(leader[7])) << leader;
    ASSERT_EQ(1u, f.count("001"));
    if (n < producedRefs.size()) {
      EXPECT_EQ(producedRefs[n], f.find("001")->second);
    }
    ASSERT_EQ(1u, f.count("005"));
    EXPECT_EQ(16u, f.find("005")->second.size());
    ASSERT_EQ(1u, f.count("008"));
    EXPECT_EQ(40u, f.find("008")->second.size());
    ASSERT_EQ(1u, f.count("040"));
    // Two blank indicators, then subfield b. The literal is split because "\x1Fb" would be read as
    // one longer hex escape; the "a" subfields below are split for the same reason.
    EXPECT_EQ("  \x1F" "bhun", f.find("040")->second);
    for (auto it = f.lower_bound("245"); it != f.upper_bound("245"); ++it)
      sawTitle |= it->second.find("\x1F" "aJ\xE1nos vit\xE9z") != std::string::npos;
    for (auto it = f.lower_bound("020"); it != f.upper_bound("020"); ++it)
      sawIsbn |= it->second.find("\x1F" "a9780814727362") != std::string::npos;
    n++;
  }
  EXPECT_EQ(total, n);
  EXPECT_TRUE(sawTitle);
  EXPECT_TRUE(sawIsbn);
  if (HaveProgram("yaz-marcdump")) {
    int rc = 0;
    // With -n the program only checks the file and prints no records. The first letters are left
    // off the words searched for so that both "Warning" and "warning" match.
    std::string o = Capture("yaz-marcdump -n " + r.file + " 2>&1", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(std::string::npos, o.find("arning")) << o;
    EXPECT_EQ(std::string::npos, o.find("rror")) << o;
  }
  if (HavePerlMarc()) {
    int rc = 0;
    // The script prints a W line for each record with warnings and the record count at the end.
    // Since standard error is joined in, one extra line of any kind breaks the comparison.
    std::string o = Capture(
        "perl -MMARC::Batch -e '$b=MARC::Batch->new(\"USMARC\",$ARGV[0]); $b->warnings_on(); "
        "$n=0; while(my $r=$b->next){$n++; print \"W @{[$r->warnings]}\\n\" if $r->warnings;} "
        "print \"N $n\\n\"' " + r.file + " 2>&1",
        &rc);
    EXPECT_EQ("N " + std::to_string(n) + "\n", o);
  }
}

// Each output file is decoded to UTF-8 and flattened to one line per field occurrence, so the
// files can be compared as plain text whatever their bytes are.
TEST_F(ExportDb, TheCodePagesCarryTheSameText) {
  // Four code pages and the "bad" run.
  ASSERT_EQ(4u + 1u, runs->size());
  std::vector<std::string> texts;
  for (auto cs : std::vector<std::pair<const char*, TCodePage>>{
           {"iso2", kkISO2}, {"852", kk852}, {"utf8", kkUTF8}, {"cwi", kkCWI}}) {
    const TRun& r = runs->at(cs.first);
    ASSERT_EQ(0, r.rc) << cs.first;
    std::string data = ReadFile(r.file), all;
    size_t pos = 0;
    while (pos < data.size()) {
      CHunMarcRecord rec;
      size_t used = 0;
      ASSERT_EQ(0, ReadIso2709(data.data() + pos, data.size() - pos, &used, rec, nullptr));
      pos += used;
      for (auto& t : rec.fields)
        for (auto& occ : t.second) {
          auto dec = [&](std::string s) {
            if (cs.second == kkCWI) {
              s = CwiToUtf8(s);
            } else if (cs.second == kkUTF8) {
              // UTF-8 holds every letter; the others walk a missing one down to its base letter.
              ConvertMarcCharset(kkUTF8, kkISO2, s);
              ConvertMarcCharset(kkISO2, kkUTF8, s);
            } else {
              ConvertMarcCharset(cs.second, kkUTF8, s);
            }
            return s;
          };
          std::string s = dec(occ.text);
          // Subfields are decoded one by one and joined as "$" and their code, so a difference in
          // the division into subfields shows up as well as one in the text.
          for (auto& sf : occ.subfields) s += std::string("$") + sf.code + dec(sf.text);
          all += std::to_string(t.first) + " " + s + "\n";
        }
    }
    texts.push_back(all);
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0], texts[2]);
  // CWI has another repertoire (a letter it lacks is written as a full stop where ISO-8859-2
  // leaves it out): the same fields in the same order, and nearly every line equal.
  std::istringstream x(texts[0]), y(texts[3]);
  std::string lx, ly;
  unsigned lines = 0, same = 0;
  while (std::getline(x, lx)) {
    ASSERT_TRUE(bool(std::getline(y, ly))) << lx;
    // With a three-digit tag, six characters cover the tag, the blank and the first two characters
    // of the field, as in "245 02".
    EXPECT_EQ(lx.substr(0, 6), ly.substr(0, 6));
    same += lx == ly;
    lines++;
  }
  // The CWI text must not have lines left over.
  EXPECT_FALSE(bool(std::getline(y, ly)));
  EXPECT_GT(lines, 100u);
  // More than nine tenths must be equal: of 200 lines at least 181, since 180 * 10 is not greater
  // than 200 * 9.
  EXPECT_GT(same * 10, lines * 9);
}

// The whole catalogue in every code page against outside readers and its source records: the
// Library of Congress MARCXML that tools/sample/marcxml2cat.py converted (tests/marc/
// catalogue_check.py says what is compared).
TEST_F(ExportDb, TheCatalogueMatchesItsSourceRecordsInEveryCodePage) {
  const std::string src = "/usr/share/doc/idzebra-2.0/examples/marcxml/collection-opera-43.xml.gz";
  if (!HaveProgram("yaz-marcdump") || !HavePerlMarc()) GTEST_SKIP() << "yaz or MARC::Record is not installed";
  if (std::system(("test -f " + src).c_str()) != 0) GTEST_SKIP() << "idzebra-2.0-examples is not installed";
  for (const char* cs : {"iso2", "852", "utf8", "cwi"}) ASSERT_EQ(0, runs->at(cs).rc) << cs;
  int rc = 0;
  std::string out = Capture("python3 '" + SourceDir() + "/tests/marc/catalogue_check.py' " + src + " '" + dir +
                                "' 2>&1",
                            &rc);
  EXPECT_EQ(0, rc) << out;
  // The exit code alone is not enough: a script that ended early with 0 but without its summary
  // line would fail here.
  EXPECT_NE(std::string::npos, out.find(" records\n")) << out;
}

// The error line takes the place of the count and adds nothing to the total, END is still printed,
// and the exit code is 1.
TEST_F(ExportDb, AReferenceThatCannotBeReadFails) {
  const TRun& r = runs->at("bad");
  EXPECT_EQ(1, r.rc);
  EXPECT_EQ("zz77 ERR 208\nEND 0\n", r.out);
}

}  // namespace
