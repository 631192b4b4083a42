// The program side of a print job in the calling thread (prtlocal.h).
#include <cstring>

#include "clcatalog.h"
#include "clevent.h"
#include "clmanager.h"
#include "clobject.h"
#include "linwhandle.h"
#include "linwindow.h"
#include "packet.h"
#include "prtlocal.h"
#include "qvunicode.h"

namespace {
// Plays the program's part of a print job in the calling thread. DrivePrintJob creates a manager
// to receive messages, starts the module with a cmPrint event and answers each message until a
// final one comes or the wait yields nothing. The text of the blocks and the events are gathered
// in the returned run, while TPrintManagerHold keeps the job's manager referenced until its end
// has been waited for.
void PumpPendingMessages() {
  MSG m;
  // Flags 0 leave the message in the queue, so GetMessageW finds it at once instead of blocking.
  // The count bounds the loop even when handlers keep posting.
  for (int n = 0; n < 2000 && PeekMessageW(&m, nullptr, 0, 0, 0); ++n) {
    if (GetMessageW(&m, nullptr, 0, 0) != 0) DispatchMessageW(&m);
  }
}
}  // namespace

bool TPrintManagerHold::Take(TManager* mgr) {
  Release();
  if (!mgr || !LockObject(mgr, 1)) return false;
  Mgr = mgr;
  return true;
}

void TPrintManagerHold::WaitEnd() {
  if (Mgr) WaitManagerEnd(Mgr);
  Release();
}

// Mgr is cleared before the unlock, so a second Release does nothing.
void TPrintManagerHold::Release() {
  TManager* m = Mgr;
  Mgr = nullptr;
  if (m) UnlockObject(m);
}

std::string PrintTextUtf8(const std::string& own) {
  return UnicodeToUtf8(VarkonaToUnicode(own, Q2U_LINEBREAK | Q2U_CONTROLS | Q2U_KEEP5));
}

TPrintRun DrivePrintJob(TPrintJob* job, TPrintModuleStart start, const TPrintAnswerFn& answer,
                        int timeout_ms, bool take_record_text) {
  TPrintRun run;
  TManager* prog = CreateManager(0, MGR_NO_THREAD | MGR_NO_ADDRESS, nullptr, nullptr);
  if (!prog) {
    delete job;
    return run;
  }
  job->ProgramObject = prog;
  _tevent_* ev =
      MakeEvent(EVENT_KIND_MESSAGE, cmPrint, reinterpret_cast<uintptr_t>(job), 0, 0, 0, 0);
  run.Started = ev ? start(ev) : 0;
  if (ev) ReleaseEvent(ev);
  TManager* mgr = nullptr;
  TPrintManagerHold hold;
  TPrintLink* link = nullptr;
  for (;;) {
    PumpPendingMessages();
    // A failed start posts its cmPrintError before it returns, so timeout 0 is enough to collect
    // it.
    _tevent_* e = WaitEventEx(prog, run.Started ? timeout_ms : 0);
    if (!e || e == WAIT_EVENT_TIMEOUT || e == WAIT_EVENT_EMPTY) break;
    TPrintEvent pe;
    pe.Command = e->Command;
    pe.Param1 = e->Param1;
    pe.Param2 = e->Param2;
    pe.Param3 = e->Param3;
    uint32_t reply = 0;
    switch (e->Command) {
      case cmmPrintStart:
        link = reinterpret_cast<TPrintLink*>(e->Param1);
        mgr = reinterpret_cast<TManager*>(link->Slot[TPrintLink::Manager]);
        hold.Take(mgr);
        reply = cmPrintFirst;
        break;
      case cmPrintBlock:
      case cmPrintWindow:
        if (link && link->Slot[TPrintLink::BlockText])
          pe.Text.assign(reinterpret_cast<const char*>(link->Slot[TPrintLink::BlockText]),
                         link->Slot[TPrintLink::BlockLen]);
        run.Text += pe.Text;
        reply = e->Command == cmPrintBlock ? cmPrintNext : cmPrintDone;
        break;
      case cmAsyncCallback:
        // The job thread waits in AsyncCallback for the reply, so its RecBuf can be emptied here;
        // text taken this way does not appear again in a page block.
        if (take_record_text && (e->Param2 == pcbRecord || e->Param2 == pcbLoopEnd)) {
          TPrintContext* ctx = reinterpret_cast<TPrintContext*>(e->Param1);
          pe.Text = ctx->RecBuf;
          ctx->RecBuf.clear();
          run.Text += pe.Text;
        }
        reply = cmAsyncCallback;
        break;
      default: break;
    }
    run.Events.push_back(pe);
    if (e->Command == cmPrintDone || e->Command == cmPrintCancel || e->Command == cmPrintError) {
      run.Final = e->Command;
      break;
    }
    if (answer) {
      // A nonzero answer replaces the default reply; 0 keeps it.
      uint32_t other = answer(run.Events.back(), run.Events.size() - 1);
      if (other) reply = other;
    }
    if (reply && mgr) {
      if (reply == cmAsyncCallback)
        PostMessage(mgr, reply, e->Param1, e->Param2, e->Param3, 0, 0);
      else
        PostMessage(mgr, reply, 0, 0, 0, 0, 0);
    }
  }
  // The link is the program's from cmmPrintStart on.
  delete link;
  if (mgr) {
    hold.WaitEnd();
    // The event is never signalled and the wake mask is 0, so each round is a 10 ms pause: about 2
    // seconds at most, pumping apart.
    for (int n = 0; n < 200 && GetObjectFlags(mgr); ++n) {
      PumpPendingMessages();
      if (GetObjectFlags(mgr)) {
        HANDLE idle = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        MsgWaitForMultipleObjects(1, &idle, FALSE, 10, 0);
        CloseHandle(idle);
      }
    }
  }
  // Answers of the engine's own requests that came after the job ended wait on nobody's queue.
  DestroyObject(prog);
  PumpPendingMessages();
  return run;
}
