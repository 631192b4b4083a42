// Field paths: parsing, the text form, the leaf lookups and the name lookups.
#include <clocale>
#include <functional>
#include <random>

#include "fldpath_fixture.h"
#include "qvuserstr.h"

namespace {

using namespace fptest;
using namespace minta;

class FldPath : public DescTest {};

struct ParseCase {
  const char* text = nullptr;
  unsigned opts = 0;
  int result = 0;
  const char* ref = nullptr;           // reference text of an accepted path
  unsigned depth = 0;
  std::vector<int> flds = {}, rnos = {}, casts = {};  // casts: only with option 0x04
  const wchar_t* shown = nullptr;      // GetFieldPath
};

std::string Name(const ParseCase& c) { return std::string(c.text) + " /" + std::to_string(c.opts); }

TEST_F(FldPath, ParseTable) {
  const std::string name63(63, 'N'), name64(64, 'N');
  const std::string br64 = "a1.ISBN[" + std::string(64, '1') + "]";
  const std::string br64open = "a1.ISBN[" + std::string(64, '1');
  const std::string ref64 = std::string("a") + std::string(63, '1') + ".CIM";
  const std::string n64 = "a1." + name64;
  const std::string n64br = "a1." + name64 + "[0]";
  const std::string n63 = "a1." + name63;
  const std::string fodok5 = "a1.FODOK.FODOK.FODOK.FODOK.FODOK";
  const ParseCase cases[] = {
      {"a1.ISBN", 3, 0, "a1", 1, {65}, {-3}, {}, L"a1.ISBN[all]"},
      {"a1.CIM", 3, 0, "a1", 1, {48}, {-3}, {}, L"a1.CIM"},
      {"a1.cim", 3, 0, "a1", 1, {48}, {-3}, {}, L"a1.CIM"},
      {"a1..CIM", 3, 0, "a1", 1, {48}, {-3}, {}, L"a1.CIM"},
      {"a1.5.CIM", 3, 0, "a1.5", 1, {48}, {-3}, {}, L"a1.5.CIM"},
      {"a1.IMPRESSZUM.HELY", 3, -143},
      {"a1.IMPRESSZUM[0].HELY", 3, 0, "a1", 2, {57, 48}, {0, -3}, {}, L"a1.IMPRESSZUM[0].HELY"},
      {"a1.IMPRESSZUM[].HELY", 3, 0, "a1", 2, {57, 48}, {0, -3}, {}, L"a1.IMPRESSZUM[0].HELY"},
      {"a1.IMPRESSZUM[2]", 3, 0, "a1", 1, {57}, {2}, {}, L"a1.IMPRESSZUM[2]"},
      {"a1.MUVEK[1].RESZCIMEK[last].ALCIM[new]", 3, 0, "a1", 3, {52, 51, 49}, {1, -1, -2}, {},
       L"a1.MUVEK[1].RESZCIMEK[last].ALCIM[new]"},
      {"a1.SZERZOK.NEV", 3, 0, "a1", 2, {70, 48}, {0, -3}, {}, L"a1.SZERZOK[0].NEV"},
      {"a1.SZERZOK[0].NEV", 3, -143},
      {"a1.SZERZOK[1]", 3, 0, "a1", 1, {70}, {1}, {}, L"a1.SZERZOK[1]"},
      {"a1.FODOK.CIM", 3, 0, "a1", 2, {89, 48}, {0, -3}, {}, L"a1.FODOK[0].CIM"},
      {"a1.FODOK.FODOK.FODOK.FODOK.FODOK.CIM", 3, -201},
      {"a1.FODOK.FODOK.FODOK.FODOK.FODOK", 3, 0, "a1", 5, {89, 89, 89, 89, 89}, {0, 0, 0, 0, -3},
       {}, L"a1.FODOK[0].FODOK[0].FODOK[0].FODOK[0].FODOK"},
      {"a1.CIM.ALCIM", 3, -143},            // a text field followed by more
      {"a1.MUVEK.CIM", 3, -143},            // a sub-record without brackets
      {"a1.CIM[0]", 3, -151},               // a bracket on a non-repeated field
      {"a1.NINCSILYEN", 3, -120},
      {"a1.CIM=x", 3, -143},
      {"a1", 3, -143},
      {"a1.", 3, -120},
      {"x.CIM", 3, -143},
      {"a01.CIM", 3, -143},
      {"bv5.CIM", 3, -96},                   // data file 0
      {"a1.ISBN[last]", 0, -143},
      {"a1.ISBN[last]", 1, 0, "a1", 1, {65}, {-1}, {}, L"a1.ISBN[last]"},
      {"a1.ISBN[new]", 1, -143},
      {"a1.ISBN[new]", 2, 0, "a1", 1, {65}, {-2}, {}, L"a1.ISBN[new]"},
      {"a1.ISBN[*]", 3, -143},
      {"a1.ISBN[*]", 8, 0, "a1", 1, {65}, {-4}, {}, L"a1.ISBN[-4]"},
      {"a1.ISBN[all]", 3, -143},
      {"a1.ISBN[LAST]", 3, -143},
      {"a1.ISBN[x]", 3, -143},
      {"a1.ISBN[-1]", 3, -143},
      {"a1.ISBN[3", 3, -143},
      {"a1.ISBN[32767]", 3, 0, "a1", 1, {65}, {32767}, {}, L"a1.ISBN[32767]"},
      {"a1.ISBN[32768]", 3, -147},
      {"a1.ISBN[4294967296]", 3, -147},
      {"a1.ISBN[0000000000000000000000000000001]", 3, 0, "a1", 1, {65}, {1}, {}, L"a1.ISBN[1]"},
      {br64.c_str(), 3, -201},
      {br64open.c_str(), 3, -201},
      {n64.c_str(), 3, -201},
      {n64br.c_str(), 3, -201},
      {n63.c_str(), 3, -120},
      {ref64.c_str(), 3, -201},
      // Casts.
      {"a1.SZERZOK.(KONYVTAR)NEV", 7, 0, "a1", 2, {70, 16}, {0, -3}, {33, -1, -1, -1, -1}, nullptr},
      {"a1.SZERZOK.(konyvtar)NEV", 7, 0, "a1", 2, {70, 16}, {0, -3}, {33, -1, -1, -1, -1}, nullptr},
      {"a1.SZERZOK.(SZEMELY)NEV", 7, 0, "a1", 2, {70, 48}, {0, -3}, {-1, -1, -1, -1, -1},
       L"a1.SZERZOK[0].NEV"},
      {"a1.SZERZOK.(KONYVTAR)NEV", 3, -120},  // without option 0x04 it is a name
      {"a1.(KONYVTAR)CIM", 7, -129},
      {"a1.IMPRESSZUM[0].(KONYVTAR)HELY", 7, -129},
      {"a1.SZERZOK.(NINCS)NEV", 7, -119},
      {"a1.SZERZOK.(KONYVTAR)CIM", 7, -120},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Name(c));
    FIELD_PATH p;
    std::memset(&p, 0xEE, sizeof p);
    TDB_rt casts[5] = {7, 7, 7, 7, 7};
    int r = ParseFieldPathEx(c.text, &p, casts, c.opts);
    ASSERT_EQ(c.result, r);
    if (r) continue;
    TDref d = p.Dref;
    EXPECT_EQ(std::string(c.ref), Dref2Str(&d));
    ASSERT_EQ(c.depth, p.Depth);
    for (unsigned i = 0; i < c.depth; ++i) {
      EXPECT_EQ(c.flds[i], p.FLDS[i]) << i;
      EXPECT_EQ(c.rnos[i], p.RNOS[i]) << i;
    }
    for (unsigned i = c.depth; i < 5; ++i) {
      EXPECT_EQ(0, p.FLDS[i]);
      EXPECT_EQ(0, p.RNOS[i]);
    }
    for (unsigned i = 0; i < 5; ++i) {
      if (c.opts & PFP_CAST) {
        EXPECT_EQ(c.casts[i], casts[i]) << i;
      } else {
        EXPECT_EQ(7, casts[i]) << "untouched without 0x04";
      }
    }
    if (c.shown) {
      EXPECT_EQ(std::wstring(c.shown), GetFieldPath(&p));
    }
  }
}

TEST_F(FldPath, ParseArgumentsAndDescription) {
  FIELD_PATH p;
  EXPECT_EQ(-221, ParseFieldPathEx("a1.CIM", &p, nullptr, PFP_CAST));
  EXPECT_EQ(-221, ParseFieldPathEx(nullptr, &p, nullptr, 3));
  EXPECT_EQ(-221, ParseFieldPathEx("a1.CIM", nullptr, nullptr, 3));
  EXPECT_EQ(0, ParseFieldPath("a1.CIM", &p));
  TDref d = NullRef(DF_DOK);
  EXPECT_EQ(0, ParseFieldPathDref(&d, "CIM", &p));
  EXPECT_EQ(0, ParseFieldPathDref(&d, ".CIM", &p));
  EXPECT_EQ(-120, ParseFieldPathDref(&d, "..CIM", &p));  // an empty first name
  d.RecId.Dfile = 0xFF;
  EXPECT_EQ(-96, ParseFieldPathDref(&d, "CIM", &p));
  d.RecId.Dfile = 0;
  EXPECT_EQ(-96, ParseFieldPathDref(&d, "CIM", &p));
  d.RecId.Dfile = 204;  // past the data files
  EXPECT_EQ(-96, ParseFieldPathDref(&d, "CIM", &p));
  // A description without field names.
  DbBuilder b;
  b.DataSet(1, "t");
  b.DataFile(48, "a", "A", 20, 1);
  b.RecType(20, "R").Field(16, "F", CSTR_FLD).NoFieldNames();
  std::unique_ptr<TDbaseInfo> nonames = b.Build();
  DbaseInfo = nonames.get();
  EXPECT_EQ(-121, ParseFieldPath("a1.F", &p));
  DbaseInfo = nullptr;
  EXPECT_EQ(-121, ParseFieldPath("a1.F", &p));
}

// Names are compared in the own set: the same results under every C locale.
TEST_F(FldPath, NamesIgnoreCaseWithoutLocale) {
  UseSmall();
  const char* locales[] = {"C", "C.UTF-8", "hu_HU.ISO-8859-2"};
  std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* loc : locales) {
    SCOPED_TRACE(loc);
    std::setlocale(LC_ALL, loc);
    EXPECT_EQ(int(RT_X), FindRecType("árvíztűrő"));
    EXPECT_EQ(int(RT_X), FindRecType("ÁRVÍZTŰRŐ"));
    EXPECT_EQ(-1, FindRecType("ARVIZTURO"));
    TFieldType ft = 0;
    const char* nm = nullptr;
    EXPECT_EQ(X_DWORD, GetFldByName(RT_X, "duplaszó", &nm, &ft));
    EXPECT_STREQ("DUPLASZÓ", nm);
    EXPECT_EQ(DWORD_FLD, ft);
    EXPECT_EQ(X_ISOPASS, GetFldByName(RT_X, "JELSZÓ", nullptr, nullptr));
    FIELD_PATH p;
    ASSERT_EQ(0, ParseFieldPath("a1.jelszó", &p));
    EXPECT_EQ(std::wstring(L"a1.JELSZÓ"), GetFieldPath(&p));
    ASSERT_EQ(0, ParseFieldPath("a1.lebegő", &p));
    EXPECT_EQ(std::wstring(L"a1.LEBEGŐ"), GetFieldPath(&p));
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(FldPath, NameLookups) {
  const char* nm = nullptr;
  TFieldType ft = 0;
  EXPECT_EQ(RT_DOKUMENTUM, FindRecType("dokumentum"));
  EXPECT_EQ(-1, FindRecType("DOKUMENTU"));
  EXPECT_EQ(-1, FindRecType(""));
  // Own fields first, then the system fields.
  EXPECT_EQ(48, GetFldByName(RT_DOKUMENTUM, "Cim", &nm, &ft));
  EXPECT_STREQ("CIM", nm);
  EXPECT_EQ(CSTR_FLD, ft);
  EXPECT_EQ(7, GetFldByName(RT_DOKUMENTUM, "bevitel", &nm, &ft));
  EXPECT_EQ(DATE_FLD, ft);
  EXPECT_EQ(0xFF, GetFldByName(RT_DOKUMENTUM, "NEV", nullptr, nullptr));
  EXPECT_EQ(0xFF, GetFldByName(999, "CIM", nullptr, nullptr));
  EXPECT_EQ(48, GetFldByFieldNumber(RT_DOKUMENTUM, 48, &nm, &ft));
  EXPECT_STREQ("CIM", nm);
  EXPECT_EQ(7, GetFldByFieldNumber(RT_DOKUMENTUM, 7, &nm, &ft));
  EXPECT_STREQ("BEVITEL", nm);
  EXPECT_EQ(0xFF, GetFldByFieldNumber(RT_DOKUMENTUM, 195, nullptr, nullptr));
  EXPECT_EQ(0xFF, GetFldByFieldNumber(RT_DOKUMENTUM, 300, nullptr, nullptr));
  // Code and attribute lists.
  ASSERT_NE(nullptr, GetCodedStrs(TFieldType(CODED_FLD | COD_KOTES)));
  EXPECT_EQ(4u, GetCodedStrs(TFieldType(CODED_FLD | COD_KOTES))->size());
  EXPECT_NE(nullptr, GetCodedStrs(TFieldType(0xA100 | COD_KOTES)));
  EXPECT_EQ(nullptr, GetCodedStrs(TFieldType(CODED_FLD | 9)));
  EXPECT_EQ(nullptr, GetCodedStrs(TFieldType(CODED_FLD)));
  EXPECT_EQ(nullptr, GetCodedStrs(CSTR_FLD));
  EXPECT_EQ(nullptr, GetAttrStrs(TFieldType(CODED_FLD | COD_KOTES)));
  ASSERT_NE(nullptr, GetAttrStrs(TFieldType(ATTR_FLD | ATTR_JOGOK)));
  TFieldType at = TFieldType(ATTR_FLD | ATTR_JOGOK);
  EXPECT_EQ(1, FindAttrItem(at, Own("OLV").c_str(), 3));
  EXPECT_EQ(2, FindAttrItem(at, Own("ír").c_str(), 3));
  EXPECT_EQ(8, FindAttrItem(at, Own("a").c_str(), 1));
  EXPECT_EQ(-1, FindAttrItem(at, Own("olvasx").c_str(), 6));
  EXPECT_EQ(1, FindAttrItem(at, Own("olvasx").c_str(), 5));
  EXPECT_EQ(-1, FindAttrItem(CSTR_FLD, Own("olvas").c_str(), 5));
}

TEST_F(FldPath, SecretField) {
  EXPECT_TRUE(IsSecretField(RT_DOLGOZO, 27));
  EXPECT_FALSE(IsSecretField(RT_DOLGOZO, 26));
  EXPECT_FALSE(IsSecretField(RT_DOKUMENTUM, 27));
  UseSmall();
  EXPECT_FALSE(IsSecretField(RT_X, X_ISOPASS));  // "Jelszó" is another name
  DbBuilder b;
  b.DataSet(1, "t");
  b.DataFile(48, "a", "A", 20, 1);
  b.RecType(47, "SYS").Field(5, "jelszo", REP_CSTR_FLD).Field(6, "JELSZO", WORD_FLD);
  b.RecType(20, "R").Field(16, "Jelszo", CSTR_FLD).Field(17, "JELSZO2", CSTR_FLD)
      .Field(18, "JELSZA", CSTR_FLD).Field(19, "jELszO", REP_CSTR_FLD);
  std::unique_ptr<TDbaseInfo> d = b.Build();
  DbaseInfo = d.get();
  EXPECT_TRUE(IsSecretField(20, 16));
  EXPECT_FALSE(IsSecretField(20, 17));
  EXPECT_FALSE(IsSecretField(20, 18));  // the same length, another name
  EXPECT_TRUE(IsSecretField(20, 19));   // any case, repeated text
  EXPECT_TRUE(IsSecretField(20, 5));   // a system field, in any record type
  EXPECT_FALSE(IsSecretField(20, 6));  // not a text
  EXPECT_FALSE(IsSecretField(21, 16));
  // Every field of every record type (and of types the description lacks) against the answer
  // put together from the description's public look-ups.
  auto model = [](int rt, unsigned f) {
    TFieldType t = Dbase_RtFldType(TDB_rt(rt), f);
    if (t != CSTR_FLD && t != REP_CSTR_FLD) return false;
    const char* name = Dbase_RtFldName(TDB_rt(rt), f);
    if (!name || strlen(name) != 6) return false;
    char a[16], b[16];
    AsciiToUser(name, a);
    AsciiToUser("JELSZO", b);
    return xStrICmp(a, b) == 0;
  };
  int secrets = 0;
  for (int rt : {19, 20, 21, 47, 48})
    for (unsigned f = 0; f < 256; f++) {
      EXPECT_EQ(IsSecretField(TDB_rt(rt), f), model(rt, f)) << rt << "/" << f;
      secrets += model(rt, f);
    }
  EXPECT_EQ(secrets, 4);  // 5 in types 20 and 47, 16 and 19 in type 20
}

// Whether a secret field feeds index ifile, from a walk of every record type's index list
// through the public look-ups.
bool SecretFedByWalk(int ifile) {
  const TDbaseInfo* d = DbaseInfo;
  for (int rt = d->RtOff; rt < d->RtOff + d->RtNum; rt++) {
    PRecIdxDesc x = Dbase_RtIdxDesc(d, rt);
    for (size_t i = 0; x && i < x->Desc.size(); i++)
      if (x->Desc[i].IdxFile == ifile &&
          (rt == SYS_rt ? SecretFieldNamed(0, x->Desc[i].FieldNo)
                        : IsSecretField(TDB_rt(rt), x->Desc[i].FieldNo)))
        return true;
  }
  return false;
}

// Which indexes a secret field feeds, against a walk of every record type's index list through
// the public look-ups, asked again after each change the answer must follow: a record type's index
// list replaced, its field names replaced, another description put in place and the first one
// back.
TEST_F(FldPath, SecretFedIndexFollowsTheDescription) {
  std::unique_ptr<TDbaseInfo> own = MakeSampleDescription();
  DbaseInfo = own.get();
  auto model = SecretFedByWalk;
  // The first secret field of a record type, field by field.
  auto first = [](int rt) {
    for (unsigned f = 1; f < 256; f++)
      if (IsSecretField(TDB_rt(rt), f)) return f;
    return 0u;
  };
  // The record types first: a record read asks for its type's secret field alone, before any
  // index question has made the answer be worked out again.
  auto agree = [&](const char* stage) {
    for (int rt = 0; rt < 256; rt++)
      EXPECT_EQ(Dbase_RtSecretField(TDB_rt(rt)), first(rt)) << stage << ": record type " << rt;
    int fed = 0;
    for (int f = -2; f < 600; f++) {
      EXPECT_EQ(SecretFedIndex(f), model(f)) << stage << ": index " << f;
      fed += model(f);
    }
    return fed;
  };
  EXPECT_EQ(agree("as built"), 0) << "the sample indexes no password";
  EXPECT_EQ(Dbase_RtSecretField(TDB_rt(RT_DOLGOZO)), 27u);
  const size_t i = size_t(RT_DOLGOZO - own->RtOff);
  auto index_password = [i](TDbaseInfo* d) {
    TRecIdxDesc x = *d->RecIdxDescs[i];
    x.Desc.push_back(TFieldIdxDesc{255, int16_t(IF_MEGJEGYZES), 27, int16_t(IND_TELJES)});
    x.DescNum = uint16_t(x.Desc.size());
    d->RecIdxDescs[i] = d->Own(std::move(x));
  };
  index_password(own.get());
  EXPECT_EQ(agree("password indexed"), 1);
  EXPECT_TRUE(SecretFedIndex(IF_MEGJEGYZES));
  std::vector<const char*> names = *own->FldNames[i];
  const char* password = Dbase_RtFldName(TDB_rt(RT_DOLGOZO), 27);
  ASSERT_NE(password, nullptr);
  for (const char*& n : names)
    if (n == password) n = own->Str("KOD");
  own->FldNames[i] = own->Own(std::move(names));
  EXPECT_EQ(agree("password renamed"), 0);
  EXPECT_EQ(Dbase_RtSecretField(TDB_rt(RT_DOLGOZO)), 0u);
  // A system field (1-15, typed and named by record type 47) renamed to the secret name: every
  // record type's answer follows, not only record type 47's.
  const size_t sys = size_t(SYS_rt - own->RtOff);
  std::vector<const char*> sysNames = *own->FldNames[sys];
  unsigned text = 0;
  for (unsigned f = 1; f <= SYS_fldmax && !text; f++) {
    TFieldType t = Dbase_RtFldType(TDB_rt(SYS_rt), f);
    if ((t == CSTR_FLD || t == REP_CSTR_FLD) && Dbase_RtFldName(TDB_rt(SYS_rt), f)) text = f;
  }
  ASSERT_NE(text, 0u) << "the sample has a text system field";
  for (const char*& n : sysNames)
    if (n == Dbase_RtFldName(TDB_rt(SYS_rt), text)) n = own->Str("JELSZO");
  const auto* sysBefore = own->FldNames[sys];
  own->FldNames[sys] = own->Own(std::move(sysNames));
  EXPECT_EQ(Dbase_RtSecretField(TDB_rt(RT_DOLGOZO)), text);
  agree("system field renamed");
  own->FldNames[sys] = sysBefore;
  EXPECT_EQ(Dbase_RtSecretField(TDB_rt(RT_DOLGOZO)), 0u);
  std::unique_ptr<TDbaseInfo> other = MakeSampleDescription();
  index_password(other.get());
  DbaseInfo = other.get();
  EXPECT_EQ(agree("another description"), 1);
  DbaseInfo = own.get();
  EXPECT_EQ(agree("the first one back"), 0);
  DbaseInfo = nullptr;
  EXPECT_FALSE(SecretFedIndex(IF_MEGJEGYZES));
}

// Each change below, made after every index's answer has been worked out, is followed by the
// question for the index whose answer it changes before any other question (a key search asks
// for its index alone), then by every index's: the memo must notice the change whichever entry of
// the description it is in (a list that did not name the index before, a feeder's field names or
// field types, the system record type's names under another type's list, a record type the
// system type's own list looks at through every type).
TEST_F(FldPath, SecretFedIndexAskedFirstAfterEachChange) {
  auto model = SecretFedByWalk;
  // Adds an entry (field fld into index ifile) to record type rt's index list.
  auto list_add = [](TDbaseInfo* d, int rt, int ifile, unsigned fld) {
    size_t i = size_t(rt - d->RtOff);
    TRecIdxDesc x = d->RecIdxDescs[i] ? *d->RecIdxDescs[i] : TRecIdxDesc();
    x.Desc.push_back(TFieldIdxDesc{255, int16_t(ifile), uint8_t(fld), int16_t(IND_TELJES)});
    x.DescNum = uint16_t(x.Desc.size());
    d->RecIdxDescs[i] = d->Own(std::move(x));
  };
  // Renames field fld of record type rt (its names are replaced by a copy).
  auto rename = [](TDbaseInfo* d, int rt, unsigned fld, const char* to) {
    TDB_rt owner = TDB_rt(fld <= SYS_fldmax ? SYS_rt : rt);
    const char* was = Dbase_RtFldName(owner, fld);
    ASSERT_NE(was, nullptr) << rt << "/" << fld;
    size_t i = size_t(owner - d->RtOff);
    std::vector<const char*> names = *d->FldNames[i];
    for (const char*& n : names)
      if (n == was) n = d->Str(to);
    d->FldNames[i] = d->Own(std::move(names));
  };
  // A text field of fields first..last of record type rt.
  auto text_field = [](int rt, unsigned first, unsigned last) {
    for (unsigned f = first; f <= last; f++) {
      TFieldType t = Dbase_RtFldType(TDB_rt(rt), f);
      if ((t == CSTR_FLD || t == REP_CSTR_FLD) && Dbase_RtFldName(TDB_rt(rt), f)) return f;
    }
    return 0u;
  };
  const int IF_OTHER = IF_ISBN;  // an index the changes feed
  const int IF_SYS_ONLY = 500;   // an index no list names but the system type's (added)
  struct Change {
    const char* what;
    std::function<void(TDbaseInfo*)> before, change;
    int asked;  // the index asked first
  };
  const std::vector<Change> changes = {
      {"another record type's list names the password", [](TDbaseInfo*) {},
       [&](TDbaseInfo* d) { list_add(d, RT_DOLGOZO, IF_MEGJEGYZES, 27); }, IF_MEGJEGYZES},
      {"a feeder's password renamed",
       [&](TDbaseInfo* d) { list_add(d, RT_DOLGOZO, IF_MEGJEGYZES, 27); },
       [&](TDbaseInfo* d) { rename(d, RT_DOLGOZO, 27, "KOD"); }, IF_MEGJEGYZES},
      {"a feeder's field named as the password",
       [&](TDbaseInfo* d) { list_add(d, RT_DOKUMENTUM, IF_OTHER, 48); },
       [&](TDbaseInfo* d) { rename(d, RT_DOKUMENTUM, 48, "JELSZO"); }, IF_OTHER},
      {"a feeder's record type description replaced: the password no longer text",
       [&](TDbaseInfo* d) { list_add(d, RT_DOLGOZO, IF_MEGJEGYZES, 27); },
       [](TDbaseInfo* d) {
         size_t i = size_t(RT_DOLGOZO - d->RtOff);
         TRecTypeDesc t = *d->RecTypeDescs[i];
         t.FTypes[27 - t.FldOff] = INT_FLD;
         d->RecTypeDescs[i] = d->Own(std::move(t));
       },
       IF_MEGJEGYZES},
      {"a system field under another type's list renamed to the secret name",
       [&](TDbaseInfo* d) {
         list_add(d, RT_DOKUMENTUM, IF_OTHER, text_field(SYS_rt, 1, SYS_fldmax));
       },
       [&](TDbaseInfo* d) { rename(d, SYS_rt, text_field(SYS_rt, 1, SYS_fldmax), "JELSZO"); },
       IF_OTHER},
      {"a type outside the system type's list gets the secret name for a field that list cuts",
       [&](TDbaseInfo* d) { list_add(d, SYS_rt, IF_SYS_ONLY, 48); },
       [&](TDbaseInfo* d) { rename(d, RT_DOKUMENTUM, 48, "JELSZO"); }, IF_SYS_ONLY},
  };
  for (const Change& c : changes) {
    std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
    DbaseInfo = d.get();
    c.before(d.get());
    for (int f = 0; f < 600; f++) ASSERT_EQ(SecretFedIndex(f), model(f)) << c.what << ": before";
    bool was = model(c.asked);
    c.change(d.get());
    ASSERT_NE(model(c.asked), was) << c.what << ": the change must change the answer";
    EXPECT_EQ(SecretFedIndex(c.asked), model(c.asked)) << c.what;
    for (int f = 0; f < 600; f++) EXPECT_EQ(SecretFedIndex(f), model(f)) << c.what << ": " << f;
    DbaseInfo = nullptr;
  }
}

TEST_F(FldPath, LeafAndText) {
  FIELD_PATH p;
  ASSERT_EQ(0, ParseFieldPath("a1.MUVEK[0].RESZCIMEK[0].ALCIM", &p));
  EXPECT_EQ(REP_CSTR_FLD, PathLeafFieldType(&p));
  EXPECT_EQ(RT_CIMRESZ, PathLeafRecType(&p));
  EXPECT_EQ(std::wstring(L"a1.MUVEK[0].RESZCIMEK[0].ALCIM[all]"), GetFieldPath(&p));
  // Reference components do not change the record type of the leaf lookups.
  ASSERT_EQ(0, ParseFieldPath("a1.SZERZOK.NEV", &p));
  EXPECT_EQ(CSTR_FLD, PathLeafFieldType(&p));  // field 48 of record type 53
  EXPECT_EQ(RT_DOKUMENTUM, PathLeafRecType(&p));
  // A reference without a named data file keeps the record type for the text.
  ASSERT_EQ(0, ParseFieldPath("a1.CIM", &p));
  p.Depth = 2;
  p.FLDS[0] = 116;  // FORRAS: no reference constraint
  p.RNOS[0] = 0;
  p.FLDS[1] = 48;
  EXPECT_EQ(std::wstring(L"a1.FORRAS[0].CIM"), GetFieldPath(&p));
  // Paths that cannot be walked.
  p.Depth = 0;
  EXPECT_EQ(0, PathLeafFieldType(&p));
  EXPECT_EQ(0xFF, PathLeafRecType(&p));
  EXPECT_EQ(std::wstring(L"a1"), GetFieldPath(&p));
  p.Depth = 6;
  EXPECT_EQ(0, PathLeafFieldType(&p));
  EXPECT_EQ(0xFF, PathLeafRecType(&p));
  EXPECT_EQ(std::wstring(L"a1"), GetFieldPath(&p));
  p.Depth = 0xFFFF;
  EXPECT_EQ(std::wstring(L"a1"), GetFieldPath(&p));
  // Unknown fields give an empty name and no repetition.
  p.Depth = 1;
  p.FLDS[0] = 250;
  EXPECT_EQ(0xFFFF, PathLeafFieldType(&p));
  EXPECT_EQ(std::wstring(L"a1."), GetFieldPath(&p));
  EXPECT_EQ(std::wstring(), GetFieldPath(nullptr));
}

// Random paths over the sample (sub-record descents with numeric repetitions) read back the same.
TEST_F(FldPath, RandomRoundTrip) {
  const TDbaseInfo* d = DbaseInfo;
  std::vector<unsigned> dfs;
  for (unsigned df = d->DfOff; df < unsigned(d->DfOff + d->DfNum); ++df)
    if (_Dbase_RtDesc(_Dbase_DfRt(TDB_df(df)))) dfs.push_back(df);
  ASSERT_FALSE(dfs.empty());
  std::mt19937 rng(1234);
  int checked = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    FIELD_PATH p;
    std::memset(&p, 0, sizeof p);
    unsigned df = dfs[rng() % dfs.size()];
    p.Dref = NullRef(df);
    p.Dref.RecId.RecNo = rng() % 100000;
    p.Dref.UniqNum = uint16_t(1 + rng() % 3);
    unsigned depth = 1 + rng() % 5;
    uint8_t rt = _Dbase_DfRt(TDB_df(df));
    bool ok = true;
    for (unsigned i = 0; i < depth && ok; ++i) {
      PRecTypeDesc desc = _Dbase_RtDesc(rt);
      bool last = i + 1 == depth;
      // Candidate fields: named, of this record type (or system fields); sub-records when not last.
      std::vector<unsigned> cand;
      for (unsigned f = 3; f < 255; ++f) {
        if (!Dbase_CheckRtFld(rt, f) || !Dbase_RtFldName(rt, f)) continue;
        TFieldType t = Dbase_RtFldType(rt, f);
        if (!last && !IsRepSubType(t)) continue;
        if (GetFldByName(rt, Dbase_RtFldName(rt, f), nullptr, nullptr) != f) continue;
        cand.push_back(f);
      }
      (void)desc;
      if (cand.empty()) {
        ok = false;
        break;
      }
      unsigned f = cand[rng() % cand.size()];
      TFieldType t = Dbase_RtFldType(rt, f);
      p.FLDS[i] = uint8_t(f);
      if (IsRepeatedType(t)) {
        int pick = int(rng() % 10);
        p.RNOS[i] = int16_t(pick == 0 ? -1 : pick == 1 && last ? -2 : int(rng() % 40));
      } else {
        p.RNOS[i] = -3;
      }
      if (IsRepSubType(t)) rt = _Dbase_DfRt(TDB_df(FldTypeParam(t)));
    }
    if (!ok) continue;
    p.Depth = uint16_t(depth);
    std::wstring text = GetFieldPath(&p);
    std::string iso = UnicodeToIso(text);
    FIELD_PATH back;
    ASSERT_EQ(0, ParseFieldPath(iso.c_str(), &back)) << iso;
    EXPECT_EQ(text, GetFieldPath(&back));
    EXPECT_EQ(0, std::memcmp(&p, &back, sizeof p)) << iso;
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
