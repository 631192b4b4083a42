// The database description: what data sets, data files, index sets and indexes, record types and
// fields, code and attribute lists, key-cutting modes, collation tables, word lists, reference
// constraints, back references and display forms a database has.
//
// This is the native form. The description module loader (and the description builder of the
// tests) produce it; nothing outside the loader ever sees a 32-bit module pointer. Every table is
// indexed by an object's number minus the first number of its kind (display forms and form lists
// from 0). A pointer member that is null means the table or entry is absent. All pointers point
// into storage owned by the TDbaseInfo itself (its pools), valid until it is destroyed.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "qvdefs.h"

typedef int16_t TDB_rt;  // record type
typedef int16_t TDB_df;  // data file
typedef int16_t TDB_if;  // index file

enum : int { SYS_rt = 47 };  // the system record type: it types fields 1-15 of every record
enum : unsigned {
  SYS_MEGJEGYZES1 = 3,
  SYS_ELLENORZES = 4,
  SYS_KULSO_AZON = 5,
  SYS_ELLENOR = 6,
  SYS_BEVITEL = 7,
  SYS_BEVIVO = 8,
  SYS_SPEC = 9,
  SYS_MEGJEGYZES = 10,
  SYS_X_AKAPCS = 11,
  SYS_RENDKULCS = 12,
  SYS_IMPORTAZON = 13,
  SYS_MODOSITO = 14,
  SYS_UTOLSOMODOSITAS = 15,
  SYS_fldmin = 3,
  SYS_fldmax = 15,
};

// Record-type descriptor.
struct TRecTypeDesc {
  uint8_t Mains[3] = {0, 0, 0};    // up to three main fields; 0 = unused
  uint8_t FldOff = 0;              // first own field number
  uint16_t FldNum = 0;             // number of own fields
  std::vector<TFieldType> FTypes;  // type of field FldOff + i (FldNum entries)
};
typedef const TRecTypeDesc* PRecTypeDesc;

struct TFieldIdxDesc {
  uint8_t UseDfile = 255;  // only records of this data file; 255 = any
  int16_t IdxFile = 0;     // index file receiving the keys
  uint8_t FieldNo = 0;     // the field
  int16_t IdxMode = 0;     // index mode cutting the keys; -1 and below: special values
};
struct TRecIdxDesc {
  uint16_t DescNum = 0;
  std::vector<TFieldIdxDesc> Desc;  // DescNum entries
};
typedef const TRecIdxDesc* PRecIdxDesc;

struct TBackRefDesc {
  uint8_t UseDfile = 255;  // 255 = any
  uint8_t FldNo = 0;       // a reference field of this record type
  uint8_t Dfile = 0;       // data file of the referenced record
  uint8_t BackFldNo = 0;   // field of the referenced record holding the reference back
};
struct TRecBackDesc {
  uint16_t BackRefNum = 0;
  std::vector<TBackRefDesc> Desc;  // BackRefNum entries
};
typedef const TRecBackDesc* PRecBackDesc;

// Index status bits.
enum : uint8_t { NDX_egyedi = 1, NDX_posting = 2, NDX_kapcsolodo = 4, NDX_nodel = 0x20 };

// Index-file descriptor.
struct TNdxDesc {
  uint8_t NdxSet = 0;      // index set whose file holds this index
  TFieldType KeyType = 0;  // type of the keys
  uint8_t DefIdxMode = 0;  // index mode for reference fields of a connected-key index
  uint8_t Table = 0;       // collation table number
  uint8_t Status = 0;      // NDX_* bits
  int16_t xRevIf = 0;      // carried, not read
};
typedef const TNdxDesc* PNdxDesc;

// Key cutting.
typedef uint16_t CUT_T;
enum : CUT_T {
  CUT_FULL = 0,
  CUT_WORD = 1,
  CUT_INTV = 2,
  CUT_MODE = 3,
  CUT_DUP = 4,
  CUT_MARK = 8,
  CUT_MFULL = 8,
  CUT_MWORD = 9,
  CUT_AFULL = 12,
};
typedef uint16_t MARK_T;
enum : MARK_T { MARK_SET1 = 0, MARK_SET2 = 1, MARK_SET3 = 2, NO_MARK = 3 };

struct KC_T {
  CUT_T cut_type = CUT_FULL;
  MARK_T mark_mode = MARK_SET1;
  char Subst = 0;
  const char* begin_chs = nullptr;
  const char* end_chs = nullptr;
  const char* kill_chs = nullptr;
  int16_t exl_words = 255;  // word list blanked out inside a key; 255 in the low byte = none
  int16_t words = 255;      // stop-word list; 255 in the low byte = none
  const char* sep = nullptr;
  uint8_t keylen = 0;
};
typedef const KC_T* PIndInfo;

// Word list, sorted for search by halving.
struct TWordInfo {
  uint16_t num = 0;
  std::vector<const char*> words;  // num entries
};
typedef const TWordInfo* PWordInfo;

// Collation table: one weight per own-set code 0x000-0x1FF.
struct TConvTable {
  uint16_t w[512] = {};
};
typedef const TConvTable* PConvTable;

// Reference constraint.
struct TDrefDf {
  uint8_t Rt = 0;    // record type
  uint8_t Rf = 255;  // data file of the referring record; 255 = any
  uint8_t Fld = 0;   // its reference field
  uint8_t Df = 0;    // data file the field must point into
};
typedef const TDrefDf* PDrefDf;

// Inverse-reference list of a data file.
struct TInvRefList {
  uint16_t Num = 0;
  std::vector<TDB_if> If;  // Num index files
};

// Display forms.
typedef uint16_t TFieldDescType;
enum : TFieldDescType { DT_CONST = 0, DT_FIELD_DESC = 1, DT_SAME_REC = 2, DT_ALL_DREF = 3 };
typedef uint16_t TFieldFlag;
enum : TFieldFlag {
  FF_PONTOSAN = 0,
  FF_LEGFELJEBB = 1,
  FF_MEZO_HOSSZBAN = 2,
  FF_URES_ELMARAD = 4,
  FF_NREP = 8,
  FF_RIGHT = 16,
  FF_USER1 = 0x4000,
};
typedef int16_t TFormaNum;

struct TFieldDesc {
  uint8_t iField = 0;
  uint16_t Len = 0;
  TFieldFlag Flag = 0;
  const char* pElotte = nullptr;    // text before
  const char* pUtana = nullptr;     // text after
  const char* pHelyette = nullptr;  // text instead
  uint8_t nRep = 0;
  const char* pKozotte = nullptr;  // text between repetitions
  // The module's 4-byte union `Egyeb`: a form-list number or an edit mask. Natively both are
  // kept; pPicture is non-null only when the slot held a pointer.
  TFormaNum iFormaLista = 0;
  const char* pPicture = nullptr;
};

// A slice: the module's 26-byte union natively kept as separate members, the one in use
// selected by DescType.
struct TSzelet {
  TFieldDescType DescType = DT_CONST;
  const char* pConst = nullptr;  // DT_CONST
  TFormaNum FormaLista = 0;      // DT_SAME_REC: the form applied to the same record
  TFieldDesc FD;                 // DT_FIELD_DESC; DT_ALL_DREF (each reference field)
};
typedef const TSzelet* PSzelet;

struct TForma {
  int16_t RecType = 0;
  uint16_t MaxStringLen = 0;
  uint8_t nNotEmptySzelet = 0;
  uint8_t nSzelet = 0;
  std::vector<const TSzelet*> Szeletek;  // nSzelet slices
};
typedef const TForma* PForma;

struct TFormaListaTag {
  int16_t RecType = 0;
  int16_t iForma = 0;
};
struct TFormaLista {
  uint16_t nTag = 0;
  std::vector<TFormaListaTag> Tags;  // nTag entries
};
typedef const TFormaLista* PFormaLista;

enum : uint32_t { ALL_MAINS_CHECK = 0x1F32E436, SPEC_NDX_CHECK = 0x2314FF56 };

// The description record.
struct TDbaseInfo {
  TDbaseInfo() = default;
  TDbaseInfo(const TDbaseInfo&) = delete;
  TDbaseInfo& operator=(const TDbaseInfo&) = delete;

  char ConfigId[10] = {};
  uint16_t DbVer = 0;
  uint8_t DsNum = 0, DsOff = 0;
  uint8_t DfNum = 0, DfOff = 0;
  uint8_t IsNum = 0, IsOff = 0;
  uint16_t IfNum = 0;
  uint8_t IfOff = 0;
  uint8_t RtNum = 0, RtOff = 0;
  uint8_t CodNum = 0, CodOff = 0;
  uint8_t AttrNum = 0, AttrOff = 0;
  uint8_t IndNum = 0, IndOff = 0;
  uint8_t HstNum = 0, HstOff = 0;
  uint8_t TblNum = 0, TblOff = 0;
  uint8_t WordsNum = 0, WordOff = 0;
  uint16_t DrefDfsNum = 0;
  uint8_t DrefDfsOff = 0;
  uint8_t SortWords = 0, SortTbl = 0, FindTbl = 0;

  const char* ThName = nullptr;
  // Name tables: one entry per object; an empty vector is an absent table.
  std::vector<const char*> DsNames, DfNames, DfLNames, IsNames, IfNames, IfLNames, RtNames,
      CodNames, AttrNames, IndNames, HstNames, TblNames, WordsNames;
  // Per code list / attribute list: its texts (ISO-8859-2), without the terminating NULL.
  std::vector<std::vector<const char*>> CodStrs, AttrStrs;
  std::vector<PIndInfo> IndexModes;                       // per index mode
  std::vector<uint8_t> DfDsCrf;                           // per data file: data set; 255 = none
  std::vector<uint8_t> DfTypes;                           // per data file: record type
  std::vector<const std::vector<const char*>*> FldNames;  // per record type: own field names
  std::vector<const std::vector<uint8_t>*> FldHsts;       // per record type
  std::vector<PRecTypeDesc> RecTypeDescs;                 // per record type
  std::vector<PRecIdxDesc> RecIdxDescs;                   // per record type, or null
  std::vector<PRecBackDesc> RecBackDescs;                 // per record type, or null
  std::vector<TNdxDesc> IfDescs;                          // IfNum entries
  std::vector<PConvTable> ConvTables;                     // per collation table
  std::vector<PWordInfo> WordLists;                       // per word list
  std::vector<TDrefDf> DrefDf;                            // DrefDfsNum entries
  std::vector<const TInvRefList*> InvRefs;                // per data file, or null for none
  uint16_t FormaNum = 0, FormaListNum = 0;
  std::vector<const char*> FormaNames, FormaListNames;
  std::vector<PForma> pFormak;            // per form
  std::vector<PFormaLista> pFormaListak;  // per form list
  uint32_t AllMainsCheck = 0;
  std::vector<int16_t> AllMainsRts;  // 0-terminated when present
  uint32_t SpecNdxCheck = 0;
  std::vector<int16_t> SpecNdxRts;  // 0-terminated when present

  // Where the secret fields are (Dbase_RtSecretField, SecretFedIndex), worked out on first use
  // together with the tables it was worked out from; a table that has been replaced since (a
  // record type's index list, field list or names) makes it be worked out again.
  struct SecretMemo {
    std::vector<PRecIdxDesc> idx;
    std::vector<PRecTypeDesc> types;
    std::vector<const std::vector<const char*>*> names;
    std::vector<uint8_t> first;  // per record type: its first secret field, 0 for none
    std::vector<bool> fed;       // per index file number: a secret field feeds it
    // Per index file number: the record type slots whose index lists name it.
    std::vector<std::vector<uint8_t>> feeders;
  };
  mutable std::unique_ptr<SecretMemo> Secrets;

  // ---- Owned storage ----
  const char* Str(const std::string& s);  // copies s into the string pool
  template <class T>
  T* Own(T&& v) {
    auto p = std::make_shared<T>(std::forward<T>(v));
    T* raw = p.get();
    objects_.push_back(std::shared_ptr<void>(p, raw));
    return raw;
  }
  template <class T>
  T* Own(const T& v) {
    return Own(T(v));
  }

 private:
  std::deque<std::string> strings_;
  std::vector<std::shared_ptr<void>> objects_;
};
typedef TDbaseInfo* PDbaseInfo;

// The loaded description of the process (set by the database opener).
extern PDbaseInfo DbaseInfo;

// The database instance suffix ("." and the instance name, or empty). A longer instance name is
// refused, never cut: a cut name would name another instance.
enum : unsigned { DB_NAME_MAX = 38 };
extern char _DbExt[DB_NAME_MAX + 2];
extern char* DbExt;

// ---- Accessors (every number is checked against its table) ----------------------------------
struct _tmr_;
typedef struct _tmr_* PMemRec;

uint8_t _Dbase_DfRt(TDB_df df);
PRecTypeDesc _Dbase_RtDesc(TDB_rt type);
TFieldType DESC_FLD_TYPE(PRecTypeDesc Desc, unsigned Fld);
TFieldType Dbase_RtFldType(TDB_rt rt, unsigned Fld);
uint16_t Dbase_RtFldOff(TDB_rt rt);
uint16_t Dbase_RtFldNum(TDB_rt rt);
const uint8_t* Dbase_RtMainFlds(TDB_rt rt);
bool Dbase_CheckRtFld(TDB_rt rt, unsigned Fld);
const char* Dbase_RtFldName(TDB_rt rt, unsigned Fld);
bool Dbase_HasDfileConstraint(TDB_rt rt, unsigned fld);
bool Dbase_IsDfileConstraintEnforced(TDB_rt rt, unsigned fld, unsigned df, unsigned rf);
uint8_t Dbase_FindDrefRefDf(TDB_rt rt, unsigned fld);
// True for the password field: a CSTR_FLD or REP_CSTR_FLD named JELSZO (any case, compared in
// the own character set) in record type rt, or for fields 1-15 in record type 47. Its value never
// leaves the system as text: every listing, record text and dump shows it masked.
bool IsSecretField(TDB_rt rt, unsigned fld);

// ---- Secret fields and questions -------------------------------------------------------------
// No question learns anything of a secret field, not even by inference: every place where a
// client names a field (filter conditions, sort and virtual-field rules, projection steps, query
// statements, display forms, field-query items) or an index (key search, browsing, index
// information, set membership) asks these before any record is read, for every user, and
// refuses with the field error (SECRET_FIELD_ERR, as for an unknown field) or the access error
// (SECRET_ACCESS_ERR). The key cutting never makes keys of a secret field.
enum : int { SECRET_FIELD_ERR = errFldName, SECRET_ACCESS_ERR = BAD_ACCESS_CODE };
// Whether field fld is secret in record type rt; for rt 0 or below, or a number that is no record
// type of the description (a condition on any record type), whether it is secret in some record
// type.
bool SecretFieldNamed(int rt, unsigned fld);
// The (first) secret field of record type rt, 0 when it has none.
unsigned Dbase_RtSecretField(TDB_rt rt);
// Whether some index description of the database cuts a secret field into index ifile.
bool SecretFedIndex(int ifile);

// Range helpers over a description (null description: false / null).
bool Dbase_IsDf(const TDbaseInfo* d, int df);  // DfOff <= df < DfOff + DfNum
bool Dbase_IsRt(const TDbaseInfo* d, int rt);
// The all-main-fields and special-index record-type lists, or null when their mark is not valid.
const int16_t* Dbase_AllMainsRts(const TDbaseInfo* d);
const int16_t* Dbase_SpecNdxRts(const TDbaseInfo* d);

// Checked lookups of the per-object tables by absolute number (null, or 255 for a data set, when
// the number is outside its kind's range or its table, or the table or entry is absent). Tables
// whose counts the programs do not read (index modes, collation tables, word lists) are bounded
// by their stored size only.
uint8_t Dbase_DfDataSet(const TDbaseInfo* d, int df);  // 255: none
const TInvRefList* Dbase_DfInvRefs(const TDbaseInfo* d, int df);
PRecIdxDesc Dbase_RtIdxDesc(const TDbaseInfo* d, int rt);
PRecBackDesc Dbase_RtBackDesc(const TDbaseInfo* d, int rt);
PNdxDesc Dbase_NdxDesc(const TDbaseInfo* d, int idxFile);
PIndInfo Dbase_IndexMode(const TDbaseInfo* d, int mode);
PConvTable Dbase_ConvTable(const TDbaseInfo* d, int table);
PWordInfo Dbase_WordList(const TDbaseInfo* d, int list);  // low byte 255: none
// The texts of a code or attribute list (list number as in a 0x21nn / 0x22nn type; 0 = unbound).
const std::vector<const char*>* Dbase_CodeList(const TDbaseInfo* d, int list);
const std::vector<const char*>* Dbase_AttrList(const TDbaseInfo* d, int list);
PForma Dbase_Forma(const TDbaseInfo* d, int form);
PFormaLista Dbase_FormaLista(const TDbaseInfo* d, int list);

// Picks the database instance "[name]" from the first program argument (once per process).
void GetDbName(int argc, char** argv);
void ResetDbName();  // for tests
