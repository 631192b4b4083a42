// The core session (clsession.h): the state diagram and the exit codes are there.
//
// Answer bodies are read only after their length is checked; an answer to an id that nothing
// waits for is freed (saOk, saSendMessage) or ends the session (network exception 131).
#include "clsession.h"

#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "clcatalog.h"
#include "clexcept.h"
#include "cllog.h"
#include "clnetdeliver.h"
#include "clnetwork.h"
#include "clobject.h"
#include "clrequest.h"
#include "clrun.h"
#include "cltexts.h"
#include "cltimer.h"
#include "pckcodes.h"
#include "qvdate.h"
#include "qvunicode.h"
#include "srvpck.h"
#include "vkexcept.h"
#include "wdbdesc.h"

#define CORELOG(flags, ...) UnitLog(LOGCH_APP, "CORE", (flags), __VA_ARGS__)

namespace {

enum : uint32_t { ECHO = LOGM_ECHO };
// CF_START_AT_ONCE creates the worker when the core object is initialised instead of after the
// login, and such a worker skips the parameter loading. CF_NO_WORKER suppresses both creations.
enum : uint32_t {
  WORKER_CREATE_FLAGS = 0x44000000u,
  CF_NO_WORKER = 0x800000u,
  CF_START_AT_ONCE = 0x400u,
  CF_PARAMS_LOADED = 0x400000u,
  CF_RESULT_IS_EXIT = 0x1000000u
};
// SendLogin writes the account and password lengths into one byte each, so these limits must stay
// at or below 255. BuildSessionName and SendUserLogin test against the same values before a packet
// is built.
enum : size_t { LOGIN_NAME_MAX = 29, ACCOUNT_MAX = 29, PASSWORD_MAX = 128 };

// ArmAlive reads the interval when it sets a timer, so a change made while one is running takes
// effect from the next arming.
std::atomic<uint32_t> g_alive_ms{50000};
std::atomic<TLibraryParamLoader> g_param_loader{nullptr};

size_t BodyLen(const Packet* p) { return GetPacketMem(const_cast<Packet*>(p))->length; }
const uint8_t* Bytes(const Packet* p) { return reinterpret_cast<const uint8_t*>(p); }

// An error answer with its head and its text ended inside the body.
bool ErrorAnswerOk(const Packet* p) {
  size_t len = BodyLen(p);
  if (len < offsetof(apExecErr, Str) + 1) return false;
  return std::memchr(Bytes(p) + offsetof(apExecErr, Str), 0, len - offsetof(apExecErr, Str)) !=
         nullptr;
}
// The code is signed 16-bit and is copied out with memcpy, which works whatever the alignment of
// the field in the packet.
int ErrorCodeOf(const Packet* p) {
  int16_t code;
  std::memcpy(&code, Bytes(p) + offsetof(apExecErr, ErrCode), sizeof code);
  return code;
}
std::string ErrorTextOf(const Packet* p) {
  return DbdescCwiToIso(reinterpret_cast<const char*>(Bytes(p) + offsetof(apExecErr, Str)));
}

void Free(Packet* p) {
  if (p) __FreePacket(p);
}

// The packet dump of other threads may be reading the description (clnetdeliver.h).
void FreeDescription() {
  std::unique_lock<std::shared_mutex> l(DescriptionLock());
  FreeDBDESCQVM();
}

// A client exception made from the answer; the packet is freed first.
[[noreturn]] void ThrowAnswer(Packet* p) {
  varkona_exception e(p, "client/clsession", __LINE__);
  Free(p);
  throw e;
}
[[noreturn]] void ThrowUnexpected(Packet* p, uint16_t code) {
  Free(p);
  throw varkona_exception(216, code, "client/clsession", __LINE__);
}

// The code goes through intptr_t so that a negative value survives the trip: -32 is widened with
// its sign and OnExit narrows it back to -32. The second parameter stays 0, which tells OnExit
// that the worker did not ask for this stop. With fatal set, a message that cannot be posted ends
// the process at once.
void PostStop(TClientObject* core, int code, bool fatal = false) {
  if (PostMessage(core, cmDelayedBreak, uintptr_t(intptr_t(code)), 0, 0, 0, 0) != 1 && fatal)
    std::exit(-31);
}

void MarkOffline(TCoreSession* s) { s->Context->ConnectionState.SetSecond(); }

void FreeLegacyParts(TCoreSession* s) {
  for (Packet* p : s->LegacyParts) Free(p);
  s->LegacyParts.clear();
}

// Drops every pending step. A cleared id can no longer match in OnServiced, so a late answer to it
// takes the path for unexpected packets there. It leaves LoggedIn, Registered and the module
// buffers alone; callers reset those themselves where needed.
void Forget(TCoreSession* s) {
  if (s->ModuleReqId) Network_KillPacket(s->ModuleReqId);
  s->FeatureReqId = s->CompressReqId = s->ProgObjReqId = s->UserReqId = 0;
  s->LoginReqId = s->ModuleReqId = s->AliveReqId = 0;
  if (s->AliveTimer) KillTimer(s->AliveTimer);
  s->AliveTimer = 0;
}

uint16_t Address(const TCoreSession* s) { return s->Context->ServerAddress; }

// Returns true without a second timer when one is already running, so both the login and the
// keep-alive answer may call it. False means that no timer could be set.
bool ArmAlive(TClientObject* core, TCoreSession* s) {
  if (s->AliveTimer) return true;
  s->AliveTimer = SetTimer(core, g_alive_ms.load(), cmProgAlive, 0, 0, 0, 0, 0);
  return s->AliveTimer != 0;
}

// Sends a request that consists of its code alone. The result is the id to wait for, and 0 means
// that no packet was allocated or sent.
uint16_t SendSmall(uint16_t address, uint16_t code, uint16_t flags, bool reply) {
  Packet* p = R_AllocPacket(16, address);
  if (!p) return 0;
  p->Code = code;
  return Network_SendPacket(p, flags, 0xFFFF, reply);
}

// ---- Steps ----------------------------------------------------------------------------------

void SendUserLogin(TClientObject* core, TCoreSession* s) {
  TClientContext& ctx = *s->Context;
  std::string name = BuildSessionName(ctx);
  if (name.empty() || ctx.UserName.empty() || ctx.UserName.size() > ACCOUNT_MAX ||
      ctx.Password.empty() || ctx.Password.size() > PASSWORD_MAX) {
    CORELOG(1, "A bejelentkezés adatai hibásak (név, jelszó).\n");
    PostStop(core, 6);
    return;
  }
  s->LoginReqId = SendLogin(Address(s), nullptr, name, ctx.UserNumber, ctx.UserName, ctx.Password);
  if (!s->LoginReqId) PostStop(core, 14);
}

// Both download formats end here. Clearing ModuleReqId closes the download step, so a further
// packet under that id is no longer taken for module data.
void StartLogin(TClientObject* core, TCoreSession* s) {
  s->ModuleReqId = 0;
  Message(core, cmmLoadModule, 0, 0, 0, 0, 0);
  SendUserLogin(core, s);
}

// Clears whatever an earlier connection left behind before asking for the description again. It
// reports failure only through a ModuleReqId of 0, which the callers must check. The features
// packet must already be stored in the context when this runs, because the module name may depend
// on it.
void RequestDescription(TCoreSession* s) {
  TClientContext& ctx = *s->Context;
  std::string name = ctx.DescModuleName ? ctx.DescModuleName : "dbdescs";
  // With the default name "dbdescs" the letter is 's', which makes OnModuleAnswer ask for a second
  // module, "dbdesca", once the first pair of legacy parts is complete. The empty test protects
  // back(), which is undefined on an empty string.
  s->ModuleLetter = name.empty() ? 0 : char(std::tolower(static_cast<unsigned char>(name.back())));
  MarkOffline(s);
  s->Module.Reset();
  FreeDescription();
  FreeLegacyParts(s);
  const Packet* features = static_cast<const Packet*>(ctx.ServerFeatures);
  const FEATUREITEM* vers = FindFeatureItem(features, FEATURE_VERSION);
  // Byte 15 of the item is read only when its own Size covers it, hence the minimum of 16.
  if (vers && vers->Size >= 16 && (reinterpret_cast<const uint8_t*>(vers)[15] & 0x10)) {
    ctx.DescModuleName = "dbdescx";
    name = "dbdescx";
  }
  s->ModuleName = name;
  s->ModuleReqId = SendReadModule(Address(s), name.c_str());
}

// Common end of a failed download. It releases the collected parts as well, so a packet already
// pushed into LegacyParts must not be freed by the caller too.
void FailDownload(TClientObject* core, TCoreSession* s, const std::string& why) {
  CORELOG(1 | ECHO, "Az adatbázis leírás letöltése sikertelen [%s]\n", why.c_str());
  Forget(s);
  s->Module.Reset();
  FreeLegacyParts(s);
  PostStop(core, 9);
}

// The downloaded module becomes the current description, loaded from the buffer as it came.
bool LoadModule(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::unique_lock<std::shared_mutex> l(DescriptionLock());
  if (LoadDbdescPE32Bytes(name.c_str(), bytes.data(), bytes.size(), &DbdescInfo) != Success)
    return false;
  DbaseInfo = DbdescInfo.pdbi;
  return DbaseInfo != nullptr;
}

// Handles two formats: saWinModule pieces collected in s->Module, and legacy body and table
// packets kept whole in LegacyParts. While more pieces are due, ModuleReqId stays set so that the
// next answer under the same id comes back here.
void OnModuleAnswer(TClientObject* core, TCoreSession* s, Packet* p, uint16_t code) {
  if (code == saWinModule) {
    std::string failure;
    int r = s->Module.Add(p, &failure);
    Free(p);
    if (r == CModuleDownload::FAILED) return FailDownload(core, s, failure);
    if (r == CModuleDownload::MORE) return;
    bool ok = LoadModule(s->ModuleName, s->Module.Buffer());
    s->Module.Reset();
    if (!ok) return FailDownload(core, s, "cannot load dbaseinfo");
    return StartLogin(core, s);
  }
  if (code == saModBody || code == saModTable) {
    // Four is the most a download can need: two modules with a body and a table each. A packet
    // refused here is not yet in the list and has to be freed separately.
    if (BodyLen(p) < sizeof(saModuleBody) || s->LegacyParts.size() >= 4) {
      Free(p);
      return FailDownload(core, s, "bad module data");
    }
    // From here the list owns p. An odd count means that half of a pair is still missing. For
    // "dbdescs" the count reaches 2, "dbdesca" is requested, and the merge below starts at 4; for
    // a name with another last letter it starts at 2.
    s->LegacyParts.push_back(p);
    if (s->LegacyParts.size() % 2) return;
    if (s->ModuleLetter == 's') {
      // Clearing the letter ensures that the second module is asked for once only; the next
      // complete pair then falls through to the merge.
      s->ModuleLetter = 0;
      s->ModuleName = "dbdesca";
      s->ModuleReqId = SendReadModule(Address(s), "dbdesca");
      if (!s->ModuleReqId) PostStop(core, 14);
      return;
    }
    for (size_t i = 0; i + 1 < s->LegacyParts.size(); i += 2) {
      Packet* a = s->LegacyParts[i];
      Packet* b = s->LegacyParts[i + 1];
      // Body and table may arrive in either order. Only the local pointers are swapped, and the
      // check after it rejects a pair made of two bodies or two tables.
      if (a->Code == saModTable) std::swap(a, b);
      if (a->Code != saModBody || b->Code != saModTable || !MergeLegacyModule(a, b))
        return FailDownload(core, s, "bad module data");
    }
    FreeLegacyParts(s);
    return StartLogin(core, s);
  }
  if (code == saError || code == saNoMem || code == saQCompileError) ThrowAnswer(p);
  ThrowUnexpected(p, code);
}

// First answer of a new connection. Registered is set here because OnExit withdraws the program
// object only if the server has accepted it.
void OnRegistered(TClientObject* core, TCoreSession* s, Packet* p, uint16_t code) {
  s->ProgObjReqId = 0;
  if (code == saSetProgramObj) {
    Free(p);
    s->Registered = 1;
    s->FeatureReqId = Send_FeatureOp(Address(s));
    if (!s->FeatureReqId) PostStop(core, 14);
    return;
  }
  if (code == saError) ThrowAnswer(p);
  ThrowUnexpected(p, code);
}

// The answer packet itself is kept as ctx.ServerFeatures, because RequestDescription searches it
// later, possibly only after the compression answer. The context owns it until the next features
// answer, OnExit or FreeCoreSession frees it.
void OnFeatures(TClientObject* core, TCoreSession* s, Packet* p, uint16_t code) {
  s->FeatureReqId = 0;
  if (code != saFeatureOp || BodyLen(p) < sizeof(apFeatureOperation)) {
    Free(p);
    PostStop(core, 14);
    return;
  }
  TClientContext& ctx = *s->Context;
  Free(static_cast<Packet*>(ctx.ServerFeatures));
  ctx.ServerFeatures = p;
  bool sent = false;
  if (FindFeatureItem(p, FEATURE_SET) && FindFeatureItem(p, FEATURE_COMPRESSION)) {
    if (ctx.CompressionMode != 0) {
      Packet* q = R_AllocPacket(32, Address(s));
      if (q) {
        rpFeatureOperation h{};
        h.Code = srFeatureOp;
        h.Request = 3;
        h.Count = 1;
        std::memcpy(q, &h, sizeof h);
        FEATUREITEM it{};
        it.Size = 9;
        it.Identifier = 8;
        uint8_t* b = reinterpret_cast<uint8_t*>(q);
        std::memcpy(b + sizeof h, &it, sizeof it);
        b[sizeof h + sizeof it] = 1;  // on; the 4-byte end mark after it stays zero
        s->CompressReqId = Network_SendPacket(q, SF_REQUEST, 0xFFFF, true);
        sent = s->CompressReqId != 0;
      }
    } else {
      CORELOG(5, "A hálózati forgalom tömörítése le van tiltva a kliensen.\n");
    }
  } else {
    CORELOG(5, "A szerver nem támogatja a hálózati forgalom tömörítését.\n");
    ctx.CompressionMode = 0;
  }
  // When the compression request is on its way, OnCompression continues the sequence. In the other
  // cases, including a failed allocation or send, the session goes on uncompressed and the
  // description is requested right here.
  if (!sent) RequestDescription(s);
  if (!s->ModuleReqId && !sent) PostStop(core, 14);
}

void OnCompression(TClientObject* core, TCoreSession* s, Packet* p, uint16_t code) {
  s->CompressReqId = 0;
  Free(p);
  if (code != saOk) {
    PostStop(core, 14);
    return;
  }
  // Only the server's consent switches the connection to envelopes (answers unwrapped from mode 1
  // on, requests wrapped in mode 2).
  Network_SetCompression(s->Context->CompressionMode);
  CORELOG(5, "A hálózati forgalom tömörítése engedélyezve.\n");
  RequestDescription(s);
  if (!s->ModuleReqId) PostStop(core, 14);
}

// The answer is copied to a local before the packet is freed, and UserDref is stored in the
// context because cmStart passes its address on.
void OnLoginAnswer(TClientObject* core, TCoreSession* s, Packet* p, uint16_t code) {
  s->LoginReqId = 0;
  TClientContext& ctx = *s->Context;
  if (code != saOk || BodyLen(p) < sizeof(apLogInOk)) {
    Free(p);
    s->LoggedIn = 0;
    PostStop(core, 6);
    return;
  }
  apLogInOk ok;
  std::memcpy(&ok, p, sizeof ok);
  Free(p);
  ctx.UserDref = ok.UserDref;
  s->LoggedIn = 1;
  Message(core, cmStart, reinterpret_cast<uintptr_t>(&ctx.UserDref), 0, 0, 0, 0);
  // After a reconnect the login is repeated while the earlier worker may still exist; the
  // WorkerObject test keeps a second one from being created.
  if (!(ctx.Flags & (CF_START_AT_ONCE | CF_NO_WORKER)) && !ctx.WorkerObject) {
    TManager* w = CreateManager(0, WORKER_CREATE_FLAGS, ProgramMainThread, &ctx);
    if (!w) {
      // Both stops are posted, but cmDelayedBreak acts only on the first one it handles, so the
      // run ends with -32.
      PostStop(core, -32);
      PostStop(core, 14);
      return;
    }
    ctx.WorkerObject.store(w);
    ctx.HostObject.store(w);
  }
  ctx.ConnectionState.SetFirst();
  if (!ArmAlive(core, s)) PostStop(core, -32);
}

// The keep-alive runs as a chain: the timer fires, OnProgAlive sends the request, and this answer
// arms the timer again. An answer other than saOk ends the run with 14.
void OnAlive(TClientObject* core, TCoreSession* s, Packet* p, uint16_t code) {
  s->AliveReqId = 0;
  Free(p);
  if (code != saOk) {
    PostStop(core, 14);
    return;
  }
  if (!ArmAlive(core, s)) PostStop(core, -32);
}

// Takes ownership of the answer packet and passes it to the step whose id matches. Certain server
// errors are handled before that, whatever the id; an error with another code goes to the waiting
// step, so a refused login, for example, reaches OnLoginAnswer and ends with code 6.
void OnServiced(TClientObject* core, TCoreSession* s, _tevent_* ev) {
  Packet* p = reinterpret_cast<Packet*>(ev->Param4);
  if (!p) return;
  uint16_t id = uint16_t(ev->Param3);
  if (BodyLen(p) < 2) {
    Free(p);
    return;
  }
  uint16_t code = p->Code;
  if (code == saError && !ErrorAnswerOk(p)) {
    Free(p);
    Forget(s);
    throw varkona_exception(216, code, "client/clsession", __LINE__);
  }
  if (code == saError) {
    int err = ErrorCodeOf(p);
    switch (err) {
      case 109:
      case 211:
      case 212:
      case 213:
      case 214:
      case 215:
        CORELOG(1, "QV szerver hibát jelzett: %s %s\n", ServerErrorText(unsigned(err)).c_str(),
                ErrorTextOf(p).c_str());
        Free(p);
        Forget(s);
        PostStop(core, 14);
        return;
      // These two are only logged. The pending ids stay as they are and the session continues.
      case 205:
      case 206:
        CORELOG(0, "QV szerver: %s\n", ServerErrorText(unsigned(err)).c_str());
        Free(p);
        return;
      // The exception is quiet, so ReportException does not print it. CoreObjectHandler then posts
      // cmReconnect in reconnect mode, and otherwise stops the run with -1.
      case 207:
      case 210: {
        Free(p);
        Forget(s);
        network_exception e(unsigned(err), "client/clsession", __LINE__);
        e.SetQuiet(true);
        throw e;
      }
      case 218:
        CORELOG(1 | ECHO, "Másik szerver indult, a program kilép [%s]\n", ErrorTextOf(p).c_str());
        Free(p);
        Forget(s);
        PostStop(core, 64);
        return;
      default: break;
    }
  }
  // An idle step holds id 0. Without this branch, an answer with id 0 would match the first idle
  // step, for example ProgObjReqId once registration is over.
  if (id == 0) {
    // nothing is pending under id 0
  } else if (id == s->ProgObjReqId) {
    return OnRegistered(core, s, p, code);
  } else if (id == s->FeatureReqId) {
    return OnFeatures(core, s, p, code);
  } else if (id == s->CompressReqId) {
    return OnCompression(core, s, p, code);
  } else if (id == s->ModuleReqId) {
    return OnModuleAnswer(core, s, p, code);
  } else if (id == s->LoginReqId) {
    return OnLoginAnswer(core, s, p, code);
  } else if (id == s->AliveReqId) {
    return OnAlive(core, s, p, code);
  }
  Free(p);
  if (code == saOk || code == saSendMessage) return;
  CORELOG(1 | ECHO, "Nem várt pakli érkezett a szervertől (code:%04x pckid:%d)\n", unsigned(code),
          int(id));
  Forget(s);
  throw network_exception(131, "client/clsession", __LINE__);
}

void OnNetworkStatus(TClientObject* core, TCoreSession* s, _tevent_* ev) {
  TClientContext& ctx = *s->Context;
  // Cleared for every status value. OnExit looks at both flags, so it sends no logout or
  // deregistration until a new registration and login have succeeded.
  s->LoggedIn = s->Registered = 0;
  int status = int(intptr_t(ev->Param1));
  int code = int(intptr_t(ev->Param2));
  int err = int(intptr_t(ev->Param3));
  switch (status) {
    case 1:
      MarkOffline(s);
      PostStop(core, code, true);
      break;
    case 2: {
      if (ctx.Flags & CF_RECONNECT)
        CORELOG(0, "QV szerver megy (%u)\n", unsigned(s->ConnectCount++));
      // A new connection starts uncompressed; the negotiation below decides again.
      Network_SetCompression(0);
      // The address of the previous connection is given back before a new one is taken. A negative
      // result becomes NO_ADDRESS, so the next connection knows that there is nothing to give
      // back.
      if (ctx.ServerAddress != NO_ADDRESS) CheckOutServer(core, ctx.ServerAddress);
      int a = CheckIntoServer(core);
      ctx.ServerAddress = a < 0 ? uint16_t(NO_ADDRESS) : uint16_t(a);
      s->ServerUp = 1;
      // The old ids belong to the previous connection. They have to go before SetProgObj stores
      // the new one, because Forget clears ProgObjReqId too.
      Forget(s);
      s->ProgObjReqId = SetProgObj(
          ctx.ServerAddress, 0, ctx.ProgramVersion ? ctx.ProgramVersion : uint16_t(CLIENT_QVVER));
      break;
    }
    case 4:
      MarkOffline(s);
      // Repeated failures with the same error are logged once: the sequence 111, 111, 113 gives
      // two lines. ServerUp does the same for the message about the lost server, which appears
      // only on the change from up to down.
      if (err != 0 && err != s->LastCommError) {
        CORELOG(1, "Kommunikációs hiba (%u): %s\n", unsigned(err), ErrnoText(err).c_str());
        s->LastCommError = err;
      }
      if (s->ServerUp) {
        if (ctx.Flags & CF_RECONNECT)
          CORELOG(0, "QV szerver nem megy (%u)\n", unsigned(s->ConnectCount));
        s->ServerUp = 0;
      }
      Forget(s);
      // Without reconnect mode nothing would bring the session back: whatever step it was in
      // (registration, features, module download, login, the worker's requests), the run ends
      // at once with the network error code.
      if (!(ctx.Flags & CF_RECONNECT)) PostStop(core, EXIT_NETWORK_LOST);
      break;
    case 5:
      MarkOffline(s);
      PostStop(core, 3, true);
      break;
    case 6:
      if (s->ServerUp) {
        char text[128];
        CORELOG(3, "Kapcsolódás a Varkona szerverhez: %s\n",
                Network_AddressText(text, sizeof text));
      }
      break;
    default: break;
  }
}

// The timer has fired, so its handle is cleared and ArmAlive can set a new one. No request goes
// out while an earlier one is unanswered or while the connection is down; a later login starts the
// chain again.
void OnProgAlive(TCoreSession* s) {
  s->AliveTimer = 0;
  if (s->AliveReqId || !Network_IsConnected()) return;
  s->AliveReqId = SendSmall(Address(s), srProgramExists, SF_REQUEST, true);
}

void StartWorker(TClientObject* core, TClientContext& ctx) {
  TManager* w = CreateManager(0, WORKER_CREATE_FLAGS, ProgramMainThread, &ctx);
  if (!w) {
    PostStop(core, -32);
    return;
  }
  ctx.WorkerObject.store(w);
  ctx.HostObject.store(w);
}

// Ends the session and deletes s. Data is cleared first, so a message that arrives later finds no
// session and CoreObjectProc takes its branch for that case. The logout requests come before
// PostQuit and undo the setup in reverse: first the login, then the program object.
void OnExit(TClientObject* core, TCoreSession* s, _tevent_* ev) {
  TClientContext& ctx = *s->Context;
  int code = int(intptr_t(ev->Param1));
  core->Data = nullptr;
  ctx.Flags |= CF_ENDING;
  Free(static_cast<Packet*>(ctx.ServerFeatures));
  ctx.ServerFeatures = nullptr;
  if (s->AliveTimer) KillTimer(s->AliveTimer);
  s->AliveTimer = 0;
  try {
    if (Network_IsConnected()) {
      if (s->LoggedIn) {
        SendSmall(Address(s), srLogOut, SF_LOGOUT, false);
        CORELOG(5, "Kijelentkezés...\n");
      }
      if (s->Registered) SendSmall(Address(s), srDelProgramObj, SF_LOGOUT, false);
    }
  } catch (const varkona_exception& e) {
    CORELOG(1, "Error while logging out: %s\n", e.what());
  }
  PostQuit(code);
  FreeLegacyParts(s);
  FreeDescription();
  // The exchange takes the pointer out of the context in one step, so the creator's reference is
  // released exactly once, by DestroyObject below.
  if (TClientObject* w = ctx.WorkerObject.exchange(nullptr)) {
    ctx.HostObject.store(nullptr);
    // A worker that asked for the exit itself has done its work and only ends its thread now:
    // that end is waited for while the creator's reference still holds the record, so that the
    // release below is the last one and joins the thread here. Otherwise the thread's own last
    // release would leave the destruction to a message that may come after the loop has ended,
    // and the thread would run on while the process ends. For any other exit the run keeps a
    // handle on the worker's end and waits for it (bounded) before the process ends.
    if (TManager* m = AsManager(w)) {
      // Param2 is the worker only when its own cmDelayedBreak was the first to be handled. If
      // another stop came first, Param2 is 0 and the handle branch is taken.
      if (ev->Param2 == reinterpret_cast<uintptr_t>(w)) {
        WaitManagerEnd(m);
      } else {
        if (ctx.WorkerEnd) CloseHandle(ctx.WorkerEnd);
        ctx.WorkerEnd = ManagerEndHandle(m);
      }
    }
    DestroyObject(w);
  }
  delete s;
}

// Logs an exception as the handler and the worker do; returns the stop code (0 for a
// break_exception, 1 when a network exception asks for a reconnect).
int ReportException(bool* reconnect_ok) {
  const bool print = GetPrintExceptions();
  try {
    throw;
  } catch (const break_exception&) {
    if (print) CORELOG(5 | ECHO, "%s\n", "break_exception");
    return 0;
  } catch (const signal_exception& e) {
    if (print) CORELOG(1 | ECHO, "%s\n", e.what());
    return -8;
  } catch (const network_exception& e) {
    if (print && !e.Quiet()) CORELOG(1 | ECHO, "%s\n", e.what());
    if (reconnect_ok) *reconnect_ok = true;
    return -1;
  } catch (const runtime_exception& e) {
    if (print && !e.Quiet()) CORELOG(1 | ECHO, "%s\n", e.what());
    return -2;
  } catch (const varkona_exception& e) {
    if (print && !e.Quiet()) CORELOG(1 | ECHO, "%s\n", e.what());
    return -3;
  } catch (const std::bad_alloc& e) {
    CORELOG(1 | ECHO, "%s\n", e.what());
    return -4;
  } catch (const std::exception& e) {
    CORELOG(1 | ECHO, "%s\n", e.what());
    return -5;
  } catch (...) {
    if (print) CORELOG(1 | ECHO, "Unknown exception\n");
    return -6;
  }
}

// An exception from a hook is logged and turned into the result 0, so it cannot end the session or
// keep the message from being processed.
int RunHook(void* hook, TClientObject* core, _tevent_* ev) {
  if (!hook) return 0;
  try {
    return reinterpret_cast<TCoreMessageHook>(hook)(core, ev);
  } catch (...) {
    ReportException(nullptr);
    return 0;
  }
}

}  // namespace

void SetLibraryParamLoader(TLibraryParamLoader loader) { g_param_loader.store(loader); }
// Zero restores the default of 50000 ms.
void SetKeepAliveInterval(uint32_t ms) { g_alive_ms.store(ms ? ms : 50000); }
uint32_t KeepAliveInterval() { return g_alive_ms.load(); }

TCoreSession* CoreSessionOf(TClientObject* core) {
  return core ? static_cast<TCoreSession*>(core->Data) : nullptr;
}

// Releases the session without the farewell of OnExit: no logout is sent, no quit is posted, and
// the worker and the loaded description are left as they are. A second call finds Data empty and
// does nothing.
void FreeCoreSession(TClientObject* core) {
  TCoreSession* s = CoreSessionOf(core);
  if (!s) return;
  core->Data = nullptr;
  if (s->AliveTimer) KillTimer(s->AliveTimer);
  FreeLegacyParts(s);
  if (s->Context) {
    Free(static_cast<Packet*>(s->Context->ServerFeatures));
    s->Context->ServerFeatures = nullptr;
  }
  delete s;
}

// Joins the parts with '>': prefix "X", user "anna" and number 7 under CF_NO_CONFIG_LOGIN give
// "X>anna>7". The limit applies to the joined name, and a longer one yields an empty string rather
// than a shortened name.
std::string BuildSessionName(const TClientContext& ctx) {
  std::string name = ctx.LoginNameOverride.empty() ? ctx.UserName : ctx.LoginNameOverride;
  if (ctx.Flags & CF_NO_CONFIG_LOGIN) name += ">" + std::to_string(ctx.UserNumber);
  if (!ctx.LoginPrefix.empty()) name = ctx.LoginPrefix + ">" + name;
  if (name.size() > LOGIN_NAME_MAX) return std::string();
  return name;
}

// Registers the program with the server and opens the sequence after a connection; OnRegistered
// handles the answer. The record is zero-filled first, so fields not set here are sent as zero.
uint16_t SetProgObj(uint16_t address, uint16_t reserved, uint16_t version) {
  Packet* p = R_AllocPacket(sizeof(rpSetProgObj), address);
  if (!p) return 0;
  rpSetProgObj r{};
  r.Code = srSetProgramObj;
  r.QvVer = version;
  r.SerNum = reserved;
  r.Date = CurrDate();
  r.Hour = uint16_t(TickTime() >> 16);
  r.WinClient = 0x1111;
  std::memcpy(p, &r, sizeof r);
  CORELOG(5, "SetProgObj: QvVer:%u Date:%d\n", unsigned(version), int(r.Date));
  return Network_SendPacket(p, SF_SESSION, 0xFFFF, true);
}

// After the fixed head come the account, one byte with the password length, and the password, with
// no closing zeros. An account of 4 and a password of 6 characters add 4 + 1 + 6 = 11 bytes to the
// head. A null user sends the null reference. Input outside the limits returns 0, the same as a
// failed send.
uint16_t SendLogin(uint16_t address, const TDref* user, const std::string& name, uint32_t number,
                   const std::string& account, const std::string& password) {
  if (name.size() > LOGIN_NAME_MAX || account.empty() || account.size() > ACCOUNT_MAX ||
      password.empty() || password.size() > PASSWORD_MAX)
    return 0;
  size_t len = sizeof(rpLogIn) + account.size() + 1 + password.size();
  Packet* p = R_AllocPacket(len, address);
  if (!p) return 0;
  rpLogIn h{};
  h.Code = srLogIn;
  CDref null_ref;
  h.UserDref = user ? *user : static_cast<const TDref&>(null_ref);
  std::memcpy(h.UserUName, name.data(), name.size());
  h.UserNum = uint8_t(number);
  h.AcctLen = uint8_t(account.size());
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  std::memcpy(b, &h, sizeof h);
  std::memcpy(b + sizeof h, account.data(), account.size());
  b[sizeof h + account.size()] = uint8_t(password.size());
  std::memcpy(b + sizeof h + account.size() + 1, password.data(), password.size());
  CORELOG(5, "Logging in as '%s:%s:%d'\n", VarkonaToIso(name.c_str()).c_str(),
          user ? Dref2Str(user).c_str() : "", int(uint8_t(number)));
  return Network_SendPacket(p, SF_SESSION, 0xFFFF, true);
}

uint16_t SendReadModule(uint16_t address, const char* name) {
  Packet* p = R_AllocPacket(sizeof(rpAskModule), address);
  if (!p) return 0;
  rpAskModule r{};
  r.Code = srReadModule;
  // strncpy fills the rest of the field with zeros; a name as long as the field or longer is cut
  // there and has no closing zero.
  std::strncpy(r.ModName, name ? name : "", sizeof r.ModName);
  std::memcpy(p, &r, sizeof r);
  return Network_SendPacket(p, SF_SESSION, 0xFFFF, true);
}

// The first cmInit creates the session, and other messages before that are refused. Later messages
// run through the pre-hook, the switch and the post-hook. Exceptions leave this function and are
// turned into a reconnect or a stop by CoreObjectHandler.
int CoreObjectProc(TClientObject* core, _tevent_* ev) {
  TCoreSession* s = CoreSessionOf(core);
  if (!s) {
    if (ev->Command != cmInit) {
      CORELOG(5, "Invalid message for core object: 0x%04x\n", unsigned(ev->Command));
      // An answer that reaches the core object after its session ended is freed here.
      if (ev->Command == cmServiced || ev->Command == cmRefused)
        Free(reinterpret_cast<Packet*>(ev->Param4));
      return 0;
    }
    TClientContext* ctx = reinterpret_cast<TClientContext*>(ev->Param1);
    if (!ctx) ctx = &ClientContext();
    s = new TCoreSession;
    s->Context = ctx;
    // Stored before the pre-hook runs, so a hook can already reach the session through
    // CoreSessionOf.
    core->Data = s;
    RunHook(ctx->MessagePreHook, core, ev);
    if ((ctx->Flags & CF_START_AT_ONCE) && !(ctx->Flags & CF_NO_WORKER) && !ctx->WorkerObject)
      StartWorker(core, *ctx);
    return RunHook(ctx->MessagePostHook, core, ev);
  }
  TClientContext& ctx = *s->Context;
  RunHook(ctx.MessagePreHook, core, ev);
  if (ev->Kind == 0) return 0;  // consumed by the pre-hook
  switch (ev->Command) {
    case cmNetworkStatus: OnNetworkStatus(core, s, ev); break;
    case cmServiced: OnServiced(core, s, ev); break;
    case cmRefused: {
      Free(reinterpret_cast<Packet*>(ev->Param4));
      Forget(s);
      throw network_exception(130, "client/clsession", __LINE__);
    }
    case cmTimeOut: Forget(s); throw network_exception(131, "client/clsession", __LINE__);
    case cmProgAlive: OnProgAlive(s); break;
    case cmReconnect:
      MarkOffline(s);
      Forget(s);
      s->LoggedIn = s->Registered = 0;
      Network_Reconnect();
      break;
    case cmDelayedBreak:
      // Only the first stop request counts: its code and its second parameter go into cmExit, and
      // later ones are dropped. Thus a worker that finishes after a network failure does not
      // replace the failure code.
      if (!s->ExitPosted) {
        s->ExitPosted = 1;
        if (PostMessage(core, cmExit, ev->Param1, ev->Param2, 0, 0, 0) != 1) std::exit(-31);
      }
      break;
    case cmSignal: {
      CORELOG(0, "Kilépés #%d signal miatt (%u)\n", int(ev->Param1), unsigned(ev->Param2));
      // The waits broken by the abort below raise exceptions, and this keeps them from being
      // printed as errors.
      SetPrintExceptions(false);
      // The worker, when it is waiting, ends with EXIT_INTERRUPTED; without a manager (still
      // connecting, registering, downloading or logging in) the run ends with it here. A worker
      // that finishes its work before it waits again still ends the run with its own code.
      if (AbortManagerObjects(int(ev->Param1)) > 0)
        usleep(100000);
      else if (PostMessage(core, cmDelayedBreak, uintptr_t(intptr_t(EXIT_INTERRUPTED)), 0, 0, 0,
                           0) != 1)
        std::exit(1);
      break;
    }
    // The session is already deleted at this point, so the post-hook is not run for cmExit.
    case cmExit: OnExit(core, s, ev); return 0;
    default: break;
  }
  return RunHook(ctx.MessagePostHook, core, ev);
}

void CoreObjectHandler(TClientObject* core, _tevent_* ev) {
  try {
    ev->Result = CoreObjectProc(core, ev);
  } catch (...) {
    bool network = false;
    int code = ReportException(&network);
    // A break_exception abandons only the message being handled; the session goes on.
    if (code == 0 && !network) return;  // break_exception
    TCoreSession* s = CoreSessionOf(core);
    // The session may already be gone, hence the test of s. If reconnect mode is off or the
    // message cannot be posted, the network exception becomes an ordinary stop with -1.
    if (network && s && (s->Context->Flags & CF_RECONNECT) &&
        PostMessage(core, cmReconnect, 0, 0, 0, 0, 0) == 1)
      return;
    PostStop(core, code);
  }
}

// Body of the worker thread: it loads the parameters unless the worker was started at once, runs
// the work function, and asks the core object to end the run. It does not end the program directly
// except when that request cannot be posted.
void ProgramMainThread(TManager* worker) {
  SetThrowFlag(true);
  TClientContext& ctx = *static_cast<TClientContext*>(worker->Data);
  int code = 0;
  // The session stores the same object after creating it: only an empty slot is taken here.
  TClientObject* none = nullptr;
  ctx.WorkerObject.compare_exchange_strong(none, worker);
  none = nullptr;
  ctx.HostObject.compare_exchange_strong(none, worker);
  bool run = true;
  if (!(ctx.Flags & CF_START_AT_ONCE)) {
    int result = 0;
    bool failed = false;
    try {
      TLibraryParamLoader loader = g_param_loader.load();
      // The second argument is true when only CF_LOAD_ALL_LIBRARIES is set; CF_LOAD_LIBRARY takes
      // precedence if both are. With no loader the result stays 0 and the work starts normally.
      if (loader && (ctx.Flags & (CF_LOAD_LIBRARY | CF_LOAD_ALL_LIBRARIES)))
        result = loader(&ctx, !(ctx.Flags & CF_LOAD_LIBRARY), (ctx.Flags & CF_LIBRARY_LOADER) != 0);
      ctx.Flags |= CF_PARAMS_LOADED;
    } catch (...) {
      int c = ReportException(nullptr);
      failed = c != 0;  // a break leaves the decision to the result
    }
    ctx.WorkResult = result;
    if (failed || result != 0) {
      CORELOG(5, "LoadKvtRecs failed with code %d\n", ctx.WorkResult);
      code = 12;
      run = false;
    }
  }
  if (run) {
    try {
      TWorkFunction work = reinterpret_cast<TWorkFunction>(ctx.WorkFunction);
      ctx.WorkResult = work ? work(worker, &ctx) : 0;
      CORELOG(5, "VarkonaMain exited with code %d\n", ctx.WorkResult);
      // The result of the work normally stays in WorkResult and the exit code is 0. With
      // CF_RESULT_IS_EXIT, a result of 5 becomes exit code 5.
      if ((ctx.Flags & CF_RESULT_IS_EXIT) && ctx.WorkResult != 0) {
        code = ctx.WorkResult;
        ctx.ExitFromWork = true;
      }
    } catch (...) {
      code = ReportException(nullptr);
      // A broken wait (signal exception) is either a stop asked for by SIGINT or SIGTERM, which
      // came before the work was done, or the end of the connection (the driver breaks every
      // wait then): neither is a finished run.
      if (code == -8) code = SignalArrived() ? EXIT_INTERRUPTED : EXIT_NETWORK_LOST;
    }
  }
  CORELOG(5, "_VarkonaMain: posting cmDelayedBreak (%d)\n", code);
  TClientObject* core = GetCoreObject();
  // The worker as the second parameter: the exit it asks for waits for the end of this thread.
  if (core && GetObjectFlags(core) &&
      PostMessage(core, cmDelayedBreak, uintptr_t(intptr_t(code)),
                  reinterpret_cast<uintptr_t>(worker), 0, 0, 0) != 1)
    std::exit(-31);
}

// ---- Legacy module parts --------------------------------------------------------------------
//
// saModuleBody / saModuleTable: Code u16, Size u16, then Size bytes (the module body, or the
// relocation table: u16 entries). The body is checked and relocated as the file loader checks a
// legacy part: every relocation entry inside the stored body, the link to the description record
// (body offset 16) inside the body and pointing at a relocated slot, the record whole inside the
// body region, "QvDbDesc" and version 134.
bool MergeLegacyModule(const Packet* body, const Packet* table) {
  enum : unsigned { kModuleHdr = 34, kPartHead = sizeof(saModuleBody) };
  if (!body || !table) return false;
  size_t blen = BodyLen(body), tlen = BodyLen(table);
  if (blen < kPartHead || tlen < kPartHead) return false;
  struct saModuleBody bh, th;
  std::memcpy(&bh, body, sizeof bh);
  std::memcpy(&th, table, sizeof th);
  // The sum is formed in size_t, so a large 16-bit Size cannot wrap. The smallest accepted body of
  // 34 bytes needs a packet of at least 34 bytes plus the head.
  if (bh.Size < kModuleHdr || kPartHead + size_t(bh.Size) > blen) return false;
  if (kPartHead + size_t(th.Size) > tlen || th.Size % 2) return false;
  std::unique_lock<std::shared_mutex> lock(DescriptionLock());
  LEGACY_DBDESC_INFO* info = nullptr;
  for (LEGACY_DBDESC_INFO& i : LegacyDbdescInfo)
    if (!i.pdbi && !i.DbdescBody) {
      info = &i;
      break;
    }
  if (!info) return false;
  try {
    // The legacy entries share one arena, so offsets from either module refer to the same byte
    // array.
    if (!info->arena)
      info->arena =
          LegacyDbdescInfo[0].arena ? LegacyDbdescInfo[0].arena : std::make_shared<TDescArena>();
    TDescArena& a = *info->arena;
    uint32_t off;
    // The region is 15 bytes longer than the stored body. Stored keeps the real size, and the link
    // check below uses that one, so the link cannot point into the extra bytes.
    if (!a.AddRegion(uint64_t(bh.Size) + 15u, &off)) return false;
    std::memcpy(&a.bytes[off], Bytes(body) + kPartHead, bh.Size);
    info->DbdescBody = off;
    info->DbdescTable.assign(Bytes(table) + kPartHead, Bytes(table) + kPartHead + th.Size);
    info->TableLen = th.Size;
    info->BodyLen = bh.Size + 15u;
    info->Stored = bh.Size;
    bool ok = RelocateModule(info);
    // The link is the end of a 4-byte slot, counted from the start of the body: with off 1000 and
    // link 40 the slot is at 1036. At least 4 keeps the slot from starting before the body, and at
    // most Stored keeps its end inside. The value is read after relocation, when the slot holds an
    // arena offset.
    unsigned link = ok ? a.U16(off + 16) : 0;
    ok = ok && link >= 4 && link <= info->Stored;
    uint32_t slot = off + link - 4;
    uint32_t rec = ok ? a.U32(slot) : 0;
    // The slot must be one that relocation has changed. The span test comes before the name and
    // version are read, because those reads rely on the whole record being present.
    ok = ok && a.relocated[slot] && a.Span(rec, dbrec::MinSize) &&
         a.RegionOf(rec) == a.RegionOf(off);
    ok = ok && strncasecmp(reinterpret_cast<const char*>(&a.bytes[rec]), "QvDbDesc", 8) == 0 &&
         a.bytes[rec + 8] == 0 && a.U16(rec + dbrec::DbVer) == 134;
    ok = ok && ConvertDbaseInfo(a, rec, true, off, &info->desc);
    if (!ok) {
      info->desc.reset();
      // The arena may also hold the other module, so only the region added above is dropped. The
      // shared pointer is saved across FreeLegacyInfo and put back, which leaves the entry empty
      // but still attached to the common arena.
      std::shared_ptr<TDescArena> keep = info->arena;
      if (a.regions.size() && a.RegionOf(off)) a.DropLastRegion();
      FreeLegacyInfo(info);
      info->arena = keep;
      return false;
    }
    ConvertDbaseInfoStrings(info->desc.get());
    info->Record = rec;
    info->InvRefBody = off;
    info->pdbi = info->desc.get();
  } catch (const std::bad_alloc&) {
    return false;
  }
  PDbaseInfo n = info->pdbi;
  if (!DbaseInfo) {
    DbaseInfo = n;
    return true;
  }
  // A second module fills in only the name lists that the first one lacks. The counts drop to the
  // smaller of the two, so 40 and 38 relations leave 38 and an index below the count is valid for
  // both modules.
  PDbaseInfo c = DbaseInfo;
  if (c->FldNames.empty()) c->FldNames = n->FldNames;
  if (c->DfNames.empty()) c->DfNames = n->DfNames;
  if (c->IfNames.empty()) c->IfNames = n->IfNames;
  if (c->RtNames.empty()) c->RtNames = n->RtNames;
  if (c->AttrStrs.empty()) c->AttrStrs = n->AttrStrs;
  c->RtNum = std::min(c->RtNum, n->RtNum);
  c->IfNum = std::min(c->IfNum, n->IfNum);
  c->DfNum = std::min(c->DfNum, n->DfNum);
  c->AttrNum = std::min(c->AttrNum, n->AttrNum);
  return true;
}
