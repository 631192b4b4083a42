// The search language: token streams of the scanner, the grammar's behaviour, golden blocks and
// listings of compiled queries, the failure table, and a bounded fuzz run of random texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "dbdesc.h"
#include "kercomp.h"
#include "kerkerd.h"
#include "qvunicode.h"
#include "sample_desc.h"

namespace {

class CompFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() { desc_ = MakeSampleDescription().release(); }
  static void TearDownTestSuite() {
    delete desc_;
    desc_ = nullptr;
  }
  void SetUp() override { DbaseInfo = desc_; }
  void TearDown() override {
    KerCompRecordTokens(false);
    DbaseInfo = nullptr;
  }
  static TDbaseInfo* desc_;

  struct Out {
    TKerKerd* k = nullptr;
    COMP_KERD_RESULT r{};
    std::vector<uint8_t> bytes;
    std::string listing;  // UTF-8
    std::string tokens;   // "NAME:TEXT NAME:TEXT ..."
    std::string error;    // "CODE LINE COL POS MESSAGE"
  };
  // Compiles a text (a literal here: ISO-8859-2) given in the own set (or CWI); the listing,
  // tokens and error come back in ISO-8859-2 too.
  static Out Compile(const std::string& iso, bool opt = true, bool cwi = false) {
    Out o;
    const std::string& utf8 = iso;
    std::wstring w = IsoToUnicode(iso);
    std::string text;
    if (cwi) {
      std::vector<char> buf(w.size() * 2 + 1);
      UnicodeToCwiStringEx(buf.data(), unsigned(buf.size()), w.c_str(), int(w.size()), 0);
      text = buf.data();
    } else {
      text = UnicodeToVarkona(w, U2Q_TAB_LF);
    }
    KerCompRecordTokens(true);
    o.k = CompKerdEx(text.c_str(), (cwi ? 0 : KERC_OWNSET) | (opt ? KERC_OPTIMISE : 0), &o.r);
    for (const auto& t : KerCompTokens())
      o.tokens += (o.tokens.empty() ? "" : " ") + t.first + ":" + UnicodeToIso(Utf8ToUnicode(t.second));
    if (o.k) {
      size_t n = uint16_t(o.k->Size);
      o.bytes.assign(reinterpret_cast<uint8_t*>(o.k), reinterpret_cast<uint8_t*>(o.k) + n);
      std::string rule;
      EXPECT_EQ(QRunCheckKerd(o.k, n, nullptr, 0, nullptr, 0, &rule), 0) << rule << " " << utf8;
      o.listing = UnicodeToIso(QRunExplainString(o.k, nullptr, nullptr));
      std::free(o.k);
      o.k = nullptr;
    } else {
      o.error = std::to_string(o.r.ErrorCode) + " " + std::to_string(o.r.Line) + " " +
                std::to_string(o.r.Column) + " " + std::to_string(o.r.ErrPos) + " " +
                std::string(o.r.ErrorText);
    }
    return o;
  }
  // The statement lines of a listing (without the header and the parameter lines).
  static std::string Lines(const Out& o) {
    std::string s, l = o.listing;
    size_t at = 0;
    while (at < l.size()) {
      size_t nl = l.find('\n', at);
      std::string line = l.substr(at, nl - at);
      if (line.rfind("* U", 0) == 0) s += line + "\n";
      at = nl + 1;
    }
    return s;
  }
};
TDbaseInfo* CompFixture::desc_ = nullptr;

// ---- Scanner ----------------------------------------------------------------------------------------
using QueryScanner = CompFixture;

TEST_F(QueryScanner, TokenStreams) {
  struct Case { const char* text; const char* tokens; };
  const Case cases[] = {
      // Keywords in any case and with or without accents; KERESS followed by a letter.
      {"VÁLOGASS", "VALOGASS:VÁLOGASS VEGE:"},
      {"válogass", "VALOGASS:válogass VEGE:"},
      {"KERESSX", "AZONOSITO:KERESSX"},
      // An index name before "=" after KERESS; without KERESS it is an identifier.
      {"KERESS CIM = a", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a VEGE:"},
      {"CIM = a", "AZONOSITO:CIM"},
      // Quoted terms: with "?", a second quoted term, two quotes.
      {"KERESS CIM=\"a b\"?", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a b? VEGE:"},
      {"KERESS CIM='a' 'b'", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a SZOVEG:b"},
      {"KERESS CIM=''", "KERESS:KERESS INDEXBE:CIM '=':= SYNTAX_ERROR:"},
      {"KERESS CIM=\"\"", "KERESS:KERESS INDEXBE:CIM '=':= SYNTAX_ERROR:"},
      {"KERESS CIM=\"it's\"", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:it's VEGE:"},
      // S1 followed by "=" even inside a KERESS; ES needs a blank after it.
      {"KERESS S1 = a", "KERESS:KERESS SXEQ:S1 = "},
      {"KERESS CIM=a ES\nb", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a SZOVEG:ES"},
      {"KERESS CIM=a ES b", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a SZOV_ES:ES SZOVEG:b VEGE:"},
      // Rule 81: an operator followed by another index gives way to the statement-level operator.
      {"KERESS CIM=a ES EV=b",
       "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a ES:ES INDEXBE:EV '=':= SZOVEG:b VEGE:"},
      {"KERESS CIM=a de nem EV=b",
       "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a DENEM:de nem INDEXBE:EV '=':= SZOVEG:b VEGE:"},
      // Hyphens: kept, joined, returned before an operator; a hyphen between two term
      // characters belongs to the term, two are the interval mark.
      {"KERESS CIM=ab- cd", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:ab- cd VEGE:"},
      {"KERESS CIM=ab-  VAGY c",
       "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:ab- SZOV_VAGY:VAGY SZOVEG:c VEGE:"},
      {"KERESS CIM=ab-)", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:ab- ')':)"},
      {"KERESS CIM=ab-\nS2 = S1", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:ab- ';':\n SXEQ:S2 = "},
      {"KERESS CIM=ab-c", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:ab-c VEGE:"},
      {"KERESS ISBN=2-252-03175-1", "KERESS:KERESS INDEXBE:ISBN '=':= SZOVEG:2-252-03175-1 VEGE:"},
      {"KERESS CIM=a-b--c-d",
       "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a-b INTERVAL:-- SZOVEG:c-d VEGE:"},
      {"KERESS CIM=a-b- c", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a-b- c VEGE:"},
      {"KERESS CIM=a---b", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a INTERVAL:-- \"invalid token\""},
      {"KERESS CIM=a--b", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a INTERVAL:-- SZOVEG:b VEGE:"},
      {"KERESS CIM=--b", "KERESS:KERESS INDEXBE:CIM '=':= INTERVAL:-- SZOVEG:b VEGE:"},
      // Numbers, references and identifiers.
      {"1234", "MEZOSORSZAM:123"},
      {"ab12", "AZONOSITO:ab12"},
      {"ab12.3", "SINGLEDREF:ab12.3"},
      {"s1", "SX:s1"},
      // Parameters with truncation marks and at-sign references in KEYS.
      {"KERESS CIM=?%1?", "KERESS:KERESS INDEXBE:CIM '=':= PARAM_CSONKLR:?%1? VEGE:"},
      {"KERESS CIM=?%2", "KERESS:KERESS INDEXBE:CIM '=':= PARAM_CSONKL:?%2 VEGE:"},
      {"KERESS SZERZO=@a1.1", "KERESS:KERESS INDEXBE:SZERZO '=':= ATDREF:@a1.1 VEGE:"},
      {"KERESS SZERZO=@%3", "KERESS:KERESS INDEXBE:SZERZO '=':= ATDREFPAR:@%3"},
      // Functions; comments; line comments give no ";".
      {"KERESS CIM=MA(-3)", "KERESS:KERESS INDEXBE:CIM '=':= FUGGVENY:MA(-3) VEGE:"},
      {"{a {b} c}KERESS", "KERESS:KERESS"},
      {"// x\nKERESS", "KERESS:KERESS"},
      {"S1 = (DREF = a1.1,b2,,c3.4,)",
       "SXEQ:S1 =  '(':( DREFSET:DREF =  DREFSTR:a1.1,b2,,c3.4, ')':) VEGE:"},
      // Characters the rules do not name come back as themselves.
      {"KERESS CIM=a; $", "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a ';':; \"invalid token\":$"},
  };
  for (const Case& c : cases) {
    Out o = Compile(c.text);
    EXPECT_EQ(o.tokens.substr(0, std::strlen(c.tokens)), c.tokens) << c.text << "\n" << o.tokens;
  }
}

TEST_F(QueryScanner, FilterConditionTokens) {
  Out o = Compile("S1 = KERESS CIM=a\nS0 = VALOGASS S1 DOK adatfájl ahol (IMPR)HELY nemures "
                  "vagy #57.#50 = %1 es cim #>= 12345678901 es cim = \"\"");
  EXPECT_EQ(o.error, "");
  EXPECT_NE(o.tokens.find("ADATFAJLBOL:DOK adatfájl AHOL: ahol VALOGASS_PATH:(IMPR)HELY "
                          "NEMURES:nemures VAGY:vagy '#':# POZITIVSZAM:57 '.':. '#':# "
                          "POZITIVSZAM:50 '=':= PARAM:%1 ES:es AZONOSITO:cim CNTGEQ:#>= "
                          "POZITIVSZAM:12345678901 ES:es AZONOSITO:cim '=':= SZOVEG: VEGE:"),
            std::string::npos)
      << o.tokens;
}

TEST_F(QueryScanner, OverlongTokenAndRecovery) {
  std::string lng(1024, 'a');
  Out o = Compile("KERESS CIM=" + lng);
  EXPECT_EQ(o.r.ErrorCode, 116);
  EXPECT_EQ(o.r.Line, 1);
  EXPECT_EQ(o.r.Column, 12);
  EXPECT_EQ(o.r.ErrPos, 11);
  EXPECT_EQ(std::string(o.r.ErrorText).substr(0, 10), "aaaaaaaaaa");
  // The token is cut in the message, never its place: 127 characters that end with the place.
  EXPECT_EQ(std::string(o.r.ErrorText), std::string(110, 'a') + " at line 1 col 12");
  // Likewise a name the description does not know, long enough to fill the message.
  o = Compile("S1 = KERESS CIM=a\nS0 = UTALJ DOK S1 DOKUMENTUM " + std::string(200, 'x'));
  EXPECT_EQ(o.error, "120 2 30 47 " + std::string(110, 'x') + " at line 2 col 30");
  // 1023 characters are a token.
  EXPECT_EQ(Compile("KERESS CIM=" + lng.substr(1)).error, "");
  // Kept text counts: a hyphen term that grows beyond 1023.
  o = Compile("KERESS CIM=" + std::string(600, 'b') + "- " + std::string(600, 'c'));
  EXPECT_EQ(o.r.ErrorCode, 116);
  // The next compilation starts clean, in whatever state the last one stopped.
  for (const char* bad : {"KERESS CIM=\"abc", "{ abc", "KERESS CIM=ab-", "S1 = VALOGASS S1 X ahol ((("})
    Compile(bad);
  Out good = Compile("KERESS CIM=a");
  EXPECT_EQ(good.error, "");
  EXPECT_EQ(good.tokens, "KERESS:KERESS INDEXBE:CIM '=':= SZOVEG:a VEGE:");
}

TEST_F(QueryScanner, MatchesLongerThanFlexBuffers) {
  // A run of blanks, a quoted text and a comment far longer than flex's default buffer: none is
  // read past a buffer; the blanks are no token, the long texts are.
  EXPECT_EQ(Compile(std::string(40000, ' ') + "KERESS CIM=a").error, "");
  EXPECT_EQ(Compile("KERESS CIM=\"" + std::string(40000, 'x') + "\"").r.ErrorCode, 116);
  EXPECT_EQ(Compile("{" + std::string(40000, 'x') + "} KERESS CIM=a").error, "");
  EXPECT_EQ(Compile("KERESS CIM=" + std::string(40000, 'x')).r.ErrorCode, 116);
}

// Blanks are no token and no part of a token's 1023 characters, wherever the rules take them:
// skipped between tokens, taken along by a keyword or an operator ("S1 = ", "!= ", "DOK adatfájl",
// ", ahol"), or read by a rule that gives way ("CIM =", "VAGY CIM="). 1100 blanks at each place
// compile to the block of one blank. In a term joined across a hyphen, a quoted text and a
// function call the blanks are part of the text, and the text is limited; a quoted text of 1023
// characters is a token (its quotes are not its text).
TEST_F(QueryScanner, BlanksCountInNoTokensLength) {
  const std::string b(1100, ' ');
  const std::string s1 = "S1 = KERESS CIM=a\n";
  struct Case { std::string text; };
  const Case same[] = {
      {"@KERESS CIM=a"},
      {"KERESS@CIM=a"},
      {"KERESS CIM@=@a"},
      {"KERESS CIM=a@VAGY@CIM=b"},
      {"KERESS CIM=a@VAGY@b"},
      {"KERESS CIM=a@de nem@CIM=b"},
      {"KERESS CIM=ab-@VAGY c"},
      {"KERESS CIM=a--@b"},
      {"S1@=@KERESS CIM=a\nS0 = S1"},
      {"S0 = (DREF@=@a1.1)"},
      {s1 + "S0 = VALOGASS S1 DOK@adatfájl@ahol@cim@!=@x@es@cim@<@y"},
      {s1 + "S0 = VALOGASS S1 DOKUMENTUM@,@ahol@cim@nincs@benne@S1"},
      {s1 + "S0 = VALOGASS S1 DOKUMENTUM ahol@(IMPR)HELY@nemures"},
      {s1 + "S0 = VETITS DOK S1@rekordokbol@CIM@index szerint"},
      {"KERESS CIM=a@\n@"},
  };
  for (const Case& c : same) {
    std::string one = c.text, many = c.text;
    for (size_t at; (at = one.find('@')) != std::string::npos;) one.replace(at, 1, " ");
    for (size_t at; (at = many.find('@')) != std::string::npos;) many.replace(at, 1, b);
    Out o1 = Compile(one), on = Compile(many);
    ASSERT_EQ(o1.error, "") << one;
    EXPECT_EQ(on.error, "") << one;
    EXPECT_EQ(on.bytes, o1.bytes) << one;
  }
  struct Limit { std::string text; int code; };
  const Limit limits[] = {
      {"KERESS CIM=ab-" + b + "cd", 116},
      {"KERESS CIM=\"a" + b + "b\"", 116},
      {"KERESS CIM=MA(" + b + "-3)", 116},
      {"KERESS CIM=\"" + std::string(1023, 'q') + "\"", 0},
      {"KERESS CIM=\"" + std::string(1022, 'q') + "\"?", 0},
      {"KERESS CIM=\"" + std::string(1023, 'q') + "\"?", 116},
      {"KERESS CIM=\"" + std::string(1024, 'q') + "\"", 116},
      {"KERESS CIM=ab-" + std::string(1018, ' ') + "cd", 0},
  };
  for (const Limit& l : limits) EXPECT_EQ(Compile(l.text).r.ErrorCode, l.code) << l.text.substr(0, 40);
}

TEST_F(QueryScanner, PlacesAndEmptyText) {
  Out o = Compile("");
  EXPECT_EQ(o.error, "116 1 1 0 at line 1 col 1");
  o = Compile("KERESS CIM=a\n\n  KERESS X=b");
  EXPECT_EQ(o.error, "118 3 10 23 X at line 3 col 10");
  // Places beyond 32767 are given as 32767.
  std::string pad;
  for (int i = 0; i < 4000; ++i) pad += "{c} {d}\n";  // 32000 characters, 4000 lines
  o = Compile(pad + std::string(900, ' ') + "KERESS X=a");
  EXPECT_EQ(o.r.ErrorCode, 118);
  EXPECT_EQ(o.r.ErrPos, 32767);
  EXPECT_EQ(o.r.Line, 4001);
  EXPECT_EQ(o.r.Column, 908);
}

// ---- Parser -----------------------------------------------------------------------------------------
using QueryParser = CompFixture;

TEST_F(QueryParser, GrammarEdgeCases) {
  EXPECT_EQ(Compile("KERESS CIM=a\nKERESS CIM=b").error, "125 2 13 25 S0 at line 2 col 13");
  Out o = Compile("S1 = KERESS CIM=a\nS2 = S1");
  EXPECT_EQ(o.error, "124 2 8 25 S2");
  o = Compile("S1 = KERESS CIM=a\nS0 = S1");
  EXPECT_EQ(Lines(o), "* U0: S1 = KERESS CIM = 'a'\n* U1: S0 = S1\n");
  o = Compile("S0 = &kedvenc");
  EXPECT_EQ(Lines(o), "* U0: S0 = DUP &kedvenc\n");
  o = Compile("S1 = KERESS CIM=a\nS2 = KERESS CIM=b\nS0 = S1 VAGY S2");
  EXPECT_EQ(Lines(o), "* U0: S1 = KERESS CIM = 'a'\n* U1: S2 = KERESS CIM = 'b'\n"
                      "* U2: S0 = S1 VAGY S2\n");
  o = Compile(";");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(Lines(o), "");
  o = Compile("S1 = (KERESS CIM=a)\nS0 = S1");
  EXPECT_EQ(Lines(o), "* U0: TMP0 = KERESS CIM = 'a'\n* U1: S1 = TMP0\n* U2: S0 = S1\n");
  o = Compile("S1 = KERESS CIM=a\nS0 = VALOGASS S1 dokumentum ahol (cim #= 2)");
  EXPECT_EQ(o.error.substr(0, 3), "116");
  // Precedence: ES binds tighter and groups to the right; VAGY and DE NEM to the left.
  o = Compile("KERESS CIM=a VAGY b ES c ES d DE NEM e", false);
  EXPECT_EQ(Lines(o),
            "* U0: TMP0 = KERESS CIM = 'a'\n"
            "* U1: TMP1 = KERESS CIM = 'b'\n"
            "* U2: TMP2 = KERESS CIM = 'c'\n"
            "* U3: TMP3 = KERESS CIM = 'd'\n"
            "* U4: TMP4 = TMP2 ES TMP3\n"
            "* U5: TMP2 = TMP1 ES TMP4\n"
            "* U6: TMP1 = TMP0 VAGY TMP2\n"
            "* U7: TMP0 = KERESS CIM = 'e'\n"
            "* U8: S0 = TMP1 DE NEM TMP0\n");
  // Set expressions: one level, left to right.
  o = Compile("S1 = KERESS CIM=a\nS2 = KERESS CIM=b\nS3 = KERESS CIM=c\nS0 = S1 VAGY S2 ES S3");
  EXPECT_NE(o.listing.find("TMP0 = S1 VAGY S2\n* U4: S0 = TMP0 ES S3\n"), std::string::npos)
      << o.listing;
}

TEST_F(QueryParser, TextActionsReadTheirOwnToken) {
  int before = KerCompTextMismatches();
  for (const char* q :
       {"S1 = KERESS DOK ES Könyv CIM=a ES EV=%1? VAGY SZERZO=@a1.1 ES SZAVAK=MA(2)--\n"
        "S2 = VETITS DOK S1 CIM ES EV\nS3 = UTALJ DOK S2 DOKUMENTUM IMPRESSZUM.KIADO ES #48\n"
        "S4 = SZUKITS DOK S3\nS5 = RENDEZD S4 ar1.2\nS6 = RENDEZD S5 #CIM\n"
        "S7 = VALOGASS S6 dokumentum ahol [impresszum].kiado = x es . hely != b1.2 vagy "
        "(IMPR)HELY benne &h1 vagy #57 #< 3\nS8 = &&a1.1, S7, 'x', %2\n"
        "S9 = (DREF = a1,b2) ES &%3\nNEVEZD %1 \"Cím\" CIM\nS0 = S8 ES S9 ES &h2 ES S1",
        "S1 = (DREF = %1)\nS0 = RENDEZD S1 %2"}) {
    Out o = Compile(q);
    EXPECT_EQ(o.error, "") << q;
  }
  EXPECT_EQ(KerCompTextMismatches(), before);
}

TEST_F(QueryParser, SyntaxMessages) {
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {"KERESS CIM=", "116 1 12 11 syntax error, unexpected VEGE at line 1 col 12"},
      {"KERESS CIM='a' 'b'",
       "116 1 17 16 syntax error, unexpected SZOVEG, expecting VEGE at line 1 col 17"},
      {"1234", "116 1 1 0 syntax error, unexpected MEZOSORSZAM, expecting SX or HX or HXPAR or "
               "'(' at line 1 col 1"},
      {"S1 = KERESS CIM=a\nS0 = S1 )", "116 2 9 26 syntax error, unexpected ')', expecting VEGE "
                                      "at line 2 col 9"},
      {"KERESS CIM=a$", "116 1 13 12 syntax error, unexpected invalid token, expecting VEGE at line 1 col 13"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compile(c.text).error, c.error) << c.text;
  // The parser's stack: 10000 entries.
  std::string deep = "S0 = " + std::string(12000, '(');
  EXPECT_EQ(Compile(deep).error.substr(0, 30), "116 1 10002 10001 memory exhau");
}

// ---- Compilation --------------------------------------------------------------------------------
using QueryCompile = CompFixture;

TEST_F(QueryCompile, FailureTable) {
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {"KERESS X=a", "118 1 8 7 X at line 1 col 8"},
      {"KERESS XYZ CIM=a", "117 1 8 7 XYZ at line 1 col 8"},
      {"S1 = KERESS CIM=a\nS0 = UTALJ DOK S1 XYZ CIM", "119 2 19 36 XYZ at line 2 col 19"},
      {"S1 = KERESS CIM=a\nS0 = UTALJ DOK S1 DOKUMENTUM XYZ", "120 2 30 47 XYZ at line 2 col 30"},
      {"S1 = KERESS CIM=a\nS0 = UTALJ DOK S1 DOKUMENTUM #2", "122 2 31 48 2 at line 2 col 31"},
      {"S0 = S2", "123 1 8 7 S2 at line 1 col 8"},  // read with the lookahead
      {"S2 = KERESS CIM=a", "124 1 18 17 S2"},
      {"KERESS CIM=a\nKERESS CIM=b", "125 2 13 25 S0 at line 2 col 13"},
      {"KERESS DOK ES HunMarc ES HunMarc CIM=a", "126 1 26 25 HunMarc at line 1 col 26"},
      {"KERESS CIM=%1 ES %3", "127 1 20 19 %3"},
      {"S1 = KERESS CIM=%1\nS0 = KERESS BEVITEL=%1", "127 2 21 39 %1 at line 2 col 21"},
      // A parameter keeps one type: a text key is no reference list, and the other way round.
      {"S1 = KERESS CIM=%1\nS0 = (DREF = %1)", "127 2 14 32 %1 at line 2 col 14"},
      {"S1 = (DREF = %1)\nS0 = KERESS CIM=%1", "127 2 17 33 %1 at line 2 col 17"},
      {"KERESS HALMAZTUL=a1--b1", "129 1 22 21 b1 at line 1 col 22"},
      {"KERESS HALMAZTUL=a--b", "143 1 18 17 a at line 1 col 18"},
      {"KERESS CIM=MA(1,2)", "127 1 12 11 MA(1,2) at line 1 col 12"},
      {"KERESS CIM=MA(x)", "143 1 12 11 MA(x) at line 1 col 12"},
      {"KERESS CIM=@a1.1", "143 1 12 11 @a1.1 at line 1 col 12"},
      {"S1 = (DREF = zz1)", "143 1 14 13 zz1 at line 1 col 14"},
      // A number beyond its field, not the reference it prints back as (c1).
      {"S1 = (DREF = c16777217)", "143 1 14 13 c16777217 at line 1 col 14"},
      {"S1 = (DREF = c1.65537)", "143 1 14 13 c1.65537 at line 1 col 14"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compile(c.text).error, c.error) << c.text;
}

TEST_F(QueryCompile, GoldenBlocksAndListings) {
  Out o = Compile("KERESS CIM=a");
  EXPECT_EQ(o.bytes.size(), 161u);
  EXPECT_EQ(o.listing,
            "* Version:1.36 Size:161 Count:1\n* U0: S0 = KERESS CIM = 'a'\n"
            "* ParNum/HParNum/Hnum: 0/0/0\n");
  struct Case { const char* text; bool opt; const char* lines; };
  const Case cases[] = {
      {"KERESS DOK ES KOTET CIM=\"alma fa\"? ES b", true,
       "* U0: S0 = KERESS_ES DOK KOTET CIM = 'alma fa(' CIM = 'b' \n"},
      {"KERESS Könyv CIM=a VAGY EV=1990--2000", true,
       "* U0: S0 = KERESS_VAGY DOK KOTET CIM = 'a' EV = '1990'--'2000' \n"},
      {"KERESS CIM=a- b VAGY ?%1?", false,
       "* U0: TMP0 = KERESS CIM = 'a- b'\n* U1: TMP1 = KERESS CIM = ?%1?\n"
       "* U2: S0 = TMP0 VAGY TMP1\n"},
      {"KERESS HALMAZTUL=a1.1 VAGY ?", true,
       "* U0: S0 = KERESS_VAGY HALMAZTUL = @a1.1 HALMAZTUL = '(' \n"},
      {"KERESS SZERZO=@a1.1 ES @%1", false,
       "* U0: TMP0 = KERESS SZERZO = @@a1.1\n* U1: TMP1 = KERESS SZERZO = @%1\n"
       "* U2: S0 = TMP0 ES TMP1\n"},
      {"KERESS BEVITEL=MA(-3)--HOLNAP()", true, "* U0: S0 = KERESS_INTV BEVITEL = MA('-3')--HOLNAP()\n"},
      {"S1 = KERESS CIM=a\nS0 = VETITS DOK S1 CIM ES EV INDEX SZERINT", true,
       "* U0: S1 = KERESS CIM = 'a'\n* U1: S0 = VETITS DOK S1 CIM EV \n"},
      {"S1 = KERESS CIM=a\nS0 = UTALJ PELDANY S1 DOKUMENTUM IMPRESSZUM.KIADO ES #48 MEZO", true,
       "* U0: S1 = KERESS CIM = 'a'\n* U1: S0 = UTALJ PELDANY S1 DOKUMENTUM IMPRESSZUM CIM \n"},
      {"S1 = KERESS CIM=a\nS0 = SZUKITS DOK ES KOTET S1", true,
       "* U0: S1 = KERESS CIM = 'a'\n* U1: S0 = SZUKITS DOK KOTET S1\n"},
      {"S1 = KERESS CIM=a\nS0 = RENDEZD S1 ar1.2", true,
       "* U0: S1 = KERESS CIM = 'a'\n* U1: S0 = RENDEZZ S1 'ar1.2'\n"},
      {"S1 = KERESS CIM=a\nS0 = RENDEZD S1 HALMAZT \"cim\"", true,
       "* U0: S1 = KERESS CIM = 'a'\n* U1: S0 = RENDEZZ_SZOVEG S1 'cim' \n"},
      {"S1 = KERESS CIM=a\nS0 = RENDEZD S1 %1", true,
       "* U0: S1 = KERESS CIM = 'a'\n* U1: S0 = RENDEZZ S1 %1\n"},
      {"S0 = (DREF = a1,b2)", true, "* U0: S0 = DREF 'a1,b2'\n"},
      {"S0 = (KERESS CIM=a)", true, "* U0: TMP0 = KERESS CIM = 'a'\n* U1: S0 = TMP0\n"},
      {"S1 = (DREF = %1)\nS0 = S1 ES &%2 ES &h", true,
       "* U0: S1 = DREF %1\n* U1: TMP0 = S1 ES &%2\n* U2: S0 = TMP0 ES &h\n"},
      {"S1 = KERESS CIM=a\nS0 = &&a1.1, S1, 'x', %1", true,
       "* U0: S1 = KERESS CIM = 'a'\n* U1: S0 = EXECUTE '&&a1.1',S1,'x',%1\n"},
      {"S1 = KERESS CIM=a\nS0 = VALOGASS S1 DOK adatfájl ahol [impresszum].kiado = x es . hely "
       "!= b1.2 vagy (IMPR)HELY benne &h1 vagy #57.#50 #< 3 vagy alcim ures", true,
       "* U0: S1 = KERESS CIM = 'a'\n"
       "* U1: S0 = VALOGASS S1 DOK DFILE EXECUTE(V8)\n"
       "* U1: V0 = (DOKUMENTUM)IMPRESSZUM.(IMPR)KIADO = 'x' DEPTH(1)\n"
       "* U1: V1 = (DOKUMENTUM)IMPRESSZUM.(IMPR)HELY != 'b1.2' DEPTH(1)\n"
       "* U1: V2 = AND(V0, V1)\n"
       "* U1: V3 = (IMPR)HELY IN &h1 DEPTH(0)\n"
       "* U1: V4 = OR(V2, V3)\n"
       "* U1: V5 = (DOKUMENTUM)IMPRESSZUM.(IMPR)KIADO #< '3' DEPTH(0)\n"
       "* U1: V6 = OR(V4, V5)\n"
       "* U1: V7 = (DOKUMENTUM)ALCIM EMPTY DEPTH(0)\n"
       "* U1: V8 = OR(V6, V7)\n"},
      {"{ comment }\n// line\nS1 = KERESS CIM=a ; S0 = S1", true,
       "* U0: S1 = KERESS CIM = 'a'\n* U1: S0 = S1\n"},
  };
  for (const Case& c : cases) {
    Out x = Compile(c.text, c.opt);
    EXPECT_EQ(x.error, "") << c.text;
    EXPECT_EQ(Lines(x), c.lines) << c.text << "\n" << x.listing;
  }
  o = Compile("NEVEZD %1 \"Cím\" CIM\nKERESS CIM=%1");
  EXPECT_NE(o.listing.find("* %1 = 'Cím' CIM [cstr]\n"), std::string::npos) << o.listing;
}

TEST_F(QueryCompile, CwiAndOwnSetGiveTheSameBlock) {
  for (const char* q : {"KERESS Könyv CIM=árvíztűrő ES EV=1990--", "S1 = KERESS CIM=a\n"
                        "S0 = VALOGASS S1 dokumentum ahol cím = \"Ő\""}) {
    Out a = Compile(q), b = Compile(q, true, true);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.bytes, b.bytes) << q;
  }
}

std::vector<std::string> Corpus() {
  return {"KERESS CIM=a", "KERESS X=a", "S1 = KERESS CIM=a\nS0 = S1 VAGY &h", "KERESS CIM='",
          "S1 = (DREF = a1.1)\nS0 = RENDEZD S1 #CIM", "S2 = KERESS CIM=b", ";", "",
          "S1 = KERESS CIM=a\nS0 = VALOGASS S1 dokumentum ahol cim = x es [impresszum].kiado = y",
          "KERESS HunMarc ES HunMarc CIM=a", "KERESS CIM=MA(%1)--%2"};
}

TEST_F(QueryCompile, CorpusTwiceInTwoOrders) {
  std::vector<std::string> c = Corpus();
  std::vector<std::string> first, second;
  for (const std::string& q : c) {
    Out o = Compile(q);
    first.push_back(o.error + "|" + o.listing + "|" + o.tokens);
  }
  for (size_t i = c.size(); i-- > 0;) {
    Out o = Compile(c[i]);
    second.insert(second.begin(), o.error + "|" + o.listing + "|" + o.tokens);
  }
  EXPECT_EQ(first, second);
}

// Random texts from the language's lexemes and mutations of the corpus: each gives a block that
// passes the validator and explains, or a code of the failure table with a place inside the text.
TEST_F(QueryCompile, GrammarFuzz) {
  const char* env = std::getenv("VK_KER_FUZZ_ROUNDS");
  const int rounds = env ? std::atoi(env) : 1500;
  static const char* lex[] = {
      "KERESS", "VALOGASS", "VETITS", "UTALJ", "SZUKITS", "RENDEZD", "NEVEZD", "DREF =", "S1 =",
      "S0 =", "S1", "S2", "&h", "&%1", "&&a1.1", "CIM=", "EV=", "SZERZO=", "HALMAZTUL=", "DOK",
      "Könyv", "HunMarc", "a", "b1.2", "\"x y\"", "'q'", "?%1?", "%2", "@a1.1", "@%1", "--", "-",
      "ES", "VAGY", "DE NEM", "(", ")", "[", "]", ".", ",", "#", "#48", "=", "!=", "<", ">=",
      "~=", "#>=", "ures", "nemures", "benne", "nincs", "van", "ahol", "dokumentum", "impresszum",
      "kiado", "(IMPR)HELY", "MA(-3)", "HOLNAP()", "\n", ";", "{", "}", "//", "INDEX", "MEZO",
      "SZERINT", "HALMAZT", "rekordokra", "rekordokbol", "adatfájl", "1234", "ő", "$", "\t"};
  std::mt19937 rng(2024);
  std::vector<std::string> corpus = Corpus();
  int compiled = 0;
  for (int r = 0; r < rounds; ++r) {
    std::string q;
    if (rng() % 2) {
      int n = 1 + int(rng() % 25);
      for (int i = 0; i < n; ++i) {
        q += lex[rng() % (sizeof lex / sizeof lex[0])];
        if (rng() % 4) q += " ";
      }
    } else {
      q = corpus[rng() % corpus.size()];
      for (int e = 0, n = 1 + int(rng() % 4); e < n && !q.empty(); ++e) {
        size_t at = rng() % q.size();
        switch (rng() % 3) {
          case 0: q.erase(at, 1 + rng() % 3); break;
          case 1: q.insert(at, lex[rng() % (sizeof lex / sizeof lex[0])]); break;
          case 2: q[at] = char(32 + rng() % 95); break;
        }
      }
    }
    Out o = Compile(q, rng() % 2);
    if (o.error.empty()) {
      ++compiled;
      EXPECT_FALSE(o.listing.empty()) << q;
      continue;
    }
    static const int codes[] = {116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 129,
                                132, 143, 201, 208};
    EXPECT_NE(std::find(std::begin(codes), std::end(codes), o.r.ErrorCode), std::end(codes))
        << q << " -> " << o.error;
    EXPECT_LE(size_t(o.r.ErrPos), IsoToUnicode(q).size()) << q;
    EXPECT_GE(o.r.Line, 1);
    EXPECT_GE(o.r.Column, 1);
  }
  EXPECT_GT(compiled, 0);
}

}  // namespace

// A sort name is at most 127 bytes of the own set, where "#" takes two: "#" and an identifier,
// or a quoted name. A longer one is refused (143), never cut: the name cut to 127 bytes was
// looked up as another sort's name.
TEST_F(CompFixture, ALongSortNameIsRefusedNotCut) {
  const std::string s1 = "S1 = KERESS CIM=a\nS0 = RENDEZD S1 ";
  struct Case {
    std::string name;
    int code;  // 0: compiles
  } cases[] = {
      {"#" + std::string(125, 'r'), 0},
      {"#" + std::string(126, 'r'), 143},
      {"#" + std::string(300, 'r'), 143},
      {"HALMAZT \"" + std::string(127, 'r') + "\"", 0},
      {"HALMAZT \"" + std::string(128, 'r') + "\"", 143},
      {"\"#" + std::string(125, 'r') + "\"", 0},
      {"\"#" + std::string(126, 'r') + "\"", 143},
  };
  for (const Case& c : cases) {
    Out o = Compile(s1 + c.name);
    EXPECT_EQ(o.r.ErrorCode, c.code) << c.name.size() << " " << o.error;
    if (c.code == 0) {
      // The whole name is in the block.
      size_t rs = std::count(c.name.begin(), c.name.end(), 'r');
      EXPECT_NE(o.listing.find(std::string(rs, 'r') + "'"), std::string::npos) << o.listing;
    } else {
      EXPECT_NE(o.error.find("sort name longer than 127 bytes"), std::string::npos) << o.error;
    }
  }
}

// The password field of the user records cannot be named in a question: every filter path to it
// (by name, by number, through a record type in parentheses, inside a bracket) and every field list
// of a projection fails exactly as the same question naming a field the record type lacks (a name
// or number of the same length): the field-name error 120 by name, the field-number error 122 by
// number, at the same place; the login name beside it compiles. So no answer tells a secret field
// from a missing one.
TEST_F(CompFixture, SecretFieldAnswersAsAMissingField) {
  const std::string s1 = "S1 = KERESS FELHASZN=admin\n";
  struct Case {
    const char* secret;
    const char* missing;
    int code;
  } cases[] = {
      {"S0 = VALOGASS S1 dolgozo ahol jelszo >= \"$y$\"",
       "S0 = VALOGASS S1 dolgozo ahol jelszx >= \"$y$\"", 120},
      {"S0 = VALOGASS S1 dolgozo ahol JELSZO nemures", "S0 = VALOGASS S1 dolgozo ahol JELSZX nemures",
       120},
      {"S0 = VALOGASS S1 dolgozo ahol jelszo #= 1", "S0 = VALOGASS S1 dolgozo ahol jelszx #= 1", 120},
      {"S0 = VALOGASS S1 dolgozo ahol jelszo ~= \"y\"", "S0 = VALOGASS S1 dolgozo ahol jelszx ~= \"y\"",
       120},
      {"S0 = VALOGASS S1 dolgozo ahol azon = x es jelszo = y",
       "S0 = VALOGASS S1 dolgozo ahol azon = x es jelszx = y", 120},
      {"S0 = VALOGASS S1 dolgozo ahol [jelszo] ures", "S0 = VALOGASS S1 dolgozo ahol [jelszx] ures",
       120},
      {"S0 = VALOGASS S1 dolgozo ahol #27 ures", "S0 = VALOGASS S1 dolgozo ahol #99 ures", 122},
      {"S0 = VALOGASS S1 DOLG adatfájl ahol (DOLGOZO)JELSZO ures",
       "S0 = VALOGASS S1 DOLG adatfájl ahol (DOLGOZO)JELSZX ures", 120},
      {"S0 = UTALJ DOLG S1 DOLGOZO JELSZO", "S0 = UTALJ DOLG S1 DOLGOZO JELSZX", 120},
      {"S0 = UTALJ DOLG S1 DOLGOZO #27", "S0 = UTALJ DOLG S1 DOLGOZO #99", 122},
      {"S0 = UTALJ DOLG S1 DOLGOZO KONYVTAR ES JELSZO",
       "S0 = UTALJ DOLG S1 DOLGOZO KONYVTAR ES JELSZX", 120},
  };
  for (const Case& c : cases) {
    Out secret = Compile(s1 + c.secret), missing = Compile(s1 + c.missing);
    EXPECT_EQ(secret.r.ErrorCode, c.code) << c.secret << " " << secret.error;
    EXPECT_EQ(secret.r.ErrorCode, missing.r.ErrorCode) << c.secret << " " << missing.error;
    EXPECT_EQ(secret.r.Line, missing.r.Line) << c.secret;
    EXPECT_EQ(secret.r.Column, missing.r.Column) << c.secret;
    EXPECT_EQ(secret.r.ErrPos, missing.r.ErrPos) << c.secret;
  }
  EXPECT_EQ(Compile(s1 + "S0 = VALOGASS S1 dolgozo ahol azon = admin").error, "");
  EXPECT_EQ(Compile(s1 + "S0 = UTALJ KONYVTAR S1 DOLGOZO KONYVTAR").error, "");
}
