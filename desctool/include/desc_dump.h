// A readable listing of a database description: data sets, data files, record types with their
// fields and types, index sets and indexes with the fields that feed them, key-cutting modes, word
// lists, collation tables, code and attribute lists, references, forms and form lists.
//
// Texts kept in ISO-8859-2 (long names, list texts) are written as they are; own-set texts (key
// characters, word lists, form texts) are converted to ISO-8859-2. Control bytes are shown as \xNN.
#pragma once
#include <string>

#include "dbdesc.h"

std::string DumpDescription(const TDbaseInfo& d);

// A field type by name: "CSTR", "REP_DREF", "CODED 2", "ATTR 1", "SUB df 71", or "0x....".
std::string FieldTypeName(TFieldType t);
