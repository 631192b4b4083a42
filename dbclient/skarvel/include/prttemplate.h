// The template print module: prints every record of a job through a text template that names the
// data files (DATAFILE) or the record type (RECTYPE) whose records it prints, and holds literal
// text, field references, tab stops, page breaks, the record's reference and number, the date of
// the run, and a header and a footer line.
//
// Template language (read as wide text):
//   ${KEYWORD:arg:...}   commands: DATAFILE RECTYPE TAB KELT DREF NUM FEJLEC LABLEC ESCAPE FIELDS
//                        NEWPAGE (keywords in any case)
//   {path "pre" "mid" "suf"}  {%path}  {cond ? then : else}   field references
//   \# \$ \\ \{          escapes;  "#" at a line start: a comment line
//   an empty line        a line break in the output; other line feeds join lines
// Errors are std::logic_error (TemplateError) whose text ends with " (N. sor)" and an optional
// detail line, except a field path that does not parse: varkona_exception with the path.
//
// Decoding of the file by its first bytes: UTF-32 marks are refused; FE FF / FF FE UTF-16 (pairs of
// surrogates combined into one character; a lone surrogate is an error with its line); EF BB BF
// UTF-8 (read up to the first invalid sequence); otherwise ISO-8859-2.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fldpath.h"
#include "prtengine.h"

namespace FileTemplate {

enum : int {
  tfUnique = 0x01,
  tfSorted = 0x02,
  tfEmpty = 0x04,
  tfDrefText = 0x08,
  tfCsv = 0x10,
  tfCsvQuoted = 0x20,
};

class Base {
 public:
  Base() = default;
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;
  virtual ~Base() = default;
  virtual void Print(TPrintContext* ctx, std::wostream& out, TMemRec* rec) const = 0;
  // One line describing the item (tools/dev/skprint), UTF-8.
  virtual std::string Describe() const = 0;
};

class Text : public Base {
 public:
  explicit Text(std::wstring t) : Value(std::move(t)) {}
  void Print(TPrintContext*, std::wostream& out, TMemRec*) const override { out << Value; }
  std::string Describe() const override;
  std::wstring Value;
};

class NewPage : public Base {
 public:
  void Print(TPrintContext*, std::wostream& out, TMemRec*) const override { out << L'\f'; }
  std::string Describe() const override { return "NEWPAGE"; }
};

class Num : public Base {
 public:
  void Print(TPrintContext* ctx, std::wostream& out, TMemRec*) const override;
  std::string Describe() const override { return "NUM"; }
};

class MyDref : public Base {
 public:
  void Print(TPrintContext* ctx, std::wostream& out, TMemRec* rec) const override;
  std::string Describe() const override { return "DREF"; }
};

class TabTo : public Base {
 public:
  explicit TabTo(int c) : Column(c) {}
  void Print(TPrintContext*, std::wostream& out, TMemRec*) const override;
  std::string Describe() const override { return "TAB " + std::to_string(Column); }
  int Column;
};

struct PathWithOverrides {
  FIELD_PATH Path{};
  TDB_rt Overrides[FIELD_PATH_MAX_DEPTH] = {-1, -1, -1, -1, -1};
  std::wstring Source;
};

class Field : public Base {
 public:
  void Init(int df, const std::wstring& path, int flags);
  void Print(TPrintContext* ctx, std::wostream& out, TMemRec* rec) const override;
  std::string Describe() const override;
  PathWithOverrides P;
  int Flags = 0;
};

class RepField : public Field {
 public:
  void Print(TPrintContext* ctx, std::wostream& out, TMemRec* rec) const override;
  std::string Describe() const override;
  std::vector<std::wstring> Texts;
};

class MultiField : public Base {
 public:
  ~MultiField() override;
  void Print(TPrintContext* ctx, std::wostream& out, TMemRec* rec) const override;
  std::string Describe() const override;
  PathWithOverrides Cond;
  Base* Then = nullptr;
  Base* Else = nullptr;
};

typedef std::list<Base*> ItemList;

struct Template {
  Template() = default;
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;
  ~Template();
  std::map<int16_t, ItemList*> Sections;
  int Line = 1;
  std::string Header;  // own set
  std::string Footer;
  int Flags = 0;
  std::vector<ItemList*> Owned;  // every list made (a list may serve several data files, or none)
};

class TemplateError : public std::logic_error {
 public:
  TemplateError(const std::string& text, int line) : std::logic_error(text), Line(line) {}
  int Line;
};

class Tokenizer {
 public:
  explicit Tokenizer(const wchar_t* text) : Text(text), Pos(0) {}
  // 1 a word or one character, -1 a quoted string, 0 the end or a bad quoted string.
  int ScanToken(std::wstring& token);
  size_t Position() const { return Pos; }

 private:
  const wchar_t* Text;
  size_t Pos;
};

struct FieldValue {
  std::wstring Text;
  bool Present = false;
};

void CollectFieldValues(TPrintContext* ctx, TMemRec* rec, const PathWithOverrides& path,
                        std::vector<FieldValue>& values, int flags);
void ArrangeFieldValues(std::vector<FieldValue>& values, int flags);
std::wstring JoinFieldValues(const std::vector<FieldValue>& values, int flags);
std::wstring JoinFieldValues(const std::vector<FieldValue>& values, int flags,
                             const std::wstring& sep);

}  // namespace FileTemplate

// Throws std::logic_error for UTF-32, TemplateError for a lone surrogate.
void LoadTemplateText(std::wstring& out, const char* bytes, unsigned len);
void ParseTemplate(FileTemplate::Template& tpl, const char* bytes, int length);
void ParseTemplatePath(FileTemplate::PathWithOverrides& p, int df, const std::wstring& text);

// The module data behind the print context.
struct FilePrtData {
  uint32_t Length;
  char* Bytes;
  FileTemplate::Template* Template;
  uint32_t Printed;
};

int FilePrtEntry(_tevent_* start);
int FilePrtBegin(TPrintContext* ctx);
