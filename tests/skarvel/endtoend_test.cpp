// skarvel against the real dorvik on the sample database with the sample catalogue: hit counts and
// references against an independent reading of `sampledb list`, hit windows, raw record files,
// MARC files, and listings against `skprint run` over the same records. Every run is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_server.h"
#include "scratch.h"

namespace {

std::string Bin() { return std::string(VK_BINARY_DIR) + "/"; }

const char kLongWord[] = "Donaudampfschiffahrtselektrizitaetenhauptbetriebswerkbauunterbeamten";

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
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

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int Sh(const std::string& cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One record as `sampledb list` prints it.
struct ListedRecord {
  std::string Ref, Df, Rt;
  std::map<std::string, std::string> Fields;  // path -> value (UTF-8)
};

std::map<std::string, ListedRecord> ParseList(const std::string& text) {
  std::map<std::string, ListedRecord> recs;
  ListedRecord* cur = nullptr;
  for (const std::string& l : Lines(text)) {
    if (l.rfind("record ", 0) == 0) {
      std::istringstream f(l.substr(7));
      ListedRecord r;
      f >> r.Ref >> r.Df >> r.Rt;
      cur = &(recs[r.Ref] = r);
    } else if (cur && l.rfind("  ", 0) == 0) {
      size_t eq = l.find(" = ");
      if (eq != std::string::npos) cur->Fields[l.substr(2, eq - 2)] = l.substr(eq + 3);
    } else {
      cur = nullptr;
    }
  }
  return recs;
}

// Lower-case ASCII words of a text (any other byte separates, bytes from 0x80 belong to words).
std::set<std::string> Words(const std::string& text) {
  std::set<std::string> w;
  std::string cur;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80) {
      cur += char(std::tolower(c));
    } else if (!cur.empty()) {
      w.insert(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) w.insert(cur);
  return w;
}

struct SkRun {
  int Status = -1;
  std::string Out, Err;
};

class SkarvelEndToEnd : public ::testing::Test {
 protected:
  static TCatalogueServer* srv;
  static std::string dir;
  static std::map<std::string, ListedRecord> records;

  static void SetUpTestSuite() {
    srv = new TCatalogueServer("skarvel_e2e");
    dir = srv->Dir();
    std::string b = Bin();
    // Besides the catalogue, one document whose note is 5 000 two-byte letters in UTF-8: the
    // ISO 2709 writer refuses a field over 9 999 bytes, so its UTF-8 export is skipped.
    {
      std::ofstream f(dir + "/big.txt");
      // Its title holds a word longer than the key length (40): found by the word as printed.
      f << "@DOK big\nCIM Oversized notes of the "
        << kLongWord << "\nMEGJEGYZESEK[new] ";
      for (int i = 0; i < 5000; ++i) f << u8"\u0151";
      f << "\nDOKTIPUS nyomtatott\n";
    }
    ASSERT_TRUE(srv->MakeDatabase("Pw-Skarvel-42", {dir + "/big.txt"}));
    // A copy for the local readers (the server holds the database it serves).
    ASSERT_EQ(Sh("cp -r " + dir + "/db " + dir + "/local"), 0);
    ASSERT_EQ(Sh(b + "sampledb list " + dir + "/local >" + dir + "/list.txt 2>/dev/null"), 0);
    records = ParseList(ReadAll(dir + "/list.txt"));
    ASSERT_GT(records.size(), 100u);
    ASSERT_TRUE(srv->Start("Pw-Skarvel-42")) << srv->Console();
  }

  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }

  // One skarvel run (UTF-8 console); bounded to 120 s.
  static SkRun Skarvel(const std::vector<std::string>& args) {
    std::string cmd = "cd " + Quote(dir) + " && env HOME=" + Quote(dir + "/home") +
                      " LANG=C.UTF-8 timeout -k 5 120 " + Quote(dir + "/cl/skarvel");
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " >" + Quote(dir + "/out.txt") + " 2>" + Quote(dir + "/err.txt");
    SkRun r;
    r.Status = Sh(cmd);
    r.Out = ReadAll(dir + "/out.txt");
    r.Err = ReadAll(dir + "/err.txt");
    return r;
  }

  // The evaluator's answers (tests/skarvel/cateval.py over the catalogue file `both`) to the
  // questions, each given as its text and then its parameters, in one run of it.
  static void Evaluate(const std::string& both, const std::vector<std::vector<std::string>>& questions,
                       std::vector<std::vector<std::string>>* answers) {
    {
      std::ofstream f(dir + "/questions.txt");
      for (const std::vector<std::string>& q : questions) {
        for (size_t i = 0; i < q.size(); ++i) f << (i ? "\t" : "") << q[i];
        f << "\n";
      }
    }
    ASSERT_EQ(Sh("python3 " + std::string(VK_SOURCE_DIR) + "/tests/skarvel/cateval.py " + Quote(both) +
                 " --batch <" + Quote(dir + "/questions.txt") + " >" + Quote(dir + "/want.txt") + " 2>" +
                 Quote(dir + "/eval.err")),
              0)
        << ReadAll(dir + "/eval.err");
    answers->assign(1, {});
    for (const std::string& l : Lines(ReadAll(dir + "/want.txt"))) {
      if (l == "--")
        answers->emplace_back();
      else
        answers->back().push_back(l);
    }
    answers->pop_back();  // after the last "--"
    ASSERT_EQ(answers->size(), questions.size());
  }

  // The references of the listed records that pass the predicate, sorted.
  static std::vector<std::string> Where(const std::function<bool(const ListedRecord&)>& pred) {
    std::vector<std::string> v;
    for (const auto& [ref, r] : records)
      if (pred(r)) v.push_back(ref);
    return v;
  }
  // Documents with the word in the title or in a subtitle.
  static bool TitleWord(const ListedRecord& r, const std::string& word) {
    if (r.Rt != "DOKUMENTUM") return false;
    for (const auto& [path, value] : r.Fields)
      if ((path == "CIM" || path.rfind("ALCIM", 0) == 0) && Words(value).count(word)) return true;
    return false;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

std::string SkarvelEndToEnd::dir;
TCatalogueServer* SkarvelEndToEnd::srv = nullptr;
std::map<std::string, ListedRecord> SkarvelEndToEnd::records;

using QueryDriverEndToEnd = SkarvelEndToEnd;
using RawSaveEndToEnd = SkarvelEndToEnd;
using HunMarcEndToEnd = SkarvelEndToEnd;
using FileOutputEndToEnd = SkarvelEndToEnd;

// --count and --dref for a table of questions: the count line and the references equal what the
// listing of the database gives; no hit is a count of 0 and no listing.
TEST_F(QueryDriverEndToEnd, CountsAndReferencesMatchTheCatalogue) {
  auto copies = [](const std::string& state) {
    return [state](const ListedRecord& r) {
      auto it = r.Fields.find("ALLAPOT");
      return r.Rt == "PELDANY" && it != r.Fields.end() && it->second == state;
    };
  };
  auto word = [](const std::string& w) { return [w](const ListedRecord& r) { return TitleWord(r, w); }; };
  auto barcode = [](const std::string& code) {
    return [code](const ListedRecord& r) {
      auto it = r.Fields.find("LELTARI");
      return r.Rt == "PELDANY" && it != r.Fields.end() && it->second == code;
    };
  };
  struct Case {
    std::string question;
    std::vector<std::string> extra;
    std::function<bool(const ListedRecord&)> expected;
  } cases[] = {
      {"KERESS PLDALLAPOT=szabad", {}, copies("szabad")},
      {"KERESS SZAVAK=opera", {}, word("opera")},
      {"KERESS SZAVAK=operas", {}, word("operas")},
      {u8"KERESS SZAVAK=vitéz", {}, word(u8"vitéz")},
      {"KERESS SZAVAK=opera VAGY SZAVAK=operas", {},
       [&](const ListedRecord& r) { return TitleWord(r, "opera") || TitleWord(r, "operas"); }},
      // Blanks, however many, are no part of a token.
      {"KERESS" + std::string(1100, ' ') + "SZAVAK=opera VAGY" + std::string(1100, ' ') + "SZAVAK =" +
           std::string(1100, ' ') + "operas",
       {},
       [&](const ListedRecord& r) { return TitleWord(r, "opera") || TitleWord(r, "operas"); }},
      {"KERESS SZAVAK=%1", {"--par", "opera"}, word("opera")},
      {"KERESS SZAVAK=opera;", {"--noopt"}, word("opera")},
      {"KERESS VONALKOD='LT-000011'", {}, barcode("LT-000011")},
      {"KERESS SZAVAK=zzzqqqxx", {}, word("zzzqqqxx")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = Where(c.expected);
    std::vector<std::string> args = c.extra;
    args.push_back("--count");
    args.push_back(c.question);
    SkRun count = Skarvel(args);
    EXPECT_EQ(count.Status, 0) << c.question << count.Err;
    EXPECT_EQ(count.Out, u8"Találatok: " + std::to_string(want.size()) + "\n") << c.question << count.Err;
    args = c.extra;
    args.push_back("--dref");
    args.push_back(c.question);
    SkRun refs = Skarvel(args);
    EXPECT_EQ(refs.Status, 0) << c.question;
    std::vector<std::string> lines = Lines(refs.Out);
    ASSERT_FALSE(lines.empty()) << c.question << refs.Err;
    EXPECT_EQ(lines[0], u8"Találatok: " + std::to_string(want.size()));
    lines.erase(lines.begin());
    EXPECT_EQ(Sorted(lines), want) << c.question;
  }
}

// The search answers a user can trust: a table of questions (exact words, AND/OR/NOT within an
// index and between indexes, truncation in the text and around a parameter, intervals of years
// and of words, reference terms, a field filter) whose hits must equal what the independent
// evaluator tests/skarvel/cateval.py computes from tools/sample/catalogue.txt alone.
TEST_F(QueryDriverEndToEnd, SearchAnswersEqualTheCatalogueEvaluator) {
  struct Case {
    std::string question;
    std::vector<std::string> pars;
    size_t atLeast;  // the evaluator's answer is not trivially empty
  } cases[] = {
      {"KERESS SZAVAK=opera", {}, 1},
      {"KERESS SZAVAK=Opera", {}, 1},
      {"KERESS SZAVAK=oper?", {}, 4},
      {"KERESS SZAVAK=\"oper\"?", {}, 4},
      {"KERESS SZAVAK=%1?", {"oper"}, 4},
      {"KERESS SZAVAK=?%1?", {"pera"}, 3},
      {"KERESS SZAVAK=%1", {"opera"}, 1},
      {"KERESS SZAVAK=opera es sound", {}, 0},
      {"KERESS SZAVAK=orfeo vagy orpheus", {}, 2},
      {"KERESS SZAVAK=music de nem sound", {}, 2},
      {"KERESS SZAVAK=music DE NEM EV=1996", {}, 1},
      {"KERESS SZAVAK=music VAGY EV=1997", {}, 5},
      {"KERESS SZAVAK=opera? ES EV=1990--2010", {}, 1},
      {"KERESS SZAVAK=gage", {}, 1},
      {"KERESS SZAVAK=elverskud", {}, 1},
      {"KERESS SZAVAK=m--mus", {}, 5},
      {"KERESS EV=1990--2000", {}, 10},
      {"KERESS EV=1997", {}, 3},
      {"KERESS EV=1952", {}, 1},
      {"KERESS EV=%1--%2", {"1950", "1960"}, 2},
      {"KERESS EV='1990;;2000'", {}, 10},  // ";;" inside a quoted text: an interval
      {"S1 = KERESS EV='1990;;2000';S0 = VALOGASS S1 dokumentum ahol alcim ures", {}, 3},
      {"KERESS SZAVAK=\"opera\" vagy sound", {}, 2},
      {"KERESS SZAVAK=\"opera\"", {}, 1},  // a quoted term at the very end keeps its closing quote
      {"KERESS PLDDOK=@a2", {}, 1},
      {"KERESS SZERZO=@f1", {}, 1},
      {"KERESS SZERZO=@%1", {"f4"}, 1},
      {"S1 = KERESS SZAVAK=o?;S0 = VALOGASS S1 dokumentum ahol alcim nemures", {}, 3},
      {"S1 = KERESS SZAVAK=o?;S0 = VALOGASS S1 dokumentum ahol alcim ures", {}, 3},
      // Terms cut as the index cuts its keys: apostrophes split words, case does not matter, a
      // word longer than the key length is found as printed, an ISBN or inventory number with
      // hyphens or blanks as written.
      {"KERESS SZAVAK=danton", {}, 1},
      {"KERESS SZAVAK=absolutisme", {}, 1},
      {"KERESS SZAVAK=\"l'absolutisme\"", {}, 1},
      {"KERESS SZAVAK=\"Danton's\"", {}, 1},
      {"KERESS SZAVAK=\"d'Orfeo\"", {}, 1},
      {"KERESS SZAVAK=orfeo", {}, 3},
      {"KERESS SZAVAK=\"l'absol\"?", {}, 1},
      {"KERESS SZAVAK=%1", {"l'absolutisme"}, 1},
      {"KERESS SZAVAK=\"Danton's\" es death", {}, 1},
      {"KERESS SZAVAK=OPERA", {}, 1},
      {std::string("KERESS SZAVAK=") + kLongWord, {}, 1},
      {std::string("KERESS SZAVAK=") + std::string(kLongWord).substr(0, 45) + "?", {}, 1},
      {"KERESS ISBN=\"2-252-03175-1\"", {}, 2},
      {"KERESS ISBN=\"2 252 03175 1\"", {}, 2},
      {"KERESS ISBN=2252031751", {}, 2},
      {"KERESS VONALKOD=\"LT-000002\"", {}, 1},
      // A parameter truncates with "?" as the question text does.
      {"KERESS SZAVAK=%1", {"oper?"}, 4},
      {"KERESS SZAVAK=%1", {"?pera?"}, 3},
      // Coded fields by the names users see.
      {u8"S1 = KERESS SZAVAK=?a?;S0 = VALOGASS S1 dokumentum ahol DOKTIPUS = hangfelvétel", {}, 10},
      {u8"S1 = KERESS SZAVAK=?a?;S0 = VALOGASS S1 dokumentum ahol DOKTIPUS = nyomtatott", {}, 10},
      {u8"S1 = KERESS SZAVAK=?e?;S0 = VALOGASS S1 dokumentum ahol DOKTIPUS = HANGFELVÉTEL", {}, 5},
      {"KERESS SZERZO=@%1", {"f1"}, 1},
      {"KERESS PLDDOK=@%1", {"a2"}, 1},
      // Years compared as numbers, on the text index and on the number index alike; a year's
      // first digits with "?" are the years they begin; "1960-1979" as a record writes a run.
      {"KERESS EVSZAM=--1850", {}, 2},
      {"KERESS EVSZAM=1960--1979", {}, 10},
      {"KERESS EV=1960--1979", {}, 10},
      {"KERESS EV=900--2000", {}, 30},
      {"KERESS EV=1--50", {}, 0},
      {"KERESS EV=1990--", {}, 10},
      {"KERESS EVSZAM=197?", {}, 7},
      {"KERESS EV=19?", {}, 20},
      {"KERESS EV=1960-1979", {}, 10},
      {"KERESS EVSZAM=%1--%2", {"900", "1900"}, 3},
      {"KERESS EV=1975 VAGY SZAVAK=opera", {}, 4},
      // Hyphens inside an unquoted term; the interval mark and a hyphen before a blank stay.
      {"KERESS ISBN=2-252-03175-1", {}, 2},
      {"KERESS ISBN=978-0-8147-2735-5", {}, 1},
      {"KERESS VONALKOD=LT-000002", {}, 1},
      {"KERESS SZAVAK=gage-elverskud", {}, 1},
      {"KERESS SZAVAK=m--mus", {}, 5},
      {"KERESS VONALKOD=LT-000002--LT-000004", {}, 3},
      // Names in the heading form the export writes, and turned.
      {"KERESS SZERZO=\"Downes, Olin\"", {}, 1},
      {"KERESS SZERZO=\"Downes,Olin\"", {}, 1},
      {"KERESS SZERZO=\"Olin Downes\"", {}, 1},
      {"KERESS SZERZO=\"Goldmark, K\"?", {}, 1},
      {"KERESS SZERZO=%1", {"Downes, Olin"}, 1},
  };
  // The database holds the catalogue and the suite's oversized document (big.txt, loaded after
  // it): the evaluator reads the two in that order.
  const std::string both = dir + "/catalogue-and-big.txt";
  ASSERT_EQ(Sh("cat " + std::string(VK_SOURCE_DIR) + "/tools/sample/catalogue.txt " + dir + "/big.txt >" + both), 0);
  std::vector<std::vector<std::string>> asked, wants;
  for (const Case& c : cases) {
    asked.push_back({c.question});
    asked.back().insert(asked.back().end(), c.pars.begin(), c.pars.end());
  }
  ASSERT_NO_FATAL_FAILURE(Evaluate(both, asked, &wants));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.question);
    std::vector<std::string> args;
    for (const std::string& p : c.pars) args.insert(args.end(), {"--par", p});
    const std::vector<std::string>& want = wants[k];
    EXPECT_GE(want.size(), c.atLeast);
    args.push_back("--dref");
    args.push_back(c.question);
    SkRun r = Skarvel(args);
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> got = Lines(r.Out);
    ASSERT_FALSE(got.empty()) << r.Err;
    EXPECT_EQ(got[0], u8"Találatok: " + std::to_string(want.size()));
    got.erase(got.begin());
    EXPECT_EQ(Sorted(got), Sorted(want));
  }
}

// Every key of the year and name indexes found by the text the record shows, typed unquoted where
// the search language takes it: each year text of the catalogue quoted (a text without a year is
// refused), each year alone, each person's name in the heading form the export writes, each ISBN
// written with hyphens and each inventory number as printed. Expected hits from the evaluator.
TEST_F(QueryDriverEndToEnd, YearsNamesAndNumbersAsRecordsShowThem) {
  const std::string both = dir + "/catalogue-and-big.txt";
  ASSERT_EQ(Sh("cat " + std::string(VK_SOURCE_DIR) + "/tools/sample/catalogue.txt " + dir + "/big.txt >" + both), 0);
  // The catalogue's own texts, read by python from the file.
  const std::string script = u8R"PY(
import re, sys
seen = set()
for line in open(sys.argv[1], encoding="utf-8"):
    field, _, value = line.rstrip("\n").partition(" ")
    field = re.sub(r"\[[^\]]*\]", "", field)
    out = []
    if field == "EVSZAM":
        out.append("EVSZAM\t\"" + value + "\"")
        out.append("EV\t\"" + value + "\"")
        out += ["EV\t" + y for y in re.findall(r"\d{4}", value)]
    elif field == "NEV" and "#" in value:
        family, fore = value.split("#", 1)
        out.append("SZERZO\t\"" + family + ", " + fore + "\"")
    elif field == "ISBN":
        d = value.strip()
        out.append("ISBN\t" + (d[:1] + "-" + d[1:4] + "-" + d[4:9] + "-" + d[9:] if len(d) == 10 else
                              d[:3] + "-" + d[3:4] + "-" + d[4:8] + "-" + d[8:12] + "-" + d[12:]))
    elif field == "LELTARI":
        out.append("VONALKOD\t" + value.strip())
    for o in out:
        if o not in seen:
            seen.add(o)
            print(o)
)PY";
  ASSERT_EQ(Sh("python3 -c " + Quote(script) + " " + Quote(both) + " >" + Quote(dir + "/terms.txt")), 0);
  std::vector<std::string> all = Lines(ReadAll(dir + "/terms.txt"));
  ASSERT_GE(all.size(), 100u);
  // Each question costs a skarvel run: by default up to 8 terms of each kind (index, quoted or
  // not), spread evenly over the catalogue; VK_ALL_TERMS=1 asks every term.
  const bool every = getenv("VK_ALL_TERMS") != nullptr;
  std::map<std::string, std::vector<std::string>> kinds;
  for (const std::string& t : all) {
    size_t tab = t.find('\t');
    kinds[t.substr(0, tab) + (t.compare(tab + 1, 1, "\"") == 0 ? "\"" : "")].push_back(t);
  }
  std::vector<std::string> terms;
  for (const auto& [kind, list] : kinds) {
    size_t step = every ? 1 : std::max<size_t>(1, list.size() / 8);
    for (size_t i = 0; i < list.size(); i += step) terms.push_back(list[i]);
  }
  std::vector<std::vector<std::string>> asked, wants;
  for (const std::string& t : terms)
    asked.push_back({"KERESS " + t.substr(0, t.find('\t')) + "=" + t.substr(t.find('\t') + 1)});
  ASSERT_NO_FATAL_FAILURE(Evaluate(both, asked, &wants));
  size_t refused = 0;
  for (size_t k = 0; k < asked.size(); ++k) {
    const std::string& q = asked[k][0];
    SCOPED_TRACE(q);
    const std::vector<std::string>& want = wants[k];
    SkRun r = Skarvel({"--dref", q});
    bool yearIndex = q.rfind("KERESS EV", 0) == 0;
    if (want.empty() && yearIndex) {
      // No year in the text ("[n.d.]", "[19--]"): refused, never an empty or a full answer.
      EXPECT_EQ(r.Status, 253) << r.Out;
      EXPECT_NE(r.Err.find("Q120"), std::string::npos) << r.Err;
      refused++;
      continue;
    }
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> got = Lines(r.Out);
    ASSERT_FALSE(got.empty()) << r.Err;
    EXPECT_EQ(got[0], u8"Találatok: " + std::to_string(want.size()));
    got.erase(got.begin());
    EXPECT_EQ(Sorted(got), Sorted(want));
  }
  if (every) {
    EXPECT_GE(refused, 2u);
  }
}

// Every letter of the catalogue's titles, typed in UTF-8 (on the command line, as a parameter and
// in a list file read with its code set), reaches the server as the letter: a word of each title
// letter beyond ASCII finds what the evaluator finds. A letter the system's character set cannot
// hold is refused before the run connects (exit 7); letters of other scripts the set holds are
// refused by the search language unless quoted; no conversion makes a truncation mark.
TEST_F(QueryDriverEndToEnd, EveryLetterOfTheTitlesReachesTheServer) {
  const std::string both = dir + "/catalogue-and-big.txt";
  ASSERT_EQ(Sh("cat " + std::string(VK_SOURCE_DIR) + "/tools/sample/catalogue.txt " + dir + "/big.txt >" + both), 0);
  // One title word per letter beyond ASCII, from the catalogue file (python's own reading).
  const std::string script = u8R"PY(
import re, sys
seen = {}
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith(("CIM ", "ALCIM")):
        for w in re.split("[ \\-/,.;:'\u2019\"?!()\\[\\]]+", line.split(" ", 1)[1].strip()):
            for c in w:
                if ord(c) > 127 and c.isalpha() and c not in seen:
                    seen[c] = w
for c, w in sorted(seen.items()):
    print(w)
)PY";
  ASSERT_EQ(Sh("python3 -c " + Quote(script) + " " + Quote(both) + " >" + Quote(dir + "/letters.txt")),
            0);
  std::vector<std::string> words = Lines(ReadAll(dir + "/letters.txt"));
  ASSERT_GE(words.size(), 10u);
  std::vector<std::vector<std::string>> asked, wants;
  for (const std::string& w : words) asked.push_back({"KERESS SZAVAK=\"" + w + "\""});
  ASSERT_NO_FATAL_FAILURE(Evaluate(both, asked, &wants));
  // Each run costs a skarvel start: every letter goes through the command line and through one
  // of the other three ways in turn, so that each way sees a third of the letters;
  // VK_ALL_TERMS=1 sends every letter every way.
  const bool every = getenv("VK_ALL_TERMS") != nullptr;
  size_t turn = 0;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& w = words[k];
    SCOPED_TRACE(w);
    const std::string& q = asked[k][0];
    const std::vector<std::string>& want = wants[k];
    ASSERT_FALSE(want.empty());
    // On the command line, as a parameter, and from a list file in UTF-8 under an ASCII console.
    std::ofstream(dir + "/q.txt") << q << "\n";
    std::vector<std::vector<std::string>> runs = {
        {"--dref", q},
        {"--dref", "--par", w, "KERESS SZAVAK=%1"},
        {"--dref", "--charset", "UTF-8", q},
        {"--dref", "--charset", "ASCII", "@" + dir + "/q.txt:UTF-8"},
    };
    if (!every) runs = {runs[0], runs[1 + turn++ % 3]};
    for (const auto& args : runs) {
      SkRun r = Skarvel(args);
      EXPECT_EQ(r.Status, 0) << args.back() << r.Err;
      std::vector<std::string> got = Lines(r.Out);
      ASSERT_FALSE(got.empty()) << args.back() << r.Err;
      // The count line in the console's set (an ASCII console writes the label transliterated).
      std::string count = got[0].substr(got[0].find(':') + 1);
      EXPECT_EQ(count, " " + std::to_string(want.size())) << args.back() << got[0];
      got.erase(got.begin());
      EXPECT_EQ(Sorted(got), Sorted(want)) << args.back();
    }
  }
}

// The display string of a document with an imprint shows the imprint by the imprint's form, and
// every letter of the title.
TEST_F(QueryDriverEndToEnd, DisplayStringsShowTheImprint) {
  SkRun r = Skarvel({"--expand", "KERESS SZAVAK=oper?"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out.find("[forma???]"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(". - New York : Scribner, [195"), std::string::npos) << r.Out;
  const std::string title = u8"Règne Amour";
  EXPECT_NE(r.Out.find(title), std::string::npos) << r.Out;
}

// Questions refused instead of answered wrongly: the exit code and the reason on standard error.
TEST_F(QueryDriverEndToEnd, RefusedQuestionsTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string reason;
  } cases[] = {
      // Letters the system's character set cannot hold: refused before the run connects.
      {{"--count", u8"KERESS SZERZO=日本"}, 7, "(U+65E5)"},
      {{"--count", "--par", u8"日本", "KERESS SZAVAK=%1"}, 7, "(U+65E5)"},
      {{"--count", u8"KERESS SZAVAK=\U0001F600"}, 7, "(U+"},
      // Other scripts the set holds: the search language takes them only in a quoted text.
      {{"--count", u8"KERESS SZAVAK=Москва"}, 253, "116"},
      {{"--count", u8"KERESS SZAVAK=ωμεγα"}, 253, "116"},
      {{"--count", u8"KERESS SZAVAK=ωμέγα"}, 7, "(U+03AD)"},
      // Terms without a letter or digit, in the text and as parameters.
      {{"--count", "KERESS SZAVAK=' '"}, 253, "143"},
      {{"--count", "KERESS SZAVAK=?"}, 253, "143"},
      {{"--count", "KERESS SZAVAK=??"}, 253, "143"},
      {{"--count", "--par", "?", "KERESS SZAVAK=%1"}, 253, "Q117"},
      {{"--count", "--par", "??", "KERESS SZAVAK=%1?"}, 253, "Q117"},
      // A reference parameter that is no reference, and one where no reference is taken.
      {{"--count", "--par", "xyz", "KERESS SZERZO=@%1"}, 253, "Q116"},
      {{"--count", "--par", "xyz", "KERESS PLDDOK=@%1"}, 253, "Q116"},
      {{"--count", "--par", "a2", "KERESS SZAVAK=@%1"}, 253, "143"},
      {{"--count", "KERESS SZAVAK=@a2"}, 253, "143"},
      // A coded field compared with a name its code list does not have.
      {{"--count", "S1 = KERESS SZAVAK=?a?;S0 = VALOGASS S1 dokumentum ahol DOKTIPUS = xyz"}, 253, "Q224"},
      // A term of several words in an OR list.
      {{"--count", "KERESS SZAVAK=\"l'absolutisme\" vagy opera"}, 253, "Q119"},
      // A year term that names no year, and a date that is none: never read as 0.
      {{"--count", "KERESS EVSZAM=abc"}, 253, "Q120"},
      {{"--count", "KERESS EV=12345"}, 253, "Q120"},
      {{"--count", "KERESS EVSZAM=19?5"}, 253, "Q120"},
      {{"--count", "KERESS EV=\"[n.d.]\""}, 253, "Q120"},
      {{"--count", "KERESS EVSZAM=1900--x"}, 253, "Q120"},
      {{"--count", "--par", "n.d.", "KERESS EV=%1"}, 253, "Q120"},
      {{"--count", "KERESS BEVITEL=\"2026.12.16\""}, 253, "Q122"},
      {{"--count", "KERESS BEVITEL=20261399"}, 253, "Q122"},
      // A hyphen between two hyphens' worth of terms is no term character.
      {{"--count", "KERESS ISBN=2---252"}, 253, "116"},
  };
  for (const Case& c : cases) {
    SkRun r = Skarvel(c.args);
    EXPECT_EQ(r.Status, c.status) << c.args.back() << r.Err;
    EXPECT_NE(r.Err.find(c.reason), std::string::npos) << c.args.back() << r.Err;
    if (c.status == 7) {
      EXPECT_EQ(r.Out, "") << c.args.back();
    }
  }
}

// --expand pairs every reference with its key; --skip/--max cut windows out of the same order
// that --dref lists, and the count line says how many are shown. Refused windows print their line
// on standard error and list nothing.
TEST_F(QueryDriverEndToEnd, ExpandAndWindows) {
  const std::string q = "KERESS PLDALLAPOT=szabad";
  SkRun all = Skarvel({"--dref", q});
  std::vector<std::string> order = Lines(all.Out);
  ASSERT_GT(order.size(), 20u) << all.Err;
  order.erase(order.begin());
  const size_t n = order.size();

  SkRun ex = Skarvel({"--expand", q});
  std::vector<std::string> pairs = Lines(ex.Out);
  ASSERT_EQ(pairs.size(), n + 1) << ex.Err;
  // The key of a copy's hit is its display text: the inventory number first.
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(pairs[i + 1].rfind(order[i] + ": " + records[order[i]].Fields["LELTARI"] + " ", 0), 0u) << pairs[i + 1];

  struct Window {
    unsigned skip, max;
  } windows[] = {{0, 5}, {2, 5}, {unsigned(n) - 4, 0}, {0, unsigned(n) + 50}, {1, 2}};
  for (const Window& w : windows) {
    std::vector<std::string> args = {"--dref"};
    if (w.skip) args.insert(args.end(), {"--skip", std::to_string(w.skip)});
    if (w.max) args.insert(args.end(), {"--max", std::to_string(w.max)});
    args.push_back(q);
    SkRun r = Skarvel(args);
    EXPECT_EQ(r.Status, 0);
    size_t end = w.max ? std::min<size_t>(w.max, n) : n;
    std::vector<std::string> want(order.begin() + w.skip, order.begin() + end);
    std::vector<std::string> got = Lines(r.Out);
    ASSERT_FALSE(got.empty()) << r.Err;
    std::string head = u8"Találatok: " + std::to_string(n);
    if (w.max || w.skip) head += " (" + std::to_string(want.size()) + u8" megjelenített)";
    EXPECT_EQ(got[0], head) << w.skip << " " << w.max;
    got.erase(got.begin());
    EXPECT_EQ(got, want) << w.skip << " " << w.max;
  }
  SkRun past = Skarvel({"--dref", "--skip", std::to_string(n), q});
  EXPECT_EQ(past.Out, "");
  EXPECT_NE(past.Err.find(u8"találati halmaz méreténél"), std::string::npos) << past.Err;
  SkRun below = Skarvel({"--dref", "--skip", "5", "--max", "3", q});
  EXPECT_EQ(below.Out, "");
  EXPECT_NE(below.Err.find(u8"--max paraméter értékénél"), std::string::npos) << below.Err;
}

// A named set in the question is looked up in the substitution block the run sends: without
// --set the server names the set it could not resolve; with it, the name is resolved and the
// server goes on to the set's number.
TEST_F(QueryDriverEndToEnd, SetSubstitutionReachesTheServer) {
  SkRun none = Skarvel({"--count", "S0 = &kedvenc"});
  EXPECT_NE(none.Status, 0);
  EXPECT_NE(none.Err.find("kedvenc"), std::string::npos) << none.Err;
  SkRun given = Skarvel({"--count", "--set", "kedvenc=1152", "S0 = &kedvenc"});
  EXPECT_EQ(given.Err.find("kedvenc"), std::string::npos) << given.Err;
  SkRun bad = Skarvel({"--count", "--set", "kedvenc", "S0 = &kedvenc"});
  EXPECT_NE(bad.Status, 0);
}

// --explain prints the question and the server's plan without running it.
TEST_F(QueryDriverEndToEnd, ExplainShowsThePlan) {
  SkRun r = Skarvel({"--explain", "KERESS SZAVAK=opera"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out.rfind("Question: 'KERESS SZAVAK=opera'\n\n", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("KERESS SZAVAK = 'opera'"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find(u8"Találatok"), std::string::npos);
  // A question longer than a line buffer is shown whole.
  const std::string wide = "KERESS" + std::string(600, ' ') + "SZAVAK=opera";
  SkRun longer = Skarvel({"--explain", wide});
  EXPECT_EQ(longer.Status, 0) << longer.Err;
  EXPECT_EQ(longer.Out.rfind("Question: '" + wide + "'\n\n", 0), 0u) << longer.Out;
  EXPECT_NE(longer.Out.find("KERESS SZAVAK = 'opera'"), std::string::npos) << longer.Out;
  SkRun bad = Skarvel({"--count", "KERESS ((("});
  EXPECT_NE(bad.Status, 0);
  EXPECT_NE(bad.Err.find("116"), std::string::npos) << bad.Err;
}

// --save DIR: one REF.dat per hit, the received record packet: a 30-byte head whose body size
// (bytes 4-5) the file's size agrees with; the body holds the record's stored digits.
TEST_F(RawSaveEndToEnd, OneFilePerHitWithHeadAndBody) {
  std::string out = dir + "/save";
  mkdir(out.c_str(), 0700);
  const std::string q = u8"KERESS SZAVAK=opera VAGY SZAVAK=operas VAGY SZAVAK=vitéz";
  std::vector<std::string> want =
      Where([](const ListedRecord& r) { return TitleWord(r, "opera") || TitleWord(r, "operas") || TitleWord(r, u8"vitéz"); });
  ASSERT_GE(want.size(), 3u);
  SkRun r = Skarvel({"--save", out, q});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("Output dir: " + out + "\n"), std::string::npos) << r.Out;
  for (const std::string& ref : want) {
    std::string bytes = ReadAll(out + "/" + ref + ".dat");
    ASSERT_GE(bytes.size(), 30u) << ref;
    unsigned body = unsigned(uint8_t(bytes[4])) | unsigned(uint8_t(bytes[5])) << 8;
    EXPECT_EQ(bytes.size(), 30u + body) << ref;
    auto year = records[ref].Fields.find("EVSZAM[0]");
    if (year == records[ref].Fields.end()) continue;
    std::string digits;
    for (char c : year->second)
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() >= 4) {
      EXPECT_NE(bytes.find(digits.substr(0, 4), 30), std::string::npos) << ref;
    }
  }
  EXPECT_EQ(Sh("ls " + Quote(out) + " | wc -l | grep -qx " + std::to_string(want.size())), 0);
  SkRun bad = Skarvel({"--save", dir + "/nincs", q});
  EXPECT_EQ(bad.Status, 7) << bad.Err;
  EXPECT_NE(bad.Err.find(u8"(Nem létező könyvtár)"), std::string::npos) << bad.Err;
}

// ISO 2709 records of a file: each record's leader length and base address agree with its bytes,
// and every directory entry lies inside the record.
std::vector<std::string> Iso2709Records(const std::string& file, std::string* problem) {
  std::vector<std::string> recs;
  size_t pos = 0;
  while (pos < file.size()) {
    if (file.size() - pos < 24) {
      *problem = "short leader";
      return recs;
    }
    size_t len = std::stoul(file.substr(pos, 5));
    size_t base = std::stoul(file.substr(pos + 12, 5));
    if (len < 25 || pos + len > file.size() || file[pos + len - 1] != '\x1d' || base > len) {
      *problem = "bad record length at " + std::to_string(pos);
      return recs;
    }
    std::string rec = file.substr(pos, len);
    if (rec[base - 1] != '\x1e') *problem = "no directory end";
    for (size_t d = 24; d + 12 <= base - 1; d += 12) {
      size_t flen = std::stoul(rec.substr(d + 3, 4)), fpos = std::stoul(rec.substr(d + 7, 5));
      if (base + fpos + flen > len - 1) *problem = "field outside the record";
    }
    recs.push_back(rec);
    pos += len;
  }
  return recs;
}

// --hunfile in UTF-8 and ISO-8859-2, --append, --hunmarc DIR: records that our reader, yaz-marcdump
// and iconv take; titles from the stored CIM; copies (not a MARC data file) add nothing and are
// counted on standard error.
TEST_F(HunMarcEndToEnd, ExportFilesParseAndHoldTheTitles) {
  const std::string q = u8"KERESS SZAVAK=opera VAGY SZAVAK=operas VAGY SZAVAK=vitéz";
  std::vector<std::string> want =
      Where([](const ListedRecord& r) { return TitleWord(r, "opera") || TitleWord(r, "operas") || TitleWord(r, u8"vitéz"); });
  std::string utf = dir + "/out.mrc";
  SkRun r = Skarvel({"--hunfile", utf, "--hunchset", "utf8", q});
  EXPECT_EQ(r.Status, 0) << r.Err;
  std::string problem;
  std::vector<std::string> recs = Iso2709Records(ReadAll(utf), &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(recs.size(), want.size());
  EXPECT_EQ(Sh("yaz-marcdump -i marc -o line " + Quote(utf) + " >" + Quote(dir + "/yaz.txt") + " 2>" +
               Quote(dir + "/yaz.err")),
            0);
  EXPECT_EQ(ReadAll(dir + "/yaz.err"), "");
  EXPECT_EQ(Sh("iconv -f UTF-8 -t UTF-8 " + Quote(utf) + " >/dev/null 2>&1"), 0);
  std::string dump = ReadAll(dir + "/yaz.txt");
  for (const std::string& ref : want) {
    EXPECT_NE(dump.find("001 " + ref + "\n"), std::string::npos) << ref;
    std::string title = records[ref].Fields["CIM"];
    EXPECT_NE(dump.find(title.substr(0, std::min<size_t>(title.size(), 12))), std::string::npos) << ref << title;
  }

  std::string iso = dir + "/iso.mrc";
  SkRun r2 = Skarvel({"--hunfile", iso, q});
  EXPECT_EQ(r2.Status, 0) << r2.Err;
  EXPECT_EQ(Sh("iconv -f ISO-8859-2 -t UTF-8 " + Quote(iso) + " >" + Quote(dir + "/iso.txt") + " 2>/dev/null"), 0);
  EXPECT_NE(ReadAll(dir + "/iso.txt").find(u8"János vitéz"), std::string::npos);

  SkRun again = Skarvel({"--hunfile", utf, "--hunchset", "utf8", "--append", q});
  EXPECT_EQ(again.Status, 0) << again.Err;
  std::vector<std::string> twice = Iso2709Records(ReadAll(utf), &problem);
  ASSERT_EQ(twice.size(), 2 * recs.size());
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(twice[i + recs.size()], recs[i]);

  std::string each = dir + "/hm";
  mkdir(each.c_str(), 0700);
  SkRun per = Skarvel({"--hunmarc", each, "--hunchset", "utf8", q});
  EXPECT_EQ(per.Status, 0) << per.Err;
  for (const std::string& ref : want) {
    std::vector<std::string> one = Iso2709Records(ReadAll(each + "/" + ref + ".hm"), &problem);
    ASSERT_EQ(one.size(), 1u) << ref;
    EXPECT_NE(std::find(recs.begin(), recs.end(), one[0]), recs.end()) << ref;
  }

  std::string copies = dir + "/copies.mrc";
  SkRun none = Skarvel({"--hunfile", copies, "--max", "3", "KERESS PLDALLAPOT=szabad"});
  EXPECT_EQ(none.Status, 0);
  EXPECT_EQ(ReadAll(copies), "");
  EXPECT_NE(none.Err.find(u8"(nem MARC adatfájl): 3"), std::string::npos) << none.Err;
  SkRun badset = Skarvel({"--hunfile", copies, "--hunchset", "ebcdic", q});
  EXPECT_EQ(badset.Status, 7) << badset.Err;
  EXPECT_NE(badset.Err.find(u8"'--hunchset ebcdic' (Ismeretlen név"), std::string::npos) << badset.Err;
}

// A record that the MARC writer refuses is named on standard error with its reason, the other
// hits are still written, and the run exits 1; the same record in ISO-8859-2 (one byte a letter)
// is written and the run exits 0.
// --hunfile naming standard output's file (a link like /dev/stdout, into /proc/self/fd) at a pipe
// and at a file: standard output carries the records alone (the run's own lines go to standard
// error) and the link stays a link.
TEST_F(HunMarcEndToEnd, StandardOutputCarriesTheRecordsAlone) {
  const std::string q = "KERESS SZAVAK=opera VAGY SZAVAK=operas";
  std::vector<std::string> want =
      Where([](const ListedRecord& r) { return TitleWord(r, "opera") || TitleWord(r, "operas"); });
  std::string link = dir + "/stdout-link", got = dir + "/stdout.mrc";
  unlink(link.c_str());
  ASSERT_EQ(0, symlink("/proc/self/fd/1", link.c_str()));
  for (const std::string& to : {std::string(" | cat >"), std::string(" >")}) {
    SCOPED_TRACE(to);
    unlink(got.c_str());
    std::string cmd = "cd " + Quote(dir) + " && env HOME=" + Quote(dir + "/home") +
                      " LANG=C.UTF-8 timeout -k 5 120 " + Quote(dir + "/cl/skarvel") +
                      " --hunfile " + Quote(link) + " --hunchset utf8 " + Quote(q) + " 2>" +
                      Quote(dir + "/err.txt") + to + Quote(got);
    EXPECT_EQ(Sh(cmd), 0) << ReadAll(dir + "/err.txt");
    std::string problem;
    std::vector<std::string> recs = Iso2709Records(ReadAll(got), &problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(recs.size(), want.size());
    std::string err = ReadAll(dir + "/err.txt");
    EXPECT_NE(err.find(u8"Találatok: " + std::to_string(want.size())), std::string::npos) << err;
    EXPECT_NE(err.find("Output file: " + link), std::string::npos) << err;
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  unlink(link.c_str());
}

TEST_F(HunMarcEndToEnd, ARefusedRecordIsReportedAndTheRunFails) {
  std::vector<std::string> big = Where([](const ListedRecord& r) { return TitleWord(r, "oversized"); });
  std::vector<std::string> other = Where([](const ListedRecord& r) { return TitleWord(r, "masterpieces"); });
  ASSERT_EQ(big.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  std::string problem;
  struct Case {
    std::string question;
    size_t written;
  } cases[] = {{"KERESS SZAVAK=oversized", 0}, {"KERESS SZAVAK=oversized VAGY SZAVAK=masterpieces", 1}};
  for (const Case& c : cases) {
    std::string out = dir + "/big.mrc";
    SkRun r = Skarvel({"--hunfile", out, "--hunchset", "utf8", c.question});
    EXPECT_EQ(r.Status, 1) << c.question << r.Err;
    EXPECT_NE(r.Err.find(u8"HIBA: A(z) " + big[0] + u8" rekord kimaradt: a rekord túl nagy az ISO 2709 formához"),
              std::string::npos)
        << r.Err;
    std::vector<std::string> recs = Iso2709Records(ReadAll(out), &problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(recs.size(), c.written) << c.question;
    if (c.written) {
      EXPECT_NE(recs[0].find(other[0]), std::string::npos);
    }
    EXPECT_NE(ReadAll(dir + "/skarvel.log").find(big[0] + u8" rekord kimaradt"), std::string::npos);
    // Once on standard error, however the log is set.
    std::string line = u8"HIBA: A(z) " + big[0] + u8" rekord kimaradt";
    EXPECT_EQ(r.Err.find(line), r.Err.rfind(line)) << r.Err;
  }
  std::string each = dir + "/hm_big";
  mkdir(each.c_str(), 0700);
  SkRun per = Skarvel({"--hunmarc", each, "--hunchset", "utf8", "KERESS SZAVAK=oversized VAGY SZAVAK=masterpieces"});
  EXPECT_EQ(per.Status, 1) << per.Err;
  EXPECT_NE(per.Err.find(big[0] + u8" rekord kimaradt"), std::string::npos) << per.Err;
  EXPECT_EQ(Sh("test -e " + Quote(each + "/" + big[0] + ".hm")), 1);
  EXPECT_EQ(Iso2709Records(ReadAll(each + "/" + other[0] + ".hm"), &problem).size(), 1u);
  SkRun iso = Skarvel({"--hunfile", dir + "/big_iso.mrc", "KERESS SZAVAK=oversized"});
  EXPECT_EQ(iso.Status, 0) << iso.Err;
  EXPECT_EQ(Iso2709Records(ReadAll(dir + "/big_iso.mrc"), &problem).size(), 1u);
}

// --kvt reaches the export: the record carries the identifier of the library that the context
// names (040 $a, leading zeros and blanks dropped), read through the client's program services;
// without a library context there is no identity and no $a.
TEST_F(HunMarcEndToEnd, TheLibraryOfTheContextIsInField040) {
  std::vector<std::string> libs = Where([](const ListedRecord& r) { return r.Rt == "KONYVTAR"; });
  ASSERT_FALSE(libs.empty());
  std::string id = records[libs[0]].Fields["AZON"];
  id = id.substr(std::min(id.size(), id.find_first_not_of("0 ")));
  ASSERT_FALSE(id.empty()) << libs[0];
  std::string out = dir + "/kvt.mrc";
  for (bool kvt : {true, false}) {
    std::vector<std::string> args = {"--hunfile", out, "--hunchset", "utf8", "KERESS SZAVAK=masterpieces"};
    if (kvt) args.insert(args.begin(), {"--kvt", libs[0]});
    SkRun r = Skarvel(args);
    ASSERT_EQ(r.Status, 0) << r.Err;
    ASSERT_EQ(Sh("yaz-marcdump -i marc -o line " + Quote(out) + " >" + Quote(dir + "/kvt.txt") + " 2>&1"), 0);
    std::string dump = ReadAll(dir + "/kvt.txt");
    std::string want = kvt ? "\n040    $a " + id + " $b hun\n" : std::string("\n040    $b hun\n");
    EXPECT_NE(dump.find(want), std::string::npos) << kvt << "\n" << dump;
  }
}

// A sub-record field in a print template prints the sub-record (the server displays a record of
// a sub-record data file); a template that cannot be loaded fails the run: exit 1, its reason
// and the failed job on standard error, nothing on standard output.
TEST_F(FileOutputEndToEnd, TemplateSubRecordsPrintAndBrokenTemplatesFail) {
  std::vector<std::string> hit = Where([](const ListedRecord& r) { return TitleWord(r, "masterpieces"); });
  ASSERT_EQ(hit.size(), 1u);
  { std::ofstream(dir + "/imp.tpl") << "${RECTYPE:DOKUMENTUM}\n{CIM}: {IMPRESSZUM}\n"; }
  SkRun r = Skarvel({"--fileprt", dir + "/imp.tpl", "KERESS SZAVAK=masterpieces"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "10 operatic masterpieces: New York\n");
  EXPECT_EQ(r.Err, "");
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"${RECTYPE:DOKUMENTUM}\n{CIM\n", u8"Szintaktikai hiba {MEZO} feldolgozása közben (2. sor)"},
      {"", u8"A sablon fájl"},  // no file at all
  };
  for (const Case& c : cases) {
    std::string path = dir + (c.text.empty() ? "/nincs.tpl" : "/bad.tpl");
    if (!c.text.empty()) std::ofstream(path) << c.text;
    SkRun b = Skarvel({"--fileprt", path, "KERESS SZAVAK=masterpieces"});
    EXPECT_EQ(b.Status, 1) << b.Err;
    EXPECT_EQ(b.Out, "");
    EXPECT_NE(b.Err.find(c.reason), std::string::npos) << b.Err;
    EXPECT_NE(b.Err.find(u8"HIBA: A nyomtatás sikertelen: "), std::string::npos) << b.Err;
  }
}

// Drops the count line, the record frames and empty lines of a listing.
std::string ListingBody(const std::string& text) {
  std::string body;
  for (const std::string& l : Lines(text)) {
    if (l.empty() || l.rfind(u8"Találatok:", 0) == 0 || l.rfind("------[ ", 0) == 0) continue;
    body += l + "\n";
  }
  return body;
}

// The standard listing and a template listing of the hits equal what skprint prints over the same
// references from a local copy of the database.
TEST_F(FileOutputEndToEnd, ListingsEqualSkprintOverTheSameRecords) {
  const std::string q = u8"KERESS SZAVAK=opera VAGY SZAVAK=operas VAGY SZAVAK=vitéz";
  SkRun refs = Skarvel({"--dref", q});
  std::vector<std::string> order = Lines(refs.Out);
  ASSERT_GE(order.size(), 4u) << refs.Err;
  order.erase(order.begin());
  std::string refargs;
  for (const std::string& r : order) refargs += " " + r;

  SkRun std_list = Skarvel({q});
  EXPECT_EQ(std_list.Status, 0) << std_list.Err;
  for (const std::string& r : order)
    EXPECT_NE(std_list.Out.find("------[ " + r + " ]---"), std::string::npos) << r;
  EXPECT_EQ(Sh(Bin() + "skprint run " + Quote(dir + "/local") + " std" + refargs + " >" + Quote(dir + "/sp.txt")), 0);
  std::string local = ReadAll(dir + "/sp.txt");
  EXPECT_NE(local.find("CIM: "), std::string::npos);
  EXPECT_EQ(ListingBody(std_list.Out), ListingBody(local));

  SkRun dep = Skarvel({"--dep", "1", q});
  EXPECT_EQ(Sh(Bin() + "skprint run " + Quote(dir + "/local") + " std --dep 1" + refargs + " >" +
               Quote(dir + "/sp1.txt")),
            0);
  EXPECT_EQ(ListingBody(dep.Out), ListingBody(ReadAll(dir + "/sp1.txt")));

  std::string tpl = dir + "/t.tpl";
  { std::ofstream(tpl) << "${RECTYPE:DOKUMENTUM}\n{CIM} ({EVSZAM})\n"; }
  SkRun t = Skarvel({"--fileprt", tpl, q});
  EXPECT_EQ(t.Status, 0) << t.Err;
  EXPECT_EQ(Sh(Bin() + "skprint run " + Quote(dir + "/local") + " " + Quote(tpl) + refargs + " >" +
               Quote(dir + "/spt.txt")),
            0);
  EXPECT_EQ(t.Out, ReadAll(dir + "/spt.txt"));
  EXPECT_NE(t.Out.find(u8"János vitéz (1845)"), std::string::npos) << t.Out;

  SkRun one = Skarvel({"--max", "1", q});
  EXPECT_EQ(Lines(one.Out)[0], u8"Találatok: " + std::to_string(order.size()) + u8" (1 megjelenített)");
  EXPECT_NE(one.Out.find("------[ " + order[0] + " ]---"), std::string::npos);
  EXPECT_EQ(one.Out.find("------[ " + order[1] + " ]---"), std::string::npos);
}

// The envelope modes give the outputs of mode 0 (dorvik wraps its answers in 0x0125 envelopes).
TEST_F(QueryDriverEndToEnd, CompressionModesGiveTheSameOutput) {
  const std::string q = "KERESS SZAVAK=opera VAGY SZAVAK=operas";
  SkRun plain = Skarvel({"--expand", q});
  for (const char* mode : {"1", "2"}) {
    SkRun r = Skarvel({"--compression", mode, "--expand", q});
    EXPECT_EQ(r.Status, 0) << mode << r.Err;
    EXPECT_EQ(r.Out, plain.Out) << mode;
  }
}

}  // namespace

namespace {

// Standard output that cannot take the listing (a full disk: /dev/full) fails the run with exit 1
// and the reason, whatever prints it; a closed standard output takes nothing, and what would have
// gone there never lands in a file the run opens (its log).
TEST_F(QueryDriverEndToEnd, StandardOutputThatFailsOrIsClosed) {
  const std::string q = "KERESS SZAVAK=opera VAGY SZAVAK=operas";
  {
    std::ofstream t(dir + "/title.tpl");
    t << "${RECTYPE:DOKUMENTUM}\n{CIM}\n";
  }
  auto run = [&](const std::vector<std::string>& args, const std::string& out) {
    std::string cmd = "cd " + Quote(dir) + " && env HOME=" + Quote(dir + "/home") +
                      " LANG=C.UTF-8 timeout -k 5 120 " + Quote(dir + "/cl/skarvel");
    for (const std::string& a : args) cmd += " " + Quote(a);
    cmd += " " + out + " 2>" + Quote(dir + "/err.txt");
    SkRun r;
    r.Status = Sh(cmd);
    r.Err = ReadAll(dir + "/err.txt");
    return r;
  };
  const std::vector<std::vector<std::string>> outputs = {{q},
                                                         {"--dref", q},
                                                         {"--expand", q},
                                                         {"--count", q},
                                                         {"--php", q},
                                                         {"--fileprt", dir + "/title.tpl", q}};
  for (const std::vector<std::string>& args : outputs) {
    SCOPED_TRACE(args[0]);
    SkRun full = run(args, ">/dev/full");
    EXPECT_EQ(full.Status, 1) << full.Err;
    EXPECT_NE(full.Err.find(u8"HIBA: A szabványos kimenet nem írható"), std::string::npos)
        << full.Err;
    EXPECT_EQ(full.Err.find("thrown at"), std::string::npos) << full.Err;
    std::string before = ReadAll(dir + "/skarvel.log");
    SkRun closed = run(args, ">&-");
    EXPECT_EQ(closed.Status, 0) << closed.Err;
    std::string log = ReadAll(dir + "/skarvel.log");
    std::string added = log.size() >= before.size() ? log.substr(before.size()) : log;
    EXPECT_EQ(added.find(u8"Találatok"), std::string::npos) << added;
    EXPECT_EQ(added.find("queen of Sheba"), std::string::npos) << added;
    EXPECT_EQ(added.find("$ThSize"), std::string::npos) << added;
  }
}

// Refused values and failures, as a user meets them: the command line, what standard error says,
// the exit status; nothing on standard output before a refusal, no source position or build path
// in any message, no consistency report.
TEST_F(QueryDriverEndToEnd, RefusedValuesAndFailuresTable) {
  const std::string q = "KERESS SZAVAK=opera VAGY SZAVAK=operas";
  const std::string file = dir + "/refused.mrc";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;  // UTF-8
    bool outEmpty;
  } rows[] = {
      {{"--hunchset", "ansel", "--hunfile", file, q},
       7,
       u8"HIBA: Érvénytelen paraméter: '--hunchset ansel' (Ismeretlen név, választható: "
       u8"iso2/utf8/852/cwi)",
       true},
      {{"--kvt", "ah999", "--hunfile", file, q},
       7,
       u8"HIBA: Érvénytelen paraméter: '--kvt ah999' (az adatbázisban nincs ilyen könyvtár)",
       true},
      {{"--save", dir + "/nincs", q},
       7,
       u8"HIBA: Érvénytelen paraméter: '--save " + dir + u8"/nincs' (Nem létező könyvtár)",
       true},
      {{"--hunmarc", dir + "/nincs", q},
       7,
       u8"'--hunmarc " + dir + u8"/nincs' (Nem létező könyvtár)",
       true},
      {{"--skip", "5", "--max", "5", "--dref", q},
       7,
       u8"HIBA: A --skip paraméter értéke kisebb kell, hogy legyen a --max paraméter értékénél",
       true},
      {{"--skip", "2", "--runtime", "--dref", q},
       7,
       u8"HIBA: A --skip paraméter értéke kisebb kell, hogy legyen a találati halmaz méreténél",
       true},
      {{"--max", "0", q},
       7,
       u8"HIBA: Érvénytelen paraméter: '--max 0' (Az argumentum értéke kisebb mint 1)",
       true},
      {{"--bogus", q}, 7, u8"HIBA: Érvénytelen kapcsoló: '--bogus'", true},
      {{"--dref"},
       7,
       u8"HIBA: Kötelező argumentum érvénytelen (Az argumentum nem lehet üres)",
       true},
      {{"--hunfile", "/nonexistent/x.mrc", q},
       1,
       u8"HIBA: A(z) '/nonexistent/x.mrc' fájl nem írható: ",
       false},
      // a name with letters beyond ASCII is shown as typed (it was shown as its UTF-8 bytes read
      // as ISO-8859-2 letters)
      {{"--hunfile", u8"/nincs ő/árvíz.mrc", q},
       1,
       u8"HIBA: A(z) '/nincs ő/árvíz.mrc' fájl nem írható: ",
       false},
      // a question or values longer than one request carries (they failed as a network send)
      {{"--count", "KERESS SZAVAK=" + std::string(70000, 'a')},
       7,
       u8"HIBA: A kérdés túl hosszú: 70014 bájt",
       true},
      {{"--count", "--par", std::string(70000, 'a'), "KERESS SZAVAK=%1"},
       7,
       u8"HIBA: A(z) --par értékek együtt túl hosszúak",
       true},
      // a template name the print job cannot carry whole (it would be looked for cut)
      {{"--fileprt", dir + "/" + std::string(128, 't') + ".tpl", q},
       7,
       u8"(a sablon fájl neve legfeljebb 127 bájt lehet)",
       true},
      // lines that name a long value are printed whole (they were cut at a fixed buffer's end)
      {{"--fileprt", dir + "/" + std::string(600, 't') + ".tpl", q},
       7,
       u8"t.tpl' (a sablon fájl neve legfeljebb 127 bájt lehet)\n",
       true},
      {{"--hunfile", "/nonexistent/" + std::string(1100, 'x') + ".mrc", q},
       1,
       u8"x.mrc' fájl nem írható: ",
       false},
      {{"--help"}, 8, u8"Használat: skarvel [paraméterek]", true},
  };
  for (const Row& r : rows) {
    std::string line;
    for (const std::string& a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    unlink(file.c_str());
    SkRun run = Skarvel(r.args);
    EXPECT_EQ(run.Status, r.status) << run.Err;
    EXPECT_NE(run.Err.find(r.err), std::string::npos) << run.Err;
    if (r.outEmpty) {
      EXPECT_EQ(run.Out, "");
    }
    EXPECT_EQ(run.Err.find("thrown at"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find(VK_SOURCE_DIR), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("!break"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find(u8"külső jelzésre"), std::string::npos) << run.Err;
    EXPECT_NE(Sh("test -e " + Quote(file)), 0);  // a refused run writes no file
    // nor names one as its output
    EXPECT_EQ(run.Out.find("Output "), std::string::npos) << run.Out;
    EXPECT_EQ(run.Err.find("Output "), std::string::npos) << run.Err;
  }
}

}  // namespace
