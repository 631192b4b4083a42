// The standard print module (stdprtmod.h): one line per field, linked records expanded down to
// the depth asked for or summarised as reference and main field, or php source.
#include "stdprtmod.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "clevent.h"
#include "dbdesc.h"
#include "labrec.h"
#include "prtengine.h"
#include "qvdefs.h"
#include "qvuserstr.h"

// Prints each record of a print job as field lines or php source, working only through callbacks
// set in the print context and the engine's operation table. At the job's start the parameter
// keywords become flags in the module data; then each record is walked field by field. A linked
// record comes back through a callback into the same walk one level deeper, and the Depth counter,
// held against MaxDepth, decides whether a link is expanded or summarised. The table must be
// installed before any printing function runs.
const TPrintEngineOps* PrintEngineOps = nullptr;

namespace {

// Dereferences without a test; StdModuleStart checks the pointer before it hands the job to the
// engine.
const TPrintEngineOps& E() { return *PrintEngineOps; }

// The cast holds because StdModuleStart asks the engine for sizeof(TStdModuleData) bytes of module
// data.
TStdModuleData* Data(TPrintContext* ctx) { return static_cast<TStdModuleData*>(ctx->ModuleData); }

// Whether the own-set keyword (given as ASCII, upper case) occurs in the parameter text.
bool HasKeyword(const char* params, const char* iso) {
  char own[64];
  // The parameter text is in the own set, so the keyword is converted before the search.
  AsciiToUserN(iso, own, sizeof own);
  return params && std::strstr(params, own) != nullptr;
}

std::string RefText(const TDref& d) {
  DREFTOSTRCTX c;
  const char* s = DrefToStr_r(&d, &c);
  return s ? s : "";
}

void Out(TPrintContext* ctx, const std::string& iso) { E().OutputText(ctx, iso.c_str(), 1); }

// Declared early because the walk is recursive: PrintRecordFields calls PrintField, which passes
// PrintLinkedRecord as a callback, which calls PrintRecordFields.
void PrintRecordFields(TPrintContext* ctx, int flags);

void PrintLinkedRecord(TPrintContext* ctx, int flags) {
  TStdModuleData* d = Data(ctx);
  E().NewLine(ctx, 0);
  if (!d->Php) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%4d.", ctx->OccNo);
    Out(ctx, buf);
  }
  E().SetIndent(ctx, 5, 1);
  // Depth and indent are both restored after the walk, so the next field of the outer record sees
  // its own level again.
  ++d->Depth;
  PrintRecordFields(ctx, flags);
  --d->Depth;
  E().SetIndent(ctx, -5, 1);
}

void RefAndMainField(TPrintContext* ctx, int) {
  Out(ctx, RefText(ctx->RecRef) + ":");
  E().PrintMainField(ctx, "", -1, "");
}

void PrintField(TPrintContext* ctx, unsigned fld) {
  TStdModuleData* d = Data(ctx);
  const bool php = d->Php != 0;
  // In php mode the separator closes one quoted string and opens the next, so values a and b
  // become 'a', and 'b' on separate lines.
  const char* sep = php ? "',\n'" : " ; ";
  const char* prefix = php ? "'" : "";
  const char* suffix = php ? "'" : "";
  const char* recsep = php ? ", " : "";
  // A field without occurrences prints nothing, not even its name.
  if (!ctx->CurRec || !ctx->CurRec->DbRec || GetRepNum(ctx->CurRec, fld) == 0) return;
  TDB_rt rt = TDB_rt(fld < 16 ? int(SYS_rt) : int(_memrec_rt(ctx->CurRec)));
  const char* name = Dbase_RtFldName(rt, fld);
  TFieldType type = Dbase_RtFldType(rt, fld);
  char buf[96];
  std::snprintf(buf, sizeof buf, php ? " '%.50s' => " : "%.50s: ", name ? name : "?");
  Out(ctx, buf);
  bool repeated = IsRepeatedType(type);
  if (repeated && php) Out(ctx, " array( ");
  if (type == DREF_FLD || type == REP_DREF_FLD) {
    // With MaxDepth 1, links of the main record (Depth 0) are expanded, while links inside those
    // (Depth 1) are summarised.
    if (d->Depth < d->MaxDepth) {
      E().PrintRepField(ctx, PrintLinkedRecord, fld, 1, 256, "", recsep, "", d->DrefOnly ? 5 : 1);
    } else {
      E().SetIndent(ctx, 4, 1);
      if (php)
        E().PrintRepField(ctx, PrintLinkedRecord, fld, 1, 256, "", recsep, "", d->DrefOnly ? 7 : 3);
      else
        E().PrintRepField(ctx, RefAndMainField, fld, 1, 256, "", " ; ", "", d->DrefOnly ? 4 : 0);
      E().SetIndent(ctx, -4, 1);
    }
  } else if ((type & 0xFF00) == 0xD000) {
    // This branch does not test MaxDepth, yet PrintLinkedRecord still raises Depth, so references
    // inside such a record reach the limit one level sooner.
    E().PrintRepField(ctx, PrintLinkedRecord, fld, 1, 256, "", recsep, "", 0);
  } else {
    E().SetIndent(ctx, 4, 1);
    if (IsSecretField(rt, fld)) {
      // The password field is masked in every mode; /SHOWPASS changes nothing.
      Out(ctx, php ? "'{titkos}'" : "{titkos}");
    } else {
      E().PrintFieldOccurrences(ctx, prefix, fld, 1, 256, sep, suffix);
    }
    E().SetIndent(ctx, -4, 1);
  }
  if (php) {
    if (repeated) Out(ctx, " )");
    Out(ctx, ",\n");
  }
  E().NewLine(ctx, 0);
}

// The flag bits matter in php mode only: 4 prints just the quoted reference and wins over the
// others, 1 adds the 'dref' entry, 2 closes the array after the main field. So 3 gives array(
// 'dref' => 'a2', 'fomezo' => '...' ), and 7 gives just 'a2'.
void PrintRecordFields(TPrintContext* ctx, int flags) {
  TStdModuleData* d = Data(ctx);
  if (d->Php) {
    std::string r = RefText(ctx->RecRef);
    if (flags & 4) {
      Out(ctx, "'" + r + "' ");
      return;
    }
    Out(ctx, "array( ");
    if (flags & 1) Out(ctx, "'dref' => '" + r + "',\n");
    if (flags & 2) {
      E().PrintMainField(ctx, "'fomezo' => '", -1, "' ");
      Out(ctx, ")");
      return;
    }
  }
  if (ctx->CurRec && ctx->CurRec->DbRec) {
    TDB_rt rt = TDB_rt(_memrec_rt(ctx->CurRec));
    unsigned off = Dbase_RtFldOff(rt), num = Dbase_RtFldNum(rt);
    for (unsigned f = off; f < off + num; ++f) PrintField(ctx, f);
    if (d->SysAll) {
      for (unsigned f = SYS_fldmin; f <= SYS_fldmax; ++f) PrintField(ctx, f);
    } else if (d->Megj) {
      // Reached only without /SYSALL, which takes precedence.
      PrintField(ctx, SYS_MEGJEGYZES);
    }
  }
  if (d->Php) Out(ctx, ")");
}

int ParseParams(TPrintContext* ctx) {
  TStdModuleData* d = Data(ctx);
  d->DrefOnly = HasKeyword(ctx->Params, "/DREFONLY");
  d->SysAll = HasKeyword(ctx->Params, "/SYSALL");
  d->Megj = HasKeyword(ctx->Params, "/MEGJ");
  d->Php = HasKeyword(ctx->Params, "/PHP");
  d->ShowPass = HasKeyword(ctx->Params, "/SHOWPASS");
  d->Numbering = HasKeyword(ctx->Params, "/SORSZAM");
  ctx->Continuous = 1;
  // Reset at the job's start and raised before printing, so numbering begins at 1.
  d->RecCounter = 0;
  if (d->Php) {
    ctx->AttrMode = 1;
    ctx->Width = 0x4000;
  }
  return 1;
}

int PrintRecord(TPrintContext* ctx, int flag) {
  if (!flag) return 0;
  TStdModuleData* d = Data(ctx);
  if (ctx->PageLines - ctx->PageLine < 3) E().PrintLoop(ctx, 0);
  d->Depth = 0;
  long depth = 0;
  if (ctx->Params) {
    const char* p = ctx->Params;
    while (*p == ' ') ++p;
    if (*p >= '0' && *p <= '9') depth = std::strtol(p, nullptr, 10);
  }
  // Clamped to 0..3: "12/PHP" gives 3, and a text with no leading digit gives 0, so links are
  // summarised.
  d->MaxDepth = int32_t(depth > 3 ? 3 : depth < 0 ? 0 : depth);
  E().NewLine(ctx, 0);
  if (d->Numbering) {
    ++d->RecCounter;
    E().PrintNumber(ctx, "", int32_t(d->RecCounter), 6, ".");
    E().NewLine(ctx, 0);
  }
  if (d->Php) Out(ctx, "$rekordok[] = ");
  PrintRecordFields(ctx, 1);
  if (d->Php) Out(ctx, ";\n");
  return 1;
}

void Nothing(TPrintContext*) {}

}  // namespace

int StdModuleInit(TPrintContext* ctx) {
  ctx->OnFirst = ParseParams;
  ctx->OnRecord = PrintRecord;
  ctx->OnEnd = Nothing;
  ctx->OnCleanup = Nothing;
  return 1;
}

int StdModuleStart(_tevent_* start) {
  if (!PrintEngineOps) {
    // No engine: the job, which the start function takes over, is released here.
    if (start && start->Command == cmPrint) delete reinterpret_cast<TPrintJob*>(start->Param1);
    return 0;
  }
  return E().ModuleStart(start, sizeof(TStdModuleData), StdModuleInit, 0);
}
