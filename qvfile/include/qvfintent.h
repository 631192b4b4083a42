// The intent file of the write cache: a transaction's held changes written down before any of
// them reaches a file, so that a write-out cut short (a killed process, a full disk, a failed
// write) is finished at the next open instead of leaving files half old, half new.
//
// Place and name: "fcintent-<pid>.fci" in the directory of the first file the transaction changes
// (the first handle of the held changes), <pid> the writing process; the name and its extension
// are none of the database's file types. One intent file per process and directory: a newer
// transaction's replaces it, and processes writing other files of one directory do not meet.
// The process keeps its intent file open between transactions and writes it in place (no open,
// create, close or size change per transaction), as long as the name still leads to that file;
// otherwise the name is opened (created, cut to 0 bytes) again.
// The close of the database (or of the write cache) removes the process's intent files that hold
// no run; one with a run stays for the next open.
//
// The file holds a run of images, one per transaction, one after another from position 0. With
// the changed files forced at each transaction's end the run has one image: it is emptied once
// the files are forced. With fcmNoSysFlush (the owner forces the files later, as the server's
// delayed flushing does) each transaction appends its image to the run, and the run is emptied
// only when the files it names have been forced (ExecAllSuspendFlush, the close of the last of
// them (each is forced as it closes),
// or the run reaching kIntentRunLimit bytes, which forces them itself). So a power loss never
// leaves a transaction half in the files without its image.
//
// Image layout (integers little-endian):
//   0    8   magic "VKFCINT3"
//   8    8   u64 run: the same in every image of one run, another for each new run
//   16   4   u32 the image's number in its run (1, 2, ...)
//   20   4   u32 number of records
//   24  16   the writer's boot (the kernel's boot id as 16 bytes; zero when unknown)
//   40   8   u64 the writer's start time in clock ticks after boot (0 when unknown)
//   48   4   u32 the writer's pid
//   52   4   zero
//   56       the records, in write-out order:
//              0  1   kind: 1 size change, 2 data
//              1  2   u16 the file's number in the file table below
//              3  4   u32 size: the file's smallest size in the transaction; data: position
//              7  4   u32 size: the final size; data: byte count n
//              11 n   data: the bytes (nothing for a size change)
//   then     2   u16 F: number of files
//            F   files, numbered from 0:
//              0  2   u16 L: bytes of the path
//              2  L   the file's path relative to the intent file's directory ("a.dbf",
//                     "../j/x.jrn"; no terminating zero)
//              +0 4   u32 the file's length when the image was made (before its write-out)
//              +4 32  the 32 bytes at 128 then (a database file's version stamp; zero past the
//                     file's end)
//   then     4   u32 CRC-32C (Castagnoli) of every byte of the image before it
//            8   end mark "VKFCEND1"
// Data that continue each other in one file make one record. The next image of the run starts
// right after the end mark. Bytes after the last image of the run (left from an earlier, longer
// run, the tails of its images cleared) belong to no image. The writer fields of the first image
// stay readable when the run is emptied (its magic and the tails are cleared).
//
// Example: the first image of run 7 written by pid 4660, one size change of a.dbf to 4096
// (smallest 100), then 2 bytes "ab" at 1670 and 1 byte "c" at 1672 (held apart, one record
// here); a.dbf was 2048 bytes long with stamp S:
//   56 4b 46 43 49 4e 54 33  07 00 00 00 00 00 00 00  01 00 00 00  02 00 00 00
//   <boot: 16 bytes> <start: 8 bytes> 34 12 00 00  00 00 00 00
//   01 00 00  64 00 00 00  00 10 00 00
//   02 00 00  86 06 00 00  03 00 00 00  61 62 63
//   01 00  05 00 61 2e 64 62 66  00 08 00 00  <S: 32 bytes>
//   <crc32: 4 bytes>  56 4b 46 43 45 4e 44 31
//
// Invariants and order rules:
//   1. An image is complete when it parses to its end mark and the CRC matches. The run is the
//      complete image at position 0 with number 1 and every complete image after it that has the
//      same run value and the next number; the first image that is not (missing, cut short,
//      damaged, another run, a number out of turn) ends the run. An empty run (the file emptied:
//      its first magic cleared, or its clearing cut short: zeros, then the rest of the magic;
//      missing; short; cut short) holds nothing.
//      A write cut short (a kill, a power loss before the image was forced) leaves the image's
//      first bytes and after them what the file held there: nothing, or bytes of earlier runs'
//      images (the file is written in place). Those hold no tail (CRC and end mark): the tails of
//      a run's images are cleared when it is emptied and an image's when it is dropped (rules 2
//      and 3), so after the run's complete images an end mark stands only where an image was
//      written whole. An image that is not complete is damage (written whole and changed since:
//      its write-out may have begun; the replay refuses it, FcReplayIntent) when
//        a. its end mark stands where its lengths lead but the CRC fails (any byte changed but
//           those of the lengths and the end mark; out of turn too: its magic, run or number
//           changed);
//        b. it is in turn (the run's next number, its magic and run value), every byte before its
//           end mark checks, and the end mark is neither right nor what a write cut inside it
//           leaves over a cleared tail (its first bytes, then zeros);
//        c. it is in turn and an end mark stands anywhere after its head (its lengths changed).
//      Any other is the part of an image that a write cut short left: nothing of its transaction
//      reached a file (rule 2), and the run ends before it. Where a write cut short leaves what
//      damage may leave, damage is assumed (the open is refused and the repair sets the file
//      aside; nothing of the cut image had reached a file): a cut inside the end mark over bytes
//      other than a cleared tail (a longer, older image's), a power loss that kept the image's end
//      and lost a part before it, a cut image whose data hold the end mark's 8 bytes, a clearing of
//      the magic torn by a power loss otherwise than a cut leaves it (a zero after a byte of the
//      magic) before the tail was cleared (the magic is cleared first), and a file written before
//      tails were cleared. A change that zeroes the magic's first bytes only is read as a
//      clearing cut short.
//   2. The write-out of a transaction starts only after its image is complete on disk (in sync
//      modes 0 and 1 forced, with the directory when the file was created); so an image that is
//      not in the run means that nothing of its transaction reached a file. A write-out refused
//      or failed before any byte reached a file clears its image's magic and tail (forced in modes
//      0 and 1): the run ends before it.
//   3. The run is emptied (the magic of its first image and the tails of all its images cleared;
//      the name stays for the next transaction) only after every change it holds has reached the
//      files (in sync modes 0 and 1 forced, and the emptying forced too). A run may therefore
//      describe changes that are partly or wholly in the files already. A replay removes the file.
//   4. Replaying is idempotent: the images are applied in order, and in each its records in order
//      (smallest size, final size, then data), which gives the same bytes whatever part of the
//      write-outs had been done: no byte a run names is written outside the run while it is not
//      empty (between transactions the data sets write only through the write cache, or after
//      the owner has forced the files, which empties the run).
//   5. A file named by a run is not used before the replay: the data-set open replays the intent
//      files of its directory first (the database open will do it for the whole database): those
//      of processes that are gone, and its own process's when it holds no run of its own (a
//      write-out of this process that failed); never those of a live process (they belong to
//      write-outs that may be running; an ended process that is not yet reaped is gone: it has
//      closed its files). A process is the writer of an intent file only when its pid, boot and
//      start time all match the image's: a process that got the pid later (after a reboot, or
//      once the writer ended) does not keep a dead writer's run from its replay.
//   6. A run is applied only to the files it was written for: each file, found by its path
//      relative to the intent file's directory (so a database copied or moved with its intent
//      files recovers in its new place), must have one of the lengths and one of the stamps the
//      run's write-outs could have left (those the images recorded, the sizes the run sets, or
//      any length inside a data record's bytes past the old end: a write cut short by a kill or a
//      full disk ends there, not at the record's end). Otherwise
//      (a file restored from a backup, a file of another database, a missing file) nothing of the
//      run is applied: the intent file is set aside as "<name>.unmatched", the open reports it
//      (RecoveryNote) and goes on as after an unclean close.
//   7. A write-out of this process cut short after a change reached a file (a failed write, a
//      full disk) leaves its image in the run, and the process writes out no later transaction
//      (EIO: the later image would take the earlier one's place) until a replay has finished it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The name of this process's intent file ("fcintent-<pid>.fci").
const char* FcIntentFileName();

// Replays the intent files of directory dir (this process's and those of processes that are
// gone). 0 when there was none, when they were incomplete (dropped) or replayed and removed; else
// the error of a replay (a file it names is locked by another writer, cannot be opened or
// written): that intent file stays. An intent file with an image written whole and changed since
// (damage, not a write cut short: see rule 1) is never removed: the open is refused
// (BAD_VFILE, with a RecoveryNote naming the file) and nothing of it is replayed; with
// setAsideDamaged (the repair) the images before the damaged one are replayed and the file is
// set aside as "<name>.unreadableN".
int FcReplayIntent(const char* dir, bool setAsideDamaged = false);

// Notes of what the opens of this process found and did to recover from an unclean end (a
// write-out finished or set aside here, damage found in a data set): kept in order (at most 1000)
// until taken. The programs print or log them after a database open.
void RecoveryNote(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> TakeRecoveryNotes();

// Used by the write cache at its write-out (fcache.cpp).
// Writes the intent file of the held changes and forces it per the sync mode; 0 or an error (then
// no intent file is left). With no held change nothing is written.
int FcWriteIntent();
// After a write-out that put every change in the files: in sync modes 0 and 1 without
// fcmNoSysFlush the changed files are forced and the run emptied; with fcmNoSysFlush the image
// stays in the run until the owner forces the files (the run is settled by ExecAllSuspendFlush);
// in mode 2 the run is emptied at once. 0 or an error (then the run stays).
int FcRetireIntent();
// Takes the image of the running write-out out of the run without forcing the files (a
// write-out that was refused or failed before any change reached a file).
void FcDropIntent();

// Used by the file layer (zfile.cpp).
// The files of the run have been forced by the owner: forces those not forced yet and empties
// the run; 0 or an error (then the run stays).
int FcSettleIntent();
// Handle h is being closed: when the run names its file, the file is forced first (modes 0 and
// 1), so that the run can later be emptied without it; when it was the run's last open file, the
// run is emptied. When that forcing fails the run stays for a replay: until then no transaction
// writes out (EIO) and settling the run fails.
void FcIntentFileClosing(int h);

// CRC-32C (Castagnoli; reflected, initial and final value 0xFFFFFFFF) of n bytes, with the
// processor's instruction where there is one (`portable`: without it). `prior`: the CRC of bytes
// that come before these (so the CRC of pieces is taken piece by piece); 0 for none.
uint32_t FcCrc32c(const void* data, size_t n, bool portable = false, uint32_t prior = 0);

// The database is closed: removes the intent files this process made that hold no run (an empty
// run describes nothing to finish); one with a run (a write-out cut short, changes owed to the
// owner's flush) stays for the next open.
void FcIntentRemoveIdle();

// Forgets the kept intent file and its run (tests; the file stays as it is).
void FcIntentResetForTests();

// A run that reaches this many bytes is settled at its next transaction's end: the files are
// forced and the run emptied (the file does not grow without bound between the owner's flushes).
constexpr uint32_t kIntentRunLimit = 8u << 20;
