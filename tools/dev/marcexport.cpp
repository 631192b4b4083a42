// marcexport: MARC export checks from the command line.
//
//   marcexport chars CHARSET            every own code 0x001-0x1FF through the writer of CHARSET
//   marcexport toown CHARSET HEX        the reader of CHARSET on the bytes HEX
//   marcexport write [--charset CHARSET] [--sort] [--clean] IN OUT
//                                       records of the text form IN written as ISO 2709 to OUT
//   marcexport tags hun|21|auth|udc     the tag definitions of a format
//   marcexport analyse [--charset iso2|852|utf8|ansel|auto] [--flavour hun|21] FILE
//   marcexport options HEX              the option fields that the option word HEX sets, one
//                                       name a line, then "END"
//   marcexport progress RECORDS CENTISECONDS
//                                       the progress text in brackets: "[(m:ss, rrr rek/mp) ]"
//   marcexport db DIR [--charset iso2|852|utf8|cwi|ansel] [--options HEX] [--all | REF...] -o OUT
//                                       the records REF (or, with --all, every record of every
//                                       data file in number order) of the database DIR exported
//                                       as HUNMARC (option word 0xC23 unless given) into OUT;
//                                       "REF n" (records produced) or "REF ERR code" per
//                                       reference, then "END records"; exit 1 when a reference
//                                       failed. Messages of the export go to standard error.
//   marcexport map hun|21 CODE          the mapping table of CODE, one entry a line:
//                                       "TAG SUB FLD CONV KIND"; CONV "-" for none, ">N" for a
//                                       code converter (",dfM" and ",B"/",S"/",A" when given),
//                                       else the converter's name with its parameters "(p,q)";
//                                       KIND 1, 3, 4, 5 or 6. Exit 1 when CODE has no table.
//                                       every ISO 2709 record of FILE read and analysed:
//                                       "RECORD n type=T flavour=F kind=K", its messages, "END n";
//                                       "RECORD n refused CODE" for a record the reader refuses
//
// CHARSET: iso2, 852, utf8, ansel.  Exit codes: 0 success; 2 usage or bad input ("FILE:LINE:
// message" on standard error); 3 a record was refused (the others are written; "REFUSED n code"
// per refused record, n from 1); 1 any other failure.  analyse: 0 when every record was read,
// 1 when one was refused (or FILE cannot be read), 2 usage.  Message lines are printed in UTF-8.
//
// Text form of `write` (UTF-8): records separated by empty lines; "#" starts a comment line; an
// optional first line "LDR " and 24 characters; "TAG DATA" for a tag below 010; "TAG IJ$aText..."
// for other tags (I, J the indicators, "_" a blank; "$" and a code start a subfield; "$$" is "$").
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "expconfig.h"
#include "hmprog.h"
#include "dbase.h"
#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "journal.h"
#include "labrec.h"
#include "marcanalyser.h"
#include "marcfillhun.h"
#include "qvfile.h"
#include "qvpath.h"
#include "qvtls.h"
#include "marcmaps.h"
#include "marccharset.h"
#include "marciso.h"
#include "marcrecord.h"
#include "marctables.h"
#include "qvunicode.h"

namespace {

// CmdAnalyse sets a plain 1 for a refused record, which equals EXIT_FAIL, so 3 comes from CmdWrite
// alone. There a failed close of the output turns a pending 3 into 1.
enum { EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2, EXIT_REFUSED = 3 };

// Returns the exit code, so a command can leave with "return Usage()" from any depth of its
// argument loop.
int Usage() {
  std::fprintf(stderr,
               "usage: marcexport chars CHARSET\n"
               "       marcexport toown CHARSET HEX\n"
               "       marcexport write [--charset CHARSET] [--sort] [--clean] IN OUT\n"
               "       marcexport tags hun|21|auth|udc\n"
               "       marcexport analyse [--charset iso2|852|utf8|ansel|auto] [--flavour hun|21] FILE\n"
               "       marcexport options HEX\n"
               "       marcexport progress RECORDS CENTISECONDS\n"
               "       marcexport map hun|21 CODE\n"
               "       marcexport db DIR [--charset iso2|852|utf8|cwi|ansel] [--options HEX]"
               " [--all | REF...] -o OUT\n"
               "CHARSET: iso2, 852, utf8, ansel\n");
  return EXIT_USAGE;
}

// On false *cp is left untouched. "auto" and "cwi" are not accepted here, because they make sense
// for one command each: CmdAnalyse and CmdDb test for them before calling this.
bool ParseCharset(const std::string& s, TCodePage* cp) {
  if (s == "iso2") *cp = kkISO2;
  else if (s == "852") *cp = kk852;
  else if (s == "utf8") *cp = kkUTF8;
  else if (s == "ansel") *cp = kkANSEL;
  else return false;
  return true;
}

// The default branch serves kkISO2. The callers pass kkISO2 or a value from ParseCharset, so
// kkAUTO and kkCWI do not arrive here; a caller that could pass them would get ISO output without
// any notice.
std::string FromOwn(TCodePage cp, const std::string& own) {
  switch (cp) {
    case kk852: return InternalTo852(own);
    case kkUTF8: return InternalToUtf8(own);
    case kkANSEL: return InternalToAnsel(own);
    default: return InternalToIso(own);
  }
}

// Counterpart of FromOwn with the same default. The number the reader returns is handed on as it
// is, and CmdToOwn prints it after the converted bytes.
int ToOwn(TCodePage cp, const std::string& bytes, std::string& own) {
  switch (cp) {
    case kk852: return Cp852ToInternal(bytes, own);
    case kkUTF8: return Utf8ToInternal(bytes, own);
    case kkANSEL: return AnselToInternal(bytes, own);
    default: return IsoToInternal(bytes, own);
  }
}

// An empty string gives "-", so the output column never vanishes and lines can be split at blanks.
std::string Hex(const std::string& s) {
  if (s.empty()) return "-";
  std::string out;
  char buf[4];
  // The unsigned type matters: a signed char 0xE1 would be widened to a negative int and no longer
  // print as the two digits "e1".
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Takes digits of either case. Empty text is accepted and gives no bytes. On false, out may
// already hold the pairs decoded before the bad one, so the caller must not use it.
bool ParseHex(const std::string& h, std::string& out) {
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    unsigned v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      char c = h[k];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      // For the pair "4a" v goes from 0 to 4 and then to 4 * 16 + 10 = 74, the byte 0x4A.
      v = v * 16 + unsigned(d);
    }
    out += char(v);
  }
  return true;
}

int CmdChars(TCodePage cp) {
  for (unsigned c = 1; c < 0x200; ++c) {
    std::string own;
    if (c < 0x100) {
      own = std::string(1, char(c));
    } else {
      // Codes from 0x100 take two bytes, the prefix USER2_XCH and the low byte: 0x141 becomes the
      // prefix and 0x41. For 0x100 the second byte is 0, which is why the text is built as a
      // std::string with a length and not as a C string.
      own = std::string(1, char(USER2_XCH));
      own += char(c & 0xFF);
    }
    std::printf("%03x %s\n", c, Hex(FromOwn(cp, own)).c_str());
  }
  return EXIT_OK;
}

int CmdToOwn(TCodePage cp, const std::string& hex) {
  std::string bytes, own;
  if (!ParseHex(hex, bytes)) {
    std::fprintf(stderr, "marcexport: bad hex text %s\n", hex.c_str());
    return EXIT_USAGE;
  }
  int n = ToOwn(cp, bytes, own);
  std::printf("OWN %s %d\n", Hex(own).c_str(), n);
  return EXIT_OK;
}

// Keeps a null pointer ("*"), an empty string ("-") and a real value apart in the listing. Blanks
// inside a value become "_", since a blank separates the columns.
std::string Shown(const char* s) {
  if (!s) return "*";
  if (!*s) return "-";
  std::string out(s);
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

// An unknown name returns before t is read, so t needs no initial value.
int CmdTags(const std::string& which) {
  TMarcTagTable t;
  if (which == "hun") t = MARC_TABLE_HUN;
  else if (which == "21") t = MARC_TABLE_21;
  else if (which == "auth") t = MARC_TABLE_AUTH;
  else if (which == "udc") t = MARC_TABLE_UDC;
  else return Usage();
  unsigned n = 0;
  const TMarcTagDef* defs = MarcTagTable(t, &n);
  for (unsigned i = 0; i < n; ++i)
    std::printf("%03d %02x %s %s %s\n", defs[i].tag, defs[i].flags, Shown(defs[i].ind1).c_str(),
                Shown(defs[i].ind2).c_str(), Shown(defs[i].codes).c_str());
  return EXIT_OK;
}

// ---- write --------------------------------------------------------------------------------------
struct InputError {
  // Counts from 1 and includes comment lines and empty lines, so it is the line number an editor
  // shows for the input file.
  unsigned line;
  std::string msg;
};

// UTF-8 text -> own set; throws InputError for bad UTF-8 or a character without an own code.
std::string Utf8ToOwn(const std::string& text, unsigned line) {
  std::string own;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  while (*p) {
    const unsigned char* next = p;
    int u = utf8_to_ucs2(p, &next);
    // A decoder that reports no progress is treated as an error too; without the test on next the
    // loop would stay on the same byte for ever.
    if (u < 0 || next == p) throw InputError{line, "text is not valid UTF-8"};
    unsigned c = UnicodeToVarkonaChar(u);
    // 0 is the answer for a character that has no own code, so it must be caught before the value
    // is stored as a byte.
    if (c == 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "no own-set code for U+%04X", unsigned(u));
      throw InputError{line, buf};
    }
    // The same two-byte form as in CmdChars: the prefix USER2_XCH, then the low byte of the code.
    if (c >= 0x100) {
      own += char(USER2_XCH);
      own += char(c & 0xFF);
    } else {
      own += char(c);
    }
    p = next;
  }
  return own;
}

// Parses one line into a field and appends it to the list of its tag, so repeated tags keep their
// input order. The field is pushed after the whole line has been checked; a thrown InputError
// therefore leaves no half-built field in rec.
void ParseFieldLine(CHunMarcRecord& rec, const std::string& l, unsigned line, TCodePage cp) {
  // For a line made of digits alone find_first_not_of gives npos, which is not below 3, so it
  // passes. "24a" gives 2 and is refused.
  if (l.size() < 3 || l.find_first_not_of("0123456789") < 3)
    throw InputError{line, "a field line starts with a three-digit tag"};
  // Cannot throw, as the three characters are known to be digits. The base is 10, so "010" is ten
  // and counts as a data field, while "008" is 8 and takes the branch below.
  unsigned tag = unsigned(std::stoul(l.substr(0, 3)));
  if (tag < 10) {
    if (l.size() > 3 && l[3] != ' ') throw InputError{line, "a blank must follow the tag"};
    TMarcField f;
    // The data starts at index 4, behind the blank. A tag alone, or a tag and one blank, gives a
    // field with empty text.
    f.text = l.size() > 4 ? l.substr(4) : std::string();
    rec.FieldList(tag).push_back(f);
    return;
  }
  // The shortest valid data field is six characters, such as "245 10"; the size test also protects
  // the reads of l[4] and l[5] below.
  if (l.size() < 6 || l[3] != ' ') throw InputError{line, "a data field needs a blank and two indicators"};
  TMarcField f;
  for (int i = 4; i < 6; ++i) {
    char c = l[size_t(i)];
    if (static_cast<unsigned char>(c) >= 0x80) throw InputError{line, "an indicator is one ASCII character"};
    // The two indicators go into the text first, ahead of the subfields added further down.
    f.text += c == '_' ? ' ' : c;
  }
  size_t i = 6;
  // A line that ends after the indicators is accepted and gives a field without subfields.
  if (i < l.size() && l[i] != '$') throw InputError{line, "subfields start with $"};
  while (i < l.size()) {
    // l[i] == '$' here
    if (i + 1 >= l.size()) throw InputError{line, "a subfield code is missing"};
    char code = l[i + 1];
    // "$" cannot be a code because "$$" stands for a literal dollar sign. Control characters are
    // shut out because ISO 2709 uses 0x1D to 0x1F as its own separators, and such a code would
    // break the structure of the record.
    if (code == '$' || static_cast<unsigned char>(code) >= 0x80 || static_cast<unsigned char>(code) < 0x20)
      throw InputError{line, "a subfield code is one ASCII character"};
    i += 2;
    std::string text;
    while (i < l.size()) {
      // A doubled dollar is data, a single one ends the subfield. With "$a5$$$bX" the loop takes
      // "5", turns the next two characters into "$", then stops at "$b": subfield a is "5$" and b
      // is "X". On the break i still points at the dollar, as the outer loop expects.
      if (l[i] == '$') {
        if (i + 1 < l.size() && l[i + 1] == '$') {
          text += '$';
          i += 2;
          continue;
        }
        break;
      }
      text += l[i++];
    }
    // Conversion comes after the split, so the search for "$" runs on UTF-8, where no byte of a
    // multi-byte character can look like a dollar sign.
    f.AddSubfield(code, FromOwn(cp, Utf8ToOwn(text, line)));
  }
  rec.FieldList(tag).push_back(f);
}

int CmdWrite(const std::vector<std::string>& args) {
  TCodePage cp = kkISO2;
  bool sort = false, clean = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--charset") {
      if (i + 1 >= args.size() || !ParseCharset(args[i + 1], &cp)) return Usage();
      ++i;
    } else if (args[i] == "--sort") {
      sort = true;
    } else if (args[i] == "--clean") {
      // Options may stand before, between or after the two file names. A lone "-" has size 1 and
      // so counts as a file name.
      clean = true;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return Usage();
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 2) return Usage();
  std::ifstream in(files[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "marcexport: cannot read %s\n", files[0].c_str());
    return EXIT_FAIL;
  }
  // Whole input parsed first: bad input writes no file.
  std::vector<CHunMarcRecord> recs;
  try {
    std::string l;
    unsigned line = 0;
    bool inRecord = false;
    while (std::getline(in, l)) {
      ++line;
      // getline removes the line feed only; without this a file with CR LF line ends would have no
      // empty lines, and its records would run together.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.empty()) {
        // Just closes the current record. The next one is created when its first real line
        // arrives, so several empty lines in a row, or some at the end of the file, produce no
        // empty records.
        inRecord = false;
        continue;
      }
      // Tested before the record state, so a comment neither starts a record nor ends one, and a
      // leader may follow it.
      if (l[0] == '#') continue;
      if (!inRecord) {
        recs.emplace_back();
        recs.back().codePage = cp;
        inRecord = true;
        if (l.compare(0, 4, "LDR ") == 0) {
          // 28 is the four characters of "LDR " plus the 24 of the leader.
          if (l.size() != 28) throw InputError{line, "the leader is 24 characters"};
          for (size_t k = 4; k < 28; ++k)
            if (static_cast<unsigned char>(l[k]) < 0x20 || static_cast<unsigned char>(l[k]) >= 0x7F)
              throw InputError{line, "the leader is ASCII"};
          // Copies exactly 24 bytes without a terminating zero. A record without an LDR line keeps
          // the leader its constructor gave it, and its first line goes on to ParseFieldLine.
          std::memcpy(recs.back().leader, l.data() + 4, 24);
          continue;
        }
      } else if (l.compare(0, 4, "LDR ") == 0) {
        throw InputError{line, "the leader must be the first line of a record"};
      }
      ParseFieldLine(recs.back(), l, line, cp);
    }
  } catch (const InputError& e) {
    std::fprintf(stderr, "%s:%u: %s\n", files[0].c_str(), e.line, e.msg.c_str());
    return EXIT_USAGE;
  }
  std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "marcexport: cannot write %s\n", files[1].c_str());
    return EXIT_FAIL;
  }
  int rc = EXIT_OK;
  for (size_t n = 0; n < recs.size(); ++n) {
    // Sorting runs first, so with both options the cleaning sees the subfields in their final
    // order.
    if (sort) recs[n].SortSubfields();
    if (clean) recs[n].CleanSubfieldPunctuation();
    std::string iso;
    if (recs[n].ToIso2709(iso) != MARC_OK) {
      // n counts all records of the input from 1, refused ones included, so the number points at
      // the record's place in the input file.
      std::fprintf(stderr, "REFUSED %zu %d\n", n + 1, int(MARC_REFUSED_CODE));
      rc = EXIT_REFUSED;
      continue;
    }
    out.write(iso.data(), std::streamsize(iso.size()));
  }
  out.close();
  // Tested after close, because buffered data may fail to reach the disk only then. This result
  // takes precedence over EXIT_REFUSED.
  if (!out) {
    std::fprintf(stderr, "marcexport: writing %s failed\n", files[1].c_str());
    return EXIT_FAIL;
  }
  return rc;
}

// ---- analyse ------------------------------------------------------------------------------------
std::string IsoToUtf8(const std::string& s) { return UnicodeToUtf8(IsoToUnicode(s.c_str(), unsigned(s.size()))); }

int CmdAnalyse(const std::vector<std::string>& args) {
  TCodePage cp = kkAUTO;
  unsigned flavourArg = 0;
  std::string file;
  for (size_t i = 0; i < args.size(); ++i) {
    // An option given last, without its value, fails this test and the next one and ends in the
    // branch for unknown options, which prints the usage.
    if (args[i] == "--charset" && i + 1 < args.size()) {
      if (args[i + 1] == "auto")
        cp = kkAUTO;
      else if (!ParseCharset(args[i + 1], &cp))
        return Usage();
      ++i;
    } else if (args[i] == "--flavour" && i + 1 < args.size()) {
      if (args[i + 1] == "hun")
        flavourArg = 1;
      else if (args[i + 1] == "21")
        flavourArg = MARC_FLAVOUR_FORCE_21;
      else
        return Usage();
      ++i;
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Usage();
    } else if (file.empty()) {
      file = args[i];
    } else {
      return Usage();
    }
  }
  if (file.empty()) return Usage();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "marcexport: cannot read %s\n", file.c_str());
    return EXIT_FAIL;
  }
  // The extra parentheses round the first argument keep the line from being parsed as the
  // declaration of a function.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int rc = EXIT_OK;
  size_t pos = 0;
  unsigned n = 0;
  // Messages whose text parameters come from the record (its code page), not from the analyser.
  static const int kRecordTextMessages[] = {73, 80, 81, 86, 87, 90, 101, 114};
  while (pos < data.size()) {
    bool newline = false;
    // Skips line breaks in front of a record and remembers them, since they are reported as
    // message 188 for the record that follows.
    while (pos < data.size() && (data[pos] == '\n' || data[pos] == '\r')) {
      ++pos;
      newline = true;
    }
    // Line breaks at the end of the file do not count as a further record.
    if (pos >= data.size()) break;
    ++n;
    CHunMarcRecord rec;
    std::vector<TMarcMessage> refusal;
    size_t used = 0;
    int code = ReadIso2709(data.data() + pos, data.size() - pos, &used, rec, &refusal);
    // Moves on by at least one byte even when the reader reports nothing used, so that the loop
    // ends on any input.
    pos += used ? used : 1;
    if (code != 0) {
      std::printf("RECORD %u refused %d\n", n, code);
      rc = 1;
      continue;
    }
    // Put at the front, before the analysis, so that it precedes what the reader may already have
    // noted in the record.
    if (newline) rec.analyser.messages.insert(rec.analyser.messages.begin(), TMarcMessage{188, {}});
    TMarcAnalyseOptions opts;
    opts.codePage = int(cp);
    opts.flavourArg = flavourArg;
    rec.Analyse(opts);
    std::printf("RECORD %u type=%u flavour=%u kind=%u\n", n, unsigned(rec.marcType), rec.flavour, rec.recordKind);
    // Works on a copy, so the conversion below leaves the messages of the record as they were.
    std::vector<TMarcMessage> msgs = rec.analyser.messages;
    for (TMarcMessage& m : msgs) {
      bool fromRecord = false;
      for (int c : kRecordTextMessages) fromRecord |= m.code == c;
      if (!fromRecord) continue;
      // IsoToUtf8 later reads the whole formatted line as ISO-8859-2, so texts taken from the
      // record must be in that set first. rec.codePage is read after Analyse, not taken from the
      // option, which may be kkAUTO.
      for (TMarcMsgParam& p : m.params)
        if (p.kind == MARC_PARAM_TEXT) ConvertMarcCharset(rec.codePage, kkISO2, p.text);
    }
    std::vector<std::string> lines;
    FormatMarcMessages(msgs, lines, 0);
    for (const std::string& l : lines) std::printf("%s\n", IsoToUtf8(l).c_str());
    std::printf("END %u\n", n);
  }
  return rc;
}

// Whole-string parse with a 32-bit limit; *out is written on success only. With base 16 a leading
// "0x" is accepted, as strtoull allows it.
bool ParseU32(const std::string& s, int base, uint32_t* out) {
  // strtoull takes a minus sign and wraps the value round instead of failing, so signs are refused
  // beforehand. The empty string must go too, as it would pass the *end test and count as 0.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, base);
  if (errno || *end || v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

int CmdOptions(const std::string& hex) {
  uint32_t word = 0;
  if (!ParseU32(hex, 16, &word)) return Usage();
  CExpConfig cfg;
  cfg.SetOptions(kkISO2, word, nullptr);
  // Names come out in the order of ExpOptionDefs, not in bit order. Each entry holds a pointer to
  // a member of CExpConfig, so this shows what SetOptions made of the word, not the raw bits.
  for (unsigned i = 0; i < ExpOptionDefCount; i++)
    if (cfg.*(ExpOptionDefs[i].Field)) std::printf("%s\n", ExpOptionDefs[i].Name);
  std::printf("END\n");
  return EXIT_OK;
}

int CmdProgress(const std::string& records, const std::string& cs) {
  uint32_t n = 0, t = 0;
  // Elapsed is a signed 32-bit value, so a time above 0x7FFFFFFF would turn negative in the cast
  // below.
  if (!ParseU32(records, 10, &n) || !ParseU32(cs, 10, &t) || t > 0x7FFFFFFFu) return Usage();
  TProgressClock clock;
  clock.RecordCounter = n;
  clock.Elapsed = int32_t(t);
  std::printf("[%s]\n", clock.Text().c_str());
  return EXIT_OK;
}

int CmdMap(const std::string& flavour, const std::string& code) {
  if (flavour != "hun" && flavour != "21") return Usage();
  char* end = nullptr;
  long c = std::strtol(code.c_str(), &end, 10);
  // The empty test is needed because strtol leaves *end at the final zero for "" and returns 0.
  // The limits are those of a signed 16-bit number, so negative codes are allowed.
  if (code.empty() || *end || c < -32768 || c > 32767) return Usage();
  unsigned n = 0;
  const TMapEntry* e = FindMapTable(flavour == "21", int(c), &n);
  if (!e) return EXIT_FAIL;
  for (unsigned i = 0; i < n; i++) {
    std::string conv = "-";
    if (e[i].Conv == mcCode) {
      conv = ">" + std::to_string(e[i].Code);
      // Df 0 is a value and is printed; a negative one means none. An entry with Code 12, Df 5 and
      // no Effect gives ">12,df5".
      if (e[i].Df >= 0) conv += ",df" + std::to_string(e[i].Df);
      if (e[i].Effect) conv += std::string(",") + e[i].Effect;
    } else if (e[i].Conv != mcNone) {
      // The converter value is used directly as the index, so MapConvNames must stay in step with
      // the values of Conv.
      conv = MapConvNames[e[i].Conv];
      for (unsigned k = 0; k < e[i].ParamNum; k++)
        conv += (k ? "," : "(") + std::to_string(e[i].Param[k]);
      if (e[i].ParamNum) conv += ")";
    }
    std::printf("%03u %c %d %s %u\n", unsigned(e[i].Tag), e[i].Sub, int(e[i].Fld), conv.c_str(),
                unsigned(e[i].Kind));
  }
  return EXIT_OK;
}

}  // namespace

namespace {

// DbPath and JournalPath are both pointed at this buffer, so it has static storage and must not be
// reused while the database is open.
char g_dbpath[QV_PATH_BUF];
// The handle keeps a pointer into this string as DbDescName; changing the string while the handle
// is in use could leave that pointer dangling.
std::string g_module;

// Fills the index and QTH hooks of the database handle with a function that does nothing and
// returns 0.
int StandIn() { return 0; }

// Every stored record reference of every data set, ordered by data file and record number.
int AllRefs(std::vector<TDref>& out) {
  // Filled in for an open database, so CmdDb calls this after DbaseOpen has succeeded.
  const TDbaseInfo* d = DbaseInfo;
  for (unsigned i = 0; i < d->DsNum; i++) {
    if (i >= d->DsNames.size() || !d->DsNames[i] || !*d->DsNames[i]) continue;
    uint8_t no;
    if (int err = it_open_dset(uint8_t(d->DsOff + i), &no)) return err;
    pvar_file_param vf = it_get_vfile(no);
    if (!vf) return INV_FILE_NO;
    // Entry 0 is passed over. Entries lie 9 bytes apart from first_xref, so entry 5 is at
    // first_xref + 45.
    for (uint32_t r = 1; r < vf->xref_info.xref_num; r++) {
      xref_rec e;
      // Cleared before each entry so that the return below can tell a reported file error from a
      // plain short read, which gives READ_OVER_EOF.
      zfile_errno = 0;
      if (file_seek(vf->data_hnd, int32_t(vf->first_xref + 9 * r), FILE_SETPOS) !=
              vf->first_xref + 9 * r ||
          file_read(vf->data_hnd, &e, sizeof e) != sizeof e)
        return zfile_errno ? zfile_errno : READ_OVER_EOF;
      // An entry with file_id 0xFF or position 0 is left out of the list and is not an error.
      if (e.file_id == 0xFF || e.file_pos == 0) continue;
      TDref ref;
      std::memset(&ref, 0, sizeof ref);
      ref.RecId.RecNo = r;
      ref.RecId.Dfile = e.file_id;
      ref.UniqNum = e.uniq_num;
      out.push_back(ref);
    }
  }
  // Needed because the loop above follows the data sets, while the data file number comes from the
  // single entry. Should two references compare equal, the stable sort leaves them in data set
  // order.
  std::stable_sort(out.begin(), out.end(), [](const TDref& a, const TDref& b) {
    return a.RecId.Dfile != b.RecId.Dfile ? a.RecId.Dfile < b.RecId.Dfile
                                          : a.RecId.RecNo < b.RecId.RecNo;
  });
  return 0;
}

bool IsHunMark(int df) { return IsHunMarkDf(df); }

int CmdDb(const std::vector<std::string>& a) {
  if (a.empty()) return Usage();
  std::string dir = a[0], outName;
  TCodePage cp = kkISO2;
  uint32_t options = 0xC23;
  bool all = false;
  std::vector<std::string> refs;
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i] == "--charset" && i + 1 < a.size()) {
      // The increment takes the value along with its option, so the value is not looked at again
      // as an argument.
      const std::string& c = a[++i];
      if (c == "cwi") cp = kkCWI;
      else if (!ParseCharset(c, &cp)) return Usage();
    } else if (a[i] == "--options" && i + 1 < a.size()) {
      char* end = nullptr;
      unsigned long v = std::strtoul(a[++i].c_str(), &end, 16);
      // unsigned long may have 64 bits, hence the explicit limit. An empty value has to be tested
      // for, as it would otherwise pass as 0.
      if (!end || *end || a[i].empty() || v > 0xFFFFFFFFul) return Usage();
      options = uint32_t(v);
    } else if (a[i] == "--all") {
      all = true;
    } else if (a[i] == "-o" && i + 1 < a.size()) {
      outName = a[++i];
    } else if (!a[i].empty() && a[i][0] == '-') {
      return Usage();
    } else {
      refs.push_back(a[i]);
    }
  }
  // Refuses both wrong cases at once: --all together with references (true == true) and neither of
  // them (false == false).
  if (outName.empty() || (all == !refs.empty())) return Usage();
  std::snprintf(g_dbpath, sizeof g_dbpath, "%s", dir.c_str());
  DbPath = g_dbpath;
  JournalPath = g_dbpath;
  g_module = dir + "/wqm/dbdescx.wqm";
  TDbaseHandle h;
  h.DbOpenMode = domGetDbInfo;
  h.DbDescName = g_module.c_str();
  h.InitJournal = InitJournal;
  h.StartJournal = StartJournal;
  h.CloseJournal = CloseJournal;
  h.AbortJournal = _CloseJournal;
  h.IdxSetOpen = StandIn;
  h.IdxSetClose = StandIn;
  h.IdxSetFlush = StandIn;
  h.QthOpen = StandIn;
  h.IdxsVerChk = nullptr;
  h.RecMemAlloc = PacketVrecAlloc;
  h.RecMemFree = PacketVrecFree;
  if (int err = DbaseOpen(&h)) {
    std::fprintf(stderr, "marcexport: %s cannot be opened: error %d\n", dir.c_str(), err);
    // The handle is closed after a failed open as well, as on the other ways out of this function
    // once DbaseOpen has been called.
    DbaseClose(&h);
    return EXIT_FAIL;
  }
  std::vector<TDref> list;
  // Runs parallel to list: names[i] is the text printed for list[i], so the two must grow
  // together.
  std::vector<std::string> names;
  int rc = EXIT_OK;
  if (all) {
    if (int err = AllRefs(list)) {
      std::fprintf(stderr, "marcexport: records cannot be listed: error %d\n", err);
      DbaseClose(&h);
      return EXIT_FAIL;
    }
    for (const TDref& r : list) names.push_back(Dref2Str(&r));
  } else {
    for (const std::string& r : refs) {
      TDref ref;
      std::memset(&ref, 0, sizeof ref);
      // Stays in place when the text is not a valid reference. Such an argument keeps its position
      // in the list and goes through the export like the others, so it still gets a result line
      // under the name the user typed.
      ref.RecId.RecNo = 0xFFFFFF;
      if (const TDref* p = StrToDref(r.c_str())) ref = *p;
      list.push_back(ref);
      names.push_back(r);
    }
  }
  // Opened after the references are known, so a database that cannot be opened or listed does not
  // empty an existing output file.
  std::ofstream out(outName, std::ios::binary | std::ios::trunc);
  if (!out) {
    DbaseClose(&h);
    return Usage();
  }
  CLocalHmProg prog;
  unsigned total = 0;
  auto log = [](const std::string& s) { std::fprintf(stderr, "HUNMARK: %s\n", s.c_str()); };
  for (size_t i = 0; i < list.size(); i++) {
    std::vector<std::string> texts;
    int e = ExportRecordHunMarc(texts, &prog, &list[i], cp, options, IsHunMark, log);
    // A failed reference does not stop the run. Texts produced before the error are dropped, so
    // nothing of that reference reaches the output.
    if (e != 0) {
      std::printf("%s ERR %d\n", names[i].c_str(), e);
      rc = EXIT_FAIL;
      continue;
    }
    for (const std::string& t : texts) out << t;
    // Counts texts, not references, since one reference may give several. Results of 1, 3 and one
    // error end in "END 4" and exit code 1.
    total += unsigned(texts.size());
    std::printf("%s %zu\n", names[i].c_str(), texts.size());
  }
  out.close();
  std::printf("END %u\n", total);
  DbaseClose(&h);
  // The stream state is read after close, so a failed final write gives exit code 1 even though
  // the result lines have been printed.
  return out ? rc : EXIT_FAIL;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return Usage();
  const std::string& cmd = a[0];
  TCodePage cp = kkISO2;
  if (cmd == "chars") {
    if (a.size() != 2 || !ParseCharset(a[1], &cp)) return Usage();
    return CmdChars(cp);
  }
  if (cmd == "toown") {
    if (a.size() != 3 || !ParseCharset(a[1], &cp)) return Usage();
    return CmdToOwn(cp, a[2]);
  }
  // The command word is dropped here, so the argument loops of CmdWrite, CmdAnalyse and CmdDb see
  // their own arguments from index 0.
  if (cmd == "write") return CmdWrite(std::vector<std::string>(a.begin() + 1, a.end()));
  if (cmd == "analyse") return CmdAnalyse(std::vector<std::string>(a.begin() + 1, a.end()));
  if (cmd == "options") {
    if (a.size() != 2) return Usage();
    return CmdOptions(a[1]);
  }
  if (cmd == "progress") {
    if (a.size() != 3) return Usage();
    return CmdProgress(a[1], a[2]);
  }
  if (cmd == "db") return CmdDb(std::vector<std::string>(a.begin() + 1, a.end()));
  if (cmd == "map") {
    if (a.size() != 3) return Usage();
    return CmdMap(a[1], a[2]);
  }
  if (cmd == "tags") {
    if (a.size() != 2) return Usage();
    return CmdTags(a[1]);
  }
  // Reached for an unknown command word; the known ones have all returned above.
  return Usage();
}
