// The builder's process-global state, shared by the statement builder, the search-expression
// tree and the record filter builder (see ker/include/kerbuild.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kerkerd.h"

// A statement being built: its head and its three lists, kept apart until the statement is laid
// out (the lists then follow each other in the order they were first filled).
struct KerUtBuild {
  uint16_t code = 0;
  uint16_t hnum = 0, op1 = KOP_NONE, op2 = KOP_NONE;
  int16_t RecType = 0, DataFile = 0;
  int dfNum = 0, ifNum = 0;  // -1: no list (inherited)
  std::vector<int16_t> dfs, ifs, flds;
  std::vector<int> order;      // 0 data files, 1 indexes, 2 fields
  std::vector<uint16_t> keys;  // tree nodes: the key list of a folded search
  void note(int which) {
    for (int o : order)
      if (o == which) return;
    order.push_back(which);
  }
  size_t words() const { return dfs.size() + ifs.size() + flds.size(); }
};

struct KerCall {
  uint16_t entry = 0;
  uint16_t count = 0;
  uint16_t tokens[9] = {};
};

struct KerState {
  bool optimise = true;
  std::vector<KerUtBuild> uts;  // closed statements
  size_t utBytes = 0;
  KerUtBuild curr;
  std::vector<std::string> strs;
  size_t strBytes = 0;
  bool sxDefined[10] = {}, sxUsed[10] = {};
  bool parUsed[10] = {}, parSet[10] = {};
  uint16_t parType[9] = {};
  int16_t parNames[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  int16_t parIfs[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  uint8_t parNum = 0, parHNum = 0;
  std::vector<uint16_t> hnames;
  bool tmpBusy[KER_MAXTMP] = {};
  bool hasSearch = false;
  int firstSearch = -1;
  bool refKeys = false, linked = false;
  uint16_t fieldType = 0;
  std::string errText;
  bool hasErr = false;
  std::vector<KerCall> calls;
};

extern KerState g_ker;

void KerCurrClear(bool inherit);
int KerAddEntry(const std::string& bytes, bool record);
int KerCloseStatement(KerUtBuild& u);
int KerRecTypeLookup(const char* rt);
// The absolute number of the field named `iso` (ISO-8859-2, compared by StringEq) among the own
// fields of record type rt, then among the system record type's; -1 when none.
int KerFieldNamed(int rt, const std::string& iso);
bool KerFieldInRange(int rt, int fld);
