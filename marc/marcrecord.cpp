// The MARC record in memory, its ISO 2709 writer and its text forms (layout: marcrecord.h).
#include "marcrecord.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "marccharset.h"

// Keeps a record as lists of fields keyed by tag plus a fixed-width leader, and turns it into
// exchange bytes, readable text, template output or single summary strings. Readers go through
// Find, Has and Sub, which leave the record alone, and the summaries build on these with fallbacks
// from one tag to another. SortSubfields, CleanSubfieldPunctuation and Recode change the fields in
// place. Subfield texts are held in the code page named by codePage, so the title separator and
// the placeholder texts are converted to it before use. The lengths in the leader are computed
// only while ToIso2709 writes.
const char kMarcNewLeader[MARC_LEADER_LEN + 1] = "00000nam  2200000   4500";

// Copies without the closing NUL, so leader must be handled by length and not as a C string.
THunMarcRecord::THunMarcRecord() { std::memcpy(leader, kMarcNewLeader, MARC_LEADER_LEN); }

// Stores the code in lower case, since the lookups compare codes exactly: a subfield added as 'A'
// is found under 'a'. The cast matters because tolower is undefined for negative char values.
// Returns the index of the new subfield.
unsigned TMarcField::AddSubfield(char code, const std::string& t) {
  subfields.push_back({char(std::tolower(static_cast<unsigned char>(code))), t});
  return unsigned(subfields.size() - 1);
}

// n counts from 0 and drops only on a matching code, because && skips n-- otherwise. With codes a,
// b, a, asking for 'a' with n = 1 gives the third subfield; n = 2 gives last.
TSubfieldIt FindNthSubfield(TSubfieldIt first, TSubfieldIt last, char code, unsigned n) {
  for (; first != last; ++first)
    if (first->code == code && n-- == 0) return first;
  return last;
}

TSubfieldIt FirstSubfield(const TMarcField& field, char code) {
  return FindNthSubfield(field.subfields.begin(), field.subfields.end(), code, 0);
}

// analyser is bound to the new object and not copied from o, otherwise the copy's analyser would
// work on the source record.
CHunMarcRecord::CHunMarcRecord(const CHunMarcRecord& o)
    : THunMarcRecord(o),
      codePage(o.codePage),
      ownRecord(o.ownRecord),
      flavour(o.flavour),
      recordKind(o.recordKind),
      marcType(o.marcType),
      analyser(this),
      options(o.options) {}

// Leaves analyser alone: it already belongs to this object and must not follow o.
CHunMarcRecord& CHunMarcRecord::operator=(const CHunMarcRecord& o) {
  if (this == &o) return *this;
  THunMarcRecord::operator=(o);
  codePage = o.codePage;
  ownRecord = o.ownRecord;
  flavour = o.flavour;
  recordKind = o.recordKind;
  marcType = o.marcType;
  options = o.options;
  return *this;
}

// Brings the record back to an empty state with the default leader; analyser stays bound to this
// object.
void CHunMarcRecord::Clear() {
  codePage = kkAUTO;
  ownRecord = 0;
  flavour = 0;
  recordKind = 0;
  marcType = 255;
  options = TMarcAnalyseOptions();
  fields.clear();
  std::memcpy(leader, kMarcNewLeader, MARC_LEADER_LEN);
}

// Creates an empty list when the tag is absent, so a present key does not mean a present field.
// Readers therefore test for empty lists as well as for null from Find.
std::vector<TMarcField>& CHunMarcRecord::FieldList(unsigned tag) { return fields[tag]; }

const std::vector<TMarcField>* CHunMarcRecord::Find(unsigned tag) const {
  auto it = fields.find(tag);
  return it == fields.end() ? nullptr : &it->second;
}

// occurrence and n both count from 0. Code 0 asks only whether the field itself exists.
bool CHunMarcRecord::Has(unsigned tag, unsigned occurrence, char code, unsigned n) const {
  const std::vector<TMarcField>* f = Find(tag);
  if (!f || occurrence >= f->size()) return false;
  if (code == 0) return true;
  const TMarcField& o = (*f)[occurrence];
  return FindNthSubfield(o.subfields.begin(), o.subfields.end(), code, n) != o.subfields.end();
}

// Looks at the first field of the tag only, even if a later repeat carries the code. A missing
// subfield and an empty one both give an empty string; use Has to tell them apart.
std::string CHunMarcRecord::Sub(unsigned tag, char code) const {
  const std::vector<TMarcField>* f = Find(tag);
  if (!f || f->empty()) return std::string();
  TSubfieldIt it = FirstSubfield((*f)[0], code);
  return it == (*f)[0].subfields.end() ? std::string() : it->text;
}

bool CHunMarcRecord::HasHostLink() const {
  if (Has(787, 0, 'w') || Has(774, 0, 'w')) return true;
  return Has(773, 0, 'w');
}

// ---- ISO 2709 -----------------------------------------------------------------------------------
namespace {
bool HasDelimiter(const std::string& s) {
  // The closing 0 ends the set for find_first_of and is not itself searched for.
  const char delimiters[] = {MARC_RECORD_TERMINATOR, MARC_FIELD_TERMINATOR, MARC_SUBFIELD_DELIMITER,
                             0};
  return s.find_first_of(delimiters) != std::string::npos;
}

bool IsDelimiter(char c) {
  return c == MARC_RECORD_TERMINATOR || c == MARC_FIELD_TERMINATOR || c == MARC_SUBFIELD_DELIMITER;
}

// Overwrites exactly width characters, so nothing behind them moves: 45 with width 5 becomes
// "00045". The value must fit the width, as only the first width digits are copied.
void PutDigits(std::string& out, size_t at, unsigned value, unsigned width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*u", int(width), value);
  out.replace(at, width, buf, width);
}
}  // namespace

// The directory is reserved first and filled as the fields are appended. Each field is appended
// behind the terminator that ends what stands before it (the directory, or the previous field),
// so `l` below, the bytes one field adds, equals its length with its own terminator; the last
// field's terminator is appended after the loop.
int CHunMarcRecord::ToIso2709(std::string& out) const {
  // out receives data only through the swap at the end, so after any error it is empty, not half
  // written.
  out.clear();
  size_t n = 0;
  for (const auto& kv : fields) n += kv.second.size();
  // The directory's size must be known before the first field is appended: two fields give 24 + 2
  // * 12 = 48 bytes ahead of the data.
  std::string rec(MARC_LEADER_LEN + MARC_ENTRY_LEN * n, '\0');
  size_t p = MARC_LEADER_LEN;  // the next directory entry
  unsigned o = 0;              // the next field's offset from the base address
  for (const auto& kv : fields) {
    // An empty list under too large a tag is harmless, since it yields no directory entry.
    if (kv.first > MARC_MAX_TAG && !kv.second.empty()) return MARC_ERR_MALFORMED;
    for (const TMarcField& f : kv.second) {
      size_t s = rec.size();
      // A delimiter inside a text would split the field for a reader, so the whole record is
      // refused.
      if (HasDelimiter(f.text)) return MARC_ERR_MALFORMED;
      rec += MARC_FIELD_TERMINATOR;
      rec += f.text;
      for (const TMarcSubfield& sf : f.subfields) {
        if (IsDelimiter(sf.code) || HasDelimiter(sf.text)) return MARC_ERR_MALFORMED;
        rec += MARC_SUBFIELD_DELIMITER;
        rec += sf.code;
        rec += sf.text;
      }
      // Text "10" with subfield a "Tea" adds 1 + 2 + 1 + 1 + 3 = 8 bytes, so the next field starts
      // at offset 8.
      size_t l = rec.size() - s;
      // Two bytes follow the last field: its terminator and the record terminator.
      if (l > MARC_MAX_FIELD_LEN || rec.size() + 2 > MARC_MAX_RECORD_LEN) return MARC_ERR_TOO_LONG;
      PutDigits(rec, p, kv.first, MARC_ENTRY_TAG_WIDTH);
      PutDigits(rec, p + MARC_ENTRY_TAG_WIDTH, unsigned(l), MARC_ENTRY_LENGTH_WIDTH);
      PutDigits(rec, p + MARC_ENTRY_TAG_WIDTH + MARC_ENTRY_LENGTH_WIDTH, o,
                MARC_ENTRY_OFFSET_WIDTH);
      p += MARC_ENTRY_LEN;
      o += unsigned(l);
    }
  }
  rec += MARC_FIELD_TERMINATOR;
  rec += MARC_RECORD_TERMINATOR;
  // The loop has already kept room for both terminators; for a record without fields this is the
  // only length check.
  if (rec.size() > MARC_MAX_RECORD_LEN) return MARC_ERR_TOO_LONG;
  // The leader has to go in before the two numbers, which overwrite its digit places; the member
  // itself stays unchanged.
  std::memcpy(&rec[0], leader, MARC_LEADER_LEN);
  // With two fields p ends at 48 and the base address is 49; with none they are 24 and 25.
  PutDigits(rec, LDR_BASE_ADDRESS, unsigned(p + 1), MARC_LEADER_DIGITS);  // behind the 0x1E at p
  PutDigits(rec, LDR_RECORD_LENGTH, unsigned(rec.size()), MARC_LEADER_DIGITS);
  out.swap(rec);
  return MARC_OK;
}

// Drops the error code. An empty result means failure, because even a record without fields takes
// 26 bytes.
std::string CHunMarcRecord::ToIso2709() const {
  std::string out;
  ToIso2709(out);
  return out;
}

// ---- Subfield order -----------------------------------------------------------------------------
namespace {
// A subfield on its way through the sort: pos is its old index, nth its count among equal codes in
// the field, key its rank.
struct SortEntry {
  unsigned pos;
  unsigned nth;
  unsigned key;
  TMarcSubfield sub;
};

// Digits get keys 128 to 137 and so follow the letters. order is not a list of codes in sequence:
// its entry at code - 'a' is the key of that letter. In the table for tag 100, 'j' maps to 'b' and
// 'b' to 'e', giving the sequence a, j, d, c, b, e.
unsigned CodeKey(unsigned char code, const char* order) {
  if (code >= '0' && code <= '9') return code + 80u;
  if (code >= 'a' && code <= 'z')
    return order ? static_cast<unsigned char>(order[code - 'a']) : code;
  return code;
}

bool HasCode(const TMarcField& f, char c) { return FirstSubfield(f, c) != f.subfields.end(); }
}  // namespace

// Orders the subfields inside each field. Equal keys keep their relative order, and a field of the
// special tags is reordered only if it holds the code that its own sequence brings forward.
void CHunMarcRecord::SortSubfields() {
  for (auto& kv : fields) {
    const unsigned tag = kv.first;
    for (TMarcField& f : kv.second) {
      const char* order = nullptr;
      bool sort = true;
      if (tag == 100 || tag == 600 || tag == 700) {
        sort = HasCode(f, 'j');
        order = "aedcfghijbklmnopqrstuvwxyz";
      } else if (tag == 245) {
        sort = HasCode(f, 'h');
        // Yields a, h, b, c and so on: 'h' gets key 'b', and the letters from b to g move up by
        // one.
        order = "acdefghbijklmnopqrstuvwxyz";
      } else if (tag == 773) {
        sort = HasCode(f, 't') || HasCode(f, 'g');
        // Yields t, g, a, b and so on, as 't' has key 'a' and 'g' key 'b'.
        order = "cdefghbijklmnopqrstauvwxyz";
      }
      if (!sort) continue;
      // Fresh for each field, so nth restarts at 0; the index is the code as an unsigned byte.
      unsigned counters[256] = {};
      std::vector<SortEntry> e;
      e.reserve(f.subfields.size());
      for (unsigned i = 0; i < f.subfields.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(f.subfields[i].code);
        unsigned key = CodeKey(c, order);
        // a and b share one key, as do e and f, so nth can interleave them: a1 a2 b1 b2 becomes a1
        // b1 a2 b2. Within a pair the one that stood first stays first.
        if (tag == 260) key = (c == 'b') ? 'a' : (c == 'f') ? 'e' : c;  // the two pairs
        // The text is moved out here, so the field is incomplete until the last loop moves the
        // entries back.
        e.push_back({i, counters[c]++, key, std::move(f.subfields[i])});
      }
      if (tag == 260) {
        std::stable_sort(e.begin(), e.end(), [](const SortEntry& a, const SortEntry& b) {
          if (a.key != b.key) return a.key < b.key;
          if (a.nth != b.nth) return a.nth < b.nth;
          return a.pos < b.pos;
        });
      } else {
        std::stable_sort(e.begin(), e.end(),
                         [](const SortEntry& a, const SortEntry& b) { return a.key < b.key; });
      }
      for (unsigned i = 0; i < e.size(); ++i) f.subfields[i] = std::move(e[i].sub);
    }
  }
}

// ---- Punctuation --------------------------------------------------------------------------------
namespace {
// chars is a set of characters to strip from both ends, not a sequence to match.
struct PunctRow {
  unsigned tag;
  char code;
  const char* chars;
};
const PunctRow kPunctRows[26] = {
    {100, 'a', " .=:;"},   {100, 'd', " .=:;"},   {100, 'j', " .=:;,"},  {245, 'a', " ./:=,;"},
    {245, 'b', " ./:=,;"}, {245, 'c', " ./:=,;"}, {245, 'e', " ./:=,;"}, {260, 'a', " :;,"},
    {260, 'b', " :;,"},    {300, 'a', " :;+"},    {300, 'b', " ;"},      {300, 'c', " ;+"},
    {440, 'a', " ./:=,;"}, {440, 'x', " ./:=,;"}, {490, 'a', " ./:=,;"}, {490, 'x', " ./:=,;"},
    {600, 'a', " .,"},     {600, 'd', " "},       {650, 'a', " .,"},     {651, 'a', " .,"},
    {655, 'a', " .,"},     {700, 'j', " ./:=,;"}, {710, 'a', " ./:=;"},  {730, 'a', " ./:=;"},
    {740, 'a', " ./:=;"},  {787, 'a', " .,"},
};

// A text made up only of these characters becomes empty.
void Trim(std::string& s, const char* chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) {
    s.clear();
    return;
  }
  size_t e = s.find_last_not_of(chars);
  s = s.substr(b, e - b + 1);
}
}  // namespace

// Leading blanks and opening brackets go from every subfield, listed in the table or not; the
// table adds trimming for its own tag and code pairs. For 260 a, "(London) :" first loses "(",
// then " :" at its row, and then the unmatched ")", leaving "London".
void CHunMarcRecord::CleanSubfieldPunctuation() {
  for (auto& kv : fields) {
    for (TMarcField& f : kv.second) {
      for (TMarcSubfield& sf : f.subfields) {
        for (const PunctRow& row : kPunctRows) {
          size_t b = sf.text.find_first_not_of(" (");
          sf.text.erase(0, b == std::string::npos ? sf.text.size() : b);
          if (row.tag == kv.first && row.code == sf.code) Trim(sf.text, row.chars);
          // A closing bracket stays when an opening one is still inside, as in "London (Ont.)".
          if (!sf.text.empty() && sf.text.back() == ')' && sf.text.find('(') == std::string::npos) {
            size_t e = sf.text.find_last_not_of(')');
            sf.text.erase(e == std::string::npos ? 0 : e + 1);
          }
        }
      }
    }
  }
}

// ---- Text forms ---------------------------------------------------------------------------------
std::string CHunMarcRecord::MarcRecordToText() const {
  // Gives one line per field with its text in quotes, then an indented line for each subfield: 245
  // with text "10" and a "Tea" becomes "245 '10'" followed by "  $a Tea".
  std::string out;
  char buf[16];
  for (const auto& kv : fields) {
    for (const TMarcField& f : kv.second) {
      std::snprintf(buf, sizeof buf, "%03u '", kv.first);
      out += buf;
      out += f.text;
      out += '\'';
      for (const TMarcSubfield& sf : f.subfields) {
        out += "\n  $";
        out += sf.code;
        out += ' ';
        out += sf.text;
      }
      out += '\n';
    }
  }
  return out;
}

// A non-zero form writes one line per field with newlines only between fields. Form 0 writes one
// line per subfield, each ended by a newline, so fields without subfields do not appear.
std::string CHunMarcRecord::MarcFieldsToText(int form) const {
  std::string out;
  char buf[16];
  bool first = true;
  for (const auto& kv : fields) {
    for (const TMarcField& f : kv.second) {
      if (form) {
        if (!first) out += '\n';
        first = false;
        std::snprintf(buf, sizeof buf, "%03d", int(kv.first));
        out += buf;
        // Texts of up to two bytes, the size of an indicator pair, are left out.
        if (f.text.size() > 2) {
          out += ' ';
          out += f.text;
        }
        for (const TMarcSubfield& sf : f.subfields) {
          out += " $";
          out += sf.code;
          out += ' ';
          out += sf.text;
        }
      } else {
        for (const TMarcSubfield& sf : f.subfields) {
          std::snprintf(buf, sizeof buf, "%03d $%c ", int(kv.first), sf.code);
          out += buf;
          out += sf.text;
          out += '\n';
        }
      }
    }
  }
  return out;
}

std::string CHunMarcRecord::MarcRecordToTextAs(TCodePage cp) const {
  if (cp == kkAUTO) return MarcRecordToText();
  // Recoding works on a copy, so the record keeps its own code page.
  CHunMarcRecord copy(*this);
  copy.Recode(cp);
  return copy.MarcRecordToText();
}

// Converts subfield texts only; field texts stay as they are. Returns false when the record is
// already in cp.
bool CHunMarcRecord::Recode(TCodePage cp) {
  if (cp == codePage) return false;
  for (auto& kv : fields)
    for (TMarcField& f : kv.second)
      for (TMarcSubfield& sf : f.subfields) ConvertMarcCharset(codePage, cp, sf.text);
  // Set after the loop, because each conversion still needs the old value as its source.
  codePage = cp;
  return true;
}

// ---- Display templates --------------------------------------------------------------------------
void CHunMarcRecord::FormatFieldByTemplate(std::string& out, const TMarcFieldTemplate& t,
                                           unsigned occurrence) const {
  if (t.count <= 0 || !t.entries) return;
  const std::vector<TMarcField>* f = Find(t.tag);
  if (!f || occurrence >= f->size()) return;
  const TMarcField& o = (*f)[occurrence];
  // The entries decide the output order, not the record. Prefix "(", repPrefix "; " and suffix ")"
  // turn the repeats X and Y into "(X; Y)"; an entry without a match writes nothing.
  for (int i = 0; i < t.count; ++i) {
    const TMarcTemplateEntry& e = t.entries[i];
    unsigned j = 0;
    for (;; ++j) {
      TSubfieldIt it = FindNthSubfield(o.subfields.begin(), o.subfields.end(), e.code, j);
      if (it == o.subfields.end()) break;
      const char* pre = j == 0 ? e.prefix : e.repPrefix;
      if (pre) out += pre;
      out += it->text;
    }
    if (j > 0 && e.suffix) out += e.suffix;
  }
}

void CHunMarcRecord::FormatRecordByTemplates(std::string& out, const TMarcRecordTemplate* t,
                                             int count) const {
  for (int i = 0; t && i < count; ++i) {
    const TMarcRecordTemplate& r = t[i];
    const std::vector<TMarcField>* f = Find(r.field.tag);
    bool missing = !f || f->empty();
    if (!missing) {
      // A positive code demands that subfield and a negative one forbids it: -'b' treats the line
      // as missing if $b is there. Only the first field is tested, though all repeats are printed
      // afterwards.
      bool has =
          FirstSubfield((*f)[0], char(r.code < 0 ? -r.code : r.code)) != (*f)[0].subfields.end();
      if (r.code >= 0 ? !has : has) missing = true;
    }
    if (missing) {
      if (r.missing && *r.missing) {
        out += r.missing;
        out += '\n';
      }
      continue;
    }
    if (r.linePrefix) out += r.linePrefix;
    for (unsigned k = 0; k < f->size(); ++k) {
      if (k > 0 && r.separator) out += r.separator;
      FormatFieldByTemplate(out, r.field, k);
    }
    if (r.lineSuffix) out += r.lineSuffix;
    out += '\n';
  }
}

// ---- Summary texts ------------------------------------------------------------------------------
namespace {
std::string TrimWs(const std::string& s) {
  const char* ws = " \t\n\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}
// Cuts at the first blank, so a text that starts with one gives an empty word.
std::string Word(std::string s) {
  size_t b = s.find(' ');
  if (b != std::string::npos) s.erase(b);
  if (s.size() > 200) s.resize(200);
  return s;
}
}  // namespace

std::string CHunMarcRecord::GetControlNumber() const {
  std::string s;
  const std::vector<TMarcField>* f = Find(1);
  // Field 001 wins by being present, even with an empty text; only without it does 020 a serve.
  if (f && !f->empty())
    s = (*f)[0].text;
  else
    s = Sub(20, 'a');
  size_t b = s.find(' ');
  if (b != std::string::npos) s.erase(b);
  // Only a purely numeric value loses its leading zeros: "000123" becomes "123" and "000" becomes
  // empty, while "ab012" stays.
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) {
    size_t nz = s.find_first_not_of('0');
    s.erase(0, nz == std::string::npos ? s.size() : nz);
  }
  s = TrimWs(s);
  if (s.size() > 200) s.resize(200);
  return s;
}

std::string CHunMarcRecord::GetSubfieldWord040() const { return Word(Sub(40, 'a')); }
std::string CHunMarcRecord::GetSubfieldWord020() const { return Word(Sub(20, 'a')); }

// Presence decides, not content: an empty $a still keeps $c from being used.
std::string CHunMarcRecord::GetCatalogingSource() const {
  if (Has(40, 0, 'a')) return Sub(40, 'a');
  return Sub(40, 'c');
}

std::string CHunMarcRecord::GetHostItemTitle() const {
  if (recordKind != 2) return std::string();
  if (Has(787, 0, 't')) return Sub(787, 't');
  return Sub(787, 'z');
}

std::string CHunMarcRecord::GetPublicationDate() const { return Sub(260, 'c'); }

std::string CHunMarcRecord::GetAuthorText() const {
  // The outer trim removes the joining blank when one of the two parts is empty.
  if (Has(100, 0, 'a') || Has(100, 0, 'j'))
    return TrimBlanks(TrimBlanks(Sub(100, 'a')) + " " + TrimBlanks(Sub(100, 'j')));
  std::string a = TrimBlanks(Sub(700, 'a'));
  // Here an empty 700 a counts as absent, and the search goes on to 245 c.
  if (!a.empty()) {
    std::string r = TrimBlanks(Sub(700, '4'));
    if (!r.empty()) a += " (" + r + ")";
    return a;
  }
  if (Has(245, 0, 'c')) return Sub(245, 'c');
  std::string q = "???";
  ConvertMarcCharset(kkISO2, codePage, q);
  return q;
}

std::string CHunMarcRecord::GetTitleText(bool withSubtitle) const {
  std::string title = Has(245, 0, 'a') ? Sub(245, 'a') : Sub(787, 'v');
  bool hasTitle = Has(245, 0, 'a') || Has(787, 0, 'v');
  // Without any title even a call that wants no subtitle goes on, so that 245 b can stand in for
  // it.
  if (!withSubtitle && hasTitle) return title;
  if (Has(245, 0, 'b')) {
    if (!hasTitle) return Sub(245, 'b');
    std::string sep = " : ";
    ConvertMarcCharset(kkISO2, codePage, sep);
    return title + sep + Sub(245, 'b');
  }
  if (hasTitle) return title;
  std::string none = "<cím nélkül>";
  ConvertMarcCharset(kkISO2, codePage, none);
  return none;
}

// Appends to links without clearing it and returns how many ids were added. Flag 1 takes at most
// one id, from the first field of 787 or 773; other flags gather ids from every repeat of 787 or
// 774. Combinations of kind and mode not listed give 0.
unsigned CHunMarcRecord::CollectLinkIds(std::vector<std::string>& links, unsigned kind,
                                        unsigned mode, unsigned flag) const {
  if (flag == 1) {
    if (kind == 1) return 0;
    if (mode == 1 && kind == 2 && Has(787, 0, 'w')) {
      links.push_back(Sub(787, 'w'));
      return 1;
    }
    if (((mode == 2 && kind == 2) || (mode == 1 && kind == 3)) && Has(773, 0, 'w')) {
      links.push_back(Sub(773, 'w'));
      return 1;
    }
    return 0;
  }
  if (kind == 3) return 0;
  unsigned tag = 0;
  if (mode == 1 && kind == 1)
    tag = 787;
  else if ((mode == 2 && kind == 1) || (mode == 1 && kind == 2))
    tag = 774;
  if (!tag) return 0;
  const std::vector<TMarcField>* f = Find(tag);
  unsigned n = 0;
  for (unsigned i = 0; f && i < f->size(); ++i) {
    TSubfieldIt it = FirstSubfield((*f)[i], 'w');
    // A repeat without $w is skipped, so the result can be lower than the number of fields.
    if (it == (*f)[i].subfields.end()) continue;
    links.push_back(TrimWs(it->text));
    ++n;
  }
  return n;
}
