// The field query: the request checked whole, the records collected, each read once, the items
// answered per record and streamed in answers of at most 63999 bytes of items.
#include "srvfldq.h"
#include "srvpck.h"

#include "dbdesc.h"
#include "dispstr.h"
#include "errans.h"
#include "fab_dbrec.h"
#include "fldget.h"
#include "hitset.h"
#include "labraw.h"
#include "labrec.h"
#include "lockmgr.h"
#include "ndx.h"
#include "pckqueue.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "srvdat.h"
#include "srvroute.h"
#include "srvuser.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace {

// The flags FI_... and QF_... are declared with FIELD_ITEM (srvpck.h).
enum : uint32_t { FI_KNOWN = 0xFF | FI_SECOND_PASS_BIT };

// Gives the reference reported when an error belongs to no single record: null, with Dfile 255.
// Cur starts with it and returns to it once collecting is done, so a later failure does not blame
// the last source record.
TDref ErrNone() {
  TDref d{};
  MakeNullDref(&d);
  d.RecId.Dfile = 255;
  d.UniqNum = 0;
  return d;
}

// The path of entries that came from no field. HasSource relies on its Dref testing as null in
// IsNullDref.
FIELD_PATH NullPath() {
  FIELD_PATH p;
  memset(&p, 0, sizeof p);
  MakeNullDref(&p.Dref);
  p.Dref.RecId.Dfile = 0;
  p.Dref.UniqNum = 0;
  return p;
}

// ---- Credential records ------------------------------------------------------------------------

bool RtHasSecret(unsigned rt, unsigned* fld) {
  // Field numbers 1 to 255 are tried in order and the first secret one is taken, so HideSecret
  // deals with one field per record type.
  for (unsigned f = 1; f < 256; ++f)
    if (IsSecretField(TDB_rt(rt), f)) {
      if (fld) *fld = f;
      return true;
    }
  return false;
}

// Whether a path from a record of type rt ends at a secret field, or at a sub-record field whose
// record type holds one.
bool PathReachesSecret(unsigned rt, const FIELD_PATH& p) {
  if (!FieldPathDepthOk(&p)) return false;
  // Each component but the last has to be a sub-record field, and each step moves rt to the record
  // type of that field's data file. With Depth 3, FLDS[0] and FLDS[1] are stepped through and
  // FLDS[2] is judged below.
  for (unsigned i = 0; i + 1 < p.Depth; ++i) {
    TFieldType t = Dbase_RtFldType(TDB_rt(rt), p.FLDS[i]);
    if (t == 0 || t == 0xFFFF || !IsRepSubType(t)) return false;
    unsigned df = FldTypeParam(t);
    if (!Dbase_IsDf(DbaseInfo, int(df))) return false;
    rt = _Dbase_DfRt(TDB_df(df));
  }
  unsigned f = p.FLDS[p.Depth - 1];
  if (IsSecretField(TDB_rt(rt), f)) return true;
  TFieldType t = Dbase_RtFldType(TDB_rt(rt), f);
  if (t != 0 && t != 0xFFFF && IsRepSubType(t) && Dbase_IsDf(DbaseInfo, int(FldTypeParam(t))))
    return RtHasSecret(_Dbase_DfRt(TDB_df(FldTypeParam(t))), nullptr);
  return false;
}

// The type of the field a path ends at (following sub-record components); 0 when none.
TFieldType LeafType(unsigned rt, const FIELD_PATH& p) {
  // Returning 0 for an unusable path lets the callers' test for DREF_FLD and REP_DREF_FLD refuse
  // it before PathRefs indexes with Depth - 1.
  if (!FieldPathDepthOk(&p)) return 0;
  for (unsigned i = 0; i + 1 < p.Depth; ++i) {
    TFieldType t = Dbase_RtFldType(TDB_rt(rt), p.FLDS[i]);
    if (t == 0 || t == 0xFFFF || !IsRepSubType(t)) return 0;
    unsigned df = FldTypeParam(t);
    if (!Dbase_IsDf(DbaseInfo, int(df))) return 0;
    rt = _Dbase_DfRt(TDB_df(df));
  }
  TFieldType t = Dbase_RtFldType(TDB_rt(rt), p.FLDS[p.Depth - 1]);
  return t == 0xFFFF ? 0 : t;
}

// Removes the secret field from a record in memory; with mask, puts "<****>" in its place (a
// text field only).
void HideSecret(PMemRec mr, bool mask) {
  unsigned f = 0;
  if (!mr || !mr->DbRec || !RtHasSecret(_memrec_rt(mr), &f)) return;
  // Noted before the deletion, so the mask goes only into a record that really held the field.
  bool had = GetFldAddr(mr, f) != nullptr;
  // The field may occur more than once, so it is deleted until GetFldAddr finds none. The guard
  // ends the loop after 256 rounds if a deletion has no effect.
  for (int guard = 0; guard < 256 && GetFldAddr(mr, f); ++guard) DelFld(mr, f);
  if (mask && had && FLD_TYPE(mr, f) == CSTR_FLD) {
    char own[16];
    AsciiToUserN("<****>", own, sizeof own);
    ModCstr(mr, f, own);
  }
}

// The references a path addresses in a record: the one repetition it names, or every repetition
// of a repeated field when it names none. 0, or the error of the field access.
int PathRefs(PMemRec mr, const FIELD_PATH& path, std::vector<std::pair<int16_t, TDref>>* out) {
  // Depth must be at least 1, since the last component is indexed next. Both callers test LeafType
  // first.
  FIELD_PATH p = path;
  int16_t last = p.RNOS[p.Depth - 1];
  TFieldType t = LeafType(_memrec_rt(mr), p);
  bool all = IsRepeatedType(t) && (last == FP_REP_NONE || last == FP_REP_STAR);
  // When all repetitions are wanted, i counts up until the access reports errFldEmpty: with three
  // references, 0, 1 and 2 are stored and 3 ends the loop with success. For a single reference i
  // starts at -1, is not used as an index, and the loop returns in its first round.
  for (int i = all ? 0 : -1; i < 65536; ++i) {
    if (all) p.RNOS[p.Depth - 1] = int16_t(i);
    char* a = nullptr;
    unsigned size = 0;
    int e = GetDbrecData(mr, &p, &a, &size);
    if (e == errFldEmpty && all) return 0;
    if (e) return e;
    if (!a || size < sizeof(TDref)) return errFldEmpty;
    TDref d;
    memcpy(&d, a, sizeof d);
    out->push_back({int16_t(all ? i : IsRepeatedType(t) ? last : 0), d});
    if (!all) return 0;
  }
  return 0;
}

void Put16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(uint8_t(x));
  v->push_back(uint8_t(x >> 8));
}

// ---- The command -------------------------------------------------------------------------------

struct ListEntry {
  TDref Dref;
  // Where the reference was found, a set or a field; None() when the request named the record
  // itself.
  CDrefSource Src;
};

// Carries one request from check to answer. operator() runs Check and CollectSourceDrefs, then
// goes through List once, filling a chunk per entry and handing it to OutputStream. The object
// does not free Packet; X_HandleQueryCommand does that afterwards.
class QueryFieldsCommand {
 public:
  explicit QueryFieldsCommand(PPacket pck) : Packet(pck) {}
  int operator()(TDref* ErrorDref);

  PPacket Packet;
  // Finished items waiting to be sent; SendReply empties it.
  CPacketBuffer PacketData;

 private:
  int Check();
  int CollectSourceDrefs();
  int CollectDrefField(const FIELD_ITEM& item);
  bool IsEffectiveEntry(const FIELD_ITEM& item, const ListEntry& e) const;
  FIELD_ITEM Head(const FIELD_ITEM& req, const ListEntry& e, uint32_t flags) const;
  void AddItem(CPacketBuffer* chunk, FIELD_ITEM head, const std::vector<uint8_t>& data);
  void AddError(CPacketBuffer* chunk, FIELD_ITEM head, int err);
  void ExtendStrItem(CPacketBuffer* chunk, PMemRec mr, const FIELD_ITEM& req, const ListEntry& e);
  void ExtendRawItem(CPacketBuffer* chunk, PMemRec mr, const FIELD_ITEM& req, const ListEntry& e);
  void ExtendRecStrItem(CPacketBuffer* chunk, PMemRec mr, const FIELD_ITEM& req,
                        const ListEntry& e);
  int ExtendDbRecItem(CPacketBuffer* chunk, PMemRec mr, const FIELD_ITEM& req, const ListEntry& e);
  void ExtendRecordErrorReply(CPacketBuffer* chunk, const FIELD_ITEM& req, const ListEntry& e,
                              int err);
  int OutputStream(CPacketBuffer& chunk, bool IsLast);
  int SendReply(bool last);
  int ErrorReturn(int err);

  uint32_t QueryFlags = 0;
  std::vector<FIELD_ITEM> Items;
  std::vector<ListEntry> List;
  // Idle until the first whole-record item asks for a lock.
  CLockGuard Guard;
  // The record in work, handed out as ErrorDref when the command ends.
  TDref Cur = ErrNone();
  uint16_t Node = 0;
};

int QueryFieldsCommand::Check() {
  uint32_t len = GetPacketMem(Packet)->length;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(Packet);
  if (len < FQ_HEAD) return errInvSerReq;
  rpQueryFields rq;
  memcpy(&rq, b, sizeof rq);
  if (rq.QueryFlags & ~uint32_t(QF_ALLOW_MORE_DATA)) return errInvSerReq;
  QueryFlags = rq.QueryFlags;
  uint32_t off = FQ_HEAD;
  // The offset is compared with the body length before the fixed part is copied and again after
  // the item's data is skipped, so neither can run past the end. memcpy is used because items of
  // odd data size leave the next one unaligned.
  for (unsigned i = 0; i < rq.ItemCount; ++i) {
    if (off + FQ_ITEM > len) return errInvSerReq;
    FIELD_ITEM it;
    memcpy(&it, b + off, sizeof it);
    // Both depths later serve as array indexes, so one that is too large is refused before the
    // item is kept.
    if (it.Path.Depth > FIELD_PATH_MAX_DEPTH || it.ReferencedDref.Depth > FIELD_PATH_MAX_DEPTH)
      return errInvSerReq;
    off += FQ_ITEM + it.DataSizeInBytes;
    if (off > len) return errInvSerReq;
    Items.push_back(it);
  }
  // Flags are judged after the whole layout has passed, so a malformed body answers errInvSerReq
  // even when an earlier item also has unknown flags.
  for (const FIELD_ITEM& it : Items)
    if (it.Flags & ~uint32_t(FI_KNOWN)) return errInvalidOperation;
  return 0;
}

int QueryFieldsCommand::CollectDrefField(const FIELD_ITEM& item) {
  TDref d = item.Path.Dref;
  // Set before the first check, so a bad data file or a failed read is reported with this
  // reference.
  Cur = d;
  if (!Dbase_IsDf(DbaseInfo, d.RecId.Dfile)) return errBadDfile;
  TMemRec mr;
  int e = ReadDbRec(&mr, &d);
  if (e) return e;
  TFieldType t = LeafType(_memrec_rt(&mr), item.Path);
  if (t != DREF_FLD && t != REP_DREF_FLD) {
    FreeMemRec(&mr);
    return errFldType;
  }
  std::vector<std::pair<int16_t, TDref>> refs;
  e = PathRefs(&mr, item.Path, &refs);
  FreeMemRec(&mr);
  if (e == errFldEmpty) return 0;  // a field without references adds nothing
  if (e) return e;
  for (const auto& r : refs) {
    ListEntry le;
    le.Dref = r.second;
    // The copied path keeps the Dref of the record just read, which makes HasSource true, and gets
    // the repetition actually found. A field with two references, asked for without a repetition,
    // gives two entries with 0 and 1 at the last level.
    le.Src.Path = item.Path;
    le.Src.Path.RNOS[le.Src.Path.Depth - 1] = r.first;
    le.Src.ThNum = 0xFFFF;
    List.push_back(le);
  }
  return 0;
}

int QueryFieldsCommand::CollectSourceDrefs() {
  for (const FIELD_ITEM& it : Items) {
    // Left to the loop at the end, so that second-pass records follow all first-pass ones in List.
    if (it.Flags & FI_SECOND_PASS_BIT) continue;
    if (it.Flags & FI_SOURCE_TH) {
      // Only the low 15 bits are used as the set number, in the range test as well as in the calls
      // after it.
      unsigned th = it.ThNum & 0x7FFF;
      if (th < SPECNDX_ID || th > SPECNDX_MAX) return errThCheck;
      if (int e = ThOwnerError(th, Node, 0, 122, errThCheck)) return e;
      int err;
      int32_t size = GetThSize(int(th), &err);
      if (err) return err;
      char key[TH_KEY_BUF], nkey[TH_KEY_BUF];
      TDref d, nd;
      const char* k = GetThFirst(int(th), &d, key, &err);
      // The size read beforehand bounds the walk even if GetThNext keeps delivering. GetThNext
      // takes the current reference and key and writes the following ones to nd and nkey, which
      // then become the current ones, so the entry is stored before the step.
      for (int32_t n = 0; k && n <= size; ++n) {
        ListEntry le;
        le.Dref = d;
        le.Src.Path = NullPath();
        le.Src.ThNum = uint16_t(th);
        List.push_back(le);
        k = GetThNext(int(th), &d, key, &nd, nkey, &err);
        d = nd;
        memcpy(key, nkey, sizeof key);
      }
      if (err) return err;  // a set read short is no source
    } else if (it.Flags & FI_SOURCE_DREF_FIELD) {
      if (int e = CollectDrefField(it)) return e;
    } else if (!IsNullDref(&it.Path.Dref)) {
      bool there = false;
      // Two items naming the same record share one entry: it is read once and IsEffectiveEntry
      // matches both items to it. Entries with a source are passed over here because they do not
      // match such items.
      for (const ListEntry& le : List)
        if (!le.Src.HasSource() && DREFEQ(&le.Dref, &it.Path.Dref)) there = true;
      if (!there) List.push_back({it.Path.Dref, CDrefSource::None()});
    }
  }
  // Tested before the second pass, whose fields are not read when the first pass gave no record.
  if (List.empty()) return errFldEmpty;
  for (const FIELD_ITEM& it : Items)
    if (it.Flags & FI_SECOND_PASS_BIT)
      if (int e = CollectDrefField(it)) return e;
  Cur = ErrNone();
  return 0;
}

// Decides whether an item is answered for an entry. An item naming a record matches the sourceless
// entry of that record. An item with a null Dref matches entries that came from a set or field, by
// data file or by record type; its null Dref still carries the Dfile to compare. A set-source item
// can therefore be its own filter.
bool QueryFieldsCommand::IsEffectiveEntry(const FIELD_ITEM& item, const ListEntry& e) const {
  const TDref& p = item.Path.Dref;
  if (!(item.Flags & (FI_SOURCE_DREF_FIELD | FI_SOURCE_TH | FI_SECOND_PASS_BIT)) &&
      !e.Src.HasSource() && DREFEQ(&p, &e.Dref))
    return true;
  if (!e.Src.HasSource() || !IsNullDref(&p)) return false;
  if ((item.Flags & FI_FILTER_DF) && p.RecId.Dfile == e.Dref.RecId.Dfile) return true;
  if ((item.Flags & FI_FILTER_RT) && Dbase_IsDf(DbaseInfo, e.Dref.RecId.Dfile) &&
      item.ReferencedRecType == int16_t(_Dbase_DfRt(TDB_df(e.Dref.RecId.Dfile))))
    return true;
  return false;
}

// The requested path gets the entry's Dref, so an item asked for by filter names the actual record
// in the answer. The entry's source goes to ThNum and ReferencedDref. Data size and error code
// stay zero for AddItem and AddError to fill in.
FIELD_ITEM QueryFieldsCommand::Head(const FIELD_ITEM& req, const ListEntry& e,
                                    uint32_t flags) const {
  FIELD_ITEM h;
  memset(&h, 0, sizeof h);
  h.Path = req.Path;
  h.Path.Dref = e.Dref;
  h.Flags = flags;
  h.ThNum = e.Src.ThNum;
  h.ReferencedDref = e.Src.Path;
  h.ReferencedRecType = req.ReferencedRecType;
  return h;
}

void QueryFieldsCommand::AddItem(CPacketBuffer* chunk, FIELD_ITEM head,
                                 const std::vector<uint8_t>& data) {
  // The size field has 16 bits. AddError comes back here with no data, so the detour ends after
  // one round.
  if (data.size() > 0xFFFF) return AddError(chunk, head, errNoMem);
  head.DataSizeInBytes = uint16_t(data.size());
  const uint8_t* h = reinterpret_cast<const uint8_t*>(&head);
  chunk->Data.insert(chunk->Data.end(), h, h + sizeof head);
  chunk->Data.insert(chunk->Data.end(), data.begin(), data.end());
  ++chunk->ItemCount;
}

void QueryFieldsCommand::AddError(CPacketBuffer* chunk, FIELD_ITEM head, int err) {
  // Error codes may arrive negative and are stored without the sign: -5 and 5 both become 5. The
  // flag of the item kind stays set beside FI_ITEM_ERROR, so the client can tell which answer
  // failed.
  head.ErrorCode = uint16_t(err < 0 ? -err : err);
  head.Flags |= FI_ITEM_ERROR;
  AddItem(chunk, head, {});
}

void QueryFieldsCommand::ExtendStrItem(CPacketBuffer* chunk, PMemRec mr, const FIELD_ITEM& req,
                                       const ListEntry& e) {
  FIELD_ITEM h = Head(req, e, FI_ITEM_STR);
  // Has to come before the field access, because the record in memory may still hold the secret
  // field here.
  if (PathReachesSecret(_memrec_rt(mr), req.Path)) return AddError(chunk, h, BAD_ACCESS_CODE);
  TStringArrayW vals;
  int r = GetSubFieldString(mr, &req.Path, vals, nullptr);
  if (r) return AddError(chunk, h, r);
  std::vector<uint8_t> data;
  for (const std::wstring& v : vals) {
    std::string own = UnicodeToVarkona(v);
    // The 3 stands for two length bytes and the closing zero: a three-letter value is stored with
    // length 6. The sum is tested before each append, so the values together stay within 65535
    // bytes.
    if (data.size() + own.size() + 3 > 0xFFFF) return AddError(chunk, h, errNoMem);
    Put16(&data, uint16_t(own.size() + 3));
    data.insert(data.end(), own.begin(), own.end());
    data.push_back(0);
  }
  AddItem(chunk, h, data);
}

void QueryFieldsCommand::ExtendRawItem(CPacketBuffer* chunk, PMemRec mr, const FIELD_ITEM& req,
                                       const ListEntry& e) {
  FIELD_ITEM h = Head(req, e, FI_ITEM_RAW);
  if (PathReachesSecret(_memrec_rt(mr), req.Path)) return AddError(chunk, h, BAD_ACCESS_CODE);
  char* a = nullptr;
  unsigned size = 0;
  int r = GetDbrecData(mr, &req.Path, &a, &size);
  if (r) return AddError(chunk, h, r);
  // The length counts its own two bytes: a 4-byte value is stored with length 6, and the largest
  // value that fits has 65533 bytes.
  if (size + 2 > 0xFFFF) return AddError(chunk, h, errNoMem);
  std::vector<uint8_t> data;
  Put16(&data, uint16_t(size + 2));
  if (size) data.insert(data.end(), a, a + size);
  AddItem(chunk, h, data);
}

void QueryFieldsCommand::ExtendRecStrItem(CPacketBuffer* chunk, PMemRec mr, const FIELD_ITEM& req,
                                          const ListEntry& e) {
  FIELD_ITEM h = Head(req, e, FI_ITEM_RECSTR);
  h.FormaLista = req.FormaLista;
  // MakeFString leaves its text in s for the caller to free, so each return with a text in hand
  // must release it.
  char* s = nullptr;
  int fr = 0;
  if (req.Path.Depth == 0) {
    // This changes mr itself, so later items of the same entry see the masked record. A
    // whole-record item after it deletes the field again.
    HideSecret(mr, true);
    fr = MakeFString(mr, &s, TFormaNum(req.FormaLista));
  } else {
    TFieldType t = LeafType(_memrec_rt(mr), req.Path);
    if (t != DREF_FLD && t != REP_DREF_FLD) return AddError(chunk, h, errFldType);
    FIELD_PATH p = req.Path;
    // Only one reference is shown, so a negative repetition number is replaced with 0, the first
    // repetition.
    if (IsRepeatedType(t) && p.RNOS[p.Depth - 1] < 0) p.RNOS[p.Depth - 1] = 0;
    std::vector<std::pair<int16_t, TDref>> refs;
    int r = PathRefs(mr, p, &refs);
    if (r) return AddError(chunk, h, r);
    TDref d = refs.front().second;
    if (!Dbase_IsDf(DbaseInfo, d.RecId.Dfile)) return AddError(chunk, h, errBadDfile);
    TMemRec linked;
    r = ReadDbRec(&linked, &d);
    if (r) return AddError(chunk, h, r);
    // The linked record may be of another type with its own secret field, so it is masked
    // separately before the form is built.
    HideSecret(&linked, true);
    fr = MakeFString(&linked, &s, TFormaNum(req.FormaLista));
    FreeMemRec(&linked);
  }
  if (fr == SECRET_ACCESS_ERR) {  // the form names the secret field
    free(s);
    return AddError(chunk, h, fr);
  }
  if (!s) return AddError(chunk, h, errNoMem);
  size_t n = strlen(s);
  if (n + 3 > 0xFFFF) {
    free(s);
    return AddError(chunk, h, errNoMem);
  }
  std::vector<uint8_t> data;
  Put16(&data, uint16_t(n + 3));
  data.insert(data.end(), s, s + n);
  data.push_back(0);
  free(s);
  AddItem(chunk, h, data);
}

int QueryFieldsCommand::ExtendDbRecItem(CPacketBuffer* chunk, PMemRec mr, const FIELD_ITEM& req,
                                        const ListEntry& e) {
  // The lock comes before anything is added. A refusal is returned as the command's error and ends
  // the whole query, whereas the other kinds only add an error item and go on.
  int lr = Guard.Lock(Packet, &e.Dref, TLockType(req.DbrecLock));
  if (lr) return lr;
  FIELD_ITEM h = Head(req, e, FI_ITEM_DBREC);
  h.DbrecLock = req.DbrecLock;
  // Done before CurrSize and the bytes are taken, so that both describe the record without the
  // field.
  HideSecret(mr, false);
  TDbRec head;
  memset(&head, 0, sizeof head);
  head.Code = saRecord;
  head.ReqComm = srQueryFields;
  head.CurrSize = mr->DbRec->CurrSize;
  head.Dref = e.Dref;
  // Zero, because any other lock result has already returned above.
  head.LockRes = 0;
  head.LockReq = req.DbrecLock;
  // The record version travels in Empty, and only for clients that set CLIENT_RECORD_VERSIONS.
  head.Empty =
      (DatClientFlagsHook(Node) & CLIENT_RECORD_VERSIONS) ? LockGetRecordVersion(&e.Dref) : 0;
  head.ThNum = e.Src.ThNum;
  std::vector<uint8_t> data;
  Put16(&data, uint16_t(head.CurrSize + 32));
  const uint8_t* hb = reinterpret_cast<const uint8_t*>(&head);
  data.insert(data.end(), hb, hb + sizeof head);
  data.insert(data.end(), REC_ADDR(mr->DbRec), REC_ADDR(mr->DbRec) + head.CurrSize);
  AddItem(chunk, h, data);
  return 0;
}

// Used when the record could not be read. Unlike Head it keeps the request's own Dref and the
// requested kinds in Flags, so one error item answers for all kinds the item asked for.
void QueryFieldsCommand::ExtendRecordErrorReply(CPacketBuffer* chunk, const FIELD_ITEM& req,
                                                const ListEntry& e, int err) {
  FIELD_ITEM h;
  memset(&h, 0, sizeof h);
  h.Path = req.Path;
  h.FormaLista = req.FormaLista;
  h.Flags = (req.Flags & (0xFF | FI_SECOND_PASS_BIT)) | FI_ITEM_ERROR;
  h.ErrorCode = uint16_t(err < 0 ? -err : err);
  h.ThNum = e.Src.ThNum;
  h.ReferencedDref = e.Src.Path;
  h.ReferencedRecType = req.ReferencedRecType;
  const uint8_t* hb = reinterpret_cast<const uint8_t*>(&h);
  chunk->Data.insert(chunk->Data.end(), hb, hb + sizeof h);
  ++chunk->ItemCount;
}

// Sends what PacketData holds and empties it. The result tells only of size and allocation: a
// packet that X_SendPacket refuses is freed here and 0 is still returned.
int QueryFieldsCommand::SendReply(bool last) {
  size_t size = FQ_HEAD + PacketData.Data.size();
  if (size > PACKET_MAX_LEN) return errNoMem;
  PPacket p = X_AllocPacket(size, Packet);
  if (!p) return errNoMem;
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  apQueryFields a;
  a.Code = saQueryFields;
  a.QueryFlags = last ? uint32_t(QF_LAST_DATA) : 0u;
  a.ItemCount = uint16_t(PacketData.ItemCount);
  memcpy(b, &a, sizeof a);
  if (!PacketData.Data.empty()) memcpy(b + FQ_HEAD, PacketData.Data.data(), PacketData.Data.size());
  PacketData.Reset();
  if (!X_SendPacket(p, nullptr)) _FreePacket(p);
  return 0;
}

int QueryFieldsCommand::OutputStream(CPacketBuffer& chunk, bool IsLast) {
  // Without QF_ALLOW_MORE_DATA everything gathers in one packet, and SendReply fails with errNoMem
  // beyond PACKET_MAX_LEN. With it, at a limit of 63999, 60000 bytes held and a chunk of 5000 make
  // 65000, so the 60000 go out first. One entry's chunk is not divided between answers.
  bool tooBig = (QueryFlags & QF_ALLOW_MORE_DATA) &&
                PacketData.Data.size() + chunk.Data.size() > FQ_ANSWER_LIMIT;
  if (tooBig && !PacketData.Data.empty())
    if (int e = SendReply(false)) return e;
  PacketData.Merge(chunk);
  if (!IsLast) return 0;
  return SendReply(true);
}

int QueryFieldsCommand::ErrorReturn(int err) {
  // Called on success too, with 0, because saved locks have to be finished either way.
  Guard.Finish(err);
  return err;
}

int QueryFieldsCommand::operator()(TDref* ErrorDref) {
  Node = ClientNode(GetPacketMem(Packet)->client);
  int r;
  try {
    // Every item reads records: the session needs the read right (as for srReadRec).
    r = (DatRightsHook(Node) & RIGHT_READ) ? Check() : int(BAD_ACCESS_CODE);
    if (!r) r = CollectSourceDrefs();
    if (!r) {
      // List can hold one record several times, from different sources. failed avoids reading an
      // unreadable one again, whole sends the complete record once, and shown sends one text per
      // record and form.
      std::set<CDref> failed, whole;
      std::set<std::pair<CDref, uint16_t>> shown;
      for (const ListEntry& le : List) {
        CDref key(le.Dref);
        if (failed.count(key)) continue;
        Cur = le.Dref;
        CPacketBuffer chunk;
        TMemRec mr;
        TDref d = le.Dref;
        int e = Dbase_IsDf(DbaseInfo, d.RecId.Dfile) ? ReadDbRec(&mr, &d) : errBadDfile;
        if (e) {
          for (const FIELD_ITEM& it : Items)
            if (IsEffectiveEntry(it, le)) ExtendRecordErrorReply(&chunk, it, le, e);
          failed.insert(key);
          if ((r = OutputStream(chunk, false))) break;
          continue;
        }
        for (const FIELD_ITEM& it : Items) {
          if (!IsEffectiveEntry(it, le)) continue;
          if (it.Flags & FI_ITEM_STR) ExtendStrItem(&chunk, &mr, it, le);
          if ((it.Flags & FI_ITEM_DBREC) && whole.insert(key).second) {
            // Leaves only the item loop; mr is freed below before r ends the outer loop as well.
            if ((r = ExtendDbRecItem(&chunk, &mr, it, le))) break;
          }
          if (it.Flags & FI_ITEM_RAW) ExtendRawItem(&chunk, &mr, it, le);
          if ((it.Flags & FI_ITEM_RECSTR) && shown.insert({key, it.FormaLista}).second)
            ExtendRecStrItem(&chunk, &mr, it, le);
        }
        FreeMemRec(&mr);
        if (r) break;
        if ((r = OutputStream(chunk, false))) break;
      }
      if (!r) {
        // No entry is in work any more, so a failure of the last answer names no record. The empty
        // chunk makes OutputStream send what is left, marked QF_LAST_DATA, even when no items
        // remain.
        Cur = ErrNone();
        CPacketBuffer none;
        r = OutputStream(none, true);
      }
    }
  } catch (...) {
    // An exception, such as a failed allocation in a vector, is turned into an error code so that
    // ErrorReturn still finishes the locks.
    r = errErrInTranz;
  }
  if (r < 0) r = -r;
  *ErrorDref = Cur;
  return ErrorReturn(r);
}

void SendExecErr(PPacket req, int err, const TDref& dref) {
  PPacket p = X_AllocPacket(sizeof(apExecErr), req);
  // Without memory for the packet the client gets no error answer.
  if (!p) return;
  apExecErr e;
  memset(&e, 0, sizeof e);
  e.Answer = saError;
  e.ReqComm = srQueryFields;
  e.ErrCode = int16_t(err);
  e.Dref = dref;
  memcpy(p, &e, sizeof e);
  if (!X_SendPacket(p, nullptr)) _FreePacket(p);
}

}  // namespace

// The command answers its own errors and frees the packet, so the result is 0 whatever the
// outcome.
int QueryRoute(PPacket pck) {
  X_HandleQueryCommand(pck);
  return 0;
}

// Either mark is enough: entries from a field have ThNum 0xFFFF but a source record, entries from
// a set have a number but the null path.
bool CDrefSource::HasSource() const { return ThNum != 0xFFFF || !IsNullDref(&Path.Dref); }

CDrefSource CDrefSource::None() {
  CDrefSource s;
  s.Path = NullPath();
  s.ThNum = 0xFFFF;
  return s;
}

void CPacketBuffer::Merge(CPacketBuffer& other) {
  Data.insert(Data.end(), other.Data.begin(), other.Data.end());
  ItemCount += other.ItemCount;
  other.Reset();
}

void CPacketBuffer::Reset() {
  Data.clear();
  ItemCount = 0;
}

int CLockGuard::Lock(PPacket pck, const TDref* dref, TLockType LockReq) {
  // Happens once per command, at its first lock, so Finish can put back the locks held before. If
  // saving fails, LocksSaved stays false and Finish does nothing.
  if (!LocksSaved) {
    int e = LockSaveAllLocks();
    if (e) {
      ErrNo = e;
      return e;
    }
    LocksSaved = true;
    LockStartTransaction();
  }
  int r = LockRecord(pck, dref, LockReq);
  // The two results excepted here are returned to the caller but not kept in ErrNo.
  if (r && r != WRITE_LOCK_NEED && r != REC_WRITE_LOCKED) ErrNo = r;
  return r;
}

void CLockGuard::Finish(int err) {
  if (!LocksSaved) return;
  // Cleared first, so a second call returns at once.
  LocksSaved = false;
  LockRestoreSavedLocks(err);
  LockFinishTransaction(err, nullptr);
}

// The inner block ends the command before the error is sent. The request is freed last, because
// X_AllocPacket takes it for the answers and for the error packet.
void X_HandleQueryCommand(PPacket pck) {
  TDref errDref = ErrNone();
  int r;
  {
    QueryFieldsCommand cmd(pck);
    r = cmd(&errDref);
  }
  if (r) SendExecErr(pck, r, errDref);
  _FreePacket(pck);
}

void InstallFieldQuery() { InstallRoutes(svFieldQuery); }
