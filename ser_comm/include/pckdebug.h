// Debugger helpers of the packet dump: plain texts of records, references and dates. Kept apart
// from pckdump.h because the function dbrec shares its name with the description loader's
// namespace of the same name.
#pragma once
#include <string>
#include <vector>

#include "labrec.h"
#include "qvdate.h"

struct gdb_result {
  const char* value;
  std::string text;
  explicit gdb_result(const std::string& s) : value(nullptr), text(s) { value = text.c_str(); }
  gdb_result(const gdb_result& o) : value(nullptr), text(o.text) { value = text.c_str(); }
  gdb_result& operator=(const gdb_result& o) {
    text = o.text;
    value = text.c_str();
    return *this;
  }
};
gdb_result print(const TDbRec& DbRec);  // the verbose dump of a record packet
gdb_result print(PDbRec DbRec);         // the same; an empty text for NULL
gdb_result print(const TDref& Dref);
gdb_result print(const TDref* Dref);  // the same; an empty text for NULL
gdb_result print(TDate date);         // a TDate, never a long
std::vector<std::string> dbrec(PDbRec DbRec);
