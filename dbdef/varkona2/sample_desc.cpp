// The sample library-catalogue description "MINTA".
//
// Everything the description holds is declared here, once, as data. Record types list their fields
// (number, name, type); a field inside a record type's range that is not listed is a CSTR_FLD
// placeholder named X_nnn (no record type has type-0 fields, so every record can be typed). Unused
// main-field slots are 0xFF. Numbers the system's code relies on are named in mintanum.h (namespace
// minta).
//
// Texts: data-file and index long names and code/attribute list texts are ISO-8859-2 (the narrow
// literals of this file); key-cutting characters, word lists and form texts are own-set texts and
// go through OwnText(); the collation tables are generated from the own character set.
#include "sample_desc.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbbuilder.h"
#include "keycut.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "sample_ownset.h"

namespace {

using namespace minta;

// Type codes.
constexpr TFieldType C = CSTR_FLD, RC = REP_CSTR_FLD, D = DREF_FLD, RD = REP_DREF_FLD, B = BYTE_FLD,
                     CH = CHAR_FLD, I = INT_FLD, RI = REP_INT_FLD, W = WORD_FLD, L = LONG_FLD,
                     RL = REP_LONG_FLD, DT = DATE_FLD;
// The list number is kept in the same value as the kind bits, so a field's type alone tells both
// that it is coded and which code list belongs to it; K(COD_KOTES) is CODED_FLD with the number of
// the KOTES list. A list number must not reach into the bits of CODED_FLD.
constexpr TFieldType K(unsigned list) { return TFieldType(CODED_FLD | list); }
constexpr TFieldType A(unsigned list) { return TFieldType(ATTR_FLD | list); }
// Takes the number of a sub-record data file, not of a record type. The layout follows by way of
// DataSetsAndFiles: S(DF_S_TERJ) names the data file S_TERJ, which is declared there with RT_TERJ,
// whose fields are 48 to 56.
constexpr TFieldType S(unsigned df) { return TFieldType(REP_SUB_FLD | df); }

// One row of a field table, in the order field number, name, type. The rows are braced lists, so
// the order of the members is part of the notation and cannot change without touching each table
// below.
struct F {
  unsigned no;
  const char* name;
  TFieldType type;
};

constexpr unsigned FF = 0xFF;

// A record type: its range, main fields and fields; the rest of the range is placeholders.
RtBuilder& Rt(DbBuilder& b, unsigned rt, const char* name, unsigned first, unsigned last,
              std::initializer_list<unsigned> mains, std::initializer_list<F> fields) {
  // The builder entry is kept by reference, so Range, Gaps, Mains and Field below work on the
  // entry inside b, and a caller can go on adding to the same one.
  RtBuilder& r = b.RecType(rt, name);
  // Range wants a count where callers give the last field, hence the + 1: HALMAZ with 40 and 48
  // gives 9 fields, of which 44 and 47 are not listed and become X_044 and X_047. Both numbers are
  // unsigned, so last must not be below first or the count wraps to a huge value. The order of
  // mains is passed on as written.
  r.Range(first, last - first + 1).Gaps(CSTR_FLD, "X_%03u").Mains(mains);
  for (const F& f : fields) r.Field(f.no, f.name, f.type);
  // Returned so that the record type's Index and BackRef entries can be chained to the call, which
  // keeps them beside the fields they refer to.
  return r;
}

// Sets the number ranges that the later steps must stay within. Range takes the first number and a
// count, so (Ds, 5, 2) covers 5 and 6 and (Tbl, 7, 3) covers 7 to 9. A new object outside its
// range needs the count raised here as well as a declaration in its own step.
void Header(DbBuilder& b) {
  b.ConfigId("MINTA").DbVer(200).ThName("qvth");
  // The word list and both tables are named by number here and get their contents later, in
  // KeyCutting. Sorting uses the coarse table, where case and accents are folded; finding uses the
  // exact one, where accents count.
  b.SortWords(WL_NEVELO).SortTbl(TBL_KERES).FindTbl(TBL_PONTOS);
  b.Range(DbObj::Ds, 5, 2);
  b.Range(DbObj::Df, 21, 183);  // 21..203
  b.Range(DbObj::Is, 0, 2);
  b.Range(DbObj::If, 18, 45);   // 18..62
  b.Range(DbObj::Rt, 26, 203);  // 26..228
  b.Range(DbObj::Cod, 1, 4);    // list 0 means an unbound coded field
  b.Range(DbObj::Attr, 1, 1);
  // Modes 0 to 6, one for each of the seven IndexMode calls in KeyCutting.
  b.Range(DbObj::Ind, 0, 7);
  b.Range(DbObj::Tbl, 7, 3);
  b.Range(DbObj::Word, 1, 3);
  // Covers the data-file numbers from 21 to 203 that DataSetsAndFiles does not declare; the
  // pattern pads to three digits, so number 21 would read DF_021.
  b.UnusedName(DbObj::Df, "DF_%03u");
  // The pattern for index numbers from 18 to 62 that have no row in Indexes. It still carries a
  // real key type and an existing collation table, so a placeholder names nothing undefined.
  TNdxDesc unused;
  unused.NdxSet = 255;  // no index set: never created
  unused.KeyType = CSTR_FLD;
  unused.Table = TBL_KERES;
  b.UnusedIndex(unused);
}

// Ties data files to record types, and several files may share one: DOK, KOTET and IDOSZAM hold
// RT_DOKUMENTUM, KONYVTAR, KISTERSEG and TELEPULES hold RT_KONYVTAR, RENDEZES and AZONDEF hold
// RT_DEFINICIO. A field changed in such a type changes in each of its files, and whatever must
// differ between them has to name the data file, as some entries in RecordTypes and References do.
void DataSetsAndFiles(DbBuilder& b) {
  b.DataSet(DS_SYS, "qvsys");
  b.DataSet(DS_KAT, "qvkat");
  // Data files with records: number, short name, long name, record type, data set.
  b.DataFile(DF_GLOBDATA_FIOK, "F_GLOBDATA", "Fiók globális adatai", RT_FGLOB, DS_SYS);
  b.DataFile(DF_FIOK, "FIOK", "Fiókok", RT_FIOK, DS_SYS);
  b.DataFile(DF_RENDEZES, "RENDEZES", "Rendezési definíciók", RT_DEFINICIO, DS_SYS);
  b.DataFile(DF_KERKERD, "KERKERD", "Tárolt kérdések", RT_KERKERD, DS_SYS);
  b.DataFile(DF_AZONDEF, "AZONDEF", "Azonosító definíciók", RT_DEFINICIO, DS_SYS);
  b.DataFile(DF_GLOBDATA, "GLOBDATA", "Globális adatok", RT_GLOBDATA, DS_SYS);
  b.DataFile(DF_KONYVTAR, "KONYVTAR", "Könyvtárak", RT_KONYVTAR, DS_SYS);
  b.DataFile(DF_HALMAZOK, "HALMAZOK", "Mentett halmazok", RT_HALMAZ, DS_SYS);
  b.DataFile(DF_DOLG, "DOLG", "Dolgozók", RT_DOLGOZO, DS_SYS);
  b.DataFile(DF_ADAT45, "ADAT45", "Könyvtári paraméterek", RT_ADAT45, DS_SYS);
  b.DataFile(DF_DOK, "DOK", "Könyvek", RT_DOKUMENTUM, DS_KAT);
  b.DataFile(DF_KOTET, "KOTET", "Kötetek", RT_DOKUMENTUM, DS_KAT);
  b.DataFile(DF_SZEMELY, "SZEMELY", "Személynevek", RT_SZEMELY, DS_KAT);
  b.DataFile(DF_IDOSZAM, "IDOSZAM", "Időszaki kiadványok", RT_DOKUMENTUM, DS_KAT);
  b.DataFile(DF_PELDANY, "PELDANY", "Példányok", RT_PELDANY, DS_KAT);
  b.DataFile(DF_ADAT156, "ADAT156", "Fiók paraméterek", RT_ADAT156, DS_SYS);
  b.DataFile(DF_KISTERSEG, "KISTERSEG", "Központi könyvtár", RT_KONYVTAR, DS_SYS);
  b.DataFile(DF_TELEPULES, "TELEPULES", "Tagkönyvtár", RT_KONYVTAR, DS_SYS);
  b.DataFile(DF_ADAT203, "ADAT203", "Könyvtárankénti lista", RT_ADAT203, DS_SYS);
  b.DataFile(DF_FELUGYELO, "FELUGYELO", "Felügyeleti rekordok", RT_FELUGYELO, DS_SYS);
  // Sub-record data files: no data set (255), the sub-record's record type.
  b.DataFile(DF_S_LIBBLK, "S_LIBBLK", "Könyvtári adatblokk", RT_LIBBLK);
  // Its records are the per-library blocks in field 59 of the ADAT203 records, which refer to this
  // number through S(DF_S_BLK203).
  b.DataFile(DF_S_BLK203, "S_BLK203", "203-as blokk", RT_BLK203);
  b.DataFile(DF_S_DOCVIEW, "S_DOCVIEW", "Dokumentum nézet", RT_DOCVIEW);
  b.DataFile(DF_S_LISTA, "S_LISTA", "Lista elem", RT_LISTA);
  b.DataFile(DF_S_RTETEL, "S_RTETEL", "Rendezési tétel", RT_RTETEL);
  b.DataFile(DF_S_MSZAB, "S_MSZAB", "Mezőszabály", RT_MSZAB);
  b.DataFile(DF_S_KSZAB, "S_KSZAB", "Kulcsszabály", RT_KSZAB);
  b.DataFile(DF_S_TERJ, "S_TERJ", "Terjedelem", RT_TERJ);
  b.DataFile(DF_S_CIMRESZ, "S_CIMRESZ", "Címrész", RT_CIMRESZ);
  b.DataFile(DF_S_MURESZ, "S_MURESZ", "Tartalmazott mű", RT_MURESZ);
  b.DataFile(DF_S_SZEREP, "S_SZEREP", "Szerepkör", RT_SZEREP);
  b.DataFile(DF_S_IMPR, "S_IMPR", "Impresszum", RT_IMPR);
}

// Declares the layouts and, chained to them, what feeds the index files. An Index entry gives
// index file, field and cutting mode, with an optional data file last: RENDNEV takes field 47 from
// DF_RENDEZES only, although AZONDEF records have the same type. Mode -2 stands with fields that
// are not plain text (date, reference, code). One index may be fed from several places, as
// KULSOAZON is from the system fields 13 and 5.
void RecordTypes(DbBuilder& b) {
  // The system fields 3..15 of every record (fields 1 and 2 are outside every range).
  Rt(b, RT_SYS, "SYS", 3, 15, {},
     {
         {3, "MEGJEGYZES1", RC},
         {4, "ELLENORZES", B},
         {5, "KULSOAZON", RC},
         {6, "ELLENOR", C},
         {7, "BEVITEL", DT},
         {8, "BEVIVO", C},
         {9, "SPEC", RC},
         {10, "MEGJEGYZES", RC},
         {11, "XKAPCS", RD},
         {12, "RENDKULCS", RC},
         {13, "IMPORTAZON", C},
         {14, "MODOSITO", C},
         {15, "UTMODOSITAS", DT},
     })
      .Index(IF_KULSOAZON, 13, IND_TELJES)
      .Index(IF_KULSOAZON, 5, IND_TELJES)
      .Index(IF_MEGJEGYZES, 10, IND_TELJES)
      .Index(IF_BEVITEL, 7, -2);

  // Has two main fields, the name (16) and the identifier (32), but only the identifier is
  // indexed. It goes into IF_SYSTEM, which the GLOBDATA records also feed with their names, so a
  // key found there may belong to either type. Field 116 holds the library data blocks from which
  // the view fields are filled.
  Rt(b, RT_KONYVTAR, "KONYVTAR", 16, 146, {16, 32},
     {
         {16, "NEV", C},
         {18, "GLOBDATA", D},
         {32, "AZON", C},
         {63, "FELUGYELO", D},
         {64, "SAJATPAR", S(DF_S_LISTA)},
         {87, "ALTAZON", C},
         {93, "GLOBJELZO", B},
         {102, "TIPUS", W},
         {108, "ALKONYVTARAK", RD},
         {110, "GYEREKEK", RD},
         {111, "FIOKREF", D},
         {116, "BLOKKOK", S(DF_S_LIBBLK)},
         {117, "KULCS203", D},
         {119, "LISTA53", S(DF_S_LISTA)},
         {120, "FIOKLISTA", S(DF_S_LISTA)},
         {121, "LISTA56", S(DF_S_LISTA)},
         {122, "LISTA62", S(DF_S_LISTA)},
         {146, "PLDKAPCS", D},
     })
      .Index(IF_SYSTEM, 32, IND_TELJES);

  Rt(b, RT_GLOBDATA, "GLOBDATA", 16, 34, {16},
     {
         {16, "NEV", C},
         {34, "FIOKOK", RD},
     })
      .Index(IF_SYSTEM, 16, IND_TELJES);

  // Sort, virtual-field and identifier definitions (df 30 and df 32).
  Rt(b, RT_DEFINICIO, "DEFINICIO", 43, 52, {47},
     {
         {43, "MEZOSZABOK", S(DF_S_MSZAB)},
         {45, "URESKIHAGY", B},
         {46, "TETELEK", S(DF_S_RTETEL)},
         {47, "NEV", C},
         {49, "ELOTAG", C},
         {50, "UTOTAG", C},
         {51, "SZELESSEG", I},
         {52, "SZAMLALO", L},
     })
      .Index(IF_RENDNEV, 47, IND_TELJES, DF_RENDEZES);

  // Part of a nested definition: DEFINICIO field 46 holds these items, their field 42 holds KSZAB
  // records, and those hold MSZAB records in field 43. It has no main field, so its form shows
  // field 46 instead.
  Rt(b, RT_RTETEL, "RTETEL", 41, 46, {},
     {
         {41, "MINDSZAB", B},
         {42, "KULCSSZABOK", S(DF_S_KSZAB)},
         {43, "MEZOSZABOK", S(DF_S_MSZAB)},
         {44, "CSAKIRANY", B},
         {45, "NEVELO", B},
         {46, "CSOKKENO", B},
     });

  // Field rules and partial keys share one record type.
  Rt(b, RT_MSZAB, "MSZAB", 25, 46, {},
     {
         {25, "KOR", B},
         {26, "DARAB", B},
         {27, "MEGTART", C},
         {28, "SZAMPAD", CH},
         {29, "ELDOB", C},
         {30, "HATAR", C},
         {31, "ELEJKIHAGY", C},
         {32, "MAXHOSSZ", B},
         {34, "BEAGYAZOTT", S(DF_S_MSZAB)},
         {35, "MINDISM", B},
         {36, "REKTIPUS", I},
         {37, "ADATFAJL", I},
         {38, "KULCSSZABOK", S(DF_S_KSZAB)},
         {39, "MAXISM", B},
         {40, "KONSTANS", C},
         {41, "KOZOTTE", C},
         {42, "UTANA", C},
         {43, "ELOTTE", C},
         {44, "MEZO3", I},
         {45, "MEZO2", I},
         {46, "MEZO1", I},
     });

  // KSZAB and MSZAB contain each other: field 43 here holds MSZAB records, whose field 38 holds
  // KSZAB records again, and MSZAB field 34 even holds its own type. The layouts therefore have no
  // fixed depth, and code walking them has to follow the records present, not the types.
  Rt(b, RT_KSZAB, "KSZAB", 43, 46, {},
     {
         {43, "RESZKULCSOK", S(DF_S_MSZAB)},
         {45, "REKTIPUS", I},
         {46, "ADATFAJL", I},
     });

  Rt(b, RT_KERKERD, "KERKERD", 43, 47, {47},
     {
         {43, "SZOVEG", C},
         {47, "NEV", C},
     })
      .Index(IF_KERKERDNEV, 47, IND_TELJES);

  // The owner in field 48 is indexed as a reference key, so the sets of one member of staff are
  // found by record and not by name. The set's own name, field 45, is the main field but has no
  // index entry.
  Rt(b, RT_HALMAZ, "HALMAZ", 40, 48, {45},
     {
         {40, "MEGJEGYZESEK", RC},
         {41, "NEVEK", RC},
         {42, "SZAMOK", RI},
         {43, "TAGOK", RD},
         {45, "NEV", C},
         {46, "SZAM", I},
         {48, "TULAJ", D},
     })
      .Index(IF_HALMAZTUL, 48, -2);

  // Users and staff.
  Rt(b, RT_DOLGOZO, "DOLGOZO", 16, 79, {16, 26},
     {
         {16, "NEV", C},
         {26, "AZON", C},
         {27, "JELSZO", C},
         {46, "BELEPONEV", C},
         {47, "JOGOK", A(ATTR_JOGOK)},
         {79, "KONYVTAR", D},
     })
      .Index(IF_FELHASZN, 26, IND_TELJES);

  Rt(b, RT_TERJ, "TERJ", 48, 56, {48},
     {
         {48, "TERJ_K", C},
         {49, "TERJ_H", C},
         {50, "TERJ_I", C},
         {51, "TERJ_E", C},
         {56, "TERJ_HIV", D},
     });

  // Used by two document fields, 57 and 58, so a change here affects both. The entry on field 50
  // does nothing for a record type that does not lead to it; the document type has such an entry
  // for 57 and none for 58.
  Rt(b, RT_IMPR, "IMPR", 48, 52, {48, 50},
     {
         {48, "HELY", C},
         {49, "HELY2", C},
         {50, "KIADO", C},
         {51, "KIADO2", C},
         {52, "JEL", C},
     })
      .Index(IF_KIADO, 50, IND_TELJES);  // reached through record type 53's sub-record entries

  // Both fields repeat: one record can join several persons with several role texts. Both are main
  // fields, though the form SZEREP_F shows just the roles.
  Rt(b, RT_SZEREP, "SZEREP", 48, 49, {48, 49},
     {
         {48, "SZEMELYEK", RD},
         {49, "SZEREPEK", RC},
     });

  // Some fields feed two indexes in different ways. Field 48 gives a whole title to IF_CIM and
  // single words to IF_SZAVAK; field 59 gives texts to IF_EV and numbers to IF_EVSZAM, so
  // "44(1969)" yields the text 1969 in one and the number 1969 in the other. An entry with index
  // -1 names no index file: it opens the sub-records in that field to the entries of their own
  // type, 143 leading to CIMRESZ and 57 to IMPR. Fields 189, 190 and 192 are the view filled from
  // field 194.
  Rt(b, RT_DOKUMENTUM, "DOKUMENTUM", 48, 194, {48, 143, 52},
     {
         {48, "CIM", C},
         {49, "ALCIM", RC},
         {50, "SZAMOZAS", C},
         {52, "MUVEK", S(DF_S_MURESZ)},
         {53, "FELELOS", RC},
         {54, "DOKTIPUS", K(COD_DOKTIPUS)},
         {55, "KIADAS", C},
         {56, "KIADAS2", C},
         {57, "IMPRESSZUM", S(DF_S_IMPR)},
         {58, "GYARTAS", S(DF_S_IMPR)},
         {59, "EVSZAM", RC},
         {60, "TERJEDELEM", RC},
         {62, "ILLUSZTR", C},
         {63, "TERJSUB", S(DF_S_TERJ)},
         {64, "MERET", C},
         {65, "ISBN", RC},
         {66, "KOTES", K(COD_KOTES)},
         {67, "AR", C},
         {68, "SOROZAT", RC},
         {69, "MEGJEGYZESEK", RC},
         {70, "SZERZOK", RD},
         {71, "SZEREPEK", S(DF_S_SZEREP)},
         {72, "NYELV", C},
         {73, "ETO", RC},
         {74, "TARGYSZOK", RD},
         {78, "OSZTALYJEL", RC},
         {79, "OSZTALYJEL2", RC},
         {80, "LELOHELY", C},
         {87, "KOTETEK", RD},
         {88, "KOTETJEL", C},
         {89, "FODOK", D},
         {90, "PELDANYOK", RD},
         {91, "TERJEDELEM2", C},
         {95, "KIADOISZAM", RC},
         {105, "ISSN", RC},
         {106, "KULCSCIM", C},
         {109, "RESZADAT", C},
         {110, "EGYSEGESCIM", C},
         {111, "OSSZEFOGLALO", C},
         {112, "TIPUSKIEG", C},
         {115, "RESZEK", RD},
         {116, "FORRAS", D},
         {117, "MERETARANY", C},
         {118, "VETULET", C},
         {119, "KOORDINATA", C},
         {120, "NAPEJ", C},
         {121, "DISSZTIPUS", C},
         {122, "DISSZINT", D},
         {123, "DISSZINT2", D},
         {124, "DISSZEV", C},
         {132, "GYARTO", C},
         {134, "CIMELOTAG", C},
         {139, "EREDETINYELV", C},
         {143, "CIMRESZEK", S(DF_S_CIMRESZ)},
         {144, "EGYSEGES2", C},
         {154, "URL", C},
         {161, "DISSZDATUM", DT},
         {163, "DISSZFOKOZAT", C},
         {166, "NYELV2", C},
         {167, "TARGYSZO2", RD},
         {168, "TARGYSZO3", RD},
         {169, "KAPCSOLT", RD},
         {170, "FODOK2", D},
         {177, "AZON035", RC},
         {180, "GYUJTOHIV", S(DF_S_LISTA)},
         {189, "NEZET50", C},
         {190, "NEZET49", C},
         {192, "NEZET51", C},
         {194, "KTNEZET", S(DF_S_DOCVIEW)},
     })
      .Index(IF_CIM, 48, IND_TELJES_NEV)
      .Index(IF_SZAVAK, 48, IND_SZO)
      .Index(IF_SZAVAK, 49, IND_SZO)
      .Index(IF_EV, 59, IND_EVSZO)
      .Index(IF_ISBN, 65, IND_ISBN)
      .Index(IF_SZERZO, 70, -3)          // connected keys
      .Index(IF_EVSZAM, 59, IND_EVKOZ)   // number keys of years
      .Index(IF_SZERZO, 53, IND_TELJES)  // a text into the connected index
      .Index(-1, 143, 0)
      .Index(-1, 57, 0)                   // sub-record entries
      .BackRef(87, DF_KOTET, 89, DF_DOK)  // children -> single parent
      .BackRef(89, DF_DOK, 87, DF_KOTET);

  // Field 53 may point into DOK or KOTET, which is why its BackRef names 255 in place of one data
  // file. Field 66 is a coded field, yet its index IF_PLDALLAPOT is declared with text keys.
  Rt(b, RT_PELDANY, "PELDANY", 48, 103, {48},
     {
         {48, "LELTARI", C},
         {49, "ALHELY", D},
         {50, "HELY", D},
         {51, "JELZET", C},
         {53, "DOKUMENTUM", D},
         {54, "JELZET2", C},
         {55, "MEGJ", C},
         {56, "GYUJTEMENY", K(COD_GYUJTEMENY)},
         {57, "GYUJTHELY", D},
         {58, "KOTETJEL", C},
         {59, "AR", C},
         {65, "ALLOMANY", C},
         {66, "ALLAPOT", K(COD_ALLAPOT)},
         {75, "ALLAPOTHELY", D},
         {77, "INTEZMENY", C},
         {89, "KAPCSOLAT", D},
         {92, "TULAJDONOS", D},
         {96, "KONYVTAR", D},
         {103, "KONYVTAR2", D},
     })
      .Index(IF_VONALKOD, 48, IND_TELJES)
      .Index(IF_PLDDOK, 53, -2)
      .Index(IF_PLDALLAPOT, 66, -2)
      .BackRef(53, 255, 90);  // single copy field -> the document's repeated field 90

  // Its single entry puts the name into IF_SZEMNEV. The names also reach the author index, but
  // through the InvRef in References, so removing that line would not show here.
  Rt(b, RT_SZEMELY, "SZEMELY", 48, 58, {48},
     {
         {48, "NEV", C},
         {49, "UTALO", C},
         {50, "LATDMEG", RD},
         {51, "MEGKUL", C},
         {52, "EVEK", C},
         {53, "CIM", C},
         {55, "CIM2", C},
         {56, "SORSZAM", C},
         {58, "EGYEB", C},
     })
      .Index(IF_SZEMNEV, 48, IND_TELJES);

  // Nests further sub-records: title parts in field 51 and roles in field 60, the same types the
  // document uses directly in 143 and 71. A change to CIMRESZ or SZEREP thus shows at two levels
  // of a document.
  Rt(b, RT_MURESZ, "MURESZ", 48, 60, {48},
     {
         {48, "CIM", C},
         {49, "ALCIM", C},
         {50, "FELELOS", C},
         {51, "RESZCIMEK", S(DF_S_CIMRESZ)},
         {52, "EGYSEGES", C},
         {56, "EGYSEGES2", C},
         {57, "CIMKIEG", C},
         {59, "SZERZOK", RD},
         {60, "SZEREPEK", S(DF_S_SZEREP)},
     });

  Rt(b, RT_CIMRESZ, "CIMRESZ", 48, 50, {48, 49},
     {
         {48, "CIM", C},
         {49, "ALCIM", RC},
         {50, "FELELOS", RC},
     })
      .Index(IF_SZAVAK, 48, IND_SZO);  // reached through record type 53's field 143

  // Record types of shared (multi-library) databases.
  Rt(b, RT_FIOK, "FIOK", 39, 59, {39},
     {
         {39, "KONYVTAR", D},
         {53, "L_53", S(DF_S_LISTA)},
         {54, "FIOKLISTA", S(DF_S_LISTA)},
         {55, "L_55", S(DF_S_LISTA)},
         {56, "L_56", S(DF_S_LISTA)},
         {59, "BLOKKOK", S(DF_S_LIBBLK)},
     });
  // Apart from BLOKKOK its fields match LIBBLK fields 49 to 63 in number and type: one text, four
  // single numbers, one repeated number, one byte, four lists, two single and two repeated
  // references. A view field needs a block field of its own kind to be packed into, so a change of
  // type here calls for the same change there and in LibDataMap.
  Rt(b, RT_ADAT45, "ADAT45", 28, 106, {47},
     {
         {28, "N_28", L},
         {47, "T_47", C},
         {50, "N_50", L},
         {52, "B_52", B},
         {54, "L_54", S(DF_S_LISTA)},
         {56, "R_56", D},
         {57, "FIOKLISTA", S(DF_S_LISTA)},
         {58, "L_58", S(DF_S_LISTA)},
         {59, "R_59", D},
         {60, "N_60", L},
         {61, "N_61", RL},
         {62, "N_62", L},
         {63, "R_63", RD},
         {66, "L_66", S(DF_S_LISTA)},
         {82, "BLOKKOK", S(DF_S_LIBBLK)},
         {106, "T_106", RD},
     });
  // A library's supervisor: the parameter records it names (field 48).
  Rt(b, RT_FELUGYELO, "FELUGYELO", 16, 48, {16},
     {
         {16, "NEV", C},
         {48, "PARAMOK", RD},
     });
  // Refers to a GLOBDATA record through field 33, where library records use field 18 for the same
  // purpose.
  Rt(b, RT_FGLOB, "FGLOB", 16, 33, {16},
     {
         {16, "NEV", C},
         {33, "GLOBDATA", D},
     });
  // Fields 54, 55 and 56 have the same numbers and types as in BLK203, so block and record match
  // field for field. Field 57, the block's key, is not listed and becomes the placeholder X_057;
  // field 58 has no counterpart in the block.
  Rt(b, RT_ADAT203, "ADAT203", 54, 59, {},
     {
         {54, "F_054", RD},
         {55, "F_055", RC},
         {56, "F_056", RC},
         {58, "F_058", RD},
         {59, "BLOKKOK", S(DF_S_BLK203)},
     });
  // One key with the references that belong to it. Field 50 holds entries of the same type, so
  // lists can nest to any depth, and the field numbers 48 to 50 mean the same at each level.
  Rt(b, RT_LISTA, "LISTA", 48, 50, {48},
     {
         {48, "KULCS", D},
         {49, "HIVATKOZASOK", RD},
         {50, "BEAGYAZOTT", S(DF_S_LISTA)},
     });
  // Its blocks are the same LIBBLK type that ADAT45 uses, but it has only nine fields beside them,
  // against fifteen block fields. Some rows of LibDataMap therefore can have no field here, which
  // the map writes as -1.
  Rt(b, RT_ADAT156, "ADAT156", 60, 74, {},
     {
         {60, "L_60", S(DF_S_LISTA)},
         {61, "R_61", D},
         {65, "R_65", D},
         {66, "FIOKLISTA", S(DF_S_LISTA)},
         {67, "L_67", S(DF_S_LISTA)},
         {68, "N_68", L},
         {69, "N_69", L},
         {70, "R_70", RD},
         {73, "L_73", S(DF_S_LISTA)},
         {74, "BLOKKOK", S(DF_S_LIBBLK)},
     });
  // Exactly 16 fields: their count is the number of rows of the library-data map.
  Rt(b, RT_LIBDATAMAP, "LIBDATAMAP", 16, 31, {}, {});
  // Field 48 says whose block it is, and 49 to 63 carry the data: sixteen fields in all. The map
  // type above has the range 16 to 31, also sixteen, so min(16, 16) lets the conversion walk all
  // rows of LibDataMap; a range ending at 25 would stop it after ten.
  Rt(b, RT_LIBBLK, "LIBBLK", 48, 63, {48},
     {
         {48, "KONYVTAR", D},
         {49, "F_049", C},
         {50, "F_050", L},
         {51, "F_051", L},
         {52, "F_052", B},
         {53, "F_053", S(DF_S_LISTA)},
         {54, "F_054", D},
         {55, "F_055", S(DF_S_LISTA)},
         {56, "F_056", S(DF_S_LISTA)},
         {57, "F_057", D},
         {58, "F_058", L},
         {59, "F_059", RL},
         {60, "F_060", L},
         {61, "F_061", RD},
         {62, "F_062", S(DF_S_LISTA)},
         {63, "F_063", RD},
     });
  // The key stands in the last field, 57, and not in 48 as in LIBBLK and DOCVIEW, so code that
  // looks up a library's block cannot treat the three types alike.
  Rt(b, RT_BLK203, "BLK203", 54, 57, {57},
     {
         {54, "F_054", RD},
         {55, "F_055", RC},
         {56, "F_056", RC},
         {57, "KULCS", D},
     });
  // The three texts do not follow the numeric order of the document's view fields: those are 190,
  // 189 and 192, named there NEZET49, NEZET50 and NEZET51 after the fields here.
  Rt(b, RT_DOCVIEW, "DOCVIEW", 48, 51, {48},
     {
         {48, "KONYVTAR", D},
         {49, "F_049", C},
         {50, "F_050", C},
         {51, "F_051", C},
     });
}

// Declares the index files themselves: set, key type, collation table and status. Which fields
// fill them is said in RecordTypes, and for authors also in References, so a new index needs an
// entry in both places.
void Indexes(DbBuilder& b) {
  b.IndexSet(IS_KAT, "qvkatx");
  b.IndexSet(IS_SYS, "qvsysx");
  struct X {
    int id;
    const char* name;
    const char* lname;
    unsigned set;
    TFieldType key;
    unsigned table, status;
  };
  // The key type has to suit the fields that feed the index: BEVITEL takes dates, HALMAZTUL and
  // PLDDOK references, EVSZAM numbers. KIADO is the one row using TBL_JELES; the others compare by
  // TBL_PONTOS, so for them an accented and a plain letter are different keys.
  const X xs[] = {
      {IF_RENDNEV, "RENDNEV", "Rendezések neve", IS_SYS, C, TBL_PONTOS, NDX_egyedi},
      {IF_BELEPETT, "BELEPETT", "Bejelentkezett felhasználók", IS_SYS, C, TBL_PONTOS, NDX_egyedi},
      {IF_HALMAZTUL, "HALMAZTUL", "Mentett halmazok gazdája", IS_SYS, D, TBL_PONTOS, 0},
      {IF_BEVITEL, "BEVITEL", "Bevitel dátuma", IS_SYS, DT, TBL_PONTOS, 0},
      {IF_FELHASZN, "FELHASZN", "Felhasználó azonosító", IS_SYS, C, TBL_PONTOS, NDX_egyedi},
      {IF_MEGJEGYZES, "MEGJEGYZES", "Megjegyzés", IS_SYS, C, TBL_PONTOS, 0},
      {IF_VONALKOD, "VONALKOD", "Leltári szám", IS_KAT, C, TBL_PONTOS, NDX_egyedi},
      {IF_PLDDOK, "PLDDOK", "Példány dokumentuma", IS_KAT, D, TBL_PONTOS, NDX_nodel},
      {IF_SZEMNEV, "SZEMNEV", "Személynév", IS_KAT, C, TBL_PONTOS, 0},
      {IF_KERKERDNEV, "KERKERDNEV", "Tárolt kérdés neve", IS_SYS, C, TBL_PONTOS, NDX_egyedi},
      {IF_KULSOAZON, "KULSOAZON", "Import azonosító", IS_SYS, C, TBL_PONTOS, 0},
      {IF_PLDALLAPOT, "PLDALLAPOT", "Példány állapota", IS_KAT, C, TBL_PONTOS, 0},
      {IF_SYSTEM, "SYSTEM", "Rendszer rekordok", IS_SYS, C, TBL_PONTOS, 0},
      {IF_CIM, "CIM", "Cím", IS_KAT, C, TBL_PONTOS, 0},
      {IF_EV, "EV", "Megjelenési év", IS_KAT, C, TBL_PONTOS, 0},
      {IF_SZAVAK, "SZAVAK", "Címszavak", IS_KAT, C, TBL_PONTOS, NDX_posting},
      {IF_KIADO, "KIADO", "Kiadó", IS_KAT, C, TBL_JELES, 0},
      {IF_SZERZO, "SZERZO", "Szerző", IS_KAT, C, TBL_PONTOS, NDX_posting | NDX_kapcsolodo},
      {IF_ISBN, "ISBN", "ISBN", IS_KAT, C, TBL_PONTOS, 0},
      {IF_EVSZAM, "EVSZAM", "Megjelenési év száma", IS_KAT, LONG_FLD, TBL_PONTOS, 0},
  };
  // The same default mode is set for each index, including those with date, reference or number
  // keys; the cutting wanted for a given field is named in its Index entry.
  for (const X& x : xs)
    b.IndexFile(x.id, x.name, x.lname)
        .Set(x.set)
        .Key(x.key)
        .Table(x.table)
        .Status(x.status)
        .DefMode(IND_TELJES);
}

// The order in which word lists are searched.
bool OwnCaseLess(const std::string& a, const std::string& b) {
  // Strictly less, so two words that differ in case alone count as equal; std::stable_sort
  // requires this, and <= would break its ordering rule.
  return xStrICmp(a.c_str(), b.c_str()) < 0;
}

// Lets the lists below be written in any order ("the" stands before "der" in STOP). Words are
// converted first because the comparison works on own-set texts; sorting the narrow literals could
// give another order than the search expects. Words that compare equal keep their written order,
// and duplicates are not removed.
std::vector<std::string> SortedWords(std::initializer_list<const char*> words) {
  std::vector<std::string> v;
  for (const char* w : words) v.push_back(OwnText(w));
  std::stable_sort(v.begin(), v.end(), OwnCaseLess);
  return v;
}

void KeyCutting(DbBuilder& b) {
  // These two strings live until the function returns, while the temporaries passed as
  // OwnText(...).c_str() below end with their statement. Both are gone before Build runs, so the
  // pointers serve only a call that takes the text over at once.
  std::string sep = OwnText(" "), fullEnd = OwnText(" .,;:/");
  b.IndexMode(IND_TELJES, "TELJES")
      .Cut(CUT_FULL)
      .Mark(NO_MARK)
      .Begin(sep.c_str())
      .End(fullEnd.c_str())
      .Sep(sep.c_str())
      .KeyLen(127);
  // Title words: a hyphen separates words ("Gage-Elverskud" is found by either half), and so
  // does an apostrophe, as a reader splits "l'absolutisme" and "Danton's" ("l", "absolutisme";
  // "Danton", "s").
  b.IndexMode(IND_SZO, "SZO")
      .Cut(CUT_WORD)
      .Mark(NO_MARK)
      .End(OwnText(".,;:").c_str())
      .Kill(OwnText("\"?!()[]").c_str())
      .Words(WL_STOP)
      .Sep((OwnText(" -/,.;:'") + UnicodeToVarkona(L"\u2019")).c_str())
      .KeyLen(40);
  // Years, as number keys (EVSZAM) and as texts of four digits (EV, whose text order is then
  // the years' order): the years a cataloguer reads in the date text ("44(1969)": 1969, "[49 i.e.
  // 1974]": 1974, "[197-?]": 1970-1979, "between 1973 and 1991": each year of the run), never a
  // volume number or an era's year; "[19--]" and "[n.d.]" name no year.
  b.IndexMode(IND_EVKOZ, "EVKOZ").Cut(CUT_YEAR).Mark(NO_MARK).Sep(sep.c_str()).KeyLen(10);
  // Must keep the same settings as EVKOZ, since both read document field 59 and should find the
  // same years. The difference lies in the index files: EV has text keys and EVSZAM numbers.
  b.IndexMode(IND_EVSZO, "EVSZO").Cut(CUT_YEAR).Mark(NO_MARK).Sep(sep.c_str()).KeyLen(10);
  // Differs from TELJES in Subst and in the article list. It is used for titles, and the list is
  // the one Header gives for sorting, so a word added to WL_NEVELO affects both.
  b.IndexMode(IND_TELJES_NEV, "TELJES_NEV")
      .Cut(CUT_FULL)
      .Mark(NO_MARK)
      .Subst(1)
      .Begin(sep.c_str())
      .End(fullEnd.c_str())
      .Words(WL_NEVELO)
      .Sep(sep.c_str())
      .KeyLen(127);
  b.IndexMode(IND_JELOLT, "JELOLT").Cut(CUT_AFULL).Mark(MARK_SET1).Sep(sep.c_str()).KeyLen(127);
  // Without hyphens and blanks an ISBN has 10 or 13 characters, so a key length of 20 holds either
  // form whole, and the same number written with or without hyphens gives one key.
  b.IndexMode(IND_ISBN, "ISBN")
      .Cut(CUT_FULL)
      .Mark(NO_MARK)
      .Kill(OwnText("- ").c_str())
      .Sep(sep.c_str())
      .KeyLen(20);

  // Serves the word mode, while NEVELO below serves whole titles, and the two differ on purpose of
  // use: "es" is in this one alone, "le" and "la" in the other alone.
  b.WordList(WL_STOP, "STOP", SortedWords({"a", "az", "egy", "es", "the", "der", "die", "das"}));
  b.WordList(WL_KIZAR, "KIZAR", SortedWords({"-"}));
  b.WordList(WL_NEVELO, "NEVELO",
             SortedWords({"a", "az", "egy", "the", "der", "die", "das", "le", "la"}));

  // Number and kind must be paired correctly in these three calls, as nothing else links them: the
  // tables are chosen elsewhere by number, PONTOS for finding and nearly all indexes, KERES for
  // sorting, JELES for the publisher index.
  b.CollTable(TBL_JELES, "JELES", MakeSampleCollation(SampleCollation::Jeles));
  b.CollTable(TBL_KERES, "KERES", MakeSampleCollation(SampleCollation::Keres));
  b.CollTable(TBL_PONTOS, "PONTOS", MakeSampleCollation(SampleCollation::Pontos));
}

// The entries have no numbers of their own, so an entry is known by its place. Adding one at the
// end leaves the others where they are; inserting or reordering changes what the codes already
// stored in records stand for.
void Lists(DbBuilder& b) {
  b.CodeList(COD_KOTES, "KOTES", {"fűzött", "kötött", "spirálozott", "papírkötés"});
  b.CodeList(COD_DOKTIPUS, "DOKTIPUS",
             {"nyomtatott", "kézirat", "térkép", "hangfelvétel", "videó", "elektronikus"});
  b.CodeList(COD_GYUJTEMENY, "GYUJTEMENY", {"általános", "kézikönyvtár", "raktár"});
  b.CodeList(COD_ALLAPOT, "ALLAPOT", {"szabad", "kölcsönzött", "elveszett", "törölt", "javításon"});
  b.AttrList(ATTR_JOGOK, "JOGOK", {"olvas", "ír", "töröl", "admin"});
}

// States where reference fields may point. Two rows for one field allow two targets, as for field
// 53 of a copy, which may name a DOK or a KOTET record.
void References(DbBuilder& b) {
  // {record type, referring data file (255 any), field, target data file}
  b.DrefDf(RT_PELDANY, 255, 53, DF_DOK).DrefDf(RT_PELDANY, 255, 53, DF_KOTET);
  b.DrefDf(RT_DOKUMENTUM, 255, 90, DF_PELDANY);
  b.DrefDf(RT_DOKUMENTUM, 255, 70, DF_SZEMELY);
  // This row and the next depend on the data file because DOK and KOTET share one record type: a
  // volume points up through field 89, a main document down through field 87. They match the two
  // BackRef entries of RT_DOKUMENTUM, so the four have to change together.
  b.DrefDf(RT_DOKUMENTUM, DF_KOTET, 89, DF_DOK);
  b.DrefDf(RT_DOKUMENTUM, DF_DOK, 87, DF_KOTET);
  b.DrefDf(RT_KONYVTAR, 255, 18, DF_GLOBDATA);
  b.DrefDf(RT_DOLGOZO, 255, 79, DF_KONYVTAR);
  b.DrefDf(RT_HALMAZ, 255, 48, DF_DOLG);
  // Records of df 53 feed their main keys into the connected index 57.
  b.InvRef(DF_SZEMELY, {IF_SZERZO});
  // CIMRESZ has two main fields, 48 and 49, so this setting covers the subtitle as well as the
  // title.
  b.AllMains({RT_CIMRESZ});
  // 0x400 is 1024, well above the highest record type number, 228, so the flag and the number can
  // share one value without disturbing each other.
  b.SpecNdx({RT_SZEMELY | 0x400});  // "a#b" also as "b a"
}

// Builds the display forms. Len, Flag, Before, After, Rep, Between and FormList apply to the slice
// opened by the Field or AllDref before them, so their place in the chain matters. Forms refer to
// one another by number (12 uses 10, 17 uses 12), and the form lists at the end do so too;
// renumbering a form means following it through all of these.
void Forms(DbBuilder& b) {
  // Hides the file's W, the type code for WORD_FLD, inside this function.
  const unsigned W = 120;  // MaxStringLen of every form
  // Field slices without a stated width take the whole form width, "at most" (flag 1).
  auto O = [](const char* s) { return OwnText(s); };
  // A library named "Abc" with the identifier "K1" reads "Abc [K1]". The opening bracket is a
  // constant slice of its own, while the closing one belongs to field 32.
  b.Form(0, "KT_F", RT_KONYVTAR, W)
      .Field(16)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Const(O(" ["))
      .Field(32)
      .Len(W)
      .Flag(FF_LEGFELJEBB | FF_URES_ELMARAD)
      .After(O("]"));
  b.Form(1, "GLOB_F", RT_GLOBDATA, W).Field(16).Len(W).Flag(FF_LEGFELJEBB);
  b.Form(2, "DEF_F", RT_DEFINICIO, W).Field(47).Len(W).Flag(FF_LEGFELJEBB);
  b.Form(3, "RTETEL_F", RT_RTETEL, W).Field(46).Len(W).Flag(FF_LEGFELJEBB | FF_NREP);
  b.Form(4, "MSZAB_F", RT_MSZAB, W).Field(46).Len(W).Flag(FF_LEGFELJEBB);
  b.Form(5, "KSZAB_F", RT_KSZAB, W).Field(46).Len(W).Flag(FF_LEGFELJEBB);
  b.Form(6, "KERKERD_F", RT_KERKERD, W).Field(47).Len(W).Flag(FF_LEGFELJEBB);
  b.Form(7, "HALMAZ_F", RT_HALMAZ, W)
      .Field(45)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Field(41)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Rep(3)
      .Between(O("; "));
  b.Form(8, "DOLG_F", RT_DOLGOZO, W)
      .Field(16)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Field(26)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Before(O(" ("))
      .After(O(")"));
  b.Form(9, "TERJ_F", RT_TERJ, W).Field(48).Len(W).Flag(FF_LEGFELJEBB);
  // Also used inside DOK_F, which passes the number 10 to FormList for the imprint in field 57.
  // Place "A" and publisher "B" read "A : B".
  b.Form(10, "IMPR_F", RT_IMPR, W)
      .Field(48)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Field(50)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Before(O(" : "));
  b.Form(11, "SZEREP_F", RT_SZEREP, W).Field(49).Len(W).Flag(FF_LEGFELJEBB).Rep(3).Between(O(", "));
  // FormList takes two kinds of value here: 0x8000 | FL_ALAP names a form list, from which the
  // form for the referred record's type is taken, while the plain 10 names one form, IMPR_F.
  b.Form(12, "DOK_F", RT_DOKUMENTUM, W)
      .Field(48)
      .Len(W)
      .Flag(FF_LEGFELJEBB | FF_URES_ELMARAD)
      .Field(70)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Before(O(" / "))
      .Rep(3)
      .Between(O("; "))
      .FormList(0x8000 | FL_ALAP)
      .Field(57)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Before(O(". - "))
      .FormList(10)
      .Field(59)
      .Len(6)
      .Flag(FF_URES_ELMARAD)
      .Before(O(", "));  // exact width: ", 1995"
  b.Form(13, "PLD_F", RT_PELDANY, W)
      .Field(48)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Field(53)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Before(O(" "))
      .FormList(0x1FC)
      .Field(66)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Before(O(" "))
      .Instead(O("-"));
  // Both brackets belong to the slice of field 52, so they come and go with it: a name "Abc" with
  // the years "1900-1980" reads "Abc (1900-1980)".
  b.Form(14, "SZEM_F", RT_SZEMELY, W)
      .Field(48)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Field(52)
      .Len(W)
      .Flag(FF_LEGFELJEBB | FF_URES_ELMARAD)
      .Before(O(" ("))
      .After(O(")"));
  b.Form(15, "MURESZ_F", RT_MURESZ, W).Field(48).Len(W).Flag(FF_LEGFELJEBB);
  b.Form(16, "CIMRESZ_F", RT_CIMRESZ, W)
      .Field(48)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Field(49)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Before(O(" : "));
  // SameRec(12) starts with the whole of DOK_F for the same record, so a change to form 12 shows
  // here too.
  b.Form(17, "DOK_TELJES", RT_DOKUMENTUM, W)
      .SameRec(12)
      .Const(O(" (("))
      .AllDref()
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Rep(2)
      .Between(O(", "))
      .FormList(0x1FC);
  // Tied to no record type: it has -1 in that place and names no field number, taking the
  // references of whatever record it is given.
  b.Form(18, "REFEK", -1, W).AllDref().Len(W).Flag(FF_LEGFELJEBB).Between(O(", ")).FormList(0x1FC);
  // The first two slices have fixed widths, 10 set to the right and 12 exact, so in a list of
  // copies the later text starts in the same column. The two bytes after the blanks are added once
  // OwnText has run, so they go in unconverted.
  b.Form(19, "PLD_IGAZIT", RT_PELDANY, W)
      .Field(59)
      .Len(10)
      .Flag(FF_RIGHT)
      .Field(48)
      .Len(12)
      .Flag(FF_PONTOSAN)
      .Field(53)
      .Len(W)
      .Flag(FF_LEGFELJEBB)
      .Before(O("  ") + "\x03\x33")
      .FormList(0x1FE);
  // Shared-database record types: their main field (the first field where there is none).
  struct S2 {
    int n;
    const char* name;
    int rt;
    unsigned fld;
  };
  // The numbers 20 to 29 are repeated in the byRt table below, and the two must agree.
  const S2 shared[] = {
      {20, "FIOK_F", RT_FIOK, 39},       {21, "ADAT45_F", RT_ADAT45, 47},
      {22, "ADAT156_F", RT_ADAT156, 60}, {23, "LIBBLK_F", RT_LIBBLK, 48},
      {24, "BLK203_F", RT_BLK203, 57},   {25, "ADAT203_F", RT_ADAT203, 54},
      {26, "DOCVIEW_F", RT_DOCVIEW, 48}, {27, "LISTA_F", RT_LISTA, 48},
      {28, "FGLOB_F", RT_FGLOB, 16},     {29, "FELUGYELO_F", RT_FELUGYELO, 16},
  };
  for (const S2& s : shared) b.Form(s.n, s.name, s.rt, W).Field(s.fld).Len(W).Flag(FF_LEGFELJEBB);

  // Form lists: every record type with its form; no tags (main fields); the full forms.
  FormListBuilder& alap = b.FormList(FL_ALAP, "ALAP");
  // Links record type to form, for use through FL_ALAP. SYS and LIBDATAMAP have no row, and
  // neither have forms 17 to 19, which are chosen in other ways. A new record type with a form of
  // its own needs a row here.
  const int byRt[][2] = {
      {RT_KONYVTAR, 0}, {RT_GLOBDATA, 1},   {RT_DEFINICIO, 2},   {RT_RTETEL, 3},   {RT_MSZAB, 4},
      {RT_KSZAB, 5},    {RT_KERKERD, 6},    {RT_HALMAZ, 7},      {RT_DOLGOZO, 8},  {RT_TERJ, 9},
      {RT_IMPR, 10},    {RT_SZEREP, 11},    {RT_DOKUMENTUM, 12}, {RT_PELDANY, 13}, {RT_SZEMELY, 14},
      {RT_MURESZ, 15},  {RT_CIMRESZ, 16},   {RT_FIOK, 20},       {RT_ADAT45, 21},  {RT_ADAT156, 22},
      {RT_LIBBLK, 23},  {RT_BLK203, 24},    {RT_ADAT203, 25},    {RT_DOCVIEW, 26}, {RT_LISTA, 27},
      {RT_FGLOB, 28},   {RT_FELUGYELO, 29},
  };
  for (const auto& t : byRt) alap.Tag(t[0], t[1]);
  b.FormList(FL_URES, "URES");
  // Covers two record types only, with the longer forms 17 and 19 in place of the 12 and 13 they
  // have in ALAP.
  b.FormList(FL_TELJES, "TELJES").Tag(RT_DOKUMENTUM, 17).Tag(RT_PELDANY, 19);
}

}  // namespace

// Makes a new description at each call and hands its ownership to the caller, so a test may alter
// its own without touching another's. The steps share nothing but the builder and the numbers of
// mintanum.h, through which they refer to objects that other steps declare.
std::unique_ptr<TDbaseInfo> MakeSampleDescription() {
  DbBuilder b;
  Header(b);
  DataSetsAndFiles(b);
  RecordTypes(b);
  Indexes(b);
  KeyCutting(b);
  Lists(b);
  References(b);
  Forms(b);
  // The builder ends with this function, so what is returned must stand on its own.
  return b.Build();
}
