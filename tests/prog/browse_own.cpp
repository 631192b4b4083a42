/*
 * Converts wide text to Varkona strings for browse tests.
 */
#include "browse_own.h"

#include "qvunicode.h"

namespace browseown {
// w must be non-null and zero-terminated.
std::string Own(const wchar_t* w) { return UnicodeToVarkona(std::wstring(w)); }
}  // namespace browseown
