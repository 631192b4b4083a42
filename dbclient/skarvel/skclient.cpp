// skarvel over the client library: the query server of the worker, the print driver and the
// library loader (skclient.h).
#include "skclient.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "clconsole.h"
#include "clevent.h"
#include "clhits.h"
#include "clhost.h"
#include "cllog.h"
#include "clquestion.h"
#include "clreply.h"
#include "hmprogcl.h"
#include "libparams.h"
#include "packet.h"
#include "prttemplate.h"
#include "qvunicode.h"
#include "skfiles.h"
#include "skopts.h"
#include "stdprtmod.h"
#include "vkexcept.h"

// Carries a query run from console output to the worker's TManager and back. ClientQueryServer
// passes the steps of a query to the worker and keeps the compiled packet between them, so Compile
// has to come before Explain or Run. Its Print goes through PrintHitSet, which starts a job and
// then answers the job's events until one of them ends it. Console writes share one record of the
// first standard output failure, which StandardOutputError reports. LoadSkarvelLibraries installs
// the host callbacks before it loads anything.
#define MAINLOG(flags, ...) UnitLog(LOGCH_APP, "MAIN", (flags), __VA_ARGS__)

namespace {

// The error number of the first write of standard output that failed; 0 while none did.
std::atomic<int> g_stdoutError{0};

// The exchange succeeds only while the stored value is 0, so a later EPIPE can't hide an earlier
// ENOSPC. Callers clear errno before writing, so that an old value isn't taken for the cause; a
// failed stream with no errno counts as EIO.
void NoteStdoutError() {
  int e = errno;
  int none = 0;
  if (std::ferror(stdout)) g_stdoutError.compare_exchange_strong(none, e ? e : EIO);
}

}  // namespace

int StandardOutputError() {
  errno = 0;
  // Buffered output may fail only when it is flushed, so the result covers just what was written
  // before this call.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) NoteStdoutError();
  return g_stdoutError.load();
}

QueryIo ConsoleIo() {
  QueryIo io;
  io.Out = [](const std::string& s) {
    errno = 0;
    ConPrintf("%s", s.c_str());
    NoteStdoutError();
  };
  io.Err = [](const std::string& s) { ConFPrintf(stderr, "%s", s.c_str()); };
  io.WOut = [](const std::wstring& w) {
    std::string t = CConsoleConverter::get().UnicodeToConsole(w.c_str(), int(w.size()));
    errno = 0;
    fwrite(t.data(), 1, t.size(), stdout);
    NoteStdoutError();
  };
  // Progress stays unset when standard error is not a terminal, so users of QueryIo must test it
  // before calling.
  if (isatty(STDERR_FILENO)) {
    // At most twice a second, and the last state once; the line is cleared at the end.
    io.Progress = [](uint32_t done, uint32_t total) {
      static auto last = std::chrono::steady_clock::time_point();
      static auto start = std::chrono::steady_clock::now();
      auto now = std::chrono::steady_clock::now();
      if (done < total && now - last < std::chrono::milliseconds(500)) return;
      last = now;
      if (done >= total) {
        ConFPrintf(stderr, "\r%60s\r", "");
        return;
      }
      double secs = std::chrono::duration<double>(now - start).count();
      // Time left assumes a steady rate: 200 of 1000 records in 10 s gives 10 * 800 / 200 = 40 s.
      // Zero done would divide by zero, so it shows 0.
      unsigned left = done ? unsigned(secs * (total - done) / done) : 0;
      ConFPrintf(stderr, "\r  %u/%u rekord (%u%%), hátra: %u:%02u ", done, total,
                 total ? unsigned(uint64_t(done) * 100 / total) : 0u, left / 60, left % 60);
    };
  }
  return io;
}

namespace {

// A null manager or a refused message becomes an exception, so the print loop doesn't go on to
// wait for an answer to a message that was never sent.
void Post(TManager* mgr, uint32_t cmd, uintptr_t p1 = 0, uintptr_t p2 = 0, uintptr_t p3 = 0) {
  if (!mgr || PostMessage(mgr, cmd, p1, p2, p3, 0, 0) != 1)
    throw varkona_exception(201, 0, kDumpMainUnit, __LINE__);
}

std::wstring OwnToWide(const char* text, size_t len) {
  return VarkonaToUnicode(text, unsigned(len), Q2U_LINEBREAK | Q2U_CONTROLS | Q2U_KEEP5);
}

// The job's error text ("<Szerver hiba: 65>", own set) as ISO-8859-2 without its brackets.
std::string PrintErrorReason(const std::string& own) {
  std::string iso = UnicodeToIso(VarkonaToUnicode(own));
  if (iso.size() >= 2 && iso.front() == '<' && iso.back() == '>')
    iso = iso.substr(1, iso.size() - 2);
  return iso;
}

}  // namespace

// Returns true only when the job ends with cmPrintDone. A cancelled job also returns false but
// leaves st.Failed alone, which is why RunQuery judges the outcome by st.Failed and not by this
// result.
bool PrintHitSet(TManager* prog, TPrintModuleStart start, PrintState& st, uint16_t hitset,
                 uint16_t width, const std::wstring* params, const QueryIo& io,
                 IPrintRecordService* service) {
  if (hitset == 0xFFFF) return false;
  TPrintJob* job = new (std::nothrow) TPrintJob();
  if (!job) return false;
  job->Service = service;
  job->Observer = nullptr;
  job->HitSet = hitset;
  job->ProgramObject = prog;
  if (width) job->PageWidth = width;
  if (params) {
    std::string own = UnicodeToVarkona(*params);
    // Copies at most one byte less than the field holds; RunQuery refuses longer template names
    // beforehand.
    std::strncpy(job->Params, own.c_str(), sizeof job->Params - 1);
  }
  _tevent_* ev =
      MakeEvent(EVENT_KIND_MESSAGE, cmPrint, reinterpret_cast<uintptr_t>(job), 0, 0, 0, 0);
  // Without an event the job was never handed over, so it is still deleted here; after start it
  // must not be.
  if (!ev) {
    delete job;
    return false;
  }
  InstallPrintEngine();     // the standard module reaches the engine through its operations table
  int started = start(ev);  // takes the job over, also when it fails
  ReleaseEvent(ev);
  if (!started) {
    st.Failed = true;
    st.Error = "a nyomtatás nem indult el (a sablon vagy a nyomtató modul hibás)";
    return false;
  }
  unsigned page_width = 0;
  std::wstring pending;
  TPrintLink* link = nullptr;
  TManager* mgr = nullptr;
  TPrintManagerHold hold;
  uint32_t cancel = 0;
  for (;;) {
    _tevent_* e = WaitEvent(prog);
    if (!e) {
      // PostMessage is called directly because an exception from Post would skip the delete of
      // link.
      if (mgr && cancel) PostMessage(mgr, cancel, 0, 0, 0, 0, 0);
      delete link;
      return false;
    }
    switch (e->Command) {
      case cmmPrintStart:
        // From here on this function owns link and frees it on the paths that return; the manager
        // taken from it receives the later answers.
        link = reinterpret_cast<TPrintLink*>(e->Param1);
        mgr = reinterpret_cast<TManager*>(link->Slot[TPrintLink::Manager]);
        hold.Take(mgr);
        page_width = unsigned(link->Slot[TPrintLink::PageWidth]);
        MAINLOG(5, "cmmPrintStart (%p)\n", static_cast<void*>(link));
        Post(mgr, cmPrintFirst);
        cancel = cmPrintCancel;
        break;
      // Text gathers in pending until a record or loop end writes it out; the block is answered
      // with cmPrintNext even when it carries no text.
      case cmPrintBlock:
        MAINLOG(5, "cmPrintBlock(%d)\n", int(link ? link->Slot[TPrintLink::BlockLen] : 0));
        if (link && link->Slot[TPrintLink::BlockText])
          pending += OwnToWide(reinterpret_cast<const char*>(link->Slot[TPrintLink::BlockText]),
                               link->Slot[TPrintLink::BlockLen]);
        Post(mgr, cmPrintNext);
        break;
      case cmPrintWindow: Post(mgr, cmPrintDone); break;
      case cmAsyncCallback: {
        uintptr_t kind = e->Param2;
        MAINLOG(5, "cmAsyncCallback(%d)\n", int(kind));
        bool stop = false;
        if (kind == pcbLoopEnd || kind == pcbRecord) {
          TPrintContext* ctx = reinterpret_cast<TPrintContext*>(e->Param1);
          // BufferPos marks where the unread part of RecBuf starts; a position past the end falls
          // back to 0 so the subtraction below can't wrap.
          if (st.BufferPos > ctx->RecBuf.size()) st.BufferPos = 0;
          pending +=
              OwnToWide(ctx->RecBuf.data() + st.BufferPos, ctx->RecBuf.size() - st.BufferPos);
          ctx->RecBuf.clear();
          st.BufferPos = 0;
          // Skipped items drop their text but still count towards MaxCount below: a skip of 10
          // with a max of 30 prints items 11 to 30, the same 20 that ShownCount gives.
          if (st.SkipCount) {
            --st.SkipCount;
          } else if (kind == pcbRecord && st.Framed) {
            std::string frame = PrintFramedRecord(Dref2Str(&ctx->RecRef), "", page_width);
            io.WOut(IsoToUnicode(frame.substr(0, frame.size() - 2)) + L"\n" + pending + L"\n");
            ++st.Printed;
          } else {
            io.WOut(st.RawText ? pending : pending + L"\n");
            if (kind == pcbRecord) ++st.Printed;
          }
          pending.clear();
          // A MaxCount of 0 means no limit, and Counted then stays untouched.
          if (st.MaxCount && ++st.Counted >= st.MaxCount) stop = true;
        } else if (kind == pcbDeleted) {
          const TDref* ref = reinterpret_cast<const TDref*>(e->Param3);
          std::string rt = ref ? Dref2Str(ref) : std::string();
          if (st.Framed) {
            std::string frame = PrintFramedRecord(rt, "Törölt rekord\n", page_width);
            io.WOut(IsoToUnicode(frame));
          } else {
            io.WOut(IsoToUnicode("\n// torolt rekord: " + rt + "\n\n"));
          }
        }
        // The callback gets one answer: either a cancel, or its own three parameters sent back
        // unchanged.
        if (stop)
          Post(mgr, cmPrintCancel);
        else
          Post(mgr, cmAsyncCallback, e->Param1, e->Param2, e->Param3);
        break;
      }
      case cmPrintCancel:
      case cmPrintDone:
      case cmPrintError: {
        uint32_t cmd = e->Command;
        MAINLOG(5, "Printing has finished (%d)\n", int(cmd));
        if (cmd == cmPrintError) {
          st.Failed = true;
          // The reason is copied into st before link, which holds the original, is deleted.
          st.Error = link && !link->ErrorText.empty()
                         ? PrintErrorReason(link->ErrorText)
                         : std::string("a nyomtatás hibával ért véget");
          if (!LogIsStderr()) MAINLOG(1 | LOGM_NO_ECHO, "printing failed: %s\n", st.Error.c_str());
        }
        delete link;
        hold.WaitEnd();
        return cmd == cmPrintDone;
      }
      default:
        MAINLOG(1, "printing: unknown command arrived (%04x)\n", unsigned(e->Command));
        break;
    }
  }
}

namespace {

// Borrows the worker, which must outlive it, and owns the compiled packet. The query string given
// to Explain and Run is ignored; they use the packet of the last Compile.
class ClientQueryServer : public IQueryServer {
 public:
  ClientQueryServer(TManager* w, const QueryIo& io) : Worker(w), Io(io) {}
  ~ClientQueryServer() override {
    if (Compiled) _FreePacket(Compiled);
  }
  bool UseLibrary(const TDref& lib) override {
    // An unknown library is refused before any setting changes, so the earlier selection stays in
    // force.
    if (!FindLibrary(&lib)) return false;
    SetRecConvMode(2);
    SelectLibrary(&lib, 1);
    return true;
  }
  std::string Compile(const std::string& q, unsigned flags) override {
    if (Compiled) _FreePacket(Compiled);
    Compiled = CompileQuestion(Worker, q.c_str(), flags);
    if (!Compiled) throw varkona_exception(208, 0, kDumpMainUnit, __LINE__);
    return "compiled";
  }
  std::string Explain(const std::string&, const std::vector<std::string>& pars,
                      const std::vector<std::string>& sets) override {
    // The block must live until the call returns, because a.Sets points into it; no substitutions
    // are passed as null.
    std::vector<uint8_t> block = SetBlock(sets);
    TQuestionArgs a;
    a.Params = pars;
    a.Sets = block.empty() ? nullptr : block.data();
    return Man_ExplainQuestion(Worker, Compiled, a);
  }
  void Run(const std::string&, const std::vector<std::string>& pars,
           const std::vector<std::string>& sets, std::vector<uint32_t>* times, uint16_t* th,
           uint32_t* size) override {
    std::vector<uint8_t> block = SetBlock(sets);
    TQuestionArgs a;
    a.Params = pars;
    a.Sets = block.empty() ? nullptr : block.data();
    TQuestionResult r = Man_Question(Worker, nullptr, Compiled, a, times);
    *th = r.Num;
    *size = r.Count;
  }
  bool EachHit(uint16_t th, bool keys, uint32_t skip, uint32_t max,
               const std::function<bool(const TDref&, const std::string&)>& fn) override {
    ThIterator it;
    it.Set = th;
    it.Forma = keys ? 0x8000 : 511;
    it.Skip = skip;
    it.Max = max;
    bool stopped = false;
    int r = ForEachHit(
        Worker,
        [&](const THitEntry& e) {
          // The walk's callback can't end the walk, so once fn has returned false the remaining
          // hits are passed over.
          if (stopped) return;
          if (!fn(e.Dref, e.Key ? e.Key : "")) stopped = true;
        },
        it);
    return r == 1 || stopped || max != 0;
  }
  PDbRec ReadRecord(const TDref& ref, size_t* len) override {
    // On a null result len is left unset, so callers must test the pointer first.
    TDbRec* p = Man_ReadRec(Worker, &ref, 0);
    if (!p) return nullptr;
    *len = GetPacketMem(reinterpret_cast<Packet*>(p))->length;
    return p;
  }
  // The program services of the MARC export over the worker, made at the first export so that
  // they take the library identity of the context in force then (--kvt selects it first).
  IHmProg* Programs() override {
    if (!Progs) Progs.reset(new CClientHmProg(Worker));
    return Progs.get();
  }
  bool Print(bool templ, PrintState& st, uint16_t th, uint16_t cols,
             const std::wstring* params) override {
    return PrintHitSet(Worker, templ ? FilePrtEntry : StdModuleStart, st, th, cols, params, Io);
  }

 private:
  // The set-substitution block: the same layout as the parameter block (size, count, texts).
  static std::vector<uint8_t> SetBlock(const std::vector<std::string>& sets) {
    // Names and values alternate in the list: RunQuery turns "a=b" into the two entries "a" and
    // "b".
    return PackQuestionParams(sets);
  }
  TManager* Worker;
  QueryIo Io;
  std::unique_ptr<CClientHmProg> Progs;
  Packet* Compiled = nullptr;
};

int ClientRead(PMemRec mr, const TDref* ref) { return clhost::ReadLinkedRecord(mr, ref); }
int ClientFirst(unsigned index, TDref* out, unsigned df) {
  return clhost::GetFirstRecDref(uint16_t(index), out, uint8_t(df));
}
// The text goes in as an argument, so a percent sign in it isn't read as a format.
void ClientLog(const char* text) { clhost::HostPrintf("%s", text); }

}  // namespace

// The caller owns the returned object.
IQueryServer* MakeClientQueryServer(TManager* worker, const QueryIo& io) {
  return new ClientQueryServer(worker, io);
}

int LoadSkarvelLibraries(TClientContext*, bool all, bool loader_flag) {
  LibraryHost host;
  host.ReadLinkedRecord = ClientRead;
  host.GetFirstRecDref = ClientFirst;
  host.Log = ClientLog;
  host.Threaded = true;
  // The host must be in place before the loaders below run, so that they find these callbacks.
  SetLibraryHost(host);
  SelectMainLibrary(3);
  return all ? LoadAllLibraries(loader_flag ? 1 : 0)
             : LoadLibraryParams(nullptr, loader_flag ? 1 : 0);
}
