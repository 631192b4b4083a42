// The record-filter commands of the recdb tool, on a database whose data sets the caller has
// opened:
//
//   filter [--client N] [--set ID:OWNER:REF[,REF...]]... [--collect] BODYFILE REF...
//       -> REF<TAB>RESULT per REF (with --collect a third column: the collected paths joined by
//          ';', each path's steps RT.FLD.NDX joined by '/', '-' when none)
//   filterex [--client N] [--set ID:OWNER:REF[,REF...]]... BODYFILE REF...
//       -> REF<TAB>RESULT per REF
//
// BODYFILE holds the raw request body from its code word on; it is put into a packet whose
// header carries client N (default 1) and is judged with exactly its own length. --set makes, before the evaluation, a hit
// set with that id (1152 or above) owned by OWNER and holding those records in the in-memory
// hit-set store. RESULT is the filter's value: non-zero passes, 0 fails, negative is an error (a
// malformed body is such a result). Exit status: 0 done, 2 bad operands.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fieldargs.h"
#include "packet.h"
#include "thfilter.h"
#include "thstandin.h"

namespace recfilt {

inline bool IsCommand(const std::string& c) { return c == "filter" || c == "filterex"; }

inline bool Num(const std::string& s, unsigned long lo, unsigned long hi, unsigned long* v) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char* end = nullptr;
  unsigned long x = strtoul(s.c_str(), &end, 10);
  if (*end || x < lo || x > hi) return false;
  *v = x;
  return true;
}

// ID:OWNER:REF[,REF...] made in the store; false on a bad operand or an id already used.
inline bool MakeSet(const std::string& spec, std::string* err) {
  size_t a = spec.find(':'), b = a == std::string::npos ? a : spec.find(':', a + 1);
  unsigned long id, owner;
  if (b == std::string::npos || !Num(spec.substr(0, a), 0, 0x7FFF, &id) ||
      !Num(spec.substr(a + 1, b - a - 1), 0, 0xFFFF, &owner)) {
    *err = "bad --set " + spec;
    return false;
  }
  std::vector<TDref> refs;
  std::stringstream ss(spec.substr(b + 1));
  std::string r;
  while (std::getline(ss, r, ',')) {
    TDref d;
    if (!fieldargs::PlainRef(r, &d)) {
      *err = "bad reference " + r + " in --set";
      return false;
    }
    refs.push_back(d);
  }
  if (refs.empty() || !ThStoreNewId(int(id), unsigned(owner))) {
    *err = "bad --set " + spec;
    return false;
  }
  for (const TDref& d : refs) ThStoreAddDel(int(id), &d, 1);
  return true;
}

inline std::string Paths(const ThFilterResultSet& all) {
  std::string s;
  for (const ThFilterResult& r : all) {
    if (!s.empty()) s += ";";
    std::string p;
    for (const ThFilterOpPath& st : r.Path) {
      if (!p.empty()) p += "/";
      p += std::to_string(st.rt) + "." + std::to_string(st.fld) + "." + std::to_string(st.ndx);
    }
    s += p;
  }
  return s.empty() ? "-" : s;
}

inline int Run(const std::string& cmd, const std::vector<std::string>& a, std::string* out,
               std::string* err) {
  out->clear();
  auto usage = [&](const std::string& m) {
    *err = m;
    return 2;
  };
  unsigned long client = 1;
  bool collect = false;
  std::vector<std::string> sets, pos;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!pos.empty()) {
      pos.push_back(a[i]);
    } else if (a[i] == "--client") {
      if (i + 1 >= a.size() || !Num(a[++i], 0, 0xFFFF, &client)) return usage("bad --client");
    } else if (a[i] == "--set") {
      if (i + 1 >= a.size()) return usage("bad --set");
      sets.push_back(a[++i]);
    } else if (a[i] == "--collect" && cmd == "filter") {
      collect = true;
    } else if (a[i].size() > 1 && a[i][0] == '-' && a[i][1] == '-') {
      return usage("unknown option " + a[i]);
    } else {
      pos.push_back(a[i]);
    }
  }
  if (pos.size() < 2) return usage(cmd + " needs BODYFILE and REF");
  std::vector<TDref> refs(pos.size() - 1);
  for (size_t i = 1; i < pos.size(); ++i)
    if (!fieldargs::PlainRef(pos[i], &refs[i - 1])) return usage("bad REF " + pos[i]);
  std::ifstream f(pos[0], std::ios::binary);
  if (!f) return usage("cannot read " + pos[0]);
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (body.size() > 65000) return usage(pos[0] + " is longer than a packet");
  ThStoreReset();
  ThStandInInstall();
  InitRegExp();
  for (const std::string& s : sets)
    if (!MakeSet(s, err)) return 2;
  PPacket p = _AllocPacket(body.size());
  if (!p) return usage("no memory for the packet");
  if (!body.empty()) memcpy(p, body.data(), body.size());
  GetPacketMem(p)->client = uint16_t(client);
  // Packets are at least 16 bytes long: the body's own length is passed with it, so that a body
  // shorter than that is judged as it is.
  for (size_t i = 0; i < refs.size(); ++i) {
    TDref d = refs[i];
    ThFilterResultSet all;
    int rc = cmd == "filter"
                 ? DrefFilterBody(&d, p, body.size(), unsigned(client), collect ? &all : nullptr)
                 : DrefFilterExBody(&d, p, body.size(), unsigned(client));
    *out += pos[i + 1] + "\t" + std::to_string(rc) + (collect ? "\t" + Paths(all) : "") + "\n";
  }
  _FreePacket(p);
  return 0;
}

}  // namespace recfilt
