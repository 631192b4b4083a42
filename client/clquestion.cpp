// Question requests (clquestion.h): the raise rules and the answer layouts are there.
#include "clquestion.h"

#include <pthread.h>

#include <cstring>

#include "clcatalog.h"
#include "clevent.h"
#include "cllog.h"
#include "clreply.h"
#include "clrequest.h"
#include "qvdefs.h"
#include "qvunicode.h"
#include "srchpck.h"
#include "srvpck.h"
#include "vkexcept.h"

#define QVCLIENT(flags, ...) UnitLog(LOGCH_APP, "QVCLIENT", (flags), __VA_ARGS__)

namespace {

const char kSource[] = "stdmod/question";

size_t BodyLen(const Packet* p) { return GetPacketMem(const_cast<Packet*>(p))->length; }
const uint8_t* Bytes(const Packet* p) { return reinterpret_cast<const uint8_t*>(p); }
Packet* EventPacket(_tevent_* ev) {
  return (ev && (ev->Command == cmServiced || ev->Command == cmRefused))
             ? reinterpret_cast<Packet*>(ev->Param4)
             : nullptr;
}
// Clearing Param4 makes a second drop harmless and records that the event no longer owns a packet.
void DropPacket(_tevent_* ev) {
  if (Packet* p = EventPacket(ev)) {
    __FreePacket(p);
    ev->Param4 = 0;
  }
}

// Whether the calling thread may wait on the object's queue.
bool OwnsQueue(TManager* obj) {
  // A manager with NoThread set passes on whichever thread calls; otherwise the caller must be the
  // manager's own thread.
  return obj->NoThread || pthread_equal(obj->Thread.load(), pthread_self());
}

// A failure: thrown on a throwing thread; false otherwise.
template <class E>
bool Raise(const E& e) {
  if (GetThrowFlag()) throw e;
  return false;
}

// The text is used as a format string and must contain exactly one %d, which receives -1.
bool RaiseWaitFailed(const char* line) {
  QVCLIENT(1, line, -1);
  return Raise(varkona_exception(217, 18, kSource, __LINE__));
}

// The common rules for an event that is not the wanted answer; frees its packet. Always false
// when it returns.
bool RaiseUnexpected(_tevent_* ev) {
  if (ev->Command == cmTimeOut) {
    // The transport's deadline passed without an answer: a network failure, as for every other
    // request, not an unexpected event.
    return Raise(
        network_exception(130, kSource, __LINE__, "A szerver nem válaszolt a határidőn belül"));
  }
  if (ev->Command != cmServiced) {
    DropPacket(ev);
    return Raise(varkona_exception(217, uint16_t(ev->Command), kSource, __LINE__));
  }
  Packet* p = EventPacket(ev);
  // The code in the body is preferred; Param1 stands in when there is no packet or the body is
  // shorter than the two-byte code.
  uint16_t code = p && BodyLen(p) >= 2 ? p->Code : uint16_t(ev->Param1);
  if (p && (code == saError || code == saQCompileError || code == saNoMem)) {
    // Built from the packet, so it must exist before DropPacket frees it.
    varkona_exception e(p, kSource, __LINE__);
    DropPacket(ev);
    return Raise(e);
  }
  DropPacket(ev);
  return Raise(varkona_exception(216, code, kSource, __LINE__));
}

// saQCode: QSize bytes inside the body.
bool QCodeFits(const Packet* p) {
  if (BodyLen(p) < sizeof(rpQRun)) return false;
  rpQRun h;
  std::memcpy(&h, p, sizeof h);
  return sizeof(rpQRun) + size_t(h.QSize) <= BodyLen(p);
}

// The header is the same as for saQCode, but QSize counts 4-byte values here: a QSize of 3 needs
// 12 bytes after the header. On a body too short for the header, *count is left unset.
bool ProfileFits(const Packet* p, uint16_t* count) {
  if (BodyLen(p) < sizeof(rpQRun)) return false;
  rpQRun h;
  std::memcpy(&h, p, sizeof h);
  *count = h.QSize;
  return sizeof(rpQRun) + 4 * size_t(h.QSize) <= BodyLen(p);
}

// Returns 0 without a readable packet, so a nonzero result also tells the caller that EventPacket
// is not null.
uint16_t AnswerCode(_tevent_* ev) {
  Packet* p = EventPacket(ev);
  return p && BodyLen(p) >= 2 ? p->Code : 0;
}

// Sends the compiled question of a saQCode answer with the run flags and the blocks.
uint16_t SendCompiled(TManager* obj, const Packet* compiled, uint16_t flags,
                      const TQuestionArgs& args) {
  // Returning 0 looks like a failed send to the callers, which report both as network error 130.
  if (!compiled || !QCodeFits(compiled)) return 0;
  rpQRun h;
  std::memcpy(&h, compiled, sizeof h);
  std::vector<uint8_t> params = PackQuestionParams(args.Params);
  return Send_QuestionRequest(obj->Address, Bytes(compiled) + sizeof(rpQRun), h.QSize,
                              QREQ_RUN | flags, params.empty() ? nullptr : params.data(),
                              args.Sets);
}

// Waits for the hit set of a run; profile answers go into *profile (unexpected without one).
TQuestionResult WaitQuestion(TManager* obj, uint16_t id, std::vector<uint32_t>* profile,
                             const char* failed) {
  // Loops over profile and saWorkSt answers until a final one arrives. The default-constructed
  // result is what a thread that does not throw gets on failure.
  TQuestionResult none;
  for (;;) {
    _tevent_* ev = WaitEventForId(obj, id);
    if (!ev || ev->Command == cmAbort) {
      RaiseWaitFailed(failed);
      return none;
    }
    uint16_t code = AnswerCode(ev);
    if (ev->Command == cmServiced) {
      Packet* p = EventPacket(ev);
      if (code == saThNew && BodyLen(p) >= sizeof(apThNew)) {
        apThNew a;
        std::memcpy(&a, p, sizeof a);
        DropPacket(ev);
        TQuestionResult r;
        // Set number 0 becomes 0xFFFF with a count of 0. ThNum 7 with ThSize 120 gives Num 7 and
        // Count 120.
        r.Num = a.ThNum == 0 ? 0xFFFF : a.ThNum;
        r.Count = r.Num == 0xFFFF ? 0 : uint32_t(a.ThSize);
        return r;
      }
      uint16_t count = 0;
      // Values are appended, so a profile spread over several answers collects in order of
      // arrival. Without a profile vector this answer falls through to RaiseUnexpected.
      if (code == saQProfile && profile && ProfileFits(p, &count)) {
        for (uint16_t i = 0; i < count; ++i) {
          uint32_t v;
          std::memcpy(&v, Bytes(p) + sizeof(rpQRun) + 4 * size_t(i), 4);
          profile->push_back(v);
        }
        DropPacket(ev);
        continue;
      }
      if (code == saWorkSt) {
        DropPacket(ev);
        continue;
      }
      // The body must reach the end of the two-byte ErrCode before it is copied out.
      if (code == saError && BodyLen(p) >= offsetof(apExecErr, ErrCode) + 2) {
        int16_t err;
        std::memcpy(&err, Bytes(p) + offsetof(apExecErr, ErrCode), sizeof err);
        // Finding nothing is a normal outcome: it returns the default result without throwing,
        // while other error codes go on to RaiseUnexpected.
        if (err == KEY_NOT_FOUND) {
          DropPacket(ev);
          return none;
        }
      }
    }
    RaiseUnexpected(ev);
    return none;
  }
}

}  // namespace

// Builds a QRunParams head holding the total length and the count, followed by each string with
// its terminating zero. For "ab" and "c", 3 + 2 = 5 bytes follow the head and the count is 2. An
// empty vector means no parameters or a block longer than 65535 bytes.
std::vector<uint8_t> PackQuestionParams(const std::vector<std::string>& params) {
  if (params.empty()) return {};
  // Room for the head is reserved first and filled in at the end, when the total length is known.
  std::vector<uint8_t> b(sizeof(QRunParams), 0);
  for (const std::string& s : params) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  if (b.size() > 0xFFFF) return {};
  // Each parameter adds at least its zero byte, so once the size fits in 16 bits the count does
  // too.
  QRunParams h{uint16_t(b.size()), uint16_t(params.size())};
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

// The caller owns the returned packet and must free it; it is what Man_Question and
// Man_ExplainQuestion take as compiled.
Packet* CompileQuestion(TManager* obj, const char* text, uint32_t flags) {
  if (!obj || !text) return nullptr;
  if (!OwnsQueue(obj)) {
    RaiseWaitFailed("CompileQuestion/WaitEvent() failed: %d\n");
    return nullptr;
  }
  // Only the second byte of flags is passed on: 0x1234 becomes 0x1200.
  uint16_t id = Send_QText(obj->Address, text, flags & 0xFF00);
  if (!id) {
    Raise(network_exception(130, kSource, __LINE__));
    return nullptr;
  }
  _tevent_* ev = WaitEventForId(obj, id);
  if (!ev || ev->Command == cmAbort) {
    RaiseWaitFailed("CompileQuestion/WaitEvent() failed: %d\n");
    return nullptr;
  }
  // A refusal gives null without an exception even on a throwing thread, unlike in Man_Question,
  // where it is raised.
  if (ev->Command == cmRefused) {
    DropPacket(ev);
    return nullptr;
  }
  if (ev->Command == cmServiced && AnswerCode(ev) == saQCode && QCodeFits(EventPacket(ev))) {
    Packet* p = EventPacket(ev);
    // Detaches the packet from the event, which hands ownership to the caller.
    ev->Param4 = 0;
    return p;
  }
  RaiseUnexpected(ev);
  return nullptr;
}

// When text is given it is used and compiled is ignored. A profile vector is emptied before
// sending, so after a failed run it does not hold values from an earlier one.
TQuestionResult Man_Question(TManager* obj, const char* text, const Packet* compiled,
                             const TQuestionArgs& args, std::vector<uint32_t>* profile) {
  TQuestionResult none;
  if (!obj) return none;
  if (!OwnsQueue(obj)) {
    RaiseWaitFailed("Man_Question/WaitEvent() failed: %d\n");
    return none;
  }
  uint16_t flags = QRUN_RUN;
  if (profile) {
    profile->clear();
    flags |= QRUN_PROFILE;
  }
  uint16_t id;
  if (text) {
    std::vector<uint8_t> params = PackQuestionParams(args.Params);
    // The length includes the terminating zero.
    id = Send_QuestionRequest(obj->Address, text, std::strlen(text) + 1, flags,
                              params.empty() ? nullptr : params.data(), args.Sets);
  } else {
    id = SendCompiled(obj, compiled, flags, args);
  }
  if (!id) {
    Raise(network_exception(130, kSource, __LINE__));
    return none;
  }
  return WaitQuestion(obj, id, profile, "Man_Question/WaitEvent() failed: %d\n");
}

// The explanation comes back in the saQCode layout, with zero-terminated text where the compiled
// question would be.
std::string Man_ExplainQuestion(TManager* obj, const Packet* compiled, const TQuestionArgs& args) {
  if (!obj) return std::string();
  if (!OwnsQueue(obj)) {
    RaiseWaitFailed("Man_ExplainQuestion/WaitEvent() failed: %d\n");
    return std::string();
  }
  uint16_t id = SendCompiled(obj, compiled, QRUN_EXPLAIN, args);
  if (!id) {
    Raise(network_exception(130, kSource, __LINE__));
    return std::string();
  }
  _tevent_* ev = WaitEventForId(obj, id);
  if (!ev || ev->Command == cmAbort) {
    RaiseWaitFailed("Man_ExplainQuestion/WaitEvent() failed: %d\n");
    return std::string();
  }
  Packet* p = EventPacket(ev);
  if (ev->Command == cmServiced && AnswerCode(ev) == saQCode && QCodeFits(p)) {
    rpQRun h;
    std::memcpy(&h, p, sizeof h);
    const char* t = reinterpret_cast<const char*>(Bytes(p) + sizeof(rpQRun));
    // The zero must lie within QSize bytes, otherwise building the string would read past the
    // body. An answer without it is raised as unexpected.
    if (h.QSize > 0 && std::memchr(t, 0, h.QSize)) {
      std::string text(t);
      DropPacket(ev);
      return text;
    }
  }
  RaiseUnexpected(ev);
  return std::string();
}

// Sends the text without parameters, sets or profiling, so a profile answer would count as
// unexpected here.
TQuestionResult Send_Question(TManager* obj, const char* text) {
  TQuestionResult none;
  if (!obj || !text) return none;
  QVCLIENT(4, "Send_Question: '%s'\n", VarkonaToIso(text).c_str());
  if (!OwnsQueue(obj)) {
    RaiseWaitFailed("Send_Question/WaitEvent() failed: %d\n");
    return none;
  }
  uint16_t id = Send_QText(obj->Address, text, QRUN_RUN);
  if (!id) {
    Raise(network_exception(130, kSource, __LINE__));
    return none;
  }
  return WaitQuestion(obj, id, nullptr, "Send_Question/WaitEvent() failed: %d\n");
}
