// The index keys of one record as plain pairs {index number, own-set key text}: the storage
// engine's key list (keys cut by the index modes of the description), in the list's order.
// A separate unit, so that the importer's code never meets the storage engine's key-list type.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbdesc.h"

// 0, or the key builder's error (the pairs are then empty).
int RecordIndexKeys(PMemRec mr, std::vector<std::pair<int16_t, std::string>>* keys);
