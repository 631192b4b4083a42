// Module download and print templates through the dispatcher, with module and template
// directories of the test's own.
#include "control_harness.h"

#include "qvpath.h"
#include "scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

// Points the server's three global directory pointers at scratch directories for one test. The
// pointers refer to buffers inside the fixture object, so they must be put back before the object
// dies.
class ModuleDownloadTest : public ControlHarness {
 protected:
  void SetUp() override {
    ControlHarness::SetUp();
    // The old pointers are saved before anything is overwritten; TearDown has no other source for
    // them.
    saved_[0] = WqmFPath;
    saved_[1] = QvmFPath;
    saved_[2] = PrintFPath;
    snprintf(wqm_, sizeof wqm_, "%s", (dir_ / "wqm").c_str());
    snprintf(qvm_, sizeof qvm_, "%s", (dir_ / "qvm").c_str());
    snprintf(ptt_, sizeof ptt_, "%s", (dir_ / "printer").c_str());
    mkdir(wqm_, 0755);
    mkdir(qvm_, 0755);
    mkdir(ptt_, 0755);
    WqmFPath = wqm_;
    QvmFPath = qvm_;
    PrintFPath = ptt_;
  }
  void TearDown() override {
    WqmFPath = saved_[0];
    QvmFPath = saved_[1];
    PrintFPath = saved_[2];
    ControlHarness::TearDown();
  }
  // Replaces the file as a whole. The stream closes on return, so the server sees the complete
  // bytes at once, and binary mode keeps them unchanged.
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
  // The same seed gives the same bytes on every run, so a failure can be repeated. Each byte is
  // the low 8 bits of one generator value.
  static std::string Bytes(size_t n, unsigned seed) {
    std::mt19937 r(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(r());
    return s;
  }
  // The full path of a file as the server names it.
  static std::string PathOf(const char* name, unsigned type, char* dir) {
    char full[QV_PATH_BUF];
    MakePath(full, name, type, dir);
    return full;
  }
  // Builds a 20-byte request: the code in bytes 0 and 1, the name from byte 2, zeros after it. The
  // name is padded or cut to fieldLen; a name of exactly ten characters fills the default field
  // and leaves no terminating zero in it.
  static std::vector<uint8_t> ModReq(uint16_t code, const std::string& name, size_t fieldLen = 10) {
    std::vector<uint8_t> b;
    P16(&b, code);
    std::string f = name;
    f.resize(fieldLen, '\0');
    b.insert(b.end(), f.begin(), f.end());
    b.resize(20, 0);
    return b;
  }
  // The closing Take throws away the answers to the registration, so a test sees just the answers
  // to its own requests.
  void Registered(int node, uint16_t type) {
    SendOwn(ProgOut(uint16_t(node), 1));
    Send(node, Reg(201, type));
    Take();
  }
  // The DOS packed date and time of the file's modification time in UTC, by Python.
  static uint32_t PythonDosDate(const std::string& path) {
    std::string cmd =
        "python3 -c \"import os,sys,datetime;t=datetime.datetime.fromtimestamp(os.stat(sys.argv[1])"
        ".st_mtime,datetime.timezone.utc);print(((t.year-1980)<<25)|(t.month<<21)|(t.day<<16)|"
        "(t.hour<<11)|(t.minute<<5)|(t.second//2))\" " +
        path;
    uint32_t v = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      unsigned long x = 0;
      if (fscanf(p, "%lu", &x) == 1) v = uint32_t(x);
      pclose(p);
    }
    return v;
  }

  TScratchDir dir_{"srvmod"};
  char* saved_[3];
  char wqm_[QV_PATH_BUF], qvm_[QV_PATH_BUF], ptt_[QV_PATH_BUF];
};

// A chunk carries at most 30000 bytes: 60000 gives two full chunks, 60001 a third one with a
// single byte, and an empty file still gives one chunk with no data.
TEST_F(ModuleDownloadTest, ChunksOfCompiledModules) {
  struct Case {
    size_t size;
    uint16_t chunks;
  } cases[] = {{60000, 2}, {60001, 3}, {0, 1}, {30000, 1}};
  Registered(5, 0x1111);
  unsigned seed = 1;
  for (const Case& c : cases) {
    std::string file = Bytes(c.size, seed++);
    std::string path = PathOf("dbdescx", ftWQM, WqmFPath);
    Write(path, file);
    // Taken after the write, because each case rewrites the same file and so changes its
    // modification time.
    uint32_t date = PythonDosDate(path);
    auto first = Send(5, ModReq(0x0101, "DBDESCX"), 77);
    EXPECT_TRUE(first.empty()) << "the request becomes the download's own packet";
    auto a = Pump();
    ASSERT_EQ(a.size(), c.chunks) << c.size;
    std::string joined;
    for (uint16_t i = 0; i < a.size(); ++i) {
      ASSERT_GE(a[i].body.size(), sizeof(apWinModule));
      apWinModule w;
      memcpy(&w, a[i].body.data(), sizeof w);
      EXPECT_EQ(w.Code, saWinModule);
      EXPECT_EQ(a[i].pckid, 77);
      EXPECT_EQ(a[i].client, 5);
      EXPECT_EQ(w.Num, i);
      EXPECT_EQ(w.SumNum, c.chunks);
      EXPECT_EQ(w.Size, a[i].body.size() - sizeof w);
      // Every chunk but the last is full; for 60001 bytes the last has 60001 - 2 * 30000 = 1.
      EXPECT_EQ(w.Size, i + 1 < c.chunks ? 30000u : c.size - i * 30000u);
      EXPECT_EQ(w.SumSize, c.size);
      EXPECT_EQ(w.ModDate, date);
      // The request spelled the name in capitals; the answer carries it in lower case.
      EXPECT_STREQ(w.ModName, "dbdescx");
      joined.append(reinterpret_cast<const char*>(a[i].body.data()) + sizeof w, w.Size);
    }
    // A plain truth check prints just the size on failure, not tens of thousands of random bytes.
    EXPECT_TRUE(joined == file) << c.size;
  }
}

TEST_F(ModuleDownloadTest, BadNamesAreRefusedBeforeAnyFile) {
  // A file waits where each name would lead.
  mkdir((dir_ / "x").c_str(), 0755);
  // This is where "../x" leads from the module directory, so a refusal cannot be mistaken for a
  // missing file.
  Write(dir_ / "x.wqm", "outside");
  Write(PathOf("a", ftWQM, WqmFPath), "a");
  Write(PathOf("big", ftWQM, WqmFPath), "big");
  // A name cut to eight characters instead of refused, such as "abcdefghi", would find this file.
  Write(PathOf("abcdefgh", ftWQM, WqmFPath), "eight");
  Registered(5, 0x1111);
  // Client type 0 is served from the legacy modules, so each name is tried against both kinds of
  // client.
  Registered(6, 0);
  struct Case {
    std::string name;
    size_t field;
  } cases[] = {{"../x", 10},       {"..", 10},         {"a/b", 10},          {"big.wqm", 10},
               {"abcdefghi", 10},  {"abcdefghij", 10}, {"", 10},             {" ", 10},
               {"a\xC1", 10},      {"a b", 10},        {"abcdefgh.", 10}};
  for (uint16_t code : {uint16_t(0x0101), uint16_t(0x010D), uint16_t(0x0115)}) {
    for (const Case& c : cases) {
      for (int node : {5, 6}) {
        auto a = Send(node, ModReq(code, c.name, c.field));
        // Joins what came at once with what the queue yields later. The refusal must be the only
        // answer, so a download that started in spite of it would be counted too.
        a = [&] {
          auto more = Pump();
          a.insert(a.end(), more.begin(), more.end());
          return a;
        }();
        ASSERT_EQ(a.size(), 1u) << c.name;
        EXPECT_EQ(a[0].err(), errBadModuleName) << std::hex << code << " '" << c.name << "'";
      }
    }
  }
  uint32_t d, s;
  // The same name is refused when the function is called directly, and the date is cleared, not
  // left as it was.
  EXPECT_EQ(GetQvmData("../x", &d, &s, 0x1111), 0);
  EXPECT_EQ(d, 0u);
}

TEST_F(ModuleDownloadTest, UpperCaseNameAndMissingModule) {
  Registered(5, 0x2222);
  Write(PathOf("ab_1", ftWQM, WqmFPath), "xyz");
  Send(5, ModReq(0x0101, "AB_1"));
  auto a = Pump();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), saWinModule);
  // A missing file is noticed when the queued download runs, so this error comes out of Pump.
  Send(5, ModReq(0x0101, "nincs"));
  a = Pump();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), QVFILE_NO_FILE);
  // Another client type.
  SendOwn(ProgOut(5, 2));
  Registered(5, 0x3333);
  // Node 5 was registered as 0x2222 before and is now 0x3333. The refusal comes straight from
  // Send, with no download queued, though the module exists.
  a = Send(5, ModReq(0x0101, "ab_1"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), errNewServer);
}

TEST_F(ModuleDownloadTest, TwoDownloadsInterleaveWithOtherWork) {
  Write(PathOf("big", ftWQM, WqmFPath), Bytes(95000, 3));  // 4 chunks
  Registered(5, 0x1111);
  Registered(6, 0x1111);
  Send(5, ModReq(0x0101, "big"), 1);
  Send(6, ModReq(0x0101, "big"), 2);
  // The queues' clock stands still: every turn counts the same for its user's share, so the two
  // users' chunks go round one by one whatever each chunk takes here.
  QueueClockHook = [] { return uint64_t(1); };
  std::vector<uint16_t> order;  // client * 100 + code kind
  // Eight chunks are due, so 20 turns leave room to spare and still bound the loop if a download
  // never ends.
  for (int turn = 0; turn < 20; ++turn) {
    // A srTest between the chunks is answered at once.
    auto t = Send(7, Code(0x010B), 9);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].code(), 0x8202);
    if (!process_packet(0)) break;
    // The last digit is 1 for a module chunk and 0 for any other answer: 501 is a chunk for client
    // 5, while an error for it would give 500.
    for (auto& x : Take()) order.push_back(uint16_t(x.client * 100 + (x.code() == 0x8110)));
  }
  std::vector<uint16_t> want = {501, 601, 501, 601, 501, 601, 501, 601};
  EXPECT_EQ(order, want);
  ResetPacketQueuesForTests();
}

TEST_F(ModuleDownloadTest, CancelOrderStopsADownload) {
  Write(PathOf("big", ftWQM, WqmFPath), Bytes(95000, 4));  // 4 chunks
  Registered(5, 0x1111);
  uint16_t pckid = 1;
  for (uint16_t bits : {uint16_t(PCK_ERR_KILL), uint16_t(PCK_ERR_ABANDON)}) {
    // Each round has its own packet number, so the cancel order can match only the download of
    // that round.
    ++pckid;
    SCOPED_TRACE(bits);
    X_PacketFlag = 0;  // as the loop's taking of a new request leaves it
    EXPECT_TRUE(Send(5, ModReq(0x0101, "big"), pckid).empty());
    // A single turn sends one chunk and leaves three waiting, so the order arrives in the middle
    // of the download.
    ASSERT_EQ(process_packet(0), 1);  // chunk 0
    auto first = Take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].code(), saWinModule);
    Cancel(5, pckid, bits);
    EXPECT_TRUE(Pump().empty()) << bits;
  }
}

TEST_F(ModuleDownloadTest, FreshnessCheck) {
  std::string path = PathOf("frisc", ftWQM, WqmFPath);
  Write(path, "12345");
  Registered(5, 0x1111);
  uint32_t date, size;
  ASSERT_EQ(GetQvmData("frisc", &date, &size, 0x1111), 1);
  EXPECT_EQ(size, 5u);
  // Started at 1 so that the check for 0 proves the call cleared the date for a type it does not
  // serve.
  uint32_t d7 = 1, s7 = 1;
  EXPECT_EQ(GetQvmData("frisc", &d7, &s7, 7), 0);
  EXPECT_EQ(d7, 0u);
  // The client's own date goes into bytes 12 to 15 and its size into bytes 16 to 19, behind the
  // name field of ModReq.
  auto ask = [&](uint32_t d, uint32_t s) {
    std::vector<uint8_t> b = ModReq(0x010D, "frisc");
    memcpy(b.data() + 12, &d, 4);
    memcpy(b.data() + 16, &s, 4);
    auto a = Send(5, b);
    auto more = Pump();
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The packed date may be off by 2 in either direction and the client's copy still counts as
  // fresh, answered with 0x8108. A difference of 3, or of one byte in size, brings the module
  // itself, 0x8110.
  struct Case {
    uint32_t d, s;
    uint16_t code;
  } cases[] = {{date, 5, 0x8108},     {date + 2, 5, 0x8108}, {date - 2, 5, 0x8108},
               {date + 3, 5, 0x8110}, {date, 6, 0x8110}};
  for (const Case& c : cases) {
    auto a = ask(c.d, c.s);
    ASSERT_EQ(a.size(), 1u);
    // The difference is unsigned, so a failure of the date - 2 case prints 4294967294.
    EXPECT_EQ(a[0].code(), c.code) << c.d - date << " " << c.s;
  }
}

// A legacy module: header, table, stored body.
std::string Legacy(const std::string& name, uint16_t items, uint16_t length, uint16_t stored,
                   const char* sig = "Varkona Module V2.00") {
  // The counts go into the header as given and are not checked against each other, so a caller can
  // build a broken module, such as one with stored above length.
  QVM_HEADER h{};
  // The signature is exactly 20 characters and is copied without its terminating zero; a
  // replacement must be at least as long.
  memcpy(&h, sig, 20);
  memset(h.modname, 0, sizeof h.modname);
  // At most nine bytes are copied, so the ten-byte field keeps a closing zero.
  memcpy(h.modname, name.data(), name.size() < 10 ? name.size() : 9);
  h.re_items = items;
  h.length = length;
  h.stored = stored;
  std::string s(reinterpret_cast<const char*>(&h), sizeof h);
  // Each table item is two bytes, its index and 0x10 plus the index: three items give 00 10 01 11
  // 02 12.
  for (uint16_t i = 0; i < items; ++i) s += std::string{char(i), char(0x10 + i)};
  for (uint16_t i = 0; i < stored; ++i) s += char(0x40 + i % 50);
  return s;
}

TEST_F(ModuleDownloadTest, LegacyModuleForClientTypeZero) {
  Registered(6, 0);
  std::string path = PathOf("leg", ftQVM, QvmFPath);
  Write(path, Legacy("LEG", 3, 20, 12));
  uint32_t date = PythonDosDate(path);
  auto a = Send(6, ModReq(0x0101, "leg"), 5);
  ASSERT_EQ(a.size(), 2u);
  // Table answer: code, re_items, table, end record.
  std::vector<uint8_t> t = {0x03, 0x81, 3, 0, 0, 0x10, 1, 0x11, 2, 0x12, 0xFE, 0xFE, 0xFE, 0xFE,
                            12,   0};
  // The date goes out with its lowest byte first.
  for (int i = 0; i < 4; ++i) t.push_back(uint8_t(date >> (8 * i)));
  std::vector<uint8_t> got = a[0].body;
  got.resize(t.size() < 16 ? 16 : got.size());
  EXPECT_EQ(std::vector<uint8_t>(a[0].body.begin(), a[0].body.begin() + t.size()), t);
  // Besides the 6 table bytes there are 14 others: code 2, item count 2, end record 4, stored size
  // 2 and date 4.
  EXPECT_EQ(a[0].body.size(), 2u * 3 + 14);
  // Body answer: code, length, stored bytes, zeros up to length, 17 zero bytes.
  std::vector<uint8_t> b = {0x02, 0x81, 20, 0};
  for (int i = 0; i < 12; ++i) b.push_back(uint8_t(0x40 + i));
  // 41 bytes in all: 4 of head, 12 stored, 8 zeros to reach the length of 20, then the 17.
  b.resize(4 + 20 + 17, 0);
  EXPECT_EQ(a[1].body, b);
  EXPECT_EQ(a[1].pckid, 5);

  struct Case {
    std::string bytes;
    int16_t err;
    uint16_t code;
  } cases[] = {
      {Legacy("leg", 1, 4, 5), errBadModuleBody, 0x8FF0},                            // stored > length
      {Legacy("leg", 1, 4, 4, "Varkona Module V2.01"), errBadModuleBody, 0x8FF0},   // signature
      {Legacy("lex", 1, 4, 4), errBadModuleBody, 0x8FF0},                           // name
      {Legacy("leg", 40000, 4, 0), errBadModuleBody, 0x8FF0},                       // table too big
      {Legacy("leg", 1, 65000, 0), errBadModuleBody, 0x8FF0},                       // body too big
      {Legacy("leg", 2, 10, 10).substr(0, 50), QVFILE_READ_ERR, 0x8FF0},            // short body
      {std::string(20, 'x'), QVFILE_READ_ERR, 0x8101},                              // short header
  };
  for (const Case& c : cases) {
    Write(path, c.bytes);
    a = Send(6, ModReq(0x0101, "leg"));
    // A broken module gets a single answer: the error must not follow a table that has already
    // been sent.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].code(), c.code);
    // The short header is answered with another code, and the err given in its case is not
    // compared.
    if (c.code == 0x8FF0) {
      EXPECT_EQ(a[0].err(), c.err);
    }
  }
  unlink(path.c_str());
  a = Send(6, ModReq(0x0101, "leg"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), apCancel);
}

TEST_F(ModuleDownloadTest, NoMemoryAfterTheLimitAnswers201) {
  Write(PathOf("m", ftWQM, WqmFPath), Bytes(100, 1));
  Registered(5, 0x1111);
  Send(5, ModReq(0x0101, "m"));
  // Set after the request was sent, so the failure hits the making of the answer and not the
  // request's own packet.
  PacketMemFailAfter(0);
  EXPECT_TRUE(Pump(3).empty());  // put back while the limit has not passed
  // One tick past the limit; from here the download is given up instead of being put back.
  Tick() += WINMOD_GIVEUP_TICKS + 1;
  auto a = Pump(3);
  // Memory is restored before the assertions, since a failed ASSERT returns at once and would
  // leave the failure switched on.
  PacketMemFailAfter(-1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), errNoMem);
  // With memory available again, a download still in the queue would now send its chunk; silence
  // shows that it was dropped.
  EXPECT_TRUE(Pump().empty());
}

TEST_F(ModuleDownloadTest, CompressedChunksOpenWithZlib) {
  // 41000 bytes make chunks of 30000 and 11000; the first holds both random bytes and a long run
  // of one letter.
  std::string file = Bytes(1000, 9) + std::string(40000, 'a');
  std::string path = PathOf("zz", ftWQM, WqmFPath);
  Write(path, file);
  Registered(5, 0x1111);
  // The server's mode and the node's own request are both set here, and both are reset before the
  // assertions so that a failure does not carry them into later tests.
  SetNetworkCompression(ncModule);
  SetNodeRequestedCompression(5, 1);
  Send(5, ModReq(0x0101, "zz"));
  auto a = Pump();
  SetNodeRequestedCompression(5, 0);
  SetNetworkCompression(ncDisabled);
  ASSERT_EQ(a.size(), 2u);
  std::string joined;
  for (auto& x : a) {
    EXPECT_NE(x.code(), 0x8110) << "an envelope";
    // Python's zlib opens the blob (gzip wrapper) at offset 18, BlobSize bytes from offset 12.
    std::string tmp = dir_ / "env.bin";
    Write(tmp, std::string(x.body.begin(), x.body.end()));
    // The 31 tells zlib to expect a gzip wrapper with the largest window. The blob size is read
    // from bytes 12 and 13, low byte first.
    std::string cmd =
        "python3 -c \"import sys,zlib;b=open(sys.argv[1],'rb').read();n=b[12]|b[13]<<8;"
        "sys.stdout.buffer.write(zlib.decompress(b[18:18+n],31))\" " +
        tmp;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char b[65536];
      size_t n;
      while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
      pclose(p);
    }
    // Guards the next line: substr throws when it starts beyond the end, as it would on the empty
    // output of a failed Python run.
    ASSERT_GE(out.size(), sizeof(apWinModule));
    joined += out.substr(sizeof(apWinModule));
  }
  EXPECT_TRUE(joined == file);
}

// ---- Print templates ---------------------------------------------------------------------------

using PrintTemplateTest = ModuleDownloadTest;

// Lays out a directory file: header, one 8-byte slot per name, then the listing. With four names
// the listing starts 32 bytes after the header.
std::string Directory(const std::vector<std::string>& names, const std::string& listing) {
  FILES_HEADER h{};
  snprintf(h.title, sizeof h.title, "%s", "nyomtatok");
  h.items = uint16_t(names.size());
  h.start = uint16_t(sizeof h + 8 * names.size());
  h.length = uint16_t(listing.size());
  std::string s(reinterpret_cast<const char*>(&h), sizeof h);
  for (std::string n : names) {
    // Short names are padded with zeros and longer ones cut; a name of eight characters has no
    // terminator.
    n.resize(8, '\0');
    s += n;
  }
  return s + listing;
}
std::string Template(const std::string& text, int length = -1) {
  PTT_HEADER h{};
  // A negative length stands for the size of the text.
  h.length = uint16_t(length < 0 ? text.size() : size_t(length));
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + text;
}

TEST_F(PrintTemplateTest, ListingAndTemplates) {
  Registered(5, 0x1111);
  Open(5, "anna", "Titok-123");
  Take();
  Write(PathOf("##ptts##", ftPTT, PrintFPath),
        Directory({"lev", "cedula", "../kint", "big"}, "lev cedula\n"));
  // The first two bytes of a template are not sent on: "XYsablon-1" is answered as "sablon-1", and
  // the two FF bytes of the next one vanish likewise.
  Write(PathOf("lev", ftPTT, PrintFPath), Template("XYsablon-1"));
  Write(PathOf("cedula", ftPTT, PrintFPath), Template("\xFF\xFFmasik"));
  Write(PathOf("big", ftPTT, PrintFPath), Template(std::string(64999, 'b')));
  // The file "../kint" points at does exist, so its cancel must come from the name.
  Write(dir_ / "kint.ptt", Template("outside"));
  auto a = Send(5, Code(0x0401));
  ASSERT_EQ(a.size(), 1u);
  // The explicit length of 2 keeps just the code, 0x8401 with its low byte first.
  std::string want = std::string("\x01\x84", 2) + "lev cedula\n";
  want.resize(16, '\0');  // a packet holds at least 16 bytes
  EXPECT_EQ(std::string(a[0].body.begin(), a[0].body.end()), want);

  struct Case {
    uint16_t n;
    std::string body;  // empty: apPttCancel
  } cases[] = {{0, std::string("\x02\x84\x00\x00", 4) + "sablon-1"},
               {1, std::string("\x02\x84\x01\x00", 4) + "masik"},
               {2, ""},  // a name with '/'
               {3, ""},  // a template above the packet maximum
               {4, ""},  // N = items
               {999, ""}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b = Code(0x0402);
    // The template number is its place in the directory, low byte first: 999 goes out as E7 03.
    b[2] = uint8_t(c.n);
    b[3] = uint8_t(c.n >> 8);
    a = Send(5, b);
    ASSERT_EQ(a.size(), 1u) << c.n;
    std::string got(a[0].body.begin(), a[0].body.end());
    if (c.body.empty()) {
      EXPECT_EQ(a[0].code(), apPttCancel) << c.n;
    } else {
      std::string want = c.body;
      want.resize(16, '\0');
      EXPECT_EQ(got, want) << c.n;
    }
  }
  // An unknown code is an error of its own while the directory file can be read; without that file
  // the same code is cancelled, as the next test shows.
  a = Send(5, Code(0x0403));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), errInvSerReq);
}

TEST_F(PrintTemplateTest, MissingDirectoryFileCancelsEveryCode) {
  Open(5, "anna", "Titok-123");
  Take();
  // Nothing was written to the template directory. Even the codes outside 0x0401 and 0x0402 get
  // the cancel, so the directory file is looked at before the code is judged.
  for (uint16_t code : {0x0400, 0x0401, 0x0402, 0x0403, 0x0404}) {
    auto a = Send(5, Code(code));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].code(), apPttCancel) << std::hex << code;
  }
}

// Mutated module, directory and template files: one answer per request, nothing else.
TEST_F(PrintTemplateTest, MutatedFiles) {
  Open(5, "anna", "Titok-123");
  Registered(6, 0);
  Take();
  // The environment can ask for a longer run; text that is not a number gives 0 and the loop does
  // nothing.
  int rounds = getenv("VK_MODULE_MUTATIONS") ? atoi(getenv("VK_MODULE_MUTATIONS")) : 300;
  // The fixed seed makes every run go through the same mutations, so a failing round can be
  // reached again.
  std::mt19937 r(17);
  std::string dir = Directory({"lev", "cedula"}, "lista");
  std::string tpl = Template("sablon szoveg");
  std::string leg = Legacy("leg", 3, 20, 12);
  // Works on a copy and makes one to four edits: overwrite a byte, cut the tail, or insert a byte.
  // It stops once the text is empty, since a remainder by size 0 is undefined.
  auto mutate = [&](std::string s) {
    int k = 1 + int(r() % 4);
    for (int i = 0; i < k && !s.empty(); ++i) {
      switch (r() % 3) {
        case 0:
          s[r() % s.size()] = char(r());
          break;
        case 1:
          s.resize(r() % (s.size() + 1));
          break;
        default:
          s.insert(r() % (s.size() + 1), 1, char(r()));
      }
    }
    return s;
  };
  for (int i = 0; i < rounds; ++i) {
    Write(PathOf("##ptts##", ftPTT, PrintFPath), mutate(dir));
    Write(PathOf("lev", ftPTT, PrintFPath), mutate(tpl));
    Write(PathOf("leg", ftQVM, QvmFPath), mutate(leg));
    // Picks the listing or a template at random; template number 2 lies just past the two names of
    // the unmutated directory.
    std::vector<uint8_t> b = Code(uint16_t(0x0401 + r() % 2));
    b[2] = uint8_t(r() % 3);
    EXPECT_EQ(Send(5, b).size(), 1u);
    size_t n = Send(6, ModReq(0x0101, "leg")).size();
    // An accepted legacy module gives two answers, table and body; a refused one gives a single
    // error or cancel.
    EXPECT_TRUE(n == 1 || n == 2);
  }
}

}  // namespace
