// The numbers of the sample library-catalogue description "MINTA" (dbdef/varkona2) that the
// system's code relies on: data sets, data files, record types, index sets and files, index
// modes, tables, lists and the fields the code reads and writes. The description is built with
// these names (sample_desc.cpp), and its test checks every field below against the field names the
// description declares. Header-only and free of dependencies, so that every layer may use it.
#pragma once

namespace minta {
enum : int {
  // Data sets.
  DS_SYS = 5,
  DS_KAT = 6,
  // Data files.
  DF_GLOBDATA_FIOK = 21,
  DF_FIOK = 22,
  DF_RENDEZES = 30,
  DF_KERKERD = 31,
  DF_AZONDEF = 32,
  DF_GLOBDATA = 34,
  DF_KONYVTAR = 40,
  DF_HALMAZOK = 42,
  DF_DOLG = 44,
  DF_ADAT45 = 45,
  DF_DOK = 48,
  DF_KOTET = 49,
  DF_SZEMELY = 53,
  DF_IDOSZAM = 61,
  DF_PELDANY = 63,
  DF_ADAT156 = 156,
  DF_KISTERSEG = 200,
  DF_TELEPULES = 201,
  DF_ADAT203 = 203,
  DF_FELUGYELO = 46,
  // Sub-record data files.
  DF_S_LIBBLK = 23,
  DF_S_BLK203 = 24,
  DF_S_DOCVIEW = 25,
  DF_S_LISTA = 26,
  DF_S_RTETEL = 35,
  DF_S_MSZAB = 36,
  DF_S_KSZAB = 37,
  DF_S_TERJ = 56,
  DF_S_CIMRESZ = 70,
  DF_S_MURESZ = 71,
  DF_S_SZEREP = 72,
  DF_S_IMPR = 78,
  // Record types.
  RT_FIOK = 26,
  RT_KONYVTAR = 33,
  RT_GLOBDATA = 34,
  RT_DEFINICIO = 35,
  RT_RTETEL = 36,
  RT_MSZAB = 37,
  RT_KSZAB = 38,
  RT_KERKERD = 39,
  RT_HALMAZ = 40,
  RT_DOLGOZO = 41,
  RT_TERJ = 42,
  RT_IMPR = 43,
  RT_SZEREP = 44,
  RT_ADAT45 = 45,
  RT_FGLOB = 46,
  RT_SYS = 47,
  RT_ADAT203 = 48,
  RT_LISTA = 50,
  RT_DOKUMENTUM = 53,
  RT_PELDANY = 54,
  RT_SZEMELY = 63,
  RT_MURESZ = 82,
  RT_CIMRESZ = 93,
  RT_ADAT156 = 96,
  RT_LIBDATAMAP = 118,
  RT_LIBBLK = 202,
  RT_BLK203 = 211,
  RT_DOCVIEW = 228,
  RT_FELUGYELO = 49,
  // Index sets and index files.
  IS_KAT = 0,
  IS_SYS = 1,
  IF_RENDNEV = 18,
  IF_BELEPETT = 19,
  IF_HALMAZTUL = 31,
  IF_BEVITEL = 33,
  IF_FELHASZN = 34,
  IF_MEGJEGYZES = 35,
  IF_VONALKOD = 36,
  IF_PLDDOK = 37,
  IF_SZEMNEV = 38,
  IF_KERKERDNEV = 41,
  IF_KULSOAZON = 45,
  IF_PLDALLAPOT = 46,
  IF_SYSTEM = 47,
  IF_CIM = 48,
  IF_EV = 49,
  IF_SZAVAK = 50,
  IF_KIADO = 51,
  IF_EVSZAM = 52,
  IF_SZERZO = 57,
  IF_ISBN = 62,
  // Index modes.
  IND_TELJES = 0,
  IND_SZO = 1,
  IND_EVKOZ = 2,
  IND_TELJES_NEV = 3,
  IND_JELOLT = 4,
  IND_ISBN = 5,
  IND_EVSZO = 6,
  // Collation tables and word lists.
  TBL_JELES = 7,
  TBL_KERES = 8,
  TBL_PONTOS = 9,
  WL_STOP = 1,
  WL_KIZAR = 2,
  WL_NEVELO = 3,
  // Code and attribute lists.
  COD_KOTES = 1,
  COD_DOKTIPUS = 2,
  COD_GYUJTEMENY = 3,
  COD_ALLAPOT = 4,
  ATTR_JOGOK = 1,
  // Form lists.
  FL_ALAP = 0,
  FL_URES = 1,
  FL_TELJES = 2,
};

// Fields, by record type: X(record type, prefix, field name, number) makes the enumerator
// prefix_NAME; NAME is the field's name in the description.
#define MINTA_FIELDS(X)                    \
  X(RT_DOKUMENTUM, DOK, CIM, 48)           \
  X(RT_DOKUMENTUM, DOK, ALCIM, 49)         \
  X(RT_DOKUMENTUM, DOK, MUVEK, 52)         \
  X(RT_DOKUMENTUM, DOK, FELELOS, 53)       \
  X(RT_DOKUMENTUM, DOK, TERJEDELEM, 60)    \
  X(RT_DOKUMENTUM, DOK, KOTES, 66)         \
  X(RT_DOKUMENTUM, DOK, KOTETJEL, 88)      \
  X(RT_DOKUMENTUM, DOK, FODOK, 89)         \
  X(RT_DOKUMENTUM, DOK, TERJEDELEM2, 91)   \
  X(RT_DOKUMENTUM, DOK, TIPUSKIEG, 112)    \
  X(RT_DOKUMENTUM, DOK, DISSZTIPUS, 121)   \
  X(RT_DOKUMENTUM, DOK, DISSZEV, 124)      \
  X(RT_DOKUMENTUM, DOK, CIMELOTAG, 134)    \
  X(RT_DOKUMENTUM, DOK, CIMRESZEK, 143)    \
  X(RT_DOKUMENTUM, DOK, DISSZDATUM, 161)   \
  X(RT_DOKUMENTUM, DOK, DISSZFOKOZAT, 163) \
  X(RT_MURESZ, MURESZ, CIM, 48)            \
  X(RT_MURESZ, MURESZ, FELELOS, 50)        \
  X(RT_MURESZ, MURESZ, RESZCIMEK, 51)      \
  X(RT_CIMRESZ, CIMRESZ, CIM, 48)          \
  X(RT_CIMRESZ, CIMRESZ, ALCIM, 49)        \
  X(RT_CIMRESZ, CIMRESZ, FELELOS, 50)      \
  X(RT_SZEMELY, SZEMELY, CIM, 53)          \
  X(RT_PELDANY, PELDANY, TULAJDONOS, 92)   \
  X(RT_PELDANY, PELDANY, KONYVTAR2, 103)   \
  X(RT_DOLGOZO, DOLGOZO, NEV, 16)          \
  X(RT_DOLGOZO, DOLGOZO, AZON, 26)         \
  X(RT_DOLGOZO, DOLGOZO, JELSZO, 27)       \
  X(RT_DOLGOZO, DOLGOZO, BELEPONEV, 46)    \
  X(RT_DOLGOZO, DOLGOZO, JOGOK, 47)        \
  X(RT_DOLGOZO, DOLGOZO, KONYVTAR, 79)     \
  X(RT_FIOK, FIOK, KONYVTAR, 39)           \
  X(RT_FGLOB, FGLOB, GLOBDATA, 33)

#define MINTA_FIELD_ENUMERATOR(rt, prefix, name, no) prefix##_##name = no,
enum : unsigned { MINTA_FIELDS(MINTA_FIELD_ENUMERATOR) };
#undef MINTA_FIELD_ENUMERATOR
}  // namespace minta
