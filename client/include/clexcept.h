// The catch-all report of the client runtime.
//
// Inside a catch block, ReportCurrentException writes the exception's text in the unit's log
// channel at level 1, unless printing is switched off or the exception is a quiet
// varkona_exception. break_exception and signal_exception are never reported.
#pragma once
#include <cstdint>

#include "vkexcept.h"

// The exception-printing switch (on by default).
void SetPrintExceptions(bool on);
bool GetPrintExceptions();

// Call only inside a catch block.
void ReportCurrentException(uint32_t channel, const char* tag);
