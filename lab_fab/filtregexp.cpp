// The pattern matcher of the record filter: POSIX extended regular expressions, without case
// (accented letters included), on texts converted from the own set to UTF-8. The calls run under
// a UTF-8 locale object of their own (uselocale), so the process locale never matters.
// Compiled patterns are kept in a small cache, so a request compiles each pattern once.
#include <locale.h>
#include <regex.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "qvunicode.h"
#include "thfilter.h"

namespace {

locale_t Utf8Locale() {
  static locale_t loc = [] {
    for (const char* n : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "hu_HU.UTF-8"}) {
      locale_t l = newlocale(LC_ALL_MASK, n, locale_t(0));
      if (l) return l;
    }
    return locale_t(0);
  }();
  return loc;
}

// Runs f under the UTF-8 locale object (or the current one when none exists).
template <class F>
auto UnderUtf8(F f) -> decltype(f()) {
  locale_t l = Utf8Locale();
  locale_t old = l ? uselocale(l) : locale_t(0);
  auto r = f();
  if (l) uselocale(old);
  return r;
}

struct Compiled {
  regex_t re;
  bool ok = false;
  ~Compiled() {
    if (ok) regfree(&re);
  }
};

enum : size_t { CACHE_MAX = 64 };
std::map<std::string, std::unique_ptr<Compiled>>& Cache() {
  static std::map<std::string, std::unique_ptr<Compiled>> c;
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

const Compiled* Compile(const char* pattern) {
  if (!pattern || strlen(pattern) > FILTER_MAX_PATTERN) return nullptr;
  auto& c = Cache();
  auto it = c.find(pattern);
  if (it == c.end()) {
    if (c.size() >= CACHE_MAX) c.clear();
    std::unique_ptr<Compiled> p(new Compiled);
    std::string u = OwnToUtf8(pattern);
    if (!HasBackReference(u)) {
      p->ok = UnderUtf8([&] {
        return regcomp(&p->re, u.c_str(), REG_EXTENDED | REG_NOSUB | REG_ICASE) == 0;
      });
    }
    it = c.emplace(pattern, std::move(p)).first;
  }
  return it->second->ok ? it->second.get() : nullptr;
}

}  // namespace

bool FilterPatternValid(const char* Pattern) { return Compile(Pattern) != nullptr; }

bool regexp_match(const char* Str, const char* Pattern) {
  if (!Str) return false;
  const Compiled* c = Compile(Pattern);
  if (!c) return false;
  std::string u = OwnToUtf8(Str);
  return UnderUtf8([&] { return regexec(&c->re, u.c_str(), 0, nullptr, 0) == 0; });
}

void InitRegExp() { FilterRegexpMatchFunction = regexp_match; }
