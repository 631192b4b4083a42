// The packet trace: with the trace on (pmLog: option "logon" or console key 6) every request served
// and every answer queued is written to console and log, in one of two formats (console key D):
//   - the summary (default): one line per served request, ">>>[id]:NAME:" and a few fields of its
//     body, then " <<<CODE [id]:NAME:" and the fields of each answer queued while it is served,
//     then " OK";
//   - the dump: the packet dump of every request (">>>") and answer ("<<<"), its later lines
//     indented by four blanks.
// Bodies are read only through the packed layouts of the protocol headers, and every count and
// offset is held to the body's length: a summary that stops early ends with " <cut>". Passwords
// never appear: the login's summary shows its reference, session name and account only.
#pragma once
#include "dref.h"
#include "packet.h"

#include <string>

extern int pck_printed;

// The summary format: 1 when a request's line was opened; null closes the line (" OK").
int PrintPckInfo(PPacket pck);
// The summary text of a packet without its time stamp (what PrintPckInfo writes), for tests:
// ">>>[id]:NAME:..." for a request, " <<<CODE [id]:NAME:..." for an answer; empty when the code is
// not traced.
std::string PckInfoText(PPacket pck);
// The dump format.
void DumpPacket(PPacket pck, const char* prefix);
// The run parameters of a query request (srQCompile, srQRun) as " %N=value" pieces.
std::string QRunPrintPars(const uint8_t* body, size_t len, uint16_t flags, size_t block);
// A record reference as text; a null one as "Dref0:%u" with its data file.
char* _MyDrefToStr(const TDref* dref, PDREFTOSTRCTX Ctx, char* buff);

// Puts the trace in the main loop's and the answer path's hooks.
void InstallPacketTrace();
