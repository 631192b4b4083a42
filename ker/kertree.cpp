// The search-expression tree of one KERESS statement and its optimiser (ker/include/kerbuild.h).
// Terms and combinations become nodes in postfix order; at the end the optimiser (when on) lets
// terms inherit the lists of the term before them and folds AND and OR of terms into multi-key
// searches, and the live nodes are emitted as statements.
#include <algorithm>
#include <new>
#include <vector>

#include "kerbuild.h"
#include "kerbuild_int.h"

namespace {

constexpr unsigned KER_MAXNODE = 80;
// NODE_WORD + k stands for the result of node k until ptree_parse replaces it with a register:
// node 5 is 0x2005.
constexpr uint16_t NODE_WORD = 0x2000;

// A node's position is its number, and operands refer to it by that. Folded nodes therefore stay
// in place with code 0 instead of being erased.
std::vector<KerUtBuild> g_nodes;

bool IsTerm(const KerUtBuild& n) { return n.code == INTV_CODE || n.code == SZOVEG_CODE; }

// Gives -1 both for a word that is no node word and for a node that is missing or folded away;
// ptree_parse tells the two apart by the high bits.
int NodeOf(uint16_t w) {
  if ((w & 0xF000) != NODE_WORD) return -1;
  unsigned k = w & 0x0FFF;
  return k < g_nodes.size() && g_nodes[k].code != 0 ? int(k) : -1;
}

// Appends data files without duplicates; false when more than 39 would result.
bool AddDfs(std::vector<int16_t>& to, const std::vector<int16_t>& from) {
  for (int16_t df : from) {
    // Duplicates are skipped before the limit is tested, so repeating a file already in a full
    // list is no error.
    if (std::find(to.begin(), to.end(), df) != to.end()) continue;
    if (to.size() >= KER_MAXDF - 1) return false;
    to.push_back(df);
  }
  return true;
}

KerUtBuild Fresh(const KerUtBuild& n, uint16_t code) {
  KerUtBuild f;
  f.code = code;
  f.hnum = n.hnum;
  f.op1 = n.op1;
  f.op2 = n.op2;
  f.dfNum = f.ifNum = 0;
  f.order = {1, 0};
  return f;
}

// A count of -1 marks a list that was not given; the term then takes the latest one given before
// it. Indexes and data files are carried separately, so a term may inherit one and keep its own
// other.
int Inherit() {
  std::vector<int16_t> ifs, dfs;
  for (KerUtBuild& n : g_nodes) {
    if (!IsTerm(n)) continue;
    if (n.ifNum != -1) ifs = n.ifs;
    if (n.dfNum != -1) dfs = n.dfs;
    if (n.ifNum != -1 && n.dfNum != -1) continue;
    KerUtBuild f = Fresh(n, n.code);
    f.ifs = n.ifNum != -1 ? n.ifs : ifs;
    if (f.ifs.size() > KER_MAXIF) return -errTooMany;
    if (!AddDfs(f.dfs, n.dfNum != -1 ? n.dfs : dfs)) return -errTooMany;
    n = f;
  }
  return 0;
}

// Gives three words per key. A node that is already folded returns its collected keys, which lets
// longer chains grow.
std::vector<uint16_t> KeysOf(const KerUtBuild& n) {
  if (IsTerm(n)) return {n.code, n.op1, n.code == SZOVEG_CODE ? uint16_t(0) : n.op2};
  return n.keys;
}

bool Foldable(const KerUtBuild& n, uint16_t fold) {
  if (n.code == fold) return true;
  // A term folds when it searches one index (the key list has one index per key).
  return IsTerm(n) && n.ifNum != -1 && n.ifs.size() == 1 && n.dfNum != -1;
}

// For a AND b AND c, the first pass joins a and b into a node of two keys, and the next joins that
// with c into three keys, or nine words. The scan restarts after each fold because the new node
// may make its parent foldable.
int Fold(uint16_t op, uint16_t fold) {
  for (bool again = true; again;) {
    again = false;
    for (size_t i = 0; i < g_nodes.size(); ++i) {
      KerUtBuild& n = g_nodes[i];
      if (n.code != op) continue;
      int a = NodeOf(n.op1), b = NodeOf(n.op2);
      if (a < 0 || b < 0 || !Foldable(g_nodes[size_t(a)], fold) ||
          !Foldable(g_nodes[size_t(b)], fold))
        continue;
      const KerUtBuild& x = g_nodes[size_t(a)];
      const KerUtBuild& y = g_nodes[size_t(b)];
      KerUtBuild f = Fresh(n, fold);
      f.op1 = f.op2 = KOP_NONE;
      f.ifs = x.ifs;
      f.ifs.insert(f.ifs.end(), y.ifs.begin(), y.ifs.end());
      if (f.ifs.size() > KER_MAXIF) return -errTooMany;
      if (!AddDfs(f.dfs, x.dfs) || !AddDfs(f.dfs, y.dfs)) return -errTooMany;
      f.keys = KeysOf(x);
      std::vector<uint16_t> ky = KeysOf(y);
      f.keys.insert(f.keys.end(), ky.begin(), ky.end());
      // Cleared only after KeysOf has read both nodes, since it tells a term by its code.
      g_nodes[size_t(a)].code = 0;
      g_nodes[size_t(b)].code = 0;
      // The folded node takes the operator's place, so words that refer to node i remain right.
      g_nodes[i] = f;
      again = true;
      break;
    }
  }
  // The key lists are written after all folding, so intermediate lists leave no entries behind.
  // Each is a count word and the key words, low byte first, as searchList reads them.
  for (KerUtBuild& n : g_nodes) {
    if (n.code != fold) continue;
    std::string rec;
    auto put = [&rec](uint16_t w) {
      rec += char(w & 0xFF);
      rec += char(w >> 8);
    };
    put(uint16_t(n.keys.size()));
    for (uint16_t w : n.keys) put(w);
    int e = KerAddEntry(rec, true);
    if (e < 0) return e;
    n.op1 = uint16_t(e);
  }
  return 0;
}

}  // namespace

void ptree_reset() { g_nodes.clear(); }

// Turns the current statement into a node and returns its node word, which a later combination
// uses as an operand.
int ptree_add(unsigned code) {
  try {
    if (code == INTV_CODE && g_ker.refKeys) return -errFldType;
    if (g_nodes.size() >= KER_MAXNODE) return -errTooMany;
    KerUtBuild& c = g_ker.curr;
    c.code = uint16_t(code);
    if ((code == INTV_CODE || code == SZOVEG_CODE) && !g_ker.hasSearch) g_ker.hasSearch = true;
    g_nodes.push_back(c);
    KerCurrClear(g_ker.hasSearch);
    int k = int(g_nodes.size() - 1);
    // A result register not yet chosen is marked with the node's own word, for ptree_parse to
    // settle.
    if (g_nodes.back().hnum == 0) g_nodes.back().hnum = uint16_t(NODE_WORD + k);
    return NODE_WORD + k;
  } catch (const std::bad_alloc&) {
    return -errNoMem;
  }
}

int ptree_parse() {
  try {
    if (g_ker.optimise) {
      // Inherit must come before Fold, which passes over terms whose lists are still missing.
      if (int r = Inherit()) return r;
      if (int r = Fold(ES_OPCODE, SZOVEG_ES_OPCODE)) return r;
      if (int r = Fold(VAGY_OPCODE, SZOVEG_VAGY_OPCODE)) return r;
    }
    std::vector<int> temp(g_nodes.size(), -1);
    // Gives a node one temporary register at its first use and the same one afterwards. Other
    // words pass unchanged; a reference to a folded node is an error.
    auto reg = [&](uint16_t w) -> int {
      int k = NodeOf(w);
      if ((w & 0xF000) != NODE_WORD) return w;
      if (k < 0) return -errOther;
      if (temp[size_t(k)] < 0) {
        int t = th_new_temp();
        if (t < 0) return t;
        temp[size_t(k)] = t;
      }
      return temp[size_t(k)];
    };
    int last = -errOther;
    for (size_t i = 0; i < g_nodes.size(); ++i) {
      KerUtBuild n = g_nodes[i];
      if (n.code == 0) continue;
      if (g_ker.uts.size() >= KER_MAXUT - 1) return -errTooMany;
      int h = reg(n.hnum), a = reg(n.op1), b = reg(n.op2);
      if (h < 0) return h;
      if (a < 0) return a;
      if (b < 0) return b;
      n.hnum = uint16_t(h), n.op1 = uint16_t(a), n.op2 = uint16_t(b);
      int r = KerCloseStatement(n);
      if (r < 0) return r;
      // The result of the last live statement is returned; with no nodes at all it stays
      // -errOther.
      last = r;
    }
    // Reached only on success. After an error the nodes remain until ptree_reset.
    g_ker.hasSearch = false;
    g_nodes.clear();
    return last;
  } catch (const std::bad_alloc&) {
    return -errNoMem;
  }
}
