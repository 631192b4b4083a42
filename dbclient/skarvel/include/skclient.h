// skarvel's server side of the query run over the client library (IQueryServer on the worker),
// the program side of a print job, and the library loader the worker runs before the work
// function.
#pragma once
#include <cstdint>
#include <string>

#include "clcontext.h"
#include "clmanager.h"
#include "prtengine.h"
#include "skdriver.h"

// The program side of a print job (the print job protocol): starts the module on the hit set,
// serves the job's messages on the program object's queue and writes the texts through io.WOut.
// True when the job ended with cmPrintDone. A message that cannot be posted raises
// varkona_exception 201. service: the job's record service (null: the client's).
bool PrintHitSet(TManager* prog, TPrintModuleStart start, PrintState& state, uint16_t hitset,
                 uint16_t width, const std::wstring* params, const QueryIo& io,
                 IPrintRecordService* service = nullptr);

// IQueryServer through the client library's calls of the worker.
IQueryServer* MakeClientQueryServer(TManager* worker, const QueryIo& io);

// The worker's library loading (client flags 0x1 / 0x2): contexts read through the client.
int LoadSkarvelLibraries(TClientContext* ctx, bool all, bool loader_flag);
