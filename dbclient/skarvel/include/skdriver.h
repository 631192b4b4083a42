// skarvel's query run: the question from the command line, compiled and run by the server, the
// hit count, and the hit set handed to one output (references, reference-key pairs, MARC files,
// raw record files, or a print module).
//
// The run reaches the server only through IQueryServer (the client library's question, hit-walk,
// record and print calls), so its rules are tested with a fake. Text goes to the two sinks of
// QueryIo (standard output and standard error).
//
// Results of RunQuery: 0 done (also with no hits); 7 a value refused before any output (skip
// against max or the hit count, a bad output directory or MARC character set, a template name,
// question or value list too long, a --kvt library the database does not have); -1 no hit set;
// 1 an output failure (a file that could not be written, an export the driver refused, a hit set
// or print job that failed). Failures of the server requests leave as the request's exception.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clcontext.h"
#include "dref.h"
#include "hmprog.h"
#include "labrec.h"
#include "qvcodepage.h"

// The texts a user types (the question, --par and --set values) are UTF-8 here: every letter the
// command line or the list file held, checked against the system's own set (QuestionTextToOwn)
// before the run; the run converts them to the own set for the server.
struct QueryOptions {
  std::string Question;  // the positional argument (a list file already replaced by its text)
  bool HasKvt = false;
  std::string Kvt;
  bool HasDep = false;
  long Dep = 0;
  bool DrefOnly = false, SysAll = false, Megj = false, Php = false, ShowPass = false;
  std::string FilePrt;
  bool NoOpt = false, Explain = false, Profile = false, Runtime = false;
  uint32_t Skip = 0, Max = 0;
  bool Count = false, NoCount = false, Expand = false, Dref = false, Append = false;
  bool HasHunMarc = false, HasHunFile = false, HasSave = false, HasHunChset = false;
  std::string HunMarc, HunFile, Save, HunChset;
  uint16_t Cols = 0;
  std::vector<std::string> Par, Set;

  // The options of the command line (the context's parameter map, ParValues and SetValues).
  static QueryOptions FromContext(const TClientContext& ctx);
};

// What the print driver reads and updates (the program side of a print job).
struct PrintState {
  uint8_t KeepBuffer = 0;
  uint32_t BufferPos = 0;
  uint32_t MaxCount = 0;
  uint32_t Counted = 0;
  uint32_t SkipCount = 0;
  uint8_t Framed = 0;
  uint32_t Printed = 0;
  uint8_t RawText = 0;
  // Set when the job failed (it did not start, or ended with cmPrintError; a cut by MaxCount is
  // no failure): the reason, ISO-8859-2, without a line end.
  bool Failed = false;
  std::string Error;
};

struct QueryIo {
  std::function<void(const std::string&)> Out;    // ISO-8859-2 text for standard output
  std::function<void(const std::string&)> Err;    // ISO-8859-2 text for standard error
  std::function<void(const std::wstring&)> WOut;  // wide text for standard output (print jobs)
  // Progress of a long output (records done of the total; done == total ends it): ISO-8859-2 text
  // on standard error, only when that is a terminal; empty otherwise.
  std::function<void(uint32_t done, uint32_t total)> Progress;
};
// The sinks of the program: the console printers (the console's code set).
QueryIo ConsoleIo();
// Flushes standard output: 0, or the error number of its first write that failed (a full disk,
// a reader that went away), whatever wrote it.
int StandardOutputError();

class IQueryServer {
 public:
  virtual ~IQueryServer() = default;
  // Record conversion always on, and the library of that lib record the current one.
  // false: the database has no library with this lib record (nothing changed).
  virtual bool UseLibrary(const TDref& lib) = 0;
  // The compiled question (own-set question text; flags 0x4000: no merging of like searches).
  virtual std::string Compile(const std::string& question, unsigned flags) = 0;
  // The plan text (own set).
  virtual std::string Explain(const std::string& compiled, const std::vector<std::string>& pars,
                              const std::vector<std::string>& sets) = 0;
  // Runs the question: the hit set's number (0xFFFF none) and size; one time per step when asked.
  virtual void Run(const std::string& compiled, const std::vector<std::string>& pars,
                   const std::vector<std::string>& sets, std::vector<uint32_t>* times,
                   uint16_t* hitset, uint32_t* size) = 0;
  // Walks the hit set: the first skip hits left out, at most up to hit number max (0: no limit);
  // keys: the key text of each hit (own set) as well. False when a page could not be had.
  virtual bool EachHit(uint16_t hitset, bool keys, uint32_t skip, uint32_t max,
                       const std::function<bool(const TDref&, const std::string&)>& fn) = 0;
  // The record packet as received (header and body, the buffer's length in *len); null when the
  // record cannot be read. The caller frees it with FreeDbRec.
  virtual PDbRec ReadRecord(const TDref& ref, size_t* len) = 0;
  // The program services the MARC export reads records through.
  virtual IHmProg* Programs() = 0;
  // Prints the hit set through a print module (standard or template); true when the job ended
  // done. state is updated (Printed).
  virtual bool Print(bool templ, PrintState& state, uint16_t hitset, uint16_t cols,
                     const std::wstring* params) = 0;
};

// The question pieces: split at ";", line feed and carriage return outside quoted texts (a ";;"
// interval inside "..." or '...' stays), trimmed of blanks and tabs, empty ones left out, joined
// by line feeds.
std::string SplitQuestion(const std::string& text);
// A text the user typed (Unicode) in the system's own character set. False, with *why set to the
// refusal (ISO-8859-2, one line, naming `what`, the character's place and its code point), when a
// character has no code in the own set: no letter is ever replaced by another or by a mark.
bool QuestionTextToOwn(const std::wstring& text, const std::string& what, std::string* own,
                       std::string* why);
// UTF-8 -> the own set; a character without an own-set code (already refused) is left out.
std::string Utf8ToOwn(const std::string& utf8);
// Pieces of a text split by the same rule (empty pieces kept, a trailing delimiter adds none).
std::vector<std::string> SplitPieces(const std::string& text, const char* delims);
// " /DREFONLY"-style parameters of the standard print module.
std::string StandardPrintParams(const QueryOptions& o);
// The count line ("" when none is printed).
std::string CountLine(const QueryOptions& o, uint32_t size, bool templ);
// The profile lines: the total, then each step time with its plan line (an empty text where the
// plan has fewer lines than times; times beyond the plan's lines are all printed).
std::string ProfileText(const std::vector<uint32_t>& times, const std::vector<std::string>& steps,
                        bool detail);
// The step lines of a plan ("* U", "* &", "* %").
std::vector<std::string> PlanSteps(const std::string& plan);

int RunQuery(const QueryOptions& o, IQueryServer& server, const QueryIo& io);
