// The password field against questions, in the real dorvik over loopback, logged in as an ordinary
// user (anna, read rights only) and as the administrator: every way a client can name a field or
// ask for values (filter conditions with every operator and patterns, compiled and sent as raw
// requests and filter programs, projection steps in questions and requests) is refused with the
// field error 120 before a record is read, so a probe pair (">= '$y$'" and ">= '$z'") answers
// the same; the same question on another
// text field of the same records works, and no index holds a key made from a hash. (Sort and
// virtual-field definitions: tests/lab_fab/dispstr_test.cpp; field queries:
// tests/server/srvfldq_test.cpp.)
#include "qrun_wire.h"

#include <cstddef>
#include <map>

#include "filtpck.h"
#include "sample_desc.h"
#include "thproj.h"

namespace {

using namespace minta;

enum : int { FIELD_ERR = 120 };
enum : uint16_t { JELSZO = 27, AZON = 26 };

// The text of an error answer (offset 12).
std::string ErrText(const Bytes& a) {
  if (a.size() <= 12 || W(a, 0) != 0x8FF0) return "";
  return std::string(reinterpret_cast<const char*>(&a[12]),
                     strnlen(reinterpret_cast<const char*>(&a[12]), a.size() - 12));
}

// The error of a question's answer: a compile error (saQCompileError, its code at 2, the position
// and its text behind) or an error answer.
int QErr(const Bytes& a) { return W(a, 0) == 0x8116 ? W(a, 2) : Err(a); }
std::string QErrText(const Bytes& a) {
  if (W(a, 0) != 0x8116 || a.size() <= 10) return ErrText(a);
  return std::string(a.begin() + 2, a.begin() + 10) +
         std::string(reinterpret_cast<const char*>(&a[10]), strnlen(reinterpret_cast<const char*>(&a[10]), a.size() - 10));
}

// A filter request (srThFilter_v2) of one condition on (rt, dfs, fld) with a text operand.
Bytes Filter(uint16_t th, int16_t rt, uint8_t df, uint16_t fld, TFiltOp op, const std::string& text) {
  rpThFilter h{18, th, 1, 0, 1, 1, 1};
  TOneFilter f;
  memset(&f, 0, sizeof f);
  f.Rt = rt;
  memset(f._Dfs, 0xFF, sizeof f._Dfs);
  f._Dfs[0] = df;
  f.Fld = fld;
  f.FldRules = 1;
  f.Op = op;
  f.Val._StrOffs = uint16_t(sizeof h + sizeof f);
  if (op >= foCntEq && op <= foCntGtEq) f.Val.IntFelt = 1;
  Bytes b(sizeof h + sizeof f);
  memcpy(b.data(), &h, sizeof h);
  memcpy(b.data() + sizeof h, &f, sizeof f);
  std::string t = Own(text);
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(0);
  return b;
}

// The same condition as the one leaf of a filter program (srThFilterEx).
Bytes FilterEx(uint16_t th, int16_t rt, uint16_t fld, TFiltOp op, const std::string& text) {
  Bytes leaf = Filter(th, rt, 0xFF, fld, op, text);
  rpThFilterEx h;
  memset(&h, 0, sizeof h);
  h.Code = 21;
  h.ThNum = th;
  h.NewTh = 1;
  h.Start = 0;
  h.OpCount = 1;
  Bytes b(sizeof h + 2);
  memcpy(b.data(), &h, sizeof h);
  uint16_t off = uint16_t(b.size());
  memcpy(b.data() + sizeof h, &off, 2);
  uint32_t code = FOP_LEAF | uint32_t(4 + leaf.size());
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&code), reinterpret_cast<uint8_t*>(&code) + 4);
  b.insert(b.end(), leaf.begin(), leaf.end());
  return b;
}

// A projection request (srThProj) of set th with one field step on fld of data file df.
Bytes Projection(uint16_t th, int16_t df, uint8_t fld) {
  rpThProj p;
  memset(&p, 0, sizeof p);
  p.Code = 13;
  p.ThNum = th;
  memset(&p.Dref, 0xFF, sizeof p.Dref);
  memset(p.ResDfiles, 0xFF, sizeof p.ResDfiles);  // -1: any
  memset(p.ResRtypes, 0xFF, sizeof p.ResRtypes);
  p.MaxStep = 1;
  p.ProjNum = 1;
  p.Proj[0].Dfile = df;
  p.Proj[0].Rtype = -1;
  p.Proj[0].Fld[0] = fld;
  p.FormaList = 0x11FF;
  p.MaxNum = p.KeyNum = 0xFFFF;
  p.Lock = 4;
  Bytes b(sizeof p);
  memcpy(b.data(), &p, sizeof p);
  b.push_back(0);
  return b;
}

}  // namespace

class SecretFieldRun : public DorvikRunTest {
 protected:
  bool LogIn(Conn* c, const std::string& who, const std::string& password) {
    if (Code(c->Ask(Reg(), 1)) != 0x810C) return false;
    return Code(c->Ask(::Login(who, password), 2)) == 0x8202;
  }
};

TEST_F(SecretFieldRun, EveryPathRefusesThePasswordField) {
  // No index of the database holds a key made from a hash (every hash begins "$y$").
  fs::path dump = dir / "dump.txt";
  ASSERT_EQ(Sh(bin + "/recdb --desc '" + (db / "wqm" / "dbdescx.wqm").string() + "' dump '" +
               db.string() + "' >" + dump.string() + " 2>/dev/null"),
            0);
  std::string hex;
  for (unsigned char ch : Own("$y$")) {
    char t[4];
    snprintf(t, sizeof t, "%02x", ch);
    hex += t;
  }
  std::string keys = ReadAllText(dump);
  EXPECT_FALSE(keys.empty());
  EXPECT_EQ(keys.find(hex), std::string::npos);

  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c));
  const std::pair<std::string, std::string> users[] = {{"anna", pw}, {"admin", admin_pw}};
  for (const auto& u : users) {
    SCOPED_TRACE(u.first);
    Conn s;
    ASSERT_TRUE(s.Connect(port));
    ASSERT_TRUE(LogIn(&s, u.first, u.second));
    uint16_t pid = 10;
    auto run = [&](const std::string& q) { return s.Ask(CompileRun(q), ++pid); };
    const std::string s1 = "S1 = KERESS FELHASZN=admin\n";

    // Questions: every operator of a condition on the password field, patterns among them. Each
    // answers the field error with the same text, so a probe pair cannot tell anything apart.
    const char* ops[] = {">= \"$y$\"", ">= \"$z\"", "= \"$y$\"", "!= \"$y$\"", "< \"$z\"",
                         "<= \"$z\"",  "> \"$a\"",  "ures",       "nemures",     "#= 1",
                         "#!= 1",        "#< 1",        "#<= 1",      "#> 0",        "#>= 1",
                         "~= \"y\"",    "~!= \"y\""};
    for (const char* op : ops) {
      Bytes a = run(s1 + "S0 = VALOGASS S1 dolgozo ahol jelszo " + op);
      EXPECT_EQ(QErr(a), FIELD_ERR) << op << " " << std::hex << W(a, 0) << " " << ErrText(a);
    }
    EXPECT_EQ(QErrText(run(s1 + "S0 = VALOGASS S1 dolgozo ahol jelszo >= \"$y$\"")),
              QErrText(run(s1 + "S0 = VALOGASS S1 dolgozo ahol jelszo >= \"$z\"")));
    // Paths through a record type named in the path and through a field number: the answers of a
    // field the record type lacks, named the same way (a name: 120, a number: 122).
    EXPECT_EQ(QErr(run(s1 + "S0 = VALOGASS S1 dolgozo ahol (DOLGOZO)JELSZO nemures")), FIELD_ERR);
    EXPECT_EQ(QErr(run(s1 + "S0 = VALOGASS S1 dolgozo ahol (DOLGOZO)JELSZX nemures")), FIELD_ERR);
    EXPECT_EQ(QErr(run(s1 + "S0 = VALOGASS S1 dolgozo ahol jelszx nemures")), FIELD_ERR);
    EXPECT_EQ(QErr(run(s1 + "S0 = VALOGASS S1 dolgozo ahol #27 nemures")), 122);
    EXPECT_EQ(QErr(run(s1 + "S0 = VALOGASS S1 dolgozo ahol #99 nemures")), 122);
    // The same question on the login name works: one hit for "admin", none for "zzz".
    Bytes ok = run(s1 + "S0 = VALOGASS S1 dolgozo ahol azon = \"admin\"");
    ASSERT_EQ(W(ok, 0), 0x8002) << Err(ok) << " " << ErrText(ok);
    EXPECT_EQ(L(ok, 4), 1);
    // Projection through the password field.
    EXPECT_EQ(QErr(run(s1 + "S0 = UTALJ DOLG S1 DOLGOZO JELSZO")), FIELD_ERR);
    // Raw requests on a set of this session that holds the administrator's record.
    Bytes set = run("S0 = KERESS FELHASZN=admin");
    ASSERT_EQ(W(set, 0), 0x8002) << Err(set) << " " << ErrText(set);
    ASSERT_EQ(L(set, 4), 1);
    const uint16_t th = W(set, 2);
    for (TFiltOp op = foEq; op <= foDateEq; ++op) {
      if (op == foLink || op == foInSet) continue;  // no text field holds references
      for (const char* probe : {"$y$", "$z"}) {
        // On the record type, on any record type of the users' data file, on any record type.
        EXPECT_EQ(Err(s.Ask(Filter(th, RT_DOLGOZO, 0xFF, JELSZO, op, probe), ++pid)), FIELD_ERR) << op;
        EXPECT_EQ(Err(s.Ask(Filter(th, 0, DF_DOLG, JELSZO, op, probe), ++pid)), FIELD_ERR) << op;
        EXPECT_EQ(Err(s.Ask(Filter(th, 0, 0xFF, JELSZO, op, probe), ++pid)), FIELD_ERR) << op;
        EXPECT_EQ(Err(s.Ask(FilterEx(th, RT_DOLGOZO, JELSZO, op, probe), ++pid)), FIELD_ERR) << op;
      }
    }
    for (TFiltOp op : {foEmpty, foNotEmpty, foReEq, foReNotEq})
      EXPECT_EQ(Err(s.Ask(Filter(th, RT_DOLGOZO, 0xFF, JELSZO, op, ".*"), ++pid)), FIELD_ERR) << op;
    // The same raw filter on the login name makes a set of one.
    Bytes a = s.Ask(Filter(th, RT_DOLGOZO, 0xFF, AZON, foEq, "admin"), ++pid);
    EXPECT_EQ(Err(a), 0) << std::hex << W(a, 0);
    EXPECT_EQ(Err(s.Ask(Projection(th, DF_DOLG, JELSZO), ++pid)), FIELD_ERR);
    EXPECT_NE(Err(s.Ask(Projection(th, DF_DOLG, 79), ++pid)), FIELD_ERR);
  }
}
