// The index service (group 3): key searches into hit sets, information about an index or a hit
// set, and index browsing, answered through the server hooks of proghooks.h.
//
// X_ServPackIdx(pck) takes the packet (it is answered and freed, or handed on) and returns 0:
//   769, 773, 778, 779, 787, 788  find requests (keysearch.h); Ptr and Ptr2 are cleared on arrival
//   774                            IdxInfo
//   782, 783, 785, 786             browsing (ndxbrowse.h); 775 only from the server itself
//   anything else                  "Rossz pakli kod:%04x!" on the console, errInvSerReq (133)
// The server-internal codes 772, 775, 776, 780, 781 and 784 from a connection are refused with 133
// before any field is used. Searches and filtered browses run in time slices: a slice that is over
// (X_PckTimeOver) queues the operation's continuation (thcont.h; 772 for a search, 784 for a
// browse) and the server's continuation packet resumes it here or through ResumeContPacket; a
// client's cancel seen at a yield drops it without an answer.
//
// The projection's internal searches (only from the server itself):
//   776  the start search of a projection in an ordinary index: Ptr2 cleared, Ptr must name the
//        parked projection request (else 133); an AND search for that request's node, in slices;
//        its result set (or -1 without hits) goes back to the request through IsProj, which then
//        goes on as xxThProj; "many" is answered for the projection request (SendMany).
//   780, 781  a projection's search by key or reference (781: connected entries), OR: Ptr2 must
//        name a live projection (lab_fab thproj.h) and Ptr its request, ResTh be -1 or the
//        projection's next-level set (else 133). It runs at once (the projection step waits for
//        it in the same call) for the projection's node; its hits are added to the next-level
//        set, made on the first hit with its number written into ResTh. No answer: the projection
//        consumes the result. "Many" (an estimate reaching MaxNum) adds nothing.
//
// The end of a search: an AND without hits (or a search with an empty result) answers
// KEY_NOT_FOUND; "many" turns the request into saManyRecs {OrigCode, MaxNum = the estimate} with
// its Ptr and Ptr2 written as zero; a count answers saCountKeys (0 where a count fails); hits with
// NeedTh 0 and exactly one hit answer that record (first-record answer, no set); otherwise a hit
// set of the requester is made (sorted when the format word asks record strings) and answered by
// the format word: rfFULLTH_BIT the first page of its keys, rfTHONLY_BIT saThNew {set, size}, else
// its first record.
#pragma once
#include <cstdint>

#include "packet.h"
#include "pckcodes.h"

enum : uint16_t { TH_NEXT_FLAG = 8, TH_SINGLE_FLAG = 16 };

int X_ServPackIdx(PPacket pck);
