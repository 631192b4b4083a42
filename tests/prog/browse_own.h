// Own-set texts for the browse tests (kept apart from the index engine's header).
#pragma once
#include <string>

namespace browseown {
std::string Own(const wchar_t* w);
}
