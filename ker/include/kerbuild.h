// The statement builder of the search-language compiler: the services that the parser's actions,
// the search-expression tree and the record filter builder call while a query is compiled. One
// compilation runs at a time; the state is process-global and `init_comp` resets it.
//
// State of one compilation:
//   init_comp -> [init_ut -> statements (set_op1/set_op2/... set_utcode | ptree_* | valogat_*)
//                 -> set_halmaz]* -> check_all -> MakeKerd
// A statement group starts at `init_ut`; a statement is built in `curr` and closed by
// `set_utcode` (or by the tree's emission); `prevcurr` is the last closed statement.
//
// Temporaries: a temporary is busy from the statement that writes it until the statement that
// reads it is closed (each is read once); one whose statement then got a register through
// `set_halmaz` is free at once. The next temporary is the lowest free one, so a statement's
// destination is never one of its own operand registers; a 26th busy one fails with 126.
//
// Limits: 256 string entries and 6144 bytes of string data, 80 statements and 14560 bytes of
// statements (201); 40 data files, 20 indexes, 20 fields and 127 words of lists per statement,
// 80 tree nodes, 32 filter nodes, 256 bytes of filter nodes and 9 path slices (126). Every append
// checks its room first; a failed append leaves the builder as it was.
//
// Errors: services return a value (>= 0, or a word) or the negated error code; `check_op`
// returns -1 for "accepted".
#pragma once
#include <cstdint>
#include <string>

#include "kerkerd.h"

// The fixed data-file numbers of the logical groups.
enum : int {
  DOK_df = 48,
  KOTET_df = 49,
  MU_df = 50,
  AUDIODOK_df = 57,
  AUDIOKOTET_df = 58,
  IDOSZAM_df = 61,
  IDOKOTET_df = 62,
  SOROZAT_df = 88,
  KARTDOK_df = 96,
  KARTKOTET_df = 97,
  DISZDOK_df = 102,
  DISZKOTET_df = 103,
  KOTTADOK_df = 106,
  KOTTAKOTET_df = 107,
  KUTJDOK_df = 108,
  KUTJKOTET_df = 109,
  SZABKOTET_df = 110,
  GYARTDOK_df = 116,
  GYARTKOTET_df = 117,
  PROGDOK_df = 119,
  PROGKOTET_df = 120,
  KEZIDOK_df = 122,
  KEZIKOTET_df = 123,
  SZBVKOTET_df = 125,
  KONYVANAL_df = 127,
  AUDIOANAL_df = 128,
  IDOANAL_df = 129,
  IDOKANAL_df = 130,
  KARTANAL_df = 131,
  KOTTAANAL_df = 132,
  SZABANAL_df = 133,
  SZBVANAL_df = 134,
  GYARTANAL_df = 135,
  PROGANAL_df = 136,
  RENDEZES_df = 30,
  KERKERD_df = 31,
};

// ---- Compilation and statement group ----------------------------------------------------------
void init_comp(bool optimise);
bool ker_optimise();
void init_ut();
// Scanner services the builder calls: clearing the KERESS-seen flag at each statement group, and
// the current token's place (false when there is no current token).
typedef void (*TKerClearKeress)();
typedef bool (*TKerTokenPlace)(int* line, int* col, int* pos);
void KerSetLexHooks(TKerClearKeress clear, TKerTokenPlace place);

// ---- Error text ---------------------------------------------------------------------------------
void ker_error(const char* text);             // ISO-8859-2; " at line L col C" is added
void set_errtxt(const char* text, int user);  // user: own set, converted
const char* ker_errtext();                    // null when nothing was recorded
// StringEq: two ISO-8859-2 names equal, folding case and the accents of the vowels.
int StringEq(const char* a, const char* b);

// ---- String table -------------------------------------------------------------------------------
int _set_puff(const char* str, int sdref, int len);
int set_puff_dref_kapcs(const char* text);
// A search term's truncation marks: the question writes "?", the compiled block and the key
// search take "(" (as the runner puts it around a parameter). Rewrites a text entry in place and
// returns it; parameters, functions and reference keys are returned unchanged.
// A term is refused (errBadInputFormat) when it holds no letter and no digit: blanks and
// truncation marks alone would match every key.
int KerTermTruncation(int entry);
// An own-set text holds a letter or a digit (the rule the runner applies to parameter values too).
bool KerTermHasWord(const std::string& own);
// A reference parameter (@%n) is only taken where a reference literal is: an index of reference
// keys or a connected index; errBadInputFormat (negated) elsewhere.
int KerDrefParCheck();
// A sort named in RENDEZD: "#" and an identifier (set_rendezazon makes its entry) or a quoted
// name (KerSortNameCheck checks its entry). At most KER_MAXSORTNAME bytes; a longer one is
// refused with errBadInputFormat (negated), never cut. KerSortNameCheck answers the entry.
int set_rendezazon(const char* name);
int KerSortNameCheck(int entry);
int set_func(const char* text);

// ---- The statement being built -------------------------------------------------------------------
int check_op(unsigned x);
int set_op1(unsigned x);
int set_op2(unsigned x);
int set_utcode(unsigned code);
int th_new_temp();
int set_halmaz(unsigned h);
int set_pardata(unsigned par, int name, int index);
int set_hname(unsigned word);
int set_fldtype(unsigned t);
int set_partype(unsigned par);
int set_partype_fld(unsigned par, unsigned type, int force);
// The type of parameter (par & 0xF) becomes `type` (a set, a reference list, a sort reference);
// -132 for a number outside 1..9, -127 when the parameter was already used as another type (a
// text key and then a reference list would retype it under the earlier use).
int KerSetParType(unsigned par, unsigned type);
int qrun_par_enter(unsigned entry);
int qrun_par_add(unsigned word, unsigned type);
int qrun_par_get_token();
int qrun_par_leave();

// ---- Names ---------------------------------------------------------------------------------------
// A secret field (IsSecretField) fails as a field the description lacks, in UTALJ field lists and
// in every VALOGASS path: by name with SECRET_FIELD_ERR (120, as an unknown name), by number with
// errFldNum (122, as a number that names no field). The answer tells nothing of which fields are
// secret.
int DataFileNum(const char* df, int elvi);
int IndexFileNum(const char* ifs, int sorba);
int RecTypeNum(const char* rt, int setcurr);
int FieldNum(const char* fld, int almezo);
int FieldHes(int fnum, int almezo);

// ---- End of the program ----------------------------------------------------------------------------
int check_all();
TKerKerd* MakeKerd();

// ---- Search-expression tree ------------------------------------------------------------------------
void ptree_reset();
int ptree_add(unsigned code);
int ptree_parse();

// ---- Record filter builder ------------------------------------------------------------------------
int valogat_enter_context();
void valogat_leave_context();
void valogat_free_context();
int push_set(unsigned set);
int push_rt(int rt);
int push_df(int df);
int pop_rt();
void valogat_resetpath(int rt);
void valogat_setfiltertype(int t);
void push_path();
int pop_path();
int valogat_addfld(const char* name);
int valogat_addfldno(int fld);
int valogat_addpathslice(const char* text);
int set_fldtype_valogass(int fld);
void valogat_setop(unsigned filter, unsigned filterarg);
int valogat_addleaf(uint32_t flags);
int valogat_addop(uint32_t op, int left, int right);
int valogat_setut();

// ---- Views for tests and tools -------------------------------------------------------------------
// The statement being built: its data-file, index and field lists (-1 counts give empty lists).
struct TKerCurrView {
  int DfNum, IfNum, FldNum, RecType;
  const int16_t* Dfs;
  const int16_t* Ifs;
  const int16_t* Flds;  // pairs
};
TKerCurrView KerCurr();
unsigned KerFieldType();
bool KerRefKeys();
bool KerLinked();
unsigned KerStrNum();
const char* KerStrEntry(unsigned i, unsigned* len);
unsigned KerUtCount();
unsigned KerParType(unsigned n);
