// The description a developer tool works on: the module named by a leading "--desc FILE.wqm",
// or the sample description. Shared by keycut and recdb.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "ndx.h"
#include "sample_desc.h"
#include "wdbdesc.h"

namespace tooldesc {

// Takes "--desc FILE" off the front of args and points DbaseInfo at that module, or at the
// sample description (kept in *sample), and takes the description's collation tables for key
// comparisons (as opening the index sets would): key lists then merge the keys the indexes
// merge. False, with a message, when the module does not load.
inline bool UseDescription(const char* tool, std::vector<std::string>* args,
                           std::unique_ptr<TDbaseInfo>* sample) {
  std::vector<std::string>& a = *args;
  if (a.size() >= 2 && a[0] == "--desc") {
    DbaseInfo = LoadDBDESCQVM(a[1].c_str());
    if (!DbaseInfo) {
      fprintf(stderr, "%s: %s holds no loadable description module\n", tool, a[1].c_str());
      return false;
    }
    a.erase(a.begin(), a.begin() + 2);
  } else {
    *sample = MakeSampleDescription();
    DbaseInfo = sample->get();
  }
  KERES_TBL = DbaseInfo->SortTbl;
  PRECKERES_TBL = DbaseInfo->FindTbl;
  RENDEZ_TBL = DbaseInfo->SortTbl;
  return true;
}

}  // namespace tooldesc
