// The display commands of the recdb tool, on a database whose data sets the caller has opened:
//
//   show REF FORM          -> RESULT<TAB>HEX<TAB>TEXT      the display string (nested builder)
//   packet REF FORM [VDEF] -> RESULT<TAB>BODYHEX           the display-string answer body
//   sort REF DEF           -> HEX<TAB>TEXT per sort string, then count<TAB>N
//   vfield REF DEF         -> RESULT<TAB>HEX<TAB>TEXT      the virtual field
//   autoid REF             -> RESULT<TAB>FIELD<TAB>IDHEX<TAB>TEXT
//
// FORM in decimal or 0x hex; REF, VDEF and DEF in the reference text form. HEX is the own-set text
// without its terminator, TEXT its readable UTF-8 form. autoid serves one request of the stored
// record REF; on 0 the caller's writer stores the definition record and REF (with the index upkeep,
// in one transaction); otherwise nothing is written (FIELD is 65535 and the identifier empty for
// 106). Exit status: 0 done, 1 a record could not be read or written, 2 bad operands.
#pragma once
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "autoid.h"
#include "dispstr.h"
#include "fab_dbrec.h"
#include "fieldargs.h"
#include "packet.h"
#include "sortstr.h"

namespace recdisp {

// Stores the changed definition record and record; 0 or an error.
typedef std::function<int(PMemRec def, PMemRec rec)> TWriteBoth;

inline bool IsCommand(const std::string& c) {
  return c == "show" || c == "packet" || c == "sort" || c == "vfield" || c == "autoid";
}

// A form number in decimal or 0x hex, 0..0xFFFF.
inline bool FormNumber(const std::string& s, TFormaNum* k) {
  if (s.empty()) return false;
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const char* p = s.c_str() + (hex ? 2 : 0);
  if (!*p) return false;
  char* end = nullptr;
  unsigned long v = strtoul(p, &end, hex ? 16 : 10);
  if (*end || v > 0xFFFF || *p == '-' || *p == '+') return false;
  *k = TFormaNum(uint16_t(v));
  return true;
}

inline std::string Line(int result, const char* s) {
  size_t n = s ? strlen(s) : 0;
  return std::to_string(result) + "\t" + fieldargs::HexOf(s ? s : "", n) + "\t" +
         fieldargs::Readable(s ? s : "", n) + "\n";
}

inline int Run(const std::string& cmd, const std::vector<std::string>& ops, std::string* out,
               std::string* err, const TWriteBoth& write) {
  out->clear();
  auto usage = [&](const std::string& m) {
    *err = m;
    return 2;
  };
  TDref ref, def;
  if (ops.empty() || !fieldargs::PlainRef(ops[0], &ref)) return usage("bad REF");
  auto read = [&](PMemRec mr) {
    TDref r = ref;
    int rc = ReadDbRec(mr, &r);
    if (rc) *err = "cannot read " + ops[0] + ": " + std::to_string(rc);
    return rc;
  };
  if (cmd == "show" || cmd == "packet") {
    TFormaNum k;
    if (ops.size() < 2 || !FormNumber(ops[1], &k)) return usage("bad FORM");
    if (cmd == "show" ? ops.size() != 2 : ops.size() > 3) return usage("too many operands");
    TDref* vdef = nullptr;
    if (ops.size() == 3) {
      if (!fieldargs::PlainRef(ops[2], &def)) return usage("bad VDEF");
      vdef = &def;
    }
    CAutoMr mr;
    if (read(&mr.Mr)) return 1;
    if (cmd == "show") {
      char* s = nullptr;
      int rc = __MakeFStringF(&mr.Mr, &s, k);
      *out = Line(rc, s);
      free(s);
      return 0;
    }
    PPacket p = nullptr;
    int rc = MakeFStringPacket(&mr.Mr, &p, k, vdef);
    *out = std::to_string(rc) + "\t" +
           (p ? fieldargs::HexOf(p, GetPacketMem(p)->length) : std::string()) + "\n";
    _FreePacket(p);
    return 0;
  }
  if (cmd == "sort" || cmd == "vfield") {
    if (ops.size() != 2 || !fieldargs::PlainRef(ops[1], &def)) return usage("bad DEF");
    if (cmd == "sort") {
      std::string lines;
      int n = MakeSortStrs(&ref, &def, [](const TDref*, const char* s, void* par) {
        size_t len = strlen(s);
        *static_cast<std::string*>(par) +=
            fieldargs::HexOf(s, len) + "\t" + fieldargs::Readable(s, len) + "\n";
        return 1;
      }, &lines);
      *out = lines + "count\t" + std::to_string(n) + "\n";
      return 0;
    }
    CAutoMr mr;
    if (read(&mr.Mr)) return 1;
    char* s = nullptr;
    int rc = MakeVfield(&mr.Mr, &def, &s);
    *out = Line(rc, s);
    free(s);
    return 0;
  }
  if (cmd == "autoid") {
    if (ops.size() != 1) return usage("too many operands");
    CAutoMr mr, dh;
    if (read(&mr.Mr)) return 1;
    uint16_t fld = AUTOID_NO_FIELD;
    char id[AUTOID_MAX_LEN + 1];
    int rc = AutoIdGen(&mr.Mr, &dh.Mr, &fld, id);
    if (rc) id[0] = 0;
    if (rc == 0 && write) {
      if (int w = write(&dh.Mr, &mr.Mr)) {
        *err = "cannot write: " + std::to_string(w);
        *out = std::to_string(w) + "\t" + std::to_string(fld) + "\t\t\n";
        return 1;
      }
    }
    size_t n = strlen(id);
    *out = std::to_string(rc) + "\t" + std::to_string(fld) + "\t" + fieldargs::HexOf(id, n) + "\t" +
           fieldargs::Readable(id, n) + "\n";
    return 0;
  }
  return usage("unknown command " + cmd);
}

}  // namespace recdisp
