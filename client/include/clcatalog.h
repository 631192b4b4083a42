// The client message catalogue: command numbers of the client runtime's messages and their names.
//
// Command numbers are client-internal (they never travel on the wire). The name table holds 287
// pairs; lookup is linear, so its order does not matter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t {
  cmNothing = 0,
  cmInit = 6,
  cmAbort = 18,
  cmExit = 41,
  cmAskCommStat = 66,
  cmRefused = 67,
  cmServiced = 68,
  cmTimeOut = 69,
  cmProgAlive = 78,
  cmStart = 3663,
  cmmLoadModule = 3676,
  cmmNull = 4096,
  cmManagerSetLParam = 6178,
  cmNetworkStatus = 6191,
  _cmSignal = 6192,
  cmNetworkConnect = 6193,
  _cmNetworkDisconnect = 6194,
  cmNetworkReconnect = 6195,
  cmReconnect = 6196,
  cmNetworkError = 6197,
  cmNetworkSendPacket = 6198,
  _cmNetworkTimeOut = 6199,
  cmAskDref = 6200,
  cmDelayedBreak = 6201,
  cmSignal = 6202,
  cmsNull = 6656,
  cmuNull = 8192,
  cmvNull = 12288,
  cmvLastComm = 12799,
};

struct TCommandName {
  uint32_t Command;
  const char* Name;
};
// The pairs, ended by {0, nullptr}.
extern const TCommandName ClientComms[];
enum { CLIENT_COMMS_COUNT = 287 };

// The catalogue's name of a command, null when it has none.
const char* FindCommandName(uint32_t command);
// "[name]"; for a number without a name "[cmuNull+N]" (N = command - 8192) when it lies in
// 8193..12799, else "[N]". Writes at most size bytes, always terminated (size 0 writes nothing).
char* ClientCommandName(uint32_t command, char* buffer, size_t size);
std::string ClientCommandName(uint32_t command);
