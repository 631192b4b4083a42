// The event check and the record-conversion filter that the client run hands to the event
// runtime (InitEvents).
//
// PacketEventCheck decides whether an event carrying a server packet may still be delivered:
// answers and refusals go only to an object that still owns the packet's sender address (an
// answer to a cancelled request reaches managers only); a lock notification 160 to a manager is
// dropped; time-outs are checked the same way from their parameters. Called with only a packet,
// it frees that packet (the runtime does so for events it did not dispatch).
#pragma once

#include "clevent.h"

int PacketEventCheck(_tevent_* ev, int* killed, Packet* pck);
// The dispatch filter: runs the record read hook over answers when conversion applies. Until the
// conversion hooks are installed it lets everything through (1).
int RecordConvertHook(TClientObject* target, _tevent_* ev);
// Conversion mode 0: the thread's flag; 2: yes; anything else: no.
bool RecConvApplies(bool thread_flag);
