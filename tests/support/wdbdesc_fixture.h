// A small description that uses every table kind of the module format, for the loader's tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dbdesc.h"
#include "desc_compare.h"
#include "scratch.h"
#include "desc_image.h"
#include "wdbdesc.h"

// Fills the tables by hand. An Off is the number of a table's first entry, so place i in its
// vectors stands for number Off + i, and the Num beside it must equal their length: DfNum 3 with
// DfOff 48 gives data files 48, 49 and 50. The descriptions further down use these numbers, so a
// changed offset has to be followed there too.
inline std::unique_ptr<TDbaseInfo> MakeMiniDesc() {
  auto h = std::make_unique<TDbaseInfo>();
  TDbaseInfo& d = *h;
  std::snprintf(d.ConfigId, sizeof d.ConfigId, "%s", "MINI");
  d.DbVer = 200;
  d.DsNum = 2, d.DsOff = 5;
  d.DfNum = 3, d.DfOff = 48;
  d.IsNum = 1, d.IsOff = 1;
  d.IfNum = 3, d.IfOff = 30;
  d.RtNum = 2, d.RtOff = 47;
  d.CodNum = 2, d.CodOff = 1;
  d.AttrNum = 1, d.AttrOff = 1;
  d.IndNum = 2, d.IndOff = 0;
  d.HstNum = 2, d.HstOff = 0;
  d.TblNum = 1, d.TblOff = 8;
  d.WordsNum = 1, d.WordOff = 0;
  d.DrefDfsNum = 2, d.DrefDfsOff = 0;
  d.SortWords = 0, d.SortTbl = 8, d.FindTbl = 8;
  d.ThName = d.Str("talalat");
  d.DsNames = {d.Str("adat5"), d.Str("adat6")};
  d.DfNames = {d.Str("DOK"), d.Str("PLD"), d.Str("SZ")};
  d.DfLNames = {d.Str("Könyvek és dokumentumok"), d.Str("Példányok"), d.Str("Személyek - ŐŰ")};
  d.IsNames = {d.Str("index1")};
  // The third index has an empty short name beside a filled long one, so the tables hold an empty
  // text too.
  d.IfNames = {d.Str("CIM"), d.Str("NEV"), d.Str("")};
  d.IfLNames = {d.Str("Cím"), d.Str("Név"), d.Str("Üres")};
  d.RtNames = {d.Str("SYS"), d.Str("DOKUMENTUM")};
  d.CodNames = {d.Str("NYELV"), d.Str("TIPUS")};
  d.AttrNames = {d.Str("JELLEG")};
  d.IndNames = {d.Str("TELJES"), d.Str("SZO")};
  d.HstNames = {d.Str("h0"), d.Str("h1")};
  d.TblNames = {d.Str("magyar")};
  d.WordsNames = {d.Str("nevelok")};
  // CodOff is 1, so NYELV is code table 1 with three texts, and TIPUS, table 2, has none.
  d.CodStrs = {{d.Str("magyar"), d.Str("angol"), d.Str("német")}, {}};
  d.AttrStrs = {{d.Str("illusztrált"), d.Str("térképes")}};
  KC_T full;
  full.cut_type = CUT_FULL;
  full.sep = d.Str(" ");
  full.keylen = 100;
  KC_T word;
  word.cut_type = CUT_WORD;
  word.mark_mode = NO_MARK;
  word.Subst = '#';
  word.begin_chs = d.Str("(");
  word.end_chs = d.Str(")");
  word.kill_chs = d.Str(".,;");
  word.exl_words = 0;
  word.words = 255;
  word.keylen = 60;
  d.IndexModes = {d.Own(full), d.Own(word)};
  d.DfDsCrf = {5, 5, 255};
  d.DfTypes = {48, 48, 48};
  TRecTypeDesc sys;
  sys.Mains[0] = 0xFF, sys.Mains[1] = 0xFF, sys.Mains[2] = 0xFF;
  sys.FldOff = 3, sys.FldNum = 3;
  sys.FTypes = {REP_CSTR_FLD, BYTE_FLD, REP_CSTR_FLD};
  TRecTypeDesc dok;
  dok.Mains[0] = 16, dok.Mains[1] = 17, dok.Mains[2] = 0xFF;
  dok.FldOff = 16, dok.FldNum = 4;
  // The low bits of these two types carry a table number: CODED_FLD | 1 means code table 1
  // (NYELV), ATTR_FLD | 1 attribute table 1 (JELLEG).
  dok.FTypes = {CSTR_FLD, REP_DREF_FLD, uint16_t(CODED_FLD | 1), uint16_t(ATTR_FLD | 1)};
  d.RecTypeDescs = {d.Own(sys), d.Own(dok)};
  d.FldNames = {d.Own(std::vector<const char*>{d.Str("MEGJ1"), d.Str("ELL"), d.Str("KULSO")}),
                d.Own(std::vector<const char*>{d.Str("CIM"), d.Str("SZERZO"), d.Str("NYELV"),
                                               d.Str("JELLEG")})};
  d.FldHsts = {d.Own(std::vector<uint8_t>{0, 1, 0}), d.Own(std::vector<uint8_t>{1, 1, 0, 1})};
  TRecIdxDesc idx;
  idx.DescNum = 2;
  // 30 and 31 count from IfOff; 16 and 17 are dok's fields CIM and SZERZO. The last values are 1
  // and -2, so a lost sign shows.
  idx.Desc = {TFieldIdxDesc{255, 30, 16, 1}, TFieldIdxDesc{48, 31, 17, -2}};
  // The place is the record type less RtOff: type 47 has no index description, type 48 has this
  // one.
  d.RecIdxDescs = {nullptr, d.Own(idx)};
  TRecBackDesc back;
  back.BackRefNum = 1;
  back.Desc = {TBackRefDesc{255, 17, 50, 20}};
  d.RecBackDescs = {nullptr, d.Own(back)};
  d.IfDescs = {TNdxDesc{1, CSTR_FLD, 0, 8, NDX_posting, -1}, TNdxDesc{1, DREF_FLD, 0, 8, NDX_egyedi, 0},
               TNdxDesc{1, CSTR_FLD, 1, 8, NDX_kapcsolodo | NDX_nodel, 7}};
  TConvTable ct;
  // No two entries are equal and none equals its own index (0 gives 1, 511 gives 1534), so a
  // shifted entry shows in a comparison.
  for (unsigned i = 0; i < 512; ++i) ct.w[i] = uint16_t(i * 3 + 1);
  d.ConvTables = {d.Own(ct)};
  TWordInfo w;
  w.num = 3;
  w.words = {d.Str("a"), d.Str("az"), d.Str("egy")};
  d.WordLists = {d.Own(w)};
  d.DrefDf = {TDrefDf{48, 255, 17, 50}, TDrefDf{48, 49, 17, 49}};
  TInvRefList inv;
  inv.Num = 2;
  inv.If = {31, 32};
  d.InvRefs = {d.Own(inv), nullptr, d.Own(TInvRefList{1, {30}})};
  d.FormaNum = 2, d.FormaListNum = 1;
  d.FormaNames = {d.Str("ROVID"), d.Str("HOSSZU")};
  d.FormaListNames = {d.Str("LISTA")};
  TSzelet c;
  c.DescType = DT_CONST;
  c.pConst = d.Str(": ");
  TSzelet f1;
  f1.DescType = DT_FIELD_DESC;
  f1.FD.iField = 16, f1.FD.Len = 80, f1.FD.Flag = FF_URES_ELMARAD | FF_NREP;
  f1.FD.pElotte = d.Str("["), f1.FD.pUtana = d.Str("]"), f1.FD.nRep = 3, f1.FD.pKozotte = d.Str("; ");
  f1.FD.iFormaLista = 0;
  TSzelet f2;
  f2.DescType = DT_ALL_DREF;
  f2.FD.iField = 17, f2.FD.pHelyette = d.Str("-"), f2.FD.pPicture = d.Str("####.##");
  TSzelet f3;
  f3.DescType = DT_FIELD_DESC;
  f3.FD.iField = 17, f3.FD.iFormaLista = 0;
  TSzelet all;
  all.DescType = DT_SAME_REC;
  all.FormaLista = 1;
  TForma r;
  // nSzelet has to match the length of Szeletek: 3 here, 2 in the next one.
  r.RecType = 48, r.MaxStringLen = 200, r.nNotEmptySzelet = 1, r.nSzelet = 3;
  r.Szeletek = {d.Own(f1), d.Own(c), d.Own(f2)};
  TForma hs;
  hs.RecType = 48, hs.MaxStringLen = 500, hs.nNotEmptySzelet = 2, hs.nSzelet = 2;
  hs.Szeletek = {d.Own(f3), d.Own(all)};
  d.pFormak = {d.Own(r), d.Own(hs)};
  TFormaLista fl;
  fl.nTag = 2;
  fl.Tags = {TFormaListaTag{48, 0}, TFormaListaTag{47, 1}};
  d.pFormaListak = {d.Own(fl)};
  d.AllMainsCheck = ALL_MAINS_CHECK;
  d.AllMainsRts = {48, 0};
  d.SpecNdxCheck = SPEC_NDX_CHECK;
  // 48 with the 0x400 bit set is 1072, which fits the signed 16-bit entry.
  d.SpecNdxRts = {int16_t(48 | 0x400), 0};
  return h;
}

// Two descriptions hold the same content when they serialize to the same module bytes.
inline void ExpectSameImage(const TDbaseInfo& a, const TDbaseInfo& b) {
  // These are EXPECTs, so a difference found here, reported as text, does not keep the bytes and
  // slots from being compared as well.
  EXPECT_EQ(CompareDescriptions(a, b), "");
  TDescImage x = BuildDescImage(a), y = BuildDescImage(b);
  EXPECT_EQ(x.bytes, y.bytes);
  EXPECT_EQ(x.slots, y.slots);
}

