// Reading ISO 2709 records (the layout is described in marcrecord.h) into CHunMarcRecord.
//
// The reader trusts nothing in the bytes: every length, offset and address is checked against the
// record before it is used, and a record whose leader or directory lies is refused with the
// message that names the fault; nothing outside the record is ever read.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "marcanalyser.h"
#include "marcrecord.h"

// One record from data[0, size).  *used receives the bytes the record takes (at least 1 while
// size > 0, so a caller always advances): the declared length when it holds, else up to and with
// the next record terminator (0x1D), else everything.  On success the record is rebuilt (leader,
// fields; subfield codes kept exactly as read) and 0 is returned; warnings (empty fields, empty
// subfield codes, bytes before a data field's first subfield, which are left out) go to the
// record's analyser messages.  On refusal the record is left cleared,
// the refusal message is appended to *refusal (when given) and its message code is returned.
int ReadIso2709(const char* data, size_t size, size_t* used, CHunMarcRecord& rec,
                std::vector<TMarcMessage>* refusal);
