// Hand-built compiled-query blocks for the tests: statements and string entries are given field
// by field, and build() lays them out as the format says (header, statements, offset table,
// entries, guard).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kerkerd.h"

struct UtSpec {
  uint16_t code = 0;
  int16_t hnum = 0x800, op1 = -1, op2 = -1, RecType = 0, DataFile = 0;
  int dfNum = -1, ifNum = -1;   // -1: no list
  std::vector<int16_t> dfs, ifs;
  std::vector<int16_t> flds;    // pairs
  // The order of the lists in Data: index list, field list, data-file list.
};

inline std::string Words(const std::vector<uint16_t>& w) {
  std::string s;
  for (uint16_t v : w) {
    s += char(v & 0xFF);
    s += char(v >> 8);
  }
  return s;
}

struct KerdMaker {
  std::vector<UtSpec> uts;
  std::vector<std::string> strs;  // entries without their zero byte
  uint8_t ParNum = 0, ParHNum = 0;
  int16_t ParNames[10], ParIfs[10];
  int16_t Verzio = KERD_VERSION;

  KerdMaker() {
    for (int i = 0; i < 10; ++i) ParNames[i] = ParIfs[i] = -1;
  }
  uint16_t str(const std::string& s) {
    strs.push_back(s);
    return uint16_t(strs.size() - 1);
  }
  // A QHalmazParInfo entry with the given types and names; ParIfs[0] points to it.
  uint16_t parinfo(std::vector<uint16_t> types = {}, std::vector<uint16_t> names = {}) {
    std::vector<uint16_t> w{uint16_t(names.size())};
    types.resize(9, 0);
    w.insert(w.end(), types.begin(), types.end());
    w.insert(w.end(), names.begin(), names.end());
    uint16_t i = str(Words(w));
    ParIfs[0] = int16_t(KOP_RECORD + i);
    return i;
  }
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> b(KER_HEADSIZE, 0);
    for (const UtSpec& u : uts) {
      std::vector<int16_t> data;
      int16_t ifOff = int16_t(data.size());
      data.insert(data.end(), u.ifs.begin(), u.ifs.end());
      int16_t fldOff = int16_t(data.size());
      data.insert(data.end(), u.flds.begin(), u.flds.end());
      int16_t dfOff = int16_t(data.size());
      data.insert(data.end(), u.dfs.begin(), u.dfs.end());
      std::vector<uint16_t> head{u.code};
      std::string h = Words(head);
      h += char(data.size());
      h += char(int8_t(u.dfNum));
      h += char(int8_t(u.ifNum));
      h += char(int8_t(u.flds.size() / 2));
      h += Words({uint16_t(u.hnum), uint16_t(u.op1), uint16_t(u.op2), uint16_t(u.RecType),
                  uint16_t(u.DataFile), uint16_t(ifOff), uint16_t(fldOff), uint16_t(dfOff)});
      for (int16_t d : data) h += Words({uint16_t(d)});
      b.insert(b.end(), h.begin(), h.end());
    }
    size_t tab = b.size();
    b.resize(tab + 2 * strs.size());
    for (size_t i = 0; i < strs.size(); ++i) {
      KerSetWord(&b[tab + 2 * i], uint16_t(b.size()));
      b.insert(b.end(), strs[i].begin(), strs[i].end());
      b.push_back(0);
    }
    b.push_back(KER_GUARD);
    b.resize(b.size() + 9, 0);
    KerSetWord(&b[0], uint16_t(Verzio));
    KerSetWord(&b[26], uint16_t(b.size()));
    KerSetWord(&b[28], uint16_t(strs.size()));
    KerSetWord(&b[30], uint16_t(tab));
    KerSetWord(&b[32], uint16_t(uts.size()));
    b[34] = ParNum;
    b[35] = ParHNum;
    for (int i = 0; i < 10; ++i) {
      KerSetWord(&b[36 + 2 * i], uint16_t(ParNames[i]));
      KerSetWord(&b[56 + 2 * i], uint16_t(ParIfs[i]));
      KerSetWord(&b[76 + 2 * i], 0xFFFF);
    }
    return b;
  }
};

// A QRunParams block of the given strings (own set bytes).
inline std::vector<uint8_t> RunParams(const std::vector<std::string>& s) {
  std::vector<uint8_t> b(4);
  for (const std::string& x : s) {
    b.insert(b.end(), x.begin(), x.end());
    b.push_back(0);
  }
  KerSetWord(&b[0], uint16_t(b.size()));
  KerSetWord(&b[2], uint16_t(s.size()));
  return b;
}
