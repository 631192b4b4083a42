// The program-mode record (meminfo.h).
#include "meminfo.h"

TMemInfo MemInfo;

void MemInfoResetForTests() { MemInfo = TMemInfo(); }
