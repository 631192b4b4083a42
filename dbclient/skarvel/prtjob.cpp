// Print jobs: start, the manager thread's command loop, the message protocol and the end of a job.
// The protocol and the ownership rules are described in prtengine.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "clcatalog.h"
#include "clevent.h"
#include "cllog.h"
#include "clmanager.h"
#include "clobject.h"
#include "cltexts.h"
#include "packet.h"
#include "pckcodes.h"
#include "prtengine.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "stdprtmod.h"
#include "vkexcept.h"

namespace {

// Runs a print job on its own manager thread in lock step with the program that ordered it.
// StartJob builds the context and the link, creates the thread and announces the job; RunPrintJob
// prepares the page and does one run for each cmPrintFirst. Blocks and callbacks are posted one at
// a time, and the job waits for the answer before it goes on. StopCommand is the shared state: it
// ends a run and decides what follows. EndPrintJob posts the final message and frees the job, the
// context and, unless the program received it, the link.
const char kSource[] = "stdmod/stdprt";

// Own codes of the error templates' marks.
enum : char { kOwnOpen = 70 /* < */, kOwnSeparator = 36 /* : */, kOwnClose = 71 /* > */ };

void Log(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  UnitLog(LOGCH_APP, "PRINT", 0, format, a, b, c);
}

// The own-set texts that the engine's error templates are made of.
std::string Template(const char* iso, const std::string& number) {
  std::string t;
  t += kOwnOpen;
  t += PrintOwnText(iso);
  if (!number.empty()) {
    t += kOwnSeparator;
    t += PrintOwnText(number.c_str());
  }
  t += kOwnClose;
  return t;
}

// The first reason wins: a later failure does not replace a command that is already set.
void Stop(TPrintContext* ctx, uint32_t command) {
  if (!ctx->StopCommand) ctx->StopCommand = command;
}

// An event of the program that ends the wait for a block or the window.
bool TakeProgramAnswer(TPrintContext* ctx, _tevent_* ev) {
  // True means that StopCommand now holds the answer. cmPrintFirst belongs here too: it ends the
  // current run, and the loop in RunPrintJob then starts a new one.
  switch (ev->Command) {
    case cmPrintCancel:
    case cmPrintDone:
    case cmPrintFirst:
    case cmPrintError: ctx->StopCommand = ev->Command; return true;
    case cmAbort: ctx->StopCommand = cmPrintCancel; return true;
    default: return false;
  }
}

// The link points into Published, not Block, so new text can gather while the program reads the
// old. The pointer holds only until the next Publish.
void Publish(TPrintContext* ctx) {
  ctx->Published.swap(ctx->Block);
  ctx->Block.clear();
  ctx->Link->Slot[TPrintLink::BlockLen] = ctx->Published.size();
  ctx->Link->Slot[TPrintLink::BlockText] = reinterpret_cast<uintptr_t>(ctx->Published.c_str());
}

TClientObject* ProgramOf(TPrintContext* ctx) {
  return reinterpret_cast<TClientObject*>(ctx->Link->Slot[TPrintLink::Program]);
}

// Page header and footer for the device: PRT_AMP_CH -> PRT_PAGE_REF_CH, NEW_LINE_CH ->
// LINE_BREAK_CH, a final LINE_BREAK_CH; at most PRINT_HEADER_MAX bytes (the final code takes the
// last byte when the text fills them).
std::string PrepareHeader(const char* text, int* lines) {
  // strnlen also copes with a field that has no final zero. A text with one NEW_LINE_CH in the
  // middle and none at the end gets two LINE_BREAK_CH, so *lines becomes 2.
  std::string s(text, strnlen(text, PRINT_HEADER_MAX));
  for (auto& ch : s) {
    if (uint8_t(ch) == PRT_AMP_CH)
      ch = char(PRT_PAGE_REF_CH);
    else if (uint8_t(ch) == NEW_LINE_CH)
      ch = LINE_BREAK_CH;
  }
  if (!s.empty() && s.back() != LINE_BREAK_CH) {
    if (s.size() >= PRINT_HEADER_MAX) {
      s.resize(PRINT_HEADER_MAX - 1);
      if (!s.empty() && uint8_t(s.back()) == USER2_XCH) s.pop_back();  // never half a pair
    }
    s += char(LINE_BREAK_CH);
  }
  *lines = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (uint8_t(s[i]) == USER2_XCH) {
      // The follower of an escape byte can have the value of LINE_BREAK_CH without being a line
      // end.
      ++i;
      continue;
    }
    if (s[i] == LINE_BREAK_CH) ++*lines;
  }
  return s;
}

// Record header/trailer: a leading blank becomes a hard space; with record blocks a final
// NEW_LINE_CH (appended only when room remains, else the text is cut by one byte).
void PrepareRecordLine(char* text, size_t size, bool blocks, int32_t* block_lines) {
  // Each line of the text is taken off *block_lines, which leaves the lines for the record itself:
  // RecordLines 10 with a header of one line and a trailer of two leaves 7.
  if (text[0] == ' ') text[0] = char(HARD_SPACE_CH);
  if (!blocks || !text[0]) return;
  size_t n = strnlen(text, size - 1);
  text[n] = 0;
  if (uint8_t(text[n - 1]) != NEW_LINE_CH) {
    if (n + 1 >= size) {
      --n;
      // Cutting one byte may have halved an escape pair; its first byte must go too, or it would
      // swallow the NEW_LINE_CH stored next.
      if (n > 0 && uint8_t(text[n - 1]) == USER2_XCH) --n;
    }
    text[n] = char(NEW_LINE_CH);
    text[n + 1] = 0;
  }
  for (size_t i = 0; text[i]; ++i) {
    if (uint8_t(text[i]) == USER2_XCH && text[i + 1]) {
      ++i;
      continue;
    }
    if (uint8_t(text[i]) == NEW_LINE_CH) --*block_lines;
  }
}

// For a context that no job thread has taken. OnFree runs first, while the job, the link and the
// module data still exist. Callers post their error messages beforehand, because the job is gone
// afterwards.
void ReleaseUnstarted(TPrintContext* ctx, TPrintJob* job) {
  if (ctx->OnFree) ctx->OnFree(ctx);
  delete job;
  delete ctx->Link;
  delete ctx->Cache;
  std::free(ctx->ModuleData);
  delete ctx;
}

// One run of the job (command cmPrintFirst). False when the job has ended.
bool RunOnce(TPrintContext* ctx) {
  TPrintJob* job = ctx->Job;
  ctx->JobCopy = 0;
  ctx->RecBuf.clear();
  ctx->PageLine = 1;
  ctx->PageNo = 1;
  for (auto& e : ctx->ColEnd) e = 0;
  // A run that was stopped in the middle may have left records on the stack.
  while (PopRecord(ctx)) {
  }
  ctx->Depth = 0;
  ctx->CurRec = &ctx->RecStack[0];
  ctx->ParentRec = nullptr;
  // Still holds the cmPrintFirst that led here. Stop keeps an existing command, so without this
  // reset a later failure would go unrecorded.
  ctx->StopCommand = 0;
  for (;;) {
    int r = PrintJobRecords(ctx);
    if (r) {
      // This frees the context, so the false result tells RunPrintJob to return without touching
      // it again.
      EndPrintJob(ctx, r);
      return false;
    }
    if (ctx->Stopped()) break;
    NewLine(ctx, 0);
    ++ctx->JobCopy;
    // Tested before the separator is printed, so 3 copies get 2 separators; JobCopies 0 or 1 both
    // print once.
    if (ctx->JobCopy >= job->JobCopies) break;
    if (job->CopySeparator[0]) {
      OutputText(ctx, job->CopySeparator, 0);
      NewLine(ctx, 0);
    }
  }
  if (!ctx->Stopped()) {
    if (ctx->CharsOut == 0 && ctx->ItemMode == 0)
      OutputText(ctx, "...Semmi nem lett nyomtatva...", 1);
    PrintLoop(ctx, 0);
    AsyncCallback(ctx, pcbTextDone, 0);
    if (!ctx->Stopped()) {
      Publish(ctx);
      // The last message of a run. The program answers with cmPrintDone or cmPrintNext to finish,
      // or with cmPrintFirst to have everything printed again. If StopCommand is still 0 after the
      // answer, RunPrintJob ends the job with reason 7.
      if (PostMessage(ProgramOf(ctx), cmPrintWindow, ctx->PageNo, 0, 0, 0, 0) != 1) {
        Stop(ctx, cmPrintError);
      } else {
        _tevent_* ev = WaitEvent(ctx->Manager);
        if (!ev) {
          Stop(ctx, cmPrintCancel);
        } else if (!TakeProgramAnswer(ctx, ev)) {
          if (ev->Command == cmPrintNext)
            ctx->StopCommand = cmPrintDone;  // nothing more to print: end as done
          else
            HandleUnexpectedEvent(ctx, ev, 0);
        }
      }
    }
  } else {
    ctx->Block.clear();
  }
  return true;
}

void RunPrintJob(TPrintContext* ctx) {
  TPrintJob* job = ctx->Job;
  _tevent_* ev = WaitEvent(ctx->Manager);
  // StartJob posts this message before it tells the program of the job, so anything else in first
  // place means that the start has gone wrong.
  if (!ev || ev->Command != cmManagerSetLParam) {
    Stop(ctx, cmPrintCancel);
    EndPrintJob(ctx, 0);
    return;
  }
  ev = WaitEvent(ctx->Manager);
  if (!ev) {
    EndPrintJob(ctx, 2);
    return;
  }
  // The second message is normally the program's answer to cmmPrintStart. It seeds StopCommand, so
  // that cmPrintFirst leads to a run in the loop below and any other value ends the job there.
  ctx->StopCommand = ev->Command == cmAbort ? uint32_t(cmPrintCancel) : ev->Command;
  if (ev->Command == cmServiced || ev->Command == cmRefused)
    _FreePacket(reinterpret_cast<Packet*>(ev->Param4));

  if (job->PageWidth <= 9) job->PageWidth = 10;
  ctx->CharsOut = 0;
  ctx->RecBuf.reserve(PRINT_RECBUF_START);
  ctx->RecCap = PRINT_RECBUF_START;
  ctx->ItemMode = 0;
  for (auto& it : ctx->Items) it = TPrintItemSlot();
  int64_t lines = int64_t(ctx->Link->Slot[TPrintLink::PageLength]);
  int hl = 0, fl = 0;
  ctx->PreparedHeader = PrepareHeader(job->PageHeader, &hl);
  ctx->PreparedFooter = PrepareHeader(job->PageFooter, &fl);
  // The link now points into PreparedHeader and PreparedFooter, so these strings must not change
  // after this.
  ctx->Link->Slot[TPrintLink::HeaderLen] = ctx->PreparedHeader.size();
  ctx->Link->Slot[TPrintLink::HeaderText] =
      reinterpret_cast<uintptr_t>(ctx->PreparedHeader.c_str());
  ctx->Link->Slot[TPrintLink::FooterLen] = ctx->PreparedFooter.size();
  ctx->Link->Slot[TPrintLink::FooterText] =
      reinterpret_cast<uintptr_t>(ctx->PreparedFooter.c_str());
  lines -= hl + fl;
  // A record block cannot be higher than the page without its header and footer: PageLength 60,
  // two header lines and one footer line leave 57, so RecordLines 80 becomes 57.
  if (lines > 0 && job->RecordLines > uint64_t(lines)) job->RecordLines = uint32_t(lines);
  ctx->RecBlockLines = int32_t(job->RecordLines);
  bool blocks = ctx->RecBlockLines != 0;
  PrepareRecordLine(job->RecordHeader, sizeof job->RecordHeader, blocks, &ctx->RecBlockLines);
  PrepareRecordLine(job->RecordTrailer, sizeof job->RecordTrailer, blocks, &ctx->RecBlockLines);
  // A count of 0 would mean no record blocks at all, so 0 and 1 are raised to 2. A negative count
  // stays, and NewLine then does not split records.
  if (blocks && ctx->RecBlockLines >= 0 && ctx->RecBlockLines <= 1) ctx->RecBlockLines = 2;
  ctx->OwnHitSet = 0;
  ctx->Params = job->Params;
  for (size_t i = 0; i < sizeof job->Params && job->Params[i]; ++i) {
    if (uint8_t(job->Params[i]) == USER2_XCH && job->Params[i + 1]) {
      // The follower of an escape byte is not a code of its own and must not be changed to upper
      // case.
      ++i;
      continue;
    }
    job->Params[i] = char(UserToUpperCh(uint8_t(job->Params[i])));
  }
  ctx->Width = job->PageWidth;
  // Also catches a header and footer that together fill the whole page.
  if (lines <= 0 || lines > 0x7FFFFFFF || int32_t(ctx->Width) <= 0) {
    EndPrintJob(ctx, 2);
    return;
  }
  ctx->PageLines = uint32_t(lines);

  // Only a RunOnce that returned true leads to another round, with the StopCommand that the run
  // left. Every case except cmPrintFirst ends the job and returns, because the context no longer
  // exists then.
  for (;;) {
    switch (ctx->StopCommand) {
      case cmPrintDone: EndPrintJob(ctx, 0); return;
      case cmPrintCancel: EndPrintJob(ctx, 1); return;
      case cmRefused:
      case cmTimeOut:
      case cmPrintError: EndPrintJob(ctx, 4); return;
      case cmPrintNext:
        linux_break_point(0, 0, kSource, 3276);
        EndPrintJob(ctx, 1);
        return;
      case cmPrintFirst:
        if (!RunOnce(ctx)) return;
        break;
      default: EndPrintJob(ctx, 7); return;
    }
  }
}

struct StartResult {
  TManager* Manager = nullptr;
};

// Takes over the job whatever happens: it is deleted here or by the job thread. The starter's own
// lock is released before the return, so the result carries no reference for the caller.
TManager* StartJob(TPrintJob* job, size_t module_data_len, TPrintInitFn init,
                   uintptr_t module_value) {
  InstallPrintEngine();
  TPrintContext* ctx = new (std::nothrow) TPrintContext;
  if (!ctx) {
    delete job;
    return nullptr;
  }
  ctx->Job = job;
  ctx->Service = job->Service ? job->Service : PrintClientService();
  ctx->ModuleDataLen = module_data_len;
  ctx->AsciiTexts = 1;
  ctx->ContCounter = 1;
  ctx->InRecord = 1;
  ctx->WordMode = 1;
  ctx->CurRec = &ctx->RecStack[0];
  // Shared with the thread rather than kept only in the context, because the context may already
  // be deleted when StartJob asks whether the thread took it.
  auto took = std::make_shared<std::atomic<bool>>(false);
  ctx->ThreadTook = took;
  bool failed = false;
  if (module_data_len) {
    ctx->ModuleData = std::calloc(1, module_data_len);
    if (!ctx->ModuleData) failed = true;
  }
  ctx->Link = new (std::nothrow) TPrintLink;
  if (!ctx->Link) failed = true;
  if (!failed) {
    if (job->RefList) {
      ctx->HasRefList = true;
      // The job works on its own copy of the list; the first reference also becomes SingleRecord.
      ctx->Refs = *job->RefList;
      ctx->HitSetSize = uint32_t(ctx->Refs.size());
      ctx->RefIndex = 0;
      if (!ctx->Refs.empty()) job->SingleRecord = ctx->Refs[0];
    }
    if (!job->ProgramObject) {
      // Without a program object the observer takes its place, and it is cleared as observer so
      // that it does not get the final message twice.
      job->ProgramObject = job->Observer;
      job->Observer = nullptr;
    }
    job->EmptyLineMode = 2;
    TPrintLink* l = ctx->Link;
    l->Slot[TPrintLink::Program] = reinterpret_cast<uintptr_t>(job->ProgramObject);
    l->Slot[TPrintLink::PrinterDesc] = reinterpret_cast<uintptr_t>(job->PrinterDesc);
    l->Slot[TPrintLink::PrinterName] = reinterpret_cast<uintptr_t>(job->PrinterName);
    l->Slot[TPrintLink::DevParam2] = job->DevParam2;
    l->Slot[TPrintLink::DevParam1] = job->DevParam1;
    l->Slot[TPrintLink::PageLength] = job->PageLength;
    l->Slot[TPrintLink::PageWidth] = job->PageWidth;
    l->Slot[TPrintLink::BlockLen] = 0;
    if (job->Columns > 4) job->Columns = 4;
    if (job->Columns == 0) job->Columns = 1;
    ctx->ModuleValue = module_value;
    // The module's init runs before the thread exists and with the link's program, printer and
    // page slots filled. A false result is handled like a failed allocation.
    if (init && !init(ctx)) failed = true;
  }
  if (!failed) {
    ctx->Cache = new (std::nothrow) TRecordCache(PRINT_CACHE_CAPACITY);
    if (!ctx->Cache) failed = true;
  }
  TManager* mgr = nullptr;
  if (!failed) {
    mgr = CreateManager(0, MGR_THROW_ON_SIGNAL, PrintThreadMain, ctx);
    if (!mgr) failed = true;
  }
  if (failed) {
    // Before the manager: this thread releases everything.
    TClientObject* program = ctx->Link ? ProgramOf(ctx) : nullptr;
    if (program) PostMessage(program, cmPrintError, 0, 0, 0, 0, 0);
    if (job->Observer) PostMessage(job->Observer, cmPrintError, 0, 0, 0, 0, 0);
    ReleaseUnstarted(ctx, job);
    return nullptr;
  }
  // ctx->Manager is the job thread's own: it stores it first thing (PrintThreadMain), and a store
  // here too would race with it.
  ctx->Link->Slot[TPrintLink::Manager] = reinterpret_cast<uintptr_t>(mgr);
  LockObject(mgr, 3);  // the starter's own reference while it may still abort the manager
  // Copied now, because the job thread may free the job and the context as soon as the messages
  // below let it go on.
  TClientObject* observer = job->Observer;
  TClientObject* program = ProgramOf(ctx);
  TPrintLink* link = ctx->Link;
  bool ok = PostMessage(mgr, cmManagerSetLParam, reinterpret_cast<uintptr_t>(ctx), 0, 0, 0, 0) == 1;
  if (ok && observer)
    PostMessage(observer, cmPrintStarted, reinterpret_cast<uintptr_t>(mgr), 0, 0, 0, 0);
  if (ok && program) {
    // Set before the post, since the program may answer at once and EndPrintJob then uses the flag
    // to decide who deletes the link.
    ctx->LinkGiven = true;
    ok = PostMessage(program, cmmPrintStart, reinterpret_cast<uintptr_t>(link), 0, 0, 0, 0) == 1;
    if (!ok) ctx->LinkGiven = false;
  } else {
    ok = false;
  }
  if (ok) {
    UnlockObject(mgr);
    return mgr;
  }
  // After the manager: abort it and wait for its thread, which ends the job once it has taken it.
  ctx->StartFailed = true;
  Message(mgr, cmAbort, 0, 0, 0, 0, 0);
  WaitManagerEnd(mgr);
  // Still false after the thread's end means that PrintThreadMain was never entered, so nobody
  // else has freed the context.
  if (!took->load()) {
    if (observer) PostMessage(observer, cmPrintError, 0, 0, 0, 0, 0);
    ReleaseUnstarted(ctx, job);
    DestroyObject(mgr);
  }
  UnlockObject(mgr);
  return nullptr;
}

}  // namespace

std::string PrintOwnText(const char* iso) {
  std::string out(std::strlen(iso) * 2 + 1, '\0');  // an own code takes at most two bytes
  AsciiToUser(iso, &out[0]);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string PrintErrorTemplate(char which, uint32_t value) {
  char num[16];
  switch (which) {
    case 'A': std::snprintf(num, sizeof num, "%u", value); return Template("Szerver hiba: ", num);
    case 'B':
      std::snprintf(num, sizeof num, "%04X", value & 0xFFFF);
      return Template("Váratlan válasz: ", num);
    case 'C':
      std::snprintf(num, sizeof num, "%04X", value & 0xFFFF);
      return Template("Váratlan üzenet: ", num);
    default: return Template("Nyomtatási hiba", "");
  }
}

std::string ErrorTextWithRef(TPrintContext* ctx, const TDref* ref) {
  // Reopens the template: its last byte, the closing mark, is dropped, then the separator, the
  // reference and a new closing mark follow, so <text> becomes <text:reference>.
  std::string t = ctx->ErrorText.empty() ? PrintErrorTemplate('D') : ctx->ErrorText;
  if (ref) {
    if (!t.empty()) t.pop_back();
    t += kOwnSeparator;
    DREFTOSTRCTX c;
    const char* s = DrefToStr_r(ref, &c);
    t += PrintOwnText(s ? s : "");
    t += kOwnClose;
  }
  return t;
}

// Returns 1 only for a started job. With a wrong command or a null job nothing is touched; past
// these checks StartJob owns the job, even when the result is 0.
int PrintModuleStart(_tevent_* start, size_t module_data_len, TPrintInitFn init,
                     uintptr_t module_value) {
  if (!start || start->Command != cmPrint) return 0;
  TPrintJob* job = reinterpret_cast<TPrintJob*>(start->Param1);
  if (!job) return 0;
  return StartJob(job, module_data_len, init, module_value) ? 1 : 0;
}

TManager* PrintModuleStartEx(TPrintJob* job, size_t module_data_len, TPrintInitFn init,
                             uintptr_t module_value) {
  if (!job) return nullptr;
  return StartJob(job, module_data_len, init, module_value);
}

// Comes back only after the program has answered. cmPrintNext lets the job go on; other answers go
// into StopCommand or to HandleUnexpectedEvent, so callers must check Stopped() afterwards.
void SendPrintBlock(TPrintContext* ctx, uint32_t message) {
  if (ctx->Stopped()) {
    ctx->Block.clear();
    return;
  }
  Publish(ctx);
  if (PostMessage(ProgramOf(ctx), message, ctx->PageNo, 0, 0, 0, 0) != 1) {
    Stop(ctx, cmPrintError);
    return;
  }
  _tevent_* ev = WaitEvent(ctx->Manager);
  if (!ev) {
    Stop(ctx, cmPrintCancel);
    return;
  }
  if (ev->Command == cmPrintNext) return;
  if (!TakeProgramAnswer(ctx, ev)) HandleUnexpectedEvent(ctx, ev, 0);
}

void AsyncCallback(TPrintContext* ctx, uint32_t kind, uintptr_t value) {
  if (ctx->Stopped()) return;
  if (kind == pcbRecord || kind == pcbRecordAlt) {
    // Text already laid out must reach the program before the callback about the record; that
    // exchange may itself stop the job.
    SendPrintBlock(ctx, cmPrintBlock);
    if (ctx->Stopped()) return;
  }
  // The program gets the context itself and may work on it while this thread waits, as
  // DrivePrintJob does with RecBuf.
  if (PostMessage(ProgramOf(ctx), cmAsyncCallback, reinterpret_cast<uintptr_t>(ctx), kind, value, 0,
                  0) != 1) {
    Stop(ctx, cmPrintError);
    return;
  }
  _tevent_* ev = WaitEvent(ctx->Manager);
  // Only the same command counts as an answer; anything else, cmAbort included, cancels the job. A
  // packet that came with it has to be freed here.
  if (!ev || ev->Command != cmAsyncCallback) {
    if (ev && (ev->Command == cmServiced || ev->Command == cmRefused))
      _FreePacket(reinterpret_cast<Packet*>(ev->Param4));
    Stop(ctx, cmPrintCancel);
  }
}

void StopPrint(TPrintContext* ctx, uint32_t message) { Stop(ctx, message); }

int SetIndent(TPrintContext* ctx, int value, int flags) {
  // Flag 2 sets the indent, flag 1 adds to it, and 2 wins when both are given. Results stop at 0:
  // indent 3 with value -5 gives 0, where unsigned arithmetic would wrap to a huge number.
  if (flags & 2)
    ctx->Indent = uint32_t(value < 0 ? 0 : value);
  else if (flags & 1)
    ctx->Indent = uint32_t(int64_t(ctx->Indent) + value < 0 ? 0 : int64_t(ctx->Indent) + value);
  return flags;
}

uint32_t CurrentRecNo(const TPrintContext* ctx) {
  if (!ctx->CurRec || !ctx->CurRec->DbRec) return 0;
  uint32_t v;
  std::memcpy(&v, &ctx->CurRec->DbRec->Dref, 4);
  return v;
}

// Does not return: WaitAnswer relies on the throw when a request has no id.
void NemMentEl(TPrintContext* ctx, unsigned site) {
  Log("NemMentEl(%u)\n", site);
  Stop(ctx, cmPrintError);
  throw varkona_exception(217, cmPrintError, kSource, 310);
}

void RosszValasz(unsigned site, _tevent_* ev) {
  uint16_t code = uint16_t(ev->Param1);
  Log("RosszValasz(%u, %04X, %04X)\n", site, ev->Command, code);
  if (ev->Command == cmServiced || ev->Command == cmRefused)
    _FreePacket(reinterpret_cast<Packet*>(ev->Param4));
  // The packet is freed, so the pointer is cleared in case the event is looked at again. The
  // function always ends in the throw.
  ev->Param4 = 0;
  throw varkona_exception(216, code, kSource, 298);
}

// Returns the event only when the id, the code and the packet all fit; the packet is then still in
// Param4 for the caller. Null means that the event was dealt with here, and the caller must look
// at StopCommand and LastServerError. Ids are compared in their low 16 bits.
_tevent_* WaitAnswer(TPrintContext* ctx, uint16_t id, uint16_t expected, unsigned site) {
  if (!id) NemMentEl(ctx, site);
  _tevent_* ev = WaitEvent(ctx->Manager);
  if (!ev) {
    Stop(ctx, cmPrintCancel);
    return nullptr;
  }
  if (ev->Command == cmServiced && uint16_t(ev->Param3) != id) RosszValasz(site, ev);
  if (ev->Command == cmServiced && uint16_t(ev->Param1) == expected && ev->Param4) return ev;
  HandleUnexpectedEvent(ctx, ev, id);
  return nullptr;
}

// Gives up the open request, if there is one, and turns the event into a state of the job. A
// refusal and a timeout throw after setting StopCommand; the other cases return.
void HandleUnexpectedEvent(TPrintContext* ctx, _tevent_* ev, uint16_t id) {
  if (id) ctx->Service->Cancel(ctx->Manager, id);
  Packet* pck = (ev->Command == cmServiced || ev->Command == cmRefused)
                    ? reinterpret_cast<Packet*>(ev->Param4)
                    : nullptr;
  switch (ev->Command) {
    case cmAbort: ctx->StopCommand = cmPrintCancel; return;
    case cmPrintDone: ctx->StopCommand = cmPrintDone; return;
    case cmRefused:
      _FreePacket(pck);
      ev->Param4 = 0;
      ctx->StopCommand = cmRefused;
      throw varkona_exception(202, 0, kSource, __LINE__);
    case cmTimeOut:
      ctx->StopCommand = cmTimeOut;
      throw varkona_exception(203, 0, kSource, __LINE__);
    case cmServiced: {
      uint16_t code = uint16_t(ev->Param1);
      if (code == saError) {
        uint16_t err = 0;
        const PNHEADER h = pck ? GetPacketMem(pck) : nullptr;
        // The error number is the two bytes at offset 4, so a packet shorter than 6 bytes leaves
        // err at 0.
        if (h && h->length >= 6) std::memcpy(&err, reinterpret_cast<const uint8_t*>(pck) + 4, 2);
        ctx->LastServerError = err;
        ctx->ErrorText = PrintErrorTemplate('A', err);
        // Error 50 does not stop the job: the caller gets no answer but finds the number in
        // LastServerError.
        if (err != 50) ctx->StopCommand = cmServiced;
      } else {
        ctx->ErrorText = PrintErrorTemplate('B', code);
        ctx->StopCommand = cmServiced;
      }
      _FreePacket(pck);
      ev->Param4 = 0;
      return;
    }
    case cmPrintCancel:
    case cmPrintFirst:
    case cmPrintNext:
    case cmPrintError:
      ctx->StopCommand = ev->Command;
      ctx->ErrorText = PrintErrorTemplate('C', ev->Command);
      return;
    default: ctx->ErrorText = PrintErrorTemplate('C', ev->Command); return;
  }
}

// Called once for a job, as it deletes the context. The reason gives the first choice of message,
// a StopCommand of cmPrintCancel overrides it, and StartFailed overrides both: reason 4 after a
// cancel still posts cmPrintCancel.
void EndPrintJob(TPrintContext* ctx, int reason) {
  uint32_t final_message = (reason == 0 || reason == 1) ? cmPrintDone : cmPrintError;
  if (ctx->StopCommand == cmPrintCancel) final_message = cmPrintCancel;
  if (ctx->StartFailed) final_message = cmPrintError;
  if (ctx->OnCleanup) ctx->OnCleanup(ctx);
  // Must be stored before the final message is posted, because the program may delete the link as
  // soon as it gets that message.
  if (final_message == cmPrintError && ctx->LinkGiven && ctx->Link)
    ctx->Link->ErrorText = ctx->ErrorText.empty() ? PrintErrorTemplate('D') : ctx->ErrorText;
  TPrintJob* job = ctx->Job;
  if (ctx->OwnHitSet) ctx->Service->ThKill(ctx->Manager, job->HitSet);
  _FreePacket(ctx->HitSetPage);
  ctx->HitSetPage = nullptr;
  ctx->RecBuf.clear();
  while (PopRecord(ctx)) {
  }
  for (auto& r : ctx->RecStack) FreeMemRec(&r);
  TClientObject* program = ProgramOf(ctx);
  if (program) PostMessage(program, final_message, 0, 0, 0, 0, 0);
  if (job->Observer) {
    // PageNo is already that of the next page, so 4 is reported as 3 pages.
    uint32_t pages = ctx->PageNo ? ctx->PageNo - 1 : 0;
    PostMessage(job->Observer, final_message, pages, ctx->Items[1].HitSet, ctx->Items[2].HitSet,
                ctx->Items[3].HitSet, ctx->Items[4].HitSet);
  }
  delete job;
  ctx->Job = nullptr;
  if (!ctx->LinkGiven) delete ctx->Link;
  ctx->Link = nullptr;
  ctx->Refs.clear();
  delete ctx->Cache;
  ctx->Cache = nullptr;
  DestroyObject(ctx->Manager);
  // Runs before ModuleData is freed, so the module can still release what its data refers to.
  if (ctx->OnFree) ctx->OnFree(ctx);
  std::free(ctx->ModuleData);
  delete ctx;
}

void PrintThreadMain(TManager* mgr) {
  TPrintContext* ctx = static_cast<TPrintContext*>(mgr->Data);
  // From here on this thread is the one that frees the context, and StartJob must not.
  if (auto took = ctx->ThreadTook) took->store(true);
  ctx->Manager = mgr;
  try {
    RunPrintJob(ctx);
  } catch (...) {
    // Ends the job for the program and the observer before the exception goes on; the context is
    // gone after this call.
    EndPrintJob(ctx, 4);
    throw;
  }
}
