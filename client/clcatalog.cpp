// The client message catalogue (clcatalog.h).
#include "clcatalog.h"

#include <cstdio>

// Maps numeric command codes to their names and formats them as bracketed text. FindCommandName
// searches the table, and the buffer form of ClientCommandName puts brackets around the name it
// finds or falls back to a number; the std::string form only wraps the buffer form. The table is
// read from the front to the entry with a null Name, which must stay last, since anything after it
// would not be found. Entries are not in numeric order, 6145 coming after 12799, so a binary
// search would not work without sorting them first.
const TCommandName ClientComms[] = {
  {0, "cmNothing"}, {1, "cmCancel"}, {2, "cmOk"}, {3, "cmYes"}, {4, "cmNo"}, {5, "cmZoom"},
  {6, "cmInit"}, {7, "cmNew"}, {8, "cmGrow"}, {9, "cmIcon"}, {10, "cmNext"}, {11, "cmPrev"},
  {12, "cmMove"}, {13, "cmEnterKey"}, {14, "cmSetCommStat"}, {15, "cmRefresh"}, {16, "cmLoad"},
  {17, "cmSave"}, {18, "cmAbort"}, {19, "cmRetry"}, {20, "cmDisable"}, {21, "cmEnable"},
  {22, "cmPrintWindow"}, {23, "cmPrintScreen"}, {24, "cmWindowList"}, {25, "cmHelp"},
  {26, "cmInsert"}, {27, "cmDelete"}, {28, "cmFirst"}, {29, "cmLast"}, {30, "cmCopy"},
  {31, "cmPrint"}, {32, "cmPage"}, {33, "cmModify"}, {34, "cmUp"}, {35, "cmDown"}, {36, "cmPgUp"},
  {37, "cmPgDown"}, {38, "cmSetPos"}, {39, "cmRename"}, {40, "cmClose"}, {41, "cmExit"},
  {42, "cmSelect"}, {43, "cmUnSelect"}, {44, "cmSelectZoom"}, {45, "cmDelDref"}, {46, "cmMarked"},
  {47, "cmUnMarked"}, {48, "cmActChanged"}, {49, "cmChangeMark"}, {50, "cmSetAct"},
  {51, "cmZsakba"}, {52, "cmCreate"}, {53, "cmIdentify"}, {54, "cmShow"}, {55, "cmSearch"},
  {56, "cmBarCodeArrived"}, {57, "cmExpand"}, {58, "cmViewClicked"}, {59, "cmViewTo"},
  {60, "cmViewFrom"}, {61, "cmViewChanged"}, {62, "cmViewInChange"}, {63, "cmViewFirstChange"},
  {64, "cmViewEmpty"}, {65, "cmViewNotEmpty"}, {66, "cmAskCommStat"}, {67, "cmRefused"},
  {68, "cmServiced"}, {69, "cmTimeOut"}, {70, "cmSubChanged"}, {71, "cmSubFirstChange"},
  {72, "cmZsakbol"}, {73, "cmSaveExit"}, {74, "cmProjekcio"}, {75, "cmProgramEnd"},
  {76, "cmNextWindow"}, {77, "cmPrevWindow"}, {78, "cmProgAlive"}, {79, "cmContinue"},
  {80, "cmProjRec"}, {81, "cmMessage"}, {82, "cmStrMessage"}, {83, "cmSetViewInp"},
  {84, "cmSetRecord"}, {85, "cmRecToScreen"}, {3584, "cms1Null"}, {3585, "cmExpInsForced"},
  {3586, "cmExpMarkOne"}, {3587, "cmExpMarkBegin"}, {3588, "cmExpMarkEnd"},
  {3589, "cmExpMarkHide"}, {3590, "cmExpMarkedNext"}, {3591, "cmExpMarkedPrev"},
  {3592, "cmExpInsert"}, {3593, "cmExpDelete"}, {3594, "cmExpSelect"}, {3595, "cmExpModify"},
  {3596, "cmExpStart"}, {3597, "cmPrintBlock"}, {3598, "cmPrintCancel"}, {3599, "cmPrintDone"},
  {3600, "cmPrintFirst"}, {3601, "cmPrintNext"}, {3602, "cmPrintError"}, {3603, "cmOffsetChanged"},
  {3604, "cmLabelSelect"}, {3605, "cmLabelUnselect"}, {3606, "cmReleaseDefault"},
  {3607, "cmScreenOn"}, {3608, "cmScreenOff"}, {3609, "cmScreenAuto"}, {3610, "cmFileClose"},
  {3611, "cmFileRead"}, {3612, "cmFileWrite"}, {3613, "cmFileFail"}, {3614, "cmFileOk"},
  {3615, "cmDefault"}, {3616, "cmEndForm"}, {3617, "cmDoneForm"}, {3618, "cmRepModified"},
  {3619, "cmError"}, {3620, "cmErrorResp"}, {3621, "cmInsertText"}, {3622, "cmNewText"},
  {3623, "cmmRunMacro"}, {3624, "cmmCloseModule"}, {3625, "cmmFileOpen"},
  {3626, "cmmFileSelectRead"}, {3627, "cmmFileSelectWrite"}, {3628, "cmmFileRead"},
  {3629, "cmmFileWrite"}, {3630, "cmmPrintScreen"}, {3631, "cmmPrintStart"},
  {3632, "cmmPrintStatistics"}, {3633, "cmmPrintErase"}, {3634, "cmSendDstr"},
  {3635, "cmSendDref"}, {3636, "cmSendTh"}, {3637, "cmClock"}, {3638, "cmWaitExit"},
  {3639, "cmRestartProgram"}, {3640, "cmComment"}, {3641, "cmQuestion"}, {3642, "cmSetSize"},
  {3643, "cmThInfo"}, {3644, "cmGetInfo"}, {3645, "cmThRestart"}, {3646, "cmReceived"},
  {3647, "cmSbarNote"}, {3648, "cmSbarBack"}, {3649, "cmSbarPrev"}, {3650, "cmKeyList"},
  {3651, "cmHelpMenuItem"}, {3652, "cmxRepReszletez"}, {3653, "cmxRepBeszuras"},
  {3654, "cmDeleteAll"}, {3655, "cmShowThEnd"}, {3656, "cmMemWindow"}, {3657, "cmProgStat"},
  {3658, "cmStartMenu"}, {3659, "cmStartXXMenu"}, {3660, "cmStartFromMenu"},
  {3661, "cmStartModul"}, {3662, "cmStartFeladat"}, {3663, "cmStart"}, {3664, "cmCall"},
  {3665, "cmPrintRec"}, {3666, "cmPrintFromRec"}, {3667, "cmPrintTh"}, {3668, "cmPrintForm"},
  {3669, "cmExitAsk"}, {3670, "cmMenuCommand"}, {3671, "cmViewLocalMenu"}, {3672, "cmNewRecord"},
  {3673, "cmSameRecord"}, {3674, "cmNoteszbe"}, {3675, "cmStartNewRec"}, {3676, "cmmLoadModule"},
  {3677, "cmChoose"}, {3678, "cmNoChoose"}, {3679, "cmSaveOk"}, {3680, "cmSaveFail"},
  {3681, "cmDeleteDref"}, {3682, "cmCloseMainMenu"}, {3683, "cmTrSave"}, {3684, "cmTrLock"},
  {3685, "cmLockOk"}, {3686, "cmLockFail"}, {3687, "cmAppendText"}, {3688, "cmWinClipGet"},
  {3689, "cmWinClipCopy"}, {3690, "cmThPrintDone"}, {3691, "cmThPrintCancel"},
  {3692, "cmInsertMain"}, {3693, "cmChangeLib"}, {3694, "cmSaveStart"}, {3695, "cmFormToScreen"},
  {3696, "cmRepMessage"}, {3697, "cmBrandNewText"}, {3698, "cmChangeFiok"}, {3824, "cmMenuX"},
  {3825, "cmMenu13"}, {3826, "cmMenu12"}, {3827, "cmMenu11"}, {3828, "cmMenu10"},
  {3829, "cmMenu9"}, {3830, "cmMenu8"}, {3831, "cmMenu7"}, {3832, "cmMenu6"}, {3833, "cmMenu5"},
  {3834, "cmMenu4"}, {3835, "cmMenu3"}, {3836, "cmMenu2"}, {3837, "cmMenu1"}, {3838, "cmMenu"},
  {3839, "cmBad"}, {4096, "cmmNull"}, {6656, "cmsNull"}, {8192, "cmuNull"}, {12288, "cmvNull"},
  {12799, "cmvLastComm"}, {6145, "cmRepInsert"}, {6146, "cmRepDelete"}, {6147, "cmRepView"},
  {6148, "cmRepCopyRec"}, {6149, "cmRepCopyRecAll"}, {6150, "cmRepInsRec"},
  {6151, "cmRepInsRecAll"}, {6152, "cmRepCopyStr"}, {6153, "cmRepInsOther"},
  {6154, "cmRepInsFromSet"}, {6155, "cmRepToFirst"}, {6156, "cmRepToLast"},
  {6157, "cmRepToBefore"}, {6158, "cmRepToAfter"}, {6159, "cmInputCopy"}, {6160, "cmInputPaste"},
  {6161, "cmInputDelBlk"}, {6162, "cmInputSelectChar"}, {6163, "cmInputSpec"},
  {6164, "cmInputHist"}, {6165, "cmInputDate"}, {6166, "cmFormFilled"}, {6167, "cmRepViewCancel"},
  {6168, "cmSendRec"}, {6169, "cmRepViewEnd"}, {6170, "cmExpandEnd"}, {6171, "cmNoSearch"},
  {6172, "cmKerIdentify"}, {6173, "cmRepInsertEnd"}, {6174, "cmRepInsertCancel"},
  {6175, "cmRunModul"}, {6176, "cmRepExpSelect"}, {6177, "cmLabelSetNum"},
  {6178, "cmManagerSetLParam"}, {6179, "cmSendMarcFile"}, {6180, "cmShowHelpUrl"},
  {6181, "cmPrintStarted"}, {6182, "cmRepInsContinue"}, {6183, "cmRepInsAbort"},
  {6184, "cmBrwConnTh"}, {6185, "cmSendSameRecs"}, {6186, "cmAsyncCallback"},
  {6187, "cmValidateControl"}, {6188, "cmFindDref"}, {6189, "cmSetInpPicture"},
  {6190, "cmGetInpPicture"}, {6191, "cmNetworkStatus"}, {6192, "_cmSignal"},
  {6193, "cmNetworkConnect"}, {6194, "_cmNetworkDisconnect"}, {6195, "cmNetworkReconnect"},
  {6196, "cmReconnect"}, {6197, "cmNetworkError"}, {6198, "cmNetworkSendPacket"},
  {6199, "_cmNetworkTimeOut"}, {6200, "cmAskDref"}, {6201, "cmDelayedBreak"}, {6202, "cmSignal"},
  {6203, "cmTimeModul"}, {6204, "cmNotifyBarClosed"}, {6205, "cmNotifyShutdown"},
  {6206, "cmDelDstr"}, {6207, "cmDelActItem"}, {6208, "cmAskClose"}, {6209, "cmLoadPrinter"},
  {0, nullptr},
};

// Returns the name of the first entry with this code, so if a code were listed twice, the later
// entry would be hidden. The result points to a string literal: it stays valid for the whole run
// and must not be freed. An unlisted code gives nullptr, which callers must test before printing.
const char* FindCommandName(uint32_t command) {
  // The end is recognised by the null Name and not by Command, because 0 is itself a listed code:
  // FindCommandName(0) gives "cmNothing".
  for (const TCommandName* p = ClientComms; p->Name; ++p)
    if (p->Command == command) return p->Name;
  return nullptr;
}

// Writes into the caller's buffer and returns that same pointer, so the call can stand directly
// among the arguments of a print function. snprintf cuts a text that does not fit and still ends
// it with NUL: with size 4, command 2 gives "[cm" instead of "[cmOk]".
char* ClientCommandName(uint32_t command, char* buffer, size_t size) {
  // Nothing is written in this case, so a buffer of size 0 comes back without a terminating NUL,
  // and a null buffer comes back as null.
  if (!buffer || size == 0) return buffer;
  // The name is looked up before the range is tested, so listed codes inside the range keep their
  // own names: 12288 gives "[cmvNull]", not an offset from cmuNull.
  const char* name = FindCommandName(command);
  // An unlisted code above cmuNull and up to cmvLastComm is shown as a distance from cmuNull. With
  // the table's numbers, 8192 and 12799, code 8200 gives "[cmuNull+8]". Other unlisted codes are
  // shown as plain decimals: 86 gives "[86]" and 13000 gives "[13000]".
  if (name)
    std::snprintf(buffer, size, "[%s]", name);
  else if (command > cmuNull && command <= cmvLastComm)
    std::snprintf(buffer, size, "[cmuNull+%u]", command - cmuNull);
  else
    std::snprintf(buffer, size, "[%u]", command);
  return buffer;
}

std::string ClientCommandName(uint32_t command) {
  // The size must hold the longest name with two brackets and the NUL. The longest listed one,
  // "_cmNetworkDisconnect", needs 23 bytes; a name of more than 61 characters would be cut.
  char buf[64];
  // The returned char* is copied into the std::string before buf goes out of scope. As buf is
  // never null, the string is not built from a null pointer.
  return ClientCommandName(command, buf, sizeof buf);
}
