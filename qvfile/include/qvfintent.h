// The intent file of the write cache: a transaction's held changes written down before any of
// them reaches a file, so that a write-out cut short (a killed process, a full disk, a failed
// write) is finished at the next open instead of leaving files half old, half new.
//
// Place and name: "fcintent-<pid>.fci" in the directory of the first file the transaction changes
// (the first handle of the held changes), <pid> the writing process; the name and its extension
// are none of the database's file types. One intent file per process and directory: a newer
// transaction's replaces it, and processes writing other files of one directory do not meet.
// The process keeps its intent file open between transactions (written in place at position 0,
// emptied by a size change), as long as the name still leads to that file; otherwise the name is
// opened (created) again.
//
// Layout (integers little-endian):
//   0    8   magic "VKFCINT1"
//   8    4   u32 number of records
//   12       the records, in write-out order:
//              0  1   kind: 1 size change, 2 data
//              1  2   u16 L: bytes of the file's path
//              3  L   the file's absolute path (no terminating zero)
//              +0 4   u32 size: the file's smallest size in the transaction; data: position
//              +4 4   u32 size: the final size; data: byte count n
//              +8 n   data: the bytes (nothing for a size change)
//   then     4   u32 CRC-32 (zlib) of every byte before it
//            8   end mark "VKFCEND1"
//
// Example: one size change of /d/a.dbf to 4096 (smallest 100) and 3 bytes "abc" at 1670:
//   56 4b 46 43 49 4e 54 31  02 00 00 00
//   01 09 00 2f 64 2f 61 2e 64 62 66  64 00 00 00  00 10 00 00
//   02 09 00 2f 64 2f 61 2e 64 62 66  86 06 00 00  03 00 00 00  61 62 63
//   <crc32: 4 bytes>  56 4b 46 43 45 4e 44 31
//
// Invariants and order rules:
//   1. An intent file is complete when it parses to its end mark and the CRC matches; anything
//      else (missing, short, torn, bad CRC) is incomplete.
//   2. The write-out of a transaction starts only after its intent file is complete on disk (in
//      sync modes 0 and 1 forced, with its directory); so an incomplete intent file means that
//      nothing of its transaction reached a file, and it is dropped.
//   3. The intent file is emptied (cut to 0 bytes; the name stays for the next transaction) only
//      after every change it holds has reached the files (in sync modes 0 and 1 forced, and the
//      emptying forced too). A complete intent file may therefore describe changes that are
//      partly or wholly in the files already. A replay removes the file.
//   4. Replaying is idempotent: the records are applied in order (smallest size, final size,
//      then data), which gives the same bytes whatever part of the write-out had been done.
//   5. A file named by a complete intent file is not used before the replay: the data-set open
//      replays the intent files of its directory first (the database open will do it for the
//      whole database): its own process's and those of processes that are gone, never those of
//      a live process (they belong to a write-out that may be running; an ended process that
//      is not yet reaped is gone: it has closed its files).
#pragma once
#include <cstdint>

// The name of this process's intent file ("fcintent-<pid>.fci").
const char* FcIntentFileName();

// Replays the intent files of directory dir (this process's and those of processes that are
// gone). 0 when there was none, when they were incomplete (dropped) or replayed and removed; else
// the error of a replay (a file it names is locked by another writer, cannot be opened or
// written): that intent file stays.
int FcReplayIntent(const char* dir);

// Used by the write cache at its write-out (fcache.cpp).
// Writes the intent file of the held changes and forces it per the sync mode; 0 or an error (then
// no intent file is left). With no held change nothing is written.
int FcWriteIntent();
// Forces the changed files (sync modes 0 and 1; not with fcmNoSysFlush, which leaves them owed to
// ExecAllSuspendFlush) and empties the intent file; 0 or an error (then the intent file stays).
int FcRetireIntent();
// Empties the intent file of the running write-out without forcing the files (a write-out that
// was refused or failed before any change reached a file).
void FcDropIntent();
