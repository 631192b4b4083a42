// The event check and the record-conversion filter that the client run hands to the event
// runtime (InitEvents).
//
// PacketEventCheck decides whether an event carrying a server packet may still be delivered:
// answers and refusals go only to an object that still owns the packet's sender address (an
// answer to a cancelled request reaches managers only); a lock notification 160 to a manager is
// dropped; time-outs are checked the same way from their parameters. Called with only a packet,
// it frees that packet (the runtime does so for events it did not dispatch).
//
// RecordConvertHook, the dispatch filter, runs the record read hook over the records of an
// answer when conversion applies (RecConvApplies of the thread's flag, SetThreadRecConv, and a
// read hook installed: SetCnvRecReadHook, else the main library context's):
//   saRecord (0x8200): the record is converted; a hook answer of 0 drops the event; a record
//     that does not pass the record check goes on unconverted (the reader refuses it).
//   saQueryFields (0x8117): every record element of a whole-record item is converted and the
//     answer rebuilt in a new packet (layout below). Every item head, its data and every element
//     are checked against the body first; a malformed answer, or one that cannot be rebuilt, is
//     dropped with one log line (the packet freed, parameter 4 cleared, result 0).
// A replaced packet keeps the received header (id, sender, routing) with its own length, and
// parameter 2 becomes its body length + 16 as delivery sets it.
//
// Field-query answer: Code u16, QueryFlags u32, ItemCount u16, then ItemCount items, each a
// 62-byte FIELD_ITEM head followed by DataSizeInBytes bytes. The data of an item with 0x80 set
// and 0x8000 clear is a sequence of elements: u16 element size (itself included), then a record
// (30-byte head, CurrSize body bytes, the record string when the record has one).
#pragma once

#include "clevent.h"
#include "labrec.h"

int PacketEventCheck(_tevent_* ev, int* killed, Packet* pck);
int RecordConvertHook(TClientObject* target, _tevent_* ev);
// Conversion mode 0: the thread's flag; 2: yes; anything else: no.
bool RecConvApplies(bool thread_flag);
// The read hook of the record conversion (null: the main library context's, if any). It converts
// the record of the handle and answers 0 to refuse it; it may put a new buffer into the handle
// (the old one is then the caller's).
typedef int (*TCnvRecReadHook)(PMemRec rec);
void SetCnvRecReadHook(TCnvRecReadHook hook);
