// The query runner's builder table (server/include/qrunbuild.h) filled with this folder's request
// builders.
#include "findkeyrec.h"
#include "qrunbuild.h"

void InstallQRunBuilders() {
  QRunBuilders.FindKeyRec2 = _Build_FindKeyRec2;
  QRunBuilders.IdxGetInfo = _Build_IdxGetInfo;
  QRunBuilders.ThThOp = _Build_ThThOp;
  QRunBuilders.DupTh = _Build_DupTh;
  QRunBuilders.ThProj = _Build_ThProj;
  QRunBuilders.ThLimit = _Build_ThLimit;
  QRunBuilders.ThSort = _Build_ThSort;
  QRunBuilders.ThNew = _Build_ThNew;
  QRunBuilders.ParamsLayout = Layout_QRunParams;
}
