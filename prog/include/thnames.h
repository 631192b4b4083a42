// Names the hit-set service answers with.
#pragma once
#include <string>

// The long name of data file df from the database description, in the CWI code page (empty when
// the description has none).
std::string DfLongNameCwi(int df);
