// The sample library-catalogue description ("MINTA"): the one description every test, tool and
// demo uses. Defined once, with the description builder, in sample_desc.cpp.
#pragma once
#include <memory>

#include "dbdesc.h"
#include "mintanum.h"

std::unique_ptr<TDbaseInfo> MakeSampleDescription();

// The numbers the system's code relies on are in mintanum.h (namespace minta).
