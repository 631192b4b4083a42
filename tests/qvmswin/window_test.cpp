// Registered messages, window classes, windows and the message queue.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "linwindow.h"

using namespace linwapi;

namespace {
// Atom numbers and the queue are shared state, and tests below expect literal atoms such as
// 0xC000. The data is therefore reset before a test, and again afterwards so that nothing is left
// for the next one.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetWindowData(); }
  void TearDown() override { ResetWindowData(); }
};

struct Seen {
  std::vector<UINT> msgs;
  LPVOID create_param = nullptr;
  WPARAM w = 0;
  LPARAM l = 0;
};
// A window procedure is a plain function pointer and cannot capture, so RecordingProc reports
// through this global. The fixture does not clear it: a test that checks the message list must
// assign a fresh Seen first.
Seen g_seen;

// WM_CREATE answers 0 so that creation goes on, and it leaves w and l alone. Other messages return
// 1000 + msg, which lets a caller recognise this procedure's answer: message 0x401 gives 1000 +
// 1025 = 2025.
LRESULT RecordingProc(HWND, UINT msg, WPARAM w, LPARAM l) {
  g_seen.msgs.push_back(msg);
  if (msg == WM_CREATE) {
    g_seen.create_param = reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams;
    return 0;
  }
  g_seen.w = w;
  g_seen.l = l;
  return 1000 + msg;
}

// The -1 for WM_CREATE is what makes CreateWindowExW return null in the "creation refused" case.
LRESULT RefusingProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_CREATE ? -1 : 0; }
// The 7 differs from what RecordingProc returns, so a dispatch result shows which procedure ran.
LRESULT OtherProc(HWND, UINT, WPARAM, LPARAM) { return 7; }

// The structure keeps the caller's name pointer, so the name must outlive the returned value; the
// callers pass literals. The fields not set here stay zero.
WNDCLASSEXW MakeClass(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = proc;
  c.lpszClassName = name;
  return c;
}
}  // namespace

TEST_F(WindowTest, AtomsAreSharedAndMessageNamesAreExact) {
  WNDCLASSEXW c = MakeClass(L"Main", RecordingProc);
  struct Step {
    const char* what;
    UINT got;
    UINT want;
  };
  // The order of these five calls fixes the expected numbers. Classes and messages draw from one
  // sequence in steps of two, and the repeated "QvNotify" takes no new number, so "qvnotify" gets
  // 0xC004. A class name registered again does take a new one.
  UINT cls = RegisterClassExW(&c);
  UINT m1 = RegisterWindowMessageW(L"QvNotify");
  UINT m1again = RegisterWindowMessageW(L"QvNotify");
  UINT m2 = RegisterWindowMessageW(L"qvnotify");
  UINT cls2 = RegisterClassExW(&c);
  Step steps[] = {
      {"first class", cls, 0xC000},           {"first message", m1, 0xC002},
      {"same name again", m1again, 0xC002},   {"differs in case only", m2, 0xC004},
      {"same class name again", cls2, 0xC006},
  };
  for (const Step& s : steps) EXPECT_EQ(s.got, s.want) << s.what;
}

TEST_F(WindowTest, AtomsAreRefusedWhenExhaustedNotRepeated) {
  WNDCLASSEXW c = MakeClass(L"X", RecordingProc);
  UINT last = 0;
  // The range from 0xC000 in steps of two holds 8192 atoms, the last being 0xC000 + 2 * 8191 =
  // 0xFFFE. Even rounds register the same class again, odd rounds a new message name, so both
  // kinds use up the one range.
  for (int i = 0; i < 8192; ++i) {
    UINT a = i % 2 ? RegisterWindowMessageW(std::to_wstring(i).c_str()) : RegisterClassExW(&c);
    ASSERT_EQ(a, 0xC000u + 2u * i);
    last = a;
  }
  EXPECT_EQ(last, 0xFFFEu);
  errno = 0;
  EXPECT_EQ(RegisterClassExW(&c), 0);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(RegisterWindowMessageW(L"new name"), 0u);
  // "1" was registered in round 1, hence 0xC000 + 2 = 0xC002. A known name needs no free atom, so
  // it must be found before exhaustion is reported.
  EXPECT_EQ(RegisterWindowMessageW(L"1"), 0xC002u);  // names registered before still answer
}

TEST_F(WindowTest, UnregisterByAtomAndByName) {
  WNDCLASSEXW c = MakeClass(L"Twice", RecordingProc);
  ATOM a1 = RegisterClassExW(&c);
  ATOM a2 = RegisterClassExW(&c);
  WNDCLASSEXW other = MakeClass(L"Other", OtherProc);
  ATOM a3 = RegisterClassExW(&other);

  EXPECT_EQ(UnregisterClassW(L"Twice", nullptr), TRUE);       // removes the lower atom
  // The failure here shows which of the two equal names the call above removed: a1 is gone while
  // a2 can still be unregistered.
  EXPECT_EQ(UnregisterClassW(MAKEINTATOM(a1), nullptr), FALSE);
  EXPECT_EQ(UnregisterClassW(MAKEINTATOM(a2), nullptr), TRUE);
  EXPECT_EQ(UnregisterClassW(L"Twice", nullptr), FALSE);
  EXPECT_EQ(UnregisterClassW(MAKEINTATOM(a3), nullptr), TRUE);
  // Removal by atom must end the name as well, otherwise this lookup would still find the class.
  EXPECT_EQ(UnregisterClassW(L"Other", nullptr), FALSE);
}

TEST_F(WindowTest, CreateWindowByClassNameOrAtom) {
  WNDCLASSEXW c = MakeClass(L"Main", RecordingProc);
  ATOM a = RegisterClassExW(&c);
  WNDCLASSEXW r = MakeClass(L"Refuse", RefusingProc);
  RegisterClassExW(&r);

  // An unknown class sets EBADF, while a refusal by the window procedure leaves errno at 0, so a
  // caller can tell the two null results apart.
  struct Case {
    const char* what;
    LPCWSTR cls;
    bool created;
    int err;
  } cases[] = {
      {"by name", L"Main", true, 0},
      {"by atom", MAKEINTATOM(a), true, 0},
      {"unknown class", L"Nope", false, EBADF},
      {"unknown atom", MAKEINTATOM(0xC0F0), false, EBADF},
      {"creation refused", L"Refuse", false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Both are cleared for each case, since the message list is compared whole and errno would
    // otherwise keep the previous case's value.
    g_seen = Seen();
    errno = 0;
    int param = 0;
    HWND w = CreateWindowExW(0, k.cls, L"t", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, &param);
    EXPECT_EQ(w != nullptr, k.created);
    EXPECT_EQ(errno, k.err);
    if (w) {
      EXPECT_EQ(g_seen.create_param, &param);
      EXPECT_EQ(DestroyWindow(w), TRUE);
      // The exact list means that creation and destruction send nothing else, and that WM_DESTROY
      // is delivered before DestroyWindow returns.
      EXPECT_EQ(g_seen.msgs, (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
    }
  }
  EXPECT_EQ(DestroyWindow(nullptr), FALSE);
}

TEST_F(WindowTest, ProcedureSlotAndProperties) {
  WNDCLASSEXW c = MakeClass(L"Main", RecordingProc);
  RegisterClassExW(&c);
  HWND w = CreateWindowExW(0, L"Main", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);

  EXPECT_EQ(GetWindowLongW(w, GWL_WNDPROC), reinterpret_cast<LONG_PTR>(&RecordingProc));
  EXPECT_EQ(SetWindowLongW(w, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&OtherProc)),
            reinterpret_cast<LONG_PTR>(&RecordingProc));
  // This message is built by hand and bypasses the queue; the dispatch must use the procedure now
  // in the slot, not the one the class was registered with.
  MSG m{w, 0x400, 0, 0};
  EXPECT_EQ(DispatchMessageW(&m), 7);
  errno = 0;
  // The returned 0 could also be a slot's value, so errno, cleared beforehand, is what marks the
  // refused index.
  EXPECT_EQ(SetWindowLongW(w, -21, 5), 0);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(GetWindowLongW(w, -21), 0);
  EXPECT_EQ(errno, EINVAL);

  int x = 0, y = 0;
  // These addresses are no real handles; they serve as two distinct values that the property calls
  // may store and return but not use as objects.
  HANDLE hx = reinterpret_cast<HANDLE>(&x), hy = reinterpret_cast<HANDLE>(&y);
  EXPECT_EQ(SetPropW(w, L"p", hx), nullptr);
  EXPECT_EQ(SetPropW(w, L"p", hy), hx);
  EXPECT_EQ(GetPropW(w, L"p"), hy);
  // Property names are case-sensitive: "P" does not find "p".
  EXPECT_EQ(GetPropW(w, L"P"), nullptr);
  EXPECT_EQ(RemovePropW(w, L"p"), hy);
  EXPECT_EQ(RemovePropW(w, L"p"), nullptr);
  SetPropW(w, L"left", hx);  // freed with the window
  SetWindowLongW(w, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&OtherProc));
  EXPECT_EQ(DestroyWindow(w), TRUE);
}

TEST_F(WindowTest, QueuePeekGetDispatchAndQuit) {
  WNDCLASSEXW c = MakeClass(L"Main", RecordingProc);
  RegisterClassExW(&c);
  HWND w = CreateWindowExW(0, L"Main", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);

  MSG m{};
  EXPECT_EQ(PeekMessageW(&m, nullptr, 0, 0, 1), FALSE);
  // Pointer-wide parameters travel unchanged.
  int payload = 0;
  const WPARAM wp = -5;
  const LPARAM lp = reinterpret_cast<LPARAM>(&payload);
  ASSERT_EQ(PostMessageW(w, 0x401, wp, lp), TRUE);
  ASSERT_EQ(PostMessageW(nullptr, 0x402, 0, 0), TRUE);
  // The quit message is posted last and must stay behind the two before it: GetMessageW returns 1
  // twice before it returns 0.
  ASSERT_EQ(PostMessageW(w, WM_QUIT, 0, 0), TRUE);

  MSG p1{}, p2{};
  EXPECT_EQ(PeekMessageW(&p1, nullptr, 0, 0, 1), TRUE);  // a remove flag does not remove
  EXPECT_EQ(PeekMessageW(&p2, nullptr, 0, 0, 0), TRUE);
  EXPECT_EQ(p1.message, 0x401u);
  EXPECT_EQ(p2.message, 0x401u);

  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.message, 0x401u);
  EXPECT_EQ(DispatchMessageW(&m), 1000 + 0x401);
  EXPECT_EQ(g_seen.w, wp);
  EXPECT_EQ(g_seen.l, lp);

  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(DispatchMessageW(&m), 0);  // no window: skipped

  EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), 0);  // the quit message, removed
  EXPECT_EQ(PeekMessageW(&m, nullptr, 0, 0, 0), FALSE);
  DestroyWindow(w);
}

TEST_F(WindowTest, EveryPostIsTakenOnceInOrder) {
  // Four producers post 8000 messages in total, with the producer in wParam and its running number
  // in lParam, so that a receiver can check order and origin.
  const int producers = 4, per = 2000;
  std::vector<std::thread> ts;
  for (int p = 0; p < producers; ++p)
    ts.emplace_back([p] {
      for (int i = 0; i < per; ++i) PostMessageW(nullptr, 0x400, p, i);
    });
  std::vector<int> next(producers, 0);
  std::vector<std::thread> consumers;
  // One list per consumer: a thread appends to its own list alone, so no lock is needed, and the
  // lists are read after the join.
  std::vector<std::vector<std::pair<int, int>>> got(2);
  for (int c = 0; c < 2; ++c)
    consumers.emplace_back([c, &got] {
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) == 1) got[c].emplace_back(int(m.wParam), int(m.lParam));
    });
  for (auto& t : ts) t.join();
  // The producers are joined first, so both quit messages queue behind all the numbered posts. One
  // is needed per consumer, because a consumer removes the one that ends its loop.
  PostMessageW(nullptr, WM_QUIT, 0, 0);
  PostMessageW(nullptr, WM_QUIT, 0, 0);
  for (auto& t : consumers) t.join();

  // Per consumer, each producer's messages come in posting order; together every one exactly once.
  std::vector<int> count(producers, 0);
  for (auto& list : got) {
    std::vector<int> last(producers, -1);
    for (auto& pr : list) {
      // Greater, not last + 1: the other consumer may have taken the numbers between. The start
      // value of -1 lets number 0 pass.
      EXPECT_GT(pr.second, last[pr.first]);
      last[pr.first] = pr.second;
      ++count[pr.first];
    }
  }
  for (int p = 0; p < producers; ++p) EXPECT_EQ(count[p], per);
}
