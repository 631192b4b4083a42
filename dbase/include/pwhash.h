// Password hashes of the user records: a salted slow hash (crypt(3), yescrypt "$y$"), stored in
// the password field as the own-set form of the crypt text. A password is never stored, logged or
// shown in the clear.
#pragma once
#include <string>

// Hashes the password bytes with a fresh random salt; *stored receives the own-set text for the
// password field. 0, or NO_MEM / QVFILE_OTHER_ERR when no salt or hash could be made.
int MakePasswordHash(const char* password, std::string* stored);
// True when the password matches a stored own-set hash; the comparison takes the same time
// wherever the texts differ. An empty or malformed stored value never matches.
bool CheckPasswordHash(const char* password, const char* stored);
