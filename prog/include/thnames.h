// Names the hit-set service answers with.
#pragma once
#include <string>

// The long name of data file df from the database description, in the CWI code page (empty when
// the description has none).
std::string DfLongNameCwi(int df);

// Automatic names of saved hit sets (own character set), shared with the client programs: the
// word "Halm", automatic names "Halm;1", "Halm;2", ..., and the placeholder "Halm_uj_" that the
// server replaces by the next automatic name.
std::string ThAutoNameWord();
std::string ThPlaceholderName();
std::string ThAutoName(unsigned n);
// The number of an automatic name; 0 when the text is none.
unsigned ThAutoNameNumber(const char* own);
