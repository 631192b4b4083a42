// The print engine's record side: which records a job prints, how they are fetched (hit-set
// pages, single records, reference lists) and cached, the record stack of linked records and
// sub-records, and the field printers (prtengine.h).
//
// Hit-set page answer (saExpKeys), as the engine reads it:
//   0   PExpKeys (71 bytes): Num at 54 entries, TotKeyNum at 66 the hit set's size, the byte at 70
//       carries the last-page flag (bit 2, value 4)
//   71  u16 Offs[Num]: offset of each entry from the start of the body
//   ... TKeyInPakli entries (16 bytes: key number, TDref, reference key) each followed by its key
//       text (own set) and a NUL
// A page is taken only when the body holds the header and the Num offsets, and every entry with
// its key's NUL lies inside the body after the offset table; a page that breaks this ends the job
// with cmPrintError.
#include <cstdio>
#include <cstring>
#include <string>

#include "clcatalog.h"
#include "clevent.h"
#include "clhits.h"
#include "clmanager.h"
#include "clnetwork.h"
#include "clrequest.h"
#include "dbdesc.h"
#include "findkeyrec.h"
#include "labchk.h"
#include "packet.h"
#include "pckcodes.h"
#include "prtengine.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "srchpck.h"
#include "srvpck.h"

namespace {

const char kSource[] = "stdmod/stdprt";

// Returns 0 when there is no header, so the size checks made by the callers fail instead of
// reading the body.
unsigned BodyLength(const Packet* p) {
  const PNHEADER h = GetPacketMem(const_cast<Packet*>(p));
  return h ? h->length : 0;
}

bool HasRecord(TPrintContext* ctx) { return ctx->CurRec && ctx->CurRec->DbRec; }

// Field numbers below 16 are looked up under SYS_rt whatever the record's own type is.
TDB_rt RtOfField(TPrintContext* ctx, unsigned fld) {
  return TDB_rt(fld < 16 ? int(SYS_rt) : int(ctx->RecType));
}

bool Secret(TPrintContext* ctx, unsigned fld) { return IsSecretField(RtOfField(ctx, fld), fld); }

// The low byte of the type is the list number, valid from CodOff up to CodOff + CodNum - 1. With
// CodOff 10 and CodNum 5, list 14 is accepted and 15 gives null.
const std::vector<const char*>* CodeListOf(TFieldType t) {
  if (!DbaseInfo) return nullptr;
  int list = int(t & 0xFF);
  if (list < DbaseInfo->CodOff || list - DbaseInfo->CodOff >= DbaseInfo->CodNum) return nullptr;
  return Dbase_CodeList(DbaseInfo, list);
}

// Clearing Param4 means a second call on the same event finds nothing to free.
void FreeAnswer(_tevent_* ev) {
  if (ev && ev->Param4) {
    _FreePacket(reinterpret_cast<Packet*>(ev->Param4));
    ev->Param4 = 0;
  }
}

// The apThNew of a saThNew answer (all zero when the body is shorter); frees the answer's packet.
apThNew TakeThNew(_tevent_* ev) {
  apThNew a{};
  // A short body leaves ThNum 0, which PrintJobRecords and StoreItemText take as no set.
  if (BodyLength(reinterpret_cast<Packet*>(ev->Param4)) >= sizeof a)
    std::memcpy(&a, reinterpret_cast<void*>(ev->Param4), sizeof a);
  FreeAnswer(ev);
  return a;
}

// kFound means CurRec holds the record. kMissing means its reference is known but the read failed,
// and LastServerError tells why. kEnd covers both the end of the set and a stopped job.
enum { kFound = 1, kEnd = 0, kMissing = -1 };

// Fetches a page after (ref, refkey, key) and takes its entry at index.
int FetchHitSetPage(TPrintContext* ctx, const TDref* ref, const TDref* refkey, const char* key,
                    uint32_t index, TDref* out) {
  // The first fetch passes no ref and index 0. Later ones pass the last entry of the page just
  // used and index 1, because the answer repeats that entry: after a page ending in E comes E F G,
  // and F is the next to print.
  uint16_t id = ctx->Service->GetExpKeys(ctx->Manager, ctx->Job->HitSet, 0, PRINT_PAGE_ENTRIES, ref,
                                         refkey, key ? key : "", 0x1FF);
  if (!id) NemMentEl(ctx, 6);
  _tevent_* ev = WaitEvent(ctx->Manager);
  if (!ev) {
    StopPrint(ctx, cmPrintCancel);
    return kEnd;
  }
  if ((ev->Command == cmServiced || ev->Command == cmRefused) && uint16_t(ev->Param3) != id)
    RosszValasz(6, ev);
  if (ev->Command != cmServiced || uint16_t(ev->Param1) != saExpKeys || !ev->Param4) {
    HandleUnexpectedEvent(ctx, ev, id);
    return kEnd;
  }
  Packet* page = reinterpret_cast<Packet*>(ev->Param4);
  // The packet now belongs to this function, and the event no longer refers to it.
  ev->Param4 = 0;
  std::vector<TPageEntry> entries;
  uint32_t total = 0;
  bool last = false;
  bool ok = ParseHitSetPage(page, &entries, &total, &last);
  // A following page starts with the entry it was asked after.
  if (ok && ref && (entries.empty() || !DREFEQ(&entries[0].Ref, ref))) ok = false;
  if (!ok) {
    _FreePacket(page);
    ctx->ErrorText = PrintErrorTemplate('B', saExpKeys);
    StopPrint(ctx, cmPrintError);
    return kEnd;
  }
  // The keys in PageEntryList are pointers into the page's packet, so the packet and the list are
  // replaced together. The old page stays until the new one has passed its checks.
  _FreePacket(ctx->HitSetPage);
  ctx->HitSetPage = page;
  ctx->PageEntryList = std::move(entries);
  // A page shorter than PRINT_PAGE_ENTRIES counts as the last one even without the flag.
  ctx->PageLast = last || ctx->PageEntryList.size() < PRINT_PAGE_ENTRIES;
  if (!ctx->HasRefList) ctx->HitSetSize = total;
  // A following page that holds only the repeated entry has size 1, so index 1 ends the set here.
  if (index >= ctx->PageEntryList.size()) return kEnd;
  // PrintJobRecords goes on from this cursor, so it must already point past the entry taken now.
  ctx->PageCursor = index + 1;
  const TPageEntry& e = ctx->PageEntryList[index];
  if (++ctx->EntriesSeen > total) return kEnd;  // a page that keeps repeating itself
  PDbRec rec = ReadPrintRecord(ctx, e.Ref, 3);
  if (rec) {
    SetPrintRecord(ctx, rec, e.Key);
    return kFound;
  }
  *out = e.Ref;
  return kMissing;
}

// Returns 0 when printing can go on and 2 when it must end. On success job->HitSet is switched to
// the sorted set, and OwnHitSet records that it was created for this job.
int SortHitSet(TPrintContext* ctx) {
  TPrintJob* job = ctx->Job;
  uint16_t id = ctx->Service->ThSort(ctx->Manager, job->HitSet, 0x11FF, job->SortRef);
  if (!id) NemMentEl(ctx, 11);
  for (;;) {
    _tevent_* ev = WaitEvent(ctx->Manager);
    if (!ev) {
      StopPrint(ctx, cmPrintCancel);
      return 2;
    }
    if (ev->Command == cmServiced) {
      if (uint16_t(ev->Param3) != id) RosszValasz(11, ev);
      uint16_t code = uint16_t(ev->Param1);
      // saWorkSt is an interim status and not the answer, so its packet is released and the wait
      // goes on with the same id.
      if (code == saWorkSt) {
        FreeAnswer(ev);
        continue;
      }
      if (code == saThNew && ev->Param4 &&
          BodyLength(reinterpret_cast<Packet*>(ev->Param4)) >= sizeof(apThNew)) {
        apThNew a = TakeThNew(ev);
        job->HitSet = a.ThNum;
        ctx->OwnHitSet = 1;
        return 0;
      }
      HandleUnexpectedEvent(ctx, ev, id);
      return 2;
    }
    // A refusal carries the request id in Param3, a timeout in Param2.
    if ((ev->Command == cmRefused && uint16_t(ev->Param3) == id) ||
        (ev->Command == cmTimeOut && uint16_t(ev->Param2) == id)) {
      FreeAnswer(ev);
      return 0;  // printed unsorted
    }
    HandleUnexpectedEvent(ctx, ev, id);
    if (ctx->Stopped()) return 2;
  }
}

// Prints the record in CurRec once: header line, the OnRecord callback, then the collected output
// is sent and the client is told. The wait for the client's cmAsyncCallback keeps the engine from
// running ahead of it.
void PrintCurrent(TPrintContext* ctx) {
  TPrintJob* job = ctx->Job;
  if (!ctx->ItemMode) {
    ctx->InRecord = 0;
    NewLine(ctx, 0);
    if (!ctx->Continuous && int64_t(job->RecordLines) + ctx->PageLine > int64_t(ctx->PageLines) + 1)
      PrintLoop(ctx, 0);
    if (job->RecordHeader[0]) PrintRecordHeaderLine(ctx, job->RecordHeader, 0, 0);
    ctx->InRecord = 1;
    // Taken after the header line, so the fixed block height below is measured from the record's
    // own first line.
    ctx->RecStartLine = int32_t(ctx->PageLine);
  }
  ctx->OnRecord(ctx, 1);
  if (!ctx->Stopped()) {
    SendPrintBlock(ctx, cmPrintBlock);
    if (!ctx->Stopped()) {
      if (PostMessage(reinterpret_cast<TClientObject*>(ctx->Link->Slot[TPrintLink::Program]),
                      cmAsyncCallback, reinterpret_cast<uintptr_t>(ctx), pcbRecord, 0, 0, 0) != 1) {
        StopPrint(ctx, cmPrintError);
      } else {
        _tevent_* ev = WaitEvent(ctx->Manager);
        if (!ev || ev->Command != cmAsyncCallback) {
          // Param4 is treated as a packet only for cmServiced and cmRefused; for other commands it
          // is left alone.
          FreeAnswer(ev && (ev->Command == cmServiced || ev->Command == cmRefused) ? ev : nullptr);
          StopPrint(ctx, cmPrintCancel);
        }
      }
    }
  }
  ++ctx->SeqNo;
  ctx->ItemMode = 0;
  // Item text left over from this record must not run into the next one.
  for (auto& it : ctx->Items) it.Text.clear();
  if (!ctx->ItemMode) {
    ctx->InRecord = 0;
    FlushWord(ctx);
    NewLine(ctx, 0);
    if (ctx->RecBlockLines != 0) {
      for (int64_t k = int64_t(ctx->RecBlockLines) + ctx->RecStartLine - ctx->PageLine; k > 0; --k)
        NewLine(ctx, 1);
      ctx->RecStartLine = 0;
    }
    if (job->RecordTrailer[0]) PrintRecordHeaderLine(ctx, job->RecordTrailer, 1, 0);
    ctx->InRecord = 1;
  }
}

}  // namespace

// ---- Record cache ---------------------------------------------------------------------------
bool TDrefLess::operator()(const TDref& a, const TDref& b) const {
  if (a.RecId.Dfile != b.RecId.Dfile) return a.RecId.Dfile < b.RecId.Dfile;
  if (a.RecId.RecNo != b.RecId.RecNo) return a.RecId.RecNo < b.RecId.RecNo;
  return a.UniqNum < b.UniqNum;
}

TRecordCache::~TRecordCache() {
  for (auto& kv : Map) FreeDbRec(kv.second.Rec);
}

// The pointer leads into Map and is good only until Trim evicts the entry. Finding an entry does
// not renew its place in Lru; callers do that with Touch.
TRecordCache::Entry* TRecordCache::Find(const TDref& ref) {
  auto it = Map.find(ref);
  return it == Map.end() ? nullptr : &it->second;
}

// Creates an empty entry when there is none. The caller must Touch the same reference afterwards,
// because Trim finds its victims only through Lru.
TRecordCache::Entry& TRecordCache::Get(const TDref& ref) { return Map[ref]; }

// Moves the reference to the back, so the front of Lru is the one unused longest. The old position
// is removed first to keep each reference there once.
void TRecordCache::Touch(const TDref& ref) {
  for (auto it = Lru.begin(); it != Lru.end(); ++it) {
    if (DREFEQ(&*it, &ref) && it->UniqNum == ref.UniqNum) {
      Lru.erase(it);
      break;
    }
  }
  Lru.push_back(ref);
}

void TRecordCache::Trim() {
  // Evicts until fewer than Capacity references remain: with Capacity 3, a third Touch followed by
  // Trim leaves 2. Even the entry just stored can go, so callers must not use a reference from Get
  // after this.
  while (Lru.size() >= Capacity && !Lru.empty()) {
    auto it = Map.find(Lru.front());
    if (it != Map.end()) {
      FreeDbRec(it->second.Rec);
      Map.erase(it);
    }
    Lru.pop_front();
  }
}

// ---- Hit-set pages --------------------------------------------------------------------------
bool ParseHitSetPage(const Packet* page, std::vector<TPageEntry>* entries, uint32_t* total,
                     bool* last) {
  // On failure total and last are left unset and entries may hold part of the page, so the caller
  // must drop them; FetchHitSetPage parses into locals for this reason.
  entries->clear();
  if (!page) return false;
  unsigned len = BodyLength(page);
  if (len < sizeof(PExpKeys)) return false;
  const uint8_t* body = reinterpret_cast<const uint8_t*>(page);
  PExpKeys h;
  std::memcpy(&h, body, sizeof h);
  // With Num 2 the table ends at 71 + 4 = 75, and an offset below 75 would point into the header
  // or the table.
  size_t table_end = sizeof(PExpKeys) + size_t(h.Num) * 2;
  if (table_end > len) return false;
  for (unsigned k = 0; k < h.Num; ++k) {
    uint16_t off;
    // The table starts at the odd offset 71, so its numbers are copied out bytewise instead of
    // being read through a uint16_t pointer.
    std::memcpy(&off, body + sizeof(PExpKeys) + 2 * k, 2);
    // The >= keeps at least one byte for the key's NUL: at offset 75 the fixed part ends at 91, so
    // the body needs 92 bytes or more.
    if (off < table_end || size_t(off) + sizeof(TKeyInPakli) >= len) return false;
    const void* nul =
        std::memchr(body + off + sizeof(TKeyInPakli), 0, len - off - sizeof(TKeyInPakli));
    if (!nul) return false;
    TKeyInPakli e;
    std::memcpy(&e, body + off, sizeof e);
    // The key is a pointer into the packet, not a copy, so an entry is valid only while its page
    // is kept.
    entries->push_back(
        TPageEntry{e.dref, e.drefk, reinterpret_cast<const char*>(body + off + sizeof e)});
  }
  *total = h.TotKeyNum;
  *last = (h.Pos & IDX_BTM) != 0;  // the page reached the end of the set (Dupl is not a flag of it)
  return true;
}

// ---- Records --------------------------------------------------------------------------------
PDbRec ReadPrintRecord(TPrintContext* ctx, const TDref& ref, unsigned site) {
  // Cleared so that, after a null return, the caller sees the error of this read and not of an
  // earlier one. The record returned belongs to the caller, also when it comes from the cache.
  ctx->LastServerError = 0;
  if (TRecordCache::Entry* e = ctx->Cache->Find(ref)) {
    // An entry may hold only the display text stored by LinkedRecordText; then the record must
    // still be requested.
    if (e->Rec) {
      ctx->Cache->Touch(ref);
      return DupDbRec(e->Rec);
    }
  }
  uint16_t id = ctx->Service->ReadRec(ctx->Manager, ref, 511, 4);
  if (!id) NemMentEl(ctx, site);
  _tevent_* ev = WaitAnswer(ctx, id, saRecord, site);
  if (!ev) return nullptr;
  // The answer packet is itself the record. Clearing Param4 passes its ownership from the event to
  // rec.
  PDbRec rec = reinterpret_cast<PDbRec>(ev->Param4);
  ev->Param4 = 0;
  // A record that fails the check is not cached and ends the job with cmPrintError.
  if (!RecordPasses(rec)) {
    FreeDbRec(rec);
    ctx->ErrorText = PrintErrorTemplate('B', saRecord);
    StopPrint(ctx, cmPrintError);
    return nullptr;
  }
  // Get keeps a display text already cached for this reference. The cache stores its own
  // duplicate, so evicting it cannot free the record handed to the caller.
  TRecordCache::Entry& e = ctx->Cache->Get(ref);
  FreeDbRec(e.Rec);
  e.Rec = DupDbRec(rec);
  ctx->Cache->Touch(ref);
  ctx->Cache->Trim();
  return rec;
}

// Hands rec over to CurRec and refreshes the reference, file and type derived from it. When the
// hit set supplies a key, that key replaces the record's SYS_RENDKULCS field; a null or empty key
// leaves the field as stored.
void SetPrintRecord(TPrintContext* ctx, PDbRec rec, const char* key) {
  FreeMemRec(ctx->CurRec);
  SetMemRec(ctx->CurRec, rec);
  ctx->RecRef = ctx->TopRef = rec->Dref;
  ctx->RecFile = _memrec_file(ctx->CurRec);
  ctx->RecType = _Dbase_DfRt(TDB_df(ctx->RecFile));
  if (!key || !*key) return;
  std::string k;
  // Copies at most 512 bytes and turns byte 29 into FIELD_REP_CH. USER2_XCH starts a two-byte
  // pair, which is copied whole so its second byte is not taken for a separator. With 511 bytes
  // stored a pair no longer fits and ends the copy, while a plain byte still would.
  for (size_t i = 0; key[i] && k.size() < 512;) {
    if (uint8_t(key[i]) == USER2_XCH) {
      if (!key[i + 1] || k.size() + 2 > 512) break;
      k.append(key + i, 2);
      i += 2;
      continue;
    }
    k += uint8_t(key[i]) == 29 ? char(FIELD_REP_CH) : key[i];
    ++i;
  }
  TFieldType t = FLD_TYPE(ctx->CurRec, SYS_RENDKULCS);
  if (t == REP_CSTR_FLD) {
    // The old occurrences go first, since the new key may have fewer parts than the stored one.
    DelFld(ctx->CurRec, SYS_RENDKULCS);
    size_t start = 0;
    unsigned n = 0;
    // Running to i == k.size() stores the last part, which has no separator after it. If + stands
    // for FIELD_REP_CH, "a+b" stores "a" at i = 1 as occurrence 0 and "b" at i = 3 as occurrence
    // 1.
    for (size_t i = 0; i <= k.size(); ++i) {
      if (i < k.size() && uint8_t(k[i]) == USER2_XCH) {
        // Steps over the second byte of the pair, which may equal FIELD_REP_CH without separating
        // anything.
        ++i;
        continue;
      }
      if (i == k.size() || uint8_t(k[i]) == FIELD_REP_CH) {
        ModCstrR(ctx->CurRec, SYS_RENDKULCS, n++, k.substr(start, i - start).c_str());
        start = i + 1;
      }
    }
  } else if (t == CSTR_FLD) {
    ModCstr(ctx->CurRec, SYS_RENDKULCS, k.c_str());
  }
}

int PushRecord(TPrintContext* ctx) {
  // With PRINT_STACK_DEPTH 4 a push works from depth 0, 1 and 2; at depth 3 the message is printed
  // and 0 returned. This also ends chains of records that refer back to each other.
  if (ctx->Depth + 1 >= int(PRINT_STACK_DEPTH)) {  // no entry left for the linked record
    OutputText(ctx, "\n\x05\n\x05!!! Adathiba / sok hivatkozás !!!\n\x05\n\x05", 1);
    return 0;
  }
  ctx->ParentRec = ctx->CurRec;
  // Only the reference is saved; PopRecord works out file and type again from the record it
  // returns to.
  ctx->RefStack[ctx->Depth] = ctx->RecRef;
  ++ctx->Depth;
  ctx->CurRec = &ctx->RecStack[ctx->Depth];
  return 1;
}

// Frees the current level even at depth 0, where it returns 0. Calling it until it returns 0
// therefore releases the whole stack.
int PopRecord(TPrintContext* ctx) {
  FreeMemRec(ctx->CurRec);
  if (ctx->Depth == 0) return 0;
  --ctx->Depth;
  ctx->CurRec = &ctx->RecStack[ctx->Depth];
  ctx->ParentRec = ctx->Depth > 0 ? &ctx->RecStack[ctx->Depth - 1] : nullptr;
  ctx->RecRef = ctx->RefStack[ctx->Depth];
  if (ctx->CurRec->DbRec) {
    ctx->RecFile = _memrec_file(ctx->CurRec);
    ctx->RecType = _Dbase_DfRt(TDB_df(ctx->RecFile));
  }
  return 1;
}

// Resets the print state, sorts the set if a sort record is given, loads the first record and
// calls OnFirst. The loop then prints the current record and loads the next from the reference
// list or the hit-set pages. Returns 0 at a normal end, 2 when creating or sorting the set fails
// or is stopped, and 3 when a record cannot be read for a reason other than error 50 or a page
// fetch ends in a print error.
int PrintJobRecords(TPrintContext* ctx) {
  TPrintJob* job = ctx->Job;
  ctx->OccNo = 1;
  ctx->SeqNo = 1;
  ctx->Word.clear();
  ctx->WordChars = 0;
  ctx->ColumnsFilled = 0;
  ctx->LastChar = 0;
  ctx->Block.clear();
  ctx->RecCopy = 0;
  ctx->Truncate = 0;
  ctx->Column = 0;
  ctx->Indent = job->Indent;
  ctx->InRecord = 0;
  ctx->RefIndex = 0;
  ctx->EntriesSeen = 0;
  ctx->PageEntryList.clear();
  ctx->PageCursor = 0;
  ctx->PageLast = false;

  bool null_sort = IsNullDref(&job->SortRef) != 0;
  // HitSet 0xFFFF means the job names a single record. Sorting works on hit sets, so the record is
  // first put into a set of its own.
  if (job->HitSet == 0xFFFF && !null_sort) {
    uint16_t id = ctx->Service->ThNew(ctx->Manager, job->SingleRecord, 0x8000);
    _tevent_* ev = WaitAnswer(ctx, id, saThNew, 11);
    if (!ev) return 2;
    apThNew a = TakeThNew(ev);
    // 0 is what TakeThNew gives for a short answer, and 0xFFFF would read as a job without a set.
    if (a.ThNum == 0 || a.ThNum == 0xFFFF) return 2;
    job->HitSet = a.ThNum;
    ctx->OwnHitSet = 1;
    uint16_t unsorted = a.ThNum;
    int r = SortHitSet(ctx);
    ctx->Service->ThKill(ctx->Manager, unsorted);
    if (r) return r;
  } else if (!ctx->OwnHitSet && job->HitSet != 0xFFFF && !null_sort) {
    // Reached only while OwnHitSet is clear, so a set that an earlier sort produced is not sorted
    // again.
    if (int r = SortHitSet(ctx)) return r;
  }
  ctx->StopCommand = 0;

  int result = 0;
  bool through_first = false;
  TDref missing = TPrintJob::NullRef();
  int state;
  ctx->LastServerError = 0;
  if (job->HitSet == 0xFFFF) {
    // With a reference list the loop below goes on at Refs[1], so SingleRecord has to stand for
    // Refs[0]. An empty list reads nothing and ends at once.
    PDbRec rec = (ctx->HasRefList && ctx->Refs.empty())
                     ? nullptr
                     : ReadPrintRecord(ctx, job->SingleRecord, 4);
    if (rec) {
      SetPrintRecord(ctx, rec, nullptr);
      state = kFound;
    } else {
      missing = job->SingleRecord;
      state = (ctx->HasRefList && ctx->Refs.empty()) ? kEnd : kMissing;
    }
  } else {
    state = FetchHitSetPage(ctx, nullptr, nullptr, "", 0, &missing);
  }
  // A zero from OnFirst skips the records and also the OnEnd and pcbLoopEnd calls at the end.
  if (!ctx->OnFirst(ctx)) {
    through_first = true;
    state = kEnd;
  } else if (!ctx->Stopped()) {
    AsyncCallback(ctx, pcbFirstRecord, 0);
  }
  if (state == kEnd && !through_first && ctx->Stopped()) state = kEnd;

  while (state != kEnd) {
    if (state == kMissing) {
      // Error 50 is reported to the client as a deleted record and printing goes on with the next
      // one; other failures end the job with result 3.
      if (ctx->LastServerError == 50) {
        AsyncCallback(ctx, pcbDeleted, reinterpret_cast<uintptr_t>(&missing));
      } else {
        result = 3;
        break;
      }
    } else {
      if (ctx->Stopped()) break;
      PrintCurrent(ctx);
    }
    // The next record.
    if (ctx->Stopped()) break;
    // With RecordCopies 3 the counter gives 1, 2 and 3, so the same record is printed three times.
    // A missing record is not repeated.
    if (state == kFound && ++ctx->RecCopy < job->RecordCopies) continue;
    ctx->RecCopy = 0;
    ctx->LastServerError = 0;
    if (ctx->HasRefList) {
      if (++ctx->RefIndex >= ctx->Refs.size()) break;
      PDbRec rec = ReadPrintRecord(ctx, ctx->Refs[ctx->RefIndex], 5);
      if (rec) {
        SetPrintRecord(ctx, rec, nullptr);
        state = kFound;
      } else {
        missing = ctx->Refs[ctx->RefIndex];
        state = kMissing;
      }
    } else if (job->HitSet == 0xFFFF) {
      break;
    } else if (ctx->PageCursor >= ctx->PageEntryList.size()) {
      if (ctx->PageLast || ctx->PageEntryList.empty()) break;
      // The last entry is copied, and its key text with it, because the fetch frees the page that
      // the entry's key points into.
      TPageEntry last = ctx->PageEntryList.back();
      std::string key = last.Key;
      state = FetchHitSetPage(ctx, &last.Ref, &last.RefKey, key.c_str(), 1, &missing);
    } else {
      const TPageEntry& e = ctx->PageEntryList[ctx->PageCursor++];
      // Ends the job once more entries have been taken than the set holds, however many pages
      // still arrive.
      if (++ctx->EntriesSeen > ctx->HitSetSize && !ctx->HasRefList) break;
      std::string key = e.Key;
      TDref ref = e.Ref;
      PDbRec rec = ReadPrintRecord(ctx, ref, 5);
      if (rec) {
        SetPrintRecord(ctx, rec, key.c_str());
        state = kFound;
      } else {
        missing = ref;
        state = kMissing;
      }
    }
    // Tells a page fetch that failed with cmPrintError from a plain end of the set, which keeps
    // result 0.
    if (state == kEnd && ctx->Stopped() && ctx->StopCommand == cmPrintError) result = 3;
  }
  // Releases the records of all levels before OnEnd is called.
  while (PopRecord(ctx)) {
  }
  if (!through_first && !ctx->Stopped()) {
    if (ctx->OnEnd) ctx->OnEnd(ctx);
    AsyncCallback(ctx, pcbLoopEnd, 0);
  }
  return result;
}

// ---- Field values ---------------------------------------------------------------------------
const char* FieldText(TPrintContext* ctx, unsigned fld, unsigned occ) {
  // The text returned lies in the record, in a static empty string or in ctx->CodeText. The caller
  // must use it before the record changes or another coded field overwrites CodeText.
  static const char kNone[] = "";
  if (!HasRecord(ctx)) return kNone;
  TFieldType t = FLD_TYPE(ctx->CurRec, fld);
  if (t == CSTR_FLD) {
    const char* s = static_cast<const char*>(GetFldAddr(ctx->CurRec, fld));
    return s ? s : kNone;
  }
  if (t == REP_CSTR_FLD) {
    const char* s = static_cast<const char*>(GetFldAddrR(ctx->CurRec, fld, occ));
    return s ? s : kNone;
  }
  if ((t & 0xFF00) == 0x2100 && GetRepNum(ctx->CurRec, fld)) {
    const auto* list = CodeListOf(t);
    // The code is read as signed, so a stored 200 becomes -56 and yields empty text.
    int v = int8_t(GetByte(ctx->CurRec, fld));
    if (!list || v < 0 || size_t(v) >= list->size() || !(*list)[v]) return kNone;
    ctx->CodeText = PrintOwnText((*list)[v]);
    return ctx->CodeText.c_str();
  }
  return kNone;
}

// Values are sign-extended: byte 0xFF and word 0xFFFF both give -1. Field 0 answers with the file
// number kept in the context instead of the stored word.
int32_t FieldAsInt(TPrintContext* ctx, unsigned fld, unsigned occ) {
  if (!HasRecord(ctx)) return 0;
  TFieldType t = FLD_TYPE(ctx->CurRec, fld);
  if (t == CHAR_FLD || t == BYTE_FLD || (t & 0xFF00) == 0x2100)
    return int8_t(GetByte(ctx->CurRec, fld));
  if (t == INT_FLD || t == WORD_FLD || (t & 0xFF00) == 0x2200)
    return fld == 0 ? int32_t(ctx->RecFile) : int16_t(GetWord(ctx->CurRec, fld));
  if (t == REP_CHAR_FLD || t == REP_BYTE_FLD) return int8_t(GetByteR(ctx->CurRec, fld, occ));
  if (t == REP_INT_FLD || t == REP_WORD_FLD) return int16_t(GetWordR(ctx->CurRec, fld, occ));
  linux_break_point(0, 0, kSource, 2012);
  return 0;
}

int32_t FieldAsLong(TPrintContext* ctx, unsigned fld, unsigned occ) {
  if (!HasRecord(ctx)) return 0;
  TFieldType t = FLD_TYPE(ctx->CurRec, fld);
  if (t == LONG_FLD || t == FLOAT_FLD || t == DATE_FLD) return GetLong(ctx->CurRec, fld);
  if (t == REP_LONG_FLD) return GetLongR(ctx->CurRec, fld, occ);
  // A reference is reduced to its first four bytes; a missing one gives 0.
  if (t == DREF_FLD || t == REP_DREF_FLD) {
    const void* a =
        t == DREF_FLD ? GetFldAddr(ctx->CurRec, fld) : GetFldAddrR(ctx->CurRec, fld, occ);
    int32_t v = 0;
    if (a) std::memcpy(&v, a, 4);
    return v;
  }
  return FieldAsInt(ctx, fld, occ);
}

namespace {
bool Hidden(TPrintContext* ctx, unsigned fld, unsigned occ) {
  const char* t = FieldText(ctx, fld, occ);
  size_t n = std::strlen(t);
  // An occurrence is hidden when its text starts with byte 18 and ends with byte 19. The length
  // test keeps a single byte from serving as both.
  return n >= 2 && uint8_t(t[0]) == 18 && uint8_t(t[n - 1]) == 19;
}
}  // namespace

unsigned CountVisibleOccurrences(TPrintContext* ctx, unsigned fld) {
  if (!HasRecord(ctx)) return 0;
  // Only text and coded fields can hide occurrences; for other types this is the plain count.
  // Three texts with the second hidden give 2.
  unsigned n = GetRepNum(ctx->CurRec, fld), v = n;
  TFieldType t = FLD_TYPE(ctx->CurRec, fld);
  if (t == CSTR_FLD || t == REP_CSTR_FLD || (t & 0xFF00) == 0x2100)
    for (unsigned k = 0; k < n; ++k)
      if (Hidden(ctx, fld, k)) --v;
  return v;
}

// Returns 1 when something was printed, which PrintFieldOccurrences adds up. occ counts from 0. In
// most branches the prefix waits until the value is known, so a value that cannot be had leaves no
// lone prefix behind.
int PrintField(TPrintContext* ctx, const char* prefix, unsigned fld, unsigned occ) {
  if (ctx->Stopped() || !HasRecord(ctx)) return 0;
  if (!GetRepNum(ctx->CurRec, fld) || !CountVisibleOccurrences(ctx, fld)) return 0;
  auto out_prefix = [&] {
    if (prefix && *prefix) OutputText(ctx, prefix, ctx->AsciiTexts);
  };
  if (Secret(ctx, fld)) {
    out_prefix();
    OutputText(ctx, "{titkos}", 1);
    return 1;
  }
  TFieldType t = FLD_TYPE(ctx->CurRec, fld);
  switch (FldTypeClass(t)) {
    case CSTR_FLD:
      out_prefix();
      OutputText(ctx, FieldText(ctx, fld, 0), 0);
      return 1;
    case REP_CSTR_FLD: {
      // occ counts visible occurrences only: with A, a hidden one and C, occ 1 prints C and occ 2
      // returns 0.
      unsigned n = GetRepNum(ctx->CurRec, fld), seen = 0;
      for (unsigned k = 0; k < n; ++k) {
        if (Hidden(ctx, fld, k)) continue;
        if (seen++ == occ) {
          out_prefix();
          OutputText(ctx, FieldText(ctx, fld, k), 0);
          return 1;
        }
      }
      return 0;
    }
    case DATE_FLD: PrintDate(ctx, prefix, GetLong(ctx->CurRec, fld), ""); return 1;
    case DREF_FLD:
    case REP_DREF_FLD: {
      const void* a =
          t == DREF_FLD ? GetFldAddr(ctx->CurRec, fld) : GetFldAddrR(ctx->CurRec, fld, occ);
      if (!a) return 0;
      TDref ref;
      std::memcpy(&ref, a, sizeof ref);
      std::string text;
      if (!LinkedRecordText(ctx, ref, &text)) return 0;
      out_prefix();
      OutputText(ctx, text.c_str(), 0);
      return 1;
    }
    case CODED_FLD: {
      out_prefix();
      // Read as unsigned here, so a stored 200 missing from the list prints as *** 200 ***.
      unsigned v = GetByte(ctx->CurRec, fld) & 0xFF;
      const auto* list = CodeListOf(t);
      if (list && v < list->size() && (*list)[v]) {
        OutputText(ctx, (*list)[v], 1);
      } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "*** %u ***", v);
        OutputText(ctx, buf, 1);
      }
      return 1;
    }
    case REP_SUB_FLD: {
      TMemRec sub;
      if (!GetSubR(ctx->CurRec, fld, occ, &sub) || !sub.DbRec) {
        FreeMemRec(&sub);
        OutputText(ctx, " <<<almező!>>> ", 1);
        return 1;
      }
      std::string text;
      // SubRecordText needs the sub-record's data, so sub is freed only after the call, and before
      // either return.
      bool ok = SubRecordText(ctx, &sub, &text);
      FreeMemRec(&sub);
      if (!ok) return 0;
      out_prefix();
      OutputText(ctx, text.c_str(), 0);
      return 1;
    }
    default: {
      const void* a =
          (t & 0x8000) ? GetFldAddrR(ctx->CurRec, fld, occ) : GetFldAddr(ctx->CurRec, fld);
      if (!a) return 0;
      std::string buf(2048, '\0');
      FieldToStr(a, TFieldType(t & 0x7FFF), nullptr, &buf[0], unsigned(buf.size()));
      out_prefix();
      OutputText(ctx, buf.c_str(), 0);
      return 1;
    }
  }
}

void PrintFieldOccurrences(TPrintContext* ctx, const char* prefix, unsigned fld, unsigned first,
                           unsigned last, const char* sep, const char* suffix) {
  if (ctx->Stopped()) return;
  // first and last count visible occurrences from 1, while PrintField counts from 0. With 3
  // visible, a request for 2 to 5 is cut to 2 to 3: index 1 follows the prefix and index 2 the
  // separator. The suffix appears only if something was printed.
  ctx->PrintedCount = 0;
  unsigned v = CountVisibleOccurrences(ctx, fld);
  if (first == 0 || v < first) return;
  if (last > v) last = v;
  if (first > last) return;
  ctx->PrintedCount += PrintField(ctx, prefix, fld, first - 1);
  for (unsigned k = first; k < last && !ctx->Stopped(); ++k)
    ctx->PrintedCount += PrintField(ctx, sep, fld, k);
  if (ctx->PrintedCount && suffix && *suffix) OutputText(ctx, suffix, ctx->AsciiTexts);
}

void PrintMainField(TPrintContext* ctx, const char* prefix, int fld, const char* suffix) {
  if (ctx->Stopped() || !HasRecord(ctx)) return;
  ctx->PrintedCount = 0;
  unsigned use = 0;
  // -1 picks the first of the three main fields that has a visible occurrence; if none has,
  // nothing is printed.
  if (fld == -1) {
    const uint8_t* mains = Dbase_RtMainFlds(TDB_rt(ctx->RecType));
    for (int k = 0; mains && k < 3; ++k) {
      if (mains[k] && CountVisibleOccurrences(ctx, mains[k])) {
        use = mains[k];
        break;
      }
    }
    if (!use) return;
  } else {
    use = unsigned(fld);
  }
  // Holds the number of visible occurrences, although only the first one is printed.
  ctx->PrintedCount = int32_t(CountVisibleOccurrences(ctx, use));
  if (!ctx->PrintedCount) return;
  PrintField(ctx, prefix, use, 0);
  if (suffix && *suffix) OutputText(ctx, suffix, ctx->AsciiTexts);
}

void PrintRepField(TPrintContext* ctx, TPrintRepCallback cb, unsigned fld, unsigned first,
                   unsigned last, const char* prefix, const char* sep, const char* suffix,
                   int user) {
  if (ctx->Stopped() || !HasRecord(ctx)) return;
  unsigned n = GetRepNum(ctx->CurRec, fld);
  // Counts from 1 over all occurrences, hidden ones included, unlike PrintFieldOccurrences.
  if (first == 0 || first - 1 >= n) return;
  // Opens a stack level for the linked records, so during the loop the field is read from
  // ParentRec while CurRec takes each occurrence in turn.
  if (!PushRecord(ctx)) return;
  if (prefix && *prefix) OutputText(ctx, prefix, ctx->AsciiTexts);
  if (last > n) last = n;
  int32_t saved_occ = ctx->OccNo;
  for (unsigned d = first - 1; d < last && !ctx->Stopped(); ++d) {
    ctx->OccNo = int32_t(d + 1);
    TFieldType t = FLD_TYPE(ctx->ParentRec, fld);
    bool entered = false, error = false;
    TDref ref = TPrintJob::NullRef();
    bool has_ref = false;
    // A sub-record is loaded into CurRec, and the context's reference, file and type follow it so
    // that the callback's field printers work on the sub-record.
    if ((t & 0xFF00) == 0xD000) {
      if (GetSubR(ctx->ParentRec, fld, d, ctx->CurRec) && ctx->CurRec->DbRec) {
        ctx->RecRef = ctx->CurRec->DbRec->Dref;
        ctx->RecFile = _memrec_file(ctx->CurRec);
        ctx->RecType = _Dbase_DfRt(TDB_df(ctx->RecFile));
        entered = true;
      } else {
        error = true;
      }
    } else if (t == DREF_FLD || t == REP_DREF_FLD) {
      const void* a =
          t == DREF_FLD ? GetFldAddr(ctx->ParentRec, fld) : GetFldAddrR(ctx->ParentRec, fld, d);
      PDbRec rec = nullptr;
      if (a) {
        std::memcpy(&ref, a, sizeof ref);
        has_ref = true;
        // Read through the record cache; the copy received goes to CurRec and is freed after the
        // callback.
        rec = ReadPrintRecord(ctx, ref, 1);
      }
      if (!rec) {
        error = true;
      } else {
        SetMemRec(ctx->CurRec, rec);
        ctx->RecRef = rec->Dref;
        ctx->RecFile = _memrec_file(ctx->CurRec);
        ctx->RecType = _Dbase_DfRt(TDB_df(ctx->RecFile));
        entered = true;
      }
    } else if (cb) {
      // A plain field has no record of its own, so the callback must run with the parent as
      // current record and tell occurrences apart by OccNo. The push restores the level that the
      // next round and the final pop rely on.
      PopRecord(ctx);
      cb(ctx, user);
      PushRecord(ctx);
    }
    if (entered) {
      // Set before the callback, so a callback that clears it suppresses the separator that would
      // follow.
      ctx->OccPrinted = 1;
      if (cb && !ctx->Stopped()) cb(ctx, user);
      FreeMemRec(ctx->CurRec);
    } else if (error && !ctx->Stopped()) {
      // The error text takes the place of this occurrence, and the remaining ones are still tried.
      std::string e = ErrorTextWithRef(ctx, has_ref ? &ref : nullptr);
      OutputText(ctx, e.c_str(), 0);
    }
    ctx->OccNo = int32_t(d + 1);
    if (d + 1 >= last || ctx->Stopped()) break;
    if (sep && *sep && ctx->OccPrinted) OutputText(ctx, sep, ctx->AsciiTexts);
  }
  if (suffix && *suffix) OutputText(ctx, suffix, ctx->AsciiTexts);
  PopRecord(ctx);
  // Restored so that a call made from inside another field's callback leaves the outer occurrence
  // number intact.
  ctx->OccNo = saved_occ;
}

namespace {
bool TextAnswer(_tevent_* ev, std::string* out) {
  const Packet* p = reinterpret_cast<const Packet*>(ev->Param4);
  unsigned len = BodyLength(p);
  const char* body = reinterpret_cast<const char*>(p);
  // An answer without bytes beyond the header gives empty text. Otherwise the search for the NUL
  // stops at the body's end, so text lacking one is still bounded.
  if (len <= sizeof(apReadRecStr)) {
    out->clear();
    return true;
  }
  size_t n = strnlen(body + sizeof(apReadRecStr), len - sizeof(apReadRecStr));
  out->assign(body + sizeof(apReadRecStr), n);
  return true;
}
}  // namespace

bool LinkedRecordText(TPrintContext* ctx, const TDref& ref, std::string* out) {
  // Returns false only for a stopped job. If the text cannot be fetched, the error text is
  // returned as the value and is not cached.
  if (ctx->Stopped()) return false;
  if (TRecordCache::Entry* e = ctx->Cache->Find(ref)) {
    // An entry may hold only a record and no text. Empty text counts as not cached, so such a
    // record is asked for again each time.
    if (!e->Text.empty()) {
      ctx->Cache->Touch(ref);
      *out = e->Text;
      return true;
    }
  }
  uint16_t id = ctx->Service->ReadRec(ctx->Manager, ref, 2558, 4);
  _tevent_* ev = WaitAnswer(ctx, id, saRecStr, 2);
  if (!ev) {
    *out = ErrorTextWithRef(ctx, &ref);
    return true;
  }
  TextAnswer(ev, out);
  FreeAnswer(ev);
  // Adds the text to the entry without touching a record cached there. *out already has its own
  // copy, so Trim may evict the entry.
  TRecordCache::Entry& e = ctx->Cache->Get(ref);
  e.Text = *out;
  ctx->Cache->Touch(ref);
  ctx->Cache->Trim();
  return true;
}

bool SubRecordText(TPrintContext* ctx, TMemRec* sub, std::string* out) {
  if (ctx->Stopped() || !sub || !sub->DbRec) return false;
  // Sends the sub-record itself for formatting instead of a reference, and the answer is not
  // cached.
  uint16_t id = ctx->Service->SendAliasRec(ctx->Manager, sub->DbRec, 2558);
  _tevent_* ev = WaitAnswer(ctx, id, saRecStr, 9);
  if (!ev) {
    *out = ctx->ErrorText.empty() ? PrintErrorTemplate('D') : ctx->ErrorText;
    return true;
  }
  TextAnswer(ev, out);
  FreeAnswer(ev);
  return true;
}

// ---- Item mode ---------------------------------------------------------------------------

void StartItemMode(TPrintContext* ctx, int slot, uint32_t num1, uint32_t num2) {
  // StoreItemText accepts slots 1 to 4; ItemMode 0 stands for ordinary printing.
  if (slot < 0 || slot > 4) return;
  ctx->ItemMode = slot;
  ctx->Truncate = 1;
  ctx->Items[slot].Num1 = num1;
  ctx->Items[slot].Num2 = num2;
}

void StoreItemText(TPrintContext* ctx) {
  if (ctx->ItemMode <= 0 || ctx->ItemMode > 4) return;
  TPrintItemSlot& slot = ctx->Items[ctx->ItemMode];
  if (slot.Text.empty()) return;
  // The slot's hit set is created with its first non-empty text and kept for the items that
  // follow.
  if (!slot.HitSet) {
    uint16_t id = ctx->Service->ThNewEmpty(ctx->Manager, 0x8000);
    _tevent_* ev = WaitAnswer(ctx, id, saThNew, 67);
    if (!ev) {
      slot.HitSet = 0;
      if (!ctx->Stopped()) StopPrint(ctx, cmPrintCancel);
      return;
    }
    apThNew a = TakeThNew(ev);
    if (a.ThNum == 0 || a.ThNum == 0xFFFF) return;
    slot.HitSet = a.ThNum;
  }
  std::string item = slot.Text;
  if (slot.Num1) {
    char n[32];
    // Text ABC with Num1 42 and Num2 7 becomes ABC, FIELD_REP_CH, 000042>7 and byte 34. With Num1
    // 0 nothing is appended and Num2 is ignored.
    std::snprintf(n, sizeof n, "%06lu", static_cast<unsigned long>(slot.Num1));
    item += char(FIELD_REP_CH);
    item += n;
    if (slot.Num2) {
      std::snprintf(n, sizeof n, ">%lu", static_cast<unsigned long>(slot.Num2));
      item += n;
    }
    item += char(34);
  }
  // The item is filed under the reference of the current record, RecRef.
  uint16_t id = ctx->Service->ThItemAdd(ctx->Manager, slot.HitSet, ctx->RecRef, item);
  _tevent_* ev = WaitAnswer(ctx, id, saThMod, 66);
  if (ev) {
    _FreePacket(reinterpret_cast<Packet*>(ev->Param4));
    ev->Param4 = 0;
  } else if (!ctx->Stopped()) {
    StopPrint(ctx, cmPrintCancel);
  }
  // Cleared whether or not the item was accepted, so the same text is not added twice.
  slot.Text.clear();
}

// ---- The client's record service (requests from the manager's address) -------------------

namespace {
// Sends the engine's requests out from the manager's address. Requests with an answer return the
// id that the engine compares with the arriving event. The three methods that build a packet
// themselves return 0, the failure value, when none could be built.
class CClientPrintService : public IPrintRecordService {
 public:
  uint16_t ReadRec(TManager* mgr, const TDref& ref, uint16_t forma, uint16_t lock) override {
    return Send_ReadRec(mgr->Address, &ref, forma, lock);
  }
  uint16_t GetExpKeys(TManager* mgr, uint16_t hitset, uint16_t before, uint16_t after,
                      const TDref* ref, const TDref* refkey, const char* key,
                      uint16_t flags) override {
    return Send_GetExpKeys(mgr->Address, hitset, before, after, ref, refkey, key, flags);
  }
  uint16_t ThSort(TManager* mgr, uint16_t hitset, uint16_t flags, const TDref& sort) override {
    PPacket p = _Build_ThSort(mgr->Address, hitset, flags, &sort);
    return p ? Network_SendPacket(p, SF_REQUEST, 0xFFFF, true) : 0;
  }
  uint16_t SendAliasRec(TManager* mgr, const TDbRec* rec, uint16_t forma) override {
    return Send_SendAlRec(mgr->Address, rec, forma);
  }
  uint16_t ThNew(TManager* mgr, const TDref& ref, uint16_t flags) override {
    PPacket p = _Build_ThNew(mgr->Address, 1, &ref, flags);
    return p ? Network_SendPacket(p, SF_REQUEST, 0xFFFF, true) : 0;
  }
  void ThKill(TManager* mgr, uint16_t hitset) override { Send_ThKill(mgr->Address, hitset); }
  uint16_t ThNewEmpty(TManager* mgr, uint16_t flags) override {
    // Reference count 0 with a null pointer asks for an empty set, where ThNew above passes 1 and
    // its record.
    PPacket p = _Build_ThNew(mgr->Address, 0, nullptr, flags);
    return p ? Network_SendPacket(p, SF_REQUEST, 0xFFFF, true) : 0;
  }
  uint16_t ThItemAdd(TManager* mgr, uint16_t hitset, const TDref& ref,
                     const std::string& text) override {
    return Send_ThItemOpOne(mgr->Address, hitset, 3, &ref, text.c_str());
  }
  void Cancel(TManager*, uint16_t id) override { Network_KillPacket(id); }
};
}  // namespace

IPrintRecordService* PrintClientService() {
  // One shared instance, constructed on the first call; callers must not delete it.
  static CClientPrintService service;
  return &service;
}
