// The index keys of one record as plain pairs (see recordkeys.h).
#include "recordkeys.h"

#include "keylist.h"

int RecordIndexKeys(PMemRec mr, std::vector<std::pair<int16_t, std::string>>* keys) {
  keys->clear();
  TKeyList l;
  int r = CreateKeyList(mr, &l);
  if (r == 0) {
    for (unsigned i = 0; i < l.KeyNum; i++) {
      const TKeyItem* it = KeyListItem(&l, i);
      if (it->DrefLen != 0 || it->KeyLen == 0) continue;  // reference entries are no text keys
      keys->emplace_back(int16_t(it->IdxFile), std::string(KeyItemKey(it), it->KeyLen - 1));
    }
  }
  _DelKeyList(&l);
  return r;
}
