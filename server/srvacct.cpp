// User accounts as the user records hold them: the password field's crypt text, the login-name
// override and the administrator right; the lookup of an account by its login name.
#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "labrec.h"
#include "qvfile.h"
#include "qvuserstr.h"
#include "srvuser.h"

#include <cstring>

namespace {

enum : unsigned { kFldAzon = 26, kFldOverride = 46, kMaxFld = 256 };
enum : uint8_t { kDfDolg = 44 };

std::string CstrField(PMemRec mr, unsigned fld) {
  const char* a = static_cast<const char*>(GetFldAddr(mr, fld));
  unsigned n = GetFldSize(mr, fld);
  if (!a || !n) return std::string();
  return std::string(a, strnlen(a, n));
}

// The bit of the item "admin" in the record's attribute field named JOGOK.
bool HoldsAdmin(PMemRec mr, TDB_rt rt) {
  for (unsigned f = 1; f < kMaxFld; ++f) {
    const char* name = Dbase_RtFldName(rt, f);
    if (!name || strcmp(name, "JOGOK") != 0) continue;
    TFieldType t = Dbase_RtFldType(rt, f);
    if ((t >> 8) != 0x22) return false;
    const std::vector<const char*>* items = Dbase_AttrList(DbaseInfo, t & 0xFF);
    if (!items) return false;
    const uint8_t* a = static_cast<const uint8_t*>(GetFldAddr(mr, f));
    unsigned n = GetFldSize(mr, f);
    if (!a || !n) return false;
    uint32_t v = 0;
    for (unsigned i = 0; i < n && i < 4; ++i) v |= uint32_t(a[i]) << (8 * i);
    for (size_t i = 0; i < items->size() && i < 32; ++i)
      if ((*items)[i] && strcmp((*items)[i], "admin") == 0) return (v >> i) & 1;
    return false;
  }
  return false;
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
  out->Admin = HoldsAdmin(mr, rt);
  return 0;
}

int ScanUserAccounts(const char* account, unsigned len, TUserAccount* out) {
  if (!DbaseInfo) return acctUnknown;
  uint8_t ds = Dbase_DfDataSet(DbaseInfo, kDfDolg), no = 0;
  if (ds == 255 || it_open_dset(ds, &no)) return acctUnknown;
  pvar_file_param vf = it_get_vfile(no);
  if (!vf) return acctUnknown;
  int found = 0;
  for (uint32_t r = 1; r < vf->xref_info.xref_num && found < 2; r++) {
    xref_rec e;
    zfile_errno = 0;
    if (file_seek(vf->data_hnd, int32_t(vf->first_xref + 9 * r), FILE_SETPOS) !=
            vf->first_xref + 9 * r ||
        file_read(vf->data_hnd, &e, sizeof e) != sizeof e)
      return acctUnknown;
    if (e.file_id != kDfDolg || e.file_pos == 0) continue;
    TDref ref;
    ref.RecId.RecNo = r;
    ref.RecId.Dfile = e.file_id;
    ref.UniqNum = e.uniq_num;
    CAutoMr mr;
    if (_ReadDbRec(no, &mr, &ref)) continue;
    std::string azon = CstrField(&mr, kFldAzon);
    if (azon.size() != len || memcmp(azon.data(), account, len) != 0) continue;
    if (++found == 1) UserAccountFromRecord(&mr, out);
  }
  if (found == 0) return acctUnknown;
  return found == 1 ? acctFound : acctAmbiguous;
}
