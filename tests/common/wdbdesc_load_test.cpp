// Loading by name (compiled module, legacy fallbacks, legacy parts), legacy module checks,
// diagnostics and the CWI texts of legacy descriptions.
#include <cstring>
#include <functional>

#include "legacywriter.h"
#include "qvcodepage.h"
#include "qvpath.h"
#include "pe32writer.h"
#include "wdbdesc_fixture.h"

namespace {

// Both descriptions serialized as legacy records (their identification and version are those of
// every legacy module) must give the same bytes.
void ExpectSameAsLegacy(const TDbaseInfo& want, const TDbaseInfo& got) {
  TDescImageOptions o;
  o.configId = "QvDbDesc";
  o.dbVer = 134;
  TDescImage x = BuildDescImage(want, o), y = BuildDescImage(got, o);
  EXPECT_EQ(x.bytes, y.bytes);
  EXPECT_EQ(x.slots, y.slots);
  // The images above are built with the same identification and version for both sides, so the
  // loaded description's own values need a separate check.
  EXPECT_STREQ(got.ConfigId, "QvDbDesc");
  EXPECT_EQ(got.DbVer, 134);
}

// Gives each test a scratch directory with separate folders for compiled and legacy modules, and
// points the global search paths at them. Loaded descriptions live in the globals DbdescInfo and
// LegacyDbdescInfo, so they outlast a test unless TearDown frees them.
class ModuleLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    desc = MakeMiniDesc();
    std::snprintf(wqmDir, sizeof wqmDir, "%s", (dir / "wqm").c_str());
    std::snprintf(qvmDir, sizeof qvmDir, "%s", (dir / "qvm").c_str());
    mkdir(wqmDir, 0700);
    mkdir(qvmDir, 0700);
    // The old pointers are kept because the globals are about to point into this fixture's own
    // buffers.
    savedWqm = WqmFPath, savedQvm = QvmFPath;
    WqmFPath = wqmDir, QvmFPath = qvmDir;
    // A value inherited from the caller's environment would print diagnostics where a test expects
    // none.
    unsetenv("VARKONA_DEBUG");
  }
  void TearDown() override {
    FreeDBDESCQVM();
    // wqmDir and qvmDir end with the fixture, so the globals must not go on pointing at them.
    WqmFPath = savedWqm, QvmFPath = savedQvm;
    unsetenv("VARKONA_DEBUG");
    DebugEnv = false;
  }
  std::string Wqm(const std::string& n) { return std::string(wqmDir) + "/" + n; }
  std::string Qvm(const std::string& n) { return std::string(qvmDir) + "/" + n; }
  // Part order is r, f, a, and LegacyDbdescInfo uses the same order: slot 0 is part r and receives
  // the merge, slot 2 is part a.
  void WriteParts() {
    auto parts = WriteLegacyParts(*desc);
    ASSERT_TRUE(WriteFileBytes(Qvm("dbdescr.qvm"), parts[0].file));
    ASSERT_TRUE(WriteFileBytes(Qvm("dbdescf.qvm"), parts[1].file));
    ASSERT_TRUE(WriteFileBytes(Qvm("dbdesca.qvm"), parts[2].file));
  }
  // Loads one module straight into slot 0, with no name search, fallback or merge. The file name
  // matters, because the loader compares it with the module name inside the file.
  DBDESC_LOAD_RESULT LoadLegacy(const TLegacyModule& m, const std::string& name = "dbdescw.qvm") {
    std::string p = dir / name;
    EXPECT_TRUE(WriteFileBytes(p, m.file));
    return LoadDbdescMZ16(p.c_str(), &LegacyDbdescInfo[0]);
  }

  TScratchDir dir{"vkdesc"};
  char wqmDir[250], qvmDir[250];
  char *savedWqm = nullptr, *savedQvm = nullptr;
  std::unique_ptr<TDbaseInfo> desc;
};

TEST_F(ModuleLoad, RelativeNameLoadsTheCompiledModule) {
  ASSERT_TRUE(WriteFileBytes(Wqm("dbdescx.wqm"), WritePe32Module(*desc).file));
  PDbaseInfo d = LoadDBDESCQVM("dbdescx");
  ASSERT_NE(d, nullptr);
  // The returned pointer is the one DbdescInfo holds, so it is valid only until the next load or
  // free.
  EXPECT_EQ(d, DbdescInfo.pdbi);
  ExpectSameImage(*desc, *d);
  // The extension is not doubled; a path is taken as given.
  EXPECT_NE(LoadDBDESCQVM("dbdescx.wqm"), nullptr);
  EXPECT_NE(LoadDBDESCQVM(Wqm("dbdescx.wqm").c_str()), nullptr);
  EXPECT_EQ(LoadDBDESCQVM((Wqm("dbdescx")).c_str()), nullptr);  // a path gets no extension
}

TEST_F(ModuleLoad, MissingCompiledModuleFallsBackToTheLegacyParts) {
  WriteParts();
  PDbaseInfo d = LoadDBDESCQVM("dbdescx");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d, LegacyDbdescInfo[0].pdbi);
  // The failed compiled attempt leaves nothing behind; the result lives in legacy slot 0 alone.
  EXPECT_EQ(DbdescInfo.pdbi, nullptr);
  ExpectSameAsLegacy(*desc, *d);
  // The merged tables come from part f, the inverse references from part a's body.
  EXPECT_STREQ(d->RtNames[1], "DOKUMENTUM");
  EXPECT_STREQ(d->FldNames[1]->at(0), "CIM");
  // Part r brings no inverse references here, so their offsets count from the start of part a's
  // body and must be resolved there.
  EXPECT_EQ(LegacyDbdescInfo[0].InvRefBody, LegacyDbdescInfo[2].DbdescBody);
  ASSERT_EQ(d->InvRefs.size(), 3u);
  EXPECT_EQ(d->InvRefs[2]->If, std::vector<TDB_if>{30});
  // Texts converted from CWI.
  EXPECT_STREQ(d->DfLNames[2], "Személyek - ŐŰ");
  EXPECT_STREQ(d->AttrStrs[0][0], "illusztrált");
  // A path names the compiled module only: no fallback.
  EXPECT_EQ(LoadDBDESCQVM(Wqm("dbdescx").c_str()), nullptr);
}

TEST_F(ModuleLoad, PartsMergeOnlyWhatPartZeroLacks) {
  // Part r with its own record-type names: they stay; part f's data-file names fill the gap.
  TLegacyOptions r;
  r.modname = "dbdescr";
  // Part r carries every member except the data-file names, which leaves exactly one gap for part
  // f to fill.
  r.include = [](uint32_t m) { return m != dbrec::DfNames; };
  TDbaseInfo other;
  // The names X1, X2 and D1 to D3 differ from those in desc, so each text below shows which part
  // it came from.
  other.RtNum = 2, other.DfNum = 3;
  other.RtNames = {other.Str("X1"), other.Str("X2")};
  other.DfNames = {other.Str("D1"), other.Str("D2"), other.Str("D3")};
  TLegacyOptions f;
  f.modname = "dbdescf";
  TLegacyOptions a;
  a.modname = "dbdesca";
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdescr.qvm"), WriteLegacyModule(*desc, r).file));
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdescf.qvm"), WriteLegacyModule(other, f).file));
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdesca.qvm"), WriteLegacyModule(other, a).file));
  PDbaseInfo d = LoadDBDESCQVM("dbdescx");
  ASSERT_NE(d, nullptr);
  // Part f offered "X2" for this entry, but part r's own table wins.
  EXPECT_STREQ(d->RtNames[1], "DOKUMENTUM");
  EXPECT_STREQ(d->DfNames[2], "D3");
  // Part 0 has its own InvRefs: they are taken, against part 0's body.
  EXPECT_EQ(LegacyDbdescInfo[0].InvRefBody, LegacyDbdescInfo[0].DbdescBody);
  // These are the references of desc, which only part r was written from.
  EXPECT_EQ(d->InvRefs[0]->If, (std::vector<TDB_if>{31, 32}));
}

TEST_F(ModuleLoad, PartCountsBecomeTheLarger) {
  TDbaseInfo small;
  // Parts r and a have the small counts and part f the larger ones, so a merge that kept part 0's
  // counts would fail below.
  small.RtNum = 1, small.IfNum = 1, small.DfNum = 1, small.AttrNum = 0, small.IndNum = 0;
  TDbaseInfo names;
  names.RtNum = 2, names.IfNum = 300, names.DfNum = 3, names.AttrNum = 1, names.IndNum = 2;
  TLegacyOptions r, f, a;
  r.modname = "dbdescr", f.modname = "dbdescf", a.modname = "dbdesca";
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdescr.qvm"), WriteLegacyModule(small, r).file));
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdescf.qvm"), WriteLegacyModule(names, f).file));
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdesca.qvm"), WriteLegacyModule(small, a).file));
  PDbaseInfo d = LoadDBDESCQVM("dbdescx");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->RtNum, 2);
  // The larger of 1 and 300. A count cut to one byte would read 44.
  EXPECT_EQ(d->IfNum, 300);
  EXPECT_EQ(d->DfNum, 3);
  EXPECT_EQ(d->AttrNum, 1);
  EXPECT_EQ(d->IndNum, 2);
}

TEST_F(ModuleLoad, DbdescwLegacyImageInTheCompiledFile) {
  TLegacyModule m = WriteLegacyModule(*desc);
  ASSERT_TRUE(WriteFileBytes(Wqm("dbdescw.wqm"), m.file));
  PDbaseInfo d = LoadDBDESCQVM("dbdescw");
  ASSERT_NE(d, nullptr);
  // The file lies in the compiled folder but has the legacy format, so the description is held by
  // the legacy slot.
  EXPECT_EQ(d, LegacyDbdescInfo[0].pdbi);
  // Loaded as it lies: the texts stay CWI.
  EXPECT_EQ(std::string(d->DfLNames[0]), IsoToCwi(desc->DfLNames[0]));
  // Plain ASCII letters are the same bytes in CWI and ISO-8859-2, so this name reads alike without
  // conversion.
  EXPECT_EQ(std::string(d->DfNames[0]), "DOK");
  // Another name with a legacy image in it is no module.
  ASSERT_TRUE(WriteFileBytes(Wqm("dbdescv.wqm"), m.file));
  EXPECT_EQ(LoadDBDESCQVM("dbdescv"), nullptr);
}

TEST_F(ModuleLoad, DbdescwSingleLegacyFileIsConverted) {
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdescw.qvm"), WriteLegacyModule(*desc).file));
  PDbaseInfo d = LoadDBDESCQVM("dbdescw");
  ASSERT_NE(d, nullptr);
  // desc holds ISO-8859-2 texts, so the images match only if this route converted the file's CWI
  // texts, unlike the legacy image in the compiled folder.
  ExpectSameAsLegacy(*desc, *d);
}

TEST_F(ModuleLoad, LoadingAgainFreesTheFirst) {
  ASSERT_TRUE(WriteFileBytes(Wqm("dbdescx.wqm"), WritePe32Module(*desc).file));
  WriteParts();
  ASSERT_NE(LoadDBDESCQVM("dbdescx"), nullptr);
  // With the compiled file gone, the same name must take the legacy route.
  std::remove(Wqm("dbdescx.wqm").c_str());
  // Stored in the global so that the check after FreeDBDESCQVM can show that freeing clears it
  // too.
  DbaseInfo = LoadDBDESCQVM("dbdescx");  // now from the legacy parts
  ASSERT_NE(DbaseInfo, nullptr);
  // The second load released the compiled module, although it took its own data from elsewhere.
  EXPECT_EQ(DbdescInfo.pdbi, nullptr);
  EXPECT_EQ(DbdescInfo.hmodule, nullptr);
  FreeDBDESCQVM();
  EXPECT_EQ(DbaseInfo, nullptr);
  // Every slot must be empty, including those whose tables were merged into slot 0.
  for (const LEGACY_DBDESC_INFO& i : LegacyDbdescInfo) {
    EXPECT_EQ(i.pdbi, nullptr);
    EXPECT_EQ(i.arena, nullptr);
  }
}

TEST_F(ModuleLoad, OverlongNamesFail) {
  // 250 characters without the terminating null. The next call reaches the same length as a path:
  // a slash and 249 letters.
  std::string longName(250, 'a');
  EXPECT_EQ(LoadDBDESCQVM(longName.c_str()), nullptr);
  EXPECT_EQ(LoadDBDESCQVM(("/" + std::string(249, 'a')).c_str()), nullptr);
  EXPECT_EQ(LoadDBDESCQVM(nullptr), nullptr);
}

TEST_F(ModuleLoad, FailingPartIsNamedAndNothingStays) {
  WriteParts();
  TLegacyModule f = WriteLegacyParts(*desc)[1];
  // Only part f is damaged, with version 133 in place of 134, so part r has already loaded when
  // the failure comes.
  f.Put16(f.record + dbrec::DbVer, 133);
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdescf.qvm"), f.file));
  char err[250] = "";
  EXPECT_EQ(LoadQvmDbdesc(qvmDir, "dbdescx", "qvm", err), BadQvmVersion);
  EXPECT_EQ(std::string(err), Qvm("dbdescf.qvm"));
  // One bad part undoes the whole set; part r's slot is emptied as well.
  for (const LEGACY_DBDESC_INFO& i : LegacyDbdescInfo) EXPECT_EQ(i.pdbi, nullptr);
  std::remove(Qvm("dbdesca.qvm").c_str());
  // Part f is good again, so the missing part a is the next failure and err must now name it.
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdescf.qvm"), WriteLegacyParts(*desc)[1].file));
  EXPECT_EQ(LoadQvmDbdesc(qvmDir, "dbdescx", "qvm", err), FileNotFound);
  EXPECT_EQ(std::string(err), Qvm("dbdesca.qvm"));
}

TEST_F(ModuleLoad, ShortRecordAtThePartEndReadsNothingOfTheNextPart) {
  // Part r's record, in the 157 bytes of a legacy record, moved to the very end of its body: the
  // members it lacks read as 0 in the merged description too, never as the next part's bytes.
  auto parts = WriteLegacyParts(*desc);
  TLegacyModule& r = parts[0];
  std::vector<uint8_t> body(r.file.begin() + r.bodyPos, r.file.end());
  std::vector<uint16_t> relocs = r.relocs;
  // The copy of the record starts where the old body ended, so nothing of part r follows it.
  const uint32_t at = uint32_t(body.size());
  body.insert(body.end(), body.begin() + r.record, body.begin() + r.record + dbrec::MinSize);
  // An entry lies 2 bytes after the start of its pointer, hence e - 2. Each pointer in the copied
  // record needs an entry of its own, shifted by the same distance: with the record at 100 and the
  // copy at 500, entry 112 gains a twin at 512. An entry below 2 wraps to a huge unsigned value
  // and fails the upper bound.
  for (uint16_t e : r.relocs)
    if (e - 2u >= r.record && e - 2u < r.record + dbrec::MinSize)
      relocs.push_back(uint16_t(e - r.record + at));
  uint16_t linkTarget = uint16_t(at);
  // The pointer to the record lies 4 bytes before linkOff. Only its low word, the offset, changes
  // to lead to the copy.
  std::memcpy(&body[r.linkOff - 4], &linkTarget, 2);
  // The first 38 bytes of the header stay; the relocation table and then the body follow them.
  std::vector<uint8_t> file(r.file.begin(), r.file.begin() + 38);
  // The loader refuses a stored size above length + 15, so a length 15 below the stored size is
  // the smallest it accepts.
  uint16_t items = uint16_t(relocs.size()), length = uint16_t(body.size() - 15),
           stored = uint16_t(body.size());
  std::memcpy(&file[32], &items, 2);
  std::memcpy(&file[34], &length, 2);
  std::memcpy(&file[36], &stored, 2);
  // Entries are written low byte first, the order of the header words.
  for (uint16_t e : relocs) file.insert(file.end(), {uint8_t(e), uint8_t(e >> 8)});
  file.insert(file.end(), body.begin(), body.end());
  // Part f's module header (not read by the loader) holds bytes where the record would go on.
  TLegacyModule& f = parts[1];
  // A read past the end of part r that ran into this body would give 5 for FormaNum, where 0 is
  // expected below.
  f.Put16(0, 5);             // FormaNum
  f.Put32(12, 0x12345678);   // pFormak
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdescr.qvm"), file));
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdescf.qvm"), f.file));
  ASSERT_TRUE(WriteFileBytes(Qvm("dbdesca.qvm"), parts[2].file));
  char err[250] = "";
  ASSERT_EQ(LoadQvmDbdesc(qvmDir, "dbdescx", "qvm", err), Success) << err;
  const TDbaseInfo& d = *LegacyDbdescInfo[0].pdbi;
  EXPECT_EQ(d.FormaNum, 0);
  EXPECT_TRUE(d.pFormak.empty());
  EXPECT_EQ(d.AllMainsCheck, 0u);
  // The members that the short record does hold must still load through the moved pointers.
  EXPECT_STREQ(d.RtNames[1], "DOKUMENTUM");
  EXPECT_EQ(d.InvRefs[0]->If, (std::vector<TDB_if>{31, 32}));
}

// One way to damage a good module, with the status it must give. fileName is set only where the
// name itself is the damage.
struct LegacyDamage {
  const char* what;
  DBDESC_LOAD_RESULT expect;
  std::function<void(TLegacyModule&)> apply;
  const char* fileName = "dbdescw.qvm";
};

TEST_F(ModuleLoad, DamagedLegacyModulesGiveTheirStatus) {
  // Wrong names, sizes and truncation give FileNotFound, because the file does not count as the
  // module asked for. A bad record, link, relocation or pointer inside an accepted file gives
  // BadQvmVersion.
  const LegacyDamage cases[] = {
      {"modname differs in its first 6 characters", FileNotFound,
       [](TLegacyModule& m) { m.file[22 + 5] = 'X'; }},
      {"file name differs", FileNotFound, [](TLegacyModule&) {}, "dbdeszw.qvm"},
      {"truncated body", FileNotFound, [](TLegacyModule& m) { m.file.resize(m.file.size() - 10); }},
      {"truncated header", FileNotFound, [](TLegacyModule& m) { m.file.resize(30); }},
      {"stored beyond length + 15", FileNotFound,
       [](TLegacyModule& m) {
         uint16_t len;
         std::memcpy(&len, &m.file[34], 2);
         // One more than the limit of length + 15.
         m.PutHeader16(36, uint16_t(len + 16));
       }},
      {"version 133", BadQvmVersion, [](TLegacyModule& m) { m.Put16(m.record + dbrec::DbVer, 133); }},
      {"version 200", BadQvmVersion, [](TLegacyModule& m) { m.Put16(m.record + dbrec::DbVer, 200); }},
      {"another identification", BadQvmVersion, [](TLegacyModule& m) { m.Put16(m.record + 6, 0x5858); }},
      {"link_off outside the body", BadQvmVersion, [](TLegacyModule& m) { m.Put16(16, 0xFFF0); }},
      {"link_off below 4", BadQvmVersion, [](TLegacyModule& m) { m.Put16(16, 2); }},
      {"relocation entry outside the stored body", BadQvmVersion,
       [](TLegacyModule& m) { m.PutHeader16(38, 0xFFFE); }},
      {"relocation entry at 0", BadQvmVersion, [](TLegacyModule& m) { m.PutHeader16(40, 0); }},
      {"table pointer beyond the body", BadQvmVersion,
       [](TLegacyModule& m) { m.Put32(m.record + dbrec::RtNames, 0x0000FFF0); }},
      {"record pointer beyond the body", BadQvmVersion,
       [](TLegacyModule& m) { m.Put32(m.linkOff - 4, 0x0000FFF0); }},
      {"InvRefs offset beyond the body", BadQvmVersion,
       [](TLegacyModule& m) {
         // The low word of the table pointer is the table's offset in the body; its first entry is
         // then sent to 0xFFF0, past the end.
         uint32_t t = m.Get32(m.record + dbrec::InvRefs) & 0xFFFF;
         m.Put16(t, 0xFFF0);
       }},
  };
  for (const LegacyDamage& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so damages do not add up.
    TLegacyModule m = WriteLegacyModule(*desc);
    c.apply(m);
    EXPECT_EQ(LoadLegacy(m, c.fileName), c.expect);
    // A failed load must leave the slot empty, with neither a description nor a body.
    EXPECT_EQ(LegacyDbdescInfo[0].pdbi, nullptr);
    EXPECT_EQ(LegacyDbdescInfo[0].DbdescBody, 0u);
  }
  // The undamaged module, under a name with other characters after the sixth, loads.
  EXPECT_EQ(LoadLegacy(WriteLegacyModule(*desc), "DBDESCqq.qvm"), Success);
}

// A diagnostics line as it reaches the console (written in ISO-8859-2, printed in the console's
// code page).
std::string Console(const std::string& iso) {
  unsigned page = SetPrintCodePage();
  // The first call has no buffer and only measures; the second converts, and its return value cuts
  // off the spare byte.
  unsigned need = ConvertString(iso.c_str(), nullptr, 0, kkISO2, page, 0);
  std::string out(need + 1, '\0');
  out.resize(ConvertString(iso.c_str(), out.data(), unsigned(out.size()), kkISO2, page, 0));
  return out;
}

TEST_F(ModuleLoad, DiagnosticsOnlyWithTheVariable) {
  ASSERT_TRUE(WriteFileBytes(Wqm("dbdescx.wqm"), WritePe32Module(*desc).file));
  // SetUp removed the variable, so a successful and a failed load must both stay silent.
  testing::internal::CaptureStderr();
  LoadDBDESCQVM("dbdescx");
  LoadDBDESCQVM("nincsilyen");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The variable is a comma-separated list, and "dbdesc" must be found in the middle of it.
  setenv("VARKONA_DEBUG", "x,dbdesc,y", 1);
  testing::internal::CaptureStderr();
  ASSERT_NE(LoadDBDESCQVM("dbdescx"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Console("LoadDbdescPE32: '" + Wqm("dbdescx.wqm") + "' Sikeres (0)\n"));

  // Starts with the executable signature but holds only zeros after it, so the file opens and then
  // fails as unreadable (3), not as missing (2).
  std::vector<uint8_t> shortFile(4000, 0);
  shortFile[0] = 'M', shortFile[1] = 'Z';
  ASSERT_TRUE(WriteFileBytes(Wqm("rovid.wqm"), shortFile));
  testing::internal::CaptureStderr();
  // The expected text has no LoadDbdescMZ16 line: a compiled file that exists but is bad is
  // reported without a legacy attempt.
  EXPECT_EQ(LoadDBDESCQVM("rovid"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Console("LoadDbdescPE32: '" + Wqm("rovid.wqm") + "' Fájl olvasási hiba (3)\n" +
                    "dbdesc: '" + Wqm("rovid.wqm") + "' nem betölthető: Fájl olvasási hiba (3)\n"));

  // A missing module: the compiled one, then the first legacy part, are reported.
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadDBDESCQVM("dbdescx2"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            Console("LoadDbdescPE32: '" + Wqm("dbdescx2.wqm") + "' A fájl megnyitása sikertelen (2)\n" +
                    "LoadDbdescMZ16: '" + Qvm("dbdescr.qvm") + "' A fájl megnyitása sikertelen (2)\n" +
                    "dbdesc: '" + Qvm("dbdescr.qvm") + "' nem betölthető: A fájl megnyitása sikertelen (2)\n"));
}

TEST(DbdescTexts, StatusTexts) {
  EXPECT_STREQ(DbdescLoadErrorText(Success), "Sikeres");
  EXPECT_STREQ(DbdescLoadErrorText(BadQvmVersion), "Rossz szerkezetű QVM fájl");
  // A status without a text gives "?".
  EXPECT_STREQ(DbdescLoadErrorText(8), "?");
  // Narrow literals are ISO-8859-2: "ű" is one byte 0xFB.
  EXPECT_EQ((unsigned char)DBDESC_LOAD_ERRORS[BadQvmVersion][15], 0xFB);
}

// The legacy texts' CWI conversion (the code-page unit's) against iconv.
TEST(DbdescTexts, CwiConversionAgreesWithIconv) {
  const char* iso = "-ÁáÉéÍíÓóÖöŐőÚúÜüŰűäâî plain";
  std::string cwi = IsoToCwi(iso);
  // iconv made the CWI text and the code-page unit turns it back, so the two tables must agree on
  // every letter listed.
  EXPECT_EQ(DbdescCwiToIso(cwi.c_str()), iso);
  EXPECT_EQ((unsigned char)DbdescCwiToIso("\xC4")[0], '-');
  EXPECT_EQ(DbdescCwiToIso("a\xFE" "b"), "ab");  // a byte CWI's letters do not have is dropped
  TDbaseInfo d;
  // The counts match the one-entry tables filled below.
  d.DfNum = 1, d.IfNum = 1, d.CodNum = 1, d.AttrNum = 1;
  std::string c = IsoToCwi("Árvíztűrő");
  d.DfLNames = {d.Str(c)};
  d.DfNames = d.DfLNames;  // shared text: converted where it is a long name only
  d.IfLNames = {d.Str(c)};
  d.CodStrs = {{d.Str(c)}};
  d.AttrStrs = {{d.Str(c), d.Str(c)}};
  ConvertDbaseInfoStrings(&d);
  EXPECT_STREQ(d.DfLNames[0], "Árvíztűrő");
  EXPECT_STREQ(d.IfLNames[0], "Árvíztűrő");
  EXPECT_STREQ(d.CodStrs[0][0], "Árvíztűrő");
  EXPECT_STREQ(d.AttrStrs[0][1], "Árvíztűrő");
  // DfNames shares its pointer with DfLNames, so the unchanged bytes show that conversion gives
  // the long name a new text and does not overwrite the old one.
  EXPECT_EQ(std::string(d.DfNames[0]), c);
}

}  // namespace
