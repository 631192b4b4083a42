// Text conversions of the browse answer, kept apart from the index engine's header (which names
// the same special bytes as the character-set header).
#pragma once
#include <cstddef>
#include <string>

namespace browsetext {
// ISO-8859-2 text (numbers, dates) in the own set.
std::string OwnIso(const char* iso);
// Own-set text in ISO-8859-2.
std::string IsoOfOwn(const std::string& own);
// An ISO-8859-2 name in the CWI code page, cut to fit n bytes with its NUL.
void CwiName(const char* iso, char* out, size_t n);
}  // namespace browsetext
