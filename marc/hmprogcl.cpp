/*
 * Provides the program services over a server connection: the library identity, reading and
 * changing records, key searches, hit sets and key lists. An object uses the connection it is
 * given or opens and later closes its own, and loads the identity while it is being built.
 * Requests go out through the manager calls, and pages and key lists are checked for size before
 * their contents are used. Hit-set walks run through pages_, which asks for each page by way of
 * the function set up in the constructor. The answer holding a key list is kept by the object,
 * because the caller's list points into it.
 */
#include "hmprogcl.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "clcatalog.h"
#include "clevent.h"
#include "clhits.h"
#include "clmanager.h"
#include "clobject.h"
#include "clreply.h"
#include "clrequest.h"
#include "imperr.h"
#include "labrec.h"
#include "libparams.h"
#include "packet.h"
#include "qvdefs.h"
#include "qvuserstr.h"
#include "srchpck.h"
#include "srvpck.h"

namespace {

// The identity texts shared by every program object of the process.
struct TLibraryTexts {
  std::string Id, AltId;
  // Set only when the texts were read from the server, so that later objects skip that request.
  bool Loaded = false;
};
TLibraryTexts& Texts() {
  static TLibraryTexts t;
  return t;
}

enum : uint16_t {
  kFormAll = 511,
  kFormSearch = 0x11FF,
  kKeyCount = 25,
  kNoMax = 0xFFFF,
  kFirstRecIndex = LIB_INDEX_SYSTEM | 0x8000,
};

// Param4 is taken as a packet only for these two commands; for other events the result is null.
Packet* EventBody(_tevent_* ev) {
  if (!ev || (ev->Command != cmServiced && ev->Command != cmRefused)) return nullptr;
  return reinterpret_cast<Packet*>(ev->Param4);
}

unsigned BodyLength(const Packet* p) { return GetPacketMem(const_cast<Packet*>(p))->length; }

// The body of an answer event as bytes; the event's packet is freed.
std::vector<uint8_t> TakeBody(_tevent_* ev) {
  std::vector<uint8_t> v;
  if (Packet* p = EventBody(ev)) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    // An answer with another code, such as a refusal, gives an empty result, but its packet is
    // freed all the same.
    if (p->Code == saExpKeys) v.assign(b, b + BodyLength(p));
    __FreePacket(p);
    // Cleared so that the freed packet cannot be reached through the event again.
    ev->Param4 = 0;
  }
  return v;
}

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The reference of the first record of data file df under the system index, or false.
bool FirstRecord(TManager* client, uint8_t df, TDref* out) {
  TDbRec* r = Man_FindRecByKey(client, kFirstRecIndex, "", df, NO_LOCK_REQ);
  if (!r) return false;
  *out = r->Dref;
  // The record came as a packet owned by this function; its reference has been copied out before
  // the packet goes.
  __FreePacket(reinterpret_cast<Packet*>(r));
  return true;
}

}  // namespace

void CClientHmProg::ResetLibraryTexts() { Texts() = TLibraryTexts(); }

CClientHmProg::CClientHmProg(TManager* client)
    : client_(client), owns_(client == nullptr), pages_([this](const TExpKeysRequest& r) {
        // The function reads client_ when it is called, not when it is set up, so it also sees a
        // connection opened later in the constructor body.
        TExpKeysPage page;
        page.Index = r.Th;
        page.After = r.PageSize;
        page.Dref = r.LastRef;
        page.HasDref = true;
        page.Drefk = r.RefKey;
        page.HasDrefk = true;
        // Points into the request, which outlives this call; the page description is not kept.
        page.Key = r.KeyText.c_str();
        page.Forma = r.FormList;
        page.Dupl = r.Dups != 0;
        return TakeBody(Man_GetExpKeys(client_, page));
      }) {
  if (owns_) client_ = CreateManager(0, 0x20000000, nullptr, nullptr);
  try {
    LoadIdentity();
  } catch (...) {
    LibId.clear();
    LibAltId.clear();
    // A constructor that throws does not get its destructor run, so a connection opened here must
    // be closed by hand before the exception goes on.
    CloseConnection();
    throw;
  }
}

CClientHmProg::~CClientHmProg() {
  ReleaseKeyList();
  CloseConnection();
}

void CClientHmProg::LoadIdentity() {
  LibraryContext* ctx = ThreadOrProcessLibrary();
  if (!ctx || !ctx->LibRec.DbRec) return;
  PMemRec lib = &ctx->LibRec;
  LibDref = lib->DbRec->Dref;
  const void* g = GetFldAddr(lib, LIB_FLD_GLOBDATA);
  TDref gd;
  // The global data reference comes from the library record if the field is long enough, otherwise
  // from the first record of that data file, and is null if neither exists.
  if (g && GetFldSize(lib, LIB_FLD_GLOBDATA) >= sizeof(TDref)) {
    std::memcpy(&gd, g, sizeof gd);
    GlobDataDref = gd;
  } else if (FirstRecord(client_, LIB_DF_GLOBDATA, &gd)) {
    GlobDataDref = gd;
  } else {
    GlobDataDref.MakeNull();
  }
  TLibraryTexts& t = Texts();
  // The central library's texts take precedence and refresh the shared copy each time. Only
  // without them is the server asked, and not again once that has succeeded.
  if (ctx->CentralLib && ctx->CentralLib->DbRec) {
    LoadLibraryTexts(ctx->CentralLib, t.Id, t.AltId);
  } else if (!t.Loaded) {
    TDbRec* r = Man_FindRecByKey(client_, kFirstRecIndex, "", LIB_DF_PLAIN, NO_LOCK_REQ);
    if (r) {
      TMemRec mr;
      SetMemRec(&mr, r);
      LoadLibraryTexts(&mr, t.Id, t.AltId);
      FreeMemRec(&mr);
      // Set only after a record was found, so a failed lookup is tried again by the next object.
      t.Loaded = true;
    }
  }
  LibId = t.Id;
  LibAltId = t.AltId;
}

int CClientHmProg::ReadRecord(PMemRec mr, const TDref* ref) {
  if (!mr || !ref) return 1;
  FreeMemRec(mr);  // a record already bound to the handle is released first
  return Man_ReadRecInto(client_, ref, mr, 0) == 0 ? 0 : 1;
}

char* CClientHmProg::RecordText(const TDref* ref, int16_t form) {
  if (!ref) return nullptr;
  char* s = Man_ReadRecStr(client_, ref, uint16_t(form));
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  // The text arrives in memory from new[] and is handed on in memory from malloc, so the caller
  // releases it with free. The result is null if that allocation fails.
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy) std::memcpy(copy, s, n + 1);
  delete[] s;
  return copy;
}

int CClientHmProg::FindKey(int16_t index, TDref* out, const char* key) {
  if (!out || !key) return HM_KEY_NOT_FOUND;
  // Clearing first means that a failed search leaves a zeroed reference, not the caller's old
  // value.
  std::memset(out, 0, sizeof *out);
  std::vector<uint8_t> page =
      TakeBody(Man_GetExpKeysAt(client_, uint16_t(index), out, nullptr, key));
  if (page.empty() || !ExpKeysPageFits(page.data(), page.size())) return HM_KEY_NOT_FOUND;
  if (U16(&page[EXPKEYS_NUM]) == 0) return HM_KEY_NOT_FOUND;
  const uint8_t* e = &page[U16(&page[EXPKEYS_OFFS])];
  // The server answers with a page of keys, so its first entry is a hit only if its text matches
  // the key asked for.
  if (xStrNICmp(reinterpret_cast<const char*>(e + EXPKEY_TEXT), key, HM_KEYBUF_SIZE) != 0)
    return HM_KEY_NOT_FOUND;
  std::memcpy(out, e + EXPKEY_REF, sizeof *out);
  return 0;
}

int CClientHmProg::ModifyRecord(PMemRec mr) {
  if (!mr || !mr->DbRec) return IMP_ERR_MODIFY;
  // A record without a reference is added instead of changed; a failure then comes back as
  // IMP_ERR_WRITE, not IMP_ERR_MODIFY.
  if (IsNullDref(&mr->DbRec->Dref)) return AddRecord(mr);
  // The write lock has to be obtained before the change is sent; without it nothing is changed.
  if (!Man_ChgLock(client_, &mr->DbRec->Dref, WRITE_LOCK)) return IMP_ERR_MODIFY;
  if (!Man_ChangeRec(client_, mr->DbRec, 0)) return IMP_ERR_MODIFY;
  return 0;
}

int CClientHmProg::DeleteRecord(PMemRec mr, int check) {
  if (!mr || !mr->DbRec) return IMP_ERR_MODIFY;
  if (!Man_DelRec(client_, &mr->DbRec->Dref, int16_t(check ? 1 : 0))) return IMP_ERR_MODIFY;
  return 0;
}

int CClientHmProg::AddRecord(PMemRec mr) {
  if (!mr || !mr->DbRec) return IMP_ERR_WRITE;
  if (!Man_WriteRec(client_, mr->DbRec, 0)) return IMP_ERR_WRITE;
  return 0;
}

uint16_t CClientHmProg::NewTh(uint16_t formList, bool, uint16_t) {
  return Man_ThNew(client_, 0, nullptr, formList);
}

const char* CClientHmProg::GetThFirst(uint16_t th, TDref* ref, char* key) {
  return pages_.GetThFirst(th, ref, key);
}

const char* CClientHmProg::GetThNext(uint16_t th, TDref* ref, char* key, TDref*, char*) {
  return pages_.GetThNext(th, ref, key);
}

int CClientHmProg::FindByKeys(int count, const uint16_t* idx, const void* const* keys,
                              int filterCount, const int16_t* filterDfs) {
  if (count <= 0 || !idx || !keys) return 0;
  std::vector<int> indexes(idx, idx + count);
  std::vector<const char*> texts;
  for (int i = 0; i < count; i++) texts.push_back(static_cast<const char*>(keys[i]));
  std::vector<uint8_t> dfs;
  // A null filter list leaves dfs empty, and the search then gets no data file list. File numbers
  // are passed on as single bytes.
  for (int i = 0; filterDfs && i < filterCount; i++) dfs.push_back(uint8_t(filterDfs[i]));
  int32_t found = 0;
  uint16_t th =
      Man_FindKeyRec(client_, count, indexes.data(), texts.data(), kNoMax, kKeyCount, kFormSearch,
                     1, int(dfs.size()), dfs.empty() ? nullptr : dfs.data(), &found);
  return found > 0 ? th : 0;
}

int CClientHmProg::FindByRefs(int count, const uint16_t* idx, const TDref* const* refs,
                              int filterCount, const int16_t* filterDfs) {
  // The server filters by one data file: the first of the list.
  if (count <= 0 || !idx || !refs || filterCount <= 0 || !filterDfs) return 0;
  std::vector<TDref> keys;
  for (int i = 0; i < count; i++) {
    // One missing reference cancels the whole search instead of narrowing it to the others.
    if (!refs[i]) return 0;
    keys.push_back(*refs[i]);
  }
  int32_t found = 0;
  uint16_t th = Man_FindKeyRecDref(client_, unsigned(count), idx, keys.data(), -1, kKeyCount,
                                   kFormSearch, 1, uint8_t(filterDfs[0]), &found);
  return found > 0 ? th : 0;
}

int CClientHmProg::KillTh(uint16_t th) { return Man_ThKill(client_, th) ? 1 : 0; }

// Any key list handed out earlier points into this packet and the offsets, so it must not be used
// after this call.
void CClientHmProg::ReleaseKeyList() {
  if (keyList_) __FreePacket(keyList_);
  keyList_ = nullptr;
  keyOffs_.clear();
}

// Fills kl with pointers into memory owned by this object. They hold until the next CreateKeyList,
// DelKeyList or the end of the object. The previous list is released even if this call then fails.
int CClientHmProg::CreateKeyList(PMemRec mr, TKeyList* kl) {
  if (!kl) return KEY_NOT_FOUND;
  *kl = TKeyList();
  ReleaseKeyList();
  if (!mr || !mr->DbRec) return KEY_NOT_FOUND;
  Packet* p = Man_KeyListEx(client_, mr->DbRec);
  if (!p) return KEY_NOT_FOUND;
  // The answer: its head (apKeyList: code, request code, key count), one 4-byte offset per key,
  // then the keys; every key's head must lie inside the answer.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  const uint8_t* offs = b + sizeof(apKeyList);
  size_t len = BodyLength(p);
  // The count is read only if the head is complete; a shorter answer is refused below.
  unsigned num = len >= sizeof(apKeyList) ? U16(b + offsetof(apKeyList, StrNum)) : 0;
  // With 3 keys the head of 6 bytes and 12 bytes of offsets put the first key at 18.
  size_t keysAt = sizeof(apKeyList) + sizeof(uint32_t) * size_t(num);
  bool ok = len >= sizeof(apKeyList) && keysAt <= len;
  for (unsigned i = 0; ok && i < num; i++) {
    uint32_t off;
    std::memcpy(&off, offs + sizeof off * i, sizeof off);
    // The sum is formed in 64 bits, so a very large offset cannot wrap round and appear to lie
    // inside the answer.
    ok = uint64_t(keysAt) + off + HM_KEY_HEAD_SIZE <= len;
  }
  if (!ok) {
    __FreePacket(p);
    return KEY_NOT_FOUND;
  }
  keyList_ = p;
  // The offsets follow the 6-byte head, not 4-byte aligned: they are read from a copy.
  keyOffs_.resize(num);
  if (num) std::memcpy(keyOffs_.data(), offs, sizeof(uint32_t) * size_t(num));
  kl->KeyNum = uint16_t(num);
  kl->KeyBegOffs = keyOffs_.data();
  kl->Keys = b + keysAt;
  return 0;
}

// Releases the held list whichever kl is passed, even a null one.
void CClientHmProg::DelKeyList(TKeyList* kl) {
  if (kl) *kl = TKeyList();
  ReleaseKeyList();
}

void CClientHmProg::CloseConnection() {
  // A connection passed in by the caller is left open. Clearing the pointer makes a second call do
  // nothing.
  if (owns_ && client_) {
    DestroyObject(client_);
    client_ = nullptr;
  }
}

// Sends the request and waits for the answer with the same id. No connection, no id or no answer
// gives errNoMem, an answer other than saOk gives errUnwanted, and an exception on the way gives
// errBadPacket.
int CClientHmProg::SetThLife(uint16_t th, bool) {
  if (!client_) return errNoMem;
  try {
    uint16_t id = Send_ThLifeEx(client_->Address, th, true);  // the server always keeps it
    if (!id) return errNoMem;
    _tevent_* ev = WaitReply(client_, id, saOk, 0, 0);
    if (!ev) return errNoMem;
    Packet* p = EventBody(ev);
    // The code must be read before the packet is freed.
    bool ok = p && p->Code == saOk;
    if (p) __FreePacket(p);
    ev->Param4 = 0;
    if (!ok) return errUnwanted;
    return 0;
  } catch (const std::exception&) {
    return errBadPacket;
  }
}

int32_t CClientHmProg::GetIndexRefCount(uint16_t idx) {
  try {
    Packet* p = Man_IdxInfo(client_, idx);
    if (!p) return -1;
    apIdxInfo a;
    // The answer is copied into a local structure so that the packet can be freed before the count
    // is returned. A result of -1 means no answer or an exception, which keeps it apart from a
    // count of 0.
    std::memcpy(&a, p, sizeof a);
    __FreePacket(p);
    return a.KeyNum;
  } catch (const std::exception&) {
    return -1;
  }
}
