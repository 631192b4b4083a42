// A record service over records held in this process (prtlocal.h).
#include "prtlocal.h"

#include <cstring>

#include "clcatalog.h"
#include "clevent.h"
#include "clhits.h"
#include "clmanager.h"
#include "dbdesc.h"
#include "labchk.h"
#include "packet.h"
#include "srchpck.h"
#include "srvpck.h"

// Answers the print engine's record and hit-set requests from two in-memory maps, Records and
// HitSets. A request with an answer raises its counter in Count and builds the whole answer body
// with Lock held. PostAnswer then queues that body to the manager as a cmServiced event carrying
// the id the request returned. Records owns its entries: AddRecord stores duplicates and the
// destructor frees them. Hit sets hold only references and key texts, so a set may name a record
// that Records lacks, and ReadRec then answers with an error.
CLocalPrintService::~CLocalPrintService() {
  for (auto& kv : Records) FreeDbRec(kv.second);
}

void CLocalPrintService::AddRecord(const TDbRec* rec) {
  std::lock_guard<std::mutex> l(Lock);
  PDbRec& slot = Records[rec->Dref];
  // A repeated Dref reaches the slot of the earlier copy, which must be released before the
  // pointer is overwritten. The caller keeps its own rec.
  FreeDbRec(slot);
  slot = DupDbRec(rec);
}

// Replaces any set already under this number. keys may be shorter than refs, since PageBody gives
// the entries beyond it an empty key.
void CLocalPrintService::AddHitSet(uint16_t number, const std::vector<TDref>& refs,
                                   const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> l(Lock);
  HitSets[number] = HitSet{refs, keys};
}

CLocalPrintService::Counts CLocalPrintService::Seen() {
  std::lock_guard<std::mutex> l(Lock);
  return Count;
}

uint16_t CLocalPrintService::NextId() {
  // Id 0 is how a request reports failure, so the counter steps from 65535 to 1.
  if (++LastId == 0) LastId = 1;
  return LastId;
}

// Takes Lock itself to draw the id, so the caller must not be holding it. On success the packet
// belongs to the posted event; if posting fails it is freed here and 0 is returned.
uint16_t CLocalPrintService::PostAnswer(TManager* mgr, uint16_t code, const std::string& body) {
  uint16_t id;
  {
    std::lock_guard<std::mutex> l(Lock);
    id = NextId();
  }
  // At least two bytes are allocated so that the Code written below has room even for an empty
  // body.
  Packet* p = _AllocPacket(body.size() < 2 ? 2 : body.size());
  if (!p) return 0;
  std::memcpy(p, body.data(), body.size());
  p->Code = code;
  if (PostMessage(mgr, cmServiced, code, GetPacketMem(p)->length + 16u, id,
                  reinterpret_cast<uintptr_t>(p), 0) != 1) {
    _FreePacket(p);
    return 0;
  }
  return id;
}

// Without a DisplayText hook the text is the first main field that has a value, is not secret and
// is not a sub-record. ReadRec and SendAliasRec call this with Lock held, so the hook must not
// call back into a method that locks.
std::string CLocalPrintService::RecordText(const TDbRec* rec) {
  if (DisplayText) return DisplayText(rec);
  CAutoMr mr(const_cast<TDbRec*>(rec), false);
  TDB_rt rt = TDB_rt(_memrec_rt(&mr.Mr));
  const uint8_t* mains = Dbase_RtMainFlds(rt);
  for (int k = 0; mains && k < 3; ++k) {
    unsigned f = mains[k];
    if (!f || !GetRepNum(&mr.Mr, f) || IsSecretField(rt, f)) continue;
    TFieldType t = FLD_TYPE(&mr.Mr, f);
    if (IsRepSubType(t)) continue;
    // Bit 0x8000 of the type marks a repeated field, of which occurrence 0 is taken; the bit is
    // masked off before FieldToStr.
    const void* a = (t & 0x8000) ? GetFldAddrR(&mr.Mr, f, 0) : GetFldAddr(&mr.Mr, f);
    if (!a) continue;
    std::string buf(2048, '\0');
    FieldToStr(a, TFieldType(t & 0x7FFF), nullptr, &buf[0], 2048);
    buf.resize(std::strlen(buf.c_str()));
    return buf;
  }
  return std::string();
}

namespace {
std::string TextAnswer(const TDref& ref, const std::string& text) {
  apReadRecStr a{};
  a.Answer = 0x8203;
  a.ReqComm = 0x0202;
  a.Dref = ref;
  std::string body(reinterpret_cast<const char*>(&a), sizeof a);
  body += text;
  body += '\0';
  return body;
}

std::string ErrorAnswer(const TDref& ref, int16_t err) {
  std::string body(sizeof(apExecErr), '\0');
  apExecErr e{};
  e.Answer = 0x8FF0;
  e.ReqComm = 0x0202;
  e.ErrCode = err;
  e.Dref = ref;
  std::memcpy(&body[0], &e, sizeof e);
  return body;
}

std::string ThNewAnswer(uint16_t th, uint32_t size) {
  apThNew a{0x8002, th, int32_t(size)};
  return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}
}  // namespace

// Form 2558 asks for display text; other forms return the record with its strings. An unknown
// reference gets error 50, the value PrintJobRecords treats as a deleted record.
uint16_t CLocalPrintService::ReadRec(TManager* mgr, const TDref& ref, uint16_t forma, uint16_t) {
  std::string body;
  uint16_t code;
  {
    std::lock_guard<std::mutex> l(Lock);
    if (forma == 2558)
      ++Count.RecStr;
    else
      ++Count.ReadRec;
    auto it = Records.find(ref);
    if (it == Records.end()) {
      code = 0x8FF0;
      body = ErrorAnswer(ref, 50);
    } else if (forma == 2558) {
      code = 0x8203;
      body = TextAnswer(ref, RecordText(it->second));
    } else {
      code = 0x8200;
      const TDbRec* r = it->second;
      body.assign(reinterpret_cast<const char*>(r), DBREC_SIZE(r) + DbRecStrSize(r));
      // Set in the copied body, so the stored record keeps its own Code.
      reinterpret_cast<TDbRec*>(&body[0])->Code = 0x8200;
    }
  }
  return PostAnswer(mgr, code, body);
}

// With 3 refs, start 1 and count 15, count becomes 2 and IDX_BTM is set because 1 + 2 reaches the
// end. The offset table takes bytes 71 to 74 and the first entry starts at 75; with key "AB" it
// takes 16 + 2 + 1 bytes, so the second starts at 94. Offsets are 16 bits wide, so a body must
// stay below 65536 bytes.
std::string CLocalPrintService::PageBody(const std::vector<TDref>& refs,
                                         const std::vector<std::string>& keys, size_t start,
                                         size_t count, uint32_t total) {
  if (start > refs.size()) start = refs.size();
  if (start + count > refs.size()) count = refs.size() - start;
  PExpKeys h{};
  h.Code = 0x8307;
  h.Num = uint16_t(count);
  h.TotKeyNum = total;
  h.Pos = start + count >= refs.size() ? IDX_BTM : 0;
  std::string body(reinterpret_cast<const char*>(&h), sizeof h);
  body.resize(sizeof h + 2 * count);
  for (size_t k = 0; k < count; ++k) {
    uint16_t off = uint16_t(body.size());
    std::memcpy(&body[sizeof h + 2 * k], &off, 2);
    TKeyInPakli e{};
    e.keynr = uint32_t(start + k);
    e.dref = refs[start + k];
    body.append(reinterpret_cast<const char*>(&e), sizeof e);
    if (start + k < keys.size()) body += keys[start + k];
    body += '\0';
  }
  return body;
}

uint16_t CLocalPrintService::GetExpKeys(TManager* mgr, uint16_t hitset, uint16_t, uint16_t after,
                                        const TDref* ref, const TDref*, const char*, uint16_t) {
  std::string body;
  {
    std::lock_guard<std::mutex> l(Lock);
    ++Count.ExpKeys;
    auto it = HitSets.find(hitset);
    if (it == HitSets.end()) {
      body = ErrorAnswer(TPrintJob::NullRef(), KEY_NOT_FOUND);
    } else {
      const HitSet& h = it->second;
      size_t start = 0;
      if (ref) {
        // The page starts at ref itself, which FetchHitSetPage expects to see again as entry 0. An
        // unknown ref leaves start at the end and gives an empty last page.
        start = h.Refs.size();
        for (size_t k = 0; k < h.Refs.size(); ++k)
          if (DREFEQ(&h.Refs[k], ref) && h.Refs[k].UniqNum == ref->UniqNum) {
            start = k;
            break;
          }
      }
      body = PageBody(h.Refs, h.Keys, start, after, uint32_t(h.Refs.size()));
    }
  }
  // The code is read back from the body, low byte first, so a page and an error share this call:
  // bytes 07 83 give 0x8307.
  return PostAnswer(mgr, uint16_t(uint8_t(body[0]) | uint8_t(body[1]) << 8), body);
}

// Keeps the order as it is: the sorted set is a plain copy under a new number, and the source set
// remains.
uint16_t CLocalPrintService::ThSort(TManager* mgr, uint16_t hitset, uint16_t, const TDref&) {
  std::string body;
  {
    std::lock_guard<std::mutex> l(Lock);
    ++Count.Sort;
    auto it = HitSets.find(hitset);
    if (it == HitSets.end()) {
      body = ErrorAnswer(TPrintJob::NullRef(), KEY_NOT_FOUND);
    } else {
      uint16_t n = NextHitSet++;
      HitSet copy = it->second;
      HitSets[n] = copy;
      body = ThNewAnswer(n, uint32_t(copy.Refs.size()));
    }
  }
  return PostAnswer(mgr, uint16_t(uint8_t(body[0]) | uint8_t(body[1]) << 8), body);
}

uint16_t CLocalPrintService::SendAliasRec(TManager* mgr, const TDbRec* rec, uint16_t) {
  std::string text;
  {
    std::lock_guard<std::mutex> l(Lock);
    ++Count.AliasRec;
    text = RecordText(rec);
  }
  return PostAnswer(mgr, 0x8203, TextAnswer(rec->Dref, text));
}

uint16_t CLocalPrintService::ThNew(TManager* mgr, const TDref& ref, uint16_t) {
  std::string body;
  {
    std::lock_guard<std::mutex> l(Lock);
    ++Count.ThNew;
    uint16_t n = NextHitSet++;
    HitSets[n] = HitSet{{ref}, {}};
    body = ThNewAnswer(n, 1);
  }
  return PostAnswer(mgr, 0x8002, body);
}

uint16_t CLocalPrintService::ThNewEmpty(TManager* mgr, uint16_t) {
  std::string body;
  {
    std::lock_guard<std::mutex> l(Lock);
    ++Count.ThNew;
    uint16_t n = NextHitSet++;
    HitSets[n] = HitSet{};
    body = ThNewAnswer(n, 0);
  }
  return PostAnswer(mgr, 0x8002, body);
}

uint16_t CLocalPrintService::ThItemAdd(TManager* mgr, uint16_t hitset, const TDref& ref,
                                       const std::string& text) {
  {
    std::lock_guard<std::mutex> l(Lock);
    ++Count.ItemAdd;
    auto it = HitSets.find(hitset);
    if (it == HitSets.end()) return PostAnswer(mgr, 0x8FF0, ErrorAnswer(ref, 50));
    it->second.Refs.push_back(ref);
    // Pads Keys so the new text lines up with its reference: 3 refs without keys become 4, Keys
    // grows to 3 empty texts, and text lands at index 3.
    it->second.Keys.resize(it->second.Refs.size() - 1);
    it->second.Keys.push_back(text);
  }
  uint16_t code = 0x8003;
  std::string body(reinterpret_cast<const char*>(&code), 2);
  body.append(14, '\0');
  return PostAnswer(mgr, 0x8003, body);
}

// Returns a copy, so the caller can walk it without Lock. An unknown set gives an empty list.
std::vector<std::pair<TDref, std::string>> CLocalPrintService::Items(uint16_t hitset) {
  std::lock_guard<std::mutex> l(Lock);
  std::vector<std::pair<TDref, std::string>> v;
  auto it = HitSets.find(hitset);
  if (it == HitSets.end()) return v;
  for (size_t i = 0; i < it->second.Refs.size(); ++i)
    v.emplace_back(it->second.Refs[i],
                   i < it->second.Keys.size() ? it->second.Keys[i] : std::string());
  return v;
}

void CLocalPrintService::ThKill(TManager*, uint16_t hitset) {
  std::lock_guard<std::mutex> l(Lock);
  ++Count.ThKill;
  // Sets numbered below 2000 survive a kill, though the call is still counted.
  if (hitset >= 2000) HitSets.erase(hitset);
}

void CLocalPrintService::Cancel(TManager*, uint16_t) {}
