// Deep comparison of two native database descriptions: every member, texts by content, pointers by
// what they point to. Used by round-trip tests (builder -> module -> loader).
#pragma once
#include <string>

#include "dbdesc.h"

// The first difference as a readable line ("DfNames[3] (data file 24): \"A\" vs \"B\""), or an
// empty string when the two descriptions are equal.
std::string CompareDescriptions(const TDbaseInfo& a, const TDbaseInfo& b);
