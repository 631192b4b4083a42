// The per-thread context: per-thread results, user slots, set-up and tear-down.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvtls.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VK_HAVE_LSAN 1
#endif

namespace {
// Zero-fills the rest of the record. As the tests below expect, Dfile 48 prints as "a" and 50 as
// "c", and a UniqNum of 1 is left out of the text while 3 is appended as ".3".
TDref MakeDref(uint8_t dfile, uint32_t recno, uint16_t uniq) {
  TDref d{};
  d.RecId.RecNo = recno;
  d.RecId.Dfile = dfile;
  d.UniqNum = uniq;
  return d;
}
}  // namespace

TEST(TlsContext, ResultsArePerThreadAndReusedWithinOne) {
  TDref c1234 = MakeDref(50, 1234, 1), a0 = MakeDref(48, 0, 1);
  char* first = DrefToStr(&c1234);
  EXPECT_STREQ(first, "c1234");
  char* second = DrefToStr(&a0);
  EXPECT_EQ(second, first);  // one buffer per thread, the second result in it
  EXPECT_STREQ(first, "a0");

  // The text is copied inside the thread because its buffer belongs to that thread's context;
  // after the join only the pointer's value is compared, never what it points to.
  char* other = nullptr;
  std::string other_text;
  std::thread t([&] {
    TDref d = MakeDref(50, 17, 3);
    other = DrefToStr(&d);
    other_text = other;
  });
  t.join();
  EXPECT_NE(other, first);
  EXPECT_EQ(other_text, "c17.3");
  EXPECT_STREQ(first, "a0");  // untouched by the other thread

  TDref* parsed = StrToDref("c1234");
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->RecId.RecNo, 1234u);
  EXPECT_EQ(parsed->RecId.Dfile, 50u);
  // Parsing also reuses one result per thread, so a caller that needs two parsed values at once
  // must copy the first.
  EXPECT_EQ(StrToDref("c1234"), parsed);
  EXPECT_EQ(StrToDref(""), nullptr);

  TDate d = DateToLong(2024, 3, 5);
  char* date = DateToStr(d);
  EXPECT_STREQ(date, "20240305");
  // Day number 0 prints with day 00, and it overwrites the text that date still points to.
  EXPECT_EQ(DateToStr(0), date);
  EXPECT_STREQ(date, "00010100");
}

TEST(TlsContext, UserSlots) {
  // Valid slots are 0 to 7, so 8 is the first index out of range: no address, and reads give 0.
  EXPECT_EQ(TLS_SLOT(8), nullptr);
  EXPECT_EQ(TLS_GET(8), 0u);
  TLS_SET(8, 99, false);  // nothing
  EXPECT_EQ(TLS_GET(8), 0u);

  for (unsigned i = 0; i < 8; ++i) TLS_SET(i, 100 + i, false);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(TLS_GET(i), 100u + i);
  EXPECT_EQ(*TLS_SLOT(3), 103u);
  // Starts at 1 so that the 0 checked below can only come from the thread's own read.
  uintptr_t seen = 1;
  std::thread t([&] { seen = TLS_GET(3); });
  t.join();
  EXPECT_EQ(seen, 0u);  // a fresh context in the other thread
  PTLS_CONTEXT ctx = _TlsGetCommonContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->FreeUserTLSMask, 0u);
  TLS_SET(5, 1, true);
  EXPECT_EQ(ctx->FreeUserTLSMask, 1u << 5);
  TLS_SET(5, 0, false);  // the flag goes with the value
  EXPECT_EQ(ctx->FreeUserTLSMask, 0u);
  for (unsigned i = 0; i < 8; ++i) TLS_SET(i, 0, false);
}

TEST(TlsContext, FlaggedSlotsAreFreedWithTheContext) {
  // A flagged block is freed with the context (or LeakSanitizer reports it); an unflagged one is
  // the caller's.
  static char kept[16];
  // Ownership passes to the context through the true flag, so the test itself must not free this
  // block.
  void* block = std::malloc(64);
  TLS_SET(0, reinterpret_cast<uintptr_t>(block), true);
  TLS_SET(1, reinterpret_cast<uintptr_t>(kept), false);
  PTLS_CONTEXT ctx = _TlsGetCommonContext();
  ASSERT_NE(ctx, nullptr);
  // From here ctx is dangling. It is not compared with fresh, since the allocator may hand out the
  // same address again.
  _FreeTlsContext(ctx);
  PTLS_CONTEXT fresh = _TlsGetCommonContext();  // a new, zero-filled context
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(TLS_GET(0), 0u);
  EXPECT_EQ(TLS_GET(1), 0u);
  EXPECT_EQ(_TlsCommonSetup(TLS_THREAD_END), 1);
  EXPECT_EQ(_TlsCommonSetup(7), 1);  // other reasons do nothing
}

TEST(TlsContext, ThreadsFreeTheirContextsWhenTheyEnd) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([i] {
      TDref d = MakeDref(48, uint32_t(i), 1);
      EXPECT_EQ(std::string(DrefToStr(&d)), "a" + std::to_string(i));
      EXPECT_STREQ(DateToStr(DateToLong(2000, 1, 1)), "20000101");
      TLS_SET(2, reinterpret_cast<uintptr_t>(std::malloc(100)), true);
    });
  // All threads must have ended before the leak check, or blocks still held by live contexts would
  // not count as leaked.
  for (auto& t : ts) t.join();
#ifdef VK_HAVE_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// Without a context the text functions return an empty string, while StrToDref and TLS_SLOT return
// null.
TEST(TlsContext, WithoutSetUpThereIsNoContext) {
  TDref d = MakeDref(50, 1, 1);
  EXPECT_STREQ(DrefToStr(&d), "c1");
  EXPECT_EQ(_TlsCommonSetup(TLS_PROCESS_END), 1);
  EXPECT_EQ(_TlsGetCommonContext(), nullptr);
  EXPECT_STREQ(DrefToStr(&d), "");
  EXPECT_EQ(StrToDref("c1"), nullptr);
  EXPECT_STREQ(DateToStr(1), "");
  EXPECT_EQ(TLS_SLOT(0), nullptr);
  EXPECT_EQ(TLS_GET(0), 0u);
  TLS_SET(0, 1, false);
  // Set-up must be repeated here, because later tests in the same process need a context.
  EXPECT_EQ(_TlsCommonSetup(TLS_PROCESS_START), 1);
  EXPECT_NE(_TlsGetCommonContext(), nullptr);
  EXPECT_STREQ(DrefToStr(&d), "c1");
}
