// The standard print module: lists records field by field (one line per field, linked records
// expanded or summarised), or as php source that builds an array per record.
//
// The module is a print module of the print engine (dbclient/skarvel/include/prtengine.h): it works
// on the engine's print context and prints through the engine's text and field operations. The
// engine sits above this library, so the module reaches those operations through the table
// PrintEngineOps, which the engine installs (InstallPrintEngine, also done by every job start).
// Without the table StdModuleStart refuses the job like a failed start.
//
// Parameter text (the job's Params, own set, upper-cased by the engine): an optional leading
// decimal depth, then any of the keywords /DREFONLY /SYSALL /MEGJ /PHP /SHOWPASS and the numbering
// keyword /SORSZAM, each found anywhere in the text. A password field (IsSecretField) prints
// "{titkos}" in every mode; /SHOWPASS is accepted and changes nothing.
#pragma once
#include <cstddef>
#include <cstdint>

struct TPrintContext;
struct _tevent_;

struct TPrintEngineOps {
  int (*ModuleStart)(_tevent_* start, size_t module_data_len, int (*init)(TPrintContext*),
                     uintptr_t value);
  void (*OutputText)(TPrintContext* ctx, const char* text, int from_iso);
  void (*NewLine)(TPrintContext* ctx, int forced);
  void (*PrintLoop)(TPrintContext* ctx, int force);
  void (*PrintNumber)(TPrintContext* ctx, const char* prefix, int32_t value, int width,
                      const char* suffix);
  int (*SetIndent)(TPrintContext* ctx, int value, int flags);
  void (*PrintFieldOccurrences)(TPrintContext* ctx, const char* prefix, unsigned fld,
                                unsigned first, unsigned last, const char* sep, const char* suffix);
  void (*PrintMainField)(TPrintContext* ctx, const char* prefix, int fld, const char* suffix);
  void (*PrintRepField)(TPrintContext* ctx, void (*cb)(TPrintContext*, int), unsigned fld,
                        unsigned first, unsigned last, const char* prefix, const char* sep,
                        const char* suffix, int user);
};
extern const TPrintEngineOps* PrintEngineOps;

struct TStdModuleData {
  int32_t Depth;
  int32_t MaxDepth;
  int32_t DrefOnly;
  int32_t Numbering;
  int32_t SysAll;
  int32_t Megj;
  int32_t Php;
  uint32_t RecCounter;
  int32_t ShowPass;
};

// The module's start function (a TPrintModuleStart).
int StdModuleStart(_tevent_* start);
int StdModuleInit(TPrintContext* ctx);
