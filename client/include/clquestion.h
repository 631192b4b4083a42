// Question requests of a client object: compile a question of the search language, run it
// (as text or compiled), explain its plan, or compile and run a text at once.
//
// Every function sends from the object's network address and waits on its own queue, taking only
// the events of the packet id it sent (others are freed on the way). They run only on the thread
// that owns the queue (the manager's thread; any thread for a manager without one); from another
// thread they fail like a failed wait.
//
// To raise, below: on a throwing thread throw, else return the failure value (null, an empty
// text, or the result 0xFFFF / 0):
//  - nothing could be sent: network_exception 130;
//  - the wait failed (or the wrong thread): one level-1 line, varkona_exception 217 / 18;
//  - an event that is not an answer: 217 with the event's command as subcode;
//  - saQCompileError or saError: the exception made from the answer;
//  - any other answer, or an answer whose body does not hold its layout: 216 with its code.
//
// Answer layouts: saThNew (apThNew, 8 bytes); saQProfile (rpQRun head: Code, flags, count u16,
// then count u32 values inside the body); saQCode (rpQRun head: Code, QFlags, QSize, then QSize
// bytes inside the body: the compiled question, or the plan text ended inside them).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "clmanager.h"
#include "packet.h"
#include "pckcodes.h"
#include "srchpck.h"  // the run flags QRUN_...

struct TQuestionResult {
  uint16_t Num = 0xFFFF;  // hit-set number; 0xFFFF: no hit set
  uint32_t Count = 0;
};

// The parameters of a compiled question: texts in the system's set (packed as one QRunParams
// block), and the set-substitution block as the server reads it (its first u16 is its size), or
// null.
struct TQuestionArgs {
  std::vector<std::string> Params;
  const uint8_t* Sets = nullptr;
};

// Compiles the text (system's set): the saQCode answer (the caller frees it with __FreePacket), or
// null. Only the second byte of flags is passed. A refused request gives null without raising.
Packet* CompileQuestion(TManager* obj, const char* text, uint32_t flags);
// Runs the text (compile and run at once) or, when text is null, the compiled question. With a
// profile vector the run asks for the profile; the vector is emptied and gets the values of every
// profile answer. Error 83 (nothing found) and hit-set number 0 give 0xFFFF / 0.
TQuestionResult Man_Question(TManager* obj, const char* text, const Packet* compiled,
                             const TQuestionArgs& args, std::vector<uint32_t>* profile);
// The plan text of the compiled question (system's set), empty on failure.
std::string Man_ExplainQuestion(TManager* obj, const Packet* compiled, const TQuestionArgs& args);
// Compiles and runs the text (logged at level 4); a profile answer counts as unexpected.
TQuestionResult Send_Question(TManager* obj, const char* text);

// The QRunParams block of the texts (empty vector: none).
std::vector<uint8_t> PackQuestionParams(const std::vector<std::string>& params);
