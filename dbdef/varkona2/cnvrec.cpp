// Record conversion for shared databases: library data blocks (cnvrec.h).
#include "cnvrec.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "libparams.h"
#include "qvdefs.h"

// Block field; record field for rt 33, df 45, rt 96, rt 26.
const int32_t LibDataMap[LIBDATA_ROWS][5] = {
    {48, -1, -1, -1, -1},  {49, -1, 47, -1, -1},  {50, -1, 28, -1, -1},  {51, -1, 50, -1, -1},
    {52, -1, 52, -1, -1},  {53, 119, 54, 60, 53}, {54, -1, 56, 65, -1},  {55, 120, 57, 66, 54},
    {56, 121, 58, 67, 55}, {57, -1, 59, 61, -1},  {58, -1, 60, 68, -1},  {59, -1, 61, -1, -1},
    {60, -1, 62, 69, -1},  {61, -1, 63, 70, -1},  {62, 122, 66, 73, 56}, {63, -1, 106, -1, -1},
};

namespace {

const char kSource[] = "dbdef/varkona2/cnvrec";

// The value kinds of the moves; kRepText (the texts of df 203) has no row in LibDataMap.
enum Kind { kRef, kText, kLong, kByte, kSubs, kRepLong, kRepRef, kRefArray, kRepText };
const Kind kKinds[LIBDATA_ROWS] = {kRef,  kText, kLong, kLong,    kByte, kSubs,   kRef,  kSubs,
                                   kSubs, kRef,  kLong, kRepLong, kLong, kRepRef, kSubs, kRefArray};

enum Column { COL_NONE = 0, COL_RT33 = 1, COL_DF45 = 2, COL_RT96 = 3, COL_RT26 = 4 };
enum : unsigned {
  DF_PLAIN = 40,
  DF_CENTRAL = 200,
  DF_MEMBER = 201,
  DF_45 = 45,
  DF_156 = 156,
  DF_22 = 22,
  DF_203 = 203,
  DF_DOC = 61,
  RT_LIB = 33,
  RT_53 = 53,
  RT_92 = 92,
  F_KEY = 48,
  F_KIND = 102,
  F_BRANCH = 111,
  F_KEY203 = 117,
};

void Break(unsigned line, unsigned step) { linux_break_point(brkCONVREC, step, kSource, line); }
#define CNV_FAIL(step) (Break(__LINE__, (step)), (step))

bool HasRec(const TMemRec* mr) { return mr && mr->DbRec; }
// The field is present in the record (not only defined for its type).
bool HasFld(PMemRec mr, unsigned fld) { return __GetIndex(mr, fld) >= 0; }

void SetMark(PMemRec rec, bool on) {
  rec->DbRec->Bits =
      uint16_t(on ? (rec->DbRec->Bits | CONVERTED_MARK) : (rec->DbRec->Bits & ~CONVERTED_MARK));
}
bool Marked(const TMemRec* rec) { return (rec->DbRec->Bits & CONVERTED_MARK) != 0; }

unsigned Rows() {
  unsigned n = Dbase_RtFldNum(TDB_rt(LIBDATA_MAP_RT));
  return n < LIBDATA_ROWS ? n : LIBDATA_ROWS;
}

// The row of LibDataMap whose block field is bf; -1 when the rows read (Rows) have none.
int RowOf(int bf) {
  unsigned rows = Rows();
  for (unsigned r = 0; r < rows; ++r)
    if (LibDataMap[r][0] == bf) return int(r);
  return -1;
}

Column ColumnOf(PMemRec rec) {
  unsigned rt = _memrec_rt(rec), df = _memrec_file(rec);
  if (rt == RT_LIB) return COL_RT33;
  if (df == DF_45) return COL_DF45;
  if (df == DF_156) return COL_RT96;
  if (df == DF_22) return COL_RT26;
  return COL_NONE;
}

unsigned BlockListOf(Column c) {
  switch (c) {
    case COL_RT33: return 116;
    case COL_DF45: return 82;
    case COL_RT96: return 74;
    case COL_RT26: return 59;
    default: return 0;
  }
}

unsigned BranchListOf(PMemRec rec) {
  switch (_memrec_file(rec)) {
    case DF_45: return 57;
    case DF_156: return 66;
    case DF_22: return 54;
    default: return 120;
  }
}

bool GetRef(PMemRec rec, unsigned fld, TDref* out) {
  const void* p = GetFldAddr(rec, fld);
  if (!p) return false;
  std::memcpy(out, p, sizeof(TDref));
  return true;
}

bool RefEq(const TDref& a, const TDref& b) { return std::memcmp(&a, &b, sizeof(TDref)) == 0; }

const TDref& LibRefOf(PMemRec lib) { return lib->DbRec->Dref; }

// A new empty sub-record for the sub-record field fld of rec.
bool NewSub(PMemRec rec, unsigned fld, PMemRec out) {
  TFieldType t = FLD_TYPE(rec, fld);
  if (!IsRepSubType(t)) return false;
  return NewMemRec(out, TDB_df(FldTypeParam(t))) == 1;
}

unsigned FieldCount(const TMemRec* mr) {
  return HasRec(mr) && mr->DbRec->CurrSize >= EMPTY_BODY_SIZE ? REC_ADDR(mr->DbRec)[1] : 0;
}

// The occurrence of the sub-record list fld whose key field equals key: its index, or the count
// when there is none; -1 when an occurrence cannot be read.
int FindBlock(PMemRec rec, unsigned fld, unsigned keyfld, const TDref& key) {
  unsigned n = GetRepNum(rec, fld);
  for (unsigned i = 0; i < n; ++i) {
    CAutoMr b;
    if (!GetSubR(rec, fld, i, &b.Mr)) return -1;
    TDref r{};
    if (GetRef(&b.Mr, keyfld, &r) && RefEq(r, key)) return int(i);
  }
  return int(n);
}

enum Moved { mvAbsent, mvCopied, mvReadFail, mvStoreFail };
// Whether a copy failed: a value of the source could not be read or the target did not take it.
bool Failed(Moved m) { return m == mvReadFail || m == mvStoreFail; }

// Copies a value from src field sf to dst field df by its kind; repeated values are appended.
Moved CopyValue(PMemRec dst, unsigned df, PMemRec src, unsigned sf, Kind k) {
  if (!HasFld(src, sf)) return mvAbsent;
  switch (k) {
    case kText: {
      const char* p = static_cast<const char*>(GetFldAddr(src, sf));
      if (!p) return mvAbsent;
      std::string s(p);
      return ModCstr(dst, df, s.c_str()) ? mvCopied : mvStoreFail;
    }
    case kLong: return ModLong(dst, df, GetLong(src, sf)) ? mvCopied : mvStoreFail;
    case kByte: return ModByte(dst, df, char(GetByte(src, sf))) ? mvCopied : mvStoreFail;
    case kRef: {
      TDref r{};
      if (!GetRef(src, sf, &r)) return mvAbsent;
      return ModDref(dst, df, &r) ? mvCopied : mvStoreFail;
    }
    case kRepLong: {
      unsigned n = GetRepNum(src, sf);
      for (unsigned i = 0; i < n; ++i)
        if (!ModLongR(dst, df, GetRepNum(dst, df), GetLongR(src, sf, i))) return mvStoreFail;
      return n ? mvCopied : mvAbsent;
    }
    case kRepRef: {
      unsigned n = GetRepNum(src, sf);
      for (unsigned i = 0; i < n; ++i) {
        const void* p = GetFldAddrR(src, sf, i);
        if (!p) return mvReadFail;
        TDref r;
        std::memcpy(&r, p, sizeof r);
        if (!ModDrefR(dst, df, GetRepNum(dst, df), &r)) return mvStoreFail;
      }
      return n ? mvCopied : mvAbsent;
    }
    case kRefArray: {
      unsigned n = GetRepNum(src, sf);
      if (!n) return mvAbsent;
      std::vector<uint8_t> all(size_t(n) * sizeof(TDref));
      for (unsigned i = 0; i < n; ++i) {
        const void* p = GetFldAddrR(src, sf, i);
        if (!p) return mvReadFail;
        std::memcpy(&all[size_t(i) * sizeof(TDref)], p, sizeof(TDref));
      }
      return _ModFixAllR(dst, df, n, sizeof(TDref), all.data()) ? mvCopied : mvStoreFail;
    }
    case kSubs: {
      unsigned n = GetRepNum(src, sf);
      for (unsigned i = 0; i < n; ++i) {
        CAutoMr s;
        if (!GetSubR(src, sf, i, &s.Mr)) return mvReadFail;
        if (!ModSubR(dst, df, i, &s.Mr)) return mvStoreFail;
      }
      return n ? mvCopied : mvAbsent;
    }
    case kRepText: {
      unsigned n = GetRepNum(src, sf);
      for (unsigned i = 0; i < n; ++i) {
        const char* p = static_cast<const char*>(GetFldAddrR(src, sf, i));
        if (!p) return mvReadFail;
        if (!ModCstrR(dst, df, GetRepNum(dst, df), p)) return mvStoreFail;
      }
      return n ? mvCopied : mvAbsent;
    }
  }
  return mvAbsent;
}

// The read direction goes on after a failed copy: the failure is reported ("!break:" with the
// step) and the record keeps what was converted so far. True when a value was copied.
bool ViewCopied(Moved m, unsigned line, unsigned step) {
  if (Failed(m)) Break(line, step);
  return m == mvCopied;
}
#define VIEW_COPIED(moved, step) ViewCopied((moved), __LINE__, (step))

// Moves one field from the record into the block and removes it from the record.
Moved MoveIntoBlock(PMemRec blk, unsigned bf, PMemRec rec, unsigned rf, Kind k) {
  Moved m = CopyValue(blk, bf, rec, rf, k);
  if (m == mvCopied) DelFld(rec, rf);
  return m;
}

// First error code of the sub-record lists of each packed data file (pairs: odd storing, even
// reading); other values report 41.
unsigned ListCodeBase(unsigned df) {
  switch (df) {
    case DF_45: return 0;
    case DF_156: return 8;
    case DF_22: return 16;
    case DF_PLAIN: return 24;
    case DF_MEMBER: return 30;
    default: return 0;
  }
}

// Packs the pairs of column col into the block; 0 or an error code.
int PackPairs(PMemRec blk, PMemRec rec, Column col, unsigned df, bool skip62) {
  unsigned rows = Rows(), list = 0, base = ListCodeBase(df);
  for (unsigned r = 1; r < rows; ++r) {
    int bf = LibDataMap[r][0], rf = LibDataMap[r][col];
    if (rf < 0 || (skip62 && bf == 62)) continue;
    Kind k = kKinds[r];
    Moved m = MoveIntoBlock(blk, unsigned(bf), rec, unsigned(rf), k);
    unsigned li = list;
    if (k == kSubs) ++list;
    if (m == mvReadFail) return CNV_FAIL(k == kSubs ? base + 2 * li + 2 : 41);
    if (m == mvStoreFail) return CNV_FAIL(k == kSubs ? base + 2 * li + 1 : 41);
  }
  return 0;
}

// Stores the block at index i of the list, or removes occurrence i when the block is empty.
int StoreBlock(PMemRec rec, unsigned L, int i, PMemRec blk, unsigned keyfld, const TDref& key,
               int code) {
  if (FieldCount(blk) > 0) {
    if (!ModDref(blk, keyfld, &key) || !ModSubR(rec, L, unsigned(i), blk)) return CNV_FAIL(code);
  } else if (unsigned(i) < GetRepNum(rec, L)) {
    DelFldR(rec, L, unsigned(i));
  }
  return 0;
}

bool HasLongValue(PMemRec rec, unsigned fld, int32_t v) {
  unsigned n = GetRepNum(rec, fld);
  for (unsigned i = 0; i < n; ++i)
    if (GetLongR(rec, fld, i) == v) return true;
  return false;
}

// The branch block of a branch library (write direction).
int PackBranchBlock(PMemRec rec, PMemRec lib, unsigned L) {
  TDref branch{};
  if (!GetRef(lib, F_BRANCH, &branch)) return 0;  // no branch named: nothing to pack
  int j = FindBlock(rec, L, F_KEY, branch);
  if (j < 0) return CNV_FAIL(43);
  CAutoMr B;
  if (!NewSub(rec, L, &B.Mr)) return CNV_FAIL(52);
  unsigned C = BranchListOf(rec);
  for (unsigned i = 0; i < GetRepNum(rec, C);) {
    CAutoMr S, kept;
    if (!GetSubR(rec, C, i, &S.Mr)) return CNV_FAIL(48);
    bool has50 = GetRepNum(&S.Mr, 50) > 0;
    if (has50 && !GetSubR(&S.Mr, 50, 0, &kept.Mr)) return CNV_FAIL(44);
    DelFld(&S.Mr, 50);
    if (FieldCount(&S.Mr) && !ModSubR(&B.Mr, 55, GetRepNum(&B.Mr, 55), &S.Mr)) return CNV_FAIL(45);
    DelFld(&S.Mr, 49);
    if (has50 && FieldCount(&kept.Mr) && !ModSubR(&S.Mr, 50, 0, &kept.Mr)) return CNV_FAIL(46);
    if (GetRepNum(&S.Mr, 50) == 0) {
      DelFldR(rec, C, i);  // the following occurrences move down
      continue;
    }
    if (!ModSubR(rec, C, i, &S.Mr)) return CNV_FAIL(47);
    ++i;
  }
  unsigned df = _memrec_file(rec);
  if (df == DF_45 || df == DF_156) {
    if (Failed(MoveIntoBlock(&B.Mr, 54, rec, df == DF_45 ? 56 : 65, kRef))) return CNV_FAIL(51);
  }
  if (df == DF_45) {
    CAutoMr own;
    int o = FindBlock(rec, L, F_KEY, LibRefOf(lib));
    if (o < 0) return CNV_FAIL(49);
    if (unsigned(o) < GetRepNum(rec, L)) {
      if (!GetSubR(rec, L, unsigned(o), &own.Mr)) return CNV_FAIL(49);
    } else if (!NewSub(rec, L, &own.Mr)) {
      return CNV_FAIL(50);
    }
    if (Failed(MoveIntoBlock(&B.Mr, 49, rec, 47, kText))) return CNV_FAIL(51);
    if (Failed(CopyValue(&B.Mr, 50, rec, 28, kLong))) return CNV_FAIL(51);
    if (!HasFld(&own.Mr, 50) && HasFld(rec, 61)) DelFld(rec, 28);
    if (Failed(MoveIntoBlock(&B.Mr, 63, rec, 106, kRefArray))) return CNV_FAIL(51);
    if (Failed(CopyValue(&B.Mr, 51, rec, 50, kLong))) return CNV_FAIL(51);
    if (Failed(CopyValue(&B.Mr, 59, rec, 61, kRepLong))) return CNV_FAIL(51);
    unsigned n = GetRepNum(rec, 61);
    for (unsigned k = n > 0 ? n - 1 : 0; k-- > 0;)  // every value but the last
      if (!HasLongValue(&own.Mr, 59, GetLongR(rec, 61, k))) DelFldR(rec, 61, k);
  }
  // The branch block may have moved the library's own block: j stays valid, since the list L was
  // not touched above.
  return StoreBlock(rec, L, j, &B.Mr, F_KEY, branch, 51);
}

// Collects the references of field 49 of a list entry and of its nested entries (field 50).
bool CollectRefs(PMemRec entry, PMemRec rec, unsigned into, unsigned depth) {
  if (depth > 64) return false;  // deeper nesting than any catalogue holds
  unsigned n = GetRepNum(entry, 49);
  for (unsigned i = 0; i < n; ++i) {
    const void* p = GetFldAddrR(entry, 49, i);
    if (!p) return false;
    TDref r;
    std::memcpy(&r, p, sizeof r);
    if (!ModDrefR(rec, into, GetRepNum(rec, into), &r)) return false;
  }
  unsigned m = GetRepNum(entry, 50);
  for (unsigned i = 0; i < m; ++i) {
    CAutoMr sub;
    if (!GetSubR(entry, 50, i, &sub.Mr)) return false;
    if (!CollectRefs(&sub.Mr, rec, into, depth + 1)) return false;
  }
  return true;
}

bool MakePrivateCopy(PMemRec rec) {
  PDbRec copy = DupDbRec(rec->DbRec);
  if (!copy) return false;
  SetMemRec(rec, copy);
  return true;
}

// The key of the library's df 203 block; false when the library names none.
bool Key203(PMemRec lib, TDref* key) {
  *key = TDref{};
  if (GetWord(lib, F_KIND) == 5)
    *key = LibRefOf(lib);
  else
    GetRef(lib, F_KEY203, key);
  return !IsNullDref(key);
}

bool ReadDirectionOk(bool shared, PMemRec rec, PMemRec lib) {
  return shared && HasRec(rec) && HasRec(lib) && rec->DbRec->CurrSize >= EMPTY_BODY_SIZE;
}

// The record's field 55-list entry whose key equals the block entry's key.
int MatchingEntry(PMemRec rec, unsigned fld, PMemRec entry) {
  TDref key{};
  if (!GetRef(entry, F_KEY, &key)) return -1;
  unsigned n = GetRepNum(rec, fld);
  for (unsigned i = 0; i < n; ++i) {
    CAutoMr o;
    if (!GetSubR(rec, fld, i, &o.Mr)) continue;
    TDref r{};
    if (GetRef(&o.Mr, F_KEY, &r) && RefEq(r, key)) return int(i);
  }
  return -1;
}

// Unpacks the 55 list: matching entries replace the record's and take over their field 49. An
// entry whose field 49 cannot be taken over whole (the record's entry not read, a reference not
// copied) is reported and the record's entry stays as it is: never one with a cut field 49.
bool Unpack55(PMemRec rec, unsigned rf, PMemRec blk) {
  unsigned n = GetRepNum(blk, 55);
  bool any = false;
  for (unsigned i = 0; i < n; ++i) {
    CAutoMr s;
    if (!GetSubR(blk, 55, i, &s.Mr)) {
      Break(__LINE__, 55);
      return any;
    }
    int j = MatchingEntry(rec, rf, &s.Mr);
    if (j >= 0) {
      CAutoMr o;
      if (!GetSubR(rec, rf, unsigned(j), &o.Mr)) {
        Break(__LINE__, 55);
        continue;
      }
      DelFld(&s.Mr, 49);
      Moved m = CopyValue(&s.Mr, 49, &o.Mr, 49, kRepRef);
      if (Failed(m)) {
        Break(__LINE__, 49);
        continue;
      }
    }
    unsigned at = j >= 0 ? unsigned(j) : GetRepNum(rec, rf);
    if (ModSubR(rec, rf, at, &s.Mr))
      any = true;
    else
      Break(__LINE__, 55);
  }
  return any;
}

}  // namespace

int HasLibDataField(PMemRec rec, unsigned fld) {
  if (!HasRec(rec)) return 0;
  Column c = ColumnOf(rec);
  if (c == COL_NONE) return 0;
  unsigned rows = Rows();
  for (unsigned r = 0; r < rows; ++r)
    if (LibDataMap[r][c] >= 0 && unsigned(LibDataMap[r][c]) == fld) return 1;
  return 0;
}

int HasAnyLibDataField(PMemRec rec) {
  if (!HasRec(rec)) return 0;
  Column c = ColumnOf(rec);
  if (c == COL_NONE) return 0;
  unsigned rows = Rows();
  for (unsigned r = 0; r < rows; ++r)
    if (LibDataMap[r][c] >= 0 && HasFld(rec, unsigned(LibDataMap[r][c]))) return 1;
  return 0;
}

int PackDf203(PMemRec rec, PMemRec lib) {
  TDref key;
  if (!Key203(lib, &key)) return -1;  // a library without a key has no block: nothing to pack
  int i = FindBlock(rec, 59, 57, key);
  if (i < 0) return CNV_FAIL(53);
  CAutoMr blk;
  if (!NewSub(rec, 59, &blk.Mr)) return CNV_FAIL(55);
  if (Failed(MoveIntoBlock(&blk.Mr, 54, rec, 54, kRepRef))) return CNV_FAIL(54);
  for (unsigned f : {55u, 56u})
    if (Failed(MoveIntoBlock(&blk.Mr, f, rec, f, kRepText))) return CNV_FAIL(54);
  if (int rc = StoreBlock(rec, 59, i, &blk.Mr, 57, key, 54)) return rc;
  unsigned n = GetRepNum(rec, 59);
  for (unsigned b = 0; b < n; ++b) {
    CAutoMr e;
    if (!GetSubR(rec, 59, b, &e.Mr)) return CNV_FAIL(56);
    if (Failed(CopyValue(rec, 58, &e.Mr, 54, kRepRef))) return CNV_FAIL(56);
    for (unsigned f : {55u, 56u})
      if (Failed(CopyValue(rec, f, &e.Mr, f, kRepText))) return CNV_FAIL(56);
  }
  SetMark(rec, false);
  return 0;
}

int ConvertLibraryRecord(PMemRec rec, PMemRec lib) {
  if (!MainLibrary()->Shared || !HasRec(rec) || !HasRec(lib)) return -1;
  unsigned df = _memrec_file(rec), rt = _memrec_rt(rec);
  if (df == DF_DOC) {
    return SaveDocumentView(rec, lib);
  }
  Column col = ColumnOf(rec);
  bool multi = col != COL_NONE;
  bool special = rt == RT_53 || rt == RT_92;
  unsigned F = rt == RT_53 ? 180 : 68;
  if (special && !HasFld(rec, F)) return -1;
  if (!special && !multi && df != DF_203) return -1;
  if (multi && !Marked(rec) && !HasAnyLibDataField(rec)) return -1;
  if (!MakePrivateCopy(rec)) return 42;

  if (special) {
    unsigned into = rt == RT_53 ? 90 : 53;
    unsigned n = GetRepNum(rec, F);
    for (unsigned i = 0; i < n; ++i) {
      CAutoMr e;
      if (!GetSubR(rec, F, i, &e.Mr) || !CollectRefs(&e.Mr, rec, into, 0))
        linux_break_point(brkNEMVART, 0x5222, kSource, __LINE__);
    }
    DelFld(rec, F);
    return 0;
  }
  if (df == DF_203) return PackDf203(rec, lib);

  unsigned L = BlockListOf(col);
  if (GetWord(lib, F_KIND) == 4)
    if (int rc = PackBranchBlock(rec, lib, L)) return rc;

  const TDref& me = LibRefOf(lib);
  int i = FindBlock(rec, L, F_KEY, me);
  if (i < 0) return CNV_FAIL(40);
  CAutoMr blk;
  if (!NewSub(rec, L, &blk.Mr)) return CNV_FAIL(42);
  int rc = 0;
  switch (df) {
    case DF_45: rc = PackPairs(&blk.Mr, rec, COL_DF45, df, false); break;
    case DF_156: rc = PackPairs(&blk.Mr, rec, COL_RT96, df, false); break;
    case DF_22: rc = PackPairs(&blk.Mr, rec, COL_RT26, df, false); break;
    case DF_PLAIN: rc = PackPairs(&blk.Mr, rec, COL_RT33, df, true); break;
    case DF_MEMBER: rc = PackPairs(&blk.Mr, rec, COL_RT33, df, false); break;
    case DF_CENTRAL: {
      // Nothing is packed; only an empty block of the library is removed.
      if (unsigned(i) < GetRepNum(rec, L)) {
        CAutoMr old;
        if (GetSubR(rec, L, unsigned(i), &old.Mr) && FieldCount(&old.Mr) <= 1)
          DelFldR(rec, L, unsigned(i));
      }
      SetMark(rec, false);
      return 0;
    }
    default: SetMark(rec, false); return 0;
  }
  if (rc) return rc;
  if ((rc = StoreBlock(rec, L, i, &blk.Mr, F_KEY, me, 41))) return rc;
  SetMark(rec, false);
  return 0;
}

int ApplyLibraryView(PMemRec rec, PMemRec lib) {
  if (!ReadDirectionOk(MainLibrary()->Shared != 0, rec, lib)) return 0;
  unsigned df = _memrec_file(rec);
  if (df == DF_DOC) {
    LoadDocumentView(rec, lib);
    return 0;
  }
  if (df == DF_203) {
    TDref key;
    if (!Key203(lib, &key)) return 0;  // no block of this library: the record stays as stored
    SetMark(rec, true);
    for (unsigned f : {54u, 55u, 56u, 58u}) DelFld(rec, f);
    int i = FindBlock(rec, 59, 57, key);
    if (i < 0) {
      Break(__LINE__, 53);
      return 0;
    }
    if (unsigned(i) >= GetRepNum(rec, 59)) return 0;
    CAutoMr b;
    if (!GetSubR(rec, 59, unsigned(i), &b.Mr)) return 0;
    VIEW_COPIED(CopyValue(rec, 54, &b.Mr, 54, kRepRef), 54);
    for (unsigned f : {55u, 56u}) VIEW_COPIED(CopyValue(rec, f, &b.Mr, f, kRepText), f);
    return 0;
  }
  Column col = ColumnOf(rec);
  if (col == COL_NONE) return 0;
  unsigned L = BlockListOf(col);
  if (!HasFld(rec, L)) return 0;
  bool any = false;

  if (GetWord(lib, F_KIND) == 4) {
    TDref branch{};
    GetRef(lib, F_BRANCH, &branch);
    int j = FindBlock(rec, L, F_KEY, branch);
    if (j < 0 || unsigned(j) >= GetRepNum(rec, L)) return 0;
    CAutoMr B;
    if (!GetSubR(rec, L, unsigned(j), &B.Mr)) return 0;
    unsigned C = BranchListOf(rec);
    unsigned n = GetRepNum(&B.Mr, 55);
    for (unsigned i = 0; i < n; ++i) {
      CAutoMr s;
      if (GetSubR(&B.Mr, 55, i, &s.Mr) && ModSubR(rec, C, i, &s.Mr))
        any = true;
      else
        Break(__LINE__, 55);
    }
    any |= VIEW_COPIED(CopyValue(rec, 47, &B.Mr, 49, kText), 49);
    any |= VIEW_COPIED(CopyValue(rec, 28, &B.Mr, 50, kLong), 50);
    any |= VIEW_COPIED(CopyValue(rec, 50, &B.Mr, 51, kLong), 51);
    if (df == DF_45 || df == DF_156)
      any |= VIEW_COPIED(CopyValue(rec, df == DF_45 ? 56 : 65, &B.Mr, 54, kRef), 54);
    any |= VIEW_COPIED(CopyValue(rec, 61, &B.Mr, 59, kRepLong), 59);
    if (df == DF_45) any |= VIEW_COPIED(CopyValue(rec, 106, &B.Mr, 63, kRefArray), 63);
    if (any) SetMark(rec, true);
  }

  int i = FindBlock(rec, L, F_KEY, LibRefOf(lib));
  if (i < 0) {
    Break(__LINE__, 40);
    return 0;
  }
  if (unsigned(i) >= GetRepNum(rec, L)) return 0;
  CAutoMr blk;
  if (!GetSubR(rec, L, unsigned(i), &blk.Mr)) {
    Break(__LINE__, 40);
    return 0;
  }

  // The block fields unpacked for each data file, and the LibDataMap column of their view.
  static const int kAll[] = {53, 54, 55, 56, 57, 58, 60, 61, 62};  // df 45, df 156
  static const int kLists[] = {53, 55, 56, 62};                    // df 201, df 22
  static const int kPlain[] = {53, 55, 56};                        // df 40
  const int* fields = nullptr;
  size_t nfields = 0;
  Column ucol = col;
  auto unpack = [&](const auto& list, Column c) {
    fields = list;
    nfields = std::size(list);
    ucol = c;
  };
  switch (df) {
    case DF_45: unpack(kAll, COL_DF45); break;
    case DF_156: unpack(kAll, COL_RT96); break;
    case DF_MEMBER: unpack(kLists, COL_RT33); break;
    case DF_22: unpack(kLists, COL_RT26); break;
    case DF_PLAIN: unpack(kPlain, COL_RT33); break;
    default: break;
  }
  if (df == DF_45) {
    if (RowOf(49) >= 0) {
      if (!HasFld(rec, 47))
        any |= VIEW_COPIED(CopyValue(rec, 47, &blk.Mr, 49, kText), 49);
      else if (!Marked(rec) && HasFld(&blk.Mr, 49))
        Break(__LINE__, 49);
    }
    if (RowOf(50) >= 0) any |= VIEW_COPIED(CopyValue(rec, 28, &blk.Mr, 50, kLong), 50);
    if (RowOf(51) >= 0 && !HasFld(rec, 50))
      any |= VIEW_COPIED(CopyValue(rec, 50, &blk.Mr, 51, kLong), 51);
    if (RowOf(63) >= 0 && !HasFld(rec, 106))
      any |= VIEW_COPIED(CopyValue(rec, 106, &blk.Mr, 63, kRefArray), 63);
    if (RowOf(52) >= 0) any |= VIEW_COPIED(CopyValue(rec, 52, &blk.Mr, 52, kByte), 52);
    if (RowOf(59) >= 0) {
      unsigned n = GetRepNum(&blk.Mr, 59);
      if (HasFld(rec, 61)) {
        for (unsigned k = 0; k < n; ++k)
          if (!HasLongValue(rec, 61, GetLongR(&blk.Mr, 59, k))) Break(__LINE__, 59);
      } else {
        any |= VIEW_COPIED(CopyValue(rec, 61, &blk.Mr, 59, kRepLong), 59);
      }
    }
  }
  for (size_t f = 0; f < nfields; ++f) {
    int row = RowOf(fields[f]);
    if (row < 0) continue;
    int rf = LibDataMap[row][ucol];
    if (rf < 0) continue;
    if (fields[f] == 55) {
      any |= Unpack55(rec, unsigned(rf), &blk.Mr);
      continue;
    }
    unsigned bf = unsigned(fields[f]);
    any |= VIEW_COPIED(CopyValue(rec, unsigned(rf), &blk.Mr, bf, kKinds[row]), bf);
  }
  if (any) SetMark(rec, true);
  return 0;
}

int CnvRecReadHook(PMemRec rec) {
  LibraryContext* c = ThreadOrProcessLibrary();
  if (c && HasRec(&c->LibRec)) ApplyLibraryView(rec, &c->LibRec);
  return 1;
}

PDbRec CnvRecWriteHook(PMemRec rec, int flag) {
  if (!HasRec(rec)) return nullptr;
  PDbRec given = rec->DbRec;
  LibraryContext* c = ThreadOrProcessLibrary();
  if (!c || !HasRec(&c->LibRec)) return given;
  TMemRec h;
  SetMemRec(&h, given);
  int r = ConvertLibraryRecord(&h, &c->LibRec);
  if (r > 0) {
    if (h.DbRec != given) FreeMemRec(&h);
    return nullptr;
  }
  if (r < 0) return given;
  PDbRec fresh = h.DbRec;
  if (flag) {
    if (fresh == given) {
      linux_break_point(brkNEMVART, 0x5143, kSource, __LINE__);
    } else {
      SetMemRec(rec, fresh);
      FreeDbRec(given);
    }
  }
  return fresh;
}

void InstallLibraryConversion() { SetLibraryConversion(CnvRecReadHook, CnvRecWriteHook); }
