// Checking a closed data set by the format's rules (fab_vfile.h, invariants 1-10), and making a
// damaged one whole again from the record blocks that survive.
//
// The check reads the file's bytes and nothing else: a data set is whole when every invariant of
// a cleanly closed data set holds (no damage bit, no open mark, the file exactly file_len + 3
// bytes long).
//
// The salvage writes a new data set: the header and stamp of the old one, an empty hole table,
// the cross-reference table rebuilt and the kept records packed one after another (each in a
// block of room max(size, 2)). A record is kept when its block is whole (head, room, stored size
// and end tag agree) and the entry that names its exact position agrees with its head on data
// file, unique number and stored size (a record number in the head that differs is mended from
// the entry and reported), or when its block lies in an undamaged run of blocks, no entry names
// its position, and its entry is itself damaged or agrees on all but the position. A block whose
// entry names its position and disagrees is not kept (which of the two is damaged is not known),
// unless the head's value cannot be right (a stored size past the block's room, a data file not of
// this data set): then the entry's value is taken and reported.
// A block found without its entry is kept only under a number the table can hold: a damaged number
// never grows the table. A block whose entry names it and only its end tag, or the room in its
// head, is damaged is kept and reported as mended (the walk then goes on at the next block found
// after its stored bytes, never where a damaged room would lead). Every record an entry
// names whose block is not kept is lost: reported by its reference, and the old file is kept
// beside the new one (its name ends in ".damagedN") so that a person can look at the bytes. A
// record keeps its reference (record number, data file, unique number); a lost record's entry
// becomes free with its unique number, so that no new record gets the lost one's reference; a
// damaged entry, whose unique number is not known, becomes free with 0xFFFE (the next record there
// gets 0). Where entries are damaged (or the table is lost), a record block found in the file that
// names such an entry is kept when no other block names the same record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dref.h"

// The problems the rules find in a data set's bytes (empty: whole).
std::vector<std::string> it_check_vfile_bytes(const uint8_t* buf, size_t n);

struct TVfSalvageRecord {
  TDref ref;
  uint32_t pos;   // where its block stood in the old file (0: unknown)
  uint16_t size;  // stored size its entry names
  std::string why;
};

struct TVfSalvage {
  std::vector<std::string> problems;     // what the check found; empty: whole, nothing done
  uint32_t kept = 0;                     // records in the new file (entry 0 not counted)
  std::vector<TVfSalvageRecord> lost;    // records whose blocks could not be kept
  std::vector<TVfSalvageRecord> mended;  // kept, a torn end tag of theirs made anew
  std::string aside;                     // the old file's new name, when records were lost
  uint32_t unknown_entries = 0;  // entries unreadable or damaged: what they named is not known
};

// The old file of a salvage that lost records is kept as "<path>.damagedN", N the first number
// from 1 below kSalvageAsideMax whose name is free.
constexpr int kSalvageAsideMax = 100000;

// Checks the data set at path (the file is opened for writing: no other writer may hold it) and,
// when a rule fails, writes it anew as above. dfile_ok[d]: data file d belongs to this data set
// (entry 0, the system entry, is always allowed). 0, or the error of reading or writing the files
// (then the data set is as it was); QVFILE_WRITE_ERR too when the old file cannot be kept (every
// ".damagedN" name taken, or the copy refused): it is never written over without its copy.
int it_salvage_vfile(const char* path, const bool dfile_ok[256], TVfSalvage* out);
