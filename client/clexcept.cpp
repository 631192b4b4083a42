// The catch-all report of the client runtime (clexcept.h).
#include "clexcept.h"

#include <atomic>
#include <exception>

#include "cllog.h"

// Logs the exception being handled, unless it only interrupts control flow, is marked quiet, or
// printing is switched off for the process.
static std::atomic<bool> g_print{true};

void SetPrintExceptions(bool on) { g_print.store(on); }
bool GetPrintExceptions() { return g_print.load(); }

// Call only from inside a catch block: the bare rethrow ends the process when no exception is
// active.
void ReportCurrentException(uint32_t channel, const char* tag) {
  try {
    throw;
  } catch (const break_exception&) {
  } catch (const signal_exception&) {
  } catch (const varkona_exception& e) {
    if (g_print.load() && !e.Quiet()) UnitLog(channel, tag, 1, "%s\n", e.what());
  } catch (const std::exception& e) {
    if (g_print.load()) UnitLog(channel, tag, 1, "%s\n", e.what());
  } catch (...) {
    if (g_print.load()) UnitLog(channel, tag, 1, "unknown exception\n");
  }
}
