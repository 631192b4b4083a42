%code top {
// The grammar of the search language and its actions (the statement builder of
// ker/include/kerbuild.h does the work). Every action that reads the current token's text is
// reduced by a default reduction right after its token was shifted, before a lookahead is read.
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <cstdlib>
#include <string>

#include "kerbuild.h"
#include "kerlex_int.h"
#include "qvunicode.h"
}

%code {
namespace {
int g_actErr = 0;         // the code an action failed with
bool g_hkif = false;      // the set expression of this statement already made a statement
int g_mismatch = 0;       // text actions that found another token than theirs

// The current token's text for a text action that expects token `tok`.
const char* Text(int tok) {
  if (KerTokenCode() != tok) ++g_mismatch;
  return KerTokenOwn();
}
// The digit at or after position i of the current token's text.
int Digit(int tok, size_t i) {
  if (KerTokenCode() != tok) ++g_mismatch;
  const std::u16string& t = KerTokenText();
  for (; i < t.size(); ++i)
    if (t[i] >= u'1' && t[i] <= u'9') return t[i] - u'0';
  return 0;
}
std::string Own(const std::u16string& s) {
  std::wstring w(s.begin(), s.end());
  return UnicodeToVarkona(w);
}
int Entry(const std::string& own) { return _set_puff(own.c_str(), 0, -1); }
}  // namespace

#define FAIL(code) do { g_actErr = (code); YYABORT; } while (0)
#define TRY(x) do { int r_ = (x); if (r_ < 0) FAIL(-r_); } while (0)
#define TRYV(v, x) do { int r_ = (x); if (r_ < 0) FAIL(-r_); (v) = r_; } while (0)
#define CHECKOP(x) do { int r_ = check_op(unsigned(x)); if (r_ != -1) FAIL(-r_); } while (0)
#define YYMAXDEPTH 10000
}

%define api.prefix {ker_}
%define api.value.type {int}
%define parse.error verbose

%token VEGE 0
%token RENDEZD 16384 KERESS 16386 VETITS 16387 UTALJ 16388 SZUKITS 16389 NEVEZD 16390
%token VALOGASS 16391 DREFSET 16392 INTERVAL 16393 REKORDOKRA 16394 REKORDOKBOL 16395
%token ADATFAJLBOL 16396 AHOL 16397 INDEX 16398 MEZO 16399 SZERINT 16400 HALMAZT 16401
%token HALMAZBAN 16402 FUGGVENY 16403 AZONOSITO 16404 MEZOSORSZAM 16405 POZITIVSZAM 16406
%token VALOGASS_PATH 16407 URES 16408 NEMURES 16409 INSET 16410 NOT 16411 VAN 16412 LEQ 16413
%token LSS 16414 GTR 16415 GEQ 16416 NEQ 16417 REEQU 16418 RENEQ 16419 CNTEQU 16420
%token CNTLEQ 16421 CNTLSS 16422 CNTGTR 16423 CNTGEQ 16424 CNTNEQ 16425 SINGLEDREF 16426
%token DREFSTR 16427 SZOVEG 16428 INDEXBE 16429 PARAM_CSONKR 16430 PARAM_CSONKL 16431
%token PARAM_CSONKLR 16432 PARAM 16433 SX 16434 SXEQ 16435 HX 16436 HXPAR 16437 HXQRUN 16438
%token HXQRUN_TEXT 16439 ATDREFPAR 16440 ATDREF 16441 SYNTAX_ERROR 16442 DENEM 16443
%token VAGY 16444 ES 16445 SZOV_DENEM 16446 SZOV_VAGY 16447 SZOV_ES 16448

%left VAGY DENEM SZOV_VAGY SZOV_DENEM
%precedence ES SZOV_ES

%%

prog: utasitas_lista { TRY(check_all()); } ;

utasitas_lista: utasitasok
  | ';'
  | ';' utasitasok
  | utasitas_lista ';'
  | utasitas_lista ';' utasitasok
  ;

utasitasok: utasitas { init_ut(); KerLexBegin(KLC_INITIAL); } ;

utasitas: nevezd
  | letsx ut_jobbfel { TRY(set_halmaz(unsigned($1))); }
  ;

letsx: SXEQ { $$ = KOP_SX + Digit(SXEQ, 1); }
  | letsx0
  ;
letsx0: %empty { $$ = KOP_SX; } ;

ut_jobbfel: keress | valogass | vetits | utalj | szukits | rendezd | hxqrun
  | { g_hkif = false; } halmazkif {
      if (!g_hkif) {
        TRY(set_op1(unsigned($2)));
        TRYV($$, set_utcode(($2 & (KOP_NAMED | KOP_PAR)) ? DUPLICATE_OPCODE : COPY_OPCODE));
      }
    }
  ;

halmazkif: halmaz
  | halmazkif opcode halmaz {
      TRY(set_op1(unsigned($1)));
      TRY(set_op2(unsigned($3)));
      TRYV($$, set_utcode(unsigned($2)));
      g_hkif = true;
    }
  | '(' halmazkif ')' { $$ = $2; }
  ;

opcode: ES { $$ = ES_OPCODE; } | VAGY { $$ = VAGY_OPCODE; } | DENEM { $$ = DENEM_OPCODE; } ;

halmaz: sima_halmaz
  | '(' halmazkepzo ')' { $$ = $2; init_ut(); KerLexBegin(KLC_INITIAL); }
  ;

sima_halmaz: sx
  | HX {
      int e;
      TRYV(e, Entry(Own(KerTokenText().substr(1))));
      Text(HX);
      $$ = KOP_NAMED + e;
      TRY(set_hname(unsigned($$)));
    }
  | HXPAR { $$ = KOP_PARSET + Digit(HXPAR, 2); TRY(KerSetParType(unsigned($$), 0xFFFF)); }
  ;

sx: SX { $$ = KOP_SX + Digit(SX, 1); } ;

halmazkepzo: drefset | keress | valogass | vetits | utalj | szukits | rendezd | hxqrun ;

drefset: DREFSET drefstr_list { $$ = $2; } ;

drefstr_list: DREFSTR {
      const char* t = Text(DREFSTR);
      TRY(check_drefstr(t));
      int e;
      TRYV(e, Entry(t));
      TRY(set_op1(unsigned(e)));
      TRYV($$, set_utcode(DREF_OPCODE));
      g_hkif = true;
    }
  | simpleparam {
      TRY(KerSetParType(unsigned($1), REP_DREF_FLD));
      TRY(set_op1(unsigned($1)));
      TRYV($$, set_utcode(DREF_OPCODE));
      g_hkif = true;
    }
  ;

simpleparam: PARAM { $$ = KOP_PAR + Digit(PARAM, 1); } ;

rendezd: RENDEZD rendezokif { $$ = $2; } ;

rendezokif: halmazkif { TRY(set_op1(unsigned($1))); } xhalmazt rendezesdref xrendezszerint {
      $$ = $4;
    }
  ;

rendezesdref: singledref {
      unsigned len;
      TRY(check_rendezdf(KerStrEntry(unsigned($1), &len)));
      TRY(set_op2(unsigned($1)));
      TRYV($$, set_utcode(RENDEZZ_OPCODE));
    }
  | szoveg {
      TRY(KerSortNameCheck($1));
      TRY(set_op2(unsigned($1)));
      TRYV($$, set_utcode(RENDEZZ_SZOVEG_OPCODE));
    }
  | '#' AZONOSITO {
      int e;
      TRYV(e, set_rendezazon(Text(AZONOSITO)));
      TRY(set_op2(unsigned(e)));
      TRYV($$, set_utcode(RENDEZZ_SZOVEG_OPCODE));
    }
  | simpleparam {
      TRY(set_op2(unsigned($1)));
      TRY(KerSetParType(unsigned($1), DREF_FLD));
      TRYV($$, set_utcode(RENDEZZ_OPCODE));
    }
  ;

singledref: SINGLEDREF {
      const char* t = Text(SINGLEDREF);
      TRY(check_dref(t, 1, nullptr));
      TRYV($$, Entry(t));
    }
  ;

xhalmazt: %empty | HALMAZT ;
xrendezszerint: %empty | SZERINT ;

param: PARAM { $$ = Digit(PARAM, 1); }
  | PARAM_CSONKR { $$ = KOP_PAR_AFTER + Digit(PARAM_CSONKR, 1); }
  | PARAM_CSONKL { $$ = KOP_PAR_BEFORE + Digit(PARAM_CSONKL, 2); }
  | PARAM_CSONKLR { $$ = KOP_PAR_BEFORE + KOP_PAR_AFTER + Digit(PARAM_CSONKLR, 2); }
  ;

szovpar: fuggveny | szoveg
  | param { $$ = KOP_PAR + $1; TRY(set_partype(unsigned($$))); }
  ;

szoveg: SZOVEG { TRYV($$, _set_puff(Text(SZOVEG), 1, -1)); } ;

fuggveny: FUGGVENY { TRYV($$, set_func(Text(FUGGVENY))); } ;

atdref: ATDREF {
      Text(ATDREF);
      TRYV($$, set_puff_dref_kapcs(Own(KerTokenText().substr(1)).c_str()));
    }
  ;
atdrefpar: ATDREFPAR {
      $$ = KOP_LINKREF + KOP_PAR + Digit(ATDREFPAR, 2);
      TRY(KerDrefParCheck());
      TRY(set_partype_fld(unsigned($$), DREF_FLD, 1));
    }
  ;
drefpar: atdref | atdrefpar ;

keress: KERESS { ptree_reset(); } xadatfile_list xrekordokra xahol keresokif {
      TRYV($$, ptree_parse());
    }
  ;

xadatfile_list: %empty | adatfile_list ;
adatfile_list: adatfile | adatfile_list ES adatfile ;
adatfile: AZONOSITO { TRY(DataFileNum(Text(AZONOSITO), 1)); } ;

xrekordokra: %empty | REKORDOKRA ;
xahol: %empty | AHOL | ',' ;

keresokif: indexbe '=' szovkif { $$ = $3; }
  | keresokif opcode keresokif %prec VAGY {
      TRY(set_op1(unsigned($1)));
      TRY(set_op2(unsigned($3)));
      TRYV($$, ptree_add(unsigned($2)));
    }
  | '(' keresokif ')' { $$ = $2; }
  ;

indexbe: INDEXBE { TRY(IndexFileNum(Text(INDEXBE), 0)); } ;

szovkif: ertek
  | szovkif szov_opcode szovkif %prec VAGY {
      TRY(set_op1(unsigned($1)));
      TRY(set_op2(unsigned($3)));
      TRYV($$, ptree_add(unsigned($2)));
    }
  | '(' szovkif ')' { $$ = $2; }
  ;

szov_opcode: SZOV_ES { $$ = ES_OPCODE; } | SZOV_VAGY { $$ = VAGY_OPCODE; }
  | SZOV_DENEM { $$ = DENEM_OPCODE; } ;

ertek: interval { TRYV($$, ptree_add(INTV_CODE)); }
  | szovpar {
      int t = KerTermTruncation($1);
      TRY(t);
      TRY(set_op1(unsigned(t)));
      TRYV($$, ptree_add(SZOVEG_CODE));
    }
  | drefpar { TRY(set_op1(unsigned($1))); TRYV($$, ptree_add(SZOVEG_CODE)); }
  ;

interval: szovpar INTERVAL szovpar { TRY(set_op1(unsigned($1))); TRY(set_op2(unsigned($3))); }
  | szovpar INTERVAL {
      int e;
      TRYV(e, Entry(""));
      TRY(set_op1(unsigned($1)));
      TRY(set_op2(unsigned(e)));
    }
  | INTERVAL szovpar {
      int e;
      TRYV(e, Entry(""));
      TRY(set_op1(unsigned(e)));
      TRY(set_op2(unsigned($2)));
    }
  ;

vetits: VETITS xadatfile_list xrekordokra sima_halmaz xrekordokbol indexfile_list xindexszerint {
      TRY(set_op1(unsigned($4)));
      TRYV($$, set_utcode(VETITS_CODE));
    }
  ;

indexfile_list: indexfile | indexfile_list ES indexfile ;
indexfile: AZONOSITO { TRYV($$, IndexFileNum(Text(AZONOSITO), 1)); } ;
xindexszerint: %empty | INDEX SZERINT | INDEX | SZERINT ;
xrekordokbol: %empty | REKORDOKBOL ;

utalj: UTALJ xadatfile_list xrekordokra sima_halmaz rekordtipus xrekordokbol mezo_list xmezoszerint {
      TRY(set_op1(unsigned($4)));
      TRYV($$, set_utcode(UTALJ_CODE));
    }
  ;

rekordtipus: AZONOSITO { TRY(RecTypeNum(Text(AZONOSITO), 1)); } ;
mezo_list: mezo | mezo ES mezo_list ;
mezo: mezonev | mezonev '.' almezo ;
mezonev: AZONOSITO { TRY(FieldNum(Text(AZONOSITO), 0)); }
  | '#' MEZOSORSZAM { TRY(FieldHes($2, 0)); }
  ;
almezo: AZONOSITO { TRY(FieldNum(Text(AZONOSITO), 1)); }
  | '#' MEZOSORSZAM { TRY(FieldHes($2, 1)); }
  ;
xmezoszerint: %empty | MEZO SZERINT | MEZO | SZERINT ;

szukits: SZUKITS adatfile_list xrekordokra sima_halmaz xrekordokbol {
      TRY(set_op1(unsigned($4)));
      TRYV($$, set_utcode(SZUKITS_CODE));
    }
  ;

valogass: VALOGASS { TRY(valogat_enter_context()); }
    halmaz { KerLexBegin(KLC_FILTER); TRY(push_set(unsigned($3))); }
    valogat_rekordtipus xrekordokbol xahol valogatkif {
      KerLexBegin(KLC_INITIAL);
      TRYV($$, valogat_setut());
      valogat_leave_context();
      g_hkif = false;
    }
  ;

valogat_rekordtipus: AZONOSITO {
      int rt;
      TRYV(rt, RecTypeNum(Text(AZONOSITO), 1));
      push_rt(rt);
      valogat_resetpath(rt);
      valogat_setfiltertype(-1);
    }
  | ADATFAJLBOL {
      std::u16string t = KerTokenText();
      Text(ADATFAJLBOL);
      size_t blank = t.find_first_of(u" \t\r");
      if (blank != std::u16string::npos) t.resize(blank);
      int df;
      TRYV(df, DataFileNum(Own(t).c_str(), 0));
      push_df(df);
      valogat_resetpath(pop_rt());
      valogat_setfiltertype(-1);
    }
  ;

valogatkif: valogat_mezokif
  | valogatkif valogatlogical valogatkif %prec VAGY {
      TRYV($$, valogat_addop(unsigned($2), $1, $3));
    }
  | '(' valogatkif ')' { $$ = $2; KerLexBegin(KLC_FILTER); }
  ;

valogatlogical: valogatlogicalop {
      valogat_resetpath(pop_rt());
      valogat_setfiltertype(-1);
    }
  | valogatlogicalop '.' { TRY(pop_path()); }
  ;

valogatlogicalop: ES { $$ = VOP_AND << VOP_SHIFT; }
  | VAGY { $$ = VOP_OR << VOP_SHIFT; }
  | DENEM { $$ = VOP_ANDNOT << VOP_SHIFT; }
  ;

valogat_mezokif: valogat_mezo uresnemures {
      int e;
      TRYV(e, Entry(""));
      valogat_setop(unsigned($2), unsigned(e));
      TRYV($$, valogat_addleaf(0));
    }
  | valogat_mezo inset halmazban {
      CHECKOP($3);
      valogat_setop(unsigned($2), unsigned($3));
      TRYV($$, valogat_addleaf(0));
      KerLexBegin(KLC_FILTER);
    }
  | valogat_mezo valogatop valogatparam {
      CHECKOP($3);
      valogat_setop(unsigned($2), unsigned($3));
      TRYV($$, valogat_addleaf(0));
      KerLexBegin(KLC_FILTER);
    }
  | valogat_mezo valogatcntop valogatcntparam {
      CHECKOP($3);
      valogat_setop(unsigned($2), unsigned($3));
      TRYV($$, valogat_addleaf(0));
      KerLexBegin(KLC_FILTER);
    }
  ;

valogat_mezo: valogat_mezo_path { KerLexBegin(KLC_FILTER); } ;

valogat_mezo_path: valogat_cast
  | valogat_mezo_path '.' valogat_cast
  | '[' valogat_mezo_path ']' { push_path(); valogat_setfiltertype(0); }
  ;

valogat_cast: valogat_path | valogat_mezonev ;

valogat_path: VALOGASS_PATH { TRY(valogat_addpathslice(Text(VALOGASS_PATH))); } ;

valogat_mezonev: AZONOSITO {
      int f;
      TRYV(f, valogat_addfld(Text(AZONOSITO)));
      TRY(set_fldtype_valogass(f));
    }
  | '#' POZITIVSZAM {
      const std::u16string& t = KerTokenText();
      Text(POZITIVSZAM);
      long long n = 0;
      for (char16_t c : t) n = n * 10 + (c - u'0');
      TRY(valogat_addfldno(n > 0x7FFF ? -1 : int(n)));
    }
  ;

valogatop: '=' { $$ = 12; } | NEQ { $$ = 13; } | LSS { $$ = 15; } | LEQ { $$ = 14; }
  | GTR { $$ = 16; } | GEQ { $$ = 17; } | REEQU { $$ = 28; } | RENEQ { $$ = 29; } ;
valogatcntop: CNTEQU { $$ = 22; } | CNTNEQ { $$ = 23; } | CNTLSS { $$ = 25; }
  | CNTLEQ { $$ = 24; } | CNTGTR { $$ = 26; } | CNTGEQ { $$ = 27; } ;
uresnemures: URES { $$ = 18; } | NEMURES { $$ = 19; } ;
inset: INSET xvan { $$ = 20; } | NOT xbenne { $$ = 21; } ;
xvan: %empty | VAN ;
xbenne: %empty | INSET ;
halmazban: halmaz | halmaz HALMAZBAN ;

valogatparam: AZONOSITO { TRYV($$, Entry(Text(AZONOSITO))); KerLexBegin(KLC_FILTER); }
  | szovpar { KerLexBegin(KLC_FILTER); }
  | SINGLEDREF {
      const char* t = Text(SINGLEDREF);
      TRY(check_dref(t, 1, nullptr));
      TRYV($$, Entry(t));
      KerLexBegin(KLC_FILTER);
    }
  | POZITIVSZAM { TRYV($$, Entry(Text(POZITIVSZAM))); KerLexBegin(KLC_FILTER); }
  ;

valogatcntparam: szovpar { KerLexBegin(KLC_FILTER); }
  | POZITIVSZAM { TRYV($$, Entry(Text(POZITIVSZAM))); KerLexBegin(KLC_FILTER); }
  ;

hxqrun: hxqruntok qrun_params {
      int tok, e;
      TRYV(tok, qrun_par_get_token());
      TRYV(e, qrun_par_leave());
      TRY(set_op1(unsigned(tok)));
      TRY(set_op2(unsigned(e)));
      TRYV($$, set_utcode(EXECUTE_KERKERD_OPCODE));
    }
  ;

hxqruntok: HXQRUN { int e; TRYV(e, Entry(Text(HXQRUN))); TRY(qrun_par_enter(unsigned(e))); }
  | HXQRUN_TEXT SZOVEG { int e; TRYV(e, Entry(Text(SZOVEG))); TRY(qrun_par_enter(unsigned(e))); }
  ;

qrun_params: %empty | ',' qrun_par_list ;
qrun_par_list: qrun_par | qrun_par_list ',' qrun_par ;
qrun_par: halmaz { CHECKOP($1); TRY(qrun_par_add(unsigned($1), 0xFFFF)); }
  | qrun_szovpar { CHECKOP($1); TRY(qrun_par_add(unsigned($1), 0xFFFE)); }
  ;
qrun_szovpar: fuggveny | szoveg | param { $$ = KOP_PAR + $1; } ;

nevezd: NEVEZD param { KerLexBegin(KLC_KEYS); } szoveg { KerLexBegin(KLC_INITIAL); } xindexfile {
      TRY(set_pardata(unsigned($2), $4, $6));
    }
  ;

xindexfile: %empty { $$ = -1; } | ',' indexfile { $$ = $2; } | indexfile ;

%%

int KerActionError() { return g_actErr; }
void KerParseReset() {
  g_actErr = 0;
  g_hkif = false;
}
int KerTextActionMismatches() { return g_mismatch; }

std::string KerTokenName(int code) {
  if (code == 0) return "VEGE";
  int sym = YYTRANSLATE(code);
  return yytname[sym];
}
