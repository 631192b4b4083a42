// The console: single keys from the terminal or from the control socket, one per turn of the main
// loop; a key answers at once or moves the shutdown states (srvquit.h).
//
// Control socket ".qv_vezer.sock" in the log directory: a Unix stream socket, made on first need
// (a stale file of an ended run is replaced; one that a live server answers on is kept)
// with the umask 0117 around its bind (so that it never exists with wider permissions), then group
// "varkona" and mode 0660; -2 when it cannot be made (never retried). One connection at a time:
//
//   none --accept (non-blocking, close-on-exec)--> collecting
//   collecting --'\n', 40 bytes, end of the peer's sending, or 18 ticks--> handing out
//   handing out --one key per turn, text used up--> closing (4 turns: the replies of the keys'
//                                                   effects still reach the connection)
//   closing --> none (stream closed, console back to standard output)
//
// While a command from the socket is served the console stream is the connection's, and messages
// for console and log reach it as well as the log. The socket and the terminal need no right: the
// socket's file mode and group guard it. With VARKONA_DEBUG_FLAG bit 2 neither is read.
#pragma once
#include <cstdint>
#include <cstdio>

extern int sock;           // the control socket; -1 before the first try, -2 none
extern int msg;            // the accepted connection; -1 none
extern FILE* msgfile;      // its stream
extern uint32_t KillUser;  // the node being typed after key U

enum : uint32_t { CONTROL_TEXT_MAX = 40, CONTROL_COLLECT_TICKS = 18, CONTROL_CLOSE_TURNS = 4 };

// One console step: signals first, then one key; 1 when a key was handled (installed as
// process_key).
int ConsoleStep();
// The next key from the terminal or the control socket, or 0.
int readkey();
// Creates the control socket bound to name (non-blocking, close-on-exec); -1 on failure.
int sockopen(const char* name);
// The keys that do not depend on the shutdown state.
void ablak_key(int key);
// The trace format: 0 the one-line summary, 1 the packet dump. Switches and gives the new value.
int SerCommToggleDump();
extern int NewLog;
// Key M's listing of the hit sets (default ListHitSets) and key O's listing of the record locks
// (default DumpAllLocks of the lock manager, in full with O): test seams.
extern void (*ListHitSetsHook)();
extern void (*DumpAllLocksHook)(int full);
// The hit sets: when the hit-set file's super index opens, a heading and one line per entry with
// its header (id, owner node, status, size, key and data types, tables, format word, write flag);
// nothing when there is no hit-set file.
void ListHitSets();

// The terminal's non-blocking read of one character (default: standard input): a test seam.
extern int (*TerminalReadHook)(char* c);

// Installs the console in the main loop's hook.
void InstallConsole();
// Installs the console, the shutdown states, the remote control, the purge, the module download
// and the print templates in their hooks (start-up, before the end time is read).
void InstallServerControl();
// Closes the control connection and the socket (shutdown removes the socket file).
void CloseConsole();
// Whether this process bound the control socket's file (only then does its end remove it). A
// socket file that a running server still answers on is left alone: this process then has no
// control socket ("Socket ... foglalt").
bool ControlSocketMade();
// For tests: closes everything, forgets the socket, hooks back to their defaults.
void ResetConsoleForTests();
