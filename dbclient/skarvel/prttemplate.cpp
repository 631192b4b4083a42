// The template print module: loading and decoding the template, the parser, the items and the
// formatting of field values (prttemplate.h).
#include "prttemplate.h"

#include <strings.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <set>

#include "clconsole.h"
#include "clevent.h"
#include "dbdesc.h"
#include "fldget.h"
#include "labrec.h"
#include "prtutil.h"
#include "qvdate.h"
#include "qvunicode.h"
#include "stdstr.h"
#include "vkexcept.h"

using namespace FileTemplate;

namespace {

// UTF-8 of any code point (characters beyond the basic plane included).
std::string Utf8(const std::wstring& w) {
  // Each wchar_t is taken as one whole code point, so surrogate pairs must already be joined, as
  // LoadTemplateText does. U+00E1, for example, falls in the second range and becomes the bytes C3
  // A1.
  std::string out;
  for (wchar_t wc : w) {
    uint32_t c = uint32_t(wc);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The escaping runs over the UTF-8 bytes, not the characters. Bytes from 0x80 up pass unchanged,
// and the unsigned char loop variable keeps them from looking negative in the test against 0x20.
std::string CEscaped(const std::wstring& w) {
  std::string s = Utf8(w), out;
  char b[8];
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20) {
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

// The string from DrefToStr_r may live in the local context c, so it is copied before returning.
// The cast through uint8_t keeps bytes above 0x7F from being sign-extended, and a null result
// gives an empty string.
std::wstring RefTextW(const TDref& d) {
  DREFTOSTRCTX c;
  const char* s = DrefToStr_r(&d, &c);
  std::wstring w;
  for (const char* p = s ? s : ""; *p; ++p) w += wchar_t(uint8_t(*p));
  return w;
}

// The position reported is tpl.Line as ParseTemplate has counted it so far, so that counter must
// be kept up to date before anything here can throw. The detail, if given, goes on a second line
// of the message.
[[noreturn]] void ThrowTemplateError(const Template& tpl, const char* message,
                                     const std::string& detail = "") {
  std::string t = message;
  t += " (" + std::to_string(tpl.Line) + ". sor)";
  if (!detail.empty()) t += "\n" + detail;
  throw TemplateError(t, tpl.Line);
}

std::wstring Upper(const std::wstring& s) {
  std::wstring u = s;
  for (auto& c : u) c = wchar_t(std::towupper(wint_t(c)));
  return u;
}

// These are the characters a field path may hold without quotes, ASCII letters only. Anything else
// comes out of ScanToken as a one-character token, which is how the parser sees the comma,
// question mark, colon and closing brace.
bool IsWordChar(wchar_t c) {
  return c == L'(' || c == L')' || c == L'*' || c == L'.' || (c >= L'0' && c <= L'9') ||
         (c >= L'A' && c <= L'Z') || c == L'[' || c == L']' || c == L'_' ||
         (c >= L'a' && c <= L'z');
}

}  // namespace

// ---- Decoding -------------------------------------------------------------------------------
void LoadTemplateText(std::wstring& out, const char* bytes, unsigned len) {
  out.clear();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes);
  // This test must come before the UTF-16 one: the little-endian UTF-32 mark FF FE 00 00 also
  // starts with the UTF-16 mark FF FE.
  if (len >= 4 && ((b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) ||
                   (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0)))
    throw std::logic_error("UTF32 formátumú fájl nem tölthető be!");
  if (len >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE))) {
    bool big = b[0] == 0xFE;
    // The two bytes of the mark are left out, and an odd byte at the end is dropped by the
    // division.
    unsigned units = (len - 2) / 2;
    int line = 1;
    for (unsigned k = 0; k < units; ++k) {
      const uint8_t* p = b + 2 + 2 * k;
      unsigned u = big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
      // A high surrogate followed by a low one is joined into one character, and the extra ++k
      // skips the second half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
        const uint8_t* q = p + 2;
        unsigned v = big ? (q[0] << 8 | q[1]) : (q[1] << 8 | q[0]);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          out += wchar_t(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          ++k;
          continue;
        }
      }
      // Joined pairs have already left by the continue above, so a surrogate that gets here has no
      // partner.
      if (u >= 0xD800 && u <= 0xDFFF)
        throw TemplateError("Érvénytelen UTF-16 karakter (" + std::to_string(line) + ". sor)",
                            line);
      // The count serves the error message above; the parser keeps its own in Template::Line.
      if (u == L'\n') ++line;
      out += wchar_t(u);
    }
    return;
  }
  if (len >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    out = Utf8ToUnicode(bytes + 3, len - 3);
    return;
  }
  // Without a byte order mark the text is taken as ISO, so a UTF-8 template has to carry its mark
  // to be read as UTF-8.
  out = IsoToUnicode(bytes, len);
}

// ---- Tokenizer ------------------------------------------------------------------------------
int Tokenizer::ScanToken(std::wstring& token) {
  // Returns 1 for a word or a single other character, -1 for a quoted string and 0 at the end of
  // the text or on a malformed string. Only spaces and tabs are skipped; a line break is returned
  // as a token, so a field reference cannot run over to the next line.
  token.clear();
  while (Text[Pos] == L' ' || Text[Pos] == L'\t') ++Pos;
  if (!Text[Pos]) return 0;
  wchar_t c = Text[Pos];
  if (IsWordChar(c)) {
    while (Text[Pos] && IsWordChar(Text[Pos])) token += Text[Pos++];
    return 1;
  }
  if (c == L'"') {
    ++Pos;
    for (;;) {
      wchar_t d = Text[Pos];
      // The text is zero-terminated, so an unclosed quote ends here instead of reading on.
      if (!d) return 0;
      ++Pos;
      if (d == L'"') return -1;
      if (d != L'\\') {
        token += d;
        continue;
      }
      wchar_t e = Text[Pos];
      if (!e) return 0;
      ++Pos;
      if (e == L'"')
        token += L'"';
      else if (e == L't' || e == L'T')
        token += L'\t';
      else if (e == L'\\')
        token += L'\\';
      else if (e == L'u' || e == L'U') {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
          wchar_t h = Text[Pos];
          if (!std::iswxdigit(wint_t(h)) || h > 0x7F) return 0;
          v = v * 16 + unsigned(h <= L'9' ? h - L'0' : (std::towupper(wint_t(h)) - L'A' + 10));
          ++Pos;
        }
        // An escape for a zero or a line feed makes the whole token invalid.
        if (v == 0 || v == 0x0A) return 0;
        token += wchar_t(v);
      } else {
        return 0;
      }
    }
  }
  token = c;
  ++Pos;
  return 1;
}

// ---- Field paths ----------------------------------------------------------------------------
void ParseTemplatePath(PathWithOverrides& p, int df, const std::wstring& text) {
  // The path is resolved against a reference that carries just the data file number, since no
  // record exists while the template is parsed.
  std::string iso = UnicodeToIso(text);
  TDref d{};
  d.RecId.Dfile = uint8_t(df);
  d.RecId.RecNo = 0;
  // -1 means that the path has no cast at that level; Walk tests for it before using an override.
  for (auto& o : p.Overrides) o = -1;
  p.Source = text;
  int r =
      ParseFieldPathDrefEx(&d, iso.c_str(), &p.Path, p.Overrides, PFP_LAST | PFP_CAST | PFP_STAR);
  // A negative result carries the error number with its sign turned, so it is negated for the
  // exception.
  if (r < 0) throw varkona_exception(unsigned(-r), 0, nullptr, 0, iso.c_str());
}

void Field::Init(int df, const std::wstring& path, int flags) {
  ParseTemplatePath(P, df, path);
  Flags = flags;
}

// ---- Parser ---------------------------------------------------------------------------------
namespace {

// The place where new items go: the list being filled, and the data file against which field paths
// are resolved. The list is owned by the template, not by this struct.
struct Section {
  ItemList* List = nullptr;
  int16_t Df = -1;
};

// Literal characters gather in Pending until another item or a line end needs them in the list.
// Lists refers to Template::Owned, so lists made before a parse error are still freed with the
// template.
struct Parser {
  Template& Tpl;
  std::vector<ItemList*>& Lists;
  std::wstring Pending;
  Section Cur;

  void Flush() {
    // The check comes before the test for pending text, so any item placed before the first
    // DATAFILE or RECTYPE command fails even when there is no text to write out.
    if (!Cur.List) ThrowTemplateError(Tpl, "${DATAFILE} vagy ${RECTYPE} nincs megadva!");
    if (!Pending.empty()) {
      Cur.List->push_back(new Text(Pending));
      Pending.clear();
    }
  }
  // Takes ownership of the item: it belongs to the list after the push, or is deleted here if the
  // push throws.
  void Append(Base* item) {
    try {
      Cur.List->push_back(item);
    } catch (...) {
      delete item;
      throw;
    }
  }
  ItemList* NewList() {
    Lists.push_back(new ItemList);
    return Lists.back();
  }

  // Takes the text between ${ and }, split at colons. The command name is matched without regard
  // to case. Commands that add an item call Flush first, so that text written before them stays
  // before them.
  void Command(const std::wstring& raw) {
    std::wstring cmd = raw;
    trim(cmd, L" \t\n");
    std::vector<std::wstring> pieces;
    split(pieces, cmd, L":", true);
    if (pieces.empty()) pieces.push_back(L"");
    std::wstring key = Upper(pieces[0]);
    size_t n = pieces.size();
    auto unknown = [&] { ThrowTemplateError(Tpl, "Ismeretlen ${PARANCS}", UnicodeToIso(cmd)); };
    if (key == L"DATAFILE" && n >= 2) {
      std::vector<std::string> names;
      split(names, UnicodeToIso(pieces[1]), ",", true);
      if (names.empty()) names.push_back("");
      std::vector<int16_t> dfs;
      for (auto& name : names) {
        int found = -1;
        // The index in DfNames becomes a data file number by adding DfOff; with DfOff 16, the
        // third name would be 18. Names match without regard to case.
        for (size_t k = 0; DbaseInfo && k < DbaseInfo->DfNames.size(); ++k)
          if (DbaseInfo->DfNames[k] && !name.empty() &&
              strcasecmp(DbaseInfo->DfNames[k], name.c_str()) == 0) {
            found = int(k) + DbaseInfo->DfOff;
            break;
          }
        if (found < 0) ThrowTemplateError(Tpl, "A megadott adatfájl érvénytelen", name);
        dfs.push_back(int16_t(found));
      }
      // The named files share one list, but a file that already has a section keeps the old one.
      // That is why Cur.List is looked up in the map below rather than set to the new list: naming
      // a file again continues its earlier section. The last name decides both the list and the
      // file used for paths.
      ItemList* list = NewList();
      for (int16_t df : dfs)
        if (!Tpl.Sections.count(df)) Tpl.Sections[df] = list;
      Cur.Df = dfs.back();
      Cur.List = Tpl.Sections[Cur.Df];
    } else if (key == L"RECTYPE" && n == 2) {
      std::string name = UnicodeToIso(pieces[1]);
      int rt = -1;
      for (size_t k = 0; DbaseInfo && k < DbaseInfo->RtNames.size(); ++k)
        if (DbaseInfo->RtNames[k] && strcasecmp(DbaseInfo->RtNames[k], name.c_str()) == 0) {
          rt = int(k) + DbaseInfo->RtOff;
          break;
        }
      if (rt < 0) ThrowTemplateError(Tpl, "A megadott rekordtípus érvénytelen", name);
      ItemList* list = NewList();
      int lowest = -1;
      // Data files of this record type that have no section yet get the new list. The lowest
      // numbered one stands for them when paths are resolved. DbaseInfo cannot be null here,
      // because rt could not have been found without it.
      for (int df = DbaseInfo->DfOff; df < DbaseInfo->DfOff + DbaseInfo->DfNum; ++df) {
        if (_Dbase_DfRt(TDB_df(df)) != rt) continue;
        if (lowest < 0) lowest = df;
        if (!Tpl.Sections.count(int16_t(df))) Tpl.Sections[int16_t(df)] = list;
      }
      if (lowest < 0)
        ThrowTemplateError(Tpl, "A megadott rekordtípushoz nem található adatfájl", name);
      Cur.Df = int16_t(lowest);
      Cur.List = Tpl.Sections[Cur.Df];
    } else if (key == L"TAB" && n == 2) {
      Flush();
      long col = std::strtol(UnicodeToIso(pieces[1]).c_str(), nullptr, 10);
      // Text that does not start with a number gives 0 from strtol and is refused by the same
      // range test.
      if (col < 1 || col > 78)
        ThrowTemplateError(Tpl, "A tabulátor érvénytelen; értéke 1-78 között lehet",
                           UnicodeToIso(pieces[1]));
      Append(new TabTo(int(col)));
    } else if (key == L"KELT" && n == 1) {
      Flush();
      // The date is fixed when the template is parsed and becomes plain text, so the records of
      // one job show the same day.
      unsigned y = 0, m = 0, d = 0;
      LongToDate(CurrDate(), &y, &m, &d);
      wchar_t buf[32];
      std::swprintf(buf, 32, L"%04u.%02u.%02u", y, m, d);
      Append(new Text(buf));
    } else if (key == L"DREF" && n == 1) {
      Flush();
      Append(new MyDref);
    } else if (key == L"NUM" && n == 1) {
      Flush();
      Append(new Num);
    } else if ((key == L"FEJLEC" || key == L"LABLEC") && n >= 2) {
      // The text is cut from cmd at the first colon instead of being taken from pieces, so later
      // colons survive: "FEJLEC:a:b" gives "a:b". It applies to the whole template, whichever
      // section is current.
      std::wstring text = cmd.substr(cmd.find(L':') + 1);
      (key == L"FEJLEC" ? Tpl.Header : Tpl.Footer) = UnicodeToVarkona(text);
    } else if (key == L"ESCAPE" && n == 2) {
      // Tpl.Flags is copied into a field when its reference is parsed, so ESCAPE and FIELDS act on
      // the references after them and leave earlier ones unchanged.
      std::wstring v = Upper(pieces[1]);
      if (v == L"CSV")
        Tpl.Flags |= tfCsv;
      else if (v == L"CSVQ")
        Tpl.Flags |= tfCsvQuoted;
      else if (v == L"OFF")
        Tpl.Flags &= ~(tfCsv | tfCsvQuoted);
      else
        ThrowTemplateError(Tpl, "Az ${ESCAPE} csak CSV CSVQ vagy OFF paramétert kaphat!");
    } else if (key == L"FIELDS" && n >= 2) {
      // The options take effect from left to right: DEFAULT:SORTED leaves sorting on, while
      // SORTED:DEFAULT turns it off again.
      for (size_t k = 1; k < n; ++k) {
        std::wstring v = Upper(pieces[k]);
        if (v == L"DEFAULT")
          Tpl.Flags &= ~(tfUnique | tfSorted | tfEmpty);
        else if (v == L"SORTED")
          Tpl.Flags |= tfSorted;
        else if (v == L"UNIQUE")
          Tpl.Flags |= tfUnique;
        else if (v == L"EMPTY")
          Tpl.Flags |= tfEmpty;
        else
          ThrowTemplateError(
              Tpl, "A ${FIELDS} csak DEFAULT SORTED UNIQUE vagy EMPTY paramétereket kaphat!");
      }
    } else if (key == L"NEWPAGE" && n == 1) {
      Flush();
      Append(new NewPage);
    } else {
      unknown();
    }
  }

  // Parses a reference from just after its opening brace, appends the item to the current section
  // and returns the number of characters used, closing brace included. The caller has to flush
  // pending text first, which also makes sure that a section exists.
  size_t FieldReference(const std::wstring& text, size_t start) {
    size_t i = start;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
    int flags = Tpl.Flags;
    if (i < text.size() && text[i] == L'%') {
      // The percent sign asks for the reference itself instead of the linked record's text, for
      // this reference only; Tpl.Flags is not changed.
      flags |= tfDrefText;
      ++i;
    }
    auto malformed = [&] {
      ThrowTemplateError(Tpl, "Szintaktikai hiba {MEZO} feldolgozása közben");
    };
    Tokenizer tk(text.c_str() + i);
    std::wstring path, tok, x, y;
    int kind = tk.ScanToken(path);
    // A quoted path (kind -1) is accepted too and skips the word character test, so it can hold
    // characters that ScanToken would otherwise split off.
    if (kind == 0 || (kind == 1 && !IsWordChar(path[0]))) malformed();
    std::vector<std::wstring> texts;
    bool cond = false;
    // After the path come quoted texts, a "? x : y" choice, or the closing brace. Commas are just
    // skipped.
    for (;;) {
      kind = tk.ScanToken(tok);
      if (kind == 0) malformed();
      if (kind == -1) {
        texts.push_back(tok);
        continue;
      }
      if (tok == L",") continue;
      if (tok == L"?") {
        std::wstring colon;
        if (tk.ScanToken(x) != 1 || !IsWordChar(x[0]) || tk.ScanToken(colon) != 1 ||
            colon != L":" || tk.ScanToken(y) != 1 || !IsWordChar(y[0]))
          malformed();
        cond = true;
        continue;
      }
      if (tok != L"}") malformed();
      break;
    }
    // The choice form is tested first, so quoted texts given along with it are not used.
    if (cond) {
      MultiField* m = new MultiField;
      try {
        ParseTemplatePath(m->Cond, Cur.Df, path);
        // Each branch is handed to m before its Init runs, so that deleting m also frees it when
        // its path turns out to be wrong.
        Field* t = new Field;
        m->Then = t;
        t->Init(Cur.Df, x, flags);
        Field* e = new Field;
        m->Else = e;
        e->Init(Cur.Df, y, flags);
      } catch (...) {
        delete m;
        throw;
      }
      Append(m);
    } else if (!texts.empty()) {
      RepField* r = new RepField;
      try {
        r->Init(Cur.Df, path, flags);
      } catch (...) {
        delete r;
        throw;
      }
      r->Texts = texts;
      Append(r);
    } else {
      Field* f = new Field;
      try {
        f->Init(Cur.Df, path, flags);
      } catch (...) {
        delete f;
        throw;
      }
      Append(f);
    }
    // The tokenizer counts from i, so the blanks and percent sign before it are added back. For
    // "{% A.B}" that is 1 + 5 = 6, and the caller adds one for the opening brace.
    return i - start + tk.Position();
  }
};

}  // namespace

Template::~Template() {
  // One list can stand under several data files and in Owned as well. Gathering the pointers in a
  // set makes sure that each list and its items are deleted once.
  std::set<ItemList*> lists;
  for (auto& kv : Sections) lists.insert(kv.second);
  for (ItemList* l : Owned) lists.insert(l);
  for (ItemList* l : lists) {
    for (Base* b : *l) delete b;
    delete l;
  }
}

void ParseTemplate(Template& tpl, const char* bytes, int length) {
  std::wstring text;
  LoadTemplateText(text, bytes, unsigned(length < 0 ? 0 : length));
  Parser p{tpl, tpl.Owned, L"", Section()};
  // prev remembers what came last, to recognise empty lines. Commands, field references and
  // escapes set it as well, so a line holding just one of them does not count as empty.
  wchar_t prev = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    wchar_t c = text[pos];
    wchar_t next = pos + 1 < text.size() ? text[pos + 1] : 0;
    if (c == L'$') {
      if (next != L'{') ThrowTemplateError(tpl, "Szintaktikai hiba ${ feldolgozása közben");
      // A command ends at the first closing brace, so its text cannot contain one, not even in a
      // header or footer.
      size_t close = text.find(L'}', pos + 2);
      if (close == std::wstring::npos)
        ThrowTemplateError(tpl, "Szintaktikai hiba } feldolgozása közben");
      p.Command(text.substr(pos + 2, close - pos - 2));
      pos = close + 1;
      prev = L'$';
      continue;
    }
    if (c == L'{') {
      p.Flush();
      pos += 1 + p.FieldReference(text, pos + 1);
      prev = L'{';
      continue;
    }
    if (c == L'\\') {
      // The backslash is dropped only before the four characters that have a meaning of their own.
      // Otherwise it is kept and the next character is handled in its normal way on the next turn.
      if (next == L'#' || next == L'$' || next == L'\\' || next == L'{') {
        p.Pending += next;
        pos += 2;
      } else {
        p.Pending += L'\\';
        pos += 1;
      }
      prev = L'\\';
      continue;
    }
    if (c == L'\n') {
      if (p.Cur.List) {
        p.Flush();
        // A line break in the template does not print by itself; an empty line prints one. "A", an
        // empty line and "B" thus give A, one line break and B. Empty lines at the start of a
        // section are dropped, because its list is still empty.
        if (prev == L'\n' && !p.Cur.List->empty()) p.Append(new Text(L"\n"));
      }
      ++tpl.Line;
      prev = L'\n';
      ++pos;
      continue;
    }
    // A # starts a comment only as the first character of a line. The line goes away together with
    // its line feed, so it leaves no gap in the output, but it still counts for error positions.
    if (c == L'#' && (pos == 0 || text[pos - 1] == L'\n')) {
      size_t lf = text.find(L'\n', pos);
      if (lf == std::wstring::npos) {
        pos = text.size();
      } else {
        pos = lf + 1;
        ++tpl.Line;
        prev = L'\n';
      }
      continue;
    }
    // Other control characters are dropped without touching prev, so an empty line ending in CR LF
    // is still recognised as empty. Raw tabs are dropped too.
    if (unsigned(c) >= 0x20) {
      p.Pending += c;
      prev = c;
    }
    ++pos;
  }
  // Writes out a last line that has no line feed, and refuses a template that has not named any
  // section, an empty file included.
  p.Flush();
}

// ---- Items ----------------------------------------------------------------------------------
std::string Text::Describe() const { return "TEXT \"" + CEscaped(Value) + "\""; }

void Num::Print(TPrintContext* ctx, std::wostream& out, TMemRec*) const { out << ctx->SeqNo; }

void MyDref::Print(TPrintContext*, std::wostream& out, TMemRec* rec) const {
  TDref d = TPrintJob::NullRef();
  // Without a record the reference printed is the null one with data file 255, the same number
  // CollectFieldValues uses for a missing record.
  d.RecId.Dfile = 255;
  if (rec && rec->DbRec) d = rec->DbRec->Dref;
  out << RefTextW(d);
}

void TabTo::Print(TPrintContext*, std::wostream& out, TMemRec*) const {
  // The column goes into the text as a tab and three digits, "\t005" for column 5. Command limits
  // it to 1-78, so it fits the buffer.
  wchar_t buf[8];
  std::swprintf(buf, 8, L"\t%03d", Column);
  out << buf;
}

namespace {
std::string FlagsText(int f) {
  char b[16];
  std::snprintf(b, sizeof b, "flags=0x%02X", unsigned(f));
  return b;
}
}  // namespace

std::string Field::Describe() const { return "FIELD " + Utf8(P.Source) + " " + FlagsText(Flags); }

std::string RepField::Describe() const {
  std::string s = "REPFIELD " + Utf8(P.Source) + " " + FlagsText(Flags);
  for (auto& t : Texts) s += " \"" + CEscaped(t) + "\"";
  return s;
}

std::string MultiField::Describe() const {
  // The casts rely on FieldReference storing Field objects in both branches. It also gives both
  // the same flags, so showing those of Then is enough.
  const Field* t = static_cast<const Field*>(Then);
  const Field* e = static_cast<const Field*>(Else);
  return "MULTI " + Utf8(Cond.Source) + " ? " + Utf8(t->P.Source) + " : " + Utf8(e->P.Source) +
         " " + FlagsText(t->Flags);
}

MultiField::~MultiField() {
  delete Then;
  delete Else;
}

void Field::Print(TPrintContext* ctx, std::wostream& out, TMemRec* rec) const {
  // Duplicates are removed and values sorted before joining, since the joined text no longer shows
  // where one value ends.
  std::vector<FieldValue> v;
  CollectFieldValues(ctx, rec, P, v, Flags);
  ArrangeFieldValues(v, Flags);
  out << JoinFieldValues(v, Flags);
}

void RepField::Print(TPrintContext* ctx, std::wostream& out, TMemRec* rec) const {
  std::vector<FieldValue> v;
  CollectFieldValues(ctx, rec, P, v, Flags);
  // The vector is empty when Walk found nothing to report, for example at a null reference on the
  // way. The surrounding texts are then left out too.
  if (v.empty()) return;
  ArrangeFieldValues(v, Flags);
  if (!Texts.empty()) out << Texts[0];
  out << JoinFieldValues(v, Flags);
  if (Texts.size() >= 3) out << Texts[2];
}

void MultiField::Print(TPrintContext* ctx, std::wostream& out, TMemRec* rec) const {
  std::vector<FieldValue> v;
  // The condition asks whether the path yields any entry; the text of the entries is not looked
  // at.
  CollectFieldValues(ctx, rec, Cond, v, 0);
  (v.empty() ? Else : Then)->Print(ctx, out, rec);
}

// ---- Field values ---------------------------------------------------------------------------
namespace {

// Follows the path one level per call. cur is the record reached so far and df its data file,
// which decides the record type and so the field types. At the last level it adds one value per
// selected occurrence.
void Walk(TPrintContext* ctx, const PathWithOverrides& p, unsigned level, TMemRec* cur, int df,
          std::vector<FieldValue>& values, int flags) {
  const FIELD_PATH& path = p.Path;
  TDB_rt rt = TDB_rt(_Dbase_DfRt(TDB_df(df)));
  unsigned fld = path.FLDS[level];
  TFieldType type = Dbase_RtFldType(rt, fld);
  unsigned count = cur && cur->DbRec ? GetRepNum(cur, fld) : 0;
  int16_t rno = path.RNOS[level];
  bool all = false;
  unsigned first;
  // Picks the occurrences, counted from 0. With three of them, FP_REP_LAST selects number 2,
  // FP_REP_NONE and FP_REP_STAR select 0 to 2, and a plain index selects just itself.
  if (rno == FP_REP_LAST) {
    first = count ? count - 1 : 0;
  } else if (rno == FP_REP_NONE || rno == FP_REP_STAR) {
    first = 0;
    all = true;
  } else {
    first = rno < 0 ? 0 : unsigned(rno);
  }
  if (first >= count) {
    // A missing occurrence, or a missing record, adds a default entry instead of nothing. Present
    // is set only for real values further down, which lets JoinFieldValues show the gap under
    // tfEmpty.
    values.push_back(FieldValue());
    return;
  }
  bool last_level = level + 1 >= path.Depth;
  if (!last_level) {
    if (IsRepSubType(type)) {
      // For a subrecord field the type parameter is the data file of the subrecord, needed to look
      // up the field types one level down.
      int subdf = int(FldTypeParam(type));
      unsigned from = first, to = all ? count : first + 1;
      for (unsigned k = from; k < to; ++k) {
        TMemRec sub;
        if (GetSubR(cur, fld, k, &sub) && sub.DbRec)
          Walk(ctx, p, level + 1, &sub, subdf, values, flags);
        FreeMemRec(&sub);
      }
      return;
    }
    if (type == DREF_FLD || type == REP_DREF_FLD) {
      const void* a = type == DREF_FLD ? GetFldAddr(cur, fld) : GetFldAddrR(cur, fld, first);
      if (!a) return;
      TDref ref;
      std::memcpy(&ref, a, sizeof ref);
      if (IsNullDref(&ref)) return;
      // A cast in the path replaces the record type that the field's own definition gives; -1
      // means there was none.
      int expected =
          p.Overrides[level] >= 0 ? p.Overrides[level] : _Dbase_DfRt(Dbase_FindDrefRefDf(rt, fld));
      // A record of another record type than the path names prints nothing for this path.
      if (_Dbase_DfRt(TDB_df(ref.RecId.Dfile)) != expected) return;
      PDbRec rec = ReadPrintRecord(ctx, ref, 1);
      if (!rec) return;
      TMemRec m;
      SetMemRec(&m, rec);
      Walk(ctx, p, level + 1, &m, ref.RecId.Dfile, values, flags);
      FreeMemRec(&m);
    }
    // A field that is neither a subrecord nor a reference cannot be followed further, so the path
    // gives no value here.
    return;
  }
  // Fields numbered below 16 are checked for secrecy under SYS_rt, the others under the record's
  // own type.
  TDB_rt frt = TDB_rt(fld < 16 ? int(SYS_rt) : int(rt));
  unsigned to = all ? count : first + 1;
  for (unsigned j = first; j < to; ++j) {
    FieldValue v;
    v.Present = true;
    // This test stands before the type branches, so the content of a secret field is not read for
    // its value; a fixed word takes its place.
    if (IsSecretField(frt, fld)) {
      v.Text = L"{titkos}";
    } else if (IsRepSubType(type)) {
      TMemRec sub;
      if (GetSubR(cur, fld, j, &sub) && sub.DbRec) {
        std::string text;
        // If no text can be made for the subrecord, its reference is printed instead.
        if (SubRecordText(ctx, &sub, &text))
          v.Text = VarkonaToUnicode(text);
        else
          v.Text = RefTextW(sub.DbRec->Dref);
      }
      FreeMemRec(&sub);
    } else if (type == DREF_FLD || type == REP_DREF_FLD) {
      const void* a = type == DREF_FLD ? GetFldAddr(cur, fld) : GetFldAddrR(cur, fld, j);
      TDref ref = TPrintJob::NullRef();
      if (a) std::memcpy(&ref, a, sizeof ref);
      std::string text;
      // The linked record is looked up only when the reference itself was not asked for. If that
      // yields no text, the reference is printed after all, so the link stays visible.
      if (flags & tfDrefText)
        v.Text = RefTextW(ref);
      else if (LinkedRecordText(ctx, ref, &text))
        v.Text = VarkonaToUnicode(text);
      else
        v.Text = RefTextW(ref);
    } else if (type == DATE_FLD || type == REP_DATE_FLD) {
      int32_t day = type == DATE_FLD ? GetLong(cur, fld) : GetLongR(cur, fld, j);
      unsigned y = 0, m = 0, d = 0;
      LongToDate(day, &y, &m, &d);
      // Unlike the KELT command, this form ends with a dot. The inserted digits contain no
      // letters, so they cannot disturb the search for the later parts.
      std::wstring s = L"YYYY.MM.DD.";
      s.replace(s.find(L"YYYY"), 4, towstring(int(y), 4, true));
      s.replace(s.find(L"MM"), 2, towstring(int(m), 2, true));
      s.replace(s.find(L"DD"), 2, towstring(int(d), 2, true));
      v.Text = s;
    } else {
      TRtFld main;
      std::wstring s;
      // If the conversion fails the entry stays, with empty text but marked as present, so tfEmpty
      // does not apply to it.
      if (GetFieldString(cur, int(fld), int(j), s, main) == 0) v.Text = s;
    }
    values.push_back(v);
  }
}

}  // namespace

void FileTemplate::CollectFieldValues(TPrintContext* ctx, TMemRec* rec,
                                      const PathWithOverrides& path,
                                      std::vector<FieldValue>& values, int flags) {
  // Walk indexes the path arrays by level without checking, so a path with an unsuitable depth is
  // stopped here and gives no values.
  if (!FieldPathDepthOk(&path.Path)) return;
  int df = rec && rec->DbRec ? rec->DbRec->Dref.RecId.Dfile : 255;
  Walk(ctx, path, 0, rec, df, values, flags);
}

void FileTemplate::ArrangeFieldValues(std::vector<FieldValue>& values, int flags) {
  // Values are compared by text alone and the first of equals stays in place: B, A, B becomes B,
  // A, and with tfSorted A, B. The sort goes by character code, not by the alphabet of a language.
  if (flags & tfUnique) {
    std::set<std::wstring> seen;
    std::vector<FieldValue> kept;
    for (auto& v : values)
      if (seen.insert(v.Text).second) kept.push_back(v);
    values.swap(kept);
  }
  if (flags & tfSorted)
    std::stable_sort(values.begin(), values.end(),
                     [](const FieldValue& a, const FieldValue& b) { return a.Text < b.Text; });
}

std::wstring FileTemplate::JoinFieldValues(const std::vector<FieldValue>& values, int flags,
                                           const std::wstring& sep) {
  // Both CSV flags double the quotes inside a value, but only tfCsvQuoted puts quotes around the
  // result. They enclose the whole joined list, so A and B give "A | B" as one CSV field.
  std::wstring out;
  if (flags & tfCsvQuoted) out += L'"';
  for (size_t k = 0; k < values.size(); ++k) {
    std::wstring text = values[k].Text;
    if ((flags & tfEmpty) && !values[k].Present) text = L"\"\"";
    if (text.empty()) continue;
    for (wchar_t c : text) {
      unsigned code = unsigned(c) & 0xFFFF;
      if (c == L'"' && (flags & (tfCsv | tfCsvQuoted))) {
        // Inner quotes are doubled so that they do not end the CSV field: 5" becomes 5"".
        out += L"\"\"";
      } else if (code >= 0x20 && code <= 0xEFFF) {
        out += c;
      } else {
        wchar_t b[16];
        std::swprintf(b, 16, L"\\u%04X", code);
        out += b;
      }
    }
    if (k + 1 < values.size()) out += sep;
  }
  if (flags & tfCsvQuoted) out += L'"';
  return out;
}

std::wstring FileTemplate::JoinFieldValues(const std::vector<FieldValue>& values, int flags) {
  return JoinFieldValues(values, flags, L" | ");
}

// ---- The module -----------------------------------------------------------------------------
namespace {

// ModuleData is the block whose size FilePrtEntry passes to PrintModuleStart; FilePrtBegin gives
// it its starting values.
FilePrtData* Data(TPrintContext* ctx) { return static_cast<FilePrtData*>(ctx->ModuleData); }

int FilePrtFirst(TPrintContext* ctx) {
  FilePrtData* d = Data(ctx);
  ctx->FormFeedAsChar = 1;
  d->Printed = 0;
  if (d->Template && !d->Template->Header.empty()) {
    OutputText(ctx, d->Template->Header.c_str(), 0);
    OutputText(ctx, "\n", 1);
  }
  // Without a parsed template the result is 0; the other callbacks test the pointer too.
  return d->Template != nullptr;
}

int FilePrtRecord(TPrintContext* ctx, int) {
  FilePrtData* d = Data(ctx);
  if (!d->Template || !ctx->CurRec || !ctx->CurRec->DbRec) return 0;
  // The record's data file selects the section. Files the template does not name print nothing.
  auto it = d->Template->Sections.find(int16_t(_memrec_file(ctx->CurRec)));
  if (it == d->Template->Sections.end()) return 0;
  std::wostringstream out;
  for (Base* b : *it->second) b->Print(ctx, out, ctx->CurRec);
  std::wstring text = out.str();
  // A record whose items give no text takes up no line and is not counted, so FilePrtEnd can still
  // report that nothing was printed.
  if (text.empty()) return 0;
  std::string own = UnicodeToVarkona(text, U2Q_FF | U2Q_TAB_LF | U2Q_CRLF);
  OutputText(ctx, own.c_str(), 0);
  NewLine(ctx, 0);
  ++d->Printed;
  return 0;
}

void FilePrtEnd(TPrintContext* ctx) {
  FilePrtData* d = Data(ctx);
  if (!d->Template) return;
  if (d->Printed == 0) {
    OutputText(ctx, "Nem volt egyetlen nyomtatandó rekord sem!", 1);
    OutputText(ctx, "\n", 1);
  }
  if (!d->Template->Footer.empty()) {
    OutputText(ctx, d->Template->Footer.c_str(), 0);
    OutputText(ctx, "\n", 1);
  }
}

void FilePrtCleanup(TPrintContext* ctx) {
  FilePrtData* d = Data(ctx);
  // Setting the pointers to null makes a repeated call harmless. Deleting the template also frees
  // its lists and items.
  std::free(d->Bytes);
  d->Bytes = nullptr;
  delete d->Template;
  d->Template = nullptr;
}

}  // namespace

int FilePrtBegin(TPrintContext* ctx) {
  // The callbacks are set before anything can fail, so they must cope with a null Template.
  ctx->OnFirst = FilePrtFirst;
  ctx->OnRecord = FilePrtRecord;
  ctx->OnEnd = FilePrtEnd;
  ctx->OnCleanup = FilePrtCleanup;
  FilePrtData* d = Data(ctx);
  *d = FilePrtData{0, nullptr, nullptr, 0};
  try {
    // Params may fill its array without a terminating zero, so the length is bounded by the array
    // size.
    std::string params(ctx->Job->Params, strnlen(ctx->Job->Params, sizeof ctx->Job->Params));
    std::wstring name = VarkonaToUnicode(params);
    // Quotes and spaces around the file name are removed, so a quoted name works as well.
    trim(name, L"\" ");
    if (name.empty()) throw std::logic_error("FILEPRT: A sablon fájl nincs megadva!");
    std::string iso = UnicodeToIso(name);
    d->Bytes = ReadWholeFileByName(iso.c_str(), &d->Length);
    if (!d->Bytes) throw std::logic_error("FILEPRT: A sablon fájl (" + iso + ") nem található!");
    Template* t = new Template;
    try {
      ParseTemplate(*t, d->Bytes, int(d->Length));
    } catch (...) {
      // The template reaches d->Template only after a full parse, so a half-built one has to be
      // deleted here.
      delete t;
      throw;
    }
    // Longer header and footer texts are cut to PRINT_HEADER_MAX bytes here; FilePrtFirst and
    // FilePrtEnd print them in full from the template.
    std::snprintf(ctx->Job->PageHeader, PRINT_HEADER_MAX + 1, "%s", t->Header.c_str());
    std::snprintf(ctx->Job->PageFooter, PRINT_HEADER_MAX + 1, "%s", t->Footer.c_str());
    d->Template = t;
    return 1;
  } catch (const std::exception& e) {
    // The job fails: the reason goes with the error, to standard error.
    ConWFPrintf(stderr, L"%s\n", IsoToUnicode(e.what()).c_str());
    // Nulling the pointer after the free keeps FilePrtCleanup from freeing the same block again.
    std::free(d->Bytes);
    d->Bytes = nullptr;
    return 0;
  }
}

int FilePrtEntry(_tevent_* start) {
  // Events other than cmPrint, and a null event, are answered with 0 and start nothing.
  if (!start || start->Command != cmPrint) return 0;
  return PrintModuleStart(start, sizeof(FilePrtData), FilePrtBegin, 0);
}
