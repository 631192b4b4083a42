// The system service: program registration, login checked against the user's stored password
// hash, logout, program end, attach and detach of connections, the feature exchange, and the
// routing of the other system requests.
//
// Trust: a login names an account (the user's login name, its key in the login-name index) and
// a password; the server finds the account's record, checks the password against the salted hash
// in the record's password field, and from then on the session's record reference, gateway kind
// and administrator right are the server's, never the client's word. A node that only registered
// may send just what a client needs before logging in (UserAdmits). Passwords are never logged,
// shown or kept: the login packet kept for the session has its password bytes wiped.
//
// Login request body (srLogIn 0x0104):
//   off  field          width
//    0   Code           u16   0x0104
//    2   UserDref       6     null, or the account's record
//    8   UserUName      30    the session name: N, N>d, P>N or P>N>d (N the account or the
//                             record's login-name override, d decimal digits, P without '>')
//   38   UserNum        u8    0 or 1; a gateway account 0..130
//   39   AcctLen        u8    1..29
//   40   Account        AcctLen bytes, own character set
//   40+A PwLen          u8    1..128
//   41+A Password       PwLen bytes (UTF-8, no NUL)
// Every refusal from the body check on is error 133 with the text "Login hiba.", the same bytes
// whatever failed. A good login is answered with a 12-byte saOk whose bytes 6-11 hold the
// verified record reference.
//
// Rate limit per node: after the k-th consecutive failed login (k = 1..4) the next one is looked
// at only 2^(k-1) seconds later; an earlier one is refused unexamined and uncounted; the fifth
// failure ends the node's program and drops its connection. A good login or the program's end
// resets the count. It bounds one connection, not a peer that opens many.
#pragma once
#include "dbdesc.h"
#include "dref.h"
#include "packet.h"
#include "pckcodes.h"
#include "srvloop.h"
#include "srvpck.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t { MAX_USER_NUM = 130 };
enum : uint8_t { LOGIN_ACCT_MAX = 29, LOGIN_PW_MAX = 128, LOGIN_MAX_FAILURES = 5 };

// What the server knows of a node's session beyond the user record: memory only.
// The rights of a user record (the items of its attribute field JOGOK, by name).
enum : uint8_t { RIGHT_READ = 1, RIGHT_WRITE = 2, RIGHT_DELETE = 4, RIGHT_ADMIN = 8 };

struct TUserAuth {
  uint8_t Verified;  // 1 while a checked login holds the node
  uint8_t IsAdmin;
  uint8_t Rights;    // RIGHT_* of the verified user record
  uint8_t Gateway;   // IsSpecUser of the account: 0, 1 web, 3 Z39.50
  uint8_t Failures;  // consecutive failed logins
  uint64_t NextTry;  // millisecond clock before which a login is refused unexamined
  TDref Ref;         // the verified user record
  uint8_t AcctLen;
  char Account[LOGIN_ACCT_MAX + 1];  // own set, NUL-terminated
};
extern TUserAuth _UserAuthArr[USER_NODES];
extern _PUserInfo WwwUserInfo, Z3950UserInfo;

// One account as its record holds it.
struct TUserAccount {
  TDref Ref;
  std::string Hash;      // the password field's crypt text (own set); empty: locked account
  std::string Override;  // the login-name override; empty when none
  bool Admin = false;
  uint8_t Rights = 0;  // RIGHT_*: "olvas", "ír", "töröl", "admin" of JOGOK
};
// acctDamaged: the index of login names is damaged (a page its check refused): the login fails,
// and its log line says why.
enum : int { acctFound = 0, acctUnknown = 1, acctAmbiguous = 2, acctDamaged = 3 };
// Looks the account name (own set, len bytes) up: exactly one user record whose login name it
// is, read. Default IndexUserAccounts.
extern int (*UserAccountHook)(const char* account, unsigned len, TUserAccount* out);
// The lookup through the index of login names (34, a key per name): the key the name gets there,
// the record its entry names, read; acctUnknown unless that record holds the name byte for byte,
// acctDamaged when the index's look-up met a damaged page.
int IndexUserAccounts(const char* account, unsigned len, TUserAccount* out);
// The key of a login name in that index, cut as the record upkeep cuts it (from the key list of
// a scratch user record holding the name); acctUnknown when the name makes none.
int UserLoginKey(const char* account, unsigned len, std::string* key);
// The user record the index names for a login name: acctFound with *ref, acctUnknown, or
// acctDamaged.
int FindUserLoginRecord(const char* account, unsigned len, TDref* ref);
// Reads an account from a user record: the field IsSecretField names (a crypt text, else the
// account is locked), the login-name override (field 46) and the items "olvas", "ír", "töröl" and
// "admin" of the attribute field JOGOK. 0.
int UserAccountFromRecord(PMemRec mr, TUserAccount* out);
// The password check (default CheckPasswordHash) and the millisecond clock (default monotonic):
// test seams.
extern bool (*UserPasswordCheckHook)(const char* password, const char* stored);
extern uint64_t (*UserClockHook)();
// The fixed hash an unknown or locked account is checked against, so that its refusal takes as
// long as a wrong password.
const std::string& DummyPasswordHash();

// The index-19 add or delete of one login key (the index engine's add-or-delete on the logged-in
// users index; default: nothing, 0). Index error codes.
extern int (*LoginIndexHook)(int add, const TDref* dref, const char* key);
// Stand-ins of other services, replaced where those are built: release of a node's record locks
// (all = 1 also the permanent ones), the kill of every hit set of a node, the repair of saved sets
// (dref null and node 0xFFFF: of all users), the idle-user purge.
extern void (*UnlockUserHook)(int node, int all);
extern void (*KillNodeHitSetsHook)(int node);
extern void (*UpdateOthRecordsHook)(const TDref* dref, uint16_t node);
extern void (*PurgeIdleUsersHook)(int level);

struct SetUserNdxArg {
  int add;
  TDref UserDref;
  const char* key;
};
// Adds or removes one login key in index 19: 0; KEY_EXIST when the key is there already with
// another record; KEY_PROC_ERR for any other failure of an add. Removing always gives 0.
int SetUserNdx(void* arg);
// The login key text: the session name (at most 30 bytes), "B", node + 1, "C".
std::string UserString(const char* uname, int node);
// 1 web gateway prefix, 3 Z39.50 gateway prefix, else 0 (own-set bytes, len bytes).
int IsSpecUser(const char* name, unsigned len);
PPacket FindUserPacket(const TDref* UserDref, int SpecUser);
// Whether the requester (null: the server itself) may end or take over the session of node: the
// server, the same verified user record, or an administrator.
bool UserMayActOn(const _TUserInfo* requester, int node);
// The node number of a record of the table; 0 when it is none.
int UserNodeOf(const _TUserInfo* info);

// The system service: its own codes, and the group's codes that no row of the route table
// names (0x010F dropped unanswered, the rest 133). Handed a code of another row of the group, it
// passes it on to that row's handler.
int X_ServPackSys(PPacket pck);
void _ProgOut(_PUserInfo info);
void _LogOut(_PUserInfo info);
void X_FeatureRequest(PPacket rp);

// Puts the system service's rows and the group's entry in the route table.
void InstallSystemService();
// For tests: the user table, the group's installed rows, the slots, the hooks and the rate limits
// back to their start.
void ResetSystemServiceForTests();
