// skarvel's entry: the client context, the two early options and the usage text (skopts.h).
#include <cstdio>

#include "clconsole.h"
#include "clrun.h"
#include "clsession.h"
#include "skclient.h"
#include "skopts.h"

// Fills the shared client context, lets the option table in skopts.cpp check the command line, and
// hands the context to a replaceable runner. DumpMain settles refusals itself with result 7 before
// the runner is called, and turns a request for help into the usage text and result 8. The option
// validators live outside this code and are released at the end of DumpMain, so they must be in
// place before it starts.
const char kDumpBanner[] = "Varkona Skarvel V2.01.01.16";
const char kDumpMainUnit[] = "dbclient/skarvel/skarvel";

namespace {
TDumpRunner g_runner = RunGuarded;
}  // namespace

// A null runner restores RunGuarded, so DumpMain can call g_runner without a check. The variable
// has no lock: set it before DumpMain runs.
void SetDumpRunner(TDumpRunner runner) { g_runner = runner ? runner : RunGuarded; }

// Both names go only into the --config line: "skarvel" and "qvgw3" give "skarvel.X.cfg es
// qvgw3.X.cfg".
std::string DumpUsageText(const std::string& cfg_base, const std::string& gw_base) {
  std::string config =
      "    --config X       " + cfg_base + ".X.cfg es " + gw_base + ".X.cfg hasznaláta";
  const std::string lines[] = {
      "",
      kDumpBanner,
      "",
      "Használat: skarvel [paraméterek] <keresőkérdés|@listafájl[:karakterkészlet]>",
      "",
      "    keresőkérdés     Varkona keresőnyelv formátumú lekérdezés",
      "    --max N          Az első N találat kiírása",
      "    --skip S         Az össszes, N db. találatból az első S találat kihagyása",
      "    --dref           Csak a datarefeket írja",
      "    --hunmarc <dir>  Hunmarc export <dir>/<dref>.hm fájlokba",
      "    --hunfile <file> Hunmarc export <file> fájlba",
      "    --hunchset <chs> Hunmarc export karakterkészlete (iso2/utf8/852/cwi)",
      "                     Amennyiben nincs megadva az alapértelmezett az iso2",
      "    --append         Hunmarc export során hozzáír a létező fájlhoz",
      "    --count          Csak a találatok darabszámát írja",
      "    --nocount        Ne írja ki a találatok darabszámát",
      "    --fileprt <file> FILEPRT modul használata nyomtatáshoz <file> sablonnal",
      "    --dep 1-3        TH_CPRN paramétere",
      "    --sysall         TH_CPRN paramétere",
      "    --megj           TH_CPRN paramétere",
      "    --showpass       TH_CPRN paramétere",
      "    --cols N         N oszlop széles legyen a kimenet",
      config,
      "    --charset C      Kiírás a megadott karakterkészlettel (pl. UTF-8)",
      "    --php            Rekordok kiírása php formátumban",
      "    --explain        Keresőkérdés végrehajtási tervének kiírása",
      "    --runtime        Keresőkérdés teljes végrehajtási idejének kiírása a találatok előtt",
      "    --profile        Keresőkérdés részletes végrehajtási idejének kiírása a találatok előtt",
      "    --par X          Keresőkérdés aktuális paraméterének megadása (%1 %2 stb.)",
      "    --set X=N        Halmaz név-sorszám helyettesítés megadása (pl. H5=1152)",
      "    --expand         Halmaz listázása expandként (dateref-kulcs párok)",
      "    --noopt          Nem vonja össze az azonos ÉS és VAGY kereséseket",
      "    --kvt <dref>     Rekord olvasása mintha dref intézményben lennénk",
      "    --compression N  Hálózati forgalom tömörítése (0:letiltva 1:fogadás 2:küldés)",
      "    --help           Ez a képernyő",
      "",
  };
  std::string text;
  // The newline is added here, so an empty entry becomes a blank line and no entry should carry
  // its own.
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

int DumpMain(int argc, char** argv) {
  TClientContext& ctx = ClientContext();
  ctx.ConfigBaseName = "skarvel";
  ctx.ShortName = "skarvel";
  ctx.DisplayName = "skarvel";
  ctx.ProgramVersion = CLIENT_QVVER;
  ctx.CoreObjectProc = CoreObjectHandler;
  ctx.Flags = DUMP_CLIENT_FLAGS;
  ctx.LogFlags = DUMP_LOG_LEVEL;
  // The cast drops the signature, so the pointer must be turned back into DumpQueryMain's exact
  // type before it is called.
  ctx.WorkFunction = reinterpret_cast<void*>(&DumpQueryMain);
  SetProgramArguments(argc, argv);
  SetLibraryParamLoader(LoadSkarvelLibraries);

  ApplyCommonOptions(ctx, DumpOptions, int(DUMP_OPTION_COUNT));
  // HasParam looks the option up in ctx, so this and the next line come after ApplyCommonOptions.
  if (HasParam(ctx, "kvt")) ctx.Flags |= CF_LOAD_LIBRARY;
  ctx.CompressionMode = HasParam(ctx, "compression") ? int(GetParamInt(ctx, "compression")) : 0;

  int result;
  // A command line error wins at once. With HelpRequested set neither later check runs, so skip 10
  // with max 5 still reaches the runner.
  if (ctx.CommandLineError || (!ctx.HelpRequested && RefuseOptionCombination(ctx))) {
    result = 7;  // the refusal's line is printed; 7 as the client run gives for it
  } else if (!ctx.HelpRequested && QuestionTextsToUtf8(ctx) != 0) {
    result = 7;  // a letter the system cannot hold: refused before the run connects
  } else {
    result = g_runner(ctx);
    // Help overrides whatever the runner returned: even a 0 becomes 8.
    if (result == 8 || ctx.HelpRequested) {
      result = 8;
      ConFPrintf(stderr, "%s", DumpUsageText("skarvel", "qvgw3").c_str());
    }
  }
  // Every branch ends up here. The table's validators are null afterwards, so another DumpMain
  // call needs InitDumpOptions first.
  FreeOptionValidators(DumpOptions, DUMP_OPTION_COUNT);
  return result;
}
