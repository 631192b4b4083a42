// The data service in the real dorvik over loopback: a client of the frame protocol, request
// bodies built from their byte layouts, and a fixture with a sample database (the sample
// catalogue and the accounts anna and bela) that compares the files and runs the independent
// checkers over them.
#pragma once
#include "../server/run_fixture.h"

#include <atomic>
#include <cstdlib>
#include <set>
#include <map>
#include <mutex>

#include "dref.h"
#include "journal.h"
#include "labraw.h"
#include "lockmgr.h"
#include "pwhash.h"
#include "sample_desc.h"
#include "srvdat.h"
#include "srvuser.h"

namespace {

typedef std::vector<uint8_t> Bytes;

inline uint16_t W(const Bytes& b, size_t at) { return b.size() >= at + 2 ? uint16_t(b[at] | b[at + 1] << 8) : 0; }

inline TDref RefAt(const Bytes& b, size_t at) {
  TDref d = {};
  if (b.size() >= at + 6) memcpy(&d, b.data() + at, 6);
  return d;
}

// The next answer frame's body on a connection (empty when none came within the socket timeout).
inline Bytes Next(Conn& c) {
  for (;;) {
    uint16_t h[4];
    if (!c.Header(h)) return {};
    if (h[0] != 0x8D) continue;
    if (!c.Fill(h[3]) || h[3] < 16) return {};
    // The packet's own length (the frame may carry a padded body).
    size_t n = std::min<size_t>(c.buf[14] | c.buf[15] << 8, h[3] - 16);
    Bytes a(c.buf.begin() + 16, c.buf.begin() + 16 + n);
    c.buf.erase(c.buf.begin(), c.buf.begin() + h[3]);
    return a;
  }
}

// Sends a request without waiting; the next answer with its packet id (pid 0: none came).
inline void Post(Conn& c, const Bytes& body, uint16_t pid, uint16_t sender = 0x1234) {
  Bytes b = body;
  if (b.size() < 16) b.resize(16, 0);
  Bytes p(16, 0);
  uint16_t hdr[6] = {0, 0, 0, sender, pid, uint16_t(b.size())};
  memcpy(p.data() + 4, hdr, 12);
  p.insert(p.end(), b.begin(), b.end());
  uint16_t fh[4] = {0x0D, c.node, pid, uint16_t(p.size())};
  send(c.fd, fh, 8, MSG_NOSIGNAL);
  send(c.fd, p.data(), p.size(), MSG_NOSIGNAL);
}
inline std::pair<uint16_t, Bytes> NextWithId(Conn& c) {
  for (;;) {
    uint16_t h[4];
    if (!c.Header(h)) return {0, {}};
    if (h[0] != 0x8D) continue;
    if (!c.Fill(h[3]) || h[3] < 16) return {0, {}};
    uint16_t pid = uint16_t(c.buf[12] | c.buf[13] << 8);
    size_t n = std::min<size_t>(c.buf[14] | c.buf[15] << 8, h[3] - 16);
    Bytes a(c.buf.begin() + 16, c.buf.begin() + 16 + n);
    c.buf.erase(c.buf.begin(), c.buf.begin() + h[3]);
    return {pid, a};
  }
}

// A transaction packet: head (code, count, title) and items {size, packet id, sender, body}.
inline Bytes Tranz(const char* title, const std::vector<std::pair<uint16_t, Bytes>>& items) {
  Bytes b(34, 0);
  b[0] = 0x0C, b[1] = 0x02;
  b[2] = uint8_t(items.size());
  memcpy(&b[3], title, std::min<size_t>(strlen(title), 30));
  for (auto& it : items) {
    uint16_t h[3] = {uint16_t(it.second.size()), it.first, 0x1234};  // the item's sender: the connection's
    const uint8_t* hp = reinterpret_cast<const uint8_t*>(h);
    b.insert(b.end(), hp, hp + 6);
    b.insert(b.end(), it.second.begin(), it.second.end());
  }
  return b;
}

// A record packet of data file df with the given text fields (own-set already); ref null for a
// new record.
inline Bytes Rec(uint16_t code, uint8_t df, const std::vector<std::pair<unsigned, std::string>>& f,
          const TDref* ref = nullptr, uint16_t lockReq = 0, uint32_t version = 0,
          const std::vector<std::pair<unsigned, TDref>>& refs = {}) {
  TMemRec m;
  EXPECT_TRUE(NewMemRec(&m, df));
  for (auto& x : f) ModCstr(&m, x.first, x.second.c_str());
  std::map<unsigned, unsigned> rep;
  for (auto& x : refs) {
    if (FLD_TYPE(&m, x.first) == REP_DREF_FLD)
      ModDrefR(&m, x.first, rep[x.first]++, &x.second);
    else
      ModDref(&m, x.first, &x.second);
  }
  TDbRec hd = *m.DbRec;
  hd.Code = code;
  if (ref) {
    hd.Dref = *ref;
  } else {
    MakeNullDref(&hd.Dref);
    hd.Dref.RecId.Dfile = df;
    hd.Dref.UniqNum = uint16_t(version >> 16);  // the symbol of a write inside a transaction packet
    version &= 0xFFFF;
  }
  hd.LockReq = lockReq;
  hd.Empty = version;
  Bytes b(reinterpret_cast<uint8_t*>(&hd), reinterpret_cast<uint8_t*>(&hd) + 30);
  b.insert(b.end(), REC_ADDR(m.DbRec), REC_ADDR(m.DbRec) + m.DbRec->CurrSize);
  FreeMemRec(&m);
  return b;
}

inline Bytes Read(const TDref& d, uint16_t lock = NO_LOCK_REQ) {
  Bytes b(20, 0);
  b[0] = 0x02, b[1] = 0x02;
  memcpy(&b[4], &d, 6);
  memcpy(&b[10], &lock, 2);
  return b;
}

inline Bytes Del(const TDref& d) {
  Bytes b(10, 0);
  b[0] = 0x04, b[1] = 0x02;
  memcpy(&b[2], &d, 6);
  return b;
}

inline Bytes LockList(const std::vector<std::pair<TDref, uint16_t>>& e) {
  Bytes b = {0x0A, 0x02, uint8_t(e.size()), 0};
  for (auto& x : e) {
    const uint8_t* d = reinterpret_cast<const uint8_t*>(&x.first);
    b.insert(b.end(), d, d + 6);
    b.push_back(uint8_t(x.second));
    b.push_back(uint8_t(x.second >> 8));
  }
  return b;
}

inline Bytes BodyOf(const Bytes& w) { return Bytes(w.begin() + 30, w.end()); }
inline Bytes ReadBody(const Bytes& a) {
  size_t n = W(a, 4);
  return a.size() >= 30 + n ? Bytes(a.begin() + 30, a.begin() + 30 + n) : Bytes();
}

const uint8_t KK = minta::DF_KERKERD, DOLG = minta::DF_DOLG, DOK = minta::DF_DOK, PLD = minta::DF_PELDANY;

// ---- Stored records and the journal, read from the files -----------------------------------------

// A stored record's key "recno.dfile.uniq" -> its body ("" for a reserved empty record).
typedef std::map<std::string, std::string> RecMap;

inline std::string RefKey(const TDref& d) {
  return std::to_string(unsigned(d.RecId.RecNo)) + "." + std::to_string(unsigned(d.RecId.Dfile)) + "." +
         std::to_string(unsigned(d.UniqNum));
}

// The records of every data set of the database, from the data-set checker's dump.
inline RecMap StoredRecords(const fs::path& db, const fs::path& scratch, bool open) {
  RecMap m;
  for (auto& e : fs::directory_iterator(db)) {
    if (e.path().extension() != ".dbf") continue;
    fs::path out = scratch / "records.txt";
    Sh(std::string("python3 ") + VK_SOURCE_DIR + "/tests/fab_var/check_dbf.py " + (open ? "--open " : "") +
       "--dump '" + e.path().string() + "' >'" + out.string() + "' 2>/dev/null");
    std::istringstream in(ReadAllText(out));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string recno, df, uniq, hex, body;
      if (!(f >> recno >> df >> uniq >> hex)) continue;
      if (hex != "-")
        for (size_t k = 0; k + 1 < hex.size(); k += 2) body += char(std::stoi(hex.substr(k, 2), nullptr, 16));
      m[recno + "." + df + "." + uniq] = body;
    }
  }
  return m;
}

// One journal item: its type, reference and data (the request body of a record operation).
struct JItem {
  uint16_t type = 0;
  bool isShort = false;
  TDref ref = {};
  std::string data;
};

// The journal file of the database (the highest number when there are several).
inline fs::path JournalFile(const fs::path& db) {
  fs::path best;
  for (auto& e : fs::recursive_directory_iterator(db))
    if (e.path().extension() == ".qnf" && (best.empty() || e.path().filename() > best.filename())) best = e.path();
  return best;
}

// The items of a journal file after its first `skip` periods; *periods: how many periods (OPEN
// records) it holds. A framing fault ends the reading with *bad set.
inline std::vector<JItem> JournalItems(const fs::path& file, int skip, int* periods, std::string* bad) {
  std::string b = ReadAllText(file);
  std::vector<JItem> items;
  int open = 0;
  size_t at = 0;
  while (at + 4 <= b.size()) {
    uint16_t type, size;
    memcpy(&type, &b[at], 2);
    memcpy(&size, &b[at + 2], 2);
    if (type == jrtEND_MARK) break;
    if (at + 8 + size > b.size() || memcmp(&b[at], &b[at + 4 + size], 4) != 0) {
      *bad = "journal record at " + std::to_string(at) + " is not framed";
      break;
    }
    const char* r = &b[at + 4];
    if (type == jrtOPEN) ++open;
    if (type == jrtITEM && open > skip) {
      JItem it;
      memcpy(&it.type, r, 2);
      if (size == JOURN_SHORT_HEAD) {
        it.isShort = true;
      } else if (size >= JOURN_ITEM_HEAD) {
        memcpy(&it.ref, r + 11, 6);
        it.data.assign(r + JOURN_ITEM_HEAD, size - JOURN_ITEM_HEAD);
      } else {
        *bad = "journal item at " + std::to_string(at) + " too short";
        break;
      }
      items.push_back(it);
    }
    at += 8 + size;
  }
  *periods = open;
  return items;
}

// Replays journal items onto *recs by the journal's reading rule: the items of a bracket are
// contiguous; a transaction's record items lie between its start and its end; a single record
// operation is one bracket; the void mark drops exactly the bracket before it; the brackets left
// are applied in order. "" or what did not fit the rule.
inline std::string Replay(const std::vector<JItem>& items, RecMap* recs) {
  std::vector<std::vector<const JItem*>> brackets;
  bool inTr = false;
  for (const JItem& it : items) {
    if (it.isShort) {
      if (it.type != jitUNSUCC_NOSAVE) continue;
      if (inTr) return "a void mark inside a transaction";
      if (brackets.empty()) return "a void mark with no bracket before it";
      brackets.pop_back();
      continue;
    }
    switch (it.type) {
      case jitTRANZ_START:
        if (inTr) return "a transaction started inside another";
        if (it.data.empty() || it.data.back() != '\0' || it.data.size() > 31) return "a transaction title of bad form";
        brackets.emplace_back();
        inTr = true;
        break;
      case jitTRANZ_END:
        if (!inTr) return "a transaction end without its start";
        inTr = false;
        break;
      case jitNEW_REC:
      case jitCHANGE_REC:
      case jitDEL_REC:
        if (inTr)
          brackets.back().push_back(&it);
        else
          brackets.push_back({&it});
        break;
      case jitNDX_TRANZ:
        if (!inTr) brackets.emplace_back();
        break;
      default:
        break;
    }
  }
  if (inTr) return "a transaction without its end";
  for (auto& br : brackets)
    for (const JItem* it : br) {
      std::string k = RefKey(it->ref);
      if (it->type == jitDEL_REC) {
        if (!recs->erase(k)) return "delete of a record not stored: " + k;
        continue;
      }
      if (it->data.size() < 30) return "record item without its record: " + k;
      size_t n = uint8_t(it->data[4]) | uint8_t(it->data[5]) << 8;
      if (30 + n > it->data.size()) return "record item shorter than its record: " + k;
      if (it->type == jitCHANGE_REC && !recs->count(k)) return "change of a record not stored: " + k;
      (*recs)[k] = it->data.substr(30, n);
    }
  return "";
}

// The values of one field of a stored body (each repetition's bytes).
inline std::vector<std::string> FieldValues(const std::string& body, uint8_t df, unsigned f) {
  std::vector<std::string> v;
  TDB_rt rt = TDB_rt(_Dbase_DfRt(df));
  const TRawDbRec* raw = reinterpret_cast<const TRawDbRec*>(body.data());
  const void* first = nullptr;
  for (unsigned n = 0; n < 4096; ++n) {
    unsigned size = 0;
    const void* a = RawGetAddrSizeR(raw, unsigned(body.size()), rt, f, n, &size);
    if (!a || (n > 0 && a == first)) break;
    if (n == 0) first = a;
    v.emplace_back(static_cast<const char*>(a), size);
  }
  return v;
}

// Compares the records the journal gives with the stored ones. The back-reference fields of
// documents and volumes (90 the copies, 87 and 89 the volume links) are kept by the storage
// engine, not journalled: field 90 must list exactly the copies that name the record.
inline std::string CompareRecords(const RecMap& want, const RecMap& got) {
  const uint8_t KOTET = minta::DF_KOTET;
  std::map<std::string, std::multiset<std::string>> copies;  // document -> its copies' refs
  for (auto& r : want) {
    unsigned recno, df, uniq;
    if (sscanf(r.first.c_str(), "%u.%u.%u", &recno, &df, &uniq) != 3 || df != PLD || r.second.empty()) continue;
    for (const std::string& v : FieldValues(r.second, PLD, 53)) {
      if (v.size() < 6) continue;
      TDref d, c = {};
      memcpy(&d, v.data(), 6);
      c.RecId.RecNo = recno, c.RecId.Dfile = uint8_t(df), c.UniqNum = uint16_t(uniq);
      copies[RefKey(d)].insert(std::string(reinterpret_cast<const char*>(&c), 6));
    }
  }
  std::string diff;
  std::set<std::string> keys;
  for (auto& r : want) keys.insert(r.first);
  for (auto& r : got) keys.insert(r.first);
  for (const std::string& k : keys) {
    auto w = want.find(k), g = got.find(k);
    if (w == want.end() || g == got.end()) {
      diff += k + (w == want.end() ? " stored, not in the journal; " : " in the journal, not stored; ");
      continue;
    }
    unsigned recno, df, uniq;
    sscanf(k.c_str(), "%u.%u.%u", &recno, &df, &uniq);
    bool book = df == DOK || df == KOTET;
    if (w->second != g->second || book) {
      if (w->second.empty() || g->second.empty()) {
        diff += k + " body differs; ";
        continue;
      }
      for (unsigned f = 0; f < 256; ++f) {
        if (book && (f == 87 || f == 89 || f == 90)) continue;
        if (FieldValues(w->second, uint8_t(df), f) != FieldValues(g->second, uint8_t(df), f))
          diff += k + " field " + std::to_string(f) + " differs; ";
      }
      if (book) {
        std::vector<std::string> v = FieldValues(g->second, uint8_t(df), 90);
        std::multiset<std::string> listed;
        for (auto& x : v) listed.insert(x.substr(0, 6));
        if (listed != copies[k]) diff += k + " field 90 does not list its copies; ";
      }
    }
  }
  return diff;
}

}  // namespace

class DataServiceTcp : public DorvikRunTest {
 protected:
  std::unique_ptr<TDbaseInfo> desc = MakeSampleDescription();
  uint16_t pid = 100;
  RecMap before_;        // the stored records before the server's first start
  int periods_ = 0;      // the journal's periods by then

  void SetUp() override {
    DorvikRunTest::SetUp();
    DbaseInfo = desc.get();
    ASSERT_EQ(Sh(bin + "/sampledb load " + db.string() + " " + VK_SOURCE_DIR +
                 "/tools/sample/catalogue.txt >/dev/null 2>&1"),
              0);
    ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " bela --password-file " + (dir / "pw").string() +
                 " >/dev/null"),
              0);
    before_ = StoredRecords(db, dir, false);
    std::string bad;
    JournalItems(JournalFile(db), 1 << 30, &periods_, &bad);
    ASSERT_EQ(bad, "");
    ASSERT_FALSE(before_.empty());
  }
  void TearDown() override {
    DbaseInfo = nullptr;
    DorvikRunTest::TearDown();
  }

  bool Login(Conn* c, const std::string& who, const std::string& p) {
    return W(c->Ask(Reg(), ++pid), 0) == 0x810C && W(c->Ask(::Login(who, p), ++pid), 0) == 0x8202;
  }
  bool Open(Conn* c, const std::string& who = "bela") {
    return c->Connect(port) && Login(c, who, who == "admin" ? admin_pw : pw);
  }
  Bytes Ask(Conn& c, const Bytes& b) { return c.Ask(b, ++pid); }

  // The data-set and index files of the database, name -> bytes.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> m;
    for (auto& e : fs::directory_iterator(db)) {
      std::string x = e.path().extension().string();
      if (x == ".dbf" || x == ".ndx" || x == ".pos") m[e.path().filename().string()] = ReadAllText(e.path());
    }
    return m;
  }
  // Runs the independent checkers of the data-set and index files (the hit-set file too); their
  // complaints.
  std::string Checkers(bool open) {
    std::string bad;
    for (auto& e : fs::directory_iterator(db)) {
      std::string x = e.path().extension().string(), cmd;
      if (x == ".dbf")
        cmd = std::string("python3 ") + VK_SOURCE_DIR + "/tests/fab_var/check_dbf.py " + (open ? "--open " : "");
      else if (x == ".ndx" || x == ".pos" || x == ".qth")
        cmd = std::string("python3 ") + VK_SOURCE_DIR + "/tools/check/ndxcheck.py ";
      else
        continue;
      fs::path said = dir / "checker.txt";
      if (Sh(cmd + "'" + e.path().string() + "' >'" + said.string() + "' 2>&1") != 0)
        bad += e.path().filename().string() + " (" + ReadAllText(said).substr(0, 300) + ") ";
    }
    return bad;
  }

  // "index ref" -> count, from recdb's dump of the index files or its model of them.
  std::map<std::string, int> IndexEntries(const std::string& what) {
    fs::path out = dir / ("recdb_" + what + ".txt");
    EXPECT_EQ(Sh(bin + "/recdb --desc '" + (db / "wqm" / "dbdescx.wqm").string() + "' " + what + " '" +
                 db.string() + "' >'" + out.string() + "' 2>/dev/null"),
              0)
        << what;
    std::map<std::string, int> m;
    std::istringstream in(ReadAllText(out));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string idx, key, ref;
      if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) && f >> idx >> key >> ref) m[idx + " " + ref]++;
    }
    return m;
  }

  // The keys of the logged-in users index (19), from recdb's dump of it (its dump of every index
  // set leaves out this one, which no record's keys reach).
  int LoginKeys() {
    fs::path out = dir / "recdb_19.txt";
    EXPECT_EQ(Sh(bin + "/recdb --desc '" + (db / "wqm" / "dbdescx.wqm").string() + "' dump '" + db.string() +
                 "' 19 >'" + out.string() + "' 2>&1"),
              0)
        << ReadAllText(out);
    int n = 0;
    std::istringstream in(ReadAllText(out));
    for (std::string line; std::getline(in, line);) n += line.rfind("19 ", 0) == 0 ? 1 : 0;
    return n;
  }

  // After a clean stop: the checkers accept the files; the journal, read by its rule and
  // replayed over the records stored before the server started, gives the stored records; the
  // index files hold exactly the keys of the stored records; no password or hash in the log.
  void ExpectCleanStopState(const std::vector<std::string>& secrets = {}) {
    Stop();
    EXPECT_EQ(Checkers(false), "");
    int periods = 0;
    std::string bad;
    std::vector<JItem> items = JournalItems(JournalFile(db), periods_, &periods, &bad);
    EXPECT_EQ(bad, "");
    EXPECT_GT(periods, periods_) << "the server's run left no period in the journal";
    RecMap model = before_;
    EXPECT_EQ(Replay(items, &model), "");
    EXPECT_EQ(CompareRecords(model, StoredRecords(db, dir, false)), "");
    std::map<std::string, int> stored = IndexEntries("dump"), expect = IndexEntries("expect");
    EXPECT_FALSE(stored.empty());
    EXPECT_TRUE(stored == expect) << "the index files differ from the keys of the stored records";
    std::string log = Texts();
    std::vector<std::string> all = {pw, admin_pw, "$y$"};
    all.insert(all.end(), secrets.begin(), secrets.end());
    for (const std::string& x : all) EXPECT_EQ(log.find(x), std::string::npos) << "the log holds " << x;
  }
};
