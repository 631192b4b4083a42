// skarvel's work function (skopts.h): the query run. It answers 0 until the query driver lands.
#include "skopts.h"

int DumpQueryMain(TClientObject*, TClientContext*) { return 0; }
