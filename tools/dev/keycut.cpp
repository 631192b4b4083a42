// keycut: prints the keys the key cutting and the key lists make, so that they can be checked
// from outside.
//
//   keycut [--desc FILE.wqm] mode M [MODE OPTIONS] (VALUE | --hex HEX | --batch)
//   keycut [--desc FILE.wqm] record DF FIELDS... [--lines W]
//   keycut [--desc FILE.wqm] diff DF --old FIELDS... --new FIELDS...
//   keycut [--desc FILE.wqm] mains DF FIELDS...
//
// Exit status: 0 (also when no key is made); 1 when the cut or the list answers an error (its
// code on standard error); 2 for a usage error, an unknown mode, data file or field, or a value
// that does not parse.
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tooldesc.h"
#include "dbdesc.h"
#include "fieldargs.h"
#include "keycut.h"
#include "keylist.h"
#include "labrec.h"
#include "mainstr.h"
#include "sample_desc.h"
#include "wdbdesc.h"

using namespace fieldargs;

namespace {

// An empty reason prints the usage alone. The fixed result 2 lets callers report and leave in a
// single return statement.
int Usage(const std::string& why) {
  if (!why.empty()) fprintf(stderr, "keycut: %s\n", why.c_str());
  fprintf(stderr,
          "usage: keycut [--desc FILE.wqm] mode M [--cut N] [--mark N] [--subst N] [--begin T]\n"
          "              [--end T] [--kill T] [--sep T] [--exl N] [--words N] [--keylen N]\n"
          "              [--keytype C|L] (VALUE | --hex HEX | --batch)\n"
          "       keycut [--desc FILE.wqm] record DF FIELDS... [--lines W]\n"
          "       keycut [--desc FILE.wqm] diff DF --old FIELDS... --new FIELDS...\n"
          "       keycut [--desc FILE.wqm] mains DF FIELDS...\n");
  return 2;
}

bool Int(const std::string& s, long lo, long hi, long* out) { return Number(s, lo, hi, out); }

// Takes two digits per byte, so "41" gives 4 * 16 + 1 = 65, the letter A. An odd length or a
// non-hex character fails, and out may then hold the bytes decoded so far. An empty string is
// valid and gives an empty value.
bool FromHex(const std::string& h, std::string* out) {
  out->clear();
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = Hex(h[i]), b = Hex(h[i + 1]);
    if (a < 0 || b < 0) return false;
    *out += char(a * 16 + b);
  }
  return true;
}

// A text in the FIELDS value syntax, whole.
bool TextArg(const std::string& s, std::string* own) {
  size_t i = 0;
  std::string raw;
  // The empty argument is answered here without the parser. For other texts Value must use up the
  // whole argument, so anything left behind the value makes it invalid.
  if (s.empty()) {
    own->clear();
    return true;
  }
  return Value(s, &i, own, &raw) && i == s.size();
}

// Carries what the key callback needs through one cut. ModeCmd sets number before the first call,
// and the callback prints each key as it is delivered, so keys made before an error have already
// been printed.
struct ModeRun {
  bool number = false;
  int Cut(const KC_T* m, uint8_t kind, const std::string& value) {
    // The cut gets a writable copy, so the caller's value stays unchanged. The added zero byte is
    // counted in ProcKeyLen: a value of 3 bytes is passed with length 4.
    std::string v = value;
    v.push_back('\0');
    TKeyCutPar kp;
    kp.ProcKey = &v[0];
    kp.ProcKeyLen = uint32_t(v.size());
    kp.CutMode = m;
    kp.KeyKind = kind;
    // The callback is a lambda without captures, stored as a plain function, so the object reaches
    // it through PPar.
    kp.PPar = this;
    kp.KeyProcFn = [](TKeyCutPar* p) {
      ModeRun* self = static_cast<ModeRun*>(p->PPar);
      std::string text;
      // A 4-byte number key is copied into an integer, which avoids an unaligned read and takes
      // the machine's byte order: on a little-endian machine the bytes D0 07 00 00 print as 2000.
      if (self->number && p->ProcKeyLen == 4) {
        uint32_t x;
        memcpy(&x, p->ProcKey, 4);
        text = std::to_string(x);
      } else {
        // A closing zero is dropped from the readable column only. The key "AB" with its zero
        // prints length 3, hex 414200 and the text AB.
        size_t n = p->ProcKeyLen;
        if (n && p->ProcKey[n - 1] == 0) n--;
        text = Readable(p->ProcKey, n);
      }
      printf("%u\t%s\t%s\n", p->ProcKeyLen, HexOf(p->ProcKey, p->ProcKeyLen).c_str(), text.c_str());
      return 0;
    };
    return it_key_cut_field(&kp);
  }
};

// Copies the chosen index mode, overrides its members from the options, then cuts a single value
// or a batch. The options are all read before the first cut, so their order relative to the value
// does not matter.
int ModeCmd(std::vector<std::string>& a) {
  if (a.empty()) return Usage("mode needs a number");
  long m;
  if (!Int(a[0], -128, 255, &m)) return Usage("bad mode '" + a[0] + "'");
  KC_T mode;
  // Mode -2 means cutting without a mode: no description entry is looked up and a null mode is
  // passed on, so the options that set mode members then have no effect.
  bool cut = m != -2;
  if (cut) {
    PIndInfo p = Dbase_IndexMode(DbaseInfo, int(m));
    if (!p) return Usage("unknown mode " + a[0]);
    // Works on a copy, so the options do not change the index mode in the loaded description.
    mode = *p;
  }
  // mode keeps pointers into these strings. A deque leaves its elements in place when it grows at
  // the end; a vector could move them and leave the earlier pointers dangling.
  std::deque<std::string> texts;
  uint8_t kind = kckText;
  std::string value;
  bool haveValue = false, batch = false;
  for (size_t i = 1; i < a.size(); i++) {
    // o stays bound to the option's own element even after next has advanced i to the option's
    // value, so the comparisons below still see the option name.
    const std::string& o = a[i];
    auto next = [&](std::string* v) {
      if (i + 1 >= a.size()) return false;
      *v = a[++i];
      return true;
    };
    std::string v;
    long x;
    auto num = [&](long lo, long hi) { return next(&v) && Int(v, lo, hi, &x); };
    // An empty text is stored as a null pointer, not as an empty string, so --sep "" removes the
    // separator that came with the mode.
    auto text = [&](const char** dst) {
      std::string own;
      if (!next(&v) || !TextArg(v, &own)) return false;
      texts.push_back(own);
      *dst = texts.back().empty() ? nullptr : texts.back().c_str();
      return true;
    };
    // The ranges of --exl and --words accept a 16-bit member in signed or unsigned form: --words
    // 65535 and --words -1 both store -1.
    if (o == "--cut") { if (!num(0, 0xFFFF)) return Usage("bad --cut"); mode.cut_type = CUT_T(x); }
    else if (o == "--mark") { if (!num(0, 0xFFFF)) return Usage("bad --mark"); mode.mark_mode = MARK_T(x); }
    else if (o == "--subst") { if (!num(-128, 255)) return Usage("bad --subst"); mode.Subst = char(x); }
    else if (o == "--begin") { if (!text(&mode.begin_chs)) return Usage("bad --begin"); }
    else if (o == "--end") { if (!text(&mode.end_chs)) return Usage("bad --end"); }
    else if (o == "--kill") { if (!text(&mode.kill_chs)) return Usage("bad --kill"); }
    else if (o == "--sep") { if (!text(&mode.sep)) return Usage("bad --sep"); }
    else if (o == "--exl") { if (!num(-32768, 65535)) return Usage("bad --exl"); mode.exl_words = int16_t(x); }
    else if (o == "--words") { if (!num(-32768, 65535)) return Usage("bad --words"); mode.words = int16_t(x); }
    else if (o == "--keylen") { if (!num(0, 255)) return Usage("bad --keylen"); mode.keylen = uint8_t(x); }
    else if (o == "--keytype") {
      if (!next(&v) || (v != "C" && v != "L")) return Usage("bad --keytype");
      kind = v == "L" ? kckNumber : kckText;
    } else if (o == "--hex") {
      // A value may be given once and not together with --batch; the haveValue and batch tests
      // keep this rule whichever comes first.
      if (haveValue || batch || !next(&v) || !FromHex(v, &value)) return Usage("bad --hex");
      haveValue = true;
    } else if (o == "--batch") {
      if (haveValue) return Usage("--batch and a value");
      batch = true;
    } else if (!haveValue && !batch && (o.size() < 2 || o.compare(0, 2, "--") != 0)) {
      if (!TextArg(o, &value)) return Usage("bad value '" + o + "'");
      haveValue = true;
    } else {
      return Usage("unknown option " + o);
    }
  }
  if (!haveValue && !batch) return Usage("no value");
  ModeRun run;
  // The interval mode and the year mode make number keys of this kind.
  const unsigned base = mode.cut_type & CUT_MODE;
  // This is worked out after the options, because --cut and --keytype can change the answer. The
  // mask takes the base mode out of cut_type, so additional flag bits do not disturb the
  // comparison.
  run.number = kind == kckNumber && cut && (base == CUT_INTV || base == CUT_YEAR);
  const KC_T* mp = cut ? &mode : nullptr;
  if (!batch) {
    int r = run.Cut(mp, kind, value);
    if (r) fprintf(stderr, "keycut: error %d\n", r);
    return r ? 1 : 0;
  }
  std::string line;
  // The input is read and decoded completely before the first cut, so a bad line ends with status
  // 2 and no keys printed.
  std::vector<std::string> values;
  while (std::getline(std::cin, line)) {
    // Removes the carriage return of a CR LF line ending, which would otherwise make the hex
    // length odd.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string b;
    if (!FromHex(line, &b)) return Usage("bad hex line '" + line + "'");
    values.push_back(b);
  }
  for (const std::string& b : values) {
    int r = run.Cut(mp, kind, b);
    if (r) {
      fprintf(stderr, "keycut: error %d\n", r);
      return 1;
    }
    // A blank line closes the output of each value, even one that made no key, so a reader can
    // match the groups with the input lines. The first error ends the batch.
    printf("\n");
  }
  return 0;
}

// Accepts a number that the description knows and whose record type is described too. The record
// type is looked up only after the data file is known to exist, and df is written only on success.
bool DataFile(const std::string& s, TDB_df* df) {
  long x;
  if (!Int(s, 1, 254, &x) || !Dbase_IsDf(DbaseInfo, int(x))) return false;
  uint8_t rt = _Dbase_DfRt(TDB_df(x));
  if (!_Dbase_RtDesc(rt)) return false;
  *df = TDB_df(x);
  return true;
}

bool Record(TDB_df df, const std::vector<std::string>& a, size_t from, size_t to, PMemRec mr,
            std::string* err) {
  // The arguments in the half-open range from..to are joined with blanks and parsed as one text,
  // so a construct may spread over several shell arguments.
  std::string s;
  for (size_t i = from; i < to; i++) s += (s.empty() ? "" : " ") + a[i];
  if (!NewMemRec(mr, df)) {
    *err = "cannot make a record of data file " + std::to_string(df);
    return false;
  }
  size_t i = 0;
  if (!Fields(s, &i, mr, err, PlainRef)) return false;
  // The field parser can stop before the end without an error; what is left then starts with a
  // closing brace that nothing opened.
  if (i < s.size()) {
    *err = "unexpected '}'";
    return false;
  }
  return true;
}

std::string ItemColumns(const TKeyItem* it) {
  std::string extra = it->DrefLen ? HexOf(KeyItemExtra(it), it->DrefLen) : "-";
  PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, it->IdxFile);
  std::string text;
  // A key is shown as text when its index is not described, its type is CSTR_FLD or its length is
  // not 4. The remaining 4-byte keys are shown as numbers. The mask takes the top bit off KeyType
  // before the comparison.
  bool textKey = !nd || TFieldType(nd->KeyType & 0x7FFF) == CSTR_FLD || it->KeyLen != 4;
  if (textKey) {
    size_t n = it->KeyLen;
    if (n && KeyItemKey(it)[n - 1] == 0) n--;
    text = Readable(KeyItemKey(it), n);
  } else {
    uint32_t x;
    memcpy(&x, KeyItemKey(it), 4);
    text = std::to_string(x);
  }
  return std::to_string(it->IdxFile) + "\t" + std::to_string(it->Count) + "\t" +
         std::to_string(it->KeyLen) + "\t" + HexOf(KeyItemKey(it), it->KeyLen) + "\t" + extra +
         "\t" + text;
}

int RecordCmd(std::vector<std::string>& a) {
  if (a.empty()) return Usage("record needs a data file");
  TDB_df df;
  if (!DataFile(a[0], &df)) return Usage("unknown data file " + a[0]);
  // -1 means that --lines was not given, since 0 is an accepted width.
  long width = -1;
  size_t end = a.size();
  for (size_t i = 1; i < a.size(); i++)
    if (a[i] == "--lines") {
      // --lines and its width must be the last two arguments. The fields then end before it, so
      // the option never reaches the field parser.
      if (i + 2 != a.size() || !Int(a[i + 1], 0, 255, &width)) return Usage("bad --lines");
      end = i;
    }
  CAutoMr mr;
  std::string err;
  if (!Record(df, a, 1, end, &mr, &err)) return Usage(err);
  if (width >= 0) {
    TKeyList s;
    uint32_t size = 0;
    int r = MakeKeyStrs(&mr, &s, &size, int(width));
    if (r) {
      fprintf(stderr, "keycut: error %d\n", r);
      return 1;
    }
    for (unsigned i = 0; i < s.KeyNum; i++) {
      // Keys is one buffer holding all the lines; KeyBegOffs gives the start of each, and a zero
      // byte ends it.
      const char* l = s.Keys + s.KeyBegOffs[i];
      printf("%s\n", Readable(l, strlen(l)).c_str());
    }
    _DelKeyList(&s);
    return 0;
  }
  TKeyList l;
  int r = CreateKeyList(&mr, &l);
  if (r) {
    fprintf(stderr, "keycut: error %d\n", r);
    return 1;
  }
  for (unsigned i = 0; i < l.KeyNum; i++) printf("%s\n", ItemColumns(KeyListItem(&l, i)).c_str());
  printf("# items %u keys %u\n", l.KeyNum, l.SumKey);
  _DelKeyList(&l);
  return 0;
}

int DiffCmd(std::vector<std::string>& a) {
  if (a.size() < 2) return Usage("diff needs a data file, --old and --new");
  TDB_df df;
  if (!DataFile(a[0], &df)) return Usage("unknown data file " + a[0]);
  if (a[1] != "--old") return Usage("diff needs --old first");
  // 0 can mean "not found" because index 0 is the data file. For DF --old A --new B, nw is 3: the
  // old fields are the range 2 to 3 and the new ones 4 to 5, upper ends excluded.
  size_t nw = 0;
  for (size_t i = 2; i < a.size(); i++)
    if (a[i] == "--new") nw = i;
  if (!nw) return Usage("diff needs --new");
  CAutoMr o, n;
  std::string err;
  if (!Record(df, a, 2, nw, &o, &err) || !Record(df, a, nw + 1, a.size(), &n, &err)) return Usage(err);
  TKeyList lo, ln;
  // One call fills both lists from the pair of records, and both are released after printing. The
  // old and the new record belong to the same data file.
  int r = CreateDiffKeyList(&o, &lo, &n, &ln);
  if (r) {
    fprintf(stderr, "keycut: error %d\n", r);
    return 1;
  }
  for (unsigned i = 0; i < lo.KeyNum; i++) printf("old\t%s\n", ItemColumns(KeyListItem(&lo, i)).c_str());
  for (unsigned i = 0; i < ln.KeyNum; i++) printf("new\t%s\n", ItemColumns(KeyListItem(&ln, i)).c_str());
  printf("# old %u %u new %u %u\n", lo.KeyNum, lo.SumKey, ln.KeyNum, ln.SumKey);
  _DelKeyList(&lo);
  _DelKeyList(&ln);
  return 0;
}

int MainsCmd(std::vector<std::string>& a) {
  if (a.empty()) return Usage("mains needs a data file");
  TDB_df df;
  if (!DataFile(a[0], &df)) return Usage("unknown data file " + a[0]);
  CAutoMr mr;
  std::string err;
  if (!Record(df, a, 1, a.size(), &mr, &err)) return Usage(err);
  int r = MakeMainFields(
      &mr,
      [](const char* t, unsigned len, const TDref*, void*) {
        // A null text is how the callback learns that there is no main field to show; it has to be
        // tested before t is indexed.
        if (!t) {
          printf("none\n");
          return 0;
        }
        // len counts a closing zero, and the hex column shows it; only the readable text leaves it
        // out.
        size_t n = len && t[len - 1] == 0 ? len - 1 : len;
        printf("%u\t%s\t%s\n", len, HexOf(t, len).c_str(), Readable(t, n).c_str());
        return 0;
      },
      nullptr, 0, nullptr, nullptr, nullptr);
  if (r) {
    fprintf(stderr, "keycut: error %d\n", r);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  std::unique_ptr<TDbaseInfo> sample;
  // Comes first so that a leading --desc is off the list and a[0] is the command. The command is
  // copied before it is erased, and the handlers get only their own arguments.
  if (!tooldesc::UseDescription("keycut", &a, &sample)) return 2;
  if (a.empty()) return Usage("");
  std::string cmd = a[0];
  a.erase(a.begin());
  if (cmd == "mode") return ModeCmd(a);
  if (cmd == "record") return RecordCmd(a);
  if (cmd == "diff") return DiffCmd(a);
  if (cmd == "mains") return MainsCmd(a);
  return Usage("unknown command " + cmd);
}
