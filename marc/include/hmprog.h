// Program services: the interface through which the MARC record filler (and the importer's shared
// conversion code) reads records, keys and hit sets, counts records and reports progress, and the
// library identity that every program object carries.
//
//   IProg                      empty root
//   IHmProg : IProg            the 35 operations (ordinary virtual functions)
//   CHmProg : IHmProg          the library identity (GetLibraryId .. GetGlobDataDref)
//   CLocalHmProg : CHmProg     the services over a database opened in this process
//   CClientHmPages             the client's hit-set page walk and progress clock, over a request
//                              seam (the client's own request calls plug into the seam)
//
// Error convention: operations return 0 or a TErrorCode as each line says; null text pointers for
// "nothing"; nothing throws except where a caller-supplied seam throws.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "dref.h"
#include "imperr.h"
#include "qvcdref.h"
#include "srchpck.h"

// The index keys of one record. KeyBegOffs points at KeyNum 4-byte offsets into Keys; a key at
// Keys + offset: its head (i16 index number at byte 0, u8 key-text length + 1 at byte 2), the
// text from byte HM_KEY_HEAD_SIZE.
enum : unsigned { HM_KEY_HEAD_SIZE = 8 };
struct TKeyList {
  uint16_t KeyNum = 0;
  const uint32_t* KeyBegOffs = nullptr;
  const uint8_t* Keys = nullptr;
  uint16_t SumKey = 0;
  uint16_t ItemIdx = 0;
};

// Hit sets are numbered from here; any other result of a search means "no hit set".
enum : unsigned { HM_FIRST_HITSET = 1152 };
// Key buffers passed to GetThFirst / GetThNext hold at least this many bytes.
enum : unsigned { HM_KEYBUF_SIZE = 128 };

class IProg {
 public:
  virtual ~IProg() = default;
};

class IHmProg : public IProg {
 public:
  virtual int ReadRecord(PMemRec mr, const TDref* ref) = 0;
  virtual bool ConfirmStart(bool noAsk) = 0;
  virtual void SetStopFlag(bool stop) = 0;
  virtual bool GetStopFlag() = 0;
  virtual bool CheckBreak() = 0;
  virtual uint32_t* RecordCounter() = 0;
  virtual uint32_t* ErrorCounter() = 0;
  virtual char* RecordText(const TDref* ref, int16_t form) = 0;  // malloc'd; caller frees
  virtual const char* DateText(bool withTime) = 0;
  virtual int FindKey(int16_t index, TDref* out, const char* key) = 0;
  virtual int ModifyRecord(PMemRec mr) = 0;
  virtual int DeleteRecord(PMemRec mr, int check) = 0;
  virtual int AddRecord(PMemRec mr) = 0;
  virtual uint16_t NewTh(uint16_t formList, bool sort, uint16_t user) = 0;
  virtual const char* GetThFirst(uint16_t th, TDref* ref, char* key) = 0;
  virtual const char* GetThNext(uint16_t th, TDref* ref, char* key, TDref* nextRef,
                                char* nextKey) = 0;
  virtual int FindByKeys(int count, const uint16_t* idx, const void* const* keys, int filterCount,
                         const int16_t* filterDfs) = 0;
  virtual int FindByRefs(int count, const uint16_t* idx, const TDref* const* refs, int filterCount,
                         const int16_t* filterDfs) = 0;
  virtual int KillTh(uint16_t th) = 0;
  virtual int DataFilePath(std::string& name) = 0;
  virtual void LogPrintf(const char* fmt, ...) = 0;
  virtual void Progress(uint32_t count, uint32_t pos, uint32_t total) = 0;
  virtual void Printf(const char* fmt, ...) = 0;
  virtual bool ReportError(unsigned code, const char* text, int32_t line) = 0;
  virtual std::string ProgressText() = 0;
  virtual int CreateKeyList(PMemRec mr, TKeyList* kl) = 0;
  virtual void DelKeyList(TKeyList* kl) = 0;
  virtual void CloseConnection() = 0;
  virtual int SetThLife(uint16_t th, bool keep) = 0;
  virtual int32_t GetIndexRefCount(uint16_t idx) = 0;
  virtual std::string GetLibraryId() = 0;
  virtual std::string GetLibraryAltId() = 0;
  virtual CDref GetLibraryDref() = 0;
  virtual CDref GetGlobDataDref() = 0;
  virtual void* GetClient() = 0;
};

// ISO-8859-2 -> the own character set (through Unicode).
std::string IsoToInternalString(const std::string& iso);

// The identity texts of a library record: id = field 32 in ISO-8859-2 without its leading '0' and
// ' ' characters; alternative id = field 87 in ISO-8859-2 as it is. A missing field (or a null
// handle) leaves its text empty; both are cleared first.
enum : unsigned { LIB_FLD_GLOBDATA = 18, LIB_FLD_ID = 32, LIB_FLD_ALTID = 87 };
void LoadLibraryTexts(PMemRec lib, std::string& id, std::string& altId);

// The elapsed-time clock and record counter behind Progress and ProgressText.
struct TProgressClock {
  uint32_t RecordCounter = 0;
  uint32_t StartCount = 0;
  uint32_t LastClock = 0;
  int32_t Elapsed = 1;
  uint32_t ErrorCounter = 0;
  // The first tick only starts the clock; every later one adds the time since the previous.
  void Tick();
  // "(%u:%02u, %3u rek/mp) ": elapsed minutes, seconds and records per second since StartCount.
  std::string Text();
};

// The library identity. Both references start as the null reference of data file 255 (flag
// clear), both texts empty.
class CHmProg : public IHmProg {
 public:
  std::string GetLibraryId() override { return LibId; }
  std::string GetLibraryAltId() override { return LibAltId; }
  CDref GetLibraryDref() override { return LibDref; }
  CDref GetGlobDataDref() override { return GlobDataDref; }

 protected:
  std::string LibId, LibAltId;
  CDref LibDref, GlobDataDref;
};

// The program services over the database that this process has opened (a local stand-in for the
// client's services: records, keys and the library record are read directly). Read-only: the
// writing operations answer as a refused write (306 / 307) and leave the database as it is.
class CLocalHmProg : public CHmProg {
 public:
  // lib: the library record's reference, or null for no current library. The global-data
  // reference is field 18 of that record when present, else the null CDref (flag set).
  explicit CLocalHmProg(const TDref* lib = nullptr);
  ~CLocalHmProg() override;

  int ReadRecord(PMemRec mr, const TDref* ref) override;
  bool ConfirmStart(bool) override { return true; }
  void SetStopFlag(bool stop) override { stop_ = stop; }
  bool GetStopFlag() override { return stop_; }
  bool CheckBreak() override { return false; }
  uint32_t* RecordCounter() override { return &clock_.RecordCounter; }
  uint32_t* ErrorCounter() override { return &clock_.ErrorCounter; }
  char* RecordText(const TDref*, int16_t) override { return nullptr; }
  const char* DateText(bool withTime) override;
  int FindKey(int16_t, TDref* out, const char*) override;
  int ModifyRecord(PMemRec) override { return 307; }
  int DeleteRecord(PMemRec, int) override { return 307; }
  int AddRecord(PMemRec) override { return 306; }
  uint16_t NewTh(uint16_t, bool, uint16_t) override { return 0; }
  const char* GetThFirst(uint16_t, TDref*, char*) override { return nullptr; }
  const char* GetThNext(uint16_t, TDref*, char*, TDref*, char*) override { return nullptr; }
  int FindByKeys(int, const uint16_t*, const void* const*, int, const int16_t*) override {
    return 0;
  }
  int FindByRefs(int, const uint16_t*, const TDref* const*, int, const int16_t*) override {
    return 0;
  }
  int KillTh(uint16_t) override { return 0; }
  int DataFilePath(std::string&) override { return 1; }
  void LogPrintf(const char*, ...) override {}
  void Progress(uint32_t, uint32_t, uint32_t) override { clock_.Tick(); }
  void Printf(const char*, ...) override {}
  bool ReportError(unsigned, const char*, int32_t) override { return false; }
  std::string ProgressText() override { return clock_.Text(); }
  int CreateKeyList(PMemRec, TKeyList* kl) override;
  void DelKeyList(TKeyList* kl) override;
  void CloseConnection() override {}
  int SetThLife(uint16_t, bool) override { return 0; }
  int32_t GetIndexRefCount(uint16_t) override { return -1; }
  void* GetClient() override { return nullptr; }

 private:
  TProgressClock clock_;
  bool stop_ = false;
  char date_[64] = {};  // room for any int the formats may meet
};

// ---- The client's hit-set page walk ---------------------------------------------------------
//
// An apExpKeys answer page (PExpKeys, srchpck.h): the head (Pos: IDX_BTM on the last page of the
// walk; Num, entries in the page; Index, the place of the entry the request named), then one u16
// offset from the page start per entry. An entry (TKeyInPakli): 4 bytes, its reference, a second
// reference, the key text (NUL-terminated within the page).
enum : unsigned {
  EXPKEYS_POS = offsetof(PExpKeys, Pos),
  EXPKEYS_NUM = offsetof(PExpKeys, Num),
  EXPKEYS_INDEX = offsetof(PExpKeys, Index),
  EXPKEYS_OFFS = sizeof(PExpKeys),
  EXPKEY_REF = offsetof(TKeyInPakli, dref),
  EXPKEY_REF2 = offsetof(TKeyInPakli, drefk),
  EXPKEY_TEXT = sizeof(TKeyInPakli),
  EXPKEYS_PAGE_DEFAULT = 32,  // entries per page when the request asks for 0
};

// The page request as it is kept between GetThFirst and GetThNext. It lives only in memory (its
// size is sizeof, and the client's request call builds the wire form from it).
struct TExpKeysRequest {
  uint16_t Th = 0;  // hit set or index
  uint32_t StartOffs = 0;
  uint16_t PageSize = 0;  // 0: the default page
  TDref LastRef = {};     // the reference from which the page is listed
  TDref RefKey = {};      // the second reference of that entry
  std::string KeyText;    // its key text
  uint16_t FormList = 0x1FF;
  uint16_t Dups = 0;
};

// The seam to the server: one request for a page; an empty result is "no answer". A page that is
// not a well-formed apExpKeys page (head, offsets and entries inside it) counts as no answer.
typedef std::function<std::vector<uint8_t>(const TExpKeysRequest&)> TExpKeysSeam;

class CClientHmPages {
 public:
  explicit CClientHmPages(TExpKeysSeam seam) : seam_(std::move(seam)) {}

  // Starts a walk of hit set th from the position in ref / key (the caller's buffers, sent as the
  // position); the first entry's reference is written to ref and its key is returned (a pointer
  // into the held page, valid until the next page is fetched); null for no answer or no entry.
  const char* GetThFirst(uint16_t th, TDref* ref, char* key);
  // The next entry into ref and key (key: HM_KEYBUF_SIZE bytes; at most 127 bytes of whole
  // characters and a NUL); null at the end of the walk, and on every call after it.
  const char* GetThNext(uint16_t th, TDref* ref, char* key);

  bool HoldsPage() const { return !page_.empty(); }

 private:
  bool Valid(const std::vector<uint8_t>& page) const;
  unsigned Num() const;
  const uint8_t* Entry(unsigned i) const;

  TExpKeysSeam seam_;
  TExpKeysRequest req_;
  std::vector<uint8_t> page_;
  int32_t pos_ = -1;
};

// Copies a key text into a key buffer of HM_KEYBUF_SIZE bytes: at most HM_KEYBUF_SIZE - 1 bytes
// that never end inside a byte-3 pair, then a NUL. Returns buf.
char* CopyKeyText(char* buf, const char* key);
