// Emits a description as C source for a 32-bit Windows compiler: one packed static object that
// holds the description image, its pointers written as address constants (so the linker makes
// them base relocations), and the exported variable `DataBaseInformation` holding the record's
// address. Built with i686-w64-mingw32-gcc -shared, it gives a compiled description module made
// by a real linker.
#pragma once
#include <string>

#include "dbdesc.h"

std::string EmitDescCSource(const TDbaseInfo& d);

// The compiler command line that builds such a source into a module (no start files, no entry
// point, no zero-initialized data section).
std::string DescCBuildCommand(const std::string& compiler, const std::string& src,
                              const std::string& out);
