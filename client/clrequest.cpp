// Request stubs (clrequest.h). Layouts: srvpck.h, srchpck.h, labrec.h.
#include "clrequest.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "clevcheck.h"
#include "clnetwork.h"
#include "findkeyrec.h"
#include "labchk.h"
#include "qvdefs.h"
#include "qvunicode.h"

namespace {

// Turns client calls into request packets and hands them to the network layer. A stub checks its
// input, allocates a packet for the address, fills the fixed header and puts variable data behind
// it; Send then passes the packet on, and 0 comes back when a stub refuses its input or gets no
// packet. Written and changed records take a longer path: ConvertOutgoing may replace the record,
// SendRecord checks it, and CopyRecord makes the packet that goes out. The write hook is shared by
// all threads, while the conversion switch belongs to one thread.
Packet* Alloc(size_t length, uint16_t address) { return R_AllocPacket(length, address); }

uint8_t* Bytes(Packet* p) { return reinterpret_cast<uint8_t*>(p); }

// Takes a null packet and returns 0 for it, so the result of a builder can be passed in without a
// test. A nonzero trid selects Network_SendTr; 0 selects Network_SendPacket.
uint16_t Send(Packet* p, uint16_t flags, bool reply, uint16_t trid = 0) {
  if (!p) return 0;
  return trid ? Network_SendTr(p, flags, 0xFFFF, reply, trid)
              : Network_SendPacket(p, flags, 0xFFFF, reply);
}

// A copy of a record buffer with the code replaced and the record-string bit cleared.
Packet* CopyRecord(const TDbRec* rec, uint16_t address, uint16_t code) {
  size_t size = DBREC_SIZE(rec);
  // The record must lie at the start of a packet buffer, because the true length is read from that
  // packet's own header.
  const PNHEADER h = GetPacketMem(reinterpret_cast<PPacket>(const_cast<TDbRec*>(rec)));
  // The size the record states about itself may not exceed the buffer, or the memcpy below would
  // read past its end.
  if (size > h->length) return nullptr;
  Packet* p = Alloc(size, address);
  if (!p) return nullptr;
  std::memcpy(p, rec, size);
  TDbRec* r = reinterpret_cast<TDbRec*>(p);
  // Code and Bits are changed in the copy only; the caller's record keeps its own values.
  r->Code = code;
  r->Bits &= uint16_t(~CONTAINS_RECSTR);
  return p;
}

// Whether any repetition of field 9 starts with the two bytes 0x1E 0x1E (the server numbers such
// a record itself).
bool RecordHasAutoNumber(const TDbRec* rec) {
  CAutoMr mr(const_cast<TDbRec*>(rec), false);
  unsigned n = GetRepNum(&mr, 9);
  for (unsigned i = 0; i <= n; ++i) {
    unsigned size = 0;
    const uint8_t* f = static_cast<const uint8_t*>(GetAddrSizeR(&mr, 9, i, &size));
    // The size test comes before the two byte reads, so an absent, empty or one-byte repetition is
    // passed over.
    if (f && size >= 2 && f[0] == 0x1E && f[1] == 0x1E) return true;
  }
  return false;
}

}  // namespace

// Decides whether a record may be read and sent. The tests go from cheap to full: pointer, buffer
// length, then FullRecCheck on the fields, which is reached only when the stated size fits the
// buffer.
bool RecordPasses(const TDbRec* rec) {
  if (!rec) return false;
  const PNHEADER h = GetPacketMem(reinterpret_cast<PPacket>(const_cast<TDbRec*>(rec)));
  // The fixed header must fit before DBREC_SIZE may read the size out of it, so the order of the
  // two tests matters.
  if (h->length < sizeof(TDbRec) || DBREC_SIZE(rec) > h->length) return false;
  CAutoMr mr(const_cast<TDbRec*>(rec), false);
  return FullRecCheck(&mr) == errNothing;
}

// A null pointer gives false here, so callers that must also refuse null test for it separately.
bool IsSubDref(const TDref* dref) { return dref && dref->UniqNum == 0xFFFF; }

// Asks for one record by its reference. A missing reference or a Dfile of 0 stops at the break
// point call and sends nothing.
uint16_t Send_ReadRec(uint16_t address, const TDref* dref, uint16_t forma, uint16_t lock) {
  if (!dref || dref->RecId.Dfile == 0) {
    linux_break_point(0x5252, 0x0001, "stdmod/s_read", 32);
    return 0;
  }
  Packet* p = Alloc(READREC_BODY, address);
  if (!p) return 0;
  rpReadRec* r = reinterpret_cast<rpReadRec*>(p);
  r->Command = srReadRec;
  r->AccessCode = 0x0F0F;
  r->Dref = *dref;
  r->LockReq = lock;
  r->Forma = forma;
  // The second reference is set to the null reference explicitly, so the request names only the
  // record in Dref.
  MakeNullDref(&r->VfldDref);
  return Send(p, SF_REQUEST, true);
}

// Refuses a missing reference and one whose UniqNum is 0xFFFF; check is passed on unchanged, and
// trid decides the send call in Send.
uint16_t Send_DelRec(uint16_t address, const TDref* dref, int16_t check, uint16_t trid) {
  if (!dref || IsSubDref(dref)) return 0;
  Packet* p = Alloc(sizeof(rpDelRec), address);
  if (!p) return 0;
  rpDelRec* r = reinterpret_cast<rpDelRec*>(p);
  r->Command = srDelRec;
  r->Dref = *dref;
  r->Check = check;
  return Send(p, SF_REQUEST, true, trid);
}

// The request format holds a list of lock items behind its header, but this stub sends exactly
// one, so ReqNum and the allocated size must both stay at one item.
uint16_t Send_ChgLock(uint16_t address, const TDref* dref, uint16_t lock, uint16_t trid) {
  if (!dref || IsNullDref(dref) || IsSubDref(dref)) return 0;
  Packet* p = Alloc(sizeof(rpChangeLocks) + sizeof(TLockReqData), address);
  if (!p) return 0;
  rpChangeLocks* r = reinterpret_cast<rpChangeLocks*>(p);
  r->Command = srChangeLocks;
  r->ReqNum = 1;
  TLockReqData item{*dref, lock};
  // The item follows the header without a gap; copying it as bytes makes no demand on the
  // alignment of that position.
  std::memcpy(Bytes(p) + sizeof(rpChangeLocks), &item, sizeof item);
  return Send(p, SF_REQUEST, true, trid);
}

namespace {
// Atomic because one thread may set the hook while others are sending.
std::atomic<TCnvRecWriteHook> g_write_hook{nullptr};
thread_local bool t_recconv = false;

// The record to send after the outgoing conversion (the caller's, or a new one to free after the
// send in *made); null: send nothing.
const TDbRec* ConvertOutgoing(const TDbRec* rec, TDbRec** made) {
  *made = nullptr;
  // Loaded once, so the pointer tested is also the one called even if another thread changes the
  // hook in between.
  TCnvRecWriteHook hook = g_write_hook.load();
  // A null record comes back as null, which the callers take as "send nothing"; without a hook, or
  // when conversion does not apply to this thread, the record goes out as it is.
  if (!rec || !hook || !RecConvApplies(t_recconv)) return rec;
  TDbRec* r = hook(const_cast<TDbRec*>(rec), 0);
  // The hook may return the same record, another one or null. Only a different record is put in
  // *made, so the caller's own record is never freed by the senders.
  if (r && r != rec) *made = r;
  return r;
}

// Common end of the write and change paths. The check runs on the record after conversion, so a
// hook result that fails RecordPasses is not sent either.
uint16_t SendRecord(uint16_t address, const TDbRec* rec, uint16_t code, uint16_t lock,
                    uint16_t trid) {
  if (!RecordPasses(rec)) return 0;
  // Only a plain write switches to the auto-number code; a change request keeps its code whatever
  // field 9 holds.
  if (code == srWriteRec && RecordHasAutoNumber(rec)) code = srWriteRecAuto2;
  Packet* p = CopyRecord(rec, address, code);
  if (!p) return 0;
  // The lock request is written into the packet, not into the caller's record.
  reinterpret_cast<TDbRec*>(p)->LockReq = lock;
  return Send(p, SF_REQUEST, true, trid);
}
}  // namespace

// A null hook turns the conversion off for later sends in every thread.
void SetCnvRecWriteHook(TCnvRecWriteHook hook) { g_write_hook.store(hook); }
// Affects the calling thread only; a new thread starts with the switch off.
void SetThreadRecConv(bool on) { t_recconv = on; }
bool GetThreadRecConv() { return t_recconv; }

uint16_t Send_WriteRec(uint16_t address, const TDbRec* rec, uint16_t lock, uint16_t trid) {
  TDbRec* made;
  const TDbRec* send = ConvertOutgoing(rec, &made);
  if (!send) return 0;
  uint16_t id = SendRecord(address, send, srWriteRec, lock, trid);
  // The converted record can be freed at once, because SendRecord has put its own copy in the
  // packet.
  if (made) FreeDbRec(made);
  return id;
}

// Sends a changed record. The reference inside the record selects the path: a UniqNum of 0xFFFF is
// refused, a null reference means a new record, and the rest go out as srChangeRec.
uint16_t Send_ChangeRec(uint16_t address, const TDbRec* rec, uint16_t lock, uint16_t trid) {
  if (!rec || IsSubDref(&rec->Dref)) {
    linux_break_point(0x5454, 0x0666, "stdmod/s_chgrec", 28);
    return 0;
  }
  // This comes before the conversion, since Send_WriteRec converts by itself and the hook would
  // otherwise run twice.
  if (IsNullDref(&rec->Dref)) return Send_WriteRec(address, rec, lock, trid);
  TDbRec* made;
  const TDbRec* send = ConvertOutgoing(rec, &made);
  if (!send) return 0;
  uint16_t id = SendRecord(address, send, srChangeRec, lock, trid);
  if (made) FreeDbRec(made);
  return id;
}

// The code argument does not become the packet's code: that is srSendAliasRec, and the argument
// travels in ThComms. The record goes out without the conversion hook.
uint16_t Send_SendAlRec(uint16_t address, const TDbRec* rec, uint16_t code) {
  if (!rec) return 0;
  Packet* p = CopyRecord(rec, address, srSendAliasRec);
  if (!p) return 0;
  TDbRec* r = reinterpret_cast<TDbRec*>(p);
  r->Empty = 0;
  r->ThComms = code;
  return Send(p, SF_REQUEST, true);
}

// Uses a whole record as the request body, with only the code, the record-string bit and Empty
// changed in the copy.
uint16_t Send_KeyListEx(uint16_t address, const TDbRec* rec) {
  if (!rec) return 0;
  Packet* p = CopyRecord(rec, address, srKeyListEx);
  if (!p) return 0;
  reinterpret_cast<TDbRec*>(p)->Empty = 0;
  return Send(p, SF_REQUEST, true);
}

uint16_t Send_IdxInfo(uint16_t address, uint16_t index) {
  Packet* p = Alloc(sizeof(rpIdxInfo), address);
  if (!p) return 0;
  rpIdxInfo* r = reinterpret_cast<rpIdxInfo*>(p);
  r->Code = srIdxInfo;
  r->IndexFile = int16_t(index);
  return Send(p, SF_REQUEST, true);
}

// Calls Network_SendTr directly, because Send would take a trid of 0 as the sign to use
// Network_SendPacket.
uint16_t Send_FeatureOp(uint16_t address) {
  Packet* p = Alloc(16, address);
  if (!p) return 0;
  rpFeatureOperation* r = reinterpret_cast<rpFeatureOperation*>(p);
  r->Code = srFeatureOp;
  r->Request = 2;  // the list of the server's features
  // A reply is expected: its deadline ends a set-up that the server never answers.
  return Network_SendTr(p, SF_REQUEST, 0xFFFF, true, 0);
}

// Sends a list with a single set number, two bytes behind the header. No reply is asked for, and
// 0xFFFF is refused before a packet is made.
uint16_t Send_ThKill(uint16_t address, uint16_t th) {
  if (th == 0xFFFF) return 0;
  Packet* p = Alloc(sizeof(rpThKill) + 2, address);
  if (!p) return 0;
  rpThKill* r = reinterpret_cast<rpThKill*>(p);
  r->Code = srThKill;
  r->Num = 1;
  std::memcpy(Bytes(p) + sizeof(rpThKill), &th, 2);
  return Send(p, SF_THKILL, false);
}

uint16_t Send_ThLifeEx(uint16_t address, uint16_t th, bool keep) {
  if (th == 0xFFFF) return 0;
  Packet* p = Alloc(sizeof(rpThLifeEx), address);
  if (!p) return 0;
  rpThLifeEx* r = reinterpret_cast<rpThLifeEx*>(p);
  r->Code = srThLifeEx;
  r->ThNum = th;
  r->Keep = keep ? 1 : 0;
  return Send(p, SF_SESSION, false);
}

// Asks for keys around a starting point, given as a key text, references or both. A null key
// counts as length 0, and the text is copied without its NUL.
uint16_t Send_GetExpKeys(uint16_t address, uint16_t index, uint16_t before, uint16_t after,
                         const TDref* dref, const TDref* drefk, const char* key, uint16_t forma,
                         bool dupl) {
  size_t klen = key ? std::strlen(key) : 0;
  // Keeps the packet within 65000 bytes: a key of 64976 bytes is the longest accepted.
  if (klen > 65000 - 24) return 0;
  Packet* p = Alloc(24 + klen, address);
  if (!p) return 0;
  PGetExpKeys* r = reinterpret_cast<PGetExpKeys*>(p);
  r->Code = srGetExpKeys;
  r->IndexFile = int16_t(index);
  r->Before = int16_t(before);
  r->After = int16_t(after);
  r->Dupl = dupl ? 1 : 0;
  r->FormaLista = forma;
  if (dref)
    r->Dref = *dref;
  else
    MakeNullDref(&r->Dref);
  if (drefk) r->Drefk = *drefk;
  if (klen) std::memcpy(Bytes(p) + sizeof(PGetExpKeys), key, klen);
  return Send(p, SF_REQUEST, true);
}

// Searches by key references. Behind the header come all the indexes and then all the references,
// 2 + 6 bytes for each key: with three keys the tail is 24 bytes, indexes at 0 to 5 and references
// at 6 to 23.
uint16_t Send_FindKeyRec(uint16_t address, unsigned count, const uint16_t* indexes,
                         const TDref* keys, int32_t max_num, uint16_t key_num, uint16_t need_th,
                         uint16_t forma, unsigned mode, uint8_t dfile, uint16_t lock) {
  // Extra keys are dropped without an error; the clamp must come before the size is computed and
  // Num is filled.
  if (count > FINDKEY_MAX_KEYS) count = FINDKEY_MAX_KEYS;
  if (count && (!indexes || !keys)) return 0;
  Packet* p = Alloc(sizeof(TFindKeyRec) + 8 * count, address);
  if (!p) return 0;
  TFindKeyRec* r = reinterpret_cast<TFindKeyRec*>(p);
  // Bit 0x10 asks for a count only, and any other bit selects the "and" form: 0x11 gives
  // srCountKeys, 0x10 srOrCountKeys, 1 srFindKeyRec and 0 srOrFindKeyRec.
  bool and_mode = (mode & ~0x10u) != 0;
  if (mode & 0x10)
    r->Code = and_mode ? srCountKeys : srOrCountKeys;
  else
    r->Code = and_mode ? srFindKeyRec : srOrFindKeyRec;
  r->FormaList = forma;
  r->LockReq = lock;
  // Only the low 16 bits are sent, so -1 becomes 0xFFFF.
  r->MaxNum = uint16_t(max_num);
  r->Num = uint8_t(count);
  r->NeedTh = uint8_t(need_th);
  r->ResTh = 0xFFFF;
  r->Ptr = 0;
  r->Ptr2 = 0;
  r->Dfile[0] = dfile;
  r->Dfile[1] = 0xFF;
  r->KeyNum = key_num;
  uint8_t* tail = Bytes(p) + sizeof(TFindKeyRec);
  if (count) {
    std::memcpy(tail, indexes, 2 * count);
    std::memcpy(tail + 2 * count, keys, 6 * count);
  }
  return Send(p, SF_REQUEST, true);
}

// Walks the variable-length items of a feature answer and returns the first with the identifier.
// The result points into the answer, so it is valid only as long as that packet is.
const FEATUREITEM* FindFeatureItem(const Packet* answer, uint32_t identifier) {
  if (!answer) return nullptr;
  const PNHEADER h = GetPacketMem(const_cast<PPacket>(answer));
  size_t len = h->length;
  if (len < sizeof(apFeatureOperation)) return nullptr;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(answer);
  apFeatureOperation head;
  std::memcpy(&head, b, sizeof head);
  size_t off = sizeof(apFeatureOperation);
  for (unsigned i = 0; i < head.Count; ++i) {
    // The item's header must fit in the packet before its Size can be read.
    if (off + sizeof(FEATUREITEM) > len) return nullptr;
    FEATUREITEM item;
    std::memcpy(&item, b + off, sizeof item);
    if (item.Size == 0) return nullptr;
    // Each item must hold at least one byte beyond its header and end inside the packet; otherwise
    // the walk stops, as the place of the next item cannot be known.
    if (item.Size < sizeof(FEATUREITEM) + 1 || off + item.Size > len) return nullptr;
    if (item.Identifier == identifier) return reinterpret_cast<const FEATUREITEM*>(b + off);
    off += item.Size;
  }
  return nullptr;
}

// Builds a compile or run request as header, query, block1, block2. The length counts a text's
// closing NUL, and either block may be absent.
uint16_t Send_QuestionRequest(uint16_t address, const void* query, size_t length, uint32_t flags,
                              const uint8_t* block1, const uint8_t* block2) {
  if (!query) return 0;
  // Declared outside the conversion branch because query may point into it until the final copy.
  std::string converted;
  const bool run = (flags & QREQ_RUN) != 0;
  if (!run && (flags & QREQ_ISO_TEXT)) {
    // The text comes in ISO-8859-2: through Unicode into the system's set, NUL included.
    const char* text = static_cast<const char*>(query);
    // The NUL counted in length is left out of the conversion and added again below: "abcd" comes
    // with length 5, four characters are converted, and the new length is the converted size plus
    // 1.
    size_t n = length ? length - 1 : 0;
    std::wstring wide;
    for (size_t i = 0; i < n && text[i]; ++i)
      wide += wchar_t(IsoToUnicodeCh(static_cast<unsigned char>(text[i])));
    converted = UnicodeToVarkona(wide);
    query = converted.c_str();
    length = converted.size() + 1;
  }
  // A block starts with its own total size, low byte first, and that size includes these two
  // bytes: 0x2C 0x01 means 300 bytes are copied from the block's start.
  auto block_size = [](const uint8_t* b) -> size_t { return b ? size_t(b[0] | (b[1] << 8)) : 0; };
  size_t total = sizeof(rpQRun) + length + block_size(block1) + block_size(block2);
  // QSize has 16 bits, so a longer query could not be described; the sum with both blocks must
  // also fit one packet.
  if (length > 0xFFFF || total > PACKET_MAX_LEN) return 0;
  Packet* p = Alloc(total, address);
  if (!p) return 0;
  rpQRun* r = reinterpret_cast<rpQRun*>(p);
  r->Code = run ? srQRun : srQCompile;
  // The flags tell which blocks follow. With block2 alone, it stands directly behind the query.
  r->QFlags = uint16_t(flags & 0xFFFF) | (block1 ? QRUN_PARAMS : 0) | (block2 ? QRUN_SETS : 0);
  r->QSize = uint16_t(length);
  uint8_t* at = Bytes(p) + sizeof(rpQRun);
  std::memcpy(at, query, length);
  at += length;
  if (block1) {
    std::memcpy(at, block1, block_size(block1));
    at += block_size(block1);
  }
  if (block2) std::memcpy(at, block2, block_size(block2));
  return Send(p, SF_QUESTION, true);
}

// The extra 1 leaves room for the NUL that Send_QText counts in the length.
size_t QuestionTextMax() { return PACKET_MAX_LEN - sizeof(rpQRun) - 1; }

uint16_t Send_QText(uint16_t address, const char* text, uint32_t flags) {
  if (!text) return 0;
  return Send_QuestionRequest(address, text, std::strlen(text) + 1, flags, nullptr, nullptr);
}

// Sends one item operation with an optional text. The two extra bytes are the text's NUL and a
// final zero, so "abc" takes five bytes behind the reference.
uint16_t Send_ThItemOpOne(uint16_t address, uint16_t th, uint16_t command, const TDref* dref,
                          const char* text) {
  if (!dref) return 0;
  size_t tlen = text ? std::strlen(text) : 0;
  size_t total = sizeof(rpThItemOp) + sizeof(TDref) + tlen + 2;
  if (total > PACKET_MAX_LEN) return 0;
  Packet* p = Alloc(total, address);
  if (!p) return 0;
  rpThItemOp* r = reinterpret_cast<rpThItemOp*>(p);
  r->Code = srThItemOp;
  r->ThNum = th;
  r->Comm = command;
  r->DrefNum = 1;
  uint8_t* at = Bytes(p) + sizeof(rpThItemOp);
  std::memcpy(at, dref, sizeof(TDref));
  if (tlen) std::memcpy(at + sizeof(TDref), text, tlen);
  return Send(p, SF_REQUEST, true);  // the text's NUL and the final zero are already zero
}

// Returns how many bytes of the text fit in max without splitting a pair made of 0x03 and the byte
// after it. For 'a', 'b', 0x03, 'X' the result is 2 with max 3 and 4 with max 4.
size_t CutOwnText(const char* text, size_t max) {
  if (!text) return 0;
  size_t len = std::strlen(text), i = 0;
  while (i < len) {
    // A 0x03 that ends the text has no partner and counts as one byte.
    size_t step = (static_cast<unsigned char>(text[i]) == 0x03 && i + 1 < len) ? 2 : 1;
    if (i + step > max) break;
    i += step;
  }
  return i;
}

uint16_t Send_FindKeyText(uint16_t address, uint16_t index, const char* key, uint8_t dfile,
                          uint16_t lock) {
  if (!key) return 0;
  // The key is limited to 128 bytes without splitting a pair; the copy must live until the builder
  // has been called, as text points into it.
  std::string cut(key, CutOwnText(key, 128));
  const int idx = index;
  const char* text = cut.c_str();
  return Send(_Build_FindKeyRec2(address, 1, &idx, &text, 0xFFFF, 1, 0, 511, 1, 1, &dfile, lock),
              SF_REQUEST, true);
}

uint16_t Send_FindKeyRecText(uint16_t address, int count, const int* indexes,
                             const char* const* keys, uint16_t max_num, uint16_t key_num,
                             int need_th, uint16_t forma, int and_mode, int df_count,
                             const uint8_t* dfiles, uint16_t lock) {
  // At least one key is required here, while Send_FindKeyRec also accepts a count of 0.
  if (count <= 0 || !indexes || !keys) return 0;
  return Send(_Build_FindKeyRec2(address, count, indexes, keys, max_num, key_num, need_th, forma,
                                 and_mode, df_count, dfiles, lock),
              SF_REQUEST, true);
}

uint16_t Send_FindKeyRecTextDf(uint16_t address, int count, const int* indexes,
                               const char* const* keys, uint16_t max_num, uint16_t key_num,
                               int need_th, uint16_t forma, int and_mode, uint8_t dfile,
                               uint16_t lock) {
  // The address of the parameter serves as a list of one Dfile for the duration of the call.
  return Send_FindKeyRecText(address, count, indexes, keys, max_num, key_num, need_th, forma,
                             and_mode, 1, &dfile, lock);
}

// A count of 0 is valid and needs no references; a negative count is refused.
uint16_t Send_ThNew(uint16_t address, int count, const TDref* drefs, uint16_t forma) {
  if (count < 0 || (count > 0 && !drefs)) return 0;
  return Send(_Build_ThNew(address, count, drefs, forma), SF_REQUEST, true);
}

uint16_t Send_ThSort(uint16_t address, uint16_t th, uint16_t forma, const TDref* dref) {
  return Send(_Build_ThSort(address, th, forma, dref), SF_REQUEST, true);
}

// Lays out names as the first block and values as the second. The vectors stay alive until
// Send_QuestionRequest has copied them into the packet.
uint16_t Send_QRun(uint16_t address, const void* query, size_t length, uint32_t flags, int count,
                   const char* const* names, const char* const* values) {
  std::vector<uint8_t> n =
      count > 0 && names ? Layout_QRunParams(count, names) : std::vector<uint8_t>();
  std::vector<uint8_t> v =
      count > 0 && values ? Layout_QRunParams(count, values) : std::vector<uint8_t>();
  // An empty layout of a given list counts as a failure, so the query is not sent without its
  // parameters; with no list, the block is left out.
  if ((count > 0 && names && n.empty()) || (count > 0 && values && v.empty())) return 0;
  return Send_QuestionRequest(address, query, length, flags | QREQ_RUN,
                              n.empty() ? nullptr : n.data(), v.empty() ? nullptr : v.data());
}
