// The client log writer: level and channel filter, one whole line per write.
#include "cllog.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {
std::atomic<int> g_level{3};
std::atomic<uint32_t> g_channels{0xFFFFFFFFu};
std::mutex g_sink_lock;
TLogSink g_sink = nullptr;
void* g_sink_user = nullptr;
}  // namespace

bool CheckLogLevel(uint32_t flags) { return g_level.load() >= LogLevelOf(flags); }

int SetLogLevel(int level) {
  if (level > 6) level = 6;
  if (level < 0) level = 0;
  g_level.store(level);
  return level;
}

int GetLogLevel() { return g_level.load(); }

void SetLogChannels(uint32_t mask) { g_channels.store(mask); }

void SetLogSink(TLogSink sink, void* user) {
  std::lock_guard<std::mutex> l(g_sink_lock);
  g_sink = sink;
  g_sink_user = user;
}

void LogWrite(uint32_t flags, const char* tag, const char* format, va_list ap) {
  int level = LogLevelOf(flags);
  if (level > 1 && (g_level.load() < level || (flags & g_channels.load()) == 0)) return;
  va_list cp;
  va_copy(cp, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, cp);
  va_end(cp);
  if (n < 0) return;
  std::string text;
  if (size_t(n) < sizeof small) {
    text.assign(small, size_t(n));
  } else {
    std::vector<char> big(size_t(n) + 1);
    va_copy(cp, ap);
    std::vsnprintf(big.data(), big.size(), format, cp);
    va_end(cp);
    text.assign(big.data(), size_t(n));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::lock_guard<std::mutex> l(g_sink_lock);
  if (g_sink) {
    g_sink(flags, tag ? tag : "", text, g_sink_user);
  } else {
    std::fprintf(stderr, "%s%s%s\n", tag && *tag ? tag : "", tag && *tag ? ": " : "", text.c_str());
    std::fflush(stderr);
  }
}

void UnitLog(uint32_t channel, const char* tag, uint32_t flags, const char* format, ...) {
  flags = (flags & 0x040440FFu) | channel;
  if (!CheckLogLevel(flags)) return;
  va_list ap;
  va_start(ap, format);
  LogWrite(flags, tag, format, ap);
  va_end(ap);
}
