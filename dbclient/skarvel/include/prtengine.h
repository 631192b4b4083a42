// The print engine: print jobs, the message protocol between the program's thread and the job's
// print manager thread, the print context that print modules work on, the page and text layout
// and the record loop with its field printers.
//
// A job runs in two threads. The program hands a TPrintJob to a module's start function; the
// module calls PrintModuleStart, which makes the context, the link block and a print manager (a
// client-runtime manager with a thread of its own, whose waits throw on a signal) and posts
// cmmPrintStart to the program. From then on the two sides talk only by posted messages, and each
// waits for the other's answer, so the job, the link block, the page block and the record buffer
// need no locks:
//
//   program                          manager thread (PrintThreadMain)
//   <- cmmPrintStart(link)
//   cmPrintFirst ->                  run the records (PrintJobRecords)
//   <- cmAsyncCallback(ctx,kind,v)   notification; the program posts cmAsyncCallback back
//   <- cmPrintBlock(PageNo)          a block in link BlockLen/BlockText; an empty one ends a page
//   cmPrintNext ->                   block taken
//   <- cmPrintWindow(PageNo)         the last block; the job is complete
//   cmPrintDone ->                   (cmPrintFirst prints the job again)
//   <- cmPrintDone | cmPrintCancel | cmPrintError   final message; the program frees the link
//
// Any answer may be cmPrintCancel or cmPrintError instead. Job states:
//   created --cmmPrintStart posted--> ready --cmPrintFirst--> running --cmPrintWindow--> complete
//   complete --cmPrintFirst--> running;  any --stop/final command--> ended --EndPrintJob-->
//   released
//
// Ownership: the engine owns the job from the call of the module's start function, also when the
// start fails; it owns the link block until cmmPrintStart is posted. Once the manager's thread has
// taken the job (a flag set first thing on that thread), only that thread releases it; a start
// that fails before releases it itself. Pointers travel only in the pointer-wide event parameters.
//
// The engine reaches records through IPrintRecordService: every request leaves with the manager's
// address and its answer arrives on the manager's queue as cmServiced (p1 answer code, p3 request
// id, p4 the answer packet), as the client library delivers answers. Tests and tools/dev/skprint
// give their own service; the client's is PrintClientService().
//
// Texts are in the system's own character set (one byte a code, codes from 256 as the escape byte
// 3 and the low byte); texts a module hands in as ISO-8859-2 are converted first.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dref.h"
#include "labrec.h"
#include "qvunicode.h"  // IDEZO_CH

struct TManager;
struct TClientObject;
struct _tevent_;
struct Packet;

// ---- Messages ------------------------------------------------------------------------------
enum : uint32_t {
  cmPrint = 31,
  cmPrintWindow = 22,
  cmPrintBlock = 3597,
  cmPrintCancel = 3598,
  cmPrintDone = 3599,
  cmPrintFirst = 3600,
  cmPrintNext = 3601,
  cmPrintError = 3602,
  cmmPrintStart = 3631,
  cmPrintStarted = 6181,
  cmAsyncCallback = 6186,
};

// Kinds of cmAsyncCallback.
enum : uint32_t {
  pcbFirstRecord = 0,
  pcbLoopEnd = 1,
  pcbRecord = 2,
  pcbPage = 3,
  pcbRecordAlt = 4,
  pcbTextDone = 5,
  pcbDeleted = 7,
};

// Own-set codes that the layout reads as marks (see qvcore/owncharset.tsv for their characters).
enum : unsigned {
  PRT_APOSTROPHE_CH = 43,   // ' : escaped in attribute mode
  PRT_QUOTE_CH = IDEZO_CH,  // " (44): escaped in attribute mode
  PRT_LESS_CH = 70,         // < : replaced in attribute mode
  PRT_GREATER_CH = 71,      // > : replaced in attribute mode
  PRT_SEQNO_CH = 72,        // $ : the record's sequence number in a record header or trailer
  PRT_AMP_CH = 74,          // & : the record's reference in a record header or trailer;
                            //     replaced in attribute mode
  PRT_BACKSLASH_CH = 312,   // \ : the escape of attribute mode
  PRT_PAGE_REF_CH = 6,      // stands for PRT_AMP_CH in a prepared page header or footer
};
// Bits of TPrintContext::AttrMode: which codes attribute mode escapes or replaces.
enum : uint32_t {
  ATTR_ESC_APOSTROPHE = 1,  // PRT_APOSTROPHE_CH -> PRT_BACKSLASH_CH PRT_APOSTROPHE_CH
  ATTR_ESC_QUOTE = 2,       // PRT_QUOTE_CH -> PRT_BACKSLASH_CH PRT_QUOTE_CH
  ATTR_ENTITIES = 4,        // entity sequences (empty here: the codes are dropped)
};

enum : unsigned {
  PRINT_BLOCK_MAX = 2047,  // codes of one published block (an escape pair may make 2048)
  PRINT_WORD_MAX = 128,    // bytes of the word buffer
  PRINT_STACK_DEPTH = 12,  // record stack entries
  PRINT_CACHE_CAPACITY = 2048,
  PRINT_PAGE_ENTRIES = 256,  // hit-set entries asked for per page
  PRINT_HEADER_MAX = 253,    // bytes of a prepared page header or footer
  PRINT_RECBUF_START = 1096,
  PRINT_RECBUF_STEP = 1024,
};

// ---- The job -------------------------------------------------------------------------------
class IPrintRecordService;

// The print job record. The program makes it with new (the defaults below), sets what it needs and
// hands it to a module's start function, which takes it over.
struct TPrintJob {
  uint32_t DevParam1 = 1;
  uint32_t Reserved1 = 32000;
  uint32_t DevParam2 = 1;
  uint32_t PageLength = 65;
  uint32_t PageWidth = 77;
  uint32_t Indent = 0;
  uint32_t Reserved2 = 0;
  uint32_t LeftMargin = 0;
  uint32_t Columns = 1;
  uint32_t ColumnWidth = 77;
  uint32_t EmptyLineMode = 2;
  char LinePrefix[34] = {};
  char LineSuffix[34] = {};
  char ColumnSeparator[34] = {};
  uint16_t Reserved3 = 0xFFFF;
  uint16_t HitSet = 0xFFFF;  // 0xFFFF: none (SingleRecord or RefList)
  TClientObject* Observer = nullptr;
  char PageHeader[254] = {};
  char PageFooter[254] = {};
  uint32_t RecordLines = 0;
  char RecordHeader[254] = {};
  char RecordTrailer[254] = {};
  TDref SingleRecord = NullRef();
  TDref SortRef = NullRef();
  char Params[128] = {};
  TClientObject* ProgramObject = nullptr;
  uint32_t RecordCopies = 0;
  const void* PrinterDesc = nullptr;
  const char* PrinterName = "";
  const std::vector<TDref>* RefList = nullptr;  // copied at the start; the program keeps it
  uint32_t JobCopies = 0;
  char CopySeparator[254] = {};
  IPrintRecordService* Service = nullptr;  // null: the client's service

  static TDref NullRef() {
    TDref d{};
    d.RecId.RecNo = 0xFFFFFF;
    d.RecId.Dfile = 0;
    d.UniqNum = 255;
    return d;
  }
};

// The link block: pointer-wide slots, owned by the program from cmmPrintStart on.
struct TPrintLink {
  enum : unsigned {
    Manager = 0,
    Program = 1,
    BlockLen = 12,
    BlockText = 13,
    HeaderLen = 14,
    HeaderText = 15,
    FooterLen = 16,
    FooterText = 17,
    DevParam2 = 18,
    DevParam1 = 19,
    PageLength = 20,
    PageWidth = 21,
    PrinterDesc = 27,
    PrinterName = 28,
    Slots = 29,
  };
  uintptr_t Slot[Slots] = {};
  // Why the job failed (own set), written by the job before its final cmPrintError when the
  // program holds the link.
  std::string ErrorText;
};

// The program's reference on a job's print manager, taken when cmmPrintStart arrives. The job's
// thread drops the manager's own references when the job ends, and the record leaves the object
// table while that thread is still running; a program that waits for the end (WaitManagerEnd)
// must hold the manager from before, or the wait finds nothing to wait for. Released on the
// object-manager thread, the last reference joins the thread there.
class TPrintManagerHold {
 public:
  TPrintManagerHold() = default;
  ~TPrintManagerHold() { Release(); }
  TPrintManagerHold(const TPrintManagerHold&) = delete;
  TPrintManagerHold& operator=(const TPrintManagerHold&) = delete;
  // Holds mgr while it is registered; false (nothing held) when the job has let it go already.
  bool Take(TManager* mgr);
  // Waits until the manager's thread has ended, then lets the manager go.
  void WaitEnd();
  // Lets the manager go without waiting.
  void Release();
  TManager* Held() const { return Mgr; }

 private:
  TManager* Mgr = nullptr;
};

// ---- The record cache ----------------------------------------------------------------------
struct TDrefLess {
  bool operator()(const TDref& a, const TDref& b) const;
};

class TRecordCache {
 public:
  explicit TRecordCache(size_t capacity = PRINT_CACHE_CAPACITY) : Capacity(capacity) {}
  ~TRecordCache();
  TRecordCache(const TRecordCache&) = delete;
  TRecordCache& operator=(const TRecordCache&) = delete;

  struct Entry {
    std::string Text;      // display text; empty when not read
    PDbRec Rec = nullptr;  // own duplicate; null when not read
  };
  Entry* Find(const TDref& ref);
  Entry& Get(const TDref& ref);  // makes an empty entry when there is none
  void Touch(const TDref& ref);
  void Trim();
  size_t Size() const { return Map.size(); }

 private:
  size_t Capacity;
  std::map<TDref, Entry, TDrefLess> Map;
  std::list<TDref> Lru;  // least recently used first
};

struct TPageEntry {
  TDref Ref;
  TDref RefKey;
  const char* Key;
};

// ---- The context ---------------------------------------------------------------------------
struct TPrintContext;
typedef int (*TPrintFirstFn)(TPrintContext* ctx);
typedef int (*TPrintRecordFn)(TPrintContext* ctx, int flag);
typedef void (*TPrintVoidFn)(TPrintContext* ctx);
typedef int (*TPrintInitFn)(TPrintContext* ctx);
typedef void (*TPrintRepCallback)(TPrintContext* ctx, int user);
typedef int (*TPrintModuleStart)(_tevent_* start);

struct TPrintItemSlot {
  std::string Text;  // at most 100 bytes
  uint32_t Num1 = 0, Num2 = 0;
  uint16_t HitSet = 0;
};

struct TPrintContext {
  // Settings read by the engine.
  int AsciiTexts = 1;
  char* Params = nullptr;  // the job's Params (upper-cased at the start of a run)
  // The current record.
  TMemRec* CurRec = nullptr;
  int32_t PrintedCount = 0;
  uint32_t LastChar = 0;
  int32_t OccNo = 0;
  uint32_t SeqNo = 0;
  uint32_t HitSetSize = 0;
  TDref RecRef{};
  uint32_t RecType = 0, RecFile = 0;
  // Page state.
  uint32_t PageLine = 1, PageLines = 0;
  int Continuous = 0;
  uint32_t Column = 0, Width = 0, Indent = 0;
  int Truncate = 0, OccPrinted = 0;
  uint32_t AttrMode = 0;  // ATTR_...
  int ItemMode = 0;
  TPrintItemSlot Items[5];
  TDref TopRef{};
  int32_t CharsOut = 0;
  std::string Block;  // the page block (at most 2047 codes and an escape pair's second byte)
  // References copied from the job's RefList.
  std::vector<TDref> Refs;
  size_t RefIndex = 0;
  bool HasRefList = false;
  // The word buffer and layout state.
  std::string Word;  // at most PRINT_WORD_MAX bytes
  uint32_t WordChars = 0;
  int WordMode = 1, InRecord = 1;
  int32_t RecStartLine = 0, RecBlockLines = 0;
  uint32_t RecCopy = 0, JobCopy = 0, PageNo = 0, ColumnsFilled = 0;
  size_t ColEnd[5] = {};
  // Links.
  TPrintJob* Job = nullptr;
  Packet* HitSetPage = nullptr;
  std::vector<TPageEntry> PageEntryList;  // the entries of HitSetPage
  bool PageLast = false;
  uint32_t PageCursor = 0;   // index of the next entry of the page
  uint32_t EntriesSeen = 0;  // hit-set entries taken in this run
  int OwnHitSet = 0;
  std::string RecBuf;  // the record buffer (lines ended by code 5)
  size_t RecCap = 0;   // its allocated size as the layout counts it
  TManager* Manager = nullptr;
  TPrintLink* Link = nullptr;
  _tevent_* StopEvent = nullptr;  // null while the job runs
  uint32_t StopCommand = 0;       // the command of StopEvent (the embedded event's when own)
  bool StopOwn = false;           // StopEvent is the embedded event
  TMemRec* ParentRec = nullptr;
  // Scratch.
  std::string CodeText;
  std::string ErrorText;
  uint32_t ContCounter = 1;
  std::string PreparedHeader, PreparedFooter;
  // The record stack.
  TMemRec RecStack[PRINT_STACK_DEPTH];
  TDref RefStack[PRINT_STACK_DEPTH] = {};
  int Depth = 0;
  uint16_t LastServerError = 0;
  TRecordCache* Cache = nullptr;
  // The module.
  size_t ModuleDataLen = 0;
  void* ModuleData = nullptr;
  int FormFeedAsChar = 0;
  TPrintRecordFn OnRecord = nullptr;
  TPrintFirstFn OnFirst = nullptr;
  TPrintVoidFn OnEnd = nullptr, OnCleanup = nullptr, OnFree = nullptr;
  uintptr_t ModuleValue = 0;
  IPrintRecordService* Service = nullptr;
  std::string Published;                          // the block the program reads (link slots)
  bool LinkGiven = false;                         // cmmPrintStart posted: the link is the program's
  bool StartFailed = false;                       // the start aborts the manager
  std::shared_ptr<std::atomic<bool>> ThreadTook;  // set first thing on the manager's thread

  bool Stopped() const { return StopCommand != 0; }
};

// ---- The record service --------------------------------------------------------------------
// Each call sends one request with the manager's address and returns its request id (0: not
// sent); the answer comes to the manager's queue as cmServiced (p1 code, p2 body length + 16,
// p3 id, p4 the packet, which the engine frees with _FreePacket).
class IPrintRecordService {
 public:
  virtual ~IPrintRecordService() = default;
  virtual uint16_t ReadRec(TManager* mgr, const TDref& ref, uint16_t forma, uint16_t lock) = 0;
  virtual uint16_t GetExpKeys(TManager* mgr, uint16_t hitset, uint16_t before, uint16_t after,
                              const TDref* ref, const TDref* refkey, const char* key,
                              uint16_t flags) = 0;
  virtual uint16_t ThSort(TManager* mgr, uint16_t hitset, uint16_t flags, const TDref& sort) = 0;
  virtual uint16_t SendAliasRec(TManager* mgr, const TDbRec* rec, uint16_t forma) = 0;
  virtual uint16_t ThNew(TManager* mgr, const TDref& ref, uint16_t flags) = 0;
  virtual void ThKill(TManager* mgr, uint16_t hitset) = 0;
  // An empty hit set (answered by apThNew) and one item added to a hit set (operation 3 of the
  // item request: the reference with its text, answered by saThMod). 0: not sent.
  virtual uint16_t ThNewEmpty(TManager*, uint16_t) { return 0; }
  virtual uint16_t ThItemAdd(TManager*, uint16_t, const TDref&, const std::string&) { return 0; }
  virtual void Cancel(TManager* mgr, uint16_t id) = 0;
};
// The service over the client library's request stubs and the request builders of stdmod/.
IPrintRecordService* PrintClientService();

// ---- Job protocol ---------------------------------------------------------------------------
int PrintModuleStart(_tevent_* start, size_t module_data_len, TPrintInitFn init,
                     uintptr_t module_value);
TManager* PrintModuleStartEx(TPrintJob* job, size_t module_data_len, TPrintInitFn init,
                             uintptr_t module_value);
void SendPrintBlock(TPrintContext* ctx, uint32_t message);
void AsyncCallback(TPrintContext* ctx, uint32_t kind, uintptr_t value);
void StopPrint(TPrintContext* ctx, uint32_t message);
int SetIndent(TPrintContext* ctx, int value, int flags);
uint32_t CurrentRecNo(const TPrintContext* ctx);
// Waits for the answer (code expected) to request id; the event (its packet the caller's) or null.
_tevent_* WaitAnswer(TPrintContext* ctx, uint16_t id, uint16_t expected, unsigned site);
void HandleUnexpectedEvent(TPrintContext* ctx, _tevent_* ev, uint16_t id);
[[noreturn]] void NemMentEl(TPrintContext* ctx, unsigned site);
[[noreturn]] void RosszValasz(unsigned site, _tevent_* ev);
// A copy of the last error text; with a reference, the reference text is put before its end.
std::string ErrorTextWithRef(TPrintContext* ctx, const TDref* ref);
// The engine's error templates (own set): "<" text [":" number] ">" in own codes.
std::string PrintErrorTemplate(char which, uint32_t value = 0);
// An ISO-8859-2 text (a message of the engine, a code-list text) in the own set.
std::string PrintOwnText(const char* iso);
void EndPrintJob(TPrintContext* ctx, int reason);
void PrintThreadMain(TManager* mgr);

// ---- Text layout ----------------------------------------------------------------------------
void OutputText(TPrintContext* ctx, const char* text, int from_iso);
void NewLine(TPrintContext* ctx, int forced);
void PrintLoop(TPrintContext* ctx, int force);
int PutChar(TPrintContext* ctx, unsigned c);
uint32_t FlushWord(TPrintContext* ctx);
void PadToIndent(TPrintContext* ctx);
void RightAlignText(TPrintContext* ctx, uint32_t column, const char* text, int byte_flag);
void PrintNumber(TPrintContext* ctx, const char* prefix, int32_t value, int width,
                 const char* suffix);
void PrintDate(TPrintContext* ctx, const char* prefix, int32_t date, const char* suffix);
void PrintRecordHeaderLine(TPrintContext* ctx, const char* text, int mark, int continuing);
// Item mode: StartItemMode(slot 1-4) sends the ordinary codes that follow into the slot's text
// (at most 100 bytes) instead of the page, and sets Truncate; slot 0 returns to normal output
// (the two numbers are kept with the slot). StoreItemText adds the slot's text as an item of the
// slot's hit set (made on first use, empty, flags 0x8000) for the current record: the text, then,
// when number 1 is set, code 14 and number 1 as six digits, ">" and number 2 when it is set, and
// code 34; the slot's text is emptied. No answer stops the job (cmPrintCancel).
void StartItemMode(TPrintContext* ctx, int slot, uint32_t num1, uint32_t num2);
void StoreItemText(TPrintContext* ctx);
// Appends one byte to the page block, publishing it first so that an escape pair is never split.
void BlockAppend(TPrintContext* ctx, uint8_t byte);

// ---- Records and fields ---------------------------------------------------------------------
int PrintJobRecords(TPrintContext* ctx);
// The record (an own copy, the caller's) or null.
PDbRec ReadPrintRecord(TPrintContext* ctx, const TDref& ref, unsigned site);
void SetPrintRecord(TPrintContext* ctx, PDbRec rec, const char* key);
int PushRecord(TPrintContext* ctx);
int PopRecord(TPrintContext* ctx);
const char* FieldText(TPrintContext* ctx, unsigned fld, unsigned occ);
int32_t FieldAsInt(TPrintContext* ctx, unsigned fld, unsigned occ);
int32_t FieldAsLong(TPrintContext* ctx, unsigned fld, unsigned occ);
unsigned CountVisibleOccurrences(TPrintContext* ctx, unsigned fld);
int PrintField(TPrintContext* ctx, const char* prefix, unsigned fld, unsigned occ);
void PrintFieldOccurrences(TPrintContext* ctx, const char* prefix, unsigned fld, unsigned first,
                           unsigned last, const char* sep, const char* suffix);
void PrintMainField(TPrintContext* ctx, const char* prefix, int fld, const char* suffix);
void PrintRepField(TPrintContext* ctx, TPrintRepCallback cb, unsigned fld, unsigned first,
                   unsigned last, const char* prefix, const char* sep, const char* suffix,
                   int user);
// New texts (own set), or empty with ok false when none.
bool LinkedRecordText(TPrintContext* ctx, const TDref& ref, std::string* out);
bool SubRecordText(TPrintContext* ctx, TMemRec* sub, std::string* out);

// The hit-set page answer: header, entry offsets, entries. A page is taken only when Num entry
// offsets fit in the body and every entry (its fixed part and its key's NUL) lies inside it.
bool ParseHitSetPage(const Packet* page, std::vector<TPageEntry>* entries, uint32_t* total,
                     bool* last);

// The engine's operations for print modules below this library (stdmod/stdprtmod.h): installs the
// table once; PrintModuleStart installs it too.
void InstallPrintEngine();
