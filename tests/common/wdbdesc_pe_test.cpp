// Compiled (PE32) description modules: round trip through the writer, and the loader's answer to
// each kind of damaged module.
#include <cstring>
#include <functional>

#include "pe32writer.h"
#include "wdbdesc_fixture.h"

namespace {

class PeLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    desc = MakeMiniDesc();
    mod = WritePe32Module(*desc);
  }
  void TearDown() override { FreeDBDESCQVM(); }
  // Writes the module and loads it with LoadDbdescPE32. The same bytes loaded from memory, as a
  // client loads the module the server sent (LoadDbdescPE32Bytes), must give the same answer and
  // the same description.
  DBDESC_LOAD_RESULT Load(const TPe32Module& m) {
    DBDESC_INFO held;
    DBDESC_LOAD_RESULT fromBytes =
        LoadDbdescPE32Bytes("dbdescx", m.file.data(), m.file.size(), &held);
    std::string p = dir / "dbdescx.wqm";
    EXPECT_TRUE(WriteFileBytes(p, m.file));
    DBDESC_LOAD_RESULT r = LoadDbdescPE32(p.c_str(), &DbdescInfo);
    EXPECT_EQ(fromBytes, r) << "loaded from memory";
    if (r == Success && fromBytes == Success) {
      ExpectSameImage(*DbdescInfo.pdbi, *held.pdbi);
      EXPECT_EQ(held.length, DbdescInfo.length);
    } else {
      EXPECT_EQ(held.pdbi, nullptr);
      EXPECT_EQ(held.hmodule, nullptr);
    }
    FreeDbdescInfo(&held);
    return r;
  }

  TScratchDir dir{"vkdesc"};
  std::unique_ptr<TDbaseInfo> desc;
  TPe32Module mod;
};

TEST_F(PeLoad, RoundTripGivesTheSameDescription) {
  ASSERT_EQ(Load(mod), Success);
  ASSERT_NE(DbdescInfo.pdbi, nullptr);
  const TDbaseInfo& d = *DbdescInfo.pdbi;
  ExpectSameImage(*desc, d);
  // A few members read directly, so that a fault shared by writer and serializer shows too.
  EXPECT_STREQ(d.ConfigId, "MINI");
  EXPECT_EQ(d.IfNum, 3);
  EXPECT_STREQ(d.DfLNames[0], "Könyvek és dokumentumok");
  ASSERT_EQ(d.CodStrs.size(), 2u);
  EXPECT_EQ(d.CodStrs[0].size(), 3u);
  EXPECT_TRUE(d.CodStrs[1].empty());
  EXPECT_STREQ(d.FldNames[1]->at(3), "JELLEG");
  EXPECT_EQ(d.RecTypeDescs[1]->FTypes[2], CODED_FLD | 1);
  ASSERT_EQ(d.InvRefs.size(), 3u);
  EXPECT_EQ(d.InvRefs[1], nullptr);
  EXPECT_EQ(d.InvRefs[0]->If, (std::vector<TDB_if>{31, 32}));
  EXPECT_STREQ(d.pFormak[0]->Szeletek[2]->FD.pPicture, "####.##");
  EXPECT_EQ(d.pFormak[0]->Szeletek[0]->FD.pPicture, nullptr);
  EXPECT_EQ(d.ConvTables[0]->w[511], 511 * 3 + 1);
  EXPECT_EQ(d.SpecNdxRts, (std::vector<int16_t>{48 | 0x400, 0}));
  EXPECT_EQ(DbdescInfo.length, mod.relocRva + mod.sections.back().rawSize + 8192);
}

TEST_F(PeLoad, ImageBaseDoesNotMatter) {
  TPe32Options o;
  o.imageBase = 0x00400000;
  ASSERT_EQ(Load(WritePe32Module(*desc, o)), Success);
  ExpectSameImage(*desc, *DbdescInfo.pdbi);
}

TEST_F(PeLoad, VersionBelow200IsRaised) {
  TDescImageOptions io;
  io.dbVer = 150;
  ASSERT_EQ(Load(WritePe32Image(BuildDescImage(*desc, io))), Success);
  EXPECT_EQ(DbdescInfo.pdbi->DbVer, 200);
  io.dbVer = 201;
  ASSERT_EQ(Load(WritePe32Image(BuildDescImage(*desc, io))), Success);
  EXPECT_EQ(DbdescInfo.pdbi->DbVer, 201);
}

TEST_F(PeLoad, OlderRecordWithoutMarksHasNoLists) {
  desc->AllMainsCheck = 0x1F32E437;  // one off: the list does not count and is not even read
  desc->SpecNdxCheck = 0;
  TPe32Module m = WritePe32Module(*desc);
  m.Put32(m.recordRva + dbrec::AllMainsRts, 0xDEADBEEF);
  ASSERT_EQ(Load(m), Success);
  EXPECT_EQ(Dbase_AllMainsRts(DbdescInfo.pdbi), nullptr);
  EXPECT_EQ(Dbase_SpecNdxRts(DbdescInfo.pdbi), nullptr);
  EXPECT_TRUE(DbdescInfo.pdbi->AllMainsRts.empty());
}

TEST_F(PeLoad, FileErrors) {
  EXPECT_EQ(LoadDbdescPE32((dir / "nincs.wqm").c_str(), &DbdescInfo), FileNotFound);
  std::vector<uint8_t> shortFile(mod.file.begin(), mod.file.begin() + 4095);
  ASSERT_TRUE(WriteFileBytes(dir / "short.wqm", shortFile));
  EXPECT_EQ(LoadDbdescPE32((dir / "short.wqm").c_str(), &DbdescInfo), ReadError);
  EXPECT_EQ(DbdescInfo.pdbi, nullptr);
  EXPECT_EQ(DbdescInfo.hmodule, nullptr);
  // The same cuts in memory: a header cut short, one byte, nothing.
  for (size_t len : {size_t(4095), size_t(1), size_t(0)}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(LoadDbdescPE32Bytes("dbdescx", mod.file.data(), len, &DbdescInfo),
              len < 2 ? NotPeModule : ReadError);
    EXPECT_EQ(DbdescInfo.pdbi, nullptr);
  }
  // A section whose raw data ends behind the end of the file.
  TPe32Module cut = mod;
  cut.file.resize(cut.sections.back().rawPtr + 16);
  EXPECT_EQ(Load(cut), ReadError);
}

struct Damage {
  const char* what;
  DBDESC_LOAD_RESULT expect;
  std::function<void(TPe32Module&, uint32_t nt, uint32_t secTab)> apply;
};

TEST_F(PeLoad, DamagedModulesGiveTheirStatus) {
  auto put32 = [](TPe32Module& m, uint32_t off, uint32_t v) { std::memcpy(&m.file[off], &v, 4); };
  auto put16 = [](TPe32Module& m, uint32_t off, uint16_t v) { std::memcpy(&m.file[off], &v, 2); };
  const Damage cases[] = {
      {"no MZ", NotPeModule, [&](TPe32Module& m, uint32_t, uint32_t) { put16(m, 0, 0x4D5A); }},
      {"e_lfanew outside the header buffer", NotPeModule,
       [&](TPe32Module& m, uint32_t, uint32_t) { put32(m, 0x3C, 4090); }},
      {"e_lfanew huge", NotPeModule,
       [&](TPe32Module& m, uint32_t, uint32_t) { put32(m, 0x3C, 0xFFFFFFF0u); }},
      {"no PE signature", NotPeModule,
       [&](TPe32Module& m, uint32_t nt, uint32_t) { put32(m, nt, 0x00014550); }},
      {"section table past 4096 bytes", NotPeModule,
       [&](TPe32Module& m, uint32_t nt, uint32_t) { put16(m, nt + 6, 100); }},
      {"optional header size pushes the table out", NotPeModule,
       [&](TPe32Module& m, uint32_t nt, uint32_t) { put16(m, nt + 20, 0xFFFF); }},
      {"section far beyond any sane image", MemoryError,
       [&](TPe32Module& m, uint32_t, uint32_t st) { put32(m, st + 40 + 12, 0x7FFFF000); }},
      {"section raw data outside the file", ReadError,
       [&](TPe32Module& m, uint32_t, uint32_t st) { put32(m, st + 20, 0xFFFFFF00u); }},
      {"relocation of type 10", RelocationError,
       [&](TPe32Module& m, uint32_t, uint32_t) {
         uint16_t e = uint16_t(m.Get32(m.relocRva + 8) & 0xFFFF);
         m.Put16(m.relocRva + 8, uint16_t(0xA000 | (e & 0xFFF)));
       }},
      {"relocation block shorter than its header", RelocationError,
       [&](TPe32Module& m, uint32_t, uint32_t) { m.Put32(m.relocRva + 4, 4); }},
      {"relocation block longer than the image", RelocationError,
       [&](TPe32Module& m, uint32_t, uint32_t) { m.Put32(m.relocRva + 4, 0x7FFFFFF0); }},
      {"relocation target outside the image", RelocationError,
       [&](TPe32Module& m, uint32_t, uint32_t) { m.Put32(m.relocRva, 0x7FFFF000); }},
      {"relocation directory outside the image", RelocationError,
       [&](TPe32Module& m, uint32_t nt, uint32_t) { put32(m, nt + 160, 0xFFFFFFF0u); }},
      {"first export name differs", ExportDirectoryError,
       [&](TPe32Module& m, uint32_t, uint32_t) { m.Put16(m.nameRva, 0x6164); /* "da" */ }},
      {"export name with more characters", ExportDirectoryError,
       [&](TPe32Module& m, uint32_t, uint32_t) { m.Put16(m.nameRva + 18, 0x5858); }},
      {"export directory outside the image", ExportDirectoryError,
       [&](TPe32Module& m, uint32_t nt, uint32_t) { put32(m, nt + 120, 0x7FFFFFF0); }},
      {"name pointer outside the image", ExportDirectoryError,
       [&](TPe32Module& m, uint32_t, uint32_t) { m.Put32(m.exportRva + 44, 0xFFFFFFF0u); }},
      {"function entry outside the image", ExportDirectoryError,
       [&](TPe32Module& m, uint32_t, uint32_t) { m.Put32(m.exportRva + 40, 0x7FFFFFF0); }},
      {"exported variable points outside", ExportDirectoryError,
       [&](TPe32Module& m, uint32_t, uint32_t) { m.Put32(m.varRva, 0x12345678); }},
      {"name table pointer outside the image", RelocationError,
       [&](TPe32Module& m, uint32_t, uint32_t) {
         m.Put32(m.recordRva + dbrec::RtNames, m.imageBase + 0x00FFFFF0);
       }},
      {"text pointer below the image base", RelocationError,
       [&](TPe32Module& m, uint32_t, uint32_t) {
         uint32_t names = m.Get32(m.recordRva + dbrec::DfNames) - m.imageBase;
         m.Put32(names + 4, m.imageBase - 0x100);
       }},
      {"pointer that was never relocated", RelocationError,
       [&](TPe32Module& m, uint32_t, uint32_t) {
         // Drops every relocation but the exported variable's: the record's table pointers stay
         // raw addresses.
         for (uint32_t e = m.relocRva + 10; e < m.relocRva + m.relocSize; e += 2) m.Put16(e, 0);
       }},
      {"record-type descriptor longer than its section", RelocationError,
       [&](TPe32Module& m, uint32_t, uint32_t) {
         uint32_t t = m.Get32(m.recordRva + dbrec::RecTypeDescs) - m.imageBase;
         uint32_t rtd = m.Get32(t + 4) - m.imageBase;
         m.Put16(rtd + 4, 0xFFFF);
       }},
  };
  uint32_t nt = mod.ntHeaders, secTab = nt + 24 + 0xE0;
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    TPe32Module m = mod;
    c.apply(m, nt, secTab);
    EXPECT_EQ(Load(m), c.expect);
    EXPECT_EQ(DbdescInfo.pdbi, nullptr);
    EXPECT_EQ(DbdescInfo.hmodule, nullptr);
  }
}

TEST_F(PeLoad, DuplicatedRelocationFailsInsteadOfPointingAnywhere) {
  // The same slot relocated twice no longer names a byte of the image.
  TPe32Module m = mod;
  uint16_t e0 = uint16_t(m.Get32(m.relocRva + 8));
  m.Put16(m.relocRva + 10, e0);  // second entry = first entry (the exported variable)
  EXPECT_EQ(Load(m), ExportDirectoryError);
}

TEST_F(PeLoad, SharedAndOverlappingObjectsCannotMultiplyTheDescription) {
  // A small module whose pointers all name one large object (or suffixes of one long text)
  // would expand into a native description many times its own size. Such a module is refused.
  struct Case {
    const char* what;
    std::function<void(TDbaseInfo&)> build;  // the module before its pointers are redirected
    uint32_t member;                          // the pointer table whose slots 1.. are redirected
    uint32_t step;                            // slot i gets slot 0's target + i * step
    unsigned slots;
  };
  const Case cases[] = {
      {"names that are suffixes of one long text",
       [](TDbaseInfo& d) {
         d.HstNum = 255;
         d.HstNames = {d.Str(std::string(100000, 'x'))};
         for (int i = 1; i < 255; ++i) d.HstNames.push_back(d.Str("h" + std::to_string(i)));
       },
       dbrec::HstNames, 1, 255},
      {"form lists that are one large list",
       [](TDbaseInfo& d) {
         d.FormaListNum = 64;
         d.FormaListNames.clear();
         TFormaLista big;
         big.nTag = 30000;
         big.Tags.assign(30000, TFormaListaTag{48, 0});
         d.pFormaListak = {d.Own(big)};
         for (int i = 1; i < 64; ++i) d.pFormaListak.push_back(d.Own(TFormaLista{1, {{47, 1}}}));
       },
       dbrec::pFormaListak, 0, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = MakeMiniDesc();
    c.build(*d);
    TPe32Module m = WritePe32Module(*d);
    ASSERT_EQ(Load(m), Success);  // as written, every object is its own
    FreeDbdescInfo(&DbdescInfo);
    uint32_t table = m.Get32(m.recordRva + c.member) - m.imageBase;
    uint32_t first = m.Get32(table);
    for (unsigned i = 1; i < c.slots; ++i) m.Put32(table + 4 * i, first + i * c.step);
    EXPECT_EQ(Load(m), RelocationError);
    EXPECT_EQ(DbdescInfo.pdbi, nullptr);
  }
}

}  // namespace
