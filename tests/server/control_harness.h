// Harness of the operator's paths: the packet harness of the system service plus a tick clock and
// a wall clock of the test's own, keys typed on a fake terminal, turns of the main loop (a console
// step, then one step of the shutdown states), and the put-back queue pumped as the loop does.
#pragma once
#include "user_harness.h"

#include "meminfo.h"
#include "qvdate.h"
#include "srvcons.h"
#include "srvmod.h"
#include "srvquit.h"
#include "srvstat.h"

#include <deque>
#include <string>

class ControlHarness : public UserHarness {
 public:
  static uint32_t& Tick() {
    static uint32_t t = 100000;
    return t;
  }
  static std::deque<char>& Keys() {
    static std::deque<char> k;
    return k;
  }
  // The wall clock: a local date and time of day.
  static struct tm& Wall() {
    static struct tm t;
    return t;
  }
  static void SetWall(int y, int mo, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    Wall() = t;
  }
  static void Clock(TClockReading* now) {
    now->Sec = 1700000000;
    now->Usec = 0;
    now->Local = Wall();
  }
  static int TypeKey(char* c) {
    if (Keys().empty()) return 0;
    *c = Keys().front();
    Keys().pop_front();
    return 1;
  }
  static int Kept(int node, PPacket* kept, uint32_t* lastused) {
    if (node < 1 || node >= USER_NODES || !_UserInfoArr[node].UserPck) return 0;
    *kept = _UserInfoArr[node].UserPck;
    *lastused = _UserInfoArr[node].lastused;
    return 1;
  }

  void SetUp() override {
    UserHarness::SetUp();
    ResetShutdownControlForTests();
    ResetConsoleForTests();
    MemInfoResetForTests();
    InstallServerControl();
    Tick() = 100000;
    Keys().clear();
    SetWall(2026, 12, 14, 12, 0);
    SetClockSource(Clock);
    ServerTickHook = [] { return Tick(); };
    TerminalReadHook = TypeKey;
    UserKeptPacketHook = Kept;
    outfile = stdout;
  }
  void TearDown() override {
    ResetConsoleForTests();
    ResetShutdownControlForTests();
    MemInfoResetForTests();
    SetClockSource(nullptr);
    DebugOptions = 0;
    SOCK_NAME[0] = 0;
    outfile = nullptr;
    UserHarness::TearDown();
  }

  // One turn of the main loop without packets: a console step, the shutdown step, and the
  // scheduled-exit check in state 0.
  static void Turn() {
    ConsoleStep();
    QuitStateHand();
    if (kilepes == 0) CheckExit();
  }
  // Types the keys and runs a turn for each.
  static void Type(const std::string& keys) {
    for (char c : keys) {
      Keys().push_back(c);
      Turn();
    }
  }
  // Serves what the queues hold (the put-back queue included) as the loop does; the answers.
  std::vector<Ans> Pump(int limit = 1000) {
    std::vector<Ans> out;
    for (int i = 0; i < limit; ++i) {
      if (!process_packet(0)) break;
      for (Ans& a : Take()) out.push_back(a);
    }
    return out;
  }
  // Marks the nodes active now.
  static void Touch(std::initializer_list<int> nodes) {
    for (int n : nodes) _UserInfoArr[n].lastused = Tick();
  }
  static std::vector<uint8_t> Remote(uint16_t command, uint16_t param, const std::string& str = "",
                                     bool nul = true) {
    std::vector<uint8_t> b;
    P16(&b, 0x010E);
    P16(&b, command);
    P16(&b, param);
    b.insert(b.end(), str.begin(), str.end());
    if (nul) b.push_back(0);
    return b;
  }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};
