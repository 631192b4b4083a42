// User accounts as the user records hold them: the password field's crypt text, the login-name
// override and the administrator right; the lookup of an account by its login name in the index
// of login names.
#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "keylist.h"
#include "labrec.h"
#include "mintanum.h"
#include "ndx.h"
#include "qvfile.h"
#include "qvuserstr.h"
#include "srvuser.h"

#include <cstring>

namespace {

enum : unsigned {
  kFldAzon = minta::DOLGOZO_AZON,
  kFldOverride = minta::DOLGOZO_BELEPONEV,
  kMaxFld = 256
};
enum : int { kIdxUser = minta::IF_FELHASZN };  // the login names of the user records
enum : uint8_t { kDfDolg = minta::DF_DOLG };

std::string CstrField(PMemRec mr, unsigned fld) {
  const char* a = static_cast<const char*>(GetFldAddr(mr, fld));
  unsigned n = GetFldSize(mr, fld);
  if (!a || !n) return std::string();
  return std::string(a, strnlen(a, n));
}

// The rights named by the set items of the record's attribute field JOGOK.
uint8_t RightsOf(PMemRec mr, TDB_rt rt) {
  static const struct {
    const char* name;
    uint8_t bit;
  } kRights[] = {
      {"olvas", RIGHT_READ}, {"ír", RIGHT_WRITE}, {"töröl", RIGHT_DELETE}, {"admin", RIGHT_ADMIN}};
  for (unsigned f = 1; f < kMaxFld; ++f) {
    const char* name = Dbase_RtFldName(rt, f);
    if (!name || strcmp(name, "JOGOK") != 0) continue;
    TFieldType t = Dbase_RtFldType(rt, f);
    if ((t >> 8) != 0x22) return 0;
    const std::vector<const char*>* items = Dbase_AttrList(DbaseInfo, t & 0xFF);
    if (!items) return 0;
    const uint8_t* a = static_cast<const uint8_t*>(GetFldAddr(mr, f));
    unsigned n = GetFldSize(mr, f);
    if (!a || !n) return 0;
    uint32_t v = 0;
    for (unsigned i = 0; i < n && i < 4; ++i) v |= uint32_t(a[i]) << (8 * i);
    uint8_t r = 0;
    for (size_t i = 0; i < items->size() && i < 32; ++i)
      for (const auto& k : kRights)
        if ((*items)[i] && strcmp((*items)[i], k.name) == 0 && ((v >> i) & 1)) r |= k.bit;
    return r;
  }
  return 0;
}

}  // namespace

int UserAccountFromRecord(PMemRec mr, TUserAccount* out) {
  *out = TUserAccount{};
  out->Ref = mr->DbRec->Dref;
  TDB_rt rt = TDB_rt(_memrec_rt(mr));
  for (unsigned f = 1; f < kMaxFld; ++f) {
    if (!IsSecretField(rt, f)) continue;
    std::string h = CstrField(mr, f);
    // Only a crypt text counts; anything else leaves the account locked.
    if (h.size() > 3 && static_cast<unsigned char>(h[0]) == AsciiToUserCh('$')) out->Hash = h;
    break;
  }
  out->Override = CstrField(mr, kFldOverride);
  out->Rights = RightsOf(mr, rt);
  out->Admin = (out->Rights & RIGHT_ADMIN) != 0;
  return 0;
}

int UserLoginKey(const char* account, unsigned len, std::string* key) {
  key->clear();
  if (!DbaseInfo || !len) return acctUnknown;
  CAutoMr mr;
  if (!NewMemRec(&mr, kDfDolg)) return acctUnknown;
  std::string name(account, len);
  if (name.find('\0') != std::string::npos || !ModCstr(&mr, kFldAzon, name.c_str()))
    return acctUnknown;
  TKeyList l;
  int err = CreateKeyList(&mr, &l);
  for (unsigned i = 0; !err && i < l.KeyNum; i++) {
    const TKeyItem* it = KeyListItem(&l, i);
    if (it->IdxFile != kIdxUser || it->DrefLen) continue;
    const char* k = KeyItemKey(it);
    key->assign(k, strnlen(k, it->KeyLen));
    break;
  }
  _DelKeyList(&l);
  return key->empty() ? acctUnknown : acctFound;
}

int FindUserLoginRecord(const char* account, unsigned len, TDref* ref) {
  std::string key;
  if (UserLoginKey(account, len, &key) != acctFound || key.size() > size_t(NDX_MAX_KEYPART))
    return acctUnknown;
  char k[NDX_MAX_KEYPART + 16] = {};
  memcpy(k, key.data(), key.size());
  uint8_t d[NDX_MAX_DATA] = {};
  if (int e = it_findkey(kIdxUser, d, k)) {
    // A page of the index its check refused is no answer about the name.
    return e == KEY_NOTEX_ERR || e == DREF_NOTEX_ERR ? acctUnknown : acctDamaged;
  }
  memcpy(ref, d, sizeof *ref);
  return ref->RecId.Dfile == kDfDolg ? acctFound : acctUnknown;
}

int IndexUserAccounts(const char* account, unsigned len, TUserAccount* out) {
  TDref ref;
  if (int f = FindUserLoginRecord(account, len, &ref)) return f == acctDamaged ? f : acctUnknown;
  uint8_t ds = Dbase_DfDataSet(DbaseInfo, kDfDolg), no = 0;
  if (ds == 255 || it_open_dset(ds, &no)) return acctUnknown;
  CAutoMr mr;
  if (_ReadDbRec(no, &mr, &ref)) return acctUnknown;
  // The index holds keys as its collation cuts them: the record must hold the name itself.
  std::string azon = CstrField(&mr, kFldAzon);
  if (azon.size() != len || memcmp(azon.data(), account, len) != 0) return acctUnknown;
  UserAccountFromRecord(&mr, out);
  return acctFound;
}
