// Name tables of the protocol: request and answer codes by group, the object types and the
// command messages of the client runtime. Kept as data, one row per code; the same rows are in
// tests/common/pcknames_data.txt, which the name-table tests compare against.
#include "pcknames_tables.h"

namespace pcknames {

// Holds the constant rows that the lookups in pcknames.cpp read. Function names are stored by
// position: the low byte of a code picks the row, the bits above it, without the top bit, pick the
// group, and the two TFuncGroup arrays tie the rows of a group to their number. Object types and
// commands have gaps between their values, so their rows carry the value and are searched from the
// start. The lengths are written by hand and must change together with the rows.
const char* const _rpThFuncNames[25] = {
    "rp0Th",            // 0x0000
    "srThItem",         // 0x0001
    "srThKill",         // 0x0002
    "srThItemOp",       // 0x0003
    "srThThOp",         // 0x0004
    "srThNew",          // 0x0005
    "srThLimit",        // 0x0006
    "srThGetInfo",      // 0x0007
    "__srThCopy",       // 0x0008
    "__srThMoveOut",    // 0x0009
    "__srThMoveIn",     // 0x000A
    "srThIndexFile",    // 0x000B
    "srThLife",         // 0x000C
    "srThProj",         // 0x000D
    "__srThFilter_v1",  // 0x000E
    "srThSort",         // 0x000F
    "xxContOp",         // 0x0010
    "xxThProj",         // 0x0011
    "srThFilter",       // 0x0012
    "srThKillItem",     // 0x0013
    "srSetThOwner",     // 0x0014
    "srThFilterEx",     // 0x0015
    "srThLifeEx",       // 0x0016
    "srTh+1",           // 0x0017
    "srTh+2",           // 0x0018
};
// The position alone decides which code a row names; the hex remark beside it is only for the
// reader. 0x0123 has fn 0x23, so FuncName takes row 35, "srPostMessage". Inserting or removing a
// row in the middle would rename every later code of the group, so new names belong at the end or
// in place of an existing row.
const char* const _rpSysFuncNames[40] = {
    "rp0Sys",             // 0x0100
    "srReadMod",          // 0x0101
    "srSetProg",          // 0x0102
    "srDelProg",          // 0x0103
    "srLogIn",            // 0x0104
    "srLogOut",           // 0x0105
    "srSendMsg",          // 0x0106
    "srProgExist",        // 0x0107
    "__srBatch",          // 0x0108
    "srTrBegin",          // 0x0109
    "srTrEnd",            // 0x010A
    "srTest",             // 0x010B
    "srTrAbort",          // 0x010C
    "srAskMod",           // 0x010D
    "srSrvInfo",          // 0x010E
    "__srWwwInfo",        // 0x010F
    "srKillPck",          // 0x0110
    "__srUnionSearch",    // 0x0111
    "__srUnionList",      // 0x0112
    "__srUnionRec",       // 0x0113
    "__srUnionSend",      // 0x0114
    "xxGetWinMod",        // 0x0115
    "srQCompile",         // 0x0116
    "srQRun",             // 0x0117
    "xxInternalRequest",  // 0x0118
    "xxDestroyRequest",   // 0x0119
    "srQNop",             // 0x011A
    "srFeatureOp",        // 0x011B
    "srNotice",           // 0x011C
    "srProgOutRequest",   // 0x011D
    "srSetChatUser",      // 0x011E
    "srGetChatUsers",     // 0x011F
    "srStoreSet",         // 0x0120
    "srLoadSet",          // 0x0121
    "srQueryFields",      // 0x0122
    "srPostMessage",      // 0x0123
    "srReadFile",         // 0x0124
    "srEnvelope",         // 0x0125
    "srSys+1",            // 0x0126
    "srSys+2",            // 0x0127
};
// Eighteen rows cover 0x0200 to 0x0211. For 0x0212 fn is 18, equal to the count, and FuncName
// answers "INVALID RequestPacket" instead of reading past the end. Row 0 holds "srNewRec", while
// the other request groups start with an rp0 name, so 0x0200 must not be taken for an empty slot.
const char* const _rpDatFuncNames[18] = {
    "srNewRec",         // 0x0200
    "srWriteRec",       // 0x0201
    "srReadRec",        // 0x0202
    "srChangeRec",      // 0x0203
    "srDelRec",         // 0x0204
    "srWriteAuto",      // 0x0205
    "srSenderUnl",      // 0x0206
    "srKeyList",        // 0x0207
    "_srUnlck",         // 0x0208
    "srSendAlRec",      // 0x0209
    "srChgLocks",       // 0x020A
    "_srFlushDb",       // 0x020B
    "srTranz",          // 0x020C
    "srWriteAuto2",     // 0x020D
    "_srFlushJournal",  // 0x020E
    "srKeyListEx",      // 0x020F
    "srDat+1",          // 0x0210
    "srDat+2",          // 0x0211
};
// Names with the ending _old keep their rows beside the later ones: 0x0302 is "srGetExpKeys_old"
// and 0x030E is "srGetExpKeys". Dropping the row for 0x0302 would move the 22 rows after it down
// by one, and each of those codes would then print its neighbour's name.
const char* const _rpIdxFuncNames[25] = {
    "rp0Idx",            // 0x0300
    "srFindKeyRec",      // 0x0301
    "srGetExpKeys_old",  // 0x0302
    "srGetExpPerc_old",  // 0x0303
    "xxContSrch",        // 0x0304
    "srOrFindKey",       // 0x0305
    "srIdxInfo",         // 0x0306
    "xxGetProjKey",      // 0x0307
    "xxFindProjR",       // 0x0308
    "__srAskKey",        // 0x0309
    "srFindKapcs",       // 0x030A
    "srOrFindKapcs",     // 0x030B
    "xxFind",            // 0x030C
    "xxFindKapcs",       // 0x030D
    "srGetExpKeys",      // 0x030E
    "srGetExpPerc",      // 0x030F
    "xxContExp",         // 0x0310
    "srGetExpConnKeys",  // 0x0311
    "srGetExpConnPerc",  // 0x0312
    "srCountKeys",       // 0x0313
    "srOrCountKeys",     // 0x0314
    "srIdx+1",           // 0x0315
    "srIdx+2",           // 0x0316
    "srIdx+3",           // 0x0317
    "srIdx+4",           // 0x0318
};
// The bound in brackets is a check in one direction only. A row too many does not compile, but a
// row too few leaves a null pointer at the end, which FuncName would return as it is, because it
// tests the number against the count and not the pointer.
const char* const _rpPrtFuncNames[7] = {
    "rp0Prt",      // 0x0400
    "srPttFiles",  // 0x0401
    "srPttPck",    // 0x0402
    "srBasList",   // 0x0403
    "srBasProg",   // 0x0404
    "srPrt+1",     // 0x0405
    "srPrt+2",     // 0x0406
};
// The place in this array is the group number, the high byte of a request code, so the order of
// the entries must stay. FuncName accepts groups 0 to 4, and a sixth entry would need that test
// and the bound in the header changed too. Each count must equal the length of its array: a larger
// one lets a code read past the end, a smaller one turns valid codes into "INVALID RequestPacket".
const TFuncGroup _rpFuncNames[5] = {
    {25, _rpThFuncNames},  {40, _rpSysFuncNames}, {18, _rpDatFuncNames},
    {25, _rpIdxFuncNames}, {7, _rpPrtFuncNames},
};

// Answers have the top bit set and their own rows, so the same group and number mean different
// things in the two directions: 0x8003 is "apThMod", while 0x0003 is the request "srThItemOp".
// This group has 7 rows against 25 for requests, so 0x8007 is already invalid although 0x0007 has
// a name.
const char* const _apThFuncNames[7] = {
    "ap0Th",     // 0x8000
    "apThItem",  // 0x8001
    "apThNew",   // 0x8002
    "apThMod",   // 0x8003
    "apThInfo",  // 0x8004
    "apTh+1",    // 0x8005
    "apTh+2",    // 0x8006
};
// The number of an answer can't be derived from that of the request with the matching name:
// "srQueryFields" is 0x0122, but "apQueryFields" is 0x8117, row 23 here. Look up both codes
// separately, and don't line up the rows of the two system tables when one of them is changed.
const char* const _apSysFuncNames[29] = {
    "ap0Sys",              // 0x8100
    "apCancel",            // 0x8101
    "apModBody",           // 0x8102
    "apModTbl",            // 0x8103
    "__apDbNotFnd",        // 0x8104
    "__apDbOk",            // 0x8105
    "__apCritErr",         // 0x8106
    "apSendMsg",           // 0x8107
    "apModOk",             // 0x8108
    "__apAskProg",         // 0x8109
    "apSrvInfo",           // 0x810A
    "apWwwInfo",           // 0x810B
    "apSetProg",           // 0x810C
    "__apUnionList",       // 0x810D
    "__apUnionRec",        // 0x810E
    "__apUnionSend",       // 0x810F
    "apWinModule",         // 0x8110
    "apQCode",             // 0x8111
    "apQNop",              // 0x8112
    "apFeatureOp",         // 0x8113
    "apChatUsers",         // 0x8114
    "apQProfile",          // 0x8115
    "apQCompileError",     // 0x8116
    "apQueryFields",       // 0x8117
    "apMailNotification",  // 0x8118
    "apReadFile",          // 0x8119
    "apEnvelope",          // 0x811A
    "apSys+1",             // 0x811B
    "apSys+2",             // 0x811C
};
// The last row is 0x820C, number 12, and 0x820D falls outside the count of 13. As in the request
// table of this group, row 0 has a name of its own, "apRecord", and not an ap0 name.
const char* const _apDatFuncNames[13] = {
    "apRecord",    // 0x8200
    "apLockMsg",   // 0x8201
    "apOk",        // 0x8202
    "apRecStr",    // 0x8203
    "apKeyList",   // 0x8204
    "apNewRec",    // 0x8205
    "apAliasRec",  // 0x8206
    "apChgRec",    // 0x8207
    "apChgFld",    // 0x8208
    "apDat+1",     // 0x8209
    "apDat+2",     // 0x820A
    "apDat+3",     // 0x820B
    "apDat+4",     // 0x820C
};
// It has as many rows as the data answers, 13, but the two counts are independent and stand
// separately in _apFuncNames. 0x8308 gives group 3 and number 8, "apCountKeys"; if the group were
// read wrongly as 2, the same number would give "apChgFld".
const char* const _apIdxFuncNames[13] = {
    "ap0Idx",         // 0x8300
    "apExpKeys_old",  // 0x8301
    "apManyRecs",     // 0x8302
    "apKeyNotFnd",    // 0x8303
    "apWorkSt",       // 0x8304
    "apIdxInfo",      // 0x8305
    "apAskKey",       // 0x8306
    "apExpKeys",      // 0x8307
    "apCountKeys",    // 0x8308
    "apIdx+1",        // 0x8309
    "apIdx+2",        // 0x830A
    "apIdx+3",        // 0x830B
    "apIdx+4",        // 0x830C
};
// One row longer than the request table of the same group: 0x8407 is "apPrt+2", while 0x0407 is
// invalid. This is why the range test must use the count of its own direction, and why the two
// group arrays can't share their counts.
const char* const _apPrtFuncNames[8] = {
    "ap0Prt",       // 0x8400
    "apPttFile",    // 0x8401
    "apPttPck",     // 0x8402
    "apPttCancel",  // 0x8403
    "apBasProg",    // 0x8404
    "apBasCancel",  // 0x8405
    "apPrt+1",      // 0x8406
    "apPrt+2",      // 0x8407
};
// Read only for codes with the top bit set, after FuncName has masked that bit off, so the index
// is again 0 to 4: 0x8400 goes to entry 4. The order of the groups must be the same as in
// _rpFuncNames, since both are indexed by the same part of the code.
const TFuncGroup _apFuncNames[5] = {
    {7, _apThFuncNames},   {29, _apSysFuncNames}, {13, _apDatFuncNames},
    {13, _apIdxFuncNames}, {8, _apPrtFuncNames},
};

// Searched by value in GetObjType and by name in GetObjTypeFromString, the first match winning in
// both, so values and names must each be unique, the names even when case is ignored. The values
// have gaps, for example none between 0x1002 and 0x1006, which is why each row stores its own. The
// order of the rows has no effect on the results.
const TNamedValue Objs[19] = {
    {0x1002, "otText"},   {0x1006, "otButton"}, {0x1007, "otCheck"},   {0x1008, "otRadio"},
    {0x1009, "otExpand"}, {0x100A, "otInput"},  {0x100C, "otLabel"},   {0x1012, "otProgram"},
    {0x1014, "otEdit"},   {0x1015, "otChoose"}, {0x1016, "otForm"},    {0x1017, "otFill"},
    {0x1018, "otObj"},    {0x101A, "otClock"},  {0x101C, "otRepLine"}, {0x101D, "otRepExp"},
    {0x101E, "otOutput"}, {0x101F, "otBrowse"}, {0x1027, "otManager"},
};
// The header declares Objs without a bound, so its users can't take the length with sizeof and
// rely on this number. It must equal the bound above: too large and the scans read past the array,
// too small and the last rows are never found.
const unsigned ObjsCount = 19;

// GetCommandName takes the first row with the value, so a second row for the same value would
// never show. The rows run in ascending order, but the scan does not depend on it. Gaps are
// allowed: 0x1830 and 0x0E73 to 0x0EEF have no row and print as decimal numbers. Between 0x2001
// and 0x31FF only 0x3000 and 0x31FF have rows; the rest print as an offset from "cmuNull", so
// 0x3001 gives "[cmuNull+4097]". A row added in that range replaces the offset text for its value.
const TNamedValue Comms[276] = {
    {0x0000, "cmNothing"},
    {0x0001, "cmCancel"},
    {0x0002, "cmOk"},
    {0x0003, "cmYes"},
    {0x0004, "cmNo"},
    {0x0005, "cmZoom"},
    {0x0006, "cmInit"},
    {0x0007, "cmNew"},
    {0x0008, "cmGrow"},
    {0x0009, "cmIcon"},
    {0x000A, "cmNext"},
    {0x000B, "cmPrev"},
    {0x000C, "cmMove"},
    {0x000D, "cmEnterKey"},
    {0x000E, "cmSetCommStat"},
    {0x000F, "cmRefresh"},
    {0x0010, "cmLoad"},
    {0x0011, "cmSave"},
    {0x0012, "cmAbort"},
    {0x0013, "cmRetry"},
    {0x0014, "cmDisable"},
    {0x0015, "cmEnable"},
    {0x0016, "cmPrintWindow"},
    {0x0017, "cmPrintScreen"},
    {0x0018, "cmWindowList"},
    {0x0019, "cmHelp"},
    {0x001A, "cmInsert"},
    {0x001B, "cmDelete"},
    {0x001C, "cmFirst"},
    {0x001D, "cmLast"},
    {0x001E, "cmCopy"},
    {0x001F, "cmPrint"},
    {0x0020, "cmPage"},
    {0x0021, "cmModify"},
    {0x0022, "cmUp"},
    {0x0023, "cmDown"},
    {0x0024, "cmPgUp"},
    {0x0025, "cmPgDown"},
    {0x0026, "cmSetPos"},
    {0x0027, "cmRename"},
    {0x0028, "cmClose"},
    {0x0029, "cmExit"},
    {0x002A, "cmSelect"},
    {0x002B, "cmUnSelect"},
    {0x002C, "cmSelectZoom"},
    {0x002D, "cmDelDref"},
    {0x002E, "cmMarked"},
    {0x002F, "cmUnMarked"},
    {0x0030, "cmActChanged"},
    {0x0031, "cmChangeMark"},
    {0x0032, "cmSetAct"},
    {0x0033, "cmZsakba"},
    {0x0034, "cmCreate"},
    {0x0035, "cmIdentify"},
    {0x0036, "cmShow"},
    {0x0037, "cmSearch"},
    {0x0038, "cmBarCodeArrived"},
    {0x0039, "cmExpand"},
    {0x003A, "cmViewClicked"},
    {0x003B, "cmViewTo"},
    {0x003C, "cmViewFrom"},
    {0x003D, "cmViewChanged"},
    {0x003E, "cmViewInChange"},
    {0x003F, "cmViewFirstChange"},
    {0x0040, "cmViewEmpty"},
    {0x0041, "cmViewNotEmpty"},
    {0x0042, "cmAskCommStat"},
    {0x0043, "cmRefused"},
    {0x0044, "cmServiced"},
    {0x0045, "cmTimeOut"},
    {0x0046, "cmSubChanged"},
    {0x0047, "cmSubFirstChange"},
    {0x0048, "cmZsakbol"},
    {0x0049, "cmSaveExit"},
    {0x004A, "cmProjekcio"},
    {0x004B, "cmProgramEnd"},
    {0x004C, "cmNextWindow"},
    {0x004D, "cmPrevWindow"},
    {0x004E, "cmProgAlive"},
    {0x004F, "cmContinue"},
    {0x0050, "cmProjRec"},
    {0x0051, "cmMessage"},
    {0x0052, "cmStrMessage"},
    {0x0053, "cmSetViewInp"},
    {0x0054, "cmSetRecord"},
    {0x0055, "cmRecToScreen"},
    {0x0E00, "cms1Null"},
    {0x0E01, "cmExpInsForced"},
    {0x0E02, "cmExpMarkOne"},
    {0x0E03, "cmExpMarkBegin"},
    {0x0E04, "cmExpMarkEnd"},
    {0x0E05, "cmExpMarkHide"},
    {0x0E06, "cmExpMarkedNext"},
    {0x0E07, "cmExpMarkedPrev"},
    {0x0E08, "cmExpInsert"},
    {0x0E09, "cmExpDelete"},
    {0x0E0A, "cmExpSelect"},
    {0x0E0B, "cmExpModify"},
    {0x0E0C, "cmExpStart"},
    {0x0E0D, "cmPrintBlock"},
    {0x0E0E, "cmPrintCancel"},
    {0x0E0F, "cmPrintDone"},
    {0x0E10, "cmPrintFirst"},
    {0x0E11, "cmPrintNext"},
    {0x0E12, "cmPrintError"},
    {0x0E13, "cmOffsetChanged"},
    {0x0E14, "cmLabelSelect"},
    {0x0E15, "cmLabelUnselect"},
    {0x0E16, "cmReleaseDefault"},
    {0x0E17, "cmScreenOn"},
    {0x0E18, "cmScreenOff"},
    {0x0E19, "cmScreenAuto"},
    {0x0E1A, "cmFileClose"},
    {0x0E1B, "cmFileRead"},
    {0x0E1C, "cmFileWrite"},
    {0x0E1D, "cmFileFail"},
    {0x0E1E, "cmFileOk"},
    {0x0E1F, "cmDefault"},
    {0x0E20, "cmEndForm"},
    {0x0E21, "cmDoneForm"},
    {0x0E22, "cmRepModified"},
    {0x0E23, "cmError"},
    {0x0E24, "cmErrorResp"},
    {0x0E25, "cmInsertText"},
    {0x0E26, "cmNewText"},
    {0x0E27, "cmmRunMacro"},
    {0x0E28, "cmmCloseModule"},
    {0x0E29, "cmmFileOpen"},
    {0x0E2A, "cmmFileSelectRead"},
    {0x0E2B, "cmmFileSelectWrite"},
    {0x0E2C, "cmmFileRead"},
    {0x0E2D, "cmmFileWrite"},
    {0x0E2E, "cmmPrintScreen"},
    {0x0E2F, "cmmPrintStart"},
    {0x0E30, "cmmPrintStatistics"},
    {0x0E31, "cmmPrintErase"},
    {0x0E32, "cmSendDstr"},
    {0x0E33, "cmSendDref"},
    {0x0E34, "cmSendTh"},
    {0x0E35, "cmClock"},
    {0x0E36, "cmWaitExit"},
    {0x0E37, "cmRestartProgram"},
    {0x0E38, "cmComment"},
    {0x0E39, "cmQuestion"},
    {0x0E3A, "cmSetSize"},
    {0x0E3B, "cmThInfo"},
    {0x0E3C, "cmGetInfo"},
    {0x0E3D, "cmThRestart"},
    {0x0E3E, "cmReceived"},
    {0x0E3F, "cmSbarNote"},
    {0x0E40, "cmSbarBack"},
    {0x0E41, "cmSbarPrev"},
    {0x0E42, "cmKeyList"},
    {0x0E43, "cmHelpMenuItem"},
    {0x0E44, "cmxRepReszletez"},
    {0x0E45, "cmxRepBeszuras"},
    {0x0E46, "cmDeleteAll"},
    {0x0E47, "cmShowThEnd"},
    {0x0E48, "cmMemWindow"},
    {0x0E49, "cmProgStat"},
    {0x0E4A, "cmStartMenu"},
    {0x0E4B, "cmStartXXMenu"},
    {0x0E4C, "cmStartFromMenu"},
    {0x0E4D, "cmStartModul"},
    {0x0E4E, "cmStartFeladat"},
    {0x0E4F, "cmStart"},
    {0x0E50, "cmCall"},
    {0x0E51, "cmPrintRec"},
    {0x0E52, "cmPrintFromRec"},
    {0x0E53, "cmPrintTh"},
    {0x0E54, "cmPrintForm"},
    {0x0E55, "cmExitAsk"},
    {0x0E56, "cmMenuCommand"},
    {0x0E57, "cmViewLocalMenu"},
    {0x0E58, "cmNewRecord"},
    {0x0E59, "cmSameRecord"},
    {0x0E5A, "cmNoteszbe"},
    {0x0E5B, "cmStartNewRec"},
    {0x0E5C, "cmmLoadModule"},
    {0x0E5D, "cmChoose"},
    {0x0E5E, "cmNoChoose"},
    {0x0E5F, "cmSaveOk"},
    {0x0E60, "cmSaveFail"},
    {0x0E61, "cmDeleteDref"},
    {0x0E62, "cmCloseMainMenu"},
    {0x0E63, "cmTrSave"},
    {0x0E64, "cmTrLock"},
    {0x0E65, "cmLockOk"},
    {0x0E66, "cmLockFail"},
    {0x0E67, "cmAppendText"},
    {0x0E68, "cmWinClipGet"},
    {0x0E69, "cmWinClipCopy"},
    {0x0E6A, "cmThPrintDone"},
    {0x0E6B, "cmThPrintCancel"},
    {0x0E6C, "cmInsertMain"},
    {0x0E6D, "cmChangeLib"},
    {0x0E6E, "cmSaveStart"},
    {0x0E6F, "cmFormToScreen"},
    {0x0E70, "cmRepMessage"},
    {0x0E71, "cmBrandNewText"},
    {0x0E72, "cmChangeFiok"},
    {0x0EF0, "cmMenuX"},
    {0x0EF1, "cmMenu13"},
    {0x0EF2, "cmMenu12"},
    {0x0EF3, "cmMenu11"},
    {0x0EF4, "cmMenu10"},
    {0x0EF5, "cmMenu9"},
    {0x0EF6, "cmMenu8"},
    {0x0EF7, "cmMenu7"},
    {0x0EF8, "cmMenu6"},
    {0x0EF9, "cmMenu5"},
    {0x0EFA, "cmMenu4"},
    {0x0EFB, "cmMenu3"},
    {0x0EFC, "cmMenu2"},
    {0x0EFD, "cmMenu1"},
    {0x0EFE, "cmMenu"},
    {0x0EFF, "cmBad"},
    {0x1000, "cmmNull"},
    {0x1801, "cmRepInsert"},
    {0x1802, "cmRepDelete"},
    {0x1803, "cmRepView"},
    {0x1804, "cmRepCopyRec"},
    {0x1805, "cmRepCopyRecAll"},
    {0x1806, "cmRepInsRec"},
    {0x1807, "cmRepInsRecAll"},
    {0x1808, "cmRepCopyStr"},
    {0x1809, "cmRepInsOther"},
    {0x180A, "cmRepInsFromSet"},
    {0x180B, "cmRepToFirst"},
    {0x180C, "cmRepToLast"},
    {0x180D, "cmRepToBefore"},
    {0x180E, "cmRepToAfter"},
    {0x180F, "cmInputCopy"},
    {0x1810, "cmInputPaste"},
    {0x1811, "cmInputDelBlk"},
    {0x1812, "cmInputSelectChar"},
    {0x1813, "cmInputSpec"},
    {0x1814, "cmInputHist"},
    {0x1815, "cmInputDate"},
    {0x1816, "cmFormFilled"},
    {0x1817, "cmRepViewCancel"},
    {0x1818, "cmSendRec"},
    {0x1819, "cmRepViewEnd"},
    {0x181A, "cmExpandEnd"},
    {0x181B, "cmNoSearch"},
    {0x181C, "cmKerIdentify"},
    {0x181D, "cmRepInsertEnd"},
    {0x181E, "cmRepInsertCancel"},
    {0x181F, "cmRunModul"},
    {0x1820, "cmRepExpSelect"},
    {0x1821, "cmLabelSetNum"},
    {0x1822, "cmManagerSetLParam"},
    {0x1823, "cmSendMarcFile"},
    {0x1824, "cmShowHelpUrl"},
    {0x1825, "cmPrintStarted"},
    {0x1826, "cmRepInsContinue"},
    {0x1827, "cmRepInsAbort"},
    {0x1828, "cmBrwConnTh"},
    {0x1829, "cmSendSameRecs"},
    {0x182A, "cmAsyncCallback"},
    {0x182B, "cmValidateControl"},
    {0x182C, "cmFindDref"},
    {0x182D, "cmSetInpPicture"},
    {0x182E, "cmGetInpPicture"},
    {0x182F, "cmAskDref"},
    {0x1831, "cmTimeModul"},
    {0x1832, "cmNotifyBarClosed"},
    {0x1833, "cmNotifyShutdown"},
    {0x1834, "cmDelDstr"},
    {0x1835, "cmDelActItem"},
    {0x1836, "cmAskClose"},
    {0x1837, "cmLoadPrinter"},
    {0x1A00, "cmsNull"},
    {0x2000, "cmuNull"},
    {0x3000, "cmvNull"},
    {0x31FF, "cmvLastComm"},
};
// Limits the scan in GetCommandName and must follow the bound of Comms. If it stayed at 276 after
// a row was added at the end, that command would still print as a number or as an offset, with no
// error to show it.
const unsigned CommsCount = 276;

}  // namespace pcknames
