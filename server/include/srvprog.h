// The server's side of the search engine: the hooks of prog/ pointed at the server's queues,
// answers, clock and test mode; continuation packets routed to their resume path and released on
// every free; the internal-request hooks of the answer path and the cancel path.
#pragma once
#include "packet.h"

// srStoreSet and srLoadSet as the session may send them (the route of both codes): a store changes
// a record and answers it whole, so it needs the read and the write right, and a record of a type
// with a secret field (a user record) is never stored into, whoever asks, since its answer would
// carry the password hash; a load reads a record's references and needs the read right. A refusal
// is error 71 and changes nothing; otherwise the saved-set service (prog/thsaved.h) serves it.
int SavedSetRoute(PPacket p);
// The hit-set and the index service as the session may use them (the route of their codes that
// make sets or listings): a session without the read right gets 71 for a request that would put
// texts made from records (display strings under a format word that asks them, sort strings of a
// sort-definition record) into a set or a key listing, as a record read gets 71; the rest is
// served as ever (X_ServPackTh, X_ServPackIdx).
int HitSetRoute(PPacket p);
int IndexRoute(PPacket p);

// Installs everything above (called once the services are in place; tests call it too).
void InstallProgServerHooks();

// Hit-set work runs outside any write-cache bracket: the index pages it changes wait in the page
// cache until the next bracket, whose write-out (the intent file, its forcing, the files) takes
// them all, in whatever request comes next. Left to grow, a flood of sessions making and dropping
// large sets made that one write-out hold the thread for seconds (often in another user's
// login). So the waiting pages are bounded: a slice of work ends once they reach
// HITSET_PAGES_BOUND (the yield test asks for it), and after the packet they are written out in
// a bracket of their own. Counting them walks the page cache, so the walk is made only when the
// pages changed since the last count (the cache counts them, NdxPagesDirtied) could have reached
// the bound, and at most once per PAGES_COUNT_EVERY of them.
enum : unsigned { HITSET_PAGES_BOUND = 256, PAGES_COUNT_EVERY = 32 };
// The index pages changed and not yet written (a walk of the page cache).
unsigned WaitingIndexPages();
// 1 when the waiting pages have reached the bound and can be written out (no bracket open, changes
// allowed); the cheap test above.
int WaitingPagesFull();
// Writes them out in an index transaction of their own when WaitingPagesFull; 1 when it did.
int WriteOutWaitingPages();
