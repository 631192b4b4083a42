// marcexport: the write command end to end (exit codes, refusals, input errors) and its output
// read by outside readers: yaz-marcdump and Perl's MARC::Record.
#include <random>

#include "marcfix.h"

using namespace marctest;

namespace {
// Runs the marcexport program as a separate process and judges it by exit status, standard output,
// error text and the files it writes. Tests put a text form of records into a scratch directory,
// have the tool turn it into ISO 2709, and then compare bytes, hand the file to an outside reader
// or feed it to the tool's own analyse command. Larger inputs come from a seeded generator shared
// by several tests. Tests that need an outside program or package skip those checks when it is not
// available.
struct ToolRun {
  int status;
  std::string out, err;
};
// Standard error goes to the file err in dir, so dir must exist before the call. Each run
// overwrites that file, which is why it is read back at once.
ToolRun Exec(const std::string& args, const std::string& dir) {
  ToolRun r;
  r.out = RunOracle(Tool() + " " + args + " 2>'" + dir + "/err'", "", &r.status);
  r.err = ReadFile(dir + "/err");
  return r;
}

// Many records of many tags, repetitions and texts (Hungarian, Greek, Cyrillic, symbols).
// leader9: the leader's character coding byte ('a' for UTF-8 texts, else blank).
std::string SampleText(unsigned seed, unsigned records, char leader9) {
  std::mt19937 rng(seed);
  // "a$$b" holds a doubled dollar sign, the input form of a literal one, since a single $ starts a
  // subfield. The array has 14 entries, and the modulus used for picking words below must match
  // that.
  const char* words[] = {u8"Őrült", u8"idő", u8"kötött", u8"αβγ", u8"Москва", u8"ÆØ", u8"€ 12,50", "a$$b",
                         u8"Ďábel", "plain", u8"ů Ů ő ű", u8"(zárójel)", "x / y :", u8"ß"};
  std::string t = "# generated\n";
  for (unsigned n = 0; n < records; ++n) {
    // An empty line separates records; none is written before the first or after the last.
    if (n) t += "\n";
    // The leader line has to precede the fields, as the tool rejects one that follows them. With
    // 'a' every record gets a leader, so all of them declare UTF-8; otherwise every third record
    // gets one and the rest use the tool's default.
    if (n % 3 == 0 || leader9 == 'a') t += std::string("LDR 00000cam ") + leader9 + "2200000 i 4500\n";
    t += "001 rec" + std::to_string(n) + "\n";
    t += "005 20240101120000.0\n";
    for (unsigned k = rng() % 12; k > 0; --k) {
      // Gives 010 to 999, so no control field is generated besides 001 and 005.
      unsigned tag = 10 + rng() % 990;
      char buf[8];
      std::snprintf(buf, sizeof buf, "%03u", tag);
      t += buf;
      // An underscore stands for a blank indicator.
      t += rng() % 2 ? " 1_" : " _0";
      for (unsigned s = 1 + rng() % 4; s > 0; --s) {
        t += "$";
        t += char('a' + rng() % 26);
        // Each word is followed by a blank, so texts end in one, and a reader or writer that trims
        // them would fail the comparison in the UTF-8 test.
        for (unsigned w = 1 + rng() % 5; w > 0; --w) t += std::string(words[rng() % 14]) + " ";
      }
      t += "\n";
    }
  }
  return t;
}
}  // namespace

TEST(MarcExportTool, WriteAndExitCodes) {
  std::string d = ScratchDir("tool");
  WriteFile(d + "/one.txt", "001 123\n");
  ToolRun r = Exec("write '" + d + "/one.txt' '" + d + "/one.mrc'", d);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(d + "/one.mrc"), std::string("00042nam  2200037   4500001000400000\x1E" "123\x1E\x1D"));

  struct { std::string text, err; } bad[] = {
      {"001 1\n245 10$aK\xC3\xA9p \xE2\x98\x83\n", ":2: no own-set code for U+2603"},
      {"24 10$aX\n", ":1: "},
      {"245 1\n", ":1: "},
      {"# c\nLDR short\n", ":2: "},
      {"245 10$aok\n245 10a\n", ":2: "},
      {"245 10$a\xC3(\n", ":1: text is not valid UTF-8"},
      {"001 x\nLDR 00000nam  2200000   4500\n", ":2: "},
  };
  for (auto& b : bad) {
    WriteFile(d + "/bad.txt", b.text);
    r = Exec("write '" + d + "/bad.txt' '" + d + "/bad.mrc'", d);
    EXPECT_EQ(r.status, 2) << b.text;
    EXPECT_NE(r.err.find(d + "/bad.txt" + b.err), std::string::npos) << r.err;
  }
  // Exit 2 also covers wrong usage: an unknown character set, a missing argument, or "zz", which
  // is not hexadecimal. An input file that cannot be opened gives 1 instead.
  EXPECT_EQ(Exec("write --charset koi8 a b", d).status, 2);
  EXPECT_EQ(Exec("write onlyone", d).status, 2);
  EXPECT_EQ(Exec("chars", d).status, 2);
  EXPECT_EQ(Exec("toown iso2 zz", d).status, 2);
  EXPECT_EQ(Exec("write '" + d + "/missing.txt' '" + d + "/x.mrc'", d).status, 1);

  // Refused records: a field of 10 000 bytes, a record over 99 999 bytes in UTF-8; the others
  // are written whole.
  std::string big = "001 ok1\n\n001 long\n500 __$a" + std::string(9995, 'x') + "\n\n001 ok2\n\n001 huge\n";
  std::string euro;
  for (int i = 0; i < 40000; ++i) euro += "\xE2\x82\xAC";
  // 8994 is a multiple of 3, so no euro sign is split. Thirteen fields of 8994 bytes and one of
  // 3078 are each legal, but together they hold 120 000 bytes.
  for (int i = 0; i < 14; ++i) big += "500 __$a" + euro.substr(size_t(i) * 8994, 8994) + "\n";
  big += "\n001 ok3\n";
  WriteFile(d + "/big.txt", big);
  r = Exec("write --charset utf8 '" + d + "/big.txt' '" + d + "/big.mrc'", d);
  // Exit 3 tells refused records apart from bad input, which gives 2: here the output file is
  // still written.
  EXPECT_EQ(r.status, 3);
  // The first number is the record's position in the input. The overlong field and the overlong
  // record are reported with the same second number.
  EXPECT_EQ(r.err, "REFUSED 2 342\nREFUSED 4 342\n");
  std::string out = ReadFile(d + "/big.mrc");
  EXPECT_EQ(out, std::string("00042nam  2200037   4500001000400000\x1E" "ok1\x1E\x1D"
                             "00042nam  2200037   4500001000400000\x1E" "ok2\x1E\x1D"
                             "00042nam  2200037   4500001000400000\x1E" "ok3\x1E\x1D"));
}

TEST(MarcExportTool, CharsAndToOwn) {
  std::string d = ScratchDir("chars");
  ToolRun r = Exec("chars utf8", d);
  ASSERT_EQ(r.status, 0);
  // The leading newline ties the match to the start of a line, so the code cannot match inside
  // another entry.
  EXPECT_NE(r.out.find("\n0bc c591\n"), std::string::npos);  // ő
  EXPECT_NE(r.out.find("\n142 e282ac\n"), std::string::npos);  // €
  EXPECT_NE(r.out.find("\n007 -\n"), std::string::npos);
  // The listing has 511 lines, and codes without an equivalent are among them, shown with "-".
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 0x1FF);
  // Byte e1 becomes 56 and f5 becomes bc, the same own code that the chars listing gives for c591.
  r = Exec("toown iso2 81e1f5", d);
  EXPECT_EQ(r.out, "OWN 8156bc 1\n");
  // In ANSEL, e2 is a combining accent written before its letter. Alone it has nothing to combine
  // with, so no text results and the flag is 0.
  r = Exec("toown ansel e2", d);
  EXPECT_EQ(r.out, "OWN - 0\n");
  r = Exec("tags udc", d);
  // "-" marks an empty list, "*" an unconstrained one, and "_" a blank indicator value.
  EXPECT_NE(r.out.find("017 04 - - am\n"), std::string::npos);
  EXPECT_NE(r.out.find("600 01 * * *\n"), std::string::npos);
  r = Exec("tags hun", d);
  EXPECT_NE(r.out.find("260 01 _01 _01 abcefg\n"), std::string::npos);
  // 131 is a non-standard tag, yet the listing includes it.
  EXPECT_NE(r.out.find("131 10 "), std::string::npos);
}

TEST(MarcExportTool, OutsideReadersAcceptEveryRecord) {
  bool yaz = HaveProgram("yaz-marcdump"), perl = HavePerlMarc();
  // One reader is enough to run the test; it is skipped when both are missing.
  if (!yaz && !perl) GTEST_SKIP() << "neither yaz-marcdump nor Perl's MARC::Record is installed";
  std::string d = ScratchDir("readers");
  const unsigned kRecords = 60;
  for (std::string cs : {"utf8", "iso2", "852", "ansel"}) {
    // The leader byte has to agree with the bytes written, because readers may use it to choose
    // the decoding.
    WriteFile(d + "/in.txt", SampleText(99, kRecords, cs == "utf8" ? 'a' : ' '));
    ToolRun r = Exec("write --sort --charset " + cs + " '" + d + "/in.txt' '" + d + "/out.mrc'", d);
    ASSERT_EQ(r.status, 0) << r.err;
    if (yaz) {
      int st = 0;
      // yaz-marcdump has its own names for the character sets, and ANSEL text is called marc8
      // there.
      std::string from = cs == "utf8" ? "utf8" : cs == "iso2" ? "iso-8859-2" : cs == "852" ? "cp852" : "marc8";
      std::string out = RunOracle("yaz-marcdump -f " + from + " -t utf8 -n '" + d + "/out.mrc' 2>&1", "", &st);
      EXPECT_EQ(st, 0) << cs;
      EXPECT_EQ(out, "") << cs;  // -n: nothing but problems is printed
    }
    if (perl) {
      int st = 0;
      // The script prints a line for each record with warnings, then the number of records and any
      // reader error. Output of exactly "60" therefore proves both that no record was lost and
      // that none was complained about.
      std::string out = RunOracle(
          "perl -MMARC::File::USMARC -e '$f = MARC::File::USMARC->in($ARGV[0]); $n = 0;"
          " while ($r = $f->next()) { $n++; @w = $r->warnings(); print \"warn @w\\n\" if @w; }"
          " print \"$n\\n\"; print \"err\\n\" if $MARC::File::ERROR;' '" + d + "/out.mrc' 2>&1",
          "", &st);
      EXPECT_EQ(st, 0);
      EXPECT_EQ(out, std::to_string(kRecords) + "\n") << cs;
    }
  }
}

TEST(MarcExportTool, Utf8TextsDecodeToTheInput) {
  if (!HavePerlMarc()) GTEST_SKIP() << "Perl's MARC::Record is not installed";
  std::string d = ScratchDir("utf8");
  std::string in = SampleText(5, 25, 'a');
  WriteFile(d + "/in.txt", in);
  // No --sort here: the subfields must come back in the order of the input.
  ToolRun r = Exec("write --charset utf8 '" + d + "/in.txt' '" + d + "/out.mrc'", d);
  ASSERT_EQ(r.status, 0) << r.err;
  // MARC::Record prints the records back in the text form; it must be the input.
  int st = 0;
  // The script undoes the tool's input syntax: blank indicators become underscores and each $ in a
  // text is doubled. Without that, "a$$b" would come back as "a$b" and differ from the input.
  std::string back = RunOracle(
      "perl -MMARC::File::USMARC -e 'binmode STDOUT, \":utf8\"; $f = MARC::File::USMARC->in($ARGV[0]); $n = 0;"
      " print \"# generated\\n\";"
      " while ($r = $f->next()) { print \"\\n\" if $n++; $l = $r->leader();"
      "  print \"LDR $l\\n\" if $l ne \"00000nam  2200000   4500\" && substr($l,5,1) eq \"c\";"
      "  for $x ($r->fields()) { if ($x->is_control_field()) { print $x->tag(), \" \", $x->data(), \"\\n\"; next }"
      "   ($i, $j) = ($x->indicator(1), $x->indicator(2)); $i =~ s/ /_/; $j =~ s/ /_/;"
      "   print $x->tag(), \" $i$j\"; for $s ($x->subfields()) { ($c, $t) = @$s; $t =~ s/\\$/\\$\\$/g; print \"\\$$c$t\" }"
      "   print \"\\n\" } }' '" + d + "/out.mrc'",
      "", &st);
  ASSERT_EQ(st, 0);
  // Compare each record's field lines as a set (the record holds its tags in ascending order);
  // the leader lines carry lengths and are left out.
  auto fieldLines = [](const std::string& s) {
    // Starts with one empty record because the first has no separator before it; each empty line
    // then opens the next.
    std::vector<std::vector<std::string>> recs(1);
    size_t p = 0;
    while (p < s.size()) {
      size_t e = s.find('\n', p);
      std::string l = s.substr(p, e == std::string::npos ? std::string::npos : e - p);
      p = e == std::string::npos ? s.size() : e + 1;
      if (l.empty()) recs.emplace_back();
      else if (l[0] != '#' && l.compare(0, 4, "LDR ") != 0) recs.back().push_back(l);
    }
    // Sorting looks at the three tag characters only and is stable, so repeated fields of one tag
    // must still come back in their input order.
    for (auto& r : recs) std::stable_sort(r.begin(), r.end(), [](const std::string& a, const std::string& b) {
      return a.compare(0, 3, b, 0, 3) < 0; });
    return recs;
  };
  std::string got = back;
  EXPECT_TRUE(fieldLines(got) == fieldLines(in)) << got;
}

// Real records: the Library of Congress MARCXML collections of Debian's idzebra-2.0-examples
// (fetched with apt-get download and unpacked, never installed), written in UTF-8 and read back
// by yaz-marcdump: same tags, indicators, subfield codes and texts.
TEST(MarcExportTool, LibraryOfCongressRoundTrip) {
  if (!HaveProgram("yaz-marcdump")) GTEST_SKIP() << "yaz-marcdump is not installed";
  std::string cache = BinaryDir() + "/marc_loc";
  std::string dir = cache + "/x/usr/share/doc/idzebra-2.0/examples/marcxml";
  int st = 0;
  // The unpacked package stays in the build directory, so later runs find it and need no network.
  if (std::system(("test -d '" + dir + "'").c_str()) != 0) {
    RunOracle("mkdir -p '" + cache + "' && cd '" + cache + "' && apt-get download idzebra-2.0-examples"
              " >/dev/null 2>&1 && dpkg -x idzebra-2.0-examples_*.deb x", "", &st);
    if (st != 0) GTEST_SKIP() << "idzebra-2.0-examples could not be fetched";
  }
  std::string d = ScratchDir("loc");
  // The asterisks stand outside the quotes so that the shell expands them, while the directory
  // name stays protected.
  std::string out = RunOracle("python3 '" + SourceDir() + "/tests/marc/loc_roundtrip.py' '" + Tool() + "' '" + d +
                                  "' '" + dir + "'/collection-*.xml*",
                              "", &st);
  EXPECT_EQ(st, 0) << out;
  // A script that ended with status 0 without reporting a record count would otherwise pass.
  EXPECT_NE(out.find(" records"), std::string::npos) << out;
}

TEST(MarcExportTool, AnalyseCommand) {
  std::string d = ScratchDir("analyse");
  WriteFile(d + "/in.txt", u8"LDR 00000nam  2200000   4500\n001 a1\n100 10$aKiss, Béla\n245 10$aCím$cKiss Béla\n"
                           u8"\n001 a2\n245 00$aMásik\n");
  ToolRun r = Exec("write --charset utf8 '" + d + "/in.txt' '" + d + "/ok.mrc'", d);
  ASSERT_EQ(r.status, 0) << r.err;
  r = Exec("analyse --charset utf8 '" + d + "/ok.mrc'", d);
  EXPECT_EQ(r.status, 0);
  // The compared prefix is 36 characters: the 34 of the heading with its newline, and "#H", which
  // shows that messages follow directly.
  EXPECT_EQ(r.out.compare(0, 36, "RECORD 1 type=49 flavour=1 kind=2\n#H"), 0) << r.out;
  EXPECT_NE(r.out.find(u8"#HM3-Info 12 Marc típus: Hunmarc\n"), std::string::npos) << r.out;
  // END 1 and the next heading are part of the search text, so this must be the last message of
  // record 1. The second record has no 100 field, and its author is reported as unknown.
  EXPECT_NE(r.out.find(u8"#HM3-Info 1B Szerzőség: egy mű egy szerzőtől\nEND 1\nRECORD 2 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(u8"#HM3-Info 1B Szerzőség: egy mű ismeretlen szerzőtől\nEND 2\n"), std::string::npos) << r.out;

  // A record the reader refuses between two good ones: the others are still analysed, exit 1.
  std::string ok = ReadFile(d + "/ok.mrc");
  std::string bad = ok.substr(0, ok.find('\x1D') + 1);
  // The directory starts at byte 24 with a three-character tag, so byte 27 is the first digit of
  // the first entry's length. The terminators stay intact and the reader can still find the next
  // record.
  bad[27] = 'x';  // a directory length that is not a number
  // The newline after the first record is deliberate: stray bytes of this kind between records
  // must not disturb the reading or the numbering.
  WriteFile(d + "/mixed.mrc", ok.substr(0, ok.find('\x1D') + 1) + "\n" + bad + ok.substr(ok.find('\x1D') + 1));
  // The same first record was reported as flavour=1 without the option; here the option decides
  // and gives 2.
  r = Exec("analyse --flavour 21 '" + d + "/mixed.mrc'", d);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("RECORD 1 type=49 flavour=2 kind=2\n"), std::string::npos) << r.out;
  // A refused record still uses up a number, so the second good record is reported as 3.
  EXPECT_NE(r.out.find("RECORD 2 refused 196\nRECORD 3 type="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("END 3\n"), std::string::npos);

  EXPECT_EQ(Exec("analyse", d).status, 2);
  EXPECT_EQ(Exec("analyse --charset koi8 x", d).status, 2);
  EXPECT_EQ(Exec("analyse --flavour usmarc x", d).status, 2);
  EXPECT_EQ(Exec("analyse '" + d + "/missing.mrc'", d).status, 1);
}

// Every record the export writes, in every code page, and the Library of Congress records, are
// read by the analyser without a refusal.
TEST(MarcExportTool, AnalyserReadsEveryExportedRecord) {
  std::string d = ScratchDir("analyse_all");
  // The leader byte stays blank for all four sets, so the UTF-8 file does not announce its
  // encoding and the analyser is told by option.
  WriteFile(d + "/in.txt", SampleText(3, 40, ' '));
  for (std::string cs : {"iso2", "852", "utf8", "ansel"}) {
    ToolRun r = Exec("write --charset " + cs + " '" + d + "/in.txt' '" + d + "/out.mrc'", d);
    ASSERT_EQ(r.status, 0) << r.err;
    // iso2 is passed as auto, which also tests the analyser's own choice of character set.
    r = Exec("analyse --charset " + (cs == "iso2" ? std::string("auto") : cs) + " '" + d + "/out.mrc'", d);
    EXPECT_EQ(r.status, 0) << cs;
    EXPECT_EQ(r.out.find("refused"), std::string::npos) << cs;
    // Checks that reading went on to the last of the 40 records; the absence of "refused" alone
    // would also hold for output that stopped early.
    EXPECT_NE(r.out.find("END 40\n"), std::string::npos) << cs;
  }
  // The Library of Congress records (when the package was fetched before), written here.
  std::string dir = BinaryDir() + "/marc_loc/x/usr/share/doc/idzebra-2.0/examples/marcxml";
  // The generated records have been checked by now, so a skip here leaves out only the second
  // half.
  if (std::system(("test -d '" + dir + "'").c_str()) != 0) GTEST_SKIP() << "idzebra-2.0-examples not fetched";
  int st = 0;
  // Run here for the loc.mrc file it leaves in the scratch directory, which the analyser reads
  // next.
  RunOracle("python3 '" + SourceDir() + "/tests/marc/loc_roundtrip.py' '" + Tool() + "' '" + d + "' '" + dir +
                "'/collection-*.xml*",
            "", &st);
  if (st != 0) GTEST_SKIP() << "the round trip could not run here";
  std::string loc = d + "/loc.mrc";
  ToolRun r = Exec("analyse --charset utf8 '" + loc + "'", d);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("refused"), std::string::npos);
  EXPECT_NE(r.out.find("END 106\n"), std::string::npos);
}
