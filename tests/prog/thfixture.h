// The fixture of the search-engine tests: the sample description, data sets and a hit-set file in
// a scratch directory, records stored by the tests, the server hooks of prog/ recorded.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../fab_var/vftest.h"
#include "dispstr.h"
#include "fab_dbrec.h"
#include "hitset.h"
#include "labchk.h"
#include "ndx.h"
#include "packet.h"
#include "pktreg.h"
#include "proghooks.h"
#include "qvpath.h"
#include "sample_desc.h"
#include "sample_ownset.h"
#include "scratch.h"
#include "thfilter.h"

namespace thfx {

// What the hooks saw: packets put back and packets sent (copies of their bytes), errors.
struct Sent {
  // client and packetid are taken from the packet's header, not from its body, so a test can tell
  // which node and request an answer belongs to.
  uint16_t client = 0, packetid = 0;
  std::vector<uint8_t> body;
  int error = 0;  // the error answer's code, 0 for a packet
  // The first two body bytes, low byte first: 0x20 0x01 gives 0x0120. A body shorter than two
  // bytes gives 0 instead of reading past its end.
  uint16_t Code() const { return body.size() >= 2 ? uint16_t(body[0] | body[1] << 8) : 0; }
};

struct Recorder {
  std::vector<Sent> putback, sent;
  bool keepPutback = false;  // keep put-back packets alive in `parked` instead of freeing them
  std::deque<PPacket> parked;
  uint32_t clock = 0;
  int flag = 0;
  uint16_t node = 1;
  std::vector<std::string> lines;
};
// The hooks are lambdas without captures, so they reach the current test's recorder through this
// pointer.
extern Recorder* g_rec;

// Takes the header's length in bytes from the packet start, so the result stays valid after the
// packet is freed. The hooks below rely on this: they copy first, then free or park.
inline Sent Copy(PPacket p, int err = 0) {
  Sent s;
  PNHEADER h = GetPacketMem(p);
  s.client = h->client;
  s.packetid = h->packetid;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  s.body.assign(b, b + h->length);
  s.error = err;
  return s;
}

// Keeps only the pointer: r must outlive every hook call. The put-back and send hooks take over
// the packet they get, so each must free or park it or the tests' packet counts would not balance.
inline void InstallRecorder(Recorder* r) {
  g_rec = r;
  PrgPutBackHook = [](PPacket p) {
    g_rec->putback.push_back(Copy(p));
    if (g_rec->keepPutback)
      g_rec->parked.push_back(p);
    else
      _FreePacket(p);
  };
  PrgSendPacketHook = [](PPacket p, PPacket) {
    g_rec->sent.push_back(Copy(p));
    _FreePacket(p);
    return 1;
  };
  // The body recorded here is that of the packet passed in with the error, so tests must look at
  // error before they read Code().
  PrgSendErrorHook = [](PPacket p, int e) {
    g_rec->sent.push_back(Copy(p, e));
    _FreePacket(p);
    return 1;
  };
  PrgActNodeHook = []() { return g_rec->node; };
  PrgPacketFlagHook = []() { return g_rec->flag; };
  // Time stands still unless a test moves clock: with start 500 and clock 100500 the hook answers
  // 100000.
  PrgClockHook = [](uint32_t start) { return g_rec->clock - start; };
  PrgTestModeHook = []() { return 1; };
  PrgTestLineHook = [](const char* t) { g_rec->lines.push_back(t); };
}

inline std::string O(const std::string& s) { return OwnText(s); }

class ThDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vft::ResetAll();
    LabResetState();
    PacketMemReset();
    RegHandleReset();
    PrgHooksReset();
    FilterResetForTests();
    ProjResetForTests();
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = desc_.get();
    dir_ = MakeScratchDir("tmp_prog", VK_BINARY_DIR);
    old_dbpath_ = DbPath;
    DbPath = const_cast<char*>(dir_.c_str());
    ASSERT_EQ(0, DbDatCreate());
    ndx_reset_for_tests();
    // NdxDbDir points into this member buffer, so the path must stay there until TearDown clears
    // the pointer.
    snprintf(ndxdir_, sizeof ndxdir_, "%s", dir_.c_str());
    NdxDbDir = ndxdir_;
    ASSERT_EQ(0, ThSetOpen());
    RENDEZ_TBL = DbaseInfo->SortTbl;
    KERES_TBL = DbaseInfo->SortTbl;
    PRECKERES_TBL = DbaseInfo->FindTbl;
    HitSetInstall();
    InstallRecorder(&rec_);
    // Taken last, so packets allocated by the set-up itself don't count. Tests that store records
    // take their own later baseline, since those records hold packet memory until TearDown.
    start_packets_ = PacketsAllocated();
  }
  void TearDown() override {
    for (PPacket p : rec_.parked) _FreePacket(p);
    rec_.parked.clear();
    for (TMemRec& m : recs_) FreeMemRec(&m);
    recs_.clear();
    // The hit-set file is closed while its directory still exists; RemoveTree comes later.
    closeindexsets(TH_FILE_ID);
    ndx_reset_for_tests();
    NdxDbDir = nullptr;
    it_close_log_dat();
    FcResetForTests();
    vft::ResetAll();
    DbPath = old_dbpath_;
    RemoveTree(dir_);
    DbaseInfo = saved_;
    NewTh = nullptr;
    PrgHooksReset();
    FilterResetForTests();
    ProjResetForTests();
    RegHandleReset();
    PacketMemReset();
  }
  // The pointer stays valid while further records are made, because a deque's emplace_back doesn't
  // move its elements. TearDown frees the record.
  PMemRec New(int df) {
    recs_.emplace_back();
    EXPECT_TRUE(NewMemRec(&recs_.back(), TDB_df(df)));
    return &recs_.back();
  }
  // Writes the record with a reference of record number 0, passed by address, then stamps what the
  // write left there into the record in memory. Index keys are not added here.
  TDref Store(PMemRec mr) {
    uint8_t df = _memrec_file(mr), no = 0xFF;
    EXPECT_EQ(0, it_get_file_no(df, &no));
    TDref id = vft::Ref(0, df, 0);
    EXPECT_EQ(0, it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), nullptr,
                                  nullptr));
    mr->DbRec->Dref = id;
    return id;
  }
  // A book record with the title (own set); its reference.
  TDref Book(const std::string& ownTitle) {
    PMemRec b = New(minta::DF_DOK);
    ModCstr(b, 48, ownTitle.c_str());
    return Store(b);
  }

  Recorder rec_;
  long start_packets_ = 0;
  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::string dir_;
  char* old_dbpath_ = nullptr;
  char ndxdir_[4096] = {};
  std::deque<TMemRec> recs_;
};

// Builds a reference only; no record is stored, so sets can hold references to records that don't
// exist.
inline TDref R(uint32_t rec, uint8_t df = minta::DF_DOK, uint16_t uniq = 1) {
  return vft::Ref(rec, df, uniq);
}

// The entries of a set in set order through GetThFirst / GetThNext: (key text or 6 bytes, ref).
inline std::vector<std::pair<std::string, TDref>> Walk(int th) {
  std::vector<std::pair<std::string, TDref>> v;
  TDref d;
  char key[TH_KEY_BUF];
  const char* k = GetThFirst(th, &d, key);
  INDEXFILE idx;
  // A text-keyed set yields its key up to the zero byte; otherwise exactly 6 bytes are taken,
  // since a binary key may contain zeros.
  bool text = prepare_ndx_ptr(th, &idx) == 0 && idx.ch.ktype == CSTR_FLD;
  while (k) {
    v.emplace_back(text ? std::string(key) : std::string(key, 6), d);
    TDref nd;
    char nk[TH_KEY_BUF];
    k = GetThNext(th, &d, key, &nd, nk);
    d = nd;
    memcpy(key, nk, sizeof key);
  }
  return v;
}

}  // namespace thfx
