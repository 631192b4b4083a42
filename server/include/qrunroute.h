// Installs the query runner's requests (srQCompile 0x0116, srQRun 0x0117) in the system
// service's routes. Kept apart from qrun.h, whose compiled-block layouts clash with the packet
// layouts that the other services include.
#pragma once

void QRunInstall();
