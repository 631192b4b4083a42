// The index engine's calls the upkeep makes, kept in their own unit (the engine's header and the
// text-code header name the same special bytes).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace recidx_ndx {
enum : int { KEY_EXIST_ERR = 14, KEY_NOTEX_ERR = 15, DREF_EXIST_ERR = 17, MAX_CONNKEY = 121 };
int AddOrDel(int id, const uint8_t* dref, const char* key, int add);
// Whether e, an index engine's answer, is a page its check refused or a read that failed
// (ndx_page_refused): the index is damaged and the change did not happen.
bool IndexDamaged(int e);
int CAdd(int id, const uint8_t* dref, const std::vector<std::string>& group);
int CDel(int id, const uint8_t* dref, const std::vector<std::string>& group);
int ConnKey(int id, const char* lead, const std::vector<std::string>* old,
            const std::vector<std::string>* neu, const uint8_t* owner);
std::string ConnectedKey(const char* text, const uint8_t* owner);
// it_findkey on a zero-padded copy of the key (klen bytes); drefout gets 6 bytes.
int FindKey(int id, uint8_t* drefout, const char* key, unsigned klen);
void ResetTr();
int EndTr();  // NdxTrEnd
void InstallTrHooks();
}  // namespace recidx_ndx
