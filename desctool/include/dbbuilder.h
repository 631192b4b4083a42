// Description builder: declares a database description in C++ and yields the native TDbaseInfo.
//
//   DbBuilder b;
//   b.DataSet(5, "qvsys");
//   b.DataFile(40, "KONYVTAR", "Könyvtárak", 33, 5);
//   b.RecType(33, "KONYVTAR").Mains({16, 32})
//       .Field(16, "NEV", CSTR_FLD).Field(32, "AZON", CSTR_FLD)
//       .Index(47, 32, 0);
//   b.IndexFile(47, "SYSTEM", "Rendszer rekordok").Set(1).Key(CSTR_FLD).Table(9);
//   std::unique_ptr<TDbaseInfo> d = b.Build();
//
// Numbering: every kind of object is numbered from its first number (Off) to Off + Num - 1. Unless
// a range is given explicitly (DfRange and the like), Off is the lowest declared number and Num
// covers up to the highest. Slots of a range that nothing declares get the "unused" values: an
// empty name (or the kind's UnusedName format), data set 255 and record type 0xFF for data files,
// no descriptor for record types, the UnusedIndex template for index files, null for index modes,
// collation tables, word lists and forms, an empty text list for code and attribute lists.
//
// Mistakes in a declaration (a number outside its explicit range or outside what the stored
// description can hold, a field declared twice) throw std::logic_error from the declaring call or
// from Build().
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbdesc.h"

class DbBuilder;

// Kinds of numbered objects.
enum class DbObj { Ds, Df, Is, If, Rt, Cod, Attr, Ind, Tbl, Word };

class RtBuilder {
 public:
  // An own field (or, for record type 47, a system field).
  RtBuilder& Field(unsigned no, const std::string& name, TFieldType type);
  // The own field range; without it, FldOff is the lowest declared field and FldNum reaches the
  // highest.
  RtBuilder& Range(unsigned fldOff, unsigned fldNum);
  // Type and name of the fields inside the range that are not declared; nameFmt takes the field
  // number as its only %u/%d ("X_%03u"). Default: type 0 and an empty name.
  RtBuilder& Gaps(TFieldType type, const std::string& nameFmt);
  // Main fields; the unused slots are 0xFF (a 0 would name field 0, the data-file number).
  RtBuilder& Mains(std::initializer_list<unsigned> flds);
  // All three bytes as given (for descriptions that mark unused slots with 0).
  RtBuilder& MainsRaw(uint8_t a, uint8_t b, uint8_t c);
  // A field-index entry {UseDfile, IdxFile, FieldNo, IdxMode}.
  RtBuilder& Index(int idxFile, unsigned field, int idxMode, unsigned useDfile = 255);
  // A back-reference entry {UseDfile, FldNo, Dfile, BackFldNo}.
  RtBuilder& BackRef(unsigned fld, unsigned dfile, unsigned backFld, unsigned useDfile = 255);
  // No field-name table for this record type.
  RtBuilder& NoFieldNames();

 private:
  friend class DbBuilder;
  std::string name_;
  std::map<unsigned, std::pair<std::string, TFieldType>> fields_;
  std::optional<std::pair<unsigned, unsigned>> range_;
  TFieldType gapType_ = 0;
  std::string gapFmt_;
  uint8_t mains_[3] = {0xFF, 0xFF, 0xFF};
  std::vector<TFieldIdxDesc> idx_;
  std::vector<TBackRefDesc> back_;
  bool names_ = true;
};

class IfBuilder {
 public:
  IfBuilder& Set(unsigned ndxSet);
  IfBuilder& Key(TFieldType keyType);
  IfBuilder& Table(unsigned table);
  IfBuilder& Status(unsigned bits);
  IfBuilder& DefMode(unsigned defIdxMode);
  IfBuilder& RevIf(int xRevIf);

 private:
  friend class DbBuilder;
  std::string name_, lname_;
  TNdxDesc d_;
};

class KcBuilder {
 public:
  KcBuilder& Cut(CUT_T cut);
  KcBuilder& Mark(MARK_T mark);
  KcBuilder& Subst(char c);
  KcBuilder& Begin(const char* chs);  // null: no table
  KcBuilder& End(const char* chs);
  KcBuilder& Kill(const char* chs);
  KcBuilder& ExlWords(int16_t list);  // 255 (low byte) = none
  KcBuilder& Words(int16_t list);
  KcBuilder& Sep(const char* sep);
  KcBuilder& KeyLen(unsigned len);

 private:
  friend class DbBuilder;
  std::string name_;
  KC_T kc_;
  std::optional<std::string> begin_, end_, kill_, sep_;
};

// A display form. Field(), AllDref() start a slice with a field description; the modifiers after
// them (Len ... Picture) apply to that slice.
class FormBuilder {
 public:
  FormBuilder& Const(const std::string& text);
  FormBuilder& SameRec(int formNum);
  FormBuilder& Field(unsigned fld);
  FormBuilder& AllDref();
  FormBuilder& Len(unsigned len);
  FormBuilder& Flag(unsigned flag);
  FormBuilder& Before(const std::string& text);
  FormBuilder& After(const std::string& text);
  FormBuilder& Instead(const std::string& text);
  FormBuilder& Rep(unsigned nRep);
  FormBuilder& Between(const std::string& text);
  FormBuilder& FormList(int num);  // iFormaLista of a reference or sub-record field
  FormBuilder& Picture(const std::string& mask);
  FormBuilder& NotEmpty(unsigned n);  // nNotEmptySzelet; default: the number of slices

 private:
  friend class DbBuilder;
  struct Slice {
    TFieldDescType type = DT_CONST;
    std::string constText;
    TFormaNum formaLista = 0;
    TFieldDesc fd;
    std::optional<std::string> before, after, instead, between, picture;
  };
  Slice& Last();
  std::string name_;
  int16_t rt_ = -1;
  uint16_t maxLen_ = 0;
  std::optional<unsigned> notEmpty_;
  std::vector<Slice> slices_;
};

class FormListBuilder {
 public:
  FormListBuilder& Tag(int rt, int form);

 private:
  friend class DbBuilder;
  std::string name_;
  std::vector<TFormaListaTag> tags_;
};

class DbBuilder {
 public:
  DbBuilder();

  // ---- Header ----
  DbBuilder& ConfigId(const std::string& id);  // at most 9 characters
  DbBuilder& DbVer(unsigned ver);              // default 200
  DbBuilder& ThName(const std::string& name);
  DbBuilder& SortWords(unsigned list);
  DbBuilder& SortTbl(unsigned table);
  DbBuilder& FindTbl(unsigned table);
  DbBuilder& DrefDfsOff(unsigned off);

  // Explicit numbering of a kind of objects.
  DbBuilder& Range(DbObj kind, unsigned off, unsigned num);
  // Name of the unused slots of a kind: a format with the number as its only %u/%d.
  DbBuilder& UnusedName(DbObj kind, const std::string& fmt);
  // Descriptor of the unused index-file slots (default: set 255, CSTR_FLD keys, table 0).
  DbBuilder& UnusedIndex(const TNdxDesc& d);

  // ---- Objects ----
  DbBuilder& DataSet(unsigned ds, const std::string& name);
  // A data file: its record type (0xFF: none) and data set (255: a sub-record data file).
  DbBuilder& DataFile(unsigned df, const std::string& name, const std::string& lname, unsigned rt,
                      unsigned ds = 255);
  DbBuilder& IndexSet(unsigned is, const std::string& name);
  IfBuilder& IndexFile(unsigned id, const std::string& name, const std::string& lname);
  // A record type with its descriptor.
  RtBuilder& RecType(unsigned rt, const std::string& name);
  // A record type that has a name and nothing else.
  DbBuilder& RtName(unsigned rt, const std::string& name);
  DbBuilder& CodeList(unsigned n, const std::string& name, const std::vector<std::string>& items);
  DbBuilder& AttrList(unsigned n, const std::string& name, const std::vector<std::string>& items);
  KcBuilder& IndexMode(unsigned n, const std::string& name);
  DbBuilder& CollTable(unsigned n, const std::string& name, const TConvTable& t);
  // A word list, kept in the order given (searches expect it sorted).
  DbBuilder& WordList(unsigned n, const std::string& name, const std::vector<std::string>& words);
  DbBuilder& DrefDf(unsigned rt, unsigned rf, unsigned fld, unsigned df);
  DbBuilder& InvRef(unsigned df, const std::vector<int>& ifs);
  FormBuilder& Form(unsigned n, const std::string& name, int rt, unsigned maxLen);
  FormListBuilder& FormList(unsigned n, const std::string& name);
  // The all-main-fields and special-index lists, 0-terminated by the builder, with their valid
  // marks; the Raw forms store the mark and the list exactly as given.
  DbBuilder& AllMains(const std::vector<int16_t>& rts);
  DbBuilder& AllMainsRaw(uint32_t check, const std::vector<int16_t>& list);
  DbBuilder& SpecNdx(const std::vector<int16_t>& entries);
  DbBuilder& SpecNdxRaw(uint32_t check, const std::vector<int16_t>& list);

  std::unique_ptr<TDbaseInfo> Build() const;

 private:
  struct Kind {
    std::optional<std::pair<unsigned, unsigned>> range;
    std::string unusedFmt;
    unsigned limit;  // numbers must stay below this
  };
  Kind& K(DbObj k) { return kinds_[size_t(k)]; }
  const Kind& K(DbObj k) const { return kinds_[size_t(k)]; }
  void CheckNo(DbObj k, unsigned n, const char* what) const;

  struct DsSpec {
    std::string name;
  };
  struct DfSpec {
    std::string name, lname;
    unsigned rt, ds;
  };
  struct ListSpec {
    std::string name;
    std::vector<std::string> items;
  };
  struct TblSpec {
    std::string name;
    TConvTable t;
  };

  Kind kinds_[10];
  std::string configId_;
  unsigned dbVer_ = 200;
  std::optional<std::string> thName_;
  unsigned sortWords_ = 0, sortTbl_ = 0, findTbl_ = 0, drefDfsOff_ = 0;
  TNdxDesc unusedIf_;

  std::map<unsigned, DsSpec> ds_;
  std::map<unsigned, DfSpec> df_;
  std::map<unsigned, std::string> is_;
  std::map<unsigned, IfBuilder> if_;
  std::map<unsigned, RtBuilder> rt_;
  std::map<unsigned, std::string> rtNames_;
  std::map<unsigned, ListSpec> cod_, attr_, words_;
  std::map<unsigned, KcBuilder> ind_;
  std::map<unsigned, TblSpec> tbl_;
  std::vector<TDrefDf> drefDf_;
  std::map<unsigned, std::vector<TDB_if>> invRefs_;
  std::map<unsigned, FormBuilder> forms_;
  std::map<unsigned, FormListBuilder> formLists_;
  uint32_t allMainsCheck_ = 0, specNdxCheck_ = 0;
  std::vector<int16_t> allMains_, specNdx_;
};
