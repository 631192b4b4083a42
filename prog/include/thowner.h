// The owner of a hit set across sessions.
//
// The owner of a set is the user (the user record of the login) of the session that made it. The
// set's header keeps the owner node; beside it the server keeps in memory the owner user of every
// set it made or parked (ThOwnerUser: set number -> user record).
//   - When a session ends, the node's sets still marked NDX_life are killed and every other set of
//     the node is parked: header owner 0, which no node has, with its owner user kept.
//   - At start-up every set whose header names a node is parked. Owner users are not known after a
//     restart until the saved-set records are read; a set without a known owner user is never
//     handed out.
//   - A node number therefore names only its current session's sets, and CheckThOwner (hitset.h)
//     compares the header's node with the requester's node.
// Limit: the saved-set records are the only record of ownership that survives a restart.
#pragma once
#include "dref.h"

// The user record of the session on node (false: none). Installed by the server; default none.
extern bool (*PrgNodeUserHook)(unsigned node, TDref* user);

// The node of the logged-in user whose user record is user (spec: the gateway kind asked, as the
// login table's FindUserPacket takes it); 0 when none. Installed by the server; default none.
extern unsigned (*PrgFindUserNodeHook)(const TDref* user, int spec);

// Records (or forgets, for a node without a session user) the owner user of a new set of node.
void ThOwnerMade(int th, unsigned node);
// The owner user of a set (false when none is known).
bool ThOwnerUser(int th, TDref* user);
// Forgets a killed set.
void ThOwnerForget(int th);
// Hands a set to another node (and that node's session user). 0 done, else the index error.
int ThSetNodeOwner(int th, unsigned node);
// The end of node's session: its NDX_life sets killed, the others parked. The number of sets
// parked.
int ThSessionEnd(unsigned node);
// Parks every set whose header names a node (start-up). The number parked.
int ThParkAll();
// For tests: forgets every owner user.
void ThOwnerReset();
// Records the owner user of a set (start-up: from the saved-set records).
void ThOwnerSetUser(int th, const TDref& user);
// Hands a set to node, whose session user is user. 0 done, else the index error.
int ThMoveToNode(int th, unsigned node, const TDref& user);
// The parked sets (header owner 0) that have no owner user.
int ThUnownedParked();
