// The pattern matcher of the record filter, the one the server and the tools share: extended
// regular expressions (the POSIX egrep syntax with \d \s \w and \b), without case (accented
// letters included), on texts converted from the own set to UTF-8.
//
// Patterns come from clients, so matching is done by RE2, which never backtracks: a match takes
// time linear in the text for a compiled pattern, and a compiled pattern never holds more than
// PATTERN_MAX_MEM bytes (its program and its lazily built automaton together; an automaton that
// would grow past its share is thrown away and the match goes on without it, still linear). A
// pattern whose program does not fit, or whose counted repetitions nest beyond RE2's own bound
// (1000 in all), does not compile and is refused like any bad pattern (FilterPatternValid false:
// the filter's pattern error). Back references have no linear-time form and are refused.
//
// Compiled patterns are kept in a small cache (at most CACHE_MAX, emptied when full), so a request
// compiles each pattern once and the cache holds at most CACHE_MAX x PATTERN_MAX_MEM bytes.
#include <re2/re2.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "qvunicode.h"
#include "thfilter.h"

namespace {

enum : size_t { CACHE_MAX = 32 };
enum : int64_t { PATTERN_MAX_MEM = 1 << 20 };

std::map<std::string, std::unique_ptr<re2::RE2>>& Cache() {
  static std::map<std::string, std::unique_ptr<re2::RE2>> c;
  return c;
}

std::string OwnToUtf8(const char* s) { return UnicodeToUtf8(VarkonaToUnicode(s)); }

bool HasBackReference(const std::string& u) {
  for (size_t i = 0; i + 1 < u.size(); ++i) {
    if (u[i] == '\\') {
      if (u[i + 1] >= '1' && u[i + 1] <= '9') return true;
      ++i;
    }
  }
  return false;
}

re2::RE2::Options MatchOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingUTF8);
  o.set_posix_syntax(true);   // egrep syntax: no Perl-only operators
  o.set_perl_classes(true);   // but \d \s \w
  o.set_word_boundary(true);  // and \b \B
  o.set_one_line(true);       // ^ and $ at the ends of the text only
  o.set_dot_nl(true);         // . matches every character
  o.set_case_sensitive(false);
  o.set_never_capture(true);
  o.set_log_errors(false);
  o.set_max_mem(PATTERN_MAX_MEM);
  return o;
}

const re2::RE2* Compile(const char* pattern) {
  if (!pattern || strlen(pattern) > FILTER_MAX_PATTERN) return nullptr;
  auto& c = Cache();
  auto it = c.find(pattern);
  if (it == c.end()) {
    if (c.size() >= CACHE_MAX) c.clear();
    std::string u = OwnToUtf8(pattern);
    std::unique_ptr<re2::RE2> p;
    if (!HasBackReference(u)) p.reset(new re2::RE2(u, MatchOptions()));
    if (p && !p->ok()) p.reset();
    it = c.emplace(pattern, std::move(p)).first;
  }
  return it->second.get();
}

}  // namespace

bool FilterPatternValid(const char* Pattern) { return Compile(Pattern) != nullptr; }

bool regexp_match(const char* Str, const char* Pattern) {
  if (!Str) return false;
  const re2::RE2* re = Compile(Pattern);
  if (!re) return false;
  return re2::RE2::PartialMatch(OwnToUtf8(Str), *re);
}

void InitRegExp() { FilterRegexpMatchFunction = regexp_match; }
