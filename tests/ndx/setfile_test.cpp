// Set files: creation bytes, records and the free chain, the refusals of open, path limits.
#include <fcntl.h>

#include "ndxtest.h"

namespace {
using namespace ndxt;

// The helpers work on sets by number. NewPage and FreePage go straight to the page calls on a
// set's super handle, so the tests can grow and shrink the file without any index in it.
class SetFileTest : public NdxFixture {
 protected:
  // Creates a set without posting file and answers its number.
  int Create(const std::string& name) {
    int set = initindexfile(P(name).c_str(), NDX_KIND_TEXT, 0, 0);
    EXPECT_GE(set, 0) << MI_VAN;
    return set;
  }
  int Open(const std::string& name) { return initindexfile(P(name).c_str(), nullptr, 1, 0); }
  // Answers the address of the handle inside the set table's entry, not a copy, so page calls made
  // through it act on the set's own state.
  INDEXFILE* Super(int set) {
    IDATASET* s = nullptr;
    EXPECT_EQ(0, prepare_set_ptr(set, -1, &s));
    return &s->ndx;
  }
  DATAFILE* File(int set) { return prepare_datf2_ptr(set, -1); }
  // The final 1 asks readpage for a new record, whose number comes back in n. With 0, as in
  // FreePage, n names the existing record to read.
  uint32_t NewPage(int set) {
    uint32_t n = 0;
    ACT_PAGE ap;
    EXPECT_EQ(0, readpage(Super(set), &n, &ap, nullptr, nullptr, 1));
    updatepage_assert(ap.st_no, Super(set), ap.page);
    return n;
  }
  void FreePage(int set, uint32_t n) {
    ACT_PAGE ap;
    ASSERT_EQ(0, readpage(Super(set), &n, &ap, nullptr, nullptr, 0));
    ASSERT_EQ(0, returnpage(Super(set), &ap));
  }
};

TEST_F(SetFileTest, ToolCreateWritesTheExactHeaderOfBothFiles) {
  int rc;
  Sh(Tool() + " create '" + P("a.ndx") + "'", &rc);
  ASSERT_EQ(0, rc);
  for (const char* name : {"a.pos", "a.ndx"}) {
    auto d = ReadAll(P(name));
    ASSERT_EQ(1024u, d.size()) << name;
    EXPECT_EQ(0, memcmp(d.data(), "Varkona indexfile\0", 18));
    // The 17 characters and their zero fill bytes 0 to 17, and the rest of the text field up to
    // 124 must be zeros, not leftover memory.
    for (int i = 18; i < 125; ++i) ASSERT_EQ(0, d[i]) << i;
    EXPECT_EQ(0, d[125]);
    EXPECT_EQ(0x1A, d[126]);
    EXPECT_EQ(0, d[127]);
    // The numbers are stored low byte first: 0xFFFFFF at 163 is the empty free chain, four zero
    // bytes at 171 are the record count, and 00 08 at 175 is the record length 0x0800 = 2048.
    const uint8_t fix[17] = {0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0xff, 0xff, 0};
    EXPECT_EQ(0, memcmp(d.data() + 163, fix, 17));
    // The posting file gets the lower super id, 1024, and the index file 1025, which is stored as
    // 01 04.
    int id = std::string(name) == "a.pos" ? 1024 : 1025;
    const uint8_t sup[21] = {uint8_t(id), uint8_t(id >> 8), 1, 0x02, 0x03, 0x28, 0x0a, 0, 0, 0, 0,
                             0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(d.data() + 263, sup, 21)) << name;
    EXPECT_EQ(0, d[287]);
    for (int i = 128; i < 163; ++i) ASSERT_EQ(0, d[i]);
    for (int i = 288; i < 1024; ++i) ASSERT_EQ(0, d[i]);
  }
  Sh(Checker() + " --new '" + P("a.ndx") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc);
}

TEST_F(SetFileTest, HitSetFileHasItsKindTextAndNoPostingFile) {
  int rc;
  Sh(Tool() + " create '" + P("t.qth") + "'", &rc);
  ASSERT_EQ(0, rc);
  EXPECT_NE(0, access(P("t.pos").c_str(), F_OK));
  auto d = ReadAll(P("t.qth"));
  ASSERT_EQ(1024u, d.size());
  const std::string iso = "Varkona tal\xe1lati halmaz";  // á is 0xE1 in ISO-8859-2
  EXPECT_EQ(0, memcmp(d.data(), iso.data(), iso.size()));
  EXPECT_EQ(0, d[iso.size()]);
  Sh(Checker() + " --new '" + P("t.qth") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc);
}

TEST_F(SetFileTest, KindTextOf200CharactersIsStoredAs124AndAZero) {
  int rc;
  std::string kind(200, 'k');
  Sh(Tool() + " create '" + P("k.ndx") + "' --kind " + kind, &rc);
  ASSERT_EQ(0, rc);
  // The text stops at byte 123 with its zero at 124, so a long kind cannot run into the fixed
  // bytes 125 to 127 that open checks.
  auto d = ReadAll(P("k.ndx"));
  for (int i = 0; i < 124; ++i) ASSERT_EQ('k', d[i]);
  EXPECT_EQ(0, d[124]);
  EXPECT_EQ(0x1A, d[126]);
}

TEST_F(SetFileTest, FreedRecordsChainAndAreTakenBackLastFreedFirst) {
  int set = Create("r.ndx");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(uint32_t(i + 1), NewPage(set));
  // Each freed record becomes the head and links to the former one: after 5 and then 9 the chain
  // is 9, 5, 0xFFFFFF, with a count of 2.
  FreePage(set, 5);
  FreePage(set, 9);
  DATAFILE* df = File(set);
  EXPECT_EQ(9u, df->file_head.free);
  EXPECT_EQ(2u, df->file_head.numberfree);
  // The file is read directly below, so the changed pages and the header must be written out
  // first.
  ASSERT_EQ(0, flushindexsets(-1));
  auto d = ReadAll(P("r.ndx"));
  ASSERT_EQ(1024u + 10 * 2048, d.size());
  uint8_t* r9 = d.data() + ndx_rec_pos(9);
  uint8_t* r5 = d.data() + ndx_rec_pos(5);
  EXPECT_EQ(0xFE, r9[0]);
  // A freed record holds the tag 0xFE, then the next free number in four bytes, low byte first;
  // the rest is zeros.
  EXPECT_EQ(5u, uint32_t(r9[1] | r9[2] << 8 | r9[3] << 16 | r9[4] << 24));
  EXPECT_EQ(0xFE, r5[0]);
  EXPECT_EQ(0xFFFFFFu, uint32_t(r5[1] | r5[2] << 8 | r5[3] << 16 | r5[4] << 24));
  for (int i = 5; i < 2048; ++i) ASSERT_EQ(0, r9[i]);
  // The chain is used up before the file grows: 9, then 5, and only then the new record 11 after
  // the ten existing ones.
  EXPECT_EQ(9u, NewPage(set));
  EXPECT_EQ(5u, NewPage(set));
  EXPECT_EQ(11u, NewPage(set));
  EXPECT_EQ(0xFFFFFFu, df->file_head.free);
  EXPECT_EQ(0u, df->file_head.numberfree);
}

TEST_F(SetFileTest, ChainHeadWithAnotherTagEmptiesTheChainAndAppends) {
  int set = Create("b.ndx");
  for (int i = 0; i < 6; ++i) NewPage(set);
  FreePage(set, 3);
  // The close writes the chain out and drops the open set, so the reopened one takes the patched
  // tag from the file.
  ASSERT_EQ(0, closeindexsets(-1));
  uint8_t tag = 0xFF;
  Patch(P("b.ndx"), long(ndx_rec_pos(3)), &tag, 1);
  set = Open("b.ndx");
  ASSERT_GE(set, 0);
  // Record 3 heads the chain but no longer carries 0xFE, so it is not handed out. The chain is
  // dropped without an error and the page goes after the six records, as number 7.
  EXPECT_EQ(7u, NewPage(set));
  DATAFILE* df = File(set);
  EXPECT_EQ(0xFFFFFFu, df->file_head.free);
  EXPECT_EQ(0u, df->file_head.numberfree);
  EXPECT_EQ(7u, df->file_head.numrec);
}

// A sparse file whose numrec is near the file layer's highest position.
TEST_F(SetFileTest, RecordOffsetsAre64BitAndTheLastRecordIsRefused) {
  int set = Create("big.ndx");
  ASSERT_EQ(0, closeindexsets(-1));
  // This comes to 2097151. That record ends at 1024 + 2097151 * 2048 = 4294966272, while one more
  // would end at 4294968320, past the limit.
  const uint32_t kLast = (0xFFFFFFFEu - 1024) / 2048;  // the highest record that fits
  uint32_t numrec = kLast - 1;
  Patch(P("big.ndx"), 171, &numrec, 4);
  // The file is stretched to the size that the patched count implies, without writing the
  // gigabytes between.
  ASSERT_EQ(0, truncate(P("big.ndx").c_str(), off_t(1024) + off_t(numrec) * 2048));
  set = Open("big.ndx");
  ASSERT_GE(set, 0);
  EXPECT_EQ(kLast, NewPage(set));
  ASSERT_EQ(0, closeindexsets(-1));
  struct stat st;
  ASSERT_EQ(0, stat(P("big.ndx").c_str(), &st));
  EXPECT_EQ(off_t(1024) + off_t(kLast) * 2048, st.st_size);
  FILE* f = fopen(P("big.ndx").c_str(), "rb");
  ASSERT_TRUE(f);
  // Record n begins at 1024 + (n - 1) * 2048, here far above 2^31, so the seek needs off_t.
  ASSERT_EQ(0, fseeko(f, off_t(1024) + off_t(kLast - 1) * 2048, SEEK_SET));
  EXPECT_EQ(0xFF, fgetc(f));
  fclose(f);
  // Full: the next page is refused before the header or the file change.
  auto head = [&] {
    // Only the header is read, because loading the whole file would take about 4 GB of memory.
    std::vector<uint8_t> h(1024);
    FILE* g = fopen(P("big.ndx").c_str(), "rb");
    EXPECT_EQ(1024u, fread(h.data(), 1, 1024, g));
    fclose(g);
    return h;
  };
  auto before = head();
  set = Open("big.ndx");
  ASSERT_GE(set, 0);
  uint32_t n = 0;
  ACT_PAGE ap;
  EXPECT_EQ(DF_WR_ERR, readpage(Super(set), &n, &ap, nullptr, nullptr, 1));
  EXPECT_EQ(kLast, File(set)->file_head.numrec);
  // Without UPDATE the refusal has left no header change waiting for the close to write.
  EXPECT_FALSE(File(set)->state & UPDATE);
  ASSERT_EQ(0, closeindexsets(-1));
  ASSERT_EQ(0, stat(P("big.ndx").c_str(), &st));
  EXPECT_EQ(off_t(1024) + off_t(kLast) * 2048, st.st_size);
  EXPECT_EQ(before, head());
  unlink(P("big.ndx").c_str());
}

TEST_F(SetFileTest, OpenRefusesFilesThatAreNotSetFilesAndWritesNothing) {
  int rc;
  Sh(Tool() + " create '" + P("base.qth") + "'", &rc);
  ASSERT_EQ(0, rc);
  auto good = ReadAll(P("base.qth"));
  // Each case overwrites a few bytes of a good file, or shortens it, so one defect alone causes
  // the refusal. The super ids 1023 and 1152 lie just below 1024 and 128 above it.
  struct Case {
    const char* what;
    long pos;
    std::vector<uint8_t> bytes;
    int cut;  // file size, or -1
    int want;
  } cases[] = {
      {"shorter than 1024", 0, {}, 1000, DF_NOTEX_ERR},
      {"byte 126 not 1A", 126, {0x1B}, -1, DF_NOTEX_ERR},
      {"byte 125 not 0", 125, {0x01}, -1, DF_NOTEX_ERR},
      {"recl 1024", 175, {0x00, 0x04}, -1, DF_NOTEX_ERR},
      {"dbid 0", 177, {0x00, 0x00}, -1, DF_NOTEX_ERR},
      {"super id 1023", 263, {0xFF, 0x03}, -1, NDX_NUM_ERR},
      {"super id 1152", 263, {0x80, 0x04}, -1, NDX_NUM_ERR},
  };
  for (auto& c : cases) {
    std::string p = P("bad.qth");
    std::vector<uint8_t> d = good;
    if (c.cut >= 0) d.resize(size_t(c.cut));
    for (size_t i = 0; i < c.bytes.size(); ++i) d[size_t(c.pos) + i] = c.bytes[i];
    WriteAll(p, d);
    NDX_FHD super{};
    int no = 0;
    EXPECT_EQ(c.want, openfile(p.c_str(), &super, &no)) << c.what;
    // The number started as 0, a valid entry, so -1 shows that openfile sets it on failure too.
    EXPECT_EQ(-1, no) << c.what;
    EXPECT_EQ(d, ReadAll(p)) << c.what;
    EXPECT_EQ(0, DBF_NUM) << c.what;
  }
}

TEST_F(SetFileTest, PathsOfMoreThan249BytesAreRefusedNotCut) {
  std::string base = P("");
  // The 4 taken off is the length of the extension, so the whole path, directory included, comes
  // to exactly 249 bytes.
  std::string p249 = base + std::string(249 - base.size() - 4, 'p') + ".qth";
  ASSERT_EQ(249u, p249.size());
  EXPECT_GE(initindexfile(p249.c_str(), QTH_KIND_TEXT, 0, 0), 0);
  ASSERT_EQ(0, closeindexsets(-1));
  std::string p250 = base + std::string(250 - base.size() - 4, 'q') + ".qth";
  EXPECT_EQ(-1, initindexfile(p250.c_str(), QTH_KIND_TEXT, 0, 0));
  EXPECT_EQ(DF_OPEN_ERR, MI_VAN);
  EXPECT_NE(0, access(p250.c_str(), F_OK));
}

TEST_F(SetFileTest, AFileOpenedAgainIsFoundPastAFreeEntry) {
  int a = Create("a.qth");
  int b = Create("b.qth");
  (void)a;
  ASSERT_EQ(0, closefile(0, nullptr));  // entry 0 becomes free, b stays behind it
  NDX_FHD super{};
  int no = -1;
  // The search must go on past the free entry 0. Stopping there would open b.qth a second time
  // under another number; the count stays 2 because the free entry is still included.
  ASSERT_EQ(0, openfile(P("b.qth").c_str(), &super, &no));
  EXPECT_EQ(b, no);
  EXPECT_EQ(2, DBF_NUM);
  // The set table finds it too.
  EXPECT_EQ(b, Open("b.qth"));
}

TEST_F(SetFileTest, MakePostNameReplacesTheLastExtension) {
  std::string out;
  EXPECT_TRUE(make_post_name("/d.x/kat.ndx", &out, 1));
  EXPECT_EQ("/d.x/kat.pos", out);
  // The only dot is in the directory name, so there is no extension to replace. The failure also
  // clears the name left in out by the call before.
  EXPECT_FALSE(make_post_name("/d.x/kat", &out, 1));
  EXPECT_EQ("", out);
  EXPECT_FALSE(make_post_name("kat.ndx", &out, 0));
}

TEST_F(SetFileTest, SuperIdsOfANewProcessFollowTheSetNumbers) {
  // With a posting file two sets are made: the posting set is number 0 with id 1024, and the index
  // set is 1 with id 1025, the number answered.
  EXPECT_EQ(1, initindexfile(P("s.ndx").c_str(), NDX_KIND_TEXT, 0, 1));
  IDATASET* s;
  ASSERT_EQ(0, prepare_set_ptr(-1, 1025, &s));
  EXPECT_EQ(1, s->pos_file == 0 ? 1 : 0);
  ASSERT_EQ(0, prepare_set_ptr(-1, 1024, &s));
  EXPECT_EQ(0, s->dat_file);
}
}  // namespace
